// The Cues that come after the Clusters, as witnesses of a read that met
// them last (a pipe, a FIFO, a followed file: the Clusters cannot be gone
// back to). The Void elements met in Clusters while no cues witnessed them
// are kept (a few); once the input has ended, a cue that places a block
// where one of them lies, or a key frame by time in a Cluster that holds
// one and whose blocks never had that time, names the loss as the read
// that had the Cues first names it. The cues are known to address this
// file once one of them places a key frame of its track at the time, and
// in the Cluster, where one was read.
#include <algorithm>
#include <cinttypes>
#include <utility>

#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// Voids kept at the most: damage makes a few; a file of many Voids in its
// Clusters (padding) has its first ones judged.
constexpr int kMostVoids = 1024;
// Cues of one Cluster judged by time, as many as the read with the Cues
// first judges.
constexpr int kTimesJudged = 64;

const KRMatroskaLateVoid *void_at(const KRMatroskaDemuxContext *matroska, int64_t cluster, int64_t at)
{
    const KRMatroskaLateVoid *all = matroska->late_voids, *end = all + matroska->nb_late_voids;
    if (at < 0) {
        const KRMatroskaLateVoid *v = std::lower_bound(
            all, end, cluster, [](const KRMatroskaLateVoid &x, int64_t c) { return x.cluster < c; });
        return v != end && v->cluster == cluster ? v : nullptr;
    }
    // A Cluster's Voids lie in its order: the first that ends past at is
    // the one that can hold it.
    const KRMatroskaLateVoid *v =
        std::lower_bound(all, end, std::pair<int64_t, int64_t>(cluster, at),
                         [](const KRMatroskaLateVoid &x, const std::pair<int64_t, int64_t> &c) {
                             return x.cluster < c.first || (x.cluster == c.first && x.end <= c.second);
                         });
    return v != end && v->cluster == cluster && v->start <= at ? v : nullptr;
}

// The track's stream where it is read; null else (its blocks were not
// looked at).
const NXStream *read_stream(KRMatroskaDemuxContext *matroska, uint64_t num)
{
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, num);
    if (!t || !t->stream || t->stream->discard >= NX_DISCARD_ALL || t->time_scale != 1.0 ||
        (t->type != MATROSKA_TRACK_TYPE_AUDIO && t->type != MATROSKA_TRACK_TYPE_VIDEO))
        return nullptr;
    return t->stream;
}

// Key frames looked at for one cue at the most: a cue's time holds one or
// two, and a window of many (fine ticks, key frames packed within the
// slack) leaves the cue untold rather than costing cues x key frames.
constexpr int kKeysLookedAt = 16;

enum class KeyRead { no, yes, untold };

// Whether a key frame of the track was read in the Cluster at cluster at
// time within slack (the Segment's ticks): a look in its stream's index,
// which holds them in time order.
KeyRead key_read(KRMatroskaDemuxContext *matroska, uint64_t num, int64_t cluster, int64_t time, uint64_t slack)
{
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, num);
    const KRStreamInternal *sti = kr_sti(t->stream);
    const KRIndexEntry *all = sti->index_entries, *end = all + sti->nb_index_entries;
    const int64_t delay = NXMIN(NXMAX(t->codec_delay_in_track_tb, (int64_t)0), INT64_MAX / 4);
    const int64_t from = time - delay - (int64_t)slack;
    const KRIndexEntry *e = std::lower_bound(
        all, end, from, [](const KRIndexEntry &x, int64_t at) { return x.timestamp < at; });
    for (int looked = 0; e != end && e->timestamp <= time - delay + (int64_t)slack; e++, looked++) {
        matroska->late_cue_keys_looked++;
        if (looked == kKeysLookedAt)
            return KeyRead::untold;
        if (e->pos == cluster)
            return KeyRead::yes;
    }
    return KeyRead::no;
}

// The stream's index holds every key frame read: it was never thinned.
bool index_whole(const NXFormatContext *s, const NXStream *st)
{
    const unsigned most = s->max_index_size / sizeof(KRIndexEntry);
    return (unsigned)kr_sti(st)->nb_index_entries < most / 2;
}

void block_lost(KRMatroskaDemuxContext *matroska, const NXStream *st, uint64_t track, int64_t at)
{
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The block of track %" PRIu64 " at 0x%" PRIx64 " that a cue addresses is missing (a Void element "
           "is in its place): a key frame is lost.\n",
           track, (uint64_t)at);
    kr_format_damage_lost(matroska->ctx, st->index,
                          "track %" PRIu64 ": the block at 0x%" PRIx64 " that a cue addresses is missing (a "
                          "Void element is in its place): a key frame is lost",
                          track, (uint64_t)at);
}

void time_lost(KRMatroskaDemuxContext *matroska, const NXStream *st, uint64_t track, uint64_t time, int64_t cluster)
{
    const double seconds = (double)time * (double)matroska->time_scale / 1e9;
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The key frame of track %" PRIu64 " at %.3f s that a cue places in the Cluster at 0x%" PRIx64
           " is missing (a Void element is in the Cluster): it is lost.\n",
           track, seconds, (uint64_t)cluster);
    kr_format_damage_lost(matroska->ctx, st->index,
                          "track %" PRIu64 ": the key frame at %.3f s that a cue places in the Cluster at 0x%" PRIx64
                          " is missing (a Void element is in the Cluster): it is lost",
                          track, seconds, (uint64_t)cluster);
}

} // namespace

void kr_matroska_note_late_void(KRMatroskaDemuxContext *matroska, const KRMatroskaLevel *cluster, int64_t start,
                                int64_t end)
{
    // Cues read before the Clusters witness them as they are read.
    if (matroska->nb_cued_clusters || matroska->late_voids_full)
        return;
    if (matroska->nb_late_voids == matroska->late_voids_alloc) {
        const int want = matroska->late_voids_alloc ? 2 * matroska->late_voids_alloc : 16;
        KRMatroskaLateVoid *grown = want > kMostVoids ? nullptr
                                                      : static_cast<KRMatroskaLateVoid *>(nx_realloc_array(
                                                            matroska->late_voids, want, sizeof(*grown)));
        if (!grown) {
            matroska->late_voids_full = 1;
            return;
        }
        matroska->late_voids = grown;
        matroska->late_voids_alloc = want;
    }
    matroska->late_voids[matroska->nb_late_voids++] =
        KRMatroskaLateVoid{cluster->elem_start, cluster->start, start, end};
}

int kr_matroska_read_late_cues(KRMatroskaDemuxContext *matroska, bool *read)
{
    *read = false;
    if (matroska->nb_cued_clusters || matroska->index.nb_elem || (matroska->ctx->flags & NXFMT_FLAG_IGNIDX))
        return 0;
    uint32_t id = 0;
    if (kr_matroska_next_id(matroska, &id) < 0)
        return NXERROR(EIO);
    if (id != MATROSKA_ID_CUES)
        return 0;
    *read = true;
    return kr_ebml_parse_element(matroska, kr_matroska_late_cues, matroska);
}

void kr_matroska_check_late_cues(KRMatroskaDemuxContext *matroska)
{
    const int nb_voids = matroska->nb_late_voids;
    if (!nb_voids || matroska->nb_cued_clusters || !matroska->index.nb_elem ||
        (matroska->ctx->flags & NXFMT_FLAG_IGNIDX) || nx_format_damage(matroska->ctx, nullptr))
        return;
    // Read in the file's order, a seek or resync aside: sorted for the
    // look-ups, each Cluster's Voids in their order.
    std::stable_sort(matroska->late_voids, matroska->late_voids + nb_voids,
                     [](const KRMatroskaLateVoid &a, const KRMatroskaLateVoid &b) { return a.cluster < b.cluster; });
    const int64_t segment = matroska->segment_start;
    const uint64_t scale = matroska->time_scale;
    // As the read with the Cues first: a tick, or a millisecond where the
    // ticks are finer.
    const uint64_t slack = scale >= 1000000 || !scale ? 1 : (1000000 + scale - 1) / scale;
    const KRMatroskaIndex *index = static_cast<const KRMatroskaIndex *>(matroska->index.elem);
    bool addressed = false;
    // Two passes: the first finds whether the cues address this file, the
    // second names what they place where a Void lies.
    for (int pass = 0; pass < 2; pass++) {
        int64_t judged_cluster = -1;
        int judged = 0;
        for (int i = 0; i < matroska->index.nb_elem && !(pass == 0 && addressed); i++) {
            const KRMatroskaIndexPos *pos = static_cast<const KRMatroskaIndexPos *>(index[i].pos.elem);
            for (int j = 0; j < index[i].pos.nb_elem; j++) {
                const KRMatroskaIndexPos &p = pos[j];
                if (p.pos > (uint64_t)(INT64_MAX / 4) || index[i].time > (uint64_t)(INT64_MAX / 4))
                    continue;
                const int64_t cluster = segment + (int64_t)p.pos;
                const NXStream *st = read_stream(matroska, p.track);
                if (!st || !index_whole(matroska->ctx, st))
                    continue;
                if (pass == 0) {
                    if (key_read(matroska, p.track, cluster, (int64_t)index[i].time, slack) == KeyRead::yes) {
                        addressed = true;
                        break;
                    }
                    continue;
                }
                const KRMatroskaLateVoid *v = void_at(matroska, cluster, -1);
                if (!v)
                    continue;
                if (p.relative_pos_count) {
                    if (p.relative_pos <= (uint64_t)(INT64_MAX / 4) &&
                        void_at(matroska, cluster, v->data_start + (int64_t)p.relative_pos))
                        block_lost(matroska, st, p.track, v->data_start + (int64_t)p.relative_pos);
                    continue;
                }
                judged = cluster == judged_cluster ? judged + 1 : 1;
                judged_cluster = cluster;
                if (judged <= kTimesJudged &&
                    key_read(matroska, p.track, cluster, (int64_t)index[i].time, slack) == KeyRead::no)
                    time_lost(matroska, st, p.track, index[i].time, cluster);
            }
        }
        if (!addressed)
            return;
    }
}
