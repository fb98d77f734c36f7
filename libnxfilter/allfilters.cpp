// The registry: every filter of the build, in lookup and listing order.
#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filter_internal.h"

extern const NXFilterDescriptor kr_af_anull;
extern const NXFilterDescriptor kr_vf_null;
extern const NXFilterDescriptor kr_vf_format;
extern const NXFilterDescriptor kr_vf_copy;
extern const NXFilterDescriptor kr_vf_setsar;
extern const NXFilterDescriptor kr_af_aformat;

const NXFilterDescriptor *const kr_filter_list[] = {
    &kr_af_anull,
    &kr_vf_null,
    &kr_vf_format,
    &kr_af_aformat,
    &kr_vf_copy,
    &kr_vf_setsar,
    &kr_asrc_abuffer,
    &kr_vsrc_buffer,
    &kr_asink_abuffer,
    &kr_vsink_buffer,
    nullptr,
};
