#include "libnxutil/ripemd.h"

#include <utility>

#include "libnxutil/digest_block.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Message word and rotation of each step, left and right line. The 4-round
// forms (128/256) use the first 64 entries of the 5-round tables.
constexpr uint8_t kWordL[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13,
};
constexpr uint8_t kWordR[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11,
};
constexpr uint8_t kRotL[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6,
};
constexpr uint8_t kRotR[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11,
};
constexpr uint32_t kConstL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
// The right line's last round always has constant 0.
constexpr uint32_t kConstR[4] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9};

// Boolean function number n (1 to 5).
template <int N>
inline uint32_t boolean_fn(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (N == 1)
        return x ^ y ^ z;
    else if constexpr (N == 2)
        return z ^ (x & (y ^ z));
    else if constexpr (N == 3)
        return (x | ~y) ^ z;
    else if constexpr (N == 4)
        return y ^ (z & (x ^ y));
    else
        return x ^ (y | ~z);
}

// Rounds is 4 (128/256: four working words per line) or 5 (160/320: five
// words, with the extra addition and the rotation of c by 10). The words
// rotate one slot per step: role r of step I lives in slot (r - I) mod
// Rounds, so no copies are made.
template <int Rounds, bool Right, int I>
inline void line_step(uint32_t (&v)[Rounds], const uint32_t (&x)[16])
{
    constexpr int round = I / 16;
    constexpr int fn = Right ? Rounds - round : round + 1;
    constexpr uint32_t k = Right ? (round < Rounds - 1 ? kConstR[round] : 0) : kConstL[round];
    constexpr int word = Right ? kWordR[I] : kWordL[I];
    constexpr int rot = Right ? kRotR[I] : kRotL[I];
    constexpr int base = 80 * Rounds;  // keeps the slot arithmetic non-negative
    uint32_t &a = v[(base - I) % Rounds];
    const uint32_t b = v[(base + 1 - I) % Rounds];
    uint32_t &c = v[(base + 2 - I) % Rounds];
    const uint32_t d = v[(base + 3 - I) % Rounds];
    const uint32_t t = a + boolean_fn<fn>(b, c, d) + x[word] + k;
    if constexpr (Rounds == 4) {
        a = kr_digest_rol32(t, rot);
    } else {
        a = kr_digest_rol32(t, rot) + v[(base + 4 - I) % Rounds];
        c = kr_digest_rol32(c, 10);
    }
}

// Word exchanged between the lines after each round by the double-width
// forms, as a role (0 = a ... 4 = e).
constexpr int kSwap4[4] = {0, 1, 2, 3};
constexpr int kSwap5[5] = {1, 3, 0, 2, 4};

template <int Rounds, bool Wide, int Round, size_t... S>
inline void round_steps(uint32_t (&l)[Rounds], uint32_t (&r)[Rounds], const uint32_t (&x)[16],
                        std::index_sequence<S...>)
{
    (line_step<Rounds, false, Round * 16 + (int)S>(l, x), ...);
    (line_step<Rounds, true, Round * 16 + (int)S>(r, x), ...);
    if constexpr (Wide) {
        constexpr int role = Rounds == 4 ? kSwap4[Round] : kSwap5[Round];
        constexpr int slot = (role - 16 * (Round + 1) + 16 * Rounds * Rounds) % Rounds;
        std::swap(l[slot], r[slot]);
    }
}

template <int Rounds, bool Wide, size_t... R>
inline void all_rounds(uint32_t (&l)[Rounds], uint32_t (&r)[Rounds], const uint32_t (&x)[16],
                       std::index_sequence<R...>)
{
    (round_steps<Rounds, Wide, (int)R>(l, r, x, std::make_index_sequence<16>{}), ...);
}

// Both lines start from the same words in the single-width forms and from
// the two halves of the state in the double-width forms.
template <int Rounds, bool Wide>
void ripemd_transform(uint32_t *state, const uint8_t *block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = NX_RL32(block + 4 * i);
    uint32_t l[Rounds], r[Rounds];
    for (int i = 0; i < Rounds; i++) {
        l[i] = state[i];
        r[i] = state[Wide ? Rounds + i : i];
    }
    all_rounds<Rounds, Wide>(l, r, x, std::make_index_sequence<Rounds>{});
    // 16 * Rounds steps bring every role back to its own slot.
    if constexpr (Wide) {
        for (int i = 0; i < Rounds; i++) {
            state[i] += l[i];
            state[Rounds + i] += r[i];
        }
    } else {
        const uint32_t t = state[1] + l[2] + r[3];
        for (int i = 1; i < Rounds - 1; i++)
            state[i] = state[i + 1] + l[(i + 2) % Rounds] + r[(i + 3) % Rounds];
        state[Rounds - 1] = state[0] + l[1] + r[2];
        state[0] = t;
    }
}

void kr_ripemd128_transform(uint32_t *state, const uint8_t buffer[64])
{
    ripemd_transform<4, false>(state, buffer);
}

void kr_ripemd160_transform(uint32_t *state, const uint8_t buffer[64])
{
    ripemd_transform<5, false>(state, buffer);
}

void kr_ripemd256_transform(uint32_t *state, const uint8_t buffer[64])
{
    ripemd_transform<4, true>(state, buffer);
}

void kr_ripemd320_transform(uint32_t *state, const uint8_t buffer[64])
{
    ripemd_transform<5, true>(state, buffer);
}

// The second line's words of the double-width forms start from these.
constexpr uint32_t kInit[10] = {
    0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
    0x76543210, 0xfedcba98, 0x89abcdef, 0x01234567, 0x3c2d1e0f,
};

void compress_blocks(NXRIPEMD *ctx, const uint8_t *p, size_t n)
{
    for (; n; n--, p += 64)
        ctx->transform(ctx->state, p);
}

}  // namespace

NXRIPEMD *nx_ripemd_alloc(void)
{
    return static_cast<NXRIPEMD *>(nx_mallocz(sizeof(NXRIPEMD)));
}

int nx_ripemd_init(NXRIPEMD *ctx, int bits)
{
    switch (bits) {
    case 128:
        ctx->transform = kr_ripemd128_transform;
        for (int i = 0; i < 4; i++)
            ctx->state[i] = kInit[i];
        break;
    case 160:
        ctx->transform = kr_ripemd160_transform;
        for (int i = 0; i < 5; i++)
            ctx->state[i] = kInit[i];
        break;
    case 256:
        ctx->transform = kr_ripemd256_transform;
        for (int i = 0; i < 4; i++) {
            ctx->state[i] = kInit[i];
            ctx->state[4 + i] = kInit[5 + i];
        }
        break;
    case 320:
        ctx->transform = kr_ripemd320_transform;
        for (int i = 0; i < 10; i++)
            ctx->state[i] = kInit[i];
        break;
    default:
        return NXERROR(EINVAL);
    }
    ctx->digest_len = (uint8_t)(bits >> 5);
    ctx->count = 0;
    return 0;
}

void nx_ripemd_update(NXRIPEMD *ctx, const uint8_t *src, size_t len)
{
    kr_digest_update<64>(ctx->count, ctx->buffer, src, len,
                         [ctx](const uint8_t *p, size_t n) { compress_blocks(ctx, p, n); });
}

void nx_ripemd_final(NXRIPEMD *ctx, uint8_t *dst)
{
    kr_digest_pad<64, false>(ctx->count, ctx->buffer,
                             [ctx](const uint8_t *p, size_t n) { compress_blocks(ctx, p, n); });
    for (int i = 0; i < ctx->digest_len; i++)
        NX_WL32(dst + 4 * i, ctx->state[i]);
}
