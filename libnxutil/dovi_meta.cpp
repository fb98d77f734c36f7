/*
 * Allocates the configuration record and the metadata block, and searches the block's extensions
 * by level. The block is one allocation whose table records where each section starts, which the
 * header's accessors rely on.
 */
#include "libnxutil/dovi_meta.h"

#include "libnxutil/mem.h"
#include "libnxutil/side_data_record.h"

namespace {

// The metadata block: the offset table, then each section in order.
struct MetadataLayout {
    // Must stay first: offsets count from the start of the layout, but the accessors add them to
    // the table's address.
    NXDOVIMetadata table;
    NXDOVIRpuDataHeader header;
    NXDOVIDataMapping mapping;
    NXDOVIColorMetadata color;
    NXDOVIDmData ext_blocks[NX_DOVI_MAX_EXT_BLOCKS];
};

}  // namespace

NXDOVIDecoderConfigurationRecord *nx_dovi_alloc(size_t *size)
{
    return nx_side_data_record_alloc<NXDOVIDecoderConfigurationRecord>(size);
}

NXDOVIMetadata *nx_dovi_metadata_alloc(size_t *size)
{
    auto *layout = static_cast<MetadataLayout *>(nx_mallocz(sizeof(MetadataLayout)));
    if (!layout)
        return nullptr;
    NXDOVIMetadata *data = &layout->table;
    data->header_offset = offsetof(MetadataLayout, header);
    data->mapping_offset = offsetof(MetadataLayout, mapping);
    data->color_offset = offsetof(MetadataLayout, color);
    data->ext_block_offset = offsetof(MetadataLayout, ext_blocks);
    // The stride between extension blocks. num_ext_blocks stays 0 from the zeroed allocation, so
    // nx_dovi_find_level finds nothing until the count is raised.
    data->ext_block_size = sizeof(NXDOVIDmData);
    if (size)
        *size = sizeof(MetadataLayout);
    return data;
}

NXDOVIDmData *nx_dovi_find_level(const NXDOVIMetadata *data, uint8_t level)
{
    // The count may come from elsewhere; never look past the room there is.
    for (int i = 0; i < data->num_ext_blocks && i < NX_DOVI_MAX_EXT_BLOCKS; i++) {
        NXDOVIDmData *ext = nx_dovi_get_ext(data, i);
        if (ext->level == level)
            return ext;
    }
    return nullptr;
}
