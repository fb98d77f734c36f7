// All-intra streams without loop filters (the intra-* streams of
// scripts/make-hevc-streams.sh): coding units, transform trees, residuals
// and intra prediction on their own. Every picture must equal libde265's
// output and, at 8 bits, x265's reconstruction (the MD5 lines beside the
// stream), decoded on one thread and as wavefront rows on 2, 4 and 8
// slice threads.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

#ifdef KORVID_HAVE_DE265
#include "tests/libnxcodec/hevc/stream_check.h"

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

class HevcIntraStreams : public ::testing::TestWithParam<IntraCase> {};

TEST_P(HevcIntraStreams, EqualReconstructionAndPeer)
{
    const IntraCase &c = GetParam();
    hevc_streams::expect_same_pictures(std::string("hevc/intra-") + c.stream, c.threads,
                                       c.threads > 1 ? "slice" : nullptr);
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
