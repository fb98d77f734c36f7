// Frames and op lists for running same-size conversions through the op
// path: a frame of one pixel format allocated by the image helpers, the
// scaler's record of a format, and the list the translation builds for a
// pair (read, colour decoding, colour encoding, write).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "libnxutil/imgutils.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/format_ops.h"
#include "libpxscale/graph.h"
#include "libpxscale/ops.h"
#include "tests/libpxscale/ops_lists.h"

namespace ops_frames {

struct Frame {
    NXPixelFormat fmt = NX_PIX_FMT_NONE;
    int w = 0, h = 0;
    uint8_t *data[4] = {};
    int linesize[4] = {};
    bool ok = false;
    // align 1 gives tight line sizes, 64 padded ones.
    Frame(NXPixelFormat f, int width, int height, int align) : fmt(f), w(width), h(height)
    {
        ok = nx_image_alloc(data, linesize, w, h, fmt, align) >= 0;
    }
    ~Frame() { nx_freep(&data[0]); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    PXImage image() const
    {
        PXImage img{};
        for (int i = 0; i < 4; i++) {
            img.data[i] = data[i];
            img.linesize[i] = linesize[i];
        }
        img.width = w;
        img.height = h;
        img.format = fmt;
        return img;
    }
};

// RGB formats as full range, YUV ones as BT.709 (limited unless asked).
inline PXFormat rec(NXPixelFormat f, int w, int h, bool full_yuv = false)
{
    PXFormat r{};
    r.width = w;
    r.height = h;
    r.format = f;
    r.hw_format = NX_PIX_FMT_NONE;
    r.descriptor = nx_pix_fmt_desc_get(f);
    const bool yuv =
        !(r.descriptor->flags & NX_PIX_FMT_FLAG_RGB) && r.descriptor->nb_components > 2;
    r.matrix = yuv ? NXCOL_SPC_BT709 : NXCOL_SPC_RGB;
    r.range = yuv && !full_yuv ? NXCOL_RANGE_MPEG : NXCOL_RANGE_JPEG;
    r.colour.prim = NXCOL_PRI_BT709;
    r.colour.trc = NXCOL_TRC_BT709;
    return r;
}

using pxs_ops_test::ListPtr;

inline int build_list(const PXFormat &src, const PXFormat &dst, const PXScaler *opts,
                      ListPtr *out)
{
    uint8_t incomplete = 0;
    out->reset(pxs_ops_list_alloc());
    PXOpList *l = out->get();
    if (!l)
        return -12;
    int ret = pxs_ops_read_format(l, &src);
    if (ret >= 0)
        ret = pxs_ops_decode_colors(opts, PXS_PIXEL_F32, l, &src, &incomplete);
    if (ret >= 0)
        ret = pxs_ops_encode_colors(opts, PXS_PIXEL_F32, l, &src, &dst, &incomplete);
    if (ret >= 0)
        ret = pxs_ops_write_format(l, &dst);
    return ret;
}

struct GraphDeleter {
    void operator()(PXGraph *g) const { pxs_graph_free(&g); }
};
using GraphPtr = std::unique_ptr<PXGraph, GraphDeleter>;

// A pass compiled from the pair's list on a graph of its own (no owner,
// one thread). pass stays null when compiling fails; result holds why.
struct OpPass {
    GraphPtr graph{static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph)))};
    PXPass *pass = nullptr;
    int result = -12;
    OpPass(const PXFormat &src, const PXFormat &dst, const PXScaler *opts)
    {
        ListPtr list;
        result = build_list(src, dst, opts, &list);
        if (result >= 0 && graph)
            result = pxs_compile_ops_pass(graph.get(), list.get(), PXS_OPS_FLAG_OPTIMIZE, &dst,
                                          nullptr, &pass);
    }
    void run(const Frame &out, const Frame &in) const
    {
        const PXImage o = out.image(), i = in.image();
        pass->setup(&o, &i, pass);
        pass->run(&o, &i, 0, pass->height, pass);
    }
};

// Seeded random samples inside each component's range: limited-range codes
// for YUV planes, [0, 1] for floats.
inline void fill_random(Frame &f, uint32_t seed, bool limited_yuv = false)
{
    std::mt19937 rng(seed);
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(f.fmt);
    int line_bytes[4];
    nx_image_fill_linesizes(line_bytes, f.fmt, f.w);
    for (int p = 0; p < 4 && f.data[p]; p++)
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < line_bytes[p]; x++)
                f.data[p][y * f.linesize[p] + x] = uint8_t(rng());
    if (d->flags & NX_PIX_FMT_FLAG_BITSTREAM)
        return;
    const bool planar = d->flags & NX_PIX_FMT_FLAG_PLANAR;
    for (int c = 0; c < d->nb_components; c++) {
        const NXComponentDescriptor &cd = d->comp[c];
        for (int y = 0; y < f.h; y++) {
            uint8_t *line = f.data[cd.plane] + y * f.linesize[cd.plane];
            for (int x = 0; x < f.w; x++) {
                uint8_t *s = line + x * cd.step + cd.offset;
                if (d->flags & NX_PIX_FMT_FLAG_FLOAT) {
                    const float v = float(rng() % 100001) / 100000.0f;
                    memcpy(s, &v, 4);
                } else if (planar && (cd.depth < cd.step * 8 || limited_yuv)) {
                    const int depth = cd.depth;
                    uint32_t v = rng() % (1u << depth);
                    if (limited_yuv) {
                        const uint32_t lo = 16u << (depth - 8);
                        const uint32_t hi = (c ? 240u : 235u) << (depth - 8);
                        v = lo + v % (hi - lo + 1);
                    }
                    if (cd.step == 1) {
                        *s = uint8_t(v);
                    } else {
                        const uint16_t u = uint16_t(v);
                        memcpy(s, &u, 2);
                    }
                }
            }
        }
    }
}


// The formats of the operation-list path's end-to-end checks, and every
// ordered pair of two different ones.
inline constexpr NXPixelFormat kOpPathFormats[] = {
    NX_PIX_FMT_RGB24,     NX_PIX_FMT_BGR0,        NX_PIX_FMT_RGBA,      NX_PIX_FMT_GBRP,
    NX_PIX_FMT_GBRAP,     NX_PIX_FMT_GRAY,        NX_PIX_FMT_GRAY16BE,  NX_PIX_FMT_GBRP10LE,
    NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_RGB565LE,
    NX_PIX_FMT_MONOW,
};

struct PairCase {
    NXPixelFormat src, dst;
};

inline std::vector<PairCase> op_path_pairs()
{
    std::vector<PairCase> v;
    for (NXPixelFormat s : kOpPathFormats)
        for (NXPixelFormat d : kOpPathFormats)
            if (s != d)
                v.push_back({s, d});
    return v;
}

inline void PrintTo(const PairCase &c, std::ostream *os)
{
    *os << nx_get_pix_fmt_name(c.src) << " -> " << nx_get_pix_fmt_name(c.dst);
}

}  // namespace ops_frames
