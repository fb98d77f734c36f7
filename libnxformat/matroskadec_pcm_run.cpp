// A raw PCM track's blocks run end to end: each lasts what its bytes hold,
// and the next one starts where it ends, within the rounding of the times
// stated. Where the samples skip, and a Void element lies between the two
// blocks that could have held what is missing, damage made a block a Void:
// the loss is named. The cues name it so where they address the block (the
// disk read); this is the witness a read without them has (a pipe, the
// Cues after the Clusters). A skip with no Void is the writer's own (a
// live source's gap), and a Void with no skip is padding: neither is named.
// The first block is held against the first Cluster's Timestamp, the last
// against where the Segment's Duration or the other tracks run to.
#include <cinttypes>

#include "libnxcodec/nxcodec.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"

namespace {

void name_loss(KRMatroskaDemuxContext *matroska, int stream, uint64_t track, double seconds, int64_t pos,
               bool frames)
{
    const char *what = frames ? "frames" : "samples";
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "Track %" PRIu64 ": its %s skip %.3f s before its block at 0x%" PRIx64
           ", where a Void element lies: the block there is lost.\n",
           track, what, seconds, (uint64_t)pos);
    kr_format_damage_lost(matroska->ctx, stream,
                          "track %" PRIu64 ": the %.3f s of %s before the block at 0x%" PRIx64
                          " are missing (a Void element is in their place): they are lost",
                          track, seconds, what, (uint64_t)pos);
}

// The bytes of one sample of every channel of a raw PCM track; -1 where
// the track is not raw PCM or its layout is not known.
int frame_bytes(const KRMatroskaTrack *track, const NXStream *st)
{
    const NXCodecID id = st->codecpar->codec_id;
    if (track->type != MATROSKA_TRACK_TYPE_AUDIO || id < NX_CODEC_ID_PCM_S16LE || id >= NX_CODEC_ID_ADPCM_IMA_QT ||
        track->time_scale != 1.0)
        return -1;
    const int bits = nx_exact_bits_per_sample(id);
    const int channels = st->codecpar->ch_layout.nb_channels;
    if (bits <= 0 || bits % 8 || channels <= 0 || channels > 1024 || st->codecpar->sample_rate <= 0)
        return -1;
    return bits / 8 * channels;
}

} // namespace

void kr_matroska_check_pcm_run(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, const NXStream *st,
                               int64_t time, int size, int64_t pos)
{
    if (!track->pcm_frame_bytes)
        track->pcm_frame_bytes = frame_bytes(track, st);
    if (track->pcm_frame_bytes <= 0 || size < 0 || time < 0 || time > INT64_MAX / 4)
        return;
    const NXRational sample = {1, st->codecpar->sample_rate};
    const int64_t voids = matroska->cluster_void_bytes - track->pcm_run_voids;
    // The track's first block since the start has none before it: its
    // samples are due from the first Cluster's Timestamp on, where a Void
    // took the block that held them.
    int64_t run_end = track->pcm_run_end;
    bool known = track->pcm_run_known;
    if (!known && !track->run_restarted && voids > 0 && matroska->first_cluster_known == 1 &&
        matroska->first_cluster_time >= 0 && !matroska->late_time_scale) {
        run_end = matroska->first_cluster_time;
        known = true;
    }
    if (known && voids > 0 && time > run_end) {
        // The times are stated to a tick, or to a millisecond where the
        // ticks are finer: the two ends compared may each be one off.
        const int64_t ms = NXMAX(nx_rescale_q(1, NXRational{1, 1000}, st->time_base), (int64_t)1);
        const int64_t slack = 2 * ms;
        const int64_t gap = time - run_end;
        const int64_t missing = nx_rescale_q(gap - slack, st->time_base, sample);
        if (gap > slack && missing <= voids / track->pcm_frame_bytes) {
            const double seconds = (double)gap * st->time_base.num / st->time_base.den;
            kr_matroska_void_loss(matroska, st->index, track->num, seconds, pos, false);
        }
    }
    // Raw PCM blocks are mostly of one size: its duration is kept.
    if (size != track->pcm_run_size) {
        track->pcm_run_size = size;
        track->pcm_run_ticks = nx_rescale_q(size / track->pcm_frame_bytes, sample, st->time_base);
    }
    track->pcm_run_end = time + track->pcm_run_ticks;
    track->pcm_run_voids = matroska->cluster_void_bytes;
    track->pcm_run_known = 1;
}

void kr_matroska_void_loss(KRMatroskaDemuxContext *matroska, int stream, uint64_t track, double seconds,
                           int64_t pos, bool frames)
{
    // Where cues stand witness, they name what a Void took, in their
    // words, at the Cluster's end; this waits for them.
    if (!matroska->nb_cued_times && !matroska->nb_cued_blocks) {
        name_loss(matroska, stream, track, seconds, pos, frames);
    } else if (!matroska->pcm_loss_pending) {
        matroska->pcm_loss_pending = 1;
        matroska->pcm_loss_stream = stream;
        matroska->pcm_loss_track = track;
        matroska->pcm_loss_seconds = seconds;
        matroska->pcm_loss_pos = pos;
        matroska->pcm_loss_frames = frames;
    }
}

void kr_matroska_name_pcm_loss(KRMatroskaDemuxContext *matroska)
{
    matroska->pcm_loss_pending = 0;
    if (!nx_format_damage(matroska->ctx, nullptr))
        name_loss(matroska, matroska->pcm_loss_stream, matroska->pcm_loss_track, matroska->pcm_loss_seconds,
                  matroska->pcm_loss_pos, matroska->pcm_loss_frames);
}

void kr_matroska_check_pcm_ends(KRMatroskaDemuxContext *matroska)
{
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    for (int i = 0; i < matroska->tracks.nb_elem; i++) {
        KRMatroskaTrack &track = tracks[i];
        const NXStream *st = track.stream;
        if (!st || track.pcm_frame_bytes <= 0 || !track.pcm_run_known ||
            matroska->cluster_void_bytes - track.pcm_run_voids <= 0)
            continue;
        const int64_t due = kr_matroska_due_end(matroska, i);
        if (due <= track.pcm_run_end || due > INT64_MAX / 4)
            continue;
        const NXRational sample = {1, st->codecpar->sample_rate};
        const int64_t ms = NXMAX(nx_rescale_q(1, NXRational{1, 1000}, st->time_base), (int64_t)1);
        const int64_t slack = 2 * ms;
        const int64_t gap = due - track.pcm_run_end;
        const int64_t missing = nx_rescale_q(gap - slack, st->time_base, sample);
        const int64_t voids = matroska->cluster_void_bytes - track.pcm_run_voids;
        if (gap <= slack || missing > voids / track.pcm_frame_bytes)
            continue;
        kr_matroska_end_lost(matroska, st, track.num, (double)gap * st->time_base.num / st->time_base.den, false);
        return;
    }
}
