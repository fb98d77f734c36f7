// 8-bit gray to single-precision float gray at the same size, against
// zimg's full-range conversion of the same codes.
#include <gtest/gtest.h>
#include <zimg.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "tests/libpxscale/same_size.h"

namespace {

// Lets unique_ptr return nx_malloc memory through nx_free; its default deleter would use delete.
struct NxFree {
    void operator()(void *p) const { nx_free(p); }
};

// Distance in units in the last place between two finite floats of one sign.
int64_t ulps(float a, float b)
{
    // Neighbouring floats of one sign have neighbouring bit patterns, so the integer difference
    // counts the steps between them: 1.0f is 0x3F800000, the next float is 0x3F800001, and the
    // distance is 1. Subtracting in 64 bits cannot overflow.
    int32_t ia, ib;
    memcpy(&ia, &a, 4);
    memcpy(&ib, &b, 4);
    return std::llabs(int64_t(ia) - int64_t(ib));
}

TEST(PXZimgGrayFloat, EveryCodeWithinOneUlp)
{
    constexpr int kW = 256, kH = 2;
    zimg_image_format sf, df;
    zimg_image_format_default(&sf, ZIMG_API_VERSION);
    zimg_image_format_default(&df, ZIMG_API_VERSION);
    for (zimg_image_format *f : {&sf, &df}) {
        f->width = kW;
        f->height = kH;
        f->color_family = ZIMG_COLOR_GREY;
        f->pixel_range = ZIMG_RANGE_FULL;
    }
    sf.pixel_type = ZIMG_PIXEL_BYTE;
    sf.depth = 8;
    df.pixel_type = ZIMG_PIXEL_FLOAT;
    df.depth = 32;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.cpu_type = ZIMG_CPU_NONE;
    zimg_filter_graph *graph = zimg_filter_graph_build(&sf, &df, &params);
    ASSERT_TRUE(graph);
    size_t tmp_size = 0;
    zimg_filter_graph_get_tmp_size(graph, &tmp_size);
    constexpr ptrdiff_t kSrcStride = kW, kDstStride = 4 * kW;
    // The extra 64 bytes keep the request above zero even if zimg needs no scratch memory, so the
    // null check below stays meaningful.
    std::unique_ptr<uint8_t, NxFree> tmp(static_cast<uint8_t *>(nx_malloc(tmp_size + 64)));
    std::unique_ptr<uint8_t, NxFree> src(static_cast<uint8_t *>(nx_malloc(kSrcStride * kH)));
    std::unique_ptr<uint8_t, NxFree> dst(static_cast<uint8_t *>(nx_malloc(kDstStride * kH)));
    ASSERT_TRUE(tmp && src && dst);

    pxs_test::Picture in(kW, kH, NX_PIX_FMT_GRAY);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            // Row 0 rises and row 1 falls, so each of the 256 codes is converted at two positions:
            // code 3 sits at x = 3 and at x = 252.
            const uint8_t v = uint8_t(y ? 255 - x : x);
            src.get()[y * kSrcStride + x] = v;
            in.plane[0][size_t(y * in.stride[0] + x)] = v;
        }
    // Zero initialisation leaves the other planes null; a grey image uses only plane 0.
    zimg_image_buffer_const zin{};
    zimg_image_buffer zout{};
    zin.version = zout.version = ZIMG_API_VERSION;
    zin.plane[0] = {src.get(), kSrcStride, ZIMG_BUFFER_MAX};
    zout.plane[0] = {dst.get(), kDstStride, ZIMG_BUFFER_MAX};
    ASSERT_EQ(ZIMG_ERROR_SUCCESS,
              zimg_filter_graph_process(graph, &zin, &zout, tmp.get(), nullptr, nullptr, nullptr,
                                        nullptr));
    zimg_filter_graph_free(graph);

    int lines = 0;
    pxs_test::Picture out = pxs_test::same_size(NX_PIX_FMT_GRAYF32LE, in, 0, &lines);
    ASSERT_EQ(kH, lines);
    int64_t worst = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            float ours, theirs;
            // Our output format is little-endian by definition, so it is read with nx_rl32 and
            // then reinterpreted, while zimg writes floats in the machine's own order and a plain
            // copy is enough.
            const uint32_t bits = nx_rl32(out.plane[0].data() + y * out.stride[0] + 4 * x);
            memcpy(&ours, &bits, 4);
            memcpy(&theirs, dst.get() + y * kDstStride + 4 * x, 4);
            worst = std::max(worst, ulps(ours, theirs));
            // This assertion ends the test at the first pixel more than one step away, so the
            // property below is recorded only when the largest distance is 0 or 1.
            ASSERT_LE(ulps(ours, theirs), 1) << x << "," << y << ": " << ours << " " << theirs;
        }
    RecordProperty("max_ulps", int(worst));
}

}  // namespace
