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

// True for a frame of par's stream (data, size bytes) that does not stand
// alone but on which a decoder can start, the state the frames before it
// would have built starting empty: any frame of AAC Main, LTP and LD
// (their prediction from earlier frames), a USAC frame whose independency
// flag is set though the AudioPreRoll its configuration makes room for is
// not there. Such a frame is where a stream whose frames never stand alone
// can start.
bool kr_audio_frame_may_start(const NXCodecParameters *par, const uint8_t *data, int size);
