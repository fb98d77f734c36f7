// The packed-pixel table and its one-time set-up.
#include "libpxscale/packed_pixel.h"

#include <mutex>
#include <system_error>

// Zero-initialised as a static object, so its pointers are null until fill_table has run.
PXPackedPixelFuncs pxs_packed_pixel;

namespace {

std::once_flag packed_pixel_once;

void fill_table()
{
    // Portable entries go in first, so the x86 step can overwrite some and leave the rest usable.
    pxs_fill_packed_pixel_portable(&pxs_packed_pixel);
    pxs_fill_packed_rgb_portable(&pxs_packed_pixel);
    pxs_init_packed_pixel_x86(&pxs_packed_pixel);
}

}  // namespace

int pxs_init_packed_pixel_funcs()
{
    try {
        std::call_once(packed_pixel_once, fill_table);
    } catch (const std::system_error &) {
        return -11;  // the once-control failed
    }
    return 0;
}
