// The "libsvtav1" AV1 encoder: its codec table and callbacks.
#pragma once

#include <cstdint>

struct KRCodec;
struct NXCodecContext;
struct NXPacket;

extern const KRCodec kr_libsvtav1_encoder;

int kr_svtav1_init(NXCodecContext *avctx);
int kr_svtav1_receive_packet(NXCodecContext *avctx, NXPacket *pkt);
int kr_svtav1_close(NXCodecContext *avctx);
// Logs the message with the library's description of err and returns the
// matching error code.
int kr_svtav1_print_error(void *log_ctx, uint32_t err, const char *error_string);
