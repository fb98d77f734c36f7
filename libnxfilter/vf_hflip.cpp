// The "hflip" filter: writes every row mirrored into a new frame, in bands
// of rows run as slice jobs. Bayer formats move sample pairs as one pixel
// so the colour pattern stays in phase.
#include <algorithm>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxfilter/hflip.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Mirrors frames by walking each input row from its last pixel while writing the output row from
// its first. Negotiation admits only formats whose pixels can be moved as whole bytes, and input
// configuration then derives plane sizes and pixel steps and lets kr_hflip_init prepare the
// context. For each frame a new output is allocated, the slice function runs over bands of rows,
// and the input is freed. The slice jobs share the context read-only and write separate rows, so
// they need no locking.
int kr_hflip_query_formats(NXFilterContext *ctx);
int kr_hflip_config_input(NXFilterLink *inlink);
int kr_hflip_filter_frame(NXFilterLink *inlink, NXFrame *in);
int kr_hflip_filter_slice(NXFilterContext *ctx, void *arg, int jobnr, int nb_jobs);

namespace {

// Lives on the stack of kr_hflip_filter_frame and is handed to the slice jobs as their void
// argument.
struct ThreadData {
    const NXFrame *in;
    NXFrame *out;
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_hflip_filter_frame, nullptr, kr_hflip_config_input},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

int kr_hflip_query_formats(NXFilterContext *ctx)
{
    NXFilterFormats *pix_fmts = nullptr;
    // Format numbers are taken as contiguous from 0: the first one without a descriptor ends the
    // scan.
    for (int fmt = 0;; fmt++) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
        if (!desc)
            break;
        // Hardware frames have no pixels to address here, and bitstream formats pack pixels at bit
        // rather than byte positions.
        if (desc->flags & (NX_PIX_FMT_FLAG_HWACCEL | NX_PIX_FMT_FLAG_BITSTREAM))
            continue;
        // Packed subsampled chroma (yuyv422 and kin) cannot be mirrored by pixel.
        if (desc->log2_chroma_w != desc->log2_chroma_h && desc->comp[0].plane == desc->comp[1].plane)
            continue;
        // Planar 4:2:2 gets this far although its chroma shifts differ, because its luma and
        // chroma lie in different planes.
        const int ret = kr_formats_add_value(&pix_fmts, fmt);
        if (ret < 0)
            return ret;
    }
    return kr_set_common_formats(ctx, pix_fmts);
}

int kr_hflip_config_input(NXFilterLink *inlink)
{
    auto *s = static_cast<KRFlipContext *>(inlink->dst->priv);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    const int hsub = desc->log2_chroma_w, vsub = desc->log2_chroma_h;
    nx_image_fill_max_pixsteps(s->max_step, nullptr, desc);
    s->planewidth[0] = s->planewidth[3] = inlink->w;
    // Negating before and after the shift rounds up, so an odd size keeps its last chroma sample:
    // width 5 with hsub 1 gives -((-5) >> 1) = 3, where 5 >> 1 would give 2.
    s->planewidth[1] = s->planewidth[2] = -((-inlink->w) >> hsub);
    s->planeheight[0] = s->planeheight[3] = inlink->h;
    s->planeheight[1] = s->planeheight[2] = -((-inlink->h) >> vsub);
    // Used as the number of samples per moved unit. For 8-bit Bayer the step grows from 1 to 2
    // bytes, and the slice function halves the width to match.
    s->bayer_plus1 = (desc->flags & NX_PIX_FMT_FLAG_BAYER) ? 2 : 1;
    const int nb_planes = nx_pix_fmt_count_planes(inlink->format);
    for (int i = 0; i < nb_planes; i++)
        s->max_step[i] *= s->bayer_plus1;
    // The steps have to be scaled by now, as kr_hflip_init is given the final ones.
    return kr_hflip_init(s, s->max_step, nb_planes);
}

int kr_hflip_filter_slice(NXFilterContext *ctx, void *arg, int jobnr, int nb_jobs)
{
    const auto *s = static_cast<const KRFlipContext *>(ctx->priv);
    const auto *td = static_cast<const ThreadData *>(arg);
    const NXFrame *in = td->in;
    NXFrame *out = td->out;
    // A plane with no data or a zero linesize ends the loop.
    for (int plane = 0; plane < 4 && in->data[plane] && in->linesize[plane]; plane++) {
        const int step = s->max_step[plane];
        const int width = s->planewidth[plane] / s->bayer_plus1;
        const int height = s->planeheight[plane];
        // One job's end is the next one's start, so each row is done once: height 10 in 3 jobs
        // gives 0-3, 3-6 and 6-10. Chroma planes have fewer rows, so some jobs may get an empty
        // band there.
        const int start = (height * jobnr) / nb_jobs;
        const int end = (height * (jobnr + 1)) / nb_jobs;
        // Points at the last unit of the row: width 4 with step 3 starts at byte 9.
        const uint8_t *inrow = in->data[plane] + static_cast<ptrdiff_t>(start) * in->linesize[plane] +
                               static_cast<ptrdiff_t>(width - 1) * step;
        uint8_t *outrow = out->data[plane] + static_cast<ptrdiff_t>(start) * out->linesize[plane];
        for (int i = start; i < end; i++) {
            s->flip_line[plane](inrow, outrow, width);
            inrow += in->linesize[plane];
            outrow += out->linesize[plane];
        }
    }
    return 0;
}

// Takes ownership of in and frees it on both paths; out is passed on to the next link.
int kr_hflip_filter_frame(NXFilterLink *inlink, NXFrame *in)
{
    NXFilterContext *ctx = inlink->dst;
    NXFilterLink *outlink = ctx->outputs[0];
    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }
    nx_frame_copy_props(out, in);
    // Palette indices move; the palette itself does not.
    if (nx_pix_fmt_desc_get(inlink->format)->flags & NX_PIX_FMT_FLAG_PAL)
        memcpy(out->data[1], in->data[1], 1024);
    ThreadData td = {in, out};
    // td and in must outlive the jobs, so in is freed only after this call. The job count is
    // capped at the height, to avoid more jobs than luma rows.
    kr_filter_execute_slices(ctx, kr_hflip_filter_slice, &td, nullptr,
                             std::min(outlink->h, kr_filter_thread_count(ctx)));
    nx_frame_free(&in);
    return kr_link_push_frame(outlink, out);
}

const NXFilterDescriptor kr_vf_hflip = {
    .name = "hflip",
    .description = "Horizontally flip the input video.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .flags = NXFILTER_FLAG_SUPPORT_TIMELINE_GENERIC | NXFILTER_FLAG_SLICE_THREADS,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC,
    .formats = {.query_func = kr_hflip_query_formats},
    .private_size = sizeof(KRFlipContext),
};
