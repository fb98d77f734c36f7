// ALAC DSP members beside their portable twins, on lengths that leave
// tails of every size within the 8-sample step.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/alac/alacdsp.h"
#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "tests/support/check_dsp.h"

namespace {

// 0 runs no step at all, 7 ends before the first full step, 8 is exactly one, 9 adds a tail of 1,
// and 4095 is 511 steps plus a tail of 7.
constexpr int kLengths[] = {0, 1, 7, 8, 9, 15, 33, 4095};

// Owns its two planes and frees both at scope end, so it must not be copied: a copy would free
// them twice.
struct Buffers {
    int32_t *p[2];
    explicit Buffers(int len)
    {
        // The spare 8 samples and 64 bytes leave room for a member that works in whole steps past
        // len, and keep the allocation non-empty at len 0 (96 bytes).
        for (auto &b : p)
            b = static_cast<int32_t *>(nx_mallocz(((size_t)len + 8) * sizeof(int32_t) + 64));
    }
    ~Buffers()
    {
        for (auto &b : p)
            nx_free(b);
    }
};

TEST(AlacDSP, UnmixStereo)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRALACDSPFuncs>(
        "unmix_stereo", [](KRALACDSPFuncs *t, int) { kr_alacdsp_setup(t); },
        [](const KRALACDSPFuncs &t) { return t.unmix_stereo; }, {0},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int len : kLengths) {
                Buffers want(len), got(len);
                for (int c = 0; c < 2; c++) {
                    rng.fill(want.p[c], (size_t)len, c ? 25 : 32);
                    // The members work in place, so both sides must start from equal samples.
                    std::memcpy(got.p[c], want.p[c], (size_t)len * sizeof(int32_t));
                }
                // Drawn once per length and handed to both calls; weight starts at 1 because 0
                // means a pair without mixing.
                const int shift = rng.range(0, 31), weight = rng.range(1, 255);
                ref(want.p, len, shift, weight);
                fn(got.p, len, shift, weight);
                for (int c = 0; c < 2; c++)
                    EXPECT_TRUE(check_dsp::same(want.p[c], got.p[c], (size_t)len))
                        << "len " << len << " channel " << c;
            }
        });
    // Only the CPU's own members are checked (none before SSE4.1).
    EXPECT_EQ(checked, (nx_get_cpu_flags() & NX_CPU_FLAG_SSE4) ? 1 : 0);
}

TEST(AlacDSP, MergeExtraBits)
{
    check_dsp::Rng rng;
    for (int channels : {1, 2}) {
        const int checked = check_dsp::check_slot<KRALACDSPFuncs>(
            channels == 1 ? "merge_extra_bits_mono" : "merge_extra_bits_stereo",
            [](KRALACDSPFuncs *t, int) { kr_alacdsp_setup(t); },
            [channels](const KRALACDSPFuncs &t) {
                return channels == 1 ? t.merge_extra_bits_mono : t.merge_extra_bits_stereo;
            },
            {0},
            [&](auto ref, auto fn, const check_dsp::Case &) {
                for (int len : kLengths) {
                    const int extra_bits = 8 * rng.range(1, 3);
                    Buffers want(len), got(len), extra(len);
                    for (int c = 0; c < 2; c++) {
                        // Samples leave extra_bits free at the top, so that making room for the
                        // low bits stays within 32 bits: 16 extra bits go with 16-bit samples.
                        rng.fill(want.p[c], (size_t)len, 32 - extra_bits);
                        std::memcpy(got.p[c], want.p[c], (size_t)len * sizeof(int32_t));
                        for (int i = 0; i < len; i++)
                            extra.p[c][i] = (int32_t)(rng.u32() & ((1u << extra_bits) - 1));
                    }
                    ref(want.p, extra.p, extra_bits, channels, len);
                    fn(got.p, extra.p, extra_bits, channels, len);
                    // Both planes are compared even for one channel, so a mono member that touches
                    // the second plane differently from its twin is caught.
                    for (int c = 0; c < 2; c++)
                        EXPECT_TRUE(check_dsp::same(want.p[c], got.p[c], (size_t)len))
                            << "len " << len << " channel " << c;
                }
            });
        EXPECT_EQ(checked, 1);
    }
}

} // namespace
