// The Gaussian sequence behind film-grain templates: 2048 values of a
// zero-mean normal distribution at 12-bit precision (standard deviation
// 512, multiples of 4, within -1752..1688).
//
// Stand-in: these values are generated here from a fixed pseudo-random
// source (the sum of twelve uniform draws), not copied from the AV1
// specification's table, which this build has no copy of. Synthesis is
// therefore faithful in structure and statistics but not bit-exact with
// other decoders until the table is replaced by the published one.
#include <array>
#include <cstdint>

#include "libnxcodec/aom_film_grain.h"

namespace {

constexpr std::array<int16_t, 2048> make_sequence()
{
    std::array<int16_t, 2048> t{};
    uint32_t state = 0x2545F491u;
    for (int16_t &v : t) {
        // Sum of twelve uniforms in [0, 4096): mean 24576, sd 4096.
        int32_t sum = 0;
        for (int k = 0; k < 12; k++) {
            state = state * 1664525u + 1013904223u;
            sum += static_cast<int32_t>(state >> 20);
        }
        int32_t g = (sum - 24576) / 8; // sd 512
        g = g < -1752 ? -1752 : g > 1688 ? 1688 : g;
        v = static_cast<int16_t>(g & ~3);
    }
    return t;
}

} // namespace

constinit const std::array<int16_t, 2048> kr_aom_gaussian_sequence = make_sequence();
