// Matroska files made byte by byte at a TimestampScale of 1 us whose writer
// wrapped the 16-bit relative time of blocks that lie more than 32768
// ticks from their Cluster's Timestamp, as matroskamux does with its audio
// behind H.264: an audio block is read where its track's run of blocks
// places it, by its DefaultDuration, its BlockDuration or the step between
// its blocks; a jump that no wrap explains, a block that opens its own
// Cluster at its Timestamp (a gap before it, however near the range), and a
// video track, are read as stated; the cue witnesses and the Timestamp check judge a block at the
// time it is read at; a seek starts the run again from the first block met.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

constexpr uint64_t kAudio = 1, kVideo = 2;
// 20 ms at 1 us a tick.
constexpr int64_t kStep = 20000;

// A block the writer put in a Cluster: its track and time, and the time it
// is to be read at (the time itself, or what a wrap made of it).
struct Blk {
    uint64_t track;
    int64_t time;
    int64_t want;
};

struct Cl {
    int64_t time;
    std::vector<Blk> blocks;
};

// The relative time a writer writes: the difference in 16 bits, wrapped.
int16_t wrapped(int64_t time, int64_t cluster) { return static_cast<int16_t>(static_cast<uint16_t>(time - cluster)); }

// What a block of a Cluster reads as, stated.
int64_t stated(int64_t time, int64_t cluster) { return cluster + wrapped(time, cluster); }

// A block read as it lies.
Blk at(uint64_t track, int64_t time) { return {track, time, time}; }

enum class Durations { Default, Block, None };

// The file's TimestampScale: 1 us a tick, unless a row says otherwise.
constexpr uint64_t kScale = 1000;

Bytes tracks(Durations d, uint64_t scale = kScale)
{
    const Bytes duration = uint_el(MATROSKA_ID_TRACKDEFAULTDURATION, kStep * scale);
    const Bytes pcm = cat({audio(48000, 2, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16)),
                           d == Durations::Default ? duration : Bytes()});
    return el(MATROSKA_ID_TRACKS, cat({track(kAudio, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm),
                                       track(kVideo, MATROSKA_TRACK_TYPE_VIDEO, "V_VP8", video(64, 48))}));
}

Bytes block(const Blk &b, int64_t cluster, Durations d, uint8_t fill)
{
    const Bytes payload = block_payload(b.track, wrapped(b.time, cluster), 0x80, filled(8, fill));
    if (d != Durations::Block || b.track != kAudio)
        return el(MATROSKA_ID_SIMPLEBLOCK, payload);
    return el(MATROSKA_ID_BLOCKGROUP, cat({el(MATROSKA_ID_BLOCK, payload), uint_el(MATROSKA_ID_BLOCKDURATION, kStep)}));
}

Bytes wrapped_file(const std::vector<Cl> &clusters, Durations d, uint64_t scale = kScale)
{
    Bytes segment = cat({info(scale), tracks(d, scale)});
    uint8_t n = 0;
    for (const Cl &c : clusters) {
        Bytes blocks;
        for (const Blk &b : c.blocks)
            blocks = cat({blocks, block(b, c.time, d, n++)});
        segment = cat({segment, cluster((uint64_t)c.time, blocks)});
    }
    return file(segment);
}

struct Case {
    const char *name;
    Durations durations;
    std::vector<Cl> clusters;
    uint64_t scale = kScale;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Twenty-millisecond audio blocks 0 to 220 ms (the first Cluster's at
// 20 ms, so that 0 and 40 ms fit in its range); those of the second Cluster
// lie up to 140 ms before its Timestamp of 200 ms: the first three wrap
// twice, the next three once.
std::vector<Cl> behind_the_cluster(std::vector<Blk> video = {})
{
    std::vector<Blk> late;
    for (int64_t t = 60000; t <= 220000; t += kStep)
        late.push_back(at(kAudio, t));
    late.insert(late.end(), video.begin(), video.end());
    return {{20000, {at(kAudio, 0), at(kAudio, 20000), at(kAudio, 40000)}}, {200000, late}};
}

// Blocks of 20 ms that each open a Cluster of their own at its Timestamp,
// with a gap of `gap` ticks after the third.
std::vector<Cl> own_clusters(int64_t gap)
{
    std::vector<Cl> out;
    for (int64_t t : {int64_t{0}, kStep, 2 * kStep, 3 * kStep + gap, 4 * kStep + gap})
        out.push_back({t, {at(kAudio, t)}});
    return out;
}

// 64 ms: the range less 1.536 ms.
constexpr int64_t kGap = 64000;

const Case kCases[] = {
    {"ByDefaultDuration", Durations::Default, behind_the_cluster()},
    {"ByBlockDuration", Durations::Block, behind_the_cluster()},
    {"ByStep", Durations::None, behind_the_cluster()},
    // A video frame out of presentation order, 133 ms before the Cluster:
    // a video track is read as stated, its audio beside it where it lies.
    {"VideoAsStated",
     Durations::Default,
     behind_the_cluster({{kVideo, 66667, stated(66667, 200000)}, at(kVideo, 200000)})},
    // A Cluster past the range: its last block reads as earlier than it is.
    {"EarlierThanItsPlace",
     Durations::Default,
     {{100000, {at(kAudio, 100000), at(kAudio, 120000), at(kAudio, 140000)}}, {160000, {at(kAudio, 160000)}}}},
    // A jump of 75.5 ms is no wrap (it would be 10 ms from the place): the
    // blocks are read as stated, and the run goes on from them.
    {"JumpNotAWrap",
     Durations::Default,
     {{20000, {at(kAudio, 0), at(kAudio, 20000), at(kAudio, 40000)}},
      {130000, {at(kAudio, 135536), at(kAudio, 155536)}}}},
    // Nor is a jump of less than half the range.
    {"NearJump",
     Durations::Default,
     {{20000, {at(kAudio, 0), at(kAudio, 20000), at(kAudio, 40000)}}, {90000, {at(kAudio, 90000)}}}},
    // The file's first block has no run to place it: read as stated.
    {"FirstBlock", Durations::Default, {{100000, {{kAudio, 50000, stated(50000, 100000)}, at(kAudio, 120000)}}}},
    // Each block opens its own Cluster at its Timestamp: a real gap of
    // 64 ms, which one wrap would nearly explain, stays where it is.
    {"GapBeforeABlockThatOpensItsCluster", Durations::Default, own_clusters(kGap)},
    {"GapBeforeABlockThatOpensItsClusterByStep", Durations::None, own_clusters(kGap)},
    // The same at a tick of one sample at 48 kHz: a pause of 1.365 s.
    {"PauseAtSampleTicks", Durations::Default, own_clusters(65536), 20833},
};

class WrappedTime : public ::testing::TestWithParam<Case> {};

TEST_P(WrappedTime, BlocksReadWhereTheRunPlacesThem)
{
    const Case &c = GetParam();
    LogCapture log;
    MkvInput in(wrapped_file(c.clusters, c.durations, c.scale));
    ASSERT_EQ(in.ret, 0);
    std::vector<std::pair<uint64_t, int64_t>> want, got;
    for (const Cl &cl : c.clusters)
        for (const Blk &b : cl.blocks)
            want.emplace_back(b.track, b.want);
    int end = 0;
    for (const MkvPacket &p : in.packets(&end))
        got.emplace_back(p.track, p.pts);
    EXPECT_EQ(got, want);
    EXPECT_EQ(end, NXERROR_EOF);
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
    // Intact: at most a note, never a warning.
    for (const LogEntry &e : log.entries())
        EXPECT_GT(e.level, NX_LOG_WARNING) << e.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, WrappedTime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A Segment of a SeekHead to its Cues, the head, the Clusters and the Cues
// (made from the Clusters' positions).
template <typename MakeCues> Bytes with_cues(const Bytes &head, const std::vector<Bytes> &clusters, MakeCues make_cues)
{
    const std::vector<uint64_t> positions = cluster_positions(head, clusters);
    Bytes segment = cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, positions.back())), head});
    for (const Bytes &c : clusters)
        segment = cat({segment, c});
    return file(cat({segment, el(MATROSKA_ID_CUES, make_cues(positions))}));
}

// Cues that state a key frame by time alone, and a Void in the Cluster of
// a wrapped one: the wrapped block answers its cue, so no key frame is
// named as lost.
TEST(WrappedTimeWitness, CueOfAWrappedBlockByTimeIsMet)
{
    const Bytes head = cat({info(1000), tracks(Durations::Default)});
    const std::vector<Bytes> clusters = {
        cluster(20000, cat({block(at(kAudio, 0), 20000, Durations::Default, 0),
                            block(at(kAudio, 20000), 20000, Durations::Default, 1),
                            block(at(kAudio, 40000), 20000, Durations::Default, 2)})),
        cluster(200000, cat({block(at(kAudio, 60000), 200000, Durations::Default, 3), el(EBML_ID_VOID, Bytes(4)),
                             block(at(kAudio, 80000), 200000, Durations::Default, 4)}))};
    LogCapture log;
    MkvInput in(with_cues(head, clusters, [](const std::vector<uint64_t> &pos) {
        return cat({cue_point(0, kAudio, pos[0]), cue_point(60000, kAudio, pos[1])});
    }));
    ASSERT_EQ(in.ret, 0);
    std::vector<int64_t> times;
    for (const MkvPacket &p : in.packets())
        times.push_back(p.pts);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 20000, 40000, 60000, 80000}));
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
    EXPECT_FALSE(log.contains("is missing")) << log.text();
}

// A Cluster Timestamp of all ones (0xFFFFFF ticks, 16.777215 s) that a cue
// of its wrapped block confirms: it stands, and the block is read at its
// cue's time.
TEST(WrappedTimeWitness, CueOfAWrappedBlockConfirmsAnAllOnesTimestamp)
{
    constexpr int64_t kCluster = 0xFFFFFF, kTime = kCluster - 40000;
    // One block at 0 that lasts up to the wrapped one.
    const Bytes pcm = cat({audio(48000, 2, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16)),
                           uint_el(MATROSKA_ID_TRACKDEFAULTDURATION, (uint64_t)kTime * 1000)});
    const Bytes head =
        cat({info(1000), el(MATROSKA_ID_TRACKS, track(kAudio, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm))});
    const Bytes timestamp = uint_el(MATROSKA_ID_CLUSTERTIMECODE, kCluster);
    const std::vector<Bytes> clusters = {
        cluster(0, simple_block(kAudio, 0, 0x80, filled(8))),
        el(MATROSKA_ID_CLUSTER, cat({timestamp, simple_block(kAudio, wrapped(kTime, kCluster), 0x80, filled(8))}))};
    LogCapture log;
    MkvInput in(with_cues(head, clusters, [&](const std::vector<uint64_t> &pos) {
        return cue_point(kTime, kAudio, pos[1], (int64_t)timestamp.size());
    }));
    ASSERT_EQ(in.ret, 0);
    std::vector<int64_t> times;
    for (const MkvPacket &p : in.packets())
        times.push_back(p.pts);
    EXPECT_EQ(times, (std::vector<int64_t>{0, kTime}));
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
    EXPECT_FALSE(log.contains("damaged Timestamp")) << log.text();
}

// A seek to the third Cluster (its cue at 200 ms): its first block, at
// 120 ms wrapped once, has no run before it and reads as 185.536 ms, which
// the seek keeps, as it sounds till 205.536 ms, past the point; the next
// wrapped ones follow on from it, and the
// first one stated at its own time, earlier than that run, is read there
// and starts the run again, which places the wrapped blocks after it.
// Nothing is named.
TEST(WrappedTimeSeek, RunStartsAgainFromTheFirstBlock)
{
    const int64_t c2 = 200000;
    const std::vector<Cl> clusters = {
        {20000, {at(kAudio, 0), at(kAudio, 20000), at(kAudio, 40000)}},
        {70000, {at(kAudio, 60000), at(kAudio, 80000), at(kAudio, 100000)}},
        // 120, 140 and 160 ms wrap once; 180 ms does not.
        {c2, {at(kAudio, 120000), at(kAudio, 140000), at(kAudio, 160000), at(kAudio, 180000), at(kAudio, 200000)}},
        // Wrapped once, set right by the run started again.
        {300000, {at(kAudio, 220000), at(kAudio, 240000)}}};
    const Bytes head = cat({info(1000), tracks(Durations::Default)});
    std::vector<Bytes> made;
    uint8_t n = 0;
    for (const Cl &c : clusters) {
        Bytes blocks;
        for (const Blk &b : c.blocks)
            blocks = cat({blocks, block(b, c.time, Durations::Default, n++)});
        made.push_back(cluster((uint64_t)c.time, blocks));
    }
    LogCapture log;
    MkvInput in(with_cues(head, made, [&](const std::vector<uint64_t> &pos) {
        Bytes points;
        for (size_t i = 0; i < clusters.size(); i++)
            points = cat({points, cue_point((uint64_t)clusters[i].time, kAudio, pos[i])});
        return points;
    }));
    ASSERT_EQ(in.ret, 0);
    ASSERT_GE(nx_seek_frame(in.s, 0, c2, NXSEEK_FLAG_BACKWARD), 0);
    std::vector<int64_t> times;
    for (const MkvPacket &p : in.packets())
        times.push_back(p.pts);
    const int64_t range = 65536;
    EXPECT_EQ(times,
              (std::vector<int64_t>{120000 + range, 140000 + range, 160000 + range, 180000, 200000, 220000, 240000}));
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
    for (const LogEntry &e : log.entries())
        EXPECT_GT(e.level, NX_LOG_WARNING) << e.text;
}

} // namespace
