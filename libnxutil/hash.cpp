/*
 * Finds a digest or checksum algorithm by name in a fixed table and routes later operations to it
 * through a switch on the row number kept in the context. A caller allocates, initialises, updates
 * as often as needed, calls one of the finals and at last frees the context. Digest families keep
 * their progress in a separately allocated record, while CRC32 and adler32 keep a running value in
 * the context itself. The binary, hex and base64 finals go through the plain final into a local
 * buffer of the largest digest size, then cut, pad or encode it.
 */
#include "libnxutil/hash.h"

#include <cstdio>
#include <cstring>

#include "libnxutil/adler32.h"
#include "libnxutil/base64.h"
#include "libnxutil/error.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/murmur3.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/ripemd.h"
#include "libnxutil/sha.h"
#include "libnxutil/sha512.h"

namespace {

// The values index kHashes and kBits, so the three must keep one order. The types that need an
// allocated record must also stay before CRC32, because nx_hash_alloc tests for that with a
// comparison.
enum HashType {
    MD5,
    MURMUR3,
    RIPEMD128,
    RIPEMD160,
    RIPEMD256,
    RIPEMD320,
    SHA160,
    SHA224,
    SHA256,
    SHA512_224,
    SHA512_256,
    SHA384,
    SHA512,
    CRC32,
    ADLER32,
    NUM_HASHES,
};

// The longest name, such as SHA512/224, takes 10 characters, which with the terminator fits the 12
// bytes.
struct HashRow {
    char name[12];
    int32_t size;
};

constexpr HashRow kHashes[NUM_HASHES] = {
    {"MD5", 16},        {"murmur3", 16},    {"RIPEMD128", 16}, {"RIPEMD160", 20},
    {"RIPEMD256", 32},  {"RIPEMD320", 40},  {"SHA160", 20},    {"SHA224", 28},
    {"SHA256", 32},     {"SHA512/224", 28}, {"SHA512/256", 32}, {"SHA384", 48},
    {"SHA512", 64},     {"CRC32", 4},       {"adler32", 4},
};

// Bits passed to the init of the families with several widths.
int family_bits(int type)
{
    // Zero marks the algorithms whose init takes no width.
    static constexpr int kBits[NUM_HASHES] = {0, 0, 128, 160, 256, 320, 160, 224, 256,
                                              224, 256, 384, 512, 0, 0};
    return kBits[type];
}

// Most significant byte first on any host: 0x12345678 is stored as 12 34 56 78.
void store_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (24 - 8 * i));
}

}  // namespace

const char *nx_hash_names(int i)
{
    // The null past the last row lets a caller list the names by counting up from 0 until it gets
    // null.
    if (i < 0 || i >= NUM_HASHES)
        return nullptr;
    return kHashes[i].name;
}

int nx_hash_alloc(NXHashContext **ctx, const char *name)
{
    *ctx = nullptr;
    int type = 0;
    while (type < NUM_HASHES && nx_strcasecmp(name, kHashes[type].name))
        type++;
    if (type == NUM_HASHES)
        return NXERROR(EINVAL);
    // The zeroed block leaves state null for CRC32 and adler32, which the check below and
    // nx_hash_freep rely on.
    NXHashContext *res = static_cast<NXHashContext *>(nx_mallocz(sizeof(*res)));
    if (!res)
        return NXERROR(ENOMEM);
    res->type = type;
    switch (type) {
    case MD5: res->state = nx_md5_alloc(); break;
    case MURMUR3: res->state = nx_murmur3_alloc(); break;
    case RIPEMD128: case RIPEMD160: case RIPEMD256: case RIPEMD320:
        res->state = nx_ripemd_alloc();
        break;
    case SHA160: case SHA224: case SHA256: res->state = nx_sha_alloc(); break;
    case SHA512_224: case SHA512_256: case SHA384: case SHA512:
        res->state = nx_sha512_alloc();
        break;
    case CRC32: res->crctab = nx_crc_get_table(NX_CRC_32_IEEE_LE); break;
    default: break;
    }
    // Types from CRC32 on have no record, so a null state is a failure just for those before it.
    // The caller's pointer is still null at this point.
    if (type < CRC32 && !res->state) {
        nx_free(res);
        return NXERROR(ENOMEM);
    }
    *ctx = res;
    return 0;
}

const char *nx_hash_get_name(const NXHashContext *ctx)
{
    return kHashes[ctx->type].name;
}

int nx_hash_get_size(const NXHashContext *ctx)
{
    return kHashes[ctx->type].size;
}

void nx_hash_init(NXHashContext *ctx)
{
    const int bits = family_bits(ctx->type);
    switch (ctx->type) {
    case MD5: nx_md5_init(static_cast<NXMD5 *>(ctx->state)); break;
    case MURMUR3: nx_murmur3_init(static_cast<NXMurmur3 *>(ctx->state)); break;
    case RIPEMD128: case RIPEMD160: case RIPEMD256: case RIPEMD320:
        nx_ripemd_init(static_cast<NXRIPEMD *>(ctx->state), bits);
        break;
    case SHA160: case SHA224: case SHA256:
        nx_sha_init(static_cast<NXSHA *>(ctx->state), bits);
        break;
    case SHA512_224: case SHA512_256: case SHA384: case SHA512:
        nx_sha512_init(static_cast<NXSHA512 *>(ctx->state), bits);
        break;
    // Starting from all ones pairs with the complement in nx_hash_final; with no data the two
    // cancel and the result is 00 00 00 00.
    case CRC32: ctx->crc = UINT32_MAX; break;
    // Adler-32 starts at 1, so an empty message gives 00 00 00 01.
    case ADLER32: ctx->crc = 1; break;
    default: break;
    }
}

void nx_hash_update(NXHashContext *ctx, const uint8_t *src, uint64_t len)
{
    // An empty block changes nothing, and src is not looked at, so it may be null when len is 0.
    if (!len)
        return;
    switch (ctx->type) {
    case MD5: nx_md5_update(static_cast<NXMD5 *>(ctx->state), src, len); break;
    case MURMUR3: nx_murmur3_update(static_cast<NXMurmur3 *>(ctx->state), src, len); break;
    case RIPEMD128: case RIPEMD160: case RIPEMD256: case RIPEMD320:
        nx_ripemd_update(static_cast<NXRIPEMD *>(ctx->state), src, len);
        break;
    case SHA160: case SHA224: case SHA256:
        nx_sha_update(static_cast<NXSHA *>(ctx->state), src, len);
        break;
    case SHA512_224: case SHA512_256: case SHA384: case SHA512:
        nx_sha512_update(static_cast<NXSHA512 *>(ctx->state), src, len);
        break;
    case CRC32: ctx->crc = nx_crc(ctx->crctab, ctx->crc, src, len); break;
    case ADLER32: ctx->crc = nx_adler32_update(ctx->crc, src, len); break;
    default: break;
    }
}

void nx_hash_final(NXHashContext *ctx, uint8_t *dst)
{
    switch (ctx->type) {
    case MD5: nx_md5_final(static_cast<NXMD5 *>(ctx->state), dst); break;
    case MURMUR3: nx_murmur3_final(static_cast<NXMurmur3 *>(ctx->state), dst); break;
    case RIPEMD128: case RIPEMD160: case RIPEMD256: case RIPEMD320:
        nx_ripemd_final(static_cast<NXRIPEMD *>(ctx->state), dst);
        break;
    case SHA160: case SHA224: case SHA256:
        nx_sha_final(static_cast<NXSHA *>(ctx->state), dst);
        break;
    case SHA512_224: case SHA512_256: case SHA384: case SHA512:
        nx_sha512_final(static_cast<NXSHA512 *>(ctx->state), dst);
        break;
    case CRC32: store_be32(dst, ~ctx->crc); break;
    case ADLER32: store_be32(dst, ctx->crc); break;
    default: break;
    }
}

void nx_hash_final_bin(NXHashContext *ctx, uint8_t *dst, uint32_t size)
{
    uint8_t buf[NX_HASH_MAX_SIZE];
    const uint32_t n = (uint32_t)nx_hash_get_size(ctx);
    // The plain final writes the whole digest whatever size is, so it must not go straight to dst.
    // For MD5, a size of 20 gives 16 digest bytes and 4 zeros, and a size of 10 gives the first 10
    // bytes.
    nx_hash_final(ctx, buf);
    memcpy(dst, buf, size < n ? size : n);
    if (size > n)
        memset(dst + n, 0, size - n);
}

void nx_hash_final_hex(NXHashContext *ctx, char *dst, int size)
{
    uint8_t buf[NX_HASH_MAX_SIZE];
    const int n = nx_hash_get_size(ctx);
    nx_hash_final(ctx, buf);
    // Rounding down keeps each write inside dst, and snprintf cuts the last pair if the terminator
    // needs its place. Size 7 gives 3 bytes as 6 digits; size 8 gives 4 bytes, the last cut to one
    // digit, so 7 digits.
    const int bytes = size / 2 < n ? size / 2 : n;
    for (int i = 0; i < bytes; i++)
        snprintf(dst + 2 * i, size - 2 * i, "%02x", buf[i]);
}

void nx_hash_final_b64(NXHashContext *ctx, char *dst, uint32_t size)
{
    uint8_t buf[NX_HASH_MAX_SIZE];
    char b64[NX_BASE64_SIZE(NX_HASH_MAX_SIZE)];
    const int n = nx_hash_get_size(ctx);
    // The digest is finished even when size is 0, so a new init is needed afterwards in that case
    // too.
    nx_hash_final(ctx, buf);
    nx_base64_encode(b64, sizeof(b64), buf, n);
    if (!size)
        return;
    const uint32_t t = NX_BASE64_SIZE(n);
    memcpy(dst, b64, size < t ? size : t);
    // A full copy already brings the encoder's terminator; cut text gives up its last character
    // for one, so size 10 leaves 9 characters.
    if (size < t)
        dst[size - 1] = 0;
}

void nx_hash_freep(NXHashContext **ctx)
{
    // The record goes first, since its pointer is lost once the context is freed.
    if (*ctx)
        nx_freep(&(*ctx)->state);
    nx_freep(ctx);
}
