// Kernel checks: every x86 member of a DSP table run beside its portable
// twin at each CPU level this machine has, on the same seeded random input,
// with guard bytes around the outputs.
//
// A typical check of one slot:
//
//   TEST(FooDSP, AddPixels)
//   {
//       check_dsp::Rng rng;  // failures show its seed
//       check_dsp::check_slot<NXFooDSPContext>(
//           "add_pixels",
//           [](NXFooDSPContext *t, int depth) { kr_foodsp_setup(t, depth); },
//           [](const NXFooDSPContext &t) { return t.add_pixels; },
//           {8, 10},  // the depths the slot serves; {0} when it has none
//           [&](auto ref, auto fn, const check_dsp::Case &c) {
//               check_dsp::with_pixel_type(c.depth, [&](auto zero) {
//                   using Pixel = decltype(zero);
//                   check_dsp::Plane<Pixel> want(16, 16), got(16, 16);
//                   want.fill_random(rng, c.depth);
//                   got.copy_from(want);
//                   ref(want.bytes(), want.stride(), ...);
//                   fn(got.bytes(), got.stride(), ...);
//                   EXPECT_TRUE(check_dsp::same(want, got));
//                   check_dsp::time_calls(c, [&] { ref(...); }, [&] { fn(...); });
//               });
//           });
//   }
//
// The set-up is called with the CPU flags forced (nx_force_cpu_flags) to
// each level in turn, so it must read them through nx_get_cpu_flags(). The
// body runs once per distinct member: a member that first appears at the
// AVX level is checked there and not again at AVX2. Everything the body
// reports carries the slot name, the CPU level, the bit depth and the seed.
//
// Environment:
//   KORVID_CHECK_SEED=N   fixes the random seed (printed with every failure;
//                         scripts/test.sh lists the failed tests with it)
//   KORVID_CHECK_BENCH=1  makes time_calls() print cycles per call
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "libnxutil/cpu.h"

namespace check_dsp {

// ---------------------------------------------------------------- CPU levels

struct CpuLevel {
    const char *name;  // "c", "sse2", "ssse3", "sse4", "avx", "avx2", "avx512"
    int flags;         // cumulative, as a CPU of that class reports them
};

// The levels this machine can run, ascending; the first is "c" (no flags).
// Each level holds what the class adds (e.g. AES and carry-less multiply
// with sse4, FMA3 and BMI with avx2) as far as this CPU has it; the flags
// that mark slow units are never set.
const std::vector<CpuLevel> &cpu_levels();

// Forces the CPU flags for its lifetime and then restores the ones in force
// before (normally the detected ones).
class ScopedCpuFlags {
public:
    explicit ScopedCpuFlags(int flags);
    ~ScopedCpuFlags();
    ScopedCpuFlags(const ScopedCpuFlags &) = delete;
    ScopedCpuFlags &operator=(const ScopedCpuFlags &) = delete;

private:
    int saved_;
};

// ------------------------------------------------------------ random source

// The seed for this process: KORVID_CHECK_SEED when set, else drawn once.
uint32_t base_seed();

// Reproducible random numbers. The default seed mixes the base seed with the
// running test's name, so a test draws the same numbers whatever else runs.
// While it lives, every failure in the test shows the base seed.
class Rng {
public:
    Rng();
    explicit Rng(uint64_t seed);
    Rng(const Rng &) = delete;
    Rng &operator=(const Rng &) = delete;

    uint32_t u32();
    uint64_t u64();
    // Uniform in [lo, hi], both inclusive.
    int range(int lo, int hi);
    // Uniform in [lo, hi).
    double uniform(double lo, double hi);

    // Integers of the given bit count: [0, 2^bits) for unsigned types,
    // [-2^(bits-1), 2^(bits-1)) for signed ones; bits 0 takes the type's.
    template <typename T>
    void fill(T *p, size_t n, int bits = 0)
    {
        static_assert(std::is_integral_v<T>);
        const int full = int(sizeof(T) * 8);
        if (bits <= 0 || bits > full)
            bits = full;
        for (size_t i = 0; i < n; i++) {
            uint64_t v = u64();
            if (bits < 64)
                v &= (uint64_t(1) << bits) - 1;
            if constexpr (std::is_signed_v<T>) {
                if (bits < 64 && (v >> (bits - 1)))
                    v |= ~uint64_t(0) << bits;  // sign-extend
            }
            p[i] = T(v);
        }
    }
    // Floating-point values uniform in [lo, hi).
    template <typename T>
    void fill_uniform(T *p, size_t n, double lo, double hi)
    {
        static_assert(std::is_floating_point_v<T>);
        for (size_t i = 0; i < n; i++)
            p[i] = T(uniform(lo, hi));
    }

private:
    uint64_t state_;
    std::unique_ptr<::testing::ScopedTrace> trace_;
};

// -------------------------------------------------------- guarded planes

// A 2-D block of T (a 1-D buffer when height is 1) whose rows sit `stride`
// bytes apart, with guard bytes before the first row, after the last and
// between the end of each row and the next. The start is `align`-aligned.
template <typename T>
class Plane {
public:
    // stride 0 picks the row size rounded up to 64 bytes, plus 64 bytes of
    // guard; a stride must be a multiple of sizeof(T) and hold the row.
    explicit Plane(int width, int height = 1, ptrdiff_t stride = 0, size_t align = 64);
    // Moving keeps the storage (and so the pointers into it); copying
    // would not.
    Plane(Plane &&) = default;
    Plane &operator=(Plane &&) = default;
    Plane(const Plane &) = delete;
    Plane &operator=(const Plane &) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // Bytes from one row to the next.
    ptrdiff_t stride() const { return stride_; }
    size_t size() const { return size_t(width_) * size_t(height_); }

    T *data() { return reinterpret_cast<T *>(base_); }
    const T *data() const { return reinterpret_cast<const T *>(base_); }
    uint8_t *bytes() { return base_; }
    const uint8_t *bytes() const { return base_; }
    T *row(int y) { return reinterpret_cast<T *>(base_ + y * stride_); }
    const T *row(int y) const { return reinterpret_cast<const T *>(base_ + y * stride_); }
    T &at(int x, int y) { return row(y)[x]; }
    const T &at(int x, int y) const { return row(y)[x]; }

    void fill(T v);
    // Integer T: see Rng::fill. Floating T: uniform in [lo, hi).
    void fill_random(Rng &rng, int bits = 0);
    void fill_uniform(Rng &rng, double lo, double hi);
    // Takes the other plane's values (the same width and height); the
    // guard bytes stay as they are.
    void copy_from(const Plane &o);

    // Success, or a failure naming the first damaged guard byte.
    ::testing::AssertionResult guards_intact() const;

private:
    int width_, height_;
    ptrdiff_t stride_;
    std::vector<uint8_t> storage_;
    uint8_t *block_;  // start of the front guard
    uint8_t *base_;   // first row
    size_t total_;    // guard + rows + guard, in bytes
};

// Bytes of guard before the first row and after the last.
constexpr size_t kGuardBytes = 64;

// ------------------------------------------------------------- comparisons

// How far a floating-point result may be from the portable one: it passes
// within `abs`, within `rel` times the portable magnitude, or within `ulp`
// units in the last place. All zero (the default) demands identical bits.
struct Tolerance {
    double abs = 0.0;
    double rel = 0.0;
    int64_t ulp = 0;
};

// Any summation order stays within len * unit roundoff * sum of |terms|,
// the terms being a[i] * b[i].
template <typename T>
Tolerance reordered_sum_tolerance(const T *a, const T *b, int len)
{
    double sum = 0;
    for (int i = 0; i < len; i++)
        sum += std::fabs(double(a[i]) * double(b[i]));
    return {.abs = (len + 1) * std::numeric_limits<T>::epsilon() * sum};
}

namespace detail {

template <typename T>
std::string value_text(T v)
{
    std::ostringstream os;
    if constexpr (std::is_floating_point_v<T>) {
        os.precision(std::numeric_limits<T>::max_digits10);
        os << v;
    } else if constexpr (sizeof(T) == 1) {
        os << int(v);
    } else {
        os << v;
    }
    return os.str();
}

template <typename T>
bool bits_equal(T a, T b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool within(double want, double got, int64_t ulp_distance, const Tolerance &tol);
int64_t ulp_distance(float a, float b);
int64_t ulp_distance(double a, double b);

template <typename T>
bool close(T want, T got, const Tolerance &tol)
{
    if (bits_equal(want, got))
        return true;
    if constexpr (std::is_floating_point_v<T>)
        return within(double(want), double(got), ulp_distance(want, got), tol);
    else
        return false;
}

}  // namespace detail

// One result (a returned value).
template <typename T>
::testing::AssertionResult same_value(T want, T got, Tolerance tol = {})
{
    if (detail::close(want, got, tol))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "result differs: portable " << detail::value_text(want)
                                         << ", tested " << detail::value_text(got);
}

// n values in a row; a failure names the first differing index.
template <typename T>
::testing::AssertionResult same(const T *want, const T *got, size_t n, Tolerance tol = {})
{
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < n; i++)
        if (!detail::close(want[i], got[i], tol) && bad++ == 0)
            first = i;
    if (!bad)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "first difference at index " << first << " of " << n << ": portable "
           << detail::value_text(want[first]) << ", tested " << detail::value_text(got[first])
           << " (" << bad << " differ)";
}

// A w x h block of rows `stride` bytes apart; a failure names the first
// differing x and y (row by row).
template <typename T>
::testing::AssertionResult same(const T *want, ptrdiff_t want_stride, const T *got,
                                ptrdiff_t got_stride, int w, int h, Tolerance tol = {})
{
    int bad = 0, fx = 0, fy = 0;
    for (int y = 0; y < h; y++) {
        const T *a =
            reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(want) + y * want_stride);
        const T *b =
            reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(got) + y * got_stride);
        for (int x = 0; x < w; x++)
            if (!detail::close(a[x], b[x], tol) && bad++ == 0) {
                fx = x;
                fy = y;
            }
    }
    if (!bad)
        return ::testing::AssertionSuccess();
    const T *a =
        reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(want) + fy * want_stride);
    const T *b =
        reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(got) + fy * got_stride);
    return ::testing::AssertionFailure()
           << "first difference at x=" << fx << " y=" << fy << " of " << w << "x" << h
           << ": portable " << detail::value_text(a[fx]) << ", tested " << detail::value_text(b[fx])
           << " (" << bad << " differ)";
}

// Two planes of the same size: their values, then the guards of both.
template <typename T>
::testing::AssertionResult same(const Plane<T> &want, const Plane<T> &got, Tolerance tol = {})
{
    if (want.width() != got.width() || want.height() != got.height())
        return ::testing::AssertionFailure() << "planes of different sizes";
    ::testing::AssertionResult r = same(want.data(), want.stride(), got.data(), got.stride(),
                                        want.width(), want.height(), tol);
    if (!r)
        return r;
    if (::testing::AssertionResult g = got.guards_intact(); !g)
        return ::testing::AssertionFailure() << "tested member: " << g.message();
    if (::testing::AssertionResult g = want.guards_intact(); !g)
        return ::testing::AssertionFailure() << "portable member: " << g.message();
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------------ driver

// What one run of a check body is about.
struct Case {
    std::string slot;
    const CpuLevel *level;
    int depth;  // 0 for a slot without bit depths
    std::string describe() const;
};

// Members that fuse a multiply and an add (the FMA3 ones) round once; for
// terms below 1 the portable result is then at most one unit in the last
// place of a sum below 2 away, plus the product's rounding.
template <typename T>
Tolerance fused_tolerance(const Case &c)
{
    if (c.level->flags & NX_CPU_FLAG_FMA3)
        return {.abs = 2 * std::numeric_limits<T>::epsilon()};
    return {};
}

// Calls f(uint8_t{}) for depths up to 8 and f(uint16_t{}) above.
template <typename F>
void with_pixel_type(int depth, F &&f)
{
    if (depth > 8)
        f(uint16_t{});
    else
        f(uint8_t{});
}

// For each depth, fills a Table with the CPU flags forced to none and to
// each level in turn (setup(&table, depth)), takes the slot's member
// (slot_of(table), or a pointer to the member) and calls
// body(portable_member, tested_member, case) for every member that differs
// from the portable one and from those already checked at that depth.
// Returns the number of members checked.
template <typename Table, typename Setup, typename SlotOf, typename Body>
int check_slot(const std::string &slot, Setup &&setup, SlotOf &&slot_of,
               std::initializer_list<int> depths, Body &&body)
{
    int checked = 0;
    for (int depth : depths) {
        Table portable{};
        {
            ScopedCpuFlags force(0);
            setup(&portable, depth);
        }
        const auto ref = std::invoke(slot_of, portable);
        if (!ref) {
            ADD_FAILURE() << "slot " << slot << " has no portable member at depth " << depth;
            continue;
        }
        std::vector<std::decay_t<decltype(ref)>> seen{ref};
        for (const CpuLevel &level : cpu_levels()) {
            if (!level.flags)
                continue;
            Table table{};
            {
                ScopedCpuFlags force(level.flags);
                setup(&table, depth);
            }
            const auto fn = std::invoke(slot_of, table);
            bool known = !fn;
            for (const auto &s : seen)
                known = known || s == fn;
            if (known)
                continue;
            seen.push_back(fn);
            const Case c{slot, &level, depth};
            ::testing::ScopedTrace trace(__FILE__, __LINE__, c.describe());
            body(ref, fn, c);
            checked++;
        }
    }
    return checked;
}

// Runs f and returns the messages of the failures it reports, which are
// kept from the running test (for tests that a planted fault is caught).
std::vector<std::string> failures_of(const std::function<void()> &f);

// ------------------------------------------------------------------ timing

// Whether KORVID_CHECK_BENCH asks for timings.
bool timing_enabled();
// Cycles per call of f (the best of several rounds).
double cycles_per_call(const std::function<void()> &f);
// With timing on, prints the cycles per call of the portable and the tested
// member for this case (and the detail given, e.g. a block size), and their
// ratio; otherwise does nothing.
void time_calls(const Case &c, const std::function<void()> &portable,
                const std::function<void()> &tested, const std::string &detail = {});

// ------------------------------------------------- Plane member definitions

namespace detail {
// The guard value of byte i of a block: varied, so that a member storing a
// constant cannot match it by chance along a whole row.
inline uint8_t guard_byte(size_t i)
{
    return uint8_t(0xA5 ^ (i * 0x3B));
}
}  // namespace detail

template <typename T>
Plane<T>::Plane(int width, int height, ptrdiff_t stride, size_t align)
    : width_(width), height_(height), stride_(stride)
{
    const ptrdiff_t row = ptrdiff_t(width) * ptrdiff_t(sizeof(T));
    if (stride_ == 0)
        stride_ = (row + 63) / 64 * 64 + 64;
    if (stride_ < row || stride_ % ptrdiff_t(sizeof(T)) != 0 || width < 0 || height < 0) {
        ADD_FAILURE() << "bad plane geometry: " << width << "x" << height << ", stride " << stride;
        stride_ = (row + 63) / 64 * 64 + 64;
    }
    if (align < kGuardBytes)
        align = kGuardBytes;
    total_ = kGuardBytes + size_t(stride_) * size_t(height_) + kGuardBytes;
    storage_.resize(total_ + align);
    // The first row, not the guard, is aligned.
    const uintptr_t raw = reinterpret_cast<uintptr_t>(storage_.data()) + kGuardBytes;
    const uintptr_t aligned = (raw + align - 1) / align * align;
    base_ = storage_.data() + (aligned - reinterpret_cast<uintptr_t>(storage_.data()));
    block_ = base_ - kGuardBytes;
    for (size_t i = 0; i < total_; i++)
        block_[i] = detail::guard_byte(i);
    fill(T{});
}

template <typename T>
void Plane<T>::fill(T v)
{
    for (int y = 0; y < height_; y++)
        for (int x = 0; x < width_; x++)
            row(y)[x] = v;
}

template <typename T>
void Plane<T>::fill_random(Rng &rng, int bits)
{
    if constexpr (std::is_floating_point_v<T>) {
        (void)bits;
        fill_uniform(rng, -1.0, 1.0);
    } else {
        for (int y = 0; y < height_; y++)
            rng.fill(row(y), size_t(width_), bits);
    }
}

template <typename T>
void Plane<T>::fill_uniform(Rng &rng, double lo, double hi)
{
    static_assert(std::is_floating_point_v<T>);
    for (int y = 0; y < height_; y++)
        rng.fill_uniform(row(y), size_t(width_), lo, hi);
}

template <typename T>
void Plane<T>::copy_from(const Plane &o)
{
    if (o.width_ != width_ || o.height_ != height_) {
        ADD_FAILURE() << "copy between planes of different sizes";
        return;
    }
    for (int y = 0; y < height_; y++)
        std::memcpy(row(y), o.row(y), size_t(width_) * sizeof(T));
}

template <typename T>
::testing::AssertionResult Plane<T>::guards_intact() const
{
    const size_t row_bytes = size_t(width_) * sizeof(T);
    for (size_t i = 0; i < total_; i++) {
        if (block_[i] == detail::guard_byte(i))
            continue;
        if (i < kGuardBytes)
            return ::testing::AssertionFailure()
                   << "guard byte damaged " << kGuardBytes - i << " byte(s) before the block";
        const size_t off = i - kGuardBytes;
        const size_t y = off / size_t(stride_), in_row = off % size_t(stride_);
        if (y >= size_t(height_))
            return ::testing::AssertionFailure()
                   << "guard byte damaged "
                   << off - size_t(stride_) * size_t(height_ - 1) - row_bytes + 1
                   << " byte(s) past the end of the last row (y=" << height_ - 1 << ")";
        if (in_row < row_bytes)
            continue;
        return ::testing::AssertionFailure()
               << "guard byte damaged " << in_row - row_bytes + 1
               << " byte(s) past the end of row y=" << y << " (row of " << width_ << " values)";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace check_dsp
