/*
 * Tests the allocation, layout and lookup of Dolby Vision metadata. The metadata is one block of
 * memory whose leading struct holds offsets to the header, mapping, color and extension sections;
 * the getters turn these into pointers, and the level search walks the extension blocks up to
 * num_ext_blocks. The last test hands such a block to a reference-counted buffer and reads it back
 * through a frame.
 */
#include "libnxutil/dovi_meta.h"

#include <gtest/gtest.h>

#include <memory>

#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace {

// Lets unique_ptr release library memory with nx_free, so a failed ASSERT that returns early
// doesn't leak.
struct Freer {
    void operator()(void *p) const { nx_free(p); }
};

TEST(DoviMetaTest, ConfigurationRecordIsNineZeroedBytes)
{
    size_t size = 0;
    std::unique_ptr<NXDOVIDecoderConfigurationRecord, Freer> rec(nx_dovi_alloc(&size));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(sizeof(NXDOVIDecoderConfigurationRecord), 9u);
    EXPECT_EQ(rec->dv_profile, 0);
    EXPECT_EQ(rec->dv_md_compression, 0);
    // The size argument is optional, and the result still has to be freed.
    nx_free(nx_dovi_alloc(nullptr));
}

TEST(DoviMetaTest, MetadataSectionsFollowTheOffsetTable)
{
    size_t size = 0;
    std::unique_ptr<NXDOVIMetadata, Freer> md(nx_dovi_metadata_alloc(&size));
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->num_ext_blocks, 0);
    // Sections must come in this order without overlap, each starting at or after the end of the
    // one before. Gaps are allowed, hence GE rather than EQ.
    EXPECT_GE(md->header_offset, sizeof(NXDOVIMetadata));
    EXPECT_GE(md->mapping_offset, md->header_offset + sizeof(NXDOVIRpuDataHeader));
    EXPECT_GE(md->color_offset, md->mapping_offset + sizeof(NXDOVIDataMapping));
    EXPECT_GE(md->ext_block_offset, md->color_offset + sizeof(NXDOVIColorMetadata));
    EXPECT_GE(md->ext_block_size, sizeof(NXDOVIDmData));
    // The whole extension array, not just the blocks in use, has to fit in the reported allocation
    // size.
    EXPECT_LE(md->ext_block_offset + NX_DOVI_MAX_EXT_BLOCKS * md->ext_block_size, size);

    // Every section is zeroed and writable through the table, up to the
    // last extension block (the sanitizer build checks the bounds).
    EXPECT_EQ(nx_dovi_get_header(md.get())->vdr_rpu_profile, 0);
    EXPECT_EQ(nx_dovi_get_mapping(md.get())->curves[2].mmr_coef[7][2][6], 0);
    EXPECT_EQ(nx_dovi_get_color(md.get())->source_diagonal, 0);
    nx_dovi_get_header(md.get())->vdr_bit_depth = 12;
    nx_dovi_get_mapping(md.get())->nlq_pivots[1] = 1023;
    nx_dovi_get_color(md.get())->signal_bit_depth = 14;
    nx_dovi_get_ext(md.get(), NX_DOVI_MAX_EXT_BLOCKS - 1)->l255.dm_debug[3] = 7;
    EXPECT_EQ(nx_dovi_get_header(md.get())->vdr_bit_depth, 12);
    EXPECT_EQ(nx_dovi_get_ext(md.get(), NX_DOVI_MAX_EXT_BLOCKS - 1)->l255.dm_debug[3], 7);

    nx_free(nx_dovi_metadata_alloc(nullptr));
}

TEST(DoviMetaTest, FindLevelReturnsTheFirstMatch)
{
    std::unique_ptr<NXDOVIMetadata, Freer> md(nx_dovi_metadata_alloc(nullptr));
    ASSERT_NE(md, nullptr);
    // Level 6 appears twice, at indexes 2 and 3, so the search has to return index 2.
    const uint8_t levels[] = {1, 2, 6, 6};
    for (int i = 0; i < 4; i++)
        nx_dovi_get_ext(md.get(), i)->level = levels[i];
    nx_dovi_get_ext(md.get(), 4)->level = 9; // beyond the count

    EXPECT_EQ(nx_dovi_find_level(md.get(), 6), nullptr); // num_ext_blocks is still 0
    md->num_ext_blocks = 4;
    EXPECT_EQ(nx_dovi_find_level(md.get(), 6), nx_dovi_get_ext(md.get(), 2));
    EXPECT_EQ(nx_dovi_find_level(md.get(), 1), nx_dovi_get_ext(md.get(), 0));
    EXPECT_EQ(nx_dovi_find_level(md.get(), 9), nullptr);
    EXPECT_EQ(nx_dovi_find_level(md.get(), 255), nullptr);
}

TEST(DoviMetaTest, FindLevelStaysWithinTheRoom)
{
    std::unique_ptr<NXDOVIMetadata, Freer> md(nx_dovi_metadata_alloc(nullptr));
    ASSERT_NE(md, nullptr);
    // A count beyond the room is never walked past the last block.
    md->num_ext_blocks = 1000;
    EXPECT_EQ(nx_dovi_find_level(md.get(), 11), nullptr);
    nx_dovi_get_ext(md.get(), NX_DOVI_MAX_EXT_BLOCKS - 1)->level = 11;
    EXPECT_EQ(nx_dovi_find_level(md.get(), 11), nx_dovi_get_ext(md.get(), NX_DOVI_MAX_EXT_BLOCKS - 1));
    md->num_ext_blocks = -3;
    // Unused blocks are zeroed and so have level 0. A null result for level 0 thus shows that a
    // negative count is treated as empty.
    EXPECT_EQ(nx_dovi_find_level(md.get(), 0), nullptr);
}

TEST(DoviMetaTest, MetadataAttachesToFrameAsSideData)
{
    size_t size = 0;
    // A raw pointer, unlike in the other tests, because the buffer created below takes over the
    // memory and frees it through nx_buffer_default_free. A unique_ptr would free it a second
    // time.
    NXDOVIMetadata *md = nx_dovi_metadata_alloc(&size);
    ASSERT_NE(md, nullptr);
    md->num_ext_blocks = 1;
    nx_dovi_get_ext(md, 0)->level = 6;
    nx_dovi_get_ext(md, 0)->l6.max_cll = 1000;

    NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(md), size,
                                        nx_buffer_default_free, nullptr, 0);
    ASSERT_NE(buf, nullptr);
    NXFrame *frame = nx_frame_alloc();
    ASSERT_NE(frame, nullptr);
    ASSERT_NE(nx_frame_new_side_data_from_buf(frame, NX_FRAME_DATA_DOVI_METADATA, buf), nullptr);
    const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DOVI_METADATA);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->size, size);
    // The sections are found by offsets within the block, so the search needs nothing but the side
    // data pointer.
    const auto *seen = reinterpret_cast<const NXDOVIMetadata *>(sd->data);
    const NXDOVIDmData *l6 = nx_dovi_find_level(seen, 6);
    ASSERT_NE(l6, nullptr);
    EXPECT_EQ(l6->l6.max_cll, 1000);
    // The only release in this test: the frame holds the side data, which holds the buffer. The
    // pointers md, sd, seen and l6 are invalid afterwards.
    nx_frame_free(&frame);
}

}  // namespace
