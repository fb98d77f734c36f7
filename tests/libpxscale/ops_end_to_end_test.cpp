// Same-size conversions through the op path end to end: the list the
// translation builds is compiled into a pass and run; its output must match
// an evaluation of the same list in double precision, at several widths,
// with tight and padded line sizes, in one slice and in eight threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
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
#include "libpxscale/pxscale.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/ops_build.h"
#include "tests/libpxscale/ops_frames.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"

using namespace ops_test;

namespace {

using ops_frames::Frame;
using ops_frames::fill_random;

// ------------------------------------------------ reference evaluation

int type_bits(PXPixelType t) { return pxs_pixel_type_size(t) * 8; }

// Brings a value to what the integer type t would hold: the fraction is cut towards zero, then the
// low bits are kept. For u8, 300 gives 44 and -1 gives 255. Floats pass unchanged.
double wrap(double v, PXPixelType t)
{
    if (t == PXS_PIXEL_F32)
        return v;
    // The 64-bit one matters for u32, where the shift is by 32.
    const uint64_t mask = (uint64_t(1) << type_bits(t)) - 1;
    return double(uint64_t(int64_t(std::trunc(v))) & mask);
}

// The constant as an op of type t sees it.
double q_value(NXRational q, PXPixelType t)
{
    // Denominator 0 marks an absent entry. Callers for which absent means leave the component
    // alone test den themselves before they get here.
    if (!q.den)
        return 0;
    if (t == PXS_PIXEL_F32)
        return double(q.num) / q.den;
    // Integer types divide in integers before wrapping, so 7/2 becomes 3 and not 3.5.
    return wrap(double(int64_t(q.num) / q.den), t);
}

// memcpy avoids any demand on the alignment of p and reads the bytes in the machine's own order;
// formats of the other order rely on a SWAP_BYTES op in the list.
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

// The counterpart of load. Integers go through wrap first, because converting a double that is out
// of range for the target type is undefined.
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
    // Packed data sits in one plane with the elements of a pixel side by side; planar data has one
    // plane per element. For a packed u8 read of 3 elements, element 1 of pixel 5 is at byte 5 * 3
    // + 1 = 16 of its line.
    const int s = pxs_pixel_type_size(op.type);
    const int plane = op.rw.packed ? order[0] : order[j];
    const int idx = op.rw.packed ? x * op.rw.elems + j : x;
    return data[plane] + int64_t(y) * linesize[plane] + int64_t(idx) * s;
}

// Fills v from pixel x of line y. Components past op.rw.elems keep what they held, and a sub-byte
// read sets v[0] alone.
void read_px(const PXOp &op, const PXOpList &l, const Frame &f, int x, int y, double v[4])
{
    uint8_t *const *data = f.data;
    if (op.rw.frac) {
        // frac 1 packs two pixels into a byte; the other non-zero values are treated as eight
        // pixels of one bit.
        const int per_byte = op.rw.frac == 1 ? 2 : 8;
        const uint8_t b = data[l.order_src[0]][y * f.linesize[l.order_src[0]] + x / per_byte];
        // The leftmost pixel is in the high bits: with 4 bits, even x takes the upper half; with 1
        // bit, x = 0 takes bit 7 and x = 7 takes bit 0.
        v[0] = op.rw.frac == 1 ? (x % 2 ? b & 15 : b >> 4) : (b >> (7 - x % 8)) & 1;
        return;
    }
    for (int j = 0; j < op.rw.elems; j++)
        v[j] = load(element(op, l.order_src, data, f.linesize, x, y, j), op.type);
}

// Sub-byte writes are evaluated into whole bytes by the caller.
void write_px(const PXOp &op, const PXOpList &l, Frame &f, int x, int y, const double v[4])
{
    // Neighbouring pixels share the byte, so it is read, changed in this pixel's bits and written
    // back. At one bit and x = 3, the mask 0x80 >> 3 clears bit 4 and the new bit is shifted up by
    // 4.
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

// Size 2 swaps the low two bytes and drops the rest, so 0x1234 becomes 0x3412. Any other size
// swaps four bytes, which is why callers keep one-byte types away.
uint32_t bswap(uint32_t v, int size)
{
    return size == 2 ? uint32_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)) : __builtin_bswap32(v);
}

// Runs the whole op list for one pixel before going on to the next, with the four components held
// as doubles. There are no blocks, slices or line tails here, so errors in handling those show up
// as differences from this result. Both frames must have the size of src.
void eval_list(const PXOpList &l, const Frame &src, Frame &dst)
{
    for (int y = 0; y < src.h; y++) {
        for (int x = 0; x < src.w; x++) {
            // Components that no read fills start at 0, so ops applied to all four have defined
            // input.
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
                        // A float is swapped as its 32 stored bits, not by value, so it has to
                        // pass through a real float and an integer of the same size.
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
                    // The inputs are copied first, since a swizzle such as 1, 0, 2, 3 would
                    // otherwise read v[0] after it was overwritten.
                    const double old[4] = {v[0], v[1], v[2], v[3]};
                    for (int i = 0; i < 4; i++)
                        v[i] = old[op.swizzle.in[i]];
                    break;
                }
                case PXS_OP_UNPACK:
                case PXS_OP_PACK: {
                    const uint8_t *p = op.pack.pattern;
                    int shift[4], total = 0;
                    // Component 3 gets the lowest bits and component 0 the highest. A pattern of
                    // 2, 10, 10, 10 gives the shifts 30, 20, 10 and 0.
                    for (int i = 3; i >= 0; i--) {
                        shift[i] = total;
                        total += p[i];
                    }
                    if (op.kind == PXS_OP_UNPACK) {
                        // The packed word is taken out before the loop, because the first field
                        // written replaces v[0]. Components with width 0 are left as they are.
                        const uint32_t u = uint32_t(v[0]);
                        for (int i = 0; i < 4; i++)
                            if (p[i])
                                v[i] = (u >> shift[i]) & ((1u << p[i]) - 1);
                    } else {
                        // Fields are masked to their width, so an oversized component cannot spill
                        // into its neighbour. The result goes to v[0]; the other components stay
                        // untouched.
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
                        // A shift by the type's width or more gives 0, which also keeps the 64-bit
                        // shift below its own limit. Otherwise bits pushed out at the top are
                        // lost: u8 200 shifted left by 1 is 400, stored as 144.
                        c = op.c.u >= unsigned(type_bits(t))
                                ? 0
                                : wrap(double(op.kind == PXS_OP_LSHIFT ? u << op.c.u : u >> op.c.u),
                                       t);
                    }
                    break;
                // Entries with denominator 0 are not cleared and keep their value.
                case PXS_OP_CLEAR:
                    for (int i = 0; i < 4; i++)
                        if (op.c.q4[i].den)
                            v[i] = q_value(op.c.q4[i], t);
                    break;
                case PXS_OP_CONVERT:
                    for (double &c : v) {
                        // Rounding through float once matters for large integers: 16777217 has no
                        // float of its own and becomes 16777216.
                        if (op.convert.to == PXS_PIXEL_F32) {
                            c = double(float(c));
                        } else {
                            c = wrap(std::trunc(c), op.convert.to);
                            // Expanding repeats the byte over the wider type, so full scale stays
                            // full scale: 255 * 257 = 65535, and 255 * 16843009 = 4294967295.
                            if (op.convert.expand)
                                c *= op.convert.to == PXS_PIXEL_U16 ? 257.0 : 16843009.0;
                        }
                    }
                    break;
                case PXS_OP_MIN:
                case PXS_OP_MAX:
                    for (int i = 0; i < 4; i++) {
                        // An absent limit must be skipped, as q_value would turn it into 0 and a
                        // MIN would then force the component down to 0.
                        if (!op.c.q4[i].den)
                            continue;
                        const double b = q_value(op.c.q4[i], t);
                        v[i] = op.kind == PXS_OP_MIN ? std::min(v[i], b) : std::max(v[i], b);
                    }
                    break;
                case PXS_OP_SCALE:
                    // Integer products wrap like the type does and do not saturate: in u8, 200 * 2
                    // gives 144.
                    for (double &c : v)
                        c = t == PXS_PIXEL_F32 ? c * q_value(op.c.q, t) : wrap(c * q_value(op.c.q, t), t);
                    break;
                case PXS_OP_LINEAR: {
                    // Each row needs the four inputs as they were before the op, so they are
                    // copied before v[r] is written.
                    const double old[4] = {v[0], v[1], v[2], v[3]};
                    for (int r = 0; r < 4; r++) {
                        // Column 4 is the constant offset; columns 0 to 3 weight the inputs.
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
                        // A 1x1 matrix stands for adding one half. A later conversion that
                        // truncates then rounds to nearest: 2.6 becomes 3.1 and then 3.
                        if (op.dither.size_log2 == 0) {
                            v[i] += 0.5;
                            continue;
                        }
                        // A negative offset leaves the component without dither. Otherwise it
                        // shifts the matrix rows, so components can use different rows on the same
                        // line.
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

// Tells whether any op works on floats, in which case single and double precision may round
// differently and an exact match cannot be asked for.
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
    // Takes the last op to be the write, so the list must not be empty.
    const PXOp &wr = l.ops[l.num_ops - 1];
    // A copy of the list header that shares the ops. Putting the destination's plane order in
    // place of the source's lets read_px fetch what the write stored.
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
    // Considered only when it stands directly before the write.
    const PXOp *pack = l.num_ops > 1 && l.ops[l.num_ops - 2].kind == PXS_OP_PACK
                           ? &l.ops[l.num_ops - 2]
                           : nullptr;
    // Takes the packed word apart with the same layout that PACK used, lowest bits to component 3,
    // so that a difference of one code in a high field does not look like a huge error in the
    // word. The count becomes the highest component present plus one.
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


using ops_frames::PairCase;

// Holds no state of its own: both tests below run once per format pair and build what they need
// from the parameter.
class OpsEndToEnd : public ::testing::TestWithParam<PairCase> {};

// Compiles the pair's list into a pass, runs it once over the whole frame and once in parallel
// slices, and compares both outputs with each other and with eval_list on the same input.
TEST_P(OpsEndToEnd, MatchesTheListInDoublePrecision)
{
    const PairCase &c = GetParam();
    pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
    opts->dither = PXS_DITHER_AUTO;
    opts->flags = PXS_UNSTABLE;
    // One pixel is less than a block of 32, 33 is one block and one pixel, 100 is three blocks and
    // 4 pixels, and 1921 is 60 blocks and one pixel. Each width therefore ends in a partial block.
    for (int w : {1, 33, 100, 1921}) {
        const int h = 17;
        const PXFormat src = rec(c.src, w, h), dst = rec(c.dst, w, h);
        ops_frames::ListPtr list;
        const int built = build_list(src, dst, opts.get(), &list);
        ASSERT_GE(built, 0);
        // The graph starts out zeroed, and no other field of it is set here before the compile
        // call.
        ops_frames::GraphPtr graph(
            static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph))));
        PXPass *pass = nullptr;
        const int compiled = pxs_compile_ops_pass(graph.get(), list.get(),
                                                  PXS_OPS_FLAG_OPTIMIZE, &dst, nullptr, &pass);
        ASSERT_EQ(compiled, 0) << "width " << w;

        // The same picture with padded and with tight lines; a kernel that reads or writes past a
        // line's end has room in the first and none between lines in the second.
        Frame in_pad(c.src, w, h, 64), in_tight(c.src, w, h, 1);
        fill_random(in_pad, 1234u + w);
        // Copies the tight line length, which leaves out the padding, and stops at the first plane
        // the format does not have.
        for (int p = 0; p < 4 && in_pad.data[p]; p++)
            for (int y = 0; y < h; y++)
                memcpy(in_tight.data[p] + y * in_tight.linesize[p],
                       in_pad.data[p] + y * in_pad.linesize[p], in_tight.linesize[p]);
        Frame out_one(c.dst, w, h, 64), out_eight(c.dst, w, h, 1), want(c.dst, w, h, 64);
        ASSERT_NE(pass, nullptr);
        {
            const PXImage i1 = in_pad.image(), o1 = out_one.image();
            // Setup comes before run and is repeated for the second pair of images, because their
            // pointers and line sizes differ.
            pass->setup(&o1, &i1, pass);
            pass->run(&o1, &i1, 0, h, pass);
            // Eight threads as the graph cuts the frame: slices of
            // ceil(h / 8) lines, run at the same time.
            const PXImage i8 = in_tight.image(), o8 = out_eight.image();
            pass->setup(&o8, &i8, pass);
            // For 17 lines this gives 3, so slices start at 0, 3, 6, 9, 12 and 15, and the last
            // one has 2 lines.
            const int slice_h = (h + 7) / 8;
            std::vector<std::thread> threads;
            for (int y = 0; y < h; y += slice_h)
                threads.emplace_back([&, y] {
                    pass->run(&o8, &i8, y, std::min(slice_h, h - y), pass);
                });
            // The threads use locals by reference, so they must finish before this scope ends. A
            // fatal assertion between start and join would return with joinable threads and end
            // the process.
            for (std::thread &t : threads)
                t.join();
        }
        eval_list(*list, in_pad, want);

        const bool approx = has_float_stage(*list);
        const bool float_out = list->ops[list->num_ops - 1].type == PXS_PIXEL_F32;
        // Counts differences from the reference and stops the scan after a few, so a broken pair
        // does not flood the log.
        int mismatches = 0;
        for (int y = 0; y < h && mismatches < 5; y++) {
            for (int x = 0; x < w && mismatches < 5; x++) {
                double a[4], b[4], r[4];
                int n;
                written(*list, out_one, x, y, a, &n);
                written(*list, out_eight, x, y, b, &n);
                written(*list, want, x, y, r, &n);
                for (int i = 0; i < n; i++) {
                    // Exact equality holds for float stages too: slicing and line padding must not
                    // change which value a pixel gets.
                    EXPECT_EQ(a[i], b[i]) << "slices differ at " << x << "," << y;
                    // Float stages may round a value at a code boundary the
                    // other way than double precision does: one code.
                    const bool one_bit = list->ops[list->num_ops - 1].rw.frac == 3;
                    // Float outputs may be off by 1e-5, relative to values above 1. Integer
                    // outputs get one code if the list has a float stage and none otherwise.
                    // One-bit outputs get none either way, because a tolerance of 1 would accept
                    // any result.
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

// ------------------------------------------------ against the classic path

// Pairs whose op-path output differs from the classic passes by more than
// one code because the op list computes something else on purpose, with
// the bound measured on this test's frames.
struct KnownDifference {
    // One row per ordered pair. The bound counts output codes, and for float outputs it counts in
    // units of 1/65535, so 277.1 means a difference of about 0.0042.
    NXPixelFormat src, dst;
    double bound;
    const char *why;
};

// Why the op path may differ from the classic passes by more than one
// code; the op path's own output is checked against the list evaluated in
// double precision above.
//  - depth scaling: the op path maps full-range codes through
//    (2^n - 1) / (2^m - 1), so white stays white; the classic passes shift
//    between depths (255 -> 1020 at 10 bits, 31 -> 248 from 5 bits) and
//    divide by 2^n for float outputs.
constexpr const char *kDepthScale = "depth scaling: (2^n-1)/(2^m-1) against the classic shifts";
//  - the classic rgb565 table writer adds its 2x2 ordered dither even
//    with dithering off.
constexpr const char *kTableDither = "classic rgb565 writer dithers with dithering off";
//  - the classic 16-bit grey output carries the gain and rounding of its
//    fixed-point luma path (up to about 0.3 % from deep sources).
constexpr const char *kGrey16Gain = "classic 16-bit grey output: fixed-point gain";
//  - the classic fixed-point RGB/YUV and packed 10-bit paths truncate
//    their intermediates: 2 to 3 codes at 10 bits.
constexpr const char *kFixedPoint = "classic fixed-point intermediates truncate";
//  - monow to limited-range YUV: the op path writes white as the
//    destination's white (940 at 10 bits); the classic pass writes the
//    full code (1023) whatever the range.
constexpr const char *kMonoRange = "classic mono input ignores the destination range";

// Measured on this test's frames; a pair may differ by at most one code
// more than measured (another back end may round a value the other way).
const KnownDifference kKnown[] = {
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_GRAY16BE, 4, kGrey16Gain},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRP10LE, 3, kDepthScale},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRPF32LE, 277.1, kDepthScale},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_X2RGB10LE, 2, kDepthScale},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_BGR0, NX_PIX_FMT_GRAY16BE, 4, kGrey16Gain},
    {NX_PIX_FMT_BGR0, NX_PIX_FMT_GBRP10LE, 3, kDepthScale},
    {NX_PIX_FMT_BGR0, NX_PIX_FMT_GBRPF32LE, 277.1, kDepthScale},
    {NX_PIX_FMT_BGR0, NX_PIX_FMT_X2RGB10LE, 2, kDepthScale},
    {NX_PIX_FMT_BGR0, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_GRAY16BE, 4, kGrey16Gain},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_GBRP10LE, 3, kDepthScale},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_GBRPF32LE, 277.1, kDepthScale},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_X2RGB10LE, 2, kDepthScale},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_GBRP, NX_PIX_FMT_GRAY16BE, 4, kGrey16Gain},
    {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRP10LE, 3, kDepthScale},
    {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRPF32LE, 277.1, kDepthScale},
    {NX_PIX_FMT_GBRP, NX_PIX_FMT_X2RGB10LE, 2, kDepthScale},
    {NX_PIX_FMT_GBRP, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_GBRAP, NX_PIX_FMT_GRAY16BE, 4, kGrey16Gain},
    {NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRP10LE, 3, kDepthScale},
    {NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRPF32LE, 277.1, kDepthScale},
    {NX_PIX_FMT_GBRAP, NX_PIX_FMT_X2RGB10LE, 2, kDepthScale},
    {NX_PIX_FMT_GBRAP, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_GRAY, NX_PIX_FMT_GBRP10LE, 3, kDepthScale},
    {NX_PIX_FMT_GRAY, NX_PIX_FMT_GBRPF32LE, 218.1, kDepthScale},
    {NX_PIX_FMT_GRAY, NX_PIX_FMT_X2RGB10LE, 2, kDepthScale},
    {NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_YUV444P10LE, 3, kFixedPoint},
    {NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_X2RGB10LE, 3, kFixedPoint},
    {NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GRAY, 2, kFixedPoint},
    {NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GRAY16BE, 165, kGrey16Gain},
    {NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GBRPF32LE, 88.4, kDepthScale},
    {NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_YUV444P10LE, 3, kFixedPoint},
    {NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GRAY16BE, 217, kGrey16Gain},
    {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRP10LE, 2, kFixedPoint},
    {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_YUV444P10LE, 3, kFixedPoint},
    {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_X2RGB10LE, 3, kFixedPoint},
    {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_GRAY16BE, 16, kGrey16Gain},
    {NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_GBRP10LE, 3, kFixedPoint},
    {NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_GBRPF32LE, 253.5, kDepthScale},
    {NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_X2RGB10LE, 2, kFixedPoint},
    {NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_GRAY16BE, 164, kGrey16Gain},
    {NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_GBRPF32LE, 90.6, kDepthScale},
    {NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_YUV444P10LE, 3, kFixedPoint},
    {NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_RGB565LE, 2, kTableDither},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GBRP, 7, kDepthScale},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GBRAP, 7, kDepthScale},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GRAY, 4, kDepthScale},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GRAY16BE, 1024, kGrey16Gain},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GBRP10LE, 31, kDepthScale},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GBRPF32LE, 2074, kDepthScale},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_YUV444P10LE, 12, kDepthScale},
    {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_X2RGB10LE, 30, kDepthScale},
    {NX_PIX_FMT_MONOW, NX_PIX_FMT_YUV444P10LE, 83, kMonoRange},
};

// Null means the pair has no entry and must stay within one code.
const KnownDifference *known(NXPixelFormat s, NXPixelFormat d)
{
    for (const KnownDifference &k : kKnown)
        if (k.src == s && k.dst == d)
            return &k;
    return nullptr;
}

// Tags as the graph reads them: YUV BT.709 limited, the rest full range.
pxs_test::Frame frame_for(NXPixelFormat f, int w, int h)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(f);
    // Grey formats lack the RGB flag too, so the component count separates them from YUV. With one
    // or two components they fall in with RGB and are tagged full range.
    const bool yuv = !(d->flags & NX_PIX_FMT_FLAG_RGB) && d->nb_components > 2;
    pxs_test::Frame fr = pxs_test::tagged_frame(w, h, f, yuv ? NXCOL_SPC_BT709 : NXCOL_SPC_RGB,
                                                yuv ? NXCOL_RANGE_MPEG : NXCOL_RANGE_JPEG);
    // Callers get a null frame when the buffers cannot be allocated and have to check for it.
    if (nx_frame_get_buffer(fr.get(), 0) < 0)
        return nullptr;
    return fr;
}

void copy_planes(uint8_t *const dst[4], const int dst_ls[4], uint8_t *const src[4],
                 const int src_ls[4], NXPixelFormat f, int w, int h)
{
    // Copies the bytes the format needs per line rather than a full stride, since the two images
    // may be padded differently. It ends at the first missing plane.
    for (int p = 0; p < 4 && src[p]; p++)
        for (int y = 0; y < h; y++)
            memcpy(dst[p] + ptrdiff_t(y) * dst_ls[p], src[p] + ptrdiff_t(y) * src_ls[p],
                   size_t(nx_image_get_linesize(f, w, p)));
}

// Runs the frame entry; *op_path tells whether it compiled an op list.
int scale(const pxs_test::Frame &src, NXPixelFormat dst_fmt, unsigned flags, int threads,
          Frame *out, bool *op_path)
{
    pxs_test::Frame dst = frame_for(dst_fmt, src->width, src->height);
    pxs_test::Ctx c(pxs_alloc_context());
    if (!dst || !c)
        return -12;
    // The caller's flags choose the path: with PXS_UNSTABLE the op path is expected, with 0 the
    // classic one. Dither is off so that both aim for the same values.
    c->flags = PXS_BICUBIC | PXS_ACCURATE_RND | flags;
    c->dither = PXS_DITHER_NONE;
    c->threads = threads;
    // Has to exist, at verbose level, before the frame is scaled, because the path taken is read
    // from the messages logged during that call.
    LogCapture log(NX_LOG_VERBOSE);
    const int ret = pxs_scale_frame(c.get(), dst.get(), src.get());
    // A list that only copies planes compiles to a plain copy, without a
    // back end's message.
    *op_path = log.contains("Conversion pass for ") && !log.contains("No backend found");
    // out is filled on success only, while *op_path is set either way.
    if (ret >= 0)
        copy_planes(out->data, out->linesize, dst->data, dst->linesize, dst_fmt, out->w, out->h);
    return ret;
}

// Smooth RGB content, in gamut, made in float and brought to the source
// format by the classic passes. Random samples would measure the classic
// passes' shortcuts instead (the table writers share chroma between pixel
// pairs, and out-of-gamut YUV is clipped to RGB before it reaches grey).
pxs_test::Frame smooth_source(NXPixelFormat f, int w, int h)
{
    pxs_test::Frame rgb = frame_for(NX_PIX_FMT_GBRPF32LE, w, h);
    if (!rgb)
        return nullptr;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Planes in the order G, B, R. G runs from 0.05 to below 0.95, B swings between 0.05
            // and 0.95, and R goes from 0 to below 1, so no sample leaves the 0 to 1 range.
            const float v[3] = {0.05f + 0.9f * float(y) / float(h),  // G
                                0.5f + 0.45f * std::sin(float(x) / 9.0f),  // B
                                float(x) / float(w)};  // R
            for (int p = 0; p < 3; p++)
                memcpy(rgb->data[p] + ptrdiff_t(y) * rgb->linesize[p] + 4 * x, &v[p], 4);
        }
    pxs_test::Frame out = frame_for(f, w, h);
    pxs_test::Ctx c(pxs_alloc_context());
    if (!out || !c)
        return nullptr;
    // PXS_UNSTABLE is left out, so the classic passes make the source and the op path under test
    // has no part in its own input.
    c->flags = PXS_BICUBIC | PXS_ACCURATE_RND;
    c->dither = PXS_DITHER_NONE;
    if (pxs_scale_frame(c.get(), out.get(), rgb.get()) < 0)
        return nullptr;
    return out;
}

// One code of a float output is one 16-bit code.
constexpr double kFloatCode = 65535.0;

// Scales one source through the op path with 1 and with 8 threads and through the classic path,
// then takes the largest difference between the paths and holds it against one code or the pair's
// entry in kKnown.
TEST_P(OpsEndToEnd, WithinOneCodeOfTheClassicPath)
{
    const PairCase &c = GetParam();
    // 100 pixels are three blocks of 32 and a rest of 4.
    const int w = 100, h = 16;
    pxs_test::Frame src = smooth_source(c.src, w, h);
    ASSERT_NE(src, nullptr);

    Frame ops_one(c.dst, w, h, 64), ops_eight(c.dst, w, h, 64), classic(c.dst, w, h, 64);
    // Overwritten by each call to scale, so it must be checked before the next one.
    bool op_path = false;
    ASSERT_EQ(scale(src, c.dst, PXS_UNSTABLE, 1, &ops_one, &op_path), 0);
    ASSERT_TRUE(op_path) << "the frame entry kept the classic passes";
    ASSERT_EQ(scale(src, c.dst, PXS_UNSTABLE, 8, &ops_eight, &op_path), 0);
    ASSERT_TRUE(op_path);
    const int classic_ret = scale(src, c.dst, 0, 1, &classic, &op_path);
    // The classic passes do not handle this pair, so there is nothing to compare with. The op path
    // has already been shown to run by then.
    if (classic_ret == -95)
        GTEST_SKIP() << "no classic path for this pair";
    ASSERT_EQ(classic_ret, 0);
    ASSERT_FALSE(op_path);

    // The list only tells where the written components sit.
    pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
    ops_frames::ListPtr list;
    ASSERT_GE(build_list(rec(c.src, w, h), rec(c.dst, w, h), opts.get(), &list), 0);
    PXFormatLayout layout;
    const PXFormat dst_rec = rec(c.dst, w, h);
    ASSERT_EQ(pxs_format_op_layout(&dst_rec, &layout), 0);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c.dst);
    // Without an alpha component in the destination, whatever is written from component 3 is
    // filler.
    const bool padded = !(dd->flags & NX_PIX_FMT_FLAG_ALPHA);
    // Brings float differences to the same unit as integer ones, so that one limit serves both.
    const double scale_code = (dd->flags & NX_PIX_FMT_FLAG_FLOAT) ? kFloatCode : 1.0;

    double worst = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double a[4], b[4], r[4];
            int n;
            written(*list, ops_one, x, y, a, &n);
            written(*list, ops_eight, x, y, b, &n);
            written(*list, classic, x, y, r, &n);
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(a[i], b[i]) << "threads 1 and 8 differ at " << x << "," << y;
                // Padding (the X of bgr0 and x2rgb10le) is written as 0
                // on the op path, as all ones on the classic one.
                if (padded && layout.swizzle[i] == 3)
                    continue;
                worst = std::max(worst, std::fabs(a[i] - r[i]) * scale_code);
            }
        }
    const KnownDifference *k = known(c.src, c.dst);
    if (k) {
        // The measured bound leaves one code of room for a back end that rounds the other way.
        EXPECT_LE(worst, k->bound + 1.0) << k->why;
        // Keeps the table from going stale: an entry whose pair has come within one code makes the
        // test fail until it is removed.
        EXPECT_GT(worst, 1.0) << "no longer differs: drop the entry (" << k->why << ")";
    } else {
        EXPECT_LE(worst, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, OpsEndToEnd, ::testing::ValuesIn(ops_frames::op_path_pairs()),
                         [](const ::testing::TestParamInfo<PairCase> &i) {
                             // Source and destination names together keep the test names distinct
                             // for different pairs, which GoogleTest requires.
                             std::string s = std::string(nx_get_pix_fmt_name(i.param.src)) +
                                             "_to_" + nx_get_pix_fmt_name(i.param.dst);
                             // Test names may hold only letters, digits and underscores. The cast
                             // is needed because isalnum is undefined for negative char values.
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

}  // namespace
