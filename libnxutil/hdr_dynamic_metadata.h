// HDR10+ dynamic tone-mapping metadata (SMPTE ST 2094-40 application 4):
// the in-memory record carried as frame side data, and its conversion to
// and from the ITU-T T.35 payload that starts with the application version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/rational.h"

struct NXFrame;

enum NXHDRPlusOverlapProcessOption : int {
    NX_HDR_PLUS_OVERLAP_PROCESS_WEIGHTED_AVERAGING = 0,
    NX_HDR_PLUS_OVERLAP_PROCESS_LAYERING = 1,
};

struct NXHDRPlusPercentile {
    uint8_t percentage;
    NXRational percentile; // fraction of 100000
};

// One processing window; the geometry of window 0 (the whole picture) is
// not coded.
struct NXHDRPlusColorTransformParams {
    NXRational window_upper_left_corner_x;
    NXRational window_upper_left_corner_y;
    NXRational window_lower_right_corner_x;
    NXRational window_lower_right_corner_y;
    uint16_t center_of_ellipse_x;
    uint16_t center_of_ellipse_y;
    uint8_t rotation_angle;
    uint16_t semimajor_axis_internal_ellipse;
    uint16_t semimajor_axis_external_ellipse;
    uint16_t semiminor_axis_external_ellipse;
    NXHDRPlusOverlapProcessOption overlap_process_option;
    NXRational maxscl[3];
    NXRational average_maxrgb;
    uint8_t num_distribution_maxrgb_percentiles;
    NXHDRPlusPercentile distribution_maxrgb[15];
    NXRational fraction_bright_pixels;
    uint8_t tone_mapping_flag;
    NXRational knee_point_x;
    NXRational knee_point_y;
    uint8_t num_bezier_curve_anchors;
    NXRational bezier_curve_anchors[15];
    uint8_t color_saturation_mapping_flag;
    NXRational color_saturation_weight;
};

struct NXDynamicHDRPlus {
    uint8_t itu_t_t35_country_code;
    uint8_t application_version;
    uint8_t num_windows;
    NXHDRPlusColorTransformParams params[3];
    NXRational targeted_system_display_maximum_luminance;
    uint8_t targeted_system_display_actual_peak_luminance_flag;
    uint8_t num_rows_targeted_system_display_actual_peak_luminance;
    uint8_t num_cols_targeted_system_display_actual_peak_luminance;
    NXRational targeted_system_display_actual_peak_luminance[25][25];
    uint8_t mastering_display_actual_peak_luminance_flag;
    uint8_t num_rows_mastering_display_actual_peak_luminance;
    uint8_t num_cols_mastering_display_actual_peak_luminance;
    NXRational mastering_display_actual_peak_luminance[25][25];
};

// The largest payload a record within the limits produces.
#define NX_HDR_PLUS_MAX_PAYLOAD_SIZE 907

// A zeroed record; *size (when given) is set only on success.
NXDynamicHDRPlus *nx_dynamic_hdr_plus_alloc(size_t *size);

// A zeroed record attached to the frame as HDR10+ side data, or null.
NXDynamicHDRPlus *nx_dynamic_hdr_plus_create_side_data(NXFrame *frame);

// Fills s from a payload. 0; NXERROR(ENOMEM) for a null record,
// NXERROR(EINVAL) above 907 bytes, NXERROR_INVALIDDATA for a payload that
// ends early or holds an out-of-range value.
int nx_dynamic_hdr_plus_from_t35(NXDynamicHDRPlus *s, const uint8_t *data, size_t size);

// Writes the payload of s. With data null only *size is set; with *data
// set, the payload goes into that buffer of *size bytes
// (NXERROR_BUFFER_TOO_SMALL when short); with *data null a buffer of the
// exact size is allocated and returned. Records whose counts exceed the
// limits or whose values do not fit their fields give NXERROR(EINVAL).
int nx_dynamic_hdr_plus_to_t35(const NXDynamicHDRPlus *s, uint8_t **data, size_t *size);
