// Fuzz target for the option-string parser, on the codec context's options
// (integers, flags, rationals, strings, sizes and more). Input: one byte
// choosing the form, then the text: "key=value:key=value" pairs, the same
// with leading values given by shorthand names, or a dictionary string.
#include <cstdint>
#include <string>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/dict.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/fuzz/input_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > 4096)
        return 0;
    const unsigned form = data[0] % 4;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    if (!avctx)
        return 0;
    static const char *const shorthand[] = {"b", "flags", "time_base", nullptr};
    switch (form) {
    case 0:
        nx_set_options_string(avctx, text.c_str(), "=", ":");
        break;
    case 1:
        nx_opt_set_from_string(avctx, text.c_str(), shorthand, "=", ":");
        break;
    case 2: {
        const char *cur = text.c_str();
        while (*cur) {
            char *key = nullptr, *val = nullptr;
            const int ret =
                nx_opt_get_key_value(&cur, "=", ":", NX_OPT_FLAG_IMPLICIT_KEY, &key, &val);
            nx_free(key);
            nx_free(val);
            if (ret < 0 || !*cur)
                break;
            cur++;
        }
        break;
    }
    default: {
        NXDictionary *d = nullptr;
        if (nx_dict_parse_string(&d, text.c_str(), "=", ":,", 0) >= 0)
            nx_opt_set_dict(avctx, &d);
        nx_dict_free(&d);
        break;
    }
    }
    nx_codec_context_free(&avctx);
    return 0;
}
