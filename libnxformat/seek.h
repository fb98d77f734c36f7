// The per-stream seek index.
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
int nx_index_search_timestamp(NXStream *st, int64_t wanted, int flags);
int nx_index_get_entries_count(const NXStream *st);
const KRIndexEntry *nx_index_get_entry(NXStream *st, int idx);
const KRIndexEntry *nx_index_get_entry_from_timestamp(NXStream *st, int64_t wanted, int flags);
void kr_reduce_index(NXFormatContext *s, int stream_index);
