// Vector prediction of coded partitions (frames without MBAFF) against the
// neighbour rules written out plainly: random grids with references that
// often match, are missing or unused, and vectors with many ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/mvpred.h"

namespace {

enum First { kMedianOnly, kLeftFirst, kTopFirst, kDiagonalFirst };

struct Want {
    int x, y;
};

// The prediction of the partition at grid position i, pw blocks wide: the
// neighbour a 16x8 or 8x16 partition takes first when its reference
// matches, then the one matching neighbour, then the left one when it alone
// is there, else the median.
Want rules(const int8_t *refs, const int16_t (*mvs)[2], int i, int pw, int ref, First first)
{
    const int a = i - 1, b = i - 8;
    const int c = refs[i - 8 + pw] != KR_PART_NOT_AVAILABLE ? i - 8 + pw : i - 9;
    auto at = [&](int n) { return Want{mvs[n][0], mvs[n][1]}; };
    if ((first == kLeftFirst && refs[a] == ref) || (first == kTopFirst && refs[b] == ref) ||
        (first == kDiagonalFirst && refs[c] == ref))
        return at(first == kLeftFirst ? a : first == kTopFirst ? b : c);
    const int matches = (refs[a] == ref) + (refs[b] == ref) + (refs[c] == ref);
    if (matches == 1)
        return at(refs[a] == ref ? a : refs[b] == ref ? b : c);
    if (matches == 0 && refs[b] == KR_PART_NOT_AVAILABLE && refs[c] == KR_PART_NOT_AVAILABLE &&
        refs[a] != KR_PART_NOT_AVAILABLE)
        return at(a);
    auto mid = [](int p, int q, int r) { return std::max(std::min(p, q), std::min(std::max(p, q), r)); };
    return {mid(mvs[a][0], mvs[b][0], mvs[c][0]), mid(mvs[a][1], mvs[b][1], mvs[c][1])};
}

TEST(H264PredMotion, PartitionsFollowTheNeighbourRules)
{
    auto h = std::make_unique<KRH264Context>();
    auto sl = std::make_unique<KRH264SliceContext>();
    h->mbaff_frame = 0;
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> refd(-2, 2), vec(-3, 3), coin(0, 3);
    int outcomes[4] = {};
    for (int iter = 0; iter < 4000; iter++) {
        const int list = iter & 1;
        int8_t *refs = sl->ref_grid[list];
        int16_t(*mvs)[2] = sl->mv_grid[list];
        for (int g = 0; g < 40; g++) {
            refs[g] = static_cast<int8_t>(coin(rng) ? refd(rng) : 0);
            // Large values too, so that a median taken on bytes or with an
            // overflow shows.
            const int scale = coin(rng) ? 1 : 9000;
            mvs[g][0] = static_cast<int16_t>(vec(rng) * scale);
            mvs[g][1] = static_cast<int16_t>(vec(rng) * scale);
        }
        const int ref = coin(rng) ? 0 : 1;
        int mx, my;
        Want want;
        switch (iter % 4) {
        case 0: {
            // Any partition of an 8x8 or a whole macroblock.
            static const int kParts[][2] = {{0, 4}, {0, 2}, {4, 2}, {8, 2}, {12, 2},
                                            {0, 1}, {1, 1}, {5, 1}, {3, 1}, {13, 1},
                                            {2, 2}, {10, 1}, {15, 1}, {6, 2}};
            const auto &p = kParts[(iter / 4) % 14];
            const int i = kr_h264_scan8[p[0]];
            kr_h264_pred_motion(h.get(), sl.get(), p[0], p[1], list, ref, &mx, &my);
            want = rules(refs, mvs, i, p[1], ref, kMedianOnly);
            break;
        }
        case 1: {
            const int n = (iter / 4) & 1 ? 8 : 0;
            kr_h264_pred_16x8_motion(h.get(), sl.get(), n, list, ref, &mx, &my);
            want = rules(refs, mvs, kr_h264_scan8[n], 4, ref, n ? kLeftFirst : kTopFirst);
            break;
        }
        default: {
            const int n = (iter / 4) & 1 ? 4 : 0;
            kr_h264_pred_8x16_motion(h.get(), sl.get(), n, list, ref, &mx, &my);
            want = rules(refs, mvs, kr_h264_scan8[n], 2, ref, n ? kDiagonalFirst : kLeftFirst);
            break;
        }
        }
        ASSERT_EQ(mx, want.x) << "iter " << iter;
        ASSERT_EQ(my, want.y) << "iter " << iter;
        const int a = refs[kr_h264_scan8[0] - 1] == ref, b = refs[kr_h264_scan8[0] - 8] == ref;
        outcomes[a + b]++;
        outcomes[3] += mx != 0;
    }
    // Matches of every count happened, and vectors other than zero.
    EXPECT_GT(outcomes[0], 200);
    EXPECT_GT(outcomes[1], 200);
    EXPECT_GT(outcomes[2], 100);
    EXPECT_GT(outcomes[3], 1000);
}

} // namespace
