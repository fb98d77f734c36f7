// HEVC picture parameter sets: tiles and scan tables, extensions, errors.
#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/error.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

namespace {

using namespace hevc_syntax;

// Writes parameter sets from field structs, parses them into a store and checks the tables of the
// resulting PPS, or the error code and log text when it must be refused. A PPS is parsed against
// the SPS it names, whose picture size decides the tile and scan tables and whose profile decides
// which extensions are read. So the VPS and SPS go in first, mostly through PicStore, and the PPS
// is then looked up in pps_list under its id.
std::vector<int> values(const int32_t *p, int n) { return std::vector<int>(p, p + n); }

// A store with VPS 0 and SPS 0 of the given size (CTB 64).
struct PicStore : Store {
    PicStore(int width, int height, int profile_idc = 1)
    {
        SpsFields f;
        f.width = width;
        f.height = height;
        f.profile_idc = profile_idc;
        EXPECT_EQ(vps(), 0);
        EXPECT_EQ(sps(f), 0);
    }
};

TEST(HevcPps, UniformTileColumns)
{
    struct {
        int cols;
        std::vector<int> widths, boundaries;
    } const cases[] = {
        {1, {10}, {0, 10}},
        {2, {5, 5}, {0, 5, 10}},
        {3, {3, 3, 4}, {0, 3, 6, 10}},
        {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto &c : cases) {
        PicStore s(640, 128);
        PpsFields f;
        // One column is the case without tiles, so the flag is set from two columns up.
        f.tiles = c.cols > 1;
        f.tile_cols = c.cols;
        ASSERT_EQ(s.pps(f), 0) << c.cols;
        const KRHEVCPPS *pps = s.ps.pps_list[0];
        // The picture is 640 / 64 = 10 CTBs wide. Column i starts at i * 10 / cols, rounded down,
        // so three columns start at 0, 3 and 6 and the last one takes the remaining 4. The
        // boundary list has one more entry, the picture width.
        EXPECT_EQ(values(pps->col_width, c.cols), c.widths);
        EXPECT_EQ(values(pps->col_boundary, c.cols + 1), c.boundaries);
    }
}

TEST(HevcPps, TwoByTwoTilesScanOrder)
{
    PicStore s(256, 256);
    PpsFields f;
    f.tiles = true;
    f.tile_cols = 2;
    f.tile_rows = 2;
    ASSERT_EQ(s.pps(f), 0);
    const KRHEVCPPS *pps = s.ps.pps_list[0];
    // The picture has 4x4 CTBs in four tiles of 2x2. Raster address 2 is the first CTB of the
    // second tile and comes after the four CTBs of the first, so it maps to 4.
    EXPECT_EQ(values(pps->ctb_addr_rs_to_ts, 16),
              (std::vector<int>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
    for (int rs = 0; rs < 16; rs++)
        EXPECT_EQ(pps->ctb_addr_ts_to_rs[pps->ctb_addr_rs_to_ts[rs]], rs);
    EXPECT_EQ(values(pps->tile_first_ctb_rs, 4), (std::vector<int>{0, 2, 8, 10}));
    EXPECT_EQ(values(pps->ctb_col_to_tile_col, 4), (std::vector<int>{0, 0, 1, 1}));
    // tile_id is indexed in tile scan, so equal ids stand together; in raster order the first row
    // would read 0, 0, 1, 1.
    EXPECT_EQ(values(pps->tile_id, 16),
              (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
}

TEST(HevcPps, ExplicitTileSizes)
{
    PicStore s(640, 256);
    PpsFields f;
    f.tiles = true;
    f.tile_cols = 3;
    f.tile_rows = 2;
    f.uniform = false;
    f.col_widths = {2, 7};
    f.row_heights = {1};
    ASSERT_EQ(s.pps(f), 0);
    const KRHEVCPPS *pps = s.ps.pps_list[0];
    // The last column and row are not coded but take what is left: 10 - 2 - 7 = 1 column and 4 - 1
    // = 3 rows.
    EXPECT_EQ(values(pps->col_width, 3), (std::vector<int>{2, 7, 1}));
    EXPECT_EQ(values(pps->row_height, 2), (std::vector<int>{1, 3}));
}

TEST(HevcPps, MinTbZScan)
{
    PicStore s(320, 240);
    ASSERT_EQ(s.pps(PpsFields{}), 0);
    const KRHEVCPPS *pps = s.ps.pps_list[0];
    // A 64-sample CTB has 16 blocks of 4 samples a side, and one border entry before them makes
    // the stride 17.
    const int stride = s.ps.sps_list[0]->ctb_min_tb_mask + 2; // -1 .. 15
    ASSERT_EQ(stride, 17);
    // The pointer is set past the border, so index -1 in either direction is valid and reads -1,
    // meaning outside the CTB.
    const int32_t *zs = pps->min_tb_addr_zs;
    EXPECT_EQ(zs[-stride - 1], -1);
    EXPECT_EQ(zs[-1 + 5 * stride], -1);
    EXPECT_EQ(zs[0], 0);
    EXPECT_EQ(zs[1], 1);
    // Z-order interleaves the bits of x and y with y above x: (0, 1) is 2, (1, 1) is 3, (2, 0) is
    // 4, and (15, 15) is 255.
    EXPECT_EQ(zs[stride], 2);
    EXPECT_EQ(zs[stride + 1], 3);
    EXPECT_EQ(zs[2], 4);
    EXPECT_EQ(zs[15 * stride + 15], 255);
}

// A null message leaves the log unchecked, for the case that is accepted.
struct Case {
    const char *name;
    PpsFields f;
    int ret;
    const char *message;
};

// Starts from the default fields, so each case differs from a valid PPS just in what its edit
// sets.
PpsFields with(void (*edit)(PpsFields &))
{
    PpsFields f;
    edit(f);
    return f;
}

TEST(HevcPps, Rejections)
{
    const Case cases[] = {
        {"widths fill the picture",
         with([](PpsFields &f) {
             f.tiles = true;
             f.tile_cols = 3;
             f.uniform = false;
             // 4 + 6 uses up all 10 CTB columns and leaves nothing for the third tile.
             f.col_widths = {4, 6};
         }),
         NXERROR_INVALIDDATA, "Invalid tile widths.\n"},
        {"heights fill the picture",
         with([](PpsFields &f) {
             f.tiles = true;
             f.tile_rows = 2;
             f.uniform = false;
             // 128 / 64 = 2 CTB rows, all taken by the first tile.
             f.row_heights = {2};
         }),
         NXERROR_INVALIDDATA, "Invalid tile heights.\n"},
        {"columns = width in CTBs",
         with([](PpsFields &f) { f.tiles = true; f.tile_cols = 11; }), NXERROR_INVALIDDATA,
         "num_tile_columns_minus1 out of range: 10\n"},
        {"merge level = CTB", with([](PpsFields &f) { f.merge_level_minus2 = 6; }), 0, nullptr},
        {"merge level above CTB", with([](PpsFields &f) { f.merge_level_minus2 = 7; }),
         NXERROR_INVALIDDATA, "log2_parallel_merge_level_minus2 out of range: 7\n"},
        {"PPS id 64", with([](PpsFields &f) { f.pps_id = 64; }), NXERROR_INVALIDDATA,
         "PPS id out of range: 64\n"},
        {"SPS id 16", with([](PpsFields &f) { f.sps_id = 16; }), NXERROR_INVALIDDATA,
         "SPS id out of range: 16\n"},
        {"missing SPS", with([](PpsFields &f) { f.sps_id = 2; }), NXERROR_INVALIDDATA,
         "SPS 2 does not exist.\n"},
    };
    for (const Case &c : cases) {
        // Each case gets a new store, so no parameter set of an earlier case can affect it.
        PicStore s(640, 128);
        LogCapture log;
        EXPECT_EQ(s.pps(c.f), c.ret) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
        }
    }
}

TEST(HevcPps, MissingSpsThenArrives)
{
    Store s;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    EXPECT_EQ(s.pps(PpsFields{}), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("SPS 0 does not exist.\n"));
    // The refused PPS is not kept for later; it has to be sent again once its SPS is there.
    ASSERT_EQ(s.sps(SpsFields{}), 0);
    EXPECT_EQ(s.pps(PpsFields{}), 0);
    EXPECT_NE(s.ps.pps_list[0], nullptr);
}

// Screen-content extension with the three ACT offsets as coded.
BitString scc_act(int y_plus5, int cb_plus5, int cr_plus3)
{
    BitString e;
    // Four extension flags, of which the last, screen content, is set, followed by four reserved
    // bits.
    e.append("0001");
    e.append("0000");
    e.append("0"); // pps_curr_pic_ref_enabled_flag
    e.append("1"); // residual_adaptive_colour_transform_enabled_flag
    e.append("0");
    e.append_se(y_plus5);
    e.append_se(cb_plus5);
    e.append_se(cr_plus3);
    e.append("0"); // no palette initializers
    return e;
}

TEST(HevcPps, ActQpOffsets)
{
    // The offsets are coded with 5, 5 and 3 added, and the results must lie in -12 to 12. Luma 17
    // gives 12 and passes, 18 gives 13 and fails; for cr, -9 gives -12 and passes, 16 gives 13 and
    // fails.
    struct {
        int y, cb, cr, ret;
    } const cases[] = {
        {-7, 5, 3, 0}, {17, 5, 3, 0}, {-8, 5, 3, NXERROR_INVALIDDATA},
        {18, 5, 3, NXERROR_INVALIDDATA}, {5, -8, 3, NXERROR_INVALIDDATA},
        {5, 5, 16, NXERROR_INVALIDDATA}, {5, 17, -9, 0},
    };
    for (const auto &c : cases) {
        // Profile 9 is the screen content profile, under which this extension is read.
        PicStore s(320, 240, 9);
        PpsFields f;
        f.extension = scc_act(c.y, c.cb, c.cr);
        LogCapture log;
        EXPECT_EQ(s.pps(f), c.ret) << c.y << " " << c.cb << " " << c.cr;
        if (!c.ret) {
            EXPECT_EQ(s.ps.pps_list[0]->pps_act_y_qp_offset, c.y - 5);
            EXPECT_EQ(s.ps.pps_list[0]->pps_act_cr_qp_offset, c.cr - 3);
        } else {
            EXPECT_TRUE(log.contains("PpsActQpOffsetY/Cb/Cr shall be in the range of [-12, 12].\n"));
        }
    }
}

// The range extension of a Main stream is not read, so bits that would fail
// it do not matter; under a range-extension profile they do.
TEST(HevcPps, RangeExtensionOnlyAboveProfile3)
{
    // The same flag layout with the first flag, the range extension, set.
    BitString e;
    e.append("1000");
    e.append("0000");
    e.append("0");    // cross component prediction
    e.append("0");    // chroma qp offset list
    e.append_ue(3);   // log2_sao_offset_scale_luma above bit depth - 10
    e.append_ue(0);
    PpsFields f;
    f.extension = e;
    {
        PicStore s(320, 240, 1);
        EXPECT_EQ(s.pps(f), 0);
        // A value of 3 was written, so 0 shows that the extension was passed over.
        EXPECT_EQ(s.ps.pps_list[0]->log2_sao_offset_scale_luma, 0);
    }
    PicStore s(320, 240, 4);
    EXPECT_EQ(s.pps(f), NXERROR_INVALIDDATA);
}

} // namespace
