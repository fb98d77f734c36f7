// The built program writing onto a disk that fills up: a small tmpfs
// mounted for the test (the tests run as root in CI; elsewhere the rows
// skip, saying so). An image sequence ends as every container output does:
// the run fails with the disk's error, and of the pictures only whole ones
// are left, the one whose write failed removed. The same runs onto a
// tmpfs with room succeed whole. A full device (/dev/full) fails the run
// the same way and is never removed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/command.h"
#include "tests/support/dir_entries.h"
#include "tests/support/log_capture.h"

namespace {

class FullDisk : public ::testing::Test {
protected:
    std::string dir;
    bool mounted = false;

    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_full_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        empty_dir();
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
    void empty_dir()
    {
        for (const std::string &name : files())
            unlink((dir + name).c_str());
    }
    // A fresh tmpfs of `kib` KiB on the folder; errno when refused.
    int mount_tmpfs(int kib)
    {
        empty_dir();
        if (mounted && umount2(dir.c_str(), MNT_DETACH))
            return errno;
        mounted = false;
        const std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()))
            return errno;
        mounted = true;
        return 0;
    }
    std::set<std::string> files() const { return dir_entries(dir); }
    int korvid(const std::string &args, std::string *log)
    {
        int status = 0;
        *log = run_command("timeout -s KILL 60 '" + std::string(KORVID_EXE) +
                               "' -nostdin -hide_banner -loglevel error -y -i '" +
                               test_data_path("h264-main-aac.mp4") + "' " + args + " 2>&1",
                           &status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A JPEG an independent decoder takes without a warning (djpeg exits 2 on
// a file cut short); where djpeg is missing, one that ends with its marker.
bool whole_jpeg(const std::string &path)
{
    if (have_tool("djpeg")) {
        int status = -1;
        run_command("djpeg -outfile /dev/null '" + path + "' 2>/dev/null", &status);
        return status == 0;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string b = ss.str();
    return b.size() > 4 && b.compare(0, 2, "\xff\xd8") == 0 &&
           b.compare(b.size() - 2, 2, "\xff\xd9") == 0;
}

struct Row {
    const char *what;
    const char *args;
    const char *output;
    // Files a whole run leaves; 0 for one container file.
    size_t whole_files;
};

const Row rows[] = {
    {"JPEG sequence", "-c:v mjpeg -an", "img%03d.jpg", 60},
    {"JPEG sequence written atomically", "-c:v mjpeg -an -atomic_writing 1", "img%03d.jpg", 60},
    {"MP4", "-c:v mjpeg -c:a copy", "out.mp4", 0},
};

// What a failed run may leave of a row: whole pictures only, numbered from
// the first without a gap, none empty, no temporary file.
void expect_only_whole_pictures(const Row &r, const std::set<std::string> &left,
                                const std::string &dir)
{
    if (!r.whole_files) {
        EXPECT_TRUE(left.empty());
        return;
    }
    size_t pictures = 0;
    for (char name[32];; pictures++) {
        snprintf(name, sizeof(name), "img%03zu.jpg", pictures + 1);
        if (!left.count(name))
            break;
        EXPECT_TRUE(whole_jpeg(dir + name)) << name;
    }
    EXPECT_EQ(left.size(), pictures) << "files other than whole pictures";
    EXPECT_LT(pictures, r.whole_files) << "the disk did not fill up";
}

TEST_F(FullDisk, FailsTheRunAndLeavesOnlyWholeFiles)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Room for a few pictures (tmpfs counts whole pages), then none.
        const int err = mount_tmpfs(96);
        if (err)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(err)
                         << "); /dev/full stands in below";
        std::string log;
        const int status = korvid(std::string(r.args) + " '" + dir + r.output + "'", &log);
        EXPECT_EQ(status, 256 - ENOSPC) << log;
        EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
        expect_only_whole_pictures(r, files(), dir);

        // The twin: with room, the same run is whole.
        ASSERT_EQ(mount_tmpfs(32 * 1024), 0);
        EXPECT_EQ(korvid(std::string(r.args) + " '" + dir + r.output + "'", &log), 0) << log;
        EXPECT_EQ(files().size(), r.whole_files ? r.whole_files : 1) << log;
    }
}

// A picture written over and over onto a full device (through a link, so
// that a wrong removal could only take the link): the run fails with the
// device's error, and the device is no file to remove.
TEST_F(FullDisk, FullDeviceFailsTheRunAndStays)
{
    ASSERT_EQ(symlink("/dev/full", (dir + "last.jpg").c_str()), 0);
    std::string log;
    const int status = korvid("-c:v mjpeg -an -f image2 -update 1 '" + dir + "last.jpg'", &log);
    EXPECT_EQ(status, 256 - ENOSPC) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(files(), std::set<std::string>{"last.jpg"});
    struct stat st;
    ASSERT_EQ(stat((dir + "last.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

} // namespace
