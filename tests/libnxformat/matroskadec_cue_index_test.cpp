// The Cues of a Matroska file put into the streams' indexes: sorted once,
// whatever their order in the file, with the entries that inserting them
// one by one in the file's order would leave, and found by time as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

struct Cue {
    uint64_t time;
    int cluster;          // which of the file's Clusters (0, 1: the untimed one, 2)
    int64_t relative = -1; // the block's place in its Cluster, when stated
};

// A file whose Cues come after its Clusters, found through its SeekHead
// and so read at the first need of them: the second Cluster has no
// Timestamp, which a cue of its first block gives (50). The blocks of the
// first Cluster are key frames when `key` (they go into the index as they
// are read, before the Cues), the others never.
struct CueFile {
    Bytes bytes;
    int64_t segment_start = 0;
    uint64_t cluster_pos[3] = {}; // from the start of the Segment's data
};

CueFile cue_file(const std::vector<Cue> &cues, bool key)
{
    const uint8_t k = key ? 0x80 : 0x00;
    const Bytes head = cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_TRUEHD", audio(48000, 2)))});
    const Bytes clusters[3] = {
        cluster(0, cat({simple_block(1, 0, k, filled(4)), simple_block(1, 20, k, filled(4))})),
        el(MATROSKA_ID_CLUSTER, cat({simple_block(1, 0, 0, filled(5)), simple_block(1, 20, 0, filled(5))})),
        cluster(100, simple_block(1, 0, 0, filled(6))),
    };
    CueFile f;
    const size_t seekhead_size = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, 0)).size();
    uint64_t at = seekhead_size + head.size();
    for (int i = 0; i < 3; i++) {
        f.cluster_pos[i] = at;
        at += clusters[i].size();
    }
    Bytes points;
    for (const Cue &c : cues) {
        const Bytes point = cue_point(c.time, 1, f.cluster_pos[c.cluster], c.relative);
        points.insert(points.end(), point.begin(), point.end());
    }
    const Bytes segment = cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, at)), head, clusters[0],
                               clusters[1], clusters[2], el(MATROSKA_ID_CUES, points)});
    f.bytes = file(segment);
    f.segment_start = (int64_t)(f.bytes.size() - segment.size());
    return f;
}

std::vector<KRIndexEntry> index_of(MkvInput &in)
{
    const KRStreamInternal *sti = kr_sti(in.s->streams[0]);
    return std::vector<KRIndexEntry>(sti->index_entries, sti->index_entries + sti->nb_index_entries);
}

// The index that inserting each entry in turn leaves (the cues in the
// file's order), by the index's own insertion.
struct OneByOne {
    KRIndexEntry *entries = nullptr;
    int count = 0;
    unsigned allocated = 0;
    ~OneByOne() { nx_free(entries); }
    void add(int64_t pos, int64_t time)
    {
        kr_add_index_entry(&entries, &count, &allocated, pos, time, 0, 0, NX_INDEX_FLAG_KEYFRAME);
    }
    std::vector<KRIndexEntry> list() const { return std::vector<KRIndexEntry>(entries, entries + count); }
};

void expect_same(const std::vector<KRIndexEntry> &got, const std::vector<KRIndexEntry> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(got[i].timestamp, want[i].timestamp);
        EXPECT_EQ(got[i].pos, want[i].pos);
        EXPECT_EQ(got[i].flags, want[i].flags);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].min_distance, want[i].min_distance);
    }
}

// Cues in no order, some times stated twice (for other Clusters): the
// index holds every time once, sorted, with the position of the last cue
// of that time in the file, as inserting them one by one left it; and the
// entries the first Cluster's key frames made before the Cues were read
// are merged with them by the same rule.
TEST(MatroskaCueIndex, OutOfOrderCuesLeaveTheIndexOfTheFileOrder)
{
    std::vector<Cue> cues;
    for (uint64_t t = 0; t < 400; t += 10)
        cues.push_back({t, (int)(t / 10) % 3 == 2 ? 2 : 0});
    // The same times again, pointing elsewhere: 20 (a key frame's time too),
    // 30 and 390.
    cues.push_back({20, 2});
    cues.push_back({30, 2});
    cues.push_back({390, 0});
    std::mt19937 rng(7);
    std::shuffle(cues.begin(), cues.end(), rng);
    // The cue that times the untimed Cluster (50 less its block's 0).
    cues.insert(cues.begin() + 11, Cue{50, 1, 0});

    for (const bool key : {false, true}) {
        SCOPED_TRACE(key ? "key frames first" : "cues only");
        const CueFile f = cue_file(cues, key);
        LogCapture log;
        MkvInput in(f.bytes);
        ASSERT_EQ(in.ret, 0);
        // The Cues are read when the untimed Cluster ends.
        EXPECT_EQ(in.ctx()->cues_parsing_deferred, 1);
        int end = 0;
        const std::vector<MkvPacket> packets = in.packets(&end);
        EXPECT_EQ(end, NXERROR_EOF);
        EXPECT_EQ(in.ctx()->cues_parsing_deferred, 0);
        std::vector<int64_t> times;
        for (const MkvPacket &p : packets)
            times.push_back(p.pts);
        EXPECT_EQ(times, (std::vector<int64_t>{0, 20, 50, 70, 100}));
        EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);

        OneByOne want;
        const int64_t cluster0 = f.segment_start + (int64_t)f.cluster_pos[0];
        if (key) {
            want.add(cluster0, 0);
            want.add(cluster0, 20);
        }
        for (const Cue &c : cues)
            want.add(f.segment_start + (int64_t)f.cluster_pos[c.cluster], (int64_t)c.time);
        const std::vector<KRIndexEntry> got = index_of(in);
        expect_same(got, want.list());
        for (size_t i = 1; i < got.size(); i++)
            EXPECT_LT(got[i - 1].timestamp, got[i].timestamp);

        // A look-up by time finds what it finds in that index.
        for (int64_t t : {-5, 0, 5, 20, 29, 30, 31, 50, 389, 390, 391, 1000}) {
            for (int flags : {0, NXSEEK_FLAG_BACKWARD, NXSEEK_FLAG_ANY}) {
                SCOPED_TRACE("time " + std::to_string(t) + " flags " + std::to_string(flags));
                const int i = nx_index_search_timestamp(in.s->streams[0], t, flags);
                EXPECT_EQ(i, kr_index_search_timestamp(want.entries, want.count, t, flags));
            }
        }
        const KRIndexEntry *e = nx_index_get_entry_from_timestamp(in.s->streams[0], 30, NXSEEK_FLAG_BACKWARD);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->timestamp, 30);
        EXPECT_EQ(e->pos, f.segment_start + (int64_t)f.cluster_pos[2]);
    }
}

// The processor time of this thread: the work of the read, which a loaded
// machine spreads over more wall time but does not make more of.
double thread_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_to_read(const Bytes &bytes)
{
    double best = 1e9;
    for (int run = 0; run < 2; run++) {
        const double t0 = thread_cpu_seconds();
        MkvInput in(bytes);
        EXPECT_EQ(in.ret, 0);
        in.packets();
        EXPECT_GT(nx_index_get_entries_count(in.s->streams[0]), 90000);
        best = std::min(best, thread_cpu_seconds() - t0);
    }
    return best;
}

// Each cue inserted in order one by one moved every entry after it:
// 100,000 cues in reverse order took seconds where in order they take
// milliseconds. Sorted once, both cost the same (in processor time; the
// wall time of cues out of order is a row of bench/claims_matroska.py).
TEST(MatroskaCueIndex, CuesInReverseOrderCostWhatTheyCostInOrder)
{
    constexpr int N = 100000;
    std::vector<Cue> in_order, reversed;
    in_order.push_back({50, 1, 0});
    reversed.push_back({50, 1, 0});
    for (int i = 0; i < N; i++) {
        in_order.push_back({(uint64_t)(1000 + i), 0});
        reversed.push_back({(uint64_t)(1000 + N - 1 - i), 0});
    }
    LogCapture quiet;
    const double t_in_order = seconds_to_read(cue_file(in_order, false).bytes);
    const double t_reversed = seconds_to_read(cue_file(reversed, false).bytes);
    EXPECT_LT(t_reversed, 4 * t_in_order + 0.5) << "in order " << t_in_order << " s";
}

} // namespace
