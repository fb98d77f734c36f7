// The registry: every filter of the build, in lookup and listing order.
#include "libnxfilter/allfilters.h"

const NXFilterDescriptor *const kr_filter_list[] = {
    &kr_af_anull,
    &kr_vf_null,
    &kr_vf_format,
    &kr_af_aformat,
    &kr_af_aresample,
    &kr_vf_copy,
    &kr_vf_setsar,
    &kr_vf_trim,
    &kr_af_atrim,
    &kr_vf_crop,
    &kr_vf_hflip,
    &kr_vf_vflip,
    &kr_vf_transpose,
    &kr_vf_pad,
    &kr_vf_rotate,
    &kr_vf_xstack,
    &kr_vf_overlay,
    &kr_vf_tonemap,
    &kr_vf_zscale,
    &kr_asrc_abuffer,
    &kr_vsrc_buffer,
    &kr_asink_abuffer,
    &kr_vsink_buffer,
    nullptr,
};
