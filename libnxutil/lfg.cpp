/*
 * Seeds the ring that nx_lfg_get steps through and turns its outputs into normal pairs. One of the
 * two seeding functions has to run before the first draw. One chains MD5 digests of the seed, the
 * other chains CRC-32 values over slices of the data, so equal input gives an equal sequence.
 */
#include "libnxutil/lfg.h"

#include <cmath>
#include <cstring>

#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/md5.h"

namespace {

uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

void nx_lfg_init(NXLFG *c, uint32_t seed)
{
    uint8_t block[16] = {};
    // Words 0 to 7 are written by the first eight outputs before any output
    // reads them.
    for (int k = 8; k < 64; k += 4) {
        for (int i = 0; i < 4; i++)
            block[i] = (uint8_t)(seed >> (8 * i));
        // Bytes 5 to 15 still hold the previous digest, which chains the rounds.
        block[4] = (uint8_t)k;
        uint8_t digest[16];
        nx_md5_sum(digest, block, sizeof(block));
        memcpy(block, digest, sizeof(block));
        for (int i = 0; i < 4; i++)
            c->state[k + i] = load_le32(digest + 4 * i);
    }
    c->index = 0;
}

int nx_lfg_init_from_data(NXLFG *c, const uint8_t *data, uint32_t length)
{
    // 64 * length must fit in 32 bits.
    if (length > 33554431)
        return NXERROR(EINVAL);
    const NXCRC *crc = nx_crc_get_table(NX_CRC_32_IEEE);
    c->index = 0;
    uint32_t value = 1;
    uint32_t start = 0;
    for (uint32_t s = 0; s < 64; s++) {
        // Below 64 bytes some slices are empty and repeat the last value; empty data leaves 1 in
        // every word.
        const uint32_t end = (s + 1) * length / 64;
        if (end > start)
            value = nx_crc(crc, value, data + start, end - start);
        c->state[s] = value;
        start = end;
    }
    return 0;
}

void nx_bmg_get(NXLFG *lfg, double out[2])
{
    double x1, x2, w;
    // Points outside the unit circle are redrawn, so the number of outputs used varies.
    do {
        // The double nearest to 2 / 4294967295 maps outputs onto [-1, 1].
        x1 = nx_lfg_get(lfg) * 4.656612874161595e-10 - 1;
        x2 = nx_lfg_get(lfg) * 4.656612874161595e-10 - 1;
        w = x1 * x1 + x2 * x2;
    } while (w >= 1.0);
    w = sqrt((-2 * log(w)) / w);
    out[0] = x1 * w;
    out[1] = x2 * w;
}
