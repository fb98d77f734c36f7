// zimg's graph from a planar RGB picture (full range; bytes, words or
// floats) to limited BT.601 8-bit YUV, built once and run many times.
// Shared by the reader comparison test and the benchmark.
#pragma once

#include <zimg.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zimg_rgb {

// Holds a complete zimg conversion, with its own aligned copies of the input and its own output
// planes, so that run() does nothing but process the graph. The constructor builds the graph,
// packs the int samples into the chosen sample type and allocates the output. Check ok() first,
// then call run() as often as needed and read results with at(). Every run reuses the same buffers
// and overwrites the previous output.
class RgbToYuv {
public:
    // rgb: R, G, B planes of w x h values at `depth` bits (floats hold the
    // value over 65535).
    RgbToYuv(const std::vector<int> rgb[3], int w, int h, int depth, bool is_float, int dst_w,
             int dst_h, int chroma_shift, zimg_cpu_type_e cpu)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        sf.width = unsigned(w), sf.height = unsigned(h);
        df.width = unsigned(dst_w), df.height = unsigned(dst_h);
        sf.pixel_type = is_float ? ZIMG_PIXEL_FLOAT : depth == 8 ? ZIMG_PIXEL_BYTE : ZIMG_PIXEL_WORD;
        // For floats the depth argument is ignored; otherwise anything but 8 bits is stored in
        // 16-bit words.
        sf.depth = unsigned(is_float ? 32 : depth);
        sf.color_family = ZIMG_COLOR_RGB;
        sf.matrix_coefficients = ZIMG_MATRIX_RGB;
        sf.pixel_range = ZIMG_RANGE_FULL;
        df.pixel_type = ZIMG_PIXEL_BYTE;
        df.depth = 8;
        df.color_family = ZIMG_COLOR_YUV;
        df.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
        df.pixel_range = ZIMG_RANGE_LIMITED;
        // One shift serves both directions: 0 gives 4:4:4, 1 gives 4:2:0.
        df.subsample_w = df.subsample_h = unsigned(chroma_shift);
        df.chroma_location = ZIMG_CHROMA_CENTER;
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
        // For bicubic these two parameters are the cubic's B and C, here 0 and 0.6, for luma and
        // chroma alike.
        params.filter_param_a = params.filter_param_a_uv = 0.0;
        params.filter_param_b = params.filter_param_b_uv = 0.6;
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&sf, &df, &params);
        // After a failed build no planes exist and out_w and out_h stay zero, so run() and at()
        // must not be used.
        if (!graph_)
            return;
        size_t tmp = 0;
        zimg_filter_graph_get_tmp_size(graph_, &tmp);
        tmp_ = aligned(storage_.emplace_back(), tmp);
        const int sb = is_float ? 4 : depth == 8 ? 1 : 2;
        // Rounds the row up to a multiple of 64 bytes: 100 pixels of 16 bits take 200 bytes and
        // get a stride of 256.
        const ptrdiff_t ss = (ptrdiff_t(w) * sb + 63) / 64 * 64;
        in_.version = out_.version = ZIMG_API_VERSION;
        for (int p = 0; p < 4; p++) {
            in_.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
            out_.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
        }
        for (int p = 0; p < 3; p++) {
            // Growing storage_ may move the inner vectors, but a moved vector keeps its heap
            // block, so pointers handed out earlier stay valid.
            uint8_t *base = aligned(storage_.emplace_back(), size_t(ss) * size_t(h));
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // The source planes are row by row without padding and need at least w * h
                    // values.
                    const int v = rgb[p][size_t(y) * size_t(w) + size_t(x)];
                    uint8_t *q = base + y * ss + x * sb;
                    if (is_float) {
                        // The float scale does not depend on depth: 65535 becomes 1.0.
                        const float f = float(v) / 65535.0f;
                        std::memcpy(q, &f, 4);
                    } else if (sb == 1) {
                        *q = uint8_t(v);
                    } else {
                        const uint16_t word = uint16_t(v);
                        std::memcpy(q, &word, 2);
                    }
                }
            in_.plane[p] = {base, ss, ZIMG_BUFFER_MAX};
            // Luma keeps the full size and chroma is shifted down: 1280 wide with shift 1 gives
            // 640.
            out_w[p] = p ? dst_w >> chroma_shift : dst_w;
            out_h[p] = p ? dst_h >> chroma_shift : dst_h;
            const ptrdiff_t ds = (ptrdiff_t(out_w[p]) + 63) / 64 * 64;
            out_.plane[p] = {aligned(storage_.emplace_back(), size_t(ds) * size_t(out_h[p])), ds,
                             ZIMG_BUFFER_MAX};
        }
    }
    ~RgbToYuv() { zimg_filter_graph_free(graph_); }
    RgbToYuv(const RgbToYuv &) = delete;
    RgbToYuv &operator=(const RgbToYuv &) = delete;

    bool ok() const { return graph_ != nullptr; }

    bool run()
    {
        return zimg_filter_graph_process(graph_, &in_, &out_, tmp_, nullptr, nullptr, nullptr,
                                         nullptr) == ZIMG_ERROR_SUCCESS;
    }

    // Sample (x, y) of output plane p (Y, U, V).
    int at(int p, int x, int y) const
    {
        // Output is 8-bit, so x is a byte offset. Keep x below out_w[p] and y below out_h[p];
        // before the first run the samples read as 0.
        return static_cast<const uint8_t *>(out_.plane[p].data)[y * out_.plane[p].stride + x];
    }

    int out_w[3] = {}, out_h[3] = {};

private:
    static uint8_t *aligned(std::vector<uint8_t> &v, size_t n)
    {
        // The 64 spare bytes cover the shift to the next 64-byte boundary, at most 63: an address
        // ending in 0x10 moves up to 0x40. The vector must not be resized afterwards, as the
        // returned pointer looks into it.
        v.assign(n + 64, 0);
        return reinterpret_cast<uint8_t *>((uintptr_t(v.data()) + 63) & ~uintptr_t(63));
    }

    zimg_filter_graph *graph_ = nullptr;
    // Owns the scratch block and all six planes; tmp_, in_ and out_ merely point into it.
    std::vector<std::vector<uint8_t>> storage_;
    void *tmp_ = nullptr;
    zimg_image_buffer_const in_{};
    zimg_image_buffer out_{};
};

}  // namespace zimg_rgb
