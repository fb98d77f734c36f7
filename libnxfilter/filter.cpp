// Filter registry lookups, filter instances with their generic options,
// option text, timeline expressions, generic commands, pads and slice jobs.
#include <cmath>
#include <cstring>

#include "libnxfilter/filter_internal.h"
#include "libnxfilter/version.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/utils.h"
#include "libnxutil/version_info.h"

// Builds filter instances from a registry of descriptors, feeds them options and commands, and
// frees them again. kr_filter_context_alloc makes a zeroed instance with default options and its
// own pad arrays; an init call then applies option text or a dictionary, picks the slice runner,
// runs the filter's init and compiles the enable expression. After that, frames are tested against
// the compiled expression and slice jobs go through the stored runner. Generic options live in
// NXFilterContext itself and the filter's own in priv, which is reached as a child object, so one
// option search covers both. The class pointer has to stay the first field of the context, as the
// assertion checks, because option and log calls take the context as an untyped object.
NX_ASSERT_CLASS_FIRST(NXFilterContext, nx_class);

namespace {

constexpr int kFlagsF = NX_OPT_FLAG_FILTERING_PARAM;

// The flags column decides when an option may change: only enable carries the runtime flag here.
// The last column ties named constants to their option, so "slice" belongs to thread_type and
// "auto" to threads. The -1 default of extra_hw_frames means unset, which kr_filter_init_hw_frames
// tells apart from an explicit 0.
const NXOption kFilterOptions[] = {
    {"thread_type", "Allowed thread types", offsetof(NXFilterContext, thread_type),
     NX_OPT_TYPE_FLAGS, {.i64 = NXFILTER_THREAD_SLICE}, 0, 2147483647, kFlagsF, "thread_type"},
    {"slice", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXFILTER_THREAD_SLICE}, 0, 0, kFlagsF,
     "thread_type"},
    {"enable", "set enable expression", offsetof(NXFilterContext, enable_text), NX_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, kFlagsF | NX_OPT_FLAG_RUNTIME_PARAM, nullptr},
    {"threads", "Allowed number of threads", offsetof(NXFilterContext, nb_threads),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2147483647, kFlagsF, "threads"},
    {"auto", "autodetect a suitable number of threads to use", 0, NX_OPT_TYPE_CONST, {.i64 = 0},
     0, 0, kFlagsF, "threads"},
    {"extra_hw_frames", "Number of extra hardware frames to allocate for the user",
     offsetof(NXFilterContext, extra_hw_frames), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 2147483647,
     kFlagsF, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const char *filter_item_name(void *ptr)
{
    // The instance name is optional, so logging falls back to the descriptor's name; ctx->filter
    // must therefore be set before anything is logged on the context.
    const auto *ctx = static_cast<const NXFilterContext *>(ptr);
    return ctx->name ? ctx->name : ctx->filter->name;
}

void *filter_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<NXFilterContext *>(obj);
    // There is at most one child, priv, and only for filters with a private class. Any non-null
    // prev means it was already handed out, which ends the walk.
    if (!prev && ctx->filter && ctx->filter->private_class && ctx->priv)
        return ctx->priv;
    return nullptr;
}

const NXClass *filter_child_class_iterate(void **iter)
{
    // The iterator stores the next registry index cast to a pointer, not an address. At the end it
    // keeps the index of the null terminator, so further calls go on returning null.
    auto i = reinterpret_cast<uintptr_t>(*iter);
    const NXFilterDescriptor *f;
    while ((f = kr_filter_list[i])) {
        i++;
        if (f->private_class) {
            *iter = reinterpret_cast<void *>(i);
            return f->private_class;
        }
    }
    *iter = reinterpret_cast<void *>(i);
    return nullptr;
}

const NXClass kFilterClass = {
    .class_name = "NXFilter",
    .item_name = filter_item_name,
    .option = kFilterOptions,
    .version = LIBNXFILTER_VERSION_INT,
    .category = NX_CLASS_CATEGORY_FILTER,
    .child_next = filter_child_next,
    .child_class_iterate = filter_child_class_iterate,
    .state_flags_offset = offsetof(NXFilterContext, state),
};

// The order is a contract with kr_filter_timeline_disabled, which fills enable_vars by index: t is
// 0, n is 1, w is 2, h is 3. A new name also needs a larger allocation in
// kr_filter_set_enable_expr and a value stored before evaluation.
const char *const kTimelineVars[] = {"t", "n", "w", "h", nullptr};

void free_command(KRFilterCommand *c)
{
    nx_free(c->command);
    nx_free(c->arg);
    nx_free(c);
}

// Grows the pad and link arrays in step and stores a shallow copy of newpad with an empty link
// slot. The arrays may move, so pointers into the old pad array do not survive the call.
int append_pad(unsigned *count, NXFilterPad **pads, NXFilterLink ***links, const NXFilterPad *newpad)
{
    const unsigned idx = *count;
    auto *p = static_cast<NXFilterPad *>(nx_realloc_array(*pads, idx + 1, sizeof(**pads)));
    // Each successful realloc is stored at once, even if the other one fails, because the old
    // block may already be gone. The count rises only when both succeeded, so a failure leaves at
    // worst an unused spare slot.
    if (p)
        *pads = p;
    auto **l = static_cast<NXFilterLink **>(nx_realloc_array(*links, idx + 1, sizeof(**links)));
    if (l)
        *links = l;
    if (!p || !l) {
        // An owned name is consumed on failure too, so the caller must not free it whatever the
        // result.
        if (newpad->flags & NXFILTERPAD_FLAG_FREE_NAME)
            nx_free(const_cast<char *>(newpad->name));
        return NXERROR(ENOMEM);
    }
    (*pads)[idx] = *newpad;
    (*links)[idx] = nullptr;
    (*count)++;
    return 0;
}

// Links go first, while the pad arrays still exist. Only names flagged as owned are freed; the
// others may point into the filter's static descriptor.
void free_pads_and_links(NXFilterContext *ctx)
{
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        kr_link_free(&ctx->inputs[i]);
        if (ctx->input_pads[i].flags & NXFILTERPAD_FLAG_FREE_NAME)
            nx_free(const_cast<char *>(ctx->input_pads[i].name));
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        kr_link_free(&ctx->outputs[i]);
        if (ctx->output_pads[i].flags & NXFILTERPAD_FLAG_FREE_NAME)
            nx_free(const_cast<char *>(ctx->output_pads[i].name));
    }
    nx_freep(&ctx->input_pads);
    nx_freep(&ctx->inputs);
    nx_freep(&ctx->output_pads);
    nx_freep(&ctx->outputs);
    ctx->nb_inputs = ctx->nb_outputs = 0;
}

} // namespace

const NXFilterDescriptor *nx_filter_iterate(unsigned *cursor)
{
    // The cursor must start at 0. It is not advanced past the null terminator, so calling again
    // after the end is harmless.
    const NXFilterDescriptor *f = kr_filter_list[*cursor];
    if (f)
        (*cursor)++;
    return f;
}

const NXFilterDescriptor *nx_filter_find_by_name(const char *name)
{
    if (!name)
        return nullptr;
    for (unsigned i = 0; kr_filter_list[i]; i++)
        if (!strcmp(kr_filter_list[i]->name, name))
            return kr_filter_list[i];
    return nullptr;
}

const NXClass *nx_filter_class(void) { return &kFilterClass; }
unsigned nx_filter_version(void) { return LIBNXFILTER_VERSION_INT; }
const char *nx_filter_configuration(void) { return KORVID_CONFIGURATION; }

unsigned nx_filter_pad_count(const NXFilterDescriptor *filter, int is_output)
{
    // These are the descriptor's static counts; pads appended to an instance show up only in the
    // context's nb_inputs and nb_outputs.
    return is_output ? filter->nb_outputs : filter->nb_inputs;
}
const char *nx_filter_pad_name(const NXFilterPad *pads, int pad_idx) { return pads[pad_idx].name; }
int nx_filter_pad_type(const NXFilterPad *pads, int pad_idx) { return pads[pad_idx].type; }

NXFilterContext *kr_filter_context_alloc(const NXFilterDescriptor *filter, const char *inst_name)
{
    if (!filter)
        return nullptr;
    auto *ctx = static_cast<NXFilterContext *>(nx_mallocz(sizeof(NXFilterContext)));
    if (!ctx)
        return nullptr;
    ctx->nx_class = &kFilterClass;
    ctx->filter = filter;
    bool preinited = false;
    // Shared exit for every failure after the context exists. It copes with any stage of
    // construction because the context was zeroed. The filter's uninit runs only if its preinit
    // succeeded, and options are released before the memory that holds them.
    auto fail = [&]() -> NXFilterContext * {
        if (preinited && filter->uninit)
            filter->uninit(ctx);
        nx_freep(&ctx->input_pads);
        nx_freep(&ctx->inputs);
        nx_freep(&ctx->output_pads);
        nx_freep(&ctx->outputs);
        ctx->nb_inputs = ctx->nb_outputs = 0;
        if (ctx->priv && filter->private_class)
            nx_opt_free(ctx->priv);
        nx_freep(&ctx->priv);
        nx_opt_free(ctx);
        nx_freep(&ctx->name);
        nx_free(ctx);
        return nullptr;
    };
    if (inst_name && !(ctx->name = nx_strdup(inst_name)))
        return fail();
    if (filter->private_size) {
        ctx->priv = nx_mallocz(static_cast<size_t>(filter->private_size));
        if (!ctx->priv)
            return fail();
    }
    if (filter->preinit) {
        if (filter->preinit(ctx) < 0)
            return fail();
        preinited = true;
    }
    nx_opt_set_defaults(ctx);
    if (filter->private_class && ctx->priv) {
        *static_cast<const NXClass **>(ctx->priv) = filter->private_class;
        nx_opt_set_defaults(ctx->priv);
    }
    // Serial execution is the fallback that stays in place unless init finds that slice threading
    // is allowed everywhere.
    ctx->slice_runner = kr_filter_execute_serial;
    if (filter->nb_inputs) {
        // The pads are copied so that an instance can append or alter its own without touching the
        // shared descriptor. The count is set only once both arrays exist.
        ctx->input_pads = static_cast<NXFilterPad *>(nx_memdup(filter->inputs,
                                                               filter->nb_inputs * sizeof(NXFilterPad)));
        ctx->inputs = static_cast<NXFilterLink **>(nx_calloc(filter->nb_inputs, sizeof(NXFilterLink *)));
        if (!ctx->input_pads || !ctx->inputs)
            return fail();
        ctx->nb_inputs = filter->nb_inputs;
    }
    if (filter->nb_outputs) {
        ctx->output_pads = static_cast<NXFilterPad *>(
            nx_memdup(filter->outputs, filter->nb_outputs * sizeof(NXFilterPad)));
        ctx->outputs = static_cast<NXFilterLink **>(nx_calloc(filter->nb_outputs, sizeof(NXFilterLink *)));
        if (!ctx->output_pads || !ctx->outputs)
            return fail();
        ctx->nb_outputs = filter->nb_outputs;
    }
    return ctx;
}

// Splits "value:key=value" text into dictionary entries without applying them. Bare values take
// option names in table order: with options a and b, "1:b=2" gives a=1, b=2. After the first
// explicit key no shorthand is offered, so a later bare value is an error. On failure, entries
// already added stay in *options for the caller to free.
int kr_filter_parse_options(void *log_ctx, const NXClass *priv_class, const char *args,
                            NXDictionary **options)
{
    const NXOption *o = nullptr;
    const NXOption *prev = nullptr;
    bool positional = true;
    auto next_shorthand = [&]() -> const char * {
        if (!priv_class || !priv_class->option)
            return nullptr;
        for (;;) {
            o = o ? (o[1].name ? o + 1 : nullptr) : (priv_class->option[0].name ? priv_class->option : nullptr);
            if (!o)
                return nullptr;
            // Named constants are not settable options, and an entry sharing the previous option's
            // offset is an alias of it. Skipping both keeps a long and a short name from using up
            // two positions.
            if (o->type == NX_OPT_TYPE_CONST || (prev && o->offset == prev->offset))
                continue;
            prev = o;
            return o->name;
        }
    };
    while (*args) {
        // Peek at the next positional name without consuming it unless used.
        const NXOption *saved_o = o, *saved_prev = prev;
        const char *shorthand = positional ? next_shorthand() : nullptr;
        char *parsed_key = nullptr, *value = nullptr;
        int ret = nx_opt_get_key_value(&args, "=", ":", shorthand ? NX_OPT_FLAG_IMPLICIT_KEY : 0,
                                       &parsed_key, &value);
        if (ret < 0) {
            if (ret == NXERROR(EINVAL))
                nx_log(log_ctx, NX_LOG_ERROR, "No option name near '%s'\n", args);
            else
                nx_log(log_ctx, NX_LOG_ERROR, "Unable to parse '%s': %s\n", args, nx_err2str(ret));
            return ret;
        }
        if (*args)
            args++;
        const char *key = shorthand;
        if (parsed_key) {
            key = parsed_key;
            positional = false;
            o = saved_o;
            prev = saved_prev;
        }
        nx_log(log_ctx, NX_LOG_DEBUG, "Setting '%s' to value '%s'\n", key, value);
        ret = nx_dict_set(options, key, value, NX_DICT_MULTIKEY);
        nx_free(parsed_key);
        nx_free(value);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Compiles a new enable expression and swaps it in. Used both at init and for the runtime "enable"
// command.
int kr_filter_set_enable_expr(NXFilterContext *ctx, const char *expr)
{
    if (!(ctx->filter->flags & NXFILTER_FLAG_SUPPORT_TIMELINE)) {
        nx_log(ctx, NX_LOG_ERROR, "Timeline ('enable' option) not supported with filter '%s'\n",
               ctx->filter->name);
        return NXERROR_PATCHWELCOME;
    }
    // The copy is needed because init passes ctx->enable_text itself as expr, and that string is
    // freed below.
    char *text = nx_strdup(expr);
    if (!text)
        return NXERROR(ENOMEM);
    if (!ctx->enable_vars) {
        ctx->enable_vars = static_cast<double *>(nx_calloc(4, sizeof(double)));
        if (!ctx->enable_vars) {
            nx_free(text);
            return NXERROR(ENOMEM);
        }
    }
    NXExpr *e = nullptr;
    const int ret = nx_expr_parse(&e, text, kTimelineVars, nullptr, nullptr, nullptr, nullptr, 0,
                                  ctx->priv);
    if (ret < 0) {
        nx_log(ctx->priv, NX_LOG_ERROR, "Error when evaluating the expression '%s' for enable\n",
               text);
        nx_free(text);
        return ret;
    }
    // The old expression is released only after the new one has parsed, so a bad runtime command
    // leaves the previous expression and its text in force.
    nx_expr_free(ctx->enable);
    ctx->enable = e;
    if (ctx->enable_text != text) {
        nx_free(ctx->enable_text);
        ctx->enable_text = text;
    }
    return 0;
}

// Returns nonzero when the filter should be off for this frame, and 0 when no expression is set. A
// result counts as on from an absolute value of 0.5 upward: 1 and -1 enable, while 0.4 and NaN
// disable.
int kr_filter_timeline_disabled(NXFilterLink *link, const NXFrame *frame)
{
    NXFilterContext *dst = link->dst;
    if (!dst->enable_text || !dst->enable)
        return 0;
    const double tb = link->time_base.den ? static_cast<double>(link->time_base.num) / link->time_base.den : 0;
    // t is in seconds: pts 50 with time base 1/25 gives 2. A pts of INT64_MIN marks a missing
    // timestamp and becomes NaN, so comparisons on t are not satisfied by a made-up time.
    dst->enable_vars[0] = frame->pts == INT64_MIN ? NAN : frame->pts * tb;
    dst->enable_vars[1] = static_cast<double>(link->frames_out);
    dst->enable_vars[2] = link->w;
    dst->enable_vars[3] = link->h;
    const double v = nx_expr_eval(dst->enable, dst->enable_vars, nullptr);
    return std::isnan(v) || std::fabs(v) < 0.5;
}

int nx_filter_init_dict(NXFilterContext *ctx, NXDictionary **options)
{
    if (ctx->state & 1) {
        nx_log(ctx, NX_LOG_ERROR, "Filter already initialized\n");
        return NXERROR(EINVAL);
    }
    // Generic options and the filter's private ones are set in one pass, through the child lookup.
    // Entries that match nothing remain in the dictionary, which is how nx_filter_init_str detects
    // unknown names.
    int ret = nx_opt_set_dict2(ctx, options, NX_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error applying generic filter options.\n");
        return ret;
    }
    // The graph's runner is taken only if the filter supports slices, the instance allows them,
    // and the graph both allows them and has a runner. Otherwise thread_type is cleared and the
    // serial runner from allocation stays. This comes before init so that the filter's init sees
    // the final choice.
    if ((ctx->filter->flags & NXFILTER_FLAG_SLICE_THREADS) &&
        (ctx->thread_type & NXFILTER_THREAD_SLICE) && ctx->graph &&
        (ctx->graph->thread_type & NXFILTER_THREAD_SLICE) && ctx->graph->slice_runner) {
        ctx->thread_type = NXFILTER_THREAD_SLICE;
        ctx->slice_runner = ctx->graph->slice_runner;
    } else {
        ctx->thread_type = 0;
    }
    if (ctx->filter->init && (ret = ctx->filter->init(ctx)) < 0)
        return ret;
    if (ctx->enable_text && (ret = kr_filter_set_enable_expr(ctx, ctx->enable_text)) < 0)
        return ret;
    ctx->state |= 1;
    return 0;
}

int nx_filter_init_str(NXFilterContext *ctx, const char *args)
{
    NXDictionary *options = nullptr;
    int ret = 0;
    if (args && *args)
        ret = kr_filter_parse_options(ctx, ctx->filter->private_class, args, &options);
    if (ret >= 0)
        ret = nx_filter_init_dict(ctx, &options);
    // Leftover options are checked after initialization, so this error can be returned for a
    // context whose init has already run. The context is not freed here; that remains the caller's
    // job.
    if (ret >= 0 && nx_dict_count(options)) {
        const NXDictionaryEntry *e = nx_dict_iterate(options, nullptr);
        nx_log(ctx, NX_LOG_ERROR, "No such option: %s.\n", e->key);
        ret = NXERROR_OPTION_NOT_FOUND;
    }
    nx_dict_free(&options);
    return ret;
}

void nx_filter_context_free(NXFilterContext *ctx)
{
    if (!ctx)
        return;
    // Leaving the graph comes first, while the context is still whole.
    if (ctx->graph)
        nx_filter_graph_remove_filter(ctx->graph, ctx);
    // Runs whether or not init ever ran or succeeded, so a filter's uninit must cope with a
    // private struct that holds only zeros and defaults. Pads and links are still present at this
    // point.
    if (ctx->filter->uninit)
        ctx->filter->uninit(ctx);
    free_pads_and_links(ctx);
    if (ctx->filter->private_class && ctx->priv)
        nx_opt_free(ctx->priv);
    nx_buffer_unref(&ctx->hw_device_ctx);
    nx_freep(&ctx->name);
    nx_freep(&ctx->priv);
    while (ctx->commands) {
        KRFilterCommand *c = ctx->commands;
        ctx->commands = c->next;
        free_command(c);
    }
    // Releases the string options stored in the context, among them enable_text, so it must come
    // before the context memory goes.
    nx_opt_free(ctx);
    nx_expr_free(ctx->enable);
    ctx->enable = nullptr;
    nx_freep(&ctx->enable_vars);
    nx_free(ctx);
}

// "ping" and "enable" are handled here first, so a filter's own handler does not see them. Other
// commands go to that handler, or give ENOSYS if there is none.
int kr_filter_process_command(NXFilterContext *ctx, const char *cmd, const char *arg, char *res,
                              int res_len, int flags)
{
    if (!strcmp(cmd, "ping")) {
        char local[256];
        if (!res) {
            res = local;
            res_len = sizeof(local);
            // The reply is appended, not written from the start, so the buffer needs a terminator
            // first. A caller passing its own res must likewise supply a terminated string.
            local[0] = 0;
        }
        if (res_len > 0)
            nx_strlcatf(res, static_cast<size_t>(res_len), "pong from:%s %s\n", ctx->filter->name,
                        ctx->name ? ctx->name : "");
        if (res == local)
            nx_log(ctx, NX_LOG_INFO, "%s", local);
        return 0;
    }
    if (!strcmp(cmd, "enable"))
        return kr_filter_set_enable_expr(ctx, arg ? arg : "");
    if (ctx->filter->process_command)
        return ctx->filter->process_command(ctx, cmd, arg, res, res_len, flags);
    return NXERROR(ENOSYS);
}

int kr_filter_process_command_generic(NXFilterContext *ctx, const char *cmd, const char *arg,
                                      char *res, int res_len, int flags)
{
    (void)res;
    (void)res_len;
    (void)flags;
    // A filter without private options accepts any command as a no-op with result 0.
    if (!ctx->filter->private_class)
        return 0;
    void *target = nullptr;
    // This lookup is only a gate: it asks for runtime options, so a name it does not find gives
    // ENOSYS and nothing is changed. The set call then does the actual search and assignment.
    const NXOption *o = nx_opt_find2(ctx->priv, cmd, nullptr,
                                     NX_OPT_FLAG_RUNTIME_PARAM | NX_OPT_FLAG_FILTERING_PARAM,
                                     NX_OPT_SEARCH_CHILDREN, &target);
    if (!o)
        return NXERROR(ENOSYS);
    return nx_opt_set(ctx->priv, cmd, arg, NX_OPT_SEARCH_CHILDREN);
}

int kr_filter_append_input_pad(NXFilterContext *f, const NXFilterPad *p)
{
    return append_pad(&f->nb_inputs, &f->input_pads, &f->inputs, p);
}
int kr_filter_append_output_pad(NXFilterContext *f, const NXFilterPad *p)
{
    return append_pad(&f->nb_outputs, &f->output_pads, &f->outputs, p);
}
int kr_filter_append_input_pad_owned_name(NXFilterContext *f, NXFilterPad *p)
{
    // Hands the name over to the context: it is freed with the pads, or by append_pad if appending
    // fails. The flag is set on the caller's struct, which is then copied.
    p->flags |= NXFILTERPAD_FLAG_FREE_NAME;
    return kr_filter_append_input_pad(f, p);
}
int kr_filter_append_output_pad_owned_name(NXFilterContext *f, NXFilterPad *p)
{
    p->flags |= NXFILTERPAD_FLAG_FREE_NAME;
    return kr_filter_append_output_pad(f, p);
}

int kr_filter_thread_count(const NXFilterContext *ctx)
{
    const int graph_threads = ctx->graph ? ctx->graph->nb_threads : 1;
    // The instance setting can only lower the graph's count: with 8 graph threads, 4 gives 4,
    // while 16 and 0 (auto) both give 8. Without a graph the base is 1.
    return ctx->nb_threads > 0 && ctx->nb_threads < graph_threads ? ctx->nb_threads : graph_threads;
}

int kr_filter_execute_slices(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                             int nb_jobs)
{
    return ctx->slice_runner(ctx, job, arg, ret, nb_jobs);
}

// Runs the jobs in index order on the calling thread. A failing job does not stop the rest, and
// its code is visible only through ret, since the function itself returns 0; passing a null ret
// discards the codes.
int kr_filter_execute_serial(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                             int nb_jobs)
{
    for (int i = 0; i < nb_jobs; i++) {
        const int r = job(ctx, arg, i, nb_jobs);
        if (ret)
            ret[i] = r;
    }
    return 0;
}

int kr_filter_init_hw_frames(NXFilterContext *ctx, NXFilterLink *link, int default_pool_size)
{
    nx_assert0(link->hw_frames_ctx);
    auto *frames = reinterpret_cast<NXHWFramesContext *>(link->hw_frames_ctx->data);
    // A pool size of 0 is left alone, so neither the extra frames nor the default applies to it.
    if (frames->initial_pool_size == 0)
        return 0;
    // An explicit count is added to the pool: 20 with 4 extra gives 24. When unset (-1), the size
    // is replaced instead, so 20 with a default of 32 becomes 32.
    if (ctx->extra_hw_frames >= 0)
        frames->initial_pool_size += ctx->extra_hw_frames;
    else
        frames->initial_pool_size = default_pool_size;
    return 0;
}
