// Opening one input of the transcoder: the container with its file-level
// options (start, limits, offsets, read rate), one InputStream per
// container stream, one InputStreamGroup per stream group, attachment
// dumps, and closing with the input's statistics.
#include <cinttypes>
#include <climits>
#include <cstring>

#include <sys/stat.h>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_demux_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/dump.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek.h"
#include "libnxformat/seek_unreached.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/nxstring.h"

namespace {

// What the first bytes of a file no reader of the build takes look like,
// or null.
const char *foreign_format(const uint8_t *b, size_t n)
{
    // Bytes 4 to 7 hold the RIFF size and are skipped, so a RIFF file of another kind, such as
    // AVI, is not called WAV.
    if (n >= 12 && !memcmp(b, "RIFF", 4) && !memcmp(b + 8, "WAVE", 4))
        return "a WAV file";
    if (n >= 4 && !memcmp(b, "fLaC", 4))
        return "a FLAC file";
    if (n >= 4 && !memcmp(b, "OggS", 4))
        return "an Ogg file";
    if (n >= 3 && !memcmp(b, "ID3", 3))
        return "an MPEG audio (MP3) file";
    // The mask 0xf6 keeps the last four sync bits and the two layer bits, which ADTS has at zero.
    // With a second byte of 0xf1 the result is 0xf0 and matches; with 0xfb it is 0xf2, and the
    // test below then finds a layer of 1 and calls it MPEG audio.
    if (n >= 2 && b[0] == 0xff && (b[1] & 0xf6) == 0xf0)
        return "an AAC file (ADTS)";
    if (n >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && (b[1] & 0x06))
        return "an MPEG audio (MP2/MP3) file";
    // The result is the index of the first byte after a start code, 3 for 00 00 01 and 4 for 00 00
    // 00 01. Zero can stand for "none" because a start code never ends at index 0.
    size_t at = n >= 4 && !b[0] && !b[1] && b[2] == 1 ? 3
                : n >= 5 && !b[0] && !b[1] && !b[2] && b[3] == 1 ? 4
                                                                    : 0;
    // Two header bytes must be present since the HEVC test reads b[at + 1], and the top bit of the
    // first is zero in both codecs.
    if (!at || at + 2 > n || (b[at] & 0x80))
        return nullptr;
    // HEVC is tried before H.264 because some header bytes fit both. 0x46 gives type 35 here, yet
    // its low five bits are 6, which the H.264 test would take. 0x67 gives 51 here, outside 32 to
    // 35, and goes on to match as H.264 type 7.
    const int hevc_type = (b[at] >> 1) & 0x3f;
    // The low three bits of the second byte are the temporal id plus one, so zero cannot occur in
    // a valid HEVC header.
    if (hevc_type >= 32 && hevc_type <= 35 && (b[at + 1] & 7))
        return "a raw HEVC stream";
    const int h264_type = b[at] & 0x1f;
    if (h264_type == 1 || h264_type == 5 || h264_type == 6 || h264_type == 7 || h264_type == 9)
        return "a raw H.264 stream";
    return nullptr;
}

// A file that no reader of the build recognises (an .mp3, a .wav, a raw
// .hevc) is not damaged: say which formats the build reads, and what the
// file looks like when that can be told. The name is left out of the
// probe: a reader that the extension alone chose, and that then found no
// header or ran out of bytes, was given something else (a text named .mp4).
void unread_format_explain(const char *url, const char *path)
{
    // At most 4096 bytes are read into the zeroed buffer, so the padding behind them stays zero
    // for probing code that looks past the end.
    uint8_t buf[4096 + NXPROBE_PADDING_SIZE] = {};
    FILE *f = fopen(path, "rb");
    // Failing to reopen the file only means no explanation is given; the caller still returns its
    // own error.
    if (!f)
        return;
    const size_t n = fread(buf, 1, 4096, f);
    fclose(f);
    NXProbeData pd = {"", buf, static_cast<int>(n), nullptr};
    // An empty file, or one that a reader does recognise by content, gets no message, because the
    // format is then not what went wrong.
    if (!n || nx_probe_input_format(&pd, 1))
        return;
    const char *kind = foreign_format(buf, n);
    // Without a guess both trailing strings are empty and the message ends at the closing
    // parenthesis.
    failure_cause_set("%s is not a file this build reads (it reads only MP4/MOV and "
                      "Matroska/WebM)%s%s",
                      url, kind ? "; it looks like " : "", kind ? kind : "");
}

// Logging callback: nx_log is handed the InputFile itself, whose klass member leads to the class
// below, and obj is that same pointer.
const char *input_file_item_name(void *obj)
{
    return static_cast<InputFile *>(obj)->log_name;
}

const NXClass input_file_class = {
    .class_name = "InputFile",
    .item_name = input_file_item_name,
    .category = NX_CLASS_CATEGORY_DEMUXER,
};

// Counterpart of input_file_item_name for stream groups; the name is built once in
// stream_group_add.
const char *stream_group_item_name(void *obj)
{
    return static_cast<InputStreamGroup *>(obj)->log_name;
}

const NXClass input_stream_group_class = {
    .class_name = "InputStreamGroup",
    .item_name = stream_group_item_name,
    .category = NX_CLASS_CATEGORY_DEMUXER,
};

// Keeping keyboard commands off whenever the input itself comes from
// standard input, so that piped media bytes are never read as keys.
bool url_reads_stdin(const char *url)
{
    // "pipe:" is matched as a prefix, so a descriptor number may follow it, while the other two
    // must match in full. A plain "-" is not tested here, as input_file_setup has already turned
    // it into "pipe:".
    return !strncmp(url, "pipe:", 5) || !strcmp(url, "fd:") || !strcmp(url, "/dev/stdin");
}

// The format options that -ar, -ac, -ch_layout, -r, -s and -pix_fmt give.
int format_options_from_file(const FileOptions *o, const NXInputFormat *forced,
                             NXDictionary **fopts)
{
    // When an option is given several times the last one wins; null means it was not given.
    auto last = [](const PerStreamOptionList &l) -> const SpecifierValue * {
        return l.nb_opt ? &l.opt[l.nb_opt - 1] : nullptr;
    };
    // Only a forced demuxer whose private class knows the option gets it.
    auto known = [&](const char *name) {
        if (!forced || !forced->priv_class)
            return false;
        // The lookup expects an object whose first member is a class pointer. With
        // NX_OPT_SEARCH_FAKE_OBJ the address of a bare class pointer is enough, so no demuxer
        // instance is needed.
        const NXClass *cls = forced->priv_class;
        return nx_opt_find(&cls, name, nullptr, 0, NX_OPT_SEARCH_FAKE_OBJ) != nullptr;
    };
    // ret is carried through the whole chain: after the first failure the remaining options are
    // skipped and that error is returned.
    int ret = 0;
    if (const SpecifierValue *v = last(o->ar))
        ret = nx_dict_set_int(fopts, "sample_rate", v->u.i, 0);
    if (ret >= 0) {
        if (const SpecifierValue *v = last(o->ac); v && known("ch_layout")) {
            char buf[32];
            // A bare count becomes a layout string, so 6 gives "6C", meaning six channels in no
            // stated order.
            snprintf(buf, sizeof(buf), "%dC", v->u.i);
            ret = nx_dict_set(fopts, "ch_layout", buf, 0);
        }
    }
    if (ret >= 0) {
        // Runs after the channel count and writes the same key, so an explicit layout replaces the
        // one made from -ac.
        if (const SpecifierValue *v = last(o->channel_layout); v && known("ch_layout"))
            ret = nx_dict_set(fopts, "ch_layout", v->u.str, 0);
    }
    if (ret >= 0) {
        if (const SpecifierValue *v = last(o->r); v && known("framerate"))
            ret = nx_dict_set(fopts, "framerate", v->u.str, 0);
    }
    if (ret >= 0) {
        if (const SpecifierValue *v = last(o->s))
            ret = nx_dict_set(fopts, "video_size", v->u.str, 0);
    }
    if (ret >= 0) {
        if (const SpecifierValue *v = last(o->pix_fmt))
            ret = nx_dict_set(fopts, "pixel_format", v->u.str, 0);
    }
    return ret;
}

// The forced decoders of the container, from -c:v, -c:a, -c:s and -c:d.
int forced_decoders_set(NXFormatContext *ic, const FileOptions *o)
{
    // The order here fixes the index in found[], which the assignments after the loop rely on: 0
    // video, 1 audio, 2 subtitle, 3 data.
    static constexpr struct {
        char letter;
        NXMediaType type;
    } kinds[] = {
        {'v', NXMEDIA_TYPE_VIDEO},
        {'a', NXMEDIA_TYPE_AUDIO},
        {'s', NXMEDIA_TYPE_SUBTITLE},
        {'d', NXMEDIA_TYPE_DATA},
    };
    const NXCodec *found[4] = {};
    int err = 0;
    // A failed lookup does not end the loop, so the other names are looked up too. The first error
    // is the one returned, and the container is then left untouched.
    for (int i = 0; i < 4; i++) {
        const char *name = option_list_value_for_type_letter(&o->codec, kinds[i].letter);
        if (!name)
            continue;
        const int ret = find_codec_for_option(nullptr, name, kinds[i].type, 0, &found[i]);
        if (ret < 0 && !err)
            err = ret;
    }
    if (err < 0)
        return err;
    ic->video_codec = found[0];
    ic->audio_codec = found[1];
    ic->subtitle_codec = found[2];
    ic->data_codec = found[3];
    // The ids are written only for decoders that were found; a type without a forced decoder keeps
    // the id it had in the context.
    if (found[0])
        ic->video_codec_id = found[0]->id;
    if (found[1])
        ic->audio_codec_id = found[1]->id;
    if (found[2])
        ic->subtitle_codec_id = found[2]->id;
    if (found[3])
        ic->data_codec_id = found[3]->id;
    return 0;
}

// Step 14: -ss and -sseof give the start time.
int start_time_resolve(InputFile *f, const FileOptions *o, int64_t *start_time)
{
    *start_time = o->ss;
    // *start_time already holds the -ss value at this point, so returning is enough to let it win.
    if (o->ss != NX_NOPTS_VALUE && o->sseof != NX_NOPTS_VALUE) {
        nx_log(f, NX_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
        return 0;
    }
    if (o->sseof == NX_NOPTS_VALUE)
        return 0;
    // Zero is refused along with positive values, since the offset counts back from the end of the
    // file.
    if (o->sseof >= 0) {
        nx_log(f, NX_LOG_ERROR, "-sseof value must be negative; aborting\n");
        return NXERROR(EINVAL);
    }
    const int64_t duration = f->ctx->duration;
    // With a duration of 60000000 and -sseof of -10000000 the start is 50000000. An offset of
    // -90000000 would give -30000000, which is before the file, and the start goes back to "none".
    // The duration comes from the open container, so this must run after container_open.
    if (duration > 0) {
        *start_time = duration + o->sseof;
        if (*start_time < 0) {
            nx_log(f, NX_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
            *start_time = NX_NOPTS_VALUE;
        }
    } else {
        nx_log(f, NX_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
    }
    return 0;
}

// Step 17: -readrate, -re and the burst and catch-up values.
int read_rate_resolve(InputFile *f, const FileOptions *o)
{
    // Zero means no rate limit, and the burst and catch-up fields are then not set here.
    f->readrate = o->readrate;
    if (f->readrate < 0) {
        nx_log(f, NX_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n",
               f->readrate);
        return NXERROR(EINVAL);
    }
    if (o->re) {
        // -re is shorthand for a rate of 1, and gives way to an explicit non-zero -readrate.
        if (f->readrate == 0)
            f->readrate = 1.0f;
        else
            nx_log(f, NX_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n",
                   f->readrate);
    }
    if (f->readrate) {
        // A zero option value counts as not given and becomes 0.5, so the check below only has to
        // refuse negative values.
        f->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
        if (f->readrate_initial_burst < 0) {
            nx_log(f, NX_LOG_ERROR,
                   "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
                   f->readrate_initial_burst);
            return NXERROR(EINVAL);
        }
        // The default catch-up rate is 5 percent above the read rate, for example 2.1 for a rate
        // of 2. A lower rate than the normal one is refused, as it could never make up a delay.
        f->readrate_catchup = o->readrate_catchup ? o->readrate_catchup : f->readrate * 1.05f;
        if (f->readrate_catchup < f->readrate) {
            nx_log(f, NX_LOG_ERROR,
                   "Option -readrate_catchup is %0.3f; it must be at least equal to %0.3f.\n",
                   f->readrate_catchup, f->readrate);
            return NXERROR(EINVAL);
        }
    } else {
        if (o->readrate_initial_burst)
            nx_log(f, NX_LOG_WARNING,
                   "Option -readrate_initial_burst ignored since neither -readrate nor -re "
                   "were given\n");
        if (o->readrate_catchup)
            nx_log(f, NX_LOG_WARNING,
                   "Option -readrate_catchup ignored since neither -readrate nor -re were "
                   "given\n");
    }
    return 0;
}

// Wraps one container stream group in an InputStreamGroup. The new element is owned by
// f->stream_groups, while stg remains the container's, so the wrapper must not be used once the
// container is closed.
int stream_group_add(InputFile *f, NXStreamGroup *stg)
{
    auto *istg = static_cast<InputStreamGroup *>(
        array_append_new_element(sizeof(InputStreamGroup), &f->stream_groups,
                                 &f->nb_stream_groups));
    if (!istg)
        return NXERROR(ENOMEM);
    istg->klass = &input_stream_group_class;
    istg->file = f;
    istg->index = (int)stg->index;
    istg->stg = stg;
    // The lookup can give null for a type without a name, which must not reach the %s below.
    const char *type_name = nx_stream_group_name(stg->type);
    snprintf(istg->log_name, sizeof(istg->log_name), "istg#%d:%d/%s", f->index, istg->index,
             type_name ? type_name : "unknown");
    return 0;
}

// A "filename" tag names a file in the current directory only: letters,
// digits, "-", "_" and dots that do not start the name.
bool attachment_name_is_safe(const char *name)
{
    if (!*name)
        return false;
    // "cover.jpg" passes, while ".profile", "../a" and "a/b" fail: a slash is never accepted and a
    // dot is refused at index 0.
    for (size_t i = 0; name[i]; i++) {
        const char c = name[i];
        if (is_ascii_alnum((unsigned char)c) || c == '-' || c == '_' || (c == '.' && i > 0))
            continue;
        return false;
    }
    return true;
}

// Whether the file holds the stream as an attachment: an attachment
// stream, or a picture the reader took from an attachment to give it as a
// cover (it keeps the attachment's file name and MIME type).
bool stream_is_attachment(const NXStream *st)
{
    if (st->codecpar->codec_type == NXMEDIA_TYPE_ATTACHMENT)
        return true;
    // Both tags are required, so an ordinary embedded cover that lacks either one does not count
    // as an attachment.
    return (st->disposition & NX_DISPOSITION_ATTACHED_PIC) && st->attached_pic.data &&
           nx_dict_get(st->metadata, "filename", nullptr, 0) &&
           nx_dict_get(st->metadata, "mimetype", nullptr, 0);
}

// Whether -dump_attachment's specifier names the stream. An attachment
// read as a cover is still one of the file's attachments: "t" and its
// index count among all of them, in the file's order.
int attachment_spec_match(const InputFile *f, const NXStream *st, const char *spec)
{
    StreamSpec ss;
    // A negative result is a parse error. attachments_dump compares the result with 1, so there it
    // counts as no match.
    int ret = stream_spec_parse(&ss, spec, 0, nullptr);
    if (ret < 0)
        return ret;
    // Only a plain attachment specifier needs the special counting below; the rest goes to the
    // usual matcher.
    if (ss.media_type != NXMEDIA_TYPE_ATTACHMENT || ss.list_kind != SPEC_LIST_ALL) {
        ret = static_cast<int>(stream_spec_match(&ss, f->ctx, st, nullptr));
        stream_spec_clear(&ss);
        return ret;
    }
    // The index is kept aside and cleared in ss, along with the media type, so that the matcher
    // neither rejects covers, which are not attachment streams, nor applies its own numbering. For
    // "t:1" with a cover in stream 2 and a font in stream 3, the cover counts as 0 and the font as
    // 1, so only the font matches.
    const int idx = ss.idx;
    // Each attachment is then judged on its own by what else the
    // specifier asks (metadata, disposition).
    ss.media_type = NXMEDIA_TYPE_UNKNOWN;
    ss.idx = -1;
    int nb_matched = 0;
    ret = 0;
    for (unsigned i = 0; i < f->ctx->nb_streams; i++) {
        const NXStream *candidate = f->ctx->streams[i];
        if (!stream_is_attachment(candidate) || !stream_spec_match(&ss, f->ctx, candidate, nullptr))
            continue;
        if (candidate == st) {
            // A negative idx means the specifier gave no index, and any attachment that passed the
            // other conditions matches.
            ret = idx < 0 || idx == nb_matched;
            break;
        }
        nb_matched++;
    }
    stream_spec_clear(&ss);
    return ret;
}

// Writes the bytes of one attachment to filename, or to the name in the stream's "filename" tag
// when filename is empty. Returns 0 when there is nothing to write, so attachments_dump carries on
// with the next stream.
int attachment_dump(InputStream *ist, const char *filename)
{
    const NXStream *st = ist->st;
    const NXCodecParameters *par = st->codecpar;
    // A cover's bytes are its picture's, as the attachment held them.
    const bool picture = par->codec_type != NXMEDIA_TYPE_ATTACHMENT &&
                         (st->disposition & NX_DISPOSITION_ATTACHED_PIC) && st->attached_pic.data;
    const uint8_t *data = picture ? st->attached_pic.data : par->extradata;
    const int size = picture ? st->attached_pic.size : par->extradata_size;
    if (!size || !data) {
        nx_log(ist, NX_LOG_WARNING, "No extradata to dump.\n");
        return 0;
    }
    // Only the tag is held to the strict name rule, because it comes from the input file; a name
    // from the command line may contain a path.
    if (!*filename) {
        const NXDictionaryEntry *e = nx_dict_get(st->metadata, "filename", nullptr, 0);
        if (e) {
            if (!attachment_name_is_safe(e->value)) {
                nx_log(ist, NX_LOG_ERROR, "Filename %s is unsafe\n", e->value);
                return NXERROR(EINVAL);
            }
            filename = e->value;
        }
    }
    // Reached with an empty name only when the stream has no tag, since an empty tag has already
    // been refused above.
    if (!*filename) {
        nx_log(ist, NX_LOG_FATAL, "No filename specified and no 'filename' tag");
        return NXERROR(EINVAL);
    }
    // This has to come before the open, which would already create or truncate the file.
    int ret = output_overwrite_check(filename);
    if (ret < 0)
        return ret;
    NXIOContext *out = nullptr;
    ret = nxio_open2(&out, filename, NXIO_FLAG_WRITE, &transcoder_interrupt_cb, nullptr);
    if (ret < 0) {
        nx_log(ist, NX_LOG_FATAL, "Could not open file %s for writing.\n", filename);
        return ret;
    }
    // The write returns nothing and may only fill a buffer, so a write error shows up in the
    // result of nxio_close.
    nxio_write(out, data, size);
    ret = nxio_close(out);
    if (ret < 0)
        return ret;
    nx_log(ist, NX_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", size, filename);
    return 0;
}

// Applies each -dump_attachment to every stream of f, so one option can write several files. The
// first failed dump ends the work, while an option that matches nothing only gives a warning.
int attachments_dump(InputFile *f, const FileOptions *o)
{
    for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
        const SpecifierValue *v = &o->dump_attachment.opt[i];
        // An absent name becomes an empty one, which tells attachment_dump to use the stream's
        // tag.
        const char *filename = v->u.str ? v->u.str : "";
        bool matched = false;
        for (int j = 0; j < f->nb_streams; j++) {
            InputStream *ist = f->streams[j];
            if (attachment_spec_match(f, ist->st, v->specifier) != 1)
                continue;
            matched = true;
            const int ret = attachment_dump(ist, filename);
            if (ret < 0)
                return ret;
        }
        if (matched)
            continue;
        const char *spec = v->specifier;
        // Picks the word for the warning: "t" alone or followed by ":" asks for attachments,
        // anything else for streams.
        const bool attachments = spec[0] == 't' && (!spec[1] || spec[1] == ':');
        nx_log(f, NX_LOG_WARNING, "-dump_attachment%s%s matches no %s of this input: %s%s%s is not written.\n",
               *spec ? ":" : "", spec, attachments ? "attachment" : "stream", *filename ? "'" : "",
               *filename ? filename : "nothing", *filename ? "'" : "");
    }
    return 0;
}

// Opens the container (steps 3 to 11); on success f->ctx is the open input.
int container_open(InputFile *f, FileOptions *o, const char *url)
{
    const NXInputFormat *forced = nullptr;
    if (o->f) {
        forced = nx_find_input_format(o->f);
        if (!forced) {
            nx_log(f, NX_LOG_FATAL, "Unknown input format: '%s'\n", o->f);
            return NXERROR(EINVAL);
        }
    }

    // Until opening succeeds the context is held only by ic, not by f->ctx, so the error returns
    // before the open must free it themselves.
    NXFormatContext *ic = nxformat_alloc_context();
    if (!ic)
        return NXERROR(ENOMEM);
    ic->name = nx_strdup(f->log_name);
    if (!ic->name) {
        nx_format_free_context(ic);
        return NXERROR(ENOMEM);
    }

    // This points at the option group's own dictionary, so entries added or consumed from here on
    // change it in place.
    NXDictionary **fopts = &o->group->format_opts;
    int ret = format_options_from_file(o, forced, fopts);
    if (ret >= 0)
        ret = forced_decoders_set(ic, o);
    if (ret < 0) {
        nx_format_free_context(ic);
        return ret;
    }

    ic->flags |= NXFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= NXFMT_FLAG_BITEXACT;
    // Must be set before the open, so that a blocking open can already be interrupted; it then
    // fails with NXERROR_EXIT.
    ic->interrupt_callback = input_interrupt_cb;

    // Remembers whether the entry was added here rather than by the user. It is taken out again
    // after the open, as a demuxer that does not know it leaves it in the dictionary, where the
    // final check would count it as an unused option.
    bool scan_all_pmts_set = false;
    if (!nx_dict_get(*fopts, "scan_all_pmts", nullptr, NX_DICT_MATCH_CASE)) {
        ret = nx_dict_set(fopts, "scan_all_pmts", "1", NX_DICT_NO_OVERWRITE);
        if (ret < 0) {
            nx_format_free_context(ic);
            return ret;
        }
        scan_all_pmts_set = true;
    }

    // On failure this call frees the context and clears ic, so the error path below has nothing to
    // free. On success the options it recognised are gone from fopts.
    ret = nx_format_open_input(&ic, url, forced, fopts);
    if (ret < 0) {
        // An interrupted open is not reported as a fault of the input.
        if (ret != NXERROR_EXIT) {
            nx_log(f, NX_LOG_ERROR, "Error opening input: %s\n", nx_err2str(ret));
            if (ret == NXERROR_PROTOCOL_NOT_FOUND)
                nx_log(f, NX_LOG_ERROR, "Did you mean file:%s?\n", url);
            // The readers give an I/O error (or end of file) for a file that
            // stops inside what they were reading; a regular file cannot
            // stop early for any other reason, and neither can a pipe or a
            // FIFO, whose writer closing it is its end.
            struct stat sb;
            // stat and fopen need a plain path, so the five characters of "file:" are skipped; the
            // messages keep the URL as given.
            const char *path = nx_strstart(url, "file:", nullptr) ? url + 5 : url;
            const bool regular = !stat(path, &sb) && S_ISREG(sb.st_mode);
            const bool piped = nx_strstart(url, "pipe:", nullptr) ||
                               (!stat(path, &sb) && S_ISFIFO(sb.st_mode));
            // The explanation is for automatic detection only: with a forced demuxer the user has
            // named the format, so guessing at another one is left out.
            if ((ret == NXERROR(EIO) || ret == NXERROR_EOF) && regular && !forced)
                unread_format_explain(url, path);
            if ((ret == NXERROR(EIO) || ret == NXERROR_EOF) && (regular || piped))
                failure_cause_set("%s is truncated (it ends before its headers were all read)",
                                  url);
            if (ret == NXERROR(ESPIPE))
                failure_cause_set("%s must be read by seeking, which this input cannot do", url);
            if (ret == NXERROR_INVALIDDATA && !forced && regular)
                unread_format_explain(url, path);
        }
        return ret;
    }
    // From here the context belongs to f, and input_file_close closes it, so the returns below do
    // not free it.
    f->ctx = ic;

    // The log name grows from "in#0" to "in#0/" plus the demuxer's name. The context holds its own
    // copy, which is replaced to match.
    nx_strlcatf(f->log_name, sizeof(f->log_name), "/%s", ic->iformat->name);
    nx_free(ic->name);
    ic->name = nx_strdup(f->log_name);
    if (!ic->name)
        return NXERROR(ENOMEM);

    // Setting a null value deletes the entry.
    if (scan_all_pmts_set)
        nx_dict_set(fopts, "scan_all_pmts", nullptr, NX_DICT_MATCH_CASE);
    options_remove(fopts, o->group->codec_opts);
    return options_check_all_used(*fopts);
}

// Step 13: stream-information discovery.
int stream_info_find(InputFile *f, FileOptions *o)
{
    NXFormatContext *ic = f->ctx;
    NXDictionary **opts = nullptr;
    // Discovery can add streams to the container, but opts has one dictionary for each stream that
    // existed before. Using the later count in the freeing loop could run past the end of the
    // array.
    const int orig_nb_streams = (int)ic->nb_streams;
    int ret = find_stream_info_options(ic, o->group->codec_opts, &opts);
    if (ret < 0)
        return ret;
    ret = nxformat_find_stream_info(ic, opts);
    for (int i = 0; opts && i < orig_nb_streams; i++)
        nx_dict_free(&opts[i]);
    nx_freep(&opts);
    // A failed discovery is fatal only when the container has no streams at all; otherwise set-up
    // goes on with what is known.
    if (ret < 0) {
        nx_log(f, NX_LOG_FATAL, "could not find codec parameters\n");
        if (ic->nb_streams == 0)
            return ret;
    }
    return 0;
}

// Step 15: seeking to the start; *target gets the seek target.
int start_seek(InputFile *f, const FileOptions *o, int64_t start_time, int64_t *target)
{
    NXFormatContext *ic = f->ctx;
    // With a start of 10 s in a file whose first timestamp is 1.4 s, the target is 11.4 s. With
    // seek_timestamp set the start is already on the file's own time line and nothing is added.
    // The target is stored even without a requested start, because input_file_setup derives
    // ts_offset from it.
    int64_t timestamp = start_time == NX_NOPTS_VALUE ? 0 : start_time;
    if (!o->seek_timestamp && ic->start_time != NX_NOPTS_VALUE)
        timestamp += ic->start_time;
    *target = timestamp;
    if (start_time == NX_NOPTS_VALUE)
        return 0;

    int64_t seek_timestamp = timestamp;
    // A demuxer that does not seek by presentation time may land on a frame shown later than asked
    // when frames are reordered. If a stream has a video delay, the seek aims 3000000 / 23 =
    // 130434 microseconds earlier; *target keeps the exact value.
    if (!(ic->iformat->flags & NXFMT_SEEK_TO_PTS)) {
        bool dts_heuristic = false;
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (ic->streams[i]->codecpar->video_delay)
                dts_heuristic = true;
        // Lands before the first frame whose reordering delay would
        // otherwise put its presentation after the requested start.
        if (dts_heuristic)
            seek_timestamp -= 3 * KR_US_PER_SEC / 23;
    }
    // The target is also the upper limit of the range, so the seek may land earlier but not later.
    // Stream -1 makes the times microseconds.
    const int ret = nx_format_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
    if (ret < 0 && nx_format_seek_unreached(ic)) {
        // Input read in one pass that no longer holds the start: any other
        // start would copy less, or more, than was asked.
        failure_cause_set("input #%d (%s): %s", f->index, ic->url, nx_format_seek_unreached(ic));
        return ret;
    }
    // Any other seek failure is only a warning: reading continues from wherever the input stands,
    // and *target still holds the requested position.
    if (ret < 0)
        nx_log(f, NX_LOG_WARNING, "could not seek to position %0.3f\n",
               (double)timestamp / KR_US_PER_SEC);
    return 0;
}

} // namespace

// Registers a new InputFile in the global input_files and fills it in dependent steps: opening,
// decoder choice, discovery, seeking, time offset, read rate, streams and groups, attachments.
// Each error returns at once and leaves the partly filled f in the array, where input_file_close
// can release it.
int input_file_setup(FileOptions *o, const char *url, Scheduler *sch)
{
    auto *f = static_cast<InputFile *>(
        array_append_new_element(sizeof(InputFile), &input_files, &nb_input_files));
    if (!f)
        return NXERROR(ENOMEM);
    f->klass = &input_file_class;
    f->index = nb_input_files - 1;
    snprintf(f->log_name, sizeof(f->log_name), "in#%d", f->index);
    // Fields for which zero would be a real value start out as "not set": no timestamp, no sync
    // reference (-1), no limit on the length (INT64_MAX).
    f->start_time = NX_NOPTS_VALUE;
    f->start_time_effective = NX_NOPTS_VALUE;
    f->start_point = NX_NOPTS_VALUE;
    f->end_before_start = NX_NOPTS_VALUE;
    f->input_sync_ref = -1;
    f->read_front = NX_NOPTS_VALUE;
    f->read_spread = 0;
    f->recording_time = INT64_MAX;
    f->min_pts = NX_NOPTS_VALUE;
    f->max_pts = NX_NOPTS_VALUE;
    f->min_pts_tb = f->max_pts_tb = f->time_base = NXRational{1, 1};

    int ret = scheduler_add_demuxer(sch, demux_stage_thread, f);
    if (ret < 0)
        return ret;
    f->sch = sch;

    int64_t recording_time;
    // Resolved before the container is opened, so that bad limits fail without touching the input;
    // the result is stored in f further down.
    ret = recording_time_resolve(f, o, &recording_time);
    if (ret < 0)
        return ret;

    // "-" reads standard input; the pipe protocol is the one that does.
    if (!strcmp(url, "-"))
        url = "pipe:";
    // Comes after the "-" rewrite, which it depends on. opt_stdin is global and is only ever
    // cleared here, so one such input turns keyboard commands off for the whole run.
    if (url_reads_stdin(url))
        opt_stdin = 0;

    ret = container_open(f, o, url);
    if (ret < 0)
        return ret;
    NXFormatContext *ic = f->ctx;

    // Runs before discovery so that forced codec ids are already on the streams when they are
    // analysed. The last argument is null because only that effect on the stream is wanted, not
    // the decoder.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        ret = input_stream_choose_decoder(nullptr, o, ic, ic->streams[i], HWACCEL_NONE, 0,
                                          nullptr);
        if (ret < 0)
            return ret;
    }

    if (o->find_stream_info) {
        ret = stream_info_find(f, o);
        if (ret < 0)
            return ret;
    }

    int64_t start_time;
    ret = start_time_resolve(f, o, &start_time);
    if (ret < 0)
        return ret;
    int64_t timestamp;
    ret = start_seek(f, o, start_time, &timestamp);
    if (ret < 0)
        return ret;
    // The demuxer thread holds what ends before this point until a packet
    // reaches it; an input that loops reaches it again and again.
    if (start_time != NX_NOPTS_VALUE && !o->stream_loop)
        f->start_point = timestamp;

    f->start_time = start_time;
    f->recording_time = recording_time;
    f->input_sync_ref = o->isync;
    // Without copyts the offset cancels the seek target: a target of 11.4 s and an -itsoffset of 2
    // s give -9.4 s. With copyts timestamps are kept, apart from the container's start time when
    // start_at_zero asks for it.
    f->input_ts_offset = o->itsoffset;
    if (!copyts)
        f->ts_offset = f->input_ts_offset - timestamp;
    else if (start_at_zero && ic->start_time != NX_NOPTS_VALUE)
        f->ts_offset = f->input_ts_offset - ic->start_time;
    else
        f->ts_offset = f->input_ts_offset;
    f->accurate_seek = o->accurate_seek;
    f->loop = o->stream_loop;
    f->duration = 0;
    f->time_base = NXRational{1, 1};

    ret = read_rate_resolve(f, o);
    if (ret < 0)
        return ret;

    // Shared by the calls for all streams and owned here, so each way out of the two loops frees
    // it.
    NXDictionary *opts_used = nullptr;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        ret = input_stream_add(f, o, ic->streams[i], &opts_used);
        if (ret < 0) {
            nx_dict_free(&opts_used);
            return ret;
        }
    }
    f->nb_streams_warn = ic->nb_streams;
    for (unsigned i = 0; i < ic->nb_stream_groups; i++) {
        ret = stream_group_add(f, ic->stream_groups[i]);
        if (ret < 0) {
            nx_dict_free(&opts_used);
            return ret;
        }
    }

    nx_dump_format(ic, f->index, url, 0);
    nx_dict_free(&opts_used);

    // Has to come last, as it searches f->streams, which the loop above has filled.
    return attachments_dump(f, o);
}

// Prints the statistics, then frees the input and sets the caller's pointer to null. A null *pf is
// accepted, so closing twice through the same pointer does nothing.
void input_file_close(InputFile **pf)
{
    InputFile *f = *pf;
    if (!f)
        return;

    // Without a started read there are no counts worth printing. This also keeps an input whose
    // opening failed, with a null ctx, away from the f->ctx->url below.
    if (f->read_started) {
        uint64_t total_packets = 0, total_size = 0;
        nx_log(f, NX_LOG_VERBOSE, "Input file #%d (%s):\n", f->index, f->ctx->url);
        for (int j = 0; j < f->nb_streams; j++) {
            InputStream *ist = f->streams[j];
            const NXMediaType type = ist->par->codec_type;
            // Skipped streams are left out of the totals too, so the total is the sum of the lines
            // printed.
            if (ist->discard || type == NXMEDIA_TYPE_ATTACHMENT)
                continue;
            total_size += ist->data_size;
            total_packets += ist->nb_packets;
            nx_log(f, NX_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f->index, j,
                   nx_get_media_type_string(type));
            nx_log(f, NX_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ",
                   ist->nb_packets, ist->data_size);
            if (ist->decoding_needed) {
                // The decoder can be null even when decoding was wanted, and its counts are then
                // printed as zero.
                const Decoder *d = ist->decoder;
                nx_log(f, NX_LOG_VERBOSE,
                       "%" PRIu64 " frames decoded; %" PRIu64 " decode errors",
                       d ? d->frames_decoded : 0, d ? d->decode_errors : 0);
                if (type == NXMEDIA_TYPE_AUDIO)
                    nx_log(f, NX_LOG_VERBOSE, " (%" PRIu64 " samples)",
                           d ? d->samples_decoded : 0);
                nx_log(f, NX_LOG_VERBOSE, "; ");
            }
            nx_log(f, NX_LOG_VERBOSE, "\n");
        }
        nx_log(f, NX_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n",
               total_packets, total_size);
    }

    // Streams and groups go before the container, because they hold pointers into it (st and stg)
    // that dangle once it is closed.
    for (int i = 0; i < f->nb_streams; i++)
        input_stream_free(&f->streams[i]);
    nx_freep(&f->streams);
    for (int i = 0; i < f->nb_stream_groups; i++)
        nx_freep(&f->stream_groups[i]);
    nx_freep(&f->stream_groups);
    nx_format_close_input(&f->ctx);
    nx_packet_destroy(&f->pkt_heartbeat);
    input_late_meta_free(f);
    nx_freep(pf);
}
