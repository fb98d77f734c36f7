/*
 * Checks the x86 bulk kernels of the sample format converter against the portable code. Converters
 * are allocated under a forced set of CPU flags, skipping sets the host can't execute, and
 * compared with one allocated under no flags on the same random input. Further tests pin which
 * kernel is chosen for given flags, formats and channel count, and the results for full scale,
 * overflow, infinity and rounding. Since the kernel is fixed at allocation, a converter can run
 * after the flags are restored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxresample/pxresample_internal.h"
#include "libpxresample/x86/audioconvert_x86.h"
#include "tests/support/check_dsp.h"

namespace {

// A named set of CPU flags; the name only labels failures.
struct FlagSet {
    const char *name;
    int flags;
};

// Each level contains the one before it, as on real processors.
constexpr int kSse = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE, kSse2 = kSse | NX_CPU_FLAG_SSE2,
              kSsse3 = kSse2 | NX_CPU_FLAG_SSSE3,
              kAvx2 = kSsse3 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2;
// Besides the usual levels there is AVX without any SSE flag, where only kernels that depend on
// AVX can be chosen, and AVX2 with the slow-AVX flag, which makes some choices fall back to SSE2.
const FlagSet kFlagSets[] = {
    {"sse", kSse},
    {"sse2", kSse2},
    {"ssse3", kSsse3},
    {"avx_alone", NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX},
    {"avx2", kAvx2},
    {"avx_avxslow", kAvx2 | NX_CPU_FLAG_AVXSLOW},
};

bool host_runs(int flags)
{
    const int host = nx_get_cpu_flags();
    // Each flag must be present on the host, or a kernel could hit an illegal instruction. AVXSLOW
    // is left out because it is a hint about speed and adds no instructions.
    return (flags & ~NX_CPU_FLAG_AVXSLOW & ~host) == 0;
}

PXSampleConverter *alloc_at(int flags, NXSampleFormat out, NXSampleFormat in, int ch)
{
    check_dsp::ScopedCpuFlags force(flags);
    return pxr_converter_alloc(out, in, ch, nullptr, 0);
}

// Guarded storage for `ch` planes (or one packed block) of `len` samples,
// the first sample `offset` bytes past a 64-byte boundary.
struct Side {
    // One entry per channel when planar, a single one when packed.
    std::vector<check_dsp::Plane<uint8_t>> mem;
    // Its planes point into mem, so it is usable only while this object lives.
    PXAudioBuffer b{};
    Side(NXSampleFormat fmt, int ch, int len, int offset)
    {
        b.ch_count = ch;
        pxr_buffer_set_format(&b, fmt);
        const int blocks = b.planar ? ch : 1;
        // For 23 samples of S16 in 3 channels this is 46 bytes in each planar block, or 138 in the
        // one packed block.
        const int bytes = len * b.bps * (b.planar ? 1 : ch);
        for (int i = 0; i < blocks; i++) {
            mem.emplace_back(bytes + offset);
            // Starting from zero makes the offset bytes before the first sample equal in two
            // Sides, so whole planes can be compared.
            mem.back().fill(0);
        }
        // Addresses are taken only once mem has stopped growing, because growth can relocate its
        // elements.
        for (int c = 0; c < ch; c++)
            b.planes[c] = b.planar ? mem[size_t(c)].data() + offset
                                   : mem[0].data() + offset + c * b.bps;
    }
};

// Values that reach every branch of the float conversions.
const float kSpecial[] = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), 65536.0f, -65536.0f, 1e10f,
                          -1e10f, 1.5f / 32768, 2.5f / 32768, 32767.5f / 32768, 0.0f, -0.0f,
                          1.0f - 1.0f / (1 << 24), -1.0f - 1.0f / (1 << 23)};

// Fills each channel with random samples. Integers may take any bit pattern, while floats are
// drawn from a chosen range so that most lie near full scale.
void fill(check_dsp::Rng &rng, const PXAudioBuffer &b, int len)
{
    const int step = b.planar ? b.bps : b.bps * b.ch_count;
    for (int c = 0; c < b.ch_count; c++)
        for (int i = 0; i < len; i++) {
            uint8_t *p = b.planes[c] + size_t(i) * size_t(step);
            if (b.fmt == NX_SAMPLE_FMT_FLT || b.fmt == NX_SAMPLE_FMT_FLTP) {
                // One draw does two jobs: a multiple of 4 selects a special value, and the bits
                // above those two pick which one. The rest fall between -1.2 and 1.2, so some go
                // past full scale and must clip.
                const uint32_t r = rng.u32();
                const float v = r % 4 == 0 ? kSpecial[r / 4 % std::size(kSpecial)]
                                           : float(rng.uniform(-1.2, 1.2));
                std::memcpy(p, &v, 4);
            } else {
                const uint32_t v = rng.u32();
                // Copies the low bytes of v, so the sample size must not exceed 4, which holds for
                // the formats in kFormats.
                std::memcpy(p, &v, size_t(b.bps));
            }
        }
}

const NXSampleFormat kFormats[] = {NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT,
                                   NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_FLTP};

// Every converter between s16, s32 and float in either layout at the
// channel counts the kernels serve: each x86 bulk kernel must write what
// the portable kernels write, bit for bit, aligned or not, at every length.
TEST(PXSampleConverterX86, EveryKernelMatchesPortable)
{
    check_dsp::Rng rng;
    // Collects the distinct kernels compared over all flag sets, for the count at the end.
    std::set<PXBulkKernel> seen;
    for (const FlagSet &fs : kFlagSets) {
        if (!host_runs(fs.flags))
            continue;
        for (NXSampleFormat in : kFormats)
            for (NXSampleFormat out : kFormats)
                for (int ch : {1, 2, 3, 6, 8}) {
                    // Identical formats use the block copy, which is not what is being compared
                    // here.
                    if (in == out)
                        continue;
                    // No CPU flags, so this converter gives the portable result.
                    PXSampleConverter *ref = alloc_at(0, out, in, ch);
                    PXSampleConverter *cv = alloc_at(fs.flags, out, in, ch);
                    ASSERT_TRUE(ref && cv);
                    // Compares only where the flags led to a kernel of their own. The pointers are
                    // the same when both use the block copy, as for one channel of S16 to S16P.
                    if (cv->bulk_kernel && cv->bulk_kernel != ref->bulk_kernel) {
                        seen.insert(cv->bulk_kernel);
                        // Offset 0 gives aligned planes, while 4 bytes breaks alignment to 16 and
                        // 32 but still suits a 4-byte sample.
                        for (int offset : {0, 4})
                            for (int len = 16; len <= 160; len += 16) {
                                // The 7 extra samples check the join between kernels: of 23
                                // samples, 16 go to the bulk kernel and 7 to the portable one.
                                for (int extra : {0, 7}) {
                                    const int n = len + extra;
                                    SCOPED_TRACE(std::string(fs.name) + " " + nx_get_sample_fmt_name(in) + " to " + nx_get_sample_fmt_name(out) + " ch " + std::to_string(ch) + " len " + std::to_string(n) + " offset " + std::to_string(offset));
                                    Side src(in, ch, n, offset), want(out, ch, n, offset), got(out, ch, n, offset);
                                    fill(rng, src.b, n);
                                    ASSERT_EQ(0, pxr_converter_run(ref, &want.b, &src.b, n));
                                    ASSERT_EQ(0, pxr_converter_run(cv, &got.b, &src.b, n));
                                    for (size_t i = 0; i < want.mem.size(); i++)
                                        ASSERT_TRUE(check_dsp::same(want.mem[i], got.mem[i]));
                                }
                            }
                    }
                    pxr_converter_free(&ref);
                    pxr_converter_free(&cv);
                }
    }
    // The count is complete only if each flag set could run. Adding or removing a kernel changes
    // it, and a lower number means one is no longer reached.
    if (host_runs(kAvx2)) {
        EXPECT_EQ(45u, seen.size());
    }
}

TEST(PXSampleConverterX86, Selection)
{
    if (!host_runs(kAvx2))
        GTEST_SKIP() << "needs AVX2";
    // Output format comes before input, the same order as in alloc_at. A null kernel means that
    // the portable code does all the work. Packing FLTP into FLT picks the s32 kernels, since
    // moving 32-bit samples about doesn't depend on their type.
    struct {
        int flags;
        NXSampleFormat out, in;
        int ch;
        PXBulkKernel want;
    } cases[] = {
        {kSse2, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP, 2, pxr_conv_s32_s32p_2ch_sse2},
        {kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32, 2, pxr_conv_flt_s32_sse2},
        {kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT, 2, pxr_conv_s32_flt_sse2},
        {kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP, 6, pxr_conv_s32_s32p_6ch_avx},
        {kAvx2, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32, 2, pxr_conv_flt_s32_avx},
        {kAvx2, NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_FLTP, 3, pxr_conv_s32_flt_avx2},
        {kSse, NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_FLT, 6, pxr_conv_s32p_s32_6ch_sse},
        {kSse, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT, 2, nullptr},
        {NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP, 8, pxr_conv_s32_fltp_8ch_avx},
        {NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32, 2, pxr_conv_flt_s32_avx},
        {NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT, 2, nullptr},
        {kSsse3, NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S16, 2, pxr_conv_fltp_s16_2ch_ssse3},
        {kSse2, NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S16, 2, pxr_conv_fltp_s16_2ch_sse2},
        {kSse2, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16, 1, pxr_conv_flt_s16_sse2},
        {kAvx2, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP, 3, nullptr},
    };
    int i = 0;
    for (const auto &c : cases) {
        // The rows have no names, so the row's index identifies a failure.
        SCOPED_TRACE(i++);
        PXSampleConverter *cv = alloc_at(c.flags, c.out, c.in, c.ch);
        ASSERT_NE(nullptr, cv);
        EXPECT_EQ(c.want, cv->bulk_kernel);
        pxr_converter_free(&cv);
    }
}

TEST(PXSampleConverterX86, FloatEdgeValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Eight values to check, padded with zeros to 16 because the bulk kernels work on whole blocks
    // of 16.
    const float in_s32[16] = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f, inf, -inf, 0};
    const int32_t want_s32[8] = {2147483647, INT32_MIN, 1073741824, 2147483647, INT32_MIN, 2147483647, INT32_MIN, 0};
    const float in_s16[16] = {1.0f, -1.0f, 3.0f, 1.5f / 32768, 2.5f / 32768, inf, 70000.f, -inf};
    // 1.5 and 2.5 steps both round to 2, as ties go to the even number; values beyond full scale
    // stop at the limits.
    const int16_t want_s16[8] = {32767, -32768, 32767, 2, 2, 32767, 32767, -32768};
    for (const FlagSet &fs : kFlagSets) {
        if (!host_runs(fs.flags))
            continue;
        SCOPED_TRACE(fs.name);
        // Aligned to 32 bytes, the width of an AVX register.
        alignas(32) int32_t o32[16];
        alignas(32) int16_t o16[16];
        PXSampleConverter *a = alloc_at(fs.flags, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT, 1);
        PXSampleConverter *b = alloc_at(fs.flags, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT, 1);
        PXAudioBuffer in{}, out{};
        in.ch_count = out.ch_count = 1;
        pxr_buffer_set_format(&in, NX_SAMPLE_FMT_FLTP);
        pxr_buffer_set_format(&out, NX_SAMPLE_FMT_S32P);
        // The const_cast is needed because planes are plain byte pointers; as an input, the array
        // is only read.
        in.planes[0] = reinterpret_cast<uint8_t *>(const_cast<float *>(in_s32));
        out.planes[0] = reinterpret_cast<uint8_t *>(o32);
        ASSERT_EQ(0, pxr_converter_run(a, &out, &in, 16));
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(want_s32[i], o32[i]) << i;
        // Reuses the output descriptor for the second converter, so both its format and its plane
        // have to change before the run. The input stays FLTP and only gets a new plane.
        pxr_buffer_set_format(&out, NX_SAMPLE_FMT_S16P);
        in.planes[0] = reinterpret_cast<uint8_t *>(const_cast<float *>(in_s16));
        out.planes[0] = reinterpret_cast<uint8_t *>(o16);
        ASSERT_EQ(0, pxr_converter_run(b, &out, &in, 16));
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(want_s16[i], o16[i]) << i;
        pxr_converter_free(&a);
        pxr_converter_free(&b);
    }
}

}  // namespace
