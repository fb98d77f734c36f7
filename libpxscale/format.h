// The scaler's description of one frame or field (PXFormat), the support
// tests asked before anything is built, and the range matrix of a format.
#pragma once

#include <cstdint>

#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"

struct NXFrame;

struct PXColorProps {
    int prim;
    int trc;
    NXRational primaries_xy[3][2];  // red, green, blue; x then y
    NXRational min_luminance;
    NXRational max_luminance;
    NXRational scene_peak;     // 0/0 when the frame gives none
    NXRational scene_average;  // 0/0 when the frame gives none
};

struct PXFormat {
    int width;
    int height;
    int interlaced;
    NXPixelFormat format;
    NXPixelFormat hw_format;
    int range;
    int matrix;
    int chroma_location;
    const NXPixFmtDescriptor *descriptor;
    PXColorProps colour;
};

// A 4 x 5 matrix mapping normalised values to code values (column 4 is the
// offset) and its non-identity mask (bit 5 * row + column).
struct PXRangeMatrix {
    NXRational m[4][5];
    uint32_t mask;
};

// An image view the graph reads and writes.
struct PXImage {
    uint8_t *data[4];
    int linesize[4];
    int width;
    int height;
    NXPixelFormat format;
    const NXFrame *frame;
};

PXFormat pxs_format_from_frame(const NXFrame *frame, int field);
int pxs_frames_same_format(const NXFrame *a, const NXFrame *b);
int pxs_test_format(NXPixelFormat format, int output);
int pxs_test_hw_format(NXPixelFormat hw_format);
int pxs_test_colour_matrix(int matrix, int output);
int pxs_test_primaries(int prim, int output);
int pxs_test_transfer(int trc, int output);
int pxs_test_format_record(const PXFormat *fmt, int output);
int pxs_test_frame(const NXFrame *frame, int output);
int pxs_color_props_infer(PXColorProps *src, PXColorProps *dst);
PXRangeMatrix pxs_format_range_matrix(const PXFormat *fmt, uint8_t *incomplete);
// Bit 5 * row + column for every entry that differs from the identity
// (the offset column compares with 0).
uint32_t pxs_linear_mask(const NXRational m[4][5]);
void pxs_image_from_frame(PXImage *image, const NXFrame *frame);
