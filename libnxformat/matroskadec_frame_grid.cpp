// A writer that wraps the 16-bit relative time of a block lying farther
// from its Cluster's Timestamp than the range reaches does so to video
// blocks as to audio ones (matroskamux at a fine TimestampScale: a B-frame
// shown before the picture that opens its Cluster by more than the range
// reads as later by a multiple of it). Pictures do not run end to end as
// audio blocks do (they are read out of presentation order), but where a
// track states a DefaultDuration its frames lie on a grid: a whole number
// of frame durations from one another, across a seek or a lost block too,
// where a run of audio blocks has nothing to start from. A block whose
// stated time lies off the grid that the track's blocks keep, and that one
// multiple of the range alone puts on it within room for reordered
// pictures of the Cluster's run, is read there. The grid is trusted once
// two blocks in a row lay on it; a block off it that no multiple places
// starts it again there, so that a track whose frames are not evenly
// spaced is read as stated. A block that opens its Cluster at the
// Cluster's Timestamp is never moved, and it alone anchors the grid where
// it lies: a grid found from other blocks only (after a seek or a loss
// before any such block) may run through wrapped ones, which read later
// than they lie, so it moves a block earlier only. Where the run of audio
// blocks places a block off the trusted grid (after a lost block, a
// multiple of a fine range can come within a frame of the run's next
// place), the grid's place is taken.
#include "libnxformat/matroskadec_frame_grid.h"

#include <algorithm>
#include <cmath>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"

namespace {

constexpr int64_t REL_TIME_RANGE = 65536;
// How far, in frames, a block may lie from the run it is read in (a
// picture shown before pictures decoded before it, or after them).
constexpr int ROOM_FRAMES = 8;
// Multiples of the range tried at most (a TimestampScale of a few ns).
constexpr int64_t MAX_TRIES = 1024;
// The shortest frame, in ticks, the grid is kept for: the range spans at
// most 64 such frames (where it spans more, a block lies within it of its
// Cluster's Timestamp unless the Cluster runs long, 65 s at the ordinary
// millisecond: the grid is left alone, and costs nothing), and a frame is
// long enough for the ticks to tell the grid (16 of them at least).
constexpr uint64_t MIN_STEP = REL_TIME_RANGE / 64;

// A frame's duration in the Segment's ticks; 0 where the grid does not
// apply (no DefaultDuration, a track or late scale the Segment's ticks do
// not give, or a frame shorter than MIN_STEP).
inline __attribute__((always_inline)) double frame_step(const KRMatroskaDemuxContext *matroska,
                                                         const KRMatroskaTrack *track)
{
    // In whole numbers first: most tracks stop here, at no division.
    const uint64_t scale = matroska->time_scale;
    if ((track->type != MATROSKA_TRACK_TYPE_VIDEO && track->type != MATROSKA_TRACK_TYPE_AUDIO) || !scale ||
        scale > UINT64_MAX / MIN_STEP || track->default_duration < scale * MIN_STEP || matroska->late_time_scale ||
        track->time_scale != 1.0)
        return 0;
    const double step = (double)track->default_duration / (double)scale;
    return step < 1e15 ? step : 0;
}

// How far a time lies from the nearest point of the grid through anchor.
double off_grid(double from_anchor, double step)
{
    const double frames = from_anchor / step;
    // The times lie within 2^53 ticks and a frame spans 1024 at least: the
    // whole count fits, rounded by a conversion rather than a library call.
    const double whole = (double)(int64_t)(frames + (frames < 0 ? -0.5 : 0.5));
    return std::fabs(frames - whole) * step;
}

// How far from the grid a frame on it may lie: the Segment's rounding of
// both times, the source's below a 16384th of a frame, and the drift of a
// DefaultDuration cut to the nanosecond over the frames between them.
double tolerance(double from_anchor, double step, uint64_t time_scale)
{
    return 3 + step / 16384 + std::fabs(from_anchor) / step / (double)time_scale;
}

bool opens_cluster(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track, uint64_t cluster_time,
                   int16_t stated)
{
    return !stated && matroska->cluster_opener == track->num && matroska->cluster_opener_time == cluster_time;
}

} // namespace

int64_t kr_matroska_frame_rel_time(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track,
                                   uint64_t cluster_time, int16_t stated, int64_t proposed)
{
    const KRMatroskaFrameGrid &grid = track->grid;
    // (The run proposes the stated time of a block that opens its Cluster.)
    if (grid.fits < KR_FRAME_GRID_TRUSTED)
        return proposed;
    if (opens_cluster(matroska, track, cluster_time, stated))
        return stated;
    const double step = frame_step(matroska, track);
    if (cluster_time >= (1ULL << 52) || step <= 0)
        return proposed;
    const double from_anchor = (double)(int64_t)cluster_time - (double)grid.anchor;
    const auto on_grid = [&](double rel) {
        return off_grid(from_anchor + rel, step) <= tolerance(from_anchor + rel, step, matroska->time_scale);
    };
    if (on_grid((double)proposed))
        return proposed;
    if (on_grid(stated))
        return stated;
    // A range that the grid cannot tell from whole frames places nothing.
    const double range = (double)REL_TIME_RANGE;
    if (off_grid(range, step) <= 4 * tolerance(range, step, matroska->time_scale))
        return proposed;
    // The Cluster's run: its latest block, or the Cluster's Timestamp
    // where none of it was read (after a seek or a lost Cluster).
    const double at = (double)cluster_time + stated;
    const double ref = grid.run && grid.latest > (int64_t)cluster_time ? (double)grid.latest : (double)cluster_time;
    const double room = ROOM_FRAMES * step;
    const double first = std::ceil((ref - room - at) / range), last = std::floor((ref + room - at) / range);
    if (last - first > MAX_TRIES)
        return proposed;
    int found = 0;
    int64_t wraps = 0;
    for (int64_t k = (int64_t)first; k <= (int64_t)last; k++) {
        if (!k || (k > 0 && !grid.anchored) || at + (double)k * range < 0 || !on_grid(stated + (double)k * range))
            continue;
        found++;
        wraps = k;
    }
    return found == 1 ? stated + wraps * REL_TIME_RANGE : proposed;
}

void kr_matroska_note_frame(const KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, uint64_t cluster_time,
                            int16_t stated, int64_t rel)
{
    KRMatroskaFrameGrid &grid = track->grid;
    const double step = frame_step(matroska, track);
    if (step <= 0 || cluster_time >= (1ULL << 52))
        return;
    const int64_t time = (int64_t)cluster_time + rel;
    const double at = (double)(time - grid.anchor);
    const bool on = grid.fits > 0 && off_grid(at, step) <= tolerance(at, step, matroska->time_scale);
    grid.fits = on ? std::min(grid.fits + 1, KR_FRAME_GRID_TRUSTED) : 1;
    grid.anchor = time;
    if (opens_cluster(matroska, track, cluster_time, stated))
        grid.anchored = 1;
    else if (!on)
        grid.anchored = 0;
    grid.latest = grid.run && grid.latest > time ? grid.latest : time;
    grid.run = 1;
}

void kr_matroska_frame_grid_restart(KRMatroskaTrack *track)
{
    track->grid.run = 0;
}
