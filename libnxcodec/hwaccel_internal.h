// Hardware acceleration tables and the hooks the framework calls around
// format choice and buffer requests. This build has no acceleration, but
// the hooks keep their checks so that one can be added.
#pragma once

#include "libnxcodec/nxcodec.h"
#include "libnxutil/buffer.h"
#include "libnxutil/hwcontext.h"

// Capability bit of KRHWAccel::capabilities.
#define KR_HWACCEL_CAP_EXPERIMENTAL 0x0200

struct KRHWAccel {
    const char *name;
    NXMediaType type;
    NXCodecID id;
    NXPixelFormat pix_fmt;
    int capabilities;
    int frame_priv_data_size;  // per-frame private data, 0 for none
    int priv_data_size;        // stored in KRCodecInternal::hwaccel_priv_data
    int (*alloc_frame)(NXCodecContext *ctx, NXFrame *frame);
    int (*frame_params)(NXCodecContext *ctx, NXBufferRef *hw_frames_ctx);
    int (*init)(NXCodecContext *ctx);
    int (*uninit)(NXCodecContext *ctx);
    void (*free_frame_priv)(void *hwctx, void *data);
};

void kr_hwaccel_uninit(NXCodecContext *ctx);
int kr_hwaccel_picture_private_alloc(NXCodecContext *ctx, void **hwaccel_picture_private);
int kr_hwaccel_check_device(NXCodecContext *ctx, NXHWDeviceType dev_type);
int kr_hwaccel_frames_params(NXCodecContext *ctx, NXBufferRef *device_ref,
                             NXPixelFormat hw_pix_fmt, NXBufferRef **out_frames_ref);
