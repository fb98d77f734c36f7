// The pace of an input read with -re, against a clock the test moves: the
// packets of a file in its order (tracks interleaved in chunks, as
// GStreamer's mp4mux writes them), each held as long as the pace says.
// The media is read at the rate whatever tracks the file has, a sparse one
// (timed text with gap samples) beside its twin without it; a stall of the
// whole input still starts a catch-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "krtools/korvid_read_pace.h"

namespace {

struct Packet {
    int stream;
    int64_t dts_us;
};

struct Layout {
    const char *name;
    int64_t chunk_us; // the writer's interleaving
    bool text;        // a sparse text track beside the sound and pictures
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

constexpr int64_t kMediaUs = 8000000;

// 30 pictures and 38 MP3 frames a second; the text, eight lines of 0.8 s
// every 1.5 s from 0.5 s, each followed by the gap sample to the next,
// both in the chunk of the line, as mp4mux writes them.
std::vector<Packet> file_order(const Layout &l)
{
    std::vector<Packet> p;
    for (int64_t t = 0; t < kMediaUs; t += 33333)
        p.push_back({0, t});
    for (int64_t t = 0; t < kMediaUs; t += 26122)
        p.push_back({1, t});
    if (l.text) {
        p.push_back({2, 0});
        for (int i = 0; i < 5; i++) {
            p.push_back({2, 500000 + i * 1500000});
            p.push_back({2, 1300000 + i * 1500000});
        }
    }
    auto chunk = [&](const Packet &a) {
        // A gap sample is written with its line.
        const int64_t at = a.stream == 2 && (a.dts_us - 500000) % 1500000 ? a.dts_us - 800000 : a.dts_us;
        return std::max<int64_t>(at, 0) / l.chunk_us;
    };
    std::stable_sort(p.begin(), p.end(), [&](const Packet &a, const Packet &b) {
        if (chunk(a) != chunk(b))
            return chunk(a) < chunk(b);
        if (a.stream != b.stream)
            return a.stream > b.stream; // the text first, as mp4mux does
        return a.dts_us < b.dts_us;
    });
    return p;
}

struct PacedRead {
    int64_t clock_us = 0; // when the last packet was sent
    int lags = 0;
};

// Reads the packets in order, each `read_us` of the clock, a stall of
// `stall_us` before the first packet past `stall_at_us`.
PacedRead read_paced(const std::vector<Packet> &packets, int64_t read_us, int64_t stall_at_us = INT64_MAX,
               int64_t stall_us = 0)
{
    const KRReadRate rate = {1.0, 1.05, 500000};
    KRReadPace pace;
    kr_read_pace_init(&pace);
    PacedRead run;
    for (const Packet &p : packets) {
        run.clock_us += read_us;
        if (p.dts_us > stall_at_us && stall_us) {
            run.clock_us += stall_us;
            stall_us = 0;
        }
        int64_t lag = 0;
        run.clock_us += kr_read_pace_hold(&pace, rate, p.dts_us, run.clock_us, &lag);
        run.lags += lag != 0;
    }
    return run;
}

class ReadPace : public ::testing::TestWithParam<Layout> {};

// The last packet goes when the clock reaches it, less the burst: the
// whole file at 1x, no lag found where the reading kept up. A lag
// measured at the text's own time (standing still between its lines)
// started catch-ups that held every track back, the run taking up to
// twice its time.
TEST_P(ReadPace, ReadsTheMediaAtTheRate)
{
    const PacedRead run = read_paced(file_order(GetParam()), 200);
    EXPECT_EQ(run.lags, 0);
    EXPECT_NEAR((double)run.clock_us, (double)(kMediaUs - 500000), 100000.0);
}

// The whole input stalled 1 s (its reader held): one catch-up, from where
// the input was, at the catch-up rate; the text makes none of its own.
// The 5 s after the stall, read at 1.05x, make up 0.24 s of the second
// lost; a text sample read ahead of the stall had made up some already.
TEST_P(ReadPace, AStallOfTheWholeInputCatchesUp)
{
    const PacedRead run = read_paced(file_order(GetParam()), 200, 3000000, 1000000);
    EXPECT_EQ(run.lags, 1);
    const double behind = 1000000.0 - (kMediaUs - 3000000) * (1.0 - 1.0 / 1.05);
    if (GetParam().text) {
        EXPECT_LE((double)run.clock_us, kMediaUs - 500000 + behind + 150000.0);
        EXPECT_GE(run.clock_us, kMediaUs - 500000 - 100000);
    } else {
        EXPECT_NEAR((double)run.clock_us, kMediaUs - 500000 + behind, 150000.0);
    }
}

const Layout kLayouts[] = {
    {"QuarterSecondChunksWithText", 250000, true},
    {"QuarterSecondChunks", 250000, false},
    {"SecondChunksWithText", 1000000, true},
    {"SecondChunks", 1000000, false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ReadPace, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
