// The part of the video usability information that H.264 and HEVC share.
#pragma once

#include "libnxcodec/get_bits.h"
#include "libnxutil/rational.h"

struct KRH2645VUI {
    NXRational sar;
    int aspect_ratio_idc;
    int aspect_ratio_info_present_flag;
    int overscan_info_present_flag;
    int overscan_appropriate_flag;
    int video_signal_type_present_flag;
    int video_format;
    int video_full_range_flag;
    int colour_description_present_flag;
    int colour_primaries;
    int transfer_characteristics;
    int matrix_coeffs;
    int chroma_loc_info_present_flag;
    int chroma_sample_loc_type_top_field;
    int chroma_sample_loc_type_bottom_field;
    int chroma_location; // NXChromaLocation
};

// Reads aspect ratio, overscan, video signal type, colour description and
// chroma location. Never fails: reads past the end give zeros.
void kr_h2645_decode_common_vui(KRBitReader *gb, KRH2645VUI *vui, void *logctx);
