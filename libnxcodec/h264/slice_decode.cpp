// H.264 slice execution: runs the queued slices (on slice threads when
// there are several), walks the macroblocks of each slice through the
// entropy decoder and reconstruction, deblocks finished rows, reports
// decoded ranges to error concealment and rows to frame threads.
#include "libnxcodec/h264/slice_decode.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Codec-context "bug" flag: the stream may be cut short.
constexpr int kBugTruncated = 16384;

constexpr int kStatusEnd = KR_ER_MB_END;     // 0x70
constexpr int kStatusError = KR_ER_MB_ERROR; // 0x0E

// Grows a scratch buffer; contents are not kept.
bool grow(uint8_t **buf, size_t *size, size_t need, bool zeroed)
{
    if (*size >= need && *buf) {
        if (zeroed)
            std::memset(*buf, 0, need);
        return true;
    }
    nx_freep(buf);
    *size = 0;
    *buf = static_cast<uint8_t *>(zeroed ? nx_mallocz(need) : nx_malloc(need));
    if (!*buf)
        return false;
    *size = need;
    return true;
}

int alloc_scratch(KRH264Context *h, KRH264SliceContext *sl)
{
    const size_t a = (size_t)((std::llabs(sl->linesize) + 63) & ~31LL);
    const size_t top_size = 96 * (size_t)h->mb_width;
    size_t top_size0 = sl->unfiltered_top_rows_size, top_size1 = sl->unfiltered_top_rows_size;
    uint8_t *top0 = reinterpret_cast<uint8_t *>(sl->unfiltered_top_rows[0]);
    uint8_t *top1 = reinterpret_cast<uint8_t *>(sl->unfiltered_top_rows[1]);
    const bool ok = grow(&sl->bipred_scratch, &sl->bipred_scratch_size, 96 * a, false) &&
                    grow(&sl->edge_scratch, &sl->edge_scratch_size, 42 * a, false) &&
                    grow(&top0, &top_size0, top_size, true) && grow(&top1, &top_size1, top_size, true);
    sl->unfiltered_top_rows[0] = reinterpret_cast<uint8_t(*)[96]>(top0);
    sl->unfiltered_top_rows[1] = reinterpret_cast<uint8_t(*)[96]>(top1);
    sl->unfiltered_top_rows_size = std::min(top_size0, top_size1);
    if (!ok) {
        nx_freep(&sl->bipred_scratch);
        nx_freep(&sl->edge_scratch);
        nx_freep(&sl->unfiltered_top_rows[0]);
        nx_freep(&sl->unfiltered_top_rows[1]);
        sl->bipred_scratch_size = sl->edge_scratch_size = sl->unfiltered_top_rows_size = 0;
        return NXERROR(ENOMEM);
    }
    return 0;
}

bool er_enabled(const KRH264Context *h) { return h->enable_er != 0; }

// The slice's concealment report is kept until its job is done: slice
// threads then report in slice order, whatever order they finish in.
void er_add_slice(const KRH264Context *h, KRH264SliceContext *sl, int endx, int endy, int status)
{
    if (er_enabled(h) && sl->er) {
        sl->er_end_x = endx;
        sl->er_end_y = endy;
        sl->er_status = status;
    }
}

void er_report(KRH264SliceContext *sl)
{
    if (!sl->er_status)
        return;
    kr_er_add_slice(sl->er, sl->start_mb_x, sl->start_mb_y, sl->er_end_x, sl->er_end_y,
                    sl->er_status);
    sl->er_status = 0;
}

// In an MBAFF frame the field flag of a skipped pair is inferred from the
// left pair, else the pair above, when they belong to the same slice.
void predict_field_decoding_flag(const KRH264Context *h, KRH264SliceContext *sl)
{
    const int mb_xy = sl->mb_x + sl->mb_y * h->mb_stride;
    uint32_t mb_type = 0;
    if (kr_h264_mb_slice(h, mb_xy - 1) == sl->slice_num)
        mb_type = h->cur_pic.mb_type[mb_xy - 1];
    else if (kr_h264_mb_slice(h, mb_xy - h->mb_stride) == sl->slice_num)
        mb_type = h->cur_pic.mb_type[mb_xy - h->mb_stride];
    sl->mbaff_field_mb = sl->mb_field_decoding_flag = kr_mb_is_interlaced(mb_type) ? 1 : 0;
}

bool field_or_mbaff(const KRH264Context *h)
{
    return h->mbaff_frame || h->picture_structure != KR_H264_PICT_FRAME;
}

// After a row: deblock it, publish it, move to the next row (pair).
void advance_row(KRH264Context *h, KRH264SliceContext *sl, int *lf_start)
{
    kr_h264_deblock_row(h, sl, *lf_start, sl->mb_x);
    sl->mb_x = *lf_start = 0;
    kr_h264_finish_mb_row(h, sl);
    ++sl->mb_y;
    if (field_or_mbaff(h)) {
        ++sl->mb_y;
        if (h->mbaff_frame && sl->mb_y < h->mb_height)
            predict_field_decoding_flag(h, sl);
    }
}

// Reconstruction of the macroblock just parsed. The parsers leave the
// write-back of a coded macroblock's counts to here: they store them a byte
// at a time, and the write-back's word loads right after would wait for
// those stores to land; after reconstruction they have. Skipped and PCM
// macroblocks have their counts written by the parser.
void reconstruct(KRH264Context *h, KRH264SliceContext *sl)
{
    kr_h264_hl_decode_mb(h, sl);
    if (!(h->cur_pic.mb_type[sl->mb_index] & (KR_MB_SKIP | KR_MB_INTRA_PCM)))
        kr_h264_write_back_non_zero_count(h, sl);
}

// One macroblock (an MBAFF pair), parsed and reconstructed. One that fails
// is left undecoded: its samples were never written, so neither the loop
// filter of a neighbouring slice nor the picture's end takes them as
// decoded (both see the slice number of no slice).
template <typename Decode>
int decode_pair(KRH264Context *h, KRH264SliceContext *sl, Decode decode)
{
    int ret = decode(h, sl);
    if (ret >= 0)
        reconstruct(h, sl);
    if (ret >= 0 && h->mbaff_frame) {
        sl->mb_y++;
        ret = decode(h, sl);
        if (ret >= 0)
            reconstruct(h, sl);
        sl->mb_y--;
    }
    if (ret < 0) {
        // The transforms clear the coefficients they use; a macroblock
        // stopped while its residual was read leaves them for whichever
        // macroblock this slice context decodes next (in a later packet,
        // which one depends on the threads).
        std::memset(sl->mb_coeffs, 0, sizeof(sl->mb_coeffs));
        std::memset(sl->dc_coeffs, 0, sizeof(sl->dc_coeffs));
        const int mb_xy = sl->mb_x + sl->mb_y * h->mb_stride;
        kr_h264_set_mb_slice(h, mb_xy, 0xFFFF);
        if (h->mbaff_frame)
            kr_h264_set_mb_slice(h, mb_xy + h->mb_stride, 0xFFFF);
    }
    return ret;
}

// A slice that runs into the next one's start stops there, in error at
// the last macroblock it decoded: concealment then redraws the end of it
// as for any slice error. (Reported at the next slice's first macroblock,
// the error would be overwritten by that slice's report, and the slice,
// left without an end, would be concealed whole.)
bool overlaps_next(const KRH264Context *h, KRH264SliceContext *sl)
{
    if (sl->mb_x + sl->mb_y * h->mb_width < sl->next_slice_start)
        return false;
    nx_log(h->codec_ctx, NX_LOG_ERROR, "Slice overlaps with next at %d\n", sl->next_slice_start);
    const bool started = sl->mb_x != sl->start_mb_x || sl->mb_y != sl->start_mb_y;
    er_add_slice(h, sl, sl->mb_x - started, sl->mb_y, kStatusError);
    return true;
}

void publish_reach(KRH264Context *h, KRH264SliceContext *sl);

int decode_cabac_slice(KRH264Context *h, KRH264SliceContext *sl, int lf_start)
{
    KRBitReader *gb = &sl->bit_reader;
    kr_br_align(gb);
    const int pos = std::min(kr_br_count(gb), gb->bit_size);
    // The engine reads bytes past its end as zeros, but the arithmetic code
    // ends in the rbsp stop bit (bit_size points at it): a slice whose last
    // byte is 0x80 would otherwise lose it, and its end_of_slice_flag
    // decodes as 0. The reader may always touch that byte (bit_limit).
    int ret = kr_init_cabac_decoder(&sl->cabac, gb->data + pos / 8,
                                    gb->bit_size / 8 + 1 - pos / 8);
    if (ret < 0)
        return ret;
    kr_h264_init_cabac_states(h, sl);

    for (;;) {
        if (overlaps_next(h, sl))
            return NXERROR_INVALIDDATA;

        ret = decode_pair(h, sl, kr_h264_decode_mb_cabac);
        const int eos = kr_cabac_decode_end_of_slice(&sl->cabac);
        const ptrdiff_t over = sl->cabac.bytestream - sl->cabac.bytestream_end;

        if ((h->workaround_flags & kBugTruncated) && over > 2) {
            er_add_slice(h, sl, sl->mb_x - 1, sl->mb_y, kStatusEnd);
            if (sl->mb_x >= lf_start)
                kr_h264_deblock_row(h, sl, lf_start, sl->mb_x + 1);
            return 0;
        }
        if (over > 2)
            nx_log(h->codec_ctx, NX_LOG_DEBUG, "bytestream overread %td\n", -over);
        if (ret < 0 || over > 4) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "error while decoding MB %d %d, bytestream %td\n",
                   sl->mb_x, sl->mb_y, -over);
            er_add_slice(h, sl, sl->mb_x, sl->mb_y, kStatusError);
            return NXERROR_INVALIDDATA;
        }

        if (++sl->mb_x >= h->mb_width)
            advance_row(h, sl, &lf_start);
        if (sl->mb_x + sl->mb_y * h->mb_width >= sl->reach_next)
            publish_reach(h, sl);

        if (eos || sl->mb_y >= h->mb_height) {
            er_add_slice(h, sl, sl->mb_x - 1, sl->mb_y, kStatusEnd);
            if (sl->mb_x > lf_start)
                kr_h264_deblock_row(h, sl, lf_start, sl->mb_x);
            return 0;
        }
    }
}

int decode_cavlc_slice(KRH264Context *h, KRH264SliceContext *sl, int lf_start)
{
    const KRBitReader *gb = &sl->bit_reader;
    for (;;) {
        if (overlaps_next(h, sl))
            return NXERROR_INVALIDDATA;

        const int ret = decode_pair(h, sl, kr_h264_decode_mb_cavlc);
        if (ret < 0) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "error while decoding MB %d %d\n", sl->mb_x,
                   sl->mb_y);
            er_add_slice(h, sl, sl->mb_x, sl->mb_y, kStatusError);
            return ret;
        }

        if (++sl->mb_x >= h->mb_width) {
            advance_row(h, sl, &lf_start);
            if (sl->mb_y >= h->mb_height) {
                const int left = kr_br_left(gb);
                if (left == 0 ||
                    (left > 0 && !(h->codec_ctx->err_detect & NX_EF_AGGRESSIVE))) {
                    er_add_slice(h, sl, sl->mb_x - 1, sl->mb_y, kStatusEnd);
                    return 0;
                }
                er_add_slice(h, sl, sl->mb_x, sl->mb_y, kStatusEnd);
                return NXERROR_INVALIDDATA;
            }
        }
        if (sl->mb_x + sl->mb_y * h->mb_width >= sl->reach_next)
            publish_reach(h, sl);

        if (kr_br_left(gb) <= 0 && sl->skip_run_left <= 0) {
            if (kr_br_left(gb) == 0) {
                er_add_slice(h, sl, sl->mb_x - 1, sl->mb_y, kStatusEnd);
                if (sl->mb_x > lf_start)
                    kr_h264_deblock_row(h, sl, lf_start, sl->mb_x);
                return 0;
            }
            er_add_slice(h, sl, sl->mb_x, sl->mb_y, kStatusError);
            return NXERROR_INVALIDDATA;
        }
    }
}

// How a slice publishes its rows to frame threads. A row may be published
// only when nothing later in the packet rewrites it: not a later slice
// (nor its loop filter) and not concealment, which redraws the damaged
// macroblocks once the packet is decoded. Concealment redraws only
// macroblocks that no slice decoded and those of a slice in error, from
// kConcealReach before the current one on; a slice that ends where the
// next one starts is never touched by it.
enum RowReports {
    kRowsDirect, // no frame threads: as decoded
    kRowsNone,   // the packet holds them all (h->hold_rows)
    kRowsLagged, // as decoded, less what an error of the slice may make concealment
                 // redraw and what the next slice may write; the rest once the
                 // slice ends where the next one starts
};

// A slice error makes concealment redraw the macroblocks up to 49 before
// the one in error, within the slice; that one is at most one before the
// current macroblock (a slice stopped at the next one's start).
constexpr int kConcealReach = 50;

// Whether concealment redraws damaged macroblocks of this picture.
bool conceals(const KRH264Context *h)
{
    return h->picture_structure == KR_H264_PICT_FRAME && er_enabled(h) && h->codec_ctx->ec;
}

// Where the packet's next slice of the picture starts (mb_x + mb_y *
// mb_width, in the rows of sl->mb_y), or -1.
int next_slice_pos(const KRH264Context *h)
{
    const int next = h->next_first_mb;
    if (next < 0)
        return -1;
    const int shift = h->picture_structure != KR_H264_PICT_FRAME || h->mbaff_frame;
    const int64_t y = (int64_t)(next / h->mb_width << shift) +
                      (h->picture_structure == KR_H264_PICT_BOTTOM_FIELD);
    return (int)std::min<int64_t>(next % h->mb_width + y * h->mb_width, INT_MAX);
}

// Where a slice decoded on its own stops: with concealment, at the start
// of the packet's next slice when that comes later (see overlaps_next);
// else at the picture's end.
int own_slice_end(const KRH264Context *h, const KRH264SliceContext *sl)
{
    if (h->slice_ctx_count != 1 || !conceals(h))
        return h->mb_num;
    const int next = next_slice_pos(h);
    return next > sl->start_mb_x + sl->start_mb_y * h->mb_width ? next : h->mb_num;
}

int row_reports(KRH264Context *h, KRH264SliceContext *sl)
{
    if (!(h->codec_ctx->active_thread_type & NX_THREAD_FRAME))
        return kRowsDirect;
    // A slice that does not start where the one before it ended (or the
    // picture's first one, not at its first macroblock) leaves a gap to
    // be concealed or painted: with concealment off nothing else tells.
    const int first = h->picture_structure == KR_H264_PICT_BOTTOM_FIELD ? h->mb_width : 0;
    const int expected = sl->slice_num == 1 ? first : h->rows_next_start;
    if (sl->start_mb_x + sl->start_mb_y * h->mb_width != expected)
        h->hold_rows = 1;
    if (h->hold_rows)
        return kRowsNone;
    sl->next_start = next_slice_pos(h);
    sl->rows_cap = INT_MAX;
    if (sl->next_start >= 0) {
        // The next slice writes from its first row on, and its loop filter
        // reaches into the row above.
        const int field = h->picture_structure != KR_H264_PICT_FRAME;
        const int border = (16 + 4) << h->mbaff_frame;
        sl->rows_cap = 16 * (sl->next_start / h->mb_width >> field) - border - 1;
    }
    return kRowsLagged;
}

void report_rows(KRH264Context *h, int progress)
{
    kr_thread_report_progress(&h->cur_pic_ptr->tf, progress,
                              h->picture_structure == KR_H264_PICT_BOTTOM_FIELD);
}

// The last line of the slice's rows that concealment cannot redraw if the
// slice fails from macroblock pos on, or INT_MAX when concealment does not
// run.
int conceal_safe_rows(const KRH264Context *h, const KRH264SliceContext *sl, int pos)
{
    if (!conceals(h))
        return INT_MAX;
    const int first = std::max(pos - kConcealReach, sl->start_mb_x + sl->start_mb_y * h->mb_width);
    return 16 * (first / h->mb_width) - 1;
}

// Frame threads, pictures narrower than kConcealReach: the rows out of
// concealment's reach grow inside a row, and are published as soon as they
// do rather than at the end of the next row. reach_next is where that next
// happens (INT_MAX: never, rows are published at row ends only).
void init_reach(const KRH264Context *h, KRH264SliceContext *sl)
{
    sl->reach_next = INT_MAX;
    if (sl->row_reports == kRowsLagged && conceals(h) && !h->mbaff_frame &&
        h->mb_width < kConcealReach)
        sl->reach_next = kConcealReach + h->mb_width;
}

void publish_reach(KRH264Context *h, KRH264SliceContext *sl)
{
    const int safe = conceal_safe_rows(h, sl, sl->mb_x + sl->mb_y * h->mb_width);
    sl->reach_next = ((safe + 1) / 16 + 1) * h->mb_width + kConcealReach;
    const int progress = std::min({safe, sl->held_progress, sl->rows_cap});
    if (progress >= 0 && !h->non_reference && !h->er.error_occurred)
        report_rows(h, progress);
}

// A slice that ended where the next one starts, without error: its rows
// above the next slice's reach are final. Otherwise (an error, a gap, an
// overlap) concealment or the next slice may redraw what follows, and the
// packet holds the rows not yet published.
void slice_done(KRH264Context *h, KRH264SliceContext *sl, int ret)
{
    if (sl->row_reports == kRowsDirect)
        return;
    h->rows_next_start = ret < 0 ? -1 : sl->mb_x + sl->mb_y * h->mb_width;
    if (sl->row_reports != kRowsLagged || sl->next_start < 0)
        return;
    if (ret < 0 || sl->mb_x + sl->mb_y * h->mb_width != sl->next_start) {
        h->hold_rows = 1;
        return;
    }
    const int progress = std::min(sl->held_progress, sl->rows_cap);
    if (progress >= 0 && !h->non_reference && !h->er.error_occurred)
        report_rows(h, progress);
}

} // namespace

int kr_h264_decode_slice_mbs(NXCodecContext *avctx, void *arg)
{
    (void)avctx;
    auto *sl = static_cast<KRH264SliceContext *>(arg);
    KRH264Context *h = sl->h;
    const int orig_deblocking = sl->deblocking_mode;

    sl->linesize = h->cur_pic.f->linesize[0];
    sl->uvlinesize = h->cur_pic.f->linesize[1];
    int ret = alloc_scratch(h, sl);
    if (ret < 0)
        return ret;

    sl->skip_run_left = -1;
    nx_assert0(h->block_offset[15] == (4 * ((kr_h264_scan8[15] - kr_h264_scan8[0]) & 7)
                                       << h->pixel_shift) +
                                          4 * sl->linesize *
                                              ((kr_h264_scan8[15] - kr_h264_scan8[0]) >> 3));

    if (h->deferred_deblocking)
        sl->deblocking_mode = 0;
    sl->field_or_mbaff = field_or_mbaff(h);

    // A slice that does not follow a completely decoded one leaves a gap
    // for concealment.
    KRERContext *er = sl->er;
    if (!(h->codec_ctx->active_thread_type & NX_THREAD_SLICE) &&
        h->picture_structure == KR_H264_PICT_FRAME && er && er->error_status_table &&
        er->mb_index2xy) {
        const int start = std::clamp(sl->start_mb_x + sl->start_mb_y * h->mb_width, 0,
                                     h->mb_num - 1);
        if (start) {
            const int prev = er->error_status_table[er->mb_index2xy[start - 1]] & ~1;
            // The gap is an error to conceal even when the decoded ranges
            // add up to the whole picture (a slice that overlapped the one
            // before it): concealment would otherwise leave it undrawn.
            if (prev != KR_ER_MB_END) {
                er->error_occurred = 1;
                er->error_count = INT_MAX;
            }
        }
    }

    sl->held_progress = -1;
    sl->row_reports = row_reports(h, sl);
    init_reach(h, sl);
    sl->er_status = 0;
    const int lf_start = sl->mb_x;
    if (h->ps.active_pps->entropy_coding_mode_flag)
        ret = decode_cabac_slice(h, sl, lf_start);
    else
        ret = decode_cavlc_slice(h, sl, lf_start);
    sl->deblocking_mode = orig_deblocking;
    slice_done(h, sl, ret);
    return ret;
}

void kr_h264_finish_mb_row(KRH264Context *h, KRH264SliceContext *sl)
{
    const bool field = h->picture_structure != KR_H264_PICT_FRAME;
    int top = 16 * (sl->mb_y >> field);
    const int pic_height = 16 * h->mb_height >> field;
    int height = 16 << h->mbaff_frame;
    const int border = (16 + 4) << h->mbaff_frame;

    if (sl->deblocking_mode) {
        if (top + height >= pic_height)
            height += border;
        top -= border;
    }
    if (top >= pic_height || top + height < 0)
        return;
    height = std::min(height, pic_height - top);
    if (top < 0) {
        height += top;
        top = 0;
    }

    kr_h264_deliver_band(h, sl, top, height);

    if (h->non_reference || h->er.error_occurred)
        return;
    int progress = top + height - 1;
    if (sl->row_reports == kRowsNone)
        return;
    if (sl->row_reports == kRowsLagged) {
        sl->held_progress = progress;
        // Decoding goes on at the start of the next row (pair).
        const int next = (sl->mb_y + 1 + h->mbaff_frame) * h->mb_width;
        progress = std::min({progress, sl->rows_cap, conceal_safe_rows(h, sl, next)});
        if (progress < 0)
            return;
    }
    report_rows(h, progress);
}

int kr_h264_run_queued_slices(KRH264Context *h)
{
    NXCodecContext *const avctx = h->codec_ctx;
    const int count = h->queued_slice_count;

    h->slice_ctx[0].next_slice_start = INT_MAX;
    if (avctx->hwaccel || count < 1)
        return 0;

    nx_assert0(count && h->slice_ctx[count - 1].mb_y < h->mb_height);

    if (count == 1) {
        KRH264SliceContext *sl = &h->slice_ctx[0];
        sl->next_slice_start = own_slice_end(h, sl);
        h->deferred_deblocking = 0;
        const int ret = kr_h264_decode_slice_mbs(avctx, sl);
        er_report(sl);
        h->mb_y = sl->mb_y;
        h->queued_slice_count = 0;
        return ret;
    }

    for (int i = 0; i < count; i++) {
        KRH264SliceContext *sl = &h->slice_ctx[i];
        int next = h->mb_num;
        const int start = sl->start_mb_y * h->mb_width + sl->start_mb_x;
        for (int j = 0; j < count; j++) {
            const KRH264SliceContext *other = &h->slice_ctx[j];
            const int other_start = other->start_mb_y * h->mb_width + other->start_mb_x;
            // A repeated start bounds only the later copy, which then
            // decodes nothing: the first copy stands, as with one thread.
            if (i == j || other_start < start || (other_start == start && j > i))
                continue;
            next = std::min(next, other_start);
        }
        sl->next_slice_start = next;
    }

    // Every job's result is kept: a failed slice makes the picture an
    // error rather than a success with stale macroblocks.
    int results[KR_H264_MAX_SLICES] = {};
    avctx->execute(avctx, kr_h264_decode_slice_mbs, h->slice_ctx, results, count,
                   sizeof(h->slice_ctx[0]));
    int ret = 0;
    for (int i = 0; i < count; i++) {
        er_report(&h->slice_ctx[i]);
        if (results[i] < 0 && !ret)
            ret = results[i];
    }

    KRH264SliceContext *last = &h->slice_ctx[count - 1];
    h->mb_y = last->mb_y;

    if (h->deferred_deblocking) {
        h->deferred_deblocking = 0;
        const int step = field_or_mbaff(h) ? 2 : 1;
        for (int i = 0; i < count; i++) {
            KRH264SliceContext *sl = &h->slice_ctx[i];
            const int y_end = std::min(sl->mb_y + 1, h->mb_height);
            const int end_x = sl->mb_y >= h->mb_height ? h->mb_width : sl->mb_x;
            for (int y = sl->start_mb_y; y < y_end; y += step) {
                const int x0 = y == sl->start_mb_y ? sl->start_mb_x : 0;
                const int x1 = y == y_end - 1 ? end_x : h->mb_width;
                sl->mb_y = y;
                kr_h264_deblock_row(h, sl, x0, x1);
            }
        }
    }

    h->queued_slice_count = 0;
    return ret;
}
