// Test helper: an Annex B access unit cut into its NAL units, and a slice
// unit with its first_mb_in_slice rewritten in place.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"

namespace h264edit {

using Bytes = std::vector<uint8_t>;

// The NAL units of an access unit (start codes removed).
inline std::vector<Bytes> split_annexb(const Bytes &au)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < au.size(); i++)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (end > starts[k] && au[end - 1] == 0)
            end--;
        out.emplace_back(au.begin() + (ptrdiff_t)starts[k], au.begin() + (ptrdiff_t)end);
    }
    return out;
}

inline bool is_slice(const Bytes &nal)
{
    return !nal.empty() && ((nal[0] & 31) == 1 || (nal[0] & 31) == 5);
}

// The slice with first_mb_in_slice changed to first_mb, which must take
// as many bits as the old value so that the rest stays aligned.
inline Bytes with_first_mb(const Bytes &nal, uint32_t first_mb)
{
    Bytes rbsp;
    for (size_t i = 0; i < nal.size(); i++) {
        if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 && rbsp.size() >= 2 &&
            rbsp[rbsp.size() - 1] == 0 && rbsp[rbsp.size() - 2] == 0)
            continue;
        rbsp.push_back(nal[i]);
    }
    BitString in;
    for (uint8_t b : rbsp)
        in.append(b, 8);
    size_t pos = 8;
    int zeros = 0;
    while (!in.bit(pos + zeros))
        zeros++;
    const size_t old_len = 2 * (size_t)zeros + 1;
    BitString out;
    out.append(in.value(0, 8), 8);
    out.append_ue(first_mb);
    EXPECT_EQ(out.size(), 8 + old_len);
    for (size_t i = 8 + old_len; i < in.size(); i++)
        out.append(in.bit(i), 1);
    return escape_rbsp(out.bytes());
}

} // namespace h264edit
