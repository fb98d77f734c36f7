// Loop filter: the fast macroblock filter (one strength routine call)
// against the general one on random macroblocks and neighbourhoods, the
// motion test's limits, and the row driver's top-row saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "tests/libnxcodec/h264/mb_harness.h"
#include "libnxcodec/h264/loopfilter.h"

namespace {

using h264_mb_test::MbHarness;
using h264_mb_test::TestPicture;

// One parameter set of the macroblock test. With `field` the strides double and the types carry
// the field bit; with `bipred` list 1 comes into use, both in the list count and in the drawn
// types.
struct LfCase {
    const char *name;
    int depth;
    int chroma_idc;
    bool field;
    bool bipred;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure names the case instead
// of dumping the struct's bytes. It has to stay in the namespace of LfCase.
void PrintTo(const LfCase &c, std::ostream *os) { *os << c.name; }

class H264DeblockPaths : public ::testing::TestWithParam<LfCase> {};

// Fills the current macroblock's cells of one list so that every partition
// carries one motion, as the decoders leave them.
void fill_partitions(std::mt19937 &rng, KRH264SliceContext *sl, uint32_t type, int list,
                     bool used)
{
    std::uniform_int_distribution<int> mvd(-6, 6), refd(0, 2);
    // The vector and reference are drawn once, before the loops, so that the whole rectangle
    // shares them. Coordinates are in 4x4 blocks.
    auto region = [&](int x0, int y0, int w, int h) {
        const int16_t mx = static_cast<int16_t>(mvd(rng)), my = static_cast<int16_t>(mvd(rng));
        // Used references are multiples of 4 (0, 4 or 8), the same form the neighbour cells get in
        // the test, so that equal values mean the same picture. An unused list gets -1 and zero
        // vectors.
        const int8_t r = used ? static_cast<int8_t>(4 * refd(rng)) : -1;
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) {
                // The grids are 8 cells wide and the macroblock's first block is cell 12. Block
                // (3, 3) lands on 12 + 3 + 24 = 39, the last of the 40 cells; the left neighbours
                // sit at 11, 19, 27 and 35, the top ones at 4 to 7.
                const int g = 12 + x + 8 * y;
                sl->mv_grid[list][g][0] = used ? mx : 0;
                sl->mv_grid[list][g][1] = used ? my : 0;
                sl->ref_grid[list][g] = r;
            }
    };
    // The shape bits choose the partitions: 0x8 one 16x16, 0x10 two 16x8, 0x20 two 8x16. The rest,
    // intra types included, go block by block; an intra macroblock arrives with `used` false and
    // so gets -1 and zeros throughout.
    if (type & 0x8) {
        region(0, 0, 4, 4);
    } else if (type & 0x10) {
        region(0, 0, 4, 2);
        region(0, 2, 4, 2);
    } else if (type & 0x20) {
        region(0, 0, 2, 4);
        region(2, 0, 2, 4);
    } else {
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                region(x, y, 1, 1);
    }
}

// Draws one shape bit, then the list bits (0x3000 for list 0, 0xC000 for list 1), then perhaps the
// 8x8 transform bit. The field bit is left to the caller.
uint32_t random_inter_type(std::mt19937 &rng, bool bipred)
{
    static constexpr uint32_t kShapes[4] = {0x8, 0x10, 0x20, 0x40};
    std::uniform_int_distribution<int> d(0, 3), coin(0, 1);
    uint32_t t = kShapes[d(rng)];
    // With d(rng) in 0..3 the sum gives 1, 2, 3, 1, so a bipred case still has list 0 alone about
    // half the time. At least one list is set whichever way it falls.
    const int lists = bipred ? 1 + d(rng) % 3 : 1; // 1 list 0, 2 list 1, 3 both
    if (lists & 1)
        t |= 0x3000;
    if (lists & 2)
        t |= 0xC000;
    // Shape 0x40 gets a separate motion for each 4x4 block in fill_partitions, which does not go
    // with an 8x8 transform, so the transform bit is kept off it.
    if (coin(rng) && !(t & 0x40))
        t |= 0x1000000;
    return t;
}

// Each round builds one random macroblock with left and top neighbours, filters it with the
// general filter on a copy and with the fast one in place, and compares whole planes. Both calls
// read the same slice context, so a mismatch comes from the filters and not from the setup.
TEST_P(H264DeblockPaths, FastEqualsGeneralOnRandomMacroblocks)
{
    const LfCase c = GetParam();
    // The seed is fixed per case, so a failing iteration number can be reproduced. The weights
    // keep the seeds apart: frame_p_420 gets 99 + 8 + 1 = 108, field_b_420 gets 99 + 8 + 3 + 5 + 1
    // = 116.
    std::mt19937 rng(99 + c.depth + 3 * c.field + 5 * c.bipred + c.chroma_idc);
    std::uniform_int_distribution<int> coin(0, 1), die(0, 5), qpd(16, 51), noise(-6, 6);
    std::uniform_int_distribution<int> offd(-6, 6);
    const int maxv = (1 << c.depth) - 1;
    // Stored QPs include the bit-depth offset, 6 per bit above 8. At 10 bits it is 12, so the
    // drawn range 16..51 becomes 28..63.
    const int bd = 6 * (c.depth - 8);
    int filtered_calls = 0;

    for (int iter = 0; iter < 400; iter++) {
        MbHarness t(3, 4, c.depth, c.chroma_idc); // field rows of mb_y 2 reach line 62
        KRH264Context *h = t.h.get();
        KRH264SliceContext *sl = t.sl.get();
        // The fast filter rests on this routine, so the comparison has no meaning without it.
        ASSERT_NE(h->dsp.deblock_strength, nullptr);
        h->ps.active_pps = t.pps.get();
        // CAVLC (0) and CABAC (1) streams differ in what the coefficient counts mean under the 8x8
        // transform, so both settings are drawn.
        t.pps->entropy_coding_mode_flag = coin(rng);
        const uint32_t field_bit = c.field ? 0x80 : 0;
        if (c.field) {
            h->picture_structure = 1;
            sl->mb_field_decoding_flag = 1;
        }
        sl->list_count = c.bipred ? 2 : 1;
        // Doubling gives the even values from -12 to 12, the range that H.264 allows for these
        // offsets.
        sl->alpha_offset = 2 * offd(rng);
        sl->beta_offset = 2 * offd(rng);

        // Picture: a smooth ramp with noise, so that edges get filtered.
        const int base = (1 << (c.depth - 1)) + noise(rng);
        // The pattern alternates by 3 between neighbouring 4x4 cells, so block edges carry a small
        // step under the noise. The clamp keeps samples within the bit depth.
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? t.pic.ch : t.pic.height); y++)
                for (int x = 0; x < (p ? t.pic.cw : t.pic.width); x++)
                    t.pic.set(p, x, y, std::clamp(base + ((x / 4 + y / 4) & 1) * 3 + noise(rng), 0, maxv));

        const int mb_x = 1, mb_y = 2;
        const int mb_index = mb_x + mb_y * h->mb_stride;
        // In field mode the macroblock above in the same field is two rows up: for row 2 that is
        // row 0, against row 1 in a frame.
        const int top = mb_index - (h->mb_stride << sl->mb_field_decoding_flag);
        const int left = mb_index - 1;
        const bool cur_intra = die(rng) == 0;
        // An intra macroblock is 0x2, or 0x1 with an optional 8x8 transform; otherwise an inter
        // type is drawn. The field bit is added in either case.
        const uint32_t cur_type =
            (cur_intra ? (coin(rng) ? 0x2u : 0x1u | (coin(rng) ? 0x1000000u : 0u))
                       : random_inter_type(rng, c.bipred)) |
            field_bit;
        // One draw in six gives type 0 without even the field bit, one gives intra, and the other
        // four give inter types.
        auto neighbour_type = [&]() -> uint32_t {
            switch (die(rng)) {
            case 0: return 0;
            case 1: return 0x1 | field_bit;
            default: return random_inter_type(rng, c.bipred) | field_bit;
            }
        };
        const uint32_t left_type = neighbour_type();
        const uint32_t top_type = neighbour_type();
        t.at(mb_x, mb_y, cur_type);
        // The neighbours' types go into the picture's table and, below, into the slice context as
        // well. The two must agree, or the filters could see different neighbourhoods depending on
        // which one they read.
        h->cur_pic.mb_type[left] = left_type;
        h->cur_pic.mb_type[top] = top_type;
        sl->top_mb_index = top;
        sl->left_mb_index[0] = sl->left_mb_index[1] = left;
        sl->top_mb_type = top_type;
        sl->left_mb_type[0] = sl->left_mb_type[1] = left_type;
        for (int n : {mb_index, left, top})
            h->cur_pic.mb_qp[n] = static_cast<int8_t>(qpd(rng) + bd);
        const int q = h->cur_pic.mb_qp[mb_index];
        // Chroma QPs come from the mapping tables, indexed by the luma QP with its bit-depth
        // offset already in it.
        sl->chroma_qp[0] = t.pps->chroma_qp_map[0][q];
        sl->chroma_qp[1] = t.pps->chroma_qp_map[1][q];
        // The low four bits flag the coded 8x8 blocks. A third of the draws give 0 outright; `die
        // * 3` gives 0, 3, 6, 9, 12 or 15 but not 7, so the pattern with three coded blocks has a
        // branch of its own.
        sl->coded_pattern = die(rng) < 2 ? 0 : (die(rng) == 0 ? 7 : die(rng) * 3);

        // Counts as the decoders leave them: none in an uncoded 8x8 block,
        // one flag per 8x8 block with the 8x8 transform.
        for (int g = 0; g < 40; g++)
            sl->nnz_grid[g] = die(rng) < 4 ? 0 : static_cast<uint8_t>(die(rng));
        // Rewrites the current macroblock's counts to fit its coded pattern, while the neighbour
        // cells keep their random values. Block i = 3 starts at cell 12 + 2 + 16 = 30 and covers
        // 30, 31, 38 and 39.
        for (int i = 0; i < 4; i++) {
            const int g = 12 + 2 * (i & 1) + 16 * (i >> 1);
            uint8_t *cells[4] = {&sl->nnz_grid[g], &sl->nnz_grid[g + 1], &sl->nnz_grid[g + 8],
                                 &sl->nnz_grid[g + 9]};
            // An intra macroblock counts as coded in all four blocks whatever its pattern says.
            const bool coded = cur_intra || (sl->coded_pattern >> i) & 1;
            // With the 8x8 transform the four cells share this flag. It may be 0 for a coded
            // block, the case in which the pattern and the counts disagree.
            const uint8_t v = coin(rng) ? 1 : 0;
            for (uint8_t *cell : cells)
                *cell = !coded ? 0 : (cur_type & 0x1000000) ? v : *cell;
        }
        for (int list = 0; list < 2; list++) {
            // Shifting 0x3000 by 2 gives 0xC000, the list 1 bits. A list past `list_count` is
            // unused even if the type were to carry its bits.
            const bool used = list < sl->list_count && (cur_type & (0x3000u << (2 * list)));
            fill_partitions(rng, sl, cur_type, list, used);
            // Left column free; the top row is one motion when the top
            // macroblock is 16 wide.
            std::uniform_int_distribution<int> mvd(-6, 6), refd(-1, 2);
            // Unlike in fill_partitions, a neighbour with reference -1 keeps a random vector, so a
            // filter that compared vectors of unused references would show up as a mismatch.
            for (int k = 0; k < 4; k++) {
                sl->mv_grid[list][11 + 8 * k][0] = static_cast<int16_t>(mvd(rng));
                sl->mv_grid[list][11 + 8 * k][1] = static_cast<int16_t>(mvd(rng));
                const int r = refd(rng);
                sl->ref_grid[list][11 + 8 * k] = static_cast<int8_t>(r < 0 ? -1 : 4 * r);
            }
            // 0x8 and 0x10 are the shapes whose bottom partition spans the full width, so their
            // four bottom blocks must share one motion.
            const bool wide = top_type & 0x18;
            const int16_t tx = static_cast<int16_t>(mvd(rng)), ty = static_cast<int16_t>(mvd(rng));
            const int tr = refd(rng);
            for (int k = 0; k < 4; k++) {
                const int r = wide ? tr : refd(rng);
                sl->mv_grid[list][4 + k][0] = wide ? tx : static_cast<int16_t>(mvd(rng));
                sl->mv_grid[list][4 + k][1] = wide ? ty : static_cast<int16_t>(mvd(rng));
                sl->ref_grid[list][4 + k] = static_cast<int8_t>(r < 0 ? -1 : 4 * r);
            }
        }

        // The copy has planes of its own, but its frame pointers still name those of `t.pic`; they
        // must be re-aimed, or both filters would write to one picture.
        TestPicture general = t.pic;
        for (int p = 0; p < 3; p++)
            general.frame.data[p] = general.plane[p].data();
        // Reference for counting changes. It is read through `plane` and not through its frame
        // pointers, which were copied from `general`.
        const TestPicture before = general;
        // Works out the macroblock's sample pointers and strides in a given picture, so that both
        // filters get the same place in different buffers. `ps` turns samples into bytes: column 1
        // starts at byte 16 with 8-bit samples and at byte 32 with 16-bit ones.
        auto origins = [&](TestPicture &pic, uint8_t **y, uint8_t **cb, uint8_t **cr,
                           ptrdiff_t *ls, ptrdiff_t *uvls) {
            const int ps = pic.ps;
            const int block_h = 16 >> h->chroma_v_shift;
            *ls = pic.frame.linesize[0] << sl->mb_field_decoding_flag;
            *uvls = pic.frame.linesize[1] << sl->mb_field_decoding_flag;
            *y = pic.frame.data[0] + ((mb_x << ps) + mb_y * pic.frame.linesize[0]) * 16;
            *cb = pic.frame.data[1] + (mb_x << ps) * 8 + mb_y * pic.frame.linesize[1] * block_h;
            *cr = pic.frame.data[2] + (mb_x << ps) * 8 + mb_y * pic.frame.linesize[2] * block_h;
            if (sl->mb_field_decoding_flag && (mb_y & 1)) {
                *y -= pic.frame.linesize[0] * 15;
                *cb -= pic.frame.linesize[1] * (block_h - 1);
                *cr -= pic.frame.linesize[2] * (block_h - 1);
            }
        };
        uint8_t *y, *cb, *cr;
        ptrdiff_t ls, uvls;
        origins(general, &y, &cb, &cr, &ls, &uvls);
        kr_h264_filter_mb(h, sl, mb_x, mb_y, y, cb, cr, ls, uvls);
        origins(t.pic, &y, &cb, &cr, &ls, &uvls);
        kr_h264_filter_mb_fast(h, sl, mb_x, mb_y, y, cb, cr, ls, uvls);
        for (int p = 0; p < 3; p++) {
            // The whole plane is compared, not just the macroblock, so a write outside the
            // expected samples also fails.
            const auto diff = std::mismatch(general.plane[p].begin(), general.plane[p].end(),
                                            t.pic.plane[p].begin());
            ASSERT_TRUE(diff.first == general.plane[p].end())
                << "plane " << p << " byte " << (diff.first - general.plane[p].begin())
                << " iter " << iter << " type " << std::hex << cur_type << " left " << left_type
                << " top " << top_type << " cbp " << sl->coded_pattern;
            // Counts planes and not macroblocks, so one round can add up to 3.
            if (general.plane[p] != before.plane[p])
                filtered_calls++;
        }
    }
    // The cases must actually filter something.
    EXPECT_GT(filtered_calls, 100);
}

constexpr LfCase kLfCases[] = {
    {"frame_p_420", 8, 1, false, false},
    {"frame_b_420", 8, 1, false, true},
    {"field_b_420", 8, 1, true, true},
    {"frame_b_400", 8, 0, false, true},
    {"frame_b_420_10bit", 10, 1, false, true},
};

// The case name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, H264DeblockPaths, ::testing::ValuesIn(kLfCases),
                         [](const ::testing::TestParamInfo<LfCase> &i) {
                             return std::string(i.param.name);
                         });

// A picture of level 120 with a step of `step` every 2^`shift` columns, and
// noise within +-`spread`.
void fill_column_steps(MbHarness &t, std::mt19937 &rng, int shift, int step, int spread)
{
    // No clamp is needed with the values used here: a step of 6 with spread 2 stays within
    // 118..128. The shift counts columns of the plane itself, so chroma has its steps at the same
    // sample distances as luma.
    std::uniform_int_distribution<int> noise(-spread, spread);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? t.pic.ch : t.pic.height); y++)
            for (int x = 0; x < (p ? t.pic.cw : t.pic.width); x++)
                t.pic.set(p, x, y, 120 + ((x >> shift) & 1) * step + noise(rng));
}

// Macroblock (1, 1) of an 8-bit 4:2:0 picture filtered by the fast filter in
// place; returned, the picture as the general filter leaves it.
TestPicture filter_centre_both_ways(MbHarness &t)
{
    // The caller must have set up types, QPs and neighbours beforehand. The general filter works
    // on the copy and the fast one on `t.pic`, so after the call the caller compares the two.
    KRH264Context *h = t.h.get();
    KRH264SliceContext *sl = t.sl.get();
    TestPicture general = t.pic;
    for (int p = 0; p < 3; p++)
        general.frame.data[p] = general.plane[p].data();
    // Offsets of macroblock (1, 1) in bytes: 16 samples in and 16 lines down for luma, 8 and 8 for
    // chroma. They hold for one byte per sample and 4:2:0.
    const ptrdiff_t off = 16 + 16 * t.pic.frame.linesize[0];
    const ptrdiff_t coff = 8 + 8 * t.pic.frame.linesize[1];
    kr_h264_filter_mb(h, sl, 1, 1, general.frame.data[0] + off, general.frame.data[1] + coff,
                      general.frame.data[2] + coff, general.frame.linesize[0],
                      general.frame.linesize[1]);
    kr_h264_filter_mb_fast(h, sl, 1, 1, t.pic.frame.data[0] + off, t.pic.frame.data[1] + coff,
                           t.pic.frame.data[2] + coff, t.pic.frame.linesize[0],
                           t.pic.frame.linesize[1]);
    return general;
}

// A CAVLC 8x8-transform macroblock whose three coded 8x8 blocks include one
// without any non-zero coefficient: the fast path's shortcut must not give
// strength 2 there, so that both paths filter alike.
TEST(H264DeblockPaths8x8, CodedBlockWithoutCoefficientsAgrees)
{
    MbHarness t(3, 3, 8, 1);
    KRH264Context *h = t.h.get();
    KRH264SliceContext *sl = t.sl.get();
    std::mt19937 rng(5);
    // Steps of 6 every 8 columns fall on the macroblock edge and on the inner 8x8 transform edge.
    fill_column_steps(t, rng, 3, 6, 2);
    const int mb_index = 1 + 1 * h->mb_stride;
    t.at(1, 1, 0x8 | 0x3000 | 0x1000000);
    // Blocks 0, 1 and 2 are marked coded, block 3 is not. The edge between blocks 1 and 3 has no
    // coefficients on either side, so a strength of 2 taken from the pattern alone would change
    // samples there.
    sl->coded_pattern = 7;
    sl->top_mb_index = mb_index - h->mb_stride;
    sl->left_mb_index[0] = sl->left_mb_index[1] = mb_index - 1;
    sl->top_mb_type = sl->left_mb_type[0] = sl->left_mb_type[1] = 0x8 | 0x3000;
    h->cur_pic.mb_type[mb_index - 1] = h->cur_pic.mb_type[mb_index - h->mb_stride] = 0x8 | 0x3000;
    // Equal QPs keep the average across the outer edges at 40 too, so the thresholds are the same
    // for outer and inner edges.
    for (int n : {mb_index, mb_index - 1, mb_index - h->mb_stride})
        h->cur_pic.mb_qp[n] = 40;
    sl->chroma_qp[0] = sl->chroma_qp[1] = 40;
    // Blocks 0 and 2 hold coefficients, block 1 none.
    for (int g : {12, 13, 20, 21, 28, 29, 36, 37})
        sl->nnz_grid[g] = 1;
    // List 0 names the same picture in every cell and list 1 is unused, so references give no edge
    // a strength and the coefficient counts decide.
    for (int list = 0; list < 2; list++)
        for (int g = 0; g < 40; g++)
            sl->ref_grid[list][g] = list ? -1 : 0;

    const TestPicture general = filter_centre_both_ways(t);
    for (int p = 0; p < 3; p++)
        EXPECT_TRUE(general.plane[p] == t.pic.plane[p]) << "plane " << p;
}

// One slice context filtering with other offsets in turn (as a slice
// context serves the slices of a picture one after another): the fast
// filter's thresholds must follow the offsets, as the general filter's do.
TEST(H264DeblockPathsOffsets, ThresholdsFollowTheSliceOffsets)
{
    MbHarness t(3, 3, 8, 1);
    KRH264Context *h = t.h.get();
    KRH264SliceContext *sl = t.sl.get();
    std::mt19937 rng(11);
    const int mb_index = 1 + 1 * h->mb_stride;
    // Intra on both sides of the edges gives them a strength whatever the motion or the
    // coefficients, so the offsets alone decide what is filtered.
    t.at(1, 1, 0x1);
    for (int n : {mb_index, mb_index - 1, mb_index - h->mb_stride}) {
        h->cur_pic.mb_type[n] = 0x1;
        h->cur_pic.mb_qp[n] = 30;
    }
    sl->top_mb_index = mb_index - h->mb_stride;
    sl->left_mb_index[0] = sl->left_mb_index[1] = mb_index - 1;
    sl->top_mb_type = sl->left_mb_type[0] = sl->left_mb_type[1] = 0x1;
    sl->chroma_qp[0] = sl->chroma_qp[1] = t.pps->chroma_qp_map[0][30];
    // Steps of 4 between blocks: filtered at the high offsets, left alone at
    // the low ones.
    static constexpr int kOffsets[][2] = {{-12, -12}, {12, 12}, {0, 12}, {12, -12}, {-12, -12}};
    // Counts the offset pairs that changed luma.
    int differ = 0;
    // The lowest pair comes first and again last, after higher ones, so thresholds kept from an
    // earlier pair would show. The mixed pairs move one offset without the other.
    for (const auto &o : kOffsets) {
        sl->alpha_offset = o[0];
        sl->beta_offset = o[1];
        // The fast filter wrote into `t.pic` in the round before, so the picture has to be built
        // afresh.
        fill_column_steps(t, rng, 2, 4, 3);
        const TestPicture before = t.pic;
        const TestPicture general = filter_centre_both_ways(t);
        for (int p = 0; p < 3; p++)
            EXPECT_TRUE(general.plane[p] == t.pic.plane[p])
                << "plane " << p << " offsets " << o[0] << " " << o[1];
        differ += general.plane[0] != before.plane[0];
    }
    // Most offsets filter something, the lowest nothing.
    EXPECT_GE(differ, 3);
}

// `dx` and `dy` are the vector of one block in quarter samples, `limit` is the vertical limit
// passed to the routine, and `expect` is 1 where the motion counts as different.
struct MvCase {
    const char *name;
    int dx, dy, limit, expect;
};

void PrintTo(const MvCase &c, std::ostream *os) { *os << c.name; }

class H264MvDiffers : public ::testing::TestWithParam<MvCase> {};

TEST_P(H264MvDiffers, Limits)
{
    const MvCase c = GetParam();
    MbHarness t(1, 1, 8, 1);
    KRH264SliceContext *sl = t.sl.get();
    sl->list_count = 1;
    // Both blocks name the same picture, so the vectors alone decide. Cell 11's vector is not
    // written here: the cases count on the harness leaving it at zero, which makes `dx` and `dy`
    // the differences themselves.
    sl->ref_grid[0][12] = sl->ref_grid[0][11] = 4;
    sl->mv_grid[0][12][0] = static_cast<int16_t>(c.dx);
    sl->mv_grid[0][12][1] = static_cast<int16_t>(c.dy);
    EXPECT_EQ(kr_h264_mv_differs(sl, 12, 11, c.limit), c.expect);
}

// The limit itself already counts as different: 3 against 4 gives 0, 4 against 4 gives 1, and the
// sign does not matter. A vertical difference of 2 passes with the frame limit of 4 and not with
// the field limit of 2.
constexpr MvCase kMvCases[] = {
    {"x3", 3, 0, 4, 0},          {"x4", 4, 0, 4, 1},          {"xminus3", -3, 0, 4, 0},
    {"xminus4", -4, 0, 4, 1},    {"y2_frame", 0, 2, 4, 0},    {"y2_field", 0, 2, 2, 1},
    {"y4_frame", 0, 4, 4, 1},    {"yminus1_field", 0, -1, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264MvDiffers, ::testing::ValuesIn(kMvCases),
                         [](const ::testing::TestParamInfo<MvCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(H264MvDiffersLists, CrossedListsAndUnusedReferences)
{
    MbHarness t(1, 1, 8, 1);
    KRH264SliceContext *sl = t.sl.get();
    sl->list_count = 2;
    // The same two pictures through list 0 on one side, list 1 on the other.
    sl->ref_grid[0][12] = 4;
    // Cell 12 uses pictures 4 and 8, cell 11 uses 8 and 4, so vectors must be paired by picture
    // and not by list.
    sl->ref_grid[1][12] = 8;
    sl->ref_grid[0][11] = 8;
    sl->ref_grid[1][11] = 4;
    sl->mv_grid[0][12][0] = 10;
    sl->mv_grid[1][11][0] = 11;
    sl->mv_grid[1][12][1] = -7;
    sl->mv_grid[0][11][1] = -6;
    // Paired by picture the differences are 11 - 10 = 1 across and -6 - -7 = 1 down, both under 4.
    // Paired by list, 10 against 0 would already differ.
    EXPECT_EQ(kr_h264_mv_differs(sl, 12, 11, 4), 0);
    // Now picture 4 has 14 against 10, a difference of exactly 4, which reaches the limit.
    sl->mv_grid[1][11][0] = 14;
    EXPECT_EQ(kr_h264_mv_differs(sl, 12, 11, 4), 1);
    // Identifier -1 on both sides of list 0: its vectors are not compared.
    MbHarness u(1, 1, 8, 1);
    u.sl->list_count = 1;
    u.sl->ref_grid[0][12] = u.sl->ref_grid[0][11] = -1;
    // A difference of 100 would exceed the limit by far, so a result of 0 shows that the vector
    // was left out.
    u.sl->mv_grid[0][12][0] = 100;
    EXPECT_EQ(kr_h264_mv_differs(u.sl.get(), 12, 11, 4), 0);
}

// The row driver over whole pictures whose macroblocks are set up as the
// decoders leave them, with the fast filters on (and the shortcut of 16x16
// list-0 macroblocks, coded or not) and forced off: the pictures must
// agree. The neighbourhoods cover slice edges in both filtering modes,
// picture edges, intra and coded neighbours (8x8 transforms with CAVLC
// included), neighbours without list 0, vectors around the 4 (and field 2)
// quarter-sample limits, reference indices that name other pictures in
// another slice, and QP steps. Low QPs put the edges of a macroblock on
// both sides of alpha 0 (those edges are left to the kernels).
struct RowCase {
    const char *name;
    int depth;
    int chroma_idc;
    bool field;
    int qp_low = 20; // the lowest picture QP drawn (up to 24 above)
};

void PrintTo(const RowCase &c, std::ostream *os) { *os << c.name; }

class H264DeblockRowPaths : public ::testing::TestWithParam<RowCase> {};

TEST_P(H264DeblockRowPaths, FastAndShortcutEqualGeneral)
{
    const RowCase c = GetParam();
    constexpr int kW = 5, kH = 4;
    std::mt19937 rng(7 + c.depth + 11 * c.field + c.chroma_idc);
    std::uniform_int_distribution<int> coin(0, 1), pct(0, 99), noise(-5, 5), offd(-6, 6);
    const int maxv = (1 << c.depth) - 1;
    const int bd = 6 * (c.depth - 8);
    const uint32_t field_bit = c.field ? 0x80 : 0;
    int shortcut_edges = 0, coded_shortcut = 0, changed = 0, rows_filtered_after_save = 0;

    for (int iter = 0; iter < 150; iter++) {
        MbHarness t(kW, kH, c.depth, c.chroma_idc);
        KRH264Context *h = t.h.get();
        KRH264SliceContext *sl = t.sl.get();
        ASSERT_NE(h->dsp.deblock_strength, nullptr);
        if (c.field) {
            h->picture_structure = 1;
            sl->mb_field_decoding_flag = 1;
        }
        t.pps->entropy_coding_mode_flag = coin(rng);
        t.pps->transform_8x8_mode_flag = coin(rng);
        sl->list_count = 1;
        sl->deblocking_mode = 1 + coin(rng);
        sl->qp_deblock_threshold = 15;
        sl->alpha_offset = 2 * offd(rng);
        sl->beta_offset = 2 * offd(rng);
        // Reference identities per slice: slice 1 names slice 0's pictures in
        // another order, slice 2 as slice 0.
        static constexpr int kIds[3][3] = {{8, 12, 16}, {12, 8, 20}, {8, 12, 16}};
        for (int s = 0; s < 3; s++)
            for (int r = 0; r < 3; r++)
                h->ref_to_frame_id[s][0][2 + r] = h->ref_to_frame_id[s][1][2 + r] = kIds[s][r];
        // Index -1 (list unused) and index 3 (past the list) have no picture.
        for (int s = 0; s < 3; s++)
            for (int r : {-1, 3})
                h->ref_to_frame_id[s][0][2 + r] = h->ref_to_frame_id[s][1][2 + r] = -1;

        // Slices in raster order from two random starts.
        const int cut1 = std::uniform_int_distribution<int>(1, kW * kH - 1)(rng);
        const int cut2 = std::uniform_int_distribution<int>(cut1, kW * kH)(rng);
        const int qp_base = c.qp_low + pct(rng) % 25;
        std::uniform_int_distribution<int> mvd(-5, 5);
        const int16_t gmx = static_cast<int16_t>(mvd(rng)), gmy = static_cast<int16_t>(mvd(rng));
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                const int n = x + y * h->mb_stride;
                const int raster = x + y * kW;
                h->mb_slice[n] = static_cast<uint16_t>(raster < cut1 ? 0 : raster < cut2 ? 1 : 2);
                h->cur_pic.mb_qp[n] = static_cast<int8_t>(
                    std::clamp(qp_base + (pct(rng) < 30 ? noise(rng) * 3 : 0), 0, 51) + bd);
                const int kind = pct(rng);
                uint32_t type;
                if (kind < 45)
                    type = 0x8 | 0x3000 | (coin(rng) ? 0x20000 : 0); // 16x16 list 0 (or skipped)
                else if (kind < 55)
                    type = 0x1 | (coin(rng) ? 0x1000000 : 0);
                else if (kind < 60)
                    type = 0x2;
                else if (kind < 65)
                    type = 0x8 | 0xC000; // list 1 only, as in a B slice
                else if (kind < 72)
                    type = 0x8 | 0x3000 | 0x1000000;
                else
                    type = (0x10u << (pct(rng) % 3)) | 0x3000 | (coin(rng) ? 0x1000000 : 0);
                type |= field_bit;
                h->cur_pic.mb_type[n] = type;
                const bool intra = type & 0x7;
                // Coded blocks: for the 16x16 kinds often none (chroma only).
                int cbp = pct(rng) < 55 && (type & 0x8) ? 0 : pct(rng) % 16;
                if (intra)
                    cbp = 15;
                if (pct(rng) < 30)
                    cbp |= 0x10 << coin(rng);
                int coded8x8 = 0;
                for (int b8 = 0; b8 < 4; b8++) {
                    const bool coded = cbp >> b8 & 1;
                    // A coded 8x8 transform block may hold no coefficient.
                    const bool any = coded && pct(rng) < 80;
                    if ((type & 0x1000000) && any)
                        coded8x8 |= 1 << b8;
                    for (int k = 0; k < 4; k++) {
                        const int bx = 2 * (b8 & 1) + (k & 1), by = 2 * (b8 >> 1) + (k >> 1);
                        h->mb_nnz[n][bx + 4 * by] =
                            static_cast<uint8_t>(!any ? 0 : (type & 0x1000000) ? 1 + pct(rng) % 4
                                                                               : pct(rng) % 3);
                    }
                }
                h->mb_cbp[n] = static_cast<uint16_t>(cbp | coded8x8 << 12);
                // Motion: one vector and reference per partition, near a
                // shared vector so that differences straddle the limits.
                for (int list = 0; list < 2; list++) {
                    const bool used = !intra && (type & (0x3000u << (2 * list)));
                    int16_t(*mv)[2] = h->cur_pic.motion_vectors[list];
                    int8_t *ref = h->cur_pic.ref_idx[list];
                    auto part = [&](int x0, int y0, int w, int hgt) {
                        const int16_t mx = static_cast<int16_t>(gmx + mvd(rng));
                        const int16_t my = static_cast<int16_t>(gmy + (coin(rng) ? mvd(rng) : 0));
                        const int8_t r = static_cast<int8_t>(pct(rng) < 5 ? 3 : pct(rng) % 3);
                        for (int by = y0; by < y0 + hgt; by++)
                            for (int bx = x0; bx < x0 + w; bx++) {
                                const int b = h->mb_to_block_index[n] + bx + by * h->mv_stride;
                                mv[b][0] = used ? mx : 0;
                                mv[b][1] = used ? my : 0;
                                ref[4 * n + (bx >> 1) + 2 * (by >> 1)] = used ? r : -1;
                            }
                    };
                    if (type & 0x8) {
                        part(0, 0, 4, 4);
                    } else if (type & 0x10) {
                        part(0, 0, 4, 2);
                        part(0, 2, 4, 2);
                    } else if (type & 0x20) {
                        part(0, 0, 2, 4);
                        part(2, 0, 2, 4);
                    } else {
                        for (int b = 0; b < 16; b++)
                            part(b & 3, b >> 2, 1, 1);
                    }
                }
            }
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? t.pic.ch : t.pic.height); y++)
                for (int x = 0; x < (p ? t.pic.cw : t.pic.width); x++)
                    t.pic.set(p, x, y,
                              std::clamp((maxv + 1) / 2 + ((x / 4 + y / 4) & 1) * 4 + noise(rng), 0, maxv));

        // Macroblocks the shortcut serves, with an edge it filters across.
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                const int n = x + y * h->mb_stride;
                const uint32_t type = h->cur_pic.mb_type[n];
                if ((type & 0x100000F) != 0x8 || !(type & 0x3000))
                    continue;
                if (!(h->mb_cbp[n] & 15) && (x || y))
                    shortcut_edges++;
                // Coded luma: inner strengths from the counts alone.
                if ((h->mb_cbp[n] & 15) &&
                    std::any_of(h->mb_nnz[n], h->mb_nnz[n] + 16, [](uint8_t v) { return v != 0; }))
                    coded_shortcut++;
            }

        TestPicture general = t.pic;
        for (int p = 0; p < 3; p++)
            general.frame.data[p] = general.plane[p].data();
        const TestPicture before = general;
        // The last row of each macroblock of the bottom row is saved as it
        // was before any filtering, for luma and, in 4:2:0, both chroma
        // planes (above 8 bits two bytes a sample: the save's other sizes).
        auto check_saved_rows = [&](const char *path) {
            const int ps = c.depth > 8;
            const int mb_y = kH - 1;
            auto line = [&](int size) {
                return size * mb_y + (c.field ? 2 * (size - 1) - ((mb_y & 1) ? size - 1 : 0) : size - 1);
            };
            for (int x = 0; x < kW; x++) {
                const uint8_t *saved = sl->unfiltered_top_rows[1][x];
                const ptrdiff_t y_off = line(16) * general.frame.linesize[0] + (16 * x << ps);
                ASSERT_EQ(std::memcmp(saved, before.plane[0].data() + y_off, 16 << ps), 0)
                    << path << " luma, macroblock " << x << " iter " << iter;
                // The check means something where filtering changed that row.
                if (std::memcmp(general.plane[0].data() + y_off, before.plane[0].data() + y_off,
                                16 << ps))
                    rows_filtered_after_save++;
                if (c.chroma_idc != 1)
                    continue;
                for (int p = 1; p < 3; p++) {
                    const ptrdiff_t c_off = line(8) * general.frame.linesize[p] + (8 * x << ps);
                    ASSERT_EQ(std::memcmp(saved + ((8 + 8 * p) << ps), before.plane[p].data() + c_off,
                                          8 << ps),
                              0)
                        << path << " plane " << p << ", macroblock " << x << " iter " << iter;
                }
            }
        };
        auto run = [&](TestPicture &pic, int fast_off) {
            h->cur_pic.f = &pic.frame;
            h->loop_filter_fast_off = fast_off;
            for (int y = 0; y < kH; y++) {
                sl->mb_y = y;
                sl->slice_num = h->mb_slice[y * h->mb_stride];
                kr_h264_deblock_row(h, sl, 0, kW);
            }
        };
        run(general, 1);
        check_saved_rows("general");
        run(t.pic, 0);
        check_saved_rows("fast");
        for (int p = 0; p < 3; p++) {
            const auto diff = std::mismatch(general.plane[p].begin(), general.plane[p].end(),
                                            t.pic.plane[p].begin());
            ASSERT_TRUE(diff.first == general.plane[p].end())
                << "plane " << p << " byte " << (diff.first - general.plane[p].begin()) << " iter "
                << iter << " mode " << sl->deblocking_mode;
        }
        if (general.plane[0] != before.plane[0])
            changed++;
    }
    EXPECT_GT(shortcut_edges, 500);
    EXPECT_GT(coded_shortcut, 300);
    EXPECT_GT(rows_filtered_after_save, 100);
    EXPECT_GT(changed, 100);
}

constexpr RowCase kRowCases[] = {
    {"frame_420", 8, 1, false},
    {"field_420", 8, 1, true},
    {"frame_400", 8, 0, false},
    {"frame_420_10bit", 10, 1, false},
    {"frame_420_low_qp", 8, 1, false, 8},
    {"frame_420_10bit_low_qp", 10, 1, false, 8},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264DeblockRowPaths, ::testing::ValuesIn(kRowCases),
                         [](const ::testing::TestParamInfo<RowCase> &i) {
                             return std::string(i.param.name);
                         });

// Deblocking mode 0 changes no sample and saves no top row; a low-QP
// macroblock is skipped but still has its unfiltered last row saved.
TEST(H264DeblockRow, ModeZeroAndLowQpSkip)
{
    MbHarness t(2, 2, 8, 1);
    KRH264Context *h = t.h.get();
    KRH264SliceContext *sl = t.sl.get();
    std::mt19937 rng(3);
    t.pic.fill_random(rng, 8);
    const TestPicture before = t.pic;
    // Four intra macroblocks in one slice, where filtering would normally be strongest; their QP
    // of 10 lies below the threshold of 15.
    for (int i = 0; i < 4; i++) {
        const int xy = (i & 1) + (i >> 1) * h->mb_stride;
        h->cur_pic.mb_type[xy] = 0x1;
        h->mb_slice[xy] = 0;
        h->cur_pic.mb_qp[xy] = 10;
    }
    sl->mb_y = 1;
    // Differs from the macroblocks' QP of 10 on purpose: the chroma QP checked below has to be the
    // one for the slice's 30.
    sl->qp = 30;
    sl->deblocking_mode = 0;
    sl->qp_deblock_threshold = 15;
    kr_h264_deblock_row(h, sl, 0, 2);
    EXPECT_TRUE(t.pic.plane[0] == before.plane[0]);
    // The harness starts the buffer at zero, so a single saved non-zero byte would show.
    EXPECT_TRUE(t.top_rows[1] == std::vector<uint8_t>(t.top_rows[1].size(), 0));
    // Even with nothing to filter, the driver must leave the position at the end column, 2, with
    // the row unchanged.
    EXPECT_EQ(sl->mb_x, 2);
    EXPECT_EQ(sl->mb_y, 1);
    EXPECT_EQ(sl->chroma_qp[0], 30);

    sl->deblocking_mode = 1;
    kr_h264_deblock_row(h, sl, 0, 2);
    EXPECT_TRUE(t.pic.plane[0] == before.plane[0]); // QP 10: nothing to filter
    for (int x = 0; x < 16; x++) {
        EXPECT_EQ(sl->unfiltered_top_rows[1][1][x], t.pic.sample(0, 16 + x, 31));
        if (x < 8) {
            EXPECT_EQ(sl->unfiltered_top_rows[1][1][16 + x], t.pic.sample(1, 8 + x, 15));
            EXPECT_EQ(sl->unfiltered_top_rows[1][1][24 + x], t.pic.sample(2, 8 + x, 15));
        }
    }
}

} // namespace
