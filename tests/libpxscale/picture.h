// A picture in any pixel format with planes sized exactly by imgutils (no
// padding), filled with a seeded pattern, and a scaling run over it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxutil/imgutils.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace pxs_test {

struct Picture {
    int w = 0, h = 0, fmt = NX_PIX_FMT_NONE;
    std::vector<uint8_t> plane[4];
    int stride[4] = {};

    Picture(int width, int height, int format) : w(width), h(height), fmt(format)
    {
        nx_image_fill_linesizes(stride, format, width);
        size_t sizes[4] = {};
        ptrdiff_t ls[4];
        for (int i = 0; i < 4; i++)
            ls[i] = stride[i];
        nx_image_fill_plane_sizes(sizes, format, height, ls);
        for (int i = 0; i < 4; i++)
            plane[i].resize(sizes[i]);
    }

    uint8_t *data(int i) { return plane[i].empty() ? nullptr : plane[i].data(); }
    void pointers(uint8_t *p[4])
    {
        for (int i = 0; i < 4; i++)
            p[i] = data(i);
    }

    // A smooth pattern with some seeded noise, every byte of every plane.
    void fill(uint32_t seed = 1)
    {
        uint32_t s = seed;
        for (int i = 0; i < 4; i++) {
            if (plane[i].empty())
                continue;
            // A palette plane has no stride: one line of its size.
            const int width = stride[i] ? stride[i] : int(plane[i].size());
            const int lines = int(plane[i].size() / size_t(width));
            for (int y = 0; y < lines; y++)
                for (int x = 0; x < width; x++) {
                    s = s * 1664525u + 1013904223u;
                    plane[i][size_t(y) * size_t(width) + size_t(x)] =
                        uint8_t((x * 3 + y * 5 + i * 40) / 2 + (s >> 29));
                }
        }
    }

    bool operator==(const Picture &o) const
    {
        for (int i = 0; i < 4; i++)
            if (plane[i] != o.plane[i])
                return false;
        return true;
    }
};

// Sample (x, y) of component `comp`, read little-endian from as many bytes
// as its shift and depth span (green of rgb565 crosses a byte).
inline int sample(Picture &pic, int comp, int x, int y)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    const uint8_t *p = pic.data(cd.plane) + size_t(y) * size_t(pic.stride[cd.plane]) +
                       size_t(x) * size_t(cd.step) + size_t(cd.offset);
    unsigned raw = 0;
    for (int i = 0; i < (cd.shift + cd.depth + 7) / 8; i++)
        raw |= unsigned(p[i]) << (8 * i);
    return int((raw >> cd.shift) & ((1u << cd.depth) - 1));
}

inline void put(Picture &pic, int comp, int x, int y, int v)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    uint8_t *p = pic.data(cd.plane) + size_t(y) * size_t(pic.stride[cd.plane]) +
                 size_t(x) * size_t(cd.step) + size_t(cd.offset);
    if (cd.depth <= 8) {
        *p = uint8_t(v);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
}

// Scales all of `src` into `dst` with one call; the lines written.
inline int scale_whole(PXScaler *c, Picture &src, Picture &dst)
{
    uint8_t *s[4], *d[4];
    src.pointers(s);
    dst.pointers(d);
    return pxs_scale(c, s, src.stride, 0, src.h, d, dst.stride);
}

}  // namespace pxs_test
