// Packed RGB readers: values against the default table, the byte-order and
// component-order twins, bits that must not count, and exact-size lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"
#include "tests/libpxscale/input_reader_lines.h"
#include "tests/support/check_dsp.h"

using pxs_test::default_rgb2yuv;
using pxs_test::el16;

namespace {

int bytes_per_pixel(int fmt)
{
    // Padding bits count: 555 and 444 take two bytes, the 10-bit formats four.
    return (nx_get_bits_per_pixel(nx_pix_fmt_desc_get(fmt)) + 7) / 8;
}

struct Yuv {
    uint16_t y, u, v;
};

// Luma and full-width chroma of one pixel.
Yuv read_pixel(int fmt, const std::vector<uint8_t> &px)
{
    const PXRgbReaderSet *r = pxs_rgb_readers(fmt);
    std::vector<uint32_t> tab = default_rgb2yuv();
    std::vector<uint8_t> y(2), u(2), v(2);
    r->luma(y.data(), px.data(), px.data(), px.data(), 1, tab.data(), nullptr);
    r->chroma(u.data(), v.data(), px.data(), px.data(), px.data(), 1, tab.data(), nullptr);
    return {el16(y, 0), el16(u, 0), el16(v, 0)};
}

struct ValueCase {
    int fmt;
    std::vector<uint8_t> px;
    Yuv want;
};

TEST(InputRgbReaders, ValuesWithTheDefaultTable)
{
    const ValueCase cases[] = {
        {NX_PIX_FMT_RGB48LE, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {60377, 32766, 32766}},
        {NX_PIX_FMT_RGB48LE, {0xff, 0xff, 0, 0, 0, 0}, {20924, 23038, 61552}},
        {NX_PIX_FMT_RGB48BE, {0, 0, 0xff, 0xff, 0, 0}, {37133, 13712, 8646}},
        {NX_PIX_FMT_BGR48LE, {0xff, 0xff, 0, 0, 0, 0}, {10512, 61552, 28104}},
        {NX_PIX_FMT_RGBA64LE, {0, 0, 0, 0, 0, 0, 0xff, 0xff}, {4096, 32768, 32768}},
        {NX_PIX_FMT_BGRA, {0xff, 0xff, 0xff, 0xff}, {15040, 8192, 8192}},
        {NX_PIX_FMT_BGRA, {0, 0, 0xff, 0x12}, {5215, 5769, 15360}},
        {NX_PIX_FMT_RGBA, {0xff, 0, 0, 0x34}, {5215, 5769, 15360}},
        {NX_PIX_FMT_ARGB, {0x56, 0xff, 0, 0}, {5215, 5769, 15360}},
        {NX_PIX_FMT_RGB24, {0xff, 0xff, 0xff}, {15040, 8192, 8192}},
        {NX_PIX_FMT_RGB24, {0xff, 0, 0}, {5215, 5769, 15360}},
        {NX_PIX_FMT_BGR24, {0, 0, 0xff}, {5215, 5769, 15360}},
        {NX_PIX_FMT_RGB565LE, {0xff, 0xff}, {14784, 8117, 8097}},
        {NX_PIX_FMT_RGB565LE, {0x00, 0xf8}, {5100, 5836, 15163}},
        {NX_PIX_FMT_RGB555LE, {0xff, 0x7f}, {14655, 8192, 8192}},
        {NX_PIX_FMT_RGB444LE, {0xff, 0x0f}, {14215, 8192, 8192}},
        {NX_PIX_FMT_X2RGB10LE, {0xff, 0xff, 0xff, 0x3f}, {15081, 8192, 8192}},
        {NX_PIX_FMT_X2BGR10LE, {0xff, 0xff, 0xff, 0x3f}, {15081, 8192, 8192}},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(nx_get_pix_fmt_name(c.fmt));
        const Yuv got = read_pixel(c.fmt, c.px);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.u, c.want.u);
        EXPECT_EQ(got.v, c.want.v);
    }
}

const int kAllFormats[] = {
    NX_PIX_FMT_RGB48LE,  NX_PIX_FMT_RGB48BE,  NX_PIX_FMT_BGR48LE,   NX_PIX_FMT_BGR48BE,
    NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64BE, NX_PIX_FMT_BGRA64LE,  NX_PIX_FMT_BGRA64BE,
    NX_PIX_FMT_BGRA,     NX_PIX_FMT_ABGR,     NX_PIX_FMT_RGBA,      NX_PIX_FMT_ARGB,
    NX_PIX_FMT_BGR565LE, NX_PIX_FMT_BGR565BE, NX_PIX_FMT_RGB565LE,  NX_PIX_FMT_RGB565BE,
    NX_PIX_FMT_BGR555LE, NX_PIX_FMT_BGR555BE, NX_PIX_FMT_RGB555LE,  NX_PIX_FMT_RGB555BE,
    NX_PIX_FMT_BGR444LE, NX_PIX_FMT_BGR444BE, NX_PIX_FMT_RGB444LE,  NX_PIX_FMT_RGB444BE,
    NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_X2BGR10LE, NX_PIX_FMT_RGB24,   NX_PIX_FMT_BGR24,
};

// All three lines of a reader set on one source line of `w` pixels
// (half-width chroma on the first w / 2 pairs).
struct Lines {
    std::vector<uint8_t> y, u, v, hu, hv;
};

Lines read_all(int fmt, const std::vector<uint8_t> &src, int w)
{
    const PXRgbReaderSet *r = pxs_rgb_readers(fmt);
    std::vector<uint32_t> tab = default_rgb2yuv();
    Lines l{std::vector<uint8_t>(2 * w), std::vector<uint8_t>(2 * w), std::vector<uint8_t>(2 * w),
            std::vector<uint8_t>(2 * (w / 2)), std::vector<uint8_t>(2 * (w / 2))};
    const uint8_t *s = src.data();
    r->luma(l.y.data(), s, s, s, w, tab.data(), nullptr);
    r->chroma(l.u.data(), l.v.data(), s, s, s, w, tab.data(), nullptr);
    r->chroma_half(l.hu.data(), l.hv.data(), s, s, s, w / 2, tab.data(), nullptr);
    return l;
}

bool same(const Lines &a, const Lines &b)
{
    return a.y == b.y && a.u == b.u && a.v == b.v && a.hu == b.hu && a.hv == b.hv;
}

std::vector<uint8_t> random_line(check_dsp::Rng &rng, size_t n)
{
    std::vector<uint8_t> s(n);
    rng.fill(s.data(), n);
    return s;
}

TEST(InputRgbReaders, ExactSizeLinesAtEveryWidth)
{
    check_dsp::Rng rng;
    for (int fmt : kAllFormats) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        ASSERT_NE(pxs_rgb_readers(fmt), nullptr);
        for (int w = 0; w <= 33; w++)
            read_all(fmt, random_line(rng, size_t(w) * bytes_per_pixel(fmt)), w);
    }
}

TEST(InputRgbReaders, HalfWidthIsTheRoundedMeanOfThePair)
{
    // White next to black is neutral; two equal pixels give the full-width value.
    for (int fmt : {NX_PIX_FMT_BGRA, NX_PIX_FMT_RGB24}) {
        const int bpp = bytes_per_pixel(fmt);
        std::vector<uint8_t> src(2 * bpp, 0);
        std::fill(src.begin(), src.begin() + bpp, 0xff);
        const Lines l = read_all(fmt, src, 2);
        EXPECT_EQ(el16(l.hu, 0), 8192);
        EXPECT_EQ(el16(l.hv, 0), 8192);
    }
    check_dsp::Rng rng;
    for (int fmt : kAllFormats) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        const int bpp = bytes_per_pixel(fmt);
        std::vector<uint8_t> src = random_line(rng, 2 * bpp);
        std::copy(src.begin(), src.begin() + bpp, src.begin() + bpp);
        const Lines l = read_all(fmt, src, 2);
        EXPECT_EQ(el16(l.hu, 0), el16(l.u, 0));
        EXPECT_EQ(el16(l.hv, 0), el16(l.v, 0));
    }
    // 65535 next to 0 enters as 32768.
    std::vector<uint8_t> a = {0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> b = {0x00, 0x80, 0, 0, 0, 0, 0x00, 0x80, 0, 0, 0, 0};
    const Lines la = read_all(NX_PIX_FMT_RGB48LE, a, 2), lb = read_all(NX_PIX_FMT_RGB48LE, b, 2);
    EXPECT_EQ(la.hu, lb.hu);
    EXPECT_EQ(la.hv, lb.hv);
    // Each half-width element hangs on its own pair only.
    for (int fmt : kAllFormats) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        const int bpp = bytes_per_pixel(fmt);
        std::vector<uint8_t> src = random_line(rng, 8 * bpp);
        const Lines before = read_all(fmt, src, 8);
        for (int k = 2 * bpp; k < 4 * bpp; k++)
            src[k] ^= 0xa5;
        const Lines after = read_all(fmt, src, 8);
        for (int i : {0, 2, 3}) {
            EXPECT_EQ(el16(before.hu, i), el16(after.hu, i));
            EXPECT_EQ(el16(before.hv, i), el16(after.hv, i));
        }
    }
}

// Half-width chroma keeps some bits of the exact sum of the pair's
// weighted components, for any table: 24-bit bits 10 to 25 of the sum plus
// 0x800200, 32-bit bits 18 to 31 of 256 times the sum plus 2^31 + 2^17.
struct Order {
    int fmt, bpp, r, g, b;  // byte of each component in the pixel
};

const Order kOrders[] = {{NX_PIX_FMT_RGB24, 3, 0, 1, 2}, {NX_PIX_FMT_BGR24, 3, 2, 1, 0},
                         {NX_PIX_FMT_BGRA, 4, 2, 1, 0},  {NX_PIX_FMT_RGBA, 4, 0, 1, 2},
                         {NX_PIX_FMT_ARGB, 4, 1, 2, 3},  {NX_PIX_FMT_ABGR, 4, 3, 2, 1}};

uint16_t kept_bits(const Order &o, int64_t sum)
{
    return o.bpp == 3 ? uint16_t((sum + 0x800200) >> 10)
                      : uint16_t((uint32_t(uint64_t(sum) << 8) + 0x80020000u) >> 18);
}

// Reads w pairs from an exact-size line and checks every element against
// the exact sums.
void expect_exact_half(const Order &o, const std::vector<uint32_t> &tab,
                       const std::vector<uint8_t> &src, int w, int kind)
{
    std::vector<uint8_t> u(size_t(2 * w)), v(size_t(2 * w));
    pxs_rgb_readers(o.fmt)->chroma_half(u.data(), v.data(), src.data(), src.data(), src.data(), w,
                                        const_cast<uint32_t *>(tab.data()), nullptr);
    const auto *t = reinterpret_cast<const int32_t *>(tab.data());
    for (int i = 0; i < w; i++) {
        const uint8_t *p = &src[size_t(2 * o.bpp * i)];
        const int64_t r = p[o.r] + p[o.bpp + o.r], g = p[o.g] + p[o.bpp + o.g],
                      b = p[o.b] + p[o.bpp + o.b];
        const int64_t su = t[PXS_RU] * r + t[PXS_GU] * g + t[PXS_BU] * b;
        const int64_t sv = t[PXS_RV] * r + t[PXS_GV] * g + t[PXS_BV] * b;
        ASSERT_EQ(el16(u, i), kept_bits(o, su)) << i << " of " << w << " kind " << kind;
        ASSERT_EQ(el16(v, i), kept_bits(o, sv)) << i << " of " << w << " kind " << kind;
    }
}

// Real weights; weights of any size; weights just small enough for every
// sum to fit a signed 32-bit word, with lines at the extremes too.
TEST(InputRgbReaders, HalfWidthChromaAgreesWithExactSums)
{
    check_dsp::Rng rng;
    for (const Order &o : kOrders) {
        SCOPED_TRACE(nx_get_pix_fmt_name(o.fmt));
        for (int kind : {0, 1, 2, 3}) {
            std::vector<uint32_t> tab = default_rgb2yuv();
            for (int k = PXS_RY; k <= PXS_BV && kind; k++)
                tab[size_t(k)] = kind == 1 ? rng.u32()
                                           : uint32_t((rng.u32() & 1 ? 1 : -1) * 1396000);
            // Enough pairs that a borrow between sums sharing a word would
            // reach the stored bits.
            const int w = 8192;
            std::vector<uint8_t> src = random_line(rng, size_t(2 * o.bpp * w));
            if (kind == 3)
                for (auto &e : src)
                    e = e & 1 ? 255 : 0;
            expect_exact_half(o, tab, src, w, kind);
        }
    }
}

// Chroma weights at the ends of the signed 16-bit range, where 32-bit
// layouts may take 16-bit products, and one step outside it, where they
// may not; every width from 1 to 67 pairs on exact-size lines, so runs of
// pairs and the pairs after the last run both meet every weight set.
TEST(InputRgbReaders, HalfWidthChromaAtTheShortWeightBoundsAndEveryWidth)
{
    check_dsp::Rng rng;
    const int32_t inside[] = {INT16_MIN, INT16_MAX}, outside[] = {INT16_MIN - 1, INT16_MAX + 1};
    for (const Order &o : kOrders) {
        SCOPED_TRACE(nx_get_pix_fmt_name(o.fmt));
        for (int kind = 0; kind < 4; kind++) {
            std::vector<uint32_t> tab = default_rgb2yuv();
            for (int k = PXS_RU; k <= PXS_BV; k++)
                tab[size_t(k)] = uint32_t(inside[rng.u32() & 1]);
            // One weight outside is enough to leave the 16-bit products.
            if (kind & 1)
                tab[size_t(PXS_RU + rng.range(0, 5))] = uint32_t(outside[rng.u32() & 1]);
            for (int w = 1; w <= 67; w++) {
                std::vector<uint8_t> src = random_line(rng, size_t(2 * o.bpp * w));
                // Lines of 0 and 255 only reach the largest sums of either sign.
                if (kind & 2)
                    for (auto &e : src)
                        e = e & 1 ? 255 : 0;
                expect_exact_half(o, tab, src, w, kind);
            }
        }
    }
}

// Byte-level rewrites of a line that must give the same elements.
using Rewrite = std::vector<uint8_t> (*)(std::vector<uint8_t>, int bpp);

std::vector<uint8_t> swap_words(std::vector<uint8_t> s, int)
{
    for (size_t k = 0; k + 1 < s.size(); k += 2)
        std::swap(s[k], s[k + 1]);
    return s;
}

// R and B exchanged: 16-bit components (at 0 and 4) or bytes (0 and 2).
std::vector<uint8_t> swap_rb16(std::vector<uint8_t> s, int bpp)
{
    for (size_t p = 0; p < s.size(); p += bpp) {
        std::swap(s[p], s[p + 4]);
        std::swap(s[p + 1], s[p + 5]);
    }
    return s;
}

std::vector<uint8_t> swap_rb8(std::vector<uint8_t> s, int bpp)
{
    for (size_t p = 0; p < s.size(); p += bpp)
        std::swap(s[p], s[p + 2]);
    return s;
}

// bgra -> abgr: every pixel's last byte moved to its front.
std::vector<uint8_t> rotate_to_front(std::vector<uint8_t> s, int bpp)
{
    for (size_t p = 0; p < s.size(); p += bpp)
        std::rotate(s.begin() + p, s.begin() + p + bpp - 1, s.begin() + p + bpp);
    return s;
}

TEST(InputRgbReaders, TwinsGiveTheSameLines)
{
    struct Twin {
        int a, b;
        Rewrite rw;
    };
    const Twin twins[] = {
        {NX_PIX_FMT_RGB48LE, NX_PIX_FMT_RGB48BE, swap_words},
        {NX_PIX_FMT_BGR48LE, NX_PIX_FMT_BGR48BE, swap_words},
        {NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64BE, swap_words},
        {NX_PIX_FMT_BGRA64LE, NX_PIX_FMT_BGRA64BE, swap_words},
        {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_RGB565BE, swap_words},
        {NX_PIX_FMT_BGR565LE, NX_PIX_FMT_BGR565BE, swap_words},
        {NX_PIX_FMT_RGB555LE, NX_PIX_FMT_RGB555BE, swap_words},
        {NX_PIX_FMT_BGR555LE, NX_PIX_FMT_BGR555BE, swap_words},
        {NX_PIX_FMT_RGB444LE, NX_PIX_FMT_RGB444BE, swap_words},
        {NX_PIX_FMT_BGR444LE, NX_PIX_FMT_BGR444BE, swap_words},
        {NX_PIX_FMT_RGB48LE, NX_PIX_FMT_BGR48LE, swap_rb16},
        {NX_PIX_FMT_RGBA64BE, NX_PIX_FMT_BGRA64BE, swap_rb16},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, swap_rb8},
        {NX_PIX_FMT_RGBA, NX_PIX_FMT_BGRA, swap_rb8},
        {NX_PIX_FMT_BGRA, NX_PIX_FMT_ABGR, rotate_to_front},
        {NX_PIX_FMT_RGBA, NX_PIX_FMT_ARGB, rotate_to_front},
    };
    check_dsp::Rng rng;
    for (const Twin &t : twins) {
        SCOPED_TRACE(std::string(nx_get_pix_fmt_name(t.a)) + " / " + nx_get_pix_fmt_name(t.b));
        const int bpp = bytes_per_pixel(t.a);
        for (int w : {2, 16}) {
            const std::vector<uint8_t> src = random_line(rng, size_t(w) * bpp);
            EXPECT_TRUE(same(read_all(t.a, src, w), read_all(t.b, t.rw(src, bpp), w)));
        }
    }
}

TEST(InputRgbReaders, AlphaPaddingAndSpareBitsNeverCount)
{
    struct Spare {
        int fmt;
        std::vector<uint8_t> mask;  // bits of one pixel that must not count
    };
    const Spare spares[] = {
        {NX_PIX_FMT_BGRA, {0, 0, 0, 0xff}},         {NX_PIX_FMT_RGBA, {0, 0, 0, 0xff}},
        {NX_PIX_FMT_ABGR, {0xff, 0, 0, 0}},         {NX_PIX_FMT_ARGB, {0xff, 0, 0, 0}},
        {NX_PIX_FMT_RGB555LE, {0, 0x80}},           {NX_PIX_FMT_BGR555BE, {0x80, 0}},
        {NX_PIX_FMT_RGB444LE, {0, 0xf0}},           {NX_PIX_FMT_BGR444BE, {0xf0, 0}},
        {NX_PIX_FMT_X2RGB10LE, {0, 0, 0, 0xc0}},    {NX_PIX_FMT_X2BGR10LE, {0, 0, 0, 0xc0}},
        {NX_PIX_FMT_RGBA64LE, {0, 0, 0, 0, 0, 0, 0xff, 0xff}},
        {NX_PIX_FMT_BGRA64BE, {0, 0, 0, 0, 0, 0, 0xff, 0xff}},
    };
    check_dsp::Rng rng;
    for (const Spare &s : spares) {
        SCOPED_TRACE(nx_get_pix_fmt_name(s.fmt));
        const int bpp = int(s.mask.size());
        const int w = 16;
        std::vector<uint8_t> clear = random_line(rng, size_t(w) * bpp), set = clear;
        for (size_t k = 0; k < clear.size(); k++) {
            clear[k] &= uint8_t(~s.mask[k % bpp]);
            set[k] |= s.mask[k % bpp];
        }
        EXPECT_TRUE(same(read_all(s.fmt, clear, w), read_all(s.fmt, set, w)));
    }
}

TEST(InputRgbReaders, ZeroTableGivesTheLevelsAndWidthZeroWritesNothing)
{
    check_dsp::Rng rng;
    std::vector<uint32_t> zero(9, 0);
    for (int fmt : kAllFormats) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        const PXRgbReaderSet *r = pxs_rgb_readers(fmt);
        const bool deep = nx_pix_fmt_desc_get(fmt)->comp[0].depth == 16;
        const std::vector<uint8_t> src = random_line(rng, 4 * size_t(bytes_per_pixel(fmt)));
        const uint8_t *s = src.data();
        std::vector<uint8_t> y(8), u(8), v(8);
        r->luma(y.data(), s, s, s, 4, zero.data(), nullptr);
        r->chroma_half(u.data(), v.data(), s, s, s, 2, zero.data(), nullptr);
        EXPECT_EQ(el16(y, 3), deep ? 4096 : 1024);
        EXPECT_EQ(el16(u, 1), deep ? 32768 : 8192);
        EXPECT_EQ(el16(v, 1), deep ? 32768 : 8192);
        std::vector<uint8_t> untouched(8, 0x5a), d = untouched;
        r->luma(d.data(), s, s, s, 0, zero.data(), nullptr);
        r->chroma(d.data(), d.data(), s, s, s, -1, zero.data(), nullptr);
        EXPECT_EQ(d, untouched);
    }
}

}  // namespace
