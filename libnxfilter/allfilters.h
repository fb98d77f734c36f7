// The built-in filters' descriptors; each is defined in its own file and
// listed once in allfilters.cpp.
#pragma once

#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filter_internal.h"

// Gives the filter descriptors external linkage: a const object at namespace scope is local to its
// file in C++ unless an extern declaration comes first. The registry array can then take their
// addresses, and each defining file needs this declaration in sight. The descriptors of the buffer
// sources and sinks come in through their own headers above.
extern const NXFilterDescriptor kr_af_aformat;
extern const NXFilterDescriptor kr_af_anull;
extern const NXFilterDescriptor kr_af_aresample;
extern const NXFilterDescriptor kr_af_atrim;
extern const NXFilterDescriptor kr_vf_copy;
extern const NXFilterDescriptor kr_vf_crop;
extern const NXFilterDescriptor kr_vf_format;
extern const NXFilterDescriptor kr_vf_hflip;
extern const NXFilterDescriptor kr_vf_null;
extern const NXFilterDescriptor kr_vf_pad;
extern const NXFilterDescriptor kr_vf_rotate;
extern const NXFilterDescriptor kr_vf_scale;
extern const NXFilterDescriptor kr_vf_setsar;
extern const NXFilterDescriptor kr_vf_transpose;
extern const NXFilterDescriptor kr_vf_trim;
extern const NXFilterDescriptor kr_vf_vflip;
extern const NXFilterDescriptor kr_vf_xstack;
extern const NXFilterDescriptor kr_vf_overlay;
extern const NXFilterDescriptor kr_vf_tonemap;
extern const NXFilterDescriptor kr_vf_zscale;
