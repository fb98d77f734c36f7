#include "libnxformat/packet_pool.h"

#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxformat/nxio.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"

namespace {

constexpr size_t kMinClass = 1024;
constexpr int kClasses = sizeof(KRPacketPools::pools) / sizeof(KRPacketPools::pools[0]);
// Packet flag: the payload is shorter than the container said.
constexpr int PKT_FLAG_CORRUPT = 2;

int class_of(size_t bytes)
{
    int k = 0;
    while (k < kClasses && (kMinClass << k) < bytes)
        k++;
    return k;
}

}  // namespace

int kr_packet_pools_read(KRPacketPools *p, NXIOContext *s, NXPacket *pkt, int size)
{
    if (size < 0)
        return NXERROR(EINVAL);
    const size_t need = static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE;
    const int k = class_of(need);
    if (k >= kClasses || size == 0)
        return nx_get_packet(s, pkt, size);

    nx_packet_clear(pkt);
    pkt->pos = nxio_tell(s);
    if (!p->pools[k]) {
        p->pools[k] = nx_buffer_pool_init(kMinClass << k, nullptr);
        if (!p->pools[k])
            return NXERROR(ENOMEM);
    }
    pkt->buf = nx_buffer_pool_get(p->pools[k]);
    if (!pkt->buf)
        return NXERROR(ENOMEM);
    pkt->data = pkt->buf->data;
    const int ret = nxio_read(s, pkt->data, size);
    const int got = ret > 0 ? ret : 0;
    // A read cut short by an exit request is no damage in the file: the
    // part read is dropped and the request passed on.
    if (got < size && s->error == NXERROR_EXIT) {
        nx_packet_clear(pkt);
        return NXERROR_EXIT;
    }
    pkt->size = got;
    memset(pkt->data + got, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    if (got < size)
        pkt->flags |= PKT_FLAG_CORRUPT;
    if (!got) {
        nx_packet_clear(pkt);
        return ret;
    }
    return got;
}

void kr_packet_pools_uninit(KRPacketPools *p)
{
    for (NXBufferPool *&pool : p->pools)
        nx_buffer_pool_uninit(&pool);
}
