// ReplayGain tags exported as stream side data.
#pragma once

#include <cstdint>

#include "libnxformat/nxformat.h"

int kr_replaygain_export(NXStream *st, NXDictionary *metadata);
// Gains in 1/100000 dB (INT32_MIN when absent), peaks in 1/100000 of full
// scale (0 when absent).
int kr_replaygain_export_raw(NXStream *st, int32_t tg, uint32_t tp, int32_t ag, uint32_t ap);
