/*
 * Computes SHA-1, SHA-224 and SHA-256 digests over data fed in pieces. Initialisation picks the
 * starting words, the output length and the compression function, and the later calls work from
 * the record alone. Update and final hand buffering and padding to the shared digest helpers,
 * which call back with whole 64-byte blocks to be folded into the state. The order is init, then
 * updates, then final.
 */
#include "libnxutil/sha.h"

#include <utility>

#include "libnxutil/digest_block.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/sha2_compress.h"

namespace {

// SHA-1: the five working words rotate one slot per step, so the word in
// role r at step I lives in slot (r - I) mod 5 and no copies are made.
template <int I>
inline void sha1_step(uint32_t (&v)[5], uint32_t (&w)[16])
{
    // Adding 80, a multiple of 5, keeps the index non-negative without changing the slot. At step
    // 1 role a is slot 79 % 5 = 4, the slot step 0 wrote as e. Only b and e change in a step, so
    // only they are references.
    const uint32_t a = v[(0 - I + 80) % 5];
    uint32_t &b = v[(1 - I + 80) % 5];
    const uint32_t c = v[(2 - I + 80) % 5];
    const uint32_t d = v[(3 - I + 80) % 5];
    uint32_t &e = v[(4 - I + 80) % 5];
    // w is a 16-word ring: slot I & 15 still holds the word from 16 steps earlier, which is the
    // fourth input, until it is overwritten here.
    if constexpr (I >= 16)
        w[I & 15] = kr_digest_rol32(w[(I - 3) & 15] ^ w[(I - 8) & 15] ^
                                    w[(I - 14) & 15] ^ w[I & 15], 1);
    uint32_t f, k;
    if constexpr (I < 20) {
        // Takes the bits of c where b is set and those of d elsewhere, without needing a NOT.
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
    } else if constexpr (I < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
    } else if constexpr (I < 60) {
        // Bitwise majority of b, c and d.
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    e += kr_digest_rol32(a, 5) + f + k + w[I & 15];
    b = kr_digest_rol32(b, 30);
}

template <size_t... I>
inline void sha1_steps(uint32_t (&v)[5], uint32_t (&w)[16], std::index_sequence<I...>)
{
    (sha1_step<(int)I>(v, w), ...);
}

void kr_sha1_transform(uint32_t *state, const uint8_t buffer[64])
{
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = NX_RB32(buffer + 4 * i);
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    sha1_steps(v, w, std::make_index_sequence<80>{});
    // 80 steps are a whole number of five-slot turns, so each role is back in its starting slot
    // and can be added index by index.
    for (int i = 0; i < 5; i++)
        state[i] += v[i];
}

constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// S0, S1 hold three rotations each; s0, s1 hold two rotations followed by a plain shift. K needs
// one constant per round.
struct Sha256Traits {
    using Word = uint32_t;
    static constexpr int rounds = 64;
    static constexpr const uint32_t *K = kK256;
    static constexpr int S0[3] = {2, 13, 22};
    static constexpr int S1[3] = {6, 11, 25};
    static constexpr int s0[3] = {7, 18, 3};
    static constexpr int s1[3] = {17, 19, 10};
};

void kr_sha256_transform(uint32_t *state, const uint8_t buffer[64])
{
    kr_sha2_compress<Sha256Traits>(state, buffer);
}

// The zeros pad the table to eight words so that nx_sha_init can copy every variant with the same
// loop.
constexpr uint32_t kInitSha1[8] = {
    0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0,
};
constexpr uint32_t kInitSha224[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4,
};
constexpr uint32_t kInitSha256[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n counts blocks, not bytes.
void compress_blocks(NXSHA *ctx, const uint8_t *p, size_t n)
{
    for (; n; n--, p += 64)
        ctx->transform(ctx->state, p);
}

}  // namespace

// The zeroed record has a null transform, so nx_sha_init must run before any data is fed.
NXSHA *nx_sha_alloc(void)
{
    return static_cast<NXSHA *>(nx_mallocz(sizeof(NXSHA)));
}

int nx_sha_init(NXSHA *ctx, int bits)
{
    const uint32_t *init;
    switch (bits) {
    case 160:
        init = kInitSha1;
        ctx->transform = kr_sha1_transform;
        break;
    case 224:
        init = kInitSha224;
        ctx->transform = kr_sha256_transform;
        break;
    case 256:
        init = kInitSha256;
        ctx->transform = kr_sha256_transform;
        break;
    default:
        return NXERROR(EINVAL);
    }
    // 160, 224 and 256 bits become 5, 7 and 8 words.
    ctx->digest_len = (uint8_t)(bits >> 5);
    for (int i = 0; i < 8; i++)
        ctx->state[i] = init[i];
    ctx->count = 0;
    return 0;
}

void nx_sha_update(NXSHA *ctx, const uint8_t *src, size_t len)
{
    kr_digest_update<64>(ctx->count, ctx->buffer, src, len,
                         [ctx](const uint8_t *p, size_t n) { compress_blocks(ctx, p, n); });
}

void nx_sha_final(NXSHA *ctx, uint8_t *dst)
{
    kr_digest_pad<64, true>(ctx->count, ctx->buffer,
                            [ctx](const uint8_t *p, size_t n) { compress_blocks(ctx, p, n); });
    // SHA-224 leaves out the eighth state word here, writing 7 * 4 = 28 bytes.
    for (int i = 0; i < ctx->digest_len; i++)
        NX_WB32(dst + 4 * i, ctx->state[i]);
}
