// Direct prediction on hand-built contexts: the temporal distance scale
// factors and the spatial co-located test with the x264 build check.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"

namespace {

struct ScaleCase {
    const char *name;
    // Order counts of the current picture, of the list 0 reference and of the list 1 reference.
    int poc, poc0, poc1;
    int long_ref;
    int expected;
};

// The plain case by hand: the distance between the references is 8 and to the current picture 4,
// so (16384 + 4) / 8 = 2048 and (4 * 2048 + 32) >> 6 = 128, one half in units of 256. Going
// backward, both distances turn negative and the signs cancel. A distance of zero or a long-term
// reference has no usable ratio and gives 256. The clipped case comes to 20.
const ScaleCase kScaleCases[] = {
    {"plain", 4, 0, 8, 0, 128},
    {"same_poc_as_list1", 4, 8, 8, 0, 256},
    {"long_term", 4, 0, 8, 1, 256},
    // poc1 - poc0 = 300 clips to 127 before the division.
    {"clipped_td", 10, 0, 300, 0, (10 * ((16384 + 63) / 127) + 32) >> 6},
    {"backward", 4, 8, 0, 0, 128},
};

class H264DirectScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(H264DirectScale, DistanceScaleFactor)
{
    const ScaleCase &c = GetParam();
    // Both contexts start zeroed, so the call sees only what is set below.
    auto h = std::make_unique<KRH264Context>();
    auto sl = std::make_unique<KRH264SliceContext>();
    KRH264Picture cur{}, ref0{}, ref1{};
    cur.poc = c.poc;
    // Only the list 0 reference is marked long-term, which alone must be enough to switch scaling
    // off.
    ref0.long_ref = c.long_ref;
    h->cur_pic_ptr = &cur;
    h->picture_structure = 3;
    // With one reference in list 0, entry 0 is the only factor to check.
    sl->ref_count[0] = 1;
    sl->ref_list[0][0].poc = c.poc0;
    sl->ref_list[0][0].parent = &ref0;
    sl->ref_list[1][0].poc = c.poc1;
    sl->ref_list[1][0].parent = &ref1;
    kr_h264_direct_dist_scale_factor(h.get(), sl.get());
    EXPECT_EQ(sl->dist_scale_factor[0], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, H264DirectScale, ::testing::ValuesIn(kScaleCases),
                         [](const ::testing::TestParamInfo<ScaleCase> &info) {
                             return std::string(info.param.name);
                         });

// One B macroblock at (0, 0) whose neighbours all predict (8, 8) with
// reference 0, over a co-located 16x16 macroblock that uses only list 1
// with reference 0 and the vector (1, 0).
struct SpatialFixture {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SliceContext> sl = std::make_unique<KRH264SliceContext>();
    KRH264SPS sps{};
    // Zeroed, so it is not a long-term picture; the test for a still co-located block only applies
    // when the first list 1 reference is short-term.
    KRH264Picture col{};
    std::vector<uint32_t> col_types = std::vector<uint32_t>(4, 0);
    // List 0 is marked unused with -1 and list 1 refers to picture 0, so the co-located motion can
    // only be found in list 1.
    std::vector<int8_t> col_refs[2] = {std::vector<int8_t>(8, -1), std::vector<int8_t>(8, 0)};
    std::vector<int16_t> col_mvs[2] = {std::vector<int16_t>(64, 0), std::vector<int16_t>(64, 0)};
    uint32_t block_index[4] = {0, 0, 0, 0};
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);

    SpatialFixture()
    {
        sps.direct_8x8_inference_flag = 1;
        // The contexts point into this object from here on, so a fixture must not be copied or
        // moved.
        h->ps.active_sps = &sps;
        h->codec_ctx = avctx;
        h->mb_stride = 2;
        h->mv_stride = 4;
        h->mb_width = h->mb_height = 1;
        h->picture_structure = 3;
        h->mb_to_block_index = block_index;
        col_types[0] = KR_MB_16x16 | KR_MB_P0L1;
        for (int i = 0; i < 16; i++)
            col_mvs[1][2 * i] = 1;
        col.mb_type = col_types.data();
        for (int l = 0; l < 2; l++) {
            col.ref_idx[l] = col_refs[l].data();
            // The flat array is viewed as x and y pairs: 64 numbers are 32 vectors.
            col.motion_vectors[l] = reinterpret_cast<int16_t(*)[2]>(col_mvs[l].data());
        }
        sl->direct_spatial_mv_pred_flag = 1;
        sl->ref_list[1][0].parent = &col;
        sl->ref_list[1][0].reference = 3;
        for (int l = 0; l < 2; l++) {
            // The grid is 8 wide and the macroblock's first block sits at 12. Position 11 is then
            // its left neighbour, 4 to 7 the row above and 8 the one above to the right.
            for (int pos : {11, 4, 5, 6, 7, 8}) {
                sl->ref_grid[l][pos] = 0;
                sl->mv_grid[l][pos][0] = 8;
                sl->mv_grid[l][pos][1] = 8;
            }
        }
    }
    ~SpatialFixture() { nx_codec_context_free(&avctx); }
};

struct BuildCase {
    int x264_build;
    bool zeroed;
};

class H264DirectSpatial : public ::testing::TestWithParam<BuildCase> {};

// The neighbours predict (8, 8) with reference 0, and the co-located block stands still. Where the
// list 1 motion is taken into account the vectors become zero, otherwise the prediction stays at
// 8.
TEST_P(H264DirectSpatial, ListOneCoLocatedBlockDependsOnTheEncoderBuild)
{
    SpatialFixture f;
    f.h->x264_build = GetParam().x264_build;
    // Passed by pointer, since the call replaces it with the partitioning it has settled on.
    int mb_type = KR_MB_L0L1 | KR_MB_DIRECT2;
    kr_h264_pred_direct_motion(f.h.get(), f.sl.get(), &mb_type);
    EXPECT_TRUE(mb_type & KR_MB_16x16);
    const int expect = GetParam().zeroed ? 0 : 8;
    for (int l = 0; l < 2; l++) {
        EXPECT_EQ(f.sl->ref_grid[l][12], 0);
        EXPECT_EQ(f.sl->mv_grid[l][12][0], expect) << "list " << l;
        // Position 39 is 12 + 3 * 8 + 3, the last of the sixteen blocks. Checking x at the first
        // and y at the last shows that the whole macroblock was filled.
        EXPECT_EQ(f.sl->mv_grid[l][39][1], expect) << "list " << l;
    }
}

// Build 33 is the last that ignores list 1 here and 34 the first that uses it. An unknown build,
// -1, is treated like the newer ones.
INSTANTIATE_TEST_SUITE_P(Builds, H264DirectSpatial,
                         ::testing::Values(BuildCase{33, false}, BuildCase{34, true},
                                           BuildCase{-1, true}),
                         [](const ::testing::TestParamInfo<BuildCase> &info) {
                             // A minus sign is not allowed in a test name, so -1 is spelled out.
                             return "build" + std::string(info.param.x264_build < 0 ? "_unknown"
                                                          : std::to_string(info.param.x264_build));
                         });

// Neighbours predicting a zero vector make a 16x16 direct macroblock
// straight away.
TEST(H264DirectSpatialZero, ZeroPredictionIsOneDirectPartition)
{
    SpatialFixture f;
    // Overwrites only the vectors; the neighbours keep reference 0, so the prediction is a valid
    // zero vector and not a missing one.
    for (int l = 0; l < 2; l++)
        for (int pos : {11, 4, 5, 6, 7, 8})
            f.sl->mv_grid[l][pos][0] = f.sl->mv_grid[l][pos][1] = 0;
    int mb_type = KR_MB_L0L1 | KR_MB_DIRECT2;
    kr_h264_pred_direct_motion(f.h.get(), f.sl.get(), &mb_type);
    // The mask also covers the flags of a second partition, so the check fails if the macroblock
    // was split or lost its direct flag.
    EXPECT_EQ(mb_type & (KR_MB_16x16 | KR_MB_DIRECT2 | KR_MB_P1L0 | KR_MB_P1L1),
              KR_MB_16x16 | KR_MB_DIRECT2);
    EXPECT_EQ(f.sl->ref_grid[0][12], 0);
    EXPECT_EQ(f.sl->ref_grid[1][39], 0);
    EXPECT_EQ(f.sl->mv_grid[1][39][0], 0);
}

} // namespace
