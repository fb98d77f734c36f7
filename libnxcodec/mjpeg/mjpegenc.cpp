// The "mjpeg" encoder: codec table, options, set-up and teardown, the
// colour-range check and the supported-configuration answer.
#include <cfloat>
#include <cstddef>
#include <cstring>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"


namespace {

// Private data of one open encoder, sized by the codec table's priv_data_size and reached by
// casting priv_data. The shared video encoder core's record comes first and the JPEG state follows
// it; init links the two by storing a pointer to the second in the first, which is how the
// per-macroblock and header hooks find their tables. The option table writes into both halves
// through offsets from the start of this struct.
struct MJpegEncPriv {
    KRMPVMainEncContext mpeg;
    KRMJpegContext mjpeg;
};

// Declared ahead because the public close function calls it before its definition.
int kr_mjpeg_encode_close_impl(NXCodecContext *avctx);

} // namespace

// Returns 0 when the format and range may be coded, else EINVAL. JPEG samples are full range by
// convention, so limited range needs a negative strict setting.
int kr_mjpeg_check_color_range(NXCodecContext *avctx)
{
    const int fmt = avctx->pix_fmt;
    // A negative strict value accepts any range, and an explicit full-range tag makes even the
    // plain YUV formats acceptable.
    if (avctx->strict < 0 || avctx->color_range == NXCOL_RANGE_JPEG)
        return 0;
    // Reached in strict mode without a full-range tag. The plain formats fail here even when the
    // range is unspecified, while the YUVJ formats fail just when tagged as limited: YUV420P with
    // no range set is refused, YUVJ420P with no range set passes.
    if (fmt == NX_PIX_FMT_YUV420P || fmt == NX_PIX_FMT_YUV422P || fmt == NX_PIX_FMT_YUV444P ||
        avctx->color_range == NXCOL_RANGE_MPEG) {
        nx_log(avctx, NX_LOG_ERROR,
               "Non full-range YUV is non-standard, set strict_std_compliance to at most "
               "unofficial to use it.\n");
        return NXERROR(EINVAL);
    }
    return 0;
}

// Sets up one encoder: hooks first, then checks on the options, then the standard Huffman tables
// and what derives from them, then the shared core, and last what needs the core's scan table,
// macroblock count and slice count. Moving a step across the core's init changes what it can read.
int kr_mjpeg_encode_init(NXCodecContext *avctx)
{
    auto *priv = static_cast<MJpegEncPriv *>(avctx->priv_data);
    KRMPVMainEncContext *m = &priv->mpeg;
    KRMPVEncContext *s = &m->s;
    KRMJpegContext *mj = &priv->mjpeg;
    int ret;

    // The macroblock and header hooks receive an encoder core record, so they reach the JPEG
    // tables through this pointer.
    s->mjpeg_ctx = mj;
    m->encode_picture_header = kr_mjpeg_header_hook;
    // This coder writes with fixed tables straight away; it is replaced further down if the
    // optimal tables stay selected.
    s->encode_mb = kr_mjpeg_encode_mb;

    // The option table accepts this flag, so the refusal has to happen here.
    if (s->mpv_flags & KR_MPV_FLAG_QP_RD) {
        nx_log(avctx, NX_LOG_ERROR, "QP RD is no longer compatible with MJPEG or AMV\n");
        return NXERROR(EINVAL);
    }
    if ((ret = kr_mjpeg_check_color_range(avctx)) < 0)
        return ret;
    // Both sides are tested separately, so 65500x65500 passes and 65501x16 does not. The frame
    // header stores each side in 16 bits.
    if (avctx->width > 65500 || avctx->height > 65500) {
        nx_log(avctx, NX_LOG_ERROR, "JPEG does not support resolutions above 65500x65500\n");
        return NXERROR(EINVAL);
    }
    // A simulated error rate above 100 would divide by zero in the slice job.
    if (s->error_rate > 100) {
        nx_log(avctx, NX_LOG_ERROR, "error_rate must be between 0 and 100\n");
        return NXERROR(EINVAL);
    }

    // Expands the standard tables, given as code counts per length plus symbol values, into a
    // length and a code for each symbol. Both DC tables list the same symbols and differ in their
    // lengths. The steps after these four calls read the results.
    kr_mjpeg_build_huffman_codes(mj->huff_size_dc_luminance, mj->huff_code_dc_luminance,
                                 kr_mjpeg_bits_dc_luminance, kr_mjpeg_val_dc);
    kr_mjpeg_build_huffman_codes(mj->huff_size_dc_chrominance, mj->huff_code_dc_chrominance,
                                 kr_mjpeg_bits_dc_chrominance, kr_mjpeg_val_dc);
    kr_mjpeg_build_huffman_codes(mj->huff_size_ac_luminance, mj->huff_code_ac_luminance,
                                 kr_mjpeg_bits_ac_luminance, kr_mjpeg_val_ac_luminance);
    kr_mjpeg_build_huffman_codes(mj->huff_size_ac_chrominance, mj->huff_code_ac_chrominance,
                                 kr_mjpeg_bits_ac_chrominance, kr_mjpeg_val_ac_chrominance);
    // Order matters: the combined look-up words come from the sizes and codes above, and the
    // small-level AC table is filled from those words.
    kr_mjpeg_build_vlc(mj);
    kr_mjpeg_build_small_ac(mj);
    // Code lengths by run and level, used for estimating what a coefficient costs rather than for
    // writing it.
    kr_mjpeg_init_uni_ac_vlc(mj->huff_size_ac_luminance, mj->uni_ac_vlc_len);
    kr_mjpeg_init_uni_ac_vlc(mj->huff_size_ac_chrominance, mj->uni_chroma_ac_vlc_len);

    // Baseline JPEG codes an AC level in at most 10 value bits, and 2^10 - 1 = 1023. A larger
    // level would need a size category that the AC tables do not have.
    s->min_qcoeff = -1023;
    s->max_qcoeff = 1023;
    // JPEG has no separate codes for the last coefficient of a block, so the last and not-last
    // estimates share one table. These pointers lead into the private data and stay valid as long
    // as it does.
    s->intra_ac_vlc_length = s->intra_ac_vlc_last_length = mj->uni_ac_vlc_len;
    s->intra_chroma_ac_vlc_length = s->intra_chroma_ac_vlc_last_length =
        mj->uni_chroma_ac_vlc_len;

    // The hooks, coefficient limits and length tables are already in place when the core starts
    // up.
    if ((ret = kr_mpv_encode_init(avctx)) < 0)
        return ret;
    // Needs the scan order that the core holds, so it follows the core's init.
    kr_mjpeg_build_scan_masks(mj, s->c.intra_scantable.permutated);

    // Recording starts with no symbols and zero counts.
    kr_mjpeg_reset_recorded(mj);
    // Optimal tables need the symbol counts of the whole picture before its header can be written,
    // and there is one record buffer per encoder. With several slice contexts the standard tables
    // are therefore used, even though the option defaults to optimal.
    if (s->c.slice_context_count > 1)
        mj->huffman = KR_HUFFMAN_TABLE_DEFAULT;
    if (mj->huffman == KR_HUFFMAN_TABLE_OPTIMAL) {
        // Blocks per 16x16 macroblock: four luma ones plus two, four or eight chroma ones, which
        // gives 6 for 4:2:0, 8 for 4:2:2 and 12 for 4:4:4.
        const int blocks = s->c.chroma_format == 3 ? 12 : s->c.chroma_format == 2 ? 8 : 6;
        // Optimal mode stores symbols during the picture instead of writing bits; the slice end
        // turns them into codes once the tables are known.
        s->encode_mb = kr_mjpeg_record_mb;
        // A block yields at most 64 symbols, one for DC and up to 63 for AC, since a zero run or
        // end of block stands for at least one coefficient. At four bytes each, a 1920x1088
        // picture in 4:2:0 has 8160 macroblocks, 48960 blocks and so 12533760 bytes. The cast
        // keeps the block count from being multiplied in int.
        mj->huff_buffer = static_cast<KRMJpegHuffmanCode *>(
            nx_malloc_array((size_t)blocks * s->c.mb_num, 64 * sizeof(KRMJpegHuffmanCode)));
        if (!mj->huff_buffer)
            return NXERROR(ENOMEM);
    }
    return 0;
}

// The codec table's close entry; its result is that of the core's teardown.
int kr_mjpeg_encode_close(NXCodecContext *avctx)
{
    return kr_mjpeg_encode_close_impl(avctx);
}

// Answers the colour-range query itself so that the list agrees with the check made at init; other
// queries go to the default answer.
int kr_mjpeg_get_supported_config(const NXCodecContext *avctx, const NXCodec *codec,
                                  NXCodecConfig config, unsigned flags, const void **out,
                                  int *out_num)
{
    // The lists are static, so the caller gets a pointer that stays valid and must not be freed.
    // Each ends with the unspecified range as terminator.
    if (config == NX_CODEC_CONFIG_COLOR_RANGE) {
        static const NXColorRange full[] = {NXCOL_RANGE_JPEG, NXCOL_RANGE_UNSPECIFIED};
        static const NXColorRange both[] = {NXCOL_RANGE_MPEG, NXCOL_RANGE_JPEG,
                                            NXCOL_RANGE_UNSPECIFIED};
        // Without a context there is no strict setting to read, and the answer is the strict one:
        // full range alone.
        const bool strict = !avctx || avctx->strict >= 0;
        *out = strict ? full : both;
        // The count leaves out the terminator: 1 for the two-entry list, 2 for the three-entry
        // one. A caller that passes null relies on the terminator instead.
        if (out_num)
            *out_num = strict ? 1 : 2;
        return 0;
    }
    return nx_codec_default_supported_config(avctx, codec, config, flags, out, out_num);
}

namespace {

// Releases the symbol buffer, then lets the core tear itself down. The buffer goes first, while
// the private data that holds its pointer is surely still there.
int kr_mjpeg_encode_close_impl(NXCodecContext *avctx)
{
    auto *priv = static_cast<MJpegEncPriv *>(avctx->priv_data);
    // With no private data there is nothing to free here, but the core's teardown still runs. With
    // the standard tables the buffer was never allocated and the pointer is null.
    if (priv)
        nx_freep(&priv->mjpeg.huff_buffer);
    return kr_mpv_encode_end(avctx);
}

// Offsets count from the start of the private data, so nested members such as mjpeg.huffman work
// while both records are embedded by value.
#define OFFSET(x) offsetof(MJpegEncPriv, x)
#define VE (NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_VIDEO_PARAM)

// Rows with an offset are settings; CONST rows name values for the settings that share their unit
// string and store nothing themselves. Ranges here are looser than what init takes: error_rate may
// be set to 101 and qp_rd may be set, and both are then refused. Defaults can be traced the same
// way: lmin is 2 * 118 = 236, lmax is 31 * 118 = 3658, and skip_cmp's 13 is the constant named
// dctmax. The row with a null name ends the table.
const NXOption mjpeg_options[] = {
    {"huffman", "Huffman table strategy", OFFSET(mjpeg.huffman), NX_OPT_TYPE_INT, {.i64 = 1}, 0,
     1, VE, "huffman"},
    {"default", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, VE, "huffman"},
    {"optimal", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, VE, "huffman"},
    {"force_duplicated_matrix",
     "Always write luma and chroma matrix for mjpeg, useful for rtp streaming.",
     OFFSET(mjpeg.force_duplicated_matrix), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, VE, nullptr},
    {"sad", "Sum of absolute differences, fast", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, VE,
     "cmp_func"},
    {"sse", "Sum of squared errors", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, VE, "cmp_func"},
    {"satd", "Sum of absolute Hadamard transformed differences", 0, NX_OPT_TYPE_CONST,
     {.i64 = 2}, 0, 0, VE, "cmp_func"},
    {"dct", "Sum of absolute DCT transformed differences", 0, NX_OPT_TYPE_CONST, {.i64 = 3}, 0,
     0, VE, "cmp_func"},
    {"psnr", "Sum of squared quantization errors, low quality", 0, NX_OPT_TYPE_CONST,
     {.i64 = 4}, 0, 0, VE, "cmp_func"},
    {"bit", "Number of bits needed for the block", 0, NX_OPT_TYPE_CONST, {.i64 = 5}, 0, 0, VE,
     "cmp_func"},
    {"rd", "Rate distortion optimal, slow", 0, NX_OPT_TYPE_CONST, {.i64 = 6}, 0, 0, VE,
     "cmp_func"},
    {"zero", "Zero", 0, NX_OPT_TYPE_CONST, {.i64 = 7}, 0, 0, VE, "cmp_func"},
    {"vsad", "Sum of absolute vertical differences", 0, NX_OPT_TYPE_CONST, {.i64 = 8}, 0, 0, VE,
     "cmp_func"},
    {"vsse", "Sum of squared vertical differences", 0, NX_OPT_TYPE_CONST, {.i64 = 9}, 0, 0, VE,
     "cmp_func"},
    {"nsse", "Noise preserving sum of squared differences", 0, NX_OPT_TYPE_CONST, {.i64 = 10},
     0, 0, VE, "cmp_func"},
    {"dct264", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 14}, 0, 0, VE, "cmp_func"},
    {"dctmax", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 13}, 0, 0, VE, "cmp_func"},
    {"chroma", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 256}, 0, 0, VE, "cmp_func"},
    {"msad", "Sum of absolute differences, median predicted", 0, NX_OPT_TYPE_CONST,
     {.i64 = 15}, 0, 0, VE, "cmp_func"},
    {"mpv_flags", "Flags common for all mpegvideo-based encoders.", OFFSET(mpeg.s.mpv_flags),
     NX_OPT_TYPE_FLAGS, {.i64 = 0}, INT32_MIN, INT32_MAX, VE, "mpv_flags"},
    {"skip_rd", "RD optimal MB level residual skipping", 0, NX_OPT_TYPE_CONST,
     {.i64 = KR_MPV_FLAG_SKIP_RD}, 0, 0, VE, "mpv_flags"},
    {"strict_gop", "Strictly enforce gop size", 0, NX_OPT_TYPE_CONST,
     {.i64 = KR_MPV_FLAG_STRICT_GOP}, 0, 0, VE, "mpv_flags"},
    {"qp_rd", "Use rate distortion optimization for qp selection", 0, NX_OPT_TYPE_CONST,
     {.i64 = KR_MPV_FLAG_QP_RD}, 0, 0, VE, "mpv_flags"},
    {"cbp_rd", "use rate distortion optimization for CBP", 0, NX_OPT_TYPE_CONST,
     {.i64 = KR_MPV_FLAG_CBP_RD}, 0, 0, VE, "mpv_flags"},
    {"naq", "normalize adaptive quantization", 0, NX_OPT_TYPE_CONST, {.i64 = KR_MPV_FLAG_NAQ},
     0, 0, VE, "mpv_flags"},
    {"luma_elim_threshold",
     "single coefficient elimination threshold for luminance (negative values also consider "
     "dc coefficient)",
     OFFSET(mpeg.s.luma_elim_threshold), NX_OPT_TYPE_INT, {.i64 = 0}, INT32_MIN, INT32_MAX, VE,
     nullptr},
    {"chroma_elim_threshold",
     "single coefficient elimination threshold for chrominance (negative values also "
     "consider dc coefficient)",
     OFFSET(mpeg.s.chroma_elim_threshold), NX_OPT_TYPE_INT, {.i64 = 0}, INT32_MIN, INT32_MAX,
     VE, nullptr},
    {"quantizer_noise_shaping", nullptr, OFFSET(mpeg.s.quantizer_noise_shaping),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, VE, nullptr},
    {"error_rate", "Simulate errors in the bitstream to test error concealment.",
     OFFSET(mpeg.s.error_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, VE, nullptr},
    {"qsquish",
     "how to keep quantizer between qmin and qmax (0 = clip, 1 = use differentiable function)",
     OFFSET(mpeg.rc_context.qsquish), NX_OPT_TYPE_FLOAT, {.dbl = 0}, 0, 99, VE, nullptr},
    {"rc_qmod_amp", "experimental quantizer modulation", OFFSET(mpeg.rc_context.qmod_amp),
     NX_OPT_TYPE_FLOAT, {.dbl = 0}, -FLT_MAX, FLT_MAX, VE, nullptr},
    {"rc_qmod_freq", "experimental quantizer modulation", OFFSET(mpeg.rc_context.qmod_freq),
     NX_OPT_TYPE_INT, {.i64 = 0}, INT32_MIN, INT32_MAX, VE, nullptr},
    {"rc_eq",
     "Set rate control equation. When computing the expression, besides the standard "
     "functions defined in the section 'Expression Evaluation', the following functions are "
     "available: bits2qp(bits), qp2bits(qp). Also the following constants are available: "
     "iTex pTex tex mv fCode iCount mcVar var isI isP isB avgQP qComp avgIITex avgPITex "
     "avgPPTex avgBPTex avgTex.",
     OFFSET(mpeg.rc_context.rc_eq), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, VE, nullptr},
    {"rc_init_cplx", "initial complexity for 1-pass encoding", OFFSET(mpeg.rc_context.initial_cplx),
     NX_OPT_TYPE_FLOAT, {.dbl = 0}, -FLT_MAX, FLT_MAX, VE, nullptr},
    {"rc_buf_aggressivity", "currently useless",
     OFFSET(mpeg.rc_context.buffer_aggressivity), NX_OPT_TYPE_FLOAT, {.dbl = 1.0}, -FLT_MAX,
     FLT_MAX, VE, nullptr},
    {"border_mask", "increase the quantizer for macroblocks close to borders",
     OFFSET(mpeg.border_masking), NX_OPT_TYPE_FLOAT, {.dbl = 0}, -FLT_MAX, FLT_MAX, VE, nullptr},
    {"lmin", "minimum Lagrange factor (VBR)", OFFSET(mpeg.lmin), NX_OPT_TYPE_INT,
     {.i64 = 2 * 118}, 0, INT32_MAX, VE, nullptr},
    {"lmax", "maximum Lagrange factor (VBR)", OFFSET(mpeg.lmax), NX_OPT_TYPE_INT,
     {.i64 = 31 * 118}, 0, INT32_MAX, VE, nullptr},
    {"skip_threshold", "Frame skip threshold", OFFSET(mpeg.frame_skip_threshold),
     NX_OPT_TYPE_INT, {.i64 = 0}, INT32_MIN, INT32_MAX, VE, nullptr},
    {"skip_factor", "Frame skip factor", OFFSET(mpeg.frame_skip_factor), NX_OPT_TYPE_INT,
     {.i64 = 0}, INT32_MIN, INT32_MAX, VE, nullptr},
    {"skip_exp", "Frame skip exponent", OFFSET(mpeg.frame_skip_exp), NX_OPT_TYPE_INT,
     {.i64 = 0}, INT32_MIN, INT32_MAX, VE, nullptr},
    {"skip_cmp", "Frame skip compare function", OFFSET(mpeg.frame_skip_cmp), NX_OPT_TYPE_INT,
     {.i64 = 13}, INT32_MIN, INT32_MAX, VE, "cmp_func"},
    {"noise_reduction", "Noise reduction", OFFSET(mpeg.noise_reduction), NX_OPT_TYPE_INT,
     {.i64 = 0}, INT32_MIN, INT32_MAX, VE, nullptr},
    {"ps", "RTP payload size in bytes", OFFSET(mpeg.s.rtp_payload_size), NX_OPT_TYPE_INT,
     {.i64 = 0}, INT32_MIN, INT32_MAX, VE, nullptr},
    {nullptr},
};

// Links the option table to the private data; the codec entry below refers to it as priv_class.
const NXClass mjpeg_class = {
    .class_name = "mjpeg encoder",
    .item_name = nx_default_item_name,
    .option = mjpeg_options,
    .version = 0x3C1A65,
};

// The full-range YUVJ formats come first. The plain formats are listed too, but init still refuses
// them unless the range is full or strict is negative. NONE ends the list.
const NXPixelFormat mjpeg_pix_fmts[] = {
    NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVJ444P, NX_PIX_FMT_YUV420P,
    NX_PIX_FMT_YUV422P,  NX_PIX_FMT_YUV444P,  NX_PIX_FMT_NONE,
};

} // namespace

// Ties the functions together. Encoding goes straight to the shared core, and the JPEG-specific
// work enters through the hooks that init installs. priv_data_size must stay the size of the
// struct that init and close cast to.
KRCodec kr_mjpeg_encoder = {
    .p =
        {
            .name = "mjpeg",
            .long_name = "MJPEG (Motion JPEG)",
            .type = NXMEDIA_TYPE_VIDEO,
            .id = NX_CODEC_ID_MJPEG,
            .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_FRAME_THREADS |
                            NX_CODEC_CAP_SLICE_THREADS | NX_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
            .pix_fmts = mjpeg_pix_fmts,
            .priv_class = &mjpeg_class,
            .profiles = kr_mjpeg_profiles,
        },
    .caps_internal = KR_CODEC_CAP_INIT_CLEANUP | KR_CODEC_CAP_UNINTERPRETED,
    .is_decoder = 0,
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .priv_data_size = sizeof(MJpegEncPriv),
    .init = kr_mjpeg_encode_init,
    .cb = {.encode = kr_mpv_encode_picture},
    .close = kr_mjpeg_encode_close,
    .get_supported_config = kr_mjpeg_get_supported_config,
};
