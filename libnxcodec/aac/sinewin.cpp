// Sine window generator and the power-of-two windows built on demand.
#include "libnxcodec/aac/sinewin.h"

#include <cmath>
#include <mutex>

#include "libnxutil/nxassert.h"

// Holds the sine windows for the power-of-two sizes 32 to 8192 and fills them on demand. A window
// contains zeros until its size has been requested, so the once-only builder must run before the
// window is read.
alignas(64) float kr_sine_window_32[32];
alignas(64) float kr_sine_window_64[64];
alignas(64) float kr_sine_window_128[128];
alignas(64) float kr_sine_window_256[256];
alignas(64) float kr_sine_window_512[512];
alignas(64) float kr_sine_window_1024[1024];
alignas(64) float kr_sine_window_2048[2048];
alignas(64) float kr_sine_window_4096[4096];
alignas(64) float kr_sine_window_8192[8192];

float *const kr_sine_windows[14] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    kr_sine_window_32, kr_sine_window_64, kr_sine_window_128, kr_sine_window_256,
    kr_sine_window_512, kr_sine_window_1024, kr_sine_window_2048, kr_sine_window_4096,
    kr_sine_window_8192,
};

// The angle is computed in double before the sine. Entries i and n - 1 - i have angles adding up
// to pi/2, so their squares sum to 1 apart from rounding.
void kr_sine_window_init(float *window, int n)
{
    for (int i = 0; i < n; i++)
        window[i] = sinf(static_cast<float>((i + 0.5) * (M_PI / (2.0 * n))));
}

void kr_sine_window_init_once(int index)
{
    nx_assert0(index >= 5 && index <= 13);
    // One flag per size, index 5 using flag 0 and index 13 flag 8, so concurrent first requests
    // build a window once.
    static std::once_flag once[9];
    std::call_once(once[index - 5],
                   [index] { kr_sine_window_init(kr_sine_windows[index], 1 << index); });
}
