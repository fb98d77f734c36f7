// What a held packet costs in memory, the one measure of every queue that
// is bounded by bytes (the muxer's interleaving, the probe, the seek hold).
#include <algorithm>

#include "libnxcodec/packet.h"
#include "libnxutil/buffer.h"

namespace {

// The most of its buffer past the payload a packet is charged: a pool's
// smallest class. A buffer larger still is a slab that many packets share
// (one read of many blocks), each holding its own part of it.
constexpr size_t kSlackMax = 1024;

} // namespace

int64_t kr_packet_held_bytes(const NXPacket *pkt)
{
    const size_t payload = static_cast<size_t>(std::max(pkt->size, 0));
    const size_t buffer = pkt->buf ? std::max(pkt->buf->size, payload) : payload;
    return static_cast<int64_t>(sizeof(KRPacketListEntry) + payload + std::min(buffer - payload, kSlackMax));
}
