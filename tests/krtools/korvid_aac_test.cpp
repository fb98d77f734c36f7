// The built program transcoding audio to AAC, checked from outside: faad
// decodes the audio-only MP4s whole and against the source (decoded by
// audio_dump), mediainfo and GStreamer read the MOV and the AV1 + AAC MP4,
// and the library's decoder (audio_dump) reads the audio of the latter.
// An ALAC MOV made by the test writer goes to AAC in MP4 the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/libnxformat/mov_stream_mux.h"
#include "tests/support/audio_measure.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// The segmental SNR of the 128 kb/s stereo coding of the sox test signal
// (tests/libnxcodec/aac/aacenc_quality_test.cpp), less 3 dB.
constexpr double kMinSnr = 25.0 - 3.0;

// Quotes a string for the shell. It does not escape single quotes, so the argument must not
// contain one.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Gives an empty directory under the system's temporary one. The name is fixed, so whatever an
// earlier run left is wiped first and cannot pass for fresh output. Each test needs its own name
// to keep its files apart.
std::string scratch(const std::string &name)
{
    const std::filesystem::path p = std::filesystem::temp_directory_path() / ("kr_aaccli_" + name);
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

// Runs the built program and returns the status that run_command reports. The arguments go to the
// shell as they stand, so callers quote paths with q(). Errors are merged into the captured text,
// which lets a failing test print them.
int korvid(const std::string &args, std::string *out = nullptr)
{
    int status = -1;
    const std::string text =
        run_command(q(KORVID_EXE) + " -hide_banner -nostdin -y -loglevel error " + args + " 2>&1",
                    &status);
    if (out)
        *out = text;
    return status;
}

// The template has the form "Section;%Field%". The answer ends with a newline, which the expected
// strings include. The status is dropped, so a failed run shows up as a text mismatch in the
// caller.
std::string mediainfo(const std::string &inform, const std::string &file)
{
    int status = -1;
    return run_command("mediainfo --Inform=" + q(inform) + " " + q(file), &status);
}

// Buffers that reach the fake sink behind qtdemux (and aacparse for the
// audio), or -1 when the pipeline fails to reach its end.
int gst_buffers(const std::string &file, const std::string &pad, bool aac)
{
    int status = -1;
    // With -v and silent=false the sink prints a last-message line for each buffer it receives,
    // and those lines are what gets counted. The timeout turns a stalled pipeline into a nonzero
    // status instead of a hung test.
    const std::string out = run_command(
        "timeout 60 gst-launch-1.0 -v filesrc location=" + q(file) + " ! qtdemux name=d d." +
            pad + " ! queue ! " + (aac ? "aacparse ! " : "") +
            "fakesink silent=false name=sink 2>&1",
        &status);
    // A clean exit alone is not enough: the end-of-stream message must also appear, so a partial
    // count is never returned as a result.
    if (status != 0 || out.find("Got EOS from element") == std::string::npos)
        return -1;
    int n = 0;
    // Stepping p by one past the start of a match keeps find() from returning the same line again.
    for (size_t p = 0; (p = out.find("/GstFakeSink:sink: last-message = chain", p)) !=
                       std::string::npos;
         p++)
        n++;
    return n;
}

bool tools_present()
{
    return have_tool("faad") && have_tool("mediainfo") && have_tool("gst-launch-1.0");
}

TEST(KorvidAac, PcmToMp4IsReadWholeByFaad)
{
    if (!tools_present())
        GTEST_SKIP() << "faad, mediainfo or gst-launch-1.0 missing";
    const std::string dir = scratch("pcm");
    const std::string out = dir + "/out.mp4";
    std::string log;
    ASSERT_EQ(korvid("-i " + q(test_data_path("h264-pcm-s16le.mov")) +
                         " -vn -c:a aac -b:a 128k " + q(out),
                     &log),
              0)
        << log;
    int status = -1;
    run_command("faad -q -o " + q(dir + "/dec.wav") + " " + q(out) + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    // The reference is the same input decoded by audio_dump, so the comparison covers the encoder,
    // the MP4 and faad's reading of it.
    run_command(q(AUDIO_DUMP_EXE) + " -wav " + q(dir + "/src.wav") + " " +
                    q(test_data_path("h264-pcm-s16le.mov")),
                &status);
    ASSERT_EQ(status, 0);
    const std::string info = run_command("soxi " + q(dir + "/dec.wav"), &status);
    EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
    const Planes src = read_wav_planes(dir + "/src.wav");
    const Planes dec = read_wav_planes(dir + "/dec.wav");
    ASSERT_EQ(src.size(), 2u);
    ASSERT_EQ(dec.size(), 2u);
    // Whole: every source sample has its decoded twin.
    const int lag = best_lag(src, dec, 2048);
    // The lag is the number of extra samples at the start of the decoded signal. With 48000 source
    // samples and a lag of 1024, at least 49024 decoded samples are needed; fewer would mean a
    // lost tail.
    EXPECT_GE(int64_t(dec[0].size()) - lag, int64_t(src[0].size()));
    const double snr = segmental_snr(src, dec, lag);
    EXPECT_GE(snr, kMinSnr) << "lag " << lag;
}

TEST(KorvidAac, AlacMovToMp4IsReadWholeByFaad)
{
    if (!tools_present())
        GTEST_SKIP() << "faad, mediainfo or gst-launch-1.0 missing";
    // One second at 44100 Hz.
    const int total = 44100;
    std::vector<std::vector<int32_t>> planes(2);
    for (int i = 0; i < total; i++) {
        // The channels carry different tones at different levels, so swapped or mixed channels
        // would not match the source. Peaks of 12000 and 8000 stay within 16 bits.
        planes[0].push_back((int32_t)std::lround(12000 * std::sin(i * 2 * M_PI * 440 / 44100)));
        planes[1].push_back((int32_t)std::lround(8000 * std::sin(i * 2 * M_PI * 1000 / 44100)));
    }
    const std::string dir = scratch("alac");
    const std::string in = dir + "/in.mov";
    ASSERT_EQ(mux_alac_stereo_mov(in, planes), 0);

    const std::string out = dir + "/out.mp4";
    std::string log;
    ASSERT_EQ(korvid("-i " + q(in) + " -c:a aac " + q(out), &log), 0) << log;
    int status = -1;
    run_command("faad -q -o " + q(dir + "/dec.wav") + " " + q(out) + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    const std::string info = run_command("soxi " + q(dir + "/dec.wav"), &status);
    EXPECT_NE(info.find("Sample Rate    : 44100"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
    Planes src(2);
    // The source is taken straight from the generated samples, with no decoder involved. Dividing
    // by 32768 maps 16-bit values to the range -1 to 1, so the peak of 12000 becomes about 0.366.
    for (int c = 0; c < 2; c++)
        for (int32_t v : planes[c])
            src[c].push_back(float(v / 32768.0));
    const Planes dec = read_wav_planes(dir + "/dec.wav");
    ASSERT_EQ(dec.size(), 2u);
    const int lag = best_lag(src, dec, 2048);
    EXPECT_GE(int64_t(dec[0].size()) - lag, int64_t(total));
    EXPECT_GE(segmental_snr(src, dec, lag), kMinSnr) << "lag " << lag;
}

TEST(KorvidAac, ResampledAacToMp4IsReadByFaadAt48k)
{
    if (!tools_present())
        GTEST_SKIP() << "faad, mediainfo or gst-launch-1.0 missing";
    const std::string dir = scratch("resample");
    const std::string out = dir + "/out.mp4";
    std::string log;
    ASSERT_EQ(korvid("-i " + q(test_data_path("h264-main-aac.mp4")) +
                         " -vn -af aresample=48000 -c:a aac " + q(out),
                     &log),
              0)
        << log;
    int status = -1;
    // faad -i only reports on the file, so the profile and rate are read from its text; the run
    // below does the actual decoding.
    const std::string info = run_command("faad -i " + q(out) + " 2>&1", &status);
    EXPECT_NE(info.find("LC AAC"), std::string::npos) << info;
    EXPECT_NE(info.find("48000 Hz"), std::string::npos) << info;
    run_command("faad -q -o " + q(dir + "/dec.wav") + " " + q(out) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_wav_planes(dir + "/dec.wav").size(), 2u);
}

TEST(KorvidAac, Mp3ToMovIsAacLowComplexityToMediainfoAndGstreamer)
{
    if (!tools_present())
        GTEST_SKIP() << "faad, mediainfo or gst-launch-1.0 missing";
    int status = -1;
    const std::string decoders =
        run_command(q(KORVID_EXE) + " -hide_banner -decoders 2>&1", &status);
    // Until the build has an MP3 decoder, PCM input stands in.
    const bool mp3 = decoders.find(" mp3 ") != std::string::npos;
    const std::string dir = scratch("mov");
    const std::string out = dir + "/out.mov";
    std::string log;
    ASSERT_EQ(korvid("-i " +
                         q(test_data_path(mp3 ? "h264-mp3-editlist.mp4" : "h264-pcm-s16le.mov")) +
                         " -vn -c:a aac " + q(out),
                     &log),
              0)
        << log;
    EXPECT_EQ(mediainfo("Audio;%Format/String%", out), "AAC LC\n");
    EXPECT_GT(gst_buffers(out, "audio_0", true), 0);
}

TEST(KorvidAac, Av1AndAacMp4ReadsBothTracks)
{
    if (!tools_present())
        GTEST_SKIP() << "faad, mediainfo or gst-launch-1.0 missing";
    const std::string dir = scratch("av1");
    const std::string out = dir + "/out.mp4";
    std::string log;
    // Scaling gives the video a size that the mediainfo check below can recognise as the encoder's
    // output.
    ASSERT_EQ(korvid("-i " + q(test_data_path("h264-main-aac.mp4")) +
                         " -vf scale=160:120 -c:v libsvtav1 -c:a aac " + q(out),
                     &log),
              0)
        << log;
    EXPECT_EQ(mediainfo("Video;%Format% %Width%x%Height%", out), "AV1 160x120\n");
    EXPECT_EQ(mediainfo("Audio;%Format/String%", out), "AAC LC\n");
    // The video pad goes straight to the sink, while the audio pad passes through aacparse first.
    // Each track is pulled in a separate run, so one failing track cannot hide behind the other.
    EXPECT_GT(gst_buffers(out, "video_0", false), 0);
    const int audio_buffers = gst_buffers(out, "audio_0", true);
    EXPECT_GT(audio_buffers, 0);
    int status = -1;
    const std::string dump =
        run_command(q(AUDIO_DUMP_EXE) + " -wav " + q(dir + "/dec.wav") + " " + q(out), &status);
    ASSERT_EQ(status, 0) << dump;
    const Planes dec = read_wav_planes(dir + "/dec.wav");
    ASSERT_EQ(dec.size(), 2u);
    // At least 88200 samples per channel, which is two seconds at 44100 Hz.
    EXPECT_GE(dec[0].size(), 2u * 44100u);
}

// Needs none of the outside tools, so it runs without the tools_present() check.
TEST(KorvidAac, WebmRefusesAac)
{
    const std::string dir = scratch("webm");
    std::string log;
    EXPECT_NE(korvid("-i " + q(test_data_path("h264-main-aac.mp4")) +
                         " -vn -c:a aac " + q(dir + "/out.webm"),
                     &log),
              0);
    // A nonzero status could come from any failure, such as an unreadable input. The message shows
    // that the WebM codec rule was the cause.
    EXPECT_NE(log.find("Only VP8 or VP9 or AV1 video and Vorbis or Opus audio"), std::string::npos)
        << log;
}

} // namespace
