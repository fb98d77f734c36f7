// CABAC P slices under cabac_init_idc 1 and 2, whose context tables no other
// test file uses (idc 0 beside them as the control): small High profile
// streams made by x264 through GStreamer's x264enc ("cabac-idc=N:bframes=0:
// 8x8dct=1:weightp=2", key-int-max 12, 24 frames of 176x144 videotestsrc
// "ball") decode to exactly the pictures openh264's decoder gives. B slices
// are left out here: openh264 decodes x264's B pictures differently from
// the reference pictures of the fixtures, whatever the idc; the B-slice
// streams of each idc in h264_slices_test.cpp are checked against x264's
// own reconstruction instead.
#include <gtest/gtest.h>

#if KORVID_HAVE_OPENH264

#include <string>
#include <vector>

#include "tests/libnxcodec/h264/openh264_helpers.h"
#include "tests/support/log_capture.h"

namespace {

TEST(H264CabacInitIdc, StreamsMatchOpenh264)
{
    for (const char *name : {"h264-cabac-idc0.h264", "h264-cabac-idc1.h264", "h264-cabac-idc2.h264"}) {
        SCOPED_TRACE(name);
        const oh264::Packets packets = oh264::access_units(annexb::read_file(test_data_path(name)));
        ASSERT_EQ(packets.size(), 24u);
        std::vector<oh264::Planes> want, ours;
        ASSERT_EQ(oh264::reference_decode(packets, &want), 24);
        for (const auto &[threads, type] :
             {std::pair<int, const char *>{1, nullptr}, {4, "frame"}}) {
            ours.clear();
            ASSERT_EQ(oh264::korvid_decode(packets, threads, type, &ours), 24);
            for (size_t i = 0; i < ours.size(); i++)
                EXPECT_TRUE(ours[i] == want[i]) << "picture " << i << " threads " << threads;
        }
    }
}

} // namespace

#endif
