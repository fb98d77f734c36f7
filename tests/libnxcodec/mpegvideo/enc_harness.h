// A video encoder core set up outside the codec framework: a codec context
// with the option defaults, a stand-in MJPEG-like codec and the core's
// private data with the encoder option defaults.
#pragma once

#include <cstring>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace mpv_harness {

inline const KRCodec *codec(NXCodecID id, int capabilities)
{
    static KRCodec table[4];
    static int used = 0;
    for (int i = 0; i < used; i++)
        if (table[i].p.id == id && table[i].p.capabilities == capabilities)
            return &table[i];
    KRCodec &c = table[used++ % 4];
    std::memset(&c, 0, sizeof(c));
    c.p.name = "core-test";
    c.p.type = NXMEDIA_TYPE_VIDEO;
    c.p.id = id;
    c.p.capabilities = capabilities;
    c.priv_data_size = sizeof(KRMPVMainEncContext);
    return &c;
}

struct Encoder {
    NXCodecContext *ctx = nullptr;
    KRMPVMainEncContext *m = nullptr;
    bool opened = false;
    // The framework's record of an open context: the core allocates its
    // own picture buffers through its frame pool.
    KRCodecInternal internal{};

    explicit Encoder(int width = 64, int height = 48, NXCodecID id = NX_CODEC_ID_MJPEG,
                     int capabilities = NX_CODEC_CAP_SLICE_THREADS)
    {
        ctx = nx_codec_context_alloc(nullptr);
        ctx->codec = codec(id, capabilities);
        ctx->codec_id = id;
        ctx->codec_type = NXMEDIA_TYPE_VIDEO;
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
        ctx->time_base = NXRational{1, 25};
        ctx->bit_rate = 200000;
        ctx->internal = &internal;
        m = static_cast<KRMPVMainEncContext *>(nx_mallocz(sizeof(KRMPVMainEncContext)));
        ctx->priv_data = m;
        // The encoder option defaults.
        m->lmin = 236;
        m->lmax = 3658;
        m->frame_skip_cmp = 13;
        m->rc_context.qsquish = 0;
        m->rc_context.qmod_amp = 0;
        m->rc_context.buffer_aggressivity = 1.0f;
        m->border_masking = 0;
        m->s.max_qcoeff = 1023;
        m->s.min_qcoeff = -1023;
    }
    int open()
    {
        opened = true;
        return kr_mpv_encode_init(ctx);
    }
    ~Encoder()
    {
        if (opened)
            kr_mpv_encode_end(ctx);
        nx_freep(&ctx->priv_data);
        nx_refstruct_unref(&internal.frame_pool);
        ctx->internal = nullptr;
        nx_codec_context_free(&ctx);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
};

} // namespace mpv_harness
