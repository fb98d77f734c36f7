// The order packets are read in across a file's tracks: few tracks are
// interleaved by position and time, many by time through a heap; either
// way every track gives every sample once, in its own order, and a seek
// back to the start gives the same packets again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/seek.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_input.h"

namespace {

using namespace movbuild;

// `tracks` video tracks of `samples` samples of `size` bytes each, every
// track one chunk of its own bytes in one mdat, the tracks laid out one
// after the other, so that the order by time differs from the order in the
// file.
Bytes many_tracks(unsigned tracks, unsigned samples, unsigned size)
{
    const Bytes head = ftyp("isom");
    const uint32_t data = static_cast<uint32_t>(head.size() + 8);
    Bytes payload(static_cast<size_t>(tracks) * samples * size);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i * 7);
    Bytes traks;
    for (unsigned k = 0; k < tracks; k++) {
        Table t;
        t.stts = {{samples, 10}};
        t.const_size = size;
        t.count = samples;
        t.stsc = {{1, samples, 1}};
        t.chunks = {data + k * samples * size};
        traks = cat({traks, trak(k + 1, "vide", 1000, samples * 10, t)});
    }
    return cat({head, box("mdat", payload), box("moov", cat({mvhd(1000, samples * 10), traks}))});
}

struct Got {
    int stream;
    int64_t dts;
    int64_t pos;
};

std::vector<Got> read_all(NXFormatContext *s)
{
    std::vector<Got> got;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(s, pkt) >= 0) {
        got.push_back({pkt->stream_index, pkt->dts, pkt->pos});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return got;
}

class MovNextSample : public ::testing::TestWithParam<unsigned> {};

TEST_P(MovNextSample, EveryTrackGivesEverySampleOnceInItsOrder)
{
    const unsigned tracks = GetParam(), samples = 40, size = 3;
    MovInput in(many_tracks(tracks, samples, size));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, tracks);
    const std::vector<Got> got = read_all(in.s);
    ASSERT_EQ(got.size(), static_cast<size_t>(tracks) * samples);

    std::map<int, std::vector<Got>> by_stream;
    for (const Got &g : got)
        by_stream[g.stream].push_back(g);
    ASSERT_EQ(by_stream.size(), tracks);
    for (auto &[stream, list] : by_stream) {
        ASSERT_EQ(list.size(), samples) << "stream " << stream;
        for (unsigned i = 0; i < samples; i++) {
            EXPECT_EQ(list[i].pos, static_cast<int64_t>(list[0].pos + i * size)) << stream;
            if (i) {
                EXPECT_GT(list[i].dts, list[i - 1].dts) << stream;
            }
        }
    }
    // Across the tracks the packets come in time order, a second of
    // media (the time base's 1000 units) at most out of place: the
    // interleave of position and time.
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_LE(got[i - 1].dts, got[i].dts + 1000) << "packet " << i;

    // A seek back to the start reads the same packets again.
    ASSERT_GE(nx_seek_frame(in.s, 0, 0, NXSEEK_FLAG_BACKWARD), 0);
    const std::vector<Got> again = read_all(in.s);
    ASSERT_EQ(again.size(), got.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(std::tie(again[i].stream, again[i].dts, again[i].pos),
                  std::tie(got[i].stream, got[i].dts, got[i].pos))
            << "packet " << i;
}

// Few tracks are each looked at for every choice; many are chosen
// through a heap.
INSTANTIATE_TEST_SUITE_P(Tracks, MovNextSample, ::testing::Values(3u, 64u, 65u, 200u));

} // namespace

namespace {

// Reading packets ahead to find the streams' parameters looks at each
// stream a few times, not at every stream for each packet read: with four
// times the tracks the looks grow fourfold, not sixteenfold. Through a
// pipe (the file read once, in order) as from a file.
// many_tracks with the index first, as a pipe reads it.
Bytes many_tracks_index_first(unsigned tracks, unsigned samples, unsigned size)
{
    const Bytes head = ftyp("isom");
    Bytes payload(static_cast<size_t>(tracks) * samples * size);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i * 7);
    const auto moov = [&](uint32_t data) {
        Bytes traks;
        for (unsigned k = 0; k < tracks; k++) {
            Table t;
            t.stts = {{samples, 10}};
            t.const_size = size;
            t.count = samples;
            t.stsc = {{1, samples, 1}};
            t.chunks = {data + k * samples * size};
            traks = cat({traks, trak(k + 1, "vide", 1000, samples * 10, t)});
        }
        return box("moov", cat({mvhd(1000, samples * 10), traks}));
    };
    const uint32_t data = static_cast<uint32_t>(head.size() + moov(0).size() + 8);
    return cat({head, moov(data), box("mdat", payload)});
}

class MovManyTracksProbe : public ::testing::TestWithParam<bool> {};

TEST_P(MovManyTracksProbe, LooksAtEachStreamAFewTimes)
{
    uint64_t looks[2] = {};
    for (int k = 0; k < 2; k++) {
        const unsigned tracks = k ? 1200 : 300;
        MovInput in(many_tracks_index_first(tracks, 40, 3), GetParam(),
                    {{"max_streams", "2000"}});
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, tracks);
        // The tracks' codec is unknown: every packet is read ahead.
        nxformat_find_stream_info(in.s, nullptr);
        looks[k] = kr_fci(in.s)->info_stream_visits;
        EXPECT_LE(looks[k], uint64_t{2} * tracks * 40) << tracks << " tracks";
    }
    EXPECT_LE(looks[1], looks[0] * 6) << looks[0] << " then " << looks[1];
}

// The read ahead and the whole read of a file whose tracks lie one after
// the other, through a pipe: each stream's first packets come after every
// earlier track's, and a walk of what was read ahead for each of them cost
// the square of the tracks. The processor time of four times the tracks
// stays within a generous multiple of four.
TEST_P(MovManyTracksProbe, FourTimesTheTracksCostAboutFourTimes)
{
    double seconds[2] = {};
    for (int k = 0; k < 2; k++) {
        const unsigned tracks = k ? 2000 : 500;
        MovInput in(many_tracks_index_first(tracks, 40, 3), GetParam(),
                    {{"max_streams", "3000"}});
        ASSERT_EQ(in.ret, 0);
        const std::clock_t start = std::clock();
        nxformat_find_stream_info(in.s, nullptr);
        NXPacket *pkt = nx_packet_create();
        size_t packets = 0;
        while (nx_read_frame(in.s, pkt) >= 0) {
            packets++;
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        seconds[k] = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_EQ(packets, size_t{tracks} * 40);
    }
    // Below a tenth of a second the clock says little.
    EXPECT_LE(seconds[1], std::max(seconds[0], 0.1) * 10) << seconds[0] << " s then " << seconds[1] << " s";
}

INSTANTIATE_TEST_SUITE_P(Ways, MovManyTracksProbe, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Seekable" : "Pipe");
                         });

} // namespace
