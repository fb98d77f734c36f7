// x86 routines of the image utilities.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies with streaming loads when the processor and the arguments allow it:
// 0 when it copied, -38 when it declines (the caller then copies plainly).
// It writes whole 64-byte chunks, so the destination line padding up to
// the 64-byte-rounded width is overwritten.
int kr_image_copy_plane_uc_from_x86(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                                    ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height);
// The SSE4.1 kernel: bytewidth a multiple of 64, 16-byte aligned lines.
void kr_image_copy_plane_sse4(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                              ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height);
