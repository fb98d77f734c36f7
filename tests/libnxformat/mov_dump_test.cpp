// The stream summary printed for each real MP4/MOV file in tests/data,
// compared with golden text kept beside it as <file>.dump. The golden texts
// were made by this code and checked against mediainfo (codec, profile,
// size, pixel format, colour range, scan type, rates, durations); stream
// probing decodes H.264, so the pixel format comes from the decoder.
// Set KORVID_WRITE_DUMPS=1 to rewrite them after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "libnxformat/demux.h"
#include "libnxformat/dump.h"
#include "tests/support/log_capture.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(MovDump, SummaryMatchesGolden)
{
    const char *files[] = {
        "h264-cbp-cavlc.mp4",     "h264-high-cabac-bframes.mp4", "h264-high-mbaff-tff.mp4",
        "h264-high10.mp4",        "h264-main-aac.mp4",           "h264-mp3-editlist.mp4",
        "h264-pcm-s16le.mov",
    };
    const bool write = std::getenv("KORVID_WRITE_DUMPS") != nullptr;
    for (const char *file : files) {
        SCOPED_TRACE(file);
        NXFormatContext *s = nullptr;
        ASSERT_EQ(nx_format_open_input(&s, test_data_path(file).c_str(), nullptr, nullptr), 0);
        ASSERT_GE(nxformat_find_stream_info(s, nullptr), 0);
        std::string got;
        {
            LogCapture log;
            // The bare name, so the text does not depend on where the tree lies.
            nx_dump_format(s, 0, file, 0);
            got = log.text();
        }
        nx_format_close_input(&s);
        const std::string golden = test_data_path(std::string(file) + ".dump");
        if (write) {
            std::ofstream(golden, std::ios::binary) << got;
            continue;
        }
        EXPECT_EQ(got, read_text(golden));
    }
}

} // namespace
