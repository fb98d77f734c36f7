// Test helpers for byte buffers: hex text and reproducible filler data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case hex digits of n bytes.
std::string hex_string(const uint8_t *d, size_t n);

// n bytes from a small linear congruential generator; the same seed always
// gives the same bytes.
std::vector<uint8_t> pseudo_random_bytes(size_t n, uint32_t seed);

// The whole of a file's bytes (empty when it cannot be read), and a file
// written with the bytes given.
std::vector<uint8_t> read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::vector<uint8_t> &b);

// A big-endian 32-bit field of a buffer, read and written in place.
uint32_t get_be32(const std::vector<uint8_t> &b, size_t at);
void set_be32(std::vector<uint8_t> *b, size_t at, uint32_t v);
