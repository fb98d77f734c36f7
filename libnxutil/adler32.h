// Adler-32 (RFC 1950) as a running value: start from 1 and pass each
// result to the next call.
#pragma once

#include <cstdint>

// The running value after len more bytes; a len of 0 returns it unchanged.
uint32_t nx_adler32_update(uint32_t adler, const uint8_t *src, uint64_t len);
