// Pooled packet reads give the same packets as nx_get_packet, and a released
// payload buffer serves the next packet of its size class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/packet_pool.h"
#include "tests/libnxformat/mem_io.h"

namespace {

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

struct PacketPools : ::testing::Test {
    KRPacketPools pools = {};
    NXPacket *pooled = nx_packet_create();
    NXPacket *plain = nx_packet_create();
    ~PacketPools() override
    {
        nx_packet_destroy(&pooled);
        nx_packet_destroy(&plain);
        kr_packet_pools_uninit(&pools);
    }
};

// Sizes around the class edges, one beyond the largest class, and a read
// that runs past the end of the input.
TEST_F(PacketPools, SamePacketsAsAPlainRead)
{
    const std::vector<uint8_t> bytes = pattern(5 << 20);
    const struct {
        int64_t at;
        int size;
    } cases[] = {{0, 1},          {5, 1024 - NX_INPUT_BUFFER_PADDING_SIZE},
                 {9, 1025},       {100, 70000},
                 {3, 4 << 20},    {(5 << 20) - 300, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        MemFile a(bytes), b(bytes);
        nxio_seek(a.pb, c.at, SEEK_SET);
        nxio_seek(b.pb, c.at, SEEK_SET);
        // The pooled packet's buffer held a payload before: it must be reset.
        ASSERT_GE(kr_packet_pools_read(&pools, a.pb, pooled, 100), 0);
        nxio_seek(a.pb, c.at, SEEK_SET);
        const int got = kr_packet_pools_read(&pools, a.pb, pooled, c.size);
        const int want = nx_get_packet(b.pb, plain, c.size);
        ASSERT_EQ(got, want);
        ASSERT_EQ(pooled->size, plain->size);
        EXPECT_EQ(pooled->pos, plain->pos);
        EXPECT_EQ(pooled->flags, plain->flags);
        EXPECT_EQ(memcmp(pooled->data, plain->data, plain->size), 0);
        const std::vector<uint8_t> zeros(NX_INPUT_BUFFER_PADDING_SIZE, 0);
        EXPECT_EQ(memcmp(pooled->data + pooled->size, zeros.data(), zeros.size()), 0);
        EXPECT_EQ(nxio_tell(a.pb), nxio_tell(b.pb));
        nx_packet_clear(pooled);
        nx_packet_clear(plain);
    }
}

TEST_F(PacketPools, EndOfInputGivesNoPacket)
{
    MemFile a(pattern(10));
    nxio_seek(a.pb, 10, SEEK_SET);
    EXPECT_EQ(kr_packet_pools_read(&pools, a.pb, pooled, 50), NXERROR_EOF);
    EXPECT_EQ(pooled->size, 0);
    EXPECT_EQ(pooled->buf, nullptr);
}

TEST_F(PacketPools, ReleasedBufferServesTheNextPacketOfItsClass)
{
    MemFile a(pattern(100000));
    ASSERT_EQ(kr_packet_pools_read(&pools, a.pb, pooled, 3000), 3000);
    const uint8_t *first = pooled->data;
    nx_packet_clear(pooled);
    ASSERT_EQ(kr_packet_pools_read(&pools, a.pb, pooled, 2500), 2500);
    EXPECT_EQ(pooled->data, first);
    // A packet still held elsewhere keeps its buffer: the next one differs.
    NXPacket *held = nx_packet_clone(pooled);
    ASSERT_NE(held, nullptr);
    nx_packet_clear(pooled);
    ASSERT_EQ(kr_packet_pools_read(&pools, a.pb, pooled, 2600), 2600);
    EXPECT_NE(pooled->data, held->data);
    // Buffers may outlive the pools.
    kr_packet_pools_uninit(&pools);
    EXPECT_EQ(held->data[0], pattern(100000)[3000]);
    nx_packet_destroy(&held);
}

// An exit request that cuts the read short gives no packet and passes the
// request on, as nx_get_packet does.
TEST_F(PacketPools, ReadCutByAnExitRequestGivesNoPacket)
{
    MemFile a(pattern(10000)), b(pattern(10000));
    for (MemFile *f : {&a, &b}) {
        // After 1000 bytes the resource answers with the exit code, as an
        // interrupted protocol read does.
        f->pb->read_packet = [](void *opaque, uint8_t *buf, int size) {
            auto *m = static_cast<MemFile *>(opaque);
            if (m->pos >= 1000)
                return NXERROR_EXIT;
            return MemFile::read(opaque, buf, std::min(size, static_cast<int>(1000 - m->pos)));
        };
    }
    EXPECT_EQ(kr_packet_pools_read(&pools, a.pb, pooled, 3000), NXERROR_EXIT);
    EXPECT_EQ(nx_get_packet(b.pb, plain, 3000), NXERROR_EXIT);
    EXPECT_EQ(pooled->size, plain->size);
    EXPECT_EQ(pooled->buf, nullptr);
}

} // namespace
