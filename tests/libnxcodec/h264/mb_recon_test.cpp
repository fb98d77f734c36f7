// Reconstruction of hand-made macroblocks: I_PCM at 8 and 10 bits (and in
// 4:0:0), intra 4x4 prediction with and without top-right samples, the
// DC-only add rule, and the lossless paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <random>
#include <vector>

#include "tests/libnxcodec/h264/mb_harness.h"

namespace {

using h264_mb_test::MbHarness;

// MSB-first packing of n-bit values.
std::vector<uint8_t> pack_bits(const std::vector<int> &values, int bits)
{
    std::vector<uint8_t> out((values.size() * bits + 7) / 8 + 16, 0);
    size_t pos = 0;
    for (int v : values)
        for (int b = bits - 1; b >= 0; b--, pos++)
            if ((v >> b) & 1)
                out[pos >> 3] |= static_cast<uint8_t>(0x80 >> (pos & 7));
    return out;
}

struct PcmCase {
    int depth, chroma_idc;
};

void PrintTo(const PcmCase &c, std::ostream *os) { *os << c.depth << " bits, idc " << c.chroma_idc; }

class H264Pcm : public ::testing::TestWithParam<PcmCase> {};

TEST_P(H264Pcm, SamplesAsCoded)
{
    const PcmCase c = GetParam();
    MbHarness t(2, 2, c.depth, c.chroma_idc);
    const int bh = c.chroma_idc == 2 ? 16 : 8;
    const int chroma_samples = c.chroma_idc ? 2 * 8 * bh : 0;
    std::vector<int> values(256 + chroma_samples);
    std::mt19937 rng(c.depth * 10 + c.chroma_idc);
    std::uniform_int_distribution<int> d(0, (1 << c.depth) - 1);
    for (int &v : values)
        v = d(rng);
    // Far more bytes than the payload: only its own bits may be consumed.
    std::vector<uint8_t> payload = c.depth == 8 ? std::vector<uint8_t>(values.begin(), values.end())
                                                : pack_bits(values, c.depth);
    payload.resize(payload.size() + 64, 0xFF);
    t.at(1, 1, 0x4);
    t.sl->pcm_samples = payload.data();
    kr_h264_hl_decode_mb(t.h.get(), t.sl.get());

    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(t.pic.sample(0, 16 + x, 16 + y), values[16 * y + x]) << x << "," << y;
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < 8; x++) {
                const int want = c.chroma_idc ? values[256 + (p - 1) * 8 * bh + 8 * y + x]
                                              : 1 << (c.depth - 1);
                ASSERT_EQ(t.pic.sample(p, 8 + x, bh + y), want) << "plane " << p;
            }
}

std::string pcm_name(const ::testing::TestParamInfo<PcmCase> &i)
{
    static const char *const kFormats[] = {"gray", "420", "422"};
    return std::string(kFormats[i.param.chroma_idc]) + "_" + std::to_string(i.param.depth) + "bit";
}

INSTANTIATE_TEST_SUITE_P(Cases, H264Pcm,
                         ::testing::Values(PcmCase{8, 0}, PcmCase{10, 0}, PcmCase{8, 1},
                                           PcmCase{10, 1}, PcmCase{8, 2}, PcmCase{10, 2}),
                         pcm_name);

// An intra 4x4 macroblock at (0, 1) of a 2x2 picture whose row above holds
// a ramp; every block predicts with mode m, no residual.
struct IntraSetup {
    MbHarness t{2, 2, 8, 1};
    explicit IntraSetup(int mode, int topright_mask)
    {
        for (int x = 0; x < 32; x++)
            t.pic.set(0, x, 15, 10 + 7 * x);
        t.at(0, 1, 0x1);
        t.sl->deblocking_mode = 0;
        t.sl->topright_avail_mask = topright_mask;
        t.sl->topleft_avail_mask = 0xFFFF;
        for (int i = 0; i < 16; i++)
            t.sl->intra_mode_grid[kr_h264_scan8[i]] = static_cast<int8_t>(i == 0 ? mode : 2);
        t.sl->chroma_pred_mode = 0;
    }
    int at(int x, int y) { return t.pic.sample(0, x, 16 + y); }
};

// Diagonal down-left of block 0 from the four samples above and four more.
std::vector<int> diag_down_left(const int top[8])
{
    std::vector<int> out(16);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int i = x + y;
            out[4 * y + x] = i == 6 ? (top[6] + 3 * top[7] + 2) >> 2
                                    : (top[i] + 2 * top[i + 1] + top[i + 2] + 2) >> 2;
        }
    return out;
}

TEST(H264IntraRecon, TopRightSamplesOrFourCopiesOfTheLastAbove)
{
    for (int avail : {0, 0xFFFF}) {
        IntraSetup s(3, avail);
        kr_h264_hl_decode_mb(s.t.h.get(), s.t.sl.get());
        int top[8];
        for (int x = 0; x < 8; x++)
            top[x] = 10 + 7 * (avail ? x : std::min(x, 3));
        const std::vector<int> want = diag_down_left(top);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(s.at(x, y), want[4 * y + x]) << "avail " << avail << " " << x << "," << y;
    }
}

TEST(H264IntraRecon, DcOnlyAddNeedsANonZeroFirstCoefficient)
{
    // Count 1 with only an AC coefficient: the full transform must run.
    IntraSetup ac(0, 0xFFFF);
    ac.t.sl->nnz_grid[kr_h264_scan8[0]] = 1;
    ac.t.sl->mb_coeffs[4] = 64; // u = 1, v = 0
    kr_h264_hl_decode_mb(ac.t.h.get(), ac.t.sl.get());
    EXPECT_NE(ac.at(0, 0), 10) << "AC residual was dropped";
    EXPECT_NE(ac.at(0, 0), ac.at(3, 0) - 21);
    EXPECT_EQ(ac.t.sl->mb_coeffs[4], 0);

    // Count 1 with a DC coefficient: every sample moves by the same amount.
    IntraSetup dc(0, 0xFFFF);
    dc.t.sl->nnz_grid[kr_h264_scan8[0]] = 1;
    dc.t.sl->mb_coeffs[0] = 64; // (64 + 32) >> 6 = 1
    kr_h264_hl_decode_mb(dc.t.h.get(), dc.t.sl.get());
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(dc.at(x, y), 10 + 7 * x + 1);
}

// Lossless vertical 4x4 blocks: profile 244 accumulates the residual down
// the column; another profile with the bypass flag adds it to the plain
// prediction.
TEST(H264LosslessRecon, Vertical4x4ByProfile)
{
    for (int profile : {244, 100}) {
        IntraSetup s(0, 0xFFFF);
        s.t.sps->profile_idc = profile;
        s.t.sps->qpprime_y_zero_transform_bypass_flag = 1;
        s.t.sl->qp = 0;
        s.t.sl->nnz_grid[kr_h264_scan8[0]] = 16;
        for (int k = 0; k < 16; k++)
            s.t.sl->mb_coeffs[k] = static_cast<int16_t>(k % 3 + 1); // raster order
        kr_h264_hl_decode_mb(s.t.h.get(), s.t.sl.get());
        for (int x = 0; x < 4; x++) {
            int acc = 10 + 7 * x;
            for (int y = 0; y < 4; y++) {
                const int res = (4 * y + x) % 3 + 1;
                const int want = profile == 244 ? (acc += res) : 10 + 7 * x + res;
                EXPECT_EQ(s.at(x, y), want) << "profile " << profile << " " << x << "," << y;
            }
        }
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(s.t.sl->mb_coeffs[k], 0);
    }
}

// A lossless Intra16x16 macroblock outside profile 244: DC value k lands on
// the top-left sample of its 4x4 block only.
TEST(H264LosslessRecon, Intra16x16DcValuesGoToTheirBlocksCorner)
{
    MbHarness t(2, 2, 8, 1);
    for (int x = 0; x < 32; x++)
        t.pic.set(0, x, 15, 100);
    t.at(0, 1, 0x2);
    t.sps->profile_idc = 100;
    t.sps->qpprime_y_zero_transform_bypass_flag = 1;
    t.sl->qp = 0;
    t.sl->deblocking_mode = 0;
    t.sl->intra16x16_pred_mode = 2; // vertical
    t.sl->nnz_grid[0] = 1;
    for (int k = 0; k < 16; k++)
        t.sl->dc_coeffs[0][k] = static_cast<int16_t>(k + 1);
    kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
    static constexpr int kBlockOfDc[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    for (int k = 0; k < 16; k++) {
        const int b = kBlockOfDc[k];
        const int bx = 4 * ((kr_h264_scan8[b] - 12) & 7), by = 4 * ((kr_h264_scan8[b] - 12) >> 3);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(t.pic.sample(0, bx + x, 16 + by + y), 100 + (x == 0 && y == 0 ? k + 1 : 0))
                    << "dc " << k;
    }
}

// With the loop filter on, intra prediction reads the saved unfiltered row
// above, and the picture's row above is the same afterwards.
TEST(H264IntraRecon, PredictsFromTheSavedRowAndRestoresThePicture)
{
    MbHarness t(3, 2, 8, 1);
    std::mt19937 rng(21);
    t.pic.fill_random(rng, 8);
    std::uniform_int_distribution<int> d(0, 255);
    for (auto &rows : t.top_rows)
        for (uint8_t &b : rows)
            b = static_cast<uint8_t>(d(rng));
    const h264_mb_test::TestPicture before = t.pic;
    t.at(1, 1, 0x2);
    t.sl->deblocking_mode = 1;
    t.sl->intra16x16_pred_mode = 2; // vertical
    t.sl->chroma_pred_mode = 2;     // vertical
    uint8_t saved[96];
    std::memcpy(saved, t.sl->unfiltered_top_rows[1][1], sizeof(saved));
    kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(t.pic.sample(0, 16 + x, 16 + y), saved[x]) << x << "," << y;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(t.pic.sample(1, 8 + x, 8 + y), saved[16 + x]);
            ASSERT_EQ(t.pic.sample(2, 8 + x, 8 + y), saved[24 + x]);
        }
    for (int x = 0; x < 48; x++)
        EXPECT_EQ(t.pic.sample(0, x, 15), before.sample(0, x, 15)) << x;
    // The record's first eight luma samples now hold the picture's row.
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(t.sl->unfiltered_top_rows[1][1][x], before.sample(0, 16 + x, 15));
    for (int x = 0; x < 24; x++) {
        EXPECT_EQ(t.pic.sample(1, x, 7), before.sample(1, x, 7)) << x;
        EXPECT_EQ(t.pic.sample(2, x, 7), before.sample(2, x, 7)) << x;
    }
}

// Lossless 8x8 horizontal blocks in profile 244: encoder builds up to 150
// predict from unfiltered neighbours, later or unknown builds from
// filtered ones.
TEST(H264LosslessRecon, Horizontal8x8FollowsTheEncoderBuild)
{
    for (int build : {0, 150, 151, -1}) {
        MbHarness t(2, 2, 8, 1);
        std::mt19937 rng(11);
        t.pic.fill_random(rng, 8);
        t.at(1, 1, 0x1 | 0x1000000);
        t.h->x264_build = build;
        t.sps->profile_idc = 244;
        t.sps->qpprime_y_zero_transform_bypass_flag = 1;
        t.sl->qp = 0;
        t.sl->deblocking_mode = 0;
        t.sl->topleft_avail_mask = t.sl->topright_avail_mask = 0xFFFF;
        for (int i = 0; i < 16; i++)
            t.sl->intra_mode_grid[kr_h264_scan8[i]] = 1;
        for (int k = 0; k < 64; k++)
            t.sl->mb_coeffs[k] = static_cast<int16_t>(k % 5 - 2);

        // The same block-0 prediction by hand on a copy of the picture.
        h264_mb_test::TestPicture want = t.pic;
        for (int p = 0; p < 3; p++)
            want.frame.data[p] = want.plane[p].data();
        int16_t coeffs[64];
        for (int k = 0; k < 64; k++)
            coeffs[k] = static_cast<int16_t>(k % 5 - 2);
        uint8_t *dst = want.frame.data[0] + 16 + 16 * want.frame.linesize[0];
        if (build >= 0 && build <= 150)
            t.h->pred_dsp.intra8x8_add[1](dst, coeffs, want.frame.linesize[0]);
        else
            t.h->pred_dsp.intra8x8_filtered_add[1](dst, coeffs, 0x8000, 0x4000,
                                                   want.frame.linesize[0]);
        kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(t.pic.sample(0, 16 + x, 16 + y), want.sample(0, 16 + x, 16 + y))
                    << "build " << build << " " << x << "," << y;
    }
}

} // namespace
