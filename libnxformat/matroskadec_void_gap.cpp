// A track's blocks follow one another by their frames' durations: a sound
// track's next block starts where the last one ends, an intra-coded
// picture track's a frame after it. Where the time skips by whole frames
// and a Void element lies between the two blocks that could have held
// them, damage made blocks Voids: the frames are named as lost. The cues
// name it so where they address the block (the disk read); this is the
// witness for the blocks they do not address, and for a read without them
// (a pipe, the Cues after the Clusters). A skip with no Void is the
// writer's own (a live source's gap), a Void with no skip is padding:
// neither is named. Raw PCM is judged by its samples
// (matroskadec_pcm_run.cpp).
#include <cinttypes>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/vorbis_parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"

namespace {

// The bytes a coded frame takes at the least in a block (its header and a
// byte of data): a Void of fewer bytes than this per frame missing did not
// hold them.
constexpr int64_t kLeastFrameBytes = 8;

// A Void holds this many times the time of the track's bytes at the rate
// of the block after it, at the most (a coded frame may be far smaller
// than the next).
constexpr double kRateSpread = 4.0;

// A track's first block starts this many frames after the first Cluster's
// Timestamp at the most where Voids before it took what it misses: a later
// start is the writer's (a track delayed), whatever the Voids took.
constexpr int64_t kMostFirstFrames = 16;

bool raw_pcm(NXCodecID id)
{
    return id >= NX_CODEC_ID_PCM_S16LE && id < NX_CODEC_ID_ADPCM_IMA_QT;
}

bool intra_only(NXCodecID id)
{
    const NXCodecDescriptor *d = nx_codec_descriptor_by_id(id);
    return d && (d->props & NX_CODEC_PROP_INTRA_ONLY);
}

// A track's codec delay, which its blocks' times are moved back by, within
// the range that times are compared in.
int64_t delay_of(const KRMatroskaTrack &track)
{
    return NXMIN(NXMAX(track.codec_delay_in_track_tb, (int64_t)0), INT64_MAX / 4);
}

// A Vorbis track's parser of frame lengths, made as the block reader makes
// it (it reads the same blocks after); null for another codec, or where the
// track's headers give none.
NXVorbisParseContext *vorbis_of(KRMatroskaTrack *track, const NXStream *st)
{
    if (st->codecpar->codec_id != NX_CODEC_ID_VORBIS || track->needs_decoding || st->codecpar->sample_rate <= 0)
        return nullptr;
    if (!track->vorbis_parser && !track->vorbis_parser_failed) {
        track->vorbis_parser = nx_vorbis_parser_init(st->codecpar->extradata, st->codecpar->extradata_size);
        track->vorbis_parser_failed = !track->vorbis_parser;
        if (track->vorbis_parser)
            track->vorbis_parser->previous_blocksize = 0;
    }
    NXVorbisParseContext *vorbis = track->vorbis_parser;
    return vorbis && vorbis->valid_extradata && vorbis->blocksize[0] > 0 && vorbis->blocksize[1] > 0 ? vorbis
                                                                                                      : nullptr;
}

int64_t samples_to_ticks(const NXStream *st, int64_t samples)
{
    return nx_rescale_q(samples, NXRational{1, st->codecpar->sample_rate}, st->time_base);
}

// What a Vorbis frame lasts at the least (two short windows overlapped)
// and at the most (two long ones), in the track's ticks.
int64_t vorbis_least(const NXVorbisParseContext *vorbis, const NXStream *st)
{
    return NXMAX(samples_to_ticks(st, vorbis->blocksize[0] / 2), (int64_t)1);
}

int64_t vorbis_most(const NXVorbisParseContext *vorbis, const NXStream *st)
{
    return NXMAX(samples_to_ticks(st, vorbis->blocksize[1] / 2), (int64_t)1);
}

// What a Vorbis block's frames last by their windows, in the track's
// ticks (the parser left as it was, for the block's own read); 0 where
// not told. header and size as kr_matroska_check_void_gap takes them.
int64_t vorbis_block_ticks(KRMatroskaDemuxContext *matroska, NXVorbisParseContext *vorbis, const NXStream *st,
                           const uint8_t *header, int size, int *frames)
{
    if (size < 4)
        return 0;
    // The lace sizes are only read.
    uint8_t *data = const_cast<uint8_t *>(header) + 3;
    int left = size - 3;
    uint32_t lace_size[KR_MATROSKA_MAX_LACES];
    int laces = 0;
    if (kr_matroska_split_laces(matroska, &data, &left, (header[2] & 0x06) >> 1, lace_size, &laces) < 0 ||
        laces <= 0)
        return 0;
    const int before = vorbis->previous_blocksize;
    int64_t samples = 0;
    for (int n = 0; n < laces; n++) {
        int flags = 0;
        const int s = (int64_t)lace_size[n] <= left
                          ? nx_vorbis_packet_duration(vorbis, data, (int)lace_size[n], &flags)
                          : 0;
        if (s <= 0 || flags) {
            samples = 0;
            break;
        }
        samples += s;
        data += lace_size[n];
        left -= (int)lace_size[n];
    }
    vorbis->previous_blocksize = before;
    *frames = laces;
    return samples > 0 ? samples_to_ticks(st, samples) : 0;
}

} // namespace

void kr_matroska_check_void_gap(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, const NXStream *st,
                                uint64_t cluster_time, const uint8_t *header, int size, uint64_t duration,
                                int64_t pos)
{
    const int16_t block_time = (int16_t)NX_RB16(header);
    // Its frames, where it is laced.
    const int laces = size > 3 && (header[2] & 0x06) ? header[3] + 1 : 1;
    const int64_t voids = matroska->cluster_void_bytes - track->void_mark;
    track->void_mark = matroska->cluster_void_bytes;
    const NXCodecID id = st->codecpar->codec_id;
    if (voids <= 0 || size <= 0 || cluster_time > (uint64_t)(INT64_MAX / 4) || track->time_scale != 1.0 ||
        matroska->late_time_scale || raw_pcm(id) || st->discard >= NX_DISCARD_ALL)
        return;
    // In the Segment's ticks, the track's time base.
    const int64_t ticks = (int64_t)cluster_time + block_time;
    if (ticks < 0)
        return;
    const uint64_t scale = NXMAX(matroska->time_scale, (uint64_t)1);
    const int64_t frame = (int64_t)NXMIN(track->default_duration / scale, (uint64_t)(INT64_MAX / 8));
    // The times are stated to a tick, or to a millisecond where the ticks
    // are finer: the two ends compared may each be one off.
    const int64_t ms = NXMAX(nx_rescale_q(1, NXRational{1, 1000}, st->time_base), (int64_t)1);
    const int64_t slack = 2 * ms;
    // A Vorbis block lasts what its frames' windows say: a frame missing
    // is the shortest window pair at the least, and the fewest frames the
    // Void held are counted by the longest.
    NXVorbisParseContext *vorbis = track->type == MATROSKA_TRACK_TYPE_AUDIO ? vorbis_of(track, st) : nullptr;
    int vorbis_frames = 0;
    const int64_t vorbis_ticks =
        vorbis && !duration ? vorbis_block_ticks(matroska, vorbis, st, header, size, &vorbis_frames) : 0;
    int64_t gap = 0, step = 0, most = 0;
    if (!track->time_seen && !track->run_restarted) {
        // The track's first block since the start, Voids before it: its
        // frames are due from the first Cluster's Timestamp on.
        if (matroska->first_cluster_known != 1 || matroska->first_cluster_time < 0 ||
            matroska->first_cluster_time > INT64_MAX / 4)
            return;
        gap = ticks - matroska->first_cluster_time;
        // A frame of the track's, or where it states none, a sound block's
        // own duration.
        const int64_t own = track->type != MATROSKA_TRACK_TYPE_AUDIO ? 0
                            : vorbis_ticks > 0                    ? vorbis_ticks
                            : duration < (uint64_t)(INT64_MAX / 8) ? (int64_t)duration
                                                                   : 0;
        // Where the frames are told, the block's mean one.
        step = frame > 0 ? frame : vorbis_ticks > 0 ? own / vorbis_frames : own;
        if (step <= 0 || gap <= slack || gap + slack < step || (gap - slack) / kMostFirstFrames > step)
            return;
        if (track->type == MATROSKA_TRACK_TYPE_VIDEO) {
            if (!intra_only(id))
                return;
        } else if (track->type != MATROSKA_TRACK_TYPE_AUDIO ||
                   (double)gap > (double)voids / size * (double)(frame > 0 ? frame * laces : own) * kRateSpread +
                                     (double)slack) {
            return;
        }
    } else if (track->type == MATROSKA_TRACK_TYPE_AUDIO) {
        // The last block's end: its duration stated, or its frames'.
        if (!track->run_known || track->run_duration <= 0 || track->run_last > INT64_MAX / 4 ||
            track->run_duration > INT64_MAX / 4)
            return;
        gap = ticks - (track->run_last + track->run_duration);
        step = frame > 0 ? frame : track->run_duration;
        if (frame <= 0 && vorbis) {
            step = vorbis_least(vorbis, st);
            most = vorbis_most(vorbis, st);
        }
        // A frame missing at the least, and no more than the Void's bytes
        // hold at the rate of the block after them.
        const double held =
            (double)voids / size * (double)(vorbis_ticks > 0 ? vorbis_ticks : track->run_duration) * kRateSpread;
        if (gap <= slack || gap + slack < step || (double)gap > held + (double)slack)
            return;
    } else if (track->type == MATROSKA_TRACK_TYPE_VIDEO) {
        // Pictures shown in their order, each a frame after the last.
        if (frame <= 0 || !track->time_seen || track->time_lead || !intra_only(id) ||
            track->time_latest > INT64_MAX / 4)
            return;
        gap = ticks - track->time_latest - frame;
        step = frame;
        if (gap <= slack || gap + slack < step)
            return;
        // Whole frames.
        const int64_t off = gap % frame;
        if (off > slack && frame - off > slack)
            return;
    } else {
        return;
    }
    const int64_t frames = most > 0 ? NXMAX((gap + slack) / most, (int64_t)1) : (gap + slack) / step;
    if (frames < 1 || voids / kLeastFrameBytes < frames)
        return;
    const double seconds = (double)gap * st->time_base.num / st->time_base.den;
    kr_matroska_void_loss(matroska, st->index, track->num, seconds, pos, true);
}

int64_t kr_matroska_due_end(const KRMatroskaDemuxContext *matroska, int track_index)
{
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    // The Segment's Duration counts from the first Cluster.
    int64_t due = INT64_MIN;
    if (matroska->duration > 0 && matroska->first_cluster_known == 1 && matroska->first_cluster_time >= 0 &&
        (double)matroska->first_cluster_time + matroska->duration < 1e18)
        due = (int64_t)((double)matroska->first_cluster_time + matroska->duration);
    for (int k = 0; k < matroska->tracks.nb_elem; k++) {
        const KRMatroskaTrack &other = tracks[k];
        if (k == track_index || !other.stream || other.end_timecode <= 0 || other.time_scale != 1.0 ||
            other.end_timecode > INT64_MAX / 4 ||
            (other.type != MATROSKA_TRACK_TYPE_AUDIO && other.type != MATROSKA_TRACK_TYPE_VIDEO))
            continue;
        due = NXMAX(due, other.end_timecode + delay_of(other));
    }
    return due;
}

void kr_matroska_end_lost(KRMatroskaDemuxContext *matroska, const NXStream *st, uint64_t track, double seconds,
                          bool frames)
{
    const char *what = frames ? "frames" : "samples";
    const uint64_t at = (uint64_t)matroska->cluster_void_last;
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "Track %" PRIu64 ": its %s stop %.3f s short of the end, where a Void element lies at 0x%" PRIx64
           ": the block there is lost.\n",
           track, what, seconds, at);
    kr_format_damage_lost(matroska->ctx, st->index,
                          "track %" PRIu64 ": the %.3f s of %s at its end are missing (a Void element at 0x%" PRIx64
                          " is in their place): they are lost",
                          track, seconds, what, at);
}

namespace {

// The tracks' ends against where they are due (see
// kr_matroska_check_void_ends in matroskadec.h).
void check_ends(KRMatroskaDemuxContext *matroska)
{
    if (nx_format_damage(matroska->ctx, nullptr) || matroska->late_time_scale)
        return;
    kr_matroska_check_pcm_ends(matroska);
    if (nx_format_damage(matroska->ctx, nullptr))
        return;
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    const uint64_t scale = NXMAX(matroska->time_scale, (uint64_t)1);
    for (int i = 0; i < matroska->tracks.nb_elem; i++) {
        const KRMatroskaTrack &track = tracks[i];
        const NXStream *st = track.stream;
        const int64_t voids = matroska->cluster_void_bytes - track.void_mark;
        if (!st || voids <= 0 || !track.time_seen || track.time_scale != 1.0 || st->discard >= NX_DISCARD_ALL ||
            raw_pcm(st->codecpar->codec_id) || track.end_timecode <= 0 || track.end_timecode > INT64_MAX / 4)
            continue;
        const int64_t frame = (int64_t)NXMIN(track.default_duration / scale, (uint64_t)(INT64_MAX / 8));
        int64_t step = frame, span = frame, most = 0, end = track.end_timecode + delay_of(track);
        if (track.type == MATROSKA_TRACK_TYPE_AUDIO) {
            const NXVorbisParseContext *vorbis = frame <= 0 ? vorbis_of(&tracks[i], st) : nullptr;
            if (vorbis && track.run_known && track.run_last <= INT64_MAX / 4 &&
                track.run_duration <= INT64_MAX / 4) {
                // Its frames as in the gaps between blocks; its last block
                // ends where its frames do (one alone states no duration).
                step = vorbis_least(vorbis, st);
                most = vorbis_most(vorbis, st);
                end = NXMAX(end, track.run_last + track.run_duration);
            }
            if (step <= 0)
                step = track.run_duration;
            span = NXMAX(step, track.run_duration);
        } else if (track.type != MATROSKA_TRACK_TYPE_VIDEO || track.time_lead ||
                   !intra_only(st->codecpar->codec_id)) {
            continue;
        }
        const int64_t due = kr_matroska_due_end(matroska, i);
        if (step <= 0 || step > INT64_MAX / 8 || span > INT64_MAX / 8 || due <= end || due > INT64_MAX / 4)
            continue;
        const int64_t ms = NXMAX(nx_rescale_q(1, NXRational{1, 1000}, st->time_base), (int64_t)1);
        const int64_t slack = 2 * ms;
        const int64_t gap = due - end;
        // A block or two missing at the most; the last may hold less than
        // a whole frame of sound, a quarter at the least.
        if (gap <= slack || gap + slack < (track.type == MATROSKA_TRACK_TYPE_AUDIO ? step / 4 : step) ||
            gap > 2 * span + slack)
            continue;
        const int64_t frames = NXMAX((gap + slack) / (most > 0 ? most : step), (int64_t)1);
        if (voids / kLeastFrameBytes < frames)
            continue;
        kr_matroska_end_lost(matroska, st, track.num, (double)gap * st->time_base.num / st->time_base.den, true);
        return;
    }
}

} // namespace

void kr_matroska_check_void_ends(KRMatroskaDemuxContext *matroska)
{
    matroska->void_ends_checked = 1;
    check_ends(matroska);
    // What the tracks' ends left unnamed, the Cues read after the Clusters
    // may name.
    kr_matroska_check_late_cues(matroska);
}
