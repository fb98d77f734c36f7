// Translucent rectangles and coverage masks on every drawable format,
// checked against a model that works out each plane sample's coverage of
// the luma grid directly rather than walking chroma edges as the library does.
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/drawutils.h"
#include "libnxfilter/formats.h"
#include "libnxutil/pixfmt.h"

namespace {

// Both sizes are odd, so subsampled planes end in a column and a row that lie only partly inside
// the picture.
constexpr int kW = 13, kH = 11;

// One frame of exactly sized planes, so that a sample written outside them
// is caught by the address sanitizer.
struct Frame {
    std::vector<std::vector<uint8_t>> plane;
    int linesize[4] = {0, 0, 0, 0};
    int rows[4] = {0, 0, 0, 0};

    // Planes start with random bytes, so a wrong weight or a stray write is likely to show. The
    // caller passes the generator, and its fixed seed makes a failure repeatable.
    Frame(const KRDrawContext &d, std::mt19937 &rng)
    {
        for (unsigned p = 0; p < d.plane_count; p++) {
            // Negating around the shift rounds up: 13 columns at shift 1 give 7 samples, where a
            // plain shift would give 6 and lose the last one.
            const int cols = -((-kW) >> d.shift_x[p]);
            rows[p] = -((-kH) >> d.shift_y[p]);
            linesize[p] = cols * d.pixel_bytes[p];
            plane.emplace_back(static_cast<size_t>(linesize[p]) * rows[p]);
            for (uint8_t &b : plane.back())
                b = static_cast<uint8_t>(rng());
        }
    }
    // The result has four entries, with null for planes the format lacks. The pointers belong to
    // this frame's vectors and are valid only as long as it lives.
    std::vector<uint8_t *> pointers()
    {
        std::vector<uint8_t *> ptr(4, nullptr);
        for (size_t p = 0; p < plane.size(); p++)
            ptr[p] = plane[p].data();
        return ptr;
    }
};

unsigned read_sample(const uint8_t *s, bool deep)
{
    // Deep samples are put together low byte first, whatever the byte order of the host.
    return deep ? s[0] | s[1] << 8 : s[0];
}

void write_sample(uint8_t *s, bool deep, unsigned v)
{
    s[0] = static_cast<uint8_t>(v);
    if (deep)
        s[1] = static_cast<uint8_t>(v >> 8);
}

// How many of the luma positions [first, first + n) fall in [lo, hi).
int64_t overlap(int64_t first, int64_t n, int64_t lo, int64_t hi)
{
    // Works on half-open ranges and returns 0 when they do not meet. For example, positions 2 and
    // 3 against [3, 9) give min(4, 9) - max(2, 3) = 1.
    return std::max<int64_t>(0, std::min(first + n, hi) - std::max(first, lo));
}

// Coverage weight of one plane sample: what the blend equations give for a
// sample covering cx of its 2^sx columns and cy of its 2^sy rows.
using SampleWeight = unsigned (*)(void *ctx, int plane_x, int plane_y, int sx, int sy);

// Applies d = (d x (one - a) + c x a) >> bits to every sample the weight
// function covers, for the components the blend should touch.
void model_blend(const KRDrawContext &d, const KRDrawColor &color, Frame &f, SampleWeight weight,
                 void *ctx)
{
    const NXPixFmtDescriptor *desc = d.descriptor;
    // Alpha is left alone unless bit 0 of the context flags is set. Subtracting the bool drops the
    // last component, so this relies on alpha coming last: RGBA blends three components with flags
    // 0 and four with flags 1.
    const bool alpha_kept = (desc->flags & NX_PIX_FMT_FLAG_ALPHA) && !(d.flags & 1);
    const int nb_comp = desc->nb_components - alpha_kept;
    // The depth of component 0 decides for the whole format whether samples are read as one byte
    // or two.
    const bool deep = desc->comp[0].depth > 8;
    for (int i = 0; i < nb_comp; i++) {
        const NXComponentDescriptor &c = desc->comp[i];
        const int sx = d.shift_x[c.plane], sy = d.shift_y[c.plane];
        // c.offset counts bytes, so it is halved to index the 16-bit view of the colour.
        const unsigned value = deep ? color.plane_bytes[c.plane].u16[c.offset / 2]
                                    : color.plane_bytes[c.plane].u8[c.offset];
        // Works because Frame makes its lines exactly cols * pixel_bytes long, without padding.
        const int cols = f.linesize[c.plane] / d.pixel_bytes[c.plane];
        for (int py = 0; py < f.rows[c.plane]; py++)
            for (int px = 0; px < cols; px++) {
                const uint64_t a = weight(ctx, px, py, sx, sy);
                if (!a)
                    continue;
                uint8_t *s = f.plane[c.plane].data() + static_cast<size_t>(py) * f.linesize[c.plane] +
                             static_cast<size_t>(px) * d.pixel_bytes[c.plane] + c.offset;
                const uint64_t old = read_sample(s, deep);
                // one is full weight. 255 * 0x1010101 and 65535 * 0x10001 are both 0xFFFFFFFF, so
                // a sample at full weight comes back unchanged: 200 * 0x1010101 is 0xC8C8C8C8, and
                // shifting by 24 gives 200. A weight must not exceed one, or the unsigned one - a
                // would wrap.
                const uint64_t one = deep ? 0x10001 : 0x1010101;
                write_sample(s, deep,
                             static_cast<unsigned>((old * (one - a) + value * a) >> (deep ? 16 : 24)));
            }
    }
}

struct RectModel {
    // 64-bit, so that x0 + w cannot overflow for the rectangles placed near INT_MAX.
    int64_t x0, y0, w, h;
    unsigned alpha;  // α of the equations
};

unsigned rect_weight(void *ctx, int px, int py, int sx, int sy)
{
    const RectModel &r = *static_cast<RectModel *>(ctx);
    // The rectangle is clipped to the picture before counting. With sx 1, the last chroma column
    // stands for luma columns 12 and 13, but 13 lies outside, so cx is at most 1 there.
    const int64_t cx = overlap(int64_t(px) << sx, 1 << sx, std::max<int64_t>(r.x0, 0),
                               std::min<int64_t>(r.x0 + r.w, kW));
    const int64_t cy = overlap(int64_t(py) << sy, 1 << sy, std::max<int64_t>(r.y0, 0),
                               std::min<int64_t>(r.y0 + r.h, kH));
    if (!cx || !cy)
        return 0;
    // A partly covered height takes half the alpha, whatever the exact row count. The halving
    // comes before the multiplication and drops the low bit: alpha 5085929 with one of two rows
    // gives 2542964, and one of two columns then gives 1271482. Another order of steps could round
    // differently.
    const unsigned row = cy == (1 << sy) ? r.alpha : r.alpha >> 1;
    return static_cast<unsigned>((cx * row) >> sx);
}

// values is borrowed and must outlive the model. Its rows are mw entries long, without padding.
struct MaskModel {
    int64_t x0, y0;
    int mw, mh;
    const std::vector<unsigned> *values;  // scaled to 0..255, row by row
    unsigned alpha;
};

unsigned mask_weight(void *ctx, int px, int py, int sx, int sy)
{
    const MaskModel &m = *static_cast<MaskModel *>(ctx);
    unsigned t = 0;
    bool covered = false;
    // Visits the luma positions under this plane sample and stops at the picture edge. Positions
    // beyond the edge or outside the mask add nothing, but the final shift still divides by the
    // full 2^(sx + sy).
    for (int64_t y = int64_t(py) << sy; y < (int64_t(py) + 1) << sy && y < kH; y++)
        for (int64_t x = int64_t(px) << sx; x < (int64_t(px) + 1) << sx && x < kW; x++) {
            const int64_t mx = x - m.x0, my = y - m.y0;
            if (mx < 0 || my < 0 || mx >= m.mw || my >= m.mh)
                continue;
            covered = true;
            // The sum is averaged before alpha is applied, so fractions are lost there. Under 2x2
            // subsampling four values of 255 give 1020 >> 2 = 255, while a single one gives 63.
            t += (*m.values)[static_cast<size_t>(my * m.mw + mx)];
        }
    // An uncovered sample is not touched at all (not even rewritten unchanged).
    return covered ? (t >> (sx + sy)) * m.alpha : 0;
}

std::vector<int> drawable_formats()
{
    std::vector<int> out;
    NXFilterFormats *fmts = kr_draw_supported_formats(0);
    for (unsigned i = 0; fmts && i < fmts->nb_formats; i++)
        out.push_back(fmts->formats[i]);
    // The ids have been copied out by now, so the reference to the list can be dropped.
    kr_formats_unref(&fmts);
    return out;
}

bool same_planes(const Frame &a, const Frame &b)
{
    // Compares whole planes, so bytes changed outside the drawn area count as a mismatch too.
    return a.plane == b.plane;
}

struct Rect {
    int x, y, w, h;
};

// Inside at odd and even positions, clipped at each edge and at two
// opposite edges at once, degenerate and entirely outside.
const Rect kRects[] = {
    {3, 2, 6, 5},     {4, 4, 4, 4},       {0, 0, kW, kH},     {1, 1, 1, 1},
    {-3, -2, 7, 6},   {9, 7, 10, 10},     {-4, 3, 30, 4},     {5, -6, 3, 40},
    {-1, 5, 3, 2},    {11, -1, 5, 3},     {4, 4, 0, 5},       {4, 4, 5, 0},
    {2, 3, -5, 4},    {-20, 2, 5, 5},     {kW, 0, 4, 4},      {2, kH, 3, 3},
    {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MAX - 1, 0, INT_MAX, 5},
    {-2, -2, INT_MAX, INT_MAX},
};

// Nothing drawn, full strength, and a partial value whose products do not divide evenly.
const unsigned kAlphas[] = {0, 255, 77};

TEST(DrawBlend, RectangleMatchesTheModelOnEveryFormat)
{
    std::mt19937 rng(11);
    for (int fmt : drawable_formats()) {
        // Flag value 1 makes the blend change the alpha component too; see model_blend.
        for (unsigned flags : {0u, 1u}) {
            KRDrawContext d;
            ASSERT_EQ(kr_draw_context_init_format(&d, fmt, flags), 0);
            for (unsigned a : kAlphas) {
                const uint8_t rgba[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                         static_cast<uint8_t>(rng()), static_cast<uint8_t>(a)};
                KRDrawColor color;
                kr_draw_set_color(&d, &color, rgba);
                for (const Rect &r : kRects) {
                    // got and want start from the same random background. before keeps a third
                    // copy, since want is changed by the model.
                    Frame got(d, rng);
                    Frame want = got;
                    const Frame before = got;
                    auto ptr = got.pointers();
                    kr_draw_blend_rect(&d, &color, ptr.data(), got.linesize, kW, kH, r.x, r.y, r.w,
                                       r.h);
                    const bool deep = d.descriptor->comp[0].depth > 8;
                    // Scales 0..255 to the blend's weight range. At 255 the deep formula gives
                    // 0x10001, exactly one, and the 8-bit formula gives 0x10100FF, two below one,
                    // which still yields the exact colour after the shift.
                    RectModel m{r.x, r.y, r.w, r.h, deep ? 0x101 * a + 2 : 0x10203 * a + 2};
                    // The formula gives 2 for alpha 0, not 0, so the model has to be skipped to
                    // express that nothing is drawn.
                    if (a)
                        model_blend(d, color, want, rect_weight, &m);
                    ASSERT_TRUE(same_planes(got, want))
                        << nx_get_pix_fmt_name(fmt) << " flags " << flags << " alpha " << a
                        << " rect " << r.x << "," << r.y << " " << r.w << "x" << r.h;
                    if (!a) {
                        ASSERT_TRUE(same_planes(got, before)) << nx_get_pix_fmt_name(fmt);
                    }
                }
            }
        }
    }
}

// At full alpha a whole covered sample takes the colour's value exactly.
TEST(DrawBlend, OpaqueRectangleGivesTheColour)
{
    // Covers planar 8-bit, 16-bit storage with interleaved chroma, and packed pixels.
    for (int fmt : {NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, NX_PIX_FMT_RGBA}) {
        KRDrawContext d;
        ASSERT_EQ(kr_draw_context_init_format(&d, fmt, 0), 0);
        const uint8_t rgba[4] = {200, 40, 90, 255};
        KRDrawColor color;
        kr_draw_set_color(&d, &color, rgba);
        std::mt19937 rng(3);
        Frame f(d, rng);
        auto ptr = f.pointers();
        kr_draw_blend_rect(&d, &color, ptr.data(), f.linesize, kW, kH, 2, 2, 8, 6);
        const bool deep = d.descriptor->comp[0].depth > 8;
        const NXComponentDescriptor &c0 = d.descriptor->comp[0];
        // Takes the sample at column 3, row 3 of component 0's plane. It lies inside the
        // rectangle, which covers columns 2 to 9 and rows 2 to 7.
        const uint8_t *s = f.plane[c0.plane].data() + 3 * f.linesize[c0.plane] +
                           3 * d.pixel_bytes[c0.plane] + c0.offset;
        const unsigned want = deep ? color.plane_bytes[c0.plane].u16[c0.offset / 2]
                                   : color.plane_bytes[c0.plane].u8[c0.offset];
        EXPECT_EQ(read_sample(s, deep), want) << nx_get_pix_fmt_name(fmt);
    }
}

struct MaskCase {
    int w, h, x, y;
};

// Inside, clipped at the top-left and bottom-right, larger than the frame
// on every side, outside, empty and at extreme positions.
const MaskCase kMasks[] = {
    {7, 5, 3, 2},       {7, 5, -3, -2},      {8, 6, 9, 7},          {20, 16, -3, -2},
    {3, 9, 11, -4},     {5, 5, -10, 0},      {0, 4, 1, 1},          {4, 0, 1, 1},
    {3, 3, INT_MIN, 2}, {3, 3, 2, INT_MAX},  {6, 4, INT_MAX - 2, 0},
};

TEST(DrawBlend, MaskMatchesTheModelOnEveryFormatAndDepth)
{
    std::mt19937 rng(29);
    for (int fmt : drawable_formats()) {
        for (unsigned flags : {0u, 1u}) {
            KRDrawContext d;
            ASSERT_EQ(kr_draw_context_init_format(&d, fmt, flags), 0);
            const bool deep = d.descriptor->comp[0].depth > 8;
            for (unsigned a : kAlphas) {
                const uint8_t rgba[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                         static_cast<uint8_t>(rng()), static_cast<uint8_t>(a)};
                KRDrawColor color;
                kr_draw_set_color(&d, &color, rgba);
                for (int l2 = 0; l2 <= 3; l2++) {
                    // l2 is the base-2 logarithm of the bits per mask value, giving 1, 2, 4 and 8
                    // bits with maxima 1, 3, 15 and 255.
                    const int bits = 1 << l2, max = (1 << bits) - 1;
                    for (const MaskCase &mc : kMasks) {
                        // Values first, then packed most significant first
                        // into rows of exactly the bytes they need.
                        const int mls = std::max(1, (mc.w * bits + 7) / 8);
                        // At least one row of at least one byte is allocated, so an empty mask
                        // still has a real buffer to pass.
                        std::vector<uint8_t> packed(static_cast<size_t>(mls) * std::max(mc.h, 1));
                        std::vector<unsigned> scaled(static_cast<size_t>(mc.w) * mc.h);
                        for (int y = 0; y < mc.h; y++)
                            for (int x = 0; x < mc.w; x++) {
                                const unsigned v = rng() % (max + 1);
                                // Each maximum divides 255 evenly, with factors 255, 85, 17 and 1,
                                // so a full mask value becomes 255 at all four depths.
                                scaled[y * mc.w + x] = v * (255 / max);
                                const int bit = x * bits;
                                // With 2-bit values, x = 5 starts at bit 10: byte 1, shifted left
                                // by 8 - 2 - 2 = 4, the second pair from the top. The OR relies on
                                // packed starting out as zeros.
                                packed[y * mls + bit / 8] |=
                                    static_cast<uint8_t>(v << (8 - bits - bit % 8));
                            }
                        Frame got(d, rng);
                        Frame want = got;
                        auto ptr = got.pointers();
                        kr_draw_blend_mask(&d, &color, ptr.data(), got.linesize, kW, kH,
                                           packed.data(), mls, mc.w, mc.h, l2, 0, mc.x, mc.y);
                        // Eight bits smaller than the rectangle's alpha, because mask_weight
                        // multiplies it by a mask value of up to 255. For alpha 255 the 8-bit case
                        // gives 66051, and 66051 * 255 = 16843005 stays just below one. The deep
                        // case gives 256, so its largest weight is 65280 out of 65537 and a full
                        // mask keeps a trace of the background.
                        const unsigned alpha = deep ? (0x101 * a + 2) >> 8
                                                    : (0x10307 * a + 3) >> 8;
                        MaskModel m{mc.x, mc.y, mc.w, mc.h, &scaled, alpha};
                        // Unlike in the rectangle test, both formulas already shift down to 0 for
                        // alpha 0, so skipping the model changes nothing here.
                        if (a)
                            model_blend(d, color, want, mask_weight, &m);
                        ASSERT_TRUE(same_planes(got, want))
                            << nx_get_pix_fmt_name(fmt) << " flags " << flags << " alpha " << a
                            << " bits " << bits << " mask " << mc.w << "x" << mc.h << " at "
                            << mc.x << "," << mc.y;
                    }
                }
            }
        }
    }
}

}  // namespace
