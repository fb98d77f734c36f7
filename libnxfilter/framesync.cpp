// The frame synchroniser: pulls frames from every input of its parent
// filter, chooses which one is current on each input at every step and
// calls the owner's event callback when a new set is ready.
#include "libnxfilter/framesync.h"

#include <climits>
#include <cstddef>

#include "libnxfilter/filter_internal.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

namespace {

#define OFF(x) static_cast<int>(offsetof(KRFrameSync, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

// The offsets let the option code write straight into KRFrameSync. CONST rows are named values for
// the option sharing their last string, not fields. The accepted range of eof_action runs from the
// REPEAT to the PASS constant, so a further action has to lie within it or the range must change.
const NXOption kFrameSyncOptions[] = {
    {"eof_action", "Action to take when encountering EOF from secondary input ", OFF(opt_eof_action), NX_OPT_TYPE_INT, {.i64 = KR_FRAMESYNC_EOF_REPEAT}, KR_FRAMESYNC_EOF_REPEAT, KR_FRAMESYNC_EOF_PASS, kFV, "eof_action"},
    {"repeat", "Repeat the previous frame.", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_EOF_REPEAT}, 0, 0, kFV, "eof_action"},
    {"endall", "End both streams.", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_EOF_ENDALL}, 0, 0, kFV, "eof_action"},
    {"pass", "Pass through the main input.", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_EOF_PASS}, 0, 0, kFV, "eof_action"},
    {"shortest", "force termination when the shortest input terminates", OFF(opt_shortest), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {"repeatlast", "extend last frame of secondary streams beyond EOF", OFF(opt_repeatlast), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kFV, nullptr},
    {"ts_sync_mode", "How strictly to sync streams based on secondary input timestamps", OFF(opt_ts_sync_mode), NX_OPT_TYPE_INT, {.i64 = KR_FRAMESYNC_TS_DEFAULT}, KR_FRAMESYNC_TS_DEFAULT, KR_FRAMESYNC_TS_NEAREST, kFV, "ts_sync_mode"},
    {"default", "Frame from secondary input with the nearest lower or equal timestamp to the primary input frame", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_TS_DEFAULT}, 0, 0, kFV, "ts_sync_mode"},
    {"nearest", "Frame from secondary input with the absolute nearest timestamp to the primary input frame", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_TS_NEAREST}, 0, 0, kFV, "ts_sync_mode"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

// The end of the whole output, at pts in the common time base (or none).
void framesync_eof(KRFrameSync *fs, int64_t pts)
{
    // With eof set, advance stops looping; clearing frame_ready keeps kr_framesync_activate from
    // calling on_event for a set that was just completed.
    fs->eof = 1;
    fs->frame_ready = 0;
    NXFilterLink *out = fs->parent->outputs[0];
    if (pts != NX_NOPTS_VALUE)
        pts = nx_rescale_q_rnd(pts, fs->time_base, out->time_base,
                               NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
    kr_link_set_in_status(out, NXERROR_EOF, pts);
}

// Recomputes the highest sync value among inputs that have not ended. Only a new frame on an input
// of that level triggers an event. With values 2 and 1 the first input drives the output; once its
// sync falls to 0, the level becomes 1 and the second takes over. Level 0 means no input is left
// to drive, which ends the output.
void sync_level_update(KRFrameSync *fs, int64_t eof_pts)
{
    unsigned level = 0;
    for (unsigned i = 0; i < fs->nb_in; i++)
        if (fs->in[i].state != KR_FRAMESYNC_STATE_EOF && fs->in[i].sync > level)
            level = fs->in[i].sync;
    if (level < fs->sync_level)
        nx_log(fs, NX_LOG_VERBOSE, "Sync level %u\n", level);
    // Nearest matching applies only to inputs below the driving level; the drivers themselves keep
    // exact timestamps. It is set again at each level change because a follower can become a
    // driver.
    if (fs->opt_ts_sync_mode > KR_FRAMESYNC_TS_DEFAULT)
        for (unsigned i = 0; i < fs->nb_in; i++)
            fs->in[i].ts_mode = fs->in[i].sync < level ? fs->opt_ts_sync_mode : KR_FRAMESYNC_TS_DEFAULT;
    if (level)
        fs->sync_level = level;
    else
        framesync_eof(fs, eof_pts);
}

// Parks a consumed frame as the input's next entry, with its pts converted to the common time base
// so that entries of different inputs can be compared. The entry belongs to fs from here on.
void inject_frame(KRFrameSync *fs, unsigned i, NXFrame *frame)
{
    KRFrameSyncIn *in = &fs->in[i];
    const int64_t pts = nx_rescale_q_rnd(frame->pts, in->time_base, fs->time_base,
                                         NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
    frame->pts = pts;
    in->frame_next = frame;
    in->pts_next = pts;
    in->have_next = 1;
}

// Queues the end of an input as a next entry without a frame, so that it takes effect in timestamp
// order like a frame would.
void inject_status(KRFrameSync *fs, unsigned i, int status, int64_t eof_pts)
{
    KRFrameSyncIn *in = &fs->in[i];
    // Cleared before the level is recomputed, because the input's state turns to EOF only when
    // advance reaches the queued entry.
    in->sync = 0;
    sync_level_update(fs, status == NXERROR_EOF ? eof_pts : NX_NOPTS_VALUE);
    in->frame_next = nullptr;
    in->have_next = 1;
    // A last frame at pts 10 gives way at 11, unless it is to be extended without end or no frame
    // ever became current. INT64_MAX then puts the end after all real timestamps.
    in->pts_next = in->state == KR_FRAMESYNC_STATE_RUN && in->after != KR_FRAMESYNC_EXT_INFINITY
                       ? nx_sat_add64(in->pts, 1)
                       : INT64_MAX;
}

// Whether input i's waiting entry replaces its current frame at pts.
bool becomes_current(const KRFrameSyncIn *in, int64_t pts)
{
    if (in->have_next && in->pts_next == pts)
        return true;
    // Takes a later entry early if it is strictly closer. At pts 10 with a current frame at 4, a
    // next one at 12 wins (2 against 6), while one at 16 is a tie and has to wait.
    if (in->ts_mode == KR_FRAMESYNC_TS_NEAREST && in->have_next && in->pts_next != INT64_MAX &&
        in->pts != NX_NOPTS_VALUE &&
        nx_sat_sub64(in->pts_next, pts) < nx_sat_sub64(pts, in->pts))
        return true;
    // Stretches the input's first frame back to steps before its own timestamp.
    return in->before == KR_FRAMESYNC_EXT_INFINITY && in->state == KR_FRAMESYNC_STATE_BOF &&
           in->have_next;
}

// Runs steps until a set is ready, the output has ended or an input has to be waited for. Each
// step first makes sure that every input still running has a next entry, then moves to the lowest
// waiting timestamp and swaps in the entries due there.
int advance(KRFrameSync *fs)
{
    NXFilterContext *ctx = fs->parent;
    while (!(fs->frame_ready || fs->eof)) {
        unsigned nb_active = 0, nb_miss = 0;
        for (unsigned i = 0; i < fs->nb_in; i++) {
            KRFrameSyncIn *in = &fs->in[i];
            if (in->have_next || in->state == KR_FRAMESYNC_STATE_EOF)
                continue;
            nb_active++;
            NXFrame *frame = nullptr;
            const int ret = kr_inlink_consume_frame(ctx->inputs[i], &frame);
            if (ret < 0)
                return ret;
            if (ret > 0) {
                inject_frame(fs, i, frame);
                continue;
            }
            int status = 0;
            int64_t status_pts = NX_NOPTS_VALUE;
            if (kr_inlink_acknowledge_status(ctx->inputs[i], &status, &status_pts) > 0) {
                // The status time is in the input's own time base.
                if (status_pts != NX_NOPTS_VALUE)
                    status_pts = nx_rescale_q_rnd(status_pts, in->time_base, fs->time_base,
                                                  NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
                inject_status(fs, i, status, status_pts);
                // The ended input was the last one with a sync value, so framesync_eof has already
                // closed the output.
                if (fs->eof)
                    return 0;
                continue;
            }
            nb_miss++;
        }
        // A step cannot be chosen while an input is missing its next entry, since that entry might
        // turn out to be the earliest. Entries already gathered stay in place for the next call.
        if (nb_miss) {
            // Gives up without requesting anything only when no polled input delivered and the
            // output wants no frame.
            if (nb_miss == nb_active && !kr_outlink_frame_wanted(ctx->outputs[0]))
                return KR_ERROR_NOT_READY;
            for (unsigned i = 0; i < fs->nb_in; i++)
                if (!fs->in[i].have_next && fs->in[i].state != KR_FRAMESYNC_STATE_EOF)
                    kr_inlink_request_frame(ctx->inputs[i]);
            return 0;
        }

        int64_t pts = INT64_MAX;
        for (unsigned i = 0; i < fs->nb_in; i++)
            if (fs->in[i].have_next && fs->in[i].pts_next < pts)
                pts = fs->in[i].pts_next;
        // Only end entries parked at INT64_MAX are waiting, so no step remains.
        if (pts == INT64_MAX) {
            framesync_eof(fs, NX_NOPTS_VALUE);
            break;
        }
        for (unsigned i = 0; i < fs->nb_in; i++) {
            KRFrameSyncIn *in = &fs->in[i];
            if (!becomes_current(in, pts))
                continue;
            // Ownership moves from frame_next to frame, and the frame replaced is released. A null
            // frame marks the queued end of the input.
            nx_frame_free(&in->frame);
            in->frame = in->frame_next;
            in->pts = in->pts_next;
            in->frame_next = nullptr;
            in->pts_next = NX_NOPTS_VALUE;
            in->have_next = 0;
            in->state = in->frame ? KR_FRAMESYNC_STATE_RUN : KR_FRAMESYNC_STATE_EOF;
            if (in->sync == fs->sync_level && in->frame)
                fs->frame_ready = 1;
            // An input set to stop the output ends it as soon as its end entry becomes current,
            // even if another input completed a set in this same step.
            if (in->state == KR_FRAMESYNC_STATE_EOF && in->after == KR_FRAMESYNC_EXT_STOP) {
                framesync_eof(fs, NX_NOPTS_VALUE);
                return 0;
            }
        }
        // Holds the event back while an input that must be present from the start has no frame
        // yet. The step itself still counts, so the loop goes on to the next timestamp.
        if (fs->frame_ready)
            for (unsigned i = 0; i < fs->nb_in; i++)
                if (fs->in[i].state == KR_FRAMESYNC_STATE_BOF &&
                    fs->in[i].before == KR_FRAMESYNC_EXT_STOP)
                    fs->frame_ready = 0;
        fs->pts = pts;
    }
    return 0;
}

} // namespace

const char *kr_framesync_item_name(void *)
{
    return "framesync";
}

const NXClass kr_framesync_class = {
    .class_name = "framesync",
    .item_name = kr_framesync_item_name,
    .option = kFrameSyncOptions,
    .parent_log_context_offset = static_cast<int>(offsetof(KRFrameSync, parent)),
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXClass *kr_framesync_child_class_iterate(void **iter)
{
    // Any non-null iterator means the single class was already returned, so the second call yields
    // null.
    const NXClass *c = *iter ? nullptr : &kr_framesync_class;
    *iter = reinterpret_cast<void *>(static_cast<uintptr_t>(1));
    return c;
}

// The class pointer doubles as the mark that defaults are set, so options changed between this
// call and kr_framesync_init survive. The structure has to be zeroed before the first call.
void kr_framesync_preinit(KRFrameSync *fs)
{
    if (fs->nx_class)
        return;
    fs->nx_class = &kr_framesync_class;
    nx_opt_set_defaults(fs);
}

int kr_framesync_init(KRFrameSync *fs, NXFilterContext *parent, unsigned nb_in)
{
    kr_framesync_preinit(fs);
    fs->parent = parent;
    fs->nb_in = nb_in;
    // At least one element is requested, because a zero-sized allocation may return null and would
    // look like a failure. The entries start zeroed; the owner fills in time_base, sync, before
    // and after before kr_framesync_configure.
    fs->in = static_cast<KRFrameSyncIn *>(nx_calloc(nb_in ? nb_in : 1, sizeof(*fs->in)));
    if (!fs->in) {
        fs->nb_in = 0;
        return NXERROR(ENOMEM);
    }
    return 0;
}

int kr_framesync_configure(KRFrameSync *fs)
{
    // Overlapping options are brought into agreement first. This has to precede the choice of time
    // base, which looks only at inputs whose sync value is still set.
    if (!fs->opt_repeatlast || fs->opt_eof_action == KR_FRAMESYNC_EOF_PASS) {
        fs->opt_repeatlast = 0;
        fs->opt_eof_action = KR_FRAMESYNC_EOF_PASS;
    }
    if (fs->opt_shortest || fs->opt_eof_action == KR_FRAMESYNC_EOF_ENDALL) {
        fs->opt_shortest = 1;
        fs->opt_eof_action = KR_FRAMESYNC_EOF_ENDALL;
    }
    if (!fs->opt_repeatlast)
        for (unsigned i = 1; i < fs->nb_in; i++) {
            fs->in[i].after = KR_FRAMESYNC_EXT_NULL;
            fs->in[i].sync = 0;
        }
    if (fs->opt_shortest)
        for (unsigned i = 0; i < fs->nb_in; i++)
            fs->in[i].after = KR_FRAMESYNC_EXT_STOP;

    // A time base set by the owner is kept. Otherwise the first synced input supplies it and each
    // later one is merged in; with a single synced input, its time base is used unchanged.
    if (!fs->time_base.num) {
        for (unsigned i = 0; i < fs->nb_in; i++) {
            if (!fs->in[i].sync)
                continue;
            fs->time_base = fs->time_base.num
                                ? nx_gcd_q(fs->time_base, fs->in[i].time_base, 500000,
                                           NXRational{1, 1000000})
                                : fs->in[i].time_base;
        }
        if (!fs->time_base.num) {
            nx_log(fs, NX_LOG_ERROR, "Impossible to set time base\n");
            return NXERROR(EINVAL);
        }
        nx_log(fs, NX_LOG_VERBOSE, "Selected %d/%d time base\n", fs->time_base.num,
               fs->time_base.den);
    }

    for (unsigned i = 0; i < fs->nb_in; i++)
        fs->in[i].pts = fs->in[i].pts_next = NX_NOPTS_VALUE;
    // Starting from the largest value lets the first update accept whatever level the inputs give.
    fs->sync_level = UINT_MAX;
    sync_level_update(fs, NX_NOPTS_VALUE);
    return 0;
}

// One activation delivers at most one event. A status already set on the output is passed back to
// every input instead, so that they stop producing.
int kr_framesync_activate(KRFrameSync *fs)
{
    NXFilterContext *ctx = fs->parent;
    if (const int status = kr_outlink_get_status(ctx->outputs[0])) {
        for (unsigned i = 0; i < ctx->nb_inputs; i++)
            kr_link_set_out_status(ctx->inputs[i], status);
        return 0;
    }
    int ret = advance(fs);
    if (ret < 0)
        return ret;
    if (fs->eof || !fs->frame_ready)
        return 0;
    ret = fs->on_event(fs);
    if (ret < 0)
        return ret;
    fs->frame_ready = 0;
    return 0;
}

// Without get, the frame stays owned by fs and must not be freed by the caller. With get, the
// caller owns the result, either the frame itself or a clone. An input with no current frame
// yields null and still returns 0.
int kr_framesync_get_frame(KRFrameSync *fs, unsigned in, NXFrame **rframe, unsigned get)
{
    NXFrame *frame = fs->in[in].frame;
    if (!frame || !get) {
        *rframe = frame;
        return 0;
    }
    const int64_t next = fs->in[in].have_next ? fs->in[in].pts_next : INT64_MAX;
    bool needed_again = false;
    // Checks whether another synced input may step before this one changes. If this input's next
    // entry is at 20 and another's is at 15 or not yet known, the current frame will be needed
    // again and must be cloned.
    for (unsigned i = 0; i < fs->nb_in; i++)
        if (i != in && fs->in[i].sync &&
            (!fs->in[i].have_next || fs->in[i].pts_next < next))
            needed_again = true;
    if (needed_again) {
        frame = nx_frame_clone(frame);
        if (!frame)
            return NXERROR(ENOMEM);
    } else {
        fs->in[in].frame = nullptr;
    }
    fs->frame_ready = 0;
    *rframe = frame;
    return 0;
}

void kr_framesync_uninit(KRFrameSync *fs)
{
    for (unsigned i = 0; i < fs->nb_in; i++) {
        nx_frame_free(&fs->in[i].frame);
        nx_frame_free(&fs->in[i].frame_next);
    }
    nx_freep(&fs->in);
    fs->nb_in = 0;
}

// The main input has the higher sync value, so it alone triggers events while it runs, and nothing
// is output before its first frame. A second input that has not started does not hold events back.
// Both extend their last frame by default; kr_framesync_configure may override that.
int kr_framesync_init_dualinput(KRFrameSync *fs, NXFilterContext *parent)
{
    const int ret = kr_framesync_init(fs, parent, 2);
    if (ret < 0)
        return ret;
    fs->in[0].time_base = parent->inputs[0]->time_base;
    fs->in[1].time_base = parent->inputs[1]->time_base;
    fs->in[0].sync = 2;
    fs->in[0].before = KR_FRAMESYNC_EXT_STOP;
    fs->in[0].after = KR_FRAMESYNC_EXT_INFINITY;
    fs->in[1].sync = 1;
    fs->in[1].before = KR_FRAMESYNC_EXT_NULL;
    fs->in[1].after = KR_FRAMESYNC_EXT_INFINITY;
    return 0;
}

// On success the caller owns *f0, while *f1 is only lent and may be null.
int kr_framesync_dualinput_get(KRFrameSync *fs, NXFrame **f0, NXFrame **f1)
{
    NXFilterContext *ctx = fs->parent;
    NXFrame *mainpic = nullptr, *secondpic = nullptr;
    int ret = kr_framesync_get_frame(fs, 0, &mainpic, 1);
    if (ret < 0)
        return ret;
    ret = kr_framesync_get_frame(fs, 1, &secondpic, 0);
    if (ret < 0) {
        nx_frame_free(&mainpic);
        return ret;
    }
    if (!mainpic)
        return NXERROR_BUG;
    // Uses the time of the step, not the frame's own: a main frame from pts 100 repeated for a
    // second-input frame at 110 has to go out at 110.
    mainpic->pts = nx_rescale_q(fs->pts, fs->time_base, ctx->outputs[0]->time_base);
    if (ctx->disabled)
        secondpic = nullptr;
    *f0 = mainpic;
    *f1 = secondpic;
    return 0;
}

int kr_framesync_dualinput_get_writable(KRFrameSync *fs, NXFrame **f0, NXFrame **f1)
{
    int ret = kr_framesync_dualinput_get(fs, f0, f1);
    if (ret < 0)
        return ret;
    ret = kr_inlink_make_frame_writable(fs->parent->inputs[0], f0);
    if (ret < 0) {
        // Only the main frame is released, because the second still belongs to fs.
        nx_frame_free(f0);
        *f1 = nullptr;
        return ret;
    }
    return 0;
}
