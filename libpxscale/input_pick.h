// The one loop of the readers that pick a component from a fixed place of
// each pixel or group and move it to the low bits of an element.
#pragma once

#include <cstdint>
#include <cstring>

#include "libnxutil/intreadwrite.h"

namespace pxs_pick {

enum class Kind { U8, LE16, BE16, LE32 };

// Element i is (load(src + step * i + offset) >> shift) & mask, read from
// source argument `arg` (0: plane 0, 1: plane 1, 2: plane 2).
struct Comp {
    int arg;
    int step;
    int offset;
    Kind kind;
    int shift = 0;
    uint32_t mask = 0xffffffffu;
    // An 8-bit alpha widened to a 14-bit line: 255 reaches 16383.
    bool alpha14 = false;
};

template <Comp C>
uint32_t load(const uint8_t *src, int i)
{
    const uint8_t *p = src + C.step * i + C.offset;
    switch (C.kind) {
    case Kind::U8: return p[0];
    case Kind::LE16: return nx_rl16(p);
    case Kind::BE16: return nx_rb16(p);
    case Kind::LE32: return nx_rl32(p);
    }
    return 0;
}

template <Comp C>
void put(uint8_t *dst, int i, const uint8_t *src)
{
    uint32_t v = (load<C>(src, i) >> C.shift) & C.mask;
    if constexpr (C.alpha14)
        v = (v << 6) | (v >> 2);
    if constexpr (C.kind == Kind::U8 && !C.alpha14) {
        dst[i] = static_cast<uint8_t>(v);
    } else {
        const uint16_t e = static_cast<uint16_t>(v);
        std::memcpy(dst + 2 * i, &e, 2);
    }
}

template <Comp C>
const uint8_t *pick(const uint8_t *s0, const uint8_t *s1, const uint8_t *s2)
{
    return C.arg == 0 ? s0 : C.arg == 1 ? s1 : s2;
}

template <Comp C>
void one_reader(uint8_t *dst, const uint8_t *s0, const uint8_t *s1, const uint8_t *s2, int width,
                uint32_t *, void *)
{
    const uint8_t *src = pick<C>(s0, s1, s2);
    for (int i = 0; i < width; i++)
        put<C>(dst, i, src);
}

template <Comp U, Comp V>
void pair_reader(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *s0, const uint8_t *s1,
                 const uint8_t *s2, int width, uint32_t *, void *)
{
    const uint8_t *su = pick<U>(s0, s1, s2), *sv = pick<V>(s0, s1, s2);
    for (int i = 0; i < width; i++) {
        put<U>(dst_u, i, su);
        put<V>(dst_v, i, sv);
    }
}

}  // namespace pxs_pick
