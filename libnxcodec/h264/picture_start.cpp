// H.264 picture start: activation of the slice's parameter sets, the
// context rebuild for a new geometry or format, the pixel format, then
// field pairing, frame-number gaps, allocation, frame properties and the
// output choice.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/h2645_sei.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/scan.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/timecode.h"

namespace {

// Coefficients are kept transposed (vertical frequency fastest).
uint8_t transpose4(uint8_t p) { return (uint8_t)((p >> 2) | ((p << 2) & 15)); }
// Swaps row and column of a raster position. Position 10 is row 1, column 2; it becomes 1 + (2 <<
// 3) = 17, which is row 2, column 1.
uint8_t transpose8(uint8_t p) { return (uint8_t)((p >> 3) | ((p & 7) << 3)); }

// The CAVLC table is derived from dst rather than src, so it follows the same transposition. Run
// 1, for example, takes entries 1, 5, 9 and so on up to 61 of the 8x8 scan.
void fill_scan8x8(uint8_t *dst, uint8_t *cavlc, const uint8_t *src, bool transpose)
{
    for (int i = 0; i < 64; i++)
        dst[i] = transpose ? transpose8(src[i]) : src[i];
    // CAVLC codes an 8x8 block as four interleaved 4x4 runs.
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 16; k++)
            cavlc[16 * i + k] = dst[4 * k + i];
}

void init_scan_tables(KRH264Context *h)
{
    for (int i = 0; i < 16; i++) {
        h->scan4x4_frame[i] = transpose4(kr_h264_zigzag4x4[i]);
        h->scan4x4_field[i] = transpose4(kr_h264_field4x4[i]);
    }
    fill_scan8x8(h->scan8x8_frame, h->scan8x8_frame_cavlc, kr_h264_zigzag8x8, true);
    fill_scan8x8(h->scan8x8_field, h->scan8x8_field_cavlc, kr_h264_field8x8, true);

    // Transform-bypass blocks keep raster order.
    if (h->ps.active_sps->qpprime_y_zero_transform_bypass_flag) {
        std::memcpy(h->scan4x4_frame_lossless, kr_h264_zigzag4x4, 16);
        std::memcpy(h->scan4x4_field_lossless, kr_h264_field4x4, 16);
        fill_scan8x8(h->scan8x8_frame_lossless, h->scan8x8_frame_cavlc_lossless, kr_h264_zigzag8x8,
                     false);
        fill_scan8x8(h->scan8x8_field_lossless, h->scan8x8_field_cavlc_lossless, kr_h264_field8x8,
                     false);
    } else {
        // Without transform bypass in the SPS, the lossless tables become copies of the normal
        // ones, so they hold a valid scan in either case.
        std::memcpy(h->scan4x4_frame_lossless, h->scan4x4_frame, 16);
        std::memcpy(h->scan4x4_field_lossless, h->scan4x4_field, 16);
        std::memcpy(h->scan8x8_frame_lossless, h->scan8x8_frame, 64);
        std::memcpy(h->scan8x8_frame_cavlc_lossless, h->scan8x8_frame_cavlc, 64);
        std::memcpy(h->scan8x8_field_lossless, h->scan8x8_field, 64);
        std::memcpy(h->scan8x8_field_cavlc_lossless, h->scan8x8_field_cavlc, 64);
    }
}

// Folds the full-range 8-bit formats into their plain twins. activate_and_rebuild compares formats
// through this, so a difference in range alone does not force a rebuild.
NXPixelFormat plain_range(NXPixelFormat f)
{
    switch (f) {
    case NX_PIX_FMT_YUVJ420P: return NX_PIX_FMT_YUV420P;
    case NX_PIX_FMT_YUVJ422P: return NX_PIX_FMT_YUV422P;
    case NX_PIX_FMT_YUVJ444P: return NX_PIX_FMT_YUV444P;
    default: return f;
    }
}

// a/b against c/d: unequal when the cross products differ; with equal
// cross products, equal when both denominators are set, else only when
// both numerators are set with the same sign.
bool sar_differs(NXRational a, NXRational b)
{
    // The products are 64-bit so that large terms cannot overflow. 4:3 against 8:6 gives 24 - 24 =
    // 0 and goes on to the checks below; 0:1 against 16:11 gives -16 and differs.
    const int64_t cross = (int64_t)a.num * b.den - (int64_t)b.num * a.den;
    if (cross)
        return true;
    if (a.den && b.den)
        return false;
    // Reached only when a denominator is zero. 1/0 and 2/0 count as equal, while 1/0 against -1/0
    // or against 0/0 counts as different.
    return !(a.num && b.num && ((a.num > 0) == (b.num > 0)));
}

// Each field of a picture records the codec context that decodes it. With frame threading, the two
// fields of one frame can belong to different contexts.
bool owns_parity(const KRH264Picture *pic, const NXCodecContext *avctx, int parity)
{
    return pic->tf.owner[parity] == avctx;
}

} // namespace

int kr_h264_select_pixel_format(NXCodecContext *avctx, const KRH264SPS *sps, int force)
{
    // Per depth: RGB 4:4:4, 4:4:4, 4:2:2, 4:2:0 (and monochrome).
    struct DepthFormats {
        int depth;
        NXPixelFormat rgb, yuv444, yuv422, yuv420;
    };
    static constexpr DepthFormats kFormats[] = {
        {8, NX_PIX_FMT_GBRP, NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUV420P},
        {9, NX_PIX_FMT_GBRP9LE, NX_PIX_FMT_YUV444P9LE, NX_PIX_FMT_YUV422P9LE,
         NX_PIX_FMT_YUV420P9LE},
        {10, NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUV422P10LE,
         NX_PIX_FMT_YUV420P10LE},
        {12, NX_PIX_FMT_GBRP12LE, NX_PIX_FMT_YUV444P12LE, NX_PIX_FMT_YUV422P12LE,
         NX_PIX_FMT_YUV420P12LE},
        {14, NX_PIX_FMT_GBRP14LE, NX_PIX_FMT_YUV444P14LE, NX_PIX_FMT_YUV422P14LE,
         NX_PIX_FMT_YUV420P14LE},
    };
    const DepthFormats *set = nullptr;
    for (const DepthFormats &d : kFormats)
        if (d.depth == sps->bit_depth_luma)
            set = &d;
    if (!set) {
        nx_log(avctx, NX_LOG_ERROR, "Unsupported bit depth %d\n", sps->bit_depth_luma);
        return NXERROR_INVALIDDATA;
    }
    const int cf = sps->chroma_format_idc;
    // RGB is told from YUV 4:4:4 by avctx->colorspace, not by the SPS itself. activate_and_rebuild
    // therefore forces a rebuild when the matrix coefficients change, and asks for the format
    // again after storing them. Monochrome falls through to 4:2:0.
    NXPixelFormat fmt = cf == 3   ? (avctx->colorspace == NXCOL_SPC_RGB ? set->rgb : set->yuv444)
                        : cf == 2 ? set->yuv422
                                  : set->yuv420;
    // Full range at 8 bits has its own YUV formats.
    if (set->depth == 8 && avctx->color_range == NXCOL_RANGE_JPEG)
        fmt = fmt == NX_PIX_FMT_YUV444P   ? NX_PIX_FMT_YUVJ444P
              : fmt == NX_PIX_FMT_YUV422P ? NX_PIX_FMT_YUVJ422P
              : fmt == NX_PIX_FMT_YUV420P ? NX_PIX_FMT_YUVJ420P
                                          : fmt;
    // An unchanged format skips the negotiation in kr_get_format. A forced call always negotiates,
    // even when it would arrive at the same format.
    if (fmt == avctx->pix_fmt && !force)
        return fmt;
    const NXPixelFormat list[2] = {fmt, NX_PIX_FMT_NONE};
    return kr_get_format(avctx, list);
}

// Rebuilds everything that depends on geometry or bit depth. The caller must already have set the
// active SPS, avctx->pix_fmt and the macroblock dimensions. Each failure frees the tables and
// leaves context_ready at 0, so the next picture start tries the rebuild again.
int h264_slice_header_init(KRH264Context *h)
{
    NXCodecContext *avctx = h->codec_ctx;
    const KRH264SPS *sps = h->ps.active_sps;
    if (!sps) {
        kr_h264_free_tables(h);
        h->context_ready = 0;
        return NXERROR_INVALIDDATA;
    }

    kr_set_sar(avctx, sps->vui.sar);
    nx_pix_fmt_get_chroma_sub_sample(avctx->pix_fmt, &h->chroma_h_shift, &h->chroma_v_shift);

    if (sps->timing_info_present_flag) {
        int64_t den = sps->time_scale;
        // The unsigned cast turns a negative build, meaning unknown, into a huge number, so only
        // builds 0 to 43 get the doubled time scale.
        if ((unsigned)h->x264_build < 44u)
            den *= 2;
        // A tick lasts one field, hence the factor 2, and the outputs are swapped because the
        // fraction is a duration. With 1 unit per tick and a time scale of 50, 2/50 reduces to
        // 1/25, which is stored as a frame rate of 25/1.
        nx_reduce(&avctx->framerate.den, &avctx->framerate.num, sps->num_units_in_tick * 2, den,
                  1 << 30);
    }

    kr_h264_free_tables(h);
    h->first_field_pending = 0;
    // Serves as the starting guess for export_frame_properties when a picture timing SEI leaves
    // the interlacing open.
    h->last_frame_interlaced = 1;

    init_scan_tables(h);

    int ret = kr_h264_alloc_stream_tables(h);
    if (ret < 0) {
        nx_log(avctx, NX_LOG_ERROR, "Could not allocate memory\n");
        kr_h264_free_tables(h);
        h->context_ready = 0;
        return ret;
    }

    const int depth = sps->bit_depth_luma;
    if (depth < 8 || depth > 14 || depth == 11 || depth == 13) {
        nx_log(avctx, NX_LOG_ERROR, "Unsupported bit depth %d\n", depth);
        kr_h264_free_tables(h);
        h->context_ready = 0;
        return NXERROR_INVALIDDATA;
    }

    avctx->bits_per_raw_sample = depth;
    // A sample takes one byte at 8 bits and two above that, so a column is turned into a byte
    // offset by shifting with this value.
    h->pixel_shift = depth > 8;
    // activate_and_rebuild compares these records with a new SPS to find out whether the tables
    // and function pointers still fit.
    h->ctx_bit_depth = h->dsp_bit_depth = depth;
    h->ctx_chroma_format_idc = h->dsp_chroma_format_idc = sps->chroma_format_idc;

    kr_h264dsp_setup(&h->dsp, depth, sps->chroma_format_idc);
    kr_h264chroma_setup(&h->chroma_dsp, sps->bit_depth_chroma);
    kr_h264qpel_setup(&h->qpel_dsp, depth);
    kr_h264_pred_setup(&h->pred_dsp, NX_CODEC_ID_H264, depth, sps->chroma_format_idc);
    kr_videodsp_setup(&h->video_dsp, depth);

    const bool slice_threads = avctx->active_thread_type & NX_THREAD_SLICE;
    // Without slice threading only the first slice context is used, so only that one is wired up.
    const int count = slice_threads ? h->slice_ctx_count : std::min(h->slice_ctx_count, 1);
    // Each context gets its own stretch of the shared rings, so slices decoded in parallel do not
    // overwrite each other's neighbour data. With a stride of 121 a stretch is 1936 entries, and
    // context 1 starts at entry 1936.
    const size_t part = 16 * (size_t)h->mb_stride;
    for (int i = 0; i < count; i++) {
        KRH264SliceContext *sl = &h->slice_ctx[i];
        sl->h = h;
        sl->intra_mode_ring = h->intra_mode_rings + part * i;
        sl->mvd_ring[0] = h->mvd_rings[0] + part * i;
        sl->mvd_ring[1] = h->mvd_rings[1] + part * i;
        kr_h264_init_slice_tables(h, sl);
    }

    // Set last, so the flag never covers a half-built context.
    h->context_ready = 1;
    return 0;
}

namespace {

// The first half of a picture start: activation, stream properties and
// the rebuild of the context when the stream changed.
int activate_and_rebuild(KRH264Context *h, KRH264SliceContext *sl, int first_slice)
{
    NXCodecContext *avctx = h->codec_ctx;
    const KRH264PPS *pps = h->ps.pps_slots[sl->pic_parameter_set_id];
    int must_reinit = 0;

    // The PPS is switched only at the first slice of a picture. The SPS is then taken from the
    // active PPS, so the two always belong together.
    if (first_slice)
        nx_refstruct_replace(&h->ps.active_pps, pps);
    const KRH264SPS *sps = h->ps.active_pps->sps_ref;
    if (h->ps.active_sps != sps) {
        h->ps.active_sps = sps;
        if (h->mb_width != sps->mb_width || h->mb_height != sps->mb_height ||
            h->ctx_bit_depth != sps->bit_depth_luma ||
            h->ctx_chroma_format_idc != sps->chroma_format_idc)
            must_reinit = 1;
        if (h->dsp_bit_depth != sps->bit_depth_luma ||
            h->dsp_chroma_format_idc != sps->chroma_format_idc)
            must_reinit = 1;
    }

    // This runs even when the SPS pointer is unchanged, and it also catches a codec context whose
    // coded size no longer matches the stream. Before the first build there is nothing to compare,
    // and the rebuild happens anyway.
    if (h->context_ready &&
        (avctx->coded_width != 16 * sps->mb_width || avctx->coded_height != 16 * sps->mb_height ||
         h->ctx_bit_depth != sps->bit_depth_luma ||
         h->ctx_chroma_format_idc != sps->chroma_format_idc || h->mb_width != sps->mb_width ||
         h->mb_height != sps->mb_height))
        must_reinit = 1;
    if (avctx->pix_fmt == NX_PIX_FMT_NONE)
        must_reinit = 1;
    else {
        // A format error here is not returned. It only requests a rebuild, where the selection is
        // repeated and its result checked.
        const int fmt = kr_h264_select_pixel_format(avctx, sps, 0);
        if (fmt < 0 || plain_range((NXPixelFormat)fmt) != plain_range(avctx->pix_fmt))
            must_reinit = 1;
    }
    // A ratio that the codec context refuses to take stays different from
    // it: only a ratio the context could hold asks for a rebuild.
    if (first_slice && sar_differs(sps->vui.sar, avctx->sample_aspect_ratio) &&
        nx_image_check_sar(avctx->width, avctx->height, sps->vui.sar) >= 0)
        must_reinit = 1;

    // The shared stream properties are written only while setup is still open, since with frame
    // threading other threads may take them over once it is finished.
    if (!h->setup_finished) {
        avctx->profile = kr_h264_profile_of_sps(sps);
        avctx->level = sps->level_idc;
        avctx->refs = sps->max_num_ref_frames;

        h->mb_width = sps->mb_width;
        h->mb_height = sps->mb_height;
        h->mb_num = h->mb_width * h->mb_height;
        // One spare column per row keeps the left neighbour of the first macroblock and the right
        // neighbour of the last one apart from real entries.
        h->mb_stride = h->mb_width + 1;
        h->mv_stride = 4 * h->mb_width;
        h->chroma_v_shift = sps->chroma_format_idc < 2;
        h->width = 16 * h->mb_width;
        h->height = 16 * h->mb_height;

        nx_assert0(sps->crop_right + sps->crop_left < (unsigned)h->width);
        nx_assert0(sps->crop_top + sps->crop_bottom < (unsigned)h->height);
        int crop_left = (int)sps->crop_left, crop_right = (int)sps->crop_right;
        int crop_top = (int)sps->crop_top, crop_bottom = (int)sps->crop_bottom;
        int width = h->width - crop_left - crop_right;
        int height = h->height - crop_top - crop_bottom;
        const int rw = h->requested_width, rh = h->requested_height;
        // A requested size is honoured only when the stream has no left or top crop and both sizes
        // round up to the same macroblock count. A 1920x1088 stream with a request of 1920x1080
        // passes, since 1080 rounds up to 1088, and ends with a bottom crop of 8. Otherwise the
        // request is dropped and stays dropped.
        if (rw > 0 && rh > 0 && !crop_left && !crop_top && ((rw + 15) & ~15) == ((width + 15) & ~15) &&
            ((rh + 15) & ~15) == ((height + 15) & ~15) && rw <= width && rh <= height) {
            width = rw;
            height = rh;
            crop_right = h->width - rw;
            crop_bottom = h->height - rh;
        } else {
            h->requested_width = h->requested_height = 0;
        }
        avctx->width = width;
        avctx->height = height;
        avctx->coded_width = h->width;
        avctx->coded_height = h->height;
        h->crop_left = crop_left;
        h->crop_right = crop_right;
        h->crop_top = crop_top;
        h->crop_bottom = crop_bottom;

        if (sps->vui.video_signal_type_present_flag) {
            avctx->color_range =
                sps->vui.video_full_range_flag > 0 ? NXCOL_RANGE_JPEG : NXCOL_RANGE_MPEG;
            if (sps->vui.colour_description_present_flag) {
                // The choice between RGB and YUV depends on the matrix, so a new one may need
                // another pixel format even at the same size and depth.
                if (avctx->colorspace != sps->vui.matrix_coeffs)
                    must_reinit = 1;
                avctx->color_primaries = sps->vui.colour_primaries;
                avctx->color_trc = sps->vui.transfer_characteristics;
                avctx->colorspace = sps->vui.matrix_coeffs;
            }
        }
        const KRH2645SEIAlternativeTransfer &alt = h->sei.common.alternative_transfer;
        // Comes after the VUI values so that it overrides them. A code without a known name, or
        // the code 2, leaves the VUI choice in place.
        if (alt.present && nx_color_transfer_name(alt.preferred_transfer_characteristics) &&
            alt.preferred_transfer_characteristics != 2)
            avctx->color_trc = alt.preferred_transfer_characteristics;
    }
    avctx->chroma_sample_location = sps->vui.chroma_location;

    if (!h->context_ready || must_reinit) {
        if (h->context_ready) {
            // The flag drops before the flush and returns only at the end of a successful
            // h264_slice_header_init, so an error in between leaves the context marked as
            // unusable.
            h->context_ready = 0;
            kr_h264_flush_change(h);
        }
        // A rebuild frees tables that every slice context points into, so it is allowed only from
        // the first one. A change that shows up on a later slice is an error.
        if (sl != h->slice_ctx) {
            nx_log(avctx, NX_LOG_ERROR,
                   "changing width %d -> %d / height %d -> %d on slice %d\n", h->width,
                   avctx->coded_width, h->height, avctx->coded_height,
                   h->picture_slice_count + 1);
            return NXERROR_INVALIDDATA;
        }
        const int fmt = kr_h264_select_pixel_format(avctx, sps, must_reinit);
        if (fmt < 0)
            return fmt;
        // The format must be stored before the rebuild, because h264_slice_header_init reads the
        // chroma shifts from it.
        avctx->pix_fmt = (NXPixelFormat)fmt;
        nx_log(avctx, NX_LOG_VERBOSE, "Reinit context to %dx%d, pix_fmt: %s\n", h->width,
               h->height, nx_get_pix_fmt_name(avctx->pix_fmt));
        const int ret = h264_slice_header_init(h);
        if (ret < 0) {
            nx_log(avctx, NX_LOG_ERROR, "h264_slice_header_init() failed\n");
            return ret;
        }
    }

    // The output delay only grows here. Lowering it between pictures could let a frame out before
    // an earlier one that is still to come.
    if (sps->bitstream_restriction_flag && avctx->has_b_frames < sps->num_reorder_frames)
        avctx->has_b_frames = sps->num_reorder_frames;
    return 0;
}

// Closes the open first field before a new slice: 0 to continue, or an
// error that leaves the open field as it was.
int close_open_field(KRH264Context *h, KRH264SliceContext *sl, int last_structure,
                     int last_non_reference)
{
    NXCodecContext *avctx = h->codec_ctx;
    KRH264Picture *open = h->cur_pic_ptr;
    nx_assert0(open);
    nx_assert0(open->f->buf[0]);
    const int last_parity = last_structure == KR_H264_PICT_BOTTOM_FIELD;

    // The last field is finished, but only the context that decoded it may say so. Its rows are
    // reported complete so that waiting threads move on.
    if (owns_parity(open, avctx, last_parity))
        kr_thread_report_progress(&open->tf, INT_MAX, last_parity);

    const int new_field = h->picture_structure != KR_H264_PICT_FRAME;
    // A frame, or another field of the same parity, means that the open field will get no partner.
    // The missing parity is then reported complete as well: after a lone top field that is index
    // 1, and without it a thread waiting for the bottom field would wait forever.
    if (!new_field || last_structure == h->picture_structure) {
        if (last_structure != KR_H264_PICT_FRAME)
            kr_thread_report_progress(&open->tf, INT_MAX, last_structure == KR_H264_PICT_TOP_FIELD);
        return 0;
    }
    // Opposite fields with different frame numbers belong to different frames, so again the
    // missing partner is marked as done.
    if (open->frame_num != sl->frame_num) {
        kr_thread_report_progress(&open->tf, INT_MAX, last_structure == KR_H264_PICT_TOP_FIELD);
        return 0;
    }
    const bool pair = (last_structure == KR_H264_PICT_TOP_FIELD &&
                       h->picture_structure == KR_H264_PICT_BOTTOM_FIELD) ||
                      (last_structure == KR_H264_PICT_BOTTOM_FIELD &&
                       h->picture_structure == KR_H264_PICT_TOP_FIELD);
    if (!pair) {
        nx_log(avctx, NX_LOG_ERROR, "Invalid field mode combination %d/%d\n", last_structure,
               h->picture_structure);
        // kr_h264_start_picture has already overwritten these two values, so they are put back to
        // describe the field that is still open.
        h->picture_structure = last_structure;
        h->non_reference = last_non_reference;
        return NXERROR_INVALIDDATA;
    }
    if (last_non_reference != h->non_reference) {
        nxpriv_report_missing_feature(avctx,
                                      "Found reference and non-reference fields in the same "
                                      "frame, which");
        h->picture_structure = last_structure;
        h->non_reference = last_non_reference;
        return NXERROR_PATCHWELCOME;
    }
    return 0;
}

void fill_gray(KRH264Context *h, KRH264Picture *pic)
{
    const KRH264SPS *sps = h->ps.active_sps;
    NXFrame *f = pic->f;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(f->format);
    nx_assert0(desc->flags & NX_PIX_FMT_FLAG_PLANAR);
    for (int plane = 0; plane < 3 && f->data[plane]; plane++) {
        const int depth = plane ? sps->bit_depth_chroma : sps->bit_depth_luma;
        // The double negation rounds up instead of down: 1079 luma rows with a shift of 1 give 540
        // chroma rows, not 539.
        const int rows = plane ? -((-f->height) >> desc->log2_chroma_h) : f->height;
        const int cols = plane ? -((-f->width) >> desc->log2_chroma_w) : f->width;
        for (int y = 0; y < rows; y++) {
            uint8_t *row = f->data[plane] + (ptrdiff_t)y * f->linesize[plane];
            if (depth > 8) {
                auto *p = reinterpret_cast<uint16_t *>(row);
                // Mid-range of the sample depth, 128 at 8 bits and 512 at 10 bits, which is
                // neutral grey in the chroma planes too. Above 8 bits the samples are 16 bits
                // wide, so a byte fill would not do.
                std::fill_n(p, cols, (uint16_t)(1 << (depth - 1)));
            } else {
                std::memset(row, 1 << (depth - 1), (size_t)cols);
            }
        }
    }
}

// Synthesises the pictures of a frame_num gap. 0 or a negative error.
int fill_frame_num_gap(KRH264Context *h)
{
    NXCodecContext *avctx = h->codec_ctx;
    const KRH264SPS *sps = h->ps.active_sps;
    const int max_frame_num = 1 << sps->log2_max_frame_num;

    // Each round creates one missing picture and moves prev_frame_num one step, wrapping at the
    // maximum. With a maximum of 16, a previous number of 14 and a current one of 1, it creates 15
    // and 0 and then stops. An open first field suspends the filling.
    while (h->poc.frame_num != h->poc.prev_frame_num && !h->first_field_pending &&
           h->poc.frame_num != (h->poc.prev_frame_num + 1) % max_frame_num) {
        // Taken before the new picture is marked as a reference, because after that short_refs[0]
        // can be the gap picture itself.
        KRH264Picture *prev = h->short_ref_count ? h->short_refs[0] : nullptr;
        nx_log(avctx, NX_LOG_DEBUG, "Frame num gap %d %d\n", h->poc.frame_num,
               h->poc.prev_frame_num);
        // A gap that the SPS does not allow means lost pictures, so the POC history from before
        // the loss is discarded.
        if (!sps->gaps_in_frame_num_allowed_flag)
            for (int &p : h->recent_pocs)
                p = INT_MIN;
        int ret = kr_h264_new_current_picture(h);
        if (ret < 0) {
            h->first_field_pending = 0;
            return ret;
        }
        h->poc.prev_frame_num++;
        h->poc.prev_frame_num %= max_frame_num;
        KRH264Picture *gap = h->cur_pic_ptr;
        // kr_h264_new_current_picture stored the number of the picture being started, so it is
        // replaced here by the number this gap picture stands for.
        gap->frame_num = h->poc.prev_frame_num;
        gap->invalid_gap = !sps->gaps_in_frame_num_allowed_flag;
        gap->gap_filler = gap->invalid_gap;
        // Nothing will be decoded into this picture, so both fields are reported complete at once.
        // Otherwise a thread that refers to it would block.
        kr_thread_report_progress(&gap->tf, INT_MAX, 0);
        kr_thread_report_progress(&gap->tf, INT_MAX, 1);

        // No slice exists for this picture, so marking must run without explicit commands. The
        // real slice's commands are copied into h only after this loop.
        h->mmco_explicit = 0;
        ret = kr_h264_apply_mmco(h);
        // A marking error stops the filling only when the caller asked for strict error handling.
        if (ret < 0 && (avctx->err_detect & NX_EF_EXPLODE))
            return ret;

        if (h->short_ref_count) {
            KRH264Picture *newest = h->short_refs[0];
            if (prev && newest->f->width == prev->f->width &&
                newest->f->height == prev->f->height && newest->f->format == prev->f->format) {
                // The gap picture shows the previous reference by sharing its buffers, so that
                // picture must be fully decoded before its completion can be reported again under
                // the new record.
                kr_thread_await_progress(&prev->tf, INT_MAX, 0);
                if (prev->field_picture)
                    kr_thread_await_progress(&prev->tf, INT_MAX, 1);
                // The buffer just allocated for the gap picture is given back, and the wrapper is
                // tied to the slot's own frame again before it takes a reference to the older
                // picture.
                kr_thread_frame_unref(&newest->tf);
                newest->tf.f = newest->f;
                ret = kr_thread_frame_ref(&newest->tf, &prev->tf);
                if (ret < 0)
                    return ret;
                newest->poc = prev->poc + 2;
                newest->gray_filled = prev->gray_filled;
                kr_thread_report_progress(&newest->tf, INT_MAX, 0);
                if (newest->field_picture)
                    kr_thread_report_progress(&newest->tf, INT_MAX, 1);
            } else if (!h->recovery_state) {
                // With no matching reference to repeat and no recovery yet, the buffer would hold
                // undefined samples, so it is painted grey and flagged as such.
                fill_gray(h, newest);
                newest->gray_filled = 1;
            }
            newest->frame_num = h->poc.prev_frame_num;
        }
    }
    return 0;
}

// Interlacing, repeat count and SEI side data of the current frame.
int export_frame_properties(KRH264Context *h)
{
    NXCodecContext *avctx = h->codec_ctx;
    const KRH264SPS *sps = h->ps.active_sps;
    KRH264Picture *cur = h->cur_pic_ptr;
    NXFrame *f = cur->f;
    KRH264PicTiming *pt = &h->sei.pic_timing;

    f->repeat_pict = 0;
    // Only these two flags are reset. The key flag set by kr_h264_start_picture has to survive.
    f->flags &= ~(NX_FRAME_FLAG_INTERLACED | NX_FRAME_FLAG_TOP_FIELD_FIRST);
    int interlaced = 0, tff = 0;
    const bool fields_differ = cur->field_poc[0] != cur->field_poc[1];

    if (pt->present) {
        const int ret = kr_h264_decode_pic_timing(pt, sps, avctx);
        if (ret < 0) {
            nx_log(avctx, NX_LOG_ERROR, "Error processing a picture timing SEI\n");
            if (avctx->err_detect & NX_EF_EXPLODE)
                return ret;
            // A timing message that cannot be decoded is treated as absent, so the decision below
            // falls back to the picture structure.
            pt->present = 0;
        }
    }

    if (sps->pic_struct_present_flag && pt->present) {
        switch (pt->pic_struct) {
        case KR_H264_SEI_PIC_STRUCT_FRAME: break;
        case KR_H264_SEI_PIC_STRUCT_TOP_FIELD:
        case KR_H264_SEI_PIC_STRUCT_BOTTOM_FIELD: interlaced = 1; break;
        case KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM:
        case KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP:
            // A frame made of two fields in order can be progressive or interlaced. Field coding
            // or MBAFF settles it as interlaced; otherwise the previous frame's answer is kept.
            interlaced = h->picture_structure != KR_H264_PICT_FRAME || h->mbaff_frame
                             ? 1
                             : h->last_frame_interlaced;
            break;
        case KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP:
        // repeat_pict counts extra field times: one repeated field adds 1, a doubled frame adds 2
        // and a tripled frame adds 4.
        case KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM: f->repeat_pict = 1; break;
        case KR_H264_SEI_PIC_STRUCT_FRAME_DOUBLING: f->repeat_pict = 2; break;
        case KR_H264_SEI_PIC_STRUCT_FRAME_TRIPLING: f->repeat_pict = 4; break;
        default: break;
        }
        // A clock type overrides the guess from pic_struct. Type 1 alone gives progressive, while
        // a set bit of value 2 gives interlaced, even together with bit 1.
        if ((pt->ct_type & 3) && pt->pic_struct <= KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP)
            interlaced = (pt->ct_type & 2) != 0;
        else if (pt->pic_struct >= KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP)
            interlaced = 0;
        h->last_frame_interlaced = interlaced;
        // Different field POCs show the real display order, so they outrank pic_struct. POCs of 8
        // and 9 put the top field first.
        if (fields_differ)
            tff = cur->field_poc[0] < cur->field_poc[1];
        else
            tff = pt->pic_struct == KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM ||
                  pt->pic_struct == KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP;
    } else {
        interlaced = h->picture_structure != KR_H264_PICT_FRAME || h->mbaff_frame;
        h->last_frame_interlaced = interlaced;
        // Equal POCs give no order, so an interlaced frame is taken as top field first.
        tff = fields_differ ? cur->field_poc[0] < cur->field_poc[1] : interlaced;
    }
    if (interlaced)
        f->flags |= NX_FRAME_FLAG_INTERLACED;
    if (tff)
        f->flags |= NX_FRAME_FLAG_TOP_FIELD_FIRST;

    // The grain seed combines the IDR picture id with the POC, since the POC restarts at each IDR.
    // An id of 2 and a POC of 6 give 2 * 32 + 6 = 70.
    int ret = kr_h2645_sei_to_frame(f, &h->sei.common, NX_CODEC_ID_H264, avctx, &sps->vui,
                                    sps->bit_depth_luma, sps->bit_depth_chroma,
                                    (uint64_t)((int64_t)h->grain_seed_offset * 32 + cur->poc));
    if (ret < 0)
        return ret;

    // The side data has room for four 32-bit words: the count and up to three timecodes. The upper
    // bound keeps the loop inside those 16 bytes.
    if (pt->timecode_count > 0 && pt->timecode_count <= 3) {
        NXFrameSideData *sd = nullptr;
        ret = kr_frame_new_side_data(avctx, f, NX_FRAME_DATA_S12M_TIMECODE, 16, &sd);
        if (ret < 0)
            return ret;
        if (sd) {
            auto *words = reinterpret_cast<uint32_t *>(sd->data);
            words[0] = (uint32_t)pt->timecode_count;
            for (int i = 0; i < pt->timecode_count; i++) {
                const KRH264Timecode &tc = pt->timecodes[i];
                const uint32_t smpte =
                    nx_timecode_get_smpte(avctx->framerate, tc.drop_frame, tc.hours_value,
                                          tc.minutes_value, tc.seconds_value, tc.n_frames);
                words[i + 1] = smpte;
                char buf[NX_TIMECODE_STR_SIZE];
                nx_timecode_make_smpte_tc_string2(buf, avctx->framerate, smpte, 0, 0);
                nx_dict_set(&f->metadata, "timecode", buf, 0);
            }
        }
        // The codes belong to this picture only; clearing the count keeps the next one from
        // exporting them again.
        pt->timecode_count = 0;
    }
    return 0;
}

} // namespace

// Runs the whole start of a field or frame in a fixed order: parameter sets, closing of an open
// field, gap filling, pairing or allocation, POC, recovery, and finally export and output. The
// later steps read the state left by the earlier ones, so their order matters.
int kr_h264_start_picture(KRH264Context *h, KRH264SliceContext *sl, const KRH2645NAL *nal,
                          int first_slice)
{
    NXCodecContext *avctx = h->codec_ctx;
    int ret = activate_and_rebuild(h, sl, first_slice);
    if (ret < 0)
        return ret;
    const KRH264SPS *sps = h->ps.active_sps;
    const int max_frame_num = 1 << sps->log2_max_frame_num;

    // Slice values into the context, keeping the previous picture's
    // structure for the pairing checks.
    const int last_structure = h->picture_structure;
    // Both previous values are saved before being overwritten, because close_open_field needs them
    // to judge the pairing and to restore them on error.
    const int last_non_reference = h->non_reference;
    h->non_reference = nal->ref_idc == 0;
    h->picture_structure = sl->picture_structure;
    h->poc.poc_lsb = sl->pic_order_cnt_lsb;
    h->poc.delta_pic_order_cnt_bottom = sl->delta_pic_order_cnt_bottom;
    h->poc.delta_pic_order_cnt[0] = sl->delta_pic_order_cnt[0];
    h->poc.delta_pic_order_cnt[1] = sl->delta_pic_order_cnt[1];
    h->poc.frame_num = sl->frame_num;
    if (nal->type == 5)
        h->grain_seed_offset = sl->idr_pic_id;
    else if (h->access_unit_intra_only)
        h->grain_seed_offset = 0;

    kr_h264_clamp_frame_num_gap(&h->poc, sps);

    if (h->first_field_pending) {
        ret = close_open_field(h, sl, last_structure, last_non_reference);
        if (ret < 0)
            return ret;
    }

    ret = fill_frame_num_gap(h);
    if (ret < 0)
        return ret;

    // Pairing with the open first field, or a new picture.
    const int field = h->picture_structure != KR_H264_PICT_FRAME;
    if (h->first_field_pending) {
        KRH264Picture *open = h->cur_pic_ptr;
        const int other_parity = field && h->picture_structure != last_structure;
        // The slice completes the open frame only if it has the opposite parity and the same frame
        // number, and bit 4 is clear in the open picture's reference. In that case nothing is
        // allocated and both fields share one record.
        if (other_parity && open->frame_num == h->poc.frame_num && !(open->reference & 4) &&
            last_structure != KR_H264_PICT_FRAME) {
            h->first_field_pending = 0;
            h->unpaired_field_count = 0;
            // Free slots are released here as well, because this path bypasses
            // kr_h264_new_current_picture. The open picture is skipped by name, since its own
            // reference may be 0 while its second field is still to be decoded.
            for (KRH264Picture &p : h->dpb)
                if (p.f->buf[0] && !p.reference && &p != open)
                    kr_h264_picture_unref(&p);
            // This context decodes the second field and so becomes responsible for reporting its
            // progress.
            open->tf.owner[h->picture_structure == KR_H264_PICT_BOTTOM_FIELD] = avctx;
        } else {
            if (other_parity) {
                if (open->frame_num != h->poc.frame_num)
                    kr_thread_report_progress(&open->tf, INT_MAX,
                                              h->picture_structure == KR_H264_PICT_BOTTOM_FIELD);
                // A field of the opposite parity opens a frame of its own and may still find a
                // partner, so the count of unpaired fields starts over.
                h->unpaired_field_count = 0;
                h->cur_pic_ptr = nullptr;
                h->first_field_pending = 1;
            } else {
                // The previous field stays alone. The count feeds the check near the end that
                // decides whether to go on waiting for partners.
                h->unpaired_field_count++;
                h->cur_pic_ptr = nullptr;
                h->first_field_pending = field;
            }
            ret = kr_h264_new_current_picture(h);
            if (ret < 0) {
                h->first_field_pending = 0;
                return NXERROR_INVALIDDATA;
            }
        }
    } else {
        h->first_field_pending = field;
        ret = kr_h264_new_current_picture(h);
        if (ret < 0) {
            h->first_field_pending = 0;
            return NXERROR_INVALIDDATA;
        }
    }
    KRH264Picture *cur = h->cur_pic_ptr;

    // No macroblock of this field or frame is decoded yet.
    if (h->picture_structure == KR_H264_PICT_FRAME) {
        // 0xFFFF marks a macroblock that belongs to no slice, so neighbours left over from the
        // previous picture are not taken as available. The last entry lies in the spare column and
        // is left out.
        std::fill_n(h->mb_slice, (size_t)h->mb_height * h->mb_stride - 1, uint16_t{0xFFFF});
    } else {
        for (int y = h->picture_structure - 1; y < h->mb_height; y++) {
            const size_t n = y == h->mb_height - 1 ? h->mb_stride - 1 : h->mb_stride;
            std::fill_n(h->mb_slice + (size_t)y * h->mb_stride, n, uint16_t{0xFFFF});
        }
    }

    ret = kr_h264_compute_poc(cur->field_poc, &cur->poc, sps, &h->poc, h->picture_structure,
                              nal->ref_idc);
    if (ret < 0)
        return ret;
    // h->cur_pic copied its values when the picture was allocated, before the POC was known, so
    // the result has to be written to it separately.
    h->cur_pic.field_poc[0] = cur->field_poc[0];
    h->cur_pic.field_poc[1] = cur->field_poc[1];
    h->cur_pic.poc = cur->poc;

    // Copied only after the gap filling, which clears mmco_explicit and runs the marking for its
    // own pictures.
    std::memcpy(h->mmco, sl->mmco, sizeof(h->mmco));
    h->mmco_count = sl->mmco_count;
    h->mmco_explicit = sl->mmco_explicit;
    h->picture_is_idr = nal->type == 5;

    // Recovery.
    const int recovery_cnt = h->sei.recovery_frame_cnt;
    if (recovery_cnt >= 0) {
        if (recovery_cnt != sl->frame_num || sl->slice_type_base != KR_H264_SLICE_I)
            h->recovery_point_valid = 1;
        // A new recovery target replaces the old one only if none is set or the new one comes
        // sooner. With a maximum of 16, frame 14 and a count of 4, the target is 18 % 16 = 2. At
        // frame 0 that target is 2 away, so a count of 1 moves it to 1.
        if (h->recovery_target_frame_num < 0 ||
            ((h->recovery_target_frame_num - sl->frame_num) & (max_frame_num - 1)) >
                recovery_cnt) {
            h->recovery_target_frame_num =
                h->recovery_point_valid ? (sl->frame_num + recovery_cnt) % max_frame_num
                                        : sl->frame_num;
        }
    }
    if (nal->type == 5) {
        cur->f->flags |= NX_FRAME_FLAG_KEY;
        cur->recovery_flags |= 1;
        // Kept in the context, so every picture that follows an IDR inherits the recovered state
        // through the line that merges recovery_state below.
        h->recovery_state |= 1;
    }
    // Only a reference picture can complete the recovery. The target is then cleared, and bit 2 is
    // set on this picture alone, not in the context state.
    if (h->recovery_target_frame_num == sl->frame_num && nal->ref_idc) {
        h->recovery_target_frame_num = -1;
        cur->recovery_flags |= 2;
    }
    cur->recovery_flags |= h->recovery_state;
    h->cur_pic.recovery_flags = cur->recovery_flags;

    // Properties and output normally wait for the second field. In a stream of top fields only,
    // the first two return here with counts 0 and 1, while the third reaches 2 and is exported
    // without a partner.
    if (field && h->first_field_pending && h->unpaired_field_count < 2)
        return 0;

    ret = export_frame_properties(h);
    if (ret < 0)
        return ret;
    // Output is chosen last, since it needs the final POC, the recovery flags and the properties
    // exported above.
    kr_h264_choose_output(h, sl->slice_type_base == KR_H264_SLICE_B);
    return 0;
}
