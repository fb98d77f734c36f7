// A stream whose parameter sets change the picture mid-stream - width,
// height, cropping, chroma format 4:2:0 -> 4:2:2 -> 4:4:4, bit depth 8 -> 10
// and back - decodes every picture to x264's reconstruction with one
// thread, frame threads and slice threads. Each change rebuilds the
// per-stream tables, which must be freed with the geometry they were made
// with, not the new one (the sanitize preset checks the frees).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/libnxcodec/h264/annexb_md5.h"

namespace {

struct ThreadCase {
    int threads;
    const char *type; // null: one thread
};

void PrintTo(const ThreadCase &c, std::ostream *os) { *os << (c.type ? c.type : "single"); }

class H264SizeChanges : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(H264SizeChanges, EveryPictureMatchesItsReconstruction)
{
    const std::vector<std::string> want = annexb::read_reference("h264-size-changes.framemd5");
    ASSERT_EQ(want.size(), 24u);
    const auto units =
        annexb::access_units(annexb::read_file(test_data_path("h264-size-changes.h264")));
    const std::vector<std::string> got =
        annexb::decode_lines(units, GetParam().threads, GetParam().type);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Threads, H264SizeChanges,
                         ::testing::Values(ThreadCase{1, nullptr}, ThreadCase{4, "frame"},
                                           ThreadCase{4, "slice"}),
                         [](const ::testing::TestParamInfo<ThreadCase> &info) {
                             return std::string(info.param.type ? info.param.type : "single");
                         });

} // namespace
