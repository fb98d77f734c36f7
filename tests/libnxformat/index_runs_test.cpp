// The index search answered from the runs of key and discarded entries:
// the same entry as the search that walks, on indexes of every shape
// (sorted or not, keys dense or rare, runs of discarded entries), kept so
// as the index is rewritten and grows; what it looks at; and the times it
// reports as searched alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "libnxformat/index_runs.h"
#include "libnxformat/seek.h"

namespace {

struct Shape {
    const char *name;
    int keys_in;     // one entry in this many is a key (0: none is)
    int discard_in;  // one entry in this many starts a run of discarded ones
    int discard_run; // the longest such run
    bool sorted;     // timestamps never fall
};

std::vector<KRIndexEntry> make_index(const Shape &shape, int n, std::mt19937 &rng)
{
    std::vector<KRIndexEntry> e(static_cast<size_t>(n));
    int64_t ts = 0;
    int discarding = 0;
    for (int i = 0; i < n; i++) {
        ts += shape.sorted ? static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() % 9) - 3;
        unsigned flags = 0;
        if (shape.keys_in && rng() % static_cast<unsigned>(shape.keys_in) == 0)
            flags |= NX_INDEX_FLAG_KEYFRAME;
        if (!discarding && shape.discard_in && rng() % static_cast<unsigned>(shape.discard_in) == 0)
            discarding = 1 + static_cast<int>(rng() % static_cast<unsigned>(shape.discard_run));
        if (discarding) {
            flags |= NX_INDEX_FLAG_DISCARD_FRAME;
            discarding--;
        }
        e[static_cast<size_t>(i)] = {i * 10, ts, flags, 1, 0};
    }
    return e;
}

const Shape kShapes[] = {
    {"sorted, keys every few", 4, 0, 1, true},
    {"sorted, no key", 0, 0, 1, true},
    {"sorted, a rare key, long discarded runs", 97, 5, 40, true},
    {"sorted, all keys, discarded ones", 1, 3, 3, true},
    {"unsorted, keys and discarded ones", 3, 4, 6, false},
    {"unsorted, no key, long discarded runs", 0, 2, 50, false},
};

const int kFlags[] = {0, NXSEEK_FLAG_BACKWARD, NXSEEK_FLAG_ANY,
                      NXSEEK_FLAG_BACKWARD | NXSEEK_FLAG_ANY};

// Every time around the index's own, each way, lands where the walk lands;
// and every time the search reports as compared alike lands there too.
void expect_same_as_walk(const std::vector<KRIndexEntry> &e, const KRIndexRuns &runs)
{
    const int n = static_cast<int>(e.size());
    int64_t lo = 0, hi = 0;
    for (const KRIndexEntry &x : e) {
        lo = std::min(lo, x.timestamp);
        hi = std::max(hi, x.timestamp);
    }
    for (int flags : kFlags) {
        for (int64_t t = lo - 2; t <= hi + 2; t++) {
            const int walked = kr_index_search_timestamp(e.data(), n, t, flags);
            KRIndexSearch how{};
            how.runs = &runs;
            how.note_compares = true;
            ASSERT_EQ(kr_index_search_timestamp_with(e.data(), n, t, flags, &how), walked)
                << "time " << t << " flags " << flags;
            if (how.compared_equal)
                continue;
            for (int64_t u : {how.has_below ? how.below + 1 : lo - 5, how.has_above ? how.above - 1 : hi + 5})
                ASSERT_EQ(kr_index_search_timestamp(e.data(), n, u, flags), walked)
                    << "time " << t << " and " << u << " reported alike, flags " << flags;
        }
    }
}

TEST(IndexRuns, SearchLandsAsTheWalkOnEveryShape)
{
    std::mt19937 rng(7);
    for (const Shape &shape : kShapes) {
        for (int n : {0, 1, 2, 3, 17, 300}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " entries");
            const std::vector<KRIndexEntry> e = make_index(shape, n, rng);
            KRIndexRuns runs{};
            ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), n, 0));
            expect_same_as_walk(e, runs);
            kr_index_runs_free(&runs);
        }
    }
}

// The index grows at its end and is rewritten from some entry on (a trun
// placed before fragments read earlier): the runs updated from there
// still answer as the walk does.
TEST(IndexRuns, RunsFollowAnIndexRewrittenFromAnEntryOn)
{
    std::mt19937 rng(11);
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        std::vector<KRIndexEntry> e = make_index(shape, 200, rng);
        KRIndexRuns runs{};
        ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), 200, 0));
        struct Step {
            int keep;  // entries kept as they were
            int total; // entries after the change
        };
        for (const Step step : {Step{200, 260}, Step{130, 330}, Step{0, 90}, Step{90, 90}, Step{45, 400}}) {
            std::vector<KRIndexEntry> fresh = make_index(shape, step.total, rng);
            std::copy(e.begin(), e.begin() + std::min<size_t>(static_cast<size_t>(step.keep), e.size()),
                      fresh.begin());
            e = fresh;
            ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), step.total, step.keep));
            EXPECT_EQ(runs.scanned, step.total);
            // The order of the index, kept up with the runs.
            int falling = -1;
            for (int i = 1; i < step.total && falling < 0; i++)
                if (e[i].timestamp < e[i - 1].timestamp)
                    falling = i;
            EXPECT_EQ(runs.first_falling, falling) << step.keep << " kept of " << step.total;
            expect_same_as_walk(e, runs);
        }
        kr_index_runs_free(&runs);
    }
}

// The search as it walks every discarded entry on its way, round after
// round: what the search must still land on.
int walk_every_round(const std::vector<KRIndexEntry> &e, int64_t wanted, int flags)
{
    const int n = static_cast<int>(e.size());
    int a = -1, b = n;
    if (b && e[static_cast<size_t>(b - 1)].timestamp < wanted)
        a = b - 1;
    while (b - a > 1) {
        int m = (a + b) >> 1;
        while ((e[static_cast<size_t>(m)].flags & NX_INDEX_FLAG_DISCARD_FRAME) && m < b && m < n - 1) {
            m++;
            if (m == b && e[static_cast<size_t>(m)].timestamp >= wanted) {
                m = b - 1;
                break;
            }
        }
        const int64_t ts = e[static_cast<size_t>(m)].timestamp;
        if (ts >= wanted)
            b = m;
        if (ts <= wanted)
            a = m;
    }
    const bool backward = flags & NXSEEK_FLAG_BACKWARD;
    int m = backward ? a : b;
    if (!(flags & NXSEEK_FLAG_ANY))
        while (m >= 0 && m < n && !(e[static_cast<size_t>(m)].flags & NX_INDEX_FLAG_KEYFRAME))
            m += backward ? -1 : 1;
    return m == n || m < 0 ? -1 : m;
}

// Indexes whose discarded entries fill most of them (an edit list that
// drops all but a few samples): the search lands as the walk above, each
// way, with the runs and without.
TEST(IndexRuns, MostlyDiscardedIndexLandsAsWalkingEveryRound)
{
    const Shape shapes[] = {
        {"sorted, discarded but for a few", 5, 1, 400, true},
        {"unsorted, discarded but for a few", 5, 1, 400, false},
        {"sorted, a few discarded runs", 3, 9, 30, true},
    };
    std::mt19937 rng(11);
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (int round = 0; round < 20; round++) {
            const std::vector<KRIndexEntry> e = make_index(shape, 1 + static_cast<int>(rng() % 600), rng);
            const int n = static_cast<int>(e.size());
            KRIndexRuns runs{};
            ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), n, 0));
            int64_t lo = INT64_MAX, hi = INT64_MIN;
            for (const KRIndexEntry &x : e) {
                lo = std::min(lo, x.timestamp);
                hi = std::max(hi, x.timestamp);
            }
            for (int flags : kFlags) {
                for (int64_t t = lo - 2; t <= hi + 2; t += 1 + static_cast<int64_t>(rng() % 7)) {
                    const int want = walk_every_round(e, t, flags);
                    ASSERT_EQ(kr_index_search_timestamp(e.data(), n, t, flags), want) << t;
                    KRIndexSearch how{};
                    how.runs = &runs;
                    ASSERT_EQ(kr_index_search_timestamp_with(e.data(), n, t, flags, &how), want) << t;
                }
            }
            kr_index_runs_free(&runs);
        }
    }
}

// Every entry discarded (an edit list that drops the whole track), a time
// before them all: each round moves the end of the range by one, and the
// entries walked stay within twice the index's (every round walked half of
// them again: 100 M entries for these 20,000). It lands where walking
// every round lands, on the first.
TEST(IndexRuns, AllDiscardedIndexIsWalkedOnce)
{
    constexpr int kEntries = 20000;
    std::vector<KRIndexEntry> e(kEntries);
    for (int i = 0; i < kEntries; i++)
        e[static_cast<size_t>(i)] = {i, i, NX_INDEX_FLAG_KEYFRAME | NX_INDEX_FLAG_DISCARD_FRAME, 1, 0};
    KRIndexRuns runs{};
    ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), kEntries, 0));
    for (bool with_runs : {false, true}) {
        SCOPED_TRACE(with_runs ? "with the runs" : "walking");
        KRIndexSearch how{};
        how.runs = with_runs ? &runs : nullptr;
        EXPECT_EQ(kr_index_search_timestamp_with(e.data(), kEntries, -1, NXSEEK_FLAG_ANY, &how), 0);
        EXPECT_LE(how.looked, uint64_t{2 * kEntries});
    }
    kr_index_runs_free(&runs);
}

// An index of a million entries with a key only at the start (a trun of a
// huge count and no key sample): a search for its end walks every entry,
// one from the runs looks at some tens.
TEST(IndexRuns, ASearchFromTheRunsLooksAtAFewEntries)
{
    constexpr int kEntries = 1 << 20;
    std::vector<KRIndexEntry> e(kEntries);
    for (int i = 0; i < kEntries; i++)
        e[static_cast<size_t>(i)] = {i, i, i ? 0u : unsigned{NX_INDEX_FLAG_KEYFRAME}, 1, 0};
    KRIndexRuns runs{};
    ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), kEntries, 0));
    for (bool with_runs : {false, true}) {
        KRIndexSearch how{};
        how.runs = with_runs ? &runs : nullptr;
        EXPECT_EQ(kr_index_search_timestamp_with(e.data(), kEntries, kEntries - 5,
                                                 NXSEEK_FLAG_BACKWARD, &how),
                  0);
        if (with_runs)
            EXPECT_LE(how.looked, 64u);
        else
            EXPECT_GE(how.looked, static_cast<uint64_t>(kEntries) - 5);
    }
    // Grown by an entry that is no key: still the one run of keys.
    e.push_back({kEntries, kEntries, 0, 1, 0});
    ASSERT_TRUE(kr_index_runs_update(&runs, e.data(), kEntries + 1, kEntries));
    EXPECT_EQ(runs.keys.count, 1u);
    EXPECT_EQ(runs.scanned, kEntries + 1);
    kr_index_runs_free(&runs);
}

} // namespace
