#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxresample/pxresample_internal.h"
#include "tests/libpxresample/pxr_test_util.h"
#include "tests/support/check_dsp.h"

namespace {

// An engine by hand: `taps` taps, one phase, the given row 0.
struct HandEngine {
    PXResampleEngine e{};
    template <typename T>
    HandEngine(NXSampleFormat fmt, std::initializer_list<T> row, int phases = 1)
    {
        e.sample_fmt = fmt;
        e.elem_size = int(sizeof(T));
        e.taps = int(row.size());
        e.taps_alloc = (e.taps + 7) & ~7;
        e.phases = phases;
        e.frac_den = 1;
        e.dst_incr = e.nominal_dst_incr = phases;
        e.dst_incr_int = phases;
        e.bank = static_cast<uint8_t *>(nx_mallocz(size_t(e.taps_alloc) * (phases + 1) * sizeof(T)));
        std::memcpy(e.bank, row.begin(), row.size() * sizeof(T));
        pxr_engine_select_kernels(&e);
    }
    ~HandEngine() { nx_free(e.bank); }
};

TEST(PXResampleKernels, S16RoundingAndSaturation)
{
    for (int level = 0; level < 2; level++) {
        check_dsp::ScopedCpuFlags force(level ? nx_get_cpu_flags() : 0);
        {
            HandEngine h(NX_SAMPLE_FMT_S16P, {int16_t(16384), int16_t(16384)});
            const int16_t in[16] = {1, 1};
            int16_t out[1];
            EXPECT_EQ(1, h.e.filter_kernel(&h.e, out, in, 1, 1));
            EXPECT_EQ(1, out[0]);  // (16384 + 16384 + 16384) >> 15
        }
        {
            HandEngine h(NX_SAMPLE_FMT_S16P, {int16_t(32767), int16_t(0)});
            const int16_t in[16] = {32767, -32768};
            int16_t out[2];
            EXPECT_EQ(2, h.e.filter_kernel(&h.e, out, in, 2, 1));
            EXPECT_EQ(32766, out[0]);
            EXPECT_EQ(-32767, out[1]);
        }
    }
    // s32p saturates its 64-bit sum to the 32-bit range.
    HandEngine h(NX_SAMPLE_FMT_S32P, {int32_t(1) << 30, int32_t(1) << 30});
    const int32_t in[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    int32_t out[3];
    h.e.filter_kernel(&h.e, out, in, 3, 1);
    EXPECT_EQ(INT32_MAX, out[0]);
    EXPECT_EQ(INT32_MIN, out[2]);
}

TEST(PXResampleKernels, NearestCopiesBits)
{
    PXResampleEngine e{};
    e.sample_fmt = NX_SAMPLE_FMT_DBLP;
    pxr_engine_select_kernels(&e);
    const double in[4] = {1.5, -2.25, 3.0, 4.0};
    double out[6];
    // Start at 0.5 samples, step 0.5.
    e.nearest_kernel(out, in, 6, int64_t(1) << 31, int64_t(1) << 31);
    const double want[6] = {1.5, -2.25, -2.25, 3.0, 3.0, 4.0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(want[i], out[i]) << i;
}

// At an exact position (fraction 0) interpolation gives the filter result
// of row p, up to the different summation order; without the update flag
// the engine keeps its position.
TEST(PXResampleKernels, PortableLinearAtFractionZero)
{
    check_dsp::ScopedCpuFlags force(0);
    PXResampleEngine *e = pxr_engine_ops.setup(nullptr, 48000, 44100, 32, 10, 1, 0.0,
                                               NX_SAMPLE_FMT_DBLP, 2, 9.0, 20.0, 0, 1);
    ASSERT_NE(nullptr, e);
    e->phase_pos = 7;
    std::vector<double> in(200), a(100), b(100);
    for (int i = 0; i < 200; i++)
        in[size_t(i)] = std::sin(i * 0.3);
    const int ra = e->filter_kernel(e, a.data(), in.data(), 100, 0);
    const int rb = e->linear_kernel(e, b.data(), in.data(), 100, 0);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(7, e->phase_pos);
    EXPECT_EQ(0, e->frac);
    for (int i = 0; i < 100; i++)
        EXPECT_NEAR(a[size_t(i)], b[size_t(i)], 1e-14) << i;
    pxr_engine_ops.release(&e);
}

// The engine's real banks, on random input, every kernel against portable.
struct Ratio {
    int out, in;
};
constexpr Ratio kRatios[] = {{48000, 44100}, {44100, 48000}, {44101, 44100}, {22050, 44100}};

struct Kernels {
    PXFilterKernel filter, linear;
};

void setup_kernels(Kernels *k, int fmt)
{
    PXResampleEngine e{};
    e.sample_fmt = fmt;
    pxr_engine_select_kernels(&e);
    k->filter = e.filter_kernel;
    k->linear = e.linear_kernel;
}

template <typename T>
void fill_input(check_dsp::Rng &rng, T *p, int n)
{
    if constexpr (std::is_floating_point_v<T>)
        rng.fill_uniform(p, size_t(n), -1.0, 1.0);
    else
        rng.fill(p, size_t(n));
}

// Runs `ref` and `fn` over as many outputs as `in_len` inputs allow, on an
// input of exactly that many samples plus the 7 the kernels may read past
// the last window (a heap block, so the sanitizer sees any read beyond).
template <typename T>
void compare_on_banks(PXFilterKernel ref, PXFilterKernel fn, bool linear, NXSampleFormat fmt,
                      check_dsp::Tolerance tol, check_dsp::Rng &rng)
{
    for (const Ratio &r : kRatios) {
        SCOPED_TRACE(std::to_string(r.in) + " to " + std::to_string(r.out));
        PXResampleEngine *e = pxr_engine_ops.setup(nullptr, r.out, r.in, 32, 10, 1, 0.0, fmt, 2, 9.0,
                                                   20.0, 0, 1);
        ASSERT_NE(nullptr, e);
        // The 1024-phase bank of 44100 to 44101 runs the linear kernels
        // through every phase, the delayed last row included: many seeds.
        const int trials = r.out == 44101 ? 60 : 1;
        for (int trial = 0; trial < trials; trial++) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            constexpr int kIn = 300;
            T *in = static_cast<T *>(nx_malloc((kIn + 7) * sizeof(T)));
            ASSERT_NE(nullptr, in);
            fill_input(rng, in, kIn + 7);
            // Start part-way, at a random phase and fraction, as after a run.
            e->phase_pos = rng.range(0, e->phases - 1);
            e->frac = linear ? rng.range(0, e->frac_den - 1) : 0;
            if (linear && !e->dst_incr_mod && !e->frac)
                e->frac = e->frac_den / 3;
            const int64_t n64 = (((int64_t(kIn) - e->taps + 1) * e->phases - e->phase_pos) * e->frac_den -
                                 e->frac + e->dst_incr - 1) /
                                e->dst_incr;
            const int n = int(n64);
            ASSERT_GT(n, 0);
            std::vector<T> want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
            PXResampleEngine a = *e, b = *e;
            const int ra = ref(&a, want.data(), in, n, 1);
            const int rb = fn(&b, got.data(), in, n, 1);
            EXPECT_EQ(ra, rb);
            EXPECT_EQ(a.phase_pos, b.phase_pos);
            EXPECT_EQ(a.frac, b.frac);
            EXPECT_TRUE(check_dsp::same(want.data(), got.data(), size_t(n), tol));
            // Without the update flag the engine is left as it was.
            PXResampleEngine c2 = *e;
            fn(&c2, got.data(), in, n, 0);
            EXPECT_EQ(e->phase_pos, c2.phase_pos);
            EXPECT_EQ(e->frac, c2.frac);
            nx_free(in);
        }
        pxr_engine_ops.release(&e);
    }
}

// Floating kernels differ from the portable ones only by summation order
// and fused rounding: a few units in the last place of a result of
// magnitude about 1, far below the 24- or 53-bit resolution that matters
// here. s16p is identical. The linear kernels sum the same terms as the
// filter kernels, the delayed last row included (zeros past `taps`), and
// interpolate in the same order, so both share one bound. A 32-tap
// single-precision sum in another order lands up to 4.2e-7 away over 60
// seeds on the 1024-phase bank (about one seed in eight passes 4e-7), so
// fltp gets 6e-7; dblp stays at 1e-15.
check_dsp::Tolerance tolerance_for(int fmt)
{
    check_dsp::Tolerance t;
    if (fmt == NX_SAMPLE_FMT_FLTP)
        t.abs = 6e-7;
    else if (fmt == NX_SAMPLE_FMT_DBLP)
        t.abs = 1e-15;
    return t;
}

void check_kernel(bool linear)
{
    check_dsp::Rng rng;
    const int n = check_dsp::check_slot<Kernels>(
        linear ? "linear_kernel" : "filter_kernel", setup_kernels,
        linear ? &Kernels::linear : &Kernels::filter,
        {NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_DBLP},
        [&](PXFilterKernel ref, PXFilterKernel fn, const check_dsp::Case &c) {
            const auto fmt = NXSampleFormat(c.depth);
            const check_dsp::Tolerance tol = tolerance_for(fmt);
            switch (fmt) {
            case NX_SAMPLE_FMT_S16P: compare_on_banks<int16_t>(ref, fn, linear, fmt, tol, rng); break;
            case NX_SAMPLE_FMT_FLTP: compare_on_banks<float>(ref, fn, linear, fmt, tol, rng); break;
            default: compare_on_banks<double>(ref, fn, linear, fmt, tol, rng); break;
            }
        });
    EXPECT_GT(n, 0);
}

TEST(PXResampleKernels, FilterX86MatchesPortable)
{
    check_kernel(false);
}

TEST(PXResampleKernels, LinearX86MatchesPortable)
{
    check_kernel(true);
}

// The pair kernels: both channels against the portable pair (which is the
// portable filter run twice) within the filter kernels' bounds, on the real
// banks, each channel with its own input.
// An engine with nothing but the kernels for the format (the harness's
// table for the pair and table slots).
void select_engine_kernels(PXResampleEngine *e, int fmt)
{
    *e = PXResampleEngine{};
    e->sample_fmt = fmt;
    pxr_engine_select_kernels(e);
}

template <typename T>
void compare_pairs(PXFilterPairKernel ref, PXFilterPairKernel fn, NXSampleFormat fmt,
                   check_dsp::Tolerance tol, check_dsp::Rng &rng)
{
    for (const Ratio &r : kRatios) {
        SCOPED_TRACE(std::to_string(r.in) + " to " + std::to_string(r.out));
        PXResampleEngine *e = pxr_engine_ops.setup(nullptr, r.out, r.in, 32, 10, 0, 0.0, fmt, 2, 9.0,
                                                   20.0, 0, 1);
        ASSERT_NE(nullptr, e);
        for (int trial = 0; trial < 8; trial++) {
            constexpr int kIn = 300;
            // Heap blocks, so the sanitizer sees any read past the 7 spare samples.
            T *in0 = static_cast<T *>(nx_malloc((kIn + 7) * sizeof(T)));
            T *in1 = static_cast<T *>(nx_malloc((kIn + 7) * sizeof(T)));
            ASSERT_TRUE(in0 && in1);
            fill_input(rng, in0, kIn + 7);
            fill_input(rng, in1, kIn + 7);
            e->phase_pos = rng.range(0, e->phases - 1);
            e->frac = 0;
            const int n = int((((int64_t(kIn) - e->taps + 1) * e->phases - e->phase_pos) * e->frac_den +
                               e->dst_incr - 1) /
                              e->dst_incr);
            ASSERT_GT(n, 0);
            std::vector<T> w0(static_cast<size_t>(n)), w1(static_cast<size_t>(n)), g0(static_cast<size_t>(n)), g1(static_cast<size_t>(n)), single(static_cast<size_t>(n));
            PXResampleEngine a = *e, b = *e, one = *e;
            const int ra = ref(&a, w0.data(), w1.data(), in0, in1, n, 1);
            const int rb = fn(&b, g0.data(), g1.data(), in0, in1, n, 1);
            EXPECT_EQ(ra, rb);
            EXPECT_EQ(a.phase_pos, b.phase_pos);
            EXPECT_EQ(a.frac, b.frac);
            EXPECT_TRUE(check_dsp::same(w0.data(), g0.data(), size_t(n), tol));
            EXPECT_TRUE(check_dsp::same(w1.data(), g1.data(), size_t(n), tol));
            // The second channel walks the same positions as the first:
            // the portable pair is exactly the portable filter.
            Kernels portable{};
            {
                check_dsp::ScopedCpuFlags force(0);
                setup_kernels(&portable, fmt);
            }
            portable.filter(&one, single.data(), in1, n, 1);
            EXPECT_TRUE(check_dsp::same(single.data(), w1.data(), size_t(n), check_dsp::Tolerance{}));
            nx_free(in0);
            nx_free(in1);
        }
        pxr_engine_ops.release(&e);
    }
}

TEST(PXResampleKernels, FilterPairX86MatchesPortable)
{
    check_dsp::Rng rng;
    const int n = check_dsp::check_slot<PXResampleEngine>(
        "filter_pair_kernel", select_engine_kernels, &PXResampleEngine::filter_pair_kernel,
        {NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_DBLP},
        [&](PXFilterPairKernel ref, PXFilterPairKernel fn, const check_dsp::Case &c) {
            const auto fmt = NXSampleFormat(c.depth);
            const check_dsp::Tolerance tol = tolerance_for(fmt);
            switch (fmt) {
            case NX_SAMPLE_FMT_S16P: compare_pairs<int16_t>(ref, fn, fmt, tol, rng); break;
            case NX_SAMPLE_FMT_FLTP: compare_pairs<float>(ref, fn, fmt, tol, rng); break;
            default: compare_pairs<double>(ref, fn, fmt, tol, rng); break;
            }
        });
    // The pair kernels start at AVX: a CPU without it has none to check.
    if (nx_get_cpu_flags() & NX_CPU_FLAG_AVX) {
        EXPECT_GT(n, 0);
    }
}

// The table kernels (exact ratios): every channel's outputs from a cycle
// position, against the portable table member and against the portable
// filter kernel run per channel. The table sums the same terms in the same
// order, so all three agree bit for bit. Inputs hold exactly the windows of
// the outputs asked for (heap blocks: the sanitizer sees any read outside).
struct ExactBank {
    int out, in, filter_size, exact_rational;
};
// A 160-phase bank of whole groups, the 256-tap bank the speed comparison
// uses, 147 and 441 phases (a short last group), one phase (outputs two
// samples apart) and a 1024-phase bank that only ever reaches phases 0 and
// 512 (a cycle of two outputs, repeated to fill a group).
constexpr ExactBank kExactBanks[] = {
    {48000, 44100, 32, 1}, {48000, 44100, 256, 1}, {44100, 48000, 32, 1},
    {44100, 8000, 16, 1},  {22050, 44100, 32, 1},  {96000, 48000, 32, 0},
};

template <typename T>
void compare_tables(PXFilterTableKernel ref, PXFilterTableKernel fn, NXSampleFormat fmt,
                    check_dsp::Rng &rng)
{
    Kernels portable{};
    {
        check_dsp::ScopedCpuFlags force(0);
        setup_kernels(&portable, fmt);
    }
    for (const ExactBank &b : kExactBanks) {
        SCOPED_TRACE(std::to_string(b.in) + " to " + std::to_string(b.out) + ", size " +
                     std::to_string(b.filter_size));
        PXResampleEngine *e = pxr_engine_ops.setup(nullptr, b.out, b.in, b.filter_size, 10, 0, 0.0, fmt, 2,
                                                   9.0, 20.0, 0, b.exact_rational);
        ASSERT_NE(nullptr, e);
        const PXResampleTable *t = e->table;
        ASSERT_NE(nullptr, t);
        for (int trial = 0; trial < 12; trial++) {
            const int channels = 1 + trial % 3;
            // Within one group, across a few groups, or over several cycles
            // (whole pairs of cycles and the single cycles after them).
            const int most = trial < 4 ? 20 : trial < 8 ? 3 * 16 + 5 : 5 * t->cycle + 40;
            const int n = rng.range(1, most);
            int phase;
            do
                phase = rng.range(0, e->phases - 1);
            while (t->cycle_pos[phase] < 0);
            const int len = int((phase + int64_t(n - 1) * e->dst_incr_int) / e->phases) + e->taps;
            SCOPED_TRACE("channels " + std::to_string(channels) + ", phase " + std::to_string(phase) +
                         ", n " + std::to_string(n));
            std::vector<T *> in(static_cast<size_t>(channels));
            std::vector<check_dsp::Plane<T>> want, got, single;
            uint8_t *src[3], *dst_want[3], *dst_got[3];
            for (int ch = 0; ch < channels; ch++) {
                in[size_t(ch)] = static_cast<T *>(nx_malloc(size_t(len) * sizeof(T)));
                ASSERT_NE(nullptr, in[size_t(ch)]);
                fill_input(rng, in[size_t(ch)], len);
                want.emplace_back(n);
                got.emplace_back(n);
                single.emplace_back(n);
                src[ch] = reinterpret_cast<uint8_t *>(in[size_t(ch)]);
                dst_want[ch] = want.back().bytes();
                dst_got[ch] = got.back().bytes();
            }
            ref(t, e->taps, t->cycle_pos[phase], dst_want, src, channels, n);
            fn(t, e->taps, t->cycle_pos[phase], dst_got, src, channels, n);
            for (int ch = 0; ch < channels; ch++) {
                EXPECT_TRUE(check_dsp::same(want[size_t(ch)], got[size_t(ch)])) << "channel " << ch;
                PXResampleEngine one = *e;
                one.phase_pos = phase;
                const int moved = portable.filter(&one, single[size_t(ch)].data(), in[size_t(ch)], n, 1);
                // The engine advances by whole steps past a table run.
                EXPECT_EQ(int((phase + int64_t(n) * e->dst_incr_int) / e->phases), moved);
                EXPECT_TRUE(check_dsp::same(single[size_t(ch)], want[size_t(ch)])) << "channel " << ch;
                nx_free(in[size_t(ch)]);
            }
        }
        pxr_engine_ops.release(&e);
    }
}

TEST(PXResampleKernels, TableX86MatchesPortableAndFilter)
{
    check_dsp::Rng rng;
    const int n = check_dsp::check_slot<PXResampleEngine>(
        "filter_table_kernel", select_engine_kernels, &PXResampleEngine::filter_table_kernel,
        {NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_DBLP},
        [&](PXFilterTableKernel ref, PXFilterTableKernel fn, const check_dsp::Case &c) {
            if (c.depth == NX_SAMPLE_FMT_FLTP)
                compare_tables<float>(ref, fn, NX_SAMPLE_FMT_FLTP, rng);
            else
                compare_tables<double>(ref, fn, NX_SAMPLE_FMT_DBLP, rng);
        });
    EXPECT_GT(n, 0);
}

// A whole stereo conversion, optionally with drift compensation, both
// channels' outputs in one vector.
struct Conversion {
    int in, out;
    const char *opts;
    bool compensate;
};

template <typename T>
std::vector<T> conversion_run(int cpu_flags, NXSampleFormat fmt, const Conversion &conv)
{
    check_dsp::ScopedCpuFlags force(cpu_flags);
    PXRPtr s = pxr_open(3, fmt, conv.in, 3, fmt, conv.out, conv.opts);
    if (!s)
        return {};
    if (conv.compensate && pxr_set_compensation(s.get(), 37, 3000) < 0)
        return {};
    constexpr int kChunk = 1000, kChunks = 6;
    std::vector<T> in[2], out[2];
    std::vector<T> all;
    for (int ch = 0; ch < 2; ch++) {
        in[ch].resize(kChunk);
        out[ch].resize(2 * kChunk);
    }
    for (int k = 0; k <= kChunks; k++) {
        for (int ch = 0; ch < 2; ch++)
            for (int i = 0; i < kChunk; i++) {
                const int t = k * kChunk + i;
                in[ch][size_t(i)] = T(0.6 * std::sin(t * (0.031 + 0.02 * ch)) +
                                      0.3 * std::sin(t * 1.7 + ch));
            }
        const uint8_t *ip[2] = {reinterpret_cast<const uint8_t *>(in[0].data()),
                                reinterpret_cast<const uint8_t *>(in[1].data())};
        uint8_t *op[2] = {reinterpret_cast<uint8_t *>(out[0].data()),
                          reinterpret_cast<uint8_t *>(out[1].data())};
        // The last round flushes.
        const int n = pxr_convert(s.get(), op, 2 * kChunk, k < kChunks ? ip : nullptr,
                                  k < kChunks ? kChunk : 0);
        if (n < 0)
            return {};
        for (int ch = 0; ch < 2; ch++)
            all.insert(all.end(), out[ch].begin(), out[ch].begin() + n);
    }
    return all;
}

template <typename T>
void check_levels(NXSampleFormat fmt, const Conversion &conv, check_dsp::Tolerance tol)
{
    const std::vector<T> want = conversion_run<T>(0, fmt, conv);
    ASSERT_GT(want.size(), 5000u);
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        const std::vector<T> got = conversion_run<T>(level.flags, fmt, conv);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_TRUE(check_dsp::same(want.data(), got.data(), want.size(), tol));
    }
}

// With drift compensation (the linear kernels on a rebuilt bank), stereo
// 44100 to 44101 agrees at every CPU level with the portable run within
// the kernels' bounds; so does an exact ratio, whose table is rebuilt with
// the compensation bank and left for the filter kernels while the step is
// off its nominal value.
TEST(PXResampleKernels, CompensatedConversionAgreesAtEveryLevel)
{
    for (const Conversion &conv : {Conversion{44100, 44101, nullptr, true}, Conversion{48000, 44100, nullptr, true}}) {
        SCOPED_TRACE(std::to_string(conv.in) + " to " + std::to_string(conv.out));
        check_levels<float>(NX_SAMPLE_FMT_FLTP, conv, tolerance_for(NX_SAMPLE_FMT_FLTP));
        check_levels<double>(NX_SAMPLE_FMT_DBLP, conv, tolerance_for(NX_SAMPLE_FMT_DBLP));
    }
}

// Exact ratios run through the table at every level for fltp: the same
// bits. dblp keeps the per-output kernels at the SSE2 level (within their
// bound there).
TEST(PXResampleKernels, ExactConversionIdenticalAtEveryLevel)
{
    const Conversion convs[] = {{44100, 48000, "filter_size=256:cutoff=0.95:kaiser_beta=14", false},
                                {48000, 44100, nullptr, false}};
    for (const Conversion &conv : convs) {
        SCOPED_TRACE(std::to_string(conv.in) + " to " + std::to_string(conv.out));
        check_levels<float>(NX_SAMPLE_FMT_FLTP, conv, {});
        check_levels<double>(NX_SAMPLE_FMT_DBLP, conv, tolerance_for(NX_SAMPLE_FMT_DBLP));
    }
}

// The levels the harness walks do not mark AVX slow: with "avxslow" the
// fltp and dblp kernels fall back to SSE / SSE2.
TEST(PXResampleKernels, AvxSlowKeepsTheSseKernels)
{
    Kernels k{}, sse{};
    {
        check_dsp::ScopedCpuFlags force(NX_CPU_FLAG_MMX | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX |
                                        NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_AVXSLOW);
        setup_kernels(&k, NX_SAMPLE_FMT_FLTP);
    }
    {
        check_dsp::ScopedCpuFlags force(NX_CPU_FLAG_MMX | NX_CPU_FLAG_SSE);
        setup_kernels(&sse, NX_SAMPLE_FMT_FLTP);
    }
    EXPECT_EQ(sse.filter, k.filter);
    EXPECT_EQ(sse.linear, k.linear);
}

}  // namespace
