// Alpha, palette, monochrome and ya16 readers.
#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"
#include "tests/libpxscale/input_reader_lines.h"

using pxs_test::el16;

namespace {

// Storage for n output elements of 16 bits, two bytes each, kept as bytes because the readers take
// byte pointers.
std::vector<uint8_t> line16(int n) { return std::vector<uint8_t>(2 * size_t(n)); }

// An 8-bit alpha a becomes a * 64 + a / 4, so that full opacity reaches 16383: 0x80 gives 8192 +
// 32 = 8224, and 0xff gives 16320 + 63 = 16383.
TEST(InputAlphaPaletteReaders, EightBitAlphaReachesTheTopOfFourteenBits)
{
    const std::vector<uint8_t> argb = {0x00, 1, 2, 3, 0x80, 1, 2, 3, 0xff, 1, 2, 3};
    std::vector<uint8_t> a = line16(3);
    const PXYuvReaderSet *r = pxs_alpha_palette_readers(NX_PIX_FMT_ARGB);
    r->alpha(a.data(), argb.data(), argb.data(), argb.data(), 3, nullptr, nullptr);
    EXPECT_EQ(el16(a, 0), 0);
    EXPECT_EQ(el16(a, 1), 8224);
    EXPECT_EQ(el16(a, 2), 16383);
    const std::vector<uint8_t> bgra = {1, 2, 3, 0x80};
    pxs_alpha_palette_readers(NX_PIX_FMT_BGRA)
        ->alpha(a.data(), bgra.data(), bgra.data(), bgra.data(), 1, nullptr, nullptr);
    EXPECT_EQ(el16(a, 0), 8224);
    // Alpha is byte 0 in both ARGB and ABGR, so the two formats are expected to share one reader
    // set, compared here by address.
    EXPECT_EQ(pxs_alpha_palette_readers(NX_PIX_FMT_ABGR), r);

    // The alpha word sits in bytes 6 and 7 of a 64-bit pixel. It keeps its full 16 bits, and the
    // two arrays differ just in byte order, so both must read as 0x1234.
    const std::vector<uint8_t> le = {0, 0, 0, 0, 0, 0, 0x34, 0x12};
    const std::vector<uint8_t> be = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
    std::vector<uint8_t> b = line16(1);
    pxs_alpha_palette_readers(NX_PIX_FMT_RGBA64LE)
        ->alpha(a.data(), le.data(), le.data(), le.data(), 1, nullptr, nullptr);
    pxs_alpha_palette_readers(NX_PIX_FMT_BGRA64BE)
        ->alpha(b.data(), be.data(), be.data(), be.data(), 1, nullptr, nullptr);
    EXPECT_EQ(el16(a, 0), 0x1234);
    EXPECT_EQ(el16(b, 0), 0x1234);
}

TEST(InputAlphaPaletteReaders, PaletteWordsGiveLumaChromaAndAlpha)
{
    std::vector<uint32_t> pal(256, 0);
    // From the low byte up, a palette word holds Y, U, V and alpha. Here Y = 0x10, U = 0x40 and V
    // = 0x80, which times 64 give 1024, 4096 and 8192.
    pal[7] = 0xff804010u;
    pal[9] = 0x00ffffffu;
    const std::vector<uint8_t> src = {7, 9};
    std::vector<uint8_t> y = line16(2), u = line16(2), v = line16(2), a = line16(2);
    const PXYuvReaderSet *r = pxs_alpha_palette_readers(NX_PIX_FMT_PAL8);
    const uint8_t *s = src.data();
    r->luma(y.data(), s, s, s, 2, pal.data(), nullptr);
    r->chroma(u.data(), v.data(), s, s, s, 2, pal.data(), nullptr);
    r->alpha(a.data(), s, s, s, 2, pal.data(), nullptr);
    EXPECT_EQ(el16(y, 0), 1024);
    EXPECT_EQ(el16(u, 0), 4096);
    EXPECT_EQ(el16(v, 0), 8192);
    EXPECT_EQ(el16(a, 0), 16383);
    // Luma is shifted without filling its low bits, so 0xff stops at 255 * 64 = 16320, where an
    // alpha of 0xff gives 16383.
    EXPECT_EQ(el16(y, 1), 16320);
    EXPECT_EQ(el16(a, 1), 0);
    // These byte-sized RGB formats go through the same palette lookup for luma, but offer no alpha
    // reader.
    for (int fmt : {NX_PIX_FMT_BGR8, NX_PIX_FMT_RGB8, NX_PIX_FMT_BGR4_BYTE, NX_PIX_FMT_RGB4_BYTE}) {
        EXPECT_EQ(pxs_alpha_palette_readers(fmt)->luma, r->luma);
        EXPECT_EQ(pxs_alpha_palette_readers(fmt)->alpha, nullptr);
    }
}

TEST(InputAlphaPaletteReaders, MonoBitsMostSignificantFirst)
{
    // With the most significant bit first, the two set bits are the first and the last of the 16
    // pixels. A reader that took bits from the low end would light pixels 7 and 8.
    const std::vector<uint8_t> src = {0x80, 0x01};
    for (int fmt : {NX_PIX_FMT_MONOW, NX_PIX_FMT_MONOB}) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        const bool white0 = fmt == NX_PIX_FMT_MONOW;
        std::vector<uint8_t> y = line16(16);
        pxs_alpha_palette_readers(fmt)->luma(y.data(), src.data(), src.data(), src.data(), 16,
                                             nullptr, nullptr);
        for (int i = 0; i < 16; i++) {
            const bool set = i == 0 || i == 15;
            // A set bit is bright in MONOB and dark in MONOW: pixel 0 gives 16383 in the first and
            // 0 in the second.
            EXPECT_EQ(el16(y, i), set != white0 ? 16383 : 0) << i;
        }
    }
}

TEST(InputAlphaPaletteReaders, Ya16WordsPassUnchanged)
{
    const std::vector<uint8_t> be = {0xab, 0xcd, 0x01, 0x02};
    std::vector<uint8_t> y = line16(1), a = line16(1);
    const PXYuvReaderSet *r = pxs_alpha_palette_readers(NX_PIX_FMT_YA16BE);
    r->luma(y.data(), be.data(), be.data(), be.data(), 1, nullptr, nullptr);
    r->alpha(a.data(), be.data(), be.data(), be.data(), 1, nullptr, nullptr);
    EXPECT_EQ(el16(y, 0), 0xabcd);
    EXPECT_EQ(el16(a, 0), 0x0102);
    // The same bytes are read again as little-endian, so each word must come out with its halves
    // swapped.
    r = pxs_alpha_palette_readers(NX_PIX_FMT_YA16LE);
    r->luma(y.data(), be.data(), be.data(), be.data(), 1, nullptr, nullptr);
    r->alpha(a.data(), be.data(), be.data(), be.data(), 1, nullptr, nullptr);
    EXPECT_EQ(el16(y, 0), 0xcdab);
    EXPECT_EQ(el16(a, 0), 0x0201);
}

// Exact-size source lines (the image line size) and destination lines of
// `width` elements, widths 0 to 33: the mono readers stop at the width.
TEST(InputAlphaPaletteReaders, ExactSizeLinesAtEveryWidth)
{
    // All 256 entries are present because a source byte can index any of them; formats without a
    // palette are handed the table too.
    std::vector<uint32_t> pal(256, 0x80808080u);
    for (int fmt = 0; fmt < NX_PIX_FMT_NB; fmt++) {
        const PXYuvReaderSet *r = pxs_alpha_palette_readers(fmt);
        if (!r)
            continue;
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        for (int w = 0; w <= 33; w++) {
            int ls[4] = {};
            ASSERT_GE(nx_image_fill_linesizes(ls, fmt, w), 0);
            // No sample value is checked in this test. The source has exactly the bytes of the
            // line, such as 5 for 33 mono pixels, so that a memory checker can catch a reader that
            // runs past it.
            std::vector<uint8_t> src(size_t(ls[0]), 0x5a);
            std::vector<uint8_t> y = line16(w), u = line16(w), v = line16(w), a = line16(w);
            const uint8_t *s = src.data();
            // A set need not have all three readers, so each is tested for null before its call.
            if (r->luma)
                r->luma(y.data(), s, s, s, w, pal.data(), nullptr);
            if (r->chroma)
                r->chroma(u.data(), v.data(), s, s, s, w, pal.data(), nullptr);
            if (r->alpha)
                r->alpha(a.data(), s, s, s, w, pal.data(), nullptr);
        }
    }
}

}  // namespace
