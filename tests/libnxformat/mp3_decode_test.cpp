// The mp3 decoder on real streams: raw files, MP4 and Matroska tracks and
// the generated MPEG-2, MPEG-2.5, CRC and layer II streams, against mpg123
// references (RMS <= 1 LSB, peak <= 4 LSB per channel), checked through
// wav_compare and independently through sox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "libnxcodec/mpegaudio/mpegaudiodec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/wav_compare.h"
#include "tests/tools/audio_dump.h"

namespace {

constexpr double kMaxRms = 1.0, kMaxPeak = 4.0;

WavAudio reference(const std::string &name)
{
    WavAudio ref;
    std::string error;
    EXPECT_TRUE(read_wav(test_data_path(name), &ref, &error)) << error;
    return ref;
}

// Decodes a raw MPEG audio file, dropping its first `skip` frames.
AudioDump decode_raw(const std::string &name, int skip = 0,
                     std::function<void(NXCodecContext *)> on_open = nullptr)
{
    AudioDumpOptions opts;
    opts.raw_codec = NX_CODEC_ID_MP3;
    opts.filter = [skip](int index, NXPacket *) { return index >= skip; };
    opts.on_open = std::move(on_open);
    AudioDump dump;
    EXPECT_EQ(decode_audio_dump(test_data_path(name), opts, &dump), 0) << name;
    return dump;
}

std::string temp_wav(const std::vector<uint8_t> &bytes)
{
    char tmpl[] = "/tmp/mp3_dump_XXXXXX.wav";
    const int fd = mkstemps(tmpl, 4);
    if (fd < 0)
        return {};
    const bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(fd);
    return ok ? tmpl : std::string();
}

// sox's view of our file and of the difference to the reference, read
// from `sox -m -v 1 ours -v -1 ref -n stats`: peak and RMS in dBFS.
struct SoxDiff {
    double peak_db = 0, rms_db = 0;
};

double stats_value(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return 1e9;
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

struct Stream {
    const char *file, *ref;
    int skip; // frames ahead of the audio (the encoder's Info frame)
    int rate, channels;
    int64_t samples;
};

class Mp3Raw : public ::testing::TestWithParam<Stream> {};

TEST_P(Mp3Raw, MatchesMpg123)
{
    const Stream &s = GetParam();
    const AudioDump dump = decode_raw(s.file, s.skip);
    EXPECT_EQ(dump.errors, 0);
    const WavAudio ours = dump.wav(), ref = reference(s.ref);
    EXPECT_EQ(ours.sample_rate, s.rate);
    EXPECT_EQ(ours.channels, s.channels);
    EXPECT_EQ(ours.frames(), s.samples);
    const WavComparison c = compare_wav(ours, ref, 0);
    EXPECT_TRUE(c.same_format()) << c.text();
    EXPECT_EQ(c.ours_frames, c.ref_frames) << c.text();
    EXPECT_TRUE(c.within(kMaxRms, kMaxPeak)) << c.text();

    // Where mpg123 is installed the reference is made afresh too.
    if (have_tool("mpg123")) {
        const std::string fresh = temp_wav({});
        ASSERT_FALSE(fresh.empty());
        int status = -1;
        run_command("mpg123 -q --no-gapless -w " + fresh + " " + test_data_path(s.file),
                    &status);
        EXPECT_EQ(status, 0);
        WavAudio now;
        std::string error;
        ASSERT_TRUE(read_wav(fresh, &now, &error)) << error;
        unlink(fresh.c_str());
        const WavComparison c2 = compare_wav(ours, now, 0);
        EXPECT_EQ(c2.ours_frames, c2.ref_frames) << c2.text();
        EXPECT_TRUE(c2.within(kMaxRms, kMaxPeak)) << c2.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mp3Raw,
    ::testing::Values(
        Stream{"mp3-cbr128-jstereo-44k.mp3", "mp3-cbr128-jstereo-44k.ref.wav", 1, 44100, 2,
               89856},
        Stream{"mp3-vbr-mono-48k.mp3", "mp3-vbr-mono-48k.ref.wav", 1, 48000, 1, 97920},
        Stream{"mpa-l3-mpeg2-22k.mp3", "mpa-l3-mpeg2-22k.ref.wav", 0, 22050, 2, 8064},
        Stream{"mpa-l3-mpeg2-24k.mp3", "mpa-l3-mpeg2-24k.ref.wav", 0, 24000, 1, 8640},
        Stream{"mpa-l3-mpeg2-16k.mp3", "mpa-l3-mpeg2-16k.ref.wav", 0, 16000, 2, 6336},
        Stream{"mpa-l3-mpeg25-8k.mp3", "mpa-l3-mpeg25-8k.ref.wav", 0, 8000, 1, 4032},
        Stream{"mpa-l3-crc-44k.mp3", "mpa-l3-crc-44k.ref.wav", 0, 44100, 2, 14976},
        Stream{"mpa-l2-48k-112.mp2", "mpa-l2-48k-112.ref.wav", 0, 48000, 2, 14976},
        Stream{"mpa-l2-32k-96.mp2", "mpa-l2-32k-96.ref.wav", 0, 32000, 2, 10368},
        Stream{"mpa-l2-48k-joint.mp2", "mpa-l2-48k-joint.ref.wav", 0, 48000, 2, 14976}));

// sox reads audio_dump's WAV and measures the difference on its own.
TEST(Mp3Sox, ReadsOurWavAndSeesTheSameDifference)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    for (const Stream &s : {Stream{"mp3-cbr128-jstereo-44k.mp3", "mp3-cbr128-jstereo-44k.ref.wav",
                                   1, 44100, 2, 89856},
                            Stream{"mp3-vbr-mono-48k.mp3", "mp3-vbr-mono-48k.ref.wav", 1, 48000,
                                   1, 97920}}) {
        SCOPED_TRACE(s.file);
        const std::string ours = temp_wav({});
        ASSERT_FALSE(ours.empty());
        int status = -1;
        run_command(std::string(AUDIO_DUMP_EXE) + " -raw mp3 -skip 1 -wav " + ours + " " +
                        test_data_path(s.file) + " >/dev/null",
                    &status);
        ASSERT_EQ(status, 0);
        const std::string info =
            run_command("sox --i -r " + ours + "; sox --i -c " + ours + "; sox --i -s " + ours,
                        &status);
        EXPECT_EQ(info, std::to_string(s.rate) + "\n" + std::to_string(s.channels) + "\n" +
                            std::to_string(s.samples) + "\n");
        const std::string stats = run_command("sox -m -v 1 " + ours + " -v -1 " +
                                                  test_data_path(s.ref) + " -n stats 2>&1",
                                              &status);
        unlink(ours.c_str());
        // 4 LSB peak is -78.3 dBFS, 1 LSB RMS -90.3 dBFS.
        EXPECT_LE(stats_value(stats, "Pk lev dB"), -78.2) << stats;
        EXPECT_LE(stats_value(stats, "RMS lev dB"), -90.2) << stats;
    }
}

// In containers the encoder's Info frame is the first sample and decodes
// as one frame of silence; the audio follows it.
TEST(Mp3Container, InfoFrameIsSilenceThenTheAudio)
{
    const WavAudio ref = reference("mp3-cbr128-jstereo-44k.ref.wav");
    for (const char *file : {"h264-mp3-editlist.mp4", "h264-mp3-chapters.mkv"}) {
        SCOPED_TRACE(file);
        AudioDump dump;
        ASSERT_EQ(decode_audio_dump(test_data_path(file), AudioDumpOptions{}, &dump), 0);
        EXPECT_EQ(dump.errors, 0);
        const WavAudio ours = dump.wav();
        ASSERT_EQ(ours.frames(), 1152 + 89856);
        for (int i = 0; i < 1152 * 2; i++)
            ASSERT_EQ(ours.samples[i], 0) << i;
        const WavComparison c = compare_wav(ours, ref, 1152);
        EXPECT_EQ(c.compared, 89856);
        EXPECT_TRUE(c.within(kMaxRms, kMaxPeak)) << c.text();
    }
}

// The reservoir keeps at most 1024 bytes between frames; what a frame
// adds is its own last bytes, at most 512 (seen whole after the first
// frame, when nothing older is kept).
TEST(Mp3Reservoir, StaysWithinItsBounds)
{
    const KRMPAudioDecContext *ctx = nullptr;
    std::vector<uint8_t> previous;
    int checked = 0;
    AudioDumpOptions opts;
    opts.raw_codec = NX_CODEC_ID_MP3;
    opts.on_open = [&](NXCodecContext *c) {
        ctx = static_cast<const KRMPAudioDecContext *>(c->priv_data);
    };
    // Called before each packet goes in: the state is the previous frame's.
    opts.filter = [&](int index, NXPacket *pkt) {
        if (index == 1) {
            const int n = ctx->reservoir_fill;
            EXPECT_GT(n, 0);
            EXPECT_LE(n, 512);
            EXPECT_EQ(std::memcmp(ctx->reservoir, previous.data() + previous.size() - n, n), 0);
        }
        if (index > 0) {
            EXPECT_LE(ctx->reservoir_fill, 1024) << index;
            checked++;
        }
        previous.assign(pkt->data, pkt->data + pkt->size);
        return true;
    };
    AudioDump dump;
    ASSERT_EQ(decode_audio_dump(test_data_path("mp3-cbr128-jstereo-44k.mp3"), opts, &dump), 0);
    EXPECT_EQ(checked, 78);
}

// A Matroska A_MPEG/L2 track is an "mp2" stream, which no decoder is
// registered for; the mp3 decoder named in its place (korvid's -c:a mp3
// before -i) decodes it within half an LSB of mpg123.
TEST(Mp3Container, LayerTwoInMatroskaThroughTheMp3Decoder)
{
    const std::string mkv = test_data_path("mpa-l2-48k-112.mkv");
    AudioDump dump;
    EXPECT_LT(decode_audio_dump(mkv, AudioDumpOptions{}, &dump), 0);

    AudioDumpOptions opts;
    opts.decoder = "mp3";
    ASSERT_EQ(decode_audio_dump(mkv, opts, &dump), 0);
    EXPECT_EQ(dump.errors, 0);
    const WavAudio ours = dump.wav(), ref = reference("mpa-l2-48k-112.ref.wav");
    EXPECT_EQ(ours.frames(), 14976);
    const WavComparison c = compare_wav(ours, ref, 0);
    EXPECT_TRUE(c.same_format()) << c.text();
    EXPECT_EQ(c.ours_frames, c.ref_frames) << c.text();
    EXPECT_TRUE(c.within(0.5, 1.0)) << c.text();
}

} // namespace
