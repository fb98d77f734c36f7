// Film-grain synthesis parameters carried as frame side data, in the AV1
// and the ITU-T H.274 forms, and the choice of the set that fits a frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/pixfmt.h"

struct NXFrame;

enum NXFilmGrainParamsType : unsigned {
    NX_FILM_GRAIN_PARAMS_NONE = 0,
    NX_FILM_GRAIN_PARAMS_AV1 = 1,
    NX_FILM_GRAIN_PARAMS_H274 = 2,
};

// Decoded (not coded) values of the AV1 film grain syntax.
struct NXFilmGrainAOMParams {
    int num_y_points;
    uint8_t y_points[14][2];
    int chroma_scaling_from_luma;
    int num_uv_points[2];
    uint8_t uv_points[2][10][2];
    int scaling_shift;
    int ar_coeff_lag;
    int8_t ar_coeffs_y[24];
    int8_t ar_coeffs_uv[2][25];
    int ar_coeff_shift;
    int grain_scale_shift;
    int uv_mult[2];
    int uv_mult_luma[2];
    int uv_offset[2];
    int overlap_flag;
    int limit_output_range;
};

// The film grain characteristics of ITU-T H.274.
struct NXFilmGrainH274Params {
    int model_id;
    int blending_mode_id;
    int log2_scale_factor;
    int component_model_present[3];
    uint16_t num_intensity_intervals[3];
    uint8_t num_model_values[3];
    uint8_t intensity_interval_lower_bound[3][256];
    uint8_t intensity_interval_upper_bound[3][256];
    int16_t comp_model_value[3][256][6];
};

struct NXFilmGrainParams {
    NXFilmGrainParamsType type;
    uint64_t seed;
    int width, height; // 0: any
    int subsampling_x, subsampling_y;
    NXColorRange color_range;                 // 0: any
    NXColorPrimaries color_primaries;         // 2: any
    NXColorTransferCharacteristic color_trc;  // 2: any
    NXColorSpace color_space;                 // 2: any
    int bit_depth_luma, bit_depth_chroma;     // 0: any
    union {
        NXFilmGrainAOMParams aom;
        NXFilmGrainH274Params h274;
    } codec;
};

// A zeroed record (all colour fields 0). *size (when given) is set even
// when the allocation fails.
NXFilmGrainParams *nx_film_grain_params_alloc(size_t *size);

// A zeroed record attached to the frame, with primaries, transfer and
// matrix unspecified; null on failure.
NXFilmGrainParams *nx_film_grain_params_create_side_data(NXFrame *frame);

// The film-grain set among the frame's side data that best fits it (the
// largest that is not larger than the frame), or null.
const NXFilmGrainParams *nx_film_grain_params_select(const NXFrame *frame);
