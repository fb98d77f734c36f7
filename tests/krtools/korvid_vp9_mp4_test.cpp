// VP9 from WebM and Matroska copied into MP4 (-c copy -f mp4). The inputs
// are made at test time by GStreamer's webmmux and splitmuxsink (no
// CodecPrivate) and by mkvmerge (with CodecPrivate), in 8-bit 4:2:0 and
// 4:4:4, 10-bit 4:2:0 and 12-bit 4:4:4. This build does not decode VP9,
// so the sample entry's vpcC is made from what the stream says of itself.
// From disk, a pipe and a FIFO:
//   - exit 0 and no line;
//   - vpcC: version 1, the profile, the level the picture size gives, the
//     bit depth and the chroma subsampling of the frames;
//   - GStreamer's qtdemux reads VP9 of that profile, depth, chroma format
//     and size, and as many buffers of the same sizes as the input has
//     packets; mediainfo reads vp09 at 96x64;
//   - every packet of the input unchanged, as korvid reads them back;
//   - through a pipe or a FIFO, the disk read's packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/gst_elements.h"
#include "tests/krtools/korvid_read_via.h"
#include "tests/support/bytes.h"

namespace {

struct Row {
    const char *name;
    const char *tools;
    const char *recipe; // writes $OUT
    const char *ext;
    Via via;
    int profile, bitdepth;
    bool yuv444;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

#define VP9(FORMAT)                                                                                                   \
    "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=30 ! video/x-raw,width=96,height=64,framerate=25/1,"    \
    "format=" FORMAT " ! vp9enc keyframe-max-dist=10 deadline=1 "
#define WEBM(FORMAT) VP9(FORMAT) "! webmmux ! filesink location=$OUT"

const Row kRows[] = {
    {"WebmmuxI420Disk", "gst-launch-1.0", WEBM("I420"), "webm", Via::Disk, 0, 8, false},
    {"WebmmuxI420Pipe", "gst-launch-1.0", WEBM("I420"), "webm", Via::Pipe, 0, 8, false},
    {"WebmmuxY444Disk", "gst-launch-1.0", WEBM("Y444"), "webm", Via::Disk, 1, 8, true},
    {"WebmmuxI420_10Fifo", "gst-launch-1.0", WEBM("I420_10LE"), "webm", Via::Fifo, 2, 10, false},
    {"MkvmergeY444_12Disk", "gst-launch-1.0 mkvmerge",
     WEBM("Y444_12LE") ".webm && mkvmerge -q -o $OUT $OUT.webm; [ $? -le 1 ]", "mkv", Via::Disk, 3, 12, true},
    {"MkvmergeI420Pipe", "gst-launch-1.0 mkvmerge", WEBM("I420") ".webm && mkvmerge -q -o $OUT $OUT.webm; [ $? -le 1 ]",
     "mkv", Via::Pipe, 0, 8, false},
    // splitmuxsink now and then never finishes at the end of its input: a
    // pipeline that hangs is tried again.
    {"SplitmuxsinkI420Disk", "gst-launch-1.0",
     "for t in 1 2 3; do rm -f $OUT.0; timeout -s KILL 30 " VP9("I420")
     "! splitmuxsink muxer=webmmux location=$OUT.%d max-size-time=10000000000 && break; done; mv $OUT.0 $OUT",
     "webm", Via::Disk, 0, 8, false},
};

struct Vpcc {
    int version = -1, profile = -1, level = -1, bitdepth = -1, chroma = -1;
};

Vpcc vpcc_of(const std::string &path)
{
    const std::vector<uint8_t> b = read_file_bytes(path);
    Vpcc v;
    for (size_t i = 4; i + 12 <= b.size(); i++) {
        if (memcmp(&b[i], "vpcC", 4))
            continue;
        v.version = b[i + 4];
        v.profile = b[i + 8];
        v.level = b[i + 9];
        v.bitdepth = b[i + 10] >> 4;
        v.chroma = (b[i + 10] >> 1) & 7;
        break;
    }
    return v;
}

// qtdemux's caps of the video pad and the sizes of its buffers.
struct GstRead {
    std::string caps;
    std::vector<int> sizes;
};

GstRead qtdemux_read(const std::string &path)
{
    GstRead g;
    int status = 0;
    const std::string log = run_command("timeout 60 gst-launch-1.0 -v filesrc location=" + single_quoted(path) +
                                            " ! qtdemux ! fakesink silent=false 2>&1",
                                        &status);
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t caps = line.find("fakesink0.GstPad:sink: caps = ");
        if (caps != std::string::npos)
            g.caps = line.substr(caps + 30);
        const char *c = strstr(line.c_str(), "chain   ******* ");
        const char *b = c ? strchr(c, '(') : nullptr;
        b = b ? strchr(b + 1, '(') : nullptr;
        int size = 0;
        if (b && sscanf(b, "(%d bytes", &size) == 1)
            g.sizes.push_back(size);
    }
    return g;
}

class KorvidVp9Mp4 : public DamagedFixture<Row> {};

TEST_P(KorvidVp9Mp4, CopiedWithTheStreamsOwnConfiguration)
{
    const Row &r = GetParam();
    SKIP_WITHOUT_TOOLS(std::string(r.tools) + " mediainfo");
    if (!have_gst_elements({"vp9enc", "webmmux", "qtdemux"}))
        GTEST_SKIP() << "GStreamer's vp9enc, webmmux or qtdemux is missing";
    const std::string in = dir + "in." + r.ext, out = dir + "out.mp4";
    ASSERT_EQ(run_recipe(dir, "OUT=" + single_quoted(in) + "; " + r.recipe), "");
    const std::vector<FilePacket> input = file_packets(in);
    ASSERT_GT(input.size(), 20u);
    // mkvmerge's CodecPrivate names the profile before any frame is read.
    if (std::string(r.tools).find("mkvmerge") != std::string::npos) {
        int code = 0;
        const std::string probe = korvid("-i " + single_quoted(in), &code);
        EXPECT_NE(probe.find("Video: vp9 (Profile " + std::to_string(r.profile) + ")"), std::string::npos) << probe;
    }

    const ViaRun got = korvid_via(r.via, dir, in, "-c copy -f mp4 " + single_quoted(out));
    expect_quiet(got);

    const Vpcc v = vpcc_of(out);
    EXPECT_EQ(v.version, 1);
    EXPECT_EQ(v.profile, r.profile);
    EXPECT_EQ(v.level, 10) << "96x64 is level 1";
    EXPECT_EQ(v.bitdepth, r.bitdepth);
    if (r.yuv444)
        EXPECT_EQ(v.chroma, 3);
    else
        EXPECT_LE(v.chroma, 1) << "4:2:0";

    // Every packet unchanged, as korvid reads them back.
    const std::vector<FilePacket> copy = file_packets(out);
    ASSERT_EQ(copy.size(), input.size());
    std::vector<int> sizes;
    for (size_t i = 0; i < input.size(); i++) {
        EXPECT_EQ(copy[i].size, input[i].size) << "packet " << i;
        EXPECT_EQ(copy[i].crc, input[i].crc) << "packet " << i;
        sizes.push_back(input[i].size);
    }

    // Independent readers.
    const GstRead g = qtdemux_read(out);
    EXPECT_NE(g.caps.find("video/x-vp9"), std::string::npos) << g.caps;
    EXPECT_NE(g.caps.find("profile=(string)" + std::to_string(r.profile)), std::string::npos) << g.caps;
    EXPECT_NE(g.caps.find("bit-depth-luma=(uint)" + std::to_string(r.bitdepth)), std::string::npos) << g.caps;
    EXPECT_NE(g.caps.find(std::string("chroma-format=(string)") + (r.yuv444 ? "4:4:4" : "4:2:0")), std::string::npos)
        << g.caps;
    EXPECT_NE(g.caps.find("width=(int)96, height=(int)64"), std::string::npos) << g.caps;
    EXPECT_EQ(g.sizes, sizes) << "qtdemux reads other buffers";
    EXPECT_EQ(mediainfo("Video;%CodecID% %Width%x%Height%", out), "vp09 96x64\n");

    if (r.via != Via::Disk) {
        const std::string disk_out = dir + "disk.mp4";
        const ViaRun disk = korvid_via(Via::Disk, dir, in, "-c copy -f mp4 " + single_quoted(disk_out));
        EXPECT_EQ(disk.code, 0) << disk.log;
        EXPECT_TRUE(file_packets(out) == file_packets(disk_out)) << "not the disk read's packets";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidVp9Mp4, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
