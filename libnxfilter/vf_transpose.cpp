// The "transpose" filter: swaps rows and columns of every plane, reading
// and writing in the directions that make a quarter turn either way, with
// or without a vertical flip; or passes frames on when their geometry
// already matches. Planes go through 8x8 tiles in bands of output rows.
#include <algorithm>
#include <climits>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxfilter/transpose.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Turns a picture by writing each input column as an output row, with the two low bits of dir
// choosing the directions. Format negotiation admits formats whose first plane has a kernel for
// its pixel size; configuring the output then decides between passing and turning, swaps the
// dimensions and picks kernels for each plane. Buffer requests and frames follow that decision
// through the passthrough field. A turned frame gets a new buffer, filled by jobs that each write
// their own band of output rows and only read the shared context.
int kr_transpose_query_formats(NXFilterContext *ctx);
int kr_transpose_config_output(NXFilterLink *outlink);
NXFrame *kr_transpose_get_video_buffer(NXFilterLink *inlink, int w, int h);
int kr_transpose_filter_frame(NXFilterLink *inlink, NXFrame *in);
int kr_transpose_filter_slice(NXFilterContext *ctx, void *arg, int jobnr, int nb_jobs);

namespace {

// PASSTHROUGH_NONE has to stay 0, because the buffer and frame callbacks test the field as a plain
// truth value.
enum { PASSTHROUGH_NONE, PASSTHROUGH_LANDSCAPE, PASSTHROUGH_PORTRAIT };

struct KRTransContext {
    const NXClass *nx_class;
    // Base-2 logarithms of the chroma subsampling, applied to planes 1 and 2 only.
    int hsub, vsub;
    int planes;
    // Bytes from one pixel to the next within each plane.
    int pixsteps[4];
    // Holds the requested geometry until the output is configured; afterwards a nonzero value
    // means that frames pass unchanged.
    int passthrough;
    // Bit 0 reads the input rows from the bottom up, bit 1 writes the output rows from the bottom
    // up. With neither set the result is a plain transpose.
    int dir;
    // One set for each plane, as planes of one format can differ in pixel size: NV12 has 1 byte
    // per luma pixel and 2 per chroma pair.
    KRTransKernels t[4];
};
NX_ASSERT_CLASS_FIRST(KRTransContext, nx_class);

struct ThreadData {
    const NXFrame *in;
    NXFrame *out;
};

#define OFF(x) static_cast<int>(offsetof(KRTransContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

// The named directions cover 0 to 3. Values 4 to 7 are still accepted and are rewritten when the
// output is configured.
const NXOption kTransposeOptions[] = {
    {"dir", "set transpose direction", OFF(dir), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 7, kFV, "dir"},
    {"cclock_flip", "rotate counter-clockwise with vertical flip", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, kFV, "dir"},
    {"clock", "rotate clockwise", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kFV, "dir"},
    {"cclock", "rotate counter-clockwise", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, kFV, "dir"},
    {"clock_flip", "rotate clockwise with vertical flip", 0, NX_OPT_TYPE_CONST, {.i64 = 3}, 0, 0, kFV, "dir"},
    {"passthrough", "do not apply transposition if the input matches the specified geometry", OFF(passthrough), NX_OPT_TYPE_INT, {.i64 = PASSTHROUGH_NONE}, 0, INT_MAX, kFV, "passthrough"},
    {"none", "always apply transposition", 0, NX_OPT_TYPE_CONST, {.i64 = PASSTHROUGH_NONE}, 0, 0, kFV, "passthrough"},
    {"portrait", "preserve portrait geometry", 0, NX_OPT_TYPE_CONST, {.i64 = PASSTHROUGH_PORTRAIT}, 0, 0, kFV, "passthrough"},
    {"landscape", "preserve landscape geometry", 0, NX_OPT_TYPE_CONST, {.i64 = PASSTHROUGH_LANDSCAPE}, 0, 0, kFV, "passthrough"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kTransposeClass = {
    .class_name = "transpose",
    .item_name = nx_default_item_name,
    .option = kTransposeOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {.video = kr_transpose_get_video_buffer}, kr_transpose_filter_frame, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_transpose_config_output},
};

} // namespace

// Requires equal chroma subsampling in both directions because a quarter turn swaps them: 4:2:2
// would come out as 4:4:0, which is a different format.
int kr_transpose_query_formats(NXFilterContext *ctx)
{
    NXFilterFormats *pix_fmts = nullptr;
    // Format numbers are walked from 0 until the first one without a descriptor.
    for (int fmt = 0;; fmt++) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
        if (!desc)
            break;
        // Bayer formats are refused too: turning them changes the colour
        // pattern's phase under the same format name. Pixels of 12 and 16
        // bytes have no kernel.
        if (desc->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_HWACCEL |
                           NX_PIX_FMT_FLAG_BAYER) ||
            desc->log2_chroma_w != desc->log2_chroma_h)
            continue;
        int steps[4];
        nx_image_fill_max_pixsteps(steps, nullptr, desc);
        KRTransKernels k;
        // The kernels found here are thrown away; the call only tells whether this pixel size is
        // supported.
        if (!kr_transpose_kernels(&k, steps[0]))
            continue;
        const int ret = kr_formats_add_value(&pix_fmts, fmt);
        if (ret < 0)
            return ret;
    }
    return kr_set_common_formats(ctx, pix_fmts);
}

int kr_transpose_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    auto *s = static_cast<KRTransContext *>(ctx->priv);
    NXFilterLink *inlink = ctx->inputs[0];
    const NXPixFmtDescriptor *desc_out = nx_pix_fmt_desc_get(outlink->format);
    const NXPixFmtDescriptor *desc_in = nx_pix_fmt_desc_get(inlink->format);

    // An old value such as 5 becomes dir 1 with landscape passthrough. This must precede the
    // geometry test, which reads the new setting.
    if (s->dir & 4) {
        nx_log(ctx, NX_LOG_WARNING,
               "dir values greater than 3 are deprecated, use the passthrough option instead\n");
        s->dir &= 3;
        s->passthrough = PASSTHROUGH_LANDSCAPE;
    }
    // A square picture satisfies both comparisons, so it passes in either mode.
    if ((inlink->w >= inlink->h && s->passthrough == PASSTHROUGH_LANDSCAPE) ||
        (inlink->w <= inlink->h && s->passthrough == PASSTHROUGH_PORTRAIT)) {
        nx_log(ctx, NX_LOG_VERBOSE, "w:%d h:%d -> w:%d h:%d (passthrough mode)\n", inlink->w,
               inlink->h, inlink->w, inlink->h);
        return 0;
    }
    // From here on the field says that frames are turned. A value that matches neither named
    // geometry also ends up here.
    s->passthrough = PASSTHROUGH_NONE;
    s->hsub = desc_in->log2_chroma_w;
    s->vsub = desc_in->log2_chroma_h;
    s->planes = nx_pix_fmt_count_planes(outlink->format);
    nx_assert0(desc_in->nb_components == desc_out->nb_components);
    nx_image_fill_max_pixsteps(s->pixsteps, nullptr, desc_out);

    outlink->w = inlink->h;
    outlink->h = inlink->w;
    // A ratio of 4:3 becomes 3:4. A zero numerator means unknown and is kept, since inverting it
    // would put the zero in the denominator.
    if (inlink->sample_aspect_ratio.num)
        outlink->sample_aspect_ratio = {inlink->sample_aspect_ratio.den, inlink->sample_aspect_ratio.num};
    else
        outlink->sample_aspect_ratio = inlink->sample_aspect_ratio;

    for (int i = 0; i < s->planes; i++)
        if (!kr_transpose_kernels(&s->t[i], s->pixsteps[i]))
            return NXERROR_BUG; // the format query admits no such format

    nx_log(ctx, NX_LOG_VERBOSE, "w:%d h:%d dir:%d -> w:%d h:%d rotation:%s vflip:%d\n", inlink->w,
           inlink->h, s->dir, outlink->w, outlink->h,
           s->dir == 1 || s->dir == 3 ? "clockwise" : "counterclockwise", s->dir == 0 || s->dir == 3);
    return 0;
}

NXFrame *kr_transpose_get_video_buffer(NXFilterLink *inlink, int w, int h)
{
    // A turned frame has other dimensions than its source, so only in passthrough mode can the
    // request be handed on.
    const auto *s = static_cast<const KRTransContext *>(inlink->dst->priv);
    return s->passthrough ? kr_link_passthrough_video_buffer(inlink, w, h)
                          : kr_link_default_video_buffer_aligned(inlink, w, h);
}

// Handles one band of output rows in each plane. Output row y is input column y, so the source
// offset for the band is counted in pixels and the destination offset in lines.
int kr_transpose_filter_slice(NXFilterContext *ctx, void *arg, int jobnr, int nb_jobs)
{
    const auto *s = static_cast<const KRTransContext *>(ctx->priv);
    const auto *td = static_cast<const ThreadData *>(arg);
    const NXFrame *in = td->in;
    NXFrame *out = td->out;
    for (int plane = 0; plane < s->planes; plane++) {
        const int hsub = plane == 1 || plane == 2 ? s->hsub : 0;
        const int vsub = plane == 1 || plane == 2 ? s->vsub : 0;
        const int pixstep = s->pixsteps[plane];
        // Negating around the shift rounds up: 5 rows with a shift of 1 give 3 chroma rows, where
        // a plain shift would give 2.
        const int inh = -((-in->height) >> vsub);
        const int outw = -((-out->width) >> hsub);
        const int outh = -((-out->height) >> vsub);
        // A small chroma plane can have fewer rows than there are jobs; start then equals end and
        // the job writes nothing to it.
        const int start = (outh * jobnr) / nb_jobs;
        const int end = (outh * (jobnr + 1)) / nb_jobs;
        const KRTransKernels *t = &s->t[plane];

        ptrdiff_t dstlinesize = out->linesize[plane];
        uint8_t *dst = out->data[plane] + static_cast<ptrdiff_t>(start) * dstlinesize;
        ptrdiff_t srclinesize = in->linesize[plane];
        const uint8_t *src = in->data[plane] + static_cast<ptrdiff_t>(start) * pixstep;
        // Starting at the last input row and stepping backwards puts the input's bottom-left pixel
        // at the top left, which makes a clockwise turn.
        if (s->dir & 1) {
            src += static_cast<ptrdiff_t>(inh - 1) * in->linesize[plane];
            srclinesize = -srclinesize;
        }
        // The band is mirrored within the plane: rows start to end - 1 land on outh - 1 - start
        // and upwards. Bands of different jobs therefore stay disjoint.
        if (s->dir & 2) {
            dst = out->data[plane] + static_cast<ptrdiff_t>(outh - start - 1) * dstlinesize;
            dstlinesize = -dstlinesize;
        }

        int y;
        // The band is covered by full 8x8 tiles first. With 154 rows the tiles reach row 152 and
        // the remaining 2 rows are left to the block kernel after the loop.
        for (y = start; y < end - 7; y += 8) {
            int x;
            for (x = 0; x < outw - 7; x += 8)
                t->transpose_8x8(src + x * srclinesize + (y - start) * pixstep, srclinesize,
                                 dst + (y - start) * dstlinesize + x * pixstep, dstlinesize);
            // Columns beyond the last full tile: a width of 20 has tiles at 0 and 8 and a block 4
            // wide at 16.
            if (outw - x > 0 && end - y > 0)
                t->transpose_block(src + x * srclinesize + (y - start) * pixstep, srclinesize,
                                   dst + (y - start) * dstlinesize + x * pixstep, dstlinesize,
                                   outw - x, 8);
        }
        if (end - y > 0)
            t->transpose_block(src + (y - start) * pixstep, srclinesize,
                               dst + (y - start) * dstlinesize, dstlinesize, outw, end - y);
    }
    return 0;
}

// Owns the input frame: it is either pushed on as it is or freed once the output is filled or an
// error occurs.
int kr_transpose_filter_frame(NXFilterLink *inlink, NXFrame *in)
{
    NXFilterContext *ctx = inlink->dst;
    const auto *s = static_cast<const KRTransContext *>(ctx->priv);
    NXFilterLink *outlink = ctx->outputs[0];
    if (s->passthrough)
        return kr_link_push_frame(outlink, in);

    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }
    const int ret = nx_frame_copy_props(out, in);
    if (ret < 0) {
        nx_frame_free(&in);
        nx_frame_free(&out);
        return ret;
    }
    // The properties copied above carry the input's aspect ratio, so it is swapped here under the
    // same zero rule as for the link.
    if (in->sample_aspect_ratio.num == 0) {
        out->sample_aspect_ratio = in->sample_aspect_ratio;
    } else {
        out->sample_aspect_ratio.num = in->sample_aspect_ratio.den;
        out->sample_aspect_ratio.den = in->sample_aspect_ratio.num;
    }
    ThreadData td = {in, out};
    // Capped by the output height, so that each job has at least one row of the first plane.
    kr_filter_execute_slices(ctx, kr_transpose_filter_slice, &td, nullptr,
                             std::min(outlink->h, kr_filter_thread_count(ctx)));
    nx_frame_free(&in);
    return kr_link_push_frame(outlink, out);
}

const NXFilterDescriptor kr_vf_transpose = {
    .name = "transpose",
    .description = "Transpose input video.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kTransposeClass,
    .flags = NXFILTER_FLAG_SLICE_THREADS,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC,
    .formats = {.query_func = kr_transpose_query_formats},
    .private_size = sizeof(KRTransContext),
};
