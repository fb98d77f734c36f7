// H.264 slice execution: one slice's macroblock loop and the row hand-off.
#pragma once

#include "libnxcodec/h264/h264dec.h"

// Decodes the macroblocks of one queued slice (arg: its KRH264SliceContext);
// the shape of an execute job. 0 or a negative error.
int kr_h264_decode_slice_mbs(NXCodecContext *avctx, void *arg);
// After a finished macroblock row: the band callback and frame-thread
// progress.
void kr_h264_finish_mb_row(KRH264Context *h, KRH264SliceContext *sl);
