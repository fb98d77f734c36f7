// Dolby Vision on the encoding side: choosing profile, level and base-layer
// compatibility for a stream, and writing one RPU per picture from its
// metadata, optionally wrapped for ITU-T T.35 carriage.
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/side_data.h"

// Fills in a Dolby Vision configuration record for a stream and serialises picture metadata into a
// CRC-protected bit string. The configure entry points meet in kr_dovi_configure_ext, which stores
// its decision in s->cfg, or zeroes it when Dolby Vision stays off. kr_dovi_rpu_generate reads the
// profile from there, guessing it from the header if it is zero, so configuration normally comes
// first. It validates the metadata, sizes a scratch buffer held in the context, writes header,
// mapping, colour and extension blocks through the small helpers, and copies the result out. The
// context also keeps the header, mapping and colour last written.
const KRDOVILevel kr_dovi_levels[13] = {
    {22118400, 1280},    {27648000, 1280},    {49766400, 1920},    {62208000, 2560},
    {124416000, 3840},   {199065600, 3840},   {248832000, 3840},   {398131200, 3840},
    {497664000, 3840},   {995328000, 3840},   {995328000, 7680},   {1990656000, 7680},
    {3981312000u, 7680},
};

namespace {

constexpr int kColSpcBT709 = 1, kColSpcUnspec = 2, kColSpcBT2020NCL = 9, kColSpcICtCp = 15;
constexpr int kPriBT709 = 1, kPriBT2020 = 9;
constexpr int kTrcBT709 = 1, kTrcUnspec = 2, kTrcPQ = 16, kTrcHLG = 18;

// A zeroed cfg has dv_profile 0, which stands for "off" and makes kr_dovi_rpu_generate guess the
// profile from the RPU header instead.
void clear_cfg(KRDOVIContext *s)
{
    memset(&s->cfg, 0, sizeof(s->cfg));
}

} // namespace

// Works in stages: profile from codec and header, compatibility id from profile and colour tags,
// compression checks, level from pixel rate and width, then the record itself. A positive enable
// means the caller insists, so an undecidable profile is an error; with -1 the same case quietly
// clears cfg and returns 0. Compression and level failures are errors in both modes.
int kr_dovi_configure_ext(KRDOVIContext *s, int codec_id, const NXDOVIMetadata *metadata,
                          int compression, int strict_std_compliance, int width, int height,
                          int framerate_num, int framerate_den, int pix_fmt, int color_space,
                          int color_primaries, int color_trc, NXPacketSideData **coded_side_data,
                          int *nb_coded_side_data)
{
    // With enable at -1 the presence of metadata is the switch: without it the stream is left
    // untagged.
    if (s->enable == 0 || (!metadata && s->enable == -1)) {
        clear_cfg(s);
        return 0;
    }
    if (compression == NX_DOVI_COMPRESSION_RESERVED || compression > NX_DOVI_COMPRESSION_EXTENDED)
        return NXERROR(EINVAL);

    const NXDOVIRpuDataHeader *hdr = metadata ? nx_dovi_get_header(metadata) : nullptr;
    int dv_profile;
    switch (codec_id) {
    case NX_CODEC_ID_HEVC:
        // A header describes the actual content, so it takes priority over the colour tags.
        // Without one, fully unspecified space and transfer are read as profile 5, because profile
        // 8 needs known tags to find a compatibility id further down.
        if (hdr)
            dv_profile = kr_dovi_guess_profile(hdr);
        else if (color_space == kColSpcICtCp ||
                 (color_space == kColSpcUnspec && color_trc == kTrcUnspec))
            dv_profile = 5;
        else
            dv_profile = 8;
        break;
    case NX_CODEC_ID_AV1:
        dv_profile = 10;
        break;
    default:
        dv_profile = 9;
        break;
    }

    // Under normal or stricter compliance a wrong pixel format resets the profile to 0. That value
    // matches no case below, so it ends in the shared "could not determine" branch rather than
    // needing its own error path.
    if (strict_std_compliance >= NX_COMPLIANCE_NORMAL) {
        const int want = dv_profile == 9 ? NX_PIX_FMT_YUV420P : NX_PIX_FMT_YUV420P10LE;
        if (pix_fmt != want)
            dv_profile = 0;
    }

    // -1 means "undetermined" and must be the starting value, since 0 is a real compatibility id.
    int bl_compat_id = -1;
    switch (dv_profile) {
    case 4:
    case 7:
        // These profiles carry an enhancement layer, which is not written here: the record below
        // is filled with el_present_flag 0.
        if (s->enable > 0) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Coding of Dolby Vision enhancement layers is currently unsupported.");
            return NXERROR_PATCHWELCOME;
        }
        clear_cfg(s);
        return 0;
    case 5:
        bl_compat_id = 0;
        break;
    case 10:
        // A full-range base layer in the header settles id 0 without looking at the colour tags.
        // Otherwise profile 10 is resolved exactly like profile 8.
        if (hdr && hdr->bl_video_full_range_flag) {
            bl_compat_id = 0;
            break;
        }
        [[fallthrough]];
    case 8:
        // Matrix, primaries and transfer must all agree. BT.2020 with PQ gives 1 and with HLG
        // gives 4, while BT.2020 with some other transfer leaves -1 and so fails below.
        if (color_space == kColSpcBT2020NCL && color_primaries == kPriBT2020) {
            if (color_trc == kTrcPQ)
                bl_compat_id = 1;
            else if (color_trc == kTrcHLG)
                bl_compat_id = 4;
        } else if (color_space == kColSpcBT709 && color_primaries == kPriBT709 &&
                   color_trc == kTrcBT709) {
            bl_compat_id = 2;
        }
        break;
    default:
        break;
    }

    if (!dv_profile || bl_compat_id < 0) {
        if (s->enable > 0) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Dolby Vision enabled, but could not determine profile and compatibility "
                   "mode. Double-check colorspace and format settings for compatibility?\n");
            return NXERROR(EINVAL);
        }
        clear_cfg(s);
        return 0;
    }

    // Checked only after the profile is known, since the limits depend on it. Extended compression
    // passes only when compliance is set below the unofficial level, while the limit on older
    // profiles already lifts below normal.
    if (compression != NX_DOVI_COMPRESSION_NONE) {
        if (dv_profile < 8 && strict_std_compliance >= NX_COMPLIANCE_NORMAL) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Dolby Vision metadata compression is not permitted for profiles 7 and "
                   "earlier. (dv_profile: %d, compression: %d)\n",
                   dv_profile, compression);
            return NXERROR(EINVAL);
        }
        if (compression == NX_DOVI_COMPRESSION_EXTENDED &&
            strict_std_compliance >= NX_COMPLIANCE_UNOFFICIAL) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Dolby Vision extended metadata compression is experimental and not "
                   "supported by devices.");
            return NXERROR(EINVAL);
        }
        if (dv_profile == 8)
            nx_log(s->logctx, NX_LOG_WARNING,
                   "Dolby Vision metadata compression for profile 8 is known to be "
                   "unsupported by many devices, use with caution.\n");
    }

    // The area is multiplied by the frame rate in 64 bits, as the product soon exceeds 32:
    // 7680x4320 at 120 is 3981312000 and 240 would overflow. A zero denominator counts as 1, and
    // an unset rate is taken as 25 frames per second.
    const uint32_t area = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    const uint64_t pps = framerate_num
                             ? static_cast<uint64_t>(area) * static_cast<uint32_t>(framerate_num) /
                                   static_cast<uint32_t>(framerate_den ? framerate_den : 1)
                             : static_cast<uint64_t>(area) * 25;
    int dv_level = 0;
    // The table is in ascending order, so the first row that holds both limits is the lowest
    // usable level; i is one more than the row index. 3840x2160 at 24000/1001 gives 198866733
    // pixels per second and lands on level 6. A 4096 wide picture at the same rate skips to level
    // 11, the first row that allows its width.
    for (int i = 1; i <= 13; i++) {
        if (pps <= kr_dovi_levels[i - 1].pps && width <= kr_dovi_levels[i - 1].width) {
            dv_level = i;
            break;
        }
    }
    if (!dv_level) {
        if (strict_std_compliance >= NX_COMPLIANCE_STRICT) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Coded PPS (%lu) and width (%d) exceed Dolby Vision limitations\n",
                   static_cast<unsigned long>(pps), width);
            return NXERROR(EINVAL);
        }
        nx_log(s->logctx, NX_LOG_WARNING,
               "Coded PPS (%lu) and width (%d) exceed Dolby Vision limitations. Ignoring, "
               "resulting file may be non-conforming.\n",
               static_cast<unsigned long>(pps), width);
        // Below strict compliance the stream is still tagged, with the highest level in the table.
        dv_level = 13;
    }

    size_t cfg_size = 0;
    NXDOVIDecoderConfigurationRecord *cfg = nx_dovi_alloc(&cfg_size);
    if (!cfg)
        return NXERROR(ENOMEM);
    // If adding fails the record still belongs to this function and has to be freed here. After
    // success it must not be freed, and the fields are filled in through the same pointer.
    if (!nx_side_data_array_add(coded_side_data, nb_coded_side_data, NX_PKT_DATA_DOVI_CONF, cfg,
                                cfg_size)) {
        nx_free(cfg);
        return NXERROR(ENOMEM);
    }
    cfg->dv_version_major = 1;
    cfg->dv_version_minor = 0;
    cfg->dv_profile = static_cast<uint8_t>(dv_profile);
    cfg->dv_level = static_cast<uint8_t>(dv_level);
    cfg->rpu_present_flag = 1;
    cfg->el_present_flag = 0;
    cfg->bl_present_flag = 1;
    cfg->dv_bl_signal_compatibility_id = static_cast<uint8_t>(bl_compat_id);
    cfg->dv_md_compression = static_cast<uint8_t>(compression);
    // The context takes its own copy, so later RPUs do not depend on the lifetime of the side
    // data.
    s->cfg = *cfg;
    return 0;
}

// Same decision for callers that hold only codec parameters. Metadata, compression and strictness
// come from the caller, and the record is added to the side data of par.
int kr_dovi_configure_par(KRDOVIContext *s, NXCodecParameters *par,
                          const NXDOVIMetadata *metadata, int compression, int strict)
{
    return kr_dovi_configure_ext(s, par->codec_id, metadata, compression, strict, par->width,
                                 par->height, par->framerate.num, par->framerate.den,
                                 par->format, par->color_space, par->color_primaries,
                                 par->color_trc, &par->coded_side_data,
                                 &par->nb_coded_side_data);
}

// Encoder variant: metadata is looked up in the decoded side data and may be missing, in which
// case null is passed on and enable decides what happens. Compression is fixed to none here.
int kr_dovi_configure(KRDOVIContext *s, NXCodecContext *avctx)
{
    const NXFrameSideData *sd =
        nx_frame_side_data_get(avctx->decoded_side_data, avctx->nb_decoded_side_data,
                               NX_FRAME_DATA_DOVI_METADATA);
    const NXDOVIMetadata *metadata =
        sd ? reinterpret_cast<const NXDOVIMetadata *>(sd->data) : nullptr;
    return kr_dovi_configure_ext(s, avctx->codec_id, metadata, NX_DOVI_COMPRESSION_NONE,
                                 avctx->strict, avctx->width, avctx->height,
                                 avctx->framerate.num, avctx->framerate.den, avctx->pix_fmt,
                                 avctx->colorspace, avctx->color_primaries, avctx->color_trc,
                                 &avctx->coded_side_data, &avctx->nb_coded_side_data);
}

// ---------------------------------------------------------------------
// RPU generation

namespace {

// Splits extension blocks between the dm_static and dm_dynamic arrays of the context. The count
// check and the storing loop in kr_dovi_rpu_generate both use this test, so the limits checked
// first hold for the arrays filled later.
bool is_static_level(int level)
{
    return level == 6 || level == 10 || level == 32 || level == 254 || level == 255;
}

// A coefficient: fixed point as an Exp-Golomb integer part (signed or
// unsigned) and the fraction bits; float as an IEEE single.
void put_coef(KRBitWriter *pb, const NXDOVIRpuDataHeader *hdr, int64_t coef, bool is_signed)
{
    const int d = hdr->coef_log2_denom;
    if (hdr->coef_data_type == NX_DOVI_COEFF_FIXED) {
        // The signed shift rounds towards minus infinity, so the fraction bits are always a
        // positive remainder. With d = 23, -1.5 is stored as -12582912: the integer part is -2,
        // coded as 4, and the low 23 bits hold 4194304, which is +0.5.
        const int64_t ipart = is_signed ? coef >> d
                                        : static_cast<int64_t>(static_cast<uint64_t>(coef) >> d);
        // se(v) of the integer part: 2|v| - (v > 0)
        const uint64_t code = !is_signed ? static_cast<uint64_t>(ipart)
                              : ipart > 0 ? static_cast<uint64_t>(ipart) * 2 - 1
                                          : static_cast<uint64_t>(-ipart) * 2;
        kr_put_ue_golomb(pb, static_cast<uint32_t>(code));
        if (d)
            kr_put_bits(pb, d, static_cast<uint64_t>(coef) & ((UINT64_C(1) << d) - 1));
    } else {
        // Undoes the fixed-point scaling before converting: with d = 32, a coef of 6442450944
        // becomes 1.5f. The width passed to the writer is d itself, which works only because
        // kr_dovi_rpu_generate insists on 32 for float data.
        const double v = is_signed ? static_cast<double>(coef)
                                   : static_cast<double>(static_cast<uint64_t>(coef));
        const float f = static_cast<float>(std::ldexp(v, -d));
        uint32_t bits;
        memcpy(&bits, &f, 4);
        kr_put_bits(pb, d, bits);
    }
}

void put_se_coef(KRBitWriter *pb, const NXDOVIRpuDataHeader *hdr, int64_t coef)
{
    put_coef(pb, hdr, coef, true);
}

void put_ue_coef(KRBitWriter *pb, const NXDOVIRpuDataHeader *hdr, uint64_t coef)
{
    put_coef(pb, hdr, static_cast<int64_t>(coef), false);
}

// A rational expressed in units of 1/scale, rounded to nearest. Worked in
// 64 bits: offsets stored halved over half their denominator exceed 32.
int64_t scaled(NXRational q, int64_t scale)
{
    // When the denominator already equals the scale, the numerator is the answer and passes
    // through exactly. A zero denominator also returns the numerator, which avoids a division by
    // zero below.
    if (q.den == scale || q.den == 0)
        return q.num;
    int64_t n = static_cast<int64_t>(q.num) * scale;
    int64_t m = q.den;
    // Reducing first keeps the terms small. For 1/3 at scale 8192, n is 8192 and m is 3, and (8192
    // + 1) / 3 gives 2731 for an exact value of 2730.67.
    const int64_t g = std::gcd(n, m);
    if (g > 1) {
        n /= g;
        m /= g;
    }
    // The sign moves to the numerator, so that the half added before the division has the right
    // direction.
    if (m < 0) {
        n = -n;
        m = -m;
    }
    return (n + m / 2) / m;
}

// Integer parts are written as 32-bit Exp-Golomb codes; larger ones
// cannot be coded.
bool coef_fits(const NXDOVIRpuDataHeader *hdr, int64_t coef)
{
    if (hdr->coef_data_type != NX_DOVI_COEFF_FIXED)
        return true;
    // The limit follows from the signed mapping in put_coef, which doubles the magnitude. An
    // integer part of -2^30 becomes code 2^31, and Exp-Golomb writes that plus one, which still
    // fits 32 bits.
    const int64_t ipart = coef >> hdr->coef_log2_denom;
    return ipart >= -(INT64_C(1) << 30) && ipart < (INT64_C(1) << 30);
}

// Run before any bit is written, so an uncodable coefficient rejects the whole picture instead of
// leaving a truncated code in the stream.
bool mapping_fits(const NXDOVIRpuDataHeader *hdr, const NXDOVIDataMapping *mapping)
{
    for (const NXDOVIReshapingCurve &c : mapping->curves)
        for (int i = 0; i < c.num_pivots - 1; i++) {
            if (!coef_fits(hdr, c.mmr_constant[i]))
                return false;
            for (int k = 0; k < 3; k++)
                if (!coef_fits(hdr, c.poly_coef[i][k]))
                    return false;
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 7; k++)
                    if (!coef_fits(hdr, c.mmr_coef[i][j][k]))
                        return false;
        }
    // These values are unsigned and written by put_ue_coef, so they are compared as unsigned
    // 64-bit numbers. Going through coef_fits would treat a value with its top bit set as
    // negative.
    for (const NXDOVINLQParams &nlq : mapping->nlq)
        for (uint64_t v : {nlq.vdr_in_max, nlq.linear_deadzone_slope, nlq.linear_deadzone_threshold})
            if (hdr->coef_data_type == NX_DOVI_COEFF_FIXED &&
                (v >> hdr->coef_log2_denom) >= (UINT64_C(1) << 30))
                return false;
    return true;
}

// Returns the payload size in bytes, without the level byte, or 0 for a level that does not belong
// to the second group. generate_ext_v2 uses the result both as the coded length and to decide
// which optional fields to write, so the two must change together.
int ext_v2_length(const NXDOVIDmData *dm)
{
    switch (dm->level) {
    case 3:
        return 5;
    // The lengths are nested: each longer form contains the fields of the shorter ones. Testing
    // from the last field backwards finds the shortest form that loses nothing. If clip_trim is
    // the only optional value set, the length is 13 and target_mid_contrast is written as zero.
    case 8: {
        for (uint8_t h : dm->l8.hue_vector_field)
            if (h)
                return 25;
        for (uint8_t v : dm->l8.saturation_vector_field)
            if (v)
                return 19;
        if (dm->l8.clip_trim)
            return 13;
        if (dm->l8.target_mid_contrast)
            return 12;
        return 10;
    }
    case 9:
    case 10: {
        const NXColorPrimariesDesc &p = dm->level == 9 ? dm->l9.source_display_primaries
                                                       : dm->l10.target_display_primaries;
        // Only numerators are tested, so primaries count as absent when all eight are zero,
        // whatever their denominators. Present primaries add eight 16-bit values, the 16 bytes
        // between 1 and 17 and between 5 and 21.
        const bool any = p.wp.x.num || p.wp.y.num || p.prim.r.x.num || p.prim.r.y.num ||
                         p.prim.g.x.num || p.prim.g.y.num || p.prim.b.x.num || p.prim.b.y.num;
        if (dm->level == 9)
            return any ? 17 : 1;
        return any ? 21 : 5;
    }
    case 11:
        return 4;
    case 254:
        return 2;
    default:
        return 0;
    }
}

void put_cie_xy(KRBitWriter *pb, NXCIExy xy)
{
    kr_put_sbits(pb, 16, static_cast<int32_t>(scaled(xy.x, 32767)));
    kr_put_sbits(pb, 16, static_cast<int32_t>(scaled(xy.y, 32767)));
}

// The order is red, green, blue and then white point, each as x before y.
void put_primaries(KRBitWriter *pb, const NXColorPrimariesDesc &p)
{
    put_cie_xy(pb, p.prim.r);
    put_cie_xy(pb, p.prim.g);
    put_cie_xy(pb, p.prim.b);
    put_cie_xy(pb, p.wp);
}

// Writes one block of the first group as length, level and payload. Levels of the other group
// return before anything is written, which lets the caller pass in the complete list and filter it
// here. The levels accepted must match those counted in num_ext_v1.
void generate_ext_v1(KRBitWriter *pb, const NXDOVIDmData *dm)
{
    int len;
    switch (dm->level) {
    case 1: len = 5; break;
    case 2: len = 11; break;
    case 4: len = 3; break;
    case 5: len = 7; break;
    case 6: len = 8; break;
    case 255: len = 6; break;
    default: return;
    }
    kr_put_ue_golomb(pb, len);
    kr_put_bits(pb, 8, dm->level);
    // Taken after the level byte because len covers the payload alone. It is a bit position, not a
    // byte boundary, since the Exp-Golomb length can leave the writer in the middle of a byte.
    const int start = put_bits_count(pb);
    switch (dm->level) {
    case 1:
        kr_put_bits(pb, 12, dm->l1.min_pq);
        kr_put_bits(pb, 12, dm->l1.max_pq);
        kr_put_bits(pb, 12, dm->l1.avg_pq);
        break;
    case 2:
        kr_put_bits(pb, 12, dm->l2.target_max_pq);
        kr_put_bits(pb, 12, dm->l2.trim_slope);
        kr_put_bits(pb, 12, dm->l2.trim_offset);
        kr_put_bits(pb, 12, dm->l2.trim_power);
        kr_put_bits(pb, 12, dm->l2.trim_chroma_weight);
        kr_put_bits(pb, 12, dm->l2.trim_saturation_gain);
        kr_put_sbits(pb, 13, dm->l2.ms_weight);
        break;
    case 4:
        kr_put_bits(pb, 12, dm->l4.anchor_pq);
        kr_put_bits(pb, 12, dm->l4.anchor_power);
        break;
    case 5:
        kr_put_bits(pb, 13, dm->l5.left_offset);
        kr_put_bits(pb, 13, dm->l5.right_offset);
        kr_put_bits(pb, 13, dm->l5.top_offset);
        kr_put_bits(pb, 13, dm->l5.bottom_offset);
        break;
    case 6:
        kr_put_bits(pb, 16, dm->l6.max_luminance);
        kr_put_bits(pb, 16, dm->l6.min_luminance);
        kr_put_bits(pb, 16, dm->l6.max_cll);
        kr_put_bits(pb, 16, dm->l6.max_fall);
        break;
    case 255:
        kr_put_bits(pb, 8, dm->l255.dm_run_mode);
        kr_put_bits(pb, 8, dm->l255.dm_run_version);
        for (uint8_t v : dm->l255.dm_debug)
            kr_put_bits(pb, 8, v);
        break;
    }
    // Fills the payload up to the announced length. Level 1 writes 36 bits in 5 bytes and gets 4
    // padding bits; level 2 writes 72 + 13 = 85 bits in 11 bytes and gets 3.
    const int pad = len * 8 - (put_bits_count(pb) - start);
    if (pad > 0)
        kr_put_bits(pb, pad, 0);
}

void generate_ext_v2(KRBitWriter *pb, const NXDOVIDmData *dm)
{
    // A zero length marks a level of the first group, which is skipped without output, the mirror
    // image of generate_ext_v1.
    const int len = ext_v2_length(dm);
    if (!len)
        return;
    kr_put_ue_golomb(pb, len);
    kr_put_bits(pb, 8, dm->level);
    const int start = put_bits_count(pb);
    switch (dm->level) {
    case 3:
        kr_put_bits(pb, 12, dm->l3.min_pq_offset);
        kr_put_bits(pb, 12, dm->l3.max_pq_offset);
        kr_put_bits(pb, 12, dm->l3.avg_pq_offset);
        break;
    case 8:
        kr_put_bits(pb, 8, dm->l8.target_display_index);
        kr_put_bits(pb, 12, dm->l8.trim_slope);
        kr_put_bits(pb, 12, dm->l8.trim_offset);
        kr_put_bits(pb, 12, dm->l8.trim_power);
        kr_put_bits(pb, 12, dm->l8.trim_chroma_weight);
        kr_put_bits(pb, 12, dm->l8.trim_saturation_gain);
        kr_put_bits(pb, 12, dm->l8.ms_weight);
        // Comparisons use "at least" because a longer block also carries the earlier optional
        // fields. The mandatory part is 8 + 6 * 12 = 80 bits, the base length of 10 bytes.
        if (len >= 12)
            kr_put_bits(pb, 12, dm->l8.target_mid_contrast);
        if (len >= 13)
            kr_put_bits(pb, 12, dm->l8.clip_trim);
        if (len >= 19)
            for (uint8_t v : dm->l8.saturation_vector_field)
                kr_put_bits(pb, 8, v);
        if (len >= 25)
            for (uint8_t v : dm->l8.hue_vector_field)
                kr_put_bits(pb, 8, v);
        break;
    case 9:
        kr_put_bits(pb, 8, dm->l9.source_primary_index);
        if (len >= 17)
            put_primaries(pb, dm->l9.source_display_primaries);
        break;
    case 10:
        kr_put_bits(pb, 8, dm->l10.target_display_index);
        kr_put_bits(pb, 12, dm->l10.target_max_pq);
        kr_put_bits(pb, 12, dm->l10.target_min_pq);
        kr_put_bits(pb, 8, dm->l10.target_primary_index);
        if (len >= 21)
            put_primaries(pb, dm->l10.target_display_primaries);
        break;
    case 11:
        kr_put_bits(pb, 8, dm->l11.content_type);
        kr_put_bits(pb, 4, dm->l11.whitepoint);
        kr_put_bits(pb, 1, dm->l11.reference_mode_flag);
        kr_put_bits(pb, 3, 0);
        kr_put_bits(pb, 16, 0);
        break;
    case 254:
        kr_put_bits(pb, 8, dm->l254.dm_mode);
        kr_put_bits(pb, 8, dm->l254.dm_version_index);
        break;
    }
    // Padding is needed for the odd 12-bit fields: a 12-byte level 8 block holds 92 bits and gets
    // 4 more, while level 3 holds 36 and also gets 4.
    const int pad = len * 8 - (put_bits_count(pb) - start);
    if (pad > 0)
        kr_put_bits(pb, pad, 0);
}

// Upper bound, in bits, of one coefficient as written: a 32-bit Exp-Golomb
// integer part (at most 63 bits) and up to 32 fraction bits.
constexpr int kMaxCoefBits = 63 + 32;

} // namespace

int kr_dovi_rpu_generate(KRDOVIContext *s, const NXDOVIMetadata *metadata, int flags,
                         uint8_t **out_rpu, int *out_size)
{
    *out_rpu = nullptr;
    *out_size = 0;
    // No metadata is a success without output, so callers have to look at *out_rpu as well as the
    // return value.
    if (!metadata)
        return 0;

    const NXDOVIRpuDataHeader *hdr = nx_dovi_get_header(metadata);
    const NXDOVIDataMapping *mapping = nx_dovi_get_mapping(metadata);
    const NXDOVIColorMetadata *color = nx_dovi_get_color(metadata);

    if (hdr->rpu_type != 2) {
        nx_log(s->logctx, NX_LOG_ERROR, "Unhandled RPU type %u\n", hdr->rpu_type);
        return NXERROR_INVALIDDATA;
    }
    const int vdr_rpu_id = mapping->vdr_rpu_id;
    if (vdr_rpu_id > DOVI_MAX_DM_ID) {
        nx_log(s->logctx, NX_LOG_ERROR,
               "RPU validation failed: 0 <= vdr_rpu_id = %d <= DOVI_MAX_DM_ID\n", vdr_rpu_id);
        return NXERROR_INVALIDDATA;
    }
    // The helpers rely on these ranges. Depths are coded minus 8 and must not go negative, their
    // masks assume at most 16 bits, and float data needs a denominator of 32 because put_coef uses
    // it as the bit width.
    if (hdr->coef_data_type > NX_DOVI_COEFF_FLOAT ||
        (hdr->coef_data_type == NX_DOVI_COEFF_FIXED && hdr->coef_log2_denom > 32) ||
        (hdr->coef_data_type == NX_DOVI_COEFF_FLOAT && hdr->coef_log2_denom != 32) ||
        hdr->bl_bit_depth < 8 || hdr->bl_bit_depth > 16 || hdr->el_bit_depth < 8 ||
        hdr->el_bit_depth > 16 || hdr->vdr_bit_depth < 8 || hdr->vdr_bit_depth > 16) {
        nx_log(s->logctx, NX_LOG_ERROR, "Invalid RPU header fields\n");
        return NXERROR_INVALIDDATA;
    }
    for (const NXDOVIReshapingCurve &c : mapping->curves) {
        // Two pivots bound one piece, so this guarantees at least one piece per curve and keeps
        // num_pivots - 2 from going negative when it is coded. The upper limit keeps piece indexes
        // below NX_DOVI_MAX_PIECES.
        if (c.num_pivots < 2 || c.num_pivots > NX_DOVI_MAX_PIECES + 1) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "RPU validation failed: 0 <= num_pivots_minus_2 = %d <= "
                   "NX_DOVI_MAX_PIECES - 1\n",
                   c.num_pivots - 2);
            return NXERROR_INVALIDDATA;
        }
    }
    if (metadata->num_ext_blocks < 0 || metadata->num_ext_blocks > NX_DOVI_MAX_EXT_BLOCKS)
        return NXERROR_INVALIDDATA;
    // Up to this point nothing in the context has been changed, so a picture rejected by these
    // checks leaves the previous state as it was.
    if (!mapping_fits(hdr, mapping)) {
        nx_log(s->logctx, NX_LOG_ERROR, "RPU coefficient out of range\n");
        return NXERROR_INVALIDDATA;
    }

    if (!s->vdr[vdr_rpu_id]) {
        s->vdr[vdr_rpu_id] = static_cast<NXDOVIDataMapping *>(
            nx_refstruct_alloc_ext(sizeof(NXDOVIDataMapping), 0, nullptr, nullptr));
        if (!s->vdr[vdr_rpu_id])
            return NXERROR(ENOMEM);
    }
    // Each RPU is written in full, so just the mapping of the current id is kept and the other
    // slots give up their references.
    for (int i = 0; i <= DOVI_MAX_DM_ID; i++)
        if (i != vdr_rpu_id)
            nx_refstruct_unref(&s->vdr[i]);

    const int num_ext = metadata->num_ext_blocks;
    if (num_ext && !s->ext_blocks) {
        s->ext_blocks = static_cast<KRDOVIExtBlocks *>(
            nx_refstruct_alloc_ext(sizeof(KRDOVIExtBlocks), 0, nullptr, nullptr));
        if (!s->ext_blocks)
            return NXERROR(ENOMEM);
    }
    // Extension blocks travel inside the colour metadata section, so having a single block forces
    // that section to be written even if the colour values are the defaults.
    const bool vdr_dm_metadata_present = !kr_dovi_color_is_default(color) || num_ext > 0;
    if (vdr_dm_metadata_present && !s->dm) {
        s->dm = static_cast<NXDOVIColorMetadata *>(
            nx_refstruct_alloc_ext(sizeof(NXDOVIColorMetadata), 0, nullptr, nullptr));
        if (!s->dm)
            return NXERROR(ENOMEM);
    }

    int num_ext_v1 = 0, num_ext_v2 = 0, num_static = 0, num_dynamic = 0;
    for (int i = 0; i < num_ext; i++) {
        const NXDOVIDmData *dm = nx_dovi_get_ext(metadata, i);
        // Sorts levels by the writer that will handle them. Rejecting unknown ones here keeps the
        // counts written to the stream equal to the number of blocks that follow.
        switch (dm->level) {
        case 1: case 2: case 4: case 5: case 6: case 255:
            num_ext_v1++;
            break;
        case 3: case 8: case 9: case 10: case 11: case 254:
            num_ext_v2++;
            break;
        default:
            nx_log(s->logctx, NX_LOG_ERROR, "Invalid ext block level %d\n", dm->level);
            return NXERROR_INVALIDDATA;
        }
        if (is_static_level(dm->level))
            num_static++;
        else
            num_dynamic++;
    }
    // The storing loop at the end appends without a bounds check and depends on these limits.
    if (num_static > 7 || num_dynamic > 25)
        return NXERROR_INVALIDDATA;

    // A true upper bound of the RPU, so that the writer never runs out of
    // room: every coefficient is counted at its widest form.
    int64_t bits = 17 * 8 + 64 + 8 * 8;           // header, ids, trailer
    int64_t coefs = 0;
    for (const NXDOVIReshapingCurve &c : mapping->curves) {
        bits += 9 + (c.num_pivots) * 16 + 3 * 9;
        for (int i = 0; i < c.num_pivots - 1; i++) {
            bits += 9 + 9 + 2 + 1;
            // An MMR piece needs one constant plus three orders of seven coefficients, 22 in total
            // or 2090 bits at the widest. A polynomial piece has at most three.
            if (c.mapping_idc[i] == NX_DOVI_MAPPING_MMR)
                coefs += 1 + 3 * 7;
            else
                coefs += 3;
        }
    }
    bits += 3 + 2 * 16 + 2 * 63 + 3 * 16;
    // Up to three unsigned values for each of the three nlq entries, counted whether or not nlq is
    // used.
    coefs += 3 * 3;
    bits += coefs * kMaxCoefBits;
    if (vdr_dm_metadata_present)
        bits += 3 * 9 + 9 * 16 + 3 * 32 + 9 * 16 + 3 * 16 + 32 + 5 + 3 * 2 + 2 * 12 + 10 +
                2 * (9 + 8);
    // Nine bits hold the Exp-Golomb code of the longest payload length, 25. Eight bits for the
    // level and 25 payload bytes complete the largest block.
    bits += static_cast<int64_t>(num_ext) * (9 + 8 + 25 * 8);
    const int64_t rpu_bytes = (bits + 7) / 8 + 16;
    // Sizes are later turned back into bit counts in int arithmetic, such as rpu_size * 8, so the
    // total has to stay well below INT_MAX / 8.
    if (rpu_bytes > INT_MAX / 8 - 64)
        return NXERROR(EINVAL);
    // The scratch buffer stays with the context for use by the next picture. Callers get a
    // separate copy at the end.
    nx_fast_padded_malloc(&s->rpu_buf, &s->rpu_buf_sz, static_cast<size_t>(rpu_bytes));
    if (!s->rpu_buf)
        return NXERROR(ENOMEM);

    KRBitWriter pb_storage;
    KRBitWriter *pb = &pb_storage;
    kr_put_bits_init(pb, s->rpu_buf, static_cast<int>(s->rpu_buf_sz));

    kr_put_bits(pb, 6, hdr->rpu_type);
    kr_put_bits(pb, 11, hdr->rpu_format);
    kr_put_bits(pb, 4, hdr->vdr_rpu_profile);
    kr_put_bits(pb, 4, hdr->vdr_rpu_level);
    kr_put_bits(pb, 1, 1); // vdr_seq_info_present
    kr_put_bits(pb, 1, hdr->chroma_resampling_explicit_filter_flag);
    kr_put_bits(pb, 2, hdr->coef_data_type);
    if (hdr->coef_data_type == NX_DOVI_COEFF_FIXED)
        kr_put_ue_golomb(pb, hdr->coef_log2_denom);
    kr_put_bits(pb, 2, hdr->vdr_rpu_normalized_idc);
    kr_put_bits(pb, 1, hdr->bl_video_full_range_flag);
    if ((hdr->rpu_format & 0x700) == 0) {
        // Two header fields share one code, with the mapping id above bit 8. An el_bit_depth of 10
        // gives 2 with id 0 and 258 with id 1.
        const int ext_mapping_idc = (hdr->ext_mapping_idc_5_7 << 5) | hdr->ext_mapping_idc_0_4;
        kr_put_ue_golomb(pb, hdr->bl_bit_depth - 8);
        kr_put_ue_golomb(pb, (ext_mapping_idc << 8) | (hdr->el_bit_depth - 8));
        kr_put_ue_golomb(pb, hdr->vdr_bit_depth - 8);
        kr_put_bits(pb, 1, hdr->spatial_resampling_filter_flag);
        kr_put_bits(pb, 3, 0); // dm_compression
        kr_put_bits(pb, 1, hdr->el_spatial_resampling_filter_flag);
        kr_put_bits(pb, 1, hdr->disable_residual_flag);
    }
    s->header = *hdr;

    kr_put_bits(pb, 1, vdr_dm_metadata_present);
    kr_put_bits(pb, 1, 0); // use_prev_vdr_rpu
    kr_put_ue_golomb(pb, vdr_rpu_id);
    // Set without taking a reference, so it is valid just as long as the slot it points to.
    s->mapping = s->vdr[vdr_rpu_id];

    const int profile = s->cfg.dv_profile ? s->cfg.dv_profile : kr_dovi_guess_profile(hdr);
    const int bl_bits = hdr->bl_bit_depth;
    const uint64_t bl_mask = (UINT64_C(1) << bl_bits) - 1;

    kr_put_ue_golomb(pb, mapping->mapping_color_space);
    kr_put_ue_golomb(pb, mapping->mapping_chroma_format_idc);
    for (const NXDOVIReshapingCurve &c : mapping->curves) {
        kr_put_ue_golomb(pb, c.num_pivots - 2);
        int prev = 0;
        for (int i = 0; i < c.num_pivots; i++) {
            // Pivots are coded as differences from the one before, starting at 0. For 10 bits, the
            // pivots 0, 512, 1023 are written as 0, 512, 511.
            kr_put_bits(pb, bl_bits, static_cast<uint64_t>(c.pivots[i] - prev) & bl_mask);
            prev = c.pivots[i];
        }
    }
    // The pivots go here, before the partition counts, while the nlq parameters follow only after
    // the curve pieces. Both places must test the same condition.
    if (mapping->nlq_method_idc != NX_DOVI_NLQ_NONE) {
        kr_put_bits(pb, 3, static_cast<uint64_t>(mapping->nlq_method_idc) & 7);
        kr_put_bits(pb, bl_bits, mapping->nlq_pivots[0] & bl_mask);
        kr_put_bits(pb, bl_bits,
                    static_cast<uint64_t>(mapping->nlq_pivots[1] - mapping->nlq_pivots[0]) &
                        bl_mask);
    }
    // Coded minus one, with an unset count of 0 written like a count of 1 rather than wrapping
    // around.
    kr_put_ue_golomb(pb, mapping->num_x_partitions ? mapping->num_x_partitions - 1 : 0);
    kr_put_ue_golomb(pb, mapping->num_y_partitions ? mapping->num_y_partitions - 1 : 0);
    for (const NXDOVIReshapingCurve &c : mapping->curves) {
        for (int i = 0; i < c.num_pivots - 1; i++) {
            if (c.mapping_idc[i] == NX_DOVI_MAPPING_MMR) {
                kr_put_ue_golomb(pb, 1);
                // The order is clamped to 1..3 so that order - 1 fits its two bits and the loop
                // stays inside the three coefficient rows.
                const int order = c.mmr_order[i] < 1 ? 1 : c.mmr_order[i] > 3 ? 3 : c.mmr_order[i];
                kr_put_bits(pb, 2, order - 1);
                put_se_coef(pb, hdr, c.mmr_constant[i]);
                for (int j = 0; j < order; j++)
                    for (int k = 0; k < 7; k++)
                        put_se_coef(pb, hdr, c.mmr_coef[i][j][k]);
            } else {
                kr_put_ue_golomb(pb, 0);
                const int order = c.poly_order[i] < 1 ? 1 : c.poly_order[i] > 2 ? 2 : c.poly_order[i];
                kr_put_ue_golomb(pb, order - 1);
                if (order == 1)
                    kr_put_bits(pb, 1, 0); // linear_interp_flag
                // A polynomial of order n has n + 1 coefficients, constant term included, hence
                // the inclusive bound.
                for (int k = 0; k <= order; k++)
                    put_se_coef(pb, hdr, c.poly_coef[i][k]);
            }
        }
    }
    if (mapping->nlq_method_idc != NX_DOVI_NLQ_NONE) {
        const uint64_t el_mask = (UINT64_C(1) << hdr->el_bit_depth) - 1;
        for (const NXDOVINLQParams &nlq : mapping->nlq) {
            kr_put_bits(pb, hdr->el_bit_depth, nlq.nlq_offset & el_mask);
            put_ue_coef(pb, hdr, nlq.vdr_in_max);
            if (mapping->nlq_method_idc == NX_DOVI_NLQ_LINEAR_DZ) {
                put_ue_coef(pb, hdr, nlq.linear_deadzone_slope);
                put_ue_coef(pb, hdr, nlq.linear_deadzone_threshold);
            }
        }
    }
    *s->vdr[vdr_rpu_id] = *mapping;

    if (vdr_dm_metadata_present) {
        // Offsets are written in units of 1/2^28, or 1/2^30 for profile 4. An offset of 1/16
        // therefore becomes 16777216, or 67108864 for profile 4. The profile comes from s->cfg or
        // the guess, so a wrong one scales the offsets by four.
        const int denom = profile == 4 ? (1 << 30) : (1 << 28);
        kr_put_ue_golomb(pb, color->dm_metadata_id); // affected_dm_id
        kr_put_ue_golomb(pb, color->dm_metadata_id); // current_dm_id
        kr_put_ue_golomb(pb, color->scene_refresh_flag);
        for (const NXRational &q : color->ycc_to_rgb_matrix)
            kr_put_sbits(pb, 16, static_cast<int32_t>(scaled(q, 1 << 13)));
        for (const NXRational &q : color->ycc_to_rgb_offset)
            kr_put_bits(pb, 32, static_cast<uint32_t>(scaled(q, denom)));
        for (const NXRational &q : color->rgb_to_lms_matrix)
            kr_put_sbits(pb, 16, static_cast<int32_t>(scaled(q, 1 << 14)));
        kr_put_bits(pb, 16, color->signal_eotf);
        kr_put_bits(pb, 16, color->signal_eotf_param0);
        kr_put_bits(pb, 16, color->signal_eotf_param1);
        kr_put_bits(pb, 32, color->signal_eotf_param2);
        kr_put_bits(pb, 5, color->signal_bit_depth & 31);
        kr_put_bits(pb, 2, color->signal_color_space & 3);
        kr_put_bits(pb, 2, color->signal_chroma_format & 3);
        kr_put_bits(pb, 2, color->signal_full_range_flag & 3);
        kr_put_bits(pb, 12, color->source_min_pq & 0xFFF);
        kr_put_bits(pb, 12, color->source_max_pq & 0xFFF);
        kr_put_bits(pb, 10, color->source_diagonal & 0x3FF);

        *s->dm = *color;
        s->color = s->dm;

        // This count is written even when it is zero, whereas the second group is left out
        // altogether if empty.
        kr_put_ue_golomb(pb, num_ext_v1);
        kr_put_bits_align(pb);
        // Both loops walk the full list and leave the filtering to the writers, so blocks keep
        // their relative order within each group.
        for (int i = 0; i < num_ext; i++)
            generate_ext_v1(pb, nx_dovi_get_ext(metadata, i));
        if (num_ext_v2) {
            kr_put_ue_golomb(pb, num_ext_v2);
            kr_put_bits_align(pb);
            for (int i = 0; i < num_ext; i++)
                generate_ext_v2(pb, nx_dovi_get_ext(metadata, i));
        }
        if (KRDOVIExtBlocks *ext = s->ext_blocks) {
            // An ext_blocks left over from an earlier picture is emptied even when this one has no
            // blocks, so old entries do not remain visible.
            ext->num_static = ext->num_dynamic = 0;
            for (int i = 0; i < num_ext; i++) {
                const NXDOVIDmData *dm = nx_dovi_get_ext(metadata, i);
                if (is_static_level(dm->level))
                    ext->dm_static[ext->num_static++] = *dm;
                else
                    ext->dm_dynamic[ext->num_dynamic++] = *dm;
            }
        }
    } else {
        // No section was written, so the context falls back to the defaults and drops its
        // extension blocks to match.
        s->color = &kr_dovi_color_default;
        nx_refstruct_unref(&s->ext_blocks);
    }

    // The CRC works on whole bytes read from memory, so the writer is aligned and flushed before
    // the length is taken. The writer then carries on after the covered bytes with the CRC and the
    // closing 0x80.
    kr_put_bits_align(pb);
    if (kr_put_bits_flush(pb) < 0) {
        nx_log(s->logctx, NX_LOG_ERROR, "RPU does not fit its buffer\n");
        return NXERROR(ENOSPC);
    }
    const int crc_len = put_bits_count(pb) / 8;
    const uint32_t crc =
        nx_crc(nx_crc_get_table(NX_CRC_32_IEEE), UINT32_MAX, s->rpu_buf, crc_len);
    kr_put_bits(pb, 32, __builtin_bswap32(crc));
    kr_put_bits(pb, 8, 0x80);
    if (kr_put_bits_flush(pb) < 0) {
        nx_log(s->logctx, NX_LOG_ERROR, "RPU does not fit its buffer\n");
        return NXERROR(ENOSPC);
    }
    const int rpu_size = put_bits_count(pb) / 8;

    if (flags & KR_DOVI_WRAP_T35) {
        // Fifteen bytes is the largest overhead: 83 bits up to the size field, 18 for a two-part
        // size and 17 of protection make 118, and padding brings that to 120.
        uint8_t *dst = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(rpu_size) + 15));
        if (!dst)
            return NXERROR(ENOMEM);
        KRBitWriter t35;
        kr_put_bits_init(&t35, dst, rpu_size + 15);
        kr_put_bits(&t35, 8, 0xB5);     // country code
        kr_put_bits(&t35, 16, 0x3B);    // provider code
        kr_put_bits(&t35, 32, 0x800);   // provider-oriented code
        kr_put_bits(&t35, 27, 0x01BE6841u); // EMDF header
        // Sizes above 255 take two groups, the first holding the high part minus one. A size of
        // 300 is written as 0, a set continuation bit, then 44, which reads back as (0 + 1) * 256
        // + 44.
        if (rpu_size > 0xFF) {
            kr_put_bits(&t35, 8, (rpu_size >> 8) - 1);
            kr_put_bits(&t35, 1, 1); // read_more
            kr_put_bits(&t35, 8, rpu_size & 0xFF);
            kr_put_bits(&t35, 1, 0);
        } else {
            kr_put_bits(&t35, 8, rpu_size);
            kr_put_bits(&t35, 1, 0);
        }
        kr_copy_bits(&t35, s->rpu_buf, rpu_size * 8);
        kr_put_bits(&t35, 17, 0x400); // emdf protection
        // The fields around the RPU do not add up to whole bytes. The gap is filled with ones, and
        // the outer modulo avoids adding a full byte when the position is already aligned.
        const int pad = (8 - put_bits_count(&t35) % 8) % 8;
        if (pad)
            kr_put_bits(&t35, pad, (1u << pad) - 1);
        if (kr_put_bits_flush(&t35) < 0) {
            // The outputs are assigned only after a successful flush, so on this path they keep
            // the null and zero set at entry.
            nx_free(dst);
            return NXERROR(ENOSPC);
        }
        *out_rpu = dst;
        *out_size = put_bits_count(&t35) / 8;
    } else {
        // The plain form hands over an exact copy, because s->rpu_buf is overwritten by the next
        // call.
        uint8_t *dst = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(rpu_size)));
        if (!dst)
            return NXERROR(ENOMEM);
        memcpy(dst, s->rpu_buf, rpu_size);
        *out_rpu = dst;
        *out_size = rpu_size;
    }
    return 0;
}
