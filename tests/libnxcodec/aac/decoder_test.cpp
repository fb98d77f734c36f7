// The AAC decoder's set-up, configuration readers, syntax limits, tables
// and synthesis, on hand-made configurations and raw data blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/support/log_capture.h"

namespace {

using Decoder = AacTestDecoder;
using Bits = AacBits;

// Leaves the harness's short_frames argument at its default of 0, so configurations built here
// have the frame length flag clear.
std::vector<uint8_t> asc(int aot, int sr_index, int chan_config)
{
    return aac_asc(aot, sr_index, chan_config);
}

} // namespace

TEST(AacDecoderInit, ExtradataConfiguresStereoAtGlobalHeader)
{
    // The two bytes read as 00010 0100 0010 000: object type 2 (LC), sampling index 4 (44.1 kHz),
    // channel configuration 2, then three clear GASpecificConfig flags. Several tests below reuse
    // them as a plain stereo set-up.
    Decoder d({0x12, 0x10});
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.ctx->ch_layout.nb_channels, 2);
    EXPECT_EQ(d.ctx->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(d.ctx->ch_layout.u.mask, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(d.ac()->configs[1].status, KR_AAC_OUTPUT_GLOBAL_HEADER);
    EXPECT_EQ(d.ac()->configs[1].audio_config.sampling_index, 4);
}

TEST(AacDecoderInit, SampleRateWithoutExtradata)
{
    // index is compared only when ret is 0, so the -1 of the failing row is a filler. 9391 and
    // 9390 lie on either side of the boundary between indices 10 and 11, which shows that a rate
    // outside the standard list is mapped to a range and not refused.
    struct {
        int rate, ret, index;
    } const cases[] = {
        {96001, NXERROR_INVALIDDATA, -1}, {44100, 0, 4}, {8000, 0, 11}, {9391, 0, 10}, {9390, 0, 11},
    };
    for (const auto &c : cases) {
        Decoder d({}, c.rate, 2);
        EXPECT_EQ(d.open_ret, c.ret) << c.rate;
        if (c.ret == 0) {
            EXPECT_EQ(d.ac()->configs[1].audio_config.sampling_index, c.index) << c.rate;
            EXPECT_EQ(d.ac()->configs[1].audio_config.chan_config, 2) << c.rate;
        }
    }
}

TEST(AacDecoderInit, TooManyChannels)
{
    // The capture has to exist before the decoder, because the harness opens the codec in its
    // constructor and the message is logged there.
    LogCapture log;
    Decoder d({}, 48000, 65);
    EXPECT_EQ(d.open_ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Too many channels\n")) << log.text();
}

TEST(AacDecoderConfig, LowDelayRefusesSamplingIndexZero)
{
    LogCapture log;
    // Object type 23 is ER AAC LD, so aac_asc also appends the two epConfig bits. Index 0 stands
    // for 96 kHz.
    Decoder d(asc(23, 0, 2));
    EXPECT_EQ(d.open_ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("invalid low delay sampling rate index 0\n")) << log.text();
}

TEST(AacDecoderConfig, EldWithoutConfigurationZeroFails)
{
    LogCapture log;
    // ELD (escape 31 + 7), 48 kHz, configuration 0, then the ELD tail.
    Decoder d(Bits().put(5, 31).put(6, 7).put(4, 3).put(4, 0).put(8, 0).put(8, 0).bytes());
    // The escape makes the object type 32 + 7 = 39. Only the sign of the result is checked here;
    // the log text pins down which check failed.
    EXPECT_LT(d.open_ret, 0);
    EXPECT_TRUE(log.contains("invalid default channel configuration (0)\n")) << log.text();
}

TEST(AacDecoderSyntax, MaxSfbAboveBandCountFails)
{
    Decoder d(asc(2, 3, 1)); // LC, 48 kHz, mono
    ASSERT_EQ(d.open_ret, 0);
    // Started after the open, so that only messages from decoding the packet are searched.
    LogCapture log;
    // SCE 0, global gain, ics_info: reserved, ONLY_LONG, sine, max_sfb 50.
    Bits b;
    // max_sfb is a 6-bit field for long windows and can carry up to 63, while the 1024-sample
    // layout at 48 kHz has 49 bands. 50 is therefore the smallest value that must be refused.
    b.put(3, KR_AAC_TYPE_SCE).put(4, 0).put(8, 100).put(1, 0).put(2, 0).put(1, 0).put(6, 50);
    // Zero bits after max_sfb keep the packet from ending at the field under test, so a failure
    // can be put down to the limit and not to missing data.
    b.put(32, 0);
    int got = 0;
    EXPECT_EQ(d.decode(b.bytes(), &got), NXERROR_INVALIDDATA);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(log.contains("Number of scalefactor bands in group (50) exceeds limit (49).\n"))
        << log.text();
}

// Book 11 with a pair (16, 0) whose escape prefix has eight ones decodes,
// nine fail.
TEST(AacDecoderSyntax, EscapeOverflow)
{
    // Both passes build the same block apart from the escape, so the length of the prefix alone
    // decides between success and failure.
    for (int ones : {8, 9}) {
        Decoder d(asc(2, 4, 1));
        ASSERT_EQ(d.open_ret, 0);
        LogCapture log;
        Bits b;
        b.put(3, KR_AAC_TYPE_SCE).put(4, 0).put(8, 100);
        b.put(1, 0).put(2, 0).put(1, 0).put(6, 1).put(1, 0); // ics_info, max_sfb 1
        b.put(4, 11).put(5, 1);                               // one section of book 11
        // Scalefactors are coded as differences offset by 60, so codeword 60 means no change and
        // the band keeps the global gain of 100.
        b.put(kr_aac_sf_code_lengths[60], kr_aac_sf_codewords[60]);
        b.put(1, 0).put(1, 0).put(1, 0); // no pulse, TNS, gain control
        // Book 11 codes pairs of values from 0 to 16, so a pair (a, b) is entry 17 * a + b and
        // (16, 0) is 272. The spectrum tables start at book 1, hence index 10 for book 11.
        const int entry = 16 * 17;       // (16, 0)
        b.put(kr_aac_spectrum_code_lengths[10][entry], kr_aac_spectrum_codewords[10][entry]);
        // Just one sign bit, as only non-zero values have one. It comes before the escape, which
        // belongs to the value 16.
        b.put(1, 0);                       // sign
        // An escape is a run of ones, a zero, then ones + 4 bits that are added to 2^(ones + 4).
        // With eight ones the 12 bits 0xfff give 4096 + 4095 = 8191, the last index of the pow43
        // table checked below; nine ones would start at 2^13 = 8192.
        b.put(ones, (1u << ones) - 1).put(1, 0).put(ones + 4, 0xfff & ((1u << (ones + 4)) - 1));
        // The single band is four coefficients wide, so a second pair is needed to fill it before
        // the end element.
        b.put(kr_aac_spectrum_code_lengths[10][0], kr_aac_spectrum_codewords[10][0]); // (0, 0)
        b.put(3, KR_AAC_TYPE_END);
        int got = 0;
        const int ret = d.decode(b.bytes(), &got);
        if (ones == 9) {
            EXPECT_EQ(ret, NXERROR_INVALIDDATA);
            EXPECT_TRUE(log.contains("error in spectral data, ESC overflow\n")) << log.text();
        } else {
            EXPECT_GT(ret, 0) << log.text();
            EXPECT_EQ(got, 1);
            // Eight ones and m = 4095: pow43[2^12 + 4095], the largest,
            // with the gain of scalefactor 100 (1) and the decoder's
            // negated sign.
            EXPECT_EQ(d.ac()->elements[0][0]->channels[0].spectrum[0], -165113.5f);
        }
    }
}

TEST(AacTables, ComputedValues)
{
    Decoder d({0x12, 0x10}); // runs the once-only set-up
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(kr_aac_pow43_tab[0], 0.0f);
    EXPECT_EQ(kr_aac_pow43_tab[1], 1.0f);
    // Entries are i^(4/3): 8 gives 2^4 = 16, and 4096 = 2^12 gives 2^16 = 65536.
    EXPECT_EQ(kr_aac_pow43_tab[8], 16.0f);
    EXPECT_EQ(kr_aac_pow43_tab[4096], 65536.0f);
    EXPECT_EQ(kr_aac_pow43_tab[8191], 165113.5f);
    // Index 200 is unity gain and four steps double it, so entry i is 2^((i - 200) / 4). The
    // gain34 table holds the same gain to the power 3/4: index 216 is 2^4 = 16, which becomes 2^3
    // = 8.
    EXPECT_EQ(kr_aac_sf_gain_tab[200], 1.0f);
    EXPECT_EQ(kr_aac_sf_gain34_tab[200], 1.0f);
    EXPECT_EQ(kr_aac_sf_gain_tab[204], 2.0f);
    EXPECT_EQ(kr_aac_sf_gain34_tab[216], 8.0f);
    EXPECT_NEAR(kr_aac_kbd_window_1024[0], 0.00029, 0.00001);
    EXPECT_NEAR(kr_aac_kbd_window_1024[1023], 0.99999996, 1e-7);
    const struct {
        const float *w;
        int n;
    } windows[] = {{kr_aac_kbd_window_1024, 1024}, {kr_aac_kbd_window_128, 128},
                   {kr_aac_kbd_window_960, 960},   {kr_aac_kbd_window_120, 120},
                   {kr_sine_window_960, 960},      {kr_sine_window_96, 96}};
    // Overlap-add restores the signal only if the squares of mirrored window samples add up to 1.
    // The sum is formed in double so that the tolerance covers just the rounding of the float
    // tables.
    for (const auto &w : windows)
        for (int i = 0; i < w.n; i++)
            EXPECT_NEAR(double(w.w[i]) * w.w[i] + double(w.w[w.n - 1 - i]) * w.w[w.n - 1 - i], 1.0,
                        1e-6)
                << w.n << " " << i;
    // The cut layouts of the shorter frames.
    EXPECT_EQ(kr_aac_band_offsets_960[3][49], 960);
    EXPECT_EQ(kr_aac_band_offsets_960[3][48], 928);
    // The last band here is cut to four samples, 764 to 768, after one that runs from 712 to 764.
    EXPECT_EQ(kr_aac_band_offsets_768[11][37], 768);
    EXPECT_EQ(kr_aac_band_offsets_768[11][36], 764);
    EXPECT_EQ(kr_aac_band_offsets_768[11][35], 712);
    EXPECT_EQ(kr_aac_band_offsets_120[0][12], 120);
    EXPECT_EQ(kr_aac_band_offsets_96[0][12], 96);
    EXPECT_EQ(kr_aac_band_offsets_512[2], nullptr);
    EXPECT_EQ(kr_aac_band_offsets_480[8], nullptr);
    // Covers sampling indices 0 to 12. A layout of n bands has n + 1 offsets, so entry count[sr]
    // is the end of the last band and must equal the frame or window length. The 120 layout has no
    // count table of its own and shares that of 128.
    for (int sr = 0; sr < 13; sr++) {
        const struct {
            const uint16_t *const *tab;
            const uint8_t *count;
            int n;
        } layouts[] = {{kr_aac_band_offsets_1024, kr_aac_band_count_1024, 1024},
                       {kr_aac_band_offsets_960, kr_aac_band_count_960, 960},
                       {kr_aac_band_offsets_768, kr_aac_band_count_768, 768},
                       {kr_aac_band_offsets_512, kr_aac_band_count_512, 512},
                       {kr_aac_band_offsets_480, kr_aac_band_count_480, 480},
                       {kr_aac_band_offsets_128, kr_aac_band_count_128, 128},
                       {kr_aac_band_offsets_120, kr_aac_band_count_128, 120},
                       {kr_aac_band_offsets_96, kr_aac_band_count_96, 96}};
        for (const auto &l : layouts) {
            // A count of 0 marks a rate without a layout; its offsets must be null and cannot be
            // read.
            if (!l.count[sr]) {
                EXPECT_EQ(l.tab[sr], nullptr);
                continue;
            }
            EXPECT_EQ(l.tab[sr][0], 0);
            EXPECT_EQ(l.tab[sr][l.count[sr]], l.n) << l.n << " " << sr;
        }
    }
}

// LONG_START then EIGHT_SHORT: the first 448 samples are the stored
// overlap, unwindowed.
TEST(AacSynthesis, LongStartThenEightShortCopiesOverlap)
{
    Decoder d({0x12, 0x10});
    ASSERT_EQ(d.open_ret, 0);
    ChannelElement *che = d.ac()->elements[KR_AAC_TYPE_CPE][0];
    ASSERT_NE(che, nullptr);
    KRAACChannel *ch = &che->channels[0];
    // Distinct values from 1 to 512 make a shifted or scaled copy show up at the exact sample.
    for (int i = 0; i < 512; i++)
        ch->overlap[i] = static_cast<float>(i + 1);
    memset(ch->spectrum, 0, sizeof(ch->spectrum));
    // Index 1 holds the previous frame's window and index 0 the current one.
    ch->ics.window_sequence[1] = KR_AAC_LONG_START;
    ch->ics.window_sequence[0] = KR_AAC_EIGHT_SHORT;
    ch->ics.window_shape[0] = ch->ics.window_shape[1] = 0;
    // Filled with -1, a value the overlap never holds, so samples that were not written fail the
    // comparison.
    std::vector<float> out(1024 + 16, -1.0f);
    ch->output = out.data();
    kr_aac_synth_1024(d.ac(), ch);
    // 448 is (1024 - 128) / 2, the flat stretch before the slope of the first short window.
    for (int i = 0; i < 448; i++)
        ASSERT_EQ(out[i], static_cast<float>(i + 1)) << i;
    EXPECT_NE(out[448], 449.0f); // windowed from here on
    // A zero spectrum leaves a zero overlap for the next frame.
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(ch->overlap[i], 0.0f) << i;
}

namespace {

// The planes' sources, as "type.instance.channel" in output order.
std::vector<std::string> plane_sources(KRAACDecContext *ac, int n)
{
    // Finds each plane's source by comparing its output_channels pointer with the address of every
    // allocated element's channels. The type is printed as its number (0 SCE, 1 CPE, 3 LFE), and a
    // plane that matches nothing stays "?".
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        std::string s = "?";
        for (int t = 0; t < 4; t++)
            for (int k = 0; k < KR_AAC_MAX_ELEM_ID; k++)
                for (int c = 0; c < 2; c++)
                    if (ac->elements[t][k] && ac->output_channels[i] == &ac->elements[t][k]->channels[c])
                        s = std::to_string(t) + "." + std::to_string(k) + "." + std::to_string(c);
        out.push_back(s);
    }
    return out;
}

// Pastes the short names onto the enum prefixes: L(CPE, 1, BACK) is {KR_AAC_TYPE_CPE, 1,
// KR_AAC_CHANNEL_BACK}.
#define L(t, tag, p) KRAACLayoutEntry{KR_AAC_TYPE_##t, tag, KR_AAC_CHANNEL_##p}

} // namespace

TEST(AacChannelMap, LayoutsAndOrders)
{
    struct Case {
        const char *name;
        std::vector<KRAACLayoutEntry> map;
        int channel_order;
        uint64_t mask; // 0: unspecified order
        std::vector<std::string> planes;
    };
    // Native order follows the mask's positions and not the map. In "pce 5.1" the front pair
    // therefore comes before the centre SCE, and in "two back pairs" CPE 2 comes out ahead of CPE
    // 1. Where the mask is 0, the planes keep the order of the map.
    const Case cases[] = {
        {"pce 5.1", {L(SCE, 0, FRONT), L(CPE, 0, FRONT), L(CPE, 1, BACK), L(LFE, 0, LFE)}, 0,
         NX_CH_LAYOUT_5POINT1, {"1.0.0", "1.0.1", "0.0.0", "3.0.0", "1.1.0", "1.1.1"}},
        {"pce 5.1 coded", {L(SCE, 0, FRONT), L(CPE, 0, FRONT), L(CPE, 1, BACK), L(LFE, 0, LFE)}, 1,
         0, {"0.0.0", "1.0.0", "1.0.1", "1.1.0", "1.1.1", "3.0.0"}},
        {"two back pairs", {L(CPE, 0, FRONT), L(CPE, 1, BACK), L(CPE, 2, BACK)}, 0,
         NX_CH_LAYOUT_STEREO | NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT | NX_CH_BACK_LEFT |
             NX_CH_BACK_RIGHT,
         {"1.0.0", "1.0.1", "1.2.0", "1.2.1", "1.1.0", "1.1.1"}},
        // Side elements of the normal layer cannot be placed.
        {"side", {L(CPE, 0, FRONT), L(CPE, 1, SIDE)}, 0, 0, {"1.0.0", "1.0.1", "1.1.0", "1.1.1"}},
        // A back SCE before a back CPE skips the back group: coded order
        // keeps a plane for every channel.
        {"back sce first", {L(SCE, 0, FRONT), L(CPE, 0, FRONT), L(SCE, 1, BACK), L(CPE, 1, BACK)},
         0, 0, {"0.0.0", "1.0.0", "1.0.1", "0.1.0", "1.1.0", "1.1.1"}},
    };
    for (const Case &c : cases) {
        // A new decoder for each case, so that no elements or layout carry over from the one
        // before.
        Decoder d({0x12, 0x10});
        ASSERT_EQ(d.open_ret, 0);
        // Set directly on the context, and before the layout is installed, because that call is
        // what arranges the planes.
        d.ac()->channel_order = c.channel_order;
        ASSERT_EQ(kr_aac_install_layout(d.ac(), c.map.data(), (int)c.map.size(),
                                        KR_AAC_OUTPUT_TRIAL_PCE, 0),
                  0)
            << c.name;
        const NXChannelLayout &l = d.ctx->ch_layout;
        EXPECT_EQ(l.nb_channels, (int)c.planes.size()) << c.name;
        if (c.mask) {
            EXPECT_EQ(l.order, NX_CHANNEL_ORDER_NATIVE) << c.name;
            EXPECT_EQ(l.u.mask, c.mask) << c.name;
        } else {
            EXPECT_EQ(l.order, NX_CHANNEL_ORDER_UNSPEC) << c.name;
        }
        // The length of planes is also the expected channel count, checked above.
        EXPECT_EQ(plane_sources(d.ac(), (int)c.planes.size()), c.planes) << c.name;
    }
}

// Configuration 13 gives the 24 channels of 22.2, planes in the native
// order of its mask.
TEST(AacChannelMap, Config13Is22Point2)
{
    Decoder d(asc(2, 3, 13));
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.ctx->ch_layout.nb_channels, 24);
    EXPECT_EQ(d.ctx->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(d.ctx->ch_layout.u.mask, NX_CH_LAYOUT_22POINT2);
    // Only the first four sources are compared below; the mask and the channel count stand for the
    // rest.
    const std::vector<std::string> planes = plane_sources(d.ac(), 24);
    // FL FR FC LFE ... : CPE 1 (front outer), SCE 0, LFE 0.
    EXPECT_EQ(planes[0], "1.1.0");
    EXPECT_EQ(planes[1], "1.1.1");
    EXPECT_EQ(planes[2], "0.0.0");
    EXPECT_EQ(planes[3], "3.0.0");
}

// 5.1 coded SCE CPE CPE SCE: the second SCE becomes LFE 0, with one
// warning for the stream.
TEST(AacChannelMap, LastSceOf51MapsToLfe)
{
    Decoder d(asc(2, 4, 6));
    ASSERT_EQ(d.open_ret, 0);
    LogCapture log;
    KRAACDecContext *ac = d.ac();
    for (int frame = 0; frame < 2; frame++) {
        // Cleared by hand for each simulated frame, since the lookups are called directly and not
        // through decode. They have to run in coded order, as the second SCE is only taken for the
        // LFE once the others have been seen.
        ac->fallback_mapped = 0;
        EXPECT_EQ(kr_aac_find_element(ac, KR_AAC_TYPE_SCE, 0), ac->elements[0][0]);
        EXPECT_EQ(kr_aac_find_element(ac, KR_AAC_TYPE_CPE, 0), ac->elements[1][0]);
        EXPECT_EQ(kr_aac_find_element(ac, KR_AAC_TYPE_CPE, 1), ac->elements[1][1]);
        EXPECT_EQ(kr_aac_find_element(ac, KR_AAC_TYPE_SCE, 1), ac->elements[3][0]);
    }
    // Matches on both level and text, so unrelated messages do not count. One warning over two
    // passes shows that the second frame maps silently.
    int warnings = 0;
    for (const auto &e : log.entries())
        if (e.level == NX_LOG_WARNING && e.text.find("mapping to LFE[0]") != std::string::npos)
            warnings++;
    EXPECT_EQ(warnings, 1) << log.text();
}

// A program config element that ends the extradata exactly is read (the
// size check counts coupling entries once).
TEST(AacChannelMap, PceEndingTheExtradata)
{
    Bits b;
    b.put(5, 2).put(4, 4).put(4, 0); // LC, 44.1 kHz, configuration 0
    b.put(1, 0).put(1, 0).put(1, 0); // GASpecificConfig flags
    b.put(4, 0).put(2, 1).put(4, 4); // PCE: tag, object type, sampling index
    // The counts are front, side, back, LFE, associated data and coupling, in that order.
    b.put(4, 1).put(4, 0).put(4, 0).put(2, 0).put(3, 0).put(4, 4); // 1 front, 4 coupling
    b.put(1, 0).put(1, 0).put(1, 0);                               // no mixdowns
    b.put(1, 1).put(4, 0);                                         // front CPE 0
    for (int i = 0; i < 4; i++)
        b.put(1, 0).put(4, i); // coupling elements: 33 to 40 bits remain, below 9 per entry
    // 75 bits are written by now, so 5 are added to reach 80. The outer modulo gives 0 instead of
    // 8 when the position is already aligned. The comment length then ends the data at 88 bits, or
    // 11 bytes.
    b.put((8 - put_bits_count(&b.pb) % 8) % 8, 0);                 // byte align
    b.put(8, 0);                                                   // no comment
    Decoder d(b.bytes());
    EXPECT_EQ(d.open_ret, 0);
    // The front CPE supplies both channels; the four coupling elements add none to the output.
    EXPECT_EQ(d.ctx->ch_layout.nb_channels, 2);
}
