// The x86 packed-output writers: each member against a model of its own
// arithmetic (16-bit high-half sums, the two- and one-line shortcuts, the
// SIMD colour coefficients and dither rows), and whole pictures against
// the portable road within one code.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxscale/x86/scale_x86.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"

namespace {

// Tests the x86 writers that turn filtered luma, chroma and alpha lines into packed pixels. For a
// single writer, make_taps draws random lines and coefficients, prepare puts the colour constants
// into a context, and fill_records or direct stores add the filter weights; all of this must be in
// place before the writer runs. The expected bytes come from the same inputs through x_sum or the
// two-line mix, then model_pack. Further tests scale whole pictures on both roads and compare
// within a tolerance, and check which function pointers set-up installs for given formats, flags
// and CPU levels.
constexpr NXPixelFormat kFormats[] = {NX_PIX_FMT_BGRA,     NX_PIX_FMT_RGBA,
                                      NX_PIX_FMT_BGR24,    NX_PIX_FMT_RGB565LE,
                                      NX_PIX_FMT_RGB555LE, NX_PIX_FMT_YUYV422};

int bytes_per_pixel(int fmt)
{
    // Whatever is not one of the three named formats counts as two bytes, which holds just for the
    // entries of kFormats.
    return fmt == NX_PIX_FMT_BGRA || fmt == NX_PIX_FMT_RGBA ? 4 : fmt == NX_PIX_FMT_BGR24 ? 3 : 2;
}

// Set-up code: format index * 10 + 1 for accurate rounding.
void setup_packed(PXScaler *c, int code)
{
    *c = PXScaler{};
    c->src_format = NX_PIX_FMT_YUV420P;
    // Code 31, for example, selects kFormats[3], RGB565LE, with accurate rounding.
    c->dst_format = kFormats[code / 10];
    c->src_component_bits = c->dst_component_bits = 8;
    c->flags = code % 10 ? PXS_ACCURATE_RND : 0;
    c->hfilter_luma_size = c->hfilter_chroma_size = 4;
    // The portable writers go in first and pxs_init_x86 then replaces those it has a version for;
    // in the other order the portable ones would overwrite the x86 ones.
    pxs_init_output_funcs(c, &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                          &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                          &c->write_any_x);
    pxs_init_x86(c);
}

uint64_t lanes(int v)
{
    // The cast to 16 bits keeps a negative value from spilling its sign into the neighbouring
    // lanes: -3209 is 0xF377 and becomes 0xF377F377F377F377.
    return uint64_t(uint16_t(v)) * 0x0001000100010001ull;
}

// ------------------------------------------------------------ the model

int16_t w16(int64_t v)
{
    // Wraps as a 16-bit lane does instead of saturating: 32768 becomes -32768.
    return int16_t(uint16_t(uint64_t(v)));
}

int16_t high(int a, int b)
{
    // The shift rounds towards minus infinity, so a small negative product gives -1 and not 0. The
    // model depends on this bias; see green in model_pack.
    return int16_t((a * b) >> 16);
}

int sat8(int v)
{
    return std::clamp(v, 0, 255);
}

// Added to channels that lose three bits, so the values stay below 8. Rows alternate with the
// line.
constexpr uint8_t kDither8[2][8] = {{2, 6, 2, 6, 2, 6, 2, 6}, {4, 0, 4, 0, 4, 0, 4, 0}};
// Added to the six-bit green of RGB565, which loses two bits, so the values stay below 4.
constexpr uint8_t kDither4[2][8] = {{3, 1, 3, 1, 3, 1, 3, 1}, {0, 2, 0, 2, 0, 2, 0, 2}};

// The colour constants as plain integers for the model. prepare stores the same numbers in the
// context for the writer, so both sides must use the set from the same call.
struct Coeffs {
    int y_off, y_coeff, u_off, v_off, ub, vr, ug, vg;
};

// Y, U, V (in 1/8 of a level, or in levels for yuyv422 where `levels` is
// set) and alpha (0 .. 255) of one pixel, to bytes in the row.
void model_pack(int fmt, const Coeffs &k, int x, int yline, int Y, int U, int V, int A,
                bool levels, uint8_t *out)
{
    if (fmt == NX_PIX_FMT_YUYV422) {
        // Sums in eighths of a level still need three bits removed: 804 >> 3 is 100. The two- and
        // one-line paths have already shifted down to whole levels.
        const int sh = levels ? 0 : 3;
        out[0] = uint8_t(sat8(Y >> sh));
        // Even pixels carry U and odd ones V. Callers pass the chroma of x / 2, so a pair of
        // pixels shares one chroma position.
        out[1] = uint8_t(sat8((x & 1 ? V : U) >> sh));
        return;
    }
    // The offset goes before the scaling. Level 100 is 800 in eighths; with offset 128 and
    // coefficient 9539, 672 * 9539 >> 16 gives 97, the fraction being dropped.
    const int yy = high(w16(Y - k.y_off), k.y_coeff);
    const int u = w16(U - k.u_off), v = w16(V - k.v_off);
    int b = sat8(w16(yy + high(u, k.ub))), r = sat8(w16(yy + high(v, k.vr)));
    // The two green products are truncated separately. With U and V each 4 above their offset, 4 *
    // -3209 >> 16 and 4 * -6660 >> 16 are both -1, so green drops by 2 although the chroma is
    // almost neutral.
    int g = sat8(w16(yy + high(u, k.ug) + high(v, k.vg)));
    switch (fmt) {
    case NX_PIX_FMT_BGRA:
    case NX_PIX_FMT_RGBA: {
        // The two four-byte formats differ just in which end blue and red take; green and alpha
        // keep their places.
        const bool bgra = fmt == NX_PIX_FMT_BGRA;
        out[0] = uint8_t(bgra ? b : r);
        out[1] = uint8_t(g);
        out[2] = uint8_t(bgra ? r : b);
        out[3] = uint8_t(A);
        return;
    }
    case NX_PIX_FMT_BGR24:
        out[0] = uint8_t(b);
        out[1] = uint8_t(g);
        out[2] = uint8_t(r);
        return;
    default: break;
    }
    const bool f555 = fmt == NX_PIX_FMT_RGB555LE;
    // Dither is added before the low bits are cut and capped at 255. Without the cap 252 + 6 = 258
    // would give 32 after the shift, one more than a 5-bit field holds.
    b = std::min(255, b + kDither8[yline & 1][x & 7]);
    g = std::min(255, g + (f555 ? kDither8 : kDither4)[yline & 1][x & 7]);
    // Red takes the other dither row from blue, so the two do not step up on the same pixels.
    r = std::min(255, r + kDither8[(yline + 1) & 1][x & 7]);
    // RGB555 leaves the top bit clear: white is 0x7FFF there and 0xFFFF in RGB565.
    const int word = f555 ? (r >> 3) << 10 | (g >> 3) << 5 | b >> 3
                          : (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    // The low byte goes first whatever the host, since both 16-bit formats are little-endian.
    out[0] = uint8_t(word);
    out[1] = uint8_t(word >> 8);
}

// ------------------------------------------------------------- the input

// One intermediate line per tap: luma (and alpha) of w + 16 samples; U and
// V of a chroma line in one block, V `uv_bytes` after U.
struct Taps {
    std::vector<std::vector<int16_t>> luma, alpha, chroma;
    std::vector<int16_t> lc, cc;  // coefficients, summing to 4096
    int uv_bytes = 0;
    const int16_t *u(int t) const { return chroma[size_t(t)].data(); }
    // uv_bytes is halved because the pointer advances in 16-bit samples.
    const int16_t *v(int t) const { return chroma[size_t(t)].data() + uv_bytes / 2; }
};

std::vector<int16_t> coefficients(check_dsp::Rng &rng, int taps)
{
    std::vector<int16_t> f(size_t(taps), 0);
    int sum = 0;
    for (int j = 0; j + 1 < taps; j++)
        sum += f[size_t(j)] = int16_t(rng.range(-700, 2600));
    // The last tap takes whatever is left, so the sum is exactly 4096 and a flat line keeps its
    // level. With one tap the loop does not run and the coefficient is 4096 itself.
    f[size_t(taps - 1)] = int16_t(4096 - sum);
    return f;
}

Taps make_taps(check_dsp::Rng &rng, int taps, int ctaps, int w)
{
    Taps t;
    const int len = w + 16;
    // The distance is a multiple of 16 bytes and leaves at least 8 samples between the end of U
    // and the start of V. For w = 40, len is 56 and uv_bytes 128, so V starts at sample 64.
    t.uv_bytes = ((len + 7) / 8) * 16 + 16;
    auto line = [&](int n) {
        std::vector<int16_t> l(static_cast<size_t>(n));
        // The upper end of the range exceeds 16 bits on purpose of the wrap: 34000 is stored as
        // -31536, so sums below zero and above full scale both reach the clamps.
        for (auto &s : l)
            s = int16_t(rng.range(-1500, 34000));
        return l;
    };
    for (int j = 0; j < taps; j++) {
        t.luma.push_back(line(len));
        t.alpha.push_back(line(len));
    }
    // Long enough for U, the gap and a V part of len samples.
    for (int j = 0; j < ctaps; j++)
        t.chroma.push_back(line(t.uv_bytes / 2 + len));
    t.lc = coefficients(rng, taps);
    t.cc = coefficients(rng, ctaps);
    return t;
}

// Records as the per-line update lays them out.
void fill_records(int32_t *array, const std::vector<const int16_t *> &lines,
                  const std::vector<int16_t> &coef, bool accurate)
{
    // The array must hold at least 4096 bytes. Clearing it removes records of an earlier case and
    // leaves zeros after the last one.
    std::memset(array, 0, 4096);
    const int n = int(lines.size());
    auto *bytes = reinterpret_cast<uint8_t *>(array);
    if (!accurate) {
        for (int i = 0; i < n; i++) {
            PXVRecord r{lines[size_t(i)], {}};
            // The normal record is 16 bytes: the line pointer, then the coefficient repeated to
            // fill the remaining 8, ready for a lane-wise multiply.
            std::fill(std::begin(r.coeff), std::end(r.coeff), coef[size_t(i)]);
            std::memcpy(bytes + 16 * i, &r, 16);
        }
        return;
    }
    for (int i = 0; i < n; i += 2) {
        // A single line is paired with itself under a zero coefficient, which adds nothing. Other
        // counts must be even, as three lines would index past the end here.
        const int16_t *l0 = lines[size_t(i)], *l1 = n == 1 ? l0 : lines[size_t(i + 1)];
        // The first line's coefficient is the low half and the second's the high half. Casting to
        // 16 bits first keeps a negative low coefficient from overwriting the high one.
        const uint32_t cc = uint16_t(coef[size_t(i)]) | uint32_t(n == 1 ? 0 : uint16_t(coef[size_t(i + 1)])) << 16;
        uint8_t *r = bytes + 12 * i;
        std::memcpy(r, &l0, 8);
        std::memcpy(r + 8, &l1, 8);
        std::memcpy(r + 16, &cc, 4);
        // The same pair is stored again to fill 8 bytes.
        std::memcpy(r + 20, &cc, 4);
    }
}

// The X-tap sum of sample x: 16-bit high halves from 4, or 32-bit pair
// sums >> 16, saturated, plus 4.
int x_sum(const std::vector<const int16_t *> &lines, const std::vector<int16_t> &coef, int x,
          bool accurate)
{
    const int n = int(lines.size());
    if (!accurate) {
        // Starting from 4 rounds the later >> 3 to nearest. A sample of 12800 under coefficient
        // 4096 adds 800, giving 804, or level 100.
        int16_t acc = 4;
        for (int i = 0; i < n; i++)
            acc = w16(acc + high(lines[size_t(i)][x], coef[size_t(i)]));
        return acc;
    }
    // Unsigned addition wraps with defined behaviour where a signed sum could overflow.
    uint32_t acc = 0;
    for (int i = 0; i < n; i++)
        acc += uint32_t(lines[size_t(i)][x] * coef[size_t(i)]);
    // Shifting once after the whole sum keeps fractions that the other mode loses. Two samples of
    // 1016 under 2048 each give 31.75: truncated singly they make 62, summed first 63.
    return w16(std::clamp(int32_t(acc) >> 16, -32768, 32767) + 4);
}

// Random colour coefficients, the alpha flag and the chroma distance set
// into the context.
Coeffs prepare(PXScaler *c, check_dsp::Rng &rng, bool alpha, const Taps &t)
{
    // The constants vary around typical values from case to case, so a writer that ignored the
    // context and used fixed ones would not match the model.
    const Coeffs k{128 + rng.range(-64, 64), 9539 + rng.range(-500, 500), 1024, 1024,
                   16525 + rng.range(-400, 400), 13074 + rng.range(-400, 400),
                   -3209 + rng.range(-200, 200), -6660 + rng.range(-200, 200)};
    PXYuv2RgbTables &tb = c->yuv2rgb;
    tb.simd_y_offset = lanes(k.y_off);
    tb.simd_y_scale = lanes(k.y_coeff);
    tb.simd_u_offset = lanes(k.u_off);
    tb.simd_v_offset = lanes(k.v_off);
    tb.simd_u_to_b = lanes(k.ub);
    tb.simd_v_to_r = lanes(k.vr);
    tb.simd_u_to_g = lanes(k.ug);
    tb.simd_v_to_g = lanes(k.vg);
    c->needs_alpha = alpha;
    // Must equal the distance used in make_taps, since the writer gets no V pointer in its records
    // and finds V by this offset from U.
    c->uv_offx2 = t.uv_bytes;
    return k;
}

// The result borrows the samples of v, which has to outlive it.
std::vector<const int16_t *> ptrs(const std::vector<std::vector<int16_t>> &v)
{
    std::vector<const int16_t *> p;
    for (const auto &l : v)
        p.push_back(l.data());
    return p;
}

// Widths below, on and above 8; the odd ones end in the middle of a chroma pair.
const int kWidths[] = {1, 7, 8, 13, 40};

TEST(PXScaleX86Packed, XTapWritersFollowTheirArithmetic)
{
    check_dsp::Rng rng;
    std::vector<int> codes;
    // Six formats in two rounding modes, less accurate RGBA, which has no x86 writer, make the 11
    // slots counted at the end.
    for (int f = 0; f < 6; f++)
        for (int acc : {0, 1})
            if (!(acc && kFormats[f] == NX_PIX_FMT_RGBA))
                codes.push_back(f * 10 + acc);
    int checked = 0;
    for (int code : codes) {
        checked += check_dsp::check_slot<PXScaler>(
            "write_packed_x", setup_packed, &PXScaler::write_packed_x, {code},
            [&](auto, auto fn, const check_dsp::Case &cs) {
                // The depth field of the case carries the set-up code here, not a bit depth.
                const int fmt = kFormats[cs.depth / 10];
                const bool accurate = cs.depth % 10;
                const int bpp = bytes_per_pixel(fmt);
                // A zeroed context separate from the one set-up used: the writer sees just what
                // prepare and fill_records store.
                std::unique_ptr<PXScaler, void (*)(void *)> ctx(
                    static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler))), nx_free);
                for (int taps : {1, 2, 4, 6})
                    for (int w : kWidths)
                        for (int yline : {0, 1}) {
                            SCOPED_TRACE("taps " + std::to_string(taps) + " w " + std::to_string(w) +
                                         " line " + std::to_string(yline));
                            // Tying alpha to the line number covers both dither rows and both
                            // alpha states without doubling the cases.
                            const bool alpha = yline == 1;
                            const Taps t = make_taps(rng, taps, taps, w);
                            const Coeffs co = prepare(ctx.get(), rng, alpha, t);
                            const auto lum = ptrs(t.luma), alp = ptrs(t.alpha), chr = ptrs(t.chroma);
                            fill_records(ctx->simd_luma_coeffs, lum, t.lc, accurate);
                            fill_records(ctx->simd_chroma_coeffs, chr, t.cc, accurate);
                            // Alpha is filtered with the luma coefficients, and the model below
                            // does the same.
                            fill_records(ctx->simd_alpha_coeffs, alp, t.lc, accurate);
                            // The V pointers serve the model alone.
                            std::vector<const int16_t *> vs;
                            for (int j = 0; j < taps; j++)
                                vs.push_back(t.v(j));
                            std::vector<uint8_t> want(size_t(w * bpp));
                            for (int x = 0; x < w; x++) {
                                const bool lv = false;
                                int a = 255;
                                if (alpha && (fmt == NX_PIX_FMT_BGRA || fmt == NX_PIX_FMT_RGBA))
                                    a = sat8(x_sum(alp, t.lc, x, accurate) >> 3);
                                model_pack(fmt, co, x, yline, x_sum(lum, t.lc, x, accurate),
                                           x_sum(chr, t.cc, x / 2, accurate),
                                           x_sum(vs, t.cc, x / 2, accurate), a, lv,
                                           &want[size_t(x * bpp)]);
                            }
                            check_dsp::Plane<uint8_t> got(w * bpp);
                            // Filters and line arrays are passed as null, so the samples can reach
                            // the writer through the context records and nowhere else.
                            fn(ctx.get(), nullptr, nullptr, taps, nullptr, nullptr, nullptr, taps,
                               nullptr, got.data(), w, yline);
                            EXPECT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                            EXPECT_TRUE(got.guards_intact());
                        }
            });
    }
    EXPECT_EQ(11, checked);
}

TEST(PXScaleX86Packed, TwoAndOneLineWritersFollowTheirArithmetic)
{
    check_dsp::Rng rng;
    const auto run = [&](bool two, auto fn, const check_dsp::Case &cs) {
        const int fmt = kFormats[cs.depth / 10];
        const bool yuyv = fmt == NX_PIX_FMT_YUYV422;
        const int bpp = bytes_per_pixel(fmt);
        std::unique_ptr<PXScaler, void (*)(void *)> ctx(
            static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler))), nx_free);
        for (int w : kWidths)
            for (int weight : {0, 1000, 2047, 2048, 4096})
                for (int yline : {0, 1}) {
                    SCOPED_TRACE("w " + std::to_string(w) + " weight " + std::to_string(weight));
                    const bool alpha = yline == 1;
                    const Taps t = make_taps(rng, 2, 2, w);
                    const Coeffs co = prepare(ctx.get(), rng, alpha, t);
                    // The one-line writer blends no luma, so its weight stays 0.
                    const int lw = two ? rng.range(0, 4096) : 0;
                    // The caller leaves line 0's weights in the first records.
                    ctx->simd_luma_coeffs[2] = ctx->simd_luma_coeffs[3] = int32_t(uint32_t(lw) * 65537u);
                    // Multiplying by 65537 copies the weight into both 16-bit halves: 1000 becomes
                    // 0x03E803E8. Entries 2 and 3 are bytes 8 to 15, where a normal record keeps
                    // its coefficients.
                    ctx->simd_chroma_coeffs[2] = ctx->simd_chroma_coeffs[3] =
                        int32_t(uint32_t(weight) * 65537u);
                    const int16_t *lum[2] = {t.luma[0].data(), t.luma[1].data()};
                    const int16_t *alp[2] = {t.alpha[0].data(), t.alpha[1].data()};
                    const int16_t *u[2] = {t.u(0), t.u(1)}, *v[2] = {t.v(0), t.v(1)};
                    const bool has_a = alpha && fmt == NX_PIX_FMT_BGRA;
                    std::vector<uint8_t> want(size_t(w * bpp));
                    // A shift of 7 brings a sample straight to levels and 4 to eighths: 12800
                    // becomes 100 or 800.
                    const int sh = yuyv ? 7 : 4;
                    for (int x = 0; x < w; x++) {
                        const int k = x / 2;
                        int Y, U, V, A = 255;
                        if (two) {
                            // The smaller weight matches the larger sample shift. Under >> 16 a
                            // full weight of 4096 divides the difference by 16, and 512 divides it
                            // by 128.
                            const int wl = yuyv ? lw >> 3 : lw, wc = yuyv ? weight >> 3 : weight;
                            auto mix = [&](const int16_t *const l[2], int i, int wt, int s) {
                                return int(w16((l[1][i] >> s) + high(w16(l[0][i] - l[1][i]), wt)));
                            };
                            Y = mix(lum, x, wl, sh);
                            U = mix(u, k, wc, sh);
                            V = mix(v, k, wc, sh);
                            // Alpha is blended with the luma weight and is in eighths before the
                            // clamp.
                            if (has_a)
                                A = sat8(mix(alp, x, lw, 4) >> 3);
                        } else {
                            Y = lum[0][x] >> sh;
                            // From 2048 on, the one-line writer averages both chroma lines; below
                            // that it reads the first alone. The weights 2047 and 2048 test both
                            // sides of the switch.
                            if (weight > 2047) {
                                // The sum is read as unsigned, so two large samples do not turn
                                // negative, and one extra shift halves it: 12800 + 13056 >> 5 is
                                // 808, level 101.
                                U = uint16_t(u[0][k] + u[1][k]) >> (sh + 1);
                                V = uint16_t(v[0][k] + v[1][k]) >> (sh + 1);
                            } else {
                                U = u[0][k] >> sh;
                                V = v[0][k] >> sh;
                            }
                            if (has_a)
                                A = sat8(alp[0][x] >> 7);
                        }
                        model_pack(fmt, co, x, yline, Y, U, V, A, yuyv, &want[size_t(x * bpp)]);
                    }
                    check_dsp::Plane<uint8_t> got(w * bpp);
                    // The two writer types take different arguments, so the choice must be made at
                    // compile time; a plain if would have to compile both calls for each type.
                    if constexpr (std::is_same_v<decltype(fn), PXPackedWriter2>)
                        fn(ctx.get(), lum, u, v, alp, got.data(), w, 4096 - lw, 4096 - weight, yline);
                    else
                        fn(ctx.get(), lum[0], u, v, alp[0], got.data(), w, weight, yline);
                    EXPECT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                    EXPECT_TRUE(got.guards_intact());
                }
    };
    int checked = 0;
    for (int f = 0; f < 6; f++) {
        // RGBA has an x86 writer for X taps but none for two lines or one.
        if (kFormats[f] == NX_PIX_FMT_RGBA)
            continue;
        // Accurate rounding does not change the expected arithmetic here; the same two- and
        // one-line writers are installed in both modes.
        for (int acc : {0, 1}) {
            checked += check_dsp::check_slot<PXScaler>(
                "write_packed_2", setup_packed, &PXScaler::write_packed_2, {f * 10 + acc},
                [&](auto, auto fn, const check_dsp::Case &cs) { run(true, fn, cs); });
            checked += check_dsp::check_slot<PXScaler>(
                "write_packed_1", setup_packed, &PXScaler::write_packed_1, {f * 10 + acc},
                [&](auto, auto fn, const check_dsp::Case &cs) { run(false, fn, cs); });
        }
    }
    // Five formats, two rounding modes and two slots.
    EXPECT_EQ(20, checked);
}

// A one-tap filter under accurate rounding passes the sample through: Y =
// 8 v + 4, so yuyv422 gives v back exactly.
TEST(PXScaleX86Packed, OneTapAccurateIsExact)
{
    std::unique_ptr<PXScaler, void (*)(void *)> c(
        static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler))), nx_free);
    std::vector<int16_t> luma(64), chroma(256);
    // Levels are stored times 128. At x = 10 the sample is 41 * 128 = 5248; times 4096 >> 16 that
    // is 328, plus 4 is 332, and >> 3 gives 41 back.
    for (int x = 0; x < 64; x++)
        luma[size_t(x)] = int16_t((x * 4 + 1) * 128);
    for (int x = 0; x < 32; x++) {
        chroma[size_t(x)] = int16_t((200 - x) * 128);
        chroma[size_t(128 + x)] = int16_t((20 + x) * 128);
    }
    // 256 bytes are 128 samples, where the loop above put V.
    c->uv_offx2 = 256;
    fill_records(c->simd_luma_coeffs, {luma.data()}, {4096}, true);
    fill_records(c->simd_chroma_coeffs, {chroma.data()}, {4096}, true);
    uint8_t out[2 * 40];
    pxs_vscale_packed_x_yuyv422_ar_mmxext(c.get(), nullptr, nullptr, 1, nullptr, nullptr, nullptr,
                                          1, nullptr, out, 40, 0);
    for (int x = 0; x < 40; x++) {
        EXPECT_EQ(x * 4 + 1, out[2 * x]) << x;
        EXPECT_EQ(x & 1 ? 20 + x / 2 : 200 - x / 2, out[2 * x + 1]) << x;
    }
}

// ---------------------------------------------------------- whole pictures

struct PictureCase {
    NXPixelFormat src, dst;
    int sw, sh, dw, dh;
    unsigned flags;
};

pxs_test::Picture scale_at(int cpu, const PictureCase &k, pxs_test::Picture &src, int threads = 1)
{
    // Forced for the rest of the function, because both the choice of functions at set-up and the
    // scaling itself must run under the same flags.
    check_dsp::ScopedCpuFlags force(cpu);
    pxs_test::Ctx c(pxs_alloc_context());
    pxs_test::Picture out(k.dw, k.dh, k.dst);
    c->src_w = k.sw;
    c->src_h = k.sh;
    c->src_format = k.src;
    c->dst_w = k.dw;
    c->dst_h = k.dh;
    c->dst_format = k.dst;
    c->flags = k.flags;
    c->threads = threads;
    EXPECT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    EXPECT_EQ(k.dh, pxs_test::scale_whole(c.get(), src, out));
    return out;
}

// Components of pixel x (the 5- and 6-bit fields of the 16-bit words).
std::vector<int> components(pxs_test::Picture &p, int x, int y)
{
    const uint8_t *row = p.data(0) + size_t(y) * size_t(p.stride[0]);
    if (p.fmt == NX_PIX_FMT_RGB565LE || p.fmt == NX_PIX_FMT_RGB555LE) {
        const int word = row[2 * x] | row[2 * x + 1] << 8;
        // Fields are compared singly, since one step of red would otherwise count as a difference
        // of 2048 in the whole word.
        if (p.fmt == NX_PIX_FMT_RGB565LE)
            return {word >> 11, (word >> 5) & 63, word & 31};
        return {(word >> 10) & 31, (word >> 5) & 31, word & 31};
    }
    const int bpp = bytes_per_pixel(p.fmt);
    return std::vector<int>(row + x * bpp, row + (x + 1) * bpp);
}

// Smooth planes whose filtered values stay inside 0 .. 255: the x86
// writers convert unclipped sums, the portable ones clip Y, U and V first,
// so overshoot at sharp edges would differ by design.
void smooth(pxs_test::Picture &p)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(p.fmt);
    for (int i = 0; i < 4 && p.data(i); i++) {
        const int sw = i == 1 || i == 2 ? d->log2_chroma_w : 0;
        const int sh = i == 1 || i == 2 ? d->log2_chroma_h : 0;
        // Negating around the shift rounds up, so a width of 333 has 167 chroma samples.
        const int w = -((-p.w) >> sw), h = -((-p.h) >> sh);
        // Luma and alpha rise from 20 and stay below 230, while U and V move in opposite
        // directions within 128 plus or minus 90.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p.data(i)[size_t(y) * size_t(p.stride[i]) + size_t(x)] =
                    uint8_t(i == 0 || i == 3 ? 20 + 210 * (x + y) / (w + h)
                                             : 128 + (i == 1 ? 90 : -90) * (2 * x - w) / w * (y + 1) / h);
    }
}

// How far the two roads may lie apart, in codes of the format (measured).
// yuyv422 has no colour stage: one code. The RGB stages differ by design:
// the portable tables round luma exactly (gray 100 -> 98) while the x86
// high-half products truncate, and the x86 chroma rounder pulls green
// 2 to 3 levels down at neutral chroma (100 -> 95); with chroma away from
// neutral up to 5 levels, which the 5- and 6-bit fields of the 16-bit
// formats round to 1 and 2 codes.
int tolerance(int fmt)
{
    switch (fmt) {
    case NX_PIX_FMT_YUYV422:
    case NX_PIX_FMT_RGB555LE: return 1;
    case NX_PIX_FMT_RGB565LE: return 2;
    default: return 5;
    }
}

TEST(PXScaleX86Packed, WholePicturesNearThePortableRoad)
{
    std::vector<PictureCase> cases;
    for (NXPixelFormat f : kFormats) {
        // Accurate RGBA keeps the portable writer on both roads, so those cases compare just the
        // stages before it.
        for (unsigned acc : {0u, unsigned(PXS_ACCURATE_RND)}) {
            // X taps, two-line (vertical 2x) and one-line (same height).
            cases.push_back({NX_PIX_FMT_YUV420P, f, 333, 101, 250, 77, PXS_BICUBIC | acc});
            cases.push_back({NX_PIX_FMT_YUV420P, f, 96, 40, 150, 80, PXS_BILINEAR | acc});
            cases.push_back({NX_PIX_FMT_YUV420P, f, 96, 40, 150, 40, PXS_BICUBIC | acc});
        }
    }
    // Sources with alpha add the alpha path: X taps for both four-byte formats, then the two-line
    // and one-line writers, which exist for BGRA alone.
    cases.push_back({NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, 333, 101, 250, 77, PXS_BICUBIC});
    cases.push_back({NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA, 333, 101, 250, 77, PXS_BICUBIC});
    cases.push_back({NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, 96, 40, 150, 80, PXS_BILINEAR});
    cases.push_back({NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, 96, 40, 150, 40, PXS_BICUBIC});
    for (const PictureCase &k : cases) {
        SCOPED_TRACE(std::string(nx_get_pix_fmt_name(k.src)) + " -> " + nx_get_pix_fmt_name(k.dst) +
                     " " + std::to_string(k.dw) + "x" + std::to_string(k.dh) + " flags " +
                     std::to_string(k.flags));
        pxs_test::Picture src(k.sw, k.sh, k.src);
        smooth(src);
        // MMX alone installs no member: the portable road on x86 filters.
        pxs_test::Picture want = scale_at(NX_CPU_FLAG_MMX, k, src);
        pxs_test::Picture got = scale_at(nx_get_cpu_flags(), k, src);
        int worst = 0;
        for (int y = 0; y < k.dh; y++)
            for (int x = 0; x < k.dw; x++) {
                // The largest difference over all components of the picture is kept, so one bad
                // pixel is enough to fail.
                const std::vector<int> a = components(want, x, y), b = components(got, x, y);
                for (size_t i = 0; i < a.size(); i++)
                    worst = std::max(worst, std::abs(a[i] - b[i]));
            }
        EXPECT_LE(worst, tolerance(k.dst));
        // The writers keep scratch in the context; slice threads each own
        // one, so eight threads give the picture of one.
        EXPECT_TRUE(got == scale_at(nx_get_cpu_flags(), k, src, 8));
    }
}

// ------------------------------------------------------------------ set-up

constexpr int kMmx = NX_CPU_FLAG_MMX;
// Each larger set contains the smaller one, as a processor of that level reports its features.
constexpr int kSse2 = kMmx | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kAvx2 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4 |
                      NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2;

// One row of the set-up test: the inputs up to code_usable, then the state expected after
// pxs_init_x86.
struct SetupCase {
    const char *what;
    int cpu;
    NXPixelFormat src, dst;
    unsigned flags;
    int code_usable;
    // Expected members (null: the portable one stays).
    PXPackedWriterX x;
    PXPackedWriter2 two;
    PXPackedWriter1 one;
    // The fast-bilinear slots: the x86 scalers, or null where the portable
    // ones were (else they stay as they were).
    bool fast, fast_null;
    int use_simd_vfilter;
};

TEST(PXScaleX86Packed, SetupInstallsPackedWritersAndFastBilinear)
{
    const NXPixelFormat yuv = NX_PIX_FMT_YUV420P;
    // Accurate rounding changes the X-tap writer but not the other two. Bit-exact output, full
    // horizontal chroma, a 16-bit target or a CPU without MMXEXT leave all three portable, yet the
    // vertical filter flag stays 1 for full chroma, so it is checked on its own.
    const SetupCase cases[] = {
        {"bgra", kSse2, yuv, NX_PIX_FMT_BGRA, 0, 0, pxs_vscale_packed_x_bgra_mmxext,
         pxs_vscale_packed_2_bgra_mmxext, pxs_vscale_packed_1_bgra_mmxext, false, false, 1},
        {"bgra accurate", kAvx2, yuv, NX_PIX_FMT_BGRA, PXS_ACCURATE_RND, 0,
         pxs_vscale_packed_x_bgra_ar_mmxext, pxs_vscale_packed_2_bgra_mmxext,
         pxs_vscale_packed_1_bgra_mmxext, false, false, 0},
        {"rgba: X taps only", kAvx2, yuv, NX_PIX_FMT_RGBA, 0, 0, pxs_vscale_packed_x_rgba_mmxext,
         nullptr, nullptr, false, false, 1},
        {"rgba accurate", kAvx2, yuv, NX_PIX_FMT_RGBA, PXS_ACCURATE_RND, 0, nullptr, nullptr,
         nullptr, false, false, 0},
        {"bgra bitexact", kAvx2, yuv, NX_PIX_FMT_BGRA, PXS_BITEXACT, 0, nullptr, nullptr, nullptr,
         false, false, 0},
        {"bgra full chroma", kAvx2, yuv, NX_PIX_FMT_BGRA, PXS_FULL_CHR_H_INT, 0, nullptr, nullptr,
         nullptr, false, false, 1},
        {"bgra without MMXEXT", kMmx, yuv, NX_PIX_FMT_BGRA, 0, 0, nullptr, nullptr, nullptr, false,
         false, 0},
        {"bgr24", kSse2, yuv, NX_PIX_FMT_BGR24, 0, 0, pxs_vscale_packed_x_bgr24_mmxext,
         pxs_vscale_packed_2_bgr24_mmxext, pxs_vscale_packed_1_bgr24_mmxext, false, false, 1},
        {"rgb565le accurate", kSse2, yuv, NX_PIX_FMT_RGB565LE, PXS_ACCURATE_RND, 0,
         pxs_vscale_packed_x_rgb565le_ar_mmxext, pxs_vscale_packed_2_rgb565le_mmxext,
         pxs_vscale_packed_1_rgb565le_mmxext, false, false, 0},
        {"rgb555le", kAvx2, yuv, NX_PIX_FMT_RGB555LE, 0, 0, pxs_vscale_packed_x_rgb555le_mmxext,
         pxs_vscale_packed_2_rgb555le_mmxext, pxs_vscale_packed_1_rgb555le_mmxext, false, false, 1},
        {"yuyv422", kAvx2, yuv, NX_PIX_FMT_YUYV422, 0, 0, pxs_vscale_packed_x_yuyv422_mmxext,
         pxs_vscale_packed_2_yuyv422_mmxext, pxs_vscale_packed_1_yuyv422_mmxext, false, false, 1},
        {"rgb48le: 16-bit", kAvx2, yuv, NX_PIX_FMT_RGB48LE, 0, 0, nullptr, nullptr, nullptr, false,
         false, 0},
        {"fast bilinear armed", kSse2, yuv, yuv, PXS_FAST_BILINEAR, 1, nullptr, nullptr, nullptr,
         true, false, 1},
        {"fast bilinear unusable on MMXEXT", kAvx2, yuv, yuv, PXS_FAST_BILINEAR, 0, nullptr,
         nullptr, nullptr, false, true, 1},
        {"fast bilinear without MMXEXT", kMmx, yuv, yuv, PXS_FAST_BILINEAR, 1, nullptr, nullptr,
         nullptr, false, false, 0},
        {"fast bilinear 10-bit source", kAvx2, NX_PIX_FMT_YUV420P10LE, yuv, PXS_FAST_BILINEAR, 1,
         nullptr, nullptr, nullptr, false, false, 1},
    };
    for (const SetupCase &k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<PXScaler, void (*)(void *)> ctx(
            static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler))), nx_free);
        PXScaler *c = ctx.get();
        c->src_format = k.src;
        c->dst_format = k.dst;
        c->flags = k.flags;
        // Shallower components count as 8 bits, such as the 5-bit fields of RGB565; deeper ones
        // keep their depth.
        c->src_component_bits = std::max(8, int(nx_pix_fmt_desc_get(k.src)->comp[0].depth));
        c->dst_component_bits = std::max(8, int(nx_pix_fmt_desc_get(k.dst)->comp[0].depth));
        c->hfilter_luma_size = c->hfilter_chroma_size = 4;
        c->can_use_generated_code = k.code_usable;
        {
            // With no CPU flags this call fills in portable functions, which the copy taken below
            // relies on.
            check_dsp::ScopedCpuFlags force(0);
            pxs_init_output_funcs(c, &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                                  &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                                  &c->write_any_x);
        }
        // As the portable set-up leaves them with fast_bilinear.
        const bool fast_flag = k.flags & PXS_FAST_BILINEAR;
        if (fast_flag) {
            c->hscale_fast_luma = pxs_hscale_fast_bilinear_luma;
            c->hscale_fast_chroma = pxs_hscale_fast_bilinear_chroma;
        }
        // Copied before the x86 set-up, so a null in the table can be checked as a pointer that
        // did not change.
        const PXScaler portable = *c;
        {
            check_dsp::ScopedCpuFlags force(k.cpu);
            pxs_init_x86(c);
        }
        EXPECT_EQ(k.x ? k.x : portable.write_packed_x, c->write_packed_x);
        EXPECT_EQ(k.two ? k.two : portable.write_packed_2, c->write_packed_2);
        EXPECT_EQ(k.one ? k.one : portable.write_packed_1, c->write_packed_1);
        EXPECT_EQ(k.use_simd_vfilter, c->use_simd_vfilter);
        // This query must agree with the X slot: true exactly when an x86 X-tap writer was
        // installed.
        EXPECT_EQ(k.x != nullptr, pxs_x86_packed_reads_records(c) != 0);
        // Three outcomes for the fast slots: the x86 pair when armed, the portable pair when left
        // alone, and null when set-up clears them or the fast flag was never given.
        PXFastBilinearLumaFn luma = nullptr;
        PXFastBilinearChromaFn chroma = nullptr;
        if (k.fast) {
            luma = pxs_hscale_fast_bilinear_luma_mmxext;
            chroma = pxs_hscale_fast_bilinear_chroma_mmxext;
        } else if (fast_flag && !k.fast_null) {
            luma = pxs_hscale_fast_bilinear_luma;
            chroma = pxs_hscale_fast_bilinear_chroma;
        }
        EXPECT_EQ(luma, c->hscale_fast_luma);
        EXPECT_EQ(chroma, c->hscale_fast_chroma);
    }
}

}  // namespace
