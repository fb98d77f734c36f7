// HE-AAC decoding against faad: libvo-aacenc LC cores (stereo, 24 and
// 22.05 kHz) with SBR fill elements from the test-side payload writer in
// every block, covering the four frame classes, time and frequency deltas,
// coupled and independent channels, noise floors and sinusoids.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "libnxcodec/aacsbr.h"
#include "tests/libnxcodec/aac_block_writer.h"
#include "tests/libnxcodec/aac_sbr_writer.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/wav_compare.h"

namespace {

std::vector<uint8_t> read_file(const std::string &name)
{
    std::ifstream f(test_data_path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Table sizes the decoder derives from a header at a rate.
std::unique_ptr<KRSBRContext> tables_for(const SbrHeaderFields &h, int rate)
{
    auto sbr = std::make_unique<KRSBRContext>();
    kr_sbr_disable(sbr.get());
    sbr->sample_rate = rate;
    sbr->spectrum_params = {uint8_t(h.start_freq), uint8_t(h.stop_freq),  uint8_t(h.xover_band),
                            uint8_t(h.freq_scale), uint8_t(h.alter_scale), uint8_t(h.noise_bands)};
    sbr->bs_limiter_bands = h.limiter_bands;
    kr_sbr_reset(nullptr, sbr.get());
    return sbr;
}

// Writes the SBR data of one frame. Every quantity follows from the frame
// number, so that the stream is the same on every run; values stay in range
// whatever the previous frame's resolution was.
class FrameData {
public:
    FrameData(const KRSBRContext &t, int amp_res) : t_(t), amp_res_header_(amp_res) {}

    void write(SbrPayloadWriter &w, int frame, int channels)
    {
        frame_ = frame;
        const int kind = frame % 6;
        const bool coupled = channels == 2 && frame % 3 == 1;
        // Each frame starts where the previous one ended (a border past 16
        // carries into the next frame's leading border).
        const SbrGridFields grids[6] = {
            {0, 0, 0, 0, {}, {}, 0, {1}},         // FIXFIX, one envelope: 0 16
            {0, 1, 0, 0, {}, {}, 0, {0}},         // FIXFIX, two, low resolution: 0 8 16
            {1, 0, 0, 1, {}, {1}, 1, {1, 0}},     // FIXVAR, transient: 0 13 17
            {2, 0, 1, 0, {1}, {}, 1, {1, 0}},     // VARFIX: 1 5 16
            {3, 0, 0, 2, {1}, {0}, 0, {1, 1, 0}}, // VARVAR: 0 4 16 18
            {2, 0, 2, 0, {2}, {}, 2, {0, 1}},     // VARFIX, transient: 2 8 16
        };
        const SbrGridFields &g = grids[kind];
        w.bits(1, 0); // bs_data_extra
        if (channels == 2)
            w.bits(1, coupled);
        const int n = w.grid(g);
        // Uncoupled channels share the grid sequence but not their data.
        if (channels == 2 && !coupled)
            w.grid(g);
        const int amp = kind == 0 ? 0 : amp_res_header_; // one FIXFIX envelope: 1.5 dB

        // Time direction after the first envelope, frequency at the start
        // of each frame for the first envelope; noise alternates.
        std::vector<int> df[2], dfn[2];
        for (int c = 0; c < channels; c++) {
            const int floors = n > 1 ? 2 : 1;
            for (int i = 0; i < n; i++)
                df[c].push_back(i > 0 && (frame + i) % 2);
            for (int i = 0; i < floors; i++)
                dfn[c].push_back(frame > 0 && i == 1);
            for (int v : df[c])
                w.bits(1, v);
            for (int v : dfn[c])
                w.bits(1, v);
        }
        for (int c = 0; c < (coupled ? 1 : channels); c++)
            for (int i = 0; i < t_.n_q; i++)
                w.bits(2, (frame + i + c) & 3);

        const auto envelope = [&](int c, const SbrGridFields &gr, int count) {
            const bool bal = coupled && c == 1;
            for (int e = 0; e < count; e++) {
                const int res = gr.frame_class ? gr.freq_res[e] : gr.freq_res[0];
                const int bands = t_.n[res];
                if (df[c][e]) {
                    const int t_table = bal ? (amp ? 6 : 2) : (amp ? 4 : 0);
                    for (int j = 0; j < bands; j++)
                        w.code(t_table, 0);
                    continue;
                }
                const int f_table = bal ? (amp ? 7 : 3) : (amp ? 5 : 1);
                // Levels fall with frequency; balance around the centre.
                const int start = bal ? (amp ? 6 : 12) : (amp ? 16 : 32) + (frame % 3);
                w.bits(bal ? (amp ? 5 : 6) : (amp ? 6 : 7), start);
                for (int j = 1; j < bands; j++)
                    w.code(f_table, bal ? ((j & 1) ? 1 : -1) : -((j + frame) % 3 == 0));
            }
        };
        const auto noise = [&](int c, int floors) {
            const bool bal = coupled && c == 1;
            for (int i = 0; i < floors; i++) {
                if (dfn[c][i]) {
                    for (int j = 0; j < t_.n_q; j++)
                        w.code(bal ? 9 : 8, 0);
                    continue;
                }
                w.bits(5, bal ? 6 : 8 + (frame % 4));
                for (int j = 1; j < t_.n_q; j++)
                    w.code(bal ? 7 : 5, bal ? 0 : 1);
            }
        };
        if (coupled) {
            envelope(0, g, n);
            noise(0, n > 1 ? 2 : 1);
            envelope(1, g, n);
            noise(1, n > 1 ? 2 : 1);
        } else {
            envelope(0, g, n);
            if (channels == 2)
                envelope(1, g, n);
            noise(0, n > 1 ? 2 : 1);
            if (channels == 2)
                noise(1, n > 1 ? 2 : 1);
        }
        for (int c = 0; c < channels; c++) {
            const bool harmonics = (frame + c) % 4 == 2;
            w.bits(1, harmonics);
            if (harmonics)
                for (int j = 0; j < t_.n[1]; j++)
                    w.bits(1, j % 5 == 1);
        }
        w.bits(1, 0); // no extended data
    }

private:
    const KRSBRContext &t_;
    int amp_res_header_;
    int frame_ = 0;
};

// The core's blocks as ADTS frames, each with an SBR fill element from
// payload(i) (no fill element where it returns nothing).
template <typename F>
std::vector<std::vector<uint8_t>> with_payloads(const char *core, int sampling_index, F payload)
{
    std::vector<std::vector<uint8_t>> frames;
    const auto pairs = aac_parse_pair_frames(read_file(core));
    for (size_t i = 0; i < pairs.size(); i++) {
        AacBlockWriter b;
        b.element(KR_AAC_TYPE_CPE, 0).pair(pairs[i]);
        const int block_bits = b.count();
        const std::vector<uint8_t> block = b.bytes();
        AacBits out;
        for (int j = 0; j < block_bits; j++)
            out.put(1, (block[j >> 3] >> (7 - (j & 7))) & 1);
        SbrPayloadWriter w;
        if (payload(static_cast<int>(i), w)) {
            const int bits = w.count();
            aac_put_sbr_fill(out, w.bytes(), bits);
        }
        out.put(3, KR_AAC_TYPE_END);
        frames.push_back(aac_adts_frame(out.bytes(), sampling_index, 2));
    }
    return frames;
}

struct Stream {
    std::vector<std::vector<uint8_t>> frames;
    int rate = 0;
};

// The core's blocks with SBR after the channel pair; a header in the first
// block and every eighth.
Stream make_stream(const char *core, int sampling_index, int rate, const SbrHeaderFields &h)
{
    const auto tables = tables_for(h, 2 * rate);
    FrameData data(*tables, h.amp_res);
    Stream s;
    s.rate = 2 * rate;
    s.frames = with_payloads(core, sampling_index, [&](int i, SbrPayloadWriter &w) {
        w.bits(1, i % 8 == 0);
        if (i % 8 == 0)
            w.header(h);
        data.write(w, i, 2);
        return true;
    });
    return s;
}

void expect_matches_faad(const Stream &s, const char *name)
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
    // faad drops the first frame: 2048 output samples. Within 1 LSB RMS;
    // peaks reach about 10 LSB (not yet explained).
    const WavComparison cmp = compare_wav(ours, ref, 2048);
    EXPECT_EQ(cmp.ref_rate, s.rate) << name;
    EXPECT_GT(cmp.compared, 2048 * 10) << name;
    EXPECT_TRUE(cmp.within(1.0, 16.0)) << name << "\n" << cmp.text();
}

} // namespace

TEST(AacSbrDecode, Stereo24kDefaultHeader)
{
    expect_matches_faad(make_stream("aac-lc-stereo-24k-core.aac", 6, 24000, {}),
                        "24 kHz");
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
    expect_matches_faad(make_stream("aac-lc-stereo-22k-core.aac", 7, 22050, h), "22.05 kHz");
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
    for (const auto &f : with_payloads("aac-lc-stereo-24k-core.aac", 6,
                                       [](int, SbrPayloadWriter &) { return false; }))
        ASSERT_GE(core.decode(f, &got), 0);
    for (const auto &f : with_payloads("aac-lc-stereo-24k-core.aac", 6,
                                       [](int, SbrPayloadWriter &w) {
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
    const auto tables = tables_for(h, 48000);
    FrameData data(*tables, h.amp_res);
    const auto frames =
        with_payloads("aac-lc-stereo-24k-core.aac", 6, [&](int i, SbrPayloadWriter &w) {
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
    const auto tables = tables_for(h, 48000);
    FrameData data(*tables, h.amp_res);
    const auto frames =
        with_payloads("aac-lc-stereo-24k-core.aac", 6, [&](int i, SbrPayloadWriter &w) {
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
