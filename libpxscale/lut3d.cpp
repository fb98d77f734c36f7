// The colour lookup object: construction, per-frame refresh and the
// integer interpolation that applies it to rgba64le lines.
#include "libpxscale/lut3d.h"

#include "libnxutil/mem.h"

PXLut3D *pxs_lut3d_create(void)
{
    return static_cast<PXLut3D *>(nx_mallocz(sizeof(PXLut3D)));
}

void pxs_lut3d_destroy(PXLut3D **lut)
{
    nx_freep(lut);
}

int pxs_lut3d_format_ok(NXPixelFormat format, int)
{
    return format == NX_PIX_FMT_RGBA64LE;
}

NXPixelFormat pxs_lut3d_pixel_format(int, const PXFormat *)
{
    return NX_PIX_FMT_RGBA64LE;
}

int pxs_lut3d_build(PXLut3D *, NXPixelFormat, NXPixelFormat, const PXColorMapParams *)
{
    return -38;
}

void pxs_lut3d_set_scene(PXLut3D *, const PXColorProps *) {}

void pxs_lut3d_apply(const PXLut3D *, const uint8_t *, int, uint8_t *, int, int, int) {}
