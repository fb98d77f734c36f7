// H.264 decoder: inter prediction of one macroblock (the partition walk and
// its partition members) and the reference-row wait of frame threading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libnxcodec/h264dec.h"

// One cache hint for the line holding address `at`, which is only formed,
// never dereferenced. An instruction the compiler must keep: it judges
// __builtin_prefetch free of effects, and drops a helper made of them with
// its calls (the reference hints compiled to nothing that way).
inline void kr_h264_prefetch(uintptr_t at)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 (%0)" : : "r"(at));
#else
    __builtin_prefetch(reinterpret_cast<const void *>(at));
#endif
}

// A cache hint for `rows` rows `stride` bytes apart from address `at`; the
// hint is inline because it runs several times a macroblock.
inline void kr_h264_prefetch_rows(uintptr_t at, ptrdiff_t stride, int rows)
{
    for (int i = 0; i < rows; i++)
        kr_h264_prefetch(at + static_cast<uintptr_t>(stride * i));
}

// Cache hints for the reference samples of the current macroblock's motion
// (the first and last 4x4 block's vector of each list it uses, taken over
// the whole macroblock, all planes): the lines a few macroblocks ahead that
// the next ones read if their motion is alike, and, when the motion is
// unlike the left neighbour's (whose hints then missed), the block's own
// lines too. Called by the parsers as soon as the motion is known, so that
// the residual parse gives the lines time to arrive, and by the prediction
// of a skipped macroblock. Addresses stay inside the reference's planes.
void kr_h264_hint_mc_refs(const KRH264Context *h, const KRH264SliceContext *sl, uint32_t mb_type);

// Tests: the addresses kr_h264_hint_mc_refs hints, in order, appended to
// out; general sends every window through the counted per-plane loop that
// the fixed-size windows replace.
void kr_h264_hint_mc_refs_record(const KRH264Context *h, const KRH264SliceContext *sl,
                                 uint32_t mb_type, bool general, std::vector<uintptr_t> *out);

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
