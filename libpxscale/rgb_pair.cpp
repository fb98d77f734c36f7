// Packed RGB to packed RGB at the same size: the choice of the one
// packed-pixel primitive for a format pair, and the converter that feeds
// it whole slices or single lines.
#include <climits>
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/cpu.h"
#include "libpxscale/unscaled_rgb.h"
#include "libpxscale/x86/rgb_planes_x86.h"

namespace {

bool is_rgba32(int f)
{
    return f == NX_PIX_FMT_ARGB || f == NX_PIX_FMT_RGBA || f == NX_PIX_FMT_ABGR ||
           f == NX_PIX_FMT_BGRA;
}

bool alpha_first(int f)
{
    return f == NX_PIX_FMT_ARGB || f == NX_PIX_FMT_ABGR;
}

// Which channel sits in the low bits (words) or the first byte once an
// alpha-first pixel is read one byte on: 'R' class, 'B' class, or none.
char order_class(int f)
{
    switch (f) {
    case NX_PIX_FMT_RGB24:
    case NX_PIX_FMT_ABGR:
    case NX_PIX_FMT_BGRA:
    case NX_PIX_FMT_RGB565BE:
    case NX_PIX_FMT_RGB565LE:
    case NX_PIX_FMT_RGB555BE:
    case NX_PIX_FMT_RGB555LE:
    case NX_PIX_FMT_RGB444BE:
    case NX_PIX_FMT_RGB444LE: return 'R';
    case NX_PIX_FMT_BGR24:
    case NX_PIX_FMT_ARGB:
    case NX_PIX_FMT_RGBA:
    case NX_PIX_FMT_BGR565BE:
    case NX_PIX_FMT_BGR565LE:
    case NX_PIX_FMT_BGR555BE:
    case NX_PIX_FMT_BGR555LE:
    case NX_PIX_FMT_BGR444BE:
    case NX_PIX_FMT_BGR444LE: return 'B';
    default: return 0;
    }
}

// Members of the 16-bit-sample family.
struct Sample16 {
    bool member, bgr, be, four;
};

Sample16 sample16(int f)
{
    switch (f) {
    case NX_PIX_FMT_RGB48BE: return {true, false, true, false};
    case NX_PIX_FMT_RGB48LE: return {true, false, false, false};
    case NX_PIX_FMT_RGBA64BE: return {true, false, true, true};
    case NX_PIX_FMT_RGBA64LE: return {true, false, false, true};
    case NX_PIX_FMT_BGR48BE: return {true, true, true, false};
    case NX_PIX_FMT_BGR48LE: return {true, true, false, false};
    case NX_PIX_FMT_BGRA64BE: return {true, true, true, true};
    case NX_PIX_FMT_BGRA64LE: return {true, true, false, true};
    default: return {};
    }
}

bool is_packed_yuv444(int f)
{
    return f == NX_PIX_FMT_VUYA || f == NX_PIX_FMT_VUYX || f == NX_PIX_FMT_AYUV ||
           f == NX_PIX_FMT_UYVA;
}

PXPackedRgbFunc rgba32_pair(int sf, int df)
{
    const PXPackedPixelFuncs &t = pxs_packed_pixel;
    // Rows: argb, rgba, abgr, bgra as source; columns the same as destination.
    const PXPackedRgbFunc table[4][4] = {
        {nullptr, t.reorder32_1230, t.reorder32_0321, t.reorder32_3210},
        {t.reorder32_3012, nullptr, t.reorder32_3210, t.reorder32_2103},
        {t.reorder32_0321, t.reorder32_3210, nullptr, t.reorder32_1230},
        {t.reorder32_3210, t.reorder32_2103, t.reorder32_3012, nullptr},
    };
    auto index = [](int f) {
        return f == NX_PIX_FMT_ARGB ? 0 : f == NX_PIX_FMT_RGBA ? 1 : f == NX_PIX_FMT_ABGR ? 2 : 3;
    };
    return table[index(sf)][index(df)];
}

PXPackedRgbFunc yuv444_pair(int sf, int df)
{
    const PXPackedPixelFuncs &t = pxs_packed_pixel;
    const bool to_vuy = df == NX_PIX_FMT_VUYA || df == NX_PIX_FMT_VUYX;
    if (sf == NX_PIX_FMT_VUYA && df == NX_PIX_FMT_AYUV)
        return t.reorder32_3210;
    if (sf == NX_PIX_FMT_VUYA && df == NX_PIX_FMT_UYVA)
        return t.reorder32_1203;
    if (sf == NX_PIX_FMT_AYUV && to_vuy)
        return t.reorder32_3210;
    if (sf == NX_PIX_FMT_AYUV && df == NX_PIX_FMT_UYVA)
        return t.reorder32_2130;
    if (sf == NX_PIX_FMT_UYVA && to_vuy)
        return t.reorder32_2013;
    if (sf == NX_PIX_FMT_UYVA && df == NX_PIX_FMT_AYUV)
        return t.reorder32_3102;
    return nullptr;
}

PXPackedRgbFunc sample16_pair(Sample16 s, Sample16 d)
{
    const bool swap = s.bgr != d.bgr, bswap = s.be != d.be;
    if (s.four && d.four)
        return nullptr;
    if (!s.four && !d.four) {
        if (!swap)
            return nullptr;
        return bswap ? rgb_48_swap_bswap : rgb_48_swap;
    }
    if (s.four) {  // 64 to 48
        if (swap)
            return bswap ? rgb_64_to_48_swap_bswap : rgb_64_to_48_swap;
        return bswap ? rgb_64_to_48_bswap : rgb_64_to_48;
    }
    if (swap)
        return bswap ? rgb_48_to_64_swap_bswap : rgb_48_to_64_swap;
    return bswap ? rgb_48_to_64_bswap : rgb_48_to_64;
}

PXPackedRgbFunc ten_bit_pair(bool src_bgr, Sample16 d)
{
    const bool swap = src_bgr != d.bgr;
    if (d.four) {
        if (swap)
            return d.be ? rgb_30_to_64_swap_bswap : rgb_30_to_64_swap;
        return d.be ? rgb_30_to_64_bswap : rgb_30_to_64;
    }
    if (swap)
        return d.be ? rgb_30_to_48_swap_bswap : rgb_30_to_48_swap;
    return d.be ? rgb_30_to_48_bswap : rgb_30_to_48;
}

int bpp_index(int bpp)
{
    switch (bpp) {
    case 12: return 0;
    case 15: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return -1;
    }
}

// Rows source bits, columns destination bits (12, 15, 16, 24, 32).
PXPackedRgbFunc class_pair(bool same_class, int src_bpp, int dst_bpp)
{
    const int i = bpp_index(src_bpp), j = bpp_index(dst_bpp);
    if (i < 0 || j < 0)
        return nullptr;
    const PXPackedPixelFuncs &t = pxs_packed_pixel;
    // The packed-pixel table has no slot for this widening; its shuffle
    // twin writes the same bytes.
    const PXPackedRgbFunc widen_swap = (nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3)
                                           ? pxs_rgb_24_to_32_swap_ssse3
                                           : rgb_24_to_32_swap;
    const PXPackedRgbFunc same[5][5] = {
        {nullptr, rgb_12_to_15, nullptr, nullptr, nullptr},
        {nullptr, nullptr, t.rgb_15_to_16, rgb_15_to_24_swap, t.rgb_15_to_32},
        {nullptr, t.rgb_16_to_15, nullptr, rgb_16_to_24_swap, t.rgb_16_to_32},
        {nullptr, t.rgb_24_to_15_swap, t.rgb_24_to_16_swap, nullptr, widen_swap},
        {nullptr, t.rgb_32_to_15, t.rgb_32_to_16, rgb_32_to_24_swap, nullptr},
    };
    const PXPackedRgbFunc other[5][5] = {
        {rgb_12_swap, nullptr, nullptr, nullptr, nullptr},
        {nullptr, rgb_15_swap, rgb_15_to_16_swap, t.rgb_15_to_24, rgb_15_to_32_swap},
        {nullptr, rgb_16_to_15_swap, rgb_16_swap, t.rgb_16_to_24, rgb_16_to_32_swap},
        {nullptr, t.rgb_24_to_15, t.rgb_24_to_16, t.reorder24_210, t.rgb_24_to_32},
        {nullptr, t.rgb_32_to_15_swap, t.rgb_32_to_16_swap, t.rgb_32_to_24, nullptr},
    };
    return same_class ? same[i][j] : other[i][j];
}

PXPackedRgbFunc find_pair(const PXScaler *c, int sf, int df)
{
    if (is_rgba32(sf) && is_rgba32(df))
        return rgba32_pair(sf, df);
    if (is_packed_yuv444(sf) && is_packed_yuv444(df))
        return yuv444_pair(sf, df);
    const Sample16 s16 = sample16(sf), d16 = sample16(df);
    if (s16.member && d16.member)
        return sample16_pair(s16, d16);
    if ((sf == NX_PIX_FMT_X2RGB10LE || sf == NX_PIX_FMT_X2BGR10LE) && d16.member)
        return ten_bit_pair(sf == NX_PIX_FMT_X2BGR10LE, d16);
    const char sc = order_class(sf), dc = order_class(df);
    if (sc && dc)
        return class_pair(sc == dc, c->src_bpp, c->dst_bpp);
    return nullptr;
}

enum class AlphaFirst { none, source, destination };

// n pixels through the primitive.  An alpha-first side is handed over one
// byte on, so its colour bytes stand where the alpha-last layout has them;
// the last pixel goes through a small buffer so that nothing is read or
// written past the run (the shifted pixel would end one byte beyond it).
void convert_run(PXPackedRgbFunc fn, const uint8_t *src, uint8_t *dst, int n, int sb, int db,
                 AlphaFirst alpha)
{
    if (n <= 0)
        return;
    const ptrdiff_t last = n - 1;
    switch (alpha) {
    case AlphaFirst::none:
        fn(src, dst, n * sb);
        break;
    case AlphaFirst::source: {
        fn(src + 1, dst, int(last) * sb);
        const uint8_t *p = src + last * sb;
        const uint8_t px[4] = {p[1], p[2], p[3], 0};
        fn(px, dst + last * db, 4);
        break;
    }
    case AlphaFirst::destination: {
        // Each pixel's fourth byte, 255, lands on the next pixel's alpha.
        dst[0] = 255;
        fn(src, dst + 1, int(last) * sb);
        uint8_t px[4];
        fn(src + last * sb, px, sb);
        memcpy(dst + last * db + 1, px, 3);
        break;
    }
    }
}

void byteswap_words(const uint8_t *src, uint8_t *dst, int n)
{
    for (int i = 0; i < n; i++)
        nx_wn16(dst + 2 * i, __builtin_bswap16(nx_rn16(src + 2 * i)));
}

}  // namespace

PXPackedRgbFunc find_rgb_conversion(const PXScaler *c)
{
    const int sf = c->src_format, df = c->dst_format;
    PXPackedRgbFunc fn = find_pair(c, sf, df);
    // Bit-exact output keeps the alpha of rgba and bgra to the scaling path.
    if ((c->flags & PXS_BITEXACT) && (df == NX_PIX_FMT_RGBA || df == NX_PIX_FMT_BGRA) &&
        !is_rgba32(sf))
        fn = nullptr;
    return fn;
}

int rgb_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[])
{
    if (src_slice_h <= 0)
        return 0;
    const int sf = c->src_format, df = c->dst_format;
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(sf), *T = nx_pix_fmt_desc_get(df);
    const PXPackedRgbFunc fn = find_rgb_conversion(c);
    if (!fn) {
        nx_log(c, NX_LOG_ERROR, "internal error %s -> %s converter\n", nx_get_pix_fmt_name(sf),
               nx_get_pix_fmt_name(df));
        return src_slice_h;
    }
    const int sb = S->comp[0].step, db = T->comp[0].step;
    const bool swap_src = sb == 2 && (S->flags & NX_PIX_FMT_FLAG_BE);
    const bool swap_dst = db == 2 && (T->flags & NX_PIX_FMT_FLAG_BE);
    AlphaFirst alpha = AlphaFirst::none;
    if (alpha_first(sf) && !is_rgba32(df))
        alpha = AlphaFirst::source;
    else if (alpha_first(df) && !is_rgba32(sf))
        alpha = AlphaFirst::destination;

    const int w = c->src_w;
    const uint8_t *s = src[0];
    uint8_t *d = dst[0] + ptrdiff_t(src_slice_y) * dst_stride[0];

    // Lines without padding on either side form one run.
    const int64_t pixels = int64_t(w) * src_slice_h;
    if (!swap_src && !swap_dst && int64_t(src_stride[0]) == int64_t(w) * sb &&
        int64_t(dst_stride[0]) == int64_t(w) * db && pixels * (sb > db ? sb : db) <= INT_MAX) {
        convert_run(fn, s, d, int(pixels), sb, db, alpha);
        return src_slice_h;
    }

    // The context's line scratch holds one line of byte-swapped words.
    uint8_t *scratch = c->format_conv_buf;
    for (int i = 0; i < src_slice_h; i++) {
        const uint8_t *in = s;
        if (swap_src) {
            byteswap_words(s, scratch, w);
            in = scratch;
        }
        convert_run(fn, in, d, w, sb, db, alpha);
        if (swap_dst)
            byteswap_words(d, d, w);
        s += src_stride[0];
        d += dst_stride[0];
    }
    return src_slice_h;
}
