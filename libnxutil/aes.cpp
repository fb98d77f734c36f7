#include "libnxutil/aes.h"

#include <cstring>
#include <mutex>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Shared tables, built once by nx_aes_init_tables and read-only afterwards.
uint8_t sbox[256];
uint8_t inv_sbox[256];
uint32_t enc_multbl[4][256];  // MixColumns folded with SubBytes
uint32_t dec_multbl[4][256];  // InvMixColumns folded with InvSubBytes
std::once_flag tables_once;

uint32_t rotl32(uint32_t x, int n)
{
    return x << n | x >> ((32 - n) & 31);
}

// tbl[0][i] holds the column c0*s, c1*s, c2*s, c3*s (lowest byte first) for
// s = subst[i]; the other three are the same words rotated by whole bytes.
void nx_aes_fill_round_table(uint32_t tbl[4][256], const uint8_t *subst, const uint8_t *log8,
                             const uint8_t *alog8, int c0, int c1, int c2, int c3)
{
    auto mul = [&](int s, int c) -> uint32_t {
        return alog8[(log8[s] + log8[c]) % 255];
    };
    for (int i = 0; i < 256; i++) {
        const int s = subst[i];
        const uint32_t w = s ? mul(s, c0) | mul(s, c1) << 8 | mul(s, c2) << 16 | mul(s, c3) << 24
                             : 0;
        for (int t = 0; t < 4; t++)
            tbl[t][i] = rotl32(w, 8 * t);
    }
}

void nx_aes_init_tables(void)
{
    uint8_t alog8[512], log8[256] = {};
    // Powers of the generator 3 in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
    int j = 1;
    for (int i = 0; i < 255; i++) {
        alog8[i] = alog8[i + 255] = (uint8_t)j;
        log8[j] = (uint8_t)i;
        j ^= j + j;
        if (j > 255)
            j ^= 0x11b;
    }
    for (int i = 0; i < 256; i++) {
        j = i ? alog8[255 - log8[i]] : 0;  // the multiplicative inverse
        j ^= (j << 1) ^ (j << 2) ^ (j << 3) ^ (j << 4);
        j = (j ^ (j >> 8) ^ 0x63) & 0xff;
        sbox[i] = (uint8_t)j;
        inv_sbox[j] = (uint8_t)i;
    }
    nx_aes_fill_round_table(dec_multbl, inv_sbox, log8, alog8, 0xe, 0x9, 0xd, 0xb);
    nx_aes_fill_round_table(enc_multbl, sbox, log8, alog8, 0x2, 0x1, 0x1, 0x3);
}

// One byte-wise SubBytes + ShiftRows (or their inverses, with inv_sbox and
// the opposite shift) from state[0] into state[1].
void nx_aes_subshift(NXAESBlock state[2], const uint8_t *subst, bool inverse)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            const int from = inverse ? (c - r + 4) & 3 : (c + r) & 3;
            state[1].u8x4[c][r] = subst[state[0].u8x4[from][r]];
        }
}

// One full round on columns held as little-endian words: each output column
// takes row r from the column shift[r] places on.
void mix_round(uint32_t out[4], const uint32_t in[4], const uint32_t tbl[4][256],
               const int shift[4], const NXAESBlock &rk)
{
    for (int c = 0; c < 4; c++) {
        out[c] = tbl[0][in[c] & 0xff] ^ tbl[1][(in[(c + shift[1]) & 3] >> 8) & 0xff] ^
                 tbl[2][(in[(c + shift[2]) & 3] >> 16) & 0xff] ^
                 tbl[3][in[(c + shift[3]) & 3] >> 24] ^ rk.u32[c];
    }
}

void xor_block(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < 16; i++)
        dst[i] = a[i] ^ b[i];
}

// The middle rounds, then the byte-wise last round into state[1].
void run_rounds(NXAES *a, uint32_t s[4], const uint32_t tbl[4][256], const uint8_t *subst,
                bool inverse, int rounds)
{
    static constexpr int kEncShift[4] = {0, 1, 2, 3};
    static constexpr int kDecShift[4] = {0, 3, 2, 1};
    uint32_t t[4];
    for (int r = rounds - 1; r > 0; r--) {
        mix_round(t, s, tbl, inverse ? kDecShift : kEncShift, a->round_key[r]);
        memcpy(s, t, sizeof(t));
    }
    memcpy(a->state[0].u8, s, 16);
    nx_aes_subshift(a->state, subst, inverse);
}

void nx_aes_encrypt_blocks(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int rounds)
{
    for (; count > 0; count--, src += 16, dst += 16) {
        uint8_t in[16];
        xor_block(in, src, a->round_key[rounds].u8);
        if (iv)
            xor_block(in, in, iv);
        uint32_t s[4];
        memcpy(s, in, 16);
        run_rounds(a, s, enc_multbl, sbox, false, rounds);
        xor_block(dst, a->state[1].u8, a->round_key[0].u8);
        if (iv)
            memcpy(iv, dst, 16);
    }
}

void nx_aes_decrypt_blocks(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                           int rounds)
{
    for (; count > 0; count--, src += 16, dst += 16) {
        uint8_t in[16];
        xor_block(in, src, a->round_key[rounds].u8);
        uint32_t s[4];
        memcpy(s, in, 16);
        run_rounds(a, s, dec_multbl, inv_sbox, true, rounds);
        if (iv) {
            xor_block(a->state[1].u8, a->state[1].u8, iv);
            memcpy(iv, src, 16);  // before dst is written: in-place safe
        }
        xor_block(dst, a->state[1].u8, a->round_key[0].u8);
    }
}

void kr_aes_init_x86(NXAES *a, int decrypt)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_AESNI))
        return;
    switch (a->rounds) {
    case 10: a->crypt = decrypt ? kr_aes_ni_decrypt_128 : kr_aes_ni_encrypt_128; break;
    case 12: a->crypt = decrypt ? kr_aes_ni_decrypt_192 : kr_aes_ni_encrypt_192; break;
    case 14: a->crypt = decrypt ? kr_aes_ni_decrypt_256 : kr_aes_ni_encrypt_256; break;
    default: break;
    }
#else
    (void)a;
    (void)decrypt;
#endif
}

}  // namespace

NXAES *nx_aes_alloc(void)
{
    return static_cast<NXAES *>(nx_mallocz(sizeof(NXAES)));
}

int nx_aes_init(NXAES *a, const uint8_t *key, int key_bits, int decrypt)
{
    if (key_bits != 128 && key_bits != 192 && key_bits != 256)
        return NXERROR(EINVAL);
    const int kc = key_bits >> 5;
    const int rounds = kc + 6;
    a->rounds = rounds;
    a->crypt = decrypt ? nx_aes_decrypt_blocks : nx_aes_encrypt_blocks;
    kr_aes_init_x86(a, decrypt);
    std::call_once(tables_once, nx_aes_init_tables);

    // Key expansion word by word into a schedule of exactly rounds + 1
    // blocks, so nothing past the round keys is written.
    const int words = 4 * (rounds + 1);
    uint8_t w[15 * 16];
    memcpy(w, key, 4 * kc);
    uint8_t rcon = 1;
    for (int i = kc; i < words; i++) {
        uint8_t t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        if (i % kc == 0) {
            const uint8_t t0 = t[0];
            t[0] = sbox[t[1]] ^ rcon;
            t[1] = sbox[t[2]];
            t[2] = sbox[t[3]];
            t[3] = sbox[t0];
            rcon = (uint8_t)(rcon << 1 ^ (rcon & 0x80 ? 0x1b : 0));
        } else if (kc == 8 && i % kc == 4) {
            for (uint8_t &b : t)
                b = sbox[b];
        }
        for (int k = 0; k < 4; k++)
            w[4 * i + k] = w[4 * (i - kc) + k] ^ t[k];
    }

    if (decrypt) {
        memcpy(a->round_key, w, 16 * (rounds + 1));
        // InvMixColumns on the inner keys: substituting first lets the
        // decryption tables, which include the inverse substitution, do it.
        for (int r = 1; r < rounds; r++) {
            NXAESBlock &k = a->round_key[r];
            for (int c = 0; c < 4; c++) {
                const uint8_t *b = k.u8x4[c];
                k.u32[c] = dec_multbl[0][sbox[b[0]]] ^ dec_multbl[1][sbox[b[1]]] ^
                           dec_multbl[2][sbox[b[2]]] ^ dec_multbl[3][sbox[b[3]]];
            }
        }
    } else {
        for (int r = 0; r <= rounds; r++)
            memcpy(a->round_key[rounds - r].u8, w + 16 * r, 16);
    }
    return 0;
}

void nx_aes_crypt(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                  int decrypt)
{
    (void)decrypt;
    if (count <= 0)
        return;
    a->crypt(a, dst, src, count, iv, a->rounds);
}
