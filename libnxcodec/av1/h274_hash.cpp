// Decoded picture hashes (MD5, CRC, checksum) of a picture's planes
// compared with those of an SEI message.
#include <cstring>

#include "libnxcodec/av1/h274.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"

// Checks a decoded picture against the hash sent with it, one component at a time.
// kr_h274_picture_hash_start creates a context or switches an existing one to another hash type,
// and must run before the check, which refuses a context whose type differs from the hash
// record's. The MD5 state belongs to the context and is restarted for each component; CRC and
// checksum need no stored state. If the MD5 allocation fails, the context stays with the caller,
// who can start again or free it.
int kr_h274_picture_hash_start(KRH274HashContext **ctx, int type)
{
    if (!ctx || type < 0 || type > KR_H274_HASH_CHECKSUM)
        return NXERROR(EINVAL);
    KRH274HashContext *c = *ctx;
    if (!c) {
        c = static_cast<KRH274HashContext *>(nx_mallocz(sizeof(*c)));
        if (!c)
            return NXERROR(ENOMEM);
        c->type = type;
        *ctx = c;
    } else if (c->type != type) {
        // The MD5 state goes when the type moves away from MD5; the test below allocates it again
        // on a later switch back.
        if (c->type == KR_H274_HASH_MD5)
            nx_freep(&c->md5);
        c->type = type;
    }
    if (type == KR_H274_HASH_MD5 && !c->md5) {
        c->md5 = nx_md5_alloc();
        if (!c->md5)
            return NXERROR(ENOMEM);
    }
    return 0;
}

int kr_h274_picture_hash_check(KRH274HashContext *ctx, const KRH274PictureHash *hash,
                               const NXFrame *frame, int coded_width, int coded_height)
{
    if (!ctx || !hash || !frame || ctx->type != hash->hash_type)
        return NXERROR(EINVAL);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(static_cast<NXPixelFormat>(frame->format));
    if (!desc)
        return NXERROR(EINVAL);

    for (int i = 0; i < desc->nb_components && i < 3; i++) {
        const int w = i ? coded_width >> desc->log2_chroma_w : coded_width;
        const int h = i ? coded_height >> desc->log2_chroma_h : coded_height;
        const int step = desc->comp[i].step;
        // One-byte samples give w bytes and two-byte samples 2 * w, so padding at the end of a row
        // is not hashed.
        const size_t row_bytes = static_cast<size_t>(w) << (step - 1);
        const uint8_t *plane = frame->data[desc->comp[i].plane];
        const ptrdiff_t stride = frame->linesize[desc->comp[i].plane];
        switch (ctx->type) {
        case KR_H274_HASH_MD5: {
            uint8_t md5[16];
            nx_md5_init(ctx->md5);
            for (int y = 0; y < h; y++)
                nx_md5_update(ctx->md5, plane + y * stride, row_bytes);
            nx_md5_final(ctx->md5, md5);
            if (memcmp(md5, hash->md5[i], 16))
                return NXERROR_INVALIDDATA;
            break;
        }
        case KR_H274_HASH_CRC: {
            const NXCRC *table = nx_crc_get_table(NX_CRC_16_CCITT);
            uint32_t crc = 0x0F1D; // register 0x1D0F in the table's byte order
            for (int y = 0; y < h; y++)
                crc = nx_crc(table, crc, plane + y * stride, row_bytes);
            // Swaps the two bytes back to the order of the message: 0x3412 becomes 0x1234.
            const uint16_t v = static_cast<uint16_t>((crc & 0xFF) << 8 | (crc >> 8 & 0xFF));
            if (v != hash->crc[i])
                return NXERROR_INVALIDDATA;
            break;
        }
        case KR_H274_HASH_CHECKSUM: {
            uint32_t sum = 0;
            for (int y = 0; y < h; y++) {
                const uint8_t *row = plane + y * stride;
                for (int x = 0; x < w; x++) {
                    const uint32_t xy = static_cast<uint32_t>(x ^ y);
                    // The mask folds the position into one byte, so moved samples change the sum:
                    // x = 300, y = 5 gives 0x129, then 0x29 ^ 0x01 = 0x28.
                    const uint32_t mask = (xy & 0xFF) ^ (xy >> 8);
                    if (step == 1) {
                        sum += row[x] ^ mask;
                    } else {
                        const int at = x << (step - 1);
                        // Both bytes of a wide sample use the same mask; the sum wraps modulo
                        // 2^32.
                        sum += (row[at] ^ mask) + (row[at + 1] ^ mask);
                    }
                }
            }
            if (sum != hash->checksum[i])
                return NXERROR_INVALIDDATA;
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

// Accepts a null pointer or an empty context; the MD5 state is freed first because it is reached
// through the context.
void kr_h274_picture_hash_free(KRH274HashContext **ctx)
{
    if (!ctx || !*ctx)
        return;
    nx_freep(&(*ctx)->md5);
    nx_freep(ctx);
}
