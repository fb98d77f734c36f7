// Tables converting IEEE half-precision values to single-precision bits.
#pragma once

#include <cstdint>

struct KRHalf2FloatTables {
    uint32_t mantissatable[3072];
    uint32_t exponenttable[64];
    uint16_t offsettable[64];
};

void kr_init_half2float_tables(KRHalf2FloatTables *t);

// Single-precision bit pattern of the half value h; infinities stay
// infinities and NaNs become quiet NaNs.
inline uint32_t kr_half2float(const KRHalf2FloatTables *t, uint16_t h)
{
    return t->mantissatable[t->offsettable[h >> 10] + (h & 0x3FF)] + t->exponenttable[h >> 10];
}
