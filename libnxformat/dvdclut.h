// DVD subtitle colour lookup tables: YCrCb to RGB, and their text form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/codec_par.h"

#define KR_DVDCLUT_CLUT_LEN 16
#define KR_DVDCLUT_CLUT_SIZE (KR_DVDCLUT_CLUT_LEN * sizeof(uint32_t))

int kr_dvdclut_yuv_to_rgb(uint32_t *clut, size_t clut_size);
int kr_dvdclut_palette_to_text(const uint32_t *clut, size_t clut_size, NXCodecParameters *par);
