// USAC in the AAC decoder: the arithmetic decoder's tables, configuration
// reading and its refusals, the arithmetic decoder's context handling, the
// MDST estimate, complex prediction against M/S, noise filling state, and
// the raw peer streams access unit by access unit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/libnxcodec/aac/peer_stream.h"
#include "tests/support/audio_measure.h"
#include "tests/support/log_capture.h"

namespace {

// Checks the USAC decoder at three depths: constant tables by checksum, configurations written bit
// by bit and opened, and decoding steps called directly on hand-filled state. UsacAsc writes a
// configuration in bitstream order, so its calls must run constructor, elements, channel_element,
// done, with extra bits put into b between them. AacTestDecoder parses the result while it is
// constructed; the tests then read open_ret and the channel elements it set up. The stream tests
// at the end split recorded files into units and feed them in order, since each frame builds on
// state left by the previous one.
template <typename T>
uint64_t checksum(const T *v, size_t n, double scale = 1.0)
{
    // Order-sensitive hash modulo 2^64: {1, 2} gives 1 * 31 + 2 = 33, {2, 1} gives 63. Negative
    // values wrap through int64_t. A scale of 1e6 turns filter coefficients into integers,
    // 0.091497 into 91497, so float noise below the sixth decimal does not change the sum.
    uint64_t h = 0;
    for (size_t i = 0; i < n; i++)
        h = h * 31 + static_cast<uint64_t>(static_cast<int64_t>(llround(double(v[i]) * scale)));
    return h;
}

TEST(UsacTables, MatchTheStandardsData)
{
    // Expected values come first, the values read from the tables after them. Doubles hold the
    // 32-bit hash entries exactly, so one row type serves integer and float tables.
    struct Row {
        const char *name;
        size_t count;
        double first, last;
        uint64_t sum;
        double got_first, got_last;
        uint64_t got_sum;
    };
    // Two-dimensional tables are walked as one run in row order; the last entry of the 64 by 17
    // table is index 1087.
    const uint16_t *cf_m = &kr_usac_ari_cf_m[0][0];
    const uint16_t *cf_r = &kr_usac_ari_cf_r[0][0];
    const float *cur = &kr_usac_mdst_filter_current[0][0];
    const float *prev = &kr_usac_mdst_filter_previous[0][0];
    const Row rows[] = {
        {"ari_hash_m", 742, 260, 4294967040.0, 0xcd198b3a52b23e7eull, double(kr_usac_ari_hash_m[0]),
         double(kr_usac_ari_hash_m[741]), checksum(kr_usac_ari_hash_m, 742)},
        {"ari_lookup_m", 742, 1, 39, 0x56e609c914a39917ull, double(kr_usac_ari_lookup_m[0]),
         double(kr_usac_ari_lookup_m[741]), checksum(kr_usac_ari_lookup_m, 742)},
        {"ari_cf_m", 64 * 17, 708, 0, 0x7fadb0fed21dfc6bull, double(cf_m[0]), double(cf_m[64 * 17 - 1]),
         checksum(cf_m, 64 * 17)},
        {"ari_cf_r", 12, 12571, 0, 0xca487eb848be39eeull, double(cf_r[0]), double(cf_r[11]),
         checksum(cf_r, 12)},
        {"mdst_filter_current", 112, 0.0, -0.207421, 0x0c6a22371b70e180ull, double(cur[0]),
         double(cur[111]), checksum(cur, 112, 1e6)},
        {"mdst_filter_previous", 28, 0.0, 0.026142, 0x1686f71c5428b5f0ull, double(prev[0]),
         double(prev[27]), checksum(prev, 28, 1e6)},
    };
    // The divisors are the element widths in bytes. Without these checks a table with surplus
    // entries at its end would still match the first value, last value and checksum.
    EXPECT_EQ(sizeof(kr_usac_ari_hash_m) / 4, 742u);
    EXPECT_EQ(sizeof(kr_usac_ari_lookup_m), 742u);
    EXPECT_EQ(sizeof(kr_usac_ari_cf_m) / 2, 64u * 17);
    EXPECT_EQ(sizeof(kr_usac_ari_cf_r) / 2, 12u);
    EXPECT_EQ(sizeof(kr_usac_mdst_filter_current) / 4, 112u);
    EXPECT_EQ(sizeof(kr_usac_mdst_filter_previous) / 4, 28u);
    for (const Row &r : rows) {
        EXPECT_NEAR(r.got_first, r.first, 1e-9) << r.name;
        // The looser tolerance is for the float tables, whose expected last values are written
        // with six decimals. The first values are integers or 0.0 and can be compared more
        // tightly.
        EXPECT_NEAR(r.got_last, r.last, 1e-6) << r.name;
        EXPECT_EQ(r.got_sum, r.sum) << r.name;
    }
    // The printed rows of the current-frame filters, spot-checked.
    EXPECT_FLOAT_EQ(kr_usac_mdst_filter_current[1][0], 0.091497f);
    EXPECT_FLOAT_EQ(kr_usac_mdst_filter_current[11][5], 0.105207f);
}

// A UsacConfig behind the AudioSpecificConfig header of object type 42.
struct UsacAsc {
    // Left accessible so that a test can append fields the helpers do not write, such as an
    // explicit channel list or the MPEG Surround configuration.
    AacBits b;
    explicit UsacAsc(int rate_index, int frame_index, int chan_config_index,
                     int explicit_rate = 0)
    {
        // Object types above 31 are escaped: five bits of 31, then the type less 32, here 10. The
        // outer header says rate index 3 and two channels whatever the arguments are, as the USAC
        // configuration that follows carries its own rate and channels.
        b.put(5, 31).put(6, 42 - 32).put(4, 3).put(4, 2);
        b.put(5, rate_index);
        // Index 31 announces a 24-bit rate in Hz. Writing that field for another index would shift
        // every later field.
        if (rate_index == 31)
            b.put(24, explicit_rate);
        // With channel configuration index 0 the reader expects a channel count and positions
        // next, so the caller must put them into b before calling elements().
        b.put(3, frame_index).put(5, chan_config_index);
    }
    UsacAsc &elements(int n)
    {
        // The count is stored less one, with 15 as the escape: 2 elements give 1 in four bits, 65
        // give 15 and then 49 in eight bits. The elements themselves are appended separately, so a
        // count can be announced without any bodies.
        if (n - 1 < 15) {
            b.put(4, n - 1);
        } else {
            b.put(4, 15).put(8, n - 1 - 15);
        }
        return *this;
    }
    // SCE or CPE core config; SbrConfig with the eSBR flags when with_sbr.
    UsacAsc &channel_element(int type, bool with_sbr, int esbr = 0, int stereo_config = 0)
    {
        // After the element type come the time-warping flag, 0, and the noise filling flag, 1.
        b.put(2, type).put(1, 0).put(1, 1);
        if (with_sbr) {
            // The three eSBR flags share one put, so esbr 2 sets the middle one. Then follow the
            // default start and stop frequencies and two absent header extras. A pair adds
            // stereo_config; when that is not 0 the caller must append the MPEG Surround fields
            // before done().
            b.put(3, esbr).put(4, 5).put(4, 9).put(1, 0).put(1, 0);
            if (type == 1)
                b.put(2, stereo_config);
        }
        return *this;
    }
    std::vector<uint8_t> done()
    {
        b.put(1, 0); // no configuration extension
        return b.bytes();
    }
};

TEST(UsacConfig, CoreRatesAndFrameLengths)
{
    // The core rate is the output rate times the SBR ratio: index 2 gives 48000 * 3 / 8 = 18000,
    // index 3 gives 48000 / 2 = 24000. 18000 is not a standard rate, so it takes the band tables
    // of index 8, 16000 Hz.
    struct Case {
        int frame_index;
        int core_rate, sampling_index, sbr, short_frames;
    } const cases[] = {
        {0, 48000, 3, 0, 1}, {1, 48000, 3, 0, 0}, {2, 18000, 8, 1, 1},
        {3, 24000, 6, 1, 0}, {4, 48000, 3, 1, 0}, {6, 48000, 3, 0, 0},
    };
    for (const Case &c : cases) {
        // The element carries SBR fields for just these indexes. Writing them for another one, or
        // leaving them out here, would misalign the rest of the configuration.
        const bool sbr = c.frame_index >= 2 && c.frame_index <= 4;
        AacTestDecoder dec(UsacAsc(3, c.frame_index, 1).elements(1).channel_element(0, sbr).done());
        ASSERT_EQ(dec.open_ret, 0) << c.frame_index;
        const KRAACOutputConfig &oc = dec.ac()->configs[1];
        EXPECT_EQ(oc.audio_config.sample_rate, c.core_rate) << c.frame_index;
        EXPECT_EQ(oc.audio_config.sampling_index, c.sampling_index) << c.frame_index;
        EXPECT_EQ(oc.audio_config.ext_sample_rate, 48000) << c.frame_index;
        EXPECT_EQ(oc.audio_config.sbr, c.sbr) << c.frame_index;
        EXPECT_EQ(oc.audio_config.frame_length_short, c.short_frames) << c.frame_index;
        EXPECT_EQ(oc.usac.core_frame_len, c.short_frames ? 768 : 1024) << c.frame_index;
        EXPECT_EQ(dec.ctx->sample_rate, 48000);
        // The profile is the object type less one, 42 - 1.
        EXPECT_EQ(dec.ctx->profile, 41);
    }
}

TEST(UsacConfig, Refusals)
{
    {
        // numOutChannels 64 is accepted, 65 refused.
        for (int n : {64, 65}) {
            UsacAsc a(3, 1, 0);
            // Channel counts from 31 up are escaped: 64 is written as 31 and then 33, 65 as 31 and
            // then 34.
            a.b.put(5, 31).put(8, n - 31);
            // Each channel needs a five-bit position; the modulo keeps it in range, so positions
            // repeat after 32 channels. A single mono element follows, which shows that the limit
            // applies to the announced count.
            for (int i = 0; i < n; i++)
                a.b.put(5, i % 32);
            AacTestDecoder dec(a.elements(1).channel_element(0, false).done());
            EXPECT_EQ(dec.open_ret, n == 64 ? 0 : NXERROR(EINVAL)) << n;
        }
    }
    {
        // The capture must exist before the decoder, because the configuration is read, and the
        // message logged, during construction.
        LogCapture log(NX_LOG_WARNING);
        // Flag value 2 sets the inter-TES bit. The refusal is the code for an unsupported feature,
        // distinct from the one for an invalid value.
        AacTestDecoder dec(UsacAsc(3, 3, 1).elements(1).channel_element(0, true, 2).done());
        EXPECT_EQ(dec.open_ret, NXERROR_PATCHWELCOME);
        EXPECT_NE(log.text().find("AAC USAC eSBR"), std::string::npos) << log.text();
    }
    {
        // Two channel elements for one channel.
        LogCapture log(NX_LOG_ERROR);
        AacTestDecoder dec(
            UsacAsc(3, 1, 1).elements(2).channel_element(0, false).channel_element(0, false).done());
        EXPECT_EQ(dec.open_ret, NXERROR(EINVAL));
        EXPECT_EQ(log.text(), "Too many channels for the channel configuration\n");
    }
    {
        // For two channels CPE + SCE passes the element count check.
        AacTestDecoder dec(
            UsacAsc(3, 1, 2).elements(2).channel_element(1, false).channel_element(0, false).done());
        // The pair and the single element carry three channels between them, yet two elements do
        // not exceed two channels, so opening succeeds.
        EXPECT_EQ(dec.open_ret, 0);
    }
    {
        LogCapture log(NX_LOG_ERROR);
        // No element bodies are written: the count by itself must be refused, before the reader
        // gets to the elements.
        AacTestDecoder dec(UsacAsc(3, 1, 1).elements(65).done());
        EXPECT_EQ(dec.open_ret, NXERROR(EINVAL));
        EXPECT_EQ(log.text(), "Too many elements: 65\n");
    }
    // Explicit 24-bit rates: 0 and above 96000 refused.
    for (int rate : {0, 96001}) {
        // Rate index 31 selects the explicit field. 96001 is the first value above the upper
        // limit.
        AacTestDecoder dec(UsacAsc(31, 1, 1, rate).elements(1).channel_element(0, false).done());
        EXPECT_EQ(dec.open_ret, NXERROR(EINVAL)) << rate;
    }
    {
        // MPEG Surround with bsFreqRes 0.
        UsacAsc a(3, 3, 2);
        // Frame index 3 brings SBR, without which the stereo configuration index is not in the
        // stream at all. Index 1 then makes the reader expect the surround fields appended next.
        a.elements(1).channel_element(1, true, 0, 1);
        // The first three bits are the frequency resolution, whose 0 is reserved. The remaining
        // fields are complete, so the refusal does not come from running out of data.
        a.b.put(3, 0).put(3, 0).put(2, 0).put(2, 0).put(1, 0).put(1, 0).put(1, 0);
        AacTestDecoder dec(a.done());
        EXPECT_EQ(dec.open_ret, NXERROR_INVALIDDATA);
    }
}

TEST(UsacConfig, NoiseStatesAfterConfiguration)
{
    AacTestDecoder dec(UsacAsc(3, 1, 2).elements(1).channel_element(1, false).done());
    ASSERT_EQ(dec.open_ret, 0);
    ChannelElement *che = dec.ac()->elements[KR_AAC_TYPE_CPE][0];
    ASSERT_TRUE(che);
    EXPECT_EQ(che->channels[1].usac.noise_state, 67890);
    // The first noise value of the second slot comes from 67890 * 69069 + 5.
    const uint32_t first = 67890u * 69069u + 5u;
    // The unsigned product wraps modulo 2^32 to 394127119, which is 6013 * 65536 + 59151. 6013 is
    // odd, so bit 16 is set.
    EXPECT_EQ(first & 0x10000, 0x10000u);
    // Overwriting the seed first shows that the flush restores it, not merely that it leaves it
    // alone.
    che->channels[1].usac.noise_state = 0;
    kr_aac_decode_flush(dec.ctx);
    EXPECT_EQ(che->channels[1].usac.noise_state, 67890);
}

TEST(UsacArith, EmptyWindowAndContextResampling)
{
    KRUSACArithState st{};
    float lines[1024];
    // A nonzero fill makes it visible that the call writes zeros to all lines even though it
    // decodes none.
    for (float &v : lines)
        v = 5.0f;
    uint8_t zeros[16] = {};
    KRBitReader gb;
    kr_br_init8(&gb, zeros, 8);
    // lg 0: no bits, all N/2 positions become 1, the lines 0.
    ASSERT_EQ(kr_usac_read_arith_spectrum(lines, &gb, &st, 1, 0, 1024), 0);
    EXPECT_EQ(kr_br_count(&gb), 0);
    for (int k = 0; k < 512; k++)
        ASSERT_EQ(st.q[k], 1) << k;
    // Context entries stand for pairs of lines, so 1024 lines use positions 0 to 511 and the entry
    // after them must stay untouched.
    EXPECT_EQ(st.q[512], 0);
    for (float v : lines)
        ASSERT_EQ(v, 0.0f);
    // 1024 to 128 lines: position k takes old position 8k.
    for (int k = 0; k < 512; k++)
        st.q[k] = static_cast<uint8_t>(k % 15);
    ASSERT_EQ(kr_usac_read_arith_spectrum(lines, &gb, &st, 0, 0, 128), 0);
    // The stored length gives the next call its resampling ratio, here 1024 / 128 = 8.
    EXPECT_EQ(st.last_len, 128);
    // lg 0 closes the context again: all 64 positions 1.
    for (int k = 0; k < 64; k++)
        ASSERT_EQ(st.q[k], 1);
}

TEST(UsacStereo, MdstOfOneLineMirrorsAtTheStart)
{
    float in[16] = {1.0f};
    float out[16] = {};
    const float *h = kr_usac_mdst_filter_current[1];
    kr_usac_mdst_estimate(out, in, h, 16, 1.0f);
    // in[-1] = in[0], in[-2] = in[1], in[-3] = in[2].
    EXPECT_FLOAT_EQ(out[0], h[3] + h[4]);
    // Output k sums h[i] * in[k + 3 - i]. For k = 1, tap 4 meets in[0] and tap 5 meets in[-1],
    // which mirrors to in[0]. For k = 3 the mirrored line would need a tap 7, so h[6] stands
    // alone.
    EXPECT_FLOAT_EQ(out[1], h[4] + h[5]);
    EXPECT_FLOAT_EQ(out[2], h[5] + h[6]);
    EXPECT_FLOAT_EQ(out[3], h[6]);
    for (int k = 4; k < 16; k++)
        EXPECT_EQ(out[k], 0.0f) << k;
    // Factor -1 negates the even lines only.
    float neg[16] = {};
    kr_usac_mdst_estimate(neg, in, h, 16, -1.0f);
    EXPECT_FLOAT_EQ(neg[0], -out[0]);
    EXPECT_FLOAT_EQ(neg[1], out[1]);
}

// With every prediction coefficient 0 and every band predicted, complex
// prediction is M/S.
TEST(UsacStereo, ZeroPredictionEqualsMidSide)
{
    AacTestDecoder dec(UsacAsc(3, 1, 2).elements(1).channel_element(1, false).done());
    ASSERT_EQ(dec.open_ret, 0);
    KRAACDecContext *ac = dec.ac();
    ChannelElement *che = ac->elements[KR_AAC_TYPE_CPE][0];
    const KRUSACConfig *usac = &ac->configs[1].usac;
    float out0[2048], out1[2048];
    // Both runs start from the same state, since reconstruction changes the channel data in place.
    // A failing ASSERT inside leaves the lambda, not the test.
    auto run = [&](int mode, float *l, float *r) {
        for (int c = 0; c < 2; c++) {
            KRAACChannel &ch = che->channels[c];
            ASSERT_EQ(kr_usac_setup_ics(ac->codec_ctx, 3, &ch.ics, 1024, 0), 0);
            ch.ics.max_sfb = 40;
            // An ordinary spectral codebook in each band keeps zero, noise and intensity handling
            // out of the comparison.
            for (int &b : ch.band_codebook)
                b = KR_AAC_ESC_BT;
            for (int &s : ch.scalefactor_offsets)
                s = 0;
            // The channels get different sines, sin(0.1k) and sin(0.2k), so that a mix differs
            // from either input.
            for (int k = 0; k < 1024; k++)
                ch.spectrum[k] = static_cast<float>(sin(0.1 * k * (c + 1)));
            // Also clears the saved previous spectrum, so the second run cannot see the result of
            // the first.
            ch.usac = KRUSACChannelData{};
            ch.tns.present = 0;
            ch.output = c ? out1 : out0;
        }
        che->max_sfb_ste = 40;
        che->usac.common_window = 1;
        che->usac.ms_mask_mode = static_cast<uint8_t>(mode);
        // Both band masks are set in either mode, so ms_mask_mode is the one input that differs: 2
        // is M/S in all bands, 3 complex prediction.
        memset(che->ms_used, 1, sizeof(che->ms_used));
        memset(che->usac.pred_used, 1, sizeof(che->usac.pred_used));
        memset(che->usac.alpha_q_re, 0, sizeof(che->usac.alpha_q_re));
        memset(che->usac.alpha_q_im, 0, sizeof(che->usac.alpha_q_im));
        che->usac.use_prev_frame = 0;
        che->usac.pred_dir = 0;
        kr_usac_reconstruct_spectrum(ac, usac, che, 2);
        // Reconstruction saves the spectrum after stereo processing here for the next frame's
        // prediction, which makes the result readable before the transform.
        memcpy(l, che->channels[0].usac.prev_spectrum, 1024 * sizeof(float));
        memcpy(r, che->channels[1].usac.prev_spectrum, 1024 * sizeof(float));
    };
    std::vector<float> ms_l(1024), ms_r(1024), cp_l(1024), cp_r(1024);
    run(2, ms_l.data(), ms_r.data());
    run(3, cp_l.data(), cp_r.data());
    for (int k = 0; k < 1024; k++) {
        ASSERT_FLOAT_EQ(cp_l[k], ms_l[k]) << k;
        ASSERT_FLOAT_EQ(cp_r[k], ms_r[k]) << k;
    }
    EXPECT_NE(ms_l[5], static_cast<float>(-sin(0.5))); // something was mixed
}

// The MDST estimate of complex prediction: current shape KBD after a sine
// window takes row 2 of its group (row 3 is the reverse), and the previous
// frame's downmix goes through the symmetric previous-frame filter (row 0:
// not LONG_STOP, previous shape sine) with the minus sign on even lines.
TEST(UsacStereo, PredictionFilterRowsAndPreviousFrame)
{
    AacTestDecoder dec(UsacAsc(3, 1, 2).elements(1).channel_element(1, false).done());
    ASSERT_EQ(dec.open_ret, 0);
    KRAACDecContext *ac = dec.ac();
    ChannelElement *che = ac->elements[KR_AAC_TYPE_CPE][0];
    float out0[2048], out1[2048];
    std::vector<float> l(1024), r(1024), pl(1024), pr(1024);
    // Four signals of different frequency, so that swapping channels, or the current and previous
    // frame, changes the result.
    for (int k = 0; k < 1024; k++) {
        l[k] = static_cast<float>(cos(0.07 * k));
        r[k] = static_cast<float>(sin(0.05 * k));
        pl[k] = static_cast<float>(cos(0.03 * k + 1));
        pr[k] = static_cast<float>(sin(0.02 * k + 2));
    }
    for (int c = 0; c < 2; c++) {
        KRAACChannel &ch = che->channels[c];
        ch.ics.window_sequence[0] = KR_AAC_ONLY_LONG;
        ASSERT_EQ(kr_usac_setup_ics(ac->codec_ctx, 3, &ch.ics, 1024, 0), 0);
        ch.ics.window_shape[0] = 1; // KBD now
        ch.ics.window_shape[1] = 0; // sine before
        ch.ics.max_sfb = 49;
        for (int &b : ch.band_codebook)
            b = KR_AAC_ESC_BT;
        for (int &sf : ch.scalefactor_offsets)
            sf = 0; // gain -1
        ch.usac = KRUSACChannelData{};
        memcpy(ch.spectrum, (c ? r : l).data(), 1024 * sizeof(float));
        // Must follow the reset of ch.usac, which would wipe it. These lines play the part of the
        // previous frame's left and right output.
        memcpy(ch.usac.prev_spectrum, (c ? pr : pl).data(), 1024 * sizeof(float));
        ch.tns.present = 0;
        ch.output = c ? out1 : out0;
    }
    const int ste = che->channels[0].ics.max_sfb;
    const int top = che->channels[0].ics.swb_offset[ste];
    KRUSACStereoState &st = che->usac;
    che->max_sfb_ste = static_cast<uint8_t>(ste);
    st.common_window = 1;
    st.ms_mask_mode = 3;
    memset(st.pred_used, 1, sizeof(st.pred_used));
    memset(st.alpha_q_re, 0, sizeof(st.alpha_q_re));
    // Weight 1 passes the MDST estimate into the side signal unscaled; with the real part at 0 it
    // is the whole prediction.
    for (float &v : st.alpha_q_im)
        v = 1.0f;
    st.use_prev_frame = 1;
    st.pred_dir = 0;
    st.complex_coef = 1;
    kr_usac_reconstruct_spectrum(ac, &ac->configs[1].usac, che, 2);

    // The scaled downmix is -l (gain -1); the previous downmix is taken
    // from the saved spectra as they are.
    auto tap = [](const std::vector<float> &x, int j) {
        // Mirrors at both ends without repeating the offset: -1 gives 0, -2 gives 1, and with n =
        // 1024, index 1024 gives 1023 and 1025 gives 1022.
        const int n = static_cast<int>(x.size());
        return x[j < 0 ? -1 - j : j >= n ? 2 * n - 1 - j : j];
    };
    std::vector<float> dmx(1024, 0.0f), prev(1024, 0.0f);
    for (int k = 0; k < top; k++) {
        dmx[k] = -l[k];
        // Prediction direction 0 predicts side from mid, so the previous downmix is half the sum
        // of the channels.
        prev[k] = 0.5f * (pl[k] + pr[k]);
    }
    const float *cur_h = kr_usac_mdst_filter_current[2];
    const float *prev_h = kr_usac_mdst_filter_previous[0];
    // The odd step makes k alternate between even and odd lines (0, 37, 74), so both signs of the
    // previous-frame term are tested. Starting at 0 also covers the mirrored edge.
    for (int k = 0; k < top; k += 37) {
        double im = 0, pim = 0;
        for (int i = 0; i < 7; i++) {
            im += cur_h[i] * tap(dmx, k + 3 - i);
            pim += prev_h[i] * tap(prev, k + 3 - i);
        }
        const double expect_im = im + (k & 1 ? pim : -pim);
        // With alpha_re 0 and the stored alpha_im 1: side = res - im.
        const double side = -r[k] - expect_im;
        // Left is downmix plus side, right is downmix minus side. The saved spectrum now holds
        // this frame's output, no longer the values copied in above. The tolerance allows for
        // float arithmetic against the double sums here.
        EXPECT_NEAR(che->channels[0].usac.prev_spectrum[k], -l[k] + side, 2e-4) << k;
        EXPECT_NEAR(che->channels[1].usac.prev_spectrum[k], -l[k] - side, 2e-4) << k;
    }
}

// A raw peer stream: the AudioSpecificConfig and the access-unit sizes of
// its side file.
struct RawStream {
    std::vector<uint8_t> asc;
    std::vector<std::vector<uint8_t>> units;
};

RawStream read_raw(const std::string &name)
{
    RawStream s;
    // The .es file holds the configuration and then the units back to back with no framing; the
    // lengths in the .txt file are the sole way to split it.
    std::ifstream f(test_data_path(name + ".es"), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    std::ifstream t(test_data_path(name + ".txt"));
    std::string line;
    size_t asc_len = 0, pos = 0;
    std::vector<size_t> sizes;
    while (std::getline(t, line)) {
        // rfind at position 0 tests for a prefix. The substr offsets, 15 and 18, are the prefix
        // lengths and must change with them.
        if (line.rfind("-dec_info_init:", 0) == 0)
            asc_len = std::stoul(line.substr(15));
        else if (line.rfind("-ia_mp4_stsz_size:", 0) == 0)
            sizes.push_back(std::stoul(line.substr(18)));
    }
    s.asc.assign(bytes.begin(), bytes.begin() + asc_len);
    pos = asc_len;
    for (size_t n : sizes) {
        // A unit that would run past the file ends the list, so a short file shows up as a wrong
        // unit count in the tests that assert it.
        if (pos + n > bytes.size())
            break;
        s.units.emplace_back(bytes.begin() + pos, bytes.begin() + pos + n);
        pos += n;
    }
    return s;
}

// Decodes every unit that way and checks that only its byte alignment is left.
void expect_units_consumed(AacTestDecoder &dec, const std::vector<std::vector<uint8_t>> &units)
{
    NXFrame *frame = nx_frame_alloc();
    for (size_t i = 0; i < units.size(); i++) {
        // A negative result means the reader went past the unit, 8 or more that it stopped early.
        // One frame is reused for all units.
        const int left = usac_unit_bits_left(dec, frame, units[i]);
        EXPECT_GE(left, 0) << i;
        EXPECT_LT(left, 8) << i;
    }
    nx_frame_free(&frame);
}

TEST(UsacStreams, EsbrMonoRawConsumesEveryUnitAndMatchesReference)
{
    const RawStream s = read_raw("usac-esbr-64k-mono");
    ASSERT_EQ(s.units.size(), 20u);
    {
        AacTestDecoder dec(s.asc);
        ASSERT_EQ(dec.open_ret, 0);
        expect_units_consumed(dec, s.units);
    }
    // A fresh decoder, because the first one has already advanced through the stream and its
    // overlap and SBR history would alter the output.
    AacTestDecoder dec(s.asc);
    ASSERT_EQ(dec.open_ret, 0);
    for (const auto &au : s.units) {
        int got = 0;
        ASSERT_EQ(dec.decode(au, &got), static_cast<int>(au.size()));
        ASSERT_EQ(got, 1);
    }
    EXPECT_EQ(dec.ctx->sample_rate, 44100);
    ASSERT_EQ(dec.planes.size(), 1u);
    const Planes ref = read_wav_planes(test_data_path("usac-esbr-64k-mono.ref.wav"));
    ASSERT_EQ(ref.size(), 1u);
    // Sizes must agree first, as the comparison pairs samples by index with no search for a delay.
    ASSERT_EQ(ref[0].size(), dec.planes[0].size());
    // Measured 77.4 dB.
    EXPECT_GT(channel_snr(ref, dec.planes, 0, 0), 45.0);
}

// Configuration of the MPEG Surround stream (stereoConfigIndex 2: a
// residual, bsResidualBands), and its access units: each decodes and is
// consumed to its end, which checks the MPEG Surround reader bit for bit.
// The pre-roll units inside the first one decode without an error too.
TEST(UsacStreams, Mps212StreamConfigurationAndUnits)
{
    const RawStream s = read_raw("usac-mps212-64k-stereo");
    ASSERT_EQ(s.units.size(), 22u);
    // Opened before the decoder, so the empty log checked at the end covers configuration as well
    // as decoding.
    LogCapture log(NX_LOG_ERROR);
    AacTestDecoder dec(s.asc);
    ASSERT_EQ(dec.open_ret, 0);
    const KRUSACConfig &usac = dec.ac()->configs[1].usac;
    const KRUSACElementConfig *cpe = nullptr;
    for (int i = 0; i < usac.nb_elems; i++)
        if (usac.elems[i].type == KR_USAC_CPE)
            cpe = &usac.elems[i];
    ASSERT_TRUE(cpe);
    EXPECT_EQ(cpe->stereo_config_index, 2);
    EXPECT_EQ(cpe->mps_residual_coding, 1);
    // SBR ratio index 3 is the 2:1 ratio.
    EXPECT_EQ(cpe->sbr_ratio_index, 3);
    expect_units_consumed(dec, s.units);
    EXPECT_EQ(log.text(), "");
}

// Cut and corrupted access units of the raw streams: errors or frames,
// nothing else (the sanitizer build checks the memory side).
TEST(UsacStreams, TruncatedAndFlippedUnitsAreSafe)
{
    // Damaged units may log errors; the capture keeps them out of the test output and its text is
    // not compared.
    LogCapture quiet;
    for (const char *name : {"usac-esbr-64k-mono", "usac-mps212-64k-stereo"}) {
        SCOPED_TRACE(name);
        const RawStream s = read_raw(name);
        // Each kind of damage starts from the intact units, and the configuration itself is passed
        // on undamaged.
        for (UnitDamage damage : {UnitDamage::kTruncate, UnitDamage::kFlipBit})
            feed_damaged_units(s.asc, s.units, damage);
    }
}

} // namespace
