// Whole pictures for comparing the classic scaler with zimg: a synthetic
// planar YUV or gray picture, zimg's graph over it (built once, run many
// times), and sample access to our pictures in any format used here.
// Shared by the comparison test and the benchmark.
#pragma once

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "libnxutil/mem.h"
#include "tests/libpxscale/hscale_reference.h"
#include "tests/libpxscale/picture.h"

namespace zimg_pic {

// One plane of samples as integers, whatever the storage.
struct Plane {
    // Samples lie row by row without padding, so v holds w * h values.
    int w = 0, h = 0;
    std::vector<int> v;
    // Does no range check; the caller keeps x and y inside the plane.
    int at(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
};

// Planes of a planar YUV or gray layout.
struct Image {
    int depth = 8;  // 8 bits are bytes, 32 floats (value over 65535), others 16-bit words
    std::vector<Plane> planes;
};

// chroma_shift_y < 0: the same as chroma_shift. Float images (depth 32)
// hold full-range values on the 16-bit scale.
inline Image synthetic(int w, int h, int chroma_shift, int depth, int nplanes,
                       int chroma_shift_y = -1)
{
    Image img;
    img.depth = depth;
    // Zero is a real vertical shift, so a negative value marks "not given": shifts 1 and 0 halve
    // the width alone, 1 and -1 halve both.
    const int sx_shift = chroma_shift, sy_shift = chroma_shift_y < 0 ? chroma_shift : chroma_shift_y;
    const std::vector<uint8_t> luma = hscale_ref::synthetic_picture(w, h, 99);
    for (int p = 0; p < nplanes; p++) {
        Plane pl;
        // Negating around the shift rounds up where a plain shift rounds down: width 5 with shift
        // 1 gives 3, not 2.
        pl.w = p ? -((-w) >> sx_shift) : w;
        pl.h = p ? -((-h) >> sy_shift) : h;
        pl.v.resize(size_t(pl.w) * size_t(pl.h));
        for (int y = 0; y < pl.h; y++)
            for (int x = 0; x < pl.w; x++) {
                // A chroma sample takes the luma at the top left of the block it covers, clamped
                // to the picture. With width 5 and shift 1, column 2 reads luma column 4, the
                // last.
                const int sx = p ? std::min(w - 1, x << sx_shift) : x;
                const int sy = p ? std::min(h - 1, y << sy_shift) : y;
                int v8 = luma[size_t(sy) * size_t(w) + size_t(sx)];
                // The two chroma planes follow luma at half its contrast in opposite directions,
                // so swapped planes show up. Luma 200 gives 164 and 92 here, then 156 and 95 after
                // the range step below.
                if (p == 1)
                    v8 = 64 + v8 / 2;
                else if (p == 2)
                    v8 = 192 - v8 / 2;
                // Keep 8-bit codes inside the limited range on both sides.
                v8 = 16 + v8 * 219 / 255;
                // Deeper samples get a diagonal ramp in their low bits, so that they are not just
                // shifted 8-bit codes: at 10 bits, 235 becomes 940 to 943. At depth 32 the ramp
                // adds -128..127 to v8 * 257; with v8 in 16..235 the sum stays within 3984..60522.
                pl.v[size_t(y) * size_t(pl.w) + size_t(x)] =
                    depth == 8    ? v8
                    : depth == 32 ? v8 * 257 + ((x + y) & 0xFF) - 128
                                  : (v8 << (depth - 8)) + ((x + y) & ((1 << (depth - 8)) - 1));
            }
        img.planes.push_back(std::move(pl));
    }
    return img;
}

// log2 chroma subsampling of a picture, across and down.
struct Subsampling {
    // {0, 0} is 4:4:4, {1, 0} is 4:2:2 and {1, 1} is 4:2:0.
    int x = 0, y = 0;
};

// zimg's graph for one conversion with its aligned buffers.
class ZimgPicture {
public:
    // Source and destination with the same chroma subsampling both ways.
    ZimgPicture(const Image &src, int dst_depth, int dst_w, int dst_h, int chroma_shift,
                const hscale_ref::Algorithm &a, bool src_full, bool dst_full,
                zimg_cpu_type_e cpu, zimg_matrix_coefficients_e dst_matrix = ZIMG_MATRIX_BT709,
                zimg_chroma_location_e chroma = ZIMG_CHROMA_CENTER, bool rgb = false)
        : ZimgPicture(src, dst_depth, dst_w, dst_h, {chroma_shift, chroma_shift},
                      {chroma_shift, chroma_shift}, a, src_full, dst_full, cpu, dst_matrix,
                      chroma, rgb)
    {
    }

    // Builds the graph and copies the samples into aligned buffers, so `src` is not needed
    // afterwards. The order of use is construct, check ok(), run(), then result(). `src` must hold
    // at least one plane, and exactly one plane means grey unless rgb is set.
    ZimgPicture(const Image &src, int dst_depth, int dst_w, int dst_h, Subsampling src_sub,
                Subsampling dst_sub, const hscale_ref::Algorithm &a, bool src_full,
                bool dst_full, zimg_cpu_type_e cpu,
                zimg_matrix_coefficients_e dst_matrix = ZIMG_MATRIX_BT709,
                zimg_chroma_location_e chroma = ZIMG_CHROMA_CENTER, bool rgb = false)
        : dst_depth_(dst_depth)
    {
        // Planes R, G, B with rgb; else Y (, U, V).
        const bool grey = src.planes.size() == 1;
        zimg_image_format sf, df;
        // The defaults fill the fields that are not set below, so they have to come first.
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        sf.width = unsigned(src.planes[0].w);
        sf.height = unsigned(src.planes[0].h);
        df.width = unsigned(dst_w);
        df.height = unsigned(dst_h);
        // One loop sets up both ends, so they can differ just in size, depth, range, subsampling
        // and matrix. The tuples carry pointers, so the writes reach sf and df themselves.
        for (auto [f, depth, full, sub] : {std::tuple{&sf, src.depth, src_full, src_sub},
                                           std::tuple{&df, dst_depth, dst_full, dst_sub}}) {
            f->pixel_type = depth == 8    ? ZIMG_PIXEL_BYTE
                            : depth == 32 ? ZIMG_PIXEL_FLOAT
                                          : ZIMG_PIXEL_WORD;
            f->depth = unsigned(depth);
            f->color_family = rgb ? ZIMG_COLOR_RGB : grey ? ZIMG_COLOR_GREY : ZIMG_COLOR_YUV;
            // Comparing f with &df tells the destination apart: the source is BT.709, and another
            // dst_matrix makes the graph convert between matrices.
            f->matrix_coefficients = rgb        ? ZIMG_MATRIX_RGB
                                     : grey     ? ZIMG_MATRIX_UNSPECIFIED
                                     : f == &df ? dst_matrix
                                                : ZIMG_MATRIX_BT709;
            // Transfer and primaries are equal on both ends, so the graph has neither to convert.
            f->transfer_characteristics = ZIMG_TRANSFER_BT709;
            f->color_primaries = ZIMG_PRIMARIES_BT709;
            f->pixel_range = full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
            // Grey ignores the shifts passed in. RGB does not, so rgb callers have to pass zero
            // subsampling.
            f->subsample_w = grey ? 0u : unsigned(sub.x);
            f->subsample_h = grey ? 0u : unsigned(sub.y);
            f->chroma_location = chroma;
        }
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        // Chroma is given luma's filter and parameters; the builder keeps separate settings for
        // the two.
        params.resample_filter = params.resample_filter_uv = a.zimg_filter;
        params.filter_param_a = params.filter_param_a_uv = a.zimg_a;
        params.filter_param_b = params.filter_param_b_uv = a.zimg_b;
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&sf, &df, &params);
        // Leaves graph_ null and the buffers unset, which ok() reports as false.
        if (!graph_)
            return;
        size_t tmp_size = 0;
        zimg_filter_graph_get_tmp_size(graph_, &tmp_size);
        // aligned() adds spare bytes even to a size of 0, so a null tmp_ means a failed allocation
        // and not a graph without scratch needs.
        tmp_ = aligned(tmp_size);
        const int sbytes = bytes(src.depth), dbytes = bytes(dst_depth);
        in_.version = out_.version = ZIMG_API_VERSION;
        // All four slots are filled in, with null for planes the picture lacks. ZIMG_BUFFER_MAX
        // marks a buffer holding the whole plane instead of a ring of lines.
        for (size_t p = 0; p < 4; p++) {
            in_.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
            out_.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
            if (p >= src.planes.size())
                continue;
            const Plane &s = src.planes[p];
            // Row bytes rounded up to a multiple of 64: 1280 floats take 5120 bytes as they are,
            // 1366 bytes become 1408.
            const ptrdiff_t ss = (ptrdiff_t(s.w) * sbytes + 63) / 64 * 64;
            // Input and output buffers alternate in bufs_. Its growth moves the owners and not the
            // memory, so the addresses kept in in_ and out_ remain good.
            bufs_.push_back(aligned(size_t(ss) * size_t(s.h)));
            for (int y = 0; y < s.h; y++)
                for (int x = 0; x < s.w; x++) {
                    uint8_t *q = bufs_.back().get() + y * ss + x * sbytes;
                    // Storage follows the sample size; floats are divided so that 65535 becomes
                    // 1.0, and result() multiplies back.
                    if (sbytes == 1)
                        *q = uint8_t(s.at(x, y));
                    else if (sbytes == 4)
                        *reinterpret_cast<float *>(q) = float(s.at(x, y)) / 65535.0f;
                    else
                        *reinterpret_cast<uint16_t *>(q) = uint16_t(s.at(x, y));
                }
            in_.plane[p] = {bufs_.back().get(), ss, ZIMG_BUFFER_MAX};
            // Rounds up in the same way as synthetic(), but with the destination's own shifts.
            const int w = p ? -((-dst_w) >> dst_sub.x) : dst_w;
            const int h = p ? -((-dst_h) >> dst_sub.y) : dst_h;
            const ptrdiff_t ds = (ptrdiff_t(w) * dbytes + 63) / 64 * 64;
            bufs_.push_back(aligned(size_t(ds) * size_t(h)));
            out_.plane[p] = {bufs_.back().get(), ds, ZIMG_BUFFER_MAX};
            // Entry p describes out_.plane[p]; result() takes its number of planes from here.
            sizes_.push_back({w, h});
        }
    }
    // zimg accepts a null graph, so this also holds after a failed build.
    ~ZimgPicture() { zimg_filter_graph_free(graph_); }
    // graph_ is a raw owning pointer; a copy would free it a second time.
    ZimgPicture(const ZimgPicture &) = delete;
    ZimgPicture &operator=(const ZimgPicture &) = delete;

    // Has to be true before run(), which uses the graph and the scratch buffer unchecked.
    bool ok() const { return graph_ && tmp_; }

    // Can be repeated, as in a timing loop: the input buffers are left as they were and the output
    // is overwritten. No line callbacks are passed, because the buffers hold whole planes.
    bool run()
    {
        return zimg_filter_graph_process(graph_, &in_, &out_, tmp_.get(), nullptr, nullptr,
                                         nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    }

    // Float results come back on the 16-bit scale, rounded.
    Image result() const
    {
        Image img;
        img.depth = dst_depth_;
        const int dbytes = bytes(dst_depth_);
        for (size_t p = 0; p < sizes_.size(); p++) {
            Plane d;
            d.w = sizes_[p].first;
            d.h = sizes_[p].second;
            d.v.resize(size_t(d.w) * size_t(d.h));
            for (int y = 0; y < d.h; y++)
                for (int x = 0; x < d.w; x++) {
                    const uint8_t *q = static_cast<const uint8_t *>(out_.plane[p].data) +
                                       y * out_.plane[p].stride + x * dbytes;
                    // Float samples are scaled without clamping, so overshoot survives: 0.5 comes
                    // back as 32768 and -0.01 as -655.
                    d.v[size_t(y) * size_t(d.w) + size_t(x)] =
                        dbytes == 1   ? *q
                        : dbytes == 4 ? int(std::lround(*reinterpret_cast<const float *>(q) *
                                                        65535.0f))
                                      : *reinterpret_cast<const uint16_t *>(q);
                }
            img.planes.push_back(std::move(d));
        }
        return img;
    }

private:
    // Must agree with the pixel types chosen in the constructor: any depth other than 8 and 32 is
    // stored in two bytes, 10 bits included.
    static int bytes(int depth) { return depth == 8 ? 1 : depth == 32 ? 4 : 2; }

    using Buf = std::unique_ptr<uint8_t, hscale_ref::AlignedPlane::Free>;
    static Buf aligned(size_t n)
    {
        // Rounds up to a multiple of 64 and adds 64 spare bytes: 100 becomes 192. The memory
        // starts zeroed.
        return Buf(static_cast<uint8_t *>(nx_mallocz((n + 63) / 64 * 64 + 64)));
    }

    int dst_depth_;
    zimg_filter_graph *graph_ = nullptr;
    Buf tmp_;
    std::vector<Buf> bufs_;
    std::vector<std::pair<int, int>> sizes_;
    // These hold plain pointers into bufs_, which therefore has to live as long as they are in
    // use.
    zimg_image_buffer_const in_{};
    zimg_image_buffer out_{};
};

// Our picture of an image (formats with the image's layout of components).
inline void fill_from(pxs_test::Picture &pic, const Image &img)
{
    // Plane c goes to component c with its values unscaled, so `pic` needs the image's size, depth
    // and subsampling.
    for (size_t c = 0; c < img.planes.size(); c++)
        for (int y = 0; y < img.planes[c].h; y++)
            for (int x = 0; x < img.planes[c].w; x++)
                pxs_test::put(pic, int(c), x, y, img.planes[c].at(x, y));
}

// Largest difference and PSNR (8-bit peak) of components 0 .. n - 1 of
// `out` against zimg's planes, beyond 8 pixels of each edge.
struct Agreement {
    // The starting values are also the result for identical pictures: no difference and 99 dB in
    // place of infinity.
    int max_diff = 0;
    double psnr = 99.0;
};

inline Agreement agreement(pxs_test::Picture &out, const Image &want, int n)
{
    Agreement a;
    double sq = 0;
    size_t count = 0;
    for (int c = 0; c < n; c++) {
        const Plane &w = want.planes[size_t(c)];
        // A plane has to be more than 16 samples wide and high to contribute; otherwise nothing is
        // compared and the starting values stand.
        for (int y = 8; y < w.h - 8; y++)
            for (int x = 8; x < w.w - 8; x++) {
                const int d = pxs_test::sample(out, c, x, y) - w.at(x, y);
                a.max_diff = std::max(a.max_diff, std::abs(d));
                sq += double(d) * d;
                count++;
            }
    }
    // Avoids dividing by a zero error, and by a zero count when nothing was compared. For scale, a
    // difference of one code at all samples gives 48.1 dB.
    if (sq)
        a.psnr = 10 * std::log10(255.0 * 255.0 / (sq / double(count)));
    return a;
}

}  // namespace zimg_pic
