// The AAC psychoacoustic model: set-up constants, window decisions on
// silence, clicks and tones, and the analysis of silent and fixed-quality
// channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "libnxcodec/aac/psy.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"

namespace {

struct Psy {
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    KRPsyContext ctx{};
    int ret = 0;

    Psy(int64_t bit_rate, int rate, int channels, int flags = 0, int global_quality = 0,
        int cutoff = 0)
    {
        const int sr_index = rate == 48000 ? 3 : rate == 44100 ? 4 : 8;
        avctx->codec_id = NX_CODEC_ID_AAC;
        avctx->bit_rate = bit_rate;
        avctx->sample_rate = rate;
        avctx->flags = flags;
        avctx->global_quality = global_quality;
        avctx->cutoff = cutoff;
        nx_channel_layout_default(&avctx->ch_layout, channels);
        const uint8_t *bands[2] = {kr_aac_band_widths_1024[sr_index],
                                   kr_aac_band_widths_128[sr_index]};
        const int num_bands[2] = {kr_aac_band_count_1024[sr_index],
                                  kr_aac_band_count_128[sr_index]};
        const uint8_t groups[1] = {uint8_t(channels - 1)};
        ret = kr_psy_init(&ctx, avctx, 2, bands, num_bands, 1, groups);
    }
    ~Psy()
    {
        kr_psy_end(&ctx);
        nx_codec_context_free(&avctx);
    }
    KRPsyModelContext *model() const { return static_cast<KRPsyModelContext *>(ctx.model_priv_data); }
};

} // namespace

// Stereo at 44100 Hz: bandwidth from the rate per channel (or the cutoff),
// attack threshold from the nearer row of the rate map (the upper one on a
// tie).
TEST(AacPsy, BandwidthAndAttackThresholds)
{
    struct {
        int64_t bit_rate;
        int cutoff, bandwidth;
        float threshold;
    } const cases[] = {
        {128000, 0, 16000, 7.4f},    // 64 kb/s per channel: row 64
        {80000, 0, 13000, 7.6f},     // 40 kb/s: row 40 is nearer than 48
        {144000, 0, 16500, 7.0f},    // 72 kb/s: midway, the upper row 80
        {400000, 0, 22000, 6.2f},    // 200 kb/s: the last row
        {128000, 11000, 11000, 7.4f}, // the cutoff when set
    };
    for (const auto &c : cases) {
        Psy p(c.bit_rate, 44100, 2, 0, 0, c.cutoff);
        ASSERT_EQ(p.ret, 0);
        EXPECT_EQ(kr_psy_bandwidth(&p.ctx), c.bandwidth) << c.bit_rate;
        EXPECT_EQ(p.model()->ch[0].attack_threshold, c.threshold) << c.bit_rate;
        EXPECT_EQ(p.model()->ch[1].attack_threshold, c.threshold) << c.bit_rate;
        const int frame_bits = std::min(2560, int(c.bit_rate / 2 * 1024 / 44100));
        EXPECT_EQ(p.model()->frame_bits, frame_bits);
        EXPECT_EQ(p.ctx.bitres.size, (6144 - frame_bits) & ~7);
    }
}

TEST(AacPsy, FixedQualityWithoutBitRate)
{
    Psy p(0, 44100, 2, NX_CODEC_FLAG_QSCALE);
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.model()->chan_bitrate, 0);
    EXPECT_EQ(p.model()->frame_bits, 0);
    EXPECT_EQ(p.ctx.bitres.size, 6144);
    EXPECT_EQ(p.model()->ch[0].attack_threshold, 4.2f);
}

TEST(AacPsy, NonPositiveBandwidthIsRefused)
{
    Psy p(128000, 44100, 2, 0, 0, -5);
    EXPECT_EQ(p.ret, NXERROR(EINVAL));
    EXPECT_EQ(p.ctx.model_priv_data, nullptr);
}

TEST(AacPsy, ChannelGroups)
{
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    avctx->codec_id = NX_CODEC_ID_NONE; // groups only, no model
    nx_channel_layout_default(&avctx->ch_layout, 3);
    const uint8_t *bands[2] = {kr_aac_band_widths_1024[4], kr_aac_band_widths_128[4]};
    const int num_bands[2] = {49, 14};
    const uint8_t groups[2] = {0, 1};
    KRPsyContext ctx{};
    ASSERT_EQ(kr_psy_init(&ctx, avctx, 2, bands, num_bands, 2, groups), 0);
    EXPECT_EQ(ctx.group[0].num_ch, 1);
    EXPECT_EQ(ctx.group[1].num_ch, 2);
    EXPECT_EQ(ctx.group[0].ch[1], &ctx.ch[1]);
    EXPECT_EQ(ctx.group[1].ch[0], &ctx.ch[2]);
    EXPECT_EQ(ctx.group[1].ch[3], &ctx.ch[5]);
    EXPECT_EQ(kr_psy_find_group(&ctx, 0), &ctx.group[0]);
    EXPECT_EQ(kr_psy_find_group(&ctx, 1), &ctx.group[1]);
    EXPECT_EQ(kr_psy_find_group(&ctx, 2), &ctx.group[1]);
    kr_psy_end(&ctx);
    nx_codec_context_free(&avctx);
}

namespace {

// A look-ahead buffer: la[11 .. 1055] are read.
struct Lookahead {
    std::vector<float> buf = std::vector<float>(1100, 0.0f);
    const float *la() const { return buf.data(); }
};

} // namespace

TEST(AacPsyWindow, SilenceStaysLong)
{
    Psy p(128000, 44100, 2);
    Lookahead la;
    for (int frame = 0; frame < 3; frame++) {
        const KRPsyWindowInfo wi = kr_psy_model_window(&p.ctx, nullptr, la.la(), 0, 0);
        EXPECT_EQ(wi.window_type[0], KR_PSY_ONLY_LONG);
        EXPECT_EQ(wi.num_windows, 1);
        EXPECT_EQ(wi.window_shape, 1);
        EXPECT_EQ(p.model()->ch[0].next_grouping, 0xB6);
    }
}

// A click in the second half of short block 3 of the look-ahead: this
// frame starts (LONG_START), the next is eight short windows grouped by the
// mask 0xB2.
TEST(AacPsyWindow, ClickSwitchesToShort)
{
    Psy p(128000, 44100, 2);
    Lookahead quiet;
    kr_psy_model_window(&p.ctx, nullptr, quiet.la(), 0, KR_PSY_ONLY_LONG);
    Lookahead click;
    // Filtered samples start at la + 11; block 3 (short window 2) covers
    // filtered lines 256..383, its second half 320..383.
    click.buf[11 + 340 + 10] = 0.5f;
    const KRPsyWindowInfo first = kr_psy_model_window(&p.ctx, nullptr, click.la(), 0, 0);
    EXPECT_EQ(first.window_type[0], KR_PSY_LONG_START);
    EXPECT_EQ(first.window_shape, 0);
    EXPECT_EQ(p.model()->ch[0].next_grouping, 0xB2);
    const KRPsyWindowInfo second =
        kr_psy_model_window(&p.ctx, nullptr, quiet.la(), 0, KR_PSY_LONG_START);
    EXPECT_EQ(second.window_type[0], KR_PSY_EIGHT_SHORT);
    EXPECT_EQ(second.window_type[1], KR_PSY_LONG_START);
    EXPECT_EQ(second.num_windows, 8);
    const int want[8] = {2, 0, 1, 3, 0, 0, 2, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(second.grouping[i], want[i]) << i;
    // At the end of input a short channel stays short, then stops.
    const KRPsyWindowInfo end = kr_psy_model_window(&p.ctx, nullptr, nullptr, 0, KR_PSY_EIGHT_SHORT);
    EXPECT_EQ(end.window_type[0], KR_PSY_EIGHT_SHORT);
}

TEST(AacPsyWindow, SteadyToneNeverSwitches)
{
    Psy p(128000, 44100, 2);
    Lookahead la;
    int n = 0;
    for (int frame = 0; frame < 8; frame++) {
        for (float &v : la.buf)
            v = 0.0005f * sinf(0.9f * float(n++));
        const KRPsyWindowInfo wi = kr_psy_model_window(&p.ctx, nullptr, la.la(), 0, 0);
        EXPECT_EQ(wi.window_type[0], KR_PSY_ONLY_LONG) << frame;
        n -= 1100 - 1024;
    }
}

TEST(AacPsyAnalysis, SilentChannelKeepsBiasAndQuietThresholds)
{
    struct {
        int64_t bit_rate;
        float pe;
    } const cases[] = {{128000, 0.0f}, {16000, 75.0f}, {60000, 50.0f}};
    for (const auto &c : cases) {
        Psy p(c.bit_rate, 44100, 2);
        ASSERT_EQ(p.ret, 0);
        std::vector<float> zeros(1024, 0.0f);
        const float *coeffs[2] = {zeros.data(), zeros.data()};
        KRPsyWindowInfo wi[2] = {};
        for (auto &w : wi) {
            w.num_windows = 1;
            w.grouping[0] = 1;
        }
        p.ctx.bitres.alloc = -1;
        kr_psy_model_analyze(&p.ctx, 0, coeffs, wi);
        EXPECT_EQ(p.ctx.ch[0].entropy, c.pe) << c.bit_rate;
        EXPECT_EQ(p.ctx.ch[1].entropy, c.pe) << c.bit_rate;
        EXPECT_GE(p.ctx.bitres.alloc, 0);
        const KRPsyModelCoeffs *coef = p.model()->psy_coef[0];
        for (int g = 0; g < kr_aac_band_count_1024[4]; g++) {
            // First frame: pre-echo control against a zero previous
            // threshold leaves 0.01 of the quiet threshold.
            EXPECT_EQ(p.ctx.ch[0].psy_bands[g].threshold, 0.01f * coef[g].ath) << g;
            EXPECT_EQ(p.ctx.ch[0].psy_bands[g].energy, 0.0f);
        }
        kr_psy_model_analyze(&p.ctx, 0, coeffs, wi);
        for (int g = 0; g < kr_aac_band_count_1024[4]; g++)
            EXPECT_EQ(p.ctx.ch[0].psy_bands[g].threshold, coef[g].ath) << g;
    }
}

// Fixed quality with global_quality 0 (taken as 120): the target entropy
// is a fifth of the measured one.
TEST(AacPsyAnalysis, FixedQualityTarget)
{
    Psy p(0, 44100, 1, NX_CODEC_FLAG_QSCALE);
    ASSERT_EQ(p.ret, 0);
    std::vector<float> coefs(1024);
    for (int i = 0; i < 1024; i++)
        coefs[size_t(i)] = 200.0f * sinf(0.37f * float(i)) * float(i % 7);
    const float *coeffs[1] = {coefs.data()};
    KRPsyWindowInfo wi = {};
    wi.num_windows = 1;
    wi.grouping[0] = 1;
    kr_psy_model_analyze(&p.ctx, 0, coeffs, &wi);
    const float pe = p.ctx.ch[0].entropy;
    ASSERT_GT(pe, 100.0f);
    ASSERT_LT(pe / 5.0f, 2560 * 1.18f);
    EXPECT_NEAR(p.model()->pe.previous, pe / 5.0f, pe * 1e-6f);
    EXPECT_EQ(p.ctx.bitres.alloc, int(120.0f * pe / 600.0f / 1.18f));
}

// The minimum SNR a band keeps under threshold reduction follows its share
// of the bits: fewer bits per line, a looser bound, at every rate. A share
// too small to afford any SNR took the strictest bound (25 dB) instead, so
// at 64 kb/s per channel every long band held 25 dB until the reduction
// gave up on the band altogether (1 dB, kept for the rest of the stream).
TEST(AacPsy, MinimumSnrLoosensAsBitsShrink)
{
    const int64_t rates[] = {24000, 32000, 48000, 64000, 96000, 128000, 192000, 256000};
    for (int j = 0; j < 2; j++) {
        std::vector<float> looser;
        for (int64_t rate : rates) {
            Psy p(rate, 44100, 1);
            ASSERT_EQ(p.ret, 0);
            const int n = p.ctx.num_bands[j];
            std::vector<float> now(size_t(n - 1));
            for (int g = 0; g < n - 1; g++) {
                now[size_t(g)] = p.model()->psy_coef[j][g].min_snr;
                EXPECT_GE(now[size_t(g)], 0.0031622f) << rate << " band " << g;
                EXPECT_LE(now[size_t(g)], 0.7943283f) << rate << " band " << g;
                if (!looser.empty()) {
                    EXPECT_LE(now[size_t(g)], looser[size_t(g)])
                        << (j ? "short " : "long ") << rate << " band " << g;
                }
            }
            looser = now;
        }
    }
}
