// Painting on frames of any drawable pixel format: uniform rectangles,
// rectangle copies, translucent rectangles and coverage masks, rounding to
// the chroma grid, the list of drawable formats and where R, G, B and A sit
// in an RGB pixel. No state of its own: prepared contexts and colours are
// read-only, so slice jobs may draw disjoint rectangles at once.
#pragma once

#include <cstdint>

#include "libnxfilter/filters.h"
#include "libnxfilter/formats.h"
#include "libnxutil/pixdesc.h"

struct KRDrawContext {
    const NXPixFmtDescriptor *descriptor;
    int pixel_format;
    unsigned plane_count;
    int pixel_bytes[4];
    uint8_t shift_x[4];
    uint8_t shift_y[4];
    uint8_t shift_x_max;
    uint8_t shift_y_max;
    int color_range;
    unsigned flags;
    int color_space;
    int alpha_mode;
    double rgb_to_yuv[3][3];
};

struct KRDrawColor {
    uint8_t rgba[4];
    union {
        uint32_t u32[4];
        uint16_t u16[8];
        uint8_t u8[16];
    } plane_bytes[4];
};

int kr_draw_context_init(KRDrawContext *draw, int format, int csp, int range, int alpha_mode,
                         unsigned flags);
int kr_draw_context_init_from_link(KRDrawContext *draw, const NXFilterLink *link,
                                   unsigned flags);
int kr_draw_context_init_format(KRDrawContext *draw, int format, unsigned flags);
void kr_draw_set_color(const KRDrawContext *draw, KRDrawColor *color, const uint8_t rgba[4]);
void kr_draw_fill_rect(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst[],
                       const int dst_linesize[], int x, int y, int w, int h);
void kr_draw_copy_rect(const KRDrawContext *draw, uint8_t *dst[], const int dst_linesize[],
                       uint8_t *const src[], const int src_linesize[], int dst_x, int dst_y,
                       int src_x, int src_y, int w, int h);
// Blends a translucent rectangle; it is clipped to dst_w x dst_h first.
void kr_draw_blend_rect(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst[],
                        const int dst_linesize[], int dst_w, int dst_h, int x0, int y0, int w,
                        int h);
// Blends a coverage mask of 2^l2depth-bit samples (most significant first)
// placed at x0, y0; clipped to dst_w x dst_h first. endianness is not read.
void kr_draw_blend_mask(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst[],
                        const int dst_linesize[], int dst_w, int dst_h, const uint8_t *mask,
                        int mask_linesize, int mask_w, int mask_h, int l2depth,
                        unsigned endianness, int x0, int y0);
// direction 0 horizontal, else vertical; round < 0 down, 0 nearest, > 0 up.
int kr_draw_round_to_subsampling(const KRDrawContext *draw, int direction, int round, int value);
NXFilterFormats *kr_draw_supported_formats(unsigned flags);
int kr_rgba_component_map(uint8_t map[4], int pix_fmt);
int kr_yuva_component_map(uint8_t map[4], int pix_fmt);
