// Colour properties for the colour-mapping tests, filled as the format
// records fill them: primaries from their description, luminance in cd/m^2.
#pragma once

#include "libnxutil/csp.h"
#include "libpxscale/cms.h"
#include "libpxscale/format.h"

namespace pxs_test {

inline PXColorProps colour_props(int prim, int trc, int min_nits, int max_nits)
{
    PXColorProps p = {};
    p.prim = prim;
    p.trc = trc;
    if (const NXColorPrimariesDesc *d = nx_csp_primaries_desc_from_id(prim)) {
        const NXCIExy *c[3] = {&d->prim.r, &d->prim.g, &d->prim.b};
        for (int i = 0; i < 3; i++) {
            p.primaries_xy[i][0] = c[i]->x;
            p.primaries_xy[i][1] = c[i]->y;
        }
    }
    p.min_luminance = {min_nits, 1};
    p.max_luminance = {max_nits, 1};
    return p;
}

inline PXColorMapParams map_params(const PXColorProps &src, const PXColorProps &dst,
                                   int intent)
{
    PXColorMapParams p;
    p.src = src;
    p.dst = dst;
    p.intent = intent;
    return p;
}

}  // namespace pxs_test
