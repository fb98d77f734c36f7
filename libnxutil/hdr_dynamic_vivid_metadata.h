// HDR Vivid dynamic metadata (CUVA 005.1), carried as frame side data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/rational.h"

struct NXFrame;

struct NXHDRVivid3SplineParams {
    int th_mode;
    NXRational th_enable_mb;
    NXRational th_enable;
    NXRational th_delta1;
    NXRational th_delta2;
    NXRational enable_strength;
};

struct NXHDRVividColorToneMappingParams {
    NXRational targeted_system_display_maximum_luminance;
    int base_enable_flag;
    NXRational base_param_m_p;
    NXRational base_param_m_m;
    NXRational base_param_m_a;
    NXRational base_param_m_b;
    NXRational base_param_m_n;
    int base_param_k1;
    int base_param_k2;
    int base_param_k3;
    int base_param_delta_enable_mode;
    NXRational base_param_delta;
    int three_spline_enable_flag;
    int three_spline_num;
    NXHDRVivid3SplineParams three_spline[2];
};

struct NXHDRVividColorTransformParams {
    NXRational minimum_maxrgb;
    NXRational average_maxrgb;
    NXRational variance_maxrgb;
    NXRational maximum_maxrgb;
    int tone_mapping_mode_flag;
    int tone_mapping_param_num;
    NXHDRVividColorToneMappingParams tm_params[2];
    int color_saturation_mapping_flag;
    int color_saturation_num;
    NXRational color_saturation_gain[8];
};

struct NXDynamicHDRVivid {
    uint8_t system_start_code;
    uint8_t num_windows; // 1..3
    NXHDRVividColorTransformParams params[3];
};

// A zeroed record; *size (when given) is set only on success.
NXDynamicHDRVivid *nx_dynamic_hdr_vivid_alloc(size_t *size);

// A zeroed record attached to the frame as HDR Vivid side data, or null.
NXDynamicHDRVivid *nx_dynamic_hdr_vivid_create_side_data(NXFrame *frame);
