// Same-size converters: which pairs take one, and what each writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/palette_gray_swap.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/same_size.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"

using pxs_test::Ctx;
using pxs_test::Picture;

namespace {

// Settings shared by the tests that go through init_ctx. The defaults describe a 64x64 bicubic
// conversion with automatic dither, and a test overrides only the fields it is about.
struct Conv {
    int w = 64, h = 64;
    unsigned flags = PXS_BICUBIC;
    int dither = PXS_DITHER_AUTO;
    // 0 selects limited range and 1 full range. There is one value for the pair, so a conversion
    // between different ranges cannot be described here and has to set up its context by hand.
    int range = 0;
};

// An initialised context for a same-size pair (one thread), or null.
Ctx init_ctx(int sf, int df, const Conv &s = {})
{
    // The braces pass flags, dither and range by position, so their order must follow the
    // parameter struct of same_size_ctx.
    return pxs_test::same_size_ctx(sf, df, s.w, s.h, 1, {s.flags, s.dither, s.range});
}

// ------------------------------------------------------------ selection

struct SelectCase {
    // Doubles as the test name through select_name. GoogleTest accepts only letters, digits and
    // underscores there, and names must be unique within the suite.
    const char *name;
    int sf, df;
    int w, h;
    unsigned flags;
    int dither;
    // Null means that the selector should install no converter for the pair.
    PXConvertUnscaledFn want;
    int align;  // 0: not checked
};

std::string select_name(const ::testing::TestParamInfo<SelectCase> &i)
{
    return i.param.name;
}

class PXUnscaledSelect : public ::testing::TestWithParam<SelectCase> {};

// Fills by hand the fields the selector is given, calls it, and compares the installed function
// pointer and, where the row asks for it, the slice alignment. No pixels are converted here.
TEST_P(PXUnscaledSelect, PicksTheConverterAndAlignment)
{
    // The selector alone, on a context holding what initialisation gives
    // it (some of these pairs are refused by initialisation for now).
    const SelectCase &k = GetParam();
    Ctx c = pxs_test::make_ctx(NXPixelFormat(k.sf), NXPixelFormat(k.df));
    ASSERT_TRUE(c);
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(k.sf), *T = nx_pix_fmt_desc_get(k.df);
    // Source and destination get the same size, since this table is about same-size pairs only.
    c->src_w = c->dst_w = k.w;
    c->src_h = c->dst_h = k.h;
    c->flags = k.flags;
    c->dither = k.dither;
    // No initialisation runs in this test, so the chroma shifts come straight from the format
    // descriptors. For yuv420p both are 1.
    c->src_chroma_shift_x = S->log2_chroma_w;
    c->src_chroma_shift_y = S->log2_chroma_h;
    c->dst_chroma_shift_x = T->log2_chroma_w;
    c->dst_chroma_shift_y = T->log2_chroma_h;
    // The starting alignment is one chroma line's worth of destination lines: 1 << 1 = 2 for
    // yuv420p and 1 << 0 = 1 for yuv444p. The selector may raise it, which is why this must be set
    // before the call.
    c->dst_slice_align = 1 << c->dst_chroma_shift_y;
    pxs_get_unscaled_converter(c.get());
    EXPECT_EQ(k.want, c->convert_unscaled);
    if (k.align) {
        EXPECT_EQ(k.align, c->dst_slice_align);
    }
}

constexpr unsigned kBic = PXS_BICUBIC;
constexpr int kAuto = PXS_DITHER_AUTO, kNone = PXS_DITHER_NONE;

// Each row gives name, formats, size, flags, dither, expected converter and expected alignment.
// With automatic dither the checked plane copies expect 16 lines for 4:2:0 and 8 for 4:4:4, which
// is eight lines of the chroma planes in both cases (16 >> 1 = 8). Without dither yuv420p stays at
// its starting value of 2. Some rows differ from a neighbour in one condition, such as height 66,
// which is no multiple of 4, or the odd width 63, to show that the converter is then refused.
const SelectCase kSelectCases[] = {
    {"gray16be_to_le", NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_GRAY16LE, 64, 64, kBic, kAuto,
     planar_copy_converter, 0},
    {"yuv420p10be_to_le", NX_PIX_FMT_YUV420P10BE, NX_PIX_FMT_YUV420P10LE, 64, 64, kBic, kAuto,
     planar_copy_converter, 16},
    {"rgb24_same", NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB24, 64, 64, kBic, kAuto, packed_copy_converter,
     0},
    {"pal8_same", NX_PIX_FMT_PAL8, NX_PIX_FMT_PAL8, 64, 64, kBic, kAuto, packed_copy_converter, 0},
    {"yuv420p_same_auto", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     planar_copy_converter, 16},
    {"yuv420p_same_none", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 64, 64, kBic, kNone,
     planar_copy_converter, 2},
    {"yuv444p_same_auto", NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUV444P, 64, 64, kBic, kAuto,
     planar_copy_converter, 8},
    {"gray_to_yuv420p", NX_PIX_FMT_GRAY, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     planar_copy_converter, 0},
    {"yuv420p_to_yuva420p", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, 64, 64, kBic, kAuto,
     planar_copy_converter, 0},
    {"yuv420p10le_to_yuv420p", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     planar_copy_converter, 16},
    {"nv12_to_nv21", NX_PIX_FMT_NV12, NX_PIX_FMT_NV21, 64, 64, kBic, kAuto, nullptr, 0},
    {"monow_to_gray", NX_PIX_FMT_MONOW, NX_PIX_FMT_GRAY, 64, 64, kBic, kAuto, nullptr, 0},
    {"gray_to_ya8", NX_PIX_FMT_GRAY, NX_PIX_FMT_YA8, 64, 64, kBic, kAuto, nullptr, 0},
    {"gbrp16le_to_gbrap16le", NX_PIX_FMT_GBRP16LE, NX_PIX_FMT_GBRAP16LE, 64, 64, kBic, kAuto,
     planar_rgb_alpha_converter, 0},
    {"gbrap_to_gbrp", NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRP, 64, 64, kBic, kAuto,
     planar_rgb_alpha_converter, 0},
    {"gbrp16be_to_gbrap16be", NX_PIX_FMT_GBRP16BE, NX_PIX_FMT_GBRAP16BE, 64, 64, kBic, kAuto,
     nullptr, 0},
    {"yuv420p_to_nv12", NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, 64, 64, kBic, kAuto,
     yuv420p_to_nv12_converter, 0},
    {"yuva420p_to_nv21", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_NV21, 64, 64, kBic, kAuto,
     yuv420p_to_nv12_converter, 0},
    {"nv21_to_yuv420p", NX_PIX_FMT_NV21, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     nv12_to_yuv420p_converter, 0},
    {"yuv444p_to_nv42", NX_PIX_FMT_YUV444P, NX_PIX_FMT_NV42, 64, 64, kBic, kAuto,
     yuv444p_to_nv24_converter, 0},
    {"nv24_to_yuv444p", NX_PIX_FMT_NV24, NX_PIX_FMT_YUV444P, 64, 64, kBic, kAuto,
     nv24_to_yuv444p_converter, 0},
    {"nv42_to_yuv420p", NX_PIX_FMT_NV42, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     nv24_to_yuv420p_converter, 0},
    {"p010le_to_nv12", NX_PIX_FMT_P010LE, NX_PIX_FMT_NV12, 64, 64, kBic, kAuto,
     planar_copy_converter, 16},
    {"yuv410p_h64", NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     yuv410p_to_yuv420p_converter, 4},
    {"yuv410p_h66", NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUV420P, 64, 66, kBic, kAuto, nullptr, 0},
    {"yuv410p_bitexact", NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUV420P, 64, 64, kBic | PXS_BITEXACT,
     kAuto, nullptr, 0},
    {"bgr24_even", NX_PIX_FMT_BGR24, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto,
     bgr24_to_yuv420p_converter, 0},
    {"bgr24_odd", NX_PIX_FMT_BGR24, NX_PIX_FMT_YUV420P, 63, 64, kBic, kAuto, nullptr, 0},
    {"bgr24_accurate", NX_PIX_FMT_BGR24, NX_PIX_FMT_YUVA420P, 64, 64, kBic | PXS_ACCURATE_RND,
     kAuto, nullptr, 0},
    {"yuv420p_to_yuyv_bicubic", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUYV422, 64, 64, kBic, kAuto,
     nullptr, 0},
    {"yuv420p_to_yuyv_fast", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUYV422, 64, 64, PXS_FAST_BILINEAR,
     kAuto, yuv420p_to_yuyv422_converter, 0},
    {"yuva420p_to_uyvy_point", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_UYVY422, 64, 64, PXS_POINT, kAuto,
     yuv420p_to_uyvy422_converter, 0},
    {"yuv422p_to_yuyv", NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUYV422, 64, 64, kBic, kAuto,
     yuv422p_to_yuyv422_converter, 0},
    {"uyvy_to_yuv422p", NX_PIX_FMT_UYVY422, NX_PIX_FMT_YUV422P, 64, 64, kBic, kAuto,
     uyvy422_to_yuv422p_converter, 0},
    {"yuyv_to_yuva420p", NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUVA420P, 64, 64, kBic, kAuto,
     yuyv422_to_yuv420p_converter, 0},
    {"yuv420p_to_p010", NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, 64, 64, kBic, kAuto,
     yuv420p_to_p01x_converter, 0},
    {"yuv420p12_to_p016", NX_PIX_FMT_YUV420P12LE, NX_PIX_FMT_P016LE, 64, 64, kBic, kAuto,
     yuv420p16_to_p01x_converter, 0},
    // Pairs whose converters are not built keep the scaling path.
    {"ya16be_to_le", NX_PIX_FMT_YA16BE, NX_PIX_FMT_YA16LE, 64, 64, kBic, kAuto,
     byteswap16_converter, 0},
    {"rgb24_to_yuv420p", NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, 64, 64, kBic, kAuto, nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Pairs, PXUnscaledSelect, ::testing::ValuesIn(kSelectCases),
                         select_name);

TEST(PXUnscaledSelectRange, DifferentRangesKeepTheScalingPath)
{
    // Built directly rather than through init_ctx, because the two ranges have to differ.
    Ctx c(pxs_alloc_context());
    c->src_w = c->dst_w = 32;
    c->src_h = c->dst_h = 32;
    c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
    c->src_range = 0;
    c->dst_range = 1;
    c->threads = 1;
    // Initialisation must still succeed: differing ranges are a valid request, only not one for a
    // same-size converter.
    ASSERT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    EXPECT_EQ(nullptr, c->convert_unscaled);
}

// Starts from a context that did get the plane copy, changes only the destination range, and then
// converts a picture to show that the context still works without the converter.
TEST(PXUnscaledSelectRange, ARangeChangeAfterSetUpDropsTheConverter)
{
    Conv s;
    s.w = s.h = 32;
    Ctx c = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, s);
    ASSERT_TRUE(c);
    // Without this precondition the null check further down could pass without anything having
    // been dropped.
    ASSERT_EQ(planar_copy_converter, c->convert_unscaled);
    const int *coeffs = pxs_get_coefficients(1);
    // The coefficients are the same on both sides. The ranges are what differ, 0 for the source
    // and 1 for the destination.
    ASSERT_EQ(0, pxs_set_colorspace_details(c.get(), coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16));
    EXPECT_EQ(nullptr, c->convert_unscaled);
    Picture in(32, 32, NX_PIX_FMT_YUV420P), out(32, 32, NX_PIX_FMT_YUV420P);
    in.fill(3);
    for (int i = 0; i < 32; i++)
        pxs_test::put(in, 0, i, 0, 16);
    ASSERT_EQ(32, pxs_test::scale_whole(c.get(), in, out));
    EXPECT_EQ(0, pxs_test::sample(out, 0, 5, 0));  // limited black widened to full black
}

// ------------------------------------------------------------ plane copies

// Container access for any byte order (tests read words themselves).
unsigned get(const Picture &p, int comp, int x, int y)
{
    // Finds the sample from the descriptor: line y of the component's plane, then x steps, then
    // the offset that picks one member of an interleaved group. The coordinates count the
    // component's own samples, so chroma positions are already subsampled. The result is the raw
    // container with its shift still in it, and callers shift it down where they need the value.
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(p.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    const uint8_t *q = p.plane[cd.plane].data() + size_t(y) * size_t(p.stride[cd.plane]) +
                       size_t(x) * size_t(cd.step) + size_t(cd.offset);
    // Up to 8 bits a sample is one byte. Deeper ones are read as two bytes in the order named by
    // the format's flag, independent of the host.
    if (cd.depth <= 8)
        return *q;
    return (d->flags & NX_PIX_FMT_FLAG_BE) ? nx_rb16(q) : nx_rl16(q);
}

void set(Picture &p, int comp, int x, int y, unsigned v)
{
    // Mirror of get with the same addressing. It stores the whole container, so the caller must
    // already have applied the component's shift, and bits beyond the container are cut off.
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(p.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    uint8_t *q = p.plane[cd.plane].data() + size_t(y) * size_t(p.stride[cd.plane]) +
                 size_t(x) * size_t(cd.step) + size_t(cd.offset);
    if (cd.depth <= 8)
        *q = uint8_t(v);
    else if (d->flags & NX_PIX_FMT_FLAG_BE)
        nx_wb16(q, uint16_t(v));
    else
        nx_wl16(q, uint16_t(v));
}

int comp_w(const Picture &p, int comp)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(p.fmt);
    // Negating before and after the shift rounds the division up: for width 5 and shift 1, -5 >> 1
    // is -3, which gives 3 chroma columns. A plain 5 >> 1 would lose the last one. Components 0
    // and 3 keep the full width.
    return comp == 1 || comp == 2 ? -((-p.w) >> d->log2_chroma_w) : p.w;
}

int comp_h(const Picture &p, int comp)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(p.fmt);
    // Rounds up in the same way, so a picture of 3 lines has 2 chroma lines in 4:2:0.
    return comp == 1 || comp == 2 ? -((-p.h) >> d->log2_chroma_h) : p.h;
}

// Valid samples (zero outside the value field), seeded; `values` are put
// first, one per sample, then the pattern.
void fill_valid(Picture &p, uint32_t seed, const std::vector<unsigned> &values = {})
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(p.fmt);
    // The generator state runs on from component to component, so the planes do not repeat one
    // another, while the same seed gives the same picture again.
    uint32_t s = seed;
    for (int c = 0; c < d->nb_components; c++) {
        // Limits a value to the component's depth, for example 1023 for 10 bits. Together with the
        // shift at the end this leaves the padding bits of the container at zero.
        const unsigned mask = (1u << d->comp[c].depth) - 1;
        // Restarts for each component, so the fixed values are placed at the beginning of each one
        // and not just in the luma plane.
        size_t n = 0;
        for (int y = 0; y < comp_h(p, c); y++)
            for (int x = 0; x < comp_w(p, c); x++) {
                // The 32-bit arithmetic wraps, which is well defined for unsigned values.
                s = s * 1664525u + 1013904223u;
                // The low 8 bits are dropped because the low bits of such a generator repeat after
                // short periods.
                const unsigned v = n < values.size() ? values[n] : (s >> 8) & mask;
                n++;
                set(p, c, x, y, (v & mask) << d->comp[c].shift);
            }
    }
}

// One sample through a plane copy (plane `comp`, limited or full range).
unsigned copy_one(int sf, int df, int comp, unsigned value, int dither, int range = 0)
{
    // Converts an 8x8 picture in which only sample (0, 0) of the component is chosen, and returns
    // that sample without its shift. Input and result are therefore plain values, whatever
    // position they have in their containers.
    Conv s;
    s.w = s.h = 8;
    s.dither = dither;
    s.range = range;
    Ctx c = init_ctx(sf, df, s);
    // Failure is reported as ~0u, which no sample of up to 16 bits can equal, so a wrong converter
    // shows up as a mismatch instead of passing by chance.
    if (!c || c->convert_unscaled != planar_copy_converter)
        return ~0u;
    Picture in(8, 8, sf), out(8, 8, df);
    fill_valid(in, 1);
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(sf);
    set(in, comp, 0, 0, value << sd->comp[comp].shift);
    if (pxs_test::scale_whole(c.get(), in, out) != 8)
        return ~0u;
    // Removes the destination's shift: a P010 container of 0xFFC0 shifted right by 6 gives 1023.
    return get(out, comp, 0, 0) >> nx_pix_fmt_desc_get(df)->comp[comp].shift;
}

// One sample value and what the plane copy must make of it. Both numbers are values without the
// container shift.
struct ValueCase {
    const char *name;
    int sf, df, comp, range, dither;
    unsigned in, want;
};

std::string value_name(const ::testing::TestParamInfo<ValueCase> &i)
{
    return i.param.name;
}

class PXPlaneCopyValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PXPlaneCopyValue, MapsTheSample)
{
    const ValueCase &k = GetParam();
    // copy_one takes dither before range, while the struct lists range before dither. Both are
    // plain ints, so the compiler would not notice a swap.
    EXPECT_EQ(k.want, copy_one(k.sf, k.df, k.comp, k.in, k.dither, k.range));
}

// Narrowing without dither adds half a step and caps the result: from 16 to 10 bits, 31 gives (31
// + 32) >> 6 = 0, 32 gives 64 >> 6 = 1, and 65535 would give 1024 and is held at 1023. Widening by
// shift alone turns 255 into 1020 at 10 bits, while full scale also fills the low bits and reaches
// 1023. The pairs with MSB-aligned containers check that the shift is removed and applied around
// the same arithmetic.
const ValueCase kValueCases[] = {
    {"r10to8_round_max", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY, 0, 0, kNone, 1023, 255},
    {"r10to8_round_zero", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY, 0, 0, kNone, 0, 0},
    {"w8to10_full", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY10LE, 0, 1, kNone, 255, 1023},
    {"w8to10_shift", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE, 0, 0, kNone, 255, 1020},
    {"w8to16_full", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE, 0, 1, kNone, 0x80, 0x8080},
    {"u10to16_full_max", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY16LE, 0, 1, kNone, 1023, 65535},
    {"u10to16_full_mid", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY16LE, 0, 1, kNone, 512, 32800},
    {"u10to16_full_one", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY16LE, 0, 1, kNone, 1, 64},
    {"u10to16_shift_max", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P16LE, 0, 0, kNone, 1023, 65472},
    {"u9to16_full_max", NX_PIX_FMT_GRAY9LE, NX_PIX_FMT_GRAY16LE, 0, 1, kNone, 511, 65535},
    {"u12to16_full_max", NX_PIX_FMT_GRAY12LE, NX_PIX_FMT_GRAY16LE, 0, 1, kNone, 4095, 65535},
    {"u10to12_full_max", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY12LE, 0, 1, kNone, 1023, 4095},
    {"r16to10_max", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 0, kNone, 65535, 1023},
    {"r16to10_65504", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 0, kNone, 65504, 1023},
    {"r16to10_32", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 0, kNone, 32, 1},
    {"r16to10_31", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 0, kNone, 31, 0},
    {"r10to9_max", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY9LE, 0, 0, kNone, 1023, 511},
    {"r10to9_one", NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY9LE, 0, 0, kNone, 1, 1},
    {"d16to10_shift_max", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 0, kAuto, 65535, 1023},
    {"d16to10_full_max", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 1, kAuto, 65535, 1023},
    {"d16to8_full_max", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY, 0, 1, kAuto, 65535, 255},
    {"d16to10_full_zero", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY10LE, 0, 1, kAuto, 0, 0},
    {"msb_to_lsb", NX_PIX_FMT_YUV444P10MSBLE, NX_PIX_FMT_YUV444P10LE, 0, 0, kNone, 1023, 1023},
    {"p010_to_p016_full", NX_PIX_FMT_P010LE, NX_PIX_FMT_P016LE, 0, 1, kNone, 1023, 65535},
    {"p010_to_p016_shift", NX_PIX_FMT_P010LE, NX_PIX_FMT_P016LE, 0, 0, kNone, 1023, 65472},
    {"gray16_to_p010", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_P010LE, 0, 1, kNone, 65535, 1023},
    {"p010_to_gray9be", NX_PIX_FMT_P010LE, NX_PIX_FMT_GRAY9BE, 0, 1, kNone, 1023, 511},
    {"p10be_to_le", NX_PIX_FMT_YUV420P10BE, NX_PIX_FMT_YUV420P10LE, 1, 0, kAuto, 777, 777},
    {"u8to16_chroma", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P16BE, 1, 0, kNone, 0x80, 0x8000},
};

INSTANTIATE_TEST_SUITE_P(Values, PXPlaneCopyValue, ::testing::ValuesIn(kValueCases), value_name);

// A destination plane with no counterpart in the source must be filled with a constant: the
// midpoint for chroma and the maximum for alpha.
TEST(PXPlaneCopy, FillsMissingPlanes)
{
    struct Case {
        int sf, df, comp;
        unsigned want;  // the container, shift included
    };
    // The midpoint of 10 bits is 512, or 0x0200, and in a P010 container it becomes 512 << 6 =
    // 0x8000. Opaque alpha is 255 at 8 bits and 0x03FF at 10.
    for (const Case k : {Case{NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_YUV420P10LE, 1, 0x0200},
                         Case{NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_YUV420P10LE, 2, 0x0200},
                         Case{NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_P010LE, 1, 0x8000},
                         Case{NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_P010LE, 2, 0x8000},
                         Case{NX_PIX_FMT_GRAY, NX_PIX_FMT_YUV420P, 2, 128},
                         Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, 3, 255},
                         Case{NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE, 3, 0x03FF}}) {
        // Runs widths 1, 5 and 9. With the height of 5 both chroma dimensions have to round up, so
        // a fill that rounds down leaves a column or line untouched.
        for (int w = 1; w <= 9; w += 4) {
            Conv s;
            s.w = w;
            s.h = 5;
            s.range = pxs_is_gray(k.sf) ? 1 : 0;  // gray is full range
            Ctx c = init_ctx(k.sf, k.df, s);
            ASSERT_TRUE(c);
            ASSERT_EQ(planar_copy_converter, c->convert_unscaled) << k.sf << "->" << k.df;
            Picture in(w, 5, k.sf), out(w, 5, k.df);
            fill_valid(in, 2);
            // The prefill differs from the expected constants, so a sample the converter skips
            // cannot pass as filled.
            for (auto &pl : out.plane)
                std::fill(pl.begin(), pl.end(), uint8_t(0xAA));
            ASSERT_EQ(5, pxs_test::scale_whole(c.get(), in, out));
            for (int y = 0; y < comp_h(out, k.comp); y++)
                for (int x = 0; x < comp_w(out, k.comp); x++)
                    ASSERT_EQ(k.want, get(out, k.comp, x, y)) << k.df << " " << x << "," << y;
        }
    }
}

// The per-sample rule of a plane copy, written plainly.
unsigned model(unsigned v, int sd, int dd, bool full, int dither, unsigned q)
{
    // Widening, or equal depths. The value moves up by the difference, and at full scale its own
    // top bits fill the space below: 512 from 10 to 16 bits gives 32768 | (512 >> 4) = 32800. The
    // dither setting plays no part in this branch.
    if (sd <= dd) {
        const int diff = dd - sd;
        unsigned r = v << diff;
        // The shift count 2 * sd - dd must not be negative, so this holds only up to twice the
        // source depth. From 8 to 16 bits it is exactly 0.
        if (full && diff)
            r |= v >> (2 * sd - dd);
        return r;
    }
    // At least 1 from here on, since the widening branch has returned. The rounding term below
    // relies on it, because it shifts by k - 1.
    const int k = sd - dd;
    const unsigned top = (1u << dd) - 1;
    // Rounds to nearest. The cap is needed at the top: 1023 from 10 to 8 bits gives 1025 >> 2 =
    // 256, one more than 8 bits hold.
    if (dither == kNone)
        return std::min((v + (1u << (k - 1))) >> k, top);
    // The dither entry takes the place of the rounding half, and the sum can still overflow, so
    // the cap stays.
    if (!full)
        return std::min((v + q) >> k, top);
    // Taking off v >> dd first makes room for the dither entry, so no cap is needed: for 1023 from
    // 10 to 8 bits, 1023 - 3 + 3 = 1023, and 1023 >> 2 = 255. Zero stays zero as long as q is
    // below 1 << k.
    return (v - (v >> dd) + q) >> k;
}

struct ModelCase {
    const char *name;
    int sf, df;
};

std::string model_name(const ::testing::TestParamInfo<ModelCase> &i)
{
    return i.param.name;
}

class PXPlaneCopyModel : public ::testing::TestWithParam<ModelCase> {};

// Every sample of every width from 1 to 67 (odd heights too) follows the
// plain rule; rounding is checked exactly, the dither modes through the
// bounds the dither entries allow, and every visible sample is written.
TEST_P(PXPlaneCopyModel, EverySampleFollowsTheRule)
{
    const ModelCase &k = GetParam();
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(k.sf), *T = nx_pix_fmt_desc_get(k.df);
    // Runs both dither settings in both ranges at each width, with a fresh context for each
    // combination.
    for (int dither : {kNone, kAuto})
        for (int range : {0, 1})
            for (int w = 1; w <= 67; w++) {
                // Cycles through heights 3 to 6 along with the width, so odd and even line counts
                // both occur without another loop.
                const int h = 3 + (w % 4);
                Conv s;
                s.w = w;
                s.h = h;
                s.dither = dither;
                s.range = range;
                // Gray formats are full range: no limited-range pair.
                if (!range && (pxs_is_gray(k.sf) || pxs_is_gray(k.df)))
                    continue;
                Ctx c = init_ctx(k.sf, k.df, s);
                ASSERT_TRUE(c);
                ASSERT_EQ(planar_copy_converter, c->convert_unscaled);
                Picture in(w, h, k.sf), out(w, h, k.df);
                // Zero and the largest value come first in each component, so the two ends of the
                // scale are tested at each width and not left to the pattern.
                fill_valid(in, uint32_t(w * 7 + dither + range),
                           {0, (1u << S->comp[0].depth) - 1});
                for (auto &pl : out.plane)
                    std::fill(pl.begin(), pl.end(), uint8_t(0xAA));
                ASSERT_EQ(h, pxs_test::scale_whole(c.get(), in, out));
                // The source descriptor is read with the destination's component index. A pair
                // added to kModelCases therefore needs at least as many source components as
                // destination ones; filled planes belong in FillsMissingPlanes.
                for (int comp = 0; comp < T->nb_components; comp++) {
                    const int sd = S->comp[comp].depth, dd = T->comp[comp].depth;
                    // Alpha is scaled over the full range whatever the setting, luma only when the
                    // range is full, and chroma is moved by shift alone in both ranges.
                    const bool full = comp == 3 || (comp == 0 && range);
                    // The largest dither entry allowed for: 126 for a difference of 8 bits,
                    // otherwise one less than the step, up to 63. From 12 to 10 bits it is 3, and
                    // from 16 to 10 bits it is 63.
                    const unsigned maxq = sd > dd ? (sd - dd == 8 ? 126u : (1u << std::min(sd - dd, 6)) - 1) : 0;
                    for (int y = 0; y < comp_h(out, comp); y++)
                        for (int x = 0; x < comp_w(out, comp); x++) {
                            const unsigned v = get(in, comp, x, y) >> S->comp[comp].shift;
                            const unsigned got = get(out, comp, x, y);
                            // The bits below the value field must be zero. For a shift of 6 the
                            // mask covers the low 63; for a shift of 0 it is empty.
                            ASSERT_EQ(0u, got & ((1u << T->comp[comp].shift) - 1));
                            const unsigned r = got >> T->comp[comp].shift;
                            if (dither == kNone || sd <= dd) {
                                ASSERT_EQ(model(v, sd, dd, full, dither, 0), r)
                                    << "w " << w << " comp " << comp << " x " << x << " y " << y;
                            } else {
                                // The model never falls as q grows, so the results for the
                                // smallest and largest entry enclose the one for the entry really
                                // used. For v = 1 from 10 to 8 bits they are 0 and (1 + 3) >> 2 =
                                // 1. The exact pattern of entries is not pinned down here.
                                const unsigned lo = model(v, sd, dd, full, dither, 0);
                                const unsigned hi = model(v, sd, dd, full, dither, maxq);
                                ASSERT_GE(r, lo) << w << " " << x << "," << y;
                                ASSERT_LE(r, hi) << w << " " << x << "," << y;
                            }
                        }
                }
            }
}

const ModelCase kModelCases[] = {
    {"p10le_to_p8", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P},
    {"p16le_to_p8", NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUV420P},
    {"p8_to_p10le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE},
    {"p8_to_p16be", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P16BE},
    {"p10be_to_p16le", NX_PIX_FMT_YUV420P10BE, NX_PIX_FMT_YUV420P16LE},
    {"p16le_to_p10be", NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUV420P10BE},
    {"p12le_to_p10le", NX_PIX_FMT_YUV420P12LE, NX_PIX_FMT_YUV420P10LE},
    {"a10le_to_a16le", NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_YUVA420P16LE},
    {"a16le_to_a8", NX_PIX_FMT_YUVA420P16LE, NX_PIX_FMT_YUVA420P},
    {"p010le_to_nv12", NX_PIX_FMT_P010LE, NX_PIX_FMT_NV12},
    {"msble_to_le", NX_PIX_FMT_YUV444P10MSBLE, NX_PIX_FMT_YUV444P10LE},
    {"gray_to_gray16le", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE},
    {"gray16be_to_gray10le", NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_GRAY10LE},
};

INSTANTIATE_TEST_SUITE_P(Pairs, PXPlaneCopyModel, ::testing::ValuesIn(kModelCases), model_name);

// Round trips: identities on shift-only planes always, on full-scale
// planes in the dither modes.
TEST(PXPlaneCopy, RoundTripsAreIdentities)
{
    struct Case {
        int a, b;
    };
    // Each pair goes from the smaller depth to the larger and back, so the first step loses
    // nothing.
    for (const Case k : {Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE},
                         Case{NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P16LE},
                         Case{NX_PIX_FMT_YUV420P10BE, NX_PIX_FMT_YUV420P16BE}}) {
        for (int dither : {kNone, kAuto})
            for (int range : {0, 1}) {
                // Full scale without dither is no identity. The drift it shows has its own test,
                // FullScaleRoundingTripDriftsUpInTheUpperHalf.
                if (range && dither == kNone)
                    continue;
                Conv s;
                s.w = 37;
                s.h = 17;
                s.dither = dither;
                s.range = range;
                // Both directions must use the same range and dither. At full scale 200 becomes
                // 800 | 3 = 803 at 10 bits, and on the way back 803 - (803 >> 8) = 800, so an
                // added entry of 0 to 3 still gives 200.
                Ctx up = init_ctx(k.a, k.b, s), down = init_ctx(k.b, k.a, s);
                ASSERT_TRUE(up && down);
                Picture in(37, 17, k.a), mid(37, 17, k.b), back(37, 17, k.a);
                fill_valid(in, 9);
                ASSERT_EQ(17, pxs_test::scale_whole(up.get(), in, mid));
                ASSERT_EQ(17, pxs_test::scale_whole(down.get(), mid, back));
                EXPECT_TRUE(in == back) << k.a << "->" << k.b << " d" << dither << " r" << range;
            }
    }
}

// Kept as designed: with no dither a full-scale 8 -> 10 -> 8 trip turns
// 128..254 into v + 1.
TEST(PXPlaneCopy, FullScaleRoundingTripDriftsUpInTheUpperHalf)
{
    // The values sit on both sides of the edges. 128 widens to 512 | 2 = 514 and returns as 516 >>
    // 2 = 129, while 127 widens to 508 | 1 = 509 and returns as 511 >> 2 = 127. 255 cannot rise
    // because the result is capped.
    for (unsigned v : {0u, 127u, 128u, 200u, 254u, 255u}) {
        const unsigned ten = copy_one(NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY10LE, 0, v, kNone, 1);
        const unsigned back = copy_one(NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GRAY, 0, ten, kNone, 1);
        EXPECT_EQ(v >= 128 && v <= 254 ? v + 1 : v, back) << v;
    }
}

// The dither row follows the line within the call: slices cut at the
// alignment equal one whole-picture call, and a slice starting at line 8
// dithers its first line as line 0 of a call.
TEST(PXPlaneCopy, SlicesAtTheAlignmentEqualOneCall)
{
    Conv s;
    s.w = 45;
    s.h = 64;
    Ctx c = init_ctx(NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, s);
    ASSERT_TRUE(c);
    const int align = c->dst_slice_align;
    // The 64 lines then divide into four whole slices. Another alignment would change what the
    // loop below tests.
    ASSERT_EQ(16, align);
    Picture in(45, 64, NX_PIX_FMT_YUV420P10LE), whole(45, 64, NX_PIX_FMT_YUV420P),
        sliced(45, 64, NX_PIX_FMT_YUV420P);
    fill_valid(in, 4);
    ASSERT_EQ(64, pxs_test::scale_whole(c.get(), in, whole));
    // The reference: the same context and input converted in one call.
    uint8_t *d[4];
    sliced.pointers(d);
    // The source pointers move to the first line of each slice, but the destination pointers stay
    // at the top of the picture. The converter finds its destination lines from y.
    for (int y = 0; y < 64; y += align) {
        const uint8_t *sp[4] = {};
        // Chroma has half the lines, so its pointers advance by y / 2. This is exact because y is
        // a multiple of 16.
        for (int p = 0; p < 3; p++)
            sp[p] = in.data(p) + size_t(p ? y / 2 : y) * size_t(in.stride[p]);
        // Called directly and not through the scaler, so nothing else decides where the slices are
        // cut. The return value is the number of lines written.
        ASSERT_EQ(align, planar_copy_converter(c.get(), sp, in.stride, y, align, d, sliced.stride));
    }
    EXPECT_TRUE(whole == sliced);
}

TEST(PXPlaneCopy, ZeroLinesWriteNothing)
{
    Conv s;
    s.w = 16;
    s.h = 16;
    Ctx c = init_ctx(NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, s);
    ASSERT_TRUE(c);
    Picture in(16, 16, NX_PIX_FMT_YUV420P10LE), out(16, 16, NX_PIX_FMT_YUV420P);
    fill_valid(in, 5);
    for (auto &pl : out.plane)
        std::fill(pl.begin(), pl.end(), uint8_t(0xAA));
    // A snapshot of the prefilled output, against which the picture is compared after both calls.
    const Picture before = out;
    const uint8_t *sp[4] = {in.data(0), in.data(1), in.data(2), nullptr};
    uint8_t *d[4];
    out.pointers(d);
    // A negative line count must be harmless just like zero, and neither may report lines as
    // written.
    for (int h : {0, -3})
        EXPECT_LE(planar_copy_converter(c.get(), sp, in.stride, 0, h, d, out.stride), 0);
    EXPECT_TRUE(before == out);
}

// ------------------------------------------------------------ packed copies

TEST(PXPackedCopy, EqualStridesStopAtTheLastVisibleByte)
{
    Conv s;
    s.w = 10;
    s.h = 4;
    Ctx c = init_ctx(NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB24, s);
    ASSERT_TRUE(c);
    ASSERT_EQ(packed_copy_converter, c->convert_unscaled);
    // The 10 bytes between the visible part of a line and the next line are padding.
    const int stride = 40;  // 30 visible bytes
    // The 16 bytes after the last line catch a copy that runs past the end of the picture.
    std::vector<uint8_t> src(size_t(stride) * 4), dst(size_t(stride) * 4 + 16, 0xAA);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 7 + 1);
    const uint8_t *sp[4] = {src.data()};
    uint8_t *dp[4] = {dst.data()};
    const int ss[4] = {stride}, ds[4] = {stride};
    ASSERT_EQ(4, packed_copy_converter(c.get(), sp, ss, 0, 4, dp, ds));
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 30; x++)
            ASSERT_EQ(src[size_t(y * stride + x)], dst[size_t(y * stride + x)]);
    // Checks from byte 3 * 40 + 30 = 150 to the end of the buffer. The padding of the earlier
    // lines is not checked, because with equal strides one block copy may carry it along.
    for (size_t i = size_t(3 * stride + 30); i < dst.size(); i++)
        ASSERT_EQ(0xAA, dst[i]) << i;
}

TEST(PXPackedCopy, DifferentStridesCopyOnlyTheVisibleBytes)
{
    Conv s;
    s.w = 10;
    s.h = 3;
    Ctx c = init_ctx(NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB24, s);
    ASSERT_TRUE(c);
    // With the negative stride the source is read bottom up: the pointer starts at the last line,
    // byte 2 * 48 = 96, and steps back by 48 for each line.
    for (const int src_stride : {48, -48}) {
        std::vector<uint8_t> src(48 * 3), dst(64 * 3, 0xAA);
        // The bytes run from 3 to 146 and so never equal the 0xAA prefill. A padding byte copied
        // by mistake cannot go unnoticed.
        for (size_t i = 0; i < src.size(); i++)
            src[i] = uint8_t(i + 3);
        const uint8_t *sp[4] = {src_stride > 0 ? src.data() : src.data() + 96};
        uint8_t *dp[4] = {dst.data()};
        const int ss[4] = {src_stride}, ds[4] = {64};
        ASSERT_EQ(3, packed_copy_converter(c.get(), sp, ss, 0, 3, dp, ds));
        for (int y = 0; y < 3; y++) {
            // Maps the output line to its line in memory, counted from the bottom when the stride
            // is negative.
            const int sy = src_stride > 0 ? y : 2 - y;
            for (int x = 0; x < 64; x++) {
                if (x < 30)
                    ASSERT_EQ(src[size_t(sy * 48 + x)], dst[size_t(y * 64 + x)]);
                else
                    ASSERT_EQ(0xAA, dst[size_t(y * 64 + x)]) << "byte right of the picture";
            }
        }
    }
}

// ------------------------------------------------------------ semi-planar

Picture convert(int sf, int df, const Picture &in, uint8_t prefill = 0xAA);

// Every visible sample is written: two runs over destinations prefilled
// with different bytes agree (the planes have no padding).
void expect_all_written(int sf, int df, const Picture &in)
{
    // One prefill would not be enough, since a skipped sample might already hold the right value
    // by chance. It cannot match in both runs and still leave them equal.
    const Picture a = convert(sf, df, in, 0xAA), b = convert(sf, df, in, 0x55);
    EXPECT_TRUE(a == b) << sf << "->" << df << " " << in.w << "x" << in.h;
}

// Converts a whole picture with the default settings of Conv at the input's size. The default
// prefill is given on the forward declaration above and may not be repeated here.
Picture convert(int sf, int df, const Picture &in, uint8_t prefill)
{
    Conv s;
    s.w = in.w;
    s.h = in.h;
    Ctx c = init_ctx(sf, df, s);
    Picture out(in.w, in.h, df);
    for (auto &pl : out.plane)
        std::fill(pl.begin(), pl.end(), prefill);
    Picture src = in;
    // The ASSERT macros need a function returning void, so a failure is only recorded here. The
    // null check below keeps the test running, and the caller then gets a picture holding just the
    // prefill.
    EXPECT_TRUE(c && c->convert_unscaled);
    if (c) {
        EXPECT_EQ(in.h, pxs_test::scale_whole(c.get(), src, out));
    }
    return out;
}

// Merges planar chroma into pairs and splits it again. Swapped U and V in both directions would
// cancel out in such a trip, so the last check looks at the intermediate picture itself.
TEST(PXSemiPlanar, SplitsAndMergesAreIdentities)
{
    struct Case {
        int planar, semi;
    };
    for (const Case k : {Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12},
                         Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV21},
                         Case{NX_PIX_FMT_YUV444P, NX_PIX_FMT_NV24},
                         Case{NX_PIX_FMT_YUV444P, NX_PIX_FMT_NV42}})
        for (int w = 1; w <= 67; w += 3)
            for (int h : {1, 2, 5, 8}) {
                Picture in(w, h, k.planar);
                fill_valid(in, uint32_t(w + h));
                const Picture semi = convert(k.planar, k.semi, in);
                const Picture back = convert(k.semi, k.planar, semi);
                ASSERT_TRUE(in == back) << k.semi << " " << w << "x" << h;
                // The second byte of a pair holds V for nv12 and U for nv21.
                const int second = (k.semi == NX_PIX_FMT_NV21 || k.semi == NX_PIX_FMT_NV42) ? 1 : 2;
                // Byte 1 of the interleaved plane is the second member of the first pair and must
                // come from the plane named by `second`.
                ASSERT_EQ(in.plane[second][0], semi.plane[1][1]);
            }
}

TEST(PXSemiPlanar, Nv24ToYuv420pTruncatesTheMean)
{
    Picture in(6, 3, NX_PIX_FMT_NV24);
    fill_valid(in, 1);
    // U samples of lines 0 and 1 in column pair 0: 1, 2 / 2, 2.
    in.plane[1][0] = 1;
    // U and V alternate in the plane, so bytes 0 and 2 are the U samples of columns 0 and 1. The V
    // samples between them keep the seeded pattern.
    in.plane[1][2] = 2;
    in.plane[1][size_t(in.stride[1])] = 2;
    in.plane[1][size_t(in.stride[1]) + 2] = 2;
    const Picture out = convert(NX_PIX_FMT_NV24, NX_PIX_FMT_YUV420P, in);
    // (1 + 2 + 2 + 2) >> 2 = 7 >> 2 = 1. Rounding to nearest would give 2, so these numbers tell
    // the two apart.
    EXPECT_EQ(1, out.plane[1][0]);
    // Line 2 is the last, used twice.
    const uint8_t *l2 = in.plane[1].data() + 2 * in.stride[1];
    EXPECT_EQ((2 * l2[4] + 2 * l2[6]) >> 2, out.plane[1][size_t(out.stride[1]) + 1]);
    expect_all_written(NX_PIX_FMT_NV24, NX_PIX_FMT_YUV420P, in);
}

// The sizes are odd in both directions, so the last column and line have no partner in a
// subsampled format. That is where a loop over whole pairs would stop too early.
TEST(PXUnscaledConvert, EveryConverterWritesTheWholePictureAtOddSizes)
{
    struct Case {
        int sf, df;
    };
    for (const Case k : {Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12},
                         Case{NX_PIX_FMT_NV21, NX_PIX_FMT_YUV420P},
                         Case{NX_PIX_FMT_NV24, NX_PIX_FMT_YUV444P},
                         Case{NX_PIX_FMT_NV42, NX_PIX_FMT_YUV420P},
                         Case{NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUYV422},
                         Case{NX_PIX_FMT_YUV422P, NX_PIX_FMT_UYVY422},
                         Case{NX_PIX_FMT_UYVY422, NX_PIX_FMT_YUV420P},
                         Case{NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUV422P},
                         Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE},
                         Case{NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_P016LE},
                         Case{NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P},
                         Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P16LE},
                         Case{NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GBRAP10LE}})
        for (int w : {1, 3, 5, 7, 67})
            for (int h : {1, 3, 5}) {
                Picture in(w, h, k.sf);
                fill_valid(in, uint32_t(w * 31 + h));
                expect_all_written(k.sf, k.df, in);
            }
}

TEST(PXPlanarRgbAlpha, CopiesColourAndFillsAlpha)
{
    struct Case {
        int sf, df;
        // 0 marks a destination without alpha, for which only the colour planes are compared.
        unsigned alpha;
    };
    for (const Case k : {Case{NX_PIX_FMT_GBRP16LE, NX_PIX_FMT_GBRAP16LE, 0xFFFF},
                         Case{NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GBRAP10LE, 0x03FF},
                         Case{NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, 255},
                         Case{NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRP, 0}}) {
        Picture in(13, 5, k.sf);
        fill_valid(in, 6);
        const Picture out = convert(k.sf, k.df, in);
        // The planes can be compared byte for byte because source and destination have the same
        // depth and byte order in each case.
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(in.plane[p], out.plane[p]);
        if (!k.alpha)
            continue;
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 13; x++)
                ASSERT_EQ(k.alpha, get(out, 3, x, y));
    }
}

}  // namespace

// ------------------------------------------------------------ YUV packing

namespace {

const PXPackedPixelFuncs &table()
{
    // Fills the table on each call, so a test works on its own and in whatever order the tests
    // run. The reference is to the table of the whole process, so tests must not change it.
    EXPECT_EQ(0, pxs_init_packed_pixel_funcs());
    return pxs_packed_pixel;
}

TEST(PXYuvPacking, Yuv420pToYuyv422MacroPixels)
{
    const uint8_t y[2][4] = {{10, 11, 12, 13}, {20, 21, 22, 23}};
    const uint8_t u[2] = {100, 101}, v[2] = {200, 201};
    uint8_t out[2][8];
    // The numbers after the pointers are width 4 and height 2, then the bytes per line: 4 for
    // luma, 2 for each chroma plane and 8 for the packed output.
    table().yuv420p_to_yuyv422(&y[0][0], u, v, &out[0][0], 4, 2, 4, 2, 2, 8);
    const uint8_t want0[8] = {10, 100, 11, 200, 12, 101, 13, 201};
    EXPECT_EQ(0, memcmp(want0, out[0], 8));
    EXPECT_EQ(20, out[1][0]);
    EXPECT_EQ(100, out[1][1]);  // line 1 shares chroma line 0
}

TEST(PXYuvPacking, UyvyFromYuv420pHeightThreeUsesChromaLineOne)
{
    const uint8_t y[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    const uint8_t u[2] = {50, 60}, v[2] = {70, 80};  // one sample per line, stride 1
    uint8_t out[3][4];
    table().yuv420p_to_uyvy422(&y[0][0], u, v, &out[0][0], 2, 3, 2, 1, 1, 4);
    EXPECT_EQ(50, out[0][0]);
    EXPECT_EQ(50, out[1][0]);
    EXPECT_EQ(60, out[2][0]);
    EXPECT_EQ(80, out[2][2]);
    EXPECT_EQ(6, out[2][3]);
}

TEST(PXYuvPacking, Yuyv422ToYuv420pMeansTwoLines)
{
    const uint8_t src[2][4] = {{9, 1, 9, 7}, {9, 2, 9, 8}};
    uint8_t y[2][2], u = 0, v = 0;
    table().yuyv422_to_yuv420p(&y[0][0], &u, &v, &src[0][0], 2, 2, 2, 1, 1, 4);
    EXPECT_EQ(1, u);  // (1 + 2) >> 1
    // (7 + 8) >> 1 = 7, so the mean is truncated for V as well.
    EXPECT_EQ(7, v);
}

TEST(PXYuvPacking, Yuyv422ToYuv422pOddWidthReadsTheLastMacroPixel)
{
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Room for exactly the visible samples. The width of 3 needs two macro pixels, and the luma
    // byte 7 of the second one has no place in the output.
    uint8_t y[3], u[2], v[2];
    table().yuyv422_to_yuv422p(y, u, v, src, 3, 1, 3, 2, 2, 8);
    EXPECT_EQ(1, y[0]);
    EXPECT_EQ(3, y[1]);
    EXPECT_EQ(5, y[2]);
    EXPECT_EQ(6, u[1]);
    EXPECT_EQ(8, v[1]);
}

TEST(PXYuvPacking, UpsamplePlane2xUsesTheDiagonalWeights)
{
    struct Case {
        uint8_t src[4];
        uint8_t want[16];
    };
    // An inner output sample is (3 * nearest + diagonal neighbour) >> 2. The first picture is a
    // plain ramp, where full bilinear weights would give the same inner values, for instance (3 *
    // 0 + 120) >> 2 = 30. The second one tells them apart: next to its single bright corner the
    // diagonal rule gives (3 * 0 + 160) >> 2 = 40, where bilinear weights would give 10.
    for (const Case &k : {Case{{0, 40, 80, 120},
                               {0, 10, 30, 40, 20, 30, 50, 60, 60, 70, 90, 100, 80, 90, 110, 120}},
                          Case{{0, 0, 0, 160},
                               {0, 0, 0, 0, 0, 40, 0, 40, 0, 0, 120, 120, 0, 40, 120, 160}}}) {
        uint8_t out[16];
        table().upsample_plane_2x(k.src, out, 2, 2, 2, 4, 4);
        EXPECT_EQ(0, memcmp(k.want, out, 16));
    }
    // A single sample has no neighbour in either direction, so the four output samples must repeat
    // it.
    uint8_t one = 77, quad[4] = {};
    table().upsample_plane_2x(&one, quad, 1, 1, 1, 2, 2);
    for (uint8_t q : quad)
        EXPECT_EQ(77, q);
    uint8_t untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // A height of zero or below must leave the output alone.
    for (int h : {0, -2})
        table().upsample_plane_2x(&one, untouched, 1, h, 1, 2, 2);
    for (uint8_t q : untouched)
        EXPECT_EQ(0xAA, q);
}

TEST(PXYuvPacking, Rgb24ToYuv420pWhiteAndBlack)
{
    // The first three weights add up to 28141, and 28141 * 255 >> 15 = 218, so white gives 218 +
    // 16 = 234, as the result is truncated. Each chroma row adds up to -1, and -255 >> 15 is -1,
    // hence 127 and not 128 for white. Black leaves the plain offsets 16 and 128.
    const int32_t k[9] = {8414, 16519, 3208, -4865, -9528, 14392, 14392, -12061, -2332};
    for (const int level : {255, 0}) {
        uint8_t src[2][6];
        // The three channels are equal, so this test says nothing about their order.
        memset(src, level, sizeof(src));
        uint8_t y[2][2], u = 0, v = 0;
        table().rgb24_to_yuv420p(&src[0][0], &y[0][0], &u, &v, 2, 2, 2, 1, 1, 6, k);
        EXPECT_EQ(level ? 234 : 16, y[1][1]);
        EXPECT_EQ(level ? 127 : 128, u);
        EXPECT_EQ(level ? 127 : 128, v);
    }
}

TEST(PXYuvPacking, TwoThreadsFillTheTableOnce)
{
    PXPackedPixelFuncs seen[2] = {};
    // Each thread sets up a context for a different pair, then takes its own copy of the table.
    // The copies go to separate elements, so they need no lock.
    std::thread a([&] {
        Ctx c = pxs_test::get_ctx(16, 16, NX_PIX_FMT_YUV420P, 16, 16, NX_PIX_FMT_NV12);
        seen[0] = pxs_packed_pixel;
    });
    std::thread b([&] {
        Ctx c = pxs_test::get_ctx(16, 16, NX_PIX_FMT_NV12, 16, 16, NX_PIX_FMT_YUV420P);
        seen[1] = pxs_packed_pixel;
    });
    // Both threads must have ended before the copies are read. The joins also make the writes
    // visible here.
    a.join();
    b.join();
    EXPECT_EQ(0, memcmp(&seen[0], &seen[1], sizeof(seen[0])));
    // Two empty tables would compare equal too, so an early and a late entry are checked to be
    // set.
    EXPECT_NE(nullptr, seen[0].interleave_bytes);
    EXPECT_NE(nullptr, seen[0].rgb24_to_yuv420p);
}

// ------------------------------------------------------------ packed converters

TEST(PXPackedYuvConvert, Yuv422pYuyv422RoundTripsAtEveryWidth)
{
    // Steps through the odd widths, where the last macro pixel has only one visible luma sample.
    for (int w = 1; w <= 67; w += 2)
        for (int h : {1, 4, 7}) {
            Picture in(w, h, NX_PIX_FMT_YUV422P);
            fill_valid(in, uint32_t(w * h));
            for (const int packed : {NX_PIX_FMT_YUYV422, NX_PIX_FMT_UYVY422}) {
                const Picture mid = convert(NX_PIX_FMT_YUV422P, packed, in);
                const Picture back = convert(packed, NX_PIX_FMT_YUV422P, mid);
                // Compares sample by sample instead of whole pictures, so a failure names the
                // component and position.
                for (int c = 0; c < 3; c++)
                    for (int yy = 0; yy < comp_h(in, c); yy++)
                        for (int x = 0; x < comp_w(in, c); x++)
                            ASSERT_EQ(get(in, c, x, yy), get(back, c, x, yy))
                                << packed << " " << w << "x" << h << " c" << c;
            }
        }
}

TEST(PXPackedYuvConvert, Yuyv422ToYuva420pFillsAlphaAndEveryChromaLine)
{
    // Height 5 ends with a line that has no partner for its chroma, and the widths 1 and 7 end
    // inside a macro pixel.
    for (int h : {2, 5})
        for (int w : {1, 6, 7}) {
            Picture in(w, h, NX_PIX_FMT_YUYV422);
            fill_valid(in, 3);
            const Picture out = convert(NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUVA420P, in);
            for (int yy = 0; yy < h; yy++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(255u, get(out, 3, x, yy));
            // The chroma values are not compared here; the check is that the last chroma line and
            // column are written.
            expect_all_written(NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUVA420P, in);
        }
}

TEST(PXPackedYuvConvert, Yuv420pToP010)
{
    Picture in(5, 3, NX_PIX_FMT_YUV420P);
    fill_valid(in, 4);
    set(in, 0, 0, 0, 0x80);
    set(in, 1, 0, 0, 0x10);
    set(in, 2, 0, 0, 0xF0);
    const Picture out = convert(NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, in);
    EXPECT_EQ(0x8000u, get(out, 0, 0, 0));
    EXPECT_EQ(0x1000u, get(out, 1, 0, 0));
    EXPECT_EQ(0xF000u, get(out, 2, 0, 0));
    // An 8-bit value becomes 10 bits by a shift of 2 and moves up by another 6 in the container,
    // so the word is the value << 8, as in 0x80 to 0x8000.
    for (int c = 0; c < 3; c++)
        for (int yy = 0; yy < comp_h(out, c); yy++)
            for (int x = 0; x < comp_w(out, c); x++)
                ASSERT_EQ(get(in, c, x, yy) << 8, get(out, c, x, yy)) << c << x << yy;
}

TEST(PXPackedYuvConvert, DeepYuv420pToP010Shifts)
{
    Picture in(4, 2, NX_PIX_FMT_YUV420P10LE);
    fill_valid(in, 5, {0x3FF});
    const Picture out = convert(NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_P010LE, in);
    // 0x3FF << 6 = 0xFFC0: the value moves to the top of the word and the low six bits stay zero.
    EXPECT_EQ(0xFFC0u, get(out, 0, 0, 0));
    Picture in16(4, 2, NX_PIX_FMT_YUV420P16LE);
    fill_valid(in16, 6);
    const Picture out16 = convert(NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_P010LE, in16);
    // A 16-bit source already fills the word, so its containers are expected unchanged, low bits
    // included.
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(get(in16, 0, x, 1), get(out16, 0, x, 1));
}

// 4:1:0 to 4:2:0 at an odd chroma width (11 = 2 x 6 - 1): every visible
// sample written, nothing past the line, alpha filled; slices of four lines
// upsample each chroma line alone.
TEST(PXPackedYuvConvert, Yuv410pWritesTheWholeVisiblePicture)
{
    Conv s;
    s.w = 22;
    s.h = 16;
    Ctx c = init_ctx(NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUVA420P, s);
    ASSERT_TRUE(c);
    ASSERT_EQ(yuv410p_to_yuv420p_converter, c->convert_unscaled);
    Picture in(22, 16, NX_PIX_FMT_YUV410P);
    fill_valid(in, 8);
    // convert builds its own context of the same size. The context above serves the direct slice
    // call further down.
    const Picture whole = convert(NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUVA420P, in);
    for (int comp = 0; comp < 4; comp++)
        for (int yy = 0; yy < comp_h(whole, comp); yy++)
            for (int x = 0; x < comp_w(whole, comp); x++) {
                if (comp == 0) {
                    ASSERT_EQ(get(in, 0, x, yy), get(whole, 0, x, yy));
                } else if (comp == 3) {
                    ASSERT_EQ(255u, get(whole, 3, x, yy));
                }
            }
    expect_all_written(NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUVA420P, in);
    // Slice of four: chroma line 0 of a lone source line is that line doubled.
    Picture sliced(22, 16, NX_PIX_FMT_YUVA420P);
    uint8_t *d[4];
    sliced.pointers(d);
    const uint8_t *sp[4] = {in.data(0) + 4 * size_t(in.stride[0]), in.data(1) + in.stride[1],
                            in.data(2) + in.stride[2], nullptr};
    ASSERT_EQ(4, yuv410p_to_yuv420p_converter(c.get(), sp, in.stride, 4, 4, d, sliced.stride));
    // With only one source chroma line in the call there is no vertical neighbour to mix in, so
    // both output lines start with the same sample.
    EXPECT_EQ(get(in, 1, 0, 1), get(sliced, 1, 0, 2));
    EXPECT_EQ(get(in, 1, 0, 1), get(sliced, 1, 0, 3));
    // Column 10 is the last of the line: 2 x 6 - 1 is not written.
    EXPECT_EQ((get(in, 1, 4, 1) + 3 * get(in, 1, 5, 1)) >> 2, get(sliced, 1, 10, 3));
}

}  // namespace

// ------------------------------------------------------------ packed RGB

namespace {

unsigned word_through(PXPackedRgbFunc f, unsigned w)
{
    uint8_t in[2], out[2] = {};
    // The word is stored and read in the host's byte order. The size of 2 passed to the converter
    // counts source bytes, which is one pixel.
    nx_wn16(in, uint16_t(w));
    f(in, out, 2);
    return nx_rn16(out);
}

TEST(PXPackedRgb, WordExamples)
{
    struct Case {
        const char *name;
        PXPackedRgbFunc f;
        unsigned in, want;
    };
    // 15 to 16 bits drops the top bit and leaves the new low green bit at zero, hence 0xFFDF and
    // not 0xFFFF. 12 to 15 bits ignores the top nibble and repeats each field's top bit below it:
    // 1, 2, 3 become 2, 4, 6, and (2 << 10) | (4 << 5) | 6 = 0x0886.
    for (const Case &k : {Case{"15to16 top bit", rgb_15_to_16, 0x8000, 0},
                          Case{"15to16 all", rgb_15_to_16, 0xFFFF, 0xFFDF},
                          Case{"16to15 low green", rgb_16_to_15, 0x0020, 0},
                          Case{"16to15 all", rgb_16_to_15, 0xFFFF, 0x7FFF},
                          Case{"12to15", rgb_12_to_15, 0xF123, 0x0886},
                          Case{"12to15 all", rgb_12_to_15, 0x0FFF, 0x7FFF},
                          Case{"12swap", rgb_12_swap, 0xF123, 0x0321}})
        EXPECT_EQ(k.want, word_through(k.f, k.in)) << k.name;
}

TEST(PXPackedRgb, ByteExamples)
{
    uint8_t out[8] = {};
    // The word 0x0821 with its low byte first; each of its three fields holds 1. A 5-bit field
    // expands to (1 << 3) | (1 >> 2) = 8 and the 6-bit one to (1 << 2) | (1 >> 4) = 4.
    const uint8_t w0821[2] = {0x21, 0x08};
    rgb_16_to_24(w0821, out, 2);
    EXPECT_EQ(8, out[0]);
    EXPECT_EQ(4, out[1]);
    EXPECT_EQ(8, out[2]);
    // 0x7C00 has only the top field set. It must come out in the third byte, because the lowest
    // field is written first.
    const uint8_t w7c00[2] = {0x00, 0x7C};
    rgb_15_to_24(w7c00, out, 2);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[1]);
    EXPECT_EQ(255, out[2]);
    // Packing truncates: 255 >> 3 = 31, 128 >> 2 = 32 and 1 >> 3 = 0, so the word is 31 | (32 <<
    // 5) = 0x041F. The swapped form puts the first byte in the top field instead, giving 0xF800 |
    // 0x0400 = 0xFC00.
    const uint8_t px[3] = {255, 128, 1};
    rgb_24_to_16(px, out, 3);
    EXPECT_EQ(0x041Fu, nx_rn16(out));
    rgb_24_to_16_swap(px, out, 3);
    EXPECT_EQ(0xFC00u, nx_rn16(out));
    rgb_24_to_15(px, out, 3);
    EXPECT_EQ(0x021Fu, nx_rn16(out));
    // F2 = 0x3FF, F1 = 0x200, F0 = 0x001, both top bits set.
    uint8_t w30[4];
    nx_wn32(w30, 0xC0000000u | (0x3FFu << 20) | (0x200u << 10) | 1u);
    // Each 10-bit field widens as (v << 6) | (v >> 4), which gives 65535, 32800 and 64. The top
    // field is written first and the two highest bits of the word are ignored.
    rgb_30_to_48(w30, out, 4);
    EXPECT_EQ(65535u, nx_rn16(out));
    EXPECT_EQ(32800u, nx_rn16(out + 2));
    EXPECT_EQ(64u, nx_rn16(out + 4));
    // Here the lowest field comes first and each word is byte-swapped, so 64 = 0x0040 reads as
    // 0x4000. The fourth word is opaque alpha and fills the last two bytes of out.
    rgb_30_to_64_swap_bswap(w30, out, 4);
    EXPECT_EQ(0x4000u, nx_rn16(out));
    EXPECT_EQ(0xFFFFu, nx_rn16(out + 6));
    uint8_t same[6] = {1, 2, 3, 4, 5, 6};
    // Source and destination are the same buffer, so the reordering must read a whole pixel before
    // it writes one.
    reorder24_210(same, same, 6);
    const uint8_t want[6] = {3, 2, 1, 6, 5, 4};
    EXPECT_EQ(0, memcmp(want, same, 6));
    uint8_t untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // A size of zero must write nothing.
    rgb_24_to_32(px, untouched, 0);
    EXPECT_EQ(0xAA, untouched[0]);
}

// Unpacking then packing gives every word back (bit 15 of 5-5-5 aside).
TEST(PXPackedRgb, WordsSurviveTheTripThroughBytes)
{
    // Covers the full set of 16-bit words. The trip is exact because unpacking keeps a field in
    // the top bits of its byte and packing takes just those bits back.
    for (unsigned w = 0; w < 65536; w++) {
        uint8_t in[2], bytes[3], back[2];
        nx_wn16(in, uint16_t(w));
        rgb_15_to_24(in, bytes, 2);
        rgb_24_to_15(bytes, back, 3);
        ASSERT_EQ(w & 0x7FFF, nx_rn16(back)) << w;
        rgb_16_to_24(in, bytes, 2);
        rgb_24_to_16(bytes, back, 3);
        ASSERT_EQ(w, nx_rn16(back)) << w;
    }
}

TEST(PXPackedRgb, TableHoldsThePortableEntries)
{
    ASSERT_EQ(0, pxs_init_packed_pixel_funcs());
    // Walks the table as an array from the first to the last packed RGB entry. This needs the
    // members in between to be adjacent and of the same type, so one added or moved there changes
    // the count of 26.
    const PXPackedRgbFunc *e = &pxs_packed_pixel.reorder32_1203;
    const PXPackedRgbFunc *end = &pxs_packed_pixel.rgb_32_to_24 + 1;
    EXPECT_EQ(26, end - e);
    for (; e != end; e++)
        EXPECT_NE(nullptr, *e);
    // (SIMD members may have replaced entries of the process-wide table.)
    PXPackedPixelFuncs portable{};
    // Fills a fresh local table, so the comparison below does not depend on what the shared one
    // holds by now.
    pxs_fill_packed_rgb_portable(&portable);
    EXPECT_EQ(&rgb_24_to_16, portable.rgb_24_to_16);
}

}  // namespace

namespace {

TEST(PXUnscaledSelectBayer, UnsupportedPairFailsTheSelection)
{
    // The selector has no converter for bayer -> gbrp; initialisation
    // never asks it, since such a pair cascades through rgb24.
    Ctx c = pxs_test::make_ctx(NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_GBRP);
    // The selector is called without initialisation, so the size has to be set by hand.
    c->src_w = c->dst_w = c->src_h = c->dst_h = 16;
    {
        // The inner block ends the log capture before the second selection below.
        LogCapture log;
        EXPECT_EQ(-22, pxs_get_unscaled_converter(c.get()));
        EXPECT_TRUE(log.contains("unsupported bayer conversion\n"));
    }
    // A failed selection must not leave a converter behind.
    EXPECT_EQ(nullptr, c->convert_unscaled);
    // A pair the Bayer converters serve keeps its alignment of two.
    Ctx d = pxs_test::make_ctx(NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_RGB24);
    d->src_w = d->dst_w = d->src_h = d->dst_h = 16;
    EXPECT_EQ(0, pxs_get_unscaled_converter(d.get()));
    EXPECT_EQ(2, d->dst_slice_align);
}

}  // namespace
