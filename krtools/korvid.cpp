// The program's entry and run loop: set-up from the command line, the
// stream mapping, waiting on the scheduler while printing progress and
// polling the keyboard, stopping, trailers, the final report, clean-up in a
// fixed order and the exit status.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "krtools/opt_common.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxdevice/nxdevice.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/time.h"

namespace {

// The run's last line when outputs of its own failed.
char output_error_line[1024];

// The error of the first output that had failed of its own (a full disk,
// a reader that quit) when a signal stopped the run, or 0. What the stop
// itself leaves unwritten is not such a failure.
int failed_before_signal;

int output_failed_before_signal(Scheduler *sch)
{
    if (!sch || scheduler_task_failed(sch) || input_damage_describe(nullptr, 0))
        return 0;
    for (int i = 0; i < nb_input_files; i++)
        if (input_files[i]->read_error)
            return 0;
    for (int i = 0; i < nb_output_files; i++)
        if (output_files[i]->failed.load())
            return output_files[i]->fail_ret < 0 ? output_files[i]->fail_ret : NXERROR(EIO);
    return 0;
}

void startup_hook_noop(void) {}

// "native" when a codec's name is its descriptor's; "?" for what is unknown.
void codec_names(const NXCodec *codec, const char **codec_name, const char **desc_name)
{
    *codec_name = "?";
    *desc_name = "?";
    if (!codec)
        return;
    *codec_name = codec->name;
    const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(codec->id);
    if (desc)
        *desc_name = desc->name;
    if (!strcmp(*codec_name, *desc_name))
        *codec_name = "native";
}

void print_stream_maps(void)
{
    nx_log(nullptr, NX_LOG_INFO, "Stream mapping:\n");

    for (InputStream *ist = input_streams_next(nullptr); ist; ist = input_streams_next(ist)) {
        for (int j = 0; j < ist->nb_filters; j++) {
            const InputFilter *ifilter = ist->filters[j];
            if (filter_graph_is_simple(ifilter->graph))
                continue;
            nx_log(nullptr, NX_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file->index,
                   ist->index, ist->dec ? ist->dec->p.name : "?", ifilter->name);
            if (nb_filter_graphs > 1)
                nx_log(nullptr, NX_LOG_INFO, " (graph %d)", ifilter->graph->index);
            nx_log(nullptr, NX_LOG_INFO, "\n");
        }
    }

    for (OutputStream *ost = output_streams_next(nullptr); ost; ost = output_streams_next(ost)) {
        if (ost->attachment_filename) {
            nx_log(nullptr, NX_LOG_INFO, "  File %s -> Stream #%d:%d\n",
                   ost->attachment_filename, ost->file->index, ost->index);
            continue;
        }

        if (ost->filter && !filter_graph_is_simple(ost->filter->graph)) {
            nx_log(nullptr, NX_LOG_INFO, "  %s", ost->filter->name);
            if (nb_filter_graphs > 1)
                nx_log(nullptr, NX_LOG_INFO, " (graph %d)", ost->filter->graph->index);
            nx_log(nullptr, NX_LOG_INFO, " -> Stream #%d:%d (%s)\n", ost->file->index,
                   ost->index, ost->enc ? ost->enc->enc_ctx->codec->p.name : "?");
            continue;
        }

        nx_log(nullptr, NX_LOG_INFO, "  Stream #%d:%d -> #%d:%d",
               ost->ist ? ost->ist->file->index : -1, ost->ist ? ost->ist->index : -1,
               ost->file->index, ost->index);
        if (ost->enc) {
            const char *decoder_name, *in_codec_name, *encoder_name, *out_codec_name;
            const KRCodec *in = ost->ist ? ost->ist->dec : nullptr;
            codec_names(in ? &in->p : nullptr, &decoder_name, &in_codec_name);
            codec_names(&ost->enc->enc_ctx->codec->p, &encoder_name, &out_codec_name);
            nx_log(nullptr, NX_LOG_INFO, " (%s (%s) -> %s (%s))", in_codec_name, decoder_name,
                   out_codec_name, encoder_name);
        } else {
            nx_log(nullptr, NX_LOG_INFO, " (copy)");
        }
        nx_log(nullptr, NX_LOG_INFO, "\n");
    }
}

// The first error that is not end of file wins; end of file only when
// nothing else went wrong.
int merge_result(int result, int ret)
{
    if ((result == 0 || result == NXERROR_EOF) && ret < 0)
        return ret;
    return result;
}

// The line that names the input whose read error failed the run. It is
// printed last, after the inputs are closed, because scripts log the last
// line.
char input_error_line[1024];

// A read error that the demuxer tolerated still fails the run, whatever
// the outputs got: the last line says which input and why. A regular file
// that ends early is called truncated rather than an I/O error.
int input_error_result(int result)
{
    if (signal_count.load())
        return result;
    // Damage that lost a track or part of the input fails the run after
    // what could be read was written; when the run failed anyway, the
    // damage is the likelier cause and names it. A read error below names
    // itself instead.
    char damage[512];
    const bool damaged = input_damage_describe(damage, sizeof(damage));
    if (damaged)
        snprintf(input_error_line, sizeof(input_error_line), "Error: %s\n", damage);
    if (result < 0 && result != NXERROR_EOF) {
        // An encoder that got no frame fails at its end on what it was
        // never given: the input that ends before the start is the cause.
        char before[512];
        if (!damaged && input_ends_before_start_describe(before, sizeof(before)))
            snprintf(input_error_line, sizeof(input_error_line), "Error: %s\n", before);
        return result;
    }
    for (int i = 0; i < nb_input_files; i++) {
        const InputFile *f = input_files[i];
        if (!f->read_error)
            continue;
        const char *url = f->ctx->url;
        const char *path = nx_strstart(url, "file:", nullptr) ? url + 5 : url;
        struct stat sb;
        if ((f->read_error == NXERROR(EIO) || f->read_error == NXERROR_EOF) && !stat(path, &sb) &&
            S_ISREG(sb.st_mode))
            snprintf(input_error_line, sizeof(input_error_line),
                     "Error reading input file #%d (%s): the file is truncated (it ends inside "
                     "its media data)\n",
                     f->index, url);
        else if (f->read_error == NXERROR(ESPIPE))
            // A reader that met, late, what it needed to have held (its
            // line before says what) refuses the read as the open does.
            snprintf(input_error_line, sizeof(input_error_line),
                     "Error reading input file #%d (%s): it must be read by seeking, which this "
                     "input cannot do: read it from a file\n",
                     f->index, url);
        else
            snprintf(input_error_line, sizeof(input_error_line),
                     "Error reading input file #%d (%s): %s\n", f->index, url,
                     nx_err2str(f->read_error));
        return f->read_error;
    }
    return damaged ? NXERROR_INVALIDDATA : result;
}

int transcode(Scheduler *sch)
{
    int64_t trailing_dts = NX_NOPTS_VALUE;

    print_stream_maps();

    transcode_started.exchange(1);
    input_error_line[0] = 0;
    failed_before_signal = 0;

    // A start that fails on what damage left (a track without its size,
    // say) names the damage, not the output.
    int ret = scheduler_start(sch);
    if (ret < 0)
        return input_error_result(ret);

    if (opt_stdin)
        nx_log(nullptr, NX_LOG_INFO, "Press [q] to stop, [?] for help\n");

    const int64_t timer_start = nx_gettime_relative();
    while (!scheduler_wait(sch, stats_period, &trailing_dts)) {
        const int64_t cur_time = nx_gettime_relative();
        if (signal_count.load())
            break;
        if (opt_stdin && keyboard_poll(cur_time) < 0) {
            stop_requested.store(STOP_KEY);
            break;
        }
        print_progress_report(0, timer_start, cur_time, trailing_dts);
    }

    // A run stopped by the user keeps what its outputs muxed, every track
    // ending together (see run_stopping); one that a damaged input failed
    // keeps its other tracks whole.
    if (signal_count.load()) {
        failed_before_signal = output_failed_before_signal(sch);
        scheduler_bound_stop(sch);
    }
    int result = scheduler_stop(sch, &trailing_dts);
    // A muxer thread left running still writes its file: no trailer then.
    for (int i = 0; i < nb_output_files; i++)
        if (!scheduler_mux_left_running(sch, (unsigned)output_files[i]->sch_idx))
            result = merge_result(result, output_file_finish(output_files[i]));

    terminal_restore();
    print_progress_report(1, timer_start, nx_gettime_relative(), trailing_dts);
    return input_error_result(result);
}

void free_all(void)
{
    for (int i = 0; i < nb_filter_graphs; i++)
        filter_graph_free(&filter_graphs[i]);
    nx_freep(&filter_graphs);
    nb_filter_graphs = 0;

    for (int i = 0; i < nb_output_files; i++)
        output_file_free(&output_files[i]);
    for (int i = 0; i < nb_input_files; i++)
        input_file_close(&input_files[i]);
    for (int i = 0; i < nb_decoders; i++)
        decoder_free(&decoders[i]);
    nx_freep(&decoders);
    nb_decoders = 0;

    if (vstats_file) {
        if (fclose(vstats_file))
            nx_log(nullptr, NX_LOG_ERROR,
                   "Error closing vstats file, loss of information possible: %s\n",
                   nx_err2str(NXERROR(errno)));
        vstats_file = nullptr;
    }
    nx_freep(&vstats_filename);
    stats_files_close();
    hw_registry_free_all();

    nx_freep(&filter_nbthreads);
    nx_freep(&print_graphs_file);
    nx_freep(&print_graphs_format);
    nx_freep(&input_files);
    nb_input_files = 0;
    nx_freep(&output_files);
    nb_output_files = 0;

    options_uninit();
    nxformat_network_deinit();
}

} // namespace

int transcoder_main(int argc, char **argv)
{
    Scheduler *sch = nullptr;
    int ret;

    startup_hook_noop();
    setvbuf(stderr, nullptr, _IONBF, 0);
    nx_log_set_flags(NX_LOG_SKIP_REPEATED);
    early_options_scan(argc, argv, korvid_options);

    nx_device_lists_register();
    nxformat_network_init();

    print_banner(argc, argv, korvid_options);

    sch = scheduler_alloc();
    if (!sch) {
        ret = NXERROR(ENOMEM);
        goto finish;
    }

    ret = command_line_to_files(argc, argv, sch);
    if (ret < 0) {
        // A signal that cut the set-up short (an open waiting for a FIFO's
        // writer) ends the run as a signal does later on.
        if (signal_count.load())
            ret = 255;
        else if (ret == NXERROR_EXIT)
            ret = 0;
        goto finish;
    }

    if (nb_output_files <= 0) {
        if (nb_input_files > 0) {
            nx_log(nullptr, NX_LOG_FATAL, "At least one output file must be specified\n");
        } else {
            print_usage();
            nx_log(nullptr, NX_LOG_WARNING,
                   "Use -h to get full help or, even better, run 'man %s'\n", "korvid");
        }
        ret = 1;
        goto finish;
    }

    benchmark_timestamps(&benchmark_now);
    {
        const BenchmarkTimes t_start = benchmark_now;
        ret = transcode(sch);
        // An output that failed of its own before a signal stopped the run
        // ends it with its error, as without the signal.
        if (failed_before_signal < 0)
            ret = failed_before_signal;
        else if (ret < 0) {
            if (signal_count.load())
                ret = 255;
            else if (ret == KRERROR_DECODE_ERROR_RATE) {
                ret = 69;
                if (!input_error_line[0] && failure_cause()[0])
                    snprintf(input_error_line, sizeof(input_error_line), "Error: %s\n",
                             failure_cause());
            }
            else if (ret == NXERROR_EXIT)
                ret = 0;
        } else {
            if (benchmark) {
                benchmark_timestamps(&benchmark_now);
                nx_log(nullptr, NX_LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
                       (double)(benchmark_now.user_cpu_us - t_start.user_cpu_us) / 1000000.0,
                       (double)(benchmark_now.sys_cpu_us - t_start.sys_cpu_us) / 1000000.0,
                       (double)(benchmark_now.real_us - t_start.real_us) / 1000000.0);
            }
            ret = signal_count.load() ? 255 : 0;
        }
    }

finish:
    if ((print_graphs || print_graphs_file) && nb_output_files > 0)
        write_execution_graphs(filter_graphs, nb_filter_graphs, input_files, nb_input_files,
                               output_files, nb_output_files);

    if (benchmark) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        nx_log(nullptr, NX_LOG_INFO, "bench: maxrss=%ldKiB\n", ru.ru_maxrss);
    }

    {
        bool input_failed = ret == 69;
        for (int i = 0; i < nb_input_files; i++)
            input_failed |= input_files[i]->read_error != 0;
        input_failed |= input_damage_describe(nullptr, 0);
        // A run the [q] key stopped succeeds, but was cut short as by a
        // signal: a file with nothing muxed yet is not kept.
        const int run_end = !ret ? (stop_requested.load() ? RUN_CUT_SHORT : RUN_SUCCEEDED)
                            : signal_count.load() || input_failed ? RUN_CUT_SHORT
                                                                  : RUN_FAILED;
        // Where the run failed only in outputs of its own (a full disk, a
        // reader that quit), the others ended as without them; a damaged
        // input that failed an output is named as before.
        bool outputs_failed = false;
        for (int i = 0; i < nb_output_files; i++)
            outputs_failed |= output_files[i]->failed.load() != 0;
        const bool own_failures = ret && outputs_failed && !input_failed &&
                                  (!signal_count.load() || failed_before_signal < 0) && sch &&
                                  !scheduler_task_failed(sch);
        for (int i = 0; i < nb_output_files; i++)
            output_files[i]->run_end = !own_failures             ? run_end
                                       : output_files[i]->failed ? RUN_FAILED
                                       : run_stopping()          ? RUN_CUT_SHORT
                                                                 : RUN_SUCCEEDED;
        if (own_failures)
            output_failures_describe(output_error_line, sizeof(output_error_line));
    }
    // A thread left inside a library call after a signal may still use the
    // codec and format contexts: freeing them could pull memory from under
    // it, so they stay, and the process ends below without the exit-time
    // teardown that could do the same.
    const bool left_running = sch && scheduler_left_running(sch);
    if (!left_running)
        free_all();
    else
        for (int i = 0; i < nb_output_files; i++)
            if (output_file_unkept(output_files[i]))
                unlink(output_files[i]->created_file);

    if (last_signal.load() && !output_error_line[0])
        nx_log(nullptr, NX_LOG_INFO, "Exiting normally, received signal %d.\n",
               last_signal.load());
    else if (ret && transcode_started.load())
        nx_log(nullptr, NX_LOG_INFO, "Conversion failed!\n");
    if (ret && input_error_line[0])
        nx_log(nullptr, NX_LOG_ERROR, "%s", input_error_line);
    if (ret && output_error_line[0])
        nx_log(nullptr, NX_LOG_ERROR, "%s", output_error_line);

    terminal_restore();
    if (left_running) {
        fflush(stdout);
        _exit(ret);
    }
    scheduler_free(&sch);

    nx_log(nullptr, NX_LOG_VERBOSE, "\n");
    nx_log(nullptr, NX_LOG_VERBOSE, "Exiting with exit code %d\n", ret);
    return ret;
}
