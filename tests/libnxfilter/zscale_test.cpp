// The zscale filter against zimg called directly on whole frames, band
// splitting on slice threads, pass-through, alpha, alignment, negotiation,
// commands and the size rules.
#include <gtest/gtest.h>
#include <zimg.h>

#include <cstring>
#include <string>

#include "libnxutil/error.h"
#include "tests/libnxfilter/picture_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// src -> zscale(args) -> [format(fmt) ->] sink, with graph options.
struct ZChain : FilterChain {
    // The outcome of building the graph is left in ret, which a test reads before it uses src,
    // sink or filter. Without out_fmt there is no format filter to steer the output format.
    ZChain(const char *src_args, const char *args, const char *out_fmt = nullptr,
           const char *graph_opts = nullptr)
        : FilterChain(src_args, "zscale", args, out_fmt, graph_opts)
    {
    }
    // Sends one picture through the graph and returns the first negative code, or the result of
    // the sink call. The sink is not asked when the push fails, and *out is written only when both
    // calls succeed. Both frames are freed on either path.
    int run(const Picture &in, Picture *out, int64_t pts = 0)
    {
        NXFrame *f = frame_from_picture(in, pts);
        int r = nx_buffersrc_add_frame(src, f);
        nx_frame_free(&f);
        NXFrame *o = nx_frame_alloc();
        if (r >= 0)
            r = nx_buffersink_get_frame(sink, o);
        if (r >= 0)
            *out = picture_from_frame(o);
        nx_frame_free(&o);
        return r;
    }
};

std::string src_args(const Picture &p)
{
    // A 64x48 yuv420p picture gives "video_size=64x48:pix_fmt=yuv420p:time_base=1/25:sar=1/1", so
    // the source always agrees with the picture that run() pushes.
    return "video_size=" + std::to_string(p.w) + "x" + std::to_string(p.h) +
           ":pix_fmt=" + nx_get_pix_fmt_name(p.fmt) + ":time_base=1/25:sar=1/1";
}

// zimg on the whole picture (limited range, unspecified colour, left chroma).
Picture zimg_direct(const Picture &in, int out_w, int out_h, int out_fmt, zimg_resample_filter_e filter)
{
    auto format = [](zimg_image_format *f, int w, int h, int fmt) {
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
        // The defaults fill the whole struct, so they have to come before the fields set below.
        zimg_image_format_default(f, ZIMG_API_VERSION);
        f->width = static_cast<unsigned>(w);
        f->height = static_cast<unsigned>(h);
        // zimg takes the subsampling as a log2 as well: yuv420p gives 1 and 1, which halves chroma
        // both ways.
        f->subsample_w = d->log2_chroma_w;
        f->subsample_h = d->log2_chroma_h;
        f->depth = static_cast<unsigned>(d->comp[0].depth);
        // Samples deeper than 8 bits occupy 16-bit words: yuv420p10le becomes depth 10 with word
        // pixels.
        f->pixel_type = d->comp[0].depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
        f->color_family = ZIMG_COLOR_YUV;
        f->pixel_range = ZIMG_RANGE_LIMITED;
    };
    zimg_image_format sf, df;
    format(&sf, in.w, in.h, in.fmt);
    format(&df, out_w, out_h, out_fmt);
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    // zimg keeps a separate filter for chroma; both are set so that all three planes are resampled
    // alike.
    params.resample_filter = params.resample_filter_uv = filter;
    // The tests that compare against this function pass dither=none to zscale; dithering on one
    // side only would break the exact match.
    params.dither_type = ZIMG_DITHER_NONE;
    params.cpu_type = ZIMG_CPU_AUTO_64B;
    params.allow_approximate_gamma = 1;
    zimg_filter_graph *graph = zimg_filter_graph_build(&sf, &df, &params);
    // A fatal ASSERT needs a void function, so this one only records the failure and the return
    // below keeps a null graph from being processed.
    EXPECT_NE(graph, nullptr);
    Picture out;
    out.w = out_w;
    out.h = out_h;
    out.fmt = out_fmt;
    if (!graph)
        return out;
    NXFrame *src = frame_from_picture(in);
    NXFrame *dst = make_video_frame(out_w, out_h, out_fmt, 0, 0);
    zimg_image_buffer_const sb = {ZIMG_API_VERSION, {}};
    zimg_image_buffer db = {ZIMG_API_VERSION, {}};
    for (int p = 0; p < 3; p++) {
        // ZIMG_BUFFER_MAX as the mask means that the pointer addresses the whole plane, not a ring
        // buffer of a few lines.
        sb.plane[p] = {src->data[p], src->linesize[p], ZIMG_BUFFER_MAX};
        db.plane[p] = {dst->data[p], dst->linesize[p], ZIMG_BUFFER_MAX};
    }
    size_t tmp_size = 0;
    zimg_filter_graph_get_tmp_size(graph, &tmp_size);
    // The 64 spare bytes leave room to round the start up to a 64-byte boundary, which moves it by
    // at most 63. A start ending in 0x10 moves 48 bytes, to one ending in 0x40.
    std::vector<uint8_t> tmp(tmp_size + 64);
    void *aligned = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(tmp.data()) + 63) & ~uintptr_t(63));
    EXPECT_EQ(zimg_filter_graph_process(graph, &sb, &db, aligned, nullptr, nullptr, nullptr, nullptr), 0);
    zimg_filter_graph_free(graph);
    out = picture_from_frame(dst);
    nx_frame_free(&src);
    nx_frame_free(&dst);
    return out;
}

// Rows that differ between two pictures' luma.
std::vector<int> differing_rows(const Picture &a, const Picture &b)
{
    // The height and row length of a are used for both pictures, so they must have the same size
    // and format. An empty result does not prove equality, since chroma is not looked at.
    std::vector<int> rows;
    for (int y = 0; y < a.h; y++)
        if (memcmp(&a.planes[0][static_cast<size_t>(y) * a.row_bytes(0)],
                   &b.planes[0][static_cast<size_t>(y) * b.row_bytes(0)], a.row_bytes(0)))
            rows.push_back(y);
    return rows;
}

TEST(ZScale, BandsEqualZimgOnTheWholeFrame)
{
    const Picture in = random_picture(1920, 1080, NX_PIX_FMT_YUV420P, 1);
    const struct {
        const char *name;
        zimg_resample_filter_e filter;
    } filters[] = {{"point", ZIMG_RESIZE_POINT}, {"bilinear", ZIMG_RESIZE_BILINEAR},
                   {"bicubic", ZIMG_RESIZE_BICUBIC}, {"spline36", ZIMG_RESIZE_SPLINE36},
                   {"lanczos", ZIMG_RESIZE_LANCZOS}};
    for (const auto &f : filters) {
        // One reference serves both thread counts, so a pass also means that one and eight threads
        // give the same picture.
        const Picture want = zimg_direct(in, 1280, 720, NX_PIX_FMT_YUV420P, f.filter);
        for (const char *threads : {"threads=1", "threads=8"}) {
            ZChain c(src_args(in).c_str(), (std::string("w=1280:h=720:dither=none:filter=") + f.name).c_str(),
                     nullptr, threads);
            ASSERT_EQ(c.ret, 0);
            Picture out;
            ASSERT_EQ(c.run(in, &out), 0);
            EXPECT_TRUE(out == want) << f.name << " " << threads << ": luma rows differing "
                                     << differing_rows(out, want).size();
        }
    }
}

TEST(ZScale, DepthConversionEqualsZimg)
{
    Picture in = random_picture(1920, 1080, NX_PIX_FMT_YUV420P10LE, 2);
    // The odd bytes are the high halves of little-endian samples. Keeping their low two bits holds
    // each sample to 10 bits: FF FF becomes FF 03, which is 1023.
    for (auto &plane : in.planes)
        for (size_t i = 1; i < plane.size(); i += 2)
            plane[i] &= 3;
    // Input and output sizes are equal, so the depth change from 10 to 8 bits is what gets
    // compared.
    const Picture want = zimg_direct(in, 1920, 1080, NX_PIX_FMT_YUV420P, ZIMG_RESIZE_BILINEAR);
    for (const char *threads : {"threads=1", "threads=8"}) {
        // zscale is given no format itself; the format filter behind it asks for yuv420p and
        // thereby brings about the conversion.
        ZChain c(src_args(in).c_str(), "dither=none", "pix_fmts=yuv420p", threads);
        ASSERT_EQ(c.ret, 0);
        Picture out;
        ASSERT_EQ(c.run(in, &out), 0);
        EXPECT_TRUE(out == want) << threads << ": luma rows differing " << differing_rows(out, want).size();
    }
}

TEST(ZScale, UnchangedFramesPassThroughAfterTheFirst)
{
    const Picture in = random_picture(64, 48, NX_PIX_FMT_YUV420P, 3);
    ZChain c(src_args(in).c_str(), "");
    ASSERT_EQ(c.ret, 0);
    for (int i = 0; i < 2; i++) {
        NXFrame *f = frame_from_picture(in, i);
        const uint8_t *data = f->data[0];
        // KEEP_REF leaves this test its own reference, so the buffer stays alive and its address
        // cannot be reused for an output frame, which would spoil the pointer comparison.
        ASSERT_EQ(nx_buffersrc_add_frame_flags(c.src, f, NX_BUFFERSRC_FLAG_KEEP_REF), 0);
        NXFrame *o = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, o), 0);
        // Frame 0 has to arrive in another buffer and frame 1 in the very one pushed, while the
        // content is the same both times.
        EXPECT_EQ(o->data[0] == data, i == 1) << "frame " << i;
        EXPECT_TRUE(picture_from_frame(o) == in);
        nx_frame_free(&o);
        nx_frame_free(&f);
    }
}

TEST(ZScale, AlphaIsMadeOpaque)
{
    const Picture in = random_picture(64, 48, NX_PIX_FMT_YUV420P, 4);
    ZChain c(src_args(in).c_str(), "", "pix_fmts=yuva420p");
    ASSERT_EQ(c.ret, 0);
    Picture out;
    ASSERT_EQ(c.run(in, &out), 0);
    ASSERT_EQ(out.fmt, NX_PIX_FMT_YUVA420P);
    // The input has no alpha plane, so each sample of the new one must be the 8-bit maximum. Luma
    // has to come through untouched, as the size does not change.
    EXPECT_EQ(out.planes[3], std::vector<uint8_t>(out.planes[3].size(), 255));
    EXPECT_EQ(out.planes[0], in.planes[0]);
}

TEST(ZScale, UnalignedPlanesAreCopiedFirst)
{
    const Picture in = random_picture(64, 48, NX_PIX_FMT_YUV420P, 5);
    // The expected picture comes from a second chain with the same options, fed the same content
    // in an ordinary frame.
    ZChain a(src_args(in).c_str(), "w=40:h=30:dither=none");
    Picture want;
    ASSERT_EQ(a.run(in, &want), 0);

    ZChain c(src_args(in).c_str(), "w=40:h=30:dither=none");
    // The buffer is twice as wide as the picture, which makes room for the shift: luma uses 16 +
    // 64 of 128 bytes per row, chroma 16 + 32 of 64.
    NXFrame *big = make_video_frame(64 + 64, 48, NX_PIX_FMT_YUV420P, 0, 0);
    NXFrame *f = nx_frame_clone(big);
    f->width = 64;
    for (int p = 0; p < 3; p++) {
        f->data[p] += 16; // off the 64-byte grid, still inside the buffer
        // Picture rows are packed while frame rows are linesize apart, so they are copied one by
        // one.
        for (int y = 0; y < in.rows(p); y++)
            memcpy(f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p],
                   in.planes[p].data() + static_cast<size_t>(y) * in.row_bytes(p), in.row_bytes(p));
    }
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    NXFrame *o = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, o), 0);
    EXPECT_TRUE(picture_from_frame(o) == want);
    nx_frame_free(&o);
    nx_frame_free(&f);
    nx_frame_free(&big);
}

TEST(ZScale, GbrMatrixLeavesNegotiationOpen)
{
    const std::string src = "video_size=64x48:pix_fmt=yuv420p:time_base=1/25:sar=1/1:colorspace=bt709";
    // The output here is YUV, so the gbr matrix must not be forced on it: the sink still reports
    // the bt709 of the source. A YUV matrix, as in the second chain, does replace it.
    ZChain open(src.c_str(), "matrix=gbr");
    ASSERT_EQ(open.ret, 0);
    EXPECT_EQ(nx_buffersink_get_colorspace(open.sink), NXCOL_SPC_BT709);
    ZChain fixed(src.c_str(), "matrix=bt2020nc");
    ASSERT_EQ(fixed.ret, 0);
    EXPECT_EQ(nx_buffersink_get_colorspace(fixed.sink), NXCOL_SPC_BT2020_NCL);
}

TEST(ZScale, SizeRules)
{
    const std::string src = "video_size=64x48:pix_fmt=yuv420p:time_base=1/25:sar=1/1";
    // A negative dimension follows from the other by the input's 64:48 ratio: w=32:h=-1 gives 48 *
    // 32 / 64 = 24, and w=-2:h=30 gives 64 * 30 / 48 = 40. With both zero or both -1 the input
    // size stays.
    const struct {
        const char *args;
        int w, h; // 0: configuration fails
        const char *message;
    } cases[] = {
        {"w=32:h=-1", 32, 24, nullptr},
        {"w=-2:h=30", 40, 30, nullptr},
        {"w=0:h=0", 64, 48, nullptr},
        {"-1:-1", 64, 48, nullptr},
        {"s=hd720", 1280, 720, nullptr},
        {"100x50", 100, 50, nullptr},
        {"w=oh*2:h=10", 20, 10, nullptr},
        {"w=50000000:h=100", 0, 0, "Rescaled value for width or height is too big.\n"},
        {"w=1:h=3e9", 0, 0, "Maybe the expression for out_w:'1' or for out_h:'3e9' is self-referencing.\n"},
        {"w=0/0:h=1", 0, 0, "Error when evaluating the expression '0/0'.\n"},
        {"s=64x48:w=32", 0, 0, "Size and width/height expressions cannot be set at the same time.\n"},
        {"s=big", 0, 0, "Invalid size 'big'\n"},
        // Half chroma samples are refused at configuration, not at the first frame.
        {"w=33:h=24", 0, 0, "Output size 33x24 is not a multiple of the 2x2 chroma subsampling of yuv420p.\n"},
        {"w=32:h=25", 0, 0, "Output size 32x25 is not a multiple of the 2x2 chroma subsampling of yuv420p.\n"},
    };
    for (const auto &c : cases) {
        // The capture must exist before the chain, whose constructor already configures the graph.
        // A new one per case keeps an earlier message from satisfying a later row.
        LogCapture log(NX_LOG_ERROR);
        ZChain z(src.c_str(), c.args);
        if (!c.w) {
            EXPECT_LT(z.ret, 0) << c.args;
            EXPECT_TRUE(log.contains(c.message)) << c.args << ": " << log.text();
            continue;
        }
        ASSERT_EQ(z.ret, 0) << c.args;
        EXPECT_EQ(nx_buffersink_get_width(z.sink), c.w) << c.args;
        EXPECT_EQ(nx_buffersink_get_height(z.sink), c.h) << c.args;
    }
}

TEST(ZScale, OddSubsampledInputIsRefusedAtConfiguration)
{
    LogCapture log(NX_LOG_ERROR);
    // The output size is valid for 4:2:0, so only the odd input width can cause the refusal.
    ZChain z("video_size=63x48:pix_fmt=yuv420p:time_base=1/25:sar=1/1", "w=64:h=48");
    EXPECT_LT(z.ret, 0);
    EXPECT_TRUE(log.contains(
        "Input size 63x48 is not a multiple of the 2x2 chroma subsampling of yuv420p.\n"))
        << log.text();
    // 4:4:4 has no such constraint.
    ZChain full("video_size=63x47:pix_fmt=yuv444p:time_base=1/25:sar=1/1", "w=33:h=17");
    EXPECT_EQ(full.ret, 0);
}

TEST(ZScale, CommandKeepsTheOtherDimensionReached)
{
    const Picture in = random_picture(64, 48, NX_PIX_FMT_YUV420P, 6);
    // The width is an expression of the output height, so the first configuration gives 24x24.
    ZChain c(src_args(in).c_str(), "w=oh:h=24");
    ASSERT_EQ(c.ret, 0);
    Picture out;
    ASSERT_EQ(c.run(in, &out), 0);
    EXPECT_EQ(out.w, 24);
    // w now holds 24: a new height leaves it.
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "mid", "h", "40", nullptr, 0, 0), 0);
    // The link already has the new size when the command returns; no further frame is needed.
    EXPECT_EQ(c.filter->outputs[0]->w, 24);
    EXPECT_EQ(c.filter->outputs[0]->h, 40);
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "mid", "flags", "1", nullptr, 0, 0), NXERROR(ENOSYS));
    {
        LogCapture log(NX_LOG_ERROR);
        EXPECT_LT(nx_filter_graph_send_command(c.g, "mid", "w", "1e12", nullptr, 0, 0), 0);
    }
    // A refused size must leave the output as the last accepted command set it, 24x40.
    EXPECT_EQ(c.filter->outputs[0]->w, 24);
    EXPECT_EQ(c.filter->outputs[0]->h, 40);
}

} // namespace
