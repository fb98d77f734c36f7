// Steps of the encode stage below its thread loop, shared with its tests.
#pragma once

#include "krtools/korvid.h"

// What the encoder thread does with one received frame: a subtitle, or a
// video or audio frame after the recording-time check, key-frame forcing
// and the channel-count check. 0, NXERROR_EOF to finish, or an error.
int encode_stage_process_frame(OutputStream *ost, NXFrame *frame, NXPacket *pkt);
