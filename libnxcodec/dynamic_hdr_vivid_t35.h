// CUVA 005.1 (HDR Vivid) dynamic metadata in ITU-T T.35 user data.
#pragma once

#include <cstdint>

struct NXDynamicHDRVivid;

// Fills s from the payload after the T.35 header; 0 or an error. A failed
// parse leaves s partly filled.
int kr_parse_itu_t_t35_to_dynamic_hdr_vivid(NXDynamicHDRVivid *s, const uint8_t *data, int size);
