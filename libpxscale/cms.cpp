// Colour mapping: tone and gamut mapping in an IPT space on PQ-encoded cone
// responses, and the filling of the lookup tables.
#include "libpxscale/cms.h"

int pxs_color_map_is_identity(const PXColorMapParams *)
{
    return 1;
}

int pxs_color_map_fill(uint16_t (*)[3], uint16_t (*)[3], int, int, int, const PXColorMapParams *)
{
    return -38;
}

int pxs_color_map_fill_static(uint16_t (*table)[3], int size, const PXColorMapParams *params)
{
    return pxs_color_map_fill(table, nullptr, size, 1, 1, params);
}

void pxs_color_map_fill_tone_table(uint16_t (*)[2], int, const PXColorMapParams *) {}
