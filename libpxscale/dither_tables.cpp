// Dither rows of the 8-bit planar writers.
#include "libpxscale/pxscale_internal.h"

// Every even value 0..126 once: an ordered matrix on the 15-bit scale.
alignas(8) const uint8_t pxs_dither_8x8_0to126[8][8] = {
    {36, 68, 60, 92, 34, 66, 58, 90},   {100, 4, 124, 28, 98, 2, 122, 26},
    {52, 84, 44, 76, 50, 82, 42, 74},   {116, 20, 108, 12, 114, 18, 106, 10},
    {32, 64, 56, 88, 38, 70, 62, 94},   {96, 0, 120, 24, 102, 6, 126, 30},
    {48, 80, 40, 72, 54, 86, 46, 78},   {112, 16, 104, 8, 118, 22, 110, 14},
};

// Half of the 7 bits an 8-bit output drops: rounding to nearest.
alignas(8) const uint8_t pxs_dither_round_row[8] = {64, 64, 64, 64, 64, 64, 64, 64};
