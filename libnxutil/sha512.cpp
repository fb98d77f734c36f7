/*
 * Computes SHA-384, SHA-512 and the two truncated SHA-512 digests over data fed in pieces. The
 * variants share one compression function and differ only in starting words and output length, so
 * the record needs no function pointer. Initialisation sets both, updates pass whole 128-byte
 * blocks to the compression through the shared digest helper, and final pads, then writes the
 * leading part of the state. A record must be initialised before data is fed to it.
 */
#include "libnxutil/sha512.h"

#include "libnxutil/digest_block.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/sha2_compress.h"

namespace {

constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// Same layout as the 32-bit family: the third entry of s0 and s1 is a shift, every other entry a
// rotation. The round count must be a multiple of 8, because the working words shift roles by one
// slot per step and are added back by index; 80 steps make ten full turns.
struct Sha512Traits {
    using Word = uint64_t;
    static constexpr int rounds = 80;
    static constexpr const uint64_t *K = kK512;
    static constexpr int S0[3] = {28, 34, 39};
    static constexpr int S1[3] = {14, 18, 41};
    static constexpr int s0[3] = {1, 8, 7};
    static constexpr int s1[3] = {19, 61, 6};
};

void kr_sha512_transform(uint64_t *state, const uint8_t buffer[128])
{
    kr_sha2_compress<Sha512Traits>(state, buffer);
}

// These belong to SHA-512/224 and not to SHA-224. Each truncated variant starts from its own
// words, so its digest is not a prefix of the SHA-512 digest of the same data.
constexpr uint64_t kInit224[8] = {
    0x8c3d37c819544da2, 0x73e1996689dcd4d6, 0x1dfab7ae32ff9c82, 0x679dd514582f9fcf,
    0x0f6d2b697bd44da8, 0x77e36f7304c48942, 0x3f9d85a86a1d36c8, 0x1112e6ad91d692a1,
};
constexpr uint64_t kInit256[8] = {
    0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151, 0x963877195940eabd,
    0x96283ee2a88effe3, 0xbe5e1e2553863992, 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2,
};
constexpr uint64_t kInit384[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};
constexpr uint64_t kInit512[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// n counts 128-byte blocks, each holding 16 words of 8 bytes.
void compress_blocks(NXSHA512 *ctx, const uint8_t *p, size_t n)
{
    for (; n; n--, p += 128)
        kr_sha512_transform(ctx->state, p);
}

}  // namespace

NXSHA512 *nx_sha512_alloc(void)
{
    return static_cast<NXSHA512 *>(nx_mallocz(sizeof(NXSHA512)));
}

// An unsupported size returns from the switch before any field is written, so a record already in
// use stays usable.
int nx_sha512_init(NXSHA512 *ctx, int bits)
{
    const uint64_t *init;
    switch (bits) {
    case 224: init = kInit224; break;
    case 256: init = kInit256; break;
    case 384: init = kInit384; break;
    case 512: init = kInit512; break;
    default: return NXERROR(EINVAL);
    }
    // 224 >> 6 is 3 with 32 bits lost, while 256, 384 and 512 give 4, 6 and 8. An odd length
    // therefore marks SHA-512/224, and nx_sha512_final relies on that.
    ctx->digest_len = (uint8_t)(bits >> 6);
    for (int i = 0; i < 8; i++)
        ctx->state[i] = init[i];
    ctx->count = 0;
    return 0;
}

void nx_sha512_update(NXSHA512 *ctx, const uint8_t *src, size_t len)
{
    kr_digest_update<128>(ctx->count, ctx->buffer, src, len,
                          [ctx](const uint8_t *p, size_t n) { compress_blocks(ctx, p, n); });
}

void nx_sha512_final(NXSHA512 *ctx, uint8_t *dst)
{
    kr_digest_pad<128, true>(ctx->count, ctx->buffer,
                             [ctx](const uint8_t *p, size_t n) { compress_blocks(ctx, p, n); });
    // Declared outside the loop because the half word needs its final value. For SHA-512/224 the
    // loop writes 24 bytes and stops at i = 3, then the upper half of state[3] goes to dst + 24,
    // making 28 bytes.
    int i;
    for (i = 0; i < ctx->digest_len; i++)
        NX_WB64(dst + 8 * i, ctx->state[i]);
    // SHA-512/224 ends with half a word.
    if (ctx->digest_len & 1)
        NX_WB32(dst + 8 * i, (uint32_t)(ctx->state[i] >> 32));
}
