// The 34 overlay blend functions against a plain per-sample model, on
// random frames of odd sizes at positions in and around the main picture,
// with 1 and several jobs; and the value cases of each blend rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "libnxfilter/drawutils.h"
#include "libnxfilter/overlay.h"
#include "tests/libnxfilter/picture_test_util.h"

namespace {

// One blend function with the properties the model needs. hs and vs are chroma shifts; gbr marks
// planar colour without a black offset, rgb marks packed pixels. S means the main picture's own
// alpha changes the blend weight, P means the overlay colours are already multiplied by alpha. A
// main_alpha_fmt of -1 marks a function used only on mains without alpha.
struct Member {
    const char *name;
    NXFilterJobFn fn;
    int depth, hs, vs;
    bool gbr, rgb, S, P;
    int main_fmt, main_alpha_fmt, top_fmt; // main_fmt -1: only with alpha
};

// The macro derives both the name and the function from one suffix, so the two can't drift apart.
// The packed entries use differing byte orders for main and overlay, which makes a mixed-up
// component map show.
const Member kMembers[] = {
#define YUV(n, d, hs, vs, S, P, m, ma, t) {#n, kr_overlay_blend_slice_##n, d, hs, vs, false, false, S, P, m, ma, t}
    YUV(yuv420, 8, 1, 1, false, false, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P),
    YUV(yuv420_pm, 8, 1, 1, false, true, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P),
    YUV(yuv420_unpremul, 8, 1, 1, true, false, -1, NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P),
    YUV(yuv420_unpremul_pm, 8, 1, 1, true, true, -1, NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P),
    YUV(yuv420p10, 10, 1, 1, false, false, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_YUVA420P10LE),
    YUV(yuv420p10_pm, 10, 1, 1, false, true, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_YUVA420P10LE),
    YUV(yuv420p10_unpremul, 10, 1, 1, true, false, -1, NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_YUVA420P10LE),
    YUV(yuv420p10_unpremul_pm, 10, 1, 1, true, true, -1, NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_YUVA420P10LE),
    YUV(yuv422, 8, 1, 0, false, false, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA422P),
    YUV(yuv422_pm, 8, 1, 0, false, true, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA422P),
    YUV(yuv422_unpremul, 8, 1, 0, true, false, -1, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA422P),
    YUV(yuv422_unpremul_pm, 8, 1, 0, true, true, -1, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA422P),
    YUV(yuv422p10, 10, 1, 0, false, false, NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA422P10LE),
    YUV(yuv422p10_pm, 10, 1, 0, false, true, NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA422P10LE),
    YUV(yuv422p10_unpremul, 10, 1, 0, true, false, -1, NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA422P10LE),
    YUV(yuv422p10_unpremul_pm, 10, 1, 0, true, true, -1, NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA422P10LE),
    YUV(yuv444, 8, 0, 0, false, false, NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA444P),
    YUV(yuv444_pm, 8, 0, 0, false, true, NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA444P),
    YUV(yuv444_unpremul, 8, 0, 0, true, false, -1, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA444P),
    YUV(yuv444_unpremul_pm, 8, 0, 0, true, true, -1, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA444P),
    YUV(yuv444p10, 10, 0, 0, false, false, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P10LE),
    YUV(yuv444p10_pm, 10, 0, 0, false, true, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P10LE),
    YUV(yuv444p10_unpremul, 10, 0, 0, true, false, -1, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P10LE),
    YUV(yuv444p10_unpremul_pm, 10, 0, 0, true, true, -1, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P10LE),
#undef YUV
    {"gbrp", kr_overlay_blend_slice_gbrp, 8, 0, 0, true, false, false, false, NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRAP},
    {"gbrp_pm", kr_overlay_blend_slice_gbrp_pm, 8, 0, 0, true, false, false, true, NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRAP},
    {"gbrp_unpremul", kr_overlay_blend_slice_gbrp_unpremul, 8, 0, 0, true, false, true, false, -1, NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRAP},
    {"gbrp_unpremul_pm", kr_overlay_blend_slice_gbrp_unpremul_pm, 8, 0, 0, true, false, true, true, -1, NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRAP},
    {"rgb", kr_overlay_blend_slice_rgb, 8, 0, 0, false, true, false, false, NX_PIX_FMT_BGR24, -1, NX_PIX_FMT_ARGB},
    {"rgb_pm", kr_overlay_blend_slice_rgb_pm, 8, 0, 0, false, true, false, true, NX_PIX_FMT_RGB24, -1, NX_PIX_FMT_BGRA},
    {"rgb_mainalpha", kr_overlay_blend_slice_rgb_mainalpha, 8, 0, 0, false, true, false, false, -1, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR},
    {"rgb_mainalpha_pm", kr_overlay_blend_slice_rgb_mainalpha_pm, 8, 0, 0, false, true, false, true, -1, NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA},
    {"rgb_unpremul", kr_overlay_blend_slice_rgb_unpremul, 8, 0, 0, false, true, true, false, -1, NX_PIX_FMT_BGRA, NX_PIX_FMT_ARGB},
    {"rgb_unpremul_pm", kr_overlay_blend_slice_rgb_unpremul_pm, 8, 0, 0, false, true, true, true, -1, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA},
};

// A random picture; 10-bit samples kept to 0..1023.
Picture random_samples(int w, int h, int fmt, unsigned seed)
{
    // Samples are stored low byte first, so the odd bytes are the high halves. Masking with 3
    // keeps bits 8 and 9: 0xFF7A becomes 0x037A, or 890.
    Picture p = random_picture(w, h, fmt, seed);
    if (nx_pix_fmt_desc_get(fmt)->comp[0].depth > 8)
        for (auto &plane : p.planes)
            for (size_t i = 1; i < plane.size(); i += 2)
                plane[i] &= 3;
    return p;
}

// ------------------------------------------------------------------ model

int D(int v)
{
    // Division by 255 rounded to nearest, without dividing: 255 * 128 gives 32768 * 257 >> 16 =
    // 128. Premultiplied blends also pass negative values, which relies on an arithmetic right
    // shift: -6 * 255 gives -6.
    return ((v + 128) * 257) >> 16;
}

// Reads and writes one plane by sample position, low byte first for 2-byte samples. It doesn't own
// the picture and checks no bounds, so callers clip first. set() is const because it alters the
// picture, not the view.
struct PlaneView {
    Picture *p;
    int plane, bytes;
    int get(int col, int row) const
    {
        const uint8_t *b = p->planes[plane].data() + static_cast<size_t>(row) * p->row_bytes(plane) + col * bytes;
        return bytes == 2 ? b[0] | b[1] << 8 : b[0];
    }
    void set(int col, int row, int v) const
    {
        uint8_t *b = p->planes[plane].data() + static_cast<size_t>(row) * p->row_bytes(plane) + col * bytes;
        b[0] = static_cast<uint8_t>(v);
        if (bytes == 2)
            b[1] = static_cast<uint8_t>(v >> 8);
    }
};

// Weight of a straight overlay over a main picture with alpha m: a / (a + m - a * m), scaled to
// max. A transparent main gives max, an opaque one gives a back, and a = m = 100 at 8 bits gives
// 6502500 / 41000 = 158. With a and m both 0 the divisor is 0, so callers handle a = 0 before
// calling.
int U(int a, int m, int max)
{
    return static_cast<int>(static_cast<int64_t>(a) * max * max / ((a + m) * max - a * m));
}

// The subsampled alpha of sample (k, j) of a w x h plane from an alpha
// reader at full resolution.
template <typename Get>
int sub_alpha(Get get, int k, int j, int hs, int vs, int w, int h)
{
    // w and h count samples of the subsampled plane, not of the alpha plane. The last column and
    // row therefore use no right or lower neighbour, even where an even-sized alpha plane has one:
    // at width 6, w is 3 and k = 2 never reads column 5.
    const int a0 = get(k << hs, j << vs);
    if (!hs && !vs)
        return a0;
    if (hs && vs && k + 1 < w && j + 1 < h)
        return (a0 + get((k << hs) + 1, j << vs) + get(k << hs, (j << vs) + 1) + get((k << hs) + 1, (j << vs) + 1)) >> 2;
    // A direction that isn't subsampled, or has no next sample, contributes a0 itself. In 4:2:2
    // the first sample thus weighs three quarters: alphas 100 and 200 give hor = 150, ver = 100
    // and a result of 125.
    const int hor = hs && k + 1 < w ? (a0 + get((k << hs) + 1, j << vs)) >> 1 : a0;
    const int ver = vs && j + 1 < h ? (a0 + get(k << hs, (j << vs) + 1)) >> 1 : a0;
    return (hor + ver) >> 1;
}

// Blends the three colour planes sample by sample, then updates the main alpha plane if there is
// one. Main alpha is always read from the untouched copy, so the outcome doesn't depend on the
// order of writes. S members need a main with alpha, because their weight reads its plane 3.
void model_planar(const Member &m, Picture &main, const Picture &top, int x, int y, bool main_alpha)
{
    const int max = m.depth == 8 ? 255 : 1023, mid = (max + 1) / 2, bytes = m.depth == 8 ? 1 : 2;
    Picture orig = main;
    // PlaneView takes a non-const picture, but the views of the overlay are only read through.
    Picture &o = const_cast<Picture &>(top);
    const PlaneView oa{&o, 3, bytes}, ma{&orig, 3, bytes};
    // At the right and bottom edges of an odd-sized main the neighbouring alpha sample may not
    // exist, so the last one is repeated: with width 37, chroma column 18 covers 36 and 37, and 37
    // becomes 36. No lower clamp is needed, as samples left of or above the main are skipped
    // first.
    auto mclamp = [&](int c, int r) { return ma.get(std::min(c, main.w - 1), std::min(r, main.h - 1)); };
    for (int i = 0; i < 3; i++) {
        const int hs = i ? m.hs : 0, vs = i ? m.vs : 0;
        const int xp = x >> hs, yp = y >> vs;
        // Negating around the shift rounds up, so an odd size keeps its last chroma sample: 37 >>
        // 1 would give 18, this gives 19.
        const int mw = -((-main.w) >> hs), mh = -((-main.h) >> vs);
        const int ow = -((-top.w) >> hs), oh = -((-top.h) >> vs);
        const PlaneView d{&main, i, bytes}, s{&o, i, bytes};
        for (int j = 0; j < oh; j++)
            for (int k = 0; k < ow; k++) {
                if (xp + k < 0 || xp + k >= mw || yp + j < 0 || yp + j >= mh)
                    continue;
                int a = sub_alpha([&](int c, int r) { return oa.get(c, r); }, k, j, hs, vs, ow, oh);
                // 0 and max bypass U: at 0 the divisor could be zero, and at max the weight stays
                // max whatever the main alpha is.
                if (m.S && a != 0 && a != max) {
                    const int mv = sub_alpha([&](int c, int r) { return mclamp(c + (xp << hs), r + (yp << vs)); },
                                             k, j, hs, vs, ow, oh);
                    a = U(a, mv, max);
                }
                const int dv = d.get(xp + k, yp + j), sv = s.get(k, j);
                // 8-bit results are rounded, while 10-bit ones are truncated towards zero: 254 /
                // 255 becomes 1, but 1022 / 1023 becomes 0.
                auto div = [&](int v) { return max == 255 ? D(v) : v / 1023; };
                // The straight rule divides the whole weighted sum once. The premultiplied rules
                // scale only the main sample and add s unchanged, so they can leave the range and
                // must be clamped. Luma takes the black level off the main first (16 at 8 bits, 64
                // at 10), and chroma is blended as a signed distance from mid.
                int v;
                if (!m.P)
                    v = div(dv * (max - a) + sv * a);
                else if (m.gbr)
                    v = std::clamp(div(dv * (max - a)) + sv, 0, max);
                else if (i == 0)
                    v = std::clamp(div((dv - 16 * (max + 1) / 256) * (max - a)) + sv, 0, max);
                else
                    v = std::clamp(div((dv - mid) * (max - a)) + sv - mid, -mid, mid - 1) + mid;
                d.set(xp + k, yp + j, v);
            }
    }
    if (!main_alpha)
        return;
    const PlaneView out{&main, 3, bytes};
    for (int j = 0; j < top.h; j++)
        for (int k = 0; k < top.w; k++) {
            if (x + k < 0 || x + k >= main.w || y + j < 0 || y + j >= main.h)
                continue;
            // The alpha plane has full resolution, so the overlay alpha is used here without
            // averaging.
            const int a = oa.get(k, j);
            int mv = ma.get(x + k, y + j);
            if (a == max)
                mv = max;
            else if (a && m.S && U(a, mv, max) == max)
                mv = a;
            else if (a)
                mv += max == 255 ? D((255 - mv) * a) : (1023 - mv) * a / 1023;
            out.set(x + k, y + j, mv);
        }
}

// Packed counterpart of model_planar, without subsampling. The component maps give the byte offset
// of R, G, B and A within a pixel, so one loop serves every byte order.
void model_rgb(const Member &m, Picture &main, const Picture &top, int x, int y)
{
    uint8_t dm[4], sm[4];
    kr_rgba_component_map(dm, main.fmt);
    kr_rgba_component_map(sm, top.fmt);
    // Members with a main_fmt blend onto 3-byte pixels; the others have a fourth byte for alpha.
    const int dstep = m.main_fmt >= 0 ? 3 : 4;
    for (int j = 0; j < top.h; j++)
        for (int k = 0; k < top.w; k++) {
            if (x + k < 0 || x + k >= main.w || y + j < 0 || y + j >= main.h)
                continue;
            uint8_t *d = main.planes[0].data() + static_cast<size_t>(y + j) * main.row_bytes(0) + (x + k) * dstep;
            const uint8_t *s = top.planes[0].data() + static_cast<size_t>(j) * top.row_bytes(0) + k * 4;
            // The original alpha is kept beside a, because U may raise a for the colours while the
            // main alpha must grow by the overlay's real coverage.
            const int alpha = s[sm[3]];
            int a = alpha;
            if (m.S && a && a != 255)
                a = U(a, d[dm[3]], 255);
            // A transparent pixel is skipped even if its colours aren't zero. The planar
            // premultiplied rule differs: it still adds s.
            if (!a)
                continue;
            for (int c = 0; c < 3; c++)
                d[dm[c]] = static_cast<uint8_t>(a == 255 ? s[sm[c]]
                                                : m.P ? std::min(D(d[dm[c]] * (255 - a)) + s[sm[c]], 255)
                                                      : D(d[dm[c]] * (255 - a) + s[sm[c]] * a));
            // a is 255 either for an opaque overlay or after U over a transparent main; storing
            // alpha is right for both, giving 255 in the first case and the overlay's own alpha in
            // the second.
            if (m.main_fmt < 0)
                d[dm[3]] = static_cast<uint8_t>(a == 255 ? alpha : d[dm[3]] + D((255 - d[dm[3]]) * alpha));
        }
}

// ------------------------------------------------------------ running

struct Runner {
    // Sets up by hand the context fields for the blend functions, so no graph has to be
    // configured. ctx.priv points at the member s, so a copied Runner would still refer to the s
    // of the one it was copied from.
    KROverlayContext s{};
    NXFilterContext ctx{};
    Runner(int main_fmt, int top_fmt, int x, int y)
    {
        ctx.priv = &s;
        s.x = x;
        s.y = y;
        s.main_desc = nx_pix_fmt_desc_get(main_fmt);
        s.hsub = s.main_desc->log2_chroma_w;
        s.vsub = s.main_desc->log2_chroma_h;
        s.main_has_alpha = (s.main_desc->flags & NX_PIX_FMT_FLAG_ALPHA) != 0;
        nx_image_fill_max_pixsteps(s.main_pix_step, nullptr, s.main_desc);
        nx_image_fill_max_pixsteps(s.overlay_pix_step, nullptr, nx_pix_fmt_desc_get(top_fmt));
        kr_rgba_component_map(s.main_rgba_map, main_fmt);
        kr_rgba_component_map(s.overlay_rgba_map, top_fmt);
    }
    Picture run(NXFilterJobFn fn, const Picture &main, const Picture &top, int jobs)
    {
        // The blend writes into the main frame, which is a fresh copy, so the caller's pictures
        // can be reused. Jobs run one after another on this thread with the same arguments, and
        // together they must cover the whole picture.
        NXFrame *m = frame_from_picture(main), *o = frame_from_picture(top);
        KROverlayBlendArgs args = {m, o};
        for (int j = 0; j < jobs; j++)
            fn(&ctx, &args, j, jobs);
        Picture out = picture_from_frame(m);
        nx_frame_free(&m);
        nx_frame_free(&o);
        return out;
    }
};

TEST(OverlayBlend, EveryMemberMatchesTheModel)
{
    // The third size has an overlay larger than the main, and the last has a main of one row,
    // fewer rows than jobs.
    const struct {
        int mw, mh, ow, oh;
    } sizes[] = {{37, 23, 13, 9}, {37, 23, 5, 3}, {16, 12, 41, 27}, {2, 1, 3, 3}};
    // These cover overlays fully inside, cut at each side and wholly outside. At -40,-26 the 41x27
    // overlay leaves just its last pixel on the main.
    const int positions[][2] = {{0, 0}, {6, 4}, {-4, -2}, {30, 18}, {-12, 20}, {-40, -26}, {2, 10}};
    int runs = 0;
    for (const Member &m : kMembers)
        for (const bool with_alpha : {false, true}) {
            const int main_fmt = with_alpha ? m.main_alpha_fmt : m.main_fmt;
            if (main_fmt < 0)
                continue;
            if (m.S && !with_alpha)
                continue;
            // Restarting the seed gives members of the same formats the same pictures.
            unsigned seed = 1;
            for (const auto &sz : sizes)
                for (const auto &pos : positions) {
                    // Rounds down to a whole chroma sample, for negative positions too (-3 would
                    // become -4), since the model shifts x and y to get the chroma position.
                    const int x = pos[0] & ~((1 << m.hs) - 1), y = pos[1] & ~((1 << m.vs) - 1);
                    const Picture main = random_samples(sz.mw, sz.mh, main_fmt, seed++);
                    Picture top = random_samples(sz.ow, sz.oh, m.top_fmt, seed++);
                    Runner r(main_fmt, m.top_fmt, x, y);
                    Picture want = main;
                    if (m.rgb)
                        model_rgb(m, want, top, x, y);
                    else
                        model_planar(m, want, top, x, y, with_alpha);
                    const std::string what = std::string(m.name) + " main " + nx_get_pix_fmt_name(main_fmt) +
                                             " " + std::to_string(sz.mw) + "x" + std::to_string(sz.mh) +
                                             " overlay " + std::to_string(sz.ow) + "x" + std::to_string(sz.oh) +
                                             " at " + std::to_string(x) + "," + std::to_string(y);
                    const Picture one = r.run(m.fn, main, top, 1);
                    EXPECT_TRUE(one == want) << what;
                    // Split runs are compared with the single job, not the model, so a slicing
                    // error shows up apart from a wrong blend rule.
                    for (int jobs : {3, 8})
                        EXPECT_TRUE(r.run(m.fn, main, top, jobs) == one) << what << " jobs " << jobs;
                    runs++;
                }
        }
    // Each member and main format pair adds 4 * 7 = 28 runs. The table yields 48 such pairs, 1344
    // runs, so this fails if much of it gets skipped.
    EXPECT_GT(runs, 34 * 28);
}

// Semi-planar mains use the planar members through their descriptors.
TEST(OverlayBlend, SemiPlanarMainMatchesPlanar)
{
    const Picture top = random_samples(9, 7, NX_PIX_FMT_YUVA420P, 3);
    const Picture planar = random_samples(20, 14, NX_PIX_FMT_YUV420P, 4);
    Picture nv12 = planar;
    nv12.fmt = NX_PIX_FMT_NV12;
    nv12.planes.resize(2);
    nv12.planes[1].resize(planar.planes[1].size() * 2);
    // NV12 holds both chroma planes in one, first-plane samples at even bytes and second-plane
    // samples at odd ones.
    for (size_t i = 0; i < planar.planes[1].size(); i++) {
        nv12.planes[1][2 * i] = planar.planes[1][i];
        nv12.planes[1][2 * i + 1] = planar.planes[2][i];
    }
    const Picture a = Runner(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, 4, 2).run(kr_overlay_blend_slice_yuv420, planar, top, 1);
    const Picture b = Runner(NX_PIX_FMT_NV12, NX_PIX_FMT_YUVA420P, 4, 2).run(kr_overlay_blend_slice_yuv420, nv12, top, 2);
    EXPECT_EQ(a.planes[0], b.planes[0]);
    for (size_t i = 0; i < a.planes[1].size(); i++) {
        ASSERT_EQ(a.planes[1][i], b.planes[1][2 * i]) << i;
        ASSERT_EQ(a.planes[2][i], b.planes[1][2 * i + 1]) << i;
    }
}

// One sample of plane `plane` after blending flat pictures.
int blend_one(NXFilterJobFn fn, int main_fmt, int top_fmt, std::initializer_list<int> main_v,
              std::initializer_list<int> top_v, int plane, int w = 4, int h = 4)
{
    // Both pictures are flat and overlap from 0,0, so the first sample stands for the whole plane.
    const Picture main = flat_picture(w, h, main_fmt, main_v);
    const Picture top = flat_picture(w, h, top_fmt, top_v);
    const Picture out = Runner(main_fmt, top_fmt, 0, 0).run(fn, main, top, 1);
    if (nx_pix_fmt_desc_get(main_fmt)->comp[0].depth > 8)
        return out.planes[plane][0] | out.planes[plane][1] << 8;
    return out.planes[plane][0];
}

TEST(OverlayBlend, RuleValues)
{
    const int yuv = NX_PIX_FMT_YUV444P, yuva = NX_PIX_FMT_YUVA444P;
    // Straight: a = 255, 0, 128 with d 0 and s 255.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444, yuv, yuva, {0, 0, 0}, {255, 0, 0, 255}, 0), 255);
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444, yuv, yuva, {0, 0, 0}, {255, 0, 0, 0}, 0), 0);
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444, yuv, yuva, {0, 0, 0}, {255, 0, 0, 128}, 0), 128);
    // Premultiplied luma: a = 0, s = 0 gives d - 16; opaque gives s.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444_pm, yuv, yuva, {100, 0, 0}, {0, 0, 0, 0}, 0), 84);
    // (10 - 16) * 255 / 255 = -6, which is clamped to 0.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444_pm, yuv, yuva, {10, 0, 0}, {0, 0, 0, 0}, 0), 0);
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444_pm, yuv, yuva, {100, 0, 0}, {235, 0, 0, 255}, 0), 235);
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv420p10_pm, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE,
                        {0, 0, 0}, {0, 0, 0, 0}, 0), 0);
    // Premultiplied chroma: a = 0 and s = 128 keep d; overflow both ways clips.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444_pm, yuv, yuva, {0, 77, 0}, {0, 128, 0, 0}, 1), 77);
    // 127 * 254 scales to 127, and adding 255 - 128 makes 254, clamped to 127 and stored as 255.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444_pm, yuv, yuva, {0, 255, 0}, {0, 255, 0, 1}, 1), 255);
    // The opposite end: -127 - 128 = -255 is clamped to -128 and stored as 0.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444_pm, yuv, yuva, {0, 0, 0}, {0, 0, 0, 1}, 1), 0);
    // Premultiplied GBR has no black offset.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_gbrp_pm, NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, {100, 0, 0}, {0, 0, 0, 0}, 0), 100);
    // Packed premultiplied with a = 0 and s != 0 leaves the pixel.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_rgb_pm, NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA, {0}, {0}, 0), 0);
    {
        Picture main = flat_picture(2, 1, NX_PIX_FMT_RGB24, {40});
        Picture top = flat_picture(2, 1, NX_PIX_FMT_RGBA, {200});
        // Only the alpha bytes are cleared; the colours stay at 200 and would show if they were
        // added.
        for (size_t i = 3; i < top.planes[0].size(); i += 4)
            top.planes[0][i] = 0;
        EXPECT_TRUE(Runner(NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA, 0, 0).run(kr_overlay_blend_slice_rgb_pm, main, top, 1) == main);
    }
    // 10 bits (flat pictures fill bytes: 0x0101 = 257 per sample): a
    // premultiplied overlay with a = 257 adds s once, d(1 - a) + s.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444p10_pm, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUVA444P10LE,
                        {0, 1, 0}, {0, 1, 0, 1}, 1),
              std::clamp((257 - 512) * (1023 - 257) / 1023 + 257 - 512, -512, 511) + 512);
    // Luma with the 10-bit black level of 64: 193 * 766 / 1023 = 144, plus 257 gives 401.
    EXPECT_EQ(blend_one(kr_overlay_blend_slice_yuv444p10_pm, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUVA444P10LE,
                        {1, 0, 0}, {1, 0, 0, 1}, 0),
              std::clamp((257 - 64) * (1023 - 257) / 1023 + 257, 0, 1023));
}

TEST(OverlayBlend, OddOverlayEdgesUseTheFirstAlphaSample)
{
    // 4:2:0, overlay 5x3; straight with d = 0 and s = 255 stores the alpha.
    Picture top = flat_picture(5, 3, NX_PIX_FMT_YUVA420P, {255, 255, 255, 0});
    // Every alpha value is different, so reading a wrong neighbour changes the result.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 5; c++)
            top.planes[3][r * 5 + c] = static_cast<uint8_t>(10 + 20 * c + 7 * r);
    const Picture main = flat_picture(8, 8, NX_PIX_FMT_YUV420P, {0, 0, 0});
    const Picture out = Runner(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, 0, 0).run(kr_overlay_blend_slice_yuv420, main, top, 1);
    // Worked values: column 2 of row 0 has alphas 90 and 97, giving ver = 93 and a result of 91.
    // Column 0 of row 1 has 24 and 44, giving hor = 34 and a result of 29. The main's chroma rows
    // are 4 wide, so index 4 starts row 1.
    auto A = [&](int c, int r) { return top.planes[3][r * 5 + c]; };
    // Column 2 (the last): hor = a0; row 0 has a row below.
    EXPECT_EQ(out.planes[1][2], (A(4, 0) + ((A(4, 0) + A(4, 1)) >> 1)) >> 1);
    // Row 1 (the last): ver = a0.
    EXPECT_EQ(out.planes[1][4 + 0], (((A(0, 2) + A(1, 2)) >> 1) + A(0, 2)) >> 1);
    // The corner lacks both neighbours, so hor and ver are both a0 and the alpha 104 comes through
    // unchanged.
    EXPECT_EQ(out.planes[1][4 + 2], A(4, 2));
    // Inside: the mean of four.
    EXPECT_EQ(out.planes[1][1], (A(2, 0) + A(3, 0) + A(2, 1) + A(3, 1)) >> 2);
}

TEST(OverlayBlend, StraightMainAlpha)
{
    // Main alpha 0 under overlay alpha 100: the overlay colour, alpha 100.
    const Picture main = flat_picture(4, 4, NX_PIX_FMT_YUVA444P, {30, 40, 50, 0});
    const Picture top = flat_picture(4, 4, NX_PIX_FMT_YUVA444P, {200, 90, 70, 100});
    // U(100, 0) is 255, so the main's colours drop out entirely although the overlay is only
    // partly opaque.
    Picture out = Runner(NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA444P, 0, 0).run(kr_overlay_blend_slice_yuv444_unpremul, main, top, 1);
    EXPECT_EQ(out.planes[0][0], 200);
    EXPECT_EQ(out.planes[1][0], 90);
    EXPECT_EQ(out.planes[3][0], 100);

    // Main alpha 255: blends as straight, alpha stays 255.
    const Picture opaque = flat_picture(4, 4, NX_PIX_FMT_YUVA444P, {30, 40, 50, 255});
    out = Runner(NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA444P, 0, 0).run(kr_overlay_blend_slice_yuv444_unpremul, opaque, top, 1);
    // U(100, 255) is 100, the plain straight weight: 24650 / 255 rounds to 97.
    EXPECT_EQ(out.planes[0][0], D(30 * 155 + 200 * 100));
    EXPECT_EQ(out.planes[3][0], 255);

    // 10 bits: main alpha 1023 under 600 blends with 600.
    const Picture m10 = flat_picture(4, 4, NX_PIX_FMT_YUVA444P10LE, {0, 0, 0, 0});
    Picture main10 = m10, top10 = m10;
    // flat_picture repeats one byte value, so 10-bit levels such as 600 have to be written as
    // separate low and high bytes.
    auto set16 = [](Picture &p, int plane, int v) {
        for (size_t i = 0; i < p.planes[plane].size(); i += 2) {
            p.planes[plane][i] = static_cast<uint8_t>(v);
            p.planes[plane][i + 1] = static_cast<uint8_t>(v >> 8);
        }
    };
    set16(main10, 0, 100);
    set16(main10, 3, 1023);
    set16(top10, 0, 900);
    set16(top10, 3, 600);
    out = Runner(NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P10LE, 0, 0)
              .run(kr_overlay_blend_slice_yuv444p10_unpremul, main10, top10, 1);
    // 582300 / 1023 truncates to 569.
    EXPECT_EQ(out.planes[0][0] | out.planes[0][1] << 8, (100 * 423 + 900 * 600) / 1023);
    EXPECT_EQ(out.planes[3][0] | out.planes[3][1] << 8, 1023);
}

} // namespace
