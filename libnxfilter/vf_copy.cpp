// The "copy" filter: passes video through in a freshly allocated buffer.
#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Gives each video frame new storage by taking a buffer from the output link, copying first the
// properties and then the pixels, and pushing the result on. It keeps no state between frames, and
// the format query keeps out hardware formats, which the plain pixel copy could not handle.
int kr_copy_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                          NXFilterFormatsConfig **cfg_out);
int kr_copy_filter_frame(NXFilterLink *inlink, NXFrame *in);

namespace {

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_copy_filter_frame, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

int kr_copy_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                          NXFilterFormatsConfig **cfg_out)
{
    // Hardware frames cannot be copied byte for byte here.
    return kr_set_common_formats_cfg(ctx, cfg_in, cfg_out,
                                     kr_formats_by_pixdesc_flags(0, NX_PIX_FMT_FLAG_HWACCEL));
}

int kr_copy_filter_frame(NXFilterLink *inlink, NXFrame *in)
{
    NXFilterLink *outlink = inlink->dst->outputs[0];
    // Sized from the frame rather than from the link, so the copy matches what actually arrived.
    NXFrame *out = kr_link_get_video_buffer(outlink, in->width, in->height);
    int ret = out ? 0 : NXERROR(ENOMEM);
    if (ret >= 0)
        ret = nx_frame_copy_props(out, in);
    if (ret >= 0)
        ret = nx_frame_copy(out, in);
    // The input is released on success and failure alike, before the error check, so no return
    // path can leak it.
    nx_frame_free(&in);
    if (ret < 0) {
        // out is null here if the allocation failed, and otherwise a buffer that was not
        // completely filled.
        nx_frame_free(&out);
        return ret;
    }
    return kr_link_push_frame(outlink, out);
}

const NXFilterDescriptor kr_vf_copy = {
    .name = "copy",
    .description = "Copy the input video unchanged to the output.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .formats = {.query_func2 = kr_copy_query_formats},
};
