// Kaiser-Bessel-derived window generator.
#include "libnxcodec/aac/kbdwin.h"

#include <cmath>

#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"

namespace {
// Builds a window in two passes: one tabulates half of a symmetric Bessel kernel and totals it,
// the next takes square roots of the normalised running sum. The float and fixed entry points
// differ only in the output left null.
constexpr int kMaxWindow = 1024;
}

void kr_kbd_window_init(float *float_window, int32_t *int_window, float alpha, int n)
{
    nx_assert0(n <= kMaxWindow);
    double t[kMaxWindow / 2 + 1];
    const double a = static_cast<double>(alpha) * M_PI / n;
    const double a2 = 4 * a * a;
    double scale = 0;
    for (int i = 0; i <= n / 2; i++) {
        t[i] = nx_bessel_i0(sqrt(a2 * i * (n - i)));
        scale += t[i] * ((i && i < n / 2) ? 2 : 1);
    }
    // The added 1 is I0(0), the kernel's end point at index n, so the running sum cannot pass the
    // total.
    scale = 1.0 / (scale + 1);
    double sum = 0;
    for (int i = 0; i < n; i++) {
        sum += t[i <= n / 2 ? i : n - i];
        const double w = sqrt(sum * scale);
        if (float_window)
            float_window[i] = static_cast<float>(w);
        else
            int_window[i] = static_cast<int32_t>(lrint(w * 2147483647.0));
    }
}

void kr_kbd_window_init_float(float *window, float alpha, int n)
{
    kr_kbd_window_init(window, nullptr, alpha, n);
}

void kr_kbd_window_init_fixed(int32_t *window, float alpha, int n)
{
    kr_kbd_window_init(nullptr, window, alpha, n);
}
