// Base64 (standard alphabet, '=' padding) into and out of caller buffers;
// nothing is allocated.
#pragma once

#include <cstdint>

// Output size nx_base64_encode needs for n input bytes, terminator included.
#define NX_BASE64_SIZE(n) (((n) + 2) / 3 * 4 + 1)

// Returns out, or null (writing nothing) when in_size is negative or too
// large, or out_size is below NX_BASE64_SIZE(in_size).
char *nx_base64_encode(char *out, int out_size, const uint8_t *in, int in_size);

// Decodes in into at most out_size bytes of out and returns the count
// stored, or NXERROR_INVALIDDATA when the text holds a character outside
// the alphabet before its end or first '='. With a null out the text is
// only validated (0 or NXERROR_INVALIDDATA).
int nx_base64_decode(uint8_t *out, const char *in, int out_size);
