/*
 * Turns bytes into hex text, generates repeatable filler, and moves buffers to and from files.
 */
#include "tests/support/bytes.h"

#include <cstdio>
#include <fstream>
#include <iterator>

std::string hex_string(const uint8_t *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> pseudo_random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525 + 1013904223;
        // The top byte is used because the low bits of such a generator repeat quickly; seed 0
        // gives 0x3c first.
        v[i] = (uint8_t)(seed >> 24);
    }
    return v;
}

std::vector<uint8_t> read_file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, and a failed open yields an empty range.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string &path, const std::vector<uint8_t> &b)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint32_t get_be32(const std::vector<uint8_t> &b, size_t at)
{
    // The caller ensures that at + 3 is inside the buffer. The casts keep a high first byte out of
    // a signed int's top bit.
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void set_be32(std::vector<uint8_t> *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
