// Motion-compensated prediction of one macroblock from one reference
// picture, by the rules of the MPEG-1/2 family (output format 0) or of the
// H.263 family (every other format, with overlapped blocks and quarter
// samples).
#pragma once

#include <cstdint>

#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/dsp/qpeldsp.h"

struct KRMPVContext;

// dir 0 forward, 1 backward; ref_picture the reference's three planes;
// pix_op rows of a half-pel table [16, 8, 4, 2 wide][position]; qpix_op
// [16x16, 8x8][position] (read only for quarter-sample vectors).
void kr_mpv_motion_compensate(KRMPVContext *s, uint8_t *dest_y, uint8_t *dest_cb,
                              uint8_t *dest_cr, int dir, uint8_t *const *ref_picture,
                              const KRHpelFunc (*pix_op)[4], const KRQpelFunc (*qpix_op)[16]);
