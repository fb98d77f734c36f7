// Per-macroblock bookkeeping of skipped and plain inter macroblocks: the
// row-store grid fill against a cell-by-cell one, the one-routine P_Skip
// and P_L0_16x16 against the general neighbour fill and vector prediction,
// and the early end of a skipped macroblock's reconstruction against a
// macroblock that codes nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <random>
#include <vector>

#include "tests/libnxcodec/h264/mb_harness.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/h264/parse.h"

namespace {

using h264_mb_test::MbHarness;
using h264_mb_test::TestPicture;

// Runs two routes to the same result from equal starting state and compares everything they leave
// behind. For motion, random_neighbourhood writes the picture-wide arrays, t.at places the
// macroblock, the neighbour fill must come before the grid fill, prediction reads the grids, and
// write-back copies the vectors out for capture to read. The buffers hold junk beforehand, so a
// value that only one route writes shows up as a difference. The constant is the grid cell of the
// macroblock's first 4x4 block: with 8 cells a row, left is 11, above is 4, top left is 3, top
// right is 8, and the last block is 39.
constexpr int kScan0 = 12;

// ---------------------------------------------------------------------------
// Grid fill.

struct FillCase {
    // Width, height and start count grid entries, while size is the bytes in one entry, so a case
    // starts start * size bytes into the grid.
    int w, h, size, start;
    uint32_t value;
};

// The switch to hex comes after the dimensions, so those print in decimal and only the value is in
// hex.
void PrintTo(const FillCase &c, std::ostream *os)
{
    *os << c.w << "x" << c.h << "_size" << c.size << "_at" << c.start << "_" << std::hex << c.value;
}

class H264FillRect : public ::testing::TestWithParam<FillCase> {};

// Expected bytes are laid out one at a time, low byte first. Value 0x12345 with size 2 must
// therefore store 45 23 in each entry and lose the leading 1, and 0x1FE with size 1 must store FE.
TEST_P(H264FillRect, WritesTheRectangleOnlyWithTheValueCutToTheEntrySize)
{
    const FillCase c = GetParam();
    // A 40-entry grid, 8 entries a row, 16-byte aligned as the slice's grids
    // are, with a guard of 16 bytes on each side.
    constexpr int kGuard = 16;
    alignas(16) std::array<uint8_t, 40 * 4 + 2 * kGuard> got;
    // Copying the pattern into the expected array before the call means that a stray write, in the
    // grid or in a guard, breaks the final comparison.
    got.fill(0xA5);
    std::array<uint8_t, 40 * 4 + 2 * kGuard> want = got;
    // The stride of 8 is in entries, not bytes: with size 4 the next row lies 32 bytes further on.
    kr_h264_fill_rect(got.data() + kGuard + c.start * c.size, c.w, c.h, 8, c.value, c.size);
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++)
            for (int b = 0; b < c.size; b++)
                want[kGuard + (c.start + 8 * y + x) * c.size + b] =
                    static_cast<uint8_t>(c.value >> (8 * b));
    EXPECT_EQ(got, want);
}

// Rectangles must stay within the 40 entries. The furthest ones start at 28 or 30 and are two rows
// high, so they end exactly on entry 39. Start 11 is the column left of the macroblock, and the
// width 3 cases cover a width that is not a power of two.
constexpr FillCase kFillCases[] = {
    {4, 4, 1, kScan0, 0},           {4, 4, 1, kScan0, 0xFFFFFFFFu}, {4, 4, 1, kScan0, 0x1FE},
    {2, 2, 1, kScan0 + 2, 0x7F},    {2, 4, 1, kScan0, 0x80},        {4, 2, 1, kScan0 + 16, 3},
    {1, 1, 1, 3, 0xC1},             {4, 4, 2, kScan0, 0x12345},      {2, 2, 2, kScan0 + 18, 0xFFFF},
    {4, 4, 4, kScan0, 0xFFFE0003u}, {2, 4, 4, kScan0 + 2, 0x80017FFF}, {4, 2, 4, kScan0 + 16, 7},
    {2, 2, 4, kScan0 + 18, 0xDEADBEEF}, {1, 1, 4, kScan0 - 1, 0x10001}, {1, 4, 4, kScan0 - 1, 5},
    {3, 2, 4, kScan0, 0x01020304},  {3, 3, 1, kScan0, 0x99},        {3, 1, 2, kScan0, 0xABCD},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264FillRect, ::testing::ValuesIn(kFillCases));

// ---------------------------------------------------------------------------
// P_Skip.

struct SkipHarness : MbHarness {
    // The decoder structures keep raw pointers into these three vectors, so they must not be
    // resized after the constructor, and a copied harness would still point at the original's
    // storage.
    std::vector<uint32_t> ring_index;
    std::vector<uint8_t> mvd_ring;
    std::vector<int8_t> intra_ring;

    SkipHarness(int mb_w, int mb_h, bool cabac) : MbHarness(mb_w, mb_h, 8, 1)
    {
        pps->entropy_coding_mode_flag = cabac;
        ring_index.assign(mb_type.size(), 0);
        // The pointer is moved past the guard entries so that macroblock indices down to -guard
        // stay valid.
        h->mb_ring_index = ring_index.data() + guard;
        for (size_t i = 0; i < ring_index.size(); i++)
            ring_index[i] = static_cast<uint32_t>(8 * i);
        // Each macroblock owns 8 ring entries. A vector difference entry is two bytes, hence 16
        // bytes a macroblock here, and an intra mode entry is one byte, hence 8 below.
        mvd_ring.assign(16 * ring_index.size(), 0);
        intra_ring.assign(8 * ring_index.size(), 0);
        sl->intra_mode_ring = intra_ring.data();
        sl->mvd_ring[0] = reinterpret_cast<uint8_t(*)[2]>(mvd_ring.data());
        // Both lists share one buffer, so a write through list 1 would land in the list 0 data
        // that capture reads.
        sl->mvd_ring[1] = sl->mvd_ring[0];
        sl->slice_type_base = KR_H264_SLICE_P;
        sl->slice_num = 1;
        sl->list_count = 1;
        sl->mb_field_decoding_flag = 0;
        sl->mbaff_field_mb = 0;
    }
    // Takes the block position in 4x4 units and returns the address of its x, y pair. The stride
    // counts vectors, not int16_t values.
    int16_t *pic_mv(int xy, int x4, int y4)
    {
        return h->cur_pic.motion_vectors[0][h->mb_to_block_index[xy] + x4 + y4 * h->mv_stride];
    }
};

// What the picture-wide arrays hold for one macroblock.
struct MbState {
    // Holds 32 numbers: x then y of the sixteen blocks in raster order, so block i is at 2 * i and
    // 2 * i + 1.
    std::vector<int16_t> mv;
    // Four entries a macroblock, against sixteen vectors.
    std::vector<int8_t> ref;
    std::vector<uint8_t> nnz, mvd;
    uint16_t cbp;
    bool operator==(const MbState &o) const
    {
        return mv == o.mv && ref == o.ref && nnz == o.nnz && mvd == o.mvd && cbp == o.cbp;
    }
};

MbState capture(SkipHarness &t, int xy)
{
    MbState s;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int16_t *v = t.pic_mv(xy, x, y);
            s.mv.push_back(v[0]);
            s.mv.push_back(v[1]);
        }
    s.ref.assign(t.h->cur_pic.ref_idx[0] + 4 * xy, t.h->cur_pic.ref_idx[0] + 4 * xy + 4);
    s.nnz.assign(t.h->mb_nnz[xy], t.h->mb_nnz[xy] + 48);
    // The ring index counts two-byte entries and the vector holds bytes, hence the factor of 2.
    const uint8_t *m = t.mvd_ring.data() + 2 * t.h->mb_ring_index[xy];
    s.mvd.assign(m, m + 16);
    s.cbp = t.h->mb_cbp[xy];
    return s;
}

// Random neighbourhood: earlier macroblocks are intra, 16x16, 8x8 or
// skipped, in this slice or another, with references 0-2 and vectors that
// are often zero or equal, so the zero rules and ties all happen.
void random_neighbourhood(SkipHarness &t, std::mt19937 &rng, int cur)
{
    // The distributions are local, so nothing carries over between calls: the same engine state
    // and the same cur give the same neighbourhood, which the tests rely on to replay one. A coin
    // is nonzero three times in four.
    std::uniform_int_distribution<int> kind(0, 5), small(-2, 2), refd(0, 2), coin(0, 3), byte(0, 255);
    const int n = static_cast<int>(t.mb_type.size()) - t.guard;
    for (int xy = -t.guard; xy < n; xy++) {
        // Only macroblocks before cur in raster order and inside the picture's width get a type.
        // The guard, the padding columns at the end of a row, cur itself and whatever follows it
        // get type 0 and slice 0xFFFF, which is neither of the slices 1 and 2 used for earlier
        // ones.
        const bool earlier = xy >= 0 && xy < cur && xy % t.h->mb_stride < t.h->mb_width;
        t.h->mb_slice[xy] = earlier ? (coin(rng) ? 1 : 2) : 0xFFFF;
        uint32_t type = 0;
        switch (earlier ? kind(rng) : -1) {
        case 0:
            type = KR_MB_INTRA16x16;
            break;
        case 1:
            type = KR_MB_INTRA4x4;
            break;
        case 2:
        case 3:
            type = KR_MB_16x16 | KR_MB_P0L0;
            break;
        case 4:
            type = KR_MB_8x8 | KR_MB_P0L0 | KR_MB_P1L0;
            break;
        case 5:
            type = KR_MB_16x16 | KR_MB_L0 | KR_MB_SKIP;
            break;
        default:
            break;
        }
        t.h->cur_pic.mb_type[xy] = type;
        // The per-block arrays are written for real picture positions only. The negative test has
        // to come first, because the remainder of a negative index would not identify a column.
        if (xy < 0 || xy % t.h->mb_stride >= t.h->mb_width || xy >= t.h->mb_stride * t.h->mb_height)
            continue;
        // References and vectors are drawn separately for each part, even in a 16x16 or skipped
        // neighbour, so a fill that reads the wrong edge block of a neighbour is likely to pick up
        // a different value.
        for (int i = 0; i < 4; i++)
            t.h->cur_pic.ref_idx[0][4 * xy + i] =
                kr_mb_uses_list(type, 0) ? static_cast<int8_t>(coin(rng) ? 0 : refd(rng)) : -1;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                int16_t *v = t.pic_mv(xy, x, y);
                const bool zero = coin(rng) == 0;
                v[0] = static_cast<int16_t>(zero ? 0 : small(rng) * 3);
                v[1] = static_cast<int16_t>(zero ? 0 : small(rng) * 5);
            }
        for (int i = 0; i < 48; i++)
            t.h->mb_nnz[xy][i] = static_cast<uint8_t>(coin(rng) ? 0 : byte(rng) % 17);
        // Adding the guard gives the same position as mb_ring_index[xy], since that table holds 8
        // times the index counted from the start of the guard.
        for (int i = 0; i < 8; i++)
            t.intra_ring[8 * (xy + t.guard) + i] = static_cast<int8_t>(byte(rng) % 9);
        if (coin(rng) == 0)
            t.h->cur_pic.mb_type[xy] |= KR_MB_8x8DCT;
    }
    // Stale values where the skipped macroblock will go.
    std::memset(t.h->mb_nnz[cur], 9, 48);
    t.h->mb_cbp[cur] = 0x1F3F;
    std::memset(t.mvd_ring.data() + 2 * t.h->mb_ring_index[cur], 0x33, 16);
    std::memset(t.h->cur_pic.ref_idx[0] + 4 * cur, 5, 4);
}

class H264SkipMb : public ::testing::TestWithParam<bool> {};

// The first half checks the routine against a prediction put together from the general steps and
// the zero rules written out here. The second half draws a new neighbourhood and checks it against
// the separate skip prediction followed by the general write-back.
TEST_P(H264SkipMb, MatchesTheGeneralFillAndTheSixteenBySixteenPrediction)
{
    const bool cabac = GetParam();
    std::mt19937 rng(cabac ? 71 : 17);
    SkipHarness t(4, 3, cabac);
    std::uniform_int_distribution<int> px(0, 3), py(0, 2);
    int nonzero = 0, zero = 0;
    for (int iter = 0; iter < 600; iter++) {
        // The first four iterations walk the top row from left to right, so both upper corners and
        // the case without a row above are covered whatever the generator draws.
        const int x = iter < 4 ? iter : px(rng), y = iter < 4 ? 0 : py(rng);
        const int cur = x + y * t.h->mb_stride;
        random_neighbourhood(t, rng, cur);
        const uint32_t type = KR_MB_16x16 | KR_MB_L0 | KR_MB_SKIP;

        // The general way: neighbours and grids as for a coded 16x16
        // list-0 macroblock, the vector predicted for reference 0, the
        // skip's zero rules on the grid's left and top entries.
        t.at(x, y, type);
        kr_h264_fill_decode_neighbours(t.h.get(), t.sl.get(), KR_MB_16x16 | KR_MB_P0L0);
        kr_h264_fill_decode_caches(t.h.get(), t.sl.get(), KR_MB_16x16 | KR_MB_P0L0);
        const int8_t *rg = t.sl->ref_grid[0];
        const int16_t(*mg)[2] = t.sl->mv_grid[0];
        int mx = 0, my = 0;
        // The vector is zero if the left or top neighbour is unavailable, or if either has
        // reference 0 with a zero vector. A left neighbour with reference 0 and vector (0, 0)
        // settles it even if the top one holds (6, -10). Reference 1 with a zero vector does not
        // trigger the rule.
        const bool zero_rule = rg[kScan0 - 1] == KR_PART_NOT_AVAILABLE ||
                               rg[kScan0 - 8] == KR_PART_NOT_AVAILABLE ||
                               (rg[kScan0 - 1] == 0 && !mg[kScan0 - 1][0] && !mg[kScan0 - 1][1]) ||
                               (rg[kScan0 - 8] == 0 && !mg[kScan0 - 8][0] && !mg[kScan0 - 8][1]);
        // When a zero rule applies, mx and my keep their initial 0 and the median prediction must
        // not run, as it could give another vector.
        if (!zero_rule)
            kr_h264_pred_motion(t.h.get(), t.sl.get(), 0, 4, 0, 0, &mx, &my);
        (mx || my ? nonzero : zero)++;

        // Starts from the stale state and overwrites what a skip has to change. Without CABAC the
        // vector differences keep their 0x33 bytes, so the comparison also requires the routine to
        // leave that ring alone.
        MbState want = capture(t, cur);
        for (int i = 0; i < 16; i++) {
            want.mv[2 * i] = static_cast<int16_t>(mx);
            want.mv[2 * i + 1] = static_cast<int16_t>(my);
        }
        want.ref.assign(4, 0);
        want.nnz.assign(48, 0);
        want.cbp = 0;
        if (cabac)
            want.mvd.assign(16, 0);

        // The routine, on a grid full of other values.
        std::memset(t.sl->ref_grid, 0x77, sizeof(t.sl->ref_grid));
        // The general steps have just filled these grids, so without new junk a routine that
        // skipped a cell could still find the right value there.
        std::memset(t.sl->mv_grid, 0x66, sizeof(t.sl->mv_grid));
        kr_h264_skip_mb_p(t.h.get(), t.sl.get(), type);
        const MbState got = capture(t, cur);
        ASSERT_TRUE(got == want) << "iter " << iter << " at " << x << "," << y << " want " << mx
                                 << "," << my << " got " << got.mv[0] << "," << got.mv[1];
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                const int g = kScan0 + 8 * r + c;
                ASSERT_EQ(t.sl->ref_grid[0][g], 0) << "iter " << iter;
                ASSERT_EQ(t.sl->mv_grid[0][g][0], mx) << "iter " << iter;
                ASSERT_EQ(t.sl->mv_grid[0][g][1], my) << "iter " << iter;
            }

        // The grid-only prediction and the general write-back agree with it.
        std::mt19937 replay(static_cast<unsigned>(iter));
        // This neighbourhood comes from the iteration number, and replay2 starts from the same
        // seed, so both routes see identical arrays, including the stale values at cur.
        random_neighbourhood(t, replay, cur);
        t.at(x, y, type);
        kr_h264_fill_decode_neighbours(t.h.get(), t.sl.get(), static_cast<int>(type));
        kr_h264_pred_pskip_motion(t.h.get(), t.sl.get());
        kr_h264_write_back_motion(t.h.get(), t.sl.get(), type);
        // The test clears the counts and the coded pattern by hand on this route. The vector
        // differences are not touched here, so with CABAC the write-back itself has to zero them
        // for the states to match.
        std::memset(t.h->mb_nnz[cur], 0, 48);
        t.h->mb_cbp[cur] = 0;
        const MbState general = capture(t, cur);
        std::mt19937 replay2(static_cast<unsigned>(iter));
        random_neighbourhood(t, replay2, cur);
        t.at(x, y, type);
        kr_h264_skip_mb_p(t.h.get(), t.sl.get(), type);
        ASSERT_TRUE(capture(t, cur) == general) << "iter " << iter;
    }
    // Both outcomes of the prediction were seen often.
    EXPECT_GT(nonzero, 100);
    EXPECT_GT(zero, 100);
}

INSTANTIATE_TEST_SUITE_P(Entropy, H264SkipMb, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("cabac") : std::string("cavlc");
                         });

// ---------------------------------------------------------------------------
// A P_L0_16x16 macroblock through the one routine against the general
// neighbour fill, grid fill, vector prediction and write-back.

// What the macroblock's later stages read: the picture-wide arrays, the
// count grid, the grids' cells of the macroblock and of its left neighbour
// (the reference hints look there), and the neighbour derivation.
struct Inter16State {
    MbState pic;
    std::vector<uint8_t> nnz_grid;
    std::vector<int> cells, neighbours;
    bool operator==(const Inter16State &o) const
    {
        return pic == o.pic && nnz_grid == o.nnz_grid && cells == o.cells &&
               neighbours == o.neighbours;
    }
};

Inter16State capture_inter16(SkipHarness &t, int xy)
{
    Inter16State s;
    s.pic = capture(t, xy);
    const KRH264SliceContext *sl = t.sl.get();
    // Using sizeof as an element count works because the count grid has one-byte entries.
    s.nnz_grid.assign(sl->nnz_grid, sl->nnz_grid + sizeof(sl->nnz_grid));
    for (int r = 0; r < 4; r++)
        for (int c = -1; c < 4; c++) {
            // The left column is taken in the first row only, which gives 17 cells of three
            // numbers each, or 51 values. The left cells of the lower rows are not compared, so
            // the two routes may differ there.
            if (c < 0 && r > 0)
                continue;
            const int g = kScan0 + 8 * r + c;
            s.cells.insert(s.cells.end(),
                           {sl->ref_grid[0][g], sl->mv_grid[0][g][0], sl->mv_grid[0][g][1]});
        }
    s.neighbours = {sl->topleft_mb_index,
                    sl->top_mb_index,
                    sl->topright_mb_index,
                    sl->left_mb_index[0],
                    sl->left_mb_index[1],
                    static_cast<int>(sl->topleft_mb_type),
                    static_cast<int>(sl->top_mb_type),
                    static_cast<int>(sl->topright_mb_type),
                    static_cast<int>(sl->left_mb_type[0]),
                    static_cast<int>(sl->left_mb_type[1]),
                    sl->topleft_partition,
                    static_cast<int>(sl->left_block_map - kr_h264_left_block_maps[0])};
    return s;
}

// Must run before both routes. Cells that neither writes then stay equal, while a count cell or a
// captured motion cell written by only one of them differs.
void junk_grids(KRH264SliceContext *sl)
{
    std::memset(sl->nnz_grid, 0x41, sizeof(sl->nnz_grid));
    std::memset(sl->mv_grid, 0x52, sizeof(sl->mv_grid));
    std::memset(sl->ref_grid, 0x63, sizeof(sl->ref_grid));
}

TEST(H264Inter16Mb, MatchesTheGeneralFillPredictionAndWriteBack)
{
    std::mt19937 rng(916);
    SkipHarness t(4, 3, false);
    std::uniform_int_distribution<int> px(0, 3), py(0, 2), refd(0, 2), small(-70, 70), pick(0, 7);
    // A difference that wraps the 16-bit vector now and then.
    auto difference = [&] {
        // Two picks in eight land near the 16-bit limits. A predicted 6 with a difference of 32767
        // sums to 32773, which is stored as -32763, and both routes must wrap alike.
        const int k = pick(rng);
        return k == 0 ? 32767 - small(rng) : k == 1 ? -32768 + small(rng) : small(rng);
    };
    // Outcomes of the prediction: one neighbour with the reference, only
    // the left one there, the median; and the diagonal from the top left.
    int one = 0, left_only = 0, median = 0, top_left = 0;
    const uint32_t type = KR_MB_16x16 | KR_MB_P0L0;
    for (int iter = 0; iter < 2000; iter++) {
        const int x = iter < 4 ? iter : px(rng), y = iter < 4 ? 0 : py(rng);
        const int cur = x + y * t.h->mb_stride;
        const int ref = refd(rng);
        const int mvdx = difference(), mvdy = difference();
        // One seed is drawn per iteration and used for two engines, so the second route starts
        // from the same neighbourhood without the first one's results in it.
        const unsigned seed = static_cast<unsigned>(rng());

        std::mt19937 general_rng(seed);
        random_neighbourhood(t, general_rng, cur);
        junk_grids(t.sl.get());
        t.at(x, y, type);
        kr_h264_fill_decode_neighbours(t.h.get(), t.sl.get(), static_cast<int>(type));
        kr_h264_fill_decode_caches(t.h.get(), t.sl.get(), static_cast<int>(type));
        const int8_t *rg = t.sl->ref_grid[0];
        // The top right cell at index 8 serves as the diagonal neighbour, and the top left cell at
        // index 3 replaces it when that one is unavailable.
        const int diagonal =
            rg[kScan0 - 8 + 4] != KR_PART_NOT_AVAILABLE ? rg[kScan0 - 8 + 4] : rg[kScan0 - 9];
        const int matches = (rg[kScan0 - 1] == ref) + (rg[kScan0 - 8] == ref) + (diagonal == ref);
        // Counts which case of the prediction this neighbourhood should reach. A lone left
        // neighbour with the wanted reference has one match and counts as one, so left_only holds
        // just those with a different reference.
        if (matches == 1)
            one++;
        else if (matches == 0 && rg[kScan0 - 8] == KR_PART_NOT_AVAILABLE &&
                 diagonal == KR_PART_NOT_AVAILABLE && rg[kScan0 - 1] != KR_PART_NOT_AVAILABLE)
            left_only++;
        else
            median++;
        // Counted apart from the three cases above, so one iteration can add to this and to one of
        // them.
        top_left += rg[kScan0 - 8 + 4] == KR_PART_NOT_AVAILABLE && rg[kScan0 - 9] >= 0;
        kr_h264_fill_rect(&t.sl->ref_grid[0][kScan0], 4, 4, 8, static_cast<uint32_t>(ref), 1);
        int mx = 0, my = 0;
        kr_h264_pred_motion(t.h.get(), t.sl.get(), 0, 4, 0, ref, &mx, &my);
        // The sum is formed in unsigned arithmetic, where wrapping is defined, and the packed pair
        // then goes into all sixteen cells as one 4-byte value.
        kr_h264_fill_rect(t.sl->mv_grid[0][kScan0], 4, 4, 8,
                          kr_pack_mv(static_cast<int>(static_cast<unsigned>(mx) + mvdx),
                                     static_cast<int>(static_cast<unsigned>(my) + mvdy)),
                          4);
        // The counts and the coded pattern in the picture arrays are not cleared by hand on this
        // route, so the single routine must leave them exactly as the write-back does.
        kr_h264_write_back_motion(t.h.get(), t.sl.get(), type);
        const Inter16State want = capture_inter16(t, cur);

        std::mt19937 fused_rng(seed);
        random_neighbourhood(t, fused_rng, cur);
        junk_grids(t.sl.get());
        t.at(x, y, type);
        kr_h264_inter16_mb_p(t.h.get(), t.sl.get(), type, ref, mvdx, mvdy);
        ASSERT_TRUE(capture_inter16(t, cur) == want)
            << "iter " << iter << " at " << x << "," << y << " ref " << ref << " difference "
            << mvdx << "," << mvdy << " predicted " << mx << "," << my;
    }
    // These minimums show that the 2000 iterations really reached each kind of prediction, so a
    // match is not just the common case repeated.
    EXPECT_GT(one, 300);
    EXPECT_GT(left_only, 30);
    EXPECT_GT(median, 300);
    EXPECT_GT(top_left, 100);
}

// ---------------------------------------------------------------------------
// Neighbour grids of a one-list CAVLC 4:2:0 slice or an I slice (the lean
// fill) against the general fill, which a second list sends there: a
// macroblock of a P type reads and writes nothing of list 1, so every grid
// must come out the same.

struct Grids {
    std::vector<uint8_t> bytes;
};

Grids grab(const KRH264SliceContext *sl)
{
    Grids g;
    // Appends raw bytes in a fixed order. The sizes do not vary between runs, so equal byte
    // strings mean that each grid and mask is equal.
    auto add = [&](const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        g.bytes.insert(g.bytes.end(), b, b + n);
    };
    add(sl->nnz_grid, sizeof(sl->nnz_grid));
    add(sl->mv_grid, sizeof(sl->mv_grid));
    add(sl->ref_grid, sizeof(sl->ref_grid));
    add(sl->intra_mode_grid, sizeof(sl->intra_mode_grid));
    add(sl->mvd_grid, sizeof(sl->mvd_grid));
    add(&sl->topleft_avail_mask, sizeof(sl->topleft_avail_mask));
    add(&sl->top_avail_mask, sizeof(sl->top_avail_mask));
    add(&sl->topright_avail_mask, sizeof(sl->topright_avail_mask));
    add(&sl->left_avail_mask, sizeof(sl->left_avail_mask));
    add(&sl->neighbour_transform_size, sizeof(sl->neighbour_transform_size));
    return g;
}

TEST(H264FillCaches, LeanOneListFillMatchesTheGeneralFill)
{
    std::mt19937 rng(2024);
    SkipHarness t(4, 3, false);
    std::uniform_int_distribution<int> px(0, 3), py(0, 2), pick(0, 6), coin(0, 1);
    static constexpr uint32_t kTypes[] = {
        KR_MB_INTRA4x4,
        KR_MB_INTRA16x16,
        KR_MB_16x16 | KR_MB_P0L0,
        KR_MB_16x8 | KR_MB_P0L0 | KR_MB_P1L0,
        KR_MB_8x16 | KR_MB_P0L0 | KR_MB_P1L0,
        KR_MB_8x8 | KR_MB_P0L0 | KR_MB_P1L0,
        KR_MB_8x8 | KR_MB_P0L0 | KR_MB_P1L0 | KR_MB_REF0,
    };
    // One counter for each entry of kTypes; this size, the table and the upper bound of pick must
    // change together.
    int seen[7] = {};
    for (int iter = 0; iter < 700; iter++) {
        const int x = iter < 4 ? iter : px(rng), y = iter < 4 ? 0 : py(rng);
        const int cur = x + y * t.h->mb_stride;
        random_neighbourhood(t, rng, cur);
        const int k = pick(rng);
        seen[k]++;
        const int type = static_cast<int>(kTypes[k]);
        // Drawn once per iteration, so the runs compared share it. With constrained intra
        // prediction, inter neighbours do not count as available to an intra macroblock, which
        // changes the masks.
        t.pps->constrained_intra_pred_flag = coin(rng);
        // An I slice (no list) takes the lean fill too: its intra
        // macroblocks must come out as under the general one.
        const bool intra = kr_mb_is_intra(kTypes[k]);
        std::array<Grids, 3> got;
        for (int lists = intra ? 0 : 1; lists <= 2; lists++) {
            t.sl->list_count = lists;
            t.sl->slice_type_base = lists ? KR_H264_SLICE_P : KR_H264_SLICE_I;
            // The junk is written again before each run, because the grids would otherwise still
            // hold the previous run's result and hide a cell that this fill misses. The
            // neighbourhood is not redrawn, so the fills must not change the picture-wide arrays.
            std::memset(t.sl->nnz_grid, 0x41, sizeof(t.sl->nnz_grid));
            std::memset(t.sl->mv_grid, 0x52, sizeof(t.sl->mv_grid));
            std::memset(t.sl->ref_grid, 0x63, sizeof(t.sl->ref_grid));
            std::memset(t.sl->intra_mode_grid, 0x74, sizeof(t.sl->intra_mode_grid));
            std::memset(t.sl->mvd_grid, 0x05, sizeof(t.sl->mvd_grid));
            t.sl->topleft_avail_mask = t.sl->top_avail_mask = 0x1234;
            t.sl->topright_avail_mask = t.sl->left_avail_mask = 0x4321;
            t.sl->neighbour_transform_size = 7;
            t.at(x, y, static_cast<uint32_t>(type));
            kr_h264_fill_decode_neighbours(t.h.get(), t.sl.get(), type);
            kr_h264_fill_decode_caches(t.h.get(), t.sl.get(), type);
            got[lists] = grab(t.sl.get());
        }
        // List 1 cells are part of the comparison and must still hold the junk or agree between
        // the runs.
        ASSERT_EQ(got[1].bytes, got[2].bytes) << "iter " << iter << " type " << type << " at " << x
                                              << "," << y;
        if (intra) {
            ASSERT_EQ(got[0].bytes, got[2].bytes) << "I slice, iter " << iter << " type " << type;
        }
    }
    for (int n : seen)
        EXPECT_GT(n, 50);
}

// ---------------------------------------------------------------------------
// Reconstruction of a skipped macroblock.

struct ReconCase {
    const char *name;
    int depth, chroma_idc, qp;
};

void PrintTo(const ReconCase &c, std::ostream *os) { *os << c.name; }

class H264SkipRecon : public ::testing::TestWithParam<ReconCase> {};

// A skipped macroblock predicts and stops: whatever coded pattern, count grid
// and coefficients an earlier macroblock left behind, its samples are those
// of a 16x16 list-0 macroblock that codes nothing.
TEST_P(H264SkipRecon, LeftoverResidualStateAddsNothing)
{
    const ReconCase c = GetParam();
    // The seed follows from the case, so each row has its own repeatable data: 8 bits, idc 1 and
    // qp 26 give 46, and the bypass row beside it gives 20.
    std::mt19937 rng(5 + c.depth + 7 * c.chroma_idc + c.qp);
    MbHarness t(3, 3, c.depth, c.chroma_idc);
    // A qp of 0 in the table selects the transform bypass path, so the skip is also tested where
    // leftover coefficients would be added without a transform.
    t.sps->qpprime_y_zero_transform_bypass_flag = c.qp == 0;
    TestPicture ref;
    // Three macroblocks each way, the same size as the picture being decoded.
    ref.init(48, 48, t.pic.ps, c.chroma_idc);
    ref.fill_random(rng, c.depth);
    // The reference entry borrows the planes of the local picture, so ref must outlive the decode
    // calls.
    KRH264RefEntry &e = t.sl->ref_list[0][0];
    for (int p = 0; p < 3; p++) {
        e.data[p] = ref.frame.data[p];
        e.linesize[p] = ref.frame.linesize[p];
    }
    e.reference = 3;
    t.sl->qp = c.qp;
    t.sl->chroma_qp[0] = t.sl->chroma_qp[1] = c.qp;

    // Vectors are in quarter luma samples, so 40 is 10 samples. Blocks at the border can therefore
    // reach outside the 48x48 reference.
    std::uniform_int_distribution<int> vec(-40, 40), coef(-300, 300);
    for (int iter = 0; iter < 12; iter++) {
        const int vx = vec(rng), vy = vec(rng);
        // Fills the whole grid, neighbours included, so that no cell holds a vector from an
        // earlier iteration.
        for (int g = 0; g < 40; g++) {
            t.sl->mv_grid[0][g][0] = static_cast<int16_t>(vx);
            t.sl->mv_grid[0][g][1] = static_cast<int16_t>(vy);
            t.sl->ref_grid[0][g] = 0;
        }
        t.pic.fill_random(rng, c.depth);
        // Snapshot of the random samples, so that both runs start from the same picture and whole
        // planes can be compared, samples outside the macroblock included.
        const std::array<std::vector<uint8_t>, 3> start = {t.pic.plane[0], t.pic.plane[1], t.pic.plane[2]};
        // Iterations 0 to 8 visit all nine positions, and 9 to 11 repeat the top row with new
        // vectors.
        const int mbx = iter % 3, mby = (iter / 3) % 3;

        // Nothing coded.
        std::memset(t.sl->nnz_grid, 0, sizeof(t.sl->nnz_grid));
        std::memset(t.sl->mb_coeffs, 0, sizeof(t.sl->mb_coeffs));
        t.sl->coded_pattern = 0;
        t.at(mbx, mby, KR_MB_16x16 | KR_MB_P0L0 | KR_MB_P1L0);
        kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
        const std::array<std::vector<uint8_t>, 3> plain = {t.pic.plane[0], t.pic.plane[1], t.pic.plane[2]};
        // Without this, two runs that both wrote nothing would pass the final comparison.
        ASSERT_NE(plain[0], start[0]) << "nothing predicted";

        // Skipped, over leftovers that a coded macroblock would add.
        for (int p = 0; p < 3; p++)
            t.pic.plane[p] = start[p];
        // Assigning a vector may move its storage, so the frame's plane pointers are taken again
        // after the copy.
        for (int p = 0; p < 3; p++)
            t.pic.frame.data[p] = t.pic.plane[p].data();
        std::memset(t.sl->nnz_grid, 3, sizeof(t.sl->nnz_grid));
        // The number of coefficients, not bytes, since the loop sets each one separately.
        const size_t n = sizeof(t.sl->mb_coeffs) / sizeof(t.sl->mb_coeffs[0]);
        for (size_t i = 0; i < n; i++)
            t.sl->mb_coeffs[i] = static_cast<int16_t>(coef(rng));
        for (auto &plane : t.sl->dc_coeffs)
            for (auto &v : plane)
                v = static_cast<int16_t>(coef(rng));
        // The pattern works out to 0xF03F, against 0 in the first run. The type below differs from
        // the first run's only in the skip flag, so that flag alone has to stop the leftovers from
        // being added.
        t.sl->coded_pattern = 0x3F | (0xF << 12);
        t.at(mbx, mby, KR_MB_16x16 | KR_MB_P0L0 | KR_MB_P1L0 | KR_MB_SKIP);
        kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
        for (int p = 0; p < 3; p++)
            ASSERT_EQ(t.pic.plane[p], plain[p]) << "plane " << p << " iter " << iter;
    }
}

// Rows give name, bit depth, chroma format and qp. The bypass rows are the ones with qp 0, and
// 4:2:0, 4:2:2 and 4:4:4 all appear, since the chroma residual path depends on the format.
constexpr ReconCase kReconCases[] = {
    {"d8_420", 8, 1, 26},       {"d8_420_bypass", 8, 1, 0}, {"d10_420", 10, 1, 30},
    {"d8_422", 8, 2, 20},       {"d10_422_bypass", 10, 2, 0}, {"d8_444", 8, 3, 26},
    {"d10_444_bypass", 10, 3, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264SkipRecon, ::testing::ValuesIn(kReconCases));

} // namespace
