// Valid x265 streams of several slices per picture (one of them with open
// GOPs and decoded RASL pictures) whose slices can end in a byte that holds
// only the stop bit: every picture equals x265's reconstruction, on one
// thread, frame threads and wavefront threads, and no NAL unit is skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/tools/picture_md5.h"

namespace {

struct SliceEndCase {
    const char *stream;
    int threads;
    const char *thread_type; // null with one thread
};

std::vector<SliceEndCase> cases()
{
    std::vector<SliceEndCase> out;
    for (const char *s : {"inter-slices4-wpp", "inter-open-gop-slices2"}) {
        out.push_back({s, 1, nullptr});
        out.push_back({s, 4, "frame"});
        out.push_back({s, 4, "slice"});
    }
    return out;
}

class HevcSliceEnd : public ::testing::TestWithParam<SliceEndCase> {};

TEST_P(HevcSliceEnd, NoSkippedUnitAndEqualReconstruction)
{
    const SliceEndCase &c = GetParam();
    const std::string base = std::string("hevc/") + c.stream;
    std::vector<std::string> recon;
    std::ifstream md5s(test_data_path(base + ".md5"));
    for (std::string line; std::getline(md5s, line);)
        if (!line.empty())
            recon.push_back(line);
    ASSERT_EQ(recon.size(), 17u);

    PictureMd5Options opts;
    opts.threads = c.threads;
    if (c.thread_type)
        opts.thread_type = c.thread_type;
    LogCapture log(NX_LOG_WARNING);
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path(base + ".hevc"), opts, &lines), 0);
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(lines.size(), recon.size());
    for (size_t i = 0; i < recon.size(); i++)
        EXPECT_EQ(lines[i].md5, recon[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, HevcSliceEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SliceEndCase> &i) {
                             std::string n = std::string(i.param.stream) + "_" +
                                              (i.param.thread_type ? i.param.thread_type
                                                                   : "single");
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

} // namespace
