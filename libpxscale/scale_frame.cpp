// The frame entry of the scaler: checks, one graph per field built or
// reused from the two frames' format records, and running them.
#include <cerrno>
#include <cstring>

#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/imgutils.h"
#include "libpxscale/format.h"
#include "libpxscale/graph.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Converts one whole frame into another, either through the slice calls of a context set up the
// older way or through scaling graphs. Set-up checks the options, the hardware contexts, the
// formats and the sizes, then creates one graph for a progressive pair or one per field for an
// interlaced pair, and keeps them in the context. The frame call runs set-up first and relies on
// those graphs. It then shares the source buffers when there is nothing to convert, or runs the
// graphs into the destination.
bool check_range(PXScaler *ctx, const char *name, int value, int max)
{
    // The unsigned comparison also rejects negative values: -1 becomes 4294967295, which is above
    // any limit passed here.
    if (unsigned(value) <= unsigned(max))
        return true;
    nx_log(ctx, NX_LOG_ERROR, "'%s' (%d) out of range [%d, %d]\n", name, value, 0, max);
    return false;
}

const NXHWFramesContext *hw_frames(const NXFrame *f)
{
    return f->hw_frames_ctx ? reinterpret_cast<const NXHWFramesContext *>(f->hw_frames_ctx->data)
                            : nullptr;
}

// Returns 0 only when neither frame has a hardware context. Every other combination ends in a
// negative code, so set-up goes on with software frames only.
int check_hardware(const NXFrame *dst, const NXFrame *src)
{
    const NXHWFramesContext *sh = hw_frames(src), *dh = hw_frames(dst);
    if (!sh && !dh)
        return 0;
    if (!sh || !dh)
        return -95;
    if (!src->data[0] || !dst->data[0])
        return -22;
    if (sh->device_ctx != dh->device_ctx)
        return -22;
    if (!sh->device_ctx || sh->device_ctx->type != NX_HWDEVICE_TYPE_VULKAN)
        return -95;
    // No pass of this build runs on device memory.
    return -95;
}

// Whether two records describe the same samples, whatever their sizes.
bool same_samples(const PXFormat &a, const PXFormat &b)
{
    return a.interlaced == b.interlaced && a.format == b.format && a.range == b.range &&
           a.matrix == b.matrix && a.chroma_location == b.chroma_location &&
           pxs_color_props_equal(&a.colour, &b.colour);
}

// Each field of an interlaced frame reads every other chroma line; a
// height that leaves the second field short of the chroma lines its luma
// needs would take it past the end of the planes.
bool fields_fit(const PXFormat &f, const NXFrame *frame)
{
    const int s = f.descriptor->log2_chroma_h;
    if (!f.interlaced || !s)
        return true;
    // Negating before and after the shift rounds up, so an odd height keeps its last chroma line:
    // 7 lines with a shift of 1 give 4.
    const int chroma = -((-frame->height) >> s);
    for (int field = 0; field < 2; field++) {
        const int h = field ? frame->height / 2 : (frame->height + 1) / 2;
        // Left is what the field's luma needs, right what the field owns. For height 6 and shift 1
        // there are 3 chroma lines; each field has 3 luma lines and needs 2 chroma lines, but the
        // second field owns only 1, so the frame is refused.
        if (-((-h) >> s) > (chroma - field + 1) / 2)
            return false;
    }
    return true;
}

void log_failure(PXScaler *ctx, const char *text, int err, const PXFormat &s, const PXFormat &d)
{
    char msg[64];
    nx_strerror(err, msg, sizeof(msg));
    nx_log(ctx, NX_LOG_ERROR,
           "%s (%s): fmt:%s csp:%s prim:%s trc:%s -> fmt:%s csp:%s prim:%s trc:%s\n", text, msg,
           nx_get_pix_fmt_name(s.format), nx_color_space_name(s.matrix),
           nx_color_primaries_name(s.colour.prim), nx_color_transfer_name(s.colour.trc),
           nx_get_pix_fmt_name(d.format), nx_color_space_name(d.matrix),
           nx_color_primaries_name(d.colour.prim), nx_color_transfer_name(d.colour.trc));
}

}  // namespace

// Leaves the context with one graph for progressive frames, two for interlaced ones, or none when
// the field loop fails. The checks before the loop return without touching existing graphs.
int pxs_frame_setup(PXScaler *ctx, const NXFrame *dst, const NXFrame *src)
{
    if (!ctx || !dst || !src)
        return -22;
    if (!check_range(ctx, "threads", ctx->threads, 8192) ||
        !check_range(ctx, "dither", ctx->dither, 5) ||
        !check_range(ctx, "alpha_blend", ctx->alpha_blend, 2))
        return -22;
    int ret = check_hardware(dst, src);
    if (ret < 0)
        return ret;
    if (!nx_pix_fmt_desc_get(src->format) || !nx_pix_fmt_desc_get(dst->format))
        return -22;
    // The sizes come from the caller; the graph's slice and buffer
    // arithmetic is only sound for sizes a picture can have.
    if (nx_image_check_size2(unsigned(src->width), unsigned(src->height), INT64_MAX, src->format,
                             0, ctx) < 0 ||
        nx_image_check_size2(unsigned(dst->width), unsigned(dst->height), INT64_MAX, dst->format,
                             0, ctx) < 0)
        return -22;

    for (int field = 0; field < 2; field++) {
        const PXFormat s = pxs_format_from_frame(src, field);
        const PXFormat d = pxs_format_from_frame(dst, field);
        const char *text = nullptr;
        if (s.interlaced != d.interlaced) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Cannot convert interlaced to progressive frames or vice versa.\n");
            ret = -22;
        } else {
            const bool src_ok = pxs_test_format_record(&s, 0);
            const bool dst_ok = pxs_test_format_record(&d, 1);
            // An unsupported record is still let through when both sides describe the same
            // samples, even if the sizes differ.
            if ((!src_ok || !dst_ok) && !same_samples(s, d)) {
                text = src_ok ? "Unsupported output" : "Unsupported input";
                ret = -95;
            } else if (!fields_fit(s, src) || !fields_fit(d, dst)) {
                text = fields_fit(s, src) ? "Unsupported output" : "Unsupported input";
                ret = -95;
            } else if ((ret = pxs_graph_create(ctx, &d, &s, field, &ctx->graph[field])) < 0) {
                text = "Failed initializing scaling graph";
            } else if (ctx->graph[field]->incomplete && (ctx->flags & PXS_STRICT)) {
                text = "Incomplete scaling graph";
                ret = -22;
            }
        }
        // A failure in either field drops both graphs, so a first-field graph is never left
        // without its partner. The interlacing mismatch has logged its own message and leaves text
        // null, which avoids a second one.
        if (ret < 0) {
            if (text)
                log_failure(ctx, text, ret, s, d);
            pxs_graph_free(&ctx->graph[0]);
            pxs_graph_free(&ctx->graph[1]);
            return ret;
        }
        // A progressive pair needs only the first graph. The second may remain from an earlier
        // interlaced frame and must go, because the frame call looks at it when deciding whether
        // everything is a no-op.
        if (!s.interlaced) {
            pxs_graph_free(&ctx->graph[1]);
            return 0;
        }
    }
    return 0;
}

int pxs_scale_frame(PXScaler *ctx, NXFrame *dst, const NXFrame *src)
{
    if (!ctx || !dst || !src)
        return -22;

    if (ctx->is_legacy_init) {
        int ret = pxs_frame_start(ctx, dst, src);
        if (ret < 0)
            return ret;
        ret = pxs_send_slice(ctx, 0, unsigned(src->height));
        if (ret >= 0)
            ret = pxs_receive_slice(ctx, 0, unsigned(dst->height));
        // Once the start call has succeeded, the end call runs whether or not sending or receiving
        // failed, and the earlier result is what gets returned.
        pxs_frame_end(ctx);
        return ret;
    }

    int ret = pxs_frame_setup(ctx, dst, src);
    if (ret < 0)
        return ret;
    // A source without data only prepares the graphs; this counts as success and the destination
    // is not touched.
    if (!src->data[0])
        return 0;

    PXGraph *const *g = ctx->graph;
    // Sharing needs a source held in reference-counted buffers and a destination with neither
    // buffers nor data. A destination that brings its own memory gets the picture written there
    // instead.
    if (g[0]->noop && (!g[1] || g[1]->noop) && src->buf[0] && !dst->buf[0] && !dst->data[0]) {
        // Nothing to convert: the destination shares the source's memory.
        for (int i = 0; i < NX_NUM_DATA_POINTERS; i++) {
            if (!src->buf[i])
                continue;
            dst->buf[i] = nx_buffer_ref(src->buf[i]);
            if (!dst->buf[i]) {
                // Drop the references already taken. The data pointers and line sizes are copied
                // only after the loop, so the destination does not end up pointing at memory it
                // holds no reference to.
                for (NXBufferRef *&b : dst->buf)
                    nx_buffer_unref(&b);
                return -12;
            }
        }
        memcpy(dst->data, src->data, sizeof(src->data));
        memcpy(dst->linesize, src->linesize, sizeof(src->linesize));
        return 0;
    }

    if (!dst->data[0] && (ret = nx_frame_get_buffer(dst, 0)) < 0)
        return ret;
    pxs_graph_run(g[0], dst, src);
    // Set-up has created the second graph whenever the records are interlaced, so it can be used
    // here without a test.
    if (g[0]->dst.interlaced)
        pxs_graph_run(g[1], dst, src);
    return 0;
}
