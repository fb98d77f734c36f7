#include "libnxformat/cbs.h"

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

int kr_cbs_init(KRCodedBitstreamContext **ctx, NXCodecID codec_id, void *log_ctx)
{
    // The registry of codec types is empty in this build: no codec can be
    // decomposed, so every request is refused and *ctx stays as it was.
    (void)ctx;
    (void)codec_id;
    (void)log_ctx;
    return NXERROR(EINVAL);
}

void kr_cbs_close(KRCodedBitstreamContext **ctx)
{
    if (!ctx || !*ctx)
        return;
    nx_freep(ctx);
}

void kr_cbs_fragment_reset(KRCodedBitstreamFragment *frag)
{
    for (int i = 0; i < frag->nb_units; i++) {
        KRCodedBitstreamUnit *unit = &frag->units[i];
        nx_refstruct_unref(&unit->content_ref);
        unit->content = nullptr;
        nx_buffer_unref(&unit->data_ref);
        unit->data = nullptr;
        unit->data_size = 0;
        unit->data_bit_padding = 0;
    }
    frag->nb_units = 0;
    nx_buffer_unref(&frag->data_ref);
    frag->data = nullptr;
    frag->data_size = 0;
    frag->data_bit_padding = 0;
}

void kr_cbs_fragment_free(KRCodedBitstreamFragment *frag)
{
    kr_cbs_fragment_reset(frag);
    nx_freep(&frag->units);
    frag->nb_units_allocated = 0;
}
