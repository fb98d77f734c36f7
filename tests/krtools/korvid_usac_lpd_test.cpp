// The built program on USAC streams with linear-prediction (LPD) frames,
// which the decoder outputs as silence, and with MPEG Surround 2-1-2,
// whose parameters it does not apply: a mostly-LPD input fails by the rule
// of -max_error_rate with LPD frames named as the cause, one warning and
// one count per stream; with -max_error_rate 1 every stream converts
// without an error line at the length of its reference decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/audio_measure.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

class KorvidUsacLpd : public testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("kr_usaclpd_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // korvid -i NAME.m4a [extra] -c:a aac out.mp4; its exit code.
    int convert(const std::string &name, const std::string &extra, const std::string &level,
                std::string *log)
    {
        int status = -1;
        *log = run_command(q(KORVID_EXE) + " -hide_banner -nostdin -y -loglevel " + level +
                               " -i " + q(test_data_path(name + ".m4a")) + " " + extra +
                               " -c:a aac " + q((dir / "out.mp4").string()) + " 2>&1",
                           &status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Samples per channel of out.mp4 as the library decodes it.
    size_t output_samples()
    {
        int status = -1;
        const std::string wav = (dir / "out.wav").string();
        run_command(q(AUDIO_DUMP_EXE) + " -wav " + q(wav) + " " + q((dir / "out.mp4").string()) +
                        " 2>&1",
                    &status);
        const Planes p = read_wav_planes(wav);
        return status == 0 && !p.empty() ? p[0].size() : 0;
    }
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size())
        n++;
    return n;
}

struct LpdCase {
    const char *name;
    const char *silent; // "N of M frames came out as silence"
    size_t ref_samples;
};

const LpdCase kLpdCases[] = {
    {"usac-lpd-speech-16k-mono", "45 of 45 frames", 46080},
    {"usac-switched-speech-music-mono", "38 of 43 frames", 88064},
    {"usac-lpd-stereo", "20 of 22 frames", 45056},
};

// Each stream is mostly LPD: the run fails with status 69, warns once that
// LPD frames are not decoded, counts them, and its last line names them as
// the cause, not damage.
TEST_F(KorvidUsacLpd, MostlyLpdStreamsFailNamingLpdFrames)
{
    for (const LpdCase &c : kLpdCases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(convert(c.name, "", "warning", &log), 69) << log;
        EXPECT_EQ(occurrences(log, "USAC linear-prediction (LPD) frames are not decoded: they "
                                   "come out as silence"),
                  1u)
            << log;
        EXPECT_EQ(occurrences(log, std::string(c.silent) + " came out as silence"), 1u) << log;
        const std::vector<std::string> l = lines(log);
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back().rfind("Error: ", 0), 0u) << log;
        EXPECT_NE(l.back().find("they are USAC linear-prediction (LPD) frames, which this build "
                                "does not decode"),
                  std::string::npos)
            << log;
        EXPECT_EQ(l.back().find("damaged"), std::string::npos) << log;
    }
}

// With -max_error_rate 1 the same runs succeed at full length and log no
// error line.
TEST_F(KorvidUsacLpd, WithMaxErrorRateOneRunsEndAtFullLength)
{
    for (const LpdCase &c : kLpdCases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(convert(c.name, "-max_error_rate 1", "error", &log), 0) << log;
        EXPECT_EQ(log, "");
        EXPECT_EQ(output_samples(), c.ref_samples);
    }
}

// The surround streams convert at full length with one line on the
// surround parameters and nothing else.
TEST_F(KorvidUsacLpd, SurroundStreamsSayOnceTheirParametersAreNotApplied)
{
    for (const char *name : {"usac-mps212-noresidual-stereo", "usac-mps212-64k-stereo"}) {
        SCOPED_TRACE(name);
        std::string log;
        EXPECT_EQ(convert(name, "", "warning", &log), 0) << log;
        const std::vector<std::string> l = lines(log);
        ASSERT_EQ(l.size(), 1u) << log;
        EXPECT_NE(l[0].find("MPEG Surround 2-1-2 parameters are not applied: both channels "
                            "carry the downmix"),
                  std::string::npos)
            << log;
        EXPECT_EQ(output_samples(), 45056u);
    }
}

} // namespace
