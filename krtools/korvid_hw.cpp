// The process-wide registry of named hardware devices: created from
// -init_hw_device specifications or on demand for decoders, looked up by
// name or type, and freed once every thread has been joined.
#include <cstdio>
#include <cstring>
#include <memory>

#include "krtools/korvid.h"
#include "krtools/korvid_hw_internal.h"
#include "krtools/korvid_opt.h"
#include "libnxutil/scoped.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

// Both ways of making a device context go through this variable at the time of the call, so a
// replacement put in place here affects later creations and leaves registered devices alone.
// create serves plain specifications and devices made on demand; derive serves the "type@name"
// form, which builds on a device already in the registry.
HWDeviceConstructors hw_device_constructors = {
    .create = nx_hwdevice_ctx_create,
    .derive = nx_hwdevice_ctx_create_derived,
};

namespace {

// Written only on the main thread before the pipeline starts.
HWDevice **hw_devices;
// Raised only once a new entry is filled in, so a loop up to this count does not meet a half-built
// device.
int nb_hw_devices;


// Takes over name and device_ref in every case. The registry is left as it
// was when it cannot grow.
int registry_append(char *name, int type, NXBufferRef *device_ref, HWDevice **out)
{
    NxString name_guard(name);
    // A failed reallocation leaves the old array valid, hence the separate pointer. Once grown,
    // the new array is kept even if allocating the device then fails: the count is unchanged and
    // the extra slot is simply not used.
    HWDevice **grown = static_cast<HWDevice **>(
        nx_realloc_array(hw_devices, nb_hw_devices + 1, sizeof(*hw_devices)));
    if (grown)
        hw_devices = grown;
    HWDevice *dev = grown ? static_cast<HWDevice *>(nx_mallocz(sizeof(*dev))) : nullptr;
    if (!dev) {
        nx_buffer_unref(&device_ref);
        return NXERROR(ENOMEM);
    }
    // Nothing can fail from here on, so the device takes ownership. Without the release the guard
    // would free the name on return, and hw_registry_free_all would free it again.
    dev->name = name_guard.release();
    dev->type = type;
    dev->device_ref = device_ref;
    hw_devices[nb_hw_devices++] = dev;
    if (out)
        *out = dev;
    return 0;
}

// Creates the device described after the type (and name) part of spec,
// from p on; reason gets a syntax complaint.
int create_from_rest(NXHWDeviceType type, const char *p, NXBufferRef **ref, const char **reason)
{
    if (!*p)
        return hw_device_constructors.create(ref, type, nullptr, nullptr, 0);

    // With ":card,a=1,b=2" the device is "card" and the options text "a=1,b=2". With ",a=1", and
    // also with ":,a=1", no device string is made and the constructor gets null for it.
    if (*p == ':' || *p == ',') {
        NxString device;
        NxDictPtr opts;
        const char *opts_text = nullptr;
        if (*p == ':') {
            p++;
            const char *comma = strchr(p, ',');
            const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
            if (len) {
                device.reset(nx_strndup(p, len));
                if (!device)
                    return NXERROR(ENOMEM);
            }
            if (comma)
                opts_text = comma + 1;
        } else {
            opts_text = p + 1;
        }
        if (opts_text) {
            NXDictionary *d = nullptr;
            const int ret = nx_dict_parse_string(&d, opts_text, "=", ",", 0);
            // Handed to the guard before the result is checked, so whatever the parser left in d
            // is freed on the error path too.
            opts.reset(d);
            if (ret < 0) {
                *reason = "failed to parse options";
                return NXERROR(EINVAL);
            }
        }
        // Both guards free their contents when this returns, so a constructor that wants to keep
        // the device string or an option has to copy it.
        return hw_device_constructors.create(ref, type, device.get(), opts.get(), 0);
    }

    if (*p == '@') {
        // Everything after '@' is taken as the source's name, commas included. The source must be
        // registered already, so its own specification has to be processed first.
        HWDevice *src = hw_registry_find_name(p + 1);
        if (!src) {
            *reason = "invalid source device name";
            return NXERROR(EINVAL);
        }
        return hw_device_constructors.derive(ref, type, src->device_ref, 0);
    }

    *reason = "parse error";
    return NXERROR(EINVAL);
}

} // namespace

// Null covers both "none of this type" and "more than one"; the result alone does not tell them
// apart.
HWDevice *hw_registry_find_type(int type)
{
    HWDevice *found = nullptr;
    for (int i = 0; i < nb_hw_devices; i++) {
        if (hw_devices[i]->type != type)
            continue;
        // Two of a kind: the caller cannot know which one was meant.
        if (found)
            return nullptr;
        found = hw_devices[i];
    }
    return found;
}

HWDevice *hw_registry_find_name(const char *name)
{
    for (int i = 0; i < nb_hw_devices; i++) {
        if (!strcmp(hw_devices[i]->name, name))
            return hw_devices[i];
    }
    return nullptr;
}

// Tries the type's name with 0 to 999 appended and returns the first one not registered: with 0
// and 2 taken, the result ends in 1. The caller owns the string. Null stands for an unknown type,
// no memory, or no free number.
char *hw_registry_make_name(int type)
{
    const char *type_name = nx_hwdevice_get_type_name(static_cast<NXHWDeviceType>(type));
    if (!type_name)
        return nullptr;
    for (int index = 0; index < 1000; index++) {
        char *name = nx_asprintf("%s%d", type_name, index);
        if (!name)
            return nullptr;
        if (!hw_registry_find_name(name))
            return name;
        nx_free(name);
    }
    return nullptr;
}

// Cuts "type=gpu:card,a=1" from the left: k stops at '=', n covers "gpu", and create_from_rest
// receives ":card,a=1". Each step runs only while ret is not negative, so a failure falls through
// to the shared reporting at the end.
int hw_registry_create_from_spec(const char *spec, HWDevice **dev)
{
    const char *reason = nullptr;
    NXBufferRef *ref = nullptr;
    NxString name;
    // A type name never holds a comma, so "type,key=value" ends it there.
    const size_t k = strcspn(spec, ":=@,");
    int ret = 0;

    NxString type_name(nx_strndup(spec, k));
    NXHWDeviceType type = NX_HWDEVICE_TYPE_NONE;
    if (!type_name) {
        ret = NXERROR(ENOMEM);
    } else {
        type = nx_hwdevice_find_type_by_name(type_name.get());
        if (type == NX_HWDEVICE_TYPE_NONE) {
            reason = "unknown device type";
            ret = NXERROR(EINVAL);
        }
    }

    const char *p = spec + k;
    if (ret >= 0 && *p == '=') {
        const size_t n = strcspn(p + 1, ":@,");
        name.reset(nx_strndup(p + 1, n));
        if (!name) {
            ret = NXERROR(ENOMEM);
        } else if (hw_registry_find_name(name.get())) {
            reason = "named device already exists";
            ret = NXERROR(EINVAL);
        }
        p += 1 + n;
    } else if (ret >= 0) {
        name.reset(hw_registry_make_name(type));
        if (!name)
            ret = NXERROR(ENOMEM);
    }

    if (ret >= 0)
        ret = create_from_rest(type, p, &ref, &reason);
    // A reason marks a specification that is wrong in itself and is returned as EINVAL. Failures
    // without one, such as a constructor's error, keep their own code and are logged below.
    if (reason) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid device specification \"%s\": %s\n", spec, reason);
        nx_buffer_unref(&ref);
        return NXERROR(EINVAL);
    }
    // registry_append consumes the name and the reference even when it fails, so nothing is left
    // to free after it.
    if (ret >= 0)
        ret = registry_append(name.release(), type, ref, dev);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Device creation failed: %d.\n", ret);
        return ret;
    }
    return 0;
}

int hw_registry_create_default(int type, const char *device, HWDevice **dev)
{
    NxString name(hw_registry_make_name(type));
    if (!name)
        return NXERROR(ENOMEM);
    NXBufferRef *ref = nullptr;
    const int ret = hw_device_constructors.create(&ref, static_cast<NXHWDeviceType>(type), device,
                                                  nullptr, 0);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Device creation failed: %d.\n", ret);
        return ret;
    }
    return registry_append(name.release(), type, ref, dev);
}

// The returned reference is borrowed from the device. A caller that keeps it needs a reference of
// its own and must not drop this one.
NXBufferRef *hw_registry_filter_device(void)
{
    if (filter_hw_device)
        return filter_hw_device->device_ref;
    if (!nb_hw_devices)
        return nullptr;
    HWDevice *dev = hw_devices[nb_hw_devices - 1];
    if (nb_hw_devices > 1)
        nx_log(nullptr, NX_LOG_WARNING,
               "There are %d hardware devices. device %s of type %s is picked for filters by "
               "default. Set hardware device explicitly with the filter_hw_device option if "
               "device %s is not usable for filters.\n",
               nb_hw_devices, dev->name,
               nx_hwdevice_get_type_name(static_cast<NXHWDeviceType>(dev->type)), dev->name);
    return dev->device_ref;
}

// Drops the registry's reference to each context, then resets the array and the count, so a second
// call finds an empty registry and does nothing.
void hw_registry_free_all(void)
{
    for (int i = 0; i < nb_hw_devices; i++) {
        nx_freep(&hw_devices[i]->name);
        nx_buffer_unref(&hw_devices[i]->device_ref);
        nx_freep(&hw_devices[i]);
    }
    nx_freep(&hw_devices);
    nb_hw_devices = 0;
}
