// Binding filter-graph inputs to their sources (input streams, loopback
// decoders, other graphs' outputs) and outputs to their sinks (encoders,
// other graphs' inputs), and the passes that bind every complex graph.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/utils.h"

namespace {

// The third field is the input's own index within its graph, so a link reaches one particular
// input of the graph's scheduler node. The bind functions here for decoders, streams and graph
// outputs build their destination through this.
SchNodeRef filter_input_node(const FilterGraph *fg, const InputFilter *ifp)
{
    return SchNodeRef{SCH_NODE_FILTER_INPUT, fg->sch_idx, static_cast<uint32_t>(ifp->index)};
}

// Connects a decoder to an input of exactly the same media type; unlike input_filter_bind_stream,
// it does not accept subtitles for a video input. An input may be bound once only: the flag goes
// up before the checks, so after a failure a second attempt stops at the assertion. Callers
// therefore have to treat an error as final.
int ifilter_bind_dec(InputFilter *ifp, Decoder *dec, const ViewSpec *vs)
{
    FilterGraph *fg = ifp->graph;
    nx_assert0(!ifp->bound);
    ifp->bound = 1;
    if (dec->type != ifp->type) {
        nx_log(fg, NX_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n",
               filter_media_type_name(dec->type), filter_media_type_name(ifp->type));
        return NXERROR(EINVAL);
    }
    ifp->type_src = ifp->type;
    SchNodeRef src;
    // Runs before the name is copied and the link is made, because both depend on it: opts.name is
    // read just below and src is the source end of the connection.
    int ret = decoder_output_name(dec, ifp, &ifp->opts, vs, &src);
    if (ret < 0)
        return ret;
    ifp->input_name = nx_strdup(ifp->opts.name);
    if (!ifp->input_name)
        return NXERROR(EINVAL);
    return scheduler_connect(fg->sch, src, filter_input_node(fg, ifp));
}

// Reads a decimal, 0x-hexadecimal or 0-octal index; *end follows it.
long parse_index(const char *s, char **end) { return strtol(s, end, 0); }

// An unbound output of another complex graph: with a label, the first
// output with that label; without one, the first unbound output.
OutputFilter *find_graph_output(const FilterGraph *self, const char *label, int *graph_pos)
{
    // Graphs are scanned in array order, and a graph's own outputs never feed its own inputs.
    // *graph_pos is written only on a match, so it must not be read after a null return. It is a
    // position in filter_graphs, which goes stale once a graph is removed from that array.
    for (int i = 0; i < nb_filter_graphs; i++) {
        FilterGraph *other = filter_graphs[i];
        if (other == self)
            continue;
        for (int j = 0; j < other->nb_outputs; j++) {
            OutputFilter *ofp = other->outputs[j];
            // Outputs already tied to an encoder or to another graph's input are passed over, even
            // if their label would match. Being marked as needed does not exclude an output, so
            // the committing pass can find again what the first pass marked.
            if (ofp->bound)
                continue;
            if (label && (!ofp->linklabel || strcmp(ofp->linklabel, label)))
                continue;
            *graph_pos = i;
            return ofp;
        }
    }
    return nullptr;
}

// A file index, a colon and a stream specifier: the first matching stream
// of the input's type (or a subtitle stream for a video input).
int find_labelled_stream(FilterGraph *fg, InputFilter *ifp, const char *label,
                         InputStream **pist, ViewSpec *vs)
{
    char *p;
    // For the label "1:v", file_idx becomes 1 and p stops at the colon; the step below then leaves
    // p at "v", the stream specifier.
    const long file_idx = parse_index(label, &p);
    if (file_idx < 0 || file_idx >= nb_input_files) {
        nx_log(fg, NX_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
               static_cast<int>(file_idx), fg->graph_desc);
        return NXERROR(EINVAL);
    }
    InputFile *f = input_files[file_idx];
    if (*p == ':')
        p++;
    StreamSpec ss = {};
    int ret = stream_spec_parse(&ss, p, 1, fg);
    if (ret < 0) {
        nx_log(fg, NX_LOG_ERROR, "Invalid stream specifier: %s\n", p);
        return ret;
    }
    if (ifp->type == NXMEDIA_TYPE_VIDEO) {
        // The view specifier is read from what the stream specifier left over. That text belongs
        // to ss, so it has to be parsed before ss is cleared.
        const char *rest = ss.remainder ? ss.remainder : "";
        ret = view_specifier_parse(&rest, vs);
        if (ret < 0) {
            stream_spec_clear(&ss);
            return ret;
        }
    }
    NXStream *found = nullptr;
    for (unsigned i = 0; i < f->ctx->nb_streams; i++) {
        NXStream *st = f->ctx->streams[i];
        const int type = st->codecpar->codec_type;
        // The media type is tested before the specifier, so a specifier matching several kinds of
        // stream still gives a usable one. If it matches audio stream 0 and video streams 1 and 2,
        // a video input gets stream 1.
        if (type != ifp->type &&
            !(type == NXMEDIA_TYPE_SUBTITLE && ifp->type == NXMEDIA_TYPE_VIDEO))
            continue;
        if (stream_spec_match(&ss, f->ctx, st, fg)) {
            found = st;
            break;
        }
    }
    // The results outlive ss: found points into the file's format context, and p points into the
    // label, so the message below can still print it.
    stream_spec_clear(&ss);
    if (!found) {
        nx_log(fg, NX_LOG_FATAL,
               "Stream specifier '%s' in filtergraph description %s matches no streams.\n", p,
               fg->graph_desc);
        return NXERROR(EINVAL);
    }
    *pist = f->streams[found->index];
    return 0;
}

} // namespace

// Connects a demuxed stream to an input, for simple and complex graphs alike. Types must agree,
// except that a video input also takes subtitles, which are then rendered onto a canvas. As with
// decoders, the input counts as bound from the start, even if a later step fails.
int input_filter_bind_stream(InputFilter *ifp, InputStream *ist, const ViewSpec *vs)
{
    FilterGraph *fg = ifp->graph;
    nx_assert0(!ifp->bound);
    ifp->bound = 1;
    const int type = ist->par->codec_type;
    if (type != ifp->type && !(ifp->type == NXMEDIA_TYPE_VIDEO && type == NXMEDIA_TYPE_SUBTITLE)) {
        nx_log(fg, NX_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n",
               filter_media_type_name(type), filter_media_type_name(ifp->type));
        return NXERROR(EINVAL);
    }
    // Keeps the type of the source, which may differ from the input's own: a subtitle stream on a
    // video input has type video and type_src subtitle. The canvas setup below depends on this
    // difference.
    ifp->type_src = ist->st->codecpar->codec_type;
    // The frame must exist before input_stream_add_filter is called, since it is handed over as
    // part of opts.
    ifp->opts.fallback = nx_frame_alloc();
    if (!ifp->opts.fallback)
        return NXERROR(ENOMEM);

    SchNodeRef src;
    int ret = input_stream_add_filter(ist, ifp, filter_graph_is_simple(fg), vs, &ifp->opts, &src);
    if (ret < 0)
        return ret;
    ifp->input_name = nx_strdup(ifp->opts.name);
    if (!ifp->input_name)
        return NXERROR(EINVAL);
    ret = scheduler_connect(fg->sch, src, filter_input_node(fg, ifp));
    if (ret < 0)
        return ret;

    // Subtitles have no picture format of their own, so the input's parameters are set here
    // instead. The canvas size comes from opts and is read only after input_stream_add_filter has
    // been given them. Timestamps count microseconds: 1.5 seconds is 1500000.
    if (ifp->type_src == NXMEDIA_TYPE_SUBTITLE) {
        ifp->sub2video.frame = nx_frame_alloc();
        if (!ifp->sub2video.frame)
            return NXERROR(ENOMEM);
        ifp->width = ifp->opts.sub2video_width;
        ifp->height = ifp->opts.sub2video_height;
        ifp->format = NX_PIX_FMT_BGRA;
        ifp->time_base = NXRational{1, 1000000};
        nx_log(fg, NX_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
    }
    return 0;
}

// Links output out_idx of fg_src to an input of another graph. Both ends must still be unbound,
// and both are marked here, so neither can be chosen again by find_graph_output or by the passes
// over unbound inputs.
int filter_output_bind_input(InputFilter *ifp, FilterGraph *fg_src, int out_idx)
{
    FilterGraph *fg = ifp->graph;
    OutputFilter *ofp = fg_src->outputs[out_idx];
    nx_assert0(!ifp->bound);
    ifp->bound = 1;
    if (ifp->type != ofp->type) {
        nx_log(fg, NX_LOG_ERROR, "Tried to connect %s output to %s input\n",
               filter_media_type_name(ofp->type), filter_media_type_name(ifp->type));
        return NXERROR(EINVAL);
    }
    ifp->type_src = ifp->type;

    char name[32];
    // The output is named after the input it feeds: input 0 of graph 1 gives "fg:1:0". Two
    // full-width 32-bit integers need 27 bytes with the terminator, so the buffer is large enough.
    snprintf(name, sizeof(name), "fg:%d:%d", fg->index, ifp->index);

    nx_assert0(!ofp->bound);
    ofp->bound = 1;
    ofp->needed = 1;
    // The label served only to find this output. The input keeps its own copy, which
    // complex_graph_bind still prints if this call fails.
    nx_freep(&ofp->linklabel);
    ofp->output_name = nx_strdup(name);
    if (!ofp->output_name)
        return NXERROR(EINVAL);
    ifp->ofilter_src = ofp;
    // Appends the destination to the existing log name, so "x" becomes "x->fg:1:0". The size
    // passed is the room left after the current text, so a long name is cut short instead of
    // overrunning the buffer.
    const size_t len = strlen(ofp->log_name);
    snprintf(ofp->log_name + len, sizeof(ofp->log_name) - len, "->%s", ofp->output_name);

    return scheduler_connect(
        fg->sch,
        SchNodeRef{SCH_NODE_FILTER_OUTPUT, fg_src->sch_idx, static_cast<uint32_t>(out_idx)},
        filter_input_node(fg, ifp));
}

// Connects an output to an encoder and copies over the encoder's constraints. Setting needed
// matters to filter_graphs_bind_all, which rejects or removes graphs with outputs nobody uses, so
// encoder outputs of complex graphs have to be bound before that runs.
int output_filter_bind_stream(OutputFilter *ofp, unsigned sched_idx_enc,
                              const FilterOutputOptions *opts)
{
    FilterGraph *fg = ofp->graph;
    nx_assert0(!ofp->bound);
    ofp->bound = 1;
    ofp->needed = 1;
    nx_freep(&ofp->linklabel);
    ofp->flags |= opts->flags;
    ofp->ts_offset = opts->ts_offset;
    ofp->enc_timebase = opts->enc_timebase;
    ofp->trim_start_us = opts->trim_start_us;
    ofp->trim_duration_us = opts->trim_duration_us;
    ofp->output_name = nx_strdup(opts->name);
    if (!ofp->output_name)
        return NXERROR(EINVAL);
    int ret = nx_dict_copy(&ofp->sws_opts, opts->sws_opts, 0);
    if (ret < 0)
        return ret;
    ret = nx_dict_copy(&ofp->swr_opts, opts->swr_opts, 0);
    if (ret < 0)
        return ret;
    // Added after the caller's resampler options have been copied, so that the setting lands in
    // this output's own dictionary and the caller's stays unchanged.
    if (opts->flags & OFILTER_FLAG_AUDIO_24BIT) {
        ret = nx_dict_set(&ofp->swr_opts, "output_sample_bits", "24", 0);
        if (ret < 0)
            return ret;
    }

    // A simple graph's output logs under the graph's own name with no parent. An output of a
    // complex graph keeps its name and gains the destination, which tells several outputs of one
    // graph apart.
    if (fg->is_simple) {
        ofp->log_parent = nullptr;
        snprintf(ofp->log_name, sizeof(ofp->log_name), "%s", fg->log_name);
    } else {
        const size_t len = strlen(ofp->log_name);
        snprintf(ofp->log_name + len, sizeof(ofp->log_name) - len, "->%s", ofp->output_name);
    }

    if (ofp->type == NXMEDIA_TYPE_VIDEO) {
        ofp->width = opts->width;
        ofp->height = opts->height;
        // Each property follows the same pattern: a value fixed by the caller is stored as the
        // single choice, otherwise the list of acceptable values is passed on for a later choice.
        // Here -1 means that no format was fixed.
        if (opts->format != -1)
            ofp->format = opts->format;
        else
            ofp->formats = opts->formats;
        if (opts->color_space != NXCOL_SPC_UNSPECIFIED)
            ofp->color_space = opts->color_space;
        else
            ofp->color_spaces = opts->color_spaces;
        if (opts->color_range != NXCOL_RANGE_UNSPECIFIED)
            ofp->color_range = opts->color_range;
        else
            ofp->color_ranges = opts->color_ranges;
        if (opts->alpha_mode != NX_ALPHA_MODE_UNSPECIFIED)
            ofp->alpha_mode = opts->alpha_mode;
        else
            ofp->alpha_modes = opts->alpha_modes;
        // The setting belongs to the whole graph, so one output asking for it is enough, and
        // binding a further output without the flag does not undo it.
        fg->disable_conversions |= !!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT);

        ofp->last_frame = nx_frame_alloc();
        if (!ofp->last_frame)
            return NXERROR(ENOMEM);
        ofp->fps_mode = opts->vsync_method;
        ofp->framerate = opts->frame_rate;
        ofp->max_framerate = opts->max_frame_rate;
        ofp->framerate_supported = opts->frame_rates;
        // opts->enc may be null, so it is tested before its id is read.
        if (opts->enc && opts->enc->id == NX_CODEC_ID_MPEG4)
            ofp->framerate_clip = 65535;
        ofp->dup_warning = 1000;
    } else if (ofp->type == NXMEDIA_TYPE_AUDIO) {
        if (opts->format != -1)
            ofp->format = opts->format;
        else
            ofp->formats = opts->formats;
        if (opts->sample_rate)
            ofp->sample_rate = opts->sample_rate;
        else
            ofp->sample_rates = opts->sample_rates;
        // Three cases: a full layout is copied as is; a bare channel count is turned into a
        // layout; with no count, the list of acceptable layouts is passed on.
        if (opts->ch_layout.nb_channels) {
            if (opts->ch_layout.order != NX_CHANNEL_ORDER_UNSPEC) {
                ret = nx_channel_layout_copy(&ofp->ch_layout, &opts->ch_layout);
                if (ret < 0)
                    return ret;
            } else {
                const NXChannelLayout *pick = nullptr;
                // The first listed layout with the wanted channel count wins, and an entry with
                // zero channels ends the list. For 6 channels, a list of 2- and 6-channel layouts
                // gives the second; a list holding only 1 and 2, or a null list, falls through to
                // the default 6-channel layout.
                for (const NXChannelLayout *l = opts->ch_layouts; l && l->nb_channels; l++) {
                    if (l->nb_channels == opts->ch_layout.nb_channels) {
                        pick = l;
                        break;
                    }
                }
                if (pick) {
                    ret = nx_channel_layout_copy(&ofp->ch_layout, pick);
                    if (ret < 0)
                        return ret;
                } else {
                    nx_channel_layout_default(&ofp->ch_layout, opts->ch_layout.nb_channels);
                }
            }
        } else {
            ofp->ch_layouts = opts->ch_layouts;
        }
    }

    return scheduler_connect(
        fg->sch,
        SchNodeRef{SCH_NODE_FILTER_OUTPUT, fg->sch_idx, static_cast<uint32_t>(ofp->index)},
        SchNodeRef{SCH_NODE_ENCODER, sched_idx_enc, 0});
}

// Resolves one input of a complex graph; without commit only marks the
// graph output it would use as needed (decoders bind at once).
int complex_graph_bind(FilterGraph *fg, InputFilter *ifp, int commit)
{
    InputStream *ist = nullptr;
    ViewSpec vs = {};
    int ret;

    // Sources are tried in a fixed order: loopback decoder, another graph's output, then a file's
    // stream. An output labelled "0:v" therefore takes precedence over stream "0:v" of the first
    // file.
    if (ifp->linklabel && !strncmp(ifp->linklabel, "dec:", 4)) {
        char *p;
        // The 4 skips "dec:". For "dec:1" the index is 1 and p is left at whatever follows the
        // digits, which for video is read as a view specifier.
        const long dec_idx = parse_index(ifp->linklabel + 4, &p);
        if (dec_idx < 0 || dec_idx >= nb_decoders) {
            nx_log(fg, NX_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n",
                   static_cast<int>(dec_idx), fg->graph_desc);
            return NXERROR(EINVAL);
        }
        if (ifp->type == NXMEDIA_TYPE_VIDEO) {
            const char *rest = p;
            if (*rest == ':')
                rest++;
            ret = view_specifier_parse(&rest, &vs);
            if (ret < 0)
                return ret;
        }
        // This happens even without commit. The input is then bound, so the committing pass skips
        // it and does not trip the assertion against binding twice.
        ret = ifilter_bind_dec(ifp, decoders[dec_idx], &vs);
        if (ret < 0)
            nx_log(fg, NX_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n",
                   ifp->name);
        return ret;
    }

    if (ifp->linklabel) {
        int pos;
        OutputFilter *ofp = find_graph_output(fg, ifp->linklabel, &pos);
        if (ofp) {
            // A trial run only records that the output has a consumer. It stays unbound, and the
            // same search finds it again when the binding is committed.
            if (!commit) {
                ofp->needed = 1;
                return 0;
            }
            nx_log(fg, NX_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n",
                   ifp->linklabel, pos, ofp->index);
            ret = filter_output_bind_input(ifp, filter_graphs[pos], ofp->index);
            if (ret < 0)
                nx_log(fg, NX_LOG_ERROR, "Error binding filtergraph input %s\n", ifp->linklabel);
            return ret;
        }
        ret = find_labelled_stream(fg, ifp, ifp->linklabel, &ist, &vs);
        if (ret < 0)
            return ret;
        if (commit)
            nx_log(fg, NX_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n",
                   ifp->linklabel, ist->file->index, ist->index);
    } else {
        int pos;
        // Without a label, the first free output of another graph is taken, whatever its media
        // type. A mismatch is reported by filter_output_bind_input, not avoided by searching
        // further.
        OutputFilter *ofp = find_graph_output(fg, nullptr, &pos);
        if (ofp) {
            if (!commit) {
                ofp->needed = 1;
                return 0;
            }
            nx_log(fg, NX_LOG_VERBOSE, "Binding unlabeled filtergraph input to filtergraph output %d:%d\n",
                   pos, ofp->index);
            ret = filter_output_bind_input(ifp, filter_graphs[pos], ofp->index);
            if (ret < 0)
                nx_log(fg, NX_LOG_ERROR, "Error binding filtergraph input %d:%d\n", pos,
                       ofp->index);
            return ret;
        }
        // Input streams are considered only once no graph output is free.
        ist = input_stream_find_unused(ifp->type);
        if (!ist) {
            nx_log(fg, NX_LOG_FATAL,
                   "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
                   filter_media_type_name(ifp->type), ifp->name);
            return NXERROR(EINVAL);
        }
        if (commit)
            nx_log(fg, NX_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n",
                   ifp->index, ist->file->index, ist->index);
    }

    // A trial run that gets here has still parsed the label and looked up the stream, so a bad
    // file index or specifier is reported before any graph is removed or any stream is bound.
    if (!commit)
        return 0;
    ret = input_filter_bind_stream(ifp, ist, &vs);
    if (ret < 0)
        nx_log(fg, NX_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
               ifp->name);
    return ret;
}

// Works in three passes: find which graph outputs are wanted, drop internal graphs with an
// unwanted output, then bind for real. Binding in the first pass would be too early, since a graph
// about to be removed could already be linked to others. The first error ends the whole run.
int filter_graphs_bind_all(void)
{
    for (int i = 0; i < nb_filter_graphs; i++) {
        FilterGraph *fg = filter_graphs[i];
        for (int j = 0; j < fg->nb_inputs; j++) {
            if (fg->inputs[j]->bound)
                continue;
            const int ret = complex_graph_bind(fg, fg->inputs[j], 0);
            if (ret < 0)
                return ret;
        }
    }

    // Going backwards keeps removal simple: closing the gap at i moves only graphs that have
    // already been checked, and i - 1 is still the next one to visit.
    for (int i = nb_filter_graphs - 1; i >= 0; i--) {
        FilterGraph *fg = filter_graphs[i];
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter *ofp = fg->outputs[j];
            // An output is needed if an encoder or graph input is already bound to it, or if the
            // first pass marked it.
            if (ofp->needed)
                continue;
            const char *label = ofp->linklabel ? ofp->linklabel : "unlabeled";
            if (!fg->is_internal) {
                nx_log(fg, NX_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n",
                       ofp->name, j, label);
                return NXERROR(EINVAL);
            }
            nx_log(fg, NX_LOG_DEBUG,
                   "Internal filter '%s' has output %d (%s) unconnected. Removing graph\n",
                   ofp->name, j, label);
            // The node stays, emptied, so that no other graph's scheduler
            // index moves.
            filter_graph_task_free(fg->sch, fg->sch_idx);
            filter_graph_free(&filter_graphs[i]);
            // Closes the gap in the pointer array, using the count from before the removal. With 3
            // graphs and i = 1, one pointer moves down; for the last graph the length is zero.
            memmove(&filter_graphs[i], &filter_graphs[i + 1],
                    sizeof(*filter_graphs) * static_cast<size_t>(nb_filter_graphs - i - 1));
            nb_filter_graphs--;
            // fg and its outputs are gone, so the loop over them must stop here. One unneeded
            // output is enough to remove the whole graph.
            break;
        }
    }

    // Sources are looked up afresh, because removals may have shifted positions in filter_graphs
    // since the first pass.
    for (int i = 0; i < nb_filter_graphs; i++) {
        FilterGraph *fg = filter_graphs[i];
        for (int j = 0; j < fg->nb_inputs; j++) {
            if (fg->inputs[j]->bound)
                continue;
            const int ret = complex_graph_bind(fg, fg->inputs[j], 1);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}
