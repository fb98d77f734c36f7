// Dolby Vision RPU parser: one RPU (bare after its NAL prefix byte, or in
// an EMDF container) into the context's header, mapping, colour metadata
// and extension blocks. The RPU is first copied into the context's padded
// scratch buffer, so reads past its end stay inside zeroed memory.
#include <climits>
#include <cstring>

#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// Fits in the 27 bits that the container path reads in one go, so the whole value can be compared
// at once.
constexpr uint32_t kEmdfHeaderMagic = 0x01BE6841u;

// Signed fixed-point coefficient with hdr->coef_log2_denom fraction bits.
int64_t get_se_coef(KRBitReader *gb, const NXDOVIRpuDataHeader *hdr)
{
    // The parser keeps this between 13 and 32, and sets it to 32 for float streams, so both
    // coefficient types end up as integers on the same kind of scale.
    const int d = hdr->coef_log2_denom;
    if (hdr->coef_data_type == NX_DOVI_COEFF_FIXED) {
        // The integer part carries the sign and the fraction is added upwards. With d = 13, an
        // integer part of -1 and a fraction of 4096 give -8192 + 4096 = -4096, which is -0.5. The
        // shift is done unsigned because left-shifting a negative value is not portable.
        const int64_t ipart = kr_br_read_se(gb);
        const uint64_t fpart = d ? kr_br_read_long(gb, d) : 0;
        return static_cast<int64_t>(static_cast<uint64_t>(ipart) << d) + static_cast<int64_t>(fpart);
    }
    const uint32_t bits = kr_br_read_long(gb, 32);
    float f;
    memcpy(&f, &bits, 4);
    const double v = static_cast<double>(f) * static_cast<double>(UINT64_C(1) << d);
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // lands here. Converting NaN or an out-of-range double to an integer is undefined behaviour,
    // so such input becomes 0.
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<int64_t>(v);
}

// Unsigned counterpart of get_se_coef, with the same scale but an unsigned integer part. With d =
// 13, an integer part of 2 and a fraction of 4096 give 16384 + 4096 = 20480, which is 2.5.
uint64_t get_ue_coef(KRBitReader *gb, const NXDOVIRpuDataHeader *hdr)
{
    const int d = hdr->coef_log2_denom;
    if (hdr->coef_data_type == NX_DOVI_COEFF_FIXED) {
        const uint64_t ipart = kr_br_read_ue_long(gb);
        const uint64_t fpart = d ? kr_br_read_long(gb, d) : 0;
        return (ipart << d) + fpart;
    }
    const uint32_t bits = kr_br_read_long(gb, 32);
    float f;
    memcpy(&f, &bits, 4);
    const double v = static_cast<double>(f) * static_cast<double>(UINT64_C(1) << d);
    // Negative floats have no unsigned form and become 0, as do NaN and values near or above 2^64,
    // for which the cast would be undefined.
    if (!(v >= 0 && v < 1.8e19))
        return 0;
    return static_cast<uint64_t>(v);
}

// Decides which array of KRDOVIExtBlocks receives a block, and which blocks a compressed RPU may
// not carry. A level listed here need not have a field parser: level 32 is static but falls to the
// default case of both version parsers.
bool is_static_level(int level)
{
    return level == 6 || level == 10 || level == 32 || level == 254 || level == 255;
}

void read_cie_xy(KRBitReader *gb, NXCIExy *xy)
{
    // Signed 16-bit chromaticity over 32767, so a raw 32767 is exactly 1.0 and negative
    // coordinates are representable.
    xy->x = NXRational{kr_br_read_signed(gb, 16), 32767};
    xy->y = NXRational{kr_br_read_signed(gb, 16), 32767};
}

// Consumes four points of two 16-bit coordinates, 16 bytes in all. The block length thresholds of
// levels 9 and 10 are built on that size.
void read_primaries(KRBitReader *gb, NXColorPrimariesDesc *p)
{
    read_cie_xy(gb, &p->prim.r);
    read_cie_xy(gb, &p->prim.g);
    read_cie_xy(gb, &p->prim.b);
    read_cie_xy(gb, &p->wp);
}

// Fields of one block; returns 0, or a negative code.
int parse_ext_v1(KRDOVIContext *s, KRBitReader *gb, NXDOVIDmData *dm)
{
    // Each case must read exactly the bits of its level, since the caller measures the distance
    // read. An unknown level returns 1 with nothing read, which tells the caller to skip the block
    // by its declared length instead of failing the RPU.
    switch (dm->level) {
    case 1:
        dm->l1.min_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l1.max_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l1.avg_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        break;
    case 2:
        dm->l2.target_max_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l2.trim_slope = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l2.trim_offset = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l2.trim_power = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l2.trim_chroma_weight = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l2.trim_saturation_gain = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l2.ms_weight = static_cast<int16_t>(kr_br_read_signed(gb, 13));
        // Thirteen signed bits reach down to -4096, but only -1 is accepted below zero. The upper
        // limit of 4095 needs no test because the field cannot hold more.
        if (dm->l2.ms_weight < -1) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "RPU validation failed: -1 <= dm->l2.ms_weight = %d <= 4095\n",
                   dm->l2.ms_weight);
            return NXERROR_INVALIDDATA;
        }
        break;
    case 4:
        dm->l4.anchor_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l4.anchor_power = static_cast<uint16_t>(kr_br_read(gb, 12));
        break;
    case 5:
        dm->l5.left_offset = static_cast<uint16_t>(kr_br_read(gb, 13));
        dm->l5.right_offset = static_cast<uint16_t>(kr_br_read(gb, 13));
        dm->l5.top_offset = static_cast<uint16_t>(kr_br_read(gb, 13));
        dm->l5.bottom_offset = static_cast<uint16_t>(kr_br_read(gb, 13));
        break;
    case 6:
        dm->l6.max_luminance = static_cast<uint16_t>(kr_br_read(gb, 16));
        dm->l6.min_luminance = static_cast<uint16_t>(kr_br_read(gb, 16));
        dm->l6.max_cll = static_cast<uint16_t>(kr_br_read(gb, 16));
        dm->l6.max_fall = static_cast<uint16_t>(kr_br_read(gb, 16));
        break;
    case 255:
        dm->l255.dm_run_mode = static_cast<uint8_t>(kr_br_read(gb, 8));
        dm->l255.dm_run_version = static_cast<uint8_t>(kr_br_read(gb, 8));
        for (uint8_t &v : dm->l255.dm_debug)
            v = static_cast<uint8_t>(kr_br_read(gb, 8));
        break;
    default:
        nxpriv_report_missing_feature(s->logctx, "Dolby Vision DM v1 level %u", dm->level);
        return 1;
    }
    return 0;
}

// Same return convention as parse_ext_v1: 0 for parsed, 1 for an unknown level with nothing read.
// The block length is needed here because levels 8, 9 and 10 have optional tails whose presence is
// signalled only by the size of the block.
int parse_ext_v2(KRDOVIContext *s, KRBitReader *gb, NXDOVIDmData *dm, int ext_block_length)
{
    switch (dm->level) {
    case 3:
        dm->l3.min_pq_offset = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l3.max_pq_offset = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l3.avg_pq_offset = static_cast<uint16_t>(kr_br_read(gb, 12));
        break;
    case 8:
        dm->l8.target_display_index = static_cast<uint8_t>(kr_br_read(gb, 8));
        dm->l8.trim_slope = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l8.trim_offset = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l8.trim_power = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l8.trim_chroma_weight = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l8.trim_saturation_gain = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l8.ms_weight = static_cast<uint16_t>(kr_br_read(gb, 12));
        // The fields so far take 8 + 6 * 12 = 80 bits, or 10 bytes. The next one brings this to 92
        // bits, which needs 12 bytes, and clip_trim to 104 bits, exactly 13. Fields left out of a
        // shorter block keep the zeros the caller wrote beforehand.
        if (ext_block_length < 12)
            break;
        dm->l8.target_mid_contrast = static_cast<uint16_t>(kr_br_read(gb, 12));
        if (ext_block_length < 13)
            break;
        dm->l8.clip_trim = static_cast<uint16_t>(kr_br_read(gb, 12));
        if (ext_block_length < 19)
            break;
        for (uint8_t &v : dm->l8.saturation_vector_field)
            v = static_cast<uint8_t>(kr_br_read(gb, 8));
        if (ext_block_length < 25)
            break;
        for (uint8_t &v : dm->l8.hue_vector_field)
            v = static_cast<uint8_t>(kr_br_read(gb, 8));
        break;
    case 9:
        dm->l9.source_primary_index = static_cast<uint8_t>(kr_br_read(gb, 8));
        // One index byte plus 16 bytes of primaries make 17. A shorter block names its primaries
        // by index alone.
        if (ext_block_length < 17)
            break;
        read_primaries(gb, &dm->l9.source_display_primaries);
        break;
    case 10:
        dm->l10.target_display_index = static_cast<uint8_t>(kr_br_read(gb, 8));
        dm->l10.target_max_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l10.target_min_pq = static_cast<uint16_t>(kr_br_read(gb, 12));
        dm->l10.target_primary_index = static_cast<uint8_t>(kr_br_read(gb, 8));
        // The fixed part is 8 + 12 + 12 + 8 = 40 bits, or 5 bytes, and explicit primaries add 16,
        // hence 21.
        if (ext_block_length < 21)
            break;
        read_primaries(gb, &dm->l10.target_display_primaries);
        break;
    case 11:
        dm->l11.content_type = static_cast<uint8_t>(kr_br_read(gb, 8));
        dm->l11.whitepoint = static_cast<uint8_t>(kr_br_read(gb, 4));
        dm->l11.reference_mode_flag = static_cast<uint8_t>(kr_br_read(gb, 1));
        // These two skips pass over 19 bits that are not stored, which rounds the level up to 32
        // bits.
        kr_br_skip(gb, 3);
        kr_br_skip(gb, 16);
        break;
    case 254:
        dm->l254.dm_mode = static_cast<uint8_t>(kr_br_read(gb, 8));
        dm->l254.dm_version_index = static_cast<uint8_t>(kr_br_read(gb, 8));
        break;
    default:
        nxpriv_report_missing_feature(s->logctx, "Dolby Vision DM v2 level %u", dm->level);
        return 1;
    }
    return 0;
}

// Drops the context's references before handing back the code, so a half-overwritten mapping or
// colour block is not left for later RPUs to refer to. A stream then has to send a mapping again
// before use_prev_vdr_rpu can work. Paths that return an error directly do not do this and keep
// the stored state.
int fail(KRDOVIContext *s, int ret)
{
    kr_dovi_ctx_unref(s);
    return ret;
}

// Returns from the enclosing function on failure, and needs a KRDOVIContext pointer named s in
// scope. var is evaluated up to twice, so it must not be an expression that reads bits. For
// unsigned values the bounds should be unsigned too, as the calls below do, to avoid mixed-sign
// comparisons.
#define VALIDATE(var, lo, hi, ...)                                                            \
    do {                                                                                      \
        if ((var) < (lo) || (var) > (hi)) {                                                   \
            nx_log(s->logctx, NX_LOG_ERROR, __VA_ARGS__);                                     \
            return fail(s, NXERROR_INVALIDDATA);                                              \
        }                                                                                     \
    } while (0)

} // namespace

// Reads one list of blocks and appends it to the stored ones. The counters are not reset here: the
// RPU parser clears them before the version 1 list, so that the version 2 list adds to the same
// arrays. ver picks the field parser, and compression is nonzero when static blocks must not be
// replaced. On an error the context is left as it is, and kr_dovi_rpu_parse does the cleanup.
int kr_dovi_parse_ext_blocks(KRDOVIContext *s, KRBitReader *gb, int ver, int compression,
                             int err_recognition)
{
    const int num_ext_blocks = static_cast<int>(kr_br_read_ue31(gb));
    // An empty list returns before the alignment below, leaving the reader directly after the
    // count.
    if (!num_ext_blocks)
        return 0;
    kr_br_align(gb);
    if (!s->ext_blocks) {
        s->ext_blocks = static_cast<KRDOVIExtBlocks *>(
            nx_refstruct_alloc_ext(sizeof(KRDOVIExtBlocks), 0, nullptr, nullptr));
        if (!s->ext_blocks)
            return NXERROR(ENOMEM);
    }
    KRDOVIExtBlocks *ext = s->ext_blocks;

    for (int n = 0; n < num_ext_blocks; n++) {
        const int ext_block_length = static_cast<int>(kr_br_read_ue31(gb));
        const int level = static_cast<int>(kr_br_read(gb, 8));
        NXDOVIDmData scratch;
        NXDOVIDmData *dm;
        // A compressed RPU relies on the static blocks of an earlier one, so a static block found
        // here must not touch them. Strict callers get an error; others have it parsed into
        // scratch, which moves the reader past the block and then discards the values.
        if (compression && is_static_level(level)) {
            nx_log(s->logctx, NX_LOG_WARNING,
                   "Compressed DM RPU contains static extension block level %d\n", level);
            if (err_recognition & (NX_EF_EXPLODE | NX_EF_AGGRESSIVE))
                return NXERROR_INVALIDDATA;
            dm = &scratch;
        } else if (!compression && is_static_level(level)) {
            // The limits here and for dynamic blocks are the array sizes in KRDOVIExtBlocks. A
            // stream with more blocks is refused before the counter can pass the end.
            if (ext->num_static >= 7)
                return NXERROR_INVALIDDATA;
            dm = &ext->dm_static[ext->num_static++];
        } else {
            if (ext->num_dynamic >= 25)
                return NXERROR_INVALIDDATA;
            dm = &ext->dm_dynamic[ext->num_dynamic++];
        }
        // Slots are reused from RPU to RPU, so old contents must go before optional fields are
        // left unread. A block of an unknown level still occupies its slot, with the level set and
        // the rest zero.
        memset(dm, 0, sizeof(*dm));
        dm->level = static_cast<uint8_t>(level);

        const int start = kr_br_count(gb);
        const int ret = ver == 1 ? parse_ext_v1(s, gb, dm)
                                 : parse_ext_v2(s, gb, dm, ext_block_length);
        if (ret < 0)
            return ret;
        // Reading more bits than the block declares means that length and level disagree, so the
        // position of the next block cannot be relied on. The test is skipped for unknown levels,
        // which read nothing.
        const int parsed = kr_br_count(gb) - start;
        if (ret == 0 && parsed > ext_block_length * 8)
            return NXERROR_INVALIDDATA;
        // Moves to the start of the next block whatever the level used. A version 1 level 1 block
        // reads 36 bits; with a declared length of 5 bytes, the remaining 4 bits are skipped here.
        kr_br_skip(gb, ext_block_length * 8 - (ret == 0 ? parsed : 0));
    }
    return 0;
}

// Works strictly in bitstream order: header, mapping, display management, extension blocks, CRC,
// terminator. Later parts depend on earlier header fields: the base layer depth sizes the pivots
// and coef_log2_denom scales the coefficients. s->cfg must be filled in beforehand if a
// configuration record exists, since its profile selects the container format. Results are written
// straight into the context, not committed at the end, so the order of checks matters.
int kr_dovi_rpu_parse(KRDOVIContext *s, const uint8_t *rpu, size_t rpu_size, int err_recognition)
{
    // The upper limit keeps the size in bits within an int: (2^28 - 1) * 8 is just below 2^31. The
    // lower one guarantees that rpu[0] exists and that data remains after the prefix byte is
    // removed.
    if (rpu_size < 5 || rpu_size > (1u << 28) - 1 || !rpu)
        return NXERROR_INVALIDDATA;

    KRBitReader gb;
    int ret;
    // Copy the RPU into the padded scratch buffer: the bit reader relies
    // on zeros after the data, which an SEI or NAL payload need not have.
    if (s->cfg.dv_profile == 10) {
        nx_fast_padded_malloc(&s->rpu_buf, &s->rpu_buf_sz, rpu_size);
        if (!s->rpu_buf)
            return NXERROR(ENOMEM);
        memcpy(s->rpu_buf, rpu, rpu_size);
        kr_br_init8(&gb, s->rpu_buf, static_cast<int>(rpu_size));
        const uint32_t emdf_header = kr_br_read_long(&gb, 27);
        VALIDATE(emdf_header, kEmdfHeaderMagic, kEmdfHeaderMagic,
                 "RPU validation failed: header_magic <= emdf_header = %d <= header_magic\n",
                 static_cast<int>(emdf_header));
        int emdf_payload_size = static_cast<int>(kr_br_read(&gb, 8));
        // Each set continuation bit adds another byte, with one added to the value so far before
        // the shift. A first byte of 0 followed by 10 gives ((0 + 1) << 8) | 10 = 266. Leaving the
        // loop above 512 stops the value from growing until it overflows, and the range check then
        // rejects it.
        while (kr_br_read1(&gb)) {
            emdf_payload_size = (emdf_payload_size + 1) << 8;
            emdf_payload_size |= static_cast<int>(kr_br_read(&gb, 8));
            if (emdf_payload_size > 512)
                break;
        }
        VALIDATE(emdf_payload_size, 6, 512,
                 "RPU validation failed: 6 <= emdf_payload_size = %d <= 512\n",
                 emdf_payload_size);
        // Confirms that the payload lies inside the data before it is copied, so the loop below
        // does not take padding zeros for payload bytes.
        if (static_cast<int64_t>(emdf_payload_size) * 8 > kr_br_left(&gb))
            return fail(s, NXERROR_INVALIDDATA);
        // The size check above caps the payload at this array's length. A separate buffer is
        // needed because the payload is not byte aligned (it starts at bit 36 when there is one
        // size byte) and the reader is still working on rpu_buf, which is where the result has to
        // go.
        uint8_t payload[512];
        for (int i = 0; i < emdf_payload_size; i++)
            payload[i] = static_cast<uint8_t>(kr_br_read(&gb, 8));
        const uint32_t emdf_protection = kr_br_read_long(&gb, 17);
        VALIDATE(emdf_protection, 0x400u, 0x400u,
                 "RPU validation failed: 0x400 <= emdf_protection = %d <= 0x400\n",
                 static_cast<int>(emdf_protection));
        // A container cut inside its protection bits reads zeros from the
        // padding, which can still look like the expected value.
        if (kr_br_left(&gb) < 0)
            return fail(s, NXERROR_INVALIDDATA);
        // Reading of the container is finished, so its buffer can be overwritten with the aligned
        // payload. The payload is shorter than the container it came from, so it fits the existing
        // allocation. The bytes behind it still hold container data and must be zeroed to restore
        // the padding that the bit reader relies on.
        memcpy(s->rpu_buf, payload, emdf_payload_size);
        memset(s->rpu_buf + emdf_payload_size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
        rpu_size = emdf_payload_size;
    } else {
        // The prefix byte is checked and dropped, so bit positions and the CRC range below count
        // from the byte after it.
        VALIDATE(rpu[0], 25, 25, "RPU validation failed: 25 <= rpu[0] = %d <= 25\n", rpu[0]);
        rpu++;
        rpu_size--;
        nx_fast_padded_malloc(&s->rpu_buf, &s->rpu_buf_sz, rpu_size);
        if (!s->rpu_buf)
            return NXERROR(ENOMEM);
        memcpy(s->rpu_buf, rpu, rpu_size);
    }
    rpu = s->rpu_buf;
    if ((ret = kr_br_init8(&gb, rpu, static_cast<int>(rpu_size))) < 0)
        return ret;

    NXDOVIRpuDataHeader *hdr = &s->header;
    // Tested before any header field is written. An RPU of another type therefore counts as
    // success and leaves the header, mapping and colour from the previous RPU in place.
    const unsigned rpu_type = kr_br_read(&gb, 6);
    if (rpu_type != 2) {
        nx_log(s->logctx, NX_LOG_WARNING, "Unrecognized RPU type %u, ignoring\n", rpu_type);
        return 0;
    }
    hdr->rpu_type = static_cast<uint8_t>(rpu_type);
    hdr->rpu_format = static_cast<uint16_t>(kr_br_read(&gb, 11));
    hdr->vdr_rpu_profile = static_cast<uint8_t>(kr_br_read(&gb, 4));
    hdr->vdr_rpu_level = static_cast<uint8_t>(kr_br_read(&gb, 4));
    const unsigned vdr_seq_info_present = kr_br_read1(&gb);
    if (!vdr_seq_info_present) {
        nxpriv_report_missing_feature(s->logctx, "Missing RPU VDR sequence info\n");
        return fail(s, NXERROR_PATCHWELCOME);
    }
    hdr->chroma_resampling_explicit_filter_flag = static_cast<uint8_t>(kr_br_read1(&gb));
    const int coef_data_type = static_cast<int>(kr_br_read(&gb, 2));
    VALIDATE(coef_data_type, NX_DOVI_COEFF_FIXED, NX_DOVI_COEFF_FLOAT,
             "RPU validation failed: RPU_COEFF_FIXED <= hdr->coef_data_type = %d <= "
             "RPU_COEFF_FLOAT\n",
             coef_data_type);
    hdr->coef_data_type = static_cast<uint8_t>(coef_data_type);
    if (coef_data_type == NX_DOVI_COEFF_FIXED) {
        // Only fixed-point streams transmit the number of fraction bits. The range check must come
        // before the value is narrowed to 8 bits, or a large value could wrap into the valid
        // range. Its upper bound also keeps the shifts in the coefficient readers below 64.
        const uint32_t denom = kr_br_read_ue_long(&gb);
        VALIDATE(denom, 13u, 32u,
                 "RPU validation failed: 13 <= hdr->coef_log2_denom = %d <= 32\n",
                 static_cast<int>(denom));
        hdr->coef_log2_denom = static_cast<uint8_t>(denom);
    } else {
        hdr->coef_log2_denom = 32;
    }
    hdr->vdr_rpu_normalized_idc = static_cast<uint8_t>(kr_br_read(&gb, 2));
    hdr->bl_video_full_range_flag = static_cast<uint8_t>(kr_br_read1(&gb));

    unsigned dm_compression = 0;
    // Only formats whose top three of eleven bits are zero have the layout read here. For others
    // the position of the following fields is unknown, so parsing stops.
    if ((hdr->rpu_format & 0x700) == 0) {
        const int bl_bit_depth_minus8 = static_cast<int>(kr_br_read_ue31(&gb));
        VALIDATE(bl_bit_depth_minus8, 0, 8,
                 "RPU validation failed: 0 <= bl_bit_depth_minus8 = %d <= 8\n",
                 bl_bit_depth_minus8);
        // One code carries two values: the low byte is the enhancement layer depth minus 8 and the
        // rest is ext_mapping_idc. A value of 0x2502 gives a depth of 2 + 8 = 10 and an idc of
        // 0x25, which is then split into 5 (low five bits) and 1 (upper three).
        const uint32_t el = kr_br_read_ue_long(&gb);
        const int el_bit_depth_minus8 = static_cast<int>(el & 0xFF);
        const uint32_t ext_mapping_idc = el >> 8;
        VALIDATE(el_bit_depth_minus8, 0, 8,
                 "RPU validation failed: 0 <= el_bit_depth_minus8 = %d <= 8\n",
                 el_bit_depth_minus8);
        VALIDATE(static_cast<int64_t>(ext_mapping_idc), 0, 0xFF,
                 "RPU validation failed: 0 <= ext_mapping_idc = %d <= 0xFF\n",
                 static_cast<int>(ext_mapping_idc));
        const int vdr_bit_depth_minus8 = static_cast<int>(kr_br_read_ue31(&gb));
        VALIDATE(vdr_bit_depth_minus8, 0, 8,
                 "RPU validation failed: 0 <= vdr_bit_depth_minus8 = %d <= 8\n",
                 vdr_bit_depth_minus8);
        hdr->bl_bit_depth = static_cast<uint8_t>(bl_bit_depth_minus8 + 8);
        hdr->el_bit_depth = static_cast<uint8_t>(el_bit_depth_minus8 + 8);
        hdr->ext_mapping_idc_0_4 = static_cast<uint8_t>(ext_mapping_idc & 0x1F);
        hdr->ext_mapping_idc_5_7 = static_cast<uint8_t>(ext_mapping_idc >> 5);
        hdr->vdr_bit_depth = static_cast<uint8_t>(vdr_bit_depth_minus8 + 8);
        hdr->spatial_resampling_filter_flag = static_cast<uint8_t>(kr_br_read1(&gb));
        dm_compression = kr_br_read(&gb, 3);
        hdr->el_spatial_resampling_filter_flag = static_cast<uint8_t>(kr_br_read1(&gb));
        hdr->disable_residual_flag = static_cast<uint8_t>(kr_br_read1(&gb));
    } else {
        nxpriv_report_missing_feature(s->logctx, "Unsupported RPU format 0x%x\n",
                                      hdr->rpu_format);
        return fail(s, NXERROR_PATCHWELCOME);
    }

    const unsigned vdr_dm_metadata_present = kr_br_read1(&gb);
    if (dm_compression > 1) {
        nx_log(s->logctx, NX_LOG_ERROR, "Dynamic metadata compression is not yet implemented");
        return NXERROR_PATCHWELCOME;
    }
    // Compression refers to the display management of this RPU, so a nonzero method without that
    // section contradicts itself.
    if (dm_compression && !vdr_dm_metadata_present) {
        nx_log(s->logctx, NX_LOG_ERROR,
               "Nonzero DM metadata compression method but no DM metadata present");
        return NXERROR_INVALIDDATA;
    }

    const unsigned use_prev_vdr_rpu = kr_br_read1(&gb);
    const bool use_nlq = !hdr->disable_residual_flag;
    // The configuration record takes precedence. Without one the profile is inferred from the
    // header, which must therefore be fully read by now. The result also selects the scale of the
    // colour offsets further down.
    int profile = s->cfg.dv_profile ? s->cfg.dv_profile : kr_dovi_guess_profile(hdr);
    if (profile == 5 && use_nlq) {
        nx_log(s->logctx, NX_LOG_ERROR, "Profile 5 RPUs should not use NLQ\n");
        return fail(s, NXERROR_INVALIDDATA);
    }

    // Without a configuration record the stream counts as uncompressed. The strict checks below
    // then reject RPUs that reuse a previous mapping or set dm_compression, while lenient callers
    // still have them parsed.
    const int compression = s->cfg.dv_profile ? s->cfg.dv_md_compression : 0;
    if (err_recognition & (NX_EF_CAREFUL | NX_EF_COMPLIANT | NX_EF_AGGRESSIVE)) {
        if (compression && profile < 8) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Profile %d RPUs should not use metadata compression.", profile);
            return NXERROR_INVALIDDATA;
        }
        if (use_prev_vdr_rpu && !compression) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Uncompressed RPUs should not have use_prev_vdr_rpu=1\n");
            return NXERROR_INVALIDDATA;
        }
        if (dm_compression && !compression) {
            nx_log(s->logctx, NX_LOG_ERROR,
                   "Uncompressed RPUs should not use dm_compression=%d\n",
                   static_cast<int>(dm_compression));
            return NXERROR_INVALIDDATA;
        }
    }

    if (use_prev_vdr_rpu) {
        const int prev_vdr_rpu_id = static_cast<int>(kr_br_read_ue31(&gb));
        VALIDATE(prev_vdr_rpu_id, 0, DOVI_MAX_DM_ID,
                 "RPU validation failed: 0 <= prev_vdr_rpu_id = %d <= DOVI_MAX_DM_ID\n",
                 prev_vdr_rpu_id);
        // An unused slot falls back to mapping 0, and it is an error only when that is missing as
        // well. Nothing else is read for the mapping in this case: s->mapping simply points at the
        // stored one.
        if (!s->vdr[prev_vdr_rpu_id])
            s->mapping = s->vdr[0];
        else
            s->mapping = s->vdr[prev_vdr_rpu_id];
        if (!s->mapping) {
            nx_log(s->logctx, NX_LOG_ERROR, "Unknown previous RPU ID: %u\n", 0u);
            return fail(s, NXERROR_INVALIDDATA);
        }
    } else {
        const int vdr_rpu_id = static_cast<int>(kr_br_read_ue31(&gb));
        VALIDATE(vdr_rpu_id, 0, DOVI_MAX_DM_ID,
                 "RPU validation failed: 0 <= vdr_rpu_id = %d <= DOVI_MAX_DM_ID\n", vdr_rpu_id);
        // A slot is allocated on first use and afterwards overwritten in place, so an id that is
        // sent again replaces its earlier mapping.
        if (!s->vdr[vdr_rpu_id]) {
            s->vdr[vdr_rpu_id] = static_cast<NXDOVIDataMapping *>(
                nx_refstruct_alloc_ext(sizeof(NXDOVIDataMapping), 0, nullptr, nullptr));
            if (!s->vdr[vdr_rpu_id])
                return fail(s, NXERROR(ENOMEM));
        }
        NXDOVIDataMapping *mapping = s->vdr[vdr_rpu_id];
        s->mapping = mapping;
        mapping->vdr_rpu_id = static_cast<uint8_t>(vdr_rpu_id);
        mapping->mapping_color_space = static_cast<uint8_t>(kr_br_read_ue31(&gb));
        mapping->mapping_chroma_format_idc = static_cast<uint8_t>(kr_br_read_ue31(&gb));

        const int bl_bits = hdr->bl_bit_depth;
        for (NXDOVIReshapingCurve &curve : mapping->curves) {
            const int num_pivots_minus_2 = static_cast<int>(kr_br_read_ue31(&gb));
            VALIDATE(num_pivots_minus_2, 0, NX_DOVI_MAX_PIECES - 1,
                     "RPU validation failed: 0 <= num_pivots_minus_2 = %d <= "
                     "NX_DOVI_MAX_PIECES - 1\n",
                     num_pivots_minus_2);
            curve.num_pivots = static_cast<uint8_t>(num_pivots_minus_2 + 2);
            // Pivots are sent as differences and stored as running sums. At 10 bits, the
            // differences 64, 448 and 511 become 64, 512 and 1023. The sum is kept in an int and
            // clamped only when stored, because several large differences can exceed 16 bits.
            int pivot = 0;
            for (int i = 0; i < curve.num_pivots; i++) {
                pivot += static_cast<int>(kr_br_read_long(&gb, bl_bits));
                curve.pivots[i] = static_cast<uint16_t>(pivot > 0xFFFF ? 0xFFFF : pivot);
            }
        }

        if (use_nlq) {
            const int nlq_method_idc = static_cast<int>(kr_br_read(&gb, 3));
            // The second NLQ pivot is also a difference from the first, so the unclamped sum is
            // carried over in nlq_pivot.
            int nlq_pivot = static_cast<int>(kr_br_read_long(&gb, bl_bits));
            mapping->nlq_pivots[0] = static_cast<uint16_t>(nlq_pivot > 0xFFFF ? 0xFFFF : nlq_pivot);
            nlq_pivot += static_cast<int>(kr_br_read_long(&gb, bl_bits));
            mapping->nlq_pivots[1] = static_cast<uint16_t>(nlq_pivot > 0xFFFF ? 0xFFFF : nlq_pivot);
            VALIDATE(nlq_method_idc, 0, static_cast<int>(NX_DOVI_NLQ_LINEAR_DZ),
                     "RPU validation failed: 0 <= mapping->nlq_method_idc = %d <= "
                     "NX_DOVI_NLQ_LINEAR_DZ\n",
                     nlq_method_idc);
            mapping->nlq_method_idc = static_cast<NXDOVINLQMethod>(nlq_method_idc);
        } else {
            mapping->nlq_method_idc = NX_DOVI_NLQ_NONE;
        }

        mapping->num_x_partitions = kr_br_read_ue_long(&gb) + 1;
        mapping->num_y_partitions = kr_br_read_ue_long(&gb) + 1;

        // A second pass over the curves is required because the pivots of all components precede
        // the first piece. A curve with n pivots has n - 1 pieces, each with its own mapping
        // method.
        for (NXDOVIReshapingCurve &curve : mapping->curves) {
            for (int i = 0; i < curve.num_pivots - 1; i++) {
                const int mapping_idc = static_cast<int>(kr_br_read_ue31(&gb));
                VALIDATE(mapping_idc, 0, 1,
                         "RPU validation failed: 0 <= mapping_idc = %d <= 1\n", mapping_idc);
                curve.mapping_idc[i] = static_cast<NXDOVIMappingMethod>(mapping_idc);
                if (mapping_idc == NX_DOVI_MAPPING_POLYNOMIAL) {
                    const int poly_order_minus1 = static_cast<int>(kr_br_read_ue31(&gb));
                    VALIDATE(poly_order_minus1, 0, 1,
                             "RPU validation failed: 0 <= poly_order_minus1 = %d <= 1\n",
                             poly_order_minus1);
                    curve.poly_order[i] = static_cast<uint8_t>(poly_order_minus1 + 1);
                    // The extra bit exists only for first-order pieces, and the short-circuit
                    // keeps it from being read for second-order ones, where it would shift all
                    // later fields by one bit.
                    if (poly_order_minus1 == 0 && kr_br_read1(&gb)) {
                        nxpriv_report_missing_feature(s->logctx,
                                                      "Dolby Vision linear interpolation");
                        return fail(s, NXERROR_PATCHWELCOME);
                    }
                    // The constant term is included, so order 1 reads two coefficients and order 2
                    // reads three.
                    for (int k = 0; k <= curve.poly_order[i]; k++)
                        curve.poly_coef[i][k] = get_se_coef(&gb, hdr);
                } else {
                    const int mmr_order_minus1 = static_cast<int>(kr_br_read(&gb, 2));
                    VALIDATE(mmr_order_minus1, 0, 2,
                             "RPU validation failed: 0 <= mmr_order_minus1 = %d <= 2\n",
                             mmr_order_minus1);
                    curve.mmr_order[i] = static_cast<uint8_t>(mmr_order_minus1 + 1);
                    curve.mmr_constant[i] = get_se_coef(&gb, hdr);
                    // Seven coefficients per order follow the constant, so a piece of order 3
                    // reads 1 + 3 * 7 = 22 values.
                    for (int j = 0; j < curve.mmr_order[i]; j++)
                        for (int k = 0; k < 7; k++)
                            curve.mmr_coef[i][j][k] = get_se_coef(&gb, hdr);
                }
            }
        }

        if (use_nlq) {
            for (NXDOVINLQParams &nlq : mapping->nlq) {
                // The offset has the enhancement layer's bit depth, unlike the pivots above, which
                // use that of the base layer.
                nlq.nlq_offset = static_cast<uint16_t>(kr_br_read_long(&gb, hdr->el_bit_depth));
                nlq.vdr_in_max = get_ue_coef(&gb, hdr);
                if (mapping->nlq_method_idc == NX_DOVI_NLQ_LINEAR_DZ) {
                    nlq.linear_deadzone_slope = get_ue_coef(&gb, hdr);
                    nlq.linear_deadzone_threshold = get_ue_coef(&gb, hdr);
                }
            }
        }
    }

    if (vdr_dm_metadata_present) {
        if (!s->dm) {
            s->dm = static_cast<NXDOVIColorMetadata *>(
                nx_refstruct_alloc_ext(sizeof(NXDOVIColorMetadata), 0, nullptr, nullptr));
            if (!s->dm)
                return fail(s, NXERROR(ENOMEM));
        }
        NXDOVIColorMetadata *color = s->dm;
        s->color = color;
        const int affected_dm_id = static_cast<int>(kr_br_read_ue31(&gb));
        const int current_dm_id = static_cast<int>(kr_br_read_ue31(&gb));
        VALIDATE(affected_dm_id, 0, DOVI_MAX_DM_ID,
                 "RPU validation failed: 0 <= affected_dm_id = %d <= DOVI_MAX_DM_ID\n",
                 affected_dm_id);
        VALIDATE(current_dm_id, 0, DOVI_MAX_DM_ID,
                 "RPU validation failed: 0 <= current_dm_id = %d <= DOVI_MAX_DM_ID\n",
                 current_dm_id);
        // Display management is held in a single block, s->dm, so an RPU that applies one id while
        // naming another cannot be represented.
        if (affected_dm_id != current_dm_id) {
            nxpriv_report_missing_feature(s->logctx,
                                          "affected/current_dm_metadata_id mismatch? %u != %u\n",
                                          static_cast<unsigned>(affected_dm_id),
                                          static_cast<unsigned>(current_dm_id));
            return fail(s, NXERROR_PATCHWELCOME);
        }
        color->dm_metadata_id = static_cast<uint8_t>(affected_dm_id);
        color->scene_refresh_flag = static_cast<uint8_t>(kr_br_read_ue31(&gb));
        // With compression, these fields are absent from the bitstream and s->dm keeps the values
        // of the last RPU that sent them. Only the id and the scene refresh flag above are
        // updated.
        if (!dm_compression) {
            // Matrix entries are signed with 13 fraction bits, so a raw 8192 is 1.0. The LMS
            // matrix below uses 14 bits, where 1.0 is 16384.
            for (NXRational &q : color->ycc_to_rgb_matrix)
                q = NXRational{kr_br_read_signed(&gb, 16), 1 << 13};
            const int denom = profile == 4 ? (1 << 30) : (1 << 28);
            for (NXRational &q : color->ycc_to_rgb_offset) {
                const uint32_t offset = kr_br_read_long(&gb, 32);
                // The offset uses all 32 bits but a rational's numerator is a signed int. Halving
                // both sides keeps the ratio at the cost of the lowest bit: 2147483648 / 2^28
                // becomes 1073741824 / 2^27, which is still 8.
                if (offset > INT_MAX)
                    q = NXRational{static_cast<int>(offset >> 1), denom >> 1};
                else
                    q = NXRational{static_cast<int>(offset), denom};
            }
            for (NXRational &q : color->rgb_to_lms_matrix)
                q = NXRational{kr_br_read_signed(&gb, 16), 1 << 14};
            color->signal_eotf = static_cast<uint16_t>(kr_br_read(&gb, 16));
            color->signal_eotf_param0 = static_cast<uint16_t>(kr_br_read(&gb, 16));
            color->signal_eotf_param1 = static_cast<uint16_t>(kr_br_read(&gb, 16));
            color->signal_eotf_param2 = kr_br_read_long(&gb, 32);
            const int signal_bit_depth = static_cast<int>(kr_br_read(&gb, 5));
            VALIDATE(signal_bit_depth, 8, 16,
                     "RPU validation failed: 8 <= color->signal_bit_depth = %d <= 16\n",
                     signal_bit_depth);
            color->signal_bit_depth = static_cast<uint8_t>(signal_bit_depth);
            color->signal_color_space = static_cast<uint8_t>(kr_br_read(&gb, 2));
            color->signal_chroma_format = static_cast<uint8_t>(kr_br_read(&gb, 2));
            color->signal_full_range_flag = static_cast<uint8_t>(kr_br_read(&gb, 2));
            color->source_min_pq = static_cast<uint16_t>(kr_br_read(&gb, 12));
            color->source_max_pq = static_cast<uint16_t>(kr_br_read(&gb, 12));
            color->source_diagonal = static_cast<uint16_t>(kr_br_read(&gb, 10));
        }

        if (!s->ext_blocks) {
            s->ext_blocks = static_cast<KRDOVIExtBlocks *>(
                nx_refstruct_alloc_ext(sizeof(KRDOVIExtBlocks), 0, nullptr, nullptr));
            if (!s->ext_blocks)
                return fail(s, NXERROR(ENOMEM));
        }
        // An uncompressed RPU brings a complete new set, so the static list starts over. A
        // compressed one keeps the stored static blocks. Dynamic blocks belong to a single RPU and
        // are cleared either way. Both resets must precede the version 1 call and must not be
        // repeated before version 2.
        if (!dm_compression)
            s->ext_blocks->num_static = 0;
        s->ext_blocks->num_dynamic = 0;

        if ((ret = kr_dovi_parse_ext_blocks(s, &gb, 1, dm_compression, err_recognition)) < 0)
            return fail(s, ret);
        // The CRC and the terminator take 40 bits and alignment at most 7 more, 47 in total. More
        // than 48 bits left therefore indicates a version 2 list.
        if (kr_br_left(&gb) > 48) {
            if ((ret = kr_dovi_parse_ext_blocks(s, &gb, 2, dm_compression, err_recognition)) < 0)
                return fail(s, ret);
        }
    } else {
        // Without display management the colour falls back to the shared default, and the static
        // blocks go too, since no earlier display management applies any more. s->dm stays
        // allocated for the next RPU that needs it.
        s->color = &kr_dovi_color_default;
        nx_refstruct_unref(&s->ext_blocks);
    }

    kr_br_align(&gb);
    kr_br_skip(&gb, 32); // CRC
    // The terminator also detects misparsed or truncated data: a reader that ran into the padding
    // has fewer than 8 bits left, and one that lost its position is unlikely to meet 0x80 here.
    if (kr_br_left(&gb) < 8 || kr_br_read(&gb, 8) != 0x80) {
        nxpriv_report_missing_feature(s->logctx, "Unexpected RPU format");
        return fail(s, NXERROR_PATCHWELCOME);
    }

    if (err_recognition & NX_EF_CRCCHECK) {
        // The count includes the terminator just read, which the CRC does not cover. If reading
        // ended at bit 800, 99 bytes are checked, the last four being the stored CRC itself.
        // Running the CRC over data and checksum together gives 0 when they match, so no separate
        // comparison is needed.
        const size_t crc_bytes = static_cast<size_t>(kr_br_count(&gb) / 8 - 1);
        const uint32_t crc = nx_crc(nx_crc_get_table(NX_CRC_32_IEEE), UINT32_MAX, rpu, crc_bytes);
        if (crc) {
            nx_log(s->logctx, NX_LOG_ERROR, "RPU CRC mismatch: %X\n", __builtin_bswap32(crc));
            // A mismatch alone is only logged: the values already in the context stay and the call
            // succeeds. The explode flag turns it into an error that drops them.
            if (err_recognition & NX_EF_EXPLODE)
                return fail(s, NXERROR_INVALIDDATA);
        }
    }
    return 0;
}
