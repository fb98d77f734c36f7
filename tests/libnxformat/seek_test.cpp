// The seek index and seeking, over a fake demuxer of fixed-size records so
// that positions and timestamps are known: a 16-byte header "SEEKFAKE" and
// zeros, then per packet 32 bytes: stream (u8), key flag (u8), six zero
// bytes, dts (le64), 16 payload bytes.
#include "libnxformat/seek.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

// Record i starts at HEADER + i * REC, so record 30 is at 976 (0x3d0). The tests compute expected
// positions and index entries from these two sizes, and build, fake_packet and fake_read_timestamp
// must agree on them.
constexpr int HEADER = 16;
constexpr int REC = 32;

struct Rec {
    int stream;
    bool key;
    int64_t dts;
};

// One call into a fake seek callback. Plain seeks carry no bounds and leave min_ts and max_ts at
// 0, so that whole call lists can be compared whichever callback made them.
struct SeekCall {
    int stream;
    int64_t min_ts, ts, max_ts;
    int flags;
    bool operator==(const SeekCall &o) const
    {
        return stream == o.stream && min_ts == o.min_ts && ts == o.ts && max_ts == o.max_ts &&
               flags == o.flags;
    }
};

// State shared between a test and the demuxer callbacks, which reach it as a global. SetUp
// replaces it before each test. A test that needs two streams sets nb_streams before open, because
// fake_header reads it there.
struct Fake {
    int nb_streams = 1;
    std::vector<Rec> recs;
    std::vector<SeekCall> calls;
    int fail_seeks = 0;  // read_seek fails this many times before succeeding
    // A negative value lets fail_seeks apply to any target.
    int64_t fail_ts = -1; // ... but only for this target
} fake;

std::vector<uint8_t> build(const std::vector<Rec> &recs)
{
    std::vector<uint8_t> out(HEADER, 0);
    memcpy(out.data(), "SEEKFAKE", 8);
    for (const Rec &r : recs) {
        // Cleared for each packet, so the filler and payload bytes are zero without being written.
        uint8_t rec[REC] = {};
        rec[0] = static_cast<uint8_t>(r.stream);
        rec[1] = r.key;
        NX_WL64(rec + 8, static_cast<uint64_t>(r.dts));
        out.insert(out.end(), rec, rec + REC);
    }
    return out;
}

int fake_header(NXFormatContext *s)
{
    nxio_skip(s->pb, HEADER);
    for (int i = 0; i < fake.nb_streams; i++) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        if (!st)
            return NXERROR(ENOMEM);
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = NX_CODEC_ID_H264; // not intra-only: key flags are the demuxer's
        // Milliseconds: a target for stream -1, given in microseconds, has to be divided by 1000
        // to reach these timestamps.
        kr_set_pts_info(st, 64, 1, 1000);
    }
    return 0;
}

int fake_packet(NXFormatContext *s, NXPacket *pkt)
{
    // Taken before the 16 head bytes are read, so that pkt->pos names the start of the record. An
    // index entry made from a later position would lead a seek into mid-record, where payload
    // would be read as a head.
    const int64_t pos = nxio_tell(s->pb);
    uint8_t head[16];
    // A short read, including the plain end after the last record, ends the stream.
    if (nxio_read(s->pb, head, 16) != 16)
        return NXERROR_EOF;
    const int ret = nx_get_packet(s->pb, pkt, 16);
    if (ret < 0)
        return ret;
    pkt->stream_index = head[0];
    pkt->flags |= head[1] ? NX_PKT_FLAG_KEY : 0;
    pkt->pts = pkt->dts = static_cast<int64_t>(NX_RL64(head + 8));
    pkt->pos = pos;
    return 0;
}

// The first key packet of the stream starting at or after *pos and before
// pos_limit.
int64_t fake_read_timestamp(NXFormatContext *, int stream_index, int64_t *ppos,
                            int64_t pos_limit)
{
    // Rounds up to the next record start: from position 48 the search begins at record 1, (48 - 16
    // + 31) / 32, and from 50 at record 2, 65 / 32. Positions up to the end of the header begin at
    // record 0.
    int64_t i = *ppos <= HEADER ? 0 : (*ppos - HEADER + REC - 1) / REC;
    for (; i < static_cast<int64_t>(fake.recs.size()); i++) {
        const int64_t pos = HEADER + i * REC;
        if (pos >= pos_limit && pos_limit != INT64_MAX)
            break;
        const Rec &r = fake.recs[static_cast<size_t>(i)];
        if (r.stream == stream_index && r.key) {
            *ppos = pos;
            return r.dts;
        }
    }
    // Without a hit before pos_limit or the last record, *ppos is left as the caller set it.
    return NX_NOPTS_VALUE;
}

// Moves nothing in the file: tests that use it look at the recorded calls or at queued packets,
// not at the position reached.
int fake_read_seek(NXFormatContext *, int stream_index, int64_t ts, int flags)
{
    fake.calls.push_back({stream_index, 0, ts, 0, flags});
    // Each refusal uses up one of fail_seeks, while a call for a target other than fail_ts neither
    // fails nor counts. A test can so fail the first and third call of a sequence and pass the
    // second.
    if (fake.fail_seeks > 0 && (fake.fail_ts < 0 || ts == fake.fail_ts)) {
        fake.fail_seeks--;
        return -1;
    }
    return 0;
}

int fake_read_seek2(NXFormatContext *, int stream_index, int64_t min_ts, int64_t ts,
                    int64_t max_ts, int flags)
{
    fake.calls.push_back({stream_index, min_ts, ts, max_ts, flags});
    return 0;
}

// The two read callbacks are common to the fake formats; what each format adds decides which way
// of seeking a test reaches.
NXInputFormat base_format(const char *name)
{
    NXInputFormat f{};
    f.name = name;
    f.read_header = fake_header;
    f.read_packet = fake_packet;
    return f;
}

// Has read_timestamp, so a seek can bisect the file by position without reading through it first.
const NXInputFormat bisect_fmt = [] {
    NXInputFormat f = base_format("bisect");
    f.read_timestamp = fake_read_timestamp;
    return f;
}();
// No seek callback at all: seeks by time have to work from an index made by reading packets.
const NXInputFormat generic_fmt = [] {
    NXInputFormat f = base_format("generic");
    f.flags = NXFMT_GENERIC_INDEX;
    return f;
}();
// Both search fallbacks are turned off, so that a refusal by fake_read_seek reaches the caller
// instead of being made good by another method.
const NXInputFormat own_seek_fmt = [] {
    NXInputFormat f = base_format("ownseek");
    f.flags = NXFMT_NOBINSEARCH | NXFMT_NOGENSEARCH;
    f.read_seek = fake_read_seek;
    return f;
}();
// Offers read_seek2 alone, so plain seeks have to be turned into ranged ones.
const NXInputFormat ranged_fmt = [] {
    NXInputFormat f = base_format("ranged");
    f.read_seek2 = fake_read_seek2;
    return f;
}();
const NXInputFormat no_byte_fmt = [] {
    NXInputFormat f = base_format("nobyte");
    f.flags = NXFMT_NO_BYTE_SEEK;
    return f;
}();

// n packets of stream 0 with dts 0, 10, 20, ...; every tenth is a key.
std::vector<Rec> regular(int n)
{
    std::vector<Rec> recs;
    for (int i = 0; i < n; i++)
        recs.push_back({0, i % 10 == 0, i * 10});
    return recs;
}

// Holds the context and the memory file under it. TearDown closes the context while mem still
// exists, since members are destroyed after TearDown; the context reads through mem->pb.
class SeekTest : public ::testing::Test {
protected:
    void SetUp() override { fake = Fake{}; }
    void TearDown() override { nx_format_close_input(&s); }

    void open(const NXInputFormat *fmt, std::vector<Rec> recs, const char *url = "mem")
    {
        // pb is set before opening, so the input comes from memory and url is just a name, which
        // the buffer tests use to pass for a remote or a local input. A failed ASSERT in here
        // returns from open, not from the calling test.
        fake.recs = std::move(recs);
        mem = std::make_unique<MemFile>(build(fake.recs));
        s = nxformat_alloc_context();
        s->pb = mem->pb;
        ASSERT_EQ(nx_format_open_input(&s, url, fmt, nullptr), 0);
    }

    // The next packet of the stream after a seek.
    int64_t next_dts(int stream = 0)
    {
        NXPacket *pkt = nx_packet_create();
        // Stays the result if the input ends before a packet of the stream turns up. Packets of
        // other streams are read and dropped on the way.
        int64_t dts = NX_NOPTS_VALUE;
        while (nx_read_frame(s, pkt) >= 0) {
            // Compared before the clear, so that nothing is read from the packet after it.
            const bool match = pkt->stream_index == stream;
            if (match)
                dts = pkt->dts;
            nx_packet_clear(pkt);
            if (match)
                break;
        }
        nx_packet_destroy(&pkt);
        return dts;
    }

    NXFormatContext *s = nullptr;
    std::unique_ptr<MemFile> mem;
};

// Index ------------------------------------------------------------------

struct Index {
    // kr_add_index_entry grows the array through these three fields, so they have to stay
    // together; the destructor frees the array.
    KRIndexEntry *entries = nullptr;
    int count = 0;
    unsigned allocated = 0;
    ~Index() { nx_free(entries); }
    // Takes distance and flags before size, unlike kr_add_index_entry, so that a call can stop
    // after the timestamp. The result is the slot of the entry or a negative error.
    int add(int64_t pos, int64_t ts, int distance = 0, int flags = NX_INDEX_FLAG_KEYFRAME,
            int size = 0)
    {
        return kr_add_index_entry(&entries, &count, &allocated, pos, ts, size, distance, flags);
    }
    std::vector<int64_t> timestamps() const
    {
        std::vector<int64_t> out;
        for (int i = 0; i < count; i++)
            out.push_back(entries[i].timestamp);
        return out;
    }
};

TEST(SeekIndex, EntriesAreKeptInTimestampOrder)
{
    Index ix;
    EXPECT_EQ(ix.add(100, 10), 0);
    EXPECT_EQ(ix.add(200, 20), 1);
    // Falls between the held times: it takes slot 1 and moves 20, with its position, to slot 2.
    EXPECT_EQ(ix.add(150, 15), 1);
    EXPECT_EQ(ix.timestamps(), (std::vector<int64_t>{10, 15, 20}));
    EXPECT_EQ(ix.entries[1].pos, 150);
    EXPECT_EQ(ix.entries[2].pos, 200);
}

TEST(SeekIndex, SameTimestampUpdatesInPlace)
{
    Index ix;
    ix.add(100, 10);
    ix.add(200, 20, 50);
    // Same position: the larger minimum distance stays.
    EXPECT_EQ(ix.add(200, 20, 30), 1);
    EXPECT_EQ(ix.count, 2);
    EXPECT_EQ(ix.entries[1].min_distance, 50);
    // Another position: the entry is replaced.
    EXPECT_EQ(ix.add(300, 20, 30, 0, 77), 1);
    EXPECT_EQ(ix.entries[1].pos, 300);
    // The smaller distance now wins over the held 50: keeping the larger one applies to an
    // unchanged position alone.
    EXPECT_EQ(ix.entries[1].min_distance, 30);
    EXPECT_EQ(ix.entries[1].size, 77u);
    EXPECT_EQ(ix.entries[1].flags, 0u);
}

// A reader adds an entry per key frame, each after the last: the entries
// are appended, and the index grows by a share of its size, so that it is
// copied a few dozen times over a long read, not every few entries. An
// entry of the last time still replaces it, and an earlier one goes in its
// place, after as many appends.
TEST(SeekIndex, EntriesAddedInOrderAreAppendedAndTheIndexGrowsByAShare)
{
    constexpr int kEntries = 200000;
    Index ix;
    int growths = 0;
    unsigned last_allocated = 0;
    // The times are even, so that an odd one can be inserted between two of them below.
    for (int i = 0; i < kEntries; i++) {
        ASSERT_EQ(ix.add(1000 + i, 2 * i), i);
        if (ix.allocated != last_allocated) {
            growths++;
            last_allocated = ix.allocated;
        }
    }
    ASSERT_EQ(ix.count, kEntries);
    for (int i = 0; i < kEntries; i++) {
        ASSERT_EQ(ix.entries[i].timestamp, 2 * i);
        ASSERT_EQ(ix.entries[i].pos, 1000 + i);
    }
    // Growing by a fixed 100 entries would take 2000 steps here, while growth by a share takes a
    // number that rises with the logarithm of the count.
    EXPECT_LE(growths, 64);
    // The last time again: replaced in place.
    EXPECT_EQ(ix.add(7, 2 * (kEntries - 1)), kEntries - 1);
    EXPECT_EQ(ix.count, kEntries);
    EXPECT_EQ(ix.entries[kEntries - 1].pos, 7);
    // Between two held times: inserted there.
    EXPECT_EQ(ix.add(9, 2 * (kEntries - 1) - 1), kEntries - 1);
    EXPECT_EQ(ix.count, kEntries + 1);
    EXPECT_EQ(ix.entries[kEntries - 1].timestamp, 2 * (kEntries - 1) - 1);
    EXPECT_EQ(ix.entries[kEntries].timestamp, 2 * (kEntries - 1));
    // Past the last again: appended.
    EXPECT_EQ(ix.add(11, 2 * kEntries), kEntries + 1);
    EXPECT_EQ(ix.entries[kEntries + 1].pos, 11);
}

TEST(SeekIndex, RefusesMissingTimestampsAndOversizePackets)
{
    Index ix;
    EXPECT_EQ(ix.add(0, NX_NOPTS_VALUE), NXERROR(EINVAL));
    // 0x3FFFFFFF is the largest size accepted. One more is an error and adds nothing, as the final
    // count of 1 shows.
    EXPECT_EQ(ix.add(0, 1, 0, 0, 0x40000000), NXERROR(EINVAL));
    EXPECT_EQ(ix.add(0, 1, 0, 0, 0x3FFFFFFF), 0);
    EXPECT_EQ(ix.entries[0].size, 0x3FFFFFFFu);
    EXPECT_EQ(ix.count, 1);
}

TEST(SeekIndex, RelativeTimestampsLoseTheirBase)
{
    Index ix;
    ix.add(0, KR_RELATIVE_TS_BASE + 5);
    EXPECT_EQ(ix.entries[0].timestamp, 5);
}

TEST(SeekIndex, SearchHonoursDirectionAndKeyFrames)
{
    Index ix;
    ix.add(100, 10);
    ix.add(150, 15);
    ix.add(200, 20);
    // Expected values are slots of the times 10, 15 and 20. The target 17 goes to slot 1 backward
    // and slot 2 forward, and an exact time is its own answer both ways. -1 means that nothing
    // lies on the wanted side, as for 5 backward or 25 forward.
    struct Case {
        int64_t wanted;
        int flags;
        int expected;
    } cases[] = {
        {17, NXSEEK_FLAG_BACKWARD, 1}, {17, 0, 2},  {15, NXSEEK_FLAG_BACKWARD, 1},
        {15, 0, 1},                    {5, 0, 0},   {5, NXSEEK_FLAG_BACKWARD, -1},
        {25, 0, -1},                   {25, NXSEEK_FLAG_BACKWARD, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kr_index_search_timestamp(ix.entries, ix.count, c.wanted, c.flags), c.expected)
            << c.wanted << " flags " << c.flags;

    // A non-key entry is stepped over unless any position is allowed.
    ix.entries[1].flags = 0;
    EXPECT_EQ(kr_index_search_timestamp(ix.entries, ix.count, 17, NXSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(kr_index_search_timestamp(ix.entries, ix.count, 12, 0), 2);
    EXPECT_EQ(kr_index_search_timestamp(ix.entries, ix.count, 17,
                                        NXSEEK_FLAG_BACKWARD | NXSEEK_FLAG_ANY),
              1);
}

TEST_F(SeekTest, IndexIsHalvedAtItsMemoryLimit)
{
    open(&generic_fmt, {});
    NXStream *st = s->streams[0];
    ASSERT_EQ(s->max_index_size, 1u << 20);
    for (int i = 0; i < 43689; i++)
        ASSERT_EQ(nx_add_index_entry(st, i, i, 0, 0, NX_INDEX_FLAG_KEYFRAME), i);
    kr_reduce_index(s, 0);
    EXPECT_EQ(nx_index_get_entries_count(st), 43689);
    // One more entry, 43690 in all, reaches the limit. Every second one is dropped, leaving 21845
    // with time 2 * i in slot i, so slot 21844 holds 43688. Time 5 is gone, and a backward search
    // for it answers 4.
    nx_add_index_entry(st, 43689, 43689, 0, 0, NX_INDEX_FLAG_KEYFRAME);
    kr_reduce_index(s, 0);
    ASSERT_EQ(nx_index_get_entries_count(st), 21845);
    EXPECT_EQ(nx_index_get_entry(st, 1)->timestamp, 2);
    EXPECT_EQ(nx_index_get_entry(st, 21844)->timestamp, 43688);
    EXPECT_EQ(nx_index_get_entry(st, 21845), nullptr);
    EXPECT_EQ(nx_index_get_entry_from_timestamp(st, 5, NXSEEK_FLAG_BACKWARD)->timestamp, 4);
}

// Seeking ------------------------------------------------------------------

TEST_F(SeekTest, SeekFileRefusesInvertedBoundsAndBadStreams)
{
    open(&own_seek_fmt, regular(10));
    // The bounds are minimum, target, maximum: first the target 10 lies above the maximum 5, then
    // below the minimum 20. Stream -1 would mean the default stream, hence -2 as the bad one. The
    // empty call list shows that the refusal comes before the demuxer is asked.
    EXPECT_EQ(nx_format_seek_file(s, 0, 0, 10, 5, 0), -1);
    EXPECT_EQ(nx_format_seek_file(s, 0, 20, 10, 30, 0), -1);
    EXPECT_EQ(nx_format_seek_file(s, -2, 0, 10, 20, 0), NXERROR(EINVAL));
    EXPECT_EQ(nx_format_seek_file(s, 1, 0, 10, 20, 0), NXERROR(EINVAL));
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(SeekTest, ByteSeekClampsToTheData)
{
    open(&generic_fmt, regular(4));
    // 144 bytes: a target past the end lands on the last byte, 143, and target 0 on the first
    // record, 16. Byte 50 is kept though it lies inside a record.
    const int64_t size = HEADER + 4 * REC;
    struct Case {
        int64_t target, expected;
    } cases[] = {{1000000, size - 1}, {0, HEADER}, {50, 50}};
    for (const Case &c : cases) {
        // Cleared each time, or the mark left by the previous case would satisfy the check.
        s->io_repositioned = 0;
        EXPECT_EQ(nx_seek_frame(s, -1, c.target, NXSEEK_FLAG_BYTE), 0);
        EXPECT_EQ(nxio_tell(s->pb), c.expected) << c.target;
        EXPECT_EQ(s->io_repositioned, 1);
    }
}

TEST_F(SeekTest, ByteSeekRefusedWhenTheDemuxerForbidsIt)
{
    open(&no_byte_fmt, regular(4));
    EXPECT_EQ(nx_seek_frame(s, 0, 40, NXSEEK_FLAG_BYTE), -1);
}

TEST_F(SeekTest, BisectionFindsTheKeyFrameAroundTheTarget)
{
    open(&bisect_fmt, regular(100));
    // Keys lie at 0, 100, ... 900. A target outside them is no error: -50 backward gives the first
    // key and 5000 forward the last.
    struct Case {
        int stream;
        int64_t ts;
        int flags;
        int64_t expected;
    } cases[] = {
        {0, 455, NXSEEK_FLAG_BACKWARD, 400},
        {0, 455, 0, 500},
        {0, 500, NXSEEK_FLAG_BACKWARD, 500},
        {-1, 455000, NXSEEK_FLAG_BACKWARD, 400}, // microseconds on the default stream
        {0, -50, NXSEEK_FLAG_BACKWARD, 0},
        {0, 5000, 0, 900},
    };
    for (const Case &c : cases) {
        s->io_repositioned = 0;
        ASSERT_EQ(nx_seek_frame(s, c.stream, c.ts, c.flags), 0) << c.ts;
        EXPECT_EQ(s->io_repositioned, 1);
        // Checked ahead of next_dts, as reading a packet may move cur_dts on.
        EXPECT_EQ(kr_sti(s->streams[0])->cur_dts, c.expected) << c.ts;
        EXPECT_EQ(next_dts(), c.expected) << c.ts;
    }
}

TEST_F(SeekTest, BisectionUsesCachedIndexBounds)
{
    open(&bisect_fmt, regular(100));
    NXStream *st = s->streams[0];
    // Records 30 and 70 are key packets with times 300 and 700, so these entries are true to the
    // file. The search for 555 then starts from bytes 976 (0x3d0) and 2256 (0x8d0) instead of the
    // ends.
    nx_add_index_entry(st, HEADER + 30 * REC, 300, 0, 0, NX_INDEX_FLAG_KEYFRAME);
    nx_add_index_entry(st, HEADER + 70 * REC, 700, 0, 0, NX_INDEX_FLAG_KEYFRAME);
    LogCapture log;
    ASSERT_EQ(nx_seek_frame(s, 0, 555, NXSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(next_dts(), 500);
    EXPECT_TRUE(log.contains("using cached pos_min=0x3d0 dts_min=300\n"));
    EXPECT_TRUE(log.contains("using cached pos_max=0x8d0 pos_limit=0x8d0 dts_max=700\n"));
}

TEST(SeekSearch, InterpolationSurvivesExtremeTimestamps)
{
    // Positions 0..1000 map linearly onto nearly the whole int64 range; a
    // plain 64-bit product of the differences would overflow.
    auto read_ts = [](NXFormatContext *, int, int64_t *pos, int64_t) -> int64_t {
        if (*pos > 1000)
            return NX_NOPTS_VALUE;
        return (*pos - 500) * (INT64_MAX / 1000);
    };
    NXFormatContext *s = nxformat_alloc_context();
    int64_t ts = 0;
    // Position p has the time (p - 500) steps of INT64_MAX / 1000, so 123 steps belong to position
    // 623. The time bounds passed are those of positions 0 and 1000.
    const int64_t target = 123 * (INT64_MAX / 1000);
    const int64_t pos = kr_gen_search(s, -1, target, 0, 1000, 1000, -500 * (INT64_MAX / 1000),
                                      500 * (INT64_MAX / 1000), 0, &ts, read_ts);
    EXPECT_EQ(pos, 623);
    EXPECT_EQ(ts, target);
    nx_format_free_context(s);
}

TEST_F(SeekTest, GenericScanBuildsTheIndexByReading)
{
    open(&generic_fmt, regular(100));
    ASSERT_EQ(nx_index_get_entries_count(s->streams[0]), 0);
    // Keys 0 to 400 and the 500 that ends the scan make six entries. The later seek to 120 finds
    // 200 among them.
    ASSERT_EQ(nx_seek_frame(s, 0, 455, NXSEEK_FLAG_BACKWARD), 0);
    // Reading stopped at the first key packet past the target.
    EXPECT_EQ(nx_index_get_entries_count(s->streams[0]), 6);
    EXPECT_EQ(next_dts(), 400);
    ASSERT_EQ(nx_seek_frame(s, 0, 120, 0), 0);
    EXPECT_EQ(next_dts(), 200);
}

TEST_F(SeekTest, GenericScanGivesUpOnStreamsWithoutKeyFrames)
{
    // After the one key at 0 come 1100 packets without the flag, more than the 1002 at which the
    // scan gives up, so it is not the end of the file that stops it.
    std::vector<Rec> recs = {{0, true, 0}};
    for (int i = 1; i <= 1100; i++)
        recs.push_back({0, false, i * 10});
    open(&generic_fmt, recs);
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(nx_seek_frame(s, 0, 5, 0), -1);
    EXPECT_EQ(log.text(), "seek_frame_generic failed as this stream seems to contain no keyframes "
                          "after the target timestamp, 1002 non keyframes found\n");
}

TEST_F(SeekTest, SeekFileFallsBackToTheFarBoundAndComesBack)
{
    open(&own_seek_fmt, regular(10));
    // Target 60 passes without using up a failure, so both failures fall on 50.
    fake.fail_seeks = 2;
    fake.fail_ts = 50;
    // 50 is nearer the maximum: seek backward, fail, land on 60, then come
    // back forward to 50 (failing once more).
    EXPECT_EQ(nx_format_seek_file(s, 0, 0, 50, 60, 0), -1);
    const std::vector<SeekCall> expected = {{0, 0, 50, 0, NXSEEK_FLAG_BACKWARD},
                                            {0, 0, 60, 0, NXSEEK_FLAG_BACKWARD},
                                            {0, 0, 50, 0, 0}};
    EXPECT_EQ(fake.calls, expected);

    // 10 is nearer the minimum, so the first attempt goes forward although the caller asked for
    // backward. It fails, the minimum 0 is reached, and the return to 10 goes backward and
    // succeeds because the single failure is spent.
    fake.calls.clear();
    fake.fail_seeks = 1;
    fake.fail_ts = 10;
    EXPECT_EQ(nx_format_seek_file(s, 0, 0, 10, 60, NXSEEK_FLAG_BACKWARD), 0);
    const std::vector<SeekCall> forward = {
        {0, 0, 10, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 10, 0, NXSEEK_FLAG_BACKWARD}};
    EXPECT_EQ(fake.calls, forward);
}

TEST_F(SeekTest, RangedSeekGetsBoundsFromAPlainSeek)
{
    open(&ranged_fmt, regular(10));
    // Backward makes the target the maximum with no minimum, forward the reverse. The direction
    // flag is dropped, as the bounds already say it.
    ASSERT_EQ(nx_seek_frame(s, 0, 100, NXSEEK_FLAG_BACKWARD), 0);
    ASSERT_EQ(nx_seek_frame(s, 0, 100, 0), 0);
    // Puts NXSEEK_FLAG_ANY into the ranged call below, whose caller does not pass it. There 1500
    // microseconds round to 2 milliseconds, where the bounds 1001 and 2999 meet too.
    s->seek2any = 1;
    // One stream: microseconds become milliseconds, minimum up, maximum down.
    ASSERT_EQ(nx_format_seek_file(s, -1, 1001, 1500, 2999, NXSEEK_FLAG_BACKWARD), 0);
    const std::vector<SeekCall> expected = {
        {0, INT64_MIN, 100, 100, 0},
        {0, 100, 100, INT64_MAX, 0},
        {0, 2, 2, 2, NXSEEK_FLAG_ANY},
    };
    EXPECT_EQ(fake.calls, expected);
}

TEST_F(SeekTest, AttachedPicturesAreQueuedAgainAfterASeek)
{
    // The records all belong to stream 0, so a packet of stream 1 can only be the queued picture,
    // and it has to come out ahead of them.
    fake.nb_streams = 2;
    open(&own_seek_fmt, regular(5));
    NXStream *pic = s->streams[1];
    // The padding is not part of the data: the packet read back has size 8.
    NXBufferRef *buf = nx_buffer_allocz(8 + NX_INPUT_BUFFER_PADDING_SIZE);
    ASSERT_EQ(kr_add_attached_pic(s, pic, nullptr, &buf, 0), 0);
    ASSERT_EQ(nx_seek_frame(s, 0, 0, 0), 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_read_frame(s, pkt), 0);
    EXPECT_EQ(pkt->stream_index, 1);
    EXPECT_EQ(pkt->size, 8);
    EXPECT_TRUE(pkt->flags & NX_PKT_FLAG_KEY);
    nx_packet_destroy(&pkt);
}

TEST_F(SeekTest, FlushResetsTheReadState)
{
    fake.nb_streams = 2;
    open(&generic_fmt, regular(3));
    KRStreamInternal *known = kr_sti(s->streams[0]);
    KRStreamInternal *unknown = kr_sti(s->streams[1]);
    // The fields get values that a flush must change. The streams differ in first_dts: where it is
    // known the current time becomes unset, where it is not the time restarts at
    // KR_RELATIVE_TS_BASE.
    known->first_dts = 0;
    unknown->first_dts = NX_NOPTS_VALUE;
    known->skip_samples = 7;
    known->pts_buffer[3] = 42;
    known->last_IP_pts = 9;
    known->probe_packets = 0;
    EXPECT_EQ(nx_format_flush(s), 0);
    EXPECT_EQ(known->cur_dts, NX_NOPTS_VALUE);
    EXPECT_EQ(unknown->cur_dts, KR_RELATIVE_TS_BASE);
    EXPECT_EQ(known->skip_samples, 0);
    EXPECT_EQ(known->pts_buffer[3], NX_NOPTS_VALUE);
    EXPECT_EQ(known->last_IP_pts, NX_NOPTS_VALUE);
    EXPECT_EQ(known->probe_packets, s->max_probe_packets);
}

TEST_F(SeekTest, CurDtsFollowsEachStreamsTimeBase)
{
    fake.nb_streams = 2;
    open(&generic_fmt, {});
    kr_set_pts_info(s->streams[1], 64, 1, 90000);
    // 1500 ticks of 1/1000 are 1.5 seconds, which is 135000 ticks of 1/90000.
    kr_update_cur_dts(s, s->streams[0], 1500);
    EXPECT_EQ(kr_sti(s->streams[0])->cur_dts, 1500);
    EXPECT_EQ(kr_sti(s->streams[1])->cur_dts, 135000);
}

TEST(SeekInterval, RoundsTowardTheInside)
{
    int64_t min_ts = 1001, ts = 1500, max_ts = 2999;
    kr_rescale_interval({1, 1000000}, {1, 1000}, &min_ts, &ts, &max_ts);
    EXPECT_EQ(min_ts, 2);
    EXPECT_EQ(ts, 2);
    EXPECT_EQ(max_ts, 2);
    // The extremes stand for open bounds and pass through unscaled; divided by 1000 they would
    // become real limits.
    min_ts = INT64_MIN;
    max_ts = INT64_MAX;
    kr_rescale_interval({1, 1000000}, {1, 1000}, &min_ts, &ts, &max_ts);
    EXPECT_EQ(min_ts, INT64_MIN);
    EXPECT_EQ(max_ts, INT64_MAX);
}

TEST_F(SeekTest, BuffersGrowForFarApartStreamsOfARemoteInput)
{
    fake.nb_streams = 2;
    open(&generic_fmt, {}, "net://host/file");
    // Both entries are for time 0 but lie 100000 bytes apart, so reading the streams side by side
    // jumps that far. The buffer becomes twice that distance, and the short seek threshold covers
    // it at least once. There are no packets; the entries alone drive the sizes.
    nx_add_index_entry(s->streams[0], 0, 0, 1000, 0, NX_INDEX_FLAG_KEYFRAME);
    nx_add_index_entry(s->streams[1], 100000, 0, 500, 0, NX_INDEX_FLAG_KEYFRAME);
    LogCapture log;
    kr_configure_buffers_for_index(s, 0);
    EXPECT_TRUE(log.contains("Protocol name not provided"));
    EXPECT_TRUE(log.contains("Reconfiguring buffers to size 200000\n"));
    EXPECT_EQ(s->pb->buffer_size, 200000);
    EXPECT_GE(s->pb->short_seek_threshold, 100000);
}

TEST_F(SeekTest, LocalInputsKeepTheirBuffers)
{
    fake.nb_streams = 2;
    open(&generic_fmt, {}, "file:local");
    nx_add_index_entry(s->streams[0], 0, 0, 1000, 0, NX_INDEX_FLAG_KEYFRAME);
    nx_add_index_entry(s->streams[1], 100000, 0, 500, 0, NX_INDEX_FLAG_KEYFRAME);
    // The index is the same as for the remote input, so the url makes the difference.
    const int before = s->pb->buffer_size;
    kr_configure_buffers_for_index(s, 0);
    EXPECT_EQ(s->pb->buffer_size, before);
}

} // namespace
