// The AAC encoder's packets, byte for byte, on short synthesised signals:
// a change meant only to speed up the quantisers, the cost cache or their
// kernels must leave every MD5 here as it is. A change of the encoder's
// decisions updates the table (and shows its quality elsewhere).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/md5.h"
#include "tests/libnxcodec/aac/aacenc_session.h"

namespace {

enum class Signal {
    Sweep,  // a sweep, a tone and noise, partly correlated channels
    Clicks, // decaying chords struck by noise bursts (short windows)
    Loud,   // independent noise near full scale (escape books)
};

Planes make_signal(Signal kind, int rate, int channels, int samples)
{
    Planes p(size_t(channels), std::vector<float>(size_t(samples), 0.0f));
    uint32_t seed = 1 + uint32_t(kind);
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return double(int32_t(seed)) / 2147483648.0;
    };
    double phase = 0.0;
    const double seconds = double(samples) / rate;
    for (int i = 0; i < samples; i++) {
        const double t = double(i) / rate;
        const double n = noise();
        double a = 0.0, b = 0.0;
        switch (kind) {
        case Signal::Sweep:
            phase += 2.0 * M_PI * (40.0 + 16000.0 * t / seconds) / rate;
            a = 0.3 * sin(phase) + 0.1 * sin(2.0 * M_PI * 440.0 * t);
            b = 0.7 * a + 0.1 * sin(2.0 * M_PI * 1000.0 * t) + 0.05 * n;
            a += 0.08 * n;
            break;
        case Signal::Clicks: {
            const double tt = fmod(t, 0.37);
            const double env = exp(-tt * 18.0);
            a = env * (0.4 * sin(2.0 * M_PI * 220.0 * t) + 0.2 * sin(2.0 * M_PI * 330.0 * t) +
                       (tt < 0.01 ? 0.3 * n : 0.0));
            b = env * (0.3 * sin(2.0 * M_PI * 277.0 * t) + (tt < 0.02 ? 0.25 * n : 0.0)) +
                0.02 * n;
            break;
        }
        case Signal::Loud:
            a = 0.95 * n;
            b = 0.9 * noise();
            break;
        }
        p[0][size_t(i)] = float(a);
        if (channels > 1)
            p[1][size_t(i)] = float(b);
    }
    return p;
}

std::string packets_md5(const AacEncoded &enc)
{
    std::vector<uint8_t> all;
    for (const auto &pkt : enc.packets)
        all.insert(all.end(), pkt.begin(), pkt.end());
    uint8_t d[16];
    nx_md5_sum(d, all.data(), all.size());
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

struct GoldenCase {
    const char *coder;
    int channels;
    int64_t bit_rate;
    Signal signal;
    double seconds;
    const char *md5;
};

} // namespace

TEST(AacEncGolden, PacketsMatchTheirMd5)
{
    const GoldenCase cases[] = {
        {"twoloop", 2, 128000, Signal::Sweep, 2.0, "2f477135c3686497ee7b72bd57a3e1ca"},
        {"twoloop", 2, 128000, Signal::Clicks, 2.0, "a04edea739a442b7ea24d48162b683b7"},
        {"twoloop", 2, 128000, Signal::Loud, 1.0, "7248ec850b2e485cade98a5877f51e44"},
        {"twoloop", 2, 256000, Signal::Sweep, 1.0, "f7256eb53eef1d717dd244613612f71b"},
        {"twoloop", 1, 64000, Signal::Clicks, 2.0, "23be7562bfe4651e7c612433121a0e6d"},
        {"fast", 2, 128000, Signal::Sweep, 2.0, "14be5c4dbf273be29a84ef4d3f4f13b8"},
        {"fast", 2, 128000, Signal::Clicks, 2.0, "a96171d30adf929180f544dc2da91208"},
    };
    // The transforms' and analysis' SIMD forms round differently from one
    // another, so the packets are those of one fixed level.
    constexpr int kLevel = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE |
                           NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 |
                           NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_CMOV |
                           NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_FMA3 |
                           NX_CPU_FLAG_BMI1 | NX_CPU_FLAG_BMI2;
    if ((nx_get_cpu_flags() & kLevel) != kLevel)
        GTEST_SKIP() << "the table is of an AVX2 machine";
    nx_force_cpu_flags(kLevel);
    struct Restore {
        ~Restore() { nx_force_cpu_flags(-1); }
    } restore;
    for (const GoldenCase &c : cases) {
        AacEncodeSettings st;
        st.channels = c.channels;
        st.mask = c.channels == 2 ? 0x3 : 0x4;
        st.bit_rate = c.bit_rate;
        st.options = {{"aac_coder", c.coder}};
        const AacEncoded enc =
            aac_encode(st, make_signal(c.signal, st.sample_rate, c.channels,
                                       int(c.seconds * st.sample_rate)));
        ASSERT_EQ(enc.open_ret, 0);
        ASSERT_EQ(enc.ret, 0);
        EXPECT_EQ(packets_md5(enc), c.md5)
            << c.coder << " " << c.channels << " ch " << c.bit_rate << " signal "
            << int(c.signal);
    }
}
