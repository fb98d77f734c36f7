// HEVC short-term reference picture sets and scaling lists.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libnxutil/error.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

namespace {

using namespace hevc_syntax;

// Writes short-term reference picture set and scaling list syntax bit by bit, then compares the
// parsed structures, return codes and log lines with values worked out by hand. append_explicit
// and scaling_bits build the bits, and RpsReader and ListReader wrap them in a Unit and run the
// parser with an SPS they own. Predicted sets are computed from sets already in that SPS, so those
// tests fill st_rps in index order through one reader. The last test sends scaling lists through a
// whole SPS instead.
void append_explicit(BitString &b, const std::vector<int> &neg_deltas,
                     const std::vector<int> &pos_deltas)
{
    b.append_ue(neg_deltas.size());
    b.append_ue(pos_deltas.size());
    for (int d : neg_deltas) {
        b.append_ue((uint64_t)d - 1);
        b.append("1");
    }
    for (int d : pos_deltas) {
        b.append_ue((uint64_t)d - 1);
        b.append("1");
    }
}

// The SPS outlives each read, so a later call can predict from st_rps entries that an earlier one
// filled. The destination is an entry of sps->st_rps, or a separate object with slice set to 1 for
// a slice-header set.
struct RpsReader {
    std::unique_ptr<KRHEVCSPS> sps = std::make_unique<KRHEVCSPS>();
    int read(const BitString &b, KRHEVCStRefPicSet *rps, int slice = 0)
    {
        Unit u(b, 33);
        return kr_hevc_parse_st_ref_pic_set(&u.gb, nullptr, rps, sps.get(), slice);
    }
};

std::vector<int> deltas(const KRHEVCStRefPicSet &r)
{
    return std::vector<int>(r.delta_poc, r.delta_poc + r.num_delta_pocs);
}

TEST(HevcRps, ExplicitCounts)
{
    // 15 is the highest count accepted on either side, and both sides may reach it together. The
    // low eight bits of 256 are 0, so a check made after narrowing the count to a byte would miss
    // that row.
    struct {
        uint64_t neg, pos;
        int ret;
    } const cases[] = {
        {15, 15, 0}, {16, 0, NXERROR_INVALIDDATA}, {0, 16, NXERROR_INVALIDDATA},
        {256, 0, NXERROR_INVALIDDATA}, {0, 0, 0},
    };
    for (const auto &c : cases) {
        BitString b;
        b.append_ue(c.neg);
        b.append_ue(c.pos);
        for (uint64_t i = 0; i < c.neg + c.pos && i < 40; i++) {
            b.append_ue(0);
            b.append("1");
        }
        RpsReader r;
        r.sps->num_short_term_ref_pic_sets = 1;
        LogCapture log;
        EXPECT_EQ(r.read(b, &r.sps->st_rps[0]), c.ret) << c.neg << " " << c.pos;
        if (!c.ret) {
            EXPECT_EQ(r.sps->st_rps[0].num_delta_pocs, c.neg + c.pos);
            EXPECT_EQ(r.sps->st_rps[0].num_negative_pics, c.neg);
        } else {
            EXPECT_TRUE(log.contains("Too many refs in a short term RPS.\n"));
        }
    }
}

TEST(HevcRps, DeltaPocRange)
{
    for (uint64_t coded : {32767u, 32768u}) {
        BitString b;
        append_explicit(b, {}, {});
        b = BitString();
        b.append_ue(1);
        b.append_ue(1);
        // The coded value is the distance minus 1: 32767 gives -32768, which is accepted, and
        // 32768 gives a distance of 32769, which is refused.
        b.append_ue(coded);
        b.append("1");
        b.append_ue(0);
        b.append("0");
        RpsReader r;
        LogCapture log;
        const int ret = r.read(b, &r.sps->st_rps[0]);
        if (coded == 32767) {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(deltas(r.sps->st_rps[0]), (std::vector<int>{-32768, 1}));
            EXPECT_EQ(r.sps->st_rps[0].used, 1u);
        } else {
            EXPECT_EQ(ret, NXERROR_INVALIDDATA);
            EXPECT_TRUE(log.contains("Invalid value of delta_poc: 32769\n"));
        }
    }
}

TEST(HevcRps, PredictionSortsAndOrdersNegativesClosestFirst)
{
    RpsReader r;
    r.sps->num_short_term_ref_pic_sets = 2;
    BitString b0;
    append_explicit(b0, {1, 2}, {2}); // -1, -3, +2
    ASSERT_EQ(r.read(b0, &r.sps->st_rps[0]), 0);
    EXPECT_EQ(deltas(r.sps->st_rps[0]), (std::vector<int>{-1, -3, 2}));

    BitString b1;
    // The reference is st_rps[0] and the shift is -1. One flag group follows for each reference
    // entry and a last one for the shift itself: -1 - 1 = -2, -3 - 1 = -4, 2 - 1 = 1, then -1.
    b1.append("1");  // inter_ref_pic_set_prediction_flag
    b1.append("1");  // delta_rps_sign
    b1.append_ue(0); // abs_delta_rps 1
    b1.append("1");  // -2 used
    b1.append("01"); // -4 kept, not used
    b1.append("1");  // +1 used
    b1.append("1");  // -1 used
    ASSERT_EQ(r.read(b1, &r.sps->st_rps[1]), 0);
    const KRHEVCStRefPicSet &p = r.sps->st_rps[1];
    // Sorted, the values are -4, -2, -1, 1, and the negatives are then reversed. The used bits
    // must move with their values: -1, -2 and 1 set bits 0, 1 and 3, while -4 leaves bit 2 clear.
    EXPECT_EQ(deltas(p), (std::vector<int>{-1, -2, -4, 1}));
    EXPECT_EQ(p.num_negative_pics, 3);
    EXPECT_EQ(p.used, 0b1011u);

    // Slice-header sets: delta_idx 2 refers to st_rps[0], 3 fails.
    KRHEVCStRefPicSet slice{};
    BitString s2;
    s2.append("1");
    s2.append_ue(1);
    s2.append("0");
    s2.append_ue(0);
    for (int j = 0; j < 4; j++)
        s2.append("1");
    // The shift is +1 here, so -1, -3 and 2 become 0, -2 and 3, and the shift adds 1. That takes
    // four flags for a reference of three entries.
    ASSERT_EQ(r.read(s2, &slice, 1), 0);
    EXPECT_EQ(slice.ref_num_delta_pocs, 3);
    EXPECT_EQ(deltas(slice), (std::vector<int>{-2, 0, 1, 3}));
    BitString s3;
    s3.append("1");
    s3.append_ue(2);
    LogCapture log;
    EXPECT_EQ(r.read(s3, &slice, 1), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid value of delta_idx in slice header RPS: 3 > 2.\n"));
}

TEST(HevcRps, PredictedSetOf32Fails)
{
    RpsReader r;
    r.sps->num_short_term_ref_pic_sets = 3;
    std::vector<int> ones(15, 1);
    BitString b0;
    append_explicit(b0, ones, ones);
    ASSERT_EQ(r.read(b0, &r.sps->st_rps[0]), 0);
    BitString all;
    all.append("1");
    all.append("0");
    all.append_ue(99);
    // The 30 reference entries and the shift need 31 flags. With a shift of +100 the results run
    // from 85 to 115 without a repeat, and 31 entries still pass.
    for (int j = 0; j <= 30; j++)
        all.append("1");
    ASSERT_EQ(r.read(all, &r.sps->st_rps[1]), 0);
    EXPECT_EQ(r.sps->st_rps[1].num_delta_pocs, 31);

    BitString more;
    more.append("1");
    more.append("0");
    more.append_ue(0);
    // Set 2 predicts from set 1, the entry before it, so 31 + 1 = 32 values are kept, one more
    // than passed above. Set 0 as the reference would give only 31 and no error.
    for (int j = 0; j <= 31; j++)
        more.append("1");
    LogCapture log;
    EXPECT_EQ(r.read(more, &r.sps->st_rps[2]), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid num_delta_pocs: 32\n"));
}

// --- scaling lists ---

TEST(HevcScalingList, DefaultsInRasterOrder)
{
    KRHEVCScalingListData sl;
    kr_hevc_set_default_scaling_lists(&sl);
    const uint8_t intra_first[8] = {16, 16, 16, 16, 17, 18, 21, 24};
    const uint8_t intra_last[8] = {24, 25, 29, 36, 47, 65, 88, 115};
    const uint8_t inter_last[8] = {24, 25, 28, 33, 41, 54, 71, 91};
    // Sizes 1 to 3 share 8x8 defaults stored as row * 8 + column, so index 56 starts the last row.
    for (int size = 1; size < 4; size++)
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(sl.factors[size][0][i], intra_first[i]);
            EXPECT_EQ(sl.factors[size][2][56 + i], intra_last[i]);
            EXPECT_EQ(sl.factors[size][5][56 + i], inter_last[i]);
        }
    EXPECT_EQ(sl.factors[0][4][15], 16);
    EXPECT_EQ(sl.dc[1][5], 16);
}

// The lists start from the defaults, so a matrix that the bits do not code keeps a known value.
struct ListReader {
    std::unique_ptr<KRHEVCSPS> sps = std::make_unique<KRHEVCSPS>();
    KRHEVCScalingListData sl{};
    ListReader(int chroma_format_idc)
    {
        sps->chroma_format_idc = chroma_format_idc;
        kr_hevc_set_default_scaling_lists(&sl);
    }
    int read(const BitString &b)
    {
        Unit u(b, 33);
        return kr_hevc_parse_scaling_list_data(&u.gb, nullptr, &sl, sps.get());
    }
};

// Every matrix predicted with delta 0, except those the callback writes.
template <typename F> BitString scaling_bits(F coded)
{
    BitString b;
    // The order must be the parser's: size first, then matrix, with only matrices 0 and 3 for
    // 32x32. A callback that returns false must have written nothing, because the flag 0 and delta
    // 0 are then added.
    for (int size = 0; size < 4; size++)
        for (int m = 0; m < 6; m += size == 3 ? 3 : 1)
            if (!coded(b, size, m)) {
                b.append("0");
                b.append_ue(0);
            }
    return b;
}

TEST(HevcScalingList, ZeroDeltasKeepTheDefaults)
{
    ListReader r(1);
    ASSERT_EQ(r.read(scaling_bits([](BitString &, int, int) { return false; })), 0);
    KRHEVCScalingListData def{};
    kr_hevc_set_default_scaling_lists(&def);
    EXPECT_EQ(memcmp(&r.sl, &def, sizeof(def)), 0);
}

TEST(HevcScalingList, CoefficientsWrapModulo256)
{
    ListReader r(1);
    ASSERT_EQ(r.read(scaling_bits([](BitString &b, int size, int m) {
                  if (size || m)
                      return false;
                  b.append("1");
                  b.append_se(242); // 8 + 242 = 250
                  b.append_se(10);  // 260 -> 4
                  for (int i = 2; i < 16; i++)
                      b.append_se(0);
                  return true;
              })),
              0);
    EXPECT_EQ(r.sl.factors[0][0][0], 250);
    EXPECT_EQ(r.sl.factors[0][0][4], 4); // second diagonal position: x 0, y 1
    EXPECT_EQ(r.sl.factors[0][0][1], 4);
}

TEST(HevcScalingList, ChromaOf444CopiesTheSixteenBySixteen)
{
    auto bits = scaling_bits([](BitString &b, int size, int m) {
        if (size != 2 || m != 1)
            return false;
        b.append("1");
        b.append_se(30); // DC 38
        b.append_se(12); // coefficients continue from the DC: 50 throughout
        for (int i = 1; i < 64; i++)
            b.append_se(0);
        return true;
    });
    // The 32x32 matrix 1 is not coded in these bits. With chroma_format_idc 3 it takes the 16x16
    // factors and DC, 50 and 38; with 1 it keeps the defaults, 115 and 16. dc[0] belongs to 16x16
    // and dc[1] to 32x32.
    for (int chroma : {1, 3}) {
        ListReader r(chroma);
        ASSERT_EQ(r.read(bits), 0);
        EXPECT_EQ(r.sl.dc[0][1], 38);
        EXPECT_EQ(r.sl.factors[2][1][63], 50);
        EXPECT_EQ(r.sl.factors[3][1][63], chroma == 3 ? 50 : 115);
        EXPECT_EQ(r.sl.dc[1][1], chroma == 3 ? 38 : 16);
    }
}

TEST(HevcScalingList, Errors)
{
    {
        // 32x32 inter luma predicted from two matrices back: 6 > 3.
        ListReader r(1);
        LogCapture log;
        EXPECT_EQ(r.read(scaling_bits([](BitString &b, int size, int m) {
                      if (size != 3 || m != 3)
                          return false;
                      b.append("0");
                      // For 32x32 the coded delta counts in steps of 3, because only matrices 0
                      // and 3 are coded: 2 * 3 = 6.
                      b.append_ue(2);
                      return true;
                  })),
                  NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid delta in scaling list data: 6.\n"));
    }
    // The DC is the coded value plus 8, so these give 0 and 256, just outside 1 to 255. No
    // coefficients follow, since the parse should end at the DC.
    for (int dc : {-8, 248}) {
        ListReader r(1);
        EXPECT_EQ(r.read(scaling_bits([dc](BitString &b, int size, int m) {
                      if (size != 2 || m)
                          return false;
                      b.append("1");
                      b.append_se(dc);
                      return true;
                  })),
                  NXERROR_INVALIDDATA)
            << dc;
    }
}

TEST(HevcScalingList, SpsWithScalingListsParsesThem)
{
    SpsFields f;
    f.scaling_list = true;
    f.scaling_data = scaling_bits([](BitString &b, int size, int m) {
        if (size != 1 || m != 4)
            return false;
        b.append("0");
        b.append_ue(4); // copy of intra luma
        return true;
    });
    Store s;
    ASSERT_EQ(s.vps(), 0);
    ASSERT_EQ(s.sps(f), 0);
    const KRHEVCScalingListData &sl = s.ps.sps_list[0]->scaling_list;
    // Matrix 4 with delta 4 refers to matrix 0. The final 115 proves the copy, because the inter
    // default ends in 91.
    EXPECT_EQ(memcmp(sl.factors[1][4], sl.factors[1][0], 64), 0);
    EXPECT_EQ(sl.factors[1][4][63], 115);
}

} // namespace
