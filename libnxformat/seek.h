// The per-stream seek index and seeking.
#pragma once

#include <cstdint>

#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"

#define NX_INDEX_FLAG_KEYFRAME 0x0001
#define NX_INDEX_FLAG_DISCARD_FRAME 0x0002

#define NXSEEK_FLAG_BACKWARD 1
#define NXSEEK_FLAG_BYTE     2
#define NXSEEK_FLAG_ANY      4

int nx_add_index_entry(NXStream *st, int64_t pos, int64_t timestamp, int size, int distance,
                       int flags);
int kr_add_index_entry(KRIndexEntry **index_entries, int *nb_index_entries,
                       unsigned int *index_entries_allocated_size, int64_t pos,
                       int64_t timestamp, int size, int distance, int flags);
int kr_index_search_timestamp(const KRIndexEntry *entries, int nb_entries, int64_t wanted,
                              int flags);

struct KRIndexRuns;

// How a search goes and what it found on the way.
struct KRIndexSearch {
    // In: the runs of the index searched (they describe all its entries),
    // so that the steps to a kept and to a key entry are not walked; or null.
    const KRIndexRuns *runs;
    // Added to: the entries the search walked past, and the runs it looked
    // at (the binary search's few steps are not counted).
    uint64_t looked;
    // In: whether to note what follows.
    bool note_compares;
    // Out: the nearest timestamps the search compared below and above the
    // one wanted, and whether one was equal to it. Any time strictly
    // between the two (with none equal) is compared as the wanted one was,
    // so the search for it gives the same entry.
    bool has_below, has_above, compared_equal;
    int64_t below, above;
};

// kr_index_search_timestamp, the same answer whatever `how` holds.
int kr_index_search_timestamp_with(const KRIndexEntry *entries, int nb_entries, int64_t wanted,
                                   int flags, KRIndexSearch *how);
int nx_index_search_timestamp(NXStream *st, int64_t wanted, int flags);
int nx_index_get_entries_count(const NXStream *st);
const KRIndexEntry *nx_index_get_entry(NXStream *st, int idx);
const KRIndexEntry *nx_index_get_entry_from_timestamp(NXStream *st, int64_t wanted, int flags);
void kr_reduce_index(NXFormatContext *s, int stream_index);

// A demuxer's timestamp reader: moves *pos to the packet whose timestamp it
// returns, or returns no timestamp.
typedef int64_t (*KRReadTimestampFn)(NXFormatContext *s, int stream_index, int64_t *pos,
                                     int64_t pos_limit);

// Sets every stream's cur_dts to timestamp, given in ref_st's time base.
void kr_update_cur_dts(NXFormatContext *s, NXStream *ref_st, int64_t timestamp);
// Sizes the byte buffer for interleaved reading of an indexed input.
void kr_configure_buffers_for_index(NXFormatContext *s, int64_t time_tolerance);

// Seeking: 0 or positive on success, negative on failure (position then
// undefined). A negative stream index takes the timestamp in microseconds.
int nx_seek_frame(NXFormatContext *s, int stream_index, int64_t timestamp, int flags);
int nx_format_seek_file(NXFormatContext *s, int stream_index, int64_t min_ts, int64_t ts,
                        int64_t max_ts, int flags);
int kr_seek_frame_binary(NXFormatContext *s, int stream_index, int64_t target_ts, int flags);
// A byte position near target_ts (its timestamp in *ts_ret), or negative.
int64_t kr_gen_search(NXFormatContext *s, int stream_index, int64_t target_ts, int64_t pos_min,
                      int64_t pos_max, int64_t pos_limit, int64_t ts_min, int64_t ts_max,
                      int flags, int64_t *ts_ret, KRReadTimestampFn read_timestamp);
int kr_find_last_ts(NXFormatContext *s, int stream_index, int64_t *ts, int64_t *pos,
                    KRReadTimestampFn read_timestamp);

// Drops queued packets and parser and timestamp state after a seek.
void kr_read_frame_flush(NXFormatContext *s);
int nx_format_flush(NXFormatContext *s);

// Target to nearest, minimum up, maximum down; extreme values pass.
void kr_rescale_interval(NXRational tb_in, NXRational tb_out, int64_t *min_ts, int64_t *ts,
                         int64_t *max_ts);
