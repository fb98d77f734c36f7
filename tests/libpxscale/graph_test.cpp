// The frame entry and its graph: no-op graphs and references, option and
// layout checks, slicing, reuse and rebuilding, hardware frames and the
// field views of interlaced frames.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "libnxutil/buffer.h"
#include "libnxutil/hdr_dynamic_metadata.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/mem.h"
#include "libpxscale/graph.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Frame;

// Sets nothing but the thread count. The graph does not exist until the context goes through
// pxs_frame_setup or pxs_scale_frame.
Ctx frame_ctx(int threads = 1)
{
    Ctx c(pxs_alloc_context());
    c->threads = threads;
    return c;
}

// Call this after a successful setup: the graph pointer is not checked, and a graph without passes
// would give index -1.
const PXPass *last_pass(const PXScaler *c, int field = 0)
{
    const PXGraph *g = c->graph[field];
    return g->passes[g->num_passes - 1];
}

// With equal formats and a destination without planes, pxs_scale_frame hands over references to
// the source's buffers instead of copying pixels, though the graph still holds a copy pass.
TEST(PXGraph, EqualFormatsGiveOneCopyPassAndReferences)
{
    Ctx c = frame_ctx();
    Frame src = pxs_test::filled_frame(64, 48, NX_PIX_FMT_YUV420P);
    Frame dst = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P);
    ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
    const PXGraph *g = c->graph[0];
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->noop);
    ASSERT_EQ(1, g->num_passes);
    EXPECT_EQ(&pxs_pass_copy, g->passes[0]->run);
    // The second graph belongs to field 1, so a progressive frame leaves it empty.
    EXPECT_FALSE(c->graph[1]);
    // The destination shares the source's buffers.
    for (int i = 0; i < NX_NUM_DATA_POINTERS; i++) {
        EXPECT_EQ(src->data[i], dst->data[i]);
        EXPECT_EQ(src->linesize[i], dst->linesize[i]);
        // Both entries must be set or both null. It is an ASSERT because the lines below
        // dereference dst->buf[i] after testing src->buf[i] alone.
        ASSERT_EQ(!src->buf[i], !dst->buf[i]);
        if (src->buf[i]) {
            EXPECT_EQ(src->buf[i]->buffer, dst->buf[i]->buffer);
            // Exactly two references, one per frame, also shows that the context keeps none of its
            // own.
            EXPECT_EQ(2, nx_buffer_get_ref_count(src->buf[i]));
        }
    }
    // Guards the loop above, which would pass just as well if neither frame had a buffer.
    EXPECT_TRUE(dst->buf[0]);
}

// A destination that is a crop of a wider picture: the copy writes the
// visible bytes of each line and nothing to their right, and odd heights
// keep their last chroma line on any number of slices.
TEST(PXGraph, CopyPassWritesOnlyVisibleBytes)
{
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Ctx c = frame_ctx(threads);
        // At 37 lines each chroma plane has -((-37) >> 1) = 19 lines; rounding down to 18 would
        // lose the last one.
        Frame src = pxs_test::filled_frame(30, 37, NX_PIX_FMT_YUV420P, 7);
        Frame dst = pxs_test::tagged_frame(30, 37, NX_PIX_FMT_YUV420P);
        std::vector<uint8_t> store[3];
        for (int i = 0; i < 3; i++) {
            dst->linesize[i] = nx_image_get_linesize(NX_PIX_FMT_YUV420P, 30, i) + 16;
            store[i].assign(size_t(dst->linesize[i]) * size_t(pxs_test::plane_lines(dst.get(), i)),
                            0xab);
            // The planes live in the vectors and dst->buf stays empty, so store has to stay alive
            // and unresized while dst is in use.
            dst->data[i] = store[i].data();
        }
        ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
        EXPECT_TRUE(pxs_test::same_pixels(src.get(), dst.get()));
        for (int i = 0; i < 3; i++) {
            const int bytes = dst->linesize[i] - 16;
            for (int y = 0; y < pxs_test::plane_lines(dst.get(), i); y++)
                for (int x = bytes; x < dst->linesize[i]; x++)
                    ASSERT_EQ(0xab, store[i][size_t(y * dst->linesize[i] + x)])
                        << "plane " << i << " line " << y;
        }
    }
}

// The frames differ in the interlaced flag alone. The mismatch is reported as -22 (EINVAL on
// Linux) before a graph is built.
TEST(PXGraph, InterlacedToProgressiveFails)
{
    Ctx c = frame_ctx();
    Frame src = pxs_test::filled_frame(64, 48, NX_PIX_FMT_YUV420P);
    src->flags |= NX_FRAME_FLAG_INTERLACED;
    Frame dst = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P);
    LogCapture log;
    EXPECT_EQ(-22, pxs_scale_frame(c.get(), dst.get(), src.get()));
    EXPECT_TRUE(log.contains("Cannot convert interlaced to progressive frames or vice versa.\n"));
    EXPECT_FALSE(c->graph[0]);
}

// One option set to a bad value. The pointer to member lets a single loop reach different int
// options of the context.
struct OptionCase {
    const char *name;
    int PXScaler::*field;
    int value;
    const char *message;
};

TEST(PXGraph, OptionsOutOfRange)
{
    // Two values lie above the upper bound and one below zero, so both ends of the range check are
    // exercised.
    const OptionCase cases[] = {
        {"threads", &PXScaler::threads, 9000, "'threads' (9000) out of range [0, 8192]\n"},
        {"dither", &PXScaler::dither, 6, "'dither' (6) out of range [0, 5]\n"},
        {"alpha_blend", &PXScaler::alpha_blend, -1, "'alpha_blend' (-1) out of range [0, 2]\n"},
    };
    for (const OptionCase &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c = frame_ctx();
        c.get()->*k.field = k.value;
        Frame src = pxs_test::filled_frame(16, 16, NX_PIX_FMT_YUV420P);
        Frame dst = pxs_test::tagged_frame(16, 16, NX_PIX_FMT_YUV420P);
        // The capture has to exist before the setup call that logs the message.
        LogCapture log;
        EXPECT_EQ(-22, pxs_frame_setup(c.get(), dst.get(), src.get()));
        EXPECT_TRUE(log.contains(k.message)) << log.text();
    }
}

// Frame sizes come from the caller: sizes no picture can have are refused
// before the graph divides them into slices (where a height near INT_MAX
// overflowed) or a pass is built for them.
TEST(PXGraph, ImpossibleFrameSizesAreRefused)
{
    const struct {
        int w, h;
    } cases[] = {{INT_MAX - 1, INT_MAX - 1}, {16, INT_MAX - 2}, {INT_MAX, 16}, {-16, 16}};
    for (const auto &k : cases) {
        // Puts the impossible size on one side at a time: the source when scaled is true, the
        // destination otherwise.
        for (const bool scaled : {false, true}) {
            SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + (scaled ? " src" : " dst"));
            Ctx c = frame_ctx(4);
            // tagged_frame allocates no planes, so even a frame of nearly INT_MAX by INT_MAX costs
            // no pixel memory.
            Frame big = pxs_test::tagged_frame(k.w, k.h, NX_PIX_FMT_YUV420P);
            Frame small = pxs_test::tagged_frame(16, 16, NX_PIX_FMT_YUV420P);
            Frame &src = scaled ? big : small;
            Frame &dst = scaled ? small : big;
            LogCapture log;
            EXPECT_EQ(-22, pxs_frame_setup(c.get(), dst.get(), src.get()));
            EXPECT_FALSE(c->graph[0]);
        }
    }
    // Both sides the same impossible size: the no-op graph is refused too.
    Ctx c = frame_ctx(4);
    Frame src = pxs_test::tagged_frame(16, INT_MAX - 2, NX_PIX_FMT_GRAY);
    Frame dst = pxs_test::tagged_frame(16, INT_MAX - 2, NX_PIX_FMT_GRAY);
    LogCapture log;
    EXPECT_EQ(-22, pxs_frame_setup(c.get(), dst.get(), src.get()));
}

// A destination height and the slice height expected from it with four threads.
struct SliceCase {
    int dst_h;
    int slice_h;
};

// 1080 lines over 4 threads give 270, which is already even. 1081 lines give 271 when rounded up,
// and 4:2:0 chroma needs an even number, so 272 is used; the last slice then has 1081 - 3 * 272 =
// 265 lines.
TEST(PXGraph, ClassicSlicesFollowThreadsAndChromaAlignment)
{
    for (const SliceCase k : {SliceCase{1080, 270}, SliceCase{1081, 272}}) {
        SCOPED_TRACE(k.dst_h);
        Ctx c = frame_ctx(4);
        Frame src = pxs_test::tagged_frame(64, 64, NX_PIX_FMT_YUV420P);
        Frame dst = pxs_test::tagged_frame(32, k.dst_h, NX_PIX_FMT_YUV420P);
        ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
        EXPECT_EQ(4, c->graph[0]->num_threads);
        const PXPass *p = last_pass(c.get());
        EXPECT_EQ(&pxs_pass_run_scaled, p->run);
        EXPECT_EQ(k.slice_h, p->slice_h);
        EXPECT_EQ(4, p->num_slices);
        // The scaling pass keeps its own PXScaler in priv, and that needs one slice context per
        // slice.
        EXPECT_EQ(4, static_cast<const PXScaler *>(p->priv)->nb_slice_ctx);
    }
}

// Marks a graph so that a rebuilt one is told apart from a reused one.
const PXPass *const kMark = reinterpret_cast<const PXPass *>(uintptr_t(1));

// Runs setup alone, so no pass ever executes while the false pass pointer is in place.
TEST(PXGraph, SecondFrameReusesAndChangesRebuild)
{
    Ctx c = frame_ctx();
    Frame src = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P);
    Frame dst = pxs_test::tagged_frame(32, 24, NX_PIX_FMT_YUV420P);
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    // A graph that is built anew will not carry this address, so finding it after the next setup
    // proves that the old graph was kept.
    c->graph[0]->exec.pass = kMark;
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    EXPECT_EQ(kMark, c->graph[0]->exec.pass) << "the same formats reuse the graph";

    src->chroma_location = NXCHROMA_LOC_CENTER;
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    EXPECT_NE(kMark, c->graph[0]->exec.pass) << "a new chroma location rebuilds";
    // The rebuilt graph has lost the mark, so it is set again before the next change.
    c->graph[0]->exec.pass = kMark;

    // Neither frame changes here: options of the context are part of the reuse decision too.
    c->intent = PXS_INTENT_PERCEPTUAL;
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    EXPECT_NE(kMark, c->graph[0]->exec.pass) << "a new intent rebuilds";
}

// A new scene peak must not cost a rebuild, yet later passes must not see the old one. The graph
// therefore stays while its source record is updated.
TEST(PXGraph, NewSceneValuesOnlyRefreshTheSourceRecord)
{
    Ctx c = frame_ctx();
    Frame src = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P10LE, NXCOL_SPC_BT2020_NCL);
    Frame dst = pxs_test::tagged_frame(32, 24, NX_PIX_FMT_YUV420P10LE, NXCOL_SPC_BT2020_NCL);
    for (NXFrame *f : {src.get(), dst.get()}) {
        f->color_primaries = NXCOL_PRI_BT2020;
        f->color_trc = NXCOL_TRC_SMPTE2084;
    }
    NXDynamicHDRPlus *h = nx_dynamic_hdr_plus_create_side_data(src.get());
    ASSERT_TRUE(h);
    h->application_version = 1;
    h->num_windows = 1;
    for (NXRational &m : h->params[0].maxscl)
        m = {1, 10};
    h->params[0].average_maxrgb = {1, 100};
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    // Kept by value, because the next setup overwrites the record in the graph.
    const NXRational first = c->graph[0]->src.colour.scene_peak;
    c->graph[0]->exec.pass = kMark;

    // h still points into the side data of src, so this edit is what the next setup reads.
    for (NXRational &m : h->params[0].maxscl)
        m = {1, 2};
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    EXPECT_EQ(kMark, c->graph[0]->exec.pass);
    const NXRational second = c->graph[0]->src.colour.scene_peak;
    EXPECT_FALSE(pxs_rational_equal(first, second));
    // The refreshed value must equal one derived directly from the frame, not merely differ from
    // the first.
    EXPECT_TRUE(pxs_rational_equal(second, pxs_format_from_frame(src.get(), 0).colour.scene_peak));
}

// The frames are tagged with the left location, which would give 0 and 128, so finding 64 and 64
// in the scaler shows that the options take precedence.
TEST(PXGraph, ChromaPositionOptionWarnsOnceAndWins)
{
    Ctx c = frame_ctx();
    c->src_h_chr_pos = 64;
    c->src_v_chr_pos = 64;
    Frame src = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P);
    Frame dst = pxs_test::tagged_frame(32, 24, NX_PIX_FMT_YUV420P);
    LogCapture log;
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    const std::string warning = "Setting chroma position directly is deprecated, make sure the "
                                "frame is tagged with the correct chroma location.\n";
    // Counts whole messages, since two options are set but a single warning is expected.
    int count = 0;
    for (const LogEntry &e : log.entries())
        count += e.text == warning;
    EXPECT_EQ(1, count);
    const auto *main = static_cast<const PXScaler *>(last_pass(c.get())->priv);
    EXPECT_EQ(64, main->src_h_chr_pos);
    EXPECT_EQ(64, main->src_v_chr_pos);
}

// Calls the helper on a bare graph, from which the test sets just the field number and reads back
// the incomplete flag.
TEST(PXGraph, ChromaPositionsFromLocationAndField)
{
    PXGraph g{};
    // The temporary frame is freed at the end of this statement; what follows works on the record
    // alone.
    PXFormat f = pxs_format_from_frame(pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P).get(), 0);
    int h = 0, v = 0;
    pxs_chroma_pos_from_format(&g, &f, &h, &v);
    EXPECT_EQ(0, h);
    EXPECT_EQ(128, v);
    EXPECT_FALSE(g.incomplete);
    // Interlacing moves the vertical position by 64 in opposite directions: 128 - 64 = 64 for
    // field 0 and 128 + 64 = 192 for field 1.
    f.interlaced = 1;
    pxs_chroma_pos_from_format(&g, &f, &h, &v);
    EXPECT_EQ(64, v);
    g.field = 1;
    pxs_chroma_pos_from_format(&g, &f, &h, &v);
    EXPECT_EQ(192, v);
    // An unspecified location still yields a position, but the graph is flagged as incomplete
    // because the value was assumed.
    f.chroma_location = NXCHROMA_LOC_UNSPECIFIED;
    pxs_chroma_pos_from_format(&g, &f, &h, &v);
    EXPECT_EQ(128, h);
    EXPECT_TRUE(g.incomplete);
    // No subsampling: both unset.
    f = pxs_format_from_frame(pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV444P).get(), 0);
    pxs_chroma_pos_from_format(&g, &f, &h, &v);
    EXPECT_EQ(PXS_CHR_POS_UNSET, h);
    EXPECT_EQ(PXS_CHR_POS_UNSET, v);
}

// Hardware frames: a frames context over a device of the given type.
struct FakeDevice {
    NXHWDeviceContext device{};
    NXBufferRef *frames = nullptr;
    // device_ctx points at the device member of this very object, so a FakeDevice must not be
    // copied or moved, and it has to outlive the frames attached to it.
    explicit FakeDevice(NXHWDeviceType type)
    {
        device.type = type;
        frames = nx_buffer_allocz(sizeof(NXHWFramesContext));
        auto *fc = reinterpret_cast<NXHWFramesContext *>(frames->data);
        fc->device_ctx = &device;
        fc->sw_format = NX_PIX_FMT_NV12;
    }
    ~FakeDevice() { nx_buffer_unref(&frames); }
    // Each frame gets its own reference, independent of the one the destructor drops. The static
    // array gives data[0] a non-null address that stays valid after the call; it holds no real
    // picture.
    void attach(NXFrame *f)
    {
        f->hw_frames_ctx = nx_buffer_ref(frames);
        static uint8_t surface[16];
        f->data[0] = surface;
    }
};

TEST(PXGraph, HardwareFramesAreNotSupported)
{
    for (NXHWDeviceType type : {NX_HWDEVICE_TYPE_VAAPI, NX_HWDEVICE_TYPE_VULKAN}) {
        // sides is a bit mask: 1 makes the source a hardware frame, 2 the destination and 3 both.
        // A side left in software uses NV12, the same format as the frames context.
        for (int sides = 1; sides <= 3; sides++) {
            SCOPED_TRACE(testing::Message() << "type " << type << " sides " << sides);
            FakeDevice dev(type);
            Ctx c = frame_ctx();
            Frame src = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_VULKAN);
            Frame dst = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_VULKAN);
            if (sides & 1)
                dev.attach(src.get());
            else
                src->format = NX_PIX_FMT_NV12;
            if (sides & 2)
                dev.attach(dst.get());
            else
                dst->format = NX_PIX_FMT_NV12;
            // The result is -95, EOPNOTSUPP on Linux, which keeps this case apart from the -22
            // given for invalid arguments.
            EXPECT_EQ(-95, pxs_scale_frame(c.get(), dst.get(), src.get()));
            // The surface is a static array that neither frame owns, so the pointers are cleared
            // before the frames are freed.
            src->data[0] = dst->data[0] = nullptr;
        }
    }
}

TEST(PXGraph, FailureToCreateThePoolIsReturned)
{
    // 8192 is the highest thread count the option check accepts, so the failure comes from the
    // allocation and not from the range test.
    Ctx c = frame_ctx(8192);
    Frame src = pxs_test::tagged_frame(16, 16, NX_PIX_FMT_YUV420P);
    Frame dst = pxs_test::tagged_frame(8, 8, NX_PIX_FMT_YUV420P);
    // Room for the graph but not for 8191 worker records.
    nx_max_alloc(64 * 1024);
    // The result is stored first and the limit, which is global, lifted before anything is
    // checked; otherwise later allocations, in this test and others, would run under it. The
    // frames are created before the limit for the same reason.
    const int ret = pxs_frame_setup(c.get(), dst.get(), src.get());
    nx_max_alloc(INT_MAX);
    EXPECT_EQ(-12, ret);
    EXPECT_FALSE(c->graph[0]);
}

// Interlaced frames run field by field through two graphs; views of odd
// heights stay inside planes that are exactly as large as the picture.
struct FieldCase {
    // Sizes and formats of an interlaced source and destination.
    const char *name;
    int src_w, src_h, dst_w, dst_h;
    NXPixelFormat src_fmt, dst_fmt;
};

class PXGraphFields : public ::testing::TestWithParam<FieldCase> {};

// Planes without padding turn any step past a field's last line into an access that a sanitizer
// reports. Two threads make the fields run through the sliced path as well.
TEST_P(PXGraphFields, StayInsideTheFrame)
{
    const FieldCase &k = GetParam();
    Ctx c = frame_ctx(2);
    Frame src = pxs_test::exact_frame(k.src_w, k.src_h, k.src_fmt);
    Frame dst = pxs_test::exact_frame(k.dst_w, k.dst_h, k.dst_fmt);
    src->flags |= NX_FRAME_FLAG_INTERLACED;
    dst->flags |= NX_FRAME_FLAG_INTERLACED;
    pxs_test::fill_frame(src.get(), 3);
    ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
    ASSERT_TRUE(c->graph[0]);
    ASSERT_TRUE(c->graph[1]);
    // Field 0 takes the extra line of an odd height: 7 lines split into 4 and 3, 11 into 6 and 5.
    EXPECT_EQ((k.dst_h + 1) / 2, c->graph[0]->dst.height);
    EXPECT_EQ(k.dst_h / 2, c->graph[1]->dst.height);
    // Pixels can be compared directly only where size and format match; the other cases check the
    // field heights and memory bounds.
    if (k.src_w == k.dst_w && k.src_h == k.dst_h && k.src_fmt == k.dst_fmt) {
        EXPECT_TRUE(pxs_test::same_pixels(src.get(), dst.get()));
    }
}

// These odd heights have enough chroma for both fields: 7 lines have 4 chroma lines, and fields of
// 4 and 3 lines need 2 + 2.
const FieldCase kFieldCases[] = {
    {"copy_h7", 16, 7, 16, 7, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P},
    {"copy_h5", 16, 5, 16, 5, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P},
    {"scale_h9_to_h5", 32, 9, 16, 5, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P},
    {"scale_h5_to_h11", 16, 5, 24, 11, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P},
    {"convert_h7_to_rgb", 16, 7, 16, 7, NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24},
};

INSTANTIATE_TEST_SUITE_P(Odd, PXGraphFields, ::testing::ValuesIn(kFieldCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A height whose second field would need one chroma line more than the
// planes hold is refused rather than read or written past the end.
TEST(PXGraph, FieldsShortOfChromaLinesAreRefused)
{
    Ctx c = frame_ctx();
    // Six lines have 3 chroma lines, but two fields of 3 lines need 2 + 2 = 4. The destination's 8
    // lines have 4 and need 4, so the source is the side that is refused.
    Frame src = pxs_test::exact_frame(16, 6, NX_PIX_FMT_YUV420P);
    Frame dst = pxs_test::exact_frame(16, 8, NX_PIX_FMT_YUV420P);
    src->flags |= NX_FRAME_FLAG_INTERLACED;
    dst->flags |= NX_FRAME_FLAG_INTERLACED;
    LogCapture log;
    EXPECT_EQ(-95, pxs_scale_frame(c.get(), dst.get(), src.get()));
    EXPECT_TRUE(log.contains("Unsupported input (")) << log.text();
}

// Differing colour properties put a lookup pass between a conversion to
// its rgba64le input and one from its output; equal ones need none.
TEST(PXGraph, LookupPassOnlyWhereColoursDiffer)
{
    // The destination's primaries are the sole difference between the two rounds; size, format and
    // transfer stay equal.
    for (NXColorPrimaries prim : {NXCOL_PRI_BT709, NXCOL_PRI_BT2020}) {
        SCOPED_TRACE(prim);
        Ctx c = frame_ctx();
        Frame src = pxs_test::tagged_frame(32, 16, NX_PIX_FMT_RGB48LE);
        Frame dst = pxs_test::tagged_frame(32, 16, NX_PIX_FMT_RGB48LE);
        for (NXFrame *f : {src.get(), dst.get()})
            f->color_trc = NXCOL_TRC_LINEAR;
        dst->color_primaries = prim;
        ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
        const PXGraph *g = c->graph[0];
        if (prim == NXCOL_PRI_BT709) {
            ASSERT_EQ(1, g->num_passes);
            EXPECT_EQ(&pxs_pass_copy, g->passes[0]->run);
            continue;
        }
        // The first pass converts to rgba64le, the second applies the lookup and the third
        // converts to rgb48le. The input pointers checked below tie them into a chain.
        ASSERT_EQ(3, g->num_passes);
        EXPECT_EQ(NX_PIX_FMT_RGBA64LE, g->passes[0]->format);
        EXPECT_EQ(&pxs_pass_lut_run, g->passes[1]->run);
        EXPECT_EQ(&pxs_pass_lut_setup, g->passes[1]->setup);
        EXPECT_EQ(g->passes[0], g->passes[1]->input);
        EXPECT_EQ(g->passes[1], g->passes[2]->input);
        EXPECT_EQ(NX_PIX_FMT_RGB48LE, g->passes[2]->format);
        EXPECT_FALSE(g->noop);
    }
}

// With `unstable`, a same-size conversion without chroma subsampling is
// first written as an operation list; the classic passes take over when
// no back end compiles it.
struct OpPathCase {
    // A conversion, its flags, and whether the log should show an attempt at an operation list.
    const char *name;
    unsigned flags;
    NXPixelFormat src, dst;
    bool tried;
};

TEST(PXGraph, OperationListPathIsTriedOnlyWhereItApplies)
{
    // The second row has the flag but subsampled chroma, and the third has suitable formats but no
    // flag, so each leaves out one condition.
    const OpPathCase cases[] = {
        {"rgb24_to_bgra", PXS_BICUBIC | PXS_UNSTABLE, NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA, true},
        {"yuv420p_to_rgb24", PXS_BICUBIC | PXS_UNSTABLE, NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24,
         false},
        {"stable", PXS_BICUBIC, NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA, false},
    };
    for (const OpPathCase &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c = frame_ctx();
        c->flags = k.flags;
        Frame src = pxs_test::filled_frame(32, 16, k.src);
        Frame dst = pxs_test::tagged_frame(32, 16, k.dst);
        LogCapture log;
        ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
        // The frame is converted whichever path is taken, so this log line is what tells an
        // attempt from none.
        const std::string line = std::string("Conversion pass for ") +
                                 nx_get_pix_fmt_name(k.src) + " -> " +
                                 nx_get_pix_fmt_name(k.dst) + ":\n";
        EXPECT_EQ(k.tried, log.contains(line)) << log.text();
        // Whatever was tried, the frame was converted by some pass.
        EXPECT_GE(c->graph[0]->num_passes, 1);
        EXPECT_FALSE(c->graph[0]->noop);
    }
}

// The three refused calls share the context with the final one, which must still succeed
// afterwards.
TEST(PXGraph, NullFramesAndSetupOnly)
{
    Ctx c = frame_ctx();
    Frame f = pxs_test::tagged_frame(16, 16, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(-22, pxs_scale_frame(c.get(), nullptr, f.get()));
    EXPECT_EQ(-22, pxs_scale_frame(c.get(), f.get(), nullptr));
    EXPECT_EQ(-22, pxs_frame_setup(c.get(), f.get(), nullptr));
    // A source without planes only builds the graph.
    Frame dst = pxs_test::tagged_frame(8, 8, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(0, pxs_scale_frame(c.get(), dst.get(), f.get()));
    EXPECT_TRUE(c->graph[0]);
    // With no source pixels to convert, the destination is not given planes either.
    EXPECT_FALSE(dst->data[0]);
}

}  // namespace
