// Dynamic, packetised and counting buffers.
#include "libnxformat/nxio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Byte i is i * 13 + 1 modulo 256, so pattern(5) is 1, 14, 27, 40, 53. As 13 is odd, the values
// repeat after 256 bytes and not sooner, which makes a shifted or lost chunk show up. A shorter
// pattern is a prefix of a longer one, so separate calls can be compared with each other.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 13 + 1);
    return v;
}

TEST(DynBuf, CloseAddsPadding)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    const auto data = pattern(10);
    nxio_write(s, data.data(), 10);
    uint8_t *out = nullptr;
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 10);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out));
    // The 64 zero bytes at 10 to 73 lie behind the data and are not counted in the returned length
    // of 10.
    for (int i = 10; i < 74; i++)
        EXPECT_EQ(out[i], 0) << i;
    nx_free(out);
}

TEST(DynBuf, GrowsAcrossManyWriteouts)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    const auto data = pattern(100000);
    // 777 does not divide 100000: 128 full chunks make 99456 bytes and the last write carries the
    // remaining 544, so chunk edges fall at uneven offsets.
    for (size_t i = 0; i < data.size(); i += 777)
        nxio_write(s, data.data() + i, (int)std::min<size_t>(777, data.size() - i));
    uint8_t *peek = nullptr;
    EXPECT_EQ(nxio_get_dyn_buf(s, &peek), 100000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), peek));
    // Peeking leaves the buffer open, so this byte is appended at offset 100000. The peeked
    // pointer belongs to the context: it is compared before this write and is not freed here.
    nxio_w8(s, 0x42);
    uint8_t *out = nullptr;
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 100001);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out));
    EXPECT_EQ(out[100000], 0x42);
    nx_free(out);
}

TEST(DynBuf, GetBeforeAnyWriteoutServesIoBuffer)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    nxio_write(s, pattern(20).data(), 20);
    // Moving back to 5 must not shorten the content; the length below is still 20.
    nxio_seek(s, 5, SEEK_SET);
    uint8_t *peek = nullptr;
    EXPECT_EQ(nxio_get_dyn_buf(s, &peek), 20);
    // Twenty bytes still sit in the context's own buffer, and the call hands out that memory
    // itself instead of a copy.
    EXPECT_EQ(peek, s->buffer_start);
    krio_free_dyn_buf(&s);
    EXPECT_EQ(s, nullptr);
}

TEST(DynBuf, PacketisedRecords)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(krio_open_dyn_packet_buf(&s, 100), 0);
    const auto data = pattern(250);
    nxio_write(s, data.data(), 250);
    uint8_t *out = nullptr;
    // With a limit of 100, the 250 bytes split into records of 100, 100 and 50. Each gets a 4-byte
    // big-endian length in front: 250 + 3 * 4 = 262.
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 262);
    const uint8_t lengths[3][4] = {{0, 0, 0, 0x64}, {0, 0, 0, 0x64}, {0, 0, 0, 0x32}};
    const int sizes[3] = {100, 100, 50};
    const uint8_t *p = out;
    const uint8_t *src = data.data();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(memcmp(p, lengths[i], 4), 0) << i;
        EXPECT_EQ(memcmp(p + 4, src, sizes[i]), 0) << i;
        p += 4 + sizes[i];
        src += sizes[i];
    }
    nx_free(out);
    // A packet size of zero is refused when opening.
    EXPECT_EQ(krio_open_dyn_packet_buf(&s, 0), NXERROR(EINVAL));
}

TEST(DynBuf, SeekBackPatchesWithoutTruncating)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    nxio_wb32(s, 0);  // placeholder
    const auto body = pattern(5000);
    nxio_write(s, body.data(), 5000);
    // The position is 4 + 5000 = 5004, which is also the final size, as the rewrite of the first
    // four bytes adds nothing.
    const int64_t end = nxio_tell(s);
    ASSERT_EQ(nxio_seek(s, 0, SEEK_SET), 0);
    nxio_wb32(s, (unsigned)end);
    uint8_t *out = nullptr;
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 5004);
    // 5004 is 0x138C and is stored big-endian, so the last byte is 0x8C and the one before it
    // 0x13.
    EXPECT_EQ(out[3], (uint8_t)(5004 & 0xff));
    EXPECT_EQ(out[2], (uint8_t)(5004 >> 8));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), out + 4));
    for (int i = 5004; i < 5004 + 64; i++)
        EXPECT_EQ(out[i], 0) << i;
    nx_free(out);
}

TEST(DynBuf, SeekBackInsideIoBufferBeforeClose)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    nxio_write(s, pattern(30).data(), 30);
    nxio_seek(s, 2, SEEK_SET);
    nxio_w8(s, 0xEE);
    uint8_t *out = nullptr;
    // The position is 3 after the one-byte patch, yet the length is the furthest point written,
    // 30.
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 30);
    EXPECT_EQ(out[2], 0xEE);
    EXPECT_EQ(out[29], pattern(30)[29]);
    nx_free(out);
}

TEST(DynBuf, ResetEmptiesForReuse)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    nxio_write(s, pattern(3000).data(), 3000);
    krio_reset_dyn_buf(s);
    nxio_write(s, pattern(5).data(), 5);
    uint8_t *out = nullptr;
    // Had the reset kept the earlier bytes or the old position, the length would be above 5.
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 5);
    EXPECT_EQ(memcmp(out, pattern(5).data(), 5), 0);
    nx_free(out);

    ASSERT_EQ(krio_open_dyn_packet_buf(&s, 10), 0);
    nxio_write(s, pattern(15).data(), 15);
    krio_reset_dyn_buf(s);
    // The reset drops the content but keeps the packet limit, so the four bytes below become one
    // record of 4 + 4 = 8 bytes.
    EXPECT_EQ(s->max_packet_size, 10);
    nxio_write(s, pattern(4).data(), 4);
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 8);
    nx_free(out);
}

TEST(DynBuf, NullContextGivesNothing)
{
    // The pointer starts as a non-null dummy, so the null seen afterwards must have been stored by
    // the call.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(nxio_close_dyn_buf(nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(nxio_get_dyn_buf(nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(DynBuf, SeekRules)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    // The callbacks are called directly, without nxio_seek and the context's buffering in between,
    // so their own return codes are seen. On success seek gives 0, not the new position.
    EXPECT_EQ(s->seek(s->opaque, -1, SEEK_SET), NXERROR(EINVAL));
    // 1 << 31 is one above INT32_MAX, the first offset an int length cannot hold.
    EXPECT_EQ(s->seek(s->opaque, INT64_C(1) << 31, SEEK_SET), NXERROR(ERANGE));
    EXPECT_EQ(s->seek(s->opaque, 10, SEEK_SET), 0);
    // 10 plus 5 puts the position at 15, so the single byte lands at index 15 and the length
    // becomes 16.
    EXPECT_EQ(s->seek(s->opaque, 5, SEEK_CUR), 0);
    EXPECT_EQ(s->write_packet(s->opaque, pattern(1).data(), 1), 1);
    uint8_t *out = nullptr;
    // Bytes skipped by the seek are zero.
    ASSERT_EQ(nxio_close_dyn_buf(s, &out), 16);
    EXPECT_EQ(out[14], 0);
    EXPECT_EQ(out[15], pattern(1)[0]);
    nx_free(out);
}

TEST(DynBuf, WritePastIntMaxIsRefused)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&s), 0);
    ASSERT_EQ(s->seek(s->opaque, INT32_MAX - 1, SEEK_SET), 0);
    // The seek to INT32_MAX - 1 is accepted, but four more bytes would end past INT32_MAX, so the
    // write fails.
    EXPECT_EQ(s->write_packet(s->opaque, pattern(4).data(), 4), NXERROR(ERANGE));
    krio_free_dyn_buf(&s);
}

TEST(NullBuf, CountsWithoutStoring)
{
    NXIOContext *s = nullptr;
    ASSERT_EQ(krio_open_null_buf(&s), 0);
    const auto data = pattern(5000);
    nxio_write(s, data.data(), 5000);
    EXPECT_EQ(krio_close_null_buf(s), 5000);

    ASSERT_EQ(krio_open_null_buf(&s), 0);
    nxio_write(s, data.data(), 100);
    nxio_seek(s, 10, SEEK_SET);
    nxio_write(s, data.data(), 10);
    // Writing 10 bytes at offset 10 ends at 20, below the 100 already reached; the count is the
    // furthest end, not the sum of the writes.
    EXPECT_EQ(krio_close_null_buf(s), 100);
}

}  // namespace
