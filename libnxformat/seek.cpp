// The per-stream seek index: sorted entries of known packet positions and
// timestamps, searched by timestamp and halved when it outgrows its budget.
#include "libnxformat/seek.h"

#include <cstring>

#include "libnxformat/demux.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

constexpr int MAX_INDEX_ENTRIES = 178956969; // 24-byte entries stay addressable in 32 bits
constexpr int MAX_ENTRY_SIZE = 0x3FFFFFFF;

} // namespace

int kr_index_search_timestamp(const KRIndexEntry *entries, int nb_entries, int64_t wanted,
                              int flags)
{
    int a = -1, b = nb_entries;
    if (b && entries[b - 1].timestamp < wanted)
        a = b - 1;
    while (b - a > 1) {
        int m = (a + b) >> 1;
        while ((entries[m].flags & NX_INDEX_FLAG_DISCARD_FRAME) && m < b && m < nb_entries - 1) {
            m++;
            if (m == b && entries[m].timestamp >= wanted) {
                m = b - 1;
                break;
            }
        }
        int64_t ts = entries[m].timestamp;
        if (ts >= wanted)
            b = m;
        if (ts <= wanted)
            a = m;
    }
    int m = (flags & NXSEEK_FLAG_BACKWARD) ? a : b;
    if (!(flags & NXSEEK_FLAG_ANY))
        while (m >= 0 && m < nb_entries && !(entries[m].flags & NX_INDEX_FLAG_KEYFRAME))
            m += (flags & NXSEEK_FLAG_BACKWARD) ? -1 : 1;
    if (m == nb_entries || m < 0)
        return -1;
    return m;
}

int kr_add_index_entry(KRIndexEntry **index_entries, int *nb_index_entries,
                       unsigned int *index_entries_allocated_size, int64_t pos,
                       int64_t timestamp, int size, int distance, int flags)
{
    if (*nb_index_entries + 1 > MAX_INDEX_ENTRIES)
        return -1;
    if (timestamp == NX_NOPTS_VALUE || size < 0 || size > MAX_ENTRY_SIZE)
        return NXERROR(EINVAL);
    if (kr_is_relative(timestamp))
        timestamp -= KR_RELATIVE_TS_BASE;

    auto *entries = static_cast<KRIndexEntry *>(
        nx_fast_realloc(*index_entries, index_entries_allocated_size,
                        (static_cast<size_t>(*nb_index_entries) + 1) * sizeof(KRIndexEntry)));
    if (!entries)
        return -1;
    *index_entries = entries;

    int index = kr_index_search_timestamp(entries, *nb_index_entries, timestamp, NXSEEK_FLAG_ANY);
    KRIndexEntry *ie;
    if (index < 0) {
        index = (*nb_index_entries)++;
        ie = &entries[index];
        nx_assert0(index == 0 || ie[-1].timestamp < timestamp);
    } else {
        ie = &entries[index];
        if (ie->timestamp != timestamp) {
            if (ie->timestamp <= timestamp)
                return -1;
            memmove(entries + index + 1, entries + index,
                    sizeof(KRIndexEntry) * static_cast<size_t>(*nb_index_entries - index));
            (*nb_index_entries)++;
        } else if (ie->pos == pos && distance < ie->min_distance) {
            distance = ie->min_distance;
        }
    }
    ie->pos = pos;
    ie->timestamp = timestamp;
    ie->min_distance = distance;
    ie->size = size;
    ie->flags = flags;
    return index;
}

int nx_add_index_entry(NXStream *st, int64_t pos, int64_t timestamp, int size, int distance,
                       int flags)
{
    KRStreamInternal *sti = kr_sti(st);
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

const KRIndexEntry *nx_index_get_entry(NXStream *st, int idx)
{
    KRStreamInternal *sti = kr_sti(st);
    if (idx < 0 || idx >= sti->nb_index_entries)
        return nullptr;
    return &sti->index_entries[idx];
}

const KRIndexEntry *nx_index_get_entry_from_timestamp(NXStream *st, int64_t wanted, int flags)
{
    return nx_index_get_entry(st, nx_index_search_timestamp(st, wanted, flags));
}

void kr_reduce_index(NXFormatContext *s, int stream_index)
{
    KRStreamInternal *sti = kr_sti(s->streams[stream_index]);
    const unsigned max_entries = s->max_index_size / sizeof(KRIndexEntry);
    if (static_cast<unsigned>(sti->nb_index_entries) >= max_entries) {
        int i;
        for (i = 0; 2 * i < sti->nb_index_entries; i++)
            sti->index_entries[i] = sti->index_entries[2 * i];
        sti->nb_index_entries = i;
    }
}
