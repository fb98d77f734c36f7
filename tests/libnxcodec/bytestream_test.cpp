/*
 * Checks the bounded byte reader and writer on small fixed buffers: byte order, cursor movement
 * and what happens at the end of the buffer. The two sides treat a value that does not fit
 * differently. The reader returns 0 and moves to the end, while the writer stays where it is and
 * raises eof, which blocks later writes until a seek clears it. Buffer copies are clipped to the
 * space left instead of being refused whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxcodec/bytestream.h"

namespace {

// Each byte is its index plus one, so a wrong offset or byte order shows directly in the value
// read.
const uint8_t kData[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteStream, ReadsBothByteOrders)
{
    KRByteReader r;
    kr_byte_reader_init(&r, kData, sizeof(kData));
    EXPECT_EQ(kr_bytes_read_u8(&r), 0x01u);
    EXPECT_EQ(kr_bytes_read_le16(&r), 0x0302u);
    EXPECT_EQ(kr_bytes_read_be16(&r), 0x0405u);
    EXPECT_EQ(kr_bytes_tell(&r), 5);
    kr_bytes_seek(&r, 0);
    EXPECT_EQ(kr_bytes_read_le32(&r), 0x04030201u);
    EXPECT_EQ(kr_bytes_read_be32(&r), 0x05060708u);
    // From position 1 exactly eight bytes remain, so this read also covers a value that ends on
    // the last byte.
    kr_bytes_seek(&r, 1);
    EXPECT_EQ(kr_bytes_read_le64(&r), 0x0908070605040302ull);
    kr_bytes_seek(&r, 0);
    EXPECT_EQ(kr_bytes_read_be64(&r), 0x0102030405060708ull);
    EXPECT_EQ(kr_bytes_left(&r), 1);
}

// A read that does not fit returns 0 and parks the cursor at the end.
TEST(ByteStream, ShortReadsGiveZero)
{
    // Each pos leaves one byte too few for its read: a 32-bit read at 6 has only 3 of its 4 bytes.
    struct Case {
        int pos;
        // The lambdas capture nothing, so they convert to this pointer type and widen every result
        // to 64 bits.
        uint64_t (*read)(KRByteReader *);
    };
    const Case cases[] = {
        {9, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_u8(r); }},
        {8, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_le16(r); }},
        {8, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_be16(r); }},
        {6, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_le32(r); }},
        {6, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_be32(r); }},
        {2, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_le64(r); }},
        {2, [](KRByteReader *r) -> uint64_t { return kr_bytes_read_be64(r); }},
    };
    for (const Case &c : cases) {
        KRByteReader r;
        kr_byte_reader_init(&r, kData, sizeof(kData));
        kr_bytes_seek(&r, c.pos);
        EXPECT_EQ(c.read(&r), 0u) << c.pos;
        EXPECT_EQ(kr_bytes_left(&r), 0);
        EXPECT_EQ(c.read(&r), 0u);
    }
}

TEST(ByteStream, SeekClipsAndBufferReadsCopyWhatIsLeft)
{
    KRByteReader r;
    kr_byte_reader_init(&r, kData, sizeof(kData));
    kr_bytes_seek(&r, -5);
    EXPECT_EQ(kr_bytes_tell(&r), 0);
    kr_bytes_seek(&r, 100);
    EXPECT_EQ(kr_bytes_tell(&r), 9);
    kr_bytes_seek(&r, 6);
    uint8_t out[8] = {};
    // 9 - 6 = 3 bytes remain, so the return value is the count copied, not the count asked for.
    EXPECT_EQ(kr_bytes_read_buffer(&r, out, 8), 3);
    EXPECT_EQ(out[0], 0x07);
    EXPECT_EQ(out[2], 0x09);
    EXPECT_EQ(kr_bytes_left(&r), 0);
    EXPECT_EQ(kr_bytes_read_buffer(&r, out, 8), 0);

    // A null buffer of size 0 is a valid empty reader.
    KRByteReader empty;
    kr_byte_reader_init(&empty, nullptr, 0);
    EXPECT_EQ(kr_bytes_read_be32(&empty), 0u);
    EXPECT_EQ(kr_bytes_read_buffer(&empty, out, 4), 0);
}

TEST(ByteStream, WritesBothByteOrders)
{
    uint8_t buf[28] = {};
    KRByteWriter w;
    kr_byte_writer_init(&w, buf, sizeof(buf));
    kr_bytes_put_le16(&w, 0x0102);
    kr_bytes_put_be16(&w, 0x0102);
    kr_bytes_put_le32(&w, 0x01020304);
    kr_bytes_put_be32(&w, 0x01020304);
    kr_bytes_put_le64(&w, 0x0102030405060708ull);
    kr_bytes_put_be64(&w, 0x0102030405060708ull);
    EXPECT_EQ(kr_bytes_tell_p(&w), 28);
    // Filling the buffer exactly does not raise eof; it takes a write that does not fit.
    EXPECT_EQ(w.eof, 0);
    const uint8_t want[28] = {0x02, 0x01, 0x01, 0x02, 0x04, 0x03, 0x02, 0x01,
                              0x01, 0x02, 0x03, 0x04, 0x08, 0x07, 0x06, 0x05,
                              0x04, 0x03, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04,
                              0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 28), std::vector<uint8_t>(want, want + 28));
}

TEST(ByteStream, WritesPastTheEndAreDroppedUntilSeekInside)
{
    uint8_t buf[7] = {};
    KRByteWriter w;
    kr_byte_writer_init(&w, buf, sizeof(buf));
    kr_bytes_put_be32(&w, 0xAABBCCDD);
    kr_bytes_put_be32(&w, 0x11223344); // 3 bytes left: nothing written
    EXPECT_EQ(w.eof, 1);
    EXPECT_EQ(kr_bytes_tell_p(&w), 4);
    EXPECT_EQ(buf[4], 0);
    kr_bytes_put_be16(&w, 0x5566); // would fit, but eof is sticky
    EXPECT_EQ(kr_bytes_tell_p(&w), 4);
    EXPECT_EQ(buf[4], 0);

    // A seek beyond the end is clipped to 7 but raises eof, whereas the seek to exactly 7 further
    // down leaves it clear.
    kr_bytes_seek_p(&w, 100);
    EXPECT_EQ(w.eof, 1);
    EXPECT_EQ(kr_bytes_tell_p(&w), 7);
    kr_bytes_seek_p(&w, 2);
    EXPECT_EQ(w.eof, 0);
    kr_bytes_put_le16(&w, 0x5566);
    EXPECT_EQ(buf[2], 0x66);
    EXPECT_EQ(buf[3], 0x55);

    kr_bytes_seek_p(&w, 7);
    EXPECT_EQ(w.eof, 0);
    kr_bytes_put_le16(&w, 1);
    EXPECT_EQ(w.eof, 1);
    // Moving back from 7 by 4 gives 3 and clears eof; the next move, 3 - 10, is clipped to 0.
    kr_bytes_seek_back_p(&w, 4);
    EXPECT_EQ(w.eof, 0);
    EXPECT_EQ(kr_bytes_tell_p(&w), 3);
    kr_bytes_seek_back_p(&w, 10);
    EXPECT_EQ(kr_bytes_tell_p(&w), 0);
}

TEST(ByteStream, BufferWriteIsClipped)
{
    const uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t buf[8] = {};
    KRByteWriter w;
    kr_byte_writer_init(&w, buf, sizeof(buf));
    kr_bytes_put_le16(&w, 0);
    // Two of the eight bytes are used, so six are copied and buf[7] receives src[5], which is 6.
    // The cut copy raises eof.
    EXPECT_EQ(kr_bytes_put_buffer(&w, src, 10), 6);
    EXPECT_EQ(w.eof, 1);
    EXPECT_EQ(buf[7], 6);
    EXPECT_EQ(kr_bytes_put_buffer(&w, src, 0), 0);
    kr_bytes_seek_p(&w, 0);
    EXPECT_EQ(kr_bytes_put_buffer(&w, src, 8), 8);
    EXPECT_EQ(w.eof, 0);
    EXPECT_EQ(kr_bytes_put_buffer(&w, src, 1), 0);
    EXPECT_EQ(w.eof, 1);
}

// EXPECT_DEATH runs its statement in a child process and matches the message on stderr, so the
// abort does not end the test run.
TEST(ByteStreamDeathTest, NegativeSizeIsAProgrammingError)
{
    KRByteReader r;
    EXPECT_DEATH(kr_byte_reader_init(&r, kData, -1), "Assertion buf_size >= 0 failed");
    uint8_t buf[1];
    KRByteWriter w;
    EXPECT_DEATH(kr_byte_writer_init(&w, buf, -1), "Assertion buf_size >= 0 failed");
}

} // namespace
