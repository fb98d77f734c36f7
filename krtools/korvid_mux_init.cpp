// Opening one output of the transcoder: the container with its muxer, the
// time limits, the muxer node, the streams, the file itself, the steps that
// decorate the streams, and the sync queues that keep limited or shortest
// streams together.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "krtools/sync_queue.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"

namespace {

const NXClass output_file_class = {
    .class_name = "OutputFile",
    .item_name = output_file_log_name,
    .category = NX_CLASS_CATEGORY_OUTPUT,
};

// Seconds (a float option) to microseconds, kept inside [lo, hi]: a huge
// or non-finite value must not wrap into a small or negative one.
int64_t seconds_to_us_clamped(double seconds, int64_t lo, int64_t hi)
{
    const double us = seconds * 1000000.0;
    if (std::isnan(us))
        return 0;
    if (us <= (double)lo)
        return lo;
    if (us >= (double)hi)
        return hi;
    return (int64_t)us;
}

bool is_av(const OutputStream *ost)
{
    return ost->type == NXMEDIA_TYPE_VIDEO || ost->type == NXMEDIA_TYPE_AUDIO;
}

int output_sync_queues_setup(OutputFile *of, const FileOptions *o)
{
    const int64_t buf_duration_us =
        seconds_to_us_clamped(o->shortest_buf_duration, 0, INT64_MAX);
    int nb_interleaved = 0, nb_av_enc = 0, nb_audio_fs = 0;
    int limit_frames = 0, limit_frames_av_enc = 0;

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        const bool av_enc = ost->enc && is_av(ost);
        const bool limited = ost->max_frames != INT64_MAX;
        ost->sq_idx_mux = -1;

        nb_interleaved += ost->type != NXMEDIA_TYPE_ATTACHMENT;
        nb_av_enc += av_enc;
        nb_audio_fs += ost->enc && ost->type == NXMEDIA_TYPE_AUDIO &&
                       !(ost->enc->enc_ctx->codec->p.capabilities &
                         NX_CODEC_CAP_VARIABLE_FRAME_SIZE);
        limit_frames |= limited;
        limit_frames_av_enc |= limited && av_enc;
    }

    if (!((nb_interleaved > 1 && o->shortest) || (nb_interleaved > 0 && limit_frames) ||
          nb_audio_fs))
        return 0;

    if ((o->shortest && nb_av_enc > 1) || limit_frames_av_enc || nb_audio_fs) {
        const int sq_idx = scheduler_add_encoder_sync_queue(of->sch, buf_duration_us, of);
        if (sq_idx < 0)
            return sq_idx;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (!ost->enc || !is_av(ost))
                continue;
            const int ret = scheduler_encoder_use_sync_queue(
                of->sch, sq_idx, ost->sch_idx_enc,
                o->shortest || ost->max_frames != INT64_MAX, ost->max_frames);
            if (ret < 0)
                return ret;
        }
    }

    if (nb_interleaved > nb_av_enc) {
        of->sq_mux = sync_queue_alloc(SYNC_QUEUE_PACKETS, buf_duration_us, of);
        if (!of->sq_mux)
            return NXERROR(ENOMEM);
        of->sq_pkt = nx_packet_create();
        if (!of->sq_pkt)
            return NXERROR(ENOMEM);
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (ost->type == NXMEDIA_TYPE_ATTACHMENT)
                continue;
            const int slot =
                sync_queue_add_stream(of->sq_mux, o->shortest || ost->max_frames != INT64_MAX);
            if (slot < 0)
                return slot;
            ost->sq_idx_mux = slot;
            if (ost->max_frames != INT64_MAX)
                sync_queue_limit_stream_frames(of->sq_mux, slot, ost->max_frames);
        }
    }
    return 0;
}

// The bit-exact flag from the "fflags" entry of the muxer options, read
// the way the container would read it.
int fflags_bitexact(NXFormatContext *oc, const NXDictionary *opts)
{
    const NXDictionaryEntry *e = nx_dict_get(opts, "fflags", nullptr, 0);
    if (!e)
        return 0;
    const NXOption *opt = nx_opt_find(oc, "fflags", nullptr, 0, 0);
    if (!opt)
        return 0;
    int fflags = 0;
    if (nx_opt_eval_flags(oc, opt, e->value, &fflags) < 0)
        return 0;
    return !!(fflags & NXFMT_FLAG_BITEXACT);
}

int output_file_open_io(OutputFile *of, NXFormatContext *oc, const char *url)
{
    int ret;
    if (!(oc->oformat->flags & NXFMT_NOFILE)) {
        ret = output_overwrite_check(url);
        if (ret < 0)
            return ret;
        const char *proto = nxio_find_protocol_name(url);
        const char *path = url;
        nx_strstart(url, "file:", &path);
        struct stat st;
        const bool exists = !stat(path, &st);
        // A FIFO may wait for its reader for ever: it stays interruptible.
        const bool local = proto && !strcmp(proto, "file") && !(exists && S_ISFIFO(st.st_mode));
        const bool created = local && !exists;
        // Writing a local file never blocks for long, and a second Ctrl-C
        // must not cut the trailer short: without its index the file cannot
        // be opened. That holds for the files the muxer opens itself too (the
        // faststart pass reads the output back). Other protocols stay
        // interruptible.
        if (local)
            oc->interrupt_callback = NXIOInterruptCB{};
        ret = nxio_open2(&oc->pb, url, NXIO_FLAG_WRITE, local ? nullptr : &oc->interrupt_callback,
                         &of->opts);
        if (ret < 0) {
            nx_log(of, NX_LOG_FATAL, "Error opening output %s: %s\n", url, nx_err2str(ret));
            return ret;
        }
        if (created) {
            of->created_file = nx_strdup(path);
            if (!of->created_file)
                return NXERROR(ENOMEM);
        }
    } else if (!strcmp(oc->oformat->name, "image2") && !nx_filename_number_test(url)) {
        // A single image file is still a file that may be overwritten.
        ret = output_overwrite_check(url);
        if (ret < 0)
            return ret;
    }
    return 0;
}

} // namespace

const char *output_file_log_name(void *ctx)
{
    return static_cast<OutputFile *>(ctx)->name;
}

namespace {

// The formats the build writes, by name.
std::string written_formats(void)
{
    std::string writers;
    void *it = nullptr;
    while (const NXOutputFormat *ofmt = nx_muxer_iterate(&it))
        writers += (writers.empty() ? "" : ", ") + std::string(ofmt->name);
    return writers;
}

// -f with a format the build does not write ("null"): say so, with the
// formats it does write.
void unknown_format_explain(OutputFile *of, const char *name)
{
    nx_log(of, NX_LOG_FATAL, "This build does not write the format '%s'; it writes: %s.\n", name,
           written_formats().c_str());
    failure_cause_set("this build does not write the format '%s' (-f)", name);
}

// An output name that chooses no format the build writes: an extension
// that only a demuxer of the build knows (".mkv": Matroska is read, only
// WebM is written) is no misspelling; an unknown extension, or none, is
// plainly that. Each says so, with the formats the build does write.
void unwritable_extension_explain(OutputFile *of, const char *url)
{
    const char *dot = strrchr(url, '.');
    const bool has_ext = dot && !strchr(dot, '/') && dot[1];
    void *it = nullptr;
    const NXInputFormat *reader = nullptr;
    while (has_ext && (reader = nx_demuxer_iterate(&it)))
        if (reader->extensions && nx_match_ext(url, reader->extensions))
            break;
    const std::string writers = written_formats();
    if (reader) {
        nx_log(of, NX_LOG_FATAL,
               "This build reads %s files but does not write them; it writes: %s (choose one "
               "with its extension or -f).\n",
               dot, writers.c_str());
        failure_cause_set("this build does not write %s files", dot);
    } else if (has_ext) {
        nx_log(of, NX_LOG_FATAL,
               "No format of this build has the extension %s; it writes: %s (choose one with "
               "its extension or -f).\n",
               dot, writers.c_str());
        failure_cause_set("no format of this build has the extension %s", dot);
    } else {
        nx_log(of, NX_LOG_FATAL,
               "%s has no extension to choose a format by; this build writes: %s (choose one "
               "with its extension or -f).\n",
               url, writers.c_str());
        failure_cause_set("%s has no extension to choose a format by", url);
    }
}

} // namespace

int output_file_setup(FileOptions *o, const char *url, Scheduler *sch)
{
    auto *of = static_cast<OutputFile *>(
        array_append_new_element(sizeof(OutputFile), &output_files, &nb_output_files));
    if (!of)
        return NXERROR(ENOMEM);
    of->klass = &output_file_class;
    of->index = nb_output_files - 1;
    snprintf(of->name, sizeof(of->name), "out#%d", of->index);

    int64_t recording_time;
    int ret = recording_time_resolve(of, o, &recording_time);
    if (ret < 0)
        return ret;

    of->recording_time = recording_time;
    of->start_time = o->ss;
    of->limit_filesize = o->fs;
    ret = nx_dict_copy(&of->opts, o->group->format_opts, 0);
    if (ret < 0)
        return ret;

    if (!strcmp(url, "-"))
        url = "pipe:";

    NXFormatContext *oc = nullptr;
    ret = nx_format_alloc_output_context(&oc, nullptr, o->f, url);
    if (!oc) {
        nx_log(of, NX_LOG_FATAL, "Error initializing the muxer for %s: %s\n", url,
               nx_err2str(ret));
        if (!o->f)
            unwritable_extension_explain(of, url);
        else if (!nx_guess_format(o->f, nullptr, nullptr))
            unknown_format_explain(of, o->f);
        return ret < 0 ? ret : NXERROR(ENOMEM);
    }
    of->ctx = oc;
    nx_strlcatf(of->name, sizeof(of->name), "/%s", oc->oformat->name);

    if (recording_time != INT64_MAX)
        oc->duration = recording_time;
    oc->interrupt_callback = transcoder_interrupt_cb;

    if (o->bitexact) {
        oc->flags |= NXFMT_FLAG_BITEXACT;
        of->bitexact = 1;
    } else {
        of->bitexact = fflags_bitexact(oc, of->opts);
    }

    ret = scheduler_add_muxer(sch, mux_stage_thread, mux_write_header, of,
                              !strcmp(oc->oformat->name, "rtp"), o->thread_queue_size);
    if (ret < 0)
        return ret;
    of->sch = sch;
    of->sch_idx = ret;

    ret = map_output_streams(of, o);
    if (ret < 0)
        return ret;

    ret = report_codec_options_not_applied(o->group->codec_opts, of->enc_opts_used, of, 0);
    nx_dict_free(&of->enc_opts_used);
    if (ret < 0)
        return ret;

    if ((oc->oformat->flags & NXFMT_NEEDNUMBER) && !nx_filename_number_test(oc->url)) {
        nx_log(of, NX_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is "
               "required by output format '%s'.\n",
               oc->url, oc->oformat->name);
        return NXERROR(EINVAL);
    }

    ret = output_file_open_io(of, oc, url);
    if (ret < 0)
        return ret;

    if (o->muxpreload) {
        ret = nx_dict_set_int(&of->opts, "preload",
                              seconds_to_us_clamped(o->muxpreload, INT64_MIN, INT64_MAX), 0);
        if (ret < 0)
            return ret;
    }
    oc->max_delay = (int)seconds_to_us_clamped(o->muxdelay, INT_MIN, INT_MAX);

    ret = output_meta_copy(of, o);
    if (ret < 0)
        return ret;
    ret = output_groups_create(of, o);
    if (ret < 0)
        return ret;
    ret = output_programs_create(of, o);
    if (ret < 0)
        return ret;
    ret = output_meta_set(of, o);
    if (ret < 0)
        return ret;

    ret = output_dispositions_set(of, o);
    if (ret < 0) {
        nx_log(of, NX_LOG_FATAL, "Error setting output stream dispositions\n");
        return ret;
    }
    ret = output_key_frames_setup(of, o);
    if (ret < 0) {
        nx_log(of, NX_LOG_FATAL, "Error processing forced keyframes\n");
        return ret;
    }
    ret = output_sync_queues_setup(of, o);
    if (ret < 0) {
        nx_log(of, NX_LOG_FATAL, "Error setting up output sync queues\n");
        return ret;
    }

    of->url = oc->url;

    // Encoded streams become ready when their encoder opens.
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (ost->enc)
            continue;
        ret = output_stream_ready(of, ost, nullptr);
        if (ret < 0)
            return ret;
    }
    return 0;
}
