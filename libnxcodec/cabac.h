// CABAC arithmetic decoder state and its start on a slice's data, shared by
// the H.264 and HEVC decoders.
#pragma once

#include <cstddef>
#include <cstdint>

struct KRCabacDecoder {
    int low;        // offset scaled by 2^17, look-ahead bits below
    unsigned range; // 9 significant bits
    const uint8_t *bytestream_start;
    const uint8_t *bytestream; // next byte to load
    const uint8_t *bytestream_end;
};

// Read-only engine tables.
struct KRCabacTables {
    uint8_t norm_shift[512];        // left shifts that bring r into 256..511; 9 for 0
    uint8_t lps_range[4][128];      // [range quarter][state byte 2p + mps]
    uint8_t state_transition[256];  // [128 + s] after an MPS, [127 - s] after an LPS
    uint8_t last_coeff_ctx_8x8[63]; // last-coefficient context increment, 8x8 blocks
};
extern const KRCabacTables kr_cabac_tables;

// Returns 0, or NXERROR_INVALIDDATA when the first bits already exceed the
// coding range. Bytes past size read as zero.
int kr_init_cabac_decoder(KRCabacDecoder *c, const uint8_t *buf, int size);

// Raw bytes inside the arithmetic-coded data (PCM samples, the start of the
// next substream) begin at the first byte the engine has not consumed: the
// current pointer less the look-ahead bytes still held in low. Skips n such
// bytes and restarts the engine on the rest of its range; *skipped (when not
// null) gets their position. Returns 0, or NXERROR_INVALIDDATA when fewer
// than n bytes remain or the restart fails. The count is signed: a damaged
// stream may have carried the pointer past the end.
int kr_cabac_skip_bytes(KRCabacDecoder *c, ptrdiff_t n, const uint8_t **skipped);
