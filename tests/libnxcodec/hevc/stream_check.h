// The check of one HEVC stream of tests/data: every picture korvid
// decodes equals libde265's output and, where an MD5 file lies beside the
// stream (x265's reconstruction, 8-bit streams), its line.
#pragma once

#ifdef KORVID_HAVE_DE265
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxutil/md5.h"
#include "tests/libnxcodec/hevc/de265_helpers.h"
#include "tests/support/log_capture.h" // test_data_path

namespace hevc_streams {

inline std::string md5_hex(const de265::Planes &p)
{
    uint8_t d[16];
    nx_md5_sum(d, p.data(), p.size());
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// base: the path below tests/data without ".hevc". peer false skips the
// libde265 comparison (for a stream where it disagrees with x265).
inline void expect_same_pictures(const std::string &base, int threads, const char *thread_type,
                                 bool peer = true)
{
    std::ifstream in(test_data_path(base + ".hevc"), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const de265::Packets units = de265::access_units(data);
    ASSERT_FALSE(units.empty());

    std::vector<de265::Planes> ours, ref;
    de265::korvid_decode(units, threads, thread_type, &ours);
    if (peer)
        de265::reference_decode(units, 0, &ref);
    else
        ref.assign(ours.begin(), ours.end());
    // libde265 fed one access unit at a time may keep the last pictures of
    // a stream with reordering; the reconstruction lines cover those.
    ASSERT_FALSE(ref.empty());
    ASSERT_GE(ours.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_TRUE(ours[i] == ref[i]) << "picture " << i << " differs from libde265";

    std::ifstream md5s(test_data_path(base + ".md5"));
    if (!md5s)
        return;
    std::vector<std::string> recon;
    for (std::string line; std::getline(md5s, line);)
        if (!line.empty())
            recon.push_back(line);
    ASSERT_EQ(ours.size(), recon.size());
    for (size_t i = 0; i < recon.size(); i++)
        EXPECT_EQ(md5_hex(ours[i]), recon[i]) << "picture " << i << " differs from x265";
}

} // namespace hevc_streams
#endif
