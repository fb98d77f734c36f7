// The polyphase filter bank: a windowed sinc (Blackman-Nuttall or Kaiser)
// or a cubic kernel, one row per phase, normalised by the gain of phase 0.
#include <cmath>
#include <memory>

#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/scoped.h"
#include "libnxutil/nxassert.h"
#include "libpxresample/pxresample_internal.h"

namespace {

// Quantises phase `row` into the bank; for an even phase count also writes
// its time reverse into row phases - row (in place for the middle row).
template <typename T>
void store_row(void *bank, int row, int phases, int taps_alloc, const double *tab, int tap_count,
               double scale, double norm)
{
    T *dst = static_cast<T *>(bank) + size_t(row) * size_t(taps_alloc);
    for (int i = 0; i < tap_count; i++) {
        // Dividing by phase 0's gain makes that row sum to scale before rounding.
        const double v = (tab[i] * scale) / norm;
        // Saturation matters at the top: a coefficient of 1.0 scales to 32768, which has no
        // int16_t value and becomes 32767.
        if constexpr (std::is_same_v<T, int16_t>) {
            const float r = rintf(float(v));
            dst[i] = r >= 32767.f ? int16_t(32767) : r <= -32768.f ? int16_t(-32768) : int16_t(r);
        } else if constexpr (std::is_same_v<T, int32_t>) {
            const double r = rint(v);
            dst[i] = r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : int32_t(r);
        } else {
            dst[i] = T(v);
        }
    }
    // For an odd count the builder computes each row itself, so there is nothing to mirror.
    if (phases % 2)
        return;
    // With an even tap count, tap n - 1 - i of the mirrored phase lies at the opposite distance
    // from the centre, and the kernel is symmetric. Row 0 lands in the extra row at index phases,
    // which the caller's fill_last_row then overwrites.
    T *mirror = static_cast<T *>(bank) + size_t(phases - row) * size_t(taps_alloc);
    for (int i = 0; i < tap_count; i++)
        mirror[tap_count - 1 - i] = dst[i];
}

}  // namespace

// Fills tap_count coefficients per row and leaves the padding up to taps_alloc as it was, so
// callers pass a zeroed bank. For even phase counts it needs room for phases + 1 rows.
int pxr_engine_build_filter(const PXResampleEngine *c, void *bank, int tap_count, int taps_alloc,
                            int phases, int scale, double bandwidth, double kaiser_beta,
                            int filter_type)
{
    constexpr double kPi = 3.141592653589793;
    // Mirroring halves the work: 160 phases need rows 0 to 80 computed, the rest being their
    // reverses.
    const int ph_nb = phases % 2 ? phases : phases / 2 + 1;
    NxMemPtr<double> tab(
        static_cast<double *>(nx_malloc_array(size_t(tap_count) + 1, sizeof(double))));
    NxMemPtr<double> sin_tab(
        static_cast<double *>(nx_malloc_array(size_t(ph_nb), sizeof(double))));
    NxMemPtr<double> arg(
        static_cast<double *>(nx_malloc_array(size_t(tap_count) + 1, sizeof(double))));
    if (!tab || !sin_tab || !arg)
        return NXERROR(ENOMEM);

    nx_assert0(tap_count == 1 || tap_count % 2 == 0);
    const int center = (tap_count - 1) / 2;
    double *const t_ = tab.get();
    double *const s_ = sin_tab.get();
    double *const a_ = arg.get();

    // At full bandwidth, neighbouring taps are exactly pi apart, so their sines differ in sign
    // alone. One sine per phase is enough, and the parity of center gives the sign at tap 0.
    if (bandwidth == 1.0)
        for (int ph = 0; ph < ph_nb; ph++)
            s_[ph] = sin(ph * kPi / phases) * (center & 1 ? 1 : -1);

    double norm = 0;
    for (int ph = 0; ph < ph_nb; ph++) {
        double s = bandwidth == 1.0 ? s_[ph] : 0;
        for (int i = 0; i < tap_count; i++) {
            // The tap's distance from the filter centre in input samples, shifted by the phase's
            // fraction of a sample.
            const double t = double(i - center) - double(ph) / phases;
            const double x = t * kPi * bandwidth;
            double y;
            // The limit of sin(x) / x, reached by the centre tap of phase 0, where the division
            // would be 0 / 0.
            if (x == 0) {
                y = 1.0;
            } else if (bandwidth == 1.0) {
                y = s / x;
            } else {
                y = sin(x) / x;
            }
            s = -s;
            switch (filter_type) {
            // Replaces the sinc altogether. The two pieces meet at 0 for u = 1, and the outer one
            // returns to 0 at u = 2, beyond which the kernel is zero.
            case 0: {  // cubic
                const double tb = t * bandwidth;
                const double u = fabs(tb);
                const double u3 = tb * tb * u;
                if (u < 1)
                    y = ((1 - (u * 3) * u) + ((u + u) * u) * u) + (u3 - u * u) * (-0.5);
                else if (u < 2)
                    y = (((u * 8 - 4) - (u * 5) * u) + u3) * (-0.5);
                else
                    y = 0.0;
                break;
            }
            case 1: {  // Blackman-Nuttall
                // x carries the bandwidth, so dividing it out leaves w = 2 * pi * t / tap_count.
                // One cosine then yields those of 2w and 3w through multiple-angle identities, and
                // the window is 1 at the centre.
                const double w = (2.0 * x) / (tap_count * bandwidth);
                const double cw = -cos(w);
                y *= (((cw + cw) * cw - 1) * 0.1365995 + (0.3635819 - cw * 0.4891775)) +
                     (cw * 3 - ((cw * 4) * cw) * cw) * 0.0106411;
                break;
            }
            case 2: {  // Kaiser: the window is applied below
                const double w = (2.0 * x) / ((tap_count * bandwidth) * kPi);
                const double q = 1 - w * w;
                // Taps at or past the window's edge would give a negative root, so the argument is
                // held at 0 there.
                a_[i] = q > 0 ? sqrt(q) * kaiser_beta : 0.0;
                break;
            }
            default:
                nx_assert0(0);
            }
            t_[i] = y;
        }
        // In a loop of their own the window's calls overlap one another.
        if (filter_type == 2)
            for (int i = 0; i < tap_count; i++)
                t_[i] *= nx_bessel_i0(a_[i]);
        // Phase 0 must come first, because its sum divides each row stored after this point. The
        // other rows are not normalised on their own, so their sums may differ slightly.
        if (ph == 0)
            for (int i = 0; i < tap_count; i++)
                norm += t_[i];

        switch (c->sample_fmt) {
        case NX_SAMPLE_FMT_S16P: store_row<int16_t>(bank, ph, phases, taps_alloc, t_, tap_count, scale, norm); break;
        case NX_SAMPLE_FMT_S32P: store_row<int32_t>(bank, ph, phases, taps_alloc, t_, tap_count, scale, norm); break;
        case NX_SAMPLE_FMT_FLTP: store_row<float>(bank, ph, phases, taps_alloc, t_, tap_count, scale, norm); break;
        case NX_SAMPLE_FMT_DBLP: store_row<double>(bank, ph, phases, taps_alloc, t_, tap_count, scale, norm); break;
        default: break;
        }
    }
    return 0;
}
