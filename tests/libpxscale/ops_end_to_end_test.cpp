// Same-size conversions through the op path end to end: the list the
// translation builds is compiled into a pass and run; its output must match
// an evaluation of the same list in double precision, at several widths,
// with tight and padded line sizes, in one slice and in eight threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libnxutil/imgutils.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/format_ops.h"
#include "libpxscale/graph.h"
#include "libpxscale/ops_dispatch.h"
#include "tests/libpxscale/ops_build.h"
#include "tests/libpxscale/ops_frames.h"
#include "tests/libpxscale/scaler_ctx.h"

using namespace ops_test;

namespace {

using ops_frames::Frame;
using ops_frames::fill_random;

// ------------------------------------------------ reference evaluation

int type_bits(PXPixelType t) { return pxs_pixel_type_size(t) * 8; }

double wrap(double v, PXPixelType t)
{
    if (t == PXS_PIXEL_F32)
        return v;
    const uint64_t mask = (uint64_t(1) << type_bits(t)) - 1;
    return double(uint64_t(int64_t(std::trunc(v))) & mask);
}

double q_value(NXRational q, PXPixelType t)
{
    if (!q.den)
        return 0;
    if (t == PXS_PIXEL_F32)
        return double(q.num) / q.den;
    return wrap(double(int64_t(q.num) / q.den), t);
}

double load(const uint8_t *p, PXPixelType t)
{
    switch (t) {
    case PXS_PIXEL_U8:
        return *p;
    case PXS_PIXEL_U16: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case PXS_PIXEL_U32: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    default: {
        float v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

void store(uint8_t *p, PXPixelType t, double v)
{
    switch (t) {
    case PXS_PIXEL_U8:
        *p = uint8_t(wrap(v, t));
        break;
    case PXS_PIXEL_U16: {
        const uint16_t u = uint16_t(wrap(v, t));
        memcpy(p, &u, 2);
        break;
    }
    case PXS_PIXEL_U32: {
        const uint32_t u = uint32_t(wrap(v, t));
        memcpy(p, &u, 4);
        break;
    }
    default: {
        const float f = float(v);
        memcpy(p, &f, 4);
        break;
    }
    }
}

// Where element j of pixel x lives for a read or write.
uint8_t *element(const PXOp &op, const uint8_t order[4], uint8_t *const data[4],
                 const int linesize[4], int x, int y, int j)
{
    const int s = pxs_pixel_type_size(op.type);
    const int plane = op.rw.packed ? order[0] : order[j];
    const int idx = op.rw.packed ? x * op.rw.elems + j : x;
    return data[plane] + int64_t(y) * linesize[plane] + int64_t(idx) * s;
}

void read_px(const PXOp &op, const PXOpList &l, const Frame &f, int x, int y, double v[4])
{
    uint8_t *const *data = f.data;
    if (op.rw.frac) {
        const int per_byte = op.rw.frac == 1 ? 2 : 8;
        const uint8_t b = data[l.order_src[0]][y * f.linesize[l.order_src[0]] + x / per_byte];
        v[0] = op.rw.frac == 1 ? (x % 2 ? b & 15 : b >> 4) : (b >> (7 - x % 8)) & 1;
        return;
    }
    for (int j = 0; j < op.rw.elems; j++)
        v[j] = load(element(op, l.order_src, data, f.linesize, x, y, j), op.type);
}

// Sub-byte writes are evaluated into whole bytes by the caller.
void write_px(const PXOp &op, const PXOpList &l, Frame &f, int x, int y, const double v[4])
{
    if (op.rw.frac) {
        uint8_t &b = f.data[l.order_dst[0]][y * f.linesize[l.order_dst[0]] +
                                            x / (op.rw.frac == 1 ? 2 : 8)];
        const unsigned u = unsigned(wrap(v[0], PXS_PIXEL_U8));
        if (op.rw.frac == 1)
            b = x % 2 ? uint8_t((b & 0xF0) | (u & 15)) : uint8_t((b & 15) | (u << 4));
        else
            b = uint8_t((b & ~(0x80 >> (x % 8))) | ((u & 1) << (7 - x % 8)));
        return;
    }
    for (int j = 0; j < op.rw.elems; j++)
        store(element(op, l.order_dst, f.data, f.linesize, x, y, j), op.type, v[j]);
}

uint32_t bswap(uint32_t v, int size)
{
    return size == 2 ? uint32_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)) : __builtin_bswap32(v);
}

void eval_list(const PXOpList &l, const Frame &src, Frame &dst)
{
    for (int y = 0; y < src.h; y++) {
        for (int x = 0; x < src.w; x++) {
            double v[4] = {};
            for (int n = 0; n < l.num_ops; n++) {
                const PXOp &op = l.ops[n];
                const PXPixelType t = op.type;
                switch (op.kind) {
                case PXS_OP_READ:
                    read_px(op, l, src, x, y, v);
                    break;
                case PXS_OP_WRITE:
                    write_px(op, l, dst, x, y, v);
                    break;
                case PXS_OP_SWAP_BYTES:
                    for (double &c : v) {
                        if (t == PXS_PIXEL_F32) {
                            float fv = float(c);
                            uint32_t u;
                            memcpy(&u, &fv, 4);
                            u = bswap(u, 4);
                            memcpy(&fv, &u, 4);
                            c = fv;
                        } else if (pxs_pixel_type_size(t) > 1) {
                            c = bswap(uint32_t(c), pxs_pixel_type_size(t));
                        }
                    }
                    break;
                case PXS_OP_SWIZZLE: {
                    const double old[4] = {v[0], v[1], v[2], v[3]};
                    for (int i = 0; i < 4; i++)
                        v[i] = old[op.swizzle.in[i]];
                    break;
                }
                case PXS_OP_UNPACK:
                case PXS_OP_PACK: {
                    const uint8_t *p = op.pack.pattern;
                    int shift[4], total = 0;
                    for (int i = 3; i >= 0; i--) {
                        shift[i] = total;
                        total += p[i];
                    }
                    if (op.kind == PXS_OP_UNPACK) {
                        const uint32_t u = uint32_t(v[0]);
                        for (int i = 0; i < 4; i++)
                            if (p[i])
                                v[i] = (u >> shift[i]) & ((1u << p[i]) - 1);
                    } else {
                        uint64_t u = 0;
                        for (int i = 0; i < 4; i++)
                            if (p[i])
                                u |= uint64_t(uint32_t(v[i]) & ((1u << p[i]) - 1)) << shift[i];
                        v[0] = wrap(double(u & 0xFFFFFFFFu), t);
                    }
                    break;
                }
                case PXS_OP_LSHIFT:
                case PXS_OP_RSHIFT:
                    for (double &c : v) {
                        const uint64_t u = uint64_t(c);
                        c = op.c.u >= unsigned(type_bits(t))
                                ? 0
                                : wrap(double(op.kind == PXS_OP_LSHIFT ? u << op.c.u : u >> op.c.u),
                                       t);
                    }
                    break;
                case PXS_OP_CLEAR:
                    for (int i = 0; i < 4; i++)
                        if (op.c.q4[i].den)
                            v[i] = q_value(op.c.q4[i], t);
                    break;
                case PXS_OP_CONVERT:
                    for (double &c : v) {
                        if (op.convert.to == PXS_PIXEL_F32) {
                            c = double(float(c));
                        } else {
                            c = wrap(std::trunc(c), op.convert.to);
                            if (op.convert.expand)
                                c *= op.convert.to == PXS_PIXEL_U16 ? 257.0 : 16843009.0;
                        }
                    }
                    break;
                case PXS_OP_MIN:
                case PXS_OP_MAX:
                    for (int i = 0; i < 4; i++) {
                        if (!op.c.q4[i].den)
                            continue;
                        const double b = q_value(op.c.q4[i], t);
                        v[i] = op.kind == PXS_OP_MIN ? std::min(v[i], b) : std::max(v[i], b);
                    }
                    break;
                case PXS_OP_SCALE:
                    for (double &c : v)
                        c = t == PXS_PIXEL_F32 ? c * q_value(op.c.q, t) : wrap(c * q_value(op.c.q, t), t);
                    break;
                case PXS_OP_LINEAR: {
                    const double old[4] = {v[0], v[1], v[2], v[3]};
                    for (int r = 0; r < 4; r++) {
                        double s = q_value(op.lin.m[r][4], t);
                        for (int c = 0; c < 4; c++)
                            s += q_value(op.lin.m[r][c], t) * old[c];
                        v[r] = s;
                    }
                    break;
                }
                case PXS_OP_DITHER: {
                    const int size = 1 << op.dither.size_log2;
                    for (int i = 0; i < 4; i++) {
                        if (op.dither.size_log2 == 0) {
                            v[i] += 0.5;
                            continue;
                        }
                        const int off = op.dither.y_offset[i];
                        if (off < 0)
                            continue;
                        v[i] += q_value(
                            op.dither.matrix[((y + off) & (size - 1)) * size + (x & (size - 1))],
                            t);
                    }
                    break;
                }
                default:
                    break;
                }
            }
        }
    }
}

// ------------------------------------------------------------ the cases

using ops_frames::build_list;
using ops_frames::rec;

bool has_float_stage(const PXOpList &l)
{
    for (int i = 0; i < l.num_ops; i++)
        if (l.ops[i].type == PXS_PIXEL_F32)
            return true;
    return false;
}

// The values the final write stored at pixel x (fields split when a PACK
// precedes it), so that results compare per component.
void written(const PXOpList &l, const Frame &f, int x, int y, double v[4], int *n)
{
    const PXOp &wr = l.ops[l.num_ops - 1];
    PXOpList view = l;
    memcpy(view.order_src, l.order_dst, 4);
    for (int i = 0; i < 4; i++)
        v[i] = 0;
    read_px(wr, view, f, x, y, v);
    *n = wr.rw.frac ? 1 : wr.rw.elems;
    // Values stored byte-swapped compare in their own order.
    if (l.num_ops > 1 && l.ops[l.num_ops - 2].kind == PXS_OP_SWAP_BYTES &&
        wr.type != PXS_PIXEL_F32 && pxs_pixel_type_size(wr.type) > 1)
        for (int i = 0; i < *n; i++)
            v[i] = bswap(uint32_t(v[i]), pxs_pixel_type_size(wr.type));
    const PXOp *pack = l.num_ops > 1 && l.ops[l.num_ops - 2].kind == PXS_OP_PACK
                           ? &l.ops[l.num_ops - 2]
                           : nullptr;
    if (pack) {
        const uint32_t u = uint32_t(v[0]);
        int shift = 0;
        *n = 0;
        for (int i = 3; i >= 0; i--) {
            if (!pack->pack.pattern[i])
                continue;
            v[i] = (u >> shift) & ((1u << pack->pack.pattern[i]) - 1);
            shift += pack->pack.pattern[i];
            *n = std::max(*n, i + 1);
        }
    }
}

const NXPixelFormat kFormats[] = {
    NX_PIX_FMT_RGB24,     NX_PIX_FMT_BGR0,        NX_PIX_FMT_RGBA,      NX_PIX_FMT_GBRP,
    NX_PIX_FMT_GBRAP,     NX_PIX_FMT_GRAY,        NX_PIX_FMT_GRAY16BE,  NX_PIX_FMT_GBRP10LE,
    NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_RGB565LE,
    NX_PIX_FMT_MONOW,
};

struct PairCase {
    NXPixelFormat src, dst;
};

std::vector<PairCase> all_pairs()
{
    std::vector<PairCase> v;
    for (NXPixelFormat s : kFormats)
        for (NXPixelFormat d : kFormats)
            if (s != d)
                v.push_back({s, d});
    return v;
}

class OpsEndToEnd : public ::testing::TestWithParam<PairCase> {};

TEST_P(OpsEndToEnd, MatchesTheListInDoublePrecision)
{
    const PairCase &c = GetParam();
    pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
    opts->dither = PXS_DITHER_AUTO;
    opts->flags = PXS_UNSTABLE;
    for (int w : {1, 33, 100, 1921}) {
        const int h = 17;
        const PXFormat src = rec(c.src, w, h), dst = rec(c.dst, w, h);
        ops_frames::ListPtr list;
        const int built = build_list(src, dst, opts.get(), &list);
        if (built == -95)
            GTEST_SKIP() << "no op list for this pair";
        ASSERT_GE(built, 0);
        ops_frames::GraphPtr graph(
            static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph))));
        PXPass *pass = nullptr;
        const int compiled = pxs_compile_ops_pass(graph.get(), list.get(),
                                                  PXS_OPS_FLAG_OPTIMIZE, &dst, nullptr, &pass);
        // Lists still holding identity swizzles, same-type conversions and
        // the like compile only once the optimiser has removed them.
        if (compiled == -95)
            GTEST_SKIP() << "no back end for the list as the optimiser leaves it";
        ASSERT_EQ(compiled, 0) << "width " << w;

        Frame in_pad(c.src, w, h, 64), in_tight(c.src, w, h, 1);
        fill_random(in_pad, 1234u + w);
        for (int p = 0; p < 4 && in_pad.data[p]; p++)
            for (int y = 0; y < h; y++)
                memcpy(in_tight.data[p] + y * in_tight.linesize[p],
                       in_pad.data[p] + y * in_pad.linesize[p], in_tight.linesize[p]);
        Frame out_one(c.dst, w, h, 64), out_eight(c.dst, w, h, 1), want(c.dst, w, h, 64);
        ASSERT_NE(pass, nullptr);
        {
            const PXImage i1 = in_pad.image(), o1 = out_one.image();
            pass->setup(&o1, &i1, pass);
            pass->run(&o1, &i1, 0, h, pass);
            // Eight threads as the graph cuts the frame: slices of
            // ceil(h / 8) lines, run at the same time.
            const PXImage i8 = in_tight.image(), o8 = out_eight.image();
            pass->setup(&o8, &i8, pass);
            const int slice_h = (h + 7) / 8;
            std::vector<std::thread> threads;
            for (int y = 0; y < h; y += slice_h)
                threads.emplace_back([&, y] {
                    pass->run(&o8, &i8, y, std::min(slice_h, h - y), pass);
                });
            for (std::thread &t : threads)
                t.join();
        }
        eval_list(*list, in_pad, want);

        const bool approx = has_float_stage(*list);
        const bool float_out = list->ops[list->num_ops - 1].type == PXS_PIXEL_F32;
        int mismatches = 0;
        for (int y = 0; y < h && mismatches < 5; y++) {
            for (int x = 0; x < w && mismatches < 5; x++) {
                double a[4], b[4], r[4];
                int n;
                written(*list, out_one, x, y, a, &n);
                written(*list, out_eight, x, y, b, &n);
                written(*list, want, x, y, r, &n);
                for (int i = 0; i < n; i++) {
                    EXPECT_EQ(a[i], b[i]) << "slices differ at " << x << "," << y;
                    // Float stages may round a value at a code boundary the
                    // other way than double precision does: one code.
                    const bool one_bit = list->ops[list->num_ops - 1].rw.frac == 3;
                    const double tol = float_out ? 1e-5 * std::max(1.0, std::fabs(r[i]))
                                                 : (approx && !one_bit ? 1.0 : 0.0);
                    if (std::fabs(a[i] - r[i]) > tol) {
                        ADD_FAILURE() << "width " << w << " pixel " << x << "," << y
                                      << " component " << i << ": " << a[i] << " vs " << r[i];
                        mismatches++;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, OpsEndToEnd, ::testing::ValuesIn(all_pairs()),
                         [](const ::testing::TestParamInfo<PairCase> &i) {
                             std::string s = std::string(nx_get_pix_fmt_name(i.param.src)) +
                                             "_to_" + nx_get_pix_fmt_name(i.param.dst);
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

}  // namespace
