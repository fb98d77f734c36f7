/*
 * Answers the hardware-context interface for a build with no device types. Names convert to and
 * from type values through one table, while the creation calls return null or an error code. Calls
 * that hand back a context through a pointer clear it first, so a caller sees null beside the
 * error. The one routine with cleanup work frees a constraints record and its two lists.
 */
#include "libnxutil/hwcontext.h"

#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// Indexed by NXHWDeviceType, so the order must follow the enum: slot 2 is "cuda" because
// NX_HWDEVICE_TYPE_CUDA is 2.
constexpr const char *kTypeNames[] = {
    nullptr, "vdpau", "cuda", "vaapi", "dxva2", "qsv", "videotoolbox", "d3d11va",
    "drm", "opencl", "mediacodec", "vulkan", "d3d12va", "amf", "ohcodec",
};

}  // namespace

NXHWDeviceType nx_hwdevice_find_type_by_name(const char *name)
{
    // Starts at 1 because slot 0 holds a null pointer, which strcmp must not be given.
    for (size_t i = 1; i < NX_ARRAY_ELEMS(kTypeNames); i++)
        if (name && !strcmp(kTypeNames[i], name))
            return static_cast<NXHWDeviceType>(i);
    return NX_HWDEVICE_TYPE_NONE;
}

const char *nx_hwdevice_get_type_name(NXHWDeviceType type)
{
    // The first test drops 0 and negative values, the second drops 15 and above.
    if (type > NX_HWDEVICE_TYPE_NONE && static_cast<size_t>(type) < NX_ARRAY_ELEMS(kTypeNames))
        return kTypeNames[type];
    return nullptr;
}

// No device type is compiled in: iteration ends at once, and every way of
// obtaining a device fails, so no frames context can exist.
NXHWDeviceType nx_hwdevice_iterate_types(NXHWDeviceType) { return NX_HWDEVICE_TYPE_NONE; }

NXBufferRef *nx_hwdevice_ctx_alloc(NXHWDeviceType) { return nullptr; }

int nx_hwdevice_ctx_init(NXBufferRef *) { return 0; }

int nx_hwdevice_ctx_create(NXBufferRef **pdevice_ref, NXHWDeviceType, const char *,
                           NXDictionary *, int)
{
    *pdevice_ref = nullptr;
    return NXERROR(ENOMEM);
}

int kr_hwdevice_ctx_create_derived_opts(NXBufferRef **dst_ref_ptr, NXHWDeviceType, NXBufferRef *,
                                        NXDictionary *, int)
{
    *dst_ref_ptr = nullptr;
    return NXERROR(ENOMEM);
}

int nx_hwdevice_ctx_create_derived(NXBufferRef **dst_ref_ptr, NXHWDeviceType type,
                                   NXBufferRef *src_ref, int flags)
{
    // Null options make this the same call as the longer form, so both clear the output and return
    // the same error.
    return kr_hwdevice_ctx_create_derived_opts(dst_ref_ptr, type, src_ref, nullptr, flags);
}

void *nx_hwdevice_hwconfig_alloc(NXBufferRef *) { return nullptr; }

NXHWFramesConstraints *nx_hwdevice_get_hwframe_constraints(NXBufferRef *, const void *)
{
    return nullptr;
}

void nx_hwframe_constraints_free(NXHWFramesConstraints **constraints)
{
    if (*constraints) {
        // Both lists belong to the record, so they go first, while their addresses can still be
        // read from it.
        nx_freep(&(*constraints)->valid_hw_formats);
        nx_freep(&(*constraints)->valid_sw_formats);
    }
    nx_freep(constraints);
}

NXBufferRef *nx_hwframe_ctx_alloc(NXBufferRef *) { return nullptr; }

int nx_hwframe_ctx_init(NXBufferRef *) { return NXERROR(ENOSYS); }

int nx_hwframe_get_buffer(NXBufferRef *, NXFrame *, int) { return NXERROR(ENOSYS); }

int nx_hwframe_transfer_get_formats(NXBufferRef *, NXHWFrameTransferDirection, int **, int)
{
    return NXERROR(ENOSYS);
}

int nx_hwframe_transfer_data(NXFrame *dst, const NXFrame *src, int)
{
    // Without buffers in dst, src must carry a frames context, or the arguments are invalid. Any
    // other call is answered as not supported.
    if (!dst->buf[0] && !src->hw_frames_ctx)
        return NXERROR(EINVAL);
    return NXERROR(ENOSYS);
}

int nx_hwframe_map(NXFrame *, const NXFrame *, int) { return NXERROR(ENOSYS); }

int nx_hwframe_ctx_create_derived(NXBufferRef **derived_frame_ctx, int, NXBufferRef *,
                                  NXBufferRef *, int)
{
    *derived_frame_ctx = nullptr;
    return NXERROR(ENOSYS);
}
