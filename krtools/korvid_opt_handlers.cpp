// Handlers of the transcoder's option rows, the frame-rate mode parser,
// the codec lookup for codec options, and the overwrite check of outputs.
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"

// Turns the text of single command-line options into state: globals, fields of a FileOptions or
// GlobalOptions record, or entries in a group's codec option dictionary. The option table calls
// the handlers with a target, the key as typed and the value, and a negative return reports
// failure. Many handlers are shorthands that rewrite their key and go back through the option
// parser, so the value is stored by the row of the full key. The last functions serve file set-up
// instead: they resolve frame-rate modes and codec names, and decide whether an output path may be
// written once the inputs are open.
char *vstats_filename;
char *filter_nbthreads;
int abort_on_flags;
NXIOContext *progress_nxio;
// Half a second, in microseconds.
int64_t stats_period = 500000;
int video_sync_method = VSYNC_AUTO;
HWDevice *filter_hw_device;

namespace {

// Re-enters the single-option parser under another key.
int parse_under(void *target, const char *key, const char *value)
{
    const int ret = option_parse_one(target, key, value, korvid_options);
    return ret < 0 ? ret : 0;
}

// The copy is made before the old string is freed, so running out of memory leaves the earlier
// setting intact. The destination owns its string, and a repeated option simply replaces it.
int replace_string(char **dst, const char *value)
{
    char *copy = nx_strdup(value);
    if (!copy)
        return NXERROR(ENOMEM);
    nx_free(*dst);
    *dst = copy;
    return 0;
}

// Takes ownership of str in every case: it ends up in the array or is freed here when the array
// cannot grow. A null str counts as a failed allocation, which lets callers pass the result of
// nx_strdup without testing it first.
int append_string(char ***array, int *nb, char *str)
{
    if (!str)
        return NXERROR(ENOMEM);
    const int ret = nx_dynarray_add_nofree(array, nb, str);
    if (ret < 0)
        nx_free(str);
    return ret;
}

// Codec options go to the group's dictionary under the key given, stream suffix included, rather
// than to a field of FileOptions.
int codec_opt_set(FileOptions *o, const char *key, const char *value)
{
    return nx_dict_set(&o->group->codec_opts, key, value, 0);
}

} // namespace

int option_deprecated_noop(void *, const char *key, const char *)
{
    nx_log(nullptr, NX_LOG_WARNING, "Option -%s is deprecated and has no effect\n", key);
    return 0;
}

int option_adrift_threshold(void *target, const char *key, const char *value)
{
    return option_deprecated_noop(target, key, value);
}

int option_timelimit(void *, const char *key, const char *value)
{
    double lim;
    const int ret = parse_number_bounded(key, value, OPT_TYPE_INT64, 0, INT_MAX, &lim);
    if (ret < 0)
        return ret;

    // The soft limit is the requested number of CPU seconds and the hard limit is one more. With
    // 10, the process gets SIGXCPU after 10 seconds of CPU time and, if it is still running,
    // SIGKILL at 11. This measures processor time, not elapsed time. The cast comes before the
    // addition, so INT_MAX + 1 is computed in rlim_t and does not overflow an int.
    struct rlimit rl;
    rl.rlim_cur = static_cast<rlim_t>(lim);
    rl.rlim_max = static_cast<rlim_t>(lim) + 1;
    // A refused limit is reported but does not stop the run.
    if (setrlimit(RLIMIT_CPU, &rl))
        nx_log(nullptr, NX_LOG_ERROR, "setrlimit: %s\n", strerror(errno));
    return 0;
}

int option_filter_hw_device(void *, const char *, const char *value)
{
    // A second use is an error even when it names the same device, because the global is set once
    // and never replaced here.
    if (filter_hw_device) {
        nx_log(nullptr, NX_LOG_ERROR, "Only one filter device can be used.\n");
        return NXERROR(EINVAL);
    }
    // The device must already be in the registry when this handler runs. A failed lookup leaves
    // the global null.
    filter_hw_device = hw_registry_find_name(value);
    if (!filter_hw_device) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid filter device %s.\n", value);
        return NXERROR(EINVAL);
    }
    return 0;
}

namespace {

void print_hwdevice_types(void)
{
    // NX_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
    NXHWDeviceType type = NX_HWDEVICE_TYPE_NONE;
    while ((type = nx_hwdevice_iterate_types(type)) != NX_HWDEVICE_TYPE_NONE)
        printf("%s\n", nx_hwdevice_get_type_name(type));
    printf("\n");
}

} // namespace

int option_list_hwaccels(void *, const char *, const char *)
{
    printf("Hardware acceleration methods:\n");
    print_hwdevice_types();
    return 0;
}

// The shorthands from here to option_dframes ignore the key as typed and substitute a fixed one
// carrying the media letter, so -vcodec X is handled exactly as -codec:v X would be.
int option_dcodec(void *target, const char *, const char *value)
{
    return parse_under(target, "codec:d", value);
}

int option_scodec(void *target, const char *, const char *value)
{
    return parse_under(target, "codec:s", value);
}

int option_acodec(void *target, const char *, const char *value)
{
    return parse_under(target, "codec:a", value);
}

int option_vcodec(void *target, const char *, const char *value)
{
    return parse_under(target, "codec:v", value);
}

int option_af(void *target, const char *, const char *value)
{
    return parse_under(target, "filter:a", value);
}

int option_vf(void *target, const char *, const char *value)
{
    return parse_under(target, "filter:v", value);
}

int option_aq(void *target, const char *, const char *value)
{
    return parse_under(target, "q:a", value);
}

int option_aframes(void *target, const char *, const char *value)
{
    return parse_under(target, "frames:a", value);
}

int option_vframes(void *target, const char *, const char *value)
{
    return parse_under(target, "frames:v", value);
}

int option_dframes(void *target, const char *, const char *value)
{
    return parse_under(target, "frames:d", value);
}

// Relies on the key being one media letter followed by the option name. For "vtag", key + 1 gives
// "tag" and *key gives 'v'. The temporary key is freed whatever the parser returns.
int option_tag(void *target, const char *key, const char *value)
{
    // "vtag" is "tag:v": the key less its media letter, then the letter.
    char *k = nx_asprintf("%s:%c", key + 1, *key);
    if (!k)
        return NXERROR(ENOMEM);
    const int ret = parse_under(target, k, value);
    nx_free(k);
    return ret;
}

// Stores the timecode twice: as metadata under "metadata:g", for example "timecode=01:00:00:00",
// and as the codec option gop_timecode. The second step is skipped when the first fails, so the
// first error is the one returned.
int option_timecode(void *target, const char *, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    char *tc = nx_asprintf("timecode=%s", value);
    if (!tc)
        return NXERROR(ENOMEM);
    int ret = parse_under(o, "metadata:g", tc);
    nx_free(tc);
    if (ret >= 0)
        ret = codec_opt_set(o, "gop_timecode", value);
    return ret;
}

int option_vstats_file(void *, const char *, const char *value)
{
    return replace_string(&vstats_filename, value);
}

// Builds a name from the local time of day, so 14:05:09 gives vstats_140509.log, and hands it to
// option_vstats_file. That handler duplicates the string, which is why a stack buffer is enough.
int option_vstats(void *target, const char *key, const char *)
{
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        // Saved before logging, since the log call may itself change errno.
        const int err = errno;
        nx_log(nullptr, NX_LOG_FATAL, "Unable to get current time: %s\n", strerror(err));
        return NXERROR(err);
    }
    char filename[40];
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return option_vstats_file(target, key, filename);
}

int option_filter_threads(void *, const char *, const char *value)
{
    return replace_string(&filter_nbthreads, value);
}

int option_filter_complex(void *target, const char *, const char *value)
{
    GlobalOptions *go = static_cast<GlobalOptions *>(target);
    return append_string(&go->filtergraphs, &go->nb_filtergraphs, nx_strdup(value));
}

// The text read from the file is added to the same array as -filter_complex values, so both forms
// keep their command-line order. append_string takes over the buffer, so it is not freed here.
int option_filter_complex_script(void *target, const char *key, const char *value)
{
    GlobalOptions *go = static_cast<GlobalOptions *>(target);
    char *graph = file_read_all(value);
    if (!graph)
        return NXERROR(EINVAL);
    nx_log(nullptr, NX_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", key,
           value);
    return append_string(&go->filtergraphs, &go->nb_filtergraphs, graph);
}

namespace {

// The first row is the flags option itself. The constants share its "flags" unit, which is how
// their names are found when the value is evaluated.
const NXOption abort_on_options[] = {
    {"abort_on", nullptr, 0, NX_OPT_TYPE_FLAGS, {.i64 = 0}, INT_MIN, INT_MAX, 0, "flags"},
    {"empty_output", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT}, 0, 0,
     0, "flags"},
    {"empty_output_stream", nullptr, 0, NX_OPT_TYPE_CONST,
     {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM}, 0, 0, 0, "flags"},
    {},
};

const NXClass abort_on_class = {
    .class_name = "",
    .item_name = nx_default_item_name,
    .option = abort_on_options,
};

} // namespace

int option_abort_on(void *, const char *, const char *value)
{
    // The option functions expect an object whose first member is a pointer to its class. The
    // address of this local pointer serves as such an object, so no real structure is needed.
    const NXClass *pclass = &abort_on_class;
    return nx_opt_eval_flags(&pclass, &abort_on_options[0], value, &abort_on_flags);
}

int option_progress(void *, const char *, const char *value)
{
    // A lone "-" means standard output, spelled "pipe:" for the I/O layer.
    const char *url = strcmp(value, "-") ? value : "pipe:";
    NXIOContext *io = nullptr;
    // The new output is opened before the old one is closed, so a URL that fails to open leaves
    // the earlier progress output in place.
    const int ret = nxio_open2(&io, url, NXIO_FLAG_WRITE, &transcoder_interrupt_cb, nullptr);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", url,
               nx_err2str(ret));
        return ret;
    }
    // A repeated -progress replaces the earlier output.
    nxio_closep(&progress_nxio);
    progress_nxio = io;
    return 0;
}

// Converts the date to UTC text and stores it as creation_time metadata. The time is handled as
// microseconds since the epoch and the fraction is dropped: 1500000 becomes 1 second and yields
// creation_time=1970-01-01T00:00:01+0000.
int option_timestamp(void *target, const char *key, const char *value)
{
    int64_t us;
    int ret = nx_parse_time(&us, value, 0);
    if (ret < 0)
        return ret;

    const time_t secs = static_cast<time_t>(us / 1000000);
    struct tm tm;
    char buf[128];
    if (!gmtime_r(&secs, &tm) ||
        !strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm))
        return -1;

    ret = parse_under(target, "metadata", buf);
    if (ret < 0)
        return ret;
    nx_log(nullptr, NX_LOG_WARNING,
           "%s is deprecated, set the 'creation_time' metadata tag instead.\n", key);
    return 0;
}

// The value "list" prints the device types and returns NXERROR_EXIT, which ends the run quietly
// instead of reporting a failure. Other values are device specifications for the registry.
int option_init_hw_device(void *, const char *, const char *value)
{
    if (!strcmp(value, "list")) {
        printf("Supported hardware device types:\n");
        print_hwdevice_types();
        return NXERROR_EXIT;
    }
    return hw_registry_create_from_spec(value, nullptr);
}

// Maps "ab" to b:a, and a bare "b" to b:v with a warning. Keys that already carry a suffix, such
// as "b:a:1", are stored as typed.
int option_bitrate(void *target, const char *key, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    if (!strcmp(key, "ab"))
        return codec_opt_set(o, "b:a", value);
    if (!strcmp(key, "b")) {
        nx_log(nullptr, NX_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        return codec_opt_set(o, "b:v", value);
    }
    return codec_opt_set(o, key, value);
}

// A bare "profile" is taken to mean video and warned about. A key with a stream suffix passes
// through unchanged.
int option_profile(void *target, const char *key, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    if (!strcmp(key, "profile")) {
        nx_log(nullptr, NX_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        key = "profile:v";
    }
    return codec_opt_set(o, key, value);
}

int option_streamid(void *target, const char *key, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    char idx_str[16];
    nx_strlcpy(idx_str, value, sizeof(idx_str));
    // Splits at the first colon by overwriting it with a terminator: "0:33" becomes the key "0"
    // and the value "33". Both stay text here, with no check that they are numbers.
    char *p = strchr(idx_str, ':');
    if (!p) {
        nx_log(nullptr, NX_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", value,
               key);
        return NXERROR(EINVAL);
    }
    *p++ = 0;
    return nx_dict_set(&o->stream_ids, idx_str, p, 0);
}

// A bare "qscale" is taken as video. Otherwise the text after "qscale" is kept and put behind "q",
// so "qscale:a:1" becomes "q:a:1".
int option_qscale(void *target, const char *key, const char *value)
{
    if (!strcmp(key, "qscale")) {
        nx_log(nullptr, NX_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return parse_under(target, "q:v", value);
    }
    char *k = nx_asprintf("q%s", key + strlen("qscale"));
    if (!k)
        return NXERROR(ENOMEM);
    const int ret = parse_under(target, k, value);
    nx_free(k);
    return ret;
}

// Stores a copy of the name in the file record, which owns it. The attachment file itself is not
// opened here.
int option_attach(void *target, const char *, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    return append_string(&o->attachments, &o->nb_attachments, nx_strdup(value));
}

int option_stats_period(void *, const char *, const char *value)
{
    int64_t us;
    const int ret = nx_parse_time(&us, value, 1);
    if (ret < 0)
        return ret;
    // Zero and negative periods are rejected before the global is written, so a bad value leaves
    // the previous period in force.
    if (us <= 0) {
        nx_log(nullptr, NX_LOG_ERROR, "stats_period %s must be positive.\n", value);
        return NXERROR(EINVAL);
    }
    stats_period = us;
    nx_log(nullptr, NX_LOG_INFO, "korvid stats and -progress period set to %s.\n", value);
    return 0;
}

int option_sdp_file(void *target, const char *, const char *value)
{
    GlobalOptions *go = static_cast<GlobalOptions *>(target);
    return scheduler_set_sdp_name(go->sch, value);
}

int option_vsync(void *, const char *, const char *value)
{
    nx_log(nullptr, NX_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
    // The two -1 arguments stand in for file and stream numbers. Those are printed only in the
    // per-stream error, which the global form never reaches.
    return fps_mode_parse(value, &video_sync_method, -1, -1, 1);
}

// Named modes are matched without regard to case and overwrite whatever was set. Only the fallback
// differs: a per-stream call accepts "auto" and rejects other text, while a global call tries a
// number. On an error *vsync_var is left unchanged.
int fps_mode_parse(const char *arg, int *vsync_var, int file_idx, int st_idx, int is_global)
{
    if (!strcasecmp(arg, "cfr")) {
        *vsync_var = VSYNC_CFR;
    } else if (!strcasecmp(arg, "vfr")) {
        *vsync_var = VSYNC_VFR;
    } else if (!strcasecmp(arg, "passthrough")) {
        *vsync_var = VSYNC_PASSTHROUGH;
    } else if (!strcasecmp(arg, "drop")) {
        nx_log(nullptr, NX_LOG_WARNING, "-vsync/fps_mode drop is deprecated\n");
        *vsync_var = VSYNC_DROP;
    } else if (!is_global) {
        if (strcasecmp(arg, "auto")) {
            nx_log(nullptr, NX_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n",
                   arg, file_idx, st_idx);
            return NXERROR(EINVAL);
        }
        *vsync_var = VSYNC_AUTO;
    } else if (*vsync_var == VSYNC_AUTO) {
        // The old numeric form, accepted only while nothing chose a mode.
        double num;
        const int ret = parse_number_bounded("vsync", arg, OPT_TYPE_INT, VSYNC_AUTO, VSYNC_VFR,
                                             &num);
        if (ret < 0)
            return ret;
        *vsync_var = static_cast<int>(num);
        nx_log(nullptr, NX_LOG_WARNING,
               "Passing a number to -vsync is deprecated, use a string argument as described in "
               "the manual.\n");
    }
    return 0;
}

// The name is tried first as a particular encoder or decoder, then as the name of a codec format,
// for which the library picks an implementation by id. An exact implementation name therefore wins
// over a format of the same name. *pcodec is written only on success, so callers must not read it
// after an error.
int find_codec_for_option(void *logctx, const char *name, int codec_type, int encoder,
                          const NXCodec **pcodec)
{
    const char *what = encoder ? "encoder" : "decoder";
    const NXCodec *codec =
        encoder ? nx_codec_find_encoder_by_name(name) : nx_codec_find_decoder_by_name(name);
    if (!codec) {
        const NXCodecDescriptor *desc = nx_codec_descriptor_by_name(name);
        if (desc) {
            codec = encoder ? nx_codec_find_encoder(desc->id) : nx_codec_find_decoder(desc->id);
            if (codec)
                nx_log(logctx, NX_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", what,
                       codec->name, desc->name);
        }
    }
    if (!codec) {
        nx_log(logctx, NX_LOG_FATAL, "Unknown %s '%s'\n", what, name);
        return encoder ? NXERROR_ENCODER_NOT_FOUND : NXERROR_DECODER_NOT_FOUND;
    }
    // With -recast_media on, a codec of another media type is accepted, so the caller cannot
    // assume that the result has type codec_type.
    if (codec->type != codec_type && !recast_media) {
        nx_log(logctx, NX_LOG_FATAL, "Invalid %s type '%s'\n", what, name);
        return NXERROR(EINVAL);
    }
    *pcodec = codec;
    return 0;
}

namespace {

// Strips a leading "file:" so that the rest can go to stat(): "file:out.mkv" gives "out.mkv". The
// path starts as the whole url, which is what comes back when there is no prefix. The result
// points into url and must not be freed or outlive it.
const char *file_path(const char *url)
{
    const char *path = url;
    nx_strstart(url, "file:", &path);
    return path;
}

// Same file by name, or by device and inode so that another spelling of
// the path or a link to it is caught too.
bool same_file(const char *a, const char *b)
{
    const char *pa = file_path(a);
    const char *pb = file_path(b);
    if (!strcmp(pa, pb))
        return true;
    struct stat sa, sb;
    // If either path cannot be examined the files count as different, so an output that does not
    // exist yet matches no input unless the names are equal.
    return !stat(pa, &sa) && !stat(pb, &sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

// Makes two independent checks: whether an existing file may be replaced, and whether the output
// is also an input. The second one needs input_files to be filled, so inputs have to be opened
// before this is called.
int output_overwrite_check(const char *url)
{
    const char *proto = nxio_find_protocol_name(url);
    const bool is_file = proto && !strcmp(proto, "file");

    if (opt_y) {
        if (opt_n) {
            fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
            return NXERROR(EINVAL);
        }
    } else {
        struct stat st;
        // Existence is tested only for the file protocol, so pipes and network outputs never cause
        // a question.
        if (is_file && !stat(file_path(url), &st)) {
            // The question is asked only when standard input may be used and -n was not given.
            // Otherwise an existing file ends the run without asking.
            if (opt_stdin && !opt_n) {
                fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", url);
                fflush(stderr);
                // The terminal is put back and SIGINT given its default action before the answer
                // is read, so the user can type normally and Ctrl-C ends the program at the
                // prompt. After a yes, terminal_and_signals_init() sets both up again for the run.
                // After a no they stay as they are, because the run is ending.
                terminal_restore();
                signal(SIGINT, SIG_DFL);
                if (!read_yes_no()) {
                    nx_log(nullptr, NX_LOG_FATAL, "Not overwriting - exiting\n");
                    return NXERROR_EXIT;
                }
                terminal_and_signals_init();
            } else {
                nx_log(nullptr, NX_LOG_FATAL, "File '%s' already exists. Exiting.\n", url);
                return NXERROR_EXIT;
            }
        }
    }

    // This applies even with -y, since opening an output normally truncates it and would destroy
    // the input while it is still being read.
    if (is_file) {
        for (int i = 0; i < nb_input_files; i++) {
            const NXFormatContext *ic = input_files[i]->ctx;
            // Inputs without a url, and formats flagged as not using a file, are skipped because
            // their url does not name a path to compare.
            if (!ic || !ic->url || (ic->iformat && (ic->iformat->flags & NXFMT_NOFILE)))
                continue;
            if (same_file(url, ic->url)) {
                nx_log(nullptr, NX_LOG_FATAL, "Output %s same as Input #%d - exiting\n", url, i);
                nx_log(nullptr, NX_LOG_WARNING, "Korvid cannot edit existing files in-place.\n");
                return NXERROR(EINVAL);
            }
        }
    }
    return 0;
}
