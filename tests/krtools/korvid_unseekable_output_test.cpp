// A plain MP4 or MOV written to a pipe or a FIFO: refused before a byte is
// written, with a last line that says the format needs a seekable output
// and how to write it to a pipe. That way (fragments) the same run passes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct UnseekableCase {
    const char *name;
    const char *format;
    const char *codecs;
    bool fifo;
};

const UnseekableCase kCases[] = {
    {"Mp4PipeCopy", "mp4", "-c copy", false},
    {"MovPipeCopy", "mov", "-c copy", false},
    {"MovPipeEncoded", "mov", "-c:v mjpeg -c:a aac", false},
    {"Mp4FifoEncoded", "mp4", "-c:v mjpeg -c:a aac", true},
    {"MovFifoCopy", "mov", "-c copy", true},
};

std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class UnseekableOutput : public DamagedFixture<UnseekableCase> {
protected:
    // Runs the program with its output on a pipe or a FIFO whose reader
    // keeps what it got in dir/got; the exit status, the log in *log.
    int run(const UnseekableCase &c, const std::string &extra, std::string *log)
    {
        const std::string got = dir + "got", err = dir + "log", status = dir + "status";
        std::string cmd = "timeout 60 " + std::string(KORVID_EXE) +
                          " -nostdin -hide_banner -y -i '" +
                          test_data_path("h264-aac-fragmented.mp4") + "' " + c.codecs + " " +
                          extra + " -f " + c.format + " ";
        if (c.fifo) {
            const std::string fifo = dir + "out." + c.format;
            if (mkfifo(fifo.c_str(), 0600))
                return -1;
            cmd = "timeout 60 cat '" + fifo + "' > '" + got + "' & " + cmd + "'" + fifo +
                  "' 2>'" + err + "' </dev/null; echo $? > '" + status + "'; wait";
        } else {
            cmd = "{ " + cmd + "pipe:1 2>'" + err + "' </dev/null; echo $? > '" + status +
                  "'; } | cat > '" + got + "'";
        }
        int unused = 0;
        run_command("(" + cmd + ")", &unused);
        *log = file_text(err);
        const std::string code = file_text(status);
        return code.empty() ? -1 : std::stoi(code);
    }
};

TEST_P(UnseekableOutput, RefusedNamingTheFragmentedWay)
{
    const UnseekableCase &c = GetParam();
    std::string log;
    const int code = run(c, "", &log);
    EXPECT_NE(code, 0) << log;
    EXPECT_EQ(std::filesystem::file_size(dir + "got"), 0u);
    EXPECT_EQ(count_of(log, std::string(c.format) +
                                " needs a seekable output: to write to a pipe or FIFO, use "
                                "-movflags frag_keyframe+empty_moov (or WebM)\n"),
              1u)
        << log;
    EXPECT_EQ(log.find("incorrect codec parameters"), std::string::npos) << log;
    EXPECT_EQ(log.find("Nothing was written"), std::string::npos) << log;
    EXPECT_EQ(log.find("received no packets"), std::string::npos) << log;
}

// The way the refusal names writes the whole file through the same output.
TEST_P(UnseekableOutput, FragmentedWayWritesThrough)
{
    const UnseekableCase &c = GetParam();
    std::string log;
    ASSERT_EQ(run(c, "-movflags frag_keyframe+empty_moov", &log), 0) << log;
    ASSERT_GT(std::filesystem::file_size(dir + "got"), 0u);
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo("General;%VideoCount% %AudioCount%", dir + "got"), "1 1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnseekableOutput, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
