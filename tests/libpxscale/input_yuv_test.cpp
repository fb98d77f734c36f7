// YUV readers: the element each reader picks, the formats that need none,
// and exact-size lines at every width.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"
#include "tests/libpxscale/input_reader_lines.h"
#include "tests/support/check_dsp.h"

using pxs_test::el16;

namespace {

// Feeds short lines of bytes to the reader set that pxs_yuv_readers returns for a pixel format and
// checks the luma, chroma and alpha elements that come out. The tests go through read(), which
// runs whichever members the set has and gathers their output in a Read, where a wide element
// takes two bytes and is fetched with el16. For packed formats, packed() hands one line over as
// all three planes. The last two tests cover formats that have no set at all, and a sweep over
// formats and widths in which the extent of the reads matters, not the values.
struct Read {
    std::vector<uint8_t> y, u, v, a;
};

// Luma (and alpha) at width w, chroma at width cw, all from one line
// handed as every plane (packed) or from planes p0, p1, p2.
Read read(int fmt, const std::vector<uint8_t> &p0, const std::vector<uint8_t> &p1,
          const std::vector<uint8_t> &p2, int w, int cw, bool wide)
{
    // The set is used without a null check, so a caller must pass a format that has one.
    const PXYuvReaderSet *r = pxs_yuv_readers(fmt);
    const int b = wide ? 2 : 1;
    // The vectors start zeroed and a missing member leaves its vector that way, so an expected 0
    // does not by itself prove that a reader ran.
    Read out{std::vector<uint8_t>(size_t(b) * w), std::vector<uint8_t>(size_t(b) * cw),
             std::vector<uint8_t>(size_t(b) * cw), std::vector<uint8_t>(size_t(b) * w)};
    if (r->luma)
        r->luma(out.y.data(), p0.data(), p1.data(), p2.data(), w, nullptr, nullptr);
    if (r->chroma)
        r->chroma(out.u.data(), out.v.data(), p0.data(), p1.data(), p2.data(), cw, nullptr,
                  nullptr);
    if (r->alpha)
        r->alpha(out.a.data(), p0.data(), p1.data(), p2.data(), w, nullptr, nullptr);
    return out;
}

Read packed(int fmt, const std::vector<uint8_t> &line, int w, int cw, bool wide)
{
    return read(fmt, line, line, line, w, cw, wide);
}

TEST(InputYuvReaders, PackedFourTwoTwoBytes)
{
    const std::vector<uint8_t> line = {10, 20, 30, 40};
    // YUYV has luma at bytes 0 and 2, U at 1 and V at 3, hence 20 for U and 40 for V. YVYU swaps
    // the two chroma bytes, and UYVY moves luma to bytes 1 and 3.
    Read r = packed(NX_PIX_FMT_YUYV422, line, 2, 1, false);
    EXPECT_EQ(r.y, (std::vector<uint8_t>{10, 30}));
    EXPECT_EQ(r.u[0], 20);
    EXPECT_EQ(r.v[0], 40);
    r = packed(NX_PIX_FMT_YVYU422, line, 2, 1, false);
    EXPECT_EQ(r.y, (std::vector<uint8_t>{10, 30}));
    EXPECT_EQ(r.u[0], 40);
    EXPECT_EQ(r.v[0], 20);
    r = packed(NX_PIX_FMT_UYVY422, line, 2, 1, false);
    EXPECT_EQ(r.y, (std::vector<uint8_t>{20, 40}));
    EXPECT_EQ(r.u[0], 10);
    EXPECT_EQ(r.v[0], 30);
    // Odd width 3: chroma at width 2 reads the second group whole.
    r = packed(NX_PIX_FMT_YUYV422, {1, 2, 3, 4, 5, 6, 7, 8}, 3, 2, false);
    // Luma takes just the 5 from the second group, while U 6 and V 8 come from the bytes after it.
    EXPECT_EQ(r.y, (std::vector<uint8_t>{1, 3, 5}));
    EXPECT_EQ(r.u, (std::vector<uint8_t>{2, 6}));
    EXPECT_EQ(r.v, (std::vector<uint8_t>{4, 8}));
    // ya8: gray from byte 0, alpha from byte 1, no chroma.
    r = packed(NX_PIX_FMT_YA8, {7, 9, 11, 13}, 2, 0, false);
    EXPECT_EQ(r.y, (std::vector<uint8_t>{7, 11}));
    EXPECT_EQ(r.a, (std::vector<uint8_t>{9, 13}));
}

TEST(InputYuvReaders, PackedGroupsAndWords)
{
    // uyyvyy411 at luma width 6 and chroma width 2.
    std::vector<uint8_t> l411(12);
    for (int k = 0; k < 12; k++)
        l411[k] = uint8_t(k);
    // Each byte equals its own offset, so the results read as positions. A group is U Y Y V Y Y
    // and the second one starts at byte 6; luma width 6 therefore ends at byte 8, the second Y of
    // that group.
    Read r = packed(NX_PIX_FMT_UYYVYY411, l411, 6, 2, false);
    EXPECT_EQ(r.y, (std::vector<uint8_t>{1, 2, 4, 5, 7, 8}));
    EXPECT_EQ(r.u, (std::vector<uint8_t>{0, 6}));
    EXPECT_EQ(r.v, (std::vector<uint8_t>{3, 9}));

    const std::vector<uint8_t> px = {1, 2, 3, 4};
    struct Byte444 {
        int fmt, y, u, v, a;
    } b444[] = {{NX_PIX_FMT_VUYA, 3, 2, 1, 4},
                {NX_PIX_FMT_VUYX, 3, 2, 1, -1},
                {NX_PIX_FMT_AYUV, 2, 3, 4, 1},
                {NX_PIX_FMT_UYVA, 2, 1, 3, 4},
                {NX_PIX_FMT_VYU444, 2, 3, 1, -1}};
    for (const Byte444 &c : b444) {
        SCOPED_TRACE(nx_get_pix_fmt_name(c.fmt));
        r = packed(c.fmt, px, 1, 1, false);
        EXPECT_EQ(r.y[0], c.y);
        EXPECT_EQ(r.u[0], c.u);
        EXPECT_EQ(r.v[0], c.v);
        EXPECT_EQ(pxs_yuv_readers(c.fmt)->alpha != nullptr, c.a >= 0);
        if (c.a >= 0) {
            EXPECT_EQ(r.a[0], c.a);
        }
    }

    // y210le words Y0 0xFFC0, U 0x8000, Y1 0x0040, V 0.
    r = packed(NX_PIX_FMT_Y210LE, {0xc0, 0xff, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00}, 2, 1, true);
    // The ten bits sit at the top of the word, so the result is the word shifted down by 6: 0xFFC0
    // gives 1023, 0x0040 gives 1 and 0x8000 gives 512.
    EXPECT_EQ(el16(r.y, 0), 1023);
    EXPECT_EQ(el16(r.y, 1), 1);
    EXPECT_EQ(el16(r.u, 0), 512);
    EXPECT_EQ(el16(r.v, 0), 0);
    // Twelve bits at the top mean a shift of 4: 0x8010 gives 2049, and 0xffff gives 4095 because
    // its low four bits drop out.
    r = packed(NX_PIX_FMT_Y212LE, {0xf0, 0xff, 0x10, 0x80, 0x00, 0x00, 0xff, 0xff}, 2, 1, true);
    EXPECT_EQ(el16(r.y, 0), 4095);
    EXPECT_EQ(el16(r.u, 0), 2049);
    EXPECT_EQ(el16(r.v, 0), 4095);

    // xv30le: bits 29..0 set -> all 1023; only 31..30 -> all 0.
    for (auto [word, want] : {std::pair{0x3fffffffu, 1023}, std::pair{0xc0000000u, 0}}) {
        const std::vector<uint8_t> l = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                        uint8_t(word >> 24)};
        r = packed(NX_PIX_FMT_XV30LE, l, 1, 1, true);
        EXPECT_EQ(el16(r.y, 0), want);
        EXPECT_EQ(el16(r.u, 0), want);
        EXPECT_EQ(el16(r.v, 0), want);
    }
    // v30xle: only bits 1..0 -> 0; only 31..22 -> V 1023.
    r = packed(NX_PIX_FMT_V30XLE, {0x03, 0, 0, 0}, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0) + el16(r.u, 0) + el16(r.v, 0), 0);
    r = packed(NX_PIX_FMT_V30XLE, {0, 0, 0xc0, 0xff}, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 0);
    EXPECT_EQ(el16(r.u, 0), 0);
    EXPECT_EQ(el16(r.v, 0), 1023);
    // xv30le/v30xle with distinct fields.
    const uint32_t xv = 1u | (2u << 10) | (3u << 20);
    // U is in the lowest ten bits, then Y, then V. The word is 0x300801, so its top byte is 0 and
    // can be written as a literal.
    r = packed(NX_PIX_FMT_XV30LE, {uint8_t(xv), uint8_t(xv >> 8), uint8_t(xv >> 16), 0}, 1, 1,
               true);
    EXPECT_EQ(el16(r.u, 0), 1);
    EXPECT_EQ(el16(r.y, 0), 2);
    EXPECT_EQ(el16(r.v, 0), 3);

    // ayuv64be: alpha bytes 0x12 0x34 -> 0x1234; the 64-bit words in place.
    r = packed(NX_PIX_FMT_AYUV64BE, {0x12, 0x34, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, 1, 1, true);
    EXPECT_EQ(el16(r.a, 0), 0x1234);
    EXPECT_EQ(el16(r.y, 0), 1);
    EXPECT_EQ(el16(r.u, 0), 2);
    EXPECT_EQ(el16(r.v, 0), 3);
    // The words run U, Y, V; the fourth, 0xffff, must not turn up in any of the three.
    r = packed(NX_PIX_FMT_XV48LE, {1, 0, 2, 0, 3, 0, 0xff, 0xff}, 1, 1, true);
    EXPECT_EQ(el16(r.u, 0), 1);
    EXPECT_EQ(el16(r.y, 0), 2);
    EXPECT_EQ(el16(r.v, 0), 3);
    // Big-endian words with the value in the upper twelve bits: 0x0010 gives 1, 0xfff0 gives 4095
    // and 0x8000 gives 2048.
    r = packed(NX_PIX_FMT_XV36BE, {0x00, 0x10, 0xff, 0xf0, 0x80, 0x00, 0, 0}, 1, 1, true);
    EXPECT_EQ(el16(r.u, 0), 1);
    EXPECT_EQ(el16(r.y, 0), 4095);
    EXPECT_EQ(el16(r.v, 0), 2048);
}

TEST(InputYuvReaders, SemiPlanarAndPlanarWords)
{
    const std::vector<uint8_t> none;
    // With luma width 0 the empty first plane has nothing to give, and the interleaved chroma pair
    // is what counts: V comes first in NV21, U first in NV12.
    Read r = read(NX_PIX_FMT_NV21, none, {0x10, 0x80}, none, 0, 1, false);
    EXPECT_EQ(r.u[0], 0x80);
    EXPECT_EQ(r.v[0], 0x10);
    r = read(NX_PIX_FMT_NV12, none, {0x10, 0x80}, none, 0, 1, false);
    EXPECT_EQ(r.u[0], 0x10);
    EXPECT_EQ(r.v[0], 0x80);

    // The second luma word, 0x003f, has bits set just below the ten that count, so it must give 0
    // and not round up.
    r = read(NX_PIX_FMT_P010LE, {0xc0, 0xff, 0x3f, 0x00}, {0xc0, 0xff, 0x40, 0x00}, none, 2, 1,
             true);
    EXPECT_EQ(el16(r.y, 0), 1023);
    EXPECT_EQ(el16(r.y, 1), 0);
    EXPECT_EQ(el16(r.u, 0), 1023);
    EXPECT_EQ(el16(r.v, 0), 1);
    r = read(NX_PIX_FMT_P010BE, {0xff, 0xc0}, {0, 0, 0, 0}, none, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 1023);
    r = read(NX_PIX_FMT_P012LE, {0, 0}, {0xf0, 0xff, 0x00, 0x80}, none, 1, 1, true);
    EXPECT_EQ(el16(r.u, 0), 4095);
    EXPECT_EQ(el16(r.v, 0), 2048);
    // NV20 words are not shifted: 0xfc00 comes back whole, unlike the P010 words above.
    r = read(NX_PIX_FMT_NV20LE, {0x00, 0xfc}, {1, 0, 2, 0}, none, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 0xfc00);
    EXPECT_EQ(el16(r.u, 0), 1);
    EXPECT_EQ(el16(r.v, 0), 2);
    r = read(NX_PIX_FMT_P016BE, {0x12, 0x34}, {0xab, 0xcd, 0x01, 0x02}, none, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 0x1234);
    EXPECT_EQ(el16(r.u, 0), 0xabcd);
    EXPECT_EQ(el16(r.v, 0), 0x0102);
    // A set can exist and still lack a member; read() would leave luma at zero for this format.
    EXPECT_EQ(pxs_yuv_readers(NX_PIX_FMT_P016LE)->luma, nullptr);
    r = read(NX_PIX_FMT_YUV444P12MSBBE, {0xff, 0xf0}, {0x80, 0x00}, {0x00, 0x10}, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 4095);
    EXPECT_EQ(el16(r.u, 0), 2048);
    EXPECT_EQ(el16(r.v, 0), 1);
    r = read(NX_PIX_FMT_YUV444P10MSBLE, {0xc0, 0xff}, {0x40, 0x00}, {0x00, 0x80}, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 1023);
    EXPECT_EQ(el16(r.u, 0), 1);
    EXPECT_EQ(el16(r.v, 0), 512);

    // Big-endian planar: bytes swapped, bits above the depth kept.
    r = read(NX_PIX_FMT_YUVA420P10BE, {0x12, 0x34}, {0xfc, 0x01}, {0x00, 0x02}, 1, 1, true);
    EXPECT_EQ(el16(r.y, 0), 0x1234);
    EXPECT_EQ(el16(r.u, 0), 0xfc01);
    EXPECT_EQ(el16(r.v, 0), 2);
    // Alpha equals luma here because read() passes p0 first to both, and the alpha reader takes
    // its line from that first pointer. A real alpha plane has to be handed over in that place.
    EXPECT_EQ(el16(r.a, 0), 0x1234);
    EXPECT_EQ(pxs_yuv_readers(NX_PIX_FMT_GRAY12BE)->chroma, nullptr);
    EXPECT_EQ(pxs_yuv_readers(NX_PIX_FMT_YUV422P16BE)->alpha, nullptr);
}

TEST(InputYuvReaders, PlanesReadDirectlyHaveNoReaders)
{
    // The whole set is null for these formats, not just its members, so they cannot go through
    // read().
    for (int fmt : {NX_PIX_FMT_YUV420P, NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE,
                    NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUVA444P16LE, NX_PIX_FMT_GRAY32BE,
                    NX_PIX_FMT_YA16BE, NX_PIX_FMT_RGB48BE, NX_PIX_FMT_GBRP10BE})
        EXPECT_EQ(pxs_yuv_readers(fmt), nullptr) << nx_get_pix_fmt_name(fmt);
}

// Every reader on exact-size plane lines, as the image line sizes give
// them, at widths 0 to 33.
TEST(InputYuvReaders, ExactSizeLinesAtEveryWidth)
{
    check_dsp::Rng rng;
    for (int fmt = 0; fmt < NX_PIX_FMT_NB; fmt++) {
        const PXYuvReaderSet *set = pxs_yuv_readers(fmt);
        if (!set)
            continue;
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
        SCOPED_TRACE(d->name);
        const bool packed_line = !(d->flags & NX_PIX_FMT_FLAG_PLANAR);
        for (int w = 0; w <= 33; w++) {
            int ls[4] = {};
            ASSERT_GE(nx_image_fill_linesizes(ls, fmt, w), 0);
            // Declared inside the width loop so that each width gets fresh vectors; reusing them
            // would keep the capacity of a wider line and could hide a read past the end.
            std::vector<uint8_t> p[3];
            for (int k = 0; k < 3; k++) {
                p[k].resize(size_t(ls[packed_line ? 0 : k]));
                rng.fill(p[k].data(), p[k].size());
            }
            // Rounds the chroma width up, since shifting a negative number right rounds away from
            // zero here: width 3 with a shift of 1 gives -(-2) = 2, and 33 gives 17.
            const int cw = -((-w) >> d->log2_chroma_w);
            const bool wide = d->comp[0].depth > 8;
            // The result is dropped on purpose: a fault shows up as an access outside the
            // exact-size lines, best seen under a memory checker.
            read(fmt, p[0], packed_line ? p[0] : p[1], packed_line ? p[0] : p[2], w, cw, wide);
        }
    }
}

}  // namespace
