// The per-stream seek index: sorted entries of known packet positions and
// timestamps, searched by timestamp and halved when it outgrows its budget;
// and seeking: the demuxer's own seek first, then a bisection over the file
// with the demuxer's timestamp reader, or a scan from the last indexed
// position.
#include "libnxformat/seek.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/index_runs.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek_unreached.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

// At 24 bytes each, 178956969 entries take 4294967256 bytes, which still fits the unsigned int
// that kr_add_index_entry uses for the allocated size.
constexpr int MAX_INDEX_ENTRIES = 178956969; // 24-byte entries stay addressable in 32 bits
constexpr int MAX_ENTRY_SIZE = 0x3FFFFFFF;

// What a search notes on the way: nothing (the plain search, once per
// entry added to an index, costs what it did), the entries it walks, and
// the timestamps it compares too.
enum class Noting { kNothing, kLooks, kCompares };

// The index search.
template <Noting kNote>
int search_index(const KRIndexEntry *entries, int nb_entries, int64_t wanted, int flags,
                 KRIndexSearch *how)
{
    const KRIndexRuns *runs = nullptr;
    if constexpr (kNote != Noting::kNothing) {
        // The runs are used only when they were built over exactly as many entries as are searched
        // now; otherwise their jumps could miss entries added since, and the search walks instead.
        if (how->runs && how->runs->scanned == nb_entries)
            runs = how->runs;
        // These outputs are reset for each search, while `looked` is added to, so a caller can
        // total it over several searches.
        how->has_below = how->has_above = how->compared_equal = false;
    }
    [[maybe_unused]] uint64_t looked = 0;
    // Notes each timestamp the search compares with the wanted one.
    auto compared = [&](int64_t ts) {
        if constexpr (kNote == Noting::kCompares) {
            if (ts < wanted) {
                if (!how->has_below || ts > how->below)
                    how->below = ts;
                how->has_below = true;
            } else if (ts > wanted) {
                if (!how->has_above || ts < how->above)
                    how->above = ts;
                how->has_above = true;
            } else {
                how->compared_equal = true;
            }
        }
    };
    auto walked = [&] {
        if constexpr (kNote != Noting::kNothing)
            looked++;
    };
    // Both bounds are exclusive: entries up to a are at or before the wanted time, entries from b
    // on are at or after it. A wanted time later than the last entry sets a to nb_entries - 1 and
    // skips the loop below after a single comparison.
    int a = -1, b = nb_entries;
    if (b) {
        compared(entries[b - 1].timestamp);
        if (entries[b - 1].timestamp < wanted)
            a = b - 1;
    }
    // The walks go a few entries as they always did, the runs taking
    // over where they go on: an index of usual shape costs what it did.
    constexpr int kWalk = 16;
    // Where no entry is kept from the middle to the end of the range, the
    // end moves down by one a round: [known_from, b) is what a walk found
    // discarded, so that a later walk that gets there is at b at once,
    // and not walked again every round.
    int known_from = INT_MAX;
    // With timestamps 10, 20, 30 and 25 wanted, a = -1 and b = 3; the middle 1 (20) moves a to 1,
    // then 2 (30) moves b to 2, and the loop ends with the two neighbours. With 20 wanted, the
    // first round sets both a and b to 1.
    while (b - a > 1) {
        const int middle = (a + b) >> 1;
        int m = middle;
        bool at_end = false;
        // Discarded entries are stepped over, up to the end of the range.
        auto reached_end = [&] {
            compared(entries[b].timestamp);
            at_end = true;
            // The walk stops at the last entry, so b is below nb_entries whenever this runs and
            // entries[b] can be read. Returning b itself when its timestamp is not below the
            // wanted one would leave the range as it was and the loop would not end; b - 1 shrinks
            // it by at least one.
            return entries[b].timestamp >= wanted ? b - 1 : b;
        };
        int budget = kWalk;
        // The last entry ends the walk even when it is discarded, so m stays a valid index.
        while ((entries[m].flags & NX_INDEX_FLAG_DISCARD_FRAME) && m < b && m < nb_entries - 1) {
            if (m >= known_from) {
                m = reached_end();
                break;
            }
            // The first 16 steps are walked and the next one asks the runs. Without runs the
            // budget is not touched and the walk goes on to its end.
            if (runs && !budget--) {
                // The run lookup knows nothing of the current range, so its answer is cut to b and
                // to the last entry, the same two stops the walk has.
                const int stop =
                    std::min({kr_index_runs_kept_from(runs, m, &looked), b, nb_entries - 1});
                m = stop == b ? reached_end() : stop;
                break;
            }
            m++;
            walked();
            if (m == b) {
                m = reached_end();
                break;
            }
        }
        const int64_t ts = entries[m].timestamp;
        compared(ts);
        const int end = b;
        // An equal timestamp passes both tests and puts a and b on the same entry, which ends the
        // loop with one answer for either direction.
        if (ts >= wanted)
            b = m;
        if (ts <= wanted)
            a = m;
        if (at_end)
            known_from = std::min(known_from, middle);
        // Moved to one before it, the end keeps what was found discarded
        // before it; moved to an entry kept, nothing is known before it.
        if (b != end && !(at_end && b == end - 1))
            known_from = INT_MAX;
    }
    const bool backward = flags & NXSEEK_FLAG_BACKWARD;
    // Backward takes the last entry at or before the wanted time, forward the first at or after
    // it. Either can lie just outside the array, as -1 or nb_entries, and the check at the end
    // turns that into -1.
    int m = backward ? a : b;
    if (!(flags & NXSEEK_FLAG_ANY)) {
        int budget = kWalk;
        // Without NXSEEK_FLAG_ANY the answer must be a key frame, so the search goes on in its own
        // direction and does not turn round: a backward search with no key frame before it fails
        // even if one follows.
        while (m >= 0 && m < nb_entries && !(entries[m].flags & NX_INDEX_FLAG_KEYFRAME)) {
            if (runs && !budget--) {
                m = backward ? kr_index_runs_key_at_or_before(runs, m, &looked)
                             : kr_index_runs_key_at_or_after(runs, m, &looked);
                break;
            }
            m += backward ? -1 : 1;
            walked();
        }
    }
    if constexpr (kNote != Noting::kNothing)
        how->looked += looked;
    if (m == nb_entries || m < 0)
        return -1;
    return m;
}

} // namespace

int kr_index_search_timestamp_with(const KRIndexEntry *entries, int nb_entries, int64_t wanted,
                                   int flags, KRIndexSearch *how)
{
    // The choice is made once here, so the comparisons inside the loop carry no run-time test.
    // `how` must not be null on this path.
    return how->note_compares
               ? search_index<Noting::kCompares>(entries, nb_entries, wanted, flags, how)
               : search_index<Noting::kLooks>(entries, nb_entries, wanted, flags, how);
}

int kr_index_search_timestamp(const KRIndexEntry *entries, int nb_entries, int64_t wanted,
                              int flags)
{
    // A null `how` is fine here: every use of it is compiled out for kNothing.
    return search_index<Noting::kNothing>(entries, nb_entries, wanted, flags, nullptr);
}

// Keeps the array strictly ascending by timestamp, which the binary search relies on. A later
// timestamp is appended, one in between is inserted, and one already present has its entry
// overwritten. Returns the entry's index, or a negative value with the entries left as they were.
int kr_add_index_entry(KRIndexEntry **index_entries, int *nb_index_entries,
                       unsigned int *index_entries_allocated_size, int64_t pos,
                       int64_t timestamp, int size, int distance, int flags)
{
    if (*nb_index_entries + 1 > MAX_INDEX_ENTRIES)
        return -1;
    if (timestamp == NX_NOPTS_VALUE || size < 0 || size > MAX_ENTRY_SIZE)
        return NXERROR(EINVAL);
    // Relative timestamps lose their base before anything is compared, so the index holds plain
    // values only.
    if (kr_is_relative(timestamp))
        timestamp -= KR_RELATIVE_TS_BASE;

    // The index grows by a quarter at a time: an index that a reader
    // fills entry by entry (one per key frame) is copied a few times over,
    // not once per sixteenth of its size.
    const size_t need = (static_cast<size_t>(*nb_index_entries) + 1) * sizeof(KRIndexEntry);
    KRIndexEntry *entries = *index_entries;
    // With 100 entries of 24 bytes in a full 2400-byte block, the next one needs 2424 bytes and
    // 3000 are asked for. If the larger request fails, the bare need is tried before giving up,
    // and the caller's pointer changes only once a request has succeeded.
    if (need > *index_entries_allocated_size) {
        const size_t grown = static_cast<size_t>(*index_entries_allocated_size) +
                             *index_entries_allocated_size / 4;
        entries = static_cast<KRIndexEntry *>(
            nx_fast_realloc(*index_entries, index_entries_allocated_size, std::max(need, grown)));
        if (!entries && grown > need)
            entries = static_cast<KRIndexEntry *>(
                nx_fast_realloc(*index_entries, index_entries_allocated_size, need));
        if (!entries)
            return -1;
        *index_entries = entries;
    }

    // An entry later than the last, as a reader reading on adds them,
    // goes at the end without a search.
    const int nb = *nb_index_entries;
    // NXSEEK_FLAG_ANY makes the search consider entries that are not key frames too; otherwise the
    // place found could be a later key frame and the order would break.
    int index = nb && entries[nb - 1].timestamp >= timestamp
                    ? kr_index_search_timestamp(entries, nb, timestamp, NXSEEK_FLAG_ANY)
                    : -1;
    KRIndexEntry *ie;
    if (index < 0) {
        index = (*nb_index_entries)++;
        ie = &entries[index];
        nx_assert0(index == 0 || ie[-1].timestamp < timestamp);
    } else {
        ie = &entries[index];
        if (ie->timestamp != timestamp) {
            // The entry found must be later than the new one, since the new one goes in front of
            // it; anything else would break the order, so the add is refused.
            if (ie->timestamp <= timestamp)
                return -1;
            // Adding 30 to 10, 20, 40 finds index 2, moves the one entry from there up to 3 and
            // leaves slot 2 free. The room for it was secured above, before `ie` was taken, so the
            // pointer stays good.
            memmove(entries + index + 1, entries + index,
                    sizeof(KRIndexEntry) * static_cast<size_t>(*nb_index_entries - index));
            (*nb_index_entries)++;
        } else if (ie->pos == pos && distance < ie->min_distance) {
            // The same packet reported again keeps the larger of the two distances. At another
            // position the new distance replaces the old one.
            distance = ie->min_distance;
        }
    }
    ie->pos = pos;
    ie->timestamp = timestamp;
    ie->min_distance = distance;
    ie->size = static_cast<unsigned>(size);
    // The mask keeps the key-frame and discard bits and drops the rest.
    ie->flags = static_cast<unsigned>(flags) & 3;
    return index;
}

int nx_add_index_entry(NXStream *st, int64_t pos, int64_t timestamp, int size, int distance,
                       int flags)
{
    KRStreamInternal *sti = kr_sti(st);
    // Entries are stored on the unwrapped timeline, so timestamps that start again from a low
    // value do not upset the ascending order.
    timestamp = kr_unwrap_timestamp(st, timestamp);
    return kr_add_index_entry(&sti->index_entries, &sti->nb_index_entries,
                              &sti->index_entries_allocated_size, pos, timestamp, size, distance,
                              flags);
}

int nx_index_search_timestamp(NXStream *st, int64_t wanted, int flags)
{
    KRStreamInternal *sti = kr_sti(st);
    return kr_index_search_timestamp(sti->index_entries, sti->nb_index_entries, wanted, flags);
}

int nx_index_get_entries_count(const NXStream *st)
{
    return kr_sti(st)->nb_index_entries;
}

// The pointer returned leads into the stream's own array. Adding an entry may move or shift that
// array and kr_reduce_index rewrites it, so don't hold the pointer across either.
const KRIndexEntry *nx_index_get_entry(NXStream *st, int idx)
{
    KRStreamInternal *sti = kr_sti(st);
    if (idx < 0 || idx >= sti->nb_index_entries)
        return nullptr;
    return &sti->index_entries[idx];
}

const KRIndexEntry *nx_index_get_entry_from_timestamp(NXStream *st, int64_t wanted, int flags)
{
    // A failed search gives -1, which the range check in nx_index_get_entry turns into null.
    return nx_index_get_entry(st, nx_index_search_timestamp(st, wanted, flags));
}

void kr_reduce_index(NXFormatContext *s, int stream_index)
{
    KRStreamInternal *sti = kr_sti(s->streams[stream_index]);
    // max_index_size is in bytes, so the limit on entries is that divided by the entry size.
    const unsigned max_entries = s->max_index_size / sizeof(KRIndexEntry);
    if (static_cast<unsigned>(sti->nb_index_entries) >= max_entries) {
        int i;
        // Five entries become three: 0, 2 and 4 are copied to 0, 1 and 2. The source is never
        // behind the destination, so nothing is overwritten before it is read. The order holds and
        // the memory stays allocated for later adds.
        for (i = 0; 2 * i < sti->nb_index_entries; i++)
            sti->index_entries[i] = sti->index_entries[2 * i];
        sti->nb_index_entries = i;
    }
}

// Seeking ------------------------------------------------------------------

namespace {

constexpr NXRational MICROSECONDS = {1, 1000000};

// A demuxer timestamp read, brought onto the stream's unwrapped timeline.
int64_t read_timestamp(NXFormatContext *s, int stream_index, int64_t *ppos, int64_t pos_limit,
                       KRReadTimestampFn read_ts)
{
    int64_t ts = read_ts(s, stream_index, ppos, pos_limit);
    // Unwrapping needs a stream to take its state from, so with a negative index the reader's
    // value is passed on as it is.
    if (stream_index >= 0)
        ts = kr_unwrap_timestamp(s->streams[stream_index], ts);
    return ts;
}

// Where the target falls between two known (position, timestamp) points,
// pulled back by the expected key-frame distance. Worked in 128 bits so that
// no pair of timestamps can overflow it; the result is clamped to int64.
int64_t interpolate_position(int64_t target_ts, int64_t ts_min, int64_t ts_max, int64_t pos_min,
                             int64_t pos_max, int64_t pos_limit)
{
    // With times 0 to 100, positions 1000 to 5000, a limit of 4800 and a target of 50, this gives
    // 50 * 4000 / 100 = 2000, plus 1000, less the 200 between pos_max and the limit: 2800. The
    // division needs ts_max above ts_min, which kr_gen_search provides by returning early when the
    // target is not strictly between them.
    const __int128 num = (static_cast<__int128>(target_ts) - ts_min) *
                         (static_cast<__int128>(pos_max) - pos_min);
    const __int128 den = static_cast<__int128>(ts_max) - ts_min;
    __int128 q = num / den;
    const __int128 r = num % den;
    // Nearest, halfway away from zero (num and den are positive here).
    if (2 * (r < 0 ? -r : r) >= den)
        q += (num < 0) ? -1 : 1;
    __int128 pos = q + pos_min - (static_cast<__int128>(pos_max) - pos_limit);
    if (pos > INT64_MAX)
        pos = INT64_MAX;
    if (pos < INT64_MIN)
        pos = INT64_MIN;
    return static_cast<int64_t>(pos);
}

int seek_frame_byte(NXFormatContext *s, int64_t pos)
{
    // With a data offset of 100 and a size of 1000, a request for 20 goes to 100 and one for 5000
    // to 999. If the file ends before the data offset, the offset wins.
    const int64_t pos_min = kr_fci(s)->data_offset;
    const int64_t size = nxio_size(s->pb);
    if (pos < pos_min)
        pos = pos_min;
    // With the size unknown there is no end to clamp to.
    else if (size > 0 && pos > size - 1)
        pos = NXMAX(size - 1, pos_min);
    nxio_seek(s->pb, pos, SEEK_SET);
    s->io_repositioned = 1;
    return 0;
}

int reposition(NXFormatContext *s, NXStream *st, const KRIndexEntry *ie)
{
    const int64_t ret = nxio_seek(s->pb, ie->pos, SEEK_SET);
    if (ret < 0)
        return static_cast<int>(ret);
    s->io_repositioned = 1;
    // The entry's timestamp becomes the current dts of every stream, so a caller that also flushes
    // must do it first: the flush resets cur_dts.
    kr_update_cur_dts(s, st, ie->timestamp);
    return 0;
}

int seek_frame_generic(NXFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    KRFormatContextInternal *fci = kr_fci(s);
    NXStream *st = s->streams[stream_index];
    KRStreamInternal *sti = kr_sti(st);

    int index = nx_index_search_timestamp(st, timestamp, flags);
    // The scan below only reads forward from the last entry, so it could not find anything for a
    // target before the first.
    if (index < 0 && sti->nb_index_entries && timestamp < sti->index_entries[0].timestamp)
        return -1;

    // A hit on the last entry is not final either: the file may hold a closer key frame beyond it
    // that has not been indexed yet.
    if (index < 0 || index == sti->nb_index_entries - 1) {
        // Read on from the last known position until the stream passes the
        // target; reading fills the index on the way.
        if (sti->nb_index_entries) {
            const int ret = reposition(s, st, &sti->index_entries[sti->nb_index_entries - 1]);
            if (ret < 0)
                return ret;
        } else {
            const int64_t ret = nxio_seek(s->pb, fci->data_offset, SEEK_SET);
            if (ret < 0)
                return static_cast<int>(ret);
            s->io_repositioned = 1;
        }
        // A packet of our own: the read path uses the context's spare
        // packets for its own work.
        NXPacket *pkt = nx_packet_create();
        if (!pkt)
            return NXERROR(ENOMEM);
        int nonkey = 0;
        for (;;) {
            int status;
            do {
                status = nx_read_frame(s, pkt);
            } while (status == NXERROR(EAGAIN));
            if (status < 0)
                break;
            // The scan ends at the first key packet of this stream past the target. Packets of
            // other streams are read and dropped without being counted.
            if (pkt->stream_index == stream_index && pkt->dts > timestamp) {
                if (pkt->flags & NX_PKT_FLAG_KEY) {
                    nx_packet_clear(pkt);
                    break;
                }
                // The counter is tested before it is raised, so the scan gives up at the 1002nd
                // packet past the target that is not a key frame. CD graphics streams are exempt
                // from this limit.
                if (nonkey++ > 1000 && st->codecpar->codec_id != NX_CODEC_ID_CDGRAPHICS) {
                    nx_log(s, NX_LOG_ERROR,
                           "seek_frame_generic failed as this stream seems to contain no "
                           "keyframes after the target timestamp, %d non keyframes found\n",
                           nonkey);
                    nx_packet_clear(pkt);
                    break;
                }
            }
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        // The search is repeated because reading may have added entries. A scan ended by an error
        // or the end of the file still uses whatever it indexed.
        index = nx_index_search_timestamp(st, timestamp, flags);
    }
    if (index < 0)
        return -1;

    // This drops the packets and parser state the scan left behind, which belong to positions
    // other than the one sought.
    kr_read_frame_flush(s);
    // The demuxer's own seek gets another try now that the scan may have filled the index; if it
    // is missing or fails, the entry's position is used directly.
    if (s->iformat->read_seek && s->iformat->read_seek(s, stream_index, timestamp, flags) >= 0)
        return 0;
    return reposition(s, st, &sti->index_entries[index]);
}

// Tries the ways of seeking in turn: by byte when asked, then the demuxer's own seek, then
// bisection, then the index scan. Only a failed read_seek falls through to the next; bisection and
// the scan return their result as it is.
int seek_frame_internal(NXFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    // With this flag `timestamp` holds a byte position, and the stream index is not looked at.
    if (flags & NXSEEK_FLAG_BYTE) {
        if (s->iformat->flags & NXFMT_NO_BYTE_SEEK)
            return -1;
        kr_read_frame_flush(s);
        return seek_frame_byte(s, timestamp);
    }

    if (stream_index < 0) {
        stream_index = nx_find_default_stream_index(s);
        if (stream_index < 0)
            return -1;
        const NXStream *st = s->streams[stream_index];
        // Microseconds become ticks of the default stream: 2000000 with a time base of 1/90000
        // gives 2000000 * 90000 / 1000000 = 180000.
        timestamp = nx_rescale(timestamp, st->time_base.den,
                               1000000 * static_cast<int64_t>(st->time_base.num));
    } else if (static_cast<unsigned>(stream_index) >= s->nb_streams) {
        return NXERROR(EINVAL);
    }

    if (s->iformat->read_seek) {
        kr_read_frame_flush(s);
        // The mark is cleared first, so that what is read after the call can only come from this
        // attempt.
        kr_format_seek_unreached_clear(s);
        const int ret = s->iformat->read_seek(s, stream_index, timestamp, flags);
        if (ret >= 0)
            return 0;
        // Input read in one pass that cannot come back to the start: no
        // other way of seeking can either.
        if (nx_format_seek_unreached(s))
            return ret;
    }
    if (s->iformat->read_timestamp && !(s->iformat->flags & NXFMT_NOBINSEARCH)) {
        kr_read_frame_flush(s);
        return kr_seek_frame_binary(s, stream_index, timestamp, flags);
    }
    if (!(s->iformat->flags & NXFMT_NOGENSEARCH)) {
        kr_read_frame_flush(s);
        return seek_frame_generic(s, stream_index, timestamp, flags);
    }
    return -1;
}

} // namespace

void kr_update_cur_dts(NXFormatContext *s, NXStream *ref_st, int64_t timestamp)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        // A timestamp of 500 in a 1/1000 reference base becomes 500 * 90000 / 1000 = 45000 for a
        // stream in 1/90000. The casts make each product 64 bits wide.
        kr_sti(st)->cur_dts =
            nx_rescale(timestamp,
                       static_cast<int64_t>(st->time_base.den) * ref_st->time_base.num,
                       static_cast<int64_t>(st->time_base.num) * ref_st->time_base.den);
    }
}

// Must come before kr_update_cur_dts, not after it, since cur_dts is reset here as well. The index
// is left alone.
void kr_read_frame_flush(NXFormatContext *s)
{
    kr_flush_packet_queues(s);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        KRStreamInternal *sti = kr_sti(s->streams[i]);
        // A parser may hold part of a frame from the old position, which must not be joined to
        // bytes from the new one.
        if (sti->parser) {
            nx_parser_close(sti->parser);
            sti->parser = nullptr;
        }
        sti->last_IP_pts = NX_NOPTS_VALUE;
        sti->last_dts_for_order_check = NX_NOPTS_VALUE;
        // A stream whose first dts is still unknown starts again on the relative timeline; one
        // that has it is left without a current dts until a seek or a packet supplies it.
        sti->cur_dts = sti->first_dts == NX_NOPTS_VALUE ? KR_RELATIVE_TS_BASE : NX_NOPTS_VALUE;
        sti->probe_packets = s->max_probe_packets;
        for (int64_t &pts : sti->pts_buffer)
            pts = NX_NOPTS_VALUE;
        sti->skip_samples = 0;
    }
}

int nx_format_flush(NXFormatContext *s)
{
    kr_read_frame_flush(s);
    return 0;
}

// Rounding the bounds inward keeps the new window within the one asked for: from microseconds to
// milliseconds, 1500 to 2500 becomes 2 to 2, where rounding outward would have let in 1 and 3.
void kr_rescale_interval(NXRational tb_in, NXRational tb_out, int64_t *min_ts, int64_t *ts,
                         int64_t *max_ts)
{
    *ts = nx_rescale_q_rnd(*ts, tb_in, tb_out, NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
    *min_ts = nx_rescale_q_rnd(*min_ts, tb_in, tb_out, NX_ROUND_UP | NX_ROUND_PASS_MINMAX);
    *max_ts = nx_rescale_q_rnd(*max_ts, tb_in, tb_out, NX_ROUND_DOWN | NX_ROUND_PASS_MINMAX);
}

// Finds the last timestamp in two stages: ever larger steps back from the end until the reader
// finds a timestamp, then packet by packet forward until there are no more.
int kr_find_last_ts(NXFormatContext *s, int stream_index, int64_t *ts, int64_t *pos,
                    KRReadTimestampFn read_ts)
{
    const int64_t filesize = nxio_size(s->pb);
    int64_t step = 1024;
    int64_t pos_max = filesize - 1;
    int64_t limit, ts_max;
    // For 10000 bytes the first try starts at 9999 - 1024 = 8975 with a limit of 9999. If it finds
    // nothing and the reader leaves the position alone, the next starts 2048 bytes further back,
    // at 6927, with a limit of 8975.
    do {
        limit = pos_max;
        pos_max = NXMAX(0, pos_max - step);
        ts_max = read_timestamp(s, stream_index, &pos_max, limit, read_ts);
        step += step;
    } while (ts_max == NX_NOPTS_VALUE && 2 * limit > step);
    if (ts_max == NX_NOPTS_VALUE)
        return -1;

    for (;;) {
        int64_t tmp_pos = pos_max + 1;
        const int64_t tmp_ts = read_timestamp(s, stream_index, &tmp_pos, INT64_MAX, read_ts);
        if (tmp_ts == NX_NOPTS_VALUE)
            break;
        // The reader must move past the last packet found, or this loop would not end.
        nx_assert0(tmp_pos > pos_max);
        ts_max = tmp_ts;
        pos_max = tmp_pos;
        if (tmp_pos >= filesize)
            break;
    }
    if (ts)
        *ts = ts_max;
    if (pos)
        *pos = pos_max;
    return 0;
}

// Narrows two known points around the target until no start position is left between them. pos_max
// is the packet known to follow the target, and pos_limit the last start position still worth
// trying. An unknown timestamp at either end is read from the file first.
int64_t kr_gen_search(NXFormatContext *s, int stream_index, int64_t target_ts, int64_t pos_min,
                      int64_t pos_max, int64_t pos_limit, int64_t ts_min, int64_t ts_max,
                      int flags, int64_t *ts_ret, KRReadTimestampFn read_ts)
{
    char b1[32], b2[32], b3[32], b4[32];
    nx_log(s, NX_LOG_TRACE, "gen_seek: %d %s\n", stream_index, kr_ts_text(b1, target_ts));

    if (ts_min == NX_NOPTS_VALUE) {
        pos_min = kr_fci(s)->data_offset;
        ts_min = read_timestamp(s, stream_index, &pos_min, INT64_MAX, read_ts);
        if (ts_min == NX_NOPTS_VALUE)
            return -1;
    }
    // A target at or before the first timestamp, or at or after the last, gets that end of the
    // range whatever direction was asked for.
    if (ts_min >= target_ts) {
        *ts_ret = ts_min;
        return pos_min;
    }

    if (ts_max == NX_NOPTS_VALUE) {
        const int ret = kr_find_last_ts(s, stream_index, &ts_max, &pos_max, read_ts);
        if (ret < 0)
            return ret;
        pos_limit = pos_max;
    }
    if (ts_max <= target_ts) {
        *ts_ret = ts_max;
        return pos_max;
    }

    int no_change = 0;
    while (pos_min < pos_limit) {
        nx_log(s, NX_LOG_TRACE, "pos_min=0x%" PRIx64 " pos_max=0x%" PRIx64 " dts_min=%s dts_max=%s\n",
               pos_min, pos_max, kr_ts_text(b1, ts_min), kr_ts_text(b2, ts_max));
        nx_assert0(pos_limit <= pos_max);

        int64_t pos;
        // Interpolation comes first. When a read lands on pos_max again, the next guess is the
        // midpoint, and after a second such read the one just after pos_min, so an uneven file
        // cannot hold the search to tiny steps from above.
        if (no_change == 0)
            pos = interpolate_position(target_ts, ts_min, ts_max, pos_min, pos_max, pos_limit);
        else if (no_change == 1)
            pos = pos_min + (pos_limit - pos_min) / 2; // the midpoint without overflow
        else
            pos = pos_min;
        // Each start lies above pos_min and no higher than pos_limit, so every round takes
        // something off the range.
        if (pos <= pos_min)
            pos = pos_min + 1;
        else if (pos > pos_limit)
            pos = pos_limit;
        // The reader moves `pos` to the packet it finds, and the start is needed to lower the
        // limit.
        const int64_t start_pos = pos;

        const int64_t ts = read_timestamp(s, stream_index, &pos, INT64_MAX, read_ts);
        if (pos == pos_max)
            no_change++;
        else
            no_change = 0;
        nx_log(s, NX_LOG_TRACE,
               "%" PRId64 " %" PRId64 " %" PRId64 " / %s %s %s target:%s limit:%" PRId64
               " start:%" PRId64 " noc:%d\n",
               pos_min, pos, pos_max, kr_ts_text(b1, ts_min), kr_ts_text(b2, ts),
               kr_ts_text(b3, ts_max), kr_ts_text(b4, target_ts), pos_limit, start_pos,
               no_change);
        if (ts == NX_NOPTS_VALUE) {
            nx_log(s, NX_LOG_ERROR, "read_timestamp() failed in the middle\n");
            return -1;
        }
        // Take points 0 (time 0) and 1000 (time 100) and a target of 50. The start is 500; if the
        // reader finds a packet at 520 with time 52, that becomes pos_max, and pos_limit drops to
        // 499, since starts from 500 to 520 would find the same packet. The next guess is 500 - 21
        // = 479.
        if (target_ts <= ts) {
            pos_limit = start_pos - 1;
            pos_max = pos;
            ts_max = ts;
        }
        // On an exact match both ends move to this packet, and as pos_limit is now below the
        // start, the search ends.
        if (target_ts >= ts) {
            pos_min = pos;
            ts_min = ts;
        }
    }

    const bool backward = flags & NXSEEK_FLAG_BACKWARD;
    *ts_ret = backward ? ts_min : ts_max;
    return backward ? pos_min : pos_max;
}

int kr_seek_frame_binary(NXFormatContext *s, int stream_index, int64_t target_ts, int flags)
{
    char buf[32];
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return -1;
    nx_log(s, NX_LOG_TRACE, "read_seek: %d %s\n", stream_index, kr_ts_text(buf, target_ts));

    NXStream *st = s->streams[stream_index];
    KRStreamInternal *sti = kr_sti(st);
    // NX_NOPTS_VALUE tells kr_gen_search that an end is unknown and must be read from the file.
    // The index entries below can supply either end and spare those reads.
    int64_t ts_min = NX_NOPTS_VALUE, ts_max = NX_NOPTS_VALUE;
    int64_t pos_min = 0, pos_max = 0, pos_limit = -1;

    if (sti->nb_index_entries) {
        int index = kr_index_search_timestamp(sti->index_entries, sti->nb_index_entries,
                                              target_ts, flags | NXSEEK_FLAG_BACKWARD);
        index = NXMAX(index, 0);
        const KRIndexEntry *e = &sti->index_entries[index];
        // Index 0 may lie after the target, and then it is no lower bound. It is still taken when
        // its distance reaches back to position 0, and kr_gen_search then returns it at once.
        if (e->timestamp <= target_ts || e->pos == e->min_distance) {
            pos_min = e->pos;
            ts_min = e->timestamp;
            nx_log(s, NX_LOG_TRACE, "using cached pos_min=0x%" PRIx64 " dts_min=%s\n", pos_min,
                   kr_ts_text(buf, ts_min));
        }
        index = kr_index_search_timestamp(sti->index_entries, sti->nb_index_entries, target_ts,
                                          flags & ~NXSEEK_FLAG_BACKWARD);
        nx_assert0(index < sti->nb_index_entries);
        if (index >= 0) {
            e = &sti->index_entries[index];
            pos_max = e->pos;
            ts_max = e->timestamp;
            // No start within min_distance before the entry needs trying: with position 5000 and
            // distance 200 the limit is 4800.
            pos_limit = pos_max - e->min_distance;
            nx_log(s, NX_LOG_TRACE,
                   "using cached pos_max=0x%" PRIx64 " pos_limit=0x%" PRIx64 " dts_max=%s\n",
                   pos_max, pos_limit, kr_ts_text(buf, ts_max));
        }
    }

    int64_t ts = NX_NOPTS_VALUE;
    const int64_t pos = kr_gen_search(s, stream_index, target_ts, pos_min, pos_max, pos_limit,
                                      ts_min, ts_max, flags, &ts, s->iformat->read_timestamp);
    if (pos < 0)
        return -1;
    const int64_t ret = nxio_seek(s->pb, pos, SEEK_SET);
    if (ret < 0)
        return static_cast<int>(ret);
    s->io_repositioned = 1;
    // The flush comes before the dts update because it clears cur_dts, and after the byte seek so
    // that an error there returns earlier.
    kr_read_frame_flush(s);
    kr_update_cur_dts(s, st, ts);
    return 0;
}

int nx_seek_frame(NXFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    // The direction becomes an open window: backward to 900 allows anything up to 900, forward
    // anything from 900 on. nx_format_seek_file calls back here only when read_seek2 is absent, so
    // the two cannot call each other without end.
    if (s->iformat->read_seek2 && !s->iformat->read_seek) {
        int64_t min_ts = INT64_MIN, max_ts = INT64_MAX;
        if (flags & NXSEEK_FLAG_BACKWARD)
            max_ts = timestamp;
        else
            min_ts = timestamp;
        return nx_format_seek_file(s, stream_index, min_ts, timestamp, max_ts,
                                   flags & ~NXSEEK_FLAG_BACKWARD);
    }
    const int ret = seek_frame_internal(s, stream_index, timestamp, flags);
    if (ret >= 0)
        return kr_queue_stream_pictures(s);
    return ret;
}

int nx_format_seek_file(NXFormatContext *s, int stream_index, int64_t min_ts, int64_t ts,
                        int64_t max_ts, int flags)
{
    if (min_ts > ts || max_ts < ts)
        return -1;
    if (stream_index < -1 || stream_index >= static_cast<int>(s->nb_streams))
        return NXERROR(EINVAL);

    if (s->seek2any > 0)
        flags |= NXSEEK_FLAG_ANY;
    // The window already says which side of the target is allowed, so the caller's direction flag
    // is dropped.
    flags &= ~NXSEEK_FLAG_BACKWARD;

    if (s->iformat->read_seek2) {
        kr_read_frame_flush(s);
        // With a single stream the choice is clear, so the demuxer gets that stream's own ticks.
        // With several, it gets -1 and microseconds.
        if (stream_index == -1 && s->nb_streams == 1) {
            kr_rescale_interval(MICROSECONDS, s->streams[0]->time_base, &min_ts, &ts, &max_ts);
            stream_index = 0;
        }
        int ret = s->iformat->read_seek2(s, stream_index, min_ts, ts, max_ts, flags);
        if (ret >= 0)
            ret = kr_queue_stream_pictures(s);
        return ret;
    }

    // Without a ranged seek: seek toward the nearer bound, and when that
    // fails, land on the far bound and come back toward the target.
    const int dir = static_cast<uint64_t>(ts) - static_cast<uint64_t>(min_ts) >
                            static_cast<uint64_t>(max_ts) - static_cast<uint64_t>(ts)
                        ? NXSEEK_FLAG_BACKWARD
                        : 0;
    // For a window of 0 to 100 and a target of 80 there is more room below (80 against 20), so the
    // first try is backward from 80. If it fails, the next goes backward from 100, and the last
    // forward from 80. The distances are unsigned, so bounds at the int64 extremes do not
    // overflow.
    int ret = nx_seek_frame(s, stream_index, ts, flags | dir);
    if (ret < 0 && ts != min_ts && max_ts != ts) {
        ret = nx_seek_frame(s, stream_index, dir ? max_ts : min_ts, flags | dir);
        if (ret >= 0)
            ret = nx_seek_frame(s, stream_index, ts, flags | (dir ^ NXSEEK_FLAG_BACKWARD));
    }
    return ret;
}

void kr_configure_buffers_for_index(NXFormatContext *s, int64_t time_tolerance)
{
    nx_assert0(time_tolerance >= 0);
    const char *proto = s->url ? nxio_find_protocol_name(s->url) : nullptr;
    if (!proto) {
        nx_log(s, NX_LOG_INFO,
               "Protocol name not provided, cannot determine if input is local or a network "
               "protocol, buffers and access patterns cannot be configured optimally without "
               "knowing the protocol\n");
    } else if (!strcmp(proto, "file") || !strcmp(proto, "pipe") || !strcmp(proto, "cache")) {
        // Local inputs keep their buffers as they are. An unknown protocol only logs the message
        // and goes on like a network one.
        return;
    }
    if (!s->pb)
        return;

    constexpr int64_t FAR = 1 << 23; // farther apart than this is not worth buffering
    int64_t skip = 0, max_distance = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXStream *st1 = s->streams[i];
        const KRStreamInternal *sti1 = kr_sti(st1);
        for (unsigned j = 0; j < s->nb_streams; j++) {
            if (i == j)
                continue;
            const NXStream *st2 = s->streams[j];
            const KRStreamInternal *sti2 = kr_sti(st2);
            // i2 is not reset for each entry of the first stream: both indexes ascend in time, so
            // an entry too early for one is too early for the next, and each pair of streams takes
            // a single pass.
            int i2 = 0;
            for (int i1 = 0; i1 < sti1->nb_index_entries; i1++) {
                const KRIndexEntry *e1 = &sti1->index_entries[i1];
                const int64_t e1_us = nx_rescale_q(e1->timestamp, st1->time_base, MICROSECONDS);
                if (e1->size < FAR)
                    skip = NXMAX(skip, static_cast<int64_t>(e1->size));
                for (; i2 < sti2->nb_index_entries; i2++) {
                    const KRIndexEntry *e2 = &sti2->index_entries[i2];
                    const int64_t e2_us =
                        nx_rescale_q(e2->timestamp, st2->time_base, MICROSECONDS);
                    // Looks for the first entry at least the tolerance later. With e1 at 2000000
                    // and a tolerance of 500000, one at 2400000 is passed over and one at 2600000
                    // is used; positions 1000000 and 1300000 then give a distance of 300000.
                    if (e2_us < e1_us ||
                        static_cast<uint64_t>(e2_us) - static_cast<uint64_t>(e1_us) <
                            static_cast<uint64_t>(time_tolerance))
                        continue;
                    const int64_t distance = e1->pos > e2->pos ? e1->pos - e2->pos
                                                               : e2->pos - e1->pos;
                    if (distance >= 0 && distance < FAR)
                        max_distance = NXMAX(max_distance, distance);
                    break;
                }
            }
        }
    }

    NXIOContext *pb = s->pb;
    // The buffer is to hold twice the largest distance. Distances stay below FAR, so the doubled
    // value fits an int.
    if (pb->buffer_size < 2 * max_distance) {
        nx_log(s, NX_LOG_VERBOSE, "Reconfiguring buffers to size %" PRId64 "\n",
               2 * max_distance);
        if (krio_grow_buffer(pb, static_cast<int>(2 * max_distance)) < 0) {
            nx_log(s, NX_LOG_ERROR, "Realloc buffer fail.\n");
            return;
        }
        pb->short_seek_threshold =
            static_cast<int>(NXMAX(static_cast<int64_t>(pb->short_seek_threshold), max_distance));
    }
    // The threshold is only ever raised, here to the largest entry size below FAR, even when the
    // buffer was already big enough.
    pb->short_seek_threshold =
        static_cast<int>(NXMAX(static_cast<int64_t>(pb->short_seek_threshold), skip));
}
