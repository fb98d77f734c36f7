// HEVC sequence parameter sets written field by field.
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

namespace {

using namespace hevc_syntax;

// Common VUI part with a video signal type, then no further information.
BitString vui_signal(bool full_range, int matrix)
{
    BitString v;
    v.append("00");  // aspect ratio, overscan
    v.append("1");   // video_signal_type_present_flag
    v.append(5, 3);  // video_format
    v.append(full_range ? "1" : "0");
    v.append("1");   // colour description
    // Primaries and transfer stay fixed at 1, so cases built here differ only in range and matrix.
    v.append(1, 8);
    v.append(1, 8);
    v.append((uint64_t)matrix, 8);
    v.append("0");   // chroma location
    v.append("000"); // neutral chroma, field seq, frame field info
    v.append("0");   // default display window
    v.append("0");   // timing
    v.append("0");   // bitstream restriction
    return v;
}

// Full range picks the YUVJ format at 8 bits but changes nothing at 10. Matrix 0 with 4:4:4 means
// GBR, except at 9 bits, where the expected format stays YUV444P9. Chroma format 0 gives a grey
// format whatever the matrix.
TEST(HevcSps, PixelFormatFromChromaDepthAndVui)
{
    struct {
        int chroma, depth;
        bool full_range;
        int matrix;
        int format;
    } const cases[] = {
        {1, 8, false, 1, NX_PIX_FMT_YUV420P},
        {1, 8, true, 1, NX_PIX_FMT_YUVJ420P},
        {1, 10, true, 1, NX_PIX_FMT_YUV420P10LE},
        {3, 8, false, 0, NX_PIX_FMT_GBRP},
        {3, 9, false, 0, NX_PIX_FMT_YUV444P9LE},
        {3, 10, false, 0, NX_PIX_FMT_GBRP10LE},
        {3, 12, false, 0, NX_PIX_FMT_GBRP12LE},
        {3, 12, false, 1, NX_PIX_FMT_YUV444P12LE},
        {2, 10, false, 1, NX_PIX_FMT_YUV422P10LE},
        {0, 12, false, 1, NX_PIX_FMT_GRAY12LE},
    };
    for (const auto &c : cases) {
        // A new store for each case, so that slot 0 can only hold the SPS just parsed.
        Store s;
        ASSERT_EQ(s.vps(), 0);
        SpsFields f;
        f.chroma_format_idc = c.chroma;
        f.bit_depth = c.depth;
        f.vui = vui_signal(c.full_range, c.matrix);
        ASSERT_EQ(s.sps(f), 0) << c.chroma << " " << c.depth;
        EXPECT_EQ(s.ps.sps_list[0]->pixel_format, c.format) << c.chroma << " " << c.depth;
    }
}

// One edited SPS with the expected return value and log text. A null message leaves the log
// unchecked; a message together with ret 0 is a warning about an SPS that is still accepted.
struct Case {
    const char *name;
    SpsFields f;
    int ret;
    const char *message;
};

// Starts from the default fields, so a case shows only what it changes. The parameter is a plain
// function pointer, which means the lambdas passed in cannot capture anything.
SpsFields with(void (*edit)(SpsFields &))
{
    SpsFields f;
    edit(f);
    return f;
}

TEST(HevcSps, LimitsAndMessages)
{
    // Most values sit just past a limit. The sizes are log2 sums: diff_cb 4 on a minimum block of
    // 2^3 gives 2^7, and diff_tb 4 on a minimum transform of 2^2 gives 6. "CTB 8" also lowers
    // diff_tb to 1, so that the largest transform, 2^3, still fits the CTB and the CTB size itself
    // is what gets refused. 324 is not a multiple of 8. The POC message prints the coded value, 17
    // - 4 = 13. 289 is 256 + 33, so a count cut to 8 bits would print 33 instead.
    const Case cases[] = {
        {"depth 11", with([](SpsFields &f) { f.bit_depth = 11; }), NXERROR_INVALIDDATA,
         "The following bit-depths are currently specified: 8, 9, 10 and 12 bits, "
         "chroma_format_idc is 1, depth is 11\n"},
        {"luma and chroma depths differ", with([](SpsFields &f) { f.bit_depth_chroma = 10; }),
         NXERROR_INVALIDDATA,
         "Luma bit depth (8) is different from chroma bit depth (10), this is unsupported.\n"},
        {"CTB 8", with([](SpsFields &f) { f.diff_cb = 0; f.diff_tb = 1; }), NXERROR_INVALIDDATA,
         "log2_ctb_size 3 differs from the bounds of any known profile\n"},
        {"CTB 128", with([](SpsFields &f) { f.diff_cb = 4; }), NXERROR_INVALIDDATA,
         "CTB size out of range: 2^7\n"},
        {"width off the CB grid", with([](SpsFields &f) { f.width = 324; }),
         NXERROR_INVALIDDATA, "Invalid coded frame dimensions.\n"},
        {"32 long-term", with([](SpsFields &f) { f.num_lt = 32; }), 0, nullptr},
        {"33 long-term", with([](SpsFields &f) { f.num_lt = 33; }), NXERROR_INVALIDDATA,
         "Too many long term ref pics: 33.\n"},
        {"289 long-term", with([](SpsFields &f) { f.num_lt = 289; }), NXERROR_INVALIDDATA,
         "Too many long term ref pics: 289.\n"},
        {"reorder above DPB", with([](SpsFields &f) { f.dpb_minus1 = 2; f.reorder = 4; }), 0,
         "sps_max_num_reorder_pics out of range: 4\n"},
        {"reorder 16", with([](SpsFields &f) { f.dpb_minus1 = 15; f.reorder = 16; }),
         NXERROR_INVALIDDATA, "sps_max_num_reorder_pics out of range: 16\n"},
        {"DPB 17", with([](SpsFields &f) { f.dpb_minus1 = 16; }), NXERROR_INVALIDDATA,
         "sps_max_dec_pic_buffering_minus1 out of range: 16\n"},
        {"POC lsb 17 bits", with([](SpsFields &f) { f.log2_max_poc_lsb = 17; }),
         NXERROR_INVALIDDATA, "log2_max_pic_order_cnt_lsb_minus4 out range: 13\n"},
        {"TB above CTB", with([](SpsFields &f) { f.diff_tb = 4; }), NXERROR_INVALIDDATA,
         "max transform block size out of range: 6\n"},
        {"min TB = min CB", with([](SpsFields &f) { f.log2_min_tb = 3; }), NXERROR_INVALIDDATA,
         "Invalid value for log2_min_tb_size"},
        {"65 RPS", with([](SpsFields &f) { f.rps.append_ue(65); }), NXERROR_INVALIDDATA,
         "Too many short term RPS: 65.\n"},
        {"missing VPS", with([](SpsFields &f) { f.vps_id = 3; }), NXERROR_INVALIDDATA,
         "VPS 3 does not exist\n"},
        {"sub-layers above the VPS", with([](SpsFields &f) { f.max_sub_layers = 2; }),
         NXERROR_INVALIDDATA, "sps_max_sub_layers out of range: 2\n"},
    };
    for (const Case &c : cases) {
        Store s;
        ASSERT_EQ(s.vps(), 0);
        // Capture starts after the VPS is stored, so its messages cannot satisfy a check meant for
        // the SPS.
        LogCapture log;
        EXPECT_EQ(s.sps(c.f), c.ret) << c.name;
        // A refused SPS must leave its slot empty, and one accepted with a warning must fill it.
        EXPECT_EQ(s.ps.sps_list[0] != nullptr, c.ret == 0) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
        }
    }
}

// Four reordered pictures do not fit a buffer of 2 + 1 = 3, so the buffer is raised to 4 + 1 = 5
// and the reorder count is kept. With NX_EF_EXPLODE the same SPS is refused instead. The repair
// has a ceiling: the "reorder 16" case above would need 17 pictures and fails even without the
// flag.
TEST(HevcSps, ReorderAboveDpbIsRepairedOrFailsUnderExplode)
{
    const SpsFields f = with([](SpsFields &x) { x.dpb_minus1 = 2; x.reorder = 4; });
    Store s;
    ASSERT_EQ(s.vps(), 0);
    ASSERT_EQ(s.sps(f), 0);
    EXPECT_EQ(s.ps.sps_list[0]->sub_layer_dpb[0].max_dec_pic_buffering, 5);
    EXPECT_EQ(s.ps.sps_list[0]->sub_layer_dpb[0].max_num_reorder_pics, 4);

    Store e;
    e.avctx->err_detect = NX_EF_EXPLODE;
    ASSERT_EQ(e.vps(), 0);
    EXPECT_EQ(e.sps(f), NXERROR_INVALIDDATA);
}

// Left 200 and right 120 add up to the full width of 320, leaving no column to show. The parser
// then drops the whole window, including the top crop of 8 that is valid by itself, and keeps the
// SPS.
TEST(HevcSps, CropsSummingToTheWidthAreDropped)
{
    SpsFields f;
    f.conf_win = true;
    f.win[0] = 100; // 200 luma samples
    f.win[1] = 60;  // 120
    f.win[2] = 4;
    {
        Store s;
        s.avctx->debug = NX_DEBUG_BITSTREAM;
        ASSERT_EQ(s.vps(), 0);
        LogCapture log;
        ASSERT_EQ(s.sps(f), 0);
        EXPECT_TRUE(log.contains("Invalid cropping offsets: 200/120/8/0\n")) << log.text();
        EXPECT_TRUE(log.contains("Displaying the whole video surface.\n"));
        EXPECT_TRUE(log.contains("coded wxh: 320x240; cropped wxh: 320x240"));
        const KRHEVCSPS *sps = s.ps.sps_list[0];
        // Both fields are unsigned, so a zero sum stands for two zero crops.
        EXPECT_EQ(sps->cropping_window.left + sps->cropping_window.right, 0u);
        EXPECT_EQ(sps->conformance_window.top, 0u);
    }
    {
        Store s;
        // Under this flag the bad window is an error and not a reason to fall back to the full
        // picture.
        s.avctx->err_detect = NX_EF_EXPLODE;
        ASSERT_EQ(s.vps(), 0);
        EXPECT_EQ(s.sps(f), NXERROR_INVALIDDATA);
    }
    // One sample less is a valid crop, in luma samples.
    f.win[1] = 59;
    Store s;
    ASSERT_EQ(s.vps(), 0);
    ASSERT_EQ(s.sps(f), 0);
    // 59 chroma units are 118 luma samples, and 200 + 118 = 318 leaves two columns of the 320. The
    // top crop of 4 units now survives as 8 rows.
    EXPECT_EQ(s.ps.sps_list[0]->cropping_window.right, 118u);
    EXPECT_EQ(s.ps.sps_list[0]->cropping_window.top, 8u);
}

// The log line keeps the original crops in luma samples, 4 x 2 = 8 on the right and 2 x 2 = 4 at
// the bottom, since both stored windows are cleared and no longer hold them.
TEST(HevcSps, IgnoreCropDiscardsTheConformanceWindow)
{
    SpsFields f;
    f.conf_win = true;
    f.win[1] = 4;
    f.win[3] = 2;
    Store s;
    s.avctx->flags2 = NX_CODEC_FLAG2_IGNORE_CROP;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    ASSERT_EQ(s.sps(f), 0);
    EXPECT_TRUE(log.contains(
        "discarding sps conformance window, original values are l:0 r:8 t:0 b:4\n"));
    EXPECT_EQ(s.ps.sps_list[0]->cropping_window.right, 0u);
    EXPECT_EQ(s.ps.sps_list[0]->conformance_window.bottom, 0u);
}

// Timing information written where the default display window flag
// belongs: the reading starts over from there.
TEST(HevcSps, ShiftedVuiTimingIsReadOnRetry)
{
    BitString v;
    v.append("000");  // aspect ratio, overscan, video signal
    v.append("0");    // chroma location
    v.append("000");
    v.append("1");    // timing_info_present_flag at the window flag's place
    // Taken as a window offset, these bits are 11 zeros, a one and 11 more zeros, the exp-Golomb
    // code for 2047, far beyond a 320 wide picture. With only 11 leading zeros the value also
    // stays clear of the twenty-zero pattern tested below. Read as timing, the pair gives
    // 26214400/1048576, or 25 fps.
    v.append(1u << 20, 32);
    v.append(25u << 20, 32);
    v.append("0");    // poc proportional
    v.append("0");    // hrd
    v.append("0");    // bitstream restriction
    SpsFields f;
    f.vui = v;
    Store s;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    ASSERT_EQ(s.sps(f), 0) << log.text();
    EXPECT_TRUE(log.contains("Retry got 26214400/1048576 fps\n")) << log.text();
    const KRHEVCSPS *sps = s.ps.sps_list[0];
    // The flag must be back at 0 after the retry, as the set bit belonged to the timing
    // information.
    EXPECT_EQ(sps->vui.default_display_window_flag, 0);
    EXPECT_EQ(sps->vui.vui_time_scale, 25u << 20);
}

// The second way to detect a missing window: a set flag followed by twenty zero bits. It is
// recognised before any offset is read, so no retry is logged.
TEST(HevcSps, TwentyZeroPatternIsAMissingWindow)
{
    BitString v;
    v.append("0000000");
    v.append("1");
    // 1001 needs 10 bits, so its 32-bit field opens with 22 zeros and the pattern matches.
    v.append(1001, 32);
    v.append(30000, 32);
    v.append("000");
    SpsFields f;
    f.vui = v;
    Store s;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    ASSERT_EQ(s.sps(f), 0);
    EXPECT_TRUE(log.contains("Invalid default display window\n"));
    EXPECT_FALSE(log.contains("Retry"));
    // The exact value shows that the timing was read from the right bit, with the set flag taken
    // as its present flag.
    EXPECT_EQ(s.ps.sps_list[0]->vui.vui_num_units_in_tick, 1001u);
}

TEST(HevcSps, EarlyEndIsReportedAsOverread)
{
    BitString b = sps_bits(SpsFields{});
    BitString cut;
    // Copies all but the last three bits one at a time. The parser has to run exactly those three
    // bits past the end, which is the number in the message.
    for (size_t i = 0; i < b.size() - 3; i++)
        cut.append(b.bit(i), 1);
    Store s;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    EXPECT_EQ(s.sps(cut), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Overread SPS by 3 bits\n")) << log.text();
}

TEST(HevcSps, RangeAndScreenContentExtensions)
{
    SpsFields f;
    f.profile_idc = 9;
    f.chroma_format_idc = 3;
    BitString e;
    // Only the range and SCC extensions are flagged, so their data follow each other directly,
    // with nothing in between for multilayer or 3D.
    e.append("1001");  // range, multilayer, 3D, SCC
    e.append("0000");
    // In order: rotation, context, implicit RDPCM (off), explicit RDPCM, three flags left off,
    // then persistent Rice and bypass alignment. The last one logs "not yet implemented", yet the
    // SPS is still accepted.
    e.append("110100011"); // range extension flags
    e.append("1");     // sps_curr_pic_ref_enabled_flag
    e.append("1");     // palette_mode_enabled_flag
    e.append_ue(63);
    e.append_ue(64);
    e.append("1");
    // The count is coded minus one.
    e.append_ue(1);    // two initializers
    // 4:4:4 has three components, each with its own run of initializers, written at the 8-bit
    // sample depth. The values encode their position: component 2, entry 1 is 100 + 20 + 1 = 121,
    // so swapped indices would show up.
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 2; i++)
            e.append((uint64_t)(100 + 10 * c + i), 8);
    // Motion vector resolution control in two bits, then the flag that disables intra boundary
    // filtering.
    e.append(2, 2);
    e.append("1");
    f.extension = e;
    Store s;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    ASSERT_EQ(s.sps(f), 0) << log.text();
    const KRHEVCSPS *sps = s.ps.sps_list[0];
    EXPECT_TRUE(sps->transform_skip_rotation_enabled_flag);
    EXPECT_TRUE(sps->transform_skip_context_enabled_flag);
    EXPECT_FALSE(sps->implicit_rdpcm_enabled_flag);
    EXPECT_TRUE(sps->explicit_rdpcm_enabled_flag);
    EXPECT_TRUE(sps->persistent_rice_adaptation_enabled_flag);
    EXPECT_TRUE(sps->cabac_bypass_alignment_enabled_flag);
    EXPECT_TRUE(log.contains("cabac_bypass_alignment_enabled_flag not yet implemented\n"));
    EXPECT_EQ(sps->palette_max_size, 63);
    EXPECT_EQ(sps->delta_palette_max_predictor_size, 64);
    EXPECT_EQ(sps->sps_num_palette_predictor_initializers, 2);
    EXPECT_EQ(sps->sps_palette_predictor_initializer[2][1], 121);
    EXPECT_EQ(sps->motion_vector_resolution_control_idc, 2);
    EXPECT_TRUE(sps->intra_boundary_filtering_disabled_flag);
}

TEST(HevcSps, SecondLayerTakesTheRepresentationFormatOfTheVps)
{
    // A layer-1 SPS on a single-layer VPS is ignored.
    BitString b;
    // VPS id 0, then 7 in the three-bit sub-layer field, which in a layer above 0 marks an SPS
    // that leaves its format to the VPS extension, then SPS id 1. Nothing more is written, because
    // the refusal comes at this point.
    b.append(0, 4);
    b.append(7, 3);
    b.append_ue(1);
    Store s;
    ASSERT_EQ(s.vps(), 0);
    LogCapture log;
    // The result is ENOSYS and not NXERROR_INVALIDDATA: the syntax is legal but unsupported.
    EXPECT_EQ(s.sps(b, 1), NXERROR(ENOSYS));
    EXPECT_TRUE(log.contains("SPS 1 references an unsupported VPS extension. Ignoring\n"));
}

} // namespace
