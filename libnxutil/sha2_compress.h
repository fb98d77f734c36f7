// The SHA-2 compression function, written once for the 32-bit (SHA-224/256)
// and 64-bit (SHA-384/512 and the truncated forms) families. A traits type
// gives the word type, the round count, the round constants and the
// rotation amounts of the family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

template <typename Word>
inline Word kr_sha2_ror(Word x, int n)
{
    constexpr int bits = 8 * sizeof(Word);
    return (x >> n) | (x << ((bits - n) & (bits - 1)));
}

// Eight working words rotate one slot per step: the word in role r at step I
// lives in slot (r - I) mod 8, so the steps need no copies.
template <typename T, int I>
inline void kr_sha2_step(typename T::Word (&v)[8], typename T::Word (&w)[16])
{
    using Word = typename T::Word;
    const Word a = v[(0 - I) & 7];
    const Word b = v[(1 - I) & 7];
    const Word c = v[(2 - I) & 7];
    Word &d = v[(3 - I) & 7];
    const Word e = v[(4 - I) & 7];
    const Word f = v[(5 - I) & 7];
    const Word g = v[(6 - I) & 7];
    Word &h = v[(7 - I) & 7];
    if constexpr (I >= 16) {
        const Word w15 = w[(I - 15) & 15];
        const Word w2 = w[(I - 2) & 15];
        const Word s0 = kr_sha2_ror(w15, T::s0[0]) ^ kr_sha2_ror(w15, T::s0[1]) ^ (w15 >> T::s0[2]);
        const Word s1 = kr_sha2_ror(w2, T::s1[0]) ^ kr_sha2_ror(w2, T::s1[1]) ^ (w2 >> T::s1[2]);
        w[I & 15] += s0 + w[(I - 7) & 15] + s1;
    }
    const Word t1 = h + (kr_sha2_ror(e, T::S1[0]) ^ kr_sha2_ror(e, T::S1[1]) ^ kr_sha2_ror(e, T::S1[2])) +
                    (g ^ (e & (f ^ g))) + T::K[I] + w[I & 15];
    const Word t2 = (kr_sha2_ror(a, T::S0[0]) ^ kr_sha2_ror(a, T::S0[1]) ^ kr_sha2_ror(a, T::S0[2])) +
                    ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

template <typename T, size_t... I>
inline void kr_sha2_steps(typename T::Word (&v)[8], typename T::Word (&w)[16],
                          std::index_sequence<I...>)
{
    (kr_sha2_step<T, (int)I>(v, w), ...);
}

// One block of 16 big-endian words.
template <typename T>
inline void kr_sha2_compress(typename T::Word *state, const uint8_t *block)
{
    using Word = typename T::Word;
    Word w[16];
    for (int i = 0; i < 16; i++) {
        Word x = 0;
        for (size_t k = 0; k < sizeof(Word); k++)
            x = (x << 8) | block[sizeof(Word) * i + k];
        w[i] = x;
    }
    Word v[8];
    for (int i = 0; i < 8; i++)
        v[i] = state[i];
    kr_sha2_steps<T>(v, w, std::make_index_sequence<T::rounds>{});
    for (int i = 0; i < 8; i++)
        state[i] += v[i];
}
