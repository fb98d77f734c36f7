/*
 * Checks that the copy filter duplicates pictures and that it negotiates software pixel formats
 * alone. The first test sends a frame through a configured chain and compares it with the
 * original. The second calls the filter's format query by hand, without configuring a graph.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "libnxfilter/formats.h"
#include "libnxutil/error.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxfilter/filter_test_util.h"

namespace {

TEST(CopyFilter, OutputIsANewBufferWithEqualBytesAndProperties)
{
    Chain c(false, "video_size=10x6:pix_fmt=yuv420p:time_base=1/25", "copy", nullptr, nullptr);
    ASSERT_EQ(c.config(), 0);

    NXFrame *in = make_video_frame(10, 6, NX_PIX_FMT_YUV420P, 42, 9);
    ASSERT_NE(in, nullptr);
    in->duration = 3;
    // write_frame leaves the input with the test, so its planes can still be compared with the
    // output.
    ASSERT_EQ(nx_buffersrc_write_frame(c.src, in), 0);
    NXFrame *out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    EXPECT_EQ(out->pts, 42);
    EXPECT_EQ(out->duration, 3);
    EXPECT_EQ(out->width, 10);
    EXPECT_EQ(out->height, 6);
    for (int p = 0; p < 3; p++) {
        EXPECT_NE(out->data[p], in->data[p]) << p;
        // 4:2:0 chroma of a 10x6 picture is 5x3. Rows are compared by visible width, since the two
        // line sizes may differ and padding is not part of the picture.
        const int w = p ? 5 : 10, h = p ? 3 : 6;
        for (int y = 0; y < h; y++)
            EXPECT_EQ(memcmp(out->data[p] + y * out->linesize[p], in->data[p] + y * in->linesize[p], w), 0)
                << p << " " << y;
    }
    nx_frame_free(&out);
    nx_frame_free(&in);
}

TEST(CopyFilter, OffersEverySoftwareFormatAndNoHardwareOne)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterContext *ctx = create(g, "copy", "c", nullptr);
    ASSERT_NE(ctx, nullptr);
    NXFilterFormatsConfig in{}, out{};
    NXFilterFormatsConfig *pin = &in, *pout = &out;
    ASSERT_EQ(ctx->filter->formats.query_func2(ctx, &pin, &pout), 0);
    ASSERT_NE(in.formats, nullptr);
    // Both pads must share one list object, which ties the output format to the input format
    // during negotiation.
    EXPECT_EQ(in.formats, out.formats);
    unsigned software = 0;
    for (int fmt = 0; const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt); fmt++)
        software += !(d->flags & NX_PIX_FMT_FLAG_HWACCEL);
    EXPECT_EQ(in.formats->nb_formats, software);
    for (unsigned i = 0; i < in.formats->nb_formats; i++)
        EXPECT_FALSE(nx_pix_fmt_desc_get(in.formats->formats[i])->flags & NX_PIX_FMT_FLAG_HWACCEL);
    kr_formats_config_unref(&in);
    kr_formats_config_unref(&out);
    nx_filter_graph_free(&g);
}

} // namespace
