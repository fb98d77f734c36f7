// Portable float kernels: linear maps specialised by the matrix entries
// they evaluate, and ordered dithering by matrix size. Internal to the
// table files.
#pragma once

#include <cstdint>
#include <cstring>

#include "libpxscale/ops_backend/kernels_move.h"

namespace {

constexpr bool mask_has(uint32_t mask, int row, int col)
{
    return (mask >> (5 * row + col)) & 1;
}

// One row of a linear map: the terms kept by the mask, taken in the fixed
// order m_r0 x, k_r, m_r1 y, m_r2 z, m_r3 w and added left to right, each
// product and sum rounded on its own.
template <uint32_t Mask, int R>
float linear_row(const float *m, float x, float y, float z, float w)
{
    float acc = 0.0f;
    bool first = true;
    auto add = [&](float term) {
        acc = first ? term : acc + term;
        first = false;
    };
    if constexpr (mask_has(Mask, R, 0))
        add(m[4 * R + 0] * x);
    if constexpr (mask_has(Mask, R, 4))
        add(m[16 + R]);
    if constexpr (mask_has(Mask, R, 1))
        add(m[4 * R + 1] * y);
    if constexpr (mask_has(Mask, R, 2))
        add(m[4 * R + 2] * z);
    if constexpr (mask_has(Mask, R, 3))
        add(m[4 * R + 3] * w);
    return acc;
}

constexpr bool row_used(uint32_t mask, int row)
{
    return (mask >> (5 * row)) & 31;
}

// The private data points at 20 floats: the 4 x 4 factors row by row, then
// the four offsets. Rows the mask does not touch pass through.
template <uint32_t Mask>
void linear_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    const float *m = static_cast<const float *>(impl->priv.ptr);
    float *cx = static_cast<float *>(x), *cy = static_cast<float *>(y),
          *cz = static_cast<float *>(z), *cw = static_cast<float *>(w);
    for (int p = 0; p < kBlock; p++) {
        const float vx = cx[p], vy = cy[p], vz = cz[p], vw = cw[p];
        if constexpr (row_used(Mask, 0))
            cx[p] = linear_row<Mask, 0>(m, vx, vy, vz, vw);
        if constexpr (row_used(Mask, 1))
            cy[p] = linear_row<Mask, 1>(m, vx, vy, vz, vw);
        if constexpr (row_used(Mask, 2))
            cz[p] = linear_row<Mask, 2>(m, vx, vy, vz, vw);
        if constexpr (row_used(Mask, 3))
            cw[p] = linear_row<Mask, 3>(m, vx, vy, vz, vw);
    }
    next_kernel(it, impl, x, y, z, w);
}

// A 1 x 1 matrix always holds 1/2: the truncating conversion that follows
// then rounds to nearest.
inline void dither_half(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    float *c[4] = {static_cast<float *>(x), static_cast<float *>(y), static_cast<float *>(z),
                   static_cast<float *>(w)};
    for (int i = 0; i < 4; i++)
        for (int p = 0; p < kBlock; p++)
            c[i][p] += 0.5f;
    next_kernel(it, impl, x, y, z, w);
}

// The table's rows hold at least 32 values (repeated when the matrix is
// narrower), so a block adds one contiguous run without wrapping.
template <int SizeLog2>
void dither_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    constexpr int size = 1 << SizeLog2;
    constexpr int stride = size > kBlock ? size : kBlock;
    const float *table = static_cast<const float *>(impl->priv.ptr);
    float *c[4] = {static_cast<float *>(x), static_cast<float *>(y), static_cast<float *>(z),
                   static_cast<float *>(w)};
    const int col = it->x & (size - 1);
    for (int i = 0; i < 4; i++) {
        const int off = impl->priv.i8[8 + i];
        if (off < 0)
            continue;
        const float *row = table + ((it->y + off) & (size - 1)) * stride + col;
        for (int p = 0; p < kBlock; p++)
            c[i][p] += row[p];
    }
    next_kernel(it, impl, x, y, z, w);
}

}  // namespace
