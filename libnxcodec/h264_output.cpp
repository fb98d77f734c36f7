// H.264 output order: the window of recent POCs that sizes the reorder
// delay, and the choice of the picture to output when a frame starts.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "libnxcodec/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/log.h"

namespace {

// Decides, as each picture starts, which waiting picture is due for output, and adapts the reorder
// delay has_b_frames to the POCs seen. The current picture's POC first goes into a sorted 16-entry
// window, which may raise the delay. The picture then joins output_queue, and the lowest POC of
// the oldest sequence is picked once more pictures wait than the delay allows. The flag test that
// marks sequence starts keeps POCs of different sequences from being compared.
int is_key(const KRH264Picture *p)
{
    return p->f && (p->f->flags & NX_FRAME_FLAG_KEY);
}

// A memory reset restarts POC numbering just as a key frame does, so both end the range in which
// POCs can be compared.
int starts_sequence(const KRH264Picture *p) { return is_key(p) || p->memory_reset; }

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
    // A POC below the whole window means numbering restarted. The new POC becomes the floor at
    // index 0, and the picture is marked as a sequence start.
    if (poc < recent[0]) {
        nx_log(avctx, NX_LOG_VERBOSE, "Invalid POC %d<%d\n", poc, recent[0]);
        for (int i = 1; i < 16; i++)
            recent[i] = INT_MIN;
        recent[0] = poc;
        cur->memory_reset = 1;
    } else {
        int i = 1;
        while (i < 16 && recent[i] <= poc)
            i++;
        for (int k = 1; k < i; k++)
            recent[k - 1] = recent[k];
        recent[i - 1] = poc;
        // The count of larger POCs already seen is the delay needed. With 0, 4, 8 at the end of
        // the window, POC 2 stops at i = 14 and gives 2.
        int out_of_order = 16 - i;
        // The newest POC is also the highest here, yet a B picture or a gap above 2 hints at
        // pictures still to come between. The 64-bit difference cannot overflow.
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
    h->output_queue[pics++] = cur;
    h->output_queue[pics] = nullptr;
    // Bit 4 holds a non-reference picture while it waits in the queue; it is cleared on removal.
    if (!cur->reference)
        cur->reference = 4;

    KRH264Picture *out = h->output_queue[0];
    int out_idx = 0;
    // The search stops at the next sequence start, whose POCs restart: a queue of 8, 6, key 0
    // yields 6.
    for (int i = 1; h->output_queue[i] && !starts_sequence(h->output_queue[i]); i++) {
        if (h->output_queue[i]->poc < out->poc) {
            out = h->output_queue[i];
            out_idx = i;
        }
    }
    if (avctx->has_b_frames == 0 && starts_sequence(h->output_queue[0]))
        h->last_output_poc = INT_MIN;

    const int ooo = out->poc < h->last_output_poc;
    h->picture_to_output = nullptr;
    // A picture later than the last output leaves the queue too, but is not output.
    if (ooo || pics > avctx->has_b_frames) {
        out->reference &= ~4;
        for (int i = out_idx; h->output_queue[i]; i++)
            h->output_queue[i] = h->output_queue[i + 1];
    }
    if (!ooo && pics > avctx->has_b_frames) {
        h->picture_to_output = out;
        // The next picture opens a new sequence, so its lower POC must not count as late.
        if (out_idx == 0 && h->output_queue[0] && starts_sequence(h->output_queue[0]))
            h->last_output_poc = INT_MIN;
        else
            h->last_output_poc = out->poc;
        h->recovery_state |= out->recovery_flags;
        // Bit 2 of the recovery state carries over to later pictures, which then pass the test
        // below.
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
