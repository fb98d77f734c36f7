// A named pipe (FIFO) given as the input path is read as standard input is
// (pipe:0): with no size and no seeking. A fragmented MP4 and an MP4 with
// its index first copy whole through one, with exit 0 and the packets of
// the same copy from the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

class NamedPipeInput : public ::testing::TestWithParam<const char *> {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_fifo_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The program copies `in` to `out`; a writer started beside it fills
    // the FIFO from `feed` when there is one. The exit status and the log.
    int copy(const std::string &in, const std::string &out, const std::string &feed,
             std::string *log)
    {
        // The writer gives up with the program, should it never open the FIFO.
        const std::string writer =
            feed.empty() ? "" : "timeout 60 sh -c \"cat '" + feed + "' > '" + in + "'\" & ";
        int status = 0;
        *log = run_command("(" + writer + "timeout 60 " + std::string(KORVID_EXE) +
                               " -nostdin -hide_banner -y -i '" + in + "' -c copy -f mp4 '" + out +
                               "' </dev/null 2>&1; echo \"exit $?\"; wait)",
                           &status);
        const size_t at = log->rfind("exit ");
        return at == std::string::npos ? -1 : std::stoi(log->substr(at + 5));
    }
};

// The file named, as the test data holds it or remuxed with the index first.
std::string input_file(const std::string &name, const std::string &dir)
{
    if (name != "faststart")
        return test_data_path(name.c_str());
    const std::string out = dir + "faststart.mp4";
    int status = 0;
    run_command(std::string(KORVID_EXE) + " -nostdin -loglevel error -y -i '" +
                    test_data_path("h264-main-aac.mp4") + "' -c copy -movflags +faststart '" +
                    out + "' </dev/null 2>&1",
                &status);
    return status == 0 ? out : "";
}

TEST_P(NamedPipeInput, CopiesWholeAsFromTheFile)
{
    const std::string file = input_file(GetParam(), dir);
    ASSERT_FALSE(file.empty());
    const std::string fifo = dir + "in.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::string log, file_log;
    const int code = copy(fifo, dir + "out.mp4", file, &log);
    ASSERT_EQ(copy(file, dir + "from-file.mp4", "", &file_log), 0) << file_log;
    EXPECT_EQ(code, 0) << log;
    const std::vector<FilePacket> want = file_packets(dir + "from-file.mp4");
    ASSERT_FALSE(want.empty());
    const std::vector<FilePacket> got = file_packets(dir + "out.mp4");
    ASSERT_EQ(got.size(), want.size()) << log;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(got[i] == want[i]) << "packet " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, NamedPipeInput,
                         ::testing::Values("h264-aac-fragmented.mp4", "faststart"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == 'f' ? "IndexFirst"
                                                                     : "Fragmented");
                         });

} // namespace
