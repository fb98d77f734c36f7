// The HEVC decoder beside libde265: every picture identical, with one
// thread and with four frame or slice threads. (The Main 10 fixture is
// left to its .framemd5: libde265 1.0.11 drops a picture at its second
// IDR when the stream is fed in one go, and delivers pictures in decode
// order when fed access unit by access unit.)
#ifdef KORVID_HAVE_DE265
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <iterator>
#include <string>

#include "tests/libnxcodec/hevc/de265_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

struct De265Case {
    const char *file;
    int threads;
    const char *thread_type;
};

void PrintTo(const De265Case &c, std::ostream *os) { *os << c.file << " x" << c.threads; }

de265::Packets read_units(const char *file)
{
    std::ifstream in(test_data_path(file), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return de265::access_units(data);
}

class HevcVsDe265 : public ::testing::TestWithParam<De265Case> {};

TEST_P(HevcVsDe265, SamePictures)
{
    const De265Case &c = GetParam();
    const de265::Packets units = read_units(c.file);
    ASSERT_FALSE(units.empty());
    std::vector<de265::Planes> ref, ours;
    de265::reference_decode(units, 0, &ref);
    de265::korvid_decode(units, c.threads, c.thread_type, &ours);
    ASSERT_FALSE(ref.empty());
    // libde265 leaves the last pictures of B streams undelivered.
    ASSERT_GE(ours.size(), ref.size());
    ASSERT_LE(ours.size(), ref.size() + 2);
    for (size_t i = 0; i < ref.size(); i++) {
        ASSERT_EQ(ours[i].size(), ref[i].size()) << "picture " << i;
        const auto diff = std::mismatch(ours[i].begin(), ours[i].end(), ref[i].begin());
        EXPECT_TRUE(diff.first == ours[i].end())
            << "picture " << i << " differs from byte " << (diff.first - ours[i].begin());
    }
}

const De265Case kCases[] = {
    {"hevc-main-320x240.hevc", 1, nullptr},
    {"hevc-main-320x240.hevc", 4, "frame"},
    {"hevc-main-320x240.hevc", 4, "slice"},
    {"hevc/hdr-sei.hevc", 1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Streams, HevcVsDe265, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<De265Case> &i) {
                             const std::string n = std::string(i.param.file) + "_" +
                                                   (i.param.thread_type ? i.param.thread_type : "single");
                             return nxtest::case_name(n.c_str(), i.index);
                         });

} // namespace
#endif
