// Readers of the sample tables: stts, ctts, stsc, stsz/stz2, stco/co64,
// stss, stps, sdtp, sbgp, sgpd and elst. Every entry count is held to what
// the box itself can carry before anything is allocated, so a small file
// cannot ask for more memory than it could describe.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// The most entries of entry_size bytes that fit in the box after header
// bytes of fixed fields.
int64_t box_capacity(const KRMovBox &atom, int64_t header, int64_t entry_size)
{
    // A box shorter than its fixed fields yields 0 rather than a negative count, which matters
    // because callers cast the result to unsigned. With size 32, header 8 and 12-byte entries, 24
    // bytes are left and the answer is 2.
    const int64_t left = atom.size - header;
    return left > 0 ? left / entry_size : 0;
}

// A sample count times a duration, both 32-bit, held to INT64_MAX.
int64_t sat_product(uint32_t a, uint32_t b)
{
    // The product is formed in unsigned 64 bits, where two 32-bit factors cannot overflow, and is
    // clamped before the cast. The largest factors give nearly 2^64, which would turn negative as
    // int64_t.
    return static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(a) * b, static_cast<uint64_t>(INT64_MAX)));
}

// The stream and track a trak-only table belongs to; null (after the
// warning) outside a trak, or when there is no stream yet.
NXStream *trak_table(KRMovContext *c, const char *outside_msg, KRMovTrack **sc)
{
    // This return leaves *sc unset, so callers must test the returned stream before they touch
    // their track pointer.
    if (c->trak_index < 0) {
        nx_log(c->fc, NX_LOG_WARNING, "%s", outside_msg);
        return nullptr;
    }
    return kr_mov_last_stream(c, sc);
}

// True, after the warning, when the input ended inside the table.
} // namespace

// Fills the duration table while running two clocks over it: corrected_dts follows what the file
// says, with large values read as signed, and current_dts follows what is stored. Where the stored
// clock runs ahead, the entry's duration is shortened to bring it back. The totals for stream
// duration and frame rate come from the durations finally stored.
int kr_mov_read_stts(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "STTS outside TRAK\n", &sc);
    if (!st)
        return 0;

    nxio_r8(pb);
    nxio_rb24(pb);
    unsigned entries = nxio_rb32(pb);
    nx_log(c->fc, NX_LOG_TRACE, "track[%u].stts.entries = %u\n", c->fc->nb_streams - 1,
           entries);
    if (sc->stts_data)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated STTS atom\n");
    // A later table replaces the earlier one. The allocated size must go to zero with the pointer,
    // since both are handed to nx_fast_realloc in the loop.
    nx_freep(&sc->stts_data);
    sc->stts_count = 0;
    sc->stts_allocated_size = 0;
    // The raw count is judged before it is cut to the box, so a count this large fails the table
    // instead of being trimmed to what fits.
    if (entries >= 0x0FFFFFFFu) {
        nx_log(c->fc, NX_LOG_ERROR, "stts entry count %u is invalid\n", entries);
        return NXERROR_INVALIDDATA;
    }
    // The 8 header bytes are version and flags plus the count; an entry is two 32-bit numbers. A
    // box of 40 bytes therefore holds at most 4 entries, whatever it claims.
    entries = static_cast<unsigned>(std::min<int64_t>(entries, box_capacity(atom, 8, 8)));

    int64_t corrected_dts = 0, current_dts = 0, total_sample_count = 0;
    int64_t duration_total = 0;
    unsigned i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        // The first pass asks for the whole table or 1,048,576 entries, whichever is smaller.
        // Beyond that the request rises by one entry per pass, so a large claimed count costs
        // memory only as entries arrive.
        const unsigned min_entries = std::min(entries, std::max(i + 1, 1024u * 1024u));
        auto *stts = static_cast<KRMovStts *>(nx_fast_realloc(
            sc->stts_data, &sc->stts_allocated_size, min_entries * sizeof(*sc->stts_data)));
        if (!stts) {
            nx_freep(&sc->stts_data);
            sc->stts_count = 0;
            return NXERROR(ENOMEM);
        }
        // Inside the loop the count stands for the room requested, not the entries filled; it is
        // cut back to i after the loop.
        sc->stts_count = min_entries;
        sc->stts_data = stts;

        const unsigned sample_count = nxio_rb32(pb);
        unsigned sample_duration = nxio_rb32(pb);
        sc->stts_data[i].count = sample_count;
        sc->stts_data[i].duration = sample_duration;
        nx_log(c->fc, NX_LOG_TRACE, "sample_count=%u, sample_duration=%u\n", sample_count,
               sample_duration);

        // A duration above the limit is stored as 1, but if its top bit is set the reference clock
        // moves by the negative value. For 0xFFFFFFFF with count 3, corrected_dts drops by 3 while
        // current_dts rises by 3, a gap of 6 that later entries have to absorb.
        if (sample_duration > c->max_stts_delta) {
            const int32_t signed_duration = static_cast<int32_t>(sample_duration);
            nx_log(c->fc, NX_LOG_WARNING,
                   "Too large sample offset %u in stts entry %u with count %u in st:%d. "
                   "Clipping to 1.\n",
                   sample_duration, i, sample_count, st->index);
            sc->stts_data[i].duration = 1;
            corrected_dts = nx_sat_add64(corrected_dts,
                                    static_cast<int64_t>(sample_count) *
                                        (signed_duration < 0 ? signed_duration : 1));
        } else {
            corrected_dts =
                nx_sat_add64(corrected_dts, sat_product(sample_duration, sample_count));
        }
        // 32 by 32 bits fits in 64 unsigned bits; the sums saturate, as a
        // table of huge counts and durations must not wrap round.
        current_dts = nx_sat_add64(current_dts,
                                       sat_product(sc->stts_data[i].duration, sample_count));

        if (current_dts > corrected_dts) {
            // The gap is spread over this entry's samples, with max() guarding against a count of
            // 0. Continuing with a gap of 6, an entry of 3 samples of duration 10 gives a drift of
            // 2 and is stored as 8, which closes the gap. A remainder from the division stays in
            // the clocks for later entries.
            const int64_t drift =
                nx_sat_sub64(current_dts, corrected_dts) / std::max(sample_count, 1u);
            const uint64_t correction = sc->stts_data[i].duration > drift
                                            ? static_cast<uint64_t>(drift)
                                            : sc->stts_data[i].duration - 1;
            // The correction never exceeds the duration, a 32-bit value.
            current_dts = nx_sat_sub64(
                current_dts, sat_product(static_cast<uint32_t>(correction), sample_count));
            sc->stts_data[i].duration -= static_cast<unsigned>(correction);
        }

        // Summed apart from current_dts and after the correction, so the total matches the stored
        // table even when the clocks have been saturated.
        duration_total = nx_sat_add64(
            duration_total, sat_product(sc->stts_data[i].duration, sample_count));
        total_sample_count += sample_count;
    }
    sc->stts_count = i;

    // The frame-rate sums accumulate on the track, so both limits are tested by subtraction to
    // avoid overflowing in the test itself. A total that saturated at INT64_MAX is left out
    // entirely, as is a table whose sample count would push the int counter past INT_MAX.
    if (duration_total > 0 && duration_total < INT64_MAX &&
        sc->duration_for_fps <= INT64_MAX - duration_total &&
        total_sample_count <= INT_MAX - sc->nb_frames_for_fps) {
        sc->duration_for_fps += duration_total;
        sc->nb_frames_for_fps += static_cast<int>(total_sample_count);
    }

    // On truncation the entries already read stay in the track, but the frame count, the stream
    // duration and track_end are not updated.
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STTS atom\n"))
        return NXERROR_EOF;

    st->nb_frames = total_sample_count;
    const int64_t total = duration_total;
    // The table may shorten the stream's duration but not lengthen it, and a total of zero leaves
    // it alone.
    if (total && total < st->duration)
        st->duration = total;
    if (!total && sc->stts_count && st->codecpar->codec_type == NXMEDIA_TYPE_DATA) {
        nx_log(c->fc, NX_LOG_WARNING,
               "All samples in data stream index:id [%d:%d] have zero duration, stream set "
               "to be discarded by default. Override using NXStream->discard or -discard "
               "for korvid command.\n",
               st->index, sc->id);
        st->discard = NX_DISCARD_ALL;
    }
    sc->track_end = total;
    return 0;
}

// Called after the read loop and after the table's count is stored, so the caller can return an
// error while the entries read so far remain described correctly.
bool kr_mov_table_truncated(KRMovContext *c, NXIOContext *pb, const char *msg)
{
    if (!nxio_feof(pb))
        return false;
    nx_log(c->fc, NX_LOG_WARNING, "%s", msg);
    return true;
}

// Keeps the largest negative offset seen, as a positive shift: offsets of -2, -5 and 3 leave
// dts_shift at 5 if it started at 0. Positive offsets have no effect.
void kr_mov_update_dts_shift(KRMovContext *c, KRMovTrack *sc, int duration)
{
    if (duration < 0) {
        if (duration == INT_MIN) {
            nx_log(c->fc, NX_LOG_WARNING, "mov_update_dts_shift(): dts_shift set to %d\n",
                   INT_MAX);
            // Negating INT_MIN overflows an int, so it is moved to -INT_MAX first, and the shift
            // becomes INT_MAX.
            duration++;
        }
        sc->dts_shift = std::max(sc->dts_shift, -duration);
    }
}

// Fills the composition offset table and raises the track's dts_shift from its negative offsets.
// Entries without a positive count are dropped, so the stored table can be shorter than the one in
// the file.
int kr_mov_read_ctts(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "CTTS outside TRAK\n", &sc);
    if (!st)
        return 0;

    nxio_r8(pb);
    nxio_rb24(pb);
    const unsigned entries = nxio_rb32(pb);
    nx_log(c->fc, NX_LOG_TRACE, "track[%u].ctts.entries = %u\n", c->fc->nb_streams - 1,
           entries);
    // An empty table returns before the old one is freed, so an earlier table survives it.
    if (!entries)
        return 0;
    if (entries >= 0x1FFFFFFFu)
        return NXERROR_INVALIDDATA;
    // The capped figure goes into a separate variable because the loop still needs the declared
    // count for its dts shift test.
    const unsigned room =
        static_cast<unsigned>(std::min<int64_t>(entries, box_capacity(atom, 8, 8)));
    nx_freep(&sc->ctts_data);
    sc->ctts_allocated_size = 0;
    sc->ctts_count = 0;

    // Counts the entries kept, while i counts the entries read; skipped entries leave no holes.
    // The track's own count stays 0 until the loop ends, so a failed allocation leaves an empty
    // table on record.
    unsigned ctts_count = 0;
    unsigned i;
    for (i = 0; i < room && !nxio_feof(pb); i++) {
        const int count = static_cast<int>(nxio_rb32(pb));
        const int duration = static_cast<int>(nxio_rb32(pb));
        // The count is read as signed, so 0x80000000 and above come out negative and are dropped
        // along with zero.
        if (count <= 0) {
            nx_log(c->fc, NX_LOG_TRACE, "ignoring CTTS entry with count=%d duration=%d\n",
                   count, duration);
            continue;
        }
        if (!kr_mov_table_room(&sc->ctts_data, &sc->ctts_allocated_size, ctts_count + 1,
                               sizeof(*sc->ctts_data)))
            return NXERROR(ENOMEM);
        sc->ctts_data[ctts_count].count = static_cast<unsigned>(count);
        sc->ctts_data[ctts_count].offset = duration;
        ctts_count++;
        nx_log(c->fc, NX_LOG_TRACE, "count=%d, duration=%d\n", count, duration);
        // The last two declared entries do not influence the shift: of 5 entries, indexes 0 to 2
        // do. The test uses the declared count, so it does not move when the table is cut to the
        // box.
        if (i + 2 < entries)
            kr_mov_update_dts_shift(c, sc, duration);
    }
    sc->ctts_count = ctts_count;

    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted CTTS atom\n"))
        return NXERROR_EOF;
    nx_log(c->fc, NX_LOG_TRACE, "dts shift %d\n", sc->dts_shift);
    return 0;
}

// Loads the sample-to-chunk runs, then repairs them so that the first-chunk numbers rise strictly
// and counts and ids are at least 1.
int kr_mov_read_stsc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "STSC outside TRAK\n", &sc);
    if (!st)
        return 0;

    nxio_r8(pb);
    nxio_rb24(pb);
    const unsigned entries = nxio_rb32(pb);
    // A count larger than the box fails here instead of being trimmed. The product is taken in 64
    // bits so that a huge count cannot wrap round and pass.
    if (static_cast<uint64_t>(entries) * 12 + 4 > static_cast<uint64_t>(atom.size))
        return NXERROR_INVALIDDATA;
    nx_log(c->fc, NX_LOG_TRACE, "track[%u].stsc.entries = %u\n", c->fc->nb_streams - 1,
           entries);
    if (!entries)
        return 0;
    // Here the first table wins. That also means stsc_data is null below, which agrees with the
    // allocated size starting at 0.
    if (sc->stsc_data) {
        nx_log(c->fc, NX_LOG_WARNING, "Ignoring duplicated STSC atom\n");
        return 0;
    }
    unsigned allocated = 0;
    unsigned i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->stsc_data, &allocated, i + 1, sizeof(KRMovStsc))) {
            sc->stsc_count = i;
            return NXERROR(ENOMEM);
        }
        sc->stsc_data[i].first = static_cast<int>(nxio_rb32(pb));
        sc->stsc_data[i].count = static_cast<int>(nxio_rb32(pb));
        sc->stsc_data[i].id = static_cast<int>(nxio_rb32(pb));
    }
    sc->stsc_count = i;

    KRMovStsc *d = sc->stsc_data;
    // The walk goes backwards because a bad entry is rebuilt from its successor, which must
    // already be valid. First chunks 1, 9, 5, 12 become 1, 9, 11, 12: the 5 is not above 9, so it
    // is replaced by 12 - 1 and takes the count and id of the last run.
    for (int64_t k = static_cast<int64_t>(sc->stsc_count) - 1; k >= 0; k--) {
        // First-chunk numbers start at 1 and rise by at least one per entry, so entry k cannot
        // begin before chunk k + 1.
        const int64_t first_min = k + 1;
        const bool last = k + 1 >= static_cast<int64_t>(sc->stsc_count);
        if ((!last && d[k].first >= d[k + 1].first) || (k > 0 && d[k].first <= d[k - 1].first) ||
            d[k].first < first_min || d[k].count < 1 || d[k].id < 1) {
            nx_log(c->fc, NX_LOG_WARNING, "STSC entry %d is invalid (first=%d count=%d id=%d)\n",
                   static_cast<int>(k), d[k].first, d[k].count, d[k].id);
            if (last) {
                // A final run of zero samples is dropped rather than repaired, unless it is the
                // sole entry. As the count shrinks, the entry before it is then judged as the last
                // one.
                if (!d[k].count && sc->stsc_count != 1) {
                    sc->stsc_count--;
                    continue;
                }
                // The last entry has no successor to copy, so it is raised to its minimum and then
                // placed just after the entry before it. The sum is taken in 64 bits because that
                // neighbour, not yet checked, may hold INT_MAX.
                d[k].first = static_cast<int>(std::max<int64_t>(d[k].first, first_min));
                if (k > 0 && d[k].first <= d[k - 1].first)
                    d[k].first = static_cast<int>(
                        std::min<int64_t>(static_cast<int64_t>(d[k - 1].first) + 1, INT_MAX));
                d[k].count = std::max(d[k].count, 1);
                d[k].id = std::max(d[k].id, 1);
            } else {
                d[k].first = d[k + 1].first - 1;
                d[k].count = d[k + 1].count;
                d[k].id = d[k + 1].id;
            }
        }
    }

    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STSC atom\n"))
        return NXERROR_EOF;
    return 0;
}

// Samples of one constant size per byte of file that a table may claim.
constexpr uint64_t kStszSamplesPerByte = 64;

// Handles both size tables. A constant size is recorded on the track with a sample count and no
// array; otherwise the packed fields of 4, 8, 16 or 32 bits are unpacked into sample_sizes and
// added to data_size.
int kr_mov_read_stsz(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "STSZ outside TRAK\n", &sc);
    if (!st)
        return 0;

    nxio_r8(pb);
    nxio_rb24(pb);
    unsigned field_size, entries;
    if (atom.type == kr_mov_tag("stsz")) {
        const unsigned sample_size = nxio_rb32(pb);
        // The box's own value is kept here as read, while sample_size takes it only if nothing set
        // that field before.
        sc->stsz_sample_size = sample_size;
        if (!sc->sample_size)
            sc->sample_size = sample_size;
        field_size = 32;
        entries = nxio_rb32(pb);
        nx_log(c->fc, NX_LOG_TRACE, "sample_size = %u sample_count = %u\n", sc->sample_size,
               entries);
        sc->sample_count = entries;
        if (sample_size) {
            // One size for every sample: the count is worth only the data
            // the file can hold, each track's on its own (tracks may share
            // bytes, and one track's count must not cost another's). Old
            // QuickTime audio counts decoded samples of compressed data (up
            // to a few per byte), hence the margin.
            // A file followed as it is written is held where its index is
            // built, to what has been read, as a pipe is.
            const int64_t file_size = kr_mov_followed(c) ? -1 : nxio_size(pb);
            // With an unknown file size the count is left as declared. Otherwise a 1000-byte file
            // with 4-byte samples allows 1000 * 64 / 4 = 16000 samples, and a claim of 20000 is
            // cut to that.
            uint64_t room = UINT64_MAX;
            if (file_size >= 0)
                room = static_cast<uint64_t>(file_size) * kStszSamplesPerByte / sample_size;
            if (entries > room) {
                nx_log(c->fc, NX_LOG_WARNING,
                       "stsz of %u samples of %u bytes but only %" PRIu64 " fit in the file\n",
                       entries, sample_size, room);
                sc->sample_count = static_cast<unsigned>(room);
            }
            return 0;
        }
    } else {
        // The compact form has 24 reserved bits and an 8-bit field width where the other has a
        // 32-bit size, so the fixed part is 12 bytes in both.
        nxio_rb24(pb);
        field_size = static_cast<unsigned>(nxio_r8(pb));
        entries = nxio_rb32(pb);
        nx_log(c->fc, NX_LOG_TRACE, "sample_size = %u sample_count = %u\n", sc->sample_size,
               entries);
        if (field_size != 4 && field_size != 8 && field_size != 16 && field_size != 32) {
            nx_log(c->fc, NX_LOG_ERROR, "Invalid sample field size %u\n", field_size);
            return NXERROR_INVALIDDATA;
        }
    }
    if (!entries)
        return 0;
    // Keeps entries * field_size + 4 below from wrapping in 32 bits, which would make the byte
    // count too small for the loop that unpacks the fields.
    if (entries >= (UINT_MAX - 4) / field_size || entries >= 0x7FFFFDFBu / field_size)
        return NXERROR_INVALIDDATA;
    if (sc->sample_sizes)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated STSZ atom\n");
    nx_freep(&sc->sample_sizes);
    sc->sample_count = 0;

    // Adding 4 bits before the shift rounds up an odd number of 4-bit fields: 3 of them are 12
    // bits, and 16 >> 3 gives 2 bytes. For wider fields the extra bits vanish in the shift.
    const unsigned num_bytes = (entries * field_size + 4) >> 3;
    if (num_bytes > box_capacity(atom, 12, 1)) {
        // The table runs past its box: read as a truncated table.
        nx_log(c->fc, NX_LOG_WARNING, "STSZ atom truncated\n");
        return 0;
    }
    // The table's bytes are read before the sizes are allocated, in steps,
    // so a box claiming more than a pipe holds costs only what arrived.
    uint8_t *buf = nullptr;
    unsigned buf_allocated = 0;
    for (unsigned got = 0; got < num_bytes;) {
        const unsigned n = std::min(num_bytes - got, 1u << 16);
        if (!kr_mov_table_room(&buf, &buf_allocated, static_cast<size_t>(got) + n + 64, 1)) {
            nx_free(buf);
            return NXERROR(ENOMEM);
        }
        // A failed read counts as a missing table, not an error: the sample count was set to 0
        // above and no sizes have been allocated.
        if (krio_read_size(pb, buf + got, static_cast<int>(n)) < 0) {
            nx_free(buf);
            nx_log(c->fc, NX_LOG_WARNING, "STSZ atom truncated\n");
            return 0;
        }
        got += n;
    }
    memset(buf + num_bytes, 0, 64);
    sc->sample_sizes = static_cast<int *>(nx_malloc_array(entries, sizeof(int)));
    if (!sc->sample_sizes) {
        nx_free(buf);
        return NXERROR(ENOMEM);
    }

    uint64_t bitpos = 0;
    for (unsigned i = 0; i < entries; i++) {
        uint32_t v = 0;
        // Fields are taken from the highest bit down, so wide ones come out big-endian. With 4-bit
        // fields the byte 0x5A gives 5, then 10.
        for (unsigned b = 0; b < field_size; b++, bitpos++)
            v = (v << 1) | ((buf[bitpos >> 3] >> (7 - (bitpos & 7))) & 1);
        sc->sample_sizes[i] = static_cast<int>(v);
        if (sc->data_size > INT64_MAX - v) {
            nx_free(buf);
            nx_log(c->fc, NX_LOG_ERROR, "Sample size overflow in STSZ\n");
            return NXERROR_INVALIDDATA;
        }
        sc->data_size += v;
    }
    // Set after the last size is unpacked, so an overflow return above leaves the count at 0.
    sc->sample_count = entries;
    nx_free(buf);
    return 0;
}

// Loads chunk offsets as 64-bit values from either the 32-bit or the 64-bit form of the table; the
// box type decides the entry width.
int kr_mov_read_stco(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "STCO outside TRAK\n", &sc);
    if (!st)
        return 0;

    nxio_r8(pb);
    nxio_rb24(pb);
    const bool co64 = atom.type == kr_mov_tag("co64");
    unsigned entries = nxio_rb32(pb);
    entries = static_cast<unsigned>(
        std::min<int64_t>(entries, box_capacity(atom, 8, co64 ? 8 : 4)));
    if (!entries)
        return 0;
    if (sc->chunk_offsets) {
        nx_log(c->fc, NX_LOG_WARNING, "Ignoring duplicated STCO atom\n");
        return 0;
    }
    // Starting from 0 is right because a track that already has offsets returned above, so the
    // pointer is null here.
    unsigned allocated = 0;
    unsigned i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->chunk_offsets, &allocated, i + 1, sizeof(int64_t))) {
            sc->chunk_count = i;
            return NXERROR(ENOMEM);
        }
        if (co64) {
            const int64_t off = static_cast<int64_t>(nxio_rb64(pb));
            // An offset above INT64_MAX is stored as 0 instead of being skipped, so later offsets
            // keep their chunk numbers.
            if (off < 0) {
                nx_log(c->fc, NX_LOG_WARNING, "Impossible chunk_offset\n");
                sc->chunk_offsets[i] = 0;
            } else {
                sc->chunk_offsets[i] = off;
            }
        } else {
            sc->chunk_offsets[i] = nxio_rb32(pb);
        }
    }
    sc->chunk_count = i;
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STCO atom\n"))
        return NXERROR_EOF;
    return 0;
}

int kr_mov_read_stss(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "STSS outside TRAK\n", &sc);
    if (!st)
        return 0;

    nxio_r8(pb);
    nxio_rb24(pb);
    unsigned entries = nxio_rb32(pb);
    nx_log(c->fc, NX_LOG_TRACE, "keyframe_count = %u\n", entries);
    // A table present but empty differs from no table: it sets keyframe_absent, and a video stream
    // with no parsing mode yet is switched to header parsing. An earlier keyframe list is not
    // freed on this path.
    if (!entries) {
        sc->keyframe_absent = 1;
        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO && !kr_sti(st)->need_parsing)
            kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_HEADERS);
        return 0;
    }
    if (sc->keyframes)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated STSS atom\n");
    if (entries >= 0x3FFFFFFFu)
        return NXERROR_INVALIDDATA;
    nx_freep(&sc->keyframes);
    sc->keyframe_count = 0;
    entries = static_cast<unsigned>(std::min<int64_t>(entries, box_capacity(atom, 8, 4)));
    unsigned allocated = 0;
    unsigned i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->keyframes, &allocated, i + 1, sizeof(int))) {
            sc->keyframe_count = i;
            return NXERROR(ENOMEM);
        }
        sc->keyframes[i] = static_cast<int>(nxio_rb32(pb));
    }
    sc->keyframe_count = i;
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STSS atom\n"))
        return NXERROR_EOF;
    return 0;
}

int kr_mov_read_stps(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = trak_table(c, "STPS outside TRAK\n", &sc);
    if (!st)
        return 0;

    // One 32-bit read covers the version byte and the three flag bytes.
    nxio_rb32(pb);
    unsigned entries = nxio_rb32(pb);
    if (sc->stps_data)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated STPS atom\n");
    nx_freep(&sc->stps_data);
    sc->stps_count = 0;
    entries = static_cast<unsigned>(std::min<int64_t>(entries, box_capacity(atom, 8, 4)));
    unsigned allocated = 0;
    unsigned i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->stps_data, &allocated, i + 1, sizeof(unsigned))) {
            sc->stps_count = i;
            return NXERROR(ENOMEM);
        }
        sc->stps_data[i] = nxio_rb32(pb);
    }
    sc->stps_count = i;
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STPS atom\n"))
        return NXERROR_EOF;
    return 0;
}

int kr_mov_read_sdtp(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    nxio_r8(pb);
    nxio_rb24(pb);
    // This box carries no count: one byte per sample follows the version and flags, so a box of
    // 104 bytes describes 100 samples.
    const int64_t entries = atom.size - 4;
    nx_log(c->fc, NX_LOG_TRACE, "track[%u].sdtp.entries = %" PRId64 "\n",
           c->fc->nb_streams - 1, entries);
    if (sc->sdtp_data)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated SDTP atom\n");
    nx_freep(&sc->sdtp_data);
    sc->sdtp_count = 0;
    // The old table is gone by now, so a box of invalid size or one with no entries leaves the
    // track without any. The upper bound keeps the count within sdtp_count's unsigned range.
    if (entries < 0 || entries > UINT_MAX)
        return NXERROR(ERANGE);
    if (!entries)
        return 0;
    unsigned allocated = 0;
    int64_t i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->sdtp_data, &allocated, static_cast<size_t>(i) + 1, 1)) {
            sc->sdtp_count = static_cast<unsigned>(i);
            return NXERROR(ENOMEM);
        }
        sc->sdtp_data[i] = static_cast<uint8_t>(nxio_r8(pb));
    }
    // Input that ends early is not an error here; the count covers the bytes that arrived.
    sc->sdtp_count = static_cast<unsigned>(i);
    return 0;
}

int kr_mov_read_sbgp(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    // Read little-endian, unlike the numbers around it, because it is compared with kr_mov_tag
    // values.
    const uint32_t grouping_type = nxio_rl32(pb);

    // The pointers select which group on the track is filled, so one loop serves both grouping
    // types.
    KRMovSbgp **table;
    unsigned *table_count;
    const char *name;
    if (grouping_type == kr_mov_tag("rap ")) {
        table = &sc->rap_group;
        table_count = &sc->rap_group_count;
        name = "rap ";
    } else if (grouping_type == kr_mov_tag("sync")) {
        table = &sc->sync_group;
        table_count = &sc->sync_group_count;
        name = "sync";
    } else {
        return 0;
    }
    // Version 1 has one more 32-bit field before the count, which is why the fixed part is 16
    // bytes there and 12 otherwise.
    if (version == 1)
        nxio_rb32(pb);
    unsigned entries = nxio_rb32(pb);
    if (!entries)
        return 0;
    if (*table)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated SBGP %s atom\n", name);
    nx_freep(table);
    *table_count = 0;
    entries = static_cast<unsigned>(
        std::min<int64_t>(entries, box_capacity(atom, version == 1 ? 16 : 12, 8)));
    unsigned allocated = 0;
    unsigned i;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(table, &allocated, i + 1, sizeof(KRMovSbgp))) {
            *table_count = i;
            return NXERROR(ENOMEM);
        }
        (*table)[i].count = nxio_rb32(pb);
        (*table)[i].index = nxio_rb32(pb);
    }
    *table_count = i;
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted SBGP atom\n"))
        return NXERROR_EOF;
    return 0;
}

// Keeps one byte per sync group description, the NAL unit type, and skips the rest of the
// description. Other grouping types return before the track's table is touched.
int kr_mov_read_sgpd(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    const uint32_t grouping_type = nxio_rl32(pb);
    if (grouping_type != kr_mov_tag("sync"))
        return 0;
    uint32_t default_length = 0;
    // Version and flags, grouping type and entry count make 12 bytes; the optional fields below
    // bring it to 16 for version 1 and 20 from version 2.
    int64_t header = 12;
    if (version >= 1) {
        default_length = nxio_rb32(pb);
        header += 4;
    }
    if (version >= 2) {
        nxio_rb32(pb);
        header += 4;
    }
    const uint32_t entry_count = nxio_rb32(pb);
    nx_freep(&sc->sgpd_sync);
    sc->sgpd_sync_count = 0;
    // Every entry takes at least one byte of the box.
    if (entry_count > box_capacity(atom, header, 1)) {
        nx_log(c->fc, NX_LOG_WARNING, "reached eof, corrupted SGPD atom\n");
        return NXERROR_EOF;
    }
    unsigned allocated = 0;
    uint32_t i;
    for (i = 0; i < entry_count && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->sgpd_sync, &allocated, i + 1, 1))
            return NXERROR(ENOMEM);
        sc->sgpd_sync[i] = 0;
        // The count rises with the array and the slot is zeroed first, so a return in mid-table
        // leaves no unset entry counted.
        sc->sgpd_sync_count = i + 1;
        uint32_t description_length = default_length;
        // A default length of 0 means that each entry states its own length just before its data.
        if (version >= 1 && default_length == 0)
            description_length = nxio_rb32(pb);
        if (grouping_type == kr_mov_tag("sync")) {
            const uint8_t nal_unit_type = static_cast<uint8_t>(nxio_r8(pb) & 0x3F);
            sc->sgpd_sync[i] = nal_unit_type;
            // The type byte is part of the description, so a length of 3 leaves 2 bytes to skip.
            // The test for zero stops the unsigned length from wrapping.
            description_length = description_length ? description_length - 1 : 0;
        }
        nxio_skip(pb, description_length);
    }
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted SGPD atom\n"))
        return NXERROR_EOF;
    return 0;
}

// Loads the edit list, with 64-bit or 32-bit times depending on the version. A size mismatch or a
// media time below -1 is fatal in strict mode alone, while a negative duration is refused in
// either case.
int kr_mov_read_elst(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st || c->ignore_editlist)
        return 0;

    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    unsigned edit_count = nxio_rb32(pb);
    // Version 1 entries are 8 + 8 + 4 bytes, the others 4 + 4 + 4.
    const int64_t elst_entry_size = version == 1 ? 20 : 12;
    if (atom.size != static_cast<int64_t>(edit_count) * elst_entry_size + 8) {
        if (c->fc->strict_std_compliance >= NX_COMPLIANCE_STRICT) {
            nx_log(c->fc, NX_LOG_ERROR,
                   "Invalid edit list entry_count: %d for elst atom of size: %" PRId64
                   " bytes.\n",
                   edit_count, atom.size + 8);
            return NXERROR_INVALIDDATA;
        }
        // Outside strict mode the box size overrules the declared count. A version 0 box of 35
        // bytes has 27 after the header, so 2 entries are read and the 3 spare bytes cause the
        // warning.
        edit_count = static_cast<unsigned>(box_capacity(atom, 8, elst_entry_size));
        if (edit_count * elst_entry_size != atom.size - 8)
            nx_log(c->fc, NX_LOG_WARNING, "ELST atom of %" PRId64 " bytes, bigger than %d "
                   "entries.\n", atom.size, edit_count);
    }
    if (!edit_count)
        return 0;
    if (sc->elst_data)
        nx_log(c->fc, NX_LOG_WARNING, "Duplicated ELST atom\n");
    nx_freep(&sc->elst_data);
    sc->elst_count = 0;
    unsigned allocated = 0;
    nx_log(c->fc, NX_LOG_TRACE, "track[%u].edit_count = %i\n", c->fc->nb_streams - 1,
           edit_count);

    int64_t left = atom.size - 8;
    unsigned i;
    for (i = 0; i < edit_count && left > 0 && !nxio_feof(pb); i++) {
        if (!kr_mov_table_room(&sc->elst_data, &allocated, i + 1, sizeof(KRMovElst)))
            return NXERROR(ENOMEM);
        sc->elst_count = i + 1;
        KRMovElst *e = &sc->elst_data[i];
        if (version == 1) {
            e->duration = static_cast<int64_t>(nxio_rb64(pb));
            e->time = static_cast<int64_t>(nxio_rb64(pb));
            left -= 16;
        } else {
            e->duration = nxio_rb32(pb);
            // The cast to int32_t keeps the sign, so 0xFFFFFFFF becomes -1, a value the strict
            // check below accepts. The duration above stays unsigned and cannot be negative in
            // this version.
            e->time = static_cast<int32_t>(nxio_rb32(pb));
            left -= 8;
        }
        // The rate is 16.16 fixed point: 0x00010000 is 1.0 and 0x00018000 is 1.5.
        e->rate = static_cast<float>(nxio_rb32(pb) / 65536.0);
        left -= 4;
        nx_log(c->fc, NX_LOG_TRACE, "duration=%" PRId64 " time=%" PRId64 " rate=%f\n",
               e->duration, e->time, static_cast<double>(e->rate));
        if (e->time < -1 && c->fc->strict_std_compliance >= NX_COMPLIANCE_STRICT) {
            nx_log(c->fc, NX_LOG_ERROR,
                   "Track %d, edit %d: Invalid edit list media time=%" PRId64 "\n",
                   c->fc->nb_streams - 1, i, e->time);
            return NXERROR_INVALIDDATA;
        }
        if (e->duration < 0) {
            nx_log(c->fc, NX_LOG_ERROR,
                   "Track %d, edit %d: Invalid edit list duration=%" PRId64 "\n",
                   c->fc->nb_streams - 1, i, e->duration);
            return NXERROR_INVALIDDATA;
        }
    }
    sc->elst_count = i;
    return 0;
}
