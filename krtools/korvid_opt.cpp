// The whole-command-line driver: split the arguments, apply the global
// options, create the complex filter graphs, open inputs, outputs and
// loopback decoders in that order, bind the graphs, and line up the
// inputs' start times and synchronisation offsets.
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

// Turns the argument list into opened files, with command_line_to_files driving the steps and
// leaving through a single exit that cleans up and reports. Each file group is parsed into its own
// options and handed to the opener for its kind, and the first failure stops the run. Once all is
// open and bound, input_start_times_correct settles each input's effective start and offset, and
// input_sync_offsets_apply then adds to those offsets, so the two cannot change places.
// recording_time_resolve stands apart and reduces the -t, -to and -ss values to one duration in
// microseconds.
int open_group_files(const CmdOptionGroupList *l, const char *inout, Scheduler *sch,
                     FileOpener open_file)
{
    for (int i = 0; i < l->nb_groups; i++) {
        CmdOptionGroup *g = &l->groups[i];
        FileOptions o;
        file_options_init(&o, g);

        int ret = option_group_parse(&o, g, korvid_options);
        if (ret < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Error parsing options for %s file %s.\n", inout,
                   g->arg);
            file_options_free(&o);
            return ret;
        }

        nx_log(nullptr, NX_LOG_DEBUG, "Opening an %s file: %s.\n", inout, g->arg);
        ret = open_file(&o, g->arg, sch);
        // The options are released whether or not the opener succeeded, so an opener that needs a
        // value later must have made its own copy.
        file_options_free(&o);
        if (ret < 0) {
            // A refused overwrite ends the run quietly.
            if (ret != NXERROR_EXIT)
                nx_log(nullptr, NX_LOG_ERROR, "Error opening %s file %s.\n", inout, g->arg);
            return ret;
        }
        nx_log(nullptr, NX_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

// Replaces the container's start time by the earliest start among the streams in use, for formats
// flagged NXFMT_TS_DISCONT. start_time_effective is filled in for the other inputs too, with the
// container's own value, because the sync step reads it.
void input_start_times_correct(void)
{
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *ifile = input_files[i];
        const NXFormatContext *is = ifile->ctx;
        ifile->start_time_effective = is->start_time;

        if (is->start_time == NX_NOPTS_VALUE || !is->iformat ||
            !(is->iformat->flags & NXFMT_TS_DISCONT))
            continue;

        // INT64_MAX marks that no usable stream has been seen. If a discarded stream starts at 1 s
        // and the one in use at 126000 in a 1/90000 time base, the result is 1400000.
        int64_t new_start_time = INT64_MAX;
        for (unsigned j = 0; j < is->nb_streams; j++) {
            const NXStream *st = is->streams[j];
            if (st->discard == NX_DISCARD_ALL || st->start_time == NX_NOPTS_VALUE)
                continue;
            const int64_t t = nx_rescale_q(st->start_time, st->time_base, NXRational{1, 1000000});
            if (t < new_start_time)
                new_start_time = t;
        }
        // Without any stream to go by there is nothing to correct to.
        if (new_start_time == INT64_MAX || new_start_time == is->start_time)
            continue;

        nx_log(nullptr, NX_LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n",
               i, new_start_time - is->start_time);
        ifile->start_time_effective = new_start_time;

        // With copyts the timestamps keep their values, unless start_at_zero asks for the new
        // start to be moved to zero.
        if (copyts) {
            ifile->ts_offset = start_at_zero ? -new_start_time : 0;
        } else {
            // The later of the requested position and the real start becomes zero. With a
            // container start of 1 s and a corrected start of 1.4 s, the offset is -1.4 s; with a
            // seek to 10 s, abs_start is 11 s and the offset is -11 s.
            const int64_t abs_start =
                is->start_time + (ifile->start_time == NX_NOPTS_VALUE ? 0 : ifile->start_time);
            ifile->ts_offset = abs_start > new_start_time ? -abs_start : -new_start_time;
        }
        // The assignments above replaced the whole offset, so the user's own shift has to be added
        // again.
        ifile->ts_offset += ifile->input_ts_offset;
    }
}

// Moves each input that names a reference so that both share one timeline. It adds to ts_offset,
// so a second run would apply the shift twice.
int input_sync_offsets_apply(void)
{
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *self = input_files[i];
        const int ref_idx = self->input_sync_ref;
        // -1 means no reference, and an input that refers to itself needs no shift.
        if (ref_idx == -1 || ref_idx == i)
            continue;
        if (ref_idx < -1 || ref_idx >= nb_input_files) {
            nx_log(nullptr, NX_LOG_FATAL, "-isync for input %d references non-existent input %d.\n",
                   i, ref_idx);
            return NXERROR(EINVAL);
        }
        if (copyts && !start_at_zero) {
            nx_log(nullptr, NX_LOG_FATAL,
                   "Use of -isync requires that start_at_zero be set if copyts is set.\n");
            return NXERROR(EINVAL);
        }

        const InputFile *ref = input_files[ref_idx];
        // Chains are not followed: if input 2 refers to 1 and 1 refers to 0, input 2 is left
        // unsynchronised with a logged error, yet the function goes on and can still succeed.
        if (ref->input_sync_ref != -1 && ref->input_sync_ref != ref_idx) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "-isync for input %d references a resynced input %d. Sync not set.\n", i,
                   ref_idx);
            continue;
        }

        // Both starts must come from the same kind of clock for their difference to mean anything,
        // so wall-clock times are used only when both inputs have one; otherwise both effective
        // starts are needed.
        int64_t self_start, ref_start;
        if (self->ctx->start_time_realtime != NX_NOPTS_VALUE &&
            ref->ctx->start_time_realtime != NX_NOPTS_VALUE) {
            self_start = self->ctx->start_time_realtime;
            ref_start = ref->ctx->start_time_realtime;
        } else if (self->start_time_effective != NX_NOPTS_VALUE &&
                   ref->start_time_effective != NX_NOPTS_VALUE) {
            self_start = self->start_time_effective;
            ref_start = ref->start_time_effective;
        } else {
            nx_log(nullptr, NX_LOG_INFO,
                   "Unable to identify start times for Inputs #%d and %d both. No sync "
                   "adjustment made.\n",
                   i, ref_idx);
            continue;
        }

        // If self starts at 5 s and ref at 3 s, the shift is 2 s; a seek of 1 s on self alone
        // makes it 3 s. With copyts the seek positions are left out.
        int64_t adjustment = self_start - ref_start;
        if (!copyts)
            adjustment += (self->start_time == NX_NOPTS_VALUE ? 0 : self->start_time) -
                          (ref->start_time == NX_NOPTS_VALUE ? 0 : ref->start_time);
        // Self follows the shift the user gave to the reference as well.
        adjustment += ref->input_ts_offset;
        self->ts_offset += adjustment;
        nx_log(nullptr, NX_LOG_INFO,
               "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.\n", i,
               adjustment, ref_idx);
    }
    return 0;
}

int command_line_to_files(int argc, char **argv, Scheduler *sch)
{
    CmdParseContext octx;
    // The context is zeroed before the first jump to the exit is possible, since
    // parse_context_uninit runs there even when splitting failed.
    memset(&octx, 0, sizeof(octx));
    GlobalOptions go = {};
    go.sch = sch;
    const char *errmsg = "";
    int ret;

    // Forgets any earlier cause, so that the final message cannot quote one from before this call.
    failure_cause_clear();
    ret = split_argv_into_groups(&octx, argc, argv, korvid_options, korvid_groups,
                                 nb_korvid_groups);
    if (ret < 0) {
        errmsg = "splitting the argument list";
        goto fail;
    }

    ret = option_group_parse(&go, &octx.global_opts, korvid_options);
    if (ret < 0) {
        errmsg = "parsing global options";
        goto fail;
    }

    terminal_and_signals_init();

    for (int i = 0; i < go.nb_filtergraphs; i++) {
        ret = filter_graph_setup(nullptr, &go.filtergraphs[i], sch, nullptr);
        // The graph took the description over, whatever happened.
        go.filtergraphs[i] = nullptr;
        if (ret < 0)
            goto fail;
    }

    ret = open_group_files(&octx.groups[GROUP_INFILE], "input", sch, input_file_setup);
    if (ret < 0) {
        errmsg = "opening input files";
        goto fail;
    }
    ret = open_group_files(&octx.groups[GROUP_OUTFILE], "output", sch, output_file_setup);
    if (ret < 0) {
        errmsg = "opening output files";
        goto fail;
    }
    ret = open_group_files(&octx.groups[GROUP_DECODER], "decoder", sch, loopback_decoder_create);
    if (ret < 0) {
        errmsg = "creating loopback decoders";
        goto fail;
    }

    // Binding waits until inputs, outputs and loopback decoders have all been created, so that
    // graph ends can be matched against the full set.
    ret = filter_graphs_bind_all();
    if (ret < 0) {
        errmsg = "binding filtergraph inputs/outputs";
        goto fail;
    }

    input_start_times_correct();
    ret = input_sync_offsets_apply();

// Success comes through here too. Graph descriptions already handed over were set to null in the
// loop above, so only those not yet reached are freed.
fail:
    for (int i = 0; i < go.nb_filtergraphs; i++)
        nx_freep(&go.filtergraphs[i]);
    nx_freep(&go.filtergraphs);
    go.nb_filtergraphs = 0;
    parse_context_uninit(&octx);
    // NXERROR_EXIT is left out of the log but is still returned to the caller.
    if (ret < 0 && ret != NXERROR_EXIT) {
        // The cause, when one is known, goes on this line too: it is the
        // one that scripts and logs keep.
        const char *cause = failure_cause();
        // A refusal by design says so itself; "patches welcome" would
        // read as a missing feature of this version.
        if (ret == NXERROR_PATCHWELCOME && cause[0])
            nx_log(nullptr, NX_LOG_FATAL, "Error %s: %s\n", errmsg, cause);
        else
            nx_log(nullptr, NX_LOG_FATAL, "Error %s: %s%s%s\n", errmsg, nx_err2str(ret),
                   cause[0] ? ": " : "", cause);
    }
    return ret;
}

// INT64_MAX means "not given" in the options and "no limit" in the result. A -t of zero is
// accepted, and when both are present -t wins without -to being checked.
int recording_time_resolve(void *logctx, const FileOptions *o, int64_t *recording_time)
{
    *recording_time = o->t;
    if (o->t != INT64_MAX && o->t < 0) {
        // A negative duration would stop before the first packet and leave
        // a file with no samples that looks like a success.
        nx_log(logctx, NX_LOG_ERROR, "Option -t is %g; a duration cannot be negative.\n",
               static_cast<double>(o->t) / 1e6);
        return NXERROR(EINVAL);
    }
    if (o->t != INT64_MAX && o->to != INT64_MAX) {
        nx_log(logctx, NX_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (o->to != INT64_MAX) {
        // -to is a position and not a length: with -ss at 10 s and -to at 25 s the duration is 15
        // s. An equal or earlier stop is refused, so this path never yields zero or less.
        const int64_t start = o->ss == NX_NOPTS_VALUE ? 0 : o->ss;
        if (o->to <= start) {
            nx_log(logctx, NX_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return NXERROR(EINVAL);
        }
        // A stop far after a negative start would not fit: no limit then.
        if (__builtin_sub_overflow(o->to, start, recording_time))
            *recording_time = INT64_MAX;
    }
    return 0;
}
