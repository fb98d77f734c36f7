// Packet payload buffers of a demuxer, reused from pools by size class: a
// packet read on the demuxing thread is mostly released on another (the
// muxer's), and going back to a pool costs neither thread a trip through
// the allocator.
#pragma once

#include <cstddef>

struct NXBufferPool;
struct NXIOContext;
struct NXPacket;

struct KRPacketPools {
    // Class k holds buffers of kr_packet_pool_min << k bytes.
    NXBufferPool *pools[13];
};

// Like nx_get_packet: the packet is cleared, then size bytes are read into
// it from s (a shorter read gives a shorter packet marked corrupt). Sizes
// beyond the largest class are read as nx_get_packet reads them.
int kr_packet_pools_read(KRPacketPools *p, NXIOContext *s, NXPacket *pkt, int size);

// Drops the pools; buffers still held elsewhere free themselves when released.
void kr_packet_pools_uninit(KRPacketPools *p);
