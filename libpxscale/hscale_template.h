// The portable horizontal scalers as one template over the source sample
// type and the width of the intermediate line.
#pragma once

#include <cstdint>
#include <cstring>

namespace {

// Sum of one output's taps. The sum is kept in 32-bit two's complement:
// unsigned arithmetic gives those low bits without overflow.
template <typename Sample>
inline int32_t hscale_sum(const Sample *src, const int16_t *coeffs, int size)
{
    uint32_t sum = 0;
    for (int j = 0; j < size; j++)
        sum += uint32_t(int32_t(src[j]) * int32_t(coeffs[j]));
    return int32_t(sum);
}

// Dst is int16_t (15-bit lines, maximum 32767) or int32_t (19-bit lines,
// maximum 524287).
template <typename Sample, typename Dst>
void hscale_line(Dst *dst, int dst_w, const uint8_t *src_bytes, const int16_t *filter,
                 const int32_t *filter_pos, int filter_size, int shift)
{
    constexpr int32_t kMax = sizeof(Dst) == 2 ? 32767 : 524287;
    const Sample *src = reinterpret_cast<const Sample *>(src_bytes);
    for (int i = 0; i < dst_w; i++) {
        const int32_t sum = filter_size > 0
                                ? hscale_sum(src + filter_pos[i], filter + i * filter_size,
                                             filter_size)
                                : 0;
        const int32_t v = sum >> shift;
        dst[i] = Dst(v < kMax ? v : kMax);
    }
}

}  // namespace
