// The sample a seek of an HEVC track lands on when its key sample is an
// open-GOP one presented after the time sought: the time steps back a
// sample duration at a time until the search lands elsewhere. The steps
// that land on the same key are taken at once: the same sample as stepping
// one by one, and a cost that follows the entries, not the time stepped
// over (a composition offset of 2^31 ticks over samples one tick long).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "libnxformat/index_runs.h"
#include "libnxformat/mov.h"
#include "libnxformat/seek.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

struct Sample {
    int64_t dts;
    bool key;
    bool open; // an open-GOP key point
    int32_t offset;
};

// An HEVC track of the given samples, its index built, beside the demuxer
// context whose counter the searches add to.
struct Track {
    NXFormatContext *s;
    NXStream *st;
    KRMovTrack *sc;

    Track(const std::vector<Sample> &samples, int min_duration)
    {
        s = nxformat_alloc_context();
        s->priv_data = nx_mallocz(sizeof(KRMovContext));
        st = nx_format_new_stream(s, nullptr);
        sc = static_cast<KRMovTrack *>(nx_mallocz(sizeof(KRMovTrack)));
        st->priv_data = sc;
        sc->refcount = 1;
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = NX_CODEC_ID_HEVC;
        const size_t n = samples.size();
        sc->sample_offsets = static_cast<int32_t *>(nx_calloc(n ? n : 1, sizeof(int32_t)));
        sc->open_key_samples = static_cast<int *>(nx_calloc(n ? n : 1, sizeof(int)));
        sc->sample_offsets_count = static_cast<unsigned>(n);
        sc->min_sample_duration = min_duration;
        KRStreamInternal *sti = kr_sti(st);
        sti->index_entries = static_cast<KRIndexEntry *>(nx_calloc(n ? n : 1, sizeof(KRIndexEntry)));
        sti->index_entries_allocated_size = static_cast<unsigned>((n ? n : 1) * sizeof(KRIndexEntry));
        for (size_t i = 0; i < n; i++) {
            const Sample &x = samples[i];
            sti->index_entries[i] = {static_cast<int64_t>(i) * 100, x.dts,
                                     x.key ? unsigned{NX_INDEX_FLAG_KEYFRAME} : 0u, 10, 0};
            sc->sample_offsets[i] = x.offset;
            if (x.open)
                sc->open_key_samples[sc->open_key_samples_count++] = static_cast<int>(i);
        }
        sti->nb_index_entries = static_cast<int>(n);
    }
    ~Track()
    {
        kr_mov_free_stream_context(s, st);
        nx_format_free_context(s);
    }
    Track(const Track &) = delete;
    Track &operator=(const Track &) = delete;

    uint64_t looked() const { return static_cast<KRMovContext *>(s->priv_data)->seek_entries_looked; }

    // The choice made stepping one duration at a time; `steps` is spent.
    int stepping(int64_t t, int flags, int64_t *steps) const
    {
        const KRStreamInternal *sti = kr_sti(st);
        auto search = [&](int64_t u) {
            return kr_index_search_timestamp(sti->index_entries, sti->nb_index_entries, u, flags);
        };
        auto fit = [&](int sample, int64_t u) {
            for (unsigned i = 0; i < sc->open_key_samples_count; i++)
                if (sc->open_key_samples[i] == sample)
                    return sti->index_entries[sample].timestamp + sc->sample_offsets[sample] <= u;
            return true;
        };
        const int64_t step = std::max(sc->min_sample_duration, 1);
        for (;;) {
            int sample = search(t);
            if (sample < 0 && sti->nb_index_entries && t < sti->index_entries[0].timestamp)
                sample = 0;
            if (sample < 0 || !sample || fit(sample, t))
                return sample;
            const int64_t next = nx_sat_sub64(t, step);
            const int requested = search(next);
            if ((requested != sample && !fit(requested, next)) || --*steps < 0)
                return sample;
            t = next;
        }
    }
};

// Samples a million ticks apart (the steps are one tick), the second key
// an open one presented 2^31 - 16 ticks late.
TEST(MovChooseSample, StepsPastAnOpenKeyLandAsOneByOneAtTheCostOfTheEntries)
{
    constexpr int32_t kLate = 0x7FFFFFF0;
    const std::vector<Sample> samples = {
        {0, true, false, 0},          {1000000, false, false, 0}, {2000000, false, false, 0},
        {3000000, true, true, kLate}, {4000000, false, false, 0}, {5000000, false, false, 0},
        {4000000000, true, false, 0},
    };
    struct Case {
        const char *name;
        int64_t t;
        int flags;
        int expected;
    };
    const Case cases[] = {
        {"back from within the open key's group", 4500000, NXSEEK_FLAG_BACKWARD, 0},
        {"back from its own time", 3000000, NXSEEK_FLAG_BACKWARD, 0},
        {"back from past its presentation", 3000000LL + kLate, NXSEEK_FLAG_BACKWARD, 3},
        // 2^31 steps of one tick back to the key's own time.
        {"back from just before its presentation", 3000000LL + kLate - 1, NXSEEK_FLAG_BACKWARD, 0},
        {"forward to it from before", 2500000, 0, 0},
        {"forward from the start", 0, 0, 0},
        {"back to the last key", 4000000500, NXSEEK_FLAG_BACKWARD, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Track track(samples, 1);
        EXPECT_EQ(kr_mov_choose_sample(track.s, track.st, c.t, c.flags), c.expected);
        EXPECT_LE(track.looked(), 200u);
    }
}

// An open key presented long after it, then 200,000 samples a step apart:
// every step back from their times compares equal to one of them. The
// steps are counted by halving, at the cost of the entries once (a search a
// step walked them all over again, 2.4 M entries from the middle).
TEST(MovChooseSample, StepsOverSamplesAStepApartCostTheEntriesOnce)
{
    constexpr int kSamples = 200000;
    std::vector<Sample> samples = {{0, true, false, 0}, {1, true, true, 1 << 30}};
    for (int i = 2; i < kSamples; i++)
        samples.push_back({i, false, false, 0});
    Track track(samples, 1);
    KRIndexRuns runs{};
    const KRStreamInternal *sti = kr_sti(track.st);
    ASSERT_TRUE(kr_index_runs_update(&runs, sti->index_entries, sti->nb_index_entries, 0));
    EXPECT_EQ(kr_mov_choose_sample(track.s, track.st, kSamples / 2, NXSEEK_FLAG_BACKWARD, &runs), 0);
    EXPECT_LE(track.looked(), uint64_t{kSamples} + 10000);
    // A seek through a pipe chooses again at every look, with the runs kept
    // up: they know the index is in order, so a choice does not walk it.
    const uint64_t once = track.looked();
    for (int look = 0; look < 100; look++)
        EXPECT_EQ(kr_mov_choose_sample(track.s, track.st, kSamples / 2, NXSEEK_FLAG_BACKWARD, &runs), 0);
    EXPECT_LE(track.looked() - once, uint64_t{100} * 1000) << "the index walked at each choice";
    kr_index_runs_free(&runs);
}

// The same out of time order (the third sample placed after them all), and
// searched as from disk, without the runs: the steps go one by one, each
// search from the runs the choice makes, not walking the 10,000 samples
// back to the key again every step (50 M entries).
TEST(MovChooseSample, StepsOutOfTimeOrderSearchWithoutWalking)
{
    constexpr int kSamples = 20000;
    std::vector<Sample> samples = {{0, true, false, 0}, {1, true, true, 1 << 30}};
    for (int i = 2; i < kSamples; i++)
        samples.push_back({i, false, false, 0});
    samples[2].dts = 10 * kSamples;
    Track track(samples, 1);
    int64_t steps = kSamples;
    const int expected = track.stepping(kSamples / 2, NXSEEK_FLAG_BACKWARD, &steps);
    ASSERT_GE(steps, 0);
    EXPECT_EQ(kr_mov_choose_sample(track.s, track.st, kSamples / 2, NXSEEK_FLAG_BACKWARD), expected);
    EXPECT_LE(track.looked(), uint64_t{40} * kSamples) << expected;
}

// The only key an open one: a forward seek before it steps back for ever
// (the search lands on it from every earlier time); it lands on the key.
TEST(MovChooseSample, AnOpenKeyEveryEarlierTimeLandsOnIsChosen)
{
    const std::vector<Sample> samples = {
        {0, false, false, 0}, {10, false, false, 0}, {20, true, true, 1000}, {30, false, false, 0}};
    for (const int64_t t : {int64_t{5}, int64_t{-100}, int64_t{INT64_MIN} + 3}) {
        Track track(samples, 1);
        EXPECT_EQ(kr_mov_choose_sample(track.s, track.st, t, 0), 2) << t;
        EXPECT_LE(track.looked(), 100u);
    }
}

// Random tracks small enough to step one by one: the same choice.
TEST(MovChooseSample, ChoosesAsSteppingOneByOne)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        std::vector<Sample> samples;
        const int n = 1 + static_cast<int>(rng() % 12);
        int64_t dts = static_cast<int64_t>(rng() % 20) - 10;
        // Half the tracks in time order, where the steps are counted by
        // halving past a few.
        const bool in_order = round % 2;
        for (int i = 0; i < n; i++) {
            const bool key = rng() % 3 == 0;
            samples.push_back({dts, key, key && rng() % 2, static_cast<int32_t>(rng() % 80)});
            dts += !in_order && rng() % 4 == 0 ? -static_cast<int64_t>(rng() % 10)
                                                : static_cast<int64_t>(rng() % 15);
        }
        const int duration = 1 + static_cast<int>(rng() % 4);
        Track track(samples, duration);
        for (int flags : {0, NXSEEK_FLAG_BACKWARD}) {
            for (int64_t t = -30; t < dts + 100; t += 1 + static_cast<int64_t>(rng() % 3)) {
                int64_t steps = 1000;
                const int expected = track.stepping(t, flags, &steps);
                if (steps < 0)
                    continue; // steps for ever: see the test above
                ASSERT_EQ(kr_mov_choose_sample(track.s, track.st, t, flags), expected)
                    << "round " << round << " time " << t << " flags " << flags;
            }
        }
    }
}

} // namespace
