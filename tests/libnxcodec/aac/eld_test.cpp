// AAC-ELD without low-delay SBR: the synthesis windows as generated from
// the standard's data, and the peer streams of another encoder (512- and
// 480-sample frames) against another decoder's output; ELD with LD-SBR
// stays refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "libnxcodec/aac/tables.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/libnxcodec/aac/peer_stream.h"
#include "tests/support/audio_measure.h"
#include "tests/support/log_capture.h"
#include "tests/support/table_checksum.h"

namespace {

TEST(AacEld, WindowsAsGenerated)
{
    const float *w512 = kr_aac_eld_synthesis_window_512;
    EXPECT_EQ(sizeof(kr_aac_eld_synthesis_window_512), 2048 * sizeof(float));
    EXPECT_EQ(w512[0], 0.00338834f);
    EXPECT_EQ(w512[1], 0.00567745f);
    EXPECT_EQ(w512[511], 1.06502998f);
    EXPECT_EQ(*std::max_element(w512, w512 + 2048), w512[511]);
    EXPECT_NE(w512[1919], 0.0f); // the last coefficient read
    EXPECT_EQ(w512[1920], 0.0f);
    EXPECT_EQ(w512[2047], 0.0f);
    EXPECT_EQ(table_checksum(w512, 2048), 0xae158194u);

    const float *w480 = kr_aac_eld_synthesis_window_480;
    EXPECT_EQ(sizeof(kr_aac_eld_synthesis_window_480), 1920 * sizeof(float));
    EXPECT_EQ(w480[0], 0.001011913f);
    EXPECT_EQ(w480[480], 1.065278634f);
    EXPECT_NE(w480[1799], 0.0f);
    EXPECT_EQ(w480[1800], 0.0f);
    EXPECT_EQ(w480[1919], 0.0f);
    EXPECT_EQ(table_checksum(w480, 1920), 0xb5cfdd9bu);
}

struct PeerCase {
    const char *name;
    int frame;
    int units;
};

class AacEldPeer : public testing::TestWithParam<PeerCase> {};

// Both decodes are untrimmed and start with the first access unit's frame,
// so they line up at offset 0 (the search below confirms it). The other
// decoder's output is 16-bit: its rounding alone limits the SNR to about
// 85 dB at these levels (82.5 and 84.2 dB measured).
TEST_P(AacEldPeer, MatchesTheReferenceDecode)
{
    const PeerCase &c = GetParam();
    AacPeerStream s;
    ASSERT_TRUE(read_aac_peer_stream(c.name, &s)) << c.name;
    ASSERT_EQ(int(s.units.size()), c.units);
    AacTestDecoder d(s.config);
    ASSERT_EQ(d.open_ret, 0);
    LogCapture log(NX_LOG_WARNING);
    for (const auto &u : s.units) {
        int got = 0;
        ASSERT_EQ(d.decode(u, &got), int(u.size()));
        ASSERT_EQ(got, 1);
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(kr_aac_cur_config(d.ac())->sample_rate, 48000);
    EXPECT_EQ(d.frame_samples, std::vector<int>(c.units, c.frame));

    const Planes ref = read_wav_planes(test_data_path(std::string(c.name) + ".ref.wav"));
    ASSERT_EQ(ref.size(), 2u);
    ASSERT_EQ(d.planes.size(), 2u);
    EXPECT_EQ(ref[0].size(), d.planes[0].size());
    EXPECT_EQ(best_lag(ref, d.planes, 64), 0);
    for (size_t ch = 0; ch < 2; ch++) {
        const double snr = channel_snr(ref, d.planes, ch, 0);
        EXPECT_GE(snr, 60.0) << c.name << " channel " << ch;
        RecordProperty(std::string("snr") + char('0' + ch), std::to_string(snr));
    }
    // Within the reference's own 16-bit rounding (0.29 LSB RMS for a
    // uniform error).
    EXPECT_LT(rms_diff_lsb(d.planes, 0, ref, 0), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Streams, AacEldPeer,
                         testing::Values(PeerCase{"eld512-nosbr-128k-stereo", 512, 94},
                                         PeerCase{"eld480-nosbr-128k-stereo", 480, 100}),
                         [](const testing::TestParamInfo<PeerCase> &i) {
                             return std::string(i.param.frame == 512 ? "Eld512" : "Eld480");
                         });

// Low-delay SBR (the configurations of the peer streams eld512-sbr,
// eld480-sbr and ELD v2 eldv2-mps212) is refused at opening.
TEST(AacEld, LowDelaySbrIsRefused)
{
    for (const std::vector<uint8_t> &asc :
         {std::vector<uint8_t>{0xf8, 0xec, 0x41, 0xb7, 0x40, 0x9e, 0x00},
          std::vector<uint8_t>{0xf8, 0xec, 0x51, 0xb7, 0x40, 0x9e, 0x00},
          std::vector<uint8_t>{0xf8, 0xec, 0x21, 0xa9, 0x00, 0x09, 0x0d, 0xe9, 0xc2, 0x00,
                               0x00}}) {
        LogCapture log;
        AacTestDecoder d(asc);
        EXPECT_EQ(d.open_ret, NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("Low Delay SBR")) << log.text();
    }
}

} // namespace
