// The image codec that an image-sequence file name stands for.
#pragma once

#include "libnxcodec/codec_id.h"

// The codec of the file name's extension (ASCII case ignored), or none.
NXCodecID kr_guess_image2_codec(const char *filename);
