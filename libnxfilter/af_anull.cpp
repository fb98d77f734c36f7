// The "anull" filter: passes audio frames through untouched.
#include "libnxfilter/filter_internal.h"
#include "libnxutil/utils.h"

namespace {

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

extern const NXFilterDescriptor kr_af_anull;
const NXFilterDescriptor kr_af_anull = {
    .name = "anull",
    .description = "Pass the source unchanged to the output.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = nullptr,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_PASSTHROUGH,
    .preinit = nullptr,
    .init = nullptr,
    .uninit = nullptr,
    .formats = {.query_func = nullptr},
    .private_size = 0,
    .internal_flags = 0,
    .process_command = nullptr,
    .activate = nullptr,
};
