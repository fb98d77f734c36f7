// Owning pointers for the filter library's records (see libnxutil/scoped.h).
#pragma once

#include "libnxfilter/filters.h"
#include "libnxutil/scoped.h"

using NxFilterGraphPtr = std::unique_ptr<NXFilterGraph, NxFreepDeleter<nx_filter_graph_free>>;
using NxFilterInOutPtr = std::unique_ptr<NXFilterInOut, NxFreepDeleter<nx_filter_inout_free>>;
using NxFilterGraphSegmentPtr =
    std::unique_ptr<NXFilterGraphSegment, NxFreepDeleter<nx_filter_graph_segment_free>>;
