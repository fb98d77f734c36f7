// Where a seek lands on video: on a key frame. The Cues may point at any
// block (a cue for every picture), so the entries they put in the index
// are checked, a Cluster at a time, against the key frames the Cluster
// holds before a seek lands on one of them; and a BlockGroup without
// ReferenceBlock is a key frame only where its picture does not say
// otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek.h"
#include "libnxformat/video_picture_key.h"
#include "libnxutil/mem.h"

namespace {

// Elements of a Cluster looked at, at most, for its key frames.
constexpr int MAX_CLUSTER_CHILDREN = 1 << 16;
// Of a picture, the bytes read to judge it.
constexpr int PICTURE_BYTES = 4096;
// Clusters checked, at most, for one seek; past them the entry found is
// taken as it stands.
constexpr int MAX_CHECKS = 64;

bool checked(const KRMatroskaDemuxContext *matroska, int64_t pos)
{
    return std::binary_search(matroska->key_checked, matroska->key_checked + matroska->nb_key_checked, pos);
}

void note_checked(KRMatroskaDemuxContext *matroska, int64_t pos)
{
    if (matroska->nb_key_checked == matroska->key_checked_alloc) {
        const int want = matroska->key_checked_alloc ? 2 * matroska->key_checked_alloc : 16;
        int64_t *grown =
            static_cast<int64_t *>(nx_realloc_array(matroska->key_checked, (size_t)want, sizeof(*grown)));
        if (!grown)
            return;
        matroska->key_checked = grown;
        matroska->key_checked_alloc = want;
    }
    int64_t *end = matroska->key_checked + matroska->nb_key_checked;
    int64_t *at = std::lower_bound(matroska->key_checked, end, pos);
    std::copy_backward(at, end, end + 1);
    *at = pos;
    matroska->nb_key_checked++;
}

// A Block's header at the read position (size bytes of element data):
// its track, relative time and flags; the read position is left after it.
bool block_header(KRMatroskaDemuxContext *matroska, NXIOContext *pb, uint64_t *num, int16_t *time, int *flags)
{
    if (kr_ebml_read_num(matroska, pb, 8, num, 0) <= 0)
        return false;
    *time = (int16_t)nxio_rb16(pb);
    *flags = nxio_r8(pb);
    return !nxio_feof(pb);
}

// A BlockGroup's Block, whether it is the track's, its time and whether it
// is a key frame, from its children up to end.
bool group_block(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int64_t end, const KRMatroskaTrack *track,
                 int16_t *time, bool *key)
{
    int64_t data = -1, data_end = 0;
    int flags = 0;
    bool referenced = false;
    for (int i = 0; i < MAX_CLUSTER_CHILDREN; i++) {
        uint32_t id = 0;
        int64_t size = 0;
        if (nxio_tell(pb) >= end || !kr_matroska_read_id(pb, &id) || !kr_matroska_read_size(pb, &size) ||
            size < 0 || size > end - nxio_tell(pb))
            break;
        const int64_t next = nxio_tell(pb) + size;
        uint64_t num = 0;
        if (id == MATROSKA_ID_BLOCK && block_header(matroska, pb, &num, time, &flags) && num == track->num) {
            data = nxio_tell(pb);
            data_end = next;
        } else if (id == MATROSKA_ID_BLOCKREFERENCE) {
            referenced = true;
        }
        if (nxio_seek(pb, next, SEEK_SET) != next)
            break;
    }
    if (data < 0 || data > data_end)
        return false;
    *key = false;
    if (referenced)
        return true;
    uint8_t picture[PICTURE_BYTES];
    const int want = (int)std::min<int64_t>(data_end - data, PICTURE_BYTES);
    const int got = nxio_seek(pb, data, SEEK_SET) == data ? nxio_read(pb, picture, want) : -1;
    *key = kr_matroska_group_block_key(track, flags, picture, got == want ? got : 0);
    return true;
}

// The times (in ticks) of the track's key frames in the Cluster at pos;
// false where the Cluster cannot be read or has no Timestamp before its
// blocks. The read position is kept.
bool cluster_key_times(KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track, int64_t pos,
                       std::vector<int64_t> *keys)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    uint32_t id = 0;
    int64_t size = 0;
    bool timed = false, ok = false;
    uint64_t cluster_time = 0;
    if (nxio_seek(pb, pos, SEEK_SET) == pos && kr_matroska_read_id(pb, &id) && id == MATROSKA_ID_CLUSTER &&
        kr_matroska_read_size(pb, &size)) {
        const int64_t end = size < 0 || size > INT64_MAX - nxio_tell(pb) ? INT64_MAX : nxio_tell(pb) + size;
        ok = true;
        for (int i = 0; i < MAX_CLUSTER_CHILDREN && nxio_tell(pb) < end; i++) {
            int64_t child = 0;
            if (!kr_matroska_read_id(pb, &id) || !kr_matroska_read_size(pb, &child) || child < 0 ||
                child > end - nxio_tell(pb))
                break;
            const int64_t data = nxio_tell(pb), next = data + child;
            uint64_t num = 0;
            int16_t time = 0;
            int flags = 0;
            bool key = false, track_block = false;
            if (id == MATROSKA_ID_CLUSTERTIMECODE && child <= 8) {
                cluster_time = 0;
                for (int64_t b = 0; b < child; b++)
                    cluster_time = cluster_time << 8 | (uint8_t)nxio_r8(pb);
                timed = !nxio_feof(pb);
            } else if (id == MATROSKA_ID_SIMPLEBLOCK) {
                track_block = block_header(matroska, pb, &num, &time, &flags) && num == track->num;
                key = flags & 0x80;
            } else if (id == MATROSKA_ID_BLOCKGROUP) {
                track_block = group_block(matroska, pb, next, track, &time, &key);
            } else if (id == MATROSKA_ID_CLUSTER || id == MATROSKA_ID_CUES) {
                break; // the next level-1 element of a Cluster of unknown size
            }
            if (track_block && !timed) {
                ok = false;
                break;
            }
            // A Timestamp past any time the index holds matches no entry.
            if (track_block && key && cluster_time <= (uint64_t)INT64_MAX / 2)
                keys->push_back((int64_t)cluster_time + time);
            if (nxio_seek(pb, next, SEEK_SET) != next)
                break;
        }
    }
    nxio_seek(pb, before, SEEK_SET);
    return ok;
}

} // namespace

bool kr_matroska_group_block_key(const KRMatroskaTrack *track, int flags, const uint8_t *data, int size)
{
    if (track->type != MATROSKA_TRACK_TYPE_VIDEO || !track->stream || track->needs_decoding || (flags & 0x06))
        return true;
    return kr_video_picture_key(track->stream->codecpar, data, size) != KRPictureKey::not_key;
}

int kr_matroska_checked_seek_entry(KRMatroskaDemuxContext *matroska, NXStream *st, int64_t timestamp, int flags,
                                   int index)
{
    KRStreamInternal *sti = kr_sti(st);
    const KRMatroskaTrack *track = kr_matroska_track_of_stream(matroska, st->index);
    // Only video is checked: audio whose frames stand alone is left
    // unflagged by writers. Input read in one pass is not: its entries
    // come from the blocks read, whose key flags are the pictures', and
    // it could not come back from a Cluster read past what it holds.
    if (!track || track->type != MATROSKA_TRACK_TYPE_VIDEO || (flags & NXSEEK_FLAG_ANY) ||
        !(matroska->ctx->pb->seekable & NXIO_SEEKABLE_NORMAL))
        return index;
    // A cue's time may be a tick, or a millisecond, short of its block's.
    const uint64_t scale = matroska->time_scale;
    const int64_t slack = scale >= 1000000 || !scale ? 1 : (int64_t)((1000000 + scale - 1) / scale);
    std::vector<int64_t> keys;
    for (int n = 0; n < MAX_CHECKS && index >= 0; n++) {
        const int64_t pos = sti->index_entries[index].pos;
        if (pos < 0 || checked(matroska, pos))
            break;
        keys.clear();
        if (!cluster_key_times(matroska, track, pos, &keys))
            break;
        note_checked(matroska, pos);
        for (int i = 0; i < sti->nb_index_entries; i++) {
            KRIndexEntry *e = &sti->index_entries[i];
            if (e->pos != pos || !(e->flags & NX_INDEX_FLAG_KEYFRAME))
                continue;
            const bool held = std::any_of(keys.begin(), keys.end(), [&](int64_t k) {
                return e->timestamp >= k - slack && e->timestamp <= k + slack;
            });
            if (!held)
                e->flags &= ~NX_INDEX_FLAG_KEYFRAME;
        }
        index = nx_index_search_timestamp(st, timestamp, flags);
    }
    return index;
}
