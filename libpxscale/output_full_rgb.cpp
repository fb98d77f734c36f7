// Full-chroma packed RGB writers: every pixel converted on its own with the
// context's Q13 coefficients, then packed as 32-bit (alpha or opaque),
// 24-bit, 10-bit, or one byte with the dither the context asks for.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_rgb.h"

namespace {

enum class Pack {
    Bgra, Abgr, Rgba, Argb,  // alpha from the lines
    BgraX, AbgrX, RgbaX, ArgbX,  // opaque
    Rgb24, Bgr24, X2Rgb10, X2Bgr10, Bgr8, Rgb8, Bgr4Byte, Rgb4Byte
};

// Where this is false the line sources skip the alpha sums, so the alpha pointers are not read.
constexpr bool takes_alpha(Pack p)
{
    return p == Pack::Bgra || p == Pack::Abgr || p == Pack::Rgba || p == Pack::Argb;
}

constexpr bool one_byte(Pack p)
{
    return p == Pack::Bgr8 || p == Pack::Rgb8 || p == Pack::Bgr4Byte || p == Pack::Rgb4Byte;
}

// The top of the 30-bit component scale. Shifting a component right by 30 - n leaves its n highest
// bits.
constexpr int kMax = 0x3FFFFFFF;

inline int64_t clamp30(int64_t v)
{
    return v < 0 ? 0 : v > kMax ? kMax : v;
}

// Vertical sums wrap in 32 bits as the integer scale defines them.
inline int32_t vsum(uint32_t start, const int16_t *f, int taps, const int16_t **l, int i)
{
    for (int k = 0; k < taps; k++)
        start += uint32_t(int32_t(f[k])) * uint32_t(int32_t(l[k][i]));
    // The cast reads the wrapped sum as signed again, so the callers' right shifts keep the sign
    // of chroma below the midpoint.
    return int32_t(start);
}

// y, u and v are on four times the scale of the 15-bit lines, with u and v centred on 0. a is
// already on the 8-bit scale but may lie just outside 0..255.
struct Yuva {
    int32_t y, u, v, a;
};

struct Rgb {
    int32_t r, g, b;
};

// Conversion and clamp: each component 0..2^30 - 1 with its 8-bit value in
// bits 22..29. Computed exactly; extreme inputs saturate instead of
// wrapping.
inline Rgb convert(const PXYuv2RgbTables &t, const Yuva &p)
{
    // 1 << 21 is half of one 8-bit step (1 << 22), so the shift by 22 in write_line rounds to
    // nearest.
    const int64_t tt = int64_t(p.y - t.rgb_y_offset) * t.rgb_y_scale + (1 << 21);
    return {int32_t(clamp30(tt + int64_t(p.v) * t.rgb_v_to_r)),
            int32_t(clamp30(tt + int64_t(p.v) * t.rgb_v_to_g + int64_t(p.u) * t.rgb_u_to_g)),
            int32_t(clamp30(tt + int64_t(p.u) * t.rgb_u_to_b))};
}

// Field of a one-byte format: width, lowest bit.
struct Field {
    // The three fields of a format must not overlap, because write_line adds the shifted values
    // together.
    int w, pos;
};

template <Pack P>
constexpr Field field(int k)
{
    // k: 0 R, 1 G, 2 B
    switch (P) {
    // Red sits in bits 0..2, green in 3..5 and blue in 6..7, so full blue alone is 0xC0.
    case Pack::Bgr8: return k == 0 ? Field{3, 0} : k == 1 ? Field{3, 3} : Field{2, 6};
    case Pack::Rgb8: return k == 0 ? Field{3, 5} : k == 1 ? Field{3, 2} : Field{2, 0};
    case Pack::Bgr4Byte: return k == 0 ? Field{1, 0} : k == 1 ? Field{2, 1} : Field{1, 3};
    // Serves Rgb4Byte. It also gives the wider packs a valid result, since write_line's default
    // branch is compiled for them although they do not run it.
    default: return k == 0 ? Field{1, 3} : k == 1 ? Field{2, 1} : Field{1, 0};
    }
}

template <Pack P>
constexpr int bias()
{
    // Subtracted from a pattern value of 0..255, this gives an offset of -96..159 for the 3-3-2
    // formats and -256..-1 for the 1-2-1 formats.
    return P == Pack::Bgr8 || P == Pack::Rgb8 ? 96 : 256;
}

// Dither or a carried error can push q past either end; unclamped, it would spill into the
// neighbouring field.
inline int clampq(int q, int w)
{
    const int top = (1 << w) - 1;
    return q < 0 ? 0 : q > top ? top : q;
}

// The per-pixel front end: Y, U, V (and A) of pixel i by kind, then the
// store of the format; at the end the error carries go to entry width.
template <Pack P, typename Source>
void write_line(PXScaler *c, uint8_t *dst, int width, int y, Source src)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    const int dither = c->dither;
    // Modes 0, 4 and 5 carry no error; any other mode takes the error diffusion branch below. This
    // flag decides what is left in the rows at the end of the line.
    const bool diffuse = one_byte(P) && dither != 0 && dither != 4 && dither != 5;
    // Holds the error of the pixel just to the left, per component, and starts each line at zero.
    int err[3] = {0, 0, 0};
    for (int i = 0; i < width; i++) {
        Yuva p = src(i);
        const Rgb rgb = convert(t, p);
        const int32_t comp[3] = {rgb.r, rgb.g, rgb.b};
        // Bit 8 is set both for a slight overshoot such as 256, which becomes 255, and for a small
        // negative such as -1, which becomes 0.
        if (takes_alpha(P) && (p.a & 0x100))
            p.a = p.a < 0 ? 0 : 255;
        const uint8_t a = takes_alpha(P) ? uint8_t(p.a) : 255;
        const uint8_t r = uint8_t(rgb.r >> 22), g = uint8_t(rgb.g >> 22), b = uint8_t(rgb.b >> 22);
        uint8_t *d4 = dst + 4 * i;
        switch (P) {
        case Pack::Bgra: case Pack::BgraX:
            d4[0] = b; d4[1] = g; d4[2] = r; d4[3] = a;
            break;
        case Pack::Abgr: case Pack::AbgrX:
            d4[0] = a; d4[1] = b; d4[2] = g; d4[3] = r;
            break;
        case Pack::Rgba: case Pack::RgbaX:
            d4[0] = r; d4[1] = g; d4[2] = b; d4[3] = a;
            break;
        case Pack::Argb: case Pack::ArgbX:
            d4[0] = a; d4[1] = r; d4[2] = g; d4[3] = b;
            break;
        case Pack::Rgb24:
            dst[3 * i] = r; dst[3 * i + 1] = g; dst[3 * i + 2] = b;
            break;
        case Pack::Bgr24:
            dst[3 * i] = b; dst[3 * i + 1] = g; dst[3 * i + 2] = r;
            break;
        case Pack::X2Rgb10:
        case Pack::X2Bgr10: {
            // Shifting a 30-bit component by 20 leaves 10 bits. The first named colour goes to
            // bits 20..29, green to 10..19 and the other to 0..9, with the two unused top bits
            // set.
            const uint32_t hi = uint32_t((P == Pack::X2Rgb10 ? rgb.r : rgb.b) >> 20);
            const uint32_t lo = uint32_t((P == Pack::X2Rgb10 ? rgb.b : rgb.r) >> 20);
            nx_wl32(dst + 4 * i, 0xC0000000u + (hi << 20) + (uint32_t(rgb.g >> 20) << 10) + lo);
            break;
        }
        default: {
            unsigned byte = 0;
            for (int k = 0; k < 3; k++) {
                const Field f = field<P>(k);
                const int32_t v = comp[k];
                int q;
                if (dither == 0) {
                    // No dither simply keeps the top bits, so a 3-bit field takes bits 27..29.
                    q = v >> (30 - f.w);
                } else if (dither == 4 || dither == 5) {
                    int d;
                    // Both patterns depend only on position. The 17 * k term shifts the pattern
                    // for each component, and either formula ends in 0..255.
                    if (dither == 4)
                        d = int((unsigned(i + 17 * k + 236 * y) * 119u) & 255u);
                    else
                        d = int((((unsigned(i + 17 * k) ^ unsigned(237 * y)) * 181u) & 511u) >> 1);
                    // The shift leaves the field value with 8 fraction bits. For 8-bit level 128
                    // in a 3-bit field that is 1024, or 4.0, and d = 96 with bias 96 gives exactly
                    // 4.
                    q = clampq(((v >> (22 - f.w)) + d - bias<P>()) >> 8, f.w);
                } else {
                    int32_t *row = c->dither_error[k];
                    // The 8-bit distance between two output levels, 255 / (2^w - 1) rounded down.
                    const int step = f.w == 3 ? 36 : f.w == 2 ? 85 : 255;
                    // The rows are stored one entry to the right, so row[i], row[i + 1] and row[i
                    // + 2] are the errors above left, above and above right. These are the
                    // Floyd-Steinberg weights 1, 5, 3 and 7 for the left pixel. Index i + 2 means
                    // each row needs at least width + 2 entries.
                    const int val = (v >> 22) +
                                    ((7 * err[k] + row[i] + 5 * row[i + 1] + 3 * row[i + 2]) >> 4);
                    // This must come after row[i] has been read and before err[k] changes: it
                    // saves the previous pixel's error, which gives the shift by one.
                    row[i] = err[k];
                    q = clampq(val >> (8 - f.w), f.w);
                    // With val = 100 and a 3-bit field, q is 3, which stands for 108, so -8 is
                    // carried on.
                    err[k] = val - q * step;
                }
                byte += unsigned(q) << f.pos;
            }
            dst[i] = uint8_t(byte);
        }
        }
    }
    // Every writer of 8 bits a component or less leaves its end-of-line
    // carry (0 when it does not diffuse) in entry width of the rows.
    const int m = width > 0 ? width : 0;
    // Entry width belongs to the last pixel, whose error the loop has not stored yet. Rows that
    // are null are skipped, and a width of zero or less uses entry 0.
    for (int k = 0; k < 3; k++)
        if (c->dither_error[k])
            c->dither_error[k][m] = diffuse ? err[k] : 0;
}

template <Pack P>
void full_x(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
            const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al, uint8_t *dst,
            int width, int y)
{
    write_line<P>(c, dst, width, y, [&](int i) {
        Yuva p;
        // Filters that total 4096 followed by >> 10 give four times the sample; 512 rounds that
        // shift.
        p.y = vsum(512, lf, lfs, ll, i) >> 10;
        // The start is 512 - 2^26: rounding, less the chroma midpoint 16384 * 4096.
        p.u = vsum(uint32_t(-67108352), cf, cfs, ul, i) >> 10;
        p.v = vsum(uint32_t(-67108352), cf, cfs, vl, i) >> 10;
        p.a = takes_alpha(P) ? vsum(1u << 18, lf, lfs, al, i) >> 19 : 0;
        return p;
    });
}

inline int32_t chroma2(const int16_t *const l[2], int i, int w)
{
    // Two 15-bit samples with weights that total 4096 stay within 27 bits, so plain int arithmetic
    // is enough.
    return (l[0][i] * (4096 - w) + l[1][i] * w - (1 << 26)) >> 10;
}

template <Pack P>
void full_2(PXScaler *c, const int16_t *ll[2], const int16_t *ul[2], const int16_t *vl[2],
            const int16_t *al[2], uint8_t *dst, int width, int wy, int wc, int y)
{
    write_line<P>(c, dst, width, y, [&](int i) {
        Yuva p;
        p.y = (ll[0][i] * (4096 - wy) + ll[1][i] * wy) >> 10;
        p.u = chroma2(ul, i, wc);
        p.v = chroma2(vl, i, wc);
        p.a = takes_alpha(P) ? (al[0][i] * (4096 - wy) + al[1][i] * wy + (1 << 18)) >> 19 : 0;
        return p;
    });
}

template <Pack P>
void full_1(PXScaler *c, const int16_t *l, const int16_t *ul[2], const int16_t *vl[2],
            const int16_t *a, uint8_t *dst, int width, int wc, int y)
{
    write_line<P>(c, dst, width, y, [&](int i) {
        Yuva p;
        // Times 4 matches the scale that the weighted writers reach with * 4096 >> 10, so convert
        // can treat all sources alike.
        p.y = l[i] * 4;
        // At weight 0 only the first chroma line is read.
        if (wc == 0) {
            p.u = (ul[0][i] - 16384) * 4;
            p.v = (vl[0][i] - 16384) * 4;
        } else {
            p.u = chroma2(ul, i, wc);
            p.v = chroma2(vl, i, wc);
        }
        // Rounds 15 bits to 8. A sample of 32767 gives 256, which write_line brings back to 255.
        p.a = takes_alpha(P) ? (a[i] + 64) >> 7 : 0;
        return p;
    });
}

template <Pack P>
constexpr PXPackedWriterSet kFull = {full_1<P>, full_2<P>, full_x<P>};

}  // namespace

const PXPackedWriterSet *pxs_full_rgb_writers(int dst_format, int alpha)
{
    switch (dst_format) {
    // The alpha flag chooses only among the 32-bit formats with 8-bit components; the formats from
    // RGB24 on have one writer set each.
    case NX_PIX_FMT_BGRA: return alpha ? &kFull<Pack::Bgra> : &kFull<Pack::BgraX>;
    case NX_PIX_FMT_ABGR: return alpha ? &kFull<Pack::Abgr> : &kFull<Pack::AbgrX>;
    case NX_PIX_FMT_RGBA: return alpha ? &kFull<Pack::Rgba> : &kFull<Pack::RgbaX>;
    case NX_PIX_FMT_ARGB: return alpha ? &kFull<Pack::Argb> : &kFull<Pack::ArgbX>;
    case NX_PIX_FMT_RGB24: return &kFull<Pack::Rgb24>;
    case NX_PIX_FMT_BGR24: return &kFull<Pack::Bgr24>;
    case NX_PIX_FMT_X2RGB10LE: return &kFull<Pack::X2Rgb10>;
    case NX_PIX_FMT_X2BGR10LE: return &kFull<Pack::X2Bgr10>;
    case NX_PIX_FMT_BGR8: return &kFull<Pack::Bgr8>;
    case NX_PIX_FMT_RGB8: return &kFull<Pack::Rgb8>;
    case NX_PIX_FMT_BGR4_BYTE: return &kFull<Pack::Bgr4Byte>;
    case NX_PIX_FMT_RGB4_BYTE: return &kFull<Pack::Rgb4Byte>;
    default: return nullptr;
    }
}
