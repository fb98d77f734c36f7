// Packed-output vertical writers with their own YUV-to-RGB arithmetic:
// the X-tap writers over the record arrays (16-bit high-half sums, or
// 32-bit pair sums under accurate rounding), the two-line and the one-line
// writers. Eight pixels per step; a last partial step is built in a local
// block and only the pixels up to the width are copied out, so no write
// passes the row.
#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/scale_x86.h"

namespace {

// For the RGB formats the name gives the order of the components, from the first byte in memory
// for Bgra, Rgba and Bgr24, and from the highest bits of the 16-bit word for Rgb565 and Rgb555.
enum class Fmt { Bgra, Rgba, Bgr24, Rgb565, Rgb555, Yuyv };

constexpr int bytes_per_pixel(Fmt f)
{
    // Yuyv falls into the 2-byte case with the 16-bit RGB formats: a pixel holds its own Y and one
    // of the two chroma bytes it shares with its neighbour.
    return f == Fmt::Bgra || f == Fmt::Rgba ? 4 : f == Fmt::Bgr24 ? 3 : 2;
}

constexpr bool has_alpha(Fmt f)
{
    return f == Fmt::Bgra || f == Fmt::Rgba;
}

// Every packed writer reads at most 7 luma and 3 chroma samples past the
// width from the intermediate lines.
static_assert(7 * 2 <= kPxsLinePadBytes, "packed writers' read overrun");

// Dither for components cut to five bits, one row per line parity. The values stay below 8, the
// step lost with three low bits, and the pattern repeats every two pixels, so the same row fits
// each step of eight.
constexpr uint8_t kDither8[2][8] = {{2, 6, 2, 6, 2, 6, 2, 6}, {4, 0, 4, 0, 4, 0, 4, 0}};
// The finer counterpart for components cut to six bits, where the lost step is 4 and the values
// therefore run from 0 to 3.
constexpr uint8_t kDither4[2][8] = {{3, 1, 3, 1, 3, 1, 3, 1}, {0, 2, 0, 2, 0, 2, 0, 2}};

inline __m128i load8(const void *p)
{
    // Loads 8 bytes and zeroes the upper half; no alignment is needed.
    return _mm_loadl_epi64(static_cast<const __m128i *>(p));
}

inline __m128i load16(const void *p)
{
    // The unaligned load is needed because callers pass a line pointer plus a pixel offset.
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

inline int16_t lane0(uint64_t lanes)
{
    // The low 16 bits are taken as a signed number, so a negative coefficient stays negative when
    // it is spread over the lanes.
    return int16_t(lanes & 0xFFFF);
}

// The colour coefficients and dither rows of one line.
struct Colour {
    // uv_off, br and g follow the lane order of Step::uv: lanes 0-3 act on U and lanes 4-7 on V.
    // In br that makes the low half U's share of blue and the high half V's share of red.
    __m128i y_off, y_coeff, uv_off, br, g;
    __m128i dither_r, dither_g, dither_b;
};

template <Fmt F>
Colour colour_of(const PXScaler *c, int y)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    Colour k;
    k.y_off = _mm_set1_epi16(lane0(t.simd_y_offset));
    k.y_coeff = _mm_set1_epi16(lane0(t.simd_y_scale));
    const int16_t uo = lane0(t.simd_u_offset), vo = lane0(t.simd_v_offset);
    const int16_t ub = lane0(t.simd_u_to_b), vr = lane0(t.simd_v_to_r);
    const int16_t ug = lane0(t.simd_u_to_g), vg = lane0(t.simd_v_to_g);
    // This split must match uv_of, which puts four U samples below four V samples; a different
    // order would apply U's coefficients to V.
    k.uv_off = _mm_setr_epi16(uo, uo, uo, uo, vo, vo, vo, vo);
    k.br = _mm_setr_epi16(ub, ub, ub, ub, vr, vr, vr, vr);
    k.g = _mm_setr_epi16(ug, ug, ug, ug, vg, vg, vg, vg);
    k.dither_b = load8(kDither8[y & 1]);
    // Green keeps six bits in rgb565 and five in rgb555, so in rgb555 it uses the same coarse row
    // as blue.
    k.dither_g = load8(F == Fmt::Rgb555 ? kDither8[y & 1] : kDither4[y & 1]);
    // Red takes the row of the other parity, so red and blue are not raised together: on an even
    // line the first two pixels add 2 and 6 to blue but 4 and 0 to red.
    k.dither_r = load8(kDither8[(y + 1) & 1]);
    return k;
}

// One step's values: Y of 8 pixels, U of 4 in lanes 0-3 and V of 4 in
// lanes 4-7 (in 1/8 of a level for RGB, in levels for yuyv422), alpha as
// 16-bit lanes already in 0 .. 255.
struct Step {
    // The lane a is read by pack for the two formats with alpha; for the others its value has no
    // effect.
    __m128i y, uv, a;
};

// Colour conversion and packing of 8 pixels into out (4, 3 or 2 bytes each).
template <Fmt F>
void pack(const Colour &k, const Step &s, uint8_t *out)
{
    if constexpr (F == Fmt::Yuyv) {
        // Yuyv does no colour arithmetic: the samples must already be whole levels, and the pack
        // just clamps them to bytes.
        const __m128i y8 = _mm_packus_epi16(s.y, s.y);
        const __m128i uv8 = _mm_packus_epi16(s.uv, s.uv);  // U0..U3 V0..V3
        // Shifting by four bytes brings V0 under U0, which gives U0 V0 U1 V1 and so on.
        // Interleaving that with luma yields Y0 U0 Y1 V0, 16 bytes in total.
        const __m128i inter = _mm_unpacklo_epi8(uv8, _mm_srli_si128(uv8, 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(y8, inter));
        return;
    } else {
        // The offset is removed before scaling, and the high half of the product brings the
        // eighths down to output levels.
        const __m128i yy = _mm_mulhi_epi16(_mm_sub_epi16(s.y, k.y_off), k.y_coeff);
        const __m128i uv = _mm_sub_epi16(s.uv, k.uv_off);
        const __m128i br = _mm_mulhi_epi16(uv, k.br);
        __m128i g = _mm_mulhi_epi16(uv, k.g);
        // Adds V's share of green, from lanes 4-7, onto U's share in lanes 0-3. The upper lanes
        // are left with a partial sum, which is harmless because just the low four are used below.
        g = _mm_add_epi16(g, _mm_srli_si128(g, 8));
        // Unpacking a register with itself doubles each chroma result, so pixels 2j and 2j + 1 get
        // the same one. The low half of br feeds blue and the high half, on the next line, feeds
        // red.
        const __m128i b16 = _mm_add_epi16(yy, _mm_unpacklo_epi16(br, br));
        const __m128i r16 = _mm_add_epi16(yy, _mm_unpackhi_epi16(br, br));
        const __m128i g16 = _mm_add_epi16(yy, _mm_unpacklo_epi16(g, g));
        // The sums are still signed here and may lie below 0 or above 255; the unsigned pack
        // clamps them.
        __m128i b = _mm_packus_epi16(b16, b16), gg = _mm_packus_epi16(g16, g16),
                r = _mm_packus_epi16(r16, r16);
        if constexpr (F == Fmt::Bgra || F == Fmt::Rgba) {
            const __m128i a = _mm_packus_epi16(s.a, s.a);
            // Bgra and Rgba differ just in which of blue and red comes first; green and alpha keep
            // the second and fourth byte.
            const __m128i first = F == Fmt::Bgra ? b : r, third = F == Fmt::Bgra ? r : b;
            const __m128i lo = _mm_unpacklo_epi8(first, gg), hi = _mm_unpacklo_epi8(third, a);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(lo, hi));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(lo, hi));
        } else if constexpr (F == Fmt::Bgr24) {
            const __m128i bg = _mm_unpacklo_epi8(b, gg);
            const __m128i r0 = _mm_unpacklo_epi8(r, _mm_setzero_si128());
            // Pixels as B G R 0 words, then three bytes each: two pixels
            // per 64-bit lane first, then the four six-byte runs end to end.
            const __m128i even = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
            auto pairs = [&](__m128i p) {
                return _mm_or_si128(_mm_and_si128(p, even),
                                    _mm_srli_epi64(_mm_andnot_si128(even, p), 8));
            };
            // t0 holds pixels 0-3 and t1 pixels 4-7, each as two six-byte runs starting at bytes 0
            // and 8.
            const __m128i t0 = pairs(_mm_unpacklo_epi16(bg, r0));
            const __m128i t1 = pairs(_mm_unpackhi_epi16(bg, r0));
            const __m128i low = _mm_set_epi32(0, 0, -1, -1);
            // Bytes 0-5 come from the first run of t0, bytes 6-11 from its second run moved down
            // by two, and bytes 12-15 from the first four bytes of t1.
            const __m128i first = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(t0, low), _mm_srli_si128(_mm_andnot_si128(low, t0), 2)),
                _mm_slli_si128(t1, 12));
            // The remaining eight bytes: bytes 4 and 5 of t1, then its second run. The zeros at
            // bytes 6 and 7 of t1 land on the first two places, so the OR leaves these intact.
            const __m128i second =
                _mm_or_si128(_mm_and_si128(_mm_srli_si128(t1, 4), _mm_cvtsi32_si128(0xFFFF)),
                             _mm_srli_si128(t1, 6));
            // 16 + 8 bytes are written, exactly eight pixels of three bytes. A full 16-byte second
            // store would pass the end of the row on its last whole step.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), first);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), second);
        } else {
            // The dither is added with saturation and before the low bits are cut off: 253 + 6
            // stays at 255, where a wrapping add would turn a bright pixel dark. The bytes are
            // then widened to words for the shifts.
            b = _mm_unpacklo_epi8(_mm_adds_epu8(b, k.dither_b), _mm_setzero_si128());
            gg = _mm_unpacklo_epi8(_mm_adds_epu8(gg, k.dither_g), _mm_setzero_si128());
            r = _mm_unpacklo_epi8(_mm_adds_epu8(r, k.dither_r), _mm_setzero_si128());
            const __m128i f8 = _mm_set1_epi16(0xF8);
            __m128i w;
            // Red lands in bits 11-15, green in 5-10 and blue in 0-4. For example r = 255, g =
            // 128, b = 16 gives 0xF800 | 0x0400 | 0x0002 = 0xFC02. In the rgb555 branch red and
            // green sit one bit lower, green loses a bit, and bit 15 stays 0.
            if constexpr (F == Fmt::Rgb565)
                w = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, f8), 8),
                                              _mm_slli_epi16(_mm_and_si128(gg, _mm_set1_epi16(0xFC)), 3)),
                                 _mm_srli_epi16(b, 3));
            else
                w = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, f8), 7),
                                              _mm_slli_epi16(_mm_and_si128(gg, f8), 2)),
                                 _mm_srli_epi16(b, 3));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), w);
        }
    }
}

// Runs step(x) for x = 0, 8, ... below w and packs each into the row; the
// last partial step goes through a local block.
template <Fmt F, typename StepFn>
void write_row(const Colour &k, uint8_t *dst, int w, StepFn &&step)
{
    constexpr int bpp = bytes_per_pixel(F);
    int x = 0;
    for (; x + 8 <= w; x += 8)
        pack<F>(k, step(x), dst + x * bpp);
    // With w = 10 the loop ends at x = 8 and two pixels are copied from the block. step(x) still
    // reads a full step of samples, which is why the intermediate lines need padding behind the
    // width.
    if (x < w) {
        // 32 bytes hold the largest step, eight pixels of four bytes.
        alignas(16) uint8_t tail[32];
        pack<F>(k, step(x), tail);
        std::memcpy(dst + x * bpp, tail, size_t(w - x) * bpp);
    }
}

inline __m128i uv_of(const int16_t *u, const int16_t *v, int k)
{
    // Four U samples go to lanes 0-3 and four V samples to lanes 4-7, so one register carries the
    // chroma of eight pixels.
    return _mm_unpacklo_epi64(load8(u + k), load8(v + k));
}

const uint8_t *v_line(const int16_t *u, const PXScaler *c)
{
    // The records hold just the U line; V lies at a fixed distance behind it. The offset counts
    // bytes, hence the cast before the addition.
    return reinterpret_cast<const uint8_t *>(u) + c->uv_offx2;
}

// ------------------------------------------------------------ X taps

const PXVRecord *records(const int32_t *array)
{
    // The array is read as records up to one whose line is null, so the caller must have written
    // that end mark.
    return reinterpret_cast<const PXVRecord *>(array);
}

// v_rounder plus the high halves of sample x coefficient over the records.
inline __m128i sum_x(const PXVRecord *r, int x)
{
    // The 4 is half of the 8 that a later >> 3 divides by, so that shift rounds to nearest. A
    // single line with sample 12800 and coefficient 4096 gives 800 + 4 = 804, and 804 >> 3 = 100.
    __m128i acc = _mm_set1_epi16(4);
    for (; r->line; r++)
        acc = _mm_add_epi16(acc, _mm_mulhi_epi16(load16(r->line + x), _mm_set1_epi16(r->coeff[0])));
    return acc;
}

inline __m128i sum_x_uv(const PXVRecord *r, int k, const PXScaler *c)
{
    __m128i acc = _mm_set1_epi16(4);
    for (; r->line; r++) {
        // The V line is derived from each record's own U line, so every chroma line must keep the
        // same distance between its two halves.
        const auto *v = reinterpret_cast<const int16_t *>(v_line(r->line, c));
        acc = _mm_add_epi16(acc, _mm_mulhi_epi16(uv_of(r->line, v, k), _mm_set1_epi16(r->coeff[0])));
    }
    return acc;
}

inline __m128i alpha_bytes(__m128i a8ths)
{
    // >> 3, then within 0 .. 255 (the pack saturates again, to the same).
    const __m128i a = _mm_srai_epi16(a8ths, 3);
    // Packing clamps to 0 .. 255 and unpacking with zero returns to 16-bit lanes, the form Step::a
    // needs.
    return _mm_unpacklo_epi8(_mm_packus_epi16(a, a), _mm_setzero_si128());
}

template <Fmt F>
void packed_x(PXScaler *c, uint8_t *dst, int w, int y)
{
    const Colour k = colour_of<F>(c, y);
    const PXVRecord *lr = records(c->simd_luma_coeffs), *cr = records(c->simd_chroma_coeffs);
    const PXVRecord *ar = records(c->simd_alpha_coeffs);
    // Without needs_alpha the alpha records are not read, and the pixels keep the opaque 255 set
    // below.
    const bool alpha = has_alpha(F) && c->needs_alpha;
    write_row<F>(k, dst, w, [&](int x) {
        // x is a multiple of 8, so x / 2 is exact and points at the first of the four chroma
        // samples for these pixels.
        Step s{sum_x(lr, x), sum_x_uv(cr, x / 2, c), _mm_set1_epi16(255)};
        if (alpha)
            s.a = alpha_bytes(sum_x(ar, x));
        // pack has no scaling step for yuyv, so the eighths become whole levels here. The RGB
        // formats must keep them, since their offsets are in the same unit.
        if constexpr (F == Fmt::Yuyv) {
            s.y = _mm_srai_epi16(s.y, 3);
            s.uv = _mm_srai_epi16(s.uv, 3);
        }
        return s;
    });
}

// Accurate rounding: 24-byte records of a line pair and their two
// coefficients; 32-bit pair sums, >> 16, saturated, plus v_rounder.
struct PairRecord {
    // A null l0 ends the list. l1 is not tested, so it has to be a readable line in every record
    // before the end.
    const int16_t *l0, *l1;
    // cc packs two signed 16-bit coefficients, the low half for l0 and the high half for l1. The
    // sums use cc and not cc_again.
    int32_t cc, cc_again;
};
static_assert(sizeof(PairRecord) == 24, "pair records are 24 bytes");

inline __m128i finish_pairs(__m128i lo, __m128i hi)
{
    // The shift comes once, after all taps are summed, so fractions are not lost tap by tap: two
    // products of 40000 give 80000 >> 16 = 1, while their separate high halves would both be 0.
    const __m128i s = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
    return _mm_add_epi16(s, _mm_set1_epi16(4));
}

inline __m128i sum_pairs(const PairRecord *r, int x)
{
    __m128i lo = _mm_setzero_si128(), hi = lo;
    for (; r->l0; r++) {
        // Interleaving a and b puts a sample of each line into every 32-bit lane, so the
        // multiply-add with cc yields a x low + b x high. lo covers pixels 0-3 and hi pixels 4-7,
        // the order finish_pairs packs them in.
        const __m128i a = load16(r->l0 + x), b = load16(r->l1 + x), cc = _mm_set1_epi32(r->cc);
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), cc));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), cc));
    }
    return finish_pairs(lo, hi);
}

// U in lanes 0-3, V in lanes 4-7, as sum_pairs gives them.
inline __m128i sum_pairs_uv(const PairRecord *r, int k, const PXScaler *c)
{
    __m128i lo = _mm_setzero_si128(), hi = lo;
    for (; r->l0; r++) {
        const __m128i a = uv_of(r->l0, reinterpret_cast<const int16_t *>(v_line(r->l0, c)), k);
        const __m128i b = uv_of(r->l1, reinterpret_cast<const int16_t *>(v_line(r->l1, c)), k);
        const __m128i cc = _mm_set1_epi32(r->cc);
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), cc));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), cc));
    }
    return finish_pairs(lo, hi);
}

template <Fmt F>
void packed_x_ar(PXScaler *c, uint8_t *dst, int w, int y)
{
    const Colour k = colour_of<F>(c, y);
    // These are the same context fields that packed_x reads as PXVRecord. The arrays must have
    // been filled in the pair layout before this writer is called.
    const auto *lr = reinterpret_cast<const PairRecord *>(c->simd_luma_coeffs);
    const auto *cr = reinterpret_cast<const PairRecord *>(c->simd_chroma_coeffs);
    const auto *ar = reinterpret_cast<const PairRecord *>(c->simd_alpha_coeffs);
    const bool alpha = has_alpha(F) && c->needs_alpha;
    write_row<F>(k, dst, w, [&](int x) {
        Step s{sum_pairs(lr, x), sum_pairs_uv(cr, x / 2, c), _mm_set1_epi16(255)};
        if (alpha)
            s.a = alpha_bytes(sum_pairs(ar, x));
        if constexpr (F == Fmt::Yuyv) {
            s.y = _mm_srai_epi16(s.y, 3);
            s.uv = _mm_srai_epi16(s.uv, 3);
        }
        return s;
    });
}

// ------------------------------------------------------- two and one line

// The weight of line 0 as the caller leaves it in the first record's lanes.
inline int16_t first_weight(const int32_t *array)
{
    // Word 2 starts at byte 8 of the array; its low half is taken as a signed weight.
    return int16_t(array[2] & 0xFFFF);
}

// (line1 >> shift) + high16((line0 - line1) x weight).
inline __m128i blend(__m128i l0, __m128i l1, __m128i wt, int shift)
{
    return _mm_add_epi16(_mm_srai_epi16(l1, shift), _mm_mulhi_epi16(_mm_sub_epi16(l0, l1), wt));
}

template <Fmt F>
void packed_2(PXScaler *c, const int16_t *lum[2], const int16_t *u[2], const int16_t *v[2],
              const int16_t *alp[2], uint8_t *dst, int w, int y)
{
    const Colour k = colour_of<F>(c, y);
    const bool yuyv = F == Fmt::Yuyv;
    // yuyv422 works in whole levels: weights / 8 and shifts by 7.
    const int shift = yuyv ? 7 : 4;
    // The division by 8 keeps weight and shift in step: 4096 >> 3 = 512, and 512 / 65536 equals
    // the 1 / 128 of a shift by 7.
    const __m128i wl = _mm_set1_epi16(int16_t(first_weight(c->simd_luma_coeffs) >> (yuyv ? 3 : 0)));
    const __m128i wc = _mm_set1_epi16(int16_t(first_weight(c->simd_chroma_coeffs) >> (yuyv ? 3 : 0)));
    // alp may be null, in which case the pixels stay opaque whatever needs_alpha says.
    const bool alpha = has_alpha(F) && c->needs_alpha && alp;
    write_row<F>(k, dst, w, [&](int x) {
        Step s{blend(load16(lum[0] + x), load16(lum[1] + x), wl, shift),
               blend(uv_of(u[0], v[0], x / 2), uv_of(u[1], v[1], x / 2), wc, shift),
               _mm_set1_epi16(255)};
        // Alpha shares the luma weight. It can use the fixed shift of 4 because formats with alpha
        // never take the yuyv scaling of wl.
        if (alpha)
            s.a = alpha_bytes(blend(load16(alp[0] + x), load16(alp[1] + x), wl, 4));
        return s;
    });
}

template <Fmt F>
void packed_1(PXScaler *c, const int16_t *lum, const int16_t *u[2], const int16_t *v[2],
              const int16_t *alp, uint8_t *dst, int w, int uv_weight, int y)
{
    const Colour k = colour_of<F>(c, y);
    const int shift = F == Fmt::Yuyv ? 7 : 4;
    const bool both = uv_weight > 2047;
    const bool alpha = has_alpha(F) && c->needs_alpha && alp;
    write_row<F>(k, dst, w, [&](int x) {
        const __m128i uv0 = uv_of(u[0], v[0], x / 2);
        // The extra bit of shift halves the sum. It is a logical shift because two non-negative
        // samples can pass 32767: 20000 + 20000 = 40000, and 40000 >> 5 = 1250, the same as 20000
        // >> 4.
        Step s{_mm_srai_epi16(load16(lum + x), shift),
               both ? _mm_srli_epi16(_mm_add_epi16(uv0, uv_of(u[1], v[1], x / 2)), shift + 1)
                    : _mm_srai_epi16(uv0, shift),
               _mm_set1_epi16(255)};
        if (alpha) {
            // Alpha goes straight to whole levels with a shift by 7, so alpha_bytes, which expects
            // eighths, is not used here.
            const __m128i a = _mm_srai_epi16(load16(alp + x), 7);
            s.a = _mm_unpacklo_epi8(_mm_packus_epi16(a, a), _mm_setzero_si128());
        }
        return s;
    });
}

}  // namespace

// The unnamed parameters are ignored. The X-tap writers take lines and coefficients from the
// context's record arrays, and the two-line writer takes its weights from there too, so those
// arrays must be set up for the line before the call. y matters just for the parity of the dither
// rows.
#define PXS_PACKED_MEMBERS(name, F)                                                               \
    void pxs_vscale_packed_x_##name##_mmxext(PXScaler *c, const int16_t *, const int16_t **, int,  \
                                             const int16_t *, const int16_t **, const int16_t **,  \
                                             int, const int16_t **, uint8_t *dst, int w, int y)    \
    {                                                                                             \
        packed_x<F>(c, dst, w, y);                                                                \
    }                                                                                             \
    void pxs_vscale_packed_2_##name##_mmxext(PXScaler *c, const int16_t *lum[2],                  \
                                             const int16_t *u[2], const int16_t *v[2],            \
                                             const int16_t *alp[2], uint8_t *dst, int w, int,     \
                                             int, int y)                                          \
    {                                                                                             \
        packed_2<F>(c, lum, u, v, alp, dst, w, y);                                                \
    }                                                                                             \
    void pxs_vscale_packed_1_##name##_mmxext(PXScaler *c, const int16_t *lum, const int16_t *u[2], \
                                             const int16_t *v[2], const int16_t *alp,             \
                                             uint8_t *dst, int w, int uv_weight, int y)           \
    {                                                                                             \
        packed_1<F>(c, lum, u, v, alp, dst, w, uv_weight, y);                                     \
    }                                                                                             \
    void pxs_vscale_packed_x_##name##_ar_mmxext(PXScaler *c, const int16_t *, const int16_t **,   \
                                                int, const int16_t *, const int16_t **,           \
                                                const int16_t **, int, const int16_t **,          \
                                                uint8_t *dst, int w, int y)                       \
    {                                                                                             \
        packed_x_ar<F>(c, dst, w, y);                                                             \
    }

PXS_PACKED_MEMBERS(bgra, Fmt::Bgra)
PXS_PACKED_MEMBERS(bgr24, Fmt::Bgr24)
PXS_PACKED_MEMBERS(rgb565le, Fmt::Rgb565)
PXS_PACKED_MEMBERS(rgb555le, Fmt::Rgb555)
PXS_PACKED_MEMBERS(yuyv422, Fmt::Yuyv)
#undef PXS_PACKED_MEMBERS

// rgba has only the plain X-tap writer.
void pxs_vscale_packed_x_rgba_mmxext(PXScaler *c, const int16_t *, const int16_t **, int,
                                     const int16_t *, const int16_t **, const int16_t **, int,
                                     const int16_t **, uint8_t *dst, int w, int y)
{
    packed_x<Fmt::Rgba>(c, dst, w, y);
}
