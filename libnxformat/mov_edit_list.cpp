// Applying a track's edit list to its index: samples needed only as
// references before an edit stay in the index marked for discarding, audio
// priming becomes samples to skip, and the decoding times follow the edits.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/mov_claims.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

constexpr unsigned kMaxIndexEntries = kKRMovMaxIndexEntries;
constexpr unsigned kMaxTimingEntries = kKRMovMaxTimingEntries;
// The work edit lists may take beyond each track's own budget, together,
// in index entries copied and searched: about 100 MB of entries, for the
// whole file whatever its track count.
constexpr uint64_t kEditWorkPool = 1u << 22;

// Appends an index entry to the stream's own array, growing it at least
// twofold, while it holds fewer than `limit` entries. Returns the new
// entry's position or -1.
int64_t append_index_entry(NXStream *st, int64_t pos, int64_t timestamp, int size,
                           int distance, int flags, uint64_t limit)
{
    KRStreamInternal *sti = kr_sti(st);
    if (static_cast<uint64_t>(sti->nb_index_entries) + 1 >= limit)
        return -1;
    const size_t needed = (static_cast<size_t>(sti->nb_index_entries) + 1) * sizeof(KRIndexEntry);
    if (needed > sti->index_entries_allocated_size) {
        size_t want = std::max<size_t>(needed, 2 * static_cast<size_t>(sti->index_entries_allocated_size));
        want = std::min<size_t>(want, static_cast<size_t>(std::min<uint64_t>(limit, kMaxIndexEntries)) *
                                          sizeof(KRIndexEntry));
        auto *e = static_cast<KRIndexEntry *>(nx_realloc(sti->index_entries, want));
        if (!e)
            return -1;
        sti->index_entries = e;
        sti->index_entries_allocated_size = static_cast<unsigned>(want);
    }
    KRIndexEntry *ie = &sti->index_entries[sti->nb_index_entries];
    ie->pos = pos;
    ie->timestamp = timestamp;
    ie->size = size;
    ie->min_distance = distance;
    ie->flags = flags;
    return sti->nb_index_entries++;
}

// Appends a timing run, growing the table at least twofold. -1 on failure.
int64_t append_timing_entry(KRMovTimeToSample **entries, unsigned *count,
                            unsigned *allocated_size, unsigned run, unsigned duration,
                            int offset)
{
    if (*count + 1 >= kMaxTimingEntries)
        return -1;
    const size_t needed = (static_cast<size_t>(*count) + 1) * sizeof(KRMovTimeToSample);
    if (needed > *allocated_size) {
        size_t want = std::max<size_t>(needed, 2 * static_cast<size_t>(*allocated_size));
        want = std::min<size_t>(want, static_cast<size_t>(kMaxTimingEntries) *
                                          sizeof(KRMovTimeToSample));
        auto *t = static_cast<KRMovTimeToSample *>(nx_realloc(*entries, want));
        if (!t)
            return -1;
        *entries = t;
        *allocated_size = static_cast<unsigned>(want);
    }
    (*entries)[*count].count = run;
    (*entries)[*count].duration = duration;
    (*entries)[*count].offset = offset;
    return (*count)++;
}

// The cost of applying an edit list, held to what the file holds: every
// edit searches the index for its start and may copy samples from there
// on, so a list of many edits over a long index could ask for work and
// memory in proportion to their product. Entries copied and key samples
// searched are counted against a budget of two for each sample and 16 for
// each edit (an edit list that shows every sample once, as nearly all do,
// needs no more), and past it against a pool the file's tracks share: the
// index entries themselves are held to the file's bytes over all its
// tracks, so the work follows the file too.
struct EditWalk {
    // With one timing entry a sample (as the sample tables give), a search
    // that finds no key sample close by steps from key sample to key sample
    // (the one at or before each sample, made at the first such search).
    bool unit_runs = false;
    std::vector<int> prev_key;
    uint64_t work = 0;
    uint64_t budget = 0;

    bool over() const { return work > budget; }

    // The last key sample at or before `from` whose presentation time is at
    // most `pts`, or -1.
    int64_t key_before(const KRIndexEntry *e, int nb, const KRMovTimeToSample *tts, int64_t from,
                       int64_t pts)
    {
        constexpr int64_t kNear = 1024;
        const int64_t near_end = std::max<int64_t>(from - kNear, -1);
        for (int64_t k = from; k > near_end; k--) {
            if ((e[k].flags & NX_INDEX_FLAG_KEYFRAME) && e[k].timestamp + tts[k].offset <= pts)
                return k;
        }
        work += static_cast<uint64_t>(from - near_end);
        if (near_end < 0)
            return -1;
        if (prev_key.empty()) {
            prev_key.resize(static_cast<size_t>(nb));
            for (int i = 0, key = -1; i < nb; i++)
                prev_key[static_cast<size_t>(i)] = key =
                    e[i].flags & NX_INDEX_FLAG_KEYFRAME ? i : key;
            work += static_cast<uint64_t>(nb);
        }
        int64_t k = prev_key[static_cast<size_t>(near_end)];
        while (k >= 0 && e[k].timestamp + tts[k].offset > pts) {
            work++;
            k = k > 0 ? prev_key[static_cast<size_t>(k - 1)] : -1;
        }
        return k;
    }
};

int find_prev_closest_index(NXStream *st, KRIndexEntry *e_old, int nb_old,
                            const KRMovTimeToSample *tts_data, int64_t tts_count,
                            int64_t timestamp_pts, int flag, int64_t *index,
                            int64_t *tts_index, int64_t *tts_sample, EditWalk *walk)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    KRStreamInternal *sti = kr_sti(st);
    if (sc->dts_shift > 0)
        timestamp_pts -= sc->dts_shift;

    KRIndexEntry *saved_entries = sti->index_entries;
    const int saved_nb = sti->nb_index_entries;
    sti->index_entries = e_old;
    sti->nb_index_entries = nb_old;
    *index = nx_index_search_timestamp(st, timestamp_pts, flag | NXSEEK_FLAG_BACKWARD);
    if (*index >= 0) {
        for (int64_t i = *index; i > 0 && e_old[i].timestamp == e_old[i - 1].timestamp; i--) {
            if ((flag & NXSEEK_FLAG_ANY) || (e_old[i - 1].flags & NX_INDEX_FLAG_KEYFRAME))
                *index = i - 1;
        }
    }

    if (sc->ctts_count && tts_data && *index >= 0 && walk->unit_runs) {
        // The timing entry of sample i is entry i: the key sample is found
        // among the key samples alone.
        *tts_index = std::min<int64_t>(*index, tts_count);
        *tts_sample = 0;
        if (*tts_index < tts_count) {
            *index = walk->key_before(e_old, nb_old, tts_data, *index, timestamp_pts);
            *tts_index = *index;
        }
    } else if (sc->ctts_count && tts_data && *index >= 0) {
        *tts_index = 0;
        *tts_sample = 0;
        walk->work += static_cast<uint64_t>(*index);
        for (int64_t n = 0; n < *index; n++) {
            if (*tts_index < tts_count) {
                (*tts_sample)++;
                if (tts_data[*tts_index].count == *tts_sample) {
                    (*tts_index)++;
                    *tts_sample = 0;
                }
            }
        }
        while (*index >= 0 && *tts_index >= 0 && *tts_index < tts_count) {
            if (e_old[*index].timestamp + tts_data[*tts_index].offset <= timestamp_pts &&
                (e_old[*index].flags & NX_INDEX_FLAG_KEYFRAME))
                break;
            (*index)--;
            walk->work++;
            if (*tts_sample == 0) {
                (*tts_index)--;
                if (*tts_index >= 0)
                    *tts_sample = tts_data[*tts_index].count - 1;
            } else {
                (*tts_sample)--;
            }
        }
    }

    sti->index_entries = saved_entries;
    sti->nb_index_entries = saved_nb;
    return *index >= 0 ? 0 : -1;
}

// Rewrites the timestamps of the last frames, discarded before the edit
// started, so that they run up to end_ts.
void fix_discarded_timestamps(KRIndexEntry *entries, int64_t end_index, int64_t end_ts,
                              const int64_t *durations, int n)
{
    for (int i = 0; i < n && end_index - 1 - i >= 0; i++) {
        end_ts -= durations[n - 1 - i];
        entries[end_index - 1 - i].timestamp = end_ts;
    }
}

// The track's media duration in its own time scale: its media header's, or
// that of its samples.
int64_t media_duration(NXStream *st, const KRIndexEntry *e, int nb, const KRMovTimeToSample *tts,
                       int64_t tts_count)
{
    if (st->duration > 0)
        return st->duration;
    const int64_t last = tts && tts_count > 0 ? tts[tts_count - 1].duration : 0;
    return nx_sat_add64(nx_sat_sub64(e[nb - 1].timestamp, e[0].timestamp), last);
}

} // namespace

bool kr_mov_edit_list_without_movie_scale(KRMovContext *mov, NXStream *st)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    // Segment durations count in the movie's time scale, which only the
    // movie header gives; media times count in the track's own. A leading
    // empty edit delays the track by a length that cannot be known; one
    // edit after it shows the media from its media time on, which is known.
    unsigned first = 0;
    while (first < sc->elst_count && sc->elst_data[first].time == -1)
        first++;
    if (sc->elst_count - first != 1) {
        char why[200];
        snprintf(why, sizeof(why),
                 "stream %d: the movie header ('mvhd') is missing, so where the %u edits of its "
                 "edit list begin and end cannot be known: its samples keep their media times",
                 st->index, sc->elst_count);
        nx_log(mov->fc, NX_LOG_WARNING, "%s.\n", why);
        kr_format_damage_lost(mov->fc, st->index, "%s", why);
        return false;
    }
    int64_t delay = 0;
    for (unsigned i = 0; i < first; i++)
        delay = nx_sat_add64(delay, sc->elst_data[i].duration);
    if (delay > 0) {
        char why[200];
        snprintf(why, sizeof(why),
                 "stream %d: the movie header ('mvhd') is missing, so the delay of %" PRId64
                 " units of the movie's time scale that its edit list gives it cannot be known",
                 st->index, delay);
        nx_log(mov->fc, NX_LOG_WARNING, "%s; it starts at 0.\n", why);
        kr_format_damage_lost(mov->fc, st->index, "%s", why);
    }
    // The edit is the only one to walk: the empty ones before it add no
    // time that can be known.
    sc->elst_data[0] = sc->elst_data[first];
    sc->elst_data[0].duration = 0;
    sc->elst_count = 1;
    nx_log(mov->fc, NX_LOG_WARNING,
           "stream %d: the movie header ('mvhd') is missing; the track's edit is applied from "
           "its media time (%" PRId64 " in the track's time scale) for the track's duration.\n",
           st->index, sc->elst_data[0].time);
    return true;
}

int kr_mov_apply_edit_list(KRMovContext *mov, NXStream *st)
{
    auto *msc = static_cast<KRMovTrack *>(st->priv_data);
    KRStreamInternal *sti = kr_sti(st);
    NXCodecParameters *par = st->codecpar;
    if (!msc->elst_count || sti->nb_index_entries <= 0)
        return 0;

    KRIndexEntry *e_old = sti->index_entries;
    const int nb_old = sti->nb_index_entries;
    const unsigned e_old_allocated = sti->index_entries_allocated_size;
    KRMovTimeToSample *tts_old = msc->timing_entries;
    const int64_t tts_count_old = msc->tts_count;
    const unsigned tts_old_allocated = msc->tts_allocated_size;

    // When only the last edit is walked (those before it are empty), the
    // old tables are read once, forwards, and at most one entry is written
    // for each entry read, never ahead of it: the new tables can take the
    // old ones' place (a fresh copy of a long film's index costs a page
    // fault every 170 samples).
    bool in_place = true;
    for (unsigned i = 0; i + 1 < msc->elst_count; i++)
        in_place = in_place && msc->elst_data[i].time == -1;

    nx_freep(&msc->index_ranges);
    msc->index_ranges = static_cast<KRMovIndexRange *>(
        nx_malloc_array(msc->elst_count + 1, sizeof(KRMovIndexRange)));
    if (!msc->index_ranges) {
        nx_log(mov->fc, NX_LOG_ERROR, "Cannot allocate index ranges buffer\n");
        return 0;
    }
    EditWalk walk;
    // Beyond its own budget, in proportion to its entries and edits, a
    // track may draw on the file's pool: loops of a short clip legitimately
    // show its samples many times over, in as many entries as they show.
    const uint64_t own_budget = 2 * static_cast<uint64_t>(nb_old) + 16 * msc->elst_count;
    const uint64_t pool_left =
        kEditWorkPool > mov->edit_pool_spent ? kEditWorkPool - mov->edit_pool_spent : 0;
    walk.budget = own_budget + pool_left;
    if (msc->ctts_count && tts_old) {
        walk.unit_runs = true;
        for (int64_t i = 0; i < tts_count_old && walk.unit_runs; i++)
            walk.unit_runs = tts_old[i].count == 1;
    }
    bool interrupted_walk = false;
    sti->index_entries = nullptr;
    sti->index_entries_allocated_size = 0;
    sti->nb_index_entries = 0;
    msc->timing_entries = nullptr;
    msc->tts_count = 0;
    msc->tts_allocated_size = 0;
    msc->tts_index = 0;
    msc->tts_sample = 0;
    msc->min_corrected_pts = -1;
    int64_t range_index = -1;
    if (in_place) {
        sti->index_entries = e_old;
        sti->index_entries_allocated_size = e_old_allocated;
        msc->timing_entries = tts_old;
        msc->tts_allocated_size = tts_old_allocated;
    } else if (auto *e = static_cast<KRIndexEntry *>(
                   nx_malloc_array(nb_old, sizeof(KRIndexEntry)))) {
        // The edits nearly always keep about every sample: room for as many
        // entries as before spares growing the tables step by step (each
        // step a copy into fresh memory). Without it they still grow as
        // needed.
        sti->index_entries = e;
        sti->index_entries_allocated_size = static_cast<unsigned>(nb_old * sizeof(KRIndexEntry));
    }
    if (!in_place && tts_count_old > 0 && tts_count_old < kMaxTimingEntries) {
        if (auto *t = static_cast<KRMovTimeToSample *>(
                nx_malloc_array(tts_count_old, sizeof(KRMovTimeToSample)))) {
            msc->timing_entries = t;
            msc->tts_allocated_size =
                static_cast<unsigned>(tts_count_old * sizeof(KRMovTimeToSample));
        }
    }

    int64_t start_dts = 0;
    if (msc->dts_shift > 0) {
        nx_log(mov->fc, NX_LOG_DEBUG, "Shifting DTS by %d because of negative CTTS.\n",
               msc->dts_shift);
        start_dts = -msc->dts_shift;
    }
    int64_t edit_list_dts_entry_end = start_dts;
    int64_t empty_edits_sum_duration = 0;
    int first_non_zero_audio_edit = -1;
    bool found_non_empty_edit = false;
    int64_t *frame_duration_buffer = nullptr;
    int num_discarded_begin = 0;
    const bool is_audio = par->codec_type == NXMEDIA_TYPE_AUDIO;
    const bool is_vorbis = par->codec_id == NX_CODEC_ID_VORBIS;
    // Opus in MP4 states its end padding through where its edit ends: one
    // that ends inside the last sample leaves the rest of it unpresented,
    // which its packet then says as the samples to discard at its end
    // (kr_mov_read_packet).
    const bool opus_end = par->codec_id == NX_CODEC_ID_OPUS && !msc->iamf;
    const int64_t last_media_start = e_old[nb_old - 1].timestamp + msc->dts_shift;
    const int64_t last_media_end =
        nx_sat_add64(last_media_start,
                     tts_old && tts_count_old > 0 ? tts_old[tts_count_old - 1].duration : 0);
    unsigned played_edits = 0;
    int64_t played_edit_end = 0;

    for (unsigned edit_list_index = 0; edit_list_index < msc->elst_count; edit_list_index++) {
        const KRMovElst *e = &msc->elst_data[edit_list_index];
        const int64_t media_time = e->time;
        // Without the movie's time scale the one edit left (see
        // kr_mov_edit_list_without_movie_scale) shows the track's media
        // from its media time for the media's own duration.
        int64_t edit_list_duration =
            mov->time_scale > 0 ? nx_rescale(e->duration, msc->time_scale, mov->time_scale)
                                : media_duration(st, e_old, nb_old, tts_old, tts_count_old);
        if (static_cast<int64_t>(static_cast<uint64_t>(edit_list_duration) +
                                 static_cast<uint64_t>(media_time)) < 0)
            edit_list_duration = 0;
        nx_log(mov->fc, NX_LOG_DEBUG,
               "Processing st: %d, edit list %u - media time: %" PRId64 ", duration: %" PRId64
               "\n",
               st->index, edit_list_index, media_time, edit_list_duration);

        int64_t edit_list_dts_counter = edit_list_dts_entry_end;
        edit_list_dts_entry_end = nx_sat_add64(edit_list_dts_entry_end, edit_list_duration);
        if (edit_list_dts_entry_end == INT64_MAX) {
            nx_log(mov->fc, NX_LOG_ERROR,
                   "Cannot calculate dts entry length with duration %" PRId64 "\n",
                   edit_list_duration);
            break;
        }
        num_discarded_begin = 0;
        if (!found_non_empty_edit && media_time == -1) {
            empty_edits_sum_duration += edit_list_duration;
            continue;
        }
        found_non_empty_edit = true;
        played_edits++;
        played_edit_end = nx_sat_add64(media_time, edit_list_duration);

        if (is_audio) {
            if (first_non_zero_audio_edit < 0) {
                first_non_zero_audio_edit = 1;
                sti->skip_samples = 0;
                msc->start_pad = 0;
            } else {
                first_non_zero_audio_edit = 0;
            }
        }

        int64_t search_timestamp = media_time;
        if (is_audio)
            search_timestamp = std::max(media_time - msc->time_scale, e_old[0].timestamp);

        int64_t index = 0, tts_index_old = 0, tts_sample_old = 0;
        if (find_prev_closest_index(st, e_old, nb_old, tts_old, tts_count_old,
                                    search_timestamp, 0, &index, &tts_index_old,
                                    &tts_sample_old, &walk) < 0) {
            nx_log(mov->fc, NX_LOG_WARNING,
                   "st: %d edit list: %u Missing key frame while searching for timestamp: "
                   "%" PRId64 "\n",
                   st->index, edit_list_index, search_timestamp);
            if (find_prev_closest_index(st, e_old, nb_old, tts_old, tts_count_old,
                                        search_timestamp, NXSEEK_FLAG_ANY, &index,
                                        &tts_index_old, &tts_sample_old, &walk) < 0) {
                nx_log(mov->fc, NX_LOG_WARNING,
                       "st: %d edit list %u Cannot find an index entry before timestamp: "
                       "%" PRId64 ".\n",
                       st->index, edit_list_index, search_timestamp);
                index = 0;
                tts_index_old = 0;
                tts_sample_old = 0;
            }
        }
        int64_t tts_start = tts_sample_old;
        bool edit_started = false;
        bool found_keyframe_after_edit = false;

        if (kr_check_interrupt(&mov->fc->interrupt_callback)) {
            interrupted_walk = true;
            break;
        }
        // The entries this edit may still copy: what the searches left of
        // the budget.
        const uint64_t limit =
            std::min<uint64_t>(kMaxIndexEntries, walk.over() ? 0 : walk.budget - walk.work + 1);
        for (; index < nb_old; index++) {
            const KRIndexEntry *current = &e_old[index];
            // The last sample lasts what the time-to-sample table says, where
            // it says it for sound: a track of one packet starts its edit
            // inside that packet.
            int64_t frame_duration = edit_list_duration;
            if (index + 1 < nb_old)
                frame_duration = e_old[index + 1].timestamp - current->timestamp;
            else if (is_audio && last_media_end > last_media_start)
                frame_duration = last_media_end - last_media_start;
            int flags = current->flags;
            int64_t curr_cts = current->timestamp + msc->dts_shift;
            int64_t curr_ctts = 0;
            bool stop = false;

            if (tts_old && tts_index_old < tts_count_old) {
                curr_ctts = tts_old[tts_index_old].offset;
                nx_log(mov->fc, NX_LOG_TRACE,
                       "stts: %" PRId64 " ctts: %" PRId64 ", tts_index: %" PRId64
                       ", tts_count: %" PRId64 "\n",
                       curr_cts, curr_ctts, tts_index_old, tts_count_old);
                curr_cts += curr_ctts;
                tts_sample_old++;
                if (tts_sample_old == tts_old[tts_index_old].count) {
                    const KRMovTimeToSample *r = &tts_old[tts_index_old];
                    if (append_timing_entry(&msc->timing_entries, &msc->tts_count,
                                            &msc->tts_allocated_size,
                                            static_cast<unsigned>(r->count - tts_start),
                                            r->duration, r->offset) < 0) {
                        nx_log(mov->fc, NX_LOG_ERROR,
                               "Cannot add Time To Sample entry %" PRId64 " - {%" PRId64
                               ", %d}\n",
                               tts_index_old, r->count - tts_start, r->offset);
                        break;
                    }
                    tts_index_old++;
                    tts_sample_old = 0;
                    tts_start = 0;
                }
            }

            if (curr_cts < media_time || curr_cts >= media_time + edit_list_duration) {
                if (is_audio && !is_vorbis && curr_cts < media_time &&
                    curr_cts + frame_duration > media_time && first_non_zero_audio_edit > 0) {
                    const int64_t packet_skip_samples = media_time - curr_cts;
                    sti->skip_samples += static_cast<int>(packet_skip_samples);
                    edit_list_dts_counter -= packet_skip_samples;
                    if (!edit_started) {
                        edit_started = true;
                        if (num_discarded_begin > 0) {
                            fix_discarded_timestamps(sti->index_entries,
                                                     sti->nb_index_entries,
                                                     edit_list_dts_counter,
                                                     frame_duration_buffer,
                                                     num_discarded_begin);
                            nx_freep(&frame_duration_buffer);
                            num_discarded_begin = 0;
                        }
                    }
                    nx_log(mov->fc, NX_LOG_DEBUG,
                           "skip %d audio samples from curr_cts: %" PRId64 "\n",
                           static_cast<int>(packet_skip_samples), curr_cts);
                } else {
                    flags |= NX_INDEX_FLAG_DISCARD_FRAME;
                    nx_log(mov->fc, NX_LOG_DEBUG,
                           "drop a frame at curr_cts: %" PRId64 " @ %" PRId64 "\n", curr_cts,
                           index);
                    if (!edit_started) {
                        auto *buf = static_cast<int64_t *>(nx_realloc_array(
                            frame_duration_buffer, static_cast<size_t>(num_discarded_begin) + 1,
                            sizeof(int64_t)));
                        if (!buf) {
                            nx_log(mov->fc, NX_LOG_ERROR,
                                   "Cannot reallocate frame duration buffer\n");
                            break;
                        }
                        frame_duration_buffer = buf;
                        frame_duration_buffer[num_discarded_begin++] = frame_duration;
                        if (first_non_zero_audio_edit > 0 && !is_vorbis)
                            sti->skip_samples += static_cast<int>(frame_duration);
                    }
                }
            } else {
                const int64_t pts = edit_list_dts_counter + curr_ctts + msc->dts_shift;
                if (msc->min_corrected_pts < 0)
                    msc->min_corrected_pts = pts;
                else
                    msc->min_corrected_pts = std::min(msc->min_corrected_pts, pts);
                if (!edit_started) {
                    edit_started = true;
                    if (num_discarded_begin > 0) {
                        fix_discarded_timestamps(sti->index_entries, sti->nb_index_entries,
                                                 edit_list_dts_counter, frame_duration_buffer,
                                                 num_discarded_begin);
                        nx_freep(&frame_duration_buffer);
                        num_discarded_begin = 0;
                    }
                }
            }

            if (append_index_entry(st, current->pos, edit_list_dts_counter, current->size,
                                   current->min_distance, flags, limit) < 0) {
                // Out of budget or of memory: the edits from here on are
                // named as left out.
                if (!(static_cast<uint64_t>(sti->nb_index_entries) + 1 >= limit &&
                      limit < kMaxIndexEntries))
                    nx_log(mov->fc, NX_LOG_ERROR, "Cannot add index entry\n");
                walk.work = walk.budget + 1;
                break;
            }

            if (range_index < 0 || index != msc->index_ranges[range_index].end) {
                // One edit covers consecutive samples, so it opens one range at
                // most; the last slot stays for the terminator.
                if (range_index + 1 >= static_cast<int64_t>(msc->elst_count))
                    break;
                range_index++;
                msc->index_ranges[range_index].start = index;
            }
            msc->index_ranges[range_index].end = index + 1;

            if (edit_started)
                edit_list_dts_counter += frame_duration;

            if (curr_cts + frame_duration >= media_time + edit_list_duration &&
                ((flags & NX_INDEX_FLAG_KEYFRAME) || is_audio)) {
                if (msc->ctts_count) {
                    if (!is_audio && !found_keyframe_after_edit) {
                        found_keyframe_after_edit = true;
                        continue;
                    }
                    if (tts_sample_old != 0 && tts_old && tts_index_old < tts_count_old) {
                        const KRMovTimeToSample *r = &tts_old[tts_index_old];
                        if (append_timing_entry(&msc->timing_entries, &msc->tts_count,
                                                &msc->tts_allocated_size,
                                                static_cast<unsigned>(tts_sample_old - tts_start),
                                                r->duration, r->offset) < 0) {
                            nx_log(mov->fc, NX_LOG_ERROR,
                                   "Cannot add Time To Sample entry %" PRId64 " - {%" PRId64
                                   ", %d}\n",
                                   tts_index_old, tts_sample_old - tts_start, r->offset);
                            stop = true;
                        }
                    }
                }
                stop = true;
            }
            if (stop)
                break;
        }
        nx_freep(&frame_duration_buffer);
        num_discarded_begin = 0;
        if (interrupted_walk)
            break;
        if (walk.over()) {
            char why[200];
            snprintf(why, sizeof(why),
                     "stream %d: its edit list shows its samples more often than the file "
                     "holds: edits %u to %u are left out, with the samples they show",
                     st->index, edit_list_index + 1, msc->elst_count);
            nx_log(mov->fc, NX_LOG_WARNING, "%s.\n", why);
            kr_format_damage_lost(mov->fc, st->index, "%s", why);
            break;
        }
    }

    const uint64_t used = std::min(walk.work, walk.budget) + static_cast<uint64_t>(sti->nb_index_entries);
    if (used > own_budget)
        mov->edit_pool_spent += std::min(used - own_budget, pool_left);

    msc->min_corrected_pts -= empty_edits_sum_duration;
    if (par->codec_type == NXMEDIA_TYPE_VIDEO && msc->min_corrected_pts > 0) {
        nx_log(mov->fc, NX_LOG_DEBUG, "Offset DTS by %" PRId64 " to make first pts zero.\n",
               msc->min_corrected_pts);
        for (int i = 0; i < sti->nb_index_entries; i++)
            sti->index_entries[i].timestamp -= msc->min_corrected_pts;
    }
    msc->opus_edit_end = 0;
    if (opus_end && played_edits == 1 && !interrupted_walk && !walk.over() &&
        last_media_start < played_edit_end && played_edit_end < last_media_end)
        msc->opus_edit_end = edit_list_dts_entry_end;
    st->start_time = empty_edits_sum_duration;
    st->duration = std::min(st->duration, edit_list_dts_entry_end - start_dts);
    msc->start_pad = sti->skip_samples;

    if (!in_place) {
        nx_free(e_old);
        nx_free(tts_old);
    }
    nx_free(frame_duration_buffer);

    msc->index_ranges[range_index + 1].start = 0;
    msc->index_ranges[range_index + 1].end = 0;
    msc->current_index_range = msc->index_ranges;
    msc->current_index = msc->index_ranges[0].start;
    return interrupted_walk ? NXERROR_EXIT : 0;
}
