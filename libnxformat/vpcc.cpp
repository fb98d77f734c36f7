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

int chroma_subsampling_of(void *logctx, const NXCodecParameters *par)
{
    int h_shift = 0, v_shift = 0;
    if (nx_pix_fmt_get_chroma_sub_sample(par->format, &h_shift, &v_shift) >= 0) {
        if (h_shift == 1 && v_shift == 1)
            return par->chroma_location == NXCHROMA_LOC_LEFT ? KR_VPCC_420_VERTICAL
                                                             : KR_VPCC_420_COLLOCATED;
        if (h_shift == 1 && v_shift == 0)
            return KR_VPCC_422;
        if (h_shift == 0 && v_shift == 0)
            return KR_VPCC_444;
    }
    if (logctx)
        nx_log(logctx, NX_LOG_ERROR, "Unsupported pixel format (%d)\n", par->format);
    return NXERROR_INVALIDDATA;
}

// Reads profile and, when the header allows, bit depth from the start of a
// VP9 uncompressed frame header. A header that does not parse leaves what
// it has not reached unchanged.
void parse_frame_header(const uint8_t *data, int size, int *profile, int *bitdepth)
{
    // Bits beyond the given bytes read as zero.
    uint8_t header[kFrameHeaderBytes + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    const int n = size < kFrameHeaderBytes ? size : kFrameHeaderBytes;
    memcpy(header, data, (size_t)n);
    KRBitReader br;
    kr_br_init8(&br, header, n);

    if (kr_br_read(&br, 2) != 2) // frame_marker
        return;
    const int profile_low_bit = kr_br_read1(&br);
    const int profile_high_bit = kr_br_read1(&br);
    int p = profile_low_bit + 2 * profile_high_bit;
    if (p == 3)
        p += kr_br_read1(&br); // reserved_zero
    *profile = p;

    if (kr_br_read1(&br)) // show_existing_frame
        return;
    const int frame_type = kr_br_read1(&br);
    const int show_frame = kr_br_read1(&br);
    const int error_resilient_mode = kr_br_read1(&br);
    int intra_only = 0;
    if (frame_type != 0) {
        if (show_frame)
            return;
        intra_only = kr_br_read1(&br);
        if (!intra_only)
            return;
        if (!error_resilient_mode)
            kr_br_skip(&br, 2); // reset_frame_context
    }
    if (kr_br_read(&br, 24) != kVp9SyncCode)
        return;

    if ((intra_only && p == 0) || p <= 1)
        *bitdepth = 8;
    else
        *bitdepth = kr_br_read1(&br) ? 12 : 10;
}

} // namespace

int kr_isom_get_vpcc_features(void *logctx, const NXCodecParameters *par, const uint8_t *data,
                              int size, const NXRational *frame_rate, KRVPCC *vpcc)
{
    int profile = par->profile;
    const int level =
        par->level == NX_LEVEL_UNKNOWN ? level_from_size(par, frame_rate) : par->level;
    int bitdepth = bitdepth_of(logctx, par->format);
    const int chroma_subsampling = chroma_subsampling_of(logctx, par);
    if (chroma_subsampling < 0)
        return chroma_subsampling;
    const int full_range_flag = par->color_range == NXCOL_RANGE_JPEG;
    if (bitdepth == -1)
        return NXERROR_INVALIDDATA;

    if (size && (profile == NX_PROFILE_UNKNOWN || bitdepth == 0)) {
        if (!data || size < 0 || size >= kMaxFrameBytes)
            return NXERROR_INVALIDDATA;
        parse_frame_header(data, size, &profile, &bitdepth);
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
