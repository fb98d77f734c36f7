// Internal to the utility library: the two constructors every fixed-size
// side-data payload record has.
#pragma once

#include <cstddef>
#include <cstring>

#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

// A zeroed record; *size (when given) is set only on success.
template <typename T> T *nx_side_data_record_alloc(size_t *size)
{
    T *rec = static_cast<T *>(nx_mallocz(sizeof(T)));
    if (rec && size)
        *size = sizeof(T);
    return rec;
}

// A zeroed record attached to the frame as the given type, or null.
template <typename T> T *nx_side_data_record_attach(NXFrame *frame, NXFrameSideDataType type)
{
    NXFrameSideData *sd = nx_frame_new_side_data(frame, type, sizeof(T));
    if (!sd)
        return nullptr;
    memset(sd->data, 0, sizeof(T));
    return reinterpret_cast<T *>(sd->data);
}
