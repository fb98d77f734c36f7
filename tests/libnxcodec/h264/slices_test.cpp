// Pictures cut into several slices, and B slices under each
// cabac_init_idc, decode to exactly x264's reconstruction with one thread,
// frame threads and slice threads, logging no error. The streams and their
// references are made by scripts/make-h264-slice-fixtures.sh: CAVLC and
// CABAC, 2 to 8 slices of whole rows or starting inside a row, with and
// without weighted P and B-frames; and B-slice streams with implicit
// weighted bi-prediction, spatial and temporal direct, for cabac_init_idc
// 0, 1 and 2 (whose B contexts nothing else checks); small CAVLC streams
// in 4:2:2, 4:4:4 and at 10 bits; and one whose slices switch the loop
// filter off and on.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/support/log_capture.h"

namespace {

struct StreamCase {
    const char *name; // NAME.h264 and NAME.framemd5 under tests/data
    int threads;
    const char *thread_type; // null: one thread
};

void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name << " " << (c.thread_type ? c.thread_type : "single");
}

std::string case_name(const ::testing::TestParamInfo<StreamCase> &info)
{
    std::string n = std::string(info.param.name) + "_" +
                    (info.param.thread_type ? info.param.thread_type : "single");
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

class H264SliceStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H264SliceStreams, MatchEncoderReconstruction)
{
    const StreamCase &c = GetParam();
    const std::string name = c.name;
    const std::vector<std::string> want = annexb::read_reference(name + ".framemd5");
    ASSERT_FALSE(want.empty());
    const auto units = annexb::access_units(annexb::read_file(test_data_path(name + ".h264")));
    LogCapture log(NX_LOG_ERROR);
    const std::vector<std::string> got = annexb::decode_lines(units, c.threads, c.thread_type);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "picture " << i;
    // Every slice ends where its data says: none runs into the next one
    // ("Slice overlaps with next"), none is an error.
    EXPECT_TRUE(log.entries().empty()) << log.text();
}

#define THREAD_CASES(name) \
    StreamCase{name, 1, nullptr}, StreamCase{name, 4, "frame"}, StreamCase{name, 4, "slice"}

const StreamCase kCases[] = {
    THREAD_CASES("h264-slices-640x360-cavlc-rows2"),
    THREAD_CASES("h264-slices-640x360-cabac-mbs3"),
    THREAD_CASES("h264-slices-640x360-cabac-rows4"),
    THREAD_CASES("h264-slices-640x360-cavlc-mbs8-b"),
    THREAD_CASES("h264-slices-960x544-cavlc-mbs5"),
    THREAD_CASES("h264-slices-960x544-cabac-rows6-b"),
    THREAD_CASES("h264-slices-960x544-cabac-mbs8"),
    THREAD_CASES("h264-slices-960x544-cabac-rows2-b"),
    THREAD_CASES("h264-slices-1280x720-cabac-rows4-wp-b"),
    THREAD_CASES("h264-slices-1280x720-cavlc-rows3-b"),
    THREAD_CASES("h264-slices-1280x720-cabac-mbs6"),
    THREAD_CASES("h264-slices-1280x720-cabac-mbs5-b"),
    THREAD_CASES("h264-bidc0-spatial"),
    THREAD_CASES("h264-bidc0-temporal"),
    THREAD_CASES("h264-bidc1-spatial"),
    THREAD_CASES("h264-bidc1-temporal"),
    THREAD_CASES("h264-bidc2-spatial"),
    THREAD_CASES("h264-bidc2-temporal"),
    // The first slice of each picture unfiltered, the second filtering
    // into its last row: frame threads must not take that row as final
    // when the first slice ends.
    THREAD_CASES("h264-slices-320x240-cavlc-deblock-mix"),
};

INSTANTIATE_TEST_SUITE_P(Streams, H264SliceStreams, ::testing::ValuesIn(kCases), case_name);

// CAVLC residual blocks beyond 8-bit 4:2:0: 8x8 transforms in 4:2:2 and
// 4:4:4 (chroma DC of 8 coefficients, luma-like chroma planes) and 32-bit
// coefficients at 10 bits, with long level codes at low quantisers.
const StreamCase kCavlcForms[] = {
    StreamCase{"h264-cavlc-422", 1, nullptr},
    StreamCase{"h264-cavlc-422-10", 1, nullptr},
    StreamCase{"h264-cavlc-444", 1, nullptr},
    StreamCase{"h264-cavlc-444-10", 1, nullptr},
    StreamCase{"h264-cavlc-420-10", 1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(CavlcForms, H264SliceStreams, ::testing::ValuesIn(kCavlcForms),
                         case_name);

} // namespace
