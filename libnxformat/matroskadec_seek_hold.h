// What a Matroska seek through input read in one pass keeps of the bytes
// it reads ahead, so that it can come back to the Cluster of the key frame
// it starts at; and what it says when that lies farther back.
#pragma once

#include <cstdint>

struct KRMatroskaDemuxContext;
struct NXStream;

// The most bytes kept from that Cluster on (option seek_hold).
int64_t kr_matroska_seek_hold(const KRMatroskaDemuxContext *matroska);
// Whether the read-ahead may stop with the entry found (index >= 0): a
// block of st just read (still queued), or the Cluster being read, lies
// after the point, so no key frame still to come is at or before it. Reading on to the next key frame would keep a
// whole GOP (or the file, of one key frame) for nothing.
bool kr_matroska_seek_read_past(KRMatroskaDemuxContext *matroska, const NXStream *st, int index,
                                int64_t timestamp);
// Where the hold kept for the seek falls back to rather than lapse, as the
// read-ahead goes on (here: the Cluster being read, or the element): the
// earliest place a key frame still to come may land at, after the hold's
// start. A landing within the hold's bytes is then reached, however far
// back the hold first started.
void kr_matroska_seek_hold_fallback(KRMatroskaDemuxContext *matroska, int64_t here);
// The key frame at key_ts (its Cluster at key_pos) where the seek to
// timestamp starts is no longer held from `from`, where the seek reads
// from (key_pos, or an earlier Cluster whose sound may play at key_ts):
// names it, how far back that is, and what to do, and returns the error
// the seek fails with.
int kr_matroska_seek_unreached(KRMatroskaDemuxContext *matroska, const NXStream *st, int64_t key_ts,
                               int64_t key_pos, int64_t from, int64_t timestamp);
