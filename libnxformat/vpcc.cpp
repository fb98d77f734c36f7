#include "libnxformat/vpcc.h"

#include <cstring>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"

namespace {

struct LevelLimit {
    int level;
    int64_t max_luma_sample_rate;
    int max_luma_picture_size;
};

// The VP9 levels by their luma sample rate and picture size limits.
constexpr LevelLimit kLevels[] = {
    {10, 829440, 36864},          {11, 2764800, 73728},
    {20, 4608000, 122880},        {21, 9216000, 245760},
    {30, 20736000, 552960},       {31, 36864000, 983040},
    {40, 83558400, 2228224},      {41, 160432128, 2228224},
    {50, 311951360, 8912896},     {51, 588251136, 8912896},
    {52, 1176502272, 8912896},    {60, 1176502272, 35651584},
    {61, 2353004544, 35651584},   {62, 4706009088, 35651584},
};

constexpr uint32_t kVp9SyncCode = 0x498342;
// Frame sizes whose bit count would not fit the bit reader.
constexpr int kMaxFrameBytes = 268435392;
// The frame header fields read here end within the first 8 bytes.
constexpr int kFrameHeaderBytes = 16;

int level_from_size(const NXCodecParameters *par, const NXRational *frame_rate)
{
    const int32_t picture_size = (int32_t)((int64_t)par->width * par->height);
    int64_t sample_rate = 0;
    if (frame_rate && frame_rate->den)
        sample_rate = (int64_t)picture_size * frame_rate->num / frame_rate->den;
    if (picture_size <= 0)
        return 0;
    for (const LevelLimit &l : kLevels)
        if (sample_rate <= l.max_luma_sample_rate && picture_size <= l.max_luma_picture_size)
            return l.level;
    return 0;
}

int bitdepth_of(void *logctx, int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc) {
        if (logctx)
            nx_log(logctx, NX_LOG_ERROR, "Unsupported pixel format (%d)\n", pix_fmt);
        return -1;
    }
    return desc->comp[0].depth;
}

// The record's chroma code for a pair of chroma shifts, or -1.
int chroma_code(int h_shift, int v_shift, int chroma_location)
{
    if (h_shift == 1 && v_shift == 1)
        return chroma_location == NXCHROMA_LOC_LEFT ? KR_VPCC_420_VERTICAL
                                                    : KR_VPCC_420_COLLOCATED;
    if (h_shift == 1 && v_shift == 0)
        return KR_VPCC_422;
    if (h_shift == 0 && v_shift == 0)
        return KR_VPCC_444;
    return -1;
}

int chroma_subsampling_of(void *logctx, const NXCodecParameters *par)
{
    int h_shift = 0, v_shift = 0;
    if (nx_pix_fmt_get_chroma_sub_sample(par->format, &h_shift, &v_shift) >= 0) {
        const int code = chroma_code(h_shift, v_shift, par->chroma_location);
        if (code >= 0)
            return code;
    }
    if (logctx)
        nx_log(logctx, NX_LOG_ERROR, "Unsupported pixel format (%d)\n", par->format);
    return NXERROR_INVALIDDATA;
}

// What the start of a VP9 uncompressed frame header says of the stream.
struct FrameHeader {
    int profile = NX_PROFILE_UNKNOWN; // set once the frame marker matched
    int bitdepth = 0;                 // set once the sync code matched
    // The colour configuration, which key frames (and intra-only frames
    // past profile 0) carry: the chroma shifts and the range.
    bool has_colour = false;
    int shift_x = 1, shift_y = 1;
    int full_range = 0;
};

constexpr int kVp9ColourSpaceRgb = 7;

// Reads the frame header as far as it goes. A header that does not parse
// leaves what it has not reached unset.
FrameHeader parse_frame_header(const uint8_t *data, int size)
{
    FrameHeader h;
    // Bits beyond the given bytes read as zero.
    uint8_t header[kFrameHeaderBytes + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    const int n = size < kFrameHeaderBytes ? size : kFrameHeaderBytes;
    memcpy(header, data, (size_t)n);
    KRBitReader br;
    kr_br_init8(&br, header, n);

    if (kr_br_read(&br, 2) != 2) // frame_marker
        return h;
    const int profile_low_bit = kr_br_read1(&br);
    const int profile_high_bit = kr_br_read1(&br);
    int p = profile_low_bit + 2 * profile_high_bit;
    if (p == 3)
        p += kr_br_read1(&br); // reserved_zero
    h.profile = p;

    if (kr_br_read1(&br)) // show_existing_frame
        return h;
    const int frame_type = kr_br_read1(&br);
    const int show_frame = kr_br_read1(&br);
    const int error_resilient_mode = kr_br_read1(&br);
    int intra_only = 0;
    if (frame_type != 0) {
        if (show_frame)
            return h;
        intra_only = kr_br_read1(&br);
        if (!intra_only)
            return h;
        if (!error_resilient_mode)
            kr_br_skip(&br, 2); // reset_frame_context
    }
    if (kr_br_read(&br, 24) != kVp9SyncCode)
        return h;

    if ((intra_only && p == 0) || p <= 1)
        h.bitdepth = 8;
    else
        h.bitdepth = kr_br_read1(&br) ? 12 : 10;
    // An intra-only frame of profile 0 has no colour configuration: it is
    // 8-bit 4:2:0 of an unnamed colour space.
    if (intra_only && p == 0)
        return h;
    const int colour_space = (int)kr_br_read(&br, 3);
    if (colour_space != kVp9ColourSpaceRgb) {
        h.full_range = kr_br_read1(&br);
        if (p == 1 || p == 3) {
            h.shift_x = kr_br_read1(&br);
            h.shift_y = kr_br_read1(&br);
        }
    } else {
        h.full_range = 1;
        h.shift_x = h.shift_y = p == 1 || p == 3 ? 0 : 1;
    }
    h.has_colour = p <= 3;
    return h;
}


} // namespace

int kr_isom_get_vpcc_features(void *logctx, const NXCodecParameters *par, const uint8_t *data,
                              int size, const NXRational *frame_rate, KRVPCC *vpcc)
{
    int profile = par->profile;
    const int level =
        par->level == NX_LEVEL_UNKNOWN ? level_from_size(par, frame_rate) : par->level;
    const bool usable = data && size > 0 && size < kMaxFrameBytes;
    // A stream copied without being decoded has no pixel format: its key
    // frame says the depth, the chroma subsampling and the range itself.
    if (usable && !nx_pix_fmt_desc_get(par->format)) {
        const FrameHeader h = parse_frame_header(data, size);
        if (h.has_colour) {
            const int chroma = chroma_code(h.shift_x, h.shift_y, par->chroma_location);
            if (chroma < 0) {
                if (logctx)
                    nx_log(logctx, NX_LOG_ERROR,
                           "VP9 chroma subsampling %d:%d (horizontal:vertical shift) has no "
                           "code in the VP codec configuration record\n",
                           h.shift_x, h.shift_y);
                return NXERROR_INVALIDDATA;
            }
            vpcc->profile = h.profile;
            vpcc->level = level;
            vpcc->bitdepth = h.bitdepth;
            vpcc->chroma_subsampling = chroma;
            vpcc->full_range_flag = par->color_range == NXCOL_RANGE_UNSPECIFIED
                                        ? h.full_range
                                        : par->color_range == NXCOL_RANGE_JPEG;
            return 0;
        }
    }
    int bitdepth = bitdepth_of(logctx, par->format);
    const int chroma_subsampling = chroma_subsampling_of(logctx, par);
    if (chroma_subsampling < 0)
        return chroma_subsampling;
    const int full_range_flag = par->color_range == NXCOL_RANGE_JPEG;
    if (bitdepth == -1)
        return NXERROR_INVALIDDATA;

    if (size && (profile == NX_PROFILE_UNKNOWN || bitdepth == 0)) {
        if (!usable)
            return NXERROR_INVALIDDATA;
        const FrameHeader h = parse_frame_header(data, size);
        if (h.profile != NX_PROFILE_UNKNOWN)
            profile = h.profile;
        if (h.bitdepth)
            bitdepth = h.bitdepth;
    }

    if (profile == NX_PROFILE_UNKNOWN && bitdepth) {
        const bool is_420 = chroma_subsampling == KR_VPCC_420_VERTICAL ||
                            chroma_subsampling == KR_VPCC_420_COLLOCATED;
        if (bitdepth == 8)
            profile = is_420 ? 0 : 1;
        else
            profile = is_420 ? 2 : 3;
    }

    if (!bitdepth)
        nx_log(logctx, NX_LOG_WARNING,
               "VP9 profile and/or bit depth not set or could not be derived\n");

    vpcc->profile = profile;
    vpcc->level = level;
    vpcc->bitdepth = bitdepth;
    vpcc->chroma_subsampling = chroma_subsampling;
    vpcc->full_range_flag = full_range_flag;
    return 0;
}

int kr_isom_write_vpcc(void *logctx, NXIOContext *pb, const uint8_t *data, int size,
                       const NXCodecParameters *par)
{
    KRVPCC vpcc;
    const int ret = kr_isom_get_vpcc_features(logctx, par, data, size, nullptr, &vpcc);
    if (ret < 0)
        return ret;

    nxio_w8(pb, 1);   // version
    nxio_wb24(pb, 0); // flags
    nxio_w8(pb, vpcc.profile);
    nxio_w8(pb, vpcc.level);
    nxio_w8(pb, (vpcc.bitdepth << 4) | (vpcc.chroma_subsampling << 1) | vpcc.full_range_flag);
    nxio_w8(pb, par->color_primaries);
    nxio_w8(pb, par->color_trc);
    nxio_w8(pb, par->color_space);
    nxio_wb16(pb, 0); // codecIntializationDataSize
    return 0;
}
