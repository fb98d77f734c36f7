// The "vflip" filter: points every plane at its last row and negates the
// line size, copying nothing. Bayer formats move pairs of rows so the colour
// pattern stays in phase, which needs a copy.
#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

#include <cstring>

// Turns frames upside down by changing plane pointers and line size signs, except for Bayer
// formats, which are copied in row pairs. Configuring the input records the format facts that the
// other callbacks read. Buffers handed upstream are already flipped, so a frame drawn into one is
// flipped back to its normal layout when it arrives, and the next filter sees rows in ordinary
// memory order.
int kr_vflip_config_input(NXFilterLink *inlink);
NXFrame *kr_vflip_get_video_buffer(NXFilterLink *link, int w, int h);
int kr_vflip_filter_frame(NXFilterLink *inlink, NXFrame *frame);

namespace {

struct KRVFlipContext {
    int vsub;
    int bayer;
};

// Turns the planes of a frame h rows high upside down in place.
void flip_planes(NXFrame *frame, int h, int vsub)
{
    // Unused plane pointers are null and are skipped. Applying the function twice with the same h
    // restores the original pointers and line sizes.
    for (int i = 0; i < 4; i++) {
        if (!frame->data[i])
            continue;
        // Chroma rows are rounded up: with h 5 and vsub 1 there are 3 rows, so the pointer moves
        // by 2 lines.
        const int rows = i == 1 || i == 2 ? -((-h) >> vsub) : h;
        frame->data[i] += static_cast<ptrdiff_t>(rows - 1) * frame->linesize[i];
        frame->linesize[i] = -frame->linesize[i];
    }
}

// Reversing single rows would turn an RGGB pattern into GBRG, because the green-blue row would
// come first. Moving rows in pairs avoids this, and is why the height must be even. The input
// frame is freed on every path.
int flip_bayer(NXFilterLink *link, NXFrame *in)
{
    NXFilterContext *ctx = link->dst;
    NXFilterLink *outlink = ctx->outputs[0];
    if (outlink->h & 1) {
        nx_log(ctx, NX_LOG_ERROR, "Bayer vertical flip needs even height\n");
        nx_frame_free(&in);
        return NXERROR_INVALIDDATA;
    }
    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }
    nx_frame_copy_props(out, in);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(link->format);
    // Bytes per row: samples wider than one byte take two.
    const size_t width = static_cast<size_t>(outlink->w) * (desc->comp[0].step > 1 ? 2 : 1);
    const int h = outlink->h;
    const uint8_t *src = in->data[0];
    const ptrdiff_t sls = in->linesize[0], dls = out->linesize[0];
    if (h > 1) {
        for (int i = 0; i < h / 2; i++) {
            // With h 4, input rows 0 and 1 go to output rows 2 and 3, and rows 2 and 3 go to 0 and
            // 1. The order within a pair is kept.
            uint8_t *dst = out->data[0] + static_cast<ptrdiff_t>(h - 2 - 2 * i) * dls;
            memcpy(dst, src + 2 * i * sls, width);
            memcpy(dst + dls, src + (2 * i + 1) * sls, width);
        }
    }
    nx_frame_free(&in);
    return kr_link_push_frame(outlink, out);
}

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {.video = kr_vflip_get_video_buffer}, kr_vflip_filter_frame, nullptr, kr_vflip_config_input},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

// Has to run before buffers are requested or frames arrive, since both callbacks read these
// fields.
int kr_vflip_config_input(NXFilterLink *inlink)
{
    auto *s = static_cast<KRVFlipContext *>(inlink->dst->priv);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    s->vsub = desc->log2_chroma_h;
    s->bayer = (desc->flags & NX_PIX_FMT_FLAG_BAYER) ? 1 : 0;
    return 0;
}

// Takes the buffer from the output link, so the source can write straight into memory meant for
// the next filter. The line sizes it returns are negative if the original ones were positive.
NXFrame *kr_vflip_get_video_buffer(NXFilterLink *link, int w, int h)
{
    const auto *s = static_cast<const KRVFlipContext *>(link->dst->priv);
    NXFrame *frame = kr_link_get_video_buffer(link->dst->outputs[0], w, h);
    if (!frame)
        return nullptr;
    flip_planes(frame, h, s->vsub);
    return frame;
}

int kr_vflip_filter_frame(NXFilterLink *link, NXFrame *frame)
{
    const auto *s = static_cast<const KRVFlipContext *>(link->dst->priv);
    if (s->bayer)
        return flip_bayer(link, frame);
    flip_planes(frame, link->h, s->vsub);
    return kr_link_push_frame(link->dst->outputs[0], frame);
}

const NXFilterDescriptor kr_vf_vflip = {
    .name = "vflip",
    .description = "Flip the input video vertically.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .flags = NXFILTER_FLAG_SUPPORT_TIMELINE_GENERIC,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .private_size = sizeof(KRVFlipContext),
};
