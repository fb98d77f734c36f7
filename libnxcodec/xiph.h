// The codec extradata layouts of Xiph codecs (Vorbis and others): three
// headers, either each behind a 16-bit length or Xiph-laced.
#pragma once

#include <cstdint>

// Splits extradata into its three headers; the start pointers point into
// the extradata. 0 when split, -1 when no layout is recognised,
// NXERROR_INVALIDDATA when the lengths exceed the data.
int kr_xiph_split_headers(const uint8_t *extradata, int extradata_size, int first_header_size,
                          const uint8_t *header_start[3], int header_len[3]);
