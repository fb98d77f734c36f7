// Additive lagged-Fibonacci generator (lags 24 and 55 over a ring of 64
// words): fast, reproducible, not for cryptography. Plus normally
// distributed pairs from its outputs.
#pragma once

#include <cstdint>

struct NXLFG {
    uint32_t state[64];  // ring of past outputs
    int32_t index;       // outputs drawn so far, used modulo 64
};

// Seeds from a 32-bit seed through MD5; the index becomes 0.
void nx_lfg_init(NXLFG *c, uint32_t seed);

// Seeds from a block of data through CRC-32. Returns 0, or NXERROR(EINVAL)
// with the generator unchanged when length exceeds 33554431.
int nx_lfg_init_from_data(NXLFG *c, const uint8_t *data, uint32_t length);

// The next output.
inline uint32_t nx_lfg_get(NXLFG *c)
{
    const uint32_t a = c->state[(c->index - 24) & 63];
    const uint32_t b = c->state[(c->index - 55) & 63];
    const uint32_t v = a + b;
    c->state[c->index & 63] = v;
    c->index++;
    return v;
}

// Stores two independent normally distributed values (mean 0, variance 1).
void nx_bmg_get(NXLFG *lfg, double out[2]);
