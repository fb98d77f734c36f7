// The AAC decoder on real files: the ADTS fixture against faad's decode,
// and the same stream from MP4 and fragmented MP4 (configuration from the
// esds) bit-identical to the ADTS run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/tools/audio_dump.h"

namespace {

AudioDump decode(const std::string &file, bool raw)
{
    AudioDumpOptions opts;
    if (raw)
        opts.raw_codec = NX_CODEC_ID_AAC;
    AudioDump dump;
    EXPECT_EQ(decode_audio_dump(test_data_path(file), opts, &dump), 0) << file;
    return dump;
}

// faad's reference lacks the first frame: our sample j + 1024 is its j.
constexpr int kRefOffset = 1024;

} // namespace

TEST(AacDecodeFixture, AdtsMatchesFaadWithinOneLsbRms)
{
    const AudioDump dump = decode("aac-lc-stereo-44k.aac", true);
    EXPECT_EQ(dump.errors, 0);
    EXPECT_EQ(dump.sample_fmt, "fltp");
    EXPECT_EQ(dump.frame_samples.size(), 89u);
    EXPECT_EQ(dump.frames(), 91136);
    WavAudio ref;
    std::string err;
    ASSERT_TRUE(read_wav(test_data_path("aac-lc-stereo-44k.ref.wav"), &ref, &err)) << err;
    const WavComparison cmp = compare_wav(dump.wav(), ref, kRefOffset);
    EXPECT_TRUE(cmp.same_format()) << cmp.text();
    EXPECT_EQ(cmp.compared, 90112);
    EXPECT_TRUE(cmp.within(1.0, 4.0)) << cmp.text();
}

// sox's own difference of the two files agrees with the bound.
TEST(AacDecodeFixture, SoxDifferenceAgrees)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    char ours[] = "/tmp/aac_dump_XXXXXX.wav";
    const int fd = mkstemps(ours, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string trimmed = std::string(ours) + ".s16.wav";
    int status = -1;
    run_command(std::string(AUDIO_DUMP_EXE) + " -raw aac -wav " + ours + " " +
                    test_data_path("aac-lc-stereo-44k.aac") + " >/dev/null",
                &status);
    ASSERT_EQ(status, 0);
    run_command(std::string("sox ") + ours + " -b 16 " + trimmed + " trim " +
                    std::to_string(kRefOffset) + "s",
                &status);
    ASSERT_EQ(status, 0);
    const std::string stats =
        run_command("sox -m -v 1 " + trimmed + " -v -1 " +
                        test_data_path("aac-lc-stereo-44k.ref.wav") + " -n stats 2>&1",
                    &status);
    unlink(ours);
    unlink(trimmed.c_str());
    ASSERT_EQ(status, 0) << stats;
    // "Pk lev dB" and "RMS lev dB": overall, left, right.
    for (const char *key : {"Pk lev dB", "RMS lev dB"}) {
        const size_t at = stats.find(key);
        ASSERT_NE(at, std::string::npos) << stats;
        double all, left, right;
        ASSERT_EQ(std::sscanf(stats.c_str() + at + strlen(key), "%lf %lf %lf", &all, &left, &right),
                  3)
            << stats;
        const double bound = key[0] == 'P' ? 4.0 : 1.0;
        for (double db : {left, right})
            EXPECT_LE(std::pow(10.0, db / 20.0) * 32768.0, bound) << key << "\n" << stats;
    }
}

TEST(AacDecodeFixture, Mp4AndFragmentedMp4MatchTheAdtsRunBitForBit)
{
    const AudioDump adts = decode("aac-lc-stereo-44k.aac", true);
    ASSERT_FALSE(adts.data.empty());
    for (const char *file : {"h264-main-aac.mp4", "h264-aac-fragmented.mp4"}) {
        const AudioDump mp4 = decode(file, false);
        EXPECT_EQ(mp4.errors, 0) << file;
        EXPECT_EQ(mp4.sample_rate, 44100) << file;
        EXPECT_EQ(mp4.channels, 2) << file;
        EXPECT_EQ(mp4.frame_samples, adts.frame_samples) << file;
        EXPECT_TRUE(mp4.data == adts.data) << file;
    }
}

// The LC fixture relabelled in its ADTS headers as Main (profile 0) and LTP
// (profile 3): the predictors run and update but apply nothing, so both
// decode bit-identical to LC, and faad agrees within the LC bound.
TEST(AacDecodeFixture, MainAndLtpRelabelledDecodeAsLc)
{
    const AudioDump lc = decode("aac-lc-stereo-44k.aac", true);
    std::ifstream in(test_data_path("aac-lc-stereo-44k.aac"), std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    for (int profile : {0, 3}) {
        std::vector<uint8_t> relabelled = file;
        size_t frames = 0;
        for (size_t pos = 0; pos + 7 <= relabelled.size(); frames++) {
            uint8_t *h = &relabelled[pos];
            ASSERT_EQ(h[0], 0xFF);
            h[2] = static_cast<uint8_t>((h[2] & 0x3F) | (profile << 6));
            pos += ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        }
        EXPECT_EQ(frames, 89u);
        char path[] = "/tmp/aac_relabel_XXXXXX.aac";
        const int fd = mkstemps(path, 4);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, relabelled.data(), relabelled.size()),
                  static_cast<ssize_t>(relabelled.size()));
        close(fd);
        AudioDumpOptions opts;
        opts.raw_codec = NX_CODEC_ID_AAC;
        AudioDump dump;
        EXPECT_EQ(decode_audio_dump(path, opts, &dump), 0) << profile;
        EXPECT_EQ(dump.errors, 0) << profile;
        EXPECT_TRUE(dump.data == lc.data) << profile;
        if (have_tool("faad")) {
            const std::string wav = std::string(path) + ".wav";
            int status = -1;
            run_command("faad -q -o " + wav + " " + path + " 2>&1", &status);
            EXPECT_EQ(status, 0) << profile;
            WavAudio ref;
            std::string err;
            ASSERT_TRUE(read_wav(wav, &ref, &err)) << err;
            const WavComparison cmp = compare_wav(dump.wav(), ref, kRefOffset);
            EXPECT_EQ(cmp.compared, 90112) << profile;
            EXPECT_TRUE(cmp.within(1.0, 4.0)) << profile << " " << cmp.text();
            unlink(wav.c_str());
        }
        unlink(path);
    }
}

// The fixtures of scripts/make-aac-fixtures.sh (libvo-aacenc, faad
// references): mono 32 kHz behind MPEG-2 ADTS headers, stereo 48 kHz.
TEST(AacDecodeFixture, VoAacEncStreamsMatchFaad)
{
    const struct {
        const char *name;
        int rate, channels, frames;
    } cases[] = {
        {"aac-lc-mono-32k-mpeg2", 32000, 1, 21},
        {"aac-lc-stereo-48k", 48000, 2, 31},
    };
    for (const auto &c : cases) {
        const AudioDump dump = decode(std::string(c.name) + ".aac", true);
        EXPECT_EQ(dump.errors, 0) << c.name;
        EXPECT_EQ(dump.sample_rate, c.rate) << c.name;
        EXPECT_EQ(dump.channels, c.channels) << c.name;
        EXPECT_EQ(dump.frame_samples, std::vector<int>(c.frames, 1024)) << c.name;
        WavAudio ref;
        std::string err;
        ASSERT_TRUE(read_wav(test_data_path(std::string(c.name) + ".ref.wav"), &ref, &err)) << err;
        const WavComparison cmp = compare_wav(dump.wav(), ref, kRefOffset);
        EXPECT_TRUE(cmp.same_format()) << c.name << "\n" << cmp.text();
        EXPECT_EQ(cmp.compared, (c.frames - 1) * 1024) << c.name;
        EXPECT_TRUE(cmp.within(1.0, 4.0)) << c.name << "\n" << cmp.text();
    }
}

// AAC-ELD (512-sample frames, no SBR) from MP4: every access unit decodes
// and the whole output lines up with the other decoder's untrimmed 16-bit
// decode at offset 0, within its rounding.
TEST(AacDecodeFixture, EldFromMp4MatchesTheReferenceDecode)
{
    const AudioDump dump = decode("eld512-nosbr-128k-stereo.m4a", false);
    EXPECT_EQ(dump.errors, 0);
    EXPECT_EQ(dump.frame_samples, std::vector<int>(94, 512));
    WavAudio ref;
    std::string err;
    ASSERT_TRUE(read_wav(test_data_path("eld512-nosbr-128k-stereo.ref.wav"), &ref, &err)) << err;
    const WavComparison cmp = compare_wav(dump.wav(), ref, 0);
    EXPECT_TRUE(cmp.same_format()) << cmp.text();
    EXPECT_EQ(cmp.compared, 48128);
    EXPECT_TRUE(cmp.within(0.5, 2.0)) << cmp.text();
}
