/*
 * Checks the close-on-exec open helpers and the temporary file helper against the real file
 * system. The fixture tests share one scratch directory and a path inside it that does not exist
 * until a test creates it, so some of them rely on the file still being absent. The temporary file
 * tests clean up their own files, and their failure cases use a directory that does not exist to
 * make the open fail and then inspect what was logged, by a capture object or by a callback.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libnxutil/file_open.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// A failed F_GETFD yields -1, which has all bits set, so it must be ruled out before the flag is
// tested.
bool cloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC);
}

// A scratch file in a fresh directory, removed afterwards.
class FileOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/file_open_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/f";
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes nothing but an empty directory. Results are
        // ignored, since some tests never create the file.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write_file(const char *text)
    {
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    // The marker text lets a test tell an absent file from an empty one.
    std::string read_file()
    {
        std::string s;
        FILE *f = fopen(path_.c_str(), "r");
        if (!f)
            return "<missing>";
        // An int keeps EOF distinct from the byte 0xFF.
        int c;
        while ((c = fgetc(f)) != EOF)
            s += (char)c;
        fclose(f);
        return s;
    }
    std::string dir_, path_;
};

TEST_F(FileOpen, OpenSetsCloseOnExec)
{
    // O_EXCL makes the open fail on an existing file, so success proves that this call created it.
    const int fd = kr_open_cloexec(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The umask may clear permission bits, so the test rejects extra bits and accepts fewer: 0600
    // passes, while 0644 leaves 04 and fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
    close(fd);

    const int rd = kr_open_cloexec(path_.c_str(), O_RDONLY);
    ASSERT_GE(rd, 0);
    EXPECT_TRUE(cloexec(rd));
    close(rd);
}

TEST_F(FileOpen, OpenFailureKeepsErrno)
{
    errno = 0;
    EXPECT_EQ(kr_open_cloexec((dir_ + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileOpen, FopenModes)
{
    write_file("hello");
    FILE *f = kr_fopen_cloexec(path_.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(cloexec(fileno(f)));
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 5u);
    EXPECT_EQ(fputc('x', f), EOF);  // read-only
    fclose(f);

    f = kr_fopen_cloexec(path_.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(" world", f);
    fclose(f);
    EXPECT_EQ(read_file(), "hello world");

    // rb+: reading and writing, without truncating.
    f = kr_fopen_cloexec(path_.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'h');
    // C requires a reposition between reading and writing on one stream; this one also puts the J
    // over the h at offset 0.
    fseek(f, 0, SEEK_SET);
    fputc('J', f);
    fclose(f);
    EXPECT_EQ(read_file(), "Jello world");

    f = kr_fopen_cloexec(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(cloexec(fileno(f)));
    fputs("new", f);
    fclose(f);
    EXPECT_EQ(read_file(), "new");
}

TEST_F(FileOpen, FopenRejectsUnknownModes)
{
    // Some C libraries' own fopen takes "wx", so the helper is stricter, and it must refuse before
    // opening anything.
    for (const char *mode : {"rt", "x", "", "wx", "r+t", "R"}) {
        errno = 0;
        EXPECT_EQ(kr_fopen_cloexec(path_.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    EXPECT_EQ(read_file(), "<missing>");  // nothing was created
}

TEST_F(FileOpen, FopenMissingFile)
{
    errno = 0;
    EXPECT_EQ(kr_fopen_cloexec(path_.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(TempFile, CreatesAUniqueFileUnderTmp)
{
    char *name1 = nullptr, *name2 = nullptr;
    const int fd1 = kr_tempfile("nxtest", &name1, 0, nullptr);
    const int fd2 = kr_tempfile("nxtest", &name2, 0, nullptr);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    ASSERT_NE(name1, nullptr);
    ASSERT_NE(name2, nullptr);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(name1).rfind("/tmp/nxtest", 0), 0u);
    EXPECT_EQ(strlen(name1), strlen("/tmp/nxtest") + 6);
    EXPECT_STRNE(name1, name2);
    EXPECT_TRUE(cloexec(fd1));
    // Writing through the descriptor and reading the size by name shows that both refer to the
    // same file.
    EXPECT_EQ(write(fd1, "x", 1), 1);
    struct stat st;
    ASSERT_EQ(stat(name1, &st), 0);
    EXPECT_EQ(st.st_size, 1);
    close(fd1);
    close(fd2);
    // The caller owns both the file and the name string, and the name is needed for unlink before
    // it is freed.
    unlink(name1);
    unlink(name2);
    nx_freep(&name1);
    nx_freep(&name2);
}

// The class pointer sits first because a logging context's address is read as a pointer to its
// class pointer, as record_context does.
struct ParentContext {
    const NXClass *klass;
};

const NXClass kParentClass = {.class_name = "parent", .item_name = nx_default_item_name};

TEST(TempFile, FailureIsLoggedAndLeavesNoName)
{
    ParentContext parent = {&kParentClass};
    char *name = reinterpret_cast<char *>(&parent);  // must be replaced by null
    LogCapture log;
    const int ret = kr_tempfile("no_such_dir_for_nx_tests/x", &name, 0, &parent);
    // The error comes back as a negated errno value, unlike kr_open_cloexec, which returns -1 and
    // sets errno.
    EXPECT_EQ(ret, -ENOENT);
    EXPECT_EQ(name, nullptr);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, NX_LOG_ERROR);
    // The six unique characters may already be filled in.
    const std::string head = "kr_tempfile: Cannot open temporary file /tmp/no_such_dir_for_nx_tests/x";
    EXPECT_EQ(entries[0].text.rfind(head, 0), 0u);
    // Seven more characters: the six of the unique suffix, whatever they are, and the newline.
    EXPECT_EQ(entries[0].text.size(), head.size() + 7);
    EXPECT_EQ(entries[0].text.back(), '\n');
}

// The log callback has no user data argument, so it passes its findings to the test through
// globals.
const NXClass *g_logged_class;
void *g_logged_parent;

void record_context(void *avcl, int, const char *, va_list)
{
    // The class is read from the start of the context, then its offset field locates the parent
    // pointer, which is copied as bytes because the field's type is unknown here.
    g_logged_class = *static_cast<const NXClass **>(avcl);
    memcpy(&g_logged_parent, static_cast<char *>(avcl) + g_logged_class->parent_log_context_offset,
           sizeof(void *));
}

TEST(TempFile, LogsThroughATempfileContextUnderTheCaller)
{
    ParentContext parent = {&kParentClass};
    char *name = nullptr;
    g_logged_class = nullptr;
    nx_log_set_callback(record_context);
    const int ret = kr_tempfile("no_such_dir_for_nx_tests/x", &name, 0, &parent);
    // The default callback is restored before the checks, so a failing assertion cannot leave
    // record_context installed for later tests.
    nx_log_set_callback(nx_log_default_callback);
    EXPECT_LT(ret, 0);
    ASSERT_NE(g_logged_class, nullptr);
    EXPECT_STREQ(g_logged_class->class_name, "TEMPFILE");
    EXPECT_EQ(g_logged_parent, &parent);
}

// The logging context carries the caller's level offset.
TEST(TempFile, LogLevelOffsetApplies)
{
    char *name = nullptr;
    LogCapture log;
    // The offset is added to the normal error level: error + (warning - error) gives warning.
    EXPECT_LT(kr_tempfile("no_such_dir_for_nx_tests/x", &name, NX_LOG_WARNING - NX_LOG_ERROR,
                          nullptr),
              0);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, NX_LOG_WARNING);
}

}  // namespace
