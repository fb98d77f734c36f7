// The Matroska demuxer's measure of raw PCM tracks that state no usable
// BitDepth or Channels: one walk of the first Clusters, element by element
// with readers of its own (no parse of the Segment is under way yet), for
// every such track at once, and the values their blocks give.
#include "libnxformat/matroskadec_pcm_depth.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>

#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxio.h"
#include "libnxutil/log.h"

namespace {

// Skips a laced block's lace header (the frame count and sizes), reading
// at most `room` bytes: the bytes it took (-1 when it is not whole within
// them), the frame count in *frames.
int64_t skip_lace_header(NXIOContext *pb, int flags, int64_t room, int *frames)
{
    const int64_t at = nxio_tell(pb);
    const int lacing = (flags & 0x06) >> 1;
    *frames = 1;
    if (!lacing)
        return 0;
    *frames = nxio_r8(pb) + 1;
    int64_t v;
    for (int i = 0; i < *frames - 1 && !nxio_feof(pb) && nxio_tell(pb) - at < room; i++) {
        if (lacing == 1) { // Xiph: a run of 255s and a last byte per size
            while (nxio_r8(pb) == 0xff && !nxio_feof(pb) && nxio_tell(pb) - at < room) {
            }
        } else if (lacing == 3 && !kr_matroska_read_size(pb, &v)) { // EBML: numbers
            return -1;
        }
    }
    const int64_t took = nxio_tell(pb) - at;
    return nxio_feof(pb) || took >= room ? -1 : took;
}

// A raw PCM track's first blocks as the walk from the first Cluster meets
// them: the span runs from the first block's time to the last's over the
// bytes of all but the last; a lone laced block spans its frames by the
// DefaultDuration.
struct PcmScan {
    const KRMatroskaTrack *track = nullptr;
    int64_t first_time = 0, last_time = 0;
    uint64_t sum = 0, last_size = 0;
    int count = 0, frames = 0;
    // 1 measured, 0 not; -1 while it is walked.
    int result = -1;
    KRMatroskaPcmMeasure m;
};

// Settles a track's scan where its walk stopped (at the end of the bytes
// it may read when at_limit): -1 when only more bytes may tell.
void pcm_settle(const KRMatroskaDemuxContext *matroska, PcmScan *t, bool at_limit)
{
    const double tick = (double)matroska->time_scale;
    if (t->count >= 2 && t->last_time > t->first_time && t->sum) {
        t->m.bytes = (double)t->sum;
        t->m.span_ns = (double)(t->last_time - t->first_time) * tick;
        // A block's time is rounded to a tick at each end of the span.
        t->m.tolerance_ns = tick * 1.01;
        t->result = 1;
    } else if (t->count == 1 && t->frames > 1 && t->track->default_duration && !at_limit) {
        // The track's only block: its last frame may be short.
        t->m.bytes = (double)t->last_size;
        t->m.span_ns = (double)t->frames * (double)t->track->default_duration;
        t->m.tolerance_ns = (double)t->track->default_duration;
        t->result = 1;
    } else {
        t->result = at_limit ? -1 : 0;
    }
}

// One walk of the first Clusters, element by element, for every track
// measured together (sorted by TrackNumber): where it goes on, and what it
// knows there.
struct PcmWalk {
    std::vector<PcmScan> tracks;
    int walked = 0; // tracks still walked
    int64_t pos = 0;
    // The first Cluster's id was read before the walk starts.
    bool have_id = true;
    uint32_t id = MATROSKA_ID_CLUSTER;
    int64_t cluster_time = -1;
};

// Walks on up to `limit` (and the Segment's `end`), reading block and lace
// headers up to `slack` bytes past it. True when it stopped at the limit,
// the tracks whose blocks did not tell yet then still walked; false when
// the walk ended (every track settled).
bool pcm_walk(NXIOContext *pb, KRMatroskaDemuxContext *matroska, PcmWalk *w, int64_t limit, int64_t end,
              int64_t slack)
{
    // Enough blocks to make the span long against a tick, few enough that
    // the read stays small (and that a followed file is not waited for
    // long): up to a span of a thousand ticks.
    constexpr int kMaxBlocks = 64;
    constexpr int64_t kEnoughTicks = 1000;
    auto stop = [&](bool at_limit) {
        for (PcmScan &t : w->tracks)
            if (t.result < 0)
                pcm_settle(matroska, &t, at_limit);
        w->walked = 0;
        for (const PcmScan &t : w->tracks)
            w->walked += t.result < 0;
        return at_limit;
    };
    // The walk goes on at the end of an element that ended past the window
    // before, which may lie past this one too.
    if (w->pos > limit)
        return stop(true);
    int64_t size;
    bool at_limit = false;
    while (w->walked && !(at_limit = nxio_tell(pb) >= limit) && nxio_tell(pb) < end &&
           (w->have_id || kr_matroska_read_id(pb, &w->id)) && kr_matroska_read_size(pb, &size)) {
        w->have_id = false;
        matroska->pcm_elements_walked++;
        const uint32_t id = w->id;
        if (id == MATROSKA_ID_CLUSTER || id == MATROSKA_ID_BLOCKGROUP) {
            if (id == MATROSKA_ID_CLUSTER)
                w->cluster_time = -1;
            continue; // their children follow
        }
        if (size < 0)
            break;
        const int64_t next = nxio_tell(pb) + size;
        if (id == MATROSKA_ID_CLUSTERTIMECODE && size <= 8) {
            uint64_t t = 0;
            for (int64_t i = 0; i < size; i++)
                t = t << 8 | (uint64_t)nxio_r8(pb);
            w->cluster_time = t <= (uint64_t)INT64_MAX / 4 ? (int64_t)t : -1;
        } else if ((id == MATROSKA_ID_SIMPLEBLOCK || id == MATROSKA_ID_BLOCK) && size >= 4) {
            int64_t num;
            const int64_t at = nxio_tell(pb);
            if (!kr_matroska_read_size(pb, &num))
                break;
            const int rel = (int16_t)(nxio_r8(pb) << 8 | nxio_r8(pb));
            const int flags = nxio_r8(pb);
            bool lace_read = false;
            int64_t lace = 0, header = 0;
            int frames = 1;
            for (auto t = std::lower_bound(w->tracks.begin(), w->tracks.end(), (uint64_t)num,
                                           [](const PcmScan &a, uint64_t v) { return a.track->num < v; });
                 t != w->tracks.end() && t->track->num == (uint64_t)num; t++) {
                if (t->result >= 0)
                    continue;
                if (!lace_read) {
                    lace = skip_lace_header(pb, flags, limit + slack - nxio_tell(pb), &frames);
                    header = nxio_tell(pb) - at;
                    lace_read = true;
                }
                t->frames = frames;
                if (lace < 0 || w->cluster_time < 0 || header >= size) {
                    // A block of it that cannot be read ends its walk.
                    pcm_settle(matroska, &*t, false);
                    w->walked--;
                    continue;
                }
                const int64_t time = w->cluster_time + rel;
                if (t->count) {
                    t->sum += t->last_size;
                    t->last_time = time;
                } else {
                    t->first_time = time;
                }
                t->last_size = (uint64_t)(size - header);
                t->count++;
                if (t->count >= kMaxBlocks || (t->count >= 2 && t->last_time - t->first_time >= kEnoughTicks)) {
                    pcm_settle(matroska, &*t, false);
                    w->walked--;
                }
            }
        }
        if (next > limit) {
            w->pos = next;
            return stop(true);
        }
        if (nxio_seek(pb, next, SEEK_SET) < 0)
            break;
    }
    if (at_limit) {
        w->pos = nxio_tell(pb);
        return stop(true);
    }
    return stop(false);
}

// What the first blocks of raw PCM tracks hold, from the first Clusters,
// in one walk for all of them (the input is read ahead and put back). An
// input that cannot seek (a pipe) keeps what is read ahead in its buffer,
// which grows with the distance to the blocks, in wider windows that each
// go on where the one before stopped: it is read as the same file on disk
// is. A track whose blocks are not measured within the first bytes after
// the first Cluster is settled as not measured.
void pcm_blocks_measure(NXFormatContext *s, KRMatroskaDemuxContext *matroska, PcmWalk *w)
{
    NXIOContext *pb = s->pb;
    const int64_t start = kr_fci(s)->data_offset;
    if (start <= 0)
        return;
    constexpr int64_t kMaxRead = 16 << 20;
    // Room past the window for the block and lace headers read at its end.
    constexpr int64_t kHeaderSlack = 1 << 16;
    const bool seekable = pb->seekable & NXIO_SEEKABLE_NORMAL;
    // The header was read up to the first Cluster's id: the walk starts
    // there, with no step back that a pipe could not take.
    const int64_t back = nxio_tell(pb), from = start + 4;
    if (!seekable && back != from)
        return;
    // Nothing past the Segment is read (a followed file would wait there).
    const KRMatroskaLevel *segment = &matroska->levels[0];
    const int64_t end = matroska->num_levels && segment->id == MATROSKA_ID_SEGMENT &&
                                segment->length != EBML_UNKNOWN_LENGTH && segment->length <= (uint64_t)INT64_MAX / 2
                            ? segment->start + (int64_t)segment->length
                            : INT64_MAX;
    w->pos = from;
    w->walked = (int)w->tracks.size();
    for (int64_t window = seekable ? kMaxRead : 256 << 10; w->walked && window <= kMaxRead; window *= 4) {
        if (nxio_seek(pb, from, SEEK_SET) < 0 ||
            (!seekable && krio_ensure_seekback(pb, window + kHeaderSlack) < 0) ||
            (w->pos != from && w->pos <= start + window && nxio_seek(pb, w->pos, SEEK_SET) < 0))
            break;
        if (!pcm_walk(pb, matroska, w, start + window, end, kHeaderSlack) || start + window >= end)
            break;
    }
    // A followed file that stopped growing while it was read ahead has
    // ended: it is read as a finished one from here on.
    kr_matroska_input_ended(matroska, pb);
    nxio_seek(pb, back, SEEK_SET);
}

// The layout raw PCM may have: a BitDepth of 8, 16, 24, 32 (32, 64 for
// floats) and 1 to 8 Channels.
bool pcm_depth_usable(bool is_float, uint64_t depth)
{
    return is_float ? depth == 32 || depth == 64 : depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

bool pcm_channels_usable(uint64_t channels)
{
    return channels >= 1 && channels <= 8;
}

// Whether a track may come to have its blocks measured (see
// pcm_layout_usable): raw PCM whose layout is not one PCM has, as far as
// what is read of its header before then tells.
bool pcm_may_be_measured(const KRMatroskaTrack *track)
{
    if (!track->num || !track->codec_id || (track->type != MATROSKA_TRACK_TYPE_AUDIO && kr_matroska_track_type_known(track->type)) ||
        !(track->audio.samplerate > 0 && track->audio.samplerate <= INT_MAX) || track->time_scale != 1.0)
        return false;
    const NXCodecID id = kr_matroska_codec_from_id(kr_mkv_codec_tags, track->codec_id, 0);
    const bool is_float = id == NX_CODEC_ID_PCM_F32LE;
    if (!is_float && id != NX_CODEC_ID_PCM_S16LE && id != NX_CODEC_ID_PCM_S16BE)
        return false;
    return !pcm_depth_usable(is_float, track->audio.bitdepth) || !pcm_channels_usable(track->audio.channels);
}

// What the first blocks of a raw PCM track hold. The first track that
// needs it is measured in one walk with every track after it that may
// need it, so that the file's bytes are walked once, whatever the tracks.
bool pcm_blocks_measured(NXFormatContext *s, KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track,
                         KRMatroskaPcmMeasures *measures, KRMatroskaPcmMeasure *m)
{
    if (track->time_scale != 1.0)
        return false;
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    const int n = matroska->tracks.nb_elem;
    const int index = (int)(track - tracks);
    if (measures->result.empty()) {
        measures->result.assign((size_t)n, -1);
        measures->m.assign((size_t)n, KRMatroskaPcmMeasure{});
    }
    if (measures->result[(size_t)index] < 0) {
        PcmWalk w;
        for (int i = index; i < n; i++)
            if (i == index || (measures->result[(size_t)i] < 0 && pcm_may_be_measured(&tracks[i]))) {
                PcmScan scan;
                scan.track = &tracks[i];
                w.tracks.push_back(scan);
            }
        std::stable_sort(w.tracks.begin(), w.tracks.end(),
                         [](const PcmScan &a, const PcmScan &b) { return a.track->num < b.track->num; });
        pcm_blocks_measure(s, matroska, &w);
        for (const PcmScan &t : w.tracks) {
            const size_t i = (size_t)(t.track - tracks);
            measures->result[i] = t.result > 0;
            measures->m[i] = t.m;
        }
    }
    *m = measures->m[(size_t)index];
    return measures->result[(size_t)index] > 0;
}

} // namespace

// Whether a raw PCM track's BitDepth and Channels can be used. Values no
// raw PCM has (a BitDepth outside 8, 16, 24, 32 (32, 64 for floats), no
// BitDepth, Channels 0 or above 8) are checked against what its blocks
// hold; the one value the blocks then give is taken, else false with the
// reason in why (the caller names the track and leaves it out), but for a
// BitDepth left out, which is 16 as writers mean it. Values PCM has are
// taken as stated.
bool kr_matroska_pcm_layout_usable(NXFormatContext *s, KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track,
                                   NXCodecID codec_id, KRMatroskaPcmMeasures *measures, char *why, size_t size)
{
    const bool is_float = codec_id == NX_CODEC_ID_PCM_F32LE;
    if (!is_float && codec_id != NX_CODEC_ID_PCM_S16LE && codec_id != NX_CODEC_ID_PCM_S16BE)
        return true;
    KRMatroskaTrackAudio *audio = &track->audio;
    const uint64_t stated_depth = audio->bitdepth, stated_channels = audio->channels;
    auto depth_ok = [is_float](uint64_t d) { return pcm_depth_usable(is_float, d); };
    const bool channels_ok = pcm_channels_usable(stated_channels);
    // What a left-out BitDepth means, as writers that leave it out mean it
    // and as it was read before.
    const uint64_t usual = is_float ? 32 : 16;
    if (depth_ok(stated_depth) && channels_ok)
        return true;

    KRMatroskaPcmMeasure m;
    const bool measured = pcm_blocks_measured(s, matroska, track, measures, &m);
    auto fits = [&](uint64_t channels, uint64_t depth) {
        const double frame = (double)channels * (double)depth / 8;
        return measured && std::fabs(m.bytes / frame / audio->samplerate * 1e9 - m.span_ns) <= m.tolerance_ns;
    };
    // The one value in [lo, hi] that the blocks give, else 0.
    auto only = [&](uint64_t lo, uint64_t hi, auto fit) {
        uint64_t found = 0;
        for (uint64_t v = lo; v <= hi; v++) {
            if (!fit(v))
                continue;
            if (found)
                return (uint64_t)0;
            found = v;
        }
        return found;
    };
    if (!depth_ok(stated_depth) && channels_ok) {
        const uint64_t depth = only(1, 8, [&](uint64_t b) { return depth_ok(b * 8) && fits(stated_channels, b * 8); }) * 8;
        if (depth) {
            const int level = !stated_depth && depth == usual ? NX_LOG_VERBOSE : NX_LOG_WARNING;
            if (stated_depth)
                nx_log(s, level, "Track %" PRIu64 " (audio): its BitDepth (%" PRIu64 ") is not one raw "
                       "PCM has; its blocks hold %" PRIu64 "-bit samples.\n", track->num, stated_depth, depth);
            else
                nx_log(s, level, "Track %" PRIu64 " (audio) states no BitDepth; its blocks hold %" PRIu64
                       "-bit samples.\n", track->num, depth);
            audio->bitdepth = depth;
            return true;
        }
        if (!stated_depth) {
            nx_log(s, NX_LOG_WARNING, "Track %" PRIu64 " (audio) states no BitDepth, and its blocks "
                   "%s: it is read as %" PRIu64 "-bit.\n", track->num,
                   measured ? "tell none" : "could not be measured", usual);
            audio->bitdepth = usual;
            return true;
        }
        snprintf(why, size, "its BitDepth (%" PRIu64 ") is not one raw PCM has, and its blocks "
                 "do not tell it", stated_depth);
    } else if (depth_ok(stated_depth)) {
        if (!measured || fits(stated_channels, stated_depth))
            return true;
        const uint64_t channels = only(1, 8, [&](uint64_t c) { return fits(c, stated_depth); });
        if (channels) {
            nx_log(s, NX_LOG_WARNING,
                   "Track %" PRIu64 " (audio): its Channels (%" PRIu64 ") do not match its blocks, "
                   "which hold %" PRIu64 " channels.\n",
                   track->num, stated_channels, channels);
            audio->channels = channels;
            return true;
        }
        snprintf(why, size, "its Channels (%" PRIu64 ") do not match its blocks, and they do "
                 "not tell the count", stated_channels);
    } else {
        snprintf(why, size, "its BitDepth (%" PRIu64 ") and Channels (%" PRIu64 ") are not "
                 "ones raw PCM has", stated_depth, stated_channels);
    }
    return false;
}
