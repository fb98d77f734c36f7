// x86 members of the encoder DSP table.
#pragma once

#include <cstddef>
#include <cstdint>

// Declares the kernels that kr_mpv_encdsp_setup_x86 puts in the encoder DSP table. The suffix
// names the instruction set the CPU must have, which that function tests before it stores a
// pointer.
void kr_encdsp_denoise_block_sse2(int16_t *block, int32_t *error_sum, const uint16_t *offset);
int kr_encdsp_pixel_sum16_sse2(const uint8_t *pix, ptrdiff_t line_size);
int kr_encdsp_pixel_norm16_sse2(const uint8_t *pix, ptrdiff_t line_size);
int kr_encdsp_try_basis_ssse3(const int16_t *rem, const int16_t *weight, const int16_t *basis,
                              int scale);
void kr_encdsp_add_basis_ssse3(int16_t *rem, const int16_t *basis, int scale);
void kr_encdsp_draw_edges_ssse3(uint8_t *buf, ptrdiff_t wrap, int width, int height, int w, int h,
                                int sides);
