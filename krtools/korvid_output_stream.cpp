// Creating one stream of an output file: the container stream and its
// OutputStream, the encoder (with its options, presets and statistics) or
// the stream copy, and the links from its source to the muxer.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/version.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"

namespace {

// output_stream_setup points ost->klass here right after creating the stream, before anything is
// logged with it. Log lines then carry ost->name.
const NXClass output_stream_class = {
    .class_name = "OutputStream",
    .item_name = output_stream_log_name,
    .category = NX_CLASS_CATEGORY_OUTPUT,
};

// The installation's own preset folder, searched last.
const char installed_data_dir[] = "/usr/local/share/korvid";

// Used when a statistics path is given without a format of its own.
constexpr const char *kDefaultStatsFormat = "{fidx} {sidx} {n} {t}";

// Lambda units per quantiser step.
constexpr double kQp2Lambda = 118.0;

// Releases the options dictionary at whichever return output_stream_setup takes.
struct DictGuard {
    NXDictionary *d = nullptr;
    ~DictGuard() { nx_dict_free(&d); }
};

// Types without a name get a printable word, so the result can go straight to a %s.
const char *type_name(int type)
{
    const char *name = nx_get_media_type_string(static_cast<NXMediaType>(type));
    return name ? name : "unknown";
}

// Encoded streams of these two types pass through a filter graph and may write statistics; encoded
// subtitles do neither.
bool is_av(int type)
{
    return type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_AUDIO;
}

// The dictionary is keyed by the output stream's index in decimal, so the third stream looks up
// "2". A stream without an entry keeps the id it has.
int stream_id_apply(OutputStream *ost, const FileOptions *o)
{
    if (!o->stream_ids)
        return 0;
    char key[16];
    snprintf(key, sizeof(key), "%d", ost->index);
    const NXDictionaryEntry *e = nx_dict_get(o->stream_ids, key, nullptr, 0);
    if (!e)
        return 0;

    char *end;
    // strtoll reports overflow through errno and does not reset it on success, so an old ERANGE
    // would otherwise reject a good id.
    errno = 0;
    // Base 0 also takes hexadecimal: "0x101" gives 257.
    const long long id = strtoll(e->value, &end, 0);
    // An id the container cannot hold is as invalid as trailing letters.
    if (!*e->value || *end || errno == ERANGE || id < INT_MIN || id > INT_MAX) {
        nx_log(ost, NX_LOG_FATAL, "Invalid stream id: %s\n", e->value);
        return NXERROR(EINVAL);
    }
    ost->st->id = (int)id;
    return 0;
}

// The encoders of this build, of the type, whose codec the output format
// takes, as options ("-c:v libsvtav1 or -c:v mjpeg"); empty when none is.
void format_encoders(const NXOutputFormat *fmt, NXMediaType type, char letter, char *buf,
                     size_t size)
{
    // The caller tests the first byte to see whether anything was found, so the buffer must be a
    // valid string even then.
    buf[0] = 0;
    const NXCodec *found[8];
    size_t n = 0;
    void *it = nullptr;
    while (const NXCodec *c = nx_codec_iterate(&it)) {
        // The list is a hint in an error message, so it stops at eight names.
        if (n == sizeof(found) / sizeof(found[0]))
            break;
        // The query must answer exactly 1. An error value, meaning the format does not know, is
        // not good enough for a suggestion.
        if (nx_codec_is_encoder(c) && c->type == type &&
            !(c->capabilities & NX_CODEC_CAP_EXPERIMENTAL) &&
            nx_format_query_codec(fmt, c->id, NX_COMPLIANCE_NORMAL) == 1)
            found[n++] = c;
    }
    // The names are gathered first because the separator depends on how many there are. Three
    // encoders read "-c:v a, -c:v b or -c:v c", two read "-c:v a or -c:v b".
    for (size_t i = 0; i < n; i++)
        nx_strlcatf(buf, size, "%s-c:%c %s", i == 0 ? "" : i + 1 < n ? ", " : " or ", letter,
                    found[i]->name);
}

// The output's default video codec has no encoder here and the stream is
// an attached picture: the refusal names the cover, which a copy keeps as
// it is (this build decodes no picture for another encoder to take), or
// which is left out.
void cover_encoder_refusal(OutputStream *ost, const FileOptions *o, NXCodecID id)
{
    // Needs a stream that comes from an input; encoder_choose checks ost->ist before calling.
    const InputStream *ist = ost->ist;
    const NXOutputFormat *fmt = ost->file->ctx->oformat;
    // MP4 and MOV keep a cover in the file's own item; another format
    // where it takes the picture's codec.
    const bool kept = !strcmp(fmt->name, "mp4") || !strcmp(fmt->name, "mov") ||
                      nx_format_query_codec(fmt, ist->st->codecpar->codec_id,
                                            ost->file->ctx->strict_std_compliance) != 0;
    // When the user has chosen streams with -map, the advice is a negative map that names this
    // stream alone, such as "-map -0:1".
    char way_out[32] = "-vn";
    if (o->nb_stream_maps)
        snprintf(way_out, sizeof(way_out), "-map -%d:%d", ist->file->index, ist->index);
    char what[64];
    snprintf(what, sizeof(what), "the cover (stream #%d:%d, an attached picture)", ist->file->index,
             ist->index);
    char ways[128];
    if (kept)
        snprintf(ways, sizeof(ways), "-c:v copy keeps it as the cover, %s leaves it out", way_out);
    else
        snprintf(ways, sizeof(ways), "%s cannot hold it as it is, %s leaves it out", fmt->name, way_out);
    nx_log(ost, NX_LOG_FATAL, "This build has no %s encoder for %s: %s.\n", nx_codec_name(id), what,
           ways);
    failure_cause_set("no %s encoder in this build for %s: %s", nx_codec_name(id), what, ways);
}

// Returns 0 with *penc set for encoding, or 0 with *penc null for a stream copy. Video, audio and
// subtitles without a -codec option get the format's default encoder; other types without one are
// copied.
int encoder_choose(OutputStream *ost, const FileOptions *o, const NXCodec **penc)
{
    NXFormatContext *oc = ost->file->ctx;
    const char *codec_name = nullptr;
    // codec_name stays null when no -codec option applies to this stream.
    stream_option_get_string(ost, &o->codec, oc, ost->st, &codec_name);
    *penc = nullptr;

    if (ost->type == NXMEDIA_TYPE_VIDEO || ost->type == NXMEDIA_TYPE_AUDIO ||
        ost->type == NXMEDIA_TYPE_SUBTITLE) {
        if (!codec_name) {
            const NXCodecID id = nx_guess_codec(oc->oformat, nullptr, oc->url, nullptr,
                                                static_cast<NXMediaType>(ost->type));
            // Recorded even if no encoder turns up, so par_in names the wanted codec from here on.
            ost->par_in->codec_id = id;
            *penc = nx_codec_find_encoder(id);
            if (!*penc) {
                nx_log(ost, NX_LOG_FATAL,
                       "Automatic encoder selection failed Default encoder for format %s "
                       "(codec %s) is probably disabled. Please choose an encoder manually.\n",
                       oc->oformat->name, nx_codec_name(id));
                // A stream fed from a filter graph has no input stream, so ost->ist is tested
                // before its disposition is read.
                if (id != NX_CODEC_ID_NONE && ost->type == NXMEDIA_TYPE_VIDEO && ost->ist &&
                    (ost->ist->st->disposition & NX_DISPOSITION_ATTACHED_PIC)) {
                    cover_encoder_refusal(ost, o, id);
                } else if (id != NX_CODEC_ID_NONE && ost->type != NXMEDIA_TYPE_SUBTITLE) {
                    // The build has no encoder of that codec at all: keeping
                    // or dropping the track is what the user can do.
                    const char letter = ost->type == NXMEDIA_TYPE_VIDEO ? 'v' : 'a';
                    char others[160];
                    format_encoders(oc->oformat, static_cast<NXMediaType>(ost->type), letter,
                                    others, sizeof(others));
                    if (others[0])
                        nx_log(ost, NX_LOG_FATAL,
                               "This build has no %s encoder: %s encodes to a codec %s takes, "
                               "-c:%c copy keeps the track as it is, -%cn drops it.\n",
                               nx_codec_name(id), others, oc->oformat->name, letter, letter);
                    else
                        nx_log(ost, NX_LOG_FATAL,
                               "This build has no %s encoder, nor any other whose codec %s "
                               "takes: -c:%c copy keeps the track as it is, -%cn drops it.\n",
                               nx_codec_name(id), oc->oformat->name, letter, letter);
                }
                failure_cause_set("no %s encoder in this build", nx_codec_name(id));
                nx_log(ost, NX_LOG_FATAL, "Error selecting an encoder\n");
                return NXERROR_ENCODER_NOT_FOUND;
            }
        } else if (strcmp(codec_name, "copy")) {
            const int ret = find_codec_for_option(ost, codec_name, ost->type, 1, penc);
            if (ret < 0) {
                nx_log(ost, NX_LOG_FATAL, "Error selecting an encoder\n");
                return ret;
            }
            ost->par_in->codec_id = (*penc)->id;
        }
    } else if (codec_name && strcmp(codec_name, "copy")) {
        nx_log(ost, NX_LOG_FATAL,
               "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
               codec_name, type_name(ost->type));
        nx_log(ost, NX_LOG_FATAL, "Error selecting an encoder\n");
        return NXERROR(ENOSYS);
    }
    return 0;
}

// One "key=value" line of a preset file; 0 at the end of the file, 1 for
// a line, or a negative error. A line ends at a newline or a zero byte.
int preset_line_read(FILE *f, char **pline)
{
    size_t len = 0, size = 0;
    char *line = nullptr;
    int c = EOF;
    while ((c = fgetc(f)) != EOF && c != '\n' && c != 0) {
        // Grows while there is still one byte free for the terminator. With 128 bytes the buffer
        // holds 127 characters, and the next one doubles it to 256.
        if (len + 1 >= size) {
            size = size ? size * 2 : 128;
            // The result goes to a second pointer, because a failed realloc leaves the old block
            // in place and it still has to be freed.
            char *grown = static_cast<char *>(nx_realloc(line, size));
            if (!grown) {
                nx_free(line);
                return NXERROR(ENOMEM);
            }
            line = grown;
        }
        line[len++] = (char)c;
    }
    // A last line without a newline still has characters in it and is returned as a line; the call
    // after it then finds nothing and returns 0.
    if (c == EOF && !len) {
        nx_free(line);
        return 0;
    }
    // An empty line never entered the loop and has no buffer, yet the caller expects a string it
    // can read and free.
    if (!line && !(line = static_cast<char *>(nx_malloc(1))))
        return NXERROR(ENOMEM);
    line[len] = 0;
    *pline = line;
    return 1;
}

// Tries three folders in order, the environment's folder, the home folder and the installed one,
// and returns the first file that opens. The caller closes it. Null means that none did.
FILE *encoder_preset_open(const char *preset, const char *encoder_name)
{
    const char *folders[] = {getenv("VUZIVA_DATADIR"), getenv("HOME"), installed_data_dir};
    const char *subfolders[] = {"", "/.vuziva", ""};
    char path[1024];
    for (int i = 0; i < 3; i++) {
        if (!folders[i])
            continue;
        // Within a folder the encoder's own preset wins over the general one. For encoder "mjpeg"
        // and preset "fast", "mjpeg-fast.nxpreset" is tried before "fast.nxpreset".
        snprintf(path, sizeof(path), "%s%s/%s-%s.nxpreset", folders[i], subfolders[i],
                 encoder_name, preset);
        // The "e" asks for close-on-exec, so a child process does not inherit the file.
        if (FILE *f = fopen(path, "re"))
            return f;
        snprintf(path, sizeof(path), "%s%s/%s.nxpreset", folders[i], subfolders[i], preset);
        if (FILE *f = fopen(path, "re"))
            return f;
    }
    return nullptr;
}

// Merges the file's pairs into the dictionary and returns 0 at the end of the file. An error stops
// the reading, but pairs set before it remain.
int encoder_preset_read(FILE *f, NXDictionary **encoder_opts)
{
    char *line;
    int ret;
    while ((ret = preset_line_read(f, &line)) > 0) {
        // Blank lines and lines starting with "#" carry no option.
        if (!line[0] || line[0] == '#') {
            nx_free(line);
            continue;
        }
        // The split is at the first "=", so "a=b=c" sets a to "b=c".
        char *eq = strchr(line, '=');
        if (!eq) {
            nx_log(nullptr, NX_LOG_FATAL, "Invalid line found in the preset file.\n");
            nx_free(line);
            return NXERROR(EINVAL);
        }
        *eq = 0;
        // A key already present is kept. Options given for the stream therefore win over the
        // preset, and the first of two equal keys in a file wins over the second.
        ret = nx_dict_set(encoder_opts, line, eq + 1, NX_DICT_NO_OVERWRITE);
        nx_free(line);
        if (ret < 0)
            return ret;
    }
    return ret;
}

// Needs ost->enc, whose codec name selects the file. An absent or empty preset name is not an
// error and changes nothing.
int encoder_preset_apply(OutputStream *ost, const FileOptions *o, NXDictionary **encoder_opts)
{
    const char *preset = nullptr;
    stream_option_get_string(ost, &o->pre, ost->file->ctx, ost->st, &preset);
    if (!preset || !*preset)
        return 0;

    int ret;
    FILE *f = encoder_preset_open(preset, ost->enc->enc_ctx->codec->p.name);
    if (!f) {
        ret = NXERROR(ENOENT);
    } else {
        ret = encoder_preset_read(f, encoder_opts);
        fclose(f);
    }
    if (ret < 0)
        nx_log(ost, NX_LOG_FATAL, "Preset %s specified, but could not be opened.\n", preset);
    return ret;
}

// Goes through the three statistics outputs with one table, pairing the option that gives a path
// with the one that gives a format. Just the first row describes the state before encoding, which
// its last column passes on.
int stats_formats_setup(OutputStream *ost, const FileOptions *o)
{
    struct Which {
        const PerStreamOptionList *path;
        const PerStreamOptionList *fmt;
        StatsFormat *sf;
        int pre;
    };
    const Which which[] = {
        {&o->stats_enc_pre, &o->stats_enc_pre_fmt, &ost->enc_stats_pre, 1},
        {&o->stats_enc_post, &o->stats_enc_post_fmt, &ost->enc_stats_post, 0},
        {&o->stats_mux_pre, &o->stats_mux_pre_fmt, &ost->stats_mux_pre, 0},
    };
    for (const Which &w : which) {
        const char *path = nullptr;
        stream_option_get_string(ost, w.path, ost->file->ctx, ost->st, &path);
        // Without a path the output stays off, even if a format was given for it.
        if (!path)
            continue;
        const char *fmt = kDefaultStatsFormat;
        stream_option_get_string(ost, w.fmt, ost->file->ctx, ost->st, &fmt);
        const int ret = stats_format_parse(ost, w.sf, w.pre, path, fmt);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Reports the choice through *tb: 0/0 when nothing is set, -1/0 for "demux" and -2/0 for "filter".
// A parsed ratio must have a positive denominator, so it cannot be mistaken for one of these.
int enc_time_base_parse(OutputStream *ost, const FileOptions *o, NXRational *tb)
{
    const char *text = nullptr;
    stream_option_get_string(ost, &o->enc_time_base, ost->file->ctx, ost->st, &text);
    *tb = NXRational{0, 0};
    if (!text)
        return 0;
    if (ost->type == NXMEDIA_TYPE_SUBTITLE) {
        nx_log(ost, NX_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
        return 0;
    }
    if (!strcmp(text, "demux")) {
        *tb = NXRational{-1, 0};
        return 0;
    }
    if (!strcmp(text, "filter")) {
        *tb = NXRational{-2, 0};
        return 0;
    }
    NXRational q;
    const int ret = nx_parse_ratio(&q, text, INT_MAX, 0, ost);
    if (ret < 0 || q.den <= 0) {
        nx_log(ost, NX_LOG_FATAL, "Invalid time base: %s\n", text);
        // The parser may succeed and still give a denominator of zero; that case has no error code
        // of its own yet.
        return ret < 0 ? ret : NXERROR(EINVAL);
    }
    // A negative number is still accepted and passed on: "-1" arrives as -1/1, unlike the -1/0 of
    // "demux".
    if (q.num < 0)
        nx_log(ost, NX_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_time_base demux\n");
    *tb = q;
    return 0;
}

// Step 9: the codec options of the stream, and for an encoder everything
// that goes into its context before the media-type settings.
int codec_options_setup(OutputStream *ost, const FileOptions *o, const NXCodec *enc,
                        NXDictionary **encoder_opts, NXRational *enc_tb, int *threads_manual)
{
    OutputFile *of = ost->file;
    NXFormatContext *oc = of->ctx;
    *threads_manual = 0;
    // A copied stream has no context to configure, but its options are still gathered, because
    // output_stream_setup hands them to the copy setup.
    if (!ost->enc)
        return codec_options_for_stream(o->group->codec_opts, NX_CODEC_ID_NONE, oc, ost->st,
                                        nullptr, encoder_opts, nullptr);

    NXCodecContext *enc_ctx = ost->enc->enc_ctx;
    int ret = codec_options_for_stream(o->group->codec_opts, enc->id, oc, ost->st, enc,
                                       encoder_opts, &of->enc_opts_used);
    if (ret < 0)
        return ret;
    // Must follow the gathering of the stream's own options, since the preset fills in just the
    // keys that are missing.
    ret = encoder_preset_apply(ost, o, encoder_opts);
    if (ret < 0)
        return ret;
    if (is_av(ost->type)) {
        ret = stats_formats_setup(ost, o);
        if (ret < 0)
            return ret;
    }
    ret = enc_time_base_parse(ost, o, enc_tb);
    if (ret < 0)
        return ret;

    *threads_manual = nx_dict_get(*encoder_opts, "threads", nullptr, 0) != nullptr;

    // Options the context accepts are taken out of the dictionary, and the check below looks at
    // what is left. This is why "threads" is looked up before this call.
    ret = nx_opt_set_dict2(enc_ctx, encoder_opts, NX_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        nx_log(ost, NX_LOG_ERROR, "Error applying encoder options: %s\n", nx_err2str(ret));
        return ret;
    }
    ret = options_check_all_used(*encoder_opts);
    if (ret < 0)
        return ret;
    // Whatever count the context held is reset to 0 unless the user gave one. encoder_filter_bind
    // uses the same flag to decide whether the filters follow that count.
    if (!*threads_manual)
        enc_ctx->threads = 0;
    return 0;
}

// The first four characters of a tag that is not a plain number, read as
// a little-endian value.
uint32_t codec_tag_parse(const char *text)
{
    char *next;
    uint32_t tag = (uint32_t)strtol(text, &next, 0);
    // Text left after the number means this is a tag in characters. "avc1" becomes the bytes 61 76
    // 63 31 and reads as 0x31637661, whereas "0x21" is plainly 33.
    if (*next) {
        uint8_t buf[4] = {0};
        const size_t len = strlen(text);
        // Copies from the start of the text, not from where the number ended, so a tag such as
        // "3abc" keeps its digit. Shorter tags are padded with zero bytes.
        memcpy(buf, text, len < sizeof(buf) ? len : sizeof(buf));
        tag = NX_RL32(buf);
    }
    return tag;
}

// Steps 10 to 19: per-stream values that do not depend on the media type.
int stream_values_apply(OutputStream *ost, const FileOptions *o)
{
    OutputFile *of = ost->file;
    NXFormatContext *oc = of->ctx;
    NXStream *st = ost->st;
    NXCodecContext *enc_ctx = ost->enc ? ost->enc->enc_ctx : nullptr;
    int ret;

    // The option for the file decides first, then the encoder's flag. That flag comes from the
    // codec options, so codec_options_setup has to run before this.
    ost->bitexact = o->bitexact ? 1 : enc_ctx ? !!(enc_ctx->flags & NX_CODEC_FLAG_BITEXACT) : 0;

    if (enc_ctx) {
        char tag[256];
        const char *name = enc_ctx->codec->p.name;
        // The bit-exact form leaves out the library's identification, which would otherwise make
        // the output differ between library versions.
        if (of->bitexact || ost->bitexact)
            snprintf(tag, sizeof(tag), "Nxcd %s", name);
        else
            snprintf(tag, sizeof(tag), LIBNXCODEC_IDENT " %s", name);
        // An "encoder" entry already in the metadata is kept.
        ret = nx_dict_set(&st->metadata, "encoder", tag, NX_DICT_NO_OVERWRITE);
        if (ret < 0)
            return ret;
    }

    const char *time_base = nullptr;
    stream_option_get_string(ost, &o->time_base, oc, st, &time_base);
    if (time_base) {
        NXRational q;
        // Stricter than the encoder time base: both parts must be positive, as there are no
        // special values here.
        if (nx_parse_ratio(&q, time_base, INT_MAX, 0, ost) < 0 || q.num <= 0 || q.den <= 0) {
            nx_log(ost, NX_LOG_FATAL, "Invalid time base: %s\n", time_base);
            return NXERROR(EINVAL);
        }
        st->time_base = q;
    }

    // The largest value stands for no limit and stays unless -frames applies to the stream.
    ost->max_frames = INT64_MAX;
    stream_option_get_int64(ost, &o->frames, oc, st, &ost->max_frames);
    if (ost->type != NXMEDIA_TYPE_VIDEO) {
        // An option without a specifier, such as "-frames 100", reaches audio and subtitles too,
        // which is often not what was wanted.
        bool unspecific = false;
        for (int i = 0; i < o->frames.nb_opt; i++)
            unspecific |= !o->frames.opt[i].specifier[0];
        // Once per file: only the first stream that is not video warns.
        bool warned = false;
        for (int i = 0; i < ost->index; i++)
            warned |= of->streams[i]->type != NXMEDIA_TYPE_VIDEO;
        if (unspecific && !warned)
            nx_log(ost, NX_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant "
                   "-vframes ?\n");
    }

    // -1 means the user did not say, as distinct from an explicit 0.
    ost->copy_prior_start = -1;
    stream_option_get_int(ost, &o->copypriorss, oc, st, &ost->copy_prior_start);

    const char *bsfs = nullptr;
    stream_option_get_string(ost, &o->bsf, oc, st, &bsfs);
    // An empty text is treated like no option, and no chain is built.
    if (bsfs && *bsfs) {
        ret = nx_bsf_parse_chain(bsfs, &ost->bsf_ctx);
        if (ret < 0) {
            nx_log(ost, NX_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
                   nx_err2str(ret));
            return ret;
        }
    }

    const char *codec_tag = nullptr;
    stream_option_get_string(ost, &o->tag, oc, st, &codec_tag);
    if (codec_tag) {
        const uint32_t tag = codec_tag_parse(codec_tag);
        // The tag goes to the container stream, the muxer's input parameters and the encoder
        // together, so that the three agree.
        st->codecpar->codec_tag = tag;
        ost->par_in->codec_tag = tag;
        if (enc_ctx)
            enc_ctx->codec_tag = tag;
    }

    // -1 marks the option as absent, because 0 is a quality the user may ask for.
    double qscale = -1;
    stream_option_get_double(ost, &o->qscale, oc, st, &qscale);
    if (enc_ctx && qscale >= 0) {
        enc_ctx->flags |= NX_CODEC_FLAG_QSCALE;
        // A quality beyond what the context can hold is held at its top.
        const double q = kQp2Lambda * qscale;
        // A qscale of 2 gives 118 * 2 = 236. The limit is tested on the double, since converting a
        // value beyond the range of int is undefined.
        enc_ctx->global_quality = q >= (double)INT_MAX ? INT_MAX : (int)q;
    }

    // A stream without a scheduler index, such as an attachment, has no queue to limit. The
    // default threshold is 50 * 1024 * 1024 = 52428800 bytes.
    if (ost->sch_idx >= 0) {
        int max_muxing_queue_size = 128;
        int muxing_queue_data_threshold = 50 * 1024 * 1024;
        stream_option_get_int(ost, &o->max_muxing_queue_size, oc, st, &max_muxing_queue_size);
        stream_option_get_int(ost, &o->muxing_queue_data_threshold, oc, st,
                              &muxing_queue_data_threshold);
        scheduler_mux_stream_limits(of->sch, of->sch_idx, ost->sch_idx,
                                    muxing_queue_data_threshold, max_muxing_queue_size);
    }

    stream_option_get_int(ost, &o->bits_per_raw_sample, oc, st, &ost->bits_per_raw_sample);
    stream_option_get_int(ost, &o->fix_sub_duration_heartbeat, oc, st,
                          &ost->fix_sub_duration_heartbeat);
    // Has to be set before the encoder is opened, which happens later, in the callback given to
    // the scheduler.
    if ((oc->oformat->flags & NXFMT_GLOBALHEADER) && enc_ctx)
        enc_ctx->flags |= NX_CODEC_FLAG_GLOBAL_HEADER;
    stream_option_get_int(ost, &o->copyinkf, oc, st, &ost->copy_initial_nonkeyframes);
    return 0;
}

// The filter text of an encoded stream: -filter, -filter_script, or the
// pass-through filter of its media type.
int filters_text_get(OutputStream *ost, const FileOptions *o, const OutputFilter *ofilter,
                     char **dst)
{
    NXFormatContext *oc = ost->file->ctx;
    const char *filters = nullptr, *filters_script = nullptr;
    stream_option_get_string(ost, &o->filter, oc, ost->st, &filters);
    stream_option_get_string(ost, &o->filter_script, oc, ost->st, &filters_script);

    // A stream from a complex graph has its filtering done there, so the text must be absent and
    // *dst is left as the caller set it. Otherwise *dst receives an allocated string.
    if (ofilter) {
        if (filters || filters_script) {
            nx_log(ost, NX_LOG_ERROR,
                   "%s '%s' was specified for a stream fed from a complex filtergraph. Simple "
                   "and complex filtering cannot be used together for the same stream.\n",
                   filters ? "Filtergraph" : "Filtergraph script",
                   filters ? filters : filters_script);
            return NXERROR(EINVAL);
        }
        return 0;
    }
    if (filters && filters_script) {
        nx_log(ost, NX_LOG_ERROR, "Both -filter and -filter_script set\n");
        return NXERROR(EINVAL);
    }
    if (filters_script)
        *dst = file_read_all(filters_script);
    else if (filters)
        *dst = nx_strdup(filters);
    else
        *dst = nx_strdup(ost->type == NXMEDIA_TYPE_VIDEO ? "null" : "anull");
    return *dst ? 0 : NXERROR(ENOMEM);
}

// The cast is unchecked, so T must be the element type that belongs to cfg. On failure *dst keeps
// its value.
template <typename T> int supported_list(NXCodecContext *ctx, NXCodecConfig cfg, const T **dst)
{
    const void *out = nullptr;
    const int ret = nx_codec_get_supported_config(ctx, nullptr, cfg, 0, &out, nullptr);
    if (ret < 0)
        return ret;
    *dst = static_cast<const T *>(out);
    return 0;
}

// Fills in what the encoder accepts, so that the filter graph can convert to it. A list skipped
// here stays null: the pixel formats when the user's format is to be kept, the frame rates when
// the rate is forced. Once a query fails, the ones after it are not made.
int filter_settings_lists(NXCodecContext *enc_ctx, int type, int keep_pix_fmt, int force_fps,
                          OutputFilterSettings *opts)
{
    int ret = 0;
    if (type == NXMEDIA_TYPE_VIDEO) {
        if (!keep_pix_fmt)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_PIX_FORMAT, &opts->formats);
        if (ret >= 0 && !force_fps)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_FRAME_RATE, &opts->frame_rates);
        if (ret >= 0)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_COLOR_SPACE, &opts->color_spaces);
        if (ret >= 0)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_COLOR_RANGE, &opts->color_ranges);
        if (ret >= 0)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_ALPHA_MODE, &opts->alpha_modes);
    } else {
        ret = supported_list(enc_ctx, NX_CODEC_CONFIG_SAMPLE_FORMAT, &opts->formats);
        if (ret >= 0)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_SAMPLE_RATE, &opts->sample_rates);
        if (ret >= 0)
            ret = supported_list(enc_ctx, NX_CODEC_CONFIG_CHANNEL_LAYOUT, &opts->ch_layouts);
    }
    return ret;
}

// Step 21: an encoded video or audio stream is fed through a filter
// graph, its own simple one or an output of a complex one.
int encoder_filter_bind(OutputStream *ost, const FileOptions *o, OutputFilter *ofilter,
                        const ViewSpec *vs, NXRational enc_tb, int threads_manual,
                        int keep_pix_fmt, int vsync_method)
{
    OutputFile *of = ost->file;
    NXCodecContext *enc_ctx = ost->enc->enc_ctx;
    char name[16];
    // opts.name points to this local buffer, so it is good just for the duration of this call.
    snprintf(name, sizeof(name), "#%d:%d", of->index, ost->index);

    int autoscale = 1;
    stream_option_get_int(ost, &o->autoscale, of->ctx, ost->st, &autoscale);

    // Zeroed first, because some of the lists are not filled for one media type or the other.
    OutputFilterSettings opts{};
    opts.name = name;
    opts.enc = &enc_ctx->codec->p;
    opts.format = ost->type == NXMEDIA_TYPE_VIDEO ? (int)enc_ctx->pix_fmt
                                                  : (int)enc_ctx->sample_fmt;
    opts.width = enc_ctx->width;
    opts.height = enc_ctx->height;
    opts.color_space = enc_ctx->colorspace;
    opts.color_range = enc_ctx->color_range;
    opts.alpha_mode = enc_ctx->alpha_mode;
    opts.vsync_method = vsync_method;
    opts.frame_rate = ost->frame_rate;
    opts.max_frame_rate = ost->max_frame_rate;
    opts.sample_rate = enc_ctx->sample_rate;
    opts.sws_opts = o->group->scaler_opts;
    opts.swr_opts = o->group->resampler_opts;
    opts.enc_timebase = enc_tb;
    opts.trim_start_us = of->start_time;
    opts.trim_duration_us = of->recording_time;
    // The trim start keeps the "no value" marker, but an offset is used in arithmetic, so an unset
    // start time becomes 0.
    opts.ts_offset = of->start_time == NX_NOPTS_VALUE ? 0 : of->start_time;
    opts.vs = vs;
    // Stays -1 unless the user chose a thread count, which is read back from the encoder further
    // down.
    opts.nb_threads = -1;
    opts.flags = (keep_pix_fmt ? OFILTER_FLAG_DISABLE_CONVERT : 0) |
                 (nx_exact_bits_per_sample(enc_ctx->codec_id) == 24 ? OFILTER_FLAG_AUDIO_24BIT
                                                                     : 0) |
                 (autoscale ? OFILTER_FLAG_AUTOSCALE : 0);

    int ret = nx_channel_layout_copy(&opts.ch_layout, &enc_ctx->ch_layout);
    if (ret < 0)
        return ret;
    // Set up once the copy has succeeded, so the layout is released on the returns that follow.
    struct LayoutGuard {
        NXChannelLayout *l;
        ~LayoutGuard() { nx_channel_layout_uninit(l); }
    } layout_guard{&opts.ch_layout};

    ret = filter_settings_lists(enc_ctx, ost->type, keep_pix_fmt, ost->force_fps, &opts);
    if (ret < 0)
        return ret;

    if (threads_manual) {
        // Read from the context, since applying the options has already taken the entry out of the
        // dictionary.
        ret = nx_opt_get_int(enc_ctx, "threads", 0, &opts.nb_threads);
        if (ret < 0)
            return ret;
    }

    char *filters = nullptr;
    ret = filters_text_get(ost, o, ofilter, &filters);
    if (ret < 0)
        return ret;

    // An input stream gets a simple graph of its own, built around the filter text, and that
    // graph's first output feeds the encoder. Without an input stream the source is ofilter, an
    // output of an existing complex graph.
    if (ost->ist) {
        ret = simple_filter_graph_init(&ost->fg_simple, ost->ist, &filters, of->sch,
                                       ost->sch_idx_enc, &opts);
        if (ret < 0)
            return ret;
        ost->filter = ost->fg_simple && ost->fg_simple->nb_outputs
                          ? ost->fg_simple->outputs[0]
                          : nullptr;
        return 0;
    }
    nx_free(filters);
    ost->filter = ofilter;
    return output_filter_bind_stream(ofilter, ost->sch_idx_enc, &opts);
}

// Steps 21 to 23: connects the stream's source to its muxer stream.
int stream_source_connect(OutputStream *ost, const FileOptions *o, OutputFilter *ofilter,
                          const ViewSpec *vs, NXRational enc_tb, int threads_manual,
                          int keep_pix_fmt, int vsync_method)
{
    OutputFile *of = ost->file;
    // Follows the path from source to muxer: src names the last node connected so far, and the
    // final step links it to the muxer.
    SchNodeRef src{SCH_NODE_NONE, 0, 0};
    int ret;

    // Here the filter binding has already linked the source to the encoder, so just the encoder's
    // output remains to be connected.
    if (ost->enc && is_av(ost->type)) {
        ret = encoder_filter_bind(ost, o, ofilter, vs, enc_tb, threads_manual, keep_pix_fmt,
                                  vsync_method);
        if (ret < 0)
            return ret;
        src = SchNodeRef{SCH_NODE_ENCODER, (uint32_t)ost->sch_idx_enc, 0};
    } else if (ost->ist) {
        const InputStreamUse use =
            ost->enc && !vs ? INPUT_STREAM_DECODE_FOR_OUTPUT : INPUT_STREAM_COPY;
        ret = input_stream_enable_decoding(ost->ist, use, vs, &src);
        if (ret < 0) {
            nx_log(ost, NX_LOG_ERROR, "Error binding an input stream\n");
            return ret;
        }
        ost->sch_idx_src = (int)src.idx;
        if (ost->enc) {
            // A subtitle encoder takes its input directly from the decoder's side, without a
            // filter graph. After this link the encoder is the node that feeds the muxer.
            const SchNodeRef enc{SCH_NODE_ENCODER, (uint32_t)ost->sch_idx_enc, 0};
            ret = scheduler_connect(of->sch, src, enc);
            if (ret < 0)
                return ret;
            src = enc;
        }
    }

    if (src.type != SCH_NODE_NONE)
        return scheduler_connect(
            of->sch, src,
            SchNodeRef{SCH_NODE_MUXER, (uint32_t)of->sch_idx, (uint32_t)ost->sch_idx});
    // Only an attachment may get here without a source, and output_stream_setup must not have
    // given it a muxer stream in the scheduler.
    nx_assert0(ost->type == NXMEDIA_TYPE_ATTACHMENT && ost->sch_idx < 0);
    return 0;
}

} // namespace

// ctx must be an OutputStream. The name grows during setup, from "vost#0:1" to a form such as
// "vost#0:1/mjpeg" or "vost#0:1/copy".
const char *output_stream_log_name(void *ctx)
{
    return static_cast<OutputStream *>(ctx)->name;
}

// Builds the stream in a fixed order: identity, codec choice, encoder, options, general values,
// type settings and connections, each relying on the ones before. An error returns at once and
// leaves the stream in of->streams, so cleanup must cope with one that is partly built. At most
// one of ist and ofilter is expected as the source; an attachment has neither.
int output_stream_setup(OutputFile *of, const FileOptions *o, int type, InputStream *ist,
                        OutputFilter *ofilter, const ViewSpec *vs, OutputStream **post)
{
    NXFormatContext *oc = of->ctx;
    int ret;

    NXStream *st = nx_format_new_stream(oc, nullptr);
    if (!st)
        return NXERROR(ENOMEM);
    auto *ost = static_cast<OutputStream *>(
        array_append_new_element(sizeof(OutputStream), &of->streams, &of->nb_streams));
    if (!ost)
        return NXERROR(ENOMEM);
    ost->klass = &output_stream_class;
    ost->file = of;
    ost->type = type;
    ost->index = of->nb_streams - 1;
    ost->st = st;
    // -1 marks an index as unset, because 0 is a valid index in the scheduler.
    ost->sch_idx = -1;
    ost->sch_idx_enc = -1;
    ost->sch_idx_src = -1;
    ost->sq_idx_mux = -1;
    ost->top_field_first = -1;
    ost->quality = -1;
    ost->max_frames = INT64_MAX;
    ost->copy_prior_start = -1;
    const char *type_str = nx_get_media_type_string(static_cast<NXMediaType>(type));
    snprintf(ost->name, sizeof(ost->name), "%cost#%d:%d", type_str ? type_str[0] : '?',
             of->index, ost->index);

    // Attachments carry no packets through the scheduler, so its numbering can differ from the
    // file's. If stream 0 is an attachment and stream 1 is video, the video has scheduler index 0
    // and sch_stream_idx[0] is 1.
    if (ist || ofilter) {
        ret = array_grow_zeroed(&of->sch_stream_idx, sizeof(*of->sch_stream_idx),
                                &of->nb_sch_stream_idx, of->nb_sch_stream_idx + 1);
        if (ret < 0)
            return ret;
        ret = scheduler_add_mux_stream(of->sch, of->sch_idx);
        if (ret < 0)
            return ret;
        // The table and the scheduler must grow in step, or packets would be matched to the wrong
        // stream.
        nx_assert0(ret == of->nb_sch_stream_idx - 1);
        of->sch_stream_idx[ret] = ost->index;
        ost->sch_idx = ret;
    }

    ret = stream_id_apply(ost, o);
    if (ret < 0)
        return ret;

    // Needed before encoder_choose, which writes the codec id into it. The same holds for
    // ost->ist, which the cover check there reads.
    ost->par_in = nx_codec_params_create();
    if (!ost->par_in)
        return NXERROR(ENOMEM);
    ost->last_mux_dts = NX_NOPTS_VALUE;
    ost->mux_end = NX_NOPTS_VALUE;
    ost->kf.ref_pts = NX_NOPTS_VALUE;
    ost->ist = ist;
    ost->par_in->codec_type = static_cast<NXMediaType>(type);
    st->codecpar->codec_type = static_cast<NXMediaType>(type);

    const NXCodec *enc;
    ret = encoder_choose(ost, o, &enc);
    if (ret < 0)
        return ret;
    if (!enc && ist && refuse_attached_picture_copy(of, o, ist))
        return NXERROR(EINVAL);
    // A filter graph delivers frames, not packets, so its output cannot be copied without an
    // encoder.
    if (!enc && ofilter) {
        nx_log(ost, NX_LOG_ERROR,
               "Streamcopy requested for output stream fed from a complex filtergraph. "
               "Filtering and streamcopy cannot be used together.\n");
        return NXERROR(EINVAL);
    }

    if (enc) {
        // The scheduler comes first because encoder_alloc needs the index it returns. Subtitle
        // encoders are registered without an opening callback.
        ret = scheduler_add_encoder(of->sch, encode_stage_thread, ost,
                                    type == NXMEDIA_TYPE_SUBTITLE ? nullptr
                                                                  : encode_stage_open_codec);
        if (ret < 0)
            return ret;
        ost->sch_idx_enc = ret;
        ret = encoder_alloc(&ost->enc, enc, of->sch, ost->sch_idx_enc, ost);
        if (ret < 0)
            return ret;
        nx_strlcatf(ost->name, sizeof(ost->name), "/%s", enc->name);
    } else {
        nx_strlcatf(ost->name, sizeof(ost->name), "/copy");
    }

    nx_log(ost, NX_LOG_VERBOSE, "Created %s stream from ", type_name(type));
    if (ist)
        nx_log(ost, NX_LOG_VERBOSE, "input stream %d:%d", ist->file->index, ist->index);
    else if (ofilter)
        nx_log(ost, NX_LOG_VERBOSE, "complex filtergraph %d:[%s]\n", ofilter->graph->index,
               ofilter->name);
    else if (type == NXMEDIA_TYPE_ATTACHMENT)
        nx_log(ost, NX_LOG_VERBOSE, "attached file");
    else
        nx_assert0(0);
    nx_log(ost, NX_LOG_VERBOSE, "\n");

    ost->pkt = nx_packet_create();
    if (!ost->pkt)
        return NXERROR(ENOMEM);

    DictGuard encoder_opts;
    NXRational enc_tb{0, 0};
    int threads_manual = 0;
    // Runs before the next two steps because they work on the configured context:
    // stream_values_apply reads its flags and may override its tag and quality. The connection
    // comes after them, as it copies the final format and size into the filter settings.
    ret = codec_options_setup(ost, o, enc, &encoder_opts.d, &enc_tb, &threads_manual);
    if (ret < 0)
        return ret;

    ret = stream_values_apply(ost, o);
    if (ret < 0)
        return ret;

    int keep_pix_fmt = 0, vsync_method = VSYNC_AUTO;
    ret = output_stream_type_settings(ost, o, &keep_pix_fmt, &vsync_method);
    if (ret < 0)
        return ret;

    ret = stream_source_connect(ost, o, ofilter, vs, enc_tb, threads_manual, keep_pix_fmt,
                                vsync_method);
    if (ret < 0)
        return ret;

    // Attachments have no encoder either, but without an input stream there is nothing to copy
    // from.
    if (!ost->enc && ist) {
        ret = output_stream_copy_setup(of, o, ost, encoder_opts.d);
        if (ret < 0)
            return ret;
    }

    // A duration that is zero or unknown is not recorded. The time base is stored with it, as the
    // number means nothing alone.
    if (ist && ist->st->duration > 0) {
        ost->stream_duration = ist->st->duration;
        ost->stream_duration_tb = ist->st->time_base;
    }

    // The caller may pass null if it does not need the new stream, which of->streams holds in any
    // case.
    if (post)
        *post = ost;
    return 0;
}
