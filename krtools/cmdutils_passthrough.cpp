// Options that the front end's own table does not know go to the library
// whose option classes know them: the codec, container, scaler or
// resampler layer. Later the codec dictionary is filtered per stream.
#include <cstring>

#include "krtools/cmdutils.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libpxresample/pxresample.h"
#include "libpxscale/pxscale.h"

// Sorts option names into four global dictionaries by asking each library's option class, then
// narrows the codec one to what a single stream accepts. option_passthrough stores codec names
// with their stream specifiers still on; codec_options_for_stream resolves these later, and
// find_stream_info_options repeats that for each stream of a file. Keys recorded as used can be
// taken out with options_remove, so that options_check_all_used reports what is left. The globals
// hold one set at a time, so code that needs a separate set must save and restore them.
NXDictionary *pending_codec_opts;
NXDictionary *pending_format_opts;
NXDictionary *pending_scaler_opts;
NXDictionary *pending_resampler_opts;

namespace {

// A row without any flag is a placeholder, not an option one can set.
const NXOption *find_class_option(const NXClass *klass, const char *name, int opt_flags,
                                  int search_flags)
{
    if (!klass)
        return nullptr;
    // There is only a class to search and no object, so the address of the class pointer is passed
    // in its place, and the fake-object flag says so.
    const NXOption *o =
        nx_opt_find(&klass, name, nullptr, opt_flags, search_flags | NX_OPT_SEARCH_FAKE_OBJ);
    return o && o->flags ? o : nullptr;
}

// A flags value with a leading sign is appended to an earlier value, so "+a" and then "+b" are
// both kept. An empty value needs no special case, as value[0] is then the terminator.
int dict_flags_for(const NXOption *o, const char *value)
{
    if (o->type == NX_OPT_TYPE_FLAGS && (value[0] == '+' || value[0] == '-'))
        return NX_DICT_APPEND;
    return 0;
}

// The name up to its first ":" (cut to fit the buffer).
void base_name(char *dst, size_t size, const char *name)
{
    const char *colon = strchr(name, ':');
    size_t len = colon ? static_cast<size_t>(colon - name) : strlen(name);
    nx_strlcpy(dst, name, len + 1 < size ? len + 1 : size);
}

bool is_scaler_geometry_option(const char *name)
{
    static const char *const names[] = {"srcw", "srch", "dstw", "dsth", "src_format",
                                        "dst_format"};
    for (const char *n : names)
        if (!strcmp(name, n))
            return true;
    return false;
}

} // namespace

// Judges by the name first and by the option tables second, so a key is caught even when no table
// lists it. One leading slash is dropped, since "/name" is the form that reads from a file, and
// the specifier is cut off: "/some_key:v" is judged as "some_key".
bool option_value_is_secret(const char *name)
{
    char base[128];
    if (*name == '/')
        name++;
    base_name(base, sizeof(base), name);
    // A key is secret whether or not its option row says so.
    size_t len = strlen(base);
    if ((len >= 3 && !strcmp(base + len - 3, "key")) ||
        (len >= 4 && !strcmp(base + len - 4, "keys")))
        return true;
    const NXOption *o =
        find_class_option(nx_codec_context_class(), base, 0, NX_OPT_SEARCH_CHILDREN);
    // A codec row without the secret flag does not settle it, because the container's table may
    // flag the same name.
    if (!o || !(o->flags & NX_OPT_FLAG_SECRET))
        o = find_class_option(nx_format_get_class(), base, 0, NX_OPT_SEARCH_CHILDREN);
    return o && (o->flags & NX_OPT_FLAG_SECRET);
}

// Gives NXERROR_OPTION_NOT_FOUND only when no layer knows the name. Codec and container may both
// take an option; the scaler and resampler are asked only when neither did.
int option_passthrough(void *target, const char *name, const char *value)
{
    (void)target;
    char base[128];
    bool consumed = false;
    const NXOption *o;
    int ret;

    // "/name" reads the value from the file it names, as for the program's
    // own options, so that keys need not stand on the command line.
    if (*name == '/') {
        char *from_file = option_value_from_file(name + 1, value);
        if (!from_file)
            return NXERROR(EINVAL);
        ret = option_passthrough(target, name + 1, from_file);
        nx_free(from_file);
        return ret;
    }

    if (!strcmp(name, "debug") || !strcmp(name, "fdebug"))
        nx_log_set_level(NX_LOG_DEBUG);

    base_name(base, sizeof(base), name);

    const NXClass *cc = nx_codec_context_class();
    o = find_class_option(cc, base, 0, NX_OPT_SEARCH_CHILDREN);
    // The short form puts a media letter in front: "vb" is looked up as "b" if no option is called
    // "vb". It is still stored as "vb", and codec_options_for_stream takes the letter off.
    if (!o && (name[0] == 'v' || name[0] == 'a' || name[0] == 's'))
        o = find_class_option(cc, name + 1, 0, 0);
    if (o) {
        ret = nx_dict_set(&pending_codec_opts, name, value, dict_flags_for(o, value));
        if (ret < 0)
            return ret;
        consumed = true;
    }

    o = find_class_option(nx_format_get_class(), name, 0, NX_OPT_SEARCH_CHILDREN);
    if (o) {
        ret = nx_dict_set(&pending_format_opts, name, value, dict_flags_for(o, value));
        if (ret < 0)
            return ret;
        if (consumed)
            nx_log(nullptr, NX_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n",
                   name);
        consumed = true;
    }
    if (consumed)
        return 0;

    // The scaler's geometry and formats come from -s and -pix_fmt only.
    if (is_scaler_geometry_option(name)) {
        nx_log(nullptr, NX_LOG_ERROR,
               "Directly using pxscale dimensions/format options is not supported, please use "
               "the -s or -pix_fmt options\n");
        return NXERROR(EINVAL);
    }
    o = find_class_option(pxs_get_class(), name, 0, NX_OPT_SEARCH_CHILDREN);
    if (o)
        return nx_dict_set(&pending_scaler_opts, name, value, dict_flags_for(o, value));
    o = find_class_option(pxr_get_class(), name, 0, NX_OPT_SEARCH_CHILDREN);
    if (o)
        return nx_dict_set(&pending_resampler_opts, name, value, dict_flags_for(o, value));

    return NXERROR_OPTION_NOT_FOUND;
}

// Keeps the entries whose specifier matches the stream and whose name fits it. *dst is written
// only on success and then belongs to the caller; it is null when nothing was kept. One malformed
// specifier fails the whole call.
int codec_options_for_stream(const NXDictionary *opts, NXCodecID codec_id, NXFormatContext *s,
                             NXStream *st, const NXCodec *codec, NXDictionary **dst,
                             NXDictionary **opts_used)
{
    (void)codec_id;
    NXDictionary *result = nullptr;
    int flags = s->oformat ? NX_OPT_FLAG_ENCODING_PARAM : NX_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    const NXClass *cc = nx_codec_context_class();
    int ret = 0;

    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= NX_OPT_FLAG_VIDEO_PARAM;
        break;
    case NXMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= NX_OPT_FLAG_AUDIO_PARAM;
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= NX_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    for (const NXDictionaryEntry *t = nullptr; (t = nx_dict_iterate(opts, t));) {
        const char *colon = strchr(t->key, ':');
        if (colon) {
            int match = stream_spec_check(s, st, colon + 1);
            if (match < 0) {
                ret = match;
                goto fail;
            }
            if (!match)
                continue;
        }
        char *key = colon ? nx_strndup(t->key, static_cast<size_t>(colon - t->key))
                          : nx_strdup(t->key);
        if (!key) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }

        const char *kept_as = nullptr;
        // Without a codec, each entry that matched the stream is kept under its bare name. With
        // one, the codec context or the codec's own class must know the name; failing that, "vb"
        // on a video stream is kept as "b".
        if (find_class_option(cc, key, flags, 0) || !codec ||
            find_class_option(codec->priv_class, key, flags, 0))
            kept_as = key;
        else if (prefix && key[0] == prefix && find_class_option(cc, key + 1, flags, 0))
            kept_as = key + 1;

        if (kept_as) {
            ret = nx_dict_set(&result, kept_as, t->value, 0);
            // The key is recorded with its specifier, because options_remove has to find it in
            // that form.
            if (ret >= 0 && opts_used)
                ret = nx_dict_set(opts_used, t->key, "", 0);
        }
        nx_free(key);
        if (ret < 0)
            goto fail;
    }
    *dst = result;
    return 0;

fail:
    nx_dict_free(&result);
    return ret;
}

// The array has nb_streams slots in stream order, null where a stream has no options. A file
// without streams gives 0 and a null *dst. The caller owns the array and each dictionary in it.
int find_stream_info_options(NXFormatContext *s, const NXDictionary *codec_opts,
                             NXDictionary ***dst)
{
    *dst = nullptr;
    if (!s->nb_streams)
        return 0;

    auto **opts = static_cast<NXDictionary **>(nx_calloc(s->nb_streams, sizeof(NXDictionary *)));
    if (!opts)
        return NXERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        int ret = codec_options_for_stream(codec_opts, st->codecpar->codec_id, s, st, nullptr,
                                           &opts[i], nullptr);
        if (ret < 0) {
            // The failed call did not write slot i, so the cleanup stops before it.
            for (unsigned j = 0; j < i; j++)
                nx_dict_free(&opts[j]);
            nx_free(opts);
            return ret;
        }
    }
    *dst = opts;
    return 0;
}

// Only the keys of b count, so the empty values recorded by codec_options_for_stream are enough.
// The two must be different dictionaries, since a changes while b is walked.
void options_remove(NXDictionary **a, const NXDictionary *b)
{
    for (const NXDictionaryEntry *t = nullptr; (t = nx_dict_iterate(b, t));)
        nx_dict_set(a, t->key, nullptr, NX_DICT_MATCH_CASE);
}

int options_check_all_used(const NXDictionary *m)
{
    const NXDictionaryEntry *t = nx_dict_iterate(m, nullptr);
    if (t) {
        nx_log(nullptr, NX_LOG_FATAL, "Option %s not found.\n", t->key);
        return NXERROR_OPTION_NOT_FOUND;
    }
    return 0;
}
