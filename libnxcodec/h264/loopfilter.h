// H.264 in-loop deblocking of one macroblock: the general filter (every
// picture kind and chroma format) and the fast filter (frames and fields,
// 4:2:0 and 4:0:0), and the motion test of the boundary strength.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/h264/h264dec.h"

// Origins are the macroblock's top-left samples (field macroblocks already
// moved), ls/uvls its own line steps.
void kr_h264_filter_mb(KRH264Context *h, KRH264SliceContext *sl, int mb_x, int mb_y,
                       uint8_t *img_y, uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls,
                       ptrdiff_t uvls);
void kr_h264_filter_mb_fast(KRH264Context *h, KRH264SliceContext *sl, int mb_x, int mb_y,
                            uint8_t *img_y, uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls,
                            ptrdiff_t uvls);

// 1 when the blocks at grid cells b and bn differ in reference or motion
// (horizontal 4 quarter samples, vertical limit 4, or 2 for field
// macroblocks), comparing list 1 and the crossed lists in bi-predicted
// slices.
int kr_h264_mv_differs(const KRH264SliceContext *sl, int b, int bn, int limit);
