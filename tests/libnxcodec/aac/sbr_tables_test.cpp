// SBR frequency band tables, patches and limiter table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libnxcodec/aac/sbr.h"
#include "tests/support/log_capture.h"

namespace {

// Inputs of one reset: output rate, spectrum parameters as a header would give them, and the
// limiter band setting.
struct Params {
    int rate;
    KRSBRSpectrumParams spectrum;
    int limiter_bands;
};

// The context is large: on the heap.
std::unique_ptr<KRSBRContext> reset(const Params &p)
{
    auto sbr = std::make_unique<KRSBRContext>();
    sbr->sample_rate = p.rate;
    sbr->spectrum_params = p.spectrum;
    sbr->bs_limiter_bands = p.limiter_bands;
    // A marker value, so that the zeros checked later must come from the reset and not from the
    // fresh allocation.
    sbr->data[0].f_indexnoise = sbr->data[1].f_indexnoise = 77;
    kr_sbr_reset(nullptr, sbr.get());
    return sbr;
}

// Copies n entries into a vector of int, so tables of different element types compare with plain
// lists and print readably on failure.
template <typename T>
std::vector<int> table(const T *v, int n)
{
    return std::vector<int>(v, v + n);
}

} // namespace

TEST(AacSbrTables, WorkedExample)
{
    LogCapture log;
    const auto owner = reset({44100, {5, 9, 0, 2, 1, 2}, 2});
    const KRSBRContext &sbr = *owner;
    EXPECT_TRUE(log.entries().empty()) << log.text();
    EXPECT_EQ(sbr.k[0], 14);
    EXPECT_EQ(sbr.k[1], 28);
    EXPECT_EQ(sbr.k[2], 47);
    EXPECT_EQ(sbr.n_master, 16);
    // 16 bands need 17 borders, running from k[0] to k[2].
    EXPECT_EQ(table(sbr.f_master, 17),
              (std::vector<int>{14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30, 33, 36, 39, 43, 47}));
    EXPECT_EQ(sbr.kx[1], 14);
    // The SBR range covers 47 - 14 = 33 subbands, which the three patches below fill as 12 + 10 +
    // 11.
    EXPECT_EQ(sbr.m[1], 33);
    EXPECT_EQ(sbr.n[0], 8);
    // Every second border of the 16-band master table, first and last included.
    EXPECT_EQ(table(sbr.f_tablelow, 9), (std::vector<int>{14, 16, 18, 20, 24, 28, 33, 39, 47}));
    EXPECT_EQ(sbr.n_q, 3);
    // Borders 0, 2, 5 and 8 of the low-resolution table, so each noise band is made of whole low
    // bands.
    EXPECT_EQ(table(sbr.f_tablenoise, 4), (std::vector<int>{14, 18, 28, 47}));
    EXPECT_EQ(sbr.num_patches, 3);
    EXPECT_EQ(table(sbr.patch_num_subbands, 3), (std::vector<int>{12, 10, 11}));
    EXPECT_EQ(table(sbr.patch_start_subband, 3), (std::vector<int>{2, 4, 2}));
    EXPECT_EQ(sbr.n_lim, 4);
    // The inner borders 26 = 14 + 12 and 36 = 26 + 10 are where one patch meets the next. 36 is
    // not a low-resolution border, so the limiter table cannot be a mere subset of that table.
    EXPECT_EQ(table(sbr.f_tablelim, 5), (std::vector<int>{14, 18, 26, 36, 47}));
    EXPECT_EQ(sbr.data[0].f_indexnoise, 0);
    EXPECT_EQ(sbr.data[1].f_indexnoise, 0);
}

TEST(AacSbrTables, SplitBandsSortedStopWidths)
{
    int16_t w[13];
    kr_sbr_split_bands(w, 23, 64, 13);
    // Sorted here so that the check does not depend on the order the function returns. The widths
    // add up to 64 - 23 = 41.
    std::sort(w, w + 13);
    EXPECT_EQ(table(w, 13), (std::vector<int>{2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5}));
}

// bs_stop_freq 14 and 15 give 2 k0 and 3 k0, clipped to 64 (k0 32 at
// 44.1 kHz with bs_start_freq 15).
TEST(AacSbrTables, StopFreq14And15ClipK2)
{
    for (uint8_t stop : {14, 15}) {
        auto owner = std::make_unique<KRSBRContext>();
        KRSBRContext &sbr = *owner;
        sbr.sample_rate = 44100;
        const KRSBRSpectrumParams p{15, stop, 0, 1, 0, 2};
        // Calls the master table step directly, so no later step of a reset can influence the
        // result.
        EXPECT_EQ(kr_sbr_build_master_table(nullptr, &sbr, &p), 0) << int(stop);
        EXPECT_EQ(sbr.k[0], 32);
        EXPECT_EQ(sbr.k[2], 64) << int(stop);
    }
}

TEST(AacSbrTables, Failures)
{
    struct Case {
        Params p;
        const char *message;
    };
    // Parameters are set directly, as a crossover of 16 and a stop frequency of 16 do not fit the
    // header's 3-bit and 4-bit fields. The subband limit depends on the rate: 33 is refused here
    // at 48 kHz but accepted at 44.1 kHz in the worked example.
    const Case cases[] = {
        {{11025, {5, 9, 0, 2, 1, 2}, 2}, "Unsupported sample rate for SBR: 11025\n"},
        {{44100, {5, 9, 16, 2, 1, 2}, 2},
         "Invalid bitstream, crossover band index beyond array bounds: 16\n"},
        {{48000, {15, 15, 0, 2, 1, 2}, 2}, "Invalid bitstream, too many QMF subbands: 33\n"},
        {{44100, {5, 16, 0, 2, 1, 2}, 2}, "Invalid bs_stop_freq: 16\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const auto owner = reset(c.p);
        const KRSBRContext &sbr = *owner;
        // A failure logs both its cause and the fallback message, so each is searched for instead
        // of comparing the whole text.
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_TRUE(log.contains("SBR reset failed. Switching SBR to pure upsampling mode.\n"));
        EXPECT_EQ(sbr.start, 0);
        EXPECT_EQ(sbr.kx[1], 32);
        EXPECT_EQ(sbr.m[1], 0);
        // No 4-bit header field can equal 0xFF, so the next header is sure to differ and ask for a
        // new reset.
        EXPECT_EQ(sbr.spectrum_params.bs_start_freq, 0xFF);
    }
}

// Linear bands with dk 1: n_master is the even span rounded down and an odd
// span widens the last band; limiter bands 0 give one band; noise bands 0
// still give one noise floor.
TEST(AacSbrTables, LinearBandsAndSingleLimiterBand)
{
    const auto owner = reset({44100, {5, 8, 0, 0, 0, 0}, 0});
    const KRSBRContext &sbr = *owner;
    const int span = sbr.k[2] - sbr.k[0];
    EXPECT_EQ(sbr.n_master, span & ~1);
    // Stops before the last band, the only one that may be wider. An even span of 32 gives 32
    // bands of width 1; a span of 33 also gives 32, the last being 2 wide.
    for (int k = 1; k < sbr.n_master; k++)
        EXPECT_EQ(sbr.f_master[k] - sbr.f_master[k - 1], 1) << k;
    EXPECT_EQ(sbr.f_master[sbr.n_master] - sbr.f_master[sbr.n_master - 1], 1 + (span & 1));
    EXPECT_EQ(sbr.f_master[sbr.n_master], sbr.k[2]);
    EXPECT_EQ(sbr.n_q, 1);
    EXPECT_EQ(sbr.n_lim, 1);
    // The one limiter band reaches from the first to the last low-resolution border.
    EXPECT_EQ(sbr.f_tablelim[0], sbr.f_tablelow[0]);
    EXPECT_EQ(sbr.f_tablelim[1], sbr.f_tablelow[sbr.n[0]]);
}
