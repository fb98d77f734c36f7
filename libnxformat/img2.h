// The image codec that an image-sequence file name stands for, and the
// image-sequence muxer's callbacks.
#pragma once

#include "libnxcodec/codec_id.h"

struct NXFormatContext;
struct NXOutputFormat;
struct NXPacket;

extern const NXOutputFormat kr_image2_muxer;

// The codec of the file name's extension (ASCII case ignored), or none.
NXCodecID kr_guess_image2_codec(const char *filename);
// 1 for a codec of the extension table; others only below normal compliance.
int kr_img2_query_codec(NXCodecID id, int std_compliance);

int kr_img2_write_header(NXFormatContext *s);
int kr_img2_write_packet(NXFormatContext *s, NXPacket *pkt);
