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
