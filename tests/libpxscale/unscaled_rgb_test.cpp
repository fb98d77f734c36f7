// Same-size converters between RGB layouts: packed RGB pairs through one
// primitive, packed and planar 8-bit RGB, deep planar and 16/10-bit packed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/intreadwrite.h"
#include "libpxscale/unscaled_rgb.h"
#include "libpxscale/x86/rgb_planes_x86.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

using pxs_test::Ctx;
using pxs_test::Picture;

namespace {

// An initialised same-size context (one thread), or null.
Ctx same_size(int sf, int df, int w = 16, int h = 8, int flags = PXS_BICUBIC)
{
    // Equal source and destination sizes are what let the initialisation install a
    // convert_unscaled converter; whether it did is for each test to check. Formats come as int so
    // that the loops over format lists can pass them straight in.
    return pxs_test::get_ctx(w, h, NXPixelFormat(sf), w, h, NXPixelFormat(df), flags);
}

const NXPixFmtDescriptor *desc(int f)
{
    return nx_pix_fmt_desc_get(f);
}

int pixel_size(int f)
{
    // The step of component 0 is the distance in bytes from one pixel to the next, which is the
    // pixel size only for packed formats; a planar format would give the size of one sample.
    return desc(f)->comp[0].step;
}

// One plane of `lines` lines with any stride (negative: bottom-up), every
// byte set; `line(0)` is the first line as a converter sees it.
struct Plane {
    std::vector<uint8_t> bytes;
    int stride = 0;
    int lines = 0;
    // The buffer is exactly stride times lines, without slack, so the address sanitizer sees an
    // access beyond the last line; padding is part of each line, the last included.
    Plane(int line_stride, int nlines, uint8_t fill)
        : bytes(size_t(std::abs(line_stride)) * size_t(nlines), fill), stride(line_stride),
          lines(nlines)
    {
    }
    uint8_t *line(int y)
    {
        const ptrdiff_t first = stride < 0 ? ptrdiff_t(lines - 1) * -stride : 0;
        return bytes.data() + first + ptrdiff_t(y) * stride;
    }
};

// ------------------------------------------------------- pair selection

struct PairCase {
    const char *name;
    int sf, df;
    unsigned flags;
    // The expected primitive, read from the table where the entry is one.
    PXPackedRgbFunc (*want)();
};

// The case table is built before pxs_init_packed_pixel_funcs has filled pxs_packed_pixel, so a
// copied entry could be stale. A captureless lambda turns into a plain function pointer and reads
// the entry only when the test calls want().
#define TABLED(entry) [] { return pxs_packed_pixel.entry; }
#define PORTABLE(fn) []() -> PXPackedRgbFunc { return fn; }
#define NONE []() -> PXPackedRgbFunc { return nullptr; }

constexpr unsigned kBic = PXS_BICUBIC, kExact = PXS_BICUBIC | PXS_BITEXACT;

// A NONE row expects a null result from this lookup, nothing more. The exact_ rows show what
// PXS_BITEXACT changes: rgb24 to bgra loses the primitive it has under plain bicubic, while rgb24
// to argb keeps its own.
const PairCase kPairCases[] = {
    {"rgb24_argb", NX_PIX_FMT_RGB24, NX_PIX_FMT_ARGB, kBic, TABLED(rgb_24_to_32)},
    {"argb_rgb24", NX_PIX_FMT_ARGB, NX_PIX_FMT_RGB24, kBic, TABLED(rgb_32_to_24)},
    {"rgb24_bgr24", NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, kBic, TABLED(reorder24_210)},
    // The one widening with an SSSE3 twin outside the packed-pixel table.
    {"rgb24_bgra", NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA, kBic,
     []() -> PXPackedRgbFunc {
         return nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3 ? pxs_rgb_24_to_32_swap_ssse3
                                                        : rgb_24_to_32_swap;
     }},
    {"rgb565be_rgb24", NX_PIX_FMT_RGB565BE, NX_PIX_FMT_RGB24, kBic, PORTABLE(rgb_16_to_24_swap)},
    {"rgb555be_rgb565be", NX_PIX_FMT_RGB555BE, NX_PIX_FMT_RGB565BE, kBic, TABLED(rgb_15_to_16)},
    {"rgb565be_rgb565le", NX_PIX_FMT_RGB565BE, NX_PIX_FMT_RGB565LE, kBic, NONE},
    {"rgb555le_rgb555be", NX_PIX_FMT_RGB555LE, NX_PIX_FMT_RGB555BE, kBic, NONE},
    {"rgb565le_bgr565le", NX_PIX_FMT_RGB565LE, NX_PIX_FMT_BGR565LE, kBic, PORTABLE(rgb_16_swap)},
    {"rgb444le_rgb555le", NX_PIX_FMT_RGB444LE, NX_PIX_FMT_RGB555LE, kBic, PORTABLE(rgb_12_to_15)},
    {"rgb444le_bgr444be", NX_PIX_FMT_RGB444LE, NX_PIX_FMT_BGR444BE, kBic, PORTABLE(rgb_12_swap)},
    {"rgb444le_rgb565le", NX_PIX_FMT_RGB444LE, NX_PIX_FMT_RGB565LE, kBic, NONE},
    {"rgb444le_rgb24", NX_PIX_FMT_RGB444LE, NX_PIX_FMT_RGB24, kBic, NONE},
    {"bgr444le_argb", NX_PIX_FMT_BGR444LE, NX_PIX_FMT_ARGB, kBic, NONE},
    {"rgb565le_rgb444le", NX_PIX_FMT_RGB565LE, NX_PIX_FMT_RGB444LE, kBic, NONE},
    {"bgra_rgb565le", NX_PIX_FMT_BGRA, NX_PIX_FMT_RGB565LE, kBic, TABLED(rgb_32_to_16)},
    {"abgr_rgb565le", NX_PIX_FMT_ABGR, NX_PIX_FMT_RGB565LE, kBic, TABLED(rgb_32_to_16)},
    {"rgba_bgr24", NX_PIX_FMT_RGBA, NX_PIX_FMT_BGR24, kBic, PORTABLE(rgb_32_to_24_swap)},
    {"argb_rgba", NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, kBic, TABLED(reorder32_1230)},
    {"rgba_argb", NX_PIX_FMT_RGBA, NX_PIX_FMT_ARGB, kBic, TABLED(reorder32_3012)},
    {"abgr_bgra", NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA, kBic, TABLED(reorder32_1230)},
    {"bgra_rgba", NX_PIX_FMT_BGRA, NX_PIX_FMT_RGBA, kBic, TABLED(reorder32_2103)},
    {"argb_argb", NX_PIX_FMT_ARGB, NX_PIX_FMT_ARGB, kBic, NONE},
    {"exact_rgb24_rgba", NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA, kExact, NONE},
    {"exact_rgb24_bgra", NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA, kExact, NONE},
    {"exact_rgb24_argb", NX_PIX_FMT_RGB24, NX_PIX_FMT_ARGB, kExact, TABLED(rgb_24_to_32)},
    {"exact_argb_rgba", NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, kExact, TABLED(reorder32_1230)},
    {"vuya_ayuv", NX_PIX_FMT_VUYA, NX_PIX_FMT_AYUV, kBic, TABLED(reorder32_3210)},
    {"vuya_uyva", NX_PIX_FMT_VUYA, NX_PIX_FMT_UYVA, kBic, TABLED(reorder32_1203)},
    {"ayuv_vuyx", NX_PIX_FMT_AYUV, NX_PIX_FMT_VUYX, kBic, TABLED(reorder32_3210)},
    {"ayuv_uyva", NX_PIX_FMT_AYUV, NX_PIX_FMT_UYVA, kBic, TABLED(reorder32_2130)},
    {"uyva_vuyx", NX_PIX_FMT_UYVA, NX_PIX_FMT_VUYX, kBic, TABLED(reorder32_2013)},
    {"uyva_ayuv", NX_PIX_FMT_UYVA, NX_PIX_FMT_AYUV, kBic, TABLED(reorder32_3102)},
    {"vuya_vuyx", NX_PIX_FMT_VUYA, NX_PIX_FMT_VUYX, kBic, NONE},
    {"vuyx_vuya", NX_PIX_FMT_VUYX, NX_PIX_FMT_VUYA, kBic, NONE},
    {"vuyx_ayuv", NX_PIX_FMT_VUYX, NX_PIX_FMT_AYUV, kBic, NONE},
    {"rgb48be_bgr48le", NX_PIX_FMT_RGB48BE, NX_PIX_FMT_BGR48LE, kBic, PORTABLE(rgb_48_swap_bswap)},
    {"rgb48le_bgr48le", NX_PIX_FMT_RGB48LE, NX_PIX_FMT_BGR48LE, kBic, PORTABLE(rgb_48_swap)},
    {"rgb48le_rgb48be", NX_PIX_FMT_RGB48LE, NX_PIX_FMT_RGB48BE, kBic, NONE},
    {"bgra64le_rgb48le", NX_PIX_FMT_BGRA64LE, NX_PIX_FMT_RGB48LE, kBic, PORTABLE(rgb_64_to_48_swap)},
    {"rgba64be_rgb48le", NX_PIX_FMT_RGBA64BE, NX_PIX_FMT_RGB48LE, kBic,
     PORTABLE(rgb_64_to_48_bswap)},
    {"rgb48le_rgba64be", NX_PIX_FMT_RGB48LE, NX_PIX_FMT_RGBA64BE, kBic,
     PORTABLE(rgb_48_to_64_bswap)},
    {"bgr48be_rgba64le", NX_PIX_FMT_BGR48BE, NX_PIX_FMT_RGBA64LE, kBic,
     PORTABLE(rgb_48_to_64_swap_bswap)},
    {"rgba64le_bgra64le", NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_BGRA64LE, kBic, NONE},
    {"x2rgb10_bgra64be", NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_BGRA64BE, kBic,
     PORTABLE(rgb_30_to_64_swap_bswap)},
    {"x2rgb10_rgb48le", NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_RGB48LE, kBic, PORTABLE(rgb_30_to_48)},
    {"x2bgr10_rgb48le", NX_PIX_FMT_X2BGR10LE, NX_PIX_FMT_RGB48LE, kBic,
     PORTABLE(rgb_30_to_48_swap)},
    {"x2rgb10be_rgb48le", NX_PIX_FMT_X2RGB10BE, NX_PIX_FMT_RGB48LE, kBic, NONE},
    {"rgb24_rgb0", NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB0, kBic, NONE},
};

#undef TABLED
#undef PORTABLE
#undef NONE

class PXRgbPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(PXRgbPair, FindsThePrimitive)
{
    const PairCase &k = GetParam();
    // This must come first: it fills the table that both the lookup and want() read. It is
    // asserted because a null table entry on both sides would compare equal and hide a failed
    // set-up.
    ASSERT_EQ(0, pxs_init_packed_pixel_funcs());
    Ctx c = pxs_test::make_ctx(NXPixelFormat(k.sf), NXPixelFormat(k.df));
    ASSERT_TRUE(c);
    c->flags = k.flags;
    // The lookup is called directly, without a conversion, and gets the flags and both pixel
    // depths from these assignments.
    c->src_bpp = nx_get_bits_per_pixel(desc(k.sf));
    c->dst_bpp = nx_get_bits_per_pixel(desc(k.df));
    EXPECT_EQ(k.want(), find_rgb_conversion(c.get()));
}

INSTANTIATE_TEST_SUITE_P(Pairs, PXRgbPair, ::testing::ValuesIn(kPairCases),
                         nxtest::NameFrom<&PairCase::name>{});

TEST(PXRgbPairSelect, DitheringDestinationsNeedAFastAlgorithm)
{
    struct Case {
        int sf, df;
        unsigned flags;
        bool direct;
    };
    // Going from 24 to 16 bits per pixel drops bits, so bicubic stays off the direct path while
    // fast bilinear and point take it. From 15 to 16 bits nothing is lost and bicubic may go
    // direct too.
    const Case cases[] = {
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB565LE, PXS_BICUBIC, false},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB565LE, PXS_FAST_BILINEAR, true},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB565LE, PXS_POINT, true},
        {NX_PIX_FMT_RGB555LE, NX_PIX_FMT_RGB565LE, PXS_BICUBIC, true},  // 16 bits from 15
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, PXS_BICUBIC, true},
        {NX_PIX_FMT_ARGB, NX_PIX_FMT_BGRA, PXS_BICUBIC, true},
        {NX_PIX_FMT_VUYA, NX_PIX_FMT_UYVA, PXS_BICUBIC, true},
        {NX_PIX_FMT_RGB48BE, NX_PIX_FMT_BGR48LE, PXS_BICUBIC, true},
        {NX_PIX_FMT_RGB565BE, NX_PIX_FMT_RGB565LE, PXS_BICUBIC, false},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA, PXS_BICUBIC | PXS_BITEXACT, false},
    };
    for (const Case &k : cases) {
        Ctx c = same_size(k.sf, k.df, 16, 8, int(k.flags));
        // A context that failed to initialise counts as not direct, so a row with false also
        // passes for a pair the scaler refuses altogether.
        const bool direct = c && c->convert_unscaled == rgb_to_rgb_converter;
        EXPECT_EQ(k.direct, direct) << nx_get_pix_fmt_name(k.sf) << " -> "
                                    << nx_get_pix_fmt_name(k.df) << " flags " << k.flags;
    }
}

// ------------------------------------------------------- RGB-to-RGB

// What the converter must give for one pixel: the primitive on that pixel
// alone, with the alpha-first and byte-order adjustments done by hand.
void expected_pixel(PXPackedRgbFunc fn, int sf, int df, const uint8_t *in, uint8_t *out)
{
    auto rgba32 = [](int f) {
        return f == NX_PIX_FMT_ARGB || f == NX_PIX_FMT_RGBA || f == NX_PIX_FMT_ABGR ||
               f == NX_PIX_FMT_BGRA;
    };
    auto first = [](int f) { return f == NX_PIX_FMT_ARGB || f == NX_PIX_FMT_ABGR; };
    const int sb = pixel_size(sf), db = pixel_size(df);
    // Eight bytes hold the largest pixel met here, 64 bits, and the zero fill gives unused bytes a
    // known value.
    uint8_t s[8] = {}, o[8] = {}, t[8] = {};
    memcpy(s, in, size_t(sb));
    // The 16-bit primitives work on little-endian words, so a big-endian source is swapped
    // beforehand and a big-endian destination afterwards; the two swaps are independent. Wider
    // samples are left alone, since their primitives swap for themselves.
    if (sb == 2 && (desc(sf)->flags & NX_PIX_FMT_FLAG_BE))
        std::swap(s[0], s[1]);
    // An alpha-first source going to anything without a 32-bit alpha layout is shifted by one
    // byte: A R G B becomes R G B 0, so the same primitive serves argb and rgba. Between two
    // 32-bit layouts the reorder primitive moves alpha itself, which is why that case is left to
    // the last branch.
    if (first(sf) && !rgba32(df)) {
        const uint8_t colour[4] = {s[1], s[2], s[3], 0};
        fn(colour, o, 4);
    } else if (first(df) && !rgba32(sf)) {
        // The primitive is run into a scratch pixel and only its three colour bytes are kept,
        // placed behind an alpha of 255: from r g b the result is 255 followed by the three
        // colours in the primitive's order.
        fn(s, t, sb);
        o[0] = 255;
        memcpy(o + 1, t, 3);
    } else {
        fn(s, o, sb);
    }
    if (db == 2 && (desc(df)->flags & NX_PIX_FMT_FLAG_BE))
        std::swap(o[0], o[1]);
    memcpy(out, o, size_t(db));
}

// Formats the RGB pair converter may meet.
const int kPackedRgb[] = {
    NX_PIX_FMT_RGB24,    NX_PIX_FMT_BGR24,    NX_PIX_FMT_ARGB,      NX_PIX_FMT_RGBA,
    NX_PIX_FMT_ABGR,     NX_PIX_FMT_BGRA,     NX_PIX_FMT_RGB565BE,  NX_PIX_FMT_RGB565LE,
    NX_PIX_FMT_RGB555BE, NX_PIX_FMT_RGB555LE, NX_PIX_FMT_BGR565BE,  NX_PIX_FMT_BGR565LE,
    NX_PIX_FMT_BGR555BE, NX_PIX_FMT_BGR555LE, NX_PIX_FMT_RGB444BE,  NX_PIX_FMT_RGB444LE,
    NX_PIX_FMT_BGR444BE, NX_PIX_FMT_BGR444LE, NX_PIX_FMT_RGB48BE,   NX_PIX_FMT_RGB48LE,
    NX_PIX_FMT_BGR48BE,  NX_PIX_FMT_BGR48LE,  NX_PIX_FMT_RGBA64BE,  NX_PIX_FMT_RGBA64LE,
    NX_PIX_FMT_BGRA64BE, NX_PIX_FMT_BGRA64LE, NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_X2BGR10LE,
    NX_PIX_FMT_VUYA,     NX_PIX_FMT_VUYX,     NX_PIX_FMT_AYUV,      NX_PIX_FMT_UYVA,
};

// Runs the converter of `c` over lines 0..h-1 of src into dst, in slices
// of `slice` lines.
void run_slices(PXScaler *c, Plane &src, Plane &dst, int h, int slice)
{
    for (int y = 0; y < h; y += slice) {
        const int n = std::min(slice, h - y);
        const uint8_t *sp[4] = {src.line(y)};
        const int ss[4] = {src.stride};
        uint8_t *dp[4] = {dst.line(0)};
        const int ds[4] = {dst.stride};
        ASSERT_EQ(n, c->convert_unscaled(c, sp, ss, y, n, dp, ds));
    }
}

TEST(PXRgbToRgb, EveryPairMatchesThePrimitivePerPixelAtAnyStride)
{
    // Tight strides take the whole-slice path, padded and bottom-up ones
    // the per-line path; both leave the bytes right of the picture alone.
    const int w = 7, h = 5;
    // Pairs without this converter are skipped, so the count at the end guards against a selection
    // change that would leave the loops with nothing to check.
    int pairs = 0;
    for (int sf : kPackedRgb)
        for (int df : kPackedRgb) {
            // Point scaling is used so that destinations with fewer bits, such as rgb565, also
            // reach the converter.
            Ctx c = same_size(sf, df, w, h, PXS_POINT);
            if (!c || c->convert_unscaled != rgb_to_rgb_converter)
                continue;
            pairs++;
            const PXPackedRgbFunc fn = find_rgb_conversion(c.get());
            const int sb = pixel_size(sf), db = pixel_size(df);
            for (const int pad : {0, 5, -3}) {
                // Source and destination get different padding when bottom-up, 3 bytes and 1. For
                // a 3-byte pixel and width 7 the source strides tried are 21, 26 and -24.
                const int ss = pad < 0 ? -(w * sb + 3) : w * sb + pad;
                const int ds = pad < 0 ? -(w * db + 1) : w * db + pad;
                Plane src(ss, h, 0), dst(ds, h, 0xC3);
                uint32_t r = uint32_t(sf * 97 + df);
                for (auto &b : src.bytes)
                    b = uint8_t((r = r * 1664525u + 1013904223u) >> 24);
                run_slices(c.get(), src, dst, h, 2);
                for (int y = 0; y < h; y++) {
                    for (int x = 0; x < w; x++) {
                        uint8_t want[8];
                        expected_pixel(fn, sf, df, src.line(y) + x * sb, want);
                        ASSERT_EQ(0, memcmp(want, dst.line(y) + x * db, size_t(db)))
                            << nx_get_pix_fmt_name(sf) << " -> " << nx_get_pix_fmt_name(df)
                            << " pad " << pad << " at " << x << "," << y;
                    }
                    // The bytes from the last pixel to the end of the stride keep the 0xC3 they
                    // were filled with; for tight strides this loop is empty.
                    for (int x = w * db; x < std::abs(ds); x++)
                        ASSERT_EQ(0xC3, dst.line(y)[x]) << "padding written";
                }
            }
        }
    EXPECT_GT(pairs, 100);
}

TEST(PXRgbToRgb, Rgb24ToArgbIsOpaqueFromTheFirstPixelOfEveryLine)
{
    const int w = 5, h = 4;
    Ctx c = same_size(NX_PIX_FMT_RGB24, NX_PIX_FMT_ARGB, w, h);
    ASSERT_TRUE(c);
    ASSERT_EQ(rgb_to_rgb_converter, c->convert_unscaled);
    for (const int pad : {0, 4}) {
        // The tight destination is exactly the picture: the byte after the
        // last line is outside the buffer (address sanitizer).
        Plane src(3 * w, h, 0), dst(4 * w + pad, h, 0);
        // Source bytes run from 1 to 60, so a 255 in the output can only be alpha and a 0 can only
        // be a byte not written.
        for (size_t i = 0; i < src.bytes.size(); i++)
            src.bytes[i] = uint8_t(i + 1);
        run_slices(c.get(), src, dst, h, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint8_t *s = src.line(y) + 3 * x, *d = dst.line(y) + 4 * x;
                ASSERT_EQ(255, d[0]) << x << "," << y;
                ASSERT_EQ(s[0], d[1]);
                ASSERT_EQ(s[1], d[2]);
                ASSERT_EQ(s[2], d[3]);
            }
        // This byte is where the alpha of a sixth pixel would go. A converter that wrote alpha one
        // pixel ahead, behind the colours just stored, would set it and miss the first pixel of
        // the line.
        if (pad) {
            EXPECT_EQ(0, dst.line(0)[4 * w]) << "the byte after a line";
        }
    }
}

TEST(PXRgbToRgb, ArgbToRgb24DropsAlphaAndReadsNothingPastTheLine)
{
    const int w = 3, h = 2;
    Ctx c = same_size(NX_PIX_FMT_ARGB, NX_PIX_FMT_RGB24, w, h);
    ASSERT_TRUE(c);
    // Both buffers end with the last pixel, so a read of four bytes starting at a colour instead
    // of at the alpha would run past the source and be caught.
    Plane src(4 * w, h, 0), dst(3 * w, h, 0);
    for (size_t i = 0; i < src.bytes.size(); i++)
        src.bytes[i] = uint8_t(10 * i);
    run_slices(c.get(), src, dst, h, 1);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(src.line(y)[4 * x + 1 + k], dst.line(y)[3 * x + k]);
}

TEST(PXRgbToRgb, AbgrAndBgraGiveTheSameRgb565Words)
{
    const int w = 6, h = 2;
    Ctx a = same_size(NX_PIX_FMT_ABGR, NX_PIX_FMT_RGB565LE, w, h, PXS_POINT);
    Ctx b = same_size(NX_PIX_FMT_BGRA, NX_PIX_FMT_RGB565LE, w, h, PXS_POINT);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(rgb_to_rgb_converter, a->convert_unscaled);
    // The two outputs start with different fills, 0 and 1, so they cannot compare equal merely
    // because neither was written.
    Plane abgr(4 * w, h, 0), bgra(4 * w, h, 0), out_a(2 * w, h, 0), out_b(2 * w, h, 1);
    for (int i = 0; i < w * h; i++) {
        // Pixel 1 gets B 40, G 20 and R 246; blue wraps from pixel 7 on, where 280 becomes 24. The
        // constant alpha of 77 must leave no trace in the 16-bit words.
        const uint8_t B = uint8_t(i * 40), G = uint8_t(i * 13 + 7), R = uint8_t(255 - i * 9);
        const uint8_t pa[4] = {77, B, G, R}, pb[4] = {B, G, R, 77};
        memcpy(abgr.bytes.data() + 4 * i, pa, 4);
        memcpy(bgra.bytes.data() + 4 * i, pb, 4);
    }
    run_slices(a.get(), abgr, out_a, h, h);
    run_slices(b.get(), bgra, out_b, h, h);
    EXPECT_EQ(out_b.bytes, out_a.bytes);
    // Pixel 1: B 40, G 20, R 246 -> R in the top five bits.
    EXPECT_EQ((246 >> 3) << 11 | (20 >> 2) << 5 | (40 >> 3), nx_rl16(out_a.bytes.data() + 2));
}

TEST(PXRgbToRgb, BigEndianWordsAreReadAndWrittenBigEndian)
{
    const int w = 4, h = 1;
    Ctx c = same_size(NX_PIX_FMT_RGB565BE, NX_PIX_FMT_RGB24, w, h);
    ASSERT_TRUE(c);
    ASSERT_EQ(rgb_to_rgb_converter, c->convert_unscaled);
    Plane src(2 * w, h, 0), dst(3 * w, h, 0);
    nx_wb16(src.line(0), 0xF800);   // red
    nx_wb16(src.line(0) + 2, 0x07E0);  // green
    nx_wb16(src.line(0) + 4, 0x001F);  // blue
    nx_wb16(src.line(0) + 6, 0x0821);
    run_slices(c.get(), src, dst, h, h);
    // Full fields widen to 255. 0x0821 has the lowest bit of each field set, which gives 8 for the
    // five-bit red and blue and 4 for the six-bit green.
    const uint8_t want[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 8, 4, 8};
    EXPECT_EQ(0, memcmp(want, dst.line(0), 12));

    // 5-5-5 to 5-6-5, both big-endian: green's low bit is a new zero.
    Ctx d = same_size(NX_PIX_FMT_RGB555BE, NX_PIX_FMT_RGB565BE, w, h);
    ASSERT_TRUE(d);
    ASSERT_EQ(rgb_to_rgb_converter, d->convert_unscaled);
    Plane s2(2 * w, h, 0), d2(2 * w, h, 0);
    // 0x7FFF becomes 0xFFDF: red and blue stay 31 and green goes from 31 to 62. 0x8000 has only
    // the unused top bit set and must give 0, so that bit may not leak into red.
    const uint16_t in[4] = {0x7FFF, 0x8000, 0x03E0, 0x7C1F};
    const uint16_t out[4] = {0xFFDF, 0x0000, 0x07C0, 0xF81F};
    for (int i = 0; i < 4; i++)
        nx_wb16(s2.line(0) + 2 * i, in[i]);
    run_slices(d.get(), s2, d2, h, h);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(out[i], nx_rb16(d2.line(0) + 2 * i)) << i;
}

TEST(PXRgbToRgb, NoPrimitiveLogsAndWritesNothing)
{
    Ctx c = same_size(NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, 4, 2);
    ASSERT_TRUE(c);
    c->dst_format = NX_PIX_FMT_RGB0;  // what the selection would never install
    Plane src(12, 2, 9), dst(16, 2, 0xAA);
    LogCapture log;
    // run_slices still asserts the returned line count, so the refusal shows only in the log and
    // in the untouched destination, not in the return value.
    run_slices(c.get(), src, dst, 2, 2);
    EXPECT_TRUE(log.contains("internal error rgb24 -> rgb0 converter\n"));
    EXPECT_TRUE(std::all_of(dst.bytes.begin(), dst.bytes.end(), [](uint8_t b) { return b == 0xAA; }));
}

}  // namespace

// ------------------------------------------------------- whole pictures

// Runs the context's converter over all of `in` in slices of `slice`
// lines (the formats here have full-height planes).
void convert_slices(PXScaler *c, Picture &in, Picture &out, int slice)
{
    // All planes move by the same y because none here has reduced height; a 4:2:0 picture would
    // need its chroma lines halved. Output pointers stay at the top of the picture.
    for (int y = 0; y < in.h; y += slice) {
        const int n = std::min(slice, in.h - y);
        const uint8_t *sp[4] = {};
        for (int p = 0; p < 4; p++)
            if (in.data(p))
                sp[p] = in.data(p) + ptrdiff_t(y) * in.stride[p];
        uint8_t *dp[4];
        out.pointers(dp);
        ASSERT_EQ(n, c->convert_unscaled(c, sp, in.stride, y, n, dp, out.stride));
    }
}

// The prefill marks bytes the converter leaves alone. The picture is returned even if an assertion
// inside convert_slices fails, as such an assertion ends only the helper.
Picture converted(PXScaler *c, Picture &in, int df, uint8_t prefill, int slice)
{
    Picture out(in.w, in.h, df);
    for (auto &pl : out.plane)
        std::fill(pl.begin(), pl.end(), prefill);
    convert_slices(c, in, out, slice);
    return out;
}

// The test loops use this to tell these converters from others the initialisation may install for
// a pair; a new RGB layout converter has to be added here or its pairs are skipped silently.
bool is_rgb_layout_converter(PXConvertUnscaledFn fn)
{
    return fn == rgb_to_rgb_converter || fn == rgb_to_planar_rgb_converter ||
           fn == rgb_to_planar_rgba_converter || fn == planar_rgb_to_rgb_converter ||
           fn == planar_rgba_to_rgb_converter || fn == planar_rgb16_to_rgb16_converter ||
           fn == rgb16_to_planar_rgb16_converter;
}

std::vector<int> rgb_layout_formats()
{
    // The packed formats come from the shared list and the rest by name. Formats that no converter
    // here accepts do no harm, since the pair loop skips them.
    std::vector<int> all(std::begin(kPackedRgb), std::end(kPackedRgb));
    for (const char *name :
         {"gbrp", "gbrap", "0rgb", "rgb0", "0bgr", "bgr0", "gbrp9be", "gbrp9le", "gbrp10be",
          "gbrp10le", "gbrp12be", "gbrp12le", "gbrp14be", "gbrp14le", "gbrp16be", "gbrp16le",
          "gbrap10be", "gbrap10le", "gbrap12be", "gbrap12le", "gbrap14be", "gbrap14le",
          "gbrap16be", "gbrap16le", "x2rgb10be", "x2bgr10be", "gbrp10msble"})
        all.push_back(nx_get_pix_fmt(name));
    return all;
}

TEST(PXRgbLayouts, EverySupportedPairWritesEveryVisibleSample)
{
    // Two runs over destinations prefilled differently agree, in one call
    // and in slices of two lines; planes are exactly the picture, so the
    // address sanitizer sees any write past them.
    int pairs = 0;
    const std::vector<int> formats = rgb_layout_formats();
    for (int sf : formats)
        for (int df : formats) {
            if (sf == df)
                continue;
            const int h = 3;
            Ctx c = same_size(sf, df, 7, h, PXS_POINT);
            if (!c || !is_rgb_layout_converter(c->convert_unscaled))
                continue;
            pairs++;
            for (const int w : {7, 1}) {
                // Initialisation fixes the width, so the one-pixel case needs a context of its
                // own; the 7-wide one is reused from the selection check above.
                if (w != c->src_w)
                    c = same_size(sf, df, w, h, PXS_POINT);
                ASSERT_TRUE(c);
                Picture in(w, h, sf);
                in.fill(uint32_t(sf * 31 + df));
                // 0xAA and 0x55 are complements, so an unwritten byte, or a single bit taken over
                // from the destination, differs between the two runs. Slices of two make the
                // second run 2 + 1 lines.
                const Picture a = converted(c.get(), in, df, 0xAA, h);
                const Picture b = converted(c.get(), in, df, 0x55, 2);
                ASSERT_TRUE(a == b) << nx_get_pix_fmt_name(sf) << " -> "
                                    << nx_get_pix_fmt_name(df) << " " << w << "x" << h;
            }
        }
    EXPECT_GT(pairs, 200);
}

// ------------------------------------------------------- planar RGB, 8 bits

// Which plane each byte of a packed pixel belongs to (3: alpha).
struct NetEffect {
    const char *name;
    int fmt;
    int plane[4];  // -1: no byte
};

// Plane 0 is green, 1 blue, 2 red and 3 alpha. For rgb24, {2, 0, 1, -1} sends byte 0, red, to
// plane 2, green to plane 0 and blue to plane 1; the -1 marks a three-byte pixel, from which the
// test takes its step.
const NetEffect kNet[] = {
    {"rgb24", NX_PIX_FMT_RGB24, {2, 0, 1, -1}}, {"bgr24", NX_PIX_FMT_BGR24, {1, 0, 2, -1}},
    {"argb", NX_PIX_FMT_ARGB, {3, 2, 0, 1}},    {"rgba", NX_PIX_FMT_RGBA, {2, 0, 1, 3}},
    {"abgr", NX_PIX_FMT_ABGR, {3, 1, 0, 2}},    {"bgra", NX_PIX_FMT_BGRA, {1, 0, 2, 3}},
};

class PXPlanarRgb8 : public ::testing::TestWithParam<NetEffect> {};

TEST_P(PXPlanarRgb8, EveryByteGoesToItsPlaneAndBack)
{
    const NetEffect &k = GetParam();
    const int w = 7, h = 5, step = k.plane[3] < 0 ? 3 : 4;
    Picture packed(w, h, k.fmt);
    packed.fill(uint32_t(k.fmt));
    for (const int planar : {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP}) {
        Ctx to = same_size(k.fmt, planar, w, h), back = same_size(planar, k.fmt, w, h);
        ASSERT_TRUE(to && back);
        // The way out uses slices of two and the way back slices of three, so neither result may
        // depend on how the picture is cut. The copy exists because converted takes its input as a
        // non-const reference.
        const Picture pl = converted(to.get(), packed, planar, 0xAA, 2);
        Picture pl_in = pl;
        const Picture round = converted(back.get(), pl_in, k.fmt, 0xAA, 3);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint8_t *px = packed.plane[0].data() + y * packed.stride[0] + x * step;
                const uint8_t *rt = round.plane[0].data() + y * round.stride[0] + x * step;
                for (int i = 0; i < step; i++) {
                    const int p = k.plane[i];
                    // gbrp has nowhere to keep alpha, so the fourth byte comes back as 255
                    // whatever went in. It is settled here because plane 3 does not exist and must
                    // not be indexed below.
                    if (p == 3 && planar == NX_PIX_FMT_GBRP) {
                        ASSERT_EQ(255, rt[i]) << "alpha from gbrp";
                        continue;
                    }
                    ASSERT_EQ(px[i], pl.plane[p][size_t(y * pl.stride[p] + x)])
                        << nx_get_pix_fmt_name(planar) << " plane " << p;
                    ASSERT_EQ(px[i], rt[i]);
                }
                // In the other direction, a three-byte source gives gbrap an opaque alpha plane.
                if (planar == NX_PIX_FMT_GBRAP && step == 3) {
                    ASSERT_EQ(255, pl.plane[3][size_t(y * pl.stride[3] + x)]);
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PXPlanarRgb8, ::testing::ValuesIn(kNet),
                         nxtest::NameFrom<&NetEffect::name>{});

// One pixel through a converter of the given pair; packed bytes in, planes
// out, or the reverse.
std::vector<uint8_t> one_pixel(int sf, int df, const std::vector<uint8_t> &in)
{
    Ctx c = same_size(sf, df, 1, 1);
    // A non-fatal check is used since googletest's fatal assertions work only in functions
    // returning void.
    EXPECT_TRUE(c && is_rgb_layout_converter(c->convert_unscaled));
    Picture src(1, 1, sf), dst(1, 1, df);
    const NXPixFmtDescriptor *d = desc(sf);
    // Input is one byte per plane for planar formats and consecutive bytes for packed ones, and
    // the output is gathered the same way, leaving out planes the format lacks.
    if (d->flags & NX_PIX_FMT_FLAG_PLANAR)
        for (int p = 0; p < int(in.size()); p++)
            src.plane[p][0] = in[size_t(p)];
    else
        memcpy(src.plane[0].data(), in.data(), in.size());
    convert_slices(c.get(), src, dst, 1);
    std::vector<uint8_t> out;
    if (desc(df)->flags & NX_PIX_FMT_FLAG_PLANAR) {
        for (int p = 0; p < 4; p++)
            if (!dst.plane[p].empty())
                out.push_back(dst.plane[p][0]);
    } else {
        out = dst.plane[0];
    }
    return out;
}

TEST(PXPlanarRgb8, ThePartsExamples)
{
    using V = std::vector<uint8_t>;
    EXPECT_EQ(V({20, 30, 10}), one_pixel(NX_PIX_FMT_RGBA, NX_PIX_FMT_GBRP, {10, 20, 30, 40}));
    EXPECT_EQ(V({20, 30, 10, 40}), one_pixel(NX_PIX_FMT_ARGB, NX_PIX_FMT_GBRAP, {40, 10, 20, 30}));
    EXPECT_EQ(V({20, 30, 10, 40}), one_pixel(NX_PIX_FMT_ABGR, NX_PIX_FMT_GBRAP, {40, 30, 20, 10}));
    EXPECT_EQ(V({255, 30, 20, 10}), one_pixel(NX_PIX_FMT_GBRP, NX_PIX_FMT_ABGR, {20, 30, 10}));
    EXPECT_EQ(V({10, 20, 30, 255}), one_pixel(NX_PIX_FMT_GBRP, NX_PIX_FMT_RGBA, {20, 30, 10}));
    EXPECT_EQ(V({40, 10, 20, 30}), one_pixel(NX_PIX_FMT_GBRAP, NX_PIX_FMT_ARGB, {20, 30, 10, 40}));
    EXPECT_EQ(V({30, 20, 10}), one_pixel(NX_PIX_FMT_GBRAP, NX_PIX_FMT_BGR24, {20, 30, 10, 40}));
    // With alpha 0 the colours are the same as with alpha 40: alpha is dropped, not multiplied in.
    EXPECT_EQ(V({30, 20, 10}), one_pixel(NX_PIX_FMT_GBRAP, NX_PIX_FMT_BGR24, {20, 30, 10, 0}));
}

TEST(PXPlanarRgb8, ASliceWritesOnlyItsOwnLines)
{
    // First line 16, eight lines: destination lines 16..23 from the slice's
    // source lines 0..7; bottom-up destination planes step back.
    const int w = 4, h = 32;
    for (const bool bottom_up : {false, true}) {
        Ctx c = same_size(NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRAP, w, h);
        ASSERT_TRUE(c);
        ASSERT_EQ(rgb_to_planar_rgba_converter, c->convert_unscaled);
        // The source buffer holds just the slice's eight lines and is passed by its first line
        // although y is 16, while the destination planes are full height. Its values run from 1 to
        // 96, so neither alpha 255 nor the 0xEE fill can be mistaken for colour.
        Plane src(3 * w, 8, 0);
        for (size_t i = 0; i < src.bytes.size(); i++)
            src.bytes[i] = uint8_t(i + 1);
        std::vector<Plane> planes(4, Plane(bottom_up ? -w : w, h, 0xEE));
        const uint8_t *sp[4] = {src.line(0)};
        const int ss[4] = {src.stride};
        uint8_t *dp[4];
        int ds[4];
        for (int p = 0; p < 4; p++) {
            dp[p] = planes[size_t(p)].line(0);
            ds[p] = planes[size_t(p)].stride;
        }
        ASSERT_EQ(8, c->convert_unscaled(c.get(), sp, ss, 16, 8, dp, ds));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const bool inside = y >= 16 && y < 24;
                // Outside the slice the line is pinned to 0 because the source has no line to
                // match; the value is not used there.
                const uint8_t *s = src.line(inside ? y - 16 : 0) + 3 * x;
                const int want[4] = {s[1], s[2], s[0], 255};
                for (int p = 0; p < 4; p++)
                    ASSERT_EQ(inside ? want[p] : 0xEE, planes[size_t(p)].line(y)[x])
                        << "plane " << p << " line " << y << (bottom_up ? " bottom-up" : "");
            }
    }
}

TEST(PXPlanarRgb8, FillerBytesBecomeOpaqueAlphaAndTheGuardsRefuse)
{
    // "0rgb" and its kin reach the converters as their alpha twins, their
    // filler made opaque on the way in.
    for (const int sf : {NX_PIX_FMT_0RGB, NX_PIX_FMT_RGB0, NX_PIX_FMT_0BGR, NX_PIX_FMT_BGR0}) {
        Ctx c = same_size(sf, NX_PIX_FMT_GBRAP, 5, 3);
        ASSERT_TRUE(c);
        EXPECT_EQ(rgb_to_planar_rgba_converter, c->convert_unscaled);
        Picture in(5, 3, sf), out(5, 3, NX_PIX_FMT_GBRAP);
        in.fill(uint32_t(sf));
        // This goes through the whole scaling call, not the bare converter, because the filler is
        // made opaque before the converter runs.
        ASSERT_EQ(3, pxs_test::scale_whole(c.get(), in, out));
        EXPECT_TRUE(std::all_of(out.plane[3].begin(), out.plane[3].end(),
                                [](uint8_t b) { return b == 255; }));
        // r is the byte offset of red in the pixel: 0rgb 1, rgb0 0, 0bgr 3, bgr0 2. Red of the
        // first pixel has to arrive in plane 2, the red plane of gbrap.
        const int r = (sf == NX_PIX_FMT_0RGB) ? 1 : (sf == NX_PIX_FMT_RGB0) ? 0 : (sf == NX_PIX_FMT_0BGR) ? 3 : 2;
        EXPECT_EQ(in.plane[0][size_t(r)], out.plane[2][0]) << nx_get_pix_fmt_name(sf);
    }
    // ...and a converter handed one anyway refuses each slice untouched.
    Ctx c = same_size(NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRP, 4, 2);
    ASSERT_TRUE(c);
    // The format is changed after initialisation, so the installed converter meets a source it
    // does not accept. Two one-line slices give two log entries, one refusal each.
    c->src_format = NX_PIX_FMT_RGB0;
    Picture in(4, 2, NX_PIX_FMT_RGB0);
    Picture out(4, 2, NX_PIX_FMT_GBRP);
    in.fill(3);
    LogCapture log;
    convert_slices(c.get(), in, out, 1);
    EXPECT_EQ(2u, log.entries().size());
    EXPECT_TRUE(log.contains("unsupported planar RGB conversion rgb0 -> gbrp\n"));
    for (const auto &pl : out.plane)
        EXPECT_TRUE(std::all_of(pl.begin(), pl.end(), [](uint8_t b) { return b == 0; }));
}

// ------------------------------------------------------- planar RGB, 9 to 16 bits

// The samples of pixel 0 in memory order: one per plane for planar
// formats, one per 16-bit sample for packed ones, one 32-bit word for the
// ten-bit formats; in the format's byte order.
std::vector<uint32_t> pixel0(Picture &p)
{
    const NXPixFmtDescriptor *d = desc(p.fmt);
    const bool be = d->flags & NX_PIX_FMT_FLAG_BE;
    std::vector<uint32_t> v;
    if (d->flags & NX_PIX_FMT_FLAG_PLANAR) {
        for (int i = 0; i < 4; i++)
            if (p.data(i))
                v.push_back(be ? nx_rb16(p.data(i)) : nx_rl16(p.data(i)));
    } else if (d->comp[0].step == 4) {
        // Ten-bit packed pixels are read as a little-endian word whatever the byte-order flag
        // says; the case table has them only in their little-endian forms.
        v.push_back(nx_rl32(p.data(0)));
    } else {
        for (int k = 0; k < d->comp[0].step / 2; k++)
            v.push_back(be ? nx_rb16(p.data(0) + 2 * k) : nx_rl16(p.data(0) + 2 * k));
    }
    return v;
}

void set_pixel0(Picture &p, const std::vector<uint32_t> &v)
{
    const NXPixFmtDescriptor *d = desc(p.fmt);
    const bool be = d->flags & NX_PIX_FMT_FLAG_BE;
    // The inverse of pixel0 with the same three layouts. The number of values sets how much is
    // written, so a list must have one for each plane or packed sample.
    for (size_t i = 0; i < v.size(); i++) {
        const bool planar = d->flags & NX_PIX_FMT_FLAG_PLANAR;
        uint8_t *at = planar ? p.data(int(i)) : p.data(0) + 2 * i;
        if (!planar && d->comp[0].step == 4)
            nx_wl32(at, v[i]);
        else if (be)
            nx_wb16(at, uint16_t(v[i]));
        else
            nx_wl16(at, uint16_t(v[i]));
    }
}

struct DeepCase {
    const char *name;
    const char *src, *dst;
    std::vector<uint32_t> in, out;
};

// Widening repeats the top bits below: ten-bit 512 gives 512 << 6 | 512 >> 4 = 32800 and 1023
// gives 65535. Narrowing just shifts: 32767 to nine bits is 32767 >> 7 = 255, not 256. Missing
// alpha becomes the full value of the destination depth, and the top two bits of an x2rgb10 word
// do not reach alpha.
const DeepCase kDeepCases[] = {
    // Planes G, B, R (, A); packed samples in the pixel's order.
    {"gbrp10le_rgb48le", "gbrp10le", "rgb48le", {512, 0, 1023}, {65535, 32800, 0}},
    {"rgb48le_gbrp10le", "rgb48le", "gbrp10le", {65535, 32800, 0}, {512, 0, 1023}},
    {"gbrp10le_bgr48be", "gbrp10le", "bgr48be", {512, 1, 1023}, {64, 32800, 65535}},
    {"gbrp9le_rgb48le", "gbrp9le", "rgb48le", {511, 256, 1}, {128, 65535, 32832}},
    {"gbrp16be_rgb48le", "gbrp16be", "rgb48le", {0x1234, 0x5678, 0x9ABC}, {0x9ABC, 0x1234, 0x5678}},
    {"gbrp16le_rgb48be", "gbrp16le", "rgb48be", {0x1234, 0x5678, 0x9ABC}, {0x9ABC, 0x1234, 0x5678}},
    {"gbrp12le_rgba64le", "gbrp12le", "rgba64le", {4095, 0, 2048}, {32776, 65535, 0, 65535}},
    {"gbrap12le_rgba64le", "gbrap12le", "rgba64le", {1, 2, 3, 4095}, {48, 16, 32, 65535}},
    {"gbrap12be_bgra64be", "gbrap12be", "bgra64be", {1, 2, 3, 2048}, {32, 16, 48, 32776}},
    {"gbrap10le_rgb48le", "gbrap10le", "rgb48le", {1023, 1023, 1023, 0}, {65535, 65535, 65535}},
    {"rgba64le_gbrp16le", "rgba64le", "gbrp16le", {1, 2, 3, 4}, {2, 3, 1}},
    {"rgba64be_gbrap10be", "rgba64be", "gbrap10be", {65535, 32768, 64, 1024}, {512, 1, 1023, 16}},
    {"rgb48le_gbrap12be", "rgb48le", "gbrap12be", {16, 32, 48}, {2, 3, 1, 4095}},
    {"bgr48be_gbrap14le", "bgr48be", "gbrap14le", {4, 8, 65535}, {2, 1, 16383, 16383}},
    {"rgb48le_gbrp9le", "rgb48le", "gbrp9le", {65535, 32768, 32767}, {256, 255, 511}},
    // R 4095, G 2048, B 3: fields 1023, 512, 0 under the two set top bits.
    {"gbrp12le_x2rgb10le", "gbrp12le", "x2rgb10le", {2048, 3, 4095}, {0xFFF00000u | (512u << 10)}},
    {"gbrp12le_x2bgr10le", "gbrp12le", "x2bgr10le", {2048, 3, 4095}, {0xC0000000u | (512u << 10) | 1023u}},
    {"gbrap16be_x2rgb10le", "gbrap16be", "x2rgb10le", {65535, 0, 64, 7}, {0xC0000000u | (1u << 20) | (1023u << 10)}},
    {"x2rgb10le_gbrap12le", "x2rgb10le", "gbrap12le", {(512u << 20) | (1023u << 10) | 1u}, {4095, 4, 2050, 4095}},
    {"x2rgb10le_top_bits", "x2rgb10le", "gbrap12le", {0xC0000000u | (512u << 20) | (1023u << 10) | 1u}, {4095, 4, 2050, 4095}},
    {"x2bgr10le_gbrp16be", "x2bgr10le", "gbrp16be", {(1023u << 20) | (512u << 10)}, {32800, 65535, 0}},
    {"x2rgb10le_gbrp10le", "x2rgb10le", "gbrp10le", {(1u << 20) | (2u << 10) | 3u}, {2, 3, 1}},
};

class PXDeepPlanarRgb : public ::testing::TestWithParam<DeepCase> {};

TEST_P(PXDeepPlanarRgb, ConvertsThePixel)
{
    const DeepCase &k = GetParam();
    const int sf = nx_get_pix_fmt(k.src), df = nx_get_pix_fmt(k.dst);
    Ctx c = same_size(sf, df, 1, 1);
    ASSERT_TRUE(c);
    // Both converters are accepted because the table mixes directions; the exact result is what
    // tells whether the right one ran.
    ASSERT_TRUE(c->convert_unscaled == planar_rgb16_to_rgb16_converter ||
                c->convert_unscaled == rgb16_to_planar_rgb16_converter);
    Picture in(1, 1, sf);
    set_pixel0(in, k.in);
    Picture out = converted(c.get(), in, df, 0xAA, 1);
    EXPECT_EQ(k.out, pixel0(out));
}

INSTANTIATE_TEST_SUITE_P(Pairs, PXDeepPlanarRgb, ::testing::ValuesIn(kDeepCases),
                         nxtest::NameFrom<&DeepCase::name>{});

TEST(PXDeepPlanarRgbSelect, OnlyTheListedPairs)
{
    struct Case {
        const char *src, *dst;
        PXConvertUnscaledFn want;
    };
    // Nine bits pair with the 16-bit packed layouts but not with the ten-bit ones. Also left out
    // are the big-endian ten-bit words, msb-aligned planes, 8-bit planes and float planes.
    const Case cases[] = {
        {"gbrp9le", "rgb48le", planar_rgb16_to_rgb16_converter},
        {"gbrp9be", "bgra64be", planar_rgb16_to_rgb16_converter},
        {"gbrap16be", "x2bgr10le", planar_rgb16_to_rgb16_converter},
        {"bgra64le", "gbrp9be", rgb16_to_planar_rgb16_converter},
        {"x2rgb10le", "gbrp10be", rgb16_to_planar_rgb16_converter},
        {"gbrp9le", "x2rgb10le", nullptr},
        {"x2rgb10le", "gbrp9le", nullptr},
        {"gbrp10msble", "x2rgb10le", nullptr},
        {"gbrp10le", "x2rgb10be", nullptr},
        {"gbrp", "rgb48le", nullptr},
        {"gbrpf32le", "rgb48le", nullptr},
    };
    for (const Case &k : cases) {
        Ctx c = same_size(nx_get_pix_fmt(k.src), nx_get_pix_fmt(k.dst));
        const PXConvertUnscaledFn got = c ? c->convert_unscaled : nullptr;
        // A null want rules out only these two converters; another one, or no context at all, also
        // passes.
        if (k.want) {
            EXPECT_EQ(k.want, got) << k.src << " -> " << k.dst;
        } else {
            EXPECT_TRUE(got != planar_rgb16_to_rgb16_converter &&
                        got != rgb16_to_planar_rgb16_converter)
                << k.src << " -> " << k.dst;
        }
    }
}

TEST(PXDeepPlanarRgb, RoundTripsAndSlices)
{
    // gbrp10le -> rgb48le -> gbrp10le returns every sample; a slice from
    // line y writes lines y.. only.
    const int w = 9, h = 6;
    Ctx to = same_size(NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_RGB48LE, w, h);
    Ctx back = same_size(NX_PIX_FMT_RGB48LE, NX_PIX_FMT_GBRP10LE, w, h);
    ASSERT_TRUE(to && back);
    Picture in(w, h, NX_PIX_FMT_GBRP10LE);
    // Every ten-bit value survives the trip because narrowing by six undoes the widening: (v << 6
    // | v >> 4) >> 6 is v. The planes start 301 apart so that swapped planes would show.
    for (int p = 0; p < 3; p++)
        for (int i = 0; i < w * h; i++)
            nx_wl16(in.plane[p].data() + 2 * i, uint16_t((i * 97 + p * 301) % 1024));
    Picture packed = converted(to.get(), in, NX_PIX_FMT_RGB48LE, 0, 4);
    const Picture round = converted(back.get(), packed, NX_PIX_FMT_GBRP10LE, 0, 5);
    EXPECT_TRUE(in == round);

    Picture part(w, h, NX_PIX_FMT_RGB48LE);
    const uint8_t *sp[4] = {};
    for (int p = 0; p < 3; p++)
        sp[p] = in.data(p) + 2 * in.stride[p];
    uint8_t *dp[4];
    part.pointers(dp);
    ASSERT_EQ(3, to->convert_unscaled(to.get(), sp, in.stride, 2, 3, dp, part.stride));
    for (int y = 0; y < h; y++) {
        const uint8_t *got = part.plane[0].data() + y * part.stride[0];
        const uint8_t *want = packed.plane[0].data() + y * packed.stride[0];
        if (y >= 2 && y < 5)
            EXPECT_EQ(0, memcmp(got, want, size_t(6 * w))) << y;
        else
            EXPECT_TRUE(std::all_of(got, got + 6 * w, [](uint8_t b) { return b == 0; })) << y;
    }
    // A slice of no lines is accepted and returns 0.
    EXPECT_EQ(0, to->convert_unscaled(to.get(), sp, in.stride, 2, 0, dp, part.stride));
}

TEST(PXDeepPlanarRgb, PairsOutsideTheListAreRefusedUnwritten)
{
    struct Case {
        // installed_src and installed_dst are the pair the context is initialised with, so that
        // the right converter gets installed; src and dst then replace the formats to bring that
        // converter a pair outside its list.
        const char *src, *dst, *installed_src, *installed_dst, *message;
    };
    // The message wording depends on the converter: the first three rows go from planar to packed,
    // the last two from packed to planar.
    const Case cases[] = {
        {"gbrp10le", "x2rgb10be", "gbrp10le", "rgb48le",
         "unsupported planar RGB conversion gbrp10le -> x2rgb10be\n"},
        {"gbrp", "rgb48le", "gbrp10le", "rgb48le",
         "unsupported planar RGB conversion gbrp -> rgb48le\n"},
        {"gbrp9le", "x2rgb10le", "gbrp10le", "x2rgb10le",
         "unsupported planar RGB conversion gbrp9le -> x2rgb10le\n"},
        {"rgb48le", "gbrp", "rgb48le", "gbrp10le",
         "unsupported conversion to planar RGB rgb48le -> gbrp\n"},
        {"x2rgb10le", "gbrp9le", "x2rgb10le", "gbrp10le",
         "unsupported conversion to planar RGB x2rgb10le -> gbrp9le\n"},
    };
    for (const Case &k : cases) {
        Ctx c = same_size(nx_get_pix_fmt(k.installed_src), nx_get_pix_fmt(k.installed_dst), 2, 2);
        ASSERT_TRUE(c);
        c->src_format = nx_get_pix_fmt(k.src);
        c->dst_format = nx_get_pix_fmt(k.dst);
        Picture in(2, 2, c->src_format);
        in.fill(5);
        LogCapture log;
        // converted still asserts that each call returns its line count, so callers learn of the
        // refusal only from the log and the 0x5A fill.
        const Picture out = converted(c.get(), in, c->dst_format, 0x5A, 2);
        EXPECT_TRUE(log.contains(k.message)) << log.text();
        for (const auto &pl : out.plane)
            EXPECT_TRUE(std::all_of(pl.begin(), pl.end(), [](uint8_t b) { return b == 0x5A; }));
    }
}
