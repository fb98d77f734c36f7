// Half-to-single conversion tables: one lookup for the mantissa (indexed
// through the exponent's offset) plus one for the exponent and sign.
#include "libnxutil/half2float.h"

namespace {

// Normalises the subnormal half mantissa i into single-precision bits.
uint32_t convert_mantissa(uint32_t i)
{
    uint32_t m = i << 13;
    uint32_t e = 0;
    while (!(m & 0x00800000)) {
        e -= 0x00800000;
        m <<= 1;
    }
    m &= ~0x00800000u;
    e += 0x38800000;
    return m | e;
}

} // namespace

void kr_init_half2float_tables(KRHalf2FloatTables *t)
{
    t->mantissatable[0] = 0;
    for (uint32_t i = 1; i < 1024; i++)
        t->mantissatable[i] = convert_mantissa(i);
    for (uint32_t i = 1024; i < 2048; i++)
        t->mantissatable[i] = 0x38000000 + ((i - 1024) << 13);
    // Infinities and NaNs: the same mantissas, NaNs made quiet.
    for (uint32_t i = 2048; i < 3072; i++)
        t->mantissatable[i] = t->mantissatable[i - 1024] | 0x400000;
    t->mantissatable[2048] = t->mantissatable[1024];

    t->exponenttable[0] = 0;
    for (uint32_t i = 1; i < 31; i++)
        t->exponenttable[i] = i << 23;
    t->exponenttable[31] = 0x47800000;
    t->exponenttable[32] = 0x80000000;
    for (uint32_t i = 33; i < 63; i++)
        t->exponenttable[i] = 0x80000000 + ((i - 32) << 23);
    t->exponenttable[63] = 0xC7800000;

    for (int i = 0; i < 64; i++)
        t->offsettable[i] = 1024;
    t->offsettable[0] = 0;
    t->offsettable[32] = 0;
    t->offsettable[31] = 2048;
    t->offsettable[63] = 2048;
}
