// What a held packet costs in memory, the one measure of every queue that
// is bounded by bytes (the muxer's interleaving, the probe, the seek hold).
#include <algorithm>

#include "libnxcodec/packet.h"
#include "libnxutil/buffer.h"

int64_t kr_packet_held_bytes(const NXPacket *pkt)
{
    const size_t payload = static_cast<size_t>(std::max(pkt->size, 0));
    const size_t held = pkt->buf ? std::max(pkt->buf->size, payload) : payload;
    return static_cast<int64_t>(sizeof(KRPacketListEntry) + held);
}
