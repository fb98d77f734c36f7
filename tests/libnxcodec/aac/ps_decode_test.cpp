// HE-AACv2 decoding against faad: a mono LC core (channel 0 of the 24 kHz
// libvo-aacenc pair) with SBR and parametric stereo extensions from the
// test-side payload writer in every block: 10, 20 and 34 bands, coarse and
// fine IID, IPD/OPD on and off, fixed and variable borders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/faad.h"
#include "tests/libnxcodec/aac/ps_stream.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/wav_compare.h"

namespace {

std::vector<std::vector<uint8_t>> ps_stream_frames(const PsStreamParams &p)
{
    std::ifstream f(test_data_path("aac-lc-stereo-24k-core.aac"), std::ios::binary);
    return ps_stream_frames(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), p);
}

struct PsCase {
    const char *name;
    PsStreamParams p;
    int skip; // output frames left out of the comparison
};

// faad writes its output to a WAV file and drops the first frame; the
// comparison starts `skip` frames later.
void expect_matches_faad(const std::vector<std::vector<uint8_t>> &frames, const char *name,
                         int skip)
{
    AacTestDecoder dec({});
    ASSERT_EQ(dec.open_ret, 0);
    LogCapture log(NX_LOG_WARNING);
    for (const auto &f : frames) {
        int got = 0;
        ASSERT_GE(dec.decode(f, &got), 0) << name;
    }
    EXPECT_EQ(log.text(), "") << name;
    ASSERT_EQ(dec.planes.size(), 2u) << name;
    EXPECT_EQ(dec.ctx->profile, 28) << name;
    EXPECT_EQ(dec.ctx->sample_rate, 48000) << name;
    // The two channels differ: the parameters are not those of a copy.
    double diff = 0;
    for (size_t j = 0; j < dec.planes[0].size(); j++)
        diff += std::abs(dec.planes[0][j] - dec.planes[1][j]);
    EXPECT_GT(diff, 1.0) << name;

    if (!have_tool("faad"))
        GTEST_SKIP() << "faad not installed";
    WavAudio ref;
    std::string err;
    ASSERT_TRUE(faad_decode_adts(frames, &ref, &err)) << err;
    std::vector<float> inter;
    for (size_t j = 2048 * skip; j < dec.planes[0].size(); j++)
        for (int c = 0; c < 2; c++)
            inter.push_back(dec.planes[c][j]);
    const WavAudio ours =
        wav_from_samples(inter.data(), inter.size() * 4, WavSampleType::F32, 2, 48000);
    ref.samples.erase(ref.samples.begin(),
                      ref.samples.begin() +
                          std::min<size_t>(ref.samples.size(), size_t(2 * 2048 * skip)));
    const WavComparison cmp = compare_wav(ours, ref, 2048);
    EXPECT_EQ(cmp.ref_channels, 2) << name;
    EXPECT_GT(cmp.compared, 2048 * 10) << name;
    EXPECT_TRUE(cmp.within(1.0, 16.0)) << name << "\n" << cmp.text();
}

PsStreamParams params(int iid_mode, int icc_mode, bool ipdopd, bool variable, int icc_from,
                      bool full_borders = false)
{
    PsStreamParams p;
    p.full_borders = full_borders;
    p.iid_mode = iid_mode;
    p.icc_mode = icc_mode;
    p.ipdopd = ipdopd;
    p.steady_phases = ipdopd;
    p.variable_borders = variable;
    p.icc_from = icc_from;
    return p;
}

} // namespace

// faad departs from the standard in places, which the streams avoid:
// its mixing procedure B (ICC modes 3..5) takes -cos(alpha) sin(gamma) and
// sin(alpha) sin(gamma) for h21 and h22 (no rotation); its fractional delays
// of the 32 hybrid sub-bands of the 34-band configuration are not those of
// their centre frequencies; and it advances the IPD/OPD smoothing history
// once per frame (and per hybrid group), starting from zero, rather than
// once per envelope. So the 34-band streams carry ICC only from parameter
// band 17 on, and the IPD/OPD streams carry phases that vary with the band
// but not with time, compared from the fourth frame on. (faad's output also
// departs from ours where the IID and ICC band counts differ, 20 against
// 34, and in one frame of a fine-IID 20-band stream with IPD/OPD.)
TEST(AacPsDecode, MatchesFaad)
{
    const PsCase cases[] = {
        {"20 bands, fixed borders", params(1, 1, false, false, 0), 0},
        {"20 bands, variable borders", params(1, 1, false, true, 0), 0},
        {"10 bands mapped to 20", params(0, 0, false, false, 0), 0},
        {"34 bands, fixed borders", params(2, 2, false, false, 17), 0},
        {"34 bands fine, variable borders", params(5, 2, false, true, 17), 0},
        {"20 bands, IPD/OPD, fixed borders", params(1, 1, true, false, 0), 3},
        {"34 bands, IPD/OPD, fixed borders", params(2, 2, true, false, 17), 3},
        {"34 bands fine, IPD/OPD, variable borders", params(5, 2, true, true, 17, true), 3},
    };
    for (const PsCase &c : cases)
        expect_matches_faad(ps_stream_frames(c.p), c.name, c.skip);
}

// Before any PS header the two channels are copies; a header makes them
// differ from then on.
TEST(AacPsDecode, NoHeaderGivesEqualChannels)
{
    PsStreamParams p;
    p.header_from = 4;
    const auto frames = ps_stream_frames(p);
    AacTestDecoder dec({});
    int got = 0;
    for (const auto &f : frames)
        ASSERT_GE(dec.decode(f, &got), 0);
    ASSERT_EQ(dec.planes.size(), 2u);
    for (size_t j = 0; j < 4 * 2048; j++)
        ASSERT_EQ(dec.planes[0][j], dec.planes[1][j]) << j;
    double diff = 0;
    for (size_t j = 6 * 2048; j < dec.planes[0].size(); j++)
        diff += std::abs(dec.planes[0][j] - dec.planes[1][j]);
    EXPECT_GT(diff, 1.0);
}
