// H.264 decoder: inter prediction of one macroblock (the partition walk and
// its partition members) and the reference-row wait of frame threading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/h264/h264dec.h"

// One cache hint for the line holding address `at`, which is only formed,
// never dereferenced. An instruction the compiler must keep: it judges
// __builtin_prefetch free of effects, and may drop a helper made of them
// with its calls.
inline void kr_h264_prefetch(uintptr_t at)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 (%0)" : : "r"(at));
#else
    __builtin_prefetch(reinterpret_cast<const void *>(at));
#endif
}

// A cache hint for Rows rows `stride` bytes apart from address `at`; the
// hint is inline and written out because it runs several times a
// macroblock (as a loop, the counter cost more than the hints).
template <int Rows>
inline void kr_h264_prefetch_rows(uintptr_t at, ptrdiff_t stride)
{
#pragma GCC unroll 8
    for (int i = 0; i < Rows; i++)
        kr_h264_prefetch(at + static_cast<uintptr_t>(stride * i));
}

// Partition walk of the current inter macroblock of sl: writes the
// prediction of all three planes at dest_y/dest_cb/dest_cr (the macroblock's
// top-left samples, already moved for field macroblocks). PixelShift is 0
// for byte samples and 1 for 16-bit ones; ChromaIdc 1 for 4:2:0 and 4:0:0,
// 2 for 4:2:2, 3 for 4:4:4.
template <int PixelShift, int ChromaIdc>
void kr_h264_mc_inter_mb(KRH264Context *h, KRH264SliceContext *sl, uint8_t *dest_y,
                         uint8_t *dest_cb, uint8_t *dest_cr);

extern template void kr_h264_mc_inter_mb<0, 1>(KRH264Context *, KRH264SliceContext *,
                                               uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter_mb<0, 2>(KRH264Context *, KRH264SliceContext *,
                                               uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter_mb<0, 3>(KRH264Context *, KRH264SliceContext *,
                                               uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter_mb<1, 1>(KRH264Context *, KRH264SliceContext *,
                                               uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter_mb<1, 2>(KRH264Context *, KRH264SliceContext *,
                                               uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter_mb<1, 3>(KRH264Context *, KRH264SliceContext *,
                                               uint8_t *, uint8_t *, uint8_t *);

// Frame threading: blocks until every reference row the current
// macroblock's partitions read has been decoded.
void kr_h264_await_reference_rows(KRH264Context *h, KRH264SliceContext *sl);
