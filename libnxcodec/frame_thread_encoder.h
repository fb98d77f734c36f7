// Frame-threaded encoding of encoders whose frames are independent: a ring
// of tasks, worker threads with their own opened encoder contexts, and the
// packets handed back in frame order.
#pragma once

struct NXCodecContext;
struct NXFrame;
struct NXPacket;

// 0 also when frame threading is not used; a negative error code.
int kr_frame_thread_encoder_init(NXCodecContext *ctx);
void kr_frame_thread_encoder_free(NXCodecContext *ctx);
// Submits the frame (taking its references) and returns the packet of the
// oldest task when one is due; without a frame it waits for that packet.
int kr_frame_thread_encode(NXCodecContext *ctx, NXPacket *pkt, NXFrame *frame,
                           int *got_packet);
// Thread body of a worker (arg: its codec context).
void *kr_frame_encoder_worker(void *arg);
