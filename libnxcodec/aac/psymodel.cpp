/*
 * Prepares the context through which an encoder reaches its psychoacoustic model, releases it, and
 * maps a channel to its group. Set-up hands consecutive slots of one shared channel array to the
 * groups, then lets the model initialise itself on the finished context. The groups only point
 * into that array, so both are released together, after the model's own clean-up has run.
 */
#include "libnxcodec/aac/psymodel.h"

#include <cstring>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

int kr_psy_init(KRPsyContext *ctx, NXCodecContext *avctx, int num_lens, const uint8_t **bands,
                const int *num_bands, int num_groups, const uint8_t *group_map)
{
    const int channels = avctx->ch_layout.nb_channels;
    ctx->avctx = avctx;
    ctx->ch = static_cast<KRPsyChannel *>(
        nx_calloc(size_t(channels) * 2, sizeof(KRPsyChannel)));
    ctx->group = static_cast<KRPsyChannelGroup *>(
        nx_calloc(size_t(num_groups), sizeof(KRPsyChannelGroup)));
    ctx->bands = static_cast<uint8_t **>(nx_malloc_array(size_t(num_lens), sizeof(*ctx->bands)));
    ctx->num_bands =
        static_cast<int32_t *>(nx_malloc_array(size_t(num_lens), sizeof(*ctx->num_bands)));
    ctx->cutoff = avctx->cutoff;
    if (!ctx->ch || !ctx->group || !ctx->bands || !ctx->num_bands) {
        kr_psy_end(ctx);
        return NXERROR(ENOMEM);
    }
    for (int i = 0; i < num_lens; i++) {
        // Only the pointer is stored, so the caller's band tables must outlive the context; the
        // band counts are copied.
        ctx->bands[i] = const_cast<uint8_t *>(bands[i]);
        ctx->num_bands[i] = num_bands[i];
    }
    ctx->num_groups = num_groups;
    int slot = 0;
    for (int i = 0; i < num_groups; i++) {
        KRPsyChannelGroup *g = &ctx->group[i];
        // The map holds channels minus one: an entry of 1 gives 2 channels and up to 4 slots.
        g->num_ch = uint8_t(group_map[i] + 1);
        // Two slots per channel; never past the 2 * channels allocated.
        for (int j = 0; j < 2 * g->num_ch && slot < 2 * channels; j++)
            g->ch[j] = &ctx->ch[slot++];
    }
    if (avctx->codec_id == NX_CODEC_ID_AAC)
        ctx->model = &kr_psy_model;
    if (ctx->model && ctx->model->init)
        return ctx->model->init(ctx);
    return 0;
}

void kr_psy_end(KRPsyContext *ctx)
{
    if (ctx->model && ctx->model->end)
        ctx->model->end(ctx);
    nx_freep(&ctx->bands);
    nx_freep(&ctx->num_bands);
    nx_freep(&ctx->group);
    nx_freep(&ctx->ch);
}

KRPsyChannelGroup *kr_psy_find_group(KRPsyContext *ctx, int channel)
{
    int ch = 0, i = 0;
    // The last group is never tested, so it also catches larger channel numbers. With groups of 1
    // and 2 channels, channel 2 fails 2 < 1 and lands in group 1.
    while (i < ctx->num_groups - 1) {
        ch += ctx->group[i].num_ch;
        if (channel < ch)
            break;
        i++;
    }
    return &ctx->group[i];
}
