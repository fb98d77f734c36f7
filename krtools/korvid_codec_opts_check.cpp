// The check, once per file, that every codec option given on the command
// line was taken by some stream of that file.
#include <cstring>

#include "krtools/korvid.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

namespace {

// Options found in the used dictionary are passed over, and the rest are judged by the codec and
// container option classes. An option that the codec class knows and the format class does not
// fails the call if it lacks the flag for the wanted direction, and otherwise only draws a
// warning. Lookups go by the bare name, while messages show the full key.
const NXOption *find_in_class(const NXClass *klass, const char *name)
{
    if (!klass)
        return nullptr;
    return nx_opt_find(&klass, name, nullptr, 0,
                       NX_OPT_SEARCH_CHILDREN | NX_OPT_SEARCH_FAKE_OBJ);
}

} // namespace

int report_codec_options_not_applied(const NXDictionary *opts, const NXDictionary *used,
                                     void *logctx, int decode)
{
    const int flag = decode ? NX_OPT_FLAG_DECODING_PARAM : NX_OPT_FLAG_ENCODING_PARAM;
    const NXDictionaryEntry *e = nullptr;
    while ((e = nx_dict_iterate(opts, e))) {
        if (nx_dict_get(used, e->key, nullptr, 0))
            continue;

        char *name = nx_strdup(e->key);
        if (!name)
            return NXERROR(ENOMEM);
        // The key is cut at its first colon, so b:v is looked up as b. This is done on a copy
        // because the key belongs to the dictionary.
        if (char *colon = strchr(name, ':'))
            *colon = 0;
        const NXOption *option = find_in_class(nx_codec_context_class(), name);
        const NXOption *foption = find_in_class(nx_format_get_class(), name);
        nx_free(name);
        // Format options reach the container through its own dictionary.
        if (!option || foption)
            continue;

        // An option for the wrong direction ends the walk at once, so entries after it go
        // unreported.
        if (!(option->flags & flag)) {
            nx_log(logctx, NX_LOG_ERROR, "Codec NXOption %s (%s) is not a %s option.\n", e->key,
                   option->help ? option->help : "", decode ? "decoding" : "encoding");
            return NXERROR(EINVAL);
        }
        nx_log(logctx, NX_LOG_WARNING,
               "Codec NXOption %s (%s) has not been used for any stream. The most likely reason "
               "is either wrong type (e.g. a video option with no video streams) or that it is "
               "a private option of some decoder which was not actually used for any stream.\n",
               e->key, option->help ? option->help : "");
    }
    return 0;
}
