// HEVC short-term reference picture sets and scaling list data.
#include <array>
#include <utility>
#include <cstring>

#include "libnxcodec/hevc/ps.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Raster positions of the up-right diagonal scan of an n x n block.
template <int N> constexpr std::array<uint8_t, N * N> make_diag_scan()
{
    std::array<uint8_t, N * N> scan{};
    int i = 0, x = 0, y = 0;
    while (i < N * N) {
        while (y >= 0) {
            // A diagonal past the main one starts and ends outside the block, and those positions
            // are skipped without using up a scan index: for N = 4 the one starting at y = 4
            // yields 13, 10 and 7.
            if (x < N && y < N)
                scan[i++] = (uint8_t)(x + N * y);
            y--;
            x++;
        }
        y = x;
        x = 0;
    }
    return scan;
}

constexpr auto diag_scan4 = make_diag_scan<4>();
constexpr auto diag_scan8 = make_diag_scan<8>();

// Default 8x8 factors in diagonal-scan order: intra, then inter.
constexpr uint8_t default_scan8[2][64] = {
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
     19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
     31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115},
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
     20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
     28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91},
};

constexpr int kMaxDeltaPocs = 32;

} // namespace

// Parses one set, either predicted from an earlier set or coded explicitly. The sets of an SPS
// must be parsed in array order with num_short_term_ref_pic_sets already filled in, since
// prediction reads the preceding element. A failed call may leave the set partly written, so use
// it only after a return of 0.
int kr_hevc_parse_st_ref_pic_set(KRBitReader *gb, void *logctx, KRHEVCStRefPicSet *rps,
                                 const KRHEVCSPS *sps, int is_slice_header)
{
    rps->inter_ref_pic_set_prediction_flag = 0;
    rps->used = 0;

    // The first SPS set has nothing before it to predict from, and neither has a slice header when
    // the SPS has no sets, so no flag is read then.
    if (rps != sps->st_rps && sps->num_short_term_ref_pic_sets)
        rps->inter_ref_pic_set_prediction_flag = kr_br_read1(gb);

    if (rps->inter_ref_pic_set_prediction_flag) {
        const KRHEVCStRefPicSet *ref;
        if (is_slice_header) {
            const uint32_t delta_idx = kr_br_read_ue_long(gb) + 1;
            if (delta_idx > sps->num_short_term_ref_pic_sets || delta_idx == 0) {
                nx_log(logctx, NX_LOG_ERROR,
                       "Invalid value of delta_idx in slice header RPS: %d > %d.\n",
                       (int)delta_idx, (int)sps->num_short_term_ref_pic_sets);
                return NXERROR_INVALIDDATA;
            }
            rps->delta_idx = (uint8_t)delta_idx;
            // delta_idx counts back from the end of the SPS list: with 5 sets, 1 selects st_rps[4]
            // and 5 selects st_rps[0].
            ref = &sps->st_rps[sps->num_short_term_ref_pic_sets - delta_idx];
            rps->ref_num_delta_pocs = ref->num_delta_pocs;
        } else {
            ref = rps - 1;
        }

        rps->delta_rps_sign = kr_br_read1(gb);
        const uint32_t abs_delta_rps = kr_br_read_ue_long(gb) + 1;
        if (abs_delta_rps < 1 || abs_delta_rps > 32768) {
            nx_log(logctx, NX_LOG_ERROR, "Invalid value of abs_delta_rps: %d\n",
                   (int)abs_delta_rps);
            return NXERROR_INVALIDDATA;
        }
        rps->abs_delta_rps = (uint16_t)abs_delta_rps;
        const int delta_rps = (1 - 2 * rps->delta_rps_sign) * (int)abs_delta_rps;

        // The reference has at most 31 entries, so its j loop appends at most 32.
        int32_t deltas[kMaxDeltaPocs + 1];
        uint8_t used[kMaxDeltaPocs + 1];
        int k = 0, negatives = 0;
        // The loop runs one step past the reference's entries; that last step stands for the
        // reference set's own picture, whose distance is delta_rps alone. With delta_rps = -2 and
        // reference deltas -1 and 3, the candidates are -3, 1 and -2.
        for (int j = 0; j <= ref->num_delta_pocs; j++) {
            const unsigned used_by_curr = kr_br_read1(gb);
            unsigned use_delta = 0;
            // A candidate the current picture does not use has a second bit telling whether it is
            // kept; with both bits 0 it is dropped.
            if (!used_by_curr)
                use_delta = kr_br_read1(gb);
            rps->use_delta_flag = use_delta;
            if (used_by_curr || use_delta) {
                const int d = j < ref->num_delta_pocs ? delta_rps + ref->delta_poc[j] : delta_rps;
                deltas[k] = d;
                used[k] = (uint8_t)used_by_curr;
                negatives += d < 0;
                k++;
            }
        }
        if (k >= kMaxDeltaPocs) {
            nx_log(logctx, NX_LOG_ERROR, "Invalid num_delta_pocs: %d\n", k);
            return NXERROR_INVALIDDATA;
        }
        rps->num_delta_pocs = (uint8_t)k;
        rps->num_negative_pics = (uint8_t)negatives;

        // Insertion sort, stable for equal deltas.
        for (int i = 1; i < k; i++) {
            const int32_t v = deltas[i];
            const uint8_t u = used[i];
            int m = i - 1;
            for (; m >= 0 && v < deltas[m]; m--) {
                deltas[m + 1] = deltas[m];
                used[m + 1] = used[m];
            }
            deltas[m + 1] = v;
            used[m + 1] = u;
        }
        // Negative deltas run from the closest picture outwards.
        for (int i = 0, j = negatives - 1; i < j; i++, j--) {
            // Sorted deltas -3, -2, 1 with two negatives become -2, -3, 1. The flags swap along so
            // that bit i of used still belongs to delta_poc[i].
            std::swap(deltas[i], deltas[j]);
            std::swap(used[i], used[j]);
        }
        for (int i = 0; i < k; i++) {
            rps->delta_poc[i] = deltas[i];
            rps->used |= (uint32_t)used[i] << i;
        }
        return 0;
    }

    const uint32_t num_negative = kr_br_read_ue_long(gb);
    const uint32_t num_positive = kr_br_read_ue_long(gb);
    if (num_negative > 15 || num_positive > 15) {
        nx_log(logctx, NX_LOG_ERROR, "Too many refs in a short term RPS.\n");
        return NXERROR_INVALIDDATA;
    }
    rps->num_negative_pics = (uint8_t)num_negative;
    rps->num_delta_pocs = (uint8_t)(num_negative + num_positive);
    if (!rps->num_delta_pocs)
        return 0;

    for (int side = 0; side < 2; side++) {
        const int count = side ? (int)num_positive : (int)num_negative;
        const int base = side ? (int)num_negative : 0;
        int prev = 0;
        for (int i = 0; i < count; i++) {
            const uint32_t d = kr_br_read_ue_long(gb) + 1;
            if (d < 1 || d > 32768) {
                nx_log(logctx, NX_LOG_ERROR, "Invalid value of delta_poc: %d\n", (int)d);
                return NXERROR_INVALIDDATA;
            }
            // Each coded value is the gap to the previous entry minus 1, so the deltas grow
            // outwards from 0: coded 0 then 1 on the negative side gives -1, then -3.
            prev += side ? (int)d : -(int)d;
            rps->delta_poc[base + i] = prev;
            rps->used |= kr_br_read1(gb) << (base + i);
        }
    }
    return 0;
}

// The 4x4 matrices are flat; the three larger sizes share one 8x8 table, intra for matrices 0 to 2
// and inter for 3 to 5. The table is in scan order and factors in raster order, hence the index
// through diag_scan8.
void kr_hevc_set_default_scaling_lists(KRHEVCScalingListData *sl)
{
    for (int m = 0; m < 6; m++) {
        memset(sl->factors[0][m], 16, 16);
        for (int s = 1; s < 4; s++)
            for (int i = 0; i < 64; i++)
                sl->factors[s][m][diag_scan8[i]] = default_scan8[m >= 3][i];
    }
    memset(sl->dc, 16, sizeof(sl->dc));
}

// Changes only the matrices that the bitstream codes or copies. In HEVC a delta of 0 selects the
// default list, so the defaults must already be in sl. An error leaves the earlier matrices
// changed.
int kr_hevc_parse_scaling_list_data(KRBitReader *gb, void *logctx, KRHEVCScalingListData *sl,
                                    const KRHEVCSPS *sps)
{
    for (int size_id = 0; size_id < 4; size_id++) {
        for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            if (!kr_br_read1(gb)) {
                uint32_t delta = kr_br_read_ue_long(gb);
                if (!delta)
                    continue; // keeps what the caller put there
                // The delta counts coded matrices, and 32x32 codes only 0 and 3, so a delta of 1
                // for matrix 3 means matrix 0.
                if (size_id == 3)
                    delta *= 3;
                if (delta > (uint32_t)matrix_id) {
                    nx_log(logctx, NX_LOG_ERROR, "Invalid delta in scaling list data: %d.\n",
                           (int)delta);
                    return NXERROR_INVALIDDATA;
                }
                const int src = matrix_id - (int)delta;
                memcpy(sl->factors[size_id][matrix_id], sl->factors[size_id][src],
                       size_id ? 64 : 16);
                if (size_id > 1)
                    sl->dc[size_id - 2][matrix_id] = sl->dc[size_id - 2][src];
                continue;
            }

            const int coef_num = size_id ? 64 : 16;
            int next = 8;
            if (size_id > 1) {
                const int dc_minus8 = kr_br_read_se(gb);
                // Limits the DC factor to 1..255. It also replaces 8 as the predictor of the first
                // coefficient.
                if (dc_minus8 < -7 || dc_minus8 > 247)
                    return NXERROR_INVALIDDATA;
                next = dc_minus8 + 8;
                sl->dc[size_id - 2][matrix_id] = (uint8_t)next;
            }
            const uint8_t *scan = size_id ? diag_scan8.data() : diag_scan4.data();
            for (int i = 0; i < coef_num; i++) {
                const int delta = kr_br_read_se(gb);
                // Factors wrap modulo 256: 250 plus a delta of 10 gives 4. The unsigned sum avoids
                // signed overflow for extreme deltas.
                next = (int)(((unsigned)next + (unsigned)delta) & 0xff);
                sl->factors[size_id][matrix_id][scan[i]] = (uint8_t)next;
            }
        }
    }

    // In 4:4:4 the 32x32 chroma matrices are not coded and take the 16x16 ones. A plain copy is
    // enough because both sizes store 8x8 factors, but it has to follow the loop that fills size
    // 2.
    if (sps->chroma_format_idc == 3) {
        for (int m : {1, 2, 4, 5}) {
            memcpy(sl->factors[3][m], sl->factors[2][m], 64);
            sl->dc[1][m] = sl->dc[0][m];
        }
    }
    return 0;
}
