/*
 * Encrypts successive counter values into keystream blocks and XORs byte streams with them. The
 * context carries the counter, the current keystream block and its used byte count from one call
 * to the next. Initialisation comes first, since it expands the key and clears any IV set earlier.
 * Setting or incrementing the IV zeroes the offset, so leftover keystream is dropped and the next
 * call encrypts a fresh counter.
 */
#include "libnxutil/aes_ctr.h"

#include <cstring>

#include "libnxutil/mem.h"
#include "libnxutil/random_seed.h"

namespace {

constexpr int kIvSize = 8;

// Adds 1 to a big-endian 64-bit number, wrapping at 2^64.
void increment_be64(uint8_t *p)
{
    // The carry moves on only while a byte wraps to zero: 00 FF becomes 01 00, then the loop
    // stops.
    for (int i = 7; i >= 0; i--)
        if (++p[i])
            break;
}

void next_keystream_block(NXAESCTR *a)
{
    // The null IV selects ECB, so no chaining value mixes into the keystream. Incrementing
    // afterwards leaves the counter at the next block to encrypt.
    nx_aes_crypt(&a->aes, a->encrypted_counter, a->counter, 1, nullptr, 0);
    increment_be64(a->counter + kIvSize);
}

void xor_bytes(uint8_t *dst, const uint8_t *src, const uint8_t *ks, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = src[i] ^ ks[i];
}

}  // namespace

NXAESCTR *nx_aes_ctr_alloc(void)
{
    return static_cast<NXAESCTR *>(nx_mallocz(sizeof(NXAESCTR)));
}

int nx_aes_ctr_init(NXAESCTR *a, const uint8_t *key)
{
    nx_aes_init(&a->aes, key, 128, 0);
    memset(a->counter, 0, sizeof(a->counter));
    a->block_offset = 0;
    return 0;
}

void nx_aes_ctr_free(NXAESCTR *a)
{
    nx_free(a);
}

void nx_aes_ctr_set_iv(NXAESCTR *a, const uint8_t *iv)
{
    memcpy(a->counter, iv, kIvSize);
    memset(a->counter + kIvSize, 0, sizeof(a->counter) - kIvSize);
    a->block_offset = 0;
}

void nx_aes_ctr_set_full_iv(NXAESCTR *a, const uint8_t *iv)
{
    memcpy(a->counter, iv, sizeof(a->counter));
    a->block_offset = 0;
}

const uint8_t *nx_aes_ctr_get_iv(NXAESCTR *a)
{
    return a->counter;
}

void nx_aes_ctr_set_random_iv(NXAESCTR *a)
{
    uint8_t iv[kIvSize];
    for (int half = 0; half < 2; half++) {
        const uint32_t seed = nx_get_random_seed();
        for (int i = 0; i < 4; i++)
            iv[4 * half + i] = (uint8_t)(seed >> (8 * i));
    }
    nx_aes_ctr_set_iv(a, iv);
}

void nx_aes_ctr_increment_iv(NXAESCTR *a)
{
    increment_be64(a->counter);
    memset(a->counter + kIvSize, 0, sizeof(a->counter) - kIvSize);
    a->block_offset = 0;
}

void nx_aes_ctr_crypt(NXAESCTR *a, uint8_t *dst, const uint8_t *src, int count)
{
    if (count <= 0)
        return;
    if (a->block_offset) {
        // With offset 10 and count 20, n is 6, the offset returns to 0 and 14 bytes remain for the
        // tail.
        const int n = count < 16 - a->block_offset ? count : 16 - a->block_offset;
        xor_bytes(dst, src, a->encrypted_counter + a->block_offset, n);
        a->block_offset = (a->block_offset + n) & 15;
        dst += n;
        src += n;
        count -= n;
    }
    for (; count >= 16; count -= 16, src += 16, dst += 16) {
        next_keystream_block(a);
        xor_bytes(dst, src, a->encrypted_counter, 16);
    }
    if (count > 0) {
        next_keystream_block(a);
        xor_bytes(dst, src, a->encrypted_counter, count);
        a->block_offset = count;
    }
}
