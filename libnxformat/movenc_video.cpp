// MP4 / QuickTime muxer: visual sample entries with their configuration
// boxes and the field, gamma, colour, HDR, stereo and spherical, Dolby
// Vision, aspect, aperture and bit-rate boxes that follow them.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/av1.h"
#include "libnxformat/avc.h"
#include "libnxformat/dovi_isom.h"
#include "libnxformat/evc.h"
#include "libnxformat/hevc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/mux.h"
#include "libnxformat/vpcc.h"
#include "libnxformat/vvc.h"
#include "libnxutil/csp.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/video_side_data.h"

namespace {

// Field orders above this value count as interlaced in compressor_name, so 0 and 1 both give a
// progressive name.
constexpr int field_progressive = 1;

// The answer steers three choices in kr_mov_write_video_entry: version 2 of the sample entry, the
// quality fields of raw video, and a clap box even when no cropping is given. For raw video the
// pixel format decides; the four V codecs qualify whatever their format field says.
bool is_uncompressed_ycbcr(const NXCodecParameters *par)
{
    switch (par->codec_id) {
    case NX_CODEC_ID_RAWVIDEO:
        return par->format == NX_PIX_FMT_UYVY422 || par->format == NX_PIX_FMT_YUYV422 ||
               par->format == NX_PIX_FMT_UYVA || par->format == NX_PIX_FMT_VYU444 ||
               par->format == NX_PIX_FMT_V30XLE;
    case NX_CODEC_ID_V410:
    case NX_CODEC_ID_V210:
    case NX_CODEC_ID_V308:
    case NX_CODEC_ID_V408:
        return true;
    default:
        return false;
    }
}

// The result can be null, and it says nothing about the payload's length. Callers that cast the
// data to a struct must compare its size first, as the box writers below do.
const NXPacketSideData *coded_side_data(const KRMovMuxTrack *track, NXPacketSideDataType type)
{
    return nx_side_data_array_get(track->par->coded_side_data, track->par->nb_coded_side_data,
                                  type);
}

// Rational times a scale, rounded to nearest; 0 for a zero denominator.
int64_t scaled(NXRational q, int64_t scale)
{
    // Ties round away from zero. For example 1/3 at a scale of 50000 gives 16667, and a negative
    // rational stays negative, which callers then cast to the unsigned field width.
    return q.den ? nx_rescale_rnd(q.num, scale, q.den, NX_ROUND_NEAR_INF) : 0;
}

// An "encoder" tag on the stream wins. Without one, a name is built just for MPEG-2 at 1280x720,
// 1440x1080 or 1920x1080, and other tracks keep the empty string set on entry. A 1920x1080
// interlaced track at 25 frames per second that is not 4:2:2 becomes "XDCAM EX 1080i50".
void compressor_name(const KRMovMuxTrack *track, char name[32])
{
    name[0] = 0;
    const NXStream *st = track->st;
    const NXCodecParameters *par = track->par;
    const NXDictionaryEntry *enc = st ? nx_dict_get(st->metadata, "encoder", nullptr, 0) : nullptr;
    if (enc) {
        // Cutting at 31 characters plus the terminator matters to the caller, which writes a
        // length byte and then exactly 31 bytes.
        nx_strlcpy(name, enc->value, 32);
        return;
    }
    if (par->codec_id != NX_CODEC_ID_MPEG2VIDEO || !st)
        return;
    const int w = par->width, h = par->height;
    if (!((w == 1280 && h == 720) || (w == 1440 && h == 1080) || (w == 1920 && h == 1080)))
        return;
    const bool interlaced = par->field_order > field_progressive;
    int rate = st->avg_frame_rate.den ? st->avg_frame_rate.num / st->avg_frame_rate.den : 0;
    // Interlaced names carry the field rate, so 25 frames per second is printed as 50.
    if (interlaced)
        rate *= 2;
    nx_strlcat(name, "XDCAM", 32);
    if (par->format == NX_PIX_FMT_YUV422P)
        nx_strlcat(name, " HD422", 32);
    else if (w == 1440)
        nx_strlcat(name, " HD", 32);
    else
        nx_strlcat(name, " EX", 32);
    nx_strlcatf(name, 32, " %d%c", h, interlaced ? 'i' : 'p');
    nx_strlcatf(name, 32, "%d", rate);
}

// MP4 and the other non-MOV modes get 24 whatever the format. In MOV the coded bits per sample are
// used when known, except for V410 and V210.
int depth(const KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    if (track->mode != KR_MOV_MODE_MOV)
        return 24;
    if (par->codec_id == NX_CODEC_ID_V410 || par->codec_id == NX_CODEC_ID_V210)
        return 24;
    // QuickTime marks greyscale by adding 32 to the depth, so 8-bit grey is written as 8 | 0x20 =
    // 40, while an 8-bit palette track stays at 8.
    if (par->bits_per_coded_sample)
        return par->bits_per_coded_sample | (par->format == NX_PIX_FMT_GRAY ? 0x20 : 0);
    return 24;
}

// The table sits inside the sample entry right after the zero table id, so the reader finds its
// length from the count field alone. A depth outside 0 to 8 fails the entire entry, which also
// bounds the palette index to 255.
int write_colour_table(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const int bits = track->par->bits_per_coded_sample;
    if (bits < 0 || bits > 8)
        return NXERROR(EINVAL);
    const int size = 1 << bits;
    nxio_wb32(pb, 0);      // seed
    nxio_wb16(pb, 0x8000); // flags
    // The field holds the index of the last colour, not the number of colours: 8 bits give 256
    // entries and a value of 255.
    nxio_wb16(pb, static_cast<unsigned>(size - 1));
    for (int i = 0; i < size; i++) {
        const uint32_t c = track->palette[i];
        nxio_wb16(pb, 0);
        // Multiplying by 257 repeats the byte in both halves of the 16-bit component, so 0xFF
        // becomes 0xFFFF and 0x80 becomes 0x8080. The top byte of the palette word is ignored.
        nxio_wb16(pb, ((c >> 16) & 0xFF) * 257);
        nxio_wb16(pb, ((c >> 8) & 0xFF) * 257);
        nxio_wb16(pb, (c & 0xFF) * 257);
    }
    return 0;
}

// Runs a record writer inside a box; the writer's failure is the entry's.
template <typename F>
int write_record_box(NXIOContext *pb, const char *type, bool full_box, F write)
{
    const int64_t pos = kr_mov_open_box(pb, type);
    // A full box starts with one byte of version and three of flags, here both zero.
    if (full_box)
        nxio_wb32(pb, 0);
    const int ret = write();
    // This leaves before the box size is filled in, so pb then holds an unfinished box. The error
    // has to travel up through write_config_box and end the sample entry; carrying on after it
    // would give a broken file.
    if (ret < 0)
        return ret;
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Failure costs a warning and nothing more, because the hvcC box for the base layer is already in
// place by the time this runs.
void write_lhvc(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track, int complete)
{
    // Built aside so that a record that cannot be written leaves no box.
    NXIOContext *dyn = nullptr;
    int ret = nxio_open_dyn_buf(&dyn);
    if (ret >= 0)
        ret = kr_isom_write_lhvc(dyn, kr_mov_cur_extradata(track),
                                 kr_mov_cur_extradata_size(track), complete, s);
    if (ret < 0) {
        krio_free_dyn_buf(&dyn);
        nx_log(s, NX_LOG_WARNING, "Not writing 'lhvC' atom for multilayer stream.\n");
        return;
    }
    kr_mov_write_dyn_box(pb, dyn, "lhvC");
}

// Values are copied from the coded frame header kept in the extradata. When that header is missing
// or not recognised the function warns and returns 0, so the sample entry goes on without these
// boxes. ACLR comes first in both cases; the "AVdh" tag then gets ADHR, other tags get APRG and
// ARES.
int write_dnxhd_boxes(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const uint8_t *e = kr_mov_cur_extradata(track);
    const int size = kr_mov_cur_extradata_size(track);
    if (!e || size <= 41) {
        nx_log(s, NX_LOG_WARNING, "Could not locate DNxHD bit stream, vos_data too small\n");
        return 0;
    }
    const uint32_t head = NX_RB32(e);
    const int hl = NX_RB16(e + 2);
    // Two header forms pass. One has the fixed start 00 00 02 80 with 1 or 2 in byte 4. The other
    // has 3 in byte 4 and a variable length in bytes 2 and 3, which must lie between 0x280 and
    // 0x2170 and be a multiple of 4.
    const bool known = (head == 0x00000280 && (e[4] == 1 || e[4] == 2)) ||
                       (e[0] == 0 && e[1] == 0 && e[4] == 3 && hl >= 0x280 && hl <= 0x2170 &&
                        !(hl & 3));
    if (!known) {
        nx_log(s, NX_LOG_WARNING, "Could not locate DNxHD bit stream in vos_data\n");
        return 0;
    }
    const NXCodecParameters *par = track->par;
    const uint32_t cid = NX_RB32(e + 0x28);
    // The flag comes from the coded header and not from par->field_order, so APRG and ARES agree
    // with the bitstream even if the parameters do not.
    const bool interlaced = (e[5] >> 1) & 1;

    nxio_wb32(pb, 24);
    kr_mov_put_tag(pb, "ACLR");
    kr_mov_put_tag(pb, "ACLR");
    kr_mov_put_tag(pb, "0001");
    // An unspecified range is written like limited range, as 1; other values give 2.
    nxio_wb32(pb, par->color_range == NXCOL_RANGE_UNSPECIFIED || par->color_range == NXCOL_RANGE_MPEG
                      ? 1
                      : 2);
    nxio_wb32(pb, 0);

    if (kr_mov_tag_is(track->tag, "AVdh")) {
        nxio_wb32(pb, 32);
        kr_mov_put_tag(pb, "ADHR");
        kr_mov_put_tag(pb, "0001");
        nxio_wb32(pb, cid);
        nxio_wb32(pb, (e[0x2C] >> 5) & 3);
        nxio_wb32(pb, (e[0x21] >> 5) & 3);
        nxio_wb16(pb, e[0x2C] & 1);
        nxio_wb16(pb, (e[0x2C] >> 1) & 3);
        nxio_wb16(pb, e[7] & 1);
        nxio_wb16(pb, (e[7] >> 2) & 1);
        return 0;
    }
    nxio_wb32(pb, 24);
    kr_mov_put_tag(pb, "APRG");
    kr_mov_put_tag(pb, "APRG");
    kr_mov_put_tag(pb, "0001");
    nxio_wb32(pb, interlaced ? 2 : 1);
    nxio_wb32(pb, 0);

    // The width is stretched by the sample aspect ratio: 1440 coded columns at 4:3 give 1920. The
    // product is formed in 64 bits so that it cannot overflow, and an unset or negative ratio
    // leaves the coded width.
    int64_t display_width = par->width;
    if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0)
        display_width = static_cast<int64_t>(par->width) * par->sample_aspect_ratio.num /
                        par->sample_aspect_ratio.den;
    nxio_wb32(pb, 120);
    kr_mov_put_tag(pb, "ARES");
    kr_mov_put_tag(pb, "ARES");
    kr_mov_put_tag(pb, "0001");
    nxio_wb32(pb, cid);
    nxio_wb32(pb, static_cast<uint32_t>(display_width));
    if (interlaced) {
        // Interlaced material is described by the lines of one field, so 1080 becomes 540.
        nxio_wb32(pb, static_cast<uint32_t>(par->height / 2));
        nxio_wb32(pb, 2);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 4);
    } else {
        nxio_wb32(pb, static_cast<uint32_t>(par->height));
        nxio_wb32(pb, 1);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, par->height == 1080 ? 5 : 6);
    }
    // Ten 32-bit words, the size included, come before this point. The 80 zero bytes bring the box
    // to the 120 bytes it declared.
    krio_fill(pb, 0, 80);
    return 0;
}

// Branches that return have finished the job; those that break reach the "glbl" fallback at the
// end. Successful results are a mix of box sizes and plain 0, so a caller can rely on nothing but
// the sign.
int write_config_box(NXFormatContext *s, NXIOContext *pb, KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    const uint8_t *e = kr_mov_cur_extradata(track);
    const int size = kr_mov_cur_extradata_size(track);
    const uint32_t tag = track->tag;

    // The tag is tested before the codec, so whatever is stored under "mp4v" gets an esds box and
    // never reaches the switch.
    if (kr_mov_tag_is(tag, "mp4v"))
        return kr_mov_write_esds(pb, track);
    switch (par->codec_id) {
    case NX_CODEC_ID_H263:
        // Eight header bytes, the four-character vendor, then decoder version 0, level 10 and
        // profile 0 add up to 15.
        nxio_wb32(pb, 15);
        kr_mov_put_tag(pb, "d263");
        kr_mov_put_tag(pb, "KRVD");
        nxio_w8(pb, 0);
        nxio_w8(pb, 10);
        nxio_w8(pb, 0);
        return 15;
    case NX_CODEC_ID_AVUI:
    case NX_CODEC_ID_SVQ3:
        // No box header is put around these bytes, so the extradata has to bring its own box
        // structure. The zero word after it closes the list.
        nxio_write(pb, e, size);
        nxio_wb32(pb, 0);
        return 0;
    case NX_CODEC_ID_H264:
        // AVC-Intra tags get no avcC box, and returning here also keeps the extradata out of
        // "glbl".
        if (kr_mov_is_avc_intra_tag(tag))
            return 0;
        return write_record_box(pb, "avcC", false,
                                [&] { return kr_isom_write_avcc(pb, e, size); });
    case NX_CODEC_ID_HEVC: {
        // The "hvc1" tag promises that the parameter sets are in the sample entry and not in the
        // samples. The flag passes that promise to the hvcC and lhvC record writers; another tag
        // passes 0.
        const int complete = kr_mov_tag_is(tag, "hvc1");
        const int ret = write_record_box(pb, "hvcC", false, [&] {
            return kr_isom_write_hvcc(pb, e, size, complete, s);
        });
        if (ret < 0)
            return ret;
        // This comes after hvcC has succeeded, and ret keeps the hvcC result, so a missing lhvC
        // does not fail the track.
        if (track->st && (track->st->disposition & NX_DISPOSITION_MULTILAYER))
            write_lhvc(s, pb, track, complete);
        return ret;
    }
    case NX_CODEC_ID_VVC:
        return write_record_box(pb, "vvcC", true, [&] {
            return kr_isom_write_vvcc(pb, e, size, kr_mov_tag_is(tag, "vvc1"));
        });
    case NX_CODEC_ID_EVC:
        return write_record_box(pb, "evcC", false, [&] {
            return kr_isom_write_evcc(pb, e, size, kr_mov_tag_is(tag, "evc1"));
        });
    case NX_CODEC_ID_APV:
        // APV tracks are refused at init.
        return NXERROR_PATCHWELCOME;
    case NX_CODEC_ID_VP9: {
        const int ret = write_record_box(pb, "vpcC", false,
                                         [&] { return kr_isom_write_vpcc(s, pb, e, size, par); });
        if (ret >= 0)
            return ret;
        // The record is made from what the writer was given: the stream's
        // parameters and its first packet. That they say too little is no
        // fault of the input's bytes.
        nx_log(s, NX_LOG_ERROR,
               "Cannot describe the VP9 track of stream #%d (vpcC): neither its parameters nor "
               "its first packet (a key frame's header) give a bit depth and chroma "
               "subsampling the record holds.\n",
               track->st ? track->st->index : -1);
        return NXERROR(EINVAL);
    }
    case NX_CODEC_ID_AV1:
        return write_record_box(pb, "av1C", false,
                                [&] { return kr_isom_write_av1c(pb, e, size, 1); });
    case NX_CODEC_ID_AVS3:
        // Extradata that starts with 1 is taken as a finished record and copied. Otherwise the
        // record is built around it: version 1, a 16-bit length, the bytes, then 0xFC, so 20 bytes
        // of extradata make a 24-byte payload. With three bytes or fewer no box is written, and
        // that is not an error.
        if (size > 3) {
            const int64_t pos = kr_mov_open_box(pb, "av3c");
            if (e[0] == 1) {
                nxio_write(pb, e, size);
            } else {
                nxio_w8(pb, 1);
                nxio_wb16(pb, static_cast<unsigned>(size));
                nxio_write(pb, e, size);
                nxio_w8(pb, 0xFC);
            }
            kr_mov_update_size(pb, pos);
        }
        return 0;
    case NX_CODEC_ID_VC1:
        if (size > 0) {
            uint8_t buf[7];
            // The seven fixed bytes are made in a local buffer before anything goes to pb, so a
            // stream that kr_mov_write_dvc1 refuses leaves no box behind. The size counts 8 header
            // bytes, these 7 and the extradata.
            if (kr_mov_write_dvc1(track, buf) >= 0) {
                nxio_wb32(pb, static_cast<uint32_t>(size + 15));
                kr_mov_put_tag(pb, "dvc1");
                nxio_write(pb, buf, 7);
                nxio_write(pb, e, size);
            }
        }
        return 0;
    case NX_CODEC_ID_VP6F:
    case NX_CODEC_ID_VP6A:
        // Returning instead of breaking keeps VP6 extradata from being written as "glbl".
        return 0;
    case NX_CODEC_ID_R10K:
        if (kr_mov_tag_is(par->codec_tag, "R10k")) {
            nxio_wb32(pb, 12);
            kr_mov_put_tag(pb, "DpxE");
            // Extradata that is itself a DpxE box supplies the last byte of its value; anything
            // else falls back to 1.
            nxio_wb32(pb, size >= 12 && !memcmp(e + 4, "DpxE", 4) ? e[11] : 1);
            return 12;
        }
        break;
    case NX_CODEC_ID_DNXHD:
        return write_dnxhd_boxes(s, pb, track);
    default:
        break;
    }
    // Codecs without a box of their own keep their extradata unchanged in "glbl", so a demuxer can
    // hand it back. Empty extradata writes nothing.
    if (size > 0) {
        nxio_wb32(pb, static_cast<uint32_t>(size + 8));
        kr_mov_put_tag(pb, "glbl");
        nxio_write(pb, e, size);
    }
    return 0;
}

void write_fiel(NXIOContext *pb, const NXCodecParameters *par)
{
    // The high byte is the number of fields per frame and the low byte their order. The table is
    // indexed by field_order, so 1 gives one field and 3 gives 0x0206, two fields with order 6.
    // Index 0 is never read, as the check below turns it away.
    static const unsigned values[] = {0, 0x0100, 0x0201, 0x0206, 0x0209, 0x020E};
    const NXCodecID id = par->codec_id;
    if (id == NX_CODEC_ID_H264 || id == NX_CODEC_ID_MPEG4 || id == NX_CODEC_ID_DNXHD)
        return;
    if (par->field_order <= 0 || par->field_order >= 6)
        return;
    nxio_wb32(pb, 10);
    kr_mov_put_tag(pb, "fiel");
    nxio_wb16(pb, values[par->field_order]);
}

// A positive mov_gamma set on the muxer wins over the value estimated from the track's transfer
// characteristic. When neither gives a usable number the box is left out with a warning.
void write_gama(NXFormatContext *s, NXIOContext *pb, const KRMovMuxContext *mov,
                const KRMovMuxTrack *track)
{
    if (track->mode != KR_MOV_MODE_MOV) {
        nx_log(s, NX_LOG_WARNING, "Not writing 'gama' atom. Format is not MOV.\n");
        return;
    }
    double gamma = mov->mov_gamma > 0 ? mov->mov_gamma
                                      : nx_csp_approximate_trc_gamma(track->par->color_trc);
    nx_log(s, NX_LOG_DEBUG, "gamma value %g\n", gamma);
    if (gamma > 1e-6) {
        // The value is 16.16 fixed point: 2.2 becomes 144179.
        const int value = static_cast<int>(lrint(gamma * 65536));
        nx_log(s, NX_LOG_DEBUG, "writing gama value %d\n", value);
        nxio_wb32(pb, 12);
        kr_mov_put_tag(pb, "gama");
        nxio_wb32(pb, static_cast<uint32_t>(value));
    } else {
        nx_log(s, NX_LOG_WARNING, "gamma value unknown, unable to write gama atom\n");
    }
}

// The three boxes are independent of each other. Each is skipped without a message when its side
// data is absent or shorter than the struct it is read as.
void write_hdr_boxes(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXPacketSideData *sd = coded_side_data(track, NX_PKT_DATA_CONTENT_LIGHT_LEVEL);
    if (sd && sd->size >= sizeof(NXContentLightMetadata)) {
        const auto *cll = reinterpret_cast<const NXContentLightMetadata *>(sd->data);
        nxio_wb32(pb, 12);
        kr_mov_put_tag(pb, "clli");
        nxio_wb16(pb, cll->MaxCLL & 0xFFFF);
        nxio_wb16(pb, cll->MaxFALL & 0xFFFF);
    }
    sd = coded_side_data(track, NX_PKT_DATA_MASTERING_DISPLAY_METADATA);
    if (sd && sd->size >= sizeof(NXMasteringDisplayMetadata)) {
        const auto *m = reinterpret_cast<const NXMasteringDisplayMetadata *>(sd->data);
        // The mdcv layout has no way to mark a part as absent, so both the primaries and the
        // luminance must be known before it is written.
        if (m->has_primaries && m->has_luminance) {
            nxio_wb32(pb, 32);
            kr_mov_put_tag(pb, "mdcv");
            // The side data is ordered red, green, blue, while the box wants green, blue, red.
            // Chromaticities are in steps of 1/50000 and luminance in steps of 1/10000, so an x of
            // 0.3127 is written as 15635.
            for (int c : {1, 2, 0}) {
                nxio_wb16(pb, static_cast<unsigned>(scaled(m->display_primaries[c][0], 50000)));
                nxio_wb16(pb, static_cast<unsigned>(scaled(m->display_primaries[c][1], 50000)));
            }
            nxio_wb16(pb, static_cast<unsigned>(scaled(m->white_point[0], 50000)));
            nxio_wb16(pb, static_cast<unsigned>(scaled(m->white_point[1], 50000)));
            nxio_wb32(pb, static_cast<uint32_t>(scaled(m->max_luminance, 10000)));
            nxio_wb32(pb, static_cast<uint32_t>(scaled(m->min_luminance, 10000)));
        }
    }
    sd = coded_side_data(track, NX_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT);
    if (sd && sd->size >= sizeof(NXAmbientViewingEnvironment)) {
        const auto *a = reinterpret_cast<const NXAmbientViewingEnvironment *>(sd->data);
        // Zero illuminance is taken as not set, and then the ambient light coordinates are not
        // written either.
        if (a->ambient_illuminance.num) {
            nxio_wb32(pb, 16);
            kr_mov_put_tag(pb, "amve");
            nxio_wb32(pb, static_cast<uint32_t>(scaled(a->ambient_illuminance, 10000)));
            nxio_wb16(pb, static_cast<unsigned>(scaled(a->ambient_light_x, 50000)));
            nxio_wb16(pb, static_cast<unsigned>(scaled(a->ambient_light_y, 50000)));
        }
    }
}

// The pointer leads into the track's own side data and is no copy, so it must not be freed or kept
// longer than the track. Data shorter than the struct counts as absent.
const NXStereo3D *stereo_of(const KRMovMuxTrack *track)
{
    const NXPacketSideData *sd = coded_side_data(track, NX_PKT_DATA_STEREO3D);
    return sd && sd->size >= sizeof(NXStereo3D) ? reinterpret_cast<const NXStereo3D *>(sd->data)
                                                 : nullptr;
}

const NXSphericalMapping *spherical_of(const KRMovMuxTrack *track)
{
    const NXPacketSideData *sd = coded_side_data(track, NX_PKT_DATA_SPHERICAL);
    return sd && sd->size >= sizeof(NXSphericalMapping)
               ? reinterpret_cast<const NXSphericalMapping *>(sd->data)
               : nullptr;
}

// The stereo and spherical parts are decided separately: a stereo layout that st3d cannot express
// still lets sv3d be written, and the other way round.
void write_st3d_sv3d(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXStereo3D *stereo = stereo_of(track);
    if (stereo) {
        // The value stays at -1 unless the layout can be expressed. The box has one byte for the
        // layout and no place for flags, so a set flag, such as inverted views, rules it out even
        // for a known type.
        int mode = -1;
        if (stereo->flags) {
            nx_log(s, NX_LOG_WARNING, "Unsupported stereo_3d flags %x. st3d not written.\n",
                   stereo->flags);
        } else if (stereo->type == NX_STEREO3D_2D) {
            mode = 0;
        } else if (stereo->type == NX_STEREO3D_SIDEBYSIDE) {
            mode = 2;
        } else if (stereo->type == NX_STEREO3D_TOPBOTTOM) {
            mode = 1;
        } else {
            nx_log(s, NX_LOG_WARNING, "Unsupported stereo_3d type %s. st3d not written.\n",
                   nx_stereo3d_type_name(stereo->type));
        }
        if (mode >= 0) {
            nxio_wb32(pb, 13);
            kr_mov_put_tag(pb, "st3d");
            nxio_wb32(pb, 0);
            nxio_w8(pb, mode);
        }
    }
    const NXSphericalMapping *sph = spherical_of(track);
    if (!sph)
        return;
    if (sph->projection != NX_SPHERICAL_EQUIRECTANGULAR &&
        sph->projection != NX_SPHERICAL_CUBEMAP &&
        sph->projection != NX_SPHERICAL_EQUIRECTANGULAR_TILE) {
        nx_log(s, NX_LOG_WARNING, "Unsupported projection %d. sv3d not written.\n",
               static_cast<int>(sph->projection));
        return;
    }
    // Boxes nest as sv3d holding svhd and proj, with proj holding prhd and one projection box.
    // Sizes are filled in from the inside out, so a new child must be written before its parent's
    // kr_mov_update_size call.
    const int64_t sv3d = kr_mov_open_box(pb, "sv3d");
    const int64_t svhd = kr_mov_open_box(pb, "svhd");
    nxio_wb32(pb, 0);
    // Bit-exact output uses a fixed string so that the file does not change with the library's
    // ident.
    nxio_put_str(pb, (s->flags & NXFMT_FLAG_BITEXACT) ? "Nxfm" : KR_LIBNXFORMAT_IDENT);
    kr_mov_update_size(pb, svhd);
    const int64_t proj = kr_mov_open_box(pb, "proj");
    nxio_wb32(pb, 24);
    kr_mov_put_tag(pb, "prhd");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(sph->yaw));
    nxio_wb32(pb, static_cast<uint32_t>(sph->pitch));
    nxio_wb32(pb, static_cast<uint32_t>(sph->roll));
    if (sph->projection == NX_SPHERICAL_CUBEMAP) {
        nxio_wb32(pb, 20);
        kr_mov_put_tag(pb, "cbmp");
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, sph->padding);
    } else {
        // Plain and tiled equirectangular share this box; the four bounds are what tells a tile
        // from a full picture. Its 28 bytes are the header, the version word and those bounds.
        nxio_wb32(pb, 28);
        kr_mov_put_tag(pb, "equi");
        nxio_wb32(pb, 0);
        nxio_wb32(pb, sph->bound_top);
        nxio_wb32(pb, sph->bound_bottom);
        nxio_wb32(pb, sph->bound_left);
        nxio_wb32(pb, sph->bound_right);
    }
    kr_mov_update_size(pb, proj);
    kr_mov_update_size(pb, sv3d);
}

// The projections accepted here differ from those of write_st3d_sv3d: half equirectangular,
// rectilinear and fisheye are known, cube maps and tiles are not. An unsupported one just leaves
// proj out, and the eyes and hfov parts go on.
void write_vexu_hfov(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXStereo3D *stereo = stereo_of(track);
    const NXSphericalMapping *sph = spherical_of(track);
    const char *proj_kind = nullptr;
    if (sph) {
        switch (sph->projection) {
        case NX_SPHERICAL_EQUIRECTANGULAR:
            proj_kind = "equi";
            break;
        case NX_SPHERICAL_HALF_EQUIRECTANGULAR:
            proj_kind = "hequ";
            break;
        case NX_SPHERICAL_RECTILINEAR:
            proj_kind = "rect";
            break;
        case NX_SPHERICAL_FISHEYE:
            proj_kind = "fish";
            break;
        default:
            nx_log(s, NX_LOG_WARNING, "Unsupported projection %d. proj not written.\n",
                   static_cast<int>(sph->projection));
            break;
        }
    }
    // This is kept apart from stereo because the field of view at the end is still written when
    // the eyes box is dropped. That happens for 2D, and for a stereo type with no view, primary
    // eye, baseline, disparity or inversion to report.
    const NXStereo3D *eyes = stereo;
    if (stereo && (stereo->type == NX_STEREO3D_2D ||
                   (!(stereo->flags & NX_STEREO3D_FLAG_INVERT) &&
                    stereo->view == NX_STEREO3D_VIEW_UNSPEC &&
                    stereo->primary_eye == NX_PRIMARY_EYE_NONE && !stereo->baseline &&
                    !stereo->horizontal_disparity_adjustment.num))) {
        nx_log(s, NX_LOG_WARNING, "Unsupported stereo 3d metadata. eyes not written.\n");
        eyes = nullptr;
    }
    // The outer box is opened just when it will have a child, so an empty vexu is never written.
    if (proj_kind || eyes) {
        const int64_t vexu = kr_mov_open_box(pb, "vexu");
        if (proj_kind) {
            nxio_wb32(pb, 24);
            kr_mov_put_tag(pb, "proj");
            nxio_wb32(pb, 16);
            kr_mov_put_tag(pb, "prji");
            nxio_wb32(pb, 0);
            kr_mov_put_tag(pb, proj_kind);
        }
        if (eyes) {
            const int64_t eyes_pos = kr_mov_open_box(pb, "eyes");
            // Bit 0 stands for the left view and bit 1 for the right, so packed frames give 3.
            // Inverted order adds 8, making 11 for inverted packed frames; an unspecified view
            // leaves both bits clear.
            int view = 0;
            if (eyes->view == NX_STEREO3D_VIEW_PACKED)
                view = 3;
            else if (eyes->view == NX_STEREO3D_VIEW_LEFT)
                view = 1;
            else if (eyes->view == NX_STEREO3D_VIEW_RIGHT)
                view = 2;
            nxio_wb32(pb, 13);
            kr_mov_put_tag(pb, "stri");
            nxio_wb32(pb, 0);
            nxio_w8(pb, ((eyes->flags & NX_STEREO3D_FLAG_INVERT) ? 8 : 0) | view);
            if (eyes->primary_eye != NX_PRIMARY_EYE_NONE) {
                nxio_wb32(pb, 13);
                kr_mov_put_tag(pb, "hero");
                nxio_wb32(pb, 0);
                // The enum value goes into the file as it is, so the numbering of that enum is
                // part of the output format.
                nxio_w8(pb, static_cast<int>(eyes->primary_eye));
            }
            if (eyes->baseline) {
                nxio_wb32(pb, 24);
                kr_mov_put_tag(pb, "cams");
                nxio_wb32(pb, 16);
                kr_mov_put_tag(pb, "blin");
                nxio_wb32(pb, 0);
                nxio_wb32(pb, eyes->baseline);
            }
            if (eyes->horizontal_disparity_adjustment.num) {
                nxio_wb32(pb, 24);
                kr_mov_put_tag(pb, "cmfy");
                nxio_wb32(pb, 16);
                kr_mov_put_tag(pb, "dadj");
                nxio_wb32(pb, 0);
                // The disparity is in steps of 1/10000 and may be negative: -0.02 scales to -200
                // and the cast stores its two's complement bits.
                nxio_wb32(pb, static_cast<uint32_t>(
                                  scaled(eyes->horizontal_disparity_adjustment, 10000)));
            }
            kr_mov_update_size(pb, eyes_pos);
        }
        kr_mov_update_size(pb, vexu);
    }
    // Reads stereo and not eyes, so the field of view does not depend on the checks above. It is
    // in thousandths: 63.5 is written as 63500.
    if (stereo && stereo->horizontal_field_of_view.num) {
        nxio_wb32(pb, 12);
        kr_mov_put_tag(pb, "hfov");
        nxio_wb32(pb, static_cast<uint32_t>(scaled(stereo->horizontal_field_of_view, 1000)));
    }
}

// Needs a compliance level below normal; at normal or stricter the user gets a warning and no box.
// A track without the configuration record returns silently.
void write_dovi(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXPacketSideData *sd = coded_side_data(track, NX_PKT_DATA_DOVI_CONF);
    if (!sd || sd->size < sizeof(NXDOVIDecoderConfigurationRecord))
        return;
    if (s->strict_std_compliance >= NX_COMPLIANCE_NORMAL) {
        nx_log(s, NX_LOG_WARNING, "Not writing 'dvcC'/'dvvC' box. Requires -strict unofficial.\n");
        return;
    }
    const auto *dovi = reinterpret_cast<const NXDOVIDecoderConfigurationRecord *>(sd->data);
    uint8_t payload[KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE];
    kr_isom_fill_dovi_box(s, payload, dovi);
    nxio_wb32(pb, 8 + KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE);
    // Just the box type depends on the profile: up to 7 gives dvcC, 8 to 10 give dvvC, and above
    // 10 gives dvwC. The payload has the same size in the three cases.
    kr_mov_put_tag(pb, dovi->dv_profile > 10 ? "dvwC" : dovi->dv_profile > 7 ? "dvvC" : "dvcC");
    nxio_write(pb, payload, KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE);
}

// The caller has already checked that both parts of the ratio are non-zero. Reducing it to at most
// 0x7FFFFFFF keeps both within their 32-bit fields.
void write_pasp(NXIOContext *pb, const NXCodecParameters *par)
{
    int num = 0, den = 0;
    nx_reduce(&num, &den, par->sample_aspect_ratio.num, par->sample_aspect_ratio.den, 0x7FFFFFFF);
    nxio_wb32(pb, 16);
    kr_mov_put_tag(pb, "pasp");
    nxio_wb32(pb, static_cast<uint32_t>(num));
    nxio_wb32(pb, static_cast<uint32_t>(den));
}

} // namespace

// An ICC profile replaces the numeric colour description when the caller prefers it and the track
// has one. Otherwise the numeric form is written, with a log message if a profile had been asked
// for. The result is the number of bytes in the box.
int kr_mov_write_colr(NXIOContext *pb, const KRMovMuxTrack *track, int prefer_icc)
{
    const NXCodecParameters *par = track->par;
    if (prefer_icc) {
        const NXPacketSideData *icc = coded_side_data(track, NX_PKT_DATA_ICC_PROFILE);
        if (icc) {
            nxio_wb32(pb, static_cast<uint32_t>(12 + icc->size));
            kr_mov_put_tag(pb, "colr");
            kr_mov_put_tag(pb, "prof");
            nxio_write(pb, icc->data, static_cast<int>(icc->size));
            return static_cast<int>(12 + icc->size);
        }
        nx_log(nullptr, NX_LOG_INFO,
               "no ICC profile found, will write nclx/nclc colour info instead\n");
    }
    const bool mp4 = track->mode == KR_MOV_MODE_MP4;
    // Header, type and three 16-bit codes make 18 bytes. MP4's nclx adds a byte whose top bit
    // means full range; the nclc form has no place for the range.
    const int size = mp4 ? 19 : 18;
    nxio_wb32(pb, static_cast<uint32_t>(size));
    kr_mov_put_tag(pb, "colr");
    kr_mov_put_tag(pb, mp4 ? "nclx" : "nclc");
    nxio_wb16(pb, static_cast<unsigned>(par->color_primaries));
    nxio_wb16(pb, static_cast<unsigned>(par->color_trc));
    nxio_wb16(pb, static_cast<unsigned>(par->color_space));
    if (mp4)
        nxio_w8(pb, par->color_range == NXCOL_RANGE_JPEG ? 0x80 : 0);
    return size;
}

// The four crops are counted in pixels from each edge and must leave a picture, which
// kr_mov_write_video_entry checks before calling. With width 1920, left 10 and right 30 the
// aperture is 1880 wide and its centre lies at -10, ten pixels left of the middle.
int kr_mov_write_clap(NXIOContext *pb, const NXCodecParameters *par, int height, uint32_t top,
                      uint32_t bottom, uint32_t left, uint32_t right)
{
    const int64_t width = par->width;
    // Offsets of the aperture centre: (l + r) / 2 - l, reduced.
    int hnum = 0, hden = 1, vnum = 0, vden = 1;
    // The cast makes the subtraction signed, so a larger left crop gives a negative number instead
    // of wrapping. An odd difference stays a fraction: 5 gives 5/2.
    nx_reduce(&hnum, &hden, static_cast<int64_t>(right) - left, 2, INT32_MAX);
    nx_reduce(&vnum, &vden, static_cast<int64_t>(bottom) - top, 2, INT32_MAX);
    nxio_wb32(pb, 40);
    kr_mov_put_tag(pb, "clap");
    nxio_wb32(pb, static_cast<uint32_t>(width - left - right));
    nxio_wb32(pb, 1);
    nxio_wb32(pb, static_cast<uint32_t>(static_cast<int64_t>(height) - bottom - top));
    nxio_wb32(pb, 1);
    nxio_wb32(pb, static_cast<uint32_t>(-hnum));
    nxio_wb32(pb, static_cast<uint32_t>(hden));
    nxio_wb32(pb, static_cast<uint32_t>(-vnum));
    nxio_wb32(pb, static_cast<uint32_t>(vden));
    return 40;
}

// Fills the fixed part of the dvc1 record from the packet statistics and the sequence header in
// the extradata. It returns an error, with out untouched, when there is no sequence header or the
// profile is not 3, the advanced one.
int kr_mov_write_dvc1(const KRMovMuxTrack *track, uint8_t out[7])
{
    // Used when no packet has been seen yet. These defaults make no promise about repeated
    // sequence headers and entry points, but do say that there are no slices.
    int seq_in_packets = 1, entry_in_packets = 1, slices = 0;
    if (track->start_dts == NX_NOPTS_VALUE) {
        nx_log(nullptr, NX_LOG_WARNING,
               "moov atom written before any packets, unable to write correct dvc1 atom. Set "
               "the delay_moov flag to fix this.\n");
    } else {
        seq_in_packets = track->vc1_info.packet_seq;
        entry_in_packets = track->vc1_info.packet_entry;
        slices = track->vc1_info.slices;
    }

    const uint8_t *e = kr_mov_cur_extradata(track);
    const int size = kr_mov_cur_extradata_size(track);
    int profile = -1, level = 0, interlace = 0;
    bool found = false;
    // Looks for the start code 00 00 01 0F; the first sequence header found is the one used.
    for (int i = 0; i + 4 <= size; i++) {
        if (e[i] || e[i + 1] || e[i + 2] != 1 || e[i + 3] != 0x0F)
            continue;
        // The sequence header payload up to the next start code, unescaped
        // enough for the first 42 bits.
        const int start = i + 4;
        int end = start;
        while (end + 3 <= size && !(e[end] == 0 && e[end + 1] == 0 && e[end + 2] == 1))
            end++;
        // The search stops when fewer than three bytes remain, so without a further start code the
        // last bytes must be added back here.
        if (end + 3 > size)
            end = size;
        uint8_t hdr[8] = {};
        int n = 0;
        for (int j = start; j < end && n < 8; j++) {
            const int pos = j - start;
            // Drops the 3 that the encoder puts after two zero bytes to avoid a false start code:
            // 00 00 03 01 is read as 00 00 01. Without this the later header bits would be shifted
            // by a byte.
            if (pos >= 2 && e[j] == 3 && e[j - 1] == 0 && e[j - 2] == 0 && j + 1 < end &&
                e[j + 1] <= 3 && end - start >= 4)
                continue;
            hdr[n++] = e[j];
        }
        // Profile is the top two bits and level the next three, so 0xCB gives profile 3 and level
        // 1. The interlace flag is the 42nd bit; a header cut short reads as zero there because
        // hdr starts zeroed.
        profile = hdr[0] >> 6;
        level = (hdr[0] >> 3) & 7;
        interlace = (hdr[5] >> 6) & 1;
        found = true;
        break;
    }
    if (!found || profile != 3)
        return NXERROR(ENOSYS);

    const NXRational rate = track->st ? track->st->avg_frame_rate : NXRational{0, 0};
    // An unknown frame rate is written as all ones.
    const uint32_t frame_rate = rate.num > 0 && rate.den > 0
                                    ? static_cast<uint32_t>(rate.num / rate.den)
                                    : 0xFFFFFFFF;
    uint64_t bits = 0;
    // Appends the low n bits of v, highest bit first. The calls below must add up to 56 bits, 24
    // before the frame rate and 32 for it, to fill the seven output bytes.
    auto put = [&](int n, uint64_t v) { bits = bits << n | (v & ((1ULL << n) - 1)); };
    put(4, 12);
    put(3, static_cast<uint64_t>(level));
    put(1, 0);
    put(3, static_cast<uint64_t>(level));
    put(1, 0);
    put(6, 0);
    // These four flags state that something is absent, hence the negations: a progressive stream
    // writes 1, and so does one without slices.
    put(1, !interlace);
    put(1, !seq_in_packets);
    put(1, !entry_in_packets);
    put(1, !slices);
    put(1, 0);
    put(1, 0);
    put(32, frame_rate);
    for (int i = 0; i < 7; i++)
        out[i] = static_cast<uint8_t>(bits >> (8 * (6 - i)));
    return 0;
}

// Writes the fixed fields first, then the codec's configuration box, then the optional boxes, and
// fills in the entry's size last. An early error return therefore leaves an unfinished entry in
// pb, and the caller must give up the header. On success the result is the size of the entry.
int kr_mov_write_video_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                             KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    const bool mov_mode = track->mode == KR_MOV_MODE_MOV;
    const bool uncompressed = is_uncompressed_ycbcr(par);
    const bool raw = par->codec_id == NX_CODEC_ID_RAWVIDEO || uncompressed;

    // An encrypted track is entered as "encv" in place of its own tag; the sinf box near the end
    // goes with it.
    const int64_t pos = kr_mov_open_sample_entry(
        pb, mov->encryption_scheme_id ? KR_MOV_TAG('e', 'n', 'c', 'v') : track->tag);
    nxio_wb16(pb, uncompressed ? 2 : 0);
    nxio_wb16(pb, 0);
    if (mov_mode) {
        kr_mov_put_tag(pb, "KRVD");
        // Temporal and spatial quality: raw video is marked lossless with 0 and 0x400, compressed
        // video normal with 0x200 twice.
        nxio_wb32(pb, raw ? 0 : 0x200);
        nxio_wb32(pb, raw ? 0x400 : 0x200);
    } else {
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
    }
    nxio_wb16(pb, static_cast<unsigned>(par->width));
    // The height is the track's own and not par->height. The crop check and the clap box below use
    // the same value, so the three must change together.
    nxio_wb16(pb, static_cast<unsigned>(track->height));
    // Horizontal and vertical resolution, 72 dots per inch in 16.16 fixed point.
    nxio_wb32(pb, 0x00480000);
    nxio_wb32(pb, 0x00480000);
    nxio_wb32(pb, 0);
    nxio_wb16(pb, 1);

    char name[32] = {};
    compressor_name(track, name);
    nxio_w8(pb, static_cast<int>(strlen(name)));
    // With the length byte this fills the fixed 32-byte field. The buffer was zeroed, so a short
    // name is padded with zeros.
    nxio_write(pb, reinterpret_cast<const uint8_t *>(name), 31);
    nxio_wb16(pb, static_cast<unsigned>(depth(track)));
    int ret = 0;
    // A table id of 0 says that a colour table follows, and 0xFFFF says there is none. Palettes
    // outside MOV take the second path.
    if (mov_mode && par->format == NX_PIX_FMT_PAL8) {
        nxio_wb16(pb, 0);
        ret = write_colour_table(pb, track);
        if (ret < 0)
            return ret;
    } else {
        nxio_wb16(pb, 0xFFFF);
    }

    ret = write_config_box(s, pb, track);
    if (ret < 0)
        return ret;

    write_fiel(pb, par);
    if (mov->movflags & KR_MOV_FLAG_WRITE_GAMA)
        write_gama(s, pb, mov, track);

    const bool complete = par->color_primaries != NXCOL_PRI_UNSPECIFIED &&
                          par->color_trc != NXCOL_PRI_UNSPECIFIED &&
                          par->color_space != NXCOL_PRI_UNSPECIFIED;
    // A complete colour description is written without being asked for. If part of it is
    // unspecified, colr needs the flag or an ICC profile, and then the profile is preferred
    // whatever the prefer flag says.
    if (complete) {
        kr_mov_write_colr(pb, track, !!(mov->movflags & KR_MOV_FLAG_PREFER_ICC));
    } else if ((mov->movflags & KR_MOV_FLAG_WRITE_COLR) ||
               coded_side_data(track, NX_PKT_DATA_ICC_PROFILE)) {
        kr_mov_write_colr(pb, track, 1);
    }
    write_hdr_boxes(pb, track);

    // MOV always tries vexu and hfov and never writes st3d, sv3d or Dolby Vision boxes. Other
    // modes need a lax compliance level for both spatial forms and may then carry the two side by
    // side.
    const bool unofficial = s->strict_std_compliance < NX_COMPLIANCE_NORMAL;
    if (!mov_mode && unofficial)
        write_st3d_sv3d(s, pb, track);
    if (mov_mode || unofficial)
        write_vexu_hfov(s, pb, track);
    if (!mov_mode)
        write_dovi(s, pb, track);

    if (par->sample_aspect_ratio.num && par->sample_aspect_ratio.den)
        write_pasp(pb, par);

    const NXPacketSideData *crop = coded_side_data(track, NX_PKT_DATA_FRAME_CROPPING);
    if (crop && crop->size >= 16) {
        // Four little-endian words in the order top, bottom, left, right, hence the 16-byte
        // minimum.
        const uint32_t top = NX_RL32(crop->data), bottom = NX_RL32(crop->data + 4);
        const uint32_t left = NX_RL32(crop->data + 8), right = NX_RL32(crop->data + 12);
        // Sums are taken in 64 bits so that two large crops cannot wrap round to a small one. At
        // least one column and one row must remain: for width 1920 a total of 1919 passes and 1920
        // is refused.
        if (static_cast<uint64_t>(left) + right >= static_cast<uint64_t>(par->width) ||
            static_cast<uint64_t>(top) + bottom >= static_cast<uint64_t>(track->height)) {
            nx_log(s, NX_LOG_ERROR, "Invalid cropping dimensions in stream side data\n");
            return NXERROR(EINVAL);
        }
        if (top || bottom || left || right)
            kr_mov_write_clap(pb, par, track->height, top, bottom, left, right);
    } else if (uncompressed) {
        // Uncompressed video without crop data gets an aperture covering the full frame, with
        // centre offsets of 0/1.
        kr_mov_write_clap(pb, par, track->height, 0, 0, 0, 0);
    }

    if (mov->encryption_scheme_id)
        kr_cenc_write_sinf(track, pb, mov->encryption_kid);
    if (mov->write_btrt) {
        ret = kr_mov_write_btrt(pb, track);
        if (ret < 0)
            return ret;
    }
    // A zero word ends the list of boxes for DNxHD, so it has to stay after the last of them and
    // before the size is filled in.
    if (par->codec_id == NX_CODEC_ID_DNXHD)
        nxio_wb32(pb, 0);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}
