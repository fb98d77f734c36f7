// Quantiser noise shaping: single-level changes of a quantised block,
// chosen by the visually weighted spatial error plus lambda times the code
// length change, applied one at a time while they improve.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libnxcodec/mpegvideo/enc.h"

namespace {

// Refines a quantised block greedily: each pass scores every allowed step of one level by plus or
// minus 1, applies the best and starts again, until none beats leaving the block alone. The
// spatial error is kept in rem and updated with a scaled basis picture per change, so no inverse
// DCT is run. Rate comes from run/level length tables, for which run_tab holds the zero run before
// each nonzero level and must be rebuilt after each change.
int16_t basis[64][64];
std::once_flag basis_once;

// Each row is the 8x8 picture of one coefficient at a scale of 2^14, stored under its permuted
// index so that block positions address it directly. The DC row is 16384 * 0.5 = 8192 throughout.
void build_basis(const uint8_t *perm)
{
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            for (int x = 0; x < 8; x++)
                for (int y = 0; y < 8; y++) {
                    double s = 1 << 14;
                    const int perm_index = perm[8 * i + j];
                    if (i == 0)
                        s *= std::sqrt(0.5);
                    if (j == 0)
                        s *= std::sqrt(0.5);
                    basis[perm_index][8 * x + y] = (int16_t)std::lrintf(
                        (float)(s * std::cos((M_PI / 8.0) * i * (x + 0.5)) *
                                std::cos((M_PI / 8.0) * j * (y + 0.5))));
                }
}

// Each run owns 128 entries and callers pass the level plus 64, so level 1 is entry 65. Levels
// outside -64..63 must be mapped before the call.
int table_at(const uint8_t *t, int run, int level)
{
    return t[run * 128 + level];
}

} // namespace

// Expects block already quantised in permuted order and block_last_index[n] set for it. Changes
// block and overwrites weight; the new last index is only returned, so the caller has to store it.
int kr_mpv_dct_quantize_refine(KRMPVEncContext *s, int16_t *block, int16_t *weight,
                               const int16_t *orig, int n, int qscale)
{
    alignas(16) int16_t rem[64];
    alignas(16) int16_t d1[64];
    int run_tab[65] = {};
    const uint8_t *perm = s->c.idsp.scan_permutation;
    std::call_once(basis_once, build_basis, perm);

    const int qmul = qscale * 2;
    // Forces the offset odd: scale 5 gives qmul 10 and qadd 5, so level 2 rebuilds to 25; scale 4
    // gives 8 and 3, so 19.
    int qadd = (qscale - 1) | 1;
    int start, dc, q = 0;
    const uint8_t *scantable, *perm_scantable, *length, *last_length;
    if (s->c.mb_intra) {
        scantable = s->c.intra_scantable.scantable;
        perm_scantable = s->c.intra_scantable.permutated;
        if (!s->c.h263_aic) {
            q = 8 * (n < 4 ? s->c.y_dc_scale : s->c.c_dc_scale);
        } else {
            q = 8;
            qadd = 0;
        }
        // Intra DC enters rem as a flat offset in 1/64 sample units, which is why the loops over
        // levels start at 1. Level 16 with DC scale 8 gives 1024, or 16 per sample.
        dc = block[0] * q;
        start = 1;
        if (n > 3 && s->intra_chroma_ac_vlc_length) {
            length = s->intra_chroma_ac_vlc_length;
            last_length = s->intra_chroma_ac_vlc_last_length;
        } else {
            length = s->intra_ac_vlc_length;
            last_length = s->intra_ac_vlc_last_length;
        }
    } else {
        scantable = s->c.inter_scantable.scantable;
        perm_scantable = s->c.inter_scantable.permutated;
        dc = 0;
        start = 0;
        length = s->inter_ac_vlc_length;
        last_length = s->inter_ac_vlc_last_length;
    }
    int last_non_zero = s->c.block_last_index[n];

    // rem is reconstruction minus original, times 64, with 32 added for rounding; the AC levels
    // are added further down.
    for (int i = 0; i < 64; i++)
        rem[i] = (int16_t)(dc - (orig[i] * 64) + 32);

    int64_t sum = 0;
    for (int i = 0; i < 64; i++) {
        const int w = std::abs(weight[i]) + 144;
        // Turns activity into an error weight that falls as activity grows: 0 gives 15 + 6984 /
        // 144 = 63, and very large values approach 15.
        weight[i] = (int16_t)(15 + (6912 + w / 2) / w);
        sum += weight[i] * weight[i];
    }
    // Scales the price of a bit with the total weight, so rate stays comparable with the weighted
    // error.
    const int lambda = (int)((sum * s->lambda2) >> 19);

    int run = 0, rle_index = 0;
    for (int i = start; i <= last_non_zero; i++) {
        const int j = perm_scantable[i];
        const int level = block[j];
        if (level) {
            run_tab[rle_index++] = run;
            run = 0;
            s->mpvencdsp.add_basis(rem, basis[j], level < 0 ? level * qmul - qadd : level * qmul + qadd);
        } else {
            run++;
        }
    }

    const int shaping = s->quantizer_noise_shaping;
    for (;;) {
        // A scale of 0 scores the present error, the baseline a change has to beat strictly.
        int best_score = s->mpvencdsp.try_basis(rem, weight, basis[0], 0);
        int best_coeff = 0, best_change = 0, best_unquant_change = 0;
        const bool prefilter = last_non_zero > 2 || shaping >= 3;
        if (prefilter) {
            // The transformed weighted error shows in which direction each coefficient is off. It
            // comes out in natural order, hence the lookup through scantable rather than
            // perm_scantable.
            for (int i = 0; i < 64; i++)
                d1[i] = (int16_t)((rem[i] * weight[i] * weight[i] + (1 << 17)) >> 18);
            s->fdsp.fdct_8x8(d1);
        }
        if (start) {
            const int old_level = block[0];
            for (int change = -1; change <= 1; change += 2) {
                const int new_level = q * (old_level + change);
                // DC moves are judged on error alone, with no code length. With q = 64 the limit
                // allows levels 0 to 31.
                if (new_level < 0 || new_level >= 2048)
                    continue;
                const int score = s->mpvencdsp.try_basis(rem, weight, basis[0], new_level - q * old_level);
                if (score < best_score) {
                    best_score = score;
                    best_coeff = 0;
                    best_change = change;
                    best_unquant_change = new_level - q * old_level;
                }
            }
        }
        run = 0;
        rle_index = 0;
        // Zeros after position i up to the next level.
        int run2 = run_tab[rle_index++];
        int prev_level = 0, prev_run = 0;
        for (int i = start; i < 64; i++) {
            const int j = perm_scantable[i];
            const int level = block[j];
            // Below shaping 3 the last level can move out by at most one scan position per pass.
            if (shaping < 3 && i > last_non_zero + 1)
                break;
            const int old_coeff = level ? (level > 0 ? qmul * level + qadd : qmul * level - qadd) : 0;
            // Keeps run2 at the zeros between i and the next level. With levels at 0 and 3, run2
            // is 2 at position 0 and 1 at position 1, so i + run2 + 1 is 3 both times.
            if (level)
                run2 = run_tab[rle_index++];
            else
                run2--;
            for (int change = -1; change <= 1; change += 2) {
                const int new_level = level + change;
                // Below shaping 2 levels may only shrink towards zero, so no new coefficient
                // appears.
                if (shaping < 2 && std::abs(new_level) > std::abs(level))
                    continue;
                int score, new_coeff;
                if (new_level) {
                    new_coeff = new_level > 0 ? qmul * new_level + qadd : qmul * new_level - qadd;
                    if (new_coeff >= 2048 || new_coeff <= -2048)
                        continue;
                    if (level) {
                        // The runs stay the same, so only this level's own code changes. The bound
                        // keeps the new level inside the table; beyond it the length counts as
                        // unchanged.
                        if (level < 63 && level > -63) {
                            const uint8_t *t = i < last_non_zero ? length : last_length;
                            score = table_at(t, run, new_level + 64) - table_at(t, run, level + 64);
                        } else {
                            score = 0;
                        }
                    } else {
                        // A new level with the same sign as the error would enlarge it, so it is
                        // skipped before the costlier scoring.
                        if (prefilter && d1[scantable[i]] && (d1[scantable[i]] < 0) == (new_level < 0))
                            continue;
                        if (i < last_non_zero) {
                            const int next_i = i + run2 + 1;
                            int next_level = block[perm_scantable[next_i]] + 64;
                            if (next_level & ~127)
                                next_level = 0;
                            const uint8_t *t = next_i < last_non_zero ? length : last_length;
                            // A new level splits one run in two: with run 1 and run2 2, the next
                            // level's run of 4 becomes 2 and a pair with run 1 is added. Entry 65
                            // prices both +1 and -1.
                            score = table_at(length, run, 65) + table_at(t, run2, next_level) -
                                    table_at(t, run + run2 + 1, next_level);
                        } else {
                            // The new level becomes the last one, so the former last is repriced
                            // from the last table to the ordinary one.
                            score = table_at(last_length, run, 65);
                            if (prev_level)
                                score += table_at(length, prev_run, prev_level) -
                                         table_at(last_length, prev_run, prev_level);
                        }
                    }
                } else {
                    new_coeff = 0;
                    if (i < last_non_zero) {
                        const int next_i = i + run2 + 1;
                        int next_level = block[perm_scantable[next_i]] + 64;
                        if (next_level & ~127)
                            next_level = 0;
                        const uint8_t *t = next_i < last_non_zero ? length : last_length;
                        // The reverse of a split: this pair disappears and the next level takes
                        // over the joined run.
                        score = table_at(t, run + run2 + 1, next_level) - table_at(t, run2, next_level) -
                                table_at(length, run, 65);
                    } else {
                        // Dropping the last level makes the previous one last, so that one is
                        // repriced with last_length.
                        score = -table_at(last_length, run, 65);
                        if (prev_level)
                            score += table_at(last_length, prev_run, prev_level) -
                                     table_at(length, prev_run, prev_level);
                    }
                }
                score *= lambda;
                const int unquant_change = new_coeff - old_coeff;
                score += s->mpvencdsp.try_basis(rem, weight, basis[j], unquant_change);
                if (score < best_score) {
                    best_score = score;
                    best_coeff = i;
                    best_change = change;
                    best_unquant_change = unquant_change;
                }
            }
            if (level) {
                prev_level = level + 64;
                if (prev_level & ~127)
                    prev_level = 0;
                prev_run = run;
                run = 0;
            } else {
                run++;
            }
        }
        if (!best_change)
            break;

        const int j = perm_scantable[best_coeff];
        block[j] = (int16_t)(block[j] + best_change);
        if (best_coeff > last_non_zero) {
            last_non_zero = best_coeff;
        } else {
            // The change may have zeroed the last level, so step back to the nearest one left;
            // with none, this ends at start - 1.
            for (; last_non_zero >= start; last_non_zero--)
                if (block[perm_scantable[last_non_zero]])
                    break;
        }
        run = 0;
        rle_index = 0;
        std::memset(run_tab, 0, sizeof(run_tab));
        for (int i = start; i <= last_non_zero; i++) {
            const int level = block[perm_scantable[i]];
            if (level) {
                run_tab[rle_index++] = run;
                run = 0;
            } else {
                run++;
            }
        }
        // Brings rem in line with the changed block, since the next pass scores against it.
        s->mpvencdsp.add_basis(rem, basis[j], best_unquant_change);
    }
    return last_non_zero;
}
