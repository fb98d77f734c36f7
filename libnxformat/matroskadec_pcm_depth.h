// The Matroska demuxer's check of raw PCM tracks whose BitDepth or
// Channels no raw PCM has: their first blocks are measured, in one walk of
// the first Clusters for every such track, for the values they hold.
#pragma once

#include <cstddef>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxformat/matroskadec.h"

// What the first blocks of a raw PCM track hold: their bytes over a span
// of time, and how far that span may be off by the file's own rounding.
struct KRMatroskaPcmMeasure {
    double bytes = 0;
    double span_ns = 0;
    double tolerance_ns = 0;
};

// What the blocks of each track tell, by its place in the Tracks, as
// measured when the first of them was needed; empty before then.
struct KRMatroskaPcmMeasures {
    std::vector<signed char> result; // 1 measured, 0 not, -1 not walked yet
    std::vector<KRMatroskaPcmMeasure> m;
};

// Whether a raw PCM track's BitDepth and Channels can be used (other
// codecs: true). Values no raw PCM has are checked against what its blocks
// hold and the one value they give is taken; else false, with why the
// track cannot be read in why (size bytes).
bool kr_matroska_pcm_layout_usable(NXFormatContext *s, KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track,
                                   NXCodecID codec_id, KRMatroskaPcmMeasures *measures, char *why, size_t size);
