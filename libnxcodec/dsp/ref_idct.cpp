// Reference integer inverse DCT. Each pass skips multiplications by zero
// inputs, and several of those sparse paths use weights one off the general
// ones; the result must reproduce them, so the weights are chosen here by
// the pattern of non-zero odd inputs.
#include "libnxcodec/dsp/ref_idct.h"

#include "libnxcodec/dsp/dct_wrap.h"
#include "libnxcodec/dsp/idctdsp.h"

namespace {

// Rows O3, O2, O1, O0; columns d1, d3, d5, d7.
constexpr int32_t kOdd[4][4] = {
    {11363, 9633, 6437, 2260},
    {9633, -2259, -11362, -6436},
    {6437, -11362, 2261, 9633},
    {2260, -6436, 9633, -11363},
};

struct Replace {
    int sum, input;  // indices into kOdd
    int32_t weight;
};

// The weights that replace matrix entries when exactly one or two odd
// inputs are non-zero, by mask (bit 0 d1, bit 1 d3, bit 2 d5, bit 3 d7).
struct Pattern {
    int count;
    Replace r[4];
};

constexpr Pattern kPatterns[16] = {
    /* 0 */ {0, {}},
    /* d1 */ {1, {{2, 0, 6436}}},
    /* d3 */ {2, {{1, 1, -2260}, {2, 1, -11363}}},
    /* d1 d3 */ {4, {{1, 1, -2260}, {2, 0, 6436}, {2, 1, -11363}, {3, 0, 2261}}},
    /* d5 */ {3, {{0, 2, 6436}, {1, 2, -11363}, {2, 2, 2260}}},
    /* d1 d5 */ {4, {{0, 0, 11362}, {0, 2, 6436}, {2, 0, 6436}, {2, 2, 2260}}},
    /* d3 d5 */ {4, {{1, 1, -2261}, {1, 2, -11363}, {2, 1, -11363}, {2, 2, 2260}}},
    /* d1 d3 d5 */ {0, {}},
    /* d7 */ {0, {}},
    /* d1 d7 */ {1, {{0, 0, 11362}}},
    /* d3 d7 */ {2, {{1, 1, -2260}, {3, 3, -11362}}},
    /* d1 d3 d7 */ {0, {}},
    /* d5 d7 */ {1, {{3, 3, -11362}}},
    /* others: three or four inputs */ {0, {}},
    {0, {}},
    {0, {}},
};

// z0..z7 of the one-dimensional transform, before rounding and shift.
void transform_1d(const int32_t d[8], int32_t z[8])
{
    const int32_t t0 = wmul(wadd(d[0], d[4]), 8192), t1 = wmul(wsub(d[0], d[4]), 8192);
    const int32_t p = wadd(wmul(10703, d[2]), wmul(4433, d[6]));
    int32_t q;
    if (d[2] && d[6])
        q = wsub(wmul(4433, d[2]), wmul(10704, d[6]));
    else if (d[6])
        q = wmul(-10703, d[6]);
    else
        q = wmul(4433, d[2]);
    const int32_t e10 = wadd(t0, p), e13 = wsub(t0, p), e11 = wadd(t1, q), e12 = wsub(t1, q);

    const int32_t in[4] = {d[1], d[3], d[5], d[7]};
    const int mask = (in[0] != 0) | (in[1] != 0) << 1 | (in[2] != 0) << 2 | (in[3] != 0) << 3;
    int32_t w[4][4];
    for (int s = 0; s < 4; s++)
        for (int i = 0; i < 4; i++)
            w[s][i] = kOdd[s][i];
    const Pattern &pat = kPatterns[mask];
    for (int k = 0; k < pat.count; k++)
        w[pat.r[k].sum][pat.r[k].input] = pat.r[k].weight;
    int32_t o[4];
    for (int s = 0; s < 4; s++) {
        int32_t acc = 0;
        for (int i = 0; i < 4; i++)
            acc = wadd(acc, wmul(w[s][i], in[i]));
        o[s] = acc;
    }
    // o[0] = O3, o[1] = O2, o[2] = O1, o[3] = O0
    z[0] = wadd(e10, o[0]);
    z[1] = wadd(e11, o[1]);
    z[2] = wadd(e12, o[2]);
    z[3] = wadd(e13, o[3]);
    z[4] = wsub(e13, o[3]);
    z[5] = wsub(e12, o[2]);
    z[6] = wsub(e11, o[1]);
    z[7] = wsub(e10, o[0]);
}

// Even part alone, for the 4-point transform: E10, E11, E12, E13.
void even_1d(int32_t d0, int32_t d2, int32_t d4, int32_t d6, int32_t e[4])
{
    const int32_t in[8] = {d0, 0, d2, 0, d4, 0, d6, 0};
    int32_t z[8];
    transform_1d(in, z);
    e[0] = z[0];
    e[1] = z[1];
    e[2] = z[2];
    e[3] = z[3];
}

void clamp_put_corner(const int16_t *block, uint8_t *dest, ptrdiff_t line_size, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            dest[y * line_size + x] = static_cast<uint8_t>(clip_int(block[8 * y + x], 0, 255));
}

void clamp_add_corner(const int16_t *block, uint8_t *dest, ptrdiff_t line_size, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            uint8_t *p = dest + y * line_size + x;
            *p = static_cast<uint8_t>(clip_int(*p + block[8 * y + x], 0, 255));
        }
}

} // namespace

void kr_ref_idct_8x8(int16_t *block)
{
    for (int r = 0; r < 8; r++) {
        int16_t *row = block + 8 * r;
        if (!(row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7])) {
            if (row[0]) {
                const int16_t v = low16(wmul(row[0], 4));
                for (int i = 0; i < 8; i++)
                    row[i] = v;
            }
            continue;
        }
        // Positions hold frequencies 0 2 4 6 1 3 5 7.
        const int32_t d[8] = {row[0], row[4], row[1], row[5], row[2], row[6], row[3], row[7]};
        int32_t z[8];
        transform_1d(d, z);
        for (int k = 0; k < 8; k++)
            row[k] = low16(wadd(z[k], 1024) >> 11);
    }
    for (int x = 0; x < 8; x++) {
        int32_t d[8], z[8];
        for (int k = 0; k < 8; k++)
            d[k] = block[8 * k + x];
        transform_1d(d, z);
        for (int k = 0; k < 8; k++)
            block[8 * k + x] = low16(wadd(z[k], 131072) >> 18);
    }
}

void kr_ref_idct_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    kr_ref_idct_8x8(block);
    kr_clamp_put_8x8(block, dest, line_size);
}

void kr_ref_idct_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    kr_ref_idct_8x8(block);
    kr_clamp_add_8x8(block, dest, line_size);
}

void kr_ref_idct_4x4(int16_t *block)
{
    block[0] = low16(block[0] + 4);
    for (int r = 0; r < 4; r++) {
        int16_t *row = block + 8 * r;
        if (!(row[1] | row[2] | row[3])) {
            if (row[0]) {
                const int16_t v = low16(wmul(row[0], 4));
                for (int i = 0; i < 4; i++)
                    row[i] = v;
            }
            continue;
        }
        int32_t e[4];
        even_1d(row[0], row[1], row[2], row[3], e);
        for (int k = 0; k < 4; k++)
            row[k] = low16(wadd(e[k], 1024) >> 11);
    }
    for (int x = 0; x < 4; x++) {
        int32_t e[4];
        even_1d(block[x], block[8 + x], block[16 + x], block[24 + x], e);
        for (int k = 0; k < 4; k++)
            block[8 * k + x] = low16(e[k] >> 18);
    }
}

void kr_ref_idct_4x4_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    kr_ref_idct_4x4(block);
    clamp_put_corner(block, dest, line_size, 4);
}

void kr_ref_idct_4x4_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    kr_ref_idct_4x4(block);
    clamp_add_corner(block, dest, line_size, 4);
}

void kr_ref_idct_2x2(int16_t *block)
{
    const int32_t s = low16(block[0] + 4);
    const int32_t p = s + block[1], m = s - block[1];
    const int32_t q = block[8] + block[9], r = block[8] - block[9];
    block[0] = low16((p + q) >> 3);
    block[1] = low16((m + r) >> 3);
    block[8] = low16((p - q) >> 3);
    block[9] = low16((m - r) >> 3);
}

void kr_ref_idct_2x2_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    kr_ref_idct_2x2(block);
    clamp_put_corner(block, dest, line_size, 2);
}

void kr_ref_idct_2x2_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    kr_ref_idct_2x2(block);
    clamp_add_corner(block, dest, line_size, 2);
}

void kr_ref_idct_1x1(int16_t *block)
{
    block[0] = low16((block[0] + 4) >> 3);
}

void kr_ref_idct_1x1_put(uint8_t *dest, ptrdiff_t, int16_t *block)
{
    dest[0] = static_cast<uint8_t>(clip_int((block[0] + 4) >> 3, 0, 255));
}

void kr_ref_idct_1x1_add(uint8_t *dest, ptrdiff_t, int16_t *block)
{
    dest[0] = static_cast<uint8_t>(clip_int(dest[0] + ((block[0] + 4) >> 3), 0, 255));
}
