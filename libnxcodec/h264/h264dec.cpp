// H.264 decoder context: the decoder's descriptor and lifecycle, packet
// decoding with its NAL dispatch, per-stream tables and the reset of
// reference and output state used by flushes and stream changes.
#include "libnxcodec/h264/h264dec.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/version.h"

namespace {

// Per-macroblock tables are read up to two rows above and one column left
// of the picture by the neighbour code: every table gets that many guard
// entries in front (h->table_guard, set with the allocation), and one
// spare row at the end.
size_t guard_entries(const KRH264Context *h) { return 2 * (size_t)h->mb_stride + 1; }

// The size in entries of one guarded table: the guard in front, the picture's rows and one spare
// row. With mb_stride 121 and mb_height 68 the guard is 2 * 121 + 1 = 243 and the total 243 + 121
// * 69 = 8592.
size_t table_entries(const KRH264Context *h)
{
    return guard_entries(h) + (size_t)h->mb_stride * (h->mb_height + 1);
}

// The returned pointer is already past the guard, so entry 0 is macroblock (0, 0) and negative
// indexes down to -(2 * mb_stride + 1) are valid. It is not the address of the allocation: it has
// to go back through free_table, not to nx_free. Entries start zeroed.
template <typename T> T *alloc_table(const KRH264Context *h)
{
    auto *base = static_cast<T *>(nx_calloc(table_entries(h), sizeof(T)));
    return base ? base + guard_entries(h) : nullptr;
}

// Freed by the guard the table was made with, whatever the geometry now.
template <typename T> void free_table(const KRH264Context *h, T *&table)
{
    // Without this test a null table would turn into a non-null address once the guard is
    // subtracted, and nx_free would be given a pointer that was never allocated.
    if (table)
        nx_free(table - h->table_guard);
    table = nullptr;
}

} // namespace

// Releases whatever kr_h264_alloc_stream_tables managed to build, so it also serves as that
// function's failure path. Every pointer is nulled as it goes, which lets flush and close call it
// again on a context without tables.
void kr_h264_free_tables(KRH264Context *h)
{
    if (h->mb_slice_storage)
        nx_free(h->mb_slice_storage);
    h->mb_slice_storage = nullptr;
    // mb_slice points into mb_slice_storage, so it is cleared and never freed by itself.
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
    nx_free(const_cast<int *>(h->er.mb_index2xy));
    h->er.mb_index2xy = nullptr;
    nx_freep(&h->er.error_status_table);
    nx_freep(&h->er.scratch);
    nx_freep(&h->er.dc_values_base);
    h->er.dc_values[0] = h->er.dc_values[1] = h->er.dc_values[2] = nullptr;
    nx_buffer_pool_uninit(&h->qp_table_pool);
    nx_buffer_pool_uninit(&h->mb_type_pool);
    nx_buffer_pool_uninit(&h->motion_val_pool);
    nx_buffer_pool_uninit(&h->ref_index_pool);
    // Runs while slice_ctx still exists, which is why close calls this function before freeing the
    // contexts. The ring pointers are borrowed from the shared rings freed above and are only
    // cleared; the scratch buffers belong to each context. Their sizes drop to 0 with them, so
    // that no size outlives the buffer it describes.
    for (int i = 0; h->slice_ctx && i < h->slice_ctx_count; i++) {
        KRH264SliceContext *sl = &h->slice_ctx[i];
        sl->intra_mode_ring = nullptr;
        sl->mvd_ring[0] = sl->mvd_ring[1] = nullptr;
        nx_freep(&sl->bipred_scratch);
        nx_freep(&sl->edge_scratch);
        nx_freep(&sl->unfiltered_top_rows[0]);
        nx_freep(&sl->unfiltered_top_rows[1]);
        sl->bipred_scratch_size = sl->edge_scratch_size = sl->unfiltered_top_rows_size = 0;
    }
}

// Needs mb_width, mb_height, mb_stride and slice_ctx_count in place. Earlier tables are
// overwritten, not released, so kr_h264_free_tables has to run before a second call. Returns 0, or
// a negative code with everything freed again.
int kr_h264_alloc_stream_tables(KRH264Context *h)
{
    // Two macroblock rows for each slice context. Every macroblock takes 8 intra mode bytes and,
    // for each list, 8 pairs of bytes (16 bytes). With mb_stride 121 and 4 contexts that is 968
    // macroblocks: 7744 bytes of modes and 15488 bytes for each mvd ring.
    const size_t rows = 2 * (size_t)h->mb_stride * std::max(h->slice_ctx_count, 1);
    // Stored before the first table is made, because the failure path below already frees tables
    // by this value.
    h->table_guard = guard_entries(h);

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

    // 0xFFFF marks a macroblock that no slice has covered; paint_undecoded searches for it. The
    // guard entries and the spare row get the same mark, so positions outside the picture read as
    // undecoded too.
    std::fill_n(h->mb_slice_storage, table_entries(h), uint16_t{0xFFFF});
    h->mb_slice = h->mb_slice_storage + guard_entries(h);

    for (int y = 0; y < h->mb_height; y++) {
        for (int x = 0; x < h->mb_width; x++) {
            const int xy = x + y * h->mb_stride;
            // Index of the macroblock's top left 4x4 block in a plane 4 * mb_width blocks wide,
            // without the padding of mb_stride. With mb_width 120, macroblock (2, 1) gives 4 * (2
            // + 480) = 1928: four block rows of 480, then 8 blocks.
            h->mb_to_block_index[xy] = 4u * (x + y * 4u * h->mb_width);
            // The rings keep two macroblock rows, so rows of equal parity share their slots. With
            // mb_stride 121, macroblock (5, 3) has xy 368, and 368 % 242 = 126 gives 1008, the
            // same slot as (5, 1). Data from the row above is still there; data from two rows
            // above is overwritten.
            h->mb_ring_index[xy] = 8u * (xy % (2 * h->mb_stride));
        }
    }

    if (h->slice_ctx && h->slice_ctx_count > 0) {
        h->slice_ctx[0].intra_mode_ring = h->intra_mode_rings;
        h->slice_ctx[0].mvd_ring[0] = h->mvd_rings[0];
        h->slice_ctx[0].mvd_ring[1] = h->mvd_rings[1];
    }

    // Concealment works on the same geometry; its decoding-order index
    // maps to the padded macroblock index (one entry past the end).
    KRERContext *er = &h->er;
    // The concealment index counts mb_width macroblocks to a row, while the tables step by
    // mb_stride; index2xy translates between the two.
    const int mb_num = h->mb_width * h->mb_height;
    auto *index2xy = static_cast<int *>(nx_malloc_array((size_t)mb_num + 1, sizeof(int)));
    if (!index2xy) {
        kr_h264_free_tables(h);
        return NXERROR(ENOMEM);
    }
    for (int y = 0; y < h->mb_height; y++)
        for (int x = 0; x < h->mb_width; x++)
            index2xy[x + y * h->mb_width] = x + y * h->mb_stride;
    // The extra entry lets a range end at mb_num without reading past the array. With 120 x 68
    // macroblocks and mb_stride 121, entry 8160 is 67 * 121 + 120 = 8227, one past the last
    // macroblock's 8226.
    index2xy[mb_num] = (h->mb_height - 1) * h->mb_stride + h->mb_width;
    er->codec_ctx = h->codec_ctx;
    er->opaque = h;
    er->mb_width = h->mb_width;
    er->mb_height = h->mb_height;
    er->mb_stride = h->mb_stride;
    er->mb_num = mb_num;
    er->b8_stride = 2 * h->mb_width + 1;
    er->mb_index2xy = index2xy;
    er->quarter_sample = 1;
    er->decode_mb = kr_h264_er_decode_mb;
    // DC planes of concealment: luma per 8x8 block with a spare row and
    // column, then Cb and Cr per macroblock.
    const size_t big = (size_t)h->mb_stride * (h->mb_height + 1);
    // With mb_width 120 and mb_height 68 the luma plane is 241 * 137 = 33017 entries. All three
    // planes share one allocation, so only dc_values_base may be freed.
    const size_t luma = (size_t)(2 * h->mb_width + 1) * (2 * h->mb_height + 1);
    auto *dc = static_cast<int16_t *>(nx_malloc_array(luma + 2 * big, sizeof(int16_t)));
    if (!dc) {
        kr_h264_free_tables(h);
        return NXERROR(ENOMEM);
    }
    // In the scale of the DC values, 8 times the block mean, 1024 stands for a mean of 128 when
    // dc_shift is 0.
    std::fill_n(dc, luma + 2 * big, int16_t{1024});
    // Skips the spare row of 2 * mb_width + 1 entries and one spare column, so that the left and
    // upper neighbours of block (0, 0) are valid entries. The chroma planes get the same margin
    // from mb_stride + 1.
    er->dc_values[0] = dc + 2 * h->mb_width + 2;
    er->dc_values[1] = dc + luma + h->mb_stride + 1;
    er->dc_values[2] = er->dc_values[1] + big;
    er->dc_values_base = dc;
    // Comes last because kr_er_init sizes its own tables from the geometry stored in er above.
    const int ret = kr_er_init(er);
    if (ret < 0) {
        kr_h264_free_tables(h);
        return ret;
    }
    return 0;
}

// Forgets numbering, references and recovery state, so that the next picture is treated like the
// first of a stream. Init and flush both use it. Apart from the current picture, queued pictures
// stay in output_queue; a caller that wants the queue empty clears it first, as
// kr_h264_decode_flush does.
void kr_h264_flush_change(KRH264Context *h)
{
    h->picture_to_output = nullptr;
    h->last_output_poc = INT_MIN;
    h->last_frame_interlaced = 1;

    kr_h264_drop_all_refs(h);
    h->poc.prev_poc_msb = 1 << 16;
    h->poc.prev_poc_lsb = -1;
    h->poc.prev_frame_num_offset = 0;
    // frame_num is never negative, so -1 equals no picture's number. The IDR reset in
    // decode_nal_units restores the same values except this one, which it sets to 0.
    h->poc.prev_frame_num = -1;
    for (int &p : h->recent_pocs)
        p = INT_MIN;

    // Removes the unfinished picture from the null-terminated queue and closes the gap in order.
    // For A, cur, B the first loop leaves A, B, B, and the second one clears the surplus B. Both
    // loops stop at the terminator, so the queue must always keep one null entry.
    if (KRH264Picture *cur = h->cur_pic_ptr) {
        cur->reference = 0;
        int j = 0;
        for (int i = 0; h->output_queue[i]; i++)
            if (h->output_queue[i] != cur)
                h->output_queue[j++] = h->output_queue[i];
        while (h->output_queue[j])
            h->output_queue[j++] = nullptr;
    }
    if (h->concealment_pic)
        kr_h264_picture_unref(h->concealment_pic);

    h->first_field_pending = 0;
    h->picture_slice_count = 0;
    h->recovery_target_frame_num = -1;
    h->recovery_state = 0;
    h->memory_reset_pending = 1;
}

// Hands the numbering of the picture just decoded to the next one as its prev_ values. Only a
// reference picture moves the POC base, whereas frame_num and its offset follow every picture.
void kr_h264_update_poc_state(KRH264Context *h)
{
    KRH264POCState *pc = &h->poc;
    if (!h->non_reference) {
        pc->prev_poc_msb = pc->poc_msb;
        pc->prev_poc_lsb = pc->poc_lsb;
    }
    pc->prev_frame_num_offset = pc->frame_num_offset;
    pc->prev_frame_num = pc->frame_num;

    // Memory management commands count only when they were sent explicitly. Opcode 5 is the H.264
    // command that drops all references and restarts the numbering.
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
        // For a frame with field POCs 12 (top) and 10 (bottom) the base becomes 12 - 10 = 2; with
        // 10 and 12 it is 0. A non-reference picture leaves the base as it was.
        pc->prev_poc_msb = 0;
        const KRH264Picture *cur = h->cur_pic_ptr;
        // A field is its own reference point.
        if (h->picture_structure != KR_H264_PICT_FRAME || !cur)
            pc->prev_poc_lsb = 0;
        else
            pc->prev_poc_lsb = cur->field_poc[0] - std::min(cur->field_poc[0], cur->field_poc[1]);
    }
}

// Moves prev_frame_num forward when the gap is longer than the reference list. With
// log2_max_frame_num 4, 4 references, prev 10 and frame_num 2, prev wraps to 10 - 16 = -6 and the
// distance is 8. The new prev is 2 - 4 - 1 = -3, wrapped to 13, which leaves 14, 15, 0 and 1 to
// fill in. A gap that fits is left alone.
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

void kr_h264_init_slice_tables(KRH264Context *h, KRH264SliceContext *sl)
{
    // The right neighbours of blocks 5, 7 and 13 are never available.
    for (int list = 0; list < 2; list++) {
        sl->ref_grid[list][16] = -2;
        sl->ref_grid[list][24] = -2;
        sl->ref_grid[list][32] = -2;
    }
    // All slice contexts report into the decoder's single concealment context, which is why its
    // error_count needs atomic updates under slice threads.
    sl->er = &h->er;
}

namespace {

// The picture records of the decoder own their frame objects for life.
int init_picture(KRH264Picture *pic)
{
    // On failure a frame that was allocated stays in the record; free_picture releases it when the
    // decoder is closed.
    pic->f = nx_frame_alloc();
    pic->grain_frame = nx_frame_alloc();
    if (!pic->f || !pic->grain_frame)
        return NXERROR(ENOMEM);
    pic->tf.f = pic->f;
    return 0;
}

// The buffers are unreferenced first, while the frame objects that hold them still exist.
void free_picture(KRH264Picture *pic)
{
    kr_h264_picture_unref(pic);
    nx_frame_free(&pic->f);
    nx_frame_free(&pic->grain_frame);
}

// The CAVLC tables are shared by all decoders of the process; the flag has them built once even
// when several contexts are opened at the same time.
std::once_flag cavlc_once;

} // namespace

// Error returns leave partly built state behind. The descriptor sets KR_CODEC_CAP_INIT_CLEANUP for
// this, and kr_h264_decode_close copes with a missing concealment_pic and a slice_ctx_count of 0.
int kr_h264_decode_init(NXCodecContext *avctx)
{
    auto *h = static_cast<KRH264Context *>(avctx->priv_data);

    h->ctx_chroma_format_idc = -1;
    h->codec_ctx = avctx;
    h->requested_width = avctx->width;
    h->requested_height = avctx->height;
    h->workaround_flags = avctx->bug;
    h->poc.prev_poc_msb = 1 << 16;
    h->poc.prev_frame_num = -1;
    h->sei.common.frame_packing.arrangement_cancel_flag = -1;
    h->sei.common.x264_build = -1;
    h->last_output_poc = INT_MIN;
    h->recovery_target_frame_num = -1;
    h->recovery_state = 0;
    for (int &p : h->recent_pocs)
        p = INT_MIN;
    kr_h264_sei_reset(&h->sei);

    // With frame threads a picture's error flags live in a reference-counted int from this pool,
    // which mark_decode_error updates atomically. Otherwise the flags go straight into the frame.
    if (avctx->active_thread_type & NX_THREAD_FRAME) {
        h->error_flags_pool = nx_buffer_pool_init(sizeof(int), nx_buffer_allocz);
        if (!h->error_flags_pool)
            return NXERROR(ENOMEM);
    }

    // One context unless slice threads are active, and never fewer than one, since decoding and
    // concealment use slice_ctx[0] without a check.
    h->slice_ctx_count = avctx->active_thread_type & NX_THREAD_SLICE ? avctx->threads : 1;
    if (h->slice_ctx_count < 1)
        h->slice_ctx_count = 1;
    h->slice_ctx = static_cast<KRH264SliceContext *>(
        nx_calloc((size_t)h->slice_ctx_count, sizeof(KRH264SliceContext)));
    if (!h->slice_ctx) {
        h->slice_ctx_count = 0;
        return NXERROR(ENOMEM);
    }

    for (KRH264Picture &p : h->dpb)
        if (init_picture(&p) < 0)
            return NXERROR(ENOMEM);
    if (init_picture(&h->cur_pic) < 0)
        return NXERROR(ENOMEM);
    h->concealment_pic = static_cast<KRH264Picture *>(nx_mallocz(sizeof(KRH264Picture)));
    if (!h->concealment_pic || init_picture(h->concealment_pic) < 0)
        return NXERROR(ENOMEM);
    for (int i = 0; i < h->slice_ctx_count; i++)
        h->slice_ctx[i].h = h;

    std::call_once(cavlc_once, kr_h264_cavlc_init_tables);

    // A worker copy does not parse the extradata again. Broken extradata stops the opening only
    // under NX_EF_EXPLODE, because SPS and PPS units can still arrive inside the packets.
    if (!avctx->internal->is_worker_copy && avctx->extradata_size > 0 && avctx->extradata) {
        const int ret = kr_h264_read_extradata(avctx->extradata, avctx->extradata_size, &h->ps,
                                               &h->is_avc, &h->nal_length_size,
                                               avctx->err_detect, avctx);
        if (ret < 0) {
            const bool explode = avctx->err_detect & NX_EF_EXPLODE;
            nx_log(avctx, explode ? NX_LOG_ERROR : NX_LOG_WARNING,
                   "Error decoding the extradata\n");
            if (explode)
                return ret;
        }
    }

    // Raises the reorder delay before the first picture when the SPS states one, and never lowers
    // it: num_reorder_frames 2 turns has_b_frames 0 into 2 but leaves a 4 set by the caller.
    const KRH264SPS *sps = h->ps.active_sps;
    if (sps && sps->bitstream_restriction_flag && avctx->has_b_frames < sps->num_reorder_frames)
        avctx->has_b_frames = sps->num_reorder_frames;

    kr_h264_flush_change(h);

    // -1 is the option's default and means automatic. Slice threads turn it into 0; otherwise it
    // stays -1, which counts as enabled wherever enable_er is tested for non-zero.
    if (h->enable_er < 0 && (avctx->active_thread_type & NX_THREAD_SLICE))
        h->enable_er = 0;
    if (h->enable_er && (avctx->active_thread_type & NX_THREAD_SLICE))
        nx_log(avctx, NX_LOG_WARNING,
               "Error resilience with slice threads is enabled. It is unsafe and unsupported "
               "and may crash. Use it at your own risk\n");
    return 0;
}

// The order matters: references are dropped while the picture records exist, and the tables go
// before slice_ctx, because freeing them walks the slice contexts. active_pps holds a counted
// reference and is released; active_sps is only cleared.
int kr_h264_decode_close(NXCodecContext *avctx)
{
    auto *h = static_cast<KRH264Context *>(avctx->priv_data);

    kr_h264_drop_all_refs(h);
    kr_h264_free_tables(h);
    for (KRH264Picture &p : h->dpb)
        free_picture(&p);
    std::memset(h->output_queue, 0, sizeof(h->output_queue));
    h->cur_pic_ptr = nullptr;
    nx_buffer_pool_uninit(&h->error_flags_pool);
    nx_freep(&h->slice_ctx);
    h->slice_ctx_count = 0;
    kr_h264_sei_reset(&h->sei);
    nx_refstruct_unref(&h->ps.active_pps);
    h->ps.active_sps = nullptr;
    kr_h264_free_param_sets(&h->ps);
    kr_h2645_packet_uninit(&h->pkt);
    free_picture(&h->cur_pic);
    if (h->concealment_pic) {
        free_picture(h->concealment_pic);
        nx_freep(&h->concealment_pic);
    }
    return 0;
}

// For a seek: drops all pictures and output but keeps the parameter sets in ps, so decoding can
// resume without new ones. The queue is cleared before the pictures are unreferenced, so that no
// entry is left pointing at an emptied record. The tables go too, and context_ready 0 records that
// they have to be built again.
void kr_h264_decode_flush(NXCodecContext *avctx)
{
    auto *h = static_cast<KRH264Context *>(avctx->priv_data);

    std::memset(h->output_queue, 0, sizeof(h->output_queue));
    kr_h264_flush_change(h);
    kr_h264_sei_reset(&h->sei);
    for (KRH264Picture &p : h->dpb)
        kr_h264_picture_unref(&p);
    h->cur_pic_ptr = nullptr;
    kr_h264_picture_unref(&h->cur_pic);
    h->mb_y = 0;
    h->has_non_gray_picture = 0;
    kr_h264_free_tables(h);
    h->context_ready = 0;
}

int kr_h264_has_reorder_frames(const NXCodecContext *avctx)
{
    const auto *h = static_cast<const KRH264Context *>(avctx->priv_data);
    const KRH264SPS *sps = h ? h->ps.active_sps : nullptr;
    return sps ? sps->num_reorder_frames : 0;
}

// y and height arrive in rows of the picture being decoded, so those of a field are doubled to
// frame rows. For a 1080-row video, field rows 528 to 543 become y 1056 and height 32, and the
// height is then cut to 1080 - 1056 = 24 so that the callback never sees rows below the visible
// picture.
void kr_h264_deliver_band(KRH264Context *h, KRH264SliceContext *, int y, int height)
{
    NXCodecContext *avctx = h->codec_ctx;
    if (!avctx->draw_horiz_band || !h->cur_pic_ptr)
        return;
    const NXFrame *src = h->cur_pic.f;
    if (h->picture_structure != KR_H264_PICT_FRAME) {
        if (h->first_field_pending && !(avctx->slice_flags & 2))
            return;
        y <<= 1;
        height <<= 1;
    }
    height = std::min(height, avctx->height - y);
    int offset[8] = {};
    int vshift = 0, hshift = 0;
    nx_pix_fmt_get_chroma_sub_sample(avctx->pix_fmt, &hshift, &vshift);
    offset[0] = y * src->linesize[0];
    offset[1] = offset[2] = (y >> vshift) * src->linesize[1];
    avctx->draw_horiz_band(avctx, src, offset, y, h->picture_structure, height);
}

namespace {

// True when the packet is a whole avcC record rather than NAL units.
bool is_avcc_record(const uint8_t *buf, int size)
{
    // Reading buf[5] relies on the caller having checked for at least 9 bytes. The low five bits
    // are the number of SPS entries, each a 16-bit length followed by the unit.
    const int sps_count = buf[5] & 0x1f;
    if (!sps_count)
        return false;
    int p = 6;
    for (int i = 0; i < sps_count; i++) {
        if (p + 2 > size)
            return false;
        const int len = NX_RB16(buf + p);
        // The length is tested before the unit's first byte is read. The mask 0x9f keeps the
        // forbidden bit and the unit type but drops nal_ref_idc, so 0x67 and 0x27 both pass as an
        // SPS, while a set top bit is refused.
        if (p + len + 2 > size || (len > 0 && (buf[p + 2] & 0x9f) != 7) || len == 0)
            return false;
        p += len + 2;
    }
    if (p >= size)
        return false;
    const int pps_count = buf[p++];
    if (!pps_count)
        return false;
    for (int i = 0; i < pps_count; i++) {
        if (p + 2 > size)
            return false;
        const int len = NX_RB16(buf + p);
        if (p + len + 2 > size || len == 0 || (buf[p + 2] & 0x9f) != 8)
            return false;
        p += len + 2;
    }
    // Bytes after the last PPS are not examined, so a record with trailing fields still passes.
    return true;
}

bool explode(const NXCodecContext *avctx) { return avctx->err_detect & NX_EF_EXPLODE; }

// Reads slice_type of a slice NAL unit without touching decoder state:
// picture-type code, or -1 when the unit cannot be read.
int peek_slice_type(const KRH2645NAL *nal, unsigned *first_mb)
{
    // Works on a copy of the reader, so the real slice parser still starts at the first bit. The
    // header opens with first_mb_in_slice, then slice_type.
    KRBitReader gb = nal->gb;
    *first_mb = kr_br_read_ue_long(&gb);
    unsigned type = kr_br_read_ue31(&gb);
    if (type > 9)
        type = 0;
    if (type > 4)
        type -= 5;
    static constexpr int kCodes[5] = {KR_H264_SLICE_P, KR_H264_SLICE_B, KR_H264_SLICE_I,
                                      KR_H264_SLICE_SP, KR_H264_SLICE_SI};
    return kCodes[type];
}

// first_mb_in_slice of the slice unit after unit i when it belongs to the
// same picture (a unit at 0, or one after a unit that only comes before an
// access unit's first slice, starts the next one), else -1.
int next_slice_first_mb(const KRH264Context *h, int i)
{
    for (int j = i + 1; j < h->pkt.nal_count; j++) {
        const KRH2645NAL *nal = &h->pkt.nals[j];
        if ((nal->type >= 6 && nal->type <= 9) || (nal->type >= 14 && nal->type <= 18))
            return -1;
        if (nal->type != 1 && nal->type != 5)
            continue;
        unsigned first_mb = 0;
        peek_slice_type(nal, &first_mb);
        // The cap keeps a huge value from turning negative in the conversion to int, where it
        // could be taken for the "none" result of -1.
        return first_mb ? (int)std::min(first_mb, 1u << 24) : -1;
    }
    return -1;
}

// Frame threads: whether a slice unit of the packet starts at or before
// an earlier one of its picture (a repeated or reordered slice), which
// would rewrite rows already decoded.
bool slices_out_of_order(const KRH264Context *h)
{
    // Starts 0, 40, 80 are in order and 0, 40, 40 are not. In 0, 40, 0, 30 the second 0 begins
    // another picture or field and resets the comparison, so that packet passes.
    bool any = false;
    unsigned last = 0;
    for (int i = 0; i < h->pkt.nal_count; i++) {
        const KRH2645NAL *nal = &h->pkt.nals[i];
        if (nal->type != 1 && nal->type != 5)
            continue;
        unsigned first_mb = 0;
        peek_slice_type(nal, &first_mb);
        if (first_mb && any && first_mb <= last)
            return true;
        any = true;
        last = first_mb;
    }
    return false;
}

// Index of the last NAL unit the next frame thread needs, and whether
// every slice of the packet is intra. Negative on a refused unit (checked
// only for frame threads).
int scan_packet(KRH264Context *h, int *intra_only, bool check)
{
    NXCodecContext *avctx = h->codec_ctx;
    // needed moves to each parameter set and to each slice that starts a picture or changes the
    // unit type. For SPS, PPS, slice at 0, slice at 40 it ends as 2: after the first slice nothing
    // in the packet changes what the next frame thread has to copy.
    int needed = 0, first_slice_type = 0;
    *intra_only = 1;
    for (int i = 0; i < h->pkt.nal_count; i++) {
        const KRH2645NAL *nal = &h->pkt.nals[i];
        switch (nal->type) {
        case 7:
        case 8: needed = i; break;
        case 1:
        case 2:
        case 5: {
            if (nal->size <= 1 || nal->size > 268435392) {
                if (!check)
                    break;
                nx_log(avctx, NX_LOG_ERROR, "Invalid zero-sized VCL NAL unit\n");
                if (explode(avctx))
                    return NXERROR_INVALIDDATA;
                break;
            }
            unsigned first_mb = 0;
            const int type = peek_slice_type(nal, &first_mb);
            if (!first_slice_type || first_mb == 0 || nal->type != first_slice_type)
                needed = i;
            if (!first_slice_type)
                first_slice_type = nal->type;
            if ((type & 3) != KR_H264_SLICE_I)
                *intra_only = 0;
            break;
        }
        default: break;
        }
    }
    return needed;
}

void log_green_metadata(NXCodecContext *avctx, const KRH264GreenMetadata &g)
{
    nx_log(avctx, NX_LOG_DEBUG, "Green Metadata Info SEI message\n");
    nx_log(avctx, NX_LOG_DEBUG, "  green_metadata_type: %d\n", g.green_metadata_type);
    if (g.green_metadata_type == 0) {
        nx_log(avctx, NX_LOG_DEBUG, "  green_metadata_period_type: %d\n", g.period_type);
        if (g.period_type == 2)
            nx_log(avctx, NX_LOG_DEBUG, "  green_metadata_num_seconds: %d\n", g.num_seconds);
        else if (g.period_type == 3)
            nx_log(avctx, NX_LOG_DEBUG, "  green_metadata_num_pictures: %d\n", g.num_pictures);
        nx_log(avctx, NX_LOG_DEBUG, "  SEI GREEN Complexity Metrics: %f %f %f %f\n",
               g.percent_non_zero_macroblocks / 255.0, g.percent_intra_coded_macroblocks / 255.0,
               g.percent_six_tap_filtering / 255.0,
               g.percent_alpha_point_deblocking_instance / 255.0);
    } else if (g.green_metadata_type == 1) {
        nx_log(avctx, NX_LOG_DEBUG, "  xsd_metric_type: %d\n", g.xsd_metric_type);
        if (g.xsd_metric_type == 0)
            nx_log(avctx, NX_LOG_DEBUG, "  xsd_metric_value: %f\n", g.xsd_metric_value / 100.0);
    }
}

void mark_decode_error(KRH264Context *h, int flags)
{
    // The flags go where the picture keeps them: the shared int when it has one, else the frame.
    // Relaxed order is enough for the shared int, since the bits only accumulate and publish no
    // other data. Without a current picture the error is dropped.
    KRH264Picture *cur = h->cur_pic_ptr;
    if (!cur)
        return;
    if (cur->error_flags_ref)
        __atomic_fetch_or(reinterpret_cast<int *>(cur->error_flags_ref->data), flags,
                          __ATOMIC_RELAXED);
    else
        cur->f->decode_error_flags |= flags;
}

// Concealment of the frame's damaged macroblocks, from the first slice's
// references or, when it has none, from the picture kept at the last
// reference reset.
void conceal_frame(KRH264Context *h)
{
    // The slice jobs must have finished, because this reads the first context's reference lists
    // and the picture's motion data.
    KRH264SliceContext *sl = &h->slice_ctx[0];
    KRH264Picture *kept = h->concealment_pic;
    const bool use_kept = kept && kept->f && kept->f->buf[0] && !sl->ref_count[0];
    KRERContext *er = &h->er;

    kr_h264_fill_er_picture(&er->cur_pic, &h->cur_pic);
    if (use_kept) {
        kr_h264_fill_er_picture(&er->last_pic, kept);
        // The redraw callback addresses its source as an index into list 0, so the kept picture is
        // lent to entry 0 while concealment runs. It is cleared afterwards, since concealment_pic
        // is unreferenced at the end of the packet and the entry would dangle.
        KRH264RefEntry &e = sl->ref_list[0][0];
        for (int i = 0; i < 3; i++) {
            e.data[i] = kept->f->data[i];
            e.linesize[i] = kept->f->linesize[i];
        }
        e.reference = kept->reference;
        e.parent = kept;
    } else if (sl->ref_count[0] && sl->ref_list[0][0].parent) {
        kr_h264_fill_er_picture(&er->last_pic, sl->ref_list[0][0].parent);
    } else {
        kr_h264_fill_er_picture(&er->last_pic, nullptr);
    }
    if (sl->ref_count[1] && sl->ref_list[1][0].parent)
        kr_h264_fill_er_picture(&er->next_pic, sl->ref_list[1][0].parent);
    else
        kr_h264_fill_er_picture(&er->next_pic, nullptr);

    // A local variable collects the result so that mark_decode_error can put it in the right
    // place; with a null pointer kr_er_frame_end would write to the frame's own flags.
    int flags = 0;
    kr_er_frame_end(er, &flags);
    if (flags)
        mark_decode_error(h, flags);
    if (use_kept)
        sl->ref_list[0][0] = KRH264RefEntry{};
}

// Without concealment, the macroblocks of a frame that no slice decoded
// are painted mid-grey: their samples would otherwise be whatever the
// buffer last held.
void paint_undecoded(KRH264Context *h)
{
    const NXFrame *f = h->cur_pic.f;
    const NXPixFmtDescriptor *d = f ? nx_pix_fmt_desc_get((NXPixelFormat)f->format) : nullptr;
    if (!d || !f->data[0])
        return;
    // Half of the sample range: 128 at 8 bits, 512 at 10 bits.
    const int grey = 1 << (d->comp[0].depth - 1);
    for (int mb_y = 0; mb_y < h->mb_height; mb_y++) {
        // The slice jobs are done: plain loads, a row at a time.
        const uint16_t *slices = h->mb_slice + (ptrdiff_t)mb_y * h->mb_stride;
        if (std::find(slices, slices + h->mb_width, uint16_t{0xFFFF}) == slices + h->mb_width)
            continue;
        for (int mb_x = 0; mb_x < h->mb_width; mb_x++) {
            if (slices[mb_x] != 0xFFFF)
                continue;
            // Stops at the first missing plane, so a picture with luma only is handled too. Chroma
            // blocks are 8 x 8 in 4:2:0 and 8 x 16 in 4:2:2.
            for (int p = 0; p < 3 && f->data[p]; p++) {
                const int w = p ? 16 >> d->log2_chroma_w : 16;
                const int hgt = p ? 16 >> d->log2_chroma_h : 16;
                for (int y = 0; y < hgt; y++) {
                    // linesize is in bytes already, so only the column is scaled by pixel_shift:
                    // macroblock 3 of a chroma plane 8 samples wide starts at byte 24, or 48 with
                    // 16-bit samples.
                    uint8_t *row = f->data[p] + (ptrdiff_t)(mb_y * hgt + y) * f->linesize[p] +
                                   ((ptrdiff_t)mb_x * w << h->pixel_shift);
                    if (h->pixel_shift)
                        std::fill_n(reinterpret_cast<uint16_t *>(row), w, (uint16_t)grey);
                    else
                        std::memset(row, grey, (size_t)w);
                }
            }
        }
    }
}

// Splits the packet, scans it ahead for threading, then takes the units in order: slices are
// queued and run in batches, parameter sets and SEI update the context. Only after the last batch
// come concealment or painting and the final progress report. Returns buf_size or a negative
// error.
int decode_nal_units(KRH264Context *h, const uint8_t *buf, int buf_size)
{
    NXCodecContext *avctx = h->codec_ctx;
    const bool chunks = avctx->flags2 & NX_CODEC_FLAG2_CHUNKS;
    int ret = 0;

    h->packet_has_slice = 0;
    h->nal_unit_type = 0;
    // Outside chunk mode a packet starts a new picture, unless the second field of the last one is
    // still due. In chunk mode the picture and its slice count carry over from packet to packet.
    if (!chunks) {
        h->picture_slice_count = 0;
        if (!h->first_field_pending)
            h->cur_pic_ptr = nullptr;
        if (!h->first_field_pending)
            kr_h264_sei_reset(&h->sei);
    }

    // A first word of 1 is either a start code or the length of a one-byte unit. In the second
    // case the next length would sit at byte 5; if that value exceeds the packet, the data uses
    // start codes. A first word above 1 that fits in the packet is taken as a length.
    if (h->nal_length_size == 4) {
        if (buf_size > 8 && NX_RB32(buf) == 1 && NX_RB32(buf + 5) > (unsigned)buf_size)
            h->is_avc = 0;
        else if (buf_size > 3 && NX_RB32(buf) > 1 && NX_RB32(buf) <= (unsigned)buf_size)
            h->is_avc = 1;
    }

    ret = kr_h2645_packet_split(&h->pkt, buf, buf_size, avctx, h->nal_length_size,
                                NX_CODEC_ID_H264, h->is_avc ? KR_H2645_FLAG_IS_NALFF : 0);
    if (ret < 0) {
        nx_log(avctx, NX_LOG_ERROR, "Error splitting the input into NAL units.\n");
        return ret;
    }

    int intra_only = 1;
    const bool frame_threads = avctx->active_thread_type & NX_THREAD_FRAME;
    int needed = scan_packet(h, &intra_only, frame_threads);
    if (needed < 0)
        return needed;
    if (!frame_threads)
        needed = 0;
    h->access_unit_intra_only = intra_only;
    // With frame threads, rows are published as they are decoded unless a
    // slice may rewrite them or strict checks may throw a decoded slice
    // back to concealment; then only once the packet is done.
    h->hold_rows = frame_threads && (chunks || explode(avctx) || slices_out_of_order(h));
    h->next_first_mb = -1;

    bool failed = false;
    bool idr_reset_done = false;
    for (int i = 0; i < h->pkt.nal_count && !failed; i++) {
        KRH2645NAL *nal = &h->pkt.nals[i];
        // SEI units always carry nal_ref_idc 0, so they are exempt; otherwise skipping
        // non-reference pictures would lose them as well.
        if (avctx->skip_frame >= NX_DISCARD_NONREF && nal->ref_idc == 0 && nal->type != 6)
            continue;
        h->nal_ref_idc = nal->ref_idc;
        h->nal_unit_type = nal->type;

        switch (nal->type) {
        case 5:
            // Byte 1 follows the unit header. The pattern 100110 is the code 1 for
            // first_mb_in_slice 0, then 00110 for slice_type 5, a P slice. An IDR picture can hold
            // only intra slices, so the unit is refused.
            if ((nal->data[1] & 0xFC) == 0x98) {
                nx_log(avctx, NX_LOG_ERROR, "Invalid inter IDR frame\n");
                h->last_output_poc = INT_MIN;
                ret = NXERROR_INVALIDDATA;
                failed = true;
                break;
            }
            // Once per packet is enough: repeating the reset at a later slice of the same IDR
            // picture would wipe the state its first slice has set up.
            if (!idr_reset_done) {
                idr_reset_done = true;
                // An IDR resets numbering before its first slice.
                kr_h264_drop_all_refs(h);
                h->poc.prev_frame_num_offset = 0;
                h->poc.prev_frame_num = 0;
                h->poc.prev_poc_msb = 1 << 16;
                h->poc.prev_poc_lsb = -1;
                for (int &p : h->recent_pocs)
                    p = INT_MIN;
            }
            h->recovery_point_seen = 1;
            [[fallthrough]];
        case 1: {
            h->packet_has_slice = 1;
            h->next_first_mb = next_slice_first_mb(h, i);
            const int err = kr_h264_parse_and_queue_slice(h, nal);
            if (err) {
                // The rejected slice may have filled its context in part. With zero counts
                // conceal_frame does not take references from it. The index is in range because
                // the queue is run as soon as it holds slice_ctx_count slices.
                h->slice_ctx[h->queued_slice_count].ref_count[0] =
                    h->slice_ctx[h->queued_slice_count].ref_count[1] = 0;
                if (err < 0 && explode(avctx)) {
                    nx_log(avctx, NX_LOG_ERROR, "decode_slice_header error\n");
                    ret = err;
                    failed = true;
                }
                break;
            }
            // After the first slice, and with no needed unit still to come, the context is settled
            // and the next frame thread may start. setup_finished makes sure this is signalled
            // once per packet.
            if (h->picture_slice_count == 1 && (avctx->active_thread_type & NX_THREAD_FRAME) &&
                i >= needed && !h->setup_finished && h->cur_pic_ptr) {
                kr_thread_finish_setup(avctx);
                h->setup_finished = 1;
            }
            // A full queue is run at once to free a context for the next slice.
            if (h->queued_slice_count == h->slice_ctx_count) {
                const int r = kr_h264_run_queued_slices(h);
                if (r < 0 && explode(avctx)) {
                    ret = r;
                    failed = true;
                } else if (r < 0) {
                    // A failed slice leaves its picture damaged, also when
                    // the queue ran before the packet's end.
                    mark_decode_error(h, 8);
                }
            }
            break;
        }
        case 2:
        case 3:
        case 4:
            nxpriv_report_missing_feature(avctx, "data partitioning");
            break;
        case 6:
            // Once setup is finished another frame thread may be copying this context, so the SEI
            // state must no longer change.
            if (h->setup_finished) {
                nxpriv_report_missing_feature(avctx, "Late SEI");
                break;
            } else {
                const int r = kr_h264_read_sei(&h->sei, &nal->gb, &h->ps, avctx);
                h->recovery_point_seen |= h->sei.recovery_frame_cnt != -1;
                if (avctx->debug & NX_DEBUG_GREEN_MD)
                    log_green_metadata(avctx, h->sei.green_metadata);
                if (r < 0 && explode(avctx)) {
                    ret = r;
                    failed = true;
                }
            }
            break;
        // Three attempts: the unescaped payload, the raw bytes after the unit header, then the
        // payload again with the last argument set to 1. Each one starts from a fresh reader, as a
        // failed parse has already advanced the one it used. Failure of all three does not stop
        // the packet.
        case 7: {
            KRBitReader gb = nal->gb;
            if (kr_h264_decode_sps(&gb, avctx, &h->ps, 0) >= 0)
                break;
            nx_log(avctx, NX_LOG_DEBUG,
                   "SPS decoding failure, trying again with the complete NAL\n");
            KRBitReader raw;
            if (nal->raw_size > 1 && kr_br_init8(&raw, nal->raw_data + 1, nal->raw_size - 1) >= 0 &&
                kr_h264_decode_sps(&raw, avctx, &h->ps, 0) >= 0)
                break;
            gb = nal->gb;
            kr_h264_decode_sps(&gb, avctx, &h->ps, 1);
            break;
        }
        case 8: {
            KRBitReader gb = nal->gb;
            const int r = kr_h264_decode_pps(&gb, avctx, &h->ps, nal->size_bits);
            if (r < 0 && explode(avctx)) {
                ret = r;
                failed = true;
            }
            break;
        }
        // Known types that need no work. Their number has still been stored in nal_unit_type,
        // which kr_h264_decode_frame tests for 10, the end of a sequence.
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 19: break;
        default:
            nx_log(avctx, NX_LOG_DEBUG, "Unknown NAL code: %d (%d bits)\n", nal->type,
                   nal->size_bits);
        }
    }

    // Runs the slices left over from the last incomplete batch. Unless strict checks are on, a
    // failure only marks the picture as damaged and decoding goes on.
    if (!failed) {
        const int r = kr_h264_run_queued_slices(h);
        if (r < 0 && explode(avctx)) {
            ret = r;
            failed = true;
        } else if (r < 0 || h->er.error_occurred) {
            mark_decode_error(h, 8);
        }
    }

    // Has to come after the last slice job and before progress is reported, as other threads may
    // read the picture from then on. Single fields are left out. Painting also covers the case
    // where concealment is enabled but the ec option is 0.
    if (h->picture_structure == KR_H264_PICT_FRAME && h->picture_slice_count && h->cur_pic_ptr) {
        if (h->enable_er)
            conceal_frame(h);
        if (!h->enable_er || !avctx->ec)
            paint_undecoded(h);
    }

    // INT_MAX releases every thread that waits for a row of this picture or field. A failed packet
    // gets here as well; otherwise the waiting threads would never wake up.
    if (h->cur_pic_ptr && !h->non_reference && h->packet_has_slice)
        kr_thread_report_progress(&h->cur_pic_ptr->tf, INT_MAX,
                                  h->picture_structure == KR_H264_PICT_BOTTOM_FIELD);

    return failed ? NXERROR_INVALIDDATA : buf_size;
}

} // namespace

// Takes one packet through parameter updates, decoding, completion of the picture and output. The
// frame handed out is the one next in output order, which can be older than the picture just
// decoded, so got_frame may stay 0 on success.
int kr_h264_decode_frame(NXCodecContext *avctx, NXFrame *frame, int *got_frame, NXPacket *pkt)
{
    auto *h = static_cast<KRH264Context *>(avctx->priv_data);
    const uint8_t *buf = pkt->data;
    const int buf_size = pkt->size;

    h->setup_finished = 0;
    h->queued_slice_count = 0;
    kr_h264_picture_unref(h->concealment_pic);

    // An empty packet means the end of input: each such call asks for one of the delayed pictures.
    if (!buf_size)
        return kr_h264_output_delayed(h, frame, got_frame, 0);

    size_t side_size = 0;
    // New extradata is read before the packet's units, so that its slices already find the new
    // parameter sets. The upper limit keeps the cast to int exact.
    const uint8_t *side = nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &side_size);
    if (side && side_size > 0 && side_size < INT_MAX)
        kr_h264_read_extradata(side, (int)side_size, &h->ps, &h->is_avc, &h->nal_length_size,
                               avctx->err_detect, avctx);

    // Some streams carry a whole avcC record in a packet. The cheap test looks for version 1 and
    // the six reserved one bits in byte 4; the size check covers these reads and buf[5] in
    // is_avcc_record, which then verifies the full structure. Such a packet yields no picture.
    if (h->is_avc && buf_size >= 9 && buf[0] == 1 && buf[2] == 0 && (buf[4] & 0xFC) == 0xFC &&
        is_avcc_record(buf, buf_size))
        return kr_h264_read_extradata(buf, buf_size, &h->ps, &h->is_avc, &h->nal_length_size,
                                      avctx->err_detect, avctx);

    const int consumed = decode_nal_units(h, buf, buf_size);
    if (consumed < 0)
        return consumed;

    const bool chunks = avctx->flags2 & NX_CODEC_FLAG2_CHUNKS;
    if (!h->cur_pic_ptr && h->nal_unit_type == 10)
        return kr_h264_output_delayed(h, frame, got_frame, buf_size);

    // A packet without a picture is an error, except when skipping is requested, since its slices
    // may have been left out on purpose, or when it starts with the marker Q264.
    if (!chunks && (!h->cur_pic_ptr || !h->packet_has_slice)) {
        if (avctx->skip_frame >= NX_DISCARD_NONREF ||
            (buf_size >= 4 && !std::memcmp("Q264", buf, 4)))
            return buf_size;
        nx_log(avctx, NX_LOG_ERROR, "no frame!\n");
        return NXERROR_INVALIDDATA;
    }

    // In chunk mode the picture is finished only once mb_y has reached the bottom row. The test of
    // mb_height excludes a decoder without a geometry yet, for which 0 >= 0 would hold.
    if (!chunks || (h->mb_y >= h->mb_height && h->mb_height)) {
        int ret = kr_h264_finish_field(h, &h->slice_ctx[0], 0);
        if (ret < 0)
            return ret;
        if (h->picture_to_output) {
            ret = kr_h264_finalize_frame(h, frame, h->picture_to_output, got_frame);
            if (ret < 0)
                return ret;
        }
    }

    nx_assert0(frame->buf[0] || !*got_frame);
    kr_h264_picture_unref(h->concealment_pic);
    return buf_size;
}

namespace {

#define OFFSET(x) static_cast<int>(offsetof(KRH264Context, x))
#define VD (NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_DECODING_PARAM)
#define VDX (VD | NX_OPT_FLAG_EXPORT | NX_OPT_FLAG_READONLY)

// The offsets point into KRH264Context. is_avc and nal_length_size are exported read-only, for
// callers to see what was detected; the rest can be set, and -1 in enable_er is settled in
// kr_h264_decode_init. The null entry ends the list.
const NXOption h264_options[] = {
    {"is_avc", "is avc", OFFSET(is_avc), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, VDX, nullptr},
    {"nal_length_size", "nal_length_size", OFFSET(nal_length_size), NX_OPT_TYPE_INT, {.i64 = 0},
     0, 4, VDX, nullptr},
    {"enable_er", "Enable error resilience on damaged frames (unsafe)", OFFSET(enable_er),
     NX_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, VD, nullptr},
    {"x264_build", "Assume this x264 version if no x264 version found in any SEI",
     OFFSET(x264_build), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, VD, nullptr},
    {"skip_gray", "Do not return gray gap frames", OFFSET(skip_gray), NX_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, VD, nullptr},
    {"noref_gray", "Avoid using gray gap frames as references", OFFSET(noref_gray),
     NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, VD, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET
#undef VD
#undef VDX

const NXClass h264_class = {
    .class_name = "H264 Decoder",
    .item_name = nx_default_item_name,
    .option = h264_options,
    .version = LIBNXUTIL_VERSION_INT,
};

} // namespace

// The capability flags have to match the code: DELAY goes with the draining on empty packets, and
// the two thread flags with the branches on active_thread_type.
const KRCodec kr_h264_decoder = {
    .p = {.name = "h264",
          .long_name = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
          .type = NXMEDIA_TYPE_VIDEO,
          .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_DELAY | NX_CODEC_CAP_FRAME_THREADS |
                          NX_CODEC_CAP_SLICE_THREADS,
          .priv_class = &h264_class,
          .profiles = kr_h264_profiles},
    .caps_internal = KR_CODEC_CAP_INIT_CLEANUP | KR_CODEC_CAP_EXPORTS_CROPPING |
                     KR_CODEC_CAP_WRITES_EVERY_SAMPLE,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(KRH264Context),
    .update_thread_context = kr_h264_copy_thread_context,
    .update_thread_context_for_user = kr_h264_copy_user_thread_fields,
    .init = kr_h264_decode_init,
    .cb = {.decode = kr_h264_decode_frame},
    .close = kr_h264_decode_close,
    .flush = kr_h264_decode_flush,
};
