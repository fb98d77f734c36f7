// The EVC decoder configuration record (evcC payload) of MPEG-5 EVC tracks.
#pragma once

#include <cstdint>

#include "libnxformat/nxio.h"

// Writes the evcC payload for extradata that is either a finished record
// (first byte 1, copied) or NAL units each behind a 4-byte big-endian
// length. ps_array_completeness marks the SPS, PPS and APS arrays complete.
// Nothing is written on failure.
int kr_isom_write_evcc(NXIOContext *pb, const uint8_t *data, int size, int ps_array_completeness);
