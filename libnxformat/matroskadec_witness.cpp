// What a Matroska file states, as witness of what the reader meets in it:
// the Cues say where Clusters and key frames lie, and give a Cluster the
// time its Timestamp lost; blocks read before their Cluster's Timestamp are
// held until it is known, and those of a Cluster whose Timestamp is in
// doubt until the next Cluster's Timestamp judges it; a laced block's
// spread is checked against its track's next block; and a read that the
// input's end cut short is named with the element it ends inside. The checks cost a few reads where the
// file disagrees with itself, nothing on an intact file's blocks.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/vorbis_parser.h"
#include "libnxformat/audio_frame_stands_alone.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// The cues of a Cluster judged by time (one bit of cued_times_met each).
constexpr int CUED_TIMES_JUDGED = 64;
// Times below this add a cue's slack without wrapping.
constexpr uint64_t FAR_TIME = 1ULL << 62;

const char *block_kind(const KRMatroskaBlock *block)
{
    return block->non_simple ? "Block" : "SimpleBlock";
}

// What a Cluster's Timestamp is, for the messages that name it.
const char *timestamp_state(const KRMatroskaCluster *cluster)
{
    return cluster->timecode_damaged ? "a damaged Timestamp" : "no Timestamp";
}

// A block of a Cluster whose Timestamp is missing and not recovered: it
// cannot be timed, so it is skipped and the Cluster named.
void cluster_time_lost(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster)
{
    if (!cluster->time_lost_logged) {
        cluster->time_lost_logged = 1;
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The Cluster at 0x%" PRIx64 " has %s, and no cue gives it: its blocks "
               "cannot be timed and are skipped.\n",
               (uint64_t)cluster->pos, timestamp_state(cluster));
    }
    kr_format_damage_lost(matroska->ctx, -1,
                          "the Cluster at 0x%" PRIx64 " has %s: its blocks cannot be "
                          "timed and are lost",
                          (uint64_t)cluster->pos, timestamp_state(cluster));
}

// Reads an element's id and size at the read position.
bool element_header(KRMatroskaDemuxContext *matroska, NXIOContext *pb, uint32_t *id, uint64_t *size)
{
    uint64_t v = 0;
    int len = kr_ebml_read_num(matroska, pb, 4, &v, 0);
    if (len <= 0)
        return false;
    *id = (uint32_t)(v | 1ULL << (7 * len));
    len = kr_ebml_read_num(matroska, pb, 8, size, 0);
    if (len <= 0)
        return false;
    if (*size + 1 == 1ULL << (7 * len))
        *size = EBML_UNKNOWN_LENGTH;
    return true;
}

constexpr int MAX_SCAN = KR_MATROSKA_MAX_SCAN;

// Whether an id is one a Cluster holds.
bool in_cluster(uint32_t id)
{
    return id == MATROSKA_ID_SIMPLEBLOCK || id == MATROSKA_ID_BLOCKGROUP || id == MATROSKA_ID_CLUSTERTIMECODE ||
           id == EBML_ID_VOID || id == EBML_ID_CRC32 || id == MATROSKA_ID_CLUSTERPOSITION ||
           id == MATROSKA_ID_CLUSTERPREVSIZE;
}

// A BlockGroup's Block header, from its children up to end: whether it is
// a key frame (no ReferenceBlock) of the track, and its relative time.
bool group_key_frame(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int64_t end, uint64_t track,
                     int16_t *time)
{
    bool block = false, referenced = false;
    int16_t t = 0;
    for (int i = 0; i < MAX_SCAN; i++) {
        const int64_t at = nxio_tell(pb);
        uint32_t id = 0;
        uint64_t size = 0;
        if (at >= end || !element_header(matroska, pb, &id, &size) || size == EBML_UNKNOWN_LENGTH ||
            size > (uint64_t)(end - nxio_tell(pb)))
            break;
        const int64_t next = nxio_tell(pb) + (int64_t)size;
        uint64_t num = 0;
        if (id == MATROSKA_ID_BLOCK && kr_ebml_read_num(matroska, pb, 8, &num, 0) > 0) {
            t = (int16_t)nxio_rb16(pb);
            block = !nxio_feof(pb) && num == track;
        } else if (id == MATROSKA_ID_BLOCKREFERENCE) {
            referenced = true;
        }
        if (nxio_seek(pb, next, SEEK_SET) != next)
            break;
    }
    if (block && !referenced)
        *time = t;
    return block && !referenced;
}

// Whether every frame of a track is a key frame: audio whose frames stand
// alone (PCM, FLAC, MP3, AAC LC...), which writers may leave unflagged
// (matroskamux flags no PCM or AAC block).
bool all_key_frames(KRMatroskaDemuxContext *matroska, uint64_t track)
{
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, track);
    return t && t->stream && kr_audio_frame_stands_alone(t->stream->codecpar, nullptr, 0);
}

// The first key frame of a track in the Cluster whose data start at
// start, from its first elements: its relative time and where it lies.
// The read position is kept.
bool first_key_frame(KRMatroskaDemuxContext *matroska, int64_t start, uint64_t track, int16_t *time,
                     int64_t *where)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    const bool any_block = all_key_frames(matroska, track);
    bool found = false;
    int64_t at = start;
    for (int i = 0; i < MAX_SCAN && !found; i++) {
        uint32_t id = 0;
        uint64_t size = 0;
        if (nxio_seek(pb, at, SEEK_SET) != at || !element_header(matroska, pb, &id, &size) ||
            !in_cluster(id) || size == EBML_UNKNOWN_LENGTH || size > (uint64_t)(INT64_MAX / 2))
            break;
        const int64_t data = nxio_tell(pb);
        uint64_t num = 0;
        if (id == MATROSKA_ID_SIMPLEBLOCK && kr_ebml_read_num(matroska, pb, 8, &num, 0) > 0) {
            const int16_t t = (int16_t)nxio_rb16(pb);
            const int flags = nxio_r8(pb);
            if (!nxio_feof(pb) && num == track && ((flags & 0x80) || any_block)) {
                *time = t;
                found = true;
            }
        } else if (id == MATROSKA_ID_BLOCKGROUP) {
            found = group_key_frame(matroska, pb, data + (int64_t)size, track, time);
        }
        if (found)
            *where = at;
        at = data + (int64_t)size;
    }
    nxio_seek(pb, before, SEEK_SET);
    return found;
}

// The Timestamp of the Cluster that follows one that ends at end, read
// ahead; -1 when there is none to read. The read position is kept.
int64_t next_cluster_time(KRMatroskaDemuxContext *matroska, int64_t end)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    int64_t time = -1;
    uint32_t id = 0;
    uint64_t size = 0;
    if (nxio_seek(pb, end, SEEK_SET) == end && element_header(matroska, pb, &id, &size) &&
        id == MATROSKA_ID_CLUSTER) {
        for (int i = 0; i < MAX_SCAN; i++) {
            if (!element_header(matroska, pb, &id, &size) || !in_cluster(id) || size == EBML_UNKNOWN_LENGTH)
                break;
            if (id == MATROSKA_ID_CLUSTERTIMECODE) {
                if (size <= 8) {
                    uint64_t v = 0;
                    for (uint64_t k = 0; k < size; k++)
                        v = v << 8 | (unsigned)nxio_r8(pb);
                    if (!nxio_feof(pb) && v <= INT64_MAX)
                        time = (int64_t)v;
                }
                break;
            }
            if (id == MATROSKA_ID_SIMPLEBLOCK || id == MATROSKA_ID_BLOCKGROUP || size > (uint64_t)INT_MAX ||
                nxio_skip(pb, (int64_t)size) < 0)
                break;
        }
    }
    nxio_seek(pb, before, SEEK_SET);
    return time;
}

// Reads the track number and relative time of the block that a cue points
// to at pos (a SimpleBlock, or a BlockGroup that starts with its Block);
// the read position is kept.
bool block_header_at(KRMatroskaDemuxContext *matroska, int64_t pos, uint64_t *track,
                     int16_t *time)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    bool ok = false;
    uint64_t size = 0;
    if (nxio_seek(pb, pos, SEEK_SET) == pos) {
        int id = nxio_r8(pb);
        if (id == (MATROSKA_ID_BLOCKGROUP & 0xff) &&
            kr_ebml_read_num(matroska, pb, 8, &size, 1) > 0)
            id = nxio_r8(pb) == (MATROSKA_ID_BLOCK & 0xff) ? MATROSKA_ID_SIMPLEBLOCK & 0xff : 0;
        ok = id == (MATROSKA_ID_SIMPLEBLOCK & 0xff) &&
             kr_ebml_read_num(matroska, pb, 8, &size, 1) > 0 && size >= 4 &&
             kr_ebml_read_num(matroska, pb, 8, track, 1) > 0;
        if (ok) {
            *time = (int16_t)nxio_rb16(pb);
            ok = !nxio_feof(pb);
        }
    }
    nxio_seek(pb, before, SEEK_SET);
    return ok;
}

// Whether the Voids last met at the Segment level fill the bytes from at
// up to until, as void_at below reads them, for bytes the input can no
// longer go back to (i elements already looked at).
bool kept_voids_fill(const KRMatroskaDemuxContext *matroska, int64_t at, int64_t until, int i)
{
    const int n = matroska->nb_segment_voids;
    const int64_t *starts = matroska->segment_voids;
    int k = 0;
    while (k < n && starts[k] != at)
        k++;
    if (k == n)
        return false;
    if (until < 0)
        return true;
    // Each Void ends where the next one kept starts, the last at the end.
    for (; k < n && i < MAX_SCAN; k++, i++) {
        const int64_t end = k + 1 < n ? starts[k + 1] : matroska->segment_voids_end;
        if (end == until)
            return true;
        if (end > until)
            return false;
    }
    return false;
}

// Whether Void elements fill the bytes from pos up to until (one or a few
// in a row: what damage or an editor leaves in place of an element), or,
// with until -1, whether a Void starts at pos (an element the reader met
// there). The read position is kept.
bool void_at(KRMatroskaDemuxContext *matroska, int64_t pos, int64_t until)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    bool is_void = false;
    int64_t at = pos;
    for (int i = 0; i < MAX_SCAN; i++) {
        uint32_t id = 0;
        uint64_t size = 0;
        if (nxio_seek(pb, at, SEEK_SET) != at) {
            is_void = kept_voids_fill(matroska, at, until, i);
            break;
        }
        if (!element_header(matroska, pb, &id, &size) || id != EBML_ID_VOID || size == EBML_UNKNOWN_LENGTH)
            break;
        const int64_t data = nxio_tell(pb);
        if (until < 0) {
            is_void = true;
            break;
        }
        if (size > (uint64_t)(until - data))
            break;
        at = data + (int64_t)size;
        if (at == until) {
            is_void = true;
            break;
        }
    }
    nxio_seek(pb, before, SEEK_SET);
    return is_void;
}

// Looks made for the cues' witness over a whole file, at most: the cues
// of an intact file need none, and hostile ones cost no more than these.
constexpr int MAX_WITNESS_READS = 64;

bool witness_void(KRMatroskaDemuxContext *matroska, int64_t pos, int64_t until)
{
    if (matroska->witness_reads >= MAX_WITNESS_READS)
        return false;
    matroska->witness_reads++;
    return void_at(matroska, pos, until);
}

// The Cues found through the seek head, parsed for the index at the first
// need of it (a seek, or a Cluster without its Timestamp); the state of the
// Cluster being read is kept.
// They go into the index at the first seek or Cluster without its
// Timestamp, after the key frames read till then, as they did when that
// was their first need.
void parse_cues(KRMatroskaDemuxContext *matroska)
{
    if (matroska->cues_parsing_deferred <= 0)
        return;
    KRMatroskaLevel levels[EBML_MAX_DEPTH];
    memcpy(levels, matroska->levels, sizeof(levels));
    const int num_levels = matroska->num_levels;
    const int64_t resync_pos = matroska->resync_pos;
    const int unknown_count = matroska->unknown_count;
    matroska->cues_parsing_deferred = 0;
    if (!(matroska->ctx->flags & NXFMT_FLAG_IGNIDX)) {
        for (int i = 0; i < matroska->num_level1_elems; i++) {
            KRMatroskaLevel1Element *elem = &matroska->level1_elems[i];
            if (elem->id == MATROSKA_ID_CUES && !elem->parsed) {
                if (kr_matroska_parse_level1_at(matroska, elem->pos) < 0)
                    matroska->cues_parsing_deferred = -1;
                elem->parsed = 1;
                break;
            }
        }
        matroska->cues_unindexed = 1;
    }
    memcpy(matroska->levels, levels, sizeof(levels));
    matroska->num_levels = num_levels;
    matroska->resync_pos = resync_pos;
    matroska->unknown_count = unknown_count;
}

// Cues of one Cluster tried at most, each a few reads.
constexpr int MAX_CUE_TRIES = 4;

// The Cluster time that a cue gives: the cue's time less the relative time
// of the block it addresses (not negative, the track's times in the
// Segment's scale). Judging a Timestamp stated (assumed, else -1), the
// block's time is the one it is read at in a Cluster of that time, which
// its writer may have wrapped.
bool time_from_cue(KRMatroskaDemuxContext *matroska, uint64_t cue_time, uint64_t track, int16_t block_time,
                   int64_t assumed, int64_t *time)
{
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, track);
    const int64_t rel = t && assumed >= 0 ? kr_matroska_block_rel_time(matroska, t, (uint64_t)assumed, block_time)
                                          : block_time;
    // The range is checked before the subtraction: a CueTime past
    // INT64_MAX, or one at its edge less a negative block time, has no
    // Cluster time.
    int64_t v = 0;
    if (!t || t->time_scale != 1.0 || cue_time > INT64_MAX ||
        __builtin_sub_overflow((int64_t)cue_time, rel, &v) || v < 0)
        return false;
    *time = v;
    return true;
}

// The time that a cue of the Cluster gives it: the cue's time less the
// relative time of the block it addresses, where the cue states the
// block's place, else of the cued track's first key frame in the Cluster
// (a cue is made at a key frame). Any other guess could be wrong, so
// without such a cue the time stays unknown. The cues that state a place
// are tried first: they say which block they time. assumed is the
// Timestamp judged, as in time_from_cue.
bool cue_time_of(KRMatroskaDemuxContext *matroska, const KRMatroskaCluster *cluster, int64_t assumed,
                 int64_t *time, int64_t *block_pos)
{
    if (!matroska->cue_witnesses_made)
        kr_matroska_make_witnesses(matroska);
    const int64_t data_start = cluster->data_start;
    const uint64_t rel = (uint64_t)(cluster->pos - matroska->segment_start);
    int tries = 0;
    const KRMatroskaCuedBlock *blocks = matroska->cued_blocks, *blocks_end = blocks + matroska->nb_cued_blocks;
    const KRMatroskaCuedBlock *b = std::lower_bound(
        blocks, blocks_end, rel, [](const KRMatroskaCuedBlock &c, uint64_t at) { return c.cluster_pos < at; });
    for (; b != blocks_end && b->cluster_pos == rel && tries < MAX_CUE_TRIES; b++, tries++) {
        uint64_t track = 0;
        int16_t block_time = 0;
        if (b->relative_pos > (uint64_t)(INT64_MAX - data_start))
            continue;
        const int64_t at = data_start + (int64_t)b->relative_pos;
        if (block_header_at(matroska, at, &track, &block_time) && track == b->track &&
            time_from_cue(matroska, b->time, track, block_time, assumed, time)) {
            *block_pos = at;
            return true;
        }
    }
    const KRMatroskaCuedTime *times = matroska->cued_times, *times_end = times + matroska->nb_cued_times;
    const KRMatroskaCuedTime *t = std::lower_bound(
        times, times_end, rel, [](const KRMatroskaCuedTime &c, uint64_t at) { return c.cluster_pos < at; });
    for (; t != times_end && t->cluster_pos == rel && tries < MAX_CUE_TRIES; t++, tries++) {
        int16_t block_time = 0;
        int64_t at = 0;
        if (first_key_frame(matroska, data_start, t->track, &block_time, &at) &&
            time_from_cue(matroska, t->time, t->track, block_time, assumed, time)) {
            *block_pos = at;
            return true;
        }
    }
    return false;
}

void cluster_time_from_cues(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster)
{
    if (matroska->ctx->pb->seekable & NXIO_SEEKABLE_NORMAL)
        kr_matroska_load_cues(matroska);
    int64_t time = 0, block_pos = 0;
    if (!cue_time_of(matroska, cluster, -1, &time, &block_pos))
        return;
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The Cluster at 0x%" PRIx64 " has %s: the cue of its block at 0x%" PRIx64 " gives it (%" PRId64
           ").\n",
           (uint64_t)cluster->pos, timestamp_state(cluster), (uint64_t)block_pos, time);
    cluster->timecode = (uint64_t)time;
    cluster->timecode_count = 1;
}

// Whether a value is all ones in whole bytes (0xFF, 0xFFFF, ...).
bool all_ones(uint64_t v)
{
    return v && !(v & (v + 1)) && !(__builtin_popcountll(v) % 8);
}

// The first cued Cluster that the reader did not find where the cues say,
// a Void in its place: named at once where a cued Cluster was found right,
// else kept until one is (cues that address nothing in this file witness
// nothing). Something else in its place says only that the cue or the
// Clusters are damaged, and which cannot be told: no sample is lost for
// it, so it is not named.
void cued_cluster_missing(KRMatroskaDemuxContext *matroska, int64_t at, bool is_void)
{
    if (!is_void) {
        nx_log(matroska->ctx, NX_LOG_VERBOSE, "The cues address a Cluster at 0x%" PRIx64 ", where none starts.\n",
               (uint64_t)at);
        return;
    }
    if (!matroska->cued_clusters_found) {
        if (!matroska->cluster_miss_pos)
            matroska->cluster_miss_pos = at;
        return;
    }
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The Cluster at 0x%" PRIx64 " that the cues address is missing (a Void element is in its "
           "place): its blocks are lost.\n",
           (uint64_t)at);
    kr_format_damage_lost(matroska->ctx, -1,
                          "the Cluster at 0x%" PRIx64 " that the cues address is missing (a Void element "
                          "is in its place): its blocks are lost",
                          (uint64_t)at);
}

// A cued block not found at its place, as a Cluster above.
void cued_block_missing(KRMatroskaDemuxContext *matroska, int64_t at, uint64_t track, bool is_void)
{
    if (!is_void) {
        nx_log(matroska->ctx, NX_LOG_VERBOSE,
               "A cue of track %" PRIu64 " addresses a block at 0x%" PRIx64 ", where none of the track starts.\n",
               track, (uint64_t)at);
        return;
    }
    if (!matroska->cued_blocks_found) {
        if (!matroska->block_miss_pos) {
            matroska->block_miss_pos = at;
            matroska->block_miss_track = track;
        }
        return;
    }
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, track);
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The block of track %" PRIu64 " at 0x%" PRIx64 " that a cue addresses is missing (a Void element "
           "is in its place): a key frame is lost.\n",
           track, (uint64_t)at);
    kr_format_damage_lost(matroska->ctx, t && t->stream ? t->stream->index : -1,
                          "track %" PRIu64 ": the block at 0x%" PRIx64 " that a cue addresses is missing (a "
                          "Void element is in its place): a key frame is lost",
                          track, (uint64_t)at);
}

// A cued block found: the cues address this file, so a miss held is named.
void cued_block_found(KRMatroskaDemuxContext *matroska)
{
    if (matroska->cued_blocks_found)
        return;
    matroska->cued_blocks_found = 1;
    if (matroska->block_miss_pos)
        cued_block_missing(matroska, matroska->block_miss_pos, matroska->block_miss_track, true);
}

// The next cued Cluster from pos on, after a seek.
void restart_cued_clusters(KRMatroskaDemuxContext *matroska, int64_t pos)
{
    const uint64_t rel = pos > matroska->segment_start ? (uint64_t)(pos - matroska->segment_start) : 0;
    matroska->next_cued_cluster =
        (int)(std::lower_bound(matroska->cued_clusters, matroska->cued_clusters + matroska->nb_cued_clusters,
                               rel) -
              matroska->cued_clusters);
}

// A key frame that a cue states by time, not met in its Cluster, where a
// Void lies: damage made the block a Void. Named as the blocks above.
void cued_time_missing(KRMatroskaDemuxContext *matroska, int64_t cluster_at, uint64_t track, uint64_t time)
{
    if (!matroska->cued_times_found) {
        if (!matroska->time_miss_cluster) {
            matroska->time_miss_cluster = cluster_at;
            matroska->time_miss_track = track;
            matroska->time_miss_time = time;
        }
        return;
    }
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, track);
    const double seconds = (double)time * (double)matroska->time_scale / 1e9;
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The key frame of track %" PRIu64 " at %.3f s that a cue places in the Cluster at 0x%" PRIx64
           " is missing (a Void element is in the Cluster): it is lost.\n",
           track, seconds, (uint64_t)cluster_at);
    kr_format_damage_lost(matroska->ctx, t && t->stream ? t->stream->index : -1,
                          "track %" PRIu64 ": the key frame at %.3f s that a cue places in the Cluster at 0x%" PRIx64
                          " is missing (a Void element is in the Cluster): it is lost",
                          track, seconds, (uint64_t)cluster_at);
}

// Bytes that the blocks held for want of their Cluster's Timestamp may
// take; past it they are settled as at the Cluster's end, so that a
// Cluster that never states its time costs no more memory than this.
constexpr int64_t MAX_HELD_BYTES = 64 << 20;

// Payloads held of up to this many bytes are copied together into shared
// buffers of kHeldChunk bytes: each in a buffer of its own, a small block
// would take several times its bytes in the buffer's records.
constexpr int kPackedPayload = 4096;
constexpr int kHeldChunk = 1 << 20;

// What one allocation of a small record takes: its size rounded up to the
// alignment of every allocation, and the allocator's own header.
constexpr int64_t kAllocation = 80;

// What a held block takes until it is released: its record in the held
// list (which grows by doubling), its payload with the padding every input
// buffer has (in a shared buffer for a small one, else in its own with the
// buffer's two records) and the packet it becomes when released (its
// record and its reference to the payload), so that what is held stays
// within the bound on what it costs.
int64_t held_cost(const KRMatroskaBlock *block)
{
    const bool packed = block->bin.size <= kPackedPayload;
    int64_t cost = (int64_t)block->bin.size + NX_INPUT_BUFFER_PADDING_SIZE + 2 * (int64_t)sizeof(*block) +
                   (packed ? 3 : 5) * kAllocation;
    const KRMatroskaBlockMore *more = static_cast<const KRMatroskaBlockMore *>(block->blockmore.elem);
    for (int i = 0; i < block->blockmore.nb_elem; i++)
        cost += (int64_t)more[i].additional.size + (int64_t)sizeof(*more) + 256;
    return cost;
}

// Moves a small held block's payload into the shared buffer, which its
// packet will hold in turn. The buffer outlives the Cluster that filled it:
// a file of many small Clusters in doubt fills one buffer with the blocks
// of a great many of them, and one that no packet holds any more is filled
// again from its start.
int pack_payload(KRMatroskaDemuxContext *matroska, KRMatroskaBlock *block)
{
    const int need = block->bin.size + NX_INPUT_BUFFER_PADDING_SIZE;
    if (matroska->held_chunk && nx_buffer_is_writable(matroska->held_chunk))
        matroska->held_chunk_used = 0;
    if (!matroska->held_chunk || matroska->held_chunk_used > kHeldChunk - need) {
        nx_buffer_unref(&matroska->held_chunk);
        matroska->held_chunk = nx_buffer_alloc(kHeldChunk);
        if (!matroska->held_chunk)
            return NXERROR(ENOMEM);
        matroska->held_chunk_used = 0;
        matroska->held_chunks++;
    }
    NXBufferRef *ref = nx_buffer_ref(matroska->held_chunk);
    if (!ref)
        return NXERROR(ENOMEM);
    uint8_t *at = matroska->held_chunk->data + matroska->held_chunk_used;
    memcpy(at, block->bin.data, (size_t)block->bin.size);
    memset(at + block->bin.size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    matroska->held_chunk_used += need;
    nx_buffer_unref(&block->bin.buf);
    block->bin.buf = ref;
    block->bin.data = at;
    return 0;
}

// Keeps a block read before its Cluster's Timestamp; the block record is
// left empty, its buffers owned by the held copy.
int hold_block(KRMatroskaDemuxContext *matroska, KRMatroskaBlock *block)
{
    if (matroska->nb_held == matroska->held_alloc) {
        const int want = matroska->held_alloc ? 2 * matroska->held_alloc : 16;
        if (want > INT_MAX / 2)
            return NXERROR(ENOMEM);
        KRMatroskaBlock *grown =
            static_cast<KRMatroskaBlock *>(nx_realloc_array(matroska->held, want, sizeof(*grown)));
        if (!grown)
            return NXERROR(ENOMEM);
        matroska->held = grown;
        matroska->held_alloc = want;
    }
    if (block->bin.buf && block->bin.size <= kPackedPayload) {
        const int ret = pack_payload(matroska, block);
        if (ret < 0)
            return ret;
    }
    matroska->held_bytes += held_cost(block);
    matroska->held[matroska->nb_held++] = *block;
    *block = KRMatroskaBlock{};
    return 0;
}

// A held block once read (its packet holds its payload) or named lost:
// its copy is freed then, not with the others at the end, so that the
// release adds its packets in place of the copies.
void release_one(KRMatroskaDemuxContext *matroska, int i)
{
    KRMatroskaBlock *block = &matroska->held[i];
    const int64_t cost = held_cost(block);
    matroska->held_bytes -= cost;
    matroska->held_read_bytes -= cost;
    kr_ebml_free(kr_matroska_blockgroup, block);
    *block = KRMatroskaBlock{};
}

// A held block was read or named lost: its copy is kept beside its packet
// until it is freed.
void held_read(KRMatroskaDemuxContext *matroska, int i)
{
    matroska->held_read_bytes += held_cost(&matroska->held[i]);
    matroska->held_read_bytes_peak = std::max(matroska->held_read_bytes_peak, matroska->held_read_bytes);
}

// The name of an element where the input may end, or null.
const char *cut_element_name(uint32_t id)
{
    switch (id) {
    case MATROSKA_ID_SEGMENT:
        return "Segment";
    case MATROSKA_ID_CLUSTER:
        return "Cluster";
    case MATROSKA_ID_CLUSTERTIMECODE:
        return "Timestamp";
    case MATROSKA_ID_SIMPLEBLOCK:
        return "SimpleBlock";
    case MATROSKA_ID_BLOCKGROUP:
        return "BlockGroup";
    case MATROSKA_ID_BLOCK:
        return "Block";
    case MATROSKA_ID_CUES:
        return "Cues";
    case MATROSKA_ID_TAGS:
        return "Tags";
    case MATROSKA_ID_CHAPTERS:
        return "Chapters";
    case MATROSKA_ID_ATTACHMENTS:
        return "Attachments";
    case MATROSKA_ID_SEEKHEAD:
        return "SeekHead";
    case MATROSKA_ID_INFO:
        return "Info";
    case MATROSKA_ID_TRACKS:
        return "Tracks";
    case EBML_ID_VOID:
        return "Void element";
    default:
        return nullptr;
    }
}

// A tick of the Segment's scale, or a millisecond where the ticks are
// finer: how far writers round the times they state.
int64_t rounding_ticks(const KRMatroskaDemuxContext *matroska)
{
    const uint64_t scale = matroska->time_scale;
    return scale >= 1000000 || !scale ? 1 : (int64_t)((1000000 + scale - 1) / scale);
}

// Where a track's blocks in one Cluster lie, in ticks from its Timestamp,
// in their order: how many, the first and the latest time, the last
// block's, and how far a time runs ahead of a later one.
// A held block's track number and its time in its Cluster: the length of
// the number read, or 0 where the block is too short to tell them.
int held_block_head(const KREbmlBin &bin, uint64_t *num, int64_t *rel)
{
    *num = 0;
    const int n = kr_ebml_read_num_mem(bin.data, bin.size, 8, num);
    if (n <= 0 || n + 2 > bin.size)
        return 0;
    *rel = (int16_t)(bin.data[n] << 8 | bin.data[n + 1]);
    return n;
}

struct TrackSpan {
    int64_t count, min, max, last, lead;
};

constexpr int kFewTracks = 16;

// Where the blocks held for a Cluster Timestamp ts in doubt would run to
// (the latest), where they contradict the next Cluster's Timestamp next; -1
// where they do not. A picture may be shown after pictures decoded later,
// so a track's blocks may run past the next Cluster's Timestamp by how far
// its times run ahead of later ones (its lead, from the blocks read before
// and these), and the next Cluster's Timestamp may be such a picture's,
// below the blocks before it by as much as any track's lead. A muxer also
// places a block early by a step of its track (a lace, a frame), a frame
// of the file (the largest DefaultDuration: a lead not seen yet), or the
// track's pre-roll (mkvmerge puts Opus up to 60 ms past the next Cluster's
// Timestamp; its pre-roll is 80 ms). Past all that, and the file's
// rounding, no writer goes: the Timestamp is what damage left.
int64_t held_run_past(KRMatroskaDemuxContext *matroska, uint64_t ts, int64_t next)
{
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    const int nb = matroska->tracks.nb_elem;
    // A next Timestamp past any time a block can state leaves nothing to
    // judge (and keeps the sums below in range).
    if (next < 0 || next > INT64_MAX / 4 || !matroska->nb_held)
        return -1;
    // A file of many Clusters in doubt settles each of them: their spans
    // are kept on the stack where the tracks are few.
    TrackSpan few[kFewTracks] = {};
    std::vector<TrackSpan> many(nb > kFewTracks ? (size_t)nb : 0, TrackSpan{});
    TrackSpan *spans = nb > kFewTracks ? many.data() : few;
    for (int i = 0; i < matroska->nb_held; i++) {
        uint64_t num;
        int64_t rel;
        if (!held_block_head(matroska->held[i].bin, &num, &rel))
            continue;
        const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, num);
        if (!t || !t->stream || t->time_scale != 1.0)
            continue;
        TrackSpan &span = spans[t - tracks];
        if (!span.count)
            span.min = span.max = rel;
        span.lead = NXMAX(span.lead, span.max - rel);
        span.min = NXMIN(span.min, rel);
        span.max = NXMAX(span.max, rel);
        span.last = rel;
        span.count++;
    }
    int64_t lead = 0, frame = 0;
    for (int i = 0; i < nb; i++) {
        lead = NXMAX(lead, NXMAX(tracks[i].time_lead, spans[i].lead));
        const uint64_t ticks = tracks[i].default_duration / NXMAX(matroska->time_scale, (uint64_t)1);
        frame = NXMAX(frame, (int64_t)NXMIN(ticks, (uint64_t)(INT64_MAX / 8)));
    }
    const int64_t at = ts > (uint64_t)(INT64_MAX / 4) ? INT64_MAX / 4 : (int64_t)ts;
    const int64_t slack = lead + frame + rounding_ticks(matroska);
    for (int i = 0; i < nb; i++) {
        const TrackSpan &span = spans[i];
        if (!span.count)
            continue;
        const int64_t own = NXMAX(tracks[i].time_lead, span.lead);
        const int64_t step = span.count > 1 ? (span.max - span.min) / (span.count - 1) : 0;
        const uint64_t preroll = tracks[i].seek_preroll / NXMAX(matroska->time_scale, (uint64_t)1);
        if (at + span.last - own - next > slack + step + (int64_t)NXMIN(preroll, (uint64_t)(INT64_MAX / 8))) {
            int64_t latest = span.max;
            for (int k = 0; k < nb; k++)
                if (spans[k].count)
                    latest = NXMAX(latest, spans[k].max);
            return at + latest;
        }
    }
    return -1;
}

// Where the blocks held for the first Cluster's Timestamp ts in doubt
// would run to, where a picture track's frames there, shown in their order
// (no picture shown after a later one, in the blocks read before nor in
// these), would end past the next Cluster's Timestamp next by more than a
// frame: no writer starts a Cluster before the pictures of the one before
// it have ended. -1 where none does.
int64_t held_pictures_past(KRMatroskaDemuxContext *matroska, uint64_t ts, int64_t next)
{
    // Asked of the file's first Cluster only, which has no time of blocks
    // before it to bound its own (a later one's the runs of blocks judge).
    if (matroska->blocks_timed || next < 0 || next > INT64_MAX / 4 || !matroska->nb_held ||
        ts > (uint64_t)(INT64_MAX / 4))
        return -1;
    const uint64_t scale = NXMAX(matroska->time_scale, (uint64_t)1);
    const int64_t rounding = rounding_ticks(matroska);
    int64_t latest = INT64_MIN;
    for (int i = 0; i < matroska->nb_held; i++) {
        uint64_t num;
        int64_t rel;
        if (held_block_head(matroska->held[i].bin, &num, &rel))
            latest = NXMAX(latest, rel);
    }
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    const int nb = matroska->tracks.nb_elem;
    for (int k = 0; k < nb; k++) {
        const KRMatroskaTrack &t = tracks[k];
        const uint64_t frame = t.default_duration / scale;
        if (t.type != MATROSKA_TRACK_TYPE_VIDEO || !t.stream || t.time_scale != 1.0 || !frame ||
            frame > (uint64_t)(INT64_MAX / 8) || t.time_lead)
            continue;
        int64_t last = INT64_MIN, prev = INT64_MIN;
        bool ordered = true;
        for (int i = 0; i < matroska->nb_held && ordered; i++) {
            uint64_t num;
            int64_t rel;
            if (!held_block_head(matroska->held[i].bin, &num, &rel) || num != t.num)
                continue;
            ordered = rel > prev;
            prev = rel;
            last = rel;
        }
        if (!ordered || last == INT64_MIN)
            continue;
        if ((int64_t)ts + last + (int64_t)frame - next > (int64_t)frame + rounding)
            return (int64_t)ts + latest;
    }
    return -1;
}

// A time in int64 range, for the comparisons with times read.
int64_t at_most_int64(uint64_t t)
{
    return t > (uint64_t)(INT64_MAX / 4) ? INT64_MAX / 4 : (int64_t)t;
}

// The lengths of a track's held blocks, in their order, where its codec
// tells them from the frames' bytes: a Vorbis frame's from its window and
// the one before (a parser of the track's own, the blocks' times being in
// doubt), in the track's ticks; 0 where not told.
struct FrameLengths {
    NXVorbisParseContext *vorbis = nullptr;
    bool failed = false;
    FrameLengths() = default;
    FrameLengths(const FrameLengths &) = delete;
    FrameLengths &operator=(const FrameLengths &) = delete;
    ~FrameLengths() { nx_vorbis_parser_free(&vorbis); }

    // flags_and_data: the block's flags byte and what follows.
    int64_t of(KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *t, uint8_t *flags_and_data, int size)
    {
        const NXStream *st = t->stream;
        if (failed || !st || st->codecpar->codec_id != NX_CODEC_ID_VORBIS || size < 2 || t->needs_decoding ||
            st->codecpar->sample_rate <= 0)
            return 0;
        if (!vorbis) {
            vorbis = nx_vorbis_parser_init(st->codecpar->extradata, st->codecpar->extradata_size);
            failed = !vorbis;
            if (failed)
                return 0;
            vorbis->previous_blocksize = 0;
        }
        uint8_t *data = flags_and_data + 1;
        int left = size - 1;
        uint32_t lace_size[KR_MATROSKA_MAX_LACES];
        int laces = 0;
        if (kr_matroska_split_laces(matroska, &data, &left, (flags_and_data[0] & 0x06) >> 1, lace_size, &laces) < 0) {
            failed = true;
            return 0;
        }
        int64_t samples = 0;
        for (int n = 0; n < laces; n++) {
            if ((int64_t)lace_size[n] > left) {
                failed = true;
                return 0;
            }
            int flags = 0;
            const int s = nx_vorbis_packet_duration(vorbis, data, (int)lace_size[n], &flags);
            if (s <= 0 || flags) {
                // The window before the next frame is not known.
                vorbis->previous_blocksize = 0;
                return 0;
            }
            samples += s;
            data += lace_size[n];
            left -= (int)lace_size[n];
        }
        return nx_rescale_q(samples, NXRational{1, st->codecpar->sample_rate}, st->time_base);
    }
};

// The one Timestamp that the first Cluster of the file, its own in doubt,
// can have: no block before 0, and each track with a DefaultDuration
// ending its blocks there by the next Cluster's Timestamp next. Where those
// leave one value (within the file's rounding), it; else -1. A later
// Cluster has no such floor. A laced block ends a frame past its last
// frame, where laced counts its frames; else a frame past its start (a
// muxer may lace audio past the next Cluster's Timestamp, which the other
// tracks' blocks then bound).
int64_t only_first_cluster_time(KRMatroskaDemuxContext *matroska, int64_t next, bool laced)
{
    if (matroska->blocks_timed || matroska->doubt_cluster != (int64_t)kr_fci(matroska->ctx)->data_offset ||
        next < 0 || next > INT64_MAX / 4 || !matroska->nb_held)
        return -1;
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    const int nb = matroska->tracks.nb_elem;
    // Per track, the latest end of a held block that it is known for.
    std::vector<int64_t> latest((size_t)nb, INT64_MIN);
    std::vector<FrameLengths> lengths((size_t)nb);
    int64_t floor = 0;
    const uint64_t scale = NXMAX(matroska->time_scale, (uint64_t)1);
    for (int i = 0; i < matroska->nb_held; i++) {
        const KRMatroskaBlock &block = matroska->held[i];
        const KREbmlBin &bin = block.bin;
        uint64_t num;
        int64_t rel = 0;
        const int n = held_block_head(bin, &num, &rel);
        const KRMatroskaTrack *t = n ? kr_matroska_track_of_num(matroska, num) : nullptr;
        if (!t || t->time_scale != 1.0)
            return -1;
        floor = NXMAX(floor, -rel);
        const uint64_t frame = t->default_duration / scale;
        int64_t end = INT64_MIN;
        if (frame && frame < (uint64_t)(INT64_MAX / 4)) {
            const int frames = laced && n + 3 < bin.size && (bin.data[n + 2] & 0x06) ? bin.data[n + 3] + 1 : 1;
            const uint64_t spread = (uint64_t)(frames - 1) * NXMIN(t->default_duration, UINT64_MAX / 256) / scale;
            end = rel + (int64_t)NXMIN(spread, (uint64_t)(INT64_MAX / 8)) + (int64_t)frame;
        } else if (t->type == MATROSKA_TRACK_TYPE_AUDIO && block.non_simple && block.duration &&
                   block.duration < (uint64_t)(INT64_MAX / 4)) {
            // No frame length for the track: the sound block's own duration.
            end = rel + (int64_t)block.duration;
        } else {
            // Or its frames' lengths, as its codec tells them.
            const int64_t length = lengths[(size_t)(t - tracks)].of(matroska, t, bin.data + n + 2, bin.size - n - 2);
            if (length > 0)
                end = rel + length;
        }
        if (end != INT64_MIN)
            latest[(size_t)(t - tracks)] = NXMAX(latest[(size_t)(t - tracks)], end);
    }
    int64_t ceiling = INT64_MAX;
    for (int i = 0; i < nb; i++)
        if (latest[(size_t)i] != INT64_MIN)
            ceiling = NXMIN(ceiling, next - latest[(size_t)i]);
    const int64_t rounding = rounding_ticks(matroska);
    return ceiling >= floor - rounding && ceiling <= floor + rounding ? floor : -1;
}

} // namespace

void kr_matroska_note_segment_void(KRMatroskaDemuxContext *matroska, int64_t start, int64_t end)
{
    int &n = matroska->nb_segment_voids;
    // A Void apart from the last ones starts a new row of them.
    if (n && start != matroska->segment_voids_end)
        n = 0;
    if (n == KR_MATROSKA_MAX_SCAN) {
        std::copy(matroska->segment_voids + 1, matroska->segment_voids + n, matroska->segment_voids);
        n--;
    }
    matroska->segment_voids[n++] = start;
    matroska->segment_voids_end = end;
}

// Names a block that damage made unreadable; it alone is skipped.
void kr_matroska_block_lost(KRMatroskaDemuxContext *matroska, const KRMatroskaBlock *block)
{
    uint64_t num = 0;
    const int len = kr_ebml_read_num_mem(block->bin.data, block->bin.size, 8, &num);
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    const KRMatroskaTrack *track = nullptr;
    for (int i = 0; len > 0 && i < matroska->tracks.nb_elem; i++)
        if (tracks[i].num == num)
            track = &tracks[i];
    const int64_t at = block->bin.pos;
    if (track) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The %s at 0x%" PRIx64 " of track %" PRIu64 " is damaged: it is skipped.\n",
               block_kind(block), (uint64_t)at, num);
        kr_format_damage_lost(matroska->ctx, track->stream ? track->stream->index : -1,
                              "track %" PRIu64 ": the %s at 0x%" PRIx64 " is damaged and is lost",
                              num, block_kind(block), (uint64_t)at);
    } else if (len > 0) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The %s at 0x%" PRIx64 " names track %" PRIu64
               ", which the file does not declare: it is skipped.\n",
               block_kind(block), (uint64_t)at, num);
        kr_format_damage_lost(matroska->ctx, -1,
                              "the %s at 0x%" PRIx64 " names track %" PRIu64
                              ", which the file does not declare (its header or that track's "
                              "TrackEntry is damaged): the block is lost",
                              block_kind(block), (uint64_t)at, num);
    } else {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The %s at 0x%" PRIx64 " has a damaged header: it is skipped.\n",
               block_kind(block), (uint64_t)at);
        kr_format_damage_lost(matroska->ctx, -1,
                              "the %s at 0x%" PRIx64 " has a damaged track number: the block is lost",
                              block_kind(block), (uint64_t)at);
    }
}

void kr_matroska_load_cues(KRMatroskaDemuxContext *matroska)
{
    parse_cues(matroska);
    if (matroska->cues_unindexed) {
        matroska->cues_unindexed = 0;
        kr_matroska_add_index_entries(matroska);
    }
}

// Where a Cluster of unknown size whose children start at start ends: at
// the first element that is not one of its children, found by their
// headers alone; -1 where a child's size is unknown too. The read position
// is kept. Asked only of a Cluster whose Timestamp a cue replaces, so it
// costs a look at the headers of that Cluster's children.
int64_t unsized_cluster_end(KRMatroskaDemuxContext *matroska, int64_t start)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    int64_t at = start, end = -1;
    for (;;) {
        uint32_t id = 0;
        uint64_t size = 0;
        if (nxio_seek(pb, at, SEEK_SET) != at || !element_header(matroska, pb, &id, &size) || !in_cluster(id)) {
            end = at;
            break;
        }
        if (size == EBML_UNKNOWN_LENGTH || size > (uint64_t)(INT64_MAX - nxio_tell(pb)))
            break;
        at = nxio_tell(pb) + (int64_t)size;
    }
    nxio_seek(pb, before, SEEK_SET);
    return end;
}

// The first Cluster's Timestamp: the Segment's Duration bounds the span
// from it (a linked part's times go on from the part before); -1 when it
// cannot be read.
int64_t first_cluster_time(KRMatroskaDemuxContext *matroska, const KRMatroskaCluster *cluster, bool seekable)
{
    if (matroska->first_cluster_known)
        return matroska->first_cluster_time;
    const int64_t first = (int64_t)kr_fci(matroska->ctx)->data_offset;
    if (cluster->pos == first || !first || !seekable)
        return -1;
    matroska->first_cluster_known = 1;
    matroska->first_cluster_time = next_cluster_time(matroska, first);
    return matroska->first_cluster_time;
}

// A Timestamp of all ones is what damage that fills bytes leaves; a
// Cluster may also lie there (0xFF is 255 ms), so the value is taken as
// lost only where the file contradicts it and nothing confirms it. A cue
// of the Cluster that gives another time replaces it (one that gives the
// same confirms it). Without one, the Segment's Duration that ends before
// it (counted from the first Cluster: writers count it so, from a late
// start or a linked part's) has it named at once. Else its blocks are
// held, on every kind of input alike (a pipe cannot look ahead, nor a
// followed file past what is written), till the next Cluster's Timestamp
// judges it with them: then read at it, or named as lost. The first
// Cluster of a file with no other, and no Cues, is shifted whole by such
// damage, and the file says nothing against it: a writer told to delay
// the tracks makes the same bytes.
void kr_matroska_check_cluster_time(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster, int64_t end)
{
    const uint64_t ts = cluster->timecode;
    if (!matroska->first_cluster_known && cluster->timecode_count &&
        cluster->pos == (int64_t)kr_fci(matroska->ctx)->data_offset) {
        matroska->first_cluster_known = 1;
        matroska->first_cluster_time = ts <= INT64_MAX ? (int64_t)ts : -1;
    }
    if (!cluster->timecode_count || !all_ones(ts))
        return;
    const bool seekable = matroska->ctx->pb->seekable & NXIO_SEEKABLE_NORMAL;
    int64_t cue_time = -1, block_pos = 0;
    const bool cued = seekable && cue_time_of(matroska, cluster, ts <= INT64_MAX ? (int64_t)ts : -1, &cue_time,
                                              &block_pos);
    // A cue confirms it within the file's rounding of times.
    if (cued && (uint64_t)cue_time <= ts + matroska->cue_slack && ts <= (uint64_t)cue_time + matroska->cue_slack)
        return;
    // Not confirmed, the Timestamp is not the one the block was written
    // against: the block's time is taken as it stands, not wrapped to fit
    // the damaged value (which would place the Cluster near it).
    int64_t plain_time = -1, plain_pos = 0;
    if (cued && cue_time_of(matroska, cluster, -1, &plain_time, &plain_pos)) {
        cue_time = plain_time;
        block_pos = plain_pos;
    }
    const int64_t first = first_cluster_time(matroska, cluster, seekable);
    const bool after_duration = matroska->duration > 0 && first >= 0 && ts >= (uint64_t)first &&
                                (double)(ts - (uint64_t)first) > matroska->duration;
    if (!cued && !after_duration) {
        matroska->time_doubt = 1;
        matroska->doubt_cluster = cluster->pos;
        matroska->doubt_time = ts;
        cluster->timecode_count = 0;
        cluster->cues_tried = 1;
        return;
    }
    // With a cue, what else contradicts it is said beside: the next
    // Cluster's Timestamp below it, read ahead (a followed file's next
    // Cluster may not be written yet: not waited for).
    int64_t next = -1;
    if (cued) {
        if (end < 0 && !kr_matroska_followed(matroska))
            end = unsized_cluster_end(matroska, cluster->data_start);
        next = end > 0 ? next_cluster_time(matroska, end) : -1;
    }
    const bool after_next = next >= 0 && (uint64_t)next < ts;
    // The witnesses that contradict it, in words: "a", "a and b", "a, b and c".
    const char *said[3];
    int n = 0;
    if (cued)
        said[n++] = "its cue";
    if (after_next)
        said[n++] = "the next Cluster's Timestamp";
    if (after_duration)
        said[n++] = "the Segment's Duration";
    char why[160];
    snprintf(why, sizeof(why), "%s%s%s%s%s%s", said[0], n == 3 ? ", " : n == 2 ? " and " : "", n > 1 ? said[1] : "",
             n == 3 ? " and " : "", n == 3 ? said[2] : "", n > 1 ? " contradict" : " contradicts");
    cluster->timecode_damaged = 1;
    if (cued) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The Cluster at 0x%" PRIx64 " has a damaged Timestamp (%" PRIu64 ", which %s): the cue of its "
               "block at 0x%" PRIx64 " gives it (%" PRId64 ").\n",
               (uint64_t)cluster->pos, ts, why, (uint64_t)block_pos, cue_time);
        cluster->timecode = (uint64_t)cue_time;
        cluster->cues_tried = 1;
        return;
    }
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The Cluster at 0x%" PRIx64 " has a damaged Timestamp (%" PRIu64 ", which %s).\n",
           (uint64_t)cluster->pos, ts, why);
    cluster->timecode_count = 0;
    cluster->cues_tried = 1;
}

// An element met at the Segment level at pos: the cued Clusters passed
// before it are missing, and the one cued there is found or missing.
void kr_matroska_check_cued_cluster(KRMatroskaDemuxContext *matroska, int64_t pos, bool is_cluster)
{
    const int n = matroska->nb_cued_clusters;
    if (!n || pos < matroska->segment_start)
        return;
    const uint64_t rel = (uint64_t)(pos - matroska->segment_start);
    const uint64_t *cued = matroska->cued_clusters;
    // Of the positions passed, only the last can be a Void that reaches
    // the element met.
    int passed = -1;
    for (; matroska->next_cued_cluster < n && cued[matroska->next_cued_cluster] < rel; matroska->next_cued_cluster++)
        passed = matroska->next_cued_cluster;
    if (passed >= 0) {
        const int64_t at = matroska->segment_start + (int64_t)cued[passed];
        cued_cluster_missing(matroska, at, witness_void(matroska, at, pos));
    }
    if (matroska->next_cued_cluster == n || cued[matroska->next_cued_cluster] != rel)
        return;
    matroska->next_cued_cluster++;
    if (!is_cluster) {
        cued_cluster_missing(matroska, pos, witness_void(matroska, pos, -1));
        return;
    }
    if (!matroska->cued_clusters_found) {
        matroska->cued_clusters_found = 1;
        if (matroska->cluster_miss_pos)
            cued_cluster_missing(matroska, matroska->cluster_miss_pos, true);
    }
}

// The cues witness what the Clusters hold: made once, at the first Cluster
// or seek, read from the Cues where the input can seek to them (a file
// still being written may not have its Cues yet: waiting for them would
// hold the read up until it is finished).
void kr_matroska_make_witnesses(KRMatroskaDemuxContext *matroska)
{
    kr_matroska_make_cue_witnesses(matroska, (matroska->ctx->pb->seekable & NXIO_SEEKABLE_NORMAL) &&
                                                 !kr_matroska_followed(matroska));
}

// After a seek, the cues witness from the new read position on.
void kr_matroska_cues_after_seek(KRMatroskaDemuxContext *matroska)
{
    if (!matroska->cue_witnesses_made)
        kr_matroska_make_witnesses(matroska);
    KRMatroskaCluster *cluster = &matroska->current_cluster;
    cluster->cued_next = cluster->cued_end;
    cluster->cued_time_first = cluster->cued_time_end;
    restart_cued_clusters(matroska, nxio_tell(matroska->ctx->pb));
}

// The blocks that cues address in a Cluster just entered.
void kr_matroska_find_cued_blocks(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster)
{
    const uint64_t rel = (uint64_t)(cluster->pos - matroska->segment_start);
    const KRMatroskaCuedBlock *all = matroska->cued_blocks, *end = all + matroska->nb_cued_blocks;
    const auto by_cluster = [](const KRMatroskaCuedBlock &b, uint64_t at) { return b.cluster_pos < at; };
    const KRMatroskaCuedBlock *first = std::lower_bound(all, end, rel, by_cluster);
    const KRMatroskaCuedBlock *last = std::lower_bound(first, end, rel + 1, by_cluster);
    cluster->cued_next = (int)(first - all);
    cluster->cued_end = (int)(last - all);

    const KRMatroskaCuedTime *times = matroska->cued_times, *times_end = times + matroska->nb_cued_times;
    const auto time_by_cluster = [](const KRMatroskaCuedTime &t, uint64_t at) { return t.cluster_pos < at; };
    const KRMatroskaCuedTime *time_first = std::lower_bound(times, times_end, rel, time_by_cluster);
    const KRMatroskaCuedTime *time_last = std::lower_bound(time_first, times_end, rel + 1, time_by_cluster);
    cluster->cued_time_first = (int)(time_first - times);
    cluster->cued_time_end = (int)(time_last - times);
    cluster->cued_times_met = 0;
    const KRMatroskaCuedTime *judged_end = time_first + NXMIN(time_last - time_first, (std::ptrdiff_t)CUED_TIMES_JUDGED);
    cluster->cued_times_ascend = std::is_sorted(time_first, judged_end, [](const KRMatroskaCuedTime &a,
                                                                           const KRMatroskaCuedTime &b) {
        return a.time < b.time;
    }) && std::all_of(time_first, judged_end, [](const KRMatroskaCuedTime &t) { return t.time < FAR_TIME; });
}

// A block read in a Cluster whose key frames cues state by time: the cue
// it answers is met.
void kr_matroska_check_cued_time(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster, const KRMatroskaBlock *block)
{
    uint64_t num = 0;
    const int n = kr_ebml_read_num_mem(block->bin.data, block->bin.size, 8, &num);
    if (n <= 0 || n + 2 > block->bin.size)
        return;
    const int16_t rel = (int16_t)(block->bin.data[n] << 8 | block->bin.data[n + 1]);
    // The time the block is read at (its writer may have wrapped the
    // relative one).
    // Not named where unknown: the block's reading names it.
    const KRMatroskaTrack *track = kr_matroska_track_of_num(matroska, num);
    if (track)
        kr_matroska_note_cluster_opener(matroska, cluster->pos, cluster->timecode, num, rel);
    const int64_t read_at = track ? kr_matroska_block_rel_time(matroska, track, cluster->timecode, rel) : rel;
    matroska->cued_rel_track = track;
    matroska->cued_rel_cluster_time = cluster->timecode;
    matroska->cued_rel_stated = rel;
    matroska->cued_rel = read_at;
    const uint64_t time = cluster->timecode + (uint64_t)read_at;
    const uint64_t slack = matroska->cue_slack;
    const int first = cluster->cued_time_first;
    const int end = NXMIN(cluster->cued_time_end, first + CUED_TIMES_JUDGED);
    // Cues in ascending time, none of the sums near the top of the range:
    // those before time - slack and after time + slack cannot be met.
    const bool ascend = cluster->cued_times_ascend && time < FAR_TIME && slack < FAR_TIME;
    int i = first;
    if (ascend && time > slack)
        i = (int)(std::lower_bound(matroska->cued_times + first, matroska->cued_times + end, time - slack,
                                   [](const KRMatroskaCuedTime &t, uint64_t at) { return t.time < at; }) -
                  matroska->cued_times);
    for (; i < end; i++) {
        matroska->cued_times_looked++;
        const KRMatroskaCuedTime *cued = &matroska->cued_times[i];
        if (ascend && cued->time > time + slack)
            break;
        // Within the file's rounding: matroskamux cuts a cue's time where it
        // rounds its block's.
        if (cued->track != num || time > cued->time + slack || cued->time > time + slack)
            continue;
        cluster->cued_times_met |= 1ULL << (i - cluster->cued_time_first);
        if (!matroska->cued_times_found) {
            matroska->cued_times_found = 1;
            if (matroska->time_miss_cluster)
                cued_time_missing(matroska, matroska->time_miss_cluster, matroska->time_miss_track,
                                  matroska->time_miss_time);
        }
    }
}

// The Cluster has ended: a key frame that a cue states by time and that
// was not met is missing where a Void lies in the Cluster. A Cluster whose
// own time is not known (lost, or taken from a cue) is not judged so.
void kr_matroska_check_cued_times_at_end(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster)
{
    const int first = cluster->cued_time_first, end = NXMIN(cluster->cued_time_end, first + 64);
    cluster->cued_time_first = cluster->cued_time_end;
    if (!cluster->void_at || !cluster->timecode_count || cluster->timecode_damaged)
        return;
    for (int i = first; i < end; i++) {
        if (!(cluster->cued_times_met & (1ULL << (i - first)))) {
            const KRMatroskaCuedTime *cued = &matroska->cued_times[i];
            cued_time_missing(matroska, cluster->pos, cued->track, cued->time);
            return;
        }
    }
}

// An element met in the Cluster at pos (its block when it held one): the
// cued blocks passed before it are missing, and the one cued there is
// found or missing. With pos -1, the Cluster has ended.
void kr_matroska_check_cued_block(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster, int64_t pos,
                      const KRMatroskaBlock *block)
{
    int64_t passed = -1;
    uint64_t passed_track = 0;
    for (; cluster->cued_next < cluster->cued_end; cluster->cued_next++) {
        const KRMatroskaCuedBlock *cued = &matroska->cued_blocks[cluster->cued_next];
        if (cued->relative_pos > (uint64_t)(INT64_MAX - cluster->data_start))
            continue;
        const int64_t at = cluster->data_start + (int64_t)cued->relative_pos;
        if (pos >= 0 && at > pos)
            break;
        uint64_t num = 0;
        if (at == pos && block && kr_ebml_read_num_mem(block->bin.data, block->bin.size, 8, &num) > 0 &&
            num == cued->track)
            cued_block_found(matroska);
        else if (at == pos)
            cued_block_missing(matroska, at, cued->track, witness_void(matroska, at, -1));
        else {
            passed = at;
            passed_track = cued->track;
        }
    }
    // Passed (or left at the end): Voids must fill the bytes up to what the
    // reader met next, which only the last one passed can reach.
    const int64_t until = pos >= 0 ? pos : cluster->end;
    if (passed >= 0)
        cued_block_missing(matroska, passed, passed_track, until >= 0 && witness_void(matroska, passed, until));
}

// A BlockGroup must hold its Block: without it the group's frame is lost
// (damage made it something else), which is named, with its track where a
// cue addresses the group (a loss in a track that is not read costs the
// reader nothing).
void kr_matroska_group_without_block(KRMatroskaDemuxContext *matroska, const KRMatroskaCluster *cluster,
                                     int64_t pos)
{
    const KRMatroskaCuedBlock *cued = nullptr;
    for (int i = cluster->cued_next; i < cluster->cued_end && !cued && pos >= cluster->data_start; i++) {
        const KRMatroskaCuedBlock *c = &matroska->cued_blocks[i];
        if (c->relative_pos > (uint64_t)(pos - cluster->data_start))
            break;
        if (c->relative_pos == (uint64_t)(pos - cluster->data_start))
            cued = c;
    }
    if (!cued) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The BlockGroup at 0x%" PRIx64 " has no Block: its frame is lost.\n", (uint64_t)pos);
        kr_format_damage_lost(matroska->ctx, -1,
                              "the BlockGroup at 0x%" PRIx64 " has no Block: its frame is lost", (uint64_t)pos);
        return;
    }
    const KRMatroskaTrack *t = kr_matroska_find_track_by_num(matroska, cued->track);
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The BlockGroup of track %" PRIu64 " at 0x%" PRIx64 " that a cue addresses has no Block: its frame "
           "is lost.\n",
           cued->track, (uint64_t)pos);
    kr_format_damage_lost(matroska->ctx, t && t->stream ? t->stream->index : -1,
                          "track %" PRIu64 ": the BlockGroup at 0x%" PRIx64 " that a cue addresses has no Block: "
                          "its frame is lost",
                          cued->track, (uint64_t)pos);
}

namespace {

// The held blocks are all read or named: their list is emptied for the
// next Cluster (whose own Timestamp may be in doubt already).
void end_release(KRMatroskaDemuxContext *matroska)
{
    for (int i = 0; i < matroska->nb_held; i++)
        kr_ebml_free(kr_matroska_blockgroup, &matroska->held[i]);
    // The list is kept for the next Cluster while it is small.
    if (matroska->held_alloc > 1024) {
        nx_freep(&matroska->held);
        matroska->held_alloc = 0;
    }
    matroska->nb_held = 0;
    matroska->held_bytes = 0;
    matroska->held_read_bytes = 0;
    matroska->held_releasing = 0;
    matroska->held_next = 0;
}

// The held blocks are to be read at the time of the Cluster at pos: one
// at a time as packets are asked for (the blocks may be millions, and each
// packet costs more than its held copy).
void start_release(KRMatroskaDemuxContext *matroska, int64_t pos, uint64_t time)
{
    // A Cluster in doubt may have held no block.
    if (!matroska->nb_held) {
        end_release(matroska);
        return;
    }
    matroska->held_releasing = 1;
    matroska->held_next = 0;
    matroska->release_pos = pos;
    matroska->release_time = time;
}

} // namespace

void kr_matroska_drop_held(KRMatroskaDemuxContext *matroska)
{
    end_release(matroska);
    matroska->time_doubt = 0;
}

int kr_matroska_release_next(KRMatroskaDemuxContext *matroska)
{
    KRMatroskaCluster at{};
    at.pos = matroska->release_pos;
    at.timecode = matroska->release_time;
    at.timecode_count = 1;
    const int i = matroska->held_next++;
    const int res = kr_matroska_read_block(matroska, &at, &matroska->held[i]);
    held_read(matroska, i);
    release_one(matroska, i);
    if (res < 0 || matroska->held_next >= matroska->nb_held)
        end_release(matroska);
    return res;
}

int kr_matroska_settle_doubt(KRMatroskaDemuxContext *matroska, int64_t next)
{
    KRMatroskaCluster held{};
    held.pos = matroska->doubt_cluster;
    held.timecode = matroska->doubt_time;
    held.timecode_count = 1;
    matroska->time_doubt = 0;
    int64_t run_to = held_run_past(matroska, held.timecode, next);
    int64_t only = only_first_cluster_time(matroska, next, false);
    if (only < 0)
        only = only_first_cluster_time(matroska, next, true);
    if (run_to < 0 && only < 0)
        run_to = held_pictures_past(matroska, held.timecode, next);
    // The first Cluster's blocks may run past the next Timestamp by as much
    // as reordered pictures allow, yet the times they leave it may be one
    // only, another than the stated one: the first read without the cues
    // (a pipe) takes that one, as the disk read takes the cue's.
    const bool only_other = only >= 0 && (only > at_most_int64(held.timecode) + rounding_ticks(matroska) ||
                                          only + rounding_ticks(matroska) < at_most_int64(held.timecode));
    if (run_to < 0 && !only_other) {
        start_release(matroska, held.pos, held.timecode);
        return 0;
    }
    const double tick = (double)matroska->time_scale / 1e9;
    if (only >= 0) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The Cluster at 0x%" PRIx64 " has a damaged Timestamp (%" PRIu64
               ", which the next Cluster's Timestamp contradicts): its blocks and the next Cluster's at %.3f s "
               "leave it one time, %.3f s, at which they are read.\n",
               (uint64_t)held.pos, held.timecode, (double)next * tick, (double)only * tick);
        if (matroska->first_cluster_known && matroska->first_cluster_time == (int64_t)held.timecode)
            matroska->first_cluster_time = only;
        start_release(matroska, held.pos, (uint64_t)only);
        return 0;
    }
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The Cluster at 0x%" PRIx64 " has a damaged Timestamp (%" PRIu64
           ", which the next Cluster's Timestamp contradicts): its blocks would run to %.3f s, past the "
           "next Cluster's at %.3f s.\n",
           (uint64_t)held.pos, held.timecode, (double)run_to * tick, (double)next * tick);
    held.timecode_damaged = 1;
    for (int i = 0; i < matroska->nb_held; i++) {
        cluster_time_lost(matroska, &held);
        held_read(matroska, i);
        release_one(matroska, i);
    }
    end_release(matroska);
    return 0;
}

// The blocks held for want of the current Cluster's time, in their order:
// read at that time once it is known (from the Timestamp that came after
// them, or else from a cue of one of the Cluster's blocks), as packets are
// asked for, else named as lost at once.
int kr_matroska_release_held(KRMatroskaDemuxContext *matroska)
{
    KRMatroskaCluster *cluster = &matroska->current_cluster;
    if (!matroska->nb_held || matroska->held_releasing)
        return 0;
    if (matroska->time_doubt) {
        // Nothing came to contradict the Timestamp held in doubt (the
        // input ended, or the Cluster outgrew what may be held): it stands.
        matroska->time_doubt = 0;
        cluster->timecode = matroska->doubt_time;
        cluster->timecode_count = 1;
    }
    if (!cluster->timecode_count && !cluster->cues_tried) {
        cluster->cues_tried = 1;
        cluster_time_from_cues(matroska, cluster);
    }
    if (cluster->timecode_count) {
        start_release(matroska, cluster->pos, cluster->timecode);
        return 0;
    }
    for (int i = 0; i < matroska->nb_held; i++) {
        cluster_time_lost(matroska, cluster);
        held_read(matroska, i);
        release_one(matroska, i);
    }
    end_release(matroska);
    return 0;
}

// A block of a Cluster whose time is not known yet: held until it is.
// Past the bound on what is held, those held so far are settled first.
int kr_matroska_block_without_time(KRMatroskaDemuxContext *matroska, KRMatroskaBlock *block)
{
    if (matroska->nb_held && !matroska->held_releasing && matroska->held_bytes + held_cost(block) > MAX_HELD_BYTES) {
        const int res = kr_matroska_release_held(matroska);
        if (res < 0)
            return res;
    }
    // While the held blocks are read, a block after them waits its turn.
    if (matroska->held_releasing)
        return hold_block(matroska, block);
    KRMatroskaCluster *cluster = &matroska->current_cluster;
    if (cluster->timecode_count)
        return kr_matroska_read_block(matroska, cluster, block);
    return hold_block(matroska, block);
}

// Names the loss of a read that the input's end cut short: the element it
// ends inside, and the Cluster that holds it.
void kr_matroska_name_cut(KRMatroskaDemuxContext *matroska)
{
    char what[96];
    const char *name = cut_element_name(matroska->cut_id);
    if (!matroska->cut_id)
        snprintf(what, sizeof(what), "the id of an element at 0x%" PRIx64, (uint64_t)matroska->cut_pos);
    else if (name)
        snprintf(what, sizeof(what), "the %s at 0x%" PRIx64, name, (uint64_t)matroska->cut_pos);
    else
        snprintf(what, sizeof(what), "the element 0x%" PRIX32 " at 0x%" PRIx64, matroska->cut_id,
                 (uint64_t)matroska->cut_pos);
    char where[64] = "";
    if (matroska->num_levels >= 2 && matroska->levels[1].id == MATROSKA_ID_CLUSTER &&
        matroska->cut_id != MATROSKA_ID_CLUSTER)
        snprintf(where, sizeof(where), ", in the Cluster at 0x%" PRIx64,
                 (uint64_t)matroska->current_cluster.pos);
    nx_log(matroska->ctx, NX_LOG_ERROR, "The file is truncated: it ends inside %s%s.\n", what, where);
    kr_format_damage_lost(matroska->ctx, -1, "the file is truncated: it ends inside %s%s", what, where);
}

// A laced block's frames are timed by spreading its duration (its
// BlockDuration, else the track's DefaultDuration) over them; the track's
// next block at time next shows whether that was possible: a frame of the
// lace that starts after it was timed by a damaged duration, which is named.
// Where the next block lies in another Cluster, the laced block's Cluster
// Timestamp places it too: one of all ones (what damage leaves) is named
// rather than the duration. A next block before the lace's start (frames
// out of order) says nothing.
void kr_matroska_check_lace_spread(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXStream *st,
                                   int64_t next, int64_t next_cluster)
{
    if (!track->lace_pending)
        return;
    track->lace_pending = 0;
    if (next >= track->lace_last_time || next < track->lace_start)
        return;
    if (next_cluster != track->lace_cluster && all_ones(track->lace_cluster_time)) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "The Cluster at 0x%" PRIx64 " has a damaged Timestamp (%" PRIu64 ", which track %" PRIu64
               "'s next block, in the Cluster at 0x%" PRIx64 ", contradicts): the times of its blocks are wrong.\n",
               (uint64_t)track->lace_cluster, track->lace_cluster_time, track->num, (uint64_t)next_cluster);
        kr_format_damage_lost(matroska->ctx, -1,
                              "the Cluster at 0x%" PRIx64 " has a damaged Timestamp (%" PRIu64
                              ", which the next Cluster's blocks contradict): the times of its blocks are lost",
                              (uint64_t)track->lace_cluster, track->lace_cluster_time);
        return;
    }
    const double spread = (double)(track->lace_last_time - track->lace_start) * st->time_base.num / st->time_base.den;
    const char *source = track->lace_from_default ? "the track's DefaultDuration" : "its BlockDuration";
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "Track %" PRIu64 ": the laced block at 0x%" PRIx64 " spreads its %d frames over %.3f s by %s, past "
           "the track's next block: their times are wrong.\n",
           track->num, (uint64_t)track->lace_pos, track->lace_count, spread, source);
    kr_format_damage_lost(matroska->ctx, st->index,
                          "track %" PRIu64 ": the laced block at 0x%" PRIx64 " spreads its %d frames over %.3f s by "
                          "%s, past the track's next block (the duration is damaged): their times are lost",
                          track->num, (uint64_t)track->lace_pos, track->lace_count, spread, source);
}

void kr_matroska_witness_reset(KRMatroskaDemuxContext *matroska)
{
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    for (int i = 0; i < matroska->tracks.nb_elem; i++) {
        tracks[i].lace_pending = 0;
        // A jump back is no picture shown late: the lead found so far
        // stays, the latest time starts again.
        tracks[i].time_seen = 0;
        tracks[i].run_known = 0;
        tracks[i].pcm_run_known = 0;
        tracks[i].run_restarted = 1;
        kr_matroska_frame_grid_restart(&tracks[i]);
        // The frame before the next one read is not known.
        if (tracks[i].vorbis_parser)
            tracks[i].vorbis_parser->previous_blocksize = 0;
    }
}

void kr_matroska_note_block_time(KRMatroskaTrack *track, uint64_t cluster_time, int16_t block_time)
{
    if (cluster_time > (uint64_t)(INT64_MAX / 4))
        return;
    const int64_t time = (int64_t)cluster_time + block_time;
    if (track->time_seen) {
        track->time_lead = NXMAX(track->time_lead, track->time_latest - time);
        track->time_latest = NXMAX(track->time_latest, time);
    } else {
        track->time_seen = 1;
        track->time_latest = time;
    }
}
