// The "anull" filter: passes audio frames through untouched.
#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxutil/utils.h"

namespace {

// Describes a filter with one audio input and one audio output that sets no init, activate or
// format function, which leaves the forwarding of frames and the negotiation to the filter
// framework.
const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

const NXFilterDescriptor kr_af_anull = {
    .name = "anull",
    .description = "Pass the source unchanged to the output.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_PASSTHROUGH,
};
