// Inter streams (the inter-* streams of scripts/make-hevc-streams.sh and
// the 4-picture sweep streams there): prediction units, merge and AMVP
// candidates with temporal vectors, weighted prediction, deblocking and
// SAO. Every picture must equal libde265's output and, at 8 bits, x265's
// reconstruction, on one thread, four frame threads and four wavefront
// (slice) threads. The 720p stream of four slices is held to x265 alone:
// in each slice below the first with slice_loop_filter_across_slices_enabled_flag
// 0 (here all), libde265 1.0.11 leaves the chroma samples on CTB edges without
// their SAO offset; x265's reconstruction, which korvid equals, offsets them
// (hevc_slice_filter_flag_test.cpp holds the stream's luma to libde265).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef KORVID_HAVE_DE265
#include "tests/libnxcodec/hevc/stream_check.h"
#include "tests/support/param_name.h"

namespace {

const char *const kStreams[] = {
    "inter-b8-pyramid", "inter-merge1",       "inter-merge2",      "inter-merge5",
    "inter-no-tmvp",    "inter-weighted-amp", "inter-slices2-wpp", "main10-322x178-ctu32-lossless",
    "yuv422p10",        "yuv444p",            "main12",            "ctu16",
    "constrained-intra", "no-wpp",            "scaling-lists",     "slices-wpp-720p",
    "yuv444p-slices4",  "inter-slices4-wpp",  "inter-open-gop-slices2",
};

struct InterCase {
    const char *stream;
    int threads;
    const char *thread_type;
};

std::vector<InterCase> cases()
{
    std::vector<InterCase> out;
    for (const char *s : kStreams) {
        out.push_back({s, 1, nullptr});
        out.push_back({s, 4, "frame"});
        out.push_back({s, 4, "slice"});
    }
    return out;
}

class HevcInterStreams : public ::testing::TestWithParam<InterCase> {};

TEST_P(HevcInterStreams, EqualReconstructionAndPeer)
{
    const InterCase &c = GetParam();
    const std::string stream = c.stream;
    hevc_streams::expect_same_pictures("hevc/" + stream, c.threads, c.thread_type,
                                       stream != "slices-wpp-720p");
}

INSTANTIATE_TEST_SUITE_P(Inter, HevcInterStreams, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<InterCase> &i) {
                             const std::string n = std::string(i.param.stream) + "_" +
                                                   (i.param.thread_type ? i.param.thread_type
                                                                        : "single");
                             return nxtest::case_name(n.c_str(), i.index);
                         });

} // namespace
#endif
