// The "xstack" filter: several inputs of one pixel format placed side by
// side in one picture, on a regular grid or at positions given by a layout
// that refers to the other inputs' sizes. Frames are paired by time through
// a frame synchroniser; the picture is assembled by plane copies, one group
// of inputs per slice job.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/drawutils.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxfilter/framesync.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Builds one picture from several inputs. Init settles the number of inputs and creates a pad for
// each; configuring the output turns the grid or layout into byte offsets and copy sizes per
// plane, clips them to the picture and sets up the frame synchroniser. From then on activation
// drives the synchroniser, which calls back with a matching set of frames, and slice jobs copy
// these into a new output frame. The jobs read the item table and frame pointers from the shared
// context, so both are filled before any job starts.
int kr_xstack_init(NXFilterContext *ctx);
void kr_xstack_uninit(NXFilterContext *ctx);
int kr_xstack_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                            NXFilterFormatsConfig **cfg_out);
int kr_xstack_config_output(NXFilterLink *outlink);
int kr_xstack_activate(NXFilterContext *ctx);
int kr_xstack_process_frame(KRFrameSync *fs);
int kr_xstack_copy_slice(NXFilterContext *ctx, void *arg, int job, int nb_jobs);

namespace {

// Where one input goes, for each plane: x and linesize are in bytes, y and height in rows. The
// sizes are already clipped to the output, and 0 means that nothing is copied for that plane.
struct KRStackItem {
    int x[4], y[4];
    int linesize[4];
    int height[4];
};

struct KRStackContext {
    const NXClass *nx_class;
    const NXPixFmtDescriptor *desc;
    int nb_inputs;
    char *layout;
    int shortest;
    int is_vertical;
    int is_horizontal;
    int nb_planes;
    // The grid option gives only this field's offset but sets a width and a height, so
    // nb_grid_rows must directly follow as the second int.
    int nb_grid_columns;
    int nb_grid_rows;
    uint8_t fillcolor[4];
    char *fillcolor_str;
    int fillcolor_enable;
    KRDrawContext draw;
    KRDrawColor color;
    KRStackItem *items;
    // Refilled for each output picture. Uninit releases the array but not the frames in it.
    NXFrame **frames;
    KRFrameSync fs;
    // Layout items that overlap are copied by one job, in input order.
    int overlapping;
};
NX_ASSERT_CLASS_FIRST(KRStackContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRStackContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

const NXOption kXStackOptions[] = {
    {"inputs", "set number of inputs", OFF(nb_inputs), NX_OPT_TYPE_INT, {.i64 = 2}, 2, INT_MAX, kFV, nullptr},
    {"layout", "set custom layout", OFF(layout), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"grid", "set fixed size grid layout", OFF(nb_grid_columns), NX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"shortest", "force termination when the shortest input terminates", OFF(shortest), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {"fill", "set the color for unused pixels", OFF(fillcolor_str), NX_OPT_TYPE_STRING, {.str = "none"}, 0, 0, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kXStackClass = {
    .class_name = "xstack",
    .item_name = nx_default_item_name,
    .option = kXStackOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_xstack_config_output},
};

// One side of a layout entry: terms joined by '+'. -22 for anything that is
// not wN, hN or a non-negative number, for a reference to the entry's own
// input or to no input, and for a sum beyond the int range.
int sum_terms(const NXFilterContext *ctx, int self, const char *text, int *out)
{
    int64_t sum = 0;
    const char *p = text;
    for (;;) {
        int64_t term;
        if (*p == 'w' || *p == 'h') {
            const char kind = *p++;
            if (*p < '0' || *p > '9')
                return NXERROR(EINVAL);
            int64_t idx = 0;
            // Stopping once idx passes INT_MAX keeps a long digit string from overflowing 64 bits;
            // the check below then rejects the value.
            while (*p >= '0' && *p <= '9' && idx <= INT_MAX)
                idx = idx * 10 + (*p++ - '0');
            if (idx >= ctx->nb_inputs || idx == self)
                return NXERROR(EINVAL);
            const NXFilterLink *l = ctx->inputs[idx];
            term = kind == 'w' ? l->w : l->h;
        } else if (*p >= '0' && *p <= '9') {
            term = 0;
            // Stops in the same way; an oversized term fails the sum check, which comes before any
            // leftover digits are looked at.
            while (*p >= '0' && *p <= '9' && term <= INT_MAX)
                term = term * 10 + (*p++ - '0');
        } else {
            return NXERROR(EINVAL);
        }
        sum += term;
        if (sum > INT_MAX)
            return NXERROR(EINVAL);
        if (*p == '\0')
            break;
        // Steps over the '+'. If the text ends there, the next round finds no valid term and
        // fails, so a trailing '+' is an error.
        if (*p++ != '+')
            return NXERROR(EINVAL);
    }
    *out = static_cast<int>(sum);
    return 0;
}

bool rects_overlap(const int a[4], const int b[4])
{
    // Each rectangle is x, y, width, height with exclusive far edges, so neighbours that merely
    // touch, such as one ending at 640 and one starting there, do not overlap.
    return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

} // namespace

// Checks the options, allocates the per-input arrays and adds the pads. On failure it frees
// nothing itself; the arrays stay in the context, where uninit releases them.
int kr_xstack_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KRStackContext *>(ctx->priv);

    // A colour that cannot be parsed leaves filling off and does not make init fail.
    s->fillcolor_enable = strcmp(s->fillcolor_str, "none") &&
                          nx_parse_color(s->fillcolor, s->fillcolor_str, -1, ctx) >= 0;

    const bool grid = s->nb_grid_columns && s->nb_grid_rows;
    if (grid && s->layout) {
        nx_log(ctx, NX_LOG_ERROR, "Both layout and grid were specified. Only one is allowed.\n");
        return NXERROR(EINVAL);
    }
    // Two inputs without any placement are put side by side as a 2x1 grid; with more inputs there
    // is no obvious default, so it is an error.
    if (!grid && !s->layout) {
        if (s->nb_inputs != 2) {
            nx_log(ctx, NX_LOG_ERROR, "No layout or grid specified.\n");
            return NXERROR(EINVAL);
        }
        s->nb_grid_columns = 2;
        s->nb_grid_rows = 1;
    }
    // Tested again because the default above may just have set a grid. The grid overrides the
    // inputs option: 3x2 always means 6 inputs. The product is taken in 64 bits so that the
    // INT_MAX check sees the true value.
    if (s->nb_grid_columns && s->nb_grid_rows) {
        const int64_t n = static_cast<int64_t>(s->nb_grid_columns) * s->nb_grid_rows;
        if (s->nb_grid_columns < 0 || s->nb_grid_rows < 0 || n > INT_MAX)
            return NXERROR(EINVAL);
        s->nb_inputs = static_cast<int>(n);
    }

    s->frames = static_cast<NXFrame **>(nx_calloc(static_cast<size_t>(s->nb_inputs), sizeof(*s->frames)));
    s->items = static_cast<KRStackItem *>(nx_calloc(static_cast<size_t>(s->nb_inputs), sizeof(*s->items)));
    if (!s->frames || !s->items)
        return NXERROR(ENOMEM);

    for (int i = 0; i < s->nb_inputs; i++) {
        NXFilterPad pad = {};
        pad.type = NXMEDIA_TYPE_VIDEO;
        // The name is allocated separately for each pad and goes with the pad into the call below,
        // which takes over its ownership.
        pad.name = nx_asprintf("input%d", i);
        if (!pad.name)
            return NXERROR(ENOMEM);
        const int ret = kr_filter_append_input_pad_owned_name(ctx, &pad);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void kr_xstack_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRStackContext *>(ctx->priv);
    kr_framesync_uninit(&s->fs);
    nx_freep(&s->frames);
    nx_freep(&s->items);
}

// A fill colour limits the choice to formats the drawing code can paint. Otherwise formats without
// a fixed whole-byte pixel layout in ordinary memory are left out, since the picture is assembled
// by copying bytes.
int kr_xstack_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                            NXFilterFormatsConfig **cfg_out)
{
    const auto *s = static_cast<const KRStackContext *>(ctx->priv);
    NXFilterFormats *formats =
        s->fillcolor_enable
            ? kr_draw_supported_formats(0)
            : kr_formats_by_pixdesc_flags(0, NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_BITSTREAM |
                                                 NX_PIX_FMT_FLAG_HWACCEL);
    return kr_set_common_formats_cfg(ctx, cfg_in, cfg_out, formats);
}

// Computes the whole geometry before touching the output link. Frame rate and aspect ratio are
// taken from input 0.
int kr_xstack_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    auto *s = static_cast<KRStackContext *>(ctx->priv);
    const NXRational frame_rate = ctx->inputs[0]->frame_rate;
    const NXRational sar = ctx->inputs[0]->sample_aspect_ratio;
    int64_t width = 0, height = 0;
    int ret;

    s->desc = nx_pix_fmt_desc_get(outlink->format);
    if (!s->desc)
        return NXERROR_BUG;
    const int vsub = s->desc->log2_chroma_h;
    // Luma rectangles (x, y, w, h) of the inputs, to find overlaps.
    std::vector<int> rects(static_cast<size_t>(s->nb_inputs) * 4);
    // Reused for each layout entry: horizontal and vertical position in luma pixels.
    int xs = 0, ys = 0;

    // Records the position of input i and grows the picture to contain it. Width and height are
    // 64-bit so that a position near INT_MAX plus an input's size cannot wrap before the range
    // check further down.
    auto place = [&](int i, int x, int y) -> int {
        const NXFilterLink *in = ctx->inputs[i];
        KRStackItem *item = &s->items[i];
        if ((ret = nx_image_fill_linesizes(item->linesize, outlink->format, in->w)) < 0)
            return ret;
        // A line size for x pixels is also the byte offset of column x: for 8-bit planar 4:2:0, x
        // 640 gives 640 in luma and 320 in each chroma plane.
        if ((ret = nx_image_fill_linesizes(item->x, outlink->format, x)) < 0)
            return ret;
        item->height[0] = item->height[3] = in->h;
        item->height[1] = item->height[2] = -((-in->h) >> vsub);
        item->y[0] = item->y[3] = y;
        // Rounded up like the chroma height: y 5 at half vertical resolution starts at chroma row
        // 3.
        item->y[1] = item->y[2] = -((-y) >> vsub);
        int *r = &rects[static_cast<size_t>(i) * 4];
        r[0] = x;
        r[1] = y;
        r[2] = in->w;
        r[3] = in->h;
        width = std::max<int64_t>(width, static_cast<int64_t>(x) + in->w);
        height = std::max<int64_t>(height, static_cast<int64_t>(y) + in->h);
        return 0;
    };

    // Inputs fill the grid row by row. Within a row the heights must match, and all rows must have
    // the same total width, though columns need not line up: 640 + 320 above 480 + 480 is
    // accepted.
    if (s->nb_grid_columns && s->nb_grid_rows) {
        int64_t row_y = 0, first_row_width = 0;
        for (int r = 0; r < s->nb_grid_rows; r++) {
            const int first = r * s->nb_grid_columns;
            const int row_height = ctx->inputs[first]->h;
            int64_t row_x = 0;
            for (int c = 0; c < s->nb_grid_columns; c++) {
                const int i = first + c;
                if (ctx->inputs[i]->h != row_height) {
                    nx_log(ctx, NX_LOG_ERROR,
                           "Input %d height %d does not match current row's height %d.\n", i,
                           ctx->inputs[i]->h, row_height);
                    return NXERROR(EINVAL);
                }
                // Checked before the casts to int, which would otherwise change the position.
                if (row_x > INT_MAX || row_y > INT_MAX)
                    return NXERROR(EINVAL);
                if ((ret = place(i, static_cast<int>(row_x), static_cast<int>(row_y))) < 0)
                    return ret;
                row_x += ctx->inputs[i]->w;
            }
            if (r == 0)
                first_row_width = row_x;
            else if (row_x != first_row_width) {
                nx_log(ctx, NX_LOG_ERROR, "Row %d width %d does not match previous row width %d.\n",
                       r, static_cast<int>(row_x), static_cast<int>(first_row_width));
                return NXERROR(EINVAL);
            }
            row_y += row_height;
        }
    } else {
        // Set up only for a custom layout, because a valid grid leaves no pixel uncovered. The
        // frame callback notices this by the missing draw descriptor.
        if (s->fillcolor_enable) {
            if ((ret = kr_draw_context_init_from_link(&s->draw, ctx->inputs[0], 0)) < 0) {
                nx_log(ctx, NX_LOG_ERROR, "Failed to initialize KRDrawContext\n");
                return ret;
            }
            kr_draw_set_color(&s->draw, &s->color, s->fillcolor);
        }
        // Cut into tokens on a copy: the option text stays whole for the
        // next configuration.
        char *copy = nx_strdup(s->layout);
        if (!copy)
            return NXERROR(ENOMEM);
        char *save = nullptr;
        char *cur = copy;
        // The layout has one "x_y" entry for each input, separated by '|', as in "0_0|w0_0|0_h0".
        // Too few entries are an error, while surplus ones are never read.
        for (int i = 0; i < s->nb_inputs; i++) {
            char *entry = nx_strtok(cur, "|", &save);
            // After the first call nx_strtok continues from save, which it is told by a null
            // string.
            cur = nullptr;
            char *sep = entry ? strchr(entry, '_') : nullptr;
            if (!sep) {
                nx_free(copy);
                return NXERROR(EINVAL);
            }
            *sep = '\0';
            if ((ret = sum_terms(ctx, i, entry, &xs)) < 0 ||
                (ret = sum_terms(ctx, i, sep + 1, &ys)) < 0 || (ret = place(i, xs, ys)) < 0) {
                nx_free(copy);
                return ret;
            }
        }
        nx_free(copy);
    }
    // Has to come before the casts to int below.
    if (width > INT_MAX || height > INT_MAX)
        return NXERROR(EINVAL);

    // Compares each pair once, so that the frame callback only has to read a flag.
    s->overlapping = 0;
    for (int i = 0; i < s->nb_inputs && !s->overlapping; i++)
        for (int j = i + 1; j < s->nb_inputs; j++)
            if (rects_overlap(&rects[static_cast<size_t>(i) * 4], &rects[static_cast<size_t>(j) * 4])) {
                s->overlapping = 1;
                break;
            }

    // Chroma of inputs at odd positions starts on the rounded-up row or
    // column: keep every copy inside the output's planes.
    int out_linesize[4];
    if ((ret = nx_image_fill_linesizes(out_linesize, outlink->format, static_cast<int>(width))) < 0)
        return ret;
    const int out_rows[4] = {static_cast<int>(height), -static_cast<int>((-height) >> vsub),
                             -static_cast<int>((-height) >> vsub), static_cast<int>(height)};
    for (int i = 0; i < s->nb_inputs; i++)
        for (int p = 0; p < 4; p++) {
            KRStackItem *item = &s->items[i];
            item->linesize[p] = std::max(0, std::min(item->linesize[p], out_linesize[p] - item->x[p]));
            // Two 4:2:0 inputs of height 5 on top of each other make 10 rows, so 5 chroma rows.
            // The lower one starts at chroma row 3 with 3 rows of its own and is cut to 2.
            item->height[p] = std::max(0, std::min(item->height[p], out_rows[p] - item->y[p]));
        }

    outlink->w = static_cast<int>(width);
    outlink->h = static_cast<int>(height);
    outlink->frame_rate = frame_rate;
    outlink->sample_aspect_ratio = sar;
    s->nb_planes = nx_pix_fmt_count_planes(outlink->format);

    for (int i = 1; i < s->nb_inputs; i++) {
        const NXRational fr = ctx->inputs[i]->frame_rate;
        if (fr.num != frame_rate.num || fr.den != frame_rate.den) {
            nx_log(ctx, NX_LOG_VERBOSE, "Video inputs have different frame rates, output will be VFR\n");
            // A rate of 1/0 marks the output as variable frame rate.
            outlink->frame_rate = NXRational{1, 0};
            break;
        }
    }

    // A new configuration picks its time base afresh from the links.
    kr_framesync_uninit(&s->fs);
    s->fs.time_base = NXRational{0, 0};
    // Must come before the loop below, which fills the in[] entries it provides for each input.
    if ((ret = kr_framesync_init(&s->fs, ctx, static_cast<unsigned>(s->nb_inputs))) < 0)
        return ret;
    s->fs.opaque = s;
    s->fs.on_event = kr_xstack_process_frame;
    for (int i = 0; i < s->nb_inputs; i++) {
        KRFrameSyncIn *in = &s->fs.in[i];
        in->time_base = ctx->inputs[i]->time_base;
        in->sync = 1;
        // No picture is produced before each input has delivered its first frame. After an input
        // ends, its last frame is held, unless the shortest option makes that end the output too.
        in->before = KR_FRAMESYNC_EXT_STOP;
        in->after = s->shortest ? KR_FRAMESYNC_EXT_STOP : KR_FRAMESYNC_EXT_INFINITY;
    }
    ret = kr_framesync_configure(&s->fs);
    // Read only after configuring, because the synchroniser chooses the time base from those of
    // the inputs.
    outlink->time_base = s->fs.time_base;
    return ret;
}

// Hands scheduling to the synchroniser, which calls kr_xstack_process_frame when a set of frames
// is ready.
int kr_xstack_activate(NXFilterContext *ctx)
{
    auto *s = static_cast<KRStackContext *>(ctx->priv);
    return kr_framesync_activate(&s->fs);
}

// Copies a contiguous range of inputs: with 5 inputs and 2 jobs, the first takes 0 and 1 and the
// second 2 to 4. The jobs write to the same frame without locking, which relies on their
// rectangles being separate.
int kr_xstack_copy_slice(NXFilterContext *ctx, void *arg, int job, int nb_jobs)
{
    const auto *s = static_cast<const KRStackContext *>(ctx->priv);
    NXFrame *out = static_cast<NXFrame *>(arg);
    const int start = static_cast<int>(static_cast<int64_t>(s->nb_inputs) * job / nb_jobs);
    const int end = static_cast<int>(static_cast<int64_t>(s->nb_inputs) * (job + 1) / nb_jobs);
    for (int i = start; i < end; i++) {
        const NXFrame *in = s->frames[i];
        // An input without a frame leaves its area as it was.
        if (!in)
            continue;
        const KRStackItem *item = &s->items[i];
        // A frame smaller than its link said gives only what it has.
        int in_linesize[4];
        if (nx_image_fill_linesizes(in_linesize, out->format, in->width) < 0)
            continue;
        for (int p = 0; p < s->nb_planes; p++) {
            const int vs = (p == 1 || p == 2) ? s->desc->log2_chroma_h : 0;
            // The smaller of the clipped size and what the frame really holds, so neither the
            // output plane nor the input plane is overrun.
            const int rows = std::min(item->height[p], -((-in->height) >> vs));
            const int bytes = std::min(item->linesize[p], in_linesize[p]);
            // Clipping can leave nothing of a plane, for example chroma of a tiny input at the far
            // edge.
            if (rows <= 0 || bytes <= 0)
                continue;
            nx_image_copy_plane(out->data[p] + static_cast<ptrdiff_t>(item->y[p]) * out->linesize[p] + item->x[p],
                                out->linesize[p], in->data[p], in->linesize[p], bytes, rows);
        }
    }
    return 0;
}

// Runs once for each synchronised set. It stores the frame pointers in the context first, as the
// slice jobs pick them up from there.
int kr_xstack_process_frame(KRFrameSync *fs)
{
    NXFilterContext *ctx = fs->parent;
    NXFilterLink *outlink = ctx->outputs[0];
    auto *s = static_cast<KRStackContext *>(fs->opaque);
    for (int i = 0; i < s->nb_inputs; i++) {
        const int ret = kr_framesync_get_frame(fs, static_cast<unsigned>(i), &s->frames[i], 0);
        if (ret < 0)
            return ret;
    }
    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out)
        return NXERROR(ENOMEM);
    // The synchroniser counts in its own time base, so the timestamp is converted to that of the
    // link.
    out->pts = nx_rescale_q(s->fs.pts, s->fs.time_base, outlink->time_base);
    out->sample_aspect_ratio = outlink->sample_aspect_ratio;

    // Painted before the copies, which then cover everything but the gaps.
    if (s->fillcolor_enable && s->draw.descriptor)
        kr_draw_fill_rect(&s->draw, &s->color, out->data, out->linesize, 0, 0, outlink->w,
                          outlink->h);

    // With overlaps, a single job copies in input order, so later inputs end up on top. Otherwise
    // there are never more jobs than inputs.
    const int jobs = s->overlapping ? 1 : std::min(kr_filter_thread_count(ctx), s->nb_inputs);
    kr_filter_execute_slices(ctx, kr_xstack_copy_slice, out, nullptr, std::max(jobs, 1));
    return kr_link_push_frame(outlink, out);
}

// Starts with no inputs and the dynamic flag, as the pads are added by init once their number is
// known.
const NXFilterDescriptor kr_vf_xstack = {
    .name = "xstack",
    .description = "Stack video inputs into custom layout.",
    .inputs = nullptr,
    .outputs = kOutputs,
    .private_class = &kXStackClass,
    .flags = NXFILTER_FLAG_DYNAMIC_INPUTS | NXFILTER_FLAG_SLICE_THREADS,
    .nb_inputs = 0,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = kr_xstack_init,
    .uninit = kr_xstack_uninit,
    .formats = {.query_func2 = kr_xstack_query_formats},
    .private_size = sizeof(KRStackContext),
    .activate = kr_xstack_activate,
};
