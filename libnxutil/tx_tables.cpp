// Shared single-precision transform tables, each filled once per process
// under its own once-guard.
#include "libnxutil/tx_tables.h"

#include <pthread.h>

#include <array>
#include <climits>
#include <cstdint>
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

// One table per power of two from 8 = 2^3 to 131072 = 2^17. The count also sizes the shared stores
// and the guard arrays, while the three pointer tables spell out 15, so they must all change
// together.
constexpr int kNbCosTabs = 15;

} // namespace

// Entry i must be the table for 8 << i: the fill code, kr_tx_cos_tab_float and TXTraits::cos_tab
// index by that position. Only the pointers are const, because the fills write through them.
float *const kr_tx_cos_tabs_float[15] = {
    kr_tx_cos_8_float,     kr_tx_cos_16_float,    kr_tx_cos_32_float,
    kr_tx_cos_64_float,    kr_tx_cos_128_float,   kr_tx_cos_256_float,
    kr_tx_cos_512_float,   kr_tx_cos_1024_float,  kr_tx_cos_2048_float,
    kr_tx_cos_4096_float,  kr_tx_cos_8192_float,  kr_tx_cos_16384_float,
    kr_tx_cos_32768_float, kr_tx_cos_65536_float, kr_tx_cos_131072_float,
};

// The double and Q31 tables share one static store per precision: table
// of 8 << i at offset (8 << i) / 4 + i - 2, i.e. the N/4 + 1 entries of
// every smaller table before it.
namespace {

// Offsets run 0, 3, 8, 17: the tables for 8, 16 and 32 take 3, 5 and 9 entries. At i = kNbCosTabs
// the result is the size of the whole store, 65549.
constexpr int cos_offset(int i)
{
    return (2 << i) - 2 + i;
}

constexpr int kCosStore = cos_offset(kNbCosTabs);

// The alignment applies to the start of the store. Later tables follow without padding, so the one
// for 16 begins at entry 3.
alignas(64) double cos_store_double[kCosStore];
alignas(64) int32_t cos_store_int32[kCosStore];

} // namespace

alignas(64) double kr_tx_consts_35_double[12];
alignas(64) double kr_tx_consts_7_double[6];
alignas(64) double kr_tx_consts_9_double[8];
alignas(64) int32_t kr_tx_consts_35_int32[12];
alignas(64) int32_t kr_tx_consts_7_int32[6];
alignas(64) int32_t kr_tx_consts_9_int32[8];

double *const kr_tx_cos_tables_double[15] = {
    cos_store_double + cos_offset(0),  cos_store_double + cos_offset(1),
    cos_store_double + cos_offset(2),  cos_store_double + cos_offset(3),
    cos_store_double + cos_offset(4),  cos_store_double + cos_offset(5),
    cos_store_double + cos_offset(6),  cos_store_double + cos_offset(7),
    cos_store_double + cos_offset(8),  cos_store_double + cos_offset(9),
    cos_store_double + cos_offset(10), cos_store_double + cos_offset(11),
    cos_store_double + cos_offset(12), cos_store_double + cos_offset(13),
    cos_store_double + cos_offset(14),
};

int32_t *const kr_tx_cos_tables_int32[15] = {
    cos_store_int32 + cos_offset(0),  cos_store_int32 + cos_offset(1),
    cos_store_int32 + cos_offset(2),  cos_store_int32 + cos_offset(3),
    cos_store_int32 + cos_offset(4),  cos_store_int32 + cos_offset(5),
    cos_store_int32 + cos_offset(6),  cos_store_int32 + cos_offset(7),
    cos_store_int32 + cos_offset(8),  cos_store_int32 + cos_offset(9),
    cos_store_int32 + cos_offset(10), cos_store_int32 + cos_offset(11),
    cos_store_int32 + cos_offset(12), cos_store_int32 + cos_offset(13),
    cos_store_int32 + cos_offset(14),
};

int32_t kr_tx_q31(double x)
{
    // Through single precision on purpose: the fixed-point tables are
    // defined that way (cos(pi/4) -> 1518500224).
    const float f = static_cast<float>(x * 2147483648.0);
    // The 64-bit result leaves room for the clip: x = 1 becomes 2^31, one past INT32_MAX, and is
    // stored as 2147483647, while x = -1 fits exactly as INT32_MIN.
    const long long v = llrintf(f);
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

namespace {

// One precision's tables, the conversion from double and their guards.
template <typename T> struct TabSet;

// Guards 0 to 14 belong to the cosine tables by index; the last three follow the order of
// odd_fills in init_tabs (3/5-point, 9-point, 7-point). The other precisions use the same layout,
// each with its own guards.
template <> struct TabSet<float> {
    static float conv(double x) { return static_cast<float>(x); }
    static float *cos(int i) { return kr_tx_cos_tabs_float[i]; }
    static float *t35() { return kr_tx_tab_fft5_fft3_float; }
    static float *t7() { return kr_tx_tab_fft7_float; }
    static float *t9() { return kr_tx_tab_fft9_float; }
    static inline pthread_once_t once[kNbCosTabs + 3];
};

template <> struct TabSet<double> {
    static double conv(double x) { return x; }
    static double *cos(int i) { return kr_tx_cos_tables_double[i]; }
    static double *t35() { return kr_tx_consts_35_double; }
    static double *t7() { return kr_tx_consts_7_double; }
    static double *t9() { return kr_tx_consts_9_double; }
    static inline pthread_once_t once[kNbCosTabs + 3];
};

template <> struct TabSet<int32_t> {
    static int32_t conv(double x) { return kr_tx_q31(x); }
    static int32_t *cos(int i) { return kr_tx_cos_tables_int32[i]; }
    static int32_t *t35() { return kr_tx_consts_35_int32; }
    static int32_t *t7() { return kr_tx_consts_7_int32; }
    static int32_t *t9() { return kr_tx_consts_9_int32; }
    static inline pthread_once_t once[kNbCosTabs + 3];
};

// Writes cos(2 pi i / n) for the first quarter turn; index 0 gives n = 8 and the entries 1,
// cos(pi/4), 0.
template <typename T> void fill_cos(int index)
{
    const int n = 8 << index;
    T *tab = TabSet<T>::cos(index);
    const double freq = 2.0 * M_PI / n;
    for (int i = 0; i < n / 4; i++)
        tab[i] = TabSet<T>::conv(cos(i * freq));
    // Set directly because cos of the rounded pi/2 comes out near 6e-17, not 0, and would stay
    // nonzero in the floating-point tables.
    tab[n / 4] = 0;
}

// pthread_once takes a plain function: one per table.
template <typename T, int Index> void fill_cos_once()
{
    fill_cos<T>(Index);
}

// Expands the indices into one function pointer per table, so that element i fills table i and can
// be paired with guard i.
template <typename T, int... I> constexpr auto make_cos_fills(std::integer_sequence<int, I...>)
{
    return std::array<void (*)(), sizeof...(I)>{fill_cos_once<T, I>...};
}

// Entries 0 to 7 hold the fifth-turn constants, each stored twice, with the second angle folded to
// 36 degrees: cos 36 is -cos 144 and sin 36 is sin 144. Entries 8 to 11 serve three points: sin
// 120 = 0.866 twice, then 0.5 and -0.5.
template <typename T> void fill_fft5_fft3()
{
    T *t = TabSet<T>::t35();
    const auto c = TabSet<T>::conv;
    t[0] = t[1] = c(cos(2 * M_PI / 5));
    t[2] = t[3] = c(cos(2 * M_PI / 10));
    t[4] = t[5] = c(sin(2 * M_PI / 5));
    t[6] = t[7] = c(sin(2 * M_PI / 10));
    t[8] = t[9] = c(cos(2 * M_PI / 12));
    t[10] = c(cos(2 * M_PI / 6));
    t[11] = c(cos(8 * M_PI / 6));
}

// The multiples of 2 pi / 7 are folded into the first quadrant, which drops some signs: t[2] is
// -cos(4 pi / 7), t[3] is sin(4 pi / 7), t[4] is -cos(6 pi / 7) and t[5] is sin(6 pi / 7).
template <typename T> void fill_fft7()
{
    T *t = TabSet<T>::t7();
    const auto c = TabSet<T>::conv;
    t[0] = c(cos(2 * M_PI / 7));
    t[1] = c(sin(2 * M_PI / 7));
    t[2] = c(sin(2 * M_PI / 28));
    t[3] = c(cos(2 * M_PI / 28));
    t[4] = c(cos(2 * M_PI / 14));
    t[5] = c(sin(2 * M_PI / 14));
}

template <typename T> void fill_fft9()
{
    T *t = TabSet<T>::t9();
    const auto c = TabSet<T>::conv;
    t[0] = c(cos(2 * M_PI / 3));
    t[1] = c(sin(2 * M_PI / 3));
    t[2] = c(cos(2 * M_PI / 9));
    t[3] = c(sin(2 * M_PI / 9));
    t[4] = c(cos(2 * M_PI / 36));
    t[5] = c(sin(2 * M_PI / 36));
    // From the converted entries, so the fixed-point pair stays exact.
    t[6] = t[2] + t[5];
    // The sum is cos 20 = 0.940 and this difference is -sin 20 = -0.342, so neither leaves the Q31
    // range.
    t[7] = t[3] - t[4];
}

// Splits len into a power of two and an odd part and fills what each needs. For 960 = 64 * 15 that
// is the cosine tables for 8 to 64, then the 3/5-point constants. pthread_once returns only after
// the fill has finished, so the tables can be read as soon as this returns, even when threads
// race.
template <typename T> void init_tabs(int len)
{
    static const auto cos_fills = make_cos_fills<T>(std::make_integer_sequence<int, kNbCosTabs>{});
    struct OddFill {
        int factors[4];
        void (*fill)();
    };
    static const OddFill odd_fills[] = {
        {{15, 5, 3}, fill_fft5_fft3<T>},
        {{9}, fill_fft9<T>},
        {{7}, fill_fft7<T>},
    };
    pthread_once_t *once = TabSet<T>::once;
    if (len <= 0)
        return;
    // Zero has to be turned away before this, as __builtin_ctz(0) is undefined.
    const int t = __builtin_ctz(static_cast<unsigned>(len));
    if (t > 0) {
        // Every smaller table is filled too, not just the one for 2^t. With t of 1 or 2 the loop
        // does not run, and above 2^17 it stops at the last table.
        for (int i = 0; i <= t - 3 && i < kNbCosTabs; i++)
            pthread_once(&once[i], cos_fills[i]);
        len >>= t;
    }
    for (int e = 0; e < 3; e++) {
        const OddFill &f = odd_fills[e];
        if (len <= 1)
            break;
        for (int factor : f.factors) {
            if (!factor)
                break;
            // Tests whether the odd part divides the factor, not the reverse: 3, 5 and 15 all
            // match 15, whereas 9 falls through to the second row and 7 to the third. An odd part
            // such as 45 matches nothing and no constants are filled for it.
            if (factor % len == 0) {
                pthread_once(&once[kNbCosTabs + e], f.fill);
                // Leaves 1 for an exact match or 0 for a smaller divisor (3 / 15), and either ends
                // the outer loop.
                len /= factor;
                break;
            }
        }
    }
}

} // namespace

// Only looks the table up. Its entries stay zero until kr_tx_init_tabs_float has run for a length
// whose power-of-two part is at least n.
const float *kr_tx_cos_tab_float(int n)
{
    for (int i = 0; i < kNbCosTabs; i++)
        if ((8 << i) == n)
            return kr_tx_cos_tabs_float[i];
    return nullptr;
}

void kr_tx_init_tabs_float(int len)
{
    init_tabs<float>(len);
}

void kr_tx_init_tabs_double(int len)
{
    init_tabs<double>(len);
}

void kr_tx_init_tabs_int32(int len)
{
    init_tabs<int32_t>(len);
}
