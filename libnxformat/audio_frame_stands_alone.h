// Whether an audio frame decodes with no earlier frame of its stream, and
// so is a key frame whatever key flag its writer gave it.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_par.h"

// True for a frame of par's stream that decodes on its own. data (size
// bytes) is the frame; without it (null) the answer holds for every frame
// of the stream whatever their contents, and is false for the codecs whose
// frames differ.
bool kr_audio_frame_stands_alone(const NXCodecParameters *par, const uint8_t *data, int size);
