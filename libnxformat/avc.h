// H.264 configuration records: the avcC payload built from Annex B
// parameter sets, the SPS fields the record's extension needs, and the
// Annex B form of a record's first SPS and PPS.
#pragma once

#include <cstdint>

#include "libnxformat/nxio.h"
#include "libnxutil/rational.h"

// The SPS fields kr_avc_parse_sps fills; everything else is skipped.
struct KRAVCSPSInfo {
    uint8_t id;
    uint8_t profile_idc;
    uint8_t level_idc;
    uint8_t constraint_set_flags; // bit k: constraint_set<k>_flag, k = 0..5
    uint8_t chroma_format_idc;    // 1 when the profile does not code it
    uint8_t bit_depth_luma;       // 8 when not coded
    uint8_t bit_depth_chroma;     // 8 when not coded
    uint8_t frame_mbs_only_flag;
    NXRational sar; // 1/1 when absent or with a zero denominator
};

// Writes the avcC payload for H.264 extradata: Annex B parameter sets are
// gathered into a record; anything else of at least 7 bytes is taken to be
// a finished record and copied. Returns 0 or a negative error.
int kr_isom_write_avcc(NXIOContext *pb, const uint8_t *data, int len);

// Parses an SPS that starts at its profile_idc byte (no NAL header) and may
// still hold emulation-prevention bytes. Returns 0, NXERROR(ENOMEM) or
// NXERROR_INVALIDDATA.
int kr_avc_parse_sps(KRAVCSPSInfo *info, const uint8_t *buf, int buf_size);

// Turns an avcC record into Annex B: 00 00 00 01, the first SPS, 00 00 00 01,
// the first PPS. *out is set to null first; Annex B input needs no
// conversion and leaves it null with *size unchanged. Otherwise *out gets a
// new buffer (64 zero bytes behind it, freed with nx_free) and *size its
// length. Returns 0, NXERROR_INVALIDDATA or NXERROR(ENOMEM).
int kr_avc_write_annexb_extradata(const uint8_t *in, uint8_t **out, int *size);
