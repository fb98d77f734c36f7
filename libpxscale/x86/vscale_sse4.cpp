// SSE4.1 vertical plane writers: as SSE2, and the 16-bit X-tap writer with
// its 32-bit products.
#include "libpxscale/x86/vscale_kernels.h"

PXS_VPLANE_MEMBERS(sse4)

void pxs_vscale_plane_x_16_sse4(const int16_t *f, int n, const int16_t **s, uint8_t *d, int w,
                                const uint8_t *di, int o)
{
    plane_x_16<>(f, n, s, d, w, di, o);
}
