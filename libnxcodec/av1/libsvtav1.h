// The "libsvtav1" AV1 encoder: its codec table and callbacks.
#pragma once

#include <cstdint>
#include <mutex>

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

// The library's log level (-1 to 4) for one of ours.
int kr_svtav1_log_level(int level);
// Sets the library's log level from ours before a handle is made; the
// returned lock is held until the handle has been made.
std::unique_lock<std::mutex> kr_svtav1_log_level_follow(void);
