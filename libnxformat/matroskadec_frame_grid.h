// The grid of a track's frame times, by which the Matroska reader places a
// block whose writer wrapped its 16-bit relative time
// (matroskadec_frame_grid.cpp).
#pragma once

#include <cstdint>

struct KRMatroskaDemuxContext;
struct KRMatroskaTrack;

// Blocks in a row on the grid before it places a block.
constexpr int KR_FRAME_GRID_TRUSTED = 2;

// Of one track, zero at the start. anchor: the time of the latest block
// read on the grid (in the Segment's ticks); fits: how many blocks in a row
// lay on the grid through it, that one included (KR_FRAME_GRID_TRUSTED at
// most); anchored: the grid runs through a block that opened its Cluster
// at the Cluster's Timestamp; latest: the latest block time since the
// start, a seek or damage (run: one was read).
struct KRMatroskaFrameGrid {
    int64_t anchor;
    int64_t latest;
    int fits;
    int anchored;
    int run;
};

// The relative time of a block of a video or audio track in a Cluster at
// cluster_time, stated as it is written and proposed by the track's run of
// blocks (the stated one where there is none): the proposed one where it
// lies on the track's grid or the grid is not known, else the stated one
// or the one that puts the block on the grid where its writer wrapped it.
// Changes nothing.
int64_t kr_matroska_frame_rel_time(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track,
                                   uint64_t cluster_time, int16_t stated, int64_t proposed);
// A block of the track, stated as it is written, was read at rel in its
// Cluster: the grid moves on.
void kr_matroska_note_frame(const KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, uint64_t cluster_time,
                            int16_t stated, int64_t rel);
// A seek or damage: the run starts again; the grid, which the track's
// frames keep across a gap, stays.
void kr_matroska_frame_grid_restart(KRMatroskaTrack *track);
