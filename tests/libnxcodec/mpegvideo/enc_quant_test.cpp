// Quantisers of the video encoder core: the plain quantiser's thresholds,
// the SIMD members against a model of their 16-bit arithmetic, the trellis
// against the plain quantiser in its own rate-distortion measure, and noise
// shaping bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "libnxcodec/dsp/fdctdsp.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/dsp/simple_idct.h"
#include "libnxutil/cpu.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "tests/support/check_dsp.h"

#if defined(__x86_64__) || defined(__i386__)
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#endif

namespace {

using mpv_harness::Encoder;

// JPEG-like luma matrix in natural order.
const uint16_t kMatrix[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

// Code lengths that grow with the run and the magnitude.
struct Lengths {
    // Both tables are indexed by run * 128 + level + 64, with run 0..63 and level -64..63. The
    // largest entry is 48, so uint8_t holds them all.
    uint8_t table[64 * 128];
    uint8_t last[64 * 128];
    Lengths()
    {
        for (int run = 0; run < 64; run++)
            for (int level = -64; level < 64; level++) {
                // The sign costs nothing extra here, as the length depends on the magnitude alone.
                const int mag = std::abs(level);
                int bits = 0;
                // Counts the binary digits of the magnitude: 0 gives 0, 1 gives 1, 5 gives 3 and
                // 64 gives 7.
                while ((1 << bits) <= mag)
                    bits++;
                // Run 3 with level -5 gives 2 + 1 + 6 = 9 bits at index 443, and 10 bits in the
                // table for the last coefficient. The halved run is an integer division, so runs 2
                // and 3 cost the same.
                table[run * 128 + level + 64] = (uint8_t)(2 + run / 2 + 2 * bits);
                last[run * 128 + level + 64] = (uint8_t)(3 + run / 2 + 2 * bits);
            }
    }
};

// The first index is the quantiser scale itself. Conversion covers 1 to 31, so row 0 stays zero.
// In the 16-bit table the next index picks the multipliers (0) or the biases (1), which is how
// simd_model reads it.
struct Inter {
    int q32[32][64];
    alignas(16) uint16_t q16[32][4][64]; // as the encoder allocates them
};

// An opened MJPEG-like core with matrices for every scale, code lengths and
// inter tables of its own.
struct QuantFixture {
    // Declared ahead of the tables, so it is destroyed after them; the destructor depends on
    // knowing this order.
    Encoder e;
    KRMPVEncContext *s;
    Lengths lengths;
    Inter inter{};

    QuantFixture()
    {
        EXPECT_EQ(e.open(), 0);
        s = &e.m->s;
        // These pointers have to be in place before set_matrices(), which writes the inter
        // reciprocals through them.
        s->q_inter_matrix = inter.q32;
        s->q_inter_matrix16 = inter.q16;
        set_matrices();
        // Intra and inter share one set of lengths, so rd_score, which reads the intra pointer,
        // and model_bits, which reads the inter ones, price a run and level pair alike.
        s->intra_ac_vlc_length = s->inter_ac_vlc_length = lengths.table;
        // The flat price of a level outside -64..63, for which the length tables have no entry.
        s->ac_esc_length = 30;
        s->intra_ac_vlc_last_length = s->inter_ac_vlc_last_length = lengths.last;
        kr_set_qscale(&s->c, 4);
    }
    // Matrices and reciprocals for the context's permutation and format.
    void set_matrices()
    {
        // Reads the permutation and output format currently in the context, so a test that changes
        // either has to call this again before it quantises.
        const uint8_t *perm = s->c.idsp.scan_permutation;
        for (int i = 0; i < 64; i++) {
            // kMatrix is in natural order while the context keeps its matrices in the transform's
            // permuted order, hence the index through perm on the left side only.
            s->c.intra_matrix[perm[i]] = s->c.chroma_intra_matrix[perm[i]] = kMatrix[i];
            // A flat inter matrix is the same under any permutation, and makes the inter step
            // depend on the scale alone.
            s->c.inter_matrix[perm[i]] = 16;
        }
        // The three conversions cover scales 1 to 31 and differ in their target tables, source
        // matrix, rounding bias and final flag, which is 1 for the two intra sets and 0 for inter.
        kr_convert_matrix(s, s->q_intra_matrix, s->q_intra_matrix16, s->c.intra_matrix,
                          s->intra_quant_bias, 1, 31, 1);
        kr_convert_matrix(s, s->q_chroma_intra_matrix, s->q_chroma_intra_matrix16,
                          s->c.chroma_intra_matrix, s->intra_quant_bias, 1, 31, 1);
        kr_convert_matrix(s, s->q_inter_matrix, s->q_inter_matrix16, s->c.inter_matrix,
                          s->inter_quant_bias, 1, 31, 0);
    }
    // The inter tables live inside this fixture and are gone by the time the encoder member is
    // destroyed, so the context must let go of them first.
    ~QuantFixture() { s->q_inter_matrix = nullptr; s->q_inter_matrix16 = nullptr; }
};

// Fills a block with noise around a random base. The base keeps a distance of spread from both
// ends, so samples stay in 0..255: a spread of 120 allows bases 120 to 135 and therefore samples 0
// to 255.
void pixel_block(check_dsp::Rng &rng, int16_t *block, int spread)
{
    const int base = rng.range(spread, 255 - spread);
    for (int i = 0; i < 64; i++)
        block[i] = (int16_t)(base + rng.range(-spread, spread));
}

// Stands in for the forward transform so that a test can place coefficients in the block directly.
void identity_fdct(int16_t *) {}

// Checks the return value convention (-1 for an empty inter block, 0 for an intra block with only
// a DC) and then the exact coefficient at which a level stops being zero.
TEST(MpegVideoQuant, PlainThresholds)
{
    QuantFixture f;
    KRMPVEncContext *s = f.s;
    s->dct_quantize = kr_mpv_dct_quantize;
    alignas(32) int16_t block[64] = {};
    // Starts at a non-zero value so that the later comparison with 0 shows the quantiser wrote it.
    int overflow = 1;

    s->c.mb_intra = 0;
    EXPECT_EQ(kr_mpv_dct_quantize(s, block, 0, 4, &overflow), -1);
    for (int v : block)
        EXPECT_EQ(v, 0);
    EXPECT_EQ(overflow, 0);

    s->c.mb_intra = 1;
    // A flat block has energy in the DC alone, so the last index is 0 and the DC level is
    // non-zero.
    for (int16_t &v : block)
        v = 77;
    EXPECT_EQ(kr_mpv_dct_quantize(s, block, 0, 4, &overflow), 0);
    EXPECT_NE(block[0], 0);

    // With the transform out of the way: 2359 x 889 is exactly
    // t1 = 2^21 - 1 (inter bias 0), which quantises to 0; 2360 does not.
    const KRFDCTFunc fdct = s->fdsp.fdct_8x8;
    s->fdsp.fdct_8x8 = identity_fdct;
    s->c.mb_intra = 0;
    // Fills the whole row for scale 4, the scale passed below, so the position of the coefficient
    // does not affect its threshold.
    for (int k = 0; k < 64; k++)
        f.inter.q32[4][k] = 889;
    for (int value : {2359, 2360}) {
        std::memset(block, 0, sizeof(block));
        // Placed at zigzag position 5, so a surviving level makes the returned last index 5. The
        // product is 2097151 for 2359 and 2098040 for 2360, on either side of 2^21 = 2097152.
        block[kr_zigzag_direct[5]] = (int16_t)value;
        const int last = kr_mpv_dct_quantize(s, block, 0, 4, &overflow);
        EXPECT_EQ(last, value == 2359 ? -1 : 5) << value;
    }
    s->fdsp.fdct_8x8 = fdct;
}

#if defined(__x86_64__) || defined(__i386__)
// The SIMD quantisers' arithmetic: the SSE2 transform, a DC by reciprocal
// multiply, 16-bit saturating bias (added; for H.261/H.263 the negated bias
// subtracted, with the first eight positions' tables in every row) and
// signed high multiply, the last index in T.81 zigzag terms.
int simd_model(KRMPVEncContext *s, int16_t *block, int n, int qscale)
{
    // The model works in place like the member it predicts: block enters as samples, or as a
    // signed difference for inter, and leaves as levels in the permuted order.
    kr_fdct_sse2(block);
    int16_t temp[64];
    int level = 0, last = 0;
    const uint16_t *step, *bias;
    if (s->c.mb_intra) {
        const int q = n < 4 ? s->c.y_dc_scale : s->c.c_dc_scale;
        // The reciprocal of 2q in 32-bit fixed point, rounded up; adding q before the multiply
        // rounds to nearest. With q = 8 the inverse is 2^28, and a DC of 1000 gives 250 + 8 = 258,
        // then 258 / 16 = 16.
        const int64_t inverse = ((int64_t(1) << 32) + 2 * q - 1) / (2 * q);
        level = (int)((((int64_t)(block[0] >> 2) + q) * inverse) >> 32);
        // The DC is already quantised, so it is taken out of the loop below and its level is put
        // back once the last index is known. Here last counts coefficients, and starting at 1
        // keeps the DC even when no AC level survives.
        block[0] = 0;
        last = 1;
        const auto &t = n < 4 ? s->q_intra_matrix16[qscale] : s->q_chroma_intra_matrix16[qscale];
        step = t[0];
        bias = t[1];
    } else {
        step = s->q_inter_matrix16[qscale][0];
        bias = s->q_inter_matrix16[qscale][1];
    }
    const bool h263 = s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261;
    for (int k = 0; k < 64; k++) {
        const int c = block[k], t = h263 ? k & 7 : k;
        // Both branches imitate unsigned saturation. In the H.263 case a stored bias of 65530
        // means subtract 6, so a magnitude of 10 becomes 4 and one of 5 stops at 0 instead of
        // wrapping.
        const int biased = h263 ? std::max(0, std::abs(c) - (uint16_t)-bias[t])
                                : std::min(65535, std::abs(c) + bias[t]);
        // The casts matter: the multiply is signed, so operands above 32767 are taken as negative,
        // as in the 16-bit instruction. In the ordinary range, 100 with a step of 4096 gives
        // 409600 >> 16 = 6.
        const int r = ((int16_t)biased * (int16_t)step[t]) >> 16;
        temp[k] = (int16_t)(c < 0 ? -r : r);
    }
    // Finds one past the last non-zero level in zigzag order. The intra DC level is stored only
    // afterwards, so it has no part in this search.
    for (int i = 0; i < 64; i++)
        if (temp[kr_zigzag_direct[i]])
            last = std::max(last, i + 1);
    if (s->c.mb_intra)
        temp[0] = (int16_t)level;
    std::memset(block, 0, 64 * sizeof(int16_t));
    const uint8_t *perm = s->c.idsp.scan_permutation;
    // Levels move from natural to permuted positions; those from last onwards stay at the zero
    // just written.
    for (int i = 0; i < last; i++)
        block[perm[kr_zigzag_direct[i]]] = temp[kr_zigzag_direct[i]];
    // Turns the count into an index: -1 for an inter block with no levels, and at least 0 for
    // intra.
    return last - 1;
}
#endif

// Compares the return value, the levels and the non-zero bit mask with simd_model over three
// permutations, two formats and 200 random blocks for each pairing.
TEST(MpegVideoQuant, SimdMembers)
{
#if defined(__x86_64__) || defined(__i386__)
    QuantFixture f;
    check_dsp::Rng rng;
    NXCodecContext *ctx = f.e.ctx;
    check_dsp::check_slot<KRMPVEncContext>(
        "dct_quantize",
        [ctx](KRMPVEncContext *t, int) {
            t->c.avctx = ctx;
            kr_mpv_dct_encode_init(t);
        },
        &KRMPVEncContext::dct_quantize, {0}, [&](auto ref, auto fn, const check_dsp::Case &c) {
            (void)ref;
            // Every stored layout, the MJPEG and H.263 tables, and with a
            // zero noise reduction (the transform then goes through memory).
            KRMPVEncContext *s = f.s;
            int dct_error_sum[2][64] = {};
            uint16_t dct_offset[2][64] = {};
            // Saved because some rounds overwrite both scales; it is also the value the other
            // rounds use.
            const int dc_scale = s->c.y_dc_scale;
            for (const int kind : {KR_IDCT_PERM_COLUMN_MAJOR, KR_IDCT_PERM_IDENTITY,
                                   KR_IDCT_PERM_EVEN_ODD}) {
                for (const int format : {KR_FMT_MJPEG, KR_FMT_H263}) {
                    s->c.idsp.permutation_kind = (KRIDCTPermutationKind)kind;
                    // The permutation and the format must both be set before set_matrices(), as
                    // the stored tables depend on them.
                    kr_init_scantable_permutation(s->c.idsp.scan_permutation, kind);
                    s->c.out_format = format;
                    f.set_matrices();
                    for (int round = 0; round < 200; round++) {
                        // Bit 0 of the round picks intra or inter and bit 1 picks noise reduction,
                        // so four rounds in a row cover all four combinations.
                        s->c.mb_intra = round & 1;
                        s->dct_error_sum = round & 2 ? dct_error_sum : nullptr;
                        s->dct_offset = dct_offset;
                        const int n = rng.range(0, 5), q = rng.range(1, 31);
                        // DC scales over the whole table range now and then.
                        s->c.y_dc_scale = s->c.c_dc_scale = round % 5 ? dc_scale : rng.range(1, 255);
                        alignas(32) int16_t got[64], want[64];
                        pixel_block(rng, got, round % 3 ? 30 : 120);
                        // Inter blocks hold signed differences, so the samples are moved to
                        // -128..127 to exercise both signs.
                        if (!s->c.mb_intra)
                            for (int16_t &v : got)
                                v = (int16_t)(v - 128);
                        // The quantiser and the model both overwrite their input, so each needs
                        // its own copy of the samples.
                        std::memcpy(want, got, sizeof(got));
                        int overflow;
                        // Cleared before the call, so that finding bit n set afterwards proves
                        // this call filled in the mask for block n.
                        s->block_nonzero_valid = 0;
                        const int last = fn(s, got, n, q, &overflow);
                        const auto where = ::testing::Message()
                                           << "kind " << kind << " format " << format << " q "
                                           << q << " intra " << s->c.mb_intra << " round "
                                           << round;
                        EXPECT_EQ(last, simd_model(s, want, n, q)) << where;
                        EXPECT_TRUE(check_dsp::same(want, got, 64)) << where;
                        // The non-zero bits name exactly the non-zero AC
                        // levels, in zigzag order.
                        ASSERT_TRUE(s->block_nonzero_valid >> n & 1);
                        const uint8_t *perm = s->c.idsp.scan_permutation;
                        uint64_t expect = 0;
                        // Bit k stands for zigzag position k, whatever the storage order: a level
                        // at position 5 sets the value 32. The DC bit is left out here and masked
                        // off in the comparison.
                        for (int k = 1; k < 64; k++)
                            if (want[perm[kr_zigzag_direct[k]]])
                                expect |= 1ull << k;
                        EXPECT_EQ(s->block_nonzero[n] & ~1ull, expect) << where;
                    }
                }
            }
            // The noise reduction arrays are locals of this lambda while the context outlives it,
            // so the pointers must not stay behind.
            s->dct_error_sum = nullptr;
            s->dct_offset = nullptr;
            // Puts back the state the lambda started from, both for the timing below and for a
            // further call, which reads its DC scale from the context.
            s->c.y_dc_scale = s->c.c_dc_scale = dc_scale;
            s->c.idsp.permutation_kind = KR_IDCT_PERM_COLUMN_MAJOR;
            kr_init_scantable_permutation(s->c.idsp.scan_permutation, KR_IDCT_PERM_COLUMN_MAJOR);
            s->c.out_format = KR_FMT_MJPEG;
            f.set_matrices();
            alignas(32) int16_t b[64];
            int overflow;
            // The block is refilled ahead of each call because quantising destroys it. Both sides
            // pay that cost. The intra flag is still set from round 199, so the intra path is what
            // gets timed.
            check_dsp::time_calls(c, [&] { pixel_block(rng, b, 30); ref(f.s, b, 0, 4, &overflow); },
                                  [&] { pixel_block(rng, b, 30); fn(f.s, b, 0, 4, &overflow); });
        });
#else
    GTEST_SKIP() << "x86 only";
#endif
}

// The trellis's measure for the MJPEG format: per level, the squared error
// of its reconstruction minus that of zero plus lambda times its length,
// and 2 lambda for ending the block.
int64_t rd_score(const KRMPVEncContext *s, const int16_t *levels, const int16_t *coeffs, int last)
{
    // Half of lambda2, the weight of one bit against squared coefficient error.
    const int lambda = s->lambda2 >> 1;
    const uint8_t *scan = s->c.intra_scantable.scantable;
    const uint8_t *perm_scan = s->c.intra_scantable.permutated;
    const uint8_t *perm = s->c.idsp.scan_permutation;
    int64_t score = 0;
    int run = 0;
    // Starts after the DC, which adds nothing to the score. With no AC levels the result is just
    // the 2 lambda for ending the block.
    for (int i = 1; i <= last; i++) {
        const int level = levels[perm_scan[i]];
        if (!level) {
            run++;
            continue;
        }
        // The coefficients come straight from the transform in natural order, while the levels are
        // in permuted order, so the two arrays need different scan tables.
        const int d = std::abs(coeffs[scan[i]]);
        // Level 2 with a matrix entry of 16 reconstructs to 256. Against a coefficient of 240 the
        // error term is 16 * 16 - 240 * 240 = -57344, so coding it lowers the score.
        const int unquant = std::abs(level) * s->c.intra_matrix[perm[scan[i]]] * 8;
        score += (int64_t)(unquant - d) * (unquant - d) - (int64_t)d * d;
        // The mask is non-zero exactly when the level lies outside -64..63: 64 gives 128 and -65
        // gives -1, and both take the escape length instead of reading past the row.
        const int bits = (level + 64) & ~127 ? s->ac_esc_length
                                             : s->intra_ac_vlc_length[run * 128 + level + 64];
        score += (int64_t)bits * lambda;
        run = 0;
    }
    return score + 2 * lambda;
}

// Quantises the same samples both ways and scores both with rd_score, where lower is better.
TEST(MpegVideoQuant, TrellisNeverWorseThanPlain)
{
    QuantFixture f;
    KRMPVEncContext *s = f.s;
    check_dsp::Rng rng;
    s->c.mb_intra = 1;
    int better = 0;
    for (int round = 0; round < 200; round++) {
        const int q = rng.range(1, 12);
        const int lambda = q * 118;
        s->lambda = lambda;
        // Lambda squared, scaled down by 128 with rounding. For q = 4, lambda is 472 and this
        // gives 1741, which rd_score halves to 870.
        s->lambda2 = (lambda * lambda + 64) >> 7;
        alignas(32) int16_t pixels[64], coeffs[64], plain[64], trellis[64];
        pixel_block(rng, pixels, round % 2 ? 20 : 100);
        std::memcpy(coeffs, pixels, sizeof(pixels));
        // Keeps the unquantised coefficients as the reference for the error, since both quantisers
        // overwrite their own block.
        s->fdsp.fdct_8x8(coeffs);
        std::memcpy(plain, pixels, sizeof(pixels));
        std::memcpy(trellis, pixels, sizeof(pixels));
        int overflow;
        const int last_plain = kr_mpv_dct_quantize(s, plain, 0, q, &overflow);
        const int last_trellis = kr_mpv_dct_quantize_trellis(s, trellis, 0, q, &overflow);
        const int64_t sp = rd_score(s, plain, coeffs, last_plain);
        const int64_t st = rd_score(s, trellis, coeffs, last_trellis);
        EXPECT_LE(st, sp) << "round " << round << " q " << q;
        better += st < sp;
    }
    // Without a strict win somewhere, a trellis that merely returned the plain result would pass.
    EXPECT_GT(better, 0);
}

// Quantises plainly, refines the result with random weights, and checks that no AC magnitude grew
// and that the values stay within their reconstruction limits.
TEST(MpegVideoQuant, NoiseShapingAtOneOnlyShrinks)
{
    QuantFixture f;
    KRMPVEncContext *s = f.s;
    check_dsp::Rng rng;
    s->c.mb_intra = 1;
    s->quantizer_noise_shaping = 1;
    int changed = 0;
    for (int round = 0; round < 50; round++) {
        const int q = rng.range(1, 31);
        s->lambda2 = ((q * 118) * (q * 118) + 64) >> 7;
        kr_set_qscale(&s->c, q);
        alignas(32) int16_t pixels[64], block[64], before[64], weight[64];
        pixel_block(rng, pixels, 120);
        std::memcpy(block, pixels, sizeof(block));
        for (int16_t &w : weight)
            w = (int16_t)rng.range(0, 200);
        int overflow;
        const int last = kr_mpv_dct_quantize(s, block, 0, q, &overflow);
        // The refinement call has no parameter for the last index, so it is put in the context
        // beforehand.
        s->c.block_last_index[0] = last;
        std::memcpy(before, block, sizeof(block));
        const int new_last = kr_mpv_dct_quantize_refine(s, block, weight, pixels, 0, q);
        EXPECT_LE(new_last, last + 1);
        // The reconstruction is level * 2q plus an odd offset: q = 4 gives 8 and 3, so level 5
        // becomes 43. At that scale 255 gives 2043 and passes the limit below, while 256 gives
        // 2051 and fails.
        const int qmul = 2 * q, qadd = (q - 1) | 1;
        changed += std::memcmp(block, before, sizeof(block)) != 0;
        for (int k = 1; k < 64; k++) {
            // This also rules out new coefficients, as a level that was zero has to stay zero.
            EXPECT_LE(std::abs(block[k]), std::abs(before[k])) << "grew at " << k;
            if (block[k]) {
                EXPECT_LT(std::abs(block[k]) * qmul + qadd, 2048) << k;
            }
        }
        // A DC change stays within 0..2047 of reconstruction.
        if (block[0] != before[0]) {
            EXPECT_GE(block[0], 0);
            EXPECT_LT(block[0] * 8 * s->c.y_dc_scale, 2048);
        }
    }
    // The bounds above hold trivially for a refinement that does nothing, so at least one block
    // must have changed.
    EXPECT_GT(changed, 0);
}

} // namespace

namespace {

// The metrics that work through the encoder context, against models built
// step by step from the context's own transform, quantiser and tables.
struct EncoderMetric {
    int code;
    // Scores one 8x8 block. Larger sizes are checked as sums of such blocks.
    std::function<int(KRMPVEncContext *, const uint8_t *, const uint8_t *, ptrdiff_t)> model8;
};

// Writes a minus b, so adding the result to b gives back a. One stride serves both planes.
void difference(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int16_t *d)
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            d[8 * y + x] = (int16_t)(a[y * stride + x] - b[y * stride + x]);
}

// Quantises the block in place and returns the bits its levels take. The caller gets the last
// index too, and it is also stored in the context, since the dequantiser takes none as an
// argument.
int model_bits(KRMPVEncContext *s, int16_t *block, int *last_out)
{
    int overflow;
    const int last = s->c.block_last_index[0] = s->dct_quantize(s, block, 0, s->c.qscale, &overflow);
    *last_out = last;
    int bits = 0, run = 0;
    const uint8_t *scan = s->c.intra_scantable.permutated;
    // Starts at 0 because the DC of an inter block is priced like any other level. An empty block
    // has last = -1 and costs 0 bits.
    for (int i = 0; i <= last; i++) {
        const int level = block[scan[i]];
        if (!level) {
            run++;
            continue;
        }
        // The final level is priced from the table for last coefficients. Levels 3, 0, -1 in scan
        // order cost 6 for the first and 5 for the last with run 1, 11 bits together.
        const uint8_t *t = i == last ? s->inter_ac_vlc_last_length : s->inter_ac_vlc_length;
        bits += (level + 64) & ~127 ? s->ac_esc_length : t[run * 128 + level + 64];
        run = 0;
    }
    return bits;
}

// Runs each metric on random pairs at 8x8, 16x8 and 16x16 and demands exact equality with its
// model.
TEST(MpegVideoQuant, EncoderMetricsMatchModels)
{
    QuantFixture f;
    KRMPVEncContext *s = f.s;
    s->ac_esc_length = 30;
    KRMECmpFuncs t;
    kr_me_cmp_setup(&t, f.e.ctx);
    const EncoderMetric metrics[] = {
        {KR_CMP_DCT,
         [](KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t st) {
             alignas(32) int16_t d[64];
             difference(a, b, st, d);
             s->fdsp.fdct_8x8(d);
             int sum = 0;
             for (int v : d)
                 sum += std::abs(v);
             return sum; // well below where the x86 sums saturate
         }},
        {KR_CMP_DCTMAX,
         [](KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t st) {
             alignas(32) int16_t d[64];
             difference(a, b, st, d);
             s->fdsp.fdct_8x8(d);
             int m = 0;
             for (int v : d)
                 m = std::max(m, std::abs(v));
             return m;
         }},
        {KR_CMP_PSNR,
         [](KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t st) {
             alignas(32) int16_t d[64], keep[64];
             difference(a, b, st, d);
             // The quantiser overwrites the difference, so a copy is kept to measure the error of
             // the round trip.
             std::memcpy(keep, d, sizeof(d));
             int overflow;
             s->c.block_last_index[0] = s->dct_quantize(s, d, 0, s->c.qscale, &overflow);
             s->c.dct_unquantize_inter(&s->c, d, 0, s->c.qscale);
             kr_simple_idct_8(d);
             int sum = 0;
             for (int i = 0; i < 64; i++)
                 sum += (d[i] - keep[i]) * (d[i] - keep[i]);
             return sum;
         }},
        {KR_CMP_BIT,
         [](KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t st) {
             alignas(32) int16_t d[64];
             difference(a, b, st, d);
             int last;
             return model_bits(s, d, &last);
         }},
        {KR_CMP_RD,
         [](KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t st) {
             alignas(32) int16_t d[64];
             alignas(16) uint8_t rec[64];
             difference(a, b, st, d);
             // The reconstruction starts from b, the prediction, and the decoded difference is
             // added on top of it.
             for (int y = 0; y < 8; y++)
                 std::memcpy(rec + 8 * y, b + y * st, 8);
             int last;
             const int bits = model_bits(s, d, &last);
             // An empty block is already all zeros and needs no dequantising, so the
             // reconstruction equals b.
             if (last >= 0)
                 s->c.dct_unquantize_inter(&s->c, d, 0, s->c.qscale);
             s->c.idsp.transform_add(rec, 8, d);
             int dist = 0;
             for (int y = 0; y < 8; y++)
                 for (int x = 0; x < 8; x++)
                     dist += (rec[8 * y + x] - a[y * st + x]) * (rec[8 * y + x] - a[y * st + x]);
             const int q = s->c.qscale;
             // Bits are weighted by the square of the scale and rounded within the block. With q =
             // 4 and 11 bits the rate term is (19184 + 64) >> 7 = 150. For larger sizes the
             // rounding therefore happens per 8x8 block, before the sum.
             return dist + ((bits * q * q * 109 + 64) >> 7);
         }},
    };
    check_dsp::Rng rng;
    check_dsp::Plane<uint8_t> a(16, 16), b(16, 16);
    for (const EncoderMetric &m : metrics) {
        KRCmpFunc row[6];
        // Fills the row for one metric; entry 0 is used below for blocks 16 wide and entry 1 for
        // blocks 8 wide.
        ASSERT_EQ(kr_set_cmp(&t, row, m.code, 1), 0);
        for (int round = 0; round < 10; round++) {
            a.fill_random(rng, 8);
            // Keeps b within 20 of a, so the differences are small, as after a fair prediction.
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    b.at(x, y) = (uint8_t)std::clamp(a.at(x, y) + rng.range(-20, 20), 0, 255);
            // Set again ahead of the calls that follow, so that neither the model nor the metric
            // depends on the flag left by the one before.
            s->c.mb_intra = 0;
            const int want8 = m.model8(s, a.bytes(), b.bytes(), a.stride());
            s->c.mb_intra = 0;
            EXPECT_EQ(row[1](s, a.bytes(), b.bytes(), a.stride(), 8), want8) << m.code;
            for (int h : {8, 16}) {
                int want16 = 0;
                // A height of 8 sums two blocks and a height of 16 sums four.
                for (int y = 0; y < h; y += 8)
                    for (int x = 0; x < 16; x += 8) {
                        s->c.mb_intra = 0;
                        want16 += m.model8(s, a.bytes() + y * a.stride() + x,
                                           b.bytes() + y * b.stride() + x, a.stride());
                    }
                s->c.mb_intra = 0;
                EXPECT_EQ(row[0](s, a.bytes(), b.bytes(), a.stride(), h), want16)
                    << m.code << " h " << h;
            }
        }
        // Identical blocks score 0 in the transform metrics (with the
        // accurate transform: the SSE2 one leaves small values on zeros).
        if (m.code == KR_CMP_DCT || m.code == KR_CMP_DCTMAX) {
            const KRFDCTFunc fdct = s->fdsp.fdct_8x8;
            s->fdsp.fdct_8x8 = kr_fdct_accurate_8;
            EXPECT_EQ(row[0](s, a.bytes(), a.bytes(), a.stride(), 16), 0);
            // The metrics later in the list use the context's transform too, so the swap must not
            // outlast this check.
            s->fdsp.fdct_8x8 = fdct;
        }
    }
}

} // namespace
