/*
 * Compares the x86 mixing kernels with the portable ones at the CPU levels the harness offers, for
 * s16 and float. A small context is built under forced CPU flags and the kernels it picks are
 * copied out; both sets then run on the same random planes, the portable ones with the plain
 * coefficients and the x86 ones with the prepared copy. Two further tests pin the kernel chosen
 * when AVX is marked slow and the arithmetic of the SSE2 two-input kernel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxresample/rematrix.h"
#include "libpxresample/x86/rematrix_x86.h"
#include "tests/libpxresample/pxr_test_util.h"
#include "tests/support/check_dsp.h"

namespace {

// The mixing slots a context gets for one internal format; the portable
// members are the ones the x86 kernels must equal (s16: the clipping ones).
struct MixTable {
    PXMixOneKernel one;
    PXMixTwoKernel two;
};

// A context whose coefficients are `coeffs` (nb_out rows of nb_in), with the
// x86 preparation run at the CPU flags in force.
struct MixContext {
    PXRPtr s{pxr_alloc_context()};
    MixContext(NXSampleFormat fmt, int nb_in, int nb_out, const std::vector<double> &coeffs)
    {
        s->internal_fmt = fmt;
        nx_channel_layout_default(&s->used_ch_layout, nb_in);
        s->out.ch_count = nb_out;
        const size_t n = size_t(nb_in) * size_t(nb_out);
        if (fmt == NX_SAMPLE_FMT_S16P) {
            // s16 gains are held as int32 in units of 1/32768 and rounded, so 0.5 becomes 16384
            // and 0.999 becomes 32735.
            auto *c = static_cast<int32_t *>(nx_calloc(n, sizeof(int32_t)));
            for (size_t k = 0; k < n; k++)
                c[k] = int32_t(lrint(coeffs[k] * 32768));
            s->coeffs = reinterpret_cast<uint8_t *>(c);
        } else {
            auto *c = static_cast<float *>(nx_calloc(n, sizeof(float)));
            for (size_t k = 0; k < n; k++)
                c[k] = float(coeffs[k]);
            s->coeffs = reinterpret_cast<uint8_t *>(c);
        }
        pxr_rematrix_init_x86(s.get());
    }
};

// An empty SIMD slot falls back to the portable kernel, so a table is complete at any CPU level.
// The 1x1 context serves only to make the choice; the function pointers stay valid after it is
// freed.
void setup(MixTable *t, int fmt)
{
    MixContext m(NXSampleFormat(fmt), 1, 1, {0.5});
    const bool s16 = fmt == NX_SAMPLE_FMT_S16P;
    t->one = m.s->mix_one_simd ? m.s->mix_one_simd : s16 ? pxr_mix_1_1_s16_clip : pxr_mix_1_1_flt;
    t->two = m.s->mix_two_simd ? m.s->mix_two_simd : s16 ? pxr_mix_2_1_s16_clip : pxr_mix_2_1_flt;
}

template <typename T>
void run_case(check_dsp::Rng &rng, NXSampleFormat fmt, PXMixOneKernel ref1, PXMixOneKernel fn1,
              PXMixTwoKernel ref2, PXMixTwoKernel fn2, int offset)
{
    const int len = 16 * rng.range(1, 8);
    // Two inputs, one output row; every gain below 1.0 in magnitude, the
    // pair summing past it so that the s16 kernels clip.
    const std::vector<double> gains = {rng.uniform(-0.999, 0.999), rng.uniform(-0.999, 0.999)};
    // With one output row the coefficient index equals the input index, so index 1 in the
    // one-input calls takes gains[1], and 0 and 1 in the two-input calls take both.
    MixContext m(fmt, 2, 1, gains);
    // Starting offset samples in shifts the pointers against the plane's own alignment: offset 3
    // is 6 bytes for int16_t and 12 for float.
    check_dsp::Plane<T> a(len + offset), b(len + offset), want(len + offset), got(len + offset);
    if constexpr (std::is_integral_v<T>) {
        a.fill_random(rng);
        b.fill_random(rng);
    } else {
        a.fill_uniform(rng, -1.5, 1.5);
        b.fill_uniform(rng, -1.5, 1.5);
    }
    // The samples before offset are not handed to the kernels but belong to the compared planes,
    // so both outputs must begin with the same values.
    want.fill(T(0));
    got.fill(T(0));
    ref1(want.data() + offset, a.data() + offset, m.s->coeffs, 1, len);
    fn1(got.data() + offset, a.data() + offset, m.s->simd_coeffs, 1, len);
    EXPECT_TRUE(check_dsp::same(want, got)) << "one input, len " << len << " offset " << offset;
    ref2(want.data() + offset, a.data() + offset, b.data() + offset, m.s->coeffs, 0, 1, len);
    fn2(got.data() + offset, a.data() + offset, b.data() + offset, m.s->simd_coeffs, 0, 1, len);
    EXPECT_TRUE(check_dsp::same(want, got)) << "two inputs, len " << len << " offset " << offset;
}

TEST(PXRematrixX86, MixingKernelsMatchPortable)
{
    check_dsp::Rng rng;
    int checked = 0;
    for (const bool second : {false, true}) {
        checked += check_dsp::check_slot<MixTable>(
            second ? "mix_two" : "mix_one", setup,
            [&](const MixTable &t) { return second ? reinterpret_cast<void *>(t.two) : reinterpret_cast<void *>(t.one); },
            {NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_FLTP}, [&](void *, void *, const check_dsp::Case &c) {
                // The harness's two pointers are unused, since run_case needs both kernels of a
                // table. Each table is rebuilt under its own flags, which last only to the end of
                // the block.
                MixTable ref{}, fn{};
                {
                    check_dsp::ScopedCpuFlags none(0);
                    setup(&ref, c.depth);
                }
                {
                    check_dsp::ScopedCpuFlags at(c.level->flags);
                    setup(&fn, c.depth);
                }
                for (int offset : {0, 1, 3}) {
                    for (int round = 0; round < 4; round++) {
                        if (c.depth == NX_SAMPLE_FMT_S16P)
                            run_case<int16_t>(rng, NX_SAMPLE_FMT_S16P, ref.one, fn.one, ref.two,
                                              fn.two, offset);
                        else
                            run_case<float>(rng, NX_SAMPLE_FMT_FLTP, ref.one, fn.one, ref.two,
                                            fn.two, offset);
                    }
                }
            });
    }
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2) {
        EXPECT_GT(checked, 0);
    }
}

TEST(PXRematrixX86, AvxSlowKeepsTheSseKernels)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_AVX))
        GTEST_SKIP() << "no AVX";
    check_dsp::ScopedCpuFlags slow(nx_get_cpu_flags() | NX_CPU_FLAG_AVXSLOW);
    MixContext m(NX_SAMPLE_FMT_FLTP, 1, 1, {0.5});
    EXPECT_EQ(m.s->mix_one_simd, pxr_mix_1_1_flt_sse);
}

// The dither step adds noise with the unit pair (16384, 14): a saturating
// add.
TEST(PXRematrixX86, UnitPairIsASaturatingAdd)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        GTEST_SKIP() << "no SSE2";
    // 16384 is 2 to the 14th, so multiplying by it and shifting right by 14 gives the sample back
    // unchanged.
    const int16_t one[2] = {16384, 14};
    std::vector<int16_t> a(32), b(32), out(32);
    for (int i = 0; i < 32; i++) {
        // The first input climbs from -32000 to 30000. At index 0 the sum is -32000 - 1500 =
        // -33500, which must come out as -32768 and not wrap to 32036.
        a[size_t(i)] = int16_t(i * 2000 - 32000);
        b[size_t(i)] = int16_t(i % 2 ? 1500 : -1500);
    }
    pxr_mix_2_1_s16_sse2(out.data(), a.data(), b.data(), const_cast<int16_t *>(one), 0, 0, 32);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[size_t(i)], std::clamp(a[size_t(i)] + b[size_t(i)], -32768, 32767)) << i;
}

}  // namespace
