// Colour mapping between two sets of colour properties: the test that no
// mapping is needed, and the filling of the lookup tables that carry tone
// and gamut mapping for the four intents.
#pragma once

#include <cstdint>

#include "libpxscale/format.h"

// `intent` takes the values of PXColorIntent (pxscale.h).
struct PXColorMapParams {
    PXColorProps src;
    PXColorProps dst;
    int32_t intent;
};

// 1 when mapping src to dst would change nothing.
int pxs_color_map_is_identity(const PXColorMapParams *params);

// Without table_b: fills the static table_a of size_a^3 entries. With
// table_b: fills the input table_a (RGB -> IPT) and the output table_b
// (chroma_size^2 * intensity_size entries, IPT -> RGB). Entries are three
// uint16. Returns 0, -22 for an unknown intent, or the thread pool's error.
int pxs_color_map_fill(uint16_t (*table_a)[3], uint16_t (*table_b)[3], int size_a,
                       int intensity_size, int chroma_size, const PXColorMapParams *params);
int pxs_color_map_fill_static(uint16_t (*table)[3], int size, const PXColorMapParams *params);
// The dynamic form's tone table: {mapped intensity, chroma factor * 32768}
// for `count` intensities of the source, from its current scene values.
void pxs_color_map_fill_tone_table(uint16_t (*entries)[2], int count,
                                   const PXColorMapParams *params);
