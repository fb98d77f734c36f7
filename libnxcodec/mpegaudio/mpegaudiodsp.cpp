// MPEG audio DSP: window tables, the table set-up and the synthesis step.
#include "libnxcodec/mpegaudio/mpegaudiodsp.h"

#include <cmath>
#include <mutex>

#include "libnxcodec/mpegaudio/mpegaudiodsp_template.h"

// Builds the window tables of MPEG audio synthesis and runs the portable kernels over them, in
// fixed point and in float. kr_mpa_dsp_setup fills a function table and builds the IMDCT windows,
// which the IMDCT wrappers read as globals. The synthesis windows are passed in by the caller
// instead, so the matching init function has to run before one is used. A synthesis step sends 32
// subband samples through the DCT into a ring buffer, then windows that buffer into 32 output
// samples.
alignas(32) int32_t kr_mpa_synthesis_window_fixed[768];
alignas(32) float kr_mpa_synthesis_window_float[768];
alignas(16) int32_t kr_mpa_mdct_window_fixed[8][40];
alignas(16) float kr_mpa_mdct_window_float[8][40];
alignas(16) float kr_mpa_mdct_window_x4[2][4][160];
alignas(16) int32_t kr_mpa_mdct_window_fixed_x4[2][4][160];

namespace {

// D[0..256] of the standard's synthesis window, times 65536.
constexpr int32_t synth_window_d[257] = {
    0,      -1,     -1,     -1,     -1,     -1,     -1,     -2,     -2,     -2,
    -2,     -3,     -3,     -4,     -4,     -5,     -5,     -6,     -7,     -7,
    -8,     -9,     -10,    -11,    -13,    -14,    -16,    -17,    -19,    -21,
    -24,    -26,    -29,    -31,    -35,    -38,    -41,    -45,    -49,    -53,
    -58,    -63,    -68,    -73,    -79,    -85,    -91,    -97,    -104,   -111,
    -117,   -125,   -132,   -139,   -147,   -154,   -161,   -169,   -176,   -183,
    -190,   -196,   -202,   -208,   213,    218,    222,    225,    227,    228,
    228,    227,    224,    221,    215,    208,    200,    189,    177,    163,
    146,    127,    106,    83,     57,     29,     -2,     -36,    -72,    -111,
    -153,   -197,   -244,   -294,   -347,   -401,   -459,   -519,   -581,   -645,
    -711,   -779,   -848,   -919,   -991,   -1064,  -1137,  -1210,  -1283,  -1356,
    -1428,  -1498,  -1567,  -1634,  -1698,  -1759,  -1817,  -1870,  -1919,  -1962,
    -2001,  -2032,  -2057,  -2075,  -2085,  -2087,  -2080,  -2063,  2037,   2000,
    1952,   1893,   1822,   1739,   1644,   1535,   1414,   1280,   1131,   970,
    794,    605,    402,    185,    -45,    -288,   -545,   -814,   -1095,  -1388,
    -1692,  -2006,  -2330,  -2663,  -3004,  -3351,  -3705,  -4063,  -4425,  -4788,
    -5153,  -5517,  -5879,  -6237,  -6589,  -6935,  -7271,  -7597,  -7910,  -8209,
    -8491,  -8755,  -8998,  -9219,  -9416,  -9585,  -9727,  -9838,  -9916,  -9959,
    -9966,  -9935,  -9863,  -9750,  -9592,  -9389,  -9139,  -8840,  -8492,  -8092,
    -7640,  -7134,  6574,   5959,   5288,   4561,   3776,   2935,   2037,   1082,
    70,     -998,   -2122,  -3300,  -4533,  -5818,  -7154,  -8540,  -9975,  -11455,
    -12980, -14548, -16155, -17799, -19478, -21189, -22929, -24694, -26482, -28289,
    -30112, -31947, -33791, -35640, -37489, -39336, -41176, -43006, -44821, -46617,
    -48390, -50137, -51853, -53534, -55178, -56778, -58333, -59838, -61289, -62684,
    -64019, -65290, -66494, -67629, -68692, -69679, -70590, -71420, -72169, -72835,
    -73415, -73908, -74313, -74630, -74856, -74992, 75038,
};

// Entries 0..256 come from the table, 257..511 mirror them, and 512..767 copy finished entries, so
// the loops must keep this order.
template <typename W>
void build_synth_window(W *w, double scale)
{
    for (int i = 0; i < 257; i++)
        w[i] = (W)(synth_window_d[i] * scale);
    // The mirror flips the sign except at multiples of 64: at scale 1, w[511] is -w[1] = 1, but
    // w[448] is w[64] = 213.
    for (int i = 1; i < 256; i++)
        w[512 - i] = (i & 63) ? -w[i] : w[i];
    for (int a = 0; a < 8; a++)
        for (int b = 0; b < 16; b++) {
            w[512 + 16 * a + b] = w[64 * a + 32 - b];
            w[640 + 16 * a + b] = w[64 * a + 48 - b];
        }
}

std::once_flag synth_fixed_once, synth_float_once, mdct_once;

// Four lanes of each window row side by side: (row t, row t + 4) twice,
// or (row 0, row 4, row t, row t + 4) for the first group of a mixed block.
template <typename W>
void interleave_x4(const W (&rows)[8][40], W (&x4)[2][4][160])
{
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 40; i++) {
            W *s0 = &x4[0][t][4 * i];
            W *s1 = &x4[1][t][4 * i];
            s0[0] = rows[t][i];
            s0[1] = rows[t + 4][i];
            s0[2] = rows[t][i];
            s0[3] = rows[t + 4][i];
            // Lanes 0 and 1 are subbands 0 and 1, which take the type 0 window whatever the block
            // type, matching the j < 2 test in mpa_imdct36_blocks.
            s1[0] = rows[0][i];
            s1[1] = rows[4][i];
            s1[2] = rows[t][i];
            s1[3] = rows[t + 4][i];
        }
}

void build_mdct_windows()
{
    for (int t = 0; t < 4; t++) {
        for (int i = 0; i < 36; i++) {
            double w;
            if (t == 2) {
                // Short blocks need 12 points: i = 3k + 1 turns (i + 0.5) / 36 into (k + 0.5) /
                // 12, so the common sine formula still fits.
                if (i % 3 != 1)
                    continue;
                w = std::sin(M_PI * (i + 0.5) / 36.0);
            } else if (t == 1 && i >= 18) {
                w = i < 24 ? 1.0 : i < 30 ? std::sin(M_PI * (i - 18 + 0.5) / 12.0) : 0.0;
            } else if (t == 3 && i < 18) {
                w = i < 6 ? 0.0 : i < 12 ? std::sin(M_PI * (i - 6 + 0.5) / 12.0) : 1.0;
            } else {
                w = std::sin(M_PI * (i + 0.5) / 36.0);
            }
            // The divisor is never zero, since 2i + 19 is odd and the cosine vanishes at 36 and
            // 108. The factor 0.8795 is half the 1.759 divided out in kr_mpa_expval_fixed and
            // kr_mpa_pow43_mant. The largest magnitude, at t = 3 and i = 9, is about 0.4999, just
            // below the 0.5 that would overflow int32_t after scaling by 2^32.
            const double d = w * 0.8795 / std::cos(M_PI * (2 * i + 19) / 72.0) / 32.0;
            // The second half starts at 20 because mpa_imdct36 reads the overlap part from 20..37;
            // entries 18, 19, 38 and 39 stay zero.
            const int at = t == 2 ? i / 3 : i < 18 ? i : i + 2;
            kr_mpa_mdct_window_float[t][at] = (float)d;
            kr_mpa_mdct_window_fixed[t][at] = (int32_t)(d * 4294967296.0 + 0.5);
        }
        for (int i = 0; i < 40; i++) {
            // Negating odd time slots undoes the frequency inversion of odd subbands within the
            // window multiply. The gap of two keeps parity, so slot i and the overlap value later
            // added to it get the same sign.
            const int sign = (i & 1) ? -1 : 1;
            kr_mpa_mdct_window_float[t + 4][i] = sign * kr_mpa_mdct_window_float[t][i];
            kr_mpa_mdct_window_fixed[t + 4][i] = sign * kr_mpa_mdct_window_fixed[t][i];
        }
    }
    // Must follow the loop, because the interleaved copies also draw on rows 4..7.
    interleave_x4(kr_mpa_mdct_window_float, kr_mpa_mdct_window_x4);
    interleave_x4(kr_mpa_mdct_window_fixed, kr_mpa_mdct_window_fixed_x4);
}

} // namespace

void kr_mpa_init_synth_window_fixed()
{
    std::call_once(synth_fixed_once, [] { build_synth_window(kr_mpa_synthesis_window_fixed, 1.0); });
}

void kr_mpa_init_synth_window_float()
{
    // The table holds D times 2^16, so this leaves D times 2^-23: input scaled like the
    // fixed-point samples comes out with full scale near 1.0.
    std::call_once(synth_float_once,
                   [] { build_synth_window(kr_mpa_synthesis_window_float, 1.0 / (1LL << 39)); });
}

void kr_mpa_init_mdct_windows()
{
    std::call_once(mdct_once, build_mdct_windows);
}

// 23 sample bits plus 16 window bits make 39 fractional bits; dropping 24 leaves the 15 of a
// 16-bit sample. The dropped bits are added to the next sample, and through *round_carry to the
// next call, so the caller must keep that value between calls.
void kr_mpa_window_fixed(int32_t *synth_buf, const int32_t *window, int *round_carry,
                         int16_t *out, ptrdiff_t stride)
{
    mpa_window<MpaFixed>(synth_buf, window, round_carry, out, stride);
}

void kr_mpa_window_float(float *synth_buf, const float *window, int *round_carry, float *out,
                         ptrdiff_t stride)
{
    mpa_window<MpaFloat>(synth_buf, window, round_carry, out, stride);
}

// Flattened: the recursive stages fold into one straight-line butterfly.
[[gnu::flatten]] void kr_mpa_dct32_fixed(int32_t *out, const int32_t *in)
{
    mpa_dct<MpaFixed, 32>(out, in);
}

[[gnu::flatten]] void kr_mpa_dct32_float(float *out, const float *in)
{
    mpa_dct<MpaFloat, 32>(out, in);
}

void kr_mpa_imdct36_blocks_fixed(int32_t *out, int32_t *overlap, int32_t *spectrum, int count,
                                 int mixed_block_flag, int block_type)
{
    mpa_imdct36_blocks<MpaFixed>(out, overlap, spectrum, count, mixed_block_flag, block_type,
                                 kr_mpa_mdct_window_fixed);
}

void kr_mpa_imdct36_blocks_float(float *out, float *overlap, float *spectrum, int count,
                                 int mixed_block_flag, int block_type)
{
    mpa_imdct36_blocks<MpaFloat>(out, overlap, spectrum, count, mixed_block_flag, block_type,
                                 kr_mpa_mdct_window_float);
}

void kr_mpa_dsp_setup(KRMPAudioDSPFuncs *dsp)
{
    // The IMDCT kernels read these windows without checking that they were built.
    kr_mpa_init_mdct_windows();
    dsp->window_float = kr_mpa_window_float;
    dsp->window_fixed = kr_mpa_window_fixed;
    dsp->synth_dct_float = kr_mpa_dct32_float;
    dsp->synth_dct_fixed = kr_mpa_dct32_fixed;
    dsp->long_imdct_float = kr_mpa_imdct36_blocks_float;
    dsp->long_imdct_fixed = kr_mpa_imdct36_blocks_fixed;
    // Comes last, or the portable assignments would overwrite its choices.
    kr_mpa_dsp_setup_x86(dsp);
}

namespace {

// The ring runs backwards, with the newest 32 values at b[0..31] and older ones above. The
// portable window copies them to b[512..543], so it can read up to b[496] without wrapping; at the
// highest offset, 480, that takes 1024 entries in synth_buf. After offset 0 comes (0 - 32) & 511 =
// 480.
template <typename S, typename Out, typename Dct, typename Win>
void synth_step(Dct dct, Win window, S *synth_buf, int *offset, const S *win, int *round_carry,
                Out *out, ptrdiff_t stride, const S *samples)
{
    S *b = synth_buf + *offset;
    dct(b, samples);
    window(b, win, round_carry, out, stride);
    *offset = (*offset - 32) & 511;
}

} // namespace

void kr_mpa_synth_fixed(const KRMPAudioDSPFuncs *dsp, int32_t *synth_buf, int *offset,
                        const int32_t *window, int *round_carry, int16_t *out, ptrdiff_t stride,
                        const int32_t *samples)
{
    synth_step(dsp->synth_dct_fixed, dsp->window_fixed, synth_buf, offset, window, round_carry,
               out, stride, samples);
}

void kr_mpa_synth_float(const KRMPAudioDSPFuncs *dsp, float *synth_buf, int *offset,
                        const float *window, int *round_carry, float *out, ptrdiff_t stride,
                        const float *samples)
{
    synth_step(dsp->synth_dct_float, dsp->window_float, synth_buf, offset, window, round_carry,
               out, stride, samples);
}
