// Layer III after the Huffman stage: intensity and mid-side stereo,
// short-block reordering, alias reduction and the IMDCT stage of a granule.
#include <cstring>

#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/mpegaudio/mpegaudiodec.h"

namespace {

// Signed overflow is undefined in C++, so the sum is formed on unsigned values and wraps modulo
// 2^32.
int32_t wrap_add(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

int32_t wrap_sub(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a - (uint32_t)b);
}

// Keeps the upper half of the 64-bit product, so a Q30 factor yields a quarter of the true result
// and a Q31 factor half of it; callers shift left to make up for this.
int32_t mulh(int32_t a, int32_t b)
{
    return (int32_t)(((int64_t)a * b) >> 32);
}

int32_t mul23(int32_t a, int32_t b)
{
    return (int32_t)(((int64_t)a * b) >> 23);
}

// MPEG-1 intensity positions 0..6: left and right factors in Q23.
constexpr int32_t is_table[2][16] = {
    {0, 1772721, 3070444, 4194304, 5318164, 6615887, 8388608},
    {8388608, 6615887, 5318164, 4194304, 3070444, 1772721, 0},
};

constexpr int32_t ms_scale = 5931642; // 1 / sqrt(2) in Q23

// The three tables are in Q30 and hold cs, cs + ca and ca - cs for each coefficient pair, which
// lets a butterfly use three multiplications instead of four. They must change together: in each
// column alias_c2 - alias_c3 is twice alias_c0.
constexpr int32_t alias_c0[8] = {920726008,  946763250,  1019655994, 1055826004,
                                 1068929116, 1072840480, 1073633586, 1073734474};
constexpr int32_t alias_c2[8] = {368290382, 440244887,  683169504,  860498192,
                                 967380852, 1028854020, 1058387990, 1069761657};
constexpr int32_t alias_c3[8] = {-1473161634, -1453281613, -1356142484, -1251153816,
                                 -1170477380, -1116826940, -1088879182, -1077707291};

bool band_is_zero(const int32_t *v, int len)
{
    for (int i = 0; i < len; i++)
        if (v[i])
            return false;
    return true;
}

void intensity_band(int32_t *l, int32_t *r, int len, int32_t left, int32_t right)
{
    for (int i = 0; i < len; i++) {
        // Both outputs come from the old left value, so it is saved before l[i] is overwritten. At
        // MPEG-1 position 1, a value of 1000 becomes 211 on the left and 788 on the right.
        const int32_t v = l[i];
        l[i] = mul23(v, left);
        r[i] = mul23(v, right);
    }
}

void mid_side_band(int32_t *l, int32_t *r, int len)
{
    for (int i = 0; i < len; i++) {
        const int32_t a = l[i], b = r[i];
        l[i] = mul23(wrap_add(a, b), ms_scale);
        r[i] = mul23(wrap_sub(a, b), ms_scale);
    }
}

// One band of the intensity pass, walking down: while the right channel
// has shown no values (*marked clear) a silent right band is intensity
// coded by its position sf; a band with values marks the walk, and marked
// bands or positions at the limit get mid-side coding when it is on.
struct StereoBand {
    const int32_t *left, *right;
    int limit;
    bool ms;

    void apply(int32_t *l, int32_t *r, int len, int sf, bool *marked) const
    {
        bool stereo = *marked;
        if (!stereo) {
            if (!band_is_zero(r, len)) {
                *marked = true;
                stereo = true;
            } else if (sf >= limit) {
                // *marked stays clear here, so the next band down is still tested for intensity
                // coding.
                stereo = true;
            } else {
                intensity_band(l, r, len, left[sf], right[sf]);
            }
        }
        if (stereo && ms)
            mid_side_band(l, r, len);
    }
};

} // namespace

// Works in place on both channels. It has to run before kr_mpa_reorder_block, because it expects
// each short band as three separate runs, one per window.
void kr_mpa_stereo_process(KRMPAudioDecContext *s, KRMPAudioGranule *g0, KRMPAudioGranule *g1)
{
    const int mode_ext = s->h.mode_extension;
    if (!(mode_ext & 1)) {
        if (mode_ext & 2) {
            // Without intensity stereo the sum and difference are not scaled, so they come out
            // sqrt(2) larger than mid_side_band would make them from the same input.
            for (int i = 0; i < 576; i++) {
                const int32_t a = g0->spectrum[i], b = g1->spectrum[i];
                g0->spectrum[i] = wrap_add(a, b);
                g1->spectrum[i] = wrap_sub(a, b);
            }
        }
        return;
    }

    const int32_t *left = is_table[0], *right = is_table[1];
    int limit = 7;
    if (s->h.low_rates) {
        const int32_t(*lsf)[16] = kr_mpa_is_lsf[g1->scalefac_compress & 1];
        left = lsf[0];
        right = lsf[1];
        limit = 16;
    }
    const StereoBand band{left, right, limit, (mode_ext & 2) != 0};
    int32_t *l = g0->spectrum, *r = g1->spectrum;
    // Both loops walk down from the top of the spectrum, so offsets are right only if the widths
    // of all visited bands add up to 576.
    int pos = 576;

    bool nz_short[3] = {false, false, false};
    // Scale factors lie with the long bands first, then three per short band. With no long bands
    // and first_short_band 0, k starts at 36, is 33 for bands 12 and 11, 30 for band 10, and
    // reaches 0 at band 0.
    int k = (13 - g1->first_short_band) * 3 + g1->long_band_count - 3;
    const uint8_t *sw = kr_mpa_short_band_width[s->h.rate_index];
    for (int i = 12; i >= g1->first_short_band; i--) {
        // Band 12 carries no factors of its own and takes band 11's.
        if (i != 11)
            k -= 3;
        const int len = sw[i];
        for (int w = 2; w >= 0; w--) {
            pos -= len;
            band.apply(l + pos, r + pos, len, g1->scalefacs[k + w], &nz_short[w]);
        }
    }

    // In a mixed block the long bands lie below the short ones, so a value found in any window
    // ends intensity coding for all of them.
    bool nz_long = nz_short[0] || nz_short[1] || nz_short[2];
    const uint8_t *lw = kr_mpa_long_band_width[s->h.rate_index];
    for (int i = g1->long_band_count - 1; i >= 0; i--) {
        const int len = lw[i];
        pos -= len;
        // Long band 21 has no scale factor of its own and borrows that of band 20.
        band.apply(l + pos, r + pos, len, g1->scalefacs[i == 21 ? 20 : i], &nz_long);
    }
}

void kr_mpa_reorder_block(KRMPAudioDecContext *s, KRMPAudioGranule *g)
{
    if (g->block_type != 2)
        return;
    // The long part of a mixed block is already in frequency order and is skipped.
    int at = g->mixed_block_flag ? (s->h.rate_index == 8 ? 72 : 36) : 0;
    const uint8_t *sw = kr_mpa_short_band_width[s->h.rate_index];
    int32_t tmp[576];
    for (int i = g->first_short_band; i < 13; i++) {
        const int len = sw[i];
        // Keeps reads and writes inside the 576 values, and tmp large enough, whatever the band
        // widths add up to.
        if (at + 3 * len > 576)
            break;
        // Turns three runs of len values into triples, one value per window. With len 4, the first
        // triple comes from offsets 0, 4 and 8. kr_mpa_granule_imdct relies on this when it reads
        // window w from in + w in steps of 3.
        for (int j = 0; j < len; j++)
            for (int w = 0; w < 3; w++)
                tmp[3 * j + w] = g->spectrum[at + w * len + j];
        std::memcpy(g->spectrum + at, tmp, sizeof(int32_t) * 3 * len);
        at += 3 * len;
    }
}

void kr_mpa_alias_reduction(KRMPAudioGranule *g)
{
    int boundaries = 31;
    if (g->block_type == 2) {
        if (!g->mixed_block_flag)
            return;
        boundaries = 1;
    }
    int32_t *spec = g->spectrum;
    // Butterflies on zeros give zeros: stop at the last boundary whose 8
    // values below it reach the highest non-zero value (or the top of its
    // group of 8: looking at 8 at a time is cheaper than being exact).
    int end = 576;
    while (end > 0 && !(spec[end - 1] | spec[end - 2] | spec[end - 3] | spec[end - 4] |
                        spec[end - 5] | spec[end - 6] | spec[end - 7] | spec[end - 8]))
        end -= 8;
    // Boundary b touches values from 18 * b - 8 upwards, so it matters only if that is below end.
    // With end 40, 47 / 18 gives 2: boundary 2 starts at 28, while boundary 3 would start at 46.
    boundaries = NXMIN(boundaries, (end + 7) / 18);
    for (int b = 1; b <= boundaries; b++) {
        int32_t *lo = spec + 18 * b - 1, *hi = spec + 18 * b;
        for (int j = 0; j < 8; j++) {
            const int32_t a = lo[-j], c = hi[j];
            // With t = (a + c) * cs, the two lines below give a * cs - c * ca and c * cs + a * ca.
            // The shift by 2 undoes the quarter scale that mulh leaves with Q30 factors.
            const int32_t t = mulh(wrap_add(a, c), alias_c0[j]);
            lo[-j] = (int32_t)((uint32_t)wrap_sub(t, mulh(c, alias_c2[j])) << 2);
            hi[j] = (int32_t)((uint32_t)wrap_add(t, mulh(a, alias_c3[j])) << 2);
        }
    }
}

// Transforms one short window: six inputs, 3 apart, give twelve outputs without windowing. Only
// six outputs differ, as each half mirrors itself, hence the paired assignments.
void kr_mpa_imdct12(int32_t *out, const int32_t *in)
{
    constexpr int32_t c3 = 1859775393, c4 = 1518500250, c5 = 1111619334, c6 = 2074309917;
    const int32_t x0 = in[0], x3 = in[3], x6 = in[6], x9 = in[9], x12 = in[12], x15 = in[15];
    auto twice = [](int32_t v, int n) { return (int32_t)((uint32_t)v << n); };
    const int32_t in1 = wrap_add(x0, x3);
    const int32_t in4 = wrap_add(x9, x12);
    const int32_t in5 = wrap_add(wrap_add(x6, x9), wrap_add(x12, x15));

    const int32_t t1 = wrap_sub(x0, in4);
    // The constants are Q31, so doubling the operand first cancels the halving in mulh. A shift by
    // 2, as for p3, doubles the product as well, and no shift, as for q1, halves it.
    const int32_t t2 = mulh(twice(wrap_sub(in1, in5), 1), c4);
    out[7] = out[10] = wrap_add(t1, t2);
    out[1] = out[4] = wrap_sub(t1, t2);

    const int32_t a = wrap_add(x0, in4 >> 1);
    const int32_t p2 = mulh(twice(wrap_add(x3, x6), 1), c3);
    const int32_t p3 = mulh(twice(wrap_add(wrap_add(x0, x3), wrap_add(x6, x9)), 2), c3);
    const int32_t u = wrap_add(in5, twice(in1, 1));
    const int32_t q1 = mulh(wrap_add(u, p3), c5);
    const int32_t q5 = mulh(twice(wrap_sub(u, p3), 1), c6);
    out[8] = out[9] = wrap_add(wrap_add(a, p2), q1);
    out[2] = out[3] = wrap_sub(wrap_add(a, p2), q1);
    out[0] = out[5] = wrap_sub(wrap_sub(a, p2), q5);
    out[6] = out[11] = wrap_add(wrap_sub(a, p2), q5);
}

void kr_mpa_granule_imdct(KRMPAudioDecContext *s, KRMPAudioGranule *g, int32_t *sb_samples,
                          int32_t *overlap)
{
    const int32_t *spec = g->spectrum;
    // Finds the highest group of six with a non-zero value. The search stops at 30, so active is
    // at least 2, which covers the two long subbands of a mixed block even in silence.
    int p = 570;
    for (; p > 30; p -= 6)
        if (spec[p] | spec[p + 1] | spec[p + 2] | spec[p + 3] | spec[p + 4] | spec[p + 5])
            break;
    const int active = p / 18 + 1;

    int long_blocks = active;
    if (g->block_type == 2)
        long_blocks = g->mixed_block_flag ? 2 : 0;
    s->dsp.long_imdct_fixed(sb_samples, overlap, g->spectrum, long_blocks, g->mixed_block_flag,
                            g->block_type);

    for (int j = long_blocks; j < active; j++) {
        const int32_t *win = kr_mpa_mdct_window_fixed[2 + 4 * (j & 1)];
        int32_t *out = sb_samples + j;
        // Overlap is stored in blocks of 72 for four subbands, with their values interleaved, so
        // one subband's 18 values are 4 apart. Output slots are 32 apart.
        int32_t *ov = overlap + (j >> 2) * 72 + (j & 3);
        const int32_t *in = spec + 18 * j;
        int32_t o[12];
        // The three windows start at slots 6, 12 and 18 of a 36-slot span, so the first six slots
        // hold nothing but old overlap. They must be output before the second window's tail
        // overwrites these entries.
        for (int i = 0; i < 6; i++)
            out[32 * i] = ov[4 * i];
        kr_mpa_imdct12(o, in);
        for (int i = 0; i < 6; i++) {
            out[32 * (6 + i)] = wrap_add(mulh(o[i], win[i]), ov[4 * (i + 6)]);
            // Entries 12 to 17 now carry this window's tail to the next loop. Their old content is
            // dropped, which counts on the previous granule having left zeros there, as this path
            // itself does.
            ov[4 * (i + 12)] = mulh(o[i + 6], win[i + 6]);
        }
        kr_mpa_imdct12(o, in + 1);
        for (int i = 0; i < 6; i++) {
            out[32 * (12 + i)] = wrap_add(mulh(o[i], win[i]), ov[4 * (i + 12)]);
            ov[4 * i] = mulh(o[i + 6], win[i + 6]);
        }
        kr_mpa_imdct12(o, in + 2);
        for (int i = 0; i < 6; i++) {
            // Adds the third window's head to the second window's tail; both belong to slots 18 to
            // 23, the start of the next granule.
            ov[4 * i] = wrap_add(ov[4 * i], mulh(o[i], win[i]));
            ov[4 * (i + 6)] = mulh(o[i + 6], win[i + 6]);
            ov[4 * (i + 12)] = 0;
        }
    }

    // Silent subbands give out their overlap: one by one up to a group of
    // four, then whole groups, whose 4 values of a slot lie side by side.
    int j = active;
    // With active 5, subbands 5, 6 and 7 are handled here and the groups start at 8. The overlap
    // is cleared once output, or it would sound again in the next granule.
    for (; j < 32 && (j & 3); j++) {
        int32_t *out = sb_samples + j;
        int32_t *ov = overlap + (j >> 2) * 72 + (j & 3);
        for (int i = 0; i < 18; i++) {
            out[32 * i] = ov[4 * i];
            ov[4 * i] = 0;
        }
    }
    for (; j < 32; j += 4) {
        int32_t *ov = overlap + (j >> 2) * 72;
        for (int i = 0; i < 18; i++)
            std::memcpy(sb_samples + j + 32 * i, ov + 4 * i, 4 * sizeof(int32_t));
        std::memset(ov, 0, 72 * sizeof(int32_t));
    }
}
