// Frames for the scaler's frame entry: owned NXFrames with tags and
// planes, filled with a seeded pattern and compared plane by plane.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"

namespace pxs_test {

struct FrameDeleter {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using Frame = std::unique_ptr<NXFrame, FrameDeleter>;

// A frame without planes, tagged BT.709 limited (or as given).
inline Frame tagged_frame(int w, int h, int fmt, NXColorSpace matrix = NXCOL_SPC_BT709,
                          NXColorRange range = NXCOL_RANGE_MPEG)
{
    Frame f(nx_frame_alloc());
    f->width = w;
    f->height = h;
    f->format = fmt;
    f->colorspace = matrix;
    f->color_range = range;
    f->color_primaries = NXCOL_PRI_BT709;
    f->color_trc = NXCOL_TRC_BT709;
    f->chroma_location = NXCHROMA_LOC_LEFT;
    return f;
}

// Lines of plane i of a frame (chroma planes by their share).
inline int plane_lines(const NXFrame *f, int i)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(f->format);
    return (i == 1 || i == 2) ? -((-f->height) >> d->log2_chroma_h) : f->height;
}

// Fills the visible bytes of every plane with a seeded pattern.
inline void fill_frame(NXFrame *f, uint32_t seed)
{
    uint32_t s = seed;
    for (int i = 0; i < 4 && f->data[i]; i++) {
        const int bytes = nx_image_get_linesize(f->format, f->width, i);
        for (int y = 0; y < plane_lines(f, i); y++)
            for (int x = 0; x < bytes; x++) {
                s = s * 1664525u + 1013904223u;
                f->data[i][ptrdiff_t(y) * f->linesize[i] + x] = uint8_t((x + 3 * y) + (s >> 28));
            }
    }
}

// A frame with planes from the frame allocator, filled.
inline Frame filled_frame(int w, int h, int fmt, uint32_t seed = 1)
{
    Frame f = tagged_frame(w, h, fmt);
    if (nx_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    fill_frame(f.get(), seed);
    return f;
}

// A frame whose planes are exactly as large as the picture needs (no
// padding lines or bytes), so a sanitizer sees any access outside them.
inline Frame exact_frame(int w, int h, int fmt)
{
    Frame f = tagged_frame(w, h, fmt);
    nx_image_fill_linesizes(f->linesize, fmt, w);
    for (int i = 0; i < 4 && f->linesize[i]; i++) {
        const size_t size = size_t(f->linesize[i]) * size_t(plane_lines(f.get(), i));
        f->buf[i] = nx_buffer_alloc(size);
        f->data[i] = f->buf[i]->data;
        memset(f->data[i], 0, size);
    }
    return f;
}

// Whether the visible bytes of two frames agree.
inline bool same_pixels(const NXFrame *a, const NXFrame *b)
{
    for (int i = 0; i < 4 && a->data[i]; i++) {
        const int bytes = nx_image_get_linesize(a->format, a->width, i);
        for (int y = 0; y < plane_lines(a, i); y++)
            if (memcmp(a->data[i] + ptrdiff_t(y) * a->linesize[i],
                       b->data[i] + ptrdiff_t(y) * b->linesize[i], size_t(bytes)))
                return false;
    }
    return true;
}

}  // namespace pxs_test
