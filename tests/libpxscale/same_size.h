// Same-size conversions through the public band entry, on pictures whose
// planes are sized exactly by imgutils.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace pxs_test {

// Options of a same-size context besides formats, size and threads; the
// defaults are those of a fresh context.
struct SameSizeOptions {
    unsigned flags = PXS_BICUBIC;
    int dither = PXS_DITHER_AUTO;
    int range = 0;  // both sides
};

// An initialised same-size context (one thread unless asked), or null.
inline Ctx same_size_ctx(int sf, int df, int w, int h, int threads = 1,
                         const SameSizeOptions &o = {})
{
    Ctx c(pxs_alloc_context());
    c->src_w = c->dst_w = w;
    c->src_h = c->dst_h = h;
    c->src_format = sf;
    c->dst_format = df;
    c->threads = threads;
    c->flags = o.flags;
    c->dither = o.dither;
    c->src_range = c->dst_range = o.range;
    if (pxs_init_context(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// `in` converted to `df` into planes prefilled with `prefill`; *lines gets
// the result of the call (-1000 when the context could not be made).
inline Picture same_size(int df, const Picture &in, uint8_t prefill, int *lines)
{
    Picture out(in.w, in.h, df);
    for (auto &pl : out.plane)
        std::fill(pl.begin(), pl.end(), prefill);
    *lines = -1000;
    Ctx c = same_size_ctx(in.fmt, df, in.w, in.h);
    if (c) {
        Picture src = in;
        *lines = scale_whole(c.get(), src, out);
    }
    return out;
}

// Every visible destination sample of a same-size conversion is written:
// two runs over destinations prefilled with different bytes agree (the
// planes have no padding, so every byte is a visible one).  Adds a
// failure naming the pair and size otherwise.
inline void expect_every_sample_written(int sf, int df, int w, int h, uint32_t seed)
{
    Picture in(w, h, sf);
    in.fill(seed);
    int la = 0, lb = 0;
    const Picture a = same_size(df, in, 0xAA, &la), b = same_size(df, in, 0x55, &lb);
    EXPECT_EQ(h, la) << nx_get_pix_fmt_name(sf) << " -> " << nx_get_pix_fmt_name(df) << " " << w
                     << "x" << h;
    EXPECT_EQ(h, lb);
    EXPECT_TRUE(a == b) << nx_get_pix_fmt_name(sf) << " -> " << nx_get_pix_fmt_name(df) << " "
                        << w << "x" << h;
}

}  // namespace pxs_test
