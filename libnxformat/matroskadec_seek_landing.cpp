// Where a seek lands in each track. Video starts at the key frame the
// index gives; every other track at its block that holds that time (an
// audio block that starts before it and sounds past it, as Opus's do by
// their codec delay, or mkvmerge's laced ones that lie in the Cluster
// before the key frame's), or at the asked time itself where the video
// starts after it, and a track that begins later from where it begins.
// Audio as the track sought starts at its block that holds the asked
// time, whatever cue lies before it, as a read in one pass (whose entries
// are the blocks read) lands.
//
// A block that holds the landing may lie in a Cluster before the indexed
// one: the Clusters read (and, from disk, those walked to by their
// headers) are marked with their Timestamps, and the read starts at the
// last one whose Timestamp lies before the landing by as much as an audio
// block has lasted.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Clusters walked, at most, for one seek.
constexpr int MAX_WALK = 4096;
// Children of a Cluster looked at for its Timestamp.
constexpr int MAX_TIMESTAMP_CHILDREN = 8;
// Clusters marked, at most (24 MiB of marks): past them a seek reads from
// the indexed Cluster, as it would without them.
constexpr int MAX_MARKS = 1 << 20;

// The mark at or after pos.
int mark_at(const KRMatroskaDemuxContext *matroska, int64_t pos)
{
    const KRMatroskaClusterMark *begin = matroska->cluster_marks, *end = begin + matroska->nb_cluster_marks;
    return (int)(std::lower_bound(begin, end, pos,
                                  [](const KRMatroskaClusterMark &m, int64_t p) { return m.pos < p; }) -
                 matroska->cluster_marks);
}

// Marks the Cluster at pos (kept sorted); its index, or -1 without memory.
int add_mark(KRMatroskaDemuxContext *matroska, int64_t pos, uint64_t time)
{
    const int at = mark_at(matroska, pos);
    if (at < matroska->nb_cluster_marks && matroska->cluster_marks[at].pos == pos)
        return at;
    if (matroska->nb_cluster_marks >= MAX_MARKS)
        return -1;
    if (matroska->nb_cluster_marks == matroska->cluster_marks_alloc) {
        const int want = matroska->cluster_marks_alloc ? 2 * matroska->cluster_marks_alloc : 64;
        auto *grown = static_cast<KRMatroskaClusterMark *>(
            nx_realloc_array(matroska->cluster_marks, (size_t)want, sizeof(KRMatroskaClusterMark)));
        if (!grown)
            return -1;
        matroska->cluster_marks = grown;
        matroska->cluster_marks_alloc = want;
    }
    KRMatroskaClusterMark *m = matroska->cluster_marks + at;
    std::copy_backward(m, matroska->cluster_marks + matroska->nb_cluster_marks,
                       matroska->cluster_marks + matroska->nb_cluster_marks + 1);
    matroska->nb_cluster_marks++;
    *m = KRMatroskaClusterMark{pos, time, 0};
    if (matroska->mark_read_last >= at)
        matroska->mark_read_last++;
    return at;
}

// The Cluster at pos, from its header: the next Cluster's position (-1:
// its size is unknown) and its Timestamp. The read position is kept.
bool read_cluster(KRMatroskaDemuxContext *matroska, int64_t pos, int64_t *next, uint64_t *time)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    uint32_t id = 0;
    int64_t size = 0;
    bool timed = false;
    if (nxio_seek(pb, pos, SEEK_SET) == pos && kr_matroska_read_id(pb, &id) && id == MATROSKA_ID_CLUSTER &&
        kr_matroska_read_size(pb, &size)) {
        *next = size < 0 || size > INT64_MAX / 2 ? -1 : nxio_tell(pb) + size;
        for (int i = 0; i < MAX_TIMESTAMP_CHILDREN && !timed; i++) {
            int64_t child = 0;
            if (!kr_matroska_read_id(pb, &id) || !kr_matroska_read_size(pb, &child) || child < 0)
                break;
            if (id == MATROSKA_ID_CLUSTERTIMECODE && child <= 8) {
                uint64_t t = 0;
                for (int64_t b = 0; b < child; b++)
                    t = t << 8 | (uint8_t)nxio_r8(pb);
                timed = !nxio_feof(pb) && t <= (uint64_t)INT64_MAX / 2;
                *time = t;
            } else if (id == MATROSKA_ID_SIMPLEBLOCK || id == MATROSKA_ID_BLOCKGROUP ||
                       nxio_skip(pb, child) < 0) {
                break;
            }
        }
    }
    nxio_seek(pb, before, SEEK_SET);
    return timed;
}

// From disk: walks the Clusters from the marked one at `from` to pos by
// their sizes, marking each and that it is followed by the next. False
// where one on the way cannot be walked (of unknown size, or with another
// element after it).
bool walk_to(KRMatroskaDemuxContext *matroska, int from, int64_t pos)
{
    int64_t at = matroska->cluster_marks[from].pos, next = -1;
    uint64_t time = 0;
    if (!read_cluster(matroska, at, &next, &time))
        return false;
    for (int n = 0; n < MAX_WALK; n++) {
        if (next <= at || next > pos)
            return false;
        int64_t after = -1;
        if (next < pos && (!read_cluster(matroska, next, &after, &time) || add_mark(matroska, next, time) < 0))
            return false;
        matroska->cluster_marks[mark_at(matroska, at)].followed = 1;
        if (next == pos)
            return true;
        at = next;
        next = after;
    }
    return false;
}

} // namespace

void kr_matroska_mark_cluster(KRMatroskaDemuxContext *matroska, int64_t pos, uint64_t time)
{
    // A seek or a jump since the Cluster read last: the next one read
    // need not follow it.
    if (matroska->mark_seeks != matroska->seeks) {
        matroska->mark_seeks = matroska->seeks;
        matroska->mark_read_last = -1;
    }
    const int last = matroska->mark_read_last;
    if (last >= 0 && matroska->cluster_marks[last].pos == pos)
        return;
    if (pos <= 0 || time > (uint64_t)INT64_MAX / 2 || matroska->late_time_scale)
        return;
    const int at = add_mark(matroska, pos, time);
    if (at < 0)
        return;
    // Read on from the Cluster before: nothing lies between them.
    if (last >= 0 && at == last + 1 && matroska->cluster_marks[last].pos < pos)
        matroska->cluster_marks[last].followed = 1;
    matroska->mark_read_last = at;
}

bool kr_matroska_seek_skips(KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track, const NXStream *st,
                            uint64_t timecode, uint64_t duration, int is_keyframe, int64_t cluster_pos)
{
    const bool audio = track->type == MATROSKA_TRACK_TYPE_AUDIO;
    const bool timed = timecode != (uint64_t)NX_NOPTS_VALUE && duration <= (uint64_t)INT64_MAX / 4;
    if (audio && timed) {
        const uint64_t delay = track->codec_delay_in_track_tb > 0 ? (uint64_t)track->codec_delay_in_track_tb : 0;
        if (delay <= (uint64_t)INT64_MAX / 4)
            matroska->audio_reach = std::max(matroska->audio_reach, (int64_t)(duration + delay));
    }
    if (!matroska->skip_to_keyframe)
        return false;
    const int64_t skip = (int64_t)matroska->skip_to_timecode;
    // Subtitles are kept from the indexed Cluster on, shown or not; those
    // of a Cluster read before it for the audio, only where still shown.
    if (track->type == MATROSKA_TRACK_TYPE_SUBTITLE)
        return cluster_pos < matroska->landing_pos && timed && (int64_t)(timecode + duration) <= skip;
    // A timestamp-less block compares as the lowest value.
    if ((int64_t)timecode < skip) {
        // An audio block that sounds past the landing holds it.
        return !(audio && timed && duration && (int64_t)timecode > skip - (int64_t)duration);
    }
    if (is_keyframe) {
        matroska->skip_to_keyframe = 0;
    } else if (!kr_sti(st)->skip_to_keyframe) {
        nx_log(matroska->ctx, NX_LOG_ERROR, "File is broken, keyframes not correctly marked!\n");
        matroska->skip_to_keyframe = 0;
    }
    return false;
}

int64_t kr_matroska_lookback(KRMatroskaDemuxContext *matroska, int64_t pos, int64_t time)
{
    if (pos < 0 || matroska->late_time_scale || time == NX_NOPTS_VALUE)
        return pos;
    const bool one_pass = !(matroska->ctx->pb->seekable & NXIO_SEEKABLE_NORMAL);
    // The Cluster read from must begin by then. Where no audio block was
    // read yet, one of the file's may start before a Cluster at the time.
    int64_t reach = matroska->audio_reach;
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    for (int i = 0; i < matroska->tracks.nb_elem && !reach; i++)
        reach = tracks[i].type == MATROSKA_TRACK_TYPE_AUDIO;
    const int64_t want = time > INT64_MIN / 2 + reach ? time - reach : time;
    int at = mark_at(matroska, pos);
    if (at == matroska->nb_cluster_marks || matroska->cluster_marks[at].pos != pos) {
        int64_t next = -1;
        uint64_t t = 0;
        if (one_pass || !read_cluster(matroska, pos, &next, &t) || (at = add_mark(matroska, pos, t)) < 0)
            return pos;
    }
    // Read in one pass, only the bytes the input still holds.
    const int64_t held = one_pass ? krio_buffered_from(matroska->ctx->pb) : 0;
    // Back while the Cluster may begin after a block that holds the time:
    // its Timestamp is later than that block can start. What its blocks
    // read so far showed is not asked, so that a disk and a pipe, which
    // have read different ones, start alike.
    while (at > 0 && (int64_t)matroska->cluster_marks[at].time > want) {
        const KRMatroskaClusterMark &before = matroska->cluster_marks[at - 1];
        const int64_t here = matroska->cluster_marks[at].pos;
        if (!before.followed && (one_pass || !walk_to(matroska, at - 1, here)))
            break;
        // The walk may have marked Clusters between them. Read in one
        // pass, a Cluster needed that the input no longer holds is where
        // the seek cannot go, which it then says.
        at = mark_at(matroska, here) - 1;
        if (one_pass && matroska->cluster_marks[at].pos < held)
            return matroska->cluster_marks[at].pos;
    }
    return matroska->cluster_marks[at].pos;
}

int64_t kr_matroska_landing(KRMatroskaDemuxContext *matroska, const NXStream *st, const KRIndexEntry *entry,
                            int64_t target, uint64_t *skip, bool read_past)
{
    const KRMatroskaTrack *track = kr_matroska_track_of_stream(matroska, st->index);
    const KRIndexEntry *last = kr_sti(st)->index_entries + kr_sti(st)->nb_index_entries - 1;
    int64_t land = entry->timestamp;
    // Video starts at its key frame; what else is sought at the time asked,
    // unless nothing indexed lies after the entry and no block read lies
    // past the time (it may lie past the track's end, where the last entry
    // read is kept as before).
    if (target < land || ((entry != last || read_past) && (!track || track->type != MATROSKA_TRACK_TYPE_VIDEO)))
        land = target;
    *skip = (uint64_t)land;
    matroska->mark_read_last = -1;
    matroska->landing_pos = entry->pos;
    return kr_matroska_lookback(matroska, entry->pos, land);
}
