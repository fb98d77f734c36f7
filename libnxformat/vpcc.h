// The VP codec configuration record (vpcC, version 1) of VP9 tracks in MP4:
// profile, level, bit depth, chroma subsampling, range and colour codes.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_par.h"
#include "libnxformat/nxio.h"
#include "libnxutil/rational.h"

// Chroma subsampling codes of the record.
enum KRVPCCChroma : int {
    KR_VPCC_420_VERTICAL = 0,   // 4:2:0, chroma between luma rows
    KR_VPCC_420_COLLOCATED = 1, // 4:2:0, chroma on luma samples
    KR_VPCC_422 = 2,
    KR_VPCC_444 = 3,
};

struct KRVPCC {
    int profile;  // 0 to 3, or -99 while unset
    int level;    // ten times the level number, or 0
    int bitdepth; // 8, 10 or 12, or 0 when undetermined
    int chroma_subsampling; // a KRVPCCChroma code
    int full_range_flag;
};

// Derives the record's features from the parameters and, where they leave
// profile or bit depth open, from the VP9 frame header in data (size bytes,
// or none). Without a frame rate the level follows from the picture size.
int kr_isom_get_vpcc_features(void *logctx, const NXCodecParameters *par, const uint8_t *data,
                              int size, const NXRational *frame_rate, KRVPCC *vpcc);

// Writes the 12-byte vpcC payload; nothing is written on failure.
int kr_isom_write_vpcc(void *logctx, NXIOContext *pb, const uint8_t *data, int size,
                       const NXCodecParameters *par);
