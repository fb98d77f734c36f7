// Horizontal scaling of 8-bit grey rows two ways: through this library's
// filter bank and the 8-to-15 kernel a context gets on this CPU, and through zimg (portable or SIMD) on
// the same rows. Shared by the comparison test and the benchmark.
#pragma once

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/output_planar.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

namespace hscale_ref {

// A synthetic picture: a horizontal ramp band, a zone plate band and a
// band of seeded noise.
inline std::vector<uint8_t> synthetic_picture(int w, int h, uint32_t seed = 12345)
{
    std::vector<uint8_t> pic(size_t(w) * size_t(h));
    uint32_t state = seed;
    for (int y = 0; y < h; y++) {
        uint8_t *row = &pic[size_t(y) * size_t(w)];
        for (int x = 0; x < w; x++) {
            int v;
            if (y < h / 3) {
                v = (x * 255) / (w - 1);
            } else if (y < 2 * h / 3) {
                const double dx = x - w / 2.0, dy = y - h / 2.0;
                v = int(std::lround(127.5 + 127.5 * std::cos((dx * dx + dy * dy) * 0.0008)));
            } else {
                state = state * 1664525u + 1013904223u;
                v = int(state >> 24);
            }
            row[x] = uint8_t(v);
        }
    }
    return pic;
}

struct Algorithm {
    const char *name;
    int flags;
    double param[2];
    zimg_resample_filter_e zimg_filter;
    double zimg_a, zimg_b;
};

inline const Algorithm kAlgorithms[] = {
    {"bilinear", PXS_BILINEAR, {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT}, ZIMG_RESIZE_BILINEAR, NAN, NAN},
    {"bicubic", PXS_BICUBIC, {0.0, 0.6}, ZIMG_RESIZE_BICUBIC, 0.0, 0.6},
    {"lanczos", PXS_LANCZOS, {3.0, PXS_PARAM_DEFAULT}, ZIMG_RESIZE_LANCZOS, 3.0, NAN},
};

// Our horizontal pass: one bank, then the kernel per row.
class OurScaler {
public:
    OurScaler(int src_w, int dst_w, const Algorithm &a) : src_w_(src_w), dst_w_(dst_w)
    {
        ctx_ = pxs_alloc_context();
        if (!ctx_)
            return;
        // The bank and the kernel a context gets on this CPU.
        const int cpu = nx_get_cpu_flags();
        const int xinc = int(((int64_t(src_w) << 16) + dst_w / 2) / dst_w);
        ret_ = initFilter(&filter_, &pos_, &size_, xinc, src_w, dst_w,
                          (cpu & NX_CPU_FLAG_MMX) ? 4 : 1, PXS_HFILTER_ONE, a.flags, cpu, nullptr,
                          nullptr, a.param, 128, 128);
        if (ret_ < 0)
            return;
        ctx_->src_format = ctx_->dst_format = NX_PIX_FMT_GRAY;
        ctx_->src_component_bits = ctx_->dst_component_bits = 8;
        ctx_->hfilter_luma_size = ctx_->hfilter_chroma_size = size_;
        ctx_->hscale_luma = pxs_hscale_8_to_15;
        ctx_->write_plane_1 = plane8_writer_1;
        pxs_init_x86(ctx_);
        ctx_->hscale_block16 = pxs_x86_hscale_reads_blocks(ctx_);
        ret_ = pxs_shuffle_filter_coefficients(ctx_, pos_, size_, filter_, dst_w);
        // Whole steps write a few values past the width.
        line_.resize(size_t(dst_w) + 16);
    }
    ~OurScaler()
    {
        nx_free(filter_);
        nx_free(pos_);
        pxs_free_context(&ctx_);
    }
    OurScaler(const OurScaler &) = delete;
    OurScaler &operator=(const OurScaler &) = delete;

    int status() const { return ret_; }
    int filter_size() const { return size_; }

    // 15-bit intermediate of one row.
    const int16_t *scale_row(const uint8_t *src)
    {
        ctx_->hscale_luma(ctx_, line_.data(), dst_w_, src, filter_, pos_, size_);
        return line_.data();
    }
    // Rounded back to 8 bits by the one-line writer the scaler itself
    // uses when there is no vertical scaling (the dither row of 64s is
    // plain rounding).
    void scale_row_8(const uint8_t *src, uint8_t *dst)
    {
        ctx_->write_plane_1(scale_row(src), dst, dst_w_, pxs_main_dither[0], 0);
    }

private:
    PXScaler *ctx_ = nullptr;
    int16_t *filter_ = nullptr;
    int32_t *pos_ = nullptr;
    int size_ = 0;
    int ret_ = -1;
    int src_w_, dst_w_;
    std::vector<int16_t> line_;
};

// zimg on the same rows: grey, full range, no dithering.
class ZimgScaler {
public:
    ZimgScaler(int src_w, int dst_w, int h, const Algorithm &a, zimg_cpu_type_e cpu)
        : src_w_(src_w), dst_w_(dst_w), h_(h)
    {
        zimg_image_format src_fmt, dst_fmt;
        zimg_image_format_default(&src_fmt, ZIMG_API_VERSION);
        zimg_image_format_default(&dst_fmt, ZIMG_API_VERSION);
        for (zimg_image_format *f : {&src_fmt, &dst_fmt}) {
            f->height = unsigned(h);
            f->pixel_type = ZIMG_PIXEL_BYTE;
            f->color_family = ZIMG_COLOR_GREY;
            f->pixel_range = ZIMG_RANGE_FULL;
            f->depth = 8;
        }
        src_fmt.width = unsigned(src_w);
        dst_fmt.width = unsigned(dst_w);
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.resample_filter = a.zimg_filter;
        params.filter_param_a = a.zimg_a;
        params.filter_param_b = a.zimg_b;
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&src_fmt, &dst_fmt, &params);
        size_t tmp = 0;
        if (graph_ && zimg_filter_graph_get_tmp_size(graph_, &tmp) == ZIMG_ERROR_SUCCESS)
            tmp_ = static_cast<uint8_t *>(nx_malloc(tmp ? tmp : 64));
    }
    ~ZimgScaler()
    {
        zimg_filter_graph_free(graph_);
        nx_free(tmp_);
    }
    ZimgScaler(const ZimgScaler &) = delete;
    ZimgScaler &operator=(const ZimgScaler &) = delete;

    bool ok() const { return graph_ && tmp_; }

    // Strides must be multiples of 64 bytes.
    bool run(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst, ptrdiff_t dst_stride)
    {
        zimg_image_buffer_const in;
        zimg_image_buffer out;
        in.version = ZIMG_API_VERSION;
        out.version = ZIMG_API_VERSION;
        for (int p = 0; p < 4; p++) {
            in.plane[p] = {p ? nullptr : src, p ? 0 : src_stride, ZIMG_BUFFER_MAX};
            out.plane[p] = {p ? nullptr : dst, p ? 0 : dst_stride, ZIMG_BUFFER_MAX};
        }
        return zimg_filter_graph_process(graph_, &in, &out, tmp_, nullptr, nullptr, nullptr,
                                         nullptr) == ZIMG_ERROR_SUCCESS;
    }

private:
    zimg_filter_graph *graph_ = nullptr;
    uint8_t *tmp_ = nullptr;
    int src_w_, dst_w_, h_;
};

// An 8-bit plane with rows 64 bytes apart (zimg's alignment), from the
// allocator; blank, or a copy of a tightly packed picture.
struct AlignedPlane {
    struct Free {
        void operator()(uint8_t *p) const { nx_free(p); }
    };
    std::unique_ptr<uint8_t, Free> data;
    ptrdiff_t stride = 0;

    AlignedPlane(int w, int h, const uint8_t *tight = nullptr)
        : data(static_cast<uint8_t *>(nx_mallocz(size_t((w + 63) / 64 * 64) * size_t(h)))),
          stride((ptrdiff_t(w) + 63) / 64 * 64)
    {
        if (tight && data)
            for (int y = 0; y < h; y++)
                std::copy_n(tight + size_t(y) * size_t(w), w, row(y));
    }
    uint8_t *row(int y) { return data.get() + y * stride; }
};

}  // namespace hscale_ref
