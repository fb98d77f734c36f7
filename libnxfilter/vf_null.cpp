// The "null" filter: passes video frames through untouched.
#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxutil/utils.h"

namespace {

// Consists of tables alone: neither pad has a callback, and the descriptor sets no init, private
// state or format query, only the passthrough kind, so frames and formats are left to the
// framework's default handling.
const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

const NXFilterDescriptor kr_vf_null = {
    .name = "null",
    .description = "Pass the source unchanged to the output.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_PASSTHROUGH,
};
