// The colour lookup object: construction, per-frame refresh and the
// integer interpolation that applies it to rgba64le lines.
#include "libpxscale/lut3d.h"

#include <algorithm>
#include <cstring>

#include "libnxutil/mem.h"

namespace {

constexpr int kSize = PXS_LUT3D_SIZE;
constexpr int kChroma = PXS_LUT3D_CHROMA_SIZE;
constexpr int kIntensity = PXS_LUT3D_INTENSITY_SIZE;

uint16_t load16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void store16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Tetrahedral interpolation in a kSize^3 table (red fastest). Grid point i
// stands for i * 1024, so every 16-bit input has a cell 0..63 and a next
// point inside the table.
void tetrahedral(const uint16_t (*table)[3], uint32_t r, uint32_t g, uint32_t b, uint32_t out[3])
{
    constexpr int kStepG = kSize, kStepB = kSize * kSize, kFar = 1 + kStepG + kStepB;
    const uint32_t fr = r & 1023, fg = g & 1023, fb = b & 1023;
    const int base = int(((b >> 10) * kSize + (g >> 10)) * kSize + (r >> 10));
    // The corner path goes first along the axis of the largest fraction and
    // last along that of the smallest. Ties pick red first for the largest
    // and blue first for the smallest, so the two always differ; chosen
    // without branches, which random colours would keep mispredicting.
    const bool r_max = fr >= fg && fr >= fb;
    const bool g_max = !r_max && fg >= fb;
    const bool b_min = fb <= fr && fb <= fg;
    const bool g_min = !b_min && fg <= fr;
    const int first = r_max ? 1 : g_max ? kStepG : kStepB;
    const int last = b_min ? kStepB : g_min ? kStepG : 1;
    const uint32_t f1 = std::max({fr, fg, fb}), f3 = std::min({fr, fg, fb});
    const uint32_t f2 = fr + fg + fb - f1 - f3;
    const uint16_t *c0 = table[base];
    const uint16_t *c1 = table[base + first];
    const uint16_t *c2 = table[base + kFar - last];
    const uint16_t *c3 = table[base + kFar];
    const uint32_t w0 = 1024 - f1, w1 = f1 - f2, w2 = f2 - f3, w3 = f3;
    for (int k = 0; k < 3; k++)
        out[k] = (w0 * c0[k] + w1 * c1[k] + w2 * c2[k] + w3 * c3[k]) >> 10;
}

// Tone and chroma scaling, then trilinear interpolation in the output table.
void dynamic_pixel(const PXLut3D *lut, const uint32_t ipt[3], uint32_t out[3])
{
    const uint32_t i = ipt[0];
    const uint32_t ti = i >> 8, w = i & 255;
    const uint32_t i24 = (256 - w) * lut->tone[ti][0] + w * lut->tone[ti + 1][0];
    const uint32_t k = ((256 - w) * lut->tone[ti][1] + w * lut->tone[ti + 1][1]) >> 8;
    // Chroma scaled around its neutral 32768. A factor above 1.0 could push
    // a value off the axis; it stays at the end rather than wrapping round.
    uint32_t pt[2];
    for (int c = 0; c < 2; c++) {
        const int64_t v = int64_t((uint64_t(k) * ipt[c + 1]) >> 15) - k + 32768;
        pt[c] = uint32_t(std::clamp<int64_t>(v, 0, 65535));
    }
    const uint32_t p = pt[0], t = pt[1];
    const int tn = int((t >> 9) & 127), pn = int((p >> 9) & 127), in = int((i24 >> 18) & 63);
    const uint32_t ft = t & 511, fp = p & 511, fi = (i24 >> 8) & 1023;
    // The eight corners: c[dt][dp][di].
    const uint16_t(*b)[3] = lut->table_b + (tn * kChroma + pn) * kIntensity + in;
    constexpr int kT = kChroma * kIntensity, kP = kIntensity;
    const uint16_t *c[2][2][2] = {{{b[0], b[1]}, {b[kP], b[kP + 1]}},
                                  {{b[kT], b[kT + 1]}, {b[kT + kP], b[kT + kP + 1]}}};
    for (int ch = 0; ch < 3; ch++) {
        uint32_t along_p[2];
        for (int di = 0; di < 2; di++) {
            const uint32_t p0 = ((512 - ft) * c[0][0][di][ch] + ft * c[1][0][di][ch]) >> 9;
            const uint32_t p1 = ((512 - ft) * c[0][1][di][ch] + ft * c[1][1][di][ch]) >> 9;
            along_p[di] = ((512 - fp) * p0 + fp * p1) >> 9;
        }
        out[ch] = ((1024 - fi) * along_p[0] + fi * along_p[1]) >> 10;
    }
}

} // namespace

PXLut3D *pxs_lut3d_create(void)
{
    return static_cast<PXLut3D *>(nx_mallocz(sizeof(PXLut3D)));
}

void pxs_lut3d_destroy(PXLut3D **lut)
{
    nx_freep(lut);
}

int pxs_lut3d_format_ok(NXPixelFormat format, int)
{
    return format == NX_PIX_FMT_RGBA64LE;
}

NXPixelFormat pxs_lut3d_pixel_format(int, const PXFormat *)
{
    return NX_PIX_FMT_RGBA64LE;
}

int pxs_lut3d_build(PXLut3D *lut, NXPixelFormat src_format, NXPixelFormat dst_format,
                    const PXColorMapParams *params)
{
    if (!pxs_lut3d_format_ok(src_format, 0) || !pxs_lut3d_format_ok(dst_format, 1))
        return -22;
    lut->params = *params;
    lut->dynamic = params->src.scene_peak.num > 0;
    if (!lut->dynamic)
        return pxs_color_map_fill_static(lut->table_a, kSize, params);
    const int err = pxs_color_map_fill(lut->table_a, lut->table_b, kSize, kIntensity, kChroma,
                                       params);
    if (err < 0)
        return err;
    pxs_lut3d_set_scene(lut, &params->src);
    return 0;
}

void pxs_lut3d_set_scene(PXLut3D *lut, const PXColorProps *props)
{
    if (!lut->dynamic || !props)
        return;
    lut->params.src.scene_peak = props->scene_peak;
    lut->params.src.scene_average = props->scene_average;
    pxs_color_map_fill_tone_table(lut->tone, PXS_LUT3D_TONE_SIZE, &lut->params);
}

void pxs_lut3d_apply(const PXLut3D *lut, const uint8_t *src, int src_stride, uint8_t *dst,
                     int dst_stride, int width, int lines)
{
    if (lines <= 0 || width <= 0)
        return;
    for (int y = 0; y < lines; y++, src += src_stride, dst += dst_stride) {
        for (int x = 0; x < width; x++) {
            const uint8_t *s = src + 8 * x;
            uint8_t *d = dst + 8 * x;
            uint32_t v[3];
            tetrahedral(lut->table_a, load16(s), load16(s + 2), load16(s + 4), v);
            if (lut->dynamic) {
                const uint32_t ipt[3] = {v[0], v[1], v[2]};
                dynamic_pixel(lut, ipt, v);
            }
            const uint16_t alpha = load16(s + 6);
            for (int k = 0; k < 3; k++)
                store16(d + 2 * k, v[k]);
            store16(d + 6, alpha);
        }
    }
}
