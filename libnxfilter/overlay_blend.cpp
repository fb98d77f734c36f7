// The overlay blend slice functions: one planar algorithm over the sample
// depth, the chroma subsampling and the alpha handling (S: un-premultiply
// the overlay alpha against a straight main alpha; P: premultiplied
// overlay), and one for packed 8-bit RGB. Each job blends its own rows of
// every plane; integer arithmetic only.
#include <algorithm>
#include <cstdint>

#include "libnxfilter/overlay.h"
#include "libnxutil/frame.h"

namespace {

// Rounded division by 255 for 0..65025, flooring below 0 (arithmetic shift).
inline int div255(int v)
{
    // Adding 128 before the scaled shift makes it round to nearest: 127 gives 255 * 257 = 65535
    // and shifts to 0, while 128 gives 256 * 257 = 65792 and shifts to 1.
    return ((v + 128) * 257) >> 16;
}

// The two depths round differently: 8-bit rounds to nearest through div255, while any other Max
// uses plain integer division, which truncates toward zero, so 1022 / 1023 is 0. Exact output
// values depend on this.
template <int Max>
inline int divmax(int v)
{
    if constexpr (Max == 255)
        return div255(v);
    else
        return v / Max;
}

// The overlay's share of the combined alpha of a over m, for 0 < a < Max.
template <int Max>
inline int unpremul_alpha(int a, int m)
{
    // With m = Max the divisor is Max * Max and the result is a; with m = 0 it is a * Max and the
    // result is Max, so the overlay replaces the colour outright. In between, a = m = 128 at 8
    // bits gives 8323200 / 48896 = 170. The divisor equals a * Max + m * (Max - a), which stays
    // positive only because a > 0.
    return static_cast<int>(static_cast<int64_t>(a) * Max * Max / ((a + m) * Max - a * m));
}

// Both linesize and step count bytes, not samples, so the offset is added to the byte pointer
// before the cast to T. Widening row and col first keeps the products out of int arithmetic.
template <typename T>
inline T *sample_at(uint8_t *base, ptrdiff_t linesize, int row, int col, int step)
{
    return reinterpret_cast<T *>(base + static_cast<ptrdiff_t>(row) * linesize +
                                 static_cast<ptrdiff_t>(col) * step);
}

// The primary template answers for every Depth except 10, so another depth needs its own
// specialisation or it would be handled as 8-bit samples.
template <int Depth>
struct DepthTraits {
    using Pixel = uint8_t;
    static constexpr int kMax = 255;
};

// A sample as a value of the depth: 16-bit words may hold more than 10
// bits, which would overflow the products and empty the divisor of U.
template <int Max, typename Pixel>
inline int sample_value(Pixel v)
{
    // A byte cannot exceed 255, so only wider words pay for the clamp; a 16-bit word of 65535 is
    // taken as 1023.
    if constexpr (sizeof(Pixel) == 1)
        return v;
    else
        return std::min<int>(v, Max);
}
template <>
struct DepthTraits<10> {
    using Pixel = uint16_t;
    static constexpr int kMax = 1023;
};

// Alpha of the sample at (k, j) of a plane subsampled by (hs, vs), from an
// alpha plane read through the accessor; k + 1 < w and j + 1 < h say
// whether right and lower neighbours take part.
template <int HS, int VS, typename Get>
inline int sub_alpha(Get get, int k, int j, int w, int h)
{
    // The sample at the top left of the block is the one read in every case; w and h are the
    // overlay plane's subsampled sizes. With a luma width of 5 the chroma width is 3, and k = 2
    // reads column 4 but not column 5, which does not exist.
    const int a0 = get(k << HS, j << VS);
    if constexpr (HS == 0 && VS == 0) {
        (void)w;
        (void)h;
        return a0;
    } else {
        // Testing the template shift first makes the flag constantly false in a direction without
        // subsampling, so get is not asked for a neighbour there.
        const bool right = HS && k + 1 < w, below = VS && j + 1 < h;
        // Inside a plane subsampled both ways the result is the mean of the 2x2 block, rounded
        // down.
        if (HS && VS && right && below)
            return (a0 + get((k << HS) + 1, j << VS) + get(k << HS, (j << VS) + 1) +
                    get((k << HS) + 1, (j << VS) + 1)) >> 2;
        // Where a direction has no neighbour its average falls back to a0, so a0 weighs about
        // three quarters. This is also the ordinary case for horizontal subsampling alone: a0 =
        // 200 with 100 to its right gives hor = 150, ver = 200 and a result of 175.
        const int hor = right ? (a0 + get((k << HS) + 1, j << VS)) >> 1 : a0;
        const int ver = below ? (a0 + get(k << HS, (j << VS) + 1)) >> 1 : a0;
        return (hor + ver) >> 1;
    }
}

// Rows [start, end) of one plane for this job, in overlay rows.
struct RowRange {
    // The end is exclusive. To get the row in the main picture, add the overlay's vertical
    // position in that plane.
    int start, end;
};

// Clips the overlay to the main picture, then splits the visible rows over the jobs. With yp =
// -10, oh = 100 and mh = 50 the first visible row is 10 and the count is min(60, 50, 90) = 50; of
// four jobs, job 1 gets rows 22 to 34.
inline RowRange job_rows(int yp, int oh, int mh, int job, int nb_jobs)
{
    const int j0 = std::max(-yp, 0);
    // An overlay wholly above or below the picture makes one of the terms zero or negative, and
    // the outer max turns that into an empty range for every job.
    const int count = std::max(0, std::min({mh - yp, std::min(oh, mh), yp + oh}));
    // The end of one job is computed by the same formula as the start of the next, so the ranges
    // meet without gap or overlap even when count is not a multiple of nb_jobs.
    return {j0 + static_cast<int>(static_cast<int64_t>(count) * job / nb_jobs),
            j0 + static_cast<int>(static_cast<int64_t>(count) * (job + 1) / nb_jobs)};
}

// Blends the three colour planes first and composites the main alpha plane last. The order matters
// with S, because the colour pass derives its blend weight from the main alpha as it was before
// this overlay.
template <int Depth, int HS, int VS, bool Gbr, bool S, bool P>
int blend_planar(NXFilterContext *ctx, void *arg, int job, int nb_jobs)
{
    using Pixel = typename DepthTraits<Depth>::Pixel;
    constexpr int kMax = DepthTraits<Depth>::kMax;
    // The neutral chroma value, 128 at 8 bits and 512 at 10 bits; premultiplied chroma is blended
    // as a signed distance from it.
    constexpr int kMid = (kMax + 1) / 2;
    constexpr int kBytes = static_cast<int>(sizeof(Pixel));

    const auto *s = static_cast<const KROverlayContext *>(ctx->priv);
    const auto *args = static_cast<const KROverlayBlendArgs *>(arg);
    NXFrame *dst = args->main;
    const NXFrame *src = args->overlay;
    // The position may be negative, in which case the leading overlay columns and rows are clipped
    // away below.
    const int x = s->x, y = s->y;
    const int W = dst->width, H = dst->height;
    const NXPixFmtDescriptor *desc = s->main_desc;

    const uint8_t *oa_base = src->data[3];
    const ptrdiff_t oa_ls = src->linesize[3];
    uint8_t *ma_base = dst->data[3];
    const ptrdiff_t ma_ls = dst->linesize[3];
    // The overlay alpha is plane 3 at full resolution, addressed in overlay coordinates, whereas
    // main_alpha takes main coordinates.
    auto overlay_alpha = [&](int col, int row) {
        return sample_value<kMax>(*reinterpret_cast<const Pixel *>(oa_base + row * oa_ls + col * kBytes));
    };
    // At an odd main width or height the neighbour beyond the last column or
    // row is the edge sample itself.
    auto main_alpha = [&](int col, int row) {
        col = std::min(col, W - 1);
        row = std::min(row, H - 1);
        return sample_value<kMax>(*reinterpret_cast<const Pixel *>(ma_base + row * ma_ls + col * kBytes));
    };

    // The luma (and main alpha) rows of the job. With S and vertical
    // subsampling they follow the chroma split, so that a job reads only
    // main-alpha rows it composites itself, and only before it does.
    RowRange luma = job_rows(y, src->height, H, job, nb_jobs);
    // The luma rows are derived from the chroma rows by shifting, and the first and last jobs take
    // up whatever the shift leaves over. With y = 0, an overlay height of 5, a main height of 10
    // and two jobs, the chroma ranges are 0..1 and 1..3 (end exclusive), so luma gets 0..2 and
    // 2..5; the unclamped end of the second would be 6.
    if constexpr (S && VS) {
        // Negating around the arithmetic right shift rounds up, so a height of 5 has 3 chroma rows
        // and the odd last luma row keeps its chroma.
        const int ohc = -((-src->height) >> VS), mhc = -((-H) >> VS);
        const RowRange c = job_rows(y >> VS, ohc, mhc, job, nb_jobs);
        const RowRange all = job_rows(y, src->height, H, 0, 1);
        luma.start = job == 0 ? all.start : std::max(all.start, c.start << VS);
        luma.end = job == nb_jobs - 1 ? all.end : std::min(all.end, c.end << VS);
        luma.end = std::max(luma.end, luma.start);
    }

    // Here i numbers the overlay's planes; the matching place in the main picture is looked up
    // separately through the descriptor.
    for (int i = 0; i < 3; i++) {
        const int hs = i ? HS : 0, vs = i ? VS : 0;
        // The shift rounds a negative position down: x = -3 becomes -2 in a plane of half width.
        const int xp = x >> hs, yp = y >> vs;
        const int mw = -((-W) >> hs), mh = -((-H) >> vs);
        const int ow = -((-src->width) >> hs), oh = -((-src->height) >> vs);
        const RowRange rows = i ? job_rows(yp, oh, mh, job, nb_jobs) : luma;
        // Overlay columns that fall inside the main plane. With xp = -8, mw = 100 and ow = 50
        // these are 8 to 49; an overlay entirely to one side leaves nothing and the plane is
        // skipped.
        const int k0 = std::max(-xp, 0), kend = std::min(mw - xp, ow);
        if (k0 >= kend)
            continue;
        // GBR planes are stored in the order G, B, R while the descriptor numbers its components
        // R, G, B, so planes 0, 1 and 2 look up components 1, 2 and 0.
        const int comp = Gbr ? (i == 0 ? 1 : i == 1 ? 2 : 0) : i;
        const NXComponentDescriptor &c = desc->comp[comp];
        // Taking plane, offset and step from the descriptor lets the scalar loop write a main
        // format whose chroma components share one plane, although the overlay is read from three
        // separate planes.
        const int step = c.step;
        uint8_t *dplane = dst->data[c.plane] + c.offset;
        const ptrdiff_t dls = dst->linesize[c.plane];
        const uint8_t *splane = src->data[i];
        const ptrdiff_t sls = src->linesize[i];
        // Row functions take byte samples, so they are considered only at 8 bits, and a null entry
        // leaves the whole row to the scalar loop.
        const KROverlayRowFn row_fn = Depth == 8 ? s->blend_row[i] : nullptr;

        for (int j = rows.start; j < rows.end; j++) {
            int k = k0;
            // The last overlay row of a vertically subsampled plane has no lower alpha neighbour
            // to average, so it stays with the scalar loop, where sub_alpha tests for that.
            if (row_fn && (vs == 0 || j + 1 < oh)) {
                uint8_t *da = S ? ma_base + static_cast<ptrdiff_t>((yp + j) << vs) * ma_ls + ((xp + k0) << hs) : nullptr;
                // The return value is added to k as the number of columns already blended, so the
                // scalar loop resumes exactly there. A value that is too small would blend columns
                // twice, one that is too large would leave a gap.
                k += row_fn(sample_at<uint8_t>(dplane, dls, yp + j, xp + k0, step), da,
                            splane + static_cast<ptrdiff_t>(j) * sls + k0,
                            oa_base + static_cast<ptrdiff_t>(j << vs) * oa_ls + (k0 << hs),
                            kend - k0, oa_ls);
            }
            for (; k < kend; k++) {
                // Alpha has luma resolution: plane 0 reads it directly, the other planes average
                // the samples their position covers.
                int a = i ? sub_alpha<HS, VS>(overlay_alpha, k, j, ow, oh) : overlay_alpha(k, j);
                if constexpr (S) {
                    // Zero is excluded because with m = 0 too the divisor would be zero; kMax is
                    // excluded because it would come back unchanged.
                    if (a != 0 && a != kMax) {
                        // The main alpha is averaged with the overlay's bounds ow and oh, so both
                        // alphas use the same neighbours. The lambda moves overlay coordinates to
                        // main ones, and main_alpha clamps at the far edges.
                        const int m = i ? sub_alpha<HS, VS>([&](int cc, int rr) {
                                              return main_alpha(cc + (xp << hs), rr + (yp << vs));
                                          }, k, j, ow, oh)
                                        : main_alpha(xp + k, yp + j);
                        a = unpremul_alpha<kMax>(a, m);
                    }
                }
                Pixel *d = sample_at<Pixel>(dplane, dls, yp + j, xp + k, step);
                const int dv = sample_value<kMax>(*d);
                const int sv = sample_value<kMax>(*reinterpret_cast<const Pixel *>(splane + static_cast<ptrdiff_t>(j) * sls + k * kBytes));
                int v;
                if constexpr (!P) {
                    // The weights add up to kMax and both samples are at most kMax, so the sum
                    // never exceeds kMax * kMax and needs no clamp. At 8 bits, 100 under 200 with
                    // a = 128 gives 38300 and then 150.
                    v = divmax<kMax>(dv * (kMax - a) + sv * a);
                } else if (Gbr) {
                    // A premultiplied sample is added in full and nothing ties it to its alpha, so
                    // the sum can pass kMax and has to be clamped.
                    v = std::clamp(divmax<kMax>(dv * (kMax - a)) + sv, 0, kMax);
                } else if (i == 0) {
                    // Premultiplied luma keeps its black offset: d(1 - a) + s above black.
                    constexpr int kBlack = 16 << (Depth - 8);
                    // Only the main sample's distance from black is attenuated; the offset of the
                    // result comes with sv. At 8 bits, dv = 116, a = 128 and sv = 66 give 100 *
                    // 127 / 255 = 50, then 116.
                    v = std::clamp(divmax<kMax>((dv - kBlack) * (kMax - a)) + sv, 0, kMax);
                } else {
                    // Both samples are taken relative to kMid, clamped to the signed range and
                    // shifted back, so two neutral samples stay neutral. At 8 bits the clamp of
                    // -128..127 becomes 0..255.
                    v = std::clamp(divmax<kMax>((dv - kMid) * (kMax - a)) + sv - kMid, -kMid, kMid - 1) + kMid;
                }
                *d = static_cast<Pixel>(v);
            }
        }
    }

    // Uses the luma rows, since the alpha plane has full resolution, and runs after the colour
    // planes because it overwrites the main alpha they read.
    if (s->main_has_alpha) {
        const int k0 = std::max(-x, 0), kend = std::min(W - x, src->width);
        for (int j = luma.start; j < luma.end && k0 < kend; j++) {
            Pixel *m = reinterpret_cast<Pixel *>(ma_base + static_cast<ptrdiff_t>(y + j) * ma_ls);
            for (int k = k0; k < kend; k++) {
                const int a = overlay_alpha(k, j);
                int mv = sample_value<kMax>(m[x + k]);
                if (a == kMax) {
                    mv = kMax;
                } else if (a) {
                    // For 0 < a < kMax the share reaches kMax only when the main alpha is 0, and
                    // then the combined alpha is simply the overlay's. Otherwise the overlay
                    // covers part of the remaining transparency: 128 over 128 adds 64 and gives
                    // 192.
                    if (S && unpremul_alpha<kMax>(a, mv) == kMax)
                        mv = a;
                    else
                        mv += divmax<kMax>((kMax - mv) * a);
                }
                m[x + k] = static_cast<Pixel>(mv);
            }
        }
    }
    return 0;
}

// Packed 8-bit RGB. MainAlpha: the main pixel has an alpha byte that is
// composited.
template <bool MainAlpha, bool S, bool P>
int blend_rgb(NXFilterContext *ctx, void *arg, int job, int nb_jobs)
{
    const auto *s = static_cast<const KROverlayContext *>(ctx->priv);
    const auto *args = static_cast<const KROverlayBlendArgs *>(arg);
    NXFrame *dst = args->main;
    const NXFrame *src = args->overlay;
    const int x = s->x, y = s->y;
    const RowRange rows = job_rows(y, src->height, dst->height, job, nb_jobs);
    const int k0 = std::max(-x, 0), kend = std::min(dst->width - x, src->width);
    // The steps are bytes per pixel and the maps give the byte position of R, G, B and alpha
    // within a pixel, so main and overlay may order their bytes differently.
    const int dstep = s->main_pix_step[0], sstep = s->overlay_pix_step[0];
    const uint8_t *dm = s->main_rgba_map, *sm = s->overlay_rgba_map;

    for (int j = rows.start; j < rows.end && k0 < kend; j++) {
        uint8_t *drow = dst->data[0] + static_cast<ptrdiff_t>(y + j) * dst->linesize[0];
        const uint8_t *srow = src->data[0] + static_cast<ptrdiff_t>(j) * src->linesize[0];
        for (int k = k0; k < kend; k++) {
            uint8_t *d = drow + static_cast<ptrdiff_t>(x + k) * dstep;
            const uint8_t *sp = srow + static_cast<ptrdiff_t>(k) * sstep;
            // The overlay's own alpha is kept apart from a, because S may replace a by a blend
            // weight while the alpha written to the main pixel must still be built from the
            // original.
            const int alpha = sp[sm[3]];
            int a = alpha;
            if constexpr (S) {
                if (a != 0 && a != 255)
                    a = unpremul_alpha<255>(a, d[dm[3]]);
            }
            // Nothing is written for a transparent overlay pixel, so its colour bytes are ignored
            // even when premultiplied.
            if (a == 0)
                continue;
            // Full weight comes from an opaque overlay pixel or, with S, from a main alpha of 0.
            // In the second case an overlay alpha of 100 copies the colours unchanged and stores
            // 100, not 255, as the new alpha.
            if (a == 255) {
                for (int c = 0; c < 3; c++)
                    d[dm[c]] = sp[sm[c]];
                if constexpr (MainAlpha)
                    d[dm[3]] = static_cast<uint8_t>(alpha);
                continue;
            }
            for (int c = 0; c < 3; c++) {
                const int dv = d[dm[c]], sv = sp[sm[c]];
                // Only the premultiplied sum can pass 255; the straight form is a weighted mean of
                // two bytes.
                d[dm[c]] = static_cast<uint8_t>(P ? std::min(div255(dv * (255 - a)) + sv, 255)
                                                  : div255(dv * (255 - a) + sv * a));
            }
            if constexpr (MainAlpha) {
                // The main alpha is updated last, after a has been derived from its old value. An
                // m of 255 stays 255.
                const int m = d[dm[3]];
                d[dm[3]] = static_cast<uint8_t>(m + div255((255 - m) * alpha));
            }
        }
    }
    return 0;
}

} // namespace

// These wrappers give each instantiation a plain function that fits NXFilterJobFn. The template
// arguments are depth, horizontal and vertical chroma shift, Gbr, S and P; the _unpremul suffix
// turns S on and _pm turns P on.
int kr_overlay_blend_slice_yuv420(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 1, false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 1, false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 1, false, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 1, false, true, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420p10(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 1, false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420p10_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 1, false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420p10_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 1, false, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv420p10_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 1, false, true, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 0, false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 0, false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 0, false, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 1, 0, false, true, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422p10(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 0, false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422p10_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 0, false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422p10_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 0, false, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv422p10_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 1, 0, false, true, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, false, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, false, true, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444p10(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 0, 0, false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444p10_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 0, 0, false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444p10_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 0, 0, false, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_yuv444p10_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<10, 0, 0, false, true, true>(c, a, j, n); }
// With Gbr all three planes have full resolution and take the branch without a black or neutral
// offset.
int kr_overlay_blend_slice_gbrp(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, true, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_gbrp_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, true, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_gbrp_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, true, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_gbrp_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_planar<8, 0, 0, true, true, true>(c, a, j, n); }
// The first argument tells whether the main pixel's alpha byte is composited; S is only
// instantiated together with it, as it needs a main alpha to read.
int kr_overlay_blend_slice_rgb(NXFilterContext *c, void *a, int j, int n) { return blend_rgb<false, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_rgb_pm(NXFilterContext *c, void *a, int j, int n) { return blend_rgb<false, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_rgb_mainalpha(NXFilterContext *c, void *a, int j, int n) { return blend_rgb<true, false, false>(c, a, j, n); }
int kr_overlay_blend_slice_rgb_mainalpha_pm(NXFilterContext *c, void *a, int j, int n) { return blend_rgb<true, false, true>(c, a, j, n); }
int kr_overlay_blend_slice_rgb_unpremul(NXFilterContext *c, void *a, int j, int n) { return blend_rgb<true, true, false>(c, a, j, n); }
int kr_overlay_blend_slice_rgb_unpremul_pm(NXFilterContext *c, void *a, int j, int n) { return blend_rgb<true, true, true>(c, a, j, n); }

// Returns the job function for a format class and alpha handling, or nullptr for a class outside
// the known ones.
NXFilterJobFn kr_overlay_choose_slice(int format_class, bool main_has_alpha, bool straight_main,
                                      bool premultiplied)
{
    // Rows 0 to 5 are indexed directly by format_class, so their order has to match the format
    // constants; row 6 holds packed RGB with main alpha and is reached only through its own case.
    // Columns follow col below.
    static const NXFilterJobFn kPlanar[7][4] = {
        {kr_overlay_blend_slice_yuv420, kr_overlay_blend_slice_yuv420_pm, kr_overlay_blend_slice_yuv420_unpremul, kr_overlay_blend_slice_yuv420_unpremul_pm},
        {kr_overlay_blend_slice_yuv420p10, kr_overlay_blend_slice_yuv420p10_pm, kr_overlay_blend_slice_yuv420p10_unpremul, kr_overlay_blend_slice_yuv420p10_unpremul_pm},
        {kr_overlay_blend_slice_yuv422, kr_overlay_blend_slice_yuv422_pm, kr_overlay_blend_slice_yuv422_unpremul, kr_overlay_blend_slice_yuv422_unpremul_pm},
        {kr_overlay_blend_slice_yuv422p10, kr_overlay_blend_slice_yuv422p10_pm, kr_overlay_blend_slice_yuv422p10_unpremul, kr_overlay_blend_slice_yuv422p10_unpremul_pm},
        {kr_overlay_blend_slice_yuv444, kr_overlay_blend_slice_yuv444_pm, kr_overlay_blend_slice_yuv444_unpremul, kr_overlay_blend_slice_yuv444_unpremul_pm},
        {kr_overlay_blend_slice_yuv444p10, kr_overlay_blend_slice_yuv444p10_pm, kr_overlay_blend_slice_yuv444p10_unpremul, kr_overlay_blend_slice_yuv444p10_unpremul_pm},
        {kr_overlay_blend_slice_rgb_mainalpha, kr_overlay_blend_slice_rgb_mainalpha_pm, kr_overlay_blend_slice_rgb_unpremul, kr_overlay_blend_slice_rgb_unpremul_pm},
    };
    static const NXFilterJobFn kGbrp[4] = {kr_overlay_blend_slice_gbrp, kr_overlay_blend_slice_gbrp_pm,
                                           kr_overlay_blend_slice_gbrp_unpremul, kr_overlay_blend_slice_gbrp_unpremul_pm};
    // Straight main alpha selects the second pair of columns and a premultiplied overlay the odd
    // ones, so both together give column 3.
    const int col = (straight_main ? 2 : 0) + (premultiplied ? 1 : 0);
    switch (format_class) {
    case KR_OVERLAY_FORMAT_GBRP: return kGbrp[col];
    case KR_OVERLAY_FORMAT_RGB:
        // Without a main alpha there is nothing to un-premultiply against, so straight_main has no
        // effect here.
        if (!main_has_alpha)
            return premultiplied ? kr_overlay_blend_slice_rgb_pm : kr_overlay_blend_slice_rgb;
        return kPlanar[6][col];
    default:
        if (format_class < 0 || format_class > KR_OVERLAY_FORMAT_YUV444P10)
            return nullptr;
        return kPlanar[format_class][col];
    }
}
