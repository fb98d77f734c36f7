// Downmix information that a decoder may attach to audio frames (side data
// NX_FRAME_DATA_DOWNMIX_INFO): the stream's preferred downmix and its levels.
#pragma once

enum NXDownmixType {
    NX_DOWNMIX_TYPE_UNKNOWN,
    NX_DOWNMIX_TYPE_LORO,   // plain left/right
    NX_DOWNMIX_TYPE_LTRT,   // Dolby surround compatible
    NX_DOWNMIX_TYPE_DPLII,  // Dolby Pro Logic II compatible
    NX_DOWNMIX_TYPE_NB,
};

struct NXDownmixInfo {
    NXDownmixType preferred_downmix_type;
    double center_mix_level;
    double center_mix_level_ltrt;
    double surround_mix_level;
    double surround_mix_level_ltrt;
    double lfe_mix_level;
};
