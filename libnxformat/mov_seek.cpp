// Seeking on the demuxer's index, and the probe that scores a buffer as the
// start of a file of the ISO base media / QuickTime family.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>

#include "libnxformat/index_runs.h"
#include "libnxformat/mov.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"

namespace {

// An HEVC open-GOP key sample can only start decoding at or after its own
// presentation time.
bool can_seek_to_key_sample(NXStream *st, int sample, int64_t requested_pts)
{
    const KRMovTrack *sc = kr_mov_track(st);
    if (st->codecpar->codec_id != NX_CODEC_ID_HEVC || sample < 0 ||
        static_cast<unsigned>(sample) >= sc->sample_offsets_count)
        return true;
    for (unsigned i = 0; i < sc->open_key_samples_count; i++) {
        if (sc->open_key_samples[i] == sample) {
            const KRStreamInternal *sti = kr_sti(st);
            const int64_t pts = sti->index_entries[sample].timestamp +
                                sc->sample_offsets[sample] + sc->dts_shift;
            return pts <= requested_pts;
        }
        if (sc->open_key_samples[i] > sample)
            break;
    }
    return true;
}

int skip_count(NXStream *st, int sample)
{
    const KRMovTrack *sc = kr_mov_track(st);
    const KRStreamInternal *sti = kr_sti(st);
    if (st->codecpar->codec_type != NXMEDIA_TYPE_AUDIO || st->codecpar->sample_rate <= 0 ||
        sample < 0 || sample >= sti->nb_index_entries)
        return 0;
    const int64_t first_ts = sti->index_entries[0].timestamp;
    const int64_t ts = sti->index_entries[sample].timestamp;
    // The timestamps come from the file: their span is held to the range.
    const int64_t off = nx_rescale_q(nx_sat_sub64(ts, first_ts), st->time_base,
                                     NXRational{1, st->codecpar->sample_rate});
    const int64_t skip = nx_sat_sub64(static_cast<int64_t>(sc->start_pad), off);
    return skip > 0 ? static_cast<int>(std::min<int64_t>(skip, INT_MAX)) : 0;
}

// Puts the track's positions in its per-sample timing and sample-to-chunk
// tables at its current sample, as reading every sample before it would.
void place_sample_tables(KRMovTrack *sc)
{
    if (sc->timing_entries) {
        int64_t time_sample = 0;
        for (unsigned i = 0; i < sc->tts_count; i++) {
            const int64_t next = time_sample + sc->timing_entries[i].count;
            if (next > sc->current_sample) {
                sc->tts_index = static_cast<int>(i);
                sc->tts_sample = static_cast<int>(sc->current_sample - time_sample);
                break;
            }
            time_sample = next;
        }
    }

    if (sc->chunk_count) {
        int64_t time_sample = 0;
        for (unsigned i = 0; i < sc->stsc_count; i++) {
            const int64_t chunks =
                i + 1 < sc->stsc_count
                    ? static_cast<int64_t>(sc->stsc_data[i + 1].first) - sc->stsc_data[i].first
                    : static_cast<int64_t>(sc->chunk_count) - (sc->stsc_data[i].first - 1);
            const int64_t next = time_sample + chunks * sc->stsc_data[i].count;
            if (next > sc->current_sample) {
                sc->stsc_index = static_cast<int>(i);
                sc->stsc_sample = static_cast<int>(sc->current_sample - time_sample);
                break;
            }
            time_sample = next;
        }
    }
}

// Rounds of the step loop taken one by one before the steps are counted by
// halving: an ordinary open-GOP key is left in one or two.
constexpr int kRoundsBeforeHalving = 4;

// Whether the index's timestamps never fall; its entries are added to
// *looked.
bool index_in_order(const KRStreamInternal *sti, uint64_t *looked)
{
    const KRIndexEntry *e = sti->index_entries;
    const int n = sti->nb_index_entries;
    *looked += static_cast<uint64_t>(n);
    for (int i = 1; i < n; i++)
        if (e[i].timestamp < e[i - 1].timestamp)
            return false;
    return true;
}

int64_t steps_back(int64_t from, uint64_t k, int64_t step)
{
    const __int128 to = static_cast<__int128>(from) - static_cast<__int128>(k) * step;
    return to < INT64_MIN ? INT64_MIN : static_cast<int64_t>(to);
}

// From *next_ts, which lands on `sample`, the first whole step back whose
// search lands elsewhere, found by doubling then halving the steps: what
// lands on `sample` are the steps up to one, on an index in time order.
// Sets *next_ts there and returns where it lands, or sets *stuck where
// every earlier time lands on `sample`.
template <typename Search>
int first_step_elsewhere(Search &search, int sample, int64_t step, int64_t *next_ts, bool *stuck)
{
    uint64_t same = 0, other = 1;
    int landed;
    for (;;) {
        const int64_t t = steps_back(*next_ts, other, step);
        landed = search(t, false);
        if (landed != sample)
            break;
        if (t == INT64_MIN) {
            *stuck = true;
            return sample;
        }
        same = other;
        other = other > UINT64_MAX / 2 ? UINT64_MAX : other * 2;
    }
    while (other - same > 1) {
        const uint64_t mid = same + (other - same) / 2;
        const int at = search(steps_back(*next_ts, mid, step), false);
        if (at == sample) {
            same = mid;
        } else {
            other = mid;
            landed = at;
        }
    }
    *next_ts = steps_back(*next_ts, other, step);
    return landed;
}

} // namespace

int64_t kr_mov_index_time(const KRMovTrack *sc, int64_t timestamp)
{
    return nx_sat_sub64(timestamp, static_cast<int64_t>(sc->min_corrected_pts) + sc->dts_shift);
}

int kr_mov_choose_sample(NXFormatContext *s, NXStream *st, int64_t timestamp, int flags,
                         const KRIndexRuns *runs)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    const KRMovTrack *sc = kr_mov_track(st);
    const KRStreamInternal *sti = kr_sti(st);
    KRIndexSearch how{};
    how.runs = runs;
    auto search = [&](int64_t t, bool note_compares) {
        how.note_compares = note_compares;
        return kr_index_search_timestamp_with(sti->index_entries, sti->nb_index_entries, t, flags,
                                              &how);
    };
    const int64_t step = std::max(sc->min_sample_duration, 1);
    int in_order = -1; // not looked at yet
    KRIndexRuns own_runs{};
    int sample;
    for (;;) {
        sample = search(timestamp, false);
        nx_log(s, NX_LOG_TRACE, "stream %d, timestamp %" PRId64 ", sample %d\n", st->index,
               timestamp, sample);
        if (sample < 0 && sti->nb_index_entries && timestamp < sti->index_entries[0].timestamp)
            sample = 0;
        if (sample < 0)
            break;
        if (!sample || can_seek_to_key_sample(st, sample, timestamp))
            break;
        // An open-GOP key presented after the time: the time steps back
        // until the search lands elsewhere. While it lands on the same key
        // the key stays unfit (its time only falls), and every time the
        // search compares as the last one lands there too: the steps
        // within are taken at once, to the first that compares otherwise.
        int64_t next_ts = nx_sat_sub64(timestamp, step);
        int requested = search(next_ts, true);
        bool stuck = false;
        int rounds = 0;
        while (requested == sample && !stuck) {
            // Samples a step apart compare equal at every step, one entry
            // a search: past a few rounds, on an index in time order (where
            // a later time never lands on an earlier entry) the steps are
            // counted by halving.
            if (++rounds > kRoundsBeforeHalving && in_order < 0) {
                // Runs kept up with the index know its order already.
                in_order = how.runs && how.runs->scanned == sti->nb_index_entries && !how.runs->failed
                               ? how.runs->first_falling < 0
                               : index_in_order(sti, &how.looked);
                // Out of order, the steps go one by one, each search
                // without walking: from the runs of the index.
                if (!in_order && !how.runs &&
                    kr_index_runs_update(&own_runs, sti->index_entries, sti->nb_index_entries, 0))
                    how.runs = &own_runs;
            }
            if (rounds > kRoundsBeforeHalving && in_order) {
                requested = first_step_elsewhere(search, sample, step, &next_ts, &stuck);
                break;
            }
            if (how.compared_equal) {
                next_ts = nx_sat_sub64(next_ts, step);
            } else if (how.has_below && next_ts != INT64_MIN) {
                const uint64_t gap = static_cast<uint64_t>(next_ts) - static_cast<uint64_t>(how.below);
                const uint64_t whole = static_cast<uint64_t>(step);
                next_ts = steps_back(next_ts, gap / whole + (gap % whole != 0), step);
            } else {
                // Every earlier time lands on it as well: the steps would
                // never end.
                stuck = true;
                continue;
            }
            requested = search(next_ts, true);
            stuck = requested == sample && next_ts == INT64_MIN;
        }
        if (stuck || (requested != sample && !can_seek_to_key_sample(st, requested, next_ts)))
            break;
        timestamp = next_ts;
    }
    mov->seek_entries_looked += how.looked;
    kr_index_runs_free(&own_runs);
    return sample < 0 ? -1 : sample;
}

int kr_mov_seek_stream(NXFormatContext *s, NXStream *st, int64_t timestamp, int flags)
{
    KRMovTrack *sc = kr_mov_track(st);
    timestamp = kr_mov_index_time(sc, timestamp);
    const int ret = kr_mov_seek_fragment(s, st, timestamp);
    if (ret < 0)
        return ret;

    const int sample = kr_mov_choose_sample(s, st, timestamp, flags);
    if (sample < 0)
        return NXERROR_INVALIDDATA;

    kr_mov_current_sample_set(sc, sample);
    kr_mov_samples_moved(static_cast<KRMovContext *>(s->priv_data));
    nx_log(s, NX_LOG_TRACE, "stream %d, found sample %d\n", st->index, sc->current_sample);

    place_sample_tables(sc);
    return sample;
}

namespace {

int seek_tracks(NXFormatContext *s, int stream_index, int64_t sample_time, int flags)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    NXStream *st = s->streams[stream_index];
    const int sample = kr_mov_seek_stream(s, st, sample_time, flags);
    if (sample < 0)
        return sample;

    if (mov->seek_individually) {
        int64_t seek_timestamp = kr_sti(st)->index_entries[sample].timestamp;
        // The track starts after the point: the others start at the point,
        // not where it begins.
        if (kr_mov_index_time(kr_mov_track(st), sample_time) < seek_timestamp)
            seek_timestamp = sample_time;
        kr_sti(st)->skip_samples = skip_count(st, sample);
        for (unsigned i = 0; i < s->nb_streams; i++) {
            NXStream *st2 = s->streams[i];
            if (st2 == st || !kr_mov_track(st2))
                continue;
            const int64_t ts = nx_rescale_q(seek_timestamp, st->time_base, st2->time_base);
            const int sample2 = kr_mov_seek_stream(s, st2, ts, flags);
            if (sample2 >= 0)
                kr_sti(st2)->skip_samples = skip_count(st2, sample2);
        }
    } else {
        for (unsigned i = 0; i < s->nb_streams; i++)
            if (kr_mov_track(s->streams[i]))
                kr_mov_current_sample_set(kr_mov_track(s->streams[i]), 0);
        kr_mov_samples_moved(mov);
        for (;;) {
            NXStream *st2 = nullptr;
            const KRIndexEntry *next = kr_mov_find_next_sample(s, &st2);
            if (!next)
                return NXERROR_INVALIDDATA;
            KRMovTrack *sc2 = kr_mov_track(st2);
            if (sc2->stream_index == stream_index && sc2->current_sample == sample)
                break;
            kr_mov_current_sample_inc(sc2);
        }
        // The walk moved the tracks without reading: each one's timing and
        // chunk positions follow its sample, or later packets take the
        // composition offsets of others.
        for (unsigned i = 0; i < s->nb_streams; i++)
            if (KRMovTrack *sc2 = kr_mov_track(s->streams[i]))
                place_sample_tables(sc2);
    }
    return 0;
}

} // namespace

int kr_mov_read_seek(NXFormatContext *s, int stream_index, int64_t sample_time, int flags)
{
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return NXERROR_INVALIDDATA;
    if (!kr_mov_track(s->streams[stream_index]))
        return NXERROR_INVALIDDATA;
    // Through a pipe, the fragments up to the point are read first, so that
    // the tracks land where they land on the file.
    int ret = kr_mov_read_to_seek_point(s, stream_index, sample_time, flags);
    if (ret >= 0)
        ret = seek_tracks(s, stream_index, sample_time, flags);
    kr_mov_seek_point_reached(s);
    return ret;
}

int kr_mov_probe(const NXProbeData *p)
{
    if (p->buf_size < 8)
        return 0;
    int score = 0;
    int64_t offset = 0;
    int64_t moov_offset = -1;
    const uint8_t *buf = p->buf;
    const int64_t size_total = p->buf_size;

    while (offset + 8 <= size_total) {
        int64_t size = nx_rb32(buf + offset);
        int64_t minsize = 8;
        if (size == 1 && offset + 16 <= size_total) {
            size = static_cast<int64_t>(nx_rb64(buf + offset + 8));
            minsize = 16;
        } else if (size == 0) {
            size = size_total - offset;
        }
        if (size < minsize) {
            offset += 4;
            continue;
        }
        const uint32_t tag = nx_rl32(buf + offset + 4);
        switch (tag) {
        case KR_MOV_TAG('m', 'o', 'o', 'v'):
            moov_offset = offset + 4;
            score = NXPROBE_SCORE_MAX;
            break;
        case KR_MOV_TAG('m', 'd', 'a', 't'):
        case KR_MOV_TAG('p', 'n', 'o', 't'):
        case KR_MOV_TAG('u', 'd', 't', 'a'):
            score = NXPROBE_SCORE_MAX;
            break;
        case KR_MOV_TAG('f', 't', 'y', 'p'):
            if (offset + 12 <= size_total &&
                (nx_rl32(buf + offset + 8) == KR_MOV_TAG('j', 'p', '2', ' ') ||
                 nx_rl32(buf + offset + 8) == KR_MOV_TAG('j', 'p', 'x', ' ') ||
                 nx_rl32(buf + offset + 8) == KR_MOV_TAG('j', 'x', 'l', ' ')))
                score = std::max(score, 5);
            else
                score = NXPROBE_SCORE_MAX;
            break;
        case KR_MOV_TAG('e', 'd', 'i', 'w'):
        case KR_MOV_TAG('w', 'i', 'd', 'e'):
        case KR_MOV_TAG('f', 'r', 'e', 'e'):
        case KR_MOV_TAG('j', 'u', 'n', 'k'):
        case KR_MOV_TAG('p', 'i', 'c', 't'):
            score = std::max(score, NXPROBE_SCORE_MAX - 5);
            break;
        case KR_MOV_TAG(0x82, 0x82, 0x7f, 0x7d):
            score = std::max(score, NXPROBE_SCORE_EXTENSION - 5);
            break;
        case KR_MOV_TAG('s', 'k', 'i', 'p'):
        case KR_MOV_TAG('u', 'u', 'i', 'd'):
        case KR_MOV_TAG('p', 'r', 'f', 'l'):
            score = std::max(score, NXPROBE_SCORE_EXTENSION);
            break;
        default:
            break;
        }
        if (size > INT64_MAX - offset)
            break;
        offset += size;
    }
    if (score > NXPROBE_SCORE_EXTENSION && moov_offset != -1) {
        for (int64_t off = moov_offset; off < size_total - 16; off += 2) {
            if (nx_rl32(buf + off) == KR_MOV_TAG('h', 'd', 'l', 'r') &&
                nx_rl32(buf + off + 8) == KR_MOV_TAG('m', 'h', 'l', 'r') &&
                nx_rl32(buf + off + 12) == KR_MOV_TAG('M', 'P', 'E', 'G')) {
                nx_log(nullptr, NX_LOG_WARNING,
                       "Found media data tag MPEG indicating this is a MOV-packed MPEG-PS.\n");
                return 5;
            }
        }
    }
    return score;
}
