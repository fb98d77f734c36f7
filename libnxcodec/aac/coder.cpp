// Band quantisers of the AAC encoder (one template over the codebook
// traits shared with the decoder), the band cost cache, the helpers of the
// quantiser searches and the coder tables.
#include "libnxcodec/aac/coder.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"
#include "libnxutil/nxassert.h"

namespace {

// floor(log2(v)) for v >= 1, 0 for 0.
inline int ilog2(unsigned v)
{
    // Setting the lowest bit keeps the leading-zero count defined for 0 and leaves the top bit of
    // any other v in place: 16 gives 31 - 27 = 4.
    return 31 - __builtin_clz(v | 1);
}

// (a * Q)^(3/4) plus rounding, truncated.
inline int quant(float a, float Q, float rounding)
{
    const float x = a * Q;
    // The two roots give x^(3/4). The result goes up only when its fraction plus rounding reaches
    // 1: with 0.4054, 2.6 becomes 3 and 2.59 becomes 2.
    return int(sqrtf(x * sqrtf(x)) + rounding);
}

inline int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// An escaped magnitude a: its reconstruction and, into bits, the length of
// its escape sequence (21 where it clips).
inline float escape_value(float a, float Q, float IQ, float rounding, int *bits)
{
    const float clipped_escape = KR_AAC_CLIPPED_ESCAPE * IQ;
    if (a >= clipped_escape) {
        *bits = 21;
        return clipped_escape;
    }
    // The length is the n - 3 prefix bits plus the n low bits that quantize_band writes, n being
    // the position of c's top bit: 16 has n = 4 and costs 5 bits, 100 has n = 6 and costs 9, 8191
    // has n = 12 and costs 21.
    const int c = clamp_int(quant(a, Q, rounding), 0, 8191);
    *bits = 2 * ilog2(unsigned(c)) - 3;
    // c * cbrt(c) is c^(4/3), which undoes the 3/4 power of quant: 27 gives 27 * 3 = 81 before
    // scaling by IQ.
    return c * cbrtf(float(c)) * IQ;
}

// A codebook as the band quantisers see it: the traits of its kind (fixed
// at compile time) and its own largest value, radix and code lengths.
template <int Kind> struct Book {
    // Kind and cb may differ, as when book 2 runs through Book<1>, but the two books must agree in
    // tuple size, signedness and escapes, because these are taken from Kind alone.
    static constexpr KRAACCodebookTraits kind = kr_aac_codebook_traits[Kind - 1];
    static constexpr int dim = kind.dim;
    static constexpr bool is_signed = kind.is_signed;
    static constexpr bool escape = kind.escape;
    // For signed books offset moves -maxval..maxval to 0..2 * maxval, so that table indices start
    // at 0.
    int maxval, radix, offset;
    const uint8_t *lengths;
    explicit Book(int cb)
        : maxval(kr_aac_codebook_traits[cb - 1].max_value),
          radix(kr_aac_codebook_traits[cb - 1].modulo), offset(is_signed ? maxval : 0),
          lengths(kr_aac_spectrum_code_lengths[cb - 1])
    {
    }
    // The codeword index of the tuple at q.
    int index(const int *q) const
    {
        // The tuple is read as a number in base radix, q[0] being the most significant digit: with
        // radix 3 and offset 1, (-1, 0, 1, 0) has the digits 0, 1, 2, 1 and the index 16.
        int index = 0;
        for (int j = 0; j < dim; j++)
            index = index * radix + q[j] + offset;
        return index;
    }
};

// The escape book's values with an entry for the escape index 16 itself,
// so that the band_errors kernel reads no further than its table (the
// products of escaped values are replaced after it).
const float *escape_book_values()
{
    // Built once, on first use. Entry 16 keeps the 0 from t{}, a filler whose products band_price
    // overwrites.
    static const std::array<float, 17> table = [] {
        std::array<float, 17> t{};
        memcpy(t.data(), kr_aac_spectrum_values[10], 16 * sizeof(float));
        return t;
    }();
    return table.data();
}

// The price-only form of quantize_band below, from the quantised values q:
// the same sums in the same order, the element-wise products by the
// band_errors kernel. The quantised energy is summed only when asked for.
template <int Kind, bool RoundToZero, bool WantEnergy>
float band_price(KRAACEncContext *s, const float *in, const int *q, int size, int cb,
                 int scale_idx, const float lambda, const float uplim, int *bits_out,
                 float *energy_out)
{
    using B = Book<Kind>;
    const B book(cb);
    const float IQ = kr_aac_sf_gain_tab[scale_idx + 96];

    alignas(32) float err2[96];
    alignas(32) float r2[96];
    const float *values = B::escape ? escape_book_values() : kr_aac_spectrum_values[cb - 1];
    s->enc_dsp.band_errors(err2, r2, q, in, values, book.offset, IQ, size, B::is_signed);
    // Escaped magnitudes: their reconstruction and extra bits.
    int escape_bits[B::escape ? 96 : 1];
    // For books without escapes escape_bits has a single element, so its uses stay behind
    // B::escape.
    if (B::escape) {
        // The table indices of Q and IQ sum to 400: scale_idx 140 gives 164 and 236, so a change
        // of scale_idx moves them by equal amounts in opposite directions.
        const float Q = kr_aac_sf_gain_tab[304 - scale_idx];
        for (int i = 0; i < size; i++) {
            escape_bits[i] = 0;
            if (q[i] != 16)
                continue;
            const float a = fabsf(in[i]);
            // q holds only the marker 16 for an escaped value, so its real level is worked out
            // again from the coefficient.
            const float r =
                escape_value(a, Q, IQ, RoundToZero ? KR_AAC_ROUND_TO_ZERO : KR_AAC_ROUND_STANDARD,
                             &escape_bits[i]);
            const float err = a - r;
            err2[i] = err * err;
            r2[i] = r * r;
        }
    }

    float cost = 0.0f, energy = 0.0f;
    int bits = 0;
    for (int i = 0; i < size; i += B::dim) {
        int curbits = book.lengths[book.index(q + i)];
        float rd = 0.0f;
        for (int j = 0; j < B::dim; j++) {
            // Codewords of unsigned books carry magnitudes only, so each nonzero value costs a
            // separate sign bit.
            if (!B::is_signed && q[i + j])
                curbits++;
            if (B::escape)
                curbits += escape_bits[i + j];
            if (WantEnergy)
                energy += r2[i + j];
            rd += err2[i + j];
        }
        cost += rd * lambda + float(curbits);
        bits += curbits;
        // With lambda not negative no later tuple can lower the cost, so reaching the limit
        // settles the answer. The outputs are set only after the loop.
        if (cost >= uplim)
            return uplim;
    }
    if (bits_out)
        *bits_out = bits;
    // No null check is needed, since quantize_band asks for the energy only when energy_out is
    // set.
    if (WantEnergy)
        *energy_out = energy;
    return cost;
}

// Quantises one band with a codebook of the kind of book Kind (tuple size,
// signedness and escapes come from Kind's traits; largest magnitude and
// radix from cb's own).
template <int Kind, bool RoundToZero>
float quantize_band(KRAACEncContext *s, KRBitWriter *pb, const float *in, float *out,
                    const float *scaled, int size, int scale_idx, int cb, const float lambda,
                    const float uplim, int *bits_out, float *energy_out)
{
    using B = Book<Kind>;
    // The band is quantised as a whole, then walked tuple by tuple to price, reconstruct and write
    // it. The float sums must keep the order used in band_price, or the two forms could return
    // slightly different costs for the same band.
    constexpr int dim = B::dim;
    constexpr bool is_signed = B::is_signed;
    constexpr bool escape = B::escape;
    constexpr float rounding = RoundToZero ? KR_AAC_ROUND_TO_ZERO : KR_AAC_ROUND_STANDARD;
    const B book(cb);
    const int maxval = book.maxval;
    const int radix = book.radix;
    const int offset = book.offset;
    // scaled already holds |x|^(3/4), so the gain comes from the 3/4-power table: (|x| * Q)^(3/4)
    // is |x|^(3/4) * Q^(3/4), and no root is needed per scalefactor tried.
    const float Q34 = kr_aac_sf_gain34_tab[304 - scale_idx];
    const float IQ = kr_aac_sf_gain_tab[scale_idx + 96];
    const float Q = escape ? kr_aac_sf_gain_tab[304 - scale_idx] : 0.0f;
    const float *values = kr_aac_spectrum_values[cb - 1];
    const uint16_t *codes = kr_aac_spectrum_codewords[cb - 1];
    const uint8_t *lengths = book.lengths;

    // The scratch arrays belong to s, so every call may overwrite what an earlier one left there,
    // and one context cannot serve two calls at the same time.
    if (!scaled) {
        s->enc_dsp.abs_pow34(s->scaled_scratch, in, size);
        scaled = s->scaled_scratch;
    }
    int *q = s->quant_scratch;
    s->enc_dsp.quantize_bands(q, in, scaled, size, is_signed, maxval, Q34, rounding);
    if (!pb && !out) {
        if (energy_out)
            return band_price<Kind, RoundToZero, true>(s, in, q, size, cb, scale_idx, lambda,
                                                       uplim, bits_out, energy_out);
        return band_price<Kind, RoundToZero, false>(s, in, q, size, cb, scale_idx, lambda,
                                                    uplim, bits_out, energy_out);
    }

    float cost = 0.0f, energy = 0.0f;
    int bits = 0;
    for (int i = 0; i < size; i += dim) {
        int digit[dim];
        int index = 0;
        for (int j = 0; j < dim; j++) {
            // For unsigned books offset is 0 and the digit is the magnitude itself: 0 needs no
            // sign bit, and 16 in the escape book announces an escape sequence.
            digit[j] = q[i + j] + offset;
            index = index * radix + digit[j];
        }
        int curbits = lengths[index];
        float r[dim];
        float rd = 0.0f;
        for (int j = 0; j < dim; j++) {
            const float a = is_signed ? in[i + j] : fabsf(in[i + j]);
            // An escaped digit must not reach values: the escape book's own entries are used for
            // 0..15 only.
            if (escape && digit[j] == 16) {
                int escape_bits;
                r[j] = escape_value(fabsf(in[i + j]), Q, IQ, rounding, &escape_bits);
                curbits += escape_bits;
            } else {
                r[j] = values[digit[j]] * IQ;
            }
            if (!is_signed && digit[j])
                curbits++;
            const float err = a - r[j];
            energy += r[j] * r[j];
            rd += err * err;
        }
        cost += rd * lambda + float(curbits);
        bits += curbits;
        // Earlier tuples may already be in pb and out, so a finite limit can leave a band half
        // written; callers that write need an infinite one.
        if (cost >= uplim)
            return uplim;
        // Unsigned books reconstruct magnitudes, so the sign is taken back from the input; for
        // signed books r already has it.
        if (out)
            for (int j = 0; j < dim; j++)
                out[i + j] = (!is_signed && in[i + j] < 0.0f) ? -r[j] : r[j];
        if (pb) {
            // The bitstream fixes this order within a tuple: the codeword, the signs of its
            // nonzero values, then its escape sequences.
            kr_put_bits(pb, lengths[index], codes[index]);
            if (!is_signed)
                for (int j = 0; j < dim; j++)
                    if (digit[j])
                        kr_put_bits(pb, 1, in[i + j] < 0.0f);
            if (escape)
                for (int j = 0; j < dim; j++) {
                    if (digit[j] != 16)
                        continue;
                    // The lower bound keeps n at 4 or more, so the prefix below is at least one
                    // bit wide; the upper bound keeps n at 12 or less.
                    const int c = clamp_int(quant(fabsf(in[i + j]), Q, rounding), 16, 8191);
                    const int n = ilog2(unsigned(c));
                    // The prefix is n - 4 ones and a closing zero; the n bits of c below its
                    // leading one follow. For c = 100, n is 6: the prefix is 110 and the rest is
                    // 100 - 64 = 36, written 100100.
                    kr_put_bits(pb, n - 3, (1u << (n - 3)) - 2);
                    kr_put_bits(pb, n, unsigned(c) & ((1u << n) - 1));
                }
        }
    }
    if (bits_out)
        *bits_out = bits;
    if (energy_out)
        *energy_out = energy;
    return cost;
}

// The bits of quantize_band<Kind, false> from the quantised values q.
template <int Kind>
int band_bits(const float *in, const int *q, int size, int cb, int scale_idx)
{
    using B = Book<Kind>;
    constexpr int dim = B::dim;
    constexpr bool is_signed = B::is_signed;
    const B book(cb);
    int bits = 0;
    for (int i = 0; i < size; i += dim) {
        bits += book.lengths[book.index(q + i)];
        if (!is_signed)
            for (int j = 0; j < dim; j++)
                bits += q[i + j] != 0;
    }
    if (B::escape) {
        const float IQ = kr_aac_sf_gain_tab[scale_idx + 96];
        const float Q = kr_aac_sf_gain_tab[304 - scale_idx];
        for (int i = 0; i < size; i++) {
            if (q[i] != 16)
                continue;
            int escape_bits;
            // Only the length is wanted, so the returned value is dropped. The rounding is fixed
            // here, and q must have been made with the same one.
            escape_value(fabsf(in[i]), Q, IQ, KR_AAC_ROUND_STANDARD, &escape_bits);
            bits += escape_bits;
        }
    }
    return bits;
}

float quantize_band_silent(KRAACEncContext *, KRBitWriter *, const float *in, float *out,
                           const float *, int size, int, int, const float lambda, const float,
                           int *bits_out, float *energy_out)
{
    // Nothing is coded, so the whole energy of the input counts as distortion: coefficients 3 and
    // 4 at lambda 2 cost 50 and take 0 bits. uplim is not consulted.
    float cost = 0.0f;
    for (int i = 0; i < size; i++)
        cost += in[i] * in[i];
    if (bits_out)
        *bits_out = 0;
    if (energy_out)
        *energy_out = 0.0f;
    // The cleared length is rounded up to a multiple of 4, so out needs room for that many floats:
    // 5 would clear 8.
    if (out)
        memset(out, 0, sizeof(float) * size_t((size + 3) & ~3));
    return cost * lambda;
}

} // namespace

// A template body is passed in parentheses, because the comma between its template arguments would
// otherwise split the macro argument.
#define KR_AAC_BAND_QUANTIZER(name, body)                                                       \
    float name(KRAACEncContext *s, KRBitWriter *pb, const float *in, float *out,               \
               const float *scaled, int size, int scale_idx, int cb, const float lambda,       \
               const float uplim, int *bits_out, float *energy_out)                            \
    {                                                                                          \
        return body(s, pb, in, out, scaled, size, scale_idx, cb, lambda, uplim, bits_out,      \
                    energy_out);                                                               \
    }

// A spectral quantiser is instantiated with the first book of its kind and also serves the others:
// 1 covers 2, 3 covers 4, 5 covers 6, and 7 covers 8 to 10. The cb given at run time selects the
// actual tables.
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_zero, quantize_band_silent)
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_noise, quantize_band_silent)
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_intensity, quantize_band_silent)
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_squad, (quantize_band<1, false>))
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_uquad, (quantize_band<3, false>))
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_spair, (quantize_band<5, false>))
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_upair, (quantize_band<7, false>))
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_esc, (quantize_band<11, false>))
KR_AAC_BAND_QUANTIZER(kr_aac_quantize_band_esc_rtz, (quantize_band<11, true>))
#undef KR_AAC_BAND_QUANTIZER

float kr_aac_quantize_band_reserved(KRAACEncContext *, KRBitWriter *, const float *, float *,
                                    const float *, int, int, int, const float, const float,
                                    int *, float *)
{
    // No search produces the reserved codebook.
    nx_assert0(0);
    return 0.0f;
}

// The position is the codebook number, so the order matters: after the escape book 11 come 12
// reserved, 13 noise, and 14 and 15 intensity.
const KRAACQuantizeBandFunc kr_aac_band_quantizers[16] = {
    kr_aac_quantize_band_zero,     kr_aac_quantize_band_squad,     kr_aac_quantize_band_squad,
    kr_aac_quantize_band_uquad,    kr_aac_quantize_band_uquad,     kr_aac_quantize_band_spair,
    kr_aac_quantize_band_spair,    kr_aac_quantize_band_upair,     kr_aac_quantize_band_upair,
    kr_aac_quantize_band_upair,    kr_aac_quantize_band_upair,     kr_aac_quantize_band_esc,
    kr_aac_quantize_band_reserved, kr_aac_quantize_band_noise,     kr_aac_quantize_band_intensity,
    kr_aac_quantize_band_intensity,
};

const KRAACQuantizeBandFunc kr_aac_band_quantizers_rtz[16] = {
    kr_aac_quantize_band_zero,     kr_aac_quantize_band_squad,     kr_aac_quantize_band_squad,
    kr_aac_quantize_band_uquad,    kr_aac_quantize_band_uquad,     kr_aac_quantize_band_spair,
    kr_aac_quantize_band_spair,    kr_aac_quantize_band_upair,     kr_aac_quantize_band_upair,
    kr_aac_quantize_band_upair,    kr_aac_quantize_band_upair,     kr_aac_quantize_band_esc_rtz,
    kr_aac_quantize_band_reserved, kr_aac_quantize_band_noise,     kr_aac_quantize_band_intensity,
    kr_aac_quantize_band_intensity,
};

// A peak of 3 or 4 gives book 5, 5 to 7 gives 7, and 8 to 12 gives 9. Of two books with the same
// range, the lower number stands here.
const uint8_t kr_aac_peak_codebook[14] = {0, 1, 3, 5, 5, 7, 7, 7, 9, 9, 9, 9, 9, 11};

float kr_aac_quantize_band_cost(KRAACEncContext *s, const float *in, const float *scaled,
                                int size, int scale_idx, int cb, const float lambda,
                                const float uplim, int *bits_out, float *energy_out)
{
    // The null writer and null output send the spectral books through band_price.
    return kr_aac_band_quantizers[cb](s, nullptr, in, nullptr, scaled, size, scale_idx, cb,
                                      lambda, uplim, bits_out, energy_out);
}

void kr_aac_band_bits_by_codebook(KRAACEncContext *s, const float *in, const float *scaled,
                                  int size, int scale_idx, int first_cb, int bits[12])
{
    const float Q34 = kr_aac_sf_gain34_tab[304 - scale_idx];
    alignas(16) int q[96];
    int quantised_for = -1; // largest value and sign q was made for
    // The traits are indexed by cb - 1, so a first_cb of 0 would read before the table. Entries of
    // bits below first_cb are left as they were.
    for (int cb = first_cb; cb <= 11; cb++) {
        const KRAACCodebookTraits &book = kr_aac_codebook_traits[cb - 1];
        // Range and sign are packed into one number: 4 signed gives 9, 7 unsigned gives 14. Equal
        // keys mean equal arguments to quantize_bands, so q is still right. Only the last key is
        // remembered, which suffices because books that share one are neighbours.
        const int key = book.max_value * 2 + book.is_signed;
        if (key != quantised_for) {
            s->enc_dsp.quantize_bands(q, in, scaled, size, book.is_signed, book.max_value, Q34,
                                      KR_AAC_ROUND_STANDARD);
            quantised_for = key;
        }
        // The kind must be a compile-time constant, so the switch maps cb to it; the default takes
        // books 7 to 10.
        switch (cb) {
        case 1:
        case 2: bits[cb] = band_bits<1>(in, q, size, cb, scale_idx); break;
        case 3:
        case 4: bits[cb] = band_bits<3>(in, q, size, cb, scale_idx); break;
        case 5:
        case 6: bits[cb] = band_bits<5>(in, q, size, cb, scale_idx); break;
        case 11: bits[cb] = band_bits<11>(in, q, size, cb, scale_idx); break;
        default: bits[cb] = band_bits<7>(in, q, size, cb, scale_idx); break;
        }
    }
}

void kr_aac_quantize_and_write_band(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                    float *out, int size, int scale_idx, int cb,
                                    const float lambda, int rtz)
{
    const KRAACQuantizeBandFunc *table = rtz ? kr_aac_band_quantizers_rtz : kr_aac_band_quantizers;
    // With scaled null, the 3/4 powers are computed afresh into s->scaled_scratch, replacing its
    // contents.
    table[cb](s, pb, in, out, nullptr, size, scale_idx, cb, lambda,
              std::numeric_limits<float>::infinity(), nullptr, nullptr);
}

void kr_aac_band_cost_cache_next(KRAACEncContext *s)
{
    // A new number makes every stored entry stale without touching the cache memory. After a wrap,
    // old entries could match a number used again, so they are cleared; starting from 1 keeps the
    // cleared entries, which hold 0, from looking current.
    if (!++s->band_cost_cache_generation) {
        memset(s->band_cost_cache, 0, sizeof(s->band_cost_cache));
        s->band_cost_cache_generation = 1;
    }
}

KRAACCostCacheEntry *kr_aac_band_cost_fill(KRAACEncContext *s, KRAACCostCacheEntry *ways,
                                           const float *in, const float *scaled, int size,
                                           int scale_idx, int cb, const float lambda,
                                           const float uplim, int rtz)
{
    // This copy must come before the fill, which overwrites ways[0]. What ways[1] held is lost.
    ways[1] = ways[0];
    KRAACCostCacheEntry *e = ways;
    // The key records neither lambda nor uplim, so both must stay the same within a generation. A
    // price cut off at uplim would also leave the bits and energy of the displaced entry in place,
    // hence the need for an infinite limit.
    e->rd = kr_aac_quantize_band_cost(s, in, scaled, size, scale_idx, cb, lambda, uplim,
                                      &e->bits, &e->energy);
    e->codebook = int8_t(cb);
    e->round_to_zero = uint8_t(rtz);
    e->generation = s->band_cost_cache_generation;
    return e;
}

float kr_aac_group_band_peak(int group_len, int size, const float *scaled)
{
    // As fmaxf (a NaN is passed over) without its library call; four
    // running peaks keep the compares independent.
    float peaks[4] = {};
    for (int w = 0; w < group_len; w++)
        for (int i = 0; i < size; i++) {
            // scaled points at the band in the group's first window; the same band of window w
            // lies w * 128 floats further on.
            const float v = scaled[w * 128 + i];
            peaks[i & 3] = v > peaks[i & 3] ? v : peaks[i & 3];
        }
    float peak = 0.0f;
    for (float p : peaks)
        peak = p > peak ? p : peak;
    return peak;
}

void kr_aac_build_next_band_map(const KRAACEncChannel *sce, uint8_t next[128])
{
    for (int i = 0; i < 128; i++)
        next[i] = uint8_t(i);
    // The chain starts at entry 0 whether or not band 0 is coded. With only bands 3 and 7 coded,
    // next[0] is 3, next[3] is 7 and next[7] is 7; if band 0 is coded too, it links to itself
    // first and then to 3.
    int prev = 0;
    kr_aac_for_each_group_band(sce->ics, [&](int, int, int b, int) {
        // Noise and intensity bands have codebook numbers above the reserved one, so they are
        // passed over like zero bands.
        if (!sce->zero_band[b] && sce->band_codebook[b] < KR_AAC_ENC_RESERVED_BT) {
            next[prev] = uint8_t(b);
            prev = b;
        }
    });
    next[prev] = uint8_t(prev);
}

bool kr_aac_sf_gap_allows_removal(const KRAACEncChannel *sce, const uint8_t *next, int prev_sf,
                                  int band)
{
    // Once the band is gone its neighbours become adjacent, and their difference must stay within
    // 60: after 100, a next value of 160 passes and 161 does not. A negative prev_sf refuses the
    // removal.
    const int sf = sce->scalefactor[next[band]];
    return prev_sf >= 0 && sf >= prev_sf - 60 && sf <= prev_sf + 60;
}

bool kr_aac_sf_gap_allows_value(const KRAACEncChannel *sce, const uint8_t *next, int prev_sf,
                                int new_sf, int band)
{
    // The new value must lie within 60 of both neighbours: between 100 and 170 only 110 to 160
    // pass. For the last coded band next[band] is the band itself, so its present value takes the
    // place of the second neighbour.
    const int sf = sce->scalefactor[next[band]];
    return new_sf >= prev_sf - 60 && new_sf <= prev_sf + 60 && sf >= new_sf - 60 &&
           sf <= new_sf + 60;
}

int kr_aac_noise_band_bits(const KRAACEncChannel *sce, int w, int g)
{
    // The first band has no predecessor in its group, and b would point into another window's row.
    if (g == 0)
        return 9;
    const int b = w * 16 + g - 1;
    // The cheaper 5 bits need a previous band that is both zeroed and allowed to carry noise.
    return (!sce->zero_band[b] || !sce->pns_allowed[b]) ? 9 : 5;
}

namespace {

// The coders differ in their quantiser search and TNS decision.
constexpr KRAACCoder coder_with(decltype(KRAACCoder::choose_scalefactors) search,
                                decltype(KRAACCoder::choose_tns) choose_tns)
{
    // Designated initialisers must follow the declaration order of KRAACCoder, and a slot left out
    // here becomes null.
    return {
        .choose_scalefactors = search,
        .write_section_data = kr_aac_encode_window_bands_info,
        .quantize_and_write_band = kr_aac_quantize_and_write_band,
        .write_tns_data = kr_aac_write_tns_data,
        .apply_tns_filter = kr_aac_apply_tns_filter,
        .set_special_scalefactors = kr_aac_set_special_scalefactors,
        .choose_noise_bands = kr_aac_choose_noise_bands,
        .mark_noise_candidates = kr_aac_mark_noise_candidates,
        .choose_tns = choose_tns,
        .choose_mid_side = kr_aac_choose_mid_side,
        .choose_intensity = kr_aac_choose_intensity,
    };
}

} // namespace

// Entries are placed by KRAACCoderType, two-loop at 0 and fast at 1; a new coder needs its enum
// value and its entry at the same position.
const KRAACCoder kr_aac_coders[KR_AAC_CODER_NB] = {
    coder_with(kr_aac_choose_scalefactors_twoloop, kr_aac_choose_tns),
    coder_with(kr_aac_choose_scalefactors_fast, kr_aac_choose_tns_fast),
};
