// The registered bitstream filters, in lookup and listing order.
#include <cstdint>
#include <cstring>

#include "libnxcodec/bsf.h"

// Keeps the filters in a null-terminated table walked through a cursor the caller holds; lookup by
// name uses the same walk, so it sees the same filters in the same order.
extern const NXBitStreamFilter kr_aac_adtstoasc_bsf;
extern const NXBitStreamFilter kr_vp9_superframe_bsf;

namespace {

const NXBitStreamFilter *const bitstream_filters[] = {
    &kr_aac_adtstoasc_bsf,
    &kr_vp9_superframe_bsf,
    nullptr,
};

} // namespace

const NXBitStreamFilter *nx_bsf_iterate(void **opaque)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const NXBitStreamFilter *f = bitstream_filters[i];
    // The cursor stays on the terminator, so a call after the end returns null again.
    if (f)
        *opaque = reinterpret_cast<void *>(i + 1);
    return f;
}

const NXBitStreamFilter *nx_bsf_find_by_name(const char *name)
{
    if (!name)
        return nullptr;
    void *opaque = nullptr;
    const NXBitStreamFilter *f;
    while ((f = nx_bsf_iterate(&opaque)))
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}
