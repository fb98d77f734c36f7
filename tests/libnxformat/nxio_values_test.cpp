// Typed value readers and writers over byte I/O.
#include "libnxformat/nxio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Writes through a plain dynamic buffer and returns the bytes.
template <typename F>
std::vector<uint8_t> written_by(F &&write, int *result = nullptr)
{
    // The dynamic buffer belongs to the context until closing hands it over through data; the
    // bytes are then copied into a vector and released with nx_free, so callers have nothing to
    // free.
    NXIOContext *s = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&s), 0);
    const int r = write(s);
    if (result)
        *result = r;
    uint8_t *data = nullptr;
    const int size = nxio_close_dyn_buf(s, &data);
    std::vector<uint8_t> out(data, data + size);
    nx_free(data);
    return out;
}

// Keeps the bytes and the context reading them together, so both last as long as the test's local
// variable.
struct Reader {
    std::vector<uint8_t> bytes;
    NXIOContext ctx;
    explicit Reader(std::vector<uint8_t> b) : bytes(std::move(b))
    {
        // Set up from the member, because the parameter b has already been moved from when the
        // body runs.
        krio_init_read_context(&ctx, bytes.data(), (int)bytes.size());
    }
    NXIOContext *operator->() { return &ctx; }
    NXIOContext *get() { return &ctx; }
};

TEST(NxioValues, FixedWidthWriters)
{
    // The values are chosen so that the output counts up from 1 to 0x23 without a gap. A swapped
    // byte order or a wrong width breaks the sequence: wl16 of 0x0302 must give 02 03, while wb16
    // of 0x0405 gives 04 05. The widths add up to 35 bytes, which is 0x23.
    const auto out = written_by([](NXIOContext *s) {
        nxio_w8(s, 0x01);
        nxio_wl16(s, 0x0302);
        nxio_wb16(s, 0x0405);
        // The 0xAA on top lies outside the 24 bits and must not reach the output; only 06 07 08
        // may appear.
        nxio_wl24(s, 0xAA080706);
        nxio_wb24(s, 0xAA090A0B);
        nxio_wl32(s, 0x0F0E0D0C);
        nxio_wb32(s, 0x10111213);
        nxio_wl64(s, UINT64_C(0x1B1A191817161514));
        nxio_wb64(s, UINT64_C(0x1C1D1E1F20212223));
        return 0;
    });
    std::vector<uint8_t> expected;
    for (int i = 1; i <= 0x23; i++)
        expected.push_back((uint8_t)i);
    EXPECT_EQ(out, expected);
}

TEST(NxioValues, FixedWidthReaders)
{
    std::vector<uint8_t> bytes;
    for (int i = 1; i <= 8; i++)
        bytes.push_back((uint8_t)i);
    const auto twice = [&] {
        auto b = bytes;
        b.insert(b.end(), bytes.begin(), bytes.end());
        return b;
    };
    // Two copies of the bytes 1 to 8, so both 64-bit reads see the same input and differ only in
    // byte order.
    Reader r(twice());
    EXPECT_EQ(nxio_rb64(r.get()), UINT64_C(0x0102030405060708));
    EXPECT_EQ(nxio_rl64(r.get()), UINT64_C(0x0807060504030201));
    Reader q(bytes);
    EXPECT_EQ(nxio_rl16(q.get()), 0x0201u);
    EXPECT_EQ(nxio_rb16(q.get()), 0x0304u);
    // This read ends at byte seven, leaving a single 0x08 for the next three-byte read.
    EXPECT_EQ(nxio_rl24(q.get()), 0x070605u);
    // Bytes past the end read as zeros.
    EXPECT_EQ(nxio_rb24(q.get()), 0x080000u);
    EXPECT_TRUE(nxio_feof(q.get()));
    Reader p(bytes);
    EXPECT_EQ(nxio_rl32(p.get()), 0x04030201u);
    EXPECT_EQ(nxio_rb32(p.get()), 0x05060708u);
}

TEST(NxioValues, PutStr)
{
    int ret = 0;
    // The count returned includes the terminating zero, hence 3 for two characters.
    auto out = written_by([](NXIOContext *s) { return nxio_put_str(s, "ab"); }, &ret);
    EXPECT_EQ(ret, 3);
    EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 0}));
    // A null string is written like an empty one: just the terminator.
    out = written_by([](NXIOContext *s) { return nxio_put_str(s, nullptr); }, &ret);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{0}));
}

TEST(NxioValues, PutStr16)
{
    struct Case {
        const char *in;
        bool be;
        int ret;
        std::vector<uint8_t> out;
    };
    // The return value counts bytes, with the two-byte terminator. The four-byte sequence is
    // U+1F600, which needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D
    // give 0xD83D and whose lower ten bits 0x200 give 0xDE00. That makes 4 + 2 = 6 bytes.
    const Case cases[] = {
        {"A", false, 4, {0x41, 0, 0, 0}},
        {"\xF0\x9F\x98\x80", true, 6, {0xD8, 0x3D, 0xDE, 0x00, 0, 0}},
        {"\xF0\x9F\x98\x80", false, 6, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"\xC3\xA9", true, 4, {0x00, 0xE9, 0, 0}},
        {"", true, 2, {0, 0}},
    };
    for (const Case &c : cases) {
        int ret = 0;
        const auto out = written_by(
            [&](NXIOContext *s) {
                return c.be ? nxio_put_str16be(s, c.in) : nxio_put_str16le(s, c.in);
            },
            &ret);
        EXPECT_EQ(ret, c.ret) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(NxioValues, PutStr16InvalidUtf8)
{
    LogCapture log;
    int ret = 0;
    // 0xC3 calls for a continuation byte and 0x28 is not one. Both are dropped, yet the terminator
    // is still written, so the output stays a complete string although the call returns an error.
    auto out = written_by([](NXIOContext *s) { return nxio_put_str16le(s, "\xC3\x28"); },
                          &ret);
    EXPECT_EQ(ret, NXERROR(EINVAL));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0}));
    // ASSERT rather than EXPECT, since the lines below index the first entry.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_ERROR);
    EXPECT_EQ(log.entries()[0].text, "Invalid UTF8 sequence in nxio_put_str16le\n");

    // A sequence cut by the terminator stops there; valid text around a
    // stray continuation byte is kept.
    log.clear();
    // The literal is split after \x80 because a hex escape would otherwise take in the b that
    // follows. Each of the two broken places logs its own message, which gives two entries.
    out = written_by([](NXIOContext *s) { return nxio_put_str16be(s, "a\x80" "b\xE2\x82"); },
                     &ret);
    EXPECT_EQ(ret, NXERROR(EINVAL));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 'a', 0, 'b', 0, 0}));
    EXPECT_EQ(log.entries().size(), 2u);
    EXPECT_TRUE(log.contains("Invalid UTF8 sequence in nxio_put_str16be\n"));
}

TEST(NxioValues, GetStr16)
{
    char buf[16];
    Reader r({0xD8, 0x3D, 0xDE, 0x00});
    // The result is the number of bytes consumed from the source, not the length of the text
    // stored.
    EXPECT_EQ(nxio_get_str16be(r.get(), 4, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "\xF0\x9F\x98\x80");

    Reader q({0xD8, 0x3D, 0xDE, 0x00});
    // The limit of 2 cuts the surrogate pair in half. The lone first half stores nothing, but its
    // two bytes count as read and buf is still terminated.
    EXPECT_EQ(nxio_get_str16be(q.get(), 2, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "");

    Reader le({'h', 0, 0xE9, 0, 0, 0, 'x', 0});
    // Reading stops after the zero unit, which is counted: three units make 6 of the 8 bytes
    // allowed, and the x stays unread.
    EXPECT_EQ(nxio_get_str16le(le.get(), 8, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "h\xC3\xA9");

    // A character cut at the end of the buffer is still consumed.
    Reader cut({0, 'a', 0x20, 0xAC, 0, 'b'});
    // Three bytes hold the a, the first byte of E2 82 AC and the terminator, so the stored text
    // may end in the middle of a UTF-8 character.
    EXPECT_EQ(nxio_get_str16be(cut.get(), 6, buf, 3), 6);
    EXPECT_STREQ(buf, "a\xE2");
    EXPECT_EQ(nxio_get_str16be(cut.get(), 6, buf, 0), NXERROR(EINVAL));
}

TEST(NxioValues, GetStr)
{
    char buf[8];
    Reader r({'a', 'b', 'c', 'd', 'e', 'f', 0, 'z'});
    // The source is consumed through its terminator even when the buffer is full: six letters and
    // the zero make 7, while buf keeps three letters. The next read therefore starts at z.
    EXPECT_EQ(nxio_get_str(r.get(), 10, buf, 4), 7);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(nxio_r8(r.get()), 'z');

    Reader q({'a', 'b', 'c', 'd'});
    // With no zero within the limit, the count is the limit itself and buf still gets a
    // terminator.
    EXPECT_EQ(nxio_get_str(q.get(), 3, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(nxio_get_str(q.get(), 3, buf, 0), NXERROR(EINVAL));
}

TEST(NxioValues, GetLine)
{
    char buf[16];
    Reader r({'a', 'b', '\r', '\n', 'c', 'd'});
    // The newline is consumed but neither stored nor counted, whereas the carriage return before
    // it is kept.
    EXPECT_EQ(kr_get_line(r.get(), buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "ab\r");
    EXPECT_EQ(nxio_r8(r.get()), 'c');

    Reader q({'a', 'b', '\r', 'c', 'd'});
    // A carriage return alone also ends the line, and the byte after it must be left for the next
    // read.
    EXPECT_EQ(kr_get_line(q.get(), buf, sizeof(buf)), 3);
    EXPECT_EQ(nxio_r8(q.get()), 'c');

    Reader cut({'a', 'b', 'c', 'd', '\n', 'e'});
    // Here the count is of characters stored, not bytes consumed; the rest of the line is skipped
    // up to and including the newline.
    EXPECT_EQ(kr_get_line(cut.get(), buf, 3), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(nxio_r8(cut.get()), 'e');

    Reader chomp({'x', ' ', '\t', '\r', '\n'});
    // All trailing whitespace goes, not just the line ending, and the count is taken after
    // trimming.
    EXPECT_EQ(kr_get_chomp_line(chomp.get(), buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "x");
}

TEST(NxioValues, ReadToBprint)
{
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    Reader r({'l', '1', '\r', 'l', '2', '\n', 's', 't', 'r', 0, 'x', 'y', 'z'});
    // The same bp serves all these reads, and a successful read replaces its old text instead of
    // adding to it.
    EXPECT_EQ(krio_read_line_to_bprint(r.get(), &bp), 2);
    EXPECT_STREQ(bp.str, "l1");
    EXPECT_EQ(krio_read_line_to_bprint(r.get(), &bp), 2);
    EXPECT_STREQ(bp.str, "l2");
    // A limit of -1 means read up to the terminator, which is consumed but not counted.
    EXPECT_EQ(krio_read_cstring_to_bprint(r.get(), &bp, -1), 3);
    EXPECT_STREQ(bp.str, "str");
    // A limit of 0 succeeds without consuming anything, as the next read still begins at x.
    EXPECT_EQ(krio_read_cstring_to_bprint(r.get(), &bp, 0), 0);
    EXPECT_EQ(krio_read_cstring_to_bprint(r.get(), &bp, 2), 2);
    EXPECT_STREQ(bp.str, "xy");
    // The final z has no terminator. End of data closes a string that has some text; only a read
    // that finds nothing at all reports end of file.
    EXPECT_EQ(krio_read_cstring_to_bprint(r.get(), &bp, -1), 1);
    EXPECT_EQ(krio_read_cstring_to_bprint(r.get(), &bp, -1), NXERROR_EOF);

    // Longer than the scratch area.
    std::vector<uint8_t> longline(3000, 'q');
    longline.push_back('\n');
    Reader l(longline);
    EXPECT_EQ(krio_read_line_to_bprint(l.get(), &bp), 3000);
    EXPECT_EQ(std::string(bp.str), std::string(3000, 'q'));

    NXBPrint small;
    // The size cap of 4 cannot hold the seven letters, so the read fails rather than returning a
    // shortened line.
    nx_bprint_init(&small, 0, 4);
    Reader t({'t', 'o', 'o', 'l', 'o', 'n', 'g'});
    EXPECT_EQ(krio_read_line_to_bprint(t.get(), &small), NXERROR(ENOMEM));
    nx_bprint_finalize(&small, nullptr);
    nx_bprint_finalize(&bp, nullptr);
}

TEST(NxioValues, Printf)
{
    int ret = 0;
    const auto out = written_by(
        [](NXIOContext *s) { return nxio_printf(s, "%s=%d;", "key", 42); }, &ret);
    EXPECT_EQ(ret, 7);
    EXPECT_EQ(std::string(out.begin(), out.end()), "key=42;");
}

TEST(NxioValues, PrintStringArray)
{
    const auto out = written_by([](NXIOContext *s) {
        // Only the null pointer ends the list; the empty string in the middle adds nothing and
        // does not stop it. No separators or terminators are written.
        const char *const strings[] = {"ab", "", "cd", nullptr};
        nxio_print_string_array(s, strings);
        return 0;
    });
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcd");
}

TEST(NxioValues, WriteLines)
{
    struct Case {
        const char *in;
        const char *ending;
        const char *out;
    };
    // All three line endings in the input become the requested one, or "\n" when that is null. An
    // unfinished last line gains an ending, blank lines survive, and empty input produces no
    // output at all.
    const Case cases[] = {
        {"a\nb", nullptr, "a\nb\n"},
        {"a\r\nb\rc\n", "\r\n", "a\r\nb\r\nc\r\n"},
        {"a\n\nb\n", "|", "a||b|"},
        {"", nullptr, ""},
    };
    for (const Case &c : cases) {
        const auto out = written_by([&](NXIOContext *s) {
            krio_write_lines(s, reinterpret_cast<const uint8_t *>(c.in), -1,
                             reinterpret_cast<const uint8_t *>(c.ending));
            return 0;
        });
        EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in;
    }
    const auto sized = written_by([](NXIOContext *s) {
        // Five bytes cover "abc", the newline and d; the d cut off there is still closed with an
        // ending.
        krio_write_lines(s, reinterpret_cast<const uint8_t *>("abc\ndef"), 5, nullptr);
        return 0;
    });
    EXPECT_EQ(std::string(sized.begin(), sized.end()), "abc\nd\n");
}

TEST(NxioValues, Leb128)
{
    struct Case {
        unsigned value;
        std::vector<uint8_t> bytes;
    };
    // Seven bits per byte, lowest group first, with the top bit set while more follow. For 300 the
    // low seven bits are 0x2C, written as 0xAC, and the remaining 2 follows. A full 32-bit value
    // takes four groups and a last byte with the four bits left, 0x0F.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Case &c : cases) {
        const auto out = written_by([&](NXIOContext *s) {
            krio_write_leb128(s, c.value);
            return 0;
        });
        EXPECT_EQ(out, c.bytes) << c.value;
        Reader r(c.bytes);
        EXPECT_EQ(krio_read_leb128(r.get()), c.value);
    }
    // Every byte here says that more follow, so only the reader's own limit of eight bytes ends
    // the loop; the ninth stays unread.
    Reader ff(std::vector<uint8_t>(9, 0xFF));
    krio_read_leb128(ff.get());
    EXPECT_EQ(nxio_tell(ff.get()), 8);
}

TEST(NxioValues, Varlen)
{
    // The highest group comes first, unlike LEB128: 0x81 contributes 1, shifted by two further
    // groups of seven bits, giving 1 << 14 = 16384.
    Reader r({0x81, 0x80, 0x00, 0x7F});
    EXPECT_EQ(krio_read_varlen(r.get()), UINT64_C(16384));
    EXPECT_EQ(krio_read_varlen(r.get()), UINT64_C(127));
}

}  // namespace

namespace {

struct PacketDeleter {
    // nx_packet_destroy wants the address of a pointer, and the by-value parameter provides one
    // without touching the one held by unique_ptr.
    void operator()(NXPacket *p) const { nx_packet_destroy(&p); }
};
using PacketPtr = std::unique_ptr<NXPacket, PacketDeleter>;

TEST(NxioPacket, ShortReadIsFlaggedCorrupt)
{
    std::vector<uint8_t> bytes(600);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)i;
    Reader r(bytes);
    nxio_skip(r.get(), 0);
    PacketPtr pkt(nx_packet_create());
    // A source ending early is no failure: the 600 bytes are kept and returned, and bit 2 of the
    // flags marks the packet as incomplete.
    EXPECT_EQ(nx_get_packet(r.get(), pkt.get(), 1000), 600);
    EXPECT_EQ(pkt->size, 600);
    EXPECT_EQ(pkt->flags & 2, 2);
    EXPECT_EQ(pkt->pos, 0);
    EXPECT_EQ(memcmp(pkt->data, bytes.data(), 600), 0);
}

TEST(NxioPacket, GetAndAppend)
{
    std::vector<uint8_t> bytes(100, 0x5A);
    Reader r(bytes);
    // Starting at offset 10 lets the position checks tell a recorded offset from a default of
    // zero.
    nxio_skip(r.get(), 10);
    PacketPtr pkt(nx_packet_create());
    EXPECT_EQ(nx_get_packet(r.get(), pkt.get(), 30), 30);
    EXPECT_EQ(pkt->pos, 10);
    EXPECT_EQ(pkt->flags, 0);
    // Appending extends the payload to 30 + 20 bytes, while pos keeps naming the place where the
    // packet began.
    EXPECT_EQ(nx_append_packet(r.get(), pkt.get(), 20), 20);
    EXPECT_EQ(pkt->size, 50);
    EXPECT_EQ(pkt->pos, 10);
    // Reading into a used packet releases what it held.
    EXPECT_EQ(nx_get_packet(r.get(), pkt.get(), 5), 5);
    EXPECT_EQ(pkt->size, 5);
    // 10 skipped, 30 read and 20 appended put the start of this packet at 60.
    EXPECT_EQ(pkt->pos, 60);
    // Nothing left to read: no payload and the end-of-file code.
    nxio_skip(r.get(), 35);
    EXPECT_EQ(nx_get_packet(r.get(), pkt.get(), 5), NXERROR_EOF);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->buf, nullptr);
}

TEST(NxioPacket, HugeDeclaredSizeIsBoundedByResource)
{
    std::vector<uint8_t> bytes(1000, 1);
    NXIOContext *s = nullptr;
    // A seekable source whose size is known lets the read stop at its end.
    struct Src {
        std::vector<uint8_t> *b;
        size_t pos;
    } src{&bytes, 0};
    auto *buf = static_cast<uint8_t *>(nx_malloc(256));
    s = nxio_alloc_context(
        buf, 256, 0, &src,
        [](void *o, uint8_t *dst, int size) {
            auto *x = static_cast<Src *>(o);
            // Capped by what is left, so the copy never passes the end of the vector; zero left
            // becomes the end-of-file code.
            const int n = (int)std::min<size_t>(size, x->b->size() - x->pos);
            if (!n)
                return NXERROR_EOF;
            memcpy(dst, x->b->data() + x->pos, n);
            x->pos += n;
            return n;
        },
        nullptr,
        [](void *o, int64_t off, int whence) -> int64_t {
            auto *x = static_cast<Src *>(o);
            // The size query must be answered without moving pos, or the next read would start in
            // the wrong place.
            if (whence == NXSEEK_SIZE)
                return (int64_t)x->b->size();
            x->pos = (size_t)off;
            return off;
        });
    LogCapture log;
    PacketPtr pkt(nx_packet_create());
    // The declared size is cut to the 1000 bytes the source holds, and the packet is both flagged
    // and logged.
    EXPECT_EQ(nx_get_packet(s, pkt.get(), 2000000000), 1000);
    EXPECT_EQ(pkt->flags & 2, 2);
    EXPECT_TRUE(log.contains("Truncating packet of size 2000000000 to 1000\n"));
    // The buffer is released through the context, so this has to come before the context itself is
    // freed.
    nx_free(s->buffer_start);
    krio_context_free(&s);
}

TEST(NxioPacket, ReadCutByAnExitRequestIsNoCorruptPacket)
{
    // The source gives 300 bytes, then answers as an interrupted protocol
    // does: the part read is dropped and the request passed on, so that the
    // demuxer reports no damage that is not in the file.
    struct Src {
        int given;
    } src{0};
    auto *buf = static_cast<uint8_t *>(nx_malloc(100));
    NXIOContext *s = nxio_alloc_context(
        buf, 100, 0, &src,
        [](void *o, uint8_t *dst, int size) {
            auto *x = static_cast<Src *>(o);
            if (x->given >= 300)
                return NXERROR_EXIT;
            // Capped so that exactly 300 bytes are delivered before the exit code, whatever sizes
            // are asked for.
            const int n = std::min(size, 300 - x->given);
            memset(dst, 7, n);
            x->given += n;
            return n;
        },
        nullptr, nullptr);
    PacketPtr pkt(nx_packet_create());
    // Unlike an early end of file, which keeps the part read and flags it, the exit code wins over
    // the 300 bytes and leaves the packet empty and unflagged.
    EXPECT_EQ(nx_get_packet(s, pkt.get(), 1000), NXERROR_EXIT);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->flags & 2, 0);
    nx_free(s->buffer_start);
    krio_context_free(&s);
}

}  // namespace
