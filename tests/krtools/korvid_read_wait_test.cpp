// The built program reading a FIFO whose writer pauses after half of an
// MJPEG Matroska file (GStreamer): what was read reaches the outputs while
// the reading waits for more, a picture a file (image2, each decoded by
// djpeg), as the copy of those bytes from disk has them; a stop then keeps
// them (MOV, read back by mediainfo). The writer goes on only once the
// test has looked, so nothing here depends on how fast the run is.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"

namespace {

constexpr int kPictures = 40;

std::string shq(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The pictures an image2 output wrote into dir so far.
int pictures_in(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            n += !strncmp(e->d_name, "pic", 3);
        closedir(d);
    }
    return n;
}

// Every byte written, a FIFO's reader gone or not.
bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The FIFO's writing end once the program opened the other (a minute at
// most, and not after it ended), blocking; -1 if it never did.
int open_writer(const std::string &fifo, pid_t reader)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || waitpid(reader, nullptr, WNOHANG) == reader)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

pid_t spawn_shell(const std::string &cmd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// The input, made once, and where its first half of whole blocks ends.
class ReadWait : public ::testing::Test {
protected:
    static std::string made;
    static std::string why_not;
    static std::vector<uint8_t> bytes;
    static size_t cut;
    static int cut_pictures;
    std::string dir;

    static void SetUpTestSuite()
    {
        for (const char *tool : {"gst-launch-1.0", "mediainfo", "djpeg"})
            if (!have_tool(tool))
                why_not += std::string(tool) + " is not installed; ";
        if (!why_not.empty())
            return;
        std::string tmpl = ::testing::TempDir() + "korvid_read_wait_in_XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            why_not = "no folder for the input";
            return;
        }
        made = tmpl + "/";
        int status = 0;
        run_command("cd " + shq(made) + " && gst-launch-1.0 -q videotestsrc num-buffers=" +
                        std::to_string(kPictures) +
                        " ! video/x-raw,width=64,height=48,framerate=10/1 ! jpegenc ! matroskamux ! "
                        "filesink location=in.mkv",
                    &status);
        bytes = read_file_bytes(made + "in.mkv");
        // The end of the block that ends half of the pictures.
        const EbmlTree tree(bytes);
        const EbmlNode *segment = tree.root().child(0x18538067);
        std::vector<uint64_t> ends;
        if (segment)
            for (const EbmlNode *cluster : segment->all(0x1F43B675))
                for (const EbmlNode *block : cluster->all(0xA3))
                    ends.push_back(block->data_offset + block->size);
        if (status || ends.size() != kPictures) {
            why_not = "the input could not be made";
            return;
        }
        cut_pictures = kPictures / 2;
        cut = ends[cut_pictures - 1];
    }
    static void TearDownTestSuite()
    {
        int status = 0;
        if (!made.empty())
            run_command("rm -rf " + shq(made), &status);
    }
    void SetUp() override
    {
        if (!why_not.empty())
            GTEST_SKIP() << why_not;
        std::string tmpl = ::testing::TempDir() + "korvid_read_wait_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        int status = 0;
        if (!dir.empty())
            run_command("rm -rf " + shq(dir), &status);
    }

    std::string korvid(const std::string &in, const std::string &outputs) const
    {
        return std::string("exec ") + KORVID_EXE + " -nostdin -hide_banner -nostats -v error -y -i " + shq(in) +
               " " + outputs + " 2>" + shq(dir + "log.txt");
    }

    // Waits (a minute at most) for the reading of the first half through
    // the FIFO to give its pictures.
    bool half_written() const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pictures_in(dir) < cut_pictures && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return pictures_in(dir) >= cut_pictures;
    }
};

std::string ReadWait::made;
std::string ReadWait::why_not;
std::vector<uint8_t> ReadWait::bytes;
size_t ReadWait::cut = 0;
int ReadWait::cut_pictures = 0;

struct Row {
    const char *name;
    bool stop;  // a signal while the writer waits, else the rest written
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class ReadWaitRows : public ReadWait, public ::testing::WithParamInterface<Row> {};

// The copy from disk of the bytes the FIFO's writer gives before its pause
// has that half's pictures: the twin of what the FIFO's reading must show.
TEST_F(ReadWait, DiskCopyOfTheFirstHalfHasItsPictures)
{
    write_file_bytes(dir + "half.mkv", std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    int status = 0;
    run_command("bash -c " + shq(korvid(dir + "half.mkv", "-map 0 -c copy " + shq(dir + "pic%03d.jpg"))),
                &status);
    EXPECT_EQ(pictures_in(dir), cut_pictures);
}

TEST_P(ReadWaitRows, WhatWasReadIsWrittenWhileTheReadingWaits)
{
    const Row row = GetParam();
    const std::string fifo = dir + "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string pics = "-map 0 -c copy " + shq(dir + "pic%03d.jpg");
    const std::string mov = " -map 0 -c copy -f mov " + shq(dir + "out.mov");
    const pid_t pid = spawn_shell(korvid(fifo, row.stop ? pics + mov : pics));
    ASSERT_GT(pid, 0);

    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    const int fd = open_writer(fifo, pid);
    if (fd < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        signal(SIGPIPE, was);
        FAIL() << "the program did not open the FIFO";
    }
    EXPECT_TRUE(write_all(fd, bytes.data(), cut));
    const bool half = half_written();
    EXPECT_TRUE(half) << pictures_in(dir) << " of " << cut_pictures << " pictures while the writer waits";
    if (row.stop)
        kill(pid, SIGINT);
    else
        EXPECT_TRUE(write_all(fd, bytes.data() + cut, bytes.size() - cut));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    signal(SIGPIPE, was);

    char last[16];
    snprintf(last, sizeof(last), "pic%03d.jpg", cut_pictures);
    int decoded = 0;
    run_command("djpeg -outfile /dev/null " + shq(dir + last), &decoded);
    EXPECT_EQ(decoded, 0) << "the last picture of the first half";
    if (row.stop) {
        EXPECT_EQ(pictures_in(dir), cut_pictures);
        EXPECT_EQ(mediainfo("Video;%FrameCount%", dir + "out.mov"), std::to_string(cut_pictures) + "\n");
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(pictures_in(dir), kPictures);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadWaitRows,
                         ::testing::Values(Row{"WriterGoesOn", false}, Row{"StoppedWhileWaiting", true}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
