// A Matroska Segment whose Info lies after Clusters, where its SeekHead
// places it, read in one pass. Within what the input holds (-seek_hold)
// the Clusters are held till the Info is read: every row reads as from a
// seekable input. Past it the Info is awaited, and nothing is named lost
// before it comes. Of the file's default scale (1 ms), the packets are those
// the read of the same file from a seekable input gives; of another scale,
// the blocks not yet returned when it comes (held for a Cluster Timestamp
// in doubt, or after it) are read at their times, and where blocks were
// returned before it the read ends refused, as one that needed a seekable
// input. A promised Info that never comes is named at the end of the read.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

// Less than the Clusters before the Info take: the Info lies past what the
// input holds.
constexpr int64_t kSmallHold = 16;

constexpr const char *kInfoPastHold = "The segment information (Info) of this file follows its media data";

constexpr const char *kInfoLost = "its Info element (the segment information) is lost: the timestamps were read "
                                  "with the default TimestampScale (1 ms), which may not be the file's";

std::string damage(MkvInput &in)
{
    const char *d = nx_format_damage(in.s, nullptr);
    return d ? d : "";
}

std::string title(MkvInput &in)
{
    const NXDictionaryEntry *e = nx_dict_get(in.s->metadata, "title", nullptr, 0);
    return e ? e->value : "";
}

Bytes tracks()
{
    return el(MATROSKA_ID_TRACKS, cat({track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)),
                                       track(2, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9", video(64, 48))}));
}

// A Cluster of one block of each track, `first` and `second` ticks after
// the Cluster's time.
Bytes two_blocks(uint64_t time, int16_t first, int16_t second, uint8_t base)
{
    return cluster(time, cat({simple_block(1, first, 0x80, filled(6, base)),
                              simple_block(2, second, 0x80, filled(9, base + 1))}));
}

// A Cluster Timestamp of all ones (what damage leaves): read in one pass,
// its blocks are held till the next Cluster's Timestamp judges it.
constexpr uint64_t kAllOnes = 0xFF;

// A Segment whose SeekHead places the Info after the Tracks, the Clusters
// `before` and a Void of `pad` bytes; then the Info of `scale` (or, where
// the promise is not kept, Tags) and the Clusters `after`.
Bytes late_info_file(uint64_t scale, const Bytes &before, const Bytes &after, size_t pad = 0, bool kept = true,
                     const Bytes &head = tracks())
{
    const Bytes head_size = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_INFO, 0));
    const Bytes filler = pad ? el(EBML_ID_VOID, filled(pad)) : Bytes{};
    const uint64_t at = head_size.size() + head.size() + before.size() + filler.size();
    const Bytes there = kept ? info(scale, str_el(MATROSKA_ID_TITLE, "late"))
                             : el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, el(MATROSKA_ID_SIMPLETAG, Bytes{})));
    return file(cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_INFO, at)), head, before, filler, there, after}));
}

struct Timed {
    uint64_t track;
    std::vector<uint8_t> data;
    bool key;
    double seconds; // the pts in its stream's time base
    bool operator==(const Timed &) const = default;
};

std::vector<Timed> timed(MkvInput &in, int *end)
{
    std::vector<Timed> out;
    for (const MkvPacket &p : in.packets(end)) {
        NXRational tb{0, 1};
        for (unsigned i = 0; i < in.s->nb_streams; i++)
            if (in.track_num(static_cast<int>(i)) == p.track)
                tb = in.s->streams[i]->time_base;
        out.push_back({p.track, p.data, p.key, static_cast<double>(p.pts) * tb.num / tb.den});
    }
    return out;
}

struct Row {
    const char *name;
    uint64_t scale;
    Bytes before, after;
    bool kept;
    // Packets read past the hold before the Info that the pipe times
    // otherwise than the seekable read (they come first); the rest must
    // match it. Any of them refuses the read.
    size_t mistimed;
    const char *damage; // of the pipe read
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

const std::vector<Row> &rows()
{
    static const std::vector<Row> r = {
        // The default scale: nothing was lost.
        {"DefaultScale", 1000000, cat({two_blocks(0, 0, 20, 0), two_blocks(40, 0, 20, 10)}),
         two_blocks(80, 0, 20, 20), true, 0, ""},
        {"DefaultScaleHeldInDoubt", 1000000, cat({two_blocks(0, 0, 20, 0), two_blocks(kAllOnes, 5, 15, 10)}),
         two_blocks(300, 0, 20, 20), true, 0, ""},
        // A coarser scale (10 ms): the blocks after the Info are read at it,
        // those before refuse the read.
        {"CoarserScaleAfter", 10000000, cat({two_blocks(0, 0, 20, 0), two_blocks(40, 0, 20, 10)}),
         two_blocks(300, 0, 20, 20), true, 4, ""},
        // The blocks of a Cluster whose Timestamp is in doubt are still held
        // when the Info comes.
        {"CoarserScaleHeldInDoubt", 10000000, cat({two_blocks(0, 0, 20, 0), two_blocks(kAllOnes, 5, 15, 10)}),
         two_blocks(300, 0, 20, 20), true, 2, ""},
        // Every block before the Info held: none was returned, none lost.
        {"CoarserScaleAllHeld", 10000000, two_blocks(kAllOnes, 5, 15, 10),
         cat({two_blocks(300, 0, 20, 20), two_blocks(340, 0, 20, 30)}), true, 0, ""},
        // A finer scale (0.1 ms), times whole milliseconds so that the time
        // bases of 1 ms hold them.
        {"FinerScaleHeldInDoubt", 100000, cat({two_blocks(0, 0, 20, 0), two_blocks(kAllOnes, 5, 15, 10)}),
         two_blocks(400, 0, 20, 20), true, 2, ""},
        // Tags where the SeekHead places the Info: named at the end, as from
        // a seekable input.
        {"PromiseNotKept", 1000000, cat({two_blocks(0, 0, 20, 0), two_blocks(40, 0, 20, 10)}),
         two_blocks(80, 0, 20, 20), false, 0, kInfoLost},
    };
    return r;
}

class MatroskaLateInfo : public ::testing::TestWithParam<Row> {};

TEST_P(MatroskaLateInfo, PipeReadsAsTheSeekableInput)
{
    const Row &r = GetParam();
    const Bytes bytes = late_info_file(r.scale, r.before, r.after, 0, r.kept);
    LogCapture log;
    MkvInput disk(bytes, true);
    MkvInput pipe(bytes, false, kSmallHold);
    ASSERT_EQ(disk.ret, 0);
    ASSERT_EQ(pipe.ret, 0);
    // Nothing is named before the Info could have come.
    EXPECT_EQ(damage(pipe), "");
    int disk_end = 0, pipe_end = 0;
    const std::vector<Timed> want = timed(disk, &disk_end);
    const std::vector<Timed> got = timed(pipe, &pipe_end);
    EXPECT_EQ(disk_end, NXERROR_EOF);
    EXPECT_EQ(pipe_end, r.mistimed ? NXERROR(ESPIPE) : NXERROR_EOF);
    EXPECT_EQ(log.text().find(kInfoPastHold) != std::string::npos, r.mistimed > 0) << log.text();
    ASSERT_EQ(want.size(), 6u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].key, want[i].key);
        if (i >= r.mistimed) {
            EXPECT_EQ(got[i].seconds, want[i].seconds);
        } else if (want[i].seconds > 0) {
            EXPECT_NE(got[i].seconds, want[i].seconds);
        }
    }
    EXPECT_EQ(damage(pipe), r.damage) << log.text();
    EXPECT_EQ(damage(disk), r.kept ? "" : kInfoLost);
    // What the Info says comes with it.
    EXPECT_EQ(title(pipe), title(disk));
    EXPECT_EQ(title(pipe), r.kept ? "late" : "");

    // Within the hold the Clusters wait for the Info: as from disk.
    MkvInput held(bytes, false);
    ASSERT_EQ(held.ret, 0);
    int held_end = 0;
    EXPECT_TRUE(timed(held, &held_end) == want);
    EXPECT_EQ(held_end, disk_end);
    EXPECT_EQ(damage(held), damage(disk));
    EXPECT_EQ(title(held), title(disk));
}

INSTANTIATE_TEST_SUITE_P(Rows, MatroskaLateInfo, ::testing::ValuesIn(rows()), nxtest::NameFrom<&Row::name>());

// Past the hold, the Info's id may straddle the end of what the input has
// read so far: looking at it leaves the read where it was.
TEST(MatroskaLateInfoAt, AnyPlaceInTheInputBuffer)
{
    const Bytes big = cluster(0, cat({simple_block(1, 0, 0x80, filled(3900)), simple_block(2, 0, 0x80, filled(9, 1))}));
    const Bytes after = two_blocks(300, 0, 20, 20);
    const Bytes probe = late_info_file(1000000, big, after);
    // Where the Info starts in the file with no Void before it.
    const Bytes info_id = id_bytes(MATROSKA_ID_INFO);
    size_t start = 0;
    for (size_t i = 0; i + 4 <= probe.size(); i++)
        if (std::equal(info_id.begin(), info_id.end(), probe.begin() + static_cast<std::ptrdiff_t>(i)))
            start = i;
    ASSERT_GT(start, 0u);
    ASSERT_LT(start + 2, 4090u);
    for (size_t at = 4090; at <= 4100; at++) {
        SCOPED_TRACE("Info at " + std::to_string(at));
        // A Void of n bytes of data takes n + 2.
        MkvInput pipe(late_info_file(1000000, big, after, at - start - 2), false, kSmallHold);
        ASSERT_EQ(pipe.ret, 0);
        int end = 0;
        const std::vector<MkvPacket> packets = pipe.packets(&end);
        EXPECT_EQ(end, NXERROR_EOF);
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(packets[2].pts, 300);
        EXPECT_EQ(damage(pipe), "");
        EXPECT_EQ(title(pipe), "late");
    }
}

// A late Info (past the hold) of 1 s a tick over a PCM track of
// TrackTimestampScale 2:
// the first block after it is read 5.8 us of ticks short of the end of the
// range, the next below 0. The step between them is out of reach; the
// blocks are read at their times.
TEST(MatroskaLateInfoRange, BlocksAtBothEndsOfTheRange)
{
    const Bytes pcm = el(MATROSKA_ID_TRACKS,
                         track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                               cat({audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16)),
                                    float_el(MATROSKA_ID_TRACKTIMECODESCALE, 2.0)})));
    // 2 x 9223372036854770 ticks, which the track scale halves and the
    // Info's scale (1000 times the default) takes to 9223372036854770000.
    constexpr uint64_t kNearEnd = 18446744073709540ULL;
    const Bytes before = cluster(0, simple_block(1, 0, 0x80, filled(8)));
    const Bytes after = cat({cluster(kNearEnd, simple_block(1, 0, 0x80, filled(8, 1))),
                             cluster(100, simple_block(1, -100, 0x80, filled(8, 2))),
                             cluster(200, simple_block(1, 0, 0x80, filled(8, 3)))});
    LogCapture log;
    MkvInput pipe(late_info_file(1000000000, before, after, 0, true, pcm), false, kSmallHold);
    ASSERT_EQ(pipe.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = pipe.packets(&end);
    // The first block was returned before the Info came.
    EXPECT_EQ(end, NXERROR(ESPIPE));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_GT(packets[1].pts, 9223372036854760000LL);
    EXPECT_EQ(packets[2].pts, -50000);
    EXPECT_EQ(packets[3].pts, 100000);
    EXPECT_EQ(title(pipe), "late");
}

} // namespace
