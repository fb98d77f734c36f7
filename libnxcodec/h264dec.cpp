// H.264 decoder context: per-stream tables and the reset of reference and
// output state used by flushes and stream changes.
#include "libnxcodec/h264dec.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Per-macroblock tables are read up to two rows above and one column left
// of the picture by the neighbour code: every table gets that many guard
// entries in front, and one spare row at the end.
size_t table_guard(const KRH264Context *h) { return 2 * (size_t)h->mb_stride + 1; }

size_t table_entries(const KRH264Context *h)
{
    return table_guard(h) + (size_t)h->mb_stride * (h->mb_height + 1);
}

template <typename T> T *alloc_table(const KRH264Context *h)
{
    auto *base = static_cast<T *>(nx_calloc(table_entries(h), sizeof(T)));
    return base ? base + table_guard(h) : nullptr;
}

template <typename T> void free_table(const KRH264Context *h, T *&table)
{
    if (table)
        nx_free(table - table_guard(h));
    table = nullptr;
}

} // namespace

void kr_h264_free_tables(KRH264Context *h)
{
    if (h->mb_slice_storage)
        nx_free(h->mb_slice_storage);
    h->mb_slice_storage = nullptr;
    h->mb_slice = nullptr;
    free_table(h, h->mb_to_block_index);
    free_table(h, h->mb_ring_index);
    free_table(h, h->mb_cbp);
    free_table(h, h->mb_nnz);
    free_table(h, h->mb_chroma_pred_mode);
    free_table(h, h->mb_direct_flags);
    nx_freep(&h->intra_mode_rings);
    nx_freep(&h->mvd_rings[0]);
    nx_freep(&h->mvd_rings[1]);
    for (int i = 0; h->slice_ctx && i < h->slice_ctx_count; i++) {
        KRH264SliceContext *sl = &h->slice_ctx[i];
        sl->intra_mode_ring = nullptr;
        sl->mvd_ring[0] = sl->mvd_ring[1] = nullptr;
    }
}

int kr_h264_alloc_stream_tables(KRH264Context *h)
{
    const size_t rows = 2 * (size_t)h->mb_stride * std::max(h->slice_ctx_count, 1);

    h->mb_slice_storage = static_cast<uint16_t *>(nx_malloc_array(table_entries(h), 2));
    h->mb_to_block_index = alloc_table<uint32_t>(h);
    h->mb_ring_index = alloc_table<uint32_t>(h);
    h->mb_cbp = alloc_table<uint16_t>(h);
    h->mb_nnz = alloc_table<uint8_t[48]>(h);
    h->mb_chroma_pred_mode = alloc_table<uint8_t>(h);
    h->mb_direct_flags = alloc_table<uint8_t[4]>(h);
    h->intra_mode_rings = static_cast<int8_t *>(nx_calloc(rows, 8));
    for (auto &ring : h->mvd_rings)
        ring = static_cast<uint8_t(*)[2]>(nx_calloc(rows, 16));
    if (!h->mb_slice_storage || !h->mb_to_block_index || !h->mb_ring_index || !h->mb_cbp ||
        !h->mb_nnz || !h->mb_chroma_pred_mode || !h->mb_direct_flags || !h->intra_mode_rings ||
        !h->mvd_rings[0] || !h->mvd_rings[1]) {
        kr_h264_free_tables(h);
        return NXERROR(ENOMEM);
    }

    std::fill_n(h->mb_slice_storage, table_entries(h), uint16_t{0xFFFF});
    h->mb_slice = h->mb_slice_storage + table_guard(h);

    for (int y = 0; y < h->mb_height; y++) {
        for (int x = 0; x < h->mb_width; x++) {
            const int xy = x + y * h->mb_stride;
            h->mb_to_block_index[xy] = 4u * (x + y * 4u * h->mb_width);
            h->mb_ring_index[xy] = 8u * (xy % (2 * h->mb_stride));
        }
    }

    if (h->slice_ctx && h->slice_ctx_count > 0) {
        h->slice_ctx[0].intra_mode_ring = h->intra_mode_rings;
        h->slice_ctx[0].mvd_ring[0] = h->mvd_rings[0];
        h->slice_ctx[0].mvd_ring[1] = h->mvd_rings[1];
    }
    return 0;
}

void kr_h264_flush_change(KRH264Context *h)
{
    h->picture_to_output = nullptr;
    h->last_output_poc = INT_MIN;
    h->last_frame_interlaced = 1;

    kr_h264_drop_all_refs(h);
    h->poc.prev_poc_msb = 1 << 16;
    h->poc.prev_poc_lsb = -1;
    h->poc.prev_frame_num_offset = 0;
    h->poc.prev_frame_num = -1;
    for (int &p : h->recent_pocs)
        p = INT_MIN;

    if (KRH264Picture *cur = h->cur_pic_ptr) {
        cur->reference = 0;
        int j = 0;
        for (int i = 0; h->output_queue[i]; i++)
            if (h->output_queue[i] != cur)
                h->output_queue[j++] = h->output_queue[i];
        while (h->output_queue[j])
            h->output_queue[j++] = nullptr;
    }

    h->first_field_pending = 0;
    h->picture_slice_count = 0;
    h->recovery_target_frame_num = -1;
    h->recovery_state = 0;
    h->memory_reset_pending = 1;
}

void kr_h264_update_poc_state(KRH264Context *h)
{
    KRH264POCState *pc = &h->poc;
    if (!h->non_reference) {
        pc->prev_poc_msb = pc->poc_msb;
        pc->prev_poc_lsb = pc->poc_lsb;
    }
    pc->prev_frame_num_offset = pc->frame_num_offset;
    pc->prev_frame_num = pc->frame_num;

    int reset = 0;
    for (int i = 0; h->mmco_explicit && i < h->mmco_count; i++)
        reset |= h->mmco[i].opcode == 5;
    if (!reset)
        return;
    // A memory reset restarts numbering after this picture: the next
    // picture counts from frame_num offset 0 and from this picture's POC
    // taken as 0 (its top field relative to the smaller field POC).
    pc->prev_frame_num_offset = 0;
    pc->prev_frame_num = 0;
    if (!h->non_reference) {
        pc->prev_poc_msb = 0;
        const KRH264Picture *cur = h->cur_pic_ptr;
        // A field is its own reference point.
        if (h->picture_structure != KR_H264_PICT_FRAME || !cur)
            pc->prev_poc_lsb = 0;
        else
            pc->prev_poc_lsb = cur->field_poc[0] - std::min(cur->field_poc[0], cur->field_poc[1]);
    }
}

void kr_h264_clamp_frame_num_gap(KRH264POCState *pc, const KRH264SPS *sps)
{
    if (pc->frame_num == pc->prev_frame_num)
        return;
    const int max_frame_num = 1 << sps->log2_max_frame_num;
    int prev = pc->prev_frame_num;
    if (prev > pc->frame_num)
        prev -= max_frame_num;
    // More missing pictures than references could hold would all be pushed
    // out again: synthesise only the last max_num_ref_frames of them.
    if (pc->frame_num - prev > sps->max_num_ref_frames) {
        prev = pc->frame_num - sps->max_num_ref_frames - 1;
        if (prev < 0)
            prev += max_frame_num;
        pc->prev_frame_num = prev;
    }
}
