// Option strings and dictionaries applied to objects, the option listing,
// comparison with defaults and serialisation of current values.
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/opt_internal.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"

namespace {

constexpr const char *kWhitespace = " \n\t\r";

// The ranges are spelled out instead of calling isalnum, so the result does not change with the
// locale. The first character outside this set ends a key in nx_opt_get_key_value.
bool is_key_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '.' || c == '/' || c == '_';
}

// Value shown for `val` of option `name` in messages; options marked secret
// are redacted.
const char *shown_for(void *obj, const char *name, int search_flags, const char *val)
{
    return kr_opt_shown_value(nx_opt_find(obj, name, nullptr, 0, search_flags), val);
}

// Prints well-known limits by name, since %g would round them to something like 2.14748e+09. The
// comparisons are exact, so a value just beside a limit is printed as a number.
void log_value(void *log_obj, int level, double d)
{
    if (d == INT_MAX)
        nx_log(log_obj, level, "INT_MAX");
    else if (d == INT_MIN)
        nx_log(log_obj, level, "INT_MIN");
    else if (d == UINT32_MAX)
        nx_log(log_obj, level, "UINT32_MAX");
    else if (d == 9223372036854775808.0)
        nx_log(log_obj, level, "I64_MAX");
    else if (d == -9223372036854775808.0)
        nx_log(log_obj, level, "I64_MIN");
    else if (d == FLT_MAX)
        nx_log(log_obj, level, "FLT_MAX");
    else if (d == FLT_MIN)
        nx_log(log_obj, level, "FLT_MIN");
    else if (d == -FLT_MAX)
        nx_log(log_obj, level, "-FLT_MAX");
    else if (d == -FLT_MIN)
        nx_log(log_obj, level, "-FLT_MIN");
    else if (d == DBL_MAX)
        nx_log(log_obj, level, "DBL_MAX");
    else if (d == DBL_MIN)
        nx_log(log_obj, level, "DBL_MIN");
    else if (d == -DBL_MAX)
        nx_log(log_obj, level, "-DBL_MAX");
    else if (d == -DBL_MIN)
        nx_log(log_obj, level, "-DBL_MIN");
    else
        nx_log(log_obj, level, "%g", d);
}

// Integer counterpart of log_value. Staying in int64_t keeps large values exact, where a trip
// through double would lose digits above 2^53.
void log_int_value(void *log_obj, int level, int64_t i)
{
    if (i == INT_MAX)
        nx_log(log_obj, level, "INT_MAX");
    else if (i == INT_MIN)
        nx_log(log_obj, level, "INT_MIN");
    else if (i == UINT32_MAX)
        nx_log(log_obj, level, "UINT32_MAX");
    else if (i == INT64_MAX)
        nx_log(log_obj, level, "I64_MAX");
    else if (i == INT64_MIN)
        nx_log(log_obj, level, "I64_MIN");
    else
        nx_log(log_obj, level, "%" PRId64, i);
}

// A null unit matches nothing, so callers can pass an option's unit without checking that it has
// one.
bool is_unit_const(const NXOption *o, const char *unit)
{
    return unit && o->type == NX_OPT_TYPE_CONST && o->unit && !strcmp(o->unit, unit);
}

// Returns the name of the first constant in the unit with exactly this value, so when two names
// share a value the one listed earlier wins. The string belongs to the option table and must not
// be freed. Null means no match or no unit.
const char *const_name_for(void *obj, const char *unit, int64_t value)
{
    const NXOption *o = nullptr;
    while ((o = nx_opt_next(obj, o)))
        if (is_unit_const(o, unit) && o->default_val.i64 == value)
            return o->name;
    return nullptr;
}

// Names of the unit's constants that share a bit with value, joined by '+'.
bool flags_text(void *obj, const char *unit, int64_t value, char *buf, size_t size)
{
    NXBPrint bp;
    nx_bprint_init_for_buffer(&bp, buf, static_cast<unsigned>(size));
    const NXOption *o = nullptr;
    while ((o = nx_opt_next(obj, o))) {
        if (!is_unit_const(o, unit) || !(o->default_val.i64 & value))
            continue;
        if (bp.len)
            nx_bprint_chars(&bp, '+', 1);
        nx_bprintf(&bp, "%s", o->name);
    }
    return bp.len != 0;
}

// Appends the default to the current listing line. The first switch deals with types that print
// nothing or plain text and returns. The second formats the remaining types between one shared
// pair of brackets, so types with nothing to print have to leave before the opening bracket is
// written.
void log_default(void *obj, void *log_obj, const NXOption *opt)
{
    const int lvl = NX_LOG_INFO;
    // This has to come first because an array option keeps its default in default_val.arr, and
    // reading another union member for it would misinterpret the data.
    if (kr_opt_is_array(opt)) {
        const NXOptionArrayDef *arr = opt->default_val.arr;
        if (arr && arr->def)
            nx_log(log_obj, lvl, " (default %s)", arr->def);
        return;
    }
    switch (opt->type) {
    case NX_OPT_TYPE_CONST:
    case NX_OPT_TYPE_BINARY:
        return;
    case NX_OPT_TYPE_STRING: case NX_OPT_TYPE_DICT: case NX_OPT_TYPE_IMAGE_SIZE:
    case NX_OPT_TYPE_VIDEO_RATE: case NX_OPT_TYPE_COLOR: case NX_OPT_TYPE_CHLAYOUT:
        if (opt->default_val.str) {
            nx_log(log_obj, lvl, " (default ");
            nx_log(log_obj, lvl, "\"%s\"", opt->default_val.str);
            nx_log(log_obj, lvl, ")");
        }
        return;
    default:
        // A type without a name is unknown to the second switch too, and going on would print an
        // empty "(default )".
        if (!kr_opt_type_name(opt->type))
            return;
        break;
    }

    nx_log(log_obj, lvl, " (default ");
    switch (opt->type) {
    case NX_OPT_TYPE_FLAGS: {
        char buf[512];
        if (flags_text(obj, opt->unit, opt->default_val.i64, buf, sizeof(buf)))
            nx_log(log_obj, lvl, "%s", buf);
        else
            nx_log(log_obj, lvl, "%" PRIX64, opt->default_val.i64);
        break;
    }
    case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64: case NX_OPT_TYPE_UINT64:
    case NX_OPT_TYPE_UINT: {
        // A named constant tells the reader more than its number, so the unit is tried first.
        // Options without a unit get null here and fall through to the number.
        const char *name = const_name_for(obj, opt->unit, opt->default_val.i64);
        if (name)
            nx_log(log_obj, lvl, "%s", name);
        else
            log_int_value(log_obj, lvl, opt->default_val.i64);
        break;
    }
    case NX_OPT_TYPE_DOUBLE:
    case NX_OPT_TYPE_FLOAT:
        log_value(log_obj, lvl, opt->default_val.dbl);
        break;
    case NX_OPT_TYPE_RATIONAL: {
        const NXRational q = nx_d2q(opt->default_val.dbl, INT_MAX);
        nx_log(log_obj, lvl, "%d/%d", q.num, q.den);
        break;
    }
    case NX_OPT_TYPE_PIXEL_FMT: {
        const char *name = nx_get_pix_fmt_name(static_cast<NXPixelFormat>(opt->default_val.i64));
        nx_log(log_obj, lvl, "%s", name ? name : "none");
        break;
    }
    case NX_OPT_TYPE_SAMPLE_FMT: {
        const char *name =
            nx_get_sample_fmt_name(static_cast<NXSampleFormat>(opt->default_val.i64));
        nx_log(log_obj, lvl, "%s", name ? name : "none");
        break;
    }
    case NX_OPT_TYPE_DURATION: {
        char buf[25];
        kr_format_duration(buf, sizeof(buf), opt->default_val.i64);
        nx_log(log_obj, lvl, "%s", buf);
        break;
    }
    case NX_OPT_TYPE_BOOL: {
        const int64_t v = opt->default_val.i64;
        // A negative value is the third state of a boolean option, meaning that the choice is left
        // open.
        nx_log(log_obj, lvl, "%s", v < 0 ? "auto" : v ? "true" : "false");
        break;
    }
    default:
        break;
    }
    nx_log(log_obj, lvl, ")");
}

// Runs in two modes. With a null unit it lists the ordinary options and, after one that has a
// unit, calls itself to list that unit's constants. With a unit it lists just those constants, and
// since it does not recurse in that mode the depth stops at two. Options sharing a unit each get
// the constants printed below them.
void opt_list(void *obj, void *log_obj, const char *unit, int req_flags, int rej_flags,
              unsigned parent_type)
{
    const int lvl = NX_LOG_INFO;
    const NXOption *opt = nullptr;
    while ((opt = nx_opt_next(obj, opt))) {
        // One shared bit with req_flags is enough to be listed, and one shared bit with rej_flags
        // is enough to be dropped. A req_flags of 0 therefore lists nothing. Constants pass
        // through the same test, so they need suitable flags of their own.
        if (!(opt->flags & req_flags) || (opt->flags & rej_flags))
            continue;
        if (!unit && opt->type == NX_OPT_TYPE_CONST)
            continue;
        if (unit && !is_unit_const(opt, unit))
            continue;

        if (unit)
            nx_log(log_obj, lvl, "     %-15s ", opt->name);
        else
            nx_log(log_obj, lvl, "  %s%-17s ",
                   (opt->flags & NX_OPT_FLAG_FILTERING_PARAM) ? " " : "-", opt->name);

        if (opt->type == NX_OPT_TYPE_CONST) {
            // The parent's type may carry the array flag, which is removed so that constants of an
            // integer array show their numbers like those of a plain integer option.
            const unsigned pt = parent_type & ~static_cast<unsigned>(NX_OPT_TYPE_FLAG_ARRAY);
            if (pt == NX_OPT_TYPE_INT || pt == NX_OPT_TYPE_INT64)
                nx_log(log_obj, lvl, "%-12" PRId64 " ", opt->default_val.i64);
            else
                nx_log(log_obj, lvl, "%-12s ", "");
        } else {
            const char *name = kr_opt_type_name(kr_opt_base_type(opt));
            if (name && kr_opt_is_array(opt))
                nx_log(log_obj, lvl, "[%-10s]", name);
            else
                nx_log(log_obj, lvl, "%-12s ", name ? name : "");
        }

        const int f = opt->flags;
        nx_log(log_obj, lvl, "%c%c%c%c%c%c%c%c%c%c%c",
               (f & NX_OPT_FLAG_ENCODING_PARAM) ? 'E' : '.',
               (f & NX_OPT_FLAG_DECODING_PARAM) ? 'D' : '.',
               (f & NX_OPT_FLAG_FILTERING_PARAM) ? 'F' : '.',
               (f & NX_OPT_FLAG_VIDEO_PARAM) ? 'V' : '.',
               (f & NX_OPT_FLAG_AUDIO_PARAM) ? 'A' : '.',
               (f & NX_OPT_FLAG_SUBTITLE_PARAM) ? 'S' : '.',
               (f & NX_OPT_FLAG_EXPORT) ? 'X' : '.',
               (f & NX_OPT_FLAG_READONLY) ? 'R' : '.',
               (f & NX_OPT_FLAG_BSF_PARAM) ? 'B' : '.',
               (f & NX_OPT_FLAG_RUNTIME_PARAM) ? 'T' : '.',
               (f & NX_OPT_FLAG_DEPRECATED) ? 'P' : '.');

        if (opt->help)
            nx_log(log_obj, lvl, " %s", opt->help);

        // Starts as null because the release below runs whether or not the query succeeded.
        NXOptionRanges *r = nullptr;
        if (nx_opt_query_ranges(&r, obj, opt->name, NX_OPT_SEARCH_FAKE_OBJ) >= 0) {
            // The switch looks at the full type, so an array option, whose type includes the array
            // flag, matches none of these cases and prints no range.
            switch (opt->type) {
            case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64: case NX_OPT_TYPE_DOUBLE:
            case NX_OPT_TYPE_FLOAT: case NX_OPT_TYPE_RATIONAL: case NX_OPT_TYPE_UINT64:
            case NX_OPT_TYPE_UINT:
                for (int i = 0; i < r->nb_ranges; i++) {
                    nx_log(log_obj, lvl, " (from ");
                    log_value(log_obj, lvl, r->range[i]->value_min);
                    nx_log(log_obj, lvl, " to ");
                    log_value(log_obj, lvl, r->range[i]->value_max);
                    nx_log(log_obj, lvl, ")");
                }
                break;
            default:
                break;
            }
        }
        nx_opt_freep_ranges(&r);

        log_default(obj, log_obj, opt);
        nx_log(log_obj, lvl, "\n");
        // The unit test is what ends the recursion. Constants carry a unit themselves, so without
        // it they would list their own unit again without end.
        if (!unit && opt->unit)
            opt_list(obj, log_obj, opt->unit, req_flags, rej_flags, opt->type);
    }
}

// Compares by cross multiplication, so 1/2 equals 2/4 without reducing either side. The products
// are formed in 64 bits because two 32-bit factors can overflow an int.
bool q_equal(NXRational a, NXRational b)
{
    const int64_t x = static_cast<int64_t>(a.num) * b.den;
    const int64_t y = static_cast<int64_t>(b.num) * a.den;
    if (x != y)
        return false;
    if (a.den && b.den)
        return true;
    // With a zero denominator the products can agree by accident: 0/0 against 5/1 gives 0 on both
    // sides. Such values count as equal only if both numerators are nonzero with the same sign, so
    // 1/0 equals 2/0, while 0/0 equals nothing, itself included.
    return a.num && b.num && ((a.num > 0) == (b.num > 0));
}

// Returns 1 if equal, 0 if different, or a negative error when the default's hex text cannot be
// parsed.
int binary_is_default(const NXOption *o, const void *dst)
{
    const uint8_t *data = *static_cast<uint8_t *const *>(dst);
    // A binary option occupies two adjacent members in the object, a data pointer and then an int
    // length. The length is therefore read from just past the pointer.
    const int size = *reinterpret_cast<const int *>(static_cast<uint8_t *const *>(dst) + 1);
    const char *def = o->default_val.str;
    const size_t def_len = def ? strlen(def) : 0;
    if (size <= 0 && !def_len)
        return 1;
    // Two hex digits encode one byte, so the default "0aff" has 4 characters and can only match a
    // size of 2. Ruling out other sizes here also keeps the memcmp below within both buffers.
    if (size <= 0 || !def_len || static_cast<size_t>(size) != def_len / 2)
        return 0;
    // Mirrors the pointer and length pair of a real binary field, because the hex parser writes
    // through that layout.
    struct {
        uint8_t *data;
        int size;
    } tmp = {nullptr, 0};
    const int ret = kr_opt_set_binary_from_hex(def, &tmp);
    if (ret < 0)
        return ret;
    const int same = data && !memcmp(tmp.data, data, size);
    nx_free(tmp.data);
    return same;
}

// Parses the default text into a temporary dictionary and walks both in step. The comparison
// depends on order: the same entries in a different sequence count as different. Returns 1, 0 or a
// negative parse error.
int dict_is_default(const NXOption *o, const void *dst)
{
    const NXDictionary *d = *static_cast<NXDictionary *const *>(dst);
    NXDictionary *def = nullptr;
    const int ret = nx_dict_parse_string(&def, o->default_val.str, "=", ":", 0);
    if (ret < 0) {
        nx_dict_free(&def);
        return ret;
    }
    const NXDictionaryEntry *a = nullptr, *b = nullptr;
    int same = 1;
    for (;;) {
        a = nx_dict_iterate(d, a);
        b = nx_dict_iterate(def, b);
        if (!a || !b) {
            // At least one side has run out. They match only if both ended on the same step,
            // otherwise one dictionary has extra entries.
            same = !a && !b;
            break;
        }
        if (strcmp(a->key, b->key) || strcmp(a->value, b->value)) {
            same = 0;
            break;
        }
    }
    nx_dict_free(&def);
    return same;
}

// Appends the options of obj to bp, children first when requested. The recursion shares bp and
// count, so pairs from different objects form one continuous list. An error stops the whole walk
// and leaves partial text in bp for the caller to discard.
int serialize_obj(void *obj, NXBPrint *bp, int opt_flags, int flags, int *count,
                  char key_val_sep, char pairs_sep)
{
    if (flags & NX_OPT_SERIALIZE_SEARCH_CHILDREN) {
        void *child = nullptr;
        while ((child = nx_opt_child_next(obj, child))) {
            const int ret = serialize_obj(child, bp, opt_flags, flags, count, key_val_sep,
                                          pairs_sep);
            if (ret < 0)
                return ret;
        }
    }
    // Both separators are escaped in names and values, so one that occurs inside a value is not
    // taken for a delimiter when the text is read back. The closing 0 makes this a C string.
    const char special[] = {pairs_sep, key_val_sep, 0};
    const NXOption *o = nullptr;
    while ((o = nx_opt_next(obj, o))) {
        if (o->type == NX_OPT_TYPE_CONST)
            continue;
        // Without the exact flag an option must have all bits of opt_flags but may have more, so
        // opt_flags of 0 accepts everything. This is stricter than opt_list, where one common bit
        // is enough.
        if ((flags & NX_OPT_SERIALIZE_OPT_FLAGS_EXACT) ? o->flags != opt_flags
                                                       : (o->flags & opt_flags) != opt_flags)
            continue;
        // A negative result means the comparison failed. Testing for > 0 keeps such an option in
        // the output instead of dropping it silently.
        if ((flags & NX_OPT_SERIALIZE_SKIP_DEFAULTS) && nx_opt_is_set_to_default(obj, o) > 0)
            continue;
        // Secrets never leave the object through text meant for humans.
        if (o->flags & NX_OPT_FLAG_SECRET)
            continue;
        char *text;
        const int ret = nx_opt_get(obj, o->name, 0, &text);
        if (ret < 0)
            return ret;
        if (!text)
            continue;
        // The separator goes before each pair but the first. The count is raised only for options
        // that are really written, so skipped ones leave no stray separators.
        if ((*count)++)
            nx_bprint_chars(bp, pairs_sep, 1);
        nx_bprint_escape(bp, o->name, special, NX_ESCAPE_MODE_BACKSLASH, 0);
        nx_bprint_chars(bp, key_val_sep, 1);
        nx_bprint_escape(bp, text, special, NX_ESCAPE_MODE_BACKSLASH, 0);
        nx_free(text);
    }
    return 0;
}

}  // namespace

// Reads one pair from *ropts. On success *ropts stops at the pair separator or the end of the
// string, and the caller owns both *rkey and *rval. With NX_OPT_FLAG_IMPLICIT_KEY a missing key is
// accepted and *rkey is null. On failure *ropts and both outputs are left untouched, so callers
// can quote the text that failed.
int nx_opt_get_key_value(const char **ropts, const char *key_val_sep, const char *pairs_sep,
                         unsigned flags, char **rkey, char **rval)
{
    const char *opts = *ropts;
    const char *key_start = opts + strspn(opts, kWhitespace);
    const char *key_end = key_start;
    while (is_key_char(*key_end))
        key_end++;
    opts = key_end + strspn(key_end, kWhitespace);

    char *key = nullptr;
    // The check for the end of the string is needed because strchr also finds the terminating
    // zero, which would make a bare word at the end look like a key.
    if (*opts && strchr(key_val_sep, *opts))
        key = nx_strndup(key_start, key_end - key_start);
    if (key) {
        opts++;
    } else {
        if (!(flags & NX_OPT_FLAG_IMPLICIT_KEY))
            return NXERROR(EINVAL);
        // What was scanned as a key is really the start of the value, so parsing goes back to the
        // beginning. For "640:480" the scan stops at ':', which is not a key separator, and "640"
        // is then read again as a value.
        opts = *ropts;
    }
    char *val = nx_get_token(&opts, pairs_sep);
    if (!val) {
        nx_free(key);
        return NXERROR(ENOMEM);
    }
    *ropts = opts;
    *rkey = key;
    *rval = val;
    return 0;
}

// Applies a list in which leading values may omit their names and take them from shorthand in
// order. With shorthand {"w", "h"}, the text "640:480:mode=x" sets w, h and mode. Returns the
// number of options set, or the first error. Options set before an error keep their new values.
int nx_opt_set_from_string(void *ctx, const char *opts, const char *const *shorthand,
                           const char *key_val_sep, const char *pairs_sep)
{
    static const char *const kNoShorthand[] = {nullptr};
    if (!opts)
        return 0;
    if (!shorthand)
        shorthand = kNoShorthand;

    int count = 0;
    while (*opts) {
        char *parsed_key, *value;
        // Implicit keys are allowed only while shorthand names remain. A bare value beyond the
        // last name therefore fails with EINVAL, and shorthand is not advanced past its null
        // terminator below.
        int ret = nx_opt_get_key_value(&opts, key_val_sep, pairs_sep,
                                       *shorthand ? NX_OPT_FLAG_IMPLICIT_KEY : 0, &parsed_key,
                                       &value);
        if (ret < 0) {
            if (ret == NXERROR(EINVAL))
                nx_log(ctx, NX_LOG_ERROR, "No option name near '%s'\n", opts);
            else
                nx_log(ctx, NX_LOG_ERROR, "Unable to parse '%s': %s\n", opts, nx_err2str(ret));
            return ret;
        }
        // Steps over the pair separator. At the end of the string there is none, and moving on
        // would run past the terminator.
        if (*opts)
            opts++;
        const char *key;
        if (parsed_key) {
            key = parsed_key;
            // The first named option uses up the remaining shorthand, so positional values cannot
            // follow it: "640:mode=x:480" fails at "480".
            while (*shorthand)
                shorthand++;
        } else {
            key = *shorthand++;
        }

        nx_log(ctx, NX_LOG_DEBUG, "Setting '%s' to value '%s'\n", key,
               shown_for(ctx, key, 0, value));
        ret = nx_opt_set(ctx, key, value, 0);
        if (ret < 0) {
            if (ret == NXERROR_OPTION_NOT_FOUND)
                nx_log(ctx, NX_LOG_ERROR, "Option '%s' not found\n", key);
            // These are freed after the messages, because key may point into parsed_key.
            nx_free(value);
            nx_free(parsed_key);
            return ret;
        }
        nx_free(value);
        nx_free(parsed_key);
        count++;
    }
    return count;
}

// Unlike nx_opt_set_from_string, this requires a key in each pair and also searches child objects.
// Returns the number of pairs applied, 0 for null or empty text, or a negative error. Pairs
// applied before an error stay in effect.
int nx_set_options_string(void *ctx, const char *opts, const char *key_val_sep,
                          const char *pairs_sep)
{
    if (!opts || !*opts)
        return 0;
    int count = 0;
    for (;;) {
        char *key = nx_get_token(&opts, key_val_sep);
        if (!key)
            return NXERROR(ENOMEM);
        // Rejects an empty key and a key that is not followed by a separator. The end of the
        // string is tested separately since strchr would match the terminator.
        if (!*key || !*opts || !strchr(key_val_sep, *opts)) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Missing key or no key/value separator found after key '%s'\n", key);
            nx_free(key);
            return NXERROR(EINVAL);
        }
        opts++;
        char *val = nx_get_token(&opts, pairs_sep);
        if (!val) {
            nx_free(key);
            return NXERROR(ENOMEM);
        }
        nx_log(ctx, NX_LOG_DEBUG, "Setting entry with key '%s' to value '%s'\n", key,
               shown_for(ctx, key, NX_OPT_SEARCH_CHILDREN, val));
        const int ret = nx_opt_set(ctx, key, val, NX_OPT_SEARCH_CHILDREN);
        if (ret == NXERROR_OPTION_NOT_FOUND)
            nx_log(ctx, NX_LOG_ERROR, "Key '%s' not found.\n", key);
        // Both strings are released before ret is examined, so the success and failure paths share
        // this cleanup.
        nx_free(key);
        nx_free(val);
        if (ret < 0)
            return ret;
        count++;
        if (!*opts)
            return count;
        // Looking again after the separator lets a trailing one pass: "a=1:" applies one pair and
        // returns 1 instead of failing on an empty key.
        opts++;
        if (!*opts)
            return count;
    }
}

// Applies the entries of *options and, on success, replaces the dictionary with one holding the
// entries that obj did not recognise, so a caller can offer them to another object or report them.
// On failure *options keeps its full contents, though values already set on obj remain.
int nx_opt_set_dict2(void *obj, NXDictionary **options, int search_flags)
{
    if (!options)
        return 0;
    NXDictionary *left = nullptr;
    const NXDictionaryEntry *t = nullptr;
    while ((t = nx_dict_iterate(*options, t))) {
        int ret = nx_opt_set(obj, t->key, t->value, search_flags);
        // An unknown option is not an error here. The result of storing the entry replaces ret, so
        // a failure to store it still ends the loop below. The multikey flag keeps repeated keys
        // as separate entries.
        if (ret == NXERROR_OPTION_NOT_FOUND)
            ret = nx_dict_set(&left, t->key, t->value, NX_DICT_MULTIKEY);
        if (ret < 0) {
            nx_log(obj, NX_LOG_ERROR, "Error setting option %s to value %s.\n", t->key,
                   shown_for(obj, t->key, search_flags, t->value));
            nx_dict_free(&left);
            return ret;
        }
    }
    // The old dictionary can go only now, since the loop and its error message read entries that
    // belong to it.
    nx_dict_free(options);
    *options = left;
    return 0;
}

int nx_opt_set_dict(void *obj, NXDictionary **options)
{
    return nx_opt_set_dict2(obj, options, 0);
}

int nx_opt_show2(void *obj, void *log_obj, int req_flags, int rej_flags)
{
    if (!obj)
        return -1;
    nx_log(log_obj, NX_LOG_INFO, "%s NXOptions:\n", kr_opt_class_of(obj)->class_name);
    opt_list(obj, log_obj, nullptr, req_flags, rej_flags, 0);
    return 0;
}

// Returns 1 if the field holds its default, 0 if not, and a negative error if that cannot be
// decided, so callers must not treat the result as a plain boolean. obj must be the object that
// declares o, because the field is found by adding o->offset to it.
int nx_opt_is_set_to_default(void *obj, const NXOption *o)
{
    if (!obj || !o)
        return NXERROR(EINVAL);
    void *dst = static_cast<uint8_t *>(obj) + o->offset;

    if (kr_opt_is_array(o)) {
        // Arrays are compared in text form, so a default spelled differently from what the
        // conversion produces counts as different even if the elements agree. A missing text
        // matches only a missing default.
        const char *def = o->default_val.arr ? o->default_val.arr->def : nullptr;
        char *val;
        const int ret = kr_opt_array_to_string(o, dst, &val);
        if (ret < 0)
            return ret;
        int same;
        if (!val || !def)
            same = !val && !def;
        else
            same = !strcmp(val, def);
        nx_free(val);
        return same;
    }

    switch (o->type) {
    case NX_OPT_TYPE_CONST:
        return 1;
    case NX_OPT_TYPE_FLAGS: case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64:
    case NX_OPT_TYPE_UINT64: case NX_OPT_TYPE_UINT: case NX_OPT_TYPE_PIXEL_FMT:
    case NX_OPT_TYPE_SAMPLE_FMT: case NX_OPT_TYPE_DURATION: case NX_OPT_TYPE_BOOL: {
        double num;
        int den;
        int64_t intnum;
        const int ret = kr_opt_read_number(o, dst, &num, &den, &intnum);
        if (ret < 0)
            return ret;
        return intnum == o->default_val.i64;
    }
    case NX_OPT_TYPE_DOUBLE: {
        double v;
        memcpy(&v, dst, sizeof(v));
        return v == o->default_val.dbl;
    }
    case NX_OPT_TYPE_FLOAT: {
        float v;
        memcpy(&v, dst, sizeof(v));
        // The default is stored as a double and has to be narrowed first. A float set from 0.1
        // does not equal the double 0.1, so without the cast an untouched field would look
        // changed.
        return v == static_cast<float>(o->default_val.dbl);
    }
    case NX_OPT_TYPE_STRING: {
        const char *s = *static_cast<char *const *>(dst);
        const char *def = o->default_val.str;
        if (!s || !def)
            return !s && !def;
        return !strcmp(s, def);
    }
    case NX_OPT_TYPE_RATIONAL: {
        NXRational q;
        memcpy(&q, dst, sizeof(q));
        // The default goes through the same conversion to a fraction that log_default uses, and
        // q_equal then accepts unreduced forms of it.
        return q_equal(nx_d2q(o->default_val.dbl, INT_MAX), q);
    }
    case NX_OPT_TYPE_BINARY:
        return binary_is_default(o, dst);
    case NX_OPT_TYPE_DICT:
        return dict_is_default(o, dst);
    case NX_OPT_TYPE_IMAGE_SIZE: {
        int w = 0, h = 0;
        const char *def = o->default_val.str;
        // A missing default and "none" both stand for a size of 0x0, so the parser is skipped and
        // the zeros remain.
        if (def && strcmp(def, "none")) {
            const int ret = nx_parse_video_size(&w, &h, def);
            if (ret < 0)
                return ret;
        }
        const int *wh = static_cast<const int *>(dst);
        return wh[0] == w && wh[1] == h;
    }
    case NX_OPT_TYPE_VIDEO_RATE: {
        NXRational def = {0, 0};
        if (o->default_val.str) {
            const int ret = nx_parse_video_rate(&def, o->default_val.str);
            if (ret < 0)
                return ret;
        }
        NXRational q;
        memcpy(&q, dst, sizeof(q));
        return q_equal(def, q);
    }
    case NX_OPT_TYPE_COLOR: {
        uint8_t def[4] = {0, 0, 0, 0};
        if (o->default_val.str) {
            const int ret = nx_parse_color(def, o->default_val.str, -1, nullptr);
            if (ret < 0)
                return ret;
        }
        return !memcmp(def, dst, sizeof(def));
    }
    case NX_OPT_TYPE_CHLAYOUT: {
        NXChannelLayout def = {};
        if (o->default_val.str) {
            const int ret = nx_channel_layout_from_string(&def, o->default_val.str);
            if (ret < 0) {
                nx_channel_layout_uninit(&def);
                return ret;
            }
        }
        // Any nonzero comparison result, errors included, counts as not default. The temporary
        // layout is released after the comparison, as it is on the parse failure path.
        const int same = !nx_channel_layout_compare(static_cast<const NXChannelLayout *>(dst), &def);
        nx_channel_layout_uninit(&def);
        return same;
    }
    default:
        nx_log(obj, NX_LOG_WARNING, "Not supported option type: %d, option name: %s\n",
               static_cast<int>(o->type), o->name);
        return NXERROR_PATCHWELCOME;
    }
}

int nx_opt_is_set_to_default_by_name(void *obj, const char *name, int search_flags)
{
    if (!obj)
        return NXERROR(EINVAL);
    // The search may find the option in a child object. The offset applies to the object that
    // holds the option, so target is passed on instead of obj.
    void *target = nullptr;
    const NXOption *o = nx_opt_find2(obj, name, nullptr, 0, search_flags, &target);
    if (!o || !target)
        return NXERROR_OPTION_NOT_FOUND;
    return nx_opt_is_set_to_default(target, o);
}

// Writes the selected options as one string that the caller owns, for instance "a=1:b=2" with '='
// and ':'. Once the arguments are accepted *buffer is cleared, so it is null if collecting the
// values fails.
int nx_opt_serialize(void *obj, int opt_flags, int flags, char **buffer, char key_val_sep,
                     char pairs_sep)
{
    // A zero separator would cut short the list of characters to escape, equal separators could
    // not be told apart on reading, and a backslash would clash with the escape character.
    if (!pairs_sep || !key_val_sep || pairs_sep == key_val_sep || pairs_sep == '\\' ||
        key_val_sep == '\\') {
        nx_log(obj, NX_LOG_ERROR, "Invalid separator(s) found.");
        return NXERROR(EINVAL);
    }
    if (!obj || !buffer)
        return NXERROR(EINVAL);

    *buffer = nullptr;
    NXBPrint bp;
    nx_bprint_init(&bp, 64, NX_BPRINT_SIZE_UNLIMITED);
    int count = 0;
    const int ret = serialize_obj(obj, &bp, opt_flags, flags, &count, key_val_sep, pairs_sep);
    if (ret < 0) {
        // Finalising without an output pointer drops the partial text, so the caller does not
        // receive an incomplete list.
        nx_bprint_finalize(&bp, nullptr);
        return ret;
    }
    return nx_bprint_finalize(&bp, buffer);
}
