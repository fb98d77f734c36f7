// The URL layer: protocol choice and registry, lists, the retry loop and
// byte I/O contexts over URLs.
#include "libnxformat/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/support/log_capture.h"

namespace {

TEST(UrlProtocols, ChoiceFromScheme)
{
    struct Case {
        const char *url;
        const char *protocol;
    };
    // A colon marks a scheme when it ends the leading name, so "/tmp/a:b" is a plain path and goes
    // to "file". A drive letter counts as a scheme too: "C:/x" finds no protocol instead of
    // falling back to "file". Schemes match by exact case, hence no result for "Pipe:".
    const Case cases[] = {
        {"movie.mp4", "file"},
        {"/tmp/a:b", "file"},
        {"file:/tmp/a:b", "file"},
        {"file:movie.mp4", "file"},
        {"pipe:", "pipe"},
        {"pipe:5", "pipe"},
        {"C:/x", nullptr},
        {"Pipe:", nullptr},
        {"", "file"},
    };
    for (const Case &c : cases) {
        const char *name = nxio_find_protocol_name(c.url);
        if (c.protocol)
            EXPECT_STREQ(name, c.protocol) << c.url;
        else
            EXPECT_EQ(name, nullptr) << c.url;
    }
}

TEST(UrlProtocols, MissingSecureProtocolWarns)
{
    LogCapture log;
    EXPECT_EQ(kr_url_find_protocol("https://example.com/a"), nullptr);
    EXPECT_TRUE(log.contains("https or dtls protocol not found, recompile Korvid with openssl, "
                             "gnutls or securetransport enabled.\n"));
    // Emptying the log first makes the last check cover the http lookup alone: that one fails
    // silently, while https names the libraries it needs.
    log.clear();
    EXPECT_EQ(kr_url_find_protocol("http://example.com/a"), nullptr);
    EXPECT_TRUE(log.entries().empty());
}

TEST(UrlProtocols, Enumerate)
{
    // The cursor starts null, and is null again once the end is reported, so nothing has to be
    // freed after a full walk. Both directions list the same two protocols in the same order.
    for (int output = 0; output < 2; output++) {
        void *it = nullptr;
        EXPECT_STREQ(nxio_enum_protocols(&it, output), "file");
        EXPECT_STREQ(nxio_enum_protocols(&it, output), "pipe");
        EXPECT_EQ(nxio_enum_protocols(&it, output), nullptr);
        EXPECT_EQ(it, nullptr);
    }
}

TEST(UrlProtocols, ClassesAndLists)
{
    const NXClass *c = nxio_protocol_get_class("file");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->class_name, "file");
    EXPECT_STREQ(nxio_protocol_get_class("pipe")->class_name, "pipe");
    EXPECT_EQ(nxio_protocol_get_class("http"), nullptr);

    const KRURLProtocol **list = kr_url_get_protocols("pipe", nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], &kr_pipe_protocol);
    EXPECT_EQ(list[1], nullptr);
    // The caller owns the null-terminated array, but its entries point at the static protocol
    // objects, so freeing the array is enough.
    nx_free(list);
    // A null whitelist lets every protocol through, and the blacklist matches without regard to
    // case, so "FILE" removes the file protocol and leaves pipe in the first slot.
    list = kr_url_get_protocols(nullptr, "FILE");
    EXPECT_EQ(list[0], &kr_pipe_protocol);
    EXPECT_EQ(list[1], nullptr);
    nx_free(list);
    list = kr_url_get_protocols("ALL", "");
    EXPECT_EQ(list[0], &kr_file_protocol);
    EXPECT_EQ(list[1], &kr_pipe_protocol);
    nx_free(list);

    // The URL context class lists the protocols' option classes.
    void *iter = nullptr;
    EXPECT_EQ(kr_url_context_class.child_class_iterate(&iter), nxio_protocol_get_class("file"));
    EXPECT_EQ(kr_url_context_class.child_class_iterate(&iter), nxio_protocol_get_class("pipe"));
    EXPECT_EQ(kr_url_context_class.child_class_iterate(&iter), nullptr);
}

TEST(UrlContext, WhitelistAndBlacklist)
{
    LogCapture log;
    NXIOContext *s = nullptr;
    // The lists are checked against the chosen protocol, not the text of the URL: "movie.mp4" has
    // no scheme, resolves to "file" and is refused because the whitelist holds just "pipe".
    EXPECT_EQ(nxio_open_whitelist(&s, "movie.mp4", NXIO_FLAG_READ, nullptr, nullptr, "pipe",
                                  nullptr),
              NXERROR(EINVAL));
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("Protocol 'file' not on whitelist 'pipe'!\n"));

    log.clear();
    EXPECT_EQ(nxio_open_whitelist(&s, "pipe:", NXIO_FLAG_READ, nullptr, nullptr, nullptr,
                                  "file,pipe"),
              NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Protocol 'pipe' on blacklist 'file,pipe'!\n"));
}

TEST(UrlContext, DefaultWhitelists)
{
    struct Case {
        const char *url;
        int flags;
        const char *whitelist;
    };
    // With no whitelist given, the context takes over its protocol's default one. That default
    // does not restrict the URL being opened: "pipe:" opens although "crypto,data" leaves pipe
    // out.
    const Case cases[] = {
        {"/dev/null", NXIO_FLAG_READ, "file,crypto,data"},
        {"pipe:", NXIO_FLAG_READ, "crypto,data"},
    };
    for (const Case &c : cases) {
        URLContext *h = nullptr;
        ASSERT_EQ(kr_url_open_whitelist(&h, c.url, c.flags, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
                  0);
        EXPECT_STREQ(h->protocol_whitelist, c.whitelist);
        NXIOContext *s = nullptr;
        ASSERT_EQ(krio_fdopen(&s, h), 0);
        EXPECT_STREQ(s->protocol_whitelist, c.whitelist);
        EXPECT_EQ(krio_geturlcontext(s), h);
        // Closing the I/O context also closes the URL context beneath it, so h must not be closed
        // separately.
        EXPECT_EQ(nxio_close(s), 0);
    }
}

TEST(UrlContext, AllocFailures)
{
    LogCapture log;
    // A non-null start value shows that a failed allocation itself stores null in h; the pointer
    // is never dereferenced here.
    URLContext *h = reinterpret_cast<URLContext *>(1);
    EXPECT_EQ(kr_url_alloc(&h, "C:/x", NXIO_FLAG_READ, nullptr), NXERROR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    // Text after a comma following the protocol name is parsed as options. "file" is found, so the
    // failure is EINVAL from the option without a value, not a missing protocol.
    EXPECT_EQ(kr_url_alloc(&h, "file,foo", NXIO_FLAG_READ, nullptr), NXERROR(EINVAL));
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(log.contains("Error parsing options string ,foo\n"));
    EXPECT_EQ(kr_url_alloc(&h, "file,", NXIO_FLAG_READ, nullptr), NXERROR(EINVAL));
}

TEST(UrlContext, OptionsReachProtocolThroughIoContext)
{
    NXDictionary *opts = nullptr;
    // Three options go in at different levels: rw_timeout is taken by the URL context, blocksize
    // by the file protocol, and the third by neither, which leaves a count of one.
    nx_dict_set(&opts, "rw_timeout", "1234", 0);
    nx_dict_set(&opts, "blocksize", "77", 0);
    nx_dict_set(&opts, "unknown_thing", "1", 0);
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open2(&s, "/dev/null", NXIO_FLAG_READ, nullptr, &opts), 0);
    // Unused options stay with the caller.
    EXPECT_EQ(nx_dict_count(opts), 1);
    EXPECT_NE(nx_dict_get(opts, "unknown_thing", nullptr, 0), nullptr);
    char *val = nullptr;
    // The child search is what lets a lookup on the I/O context reach the protocol's own option.
    // The string returned is a copy that the caller frees.
    ASSERT_EQ(nx_opt_get(s, "blocksize", NX_OPT_SEARCH_CHILDREN, &val), 0);
    EXPECT_STREQ(val, "77");
    nx_free(val);

    NXDictionary *copied = nullptr;
    // Of the two options that were consumed, rw_timeout is copied and the protocol's blocksize is
    // not.
    EXPECT_EQ(krio_copy_url_options(s, &copied), 0);
    EXPECT_EQ(nx_dict_count(copied), 1);
    EXPECT_STREQ(nx_dict_get(copied, "rw_timeout", nullptr, 0)->value, "1234");
    nx_dict_free(&copied);
    nx_dict_free(&opts);
    EXPECT_EQ(nxio_closep(&s), 0);
    EXPECT_EQ(s, nullptr);
}

// A protocol whose reads and writes follow a script.
struct Script {
    // A positive entry is the most bytes that call transfers; zero or a negative entry is returned
    // as it stands. The list must not be empty when a callback runs.
    std::vector<int> results;  // one per call; the last repeats
    // Setting this to 0 replays the script from its start; the call counter is separate and has to
    // be reset on its own.
    size_t next = 0;
    int calls = 0;
    int close_result = 0;
};
// The protocol callbacks are plain functions that receive no test object, so they reach the
// running test's script through this pointer, which SetUp sets.
Script *g_script;

int script_step()
{
    Script *s = g_script;
    s->calls++;
    // The index stops at the last entry. With {6, 16}, the first call gives 6 and each later one
    // 16.
    const int r = s->results[std::min(s->next, s->results.size() - 1)];
    if (s->next < s->results.size())
        s->next++;
    return r;
}
int script_read(URLContext *, uint8_t *buf, int size)
{
    const int r = script_step();
    if (r > 0) {
        memset(buf, 'x', std::min(r, size));
        return std::min(r, size);
    }
    return r;
}
int script_write(URLContext *, const uint8_t *, int size)
{
    const int r = script_step();
    return r > 0 ? std::min(r, size) : r;
}
// The limit covers both pieces together, so a single result can finish the first piece and run
// into the second.
int script_write_pair(URLContext *, const uint8_t *, int a_size, const uint8_t *, int b_size)
{
    const int r = script_step();
    return r > 0 ? std::min(r, a_size + b_size) : r;
}
int script_close(URLContext *) { return g_script->close_result; }

// Callbacks not named here are null, which is what the ENOSYS results for seek, short seek and
// shutdown depend on.
const KRURLProtocol script_protocol = {
    .name = "script",
    .read = script_read,
    .write = script_write,
    .close = script_close,
    .write_pair = script_write_pair,
};

class RetryLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = &script;
        // Built by hand because the script protocol is not in the registry that kr_url_alloc
        // searches. Zeroed memory leaves the timeout, packet limit and interrupt callback unset
        // until a test sets them.
        h = static_cast<URLContext *>(nx_mallocz(sizeof(URLContext)));
        h->klass = &kr_url_context_class;
        h->protocol = &script_protocol;
        h->flags = NXIO_FLAG_READ_WRITE;
        h->connected = 1;
        h->streamed = 1;
    }
    void TearDown() override { kr_url_close(h); }
    Script script;
    URLContext *h = nullptr;
    uint8_t buf[64] = {};
};

TEST_F(RetryLoop, TryAgainIsRetriedUntilData)
{
    // Seven results ask for another try and the eighth delivers 10 bytes. A plain read returns
    // with that first data, although 64 bytes were asked for.
    script.results = {NXERROR(EAGAIN), NXERROR(EAGAIN), NXERROR(EAGAIN), NXERROR(EAGAIN),
                      NXERROR(EAGAIN), NXERROR(EAGAIN), NXERROR(EINTR), 10};
    EXPECT_EQ(kr_url_read(h, buf, 64), 10);
    EXPECT_EQ(script.calls, 8);
}

TEST_F(RetryLoop, TimeoutEndsEndlessTryAgain)
{
    script.results = {NXERROR(EAGAIN)};
    // The single script entry repeats for ever, so this timeout is what ends the loop. It shows up
    // as EIO rather than the protocol's own EAGAIN.
    h->rw_timeout = 20000;
    EXPECT_EQ(kr_url_read(h, buf, 64), NXERROR(EIO));
    EXPECT_GT(script.calls, 6);
    script.next = 0;
    EXPECT_EQ(kr_url_write(h, buf, 64), NXERROR(EIO));
}

TEST_F(RetryLoop, NonBlockingReturnsAtOnce)
{
    script.results = {NXERROR(EAGAIN)};
    h->flags |= NXIO_FLAG_NONBLOCK;
    EXPECT_EQ(kr_url_read(h, buf, 64), NXERROR(EAGAIN));
    EXPECT_EQ(script.calls, 1);
}

int interrupt_now(void *opaque) { return *static_cast<int *>(opaque); }

TEST_F(RetryLoop, InterruptStopsBeforeTheProtocol)
{
    int flag = 1;
    // The callback reads the flag through its pointer, so the test can lift the interrupt later
    // without touching the context. The script entry is still unused then and serves the last
    // read.
    h->interrupt_callback = {interrupt_now, &flag};
    script.results = {10};
    EXPECT_EQ(kr_url_read(h, buf, 64), NXERROR_EXIT);
    EXPECT_EQ(kr_url_write(h, buf, 64), NXERROR_EXIT);
    EXPECT_EQ(script.calls, 0);
    flag = 0;
    EXPECT_EQ(kr_url_read(h, buf, 64), 10);
}

TEST_F(RetryLoop, CompleteReadsAndWrites)
{
    // The end of input after 10 + 20 bytes gives the short total of 30; with nothing read before
    // it, the EOF code itself is returned.
    script.results = {10, 20, NXERROR_EOF};
    EXPECT_EQ(kr_url_read_complete(h, buf, 64), 30);
    script.next = 0;
    script.results = {NXERROR_EOF};
    EXPECT_EQ(kr_url_read_complete(h, buf, 64), NXERROR_EOF);
    script.next = 0;
    // A write goes on until all 64 bytes are out, at 16 per call, hence four calls.
    script.results = {16};
    script.calls = 0;
    EXPECT_EQ(kr_url_write(h, buf, 64), 64);
    EXPECT_EQ(script.calls, 4);
    script.results = {NXERROR(ENOSPC)};
    script.next = 0;
    EXPECT_EQ(kr_url_write(h, buf, 64), NXERROR(ENOSPC));
}

// A pair is written to its end across short writes: the pair call while
// the first piece lasts, then the plain write for the rest of the second.
TEST_F(RetryLoop, PairWritesCompleteAcrossShortWrites)
{
    script.results = {6, 16};
    h->flags = NXIO_FLAG_WRITE;
    EXPECT_EQ(kr_url_write_pair(h, buf, 10, buf + 10, 54), 64);
    EXPECT_EQ(script.calls, 5);  // pair 6, pair 16 (4 + 12), write 16, 16, 10
    script.next = 0;
    script.results = {NXERROR(ENOSPC)};
    EXPECT_EQ(kr_url_write_pair(h, buf, 10, buf + 10, 54), NXERROR(ENOSPC));
    // The packet limit applies to the sum: 10 + 23 = 33 is refused although each piece would fit
    // in 32.
    h->max_packet_size = 32;
    EXPECT_EQ(kr_url_write_pair(h, buf, 10, buf + 10, 23), NXERROR(EIO));
    // Two bytes are within the packet limit still in force, so this EIO comes from the missing
    // write flag.
    h->flags = NXIO_FLAG_READ;
    EXPECT_EQ(kr_url_write_pair(h, buf, 1, buf, 1), NXERROR(EIO));
}

TEST_F(RetryLoop, FlagsAndPacketSizeAreEnforced)
{
    script.results = {64};
    h->flags = NXIO_FLAG_WRITE;
    EXPECT_EQ(kr_url_read(h, buf, 64), NXERROR(EIO));
    h->flags = NXIO_FLAG_READ;
    EXPECT_EQ(kr_url_write(h, buf, 64), NXERROR(EIO));
    h->flags = NXIO_FLAG_WRITE;
    h->max_packet_size = 32;
    EXPECT_EQ(kr_url_write(h, buf, 33), NXERROR(EIO));
    EXPECT_EQ(kr_url_write(h, buf, 32), 32);
    EXPECT_EQ(kr_url_seek(h, 0, SEEK_SET), NXERROR(ENOSYS));
    EXPECT_EQ(kr_url_get_short_seek(h), NXERROR(ENOSYS));
    EXPECT_EQ(kr_url_shutdown(h, 0), NXERROR(ENOSYS));
    EXPECT_EQ(kr_url_get_file_handle(h), -1);
    int *handles = nullptr;
    int n = 0;
    EXPECT_EQ(kr_url_get_multi_file_handle(h, &handles, &n), NXERROR(ENOSYS));
    URLContext *client = nullptr;
    EXPECT_EQ(kr_url_accept(h, &client), NXERROR(EBADF));
    // The 32-byte write is the one request that reached the script; the others were turned down
    // before any callback ran.
    EXPECT_EQ(script.calls, 1);
}

TEST_F(RetryLoop, IoContextOverStreamedUrl)
{
    script.results = {NXERROR(ENOSPC)};
    h->flags = NXIO_FLAG_READ;
    NXIOContext *s = nullptr;
    ASSERT_EQ(krio_fdopen(&s, h), 0);
    EXPECT_EQ(s->buffer_size, 65536);
    // Follows from the streamed mark that SetUp puts on the URL context.
    EXPECT_EQ(s->seekable, 0);
    EXPECT_EQ(s->klass, &nxio_class);

    h->flags = NXIO_FLAG_WRITE;
    NXIOContext *w = nullptr;
    ASSERT_EQ(krio_fdopen(&w, h), 0);
    EXPECT_EQ(w->buffer_size, 32768);
    nxio_write(w, buf, 10);
    // Detach so that each context can be closed on its own below.
    w->opaque = nullptr;
    nx_free(w->buffer_start);
    krio_context_free(&w);

    nxio_write(s, buf, 0);
    s->opaque = nullptr;
    nx_free(s->buffer_start);
    krio_context_free(&s);
}

TEST_F(RetryLoop, CloseReportsWriteErrorUnlessCloseFails)
{
    script.results = {NXERROR(ENOSPC)};
    h->flags = NXIO_FLAG_WRITE;
    NXIOContext *s = nullptr;
    ASSERT_EQ(krio_fdopen(&s, h), 0);
    nxio_write(s, buf, 10);
    // TearDown closes h, so it must be null once nxio_close has taken the context, or it would be
    // closed twice.
    h = nullptr;  // nxio_close owns it now
    EXPECT_EQ(nxio_close(s), NXERROR(ENOSPC));

    // The first close used up the URL context, so a new one is built. The script object stays the
    // same and keeps its position, which does no harm as a one-entry script yields that entry from
    // any position.
    SetUp();
    script.results = {NXERROR(ENOSPC)};
    // When the pending write and the close both fail, the close error is the one returned: EBADF,
    // not ENOSPC.
    script.close_result = NXERROR(EBADF);
    h->flags = NXIO_FLAG_WRITE;
    ASSERT_EQ(krio_fdopen(&s, h), 0);
    nxio_write(s, buf, 10);
    h = nullptr;
    EXPECT_EQ(nxio_close(s), NXERROR(EBADF));
}

}  // namespace
