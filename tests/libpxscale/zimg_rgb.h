// zimg converting 8-bit yuv420p (limited range, chroma centred) to planar
// full-range RGB at a new size with the bicubic filter: the peer of the
// scaler's RGB outputs in tests and benchmarks.
#pragma once

#include <zimg.h>

#include <cstddef>
#include <cstdint>

#include "libnxutil/mem.h"
#include "tests/libpxscale/hscale_reference.h"

namespace pxs_test {

class ZimgYuvToRgb {
public:
    // colorspace: 1 BT.709, anything else BT.601. point_chroma: chroma
    // upsampled by the nearest sample (each chroma sample serves its 2x2
    // luma block at centred siting) instead of bicubic.
    ZimgYuvToRgb(int src_w, int src_h, int dst_w, int dst_h, int colorspace,
                 zimg_pixel_type_e type, int depth, zimg_cpu_type_e cpu,
                 bool point_chroma = false)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        sf.width = unsigned(src_w);
        sf.height = unsigned(src_h);
        sf.pixel_type = ZIMG_PIXEL_BYTE;
        sf.subsample_w = sf.subsample_h = 1;
        sf.color_family = ZIMG_COLOR_YUV;
        sf.matrix_coefficients = colorspace == 1 ? ZIMG_MATRIX_BT709 : ZIMG_MATRIX_BT470_BG;
        sf.pixel_range = ZIMG_RANGE_LIMITED;
        sf.chroma_location = ZIMG_CHROMA_CENTER;
        df.width = unsigned(dst_w);
        df.height = unsigned(dst_h);
        df.pixel_type = type;
        df.depth = unsigned(depth);
        df.color_family = ZIMG_COLOR_RGB;
        df.matrix_coefficients = ZIMG_MATRIX_RGB;
        df.pixel_range = ZIMG_RANGE_FULL;
        for (zimg_image_format *f : {&sf, &df}) {
            f->transfer_characteristics = ZIMG_TRANSFER_BT709;
            f->color_primaries = ZIMG_PRIMARIES_BT709;
        }
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        const hscale_ref::Algorithm &a = hscale_ref::kAlgorithms[1];
        params.resample_filter = params.resample_filter_uv = a.zimg_filter;
        params.filter_param_a = params.filter_param_a_uv = a.zimg_a;
        params.filter_param_b = params.filter_param_b_uv = a.zimg_b;
        if (point_chroma)
            params.resample_filter_uv = ZIMG_RESIZE_POINT;
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&sf, &df, &params);
        size_t tmp = 0;
        if (graph_ && zimg_filter_graph_get_tmp_size(graph_, &tmp) == ZIMG_ERROR_SUCCESS)
            tmp_ = static_cast<uint8_t *>(nx_malloc(tmp ? tmp : 64));
    }
    ~ZimgYuvToRgb()
    {
        zimg_filter_graph_free(graph_);
        nx_free(tmp_);
    }
    ZimgYuvToRgb(const ZimgYuvToRgb &) = delete;
    ZimgYuvToRgb &operator=(const ZimgYuvToRgb &) = delete;

    bool ok() const { return graph_ && tmp_; }

    // Y, U, V in; R, G, B out. Pointers and strides 64-byte aligned.
    bool run(const uint8_t *const src[3], const ptrdiff_t src_stride[3], uint8_t *const dst[3],
             const ptrdiff_t dst_stride[3])
    {
        zimg_image_buffer_const in;
        zimg_image_buffer out;
        in.version = out.version = ZIMG_API_VERSION;
        for (int p = 0; p < 4; p++) {
            in.plane[p] = {p < 3 ? src[p] : nullptr, p < 3 ? src_stride[p] : 0, ZIMG_BUFFER_MAX};
            out.plane[p] = {p < 3 ? dst[p] : nullptr, p < 3 ? dst_stride[p] : 0, ZIMG_BUFFER_MAX};
        }
        return zimg_filter_graph_process(graph_, &in, &out, tmp_, nullptr, nullptr, nullptr,
                                         nullptr) == ZIMG_ERROR_SUCCESS;
    }

private:
    zimg_filter_graph *graph_ = nullptr;
    uint8_t *tmp_ = nullptr;
};

}  // namespace pxs_test
