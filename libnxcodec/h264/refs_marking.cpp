// H.264 decoded reference picture marking: the slice-header syntax, the
// memory management operations, the sliding window and emptying the sets.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Tracks which decoded pictures later ones may still refer to. Short-term references sit packed in
// h->short_refs, newest first, and long-term ones in fixed slots of h->long_refs; both counts must
// match the filled entries. Parsing only records operations in the slice context, while
// kr_h264_apply_mmco runs the list held in h on those sets and then enters the current picture
// itself. The low two bits of a picture's reference member stand for its two fields, and the
// operations take a picture out of its set once both are gone.
int debug_mmco(const KRH264Context *h)
{
    return h->codec_ctx && (h->codec_ctx->debug & NX_DEBUG_MMCO);
}

// The queue ends at its first null entry or at its fixed bound, whichever comes first.
int in_output_queue(const KRH264Context *h, const KRH264Picture *p)
{
    for (int i = 0; i < KR_H264_MAX_DPB_FRAMES + 2 && h->output_queue[i]; i++)
        if (h->output_queue[i] == p)
            return 1;
    return 0;
}

// Keeps only the reference bits in mask; a picture left without any stays
// marked 4 while it waits for output. Returns 1 when no reference bit is left.
int unmark(KRH264Context *h, KRH264Picture *p, int mask)
{
    // The mask names the bits to keep, not those to clear: 0 drops both fields, while parity ^ 3
    // drops one, so parity 1 gives mask 2 and the other field stays.
    p->reference &= mask;
    if (p->reference & 3)
        return 0;
    p->reference = in_output_queue(h, p) ? 4 : 0;
    return 1;
}

// An empty slot is a no-op, so callers can sweep slots without testing them or upsetting
// long_ref_count.
void remove_long(KRH264Context *h, int slot)
{
    KRH264Picture *p = h->long_refs[slot];
    if (!p)
        return;
    unmark(h, p, 0);
    p->long_ref = 0;
    h->long_refs[slot] = nullptr;
    h->long_ref_count--;
}

// Returns an index into short_refs, or -1, because callers need the position to remove the entry.
// Each index is valid only until the list changes.
int find_short(const KRH264Context *h, int frame_num)
{
    for (int i = 0; i < h->short_ref_count; i++) {
        const KRH264Picture *p = h->short_refs[i];
        if (debug_mmco(h))
            nx_log(h->codec_ctx, NX_LOG_DEBUG, "%d %d %p\n", i, p->frame_num,
                   static_cast<const void *>(p));
        if (p->frame_num == frame_num)
            return i;
    }
    return -1;
}

// Only takes the entry out of the list and leaves the picture's reference bits alone, which lets
// opcode 3 move a picture to a long-term slot with its marks intact. With four entries and i = 1,
// two pointers move down and the freed fourth place becomes null.
void remove_short_at(KRH264Context *h, int i)
{
    h->short_refs[i] = nullptr;
    std::memmove(&h->short_refs[i], &h->short_refs[i + 1],
                 (h->short_ref_count - i - 1) * sizeof(KRH264Picture *));
    h->short_ref_count--;
    h->short_refs[h->short_ref_count] = nullptr;
}

} // namespace

// Returns 0, or -1 on an illegal operation, in which case mmco_count covers just the operations
// read completely before it.
int kr_h264_read_ref_marking(KRH264SliceContext *sl, KRBitReader *gb, const KRH2645NAL *nal,
                             void *logctx)
{
    KRH264MMCO *mmco = sl->mmco;
    int n = 0;
    // An IDR picture carries two flags instead of a list. The second asks for long-term use,
    // expressed as opcode 6 on slot 0. Setting mmco_explicit even with no operation keeps the
    // sliding window from running.
    if (nal->type == 5) {
        kr_br_skip(gb, 1); // no_output_of_prior_pics_flag
        if (kr_br_read1(gb)) {
            mmco[0].opcode = 6;
            mmco[0].short_term_pic_num = 0;
            mmco[0].long_term_arg = 0;
            n = 1;
        }
        sl->mmco_explicit = 1;
        sl->mmco_count = n;
        return 0;
    }
    sl->mmco_explicit = (int)kr_br_read1(gb);
    if (!sl->mmco_explicit) {
        sl->mmco_count = 0;
        return 0;
    }
    for (n = 0; n < KR_H264_MAX_MMCO_COUNT; n++) {
        const unsigned opcode = kr_br_read_ue31(gb);
        mmco[n].opcode = (int)opcode;
        // The terminator is not counted: opcodes 1, 4, 0 give mmco_count 2.
        if (opcode == 0)
            break;
        if (opcode == 1 || opcode == 3) {
            const uint32_t diff = kr_br_read_ue_long(gb);
            // The subtraction is unsigned and wraps, and the mask brings it back into range, which
            // relies on max_pic_num being a power of two. With curr_pic_num 3, diff 4 and
            // max_pic_num 16, 3 - 5 becomes 14.
            mmco[n].short_term_pic_num =
                (int)(((unsigned)sl->curr_pic_num - (diff + 1)) & ((unsigned)sl->max_pic_num - 1));
        }
        if (opcode == 2 || opcode == 3 || opcode == 4 || opcode == 6) {
            const unsigned arg = kr_br_read_ue31(gb);
            const int field = sl->picture_structure != KR_H264_PICT_FRAME;
            // These limits protect the later indexing of long_refs. Opcode 2 in a field picture
            // names a field, so up to 31 is valid and is halved to a slot; opcode 4 gives the
            // first slot to clear, so 16 means none. Otherwise slots run from 0 to 15.
            if (arg >= 32 || (arg >= 16 && !(opcode == 2 && field) && !(opcode == 4 && arg == 16))) {
                nx_log(logctx, NX_LOG_ERROR,
                       "illegal long ref in memory management control operation %d\n",
                       (int)opcode);
                sl->mmco_count = n;
                return -1;
            }
            mmco[n].long_term_arg = (int)arg;
        }
        if (opcode > 6) {
            nx_log(logctx, NX_LOG_ERROR, "illegal memory management control operation %d\n",
                   (int)opcode);
            sl->mmco_count = n;
            return -1;
        }
    }
    sl->mmco_count = n;
    return 0;
}

// Drops both fields of the frame at once, unlike opcode 1 in a field picture. The result is the
// removed picture, or null if no entry had that frame_num, which kr_h264_apply_mmco uses to detect
// a duplicate.
KRH264Picture *kr_h264_unmark_short_ref(KRH264Context *h, int frame_num)
{
    if (debug_mmco(h))
        nx_log(h->codec_ctx, NX_LOG_DEBUG, "remove short %d count %d\n", frame_num,
               h->short_ref_count);
    const int i = find_short(h, frame_num);
    if (i < 0)
        return nullptr;
    KRH264Picture *p = h->short_refs[i];
    unmark(h, p, 0);
    remove_short_at(h, i);
    return p;
}

void kr_h264_drop_all_refs(KRH264Context *h)
{
    for (int i = 0; i < 16; i++)
        remove_long(h, i);
    // The newest reference stays available to conceal a picture that
    // follows without references of its own.
    if (h->short_ref_count && h->concealment_pic && h->concealment_pic->f &&
        !h->concealment_pic->f->data[0]) {
        // This has to come before the loop below, which empties short_refs[0]. A concealment
        // picture that already has samples is left as it is.
        kr_h264_picture_unref(h->concealment_pic);
        if (h->short_refs[0]->f && h->short_refs[0]->f->buf[0])
            kr_h264_picture_ref(h->concealment_pic, h->short_refs[0]);
    }
    for (int i = 0; i < h->short_ref_count; i++) {
        unmark(h, h->short_refs[i], 0);
        h->short_refs[i] = nullptr;
    }
    h->short_ref_count = 0;
    std::memset(h->fallback_ref, 0, sizeof(h->fallback_ref));
}

// Errors do not stop the work: they are logged, and the code is returned only when NX_EF_EXPLODE
// is set; otherwise the result is 0.
int kr_h264_apply_mmco(KRH264Context *h)
{
    const KRH264SPS *sps = h->ps.active_sps;
    KRH264Picture *cur = h->cur_pic_ptr;
    int err = 0;
    int current_is_long = 0;

    if (!sps) {
        nx_log(h->codec_ctx, NX_LOG_ERROR, "SPS is unset\n");
        err = NXERROR_INVALIDDATA;
        return h->codec_ctx && (h->codec_ctx->err_detect & NX_EF_EXPLODE) ? err : 0;
    }

    if (!h->mmco_explicit) {
        h->mmco_count = 0;
        // A second field joins the entry its first field already made, so it needs no room and
        // must not push out another frame.
        const int second_field = h->picture_structure != KR_H264_PICT_FRAME &&
                                 !h->first_field_pending && cur->reference;
        // The test is >= because the current picture still has to enter: with a limit of 4, one
        // long and three short references already cost the oldest short one, which is last in the
        // list.
        if (h->short_ref_count && h->long_ref_count + h->short_ref_count >= sps->max_num_ref_frames &&
            !second_field) {
            const int oldest = h->short_refs[h->short_ref_count - 1]->frame_num;
            if (h->picture_structure == KR_H264_PICT_FRAME) {
                h->mmco[0] = {1, oldest, 0};
                h->mmco_count = 1;
            } else {
                // Field pictures number fields, two per frame, so evicting frame 5 takes
                // operations for 10 and 11. The first clears one field, and the second clears the
                // other and removes the entry.
                h->mmco[0] = {1, 2 * oldest, 0};
                h->mmco[1] = {1, 2 * oldest + 1, 0};
                h->mmco_count = 2;
            }
        }
    }

    if (debug_mmco(h) && !h->mmco_count)
        nx_log(h->codec_ctx, NX_LOG_DEBUG, "no mmco here\n");

    for (int i = 0; i < h->mmco_count; i++) {
        const KRH264MMCO &m = h->mmco[i];
        if (debug_mmco(h))
            nx_log(h->codec_ctx, NX_LOG_DEBUG, "mmco:%d %d %d\n", m.opcode, m.short_term_pic_num,
                   m.long_term_arg);
        int parity = h->picture_structure;
        switch (m.opcode) {
        case 1:
        case 3: {
            int frame_num = m.short_term_pic_num;
            if (h->picture_structure != KR_H264_PICT_FRAME) {
                // An odd number means a field of the same parity as the current one, an even
                // number the opposite parity. In a bottom field (2), number 10 gives frame 5 and
                // parity 2 ^ 3 = 1.
                if (!(m.short_term_pic_num & 1))
                    parity ^= 3;
                frame_num = m.short_term_pic_num >> 1;
            }
            if (debug_mmco(h))
                nx_log(h->codec_ctx, NX_LOG_DEBUG, "remove short %d count %d\n", frame_num,
                       h->short_ref_count);
            const int idx = find_short(h, frame_num);
            if (idx < 0) {
                // Each field of a frame may carry opcode 3. The first one already moved the frame
                // out of the short list, so finding it in the target slot is no error.
                const KRH264Picture *lt = m.opcode == 3 ? h->long_refs[m.long_term_arg] : nullptr;
                if (lt && lt->frame_num == frame_num)
                    break;
                nx_log(h->codec_ctx, h->short_ref_count ? NX_LOG_ERROR : NX_LOG_DEBUG,
                       "mmco: unref short failure\n");
                err = NXERROR_INVALIDDATA;
                break;
            }
            KRH264Picture *p = h->short_refs[idx];
            if (m.opcode == 1) {
                if (debug_mmco(h))
                    nx_log(h->codec_ctx, NX_LOG_DEBUG, "mmco: unref short %d count %d\n",
                           m.short_term_pic_num, h->short_ref_count);
                if (unmark(h, p, parity ^ 3))
                    remove_short_at(h, idx);
            } else {
                // The slot's previous picture loses its marks unless it is p itself. remove_long
                // does not touch short_refs, so idx still holds afterwards.
                if (h->long_refs[m.long_term_arg] != p)
                    remove_long(h, m.long_term_arg);
                remove_short_at(h, idx);
                if (!h->long_refs[m.long_term_arg]) {
                    h->long_refs[m.long_term_arg] = p;
                    h->long_ref_count++;
                }
                p->long_ref = 1;
            }
            break;
        }
        case 2: {
            int slot = m.long_term_arg;
            int mask = 0;
            // In a field picture, 9 means slot 4 and the same parity, and the other field's bit is
            // kept. In a frame the mask stays 0, which frees the whole slot.
            if (h->picture_structure != KR_H264_PICT_FRAME) {
                if (!(m.long_term_arg & 1))
                    parity ^= 3;
                slot = m.long_term_arg >> 1;
                mask = parity ^ 3;
            }
            KRH264Picture *p = h->long_refs[slot];
            if (p) {
                if (unmark(h, p, mask)) {
                    p->long_ref = 0;
                    h->long_refs[slot] = nullptr;
                    h->long_ref_count--;
                }
            } else if (debug_mmco(h)) {
                nx_log(h->codec_ctx, NX_LOG_DEBUG, "mmco: unref long failure\n");
            }
            break;
        }
        case 4:
            for (int j = m.long_term_arg; j < 16; j++)
                remove_long(h, j);
            break;
        case 5:
            // The frame_num comes from entry 0, so each call finds a match and the count falls
            // until the list is empty.
            while (h->short_ref_count)
                kr_h264_unmark_short_ref(h, h->short_refs[0]->frame_num);
            for (int j = 0; j < 16; j++)
                remove_long(h, j);
            // The current picture counts as frame 0 from here on, and it is entered in the short
            // list under that number below unless opcode 6 also runs.
            cur->frame_num = 0;
            h->poc.frame_num = 0;
            h->memory_reset_pending = 1;
            cur->memory_reset = 1;
            for (int j = 0; j < 16; j++)
                h->recent_pocs[j] = INT_MIN;
            break;
        case 6:
            // This happens when the first field was entered as short-term. Its reference bit
            // survives, as only the list entry goes.
            if (h->short_ref_count && h->short_refs[0] == cur) {
                nx_log(h->codec_ctx, NX_LOG_ERROR,
                       "mmco: cannot assign current picture to short and long at the same time\n");
                remove_short_at(h, 0);
            }
            // Taking the picture out of its slot also clears long_ref, so the code below stores it
            // afresh and long_ref_count stays balanced.
            if (cur->long_ref) {
                for (int j = 0; j < 32; j++) {
                    if (h->long_refs[j] == cur) {
                        if (j != m.long_term_arg)
                            nx_log(h->codec_ctx, NX_LOG_ERROR,
                                   "mmco: cannot assign current picture to 2 long term "
                                   "references\n");
                        // Keep the current picture's own marks.
                        const int keep = cur->reference;
                        remove_long(h, j);
                        cur->reference = keep;
                    }
                }
            }
            if (h->long_refs[m.long_term_arg] != cur) {
                remove_long(h, m.long_term_arg);
                h->long_refs[m.long_term_arg] = cur;
                h->long_ref_count++;
                cur->long_ref = 1;
            }
            cur->reference |= h->picture_structure;
            current_is_long = 1;
            break;
        default:
            break;
        }
    }

    if (!current_is_long) {
        // The first field has already entered this frame, so the second only adds its own bit.
        if (h->short_ref_count && h->short_refs[0] == cur) {
            cur->reference |= h->picture_structure;
        } else if (cur->long_ref) {
            nx_log(h->codec_ctx, NX_LOG_ERROR,
                   "illegal short term reference assignment for second field in complementary "
                   "field pair (first field is long term)\n");
            err = NXERROR_INVALIDDATA;
        } else {
            // Two entries with one frame_num would make find_short ambiguous, so the older one is
            // dropped before the insertion.
            if (kr_h264_unmark_short_ref(h, cur->frame_num)) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "illegal short term buffer state detected\n");
                err = NXERROR_INVALIDDATA;
            }
            // Inserting at the front keeps the list newest first, which the sliding window and the
            // overflow handling below rely on when they take the last entry as the oldest.
            if (h->short_ref_count)
                std::memmove(&h->short_refs[1], &h->short_refs[0],
                             h->short_ref_count * sizeof(KRH264Picture *));
            h->short_refs[0] = cur;
            h->short_ref_count++;
            cur->reference |= h->picture_structure;
        }
    }

    // The current picture may just have been entered, so a declared maximum of 0 still allows one.
    const int max_refs = std::max(sps->max_num_ref_frames, 1);
    if (h->long_ref_count + h->short_ref_count > max_refs) {
        nx_log(h->codec_ctx, NX_LOG_ERROR,
               "number of reference frames (%d+%d) exceeds max (%d; probably corrupt input), "
               "discarding one\n",
               h->long_ref_count, h->short_ref_count, sps->max_num_ref_frames);
        err = NXERROR_INVALIDDATA;
        // The oldest short-term picture goes first; a long-term one, from the lowest filled slot,
        // is given up only when there are no short ones.
        if (h->long_ref_count && !h->short_ref_count) {
            for (int j = 0; j < 16; j++) {
                if (h->long_refs[j]) {
                    remove_long(h, j);
                    break;
                }
            }
        } else if (h->short_ref_count) {
            KRH264Picture *p = h->short_refs[h->short_ref_count - 1];
            kr_h264_unmark_short_ref(h, p->frame_num);
        }
    }

    // Frame numbers wrap at this power of two, so the distance below is masked: with 16, a current
    // 2 and an entry 14 give -12 & 15 = 4.
    const int max_frame_num = 1 << sps->log2_max_frame_num;
    for (int j = 0; j < h->short_ref_count; j++) {
        KRH264Picture *p = h->short_refs[j];
        if (p->gap_filler &&
            ((cur->frame_num - p->frame_num) & (max_frame_num - 1)) > sps->max_num_ref_frames) {
            unmark(h, p, 0);
            remove_short_at(h, j);
        }
    }

    return h->codec_ctx && (h->codec_ctx->err_detect & NX_EF_EXPLODE) ? err : 0;
}
