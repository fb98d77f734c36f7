// Rate-distortion (trellis) quantisation: a dynamic programme over the scan
// positions choosing each level among the nearest candidates by distortion
// plus lambda times code length.
#include <cstdlib>
#include <cstring>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/enc_quant.h"
#include "libnxcodec/mpegvideo/unquantize.h"

namespace {

constexpr int kQmatShift = 21;
// Starting value for each minimum search, so the score of a real path has to stay below it to be
// recorded at all.
constexpr int kInfScore = 2013265920;

// H.261 shares the H.263 route, which reconstructs levels with one multiplier and offset instead
// of a weighting matrix, and prices the final coefficient from a separate length table.
bool h263_style(const KRMPVEncContext *s)
{
    return s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261;
}

int length_or_escape(const uint8_t *table, int run, int level, int esc)
{
    // Adding 64 and comparing as unsigned tests both ends at once, so only levels -64 to 63 reach
    // the table. Each run owns 128 entries: run 2 with level -3 reads index 2 * 128 + 61 = 317. A
    // null table also falls back to the escape cost.
    if ((unsigned)(level + 64) <= 127 && table)
        return table[run * 128 + level + 64];
    return esc;
}

} // namespace

// Takes spatial samples in block and replaces them with quantised levels stored in permuted scan
// order. Returns the scan index of the last non-zero level; an empty result is -1 for inter blocks
// and 0 for intra blocks, whose DC is handled apart from the search.
int kr_mpv_dct_quantize_trellis(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                                int *overflow)
{
    const bool h263 = h263_style(s);
    const int lambda = s->lambda2 >> 1;
    const int qmul = qscale * 16;
    // The offset uses the largest odd number not above qscale: 4 gives 3 * 8 = 24 and 5 gives 5 *
    // 8 = 40. The factor 8, also contained in qmul, matches the scale of the transform output.
    int qadd = ((qscale - 1) | 1) * 8;
    const int mpeg2_qscale =
        s->c.q_scale_type ? kr_mpeg2_non_linear_qscale[qscale] : qscale << 1;
    const uint8_t *perm_scan;
    const uint8_t *scan;
    const int *qmat;
    const uint16_t *matrix;
    const uint8_t *length, *last_length;
    int start, bias = 0, last_non_zero;

    s->fdsp.fdct_8x8(block);
    kr_mpv_denoise_dct(s, block);

    if (s->c.mb_intra) {
        int q;
        if (!s->c.h263_aic) {
            q = 8 * (n < 4 ? s->c.y_dc_scale : s->c.c_dc_scale);
        } else {
            q = 8;
            qadd = 0;
        }
        // Intra DC is divided by its own step here and left out of the trellis, hence start = 1
        // and an initial last position of 0.
        block[0] = (int16_t)((block[0] + q / 2) / q);
        start = 1;
        last_non_zero = 0;
        scan = s->c.intra_scantable.scantable;
        perm_scan = s->c.intra_scantable.permutated;
        qmat = n < 4 ? s->q_intra_matrix[qscale] : s->q_chroma_intra_matrix[qscale];
        matrix = n < 4 ? s->c.intra_matrix : s->c.chroma_intra_matrix;
        if (s->c.out_format == KR_FMT_MPEG1 || s->c.out_format == KR_FMT_MJPEG)
            bias = 1 << (kQmatShift - 1);
        if (n > 3 && s->intra_chroma_ac_vlc_length) {
            length = s->intra_chroma_ac_vlc_length;
            last_length = s->intra_chroma_ac_vlc_last_length;
        } else {
            length = s->intra_ac_vlc_length;
            last_length = s->intra_ac_vlc_last_length;
        }
    } else {
        start = 0;
        last_non_zero = -1;
        scan = s->c.inter_scantable.scantable;
        perm_scan = s->c.inter_scantable.permutated;
        qmat = s->q_inter_matrix[qscale];
        matrix = s->c.inter_matrix;
        length = s->inter_ac_vlc_length;
        last_length = s->inter_ac_vlc_last_length;
    }
    const int esc = s->ac_esc_length;
    const int64_t threshold1 = (int64_t(1) << kQmatShift) - 1 - bias;
    // One unsigned comparison against this tests the magnitude for both signs. With zero bias, a
    // product passes once its absolute value reaches 1 << kQmatShift, meaning a level of at least
    // 1.
    const uint64_t threshold2 = (uint64_t)(threshold1 * 2);

    // Positions after the last one that quantises to non-zero are dropped here and never become
    // candidates, which bounds the search.
    for (int i = 63; i >= start; i--) {
        const int64_t level = (int64_t)block[scan[i]] * qmat[scan[i]];
        if ((uint64_t)(level + threshold1) > threshold2) {
            last_non_zero = i;
            break;
        }
    }

    int coeff[2][64], coeff_count[64];
    int max = 0;
    for (int i = start; i <= last_non_zero; i++) {
        const int j = scan[i];
        const int64_t level = (int64_t)block[j] * qmat[j];
        if ((uint64_t)(level + threshold1) > threshold2) {
            if (level > 0) {
                const int l = (int)((bias + level) >> kQmatShift);
                coeff[0][i] = l;
                coeff[1][i] = l - 1;
            } else {
                const int l = (int)((bias - level) >> kQmatShift);
                coeff[0][i] = -l;
                coeff[1][i] = -l + 1;
            }
            // A magnitude of 1 gets a single candidate, because its lower neighbour is zero and
            // zeros are expressed through runs.
            coeff_count[i] = std::min(std::abs(coeff[0][i]), 2);
            // OR-ing yields a value at least as large as the biggest level (4 and 3 give 7), so
            // the check against max_qcoeff cannot miss an excess.
            max |= std::abs(coeff[0][i]);
        } else {
            // A coefficient that would round to zero is still tried as 1 or -1 by sign, since
            // coding it may shorten an expensive run.
            coeff[0][i] = (level >> 31) | 1;
            coeff_count[i] = 1;
        }
    }
    *overflow = s->max_qcoeff < max;

    if (last_non_zero < start) {
        std::memset(block + start, 0, (64 - start) * sizeof(int16_t));
        return last_non_zero;
    }

    int score_tab[65], survivor[65], run_tab[65], level_tab[65];
    int survivor_count = 0;
    int last_run = 0, last_level = 0, last_score = kInfScore, last_i = 0;
    const uint16_t *inv_aan = kr_inv_aan_scales();
    const bool fast_aan = s->fdsp.fdct_8x8 == kr_fdct_fast_int;
    // score_tab[k] is the best cost of a path whose last coded coefficient sits at scan index k -
    // 1; the entry at start is the path with nothing coded yet.
    score_tab[start] = 0;
    survivor[survivor_count++] = start;

    for (int i = start; i <= last_non_zero; i++) {
        int dct_coeff = std::abs(block[scan[i]]);
        if (fast_aan)
            dct_coeff = (inv_aan[scan[i]] * dct_coeff) >> 12;
        // Distortion is measured relative to coding a zero, so skipped coefficients add nothing to
        // a path. With a coefficient of 100 rebuilt as 90, the term is 100 - 10000 = -9900.
        const int zero_distortion = dct_coeff * dct_coeff;
        int best_score = kInfScore;
        for (int level_index = 0; level_index < coeff_count[i]; level_index++) {
            const int level = coeff[level_index][i];
            const int alevel = std::abs(level);
            int unquant;
            if (h263) {
                unquant = alevel * qmul + qadd;
            } else if (s->c.out_format == KR_FMT_MJPEG) {
                const int j = s->c.idsp.scan_permutation[scan[i]];
                unquant = alevel * matrix[j] * 8;
            } else {
                const int j = s->c.idsp.scan_permutation[scan[i]];
                if (s->c.mb_intra)
                    unquant = (((alevel * mpeg2_qscale * matrix[j]) >> 4) - 1) | 1;
                else
                    unquant = ((((2 * alevel + 1) * mpeg2_qscale * matrix[j]) >> 5) - 1) | 1;
                unquant <<= 3;
            }
            const int distortion = (unquant - dct_coeff) * (unquant - dct_coeff) - zero_distortion;
            for (int j = survivor_count - 1; j >= 0; j--) {
                // A survivor is the index just after its last coded coefficient, so the difference
                // is the number of zeros in between and i - run leads back to its score.
                const int run = i - survivor[j];
                const int score =
                    distortion + length_or_escape(length, run, level, esc) * lambda + score_tab[i - run];
                if (score < best_score) {
                    best_score = score;
                    run_tab[i + 1] = run;
                    level_tab[i + 1] = level;
                }
            }
            // The final coefficient has its own code lengths here, so every position is also
            // priced as the end of the block, separately from the paths that continue.
            if (h263) {
                for (int j = survivor_count - 1; j >= 0; j--) {
                    const int run = i - survivor[j];
                    const int score = distortion +
                                      length_or_escape(last_length, run, level, esc) * lambda +
                                      score_tab[i - run];
                    if (score < last_score) {
                        last_score = score;
                        last_run = run;
                        last_level = level;
                        last_i = i + 1;
                    }
                }
            }
        }
        score_tab[i + 1] = best_score;
        // Survivors costlier than the new path are popped before it is pushed. Longer blocks keep
        // those within lambda, one unit of code length, because a longer run can occasionally have
        // the shorter code.
        if (last_non_zero <= 27) {
            for (; survivor_count; survivor_count--)
                if (score_tab[survivor[survivor_count - 1]] <= best_score)
                    break;
        } else {
            for (; survivor_count; survivor_count--)
                if (score_tab[survivor[survivor_count - 1]] <= best_score + lambda)
                    break;
        }
        survivor[survivor_count++] = i + 1;
    }

    if (!h263) {
        last_score = kInfScore;
        for (int i = survivor[0]; i <= last_non_zero + 1; i++) {
            int score = score_tab[i];
            // Ending a non-empty path costs two units of code length; index 0, the wholly empty
            // block, pays nothing.
            if (i)
                score += lambda * 2;
            if (score < last_score) {
                last_score = score;
                last_i = i;
                last_level = level_tab[i];
                last_run = run_tab[i];
            }
        }
    }

    s->block_last_coded_score[n] = last_score;
    // Must be read before the memset, which also clears block[0] when start is 0.
    int dc = std::abs(block[0]);
    last_non_zero = last_i - 1;
    std::memset(block + start, 0, (64 - start) * sizeof(int16_t));
    if (last_non_zero < start)
        return last_non_zero;

    // A lone first coefficient is chosen again, this time against dropping the block entirely,
    // whose cost is dc * dc.
    if (last_non_zero == 0 && start == 0) {
        int best_level = 0;
        int best_score = dc * dc;
        for (int i = 0; i < coeff_count[0]; i++) {
            const int level = coeff[i][0];
            const int alevel = std::abs(level);
            int unquant;
            if (h263) {
                unquant = (alevel * qmul + qadd) >> 3;
            } else {
                unquant = ((((alevel << 1) + 1) * mpeg2_qscale * (int)matrix[0]) >> 5);
                unquant = (unquant - 1) | 1;
            }
            // A block holding only DC decodes to a flat value, so the error is taken after
            // rounding to that value. An unquant of 11 becomes (11 + 4) >> 3 = 1, then 64 on the
            // transform scale.
            unquant = (unquant + 4) >> 3;
            unquant <<= 3 + 3;
            const int distortion = (unquant - dc) * (unquant - dc);
            const int score = distortion + length_or_escape(last_length, 0, level, esc) * lambda;
            if (score < best_score) {
                best_score = score;
                best_level = level;
            }
        }
        block[0] = (int16_t)best_level;
        // Subtracting the all-zero cost puts this score on the same relative footing as the
        // trellis scores.
        s->block_last_coded_score[n] = best_score - dc * dc;
        return best_level ? 0 : -1;
    }

    int i = last_i;
    block[perm_scan[last_non_zero]] = (int16_t)last_level;
    // Walks the chosen path backwards, each step skipping the run and the coefficient itself. With
    // last_i = 6 and last_run = 2, position 5 is written first, i becomes 3, and level_tab[3]
    // fills position 2.
    i -= last_run + 1;
    for (; i > start; i -= run_tab[i] + 1)
        block[perm_scan[i - 1]] = (int16_t)level_tab[i];
    return last_non_zero;
}
