// Table-driven YUV-to-RGB converters: a pixel is the sum of three entries
// of the context's lookup buffer taken at its luma index (plus dither for
// the narrow outputs), the entry addresses chosen once per chroma pair.
// Lines are converted in pairs; with 4:2:0 one chroma pair serves four
// pixels.
#include "libpxscale/yuv_rgb_converters.h"

#include <type_traits>
#include <utility>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/x86/yuv2rgb_x86.h"

namespace {

using Kind = PXYuvRgbKind;

// Entry size of the lookup buffer for a kind.
template <Kind K>
using Entry = std::conditional_t<
    K == Kind::Rgb32, uint32_t,
    std::conditional_t<K == Kind::Rgb16 || K == Kind::Rgb15 || K == Kind::Rgb12, uint16_t,
                       uint8_t>>;

constexpr bool dithered(Kind k)
{
    return k == Kind::Rgb16 || k == Kind::Rgb15 || k == Kind::Rgb12 || k == Kind::Rgb8 ||
           k == Kind::Rgb4 || k == Kind::Rgb4Byte || k == Kind::Mono;
}

// Dither rows of one line: red, green, blue, and the column offset of
// green (1 where green reads the neighbouring column).
struct DitherRows {
    const uint8_t *r, *g, *b;
    int g_shift;
};

// The rows for the first (second = false) or second line of the pair
// whose first line is picture line `line` and slice line `y`.
template <Kind K>
DitherRows dither_rows(int line, int y, bool second)
{
    const int s = second ? 1 : 0;
    const int l8 = (line & 7) + s;
    switch (K) {
    case Kind::Rgb8:
        return {pxs_dither_8x8_0to31[l8], pxs_dither_8x8_0to31[l8], pxs_dither_8x8_0to72[l8], 0};
    case Kind::Rgb4:
    case Kind::Rgb4Byte:
    case Kind::Mono:
        return {pxs_dither_8x8_0to217[l8], pxs_dither_8x8_0to72[l8], pxs_dither_8x8_0to217[l8],
                0};
    case Kind::Rgb12: {
        // Follows the line within the slice, so it depends on where slices
        // are cut.
        const uint8_t *row = pxs_dither_4x4_0to15[(y & 3) + s];
        return {row, row, row, 0};
    }
    case Kind::Rgb16:
        return {pxs_dither_2x2_0to6[s], pxs_dither_2x2_0to3[s], pxs_dither_2x2_0to6[1 + s], 0};
    case Kind::Rgb15:
        return {pxs_dither_2x2_0to6[s], pxs_dither_2x2_0to6[s], pxs_dither_2x2_0to6[1 + s], 1};
    default:
        return {nullptr, nullptr, nullptr, 0};
    }
}

// Entry addresses of one chroma pair.
struct Lookup {
    const uint8_t *r, *g, *b;
};

inline Lookup lookup(const PXYuv2RgbTables &t, int u, int v)
{
    return {t.table_r_by_v[v + 512], t.table_g_by_u[u + 512] + t.table_g_by_v[v + 512],
            t.table_b_by_u[u + 512]};
}

template <typename E>
inline E entry(const uint8_t *p, int k)
{
    return reinterpret_cast<const E *>(p)[k];
}

// Destination lines of one picture line (plane 0, or planes 0-2 for gbrp).
struct OutLine {
    uint8_t *p[3];
};

// Writes pixel x of a line, dither column `col`, alpha sample a. Rgb4
// gets the nibble's value only and stores through put_rgb4.
template <Kind K, PXYuvAlpha A>
inline unsigned pixel(const OutLine &o, int x, const Lookup &l, int y, const DitherRows &d,
                      int col, unsigned a)
{
    using E = Entry<K>;
    int dr = 0, dg = 0, db = 0;
    if constexpr (dithered(K)) {
        dr = d.r[col];
        dg = d.g[(col + d.g_shift) & 7];
        db = d.b[col];
    }
    const unsigned r = entry<E>(l.r, y + dr);
    const unsigned g = entry<E>(l.g, y + dg);
    const unsigned b = entry<E>(l.b, y + db);
    if constexpr (K == Kind::Rgb32) {
        uint32_t v = r + g + b;
        if constexpr (A == PXYuvAlpha::High)
            v += a << 24;
        else if constexpr (A == PXYuvAlpha::Low)
            v += a;
        nx_wl32(o.p[0] + 4 * x, v);
    } else if constexpr (K == Kind::Rgb24 || K == Kind::Bgr24) {
        uint8_t *q = o.p[0] + 3 * x;
        q[0] = uint8_t(K == Kind::Rgb24 ? r : b);
        q[1] = uint8_t(g);
        q[2] = uint8_t(K == Kind::Rgb24 ? b : r);
    } else if constexpr (K == Kind::Rgb48 || K == Kind::Bgr48) {
        uint8_t *q = o.p[0] + 6 * x;
        const uint8_t first = uint8_t(K == Kind::Rgb48 ? r : b);
        const uint8_t last = uint8_t(K == Kind::Rgb48 ? b : r);
        q[0] = q[1] = first;
        q[2] = q[3] = uint8_t(g);
        q[4] = q[5] = last;
    } else if constexpr (K == Kind::Gbrp) {
        o.p[0][x] = uint8_t(g);
        o.p[1][x] = uint8_t(b);
        o.p[2][x] = uint8_t(r);
    } else if constexpr (K == Kind::Rgb16 || K == Kind::Rgb15 || K == Kind::Rgb12) {
        nx_wl16(o.p[0] + 2 * x, uint16_t(r + g + b));
    } else if constexpr (K == Kind::Rgb8 || K == Kind::Rgb4Byte) {
        o.p[0][x] = uint8_t(r + g + b);
    } else {
        return r + g + b;
    }
    return 0;
}

// One source line pair: luma lines, chroma lines of each luma line and
// alpha lines.
struct Lines {
    const uint8_t *y[2], *u[2], *v[2], *a[2];
};

// Pixels 2k and 2k + 1 of the N lines (2, or 1 for the last line of an
// odd slice) from chroma index k, dither columns col and col + 1.
template <PXYuvSampling S, Kind K, PXYuvAlpha A, int N>
inline void pair(const PXYuv2RgbTables &t, const Lines &in, const OutLine out[2],
                 const DitherRows d[2], int k, int col)
{
    Lookup l = lookup(t, in.u[0][k], in.v[0][k]);
    for (int i = 0; i < N; i++) {
        if (S == PXYuvSampling::S422 && i == 1)
            l = lookup(t, in.u[1][k], in.v[1][k]);
        unsigned a0 = 0, a1 = 0;
        if constexpr (A != PXYuvAlpha::None) {
            a0 = in.a[i][2 * k];
            a1 = in.a[i][2 * k + 1];
        }
        const unsigned v0 = pixel<K, A>(out[i], 2 * k, l, in.y[i][2 * k], d[i], col, a0);
        const unsigned v1 = pixel<K, A>(out[i], 2 * k + 1, l, in.y[i][2 * k + 1], d[i], col + 1, a1);
        if constexpr (K == Kind::Rgb4)
            out[i].p[0][k] = uint8_t(v0 | (v1 << 4));
    }
}

// The last pixel of an odd width: chroma (w - 1) / 2, dither column 0.
template <PXYuvSampling S, Kind K, PXYuvAlpha A, int N>
inline void last_pixel(const PXYuv2RgbTables &t, const Lines &in, const OutLine out[2],
                       const DitherRows d[2], int x)
{
    const int k = x >> 1;
    for (int i = 0; i < N; i++) {
        const int ci = S == PXYuvSampling::S422 ? i : 0;
        const Lookup l = lookup(t, in.u[ci][k], in.v[ci][k]);
        const unsigned a = A != PXYuvAlpha::None ? in.a[i][x] : 0;
        const unsigned v = pixel<K, A>(out[i], x, l, in.y[i][x], d[i], 0, a);
        if constexpr (K == Kind::Rgb4)
            out[i].p[0][k] = uint8_t(v);
    }
}

template <int... I, typename F>
inline void unrolled(std::integer_sequence<int, I...>, F f)
{
    (f(std::integral_constant<int, I>{}), ...);
}

// Luma only, 8 pixels a byte from bit 7 down; a short last group fills
// the high bits and leaves the rest 0.
void mono_line(const uint8_t *g0, const uint8_t *y, const uint8_t *d, uint8_t *out, int w)
{
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        unsigned byte = 0;
        unrolled(std::make_integer_sequence<int, 8>{}, [&](auto i) {
            byte |= unsigned(g0[y[x + i] + d[i]]) << (7 - i);
        });
        *out++ = uint8_t(byte);
    }
    if (x < w) {
        unsigned byte = 0;
        for (int i = 0; x + i < w; i++)
            byte |= unsigned(g0[y[x + i] + d[i]]) << (7 - i);
        *out = uint8_t(byte);
    }
}

// Slice lines y and y + 1 (N = 2) or line y alone (N = 1).
template <PXYuvSampling S, Kind K, PXYuvAlpha A, int N>
void convert_lines(const PXScaler *c, const uint8_t *const src[], const int src_stride[],
                   int src_slice_y, int y, uint8_t *const dst[], const int dst_stride[])
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    const int w = c->dst_w;
    const int planes = K == Kind::Gbrp ? 3 : 1;
    const int line = src_slice_y + y;
    const DitherRows d[2] = {dither_rows<K>(line, y, false), dither_rows<K>(line, y, true)};
    Lines in{};
    OutLine out[2]{};
    for (int i = 0; i < N; i++) {
        in.y[i] = src[0] + ptrdiff_t(y + i) * src_stride[0];
        if constexpr (K != Kind::Mono) {
            const ptrdiff_t cl = S == PXYuvSampling::S420 ? y / 2 : y + i;
            in.u[i] = src[1] + cl * src_stride[1];
            in.v[i] = src[2] + cl * src_stride[2];
        }
        if constexpr (A != PXYuvAlpha::None)
            in.a[i] = src[3] + ptrdiff_t(y + i) * src_stride[3];
        for (int p = 0; p < planes; p++)
            out[i].p[p] = dst[p] + ptrdiff_t(line + i) * dst_stride[p];
    }

    if constexpr (K == Kind::Mono) {
        const uint8_t *g0 = t.table_g_by_u[640] + t.table_g_by_v[640];
        for (int i = 0; i < N; i++)
            mono_line(g0, in.y[i], d[i].g, out[i].p[0], w);
    } else {
        // Blocks of 8 pixels with columns 0-7, then tails of 4 and 2
        // pixels and a single last pixel, each starting at column 0.
        int k = 0;
        for (; 2 * k + 8 <= w; k += 4)
            unrolled(std::make_integer_sequence<int, 4>{},
                     [&](auto j) { pair<S, K, A, N>(t, in, out, d, k + j, 2 * j); });
        if (w & 4) {
            pair<S, K, A, N>(t, in, out, d, k, 0);
            pair<S, K, A, N>(t, in, out, d, k + 1, 2);
            k += 2;
        }
        if (w & 2)
            pair<S, K, A, N>(t, in, out, d, k, 0);
        if (w & 1)
            last_pixel<S, K, A, N>(t, in, out, d, w - 1);
    }
}

}  // namespace

template <PXYuvSampling S, PXYuvRgbKind K, PXYuvAlpha A>
int pxs_yuv2rgb_convert(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                        int src_slice_y, int src_slice_h, uint8_t *const dst[],
                        const int dst_stride[])
{
    int y = 0;
    for (; y + 1 < src_slice_h; y += 2)
        convert_lines<S, K, A, 2>(c, src, src_stride, src_slice_y, y, dst, dst_stride);
    // Slices of a 4:2:2 source may hold an odd number of lines: the last
    // one is converted alone rather than with a line outside the slice.
    if (y < src_slice_h)
        convert_lines<S, K, A, 1>(c, src, src_stride, src_slice_y, y, dst, dst_stride);
    return src_slice_h;
}

PXConvertUnscaledFn pxs_yuv2rgb_get_converter(PXScaler *c)
{
    if (PXConvertUnscaledFn simd = pxs_yuv2rgb_get_converter_x86(c))
        return simd;
    const int sf = c->src_format, df = c->dst_format;
    // For the pairs no SIMD converter writes the portable member is the
    // planned choice, so that is only a note; a pair that has one but runs
    // portable here (an older CPU, forced flags) is worth a warning. A
    // scaler and its slice contexts (set up one after another) make the
    // same choice: say it once.
    PXScaler *root = c->parent ? c->parent : c;
    if (!root->converter_noted) {
        root->converter_noted = true;
        nx_log(root, pxs_yuv2rgb_x86_writes(c) ? NX_LOG_WARNING : NX_LOG_VERBOSE,
               "No accelerated colorspace conversion found from %s to %s.\n",
               nx_get_pix_fmt_name(sf), nx_get_pix_fmt_name(df));
    }
    if (!c->yuv2rgb.rgb_table)
        return nullptr;

    const bool s422 = sf == NX_PIX_FMT_YUV422P;
    const bool alpha = !s422 && pxs_has_alpha(sf);
    struct Row {
        int fmt[4];
        PXConvertUnscaledFn m420, m422;
    };
    constexpr int N = NX_PIX_FMT_NONE;
    static constexpr Row kRows[] = {
        {{NX_PIX_FMT_MONOB, N, N, N}, yuv_to_monob_converter, yuv_to_monob_converter},
        {{NX_PIX_FMT_RGB48BE, NX_PIX_FMT_RGB48LE, N, N}, yuv420_to_rgb48_converter,
         yuv422_to_rgb48_converter},
        {{NX_PIX_FMT_BGR48BE, NX_PIX_FMT_BGR48LE, N, N}, yuv420_to_bgr48_converter,
         yuv422_to_bgr48_converter},
        {{NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA},
         yuv420_to_rgb32_converter, yuv422_to_rgb32_converter},
        {{NX_PIX_FMT_RGB24, N, N, N}, yuv420_to_rgb24_converter, yuv422_to_rgb24_converter},
        {{NX_PIX_FMT_BGR24, N, N, N}, yuv420_to_bgr24_converter, yuv422_to_bgr24_converter},
        {{NX_PIX_FMT_GBRP, N, N, N}, yuv420_to_gbrp_converter, yuv422_to_gbrp_converter},
        {{NX_PIX_FMT_RGB565LE, NX_PIX_FMT_BGR565LE, N, N}, yuv420_to_rgb16_converter,
         yuv422_to_rgb16_converter},
        {{NX_PIX_FMT_RGB555LE, NX_PIX_FMT_BGR555LE, N, N}, yuv420_to_rgb15_converter,
         yuv422_to_rgb15_converter},
        {{NX_PIX_FMT_RGB444LE, NX_PIX_FMT_BGR444LE, N, N}, yuv420_to_rgb12_converter,
         yuv422_to_rgb12_converter},
        {{NX_PIX_FMT_RGB8, NX_PIX_FMT_BGR8, N, N}, yuv420_to_rgb8_converter,
         yuv422_to_rgb8_converter},
        {{NX_PIX_FMT_RGB4, NX_PIX_FMT_BGR4, N, N}, yuv420_to_rgb4_converter,
         yuv422_to_rgb4_converter},
        {{NX_PIX_FMT_RGB4_BYTE, NX_PIX_FMT_BGR4_BYTE, N, N}, yuv420_to_rgb4_byte_converter,
         yuv422_to_rgb4_byte_converter},
    };
    if (alpha && (df == NX_PIX_FMT_ARGB || df == NX_PIX_FMT_ABGR))
        return yuva420_to_argb32_converter;
    if (alpha && (df == NX_PIX_FMT_RGBA || df == NX_PIX_FMT_BGRA))
        return yuva420_to_rgba32_converter;
    for (const Row &r : kRows)
        for (int f : r.fmt)
            if (f != N && f == df)
                return s422 ? r.m422 : r.m420;
    return nullptr;
}
