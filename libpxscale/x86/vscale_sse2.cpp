// SSE2 vertical plane writers and the record-array writers of 8-bit planes
// (the 8-pixel core, and the 32-pixel core for aligned destinations).
#include "libpxscale/x86/vscale_kernels.h"
#include "libpxscale/x86/vscale_lines.h"

PXS_VPLANE_MEMBERS(sse2)

void pxs_vscale_plane_x_lines_mmxext(const int16_t *records, int taps, const int16_t **,
                                     uint8_t *dst, int w, const uint8_t *dither, int offset)
{
    if (w > 0)
        lines_core_8(records, taps, dst, 0, w, dither, offset);
}

void pxs_vscale_plane_x_lines_sse3(const int16_t *records, int taps, const int16_t **,
                                   uint8_t *dst, int w, const uint8_t *dither, int offset)
{
    if (w <= 0)
        return;
    const int wide = reinterpret_cast<uintptr_t>(dst) % 16 ? 0 : w / 32 * 32;
    lines_core_8(records, taps, dst, 0, wide, dither, offset);
    lines_core_8(records, taps, dst, wide, w, dither, offset);
}
