// Buffered byte I/O over callbacks and memory: reading, writing, seeking,
// checksums and buffer management.
#include "libnxformat/nxio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// An in-memory resource behind read, write and seek callbacks.
struct MemResource {
    std::vector<uint8_t> data;
    size_t pos = 0;
    int max_chunk = 1 << 30;  // largest piece one read callback delivers
    int seeks = 0;
    int reads = 0;
    int write_error = 0;      // returned by every write when nonzero
    std::vector<int> write_sizes;

    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *r = static_cast<MemResource *>(opaque);
        r->reads++;
        if (r->pos >= r->data.size())
            return NXERROR_EOF;
        const int n = (int)std::min<size_t>({(size_t)size, (size_t)r->max_chunk,
                                             r->data.size() - r->pos});
        memcpy(buf, r->data.data() + r->pos, n);
        r->pos += n;
        return n;
    }
    static int write(void *opaque, const uint8_t *buf, int size)
    {
        auto *r = static_cast<MemResource *>(opaque);
        if (r->write_error)
            return r->write_error;
        r->write_sizes.push_back(size);
        if (r->pos + size > r->data.size())
            r->data.resize(r->pos + size);
        memcpy(r->data.data() + r->pos, buf, size);
        r->pos += size;
        return size;
    }
    static int write_pair(void *opaque, const uint8_t *a, int a_size, const uint8_t *b,
                          int b_size)
    {
        auto *r = static_cast<MemResource *>(opaque);
        r->pair_sizes.push_back({a_size, b_size});
        write(opaque, a, a_size);
        r->write_sizes.pop_back();
        write(opaque, b, b_size);
        r->write_sizes.pop_back();
        return a_size + b_size;
    }
    std::vector<std::pair<int, int>> pair_sizes;
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *r = static_cast<MemResource *>(opaque);
        if (whence == NXSEEK_SIZE)
            return (int64_t)r->data.size();
        if (whence == SEEK_CUR)
            offset += (int64_t)r->pos;
        else if (whence == SEEK_END)
            offset += (int64_t)r->data.size();
        if (offset < 0)
            return NXERROR(EINVAL);
        r->seeks++;
        r->pos = (size_t)offset;
        return offset;
    }
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 7 + (i >> 8));
    return v;
}

struct CtxDeleter {
    void operator()(NXIOContext *s) const
    {
        nx_free(s->buffer_start);
        krio_context_free(&s);
    }
};
using CtxPtr = std::unique_ptr<NXIOContext, CtxDeleter>;

CtxPtr make_reader(MemResource &r, int buffer_size, bool seekable)
{
    auto *buf = static_cast<uint8_t *>(nx_malloc(buffer_size));
    return CtxPtr(nxio_alloc_context(buf, buffer_size, 0, &r, MemResource::read, nullptr,
                                     seekable ? MemResource::seek : nullptr));
}

CtxPtr make_writer(MemResource &r, int buffer_size, bool seekable = true)
{
    auto *buf = static_cast<uint8_t *>(nx_malloc(buffer_size));
    return CtxPtr(nxio_alloc_context(buf, buffer_size, 1, &r, nullptr, MemResource::write,
                                     seekable ? MemResource::seek : nullptr));
}

TEST(NxioRead, ReadsWholeResourceThroughSmallFills)
{
    MemResource r;
    r.data = pattern(100000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, true);
    std::vector<uint8_t> out(100000);
    int got = 0;
    while (got < 100000) {
        const int n = nxio_read(s.get(), out.data() + got, 3000);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(out, r.data);
    EXPECT_EQ(nxio_read(s.get(), out.data(), 10), NXERROR_EOF);
    EXPECT_TRUE(nxio_feof(s.get()));
    EXPECT_EQ(s->bytes_read, 100000);
    EXPECT_EQ(nxio_tell(s.get()), 100000);
}

TEST(NxioRead, LargeReadBypassesBuffer)
{
    MemResource r;
    r.data = pattern(50000);
    auto s = make_reader(r, 1024, true);
    std::vector<uint8_t> out(50000);
    EXPECT_EQ(nxio_read(s.get(), out.data(), 50000), 50000);
    EXPECT_EQ(r.reads, 1);
    EXPECT_EQ(out, r.data);
    EXPECT_EQ(s->cursor, s->buffer_start);
    EXPECT_EQ(nxio_tell(s.get()), 50000);
}

TEST(NxioRead, R8ReturnsZeroAtEndAndFeofTells)
{
    const uint8_t bytes[] = {0x11, 0x22};
    NXIOContext s;
    krio_init_read_context(&s, bytes, 2);
    EXPECT_EQ(nxio_r8(&s), 0x11);
    EXPECT_EQ(nxio_r8(&s), 0x22);
    EXPECT_FALSE(nxio_feof(&s));
    EXPECT_EQ(nxio_r8(&s), 0);
    EXPECT_TRUE(nxio_feof(&s));
}

TEST(NxioRead, ReadSizeAndPartial)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    NXIOContext s;
    uint8_t out[8];
    krio_init_read_context(&s, bytes, 5);
    EXPECT_EQ(krio_read_size(&s, out, 3), 3);
    EXPECT_EQ(krio_read_size(&s, out, 3), NXERROR_INVALIDDATA);

    krio_init_read_context(&s, bytes, 5);
    EXPECT_EQ(nxio_read_partial(&s, out, -1), NXERROR(EINVAL));
    EXPECT_EQ(nxio_read_partial(&s, out, 8), 5);
    EXPECT_EQ(nxio_read_partial(&s, out, 8), NXERROR_EOF);
}

TEST(NxioRead, ReadIndirectPointsIntoBufferWhenPossible)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    NXIOContext s;
    krio_init_read_context(&s, bytes, 5);
    uint8_t scratch[8];
    const uint8_t *data = nullptr;
    EXPECT_EQ(krio_read_indirect(&s, scratch, 3, &data), 3);
    EXPECT_EQ(data, bytes);
    EXPECT_EQ(krio_read_indirect(&s, scratch, 4, &data), 2);
    EXPECT_EQ(data, scratch);
    EXPECT_EQ(scratch[0], 4);
}

int zero_reader(void *opaque, uint8_t *, int)
{
    ++*static_cast<int *>(opaque);
    return 0;
}

TEST(NxioRead, CallbackReturningNothingEndsAsEndOfFile)
{
    int calls = 0;
    auto *buf = static_cast<uint8_t *>(nx_malloc(64));
    CtxPtr s(nxio_alloc_context(buf, 64, 0, &calls, zero_reader, nullptr, nullptr));
    uint8_t out[16];
    EXPECT_EQ(nxio_read(s.get(), out, 16), NXERROR_EOF);
    EXPECT_EQ(nxio_r8(s.get()), 0);
    EXPECT_TRUE(nxio_feof(s.get()));
    EXPECT_EQ(nxio_skip(s.get(), 100), NXERROR_EOF);
    EXPECT_LT(calls, 10);
}

int failing_reader(void *, uint8_t *, int) { return NXERROR(EIO); }

TEST(NxioRead, CallbackErrorIsStickyAndReturned)
{
    auto *buf = static_cast<uint8_t *>(nx_malloc(64));
    CtxPtr s(nxio_alloc_context(buf, 64, 0, nullptr, failing_reader, nullptr, nullptr));
    uint8_t out[4];
    EXPECT_EQ(nxio_read(s.get(), out, 4), NXERROR(EIO));
    EXPECT_EQ(s->error, NXERROR(EIO));
    EXPECT_TRUE(s->eof_reached);
    EXPECT_EQ(nxio_read(s.get(), out, 4), NXERROR(EIO));
}

TEST(NxioRead, ReadToBprint)
{
    const char text[] = "hello world";
    NXIOContext s;
    krio_init_read_context(&s, reinterpret_cast<const uint8_t *>(text), 11);
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    EXPECT_EQ(nxio_read_to_bprint(&s, &bp, 5), 0);
    EXPECT_STREQ(bp.str, "hello");
    EXPECT_EQ(nxio_read_to_bprint(&s, &bp, 100), 0);
    EXPECT_STREQ(bp.str, "hello world");
    nx_bprint_finalize(&bp, nullptr);
}

TEST(NxioSeek, ZeroRelativeChangesNothing)
{
    const uint8_t bytes[] = {1, 2, 3};
    NXIOContext s;
    krio_init_read_context(&s, bytes, 3);
    nxio_skip(&s, 3);
    nxio_r8(&s);
    ASSERT_TRUE(s.eof_reached);
    NXIOContext before = s;
    EXPECT_EQ(nxio_seek(&s, 0, SEEK_CUR), 3);
    EXPECT_EQ(memcmp(&before, &s, sizeof(s)), 0);
}

TEST(NxioSeek, BadArguments)
{
    MemResource r;
    r.data = pattern(1000);
    auto s = make_reader(r, 256, true);
    EXPECT_EQ(nxio_seek(nullptr, 0, SEEK_SET), NXERROR(EINVAL));
    EXPECT_EQ(nxio_seek(s.get(), 10, SEEK_END), NXERROR(EINVAL));
    EXPECT_EQ(nxio_seek(s.get(), -1, SEEK_SET), NXERROR(EINVAL));
    EXPECT_EQ(nxio_seek(s.get(), 5, SEEK_SET | NXSEEK_FORCE), 5);
    EXPECT_EQ(nxio_seek(s.get(), INT64_MAX, SEEK_CUR), NXERROR(EINVAL));
    // The size is still found through the seek callback.
    EXPECT_EQ(nxio_size(s.get()), 1000);

    NXIOContext m;
    const uint8_t bytes[] = {1};
    krio_init_read_context(&m, bytes, 1);
    EXPECT_EQ(nxio_seek(&m, 0, NXSEEK_SIZE), NXERROR(ENOSYS));
    EXPECT_EQ(nxio_size(&m), NXERROR(ENOSYS));
}

TEST(NxioSeek, InsideBufferNeedsNoSeekCallback)
{
    MemResource r;
    r.data = pattern(1000);
    auto s = make_reader(r, 4096, true);
    EXPECT_EQ(nxio_r8(s.get()), r.data[0]);
    EXPECT_EQ(nxio_seek(s.get(), 500, SEEK_SET), 500);
    EXPECT_EQ(nxio_r8(s.get()), r.data[500]);
    EXPECT_EQ(nxio_seek(s.get(), 2, SEEK_SET), 2);
    EXPECT_EQ(nxio_r8(s.get()), r.data[2]);
    EXPECT_EQ(r.seeks, 0);
}

TEST(NxioSeek, ForwardOnNonSeekableReadsThrough)
{
    MemResource r;
    r.data = pattern(300000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, false);
    EXPECT_EQ(s->seekable, 0);
    EXPECT_EQ(nxio_seek(s.get(), 250000, SEEK_SET), 250000);
    EXPECT_EQ(nxio_r8(s.get()), r.data[250000]);
    EXPECT_EQ(nxio_tell(s.get()), 250001);
    // Before the buffer and no seek callback: a broken pipe.
    EXPECT_EQ(nxio_seek(s.get(), 10, SEEK_SET), NXERROR(EPIPE));
    EXPECT_EQ(nxio_seek(s.get(), 400000, SEEK_SET), NXERROR_EOF);
}

TEST(NxioSeek, ShortForwardReadsLongForwardSeeks)
{
    MemResource r;
    r.data = pattern(1 << 20);
    auto s = make_reader(r, 4096, true);
    nxio_r8(s.get());
    EXPECT_EQ(nxio_seek(s.get(), 20000, SEEK_SET), 20000);
    EXPECT_EQ(r.seeks, 0);
    EXPECT_EQ(nxio_r8(s.get()), r.data[20000]);
    EXPECT_EQ(nxio_seek(s.get(), 500000, SEEK_SET), 500000);
    EXPECT_EQ(r.seeks, 1);
    EXPECT_EQ(nxio_r8(s.get()), r.data[500000]);
    EXPECT_EQ(s->seek_count, 1);
}

TEST(NxioSeek, ShortBackwardRefillsFromEarlierPosition)
{
    MemResource r;
    r.data = pattern(100000);
    auto s = make_reader(r, 1000, true);
    r.max_chunk = 1000;
    // Buffer holds [10000, 11000) after this.
    ASSERT_EQ(nxio_seek(s.get(), 10000, SEEK_SET), 10000);
    nxio_r8(s.get());
    ASSERT_EQ(s->pos, 11000);
    // 100 bytes before the buffer start: less than half of it.
    EXPECT_EQ(nxio_seek(s.get(), 9900, SEEK_SET), 9900);
    EXPECT_EQ(r.data.size(), 100000u);
    EXPECT_EQ(s->pos - (s->data_end - s->buffer_start), 9500);
    EXPECT_EQ(nxio_r8(s.get()), r.data[9900]);
    const int seeks = r.seeks;
    EXPECT_EQ(nxio_seek(s.get(), 9600, SEEK_SET), 9600);
    EXPECT_EQ(r.seeks, seeks);
    EXPECT_EQ(nxio_r8(s.get()), r.data[9600]);
}

TEST(NxioSeek, SeekCallbackErrorLeavesBufferAlone)
{
    MemResource r;
    r.data = pattern(10000);
    auto s = make_reader(r, 1000, true);
    s->seek = [](void *, int64_t, int) -> int64_t { return NXERROR(EIO); };
    nxio_r8(s.get());
    const NXIOContext before = *s;
    EXPECT_EQ(nxio_seek(s.get(), 900000, SEEK_SET), NXERROR(EIO));
    EXPECT_EQ(s->buffer_start, before.buffer_start);
    EXPECT_EQ(s->cursor, before.cursor);
    EXPECT_EQ(s->data_end, before.data_end);
    EXPECT_EQ(s->pos, before.pos);
    EXPECT_EQ(nxio_r8(s.get()), r.data[1]);
}

TEST(NxioWrite, BufferedWritesAndFlush)
{
    MemResource r;
    auto s = make_writer(r, 16);
    const auto data = pattern(100);
    nxio_write(s.get(), data.data(), 100);
    nxio_w8(s.get(), 0xAB);
    krio_fill(s.get(), 0xCD, 20);
    nxio_write(s.get(), data.data(), 0);
    nxio_flush(s.get());
    ASSERT_EQ(r.data.size(), 121u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.data.begin()));
    EXPECT_EQ(r.data[100], 0xAB);
    EXPECT_EQ(r.data[120], 0xCD);
    EXPECT_EQ(s->bytes_written, 121);
    EXPECT_EQ(nxio_tell(s.get()), 121);
    EXPECT_EQ(nxio_size(s.get()), 121);
    for (int n : r.write_sizes)
        EXPECT_LE(n, 16);
}

TEST(NxioWrite, SeekBackInsideBufferThenFlushKeepsBoth)
{
    MemResource r;
    auto s = make_writer(r, 64);
    const uint8_t body[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    nxio_write(s.get(), body, 10);
    EXPECT_EQ(nxio_seek(s.get(), 2, SEEK_SET), 2);
    nxio_w8(s.get(), 0xEE);
    nxio_flush(s.get());
    ASSERT_EQ(r.data.size(), 10u);
    EXPECT_EQ(r.data[2], 0xEE);
    EXPECT_EQ(r.data[9], 10);
    // The logical position stays right after the patched byte.
    EXPECT_EQ(nxio_tell(s.get()), 3);
    nxio_w8(s.get(), 0xFF);
    nxio_flush(s.get());
    EXPECT_EQ(r.data[3], 0xFF);
    EXPECT_EQ(r.data.size(), 10u);
}

TEST(NxioWrite, FailedWriteKeepsCountingPosition)
{
    MemResource r;
    auto s = make_writer(r, 8);
    nxio_write(s.get(), pattern(8).data(), 8);
    r.write_error = NXERROR(ENOSPC);
    nxio_write(s.get(), pattern(8).data(), 8);
    nxio_flush(s.get());
    EXPECT_EQ(s->error, NXERROR(ENOSPC));
    EXPECT_EQ(nxio_tell(s.get()), 16);
    EXPECT_EQ(nxio_size(s.get()), 8);
    r.write_error = 0;
    nxio_write(s.get(), pattern(8).data(), 8);
    nxio_flush(s.get());
    EXPECT_EQ(r.data.size(), 8u);  // no callback once the error is set
}

TEST(NxioWrite, DirectWritesGoStraightOut)
{
    MemResource r;
    auto s = make_writer(r, 16);
    s->direct = 1;
    nxio_w8(s.get(), 1);
    nxio_write(s.get(), pattern(40).data(), 40);
    ASSERT_EQ(r.write_sizes.size(), 2u);
    EXPECT_EQ(r.write_sizes[0], 1);
    EXPECT_EQ(r.write_sizes[1], 40);
}

// A sink that writes pairs: payload-sized data leaves with the bytes the
// buffer holds in one write-out of at most a buffer's size, small writes
// still gather, and a pending seek back keeps the buffered way.
TEST(NxioWrite, PayloadsLeaveWithTheBufferedBytes)
{
    MemResource r;
    auto s = make_writer(r, 65536);
    s->write_pair = MemResource::write_pair;
    const auto data = pattern(300000);
    std::vector<uint8_t> want;
    auto put = [&](size_t from, size_t n) {
        nxio_write(s.get(), data.data() + from, (int)n);
        want.insert(want.end(), data.begin() + from, data.begin() + from + n);
    };
    put(0, 100);
    put(100, 40000);   // 100 held + 40000
    put(0, 10);
    put(10, 200000);   // 10 held + 65526, 2 x 65536 out of an empty buffer, rest kept
    put(0, 1000);      // below the payload size: copied in
    ASSERT_EQ(r.pair_sizes.size(), 2u);
    EXPECT_EQ(r.pair_sizes[0], std::make_pair(100, 40000));
    EXPECT_EQ(r.pair_sizes[1], std::make_pair(10, 65526));
    EXPECT_EQ(r.write_sizes, (std::vector<int>{65536, 65536}));
    nxio_write(s.get(), data.data(), 50);
    EXPECT_EQ(nxio_seek(s.get(), -20, SEEK_CUR), (int64_t)want.size() + 30);
    want.insert(want.end(), data.begin(), data.begin() + 30);
    put(0, 40000);     // over the end of what the buffer holds: no pair
    nxio_flush(s.get());
    EXPECT_EQ(r.pair_sizes.size(), 2u);
    EXPECT_EQ(nxio_tell(s.get()), (int64_t)want.size());
    EXPECT_EQ(r.data, want);
}

TEST(NxioWrite, FixedMemoryWriterResetsOnFlush)
{
    uint8_t mem[4];
    NXIOContext s;
    krio_init_write_context(&s, mem, 4);
    nxio_wb32(&s, 0x01020304);
    EXPECT_EQ(s.cursor, mem);
    EXPECT_EQ(mem[0], 1);
    EXPECT_EQ(mem[3], 4);
    // A whole block at once still lands in the caller's memory.
    const uint8_t block[4] = {9, 8, 7, 6};
    nxio_write(&s, block, 4);
    EXPECT_EQ(memcmp(mem, block, 4), 0);
}

struct TypedSink {
    std::vector<std::pair<int, int>> calls;  // (type, size)
    static int write(void *opaque, const uint8_t *, int size, int type, int64_t)
    {
        static_cast<TypedSink *>(opaque)->calls.push_back({type, size});
        return size;
    }
};

TEST(NxioWrite, MarkersSplitTypedWriteouts)
{
    TypedSink sink;
    auto *buf = static_cast<uint8_t *>(nx_malloc(1024));
    CtxPtr s(nxio_alloc_context(buf, 1024, 1, &sink, nullptr, nullptr, nullptr));
    s->write_typed_packet = TypedSink::write;
    nxio_write_marker(s.get(), 0, NXIO_DATA_MARKER_HEADER);
    nxio_write(s.get(), pattern(10).data(), 10);
    nxio_write_marker(s.get(), 0, NXIO_DATA_MARKER_HEADER);  // merges
    nxio_write(s.get(), pattern(5).data(), 5);
    nxio_write_marker(s.get(), 100, NXIO_DATA_MARKER_SYNC_POINT);
    nxio_write(s.get(), pattern(7).data(), 7);
    nxio_write_marker(s.get(), 200, NXIO_DATA_MARKER_UNKNOWN);  // ignored after sync
    nxio_write(s.get(), pattern(3).data(), 3);
    nxio_write_marker(s.get(), 300, NXIO_DATA_MARKER_TRAILER);
    nxio_write(s.get(), pattern(2).data(), 2);
    nxio_flush(s.get());
    const std::vector<std::pair<int, int>> expected = {
        {NXIO_DATA_MARKER_HEADER, 15},
        {NXIO_DATA_MARKER_SYNC_POINT, 10},
        {NXIO_DATA_MARKER_TRAILER, 2},
    };
    EXPECT_EQ(sink.calls, expected);
}

TEST(NxioWrite, FlushPointHonoursMinimumPacketSize)
{
    MemResource r;
    auto s = make_writer(r, 1024);
    s->min_packet_size = 100;
    nxio_write(s.get(), pattern(50).data(), 50);
    nxio_write_marker(s.get(), 0, NXIO_DATA_MARKER_FLUSH_POINT);
    EXPECT_TRUE(r.write_sizes.empty());
    nxio_write(s.get(), pattern(50).data(), 50);
    nxio_write_marker(s.get(), 0, NXIO_DATA_MARKER_FLUSH_POINT);
    EXPECT_EQ(r.write_sizes, std::vector<int>{100});
}

TEST(NxioChecksum, CrcWhileReadingMatchesDirectCrc)
{
    MemResource r;
    r.data = pattern(20000);
    r.max_chunk = 333;
    auto s = make_reader(r, 1024, true);
    krio_init_checksum(s.get(), krio_crc32le_update, 0xffffffff);
    std::vector<uint8_t> out(15000);
    ASSERT_EQ(nxio_read(s.get(), out.data(), 15000), 15000);
    const unsigned long expected =
        nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), 0xffffffff, r.data.data(), 15000);
    EXPECT_EQ(krio_get_checksum(s.get()), expected);
    EXPECT_EQ(s->update_checksum, nullptr);
}

TEST(NxioChecksum, CrcWhileWriting)
{
    MemResource r;
    auto s = make_writer(r, 64);
    krio_init_checksum(s.get(), krio_crc32_update, 0);
    const auto data = pattern(1000);
    nxio_write(s.get(), data.data(), 1000);
    const unsigned long expected =
        nx_crc(nx_crc_get_table(NX_CRC_32_IEEE), 0, data.data(), 1000);
    EXPECT_EQ(krio_get_checksum(s.get()), expected);
    krio_init_checksum(s.get(), krio_crc16le_update, 0);
    nxio_write(s.get(), data.data(), 10);
    EXPECT_EQ(krio_get_checksum(s.get()),
              nx_crc(nx_crc_get_table(NX_CRC_16_ANSI_LE), 0, data.data(), 10));
}

TEST(NxioBuffer, EnsureSeekbackOnPipe)
{
    MemResource r;
    r.data = pattern(200000);
    r.max_chunk = 4096;
    auto s = make_reader(r, 4096, false);
    nxio_r8(s.get());
    ASSERT_EQ(krio_ensure_seekback(s.get(), 100000), 0);
    std::vector<uint8_t> out(100000);
    ASSERT_EQ(nxio_read(s.get(), out.data(), 100000), 100000);
    EXPECT_EQ(nxio_seek(s.get(), 1, SEEK_SET), 1);
    EXPECT_EQ(nxio_r8(s.get()), r.data[1]);
    EXPECT_EQ(krio_ensure_seekback(s.get(), INT64_C(1) << 40), NXERROR(EINVAL));
}

TEST(NxioBuffer, EnlargedBufferShrinksBackAtNextRestart)
{
    MemResource r;
    r.data = pattern(400000);
    auto s = make_reader(r, 4096, false);
    nxio_r8(s.get());
    ASSERT_EQ(krio_ensure_seekback(s.get(), 100000), 0);
    EXPECT_GT(s->buffer_size, 100000);
    std::vector<uint8_t> out(300000);
    for (size_t got = 0; got < out.size(); got += 1000)
        ASSERT_EQ(nxio_read(s.get(), out.data() + got, 1000), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin() + 1));
    EXPECT_EQ(s->buffer_size, 4096);
}

// Reads n bytes, step bytes a call, noting the largest buffer seen.
void read_in_steps(NXIOContext *s, std::vector<uint8_t> &out, size_t n, int step, int *largest = nullptr)
{
    const size_t start = out.size();
    out.resize(start + n);
    for (size_t got = 0; got < n;) {
        const int want = (int)std::min<size_t>(step, n - got);
        ASSERT_EQ(nxio_read(s, out.data() + start + got, want), want);
        got += want;
        if (largest)
            *largest = std::max(*largest, s->buffer_size);
    }
}

// Reading on from offset to the end gives the resource's bytes.
void expect_reads_on_from(NXIOContext *s, const MemResource &r, int64_t offset)
{
    ASSERT_EQ(nxio_seek(s, offset, SEEK_SET), offset);
    std::vector<uint8_t> rest(r.data.size() - offset);
    ASSERT_EQ(nxio_read(s, rest.data(), (int)rest.size()), (int)rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), r.data.begin() + offset));
}

// A hold on a reader that cannot seek keeps the bytes from its start
// through small refills and reads larger than the buffer alike, so that
// the reader can come back to it; the bytes before it are dropped.
TEST(NxioHold, KeepsTheBytesFromItsStartOnAPipe)
{
    MemResource r;
    r.data = pattern(300000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    read_in_steps(s.get(), out, 5000, 1000);
    ASSERT_EQ(krio_hold_from(s.get(), 4500, 1 << 20), 0);
    EXPECT_EQ(krio_hold_start(s.get()), 4500);
    read_in_steps(s.get(), out, 20 * 777, 777);
    read_in_steps(s.get(), out, 100000, 100000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
    EXPECT_LT(nxio_seek(s.get(), 4499, SEEK_SET), 0);
    expect_reads_on_from(s.get(), r, 4500);
    // Still held at the end.
    expect_reads_on_from(s.get(), r, 4500);
}

// A hold moved forward lets go of the bytes before its new start.
TEST(NxioHold, MovedForwardDropsWhatLiesBefore)
{
    MemResource r;
    r.data = pattern(300000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    ASSERT_EQ(krio_hold_from(s.get(), 0, 1 << 20), 0);
    read_in_steps(s.get(), out, 50000, 1000);
    ASSERT_EQ(nxio_seek(s.get(), 10, SEEK_SET), 10);
    ASSERT_EQ(nxio_seek(s.get(), 50000, SEEK_SET), 50000);
    ASSERT_EQ(krio_hold_from(s.get(), 40000, 1 << 20), 0);
    read_in_steps(s.get(), out, 200000, 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
    EXPECT_LT(nxio_seek(s.get(), 39999, SEEK_SET), 0);
    expect_reads_on_from(s.get(), r, 40000);
}

// Past its cap the hold lapses: the buffer never grows beyond it and a
// refill, the bytes go on in order, the start can no longer be come back
// to, and the buffer goes back to its size.
// A pipe of 200,000 bytes read 100 in, then held from there with a cap of
// 20,000 bytes; what was read in *out.
CtxPtr capped_hold(MemResource &r, std::vector<uint8_t> *out)
{
    r.data = pattern(200000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, false);
    s->max_packet_size = 4096;
    read_in_steps(s.get(), *out, 100, 100);
    EXPECT_EQ(krio_hold_from(s.get(), 100, 20000), 0);
    return s;
}

TEST(NxioHold, LapsesAtItsCap)
{
    MemResource r;
    std::vector<uint8_t> out;
    auto s = capped_hold(r, &out);
    int largest = 0;
    read_in_steps(s.get(), out, 15000, 1000, &largest);
    EXPECT_EQ(krio_hold_start(s.get()), 100);
    EXPECT_EQ(nxio_seek(s.get(), 100, SEEK_SET), 100);
    ASSERT_EQ(nxio_seek(s.get(), 15100, SEEK_SET), 15100);
    read_in_steps(s.get(), out, 100000, 1000, &largest);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
    EXPECT_LE(largest, 20000 + 4096);
    EXPECT_GT(largest, 15000);
    EXPECT_EQ(krio_hold_start(s.get()), -1);
    EXPECT_LT(nxio_seek(s.get(), 100, SEEK_SET), 0);
    EXPECT_EQ(s->buffer_size, 4096);
    expect_reads_on_from(s.get(), r, nxio_tell(s.get()));
}

// A hold given a fallback moves there rather than lapse at its cap: the
// bytes from the fallback on stay to come back to, those before it go, and
// the buffer stays within the cap. A fallback that cannot keep its bytes
// within the cap, or that lies before the hold's start, is no help: the
// hold lapses as without one.
struct FallbackCase {
    int64_t fallback;
    bool kept;
};

TEST(NxioHold, FallsBackRatherThanLapseAtItsCap)
{
    const FallbackCase cases[] = {{15000, true}, {9000, false}, {50, false}};
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.fallback);
        MemResource r;
        std::vector<uint8_t> out;
        auto s = capped_hold(r, &out);
        krio_hold_fallback(s.get(), c.fallback);
        int largest = 0;
        read_in_steps(s.get(), out, 30000, 1000, &largest);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
        EXPECT_LE(largest, 20000 + 4096 + 1000);
        if (!c.kept) {
            EXPECT_EQ(krio_hold_start(s.get()), -1);
            EXPECT_LT(nxio_seek(s.get(), 100, SEEK_SET), 0);
            continue;
        }
        EXPECT_EQ(krio_hold_start(s.get()), c.fallback);
        EXPECT_LT(nxio_seek(s.get(), c.fallback - 1, SEEK_SET), 0);
        expect_reads_on_from(s.get(), r, c.fallback);
    }
}

// Released, the hold keeps its bytes for a seek back until reading passes
// the buffer's end, and the buffer grown for it then goes back to its size.
TEST(NxioHold, ReleasedGivesItsBufferBackOnceReadPast)
{
    MemResource r;
    r.data = pattern(1000000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    ASSERT_EQ(krio_hold_from(s.get(), 0, 1 << 20), 0);
    read_in_steps(s.get(), out, 200000, 1000);
    EXPECT_GT(s->buffer_size, 200000);
    krio_release_hold(s.get());
    EXPECT_EQ(krio_hold_start(s.get()), -1);
    ASSERT_EQ(nxio_seek(s.get(), 0, SEEK_SET), 0);
    out.clear();
    read_in_steps(s.get(), out, 800000, 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
    EXPECT_EQ(s->buffer_size, 4096);
    EXPECT_LT(nxio_seek(s.get(), 0, SEEK_SET), 0);
    expect_reads_on_from(s.get(), r, nxio_tell(s.get()));
}

// Released after a seek back, a hold of many MiB gives back what is read
// of it as reading goes on: what the reader makes of the bytes (the
// packets a seek keeps) and the bytes are never both held whole. Each byte
// is moved a bounded number of times, and a short look back still works.
TEST(NxioHold, ReleasedLargeHoldGivesBackWhatIsReadOfIt)
{
    constexpr int kHeld = 12 << 20;
    MemResource r;
    r.data = pattern(kHeld + (1 << 20));
    r.max_chunk = 65536;
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    ASSERT_EQ(krio_hold_from(s.get(), 0, 16 << 20), 0);
    read_in_steps(s.get(), out, kHeld, 65536);
    const int64_t held_size = s->buffer_size;
    EXPECT_GE(held_size, kHeld);
    ASSERT_EQ(nxio_seek(s.get(), 0, SEEK_SET), 0);
    krio_release_hold(s.get());
    const int64_t moved_before = s->bytes_kept_moved;
    out.clear();
    for (int read = 0; read < kHeld; read += 100000) {
        read_in_steps(s.get(), out, std::min(100000, kHeld - read), 100000);
        const int64_t ahead = s->data_end - s->cursor;
        EXPECT_LE(s->buffer_size, 2 * ahead + (3 << 20)) << "at " << nxio_tell(s.get());
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
    EXPECT_LE(s->bytes_kept_moved - moved_before, kHeld);
    const int64_t here = nxio_tell(s.get());
    ASSERT_EQ(nxio_seek(s.get(), here - 100000, SEEK_SET), here - 100000);
    expect_reads_on_from(s.get(), r, here - 100000);
}

// What is given back keeps a seek-back promised meanwhile: read on from a
// promise of 8 MiB, the reader comes back to where it was.
TEST(NxioHold, GivingBackKeepsTheSeekBackPromised)
{
    MemResource r;
    r.data = pattern(48 << 20);
    r.max_chunk = 65536;
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    ASSERT_EQ(krio_hold_from(s.get(), 0, 64 << 20), 0);
    read_in_steps(s.get(), out, 40 << 20, 65536);
    ASSERT_EQ(nxio_seek(s.get(), 20 << 20, SEEK_SET), 20 << 20);
    krio_release_hold(s.get());
    ASSERT_EQ(krio_ensure_seekback(s.get(), 8 << 20), 0);
    out.clear();
    read_in_steps(s.get(), out, 6 << 20, 65536);
    ASSERT_EQ(nxio_seek(s.get(), 20 << 20, SEEK_SET), 20 << 20);
    expect_reads_on_from(s.get(), r, 20 << 20);
}

// A hold cannot start at a byte already dropped, nor on a writer; a seek
// that leaves the buffer of a seekable reader ends it.
TEST(NxioHold, RefusedWhereItCannotHoldAndEndedByASeekAway)
{
    MemResource r;
    r.data = pattern(100000);
    r.max_chunk = 1000;
    auto pipe = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    read_in_steps(pipe.get(), out, 10000, 1000);
    EXPECT_EQ(krio_hold_from(pipe.get(), 0, 1 << 20), NXERROR(ESPIPE));
    EXPECT_EQ(krio_hold_start(pipe.get()), -1);

    MemResource w;
    auto writer = make_writer(w, 64);
    EXPECT_EQ(krio_hold_from(writer.get(), 0, 1 << 20), NXERROR(EINVAL));

    MemResource f;
    f.data = pattern(100000);
    auto file = make_reader(f, 4096, true);
    nxio_r8(file.get());
    ASSERT_EQ(krio_hold_from(file.get(), 0, 1 << 20), 0);
    ASSERT_EQ(nxio_seek(file.get(), 90000, SEEK_SET), 90000);
    EXPECT_EQ(krio_hold_start(file.get()), -1);
    expect_reads_on_from(file.get(), f, 0);
}

// A seek-back guarantee asked for while a hold stands keeps the held bytes
// before the cursor as well.
TEST(NxioHold, EnsureSeekbackKeepsTheHeldBytes)
{
    MemResource r;
    r.data = pattern(200000);
    r.max_chunk = 1000;
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out;
    read_in_steps(s.get(), out, 100, 100);
    ASSERT_EQ(krio_hold_from(s.get(), 100, 1 << 20), 0);
    read_in_steps(s.get(), out, 3000, 1000);
    ASSERT_EQ(krio_ensure_seekback(s.get(), 100000), 0);
    read_in_steps(s.get(), out, 100000, 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin()));
    ASSERT_EQ(nxio_seek(s.get(), 3100, SEEK_SET), 3100);
    expect_reads_on_from(s.get(), r, 100);
}

// A scan that asks for a few KiB of look-back before each step of 4 KiB
// (as the look for a box through a pipe does), under a hold: the hold
// keeps its bytes to its cap and lapses there, the buffer grows by
// doubling, and the bytes moved to keep what is held stay a bounded share
// of those read, whether or not the scan outlasts the hold.
TEST(NxioHold, LookBackEveryStepCostsTheBytesRead)
{
    struct Case {
        const char *name;
        size_t size;
        int64_t cap;
        bool lapses;
    };
    const Case cases[] = {
        {"past the cap", 8 << 20, 1 << 20, true},
        {"within the cap", 900000, 1 << 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemResource r;
        r.data = pattern(c.size);
        r.max_chunk = 32768;
        auto s = make_reader(r, 32768, false);
        ASSERT_EQ(krio_hold(s.get(), 0, c.cap), 0);
        constexpr int kStep = 4096;
        std::vector<uint8_t> buf(kStep + 16);
        int largest = 0;
        for (int64_t at = 0; at + kStep + 16 <= static_cast<int64_t>(c.size); at += kStep) {
            ASSERT_EQ(krio_ensure_seekback(s.get(), kStep + 16), 0);
            ASSERT_EQ(nxio_read(s.get(), buf.data(), kStep + 16), kStep + 16);
            ASSERT_TRUE(std::equal(buf.begin(), buf.end(), r.data.begin() + at)) << at;
            ASSERT_EQ(nxio_seek(s.get(), at + kStep, SEEK_SET), at + kStep);
            largest = std::max(largest, s->buffer_size);
        }
        const int64_t read = static_cast<int64_t>(c.size);
        EXPECT_LE(largest, c.cap + 2 * 32768 + kStep);
        EXPECT_LE(s->bytes_kept_moved, 3 * std::min(read, c.cap) + read / 4) << s->bytes_kept_moved;
        EXPECT_LE(s->buffers_grown, 16 + static_cast<int>(read / (16 << 10))) << s->buffers_grown;
        if (c.lapses) {
            EXPECT_EQ(krio_hold_start(s.get()), -1);
            EXPECT_LT(nxio_seek(s.get(), 0, SEEK_SET), 0);
        } else {
            EXPECT_EQ(krio_hold_start(s.get()), 0);
            expect_reads_on_from(s.get(), r, 0);
        }
    }
}

TEST(NxioBuffer, GrowBufferKeepsPendingData)
{
    MemResource r;
    r.data = pattern(1000);
    auto s = make_reader(r, 64, true);
    nxio_r8(s.get());
    ASSERT_EQ(krio_grow_buffer(s.get(), 4096), 0);
    EXPECT_EQ(s->buffer_size, 4096);
    std::vector<uint8_t> out(999);
    ASSERT_EQ(nxio_read(s.get(), out.data(), 999), 999);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin() + 1));

    MemResource w;
    auto t = make_writer(w, 8);
    nxio_write(t.get(), pattern(6).data(), 6);
    nxio_seek(t.get(), 2, SEEK_SET);
    ASSERT_EQ(krio_grow_buffer(t.get(), 64), 0);
    nxio_flush(t.get());
    EXPECT_EQ(w.data, pattern(6));
}

TEST(NxioBuffer, LimitTruncatesToKnownSize)
{
    MemResource r;
    r.data = pattern(1000);
    auto s = make_reader(r, 256, true);
    LogCapture log;
    EXPECT_EQ(krio_limit(s.get(), 500), 500);
    nxio_seek(s.get(), 800, SEEK_SET);
    EXPECT_EQ(krio_limit(s.get(), 500), 200);
    EXPECT_TRUE(log.contains("Truncating packet of size 500 to 200\n"));
    EXPECT_EQ(krio_limit(s.get(), 1), 1);
    nxio_seek(s.get(), 1000, SEEK_SET);
    log.clear();
    EXPECT_EQ(krio_limit(s.get(), 50), 1);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_DEBUG);
}

TEST(NxioBuffer, RewindWithProbeData)
{
    MemResource r;
    r.data = pattern(10000);
    auto s = make_reader(r, 1024, false);
    // A prober read the first 2048 bytes already; the context is past them.
    std::vector<uint8_t> probe(2048);
    ASSERT_EQ(nxio_read(s.get(), probe.data(), 2048), 2048);
    auto *pb = static_cast<uint8_t *>(nx_malloc(2048));
    memcpy(pb, probe.data(), 2048);
    ASSERT_EQ(krio_rewind_with_probe_data(s.get(), &pb, 2048), 0);
    EXPECT_EQ(pb, nullptr);
    EXPECT_EQ(nxio_tell(s.get()), 0);
    std::vector<uint8_t> out(10000);
    ASSERT_EQ(nxio_read(s.get(), out.data(), 10000), 10000);
    EXPECT_EQ(out, r.data);
}

TEST(NxioBuffer, RewindWithProbeDataRefusesGapsAndWriters)
{
    MemResource r;
    r.data = pattern(10000);
    auto s = make_reader(r, 1024, true);
    nxio_seek(s.get(), 5000, SEEK_SET);
    nxio_r8(s.get());
    auto *pb = static_cast<uint8_t *>(nx_malloc(100));
    EXPECT_EQ(krio_rewind_with_probe_data(s.get(), &pb, 100), NXERROR(EINVAL));
    EXPECT_EQ(pb, nullptr);

    MemResource w;
    auto t = make_writer(w, 16);
    pb = static_cast<uint8_t *>(nx_malloc(100));
    EXPECT_EQ(krio_rewind_with_probe_data(t.get(), &pb, 100), NXERROR(EINVAL));
    EXPECT_EQ(pb, nullptr);
}

// Reads that jump between regions of a resource, through kept windows,
// deliver the resource's bytes, whatever the mix of seeks and read sizes.
TEST(NxioWindows, ReadsMatchTheResourceAcrossRegionSwitches)
{
    struct Case {
        const char *name;
        int buffer_size;
        int max_chunk;
        int regions;       // hot regions jumped between; 0: anywhere
        int max_read;
    };
    const Case cases[] = {
        {"two regions, small reads", 4096, 1 << 30, 2, 300},
        {"more regions than windows", 4096, 1 << 30, 6, 300},
        {"short fills from the resource", 4096, 700, 3, 2000},
        {"reads larger than the buffer", 1024, 1 << 30, 2, 5000},
        {"anywhere", 2048, 1 << 30, 0, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemResource r;
        r.data.resize(300000);
        for (size_t i = 0; i < r.data.size(); i++)
            r.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        r.max_chunk = c.max_chunk;
        auto s = make_reader(r, c.buffer_size, true);
        ASSERT_EQ(krio_keep_read_windows(s.get()), 0);
        const int64_t size = static_cast<int64_t>(r.data.size());
        std::vector<int64_t> next(c.regions);
        for (int i = 0; i < c.regions; i++)
            next[i] = size * i / c.regions + 37 * i;
        uint32_t x = 12345;
        auto rnd = [&x](uint32_t n) { return ((x = x * 1664525u + 1013904223u) >> 8) % n; };
        std::vector<uint8_t> out(c.max_read);
        for (int op = 0; op < 3000; op++) {
            int64_t at;
            int k = -1;
            if (c.regions) {
                k = static_cast<int>(rnd(c.regions));
                at = next[k];
                // Now and then a step back inside the region.
                if (rnd(8) == 0)
                    at = std::max<int64_t>(0, at - rnd(3000));
            } else {
                at = rnd(static_cast<uint32_t>(size + 100));
            }
            const int want = 1 + rnd(c.max_read);
            ASSERT_EQ(nxio_seek(s.get(), at, SEEK_SET), at) << "op " << op;
            const int got = nxio_read(s.get(), out.data(), want);
            const int64_t expect = std::min<int64_t>(want, size - at);
            if (expect <= 0) {
                ASSERT_EQ(got, NXERROR_EOF) << "op " << op;
                continue;
            }
            ASSERT_EQ(got, expect) << "op " << op << " at " << at;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, r.data.begin() + at))
                << "op " << op << " at " << at;
            ASSERT_EQ(nxio_tell(s.get()), at + got);
            if (k >= 0)
                next[k] = at + got < size ? at + got : size * k / c.regions;
            if (op % 500 == 0) {
                ASSERT_EQ(nxio_size(s.get()), size);
            }
        }
    }
}

// Two tracks stored far apart, read in turn: after the first visit of
// each, the resource is neither sought nor read again until a region's
// buffer is used up.
TEST(NxioWindows, AlternatingRegionsReuseTheirBuffers)
{
    MemResource r;
    r.data = pattern(1 << 20);
    auto s = make_reader(r, 4096, true);
    ASSERT_EQ(krio_keep_read_windows(s.get()), 0);
    uint8_t b[50];
    for (int i = 0; i < 40; i++) {
        for (int64_t base : {int64_t{1000}, int64_t{600000}}) {
            ASSERT_EQ(nxio_seek(s.get(), base + 50 * i, SEEK_SET), base + 50 * i);
            ASSERT_EQ(nxio_read(s.get(), b, 50), 50);
            ASSERT_EQ(b[49], r.data[base + 50 * i + 49]);
        }
    }
    EXPECT_EQ(r.seeks, 1);
    EXPECT_EQ(r.reads, 2);
    // The first region's buffer runs out: the resource goes back there.
    ASSERT_EQ(nxio_seek(s.get(), 1000 + 4096, SEEK_SET), 1000 + 4096);
    EXPECT_EQ(nxio_r8(s.get()), r.data[1000 + 4096]);
    EXPECT_EQ(r.seeks, 2);
    EXPECT_EQ(r.reads, 3);
    EXPECT_EQ(r.pos, 1000u + 4096 + 4096);
}

// A hold on an input read forward only: whatever mix of small reads, reads
// larger than the buffer, skips forward and seek-back requests carries the
// reading on, the bytes from the hold's start are still there to seek back
// to, and every byte read is the resource's.
TEST(NxioHold, KeepsItsBytesWhateverTheReadsAre)
{
    struct Case {
        const char *name;
        int max_read;
        int max_skip;
        bool seekbacks;   // krio_ensure_seekback asked now and then
        bool past_buffer; // each read larger than the buffer
    };
    const Case cases[] = {
        {"small reads", 300, 0, false, false},
        {"reads larger than the buffer", 1000, 0, false, true},
        {"skips forward", 500, 30000, false, false},
        {"seek-back requests", 2000, 5000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemResource r;
        r.data = pattern(400000);
        r.max_chunk = 3000;
        auto s = make_reader(r, 4096, false);
        std::vector<uint8_t> out(400000);
        ASSERT_EQ(nxio_read(s.get(), out.data(), 100), 100);
        ASSERT_EQ(krio_hold(s.get(), 50, 1 << 20), 50);
        uint32_t x = 99;
        auto rnd = [&x](uint32_t n) { return ((x = x * 1664525u + 1013904223u) >> 8) % n; };
        while (nxio_tell(s.get()) < 350000) {
            const int64_t at = nxio_tell(s.get());
            if (c.max_skip && rnd(4) == 0) {
                const int64_t to = at + 1 + rnd(c.max_skip);
                ASSERT_EQ(nxio_seek(s.get(), to, SEEK_SET), to);
                continue;
            }
            if (c.seekbacks && rnd(4) == 0) {
                ASSERT_EQ(krio_ensure_seekback(s.get(), 1 + rnd(10000)), 0);
            }
            const int want = 1 + static_cast<int>(rnd(c.max_read)) +
                             (c.past_buffer ? 2 * s->buffer_size : 0);
            if (at + want > 400000)
                break;
            ASSERT_EQ(nxio_read(s.get(), out.data(), want), want);
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, r.data.begin() + at)) << at;
        }
        EXPECT_LE(krio_buffered_from(s.get()), 50);
        const int64_t end = nxio_tell(s.get());
        ASSERT_EQ(nxio_seek(s.get(), 50, SEEK_SET), 50);
        std::vector<uint8_t> again(end - 50);
        ASSERT_EQ(nxio_read(s.get(), again.data(), static_cast<int>(again.size())),
                  static_cast<int>(again.size()));
        EXPECT_TRUE(std::equal(again.begin(), again.end(), r.data.begin() + 50));
        // The resource was read once.
        EXPECT_LE(r.pos, static_cast<size_t>(end) + 32768);
    }
}

// Moved on, the hold lets the bytes before its new start go: they are not
// kept in memory, and a seek back to them fails as without a hold.
TEST(NxioHold, MovedOnLetsEarlierBytesGo)
{
    MemResource r;
    r.data = pattern(1 << 20);
    auto s = make_reader(r, 4096, false);
    std::vector<uint8_t> out(1000);
    ASSERT_EQ(krio_hold(s.get(), 0, 1 << 20), 0);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(nxio_read(s.get(), out.data(), 1000), 1000);
    ASSERT_EQ(krio_hold(s.get(), 250000, 1 << 20), 250000);
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(nxio_read(s.get(), out.data(), 1000), 1000);
    EXPECT_GT(krio_buffered_from(s.get()), 200000);
    EXPECT_LE(s->buffer_size, 4 * (900000 - 250000));
    EXPECT_LT(nxio_seek(s.get(), 1000, SEEK_SET), 0);
    ASSERT_EQ(nxio_seek(s.get(), 250000, SEEK_SET), 250000);
    ASSERT_EQ(nxio_read(s.get(), out.data(), 1000), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.data.begin() + 250000));
}

// Past its cap the hold ends by itself: reading goes on, the buffer
// shrinks back, and the bytes before are gone.
TEST(NxioHold, EndsAtItsCap)
{
    MemResource r;
    r.data = pattern(400000);
    auto s = make_reader(r, 4096, false);
    ASSERT_EQ(krio_hold(s.get(), 0, 100000), 0);
    std::vector<uint8_t> out(1000);
    for (int64_t at = 0; at < 300000; at += 1000) {
        ASSERT_EQ(nxio_read(s.get(), out.data(), 1000), 1000);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), r.data.begin() + at)) << at;
    }
    EXPECT_EQ(krio_hold_start(s.get()), -1);
    EXPECT_EQ(s->buffer_size, 4096);
    EXPECT_LT(nxio_seek(s.get(), 0, SEEK_SET), 0);
}

// Released, the hold keeps what it held until reading passes the buffer's
// end; an input that seeks has no hold.
TEST(NxioHold, ReleasedBytesStayUntilReadPast)
{
    MemResource r;
    r.data = pattern(400000);
    auto s = make_reader(r, 4096, false);
    ASSERT_EQ(krio_hold(s.get(), 0, 1 << 20), 0);
    std::vector<uint8_t> out(100000);
    ASSERT_EQ(nxio_read(s.get(), out.data(), 100000), 100000);
    krio_release_hold(s.get());
    ASSERT_EQ(nxio_seek(s.get(), 10, SEEK_SET), 10);
    std::vector<uint8_t> rest(300000);
    ASSERT_EQ(nxio_read(s.get(), rest.data(), 300000), 300000);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), r.data.begin() + 10));
    EXPECT_LT(nxio_seek(s.get(), 10, SEEK_SET), 0);

    MemResource f;
    f.data = pattern(1000);
    auto t = make_reader(f, 4096, true);
    EXPECT_EQ(krio_hold(t.get(), 0, 1 << 20), NXERROR(EINVAL));
}

TEST(NxioTime, SeekTimeAndPauseWithoutCallbacks)
{
    MemResource r;
    auto s = make_reader(r, 64, true);
    EXPECT_EQ(nxio_seek_time(s.get(), 0, 0, 0), NXERROR(ENOSYS));
    EXPECT_EQ(nxio_pause(s.get(), 1), NXERROR(ENOSYS));
}

}  // namespace
