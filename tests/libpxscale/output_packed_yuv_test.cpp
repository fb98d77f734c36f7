// Packed YUV and gray-with-alpha writers: byte orders, depth rules, alpha
// choice, exact-size lines, and the round trip through the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libnxutil/imgutils.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"
#include "libpxscale/output_yuv.h"
#include "tests/libpxscale/input_reader_lines.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"

using pxs_test::el16;

namespace {

// A 15-bit line (int16) or a 19-bit line (int32) with `n` elements.
struct Line {
    // Only one of the two vectors is filled, chosen by `deep`; the other stays empty.
    std::vector<int32_t> v32;
    std::vector<int16_t> v16;
    bool deep;
    Line(int n, int32_t fill, bool d) : deep(d)
    {
        if (d)
            v32.assign(size_t(n), fill);
        else
            v16.assign(size_t(n), int16_t(fill));
    }
    // The writers take int16_t pointers for both kinds of line, so a deep line is passed under a
    // cast. `deep` must match is_deep() of the format, or the writer reads the elements at the
    // wrong width.
    const int16_t *ptr() const
    {
        return deep ? reinterpret_cast<const int16_t *>(v32.data()) : v16.data();
    }
    // The index is not checked, and a value for a 15-bit line is cut to int16_t.
    void set(int i, int32_t x)
    {
        if (deep)
            v32[size_t(i)] = x;
        else
            v16[size_t(i)] = int16_t(x);
    }
};

bool is_deep(int fmt)
{
    // The 16-bit formats take 19-bit lines in int32_t; depths up to 14 take 15-bit lines in
    // int16_t.
    return nx_pix_fmt_desc_get(fmt)->comp[0].depth > 14;
}

const int kPackedYuv[] = {NX_PIX_FMT_YUYV422,  NX_PIX_FMT_YVYU422,  NX_PIX_FMT_UYVY422,
                          NX_PIX_FMT_AYUV64LE, NX_PIX_FMT_AYUV64BE, NX_PIX_FMT_XV48LE,
                          NX_PIX_FMT_XV48BE,   NX_PIX_FMT_XV36LE,   NX_PIX_FMT_XV36BE,
                          NX_PIX_FMT_XV30LE,   NX_PIX_FMT_V30XLE,   NX_PIX_FMT_VUYA,
                          NX_PIX_FMT_VUYX,     NX_PIX_FMT_AYUV,     NX_PIX_FMT_UYVA,
                          NX_PIX_FMT_VYU444,   NX_PIX_FMT_Y210LE,   NX_PIX_FMT_Y212LE,
                          NX_PIX_FMT_Y216LE};

const int16_t kOne[1] = {4096};

// One destination line through the X-tap writer with a single 4096 tap
// (or the 1-tap writer when `one_tap`), from flat or given lines.
std::vector<uint8_t> write_line(int fmt, const Line &y, const Line &u, const Line &v,
                                const Line *a, int w, bool one_tap)
{
    // The two lookups cover different formats; a null from the packed YUV one means the format is
    // gray with alpha.
    const PXPackedWriterSet *set =
        pxs_packed_yuv_writers(fmt) ? pxs_packed_yuv_writers(fmt) : pxs_gray_alpha_writers(fmt);
    int ls[4] = {};
    nx_image_fill_linesizes(ls, fmt, w);
    // Sized to the exact line size and filled with 0xEE, so that a byte the writer skips stands
    // out in a comparison.
    std::vector<uint8_t> dst(size_t(ls[0]), 0xEE);
    // The one-line writer takes a pair of chroma lines, so the same line is given twice; the X-tap
    // call reads one, as its count says.
    const int16_t *yl[1] = {y.ptr()}, *ul[2] = {u.ptr(), u.ptr()}, *vl[2] = {v.ptr(), v.ptr()};
    // Without alpha the X-tap writer gets a null array, not an array that holds a null line.
    const int16_t *al[1] = {a ? a->ptr() : nullptr};
    // A set may have no one-line writer, so callers must check w1 before they ask for it.
    if (one_tap)
        set->w1(nullptr, y.ptr(), ul, vl, a ? a->ptr() : nullptr, dst.data(), w, 0, 0);
    else
        set->wx(nullptr, kOne, yl, 1, kOne, ul, vl, 1, a ? al : nullptr, dst.data(), w, 0);
    return dst;
}

TEST(OutputPackedYuv, FourTwoTwoByteOrders)
{
    struct Order {
        int fmt;
        std::vector<uint8_t> want;
    } orders[] = {{NX_PIX_FMT_YUYV422, {16, 90, 235, 240}},
                  {NX_PIX_FMT_YVYU422, {16, 240, 235, 90}},
                  {NX_PIX_FMT_UYVY422, {90, 16, 240, 235}}};
    for (const Order &o : orders) {
        SCOPED_TRACE(nx_get_pix_fmt_name(o.fmt));
        // One 4:2:2 pair: two luma samples, 16 and 235, share one U of 90 and one V of 240. All
        // four differ, so each byte position identifies its component.
        Line y(2, 16 * 128, false), u(1, 90 * 128, false), v(1, 240 * 128, false);
        y.set(1, 235 * 128);
        const PXPackedWriterSet *set = pxs_packed_yuv_writers(o.fmt);
        // The three writer kinds must agree on the byte order; the two-line kind blends equal
        // lines, so its weights do not matter.
        for (int kind = 0; kind < 3; kind++) {
            std::vector<uint8_t> d(4);
            const int16_t *yl[2] = {y.ptr(), y.ptr()}, *ul[2] = {u.ptr(), u.ptr()},
                          *vl[2] = {v.ptr(), v.ptr()};
            if (kind == 0)
                set->w1(nullptr, y.ptr(), ul, vl, nullptr, d.data(), 2, 0, 0);
            else if (kind == 1)
                set->w2(nullptr, yl, ul, vl, nullptr, d.data(), 2, 0, 0, 0);
            else
                set->wx(nullptr, kOne, yl, 1, kOne, ul, vl, 1, nullptr, d.data(), 2, 0);
            EXPECT_EQ(d, o.want) << "kind " << kind;
        }
    }
}

TEST(OutputPackedYuv, BitEightClampAndRounding)
{
    const PXPackedWriterSet *set = pxs_packed_yuv_writers(NX_PIX_FMT_YUYV422);
    Line y(2, 0, false), u(1, 128 * 128, false), v(1, 128 * 128, false);
    const int16_t *ul[2] = {u.ptr(), u.ptr()}, *vl[2] = {v.ptr(), v.ptr()};
    std::vector<uint8_t> d(4);
    // Luma 32767 gives 256: the whole pair is clamped.
    y.set(0, 32767);
    set->w1(nullptr, y.ptr(), ul, vl, nullptr, d.data(), 2, 0, 0);
    EXPECT_EQ(d[0], 255);
    // Rounded as (v + 64) >> 7, -65 gives -1, the first result below zero, which must clamp to 0.
    y.set(0, -65);
    set->w1(nullptr, y.ptr(), ul, vl, nullptr, d.data(), 2, 0, 0);
    EXPECT_EQ(d[0], 0);
    // X-tap overshoot: 600 has bit 8 clear and wraps to 88; 400 clamps.
    const int16_t big[1] = {16384};
    const int16_t *yl[1] = {y.ptr()};
    // 19200 / 128 is 150, times 4 is 600. That is 512 + 88, so bit 8 is clear, no clamp happens
    // and the low byte 88 is stored.
    y.set(0, 19200);
    set->wx(nullptr, big, yl, 1, kOne, ul, vl, 1, nullptr, d.data(), 1, 0);
    EXPECT_EQ(d[0], 88);
    // 12800 / 128 is 100, times 4 is 400, or 256 + 144. Bit 8 is set, so this one does clamp.
    y.set(0, 12800);
    set->wx(nullptr, big, yl, 1, kOne, ul, vl, 1, nullptr, d.data(), 1, 0);
    EXPECT_EQ(d[0], 255);
    // Two-line weight 0 rounds down where the one-line writer rounds.
    y.set(0, 127);
    const int16_t *y2[2] = {y.ptr(), y.ptr()};
    set->w2(nullptr, y2, ul, vl, nullptr, d.data(), 1, 0, 0, 0);
    EXPECT_EQ(d[0], 0);
    set->w1(nullptr, y.ptr(), ul, vl, nullptr, d.data(), 1, 0, 0);
    EXPECT_EQ(d[0], 1);
}

TEST(OutputPackedYuv, DeeperRules)
{
    // 10-bit rule: 32751 -> 1023; 12-bit: 32763 -> 4095; xv30le of zeros.
    Line y(1, 32751, false), z(1, 0, false);
    std::vector<uint8_t> d = write_line(NX_PIX_FMT_XV30LE, y, z, z, nullptr, 1, false);
    // The shift binds tighter than the mask, so this takes bits 10 to 19, where luma sits.
    EXPECT_EQ(nx_rl32(d.data()) >> 10 & 0x3ff, 1023u);
    d = write_line(NX_PIX_FMT_XV30LE, z, z, z, nullptr, 1, false);
    // The two padding bits are written as ones. Here they are at the top of the little-endian
    // word, and in v30xle below they are at the bottom, which gives the 3.
    EXPECT_EQ(d, (std::vector<uint8_t>{0, 0, 0, 0xC0}));
    d = write_line(NX_PIX_FMT_V30XLE, z, z, z, nullptr, 1, false);
    EXPECT_EQ(d, (std::vector<uint8_t>{3, 0, 0, 0}));
    // (32763 + 4) >> 3 is 4095. It is stored in the upper 12 bits of its word as 0xFFF0, and the
    // padding word has the same value.
    Line y12(1, 32763, false);
    d = write_line(NX_PIX_FMT_XV36BE, y12, z, z, nullptr, 1, false);
    EXPECT_EQ(d, (std::vector<uint8_t>{0, 0, 0xFF, 0xF0, 0, 0, 0xFF, 0xF0}));
    // 16-bit rule: 8v -> v; xv48 padding is 65535.
    Line y16(1, 8 * 1000, true), z16(1, 0, true);
    d = write_line(NX_PIX_FMT_XV48LE, y16, z16, z16, nullptr, 1, false);
    EXPECT_EQ(d, (std::vector<uint8_t>{0, 0, 0xE8, 0x03, 0, 0, 0xFF, 0xFF}));
    // The two bytes of 0x1234 differ, which shows both the place of alpha and the byte order.
    Line a16(1, 8 * 0x1234, true);
    d = write_line(NX_PIX_FMT_AYUV64BE, y16, z16, z16, &a16, 1, false);
    EXPECT_EQ(d, (std::vector<uint8_t>{0x12, 0x34, 0x03, 0xE8, 0, 0, 0, 0}));
    // y210le at width 1 writes a whole pair; Y1 from element 1.
    Line y2(2, 0, false);
    y2.set(1, 100 * 128);
    d = write_line(NX_PIX_FMT_Y210LE, y2, z, z, nullptr, 1, false);
    ASSERT_EQ(d.size(), 8u);
    // Words are in the order Y0, U, Y1, V, so word 2 is Y1. Luma 100 is 400 at 10 bits, kept in
    // the upper bits of the word.
    EXPECT_EQ(el16(d, 2), 400 << 6);
}

TEST(OutputPackedYuv, AlphaFromLinesOrOpaque)
{
    // Four different values, so a swapped component cannot pass unnoticed.
    Line y(1, 50 * 128, false), u(1, 60 * 128, false), v(1, 70 * 128, false),
        a(1, 80 * 128, false);
    EXPECT_EQ(write_line(NX_PIX_FMT_VUYA, y, u, v, &a, 1, true),
              (std::vector<uint8_t>{70, 60, 50, 80}));
    EXPECT_EQ(write_line(NX_PIX_FMT_VUYA, y, u, v, nullptr, 1, false),
              (std::vector<uint8_t>{70, 60, 50, 255}));
    EXPECT_EQ(write_line(NX_PIX_FMT_AYUV, y, u, v, &a, 1, false),
              (std::vector<uint8_t>{80, 50, 60, 70}));
    EXPECT_EQ(write_line(NX_PIX_FMT_UYVA, y, u, v, nullptr, 1, true),
              (std::vector<uint8_t>{60, 50, 70, 255}));
    // This format has no room for alpha: the alpha line is passed but must not show in the three
    // bytes.
    EXPECT_EQ(write_line(NX_PIX_FMT_VYU444, y, u, v, &a, 1, true),
              (std::vector<uint8_t>{70, 50, 60}));
}

TEST(OutputGrayAlpha, Ya8AndYa16)
{
    // The two values lie on either side of a rounding step: (16319 + 64) >> 7 is 127 and (16320 +
    // 64) >> 7 is 128.
    Line y(2, 16319, false), u(1, 0, false);
    y.set(1, 16320);
    std::vector<uint8_t> d = write_line(NX_PIX_FMT_YA8, y, u, u, nullptr, 2, true);
    EXPECT_EQ(d, (std::vector<uint8_t>{127, 255, 128, 255}));
    // Two-line writer with one of two alpha lines null: opaque.
    const PXPackedWriterSet *s8 = pxs_gray_alpha_writers(NX_PIX_FMT_YA8);
    // The first alpha line is the luma line, so using it would give 127 in the alpha byte; 255
    // shows that one missing line makes the pixel opaque.
    const int16_t *yl[2] = {y.ptr(), y.ptr()}, *al[2] = {y.ptr(), nullptr};
    s8->w2(nullptr, yl, nullptr, nullptr, al, d.data(), 2, 0, 0, 0);
    EXPECT_EQ(d[1], 255);
    EXPECT_EQ(d[0], 127);

    // ya16 X-tap on 8 x 1000 gives gray 1008 (the +8 is kept), alpha 1000.
    Line y16(1, 8000, true), u16(1, 0, true);
    // Gray and alpha come from the same line, so the difference of 8 is due to the writer alone.
    d = write_line(NX_PIX_FMT_YA16LE, y16, u16, u16, &y16, 1, false);
    EXPECT_EQ(el16(d, 0), 1008);
    EXPECT_EQ(el16(d, 1), 1000);
    // 258 is 0x0102, so the two bytes reveal the byte order.
    Line g(1, 258 * 8, true);
    d = write_line(NX_PIX_FMT_YA16BE, g, u16, u16, nullptr, 1, true);
    EXPECT_EQ(d, (std::vector<uint8_t>{0x01, 0x02, 0xFF, 0xFF}));
}

// Every writer on an exact-size destination (imgutils line size) at widths
// 1 to 33; lines carry one element past the width, as the stage gives.
TEST(OutputPackedYuv, ExactSizeLinesAtEveryWidth)
{
    std::vector<int> fmts(std::begin(kPackedYuv), std::end(kPackedYuv));
    fmts.insert(fmts.end(), {NX_PIX_FMT_YA8, NX_PIX_FMT_YA16LE, NX_PIX_FMT_YA16BE});
    for (int fmt : fmts) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        const bool deep = is_deep(fmt);
        for (int w = 1; w <= 33; w++) {
            // Only luma has the extra element: at an odd width the 4:2:2 writers complete the last
            // pair from it.
            Line y(w + 1, 1000, deep), u(w, 2000, deep), a(w, 3000, deep);
            for (bool one : {false, true}) {
                const PXPackedWriterSet *set = pxs_packed_yuv_writers(fmt)
                                                   ? pxs_packed_yuv_writers(fmt)
                                                   : pxs_gray_alpha_writers(fmt);
                // Formats with only the X-tap writer have a null w1, which must not be called.
                if (one && !set->w1)
                    continue;
                // The bytes are not compared. The vectors have no slack, so a memory checker can
                // report an access past their ends.
                write_line(fmt, y, u, u, &a, w, one);
            }
        }
    }
}

// 8-bit-scale lines written with the 1-tap writer (X-tap with one 4096 tap
// where the format has only that) read back to the same values.
TEST(OutputPackedYuv, RoundTripThroughTheReaders)
{
    for (int fmt : kPackedYuv) {
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
        const bool deep = is_deep(fmt);
        const int depth = d->comp[0].depth;
        // Chroma is 4 samples for the 4:2:2 formats and 8 for the others.
        const int w = 8, cw = w >> d->log2_chroma_w;
        // Values on the 8-bit scale, carried as 15-bit (x128) or 19-bit (x2048).
        Line y(w + 1, 0, deep), u(cw, 0, deep), v(cw, 0, deep), a(w, 0, deep);
        // From 8 bits up to 15 is a shift by 7 (x128), up to 19 a shift by 11 (x2048).
        const int unit = deep ? 2048 : 128;
        for (int i = 0; i < w; i++) {
            // The slopes keep all values within 8 bits over the eight samples: luma ends at 205,
            // alpha at 115, U at 187 or lower and V at 97 or higher.
            y.set(i, (16 + 27 * i) * unit);
            a.set(i, (255 - 20 * i) * unit);
        }
        for (int i = 0; i < cw; i++) {
            u.set(i, (40 + 21 * i) * unit);
            v.set(i, (230 - 19 * i) * unit);
        }
        const PXPackedWriterSet *set = pxs_packed_yuv_writers(fmt);
        std::vector<uint8_t> line = write_line(fmt, y, u, v, &a, w, set->w1 != nullptr);
        const PXYuvReaderSet *r = pxs_yuv_readers(fmt);
        // The readers give 16-bit samples for any depth above 8, so their lines need two bytes per
        // sample.
        const int eb = depth > 8 ? 2 : 1;
        std::vector<uint8_t> ry(size_t(eb) * w), ru(size_t(eb) * cw), rv(size_t(eb) * cw),
            ra(size_t(eb) * w);
        const uint8_t *s = line.data();
        // A packed format has one plane, so the same line is passed for all three sources.
        r->luma(ry.data(), s, s, s, w, nullptr, nullptr);
        r->chroma(ru.data(), rv.data(), s, s, s, cw, nullptr, nullptr);
        // The values come back at the format's own depth: luma 16 reads as 64 at 10 bits and as
        // 4096 at 16 bits.
        const int up = depth - 8;
        auto at = [&](const std::vector<uint8_t> &l, int i) { return eb == 2 ? el16(l, i) : l[i]; };
        for (int i = 0; i < w; i++)
            EXPECT_EQ(at(ry, i), (16 + 27 * i) << up) << i;
        for (int i = 0; i < cw; i++) {
            EXPECT_EQ(at(ru, i), (40 + 21 * i) << up) << i;
            EXPECT_EQ(at(rv, i), (230 - 19 * i) << up) << i;
        }
        // The alpha reader can be null, so it is tested before the call.
        if (r->alpha && d->nb_components == 4 && fmt != NX_PIX_FMT_VUYX) {
            r->alpha(ra.data(), s, s, s, w, nullptr, nullptr);
            for (int i = 0; i < w; i++)
                EXPECT_EQ(at(ra, i), (255 - 20 * i) << up) << i;
        }
    }
}

}  // namespace

namespace {

// Whole pictures: flat yuv420p (Y 100, U 50, V 200) to each packed output.
struct FlatOut {
    const char *name;
    NXPixelFormat fmt;
    // In descriptor order: Y, U, V, alpha for the YUV formats, but gray, alpha for ya8.
    int want[4];  // per component, -1: not checked
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const FlatOut &c, std::ostream *os) { *os << c.name; }

// The YUV values are the source values shifted up to the depth: 100 becomes 400 at 10 bits, 1600
// at 12 and 25600 at 16. The source has no alpha, so alpha must come out opaque.
const FlatOut kFlatOut[] = {
    {"yuyv422", NX_PIX_FMT_YUYV422, {100, 50, 200, -1}},
    {"yvyu422", NX_PIX_FMT_YVYU422, {100, 50, 200, -1}},
    {"uyvy422", NX_PIX_FMT_UYVY422, {100, 50, 200, -1}},
    {"vuya", NX_PIX_FMT_VUYA, {100, 50, 200, 255}},
    {"vyu444", NX_PIX_FMT_VYU444, {100, 50, 200, -1}},
    {"y210le", NX_PIX_FMT_Y210LE, {400, 200, 800, -1}},
    {"xv30le", NX_PIX_FMT_XV30LE, {400, 200, 800, -1}},
    {"ayuv64le", NX_PIX_FMT_AYUV64LE, {25600, 12800, 51200, 65535}},
    {"xv36le", NX_PIX_FMT_XV36LE, {1600, 800, 3200, -1}},
    // Gray outputs are full range: (100 - 16) x 255 / 219 = 97.8.
    {"ya8", NX_PIX_FMT_YA8, {98, 255, -1, -1}},
};

class PXWriteFlat : public ::testing::TestWithParam<FlatOut> {};

TEST_P(PXWriteFlat, FlatPictureGivesFlatComponents)
{
    const FlatOut &k = GetParam();
    // Odd sizes that change in both directions, so the horizontal and vertical scalers both run
    // and chroma sizes have to round.
    pxs_test::Picture src(67, 45, NX_PIX_FMT_YUV420P);
    std::fill(src.plane[0].begin(), src.plane[0].end(), 100);
    std::fill(src.plane[1].begin(), src.plane[1].end(), 50);
    std::fill(src.plane[2].begin(), src.plane[2].end(), 200);
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(k.fmt);
    // A flat picture must stay flat under each filter, so one set of expected values serves all
    // three.
    for (int flags : {PXS_BICUBIC, PXS_POINT, PXS_BILINEAR}) {
        pxs_test::Ctx c = pxs_test::get_ctx(67, 45, NX_PIX_FMT_YUV420P, 51, 38, k.fmt, flags);
        ASSERT_TRUE(c);
        pxs_test::Picture dst(51, 38, k.fmt);
        ASSERT_EQ(38, pxs_test::scale_whole(c.get(), src, dst));
        for (int comp = 0; comp < d->nb_components; comp++) {
            if (k.want[comp] < 0)
                continue;
            // For halved chroma 51 >> 1 checks 25 columns and leaves out the last one, which
            // covers a single luma column. The tolerance is one 8-bit step: 1 at 8 bits, 4 at 10
            // and 256 at 16.
            for (int y = 0; y < 38; y++)
                for (int x = 0; x < (51 >> (comp == 1 || comp == 2 ? d->log2_chroma_w : 0)); x++)
                    ASSERT_NEAR(pxs_test::sample(dst, comp, x, y), k.want[comp],
                                d->comp[0].depth > 8 ? 1 << (d->comp[0].depth - 8) : 1)
                        << "flags " << flags << " comp " << comp << " at " << x << "," << y;
        }
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Formats, PXWriteFlat, ::testing::ValuesIn(kFlatOut),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
