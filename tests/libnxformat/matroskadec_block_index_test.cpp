// A file without Cues is indexed as it is read: every key block adds its
// Cluster's place at its time, most often after the entries already held
// (appended without a search), else where its time puts it, replacing an
// entry of the same time. The index is the same read from disk as through
// a pipe, and a seek from disk lands where it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/seek.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

struct IndexCase {
    const char *name;
    int tracks;
    std::vector<uint64_t> cluster_times;
};

struct Entry {
    int64_t pos;
    int64_t timestamp;
    bool operator==(const Entry &o) const { return pos == o.pos && timestamp == o.timestamp; }
};

Bytes pcm_file(const IndexCase &c)
{
    Bytes entries;
    for (int n = 1; n <= c.tracks; n++)
        entries = cat({entries, track(static_cast<uint64_t>(n), MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                                      audio(48000, 2, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16)))});
    Bytes body;
    for (const uint64_t t : c.cluster_times) {
        Bytes blocks;
        for (int n = 1; n <= c.tracks; n++)
            blocks = cat({blocks, simple_block(static_cast<uint64_t>(n), 0, 0x80, filled(192))});
        body = cat({body, cluster(t, blocks)});
    }
    return file(cat({info(), el(MATROSKA_ID_TRACKS, entries), body}));
}

// Where each Cluster starts in the file, in order.
std::vector<int64_t> cluster_places(const Bytes &bytes)
{
    static const uint8_t id[4] = {0x1F, 0x43, 0xB6, 0x75};
    std::vector<int64_t> out;
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), id, id + 4)) != bytes.end(); ++it)
        out.push_back(it - bytes.begin());
    return out;
}

// What inserting the key blocks one by one leaves: sorted by time, a later
// block of a time held replacing that entry's place.
std::vector<Entry> expected_index(const std::vector<int64_t> &places, const std::vector<uint64_t> &times)
{
    std::vector<Entry> out;
    for (size_t i = 0; i < times.size(); i++) {
        const Entry e{places[i], static_cast<int64_t>(times[i])};
        auto at = std::lower_bound(out.begin(), out.end(), e,
                                   [](const Entry &a, const Entry &b) { return a.timestamp < b.timestamp; });
        if (at != out.end() && at->timestamp == e.timestamp)
            *at = e;
        else
            out.insert(at, e);
    }
    return out;
}

std::vector<Entry> index_of(NXStream *st)
{
    std::vector<Entry> out;
    for (int i = 0; i < nx_index_get_entries_count(st); i++) {
        const KRIndexEntry *e = nx_index_get_entry(st, i);
        out.push_back({e->pos, e->timestamp});
    }
    return out;
}

class MatroskaBlockIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(MatroskaBlockIndex, EveryKeyBlockIsIndexedAtItsClustersPlaceFromDiskAsThroughAPipe)
{
    const IndexCase &c = GetParam();
    const Bytes bytes = pcm_file(c);
    const std::vector<int64_t> places = cluster_places(bytes);
    ASSERT_EQ(places.size(), c.cluster_times.size());
    const std::vector<Entry> expected = expected_index(places, c.cluster_times);
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "from disk" : "through a pipe");
        LogCapture log;
        MkvInput in(bytes, seekable);
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, static_cast<unsigned>(c.tracks));
        int end = 0;
        const std::vector<MkvPacket> packets = in.packets(&end);
        EXPECT_EQ(end, NXERROR_EOF);
        ASSERT_EQ(packets.size(), static_cast<size_t>(c.tracks) * c.cluster_times.size());
        for (unsigned i = 0; i < in.s->nb_streams; i++)
            EXPECT_EQ(index_of(in.s->streams[i]), expected) << "stream " << i;
    }
}

// Times that never go back: a seek to each indexed time starts there.
class MatroskaBlockIndexSeek : public ::testing::TestWithParam<IndexCase> {};

TEST_P(MatroskaBlockIndexSeek, ASeekAfterTheReadStartsAtTheIndexedCluster)
{
    const IndexCase &c = GetParam();
    const Bytes bytes = pcm_file(c);
    const std::vector<Entry> expected = expected_index(cluster_places(bytes), c.cluster_times);
    LogCapture log;
    MkvInput in(bytes, true);
    ASSERT_EQ(in.ret, 0);
    in.packets();
    // Each indexed time, the last stream's: every track starts there.
    for (const Entry &e : expected) {
        SCOPED_TRACE("seek to " + std::to_string(e.timestamp));
        ASSERT_GE(nx_seek_frame(in.s, c.tracks - 1, e.timestamp, NXSEEK_FLAG_BACKWARD), 0);
        NXPacket *pkt = nx_packet_create();
        ASSERT_GE(kr_matroska_read_packet(in.s, pkt), 0);
        EXPECT_EQ(pkt->pts, e.timestamp);
        nx_packet_destroy(&pkt);
    }
}

std::vector<uint64_t> rising(int n)
{
    std::vector<uint64_t> t;
    for (int i = 0; i < n; i++)
        t.push_back(static_cast<uint64_t>(i));
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Times, MatroskaBlockIndex,
    ::testing::Values(IndexCase{"rising_one_track", 1, rising(200)},
                      IndexCase{"rising_many_tracks", 40, rising(50)},
                      IndexCase{"a_time_repeated", 3, {0, 1, 2, 2, 3, 3, 3, 4}},
                      IndexCase{"times_going_back", 3, {0, 10, 5, 20, 15, 16, 30, 1}},
                      IndexCase{"going_back_to_a_time_held", 2, {0, 10, 20, 10, 30}}),
    [](const ::testing::TestParamInfo<IndexCase> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Times, MatroskaBlockIndexSeek,
    ::testing::Values(IndexCase{"rising_one_track", 1, rising(200)},
                      IndexCase{"rising_many_tracks", 40, rising(50)},
                      IndexCase{"a_time_repeated", 3, {0, 1, 2, 2, 3, 3, 3, 4}}),
    [](const ::testing::TestParamInfo<IndexCase> &info) { return std::string(info.param.name); });

} // namespace
