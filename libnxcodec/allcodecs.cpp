// The registered codec list and the lookups over it.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/alac/alac.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/av1/libsvtav1.h"
#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegaudio/mpegaudiodec.h"
#include "libnxcodec/pcm/pcm.h"
#include "libnxcodec/prores/proresdec.h"

namespace {

// Every codec of the build, in lookup order: the first codec of an
// identifier wins. New codecs add their table here.
const KRCodec *const codec_list[] = {
    &kr_mjpeg_encoder,
    &kr_aac_encoder,
    &kr_libsvtav1_encoder,
    &kr_h264_decoder,
    &kr_hevc_decoder,
    &kr_prores_decoder,
    &kr_aac_decoder,
    &kr_alac_decoder,
    &kr_mp3_decoder,
    &kr_pcm_f32le_decoder,
    &kr_pcm_s16be_decoder,
    &kr_pcm_s16le_decoder,
    &kr_pcm_s24be_decoder,
    &kr_pcm_s24le_decoder,
    nullptr,
};

// Codecs that answer supported-configuration queries get their absent
// public lists filled from the answers, once, before anyone sees them.
void fill_supported_lists()
{
    for (const KRCodec *const *p = codec_list; *p; p++) {
        const KRCodec *c = *p;
        // Codecs without the query keep their public lists as they stand.
        if (!c->get_supported_config)
            continue;
        // The public part is filled in place, although the list exposes it as const. This is sound
        // as a one-time step because the public lookups wait on init_once before they hand out a
        // pointer.
        auto *pub = const_cast<NXCodec *>(&c->p);
        const void *out = nullptr;
        int num = 0;
        if (pub->type == NXMEDIA_TYPE_VIDEO) {
            // A list the codec already states is kept and not queried. A negative result leaves
            // the pointer null; the count in num is not used afterwards.
            if (!pub->pix_fmts &&
                c->get_supported_config(nullptr, pub, NX_CODEC_CONFIG_PIX_FORMAT, 0, &out,
                                        &num) >= 0)
                pub->pix_fmts = static_cast<const NXPixelFormat *>(out);
        } else if (pub->type == NXMEDIA_TYPE_AUDIO) {
            if (!pub->sample_fmts &&
                c->get_supported_config(nullptr, pub, NX_CODEC_CONFIG_SAMPLE_FORMAT, 0, &out,
                                        &num) >= 0)
                pub->sample_fmts = static_cast<const NXSampleFormat *>(out);
            // Reset before each further query, so that one which succeeds without setting out
            // can't inherit the previous list under the wrong type.
            out = nullptr;
            if (!pub->supported_samplerates &&
                c->get_supported_config(nullptr, pub, NX_CODEC_CONFIG_SAMPLE_RATE, 0, &out,
                                        &num) >= 0)
                pub->supported_samplerates = static_cast<const int *>(out);
            out = nullptr;
            if (!pub->ch_layouts &&
                c->get_supported_config(nullptr, pub, NX_CODEC_CONFIG_CHANNEL_LAYOUT, 0, &out,
                                        &num) >= 0)
                pub->ch_layouts = static_cast<const NXChannelLayout *>(out);
        }
    }
}

// Shared by iteration and both lookup helpers, so whichever runs first fills the lists and
// concurrent callers wait for it.
std::once_flag init_once;

// Yields 0 or 1, which is why callers compare it with !!want_encoder and accept any nonzero
// request.
int is_encoder(const KRCodec *c)
{
    return !c->is_decoder;
}

} // namespace

// The cursor in *opaque is a list index stored as a pointer, so a walk starts from null, which is
// index 0. At the terminator the cursor is not advanced, and further calls keep returning null.
const NXCodec *nx_codec_iterate(void **opaque)
{
    std::call_once(init_once, fill_supported_lists);
    const uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const KRCodec *c = codec_list[i];
    if (!c)
        return nullptr;
    *opaque = reinterpret_cast<void *>(i + 1);
    return &c->p;
}

// Walks a null-terminated list in order. It does not fill the supported lists itself; the wrappers
// below do that first.
const KRCodec *kr_codec_list_find(const KRCodec *const *list, NXCodecID id, int want_encoder)
{
    const KRCodec *experimental = nullptr;
    for (; *list; list++) {
        const KRCodec *c = *list;
        if (is_encoder(c) != !!want_encoder || c->p.id != id)
            continue;
        // A first match marked experimental is held back so that a later match without the mark
        // can win. It is returned at the end when no other match follows.
        if (!(c->p.capabilities & NX_CODEC_CAP_EXPERIMENTAL) || experimental)
            return c;
        experimental = c;
    }
    return experimental;
}

// The name must match exactly, including case, and a null name finds nothing.
const KRCodec *kr_codec_list_find_by_name(const KRCodec *const *list, const char *name,
                                          int want_encoder)
{
    if (!name)
        return nullptr;
    for (; *list; list++) {
        const KRCodec *c = *list;
        if (is_encoder(c) == !!want_encoder && !strcmp(c->p.name, name))
            return c;
    }
    return nullptr;
}

namespace {

// Runs the one-time fill before searching, then hands out the public part of the internal record.
const NXCodec *find(NXCodecID id, int want_encoder)
{
    std::call_once(init_once, fill_supported_lists);
    const KRCodec *c = kr_codec_list_find(codec_list, id, want_encoder);
    return c ? &c->p : nullptr;
}

const NXCodec *find_by_name(const char *name, int want_encoder)
{
    std::call_once(init_once, fill_supported_lists);
    const KRCodec *c = kr_codec_list_find_by_name(codec_list, name, want_encoder);
    return c ? &c->p : nullptr;
}

} // namespace

const NXCodec *nx_codec_find_decoder(NXCodecID id)
{
    return find(id, 0);
}

const NXCodec *nx_codec_find_encoder(NXCodecID id)
{
    return find(id, 1);
}

const NXCodec *nx_codec_find_decoder_by_name(const char *name)
{
    return find_by_name(name, 0);
}

const NXCodec *nx_codec_find_encoder_by_name(const char *name)
{
    return find_by_name(name, 1);
}

// A null codec gives 0 here and in nx_codec_is_decoder, so both can be 0 for the same argument.
int nx_codec_is_encoder(const NXCodec *codec)
{
    return codec && is_encoder(kr_codec(codec));
}

int nx_codec_is_decoder(const NXCodec *codec)
{
    return codec && !is_encoder(kr_codec(codec));
}

const KRCodecHWConfig *nx_codec_hw_config(const NXCodec *codec, int index)
{
    if (!codec || index < 0)
        return nullptr;
    const KRCodec *c = kr_codec(codec);
    if (!c->hw_configs)
        return nullptr;
    // The array ends in a null entry and carries no count, so every slot up to index is checked.
    // With two entries and index 5 the loop stops at slot 2 instead of reading past the
    // terminator.
    for (int i = 0; i <= index; i++)
        if (!c->hw_configs[i])
            return nullptr;
    return c->hw_configs[index];
}

// The double negation reduces the masked capability bit to 0 or 1.
int kr_codec_cap_skip_frame_fill_param(const KRCodec *codec)
{
    return !!(codec->caps_internal & KR_CODEC_CAP_SKIP_FRAME_FILL_PARAM);
}
