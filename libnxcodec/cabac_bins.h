// The CABAC engine held in registers for a run of bins: the range kept
// scaled as the offset is, and context states held as offsets of their rows
// in one table that gives the LPS range, the renormalised range, the shift
// and the next states at once. Shared by the H.264 and HEVC residual
// decoders.
#pragma once

#include <algorithm>
#include <cstdint>

#include "libnxcodec/cabac_functions.h"

namespace kr_cabac_bins_detail {

// One row per context state s: [0] the state after the most probable
// symbol, [1] after the least probable, both as byte offsets of their rows
// (the form states are held in: no scaling between a state and the load of
// its row); [2] the symbol the least probable one decodes to; for range
// quarter q, [4 + q] the LPS range scaled as the engine's offset is (by
// 2^17), [8 + q] the same renormalised (into 256..511, scaled) and [12 + q]
// the shift that does it. range >> 6 (4..7) indexes the quarters directly.
// Filled once from the engine's tables.
inline constexpr int kRowBytes = 64;

struct StateRows {
    int32_t v[128 * 16];
};

inline const int32_t *state_rows()
{
    static const StateRows table = [] {
        StateRows t{};
        for (int s = 0; s < 128; s++) {
            int32_t *row = t.v + s * 16;
            row[0] = kRowBytes * kr_cabac_tables.state_transition[128 + s];
            row[1] = kRowBytes * kr_cabac_tables.state_transition[127 - s];
            row[2] = 1 - (s & 1);
            for (int q = 0; q < 4; q++) {
                const int lps = kr_cabac_tables.lps_range[q][s];
                const int shift = kr_cabac_tables.norm_shift[lps];
                row[4 + q] = (int32_t)lps << 17;
                row[8 + q] = (int32_t)(lps << shift) << 17;
                row[12 + q] = shift;
            }
        }
        return t;
    }();
    return table.v;
}

// ceil(2^40 / range) for ranges 256..511: the quotient of an offset below
// 2^25 by the range is then (offset * magic) >> 40, exactly (the error
// stays under 2^-15, the smallest step of a fraction under 1 / 511).
struct BypassMagic {
    uint64_t m[256];
};

constexpr BypassMagic build_bypass_magic()
{
    BypassMagic t{};
    for (uint64_t r = 256; r < 512; r++)
        t.m[r - 256] = ((uint64_t(1) << 40) + r - 1) / r;
    return t;
}

inline constexpr BypassMagic kBypassMagic = build_bypass_magic();

} // namespace kr_cabac_bins_detail

// The engine is copied into a local for the whole block so its offset and
// range stay in registers between bins; every bin is decoded inline. The
// range is held scaled by 2^17, as the offset it is compared with, and one
// row load gives both the LPS range and the next states: a state held in a
// register goes from one bin to the next without the table of transitions
// or a store and reload.
struct KRCabacBins {
    KRCabacDecoder c; // c.range is stale until finish()
    int32_t scaled_range;
    uint8_t *state;
    const int32_t *rows;

    KRCabacBins(const KRCabacDecoder &d, uint8_t *ctx_state)
        : c(d), scaled_range((int32_t)(d.range << 17)), state(ctx_state),
          rows(kr_cabac_bins_detail::state_rows())
    {
    }

    // A context state as bin_reg() holds it (its row's offset), and back.
    static constexpr int kRowBytes = kr_cabac_bins_detail::kRowBytes;
    static intptr_t held_state(uint8_t st) { return (intptr_t)st * kRowBytes; }
    static uint8_t stored_state(intptr_t s) { return (uint8_t)((uintptr_t)s / kRowBytes); }

    // The engine's decision bin (the same arithmetic, range kept scaled)
    // on a state held by the caller.
    [[gnu::always_inline]] int bin_reg(intptr_t &s)
    {
        const int32_t *row = (const int32_t *)((const char *)rows + s);
        // The entries of this range quarter, at fixed distances.
        const int32_t *quarter = row + ((uint32_t)scaled_range >> 23);
        const int32_t lps_range = quarter[0];
        const int32_t r = scaled_range - lps_range;
        // Masks, not a branch: either symbol comes often.
        const int32_t d = c.low - r;
        const int32_t mps = d >> 31; // all ones when the most probable
        // After the most probable symbol r is 128..509 (scaled): one shift
        // at most, read off a compare (a select, off the path of the mask);
        // after the other the row has the shift and the shifted range. No
        // count of leading zeros on the path from one bin to the next.
        const int32_t mps_shift = r < (256 << 17);
        const int32_t r_norm = mps_shift ? r + r : r;
        const int32_t lps_shift = quarter[8];
        const int shift = lps_shift ^ ((mps_shift ^ lps_shift) & mps);
        int32_t lps_norm = quarter[4];
        // Loaded before the select, which then stays a conditional move
        // (a branch here would follow the symbol, close to random).
        asm("" : "+r"(lps_norm));
        scaled_range = d < 0 ? r_norm : lps_norm;
        c.low = (int)((unsigned)(d + (r & mps)) << shift);
        const int bit = row[2] ^ (mps & 1);
        s = row[1] ^ ((row[0] ^ row[1]) & mps);
        if (!(c.low & 0xFFFF))
            kr_cabac_detail::refill_shifted(&c);
        return bit;
    }
    int bin_at(uint8_t *st)
    {
        intptr_t s = held_state(*st);
        const int bit = bin_reg(s);
        *st = stored_state(s);
        return bit;
    }
    int bin(int ctx) { return bin_at(&state[ctx]); }
    // The engine's bypass bin without a branch on its value: sign bits
    // and suffixes are close to random. Held: in a run that must not move
    // the pointer far past the end of the data (escape suffixes).
    template <bool Held = false>
    int bypass()
    {
        c.low += c.low;
        if (!(c.low & 0xFFFF))
            kr_cabac_detail::refill<Held>(&c);
        const int t = c.low - scaled_range;
        const int zero = t >> 31; // all ones for a 0
        c.low = t + (scaled_range & zero);
        return zero + 1;
    }
    // +value for a bypass bin of 0, -value for 1, without a branch: signs
    // are close to random.
    int bypass_signed(int value)
    {
        const int negative = bypass();
        return (value ^ -negative) + negative;
    }
    // Runs of bypass bins in one step. A run of n bins is the first n
    // binary digits of offset / range, with the n look-ahead bits below the
    // offset shifted in: one division (a multiply by the range's
    // reciprocal) in place of n compare-and-subtract steps. A run never
    // reaches past the next refill: longer ones go in pieces with the
    // refill between them, where the bin-by-bin path has it.
    //
    // The bins the engine holds before its next refill; 1..16.
    int held_bins() const { return 16 - __builtin_ctz((unsigned)c.low | 0x10000u); }
    // The next n (0..held_bins()) bins without consuming them; magic is
    // bypass_magic() of the current range.
    uint32_t peek_bins(int n, uint64_t magic) const
    {
        const uint64_t y = ((uint64_t)(uint32_t)c.low << n) >> 17;
        return (uint32_t)((y * magic) >> 40);
    }
    // Consumes the t bins whose value (the first t of a peek) is v.
    void consume_bins(int t, uint32_t v)
    {
        c.low = (int)(((uint64_t)(uint32_t)c.low << t) - (uint64_t)v * (uint32_t)scaled_range);
        if (!(c.low & 0xFFFF))
            kr_cabac_detail::refill<false>(&c);
    }
    uint64_t bypass_magic() const
    {
        return kr_cabac_bins_detail::kBypassMagic.m[((uint32_t)scaled_range >> 17) & 255];
    }
    // n (0..32) bypass bins as a value, most significant first.
    uint32_t bypass_bits(int n)
    {
        const uint64_t magic = bypass_magic();
        uint32_t v = 0;
        while (n > 0) {
            const int k = std::min(held_bins(), n);
            const uint32_t q = peek_bins(k, magic);
            consume_bins(k, q);
            v = (uint32_t)((uint64_t)v << k) | q;
            n -= k;
        }
        return v;
    }
    KRCabacDecoder finish()
    {
        c.range = (unsigned)scaled_range >> 17;
        return c;
    }
};
