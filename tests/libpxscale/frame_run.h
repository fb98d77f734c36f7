// A whole frame through the slice interface of an initialised context.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "libnxutil/frame.h"
#include "libpxscale/pxscale.h"

namespace pxs_test {

// `src` scaled by `c` as one band of the whole picture into a new frame;
// the visible bytes of the three planes of the dw x dh 4:2:0 result.
inline std::vector<uint8_t> scale_frame_420(PXScaler *c, NXFrame *src, int dw, int dh)
{
    std::vector<uint8_t> out;
    NXFrame *dst = nx_frame_alloc();
    EXPECT_EQ(0, pxs_frame_start(c, dst, src));
    EXPECT_EQ(0, pxs_send_slice(c, 0, unsigned(src->height)));
    EXPECT_EQ(0, pxs_receive_slice(c, 0, unsigned(dh)));
    for (int p = 0; p < 3 && dst->data[p]; p++)
        for (int y = 0; y < (p ? dh / 2 : dh); y++)
            out.insert(out.end(), dst->data[p] + y * dst->linesize[p],
                       dst->data[p] + y * dst->linesize[p] + (p ? dw / 2 : dw));
    pxs_frame_end(c);
    nx_frame_free(&dst);
    return out;
}

}  // namespace pxs_test
