/*
 * Computes MD5 digests over input fed in pieces. A record goes through init, then updates of any
 * length, then final; update and final pass 64-byte blocks to kr_md5_body, which folds them into
 * the record's four chaining words. Those words are held in reverse, with A in ABCD[3], so both
 * the block function and the final output turn the order round again.
 */
#include "libnxutil/md5.h"

#include <utility>

#include "libnxutil/digest_block.h"
#include "libnxutil/mem.h"

namespace {

// floor(|sin(i + 1)| * 2^32)
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21},
};

// Message word used by step i.
constexpr int word_index(int i)
{
    // The later rounds visit the 16 words in other orders, the mask taking the index modulo 16.
    // Step 17 gives 5 * 17 + 1 = 86 and 86 & 15 = 6, so it reads x[6].
    switch (i >> 4) {
    case 0: return i;
    case 1: return (5 * i + 1) & 15;
    case 2: return (3 * i + 5) & 15;
    default: return (7 * i) & 15;
    }
}

// Only slot a is written, and the next step reads it as its b without any words being moved: step
// 0 writes v[0], step 1 writes v[3] and reads v[0] as b.
template <int I>
inline void md5_step(uint32_t (&v)[4], const uint32_t (&x)[16])
{
    // Roles rotate by one word per step: a is slot -I, b is slot 1-I, ...
    uint32_t &a = v[(0 - I) & 3];
    const uint32_t b = v[(1 - I) & 3];
    const uint32_t c = v[(2 - I) & 3];
    const uint32_t d = v[(3 - I) & 3];
    uint32_t f;
    if constexpr (I < 16)
        f = d ^ (b & (c ^ d));
    else if constexpr (I < 32)
        f = c ^ (d & (b ^ c));
    else if constexpr (I < 48)
        f = b ^ c ^ d;
    else
        f = c ^ (b | ~d);
    a = b + kr_digest_rol32(a + f + x[word_index(I)] + kT[I], kShift[I >> 4][I & 3]);
}

template <size_t... I>
inline void md5_steps(uint32_t (&v)[4], const uint32_t (&x)[16], std::index_sequence<I...>)
{
    (md5_step<(int)I>(v, x), ...);
}

void kr_md5_body(uint32_t *state, const uint8_t *src, uint64_t nblocks)
{
    for (uint64_t n = 0; n < nblocks; n++, src += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = NX_RL32(src + 4 * i);
        uint32_t v[4] = {state[3], state[2], state[1], state[0]};
        md5_steps(v, x, std::make_index_sequence<64>{});
        // 64 steps are a multiple of four, so the roles are back where they began and v[0] holds A
        // again.
        state[3] += v[0];
        state[2] += v[1];
        state[1] += v[2];
        state[0] += v[3];
    }
}

}  // namespace

NXMD5 *nx_md5_alloc(void)
{
    return static_cast<NXMD5 *>(nx_mallocz(sizeof(NXMD5)));
}

void nx_md5_init(NXMD5 *ctx)
{
    // block keeps its old bytes: with len at 0 none of them count as input.
    ctx->len = 0;
    ctx->ABCD[0] = 0x10325476;
    ctx->ABCD[1] = 0x98badcfe;
    ctx->ABCD[2] = 0xefcdab89;
    ctx->ABCD[3] = 0x67452301;
}

void nx_md5_update(NXMD5 *ctx, const uint8_t *src, size_t len)
{
    kr_digest_update<64>(ctx->len, ctx->block, src, len,
                         [ctx](const uint8_t *p, size_t n) { kr_md5_body(ctx->ABCD, p, n); });
}

void nx_md5_final(NXMD5 *ctx, uint8_t *dst)
{
    kr_digest_pad<64, false>(ctx->len, ctx->block,
                             [ctx](const uint8_t *p, size_t n) { kr_md5_body(ctx->ABCD, p, n); });
    for (int i = 0; i < 4; i++)
        NX_WL32(dst + 4 * i, ctx->ABCD[3 - i]);
}

void nx_md5_sum(uint8_t *dst, const uint8_t *src, size_t len)
{
    NXMD5 ctx;
    nx_md5_init(&ctx);
    nx_md5_update(&ctx, src, len);
    nx_md5_final(&ctx, dst);
}
