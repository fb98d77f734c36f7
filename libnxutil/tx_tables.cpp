// Shared single-precision transform tables, each filled once per process
// under its own once-guard.
#include "libnxutil/tx_tables.h"

#include <pthread.h>

#include <array>
#include <cmath>
#include <utility>

alignas(64) float kr_tx_cos_8_float[8 / 4 + 1];
alignas(64) float kr_tx_cos_16_float[16 / 4 + 1];
alignas(64) float kr_tx_cos_32_float[32 / 4 + 1];
alignas(64) float kr_tx_cos_64_float[64 / 4 + 1];
alignas(64) float kr_tx_cos_128_float[128 / 4 + 1];
alignas(64) float kr_tx_cos_256_float[256 / 4 + 1];
alignas(64) float kr_tx_cos_512_float[512 / 4 + 1];
alignas(64) float kr_tx_cos_1024_float[1024 / 4 + 1];
alignas(64) float kr_tx_cos_2048_float[2048 / 4 + 1];
alignas(64) float kr_tx_cos_4096_float[4096 / 4 + 1];
alignas(64) float kr_tx_cos_8192_float[8192 / 4 + 1];
alignas(64) float kr_tx_cos_16384_float[16384 / 4 + 1];
alignas(64) float kr_tx_cos_32768_float[32768 / 4 + 1];
alignas(64) float kr_tx_cos_65536_float[65536 / 4 + 1];
alignas(64) float kr_tx_cos_131072_float[131072 / 4 + 1];

alignas(64) float kr_tx_tab_fft5_fft3_float[12];
alignas(64) float kr_tx_tab_fft7_float[6];
alignas(64) float kr_tx_tab_fft9_float[8];

namespace {

constexpr int kNbCosTabs = 15;

} // namespace

float *const kr_tx_cos_tabs_float[15] = {
    kr_tx_cos_8_float,     kr_tx_cos_16_float,    kr_tx_cos_32_float,
    kr_tx_cos_64_float,    kr_tx_cos_128_float,   kr_tx_cos_256_float,
    kr_tx_cos_512_float,   kr_tx_cos_1024_float,  kr_tx_cos_2048_float,
    kr_tx_cos_4096_float,  kr_tx_cos_8192_float,  kr_tx_cos_16384_float,
    kr_tx_cos_32768_float, kr_tx_cos_65536_float, kr_tx_cos_131072_float,
};

namespace {

void fill_cos(int index)
{
    const int n = 8 << index;
    float *tab = kr_tx_cos_tabs_float[index];
    const double freq = 2.0 * M_PI / n;
    for (int i = 0; i < n / 4; i++)
        tab[i] = static_cast<float>(cos(i * freq));
    tab[n / 4] = 0.0f;
}

// pthread_once takes a plain function: one per table.
template <int Index> void fill_cos_once()
{
    fill_cos(Index);
}

template <int... I> constexpr auto make_cos_fills(std::integer_sequence<int, I...>)
{
    return std::array<void (*)(), sizeof...(I)>{fill_cos_once<I>...};
}

const auto cos_fills = make_cos_fills(std::make_integer_sequence<int, kNbCosTabs>{});

pthread_once_t cos_once[kNbCosTabs] = {
    PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT,
    PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT,
    PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT,
    PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT,
};

void fill_fft5_fft3()
{
    float *t = kr_tx_tab_fft5_fft3_float;
    t[0] = t[1] = static_cast<float>(cos(2 * M_PI / 5));
    t[2] = t[3] = static_cast<float>(cos(2 * M_PI / 10));
    t[4] = t[5] = static_cast<float>(sin(2 * M_PI / 5));
    t[6] = t[7] = static_cast<float>(sin(2 * M_PI / 10));
    t[8] = t[9] = static_cast<float>(cos(2 * M_PI / 12));
    t[10] = static_cast<float>(cos(2 * M_PI / 6));
    t[11] = static_cast<float>(cos(8 * M_PI / 6));
}

void fill_fft7()
{
    float *t = kr_tx_tab_fft7_float;
    t[0] = static_cast<float>(cos(2 * M_PI / 7));
    t[1] = static_cast<float>(sin(2 * M_PI / 7));
    t[2] = static_cast<float>(sin(2 * M_PI / 28));
    t[3] = static_cast<float>(cos(2 * M_PI / 28));
    t[4] = static_cast<float>(cos(2 * M_PI / 14));
    t[5] = static_cast<float>(sin(2 * M_PI / 14));
}

void fill_fft9()
{
    float *t = kr_tx_tab_fft9_float;
    t[0] = static_cast<float>(cos(2 * M_PI / 3));
    t[1] = static_cast<float>(sin(2 * M_PI / 3));
    t[2] = static_cast<float>(cos(2 * M_PI / 9));
    t[3] = static_cast<float>(sin(2 * M_PI / 9));
    t[4] = static_cast<float>(cos(2 * M_PI / 36));
    t[5] = static_cast<float>(sin(2 * M_PI / 36));
    t[6] = t[2] + t[5];
    t[7] = t[3] - t[4];
}

struct OddFill {
    int factors[4];
    void (*fill)();
    pthread_once_t *once;
};

pthread_once_t fft5_fft3_once = PTHREAD_ONCE_INIT;
pthread_once_t fft9_once = PTHREAD_ONCE_INIT;
pthread_once_t fft7_once = PTHREAD_ONCE_INIT;

const OddFill odd_fills[] = {
    {{15, 5, 3}, fill_fft5_fft3, &fft5_fft3_once},
    {{9}, fill_fft9, &fft9_once},
    {{7}, fill_fft7, &fft7_once},
};

} // namespace

const float *kr_tx_cos_tab_float(int n)
{
    for (int i = 0; i < kNbCosTabs; i++)
        if ((8 << i) == n)
            return kr_tx_cos_tabs_float[i];
    return nullptr;
}

void kr_tx_init_tabs_float(int len)
{
    if (len <= 0)
        return;
    const int t = __builtin_ctz(static_cast<unsigned>(len));
    if (t > 0) {
        for (int i = 0; i <= t - 3 && i < kNbCosTabs; i++)
            pthread_once(&cos_once[i], cos_fills[i]);
        len >>= t;
    }
    for (const OddFill &f : odd_fills) {
        if (len <= 1)
            break;
        for (int factor : f.factors) {
            if (!factor)
                break;
            if (factor % len == 0) {
                pthread_once(f.once, f.fill);
                len /= factor;
                break;
            }
        }
    }
}
