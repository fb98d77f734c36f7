// The Matroska one-pass seek's hold: how far back it may come, when its
// read-ahead may stop, and the failure past it.
#include "libnxformat/matroskadec_seek_hold.h"


#include "libnxformat/matroskadec.h"
#include "libnxformat/seek_unreached.h"
#include "libnxutil/mathematics.h"

int64_t kr_matroska_seek_hold(const KRMatroskaDemuxContext *matroska)
{
    return kr_format_seek_hold(matroska->ctx);
}

bool kr_matroska_seek_read_past(KRMatroskaDemuxContext *matroska, const NXStream *st, int index,
                                int64_t timestamp)
{
    if (index < 0)
        return false;
    // A picture of the stream past the point among the blocks just read
    // (a writer may put a whole file in one Cluster): the key frames after
    // it in the file are later still.
    for (const KRPacketListEntry *e = matroska->queue.head; e; e = e->next) {
        const int64_t t = e->pkt.pts != NX_NOPTS_VALUE ? e->pkt.pts : e->pkt.dts;
        if (e->pkt.stream_index == st->index && t != NX_NOPTS_VALUE && t > timestamp)
            return true;
    }
    const KRMatroskaCluster &cluster = matroska->current_cluster;
    // The stream counts in TimestampScale ticks, as Cluster times do,
    // unless its track scales them.
    const KRMatroskaTrack *track = kr_matroska_track_of_stream(matroska, st->index);
    if (matroska->num_levels < 2 || !cluster.timecode_count || !track || track->time_scale != 1.0)
        return false;
    return cluster.timecode <= (uint64_t)INT64_MAX && (int64_t)cluster.timecode > timestamp;
}

void kr_matroska_seek_hold_fallback(KRMatroskaDemuxContext *matroska, int64_t here)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t start = krio_hold_start(pb);
    if (start < 0 || here <= start)
        return;
    // A key frame at the Cluster's start lands where its audio may begin,
    // a Cluster or more before; one later in it, or after it, no earlier.
    const KRMatroskaCluster &cluster = matroska->current_cluster;
    int64_t to = here;
    if (matroska->num_levels >= 2 && cluster.pos == here && cluster.timecode_count &&
        cluster.timecode <= (uint64_t)INT64_MAX) {
        const int64_t back = kr_matroska_lookback(matroska, here, (int64_t)cluster.timecode);
        if (back > start && back < here)
            to = back;
    }
    krio_hold_fallback(pb, to);
}

int kr_matroska_seek_unreached(KRMatroskaDemuxContext *matroska, const NXStream *st, int64_t key_ts,
                               int64_t key_pos, int64_t from, int64_t timestamp)
{
    NXFormatContext *s = matroska->ctx;
    const double tb = (double)st->time_base.num / st->time_base.den;
    const int64_t back = nxio_tell(s->pb) - from;
    const int64_t hold = kr_matroska_seek_hold(matroska);
    const double at = timestamp * tb, key = key_ts * tb;
    // Bytes let go of by a read that went past them (a seek back after
    // another seek) are gone whatever the hold may keep.
    if (back <= hold)
        return kr_format_seek_unreached(s,
                                        "the seek to %.3f s cannot reach its key frame at %.3f s, which a "
                                        "pipe read past no longer holds; read the file from disk",
                                        at, key);
    // What the hold must keep is the figure: from the Cluster before the
    // key frame's where sound there may play at its time.
    if (from >= 0 && key_pos > from)
        return kr_format_seek_unreached(s,
                                        "the seek to %.3f s cannot reach its key frame at %.3f s, %.3g MiB "
                                        "back with the sound before it (%.3g MiB without), past the %.3g "
                                        "MiB a pipe keeps (-seek_hold); read the file from disk",
                                        at, key, back / 1048576.0, (nxio_tell(s->pb) - key_pos) / 1048576.0,
                                        hold / 1048576.0);
    return kr_format_seek_unreached(s,
                                    "the seek to %.3f s cannot reach its key frame at %.3f s, %.3g MiB "
                                    "back, past the %.3g MiB a pipe keeps (-seek_hold); read the file "
                                    "from disk",
                                    at, key, back / 1048576.0, hold / 1048576.0);
}
