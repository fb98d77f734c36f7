// zimg converting linear BT.709 RGB to linear BT.2020 RGB on three planes
// of 16-bit samples: the peer of the colour lookup in tests and benchmarks.
#pragma once

#include <zimg.h>

#include <cstddef>
#include <cstdint>

#include "libnxutil/mem.h"

namespace zimg_gamut {

// Three planes of w x h samples from the project allocator (zimg wants its
// planes aligned).
struct Planes {
    int w, h;
    uint16_t *p[3] = {};
    Planes(int width, int height) : w(width), h(height)
    {
        // The factors are widened before multiplying, so the sample count is not computed in int.
        // A constructor cannot return a failure, so callers check ok() before touching the
        // samples.
        for (uint16_t *&q : p)
            q = static_cast<uint16_t *>(nx_malloc_array(size_t(w) * size_t(h), 2));
    }
    ~Planes()
    {
        for (uint16_t *&q : p)
            nx_freep(&q);
    }
    // A copy would hold the same three pointers, and its destructor would free them a second time.
    Planes(const Planes &) = delete;
    Planes &operator=(const Planes &) = delete;
    bool ok() const { return p[0] && p[1] && p[2]; }
};

class LinearBt709ToBt2020 {
public:
    LinearBt709ToBt2020(int w, int h, zimg_cpu_type_e cpu)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        // The two formats differ only in their primaries, set after the loop, so the graph changes
        // the gamut alone. With linear transfer on both sides, no curve has to be undone or
        // applied around that step.
        for (zimg_image_format *f : {&sf, &df}) {
            f->width = unsigned(w);
            f->height = unsigned(h);
            f->pixel_type = ZIMG_PIXEL_WORD;
            f->depth = 16;
            f->color_family = ZIMG_COLOR_RGB;
            f->matrix_coefficients = ZIMG_MATRIX_RGB;
            f->pixel_range = ZIMG_RANGE_FULL;
            f->transfer_characteristics = ZIMG_TRANSFER_LINEAR;
        }
        sf.color_primaries = ZIMG_PRIMARIES_BT709;
        df.color_primaries = ZIMG_PRIMARIES_BT2020;
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&sf, &df, &params);
        size_t tmp = 0;
        // If the graph reports that it needs no scratch memory, 64 bytes are requested anyway, so
        // that a null tmp_ still means failure in ok().
        if (graph_ && zimg_filter_graph_get_tmp_size(graph_, &tmp) == ZIMG_ERROR_SUCCESS)
            tmp_ = nx_malloc(tmp ? tmp : 64);
    }
    ~LinearBt709ToBt2020()
    {
        zimg_filter_graph_free(graph_);
        nx_free(tmp_);
    }
    LinearBt709ToBt2020(const LinearBt709ToBt2020 &) = delete;
    LinearBt709ToBt2020 &operator=(const LinearBt709ToBt2020 &) = delete;

    bool ok() const { return graph_ && tmp_; }

    // Call this only once ok() holds, with planes of the size given to the constructor: the graph
    // is built for that size and nothing here compares them.
    bool run(const Planes &in, Planes &out)
    {
        zimg_image_buffer_const ib;
        zimg_image_buffer ob;
        ib.version = ob.version = ZIMG_API_VERSION;
        for (int k = 0; k < 4; k++) {
            // Strides are in bytes with no row padding, so a width of 1920 gives 3840.
            // ZIMG_BUFFER_MAX describes a whole plane, not a ring of lines.
            ib.plane[k] = {k < 3 ? in.p[k] : nullptr, k < 3 ? ptrdiff_t(2 * in.w) : 0,
                           ZIMG_BUFFER_MAX};
            ob.plane[k] = {k < 3 ? out.p[k] : nullptr, k < 3 ? ptrdiff_t(2 * out.w) : 0,
                           ZIMG_BUFFER_MAX};
        }
        return zimg_filter_graph_process(graph_, &ib, &ob, tmp_, nullptr, nullptr, nullptr,
                                         nullptr) == ZIMG_ERROR_SUCCESS;
    }

private:
    zimg_filter_graph *graph_ = nullptr;
    void *tmp_ = nullptr;
};

}  // namespace zimg_gamut
