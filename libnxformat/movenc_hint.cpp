// MP4 / QuickTime muxer: RTP hint tracks. A hint track needs a chained RTP
// packetiser, which this build does not have, so set-up always fails and
// no hint sample is ever made; SDP generation is absent for the same reason.
#include "libnxcodec/codec_par.h"
#include "libnxformat/movenc.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

constexpr int kRtpPacketSize = 1450;
constexpr uint32_t kHintTimescale = 90000;

} // namespace

// Takes over handle whatever the outcome: it is closed here although the call fails, so the caller
// must not use or close it again. *out is set to null so that no stale pointer is left behind.
int kr_rtp_chain_open(NXFormatContext **out, NXFormatContext *s, NXStream *st,
                      URLContext *handle, int packet_size, int index)
{
    (void)s;
    (void)st;
    (void)packet_size;
    (void)index;
    // No muxer named "rtp" is registered, so there is nothing to chain.
    *out = nullptr;
    if (handle)
        kr_url_close(handle);
    return NXERROR(ENOSYS);
}

// index names the hint track and src_index the media track it describes. On failure tag and
// src_track stay set while par is released, so a caller must go by the result and not by those
// fields.
int kr_mov_init_hinting(NXFormatContext *s, int index, int src_index)
{
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);
    KRMovMuxTrack *track = &mov->tracks[index];
    KRMovMuxTrack *src = &mov->tracks[src_index];
    // Stands for the one path that does not reach kr_rtp_chain_open, a failed allocation of the
    // parameters.
    int ret = NXERROR(ENOMEM);

    track->tag = KR_MOV_TAG('r', 't', 'p', ' ');
    track->src_track = src_index;
    track->par = nx_codec_params_create();
    if (track->par) {
        track->par->codec_type = NXMEDIA_TYPE_DATA;
        track->par->codec_tag = track->tag;
        ret = kr_rtp_chain_open(&track->rtp_ctx, s, src->st, nullptr, kRtpPacketSize, src_index);
        if (ret >= 0) {
            track->timescale = static_cast<uint32_t>(track->rtp_ctx->streams[0]->time_base.den);
            src->hint_track = index;
            return 0;
        }
    }
    nx_log(s, NX_LOG_WARNING, "Unable to initialize hinting of stream %d\n", src_index);
    nx_codec_params_destroy(&track->par);
    // A track left without a packetiser still gets a timescale other than zero.
    track->timescale = kHintTimescale;
    return ret;
}

void kr_mov_close_hinting(KRMovMuxTrack *track)
{
    nx_codec_params_destroy(&track->par);
    KRMovHintSampleQueue *queue = &track->sample_queue;
    for (int i = 0; i < queue->len; i++) {
        // A sample without own_data points at bytes it does not own, so those are left alone.
        if (queue->samples[i].own_data)
            nx_freep(&queue->samples[i].data);
    }
    nx_freep(&queue->samples);
    queue->len = queue->size = 0;
    if (track->rtp_ctx) {
        if (track->rtp_ctx->pb) {
            // The trailer comes first because writing it may still use pb; the buffer is released
            // next, and the context that holds it last.
            nx_write_trailer(track->rtp_ctx);
            krio_free_dyn_buf(&track->rtp_ctx->pb);
        }
        nx_format_free_context(track->rtp_ctx);
        track->rtp_ctx = nullptr;
    }
}

int nx_sdp_create(NXFormatContext *ac[], int n_files, char *buf, int size)
{
    (void)ac;
    (void)n_files;
    (void)buf;
    (void)size;
    return NXERROR(ENOSYS);
}

int kr_sdp_write_media(char *buf, int size, NXStream *st, int idx, const char *dest_addr,
                       const char *dest_type, int port, int ttl, NXFormatContext *fmt)
{
    (void)buf;
    (void)size;
    (void)st;
    (void)idx;
    (void)dest_addr;
    (void)dest_type;
    (void)port;
    (void)ttl;
    (void)fmt;
    return NXERROR(ENOSYS);
}
