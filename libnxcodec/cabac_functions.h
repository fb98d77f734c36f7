// CABAC decoding engine operations, inline for the macroblock parsers.
//
// Bytes at and past bytestream_end read as zero, so a damaged slice never
// makes the engine load beyond its buffer; the pointer itself still moves on,
// so the slice loop can see how far a slice overran its data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/cabac.h"

namespace kr_cabac_detail {

// The next 16 bits with a new marker below them, minus the old marker.
inline int fetch16(const KRCabacDecoder *c)
{
    const uint8_t *p = c->bytestream;
    const ptrdiff_t left = c->bytestream_end - p;
    int v = 0;
    if (left >= 2)
        v = (p[0] << 9) + (p[1] << 1);
    else if (left == 1)
        v = p[0] << 9;
    return v - 0xFFFF;
}

// Refill after a bypass or terminate bin: the marker sits at bit 16. The
// held form stops moving the pointer once it has reached the end, used
// inside long bypass runs so a damaged run cannot push it far past the end.
template <bool Held>
inline void refill(KRCabacDecoder *c)
{
    c->low += fetch16(c);
    if (!Held || c->bytestream < c->bytestream_end)
        c->bytestream += 2;
}

// Refill after a context-coded bin: the marker may sit at bit 16..23.
inline void refill_shifted(KRCabacDecoder *c)
{
    const int i =
        7 - kr_cabac_tables.norm_shift[(unsigned)(c->low ^ (c->low - 1)) >> 15];
    c->low += (int)((unsigned)fetch16(c) << i);
    c->bytestream += 2;
}

} // namespace kr_cabac_detail

// One context-coded bin; updates the context-state byte.
inline int kr_cabac_decode_decision(KRCabacDecoder *c, uint8_t *state)
{
    int s = *state;
    const unsigned lps = kr_cabac_tables.lps_range[(c->range >> 6) & 3][s];
    c->range -= lps;
    // All ones when the least probable symbol was coded.
    const int mask = ((int)(c->range << 17) - c->low - 1) >> 31;
    c->low -= (int)(c->range << 17) & mask;
    c->range += (lps - c->range) & (unsigned)mask;
    s ^= mask;
    *state = kr_cabac_tables.state_transition[128 + s];
    const int bit = s & 1;
    // The range is 2..510 here: the shift from its leading zeros, shorter
    // than a table load on the path from one bin to the next.
    const int shift = __builtin_clz(c->range) - 23;
    c->range <<= shift;
    c->low = (int)((unsigned)c->low << shift);
    if (!(c->low & 0xFFFF))
        kr_cabac_detail::refill_shifted(c);
    return bit;
}

namespace kr_cabac_detail {

template <bool Held>
inline int decode_bypass(KRCabacDecoder *c)
{
    c->low += c->low;
    if (!(c->low & 0xFFFF))
        refill<Held>(c);
    const int scaled = (int)(c->range << 17);
    if (c->low < scaled)
        return 0;
    c->low -= scaled;
    return 1;
}

} // namespace kr_cabac_detail

// One equiprobable bin.
inline int kr_cabac_decode_bypass(KRCabacDecoder *c)
{
    return kr_cabac_detail::decode_bypass<false>(c);
}

// As kr_cabac_decode_bypass, in a run that must not move the pointer far
// past the end of the data (escape suffixes).
inline int kr_cabac_decode_bypass_held(KRCabacDecoder *c)
{
    return kr_cabac_detail::decode_bypass<true>(c);
}

// As kr_cabac_decode_bypass, decided by arithmetic instead of a branch: for
// bins close to random (signs, suffixes), where the branch mispredicts.
inline int kr_cabac_decode_bypass_random(KRCabacDecoder *c)
{
    c->low += c->low;
    if (!(c->low & 0xFFFF))
        kr_cabac_detail::refill<false>(c);
    const int scaled = (int)(c->range << 17);
    const int one = c->low >= scaled;
    c->low -= scaled & -one;
    return one;
}

namespace kr_cabac_detail {

template <bool Held>
inline int decode_terminate(KRCabacDecoder *c)
{
    c->range -= 2;
    if (c->low < (int)(c->range << 17)) {
        const int shift = c->range < 0x100 ? 1 : 0;
        c->range <<= shift;
        c->low = (int)((unsigned)c->low << shift);
        if (!(c->low & 0xFFFF))
            refill<Held>(c);
        return 0;
    }
    return (int)(c->bytestream - c->bytestream_start);
}

} // namespace kr_cabac_detail

// Terminating bin: 0, or for 1 the number of bytes fetched so far (never 0).
// A 1 leaves the state as it is.
inline int kr_cabac_decode_terminate(KRCabacDecoder *c)
{
    return kr_cabac_detail::decode_terminate<false>(c);
}

// end_of_slice_flag: as kr_cabac_decode_terminate, with the pointer held at
// the end of the data once it has reached it, so the slice loop's over-read
// check sees what the macroblock itself consumed.
inline int kr_cabac_decode_end_of_slice(KRCabacDecoder *c)
{
    return kr_cabac_detail::decode_terminate<true>(c);
}
