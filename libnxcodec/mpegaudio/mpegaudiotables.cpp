// Process-wide tables of the MPEG audio decoder, computed once.
#include <cmath>
#include <mutex>

#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/mpegaudio/mpegaudiodsp.h"

// Computes the lookup tables for scaling, dequantisation, Huffman decoding and sample ungrouping,
// each set once per process. kr_mp3_init_tables builds everything here and also the fixed-point
// synthesis window, while kr_mpa_init_common_tables builds only the shared part. The IMDCT windows
// are not included; kr_mpa_dsp_setup makes those.
int32_t kr_mpa_l1_scale_mult[15][3];
uint32_t kr_mpa_expval_fixed[512][16];
uint32_t kr_mpa_exp_fixed[512];
int32_t kr_mpa_is_lsf[2][2][16];
uint16_t kr_mpa_sf_modshift[64];
KRVLC kr_mpa_pair_vlc[16];
KRVLC kr_mpa_quad_vlc[2];
uint16_t kr_mpa_long_band_start[9][23];
uint16_t kr_mpa_l2_group_3[64];
uint16_t kr_mpa_l2_group_5[256];
uint16_t kr_mpa_l2_group_9[2048];
int32_t kr_mpa_pow43_mant[32828];
int8_t kr_mpa_pow43_exp[32828];

namespace {

constexpr double exp2_quarter[4] = {1.0, 1.189207115002721, 1.4142135623730951,
                                    1.681792830507429};

// One store for the 15 pair tables, carved in turn; count1 tables apart.
KRVLCElem pair_store[3746];
KRVLCElem quad_store_a[64];
KRVLCElem quad_store_b[16];

std::once_flag tables_once, common_once;

void build_pair_vlcs()
{
    KRVLCInitState state = {pair_store, sizeof(pair_store) / sizeof(pair_store[0])};
    int16_t symbols[256];
    int offset = 0;
    for (int t = 0; t < 15; t++) {
        const int n = kr_mpa_huff_sizes[t];
        for (int i = 0; i < n; i++) {
            const int xy = kr_mpa_huff_syms[offset + i];
            const int x = xy >> 4, y = xy & 15;
            // Bits 0..3 hold y, bit 4 tells that both values are nonzero, and x starts at bit 5:
            // 0x23 becomes 64 + 16 + 3 = 83. The maximum is 511, hence 16-bit symbols.
            symbols[i] = (int16_t)(x << 5 | (x && y) << 4 | y);
        }
        KRVLC *vlc = &kr_mpa_pair_vlc[t + 1];
        const KRVLCElem *start = state.next;
        vlc->entries = const_cast<KRVLCElem *>(kr_vlc_init_tables_from_lengths(
            &state, 7, n, kr_mpa_huff_lens + offset, 1, symbols, 2, 2, 0, 0));
        vlc->lookup_bits = 7;
        // The distance state.next has moved is this table's share of pair_store; the next table
        // starts there.
        vlc->used = (int)(state.next - start);
        vlc->capacity = vlc->used;
        offset += n;
    }

    uint8_t bits_b[16], codes_b[16];
    for (int i = 0; i < 16; i++) {
        bits_b[i] = 4;
        codes_b[i] = (uint8_t)(15 - i);
    }
    kr_vlc_init_static_sparse(quad_store_a, 64, 6, 16, kr_mpa_quad_bits_a, 1, 1,
                              kr_mpa_quad_codes_a, 1, 1, nullptr, 0, 0, 0);
    kr_vlc_init_static_sparse(quad_store_b, 16, 4, 16, bits_b, 1, 1, codes_b, 1, 1, nullptr, 0,
                              0, 0);
    kr_mpa_quad_vlc[0] = {6, quad_store_a, 64, 64};
    kr_mpa_quad_vlc[1] = {4, quad_store_b, 16, 16};
}

void build_common_tables()
{
    for (int i = 0; i < 64; i++)
        kr_mpa_sf_modshift[i] = (uint16_t)((i % 3) | ((i / 3) << 2));

    build_pair_vlcs();

    for (int r = 0; r < 9; r++) {
        int k = 0;
        for (int j = 0; j < 22; j++) {
            kr_mpa_long_band_start[r][j] = (uint16_t)k;
            // Widths are halved, so the starts count pairs of values; entry 22 closes the last
            // band.
            k += kr_mpa_long_band_width[r][j] / 2;
        }
        kr_mpa_long_band_start[r][22] = (uint16_t)k;
    }

    uint16_t *const groups[3] = {kr_mpa_l2_group_3, kr_mpa_l2_group_5, kr_mpa_l2_group_9};
    const int levels[3] = {3, 5, 9}, sizes[3] = {64, 256, 2048};
    for (int g = 0; g < 3; g++) {
        const int s = levels[g];
        // Splits a grouped code into three base-s digits, one per nibble from the bottom: with s =
        // 3, code 14 gives 2, 1, 1, stored as 0x112. The last digit is not reduced, so codes from
        // s cubed upwards get a larger one.
        for (int j = 0; j < sizes[g]; j++)
            groups[g][j] = (uint16_t)((j % s) + (((j / s) % s) << 4) + ((j / s / s) << 8));
    }

    double p = 0;
    // The index is 4 * value + quarter step, and the entry is value^(4/3) * 2^(step/4) / 1.759 as
    // a 31-bit mantissa and an exponent. Values 1 and 8 (i = 4 and 32) share a mantissa, since
    // 8^(4/3) = 16, with exponents 103 and 99. For i below 4, p is still 0, so the mantissa is 0.
    for (int i = 1; i < 32828; i++) {
        if (i % 4 == 0) {
            const double v = i / 4;
            p = v / 1.759 * std::cbrt(v);
        }
        const double f = p * exp2_quarter[i % 4];
        int e;
        const double m = std::frexp(f, &e);
        kr_mpa_pow43_mant[i] = (int32_t)std::llrint(m * 2147483648.0);
        kr_mpa_pow43_exp[i] = (int8_t)(103 - e);
    }
}

void build_tables()
{
    for (int n = 2; n <= 16; n++) {
        // 2^n / (2^n - 1) with 23 fractional bits; the shift reaches 2^39 at n = 16 and so needs
        // 64 bits.
        const int64_t norm = ((int64_t)1 << 23 << n) / ((1 << n) - 1);
        kr_mpa_l1_scale_mult[n - 2][0] = (int32_t)(2 * norm);
        kr_mpa_l1_scale_mult[n - 2][1] = (int32_t)((norm * 13316085) >> 23);
        kr_mpa_l1_scale_mult[n - 2][2] = (int32_t)((norm * 10568984) >> 23);
    }

    double base = std::ldexp(1.0, -72);
    for (int e = 0; e < 512; e++) {
        if (e > 0 && e % 4 == 0)
            base *= 2;
        for (int v = 0; v < 16; v++) {
            // base has doubled 72 times by e = 288 and is 1 there, so v = 8 gives 16 / 1.759,
            // rounded to 9. Large exponents saturate, as the cast to 32 bits would otherwise wrap.
            const double f = base * exp2_quarter[e % 4] / 1.759 * v * std::cbrt((double)v);
            kr_mpa_expval_fixed[e][v] =
                f < 4294967295.0 ? (uint32_t)std::llrint(f) : 0xffffffffu;
        }
        kr_mpa_exp_fixed[e] = kr_mpa_expval_fixed[e][1];
    }

    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 16; i++) {
            // Only one of the two sides is attenuated, chosen by the parity of i: j = 1, i = 3
            // gives 2^-1, so [1][0][3] is 4194304 and [1][1][3] stays 1.0, or 8388608.
            const double f = std::exp2(-(j + 1) * ((i + 1) >> 1) / 4.0);
            kr_mpa_is_lsf[j][(i & 1) ^ 1][i] = (int32_t)(f * 8388608.0 + 0.5);
            kr_mpa_is_lsf[j][i & 1][i] = 1 << 23;
        }

    kr_mpa_init_synth_window_fixed();
    // Runs inside the call_once on tables_once, which works because the common tables have their
    // own flag; sharing one would deadlock.
    kr_mpa_init_common_tables();
}

} // namespace

void kr_mpa_init_common_tables()
{
    std::call_once(common_once, build_common_tables);
}

void kr_mp3_init_tables()
{
    std::call_once(tables_once, build_tables);
}
