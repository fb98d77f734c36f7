// Stand-ins for macroblock-level operations not yet in the build. Each one
// goes when its real implementation lands.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxcodec/h264_mb.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"

namespace {

// Mid-grey samples over one plane's rectangle, at the picture's depth.
void fill_rect(uint8_t *data, ptrdiff_t stride, int x, int y, int w, int h, int depth,
               int line_step)
{
    for (int r = 0; r < h; r++) {
        uint8_t *row = data + (ptrdiff_t)(y + r * line_step) * stride;
        if (depth > 8)
            std::fill_n(reinterpret_cast<uint16_t *>(row) + x, w, (uint16_t)(1 << (depth - 1)));
        else
            std::memset(row + x, 1 << (depth - 1), (size_t)w);
    }
}

// Every macroblock of the slice becomes mid-grey.
void grey_slice(KRH264Context *h, KRH264SliceContext *sl, int end_addr)
{
    NXFrame *f = h->cur_pic.f;
    const KRH264SPS *sps = h->ps.active_sps;
    const int field = h->picture_structure != KR_H264_PICT_FRAME;
    const int pairs = field || h->mbaff_frame;
    const int parity = h->picture_structure == KR_H264_PICT_BOTTOM_FIELD;
    const int cw = 16 >> h->chroma_h_shift, ch = 16 >> h->chroma_v_shift;
    const int start = (sl->start_mb_y >> pairs) * h->mb_width + sl->start_mb_x;

    for (int addr = start; addr < end_addr; addr++) {
        const int x = addr % h->mb_width, row = addr / h->mb_width;
        // Lines of the macroblock (or pair) in the frame: fields take every
        // other line from their parity on.
        const int mbs = h->mbaff_frame ? 2 : 1;
        const int top = field ? 32 * row + parity : 16 * mbs * row;
        const int step = field ? 2 : 1;
        const int lines = 16 * mbs;
        fill_rect(f->data[0], f->linesize[0], 16 * x, top, 16, lines, sps->bit_depth_luma, step);
        if (sps->chroma_format_idc) {
            const int ctop = field ? 2 * ch * row + parity : ch * mbs * row;
            for (int p = 1; p < 3; p++)
                fill_rect(f->data[p], f->linesize[p], cw * x, ctop, cw, ch * mbs,
                          sps->bit_depth_chroma, step);
        }
        for (int k = 0; k < mbs; k++) {
            const int mb_y = (row << pairs) + (field ? parity : k);
            h->mb_slice[x + mb_y * h->mb_stride] = (uint16_t)sl->slice_num;
        }
        sl->mb_x = x + 1;
        sl->mb_y = (row << pairs) + (field ? parity : 0);
    }
    if (!h->non_reference && end_addr > start) {
        const int last_row = (end_addr - 1) / h->mb_width;
        const int rows = field ? last_row + 1 : (last_row + 1) * (h->mbaff_frame ? 2 : 1);
        kr_thread_report_progress(&h->cur_pic_ptr->tf, 16 * rows - 1, parity);
    }
}

} // namespace

// Slice execution until the macroblock loop lands: each queued slice's
// macroblocks are filled mid-grey, so that pictures come out with the
// right count, size and format.
int kr_h264_run_queued_slices(KRH264Context *h)
{
    const int count = h->queued_slice_count;
    if (!count || !h->cur_pic_ptr) {
        h->queued_slice_count = 0;
        return 0;
    }
    const int pairs = h->picture_structure != KR_H264_PICT_FRAME || h->mbaff_frame;
    const int total = h->mb_width * (h->mb_height >> pairs);
    auto start_of = [&](const KRH264SliceContext *s) {
        return (s->start_mb_y >> pairs) * h->mb_width + s->start_mb_x;
    };
    for (int i = 0; i < count; i++) {
        KRH264SliceContext *sl = &h->slice_ctx[i];
        const int own = start_of(sl);
        int next = total;
        for (int j = 0; j < count; j++) {
            const int other = start_of(&h->slice_ctx[j]);
            if (j != i && other >= own && other < next)
                next = other;
        }
        sl->next_slice_start = next;
        grey_slice(h, sl, next);
    }
    h->mb_y = h->slice_ctx[count - 1].mb_y;
    h->deferred_deblocking = 0;
    h->queued_slice_count = 0;
    return 0;
}

int kr_h264_decode_mb_cavlc(KRH264Context *, KRH264SliceContext *) { return NXERROR(ENOSYS); }

int kr_h264_decode_mb_cabac(KRH264Context *, KRH264SliceContext *) { return NXERROR(ENOSYS); }

void kr_h264_cavlc_init_tables() {}

void kr_h264_fill_decode_neighbours(KRH264Context *, KRH264SliceContext *, int) {}

void kr_h264_fill_decode_caches(KRH264Context *, KRH264SliceContext *, int) {}

void kr_h264_direct_ref_list_init(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_direct_dist_scale_factor(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_pred_direct_motion(KRH264Context *, KRH264SliceContext *, int *) {}

int kr_er_init(KRERContext *) { return 0; }

void kr_er_frame_start(KRERContext *) {}

void kr_er_add_slice(KRERContext *, int, int, int, int, int) {}

void kr_er_frame_end(KRERContext *, int *) {}
