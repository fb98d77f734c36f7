// Transcoder filter graphs: creating them from descriptions, parsing a
// description into a library graph, simple graphs per output stream,
// queuing keyboard commands and freeing.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_par.h"
#include "libnxfilter/filters.h"
#include "libnxfilter/scoped.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/utils.h"

namespace {

// Callback for the library logger, which hands back the logged object as a bare pointer. The cast
// holds because filter_graph_setup installs this class on FilterGraph objects.
const char *graph_item_name(void *obj) { return static_cast<FilterGraph *>(obj)->log_name; }

const NXClass filter_graph_class = {
    .class_name = "FilterGraph",
    .item_name = graph_item_name,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const char *output_item_name(void *obj) { return static_cast<OutputFilter *>(obj)->log_name; }

// The parent offset points the logger at log_parent, so a message about an output can also name
// its graph. add_outputs must fill log_parent before anything is logged on the output.
const NXClass output_filter_class = {
    .class_name = "OutputFilter",
    .item_name = output_item_name,
    .parent_log_context_offset = offsetof(OutputFilter, log_parent),
    .category = NX_CLASS_CATEGORY_FILTER,
};

// The name of an open pad: the filter's name when it has several pads of
// that direction, else "filter:pad".
char *describe_pad(const NXFilterContext *ctx, int pad_idx, bool output)
{
    // pad_idx has to be valid for the chosen direction. Both results are fresh allocations the
    // caller frees, and null means out of memory.
    const NXFilterPad *pads = output ? ctx->output_pads : ctx->input_pads;
    const unsigned nb = output ? ctx->nb_outputs : ctx->nb_inputs;
    if (nb > 1)
        return nx_strdup(ctx->filter->name);
    return nx_asprintf("%s:%s", ctx->filter->name, nx_filter_pad_name(pads, pad_idx));
}

// Reads the file named by the value of an option written as "/name".
int load_option_from_file(NXFilterContext *f, const char *opt_name, const char *path)
{
    // The option's type decides how the file is read: a binary option gets the raw bytes with an
    // explicit length, while other types, and names that are not found, go through the text path
    // and let nx_opt_set report the problem.
    const NXOption *o = nx_opt_find(f, opt_name, nullptr, 0, NX_OPT_SEARCH_CHILDREN);
    int ret;
    if (o && o->type == NX_OPT_TYPE_BINARY) {
        NXIOContext *io = nullptr;
        ret = nxio_open2(&io, path, NXIO_FLAG_READ, &transcoder_interrupt_cb, nullptr);
        if (ret < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Cannot open file '%s': %s\n", path, nx_err2str(ret));
            goto fail;
        }
        {
            const int64_t size = nxio_size(io);
            // The read and the option setter both take an int length, so larger files are refused
            // before the casts below. A file of 3,000,000,000 bytes exceeds 2,147,483,647 and ends
            // here with EIO.
            if (size < 0 || size > INT_MAX) {
                nx_log(nullptr, NX_LOG_ERROR, "Cannot obtain size of file %s\n", path);
                nxio_closep(&io);
                ret = NXERROR(EIO);
                goto fail;
            }
            // An empty file still asks for one byte, because a zero-size allocation may return
            // null and would then look like running out of memory.
            uint8_t *data = static_cast<uint8_t *>(nx_malloc(size ? size : 1));
            if (!data) {
                nxio_closep(&io);
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            ret = nxio_read(io, data, static_cast<int>(size));
            nxio_closep(&io);
            // A short read counts as a failure too. A negative result keeps its own error code,
            // and a short count becomes EIO.
            if (ret != size) {
                nx_free(data);
                nx_log(nullptr, NX_LOG_ERROR, "Error reading file %s\n", path);
                ret = ret < 0 ? ret : NXERROR(EIO);
                goto fail;
            }
            ret = nx_opt_set_bin(f, opt_name, data, static_cast<int>(size), NX_OPT_SEARCH_CHILDREN);
            nx_free(data);
        }
    } else {
        char *text = file_read_all(path);
        if (!text) {
            ret = NXERROR(EIO);
            goto fail;
        }
        ret = nx_opt_set(f, opt_name, text, NX_OPT_SEARCH_CHILDREN);
        nx_free(text);
    }
    if (ret >= 0)
        return 0;
// Also reached by falling through when the option rejects the loaded value, so each failure adds
// this line naming both the option and the file.
fail:
    nx_log(nullptr, NX_LOG_ERROR, "Error loading value for option '%s' from file '%s'\n", opt_name,
           path);
    return ret;
}

// Sets the options of each filter in the parsed segment directly on the filter instances. The
// filters must already exist, so this runs after nx_filter_graph_segment_create_filters and before
// the segment is applied. It stops at the first failure.
int apply_filter_options(NXFilterGraphSegment *seg)
{
    for (size_t i = 0; i < seg->nb_chains; i++) {
        NXFilterChain *ch = seg->chains[i];
        for (size_t j = 0; j < ch->nb_filters; j++) {
            NXFilterParams *p = ch->filters[j];
            nx_assert0(p->filter);
            const NXDictionaryEntry *e = nullptr;
            while ((e = nx_dict_iterate(p->opts, e))) {
                // The key is tried as written first, so an option whose real name starts with a
                // slash takes precedence. After "not found", "/text" with value "title.txt"
                // becomes option "text" set to the contents of title.txt.
                int ret = nx_opt_set(p->filter, e->key, e->value, NX_OPT_SEARCH_CHILDREN);
                const char *key = e->key;
                if (ret == NXERROR_OPTION_NOT_FOUND && key[0] == '/') {
                    key++;
                    ret = load_option_from_file(p->filter, key, e->value);
                    if (ret < 0)
                        return ret;
                }
                if (ret < 0) {
                    nx_log(nullptr, NX_LOG_ERROR, "Error applying option '%s' to filter '%s': %s\n",
                           key, p->filter->filter->name, nx_err2str(ret));
                    return ret;
                }
            }
            // Everything in the dictionary has been set by now. Freeing it leaves nothing for the
            // later segment apply to set a second time.
            nx_dict_free(&p->opts);
        }
    }
    return 0;
}

// Frees one input and clears the caller's pointer. It accepts inputs that add_inputs left half
// built, since their unset fields are still zero.
void input_filter_free(InputFilter **pifp)
{
    InputFilter *ifp = *pifp;
    if (!ifp)
        return;
    // The queue stores frame pointers, so frames still waiting for a graph must be freed one by
    // one before the queue itself goes.
    if (ifp->frame_queue) {
        NXFrame *frame;
        while (nx_fifo_read(ifp->frame_queue, &frame, 1) >= 0)
            nx_frame_free(&frame);
        nx_fifo_freep(&ifp->frame_queue);
    }
    nx_frame_free(&ifp->sub2video.frame);
    nx_frame_free(&ifp->opts.fallback);
    nx_buffer_unref(&ifp->hw_frames_ctx);
    nx_freep(&ifp->linklabel);
    nx_freep(&ifp->opts.name);
    nx_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    nx_channel_layout_uninit(&ifp->ch_layout);
    nx_freep(&ifp->name);
    nx_freep(&ifp->input_name);
    nx_freep(pifp);
}

// Counterpart of input_filter_free for outputs. The side data list was cloned for this output
// alone, so freeing it here does not touch another output's list.
void output_filter_free(OutputFilter **pofp)
{
    OutputFilter *ofp = *pofp;
    if (!ofp)
        return;
    nx_frame_free(&ofp->last_frame);
    nx_dict_free(&ofp->sws_opts);
    nx_dict_free(&ofp->swr_opts);
    nx_freep(&ofp->linklabel);
    nx_freep(&ofp->name);
    nx_freep(&ofp->output_name);
    nx_freep(&ofp->apad);
    nx_channel_layout_uninit(&ofp->ch_layout);
    nx_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
    nx_freep(pofp);
}

// Sets the has-sources flag when a filter makes frames on its own.
bool graph_has_sources(const NXFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const NXFilterDescriptor *f = graph->filters[i]->filter;
        // A filter without input pads is a source, unless it merely declares its inputs later
        // through the dynamic flag. The apad filter is listed by name because it has an input yet
        // can go on producing padding after that input ends.
        if ((!nx_filter_pad_count(f, 0) && !(f->flags & NXFILTER_FLAG_DYNAMIC_INPUTS)) ||
            !strcmp(f->name, "apad"))
            return true;
    }
    return false;
}

// Creates one InputFilter for each open input pad of the parsed graph. Elements join fg->inputs
// before they are complete, so on an error they stay there and filter_graph_free cleans them up.
int add_inputs(FilterGraph *fg, NXFilterInOut *inputs)
{
    for (NXFilterInOut *cur = inputs; cur; cur = cur->next) {
        auto *ifp = static_cast<InputFilter *>(
            array_append_new_element(sizeof(InputFilter), &fg->inputs, &fg->nb_inputs));
        if (!ifp)
            return NXERROR(ENOMEM);
        ifp->graph = fg;
        // A negative format means "not known yet". The filter thread holds back building its graph
        // while an input still has one.
        ifp->format = -1;
        ifp->color_space = NXCOL_SPC_UNSPECIFIED;
        ifp->color_range = NXCOL_RANGE_UNSPECIFIED;
        ifp->alpha_mode = 0;
        ifp->index = fg->nb_inputs - 1;
        // No trim unless a source asks for one: inputs fed by loopback
        // decoders or other graphs never set these, and a zero duration
        // would drop every frame.
        ifp->opts.trim_start_us = NX_NOPTS_VALUE;
        ifp->opts.trim_end_us = INT64_MAX;
        // Holds frames that arrive before the graph can be built. It starts with room for 8
        // pointers and grows, as one input may deliver many frames while another has yet to show
        // its format.
        ifp->frame_queue = nx_fifo_alloc(8, sizeof(NXFrame *), NX_FIFO_FLAG_AUTO_GROW);
        if (!ifp->frame_queue)
            return NXERROR(ENOMEM);
        // The label is moved, not copied. Clearing cur->name keeps the in/out list from freeing
        // the same string when the caller releases it.
        ifp->linklabel = cur->name;
        cur->name = nullptr;
        ifp->type = nx_filter_pad_type(cur->filter_ctx->input_pads, cur->pad_idx);
        if (ifp->type != NXMEDIA_TYPE_VIDEO && ifp->type != NXMEDIA_TYPE_AUDIO) {
            nx_log(fg, NX_LOG_FATAL, "Only video and audio filters supported currently.\n");
            return NXERROR(ENOSYS);
        }
        ifp->name = describe_pad(cur->filter_ctx, cur->pad_idx, false);
        if (!ifp->name)
            return NXERROR(ENOMEM);
    }
    return 0;
}

// Creates one OutputFilter for each open output pad, with the same clean-up rule as add_inputs.
// opts may be null, in which case flags, side data, crop and matrix keep their zero values.
int add_outputs(FilterGraph *fg, NXFilterInOut *outputs, const FilterOutputOptions *opts)
{
    for (NXFilterInOut *cur = outputs; cur; cur = cur->next) {
        auto *ofp = static_cast<OutputFilter *>(
            array_append_new_element(sizeof(OutputFilter), &fg->outputs, &fg->nb_outputs));
        if (!ofp)
            return NXERROR(ENOMEM);
        // The atomic counters are zeroed by the zeroed allocation.
        ofp->klass = &output_filter_class;
        ofp->log_parent = fg;
        ofp->graph = fg;
        ofp->color_space = NXCOL_SPC_UNSPECIFIED;
        ofp->format = -1;
        ofp->index = fg->nb_outputs - 1;
        ofp->type = nx_filter_pad_type(cur->filter_ctx->output_pads, cur->pad_idx);
        // Builds a short tag from the first letter of the media type and the index: the first
        // video output becomes "vo0", an audio output at index 1 becomes "ao1".
        snprintf(ofp->log_name, sizeof(ofp->log_name), "%co%d",
                 filter_media_type_name(ofp->type)[0], ofp->index);
        ofp->linklabel = cur->name;
        cur->name = nullptr;
        if (ofp->type != NXMEDIA_TYPE_VIDEO && ofp->type != NXMEDIA_TYPE_AUDIO) {
            nx_log(fg, NX_LOG_FATAL, "Only video and audio filters supported currently.\n");
            return NXERROR(ENOSYS);
        }
        ofp->name = describe_pad(cur->filter_ctx, cur->pad_idx, true);
        if (!ofp->name)
            return NXERROR(ENOMEM);
        if (opts) {
            ofp->flags = opts->flags;
            // Each output gets its own copies: one list shared by several
            // outputs would be freed once per output.
            for (int i = 0; i < opts->nb_side_data; i++) {
                const int ret =
                    nx_frame_side_data_clone(&ofp->side_data, &ofp->nb_side_data,
                                             opts->side_data[i], 0);
                if (ret < 0)
                    return ret;
            }
            ofp->crop_top = opts->crop_top;
            ofp->crop_bottom = opts->crop_bottom;
            ofp->crop_left = opts->crop_left;
            ofp->crop_right = opts->crop_right;
            const NXFrameSideData *sd = nx_frame_side_data_get(
                ofp->side_data, ofp->nb_side_data, NX_FRAME_DATA_DISPLAYMATRIX);
            // The size is checked before the copy, so a record shorter than nine 32-bit values is
            // not read past its end. Without a usable record the matrix stays all zero.
            if (sd && sd->size >= sizeof(ofp->displaymatrix))
                memcpy(ofp->displaymatrix, sd->data, sizeof(ofp->displaymatrix));
        }
    }
    return 0;
}

// Names, on the run's last line, the first filter of the description that
// this build does not have.
void note_missing_filter(const NXFilterGraphSegment &seg)
{
    // The segment is scanned in description order. A filter that was created, or whose name the
    // library does know, is passed over, so the reported name is one that really is absent.
    for (size_t i = 0; i < seg.nb_chains; i++)
        for (size_t j = 0; j < seg.chains[i]->nb_filters; j++) {
            const NXFilterParams *p = seg.chains[i]->filters[j];
            if (!p->filter && p->filter_name && !nx_filter_find_by_name(p->filter_name)) {
                failure_cause_set("this build has no filter '%s'", p->filter_name);
                return;
            }
        }
}

} // namespace

const char *filter_media_type_name(int type)
{
    // Falling back to a non-empty string matters to callers that take the first character for a
    // log name; an unknown type gives 'u' there.
    const char *s = nx_get_media_type_string(static_cast<NXMediaType>(type));
    return s ? s : "unknown";
}

const char *filter_pts_text(char buf[32], int64_t pts)
{
    // The longest 64-bit decimal, sign included, has 20 characters, so 32 bytes leave room for the
    // terminator.
    if (pts == NX_NOPTS_VALUE)
        snprintf(buf, 32, "NOPTS");
    else
        snprintf(buf, 32, "%" PRId64, pts);
    return buf;
}

int filter_graph_parse(void *logctx, NXFilterGraph *graph, const char *desc,
                       NXFilterInOut **inputs, NXFilterInOut **outputs, NXBufferRef *hw_device)
{
    (void)logctx;
    *inputs = nullptr;
    *outputs = nullptr;
    // The parse runs in stages so that devices and file-loaded options can be put in place between
    // creating the filters and applying the segment. On failure the caller still owns graph and
    // must release whatever the two lists hold.
    NXFilterGraphSegment *raw = nullptr;
    int ret = nx_filter_graph_segment_parse(graph, desc, 0, &raw);
    // The scoped pointer takes over the segment before ret is checked, so every return below
    // releases it.
    NxFilterGraphSegmentPtr seg(raw);
    if (ret < 0)
        return ret;
    ret = nx_filter_graph_segment_create_filters(seg.get(), 0);
    if (ret == NXERROR_FILTER_NOT_FOUND)
        note_missing_filter(*seg);
    if (ret < 0)
        return ret;
    // Each filter that can work with hardware frames gets its own reference to the device. This
    // happens before the segment is applied, while the filters are created but not yet finished.
    if (hw_device) {
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            NXFilterContext *f = graph->filters[i];
            if (!(f->filter->internal_flags & KR_FILTER_FLAG_HWFRAME_AWARE))
                continue;
            nx_buffer_unref(&f->hw_device_ctx);
            f->hw_device_ctx = nx_buffer_ref(hw_device);
            if (!f->hw_device_ctx)
                return NXERROR(ENOMEM);
        }
    }
    ret = apply_filter_options(seg.get());
    if (ret < 0)
        return ret;
    return nx_filter_graph_segment_apply(seg.get(), 0, inputs, outputs);
}

// Creates a graph object, learns its open pads from the description and registers it with the
// scheduler. It takes over *graph_desc on success and failure alike. With pfg the caller owns the
// object; without it the object joins the global list. After most failures the partly built object
// remains reachable there, to be released with filter_graph_free.
int filter_graph_setup(FilterGraph **pfg, char **graph_desc, Scheduler *sch,
                       const FilterOutputOptions *opts)
{
    // Zeroed memory lets filter_graph_free run on an object that was abandoned at any later step.
    auto *fg = static_cast<FilterGraph *>(nx_mallocz(sizeof(FilterGraph)));
    if (!fg) {
        nx_freep(graph_desc);
        return NXERROR(ENOMEM);
    }
    if (pfg) {
        *pfg = fg;
        // A graph owned through pfg has no place in the global list, hence the index -1.
        fg->index = -1;
    } else {
        FilterGraph **slot = static_cast<FilterGraph **>(nx_realloc_array(
            filter_graphs, static_cast<size_t>(nb_filter_graphs) + 1, sizeof(*filter_graphs)));
        // A failed reallocation leaves the old array valid. Nothing points to fg yet, so it has to
        // be freed here.
        if (!slot) {
            nx_freep(graph_desc);
            nx_free(fg);
            return NXERROR(ENOMEM);
        }
        filter_graphs = slot;
        filter_graphs[nb_filter_graphs++] = fg;
        fg->index = nb_filter_graphs - 1;
    }

    fg->klass = &filter_graph_class;
    fg->graph_desc = *graph_desc;
    *graph_desc = nullptr;
    // Negative stands for "no thread count given"; simple_filter_graph_init replaces it when its
    // options carry a value of zero or more.
    fg->nb_threads = -1;
    fg->sch = sch;
    fg->disable_conversions = !auto_conversion_filters;
    nx_bprint_init(&fg->graph_print_buf, 0, NX_BPRINT_SIZE_UNLIMITED);
    snprintf(fg->log_name, sizeof(fg->log_name), "fc#%d", fg->index);

    fg->frame = nx_frame_alloc();
    fg->frame_enc = nx_frame_alloc();
    if (!fg->frame || !fg->frame_enc)
        return NXERROR(ENOMEM);

    // This library graph serves only to discover pads and sources, and it is gone when the
    // function returns. The filter thread builds the graph that carries frames.
    NxFilterGraphPtr graph(nx_filter_graph_alloc());
    if (!graph)
        return NXERROR(ENOMEM);
    graph->nb_threads = 1;

    NXFilterInOut *raw_in = nullptr, *raw_out = nullptr;
    int ret = filter_graph_parse(fg, graph.get(), fg->graph_desc, &raw_in, &raw_out,
                                 hw_registry_filter_device());
    // Ownership is taken before the error check, so lists left by a failed parse are released as
    // well.
    NxFilterInOutPtr inputs(raw_in), outputs(raw_out);
    if (ret < 0)
        return ret;

    // Must be read while the temporary graph still exists; the filter thread later uses the flag
    // to decide how long to keep pulling.
    fg->have_sources = graph_has_sources(graph.get());

    ret = add_inputs(fg, inputs.get());
    if (ret < 0)
        return ret;
    ret = add_outputs(fg, outputs.get(), opts);
    if (ret < 0)
        return ret;

    if (!fg->nb_outputs) {
        nx_log(fg, NX_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        return NXERROR(ENOSYS);
    }

    // Registration comes last, when the numbers of inputs and outputs are final. A non-negative
    // result is the graph's index in the scheduler, needed for every later scheduler call.
    ret = scheduler_add_filter_graph(sch, fg->nb_inputs, fg->nb_outputs, filter_stage_thread, fg);
    if (ret < 0)
        return ret;
    fg->sch_idx = ret;
    return 0;
}

// Builds the one-input, one-output graph of a single stream and binds both ends. pfg and opts must
// not be null. On an error after set-up, *pfg stays set and the caller remains responsible for
// freeing it.
int simple_filter_graph_init(FilterGraph **pfg, InputStream *ist, char **graph_desc,
                             Scheduler *sch, unsigned sched_idx_enc,
                             const FilterOutputOptions *opts)
{
    // No output options are passed here; they are handed to output_filter_bind_stream below
    // instead.
    int ret = filter_graph_setup(pfg, graph_desc, sch, nullptr);
    if (ret < 0)
        return ret;
    FilterGraph *fg = *pfg;
    fg->is_simple = 1;
    // Replaces the "fc#-1" name from the set-up. A video stream whose options are named "#0:1"
    // logs as "vf#0:1".
    snprintf(fg->log_name, sizeof(fg->log_name), "%cf%s",
             filter_media_type_name(ist->par->codec_type)[0], opts->name ? opts->name : "");

    // Checked before inputs[0] and outputs[0] are used. A description such as one with a split and
    // two open ends is turned away here.
    if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
        nx_log(fg, NX_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. "
               "However, it had %d input(s) and %d output(s). Please adjust, or use a complex "
               "filtergraph (-filter_complex) instead.\n",
               fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
        return NXERROR(EINVAL);
    }
    if (fg->outputs[0]->type != ist->par->codec_type) {
        nx_log(fg, NX_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               filter_media_type_name(fg->outputs[0]->type), filter_media_type_name(ist->par->codec_type));
        return NXERROR(EINVAL);
    }

    ret = input_filter_bind_stream(fg->inputs[0], ist, opts->vs);
    if (ret < 0)
        return ret;
    ret = output_filter_bind_stream(fg->outputs[0], sched_idx_enc, opts);
    if (ret < 0)
        return ret;
    if (opts->nb_threads >= 0)
        fg->nb_threads = static_cast<int>(opts->nb_threads);
    return 0;
}

int filter_graph_is_simple(const FilterGraph *fg) { return fg->is_simple; }

// Release callback of the buffer that carries a command. It also handles a command whose strings
// were only partly allocated, since the missing ones are null.
void filter_command_free(void *, uint8_t *data)
{
    auto *fc = reinterpret_cast<QueuedFilterCommand *>(data);
    nx_freep(&fc->target);
    nx_freep(&fc->command);
    nx_freep(&fc->arg);
    nx_free(fc);
}

// Wraps a command in a reference-counted buffer and sends it to the filter thread inside a frame.
// There is no return value: when memory runs out or the scheduler refuses, the command is dropped.
void filter_graph_send_keyboard_command(FilterGraph *fg, double time, const char *target,
                                        const char *command, const char *arg, int all_filters)
{
    auto *fc = static_cast<QueuedFilterCommand *>(nx_mallocz(sizeof(QueuedFilterCommand)));
    if (!fc)
        return;
    NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(fc), sizeof(*fc),
                                        filter_command_free, nullptr, 0);
    // Until the buffer exists the command is a plain allocation. From then on the buffer owns it,
    // so the error path below drops the reference instead of freeing fc.
    if (!buf) {
        nx_free(fc);
        return;
    }
    fc->target = nx_strdup(target);
    fc->command = nx_strdup(command);
    fc->arg = nx_strdup(arg ? arg : "");
    if (!fc->target || !fc->command || !fc->arg) {
        nx_buffer_unref(&buf);
        return;
    }
    fc->time = time;
    fc->all_filters = all_filters;

    nx_frame_unref(fg->frame);
    // The frame now owns the buffer reference. The filter thread recognises a command by its input
    // index and casts the data of buf[0] back to QueuedFilterCommand.
    fg->frame->buf[0] = buf;
    fg->frame->opaque = reinterpret_cast<void *>(intptr_t(FRAME_OPAQUE_SEND_COMMAND));
    if (scheduler_filter_command(fg->sch, fg->sch_idx, fg->frame) < 0)
        nx_frame_unref(fg->frame);
}

// Releases the graph with its inputs and outputs, and clears the caller's pointer; a null graph is
// accepted. The filter thread works on the same object, so it must have ended first.
void filter_graph_free(FilterGraph **pfg)
{
    FilterGraph *fg = *pfg;
    if (!fg)
        return;
    for (int i = 0; i < fg->nb_inputs; i++)
        input_filter_free(&fg->inputs[i]);
    nx_freep(&fg->inputs);
    for (int i = 0; i < fg->nb_outputs; i++)
        output_filter_free(&fg->outputs[i]);
    nx_freep(&fg->outputs);
    nx_freep(&fg->graph_desc);
    nx_bprint_finalize(&fg->graph_print_buf, nullptr);
    nx_frame_free(&fg->frame);
    nx_frame_free(&fg->frame_enc);
    nx_freep(pfg);
}
