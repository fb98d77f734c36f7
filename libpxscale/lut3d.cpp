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
    constexpr int kStep[3] = {1, kSize, kSize * kSize};
    const uint32_t f[3] = {r & 1023, g & 1023, b & 1023};
    const int base = int(((b >> 10) * kSize + (g >> 10)) * kSize + (r >> 10));
    // Axes in order of falling fraction.
    int a0 = 0, a1 = 1, a2 = 2;
    if (f[a0] < f[a1])
        std::swap(a0, a1);
    if (f[a1] < f[a2])
        std::swap(a1, a2);
    if (f[a0] < f[a1])
        std::swap(a0, a1);
    const uint16_t *c0 = table[base];
    const uint16_t *c1 = table[base + kStep[a0]];
    const uint16_t *c2 = table[base + kStep[a0] + kStep[a1]];
    const uint16_t *c3 = table[base + kStep[0] + kStep[1] + kStep[2]];
    const uint32_t w0 = 1024 - f[a0], w1 = f[a0] - f[a1], w2 = f[a1] - f[a2], w3 = f[a2];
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
    auto at = [&](int tj, int pj, int ij) { return lut->table_b[(tj * kChroma + pj) * kIntensity + ij]; };
    for (int c = 0; c < 3; c++) {
        uint32_t along_t[2][2];
        for (int dp = 0; dp < 2; dp++)
            for (int di = 0; di < 2; di++)
                along_t[dp][di] = ((512 - ft) * at(tn, pn + dp, in + di)[c] +
                                   ft * at(tn + 1, pn + dp, in + di)[c]) >> 9;
        uint32_t along_p[2];
        for (int di = 0; di < 2; di++)
            along_p[di] = ((512 - fp) * along_t[0][di] + fp * along_t[1][di]) >> 9;
        out[c] = ((1024 - fi) * along_p[0] + fi * along_p[1]) >> 10;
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
