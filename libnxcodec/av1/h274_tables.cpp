// Tables of the H.274 film-grain synthesis (SMPTE RDD 5-2006).
//
// Stand-ins: this build has no copy of the seed table and the Gaussian
// table of SMPTE RDD 5-2006. Only their first entries are known here (the
// first 4 seeds and the first 8 Gaussian values); the rest is generated
// below with the same properties (256 distinct seeds below 2^31; 2048
// values of a zero-mean normal distribution within -127..127). Grain is
// therefore right in structure and statistics, but not bit-exact with
// other decoders until both tables are replaced by the published ones.
#include <array>
#include <cstdint>

#include "libnxcodec/av1/h274.h"

namespace {

constexpr uint32_t kKnownSeeds[4] = {747538460, 1088979410, 1744950180, 1767011913};
constexpr int8_t kKnownGaussian[8] = {-11, 12, 103, -11, 42, -35, 12, 59};

constexpr uint32_t lcg(uint32_t &state)
{
    state = state * 1664525u + 1013904223u;
    return state;
}

constexpr std::array<uint32_t, 256> make_seeds()
{
    std::array<uint32_t, 256> t{};
    uint32_t state = 0x1F2E3D4Cu;
    for (int i = 0; i < 256; i++) {
        if (i < 4) {
            t[i] = kKnownSeeds[i];
            continue;
        }
        for (;;) {
            const uint32_t v = lcg(state) >> 1; // below 2^31
            bool fresh = v != 0;
            for (int k = 0; k < i && fresh; k++)
                fresh = t[k] != v;
            if (fresh) {
                t[i] = v;
                break;
            }
        }
    }
    return t;
}

constexpr std::array<int8_t, 2052> make_gaussian()
{
    std::array<int8_t, 2052> t{};
    uint32_t state = 0x6A09E667u;
    for (int i = 0; i < 2048; i++) {
        if (i < 8) {
            t[i] = kKnownGaussian[i];
            continue;
        }
        // Sum of twelve uniforms in [0, 256): mean 1536, sd 256; scaled to
        // sd 36.
        int32_t sum = 0;
        for (int k = 0; k < 12; k++)
            sum += static_cast<int32_t>(lcg(state) >> 24);
        int32_t g = (sum - 1536) * 36 / 256;
        t[i] = static_cast<int8_t>(g < -127 ? -127 : g > 127 ? 127 : g);
    }
    for (int i = 0; i < 4; i++)
        t[2048 + i] = t[i]; // a run of four from any start stays inside
    return t;
}

} // namespace

extern constexpr std::array<uint32_t, 256> kr_h274_seed_table = make_seeds();
extern constexpr std::array<int8_t, 2052> kr_h274_gaussian_table = make_gaussian();
