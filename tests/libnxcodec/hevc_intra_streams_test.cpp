// All-intra streams without loop filters (the intra-* streams of
// scripts/make-hevc-streams.sh): coding units, transform trees, residuals
// and intra prediction on their own. Every picture must equal libde265's
// output and, at 8 bits, x265's reconstruction (the MD5 lines beside the
// stream), decoded on one thread and as wavefront rows on 2, 4 and 8
// slice threads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxutil/md5.h"
#include "tests/support/log_capture.h"

#ifdef KORVID_HAVE_DE265
#include "tests/libnxcodec/de265_helpers.h"

namespace {

const char *const kStreams[] = {
    "ctu16",     "ctu32",      "ctu64",   "tskip",      "lossless",  "cip",
    "scaling",   "strong",     "nostrong", "signhide",  "nosignhide", "slices4",
    "wpp",       "yuv422p10",  "yuv444p", "main12",     "crop-322x178", "wpp-1ctb",
    "wpp-2ctb",
};

struct IntraCase {
    const char *stream;
    int threads; // above 1: wavefront rows on slice threads
};

std::vector<IntraCase> cases()
{
    std::vector<IntraCase> out;
    for (const char *s : kStreams)
        for (int t : {1, 2, 4, 8})
            out.push_back({s, t});
    return out;
}

std::string md5_hex(const de265::Planes &p)
{
    uint8_t d[16];
    nx_md5_sum(d, p.data(), p.size());
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

class HevcIntraStreams : public ::testing::TestWithParam<IntraCase> {};

TEST_P(HevcIntraStreams, EqualReconstructionAndPeer)
{
    const IntraCase &c = GetParam();
    const std::string base = std::string("hevc/intra-") + c.stream;
    std::ifstream in(test_data_path(base + ".hevc"), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const de265::Packets units = de265::access_units(data);
    ASSERT_FALSE(units.empty());

    std::vector<de265::Planes> ours, ref;
    de265::korvid_decode(units, c.threads, c.threads > 1 ? "slice" : nullptr, &ours);
    de265::reference_decode(units, 0, &ref);
    ASSERT_EQ(ours.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_TRUE(ours[i] == ref[i]) << "picture " << i << " differs from libde265";

    // x265's reconstruction, kept for the 8-bit streams.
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

INSTANTIATE_TEST_SUITE_P(Intra, HevcIntraStreams, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<IntraCase> &i) {
                             std::string n = std::string(i.param.stream) + "_" +
                                             std::to_string(i.param.threads) + "t";
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace
#endif
