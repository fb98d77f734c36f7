// The built program seeking in Matroska files with laced audio, and
// copying files whose Cluster Timestamps are legitimately or damagedly all
// ones (scripts/make-mkv-seek-fixtures.sh, make-mkv-cluster-fixtures.sh),
// from disk, a pipe or followed. A seek reads no false alarm
// and gives what the same seek on a twin with Cues gives; a Timestamp is
// judged by what the file says of it, and named when it is the damage.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

using namespace mkv_damage;

// The demuxer's lines in a log read at -v warning, and the damage named.
std::string demuxer_lines(const std::string &log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        // Without the context's address, or the input's name.
        if (line.find("matroska,webm @") != std::string::npos)
            out += line.substr(line.find(']')) + "\n";
        else if (line.find(") is damaged") != std::string::npos)
            out += line.substr(line.find(") is damaged")) + "\n";
        at = end + 1;
    }
    return out;
}

std::string output_ext(const std::string &file)
{
    // H.264 and Vorbis: only MOV takes both.
    if (file.find("h264") != std::string::npos && file.find("vorbis") != std::string::npos)
        return ".mov";
    for (const char *webm : {"vp8", "vp9", "vorbis"})
        if (file.find(webm) != std::string::npos)
            return ".webm";
    return ".mp4";
}

// A seek past the last packet of the file's copy: nothing lies from the
// point on.
bool past_end(const std::vector<Stream> &whole, const std::string &seek)
{
    int64_t last = INT64_MIN;
    for (const Stream &st : whole)
        for (const Packet &p : st.packets)
            last = std::max(last, p.pts);
    return last != INT64_MIN && std::strtod(seek.c_str(), nullptr) * 1000000 > (double)last;
}

// A copy past the end: empty, said in the line an empty output gets, where
// its packets state how long they last; a packet that does not (a VP8
// picture in a block without a duration) might reach the point, and the
// copy keeps the last key frame on, as before.
void expect_past_end_copy(const std::string &log, const std::string &out,
                          const std::vector<Stream> &whole);

// Each stream of a seek's copy is the end of that stream in the intact
// file's copy: the same packets in the same order (their times are the
// copy's, which trims before the target; the twin with Cues checks them);
// raw samples, which the copy chunks its own way, are the last bytes of
// the intact copy's.
void expect_tail_of(const std::vector<Stream> &got, const std::vector<Stream> &whole)
{
    ASSERT_EQ(got.size(), whole.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const std::vector<Packet> &kept = got[i].packets, &all = whole[i].packets;
        ASSERT_EQ(kept.empty(), all.empty());
        if (got[i].codec_id >= NX_CODEC_ID_PCM_S16LE && got[i].codec_id < NX_CODEC_ID_ADPCM_IMA_QT) {
            std::string kept_bytes, all_bytes;
            for (const Packet &p : kept)
                kept_bytes += p.bytes;
            for (const Packet &p : all)
                all_bytes += p.bytes;
            EXPECT_TRUE(kept_bytes.size() <= all_bytes.size() &&
                        all_bytes.compare(all_bytes.size() - kept_bytes.size(), kept_bytes.size(), kept_bytes) == 0);
            continue;
        }
        ASSERT_LE(kept.size(), all.size());
        const size_t skip = all.size() - kept.size();
        for (size_t k = 0; k < kept.size(); k++) {
            ASSERT_TRUE(kept[k].bytes == all[skip + k].bytes) << "packet " << k << " of " << kept.size();
        }
    }
}

void expect_past_end_copy(const std::string &log, const std::string &out,
                          const std::vector<Stream> &whole)
{
    if (log.find("Output file is empty, nothing was encoded") == std::string::npos) {
        expect_tail_of(streams_of(out), whole);
        return;
    }
    for (const Stream &st : streams_of(out))
        EXPECT_TRUE(st.packets.empty());
}

struct SeekRow {
    const char *name;
    const char *file;
    const char *seek;
    // The same file with Cues, whose same seek gives the same copy; null
    // where the file has Cues and the target lies past the last one.
    const char *twin;
};

void PrintTo(const SeekRow &r, std::ostream *os)
{
    *os << r.name;
}

const SeekRow kSeekRows[] = {
    // Without Cues a seek reads its way from the start.
    {"NoCuesH264Aac", "mkvmerge-nocues-h264-aac.mkv", "1", "mkvmerge-cues-h264-aac.mkv"},
    {"NoCuesH264AacLater", "mkvmerge-nocues-h264-aac.mkv", "2", "mkvmerge-cues-h264-aac.mkv"},
    {"NoCuesH264Mp3", "mkvmerge-nocues-h264-mp3.mkv", "1", "h264-mp3-chapters.mkv"},
    {"NoCuesH264Flac", "mkvmerge-nocues-h264-flac.mkv", "1", "mkvmerge-h264-flac.mkv"},
    {"NoCuesAacPastItsEnd", "mkvmerge-nocues-aac.mka", "3", "mkvmerge-cues-aac.mka"},
    // With Cues, past the last cue: read ahead from it.
    {"PcmPastLastCue", "pcm-f32le.mka", "1", nullptr},
    {"H264FlacPastLastCue", "mkvmerge-h264-flac.mkv", "2", nullptr},
    {"Vp8VorbisPastLastCue", "mkvmerge-vp8-vorbis-ts100k.webm", "2", nullptr},
};

using MkvSeek = DamagedFixture<SeekRow>;

TEST_P(MkvSeek, NoFalseAlarmAndTheTwinsPackets)
{
    const SeekRow &r = GetParam();
    const std::string ext = output_ext(r.file);
    const std::string out = dir + "seek" + ext, whole_out = dir + "whole" + ext;
    int code = 0;
    const std::string log = korvid("-v warning -ss " + std::string(r.seek) + " -i " +
                                       quoted(test_data_path(r.file)) + " -map 0 -c copy " + quoted(out),
                                   &code);
    std::printf("[ mkv      ] %-34s exit %3d  %s\n", r.name, code, last_line(log).c_str());
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(demuxer_lines(log), "") << log;
    int whole_code = 0;
    korvid("-i " + quoted(test_data_path(r.file)) + " -map 0 -c copy " + quoted(whole_out), &whole_code);
    ASSERT_EQ(whole_code, 0);
    if (past_end(streams_of(whole_out), r.seek)) {
        expect_past_end_copy(log, out, streams_of(whole_out));
        return;
    }
    const std::vector<Stream> got = streams_of(out);
    ASSERT_FALSE(got.empty());
    expect_tail_of(got, streams_of(whole_out));
    if (!r.twin)
        return;
    const std::string twin_out = dir + "twin" + ext;
    int twin_code = 0;
    korvid("-ss " + std::string(r.seek) + " -i " + quoted(test_data_path(r.twin)) + " -map 0 -c copy " +
               quoted(twin_out),
           &twin_code);
    ASSERT_EQ(twin_code, 0);
    const std::vector<Stream> twin = streams_of(twin_out);
    ASSERT_EQ(got.size(), twin.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(got[i].packets == twin[i].packets) << "stream " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvSeek, ::testing::ValuesIn(kSeekRows),
                         [](const ::testing::TestParamInfo<SeekRow> &info) {
                             return std::string(info.param.name);
                         });

// Every Matroska and WebM file of the tests, seeked to three points: the
// exit status and the demuxer's words are those of its plain copy, and
// the copy is the end of the plain one.
TEST_F(MkvSeek, EveryTestFileAtThreePoints)
{
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(test_data_path("pcm-f32le.mka"))
                                                                 .parent_path())) {
        const std::string ext = e.path().extension().string();
        if (ext == ".mkv" || ext == ".mka" || ext == ".webm")
            files.push_back(e.path().filename().string());
    }
    ASSERT_GT(files.size(), 10u);
    for (const std::string &file : files) {
        const std::string ext = output_ext(file);
        const std::string whole_out = dir + "whole" + ext;
        int whole_code = 0;
        const std::string whole_log =
            korvid("-v warning -i " + quoted(test_data_path(file)) + " -map 0 -c copy " + quoted(whole_out),
                   &whole_code);
        const std::vector<Stream> whole = streams_of(whole_out);
        for (const char *seek : {"0.5", "1", "2"}) {
            SCOPED_TRACE(file + " -ss " + seek);
            const std::string out = dir + "seek" + ext;
            int code = 0;
            const std::string log = korvid("-v warning -ss " + std::string(seek) + " -i " +
                                               quoted(test_data_path(file)) + " -map 0 -c copy " + quoted(out),
                                           &code);
            EXPECT_EQ(code, whole_code) << log;
            EXPECT_EQ(demuxer_lines(log), demuxer_lines(whole_log)) << log;
            if (code == 0 && whole_code == 0 && past_end(whole, seek))
                expect_past_end_copy(log, out, whole);
            else if (code == 0 && whole_code == 0)
                expect_tail_of(streams_of(out), whole);
            std::filesystem::remove(out);
        }
        std::filesystem::remove(whole_out);
    }
}

constexpr uint32_t SEGMENT = MATROSKA_ID_SEGMENT, CLUSTER = MATROSKA_ID_CLUSTER;

// The n-th Cluster's Timestamp made all ones, found by the bytes: a
// streamed file's Clusters have no size to walk the tree by.
std::function<Bytes(const Bytes &)> unsized_cluster_time_ff(int n)
{
    return [n](const Bytes &b) {
        Bytes out = b;
        int seen = -1;
        for (size_t i = 0; i + 8 < out.size(); i++) {
            if (out[i] != 0x1f || out[i + 1] != 0x43 || out[i + 2] != 0xb6 || out[i + 3] != 0x75 || ++seen != n)
                continue;
            // An unknown size of 8 bytes (0x01 0xff..) or 1 (0xff).
            const size_t child = i + 4 + (out[i + 4] == 0x01 ? 8 : 1);
            if (out[child] != MATROSKA_ID_CLUSTERTIMECODE || !(out[child + 1] & 0x80))
                return Bytes();
            const size_t len = out[child + 1] & 0x7f;
            std::fill(out.begin() + (std::ptrdiff_t)(child + 2), out.begin() + (std::ptrdiff_t)(child + 2 + len),
                      0xff);
            return out;
        }
        return Bytes();
    };
}

const Row kTimeRows[] = {
    // A Cluster Timestamp of all ones that only the laced block before it
    // contradicts, the next Cluster's block lying before the lace's end:
    // the Timestamp is judged, not the lace's duration. Being the first
    // Cluster's, the video's frames and the next Cluster's Timestamp leave
    // it one time, at which every block is read.
    {"FirstTimestampFfBeforeLace", "mkvmerge-nocues-h264-flac.mkv",
     damage("ff", {{SEGMENT}, {CLUSTER, 0}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "The Cluster at 0x169f has a damaged Timestamp (255, which the next Cluster's Timestamp contradicts): its "
     "blocks and the next Cluster's at 0.500 s leave it one time, 0.000 s, at which they are read.",
     {"same", "same"}},
    // Its second Cluster's, where no such floor holds: named.
    {"SecondTimestampFfBeforeLace", "mkvmerge-nocues-h264-flac.mkv",
     damage("ff", {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}}), 183, "has a damaged Timestamp", "",
     {"named", "named"}},
    // Streamed Clusters of unknown size: the next Cluster's Timestamp,
    // found past this one's children, contradicts it; no cue gives it.
    {"UnsizedClusterTimestampFf", "gst-streamable-flac.mka", unsized_cluster_time_ff(1), 183,
     "the Cluster at 0x1b59 has a damaged Timestamp: its blocks cannot be timed and are lost",
     "has a damaged Timestamp (65535, which the next Cluster's Timestamp contradicts)", {"less"}},
    // The first Cluster's Timestamp 0 made 255 in a streamed file (no
    // Cues, no Duration): below the next Cluster's, but its blocks, of H.264
    // with B-frames and Vorbis, would run 222 ms past it. Its last picture
    // and the DefaultDuration end at the next Cluster's 1 s, and no time
    // lies below 0: 0 is the one time it can have, at which it is read.
    {"StreamedFirstTimestampFf", "gst-streamable-h264-vorbis.mkv", unsized_cluster_time_ff(0), 0, "",
     "has a damaged Timestamp (255, which the next Cluster's Timestamp contradicts): its blocks and the next "
     "Cluster's at 1.000 s leave it one time, 0.000 s, at which they are read",
     {"same", "same"}},
};

using MkvClusterTime = DamagedFixture<Row>;

TEST_P(MkvClusterTime, ExitLastLineAndStreams)
{
    check_damaged_copy(GetParam(), dir, output_ext(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvClusterTime, ::testing::ValuesIn(kTimeRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// A linked part's times go on from the part before, past its own Duration:
// a Cluster there at exactly 65,535 ms is where the file says, and every
// frame is copied at its time.
TEST_F(MkvClusterTime, LinkedPartClusterAt65535)
{
    const std::string file = test_data_path("mkvmerge-linked-part2.mkv");
    const Bytes b = read_file_bytes(file);
    const EbmlTree tree(b);
    const EbmlNode *segment = element(tree, {{SEGMENT}});
    ASSERT_NE(segment, nullptr);
    size_t blocks = 0;
    bool at_65535 = false;
    for (const EbmlNode *cluster : segment->all(CLUSTER)) {
        blocks += cluster->all(MATROSKA_ID_SIMPLEBLOCK).size() + cluster->all(MATROSKA_ID_BLOCKGROUP).size();
        at_65535 = at_65535 || tree.uint(cluster->all(MATROSKA_ID_CLUSTERTIMECODE).at(0)) == 65535;
    }
    ASSERT_TRUE(at_65535);
    const std::string out = dir + "out.webm";
    int code = 0;
    const std::string log = korvid("-v warning -i " + quoted(file) + " -map 0 -c copy " + quoted(out), &code);
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(demuxer_lines(log), "") << log;
    const std::vector<Stream> got = streams_of(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packets.size(), blocks);
    for (size_t i = 1; i < got[0].packets.size(); i++)
        EXPECT_GT(got[0].packets[i].pts, got[0].packets[i - 1].pts);
}

// A copy of `in` read through a pipe, as `cat in | korvid -i - ...`.
std::string korvid_from_pipe(const std::string &in, const std::string &args, int *code)
{
    int status = 0;
    const std::string log = run_command("cat " + mkv_damage::quoted(in) + " | timeout 60 " + std::string(KORVID_EXE) +
                                            " -nostdin -hide_banner -y -i - " + args + " 2>&1",
                                        &status);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return log;
}

// The time-out of a followed file that stopped growing, and the demuxer's
// word on it, which a file read to its end does not say.
const char *const kFollow = "-follow 1 -rw_timeout 200000 ";

std::string without_follow_end(const std::string &lines)
{
    std::string out;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        if (line.find("The input stopped growing") == std::string::npos)
            out += line + "\n";
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return out;
}

// Read in one pass or followed, a Cluster Timestamp of all ones waits for
// the next Cluster's: the pipe's and the follow's copies are judged as the
// file's, and are the same; the legitimate ones stay silent.
TEST_F(MkvClusterTime, PipeAndFollowJudgedAsTheFile)
{
    struct Case {
        const char *file;
        std::function<Bytes(const Bytes &)> damage;
        int exit;
        const char *out_ext;
    };
    const Case cases[] = {
        {"gst-streamable-flac.mka", unsized_cluster_time_ff(1), 183, ".mp4"},
        {"gst-streamable-h264-vorbis.mkv", unsized_cluster_time_ff(0), 0, ".mov"},
        {"mkvmerge-linked-part2.mkv", nullptr, 0, ".webm"},
        {"mkvmerge-vp8-linked-cluster-65535.mkv", nullptr, 0, ".webm"},
        {"mkvmerge-h264-aac-2blocks.mkv", nullptr, 0, ".mp4"},
        {"mkvmerge-vp8-vorbis-opus-delayed.mkv", nullptr, 0, ".webm"},
        {"mkvmerge-h264-one-cluster-delayed.mkv", nullptr, 0, ".mp4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string ext = std::filesystem::path(c.file).extension().string();
        std::string in = test_data_path(c.file);
        if (c.damage) {
            const Bytes damaged = c.damage(read_file_bytes(in));
            ASSERT_FALSE(damaged.empty());
            in = dir + "in" + ext;
            write_file_bytes(in, damaged);
        }
        int file_code = 0, pipe_code = 0, follow_code = 0;
        const std::string file_out = dir + "file" + c.out_ext, pipe_out = dir + "pipe" + c.out_ext,
                          follow_out = dir + "follow" + c.out_ext;
        const std::string file_log =
            korvid("-v warning -i " + mkv_damage::quoted(in) + " -map 0 -c copy " + mkv_damage::quoted(file_out), &file_code);
        const std::string pipe_log =
            korvid_from_pipe(in, "-v warning -map 0 -c copy " + mkv_damage::quoted(pipe_out), &pipe_code);
        const std::string follow_log = korvid("-v warning " + std::string(kFollow) + "-i " + mkv_damage::quoted(in) +
                                                  " -map 0 -c copy " + mkv_damage::quoted(follow_out),
                                              &follow_code);
        EXPECT_EQ(file_code, c.exit) << file_log;
        EXPECT_EQ(pipe_code, c.exit) << pipe_log;
        EXPECT_EQ(follow_code, c.exit) << follow_log;
        if (!c.exit && !c.damage) {
            EXPECT_EQ(demuxer_lines(file_log), "") << file_log;
        }
        if (c.exit) {
            // The damage named alike, the input's name apart.
            EXPECT_EQ(last_line(pipe_log).substr(last_line(pipe_log).find(')') + 1),
                      last_line(file_log).substr(last_line(file_log).find(')') + 1));
            EXPECT_EQ(last_line(follow_log).substr(last_line(follow_log).find(')') + 1),
                      last_line(file_log).substr(last_line(file_log).find(')') + 1));
        }
        EXPECT_EQ(demuxer_lines(pipe_log), demuxer_lines(file_log)) << pipe_log;
        EXPECT_EQ(without_follow_end(demuxer_lines(follow_log)), demuxer_lines(file_log)) << follow_log;
        const std::vector<Stream> from_file = streams_of(file_out), from_pipe = streams_of(pipe_out),
                                  from_follow = streams_of(follow_out);
        ASSERT_FALSE(from_file.empty());
        ASSERT_EQ(from_pipe.size(), from_file.size());
        ASSERT_EQ(from_follow.size(), from_file.size());
        for (size_t i = 0; i < from_file.size(); i++) {
            EXPECT_TRUE(from_pipe[i].packets == from_file[i].packets) << "stream " << i;
            EXPECT_TRUE(from_follow[i].packets == from_file[i].packets) << "stream " << i;
        }
    }
}

// The streamed file whose first Cluster's Timestamp was made 255, read
// through the library: the first Cluster's blocks come back at the time
// its neighbours leave it, every packet as in the intact file.
TEST_F(MkvClusterTime, StreamedFirstTimestampFfReadAtTheOnlyTime)
{
    const std::string file = test_data_path("gst-streamable-h264-vorbis.mkv");
    const Bytes damaged = unsized_cluster_time_ff(0)(read_file_bytes(file));
    ASSERT_FALSE(damaged.empty());
    const std::string in = dir + "in.mkv";
    write_file_bytes(in, damaged);
    const std::vector<Stream> whole = streams_of(file), got = streams_of(in);
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].packets == whole[0].packets);
    EXPECT_TRUE(got[1].packets == whole[1].packets);
}

// Every block's time as the file states it (its Cluster's Timestamp plus
// its own), in ms, per track in the order of the TrackEntries: read by the
// test's own EBML walk, for files whose Clusters have a size.
std::vector<std::vector<int64_t>> block_times(const Bytes &b, bool *all_ones)
{
    const EbmlTree tree(b);
    const EbmlNode *segment = element(tree, {{SEGMENT}});
    const EbmlNode *tracks = segment ? segment->child(MATROSKA_ID_TRACKS) : nullptr;
    if (!tracks)
        return {};
    std::vector<uint64_t> numbers;
    for (const EbmlNode *entry : tracks->all(MATROSKA_ID_TRACKENTRY))
        numbers.push_back(tree.uint(entry->child(MATROSKA_ID_TRACKNUMBER)));
    std::vector<std::vector<int64_t>> out(numbers.size());
    *all_ones = false;
    for (const EbmlNode *c : segment->all(CLUSTER)) {
        const uint64_t ts = tree.uint(c->child(MATROSKA_ID_CLUSTERTIMECODE));
        *all_ones = *all_ones || ts == 0xff || ts == 0xffff;
        std::vector<const EbmlNode *> blocks = c->all(MATROSKA_ID_SIMPLEBLOCK);
        for (const EbmlNode *g : c->all(MATROSKA_ID_BLOCKGROUP))
            blocks.push_back(g->child(MATROSKA_ID_BLOCK));
        for (const EbmlNode *blk : blocks) {
            const uint8_t *d = b.data() + blk->data_offset;
            if (!(d[0] & 0x80))
                return {};
            for (size_t t = 0; t < numbers.size(); t++)
                if (numbers[t] == (uint64_t)(d[0] & 0x7f))
                    out[t].push_back((int64_t)ts + (int16_t)(d[1] << 8 | d[2]));
        }
    }
    return out;
}

// Legitimate files with a Cluster Timestamp of all ones, which is judged:
// B-frames in Clusters of two blocks (a Cluster at 255 ms, the next at
// 233 ms: a picture shown before the blocks before it), Clusters delayed
// to 255 ms whose laced Vorbis and Opus run past the next Cluster's
// Timestamp, one Cluster delayed to 255 ms (what damage to a lone Cluster
// makes looks the same: nothing in the file tells them apart), and linked
// parts whose times go on from the part before. Each block comes back at
// the time the file states for it, and the copy says nothing.
TEST_F(MkvClusterTime, LegitimateAllOnesTimestampsKeepEveryBlockAtItsTime)
{
    struct Case {
        const char *file;
        int64_t start_us; // the probe's start time (NOPTS: not checked)
    };
    const Case cases[] = {
        {"mkvmerge-h264-aac-2blocks.mkv", 0},
        {"mkvmerge-vp8-vorbis-opus-delayed.mkv", 255000},
        {"mkvmerge-h264-one-cluster-delayed.mkv", 255000},
        {"mkvmerge-linked-part2.mkv", NX_NOPTS_VALUE},
        {"mkvmerge-vp8-linked-cluster-65535.mkv", NX_NOPTS_VALUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = test_data_path(c.file);
        bool all_ones = false;
        const std::vector<std::vector<int64_t>> times = block_times(read_file_bytes(in), &all_ones);
        ASSERT_FALSE(times.empty());
        ASSERT_TRUE(all_ones);
        const std::vector<Stream> got = streams_of(in);
        ASSERT_EQ(got.size(), times.size());
        for (size_t t = 0; t < times.size(); t++) {
            SCOPED_TRACE("track " + std::to_string(t));
            // A laced block's first frame is at the block's time; Opus comes
            // out earlier by its pre-skip (6.5 ms here), every block alike.
            ASSERT_FALSE(times[t].empty());
            ASSERT_GE(got[t].packets.size(), times[t].size());
            const int64_t skip = got[t].codec_id == NX_CODEC_ID_OPUS ? 7000 : 0;
            for (const int64_t ms : times[t]) {
                bool found = false;
                for (const Packet &p : got[t].packets)
                    found = found || p.pts == ms * 1000 - skip;
                EXPECT_TRUE(found) << "the block at " << ms << " ms";
            }
        }
        NXFormatContext *ic = nullptr;
        ASSERT_GE(nx_format_open_input(&ic, in.c_str(), nullptr, nullptr), 0);
        ASSERT_GE(nxformat_find_stream_info(ic, nullptr), 0);
        if (c.start_us != NX_NOPTS_VALUE) {
            EXPECT_EQ(ic->start_time, c.start_us);
        }
        EXPECT_EQ(nx_format_damage(ic, nullptr), nullptr);
        nx_format_close_input(&ic);
    }
}

} // namespace
