// 1-bit writers (monob: a set bit is light; monow: its complement). Luma
// is reduced to one bit by the 8x8 ordered pattern or, in error-diffusion
// mode, by diffusing each error to the right and to the line below through
// the context's first error line.
#include "libpxscale/output_sums.h"
#include "libpxscale/output_yuv.h"

namespace {

using namespace pxs_sums;

// Positions are computed in pairs (n = 2 * ceil(w / 2)): the lines hold
// element w for an odd width. Bits past n stay 0 before the complement.
template <bool White, typename Luma>
void mono_line(PXScaler *c, uint8_t *dst, int w, int y, Luma luma)
{
    if (w <= 0)
        return;
    const int n = 2 * ((w + 1) / 2);
    const int bytes = (w + 7) / 8;
    int32_t *err = c->dither == PXS_DITHER_ED ? c->dither_error[0] : nullptr;
    const uint8_t *d = pxs_dither_8x8_0to217[y & 7];
    int32_t e = 0;
    for (int b = 0; b < bytes; b++) {
        unsigned acc_bits = 0;
        for (int k = 0; k < 8; k++) {
            const int x = 8 * b + k;
            if (x >= n)
                break;
            const int32_t lum = luma(x);
            int bit;
            if (err) {
                const int32_t s = 7 * e + err[x] + 5 * err[x + 1] + 3 * err[x + 2];
                const int32_t acc = lum + ((s - 248) >> 4);
                err[x] = e;
                bit = acc > 127;
                e = acc - 220 * bit;
            } else {
                bit = lum + d[x & 7] > 233;
            }
            acc_bits |= unsigned(bit) << (7 - k);
        }
        dst[b] = uint8_t(White ? ~acc_bits : acc_bits);
    }
    if (err)
        err[n] = e;
}

template <bool White>
void mono_x(PXScaler *c, const int16_t *lf, const int16_t **ll, int ln, const int16_t *,
            const int16_t **, const int16_t **, int, const int16_t **, uint8_t *dst, int w, int y)
{
    // The clamp is decided per pair: a value whose partner has bit 8 set
    // is clamped too.
    mono_line<White>(c, dst, w, y, [&](int x) {
        const int32_t v = sra(xsum<false>(1u << 18, lf, ln, ll, x), 19);
        const int32_t o = sra(xsum<false>(1u << 18, lf, ln, ll, x ^ 1), 19);
        return ((v | o) & 256) ? clip8(v) : v;
    });
}

template <bool White>
void mono_2(PXScaler *c, const int16_t *ll[2], const int16_t *[2], const int16_t *[2],
            const int16_t *[2], uint8_t *dst, int w, int yw, int, int y)
{
    mono_line<White>(c, dst, w, y, [&](int x) { return blend(ll, x, yw); });
}

template <bool White>
void mono_1(PXScaler *c, const int16_t *ll, const int16_t *[2], const int16_t *[2],
            const int16_t *, uint8_t *dst, int w, int, int y)
{
    mono_line<White>(c, dst, w, y, [&](int x) { return (ll[x] + 64) >> 7; });
}

constexpr PXPackedWriterSet kMonow{mono_1<true>, mono_2<true>, mono_x<true>};
constexpr PXPackedWriterSet kMonob{mono_1<false>, mono_2<false>, mono_x<false>};

}  // namespace

const PXPackedWriterSet *pxs_mono_writers(int dst_format)
{
    return dst_format == NX_PIX_FMT_MONOW   ? &kMonow
           : dst_format == NX_PIX_FMT_MONOB ? &kMonob
                                            : nullptr;
}
