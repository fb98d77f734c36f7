// AES (FIPS 197) with 128-, 192- and 256-bit keys over whole 16-byte blocks,
// in ECB mode or, given an IV, CBC mode. A table-driven portable version is
// always present; with the AES instructions a kernel replaces it, giving
// identical results.
#pragma once

#include <cstdint>

union NXAESBlock {
    uint64_t u64[2];
    uint32_t u32[4];
    uint8_t u8x4[4][4];
    uint8_t u8[16];
};

struct NXAES;

// Block function: (context, destination, source, block count, IV or null,
// rounds).
typedef void (*NXAESCryptFn)(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                             uint8_t *iv, int rounds);

struct NXAES {
    // Applied from entry rounds down to entry 0. Encryption: the key
    // schedule reversed (entry rounds is the cipher key). Decryption: the
    // schedule in order with InvMixColumns on entries 1 to rounds - 1.
    NXAESBlock round_key[15];
    NXAESBlock state[2];  // scratch of the portable block functions
    int32_t rounds;       // 10, 12 or 14
    NXAESCryptFn crypt;
};

// Zero-filled context from nx_mallocz, or null; free with nx_free.
NXAES *nx_aes_alloc(void);

// Expands the key for one direction (decrypt non-zero: decryption) and
// picks the block function. Returns 0, or NXERROR(EINVAL) when key_bits is
// not 128, 192 or 256, leaving the context unchanged.
int nx_aes_init(NXAES *a, const uint8_t *key, int key_bits, int decrypt);

// count blocks from src to dst (which may be the same buffer; no alignment
// needed). A null iv gives ECB; otherwise CBC, and iv is replaced by the
// last ciphertext block. The direction is the one chosen at init; the
// decrypt argument is not consulted.
void nx_aes_crypt(NXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                  int decrypt);

// The instruction-set kernels, chosen by the CPU flags at init.
void kr_aes_ni_encrypt_128(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                           uint8_t *iv, int rounds);
void kr_aes_ni_encrypt_192(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                           uint8_t *iv, int rounds);
void kr_aes_ni_encrypt_256(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                           uint8_t *iv, int rounds);
void kr_aes_ni_decrypt_128(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                           uint8_t *iv, int rounds);
void kr_aes_ni_decrypt_192(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                           uint8_t *iv, int rounds);
void kr_aes_ni_decrypt_256(NXAES *a, uint8_t *dst, const uint8_t *src, int count,
                           uint8_t *iv, int rounds);
