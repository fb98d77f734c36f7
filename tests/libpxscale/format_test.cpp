/*
 * Checks how a frame's tags and side data become a PXFormat record, which formats and colour ids
 * are accepted, how unspecified colour properties are filled in, and which range matrix a format
 * gets. The record tests turn a RecordCase row into a frame with make_frame, run it through
 * pxs_format_from_frame and compare the result with the row's want_ values. Later tests pick rows
 * of the same table by index, so the order of kRecords matters. The frames carry tags and side
 * data but no planes, as nothing here reads pixels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/hdr_dynamic_metadata.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/video_side_data.h"
#include "libpxscale/format.h"
#include "libpxscale/pxscale.h"

namespace {

// nx_frame_free takes the address of the pointer; f is the deleter's own copy, so passing &f is
// enough.
struct FrameDeleter {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using Frame = std::unique_ptr<NXFrame, FrameDeleter>;

// Selects the side data make_frame attaches. For the inverted, no-denominator and zero kinds the
// table expects the same luminances and peak as without side data.
enum SideData { kNone, kMastering, kMasteringInverted, kMasteringNoDen, kHdrPlus, kHdrPlusZero };

// One input frame and the record expected from it. Rows are filled by position, so a new member
// needs a value at the same place in each row of kRecords. want_h0 and want_h1 are the heights of
// field 0 and field 1.
struct RecordCase {
    const char *name;
    NXPixelFormat format;
    int range, matrix, prim, trc, chroma_loc;
    int height;
    bool interlaced;
    SideData side;
    // Expected.
    int want_range, want_matrix, want_prim, want_trc, want_loc;
    int want_h0, want_h1;
    NXRational want_min, want_max;
    NXRational want_peak;
};

// Builds a frame from the input half of a row. The tags are plain ints cast to their enums, the
// width is fixed at 64, and no buffers are allocated.
Frame make_frame(const RecordCase &t)
{
    Frame f(nx_frame_alloc());
    f->format = t.format;
    f->width = 64;
    f->height = t.height;
    f->color_range = NXColorRange(t.range);
    f->colorspace = NXColorSpace(t.matrix);
    f->color_primaries = NXColorPrimaries(t.prim);
    f->color_trc = NXColorTransferCharacteristic(t.trc);
    f->chroma_location = NXChromaLocation(t.chroma_loc);
    if (t.interlaced)
        f->flags |= NX_FRAME_FLAG_INTERLACED;
    if (t.side == kMastering) {
        NXMasteringDisplayMetadata *m = nx_mastering_display_metadata_create_side_data(f.get());
        m->has_luminance = 1;
        m->min_luminance = {5, 1000};
        m->max_luminance = {1000, 1};
    } else if (t.side == kMasteringInverted || t.side == kMasteringNoDen) {
        // Both kinds set has_luminance, so the values themselves must be turned down: 2000/1 to
        // 100/1 has its minimum above its maximum, and 0/0 with 1000/0 has no usable denominator.
        // The expected maxima stay at 203 and 1000, as for rows of the same transfer without side
        // data.
        NXMasteringDisplayMetadata *m = nx_mastering_display_metadata_create_side_data(f.get());
        m->has_luminance = 1;
        m->min_luminance = t.side == kMasteringNoDen ? NXRational{0, 0} : NXRational{2000, 1};
        m->max_luminance = t.side == kMasteringNoDen ? NXRational{1000, 0} : NXRational{100, 1};
    } else if (t.side == kHdrPlus || t.side == kHdrPlusZero) {
        NXDynamicHDRPlus *h = nx_dynamic_hdr_plus_create_side_data(f.get());
        h->application_version = 1;
        h->num_windows = 1;
        // With one value in every channel, weights that add up to one cannot change the result:
        // 1/10 of the 10000 maximum is the expected peak of 1000. For 0/1 the expected peak is
        // 0/0.
        const NXRational v = t.side == kHdrPlus ? NXRational{1, 10} : NXRational{0, 1};
        for (NXRational &m : h->params[0].maxscl)
            m = v;
        h->params[0].average_maxrgb = {1, 100};
    }
    return f;
}

// Compares by value, so 5/1000 equals 1/200 (5 * 200 == 1 * 1000).
bool q_eq(NXRational a, NXRational b)
{
    // Zero denominators are compared member by member. Cross multiplication would make 0/0 equal
    // to anything, since 0 * b.den == b.num * 0 always holds, and the kQ00 peaks would then match
    // any result.
    if (!a.den || !b.den)
        return a.num == b.num && a.den == b.den;
    // The 64-bit products keep large factors, such as 10000 * 1000000, from overflowing int.
    return int64_t(a.num) * b.den == int64_t(b.num) * a.den;
}

class PXFormatRecord : public ::testing::TestWithParam<RecordCase> {};

// Checks the record of field 0 in full and that of field 1 for its height, the one value that has
// a separate expectation per field.
TEST_P(PXFormatRecord, DerivedFromFrame)
{
    const RecordCase &t = GetParam();
    Frame f = make_frame(t);
    const PXFormat r0 = pxs_format_from_frame(f.get(), 0);
    EXPECT_EQ(t.format, r0.format);
    EXPECT_EQ(NX_PIX_FMT_NONE, r0.hw_format);
    // Pointers are compared here: the record must refer to the library's own descriptor entry, not
    // to a copy.
    EXPECT_EQ(nx_pix_fmt_desc_get(t.format), r0.descriptor);
    EXPECT_EQ(t.want_range, r0.range);
    EXPECT_EQ(t.want_matrix, r0.matrix);
    EXPECT_EQ(t.want_prim, r0.colour.prim);
    EXPECT_EQ(t.want_trc, r0.colour.trc);
    EXPECT_EQ(t.want_loc, r0.chroma_location);
    EXPECT_EQ(t.interlaced ? 1 : 0, r0.interlaced);
    EXPECT_EQ(t.want_h0, r0.height);
    EXPECT_TRUE(q_eq(t.want_min, r0.colour.min_luminance))
        << r0.colour.min_luminance.num << "/" << r0.colour.min_luminance.den;
    EXPECT_TRUE(q_eq(t.want_max, r0.colour.max_luminance))
        << r0.colour.max_luminance.num << "/" << r0.colour.max_luminance.den;
    EXPECT_TRUE(q_eq(t.want_peak, r0.colour.scene_peak))
        << r0.colour.scene_peak.num << "/" << r0.colour.scene_peak.den;
    // For 481 interlaced lines, field 0 has (481 + 1) / 2 = 241 lines and field 1 has 481 / 2 =
    // 240. Progressive rows expect the full height for both.
    const PXFormat r1 = pxs_format_from_frame(f.get(), 1);
    EXPECT_EQ(t.want_h1, r1.height);
}

constexpr NXRational kQ00 = {0, 0};
// Rows 0, 6, 7 and 11 are used by index below, so new rows belong at the end. Some formats
// override their tags: limited yuvj420p and gray become full (1 to 2), rgb24 tagged with matrix 1
// gets 0, and xyz12le gets primaries 1 and transfer 17. The expected maximum follows the transfer,
// 10000 for 16, 1000 for 18 and otherwise 203, unless valid mastering data replaces it. The
// minimum is 0/1 throughout, even for pq_mastering with its 5/1000.
const RecordCase kRecords[] = {
    {"yuv420p_full_stays", NX_PIX_FMT_YUV420P, 2, 1, 1, 1, 1, 32, false, kNone, 2, 1, 1, 1, 1, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"yuvj420p_limited_is_full", NX_PIX_FMT_YUVJ420P, 1, 1, 1, 1, 1, 32, false, kNone, 2, 1, 1, 1, 1, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"gray_limited_is_full", NX_PIX_FMT_GRAY, 1, 1, 1, 13, 0, 32, false, kNone, 2, 2, 2, 13, 0, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"grayf32le_unspecified", NX_PIX_FMT_GRAYF32LE, 2, 1, 1, 1, 0, 32, false, kNone, 0, 2, 2, 1, 0, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"rgb24_matrix_rgb", NX_PIX_FMT_RGB24, 1, 1, 1, 1, 3, 32, false, kNone, 2, 0, 1, 1, 0, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"xyz12le", NX_PIX_FMT_XYZ12LE, 0, 5, 5, 5, 0, 32, false, kNone, 0, 2, 1, 17, 0, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"interlaced_481", NX_PIX_FMT_YUV420P, 1, 1, 1, 1, 1, 481, true, kNone, 1, 1, 1, 1, 1, 241, 240, {0, 1}, {203, 1}, kQ00},
    {"pq_plain", NX_PIX_FMT_YUV420P10LE, 1, 9, 9, 16, 2, 32, false, kNone, 1, 9, 9, 16, 2, 32, 32, {0, 1}, {10000, 1}, kQ00},
    {"pq_mastering", NX_PIX_FMT_YUV420P10LE, 1, 9, 9, 16, 2, 32, false, kMastering, 1, 9, 9, 16, 2, 32, 32, {0, 1}, {1000, 1}, kQ00},
    {"hlg", NX_PIX_FMT_YUV420P10LE, 1, 9, 9, 18, 2, 32, false, kNone, 1, 9, 9, 18, 2, 32, 32, {0, 1}, {1000, 1}, kQ00},
    {"srgb", NX_PIX_FMT_RGB24, 2, 0, 1, 13, 0, 32, false, kNone, 2, 0, 1, 13, 0, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"hdr10plus_bt709", NX_PIX_FMT_YUV420P10LE, 1, 1, 9, 16, 2, 32, false, kHdrPlus, 1, 1, 9, 16, 2, 32, 32, {0, 1}, {10000, 1}, {1000, 1}},
    {"hdr10plus_zero", NX_PIX_FMT_YUV420P10LE, 1, 1, 9, 16, 2, 32, false, kHdrPlusZero, 1, 1, 9, 16, 2, 32, 32, {0, 1}, {10000, 1}, kQ00},
    // Mastering luminance no display can have leaves the defaults.
    {"mastering_min_above_max", NX_PIX_FMT_YUV420P10LE, 1, 1, 1, 1, 2, 32, false, kMasteringInverted, 1, 1, 1, 1, 2, 32, 32, {0, 1}, {203, 1}, kQ00},
    {"mastering_no_denominator", NX_PIX_FMT_YUV420P10LE, 1, 9, 9, 18, 2, 32, false, kMasteringNoDen, 1, 9, 9, 18, 2, 32, 32, {0, 1}, {1000, 1}, kQ00},
};

// GoogleTest needs unique names of letters, digits and underscores, which limits what the name
// column may hold.
INSTANTIATE_TEST_SUITE_P(Cases, PXFormatRecord, ::testing::ValuesIn(kRecords),
                         [](const auto &info) { return std::string(info.param.name); });

// Two frames count as the same format when they differ in scene brightness or in where the pixels
// live, but not when the transfer differs.
TEST(PXFormatRecord, SameFormatIgnoresSceneValuesAndHardware)
{
    const RecordCase &base = kRecords[11];
    Frame a = make_frame(base), b = make_frame(base);
    NXDynamicHDRPlus *h = reinterpret_cast<NXDynamicHDRPlus *>(
        nx_frame_get_side_data(b.get(), NX_FRAME_DATA_DYNAMIC_HDR_PLUS)->data);
    // Raises one channel of b from 1/10 to 1/2 while a keeps its value, so the scene data now
    // differs.
    h->params[0].maxscl[0] = {1, 2};
    EXPECT_EQ(1, pxs_frames_same_format(a.get(), b.get()));

    // A hardware frame whose software format matches.
    NXBufferRef *hw = nx_buffer_allocz(sizeof(NXHWFramesContext));
    ASSERT_NE(nullptr, hw);
    reinterpret_cast<NXHWFramesContext *>(hw->data)->sw_format = base.format;
    // The frame takes over this reference; the test does not unref it.
    b->hw_frames_ctx = hw;
    b->format = NX_PIX_FMT_VULKAN;
    const PXFormat rb = pxs_format_from_frame(b.get(), 0);
    EXPECT_EQ(base.format, rb.format);
    EXPECT_EQ(NX_PIX_FMT_VULKAN, rb.hw_format);
    // Vulkan is refused as a hardware format, yet the comparison below still succeeds: support and
    // sameness are separate questions.
    EXPECT_EQ(0, pxs_test_hw_format(rb.hw_format));
    EXPECT_EQ(1, pxs_frames_same_format(a.get(), b.get()));

    b->color_trc = NXCOL_TRC_ARIB_STD_B67;
    EXPECT_EQ(0, pxs_frames_same_format(a.get(), b.get()));
}

// Starts from the 481-line row and changes the height so that field 0 alone cannot tell the frames
// apart, which forces the comparison to look at field 1.
TEST(PXFormatRecord, InterlacedSecondFieldCompared)
{
    RecordCase t = kRecords[6];
    Frame a = make_frame(t), b = make_frame(t);
    EXPECT_EQ(1, pxs_frames_same_format(a.get(), b.get()));
    EXPECT_EQ(1, pxs_test_frame(a.get(), 1));
    b->height = 482;  // field 0 stays 241, field 1 becomes 241
    EXPECT_EQ(0, pxs_frames_same_format(a.get(), b.get()));
}

TEST(PXFormatSupport, TableBits)
{
    struct Row {
        NXPixelFormat f;
        int in, out, endian;
    };
    // The columns are input, output and endianness conversion. The last two rows check that ids
    // outside the table give 0.
    const Row rows[] = {
        {NX_PIX_FMT_YUV420P, 1, 1, 0},   {NX_PIX_FMT_PAL8, 1, 0, 0},
        {NX_PIX_FMT_RGB4, 0, 1, 0},      {NX_PIX_FMT_XYZ12LE, 1, 1, 1},
        {NX_PIX_FMT_RGBA64BE, 1, 1, 1},  {NX_PIX_FMT_VULKAN, 0, 0, 0},
        {NX_PIX_FMT_GBRP12MSBLE, 1, 1, 0}, {NX_PIX_FMT_RGBF32LE, 1, 0, 0},
        {NX_PIX_FMT_OHCODEC, 0, 0, 0},   {NX_PIX_FMT_NONE, 0, 0, 0},
        {NXPixelFormat(100000), 0, 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.in, pxs_is_supported_input(r.f)) << r.f;
        EXPECT_EQ(r.out, pxs_is_supported_output(r.f)) << r.f;
        EXPECT_EQ(r.endian, pxs_is_supported_endianness_conversion(r.f)) << r.f;
        // pxs_test_format must agree with the separate queries, with 0 selecting input and 1
        // output.
        EXPECT_EQ(r.in, pxs_test_format(r.f, 0));
        EXPECT_EQ(r.out, pxs_test_format(r.f, 1));
    }
    int in = 0, out = 0;
    for (int f = 0; f < NX_PIX_FMT_NB; f++) {
        in += pxs_is_supported_input(NXPixelFormat(f));
        out += pxs_is_supported_output(NXPixelFormat(f));
    }
    // The totals, 232 inputs and 204 outputs, cover every id below NX_PIX_FMT_NB, so changing the
    // support of a format means updating them.
    EXPECT_EQ(6 + 196 + 30, in);
    EXPECT_EQ(6 + 196 + 2, out);
}

TEST(PXFormatSupport, ColourTests)
{
    for (int m : {0, 1, 2, 4, 5, 6, 7, 9})
        EXPECT_EQ(1, pxs_test_colour_matrix(m, 0)) << m;
    for (int m : {3, 8, 10, 11, 14, -1})
        EXPECT_EQ(0, pxs_test_colour_matrix(m, 1)) << m;
    // 256 is accepted while 255 and 257 are not, so a plain range check would not pass.
    for (int p : {1, 2, 4, 9, 12, 22, 256})
        EXPECT_EQ(1, pxs_test_primaries(p, 0)) << p;
    // 13 to 21 are reserved ids without chromaticities.
    for (int p : {0, 3, 13, 21, 23, 255, 257, -1})
        EXPECT_EQ(0, pxs_test_primaries(p, 1)) << p;
    for (int dir : {0, 1}) {
        for (int t : {1, 2, 4, 8, 13, 16, 18})
            EXPECT_EQ(1, pxs_test_transfer(t, dir)) << t;
        for (int t : {0, 3, 9, 10, 19, 256})
            EXPECT_EQ(0, pxs_test_transfer(t, dir)) << t;
    }
}

// Each bad record is a fresh copy of a valid one with a single member changed, so a refusal can be
// put down to that member.
TEST(PXFormatSupport, RecordTestStopsAtTheFirstFailure)
{
    RecordCase t = kRecords[0];
    Frame f = make_frame(t);
    PXFormat r = pxs_format_from_frame(f.get(), 0);
    EXPECT_EQ(1, pxs_test_format_record(&r, 1));
    PXFormat bad = r;
    bad.width = 0;
    EXPECT_EQ(0, pxs_test_format_record(&bad, 1));
    bad = r;
    bad.chroma_location = 7;
    EXPECT_EQ(0, pxs_test_format_record(&bad, 1));
    bad = r;
    bad.range = 3;
    EXPECT_EQ(0, pxs_test_format_record(&bad, 1));
    bad = r;
    // PAL8 can be read but not written, as in TableBits, so the same record fails as output and
    // passes as input.
    bad.format = NX_PIX_FMT_PAL8;
    EXPECT_EQ(0, pxs_test_format_record(&bad, 1));
    EXPECT_EQ(1, pxs_test_format_record(&bad, 0));
}

// The return value tells whether anything had to be filled in: 1 for the first two pairs, 0 for a
// pair that is already complete.
TEST(PXFormatColour, InferFillsUnspecified)
{
    Frame f = make_frame(kRecords[7]);  // BT.2020 PQ
    PXColorProps src = pxs_format_from_frame(f.get(), 0).colour;
    // Zeroing is not enough, because id 0 is one that the primaries and transfer tests refuse; the
    // unspecified ids are set by hand.
    PXColorProps dst{};
    dst.prim = NXCOL_PRI_UNSPECIFIED;
    dst.trc = NXCOL_TRC_UNSPECIFIED;
    EXPECT_EQ(1, pxs_color_props_infer(&src, &dst));
    EXPECT_EQ(NXCOL_PRI_BT709, dst.prim);
    EXPECT_EQ(NXCOL_TRC_BT709, dst.trc);
    EXPECT_TRUE(q_eq({0, 1}, dst.min_luminance));
    EXPECT_TRUE(q_eq({203, 1}, dst.max_luminance));
    EXPECT_TRUE(q_eq({64, 100}, dst.primaries_xy[0][0]));  // BT.709 red x
    EXPECT_EQ(NXCOL_PRI_BT2020, src.prim);

    // A classic source is copied; both unspecified transfers become BT.709.
    PXColorProps a{}, b{};
    a.prim = NXCOL_PRI_SMPTE170M;
    a.trc = NXCOL_TRC_UNSPECIFIED;
    b.prim = NXCOL_PRI_UNSPECIFIED;
    b.trc = NXCOL_TRC_UNSPECIFIED;
    // Both arguments may be written: b takes its primaries from a, while a has its own unspecified
    // transfer replaced.
    EXPECT_EQ(1, pxs_color_props_infer(&a, &b));
    EXPECT_EQ(NXCOL_PRI_SMPTE170M, b.prim);
    EXPECT_EQ(NXCOL_TRC_BT709, a.trc);
    EXPECT_EQ(NXCOL_TRC_BT709, b.trc);

    PXColorProps c = src, d = src;
    EXPECT_EQ(0, pxs_color_props_infer(&c, &d));
}

// Expected scale on the diagonal and offset in the last column, one entry for each of the four
// rows.
struct MatrixCase {
    const char *name;
    NXPixelFormat format;
    int range, matrix;
    int diag[4];
    int offset[4];
    bool incomplete;
};

class PXFormatRangeMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(PXFormatRangeMatrix, DiagonalAndOffsets)
{
    const MatrixCase &t = GetParam();
    PXFormat fmt{};
    fmt.format = t.format;
    fmt.descriptor = nx_pix_fmt_desc_get(t.format);
    fmt.range = t.range;
    fmt.matrix = t.matrix;
    uint8_t incomplete = 0;
    const PXRangeMatrix r = pxs_format_range_matrix(&fmt, &incomplete);
    // The mask has one bit per entry that differs from identity, at 5 * row + column. For
    // yuv420p_limited the scales set bits 0, 6 and 12 and the offsets bits 4, 9 and 14, giving
    // 0x5251.
    uint32_t mask = 0;
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(q_eq({t.diag[i], 1}, r.m[i][i])) << "row " << i << ": " << r.m[i][i].num;
        EXPECT_TRUE(q_eq({t.offset[i], 1}, r.m[i][4])) << "row " << i << ": " << r.m[i][4].num;
        for (int j = 0; j < 4; j++) {
            if (j != i) {
                EXPECT_EQ(0, r.m[i][j].num);
            }
        }
        if (t.diag[i] != 1)
            mask |= 1u << (5 * i + i);
        if (t.offset[i])
            mask |= 1u << (5 * i + 4);
    }
    EXPECT_EQ(mask, r.mask);
    EXPECT_EQ(t.incomplete ? 1 : 0, incomplete);
}

// Limited values grow with depth: at 10 bits 219 * 4 = 876 and 16 * 4 = 64. Full range uses 2^bits
// - 1, so rgb565le has 31, 63, 31. monow maps x to 1 - x. An unspecified YUV range gives the
// limited numbers but reports them as incomplete.
const MatrixCase kMatrices[] = {
    {"yuv420p_limited", NX_PIX_FMT_YUV420P, 1, 1, {219, 224, 224, 1}, {16, 128, 128, 0}, false},
    {"yuv420p_unspecified", NX_PIX_FMT_YUV420P, 0, 1, {219, 224, 224, 1}, {16, 128, 128, 0}, true},
    {"yuv420p10_limited", NX_PIX_FMT_YUV420P10LE, 1, 9, {876, 896, 896, 1}, {64, 512, 512, 0}, false},
    {"yuv420p10_full", NX_PIX_FMT_YUV420P10LE, 2, 9, {1023, 1023, 1023, 1}, {0, 512, 512, 0}, false},
    {"yuva420p_full", NX_PIX_FMT_YUVA420P, 2, 1, {255, 255, 255, 255}, {0, 128, 128, 0}, false},
    {"rgb565le", NX_PIX_FMT_RGB565LE, 2, 0, {31, 63, 31, 1}, {0, 0, 0, 0}, false},
    {"ya8_full", NX_PIX_FMT_YA8, 2, 2, {255, 1, 1, 255}, {0, 0, 0, 0}, false},
    {"gray_limited", NX_PIX_FMT_GRAY, 1, 2, {219, 1, 1, 1}, {16, 0, 0, 0}, false},
    {"monow", NX_PIX_FMT_MONOW, 2, 2, {-1, 1, 1, 1}, {1, 0, 0, 0}, false},
    {"grayf32le", NX_PIX_FMT_GRAYF32LE, 0, 2, {1, 1, 1, 1}, {0, 0, 0, 0}, false},
    {"xyz12le", NX_PIX_FMT_XYZ12LE, 0, 2, {4095, 4095, 4095, 1}, {0, 0, 0, 0}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PXFormatRangeMatrix, ::testing::ValuesIn(kMatrices),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
