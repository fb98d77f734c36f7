// Test-only ProRes writer: frame, picture and slice headers, DC and AC
// run/level codes of coefficient blocks and the alpha code, written from
// the format's syntax so that the decoder can be checked against them.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/libnxcodec/bits_helpers.h"

using Bytes = std::vector<uint8_t>;

// One codeword of codebook (k << 5 | e << 2 | switch).
void prores_put_codeword(BitString *bits, unsigned codebook, unsigned value);

// DC and AC codes of blocks (each 64 levels in raster order), in the
// order a slice plane holds them; padded to whole bytes.
Bytes prores_code_plane(const std::vector<const int16_t *> &blocks);

// Alpha values of src_bits (8 or 16) bits.
Bytes prores_code_alpha(const uint16_t *values, int count, int src_bits);

// A slice: 8-byte header (with the Cr size) or the 6-byte form.
Bytes prores_slice(int qindex, const Bytes &y, const Bytes &u, const Bytes &v, const Bytes &a,
                   bool short_header = false);
Bytes prores_picture(int log2_slice_mb_width, const std::vector<Bytes> &slices);

struct ProresFrameHeader {
    int width = 0, height = 0;
    bool chroma444 = false;
    int frame_type = 0; // 0 progressive, 1 top field first, 2 bottom field first
    int alpha_mode = 0; // 0, 1 (8-bit), 2 (16-bit)
    bool luma_matrix = true, chroma_matrix = true;
    uint8_t luma[64] = {}, chroma[64] = {};
    int version = 0;
};
Bytes prores_frame(const ProresFrameHeader &h, const std::vector<Bytes> &pictures);

// Coefficients of one picture: per plane the blocks in raster order of
// their positions, 64 levels each in raster order; alpha holds samples.
// Sizes are whole macroblocks of the picture (a field for interlaced).
struct ProresCoefPicture {
    int mb_width = 0, mb_height = 0;
    bool chroma444 = false;
    std::vector<int16_t> plane[3];
    std::vector<uint16_t> alpha; // empty for none
    int plane_width(int p) const { return p && !chroma444 ? mb_width * 8 : mb_width * 16; }
    void resize(int mbw, int mbh, bool c444, bool with_alpha);
    int16_t *block(int p, int bx, int by)
    {
        return &plane[p][((size_t)by * (plane_width(p) / 8) + bx) * 64];
    }
};

// A whole picture cut into slices of up to 1 << log2_slice_mb_width
// macroblocks, every slice at qindex.
Bytes prores_code_picture(const ProresCoefPicture &pic, int log2_slice_mb_width, int qindex,
                          int alpha_src_bits, bool interlaced_scan);
