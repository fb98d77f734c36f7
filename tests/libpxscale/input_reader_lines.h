// Helpers of the reader tests: exact-size lines (so the address sanitizer
// sees any read or write past them) and the default coefficient table.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace pxs_test {

// The scaler's default RGB-to-YUV row (BT.601, limited range), Q15.
inline std::vector<uint32_t> default_rgb2yuv()
{
    const int32_t k[9] = {8414, 16519, 3208, -4865, -9528, 14392, 14392, -12061, -2332};
    std::vector<uint32_t> t(9);
    std::memcpy(t.data(), k, sizeof k);
    return t;
}

// Element i of a line of 16-bit elements.
inline uint16_t el16(const std::vector<uint8_t> &line, int i)
{
    uint16_t v;
    std::memcpy(&v, line.data() + 2 * i, 2);
    return v;
}

}  // namespace pxs_test
