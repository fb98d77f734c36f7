// Hardware device and frames contexts. This build compiles in no device
// type: the names are known (for parsing and messages) but no device, and
// therefore no frames context, can be created.
#pragma once

#include <cstdint>

#include "libnxutil/buffer.h"
#include "libnxutil/log.h"

struct NXDictionary;
struct NXFrame;

// The values double as indexes into the name table in hwcontext.cpp, so a new type needs an entry
// there at the same position.
enum NXHWDeviceType : int {
    NX_HWDEVICE_TYPE_NONE,
    NX_HWDEVICE_TYPE_VDPAU,
    NX_HWDEVICE_TYPE_CUDA,
    NX_HWDEVICE_TYPE_VAAPI,
    NX_HWDEVICE_TYPE_DXVA2,
    NX_HWDEVICE_TYPE_QSV,
    NX_HWDEVICE_TYPE_VIDEOTOOLBOX,
    NX_HWDEVICE_TYPE_D3D11VA,
    NX_HWDEVICE_TYPE_DRM,
    NX_HWDEVICE_TYPE_OPENCL,
    NX_HWDEVICE_TYPE_MEDIACODEC,
    NX_HWDEVICE_TYPE_VULKAN,
    NX_HWDEVICE_TYPE_D3D12VA,
    NX_HWDEVICE_TYPE_AMF,
    NX_HWDEVICE_TYPE_OHCODEC,
};

struct NXHWDeviceContext {
    const NXClass *nx_class;
    NXHWDeviceType type;
    void *hwctx;
    void (*free)(NXHWDeviceContext *ctx);
    void *user_opaque;
};

struct NXBufferPool;

struct NXHWFramesContext {
    const NXClass *nx_class;
    NXBufferRef *device_ref;
    NXHWDeviceContext *device_ctx;
    void *hwctx;
    void (*free)(NXHWFramesContext *ctx);
    void *user_opaque;
    NXBufferPool *pool;
    int initial_pool_size;
    int format;
    int sw_format;
    int width, height;
};

// The two format lists are separate allocations owned by the record. Release it with
// nx_hwframe_constraints_free, since a plain free would leak both.
struct NXHWFramesConstraints {
    int *valid_hw_formats;
    int *valid_sw_formats;
    int min_width, min_height;
    int max_width, max_height;
};

enum NXHWFrameTransferDirection {
    NX_HWFRAME_TRANSFER_DIRECTION_FROM,
    NX_HWFRAME_TRANSFER_DIRECTION_TO,
};

// One bit each, so they combine with OR: READ | WRITE is 3, and adding DIRECT gives 11.
#define NX_HWFRAME_MAP_READ      (1 << 0)
#define NX_HWFRAME_MAP_WRITE     (1 << 1)
#define NX_HWFRAME_MAP_OVERWRITE (1 << 2)
#define NX_HWFRAME_MAP_DIRECT    (1 << 3)

// The match is exact and case-sensitive: "vaapi" gives NX_HWDEVICE_TYPE_VAAPI, while "VAAPI" or a
// null name gives NX_HWDEVICE_TYPE_NONE.
NXHWDeviceType nx_hwdevice_find_type_by_name(const char *name);
// Null for NX_HWDEVICE_TYPE_NONE and for values outside the enum, so test the result before
// printing it. The string is static and must not be freed.
const char *nx_hwdevice_get_type_name(NXHWDeviceType type);
// The result does not depend on prev, so a loop that stops on NX_HWDEVICE_TYPE_NONE runs zero
// times.
NXHWDeviceType nx_hwdevice_iterate_types(NXHWDeviceType prev);
NXBufferRef *nx_hwdevice_ctx_alloc(NXHWDeviceType type);
int nx_hwdevice_ctx_init(NXBufferRef *ref);
// The old value of *device_ctx is overwritten without being released, so pass a pointer that holds
// no reference.
int nx_hwdevice_ctx_create(NXBufferRef **device_ctx, NXHWDeviceType type, const char *device,
                           NXDictionary *opts, int flags);
int nx_hwdevice_ctx_create_derived(NXBufferRef **dst_ctx, NXHWDeviceType type,
                                   NXBufferRef *src_ctx, int flags);
int kr_hwdevice_ctx_create_derived_opts(NXBufferRef **dst_ctx, NXHWDeviceType type,
                                        NXBufferRef *src_ctx, NXDictionary *options,
                                        int flags);
void *nx_hwdevice_hwconfig_alloc(NXBufferRef *device_ctx);
NXHWFramesConstraints *nx_hwdevice_get_hwframe_constraints(NXBufferRef *ref,
                                                           const void *hwconfig);
// The constraints argument must not be null, but the pointer it refers to may be.
void nx_hwframe_constraints_free(NXHWFramesConstraints **constraints);
NXBufferRef *nx_hwframe_ctx_alloc(NXBufferRef *device_ctx);
int nx_hwframe_ctx_init(NXBufferRef *ref);
int nx_hwframe_get_buffer(NXBufferRef *hwframe_ctx, NXFrame *frame, int flags);
int nx_hwframe_transfer_get_formats(NXBufferRef *hwframe_ctx, NXHWFrameTransferDirection dir,
                                    int **formats, int flags);
// Reads dst first, and src too when dst->buf[0] is null, so pass real frames even though no data
// is moved.
int nx_hwframe_transfer_data(NXFrame *dst, const NXFrame *src, int flags);
int nx_hwframe_map(NXFrame *dst, const NXFrame *src, int flags);
int nx_hwframe_ctx_create_derived(NXBufferRef **derived_frame_ctx, int format,
                                  NXBufferRef *derived_device_ctx,
                                  NXBufferRef *source_frame_ctx, int flags);
