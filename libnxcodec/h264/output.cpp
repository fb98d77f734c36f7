// H.264 output order: the window of recent POCs that sizes the reorder
// delay, the choice of the picture to output when a frame starts, the
// output of a finished picture and the draining at end of stream.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/side_data.h"
#include "libnxutil/video_side_data.h"

namespace {

// Decides which waiting picture leaves the decoder and when, then turns it into a caller's frame.
// Each new picture joins output_queue, a null-terminated array in arrival order.
// kr_h264_choose_output raises has_b_frames as POCs arrive out of order and leaves at most one
// picture in picture_to_output; kr_h264_output_delayed instead empties the queue without regard to
// that delay. Both take the picture found by lowest_poc_waiting and carry recovery_state from one
// picture to the next, while kr_h264_finalize_frame fills the output frame.
int is_key(const KRH264Picture *p)
{
    return p->f && (p->f->flags & NX_FRAME_FLAG_KEY);
}

int starts_sequence(const KRH264Picture *p) { return is_key(p) || p->memory_reset; }

// The waiting picture of lowest POC, looking no further than the next
// picture that starts a sequence (the first entry wins ties).
KRH264Picture *lowest_poc_waiting(KRH264Context *h, int *index)
{
    // The queue must not be empty, since its head is read untested. The head may itself start a
    // sequence; only later entries stop the scan. With POCs 8, 4, 0 and a key frame at 0, the
    // result is 4 at index 1.
    KRH264Picture *out = h->output_queue[0];
    *index = 0;
    for (int i = 1; h->output_queue[i] && !starts_sequence(h->output_queue[i]); i++) {
        if (h->output_queue[i]->poc < out->poc) {
            out = h->output_queue[i];
            *index = i;
        }
    }
    return out;
}

} // namespace

void kr_h264_choose_output(KRH264Context *h, int is_b_picture)
{
    NXCodecContext *avctx = h->codec_ctx;
    KRH264Picture *cur = h->cur_pic_ptr;
    const KRH264SPS *sps = h->ps.active_sps;

    cur->memory_reset = h->memory_reset_pending;
    h->memory_reset_pending = 0;
    if (sps->bitstream_restriction_flag || avctx->strict > 0)
        avctx->has_b_frames = std::max(avctx->has_b_frames, sps->num_reorder_frames);
    // The delay option accepts any int; the queue holds 16 pictures.
    if (avctx->has_b_frames > KR_H264_MAX_DPB_FRAMES)
        avctx->has_b_frames = KR_H264_MAX_DPB_FRAMES;
    if (avctx->has_b_frames < 0)
        avctx->has_b_frames = 0;

    int *recent = h->recent_pocs;
    const int poc = cur->poc;
    // A POC below the whole window is taken as a restart: the history is cleared, and memory_reset
    // makes this picture a barrier that lowest_poc_waiting does not look past.
    if (poc < recent[0]) {
        nx_log(avctx, NX_LOG_VERBOSE, "Invalid POC %d<%d\n", poc, recent[0]);
        for (int i = 1; i < 16; i++)
            recent[i] = INT_MIN;
        recent[0] = poc;
        cur->memory_reset = 1;
    } else {
        // Sorted insertion that drops recent[0]. If the window ends in 0, 4, 8 and POC 2 arrives,
        // i stops at 14, 2 lands between 0 and 4, and out_of_order is 2, the number of entries
        // above it.
        int i = 1;
        while (i < 16 && recent[i] <= poc)
            i++;
        for (int k = 1; k < i; k++)
            recent[k - 1] = recent[k];
        recent[i - 1] = poc;
        int out_of_order = 16 - i;
        // The newest POC is the highest, so nothing is late yet. A B picture or a gap above 2,
        // such as 4 then 8, still hints at pictures to come between, so one picture of delay is
        // asked for.
        if (i == 16 &&
            (is_b_picture ||
             (recent[14] > INT_MIN && (int64_t)recent[15] - recent[14] > 2)))
            out_of_order = std::max(out_of_order, 1);
        if (avctx->has_b_frames < out_of_order && !sps->bitstream_restriction_flag) {
            nx_log(avctx, avctx->frame_number < 2 ? NX_LOG_VERBOSE : NX_LOG_WARNING,
                   "Increasing reorder buffer to %d\n", out_of_order);
            avctx->has_b_frames = out_of_order;
        }
    }

    int pics = 0;
    while (h->output_queue[pics])
        pics++;
    if (pics > KR_H264_MAX_DPB_FRAMES) {
        // A full queue: the oldest entry goes out of order rather than past
        // the end of the queue.
        KRH264Picture *drop = h->output_queue[0];
        drop->reference &= ~4;
        for (int i = 0; i < pics; i++)
            h->output_queue[i] = h->output_queue[i + 1];
        pics--;
    }
    // At most 16 entries remain here, so the new one goes no further than index 16 and the
    // terminator no further than 17.
    h->output_queue[pics++] = cur;
    h->output_queue[pics] = nullptr;
    // Value 4 marks a picture held for output alone; each removal from the queue in this file
    // clears that bit.
    if (!cur->reference)
        cur->reference = 4;

    int out_idx = 0;
    KRH264Picture *out = lowest_poc_waiting(h, &out_idx);
    if (avctx->has_b_frames == 0 && starts_sequence(h->output_queue[0]))
        h->last_output_poc = INT_MIN;

    // A picture below the last output POC is too late to show. It is removed from the queue but
    // not output, so output POCs never step back within a sequence.
    const int ooo = out->poc < h->last_output_poc;
    h->picture_to_output = nullptr;
    if (ooo || pics > avctx->has_b_frames) {
        out->reference &= ~4;
        for (int i = out_idx; h->output_queue[i]; i++)
            h->output_queue[i] = h->output_queue[i + 1];
    }
    if (!ooo && pics > avctx->has_b_frames) {
        h->picture_to_output = out;
        // The next head opens a new sequence whose POCs may start lower, so the limit is lifted to
        // keep its pictures from counting as late.
        if (out_idx == 0 && h->output_queue[0] && starts_sequence(h->output_queue[0]))
            h->last_output_poc = INT_MIN;
        else
            h->last_output_poc = out->poc;
        h->recovery_state |= out->recovery_flags;
        // Only bit 2 is passed on: once one output picture has carried it, all later ones count as
        // recovered.
        out->recovery_flags |= h->recovery_state & 2;
        if (!out->recovery_flags) {
            if (!(avctx->flags & NX_CODEC_FLAG_OUTPUT_CORRUPT) &&
                !(avctx->flags2 & NX_CODEC_FLAG2_SHOW_ALL))
                h->picture_to_output = nullptr;
            else if (out->f)
                out->f->flags |= NX_FRAME_FLAG_CORRUPT;
        }
    } else {
        nx_log(avctx, NX_LOG_DEBUG, "no picture %s\n", ooo ? "ooo" : "");
    }
}

namespace {

// A frame with one field never decoded shows the other field twice.
void duplicate_missing_field(KRH264Context *h, KRH264Picture *out)
{
    NXFrame *f = out->f;
    // INT_MAX in field_poc marks a field that was not decoded. With the top one missing, field is
    // 1 and the odd lines are copied over the even ones; doubled line sizes step over the other
    // field.
    const int field = out->field_poc[0] == INT_MAX;
    nx_log(h->codec_ctx, NX_LOG_DEBUG, "Duplicating field %d to fill missing\n", field);
    uint8_t *dst[4] = {};
    const uint8_t *src[4] = {};
    int linesizes[4] = {};
    for (int i = 0; i < 4; i++) {
        if (!f->data[i])
            continue;
        dst[i] = f->data[i] + (ptrdiff_t)(field ^ 1) * f->linesize[i];
        src[i] = f->data[i] + (ptrdiff_t)field * f->linesize[i];
        linesizes[i] = 2 * f->linesize[i];
    }
    nx_image_copy(dst, linesizes, src, linesizes, (NXPixelFormat)f->format, f->width,
                  f->height / 2);
}

int export_enc_params(KRH264Context *h, NXFrame *dst, const KRH264Picture *p)
{
    const unsigned nb = (unsigned)(p->mb_width * p->mb_height);
    NXVideoEncParams *par = nx_video_enc_params_create_side_data(dst, NX_VIDEO_ENC_PARAMS_H264, nb);
    if (!par)
        return NXERROR(ENOMEM);
    const KRH264PPS *pps = p->pps;
    par->qp = pps->pic_init_qp;
    par->delta_qp[1][0] = par->delta_qp[1][1] = pps->chroma_qp_index_offset[0];
    par->delta_qp[2][0] = par->delta_qp[2][1] = pps->chroma_qp_index_offset[1];
    for (int y = 0; y < p->mb_height; y++) {
        for (int x = 0; x < p->mb_width; x++) {
            NXVideoBlockParams *b = nx_video_enc_params_block(par, (unsigned)(y * p->mb_width + x));
            b->src_x = 16 * x;
            b->src_y = 16 * y;
            b->w = b->h = 16;
            // mb_qp is laid out by mb_stride, the exported blocks by mb_width. A macroblock
            // quantiser of 30 against a picture value of 26 is exported as 4.
            b->delta_qp = p->mb_qp[y * p->mb_stride + x] - par->qp;
        }
    }
    (void)h;
    return 0;
}

} // namespace

int kr_h264_finalize_frame(KRH264Context *h, NXFrame *dst, KRH264Picture *out, int *got_frame)
{
    NXCodecContext *avctx = h->codec_ctx;
    const bool show_all = avctx->flags2 & NX_CODEC_FLAG2_SHOW_ALL;
    const bool wanted = (avctx->flags & NX_CODEC_FLAG_OUTPUT_CORRUPT) || show_all ||
                        out->recovery_flags;
    // Gray-filled pictures are withheld once a real one has been seen; this holds even when
    // corrupt output is requested, and only show_all overrides it.
    const bool gray_skipped =
        h->skip_gray > 0 && h->has_non_gray_picture && out->gray_filled && !show_all;
    // A withheld picture returns 0 with *got_frame untouched, so the caller must clear *got_frame
    // beforehand.
    if (!wanted || gray_skipped)
        return 0;

    if (out->field_poc[0] == INT_MAX || out->field_poc[1] == INT_MAX)
        duplicate_missing_field(h, out);

    const NXFrame *src = out->needs_film_grain ? out->grain_frame : out->f;
    int ret = nx_frame_ref(dst, src);
    if (ret < 0)
        return ret;
    // The grain frame supplies the samples, while the properties come from the decoded frame. On
    // failure dst is unreferenced again, so the caller gets no half-filled frame.
    if (out->needs_film_grain) {
        ret = nx_frame_copy_props(dst, out->f);
        if (ret < 0) {
            nx_frame_unref(dst);
            return ret;
        }
    }

    if (out->error_flags_ref)
        dst->decode_error_flags |=
            __atomic_load_n(reinterpret_cast<const int *>(out->error_flags_ref->data),
                            __ATOMIC_RELAXED);

    if (const char *mode = kr_h264_sei_stereo_mode_name(&h->sei.common.frame_packing))
        nx_dict_set(&dst->metadata, "stereo_mode", mode, 0);

    // A recovery point with a count of zero is correct from this picture on, so it can serve as an
    // entry point like a key frame.
    if (out->sei_recovery_frame_cnt == 0)
        dst->flags |= NX_FRAME_FLAG_KEY;

    if (avctx->export_side_data & NX_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS) {
        ret = export_enc_params(h, dst, out);
        if (ret < 0) {
            nx_frame_unref(dst);
            return ret;
        }
    }
    if (!(avctx->export_side_data & NX_CODEC_EXPORT_DATA_FILM_GRAIN))
        nx_frame_remove_side_data(dst, NX_FRAME_DATA_FILM_GRAIN_PARAMS);

    *got_frame = 1;
    return 0;
}

int kr_h264_output_delayed(KRH264Context *h, NXFrame *dst, int *got_frame, int value)
{
    h->cur_pic_ptr = nullptr;
    h->first_field_pending = 0;

    // The picture leaves the queue before it is finalized, so one that fails is not tried again.
    // Withheld pictures leave *got_frame at zero and the loop goes on to the next; value is
    // returned after one output or when the queue runs dry.
    while (h->output_queue[0]) {
        int out_idx = 0;
        KRH264Picture *out = lowest_poc_waiting(h, &out_idx);
        for (int i = out_idx; h->output_queue[i]; i++)
            h->output_queue[i] = h->output_queue[i + 1];

        h->recovery_state |= out->recovery_flags;
        out->recovery_flags |= h->recovery_state & 2;
        out->reference &= ~4;
        const int ret = kr_h264_finalize_frame(h, dst, out, got_frame);
        if (ret < 0)
            return ret;
        if (*got_frame)
            break;
    }
    return value;
}
