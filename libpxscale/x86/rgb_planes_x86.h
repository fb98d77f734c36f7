// SSSE3 twins of the portable same-size converters between three-byte RGB
// pixels and 8-bit planar RGB, and of the three-byte to four-byte widening
// with the colour bytes reversed. Each reads and writes exactly what its
// portable twin does.
#pragma once

#include <cstdint>

// Lines of `width` three-byte pixels into three planes: plane p takes the
// byte at offset[p] of every pixel.
void pxs_packed24_to_planes_ssse3(const uint8_t *src, int src_stride, uint8_t *const out[3],
                                  const int out_stride[3], int lines, int width,
                                  const int offset[3]);

// Three planes into lines of `width` three-byte pixels: plane p gives the
// byte at offset[p].
void pxs_planes_to_packed24_ssse3(const uint8_t *const src[3], const int src_stride[3],
                                  uint8_t *dst, int dst_stride, int lines, int width,
                                  const int offset[3]);

// b0 b1 b2 -> b2 b1 b0 255 over len / 3 pixels (the packed RGB primitive's
// argument list).
void pxs_rgb_24_to_32_swap_ssse3(const uint8_t *src, uint8_t *dst, int len);
