/*
 * Thin wrappers that hand the HDR Vivid record type and its side-data key to the shared side-data
 * record templates.
 */
#include "libnxutil/hdr_dynamic_vivid_metadata.h"

#include "libnxutil/side_data_record.h"

NXDynamicHDRVivid *nx_dynamic_hdr_vivid_alloc(size_t *size)
{
    return nx_side_data_record_alloc<NXDynamicHDRVivid>(size);
}

NXDynamicHDRVivid *nx_dynamic_hdr_vivid_create_side_data(NXFrame *frame)
{
    return nx_side_data_record_attach<NXDynamicHDRVivid>(frame, NX_FRAME_DATA_DYNAMIC_HDR_VIVID);
}
