// Portable inverse DCTs: the simple integer IDCT at every depth and the
// reference IDCT with its reduced forms, each against a straight-line model
// of its equations on seeded random blocks, the worked values, and the
// classic accuracy bounds against a double-precision IDCT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/dsp/faandct.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/dsp/ref_idct.h"
#include "libnxcodec/dsp/simple_idct.h"
#include "tests/libnxcodec/dsp/dct_blocks.h"
#include "tests/support/check_dsp.h"

namespace {

using dct_test::lo16;
using dct_test::w32;

// ------------------------------------------------ simple IDCT model

struct SimpleModel {
    // Cosine weights indexed by frequency; w[0] is a filler so that the index equals the
    // frequency.
    int64_t w[8];  // w[1..7]
    // Row shift, column shift, column rounding factor and largest pixel. The column bias is w[4] *
    // k, which is about half of 1 << cs: at 8 bits 16383 * 32 = 524256, against 524288.
    int rs, cs, k, max;
    // Picks the shortcut for rows where only d[0] is non-zero. It must be modelled apart because
    // it can differ from the full row sum: at 8 bits the weight 16383 is just short of 8 << 11.
    int dc;  // 0 none, 1 d0 * 8, 2 d0 * 4, 3 (d0 + 1) >> 1
};

constexpr SimpleModel kSimple8 = {{0, 22725, 21407, 19266, 16383, 12873, 8867, 4520}, 11, 20, 32, 255, 1};
constexpr SimpleModel kSimple10 = {{0, 22725, 21407, 19265, 16384, 12873, 8867, 4520}, 12, 19, 16, 1023, 2};
// The wide form has no DC shortcut, and its row pass scales DC by 16384 >> 13 = 2 where the 16-bit
// form uses 4.
constexpr SimpleModel kSimple10Wide = {{0, 22725, 21407, 19265, 16384, 12873, 8867, 4520}, 13, 21, 64, 1023, 0};
constexpr SimpleModel kSimple12 = {{0, 45451, 42813, 38531, 32767, 25746, 17734, 9041}, 16, 17, 2, 4095, 3};

// The eight outputs of the butterfly on d[0..7] with an added term on the
// even sums: exact, then wrapped to 32 bits and shifted.
void butterfly(const int64_t *W, const int64_t d[8], int64_t even_add, int shift, int32_t out[8])
{
    int64_t a[4], b[4];
    // Splits the transform into four even sums a, which carry the added term, and four odd sums b.
    dct_test::simple_butterfly_terms(W, d, even_add, a, b);
    for (int j = 0; j < 4; j++) {
        // Outputs j and 7 - j share the same terms with the sign of the odd part flipped. The sums
        // are made in 64 bits and wrapped afterwards, so the model has no signed overflow of its
        // own.
        out[j] = w32(a[j] + b[j]) >> shift;
        out[7 - j] = w32(a[j] - b[j]) >> shift;
    }
}

// rows[] after the row pass (16-bit or, for the wide form, 32-bit values),
// then y = the column outputs in raster order.
void simple_model(const SimpleModel &m, const int32_t *in, bool wide, int32_t *rows, int32_t *y)
{
    for (int r = 0; r < 8; r++) {
        const int32_t *d = in + 8 * r;
        // A model with dc 0 starts out false and so always takes the full row path.
        bool dc_only = m.dc != 0;
        for (int k = 1; k < 8; k++)
            dc_only = dc_only && d[k] == 0;
        if (dc_only) {
            // The 12-bit shortcut relies on an arithmetic shift: (-1 + 1) >> 1 = 0 and (3 + 1) >>
            // 1 = 2.
            const int64_t v = m.dc == 1 ? int64_t(d[0]) * 8 : m.dc == 2 ? int64_t(d[0]) * 4 : (int64_t(d[0]) + 1) >> 1;
            for (int k = 0; k < 8; k++)
                rows[8 * r + k] = lo16(v);
            continue;
        }
        const int64_t dd[8] = {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
        int32_t out[8];
        // Rows round with an exact half of the shift, unlike the columns, whose bias is a multiple
        // of w[4].
        butterfly(m.w, dd, int64_t(1) << (m.rs - 1), m.rs, out);
        for (int k = 0; k < 8; k++)
            rows[8 * r + k] = wide ? out[k] : lo16(out[k]);
    }
    // The column pass has no DC shortcut. For an 8-bit block with DC 64 each column starts with
    // 512, and (16383 * 512 + 524256) >> 20 = 8.
    for (int x = 0; x < 8; x++) {
        int64_t c[8];
        for (int k = 0; k < 8; k++)
            c[k] = rows[8 * k + x];
        int32_t out[8];
        butterfly(m.w, c, m.w[4] * m.k, m.cs, out);
        for (int k = 0; k < 8; k++)
            y[8 * k + x] = out[k];
    }
}

int clip(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Ties one depth's model to its three entry points. pixel_bytes is the stored pixel size, which
// Pixels needs to address samples.
struct SimpleCase {
    const char *name;
    const SimpleModel *model;
    KRIDCTInplaceFunc inplace;
    KRIDCTPixelsFunc put, add;
    int pixel_bytes;
};

const SimpleCase kSimpleCases[] = {
    {"depth8", &kSimple8, kr_simple_idct_8, kr_simple_idct_put_8, kr_simple_idct_add_8, 1},
    {"depth10", &kSimple10, kr_simple_idct_10, kr_simple_idct_put_10, kr_simple_idct_add_10, 2},
    {"depth12", &kSimple12, kr_simple_idct_12, kr_simple_idct_put_12, kr_simple_idct_add_12, 2},
};

class SimpleIdct : public ::testing::TestWithParam<SimpleCase> {};

// Pixels as unsigned values whatever their width.
struct Pixels {
    // Each row takes 32 bytes, enough for eight samples of either width; the alignment allows
    // 16-bit access.
    alignas(16) uint8_t bytes[8 * 32];
    int width;
    ptrdiff_t stride() const { return 32; }
    int get(int y, int x) const
    {
        if (width == 1)
            return bytes[32 * y + x];
        uint16_t v;
        // Copied by bytes because the storage is an array of uint8_t, which must not be read
        // through a uint16_t pointer.
        std::memcpy(&v, bytes + 32 * y + 2 * x, 2);
        return v;
    }
    void set(int y, int x, int v)
    {
        if (width == 1) {
            bytes[32 * y + x] = uint8_t(v);
        } else {
            const uint16_t s = uint16_t(v);
            std::memcpy(bytes + 32 * y + 2 * x, &s, 2);
        }
    }
};

TEST_P(SimpleIdct, MatchesModelOnRandomBlocks)
{
    const SimpleCase &c = GetParam();
    check_dsp::Rng rng;
    for (int i = 0; i < 100000; i++) {
        alignas(16) int16_t block[64];
        dct_test::random_block(rng, block, i);
        int32_t in[64], rows[64], y[64];
        for (int k = 0; k < 64; k++)
            in[k] = block[k];
        // The model works on a widened copy and returns both stages: rows for the state put and
        // add leave behind, y for the final values.
        simple_model(*c.model, in, false, rows, y);

        alignas(16) int16_t got[64];
        std::memcpy(got, block, sizeof got);
        c.inplace(got);
        // The in-place form stores 16-bit results, so the model's 32-bit output is wrapped before
        // comparing.
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(got[k], lo16(y[k])) << "block " << i << " index " << k;

        if (i % 10)
            continue;
        // Put and add on a tenth of the blocks: clipped pixels, and the
        // row-pass results left in the block.
        Pixels pix{{}, c.pixel_bytes};
        for (int r = 0; r < 8; r++)
            for (int x = 0; x < 8; x++)
                pix.set(r, x, rng.range(0, c.model->max));
        Pixels before = pix;
        // The in-place call has overwritten the coefficients, so they are restored before the
        // pixel call.
        std::memcpy(got, block, sizeof got);
        // Among the blocks that get here, multiples of 20 test add and the others put.
        const bool add = i % 20 == 0;
        (add ? c.add : c.put)(pix.bytes, pix.stride(), got);
        for (int r = 0; r < 8; r++)
            for (int x = 0; x < 8; x++) {
                // Add sums the old pixel with the unwrapped 32-bit output and clips once at the
                // end.
                const int want = clip(add ? before.get(r, x) + y[8 * r + x] : y[8 * r + x], 0, c.model->max);
                ASSERT_EQ(pix.get(r, x), want) << "block " << i << (add ? " add" : " put");
                // Only the row pass is written back to the block; the column results go straight
                // to the pixels.
                ASSERT_EQ(got[8 * r + x], rows[8 * r + x]);
            }
    }
}

TEST_P(SimpleIdct, WorkedValues)
{
    const SimpleCase &c = GetParam();
    alignas(16) int16_t block[64] = {64};
    // All depths agree on 64 giving 8 although their row passes differ: 512, 256 and 32 after the
    // rows at 8, 10 and 12 bits, each scaled back by its own column shift.
    c.inplace(block);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(block[k], 8) << k;

    alignas(16) int16_t one[64] = {1};
    // A DC of 1 is lost in the column shift. At 8 bits the row pass gives 8, and (16383 * 8 +
    // 524256) >> 20 = 0.
    c.inplace(one);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(one[k], 0) << k;

    // An all-zero block leaves the pixels with add and writes 0 with put.
    Pixels pix{{}, c.pixel_bytes};
    for (int r = 0; r < 8; r++)
        for (int x = 0; x < 8; x++)
            pix.set(r, x, 77);
    alignas(16) int16_t zero[64] = {};
    // The column bias alone is less than one output step, so zero coefficients add nothing. The
    // block is still zero afterwards and can be reused for the put.
    c.add(pix.bytes, pix.stride(), zero);
    EXPECT_EQ(pix.get(7, 7), 77);
    c.put(pix.bytes, pix.stride(), zero);
    EXPECT_EQ(pix.get(7, 7), 0);
    // Put never exceeds the depth's maximum.
    alignas(16) int16_t big[64] = {32767};
    // At 12 bits this reaches the clip: the row value is 16384, and (32767 * 16384 + 65534) >> 17
    // = 4096, one above the maximum. At 8 bits the row product wraps to -8 instead and the pixels
    // end up 0.
    c.put(pix.bytes, pix.stride(), big);
    for (int r = 0; r < 8; r++)
        for (int x = 0; x < 8; x++)
            EXPECT_LE(pix.get(r, x), c.model->max);
}

INSTANTIATE_TEST_SUITE_P(Depths, SimpleIdct, ::testing::ValuesIn(kSimpleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SimpleIdct8, NegativeDcAndRowResults)
{
    alignas(16) int16_t block[64] = {-948};
    // The shift rounds towards minus infinity: the row value is -7584, and (16383 * -7584 +
    // 524256) / 2^20 is about -117.99, which becomes -118.
    kr_simple_idct_8(block);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(block[k], -118);

    alignas(16) int16_t neg[64] = {-948};
    uint8_t pix[64];
    std::memset(pix, 9, sizeof pix);
    // The same block gives -118 before clipping, so each pixel must become 0 rather than the low
    // byte of a negative number.
    kr_simple_idct_put_8(pix, 8, neg);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(pix[k], 0);

    // The put leaves the row pass in the block: 64 * 8 in row 0.
    alignas(16) int16_t dc[64] = {64};
    kr_simple_idct_put_8(pix, 8, dc);
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(dc[k], 512);
    // Row 1 had no coefficients and stays zero, which shows that no column result was written to
    // the block.
    EXPECT_EQ(dc[8], 0);
}

TEST(SimpleIdct12, DcOnlyRowsRoundHalfUp)
{
    // A row whose only entry is -1 becomes zeros; 3 gives 2 before the
    // column pass, which the put leaves in the block.
    alignas(16) int16_t block[64] = {};
    block[0] = -1;
    block[8] = 3;
    alignas(16) uint16_t pix[64];
    // The stride is in bytes: 16 for eight 16-bit pixels.
    kr_simple_idct_put_12(reinterpret_cast<uint8_t *>(pix), 16, block);
    EXPECT_EQ(block[1], 0);
    // Index 9 was zero on entry, so the 2 found there shows that the shortcut fills the whole row.
    EXPECT_EQ(block[9], 2);
}

TEST(SimpleIdct10Wide, MatchesModelOnRandomBlocks)
{
    check_dsp::Rng rng;
    for (int i = 0; i < 100000; i++) {
        alignas(16) int32_t block[64];
        int16_t narrow[64];
        dct_test::random_block(rng, narrow, i);
        // One block in three uses the full 32-bit range, so the sums overflow and the wrapping is
        // tested; the others hold ordinary 16-bit coefficients.
        for (int k = 0; k < 64; k++)
            block[k] = i % 3 == 0 ? int32_t(rng.u32()) : narrow[k];
        int32_t rows[64], y[64];
        // With wide set the row results keep 32 bits; wrapping them to 16 would break the match
        // for large input.
        simple_model(kSimple10Wide, block, true, rows, y);
        alignas(16) uint16_t pix[64];
        // The function takes an int16_t pointer like its siblings, but the block behind it must
        // hold 64 int32_t values.
        kr_simple_idct_put_10_int32(reinterpret_cast<uint8_t *>(pix), 16,
                                    reinterpret_cast<int16_t *>(block));
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(pix[k], clip(y[k], 0, 1023)) << "block " << i << " index " << k;
    }
    // One eighth of the 16-bit member's scale.
    alignas(16) int32_t dc[64] = {64};
    alignas(16) uint16_t pix[64];
    // The row pass gives (16384 * 64 + 4096) >> 13 = 128, and the columns (16384 * 128 + 1048576)
    // >> 21 = 1.
    kr_simple_idct_put_10_int32(reinterpret_cast<uint8_t *>(pix), 16, reinterpret_cast<int16_t *>(dc));
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(pix[k], 1);
}

// ------------------------------------------------ reduced and field forms

// The 4-point transform of the reduced members, exactly.
void four_point(const int64_t a[4], int64_t c0, int64_t c1, int64_t c2, int64_t round, int shift, int32_t out[4])
{
    // The rounding term sits in the even sums, so it reaches all four outputs once. Outputs 0 and
    // 3, and 1 and 2, differ in the sign of the odd part.
    const int64_t t0 = (a[0] + a[2]) * c0 + round, t2 = (a[0] - a[2]) * c0 + round;
    const int64_t t1 = a[1] * c1 + a[3] * c2, t3 = a[1] * c2 - a[3] * c1;
    out[0] = w32(t0 + t1) >> shift;
    out[1] = w32(t2 + t3) >> shift;
    out[2] = w32(t2 - t3) >> shift;
    out[3] = w32(t0 - t1) >> shift;
}

TEST(SimpleIdctReduced, FormsMatchModel)
{
    check_dsp::Rng rng;
    for (int i = 0; i < 20000; i++) {
        int16_t block[64];
        dct_test::random_block(rng, block, i);
        uint8_t base[64];
        rng.fill(base, 64);
        // Selects the member under test; the order must match kForms below.
        const int form = i % 4;  // field put, w8h4, w4h8, w4h4

        // Model.
        int32_t in[64], rows[64];
        for (int k = 0; k < 64; k++)
            in[k] = block[k];
        int want[64];
        for (int k = 0; k < 64; k++)
            want[k] = base[k];
        if (form == 0)
            for (int k = 0; k < 4; k++)
                for (int j = 0; j < 8; j++) {
                    const int32_t s = in[16 * k + j], d = in[16 * k + 8 + j];
                    // The field form first replaces each pair of rows by its sum and difference,
                    // wrapped to 16 bits. Sums land in even rows and differences in odd rows,
                    // which the column step then treats as two separate fields.
                    in[16 * k + j] = lo16(s + d);
                    in[16 * k + 8 + j] = lo16(s - d);
                }
        const int row_count = form == 1 || form == 3 ? 4 : 8;
        if (form <= 1) {
            int32_t y[64];
            // Forms 0 and 1 use the ordinary 8-point row pass. For form 1 the later column step
            // reads only the first four of these rows.
            simple_model(kSimple8, in, false, rows, y);  // rows only are used
        } else {
            for (int k = 0; k < 64; k++)
                rows[k] = in[k];
            for (int r = 0; r < row_count; r++) {
                const int64_t a[4] = {in[8 * r], in[8 * r + 1], in[8 * r + 2], in[8 * r + 3]};
                int32_t out[4];
                // 1024 is half of 1 << 11. For the 4x4 form a DC of 64 gives (23170 * 64 + 1024)
                // >> 11 = 724 here, and the columns then add (724 * 2896 + 65536) >> 17 = 16 to
                // each pixel.
                four_point(a, 23170, 30274, 12540, 1024, 11, out);
                for (int k = 0; k < 4; k++)
                    rows[8 * r + k] = lo16(out[k]);
            }
        }
        const int cols = form >= 2 ? 4 : 8;
        for (int x = 0; x < cols; x++) {
            // Four wide and eight high: the rows were 4-point, but the columns need the full
            // 8-point transform with the 8-bit column constants.
            if (form == 2) {
                int64_t c[8];
                for (int k = 0; k < 8; k++)
                    c[k] = rows[8 * k + x];
                int32_t out[8];
                butterfly(kSimple8.w, c, kSimple8.w[4] * kSimple8.k, kSimple8.cs, out);
                for (int k = 0; k < 8; k++)
                    want[8 * k + x] = clip(want[8 * k + x] + out[k], 0, 255);
                continue;
            }
            // The field form runs two interleaved 4-point transforms per column, p = 0 on even
            // rows and p = 1 on odd rows. The 4-high forms run one on rows 0 to 3.
            for (int p = 0; p < (form == 0 ? 2 : 1); p++) {
                const int step = form == 0 ? 2 : 1;
                const int64_t a[4] = {rows[8 * p + x], rows[8 * (p + step) + x], rows[8 * (p + 2 * step) + x],
                                      rows[8 * (p + 3 * step) + x]};
                int32_t out[4];
                if (form == 0)
                    four_point(a, 2048, 2676, 1108, 65536, 17, out);
                else
                    four_point(a, 2896, 3784, 1567, 65536, 17, out);
                for (int k = 0; k < 4; k++) {
                    // Outputs return to the rows their inputs came from, so each field keeps its
                    // own lines.
                    int &w = want[8 * (p + k * step) + x];
                    // The field form overwrites the pixels; the others add to them. Both clip to 8
                    // bits.
                    w = clip(form == 0 ? out[k] : w + out[k], 0, 255);
                }
            }
        }

        uint8_t got[64];
        std::memcpy(got, base, 64);
        static const KRIDCTPixelsFunc kForms[] = {kr_simple_idct_field_put, kr_simple_idct_add_w8h4,
                                                  kr_simple_idct_add_w4h8, kr_simple_idct_add_w4h4};
        // The block is handed over without a copy because the model has already taken what it
        // needs.
        kForms[form](got, 8, block);
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(got[k], want[k]) << "form " << form << " block " << i << " index " << k;
    }
}

// ------------------------------------------------ reference IDCT model

// O3, O2, O1, O0 weights of d1, d3, d5, d7 with the sparse-pattern
// replacements, as listed.
void odd_weights(bool n1, bool n3, bool n5, bool n7, int64_t w[4][4])
{
    // Rows are the four odd outputs, columns the inputs d1, d3, d5 and d7. Entries of equal cosine
    // differ by a unit, such as 6437 and 6436, so exact results depend on which one is used.
    const int64_t m[4][4] = {{11363, 9633, 6437, 2260},
                             {9633, -2259, -11362, -6436},
                             {6437, -11362, 2261, 9633},
                             {2260, -6436, 9633, -11363}};
    std::memcpy(w, m, sizeof m);
    // The replacements cover d1, d3 or d5 alone and all six pairs. d7 alone, and three or four
    // non-zero inputs, keep the full matrix.
    const int count = n1 + n3 + n5 + n7;
    if (count == 1 && n1) {
        w[2][0] = 6436;
    } else if (count == 1 && n3) {
        w[1][1] = -2260;
        w[2][1] = -11363;
    } else if (count == 1 && n5) {
        w[0][2] = 6436;
        w[1][2] = -11363;
        w[2][2] = 2260;
    } else if (count == 2 && n1 && n3) {
        w[1][1] = -2260;
        w[2][0] = 6436;
        w[2][1] = -11363;
        w[3][0] = 2261;
    } else if (count == 2 && n1 && n5) {
        w[0][0] = 11362;
        w[0][2] = 6436;
        w[2][0] = 6436;
        w[2][2] = 2260;
    } else if (count == 2 && n1 && n7) {
        w[0][0] = 11362;
    } else if (count == 2 && n3 && n5) {
        w[1][1] = -2261;
        w[1][2] = -11363;
        w[2][1] = -11363;
        w[2][2] = 2260;
    } else if (count == 2 && n3 && n7) {
        w[1][1] = -2260;
        w[3][3] = -11362;
    } else if (count == 2 && n5 && n7) {
        w[3][3] = -11362;
    }
}

void ref_1d(const int64_t d[8], int64_t z[8])
{
    // The DC weight of 8192 is exactly 4 << 11, so a DC-only row gives 4 * d0 after the row shift.
    const int64_t t0 = (d[0] + d[4]) * 8192, t1 = (d[0] - d[4]) * 8192;
    const int64_t p = 10703 * d[2] + 4433 * d[6];
    // The weight of d[6] depends on whether d[2] is also present: -10704 with it, -10703 without.
    // Using one constant for both would break the bit-exact match.
    const int64_t q = d[2] && d[6] ? 4433 * d[2] - 10704 * d[6] : d[6] ? -10703 * d[6] : 4433 * d[2];
    const int64_t e[4] = {t0 + p, t1 + q, t1 - q, t0 - p};
    int64_t w[4][4];
    // The pattern is taken from this vector's own non-zero inputs, so each row and column picks
    // its weights separately.
    odd_weights(d[1] != 0, d[3] != 0, d[5] != 0, d[7] != 0, w);
    int64_t o[4];
    for (int s = 0; s < 4; s++)
        o[s] = w[s][0] * d[1] + w[s][1] * d[3] + w[s][2] * d[5] + w[s][3] * d[7];
    for (int k = 0; k < 4; k++) {
        z[k] = e[k] + o[k];
        z[7 - k] = e[k] - o[k];
    }
}

TEST(RefIdct, MatchesModelOnRandomBlocks)
{
    check_dsp::Rng rng;
    // Frequency held at each position of an input row: the even ones first, then the odd. Only the
    // row pass needs it, as the columns are in natural order.
    static constexpr int kFreqAt[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (int i = 0; i < 100000; i++) {
        int16_t block[64];
        dct_test::random_block(rng, block, i);
        int32_t rows[64];
        for (int r = 0; r < 8; r++) {
            const int16_t *b = block + 8 * r;
            bool dc_only = true;
            for (int k = 1; k < 8; k++)
                dc_only = dc_only && b[k] == 0;
            if (dc_only) {
                // Scaled by 4 and wrapped to 16 bits, so a DC of 8192 or more changes sign here.
                for (int k = 0; k < 8; k++)
                    rows[8 * r + k] = b[0] ? lo16(int64_t(b[0]) * 4) : b[k];
                continue;
            }
            int64_t d[8], z[8];
            for (int pos = 0; pos < 8; pos++)
                d[kFreqAt[pos]] = b[pos];
            ref_1d(d, z);
            // The sum is wrapped to 32 bits before the shift and to 16 after it, because the row
            // results are stored in an int16_t block.
            for (int k = 0; k < 8; k++)
                rows[8 * r + k] = lo16(w32(z[k] + 1024) >> 11);
        }
        int16_t want[64];
        for (int x = 0; x < 8; x++) {
            int64_t d[8], z[8];
            for (int k = 0; k < 8; k++)
                d[k] = rows[8 * k + x];
            ref_1d(d, z);
            // 131072 is half of 1 << 18, the column shift.
            for (int k = 0; k < 8; k++)
                want[8 * k + x] = lo16(w32(z[k] + 131072) >> 18);
        }
        // Called last because it overwrites the block the model reads.
        kr_ref_idct_8x8(block);
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(block[k], want[k]) << "block " << i << " index " << k;
    }
}

TEST(RefIdct, SparseColumnUsesPatternWeight)
{
    // Row 1 is DC-only: 4 * 8191 = 32764 in every column, which the column
    // pass sees as frequency 1 alone. Its pattern weight for O1 is 6436:
    // (6436 * 32764 + 131072) >> 18 = 804 where the matrix's 6437 gives 805.
    alignas(16) int16_t block[64] = {};
    block[8] = 8191;
    kr_ref_idct_8x8(block);
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(block[16 + x], 804);
        // Output 5 mirrors output 2 with the odd part negated. Here (-6436 * 32764 + 131072) >> 18
        // = -804, where the weight 6437 would give -805.
        EXPECT_EQ(block[40 + x], -804);
    }
}

struct DcCase {
    int dc, want;
};

TEST(RefIdct, DcValuesOfEveryForm)
{
    // Both passes together reduce to (dc + 4) >> 3: 100 gives 104 >> 3 = 13, 4 just reaches 1, and
    // -1 gives 3 >> 3 = 0.
    const DcCase cases[] = {{64, 8}, {100, 13}, {4, 1}, {3, 0}, {1, 0}, {-1, 0}};
    for (const DcCase &c : cases) {
        const KRIDCTInplaceFunc forms[] = {kr_ref_idct_8x8, kr_ref_idct_4x4, kr_ref_idct_2x2, kr_ref_idct_1x1};
        const int sizes[] = {8, 4, 2, 1};
        for (int f = 0; f < 4; f++) {
            alignas(16) int16_t block[64] = {};
            block[0] = int16_t(c.dc);
            forms[f](block);
            // The reduced forms leave their results in the top-left corner of the 8-wide block, so
            // the row step stays 8.
            for (int y = 0; y < sizes[f]; y++)
                for (int x = 0; x < sizes[f]; x++)
                    EXPECT_EQ(block[8 * y + x], c.want) << "dc " << c.dc << " size " << sizes[f];
        }
    }
}

TEST(RefIdct, ReducedFormsWrapAndLeaveTheBlock)
{
    // 2x2 wraps entry 0 + 4 to 16 bits; 1x1 does not.
    alignas(16) int16_t b2[64] = {32764};
    kr_ref_idct_2x2(b2);
    // 32764 + 4 = 32768 wraps to -32768, giving -4096; the 1x1 form below keeps the positive sum
    // and gives 4096.
    EXPECT_EQ(b2[0], (-32768) >> 3);
    alignas(16) int16_t b1[64] = {32764};
    kr_ref_idct_1x1(b1);
    EXPECT_EQ(b1[0], (32764 + 4) >> 3);

    // 1x1 put and add never touch the block; 2x2 put leaves its results.
    alignas(16) int16_t one[64] = {100};
    uint8_t pix[16] = {250};
    // The block contributes (100 + 4) >> 3 = 13, and 250 + 13 = 263 is clipped to 255.
    kr_ref_idct_1x1_add(pix, 4, one);
    EXPECT_EQ(pix[0], 255);
    EXPECT_EQ(one[0], 100);
    kr_ref_idct_1x1_put(pix, 4, one);
    EXPECT_EQ(pix[0], 13);
    alignas(16) int16_t two[64] = {};
    two[0] = 100;
    two[1] = 16;
    kr_ref_idct_2x2_put(pix, 4, two);
    // Entry 1 is the horizontal coefficient, so the left pixel takes the sum: (104 + 16) >> 3 =
    // 15.
    EXPECT_EQ(two[0], (104 + 16) >> 3);
    EXPECT_EQ(pix[0], two[0]);
    // The two strides differ: the second row starts at pixel 4 but at block entry 8.
    EXPECT_EQ(pix[4], two[8]);
    EXPECT_EQ(pix[2], 0) << "outside the 2x2 area";
}

// ------------------------------------------------ accuracy bounds

// Natural-order coefficients of a random block of samples in [-low, high],
// rounded and limited as a decoder would see them; the reference samples
// by a double-precision inverse.
struct AccuracyBlock {
    int16_t coef[64];
    int ref[64];
};

double basis(int k, int n)
{
    // The scale factors make the basis orthonormal, so the inverse is the transpose and needs no
    // extra scaling.
    const double c = k == 0 ? std::sqrt(0.125) : 0.5;
    return c * std::cos((2 * n + 1) * k * M_PI / 16.0);
}

// Separable orthonormal transform of a block: forward (samples to
// coefficients) or inverse.
void dct2d(const double *in, double *out, bool inverse)
{
    double tmp[64];
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++) {
            double s = 0;
            for (int n = 0; n < 8; n++)
                s += (inverse ? basis(n, k) : basis(k, n)) * in[8 * r + n];
            tmp[8 * r + k] = s;
        }
    for (int c = 0; c < 8; c++)
        for (int k = 0; k < 8; k++) {
            double s = 0;
            for (int n = 0; n < 8; n++)
                s += (inverse ? basis(n, k) : basis(k, n)) * tmp[8 * n + c];
            out[8 * k + c] = s;
        }
}

AccuracyBlock accuracy_block(check_dsp::Rng &rng, int low, int high)
{
    AccuracyBlock b;
    double x[64], coef[64], back[64];
    for (int i = 0; i < 64; i++)
        x[i] = rng.range(-low, high);
    dct2d(x, coef, false);
    for (int i = 0; i < 64; i++) {
        const long r = std::lround(coef[i]);
        // Coefficients are limited to 12 signed bits, -2048 to 2047.
        b.coef[i] = int16_t(r < -2048 ? -2048 : r > 2047 ? 2047 : r);
        // The rounded coefficient goes back into the double array so that the reference inverts
        // the same input as the tested IDCT. Otherwise coefficient rounding would count as IDCT
        // error.
        coef[i] = b.coef[i];
    }
    dct2d(coef, back, true);
    for (int i = 0; i < 64; i++) {
        const long r = std::lround(back[i]);
        // The same limits are applied to the tested output, so a value out of range on both sides
        // is no error.
        b.ref[i] = int(r < -256 ? -256 : r > 255 ? 255 : r);
    }
    return b;
}

struct AccuracyCase {
    const char *name;
    KRIDCTInplaceFunc idct;
    // Coefficient order the IDCT expects. It must belong to that function, or the coefficients
    // land on the wrong frequencies.
    int kind;
};

const AccuracyCase kAccuracyCases[] = {
    {"simple8", kr_simple_idct_8, KR_IDCT_PERM_IDENTITY},
    {"ref", kr_ref_idct_8x8, KR_IDCT_PERM_EVEN_ODD},
    {"float_aan", kr_idct_float_aan, KR_IDCT_PERM_IDENTITY},
};

class IdctAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(IdctAccuracy, MeetsClassicBounds)
{
    const AccuracyCase &c = GetParam();
    uint8_t perm[64];
    kr_init_scantable_permutation(perm, c.kind);
    check_dsp::Rng rng;
    // Each pair holds the magnitude of the lowest sample and the highest sample; the error sums
    // start afresh for each pair.
    const int ranges[][2] = {{256, 255}, {5, 5}, {300, 300}};
    for (const auto &range : ranges) {
        constexpr int kBlocks = 10000;
        int64_t err_sum = 0, sq_sum = 0;
        int peak = 0;
        for (int i = 0; i < kBlocks; i++) {
            const AccuracyBlock b = accuracy_block(rng, range[0], range[1]);
            alignas(16) int16_t block[64];
            // Coefficient k in natural order is stored where this IDCT looks for it.
            for (int k = 0; k < 64; k++)
                block[perm[k]] = b.coef[k];
            c.idct(block);
            for (int k = 0; k < 64; k++) {
                const int got = clip(block[k], -256, 255);
                const int e = got - b.ref[k];
                err_sum += e;
                // With a peak error of 1 this sum equals the number of wrong samples, while
                // err_sum lets opposite errors cancel and so shows bias.
                sq_sum += e * e;
                peak = std::max(peak, std::abs(e));
            }
        }
        // 640000 samples per range, so the bounds below allow a squared-error total of 12800 and a
        // net error of 960.
        const double n = 64.0 * kBlocks;
        EXPECT_LE(peak, 1) << "range " << range[0];
        EXPECT_LE(double(sq_sum) / n, 0.02) << "range " << range[0];
        EXPECT_LE(std::fabs(double(err_sum) / n), 0.0015) << "range " << range[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Idcts, IdctAccuracy, ::testing::ValuesIn(kAccuracyCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
