// zimg's graph for a same-size conversion between two planar layouts (grey,
// YUV or RGB; bytes, words or floats), run on the planes of our frames.
#pragma once

#include <zimg.h>

#include <cstdint>
#include <memory>

#include "libnxutil/mem.h"
#include "tests/libpxscale/ops_frames.h"

namespace zimg_planar {

// Wraps a zimg filter graph that changes pixel type, depth, range or colour family without
// resizing, and lists the format pairs it is run on. A Layout describes one side of the
// conversion; the Graph constructor turns two of them into zimg formats, builds the graph and
// allocates its scratch memory. Callers check ok() before run(), which points zimg straight at the
// frames' planes through plane_map, so no pixels are copied on the way in or out.
struct Layout {
    zimg_color_family_e family;
    zimg_pixel_type_e type;
    int depth;
    bool full;
};

// zimg's plane p is our plane map[p] (RGB planes are stored G, B, R).
inline void plane_map(const Layout &l, int map[3])
{
    // For RGB, zimg's R (plane 0) is found in our plane 2, G in plane 0 and B in plane 1. Grey
    // uses just map[0], which is 0.
    const bool rgb = l.family == ZIMG_COLOR_RGB;
    map[0] = rgb ? 2 : 0;
    map[1] = rgb ? 0 : 1;
    map[2] = rgb ? 1 : 2;
}

class Graph {
public:
    Graph(int w, int h, const Layout &src, const Layout &dst, zimg_cpu_type_e cpu)
        : src_(src), dst_(dst)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        // The pairs hold pointers, so the assignments through f fill sf and df themselves. Both
        // sides get the same size, transfer and primaries, which leaves zimg no resampling, gamma
        // or gamut step, just matrix, range and depth changes.
        for (auto [f, l] : {std::pair{&sf, &src}, std::pair{&df, &dst}}) {
            f->width = unsigned(w);
            f->height = unsigned(h);
            f->pixel_type = l->type;
            f->depth = unsigned(l->depth);
            f->color_family = l->family;
            f->matrix_coefficients =
                l->family == ZIMG_COLOR_YUV ? ZIMG_MATRIX_BT709
                : l->family == ZIMG_COLOR_RGB ? ZIMG_MATRIX_RGB
                                              : ZIMG_MATRIX_UNSPECIFIED;
            f->transfer_characteristics = ZIMG_TRANSFER_BT709;
            f->color_primaries = ZIMG_PRIMARIES_BT709;
            f->pixel_range = l->full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
        }
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        // Without dithering the result is plain rounding, so output can be compared value by
        // value.
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&sf, &df, &params);
        if (!graph_)
            return;
        size_t tmp_size = 0;
        zimg_filter_graph_get_tmp_size(graph_, &tmp_size);
        // The extra 64 bytes keep the request above zero even if the graph needs no scratch, since
        // ok() takes a null tmp_ as failure.
        tmp_.reset(static_cast<uint8_t *>(nx_malloc(tmp_size + 64)));
    }
    ~Graph() { zimg_filter_graph_free(graph_); }
    // The graph handle is a raw owned pointer; a copy would free it twice.
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    bool ok() const { return graph_ && tmp_; }

    // Both frames need 64-byte aligned planes and line sizes.
    bool run(const ops_frames::Frame &out, const ops_frames::Frame &in) const
    {
        // Although run() is const, zimg writes to the shared tmp_ block, so one Graph must not run
        // on two threads at once.
        zimg_image_buffer_const ib{};
        zimg_image_buffer ob{};
        ib.version = ob.version = ZIMG_API_VERSION;
        int smap[3], dmap[3];
        plane_map(src_, smap);
        plane_map(dst_, dmap);
        const int sn = src_.family == ZIMG_COLOR_GREY ? 1 : 3;
        const int dn = dst_.family == ZIMG_COLOR_GREY ? 1 : 3;
        // ZIMG_BUFFER_MAX as the mask means whole planes in memory, with no wrapping line buffer.
        // Slots not filled below, including the fourth, stay null.
        for (int p = 0; p < 4; p++) {
            ib.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
            ob.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
        }
        for (int p = 0; p < sn; p++)
            ib.plane[p] = {in.data[smap[p]], in.linesize[smap[p]], ZIMG_BUFFER_MAX};
        for (int p = 0; p < dn; p++)
            ob.plane[p] = {out.data[dmap[p]], out.linesize[dmap[p]], ZIMG_BUFFER_MAX};
        return zimg_filter_graph_process(graph_, &ib, &ob, tmp_.get(), nullptr, nullptr,
                                         nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    }

private:
    // The block comes from nx_malloc, so it has to go back through nx_free rather than delete.
    struct Free {
        void operator()(uint8_t *p) const { nx_free(p); }
    };
    Layout src_, dst_;
    zimg_filter_graph *graph_ = nullptr;
    std::unique_ptr<uint8_t, Free> tmp_;
};

// The seven same-size rows compared and timed against zimg.
struct Row {
    // src and dst describe our frames, zsrc and zdst the same data for zimg. Each pair must agree
    // in sample size and plane count, because run() passes the pointers on without checking.
    const char *name;
    NXPixelFormat src, dst;
    Layout zsrc, zdst;
};

// YUV entries are limited range, RGB and grey ones full. In gray_to_gray16le, for example, full
// range maps 255 to 65535, a factor of 257, not a shift by 8.
inline const Row kRows[] = {
    {"yuv444p_to_gbrp", NX_PIX_FMT_YUV444P, NX_PIX_FMT_GBRP,
     {ZIMG_COLOR_YUV, ZIMG_PIXEL_BYTE, 8, false}, {ZIMG_COLOR_RGB, ZIMG_PIXEL_BYTE, 8, true}},
    {"gbrp_to_yuv444p", NX_PIX_FMT_GBRP, NX_PIX_FMT_YUV444P,
     {ZIMG_COLOR_RGB, ZIMG_PIXEL_BYTE, 8, true}, {ZIMG_COLOR_YUV, ZIMG_PIXEL_BYTE, 8, false}},
    {"yuv444p10le_to_gbrp", NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_GBRP,
     {ZIMG_COLOR_YUV, ZIMG_PIXEL_WORD, 10, false}, {ZIMG_COLOR_RGB, ZIMG_PIXEL_BYTE, 8, true}},
    {"yuv444p16le_to_yuv444p", NX_PIX_FMT_YUV444P16LE, NX_PIX_FMT_YUV444P,
     {ZIMG_COLOR_YUV, ZIMG_PIXEL_WORD, 16, false}, {ZIMG_COLOR_YUV, ZIMG_PIXEL_BYTE, 8, false}},
    {"gray_to_gray16le", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE,
     {ZIMG_COLOR_GREY, ZIMG_PIXEL_BYTE, 8, true}, {ZIMG_COLOR_GREY, ZIMG_PIXEL_WORD, 16, true}},
    {"gbrp_to_gbrpf32le", NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRPF32LE,
     {ZIMG_COLOR_RGB, ZIMG_PIXEL_BYTE, 8, true}, {ZIMG_COLOR_RGB, ZIMG_PIXEL_FLOAT, 32, true}},
    {"gbrpf32le_to_gbrp16le", NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRP16LE,
     {ZIMG_COLOR_RGB, ZIMG_PIXEL_FLOAT, 32, true}, {ZIMG_COLOR_RGB, ZIMG_PIXEL_WORD, 16, true}},
};

}  // namespace zimg_planar
