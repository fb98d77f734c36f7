// The ops pass and the back-end dispatch: block and tail geometry, line
// buffers for tight and bottom-up planes, the memcpy back end, and the
// compile entry's messages and results.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libpxscale/graph.h"
#include "libpxscale/ops_dispatch.h"
#include "tests/libpxscale/ops_build.h"
#include "tests/support/log_capture.h"

using namespace ops_test;

namespace {

// Fills every Plane buffer before use, padding included, so a stray write shows up as a byte that
// no longer equals this value.
constexpr uint8_t kGuard = 0xA5;

// One plane of `height` whole line sizes (padding included on the last
// line, as frames are allocated) and guard bytes after it; bottom_up stores
// the lines in reverse order with a negative line size.
struct Plane {
    std::vector<uint8_t> mem;
    int line_bytes = 0, height = 0, linesize = 0, pad = 0;
    bool bottom_up = false;

    // Sizes are in bytes, not pixels. Plane(400, 2, 112) gets a line size of 512 and allocates 2 *
    // 512 + 16 = 1040 bytes, the last 16 being the guard.
    Plane(int line_bytes_, int height_, int pad_ = 0, bool bottom_up_ = false)
        : line_bytes(line_bytes_), height(height_), pad(pad_), bottom_up(bottom_up_)
    {
        linesize = line_bytes + pad;
        mem.assign(size_t(linesize) * height + 16, kGuard);
    }
    uint8_t *line(int y)
    {
        const int row = bottom_up ? height - 1 - y : y;
        return mem.data() + size_t(row) * linesize;
    }
    // Together with stride() this satisfies data() + y * stride() == line(y). For a bottom-up
    // plane it points at the last row in memory and the stride steps backwards.
    uint8_t *data() { return line(0); }
    int stride() const { return bottom_up ? -linesize : linesize; }
    // Looks only at the 16 bytes after the last row. Padding between lines has to be compared
    // separately by the test.
    bool guard_intact() const
    {
        for (size_t i = mem.size() - 16; i < mem.size(); i++)
            if (mem[i] != kGuard)
                return false;
        return true;
    }
};

struct GraphDeleter {
    // pxs_graph_free takes the address of the pointer, and the by-value parameter supplies one
    // without touching the unique_ptr's own copy.
    void operator()(PXGraph *g) const { pxs_graph_free(&g); }
};
using GraphPtr = std::unique_ptr<PXGraph, GraphDeleter>;

GraphPtr new_graph()
{
    // The zeroed allocation is what makes num_passes start at 0, which the dispatch tests compare
    // against. The tests release only the graph, never the pass they get back from it.
    return GraphPtr(static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph))));
}

PXFormat format_of(NXPixelFormat fmt, int w, int h)
{
    PXFormat f{};
    f.format = fmt;
    f.hw_format = NX_PIX_FMT_NONE;
    f.width = w;
    f.height = h;
    return f;
}

// The order of the planes gives the data index, so plane i becomes component i of a planar format.
// The image only borrows the memory, so the planes must outlive it.
PXImage image_of(NXPixelFormat fmt, int w, int h, std::vector<Plane *> planes)
{
    PXImage img{};
    img.format = fmt;
    img.width = w;
    img.height = h;
    for (size_t i = 0; i < planes.size(); i++) {
        img.data[i] = planes[i]->data();
        img.linesize[i] = planes[i]->stride();
    }
    return img;
}

// Runs the pass over the frame in the given slices (first lines).
void run_pass(const PXPass *pass, const PXImage &out, const PXImage &in,
              std::vector<int> slice_starts)
{
    // Setup runs once for the whole frame and must come before the first slice.
    pass->setup(&out, &in, pass);
    // The pass height closes the last slice. Starts {0, 2, 3, 6} on 7 lines give slices of 2, 1, 3
    // and 1 lines; the starts must ascend from 0 to cover the frame.
    slice_starts.push_back(pass->height);
    for (size_t i = 0; i + 1 < slice_starts.size(); i++)
        pass->run(&out, &in, slice_starts[i], slice_starts[i + 1] - slice_starts[i], pass);
}

PXOp u8_read(int elems, bool packed) { return op_rw(PXS_OP_READ, PXS_PIXEL_U8, elems, packed); }
PXOp u8_write(int elems, bool packed) { return op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, elems, packed); }

// Drives the pass by hand with the C back end so that the block size is known. A block is 128
// bytes, or 32 pixels of 4 bytes, so 100 pixels need 4 blocks; the last starts at 3 * 128 = 384
// and holds the remaining 400 - 384 = 16 bytes.
TEST(OpsPass, TailGeometryOfPackedRgba)
{
    ListPtr list = make_list({u8_read(4, true), op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3),
                              u8_write(4, true)});
    PXOpPass p{};
    // The compiled result has to be in p.comp before the init and frame setup, which work out the
    // block geometry from it.
    ASSERT_EQ(pxs_ops_c_compile(nullptr, list.get(), &p.comp), 0);
    const PXFormat dst = format_of(NX_PIX_FMT_RGBA, 100, 2);
    pxs_ops_pass_init(&p, list.get(), &dst);
    // The 112 bytes of padding bring the line to 512 bytes, exactly 4 blocks, so the last block
    // fits in the line and neither side needs a buffer.
    Plane src(400, 2, 112), out(400, 2, 112);
    const PXImage in_img = image_of(NX_PIX_FMT_RGBA, 100, 2, {&src});
    const PXImage out_img = image_of(NX_PIX_FMT_RGBA, 100, 2, {&out});
    pxs_ops_pass_setup_frame(&p, &out_img, &in_img);
    EXPECT_EQ(p.num_blocks, 4);
    EXPECT_EQ(p.tail_off_in, 384);
    EXPECT_EQ(p.tail_size_in, 16);
    EXPECT_EQ(p.tail_off_out, 384);
    EXPECT_EQ(p.tail_size_out, 16);
    EXPECT_EQ(p.exec_base.block_size_in, 128);
    EXPECT_FALSE(p.memcpy_in);
    EXPECT_FALSE(p.memcpy_out);
    // The back end was called directly and no graph owns its result, so the test releases the
    // private data itself.
    p.comp.free(p.comp.priv);
}

struct SwapCase {
    const char *name;
    int width, height;
    // Padding in bytes after the 3 * width visible bytes of a line.
    int src_pad, dst_pad;
    bool src_bottom_up, dst_bottom_up;
    // First line of each slice, in the form run_pass expects.
    std::vector<int> slices;
};

class OpsPassRgbSwap : public ::testing::TestWithParam<SwapCase> {};

// rgb24 -> bgr24 through the first back end: every pixel right, nothing
// written past any destination line, whatever the line sizes and slices.
TEST_P(OpsPassRgbSwap, EveryPixelAndNothingElse)
{
    const SwapCase &c = GetParam();
    const int w = c.width, h = c.height;
    Plane src(3 * w, h, c.src_pad, c.src_bottom_up), dst(3 * w, h, c.dst_pad, c.dst_bottom_up);
    // Neighbouring bytes differ by 7 and neighbouring lines by 13 (modulo 256), so swapped
    // channels or a slip of one pixel or one line change the values compared below.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 3 * w; x++)
            src.line(y)[x] = uint8_t(x * 7 + y * 13);
    GraphPtr graph = new_graph();
    ListPtr list = make_list({u8_read(3, true), op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3),
                              u8_write(3, true)});
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_BGR24, w, h);
    PXPass *pass = nullptr;
    // Goes through the full dispatch with no flags and no input pass, so whichever back end
    // accepts the list first is the one tested.
    ASSERT_EQ(pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst_fmt, nullptr, &pass), 0);
    ASSERT_NE(pass, nullptr);
    const PXImage in = image_of(NX_PIX_FMT_RGB24, w, h, {&src});
    const PXImage out = image_of(NX_PIX_FMT_BGR24, w, h, {&dst});
    run_pass(pass, out, in, c.slices);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(dst.line(y)[3 * x + k], src.line(y)[3 * x + 2 - k])
                    << "x " << x << " y " << y;
        // Padding is compared on all lines but the last. Source padding holds kGuard too, so bytes
        // swapped from padding to padding still compare equal.
        for (int x = 3 * w; x < 3 * w + c.dst_pad && y + 1 < h; x++)
            ASSERT_EQ(dst.line(y)[x], kGuard) << "padding of line " << y;
    }
    EXPECT_TRUE(dst.guard_intact());
    const PXOpPass *p = static_cast<const PXOpPass *>(pass->priv);
    // Buffered when the padding cannot hold the aligned width and the back
    // end's over-write (whichever back end compiled the list).
    const int b = p->comp.block_size;
    // Bytes needed beyond the visible line. With a block size of 32, width 100 rounds up to 128
    // and needs 3 * 28 = 84 bytes plus the over-write, while width 64 needs only the over-write.
    const int extra = 3 * ((w + b - 1) / b * b - w) + p->comp.over_write;
    // A bottom-up destination is expected to be buffered however much padding it has.
    EXPECT_EQ(p->memcpy_out, c.dst_pad < extra || c.dst_bottom_up);
}

// The cases vary one condition at a time: room after the line, a width below or at a multiple of
// the block, slice cuts that leave the last line on its own, and negative line sizes. The two
// numbers after width and height are the source and destination padding.
const SwapCase kSwapCases[] = {
    {"padded", 100, 4, 96, 96, false, false, {0}},
    {"tight_destination", 100, 5, 96, 0, false, false, {0}},
    {"tight_both_sliced", 100, 7, 0, 0, false, false, {0, 2, 3, 6}},
    {"narrower_than_a_block", 7, 3, 0, 0, false, false, {0, 1}},
    {"whole_blocks", 64, 3, 0, 0, false, false, {0}},
    {"last_line_alone", 33, 4, 0, 0, false, false, {0, 3}},
    {"bottom_up_source", 100, 4, 0, 0, true, false, {0, 2}},
    {"bottom_up_both", 45, 5, 8, 8, true, true, {0, 1, 4}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpsPassRgbSwap, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase> &i) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the table and use only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// The last block of a tight frame's last line is read from a buffer that
// holds zeros past the frame's bytes, not whatever the stack held.
std::vector<uint8_t> tail_seen;
// Takes the place of a compiled kernel and records what the pass hands it. The result goes to a
// global because the function has no other way out. It copies 512 bytes, so the buffer behind
// in[0] must be at least that long.
void spy_process(const PXOpExec *exec, const void *, int bx_start, int, int bx_end, int)
{
    // Five pixels fit in one block of 32, so the tail is block 0 and arrives as the range 0 to 1.
    if (bx_start == 0 && bx_end == 1)
        tail_seen.assign(exec->in[0], exec->in[0] + 512);
}

TEST(OpsPass, TailBufferIsZeroedPastTheFrame)
{
    const int w = 5, h = 1;
    Plane src(w, h), dst(w, h);
    // Only the 5 visible bytes are set. What follows in memory is still 0xA5, so reading past the
    // frame would show up as a non-zero byte.
    memset(src.data(), 0x33, w);
    ListPtr list = make_list({u8_read(1, false), u8_write(1, false)});
    // No back end is compiled; the fields are filled by hand. Over-read and over-write stay 0, so
    // it is the rounding from 5 up to 32 pixels alone that forces both buffers.
    PXOpPass p{};
    p.comp.func = spy_process;
    p.comp.slice_align = 1;
    p.comp.block_size = 32;
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_GRAY, w, h);
    pxs_ops_pass_init(&p, list.get(), &dst_fmt);
    const PXImage in = image_of(NX_PIX_FMT_GRAY, w, h, {&src});
    const PXImage out = image_of(NX_PIX_FMT_GRAY, w, h, {&dst});
    pxs_ops_pass_setup_frame(&p, &out, &in);
    ASSERT_TRUE(p.memcpy_in);
    ASSERT_TRUE(p.memcpy_out);
    // Dirty the stack where the run's buffers will lie.
    {
        // volatile keeps the compiler from dropping writes to an array that nothing reads.
        volatile uint8_t junk[16384];
        for (size_t i = 0; i < sizeof(junk); i++)
            junk[i] = 0xCD;
    }
    tail_seen.clear();
    pxs_ops_pass_run_slice(&p, 0, h);
    // The vector was cleared just before the run, so a size of 0 here would mean the spy never saw
    // the expected block range.
    ASSERT_EQ(tail_seen.size(), 512u);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(tail_seen[i], i < w ? 0x33 : 0) << i;
}

// ------------------------------------------------------------- memcpy

TEST(OpsMemcpy, PlanarRgbGainsAnOpaqueAlphaPlane)
{
    // Declared before the compile so that the back end's message is captured.
    LogCapture log;
    const int w = 37, h = 6;
    // 37 + 11 gives a line size of 48 for source and destination alike, which is what permits
    // copying a plane in one go.
    Plane g(w, h, 11), b(w, h, 11), r(w, h, 11);
    Plane og(w, h, 11), ob(w, h, 11), orr(w, h, 11), oa(w, h, 11);
    // At any given position the three planes differ by 50 or 100, so a plane copied to the wrong
    // place is noticed. The largest value is 36 + 15 + 100 = 151, so nothing wraps.
    for (Plane *p : {&g, &b, &r})
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p->line(y)[x] = uint8_t(x + 3 * y + (p == &b) * 50 + (p == &r) * 100);
    GraphPtr graph = new_graph();
    // A {0, 0} entry leaves its component alone; only the fourth one is set, to 255.
    ListPtr list = make_list({u8_read(3, false),
                              op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0, 0}, {0, 0}, {0, 0}, {255, 1}),
                              u8_write(4, false)});
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_GBRAP, w, h);
    PXPass *pass = nullptr;
    ASSERT_EQ(pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst_fmt, nullptr, &pass), 0);
    EXPECT_TRUE(log.contains("Compiled using backend 'memcpy': block size = 1, over-read = 0, "
                             "over-write = 0, cpu flags = 0x0\n"));
    const PXImage in = image_of(NX_PIX_FMT_GBRP, w, h, {&g, &b, &r});
    const PXImage out = image_of(NX_PIX_FMT_GBRAP, w, h, {&og, &ob, &orr, &oa});
    run_pass(pass, out, in, {0, 4});
    // Compares the entire buffers. Both paddings started as kGuard, so the result is the same
    // whether or not the copy included them.
    EXPECT_EQ(og.mem, g.mem);  // equal strides: one copy with the padding
    EXPECT_EQ(ob.mem, b.mem);
    EXPECT_EQ(orr.mem, r.mem);
    // Only the visible alpha bytes and the final guard are checked; whether the fill covers the
    // padding is left open.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            ASSERT_EQ(oa.line(y)[x], 0xFF);
    EXPECT_TRUE(oa.guard_intact());
}

// One list for the memcpy back end: a planar read of three components, the middle operations, then
// a planar write of write_elems.
struct MemcpyCase {
    const char *name;
    PXPixelType type;
    std::vector<PXOp> middle;
    int write_elems;
    int want;  // the compile result
};

PXOp clear_w(PXPixelType t, int v) { return op_q4(PXS_OP_CLEAR, t, {0, 0}, {0, 0}, {0, 0}, {v, 1}); }

class OpsMemcpyAccepts : public ::testing::TestWithParam<MemcpyCase> {};

TEST_P(OpsMemcpyAccepts, Result)
{
    const MemcpyCase &c = GetParam();
    ListPtr list = make_list({op_rw(PXS_OP_READ, c.type, 3, false)});
    // Each operation is appended from a local copy, so the shared case table stays as it is.
    for (PXOp op : c.middle)
        ASSERT_EQ(pxs_ops_append(list.get(), &op), 0);
    PXOp wr = op_rw(PXS_OP_WRITE, c.type, c.write_elems, false);
    ASSERT_EQ(pxs_ops_append(list.get(), &wr), 0);
    pxs_ops_update_ranges(list.get());
    PXCompiledOps comp{};
    EXPECT_EQ(pxs_ops_memcpy_compile(nullptr, list.get(), &comp), c.want);
    // The struct starts zeroed, so free is still null when a declined compile has set nothing.
    if (comp.free)
        comp.free(comp.priv);
}

// A fill is accepted only when all bytes of the value are equal: 65535 is FF FF, but 1023 is 03 FF
// and gives -95, as does the fraction 1/2. A permutation only reorders planes, while using plane 1
// twice or shifting the values is declined.
const MemcpyCase kMemcpyCases[] = {
    {"u16_alpha_65535", PXS_PIXEL_U16, {clear_w(PXS_PIXEL_U16, 65535)}, 4, 0},
    {"u16_alpha_1023", PXS_PIXEL_U16, {clear_w(PXS_PIXEL_U16, 1023)}, 4, -95},
    {"u32_alpha_bytes_equal", PXS_PIXEL_U32, {clear_w(PXS_PIXEL_U32, 0x01010101)}, 4, 0},
    {"half_is_not_a_byte", PXS_PIXEL_U8,
     {op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0, 0}, {0, 0}, {0, 0}, {1, 2})}, 4, -95},
    {"repeat_swizzle", PXS_PIXEL_U8, {op_swizzle(PXS_PIXEL_U8, 1, 1, 2, 3)}, 3, -95},
    {"permutation", PXS_PIXEL_U8, {op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3)}, 3, 0},
    {"arithmetic", PXS_PIXEL_U16, {op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U16, 2)}, 3, -95},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpsMemcpyAccepts, ::testing::ValuesIn(kMemcpyCases),
                         [](const ::testing::TestParamInfo<MemcpyCase> &i) {
                             return std::string(i.param.name);
                         });

// Plane moves: a swizzle after the read picks source planes, a cleared
// component moved by a swizzle takes its fill along; lines of different
// strides are copied one by one, exactly the visible bytes.
TEST(OpsMemcpy, PlaneMovesAndFills)
{
    const int w = 9, h = 3;
    Plane s0(w, h, 7), s1(w, h, 7), s2(w, h, 7);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            s0.line(y)[x] = uint8_t(x);
            s1.line(y)[x] = uint8_t(100 + x);
            s2.line(y)[x] = uint8_t(200 + x);
        }
    Plane d0(w, h, 3), d1(w, h, 3), d2(w, h, 3), d3(w, h, 3);
    GraphPtr graph = new_graph();
    // The swizzle reverses the components: output 0 gets the fill of 7, output 1 gets s2, output 2
    // gets s1 and output 3 gets s0.
    ListPtr list = make_list({u8_read(3, false),
                              op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0, 0}, {0, 0}, {0, 0}, {7, 1}),
                              op_swizzle(PXS_PIXEL_U8, 3, 2, 1, 0), u8_write(4, false)});
    PXCompiledOps comp{};
    // Asks the memcpy back end directly first, to show that it takes this list itself. That result
    // is released, and the dispatch below compiles the same list again.
    ASSERT_EQ(pxs_ops_memcpy_compile(nullptr, list.get(), &comp), 0);
    comp.free(comp.priv);
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_GBRAP, w, h);
    PXPass *pass = nullptr;
    ASSERT_EQ(pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst_fmt, nullptr, &pass), 0);
    const PXImage in = image_of(NX_PIX_FMT_GBRP, w, h, {&s0, &s1, &s2});
    const PXImage out = image_of(NX_PIX_FMT_GBRAP, w, h, {&d0, &d1, &d2, &d3});
    run_pass(pass, out, in, {0});
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            ASSERT_EQ(d0.line(y)[x], 7);
            ASSERT_EQ(d1.line(y)[x], 200 + x);
            ASSERT_EQ(d2.line(y)[x], 100 + x);
            ASSERT_EQ(d3.line(y)[x], x);
        }
        // Three guard bytes after a copied line must survive, which shows that the copy length is
        // the visible width and not the line size.
        if (y + 1 < h) {
            for (int x = w; x < w + 3; x++)
                ASSERT_EQ(d1.line(y)[x], kGuard);
        }
    }
    for (Plane *p : {&d0, &d1, &d2, &d3})
        EXPECT_TRUE(p->guard_intact());
}

// ------------------------------------------------------------- dispatch

TEST(OpsDispatch, NoopAddsNoPass)
{
    GraphPtr graph = new_graph();
    ListPtr list = make_list({u8_read(4, true), u8_write(4, true)});
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_RGBA, 10, 10);
    PXPass input{};
    PXPass *out = nullptr;
    ASSERT_EQ(pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst_fmt, &input, &out), 0);
    // With nothing to do, the caller gets its own input pass back, so later passes can read from
    // it directly.
    EXPECT_EQ(out, &input);
    EXPECT_EQ(graph->num_passes, 0);
}

// The clear supplies the only component, so the list lacks nothing but its read. That gives -22
// and a message, unlike the -95 of a well-formed list that no back end takes.
TEST(OpsDispatch, ListWithoutReadIsMalformed)
{
    LogCapture log;
    GraphPtr graph = new_graph();
    ListPtr list = make_list({op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {1, 1}, {0, 0}, {0, 0}, {0, 0}),
                              u8_write(1, false)});
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_GRAY, 10, 10);
    PXPass *out = nullptr;
    EXPECT_EQ(pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst_fmt, nullptr, &out), -22);
    EXPECT_TRUE(log.contains("First and last operations must be a read and write, respectively.\n"));
    EXPECT_EQ(graph->num_passes, 0);
}

// A read that ends up reading nothing cannot be compiled; the graph falls
// back to its classic passes rather than failing.
TEST(OpsDispatch, ReadOfNoComponentFallsBack)
{
    GraphPtr graph = new_graph();
    // The list still begins with a read and ends with a write, so it passes the check on its ends
    // and fails later, with -95.
    ListPtr list = make_list({u8_read(0, false),
                              op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {1, 1}, {0, 0}, {0, 0}, {0, 0}),
                              u8_write(1, false)});
    const PXFormat dst_fmt = format_of(NX_PIX_FMT_GRAY, 10, 10);
    PXPass *out = nullptr;
    EXPECT_EQ(pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst_fmt, nullptr, &out), -95);
    EXPECT_EQ(graph->num_passes, 0);

    // The same when optimising drops a read whose outputs nothing uses.
    ListPtr cleared = make_list({u8_read(1, false),
                                 op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {1, 1}, {0, 0}, {0, 0}, {0, 0}),
                                 u8_write(1, false)});
    // The clear replaces component 0, so the optimiser finds the read's only output unused. The
    // flag is needed to reach this path.
    EXPECT_EQ(pxs_compile_ops_pass(graph.get(), cleared.get(), PXS_OPS_FLAG_OPTIMIZE, &dst_fmt,
                                   nullptr, &out),
              -95);
    EXPECT_EQ(graph->num_passes, 0);
}

TEST(OpsDispatch, NoBackendIsReportedWithTheList)
{
    LogCapture log;
    // The shift keeps the x86 back end's byte shuffle out of it.
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_U16, 1, false),
                              op_convert(PXS_PIXEL_U16, PXS_PIXEL_U32, true),
                              op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U32, 1),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_U32, 1, false)});
    PXCompiledOps comp{};
    EXPECT_EQ(pxs_ops_compile_first_backend(nullptr, list.get(), &comp), -95);
    EXPECT_EQ(comp.func, nullptr);
    bool trace_memcpy = false, warning = false;
    for (const LogEntry &e : log.entries()) {
        // Matches only the start of the text because the rest depends on the error. A single
        // decline is a trace message; only the failure of all back ends is a warning.
        if (e.text.find("Backend 'memcpy' failed to compile operations: ") == 0)
            trace_memcpy = e.level == NX_LOG_TRACE;
        if (e.text == "No backend found for operations:\n")
            warning = e.level == NX_LOG_WARNING;
    }
    EXPECT_TRUE(trace_memcpy);
    EXPECT_TRUE(warning);
    EXPECT_TRUE(log.contains("PXS_OP_CONVERT"));
    EXPECT_EQ(list->num_ops, 4);  // back ends worked on copies
}

TEST(OpsDispatch, HardwareFormatsFindNoBackend)
{
    ListPtr list = make_list({u8_read(3, false), u8_write(3, false)});
    // Planar to planar without changes would be a plain copy, so the hardware format on the source
    // is the one thing that stops it.
    list->src.hw_format = NX_PIX_FMT_RGBA;
    PXCompiledOps comp{};
    EXPECT_EQ(pxs_ops_compile_first_backend(nullptr, list.get(), &comp), -95);
}

}  // namespace
