// Coded-bitstream units: a fragment of a coded bitstream (an access unit or
// extradata) split into typed units, each decomposable into codec-specific
// content through a registry of codec types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/codec_id.h"
#include "libnxutil/buffer.h"

struct KRCodedBitstreamUnit {
    uint32_t type;            // codec-specific unit type
    uint8_t *data;
    size_t data_size;
    size_t data_bit_padding;  // unused bits at the end of the last byte
    NXBufferRef *data_ref;    // keeps data alive, or null
    void *content;            // decomposed content, or null
    void *content_ref;        // reference-counted object keeping content alive, or null
};

// Embedded by value in its owner; zero-filled it is a valid empty fragment.
struct KRCodedBitstreamFragment {
    uint8_t *data;
    size_t data_size;
    size_t data_bit_padding;
    NXBufferRef *data_ref;
    int nb_units;
    int nb_units_allocated;
    KRCodedBitstreamUnit *units; // owned by the fragment
};

// A per-codec context, created by the registry of codec types.
struct KRCodedBitstreamContext;

// Creates a context for the codec; -22 when the registry has no type for it
// (*ctx is then left unchanged).
int kr_cbs_init(KRCodedBitstreamContext **ctx, NXCodecID codec_id, void *log_ctx);

// Closes the context in *ctx and clears the place; an empty place is a no-op.
void kr_cbs_close(KRCodedBitstreamContext **ctx);

// Drops every unit's data and content and the fragment's own data; the units
// array is kept for reuse.
void kr_cbs_fragment_reset(KRCodedBitstreamFragment *frag);

// Resets the fragment and frees its units array; safe to call twice.
void kr_cbs_fragment_free(KRCodedBitstreamFragment *frag);
