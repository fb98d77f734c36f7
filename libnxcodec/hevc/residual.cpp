// HEVC residual coding of one transform block: the coefficient syntax,
// scaling, the inverse transform (or transform skip and residual DPCM),
// cross-component prediction and the add to the picture.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libnxcodec/cabac_bins.h"
#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

struct XY {
    uint8_t x, y;
};

// Scan orders: [scanIdx][log2 of the grid side 0..3][position] -> (x, y),
// and the inverse [scanIdx][log2 side][y * side + x] -> position. Side 4
// serves the positions inside a sub-block, sides 1..8 the sub-block grids.
struct ScanTables {
    XY order[3][4][64];
    uint8_t pos[3][4][64];
};

constexpr ScanTables build_scans()
{
    ScanTables t{};
    for (int l = 0; l < 4; l++) {
        const int n = 1 << l;
        int i = 0;
        // Up-right diagonal: each anti-diagonal from its lower-left end.
        for (int d = 0; d <= 2 * (n - 1); d++)
            for (int y = std::min(d, n - 1); y >= 0 && d - y < n; y--)
                t.order[0][l][i++] = XY{uint8_t(d - y), uint8_t(y)};
        for (int p = 0; p < n * n; p++) {
            t.order[1][l][p] = XY{uint8_t(p % n), uint8_t(p / n)}; // horizontal
            t.order[2][l][p] = XY{uint8_t(p / n), uint8_t(p % n)}; // vertical
        }
        for (int s = 0; s < 3; s++)
            for (int p = 0; p < n * n; p++)
                t.pos[s][l][t.order[s][l][p].y * n + t.order[s][l][p].x] = uint8_t(p);
    }
    return t;
}

constexpr ScanTables kScans = build_scans();

// Offsets inside a block of side 4 << l of the positions of a sub-block,
// by scan position: [scanIdx][l][n] -> y * side + x.
struct PosOffsets {
    uint16_t v[3][4][16];
};

constexpr PosOffsets build_pos_offsets()
{
    PosOffsets t{};
    for (int scan = 0; scan < 3; scan++)
        for (int l = 0; l < 4; l++)
            for (int n = 0; n < 16; n++) {
                const XY p = kScans.order[scan][2][n];
                t.v[scan][l][n] = uint16_t((p.y << (l + 2)) + p.x);
            }
    return t;
}

constexpr PosOffsets kPosOffsets = build_pos_offsets();

// sigCtx of 4x4 blocks by y * 4 + x.
constexpr uint8_t kCtxIdxMap4x4[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};

// sigCtx of larger blocks by prevCsbf and y * 4 + x inside the sub-block;
// (0, 0) holds 2, the value every pattern gives there.
constexpr uint8_t kSigPattern[4][16] = {
    {2, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0},
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
};

constexpr uint8_t kLevelScale[6] = {40, 45, 51, 57, 64, 72};

// Chroma QP of 4:2:0 for qPi 30..43.
constexpr uint8_t kChromaQp420[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};

// sigCtx pattern values by scan position inside a sub-block:
// [scanIdx][pattern][n], patterns 0..3 by prevCsbf and 4 the 4x4 map.
struct SigByScan {
    uint8_t ctx[3][5][16];
};

constexpr SigByScan build_sig_by_scan()
{
    SigByScan t{};
    for (int scan = 0; scan < 3; scan++)
        for (int n = 0; n < 16; n++) {
            const XY p = kScans.order[scan][2][n];
            for (int k = 0; k < 4; k++)
                t.ctx[scan][k][n] = kSigPattern[k][p.y * 4 + p.x];
            t.ctx[scan][4][n] = kCtxIdxMap4x4[p.y * 4 + p.x];
        }
    return t;
}

constexpr SigByScan kSigByScan = build_sig_by_scan();

// Transform-skip blocks use one context for every position.
constexpr uint8_t kTsPattern[16] = {};

using Bins = KRCabacBins;

// sig_coeff_flag at scan position N of a sub-block, kept (N appended to
// sig) when set; the states of the run in st.
template <int Scan, int Kind, int N>
[[gnu::always_inline]] inline void sig_step(Bins &b, intptr_t *st, int *sig, intptr_t &nb)
{
    sig[nb] = N;
    nb += b.bin_reg(st[kSigByScan.ctx[Scan][Kind][N]]);
}

// sig_coeff_flag of positions start..1 of a sub-block (start 1..15) with
// the pattern Kind (0..3 by the coded neighbours, 4 the 4x4 map) of scan
// Scan; sig_state points at the pattern's context 0. The positions whose
// flag is set are appended to sig from sig[nb]; returns the new count.
// The states stay in registers for the run: neighbouring positions often
// share one, and a store and reload would lie on the path of every bin.
template <int Scan, int Kind>
int sig_run(Bins &shared, uint8_t *sig_state, int start, int *sig, int nb_in)
{
    constexpr int kStates = Kind == 4 ? 9 : 3;
    intptr_t nb = nb_in; // an index without a sign extension per bin
    Bins b = shared; // a local the compiler can keep in registers
    intptr_t st[kStates];
    for (int k = 0; k < kStates; k++)
        st[k] = Bins::held_state(sig_state[k]);
    switch (start) {
    case 15: sig_step<Scan, Kind, 15>(b, st, sig, nb); [[fallthrough]];
    case 14: sig_step<Scan, Kind, 14>(b, st, sig, nb); [[fallthrough]];
    case 13: sig_step<Scan, Kind, 13>(b, st, sig, nb); [[fallthrough]];
    case 12: sig_step<Scan, Kind, 12>(b, st, sig, nb); [[fallthrough]];
    case 11: sig_step<Scan, Kind, 11>(b, st, sig, nb); [[fallthrough]];
    case 10: sig_step<Scan, Kind, 10>(b, st, sig, nb); [[fallthrough]];
    case 9: sig_step<Scan, Kind, 9>(b, st, sig, nb); [[fallthrough]];
    case 8: sig_step<Scan, Kind, 8>(b, st, sig, nb); [[fallthrough]];
    case 7: sig_step<Scan, Kind, 7>(b, st, sig, nb); [[fallthrough]];
    case 6: sig_step<Scan, Kind, 6>(b, st, sig, nb); [[fallthrough]];
    case 5: sig_step<Scan, Kind, 5>(b, st, sig, nb); [[fallthrough]];
    case 4: sig_step<Scan, Kind, 4>(b, st, sig, nb); [[fallthrough]];
    case 3: sig_step<Scan, Kind, 3>(b, st, sig, nb); [[fallthrough]];
    case 2: sig_step<Scan, Kind, 2>(b, st, sig, nb); [[fallthrough]];
    case 1: sig_step<Scan, Kind, 1>(b, st, sig, nb); [[fallthrough]];
    default: break;
    }
    for (int k = 0; k < kStates; k++)
        sig_state[k] = Bins::stored_state(st[k]);
    shared = b;
    return (int)nb;
}

// coeff_abs_level_greater1_flag of the first nb_g1 (1..8) levels of a
// sub-block; set points at the four states of its context set. Returns the
// flags, bit m for level m. The context runs 1, 2, 3, 3, ... up to the
// first set flag and 0 after it, so that each stretch keeps its state in a
// register.
inline unsigned greater1_flags(Bins &b, uint8_t *set, int nb_g1)
{
    intptr_t s1 = Bins::held_state(set[1]), s2 = Bins::held_state(set[2]);
    intptr_t s3 = Bins::held_state(set[3]);
    int m = 0;
    int f = b.bin_reg(s1);
    if (!f && nb_g1 > 1) {
        m = 1;
        f = b.bin_reg(s2);
        while (!f && m + 1 < nb_g1) {
            m++;
            f = b.bin_reg(s3);
        }
    }
    set[1] = Bins::stored_state(s1);
    set[2] = Bins::stored_state(s2);
    set[3] = Bins::stored_state(s3);
    if (!f)
        return 0;
    unsigned flags = 1u << m;
    intptr_t s0 = Bins::held_state(set[0]);
    for (m++; m < nb_g1; m++)
        flags |= (unsigned)b.bin_reg(s0) << m;
    set[0] = Bins::stored_state(s0);
    return flags;
}

using SigRun = int (*)(Bins &, uint8_t *, int, int *, int);

template <int Scan>
constexpr SigRun kSigRunsOfScan[5] = {sig_run<Scan, 0>, sig_run<Scan, 1>, sig_run<Scan, 2>,
                                      sig_run<Scan, 3>, sig_run<Scan, 4>};
constexpr const SigRun *kSigRuns[3] = {kSigRunsOfScan<0>, kSigRunsOfScan<1>, kSigRunsOfScan<2>};

// 0 for a prefix that runs past its longest code (logged).
[[gnu::noinline]] int coeff_abs_level_remaining_slow(Bins &b, void *log_context, int k)
{
    constexpr int kMaxBins = 31;
    int prefix = 0;
    while (prefix < kMaxBins && b.bypass())
        prefix++;
    if (prefix < 3)
        return (prefix << k) + (int)b.bypass_bits(k);
    const int len = prefix - 3 + k;
    if (prefix == kMaxBins || len > 22) {
        nx_log(log_context, NX_LOG_ERROR, "CABAC_MAX_BIN : %d\n", prefix);
        return 0;
    }
    return (((1 << (prefix - 3)) + 2) << k) + (int)b.bypass_bits(len);
}

// coeff_abs_level_remaining with rice parameter k; magic is the
// engine's bypass_magic(). The prefix is the count of leading ones in one
// peek at the bins the engine holds, with no branch per bin; a code longer
// than those bins takes them all and reads the rest of its suffix after
// the refill. Prefixes that run through the held bins, and suffixes too
// long for a valid code, go the bin-by-bin way with its checks.
inline int coeff_abs_level_remaining(Bins &b, void *log_context, int k, uint64_t magic)
{
    const int held = b.held_bins();
    const uint32_t q = b.peek_bins(held, magic);
    const int ones = __builtin_clz(~(q << (32 - held)));
    // Bins in the code: prefix, its terminating zero and the suffix.
    const int suffix_len = ones < 3 ? k : ones - 3 + k;
    if (ones == held || suffix_len > 22)
        return coeff_abs_level_remaining_slow(b, log_context, k);
    const int t = ones + 1 + suffix_len;
    uint64_t code;
    if (t <= held) {
        code = q >> (held - t);
        b.consume_bins(t, (uint32_t)code);
    } else {
        b.consume_bins(held, q);
        code = ((uint64_t)q << (t - held)) | b.bypass_bits(t - held);
    }
    const int suffix = (int)(code & ((1u << suffix_len) - 1));
    if (ones < 3)
        return (ones << k) + suffix;
    return (((1 << (ones - 3)) + 2) << k) + suffix;
}

inline int16_t clip16(int64_t v)
{
    return (int16_t)std::clamp<int64_t>(v, INT16_MIN, INT16_MAX);
}

// The quantiser of a block: scale = levelScale << (qP / 6) and the shift.
struct Quant {
    int64_t scale;
    int shift;
    int64_t add;
};

Quant block_quant(const KRHEVCLocalContext *lc, const KRHEVCPPS *pps, const KRHEVCSPS *sps,
                  int log2, int c_idx)
{
    const KRHEVCSliceHeader &sh = lc->decoder->sh;
    int qp;
    if (c_idx == 0) {
        qp = lc->qp_luma + sps->qp_bd_offset;
    } else {
        const int offset =
            c_idx == 1 ? pps->pps_cb_qp_offset + sh.slice_cb_qp_offset + lc->tu.cu_qp_offset_cb
                       : pps->pps_cr_qp_offset + sh.slice_cr_qp_offset + lc->tu.cu_qp_offset_cr;
        int qpi = std::clamp(lc->qp_luma + offset, -sps->qp_bd_offset, 57);
        if (sps->chroma_format_idc == 1) {
            if (qpi > 43)
                qpi -= 6;
            else if (qpi >= 30)
                qpi = kChromaQp420[qpi - 30];
        } else {
            qpi = std::min(qpi, 51);
        }
        qp = qpi + sps->qp_bd_offset;
    }
    // QpY stays in -QpBdOffsetY..51; the floor only keeps a damaged value
    // from indexing outside the scale table.
    qp = std::max(qp, 0);
    const int bit_depth = c_idx ? sps->bit_depth_chroma : sps->bit_depth_luma;
    Quant q;
    q.scale = (int64_t)kLevelScale[qp % 6] << (qp / 6);
    q.shift = bit_depth + log2 - 5;
    q.add = int64_t(1) << (q.shift - 1);
    return q;
}

// The column limit handed to the inverse DCT: columns past it hold only
// zeros for any block whose last significant coefficient is (lx, ly).
int idct_column_limit(int lx, int ly)
{
    const int mx = std::max(lx, ly);
    int limit = lx + ly + 4;
    if (mx < 4)
        limit = std::min(limit, 4);
    else if (mx < 8)
        limit = std::min(limit, 8);
    else if (mx < 12)
        limit = std::min(limit, 24);
    return limit;
}

} // namespace

void kr_hevc_read_coefficients(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int x0, int y0,
                               int log2_trafo_size, int scan_idx, int c_idx)
{
    KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = pps->sps;
    const int log2 = log2_trafo_size;
    const int size = 1 << log2;
    const bool chroma = c_idx > 0;
    int16_t *coeffs = lc->coeffs[chroma];
    memset(coeffs, 0, sizeof(int16_t) * size * size);

    const bool bypass_cu = lc->cu.cu_transquant_bypass_flag;
    const bool intra = lc->cu.pred_mode == KR_HEVC_MODE_INTRA;
    const int pred_mode_intra = chroma ? lc->tu.intra_pred_mode_c : lc->tu.intra_pred_mode;

    Bins b(lc->arith_dec, lc->ctx_state);
    int transform_skip = 0;
    Quant q{0, 0, 0};
    const uint8_t *factors = nullptr;
    int dc_factor = 16;
    if (!bypass_cu) {
        if (pps->transform_skip_enabled_flag && log2 <= pps->log2_max_transform_skip_block_size)
            transform_skip = b.bin(KR_HEVC_CTX_TRANSFORM_SKIP_FLAG + chroma);
        q = block_quant(lc, pps, sps, log2, c_idx);
        if (sps->scaling_list_enabled_flag && !(transform_skip && log2 > 2)) {
            const KRHEVCScalingListData *sl =
                pps->pps_scaling_list_data_present_flag ? &pps->scaling_list : &sps->scaling_list;
            const int matrix = c_idx + (intra ? 0 : 3);
            factors = sl->factors[log2 - 2][matrix];
            dc_factor = log2 >= 4 ? sl->dc[log2 - 4][matrix] : factors[0];
        }
    }

    int explicit_rdpcm = 0, explicit_rdpcm_dir = 0;
    if (!intra && sps->explicit_rdpcm_enabled_flag && (transform_skip || bypass_cu)) {
        explicit_rdpcm = b.bin(KR_HEVC_CTX_EXPLICIT_RDPCM_FLAG + chroma);
        if (explicit_rdpcm)
            explicit_rdpcm_dir = b.bin(KR_HEVC_CTX_EXPLICIT_RDPCM_DIR_FLAG + chroma);
    }

    // Last significant position.
    int ctx_offset, ctx_shift;
    if (!chroma) {
        ctx_offset = 3 * (log2 - 2) + ((log2 - 1) >> 2);
        ctx_shift = (log2 + 1) >> 2;
    } else {
        ctx_offset = 15;
        ctx_shift = log2 - 2;
    }
    const int c_max = 2 * log2 - 1;
    int prefix_x = 0, prefix_y = 0;
    while (prefix_x < c_max &&
           b.bin(KR_HEVC_CTX_LAST_X_PREFIX + ctx_offset + (prefix_x >> ctx_shift)))
        prefix_x++;
    while (prefix_y < c_max &&
           b.bin(KR_HEVC_CTX_LAST_Y_PREFIX + ctx_offset + (prefix_y >> ctx_shift)))
        prefix_y++;
    int last_x = prefix_x, last_y = prefix_y;
    if (prefix_x > 3) {
        const int n = (prefix_x >> 1) - 1;
        last_x = (1 << n) * (2 + (prefix_x & 1)) + b.bypass_bits(n);
    }
    if (prefix_y > 3) {
        const int n = (prefix_y >> 1) - 1;
        last_y = (1 << n) * (2 + (prefix_y & 1)) + b.bypass_bits(n);
    }
    if (scan_idx == 2)
        std::swap(last_x, last_y);

    const int grid_log2 = log2 - 2;
    const int grid = 1 << grid_log2;
    const XY *grid_order = kScans.order[scan_idx][grid_log2];
    const int last_sb = kScans.pos[scan_idx][grid_log2][(last_y >> 2) * grid + (last_x >> 2)];
    const int last_n = kScans.pos[scan_idx][2][(last_y & 3) * 4 + (last_x & 3)];

    const bool ts_contexts =
        sps->transform_skip_context_enabled_flag && (transform_skip || bypass_cu);
    // sigCtx added to a pattern outside position (0, 0) of sub-block 0.
    int sig_offset;
    if (!chroma)
        sig_offset = log2 == 3 ? (scan_idx == 0 ? 9 : 15) : 21;
    else
        sig_offset = 27 + (log2 == 3 ? 9 : 12);

    const bool sign_hiding_possible =
        pps->sign_data_hiding_enabled_flag && !bypass_cu && !explicit_rdpcm &&
        !(intra && sps->implicit_rdpcm_enabled_flag && transform_skip &&
          (pred_mode_intra == 10 || pred_mode_intra == 26));
    const bool persistent_rice = sps->persistent_rice_adaptation_enabled_flag;
    const int sb_type = (chroma ? 0 : 2) + (transform_skip || bypass_cu ? 1 : 0);
    const int g1_base = KR_HEVC_CTX_GREATER1_FLAG + (chroma ? 16 : 0);
    const int g2_base = KR_HEVC_CTX_GREATER2_FLAG + (chroma ? 4 : 0);

    // The factor of every position when neither a scaling list nor the
    // bypass applies (16, the flat list), else 0.
    const int64_t plain_scale = !bypass_cu && !factors ? q.scale * 16 : 0;
    uint8_t coded[8][8] = {};
    bool prev_had_greater1 = false;
    for (int i = last_sb; i >= 0; i--) {
        const int xs = grid_order[i].x, ys = grid_order[i].y;
        const int right = xs + 1 < grid ? coded[ys][xs + 1] : 0;
        const int below = ys + 1 < grid ? coded[ys + 1][xs] : 0;
        bool infer_dc = false;
        if (i < last_sb && i > 0) {
            const int ctx = KR_HEVC_CTX_CODED_SUB_BLOCK_FLAG + (chroma ? 2 : 0) +
                            std::min(right + below, 1);
            coded[ys][xs] = (uint8_t)b.bin(ctx);
            infer_dc = true;
        } else {
            coded[ys][xs] = 1;
        }
        if (!coded[ys][xs])
            continue;

        // Context increments of this sub-block's positions by scan
        // position: the pattern kind (0..3 by the coded neighbours, 4 the
        // 4x4 map), or one context for transform-skip blocks.
        int kind, offset;
        if (ts_contexts) {
            kind = -1;
            offset = chroma ? 43 : 42;
        } else if (log2 == 2) {
            kind = 4;
            offset = chroma ? 27 : 0;
        } else {
            kind = right + 2 * below;
            offset = sig_offset + (!chroma && i > 0 ? 3 : 0);
        }
        uint8_t *const sig_state = lc->ctx_state + KR_HEVC_CTX_SIG_COEFF_FLAG + offset;

        int sig[16];
        int nb_sig = 0;
        int n = 15;
        if (i == last_sb) {
            sig[nb_sig++] = last_n;
            n = last_n - 1;
        }
        if (n > 0) {
            if (kind >= 0) {
                nb_sig = kSigRuns[scan_idx][kind](b, sig_state, n, sig, nb_sig);
            } else {
                // Written always and kept by its flag: no branch on it.
                for (; n > 0; n--) {
                    sig[nb_sig] = n;
                    nb_sig += b.bin_at(&sig_state[kTsPattern[n]]);
                }
            }
            n = 0;
        }
        if (nb_sig)
            infer_dc = false;
        if (n == 0) {
            if (infer_dc) {
                sig[nb_sig++] = 0;
            } else {
                int ctx;
                if (ts_contexts)
                    ctx = chroma ? 43 : 42;
                else if (i == 0)
                    ctx = chroma ? 27 : 0;
                else
                    ctx = offset + 2;
                if (b.bin(KR_HEVC_CTX_SIG_COEFF_FLAG + ctx))
                    sig[nb_sig++] = 0;
            }
        }
        if (!nb_sig)
            continue;

        int ctx_set = (i == 0 || chroma) ? 0 : 2;
        // The previous sub-block with levels ended on context 0.
        if (i != last_sb && prev_had_greater1)
            ctx_set++;
        const int nb_g1 = std::min(nb_sig, 8);
        const unsigned g1 = greater1_flags(b, lc->ctx_state + g1_base + ctx_set * 4, nb_g1);
        prev_had_greater1 = g1 != 0;
        // The first level with a greater1 flag carries the greater2 flag.
        const unsigned first_g1 = g1 & (0u - g1);
        const unsigned g2 = first_g1 && b.bin(g2_base + ctx_set) ? first_g1 : 0;

        const bool sign_hidden = sign_hiding_possible && sig[0] - sig[nb_sig - 1] > 3;
        const int nb_signs = sign_hidden ? nb_sig - 1 : nb_sig;
        // Every bin from here to the end of the sub-block is a bypass bin:
        // the range stays, and so does its reciprocal.
        const uint64_t magic = b.bypass_magic();
        // The signs, level m's in bit 15 - m.
        uint32_t signs = b.bypass_bits(nb_signs) << (16 - nb_signs);

        // The levels with a remainder: past the eighth, and those whose
        // flags came out at their top (2, or 3 at the first greater1).
        unsigned need = ((1u << nb_sig) - (1u << nb_g1)) | (g1 & ~first_g1) | g2;
        // Level m is 1 + its greater1 and greater2 flags + remaining[m].
        int remaining[16] = {};
        int remaining_sum = 0;
        int rice = persistent_rice ? lc->rice_stat[sb_type] / 4 : 0;
        bool stat_updated = false;
        while (need) {
            const int m = __builtin_ctz(need);
            need &= need - 1;
            const int r = coeff_abs_level_remaining(b, lc->log_context, rice, magic);
            remaining[m] = r;
            remaining_sum += r;
            if (persistent_rice && !stat_updated) {
                uint8_t &stat = lc->rice_stat[sb_type];
                if (r >= (3 << (stat / 4)))
                    stat++;
                else if (2 * r < (1 << (stat / 4)) && stat > 0)
                    stat--;
                stat_updated = true;
            }
            const int level = 1 + (int)((g1 >> m) & 1) + (int)((g2 >> m) & 1) + r;
            if (level > 3 * (1 << rice))
                rice = persistent_rice ? rice + 1 : std::min(rice + 1, 4);
        }
        // The hidden sign is the parity of the sum of the levels.
        if (sign_hidden)
            signs |= (unsigned)((nb_sig + __builtin_popcount(g1) + (g2 != 0) + remaining_sum) & 1)
                     << (16 - nb_sig);

        const uint16_t *const pos = kPosOffsets.v[scan_idx][log2 - 2];
        const int sub_base = ((ys * 4) << log2) + xs * 4;
        // The signed levels in order; the flags and signs move down a bit
        // each time.
        unsigned g1_left = g1, g2_left = g2;
        uint32_t signs_left = signs << 16; // the next level's sign in the top bit
        const int *remaining_left = remaining;
        auto next_level = [&]() -> int64_t {
            const int level = 1 + (int)(g1_left & 1) + (int)(g2_left & 1) + *remaining_left++;
            const int neg = -(int)(signs_left >> 31);
            g1_left >>= 1;
            g2_left >>= 1;
            signs_left <<= 1;
            return (level ^ neg) - neg;
        };
        if (plain_scale) {
            // No scaling list and no bypass: one factor for every position.
            for (int m = 0; m < nb_sig; m++) {
                const int64_t v = next_level();
                coeffs[sub_base + pos[sig[m]]] = clip16((v * plain_scale + q.add) >> q.shift);
            }
            continue;
        }
        for (int m = 0; m < nb_sig; m++) {
            const int64_t v = next_level();
            const int at = sub_base + pos[sig[m]];
            if (bypass_cu) {
                coeffs[at] = (int16_t)(uint16_t)v;
            } else {
                const int x = at & (size - 1), y = at >> log2;
                int64_t m_factor = 16;
                if (factors) {
                    if (log2 >= 4 && x == 0 && y == 0) {
                        m_factor = dc_factor;
                    } else {
                        const int fs = log2 > 3 ? log2 - 3 : 0;
                        m_factor = factors[(y >> fs) * (log2 == 2 ? 4 : 8) + (x >> fs)];
                    }
                }
                coeffs[at] = clip16((v * q.scale * m_factor + q.add) >> q.shift);
            }
        }
    }

    lc->arith_dec = b.finish();

    // Reconstruction.
    const KRHEVCDSPFuncs &dsp = s->hevcdsp;
    const bool implicit_rdpcm = sps->implicit_rdpcm_enabled_flag && intra &&
                                (pred_mode_intra == 10 || pred_mode_intra == 26);
    const int rdpcm_dir = explicit_rdpcm ? explicit_rdpcm_dir : pred_mode_intra == 26;
    if (bypass_cu) {
        if (explicit_rdpcm || implicit_rdpcm)
            dsp.residual_dpcm(coeffs, (int16_t)log2, rdpcm_dir);
    } else if (transform_skip) {
        if (sps->transform_skip_rotation_enabled_flag && log2 == 2 && intra)
            std::reverse(coeffs, coeffs + 16);
        dsp.residual_scale(coeffs, (int16_t)log2);
        if (explicit_rdpcm || implicit_rdpcm)
            dsp.residual_dpcm(coeffs, (int16_t)log2, rdpcm_dir);
    } else if (intra && !chroma && log2 == 2) {
        dsp.dst_4x4(coeffs);
    } else if (std::max(last_x, last_y) == 0) {
        dsp.idct_dc[log2 - 2](coeffs);
    } else {
        dsp.idct[log2 - 2](coeffs, idct_column_limit(last_x, last_y));
    }

    if (chroma && lc->tu.ccp_active) {
        const int16_t *luma = lc->coeffs[0];
        const int scale = lc->tu.res_scale_val;
        for (int i = 0; i < size * size; i++)
            coeffs[i] = (int16_t)(coeffs[i] + ((scale * luma[i]) >> 3));
    }

    const NXFrame *f = s->current_pic->tf.f;
    const ptrdiff_t stride = f->linesize[c_idx];
    uint8_t *dst = f->data[c_idx] + (y0 >> sps->chroma_shift_y[c_idx]) * stride +
                   ((x0 >> sps->chroma_shift_x[c_idx]) << sps->sample_shift);
    dsp.residual_add[log2 - 2](dst, coeffs, stride);
}
