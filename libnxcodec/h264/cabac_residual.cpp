// H.264 CABAC residual decoding: coded_block_flag, significance map and
// coefficient levels of every block of a macroblock, stored dequantised
// (DC blocks raw) with their non-zero counts.
#include <cstdint>
#include <cstring>

#include "libnxcodec/cabac_bins.h"
#include "libnxcodec/h264/cabac.h"
#include "libnxcodec/h264/h264dsp.h"

namespace {

// Block categories.
enum {
    kCatLumaDc = 0,
    kCatLumaAc = 1,
    kCatLuma4x4 = 2,
    kCatChromaDc = 3,
    kCatChromaAc = 4,
    kCatLuma8x8 = 5,
};

// Indexed by plane p of decode_luma_blocks: entry 0 is luma, entries 1 and 2 are Cb and Cr of
// 4:4:4, which have categories of their own from 6 to 13.
constexpr int kCatDc[3] = {0, 6, 10};
constexpr int kCatAc[3] = {1, 7, 11};
constexpr int kCat4x4[3] = {2, 8, 12};
constexpr int kCat8x8[3] = {5, 9, 13};

// Base context by category. The coded flag adds 0 to 3 from its neighbours, so each entry owns
// four consecutive contexts. The 8x8 entries (5, 9, 13) are read only for 4:4:4.
constexpr int kCodedFlagOffset[14] = {85, 89, 93, 97, 101, 1012, 460,
                                      464, 468, 1016, 472, 476, 480, 1020};
// Row by field flag, column by category. This table and kLastCoeffCtxOffset must stay parallel,
// because the distance between matching entries is used as last_offset, as in 166 - 105 = 61 for
// frame luma DC.
constexpr int kSigCoeffCtxOffset[2][14] = {
    {105, 120, 134, 149, 152, 402, 484, 499, 513, 660, 528, 543, 557, 718},
    {277, 292, 306, 321, 324, 436, 776, 791, 805, 675, 820, 835, 849, 733},
};
constexpr int kLastCoeffCtxOffset[2][14] = {
    {166, 181, 195, 210, 213, 417, 572, 587, 601, 690, 616, 631, 645, 748},
    {338, 353, 367, 382, 385, 451, 864, 879, 893, 699, 908, 923, 937, 757},
};
constexpr int kLevelCtxOffset[14] = {227, 237, 247, 257, 266, 426, 952,
                                     962, 972, 708, 982, 992, 1002, 766};

// Significance increments of 8x8 blocks by scanning position: frame, field.
constexpr uint8_t kSigCoeffCtx8x8[2][63] = {
    {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
     3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
     14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12},
    {0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
     11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
     10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14},
};

// Positions 0 to 6 share three contexts, and the same increment serves the significance bin and
// the last bin. Position 7 needs none, since it is inferred.
constexpr uint8_t kChroma422SigCtx[7] = {0, 0, 1, 1, 2, 2, 2};

// Level context increments and transitions by level state.
constexpr uint8_t kLevelFirstCtx[8] = {1, 2, 3, 4, 0, 0, 0, 0};
// Increment 9 on chroma DC would land on 257 + 9 = 266, the first level context of chroma AC, so
// the second row stops at 8. 4:2:0 chroma DC can use the first row: its fourth and final level
// sees state 6 at most, which gives 8.
constexpr uint8_t kLevelLaterCtx[2][8] = {
    {5, 5, 5, 5, 6, 7, 8, 9},
    {5, 5, 5, 5, 6, 7, 8, 8}, // 4:2:2 chroma DC
};
// States 0 to 3 count the ones seen so far, stopping at 3; states 4 to 7 mean that a larger level
// has occurred. A one therefore never leaves the upper half, and a larger level moves any lower
// state to 4.
constexpr uint8_t kLevelStateAfterOne[8] = {1, 2, 3, 3, 4, 5, 6, 7};
constexpr uint8_t kLevelStateAfterLarger[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// The offsets are multiples of 16, so each DC value lands on coefficient 0 of its own 4x4 block.
// The AC scan starts one entry later and leaves that value alone.
constexpr uint8_t kChromaDcScan[4] = {0, 16, 32, 48};
constexpr uint8_t kChroma422DcScan[8] = {0, 32, 16, 64, 96, 48, 80, 112};

// Raw stores the level as decoded and never reads factors, so DC callers may pass nullptr. Dequant
// multiplies by the factor first.
enum class StoreKind { Raw, Dequant };

// The engine of a run of blocks, in registers (see cabac_bins.h).
using Bins = KRCabacBins;

// Magnitude of one level; s is the level state, later_row picks the row of
// later-bin increments.
[[gnu::always_inline]] inline int decode_level(Bins &b, uint8_t *level_ctx, int *s,
                                               int later_row)
{
    // A zero first bin means magnitude 1, and the state still has to advance because the next
    // level's contexts depend on it.
    if (!b.bin_at(level_ctx + kLevelFirstCtx[*s])) {
        *s = kLevelStateAfterOne[*s];
        return 1;
    }
    // The context is taken from the state before the transition, so this line has to precede the
    // update. From state 0 a larger level uses increment 5 and moves to state 4, from where the
    // next level would use 6.
    uint8_t *later = level_ctx + kLevelLaterCtx[later_row][*s];
    *s = kLevelStateAfterLarger[*s];
    // Every later bin of a level has the one context: held in a register.
    intptr_t st = Bins::held_state(*later);
    int magnitude = 2;
    // Starting from 2, up to 13 further one bins raise the magnitude to 15. Stopping below 15
    // means a zero bin ended the prefix; reaching 15 means the escape follows and no terminating
    // bin is read.
    while (magnitude < 15 && b.bin_reg(st))
        magnitude++;
    *later = Bins::stored_state(st);
    if (magnitude < 15)
        return magnitude;
    // Exp-Golomb escape of order 0, its prefix capped at 23.
    int j = 0;
    // Counts the one bins of the prefix in j. At 23 one more bin is consumed in place of the
    // terminator and the loop ends whatever its value, which bounds both the loop and the suffix
    // length.
    while (b.bypass<true>()) {
        if (++j == 23) {
            b.bypass<true>();
            break;
        }
    }
    // The leading 1 is implicit and j suffix bits follow it. An empty prefix gives 1 + 14 = 15,
    // continuing directly after 14; prefix 1, 0 with suffix 1 gives 3 + 14 = 17. With j at most
    // 23, m stays below 2^24.
    int m = 1;
    while (j--)
        m = 2 * m + b.bypass<true>();
    return m + 14;
}

// Levels of the recorded positions, last first, stored through scan.
template <typename Coef, StoreKind Kind>
[[gnu::always_inline]] inline void decode_levels(Bins &b, uint8_t *level_ctx, int later_row,
                                                 const uint8_t *pos, int count, Coef *block,
                                                 const uint8_t *scan, const uint32_t *factors)
{
    // The state starts afresh for each block and is carried from level to level inside it.
    int s = 0;
    // The positions were recorded in increasing order but the levels are coded from the highest
    // one down, so the walk is backwards.
    for (int k = count - 1; k >= 0; k--) {
        const int magnitude = decode_level(b, level_ctx, &s, later_row);
        const int level = b.bypass_signed(magnitude);
        // The storage index j also selects the factor, so factors are ordered like the block, not
        // like the scan. AC callers pass scan + 1 and need no matching shift of factors.
        const int j = scan[pos[k]];
        if constexpr (Kind == StoreKind::Raw) {
            block[j] = (Coef)level;
        } else {
            // The product wraps in 32 bits on damaged data; unsigned
            // arithmetic keeps that defined.
            const uint32_t product = (uint32_t)level * factors[j] + 32u;
            // Rounds to the nearest with six fraction bits: level 2 with factor 160 gives 352 >> 6
            // = 5, and level -3 gives -448 >> 6 = -7. The conversion to signed must come before
            // the shift, or negative levels would be shifted as large positive numbers.
            block[j] = (Coef)((int32_t)product >> 6);
        }
    }
}

// Significance and last increments of 8x8 blocks side by side, one load
// apart, by scanning position: frame, field.
struct Ctx8x8Pair {
    uint8_t sig, last;
};
struct Ctx8x8Pairs {
    Ctx8x8Pair at[2][63];
};

constexpr Ctx8x8Pairs build_ctx_8x8_pairs()
{
    Ctx8x8Pairs t{};
    for (int field = 0; field < 2; field++) {
        int i = 0;
        // Lengths of the runs of positions sharing one last increment: position 0 uses 0,
        // positions 1 to 15 use 1, 16 to 31 use 2, and so on up to 8 for 60 to 62. They sum to 63,
        // which exactly fills a row, and are the same for frame and field.
        constexpr uint8_t kLastRuns[9] = {1, 15, 16, 8, 8, 4, 4, 4, 3};
        for (int v = 0; v < 9; v++)
            for (int k = 0; k < kLastRuns[v]; k++, i++)
                t.at[field][i] = Ctx8x8Pair{kSigCoeffCtx8x8[field][i], (uint8_t)v};
    }
    return t;
}

constexpr Ctx8x8Pairs kCtx8x8Pairs = build_ctx_8x8_pairs();

// Positions of an 8x8 block (up to 64 coefficients).
template <int Field>
[[gnu::always_inline]] inline int decode_significance_8x8(Bins &b, uint8_t *sig_ctx,
                                                          uint8_t *last_ctx, uint8_t *pos)
{
    const Ctx8x8Pair *const first = kCtx8x8Pairs.at[Field];
    int n = 0;
    for (const Ctx8x8Pair *p = first; p != first + 63; p++) {
        if (b.bin_at(sig_ctx + p->sig)) {
            pos[n++] = (uint8_t)(p - first);
            if (b.bin_at(last_ctx + p->last))
                return n;
        }
    }
    // Reached only when no last bin was set. The final coefficient must then be significant, so it
    // is recorded without reading a bin, and the count is at least 1 even if all earlier positions
    // were zero.
    pos[n++] = 63;
    return n;
}

[[gnu::always_inline]] inline int decode_significance_422_dc(Bins &b, uint8_t *sig_ctx,
                                                             uint8_t *last_ctx, uint8_t *pos)
{
    int n = 0;
    for (int i = 0; i < 7; i++) {
        if (b.bin_at(sig_ctx + kChroma422SigCtx[i])) {
            pos[n++] = (uint8_t)i;
            if (b.bin_at(last_ctx + kChroma422SigCtx[i]))
                return n;
        }
    }
    // As no last bin ended the map, the eighth coefficient is inferred.
    pos[n++] = 7;
    return n;
}

// Positions of a block of max coefficients (at most 16) whose significance
// and last contexts are consecutive.
[[gnu::always_inline]] inline int decode_significance(Bins &b, int max, uint8_t *significant_ctx,
                                                      uint8_t *pos, int last_offset)
{
    int n = 0;
    for (int i = 0; i < max - 1; i++) {
        if (b.bin_at(significant_ctx + i)) {
            pos[n++] = (uint8_t)i;
            if (b.bin_at(significant_ctx + last_offset + i))
                return n;
        }
    }
    // With max 4 and only position 1 significant but not last, the result is positions 1 and 3,
    // count 2. For AC blocks max is 15, so the inferred position is 14, relative to the shifted
    // scan.
    pos[n++] = (uint8_t)(max - 1);
    return n;
}

struct ResidualContext {
    KRH264Context *h;
    KRH264SliceContext *sl;
    // 1 when mb_type has bit 0x80, else 0. It is used directly as the row of the context offset
    // tables.
    int field;
};

int coded_flag_ctx(const KRH264SliceContext *sl, int cat, int n)
{
    // The count grid is 8 cells wide, so at - 1 is the left neighbour and at - 8 the one above.
    // Counts must be stored, zeros included, before the next block's flag is read. With both
    // neighbours non-zero, category 2 gives 93 + 1 + 2 = 96.
    const int at = kr_h264_scan8[n];
    return kCodedFlagOffset[cat] + (sl->nnz_grid[at - 1] != 0) + 2 * (sl->nnz_grid[at - 8] != 0);
}

// DC blocks of 16 (luma planes) or 4 (4:2:0 chroma) coefficients; n is
// 48 + plane.
template <typename Coef>
[[gnu::always_inline]] inline void decode_residual_dc(Bins &b, const ResidualContext &rc,
                                                      Coef *block, int cat, int n,
                                                      const uint8_t *scan, int max)
{
    KRH264SliceContext *sl = rc.sl;
    uint8_t pos[64];
    uint8_t *sig = sl->cabac_state + kSigCoeffCtxOffset[rc.field][cat];
    const int last_offset =
        kLastCoeffCtxOffset[rc.field][cat] - kSigCoeffCtxOffset[rc.field][cat];
    const int count = decode_significance(b, max, sig, pos, last_offset);
    sl->nnz_grid[kr_h264_scan8[n]] = (uint8_t)count;
    const int plane = n - 48;
    // Coded DC flags: bits 6, 7 for the chroma DC of 4:2:0 and 4:2:2, bits
    // 8..10 for the DC of the luma-like planes.
    rc.h->mb_cbp[sl->mb_index] |= (uint16_t)(cat == kCatChromaDc ? 0x40 << (plane - 1) : 0x100 << plane);
    decode_levels<Coef, StoreKind::Raw>(b, sl->cabac_state + kLevelCtxOffset[cat], 0, pos, count,
                                        block, scan, nullptr);
}

template <typename Coef>
[[gnu::always_inline]] inline void decode_residual_dc422(Bins &b, const ResidualContext &rc,
                                                         Coef *block, int n)
{
    KRH264SliceContext *sl = rc.sl;
    uint8_t pos[64];
    const int cat = kCatChromaDc;
    const int count = decode_significance_422_dc(
        b, sl->cabac_state + kSigCoeffCtxOffset[rc.field][cat],
        sl->cabac_state + kLastCoeffCtxOffset[rc.field][cat], pos);
    sl->nnz_grid[kr_h264_scan8[n]] = (uint8_t)count;
    rc.h->mb_cbp[sl->mb_index] |= (uint16_t)(0x40 << (n - 49));
    // Row 1 keeps the later-bin increment at 8 or less, which matters here because eight
    // coefficients can reach state 7.
    decode_levels<Coef, StoreKind::Raw>(b, sl->cabac_state + kLevelCtxOffset[cat], 1, pos, count,
                                        block, kChroma422DcScan, nullptr);
}

// AC (Max 15), 4x4 (16) and 8x8 (64) blocks, stored dequantised; Flagged:
// after their coded_block_flag.
template <typename Coef, int Max, bool Flagged = false>
[[gnu::always_inline]] inline void decode_residual_block(Bins &b, const ResidualContext &rc,
                                                         Coef *block, int cat, int n,
                                                         const uint8_t *scan,
                                                         const uint32_t *factors)
{
    KRH264SliceContext *sl = rc.sl;
    if constexpr (Flagged) {
        if (!b.bin(coded_flag_ctx(sl, cat, n))) {
            // The zero has to be written, since a stale count would change the contexts of the
            // blocks to the right and below.
            sl->nnz_grid[kr_h264_scan8[n]] = 0;
            return;
        }
    }
    uint8_t pos[64];
    uint8_t *sig = sl->cabac_state + kSigCoeffCtxOffset[rc.field][cat];
    uint8_t *last = sl->cabac_state + kLastCoeffCtxOffset[rc.field][cat];
    int count;
    const int at = kr_h264_scan8[n];
    if constexpr (Max == 64) {
        count = rc.field ? decode_significance_8x8<1>(b, sig, last, pos)
                         : decode_significance_8x8<0>(b, sig, last, pos);
        // An 8x8 block covers four 4x4 cells, and each gets the full count so that neighbouring
        // 4x4 blocks see it as coded from either side.
        sl->nnz_grid[at] = sl->nnz_grid[at + 1] = sl->nnz_grid[at + 8] = sl->nnz_grid[at + 9] =
            (uint8_t)count;
    } else {
        count = decode_significance(b, Max, sig, pos, (int)(last - sig));
        sl->nnz_grid[at] = (uint8_t)count;
    }
    decode_levels<Coef, StoreKind::Dequant>(b, sl->cabac_state + kLevelCtxOffset[cat], 0, pos,
                                            count, block, scan, factors);
}

void zero_counts_4x4(KRH264SliceContext *sl, int first_block, int count)
{
    for (int k = 0; k < count; k++)
        sl->nnz_grid[kr_h264_scan8[first_block + k]] = 0;
}

// One luma-like plane: luma, or Cb / Cr of 4:4:4.
template <typename Coef>
[[gnu::always_inline]] inline void decode_luma_blocks(Bins &b, const ResidualContext &rc,
                                                      uint32_t mb_type, int cbp, int p,
                                                      const uint8_t *scan4,
                                                      const uint8_t *scan8x8, int qp)
{
    KRH264Context *h = rc.h;
    KRH264SliceContext *sl = rc.sl;
    const KRH264PPS *pps = h->ps.active_pps;
    Coef *coeffs = reinterpret_cast<Coef *>(sl->mb_coeffs);
    const int intra = (mb_type & 7) != 0;
    // Scaling lists 0 to 2 serve the intra planes and 3 to 5 the inter planes. Inter Cr, for
    // example, uses list 5.
    const int list = intra ? p : 3 + p;

    if (mb_type & 0x2) {
        Coef *dc = reinterpret_cast<Coef *>(sl->dc_coeffs[p]);
        // decode_levels writes only the significant positions, so the rest must already be zero.
        // The DC buffer is cleared here; mb_coeffs is not, and has to be zero on entry.
        std::memset(dc, 0, 16 * sizeof(Coef));
        const int ctx = kCodedFlagOffset[kCatDc[p]] + ((sl->left_cbp >> (8 + p)) & 1) +
                        2 * ((sl->top_cbp >> (8 + p)) & 1);
        if (b.bin(ctx))
            decode_residual_dc<Coef>(b, rc, dc, kCatDc[p], 48 + p, scan4, 16);
        else
            sl->nnz_grid[kr_h264_scan8[48 + p]] = 0;
        // The DC flag above is read whatever cbp says. For this macroblock type the luma bits act
        // as one switch: any of them set means that all 16 AC blocks carry a flag.
        if (cbp & 15) {
            const uint32_t *factors = pps->dequant4_lists[list][qp];
            for (int i = 16 * p; i < 16 * p + 16; i++)
                decode_residual_block<Coef, 15, true>(b, rc, coeffs + 16 * i, kCatAc[p], i,
                                                      scan4 + 1, factors);
        } else {
            zero_counts_4x4(sl, 16 * p, 16);
        }
        return;
    }

    const int chroma444 = h->ps.active_sps && h->ps.active_sps->chroma_format_idc == 3;
    for (int i8 = 0; i8 < 4; i8++) {
        const int first = 16 * p + 4 * i8;
        // One cbp bit covers four consecutive 4x4 blocks. For plane 1 and i8 = 2, first is 24 and
        // blocks 24 to 27 are cleared without reading a bin.
        if (!(cbp & (1 << i8))) {
            zero_counts_4x4(sl, first, 4);
            continue;
        }
        if (mb_type & 0x1000000) {
            // The order of the test matters, since b.bin consumes data: the flag of an 8x8 block
            // is read only in 4:4:4. In other formats the cbp bit alone says that the block is
            // coded.
            if (chroma444 && !b.bin(coded_flag_ctx(sl, kCat8x8[p], first))) {
                zero_counts_4x4(sl, first, 4);
                continue;
            }
            decode_residual_block<Coef, 64>(b, rc, coeffs + 16 * first, kCat8x8[p], first,
                                            scan8x8, pps->dequant8_lists[list][qp]);
        } else {
            const uint32_t *factors = pps->dequant4_lists[list][qp];
            for (int i = first; i < first + 4; i++)
                decode_residual_block<Coef, 16, true>(b, rc, coeffs + 16 * i, kCat4x4[p], i, scan4,
                                                      factors);
        }
    }
}

// Chroma DC and AC of 4:2:0 and 4:2:2.
template <typename Coef>
[[gnu::always_inline]] inline void decode_chroma_blocks(Bins &b, const ResidualContext &rc,
                                                        uint32_t mb_type, int cbp,
                                                        int chroma_format_idc,
                                                        const uint8_t *scan4)
{
    KRH264SliceContext *sl = rc.sl;
    const KRH264PPS *pps = rc.h->ps.active_pps;
    Coef *coeffs = reinterpret_cast<Coef *>(sl->mb_coeffs);
    // The DC blocks are present for both 0x10 and 0x20, the AC blocks only for 0x20. Both planes'
    // DC blocks are read before any AC block.
    if (cbp & 0x30) {
        for (int c = 0; c < 2; c++) {
            const int ctx = kCodedFlagOffset[kCatChromaDc] + ((sl->left_cbp >> (6 + c)) & 1) +
                            2 * ((sl->top_cbp >> (6 + c)) & 1);
            if (!b.bin(ctx)) {
                sl->nnz_grid[kr_h264_scan8[49 + c]] = 0;
                continue;
            }
            // Each plane has room for 16 blocks of 16 coefficients, so Cb starts at 256 and Cr at
            // 512. The DC values go straight into the blocks that the AC pass fills later.
            Coef *dc = coeffs + 256 * (1 + c);
            if (chroma_format_idc == 2)
                decode_residual_dc422<Coef>(b, rc, dc, 49 + c);
            else
                decode_residual_dc<Coef>(b, rc, dc, kCatChromaDc, 49 + c, kChromaDcScan, 4);
        }
    }
    if ((cbp & 0x30) == 0x20) {
        const int intra = (mb_type & 7) != 0;
        const int blocks = chroma_format_idc == 2 ? 8 : 4;
        for (int c = 0; c < 2; c++) {
            const uint32_t *factors = pps->dequant4_lists[(intra ? 1 : 4) + c][sl->chroma_qp[c]];
            for (int j = 0; j < blocks; j++) {
                // The count index and the storage index differ for the lower four blocks of 4:2:2:
                // for Cb with j = 5, n is 25 while the coefficients go to block 21.
                const int n = 16 + 16 * c + 8 * (j >> 2) + (j & 3);
                decode_residual_block<Coef, 15, true>(b, rc, coeffs + 16 * (16 + 16 * c + j),
                                                      kCatChromaAc, n, scan4 + 1, factors);
            }
        }
    } else {
        // Four rows of four in each chroma plane.
        for (int c = 0; c < 2; c++)
            for (int row = 0; row < 4; row++)
                std::memset(sl->nnz_grid + 40 * (1 + c) + 8 * (1 + row) + 4, 0, 4);
    }
}

// The engine goes by value, so that in the plane and in the caller its
// range and offset stay in registers from block to block.
template <typename Coef>
Bins decode_luma_plane(Bins b, const ResidualContext &rc, uint32_t mb_type, int cbp, int p,
                       const uint8_t *scan4, const uint8_t *scan8x8, int qp)
{
    decode_luma_blocks<Coef>(b, rc, mb_type, cbp, p, scan4, scan8x8, qp);
    return b;
}

template <typename Coef>
void decode_residual(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type, int cbp)
{
    const KRH264SPS *sps = h->ps.active_sps;
    // Without an active parameter set the format is taken as 4:2:0.
    const int chroma_format_idc = sps ? sps->chroma_format_idc : 1;
    const ResidualContext rc{h, sl, (mb_type & 0x80) ? 1 : 0};

    const uint8_t *scan4, *scan8x8;
    if (rc.field) {
        // A luma qp of 0 selects the lossless scans, and the choice also holds for the chroma
        // planes whatever their own qp.
        scan4 = sl->qp ? h->scan4x4_field : h->scan4x4_field_lossless;
        scan8x8 = sl->qp ? h->scan8x8_field : h->scan8x8_field_lossless;
    } else {
        scan4 = sl->qp ? h->scan4x4_frame : h->scan4x4_frame_lossless;
        scan8x8 = sl->qp ? h->scan8x8_frame : h->scan8x8_frame_lossless;
    }

    // From here until finish the position in the data lives in b, and sl->cabac is out of date.
    // Each plane works on a copy, so its result must be assigned back before the next plane is
    // read.
    Bins b(sl->cabac, sl->cabac_state);
    b = decode_luma_plane<Coef>(b, rc, mb_type, cbp, 0, scan4, scan8x8, sl->qp);
    if (chroma_format_idc == 3) {
        b = decode_luma_plane<Coef>(b, rc, mb_type, cbp, 1, scan4, scan8x8, sl->chroma_qp[0]);
        b = decode_luma_plane<Coef>(b, rc, mb_type, cbp, 2, scan4, scan8x8, sl->chroma_qp[1]);
    } else if (chroma_format_idc) {
        decode_chroma_blocks<Coef>(b, rc, mb_type, cbp, chroma_format_idc, scan4);
    } else {
        // Monochrome has no chroma blocks, but the count cells are still cleared so that none keep
        // values from an earlier macroblock.
        for (int c = 0; c < 2; c++)
            for (int row = 0; row < 4; row++)
                std::memset(sl->nnz_grid + 40 * (1 + c) + 8 * (1 + row) + 4, 0, 4);
    }
    sl->cabac = b.finish();
}

} // namespace

int kr_h264_decode_significance(KRCabacDecoder *c, int max, uint8_t *significant_ctx,
                                uint8_t *pos, int last_offset)
{
    // Runs the shared inline decoder on a local engine; *c advances only when the engine is
    // written back after the call.
    Bins b(*c, significant_ctx);
    const int n = decode_significance(b, max, significant_ctx, pos, last_offset);
    *c = b.finish();
    return n;
}

void kr_h264_decode_cabac_residual(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type,
                                   int cbp)
{
    // The sample depth fixes the coefficient width for the whole macroblock. mb_coeffs and
    // dc_coeffs are reinterpreted as that type, so whatever reads them must use the same width.
    if (h->pixel_shift)
        decode_residual<int32_t>(h, sl, mb_type, cbp);
    else
        decode_residual<int16_t>(h, sl, mb_type, cbp);
}
