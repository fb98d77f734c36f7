// A Matroska Cluster's time: a Timestamp that comes after some of the
// Cluster's blocks times them as if it had come first, on any input; one
// that never comes leaves them to a cue, else they are named as lost; a
// first Cluster's Timestamp of all ones that its blocks and the next
// Cluster's leave one value for is read at that value; and a cue's time at
// the edge of the integers gives no time rather than overflowing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

std::string damage(MkvInput &in)
{
    const char *d = nx_format_damage(in.s, nullptr);
    return d ? d : "";
}

Bytes two_tracks()
{
    return el(MATROSKA_ID_TRACKS, cat({track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)),
                                       track(2, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9", video(64, 48))}));
}

Bytes group(uint64_t track_num, int16_t rel, const Bytes &data, uint64_t duration, bool reference)
{
    Bytes children = cat({el(MATROSKA_ID_BLOCK, block_payload(track_num, rel, 0, data)),
                          uint_el(MATROSKA_ID_BLOCKDURATION, duration)});
    if (reference)
        children = cat({children, sint_el(MATROSKA_ID_BLOCKREFERENCE, -rel)});
    return el(MATROSKA_ID_BLOCKGROUP, children);
}

struct ClusterSpec {
    uint64_t time;
    std::vector<Bytes> blocks;
    size_t timestamp_at; // how many blocks come before the Timestamp
};

// The Clusters of one file, each with its Timestamp where the spec puts it
// (or first), of known size or (for a live stream) of unknown size.
Bytes clusters(const std::vector<ClusterSpec> &specs, bool arranged, bool unknown_size)
{
    Bytes out;
    for (const ClusterSpec &c : specs) {
        const size_t at = arranged ? c.timestamp_at : 0;
        Bytes children;
        for (size_t i = 0; i <= c.blocks.size(); i++) {
            if (i == at)
                children = cat({children, uint_el(MATROSKA_ID_CLUSTERTIMECODE, c.time)});
            if (i < c.blocks.size())
                children = cat({children, c.blocks[i]});
        }
        out = cat({out, unknown_size ? el_unknown(MATROSKA_ID_CLUSTER, children) : el(MATROSKA_ID_CLUSTER, children)});
    }
    return out;
}

const std::vector<ClusterSpec> &specs()
{
    static const std::vector<ClusterSpec> s = {
        // After two blocks of two tracks.
        {0,
         {simple_block(1, 0, 0x80, filled(4)), simple_block(2, 0, 0x80, filled(9, 1)),
          group(1, 10, filled(5, 2), 10, true), simple_block(2, 33, 0x00, filled(7, 3))},
         2},
        // Last, after blocks of which one lies before the Cluster's time.
        {1000,
         {simple_block(1, -5, 0x80, filled(4, 4)), simple_block(2, 0, 0x80, filled(8, 5)),
          group(1, 15, filled(6, 6), 0, false)},
         3},
        // After the one block.
        {2000, {simple_block(2, 0, 0x80, filled(3, 7))}, 1},
        // First, as a Cluster should have it.
        {3000, {simple_block(1, 0, 0x80, filled(4, 8)), simple_block(1, 20, 0x80, filled(4, 9))}, 0},
    };
    return s;
}

struct Layout {
    const char *name;
    bool seekable;
    bool live; // a Segment and Clusters of unknown size
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class MatroskaTimestampAfterBlocks : public ::testing::TestWithParam<Layout> {};

Bytes make_file(const Layout &l, bool arranged)
{
    const Bytes body = cat({info(), two_tracks(), clusters(specs(), arranged, l.live)});
    return l.live ? cat({header(), el_unknown(MATROSKA_ID_SEGMENT, body)}) : file(body);
}

// The packets of a file whose Clusters state their Timestamp after some of
// their blocks are those of the same file with each Timestamp first: the
// blocks read before it are timed by it once it comes, in their order.
TEST_P(MatroskaTimestampAfterBlocks, PacketsAreThoseOfTheTimestampFirst)
{
    const Layout &l = GetParam();
    LogCapture log;
    MkvInput first(make_file(l, false), l.seekable);
    MkvInput after(make_file(l, true), l.seekable);
    ASSERT_EQ(first.ret, 0);
    ASSERT_EQ(after.ret, 0);
    int end_first = 0, end_after = 0;
    const std::vector<MkvPacket> want = first.packets(&end_first);
    const std::vector<MkvPacket> got = after.packets(&end_after);
    EXPECT_EQ(end_after, end_first);
    EXPECT_EQ(end_after, NXERROR_EOF);
    ASSERT_EQ(want.size(), 10u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].key, want[i].key);
        EXPECT_EQ(got[i].pts, want[i].pts);
        EXPECT_EQ(got[i].dts, want[i].dts);
    }
    EXPECT_EQ(want[4].pts, 995);
    EXPECT_EQ(want[7].pts, 2000);
    EXPECT_EQ(damage(after), "");
    EXPECT_FALSE(log.contains("no Timestamp")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Layouts, MatroskaTimestampAfterBlocks,
                         ::testing::Values(Layout{"Seekable", true, false}, Layout{"Pipe", false, false},
                                           Layout{"LiveSeekable", true, true}, Layout{"LivePipe", false, true}),
                         nxtest::NameFrom<&Layout::name>());

// A Cluster whose Timestamp never comes, on an input that cannot go to the
// Cues: its blocks are named as lost when it ends, every other block kept
// at its time.
TEST(MatroskaClusterTimestamp, NeverComingOnAPipeNamesTheBlocksAsLost)
{
    LogCapture log;
    const Bytes untimed = el(MATROSKA_ID_CLUSTER, cat({simple_block(1, 0, 0x80, filled(4)), simple_block(1, 7, 0x80, filled(5))}));
    MkvInput in(file(cat({info(), two_tracks(), cluster(0, simple_block(1, 0, 0x80, filled(3))), untimed,
                          cluster(200, simple_block(1, 0, 0x80, filled(3)))})),
                false);
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[1].pts, 200);
    EXPECT_EQ(end, NXERROR_EOF);
    EXPECT_NE(damage(in).find("has no Timestamp: its blocks cannot be timed and are lost"), std::string::npos)
        << damage(in);
}

// The file ends inside a Cluster whose Timestamp has not come: its blocks
// are named as lost at the end.
TEST(MatroskaClusterTimestamp, FileEndingBeforeItNamesTheBlocksAsLost)
{
    const Bytes body = cat({info(), two_tracks(), cluster(0, simple_block(1, 0, 0x80, filled(3))),
                            el_unknown(MATROSKA_ID_CLUSTER, simple_block(1, 0, 0x80, filled(4)))});
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        LogCapture log;
        MkvInput in(cat({header(), el_unknown(MATROSKA_ID_SEGMENT, body)}), seekable);
        ASSERT_EQ(in.ret, 0);
        const std::vector<MkvPacket> packets = in.packets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_NE(damage(in).find("has no Timestamp"), std::string::npos) << damage(in);
    }
}

struct EdgeCue {
    const char *name;
    uint64_t cue_time;
    int16_t block_time;
};

void PrintTo(const EdgeCue &e, std::ostream *os) { *os << e.name; }

class MatroskaCueTimeEdge : public ::testing::TestWithParam<EdgeCue> {};

// A cue whose time less its block's time leaves the signed range gives the
// Cluster no time (it was computed before the range was checked): the
// untimed Cluster's blocks are named as lost.
TEST_P(MatroskaCueTimeEdge, GivesNoTime)
{
    const EdgeCue &e = GetParam();
    const Bytes head = cat({info(), two_tracks()});
    const Bytes blocks = cat({simple_block(1, e.block_time, 0x80, filled(4)), simple_block(1, 100, 0x80, filled(5))});
    // The cue's size does not depend on the Cluster's position (one byte).
    const Bytes cues_at_0 = el(MATROSKA_ID_CUES, cue_point(e.cue_time, 1, 0, 0));
    const uint64_t untimed_pos = head.size() + cues_at_0.size();
    const Bytes cues = el(MATROSKA_ID_CUES, cue_point(e.cue_time, 1, untimed_pos, 0));
    ASSERT_EQ(cues.size(), cues_at_0.size());
    LogCapture log;
    MkvInput in(file(cat({head, cues, el(MATROSKA_ID_CLUSTER, blocks), cluster(200, simple_block(1, 0, 0x80, filled(3)))})));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].pts, 200);
    EXPECT_NE(damage(in).find("has no Timestamp: its blocks cannot be timed and are lost"), std::string::npos)
        << damage(in);
}

INSTANTIATE_TEST_SUITE_P(Cues, MatroskaCueTimeEdge,
                         ::testing::Values(EdgeCue{"TwoToThe63LessOne", 1ULL << 63, 1},
                                           EdgeCue{"Int64MaxLessMinusOne", (uint64_t)INT64_MAX, -1}),
                         nxtest::NameFrom<&EdgeCue::name>());

// A file without Cues of 40 ms video frames (its DefaultDuration) and an
// audio track beside them: a first Cluster of four frames from 0, a second
// of two and a third, at the times a row gives (0xFF: damaged there).
struct FirstRow {
    const char *name;
    uint64_t first, second, third;
    bool read; // all its blocks are read, at the intact file's times
};

void PrintTo(const FirstRow &r, std::ostream *os) { *os << r.name; }

Bytes frames_file(uint64_t first, uint64_t second, uint64_t third)
{
    const Bytes tracks = el(MATROSKA_ID_TRACKS,
                            cat({track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                                       cat({video(64, 48), uint_el(MATROSKA_ID_TRACKDEFAULTDURATION, 40000000)})),
                                 track(2, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2))}));
    Bytes blocks;
    for (int16_t t = 0; t < 160; t += 40)
        blocks = cat({blocks, simple_block(1, t, t ? 0x00 : 0x80, filled(6, (uint8_t)t)),
                      simple_block(2, (int16_t)(t + 5), 0x80, filled(4, (uint8_t)(t + 1)))});
    const auto later = [](uint64_t at, uint8_t fill) {
        return cluster(at, cat({simple_block(1, 0, 0x80, filled(6, fill)), simple_block(2, 5, 0x80, filled(4, fill)),
                                simple_block(1, 40, 0x00, filled(6, fill + 1))}));
    };
    return file(cat({info(), tracks, cluster(first, blocks), later(second, 200), later(third, 210)}));
}

constexpr uint64_t kFf = 0xFF;

const FirstRow kFirstRows[] = {
    // Intact, and a Cluster truly at 0xFF ms (255 ms) that nothing
    // contradicts.
    {"Intact", 0, 160, 240, true},
    {"IntactAt255", 0, 160, kFf, true},
    // The last frame ends at the second Cluster's 160 ms, and nothing lies
    // before 0: 0 is the only time the first can have.
    {"FirstFfOneTime", kFf, 160, 240, true},
    // A gap before the second Cluster: any time from 0 to 40 ms would do.
    {"FirstFfGapBeforeNext", kFf, 200, 280, false},
    // The second Cluster's, which the third's at 200 ms contradicts: a
    // later Cluster has no floor of its own, so it is named as before.
    {"SecondFf", 0, kFf, 200, false},
};

class MatroskaFirstClusterTime : public ::testing::TestWithParam<FirstRow> {};

TEST_P(MatroskaFirstClusterTime, ReadAtTheOnlyTimeOrNamed)
{
    const FirstRow &r = GetParam();
    const bool damaged = r.first == kFf || r.second == kFf;
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "file" : "pipe");
        LogCapture log;
        MkvInput in(frames_file(r.first, r.second, r.third), seekable);
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const std::vector<MkvPacket> got = in.packets(&end);
        if (!r.read) {
            EXPECT_NE(damage(in).find("has a damaged Timestamp"), std::string::npos) << log.text();
            EXPECT_LT(got.size(), 14u);
            continue;
        }
        MkvInput whole(frames_file(damaged ? 0 : r.first, r.second, r.third), seekable);
        ASSERT_EQ(whole.ret, 0);
        const std::vector<MkvPacket> want = whole.packets();
        ASSERT_EQ(got.size(), 14u);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].pts, want[i].pts) << "packet " << i;
            EXPECT_EQ(got[i].data, want[i].data) << "packet " << i;
        }
        EXPECT_EQ(damage(in), "");
        EXPECT_EQ(end, NXERROR_EOF);
        EXPECT_EQ(log.contains("leave it one time, 0.000 s"), damaged) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MatroskaFirstClusterTime, ::testing::ValuesIn(kFirstRows),
                         nxtest::NameFrom<&FirstRow::name>());

} // namespace
