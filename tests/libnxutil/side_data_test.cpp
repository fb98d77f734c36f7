/*
 * Checks the list of side data entries, held as an array of pointers and a count that the library
 * updates together through their addresses. The properties of a type decide whether it may repeat
 * and whether a removal by property takes it out. Flags choose between refusing, replacing and
 * clearing earlier entries. Payloads are reference-counted buffers, so the tests read the count to
 * see who still holds one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/side_data.h"

namespace {

// Frees the entries and the array on destruction, so a test that an ASSERT ends early does not
// leak them.
struct SideDataArray {
    NXFrameSideData **sd = nullptr;
    int nb = 0;
    ~SideDataArray() { nx_frame_side_data_free(&sd, &nb); }
    int count(NXFrameSideDataType t) const
    {
        int n = 0;
        for (int i = 0; i < nb; i++)
            n += sd[i]->type == t;
        return n;
    }
};

}  // namespace

TEST(SideData, DescriptorsAndNames)
{
    EXPECT_EQ(nx_frame_side_data_desc(static_cast<NXFrameSideDataType>(32)), nullptr);
    EXPECT_EQ(nx_frame_side_data_desc(static_cast<NXFrameSideDataType>(-1)), nullptr);
    EXPECT_STREQ(nx_frame_side_data_name(NX_FRAME_DATA_DISPLAYMATRIX), "3x3 displaymatrix");
    EXPECT_STREQ(nx_frame_side_data_name(NX_FRAME_DATA_DOVI_METADATA), "Dolby Vision Metadata");
    EXPECT_STREQ(nx_frame_side_data_name(NX_FRAME_DATA_EXIF), "EXIF metadata");
    EXPECT_EQ(nx_frame_side_data_desc(NX_FRAME_DATA_MASTERING_DISPLAY_METADATA)->props,
              unsigned(NX_SIDE_DATA_PROP_GLOBAL | NX_SIDE_DATA_PROP_COLOR_DEPENDENT));
    // Compared for equality, so MULTI must be the only property set. It is what lets the next test
    // add this type twice.
    EXPECT_EQ(nx_frame_side_data_desc(NX_FRAME_DATA_SEI_UNREGISTERED)->props,
              unsigned(NX_SIDE_DATA_PROP_MULTI));
}

TEST(SideData, UniqueMultipleAndReplace)
{
    SideDataArray a;
    // A type that may repeat keeps both entries.
    ASSERT_NE(nx_frame_side_data_new(&a.sd, &a.nb, NX_FRAME_DATA_SEI_UNREGISTERED, 4, 0), nullptr);
    ASSERT_NE(nx_frame_side_data_new(&a.sd, &a.nb, NX_FRAME_DATA_SEI_UNREGISTERED, 4, 0), nullptr);
    EXPECT_EQ(a.count(NX_FRAME_DATA_SEI_UNREGISTERED), 2);

    // Once-only type: the second add is refused, or replaces in place.
    NXFrameSideData *first = nx_frame_side_data_new(&a.sd, &a.nb, NX_FRAME_DATA_DISPLAYMATRIX, 36, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(nx_frame_side_data_new(&a.sd, &a.nb, NX_FRAME_DATA_DISPLAYMATRIX, 36, 0), nullptr);
    NXFrameSideData *again = nx_frame_side_data_new(&a.sd, &a.nb, NX_FRAME_DATA_DISPLAYMATRIX, 72,
                                                    NX_FRAME_SIDE_DATA_FLAG_REPLACE);
    // Replacing reuses the entry itself with a new payload size, so the count stays at 3: two
    // unregistered SEI entries and one matrix.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->size, 72u);
    EXPECT_EQ(a.nb, 3);

    // Unique removes all entries of the type first.
    ASSERT_NE(nx_frame_side_data_new(&a.sd, &a.nb, NX_FRAME_DATA_SEI_UNREGISTERED, 8,
                                     NX_FRAME_SIDE_DATA_FLAG_UNIQUE), nullptr);
    EXPECT_EQ(a.count(NX_FRAME_DATA_SEI_UNREGISTERED), 1);
}

TEST(SideData, AddTakesOverOrReferences)
{
    SideDataArray a;
    NXBufferRef *buf = nx_buffer_alloc(16);
    ASSERT_NE(nx_frame_side_data_add(&a.sd, &a.nb, NX_FRAME_DATA_ICC_PROFILE, &buf, 0), nullptr);
    // Without flags the list takes over the caller's reference and clears the pointer, so the test
    // has nothing to release.
    EXPECT_EQ(buf, nullptr);

    NXBufferRef *mine = nx_buffer_alloc(16);
    ASSERT_NE(nx_frame_side_data_add(&a.sd, &a.nb, NX_FRAME_DATA_A53_CC, &mine,
                                     NX_FRAME_SIDE_DATA_FLAG_NEW_REF), nullptr);
    ASSERT_NE(mine, nullptr);
    // With NEW_REF the caller keeps its reference and the entry holds a second one.
    EXPECT_EQ(nx_buffer_get_ref_count(mine), 2);
    // Refused: the caller keeps its reference and no extra one leaks.
    EXPECT_EQ(nx_frame_side_data_add(&a.sd, &a.nb, NX_FRAME_DATA_A53_CC, &mine,
                                     NX_FRAME_SIDE_DATA_FLAG_NEW_REF), nullptr);
    EXPECT_EQ(nx_buffer_get_ref_count(mine), 2);
    // Drops only the caller's reference; the entry's own goes when the list is destroyed.
    nx_buffer_unref(&mine);
}

TEST(SideData, RemoveByProperties)
{
    SideDataArray a;
    for (NXFrameSideDataType t : {NX_FRAME_DATA_PANSCAN, NX_FRAME_DATA_STEREO3D, NX_FRAME_DATA_SPHERICAL})
        ASSERT_NE(nx_frame_side_data_new(&a.sd, &a.nb, t, 4, 0), nullptr);
    // Of the three types only stereo 3D lacks the size-dependent property, so it alone remains and
    // moves to index 0.
    nx_frame_side_data_remove_by_props(&a.sd, &a.nb, NX_SIDE_DATA_PROP_SIZE_DEPENDENT);
    ASSERT_EQ(a.nb, 1);
    EXPECT_EQ(a.sd[0]->type, NX_FRAME_DATA_STEREO3D);
}

TEST(SideData, CloneSharesBufferAndCopiesMetadata)
{
    // Each list frees its own entries, so the shared buffer has to outlive whichever list goes
    // first.
    SideDataArray src, dst;
    NXFrameSideData *s = nx_frame_side_data_new(&src.sd, &src.nb, NX_FRAME_DATA_ICC_PROFILE, 8, 0);
    ASSERT_NE(s, nullptr);
    nx_dict_set(&s->metadata, "k", "v", 0);

    EXPECT_EQ(nx_frame_side_data_clone(&dst.sd, &dst.nb, nullptr, 0), NXERROR(EINVAL));
    ASSERT_EQ(nx_frame_side_data_clone(&dst.sd, &dst.nb, s, 0), 0);
    ASSERT_EQ(dst.nb, 1);
    // The same address shows that the payload is shared and not copied; the clone only adds a
    // reference.
    EXPECT_EQ(dst.sd[0]->data, s->data);
    EXPECT_EQ(nx_buffer_get_ref_count(s->buf), 2);
    EXPECT_STREQ(nx_dict_get(dst.sd[0]->metadata, "k", nullptr, 0)->value, "v");

    // This type may occur once, so a second clone needs REPLACE. Replacing gives up the old
    // reference as it takes the new one, which keeps the count at 2 instead of 3.
    EXPECT_EQ(nx_frame_side_data_clone(&dst.sd, &dst.nb, s, 0), NXERROR(EEXIST));
    EXPECT_EQ(nx_frame_side_data_clone(&dst.sd, &dst.nb, s, NX_FRAME_SIDE_DATA_FLAG_REPLACE), 0);
    EXPECT_EQ(dst.nb, 1);
    EXPECT_EQ(nx_buffer_get_ref_count(s->buf), 2);
}
