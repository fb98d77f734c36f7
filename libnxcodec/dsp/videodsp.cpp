// Portable emulated-edge copy and the video DSP set-up.
#include "libnxcodec/dsp/videodsp.h"

#include <algorithm>
#include <cstring>

bool kr_edge_span(KREdgeSpan *span, const uint8_t *src, ptrdiff_t src_linesize, int bytes,
                  int block_w, int block_h, int src_x, int src_y, int pic_w, int pic_h)
{
    if (block_w < 1 || block_h < 1 || pic_w < 1 || pic_h < 1)
        return false;
    // 64-bit so that no position far outside the picture overflows. A block
    // wholly beyond one side maps every row (column) to the border one, so
    // it may be moved to keep just one row (column) over the picture.
    int64_t y = src_y, x = src_x;
    if (y >= pic_h)
        y = pic_h - 1;
    else if (y <= -block_h)
        y = 1 - block_h;
    if (x >= pic_w)
        x = pic_w - 1;
    else if (x <= -block_w)
        x = 1 - block_w;
    span->start_y = (int)std::max<int64_t>(0, -y);
    span->end_y = (int)std::min<int64_t>(block_h, pic_h - y);
    span->start_x = (int)std::max<int64_t>(0, -x);
    span->end_x = (int)std::min<int64_t>(block_w, pic_w - x);
    // src itself may lie outside the picture's memory: step from it to the
    // first covered picture sample in integer arithmetic, so that the only
    // pointer formed is one inside the picture.
    const int64_t rows = y + span->start_y - src_y;
    const int64_t cols = x + span->start_x - src_x;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(src) +
                           (uint64_t)rows * (uint64_t)src_linesize +
                           (uint64_t)cols * (uint64_t)bytes;
    span->first = reinterpret_cast<const uint8_t *>(addr);
    return true;
}

namespace {

template <typename Pixel>
void emulate_edge_copy(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                       ptrdiff_t src_linesize, int block_w, int block_h, int src_x, int src_y,
                       int pic_w, int pic_h)
{
    KREdgeSpan sp;
    if (!kr_edge_span(&sp, src, src_linesize, (int)sizeof(Pixel), block_w, block_h, src_x,
                      src_y, pic_w, pic_h))
        return;
    const size_t copy_bytes = (size_t)(sp.end_x - sp.start_x) * sizeof(Pixel);
    for (int r = 0; r < block_h; r++) {
        const int pr = std::clamp(r, sp.start_y, sp.end_y - 1) - sp.start_y;
        uint8_t *row = dst + r * dst_linesize;
        memcpy(row + sp.start_x * sizeof(Pixel), sp.first + pr * src_linesize, copy_bytes);
        Pixel *p = reinterpret_cast<Pixel *>(row);
        std::fill(p, p + sp.start_x, p[sp.start_x]);
        std::fill(p + sp.end_x, p + block_w, p[sp.end_x - 1]);
    }
}

} // namespace

void kr_emulate_edge_copy_8(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                            ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                            int src_y, int pic_w, int pic_h)
{
    emulate_edge_copy<uint8_t>(dst, src, dst_linesize, src_linesize, block_w, block_h, src_x,
                               src_y, pic_w, pic_h);
}

void kr_emulate_edge_copy_16(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                             ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                             int src_y, int pic_w, int pic_h)
{
    emulate_edge_copy<uint16_t>(dst, src, dst_linesize, src_linesize, block_w, block_h, src_x,
                                src_y, pic_w, pic_h);
}

void kr_prefetch_rows_noop(const uint8_t *, ptrdiff_t, int)
{
}

void kr_videodsp_setup(KRVideoDSPFuncs *c, int depth)
{
    c->emulate_edge_copy = depth > 8 ? kr_emulate_edge_copy_16 : kr_emulate_edge_copy_8;
    c->prefetch_rows = kr_prefetch_rows_noop;
    kr_videodsp_setup_x86(c, depth);
}
