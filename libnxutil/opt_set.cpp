// Setting option fields: from text, from typed values, element by element
// for arrays, and from the rows' defaults.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/opt_internal.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"

namespace {

// Powers of two are exact as doubles, while INT64_MAX and UINT64_MAX are not and round up to these
// values. Range tests against the 64-bit limits therefore compare with these constants, using >=
// at the top end.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
// Format numbers run up to the count minus one. Both limits cap an option's own range, so that a
// wide range such as INT_MIN..INT_MAX still admits just the known formats.
constexpr int kLastPixFmt = NX_PIX_FMT_NB - 1;
constexpr int kLastSampleFmt = NX_SAMPLE_FMT_NB - 1;

// Nearest integer, halfway cases to even; saturates instead of overflowing.
int64_t round_i64(double x)
{
    if (std::isnan(x))
        return 0;
    // llrint gives no defined result for a value that does not fit, so both ends are handled
    // first. The value -2^63 itself fits an int64, which is why the lower test is strict while the
    // upper one includes 2^63.
    if (x >= kTwo63)
        return INT64_MAX;
    if (x < -kTwo63)
        return INT64_MIN;
    // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
    return llrint(x);
}

// Multiplies as unsigned so that an overflow wraps modulo 2^64, where a signed product would be
// undefined behaviour. Negative factors still give the right two's complement result: -3 times 2
// yields -6.
int64_t mul_wrap(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Converting a double outside the int range is undefined, so the ends are compared before the
// cast: 3e9 gives INT_MAX and 2.9 gives 2. It turns the double range limits of an option into int
// limits for the format setters.
int clamp_to_int(double d)
{
    if (std::isnan(d))
        return 0;
    return d <= INT_MIN ? INT_MIN : d >= INT_MAX ? INT_MAX : static_cast<int>(d);
}

// True when num * intnum / den lies outside the option's range; a zero
// denominator or a NaN is always outside. *shown is the value for messages.
bool outside_range(const NXOption *o, double num, int64_t den, int64_t intnum, double *shown)
{
    // The bounds are later multiplied by den, and a negative factor would reverse the comparisons.
    // Moving the sign to num keeps the value: 1 over -2 is tested as -1 over 2.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const double prod = num * static_cast<double>(intnum);
    const double dden = static_cast<double>(den);
    *shown = den ? prod / dden : (num && intnum ? INFINITY : NAN);
    // Comparing products avoids a division. For 3/2 with a maximum of 1, prod is 3 and the limit
    // is 1 * 2, so the value is outside. NaN needs its own test because it compares false with
    // both limits.
    return !den || std::isnan(prod) || prod > o->max * dden || prod < o->min * dden;
}

// Keeps the low 32 bits, so one function serves signed and unsigned fields: -1 and 4294967295 both
// store the pattern 0xFFFFFFFF. Callers check the range beforehand. memcpy avoids any demand on
// the type or alignment behind dst.
void store_i32(void *dst, int64_t v)
{
    const int32_t v32 = static_cast<int32_t>(static_cast<uint32_t>(v));
    memcpy(dst, &v32, sizeof(v32));
}

// Returns either a constant name or buf, so buf must outlive the use of the result. A message that
// names two types needs two buffers, as in set_prologue. An array of "<int>" is shown as
// "[<int>]".
const char *type_word_name(unsigned type, char *buf, size_t size)
{
    const char *name = kr_opt_type_name(type & ~static_cast<unsigned>(NX_OPT_TYPE_FLAG_ARRAY));
    if (!name)
        name = "<unknown>";
    if (type & NX_OPT_TYPE_FLAG_ARRAY) {
        snprintf(buf, size, "[%s]", name);
        return buf;
    }
    return name;
}

void log_deprecated(void *log_obj, const char *name, const NXOption *o)
{
    nx_log(log_obj, NX_LOG_WARNING, "The \"%s\" option is deprecated: %s\n", name,
           o->help ? o->help : "");
}

// Finds the option and its target and applies the checks every setter
// shares; required_type 0 accepts any type.
int set_prologue(void *obj, const char *name, int search_flags, unsigned required_type,
                 const NXOption **po, void **ptarget)
{
    void *target = nullptr;
    // The search flags may lead to a child object, so the field belongs to target and not
    // necessarily to obj. Callers must add the option's offset to *ptarget.
    const NXOption *o = nx_opt_find2(obj, name, nullptr, 0, search_flags, &target);
    if (!o || !target)
        return NXERROR_OPTION_NOT_FOUND;
    if (o->flags & NX_OPT_FLAG_READONLY)
        return NXERROR(EINVAL);
    // The whole type word is compared, array flag included, so an array of dictionaries is refused
    // by a setter that asks for a plain dictionary.
    if (required_type && o->type != required_type) {
        char b1[32], b2[32];
        nx_log(obj, NX_LOG_ERROR,
               "Tried to set option '%s' of type %s from value of type %s, this is not "
               "supported\n",
               o->name, type_word_name(o->type, b1, sizeof(b1)),
               type_word_name(required_type, b2, sizeof(b2)));
        return NXERROR(EINVAL);
    }
    // Options without the runtime flag are locked once the object is initialized. The lock is bit
    // 0 of a 32-bit state word whose position the class gives.
    if (!(o->flags & NX_OPT_FLAG_RUNTIME_PARAM)) {
        const uint8_t *state = nullptr;
        const NXClass *tc = kr_opt_class_of(target);
        const NXClass *oc = kr_opt_class_of(obj);
        // Offset 0 means that the class has no state word, since the class pointer occupies the
        // start of the object. A child without a word of its own follows the state of the object
        // the caller passed in.
        if (tc->state_flags_offset)
            state = static_cast<const uint8_t *>(target) + tc->state_flags_offset;
        else if (target != obj && oc->state_flags_offset)
            state = static_cast<const uint8_t *>(obj) + oc->state_flags_offset;
        uint32_t flags = 0;
        if (state)
            memcpy(&flags, state, sizeof(flags));
        // With no state word found, flags stays 0 and the option can be set at any time.
        if (flags & 1) {
            nx_log(obj, NX_LOG_ERROR,
                   "Option '%s' is not a runtime option and so cannot be set after the "
                   "object has been initialized\n",
                   o->name);
            return NXERROR(EINVAL);
        }
    }
    // The warning comes after all the checks, so a refused call does not print it. The two outputs
    // are also written just on success, and callers must not read them after an error.
    if (o->flags & NX_OPT_FLAG_DEPRECATED)
        log_deprecated(obj, name, o);
    *po = o;
    *ptarget = target;
    return 0;
}

// The value of "default" inside an expression for the option.
double default_number(const NXOption *o)
{
    // An array row carries the array flag in o->type, so it matches none of the integer cases and
    // ends in the default branch.
    switch (o->type) {
    case NX_OPT_TYPE_FLAGS: case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64:
    case NX_OPT_TYPE_UINT64: case NX_OPT_TYPE_CONST: case NX_OPT_TYPE_UINT:
        return static_cast<double>(o->default_val.i64);
    default:
        // An array element has no numeric default: the evaluation fails.
        if (kr_opt_is_array(o))
            return NAN;
        return o->default_val.dbl;
    }
}

// A fixed character set, so the result does not depend on the locale as isspace would.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Optional white space and sign, then decimal digits that fit an int.
bool parse_dec_int(const char **pp, int *out)
{
    // Works on a local pointer, so *pp and *out change just on success and the caller can inspect
    // the character after the number.
    const char *p = *pp;
    while (is_space(*p))
        p++;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // The limit is one above INT_MAX so that the digits of -2147483648 get through; the test
        // after the sign is applied then refuses +2147483648. Stopping this early also keeps v far
        // from overflowing, however many digits follow.
        if (v > static_cast<int64_t>(INT_MAX) + 1)
            return false;
    }
    v = neg ? -v : v;
    if (v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    *pp = p;
    return true;
}

// "a:b" or "a/b" and nothing else.
bool parse_int_pair(const char *val, int *a, int *b)
{
    // For example "30000/1001" gives a = 30000 and b = 1001, while "1/2+1" fails on its trailing
    // text and is left to the expression evaluator. *a may already be written when the function
    // returns false.
    const char *p = val;
    if (!parse_dec_int(&p, a) || (*p != ':' && *p != '/'))
        return false;
    p++;
    return parse_dec_int(&p, b) && !*p;
}

// Turns one token into a number in two steps: first as the exact name of a constant in the
// option's unit, then as an expression that may combine such names. Constants are looked up on
// target, while messages go to log_obj. rest is used just for the error message.
int resolve_token(void *log_obj, void *target, const NXOption *o, const char *token,
                  const char *rest, double *d)
{
    if (o->unit) {
        // With the child flag the constants may also be declared by child objects, so the lookup
        // has to descend into them.
        const int sf = (o->flags & NX_OPT_FLAG_CHILD_CONSTS) ? NX_OPT_SEARCH_CHILDREN : 0;
        const NXOption *c = nx_opt_find(target, token, o->unit, 0, sf);
        if (c) {
            if (c->flags & NX_OPT_FLAG_DEPRECATED)
                log_deprecated(log_obj, c->name, c);
            *d = static_cast<double>(c->default_val.i64);
            return 0;
        }
    }

    // Two parallel tables for the evaluator: names[i] has the value values[i], and a null name
    // ends the list.
    constexpr int kMaxNames = 64;
    const char *names[kMaxNames];
    double values[kMaxNames];
    int n = 0;
    if (o->unit) {
        const NXOption *c = nullptr;
        while ((c = nx_opt_next(target, c))) {
            if (c->type != NX_OPT_TYPE_CONST || !c->unit || strcmp(c->unit, o->unit))
                continue;
            // Six slots stay reserved: five for the built-in names added below and one for the
            // terminator. At most 58 constants fit, which puts the last built-in name at index 62
            // and the null at 63.
            if (n >= kMaxNames - 6) {
                nx_log(log_obj, NX_LOG_ERROR, "const_values array too small for %s\n", o->unit);
                return NXERROR_PATCHWELCOME;
            }
            names[n] = c->name;
            values[n++] = static_cast<double>(c->default_val.i64);
        }
    }
    // These names let a text refer to the option itself, such as "max" or "default/2". They come
    // after the unit's constants in the table.
    names[n] = "default";
    values[n++] = default_number(o);
    names[n] = "max";
    values[n++] = o->max;
    names[n] = "min";
    values[n++] = o->min;
    names[n] = "none";
    values[n++] = 0;
    // For a flags option -1 passes the range check in kr_opt_write_number and is stored as 32 set
    // bits.
    names[n] = "all";
    values[n++] = -1;
    names[n] = nullptr;
    values[n] = 0;

    const int ret = nx_expr_parse_and_eval(d, token, names, values, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, 0, log_obj);
    if (ret < 0) {
        nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\"\n", o->name,
               kr_opt_shown_value(o, rest));
        return ret;
    }
    return 0;
}

// Evaluates text for a numeric option and stores it through kr_opt_write_number, which applies the
// range. Flags text is handled as a chain of signed tokens; for other types the loop body runs
// once on the whole text.
int eval_number(void *log_obj, void *target, const NXOption *o, const char *val, void *dst)
{
    const unsigned type = kr_opt_base_type(o);
    if (type == NX_OPT_TYPE_RATIONAL || type == NX_OPT_TYPE_VIDEO_RATE) {
        int a, b;
        // The pair is passed as 1 * a / b, which lets the write keep both terms as they were
        // typed. When the text is no pair, or the write refuses it, the general evaluation below
        // still gets its turn.
        if (parse_int_pair(val, &a, &b) && kr_opt_write_number(log_obj, o, dst, 1, b, a) >= 0)
            return 0;
    }

    for (;;) {
        char buf[256];
        size_t i = 0;
        char cmd = 0;
        // Splits flags text at each sign. With x = 1, y = 2 and a field holding 2, "+x-y" first
        // stores 2 | 1 = 3 and then 3 & ~2 = 1. A first token without a sign replaces the old
        // value.
        if (type == NX_OPT_TYPE_FLAGS) {
            if (*val == '+' || *val == '-')
                cmd = *val++;
            for (; i < sizeof(buf) - 1 && val[i] && val[i] != '+' && val[i] != '-'; i++)
                buf[i] = val[i];
            buf[i] = 0;
        }

        double d;
        // i is 0 for the non-flags types, and for flags text where no characters stand before the
        // next sign or the end. The whole remaining text then goes to the evaluator and the loop
        // ends below.
        int ret = resolve_token(log_obj, target, o, i ? buf : val, val, &d);
        if (ret < 0)
            return ret;
        // The current value is read back from dst, so each signed token builds on the one before
        // it. The bits are combined as int64: adding "all" gives -1, which is a valid set of
        // flags.
        if (type == NX_OPT_TYPE_FLAGS && cmd) {
            uint32_t cur;
            memcpy(&cur, dst, sizeof(cur));
            const int64_t bits = kr_opt_trunc_i64(d);
            d = static_cast<double>(cmd == '+' ? (cur | bits) : (cur & ~bits));
        }
        // Each token is stored as soon as it is resolved. If a later token fails, the effect of
        // the earlier ones remains in the field.
        ret = kr_opt_write_number(log_obj, o, dst, d, 1, 1);
        if (ret < 0)
            return ret;
        val += i;
        if (!i || !*val)
            return 0;
    }
}

// Returns -1 for a character that is no hexadecimal digit, so that callers can tell it from the
// digit 0.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts a format name, a number, or "none", which like null stands for -1. The result is then
// tested against the option's range cut to the known formats.
int set_string_fmt(void *log_obj, const NXOption *o, const char *val, void *dst, bool pixel)
{
    const char *desc = pixel ? "pixel format" : "sample format";
    const int last = pixel ? kLastPixFmt : kLastSampleFmt;
    int fmt = -1;
    if (val && strcmp(val, "none")) {
        fmt = pixel ? static_cast<int>(nx_get_pix_fmt(val)) : static_cast<int>(nx_get_sample_fmt(val));
        // A name the lookup does not know may still be a number. Base 0 also admits hexadecimal
        // and octal, so "0x10" means 16. Empty text, trailing characters and numbers beyond the
        // last format are refused before the cast to int.
        if (fmt == -1) {
            char *tail;
            const long v = strtol(val, &tail, 0);
            if (*tail || tail == val || v < 0 || v > last) {
                nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\" as %s\n",
                       o->name, kr_opt_shown_value(o, val), desc);
                return NXERROR(EINVAL);
            }
            fmt = static_cast<int>(v);
        }
    }
    // The lower limit is at least -1 so that "none" stays possible: an option range of -1..5 gives
    // -1..5 here, and one of INT_MIN..INT_MAX gives -1..last.
    int lo = clamp_to_int(NXMAX(o->min, -1.0));
    int hi = clamp_to_int(NXMIN(o->max, static_cast<double>(last)));
    // A range of 0..0 means that every format is allowed.
    if (!lo && !hi) {
        lo = -1;
        hi = last;
    }
    if (fmt < lo || fmt > hi) {
        nx_log(log_obj, NX_LOG_ERROR, "Value %d for parameter '%s' out of %s format range [%d - %d]\n",
               fmt, o->name, desc, lo, hi);
        return NXERROR(ERANGE);
    }
    store_i32(dst, fmt);
    return 0;
}

// Value and limits count microseconds, and messages divide by 1000000, so 1500000 is shown as
// 1.500000. Null text means 0, which still has to lie in the option's range.
int set_duration(void *log_obj, const NXOption *o, const char *val, void *dst)
{
    int64_t usecs = 0;
    if (val) {
        const int ret = nx_parse_time(&usecs, val, 1);
        if (ret < 0) {
            nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\" as duration\n",
                   o->name, kr_opt_shown_value(o, val));
            return ret;
        }
    }
    if (static_cast<double>(usecs) < o->min || static_cast<double>(usecs) > o->max) {
        nx_log(log_obj, NX_LOG_ERROR, "Value %f for parameter '%s' out of range [%g - %g]\n",
               usecs / 1000000.0, o->name, o->min / 1000000.0, o->max / 1000000.0);
        return NXERROR(ERANGE);
    }
    // The field is written after both checks, so a failed call leaves the old duration.
    memcpy(dst, &usecs, sizeof(usecs));
    return 0;
}

// "auto" must match exactly and means -1; the other words ignore case. Anything else is tried as a
// decimal number, so an option with a larger range also takes values such as 2.
int set_bool(void *log_obj, const NXOption *o, const char *val, void *dst)
{
    static const char *const kTrue[] = {"true", "y", "yes", "enable", "enabled", "on"};
    static const char *const kFalse[] = {"false", "n", "no", "disable", "disabled", "off"};
    // LONG_MIN marks "nothing recognized yet", which is why a parsed LONG_MIN is not accepted as a
    // number further down.
    long n = LONG_MIN;
    if (!strcmp(val, "auto")) {
        n = -1;
    } else {
        for (const char *w : kTrue)
            if (!nx_strcasecmp(val, w))
                n = 1;
        for (const char *w : kFalse)
            if (!nx_strcasecmp(val, w))
                n = 0;
        if (n == LONG_MIN) {
            char *end;
            const long v = strtol(val, &end, 10);
            if (end != val && !*end && v != LONG_MIN)
                n = v;
        }
    }
    // long may be wider than the int field, hence the INT_MIN and INT_MAX tests beside the
    // option's own range. "auto" is accepted just where the option's minimum is -1 or lower.
    if (n == LONG_MIN || n < INT_MIN || n > INT_MAX || n < o->min || n > o->max) {
        nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\" as boolean\n",
               o->name, kr_opt_shown_value(o, val));
        return NXERROR(EINVAL);
    }
    store_i32(dst, n);
    return 0;
}

// Parses "key=value" pairs separated by ":" into a new dictionary and swaps it in at the end. A
// parse error frees the partial result and leaves the field as it was.
int set_dict_from_string(const char *val, void *dst)
{
    NXDictionary *d = nullptr;
    const int ret = nx_dict_parse_string(&d, val, "=", ":", 0);
    if (ret < 0) {
        nx_dict_free(&d);
        return ret;
    }
    auto **field = static_cast<NXDictionary **>(dst);
    nx_dict_free(field);
    *field = d;
    return 0;
}

// The field is two adjacent ints, width first. Null and "none" both mean 0x0.
int set_image_size_from_string(void *log_obj, const NXOption *o, const char *val, void *dst)
{
    int *wh = static_cast<int *>(dst);
    if (!val || !strcmp(val, "none")) {
        wh[0] = wh[1] = 0;
        return 0;
    }
    const int ret = nx_parse_video_size(&wh[0], &wh[1], val);
    if (ret < 0)
        nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\" as image size\n",
               o->name, kr_opt_shown_value(o, val));
    return ret;
}

int set_video_rate_from_string(void *log_obj, const NXOption *o, const char *val, void *dst)
{
    NXRational rate;
    const int ret = val ? nx_parse_video_rate(&rate, val) : NXERROR(EINVAL);
    if (ret < 0) {
        nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\" as video rate\n",
               o->name, kr_opt_shown_value(o, val));
        return ret;
    }
    // The terms travel as 1 * num / den, so 30000/1001 is stored with exactly these two numbers.
    // The write also applies the option's range, and a zero denominator fails there.
    return kr_opt_write_number(log_obj, o, dst, 1, rate.den, rate.num);
}

int set_color_from_string(void *log_obj, const NXOption *o, const char *val, void *dst)
{
    const int ret = nx_parse_color(static_cast<uint8_t *>(dst), val, -1, log_obj);
    if (ret < 0)
        nx_log(log_obj, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\" as color\n",
               o->name, kr_opt_shown_value(o, val));
    return ret;
}

// Releases the elements of a scratch array and the array.
void free_new_elems(unsigned type, uint8_t *elems, unsigned count)
{
    // Elements that were not filled in yet must be zeroed, since all count entries are released.
    // Both users provide this, one with memset and the other with nx_calloc.
    const size_t size = kr_opt_elem_size(type);
    for (unsigned i = 0; i < count; i++)
        kr_opt_free_elem(type, elems + i * size);
    nx_free(elems);
}

// Shared body of the nx_opt_eval functions: evaluates text as the option would but writes to the
// caller's variable instead of the field. T must have the size of the field type named by Type,
// because the write goes through an untyped pointer.
template <unsigned Type, typename T>
int eval_typed(void *obj, const NXOption *o, const char *val, T *out)
{
    // The exact type comparison also turns away array options, as their type word carries the
    // array flag.
    if (!o || o->type != Type || (o->flags & NX_OPT_FLAG_READONLY) || !val || !out)
        return NXERROR(EINVAL);
    // obj serves both as the log context and as the object whose constants are searched.
    return eval_number(obj, obj, o, val, out);
}

// The value is num * intnum / den. The separate integer factor lets a 64-bit integer reach the
// field without passing through a double, which is exact only up to 2^53.
int set_number(void *obj, const char *name, double num, int den, int64_t intnum,
               int search_flags)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags, 0, &o, &target);
    if (ret < 0)
        return ret;
    // A single number cannot say which element it is meant for; arrays take nx_opt_set or
    // nx_opt_set_array instead.
    if (kr_opt_is_array(o))
        return NXERROR(EINVAL);
    return kr_opt_write_number(obj, o, static_cast<uint8_t *>(target) + o->offset, num, den,
                               intnum);
}

int set_fmt(void *obj, const char *name, int fmt, int search_flags, bool pixel)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags,
                                 pixel ? NX_OPT_TYPE_PIXEL_FMT : NX_OPT_TYPE_SAMPLE_FMT, &o,
                                 &target);
    if (ret < 0)
        return ret;
    const int last = pixel ? kLastPixFmt : kLastSampleFmt;
    // The option's range is cut to -1..last, so -1 passes when the option's minimum allows it.
    const int lo = clamp_to_int(NXMAX(o->min, -1.0));
    const int hi = clamp_to_int(NXMIN(o->max, static_cast<double>(last)));
    if (fmt < lo || fmt > hi) {
        nx_log(obj, NX_LOG_ERROR, "Value %d for parameter '%s' out of %s format range [%d - %d]\n",
               fmt, name, pixel ? "pixel" : "sample", lo, hi);
        return NXERROR(ERANGE);
    }
    store_i32(static_cast<uint8_t *>(target) + o->offset, fmt);
    return 0;
}

}  // namespace

int64_t kr_opt_trunc_i64(double d)
{
    if (std::isnan(d))
        return 0;
    // The conversion is undefined for values that do not fit, so the ends come first. In between
    // it drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (d >= kTwo63)
        return INT64_MAX;
    if (d < -kTwo63)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

NXRational kr_opt_double_to_q(double d)
{
    NXRational q = nx_d2q(d, 1 << 24);
    // A very small value such as 1e-9 rounds to zero with terms up to 16777216, but INT_MAX leaves
    // room for 1/1000000000. A very large one can end up with a zero denominator in the same way.
    // A true 0 needs no second try.
    if ((!q.num || !q.den) && d != 0)
        q = nx_d2q(d, INT_MAX);
    return q;
}

// Common end point of the numeric setters: checks the value num * intnum / den_in and converts it
// to the field's type. On an error dst is left unwritten.
int kr_opt_write_number(void *log_obj, const NXOption *o, void *dst, double num, int den_in,
                        int64_t intnum)
{
    const unsigned type = kr_opt_base_type(o);
    // A negative denominator would turn the range comparisons around.
    int64_t den = den_in;
    if (den < 0) {
        num = -num;
        // den is 64 bits wide so that negating INT_MIN does not overflow.
        den = -den;
    }

    // Flags ignore the option's minimum and maximum; any 32-bit pattern is allowed.
    if (type == NX_OPT_TYPE_FLAGS) {
        const double d = num * static_cast<double>(intnum) / static_cast<double>(den);
        // The limits admit -1 up to 4294967295. The last term detects a fraction in steps of
        // 1/256: 3 * 256 = 768 has zero low bits, while 2.5 * 256 = 640 leaves 128 and is refused.
        // A zero denominator gives infinity or NaN and fails here too.
        if (std::isnan(d) || d < -1.5 || d > 0xFFFFFFFF + 0.5 || (llrint(d * 256) & 255)) {
            nx_log(log_obj, NX_LOG_ERROR,
                   "Value %f for parameter '%s' is not a valid set of 32bit integer flags\n", d,
                   o->name);
            return NXERROR(ERANGE);
        }
        store_i32(dst, mul_wrap(intnum, round_i64(num / static_cast<double>(den))));
        return 0;
    }

    double shown;
    if (outside_range(o, num, den, intnum, &shown)) {
        nx_log(log_obj, NX_LOG_ERROR, "Value %f for parameter '%s' out of range [%g - %g]\n",
               shown, o->name, o->min, o->max);
        return NXERROR(ERANGE);
    }

    const double prod = num * static_cast<double>(intnum);
    const double dden = static_cast<double>(den);
    const double q = num / dden;
    switch (type) {
    case NX_OPT_TYPE_INT: case NX_OPT_TYPE_PIXEL_FMT: case NX_OPT_TYPE_SAMPLE_FMT:
    case NX_OPT_TYPE_BOOL: case NX_OPT_TYPE_UINT:
        // Just num / den is rounded, and intnum is multiplied in afterwards as an integer. For a
        // plain integer num and den are 1, so intnum arrives unchanged; for a plain double 2.5 the
        // stored value is 2.
        store_i32(dst, mul_wrap(intnum, round_i64(q)));
        return 0;
    case NX_OPT_TYPE_INT64: case NX_OPT_TYPE_DURATION: {
        // As a double, a maximum of INT64_MAX is 2^63, so q may equal 2^63 and still pass the
        // range check. The largest int64 is stored for it.
        const int64_t v = intnum == 1 && q == kTwo63 ? INT64_MAX : mul_wrap(intnum, round_i64(q));
        memcpy(dst, &v, sizeof(v));
        return 0;
    }
    // Values above 2^63 do not fit the signed rounding helper. They are lowered by 2^63, rounded,
    // and raised again as unsigned: for 2^63 + 4096 the helper sees 4096. The value 2^64, which is
    // UINT64_MAX rounded up to a double, becomes UINT64_MAX.
    case NX_OPT_TYPE_UINT64: {
        uint64_t v;
        if (intnum == 1 && q == kTwo64)
            v = UINT64_MAX;
        else if (q > kTwo63)
            v = static_cast<uint64_t>(intnum) *
                (static_cast<uint64_t>(round_i64(q - kTwo63)) + (UINT64_C(1) << 63));
        else
            v = static_cast<uint64_t>(intnum) * static_cast<uint64_t>(round_i64(q));
        memcpy(dst, &v, sizeof(v));
        return 0;
    }
    case NX_OPT_TYPE_FLOAT: {
        const float f = static_cast<float>(prod / dden);
        memcpy(dst, &f, sizeof(f));
        return 0;
    }
    case NX_OPT_TYPE_DOUBLE: {
        const double d = prod / dden;
        memcpy(dst, &d, sizeof(d));
        return 0;
    }
    case NX_OPT_TYPE_RATIONAL: case NX_OPT_TYPE_VIDEO_RATE: {
        NXRational r;
        int64_t whole;
        // Keeps the terms exactly when num is whole and both results fit an int: num 1, den 1001
        // and intnum 30000 store 30000/1001. Otherwise the quotient is approximated, so a plain
        // 0.5 becomes 1/2. The built-in reports an overflowing product, which also leads to the
        // approximation.
        if (num >= INT_MIN && num <= INT_MAX && num == std::trunc(num) && den <= INT_MAX &&
            !__builtin_mul_overflow(static_cast<int64_t>(num), intnum, &whole) &&
            whole >= INT_MIN && whole <= INT_MAX) {
            r.num = static_cast<int>(whole);
            r.den = static_cast<int>(den);
        } else {
            r = kr_opt_double_to_q(prod / dden);
        }
        memcpy(dst, &r, sizeof(r));
        return 0;
    }
    // Types without a numeric form, such as strings and dictionaries, end here.
    default:
        return NXERROR(EINVAL);
    }
}

// Counterpart of kr_opt_write_number: the value read is num * intnum / den. Integers come back in
// intnum and floating-point values in num, so neither loses precision; the factors not used stay
// 1.
int kr_opt_read_number(const NXOption *o, const void *dst, double *num, int *den,
                       int64_t *intnum)
{
    *num = 1;
    *den = 1;
    *intnum = 1;
    switch (kr_opt_base_type(o)) {
    case NX_OPT_TYPE_FLAGS: case NX_OPT_TYPE_UINT: {
        // Read as unsigned, so a pattern of 32 set bits gives 4294967295 and not -1.
        uint32_t v;
        memcpy(&v, dst, sizeof(v));
        *intnum = v;
        return 0;
    }
    case NX_OPT_TYPE_INT: case NX_OPT_TYPE_PIXEL_FMT: case NX_OPT_TYPE_SAMPLE_FMT:
    case NX_OPT_TYPE_BOOL: {
        int32_t v;
        memcpy(&v, dst, sizeof(v));
        *intnum = v;
        return 0;
    }
    case NX_OPT_TYPE_INT64: case NX_OPT_TYPE_DURATION: case NX_OPT_TYPE_UINT64:
        memcpy(intnum, dst, sizeof(*intnum));
        return 0;
    case NX_OPT_TYPE_FLOAT: {
        float f;
        memcpy(&f, dst, sizeof(f));
        *num = f;
        return 0;
    }
    case NX_OPT_TYPE_DOUBLE:
        memcpy(num, dst, sizeof(*num));
        return 0;
    case NX_OPT_TYPE_RATIONAL: {
        NXRational q;
        memcpy(&q, dst, sizeof(q));
        *intnum = q.num;
        *den = q.den;
        return 0;
    }
    // A named constant has no field; its value comes from the row and dst is not read.
    case NX_OPT_TYPE_CONST:
        *intnum = o->default_val.i64;
        return 0;
    default:
        return NXERROR(EINVAL);
    }
}

int kr_opt_set_binary_from_hex(const char *val, void *dst)
{
    auto **bin = static_cast<uint8_t **>(dst);
    // The byte count is an int placed directly behind the data pointer, so the option's field must
    // be laid out as this pair.
    int *lenp = reinterpret_cast<int *>(bin + 1);
    // The old data is released before the new text is checked. After an error the field is
    // therefore empty, with length 0.
    nx_freep(bin);
    *lenp = 0;
    if (!val || !*val)
        return 0;
    const size_t len = strlen(val);
    // Two digits make one byte, so an odd length is refused, and the byte count has to fit the int
    // length.
    if ((len & 1) || len / 2 > INT_MAX)
        return NXERROR(EINVAL);
    auto *data = static_cast<uint8_t *>(nx_malloc(len / 2));
    if (!data)
        return NXERROR(ENOMEM);
    // The first digit of a pair is the high half: "1fA0" gives the bytes 0x1F and 0xA0. The field
    // is set after the loop, so a bad digit just needs the scratch data freed.
    for (size_t i = 0; i < len / 2; i++) {
        const int hi = hex_value(val[2 * i]);
        const int lo = hex_value(val[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            nx_free(data);
            return NXERROR(EINVAL);
        }
        data[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *bin = data;
    *lenp = static_cast<int>(len / 2);
    return 0;
}

// Sets one value of the base type at dst, which is either a plain field or one array element. The
// range, the unit and the name for messages come from o in both cases, and target is where
// constants are looked up.
int kr_opt_set_elem_from_string(void *log_obj, void *target, const NXOption *o,
                                const char *val, void *dst)
{
    const unsigned type = kr_opt_base_type(o);
    // What null means depends on the type: a string is cleared, a size becomes 0x0, a format
    // becomes none and a duration becomes 0, the last two subject to the option's range.
    if (!val) {
        switch (type) {
        case NX_OPT_TYPE_STRING:
            nx_freep(dst);
            return 0;
        case NX_OPT_TYPE_IMAGE_SIZE:
            return set_image_size_from_string(log_obj, o, nullptr, dst);
        case NX_OPT_TYPE_PIXEL_FMT:
        case NX_OPT_TYPE_SAMPLE_FMT:
            return set_string_fmt(log_obj, o, nullptr, dst, type == NX_OPT_TYPE_PIXEL_FMT);
        case NX_OPT_TYPE_DURATION:
            return set_duration(log_obj, o, nullptr, dst);
        // For these two types null is accepted and the present value stays.
        case NX_OPT_TYPE_COLOR:
        case NX_OPT_TYPE_BOOL:
            return 0;
        default:
            return NXERROR(EINVAL);
        }
    }

    switch (type) {
    case NX_OPT_TYPE_STRING: {
        auto **s = static_cast<char **>(dst);
        // The pointer is cleared together with the free, so a failed copy leaves a null string and
        // not a dangling one.
        nx_freep(s);
        *s = nx_strdup(val);
        return *s ? 0 : NXERROR(ENOMEM);
    }
    case NX_OPT_TYPE_BINARY:
        return kr_opt_set_binary_from_hex(val, dst);
    case NX_OPT_TYPE_DICT:
        return set_dict_from_string(val, dst);
    case NX_OPT_TYPE_IMAGE_SIZE:
        return set_image_size_from_string(log_obj, o, val, dst);
    case NX_OPT_TYPE_PIXEL_FMT:
    case NX_OPT_TYPE_SAMPLE_FMT:
        return set_string_fmt(log_obj, o, val, dst, type == NX_OPT_TYPE_PIXEL_FMT);
    case NX_OPT_TYPE_VIDEO_RATE:
        return set_video_rate_from_string(log_obj, o, val, dst);
    case NX_OPT_TYPE_DURATION:
        return set_duration(log_obj, o, val, dst);
    case NX_OPT_TYPE_COLOR:
        return set_color_from_string(log_obj, o, val, dst);
    case NX_OPT_TYPE_BOOL:
        return set_bool(log_obj, o, val, dst);
    case NX_OPT_TYPE_CHLAYOUT: {
        auto *layout = static_cast<NXChannelLayout *>(dst);
        // The old layout has to be released before the parser fills the struct. After a failed
        // parse it is released again, which leaves an empty layout and not a half-built one.
        nx_channel_layout_uninit(layout);
        if (nx_channel_layout_from_string(layout, val) < 0) {
            nx_channel_layout_uninit(layout);
            nx_log(log_obj, NX_LOG_ERROR,
                   "Unable to parse \"%s\" option value \"%s\" as channel layout\n", o->name,
                   kr_opt_shown_value(o, val));
            return NXERROR(EINVAL);
        }
        return 0;
    }
    case NX_OPT_TYPE_FLAGS: case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64:
    case NX_OPT_TYPE_DOUBLE: case NX_OPT_TYPE_FLOAT: case NX_OPT_TYPE_RATIONAL:
    case NX_OPT_TYPE_UINT64: case NX_OPT_TYPE_UINT:
        return eval_number(log_obj, target, o, val, dst);
    default:
        nx_log(log_obj, NX_LOG_ERROR, "Invalid option type.\n");
        return NXERROR(EINVAL);
    }
}

// Splits the text at the separator and builds a separate array, setting each piece through
// kr_opt_set_elem_from_string. A piece that fails ends the loop with the old array untouched. Null
// or empty text means an empty array.
int kr_opt_set_array_from_string(void *log_obj, void *target, const NXOption *o,
                                 const char *val, void *dst)
{
    const NXOptionArrayDef *arr = o->default_val.arr;
    const char sep = arr && arr->sep ? arr->sep : ',';
    const unsigned type = kr_opt_base_type(o);
    const size_t size = kr_opt_elem_size(type);
    // Size 0 marks a type that cannot be an element.
    if (!size) {
        nx_log(log_obj, NX_LOG_ERROR, "Invalid option type.\n");
        return NXERROR(EINVAL);
    }

    char *buf = nullptr;
    if (val && *val) {
        // No piece is longer than the whole text, so one buffer of that size serves for all of
        // them.
        buf = static_cast<char *>(nx_malloc(strlen(val) + 1));
        if (!buf)
            return NXERROR(ENOMEM);
    }
    uint8_t *elems = nullptr;
    unsigned nb = 0;
    int ret = 0;
    while (val && *val) {
        size_t n = 0;
        while (*val && *val != sep) {
            // A backslash takes the next character literally: with the separator ',' the text
            // "a\,b,c" gives "a,b" and "c". A backslash at the very end has nothing to escape and
            // is kept.
            if (*val == '\\' && val[1])
                val++;
            buf[n++] = *val++;
        }
        buf[n] = 0;
        // Skipping the separator here means that a trailing one adds no element: "1,2," has two,
        // while "1,,2" has three with an empty one in the middle.
        if (*val == sep)
            val++;

        // A size_max of 0 sets no limit. The test comes before growing, so nb does not pass the
        // maximum.
        if (arr && arr->size_max && nb >= arr->size_max) {
            nx_log(log_obj, NX_LOG_ERROR, "Cannot assign more than %u elements to array option %s\n",
                   arr->size_max, o->name);
            ret = NXERROR(EINVAL);
            break;
        }
        auto *grown = static_cast<uint8_t *>(nx_realloc_array(elems, nb + 1, size));
        if (!grown) {
            ret = NXERROR(ENOMEM);
            break;
        }
        elems = grown;
        // The element setters release what they find at dst, so a new element must start zeroed.
        // It is counted before it is set, which lets the cleanup below cover an element that
        // failed halfway.
        memset(elems + nb * size, 0, size);
        nb++;
        ret = kr_opt_set_elem_from_string(log_obj, target, o, buf, elems + (nb - 1) * size);
        if (ret < 0)
            break;
    }
    nx_free(buf);
    if (ret < 0) {
        free_new_elems(type, elems, nb);
        return ret;
    }

    kr_opt_free_array(o, dst);
    // A size_min of 0 sets no limit. With a minimum, empty text is refused here as well, since nb
    // is then 0.
    if (arr && arr->size_min && nb < arr->size_min) {
        nx_log(log_obj, NX_LOG_ERROR, "Cannot assign fewer than %u elements to array option %s\n",
               arr->size_min, o->name);
        free_new_elems(type, elems, nb);
        return NXERROR(EINVAL);
    }
    *kr_opt_array_elems(dst) = elems;
    *kr_opt_array_count(dst) = nb;
    return 0;
}

// Text entry point for all types. Array options take the whole text as a list, others as a single
// value.
int nx_opt_set(void *obj, const char *name, const char *val, int search_flags)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags, 0, &o, &target);
    if (ret < 0)
        return ret;
    void *dst = static_cast<uint8_t *>(target) + o->offset;
    return kr_opt_is_array(o) ? kr_opt_set_array_from_string(obj, target, o, val, dst)
                              : kr_opt_set_elem_from_string(obj, target, o, val, dst);
}

int nx_opt_set_int(void *obj, const char *name, int64_t val, int search_flags)
{
    // Passed as the integer factor, so all 64 bits survive.
    return set_number(obj, name, 1, 1, val, search_flags);
}

int nx_opt_set_double(void *obj, const char *name, double val, int search_flags)
{
    return set_number(obj, name, val, 1, 1, search_flags);
}

int nx_opt_set_q(void *obj, const char *name, NXRational val, int search_flags)
{
    // A rational option keeps both terms, while an integer option rounds the quotient: 3/2 is 1.5
    // and is stored as 2.
    return set_number(obj, name, val.num, val.den, 1, search_flags);
}

int nx_opt_set_video_rate(void *obj, const char *name, NXRational val, int search_flags)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags, NX_OPT_TYPE_VIDEO_RATE, &o, &target);
    if (ret < 0)
        return ret;
    // This goes through the same check as other numbers, so a zero denominator or a rate outside
    // the option's range is refused.
    return kr_opt_write_number(obj, o, static_cast<uint8_t *>(target) + o->offset, val.num,
                               val.den, 1);
}

int nx_opt_set_bin(void *obj, const char *name, const uint8_t *val, int len, int search_flags)
{
    const NXOption *o;
    void *target;
    int ret = set_prologue(obj, name, search_flags, NX_OPT_TYPE_BINARY, &o, &target);
    if (ret < 0)
        return ret;
    // Null data is allowed together with length 0, which empties the field.
    if (len < 0 || (len && !val))
        return NXERROR(EINVAL);
    // The copy is made before the old data is freed. A failed allocation therefore keeps the old
    // contents, and val may even point into the field's present data.
    uint8_t *data = nullptr;
    if (len) {
        data = static_cast<uint8_t *>(nx_malloc(len));
        if (!data)
            return NXERROR(ENOMEM);
        memcpy(data, val, len);
    }
    auto **field = reinterpret_cast<uint8_t **>(static_cast<uint8_t *>(target) + o->offset);
    nx_free(*field);
    *field = data;
    *reinterpret_cast<int *>(field + 1) = len;
    return 0;
}

int nx_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags, NX_OPT_TYPE_IMAGE_SIZE, &o, &target);
    if (ret < 0)
        return ret;
    // Zero is allowed in either direction.
    if (w < 0 || h < 0) {
        nx_log(obj, NX_LOG_ERROR, "Invalid negative size value %dx%d for size '%s'\n", w, h,
               o->name);
        return NXERROR(EINVAL);
    }
    int *wh = reinterpret_cast<int *>(static_cast<uint8_t *>(target) + o->offset);
    wh[0] = w;
    wh[1] = h;
    return 0;
}

int nx_opt_set_pixel_fmt(void *obj, const char *name, NXPixelFormat fmt, int search_flags)
{
    return set_fmt(obj, name, fmt, search_flags, true);
}

int nx_opt_set_sample_fmt(void *obj, const char *name, NXSampleFormat fmt, int search_flags)
{
    return set_fmt(obj, name, fmt, search_flags, false);
}

int nx_opt_set_chlayout(void *obj, const char *name, const NXChannelLayout *layout,
                        int search_flags)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags, NX_OPT_TYPE_CHLAYOUT, &o, &target);
    if (ret < 0)
        return ret;
    auto *field = reinterpret_cast<NXChannelLayout *>(static_cast<uint8_t *>(target) + o->offset);
    // The field given as its own source already holds the wanted value, so nothing is copied.
    if (field == layout)
        return 0;
    return nx_channel_layout_copy(field, layout);
}

int nx_opt_set_dict_val(void *obj, const char *name, const NXDictionary *val, int search_flags)
{
    const NXOption *o;
    void *target;
    const int ret = set_prologue(obj, name, search_flags, NX_OPT_TYPE_DICT, &o, &target);
    if (ret < 0)
        return ret;
    auto **field = reinterpret_cast<NXDictionary **>(static_cast<uint8_t *>(target) + o->offset);
    // The field's own dictionary would be freed before it could be copied, so this case returns
    // early.
    if (*field == val)
        return 0;
    nx_dict_free(field);
    return nx_dict_copy(field, val, 0);
}

// Edits a run of nb_elems elements from start_elem on. Null val deletes the run,
// NX_OPT_ARRAY_REPLACE overwrites it, and otherwise the new elements are inserted before
// start_elem. val is a plain C array of val_type, converted where that differs from the option's
// base type.
int nx_opt_set_array(void *obj, const char *name, int search_flags, unsigned start_elem,
                     unsigned nb_elems, unsigned val_type, const void *val)
{
    const NXOption *o;
    void *target;
    int ret = set_prologue(obj, name, search_flags, 0, &o, &target);
    if (ret < 0)
        return ret;
    if (!kr_opt_is_array(o) || (val_type & NX_OPT_TYPE_FLAG_ARRAY))
        return NXERROR(EINVAL);

    void *field = static_cast<uint8_t *>(target) + o->offset;
    void **elems_p = kr_opt_array_elems(field);
    unsigned *count_p = kr_opt_array_count(field);
    const unsigned count = *count_p;
    const unsigned type = kr_opt_base_type(o);
    const size_t size = kr_opt_elem_size(type);
    const NXOptionArrayDef *arr = o->default_val.arr;
    // start_elem may equal the count, which appends. Knowing start_elem <= count also keeps the
    // subtractions below from wrapping.
    if (start_elem > count || !size)
        return NXERROR(EINVAL);

    unsigned new_size;
    if (!val) {
        // Written as a subtraction because start_elem + nb_elems could wrap around.
        if (nb_elems > count - start_elem)
            return NXERROR(EINVAL);
        new_size = count - nb_elems;
    } else if (search_flags & NX_OPT_ARRAY_REPLACE) {
        if (start_elem >= UINT_MAX - nb_elems)
            return NXERROR(EINVAL);
        // A replacement may run past the end and lengthen the array: 5 elements with 3 written
        // from index 4 make 7.
        new_size = NXMAX(count, start_elem + nb_elems);
    } else {
        if (nb_elems >= UINT_MAX - count)
            return NXERROR(EINVAL);
        new_size = count + nb_elems;
    }
    // Both limits are tested on the final size before anything changes; a limit of 0 is not
    // applied.
    if (arr && ((arr->size_max && arr->size_max < new_size) ||
                (arr->size_min && arr->size_min > new_size)))
        return NXERROR(EINVAL);
    if (!nb_elems)
        return 0;

    auto *elems = static_cast<uint8_t *>(*elems_p);
    // Removes the run and closes the gap. With 5 elements, start 1 and 2 to remove, elements 1 and
    // 2 are released, 3 and 4 move down to 1 and 2, and the count becomes 3.
    if (!val) {
        for (unsigned i = start_elem; i < start_elem + nb_elems; i++)
            kr_opt_free_elem(type, elems + i * size);
        if (new_size) {
            memmove(elems + start_elem * size, elems + (start_elem + nb_elems) * size,
                    (count - start_elem - nb_elems) * size);
            *count_p = new_size;
            // A failed shrink keeps the larger block, which is still valid.
            void *shrunk = nx_realloc_array(elems, new_size, size);
            if (!shrunk)
                return NXERROR(ENOMEM);
            *elems_p = shrunk;
        } else {
            // An empty array is a null pointer with count 0, so the block is freed rather than
            // resized to zero bytes.
            nx_freep(elems_p);
            *count_p = 0;
        }
        return 0;
    }

    // The new elements are built apart from the field, so a value that fails conversion leaves the
    // array as it was. The zeroed memory lets the cleanup run over elements not reached yet.
    auto *fresh = static_cast<uint8_t *>(nx_calloc(nb_elems, size));
    if (!fresh)
        return NXERROR(ENOMEM);
    // The step through the caller's array follows the type given, not the option's: for strings it
    // is the size of a char pointer.
    const size_t val_size = kr_opt_elem_size(val_type);
    for (unsigned i = 0; i < nb_elems; i++) {
        void *dst = fresh + i * size;
        const void *src = static_cast<const uint8_t *>(val) + i * val_size;
        // Equal types are copied deeply, which applies no range, so numeric values are checked
        // afterwards. Flags are exempt since their range is not used. Types that
        // kr_opt_read_number cannot read, such as strings, skip the check and keep the result of
        // the copy.
        if (val_type == type) {
            ret = kr_opt_copy_elem(obj, type, dst, src);
            double num;
            int den;
            int64_t intnum;
            if (ret >= 0 && type != NX_OPT_TYPE_FLAGS &&
                kr_opt_read_number(o, dst, &num, &den, &intnum) >= 0) {
                double shown;
                if (outside_range(o, num, den, intnum, &shown)) {
                    nx_log(obj, NX_LOG_ERROR,
                           "Cannot set array element %u for parameter '%s': value %f out of "
                           "range [%g - %g]\n",
                           start_elem + i, o->name, shown, o->min, o->max);
                    ret = NXERROR(ERANGE);
                }
            }
        } else {
            switch (val_type) {
            case NX_OPT_TYPE_STRING:
                // The string is the text of one element and is not split at the separator.
                ret = kr_opt_set_elem_from_string(obj, target, o,
                                                  *static_cast<const char *const *>(src), dst);
                break;
            case NX_OPT_TYPE_INT: {
                int v;
                memcpy(&v, src, sizeof(v));
                ret = kr_opt_write_number(obj, o, dst, 1, 1, v);
                break;
            }
            case NX_OPT_TYPE_INT64: {
                int64_t v;
                memcpy(&v, src, sizeof(v));
                ret = kr_opt_write_number(obj, o, dst, 1, 1, v);
                break;
            }
            case NX_OPT_TYPE_FLOAT: {
                float v;
                memcpy(&v, src, sizeof(v));
                ret = kr_opt_write_number(obj, o, dst, v, 1, 1);
                break;
            }
            case NX_OPT_TYPE_DOUBLE: {
                double v;
                memcpy(&v, src, sizeof(v));
                ret = kr_opt_write_number(obj, o, dst, v, 1, 1);
                break;
            }
            case NX_OPT_TYPE_RATIONAL: {
                NXRational v;
                memcpy(&v, src, sizeof(v));
                // The numerator goes in as the integer factor, so a rational element keeps its
                // terms.
                ret = kr_opt_write_number(obj, o, dst, 1, v.den, v.num);
                break;
            }
            default:
                ret = NXERROR(ENOSYS);
                break;
            }
        }
        if (ret < 0) {
            free_new_elems(type, fresh, nb_elems);
            return ret;
        }
    }

    // The run covers the whole new array, either by full replacement or by insertion into an empty
    // one, so the new block is taken over as it is.
    if (start_elem == 0 && nb_elems == new_size) {
        kr_opt_free_array(o, field);
        *elems_p = fresh;
        *count_p = nb_elems;
        return 0;
    }
    // On success elems may be stale and just grown may be used. Nothing after this point can fail,
    // so the pointer and the count are always updated together. On failure the old block is still
    // the field's.
    auto *grown = static_cast<uint8_t *>(nx_realloc_array(elems, new_size, size));
    if (!grown) {
        free_new_elems(type, fresh, nb_elems);
        return NXERROR(ENOMEM);
    }
    if (search_flags & NX_OPT_ARRAY_REPLACE) {
        // Stops at the old count, because slots beyond it are uninitialized. With 5 elements and 3
        // written from index 4, just element 4 is released.
        const unsigned end = NXMIN(start_elem + nb_elems, count);
        for (unsigned i = start_elem; i < end; i++)
            kr_opt_free_elem(type, grown + i * size);
    } else {
        // Opens a gap for the insertion: with 3 elements, start 1 and 2 new ones, elements 1 and 2
        // move to 3 and 4. The regions can overlap, hence memmove.
        memmove(grown + (start_elem + nb_elems) * size, grown + start_elem * size,
                (count - start_elem) * size);
    }
    // The bytes are moved together with whatever the elements own, such as strings. Just the
    // scratch block is freed afterwards; releasing its elements would destroy the values now in
    // the array.
    memcpy(grown + start_elem * size, fresh, nb_elems * size);
    nx_free(fresh);
    *elems_p = grown;
    *count_p = new_size;
    return 0;
}

void nx_opt_set_defaults(void *obj)
{
    // With mask 0 and flags 0 the selection test holds for all options, so just the read-only ones
    // are skipped.
    nx_opt_set_defaults2(obj, 0, 0);
}

// Handles the options whose flags, limited to mask, equal flags. Old strings, dictionaries and
// other owned values are released first, so the object must be zeroed or validly filled before the
// call. Results of the setters are not passed on; the function returns nothing.
void nx_opt_set_defaults2(void *s, int mask, int flags)
{
    const NXOption *o = nullptr;
    while ((o = nx_opt_next(s, o))) {
        if ((o->flags & mask) != flags || (o->flags & NX_OPT_FLAG_READONLY))
            continue;
        void *dst = static_cast<uint8_t *>(s) + o->offset;

        if (kr_opt_is_array(o)) {
            const NXOptionArrayDef *arr = o->default_val.arr;
            if (!arr)
                continue;
            const char sep = arr->sep ? arr->sep : ',';
            // A backslash is the escape character of the list syntax, and a letter or digit would
            // cut values apart, so neither can be a separator.
            nx_assert0(sep != '\\' && !(sep >= 'a' && sep <= 'z') &&
                       !(sep >= 'A' && sep <= 'Z') && !(sep >= '0' && sep <= '9'));
            // Without a default text the array field is left as it is.
            if (arr->def)
                kr_opt_set_array_from_string(s, s, o, arr->def, dst);
            continue;
        }

        switch (o->type) {
        // A named constant has no field to fill.
        case NX_OPT_TYPE_CONST:
            break;
        case NX_OPT_TYPE_FLAGS: case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64:
        case NX_OPT_TYPE_UINT64: case NX_OPT_TYPE_DURATION: case NX_OPT_TYPE_PIXEL_FMT:
        case NX_OPT_TYPE_SAMPLE_FMT: case NX_OPT_TYPE_BOOL: case NX_OPT_TYPE_UINT:
            // Defaults pass the same range check as other values; one outside the range is logged
            // and not stored.
            kr_opt_write_number(s, o, dst, 1, 1, o->default_val.i64);
            break;
        case NX_OPT_TYPE_DOUBLE: case NX_OPT_TYPE_FLOAT:
            // A NaN default means "not set" and lies in no range.
            if (std::isnan(o->default_val.dbl)) {
                if (o->type == NX_OPT_TYPE_DOUBLE)
                    *static_cast<double *>(dst) = o->default_val.dbl;
                else
                    *static_cast<float *>(dst) = static_cast<float>(o->default_val.dbl);
                break;
            }
            kr_opt_write_number(s, o, dst, o->default_val.dbl, 1, 1);
            break;
        case NX_OPT_TYPE_RATIONAL: {
            // The double default is turned into a rational first, so the write can keep its terms:
            // 0.5 arrives as 1/2.
            const NXRational q = nx_d2q(o->default_val.dbl, INT_MAX);
            kr_opt_write_number(s, o, dst, 1, q.den, q.num);
            break;
        }
        case NX_OPT_TYPE_STRING: {
            auto **str = static_cast<char **>(dst);
            nx_freep(str);
            if (o->default_val.str)
                *str = nx_strdup(o->default_val.str);
            break;
        }
        case NX_OPT_TYPE_BINARY:
            // A null default empties the field.
            kr_opt_set_binary_from_hex(o->default_val.str, dst);
            break;
        case NX_OPT_TYPE_DICT:
            if (o->default_val.str)
                set_dict_from_string(o->default_val.str, dst);
            else
                nx_dict_free(static_cast<NXDictionary **>(dst));
            break;
        case NX_OPT_TYPE_IMAGE_SIZE:
            set_image_size_from_string(s, o, o->default_val.str, dst);
            break;
        case NX_OPT_TYPE_VIDEO_RATE:
            set_video_rate_from_string(s, o, o->default_val.str, dst);
            break;
        case NX_OPT_TYPE_COLOR:
            // A colour without a default text keeps its present bytes.
            if (o->default_val.str)
                set_color_from_string(s, o, o->default_val.str, dst);
            break;
        case NX_OPT_TYPE_CHLAYOUT: {
            auto *layout = static_cast<NXChannelLayout *>(dst);
            nx_channel_layout_uninit(layout);
            if (o->default_val.str && nx_channel_layout_from_string(layout, o->default_val.str) < 0)
                nx_channel_layout_uninit(layout);
            break;
        }
        default:
            nx_log(s, NX_LOG_DEBUG, "NXOption type %d of option %s not implemented yet\n",
                   static_cast<int>(o->type), o->name);
            break;
        }
    }
}

int nx_opt_eval_flags(void *obj, const NXOption *o, const char *val, int *flags_out)
{
    // Text that starts with a sign changes the value already in *flags_out, so the caller must
    // initialize it. Text without one replaces the value.
    return eval_typed<NX_OPT_TYPE_FLAGS>(obj, o, val, flags_out);
}

int nx_opt_eval_int(void *obj, const NXOption *o, const char *val, int *int_out)
{
    return eval_typed<NX_OPT_TYPE_INT>(obj, o, val, int_out);
}

int nx_opt_eval_uint(void *obj, const NXOption *o, const char *val, unsigned *uint_out)
{
    return eval_typed<NX_OPT_TYPE_UINT>(obj, o, val, uint_out);
}

int nx_opt_eval_int64(void *obj, const NXOption *o, const char *val, int64_t *int64_out)
{
    return eval_typed<NX_OPT_TYPE_INT64>(obj, o, val, int64_out);
}

int nx_opt_eval_float(void *obj, const NXOption *o, const char *val, float *float_out)
{
    return eval_typed<NX_OPT_TYPE_FLOAT>(obj, o, val, float_out);
}

int nx_opt_eval_double(void *obj, const NXOption *o, const char *val, double *double_out)
{
    return eval_typed<NX_OPT_TYPE_DOUBLE>(obj, o, val, double_out);
}

int nx_opt_eval_q(void *obj, const NXOption *o, const char *val, NXRational *q_out)
{
    // Accepts a pair such as "16:9", which keeps its terms, as well as an expression, which is
    // approximated.
    return eval_typed<NX_OPT_TYPE_RATIONAL>(obj, o, val, q_out);
}
