// CABAC arithmetic decoder state and its start on a slice's data, shared by
// the H.264 and HEVC decoders.
#pragma once

#include <cstdint>

struct KRCabacDecoder {
    int low;        // offset scaled by 2^17, look-ahead bits below
    unsigned range; // 9 significant bits
    const uint8_t *bytestream_start;
    const uint8_t *bytestream; // next byte to load
    const uint8_t *bytestream_end;
};

// Returns 0, or NXERROR_INVALIDDATA when the first bits already exceed the
// coding range. Bytes past size read as zero.
int kr_init_cabac_decoder(KRCabacDecoder *c, const uint8_t *buf, int size);
