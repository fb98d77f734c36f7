// Whether a video picture is a key frame by its own bytes, for containers
// whose key flag says more than the picture (a Matroska BlockGroup without
// ReferenceBlock is a key frame by the format's rules, yet matroskamux
// writes every picture so).
#pragma once

#include <cstdint>

#include "libnxcodec/codec_par.h"

enum class KRPictureKey {
    unknown, // the codec or the bytes do not tell
    key,
    not_key,
};

// What the picture (data, size bytes, as stored in the container) of
// par's stream says of itself: VP8 and VP9 by their frame type, H.264 and
// HEVC stored with length prefixes by their NAL unit types; an H.264
// picture whose slices are intra though not IDR is left unknown, since an
// open GOP may start there.
KRPictureKey kr_video_picture_key(const NXCodecParameters *par, const uint8_t *data, int size);
