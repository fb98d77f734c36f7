// Where the reading of a Matroska track starts, for tracks whose writer
// flags no key frame (matroskamux on every AAC block): the packet that
// starts a track's decoding is made a key frame, so that a copy keeps the
// track rather than waiting for a frame that stands alone, which may never
// come. A track's first block in the file starts its decoding: there is no
// frame before it to lean on. After a seek, a track none of whose frames
// read so far stands alone (AAC Main, LTP, LD; USAC whose frames do not
// carry the AudioPreRoll its configuration makes room for) starts at its
// first frame a decoder can start on, and the seek says so, once per track.
#include <cinttypes>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/packet.h"
#include "libnxformat/audio_frame_stands_alone.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/log.h"

void kr_matroska_track_start(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXPacket *pkt)
{
    const int64_t pos = pkt->pos;
    const bool after_seek = track->seeks_seen != matroska->seeks;
    const bool moved = pos != track->last_pkt_pos;
    const bool first_met = !track->first_pkt_pos;
    NXStream *st = track->stream;
    if (pos <= 0 || !st || track->type != MATROSKA_TRACK_TYPE_AUDIO || st->codecpar->codec_id != NX_CODEC_ID_AAC)
        return;
    if (first_met)
        track->first_pkt_pos = pos;
    track->last_pkt_pos = pos;
    if (pkt->flags & NX_PKT_FLAG_KEY) {
        track->seeks_seen = matroska->seeks;
        track->key_seen |= pos != track->first_pkt_pos;
        return;
    }
    // Its first block, read first or again after a seek (the laces after
    // the first one of it are not).
    if (pos == track->first_pkt_pos && (first_met || moved || after_seek)) {
        pkt->flags |= NX_PKT_FLAG_KEY;
        track->seeks_seen = matroska->seeks;
        return;
    }
    // A seek waits for a frame that stands alone where the track has one.
    if (!after_seek || track->key_seen || !kr_audio_frame_may_start(st->codecpar, pkt->data, pkt->size))
        return;
    track->seeks_seen = matroska->seeks;
    pkt->flags |= NX_PKT_FLAG_KEY;
    if (track->seek_start_named)
        return;
    track->seek_start_named = 1;
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "Track %" PRIu64 " (audio, %s): the seek finds no frame of it that stands alone (its frames "
           "lean on the ones before them, and its writer flagged none a key frame): it is read from its "
           "first frame after the seek, whose decoding starts without them.\n",
           track->num, nx_codec_name(st->codecpar->codec_id));
}
