/*
 * Builds text in a buffer that starts inside the structure and moves to the heap when more room is
 * needed, up to a size limit. The appending functions measure the room, call grow until the text
 * fits or growing fails, write what fits, and let advance update length and terminator. The length
 * keeps counting past the size when text is cut off, which is how truncation shows. Initialisation
 * must come first; finalizing hands over or releases the storage.
 */
#include "libnxutil/bprint.h"

#include <cstdio>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// Kept below the 32-bit maximum so that len + 1 cannot wrap to zero.
constexpr unsigned kLenMax = UINT32_MAX - 5;

bool is_internal(const NXBPrint *buf) { return buf->str == buf->reserved_internal_buffer; }

// Includes the terminator's byte: size 100 and len 90 leave 10, enough for 9 characters. Taking
// the minimum gives 0 instead of wrapping once len has passed size.
unsigned room(const NXBPrint *buf) { return buf->size - NXMIN(buf->len, buf->size); }

int grow(NXBPrint *buf, unsigned extra_len)
{
    if (buf->size == buf->size_max)
        return NXERROR(EIO);
    if (!nx_bprint_is_complete(buf))
        return NXERROR_INVALIDDATA;
    // Limits the request so that the sum on the next line stays within 32 bits.
    extra_len = NXMIN(extra_len, UINT32_MAX - 1 - buf->len);
    const unsigned min_size = buf->len + 1 + extra_len;
    // Doubles the size, comparing against half the limit first so the product cannot overflow.
    // With size 100, limit 1000, len 90 and 300 more characters, 200 is below the needed 391, so
    // 391 is used.
    unsigned new_size = buf->size > buf->size_max / 2 ? buf->size_max : buf->size * 2;
    if (new_size < min_size)
        new_size = NXMIN(buf->size_max, min_size);
    // The internal array is not a heap block, so it must not reach realloc; a null pointer
    // requests a new block and the text is copied below.
    char *old_str = is_internal(buf) ? nullptr : buf->str;
    char *new_str = static_cast<char *>(nx_realloc(old_str, new_size));
    if (!new_str)
        return NXERROR(ENOMEM);
    if (!old_str)
        memcpy(new_str, buf->str, buf->len + 1);
    buf->str = new_str;
    buf->size = new_size;
    return 0;
}

void advance(NXBPrint *buf, unsigned extra_len)
{
    // Adds the full requested length even if less was stored, saturating at kLenMax. The
    // terminator then goes after the text or, when truncated, into the last byte.
    buf->len += NXMIN(extra_len, kLenMax - buf->len);
    if (buf->size)
        buf->str[NXMIN(buf->len, buf->size - 1)] = 0;
}

}  // namespace

void nx_bprint_init(NXBPrint *buf, unsigned size_init, unsigned size_max)
{
    buf->str = buf->reserved_internal_buffer;
    buf->len = 0;
    if (size_max == NX_BPRINT_SIZE_AUTOMATIC)
        size_max = NX_BPRINT_INTERNAL_SIZE;
    buf->size_max = size_max;
    buf->size = NXMIN(static_cast<unsigned>(NX_BPRINT_INTERNAL_SIZE), size_max);
    if (buf->size)
        *buf->str = 0;
    // The one subtracted here is added back by grow for the terminator. A failure is ignored, as
    // the internal buffer remains usable.
    if (size_init > buf->size && size_max > NX_BPRINT_INTERNAL_SIZE)
        grow(buf, size_init - 1);
}

void nx_bprint_init_for_buffer(NXBPrint *buf, char *buffer, unsigned size)
{
    if (size == 0) {
        nx_bprint_init(buf, 0, NX_BPRINT_SIZE_COUNT_ONLY);
        return;
    }
    buf->str = buffer;
    buf->len = 0;
    buf->size = size;
    buf->size_max = size;
    *buf->str = 0;
}

void nx_vbprintf(NXBPrint *buf, const char *fmt, va_list vl_arg)
{
    int extra_len;
    for (;;) {
        const unsigned r = room(buf);
        char *dst = r ? buf->str + buf->len : nullptr;
        va_list vl;
        // Each formatting attempt consumes its argument list, so a retry after growing needs a new
        // copy.
        va_copy(vl, vl_arg);
        extra_len = vsnprintf(dst, r, fmt, vl);
        va_end(vl);
        if (extra_len <= 0)
            return;
        // A result equal to the room does not fit, because the terminator needs a byte too.
        if (static_cast<unsigned>(extra_len) < r)
            break;
        if (grow(buf, extra_len))
            break;
    }
    advance(buf, extra_len);
}

void nx_bprintf(NXBPrint *buf, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    nx_vbprintf(buf, fmt, vl);
    va_end(vl);
}

void nx_bprint_chars(NXBPrint *buf, char c, unsigned n)
{
    // Growth may stop at the limit with the text still too long; the next grow then fails and ends
    // the loop, leaving a truncated write.
    while (n >= room(buf) && !grow(buf, n)) {
    }
    const unsigned r = room(buf);
    if (r)
        memset(buf->str + buf->len, c, NXMIN(n, r - 1));
    advance(buf, n);
}

void nx_bprint_append_data(NXBPrint *buf, const char *data, unsigned size)
{
    while (size >= room(buf) && !grow(buf, size)) {
    }
    const unsigned r = room(buf);
    if (r)
        memcpy(buf->str + buf->len, data, NXMIN(size, r - 1));
    advance(buf, size);
}

void nx_bprint_strftime(NXBPrint *buf, const char *fmt, const struct tm *tm)
{
    if (!*fmt)
        return;
    const size_t fmt_len = strlen(fmt);
    for (;;) {
        unsigned r = room(buf);
        if (r) {
            const size_t l = strftime(buf->str + buf->len, r, fmt, tm);
            if (l) {
                advance(buf, static_cast<unsigned>(l));
                return;
            }
        }
        // An empty result with plenty of room means the output is empty.
        if (fmt_len < r / 256) {
            advance(buf, 0);
            return;
        }
        const unsigned want = !r ? static_cast<unsigned>(fmt_len + 1)
                              : r <= INT32_MAX / 2 ? r * 2 : INT32_MAX;
        if (grow(buf, want)) {
            r = room(buf);
            if (r < 1024) {
                // Formats on the stack when the buffer cannot grow, so the part that fits is kept
                // and the full length counted.
                char buf2[1024];
                const size_t l = strftime(buf2, sizeof(buf2), fmt, tm);
                if (l) {
                    nx_bprintf(buf, "%s", buf2);
                    return;
                }
            }
            if (r) {
                static const char txt[] = "[truncated strftime output]";
                // Fills the remaining room with a visible marker. Advancing by all of r brings len
                // up to size, which records the truncation, and the last byte becomes the
                // terminator.
                memset(buf->str + buf->len, '!', r);
                memcpy(buf->str + buf->len, txt, NXMIN(sizeof(txt) - 1, static_cast<size_t>(r)));
                advance(buf, r);
            }
            return;
        }
    }
}

void nx_bprint_get_buffer(NXBPrint *buf, unsigned size, unsigned char **mem,
                          unsigned *actual_size)
{
    // The result of grow is not checked here; the caller learns the outcome from the actual size,
    // which may be below the request.
    if (size > room(buf))
        grow(buf, size);
    *actual_size = room(buf);
    *mem = *actual_size ? reinterpret_cast<unsigned char *>(buf->str + buf->len) : nullptr;
}

void nx_bprint_clear(NXBPrint *buf)
{
    if (buf->len) {
        *buf->str = 0;
        buf->len = 0;
    }
}

int nx_bprint_finalize(NXBPrint *buf, char **ret_str)
{
    // Trims unused space but keeps the terminator. For complete text this is len + 1, so len stays
    // below the stored size and the completeness state survives finalizing.
    const unsigned real_size = NXMIN(buf->len + 1, buf->size);
    int ret = 0;
    if (ret_str) {
        if (is_internal(buf)) {
            char *str = static_cast<char *>(nx_memdup(buf->str, real_size));
            if (!str)
                ret = NXERROR(ENOMEM);
            *ret_str = str;
        } else {
            // If shrinking fails, the old block is still valid and is handed over instead, so this
            // path reports no error.
            char *str = static_cast<char *>(nx_realloc(buf->str, real_size));
            *ret_str = str ? str : buf->str;
        }
    } else if (!is_internal(buf)) {
        nx_free(buf->str);
    }
    if (!is_internal(buf))
        buf->str = nullptr;
    buf->size = real_size;
    return ret;
}

namespace {

constexpr const char kWhitespace[] = " \n\t\r";

}  // namespace

void nx_bprint_escape(NXBPrint *dstbuf, const char *src, const char *special_chars,
                      NXEscapeMode mode, int flags)
{
    const char *src0 = src;
    switch (mode) {
    case NX_ESCAPE_MODE_QUOTE:
        nx_bprint_chars(dstbuf, '\'', 1);
        for (; *src; src++) {
            // A quote cannot be escaped inside single quotes, so the string is closed, an escaped
            // quote added and the string reopened: it's becomes 'it'\''s'.
            if (*src == '\'')
                nx_bprintf(dstbuf, "'\\''");
            else
                nx_bprint_chars(dstbuf, *src, 1);
        }
        nx_bprint_chars(dstbuf, '\'', 1);
        break;
    case NX_ESCAPE_MODE_XML:
        for (; *src; src++) {
            switch (*src) {
            case '&': nx_bprintf(dstbuf, "%s", "&amp;"); break;
            case '<': nx_bprintf(dstbuf, "%s", "&lt;"); break;
            case '>': nx_bprintf(dstbuf, "%s", "&gt;"); break;
            case '\'':
                if (flags & NX_ESCAPE_FLAG_XML_SINGLE_QUOTES) {
                    nx_bprintf(dstbuf, "%s", "&apos;");
                    break;
                }
                nx_bprint_chars(dstbuf, *src, 1);
                break;
            case '"':
                if (flags & NX_ESCAPE_FLAG_XML_DOUBLE_QUOTES) {
                    nx_bprintf(dstbuf, "%s", "&quot;");
                    break;
                }
                nx_bprint_chars(dstbuf, *src, 1);
                break;
            default:
                nx_bprint_chars(dstbuf, *src, 1);
            }
        }
        break;
    default:
        // Backslash mode, also for "automatic".
        for (; *src; src++) {
            const bool is_first = src == src0;
            const bool is_last = !src[1];
            const bool is_ws = strchr(kWhitespace, *src) != nullptr;
            const bool is_strictly_special = special_chars && strchr(special_chars, *src);
            const bool is_special = is_strictly_special || strchr("'\\", *src) ||
                                    (is_ws && (flags & NX_ESCAPE_FLAG_WHITESPACE));
            // Characters from special_chars are escaped in either case; the strict flag turns off
            // the other rules. Without flags, whitespace gets a backslash only at the ends: in " a
            // b" the first space does, the middle one does not.
            if (is_strictly_special ||
                (!(flags & NX_ESCAPE_FLAG_STRICT) &&
                 (is_special || (is_ws && (is_first || is_last)))))
                nx_bprint_chars(dstbuf, '\\', 1);
            nx_bprint_chars(dstbuf, *src, 1);
        }
        break;
    }
}
