// USAC streams with linear-prediction (LPD) frames, which the decoder does
// not decode, and with MPEG Surround 2-1-2, whose parameters it does not
// apply: LPD access units come out as marked silence of the right length
// and nothing behind an LPD channel is read from a wrong position; the
// surround pairs output the downmix with its SBR band on both channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "libnxcodec/aac/aacdec.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/libnxcodec/aac/peer_stream.h"
#include "tests/support/audio_measure.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char *kLpd = "USAC linear-prediction (LPD) frames";

// Core mode of every access unit (L linear prediction, F frequency
// domain), as the stream's encoder log gives it, with the length of the
// reference decode.
struct LpdStream {
    const char *name;
    const char *modes;
    size_t ref_samples;
};

const LpdStream kLpdStreams[] = {
    {"usac-lpd-speech-16k-mono", "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", 46080},
    {"usac-switched-speech-music-mono", "LLLFFLFFFLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", 88064},
    {"usac-lpd-stereo", "LLLLLLLLLLLLLLLLLLLLFF", 45056},
};

double energy(const std::vector<float> &v, size_t from, size_t n)
{
    double e = 0.0;
    for (size_t i = from; i < from + n && i < v.size(); i++)
        e += double(v[i]) * v[i];
    return e;
}

// Decodes every unit through the decode callback; each gives a frame.
testing::AssertionResult decode_all(AacTestDecoder &dec, const AacPeerStream &s)
{
    for (size_t i = 0; i < s.units.size(); i++) {
        int got = 0;
        const int ret = dec.decode(s.units[i], &got);
        if (ret != static_cast<int>(s.units[i].size()) || got != 1)
            return testing::AssertionFailure() << "unit " << i << ": " << ret << ", got " << got;
    }
    return testing::AssertionSuccess();
}

// Decodes every unit with a fresh decoder outside the decode callback:
// each decodes, and those of frequency-domain mode (every unit when modes
// is null) are read to their last byte.
void expect_read_to_the_end(const AacPeerStream &s, const char *modes)
{
    AacTestDecoder dec(s.config);
    ASSERT_EQ(dec.open_ret, 0);
    NXFrame *frame = nx_frame_alloc();
    for (size_t i = 0; i < s.units.size(); i++) {
        const int left = usac_unit_bits_left(dec, frame, s.units[i]);
        EXPECT_GE(left, 0) << i;
        if (!modes || modes[i] == 'F') {
            EXPECT_LT(left, 8) << i;
        }
    }
    nx_frame_free(&frame);
}

// Every access unit gives a frame of its full length; the LPD ones are
// silent and marked, the frequency-domain ones carry sound and no mark;
// nothing is logged as an error; the decoder notes the LPD frames once
// and counts them when it closes.
TEST(UsacLpd, SilentMarkedFramesKeepTheTimeline)
{
    for (const LpdStream &c : kLpdStreams) {
        SCOPED_TRACE(c.name);
        AacPeerStream s;
        ASSERT_TRUE(read_aac_peer_stream(c.name, &s));
        ASSERT_EQ(s.units.size(), strlen(c.modes));
        LogCapture log(NX_LOG_VERBOSE);
        size_t lpd_units = 0;
        {
            AacTestDecoder dec(s.config);
            ASSERT_EQ(dec.open_ret, 0);
            ASSERT_TRUE(decode_all(dec, s));
            ASSERT_FALSE(dec.planes.empty());
            for (const auto &plane : dec.planes)
                EXPECT_EQ(plane.size(), c.ref_samples);
            const size_t frame = dec.frame_samples[0];
            for (size_t i = 0; i < s.units.size(); i++) {
                const bool lpd = c.modes[i] == 'L';
                lpd_units += lpd;
                EXPECT_EQ(dec.frame_samples[i], static_cast<int>(frame)) << i;
                EXPECT_EQ(dec.not_decoded[i], lpd ? kLpd : "") << i;
                EXPECT_EQ(dec.not_applied[i], "") << i;
                for (const auto &plane : dec.planes) {
                    const double e = energy(plane, i * frame, frame);
                    if (lpd)
                        EXPECT_EQ(e, 0.0) << i;
                    else
                        EXPECT_GT(e, 1e-6) << i;
                }
            }
        }
        for (const LogEntry &e : log.entries())
            EXPECT_GT(e.level, NX_LOG_WARNING) << e.text;
        const std::string text = log.text();
        const std::string note = "linear-prediction (ACELP/TCX) frames are not decoded";
        EXPECT_NE(text.find(note), std::string::npos) << text;
        EXPECT_EQ(text.find(note), text.rfind(note)) << text;
        EXPECT_TRUE(log.contains(std::to_string(lpd_units) +
                                 " access units came out as silence for their "
                                 "linear-prediction (LPD) frames"))
            << text;
    }
}

// The frequency-domain access units between and after LPD ones (with the
// transition's FAC block) are read to their last bit.
TEST(UsacLpd, FrequencyDomainUnitsAfterLpdAreReadToTheEnd)
{
    for (const LpdStream &c : kLpdStreams) {
        SCOPED_TRACE(c.name);
        AacPeerStream s;
        ASSERT_TRUE(read_aac_peer_stream(c.name, &s));
        LogCapture quiet;
        expect_read_to_the_end(s, c.modes);
    }
}

// A channel element behind an LPD channel cannot be found: a mono stream
// made of two SCEs, whose first one is LPD, comes out silent on both
// channels, and the FD element behind it is not read.
TEST(UsacLpd, ElementBehindLpdChannelIsNotRead)
{
    // UsacConfig: 16 kHz, ccfl 1024 without SBR, channelConfiguration 0
    // given by the elements: two SCEs without noise filling.
    AacBits cfg;
    cfg.put(5, 31).put(6, 42 - 32).put(4, 8).put(4, 0); // object type 42, 16 kHz
    cfg.put(5, 8).put(3, 1).put(5, 0); // 16 kHz, ccfl 1024 without SBR, own channel list
    cfg.put(5, 2).put(5, 0).put(5, 1); // two channels: left, right
    cfg.put(4, 1);                     // numElements - 1
    for (int i = 0; i < 2; i++)
        cfg.put(2, KR_USAC_SCE).put(1, 0).put(1, 0); // tw_mdct, noiseFilling
    cfg.put(1, 0);                                  // usacConfigExtensionPresent
    LogCapture quiet(NX_LOG_ERROR);
    AacTestDecoder dec(cfg.bytes());
    ASSERT_EQ(dec.open_ret, 0) << quiet.text();
    ASSERT_EQ(dec.ctx->ch_layout.nb_channels, 2);
    AacBits au;
    au.put(1, 1);                                        // usacIndependencyFlag
    au.put(1, 1);                                        // core_mode LPD
    au.put(3, 0).put(5, 0).put(1, 0).put(1, 0).put(1, 0); // header: no FAC
    // Whatever follows is the LPD payload; a reader that took it for the
    // second SCE would find an FD channel here.
    for (int i = 0; i < 8; i++)
        au.put(8, 0xA5);
    int got = 0;
    const std::vector<uint8_t> bytes = au.bytes();
    ASSERT_EQ(dec.decode(bytes, &got), static_cast<int>(bytes.size()));
    ASSERT_EQ(got, 1);
    EXPECT_EQ(dec.not_decoded[0], kLpd);
    for (const auto &plane : dec.planes)
        EXPECT_EQ(energy(plane, 0, plane.size()), 0.0);
    EXPECT_EQ(quiet.text(), "");
    // The second SCE's coder context is unknown: a following unit that
    // does not reset it cannot be read either, one that does can.
    EXPECT_TRUE(dec.ac()->elements[KR_AAC_TYPE_SCE][1]->channels[0].usac.context_lost);
}

// Damaged units of the LPD streams: an error or a frame of full length,
// never a read behind the packet (the sanitizer build checks memory).
TEST(UsacLpd, TruncatedAndFlippedUnitsAreSafe)
{
    LogCapture quiet;
    for (const LpdStream &c : kLpdStreams) {
        SCOPED_TRACE(c.name);
        AacPeerStream s;
        ASSERT_TRUE(read_aac_peer_stream(c.name, &s));
        for (UnitDamage damage :
             {UnitDamage::kTruncate, UnitDamage::kFlipBit, UnitDamage::kFlipHeader})
            feed_damaged_units(s.config, s.units, damage);
    }
}

// An LPD header with a reserved lpd_mode (26..31) is damage: invalid data
// and no frame for that unit; the next unit decodes again.
TEST(UsacLpd, ReservedLpdModeIsInvalidData)
{
    AacPeerStream s;
    ASSERT_TRUE(read_aac_peer_stream("usac-lpd-speech-16k-mono", &s));
    LogCapture quiet;
    AacTestDecoder dec(s.config);
    ASSERT_EQ(dec.open_ret, 0);
    int got = 0;
    ASSERT_EQ(dec.decode(s.units[0], &got), static_cast<int>(s.units[0].size()));
    // usacIndependencyFlag, AudioPreRoll present (0), core_mode (1),
    // acelp_core_mode (3 bits), then lpd_mode: bits 6 to 10.
    std::vector<uint8_t> au = s.units[1];
    ASSERT_EQ(au[0] & 0x20, 0x20);
    au[0] |= 0x03;
    au[1] |= 0xE0;
    EXPECT_EQ(dec.decode(au, &got), NXERROR_INVALIDDATA);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(dec.decode(s.units[2], &got), static_cast<int>(s.units[2].size()));
    EXPECT_EQ(got, 1);
}

// The FAC block of a long frequency-domain window after an LPD frame has
// 128 values; it is read. A codebook number beyond any that exists is
// damage.
TEST(UsacLpd, FacBlocks)
{
    KRUSACChannelData cd{};
    AacBits b;
    b.put(7, 5); // fac_gain
    for (int block = 0; block < 16; block++)
        b.put(3, 0b110).put(12, 0xABC); // count 2: 12 bits
    b.put(8, 0xFF);
    std::vector<uint8_t> bytes = b.bytes();
    bytes.resize(bytes.size() + NX_INPUT_BUFFER_PADDING_SIZE);
    KRBitReader gb;
    kr_br_init8(&gb, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(kr_usac_read_fac(&cd, &gb, 1, 128), 0);
    EXPECT_EQ(kr_br_count(&gb), 7 + 16 * 15);
    EXPECT_EQ(cd.fac_gain, 5);

    AacBits bad;
    for (int i = 0; i < 54; i++)
        bad.put(1, 1);
    bad.put(1, 0);
    bytes = bad.bytes();
    bytes.resize(bytes.size() + NX_INPUT_BUFFER_PADDING_SIZE);
    kr_br_init8(&gb, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(kr_usac_read_fac(&cd, &gb, 0, 64), NXERROR_INVALIDDATA);
}

// The mid signal (L + R) / 2 of a stereo reference.
std::vector<float> mid_of(const Planes &ref)
{
    std::vector<float> mid(ref[0].size());
    for (size_t i = 0; i < mid.size(); i++)
        mid[i] = 0.5f * (ref[0][i] + ref[1][i]);
    return mid;
}

// SNR in dB of x against target after the one gain that fits x best.
double snr_after_gain(const std::vector<float> &target, const std::vector<float> &x)
{
    const size_t n = std::min(target.size(), x.size());
    double xt = 0.0, xx = 0.0, tt = 0.0;
    for (size_t i = 0; i < n; i++) {
        xt += double(x[i]) * target[i];
        xx += double(x[i]) * x[i];
        tt += double(target[i]) * target[i];
    }
    const double g = xx > 0.0 ? xt / xx : 0.0;
    double err = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double d = target[i] - g * x[i];
        err += d * d;
    }
    return 10.0 * std::log10(tt / std::max(err, 1e-30));
}

// Energy above a quarter of the sample rate: a windowed-sinc half-band
// high-pass filter.
double high_band_energy(const std::vector<float> &x)
{
    constexpr int kHalf = 64;
    std::vector<double> h(2 * kHalf + 1);
    for (int n = -kHalf; n <= kHalf; n++) {
        const double w = 0.42 + 0.5 * std::cos(M_PI * n / kHalf) + 0.08 * std::cos(2 * M_PI * n / kHalf);
        const double lp = n ? std::sin(M_PI * n / 2) / (M_PI * n) : 0.5;
        h[n + kHalf] = ((n ? 0.0 : 1.0) - lp) * w;
    }
    double e = 0.0;
    for (size_t i = kHalf; i + kHalf < x.size(); i++) {
        double y = 0.0;
        for (int k = 0; k <= 2 * kHalf; k++)
            y += h[k] * x[i + k - kHalf];
        e += y * y;
    }
    return e;
}

// Both surround streams (stereoConfigIndex 1 without residual and 2 with
// one): every unit read to its end, both channels equal and the
// reference's mid signal within 15 dB after one gain, the SBR band within
// 6 dB of the mid signal's, each frame marked and nothing logged.
TEST(UsacSurround, BothChannelsCarryTheDownmixWithItsSbrBand)
{
    for (const char *name : {"usac-mps212-noresidual-stereo", "usac-mps212-64k-stereo"}) {
        SCOPED_TRACE(name);
        AacPeerStream s;
        ASSERT_TRUE(read_aac_peer_stream(name, &s));
        LogCapture log(NX_LOG_INFO);
        expect_read_to_the_end(s, nullptr);
        AacTestDecoder dec(s.config);
        ASSERT_EQ(dec.open_ret, 0);
        ASSERT_TRUE(decode_all(dec, s));
        EXPECT_EQ(log.text(), "");
        for (size_t i = 0; i < dec.not_applied.size(); i++) {
            EXPECT_NE(dec.not_applied[i].find("MPEG Surround 2-1-2 parameters are not applied"),
                      std::string::npos)
                << i;
            EXPECT_EQ(dec.not_decoded[i], "") << i;
        }
        const Planes ref = read_wav_planes(test_data_path(std::string(name) + ".ref.wav"));
        ASSERT_EQ(ref.size(), 2u);
        ASSERT_EQ(dec.planes.size(), 2u);
        ASSERT_EQ(dec.planes[0].size(), ref[0].size());
        EXPECT_EQ(dec.planes[0], dec.planes[1]);
        const std::vector<float> mid = mid_of(ref);
        EXPECT_GT(snr_after_gain(mid, dec.planes[0]), 15.0);
        const double hf_db =
            10.0 * std::log10(high_band_energy(dec.planes[0]) / high_band_energy(mid));
        EXPECT_LT(std::fabs(hf_db), 6.0);
    }
}

} // namespace
