// Lookup tables for Exp-Golomb codes, shared by the bit reader and writer.
// Built at compile time; one definition each for the whole program.
#pragma once

#include <array>
#include <cstdint>

// Leading zeros of p taken as a 9-bit number (9 for 0).
constexpr int kr_golomb_zeros9(int p)
{
    int z = 0;
    for (int bit = 256; bit && !(p & bit); bit >>= 1)
        z++;
    return z;
}

// Value of the complete code held in the top of the 9-bit window p (p >= 16).
constexpr int kr_golomb_value9(int p)
{
    return (p >> (9 - (2 * kr_golomb_zeros9(p) + 1))) - 1;
}

constexpr std::array<uint8_t, 512> kr_golomb_make_len_table()
{
    std::array<uint8_t, 512> t{};
    for (int p = 0; p < 512; p++)
        t[p] = (uint8_t)(2 * kr_golomb_zeros9(p) + 1);
    return t;
}

constexpr std::array<uint8_t, 512> kr_golomb_make_ue_table()
{
    std::array<uint8_t, 512> t{};
    for (int p = 0; p < 512; p++)
        t[p] = (uint8_t)(p >= 16 ? kr_golomb_value9(p) : p == 8 ? 31 : 32);
    return t;
}

constexpr std::array<int8_t, 512> kr_golomb_make_se_table()
{
    std::array<int8_t, 512> t{};
    for (int p = 0; p < 512; p++) {
        if (p >= 16) {
            int k = kr_golomb_value9(p);
            t[p] = (int8_t)((k & 1) ? (k + 1) / 2 : -(k / 2));
        } else {
            t[p] = (int8_t)(p == 8 ? 16 : 17);
        }
    }
    return t;
}

constexpr std::array<uint8_t, 256> kr_golomb_make_put_len_table()
{
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; v++) {
        int log2 = 0;
        while ((v + 1) >> (log2 + 1))
            log2++;
        t[v] = (uint8_t)(2 * log2 + 1);
    }
    return t;
}

// Indexed by the next 9 bits of input: code length 2*zeros + 1 (19 for 0).
inline constexpr std::array<uint8_t, 512> kr_golomb_len_table =
    kr_golomb_make_len_table();
// Unsigned value of a code of at most 9 bits; 31 or 32 for longer codes.
inline constexpr std::array<uint8_t, 512> kr_golomb_ue_table =
    kr_golomb_make_ue_table();
// Signed value of a code of at most 9 bits; 16 or 17 for longer codes.
inline constexpr std::array<int8_t, 512> kr_golomb_se_table =
    kr_golomb_make_se_table();
// Length of the unsigned code of a value below 256.
inline constexpr std::array<uint8_t, 256> kr_golomb_put_len_table =
    kr_golomb_make_put_len_table();
