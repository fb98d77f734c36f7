/*
 * Checks the display matrix helpers and the side data records that describe video: spherical
 * mapping, stereo 3D, reference displays, encoder parameters, mastering display, content light and
 * ambient light. Records are first allocated on their own, where the test frees them, and then
 * created on a frame, which takes over their lifetime. The size checks show that a record with a
 * variable number of entries keeps them in the same allocation as its header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "libnxutil/display.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/video_side_data.h"

TEST(DisplayMatrix, RotationRoundTrip)
{
    int32_t m[9];
    nx_display_rotation_set(m, 90);
    // The first two columns are 16.16 fixed point, so 65536 is 1.0, while the last element is
    // 2.30, where 1 << 30 is 1.0.
    const int32_t want[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
    EXPECT_EQ(memcmp(m, want, sizeof(m)), 0);
    // The getter reports the opposite sign to the setter, which is why the loop below negates its
    // result.
    EXPECT_DOUBLE_EQ(nx_display_rotation_get(m), -90);
    for (double angle : {0.0, 30.0, -45.0, 180.0, 270.0}) {
        nx_display_rotation_set(m, angle);
        double back = -nx_display_rotation_get(m);
        // Angles that differ by whole turns count as equal. For 270 the getter's negated result
        // may be -90: -90 - 270 + 540 is 180, and taking off 180 leaves a difference of 0.
        double diff = std::fmod(back - angle + 540.0, 360.0) - 180.0;
        EXPECT_NEAR(diff, 0.0, 1e-3) << angle;
    }
    const int32_t zero[9] = {};
    // A zero matrix has no scale to divide by, so there is no angle to report and the result is
    // NaN.
    EXPECT_TRUE(std::isnan(nx_display_rotation_get(zero)));
}

TEST(DisplayMatrix, Flip)
{
    int32_t m[9];
    nx_display_rotation_set(m, 0);
    int32_t orig[9];
    memcpy(orig, m, sizeof(m));
    nx_display_matrix_flip(m, 0, 0);
    EXPECT_EQ(memcmp(m, orig, sizeof(m)), 0);
    for (int i = 0; i < 9; i++)
        m[i] = i + 1;
    nx_display_matrix_flip(m, 1, 0);
    // A horizontal flip negates the first column only, elements 0, 3 and 6.
    const int32_t want[9] = {-1, 2, 3, -4, 5, 6, -7, 8, 9};
    EXPECT_EQ(memcmp(m, want, sizeof(m)), 0);
}

TEST(VideoSideData, SphericalTileBounds)
{
    NXSphericalMapping map{};
    size_t l, t, r, b;
    nx_spherical_tile_bounds(&map, 1000, 500, &l, &t, &r, &b);
    EXPECT_EQ(l + t + r + b, 0u);
    map.bound_left = map.bound_right = 1u << 30;
    nx_spherical_tile_bounds(&map, 1000, 500, &l, &t, &r, &b);
    // Bounds are fractions of 2^32, so 1 << 30 cuts a quarter from each side. The 1000 pixels left
    // are half of a width of 2000, and the other 1000 are split with the left part rounded up,
    // giving 501 and 499.
    EXPECT_EQ(l, 501u);
    EXPECT_EQ(r, 499u);
    // Bounds that cut away everything must not divide by zero.
    map.bound_left = map.bound_right = 0x80000000u;
    // The bounds now add up to 0xffffffff, the whole range, so no width is left for the tile
    // itself.
    map.bound_right = 0x7fffffffu;
    nx_spherical_tile_bounds(&map, 1000, 500, &l, &t, &r, &b);
    EXPECT_EQ(l, 0u);

    size_t size = 0;
    NXSphericalMapping *s = nx_spherical_alloc(&size);
    EXPECT_EQ(size, sizeof(NXSphericalMapping));
    EXPECT_EQ(s->projection, NX_SPHERICAL_RECTILINEAR);
    nx_free(s);
}

TEST(VideoSideData, Names)
{
    EXPECT_STREQ(nx_stereo3d_type_name(9), "unknown");
    EXPECT_STREQ(nx_spherical_projection_name(static_cast<NXSphericalProjection>(7)), "unknown");
    EXPECT_EQ(nx_stereo3d_from_name("top and bottom"), 2);
    EXPECT_EQ(nx_stereo3d_from_name("tiles"), -1);
    EXPECT_EQ(nx_stereo3d_from_name("side by side (quincunx subsampling)"), 1);
    // Lookups match on the start of the text, so trailing characters after a known name are
    // ignored.
    EXPECT_EQ(nx_stereo3d_view_from_name("leftish"), 1);
    EXPECT_STREQ(nx_stereo3d_primary_eye_name(2), "right");
    EXPECT_EQ(nx_spherical_from_name("fisheye"), 5);
}

TEST(VideoSideData, RecordsWithEntries)
{
    size_t size = 0;
    NX3DReferenceDisplaysInfo *t = nx_tdrdi_alloc(0, &size);
    EXPECT_EQ(size, sizeof(NX3DReferenceDisplaysInfo));
    EXPECT_EQ(t->num_ref_displays, 0);
    nx_free(t);
    t = nx_tdrdi_alloc(3, &size);
    EXPECT_EQ(size, sizeof(NX3DReferenceDisplaysInfo) + 3 * sizeof(NX3DReferenceDisplay));
    // An entry is found from the offset and entry size stored in the record, not by indexing a C
    // array: start + entries_offset + 2 * entry_size for the third one.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(nx_tdrdi_get_display(t, 2)),
              reinterpret_cast<uint8_t *>(t) + t->entries_offset + 2 * t->entry_size);
    nx_tdrdi_get_display(t, 2)->num_sample_shift = -3;  // inside the allocation
    nx_free(t);

    NXVideoEncParams *p = nx_video_enc_params_alloc(NX_VIDEO_ENC_PARAMS_H264, 0, &size);
    EXPECT_EQ(size, sizeof(NXVideoEncParams));
    nx_free(p);
    p = nx_video_enc_params_alloc(NX_VIDEO_ENC_PARAMS_H264, 100, &size);
    EXPECT_EQ(size, sizeof(NXVideoEncParams) + 100 * sizeof(NXVideoBlockParams));
    EXPECT_EQ(p->nb_blocks, 100u);
    nx_free(p);

    NXMasteringDisplayMetadata *m = nx_mastering_display_metadata_alloc_size(&size);
    EXPECT_EQ(m->has_primaries, 0);
    EXPECT_EQ(m->has_luminance, 0);
    // Denominators start at 1 so that a rational nobody has filled in can still be divided out.
    EXPECT_EQ(m->white_point[1].den, 1);
    EXPECT_EQ(m->max_luminance.den, 1);
    nx_free(m);
}

TEST(VideoSideData, AttachToFrame)
{
    NXFrame *f = nx_frame_alloc();
    NXMasteringDisplayMetadata *m = nx_mastering_display_metadata_create_side_data(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->min_luminance.den, 1);
    ASSERT_NE(nx_content_light_metadata_create_side_data(f), nullptr);
    NXStereo3D *s = nx_stereo3d_create_side_data(f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->horizontal_field_of_view.den, 1);
    ASSERT_NE(nx_ambient_viewing_environment_create_side_data(f), nullptr);
    NXVideoEncParams *p = nx_video_enc_params_create_side_data(f, NX_VIDEO_ENC_PARAMS_H264, 4);
    ASSERT_NE(p, nullptr);
    // Index 3 is the last of the four blocks requested.
    nx_video_enc_params_block(p, 3)->delta_qp = 5;
    NXFrameSideData *sd = nx_frame_get_side_data(f, NX_FRAME_DATA_VIDEO_ENC_PARAMS);
    ASSERT_NE(sd, nullptr);
    // The lookup returns the very storage that the create call handed out, so writes through p are
    // seen by readers of the frame.
    EXPECT_EQ(sd->data, reinterpret_cast<uint8_t *>(p));
    EXPECT_EQ(f->nb_side_data, 5);
    // Frees the attached records with the frame; freeing m, s or p separately would release them
    // twice.
    nx_frame_free(&f);
}
