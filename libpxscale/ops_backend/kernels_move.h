// Portable kernels that move, rearrange and reinterpret data: read, write,
// byte swap, swizzle, unpack, pack, shifts and clear, as templates over the
// element type and the op's shape. Internal to the table files.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libpxscale/ops_backend/ops_backend.h"

namespace {

constexpr int kBlock = PXS_OPS_C_BLOCK;

inline void next_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    impl->cont(it, impl + 1, x, y, z, w);
}

// Component bit sets, x = bit 0 ... w = bit 3.
constexpr unsigned kX = 1, kY = 2, kZ = 4, kW = 8;
constexpr unsigned kXW = kX | kW, kXYZ = kX | kY | kZ, kXYZW = 15;

// ------------------------------------------------------------ read, write

template <typename T, int N>
void read_planar(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    void *c[4] = {x, y, z, w};
    for (int i = 0; i < N; i++)
        memcpy(c[i], it->in[i], kBlock * sizeof(T));
    next_kernel(it, impl, x, y, z, w);
    for (int i = 0; i < N; i++)
        it->in[i] += kBlock * sizeof(T);
}

template <typename T, int N>
void read_packed(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *c[4] = {static_cast<T *>(x), static_cast<T *>(y), static_cast<T *>(z),
               static_cast<T *>(w)};
    T buf[kBlock * N];
    memcpy(buf, it->in[0], sizeof(buf));
    for (int p = 0; p < kBlock; p++)
        for (int j = 0; j < N; j++)
            c[j][p] = buf[p * N + j];
    next_kernel(it, impl, x, y, z, w);
    it->in[0] += sizeof(buf);
}

// Two 4-bit pixels per byte, the first in the high nibble.
inline void read_nibbles(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    uint8_t *dst = static_cast<uint8_t *>(x);
    const uint8_t *src = it->in[0];
    for (int k = 0; k < kBlock / 2; k++) {
        dst[2 * k] = src[k] >> 4;
        dst[2 * k + 1] = src[k] & 15;
    }
    next_kernel(it, impl, x, y, z, w);
    it->in[0] += kBlock / 2;
}

// Eight 1-bit pixels per byte, most significant bit first.
inline void read_bits(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    uint8_t *dst = static_cast<uint8_t *>(x);
    const uint8_t *src = it->in[0];
    for (int k = 0; k < kBlock / 8; k++)
        for (int m = 0; m < 8; m++)
            dst[8 * k + m] = (src[k] >> (7 - m)) & 1;
    next_kernel(it, impl, x, y, z, w);
    it->in[0] += kBlock / 8;
}

template <typename T, int N>
void write_planar(PXOpIter *it, const PXOpImpl *, void *x, void *y, void *z, void *w)
{
    const void *c[4] = {x, y, z, w};
    for (int i = 0; i < N; i++) {
        memcpy(it->out[i], c[i], kBlock * sizeof(T));
        it->out[i] += kBlock * sizeof(T);
    }
}

template <typename T, int N>
void write_packed(PXOpIter *it, const PXOpImpl *, void *x, void *y, void *z, void *w)
{
    const T *c[4] = {static_cast<const T *>(x), static_cast<const T *>(y),
                     static_cast<const T *>(z), static_cast<const T *>(w)};
    T buf[kBlock * N];
    for (int p = 0; p < kBlock; p++)
        for (int j = 0; j < N; j++)
            buf[p * N + j] = c[j][p];
    memcpy(it->out[0], buf, sizeof(buf));
    it->out[0] += sizeof(buf);
}

// Each pixel is masked to its field: the pixels of a line's last block that
// lie past the frame come from line padding, hold anything, and share their
// byte with visible pixels.
inline void write_nibbles(PXOpIter *it, const PXOpImpl *, void *x, void *, void *, void *)
{
    const uint8_t *src = static_cast<const uint8_t *>(x);
    for (int k = 0; k < kBlock / 2; k++)
        it->out[0][k] = uint8_t(((src[2 * k] & 15) << 4) | (src[2 * k + 1] & 15));
    it->out[0] += kBlock / 2;
}

inline void write_bits(PXOpIter *it, const PXOpImpl *, void *x, void *, void *, void *)
{
    const uint8_t *src = static_cast<const uint8_t *>(x);
    for (int k = 0; k < kBlock / 8; k++) {
        unsigned b = 0;
        for (int m = 0; m < 8; m++)
            b |= unsigned(src[8 * k + m] & 1) << (7 - m);
        it->out[0][k] = uint8_t(b);
    }
    it->out[0] += kBlock / 8;
}

// -------------------------------------------------------------- byte swap

template <typename T>
T swap_bytes(T v)
{
    if constexpr (sizeof(T) == 2)
        return T((v << 8) | (v >> 8));
    else
        return T(__builtin_bswap32(v));
}

template <typename T, unsigned Comps>
void swap_bytes_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *c[4] = {static_cast<T *>(x), static_cast<T *>(y), static_cast<T *>(z),
               static_cast<T *>(w)};
    for (int i = 0; i < 4; i++) {
        if (Comps & (1u << i)) {
            for (int p = 0; p < kBlock; p++)
                c[i][p] = swap_bytes(c[i][p]);
        }
    }
    next_kernel(it, impl, x, y, z, w);
}

// ---------------------------------------------------------------- swizzle

// A permutation moves no data: the arrays are handed on in the new order.
template <int I0, int I1, int I2, int I3>
void swizzle_permute(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    void *c[4] = {x, y, z, w};
    next_kernel(it, impl, c[I0], c[I1], c[I2], c[I3]);
}

// A swizzle that repeats x copies it into two arrays whose contents are
// dead (A and B), then hands the arrays on as P0..P3.
template <typename T, int A, int B, int P0, int P1, int P2, int P3>
void swizzle_repeat(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    void *c[4] = {x, y, z, w};
    memcpy(c[A], x, kBlock * sizeof(T));
    memcpy(c[B], x, kBlock * sizeof(T));
    next_kernel(it, impl, c[P0], c[P1], c[P2], c[P3]);
}

// ----------------------------------------------------------- unpack, pack

constexpr uint32_t field_mask(int bits)
{
    return bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
}

// The top field is masked like the others, as the value analysis assumes:
// a stray bit above the fields must not escape into x.
template <typename T, int A, int B, int C, int D>
void unpack_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *cx = static_cast<T *>(x), *cy = static_cast<T *>(y), *cz = static_cast<T *>(z),
      *cw = static_cast<T *>(w);
    for (int p = 0; p < kBlock; p++) {
        const uint32_t v = cx[p];
        cx[p] = T((v >> (B + C + D)) & field_mask(A));
        cy[p] = T((v >> (C + D)) & field_mask(B));
        cz[p] = T((v >> D) & field_mask(C));
        if constexpr (D > 0)
            cw[p] = T(v & field_mask(D));
    }
    next_kernel(it, impl, x, y, z, w);
}

template <typename T, int A, int B, int C, int D>
void pack_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *cx = static_cast<T *>(x);
    const T *cy = static_cast<const T *>(y), *cz = static_cast<const T *>(z),
            *cw = static_cast<const T *>(w);
    for (int p = 0; p < kBlock; p++) {
        uint32_t v = (uint32_t(cx[p]) << (B + C + D)) | (uint32_t(cy[p]) << (C + D)) |
                     (uint32_t(cz[p]) << D);
        if constexpr (D > 0)
            v |= cw[p];
        cx[p] = T(v);
    }
    next_kernel(it, impl, x, y, z, w);
}

// ----------------------------------------------------------------- shifts

// Every component is shifted whatever the entry's pattern says; a shift by
// the element width or more gives 0 (never an undefined shift).
template <typename T, bool Left>
void shift_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    const unsigned n = impl->priv.u8[0];
    T *c[4] = {static_cast<T *>(x), static_cast<T *>(y), static_cast<T *>(z),
               static_cast<T *>(w)};
    if (n >= sizeof(T) * 8) {
        for (int i = 0; i < 4; i++)
            memset(c[i], 0, kBlock * sizeof(T));
    } else {
        for (int i = 0; i < 4; i++)
            for (int p = 0; p < kBlock; p++)
                c[i][p] = Left ? T(uint32_t(c[i][p]) << n) : T(uint32_t(c[i][p]) >> n);
    }
    next_kernel(it, impl, x, y, z, w);
}

// ------------------------------------------------------------------ clear

template <typename T>
T priv_value(const PXOpPriv &priv, int i)
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return priv.u8[i];
    else if constexpr (std::is_same_v<T, uint16_t>)
        return priv.u16[i];
    else if constexpr (std::is_same_v<T, uint32_t>)
        return priv.u32[i];
    else
        return priv.f32[i];
}

template <typename T, unsigned Comps>
void clear_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *c[4] = {static_cast<T *>(x), static_cast<T *>(y), static_cast<T *>(z),
               static_cast<T *>(w)};
    for (int i = 0; i < 4; i++) {
        if (Comps & (1u << i)) {
            const T v = priv_value<T>(impl->priv, i);
            for (int p = 0; p < kBlock; p++)
                c[i][p] = v;
        }
    }
    next_kernel(it, impl, x, y, z, w);
}

}  // namespace
