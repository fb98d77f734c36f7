// Simple integer inverse DCT at every depth group, one template over the
// group's constants.
#include "libnxcodec/dsp/simple_idct.h"

#include "libnxcodec/dsp/simple_idct_template.h"

namespace {

// Turns coefficient blocks into samples by transforming the rows first and then the columns of the
// row results. The in-place form stores the columns back into the block, while the pixel forms
// clip them to the depth's range as they write them to the picture or add them to it. The reduced
// and field forms replace one or both 8-point passes with a 4-point one built on four_point. No
// state is kept between calls.
template <typename G>
void idct_inplace(int16_t *b)
{
    auto *block = reinterpret_cast<typename G::Coef *>(b);
    for (int r = 0; r < 8; r++)
        row_pass<G>(block + 8 * r);
    for (int x = 0; x < 8; x++) {
        int32_t y[8];
        col_pass<G>(block + x, y);
        for (int k = 0; k < 8; k++)
            block[8 * k + x] = store<G>(y[k]);
    }
}

// The clip comes after the addition, so at 8 bits a pixel of 250 with a residual of 10 ends at
// 255.
template <typename G, bool Add>
void idct_pixels(uint8_t *dest, ptrdiff_t line_size, int16_t *b)
{
    using Pixel = typename G::Pixel;
    auto *block = reinterpret_cast<typename G::Coef *>(b);
    for (int r = 0; r < 8; r++)
        row_pass<G>(block + 8 * r);
    for (int x = 0; x < 8; x++) {
        int32_t y[8];
        col_pass<G>(block + x, y);
        for (int k = 0; k < 8; k++) {
            // line_size is in bytes, so the row offset is applied before the cast and x, counted
            // in pixels, after it.
            Pixel *p = reinterpret_cast<Pixel *>(dest + k * line_size) + x;
            const int32_t v = Add ? wadd(*p, y[k]) : y[k];
            *p = static_cast<Pixel>(clip_int(v, 0, G::kMax));
        }
    }
}

// The 4-point transforms of the reduced members: rows (scale 2^15, shift 11)
// and columns (scale 2^12, shift 17).
struct Four {
    // Output samples 0 to 3 before the shift, not the like-named partial sums inside four_point.
    int32_t t0, t1, t2, t3;
};

Four four_point(int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t c0, int32_t c1,
                int32_t c2, int32_t round)
{
    // The rounding term goes into both even sums, t0 and t2, so each of the four outputs receives
    // it exactly once.
    const int32_t t0 = wadd(wmul(wadd(a0, a2), c0), round);
    const int32_t t2 = wadd(wmul(wsub(a0, a2), c0), round);
    const int32_t t1 = wadd(wmul(a1, c1), wmul(a3, c2));
    const int32_t t3 = wsub(wmul(a1, c2), wmul(a3, c1));
    return {wadd(t0, t1), wadd(t2, t3), wsub(t2, t3), wsub(t0, t1)};
}

void row4(int16_t *r)
{
    const Four f = four_point(r[0], r[1], r[2], r[3], 23170, 30274, 12540, 1024);
    r[0] = low16(f.t0 >> 11);
    r[1] = low16(f.t1 >> 11);
    r[2] = low16(f.t2 >> 11);
    r[3] = low16(f.t3 >> 11);
}

// Column x over the rows first, first + step, ... (four of them), added to
// (Add) or written into the pixel rows first, first + step, ...
template <bool Add>
void col4(uint8_t *dest, ptrdiff_t line_size, const int16_t *block, int x, int first, int step,
          int32_t c0, int32_t c1, int32_t c2)
{
    // With first 1 and step 2 this reads coefficient rows 1, 3, 5 and 7 and fills the picture rows
    // of the same numbers.
    const int16_t *c = block + 8 * first + x;
    const Four f = four_point(c[0], c[8 * step], c[16 * step], c[24 * step], c0, c1, c2, 65536);
    const int32_t y[4] = {f.t0 >> 17, f.t1 >> 17, f.t2 >> 17, f.t3 >> 17};
    for (int k = 0; k < 4; k++) {
        uint8_t *p = dest + (first + k * step) * line_size + x;
        *p = static_cast<uint8_t>(clip_int(Add ? *p + y[k] : y[k], 0, 255));
    }
}

} // namespace

void kr_simple_idct_8(int16_t *block)
{
    idct_inplace<Group8>(block);
}
void kr_simple_idct_put_8(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_pixels<Group8, false>(dest, line_size, block);
}
void kr_simple_idct_add_8(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_pixels<Group8, true>(dest, line_size, block);
}
void kr_simple_idct_10(int16_t *block)
{
    idct_inplace<Group10>(block);
}
void kr_simple_idct_put_10(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_pixels<Group10, false>(dest, line_size, block);
}
void kr_simple_idct_add_10(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_pixels<Group10, true>(dest, line_size, block);
}
void kr_simple_idct_12(int16_t *block)
{
    idct_inplace<Group12>(block);
}
void kr_simple_idct_put_12(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_pixels<Group12, false>(dest, line_size, block);
}
void kr_simple_idct_add_12(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_pixels<Group12, true>(dest, line_size, block);
}
void kr_simple_idct_put_10_int32(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    // Group10Int32 makes idct_pixels treat the block as 256 bytes, so a real int16_t[64] would be
    // overrun.
    idct_pixels<Group10Int32, false>(dest, line_size, block);
}

void kr_simple_idct_field_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    // Replaces each pair of rows by its sum and difference, which leaves one field's coefficients
    // in the even rows and the other's in the odd rows.
    for (int k = 0; k < 4; k++) {
        int16_t *r0 = block + 16 * k, *r1 = r0 + 8;
        for (int j = 0; j < 8; j++) {
            const int32_t s = r0[j], d = r1[j];
            r0[j] = low16(s + d);
            r1[j] = low16(s - d);
        }
    }
    for (int r = 0; r < 8; r++)
        row_pass<Group8>(block + 8 * r);
    // These weights are the 2896, 3784 and 1567 of the other forms divided by sqrt(2), which
    // offsets the unscaled sum and difference above. A lone DC of 8 becomes 8 in rows 0 and 1, 64
    // after row_pass, and (64 * 2048 + 65536) >> 17 = 1 in the picture.
    for (int x = 0; x < 8; x++)
        for (int p = 0; p < 2; p++)
            col4<false>(dest, line_size, block, x, p, 2, 2048, 2676, 1108);
}

void kr_simple_idct_add_w8h4(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    // Only the top four coefficient rows take part; the others are neither read nor changed.
    for (int r = 0; r < 4; r++)
        row_pass<Group8>(block + 8 * r);
    for (int x = 0; x < 8; x++)
        col4<true>(dest, line_size, block, x, 0, 1, 2896, 3784, 1567);
}

void kr_simple_idct_add_w4h8(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    // Columns 4 to 7 are ignored. A lone DC of 8 leaves row4 as 91 where row_pass gives 64, the
    // factor of sqrt(2) that halving the width calls for.
    for (int r = 0; r < 8; r++)
        row4(block + 8 * r);
    for (int x = 0; x < 4; x++) {
        int32_t y[8];
        col_pass<Group8>(block + x, y);
        for (int k = 0; k < 8; k++) {
            uint8_t *p = dest + k * line_size + x;
            *p = static_cast<uint8_t>(clip_int(*p + y[k], 0, 255));
        }
    }
}

void kr_simple_idct_add_w4h4(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    for (int r = 0; r < 4; r++)
        row4(block + 8 * r);
    for (int x = 0; x < 4; x++)
        col4<true>(dest, line_size, block, x, 0, 1, 2896, 3784, 1567);
}
