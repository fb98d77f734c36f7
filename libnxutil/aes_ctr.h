// AES-128 in counter mode over byte streams: the keystream is the
// encryption of IV || block counter for successive counter values, and
// splitting a buffer into calls of any sizes gives the same result.
#pragma once

#include <cstdint>

#include "libnxutil/aes.h"

struct NXAESCTR {
    uint8_t counter[16];            // 0-7 the IV, 8-15 the block counter (big-endian)
    uint8_t encrypted_counter[16];  // keystream block in use
    int32_t block_offset;           // keystream bytes of it already used, 0 to 15
    NXAES aes;                      // always encryption with a 128-bit key
};

// Zero-filled context, or null.
NXAESCTR *nx_aes_ctr_alloc(void);
// 16-byte key; IV, counter and offset zeroed. Returns 0.
int nx_aes_ctr_init(NXAESCTR *a, const uint8_t *key);
// Frees the context; null is accepted.
void nx_aes_ctr_free(NXAESCTR *a);
// 8-byte IV; block counter and offset zeroed.
void nx_aes_ctr_set_iv(NXAESCTR *a, const uint8_t *iv);
// 16 bytes: IV and starting block counter; offset zeroed.
void nx_aes_ctr_set_full_iv(NXAESCTR *a, const uint8_t *iv);
// The 8 IV bytes inside the context.
const uint8_t *nx_aes_ctr_get_iv(NXAESCTR *a);
// An IV from two system random seeds.
void nx_aes_ctr_set_random_iv(NXAESCTR *a);
// Adds 1 to the IV as a big-endian number; block counter and offset zeroed.
void nx_aes_ctr_increment_iv(NXAESCTR *a);
// XORs count bytes with the keystream (encryption and decryption alike);
// dst may equal src. A count of 0 or less does nothing.
void nx_aes_ctr_crypt(NXAESCTR *a, uint8_t *dst, const uint8_t *src, int count);
