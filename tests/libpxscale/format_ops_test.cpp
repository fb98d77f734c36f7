/*
 * Checks how pixel format records are turned into lists of scaler operations, and what those lists
 * compute. Most tests build a list through four steps that must run in order, read, decode, encode
 * and write, each appending to the same list. The result is then compared as text, one string per
 * op, or run on exact rationals so that rounding and scaling can be checked without float error.
 * Other tests look at single ops, such as the dither matrix or a colour matrix, or at the error
 * code a step returns. Table-driven fixtures hold one row per format or setting, so a new case
 * usually needs only a new row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libpxscale/format_ops.h"
#include "tests/libpxscale/ops_lists.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/param_name.h"

namespace {

using namespace pxs_ops_test;

// The defaults describe full-range RGB with a BT.709 transfer, so a test names only the fields it
// is about. YUV records have to pass their own matrix and usually a range, because the defaults
// would tag them as RGB.
PXFormat rec(NXPixelFormat f, int matrix = NXCOL_SPC_RGB, int range = NXCOL_RANGE_JPEG,
             int trc = NXCOL_TRC_BT709)
{
    PXFormat r{};
    r.width = r.height = 16;
    r.format = f;
    r.hw_format = NX_PIX_FMT_NONE;
    r.descriptor = nx_pix_fmt_desc_get(f);
    r.matrix = matrix;
    r.range = range;
    r.colour.prim = 1;
    r.colour.trc = trc;
    return r;
}

// Options as the graph hands them over.
struct Opts {
    pxs_test::Ctx ctx = pxs_test::make_ctx();
    // Everything except these two fields keeps the value make_ctx() gives it. build() receives the
    // raw pointer from ctx.get(), so the Opts object has to stay alive across that call.
    Opts(int dither = PXS_DITHER_AUTO, unsigned flags = 0)
    {
        ctx->dither = dither;
        ctx->flags = flags;
    }
};

// Read, decode, encode and write, stopping at the first failure.
int build(const PXFormat &src, const PXFormat &dst, const PXScaler *opts, ListPtr *out,
          uint8_t *incomplete = nullptr)
{
    // Lets callers that don't care about guessed colour properties leave the argument out while
    // the steps still get a byte to write to.
    uint8_t dummy = 0;
    if (!incomplete)
        incomplete = &dummy;
    // The list goes into the caller's pointer before any step runs, so after a failure the caller
    // owns the partly built list. reset() also releases a list left from an earlier build, which
    // lets a test reuse one ListPtr.
    out->reset(pxs_ops_list_alloc());
    PXOpList *l = out->get();
    // A negative code skips all later steps and is returned unchanged, so a test sees the error of
    // the first step that failed.
    int ret = pxs_ops_read_format(l, &src);
    if (ret >= 0)
        ret = pxs_ops_decode_colors(opts, PXS_PIXEL_F32, l, &src, incomplete);
    if (ret >= 0)
        ret = pxs_ops_encode_colors(opts, PXS_PIXEL_F32, l, &src, &dst, incomplete);
    if (ret >= 0)
        ret = pxs_ops_write_format(l, &dst);
    return ret;
}

// Runs the list on exact values: x holds the elements a READ produces.
void evaluate(const PXOpList *l, NXRational x[4])
{
    // The values are changed in place, and the READ op is applied like the others, so x starts as
    // raw elements in memory order and ends as the elements that would be written. A denominator
    // of 0 marks an element that holds no value.
    for (int i = 0; i < l->num_ops; i++)
        pxs_apply_op_q(&l->ops[i], x);
}

// ------------------------------------------------------------ layouts

struct LayoutCase {
    const char *name;
    NXPixelFormat format;
    int ret;
    // elems counts the elements read per step and frac is the log2 of the pixels sharing one
    // element: monow has frac 3 (8 pixels in a byte), rgb4 has frac 1 (two 4-bit pixels in a
    // byte).
    int elems, frac, packed;
    // Entry i names the component stored in element i. For ya8, {0, 3, 1, 2} says that element 1
    // is alpha, component 3. Writing uses this order directly and reading uses its inverse.
    uint8_t swizzle[4];
    // Bit widths inside one element, from the most significant field down, such as 5, 6, 5 for
    // rgb565. It is all zero when each component has an element of its own.
    uint8_t pattern[4];
    // Unused low bits below the value: 10 bits held at the top of 16 give 6, and 12 bits give 4.
    int shift;
    // The two types differ for bit-packed formats: rgb565 is read as one u16, but each unpacked
    // field fits a u8.
    PXPixelType component, element;
};

// The trailing underscore keeps the fixture's name apart from the PXFormatLayout struct that the
// test body declares.
class PXFormatLayout_ : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PXFormatLayout_, Fields)
{
    const LayoutCase &c = GetParam();
    const PXFormat f = rec(c.format);
    PXFormatLayout l{};
    ASSERT_EQ(c.ret, pxs_format_op_layout(&f, &l));
    // Rejected formats have no layout to compare, and their rows leave the remaining fields zero.
    if (c.ret < 0)
        return;
    EXPECT_EQ(c.elems, l.elems);
    EXPECT_EQ(c.frac, l.frac);
    EXPECT_EQ(c.packed, l.packed);
    // The entries are cast to int for the failure message because a stream would print uint8_t
    // values as characters.
    EXPECT_EQ(0, std::memcmp(c.swizzle, l.swizzle, 4))
        << int(l.swizzle[0]) << int(l.swizzle[1]) << int(l.swizzle[2]) << int(l.swizzle[3]);
    EXPECT_EQ(0, std::memcmp(c.pattern, l.pattern, 4));
    EXPECT_EQ(c.shift, l.shift);
    EXPECT_EQ(c.component, l.component_type);
    EXPECT_EQ(c.element, l.element_type);
}

constexpr PXPixelType U8 = PXS_PIXEL_U8, U16 = PXS_PIXEL_U16, U32 = PXS_PIXEL_U32,
                      F32 = PXS_PIXEL_F32;

// Both outcomes of rejection are covered: real formats that this layout cannot express return -95,
// while the absence of a format returns -22.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXFormatLayout_,
    ::testing::Values(
        LayoutCase{"rgb24", NX_PIX_FMT_RGB24, 0, 3, 0, 1, {0, 1, 2, 3}, {}, 0, U8, U8},
        LayoutCase{"bgr24", NX_PIX_FMT_BGR24, 0, 3, 0, 1, {2, 1, 0, 3}, {}, 0, U8, U8},
        LayoutCase{"argb", NX_PIX_FMT_ARGB, 0, 4, 0, 1, {3, 0, 1, 2}, {}, 0, U8, U8},
        LayoutCase{"gbrp", NX_PIX_FMT_GBRP, 0, 3, 0, 0, {1, 2, 0, 3}, {}, 0, U8, U8},
        LayoutCase{"gbrap16be", NX_PIX_FMT_GBRAP16BE, 0, 4, 0, 0, {1, 2, 0, 3}, {}, 0, U16, U16},
        LayoutCase{"gray", NX_PIX_FMT_GRAY, 0, 1, 0, 1, {0, 1, 2, 3}, {}, 0, U8, U8},
        LayoutCase{"ya8", NX_PIX_FMT_YA8, 0, 2, 0, 1, {0, 3, 1, 2}, {}, 0, U8, U8},
        LayoutCase{"gray10le", NX_PIX_FMT_GRAY10LE, 0, 1, 0, 1, {0, 1, 2, 3}, {}, 0, U16, U16},
        LayoutCase{"yuv444p10msble", NX_PIX_FMT_YUV444P10MSBLE, 0, 3, 0, 0, {0, 1, 2, 3}, {}, 6,
                   U16, U16},
        LayoutCase{"gbrpf32le", NX_PIX_FMT_GBRPF32LE, 0, 3, 0, 0, {1, 2, 0, 3}, {}, 0, F32, F32},
        LayoutCase{"monow", NX_PIX_FMT_MONOW, 0, 1, 3, 0, {0, 1, 2, 3}, {}, 0, U8, U8},
        LayoutCase{"rgb4", NX_PIX_FMT_RGB4, 0, 1, 1, 1, {0, 1, 2, 3}, {1, 2, 1, 0}, 0, U8, U8},
        LayoutCase{"bgr8", NX_PIX_FMT_BGR8, 0, 1, 0, 1, {2, 1, 0, 3}, {2, 3, 3, 0}, 0, U8, U8},
        LayoutCase{"rgb565le", NX_PIX_FMT_RGB565LE, 0, 1, 0, 1, {0, 1, 2, 3}, {5, 6, 5, 0}, 0,
                   U8, U16},
        LayoutCase{"x2rgb10le", NX_PIX_FMT_X2RGB10LE, 0, 1, 0, 1, {3, 0, 1, 2}, {2, 10, 10, 10},
                   0, U16, U32},
        LayoutCase{"v30xle", NX_PIX_FMT_V30XLE, 0, 1, 0, 1, {2, 0, 1, 3}, {10, 10, 10, 2}, 0,
                   U16, U32},
        LayoutCase{"rgb0", NX_PIX_FMT_RGB0, 0, 4, 0, 1, {0, 1, 2, 3}, {}, 0, U8, U8},
        LayoutCase{"0bgr", NX_PIX_FMT_0BGR, 0, 4, 0, 1, {3, 2, 1, 0}, {}, 0, U8, U8},
        LayoutCase{"xv36le", NX_PIX_FMT_XV36LE, 0, 4, 0, 1, {1, 0, 2, 3}, {}, 4, U16, U16},
        LayoutCase{"yuv420p", NX_PIX_FMT_YUV420P, -95},
        LayoutCase{"nv12", NX_PIX_FMT_NV12, -95},
        LayoutCase{"nv24", NX_PIX_FMT_NV24, -95},
        LayoutCase{"rgbaf16le", NX_PIX_FMT_RGBAF16LE, -95},
        LayoutCase{"gray32le", NX_PIX_FMT_GRAY32LE, -95},
        LayoutCase{"pal8", NX_PIX_FMT_PAL8, -95},
        LayoutCase{"xyz12le", NX_PIX_FMT_XYZ12LE, -95},
        LayoutCase{"bayer", NX_PIX_FMT_BAYER_RGGB8, -95},
        LayoutCase{"none", NX_PIX_FMT_NONE, -22}),
    nxtest::NameFrom<&LayoutCase::name>());

// ------------------------------------------------------------ sequences

TEST(PXFormatOps, Rgb24ToBgr0Sequence)
{
    Opts opts;
    ListPtr l;
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_RGB24), rec(NX_PIX_FMT_BGR0), opts.ctx.get(), &l));
    // The first LINEAR decodes to 0..1 and the second encodes to 0..255; they stay separate
    // because nothing here optimises the list. The clamps come after dithering, since the added
    // offset can push a value past the range, and before the conversion to u8. MIN skips component
    // 3 because the destination has no alpha, and the byte is cleared to 0 instead.
    const std::vector<std::string> want = {
        "READ u8 3 packed >> 0",
        "SWIZZLE u8 0123",
        "CLEAR u8 {_ _ _ 0}",
        "CONVERT u8 -> f32",
        "LINEAR f32",
        "LINEAR f32",
        "DITHER f32 16 {0 3 2 5}",
        "MAX f32 {0 0 0 0}",
        "MIN f32 {255 255 255 _}",
        "CONVERT f32 -> u8",
        "CLEAR u8 {_ _ _ 0}",
        "SWIZZLE u8 2103",
        "WRITE u8 4 packed >> 0",
    };
    EXPECT_EQ(want, describe(l.get()));
    EXPECT_EQ(NX_PIX_FMT_RGB24, l->src.format);
    EXPECT_EQ(NX_PIX_FMT_BGR0, l->dst.format);

    // Decoding to 0..1 and encoding back, with opaque alpha in between.
    const PXOp &dec = l->ops[4], &enc = l->ops[5];
    EXPECT_EQ(1, dec.lin.m[0][0].num);
    EXPECT_EQ(255, dec.lin.m[0][0].den);
    EXPECT_EQ(1, dec.lin.m[3][4].num);
    EXPECT_EQ(1, dec.lin.m[3][4].den);
    EXPECT_EQ(pxs_linear_mask(dec.lin), dec.lin.mask);
    EXPECT_EQ(255, enc.lin.m[2][2].num);
    // The mask has one bit per coefficient at 5 * row + column: bits 0, 6 and 12 are the three
    // colour scales on the diagonal, giving 0x1 + 0x40 + 0x1000.
    EXPECT_EQ(0x1041u, enc.lin.mask);

    // Red 10 becomes 10/255, then 10 again, and the swizzle moves it to the third element. The
    // fourth input is undefined, yet the output must be a defined 0 because of the CLEAR ops.
    NXRational x[4] = {{10, 1}, {20, 1}, {30, 1}, {0, 0}};
    evaluate(l.get(), x);
    EXPECT_EQ(30, x[0].num);
    EXPECT_EQ(20, x[1].num);
    EXPECT_EQ(10, x[2].num);
    EXPECT_EQ(0, x[3].num);
}

TEST(PXFormatOps, X2rgb10leReadAndWrite)
{
    ListPtr l(pxs_ops_list_alloc());
    const PXFormat f = rec(NX_PIX_FMT_X2RGB10LE);
    ASSERT_EQ(0, pxs_ops_read_format(l.get(), &f));
    // UNPACK yields X, R, G, B in that order, so swizzle 1230 brings the colours to components 0
    // to 2 and leaves X in component 3, where it is cleared.
    EXPECT_EQ((std::vector<std::string>{"READ u32 1 packed >> 0", "UNPACK u32 {2 10 10 10}",
                                        "CONVERT u32 -> u16", "SWIZZLE u16 1230",
                                        "CLEAR u16 {_ _ _ 0}"}),
              describe(l.get()));
    // A packed source has no element range, only its flags.
    EXPECT_EQ(PXS_COMP_EXACT, l->comps_src.flags[0]);
    EXPECT_EQ(0, l->comps_src.max[0].den);

    // Marks where the read ops end. The write ops are appended to the same list, so describe()
    // starts at n and the evaluation below stops there.
    const int n = l->num_ops;
    ASSERT_EQ(0, pxs_ops_write_format(l.get(), &f));
    // The X bits are padding: written as 0, like the X byte of rgb0.
    EXPECT_EQ((std::vector<std::string>{"CLEAR u16 {_ _ _ 0}", "SWIZZLE u16 3012",
                                        "CONVERT u16 -> u32", "PACK u32 {2 10 10 10}",
                                        "WRITE u32 1 packed >> 0"}),
              describe(l.get(), n));

    // R, G, B = 1023, 512, 1 with X = 3 come out in components 0..2.
    NXRational x[4] = {{int(0xFFF80001u), 1}, {0, 0}, {0, 0}, {0, 0}};
    // The word splits into 3, 1023, 512 and 1 from the top bits down. With its top bit set it is a
    // negative int in the numerator (-524287), so UNPACK has to treat it as a 32-bit pattern and
    // not as a signed value.
    for (int i = 0; i < n; i++)
        pxs_apply_op_q(&l->ops[i], x);
    EXPECT_EQ(1023, x[0].num);
    EXPECT_EQ(512, x[1].num);
    EXPECT_EQ(1, x[2].num);
    EXPECT_EQ(0, x[3].num);
}

// Whole conversions on exact values: what the written elements hold.
struct PixelCase {
    const char *name;
    NXPixelFormat src;
    int src_matrix;
    NXPixelFormat dst;
    int dst_matrix;
    // Source elements in memory order, before the read's swizzle.
    NXRational in[4];
    int out[4];
    // How many written elements to check: 1 for grey or a packed word, 3 for separate colour
    // elements.
    int n;
};

class PXFormatOpsPixel : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PXFormatOpsPixel, WritesTheExpectedElements)
{
    const PixelCase &c = GetParam();
    // With dithering off and no accurate rounding, no offset is added before the conversion to
    // integers, so the expected values don't depend on a matrix position.
    Opts opts(PXS_DITHER_NONE);
    ListPtr l;
    ASSERT_EQ(0, build(rec(c.src, c.src_matrix), rec(c.dst, c.dst_matrix), opts.ctx.get(), &l));
    NXRational x[4];
    memcpy(x, c.in, sizeof(x));
    evaluate(l.get(), x);
    for (int i = 0; i < c.n; i++) {
        // This has to be fatal, because the next line divides by the denominator.
        ASSERT_NE(0, x[i].den) << i;
        EXPECT_EQ(c.out[i], x[i].num / x[i].den) << i;
    }
}

constexpr int kRgb = NXCOL_SPC_RGB, kUnspec = NXCOL_SPC_UNSPECIFIED;
// Fills the input slots that the source format has no element for.
constexpr NXRational kNo = {0, 0};

// For the 10-bit rows 255 scales to 1023: red lands at bit 20 as 0x3FF00000 and blue in the low
// bits as 0x3FF, which together make 0x3FF003FF.
INSTANTIATE_TEST_SUITE_P(
    Conversions, PXFormatOpsPixel,
    ::testing::Values(
        // Grey is luma (BT.601 weights) whether the record says RGB or
        // unspecified; red alone is not grey. 0.299 * 255 = 76.2.
        PixelCase{"rgb24_to_gray_tagged_rgb", NX_PIX_FMT_RGB24, kRgb, NX_PIX_FMT_GRAY, kRgb,
                  {{255, 1}, {0, 1}, {0, 1}, kNo}, {76}, 1},
        PixelCase{"rgb24_to_gray", NX_PIX_FMT_RGB24, kRgb, NX_PIX_FMT_GRAY, kUnspec,
                  {{255, 1}, {0, 1}, {0, 1}, kNo}, {76}, 1},
        PixelCase{"rgb24_white_to_gray_tagged_rgb", NX_PIX_FMT_RGB24, kRgb, NX_PIX_FMT_GRAY,
                  kRgb, {{255, 1}, {255, 1}, {255, 1}, kNo}, {255}, 1},
        PixelCase{"gray_tagged_rgb_to_rgb24", NX_PIX_FMT_GRAY, kRgb, NX_PIX_FMT_RGB24, kRgb,
                  {{200, 1}, kNo, kNo, kNo}, {200, 200, 200}, 3},
        // Opaque alpha must not reach the X bits: 0x3FFFFFFF, not 0x7FFFFFFF.
        PixelCase{"rgba_to_x2rgb10le", NX_PIX_FMT_RGBA, kRgb, NX_PIX_FMT_X2RGB10LE, kRgb,
                  {{255, 1}, {255, 1}, {255, 1}, {255, 1}}, {0x3FFFFFFF}, 1},
        PixelCase{"rgb24_to_x2rgb10le", NX_PIX_FMT_RGB24, kRgb, NX_PIX_FMT_X2RGB10LE, kRgb,
                  {{255, 1}, {0, 1}, {255, 1}, kNo}, {0x3FF003FF}, 1}),
    [](const ::testing::TestParamInfo<PixelCase> &i) { return std::string(i.param.name); });

TEST(PXFormatOps, Gray16beSwapsBytes)
{
    ListPtr l(pxs_ops_list_alloc());
    const PXFormat f = rec(NX_PIX_FMT_GRAY16BE, NXCOL_SPC_UNSPECIFIED);
    ASSERT_EQ(0, pxs_ops_read_format(l.get(), &f));
    // The swap directly follows READ here and directly precedes WRITE below, so every op in
    // between works on native-order values.
    EXPECT_EQ((std::vector<std::string>{"READ u16 1 packed >> 0", "SWAP_BYTES u16",
                                        "SWIZZLE u16 0123", "CLEAR u16 {_ 0 0 0}"}),
              describe(l.get()));
    EXPECT_EQ(PXS_COMP_EXACT | PXS_COMP_SWAPPED, l->comps_src.flags[0]);
    EXPECT_EQ(0, l->comps_src.min[0].num);
    EXPECT_EQ(1, l->comps_src.min[0].den);
    // The source range is that of the value after swapping; the SWAPPED flag records that the
    // bytes in memory are in the other order.
    EXPECT_EQ(65535, l->comps_src.max[0].num);
    const int n = l->num_ops;
    ASSERT_EQ(0, pxs_ops_write_format(l.get(), &f));
    EXPECT_EQ((std::vector<std::string>{"SWIZZLE u16 0123", "SWAP_BYTES u16",
                                        "WRITE u16 1 packed >> 0"}),
              describe(l.get(), n));
}

TEST(PXFormatOps, MsbFormatShiftsSix)
{
    ListPtr l(pxs_ops_list_alloc());
    const PXFormat f = rec(NX_PIX_FMT_YUV444P10MSBLE, NXCOL_SPC_BT709, NXCOL_RANGE_MPEG);
    ASSERT_EQ(0, pxs_ops_read_format(l.get(), &f));
    EXPECT_EQ((std::vector<std::string>{"READ u16 3 planar >> 0", "SWIZZLE u16 0123",
                                        "RSHIFT u16 6", "CLEAR u16 {_ _ _ 0}"}),
              describe(l.get()));
    // Before the shift an element can hold any 16-bit value, so the source maximum is 65535 and
    // not the 10-bit 1023.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(65535, l->comps_src.max[i].num) << i;
    // Carries the source ranges through the ops, after which RSHIFT at index 2 reports 65535 >> 6
    // = 1023.
    pxs_ops_update_ranges(l.get());
    EXPECT_EQ(1023, l->ops[2].comps.max[0].num);
    const int n = l->num_ops;
    ASSERT_EQ(0, pxs_ops_write_format(l.get(), &f));
    EXPECT_EQ((std::vector<std::string>{"LSHIFT u16 6", "SWIZZLE u16 0123",
                                        "WRITE u16 3 planar >> 0"}),
              describe(l.get(), n));
}

TEST(PXFormatOps, GreyAlphaRangesAndClamps)
{
    Opts opts(PXS_DITHER_NONE);
    ListPtr l;
    const PXFormat ya = rec(NX_PIX_FMT_YA8, NXCOL_SPC_UNSPECIFIED);
    ASSERT_EQ(0, build(ya, ya, opts.ctx.get(), &l));
    // The second element is alpha: component 3 after the read's swizzle.
    EXPECT_EQ(255, l->comps_src.max[1].num);
    // The inverse of the layout's {0, 3, 1, 2}: component 3 takes element 1. The write at the end
    // of this list uses the layout order itself, 0312.
    EXPECT_EQ("SWIZZLE u8 0231", describe(l->ops[1]));
    EXPECT_EQ("CLEAR u8 {_ 0 0 _}", describe(l->ops[2]));
    // Only the components that ya8 stores, grey and alpha, are clamped.
    EXPECT_EQ("MIN f32 {255 _ _ 255}", describe(*find(l.get(), PXS_OP_MIN)));
    EXPECT_EQ(nullptr, find(l.get(), PXS_OP_DITHER));
    // The op just before WRITE; ya8 needs neither packing nor a byte swap in between.
    EXPECT_EQ("SWIZZLE u8 0312", describe(l->ops[l->num_ops - 2]));

    const PXFormat rgb565 = rec(NX_PIX_FMT_RGB565LE);
    ASSERT_EQ(0, build(rgb565, rgb565, opts.ctx.get(), &l));
    // Each limit follows the width of its own field: 2^5 - 1 = 31 for red and blue, 2^6 - 1 = 63
    // for green.
    EXPECT_EQ("MIN f32 {31 63 31 _}", describe(*find(l.get(), PXS_OP_MIN)));
}

TEST(PXFormatOps, MonowZeroIsWhite)
{
    Opts opts;
    ListPtr l(pxs_ops_list_alloc());
    const PXFormat f = rec(NX_PIX_FMT_MONOW, NXCOL_SPC_UNSPECIFIED);
    uint8_t incomplete = 0;
    ASSERT_EQ(0, pxs_ops_read_format(l.get(), &f));
    EXPECT_EQ("READ u8 1 planar >> 3", describe(l->ops[0]));
    // One pixel is a single bit, so its range is 0..1 although the element is a u8.
    EXPECT_EQ(1, l->comps_src.max[0].num);
    ASSERT_EQ(0, pxs_ops_decode_colors(opts.ctx.get(), PXS_PIXEL_F32, l.get(), &f, &incomplete));
    // The list stops after decoding, so the results are colours in 0..1: 0 must give 1 in all
    // three components and 1 must give 0. Multiplying numerator by denominator also rejects a
    // fraction such as 1/255.
    for (int v = 0; v <= 1; v++) {
        NXRational x[4] = {{v, 1}, {0, 0}, {0, 0}, {0, 0}};
        evaluate(l.get(), x);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(1 - v, x[i].num * x[i].den) << "value " << v << " component " << i;
        EXPECT_EQ(1, x[3].num);  // opaque
        EXPECT_EQ(1, x[3].den);
    }
}

// ------------------------------------------------------------ colours

TEST(PXFormatOps, Rgb24ToYuv444pValues)
{
    Opts opts;
    ListPtr l;
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_RGB24),
                       rec(NX_PIX_FMT_YUV444P, NXCOL_SPC_BT709, NXCOL_RANGE_MPEG),
                       opts.ctx.get(), &l));
    // Limited range puts luma in 16..235 and chroma in 16..240. For pure red, Y = 16 + 219 *
    // 0.2126 = 62.6, U = 128 - 224 * 0.1146 = 102.3 and V = 128 + 224 * 0.5 = 240, each matching
    // the nearest integer.
    struct {
        int r, g, b, y, u, v;
    } const cases[] = {
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {255, 0, 0, 63, 102, 240},
        {0, 0, 255, 32, 240, 118},
    };
    for (const auto &c : cases) {
        NXRational x[4] = {{c.r, 1}, {c.g, 1}, {c.b, 1}, {0, 0}};
        evaluate(l.get(), x);
        EXPECT_EQ(c.y, x[0].num) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(c.u, x[1].num) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(c.v, x[2].num) << c.r << " " << c.g << " " << c.b;
    }
}

TEST(PXFormatOps, YuvToRgbRoundTripsThroughTheMatrices)
{
    // Accurate rounding without dithering still produces a DITHER op, of size 1x1. Its only entry
    // is 1/2, which turns the truncating conversion into rounding to nearest.
    Opts opts(PXS_DITHER_NONE, PXS_ACCURATE_RND);
    ListPtr l;
    const PXFormat yuv = rec(NX_PIX_FMT_YUV444P, NXCOL_SPC_BT470BG, NXCOL_RANGE_MPEG);
    ASSERT_EQ(0, build(yuv, rec(NX_PIX_FMT_GBRP), opts.ctx.get(), &l));
    EXPECT_EQ("DITHER f32 1 {0 0 0 0}", describe(*find(l.get(), PXS_OP_DITHER)));
    EXPECT_EQ(1, find(l.get(), PXS_OP_DITHER)->dither.matrix[0].num);
    EXPECT_EQ(2, find(l.get(), PXS_OP_DITHER)->dither.matrix[0].den);
    // Limited-range grey 126 maps to full-range (126 - 16) * 255 / 219.
    NXRational x[4] = {{126, 1}, {128, 1}, {128, 1}, {0, 0}};
    // 110 * 255 / 219 is 128.08, and chroma 128 is neutral, so all three planes get 128.
    evaluate(l.get(), x);
    // Written as G, B, R planes.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(128, x[i].num) << i;
}

TEST(PXFormatOps, FloatDestinationEndsWithFloatConvert)
{
    // The same mode makes an integer destination fail with -95, as the "ed" row of the dither
    // table shows, so success here proves that the dither choice is skipped.
    Opts opts(PXS_DITHER_ED);  // never consulted for float output
    ListPtr l;
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_GBRPF32LE, NXCOL_SPC_RGB, NXCOL_RANGE_UNSPECIFIED),
                       rec(NX_PIX_FMT_GBRPF32LE, NXCOL_SPC_RGB, NXCOL_RANGE_UNSPECIFIED),
                       opts.ctx.get(), &l));
    // There is no DITHER, MAX or MIN because float output is neither rounded nor clamped. The f32
    // to f32 conversions do nothing but are still present in an unoptimised list.
    EXPECT_EQ((std::vector<std::string>{"READ f32 3 planar >> 0", "SWIZZLE f32 2013",
                                        "CLEAR f32 {_ _ _ 0}", "CONVERT f32 -> f32", "LINEAR f32",
                                        "LINEAR f32", "CONVERT f32 -> f32", "SWIZZLE f32 1203",
                                        "WRITE f32 3 planar >> 0"}),
              describe(l.get()));
    // Fractions that an integer or rounding step would destroy; they must come out unchanged and
    // in the same plane order.
    NXRational x[4] = {{1, 3}, {2, 5}, {7, 9}, {0, 0}};
    evaluate(l.get(), x);
    EXPECT_EQ(1, x[0].num);
    EXPECT_EQ(3, x[0].den);
    EXPECT_EQ(7, x[2].num);
    EXPECT_EQ(9, x[2].den);
}

TEST(PXFormatOps, UnspecifiedMatrixIsBt470bgAndIncomplete)
{
    Opts opts;
    ListPtr a, b;
    uint8_t inc_a = 0, inc_b = 0;
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_RGB24),
                       rec(NX_PIX_FMT_YUV444P, NXCOL_SPC_UNSPECIFIED, NXCOL_RANGE_MPEG),
                       opts.ctx.get(), &a, &inc_a));
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_RGB24),
                       rec(NX_PIX_FMT_YUV444P, NXCOL_SPC_BT470BG, NXCOL_RANGE_MPEG),
                       opts.ctx.get(), &b, &inc_b));
    EXPECT_EQ(1, inc_a);
    EXPECT_EQ(0, inc_b);
    // Index 1 picks the second LINEAR in each list, which is the RGB to YUV matrix. The range
    // scaling is not in it yet, so its first entry is the plain red weight 299/1000.
    const PXOp *ma = find(a.get(), PXS_OP_LINEAR, 1), *mb = find(b.get(), PXS_OP_LINEAR, 1);
    ASSERT_TRUE(ma && mb);
    // Compares numerators and denominators directly, so the two matrices must be the same
    // fractions and not just equal in value.
    EXPECT_EQ(0, std::memcmp(ma->lin.m, mb->lin.m, sizeof(ma->lin.m)));
    EXPECT_EQ(299, ma->lin.m[0][0].num);
    EXPECT_EQ(1000, ma->lin.m[0][0].den);

    // An unspecified range is assumed limited, and reported.
    uint8_t inc_c = 0;
    ListPtr c;
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_YUV444P, NXCOL_SPC_BT709, NXCOL_RANGE_UNSPECIFIED),
                       rec(NX_PIX_FMT_RGB24), opts.ctx.get(), &c, &inc_c));
    EXPECT_EQ(1, inc_c);
}

struct MatrixCase {
    const char *name;
    int matrix;
    int ret;
};

class PXFormatOpsMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(PXFormatOpsMatrix, DecodeAndEncode)
{
    const MatrixCase &c = GetParam();
    Opts opts;
    const PXFormat yuv = rec(NX_PIX_FMT_YUV444P, c.matrix, NXCOL_RANGE_MPEG);
    uint8_t incomplete = 0;
    // No READ is added first: each colour step runs alone on an empty list, so the code returned
    // is that of the matrix lookup in decoding and then in encoding.
    ListPtr l(pxs_ops_list_alloc());
    EXPECT_EQ(c.ret, pxs_ops_decode_colors(opts.ctx.get(), PXS_PIXEL_F32, l.get(), &yuv,
                                           &incomplete));
    ListPtr m(pxs_ops_list_alloc());
    const PXFormat rgb = rec(NX_PIX_FMT_RGB24);
    EXPECT_EQ(c.ret, pxs_ops_encode_colors(opts.ctx.get(), PXS_PIXEL_F32, m.get(), &rgb, &yuv,
                                           &incomplete));
}

// Decoding and encoding must agree on every row. Id 3 is rejected as invalid with -22, while the
// other refused ids return -95.
INSTANTIATE_TEST_SUITE_P(Cases, PXFormatOpsMatrix,
                         ::testing::Values(MatrixCase{"bt709", NXCOL_SPC_BT709, 0},
                                           MatrixCase{"fcc", NXCOL_SPC_FCC, 0},
                                           MatrixCase{"bt2020", NXCOL_SPC_BT2020_NCL, 0},
                                           MatrixCase{"reserved", 3, -22},
                                           MatrixCase{"ycgco", NXCOL_SPC_YCGCO, -95},
                                           MatrixCase{"id10", 10, -95},
                                           MatrixCase{"id17", 17, -95}),
                         nxtest::NameFrom<&MatrixCase::name>());

// ------------------------------------------------------------ dithering

struct DitherCase {
    const char *name;
    NXPixelFormat dst;
    int trc;
    int mode;
    unsigned flags;
    int ret;
    int size;  // 16 ordered, 1 rounding, 0 none
};

class PXFormatOpsDither : public ::testing::TestWithParam<DitherCase> {};

TEST_P(PXFormatOpsDither, Choice)
{
    const DitherCase &c = GetParam();
    Opts opts(c.mode, c.flags);
    ListPtr l;
    // The source has 16 bits, so the rows with fewer destination bits reduce precision, and the
    // 16-bit rows show what happens when nothing is lost.
    ASSERT_EQ(c.ret, build(rec(NX_PIX_FMT_GBRP16LE), rec(c.dst, NXCOL_SPC_RGB, NXCOL_RANGE_JPEG,
                                                         c.trc),
                           opts.ctx.get(), &l));
    if (c.ret < 0)
        return;
    const PXOp *d = find(l.get(), PXS_OP_DITHER);
    // A missing op counts as 0, which keeps "no dithering" distinct from the 1x1 rounding matrix,
    // whose size_log2 is 0 and whose size is 1.
    EXPECT_EQ(c.size, d ? 1 << d->dither.size_log2 : 0);
}

constexpr int kAuto = PXS_DITHER_AUTO;

// In automatic mode 8 and 10 bits get the ordered matrix, 12 bits get it only with the PQ, HLG and
// log transfers listed here, and 16 bits get none even with PQ. Accurate rounding adds the 1x1
// matrix where there would otherwise be no dithering.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXFormatOpsDither,
    ::testing::Values(
        DitherCase{"auto_8bit", NX_PIX_FMT_GBRP, NXCOL_TRC_BT709, kAuto, 0, 0, 16},
        DitherCase{"auto_10bit", NX_PIX_FMT_GBRP10LE, NXCOL_TRC_BT709, kAuto, 0, 0, 16},
        DitherCase{"auto_12bit_sdr", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_BT709, kAuto, 0, 0, 0},
        DitherCase{"auto_12bit_sdr_accurate", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_BT709, kAuto,
                   PXS_ACCURATE_RND, 0, 1},
        DitherCase{"auto_12bit_pq", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_SMPTE2084, kAuto, 0, 0, 16},
        DitherCase{"auto_12bit_hlg", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_ARIB_STD_B67, kAuto, 0, 0,
                   16},
        DitherCase{"auto_12bit_log", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_LOG, kAuto, 0, 0, 16},
        DitherCase{"auto_12bit_log_sqrt", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_LOG_SQRT, kAuto, 0, 0,
                   16},
        DitherCase{"auto_12bit_vlog", NX_PIX_FMT_GBRP12LE, NXCOL_TRC_V_LOG, kAuto, 0, 0, 16},
        DitherCase{"auto_16bit_pq", NX_PIX_FMT_GBRP16LE, NXCOL_TRC_SMPTE2084, kAuto, 0, 0, 0},
        DitherCase{"bayer_16bit", NX_PIX_FMT_GBRP16LE, NXCOL_TRC_BT709, PXS_DITHER_BAYER, 0, 0,
                   16},
        DitherCase{"none", NX_PIX_FMT_GBRP, NXCOL_TRC_BT709, PXS_DITHER_NONE, 0, 0, 0},
        DitherCase{"none_accurate", NX_PIX_FMT_GBRP, NXCOL_TRC_BT709, PXS_DITHER_NONE,
                   PXS_ACCURATE_RND, 0, 1},
        DitherCase{"ed", NX_PIX_FMT_GBRP, NXCOL_TRC_BT709, PXS_DITHER_ED, 0, -95, 0},
        DitherCase{"a_dither", NX_PIX_FMT_GBRP, NXCOL_TRC_BT709, PXS_DITHER_A_DITHER, 0, -95, 0},
        DitherCase{"x_dither", NX_PIX_FMT_GBRP, NXCOL_TRC_BT709, PXS_DITHER_X_DITHER, 0, -95,
                   0}),
    nxtest::NameFrom<&DitherCase::name>());

TEST(PXFormatOps, DitherMatrixEntries)
{
    Opts opts(PXS_DITHER_BAYER);
    ListPtr l;
    ASSERT_EQ(0, build(rec(NX_PIX_FMT_RGB24), rec(NX_PIX_FMT_RGB24), opts.ctx.get(), &l));
    const PXOp *d = find(l.get(), PXS_OP_DITHER);
    ASSERT_TRUE(d);
    ASSERT_EQ(4, d->dither.size_log2);
    std::set<int> nums;
    // The entries have the form (2k + 1) / 512 for k in 0..255. They lie strictly between 0 and 1,
    // so a whole value such as 10 still truncates to 10, and their mean is exactly 1/2, so
    // truncation adds no bias.
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(512, d->dither.matrix[i].den) << i;
        nums.insert(d->dither.matrix[i].num);
    }
    // Fatal because begin() and rbegin() may not be dereferenced on an empty set. With 256
    // distinct odd numbers from 1 to 511, each one occurs exactly once.
    ASSERT_EQ(256u, nums.size());
    EXPECT_EQ(1, *nums.begin());
    EXPECT_EQ(511, *nums.rbegin());
    for (int n : nums)
        EXPECT_EQ(1, n & 1);
    // The recursion puts +2, +3 and +1 (scaled per level) beside each entry.
    EXPECT_EQ(1, d->dither.matrix[0].num);
    // Indices are row * 16 + column. The right neighbour has k = 2 * 64 = 128, hence 257; the one
    // below has k = 192 and the diagonal one k = 64.
    EXPECT_EQ(257, d->dither.matrix[1].num);
    EXPECT_EQ(385, d->dither.matrix[16].num);
    EXPECT_EQ(129, d->dither.matrix[17].num);
    // Eight columns away, the step of +2 is unscaled: k = 2 gives 2 * 2 + 1 = 5.
    EXPECT_EQ(5, d->dither.matrix[8].num);
}

struct RowCase {
    const char *name;
    NXPixelFormat src, dst;
    // The matrix row offset of each component, in the order R, G, B, A. Different offsets keep the
    // components from sharing one dither pattern.
    int8_t want[4];
};

class PXFormatOpsDitherRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(PXFormatOpsDitherRows, Offsets)
{
    const RowCase &c = GetParam();
    Opts opts(PXS_DITHER_BAYER);
    ListPtr l;
    // Formats with one or two components are grey, with or without alpha, and are left without a
    // matrix; the others are tagged as RGB.
    const PXFormat src = rec(c.src, nx_pix_fmt_desc_get(c.src)->nb_components <= 2
                                        ? NXCOL_SPC_UNSPECIFIED
                                        : NXCOL_SPC_RGB);
    ASSERT_EQ(0, build(src, rec(c.dst), opts.ctx.get(), &l));
    const PXOp *d = find(l.get(), PXS_OP_DITHER);
    ASSERT_TRUE(d);
    EXPECT_EQ(0, std::memcmp(c.want, d->dither.y_offset, 4));
}

// From a grey source R, G and B share row offset 0, so equal inputs get equal dither and stay
// neutral. For rgb565 the channels differ in depth and keep separate offsets, as colour sources
// do.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXFormatOpsDitherRows,
    ::testing::Values(RowCase{"grey_to_rgb24", NX_PIX_FMT_GRAY, NX_PIX_FMT_RGB24, {0, 0, 0, 3}},
                      RowCase{"grey_alpha_to_rgba", NX_PIX_FMT_YA8, NX_PIX_FMT_RGBA, {0, 0, 0, 3}},
                      RowCase{"grey_to_rgb565le", NX_PIX_FMT_GRAY, NX_PIX_FMT_RGB565LE,
                              {0, 3, 2, 5}},
                      RowCase{"colour_to_rgb24", NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB24,
                              {0, 3, 2, 5}}),
    nxtest::NameFrom<&RowCase::name>());

// ------------------------------------------------------------ failures

// A list whose building stops half way (here: no memory to grow the op
// array after the dither op) still owns every op it holds; freeing it
// releases the dither matrix exactly once.
TEST(PXFormatOps, FailedBuildIsFreedWhole)
{
    Opts opts(PXS_DITHER_BAYER);
    const PXFormat src = rec(NX_PIX_FMT_RGB24), dst = rec(NX_PIX_FMT_RGB24);
    ListPtr l(pxs_ops_list_alloc());
    uint8_t incomplete = 0;
    ASSERT_EQ(0, pxs_ops_read_format(l.get(), &src));
    ASSERT_EQ(0, pxs_ops_decode_colors(opts.ctx.get(), PXS_PIXEL_F32, l.get(), &src, &incomplete));
    // READ, SWIZZLE, CLEAR, CONVERT and LINEAR. The allocation limit depends on this count, so a
    // change in the read or decode steps means working it out again.
    ASSERT_EQ(5, l->num_ops);
    // Ops 6 to 8 fit the current capacity; the 9th needs 16 slots.
    nx_max_alloc(12 * sizeof(PXOp));
    // Encoding adds LINEAR, DITHER and MAX, then fails while adding MIN. The limit must stay high
    // enough for the dither matrix, which is allocated while it is in force.
    const int ret =
        pxs_ops_encode_colors(opts.ctx.get(), PXS_PIXEL_F32, l.get(), &src, &dst, &incomplete);
    // The limit is global, so it is lifted before the first assertion that could leave the test
    // early and starve the tests after it.
    nx_max_alloc(2147483647);
    EXPECT_EQ(-12, ret);
    ASSERT_EQ(8, l->num_ops);
    ASSERT_EQ(PXS_OP_DITHER, l->ops[6].kind);
    // The extra reference keeps the matrix alive past the release of the list, so that its count
    // can still be examined.
    auto *matrix = static_cast<NXRational *>(nx_refstruct_ref(l->ops[6].dither.matrix));
    l.reset();
    // True only if the list gave up its own reference; a leaked one would leave the matrix shared.
    EXPECT_TRUE(nx_refstruct_exclusive(matrix));
    nx_refstruct_unref(&matrix);
}

TEST(PXFormatOps, EveryFailureClassFromTheSteps)
{
    Opts opts;
    ListPtr l;
    // The layout table rejects both yuv420p and nv24, so this pair covers an unsupported format
    // once as the source and once as the destination.
    EXPECT_EQ(-95, build(rec(NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709), rec(NX_PIX_FMT_RGB24),
                         opts.ctx.get(), &l));
    EXPECT_EQ(-95, build(rec(NX_PIX_FMT_RGB24), rec(NX_PIX_FMT_NV24, NXCOL_SPC_BT709),
                         opts.ctx.get(), &l));
    // Starts from a valid record and removes only the format and its descriptor, so no other field
    // can cause the error.
    PXFormat none = rec(NX_PIX_FMT_RGB24);
    none.format = NX_PIX_FMT_NONE;
    none.descriptor = nullptr;
    uint8_t incomplete = 0;
    l.reset(pxs_ops_list_alloc());
    // The steps are called one by one because build() would stop at the read and never reach the
    // others.
    EXPECT_EQ(-22, pxs_ops_read_format(l.get(), &none));
    EXPECT_EQ(-22, pxs_ops_decode_colors(opts.ctx.get(), PXS_PIXEL_F32, l.get(), &none,
                                         &incomplete));
    EXPECT_EQ(-22, pxs_ops_write_format(l.get(), &none));
    // A step that refuses its format must not leave an op behind.
    EXPECT_EQ(0, l->num_ops);
}

}  // namespace
