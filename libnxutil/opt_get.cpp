// Reading option fields: as text, as numbers, as typed values and element
// by element for arrays.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/opt_internal.h"
#include "libnxutil/pixdesc.h"

namespace {

// Size of the stack buffer that scalar values are formatted into. Text must leave room for the
// terminator, so 127 characters fit and 128 do not.
constexpr size_t kTextBuf = 128;

// Resolves a name to its row and to the address of its storage. The lookup may land on a child
// object, so the offset is applied to the target it reports and not to obj. Both outputs stay
// untouched on failure.
int find_option(void *obj, const char *name, int search_flags, const NXOption **po,
                void **field)
{
    void *target = nullptr;
    const NXOption *o = nx_opt_find2(obj, name, nullptr, 0, search_flags, &target);
    // A row can be found without an object behind it, as a search on a fake object allows. There
    // is no field to point into then, so it counts as not found.
    if (!o || !target)
        return NXERROR_OPTION_NOT_FOUND;
    *po = o;
    *field = static_cast<uint8_t *>(target) + o->offset;
    return 0;
}

// Value of a numeric option in three parts; arrays and non-numeric types
// give -22.
int get_number(void *obj, const char *name, int search_flags, double *num, int *den,
               int64_t *intnum)
{
    const NXOption *o;
    void *field;
    const int ret = find_option(obj, name, search_flags, &o, &field);
    if (ret < 0)
        return ret;
    // An array field holds a pointer and a count, which must not be read as a scalar.
    if (kr_opt_is_array(o))
        return NXERROR(EINVAL);
    return kr_opt_read_number(o, field, num, den, intnum);
}

// Turns the three parts, meaning num * intnum / den, into an integer.
int64_t to_int(double num, int den, int64_t intnum)
{
    // Equal factors cancel out, so intnum is returned without passing through double. An int64
    // above 2^53 would lose low bits there: 9007199254740993 would come back as 9007199254740992.
    if (num == den)
        return intnum;
    return kr_opt_trunc_i64(num * static_cast<double>(intnum) / den);
}

// Same three parts as a rational. When num is 1.0 and intnum fits an int, the fraction is kept
// exactly and unreduced: intnum 30000 with den 1001 gives 30000/1001. Other values are computed as
// a double and then approximated.
NXRational to_q(double num, int den, int64_t intnum)
{
    if (num == 1.0 && intnum >= INT_MIN && intnum <= INT_MAX)
        return NXRational{static_cast<int>(intnum), den};
    return kr_opt_double_to_q(num * static_cast<double>(intnum) / den);
}

// Hands out the text formatted into buf (len as snprintf returned it).
int dup_buffer_text(const char *buf, int len, char **out)
{
    // snprintf returns the length the full text would have had, so a length of kTextBuf or more
    // means buf was cut off. Failing is preferred to handing out a shortened value. A double of
    // 1e200 printed with %f takes 208 characters and ends up here.
    if (len < 0 || static_cast<size_t>(len) >= kTextBuf)
        return NXERROR(EINVAL);
    *out = nx_strdup(buf);
    return *out ? 0 : NXERROR(ENOMEM);
}

// Lookup for the typed getters, which need the field to have exactly the given type. The whole
// type word is compared, so an array of that type is refused too. On a mismatch *po and *field are
// already set, but the callers return before using them.
int require_type(void *obj, const char *name, int search_flags, unsigned type,
                 const NXOption **po, void **field)
{
    const int ret = find_option(obj, name, search_flags, po, field);
    if (ret < 0)
        return ret;
    if ((*po)->type == type)
        return 0;
    // Only the types listed here log a message; a mismatch for another type, such as a dictionary,
    // fails with the error code alone.
    switch (type) {
    case NX_OPT_TYPE_IMAGE_SIZE:
        nx_log(obj, NX_LOG_ERROR, "The value for option '%s' is not a image size.\n", name);
        break;
    case NX_OPT_TYPE_PIXEL_FMT:
    case NX_OPT_TYPE_SAMPLE_FMT:
        nx_log(obj, NX_LOG_ERROR, "The value for option '%s' is not a %s format.\n", name,
               type == NX_OPT_TYPE_PIXEL_FMT ? "pixel" : "sample");
        break;
    case NX_OPT_TYPE_CHLAYOUT:
        nx_log(obj, NX_LOG_ERROR, "The value for option '%s' is not a channel layout.\n", name);
        break;
    default:
        break;
    }
    return NXERROR(EINVAL);
}

}  // namespace

// Writes a microsecond count as [-][H:]MM:SS.frac using only the units it needs, then trims the
// fraction. 90500000 becomes "1:30.500000" and then "1:30.5"; 3661000000 becomes "1:01:01". A size
// of 0 leaves buf untouched.
void kr_format_duration(char *buf, size_t size, int64_t d)
{
    if (!size)
        return;
    buf[0] = 0;
    size_t off = 0;
    // INT64_MIN has no positive counterpart, so negating it would overflow. It keeps its sign and
    // is printed by name below.
    if (d < 0 && d != INT64_MIN) {
        if (size > 1) {
            buf[0] = '-';
            buf[1] = 0;
            off = 1;
        }
        d = -d;
    }
    char *p = buf + off;
    const size_t room = size - off;
    // The extreme values are written as words and return early, before the trimming of digits.
    // Since the sign is already in buf, -INT64_MAX comes out as "-INT64_MAX".
    if (d == INT64_MAX) {
        snprintf(p, room, "INT64_MAX");
        return;
    }
    if (d == INT64_MIN) {
        snprintf(p, room, "INT64_MIN");
        return;
    }
    // The comparisons are strict, so a value exactly on a boundary stays in the smaller unit: one
    // hour prints as "60:00" and one minute as "60".
    if (d > INT64_C(3600000000))
        snprintf(p, room, "%" PRId64 ":%02d:%02d.%06d", d / INT64_C(3600000000),
                 static_cast<int>(d / 60000000 % 60), static_cast<int>(d / 1000000 % 60),
                 static_cast<int>(d % 1000000));
    else if (d > 60000000)
        snprintf(p, room, "%d:%02d.%06d", static_cast<int>(d / 60000000),
                 static_cast<int>(d / 1000000 % 60), static_cast<int>(d % 1000000));
    else
        snprintf(p, room, "%d.%06d", static_cast<int>(d / 1000000),
                 static_cast<int>(d % 1000000));

    size_t len = strlen(buf);
    // The six-digit fraction puts a dot before the zeros being removed, and the loop stops at it.
    // "10:00.000000" therefore shrinks to "10:00." and not to "1"; the dot goes in the next step.
    while (len && buf[len - 1] == '0')
        buf[--len] = 0;
    if (len && buf[len - 1] == '.')
        buf[--len] = 0;
}

// Formats one value of the row's base type, so it serves both scalar fields and single array
// elements. Short values go through buf and are duplicated at the end; strings, binary data and
// dictionaries have no fixed length and return from their own case. The caller frees *out, which
// can be null on success only with NX_OPT_ALLOW_NULL.
int kr_opt_elem_to_string(const NXOption *o, const void *dst, int search_flags, char **out)
{
    const bool allow_null = search_flags & NX_OPT_ALLOW_NULL;
    char buf[kTextBuf];
    int len;
    *out = nullptr;

    switch (kr_opt_base_type(o)) {
    case NX_OPT_TYPE_FLAGS: {
        uint32_t v;
        // Values are read with memcpy into a local of the field's type, so the access does not
        // depend on the type or alignment of dst.
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "0x%08X", v);
        break;
    }
    case NX_OPT_TYPE_INT: {
        int v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%d", v);
        break;
    }
    case NX_OPT_TYPE_INT64: {
        int64_t v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%" PRId64, v);
        break;
    }
    case NX_OPT_TYPE_UINT: {
        unsigned v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%u", v);
        break;
    }
    case NX_OPT_TYPE_UINT64: {
        uint64_t v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%" PRIu64, v);
        break;
    }
    case NX_OPT_TYPE_DOUBLE: {
        double v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%f", v);
        break;
    }
    case NX_OPT_TYPE_FLOAT: {
        float v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%f", static_cast<double>(v));
        break;
    }
    case NX_OPT_TYPE_RATIONAL:
    case NX_OPT_TYPE_VIDEO_RATE: {
        NXRational q;
        memcpy(&q, dst, sizeof(q));
        len = snprintf(buf, sizeof(buf), "%d/%d", q.num, q.den);
        break;
    }
    case NX_OPT_TYPE_CONST:
        // A constant's value lives in its row, so dst is not read at all.
        len = snprintf(buf, sizeof(buf), "%" PRId64, o->default_val.i64);
        break;
    case NX_OPT_TYPE_STRING: {
        const char *s = *static_cast<char *const *>(dst);
        // With NX_OPT_ALLOW_NULL an unset string stays distinguishable from an empty one; without
        // it both come back as "".
        if (!s && allow_null)
            return 0;
        *out = nx_strdup(s ? s : "");
        return *out ? 0 : NXERROR(ENOMEM);
    }
    case NX_OPT_TYPE_BINARY: {
        const uint8_t *data = *static_cast<uint8_t *const *>(dst);
        // The byte count is stored directly after the data pointer, so stepping one pointer
        // forward reaches it.
        const int size = *reinterpret_cast<const int *>(static_cast<uint8_t *const *>(dst) + 1);
        if (!data && allow_null)
            return 0;
        // Each byte becomes two hex digits, so larger sizes would overflow the int index 2 * i
        // used below.
        if (size > INT_MAX / 2)
            return NXERROR(EINVAL);
        // Null data or a size that is not positive yields an empty string. Otherwise the bytes
        // 0x0A 0xFF become "0AFF".
        const int n = data && size > 0 ? size : 0;
        char *s = static_cast<char *>(nx_malloc(2 * static_cast<size_t>(n) + 1));
        if (!s)
            return NXERROR(ENOMEM);
        static const char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < n; i++) {
            s[2 * i] = kHex[data[i] >> 4];
            s[2 * i + 1] = kHex[data[i] & 15];
        }
        s[2 * n] = 0;
        *out = s;
        return 0;
    }
    case NX_OPT_TYPE_DICT: {
        const NXDictionary *d = *static_cast<NXDictionary *const *>(dst);
        if (!d && allow_null)
            return 0;
        return nx_dict_get_string(d, out, '=', ':');
    }
    case NX_OPT_TYPE_IMAGE_SIZE: {
        int wh[2];
        memcpy(wh, dst, sizeof(wh));
        len = snprintf(buf, sizeof(buf), "%dx%d", wh[0], wh[1]);
        break;
    }
    case NX_OPT_TYPE_PIXEL_FMT: {
        int v;
        memcpy(&v, dst, sizeof(v));
        const char *name = nx_get_pix_fmt_name(static_cast<NXPixelFormat>(v));
        len = snprintf(buf, sizeof(buf), "%s", name ? name : "none");
        break;
    }
    case NX_OPT_TYPE_SAMPLE_FMT: {
        int v;
        memcpy(&v, dst, sizeof(v));
        const char *name = nx_get_sample_fmt_name(static_cast<NXSampleFormat>(v));
        len = snprintf(buf, sizeof(buf), "%s", name ? name : "none");
        break;
    }
    case NX_OPT_TYPE_DURATION: {
        int64_t v;
        memcpy(&v, dst, sizeof(v));
        kr_format_duration(buf, sizeof(buf), v);
        len = static_cast<int>(strlen(buf));
        break;
    }
    case NX_OPT_TYPE_COLOR: {
        const auto *c = static_cast<const uint8_t *>(dst);
        // The four bytes are printed in storage order, so ff 80 00 ff gives 0xff8000ff.
        len = snprintf(buf, sizeof(buf), "0x%02x%02x%02x%02x", c[0], c[1], c[2], c[3]);
        break;
    }
    case NX_OPT_TYPE_BOOL: {
        int v;
        memcpy(&v, dst, sizeof(v));
        // Any negative value reads as "auto" and any positive one as "true".
        len = snprintf(buf, sizeof(buf), "%s", v < 0 ? "auto" : v ? "true" : "false");
        break;
    }
    case NX_OPT_TYPE_CHLAYOUT: {
        const int ret = nx_channel_layout_describe(static_cast<const NXChannelLayout *>(dst),
                                                   buf, sizeof(buf));
        if (ret < 0)
            return ret;
        // The returned size counts the terminator, while dup_buffer_text expects a length without
        // it.
        len = ret - 1;
        break;
    }
    default:
        return NXERROR(EINVAL);
    }
    return dup_buffer_text(buf, len, out);
}

// Joins the elements with the row's separator, escaping so that the text can be split again. With
// ',' the strings "a,b" and "c" become "a\,b,c". An empty array succeeds with *out null, which
// keeps it apart from an array holding one empty string.
int kr_opt_array_to_string(const NXOption *o, const void *field, char **out)
{
    const NXOptionArrayDef *arr = o->default_val.arr;
    const char sep = arr && arr->sep ? arr->sep : ',';
    const unsigned type = kr_opt_base_type(o);
    const size_t size = kr_opt_elem_size(type);
    // The accessors take a non-const pointer, hence the casts; the field is only read here.
    const auto *elems = static_cast<const uint8_t *>(*kr_opt_array_elems(const_cast<void *>(field)));
    const unsigned count = *kr_opt_array_count(const_cast<void *>(field));
    *out = nullptr;
    if (!count)
        return 0;

    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    for (unsigned i = 0; i < count; i++) {
        char *text;
        // Search flags are passed as 0 so that null elements arrive as "" and the loop over text
        // never meets a null pointer.
        const int ret = kr_opt_elem_to_string(o, elems + i * size, 0, &text);
        if (ret < 0) {
            nx_bprint_finalize(&bp, nullptr);
            return ret;
        }
        if (i)
            nx_bprint_chars(&bp, sep, 1);
        for (const char *p = text; *p; p++) {
            // The backslash is escaped as well, since otherwise one inside an element would read
            // as escaping the character after it.
            if (*p == sep || *p == '\\')
                nx_bprint_chars(&bp, '\\', 1);
            nx_bprint_chars(&bp, *p, 1);
        }
        nx_free(text);
    }
    // Appending reports no error on its own, so running out of memory is checked once here, before
    // the text is handed out.
    if (!nx_bprint_is_complete(&bp)) {
        nx_bprint_finalize(&bp, nullptr);
        return NXERROR(ENOMEM);
    }
    return nx_bprint_finalize(&bp, out);
}

// Returns the value as newly allocated text that the caller frees. *out_val is cleared first, so
// it is null when the lookup fails.
int nx_opt_get(void *obj, const char *name, int search_flags, char **out_val)
{
    *out_val = nullptr;
    const NXOption *o;
    void *field;
    int ret = find_option(obj, name, search_flags, &o, &field);
    if (ret < 0)
        return ret;
    // The class pointer occupies offset 0, so no real field can be there. Constants are exempt
    // because their value comes from the row.
    if (o->offset <= 0 && o->type != NX_OPT_TYPE_CONST)
        return NXERROR_OPTION_NOT_FOUND;
    if (o->flags & NX_OPT_FLAG_DEPRECATED)
        nx_log(obj, NX_LOG_WARNING, "The \"%s\" option is deprecated: %s\n", name,
               o->help ? o->help : "");

    if (kr_opt_is_array(o)) {
        ret = kr_opt_array_to_string(o, field, out_val);
        if (ret < 0)
            return ret;
        // An empty array arrives as null; callers that did not ask for nulls get "" instead,
        // matching how unset strings are treated.
        if (!*out_val && !(search_flags & NX_OPT_ALLOW_NULL)) {
            *out_val = nx_strdup("");
            if (!*out_val)
                return NXERROR(ENOMEM);
        }
        return 0;
    }
    return kr_opt_elem_to_string(o, field, search_flags, out_val);
}

int nx_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val)
{
    double num;
    int den;
    int64_t intnum;
    const int ret = get_number(obj, name, search_flags, &num, &den, &intnum);
    if (ret < 0)
        return ret;
    *out_val = to_int(num, den, intnum);
    return 0;
}

// Integers beyond 2^53 can be rounded here; nx_opt_get_int returns them exactly when num equals
// den.
int nx_opt_get_double(void *obj, const char *name, int search_flags, double *out_val)
{
    double num;
    int den;
    int64_t intnum;
    const int ret = get_number(obj, name, search_flags, &num, &den, &intnum);
    if (ret < 0)
        return ret;
    *out_val = num * static_cast<double>(intnum) / den;
    return 0;
}

int nx_opt_get_q(void *obj, const char *name, int search_flags, NXRational *out_val)
{
    double num;
    int den;
    int64_t intnum;
    const int ret = get_number(obj, name, search_flags, &num, &den, &intnum);
    if (ret < 0)
        return ret;
    *out_val = to_q(num, den, intnum);
    return 0;
}

int nx_opt_get_video_rate(void *obj, const char *name, int search_flags, NXRational *out_val)
{
    // No type check is made, so any numeric scalar option is accepted, unlike in the getters for
    // formats and sizes.
    return nx_opt_get_q(obj, name, search_flags, out_val);
}

// Either output pointer may be null when only one dimension is wanted.
int nx_opt_get_image_size(void *obj, const char *name, int search_flags, int *w_out,
                          int *h_out)
{
    const NXOption *o;
    void *field;
    const int ret = require_type(obj, name, search_flags, NX_OPT_TYPE_IMAGE_SIZE, &o, &field);
    if (ret < 0)
        return ret;
    const int *wh = static_cast<const int *>(field);
    if (w_out)
        *w_out = wh[0];
    if (h_out)
        *h_out = wh[1];
    return 0;
}

int nx_opt_get_pixel_fmt(void *obj, const char *name, int search_flags, NXPixelFormat *out_fmt)
{
    const NXOption *o;
    void *field;
    const int ret = require_type(obj, name, search_flags, NX_OPT_TYPE_PIXEL_FMT, &o, &field);
    if (ret < 0)
        return ret;
    int v;
    memcpy(&v, field, sizeof(v));
    *out_fmt = static_cast<NXPixelFormat>(v);
    return 0;
}

int nx_opt_get_sample_fmt(void *obj, const char *name, int search_flags,
                          NXSampleFormat *out_fmt)
{
    const NXOption *o;
    void *field;
    const int ret = require_type(obj, name, search_flags, NX_OPT_TYPE_SAMPLE_FMT, &o, &field);
    if (ret < 0)
        return ret;
    int v;
    memcpy(&v, field, sizeof(v));
    *out_fmt = static_cast<NXSampleFormat>(v);
    return 0;
}

int nx_opt_get_chlayout(void *obj, const char *name, int search_flags, NXChannelLayout *layout)
{
    const NXOption *o;
    void *field;
    const int ret = require_type(obj, name, search_flags, NX_OPT_TYPE_CHLAYOUT, &o, &field);
    if (ret < 0)
        return ret;
    // The caller may pass the option's own field as the destination, in which case there is
    // nothing to copy.
    if (layout == field)
        return 0;
    return nx_channel_layout_copy(layout, static_cast<const NXChannelLayout *>(field));
}

int nx_opt_get_dict_val(void *obj, const char *name, int search_flags, NXDictionary **out_val)
{
    const NXOption *o;
    void *field;
    const int ret = require_type(obj, name, search_flags, NX_OPT_TYPE_DICT, &o, &field);
    if (ret < 0)
        return ret;
    return nx_dict_copy(out_val, *static_cast<NXDictionary **>(field), 0);
}

int nx_opt_get_array_size(void *obj, const char *name, int search_flags, unsigned *out_val)
{
    const NXOption *o;
    void *field;
    const int ret = find_option(obj, name, search_flags, &o, &field);
    if (ret < 0)
        return ret;
    if (!kr_opt_is_array(o))
        return NXERROR(EINVAL);
    *out_val = *kr_opt_array_count(field);
    return 0;
}

// Copies or converts a run of elements into out_val, an array of nb_elems values of out_type
// supplied by the caller. Same-type elements are copied, any type can become strings, and numeric
// ones can become int64, double or rational. Other conversions give ENOSYS.
int nx_opt_get_array(void *obj, const char *name, int search_flags, unsigned start_elem,
                     unsigned nb_elems, unsigned out_type, void *out_val)
{
    const NXOption *o;
    void *field;
    int ret = find_option(obj, name, search_flags, &o, &field);
    if (ret < 0)
        return ret;
    if (!kr_opt_is_array(o) || (out_type & NX_OPT_TYPE_FLAG_ARRAY))
        return NXERROR(EINVAL);

    const unsigned count = *kr_opt_array_count(field);
    // Subtracting avoids the wraparound that start_elem + nb_elems could suffer. With 5 elements
    // and start 3, a count of 2 passes and 3 fails. A start equal to the count is refused even for
    // zero elements, so an empty array always fails here.
    if (start_elem >= count || nb_elems > count - start_elem)
        return NXERROR(EINVAL);

    const unsigned type = kr_opt_base_type(o);
    const size_t elem_size = kr_opt_elem_size(type);
    const size_t out_size = kr_opt_elem_size(out_type);
    const auto *elems = static_cast<const uint8_t *>(*kr_opt_array_elems(field));
    unsigned done = 0;
    for (; done < nb_elems; done++) {
        const void *src = elems + (start_elem + done) * elem_size;
        void *dst = static_cast<uint8_t *>(out_val) + done * out_size;
        double num;
        int den;
        int64_t intnum;
        if (out_type == type) {
            // The caller's memory may hold garbage. Zeroing the entry gives the copy, and the
            // cleanup after a failed copy, a defined starting state.
            memset(dst, 0, out_size);
            ret = kr_opt_copy_elem(obj, type, dst, src);
        } else if (out_type == NX_OPT_TYPE_STRING) {
            char *text;
            ret = kr_opt_elem_to_string(o, src, search_flags, &text);
            if (ret >= 0)
                memcpy(dst, &text, sizeof(text));
        } else if (out_type == NX_OPT_TYPE_INT64 || out_type == NX_OPT_TYPE_DOUBLE ||
                   out_type == NX_OPT_TYPE_RATIONAL) {
            // Goes through the same three parts as the scalar getters, so an element converts
            // exactly as a single field would.
            ret = kr_opt_read_number(o, src, &num, &den, &intnum);
            if (ret >= 0) {
                if (out_type == NX_OPT_TYPE_INT64) {
                    const int64_t v = to_int(num, den, intnum);
                    memcpy(dst, &v, sizeof(v));
                } else if (out_type == NX_OPT_TYPE_DOUBLE) {
                    const double v = num * static_cast<double>(intnum) / den;
                    memcpy(dst, &v, sizeof(v));
                } else {
                    const NXRational v = to_q(num, den, intnum);
                    memcpy(dst, &v, sizeof(v));
                }
            }
        } else {
            ret = NXERROR(ENOSYS);
        }
        if (ret < 0)
            break;
    }
    if (ret < 0) {
        // The failing entry may hold a partial value of its own.
        const unsigned written = out_type == type ? done + 1 : done;
        // A failure at index 2 frees entries 0 to 2 for same-type copies, but only 0 and 1 for
        // conversions, which write their entry only after succeeding. The caller is left owning
        // nothing.
        for (unsigned i = 0; i < written; i++)
            kr_opt_free_elem(out_type, static_cast<uint8_t *>(out_val) + i * out_size);
        return ret;
    }
    return 0;
}

// Tests a named constant against a flags field, where the shared unit ties the two together. The
// result is the masked bits and not 0 or 1: a field of 6 tested with a constant of 4 returns 4.
// Failed lookups return 0, the same as a flag that is not set.
int nx_opt_flag_is_set(void *obj, const char *field_name, const char *flag_name)
{
    const NXOption *field = nx_opt_find(obj, field_name, nullptr, 0, 0);
    if (!field || !field->unit)
        return 0;
    const NXOption *flag = nx_opt_find(obj, flag_name, field->unit, 0, 0);
    int64_t res;
    if (!flag || flag->type != NX_OPT_TYPE_CONST || nx_opt_get_int(obj, field_name, 0, &res) < 0)
        return 0;
    // A constant with several bits matches if any of them is set: 6 & 3 gives 2.
    return static_cast<int>(res & flag->default_val.i64);
}
