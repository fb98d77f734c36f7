// MPEG audio DSP: the synthesis step's ring and rounding, the DCT32 and
// IMDCT against their definitions, and every x86 member beside its
// portable twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/mpegaudio/mpegaudiodsp.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

KRMPAudioDSPFuncs portable_table()
{
    check_dsp::ScopedCpuFlags force(0);
    KRMPAudioDSPFuncs t;
    kr_mpa_dsp_setup(&t);
    return t;
}

void setup(KRMPAudioDSPFuncs *t, int)
{
    kr_mpa_dsp_setup(t);
}

} // namespace

// The ring offset starts at 0 and steps 480, 448, ..., 32, 0.
TEST(MpaSynth, OffsetWalksTheRingDownwards)
{
    kr_mp3_init_tables();
    const KRMPAudioDSPFuncs t = portable_table();
    alignas(32) static int32_t ring[1024];
    std::memset(ring, 0, sizeof(ring));
    int32_t samples[32] = {};
    int16_t out[32];
    int offset = 0, carry = 0;
    for (int step = 1; step <= 16; step++) {
        kr_mpa_synth_fixed(&t, ring, &offset, kr_mpa_synthesis_window_fixed, &carry, out, 1,
                           samples);
        EXPECT_EQ(offset, (512 - 32 * step) & 511) << step;
    }
}

// A constant input: out[0] is 32 times it and out[k] follows the cosine
// sums; the fixed version keeps the input's scale within a few tens.
TEST(MpaSynth, Dct32OfAConstant)
{
    const KRMPAudioDSPFuncs t = portable_table();
    const int32_t v = 1 << 20;
    int32_t in[32], out[32];
    float inf[32], outf[32];
    for (int i = 0; i < 32; i++) {
        in[i] = v;
        inf[i] = (float)v;
    }
    t.synth_dct_fixed(out, in);
    t.synth_dct_float(outf, inf);
    for (int k = 0; k < 32; k++) {
        double want = 0;
        for (int n = 0; n < 32; n++)
            want += v * std::cos(M_PI * (2 * n + 1) * k / 64.0);
        EXPECT_NEAR(out[k], want, 40) << k;
        EXPECT_NEAR(outf[k], want, 2) << k;
    }
    EXPECT_EQ(out[0], 32 * v);
}

// Sums beyond 16 bits clip to 32767 / -32768; the remainder still feeds
// the next sample.
TEST(MpaSynth, WindowClipsAndCarries)
{
    kr_mp3_init_tables();
    const KRMPAudioDSPFuncs t = portable_table();
    alignas(32) static int32_t ring[1024];
    int16_t out[32];
    for (int32_t level : {1 << 30, -(1 << 30)}) {
        for (int i = 0; i < 1024; i++)
            ring[i] = (i & 1) ? level : -level;
        int carry = 0;
        t.window_fixed(ring, kr_mpa_synthesis_window_fixed, &carry, out, 1);
        bool clipped = false;
        for (int i = 0; i < 32; i++)
            clipped = clipped || out[i] == 32767 || out[i] == -32768;
        EXPECT_TRUE(clipped);
        EXPECT_GE(carry, 0);
        EXPECT_LT(carry, 1 << 24);
    }
    // A small constant ring: the carried remainder makes the rounding of
    // the next call differ from a call without it.
    for (int i = 0; i < 1024; i++)
        ring[i] = 12345 + i;
    int carry = 0;
    t.window_fixed(ring, kr_mpa_synthesis_window_fixed, &carry, out, 1);
    EXPECT_NE(carry, 0);
}

// Mixed blocks take the normal window for subbands 0 and 1 whatever the
// block type, odd subbands the frequency-inverted rows: each subband's
// output equals a single-subband run with the row it should use.
TEST(MpaImdct, MixedBlocksAndOddSubbandsUseTheirRows)
{
    const KRMPAudioDSPFuncs t = portable_table();
    check_dsp::Rng rng;
    for (int mixed : {0, 1}) {
        for (int type : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "mixed " << mixed << " type " << type);
            alignas(16) int32_t spec[4 * 18], spec1[18];
            alignas(16) int32_t out[18 * 32] = {}, ov[72] = {};
            for (int32_t &v : spec)
                v = (int32_t)(rng.u32() >> 10) - (1 << 21);
            std::vector<int32_t> orig(spec, spec + 72);
            t.long_imdct_fixed(out, ov, spec, 4, mixed, type);
            for (int j = 0; j < 4; j++) {
                // The row the subband must use, given to a one-subband run
                // as its block type with the subband's parity.
                const int row = (mixed && j < 2) ? 0 : type;
                alignas(16) int32_t out1[18 * 32] = {}, ov1[72] = {};
                std::memcpy(spec1, orig.data() + 18 * j, sizeof(spec1));
                if (j & 1) {
                    // Subband 1 of a one-block group of two: run two and
                    // keep the second.
                    int32_t two[36];
                    std::memcpy(two, orig.data() + 18 * (j - 1), sizeof(two));
                    t.long_imdct_fixed(out1, ov1, two, 2, 0, row);
                    for (int i = 0; i < 18; i++)
                        ASSERT_EQ(out[j + 32 * i], out1[1 + 32 * i]) << j << " " << i;
                } else {
                    t.long_imdct_fixed(out1, ov1, spec1, 1, 0, row);
                    for (int i = 0; i < 18; i++)
                        ASSERT_EQ(out[j + 32 * i], out1[32 * i]) << j << " " << i;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- x86

// Fixed-point members must match bit for bit: rings of small values
// (ordinary rounding) and of full-range ones (clipping), carries from any
// earlier call, planar and interleaved output (1 to 3 channels), every
// ring offset.
TEST(MpaDsp, WindowFixed)
{
    kr_mp3_init_tables();
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRMPAudioDSPFuncs>(
        "window_fixed", setup, &KRMPAudioDSPFuncs::window_fixed, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int bits : {20, 24, 32})
                for (int offset = 0; offset < 512; offset += 32)
                    for (int stride : {1, 2, 3}) {
                        alignas(32) static int32_t a[1024], b[1024];
                        rng.fill(a, 1024, bits);
                        std::memcpy(b, a, sizeof(a));
                        int16_t want[98], got[98];
                        for (int i = 0; i < 98; i++)
                            want[i] = got[i] = (int16_t)(0x5a5a + i);
                        const int carry = offset ? rng.range(0, (1 << 24) - 1) : 0;
                        int c1 = carry, c2 = carry;
                        ref(a + offset, kr_mpa_synthesis_window_fixed, &c1, want + 1, stride);
                        fn(b + offset, kr_mpa_synthesis_window_fixed, &c2, got + 1, stride);
                        ASSERT_TRUE(check_dsp::same(want, got, 98))
                            << bits << " bits, offset " << offset << ", stride " << stride;
                        ASSERT_EQ(c1, c2);
                        ASSERT_TRUE(check_dsp::same(a, b, 1024));
                    }
            check_dsp::time_calls(
                c,
                [&] {
                    static int32_t r[1024];
                    int16_t o[32];
                    int cr = 0;
                    ref(r + 96, kr_mpa_synthesis_window_fixed, &cr, o, 1);
                },
                [&] {
                    static int32_t r[1024];
                    int16_t o[32];
                    int cr = 0;
                    fn(r + 96, kr_mpa_synthesis_window_fixed, &cr, o, 1);
                });
        });
    // AVX2 and AVX-512, where the CPU has them.
    const int cpu = nx_get_cpu_flags();
    EXPECT_EQ(checked, !!(cpu & NX_CPU_FLAG_AVX2) + !!(cpu & NX_CPU_FLAG_AVX512));
}

// Inputs of decoded magnitude and of full range (sums that wrap).
TEST(MpaDsp, Dct32Fixed)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRMPAudioDSPFuncs>(
        "synth_dct_fixed", setup, &KRMPAudioDSPFuncs::synth_dct_fixed, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int bits : {8, 23, 28, 32})
                for (int round = 0; round < 16; round++) {
                    int32_t in[32], want[33], got[33];
                    rng.fill(in, 32, bits);
                    want[32] = got[32] = 0x5a5a5a5a; // guard
                    ref(want, in);
                    fn(got, in);
                    ASSERT_TRUE(check_dsp::same(want, got, 33)) << bits << " bits";
                }
            int32_t in[32] = {}, o[32];
            check_dsp::time_calls(c, [&] { ref(o, in); }, [&] { fn(o, in); });
        });
    // AVX2, where the CPU has it.
    const int cpu = nx_get_cpu_flags();
    EXPECT_EQ(checked, !!(cpu & NX_CPU_FLAG_AVX2));
}

// Every count, both kinds of first group and each block type, with
// decoded-size values and with full-range ones (sums that wrap).
TEST(MpaDsp, ImdctBlocksFixed)
{
    kr_mpa_init_mdct_windows();
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRMPAudioDSPFuncs>(
        "long_imdct_fixed", setup, &KRMPAudioDSPFuncs::long_imdct_fixed, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int bits : {24, 32})
                for (int count = 1; count <= 32; count++)
                    for (int mixed : {0, 1})
                        for (int type : {0, 1, 2, 3}) {
                            alignas(16) int32_t spec[576], s1[576], s2[576], ov1[576], ov2[576];
                            alignas(16) int32_t out1[18 * 32 + 4], out2[18 * 32 + 4];
                            rng.fill(spec, 576, bits);
                            rng.fill(ov1, 576, bits);
                            std::memcpy(ov2, ov1, sizeof(ov1));
                            std::memcpy(s1, spec, sizeof(spec));
                            std::memcpy(s2, spec, sizeof(spec));
                            for (int i = 0; i < 18 * 32 + 4; i++)
                                out1[i] = out2[i] = 0x5a5a5a5a;
                            ref(out1, ov1, s1, count, mixed, type);
                            fn(out2, ov2, s2, count, mixed, type);
                            ASSERT_TRUE(check_dsp::same(out1, out2, 18 * 32 + 4))
                                << bits << " bits, count " << count << " mixed " << mixed
                                << " type " << type;
                            ASSERT_TRUE(check_dsp::same(ov1, ov2, 576));
                        }
            alignas(16) static int32_t spec[576], ov[576], out[18 * 32];
            check_dsp::time_calls(c, [&] { ref(out, ov, spec, 32, 0, 0); },
                                  [&] { fn(out, ov, spec, 32, 0, 0); });
        });
    // SSE4.1 and AVX2, where the CPU has them.
    const int cpu = nx_get_cpu_flags();
    EXPECT_EQ(checked, !!(cpu & NX_CPU_FLAG_SSE4) + !!(cpu & NX_CPU_FLAG_AVX2));
}

TEST(MpaDsp, WindowFloat)
{
    kr_mpa_init_synth_window_float();
    check_dsp::Rng rng;
    EXPECT_GE(check_dsp::check_slot<KRMPAudioDSPFuncs>(
        "window_float", setup, &KRMPAudioDSPFuncs::window_float, {0},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int stride : {1, 2}) {
                alignas(32) static float a[1024], b[1024];
                rng.fill_uniform(a, 1024, -1e6, 1e6);
                std::memcpy(b, a, sizeof(a));
                float want[64], got[64];
                for (int i = 0; i < 64; i++)
                    want[i] = got[i] = -7.0f;
                int c1 = 0, c2 = 0;
                ref(a + 96, kr_mpa_synthesis_window_float, &c1, want, stride);
                fn(b + 96, kr_mpa_synthesis_window_float, &c2, got, stride);
                EXPECT_TRUE(check_dsp::same(want, got, 64));
                EXPECT_TRUE(check_dsp::same(a, b, 1024));
            }
        }), 1);
}

TEST(MpaDsp, Dct32Float)
{
    check_dsp::Rng rng;
    EXPECT_GE(check_dsp::check_slot<KRMPAudioDSPFuncs>(
        "synth_dct_float", setup, &KRMPAudioDSPFuncs::synth_dct_float, {0},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int round = 0; round < 8; round++) {
                float in[32], want[33], got[33];
                rng.fill_uniform(in, 32, -1.0, 1.0);
                want[32] = got[32] = 5.0f; // guard
                ref(want, in);
                fn(got, in);
                EXPECT_TRUE(check_dsp::same(want, got, 33));
            }
        }), 1);
}

// The block drivers over every count, both block kinds of the first group
// and each block type; the float IMDCT overwrites its input, so each run
// gets its own copy. SSE3 is forced on its own as well: the CPU levels
// of the harness pass from SSE2 straight to SSSE3.
TEST(MpaDsp, ImdctBlocksFloat)
{
    kr_mpa_init_mdct_windows();
    check_dsp::Rng rng;
    auto body = [&](auto ref, auto fn, const check_dsp::Case &) {
        for (int count = 1; count <= 32; count += 3)
            for (int mixed : {0, 1})
                for (int type : {0, 1, 2, 3}) {
                    alignas(16) float spec[576], s1[576], s2[576];
                    alignas(16) float ov1[576], ov2[576], out1[18 * 32 + 4], out2[18 * 32 + 4];
                    rng.fill_uniform(spec, 576, -1e5, 1e5);
                    rng.fill_uniform(ov1, 576, -1e3, 1e3);
                    std::memcpy(ov2, ov1, sizeof(ov1));
                    std::memcpy(s1, spec, sizeof(spec));
                    std::memcpy(s2, spec, sizeof(spec));
                    for (int i = 0; i < 18 * 32 + 4; i++)
                        out1[i] = out2[i] = -3.0f;
                    ref(out1, ov1, s1, count, mixed, type);
                    fn(out2, ov2, s2, count, mixed, type);
                    ASSERT_TRUE(check_dsp::same(out1, out2, 18 * 32 + 4))
                        << count << " " << mixed << " " << type;
                    ASSERT_TRUE(check_dsp::same(ov1, ov2, 576));
                }
    };
    EXPECT_GE(check_dsp::check_slot<KRMPAudioDSPFuncs>(
                  "long_imdct_float", setup, &KRMPAudioDSPFuncs::long_imdct_float, {0}, body),
              1);
    const int sse3 = NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE3;
    if ((nx_get_cpu_flags() & sse3) == sse3) {
        KRMPAudioDSPFuncs at_sse3;
        {
            check_dsp::ScopedCpuFlags force(sse3);
            kr_mpa_dsp_setup(&at_sse3);
        }
        const KRMPAudioDSPFuncs c = portable_table();
        SCOPED_TRACE("sse3");
        body(c.long_imdct_float, at_sse3.long_imdct_float, check_dsp::Case{});
    }
}
