// Fast skip to where an Annex B start code (00 00 01) can begin.
#pragma once

#include <cstdint>

// Offset of the first zero byte of buf, or an offset of size or more when
// there is none (callers treat any such result as no candidate). Reads up
// to 7 bytes past size, which the input padding covers.
int kr_startcode_find_candidate(const uint8_t *buf, int size);
