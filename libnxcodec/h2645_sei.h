// SEI messages shared by H.264 and HEVC, decoded into one state record.
#pragma once

#include <cstdint>

#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxcodec/bytestream.h"
#include "libnxcodec/get_bits.h"

struct NXBufferRef;
struct NXCodecContext;
struct NXFrame;
struct KRH2645VUI;

struct KRH2645SEIFramePacking {
    int present;
    int arrangement_id;
    int arrangement_cancel_flag;
    int arrangement_type;
    int arrangement_repetition_period; // H.264
    int content_interpretation_type;
    int quincunx_sampling_flag;
    int current_frame_is_frame0_flag;
};

struct KRH2645SEIDisplayOrientation {
    int present;
    int anticlockwise_rotation; // units of 360/65536 degrees
    int hflip;
    int vflip;
};

struct KRH2645SEIAlternativeTransfer {
    int present;
    int preferred_transfer_characteristics;
};

struct KRH2645SEIAmbientViewingEnvironment {
    int present;
    uint32_t ambient_illuminance; // 0.0001 lux
    uint16_t ambient_light_x;     // 0.00002
    uint16_t ambient_light_y;
};

struct KRH2645SEIMasteringDisplay {
    int present; // 2 when received
    uint16_t display_primaries[3][2]; // message order: green, blue, red
    uint16_t white_point[2];
    uint32_t max_luminance; // 0.0001 cd/m2
    uint32_t min_luminance;
};

struct KRH2645SEIContentLight {
    int present; // 2 when received
    uint16_t max_content_light_level;
    uint16_t max_pic_average_light_level;
};

// ITU-T H.274 film grain characteristics (reference-counted).
struct KRH2645SEIFilmGrainCharacteristics {
    int present;
    int model_id;
    int separate_colour_description_present_flag;
    int bit_depth_luma;
    int bit_depth_chroma;
    int full_range;
    int color_primaries;
    int transfer_characteristics;
    int matrix_coeffs;
    int blending_mode_id;
    int log2_scale_factor;
    int comp_model_present_flag[3];
    uint16_t num_intensity_intervals[3];
    uint8_t num_model_values[3];
    uint8_t intensity_interval_lower_bound[3][256];
    uint8_t intensity_interval_upper_bound[3][256];
    int16_t comp_model_value[3][256][6];
    int repetition_period; // H.264
    int persistence_flag;  // HEVC
};

struct KRH2645SEI {
    NXBufferRef *a53_captions;
    int afd_present;
    uint8_t afd;
    NXBufferRef *hdr_plus;
    NXBufferRef *hdr_vivid;
    NXBufferRef *lcevc_data;
    NXBufferRef **unregistered; // payload + terminating zero (not counted)
    int unregistered_count;
    int x264_build; // -1 when none
    KRH2645SEIFramePacking frame_packing;
    KRH2645SEIDisplayOrientation display_orientation;
    KRH2645SEIAlternativeTransfer alternative_transfer;
    KRH2645SEIAmbientViewingEnvironment ambient_viewing_environment;
    KRH2645SEIMasteringDisplay mastering_display;
    KRH2645SEIContentLight content_light;
    KRAOMFilmGrainSets aom_film_grain;
    KRH2645SEIFilmGrainCharacteristics *film_grain;
};

// SEI payload types (ITU-T numbering) handled here.
enum {
    KR_SEI_TYPE_USER_DATA_REGISTERED_ITU_T_T35 = 4,
    KR_SEI_TYPE_USER_DATA_UNREGISTERED = 5,
    KR_SEI_TYPE_FILM_GRAIN_CHARACTERISTICS = 19,
    KR_SEI_TYPE_FRAME_PACKING_ARRANGEMENT = 45,
    KR_SEI_TYPE_DISPLAY_ORIENTATION = 47,
    KR_SEI_TYPE_MASTERING_DISPLAY_COLOUR_VOLUME = 137,
    KR_SEI_TYPE_CONTENT_LIGHT_LEVEL_INFO = 144,
    KR_SEI_TYPE_ALTERNATIVE_TRANSFER_CHARACTERISTICS = 147,
    KR_SEI_TYPE_AMBIENT_VIEWING_ENVIRONMENT = 148,
};

// 0 handled, 1 not a shared type, or an error. Both readers cover exactly
// the payload.
int kr_h2645_sei_message_decode(KRH2645SEI *h, int type, int codec_id, KRBitReader *gb,
                                KRByteReader *gbyte, void *logctx);
// Exports the state onto a decoded frame: stereo layout, display matrix,
// captions, user data, HDR metadata, AFD, LCEVC data and film grain. The
// VUI and bit depths describe the stream for grain records without their
// own colour description. The codec context is required: it states the
// side-data preference and gains the captions and film-grain properties.
int kr_h2645_sei_to_frame(NXFrame *frame, KRH2645SEI *sei, int codec_id, NXCodecContext *avctx,
                          const KRH2645VUI *vui, unsigned bit_depth_luma,
                          unsigned bit_depth_chroma, uint64_t seed);
// Exports the stream-level part into the codec context's decoded side data.
int kr_h2645_sei_to_context(NXCodecContext *avctx, KRH2645SEI *sei);
// Makes dst a reference copy of src (frame threads).
int kr_h2645_sei_ctx_replace(KRH2645SEI *dst, const KRH2645SEI *src);
void kr_h2645_sei_reset(KRH2645SEI *s);
