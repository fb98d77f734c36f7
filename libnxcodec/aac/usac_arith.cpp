// USAC arithmetic spectral decoding: 2-tuples of quantised magnitudes from
// context-chosen models, escape bit planes, the stop symbol and the signs.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/usac.h"
#include "libnxutil/error.h"

namespace {

struct ArithDecoder {
    uint32_t low, high, value;
    KRBitReader gb;
};

// Resamples the previous window's tuple values to this window's length, or
// clears them on a reset; returns the starting context value.
uint32_t map_context(KRUSACArithState *st, int reset, int n)
{
    uint32_t c;
    if (reset) {
        memset(st->q, 0, sizeof(st->q));
        st->last_len = n;
        c = 0;
    } else {
        if (n != st->last_len && st->last_len > 0) {
            // When the window grows, src falls behind k, so reading q in place would pick up
            // values already overwritten. From length 128 to 1024 the ratio is 0.125 and tuple 8
            // takes old tuple 1.
            uint8_t copy[512];
            memcpy(copy, st->q, sizeof(copy));
            const float ratio = static_cast<float>(st->last_len) / static_cast<float>(n);
            for (int k = 0; k < n / 2; k++) {
                const int src = static_cast<int>(static_cast<float>(k) * ratio);
                st->q[k] = src < 512 ? copy[src] : 0;
            }
            memset(st->q + n / 2, 0, sizeof(st->q) - n / 2);
        }
        st->last_len = n;
        c = static_cast<uint32_t>(st->q[0]) << 12;
    }
    st->r1 = st->r2 = st->r3 = 0;
    st->state = static_cast<uint16_t>(c);
    return c;
}

// Packs four neighbours into nibbles, high to low: old q[i + 1], old q[i], old q[i - 1] and r1.
// The state carries the old values because q[i - 1] has been overwritten by then. With old q = 3,
// 1, 2 and r1 = 5, i = 1 turns state 0x1300 into 0x130 + 0x2000 + 5 = 0x2135.
uint32_t context_value(KRUSACArithState *st, int i)
{
    uint32_t c = ((static_cast<uint32_t>(st->state) >> 4) & 0xFF0) +
                 (static_cast<uint32_t>(st->q[i + 1]) << 12) + st->r1;
    st->state = static_cast<uint16_t>(c);
    // Each r is at least 1 by now, so a sum below 5 means the last three tuples held at most a
    // single 1.
    if (i >= 4 && st->r1 + st->r2 + st->r3 < 5)
        c += 0x10000;
    return c;
}

// Binary search over entries that must ascend in their upper 24 bits. A hit yields the model in
// the low byte, a miss the model of the gap it fell into.
int lookup_model(uint32_t key)
{
    int lo = -1, hi = 741;
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        const uint32_t k = kr_usac_ari_hash_m[mid] >> 8;
        if (key < k)
            hi = mid;
        else if (key == k)
            return kr_usac_ari_hash_m[mid] & 0xFF;
        else
            lo = mid;
    }
    return kr_usac_ari_lookup_m[hi];
}

int decode_symbol(ArithDecoder *d, const uint16_t *table, int n)
{
    const int32_t range = static_cast<int32_t>(d->high - d->low + 1);
    const int32_t cum = ((static_cast<int32_t>(d->value) - static_cast<int32_t>(d->low) + 1) << 14) - 1;
    int s = 0;
    // A value below low (corrupt data) would pass every entry.
    while (s < n - 1 && range * static_cast<int32_t>(table[s]) > cum)
        s++;
    // The upper bound is set first because both bounds are offsets from the old low.
    if (s > 0)
        d->high = d->low + ((range * table[s - 1]) >> 14) - 1;
    d->low += (range * table[s]) >> 14;
    for (;;) {
        // Doubles the interval until it exceeds a quarter of the 16-bit range. Low 20000 and high
        // 40000 straddle the middle, so 16384 comes off and they become 7232 and 47233.
        if (d->high >= 32768) {
            if (d->low >= 32768) {
                d->value -= 32768;
                d->low -= 32768;
                d->high -= 32768;
            } else if (d->low >= 16384 && d->high < 49152) {
                d->value -= 16384;
                d->low -= 16384;
                d->high -= 16384;
            } else {
                break;
            }
        }
        d->low = (d->low << 1) & 0xFFFF;
        d->high = ((d->high << 1) | 1) & 0xFFFF;
        d->value = ((d->value << 1) | kr_br_read1(&d->gb)) & 0xFFFF;
    }
    return s;
}

// Tuples from t on are 1 in the context (nothing coded), lines from 2t on 0.
void close_context(KRUSACArithState *st, float *lines, int t, int n)
{
    for (int k = t; k < n / 2; k++)
        st->q[k] = 1;
    const int from = t > n / 2 ? t : n / 2;
    if (from < 513)
        memset(st->q + from, 0, 513 - from);
    if (2 * t < n)
        memset(lines + 2 * t, 0, (n - 2 * t) * sizeof(float));
}

} // namespace

int kr_usac_read_arith_spectrum(float *lines, KRBitReader *gb, KRUSACArithState *st, int reset,
                                int lg, int n)
{
    if (n > 1024 || n <= 0 || lg > n || lg < 0)
        return NXERROR_INVALIDDATA;
    map_context(st, reset, n);
    if (lg < 2) {
        close_context(st, lines, 0, n);
        return 0;
    }
    ArithDecoder d;
    d.gb = *gb;
    const int start = kr_br_count(gb);
    d.low = 0;
    d.high = 65535;
    d.value = kr_br_read(&d.gb, 16);

    int i = 0;
    for (; i < lg / 2; i++) {
        const uint32_t c = context_value(st, i);
        int lev = 0, esc = 0, m;
        for (;;) {
            const int model = lookup_model(c + (static_cast<uint32_t>(esc) << 17));
            m = decode_symbol(&d, kr_usac_ari_cf_m[model], 17);
            if (m < 16)
                break;
            lev++;
            if (lev > 23)
                return NXERROR_INVALIDDATA;
            esc = lev < 7 ? lev : 7;
        }
        // An escape followed by zero top bits would be a wasteful zero, so that pair ends the
        // spectrum; i stays at the count of decoded tuples.
        if (m == 0 && esc > 0)
            break; // stop symbol
        // Top bits first, then one bit per escape level: m = 6 gives a = 2, b = 1, and r = 1 makes
        // them 5 and 2.
        uint32_t a = m & 3, b = m >> 2;
        for (int l = 0; l < lev; l++) {
            const int row = a == 0 ? 1 : b == 0 ? 0 : 2;
            const int r = decode_symbol(&d, kr_usac_ari_cf_r[row], 4);
            a = 2 * a + (r & 1);
            b = 2 * b + ((r >> 1) & 1);
        }
        lines[2 * i] = static_cast<float>(a * cbrt(static_cast<double>(a)));
        lines[2 * i + 1] = static_cast<float>(b * cbrt(static_cast<double>(b)));
        // Capped at 15 to fit the nibbles of context_value.
        const uint32_t v = a + b + 1 < 15 ? a + b + 1 : 15;
        st->q[i] = static_cast<uint8_t>(v);
        st->r3 = st->r2;
        st->r2 = st->r1;
        st->r1 = static_cast<uint8_t>(v);
    }
    // The decoder reads 14 bits ahead of what it has consumed.
    kr_br_skip_long(gb, kr_br_count(&d.gb) - start - 14);
    close_context(st, lines, i, n);

    // Sign bits follow the arithmetic data, one per nonzero line, 0 meaning negative.
    // close_context must have zeroed the tail first, or stale lines would consume bits.
    for (int k = 0; k < lg; k++)
        if (lines[k] != 0.0f && !kr_br_read1(gb))
            lines[k] = -lines[k];
    return 0;
}
