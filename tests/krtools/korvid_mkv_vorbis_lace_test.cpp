// The built program copying Vorbis that mkvmerge laces, eight frames to a
// block with no duration, from a source made at test time with GStreamer.
// Per row: the copy exits 0 with no line of alarm or of a time going back,
// and its packets, one per frame of the file, lie at the times the file
// states: each block's first frame at the block's time, the others after it
// in order and before the next block's time. A seek's packets go forward
// too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/log_alarms.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/krtools/gst_elements.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Row {
    const char *name;
    // The audiotestsrc wave: ticks bring short windows among the long ones.
    const char *wave;
    // mkvmerge options before the output.
    const char *mkvmerge;
    const char *in_ext;
    const char *format;
};

const Row kRows[] = {
    {"SineMka", "sine", "", ".mka", "mov"},
    {"TicksMka", "ticks", "", ".mka", "mov"},
    // A TimestampScale of one sample's length or so, as the file of the
    // report had.
    {"TicksSampleScaleMka", "ticks", "--timestamp-scale -1", ".mka", "mov"},
    {"SineWebm", "sine", "--webm", ".webm", "webm"},
    {"TicksWebm", "ticks", "--webm", ".webm", "webm"},
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

bool have_elements()
{
    return have_tool("mkvmerge") && have_gst_elements({"audiotestsrc", "vorbisenc", "oggmux"});
}

struct Block {
    double time; // seconds
    int frames;
};

// The blocks of a file's only track as its bytes state them, read without
// the library.
std::vector<Block> stated_blocks(const std::string &path)
{
    std::vector<Block> out;
    const std::vector<uint8_t> bytes = read_file_bytes(path);
    const EbmlTree tree(bytes);
    if (!tree.ok())
        return out;
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    if (!segment)
        return out;
    const EbmlNode *scale_node = segment->find({MATROSKA_ID_INFO, MATROSKA_ID_TIMECODESCALE});
    const double scale = (scale_node ? static_cast<double>(tree.uint(scale_node)) : 1e6) / 1e9;
    for (const EbmlNode *cluster : segment->all(MATROSKA_ID_CLUSTER)) {
        const uint64_t base = tree.uint(cluster->child(MATROSKA_ID_CLUSTERTIMECODE));
        for (const EbmlNode &c : cluster->children) {
            const EbmlNode *b = c.id == MATROSKA_ID_SIMPLEBLOCK ? &c
                                : c.id == MATROSKA_ID_BLOCKGROUP ? c.child(MATROSKA_ID_BLOCK)
                                                                 : nullptr;
            if (!b || b->size < 4)
                continue;
            // A one-byte track number, the relative time and the flags.
            const uint8_t *p = bytes.data() + b->data_offset;
            const int16_t rel = static_cast<int16_t>(p[1] << 8 | p[2]);
            const int frames = (p[3] & 0x06) ? p[4] + 1 : 1;
            out.push_back({static_cast<double>(static_cast<int64_t>(base) + rel) * scale, frames});
        }
    }
    return out;
}

// The presentation time of every packet of a file, in seconds, in order.
std::vector<double> packet_times(const std::string &path)
{
    std::vector<double> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXRational tb = ic->streams[pkt->stream_index]->time_base;
        out.push_back(pkt->pts == NX_NOPTS_VALUE ? NAN : static_cast<double>(pkt->pts) * tb.num / tb.den);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

using MkvVorbisLace = DamagedFixture<Row>;

TEST_P(MkvVorbisLace, CopyKeepsEveryFrameAtItsTime)
{
    const Row &row = GetParam();
    LogCapture quiet;
    if (!have_elements())
        GTEST_SKIP() << "mkvmerge, gst-launch-1.0 or a GStreamer element is missing";
    const std::string ogg = dir + "src.ogg", in = dir + "in" + row.in_ext;
    int status = -1;
    const std::string made = run_command(
        "timeout 60 gst-launch-1.0 -q audiotestsrc num-buffers=120 wave=" + std::string(row.wave) +
            " ! audio/x-raw,rate=44100,channels=2 ! vorbisenc ! oggmux ! filesink location='" + ogg +
            "' 2>&1 && timeout 60 mkvmerge -q " + row.mkvmerge + " -o '" + in + "' '" + ogg + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << made;

    const std::vector<Block> blocks = stated_blocks(in);
    ASSERT_GT(blocks.size(), 10u);
    size_t frames = 0;
    int laced = 0;
    for (const Block &b : blocks) {
        frames += static_cast<size_t>(b.frames);
        laced += b.frames > 1;
    }
    ASSERT_GT(laced, 5) << "mkvmerge laced no block";

    const std::string out = dir + "copy." + row.format;
    int code = -1;
    const std::string log =
        korvid("-i '" + in + "' -loglevel warning -map 0 -c copy -f " + std::string(row.format) + " '" + out + "'",
               &code);
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(lines_with_words(log, {"non-monotonic", "damage", "lost", "broken", "wrong", "invalid"}), "");

    const std::vector<double> times = packet_times(out);
    ASSERT_EQ(times.size(), frames);
    // A tick of the file's or the output's time base, and a millisecond
    // of WebM's.
    const double slack = 0.0011;
    size_t at = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        const double next = i + 1 < blocks.size() ? blocks[i + 1].time : INFINITY;
        SCOPED_TRACE("block " + std::to_string(i) + " at " + std::to_string(blocks[i].time) + " s");
        EXPECT_NEAR(times[at], blocks[i].time, slack);
        for (int f = 1; f < blocks[i].frames; f++) {
            EXPECT_GT(times[at + f], times[at + f - 1]) << "frame " << f;
            EXPECT_LT(times[at + f], next - slack) << "frame " << f;
        }
        at += static_cast<size_t>(blocks[i].frames);
    }

    // After a seek the frame before the first one read is not known: the
    // frames still go forward, from the time of the block met.
    const std::string seek = dir + "seek." + row.format;
    const std::string seek_log = korvid("-ss 1.3 -i '" + in + "' -loglevel warning -map 0 -c copy -f " +
                                            std::string(row.format) + " '" + seek + "'",
                                        &code);
    EXPECT_EQ(code, 0) << seek_log;
    EXPECT_EQ(lines_with_words(seek_log, {"non-monotonic", "damage", "lost", "broken", "wrong", "invalid"}), "");
    const std::vector<double> seek_times = packet_times(seek);
    ASSERT_GT(seek_times.size(), 20u);
    for (size_t i = 1; i < seek_times.size(); i++)
        EXPECT_GT(seek_times[i], seek_times[i - 1]) << "packet " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvVorbisLace, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
