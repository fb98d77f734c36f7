// Dolby Vision configuration boxes (dvcC, dvvC, dvwC): filling the 24-byte
// payload from a configuration record, and reading one back into a
// stream's coded side data.
#pragma once

#include <cstdint>

#include "libnxformat/nxformat.h"
#include "libnxutil/dovi_meta.h"

#define KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE 24

// Packs the record into out (24 bytes). The box type follows the profile:
// "dvwC" above 10, "dvvC" for 8 to 10, "dvcC" below 8.
void kr_isom_fill_dovi_box(void *logctx, uint8_t out[KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE],
                           const NXDOVIDecoderConfigurationRecord *dovi);

// Reads a box payload into a new record attached to the stream's codec
// parameters, replacing an earlier one.
int kr_isom_parse_dvcc_dvvc(void *logctx, NXStream *st, const uint8_t *buf, int size);
