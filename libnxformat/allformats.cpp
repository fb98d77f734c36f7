// The registered muxers and demuxers, followed by the device lists that the
// device library installs.
#include <cstdint>

#include "libnxformat/internal.h"
#include "libnxformat/mov.h"
#include "libnxformat/movenc.h"

const NXOutputFormat *const kr_muxer_list[] = {
    &kr_mov_muxer,
    &kr_mp4_muxer,
    nullptr,
};

const NXInputFormat *const kr_demuxer_list[] = {
    &kr_mov_demuxer,
    nullptr,
};

namespace {

const NXOutputFormat *const *outdev_list = nullptr;
const NXInputFormat *const *indev_list = nullptr;

template <typename T> size_t list_size(const T *const *list)
{
    size_t n = 0;
    while (list && list[n])
        n++;
    return n;
}

// Walks the built-in list and then the device list, keeping the position in *opaque as an integer,
// so a caller starts with a null *opaque. With two built-in entries, position 2 maps to
// devices[0].
template <typename T>
const T *iterate(const T *const *builtin, const T *const *devices, void **opaque)
{
    const size_t size = list_size(builtin);
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const T *f = nullptr;
    if (i < size)
        f = builtin[i];
    else if (devices)
        f = devices[i - size];
    // The position stays put at the end of the lists, so further calls do not read past the null
    // terminator.
    if (f)
        *opaque = reinterpret_cast<void *>(i + 1);
    return f;
}

} // namespace

const NXOutputFormat *nx_muxer_iterate(void **opaque)
{
    return iterate(kr_muxer_list, outdev_list, opaque);
}

const NXInputFormat *nx_demuxer_iterate(void **opaque)
{
    return iterate(kr_demuxer_list, indev_list, opaque);
}

// Keeps only the pointers, so both arrays must end in null and outlive the iteration.
void kr_format_register_devices(const NXOutputFormat *const *output_devices,
                                const NXInputFormat *const *input_devices)
{
    outdev_list = output_devices;
    indev_list = input_devices;
}
