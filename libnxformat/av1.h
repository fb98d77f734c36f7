// AV1 in containers: OBU header parsing, dropping the OBUs that stored
// samples must not carry, the sequence-header fields an av1C record holds,
// and the av1C record writer.
#pragma once

#include <cstdint>

#include "libnxformat/nxio.h"

// OBU types told apart here.
enum KRAV1OBUType : int {
    KR_AV1_OBU_SEQUENCE_HEADER = 1,
    KR_AV1_OBU_TEMPORAL_DELIMITER = 2,
    KR_AV1_OBU_METADATA = 5,
    KR_AV1_OBU_REDUNDANT_FRAME_HEADER = 7,
    KR_AV1_OBU_TILE_LIST = 8,
    KR_AV1_OBU_PADDING = 15,
};

// The sequence parameters an av1C record carries. Every parse zeroes the
// record first.
struct KRAV1SequenceParameters {
    uint8_t profile;
    uint8_t level;
    uint8_t tier;
    uint8_t bitdepth;
    uint8_t monochrome;
    uint8_t chroma_subsampling_x;
    uint8_t chroma_subsampling_y;
    uint8_t chroma_sample_position;
    uint8_t color_description_present_flag;
    uint8_t color_primaries;
    uint8_t transfer_characteristics;
    uint8_t matrix_coefficients;
    uint8_t color_range;
};

// Parses the OBU header at buf (size bytes available). Returns the OBU's
// total length (header and payload) and fills the payload size, the
// payload's offset, the type and the layer ids; or a negative error.
int64_t kr_av1_parse_obu_header(const uint8_t *buf, int64_t size, int64_t *payload_size,
                                int *payload_offset, int *type, int *temporal_id,
                                int *spatial_id);

// Walks the OBUs of buf, writing every kept one to pb (when given). Returns
// the byte count of the kept OBUs or a negative error. On success *offset
// (when given) is the offset of the first kept OBU, or -1 when the kept
// OBUs are not one contiguous run of the input.
int kr_av1_filter_obus(NXIOContext *pb, const uint8_t *buf, int size, int *offset);

// Writes the kept OBUs to pb; returns the bytes written or a negative error.
int kr_av1_filter_obus_write(NXIOContext *pb, const uint8_t *buf, int size);

// Filters in into *out / *size / *offset. When the kept OBUs are contiguous,
// *out is in itself and the kept bytes start at *offset; otherwise *out is a
// new buffer (followed by 64 zero bytes) that the caller frees, *offset 0.
int kr_av1_filter_obus_buf(const uint8_t *in, uint8_t **out, int *size, int *offset);

// Parses the payload of a sequence header OBU (without its OBU header).
int kr_av1_parse_sequence_header(KRAV1SequenceParameters *seq, const uint8_t *buf, int size);

// Fills seq from extradata: an av1C record (optionally followed by OBUs) or
// a run of OBUs holding a sequence header.
int kr_av1_parse_seq_header(KRAV1SequenceParameters *seq, const uint8_t *buf, int size);

// Writes the av1C payload for the extradata in buf: copied when it is an
// av1C record already, built from its sequence header otherwise. The
// sequence header OBU goes into configOBUs when write_seq_header is set.
int kr_isom_write_av1c(NXIOContext *pb, const uint8_t *buf, int size, int write_seq_header);
