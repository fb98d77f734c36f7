// Slice data of the HEVC decoder: the walk over the coding tree blocks of a
// slice segment, sequentially or one wavefront row per slice-thread job,
// the per-CTB neighbour set-up, the coding quadtree and the neighbour
// availability of blocks.
#include "libnxcodec/hevc/ctu.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/threadprogress.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// The per-CTB calls that follow the neighbour set-up and the CABAC start:
// SAO syntax, the slice's deblocking parameters and the coding quadtree.
int decode_ctb_body(KRHEVCLocalContext *lc, KRHEVCContext *s, KRHEVCLayerContext *l,
                    const KRHEVCPPS *pps, const KRHEVCSPS *sps, int ctb_addr_rs, int x_ctb,
                    int y_ctb)
{
    // The result is passed through from the quadtree: negative for an error, 0 when the slice
    // segment ends with this CTB, positive when more follows.
    const KRHEVCSliceHeader *sh = &s->sh;
    kr_hevc_parse_sao(lc, l, pps, sps, x_ctb >> sps->log2_ctb_size, y_ctb >> sps->log2_ctb_size);
    // Filtering runs later than decoding, when s->sh may already describe another slice, so the
    // slice's values are recorded per CTB here.
    l->deblock_params[ctb_addr_rs].beta_offset = sh->beta_offset;
    l->deblock_params[ctb_addr_rs].tc_offset = sh->tc_offset;
    l->slice_lf_across[ctb_addr_rs] = sh->slice_loop_filter_across_slices_enabled_flag;
    return kr_hevc_coding_quadtree(lc, l, pps, sps, x_ctb, y_ctb, sps->log2_ctb_size, 0);
}

// Tests the CTB's far edges against the picture size, so a CTB that is cut by the border counts
// too: at width 1000 with 64-sample CTBs, x_ctb 960 gives 1024 >= 1000.
bool ctb_is_last_of_picture(const KRHEVCSPS *sps, int x_ctb, int y_ctb)
{
    const int ctb_size = 1 << sps->log2_ctb_size;
    return x_ctb + ctb_size >= sps->pic_width_in_luma_samples &&
           y_ctb + ctb_size >= sps->pic_height_in_luma_samples;
}

// Entry points count bytes of the escaped NAL unit; the substreams are
// cut from the unescaped data, so every removed emulation-prevention byte
// inside a substream shortens it by one.
int split_substreams(KRHEVCContext *s, const KRH2645NAL *nal)
{
    KRHEVCSliceHeader *sh = &s->sh;
    const int n = sh->num_entry_point_offsets;
    // The end moves back by one for each byte found, because the range is given in escaped bytes
    // and the positions are compared in unescaped ones. With start 100, an entry of 50 and
    // positions 120 and 149, the first hit lowers the end from 150 to 149, so 149 belongs to the
    // next substream, which starts at 100 + 50 - 1 = 149. The positions must be in ascending order
    // for this to work.
    auto removed_in = [nal](int64_t start, int64_t end) {
        int count = 0;
        for (int j = 0; j < nal->skipped_count; j++) {
            if (nal->skipped_pos[j] >= start && nal->skipped_pos[j] < end) {
                count++;
                end--;
            }
        }
        return count;
    };
    int64_t start = sh->data_offset;
    int count = removed_in(start, start + sh->entry_point_offset[0]);
    // Substream i starts where substream i - 1 ended, so count must still hold the removed bytes
    // of the previous substream when start is advanced, and is recomputed only afterwards. The
    // sums are 64-bit because the offsets come from the stream and could overflow an int.
    for (int i = 1; i < n; i++) {
        start += int64_t(sh->entry_point_offset[i - 1]) - count;
        count = removed_in(start, start + sh->entry_point_offset[i]);
        sh->offset[i] = int32_t(start);
        sh->size[i] = sh->entry_point_offset[i] - count;
    }
    // There are n entry points but n + 1 substreams: the final one has no length of its own and
    // takes what is left of the NAL unit.
    const int64_t last = start + int64_t(sh->entry_point_offset[n - 1]) - count;
    if (last > nal->size || last < sh->data_offset) {
        nx_log(s->avctx, NX_LOG_ERROR, "entry_point_offset table is corrupted\n");
        return NXERROR_INVALIDDATA;
    }
    sh->offset[n] = int32_t(last);
    sh->size[n] = int32_t(nal->size - last);
    sh->offset[0] = sh->data_offset;
    sh->size[0] = sh->offset[n > 1 ? 1 : n] - sh->offset[0];
    // Every substream must lie inside the slice data, in order.
    for (int i = 0; i <= n; i++) {
        if (sh->size[i] < 0 || sh->offset[i] < sh->data_offset ||
            int64_t(sh->offset[i]) + sh->size[i] > nal->size) {
            nx_log(s->avctx, NX_LOG_ERROR, "entry_point_offset table is corrupted\n");
            return NXERROR_INVALIDDATA;
        }
    }
    // Set only once the whole table has been checked, since the row jobs add sh->offset to this
    // pointer without further tests.
    s->row_data = nal->data;
    return 0;
}

// Ensures one local context per slice thread; the array never shrinks. Existing contexts are
// copied bytewise into a new block and the old block is freed, so a pointer into s->thread_ctx
// that was taken before this call must not be used after it. If the allocation fails, the old
// array stays in place.
int grow_thread_contexts(KRHEVCContext *s)
{
    const unsigned want = unsigned(std::max(s->avctx->threads, 1));
    if (s->nb_thread_ctx >= want)
        return 0;
    auto *lcs = static_cast<KRHEVCLocalContext *>(nx_malloc_array(want, sizeof(KRHEVCLocalContext)));
    if (!lcs)
        return NXERROR(ENOMEM);
    std::memcpy(lcs, s->thread_ctx, s->nb_thread_ctx * sizeof(KRHEVCLocalContext));
    std::memset(lcs + s->nb_thread_ctx, 0, (want - s->nb_thread_ctx) * sizeof(KRHEVCLocalContext));
    for (unsigned i = s->nb_thread_ctx; i < want; i++) {
        lcs[i].wpp_snapshot = s->wpp_snapshot;
        lcs[i].log_context = s->avctx;
        lcs[i].decoder = s;
    }
    nx_free(s->thread_ctx);
    s->thread_ctx = lcs;
    s->nb_thread_ctx = want;
    return 0;
}

// Prepares count rows for a new slice. It has to run before the jobs start, because the second
// loop also wipes the progress and end records that the previous slice left behind, even when the
// arrays are already large enough.
int grow_row_progress(KRHEVCContext *s, int count)
{
    if (s->nb_row_progress < count) {
        auto *ends = static_cast<KRHEVCRowEnd *>(
            nx_realloc_array(s->row_end, size_t(count), sizeof(KRHEVCRowEnd)));
        if (!ends)
            return NXERROR(ENOMEM);
        // The new pointer is stored at once, before the next allocation can fail, because the old
        // block may already have been released.
        s->row_end = ends;
        auto *p = static_cast<KRThreadProgress *>(
            nx_realloc_array(s->row_progress, size_t(count), sizeof(KRThreadProgress)));
        if (!p)
            return NXERROR(ENOMEM);
        s->row_progress = p;
        std::memset(static_cast<void *>(p + s->nb_row_progress), 0,
                    size_t(count - s->nb_row_progress) * sizeof(KRThreadProgress));
        // The count goes up one entry at a time, so after a failed init it still covers exactly
        // the entries that were set up.
        while (s->nb_row_progress < count) {
            const int ret = kr_threadprogress_init(&p[s->nb_row_progress], 1);
            if (ret < 0)
                return ret;
            s->nb_row_progress++;
        }
    }
    for (int i = 0; i < count; i++) {
        s->row_progress[i].progress.store(s->row_progress[i].init ? -1 : INT_MAX,
                                          std::memory_order_relaxed);
        // INT_MAX means the row never stopped early, which is what a row that reaches its end
        // leaves in place; stop() overwrites it. A ts_end of 0 means no CTB was attempted, so it
        // has no effect when the maximum is taken after the jobs. The relaxed store above is
        // enough because no job is running yet.
        s->row_end[i] = {INT_MAX, 0};
    }
    return 0;
}

// Decodes the segment as n + 1 jobs, one per CTB row. Everything the jobs share, such as the
// contexts, the substream table and the row records, is set up before execute2, and the layer's
// decoded_ts_end is updated only after it, so the rows never write that field concurrently.
int decode_slice_wpp(KRHEVCContext *s, const KRH2645NAL *nal)
{
    const KRHEVCSliceHeader *sh = &s->sh;
    const KRHEVCSPS *sps = s->pps->sps;
    const int n = sh->num_entry_point_offsets;
    const int W = sps->pic_width_in_ctbs;
    // The last job starts n rows below the first and must still begin inside the picture. With W =
    // 10 and 6 rows, a slice at address 20 may have n = 3 (last job at 50), but n = 4 gives 60 >=
    // 60 and is refused.
    if (int64_t(sh->slice_ctb_addr_rs) + int64_t(n) * W >= int64_t(W) * sps->pic_height_in_ctbs) {
        nx_log(s->avctx, NX_LOG_ERROR, "WPP ctb addresses are wrong (%d %d %d %d)\n",
               sh->slice_ctb_addr_rs, n, W, sps->pic_height_in_ctbs);
        return NXERROR_INVALIDDATA;
    }
    int ret = grow_thread_contexts(s);
    if (ret < 0)
        return ret;
    ret = split_substreams(s, nal);
    if (ret < 0)
        return ret;
    // Context 0 was prepared by kr_hevc_slice_payload. A row can run on whichever context its
    // thread owns, so the others must start from the same state.
    for (unsigned i = 1; i < s->nb_thread_ctx; i++) {
        s->thread_ctx[i].first_quant_group = 1;
        s->thread_ctx[i].qp_luma = s->thread_ctx[0].qp_luma;
        // Chroma QP offsets start at 0 in every slice, on every row's context.
        s->thread_ctx[i].tu.cu_qp_offset_cb = 0;
        s->thread_ctx[i].tu.cu_qp_offset_cr = 0;
    }
    ret = grow_row_progress(s, n + 1);
    if (ret < 0)
        return ret;
    int *results = static_cast<int *>(nx_mallocz(size_t(n + 1) * sizeof(int)));
    if (!results)
        return NXERROR(ENOMEM);
    s->avctx->execute2(s->avctx, kr_hevc_decode_entry_wpp, s->thread_ctx, results, n + 1);
    // Rows return an error code, 0, or an end address for the row that completes the picture.
    // Adding them in 64 bits and clamping keeps many large results from overflowing an int.
    int64_t sum = 0;
    KRHEVCLayerContext *l = &s->layers[s->current_layer];
    for (int i = 0; i <= n; i++) {
        sum += results[i];
        l->decoded_ts_end = std::max(l->decoded_ts_end, s->row_end[i].ts_end);
    }
    nx_free(results);
    return int(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

} // namespace

// Decodes one slice segment into the current layer. The order matters: first the check on the
// preceding segment, then the concealment of the gap in front of this segment, then the decoding,
// and last the concealment of what failed inside it. CTBs after decoded_ts_end are left alone, as
// a later segment may still bring them.
int kr_hevc_slice_payload(KRHEVCContext *s, const KRH2645NAL *nal)
{
    const KRHEVCSliceHeader *sh = &s->sh;
    const KRHEVCPPS *pps = s->pps;
    KRHEVCLayerContext *l = &s->layers[s->current_layer];
    KRHEVCLocalContext *lc = &s->thread_ctx[0];

    if (s->avctx->profile == 9) {
        nx_log(s->avctx, NX_LOG_ERROR,
               "SCC profile is not yet implemented in hevc native decoder.\n");
        return NXERROR_PATCHWELCOME;
    }
    if (sh->dependent_slice_segment_flag) {
        // A dependent segment continues its predecessor, so the CTB just before it in tile-scan
        // order must belong to the same slice. A CTB whose decoding failed was set to -1 and does
        // not match, so the segment is refused in that case as well.
        const int prev_ts = pps->ctb_addr_rs_to_ts[sh->slice_ctb_addr_rs] - 1;
        if (prev_ts < 0 ||
            l->ctb_slice_addr[pps->ctb_addr_ts_to_rs[prev_ts]] != int32_t(sh->slice_addr)) {
            nx_log(s->avctx, NX_LOG_ERROR, "Previous slice segment missing\n");
            return NXERROR_INVALIDDATA;
        }
    }
    // QP prediction restarts from the slice QP at the start of a slice, but not at a dependent
    // segment, which carries on with the state left in this context.
    lc->first_quant_group = !sh->dependent_slice_segment_flag;
    if (!pps->cu_qp_delta_enabled_flag)
        lc->qp_luma = sh->slice_qp;
    lc->tu.cu_qp_offset_cb = 0;
    lc->tu.cu_qp_offset_cr = 0;

    // CTBs between the last slice and this one were lost: they are given
    // their content before this slice's filtering reaches them.
    const int seg_ts = pps->ctb_addr_rs_to_ts[sh->slice_ctb_addr_rs];
    kr_hevc_conceal_ctbs(l, l->decoded_ts_end, seg_ts);
    l->decoded_ts_end = std::max(l->decoded_ts_end, seg_ts);

    // Rows go to slice threads only when the entry points really are
    // wavefront rows; entry points of a slice without entropy coding sync
    // are decoded in order by the sequential walk.
    int ret;
    if ((s->avctx->active_thread_type & NX_THREAD_SLICE) && sh->num_entry_point_offsets > 0 &&
        pps->num_tile_columns == 1 && pps->num_tile_rows == 1 &&
        pps->entropy_coding_sync_enabled_flag)
        ret = decode_slice_wpp(s, nal);
    else
        ret = kr_hevc_walk_ctbs(s, nal);
    // A CTB that failed, and in wavefront rows the CTBs a stopped row left.
    kr_hevc_conceal_ctbs(l, seg_ts, l->decoded_ts_end);
    return ret;
}

// Decodes the CTBs one after another on context 0 until the segment ends, a CTB fails or the
// picture is full. Returns the tile-scan address after the last decoded CTB, or a negative error.
int kr_hevc_walk_ctbs(KRHEVCContext *s, const KRH2645NAL *nal)
{
    const KRHEVCSliceHeader *sh = &s->sh;
    const KRHEVCPPS *pps = s->pps;
    const KRHEVCSPS *sps = pps->sps;
    KRHEVCLayerContext *l = &s->layers[s->current_layer];
    KRHEVCLocalContext *lc = &s->thread_ctx[0];
    const int log2_ctb = sps->log2_ctb_size, ctb_size = 1 << log2_ctb;
    const int W = sps->pic_width_in_ctbs;
    const uint8_t *data = nal->data + sh->data_offset;
    // The engine reads bytes past its end as zeros, but the arithmetic code
    // ends in the rbsp stop bit (size_bits points at it): a slice whose
    // last byte is 0x80 would otherwise lose it, and its final
    // end_of_slice_segment_flag decodes as 0.
    const int size = (nal->size_bits >> 3) + 1 - sh->data_offset;
    int ctb_addr_ts = pps->ctb_addr_rs_to_ts[sh->slice_ctb_addr_rs];
    int x_ctb = 0, y_ctb = 0;
    bool decoded = false;

    while (ctb_addr_ts < sps->pic_size_in_ctbs) {
        const int rs = pps->ctb_addr_ts_to_rs[ctb_addr_ts];
        x_ctb = (rs % W) << log2_ctb;
        y_ctb = (rs / W) << log2_ctb;
        kr_hevc_set_ctb_neighbours(lc, l->ctb_slice_addr, pps, sps, x_ctb, y_ctb, ctb_addr_ts);
        int ret = kr_hevc_cabac_start(lc, pps, ctb_addr_ts, data, size, 0);
        if (ret >= 0)
            ret = decode_ctb_body(lc, s, l, pps, sps, rs, x_ctb, y_ctb);
        if (ret < 0) {
            // The neighbour set-up has already entered this slice's address, so it is taken back.
            // The end is moved past the failed CTB so that the concealment in
            // kr_hevc_slice_payload, which covers addresses below decoded_ts_end, includes it.
            l->ctb_slice_addr[rs] = -1;
            l->decoded_ts_end = ctb_addr_ts + 1;
            return ret;
        }
        decoded = true;
        ctb_addr_ts++;
        l->decoded_ts_end = ctb_addr_ts;
        // The address was advanced above, so this call receives the number of the next CTB, as in
        // the wavefront version.
        kr_hevc_store_wpp_state(lc, pps, ctb_addr_ts);
        kr_hevc_filter_ctb_neighbours(lc, l, pps, x_ctb, y_ctb, ctb_size);
        if (!ret)
            break;
    }
    // The last CTB has no successor whose neighbour filtering could reach it, so it is filtered
    // here. The decoded flag matters in a picture of a single CTB: there the initial position 0, 0
    // would pass the test even if the loop had never run.
    if (decoded && ctb_is_last_of_picture(sps, x_ctb, y_ctb))
        kr_hevc_filter_ctb(lc, l, pps, x_ctb, y_ctb, ctb_size);
    return ctb_addr_ts;
}

// Decodes one wavefront row; arg is the start of the context array, and threadnr selects the
// entry. On every way out the row must report INT_MAX, since the row below would otherwise wait
// forever. Rows that stop early also record how many CTBs they finished.
int kr_hevc_decode_entry_wpp(NXCodecContext *avctx, void *arg, int jobnr, int threadnr)
{
    (void)avctx;
    KRHEVCContext *s = static_cast<KRHEVCLocalContext *>(arg)->decoder;
    // One local context per pool thread; a pool larger than the array
    // would share one between rows.
    if (threadnr < 0 || unsigned(threadnr) >= s->nb_thread_ctx) {
        s->row_end[jobnr].finished = 0;
        kr_threadprogress_report(&s->row_progress[jobnr], INT_MAX);
        return NXERROR(EINVAL);
    }
    KRHEVCLocalContext *lc = static_cast<KRHEVCLocalContext *>(arg) + threadnr;
    const KRHEVCSliceHeader *sh = &s->sh;
    const KRHEVCPPS *pps = s->pps;
    const KRHEVCSPS *sps = pps->sps;
    KRHEVCLayerContext *l = &s->layers[s->current_layer];
    const int log2_ctb = sps->log2_ctb_size, ctb_size = 1 << log2_ctb;
    const int W = sps->pic_width_in_ctbs;
    KRThreadProgress *own = &s->row_progress[jobnr];
    const KRThreadProgress *above = jobnr ? &s->row_progress[jobnr - 1] : nullptr;
    KRHEVCRowEnd *end = &s->row_end[jobnr];
    const KRHEVCRowEnd *above_end = jobnr ? &s->row_end[jobnr - 1] : nullptr;
    // A row that stops early says how far it got before it releases the
    // rows below, which then stop where they would need more of it: where
    // every row stops depends on the data only, never on thread timing.
    auto stop = [&](int finished) {
        end->finished = finished;
        kr_threadprogress_report(own, INT_MAX);
    };
    const uint8_t *data = s->row_data + sh->offset[jobnr];
    const int size = sh->size[jobnr];

    // Each job starts one picture width after the one before it, at the same column as the slice's
    // first CTB. k counts CTBs from there, not from the picture edge.
    int ctb_addr_rs = W * jobnr + sh->slice_ctb_addr_rs;
    int ctb_addr_ts = pps->ctb_addr_rs_to_ts[ctb_addr_rs];
    if (jobnr)
        (void)kr_init_cabac_decoder(&lc->arith_dec, data, size);

    for (int k = 0; ctb_addr_ts < sps->pic_size_in_ctbs; k++) {
        const int x_ctb = (ctb_addr_rs % W) << log2_ctb;
        const int y_ctb = (ctb_addr_rs / W) << log2_ctb;
        if (above) {
            // The row above reports k + 3 after its CTB k + 2, one beyond the above-right
            // neighbour of CTB k. Near the right edge that count is never reached: in a row of 4
            // CTBs, k = 2 asks for 5. The INT_MAX report then ends the wait, and finished, still
            // INT_MAX, lets this row go on.
            kr_threadprogress_await(above, k + 3);
            // Only a row that has ended reports INT_MAX; its count is
            // written before that report.
            if (above->progress.load(std::memory_order_acquire) == INT_MAX &&
                above_end->finished < k + 3) {
                stop(k);
                return 0;
            }
        }
        kr_hevc_set_ctb_neighbours(lc, l->ctb_slice_addr, pps, sps, x_ctb, y_ctb, ctb_addr_ts);
        int ret = kr_hevc_cabac_start(lc, pps, ctb_addr_ts, data, size, 1);
        if (ret >= 0)
            ret = decode_ctb_body(lc, s, l, pps, sps, ctb_addr_rs, x_ctb, y_ctb);
        // ts_end includes the failed CTB so that it gets concealed, while stop(k) counts only the
        // k CTBs before it, so the row below does not rely on it.
        if (ret < 0) {
            l->ctb_slice_addr[ctb_addr_rs] = -1;
            end->ts_end = ctb_addr_ts + 1;
            stop(k);
            return ret;
        }
        ctb_addr_ts++;
        end->ts_end = ctb_addr_ts;
        kr_hevc_store_wpp_state(lc, pps, ctb_addr_ts);
        // The entropy state is stored before this report, because the row below may start as soon
        // as it sees the new value and then needs that state.
        kr_threadprogress_report(own, k + 1);
        kr_hevc_filter_ctb_neighbours(lc, l, pps, x_ctb, y_ctb, ctb_size);

        const bool row_end = x_ctb + ctb_size >= sps->pic_width_in_luma_samples;
        if (!ret && !row_end) {
            // The segment ended inside the row: rows below stop where
            // they would need more of it.
            stop(k + 1);
            return 0;
        }
        // At the right edge the row is done whatever the end flag said, since the next row has its
        // own substream and job. Only the row that completes the picture filters its final CTB
        // directly and returns a non-zero address.
        if (row_end) {
            if (y_ctb + ctb_size >= sps->pic_height_in_luma_samples) {
                kr_hevc_filter_ctb(lc, l, pps, x_ctb, y_ctb, ctb_size);
                kr_threadprogress_report(own, INT_MAX);
                return ctb_addr_ts;
            }
            break;
        }
        ctb_addr_rs = pps->ctb_addr_ts_to_rs[ctb_addr_ts];
    }
    kr_threadprogress_report(own, INT_MAX);
    return 0;
}

// Enters the CTB into ctb_slice_addr and derives which neighbours may be used for prediction and
// which of its edges are slice or tile edges. It must run before the CTB's syntax is read, and the
// entry has to be written first because the edge tests below read it back.
void kr_hevc_set_ctb_neighbours(KRHEVCLocalContext *lc, int32_t *ctb_slice_addr,
                                const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x_ctb,
                                int y_ctb, int ctb_addr_ts)
{
    const KRHEVCSliceHeader *sh = &lc->decoder->sh;
    const int log2_ctb = sps->log2_ctb_size, ctb_size = 1 << log2_ctb;
    const int W = sps->pic_width_in_ctbs;
    const int rs = pps->ctb_addr_ts_to_rs[ctb_addr_ts];
    const int slice_addr = int(sh->slice_addr);
    // Distance in raster order from the first CTB of the slice. slice_addr is shared by dependent
    // segments, so neighbours in an earlier segment of the same slice still count as available.
    const int offset_in_slice = rs - slice_addr;
    // tile_id is indexed by tile-scan address.
    auto tile_of = [pps](int addr_rs) { return pps->tile_id[pps->ctb_addr_rs_to_ts[addr_rs]]; };

    ctb_slice_addr[rs] = slice_addr;
    lc->ctb_row_end_y = std::min(y_ctb + ctb_size, sps->pic_height_in_luma_samples);
    lc->ctb_edge_kinds = 0;

    if (pps->entropy_coding_sync_enabled_flag) {
        if (x_ctb == 0)
            lc->first_quant_group = 1;
        lc->tile_end_x = sps->pic_width_in_luma_samples;
    } else if (pps->tiles_enabled_flag) {
        if (ctb_addr_ts && pps->tile_id[ctb_addr_ts] != pps->tile_id[ctb_addr_ts - 1]) {
            const int col = pps->ctb_col_to_tile_col[x_ctb >> log2_ctb];
            // The last tile column may end inside its last CTB.
            lc->tile_end_x = std::min(x_ctb + (pps->col_width[col] << log2_ctb),
                                      sps->pic_width_in_luma_samples);
            lc->first_quant_group = 1;
        }
    } else {
        lc->tile_end_x = sps->pic_width_in_luma_samples;
    }

    // With tiles, decoding order is not raster order, so the distance from the slice start does
    // not tell which slice a neighbour is in; the recorded slice addresses are compared instead.
    // Without tiles the distance is enough.
    if (pps->tiles_enabled_flag) {
        const int tile = pps->tile_id[ctb_addr_ts];
        if (x_ctb > 0) {
            if (tile != tile_of(rs - 1))
                lc->ctb_edge_kinds |= KR_HEVC_EDGE_LEFT_TILE;
            if (ctb_slice_addr[rs] != ctb_slice_addr[rs - 1])
                lc->ctb_edge_kinds |= KR_HEVC_EDGE_LEFT_SLICE;
        }
        if (y_ctb > 0) {
            if (tile != tile_of(rs - W))
                lc->ctb_edge_kinds |= KR_HEVC_EDGE_UPPER_TILE;
            if (ctb_slice_addr[rs] != ctb_slice_addr[rs - W])
                lc->ctb_edge_kinds |= KR_HEVC_EDGE_UPPER_SLICE;
        }
    } else {
        if (offset_in_slice <= 0)
            lc->ctb_edge_kinds |= KR_HEVC_EDGE_LEFT_SLICE;
        if (offset_in_slice < W)
            lc->ctb_edge_kinds |= KR_HEVC_EDGE_UPPER_SLICE;
    }

    const int tile = pps->tile_id[ctb_addr_ts];
    // Example without tiles, W = 10 and a slice starting at 23. CTB 32 has offset 9: the CTB above
    // it, 22, is outside the slice, but the above-right one, 23, is inside, hence the + 1. CTB 33
    // has offset 10 and may use the one above, 23, but not the above-left one, 22, which is why
    // that test is a strict >.
    lc->ctb_avail_left =
        x_ctb > 0 && offset_in_slice > 0 && !(lc->ctb_edge_kinds & KR_HEVC_EDGE_LEFT_TILE);
    lc->ctb_avail_above =
        y_ctb > 0 && offset_in_slice >= W && !(lc->ctb_edge_kinds & KR_HEVC_EDGE_UPPER_TILE);
    lc->ctb_avail_above_right =
        y_ctb > 0 && offset_in_slice + 1 >= W && tile == tile_of(rs + 1 - W);
    lc->ctb_avail_above_left =
        y_ctb > 0 && x_ctb > 0 && offset_in_slice > W && tile == tile_of(rs - 1 - W);
}

// Parses one quadtree node and recurses into its quarters. Returns a negative error, 0 when the
// slice segment or the picture ends with this block, and a positive value when more follows.
// Callers must stop on 0, because the next bits no longer belong to this segment.
int kr_hevc_coding_quadtree(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                            const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                            int log2_cb_size, int cb_depth)
{
    KRHEVCContext *s = lc->decoder;
    const KRHEVCSliceHeader *sh = &s->sh;
    const int cb_size = 1 << log2_cb_size;
    const int width = sps->pic_width_in_luma_samples, height = sps->pic_height_in_luma_samples;
    // Mask for positions on the quantisation group grid: 64-sample CTBs with a depth difference of
    // 1 give groups of 32 and a mask of 31.
    const int qg_mask = (1 << (sps->log2_ctb_size - pps->diff_cu_qp_delta_depth)) - 1;
    int split;

    lc->cu_depth = cb_depth;
    // A split flag is present only if the block fits in the picture and can still be divided. A
    // block that crosses the border is split without reading a flag, down to the minimum size.
    if (x0 + cb_size <= width && y0 + cb_size <= height && log2_cb_size > sps->log2_min_cb_size)
        split = kr_hevc_read_split_cu_flag(lc, l->cu_depth_map, cb_depth, x0, y0);
    else
        split = log2_cb_size > sps->log2_min_cb_size;

    // True for nodes at least as large as a quantisation group, so the delta is cleared once at
    // the start of a group. Smaller blocks inside the group skip this and share the delta that was
    // read first.
    if (pps->cu_qp_delta_enabled_flag &&
        log2_cb_size >= sps->log2_ctb_size - pps->diff_cu_qp_delta_depth) {
        lc->tu.is_cu_qp_delta_coded = 0;
        lc->tu.cu_qp_delta = 0;
    }
    if (sh->cu_chroma_qp_offset_enabled_flag &&
        log2_cb_size >= sps->log2_ctb_size - pps->diff_cu_chroma_qp_offset_depth)
        lc->tu.is_cu_chroma_qp_offset_coded = 0;

    if (split) {
        const int half = cb_size >> 1;
        const int x1 = x0 + half, y1 = y0 + half;
        // Quarters that start outside the picture are not coded and are skipped; more then keeps
        // the value of the last quarter that was parsed.
        int more = kr_hevc_coding_quadtree(lc, l, pps, sps, x0, y0, log2_cb_size - 1, cb_depth + 1);
        if (more > 0 && x1 < width)
            more = kr_hevc_coding_quadtree(lc, l, pps, sps, x1, y0, log2_cb_size - 1, cb_depth + 1);
        if (more > 0 && y1 < height)
            more = kr_hevc_coding_quadtree(lc, l, pps, sps, x0, y1, log2_cb_size - 1, cb_depth + 1);
        if (more > 0 && x1 < width && y1 < height)
            more = kr_hevc_coding_quadtree(lc, l, pps, sps, x1, y1, log2_cb_size - 1, cb_depth + 1);
        if (more < 0)
            return more;
        // When the node ends on the group grid in both directions, its last luma QP becomes the
        // prediction for the next group. With a mask of 31, a node ending at 64, 32 qualifies and
        // one ending at 48, 32 does not. This comes before the return for a finished segment, so
        // the value is updated in that case too.
        if (!((x0 + cb_size) & qg_mask) && !((y0 + cb_size) & qg_mask))
            lc->qp_luma_pred = lc->qp_luma;
        if (!more)
            return 0;
        // x1 + half is the right edge of this node, so the result is 0 only for the node in the
        // bottom-right corner of the picture.
        return x1 + half < width || y1 + half < height;
    }

    const int ret = kr_hevc_coding_unit(lc, s, l, pps, sps, x0, y0, log2_cb_size);
    if (ret < 0)
        return ret;
    const int ctb_mask = (1 << sps->log2_ctb_size) - 1;
    // The end flag follows only the last coding unit of a CTB, whose right and bottom edges both
    // lie on the CTB grid or the picture border. In a 64-sample CTB, a 32-sample unit at 32, 0
    // ends at y 32 and returns 1 without reading; the one at 32, 32 reads the flag, which is
    // inverted because 1 means the end.
    if ((((x0 + cb_size) & ctb_mask) && x0 + cb_size < width) ||
        (((y0 + cb_size) & ctb_mask) && y0 + cb_size < height))
        return 1;
    return !kr_hevc_read_end_of_slice_flag(lc);
}
