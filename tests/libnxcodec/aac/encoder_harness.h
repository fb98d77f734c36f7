// A zeroed AAC encoder context with the shared tables and the quantisation
// kernels set up, for the tests of the encoder's parts.
#pragma once

#include <memory>

#include "libnxcodec/aac/aacenc.h"
#include "libnxcodec/aac/tables.h"
#include "libnxutil/mem.h"

struct EncoderContext {
    // The allocator's alignment covers the context's aligned scratch.
    std::unique_ptr<KRAACEncContext, decltype(&nx_free)> s{
        static_cast<KRAACEncContext *>(nx_mallocz(sizeof(KRAACEncContext))), &nx_free};
    EncoderContext()
    {
        kr_aac_shared_tables_init_once();
        kr_aac_pow43_init();
        kr_aac_enc_dsp_setup(&s->enc_dsp);
    }
    KRAACEncContext *operator->() const { return s.get(); }
    KRAACEncContext *get() const { return s.get(); }
};
