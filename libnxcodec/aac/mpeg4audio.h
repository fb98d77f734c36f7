// The MPEG-4 AudioSpecificConfig (ISO/IEC 14496-3): the decoder
// configuration of AAC and related audio codecs.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"

// Audio object types used by name.
enum KRAudioObjectType {
    KR_AOT_NULL = 0,
    KR_AOT_AAC_MAIN = 1,
    KR_AOT_AAC_LC = 2,
    KR_AOT_SBR = 5,
    KR_AOT_ER_BSAC = 22,
    KR_AOT_PS = 29,
    KR_AOT_ALS = 36,
};

struct KRMPEG4AudioConfig {
    int object_type;
    int sampling_index;
    int sample_rate;
    int chan_config;
    int sbr; // -1 not signalled, 0 absent, 1 present
    int ext_object_type;
    int ext_sampling_index;
    int ext_sample_rate;
    int ext_chan_config;
    int channels;
    int ps; // -1 not signalled, 0 absent, 1 present
    int frame_length_short;
};

// By sampling index; 0 for the reserved indices 13 to 15.
extern const int kr_mpeg4audio_sample_rates[16];
// By channel configuration 0 to 14.
extern const uint8_t kr_mpeg4audio_channels[15];

// Returns the bit offset of the codec-specific configuration from the
// reader's start position, or NXERROR_INVALIDDATA.
int kr_mpeg4audio_get_config_bits(KRMPEG4AudioConfig *c, KRBitReader *gb, int sync_extension,
                                  void *logctx);
// The same over size bytes (followed by the usual input padding).
int kr_mpeg4audio_get_config(KRMPEG4AudioConfig *c, const uint8_t *buf, int size,
                             int sync_extension, void *logctx);
