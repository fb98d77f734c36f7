// Horizontal mirroring: the filter's context and its row kernels. A kernel
// gets the source at the last pixel of a row and writes width pixels
// reversed to dst (whole pixels of the kernel's size).
#pragma once

#include <cstdint>

typedef void (*KRHflipRowFn)(const uint8_t *src, uint8_t *dst, int width);

struct KRFlipContext {
    int max_step[4];
    int bayer_plus1; // 2 for Bayer formats: a pixel is a pair of samples
    int planewidth[4];
    int planeheight[4];
    KRHflipRowFn flip_line[4];
};

void kr_hflip_row_px1(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px2(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px3(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px4(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px6(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px8(const uint8_t *src, uint8_t *dst, int w);

// Picks the row kernel of every plane in [0, nb_planes); negative for a
// pixel size without one.
int kr_hflip_init(KRFlipContext *s, const int step[4], int nb_planes);
void kr_hflip_init_x86(KRFlipContext *s, const int step[4], int nb_planes);
