// PCM decoders on real files: bit-exact against pcm-formats.md5, through the
// library and through audio_dump's WAV read back by sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "libnxutil/error.h"
#include "libnxutil/md5.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/tools/audio_dump.h"

namespace {

// One line of the reference list. The text fields start empty and the numbers at 0, and
// reference_tracks fills them in the order of the columns.
struct PcmTrack {
    std::string file;
    int track = 0;
    std::string format;
    int channels = 0, rate = 0;
    int64_t samples = 0;
    std::string md5;
};

// The lines of pcm-formats.md5 (file track format channels rate samples md5).
std::vector<PcmTrack> reference_tracks()
{
    // A file that cannot be opened gives an empty list, not an error here. The count test then
    // fails, and the at() lookup in the decoding test throws.
    std::ifstream in(test_data_path("pcm-formats.md5"));
    std::vector<PcmTrack> tracks;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        PcmTrack t;
        s >> t.file >> t.track >> t.format >> t.channels >> t.rate >> t.samples >> t.md5;
        tracks.push_back(t);
    }
    return tracks;
}

std::string md5_hex(const uint8_t *data, size_t size)
{
    uint8_t sum[16];
    nx_md5_sum(sum, data, size);
    // Holds 32 digits and a terminator. Each snprintf writes two digits and a zero that the next
    // pair overwrites, so the last zero remains at index 32.
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

} // namespace

TEST(PcmDecodeFixture, ReferenceListsEveryTrack)
{
    // This count must agree with the range given to the parameterised tests at the end: a track
    // added to the list alone would not be decoded.
    EXPECT_EQ(reference_tracks().size(), 6u);
}

class PcmDecode : public ::testing::TestWithParam<int> {};

// Each track decodes to the reference bytes (24-bit as 3 bytes); the s32le
// track has no decoder.
TEST_P(PcmDecode, MatchesReference)
{
    // The test parameter is an index into the list, in file order.
    const PcmTrack t = reference_tracks().at(GetParam());
    AudioDumpOptions opts;
    opts.stream = t.track;
    AudioDump dump;
    const int ret = decode_audio_dump(test_data_path(t.file), opts, &dump);
    if (t.format == "s32le") {
        EXPECT_EQ(ret, NXERROR_DECODER_NOT_FOUND);
        char err[NX_ERROR_MAX_STRING_SIZE];
        nx_strerror(ret, err, sizeof(err));
        EXPECT_STREQ(err, "Decoder not found");
        return;
    }
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(dump.errors, 0);
    EXPECT_EQ(dump.channels, t.channels);
    EXPECT_EQ(dump.sample_rate, t.rate);
    EXPECT_EQ(dump.frames(), t.samples);
    // The checksum covers the raw sample bytes, so it also catches a wrong sample width or byte
    // order.
    EXPECT_EQ(md5_hex(dump.data.data(), dump.data.size()), t.md5);

    // sox reads the WAV back to the same samples.
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    // The array is writable because mkstemps replaces the X characters in place. Its second
    // argument, 4, is the length of the .wav suffix.
    char tmpl[] = "/tmp/pcm_dump_XXXXXX.wav";
    const int fd = mkstemps(tmpl, 4);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; audio_dump opens the file itself.
    close(fd);
    const std::string cmd = std::string(AUDIO_DUMP_EXE) + " -stream " +
                            std::to_string(t.track) + " -wav " + tmpl + " " +
                            test_data_path(t.file) + " >/dev/null";
    int status = -1;
    run_command(cmd, &status);
    EXPECT_EQ(status, 0);
    // With -t raw, sox writes the samples without a header, so the sum can be compared with the
    // library's. The output of md5sum goes on after the 32 digits, hence the cut below.
    const std::string raw = run_command(std::string("sox ") + tmpl + " -t raw - | md5sum", &status);
    // Each of the three queries prints one line: rate, channels, then samples per channel.
    const std::string info =
        run_command(std::string("sox --i -r ") + tmpl + "; sox --i -c " + tmpl + "; sox --i -s " + tmpl, &status);
    unlink(tmpl);
    EXPECT_EQ(raw.substr(0, 32), t.md5);
    EXPECT_EQ(info, std::to_string(t.rate) + "\n" + std::to_string(t.channels) + "\n" +
                        std::to_string(t.samples) + "\n");
}

// The indices 0 to 5 run as separate tests; the end of the range is exclusive.
INSTANTIATE_TEST_SUITE_P(Tracks, PcmDecode, ::testing::Range(0, 6));
