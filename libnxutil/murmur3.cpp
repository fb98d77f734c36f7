/*
 * Hashes a byte stream into 128 bits, 16 bytes at a time. Update mixes whole blocks into h1 and h2
 * and parks the remainder in tail; final mixes in that remainder and the total length, then
 * scrambles both halves. Init must come first, since it sets the seed and empties the tail.
 */
#include "libnxutil/murmur3.h"

#include <bit>
#include <cstring>

#include "libnxutil/mem.h"

namespace {

constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;
constexpr uint64_t kDefaultSeed = 0x725acc55daddca55ULL;

uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;  // x86-64: memory order is little-endian
}

void store_le64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

uint64_t mix_k1(uint64_t k)
{
    return std::rotl(k * kC1, 31) * kC2;
}

uint64_t mix_k2(uint64_t k)
{
    return std::rotl(k * kC2, 33) * kC1;
}

void hash_block(NXMurmur3 *c, const uint8_t *p)
{
    uint64_t h1 = c->h1, h2 = c->h2;
    h1 ^= mix_k1(load_le64(p));
    h1 = std::rotl(h1, 27) + h2;
    h1 = h1 * 5 + 0x52dce729;
    h2 ^= mix_k2(load_le64(p + 8));
    // Uses the h1 just updated, so the two halves must be processed in this order.
    h2 = std::rotl(h2, 31) + h1;
    h2 = h2 * 5 + 0x38495ab5;
    c->h1 = h1;
    c->h2 = h2;
}

uint64_t fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

NXMurmur3 *nx_murmur3_alloc(void)
{
    return static_cast<NXMurmur3 *>(nx_mallocz(sizeof(NXMurmur3)));
}

void nx_murmur3_init_seeded(NXMurmur3 *c, uint64_t seed)
{
    memset(c, 0, sizeof(*c));
    c->h1 = c->h2 = seed;
}

void nx_murmur3_init(NXMurmur3 *c)
{
    nx_murmur3_init_seeded(c, kDefaultSeed);
}

void nx_murmur3_update(NXMurmur3 *c, const uint8_t *src, uint64_t len)
{
    if (!len)
        return;
    c->len += len;
    // Completing the tail first keeps block boundaries at multiples of 16 of the whole message.
    // Pieces of 10 and 25 bytes give a block from 10 + 6, a block of 16, and 3 bytes left in tail.
    if (c->tail_fill) {
        while (len && c->tail_fill < 16) {
            c->tail[c->tail_fill++] = *src++;
            len--;
        }
        if (c->tail_fill < 16)
            return;
        hash_block(c, c->tail);
        c->tail_fill = 0;
    }
    // Whole blocks straight from the caller's buffer.
    for (; len >= 16; len -= 16, src += 16)
        hash_block(c, src);
    if (len)
        memcpy(c->tail, src, len);
    c->tail_fill = (int32_t)len;
}

void nx_murmur3_final(NXMurmur3 *c, uint8_t dst[16])
{
    // Clears stale bytes behind the remainder. An empty tail becomes two zero words, which mix to
    // 0 and leave h1 and h2 unchanged.
    memset(c->tail + c->tail_fill, 0, 16 - c->tail_fill);
    uint64_t h1 = c->h1 ^ mix_k1(load_le64(c->tail));
    uint64_t h2 = c->h2 ^ mix_k2(load_le64(c->tail + 8));
    h1 ^= c->len;
    h2 ^= c->len;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    store_le64(dst, h1);
    store_le64(dst + 8, h2);
}
