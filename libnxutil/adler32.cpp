#include "libnxutil/adler32.h"

#include <cstring>

namespace {

constexpr uint32_t kBase = 65521;

// Bytes summed in packed lanes between reductions: the running lane totals
// reach at most 255 * (0 + 1 + ... + 22) = 64515 and so stay within 16 bits.
constexpr uint64_t kMaxRun = 184;

constexpr uint64_t kLaneMask = 0x00ff00ff00ff00ffULL;

// Lane i (16 bits) of a packed word.
uint32_t lane(uint64_t v, int i)
{
    return (uint32_t)(v >> (16 * i)) & 0xffff;
}

}  // namespace

uint32_t nx_adler32_update(uint32_t adler, const uint8_t *src, uint64_t len)
{
    uint32_t s1 = adler & 0xffff;
    uint32_t s2 = adler >> 16;
    while (len) {
        const uint64_t r = len - 1;
        if (r >= 8) {
            const uint64_t k = (r & ~(uint64_t)7) < kMaxRun ? (r & ~(uint64_t)7) : kMaxRun;
            // Per byte position p of a word: sum[p] of the bytes there, and
            // total[p] of the sums before each word, so that a byte at
            // position j of the run weighs k - j in s2.
            uint64_t sum_even = 0, sum_odd = 0, total_even = 0, total_odd = 0;
            for (uint64_t w = 0; w < k; w += 8) {
                uint64_t v;
                memcpy(&v, src + w, 8);
                total_even += sum_even;
                total_odd += sum_odd;
                sum_even += v & kLaneMask;
                sum_odd += (v >> 8) & kLaneMask;
            }
            uint32_t plain = 0, weighted = 0;
            for (int i = 0; i < 4; i++) {
                const uint32_t pe = 2 * i, po = 2 * i + 1;
                plain += lane(sum_even, i) + lane(sum_odd, i);
                weighted += 8 * (lane(total_even, i) + lane(total_odd, i)) +
                            (8 - pe) * lane(sum_even, i) + (8 - po) * lane(sum_odd, i);
            }
            s2 += s1 * (uint32_t)k + weighted;
            s1 += plain;
            src += k;
            len -= k;
        }
        s1 = (s1 + *src++) % kBase;
        s2 = (s2 + s1) % kBase;
        len--;
    }
    return s2 << 16 | s1;
}
