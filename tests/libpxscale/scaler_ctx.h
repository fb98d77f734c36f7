// A scaling context owned by a test, freed with the library's release.
#pragma once

#include <memory>

#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace pxs_test {

struct CtxDeleter {
    void operator()(PXScaler *c) const { pxs_free_context(&c); }
};
using Ctx = std::unique_ptr<PXScaler, CtxDeleter>;

// A fresh context with the two formats set (nothing else initialised).
inline Ctx make_ctx(NXPixelFormat src = NX_PIX_FMT_YUV420P, NXPixelFormat dst = NX_PIX_FMT_YUV420P)
{
    Ctx c(pxs_alloc_context());
    if (c) {
        c->src_format = src;
        c->dst_format = dst;
    }
    return c;
}

// An initialised context, or null.
inline Ctx get_ctx(int sw, int sh, NXPixelFormat sf, int dw, int dh, NXPixelFormat df,
               int flags = PXS_BICUBIC)
{
    return Ctx(pxs_get_context(sw, sh, sf, dw, dh, df, flags, nullptr, nullptr, nullptr));
}

}  // namespace pxs_test
