// Start of the CABAC decoding engine on a byte range.
#include "libnxcodec/cabac.h"

#include <cstdint>

#include "libnxutil/error.h"

int kr_init_cabac_decoder(KRCabacDecoder *c, const uint8_t *buf, int size)
{
    if (size < 0)
        size = 0;
    // A short slice must not make the start read beyond its data.
    auto byte_at = [&](int i) -> int { return i < size ? buf[i] : 0; };

    c->bytestream_start = c->bytestream = buf;
    c->bytestream_end = buf + size;

    c->low = (byte_at(0) << 18) + (byte_at(1) << 10);
    c->bytestream += 2;
    // Later loads are 16-bit loads from even addresses.
    if (!(reinterpret_cast<uintptr_t>(c->bytestream) & 1)) {
        c->low += 1 << 9;
    } else {
        c->low += (byte_at(2) << 2) + 2;
        c->bytestream++;
    }
    c->range = 0x1FE;
    if ((unsigned)c->low > 0x1FEu << 17)
        return NXERROR_INVALIDDATA;
    return 0;
}
