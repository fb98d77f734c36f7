/*
 * Checks that an NXDynamicHDRVivid record comes back fully zeroed and with the right size, both on
 * its own and as side data of a frame.
 */
#include "libnxutil/hdr_dynamic_vivid_metadata.h"

#include <gtest/gtest.h>

#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace {

TEST(HdrDynamicVividMetadataTest, AllocIsZeroedAndReportsItsSize)
{
    size_t size = 0;
    NXDynamicHDRVivid *v = nx_dynamic_hdr_vivid_alloc(&size);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(size, sizeof(NXDynamicHDRVivid));
    EXPECT_EQ(v->num_windows, 0);
    // Fields deep inside the nested arrays are probed, since clearing just the head of the record
    // would leave stale bytes here.
    EXPECT_EQ(v->params[2].tm_params[1].three_spline[1].enable_strength.den, 0);
    EXPECT_EQ(v->params[2].color_saturation_gain[7].num, 0);
    nx_free(v);
    nx_free(nx_dynamic_hdr_vivid_alloc(nullptr));
}

TEST(HdrDynamicVividMetadataTest, AttachesZeroedToFrame)
{
    NXFrame *frame = nx_frame_alloc();
    ASSERT_NE(frame, nullptr);
    NXDynamicHDRVivid *v = nx_dynamic_hdr_vivid_create_side_data(frame);
    ASSERT_NE(v, nullptr);
    const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DYNAMIC_HDR_VIVID);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->size, sizeof(NXDynamicHDRVivid));
    // The returned pointer aliases the side data buffer, so freeing the frame releases it too.
    EXPECT_EQ(static_cast<void *>(sd->data), static_cast<void *>(v));
    EXPECT_EQ(v->params[0].tm_params[0].base_param_k3, 0);
    v->params[2].color_saturation_gain[7] = {3, 4}; // the whole record is writable
    nx_frame_free(&frame);
}

}  // namespace
