// Stream parameters an active HEVC SPS writes into the codec context.
#include <gtest/gtest.h>

#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"

namespace {

using namespace hevc_syntax;

// VUI with an optional colour description and chroma location type.
BitString vui(bool signal, bool full_range, int matrix, int chroma_loc)
{
    BitString v;
    // Aspect ratio and overscan flags, both off, so the video signal flag comes straight after.
    v.append("00");
    v.append(signal ? "1" : "0");
    if (signal) {
        v.append(5, 3);
        v.append(full_range ? "1" : "0");
        v.append("1");
        v.append(9, 8);
        v.append(16, 8);
        v.append((uint64_t)matrix, 8);
    }
    v.append(chroma_loc >= 0 ? "1" : "0");
    if (chroma_loc >= 0) {
        // The type is written once for the top field and once for the bottom field, as an
        // exp-Golomb code each.
        v.append_ue((uint64_t)chroma_loc);
        v.append_ue((uint64_t)chroma_loc);
    }
    v.append("0000000"); // neutral chroma .. bitstream restriction
    return v;
}

// The VPS goes in first because the SPS refers to it by id. The pointer returned belongs to the
// store's list, so the store must outlive its use.
const KRHEVCSPS *stored(Store &s, const SpsFields &f, const VpsFields &v = {})
{
    EXPECT_EQ(s.vps(v), 0);
    EXPECT_EQ(s.sps(f), 0);
    return s.ps.sps_list[0];
}

TEST(HevcSpsExport, WithoutColourDescription)
{
    Store s;
    SpsFields f;
    f.conf_win = true;
    // 4:2:0 chroma units are two luma samples, so 4 crops 8 columns (320 to 312) and 8 crops 16
    // rows (240 to 224), while the coded size stays 320x240.
    f.win[1] = 4; // right, in chroma units
    f.win[3] = 8; // bottom
    kr_hevc_export_sps_params(s.avctx, stored(s, f));
    EXPECT_EQ(s.avctx->pix_fmt, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(s.avctx->coded_width, 320);
    EXPECT_EQ(s.avctx->coded_height, 240);
    EXPECT_EQ(s.avctx->width, 312);
    EXPECT_EQ(s.avctx->height, 224);
    EXPECT_EQ(s.avctx->has_b_frames, 2);
    EXPECT_EQ(s.avctx->profile, 1);
    // Without a VUI the three colour fields read 2, the code for unspecified.
    EXPECT_EQ(s.avctx->color_primaries, 2);
    EXPECT_EQ(s.avctx->color_trc, 2);
    EXPECT_EQ(s.avctx->colorspace, 2);
    EXPECT_EQ(s.avctx->color_range, 1);
    EXPECT_EQ(s.avctx->chroma_sample_location, 1);
}

TEST(HevcSpsExport, VuiColourRangeAndChromaLocation)
{
    struct Case {
        bool full;
        int loc;
        int want_loc;
    };
    // The exported location is the coded type plus one. Type 6 lies above the largest valid type,
    // 5, and becomes 0, unspecified.
    for (const Case c : {Case{true, 2, 3}, Case{false, 5, 6}, Case{true, 6, 0}}) {
        SCOPED_TRACE(c.loc);
        Store s;
        SpsFields f;
        f.vui = vui(true, c.full, 9, c.loc);
        kr_hevc_export_sps_params(s.avctx, stored(s, f));
        EXPECT_EQ(s.avctx->color_range, c.full ? 2 : 1);
        EXPECT_EQ(s.avctx->color_primaries, 9);
        EXPECT_EQ(s.avctx->color_trc, 16);
        EXPECT_EQ(s.avctx->colorspace, 9);
        EXPECT_EQ(s.avctx->chroma_sample_location, c.want_loc);
    }
}

TEST(HevcSpsExport, FrameRateFromVpsTiming)
{
    Store s;
    VpsFields v;
    v.timing = true;
    s.avctx->framerate = {0, 1};
    kr_hevc_export_sps_params(s.avctx, stored(s, {}, v));
    EXPECT_EQ(s.avctx->framerate.num, 30000);
    EXPECT_EQ(s.avctx->framerate.den, 1001);

    Store none;
    // A rate no timing would give: it must survive the export when the VPS carries no timing.
    none.avctx->framerate = {7, 3};
    kr_hevc_export_sps_params(none.avctx, stored(none, {}));
    EXPECT_EQ(none.avctx->framerate.num, 7);
}

} // namespace
