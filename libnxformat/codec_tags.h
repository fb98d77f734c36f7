// Codec-tag tables: lookups between codec ids and the four-character codes
// or numbers that containers store; codec extradata allocation; PCM codec
// ids from sample properties.
#pragma once

#include "libnxcodec/codec_par.h"
#include "libnxformat/nxformat.h"

// The tag of the table's first row for the codec, or 0.
unsigned int kr_codec_get_tag(const NXCodecTag *tags, NXCodecID id);
// The codec of the first row with exactly this tag, else of the first row
// whose tag matches with ASCII case ignored, else none.
NXCodecID kr_codec_get_id(const NXCodecTag *tags, unsigned int tag);

// Replaces the extradata by size uninitialised bytes followed by zeroed
// padding.
int kr_alloc_extradata(NXCodecParameters *par, int size);

// bps 1 to 64; sflags has bit (bytes - 1) set for signed samples.
NXCodecID kr_get_pcm_codec_id(int bps, int flt, int be, int sflags);
