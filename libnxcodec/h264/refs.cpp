// H.264 reference lists: default order, modification commands, substitutes
// for missing references and the field entries of MBAFF frames.
#include <climits>
#include <cstring>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Without a codec context this yields 0, so the callers below then conceal a bad reference instead
// of returning an error.
int explode(const KRH264Context *h)
{
    return h->codec_ctx && (h->codec_ctx->err_detect & NX_EF_EXPLODE);
}

// Identifies the pixel storage behind a picture, so that two picture structs sharing one buffer
// can be recognised as the same reference. Null means there is nothing to compare; test for it
// first, or two pictures without frames would count as equal.
const NXBuffer *frame_buffer(const KRH264Picture *p)
{
    return p && p->f && p->f->buf[0] ? p->f->buf[0]->buffer : nullptr;
}

// Entry i of the list from a picture, as a field of parity 'parity' when it
// is not 3.
void make_entry(KRH264RefEntry *e, KRH264Picture *pic, int parity)
{
    // Clearing first leaves the data pointers and line sizes at zero when the picture has no
    // frame.
    std::memset(e, 0, sizeof(*e));
    e->parent = pic;
    if (pic->f) {
        for (int i = 0; i < 3; i++) {
            e->data[i] = pic->f->data[i];
            e->linesize[i] = pic->f->linesize[i];
        }
    }
    e->reference = pic->reference;
    e->poc = pic->poc;
    // Copied from the picture, so a caller must set pic->pic_num before making the entry.
    e->pic_num = pic->pic_num;
    // A field is addressed inside the interleaved frame: the bottom field starts one line down,
    // and both fields step two lines at a time. With a linesize of 64, the bottom field starts at
    // data + 64 and steps by 128.
    if (parity != KR_H264_PICT_FRAME) {
        for (int i = 0; i < 3; i++) {
            if (parity == KR_H264_PICT_BOTTOM_FIELD && e->data[i])
                e->data[i] += e->linesize[i];
            e->linesize[i] *= 2;
        }
        e->reference = parity;
        e->poc = pic->field_poc[parity == KR_H264_PICT_BOTTOM_FIELD];
    }
}

// Makes an entry of the wanted parity; pic_num doubled (plus one for the
// current parity) for fields.
void make_split_entry(KRH264RefEntry *e, KRH264Picture *pic, int parity, int same_parity)
{
    // Frame number 5 becomes 11 for a field of the current parity and 10 for the opposite one.
    // modify_list undoes this mapping through the lowest bit.
    make_entry(e, pic, parity);
    if (parity != KR_H264_PICT_FRAME)
        e->pic_num = 2 * e->pic_num + same_parity;
}

// Walks in with two cursors, same parity first then opposite, each picture
// qualifying when its reference flags meet the parity.
int split_fields(KRH264RefEntry *dst, int room, KRH264Picture *const *in, int len, int sel,
                 int is_long)
{
    // Cursor 0 looks for fields of parity sel, cursor 1 for the opposite parity; both walk the
    // same array independently, so one picture can supply two entries.
    int i[2] = {0, 0};
    int index = 0;
    // Entries alternate between parities while both cursors find something; once one runs out, the
    // other's remaining fields follow in order. If A, B and C have the wanted parity and A alone
    // has the opposite one, the result is A same, A opposite, B same, C same.
    while (i[0] < len || i[1] < len) {
        while (i[0] < len && !(in[i[0]] && (in[i[0]]->reference & sel)))
            i[0]++;
        // XOR with 3 swaps the top (1) and bottom (2) parity bits.
        while (i[1] < len && !(in[i[1]] && (in[i[1]]->reference & (sel ^ 3))))
            i[1]++;
        if (i[0] < len) {
            if (index >= room)
                break;
            KRH264Picture *p = in[i[0]];
            // For long-term pictures the position in the slot array serves as the number, so the
            // array must be passed with its gaps. The value is written to the shared picture and
            // read back at once by make_split_entry.
            p->pic_num = is_long ? i[0] : p->frame_num;
            make_split_entry(&dst[index++], p, sel, 1);
            i[0]++;
        }
        if (i[1] < len) {
            if (index >= room)
                break;
            KRH264Picture *p = in[i[1]];
            p->pic_num = is_long ? i[1] : p->frame_num;
            make_split_entry(&dst[index++], p, sel ^ 3, 0);
            i[1]++;
        }
    }
    return index;
}

} // namespace

int kr_h264_default_list_short(KRH264RefEntry *dst, int room, KRH264Picture *const *pics,
                               int count, int structure)
{
    if (structure == KR_H264_PICT_FRAME) {
        // The opposite-parity cursor finds nothing for frames.
        int index = 0;
        for (int i = 0; i < count && index < room; i++) {
            KRH264Picture *p = pics[i];
            // One referenced field is enough to be listed here; kr_h264_build_ref_lists later
            // replaces frame entries that lack either field.
            if (!p || !(p->reference & 3))
                continue;
            p->pic_num = p->frame_num;
            make_entry(&dst[index++], p, KR_H264_PICT_FRAME);
        }
        return index;
    }
    return split_fields(dst, room, pics, count, structure, 0);
}

int kr_h264_default_list_long(KRH264RefEntry *dst, int room, KRH264Picture *const *slots,
                              int structure)
{
    if (structure == KR_H264_PICT_FRAME) {
        int index = 0;
        for (int i = 0; i < 16 && index < room; i++) {
            KRH264Picture *p = slots[i];
            if (!p || !(p->reference & 3))
                continue;
            // The slot index is the long-term number, so empty slots are skipped without
            // renumbering those after them.
            p->pic_num = i;
            make_entry(&dst[index++], p, KR_H264_PICT_FRAME);
        }
        return index;
    }
    return split_fields(dst, room, slots, 16, structure, 1);
}

int kr_h264_read_ref_modifications(KRH264SliceContext *sl, void *logctx)
{
    KRBitReader *gb = &sl->bit_reader;
    // Both counts are cleared even if the slice uses fewer lists, so no commands linger from an
    // earlier slice.
    sl->list_modification_count[0] = sl->list_modification_count[1] = 0;
    for (int list = 0; list < sl->list_count; list++) {
        if (!kr_br_read1(gb))
            continue;
        for (;;) {
            const unsigned op = kr_br_read_ue31(gb);
            if (op == 3)
                break;
            int &n = sl->list_modification_count[list];
            // Checked after the terminator, so a list of 2 references may carry two commands
            // followed by 3, while a third command fails. The limit also ends the loop on input
            // that never delivers a 3.
            if (n >= sl->ref_count[list]) {
                nx_log(logctx, NX_LOG_ERROR, "reference count overflow\n");
                return NXERROR_INVALIDDATA;
            }
            if (op > 2) {
                nx_log(logctx, NX_LOG_ERROR, "illegal modification_of_pic_nums_idc %u\n", op);
                return NXERROR_INVALIDDATA;
            }
            sl->list_modifications[list][n].modification_idc = (uint8_t)op;
            // Stored as read; modify_list adds the one and checks the range, since the meaning
            // depends on the operation.
            sl->list_modifications[list][n].value = kr_br_read_ue_long(gb);
            n++;
        }
    }
    return 0;
}

namespace {

// A reference must match the current frame in size and pixel format to be usable for prediction.
// If either frame is absent there is nothing to compare, and the picture is let through.
int mismatching(const KRH264Context *h, const KRH264Picture *p)
{
    const NXFrame *cur = h->cur_pic_ptr ? h->cur_pic_ptr->f : nullptr;
    if (!cur || !p->f)
        return 0;
    return p->f->width != cur->width || p->f->height != cur->height ||
           p->f->format != cur->format;
}

void build_default_lists(KRH264Context *h, KRH264SliceContext *sl)
{
    const int structure = h->picture_structure;
    if (sl->slice_type_base == KR_H264_SLICE_B) {
        const KRH264Picture *cur = h->cur_pic_ptr;
        // Parity 1 or 2 maps to field_poc index 0 or 1.
        const int cur_poc = structure == KR_H264_PICT_FRAME ? cur->poc
                                                            : cur->field_poc[structure - 1];
        for (int list = 0; list < sl->list_count; list++) {
            KRH264Picture *sorted[32];
            int len = 0;
            // Two passes: toward smaller POCs (descending), then larger
            // (ascending); list 1 takes them the other way round.
            for (int pass = 0; pass < 2; pass++) {
                // With a current POC of 8 and references at 2, 4, 12 and 16, list 0 becomes 4, 2,
                // 12, 16 and list 1 becomes 12, 16, 4, 2.
                const int down = (pass ^ list) == 0;
                int limit = cur_poc;
                for (;;) {
                    KRH264Picture *best = nullptr;
                    for (int i = 0; i < h->short_ref_count; i++) {
                        KRH264Picture *p = h->short_refs[i];
                        // The downward test includes the current POC and the upward one excludes
                        // it, so a picture at exactly that POC is not taken by both passes. Of
                        // several pictures with equal POC, the first found is taken.
                        if (down ? (p->poc <= limit && (!best || p->poc > best->poc))
                                 : (p->poc > limit && (!best || p->poc < best->poc)))
                            best = p;
                    }
                    if (!best || len >= 32)
                        break;
                    sorted[len++] = best;
                    // Subtracting one from INT_MIN would overflow, and nothing smaller can remain
                    // anyway.
                    if (down && best->poc == INT_MIN)
                        break;
                    limit = down ? best->poc - 1 : best->poc;
                }
            }
            int n = kr_h264_default_list_short(sl->ref_list[list], 48, sorted, len, structure);
            // Long-term references follow all the short-term ones, in the space that is left.
            n += kr_h264_default_list_long(sl->ref_list[list] + n, 48 - n, h->long_refs,
                                           structure);
            if (n > 32)
                n = 32;
            // Clears leftovers of an earlier slice; the null parent also marks the end of the list
            // for the length count below.
            for (int i = n; i < 32; i++)
                std::memset(&sl->ref_list[list][i], 0, sizeof(KRH264RefEntry));
            // List 0 is already complete here because the lists are built in order. With
            // references at POC 2 and 4 and a current POC of 8, both lists come out as 4, 2, and
            // list 1 is changed to 2, 4.
            if (list == 1 && n > 1) {
                // Same as list 0: swap the first two entries of list 1.
                int n0 = 0;
                while (n0 < 32 && sl->ref_list[0][n0].parent)
                    n0++;
                int same = n0 == n;
                for (int i = 0; same && i < n; i++)
                    same = sl->ref_list[0][i].parent == sl->ref_list[1][i].parent ||
                           (frame_buffer(sl->ref_list[0][i].parent) &&
                            frame_buffer(sl->ref_list[0][i].parent) ==
                                frame_buffer(sl->ref_list[1][i].parent));
                if (same) {
                    KRH264RefEntry t = sl->ref_list[1][0];
                    sl->ref_list[1][0] = sl->ref_list[1][1];
                    sl->ref_list[1][1] = t;
                }
            }
        }
    } else {
        // Without POC sorting, the short-term references keep the order in which short_refs holds
        // them.
        int n = kr_h264_default_list_short(sl->ref_list[0], 48, h->short_refs, h->short_ref_count,
                                           structure);
        n += kr_h264_default_list_long(sl->ref_list[0] + n, 48 - n, h->long_refs, structure);
        if (n > 32)
            n = 32;
        for (int i = n; i < 32; i++)
            std::memset(&sl->ref_list[0][i], 0, sizeof(KRH264RefEntry));
    }

    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < sl->ref_count[list]; i++) {
            KRH264RefEntry *e = &sl->ref_list[list][i];
            if (e->parent && mismatching(h, e->parent)) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "Discarding mismatching reference\n");
                // An emptied entry is treated as missing, so kr_h264_build_ref_lists puts the
                // fallback in its place unless a modification fills it.
                std::memset(e, 0, sizeof(*e));
            }
        }
        // Taken after the discarding and before any modification, so the fallback is the first
        // default entry. It can itself be empty.
        h->fallback_ref[list] = sl->ref_list[list][0];
    }
}

int modify_list(KRH264Context *h, KRH264SliceContext *sl, int list)
{
    const int structure = h->picture_structure;
    const unsigned max_pic_num = (unsigned)sl->max_pic_num;
    // The prediction carries over from one short-term command to the next; long-term commands
    // leave it alone.
    unsigned pred = (unsigned)sl->curr_pic_num;
    for (int i = 0; i < sl->list_modification_count[list]; i++) {
        const unsigned op = sl->list_modifications[list][i].modification_idc;
        const unsigned val = sl->list_modifications[list][i].value;
        KRH264Picture *ref = nullptr;
        int parity = structure;
        int wanted;
        if (op < 2) {
            const unsigned abs = val + 1;
            // The largest value wraps to 0 when one is added and would pass the range test, hence
            // the separate check.
            if (abs > max_pic_num || val == UINT32_MAX) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "abs_diff_pic_num overflow\n");
                return NXERROR_INVALIDDATA;
            }
            // Unsigned wraparound plus the mask gives arithmetic modulo max_pic_num, which must be
            // a power of two. With 16, a prediction of 2 and a coded value of 4, subtracting 5
            // gives 13.
            pred = (op == 0 ? pred - abs : pred + abs) & (max_pic_num - 1);
            unsigned frame_num = pred;
            if (structure != KR_H264_PICT_FRAME) {
                // An even number names a field of the opposite parity: 10 means frame number 5,
                // other parity, and 11 means frame number 5, same parity.
                if (!(pred & 1))
                    parity ^= 3;
                frame_num = pred >> 1;
            }
            for (int j = h->short_ref_count - 1; j >= 0; j--) {
                KRH264Picture *p = h->short_refs[j];
                if ((unsigned)p->frame_num == frame_num && (p->reference & parity)) {
                    ref = p;
                    ref->pic_num = (int)pred;
                    break;
                }
            }
            wanted = (int)pred;
        } else {
            unsigned idx = val;
            if (structure != KR_H264_PICT_FRAME) {
                if (!(val & 1))
                    parity ^= 3;
                idx = val >> 1;
            }
            // Keeps the slot index in range before long_refs is read; an empty slot is handled
            // below as a missing reference.
            if (idx > 31) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "long_term_pic_idx overflow\n");
                return NXERROR_INVALIDDATA;
            }
            KRH264Picture *p = h->long_refs[idx];
            if (p && (p->reference & parity)) {
                ref = p;
                ref->pic_num = (int)val;
            }
            wanted = (int)val;
        }

        if (ref && mismatching(h, ref)) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "mismatching reference\n");
            ref = nullptr;
            if (explode(h))
                return NXERROR_INVALIDDATA;
            // The command still uses up position i: the entry there is overwritten without
            // shifting the rest, and the gap is filled later from the fallback.
            std::memset(&sl->ref_list[list][i], 0, sizeof(KRH264RefEntry));
            continue;
        }
        if (!ref) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "reference picture missing during reorder\n");
            if (explode(h))
                return NXERROR_INVALIDDATA;
            std::memset(&sl->ref_list[list][i], 0, sizeof(KRH264RefEntry));
            continue;
        }
        int j;
        // Finds the picture's existing entry at or after i, or stops at the last position. Moving
        // C to the front of A B C D gives C A B D; inserting an unlisted E gives E A B C, and D
        // drops out.
        for (j = i; j + 1 < sl->ref_count[list]; j++) {
            const KRH264RefEntry &e = sl->ref_list[list][j];
            // long_ref is compared too, because a long-term index can equal a short-term picture
            // number.
            if (e.parent && e.parent->long_ref == ref->long_ref && e.pic_num == wanted)
                break;
        }
        for (; j > i; j--)
            sl->ref_list[list][j] = sl->ref_list[list][j - 1];
        // make_split_entry would be wrong here: pic_num already holds the full field number, and
        // doubling it again would break the duplicate search of later commands.
        make_entry(&sl->ref_list[list][i], ref, parity);
        sl->ref_list[list][i].pic_num = ref->pic_num;
    }
    return 0;
}

} // namespace

// Expects the slice's counts and modification commands to have been read and the current picture
// to be set. Returns 0, or a negative value when a command is invalid or a missing reference
// cannot be replaced.
int kr_h264_build_ref_lists(KRH264Context *h, KRH264SliceContext *sl)
{
    build_default_lists(h, sl);

    for (int list = 0; list < sl->list_count; list++) {
        int ret = modify_list(h, sl, list);
        if (ret < 0)
            return ret;

        for (int i = 0; i < sl->ref_count[list]; i++) {
            KRH264RefEntry *e = &sl->ref_list[list][i];
            if (!e->parent ||
                (h->picture_structure == KR_H264_PICT_FRAME && (e->reference & 3) != 3)) {
                if (explode(h)) {
                    nx_log(h->codec_ctx, NX_LOG_ERROR, "Missing reference picture\n");
                    return NXERROR_INVALIDDATA;
                }
                nx_log(h->codec_ctx, NX_LOG_ERROR, "Missing reference picture, default is %d\n",
                       h->fallback_ref[list].poc);
                // Any replaced reference resets the whole POC history, not just one element.
                for (int k = 0; k < 16; k++)
                    h->recent_pocs[k] = INT_MIN;
                const KRH264RefEntry &fb = h->fallback_ref[list];
                // The fallback must pass the same test as the entry it replaces; otherwise the
                // slice fails even when errors are tolerated.
                if (fb.parent && (h->picture_structure != KR_H264_PICT_FRAME ||
                                  (fb.reference & 3) == 3))
                    *e = fb;
                else
                    return -1;
            }
            // The parent is non-null here: the entry either passed the check above or was just
            // replaced by a fallback with a parent.
            if (h->noref_gray > 0 && e->parent->gray_filled && h->has_non_gray_picture) {
                for (int k = 0; k < sl->list_count; k++) {
                    // Tries this list's own fallback first, then the other list's; for list 1 of
                    // two the order is 1, 0. If none qualifies, the gray entry stays.
                    const KRH264RefEntry &fb = h->fallback_ref[(list + k) % sl->list_count];
                    if (fb.parent && !fb.parent->gray_filled &&
                        (h->picture_structure != KR_H264_PICT_FRAME ||
                         (fb.reference & 3) == 3)) {
                        nx_log(h->codec_ctx, NX_LOG_DEBUG, "replacement of gray gap frame\n");
                        *e = fb;
                        break;
                    }
                }
            }
        }
    }

    // Runs last so that the field pairs inherit modifications and substitutes. Frame entry i gets
    // its top field at 16 + 2 * i and its bottom field right after, so entry 15 fills 46 and 47;
    // more than 16 frame entries would collide with the pairs.
    if (h->mbaff_frame) {
        for (int list = 0; list < sl->list_count; list++) {
            for (int i = 0; i < sl->ref_count[list]; i++) {
                const KRH264RefEntry &frame = sl->ref_list[list][i];
                KRH264RefEntry *field = &sl->ref_list[list][16 + 2 * i];
                for (int k = 0; k < 2; k++) {
                    field[k] = frame;
                    for (int p = 0; p < 3; p++) {
                        // The offset uses the frame's own linesize, as the field's copy is doubled
                        // just below.
                        if (k && field[k].data[p])
                            field[k].data[p] += frame.linesize[p];
                        field[k].linesize[p] *= 2;
                    }
                    field[k].reference = 1 + k;
                    field[k].poc = frame.parent ? frame.parent->field_poc[k] : 0;
                }
            }
        }
    }
    return 0;
}
