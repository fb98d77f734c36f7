// Dolby Vision RPU state shared by the readers and writers of RPUs: the
// stream configuration, the last RPU header, the stored mappings and
// display-management blocks that later RPUs may refer back to. A context
// lives inside its owner's private data and starts zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/dovi_meta.h"

struct NXCodecContext;
struct NXCodecParameters;
struct NXFrame;
struct NXPacketSideData;
struct KRBitReader;

#define DOVI_MAX_DM_ID 15

// Stored extension blocks: static levels describe the whole stream and
// survive RPUs that reuse the previous display management.
struct KRDOVIExtBlocks {
    NXDOVIDmData dm_static[7];
    NXDOVIDmData dm_dynamic[25];
    int num_static;
    int num_dynamic;
};

struct KRDOVIContext {
    void *logctx;
    int enable; // -1 automatic, 0 off, 1 on
    NXDOVIDecoderConfigurationRecord cfg;
    NXDOVIRpuDataHeader header;
    const NXDOVIDataMapping *mapping;  // inside one of vdr[], or null
    const NXDOVIColorMetadata *color;  // dm or kr_dovi_color_default, or null
    KRDOVIExtBlocks *ext_blocks;       // reference counted
    NXDOVIColorMetadata *dm;           // reference counted
    NXDOVIDataMapping *vdr[DOVI_MAX_DM_ID + 1]; // reference counted
    uint8_t *rpu_buf;                  // scratch, padded with zeros
    unsigned rpu_buf_sz;
};

extern const NXDOVIColorMetadata kr_dovi_color_default;

void kr_dovi_ctx_unref(KRDOVIContext *s);
void kr_dovi_ctx_flush(KRDOVIContext *s);
void kr_dovi_ctx_replace(KRDOVIContext *s, const KRDOVIContext *s0);
int kr_dovi_guess_profile(const NXDOVIRpuDataHeader *hdr);
int kr_dovi_color_is_default(const NXDOVIColorMetadata *color);

// Size of the record in *out_metadata, 0 when there is nothing to export.
int kr_dovi_get_metadata(KRDOVIContext *s, NXDOVIMetadata **out_metadata);
int kr_dovi_attach_frame_metadata(KRDOVIContext *s, NXFrame *frame);

// Parser. err_recognition takes the codec context's NX_EF_* bits.
int kr_dovi_rpu_parse(KRDOVIContext *s, const uint8_t *rpu, size_t rpu_size,
                      int err_recognition);
int kr_dovi_parse_ext_blocks(KRDOVIContext *s, KRBitReader *gb, int ver, int compression,
                             int err_recognition);

// Encoder configuration: decides profile, level and compatibility and
// publishes the record as "DOVI configuration record" coded side data.
int kr_dovi_configure_ext(KRDOVIContext *s, int codec_id, const NXDOVIMetadata *metadata,
                          int compression, int strict_std_compliance, int width, int height,
                          int framerate_num, int framerate_den, int pix_fmt, int color_space,
                          int color_primaries, int color_trc, NXPacketSideData **coded_side_data,
                          int *nb_coded_side_data);
int kr_dovi_configure(KRDOVIContext *s, NXCodecContext *avctx);
int kr_dovi_configure_par(KRDOVIContext *s, NXCodecParameters *par,
                          const NXDOVIMetadata *metadata, int compression, int strict);

// Generator flags.
#define KR_DOVI_WRAP_T35 2

// A new RPU (freed with nx_free) for the metadata; a null metadata gives a
// null RPU of size 0.
int kr_dovi_rpu_generate(KRDOVIContext *s, const NXDOVIMetadata *metadata, int flags,
                         uint8_t **out_rpu, int *out_size);

// The Dolby Vision level table row: {pixels per second, width}.
struct KRDOVILevel {
    uint64_t pps;
    uint16_t width;
};
extern const KRDOVILevel kr_dovi_levels[13];
