// Bayer demosaicing to rgb24, rgb48le and yuv420p at the same size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/bayer.h"
#include "tests/libpxscale/frame_run.h"
#include "tests/libpxscale/same_size.h"

using pxs_test::Ctx;
using pxs_test::Picture;

namespace {

// FlatPicturesStayFlat and EverySupportedPairWritesEverySample both loop over this list, so a
// format added here is tested by both. Its descriptor must then let deep() and big_endian()
// classify it, since the expected values and the sample writes depend on them.
const int kBayer[] = {
    NX_PIX_FMT_BAYER_BGGR8,    NX_PIX_FMT_BAYER_RGGB8,    NX_PIX_FMT_BAYER_GBRG8,
    NX_PIX_FMT_BAYER_GRBG8,    NX_PIX_FMT_BAYER_BGGR16LE, NX_PIX_FMT_BAYER_BGGR16BE,
    NX_PIX_FMT_BAYER_RGGB16LE, NX_PIX_FMT_BAYER_RGGB16BE, NX_PIX_FMT_BAYER_GBRG16LE,
    NX_PIX_FMT_BAYER_GBRG16BE, NX_PIX_FMT_BAYER_GRBG16LE, NX_PIX_FMT_BAYER_GRBG16BE,
};

bool deep(int fmt)
{
    // True for the 16-bit formats. The depth of component 1, green, is an average over the sites:
    // two G sites in four give 2 * 16 / 4 = 8 bits per pixel, against 2 * 8 / 4 = 4 for 8-bit
    // samples. That is why the test is for 8 and not for 16.
    return nx_pix_fmt_desc_get(fmt)->comp[1].depth == 8;
}

bool big_endian(int fmt)
{
    return nx_pix_fmt_desc_get(fmt)->flags & NX_PIX_FMT_FLAG_BE;
}

// Returns the sample as a plain number whatever its width and byte order, so the rules below can
// do arithmetic without caring about the format. Coordinates are not checked; callers must stay
// inside the picture.
unsigned raw(const Picture &p, int x, int y)
{
    const uint8_t *q = p.plane[0].data() + size_t(y) * size_t(p.stride[0]);
    if (!deep(p.fmt))
        return q[x];
    return big_endian(p.fmt) ? nx_rb16(q + 2 * x) : nx_rl16(q + 2 * x);
}

// Counterpart of raw(). Only the low 8 or 16 bits of v are stored, so a value meant for a 16-bit
// format loses its upper byte in an 8-bit one.
void set_raw(Picture &p, int x, int y, unsigned v)
{
    uint8_t *q = p.plane[0].data() + size_t(y) * size_t(p.stride[0]);
    if (!deep(p.fmt))
        q[x] = uint8_t(v);
    else if (big_endian(p.fmt))
        nx_wb16(q + 2 * x, uint16_t(v));
    else
        nx_wl16(q + 2 * x, uint16_t(v));
}

// Fills a mosaic with repeatable noise from the seed, or with one value when `flat` is given. The
// default ~0u means "noise"; it cannot clash with a real sample, which is at most 65535.
Picture bayer_picture(int fmt, int w, int h, uint32_t seed, unsigned flat = ~0u)
{
    Picture p(w, h, fmt);
    uint32_t s = seed;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // A linear congruential step that relies on uint32_t wrapping. Samples are taken from
            // the top bits, because the low bits of such a generator repeat after short periods.
            s = s * 1664525u + 1013904223u;
            set_raw(p, x, y, flat != ~0u ? flat : (deep(fmt) ? s >> 16 : s >> 24));
        }
    return p;
}

// R, G, B of pixel (x, y) of an rgb24 or rgb48le picture.
std::vector<unsigned> rgb_at(const Picture &p, int x, int y)
{
    // Whatever is not rgb24 is read as rgb48le with six bytes per pixel, so a yuv420p picture must
    // not be passed in.
    const uint8_t *q = p.plane[0].data() + size_t(y) * size_t(p.stride[0]);
    if (p.fmt == NX_PIX_FMT_RGB24)
        return {q[3 * x], q[3 * x + 1], q[3 * x + 2]};
    return {nx_rl16(q + 6 * x), nx_rl16(q + 6 * x + 2), nx_rl16(q + 6 * x + 4)};
}

// ------------------------------------------------------------ the rules

// Colour of a site from the format's name: 'R', 'G' or 'B'.
char colour(int fmt, int x, int y)
{
    const char *name = nx_get_pix_fmt_name(fmt) + 6;  // after "bayer_"
    // The four letters spell the 2x2 cell line by line, and the parity of x and y picks one. For
    // "bayer_grbg8", site (1, 0) has index 1, 'r', and site (0, 1) has index 2, 'b'.
    return char(name[2 * (y & 1) + (x & 1)] - 'a' + 'A');
}

// A demosaiced value at the sample depth, brought to the output's depth.
unsigned out_value(int fmt, int df, unsigned v)
{
    if (df == NX_PIX_FMT_RGB24)
        return deep(fmt) ? v >> 8 : v;
    // Widening is a bare shift with no replication of the high bits: 200 becomes 51200, and 255
    // becomes 65280 rather than 65535.
    return deep(fmt) ? v : v << 8;
}

// Copy rule for pixel (x, y) of the cell whose upper line is `upper` and
// lower line `lower` (both inside the cell's columns).
std::vector<unsigned> copy_pixel(const Picture &p, int upper, int lower, int x, int y)
{
    // Rounds down to the cell's left column. Column cx + 1 is read as well, so this helper suits
    // even widths only; the odd-width test computes its values by hand.
    const int cx = x & ~1;
    unsigned r = 0, b = 0, g = 0;
    // Each site's colour comes from its own coordinates, not from its position in this loop, so
    // `upper` may be the larger line number. The schedule needs that for odd heights, with cells
    // such as (2, 1).
    for (int line : {upper, lower})
        for (int col : {cx, cx + 1}) {
            const char k = colour(p.fmt, col, line);
            const unsigned v = raw(p, col, line);
            if (k == 'R')
                r = v;
            else if (k == 'B')
                b = v;
            else
                g += v;
        }
    const char own = colour(p.fmt, x, y);
    // R and B are shared by the whole cell. G is the truncated mean of the two G sites, except
    // that a G site keeps its own sample.
    return {r, own == 'G' ? raw(p, x, y) : g >> 1, b};
}

// Bilinear rule from the 3x3 neighbourhood. The pixel must have a neighbour on all four sides, as
// all eight surrounding samples are read even when its colour needs only some of them.
std::vector<unsigned> interpolate_pixel(const Picture &p, int x, int y)
{
    auto s = [&](int dx, int dy) { return raw(p, x + dx, y + dy); };
    const unsigned own = s(0, 0);
    // The sums are formed in unsigned, wide enough for four 16-bit samples, and the shift drops
    // the remainder: 1 + 1 + 1 + 2 gives 5 >> 2 = 1.
    const unsigned cross = (s(0, -1) + s(0, 1) + s(-1, 0) + s(1, 0)) >> 2;
    const unsigned diag = (s(-1, -1) + s(1, -1) + s(-1, 1) + s(1, 1)) >> 2;
    const unsigned horz = (s(-1, 0) + s(1, 0)) >> 1, vert = (s(0, -1) + s(0, 1)) >> 1;
    switch (colour(p.fmt, x, y)) {
    case 'R': return {own, cross, diag};
    case 'B': return {diag, cross, own};
    default:
        // A G site on a line holding R takes R from left and right.
        return colour(p.fmt, x ^ 1, y) == 'R' ? std::vector<unsigned>{horz, own, vert}
                                              : std::vector<unsigned>{vert, own, horz};
    }
}

// How each line of a slice is made: by the copy rule from the cell of
// lines (upper, lower), or by interpolation (upper = -1).
struct LineRule {
    // When `upper` is -1, `lower` carries no meaning and is left at 0.
    int upper, lower;
};

// The line schedule the demosaic follows, spelled out for the slice heights
// tested.
std::vector<LineRule> schedule(int h)
{
    switch (h) {
    case 2: return {{0, 1}, {0, 1}};
    case 3: return {{0, 1}, {2, 1}, {2, 1}};
    case 4: return {{0, 1}, {0, 1}, {2, 3}, {2, 3}};
    case 5: return {{0, 1}, {0, 1}, {-1, 0}, {4, 3}, {4, 3}};
    case 6: return {{0, 1}, {0, 1}, {-1, 0}, {-1, 0}, {4, 5}, {4, 5}};
    case 7: return {{0, 1}, {0, 1}, {-1, 0}, {-1, 0}, {-1, 0}, {6, 5}, {6, 5}};
    default: return {};
    }
}

// The expected picture of one slice (lines 0 .. h - 1 of `p`).
std::vector<unsigned> expected_pixel(const Picture &p, int df, int h, int x, int y)
{
    // The index is unchecked and schedule() returns an empty list for a height it does not know,
    // so h must be 2 to 7 and y below h.
    const LineRule rule = schedule(h)[size_t(y)];
    const int cells = (p.w + 1) / 2;
    // The first and last cells of a line lack a neighbour on one side, so they are copied from
    // their own pair of lines even where the schedule interpolates. At width 6 that leaves columns
    // 2 and 3 for interpolation, at width 8 columns 2 to 5.
    const bool outer = x / 2 == 0 || x / 2 == cells - 1;
    std::vector<unsigned> v = rule.upper < 0 && !outer
                                  ? interpolate_pixel(p, x, y)
                                  : copy_pixel(p, rule.upper < 0 ? y & ~1 : rule.upper,
                                               rule.upper < 0 ? y | 1 : rule.lower, x, y);
    // The depth change comes after the means, and the order matters. Samples 0x00FF and 0x0101
    // average to 0x0100, which is 1 in rgb24; cutting them to 8 bits first would give (0 + 1) >> 1
    // = 0.
    for (unsigned &c : v)
        c = out_value(p.fmt, df, c);
    return v;
}

struct ScheduleCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    // Source format, destination format and slice height. A new height needs its lines in
    // schedule() first.
    int sf, df, h;
};

std::string schedule_name(const ::testing::TestParamInfo<ScheduleCase> &i)
{
    return i.param.name;
}

class PXBayerSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(PXBayerSchedule, EveryPixelFollowsItsRule)
{
    const ScheduleCase &k = GetParam();
    // Both widths are even, as copy_pixel() requires, and give one and two inner cells, so
    // interpolation is checked next to an outer cell and next to another inner one.
    for (int w : {6, 8}) {
        const Picture in = bayer_picture(k.sf, w, k.h, uint32_t(w + k.h));
        int lines = 0;
        const Picture out = pxs_test::same_size(k.df, in, 0xAA, &lines);
        ASSERT_EQ(k.h, lines);
        for (int y = 0; y < k.h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(expected_pixel(in, k.df, k.h, x, y), rgb_at(out, x, y))
                    << "w " << w << " pixel " << x << "," << y;
    }
}

// Together the rows cover the four mosaic layouts, heights 2 to 7 and the four pairings of 8-bit
// or 16-bit input with rgb24 or rgb48le output.
const ScheduleCase kScheduleCases[] = {
    {"rggb8_rgb24_2", NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_RGB24, 2},
    {"bggr8_rgb24_3", NX_PIX_FMT_BAYER_BGGR8, NX_PIX_FMT_RGB24, 3},
    {"gbrg8_rgb48_4", NX_PIX_FMT_BAYER_GBRG8, NX_PIX_FMT_RGB48LE, 4},
    {"grbg8_rgb24_5", NX_PIX_FMT_BAYER_GRBG8, NX_PIX_FMT_RGB24, 5},
    {"rggb16be_rgb48_5", NX_PIX_FMT_BAYER_RGGB16BE, NX_PIX_FMT_RGB48LE, 5},
    {"bggr16le_rgb24_6", NX_PIX_FMT_BAYER_BGGR16LE, NX_PIX_FMT_RGB24, 6},
    {"grbg16be_rgb48_6", NX_PIX_FMT_BAYER_GRBG16BE, NX_PIX_FMT_RGB48LE, 6},
    {"gbrg16le_rgb48_7", NX_PIX_FMT_BAYER_GBRG16LE, NX_PIX_FMT_RGB48LE, 7},
    {"rggb8_rgb24_7", NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_RGB24, 7},
};

INSTANTIATE_TEST_SUITE_P(Slices, PXBayerSchedule, ::testing::ValuesIn(kScheduleCases),
                         schedule_name);

// ------------------------------------------------------------ values

TEST(PXBayer, FlatPicturesStayFlat)
{
    // On a flat mosaic the copy and interpolation rules agree, since a mean of equal samples is
    // that sample. The expected value thus holds for any width and height, including width 1,
    // where a cell has no second column.
    for (int sf : kBayer)
        for (int df : {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB48LE}) {
            const unsigned v = deep(sf) ? 0xBEEF : 200;
            // Same depth rule as out_value(), written out as numbers: 0xBEEF >> 8 = 0xBE and 200
            // << 8 = 51200.
            const unsigned want = df == NX_PIX_FMT_RGB24 ? (deep(sf) ? 0xBE : 200)
                                                         : (deep(sf) ? 0xBEEF : 51200);
            for (int w : {1, 2, 5, 8})
                for (int h : {2, 3, 7}) {
                    int lines = 0;
                    const Picture out =
                        pxs_test::same_size(df, bayer_picture(sf, w, h, 1, v), 0, &lines);
                    ASSERT_EQ(h, lines);
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++)
                            ASSERT_EQ(std::vector<unsigned>(3, want), rgb_at(out, x, y))
                                << nx_get_pix_fmt_name(sf) << " -> " << nx_get_pix_fmt_name(df)
                                << " " << w << "x" << h << " at " << x << "," << y;
                }
        }
}

TEST(PXBayer, FullScaleSixteenBitSumsDoNotWrap)
{
    for (int df : {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB48LE}) {
        int lines = 0;
        const Picture out = pxs_test::same_size(
            df, bayer_picture(NX_PIX_FMT_BAYER_BGGR16LE, 8, 6, 1, 65535), 0, &lines);
        ASSERT_EQ(6, lines);
        const unsigned want = df == NX_PIX_FMT_RGB24 ? 255 : 65535;
        EXPECT_EQ(std::vector<unsigned>(3, want), rgb_at(out, 3, 2));  // interpolated
    }
}

TEST(PXBayer, BigEndianSamplesReadAsWords)
{
    int lines = 0;
    const Picture in = bayer_picture(NX_PIX_FMT_BAYER_RGGB16BE, 4, 2, 1, 0x1234);
    // Checks the input bytes first, so that a wrong result below points to the converter and not
    // to set_raw().
    EXPECT_EQ(0x12, in.plane[0][0]);
    EXPECT_EQ(0x34, in.plane[0][1]);
    const Picture a = pxs_test::same_size(NX_PIX_FMT_RGB24, in, 0, &lines);
    EXPECT_EQ(0x12, a.plane[0][0]);
    const Picture b = pxs_test::same_size(NX_PIX_FMT_RGB48LE, in, 0, &lines);
    // rgb48le stores the low byte first, so the two bytes appear swapped against the big-endian
    // source.
    EXPECT_EQ(0x34, b.plane[0][0]);
    EXPECT_EQ(0x12, b.plane[0][1]);
}

TEST(PXBayer, MeansTruncate)
{
    // rggb 6x6 in one slice: lines 2 and 3 are interpolated, the middle
    // cell (columns 2, 3) by the interpolation rule.
    Picture in = bayer_picture(NX_PIX_FMT_BAYER_RGGB8, 6, 6, 1, 100);
    // R site (2, 2): G from above, below, left, right = 1, 1, 1, 2.
    set_raw(in, 2, 1, 1);
    set_raw(in, 2, 3, 1);
    set_raw(in, 1, 2, 1);
    set_raw(in, 3, 2, 2);
    // G site (3, 2) on an R line: R from left and right = 254 (the R
    // site) and 255.
    set_raw(in, 2, 2, 254);
    set_raw(in, 4, 2, 255);
    int lines = 0;
    const Picture out = pxs_test::same_size(NX_PIX_FMT_RGB24, in, 0, &lines);
    ASSERT_EQ(6, lines);
    EXPECT_EQ(1u, rgb_at(out, 2, 2)[1]);
    // (254 + 255) >> 1 = 254, where rounding to nearest would give 255.
    EXPECT_EQ(254u, rgb_at(out, 3, 2)[0]);
}

TEST(PXBayer, CopyRuleOfOneCell)
{
    // bggr: B 10, G 20 (upper right), G 31 (lower left), R 40.
    Picture in(2, 2, NX_PIX_FMT_BAYER_BGGR8);
    const unsigned cell[4] = {10, 20, 31, 40};
    // Bit 0 of i is the column and bit 1 the line, so `cell` is listed in reading order.
    for (int i = 0; i < 4; i++)
        set_raw(in, i & 1, i >> 1, cell[i]);
    int lines = 0;
    const Picture out = pxs_test::same_size(NX_PIX_FMT_RGB24, in, 0, &lines);
    ASSERT_EQ(2, lines);
    // At the B site G is (20 + 31) >> 1 = 25. The two G sites after it keep 20 and 31, and all
    // four pixels share R 40 and B 10.
    EXPECT_EQ((std::vector<unsigned>{40, 25, 10}), rgb_at(out, 0, 0));
    EXPECT_EQ((std::vector<unsigned>{40, 20, 10}), rgb_at(out, 1, 0));
    EXPECT_EQ((std::vector<unsigned>{40, 31, 10}), rgb_at(out, 0, 1));
    EXPECT_EQ((std::vector<unsigned>{40, 25, 10}), rgb_at(out, 1, 1));
}

TEST(PXBayer, OddWidthLastColumnRepeatsTheColumnLeftOfIt)
{
    // The last cell of width 5 has only column 4: its missing R and G
    // come from column 3, which holds the same sites.
    Picture in = bayer_picture(NX_PIX_FMT_BAYER_BGGR8, 5, 2, 7);
    int lines = 0;
    const Picture out = pxs_test::same_size(NX_PIX_FMT_RGB24, in, 0, &lines);
    ASSERT_EQ(2, lines);
    // Odd columns of bggr hold G above R, so column 3 supplies what column 5 would have held. Only
    // G at (4, 0) is a mean; (4, 1) is a G site and keeps its own sample.
    const unsigned b = raw(in, 4, 0), g_up = raw(in, 3, 0), g_low = raw(in, 4, 1),
                   r = raw(in, 3, 1);
    EXPECT_EQ((std::vector<unsigned>{r, (g_up + g_low) >> 1, b}), rgb_at(out, 4, 0));
    EXPECT_EQ((std::vector<unsigned>{r, g_low, b}), rgb_at(out, 4, 1));
}

// ------------------------------------------------------------ slices

TEST(PXBayer, OneLineSliceFillsItsLineOnly)
{
    // The frame graph may hand over a last slice of one line.  The line
    // is filled by the copy rule from itself; nothing else is touched.
    for (int df : {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB48LE, NX_PIX_FMT_YUV420P})
        for (int w : {1, 2, 5}) {
            Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_BAYER_GRBG8, df, w, 5);
            ASSERT_TRUE(c);
            const Picture in = bayer_picture(NX_PIX_FMT_BAYER_GRBG8, w, 5, 3);
            Picture out(w, 5, df);
            for (auto &pl : out.plane)
                std::fill(pl.begin(), pl.end(), uint8_t(0xAA));
            Picture out2 = out;
            // The source pointer is moved to the slice's first line, while the destination
            // pointers stay at the top of the frame. The converter finds its output rows from the
            // slice position 4.
            const uint8_t *s[4] = {in.plane[0].data() + 4 * in.stride[0]};
            uint8_t *d[4], *d2[4];
            out.pointers(d);
            out2.pointers(d2);
            ASSERT_EQ(1, c->convert_unscaled(c.get(), s, in.stride, 4, 1, d, out.stride));
            // The same conversion runs over a second background. A byte that is equal in both
            // results cannot be left over from the fill, so equality proves it was written even if
            // its value happens to be 0xAA.
            for (auto &pl : out2.plane)
                std::fill(pl.begin(), pl.end(), uint8_t(0x55));
            ASSERT_EQ(1, c->convert_unscaled(c.get(), s, in.stride, 4, 1, d2, out2.stride));
            // An rgb picture has an empty second plane, which ends the loop after plane 0.
            for (int p = 0; p < 3 && out.plane[p].size(); p++) {
                const int ls = out.stride[p];
                const int row = p ? 2 : 4;
                for (size_t i = 0; i < out.plane[p].size(); i++) {
                    const bool mine = int(i) / ls == row;
                    if (mine)
                        ASSERT_EQ(out2.plane[p][i], out.plane[p][i]) << "unwritten " << p << " " << i;
                    else
                        ASSERT_EQ(0xAA, out.plane[p][i]) << "outside " << p << " " << i;
                }
            }
            if (df == NX_PIX_FMT_RGB24 && w == 2) {
                // grbg upper line: G then R; the missing B takes the R.
                const unsigned g = raw(in, 0, 4), r = raw(in, 1, 4);
                EXPECT_EQ((std::vector<unsigned>{r, g, r}), rgb_at(out, 0, 4));
                // Both G terms come from the one line available, so their mean is that same
                // sample.
                EXPECT_EQ((std::vector<unsigned>{r, (g + g) >> 1, r}), rgb_at(out, 1, 4));
            }
        }
}

TEST(PXBayer, TwoSlicesDifferOnlyNextToTheCut)
{
    for (int df : {NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P}) {
        const Picture in = bayer_picture(NX_PIX_FMT_BAYER_BGGR8, 10, 12, 5);
        int lines = 0;
        const Picture whole = pxs_test::same_size(df, in, 0, &lines);
        ASSERT_EQ(12, lines);
        Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_BAYER_BGGR8, df, 10, 12);
        ASSERT_TRUE(c);
        Picture cut(10, 12, df);
        uint8_t *d[4];
        cut.pointers(d);
        const uint8_t *s0[4] = {in.plane[0].data()};
        const uint8_t *s1[4] = {in.plane[0].data() + 6 * in.stride[0]};
        // Both calls share one context and pass the frame's destination pointers unchanged; only
        // the source pointer moves with the slice.
        ASSERT_EQ(6, pxs_scale(c.get(), s0, in.stride, 0, 6, d, cut.stride));
        ASSERT_EQ(6, pxs_scale(c.get(), s1, in.stride, 6, 6, d, cut.stride));
        for (int y = 0; y < 12; y++) {
            const bool near = y >= 4 && y < 8;
            const size_t n = size_t(whole.stride[0]);
            const bool same = std::equal(whole.plane[0].begin() + ptrdiff_t(y * n),
                                         whole.plane[0].begin() + ptrdiff_t((y + 1) * n),
                                         cut.plane[0].begin() + ptrdiff_t(y * n));
            if (!near) {
                EXPECT_TRUE(same) << "line " << y;
            }
        }
        // Guards against a vacuous pass: if the cut changed nothing, the frame would not have been
        // converted as two separate slices.
        EXPECT_FALSE(whole == cut);
    }
}

// The yuv420p output is the rgb24 output converted with the context's
// coefficients: luma per pixel, chroma from each cell's means.  With an
// odd height the line above the last is written twice in rgb24; the
// chroma row of the pair before holds its first values, so that row is
// left out there.
TEST(PXBayer, Yuv420pIsTheRgb24OutputConverted)
{
    for (int sf : {NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_BAYER_GBRG16BE})
        for (int w : {7, 8})
            for (int h : {7, 8}) {
                const Picture in = bayer_picture(sf, w, h, uint32_t(w + h));
                int lines = 0;
                const Picture rgb = pxs_test::same_size(NX_PIX_FMT_RGB24, in, 0, &lines);
                const Picture yuv = pxs_test::same_size(NX_PIX_FMT_YUV420P, in, 0, &lines);
                ASSERT_EQ(h, lines);
                // This context converts nothing; it is made with the same formats and size to read
                // the coefficients such a conversion uses.
                Ctx c = pxs_test::same_size_ctx(sf, NX_PIX_FMT_YUV420P, w, h);
                const int32_t *k = c->rgb_to_yuv_coeffs;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        const std::vector<unsigned> p = rgb_at(rgb, x, y);
                        const int r = int(p[0]), g = int(p[1]), b = int(p[2]);
                        // The coefficients are fixed point with 15 fraction bits, in rows for Y, U
                        // and V. Luma is offset by 16 and chroma by 128, after the shift.
                        ASSERT_EQ(uint8_t(((k[0] * r + k[1] * g + k[2] * b) >> 15) + 16),
                                  yuv.plane[0][size_t(y * yuv.stride[0] + x)])
                            << x << "," << y;
                    }
                for (int j = 0; j < (h + 1) / 2; j++) {
                    if (h == 7 && j == 2)
                        continue;
                    // Line 6 of an odd height forms its cell with line 5.
                    const int top = 2 * j, bottom = 2 * j + 1 < h ? 2 * j + 1 : 2 * j - 1;
                    for (int i = 0; i < (w + 1) / 2; i++) {
                        // Four pixels are summed for any cell, so >> 2 is the right divisor
                        // throughout. At odd width the last column is counted twice: with w = 7
                        // and i = 3 both columns are 6.
                        int sr = 0, sg = 0, sb = 0;
                        for (int yy : {top, bottom})
                            for (int xx : {2 * i, std::min(2 * i + 1, w - 1)}) {
                                const std::vector<unsigned> p = rgb_at(rgb, xx, yy);
                                sr += int(p[0]);
                                sg += int(p[1]);
                                sb += int(p[2]);
                            }
                        const int r = sr >> 2, g = sg >> 2, b = sb >> 2;
                        EXPECT_EQ(uint8_t(((k[3] * r + k[4] * g + k[5] * b) >> 15) + 128),
                                  yuv.plane[1][size_t(j * yuv.stride[1] + i)])
                            << "U " << i << "," << j << " " << w << "x" << h;
                        EXPECT_EQ(uint8_t(((k[6] * r + k[7] * g + k[8] * b) >> 15) + 128),
                                  yuv.plane[2][size_t(j * yuv.stride[2] + i)])
                            << "V " << i << "," << j << " " << w << "x" << h;
                    }
                }
            }
    // A red picture has red chroma: V above neutral, U below.
    Picture red(4, 2, NX_PIX_FMT_BAYER_RGGB8);
    // (0, 0) and (2, 0) are the R sites of the two rggb cells.
    set_raw(red, 0, 0, 255);
    set_raw(red, 2, 0, 255);
    int lines = 0;
    const Picture yuv = pxs_test::same_size(NX_PIX_FMT_YUV420P, red, 0, &lines);
    EXPECT_GT(yuv.plane[2][0], 200);
    EXPECT_LT(yuv.plane[1][0], 128);
}

TEST(PXBayer, SliceAtLineFourWritesChromaRowTwo)
{
    Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_BAYER_BGGR8, NX_PIX_FMT_YUV420P, 4, 8);
    ASSERT_TRUE(c);
    const Picture in = bayer_picture(NX_PIX_FMT_BAYER_BGGR8, 4, 8, 9);
    Picture out(4, 8, NX_PIX_FMT_YUV420P);
    for (auto &pl : out.plane)
        std::fill(pl.begin(), pl.end(), uint8_t(0xAA));
    uint8_t *d[4];
    out.pointers(d);
    const uint8_t *s[4] = {in.plane[0].data() + 4 * in.stride[0]};
    // Calls the converter directly, so the slice position reaches it as given. The return value is
    // the number of lines converted, 2, not the line it ended on.
    ASSERT_EQ(2, bayer_to_yuv420p_converter(c.get(), s, in.stride, 4, 2, d, out.stride));
    for (int p : {1, 2})
        for (int row = 0; row < 4; row++) {
            // Chroma rows are two samples wide here; a row counts as written when either sample
            // differs from the fill.
            const bool written = out.plane[p][size_t(row * out.stride[p])] != 0xAA ||
                                 out.plane[p][size_t(row * out.stride[p]) + 1] != 0xAA;
            EXPECT_EQ(row == 2, written) << p << " row " << row;
        }
}

TEST(PXBayer, NonBayerSourceConvertsNothing)
{
    // The converter is called directly with a gray source, so the sizes are set by hand. It must
    // report 0 lines and leave the output untouched.
    Ctx c = pxs_test::make_ctx(NX_PIX_FMT_GRAY, NX_PIX_FMT_RGB24);
    c->src_w = c->dst_w = 4;
    c->src_h = c->dst_h = 2;
    std::vector<uint8_t> src(8, 1), dst(24, 0xAA);
    const uint8_t *s[4] = {src.data()};
    uint8_t *d[4] = {dst.data()};
    const int ss[4] = {4}, ds[4] = {12};
    EXPECT_EQ(0, bayer_to_rgb24_converter(c.get(), s, ss, 0, 2, d, ds));
    EXPECT_EQ(std::vector<uint8_t>(24, 0xAA), dst);
}

TEST(PXBayer, SliceThreadsOnAnOddHeightEndWithAOneLineSlice)
{
    // Four jobs of two lines over seven: the last job converts line 6
    // alone, as a slice of its own.
    constexpr int kW = 9, kH = 7;
    NXFrame *src = nx_frame_alloc();
    src->width = kW;
    src->height = kH;
    src->format = NX_PIX_FMT_BAYER_RGGB8;
    ASSERT_EQ(0, nx_frame_get_buffer(src, 0));
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            src->data[0][y * src->linesize[0] + x] = uint8_t(x * 20 + y);
    Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_YUV420P, kW, kH, 4);
    ASSERT_TRUE(c);
    const std::vector<uint8_t> out = pxs_test::scale_frame_420(c.get(), src, kW, kH);
    EXPECT_EQ(size_t(kW * kH + 2 * ((kW / 2) * (kH / 2))), out.size());
    nx_frame_free(&src);
}

TEST(PXBayer, EverySupportedPairWritesEverySample)
{
    for (int sf : kBayer)
        for (int df : {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB48LE, NX_PIX_FMT_YUV420P}) {
            Ctx c = pxs_test::same_size_ctx(sf, df, 8, 4);
            ASSERT_TRUE(c);
            // Comparing function pointers shows which converter the context selected; a different
            // routine that also filled the output would pass the sample check below but fail here.
            const PXConvertUnscaledFn want = df == NX_PIX_FMT_RGB24     ? bayer_to_rgb24_converter
                                             : df == NX_PIX_FMT_RGB48LE ? bayer_to_rgb48_converter
                                                                        : bayer_to_yuv420p_converter;
            EXPECT_EQ(want, c->convert_unscaled);
            EXPECT_EQ(2, c->dst_slice_align);
            // Widths include a single column, odd values and one well beyond a few cells. Heights
            // start at 2, since OneLineSliceFillsItsLineOnly handles the one-line slice.
            for (int w : {1, 2, 3, 5, 67})
                for (int h : {2, 3, 4, 5, 7})
                    pxs_test::expect_every_sample_written(sf, df, w, h, uint32_t(w * 5 + h));
        }
}

}  // namespace
