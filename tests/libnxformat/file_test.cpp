// The "file" and "pipe" protocols, through URL contexts and I/O contexts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory of its own, removed afterwards with whatever the test left
// in it, so tests can reuse file names freely.
class FileProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, which is why this is a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/nxformat_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    static void write_file(const std::string &p, const std::vector<uint8_t> &data)
    {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
    }
    static std::vector<uint8_t> read_file(const std::string &p)
    {
        // A missing file reads as empty rather than as an error, so callers compare the content or
        // the size.
        std::ifstream f(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir;
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)gen();
    return v;
}

// Writes everything through an I/O context in pieces of varying size.
int write_all(NXIOContext *s, const std::vector<uint8_t> &data)
{
    size_t done = 0;
    // The sizes run 1, 4, 13, 40, 121 and so on, and wrap to stay within 1 to 100003. That mixes
    // writes far smaller than the context's buffer with some larger than a pipe's 32768-byte one.
    for (int step = 1; done < data.size(); step = step * 3 % 100003 + 1) {
        const int n = (int)std::min<size_t>(step, data.size() - done);
        nxio_write(s, data.data() + done, n);
        done += n;
    }
    // nxio_write reports nothing itself; errors gather in the context. Bytes still in the buffer
    // have not been tried yet, so callers check the result of nxio_close as well.
    return s->error;
}

std::vector<uint8_t> read_all(NXIOContext *s)
{
    std::vector<uint8_t> out;
    uint8_t buf[70001];
    // Requests grow as 1, 6, 31, 156 and so on and never exceed 70001, the size of buf. A short
    // read is fine, since just the n bytes received are appended.
    for (int step = 1;; step = step * 5 % 70001 + 1) {
        const int n = nxio_read(s, buf, step);
        if (n <= 0) {
            EXPECT_EQ(n, NXERROR_EOF);
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

TEST_F(FileProtocol, RoundTripThroughIoContexts)
{
    // Ten MiB fill the 262144-byte write buffer 40 times and the 32768-byte read buffer 320 times,
    // so refilling and flushing are well exercised.
    const auto data = random_bytes(10 << 20, 1);
    NXIOContext *w = nullptr;
    ASSERT_EQ(nxio_open(&w, path("out.bin").c_str(), NXIO_FLAG_WRITE), 0);
    EXPECT_EQ(w->buffer_size, 262144);
    EXPECT_EQ(w->seekable, NXIO_SEEKABLE_NORMAL);
    EXPECT_EQ(write_all(w, data), 0);
    // Closing flushes the last buffered bytes, so it has to come before the file is read back.
    EXPECT_EQ(nxio_close(w), 0);
    EXPECT_EQ(read_file(path("out.bin")), data);

    NXIOContext *r = nullptr;
    // Written through a bare path and read through a "file:" URL: both forms must name the same
    // file.
    ASSERT_EQ(nxio_open(&r, ("file:" + path("out.bin")).c_str(), NXIO_FLAG_READ), 0);
    EXPECT_EQ(r->buffer_size, 32768);
    EXPECT_EQ(nxio_size(r), (int64_t)data.size());
    EXPECT_EQ(read_all(r), data);
    EXPECT_EQ(nxio_close(r), 0);
}

TEST_F(FileProtocol, RoundTripThroughPipes)
{
    const auto data = random_bytes(10 << 20, 2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    NXIOContext *r = nullptr;
    NXIOContext *w = nullptr;
    ASSERT_EQ(nxio_open(&r, ("pipe:" + std::to_string(fds[0])).c_str(), NXIO_FLAG_READ), 0);
    ASSERT_EQ(nxio_open(&w, ("pipe:" + std::to_string(fds[1])).c_str(), NXIO_FLAG_WRITE), 0);
    // The contexts hold duplicates; the originals can go.
    close(fds[0]);
    // While any copy of the write end stays open the reader gets no end of file, so read_all would
    // hang without this close.
    close(fds[1]);
    EXPECT_EQ(r->buffer_size, 65536);
    EXPECT_EQ(r->seekable, 0);
    EXPECT_EQ(w->buffer_size, 32768);

    // A pipe holds far less than 10 MiB, so writing and reading in one thread would block for
    // good. The close inside the thread is what ends read_all.
    std::thread writer([&] {
        EXPECT_EQ(write_all(w, data), 0);
        EXPECT_EQ(nxio_close(w), 0);
    });
    const auto got = read_all(r);
    writer.join();
    EXPECT_EQ(nxio_close(r), 0);
    EXPECT_EQ(got, data);
}

TEST_F(FileProtocol, SeekBackBufferOnPipe)
{
    const auto data = random_bytes(300000, 3);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            // A write to a pipe may take just a part, so the loop goes on from what was accepted.
            // The close after it gives the reader its end of file.
            const ssize_t n = write(fds[1], data.data() + done, data.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
        close(fds[1]);
    });
    NXIOContext *r = nullptr;
    ASSERT_EQ(nxio_open(&r, ("pipe:" + std::to_string(fds[0])).c_str(), NXIO_FLAG_READ), 0);
    close(fds[0]);
    // A pipe cannot seek, so going forward means reading 1000 bytes and dropping them. The
    // seek-back request then covers the 200000 bytes from offset 1000 on, and has to be made
    // before they are read.
    EXPECT_EQ(nxio_seek(r, 1000, SEEK_SET), 1000);
    ASSERT_EQ(krio_ensure_seekback(r, 200000), 0);
    std::vector<uint8_t> buf(200000);
    ASSERT_EQ(nxio_read(r, buf.data(), 1000), 1000);
    // One read may return less than asked for, since the writer fills the pipe in parts. The loop
    // ends at offset 201000, the far edge of the range that was asked to be kept.
    for (size_t got = 1000; got < buf.size();) {
        const int n = nxio_read(r, buf.data() + got, (int)(buf.size() - got));
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(nxio_seek(r, 1000, SEEK_SET), 1000);
    EXPECT_EQ(nxio_r8(r), data[1000]);
    // Before the kept bytes only the protocol could help, and a pipe cannot.
    EXPECT_EQ(nxio_seek(r, 0, SEEK_SET), NXERROR(ENOSYS));
    std::vector<uint8_t> rest;
    rest.push_back(data[1000]);
    auto tail = read_all(r);
    rest.insert(rest.end(), tail.begin(), tail.end());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 1000));
    EXPECT_EQ(rest.size(), data.size() - 1000);
    writer.join();
    nxio_close(r);
}

TEST_F(FileProtocol, OpensCloseOnExecWithOrdinaryPermissions)
{
    // With the mask fixed at 022, ordinary creation rights of 0666 become 0644 whatever mask the
    // test was started with. The mask belongs to the whole process, so it is put back right after
    // the open.
    const mode_t old_mask = umask(022);
    NXIOContext *w = nullptr;
    ASSERT_EQ(nxio_open(&w, path("perm.bin").c_str(), NXIO_FLAG_WRITE), 0);
    umask(old_mask);
    const int fd = kr_url_get_file_handle(krio_geturlcontext(w));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    nxio_close(w);
    struct stat st;
    ASSERT_EQ(stat(path("perm.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    NXIOContext *p = nullptr;
    ASSERT_EQ(nxio_open(&p, "pipe:2", NXIO_FLAG_WRITE), 0);
    // The number is taken while the context is open, as it is needed after the close: the
    // duplicate must then be gone while descriptor 2 itself still works.
    const int pfd = kr_url_get_file_handle(krio_geturlcontext(p));
    EXPECT_NE(pfd, 2);
    EXPECT_TRUE(fcntl(pfd, F_GETFD) & FD_CLOEXEC);
    nxio_close(p);
    EXPECT_EQ(fcntl(pfd, F_GETFD), -1);
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST_F(FileProtocol, TruncateOption)
{
    write_file(path("t.bin"), std::vector<uint8_t>(100, 'a'));
    NXIOContext *w = nullptr;
    NXDictionary *opts = nullptr;
    // With truncate at 0 the two bytes overwrite the start and the other 98 stay. The second open
    // leaves the option out, and the old content is gone.
    nx_dict_set(&opts, "truncate", "0", 0);
    ASSERT_EQ(nxio_open2(&w, path("t.bin").c_str(), NXIO_FLAG_WRITE, nullptr, &opts), 0);
    nx_dict_free(&opts);
    nxio_write(w, reinterpret_cast<const uint8_t *>("bb"), 2);
    nxio_close(w);
    auto got = read_file(path("t.bin"));
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got[1], 'b');
    EXPECT_EQ(got[2], 'a');

    ASSERT_EQ(nxio_open(&w, path("t.bin").c_str(), NXIO_FLAG_WRITE), 0);
    nxio_write(w, reinterpret_cast<const uint8_t *>("cc"), 2);
    nxio_close(w);
    EXPECT_EQ(read_file(path("t.bin")), (std::vector<uint8_t>{'c', 'c'}));
}

TEST_F(FileProtocol, SeekableZeroMakesFileStreamed)
{
    const auto data = random_bytes(200000, 4);
    write_file(path("s.bin"), data);
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "seekable", "0", 0);
    NXIOContext *r = nullptr;
    ASSERT_EQ(nxio_open2(&r, path("s.bin").c_str(), NXIO_FLAG_READ, nullptr, &opts), 0);
    nx_dict_free(&opts);
    EXPECT_EQ(r->seekable, 0);
    EXPECT_EQ(r->buffer_size, 65536);
    // Moving forward works by reading up to the target. seek_count staying at 0 shows that the
    // protocol was not asked to seek, even though the file underneath could.
    EXPECT_EQ(nxio_seek(r, 150000, SEEK_SET), 150000);
    EXPECT_EQ(nxio_r8(r), data[150000]);
    EXPECT_EQ(r->seek_count, 0);
    nxio_close(r);
}

// A FIFO's stat size is 0 whatever comes through it: like pipe:, it has
// no size, and no position to seek to.
TEST_F(FileProtocol, FifoIsStreamedWithoutSize)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Keep a writer so that opening for reading does not block.
    const int keep = open(path("fifo").c_str(), O_RDWR);
    ASSERT_GE(keep, 0);
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "pkt_size", "1000", 0);
    URLContext *h = nullptr;
    ASSERT_EQ(kr_url_open_whitelist(&h, path("fifo").c_str(), NXIO_FLAG_READ, nullptr, &opts,
                                    nullptr, nullptr, nullptr),
              0);
    nx_dict_free(&opts);
    EXPECT_EQ(h->streamed, 1);
    EXPECT_EQ(h->max_packet_size, 1000);
    EXPECT_EQ(h->min_packet_size, 0);
    // Here and for the seek the sign alone is checked, so the exact error code is left open.
    EXPECT_LT(kr_url_size(h), 0);
    EXPECT_LT(kr_url_seek(h, 0, SEEK_SET), 0);
    kr_url_close(h);
    close(keep);
}

// So is a character device read from; a regular file keeps its size.
TEST_F(FileProtocol, DeviceIsStreamedWithoutSize)
{
    URLContext *h = nullptr;
    ASSERT_EQ(kr_url_open_whitelist(&h, "/dev/zero", NXIO_FLAG_READ, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
              0);
    EXPECT_EQ(h->streamed, 1);
    EXPECT_LT(kr_url_size(h), 0);
    // Starts as 1, so the zero found afterwards must have come from the device.
    uint8_t buf[16] = {1};
    EXPECT_EQ(kr_url_read_complete(h, buf, 16), 16);
    EXPECT_EQ(buf[0], 0);
    kr_url_close(h);

    // The counterpart, to show that streaming depends on the kind of file and not on the protocol.
    write_file(path("r.bin"), random_bytes(1000, 5));
    ASSERT_EQ(kr_url_open_whitelist(&h, path("r.bin").c_str(), NXIO_FLAG_READ, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(h->streamed, 0);
    EXPECT_EQ(kr_url_size(h), 1000);
    kr_url_close(h);
}

// Interrupt callback that fires once its flag is set.
int flag_set(void *opaque)
{
    // Runs in the waiting thread while another thread sets the flag, hence the atomic.
    return static_cast<std::atomic<int> *>(opaque)->load();
}

TEST_F(FileProtocol, FifoWaitsAreInterruptible)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<int> stop{0};
    const NXIOInterruptCB cb = {flag_set, &stop};
    struct Case {
        const char *name;
        int flags;
    };
    // No writer for a reader, no reader for a writer.
    for (const Case c : {Case{"read", NXIO_FLAG_READ}, Case{"write", NXIO_FLAG_WRITE}}) {
        SCOPED_TRACE(c.name);
        // Cleared before the timer thread starts; left at 1 from the round before, it would
        // interrupt the open at once and the wait would go untested.
        stop = 0;
        std::thread t([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = 1;
        });
        URLContext *h = nullptr;
        // Opening a FIFO with nobody at the other end waits, so here the open itself has to notice
        // the flag, not a later read or write.
        EXPECT_EQ(kr_url_open_whitelist(&h, fifo.c_str(), c.flags, &cb, nullptr, nullptr,
                                        nullptr, nullptr),
                  NXERROR_EXIT);
        t.join();
    }

    // A writer that wrote before the open: every byte reads back, then a
    // read waiting on the silent writer gives up when asked to.
    stop = 0;
    // Opened for both directions, it returns without waiting for a peer and keeps the six bytes in
    // the FIFO until they are read.
    const int keep = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(write(keep, "korvid", 6), 6);
    URLContext *h = nullptr;
    ASSERT_EQ(kr_url_open_whitelist(&h, fifo.c_str(), NXIO_FLAG_READ, &cb, nullptr, nullptr,
                                    nullptr, nullptr),
              0);
    uint8_t buf[16];
    EXPECT_EQ(kr_url_read_complete(h, buf, 6), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "korvid");
    std::thread t([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = 1;
    });
    // keep still counts as a writer, so the empty FIFO gives no end of file and the read waits
    // until the flag is set 200 ms later.
    EXPECT_EQ(kr_url_read_complete(h, buf, 1), NXERROR_EXIT);
    t.join();
    kr_url_close(h);
    close(keep);
}

TEST_F(FileProtocol, PipeDescriptorChoice)
{
    struct Case {
        const char *url;
        int flags;
        int ret;
    };
    // A space before the number is accepted, trailing text is not. 4294967298 is 2^32 + 2 and
    // would become descriptor 2 if cut to 32 bits, so it must fail as a number. 987654 is a valid
    // number that is not open, so it fails later with EBADF.
    const Case cases[] = {
        {"pipe:", NXIO_FLAG_READ, 0},
        {"pipe:", NXIO_FLAG_WRITE, 0},
        {"pipe:", NXIO_FLAG_READ_WRITE, 0},
        {"pipe:2", NXIO_FLAG_WRITE, 0},
        {"pipe: 2", NXIO_FLAG_WRITE, 0},
        {"pipe:5x", NXIO_FLAG_READ, NXERROR(EINVAL)},
        {"pipe:x", NXIO_FLAG_READ, NXERROR(EINVAL)},
        {"pipe:4294967298", NXIO_FLAG_READ, NXERROR(EINVAL)},
        {"pipe:987654", NXIO_FLAG_READ, NXERROR(EBADF)},
    };
    for (const Case &c : cases) {
        URLContext *h = nullptr;
        EXPECT_EQ(kr_url_open_whitelist(&h, c.url, c.flags, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
                  c.ret)
            << c.url;
        if (c.ret == 0) {
            EXPECT_EQ(h->streamed, 1);
            // At least 3 means that the context has a duplicate of its own, so closing it leaves
            // the standard streams open.
            EXPECT_GE(kr_url_get_file_handle(h), 3) << c.url;
        }
        kr_url_closep(&h);
    }

    // The fd option wins over the URL.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte waits in this pipe and not behind descriptor 1, so reading 'z' proves which
    // descriptor was used. The write end is closed before the read, so that filling the buffer
    // meets the end of the data instead of waiting.
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    NXDictionary *opts = nullptr;
    nx_dict_set_int(&opts, "fd", fds[0], 0);
    NXIOContext *r = nullptr;
    ASSERT_EQ(nxio_open2(&r, "pipe:1", NXIO_FLAG_READ, nullptr, &opts), 0);
    nx_dict_free(&opts);
    close(fds[1]);
    EXPECT_EQ(nxio_r8(r), 'z');
    nxio_close(r);
    close(fds[0]);
}

TEST_F(FileProtocol, BlocksizeLimitsEachRead)
{
    write_file(path("b.bin"), random_bytes(100, 5));
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "blocksize", "16", 0);
    URLContext *h = nullptr;
    ASSERT_EQ(kr_url_open_whitelist(&h, path("b.bin").c_str(), NXIO_FLAG_READ, nullptr, &opts,
                                    nullptr, nullptr, nullptr),
              0);
    nx_dict_free(&opts);
    uint8_t buf[100];
    // A single read stops at the block size. kr_url_read_complete repeats such reads for the other
    // 84 bytes, five of 16 and one of 4, which brings the file to its end.
    EXPECT_EQ(kr_url_read(h, buf, 100), 16);
    EXPECT_EQ(kr_url_read_complete(h, buf, 84), 84);
    EXPECT_EQ(kr_url_read(h, buf, 100), NXERROR_EOF);
    EXPECT_EQ(kr_url_size(h), 100);
    kr_url_close(h);
}

// Two pieces leave in one write of at most "blocksize" bytes each time, in
// order, to their end.
TEST_F(FileProtocol, PairWritesHonourBlocksize)
{
    const auto a = random_bytes(10, 7);
    const auto b = random_bytes(50, 8);
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "blocksize", "16", 0);
    URLContext *h = nullptr;
    ASSERT_EQ(kr_url_open_whitelist(&h, path("pair.bin").c_str(), NXIO_FLAG_WRITE, nullptr,
                                    &opts, nullptr, nullptr, nullptr),
              0);
    nx_dict_free(&opts);
    ASSERT_NE(h->protocol->write_pair, nullptr);
    // Called directly, the protocol writes once: all 10 bytes of a and the first 6 of b. The call
    // below starts over with both pieces and repeats until all 60 bytes are out.
    EXPECT_EQ(h->protocol->write_pair(h, a.data(), 10, b.data(), 50), 16);
    EXPECT_EQ(kr_url_write_pair(h, a.data(), 10, b.data(), 50), 60);
    kr_url_close(h);
    // The file holds both calls one after the other: 16 bytes from the single write, then the
    // complete pair, 76 in all.
    auto want = a;
    want.insert(want.end(), b.begin(), b.begin() + 6);
    want.insert(want.end(), a.begin(), a.end());
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(read_file(path("pair.bin")), want);
}

TEST_F(FileProtocol, FollowWaitsUntilTimeout)
{
    write_file(path("f.bin"), random_bytes(10, 6));
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "follow", "1", 0);
    // The time-out is in microseconds, so this is 20 ms. At the end of a followed file the read
    // gives EIO once it runs out, not the usual end of file.
    nx_dict_set(&opts, "rw_timeout", "20000", 0);
    NXIOContext *r = nullptr;
    ASSERT_EQ(nxio_open2(&r, path("f.bin").c_str(), NXIO_FLAG_READ, nullptr, &opts), 0);
    nx_dict_free(&opts);
    uint8_t buf[64];
    EXPECT_EQ(nxio_read(r, buf, 10), 10);
    EXPECT_EQ(nxio_read(r, buf, 10), NXERROR(EIO));
    nxio_close(r);
}

// A read placed past a followed file's end (an element the finished file
// will hold) waits as long as the file grows, however far it still is:
// the file grows in steps shorter than the time-out, over longer than it.
TEST_F(FileProtocol, FollowWaitsWhileTheFileGrows)
{
    const std::vector<uint8_t> all = random_bytes(100100, 7);
    write_file(path("g.bin"), std::vector<uint8_t>(all.begin(), all.begin() + 100));
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "follow", "1", 0);
    nx_dict_set(&opts, "rw_timeout", "500000", 0);
    NXIOContext *r = nullptr;
    ASSERT_EQ(nxio_open2(&r, path("g.bin").c_str(), NXIO_FLAG_READ, nullptr, &opts), 0);
    nx_dict_free(&opts);
    std::thread writer([&] {
        // Five appends, at 100, 20100, 40100, 60100 and 80100, spread over about a second against
        // a time-out of half a second. The wanted range from 100000 is complete only after the
        // last one, so the wait must start afresh whenever the file grows.
        for (size_t at = 100; at < all.size(); at += 20000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::ofstream f(path("g.bin"), std::ios::binary | std::ios::app);
            f.write(reinterpret_cast<const char *>(all.data() + at),
                    (std::streamsize)std::min<size_t>(20000, all.size() - at));
        }
    });
    ASSERT_EQ(nxio_seek(r, 100000, SEEK_SET), 100000);
    uint8_t buf[100];
    const int n = nxio_read(r, buf, 100);
    // Joined before n is asserted: a failed ASSERT leaves the test, and destroying a thread that
    // is still joinable ends the process.
    writer.join();
    ASSERT_EQ(n, 100);
    EXPECT_TRUE(std::equal(buf, buf + 100, all.begin() + 100000));
    // Once it stopped growing, the wait ends with the time-out.
    EXPECT_EQ(nxio_read(r, buf, 10), NXERROR(EIO));
    nxio_close(r);
}

TEST_F(FileProtocol, CheckDeleteAndRename)
{
    write_file(path("c.bin"), {1, 2, 3});
    EXPECT_EQ(nxio_check(path("c.bin").c_str(), NXIO_FLAG_READ_WRITE), NXIO_FLAG_READ_WRITE);
    EXPECT_EQ(nxio_check(("file:" + path("c.bin")).c_str(), NXIO_FLAG_READ), NXIO_FLAG_READ);
    chmod(path("c.bin").c_str(), 0444);
    // Permission bits do not bind root, which could still write to the file.
    if (geteuid() != 0) {
        EXPECT_EQ(nxio_check(path("c.bin").c_str(), NXIO_FLAG_READ_WRITE), NXIO_FLAG_READ);
    }
    EXPECT_EQ(nxio_check(path("missing").c_str(), NXIO_FLAG_READ), NXERROR(ENOENT));

    EXPECT_EQ(kr_url_move(path("c.bin").c_str(), ("file:" + path("d.bin")).c_str()), 0);
    EXPECT_FALSE(fs::exists(path("c.bin")));
    EXPECT_TRUE(fs::exists(path("d.bin")));
    // Source and target belong to different protocols, so the move is refused and d.bin stays for
    // the deletion further down.
    EXPECT_EQ(kr_url_move(path("d.bin").c_str(), "pipe:1"), NXERROR(ENOSYS));

    // Has to exist before the call whose message it is to catch.
    LogCapture log;
    EXPECT_EQ(kr_rename(path("nothing").c_str(), path("e.bin").c_str(), nullptr),
              NXERROR(ENOENT));
    EXPECT_TRUE(log.contains("failed to rename file " + path("nothing") + " to " +
                             path("e.bin") + ": No such file or directory\n"));

    fs::create_directory(path("empty"));
    fs::create_directory(path("full"));
    write_file(path("full/x"), {1});
    EXPECT_EQ(kr_url_delete(path("d.bin").c_str()), 0);
    EXPECT_EQ(kr_url_delete(path("empty").c_str()), 0);
    // Deleting does not descend into a directory: an empty one goes, one with an entry stays.
    EXPECT_EQ(kr_url_delete(path("full").c_str()), NXERROR(ENOTEMPTY));
    EXPECT_FALSE(fs::exists(path("d.bin")));
    EXPECT_FALSE(fs::exists(path("empty")));
    EXPECT_EQ(kr_url_delete("pipe:"), NXERROR(ENOSYS));
}

TEST_F(FileProtocol, ListsDirectories)
{
    write_file(path("a.bin"), {1, 2, 3, 4, 5});
    fs::create_directory(path("sub"));
    ASSERT_EQ(mkfifo(path("p").c_str(), 0640), 0);
    // Taken before the listing, to compare with the state after the directory is closed.
    const int stdin_flags = fcntl(0, F_GETFD);

    KRIODirContext *d = nullptr;
    ASSERT_EQ(nxio_open_dir(&d, dir.c_str(), nullptr), 0);
    std::map<std::string, KRIODirEntry> seen;
    for (;;) {
        KRIODirEntry *e = nullptr;
        // The end of the listing is a successful return with a null entry, not an error code.
        ASSERT_EQ(nxio_read_dir(d, &e), 0);
        if (!e)
            break;
        seen[e->name] = *e;
        // The struct copy shares the name string with the entry, which is freed on the next line,
        // so the copy's pointer is cleared and the map key keeps the name.
        seen[e->name].name = nullptr;
        nxio_free_directory_entry(&e);
        EXPECT_EQ(e, nullptr);
    }
    EXPECT_EQ(nxio_close_dir(&d), 0);
    EXPECT_EQ(d, nullptr);
    // Listing holds no descriptor, so closing it leaves standard input alone.
    EXPECT_EQ(fcntl(0, F_GETFD), stdin_flags);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["a.bin"].type, KRIO_ENTRY_FILE);
    EXPECT_EQ(seen["a.bin"].size, 5);
    // The bound is 10^15, a billion seconds in microseconds. A present-day time in seconds or
    // milliseconds would fall below it, so this checks the unit too.
    EXPECT_GT(seen["a.bin"].modification_timestamp, INT64_C(1000000000) * 1000000);
    EXPECT_EQ(seen["sub"].type, KRIO_ENTRY_DIRECTORY);
    EXPECT_EQ(seen["p"].type, KRIO_ENTRY_NAMED_PIPE);
    EXPECT_EQ(seen["p"].filemode, 0640);

    EXPECT_EQ(nxio_open_dir(&d, path("missing").c_str(), nullptr), NXERROR(ENOENT));
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(nxio_open_dir(&d, "pipe:", nullptr), NXERROR(ENOSYS));
    EXPECT_EQ(nxio_read_dir(nullptr, nullptr), NXERROR(EINVAL));
}

TEST_F(FileProtocol, FullDeviceErrorIsReportedOnClose)
{
    NXIOContext *w = nullptr;
    ASSERT_EQ(nxio_open(&w, "/dev/full", NXIO_FLAG_WRITE), 0);
    // Four bytes fit in the buffer, so nothing reaches the device yet. The flush in nxio_close is
    // the first real write, and its ENOSPC must come back as the result of the close.
    nxio_write(w, reinterpret_cast<const uint8_t *>("data"), 4);
    EXPECT_EQ(nxio_close(w), NXERROR(ENOSPC));
}

}  // namespace
