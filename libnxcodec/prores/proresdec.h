// The ProRes decoder: frame, picture and slice structure, and the plane
// decoders (coefficients, alpha) its slice jobs call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/dsp/blockdsp.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/prores/proresdsp.h"
#include "libnxutil/pixfmt.h"

// Holds the state of the decoder and the records it hands to its slice jobs. The picture header
// fills one KRProresSlice per slice; a job then reads that record together with the shared
// KRProresContext and passes both to the plane decoders. The alpha unpacker is a function pointer
// because init selects it by output depth.
struct KRProresSlice {
    // Points into the packet, so it is valid only while the packet's data are.
    const uint8_t *data;
    uint32_t mb_x;
    // Counted within the current picture, so for interlaced content it is a row of the field.
    uint32_t mb_y;
    // A power of two from 1 to 8.
    uint32_t mb_count;
    uint32_t data_size;
    // 0 once the slice is decoded, negative otherwise.
    int32_t ret;
};

using KRProresUnpackAlphaFunc = void (*)(KRBitReader *br, uint16_t *dst, int num_coeffs,
                                         int num_bits);

struct KRProresContext {
    KRBlockDSPFuncs bdsp;
    KRProresDSPFuncs prodsp;
    NXFrame *frame;
    int32_t frame_type; // 0 progressive, 1 top field first, 2/3 bottom field first
    // Both matrices are unscaled; each slice job multiplies its own copy by the quantiser.
    uint8_t qmat_luma[64];
    uint8_t qmat_chroma[64];
    KRProresSlice *slices;
    int32_t slice_count;
    uint32_t mb_width;
    // Rows of one picture: half as many for a field.
    uint32_t mb_height;
    uint32_t slice_mb_width;
    uint32_t slice_mb_height;
    uint8_t progressive_scan[64];
    uint8_t interlaced_scan[64];
    // Points at one of the two tables above in this same context, so a bytewise copy of the struct
    // would refer to the original's tables.
    const uint8_t *scan;
    // 1 while the first picture of a frame is decoded, 0 for the second field.
    int32_t first_field;
    // 0 none, 1 for 8-bit and 2 for 16-bit coded samples.
    int32_t alpha_info;
    KRProresUnpackAlphaFunc unpack_alpha;
    NXPixelFormat pix_fmt;
};

int kr_prores_decode_init(NXCodecContext *ctx);
int kr_prores_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt);
int kr_prores_decode_slice(NXCodecContext *ctx, void *arg, int jobnr, int threadnr);
int kr_prores_update_thread_context(NXCodecContext *dst, const NXCodecContext *src);
int kr_prores_decode_close(NXCodecContext *ctx);

// Plane decoders of one slice. linesize in bytes; qmat the scaled matrix
// in layout order; log2_blocks_per_mb 1 (4:2:2 chroma) or 2.
int kr_prores_decode_luma_plane(NXCodecContext *ctx, const KRProresSlice *slice, uint16_t *dst,
                                int linesize, const uint8_t *buf, unsigned buf_size,
                                const int32_t *qmat);
int kr_prores_decode_chroma_plane(NXCodecContext *ctx, const KRProresSlice *slice,
                                  uint16_t *dst, int linesize, const uint8_t *buf,
                                  unsigned buf_size, const int32_t *qmat,
                                  int log2_blocks_per_mb);
void kr_prores_decode_alpha_plane(const KRProresContext *s, uint16_t *dst, int linesize,
                                  const uint8_t *buf, int buf_size, int mb_count);
void kr_prores_unpack_alpha10(KRBitReader *br, uint16_t *dst, int num_coeffs, int num_bits);
void kr_prores_unpack_alpha12(KRBitReader *br, uint16_t *dst, int num_coeffs, int num_bits);

extern const KRCodec kr_prores_decoder;
