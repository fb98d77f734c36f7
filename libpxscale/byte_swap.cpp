// Same-size conversion between the two byte orders of one format, plane
// by plane.
#include "libnxutil/imgutils.h"
#include "libnxutil/intreadwrite.h"
#include "libpxscale/palette_gray_swap.h"

namespace {

template <int Bytes>
void swap_run(const uint8_t *s, uint8_t *d, int n)
{
    for (int k = 0; k < n; k++) {
        if constexpr (Bytes == 2)
            nx_wn16(d + 2 * k, __builtin_bswap16(nx_rn16(s + 2 * k)));
        else
            nx_wn32(d + 4 * k, __builtin_bswap32(nx_rn32(s + 4 * k)));
    }
}

// Each plane present on both sides: the visible samples of each of the
// slice's lines (chroma planes: the slice's chroma lines), never the
// padding up to the stride, so planes sized exactly for the picture are
// safe and padding is left as the caller had it.
template <int Bytes>
int byteswap_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int y,
                       int h, uint8_t *const dst[], const int dst_stride[])
{
    int line_bytes[4];
    if (nx_image_fill_linesizes(line_bytes, c->src_format, c->src_w) < 0)
        return h;
    const int vshift = nx_pix_fmt_desc_get(c->src_format)->log2_chroma_h;
    for (int p = 0; p < 4; p++) {
        if (!src[p] || !dst[p])
            continue;
        const int n = line_bytes[p] / Bytes;
        if (n <= 0)
            continue;
        const bool chroma = p == 1 || p == 2;
        const int first = chroma ? y >> vshift : y;
        const int lines = chroma ? -((-(y + h)) >> vshift) - first : h;
        const uint8_t *s = src[p];
        uint8_t *d = dst[p] + ptrdiff_t(first) * dst_stride[p];
        for (int i = 0; i < lines; i++) {
            swap_run<Bytes>(s, d, n);
            s += src_stride[p];
            d += dst_stride[p];
        }
    }
    return h;
}

}  // namespace

int byteswap16_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[])
{
    return byteswap_converter<2>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int byteswap32_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[])
{
    return byteswap_converter<4>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}
