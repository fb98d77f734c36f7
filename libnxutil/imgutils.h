// Image layout helpers: line and plane sizes from a pixel format, size
// checks, one-buffer allocation, plane and image copies, packing into one
// buffer, and filling with a colour or with black.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"

// Per plane, the largest component step and (optionally) the first
// component that has it; 0 for planes without components.
void nx_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                                const NXPixFmtDescriptor *pixdesc);
int nx_image_get_linesize(int pix_fmt, int width, int plane);
int nx_image_fill_linesizes(int linesizes[4], int pix_fmt, int width);
int nx_image_fill_plane_sizes(size_t sizes[4], int pix_fmt, int height,
                              const ptrdiff_t linesizes[4]);
// Plane pointers inside buf (only the total size when buf is null).
int nx_image_fill_pointers(uint8_t *data[4], int pix_fmt, int height, uint8_t *buf,
                           const int linesizes[4]);
int nx_image_fill_arrays(uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src,
                         int pix_fmt, int width, int height, int align);
int nx_image_get_buffer_size(int pix_fmt, int width, int height, int align);

int nx_image_check_size2(unsigned w, unsigned h, int64_t max_pixels, int pix_fmt,
                         int log_offset, void *log_ctx);
int nx_image_check_size(unsigned w, unsigned h, int log_offset, void *log_ctx);
// 0 when the sample aspect ratio is usable for a w x h picture, else -22.
int nx_image_check_sar(unsigned w, unsigned h, NXRational sar);

// One buffer for all planes, owned through pointers[0] (free with nx_free).
int nx_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, int pix_fmt,
                   int align);

void nx_image_copy_plane(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                         ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height);
// For a source in uncacheable memory (for example mapped device memory).
void kr_image_copy_plane_uc_from(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                                 ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height);
void nx_image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4],
                   const uint8_t *const src_data[4], const int src_linesizes[4],
                   int pix_fmt, int width, int height);
void nx_image_copy_uc_from(uint8_t *const dst_data[4], const ptrdiff_t dst_linesizes[4],
                           const uint8_t *const src_data[4], const ptrdiff_t src_linesizes[4],
                           int pix_fmt, int width, int height);
int nx_image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                            const int src_linesize[4], int pix_fmt, int width, int height,
                            int align);

// color holds one value per component, in component order; flags must be 0.
int nx_image_fill_color(uint8_t *const dst_data[4], const ptrdiff_t dst_linesize[4],
                        int pix_fmt, const uint32_t color[4], int width, int height,
                        int flags);
int nx_image_fill_black(uint8_t *const dst_data[4], const ptrdiff_t dst_linesize[4],
                        int pix_fmt, int range, int width, int height);

// Entries are 0xAARRGGBB as native 32-bit values.
int nx_image_systematic_palette(uint32_t pal[256], int pix_fmt);
