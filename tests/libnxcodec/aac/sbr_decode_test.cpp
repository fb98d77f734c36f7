// HE-AAC decoding against faad: libvo-aacenc LC cores (stereo, 24 and
// 22.05 kHz) with SBR fill elements from the test-side payload writer in
// every block, covering the four frame classes, time and frequency deltas,
// coupled and independent channels, noise floors and sinusoids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/block_writer.h"
#include "tests/libnxcodec/aac/sbr_stream.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/wav_compare.h"

namespace {

std::vector<uint8_t> read_file(const std::string &name)
{
    std::ifstream f(test_data_path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> core_24k()
{
    return read_file("aac-lc-stereo-24k-core.aac");
}

void expect_matches_faad(const SbrStream &s, const char *name)
{
    AacTestDecoder dec({});
    ASSERT_EQ(dec.open_ret, 0);
    LogCapture log(NX_LOG_WARNING);
    for (const auto &f : s.frames) {
        int got = 0;
        ASSERT_GE(dec.decode(f, &got), 0) << name;
    }
    EXPECT_EQ(log.text(), "") << name;
    ASSERT_EQ(dec.planes.size(), 2u) << name;
    ASSERT_EQ(dec.frame_samples.at(0), 2048) << name;
    EXPECT_EQ(dec.ctx->sample_rate, s.rate) << name;

    if (!have_tool("faad"))
        GTEST_SKIP() << "faad not installed";
    char path[] = "/tmp/aac_sbr_XXXXXX.aac";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    for (const auto &f : s.frames)
        ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
    close(fd);
    const std::string wav = std::string(path) + ".wav";
    int status = -1;
    const std::string out = run_command("faad -q -o " + wav + " " + path + " 2>&1", &status);
    WavAudio ref;
    std::string err;
    const bool ok = read_wav(wav, &ref, &err);
    unlink(path);
    unlink(wav.c_str());
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(ok) << err;
    std::vector<float> inter;
    for (size_t j = 0; j < dec.planes[0].size(); j++)
        for (int c = 0; c < 2; c++)
            inter.push_back(dec.planes[c][j]);
    const WavAudio ours = wav_from_samples(inter.data(), inter.size() * 4, WavSampleType::F32, 2,
                                           s.rate);
    // faad drops the first frame: 2048 output samples. Within 1 LSB RMS.
    const WavComparison cmp = compare_wav(ours, ref, 2048);
    EXPECT_EQ(cmp.ref_rate, s.rate) << name;
    EXPECT_GT(cmp.compared, 2048 * 10) << name;
    EXPECT_TRUE(cmp.within(1.0, 16.0)) << name << "\n" << cmp.text();
    // Frame by frame the two differ by 16-bit rounding only (peaks of 2 LSB),
    // except in a first envelope that carries the previous frame's
    // transient. That envelope gets no noise, and so no noise term in the
    // gain boost's denominator; faad counts the noise there all the same
    // (for a transient inside the frame it does not), which lowers the
    // boost where the limiter acted: up to about 10 LSB here. Counting it
    // as faad does makes those frames agree within 1 LSB as well.
    for (int64_t f = 1; (f + 1) * 2048 <= std::min(ours.frames(), ref.frames() + 2048); f++) {
        double peak = 0;
        for (int64_t j = f * 2048; j < (f + 1) * 2048; j++)
            for (int c = 0; c < 2; c++)
                peak = std::max(peak, fabs(ours.samples[j * 2 + c] -
                                           ref.samples[(j - 2048) * 2 + c]));
        const bool carried = SbrFrameData::first_envelope_carries_transient(int(f));
        EXPECT_LE(peak, carried ? 16.0 : 2.0) << name << ", frame " << f;
    }
}

} // namespace

TEST(AacSbrDecode, Stereo24kDefaultHeader)
{
    expect_matches_faad(sbr_make_stream(core_24k(), 6, 24000, {}), "24 kHz");
}

// bs_alter_scale stays 1: faad decodes a header with 0 exactly as with 1
// (its output is identical either way), while the standard's 0 gives a
// different master table.
TEST(AacSbrDecode, Stereo22kLimiterSmoothingInterpolation)
{
    SbrHeaderFields h;
    h.amp_res = 0;
    h.start_freq = 7;
    h.stop_freq = 8;
    h.extra_1 = true;
    h.freq_scale = 1;
    h.noise_bands = 3;
    h.extra_2 = true;
    h.limiter_bands = 1;
    h.limiter_gains = 0;
    h.interpol_freq = 0;
    h.smoothing_mode = 0;
    expect_matches_faad(sbr_make_stream(read_file("aac-lc-stereo-22k-core.aac"), 7, 22050, h),
                        "22.05 kHz");
}

// Energy of the Hann-windowed 2048 samples from start in DFT bins at and
// above `from`, relative to all bins, in dB.
double upper_band_db(const std::vector<float> &x, size_t start, int from)
{
    const int n = 2048;
    double upper = 0, total = 0;
    for (int k = 0; k <= n / 2; k++) {
        double re = 0, im = 0;
        for (int j = 0; j < n; j++) {
            const double w = 0.5 - 0.5 * cos(2 * M_PI * j / n);
            re += w * x[start + j] * cos(2 * M_PI * k * j / n);
            im -= w * x[start + j] * sin(2 * M_PI * k * j / n);
        }
        total += re * re + im * im;
        if (k >= from)
            upper += re * re + im * im;
    }
    return 10 * log10(upper / total);
}

// Fill elements without a header: pure upsampling. The 48 kHz output keeps
// the core's level and nothing above 12 kHz (the upper 32 QMF bands).
TEST(AacSbrDecode, BeforeAnyHeaderUpsamples)
{
    AacTestDecoder core({});
    AacTestDecoder sbr({});
    int got = 0;
    for (const auto &f :
         sbr_with_payloads(core_24k(), 6, [](int, SbrPayloadWriter &) { return false; }))
        ASSERT_GE(core.decode(f, &got), 0);
    for (const auto &f : sbr_with_payloads(core_24k(), 6, [](int, SbrPayloadWriter &w) {
             w.bits(1, 0);
             return true;
         }))
        ASSERT_GE(sbr.decode(f, &got), 0);
    ASSERT_EQ(sbr.ctx->sample_rate, 48000);
    ASSERT_EQ(sbr.planes.size(), 2u);
    ASSERT_EQ(sbr.planes[0].size(), 2 * core.planes[0].size());
    for (int n : sbr.frame_samples)
        EXPECT_EQ(n, 2048);
    for (size_t start : {4096u, 20480u})
        EXPECT_LT(upper_band_db(sbr.planes[0], start, 512), -60.0) << start;
    double e_core = 0, e_sbr = 0;
    for (size_t j = 2048; j < core.planes[0].size(); j++)
        e_core += core.planes[0][j] * core.planes[0][j];
    for (size_t j = 4096; j < sbr.planes[0].size(); j++)
        e_sbr += sbr.planes[0][j] * sbr.planes[0][j];
    // The spans differ by the banks' delay, hence the 0.3 dB.
    EXPECT_NEAR(10 * log10(e_sbr / (2 * e_core)), 0.0, 0.3);
}

// A frame without a payload after SBR was on ends SBR until the next header.
TEST(AacSbrDecode, MissingPayloadTurnsSbrOff)
{
    SbrHeaderFields h;
    const auto tables = sbr_tables_for(h, 48000);
    SbrFrameData data(*tables, h.amp_res);
    const auto frames = sbr_with_payloads(core_24k(), 6, [&](int i, SbrPayloadWriter &w) {
        if (i == 3)
            return false;
        w.bits(1, i == 0);
        if (i == 0)
            w.header(h);
        data.write(w, i, 2);
        return true;
    });
    AacTestDecoder dec({});
    LogCapture log(NX_LOG_WARNING);
    int got = 0;
    for (int i = 0; i < 5; i++) {
        ASSERT_GE(dec.decode(frames[i], &got), 0);
        KRSBRContext *sbr = kr_aac_sbr_context(dec.ac()->elements[KR_AAC_TYPE_CPE][0]);
        EXPECT_EQ(sbr->start, i < 3) << i;
        EXPECT_EQ(dec.frame_samples.back(), 2048);
    }
    EXPECT_EQ(log.text(), "No quantized data read for sbr_dequant.\n");
}

// Explicit signalling with the extension rate equal to the core rate: the
// down-sampled bank gives 1024 samples a frame.
TEST(AacSbrDecode, DownsampledMode)
{
    AacBits asc;
    asc.put(5, KR_AOT_SBR).put(4, 6).put(4, 2).put(4, 6).put(5, 2).put(3, 0);
    AacTestDecoder dec(asc.bytes());
    ASSERT_EQ(dec.open_ret, 0);
    SbrHeaderFields h;
    const auto tables = sbr_tables_for(h, 48000);
    SbrFrameData data(*tables, h.amp_res);
    const auto frames = sbr_with_payloads(core_24k(), 6, [&](int i, SbrPayloadWriter &w) {
        w.bits(1, i == 0);
        if (i == 0)
            w.header(h);
        data.write(w, i, 2);
        return true;
    });
    LogCapture log(NX_LOG_WARNING);
    int got = 0;
    for (int i = 0; i < 4; i++) {
        // Raw blocks: strip the 7-byte ADTS header.
        const std::vector<uint8_t> raw(frames[i].begin() + 7, frames[i].end());
        ASSERT_GE(dec.decode(raw, &got), 0);
    }
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(dec.frame_samples.size(), 4u);
    for (int n : dec.frame_samples)
        EXPECT_EQ(n, 1024);
    EXPECT_EQ(dec.ctx->sample_rate, 24000);
}
