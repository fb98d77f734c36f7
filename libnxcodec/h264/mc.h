// H.264 decoder: inter prediction of one macroblock (the partition walk and
// its partition members) and the reference-row wait of frame threading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/h264/h264dec.h"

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

// How many macroblocks ahead the columns of the next ones are hinted: the
// lines then have a few macroblocks' time to arrive.
constexpr int kr_h264_hint_ahead = 3;

// Reach of the luma filter: 2 samples left/above a block, 3 right/below.
constexpr int kr_h264_luma_reach = 5;

// The left edge of the luma column kr_h264_hint_ahead macroblocks right of a
// block at luma column x, in samples (the last column of the filter's reach).
inline int kr_h264_hint_column(int x)
{
    return x - 2 + 16 + kr_h264_luma_reach - 1 + kr_h264_hint_ahead * 16;
}

// Whether the byte column `ahead` starts a line the macroblock `step`
// bytes to the left did not reach.
inline bool kr_h264_hint_new_line(int ahead, int step)
{
    return (ahead >> 6) != ((ahead - step) >> 6);
}

// Cache hints for the reference samples of the current macroblock's motion
// (the first and last 4x4 block's vector of each list it uses, taken over
// the whole macroblock, all planes): the lines a few macroblocks ahead that
// the next ones read if their motion is alike, and, when the motion is
// unlike the left neighbour's (whose hints then missed), the block's own
// lines too. Called by the parsers as soon as the motion is known, so that
// the residual parse gives the lines time to arrive, and by the prediction
// of a skipped macroblock. Addresses stay inside the reference's planes.
void kr_h264_hint_mc_refs_any(const KRH264Context *h, const KRH264SliceContext *sl,
                              uint32_t mb_type);

// False when kr_h264_hint_mc_refs_any would hint nothing for a macroblock
// of one list-0 16x16 partition: a field macroblock, or motion alike the
// left neighbour's (or a skipped macroblock, which takes no hints of its
// own lines) whose column ahead starts no new line. That is most
// macroblocks, and the test costs less than the call's register saves.
inline bool kr_h264_hint_mc_refs_wanted(const KRH264Context *h, const KRH264SliceContext *sl,
                                        uint32_t mb_type)
{
    if (sl->mb_field_decoding_flag)
        return false;
    if ((mb_type & (KR_MB_16x16 | KR_MB_L1)) != KR_MB_16x16 || !(mb_type & KR_MB_L0))
        return true;
    const int g0 = kr_h264_scan8[0];
    const int8_t *refs = sl->ref_grid[0];
    const int16_t(*mvs)[2] = sl->mv_grid[0];
    if (!(mb_type & KR_MB_SKIP) &&
        ((refs[g0 - 1] != refs[g0]) | (mvs[g0 - 1][0] - mvs[g0][0] + 4u > 8u) |
         (mvs[g0 - 1][1] - mvs[g0][1] + 4u > 8u)))
        return true;
    const int ps = h->pixel_shift;
    return kr_h264_hint_new_line(kr_h264_hint_column(16 * sl->mb_x + (mvs[g0][0] >> 2)) << ps,
                                 16 << ps);
}

inline void kr_h264_hint_mc_refs(const KRH264Context *h, const KRH264SliceContext *sl,
                                 uint32_t mb_type)
{
    if (kr_h264_hint_mc_refs_wanted(h, sl, mb_type))
        kr_h264_hint_mc_refs_any(h, sl, mb_type);
}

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

// kr_h264_mc_inter_mb of a frame macroblock (ChromaIdc 1 or 2) of one
// 16x16 partition that reads list 0 only, without explicit weights: the
// one list's prediction with the partition walk's and the field
// macroblock's steps left out. mb_type is the macroblock's type.
template <int PixelShift, int ChromaIdc>
void kr_h264_mc_inter16_l0(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type,
                           uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr);

extern template void kr_h264_mc_inter16_l0<0, 1>(KRH264Context *, KRH264SliceContext *, uint32_t,
                                                 uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter16_l0<0, 2>(KRH264Context *, KRH264SliceContext *, uint32_t,
                                                 uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter16_l0<1, 1>(KRH264Context *, KRH264SliceContext *, uint32_t,
                                                 uint8_t *, uint8_t *, uint8_t *);
extern template void kr_h264_mc_inter16_l0<1, 2>(KRH264Context *, KRH264SliceContext *, uint32_t,
                                                 uint8_t *, uint8_t *, uint8_t *);

// Frame threading: blocks until every reference row the current
// macroblock's partitions read has been decoded.
void kr_h264_await_reference_rows(KRH264Context *h, KRH264SliceContext *sl);
