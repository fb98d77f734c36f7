// Matroska files that GStreamer's matroskamux writes at a fine
// TimestampScale (1000 and 44 ns a tick), made at test time from H.264
// with B-frames and MP3 or AAC: the muxer wraps the 16-bit relative time of
// a B-frame shown before the picture that opens its Cluster, as it wraps
// the audio's behind the video. Per row, beside its twin written at the
// default scale (where nothing wraps): read by the library, each picture
// lies at the time the H.264 source gives it and every packet at its
// twin's time; copies from disk, a pipe and a FIFO, and seeks from disk and
// a pipe, give the twin's packets at the twin's times and name nothing; a
// transcode keeps every picture; after a lost audio block or a lost
// Cluster every audio packet left stays at its time. The twin rows: the
// default scale itself, and video alone whose Clusters from 1.2 s on lie
// 1 s later (a real gap).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/crc.h"
#include "tests/krtools/gst_elements.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/log_alarms.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Row {
    const char *name;
    // The H.264 of tests/data, and the audio branch beside it (null: the
    // file's AAC; empty: none).
    const char *video;
    const char *audio;
    int scale; // 0: matroskamux's default
    bool streamable;
    bool gap;
};

const char *const kMp3 = "audiotestsrc num-buffers=25 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 ! "
                         "lamemp3enc ! mpegaudioparse ! queue ! m.audio_0";

const Row kRows[] = {
    {"Mp3At1000", "h264-gop9-bframes.mp4", kMp3, 1000, false, false},
    {"Mp3At44Streamable", "h264-gop9-bframes.mp4", kMp3, 44, true, false},
    {"Mp3At44", "h264-gop9-bframes.mp4", kMp3, 44, false, false},
    {"AacAt1000Streamable", "h264-main-aac.mp4", nullptr, 1000, true, false},
    {"AacAt44", "h264-main-aac.mp4", nullptr, 44, false, false},
    // Twins: the default scale, and a real gap.
    {"Mp3AtDefault", "h264-gop9-bframes.mp4", kMp3, 0, false, false},
    {"VideoAt1000Gap", "h264-gop9-bframes.mp4", "", 1000, false, true},
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// The gap, and the time from which Clusters lie later by it
// (a key frame there opens a Cluster at every scale).
constexpr double kGap = 1.0, kGapFrom = 1.2;

std::string pipeline(const Row &row, int scale, const std::string &out)
{
    std::string p = "filesrc location='" + test_data_path(row.video) + "' ! qtdemux name=d matroskamux" +
                    (row.streamable ? " streamable=true" : "") +
                    (scale ? " timecodescale=" + std::to_string(scale) : "") + " name=m ! filesink location='" + out +
                    "' d. ! video/x-h264 ! queue ! m.video_0 ";
    return p + (row.audio ? row.audio : "d. ! audio/mpeg ! queue ! m.audio_0");
}

// Clusters, and cues, at or after kGapFrom made later by kGap: their
// Timestamps rewritten in place in as many bytes.
bool add_gap(const std::string &path)
{
    std::vector<uint8_t> b = read_file_bytes(path);
    const EbmlTree tree(b);
    const EbmlNode *seg = tree.root().child(MATROSKA_ID_SEGMENT);
    const EbmlNode *info = seg ? seg->find({MATROSKA_ID_INFO, MATROSKA_ID_TIMECODESCALE}) : nullptr;
    if (!seg || !info)
        return false;
    const double tick = (double)tree.uint(info) * 1e-9;
    std::vector<const EbmlNode *> times;
    for (const EbmlNode *c : seg->all(MATROSKA_ID_CLUSTER))
        times.push_back(c->child(MATROSKA_ID_CLUSTERTIMECODE));
    if (const EbmlNode *cues = seg->child(MATROSKA_ID_CUES))
        for (const EbmlNode *p : cues->all(MATROSKA_ID_POINTENTRY))
            times.push_back(p->child(MATROSKA_ID_CUETIME));
    int shifted = 0;
    for (const EbmlNode *t : times) {
        if (!t)
            return false;
        const uint64_t v = tree.uint(t);
        if (v * tick < kGapFrom - 1e-9)
            continue;
        const uint64_t nv = v + (uint64_t)std::llround(kGap / tick);
        if (t->size < 8 && nv >> (8 * t->size))
            return false;
        for (uint64_t i = 0; i < t->size; i++)
            b[t->data_offset + i] = (uint8_t)(nv >> (8 * (t->size - 1 - i)));
        shifted++;
    }
    write_file_bytes(path, b);
    return shifted > 0;
}

struct Read {
    bool video;
    double time;
    uint32_t crc;
};

// Every packet as the library reads it:
// whether it is video, its time and a checksum of its bytes.
std::vector<Read> read_packets(const std::string &path)
{
    std::vector<Read> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        const int64_t t = pkt->pts == NX_NOPTS_VALUE ? pkt->dts : pkt->pts;
        out.push_back({st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO, (double)t * st->time_base.num / st->time_base.den,
                       nx_crc(table, 0, pkt->data, (size_t)pkt->size)});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// Where `got` is not `want` track for track (the same bytes in the same
// order, at times within `slack` seconds); empty when it is. A writer's
// interleave follows the times, which the twin's scale rounds.
std::string differs(const std::vector<Read> &got, const std::vector<Read> &want, double slack)
{
    for (const bool video : {true, false}) {
        std::vector<Read> g, w;
        for (const Read &r : got)
            if (r.video == video)
                g.push_back(r);
        for (const Read &r : want)
            if (r.video == video)
                w.push_back(r);
        const std::string kind = video ? "picture " : "audio packet ";
        if (g.size() != w.size())
            return std::to_string(g.size()) + " " + kind + "s, not " + std::to_string(w.size());
        for (size_t i = 0; i < g.size(); i++) {
            if (g[i].crc != w[i].crc)
                return kind + std::to_string(i) + " is not the twin's";
            if (std::abs(g[i].time - w[i].time) > slack)
                return kind + std::to_string(i) + " at " + std::to_string(g[i].time) + " s, not " +
                       std::to_string(w[i].time);
        }
    }
    return "";
}

std::string alarms(const std::string &log)
{
    return lines_with_words(log, {"damage", "lost", "broken", "truncat", "missing", "invalid", "non-monotonic"});
}

std::string pipe_run(const std::string &in, const std::string &args)
{
    int status = -1;
    const std::string log = run_command("cat '" + in + "' | timeout 60 '" + std::string(KORVID_EXE) +
                                            "' -nostdin -hide_banner -y " + args + " 2>&1",
                                        &status);
    return status == 0 ? log : log + "\nexit status " + std::to_string(status);
}

using WrappedVideo = DamagedFixture<Row>;

TEST_P(WrappedVideo, EveryPictureAndAudioPacketAtItsTime)
{
    const Row &row = GetParam();
    LogCapture quiet;
    if (!have_gst_elements({"qtdemux", "matroskamux", "lamemp3enc", "mpegaudioparse"}))
        GTEST_SKIP() << "gst-launch-1.0 or a GStreamer element of the row is missing";
    const std::string in = dir + "in.mkv", twin = dir + "twin.mkv";
    for (const auto &[scale, out] : {std::pair<int, std::string>{row.scale, in}, {0, twin}}) {
        int status = -1;
        const std::string made =
            run_command("timeout 60 gst-launch-1.0 -q " + pipeline(row, scale, out) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << made;
    }
    if (row.gap) {
        ASSERT_TRUE(add_gap(in));
        ASSERT_TRUE(add_gap(twin));
    }

    // The library's reading: the twin's packets at its times (within its
    // millisecond), the pictures at the source's within a tick or two.
    const std::vector<Read> got = read_packets(in), want = read_packets(twin);
    ASSERT_GT(want.size(), 60u);
    EXPECT_EQ(differs(got, want, 0.0011), "");
    std::vector<double> source;
    for (const Read &r : read_packets(test_data_path(row.video)))
        if (r.video)
            source.push_back(r.time);
    std::vector<double> pictures, twin_pictures;
    for (const Read &r : got)
        if (r.video)
            pictures.push_back(r.time);
    for (const Read &r : want)
        if (r.video)
            twin_pictures.push_back(r.time);
    ASSERT_EQ(pictures.size(), source.size());
    ASSERT_EQ(twin_pictures.size(), source.size());
    const double tick = (row.scale ? row.scale : 1000000) * 1e-9;
    for (size_t i = 0; i < pictures.size(); i++) {
        // Past the gap, the twin's pictures lie later by it.
        const double from_source = source[i] - source[0];
        const double gap = twin_pictures[i] - twin_pictures[0] - from_source > kGap / 2 ? kGap : 0;
        ASSERT_NEAR(pictures[i] - pictures[0], from_source + gap, 3 * tick + 1e-7) << "picture " << i;
    }

    // Copies and seeks, beside the twin's.
    const std::string common = " -loglevel warning -c copy -f mov ";
    int code = -1;
    const std::string twin_copy = dir + "twin.mov", copy = dir + "copy.mov";
    ASSERT_EQ((korvid("-i '" + twin + "'" + common + "'" + twin_copy + "'", &code), code), 0);
    {
        SCOPED_TRACE("copy");
        const std::string log = korvid("-i '" + in + "'" + common + "'" + copy + "'", &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(alarms(log), "");
        EXPECT_EQ(differs(read_packets(copy), read_packets(twin_copy), 0.0011), "");
    }
    {
        SCOPED_TRACE("pipe");
        const std::string log = pipe_run(in, "-i -" + common + "'" + dir + "pipe.mov'");
        EXPECT_EQ(alarms(log), "") << log;
        EXPECT_EQ(differs(read_packets(dir + "pipe.mov"), read_packets(copy), 1e-9), "");
    }
    {
        SCOPED_TRACE("fifo");
        const std::string fifo = dir + "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int status = -1;
        const std::string log = run_command("timeout 60 sh -c \"cat '" + in + "' > '" + fifo + "'\" & timeout 60 '" +
                                                std::string(KORVID_EXE) + "' -nostdin -hide_banner -y -i '" + fifo +
                                                "'" + common + "'" + dir + "fifo.mov' 2>&1; wait",
                                            &status);
        EXPECT_EQ(alarms(log), "") << log;
        EXPECT_EQ(differs(read_packets(dir + "fifo.mov"), read_packets(copy), 1e-9), "");
    }
    for (const char *at : {"0.5", "1.2"}) {
        if (row.gap)
            break;
        SCOPED_TRACE(std::string("-ss ") + at);
        const std::string ss = "-ss " + std::string(at) + " ";
        korvid(ss + "-i '" + twin + "'" + common + "'" + dir + "twin-seek.mov'", &code);
        ASSERT_EQ(code, 0);
        const std::string log = korvid(ss + "-i '" + in + "'" + common + "'" + dir + "seek.mov'", &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(alarms(log), "");
        EXPECT_EQ(differs(read_packets(dir + "seek.mov"), read_packets(dir + "twin-seek.mov"), 0.0011), "");
        const std::string piped = pipe_run(in, ss + "-i -" + common + "'" + dir + "pipe-seek.mov'");
        EXPECT_EQ(alarms(piped), "") << piped;
        EXPECT_EQ(differs(read_packets(dir + "pipe-seek.mov"), read_packets(dir + "seek.mov"), 1e-9), "");
    }

    // A transcode keeps every picture.
    {
        SCOPED_TRACE("transcode");
        const std::string log =
            korvid("-i '" + in + "' -loglevel warning -map 0:v -c:v mjpeg -q:v 20 -f mov '" + dir + "mjpeg.mov'", &code);
        EXPECT_EQ(code, 0) << log;
        size_t n = 0;
        for (const Read &r : read_packets(dir + "mjpeg.mov"))
            n += r.video;
        EXPECT_EQ(n, source.size());
    }
}

// A lost audio block, and a lost Cluster, in the middle of the file: every
// audio packet left is one of the intact file's, at its time.
TEST_P(WrappedVideo, AudioStaysAtItsTimeAfterALoss)
{
    const Row &row = GetParam();
    LogCapture quiet;
    if (row.streamable || row.gap)
        GTEST_SKIP() << "the losses are made in the rows with sized Clusters";
    if (!have_gst_elements({"qtdemux", "matroskamux", "lamemp3enc", "mpegaudioparse"}))
        GTEST_SKIP() << "gst-launch-1.0 or a GStreamer element of the row is missing";
    const std::string in = dir + "in.mkv";
    int status = -1;
    const std::string made = run_command("timeout 60 gst-launch-1.0 -q " + pipeline(row, row.scale, in) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    const std::vector<uint8_t> bytes = read_file_bytes(in);
    const EbmlTree tree(bytes);
    const EbmlNode *seg = tree.root().child(MATROSKA_ID_SEGMENT);
    ASSERT_NE(seg, nullptr);
    const std::vector<const EbmlNode *> clusters = seg->all(MATROSKA_ID_CLUSTER);
    ASSERT_GT(clusters.size(), 2u);
    // The first audio block of a Cluster past the middle: its track is the
    // second one.
    const EbmlNode *audio_block = nullptr;
    for (size_t c = clusters.size() / 2; c < clusters.size() && !audio_block; c++)
        for (const EbmlNode *b : clusters[c]->all(MATROSKA_ID_SIMPLEBLOCK))
            if (bytes[b->data_offset] == 0x82 && !audio_block)
                audio_block = b;
    ASSERT_NE(audio_block, nullptr);

    int code = -1;
    korvid("-i '" + in + "' -loglevel error -c copy -f mov '" + dir + "intact.mov'", &code);
    ASSERT_EQ(code, 0);
    const std::vector<std::pair<const char *, const EbmlNode *>> losses = {
        {"lost block", audio_block}, {"lost Cluster", clusters[clusters.size() / 2]}};
    for (const auto &[what, node] : losses) {
        SCOPED_TRACE(what);
        const std::string damaged = dir + "damaged.mkv";
        write_file_bytes(damaged, mkv_damage::make_void(bytes, *node));
        korvid("-i '" + damaged + "' -loglevel error -c copy -f mov '" + dir + "damaged.mov'", &code);
        // Read, and copied (whose times start where the intact copy's do).
        for (const auto &[path, intact_path] : {std::pair<std::string, std::string>{damaged, in},
                                                {dir + "damaged.mov", dir + "intact.mov"}}) {
            SCOPED_TRACE(path);
            std::vector<Read> intact;
            for (const Read &r : read_packets(intact_path))
                if (!r.video)
                    intact.push_back(r);
            // The packets left are the intact file's in order, each at its
            // time: of the later ones with its bytes (a tone's frames may
            // repeat), the one nearest.
            size_t j = 0, n = 0;
            for (const Read &r : read_packets(path)) {
                if (r.video)
                    continue;
                size_t best = intact.size();
                for (size_t k = j; k < intact.size(); k++)
                    if (intact[k].crc == r.crc &&
                        (best == intact.size() || std::abs(intact[k].time - r.time) < std::abs(intact[best].time - r.time)))
                        best = k;
                ASSERT_LT(best, intact.size()) << "audio packet " << n << " is none of the intact file's";
                // A copy's times within the millisecond its writer's
                // durations may round them to.
                EXPECT_NEAR(r.time, intact[best].time, path == damaged ? 2e-6 : 0.0011) << "audio packet " << n;
                j = best + 1;
                n++;
            }
            EXPECT_GT(n, intact.size() / 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WrappedVideo, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
