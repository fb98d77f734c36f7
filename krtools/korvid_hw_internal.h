// How the hardware device registry makes device contexts. The utility
// library's constructors are the default; tests put their own in place
// because this build has no device type that can create a context.
#pragma once

#include "libnxutil/hwcontext.h"

struct HWDeviceConstructors {
    int (*create)(NXBufferRef **device_ref, NXHWDeviceType type, const char *device,
                  NXDictionary *opts, int flags);
    int (*derive)(NXBufferRef **dst_ref, NXHWDeviceType type, NXBufferRef *src_ref, int flags);
};

extern HWDeviceConstructors hw_device_constructors;
