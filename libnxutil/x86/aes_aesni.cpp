// AES block functions with the AES round instructions, one per key size so
// that the rounds unroll. Same key layout and data flow as the portable
// versions: round key [rounds] first, [0] last.
#include <immintrin.h>

#include "libnxutil/aes.h"

namespace {

// Encrypts count 16-byte blocks, not bytes. With an iv this is CBC: each block is mixed with the
// previous ciphertext. Without one the chain stays zero, so blocks are independent, as in ECB.
template <int Rounds>
void encrypt(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv)
{
    if (count <= 0)
        return;
    // Keys are loaded once into locals, so the block loop does not read them through the context
    // again.
    __m128i rk[Rounds + 1];
    for (int r = 0; r <= Rounds; r++)
        rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a->round_key[r].u8));
    __m128i chain = iv ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv))
                       : _mm_setzero_si128();
    for (; count > 0; count--, src += 16, dst += 16) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        // The highest-numbered key is the initial whitening key. For AES-128 that is rk[10], then
        // nine full rounds use rk[9] to rk[1], and the last round uses rk[0].
        s = _mm_xor_si128(_mm_xor_si128(s, chain), rk[Rounds]);
        for (int r = Rounds - 1; r > 0; r--)
            s = _mm_aesenc_si128(s, rk[r]);
        s = _mm_aesenclast_si128(s, rk[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), s);
        if (iv)
            chain = s;
    }
    // Writing the last ciphertext block back lets the next call continue the same CBC stream.
    if (iv)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), chain);
}

// AESDEC applies InvMixColumns before adding the key, so the middle round keys must already be in
// InvMixColumns form; an encryption schedule does not work here.
template <int Rounds>
void decrypt(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv)
{
    if (count <= 0)
        return;
    __m128i rk[Rounds + 1];
    for (int r = 0; r <= Rounds; r++)
        rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a->round_key[r].u8));
    __m128i chain = iv ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv))
                       : _mm_setzero_si128();
    for (; count > 0; count--, src += 16, dst += 16) {
        // Kept because it becomes the next chain value; reading it before the store also allows
        // dst to equal src.
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        __m128i s = _mm_xor_si128(in, rk[Rounds]);
        for (int r = Rounds - 1; r > 0; r--)
            s = _mm_aesdec_si128(s, rk[r]);
        s = _mm_aesdeclast_si128(s, rk[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_xor_si128(s, chain));
        if (iv)
            chain = in;
    }
    if (iv)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), chain);
}

}  // namespace

// The entry points fix the round count by key size and never check it against the context, so the
// caller must pick the matching one. The last int parameter is ignored.
void kr_aes_ni_encrypt_128(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int)
{
    encrypt<10>(a, dst, src, count, iv);
}

void kr_aes_ni_encrypt_192(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int)
{
    encrypt<12>(a, dst, src, count, iv);
}

void kr_aes_ni_encrypt_256(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int)
{
    encrypt<14>(a, dst, src, count, iv);
}

void kr_aes_ni_decrypt_128(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int)
{
    decrypt<10>(a, dst, src, count, iv);
}

void kr_aes_ni_decrypt_192(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int)
{
    decrypt<12>(a, dst, src, count, iv);
}

void kr_aes_ni_decrypt_256(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int)
{
    decrypt<14>(a, dst, src, count, iv);
}
