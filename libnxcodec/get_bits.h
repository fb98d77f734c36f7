// Bit reader: reads a byte buffer most significant bit first.
//
// Reads are never checked against the end of the data. Instead the
// position is clamped to 8 bits past the end, and every input buffer is
// followed by NX_INPUT_BUFFER_PADDING_SIZE zero bytes, so a read is one
// unaligned load, a shift and a minimum. Callers detect overreading with
// kr_br_left() going negative.
#pragma once

#include <cstdint>

#include "libnxcodec/defs.h"
#include "libnxcodec/golomb.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"

struct KRBitReader {
    const uint8_t *data;
    uint32_t bit_pos;  // next bit, counted from the MSB of data[0]
    int32_t bit_size;  // valid bits
    int32_t bit_limit; // bit_size + 8: the furthest bit_pos may go
};

// Zeros a failed reader points at, so that a stray read stays harmless.
inline constexpr uint8_t kr_br_empty_data[NX_INPUT_BUFFER_PADDING_SIZE] = {};

// Largest bit count accepted: keeps bit_pos + 512 and bit_limit in range.
#define KR_BR_MAX_BITS (INT32_MAX - 512 - 1)

inline int kr_br_init(KRBitReader *br, const uint8_t *data, int bit_count)
{
    if (bit_count < 0 || bit_count > KR_BR_MAX_BITS || !data) {
        br->data = kr_br_empty_data;
        br->bit_size = 0;
        br->bit_limit = 8;
        br->bit_pos = 0;
        return NXERROR_INVALIDDATA;
    }
    br->data = data;
    br->bit_size = bit_count;
    br->bit_limit = bit_count + 8;
    br->bit_pos = 0;
    return 0;
}

inline int kr_br_init8(KRBitReader *br, const uint8_t *data, int byte_count)
{
    if (byte_count > INT32_MAX / 8 || byte_count < 0)
        return kr_br_init(br, data, -1);
    return kr_br_init(br, data, byte_count * 8);
}

// The 64 bits starting at bit_pos (exact; the load stays inside the padding
// because bit_pos never exceeds bit_limit).
inline uint64_t kr_br_window64(const KRBitReader *br)
{
    return NX_RB64(br->data + (br->bit_pos >> 3)) << (br->bit_pos & 7);
}

// The 32 bits starting at bit_pos.
inline uint32_t kr_br_window32(const KRBitReader *br)
{
    return (uint32_t)(kr_br_window64(br) >> 32);
}

inline void kr_br_skip(KRBitReader *br, int n)
{
    uint32_t pos = br->bit_pos + (uint32_t)n;
    uint32_t limit = (uint32_t)br->bit_limit;
    br->bit_pos = pos < limit ? pos : limit;
}

inline void kr_br_skip_long(KRBitReader *br, int n)
{
    int64_t lo = -(int64_t)br->bit_pos;
    int64_t hi = (int64_t)br->bit_limit - br->bit_pos;
    int64_t step = n < lo ? lo : n > hi ? hi : n;
    br->bit_pos = (uint32_t)((int64_t)br->bit_pos + step);
}

// Next n bits, 1 <= n <= 25 (the 64-bit load keeps up to 32 exact).
inline unsigned kr_br_peek(const KRBitReader *br, int n)
{
    return (unsigned)(kr_br_window64(br) >> (64 - n));
}

inline unsigned kr_br_read(KRBitReader *br, int n)
{
    unsigned v = kr_br_peek(br, n);
    kr_br_skip(br, n);
    return v;
}

// Next n bits, 1 <= n <= 25, sign-extended from the field's top bit.
inline int kr_br_read_signed(KRBitReader *br, int n)
{
    int v = (int)((int64_t)kr_br_window64(br) >> (64 - n));
    kr_br_skip(br, n);
    return v;
}

inline unsigned kr_br_read1(KRBitReader *br)
{
    uint32_t pos = br->bit_pos;
    unsigned v = (br->data[pos >> 3] >> (7 - (pos & 7))) & 1;
    br->bit_pos = pos + (pos < (uint32_t)br->bit_limit);
    return v;
}

// Next n bits, 0 <= n <= 32, without moving.
inline uint32_t kr_br_peek_long(const KRBitReader *br, int n)
{
    if (!n)
        return 0;
    return (uint32_t)(kr_br_window64(br) >> (64 - n));
}

inline uint32_t kr_br_read_long(KRBitReader *br, int n)
{
    if (!n)
        return 0;
    uint32_t v = kr_br_peek_long(br, n);
    kr_br_skip(br, n);
    return v;
}

inline int kr_br_count(const KRBitReader *br) { return (int)br->bit_pos; }

inline int kr_br_left(const KRBitReader *br)
{
    return br->bit_size - (int)br->bit_pos;
}

inline void kr_br_align(KRBitReader *br)
{
    kr_br_skip(br, (int)(-br->bit_pos & 7));
}

// Consumes the Exp-Golomb code at the top of the window w by its 9-bit
// prefix and returns that prefix for the value tables.
inline unsigned kr_br_golomb_prefix9(KRBitReader *br, uint32_t w)
{
    unsigned p = w >> 23;
    kr_br_skip(br, kr_golomb_len_table[p]);
    return p;
}

// Unsigned Exp-Golomb code known to be below 31: one 9-bit lookup. Longer
// codes give 31 or 32.
inline unsigned kr_br_read_ue31(KRBitReader *br)
{
    return kr_golomb_ue_table[kr_br_golomb_prefix9(br, kr_br_window32(br))];
}

// Unsigned Exp-Golomb code of up to 25 bits (values up to 8190); longer
// codes are consumed and give NXERROR_INVALIDDATA.
inline int kr_br_read_ue(KRBitReader *br)
{
    uint32_t w = kr_br_window32(br);
    if (w >= 1u << 27)
        return kr_golomb_ue_table[kr_br_golomb_prefix9(br, w)];
    int log2 = 31 - __builtin_clz(w | 1);
    int s = 2 * log2 - 31;
    kr_br_skip(br, 32 - s);
    if (s < 7)
        return NXERROR_INVALIDDATA;
    return (int)(w >> s) - 1;
}

// Unsigned Exp-Golomb code of up to 31 leading zeros (values up to
// 2^32 - 2).
inline uint32_t kr_br_read_ue_long(KRBitReader *br)
{
    int z = __builtin_clz(kr_br_window32(br) | 1);
    kr_br_skip_long(br, z);
    return kr_br_read_long(br, z + 1) - 1;
}

// Signed Exp-Golomb code of up to 31 leading zeros.
inline int kr_br_read_se(KRBitReader *br)
{
    uint32_t w = kr_br_window32(br);
    if (w >= 1u << 27)
        return kr_golomb_se_table[kr_br_golomb_prefix9(br, w)];
    int z = __builtin_clz(w | 1);
    kr_br_skip(br, z);
    uint32_t v = kr_br_read_long(br, z + 1);
    return (v & 1) ? -(int)(v >> 1) : (int)(v >> 1);
}

// Reads bits until one equals stop_bit (consumed) or max bits were read;
// returns how many bits differed from stop_bit. Past bit_limit every bit
// reads as a padding zero, so one 64-bit window gives the same answer as
// reading bit by bit.
inline int kr_br_read_unary(KRBitReader *br, int stop_bit, int max)
{
    if (max <= 0)
        return 0;
    if (max <= 63) {
        uint64_t w = kr_br_window64(br);
        if (!stop_bit)
            w = ~w;
        int d = w ? __builtin_clzll(w) : 64;
        if (d >= max) {
            kr_br_skip(br, max);
            return max;
        }
        kr_br_skip(br, d + 1);
        return d;
    }
    int n = 0;
    while (n < max && kr_br_read1(br) != (unsigned)stop_bit)
        n++;
    return n;
}
