// x86 members of the ALAC DSP table.
#pragma once

#include <cstdint>

// Handles buffer[0] alone, whatever ch says.
void kr_alac_merge_extra_bits_mono_sse2(int32_t *buffer[2], int32_t *extra[2], int extra_bits,
                                        int ch, int len);
void kr_alac_merge_extra_bits_stereo_sse2(int32_t *buffer[2], int32_t *extra[2],
                                          int extra_bits, int ch, int len);
// Installed after an SSE4 check, since the packed 32-bit multiply needs SSE4.1.
void kr_alac_unmix_stereo_sse4(int32_t *buffer[2], int len, int shift, int weight);
