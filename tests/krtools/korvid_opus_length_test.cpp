// Opus copied between Matroska, MP4 and WebM presents the samples its input
// does: the pre-skip is taken off the start (CodecDelay, the OpusHead's
// pre-skip with the edit's media time) and the end padding off the end
// (the last block's DiscardPadding, the edit's end), whatever the
// milliseconds of Matroska's timestamps round. Inputs are made by
// GStreamer's opusenc with matroskamux or mp4mux; GStreamer decodes every
// output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/krtools/gst_elements.h"
#include "tests/support/command.h"

namespace {

// Samples GStreamer decodes from a file (stereo, 48 kHz), -1 on failure.
long decoded_samples(const std::string &path, const std::string &raw)
{
    int status = -1;
    run_command("gst-launch-1.0 -q filesrc location='" + path +
                    "' ! decodebin ! audio/x-raw ! audioconvert ! "
                    "audio/x-raw,format=S16LE,channels=2 ! filesink location='" + raw +
                    "' >/dev/null 2>&1",
                &status);
    struct stat sb;
    if (status != 0 || stat(raw.c_str(), &sb) != 0)
        return -1;
    unlink(raw.c_str());
    return static_cast<long>(sb.st_size / 4);
}

bool korvid_copy(const std::string &in, const std::string &out, std::string *log)
{
    int status = -1;
    *log = run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -loglevel error -y -i '" +
                           in + "' -c copy '" + out + "' </dev/null 2>&1",
                       &status);
    return status == 0;
}

uint64_t be(const std::string &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The first edit of a one-track MP4, in samples of its 48 kHz track:
// where it starts in the media and how long it lasts.
bool first_edit(const std::string &path, uint64_t *media_time, uint64_t *samples)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::string b;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        b.append(buf, n);
    fclose(f);
    const size_t mvhd = b.find("mvhd"), elst = b.find("elst");
    if (mvhd == std::string::npos || elst == std::string::npos || elst + 32 > b.size())
        return false;
    const bool mv1 = b[mvhd + 4] == 1;
    const uint64_t scale = be(b, mvhd + (mv1 ? 24 : 16), 4);
    const bool v1 = b[elst + 4] == 1;
    const size_t e = elst + 12;
    const uint64_t segment = v1 ? be(b, e, 8) : be(b, e, 4);
    *media_time = v1 ? be(b, e + 8, 8) : be(b, e + 4, 4);
    if (!scale)
        return false;
    *samples = segment * 48000 / scale;
    return segment * 48000 % scale == 0;
}

// The input's length: buffers of samplesperbuffer samples at 48 kHz.
struct Length {
    int buffers, samples_per_buffer;
    const char *what;
};

// A conversion: the formats copied through, in order, after the input.
struct Chain {
    std::vector<const char *> steps;
    // GStreamer's qtdemux ends a track where its edit ends counted from the
    // media's start; a last packet that starts there (its sound before the
    // end padding as long as the pre-skip) is left out by that reader, so
    // an MP4 read last is decoded only where the last packet starts before.
    bool mp4_last;
};

const Length kLengths[] = {
    {100, 960, "2.000 s: the last packet holds as much sound as the pre-skip"},
    {100, 955, "1.990 s: an end between milliseconds"},
    {1, 95900, "1.998 s: the last packet starts less than the pre-skip before the end"},
    {50, 1000, "1.042 s"},
    {1, 480, "10 ms: one packet holding the pre-skip and the end padding"},
};

const Chain kChains[] = {
    {{"webm"}, false},
    {{"mp4", "webm"}, false},
    {{"mp4", "mp4", "webm"}, false},
    {{"mp4"}, true},
    {{"mp4", "mp4"}, true},
};

// GStreamer's MP4 of Opus keeps the pre-skip out of its timeline (the
// first sample states what it presents, the last likewise, the edit starts
// at 0) and writes its OpusSpecificBox little-endian. Its edit counts in
// 1/1800 s, exact for these lengths. GStreamer does not read its own file
// to the sample, so the rows end in WebM and are held to the samples fed
// to the encoder.
const Length kMp4muxLengths[] = {
    {100, 960, "2.000 s"},
    {50, 1000, "1.042 s"},
    {1, 480, "10 ms: one packet"},
};

const Chain kMp4muxChains[] = {
    {{"webm"}, false},
    {{"mp4", "webm"}, false},
};

// Makes the input with GStreamer's muxer `mux`, copies it through the
// chain and checks the decoded length of the last copy against `want`
// (-1: the input's own decoded length).
void check_chain(const Length &len, const Chain &chain, const char *mux, long want)
{
    const int samples = len.buffers * len.samples_per_buffer;
    // qtdemux leaves out a last packet that starts at or past the edit's
    // duration counted from the media's start: with opusenc's pre-skip of
    // 312 and 20 ms frames, when the input ends less than the pre-skip
    // before a frame's boundary. Such an MP4 is read by its edit instead.
    const long last_start = (samples + 312 - 1) / 960 * 960;
    const bool by_edit = chain.mp4_last && samples > 960 && last_start >= samples;
    SCOPED_TRACE(len.what);

    char dir[] = "/tmp/korvid_opus_length_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string in = d + (strcmp(mux, "mp4mux") ? "/in.mka" : "/in.mp4");
    int status = -1;
    const std::string made =
        run_command("gst-launch-1.0 -q audiotestsrc num-buffers=" + std::to_string(len.buffers) +
                        " samplesperbuffer=" + std::to_string(len.samples_per_buffer) +
                        " ! audio/x-raw,rate=48000,channels=2 ! opusenc ! " + mux +
                        " ! filesink location='" + in + "' 2>&1",
                    &status);
    ASSERT_EQ(status, 0) << made;
    if (want < 0)
        want = decoded_samples(in, d + "/in.raw");
    ASSERT_GT(want, 0);

    std::vector<std::string> files = {in};
    std::string from = in;
    for (size_t i = 0; i < chain.steps.size(); i++) {
        const std::string out = d + "/step" + std::to_string(i) + "." + chain.steps[i];
        std::string log;
        ASSERT_TRUE(korvid_copy(from, out, &log)) << log;
        EXPECT_EQ(log, "") << out;
        files.push_back(out);
        from = out;
    }
    if (by_edit) {
        uint64_t media_time = 0, presented = 0;
        ASSERT_TRUE(first_edit(from, &media_time, &presented)) << from;
        EXPECT_EQ(media_time, 312u);
        EXPECT_NEAR(static_cast<double>(presented), static_cast<double>(want), 1) << from;
    } else {
        const long got = decoded_samples(from, d + "/out.raw");
        EXPECT_NEAR(got, want, 1) << from << " (input " << samples << " samples, want " << want
                                  << ")";
    }

    for (const std::string &f : files)
        unlink(f.c_str());
    rmdir(dir);
}

using Row = std::tuple<Length, Chain>;

class OpusLength : public ::testing::TestWithParam<Row> {};
class OpusLengthFromMp4mux : public ::testing::TestWithParam<Row> {};

TEST_P(OpusLength, DecodesToTheInputsLength)
{
    if (!have_gst_elements({"audiotestsrc", "opusenc", "opusdec", "matroskamux", "matroskademux",
                            "qtdemux"}))
        GTEST_SKIP() << "GStreamer with opusenc, opusdec, matroskamux and qtdemux missing";
    check_chain(std::get<0>(GetParam()), std::get<1>(GetParam()), "matroskamux", -1);
}

TEST_P(OpusLengthFromMp4mux, DecodesToTheSamplesEncoded)
{
    if (!have_gst_elements({"audiotestsrc", "opusenc", "opusdec", "mp4mux", "matroskademux",
                            "qtdemux"}))
        GTEST_SKIP() << "GStreamer with opusenc, opusdec, mp4mux and qtdemux missing";
    const Length len = std::get<0>(GetParam());
    check_chain(len, std::get<1>(GetParam()), "mp4mux", len.buffers * len.samples_per_buffer);
}

std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    const Length len = std::get<0>(info.param);
    std::string name = "S" + std::to_string(len.buffers * len.samples_per_buffer);
    for (const char *step : std::get<1>(info.param).steps)
        name += std::string("To") + step;
    return name;
}

INSTANTIATE_TEST_SUITE_P(MatroskaCopies, OpusLength,
                         ::testing::Combine(::testing::ValuesIn(kLengths),
                                            ::testing::ValuesIn(kChains)),
                         row_name);

INSTANTIATE_TEST_SUITE_P(Mp4Copies, OpusLengthFromMp4mux,
                         ::testing::Combine(::testing::ValuesIn(kMp4muxLengths),
                                            ::testing::ValuesIn(kMp4muxChains)),
                         row_name);

} // namespace
