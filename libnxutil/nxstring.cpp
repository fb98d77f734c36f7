// String helpers: see nxstring.h. Nothing here keeps state or consults the
// locale.
#include "libnxutil/nxstring.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

// The whitespace that tokens trim; vertical tab and form feed are ordinary.
constexpr const char kWhitespace[] = " \n\t\r";

// Holds the same four characters as kWhitespace. nx_get_token skips leading blanks with that
// string and trims trailing ones with this test, so the two must change together or the ends of a
// token would be treated differently.
bool is_whitespace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Takes an unsigned char so that bytes from 0x80 up stay positive; callers cast before the call
// for that reason. 'A' (65) becomes 97, while '[' and every byte outside 'A'..'Z' is returned as
// is.
inline int fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Length of the element starting at p, up to the separator or the end.
size_t element_length(const char *p, char sep)
{
    size_t k = 0;
    while (p[k] && p[k] != sep)
        k++;
    return k;
}

} // namespace

int nx_strstart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && *pfx == *str) {
        pfx++;
        str++;
    }
    if (*pfx)
        return 0;
    if (ptr)
        *ptr = str;
    return 1;
}

// When str runs out first, its terminator folds to 0 and differs from the remaining prefix
// character, so the loop never reads past the end of str. An empty pfx matches everything and
// leaves *ptr at str.
int nx_stristart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && fold((unsigned char)*pfx) == fold((unsigned char)*str)) {
        pfx++;
        str++;
    }
    if (*pfx)
        return 0;
    if (ptr)
        *ptr = str;
    return 1;
}

char *nx_stristr(const char *haystack, const char *needle)
{
    if (!*needle)
        return const_cast<char *>(haystack);
    do {
        // At the terminator this test fails because the needle is not empty, and the loop
        // condition then ends the search.
        if (nx_stristart(haystack, needle, nullptr))
            return const_cast<char *>(haystack);
    } while (*haystack++);
    return nullptr;
}

char *nx_strnstr(const char *haystack, const char *needle, size_t hay_length)
{
    size_t needle_len = strlen(needle);
    if (!needle_len)
        return const_cast<char *>(haystack);
    // hay_length shrinks as haystack advances, so the comparison stays inside the given bytes.
    // With 5 bytes and a needle of 3, offsets 0, 1 and 2 are tried.
    while (hay_length >= needle_len) {
        if (!memcmp(haystack, needle, needle_len))
            return const_cast<char *>(haystack);
        haystack++;
        hay_length--;
    }
    return nullptr;
}

size_t nx_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = 0;
    // Writing len + 1 < size rather than len < size - 1 keeps a size of 0 from wrapping around.
    // Copying "hello" with size 4 stores "hel" and returns 3 + 2 = 5.
    while (len + 1 < size && src[len]) {
        dst[len] = src[len];
        len++;
    }
    if (size > 0)
        dst[len] = 0;
    return len + strlen(src + len);
}

size_t nx_strlcat(char *dst, const char *src, size_t size)
{
    // Only look at the first size bytes: the destination may be unterminated
    // within them, and then nothing may be appended.
    size_t len = 0;
    while (len < size && dst[len])
        len++;
    // No room is left for even one character, so the destination stays untouched. Otherwise the
    // rest goes to nx_strlcpy: "ab" plus "cdef" with size 5 gives "abcd" and returns 2 + 4 = 6,
    // which tells the caller that text was cut.
    if (size <= len + 1)
        return len + strlen(src);
    return len + nx_strlcpy(dst + len, src, size - len);
}

size_t nx_strlcatf(char *dst, size_t size, const char *fmt, ...)
{
    size_t len = strlen(dst);
    va_list vl;
    va_start(vl, fmt);
    int n = vsnprintf(dst + len, size > len ? size - len : 0, fmt, vl);
    va_end(vl);
    return len + n;
}

char *nx_asprintf(const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    va_list vl2;
    // The measuring pass uses up vl, so the printing pass needs its own copy, taken before the
    // first vsnprintf.
    va_copy(vl2, vl);
    int len = vsnprintf(nullptr, 0, fmt, vl);
    va_end(vl);
    char *p = nullptr;
    if (len >= 0) {
        p = static_cast<char *>(nx_malloc((size_t)len + 1));
        if (p && vsnprintf(p, (size_t)len + 1, fmt, vl2) < 0)
            nx_freep(&p);
    }
    va_end(vl2);
    return p;
}

char *nx_get_token(const char **buf, const char *term)
{
    const char *p = *buf;
    // Quotes and escapes only ever shrink the text, so the length of the remaining input plus a
    // terminator is enough for any token.
    char *ret = static_cast<char *>(nx_realloc(nullptr, strlen(p) + 1));
    if (!ret)
        return nullptr;
    // protect is the output length up to the last escaped or closed quoted text, and trimming
    // stops there. With term ":", the input " 'a b' :x" puts "a b" in ret with protect 3, appends
    // the blank, then trims back to 3 and leaves *buf at ":x".
    size_t len = 0, protect = 0;

    p += strspn(p, kWhitespace);
    while (*p && !strchr(term, *p)) {
        char c = *p++;
        // An escaped character is copied without being compared with term or the quote. A
        // backslash that ends the input has nothing to escape and is kept as an ordinary
        // character.
        if (c == '\\' && *p) {
            ret[len++] = *p++;
            protect = len;
        } else if (c == '\'') {
            while (*p && *p != '\'')
                ret[len++] = *p++;
            if (*p) {
                p++;
                protect = len;
            }
        } else {
            ret[len++] = c;
        }
    }
    while (len > protect && is_whitespace(ret[len - 1]))
        len--;
    ret[len] = 0;
    *buf = p;

    char *shrunk = static_cast<char *>(nx_realloc(ret, len + 1));
    return shrunk ? shrunk : ret;
}

// Writes terminators into s, so the text must be modifiable. On "a,,b" with delimiter ",", the
// calls return "a", then "b" because runs of delimiters are skipped, then null. A null *saveptr
// marks the end, and further calls with a null s keep returning null.
char *nx_strtok(char *s, const char *delim, char **saveptr)
{
    if (!s && !(s = *saveptr))
        return nullptr;
    s += strspn(s, delim);
    if (!*s) {
        *saveptr = nullptr;
        return nullptr;
    }
    char *tok = s;
    s += strcspn(s, delim);
    if (*s) {
        *s = 0;
        *saveptr = s + 1;
    } else {
        *saveptr = nullptr;
    }
    return tok;
}

int nx_strcasecmp(const char *a, const char *b)
{
    int c1, c2;
    do {
        c1 = fold((unsigned char)*a++);
        c2 = fold((unsigned char)*b++);
    } while (c1 && c1 == c2);
    return c1 - c2;
}

int nx_strncasecmp(const char *a, const char *b, size_t n)
{
    // Must come before the loop, which compares a pair first and decrements n afterwards; a zero n
    // would wrap around.
    if (!n)
        return 0;
    int c1, c2;
    do {
        c1 = fold((unsigned char)*a++);
        c2 = fold((unsigned char)*b++);
    } while (--n && c1 && c1 == c2);
    return c1 - c2;
}

char *nx_strireplace(const char *str, const char *from, const char *to)
{
    NXBPrint pbuf;
    nx_bprint_init(&pbuf, 1, NX_BPRINT_SIZE_UNLIMITED);
    size_t tolen = strlen(to);
    while (*str) {
        const char *next;
        // The scan resumes behind the match in str, so inserted text is never searched again. An
        // empty from would match without advancing, which is why the header forbids it.
        if (nx_stristart(str, from, &next)) {
            nx_bprint_append_data(&pbuf, to, (unsigned)tolen);
            str = next;
        } else {
            nx_bprint_chars(&pbuf, *str++, 1);
        }
    }
    char *ret = nullptr;
    if (!nx_bprint_is_complete(&pbuf)) {
        nx_bprint_finalize(&pbuf, nullptr);
        return nullptr;
    }
    nx_bprint_finalize(&pbuf, &ret);
    return ret;
}

const char *nx_basename(const char *path)
{
    if (!path || !*path)
        return ".";
    const char *p = strrchr(path, '/');
    return p ? p + 1 : path;
}

const char *nx_dirname(char *path)
{
    char *p = path ? strrchr(path, '/') : nullptr;
    if (!p)
        return ".";
    *p = 0;
    return path;
}

char *nx_append_path_component(const char *path, const char *component)
{
    if (!path)
        return nx_strdup(component);
    if (!component)
        return nx_strdup(path);

    size_t p_len = strlen(path), c_len = strlen(component);
    // Written as a subtraction so the check itself cannot overflow. The two extra bytes are for an
    // added slash and the terminator.
    if (p_len > SIZE_MAX - 2 - c_len)
        return nullptr;
    char *full = static_cast<char *>(nx_malloc(p_len + c_len + 2));
    if (!full)
        return nullptr;
    memcpy(full, path, p_len);
    if (p_len && c_len) {
        bool p_slash = path[p_len - 1] == '/';
        bool c_slash = component[0] == '/';
        // Exactly one slash ends up at the joint: "a/" and "/b" drop the first one, "a" and "b"
        // gain one, both giving "a/b". If either part is empty, no slash is added or removed.
        if (p_slash && c_slash)
            p_len--;
        else if (!p_slash && !c_slash)
            full[p_len++] = '/';
    }
    memcpy(full + p_len, component, c_len + 1);
    return full;
}

int nx_escape(char **dst, const char *src, const char *special_chars,
              NXEscapeMode mode, int flags)
{
    NXBPrint dstbuf;
    // The size limit is the largest int, so the length returned below fits its type.
    nx_bprint_init(&dstbuf, 1, 2147483647u);
    nx_bprint_escape(&dstbuf, src, special_chars, mode, flags);
    if (!nx_bprint_is_complete(&dstbuf)) {
        nx_bprint_finalize(&dstbuf, nullptr);
        return NXERROR(ENOMEM);
    }
    // The length is read before finalizing, which ends the use of the buffer.
    int len = (int)dstbuf.len;
    int ret = nx_bprint_finalize(&dstbuf, dst);
    return ret < 0 ? ret : len;
}

int nx_match_name(const char *name, const char *names)
{
    if (!name || !names)
        return 0;
    size_t name_len = strlen(name);
    while (*names) {
        bool negate = *names == '-';
        names += negate;
        size_t len = element_length(names, ',');
        // The first matching item decides, so order matters: in "-foo,ALL", "foo" is rejected and
        // "bar" accepted, but "ALL,-foo" accepts both. Names ignore ASCII case, while "ALL" must
        // be in capitals.
        if ((len == name_len && !nx_strncasecmp(name, names, len)) ||
            (len == 3 && !memcmp(names, "ALL", 3)))
            return !negate;
        names += len;
        if (*names == ',')
            names++;
    }
    return 0;
}

int nx_utf8_decode(int32_t *codep, const uint8_t **bufp, const uint8_t *buf_end,
                   unsigned int flags)
{
    // Smallest code that needs a given number of continuation bytes.
    static constexpr uint32_t kOverlongLimit[] = {
        0x00, 0x80, 0x800, 0x10000, 0x200000, 0x4000000,
    };
    const uint8_t *p = *bufp;
    // Empty input also returns 0 but leaves *codep and the cursor untouched, so callers must check
    // for the end themselves.
    if (p >= buf_end)
        return 0;

    uint32_t code = *p++;
    if ((code & 0xC0) == 0x80 || code >= 0xFE) {
        *bufp = p;
        return NXERROR(EILSEQ);
    }
    if (code < 0x80) {
        *codep = (int32_t)code;
        *bufp = p;
        if ((flags & NX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES) &&
            code < 0x20 && code != 0x9 && code != 0xA && code != 0xD)
            return NXERROR(EILSEQ);
        return 0;
    }

    unsigned tail_len = 0;
    for (uint32_t bit = 0x40; code & bit; bit >>= 1)
        tail_len++;
    // Each set bit below the top one stands for a continuation byte, and the mask keeps the
    // payload of the lead byte. For E2 82 AC, tail_len is 2, the mask 0x0F leaves 2, and the loop
    // builds 0x82 and then 0x20AC.
    code &= (1u << (6 - tail_len)) - 1;
    for (unsigned i = 0; i < tail_len; i++) {
        // On a broken sequence the cursor moves only one byte past the lead, so decoding can
        // resume at a byte that may start a valid character.
        if (p >= buf_end || (*p & 0xC0) != 0x80) {
            *bufp += 1;
            return NXERROR(EILSEQ);
        }
        code = (code << 6) | (*p++ & 0x3F);
    }
    *bufp = p;

    nx_assert0(tail_len <= 5);
    // Rejects sequences longer than needed: C0 80 decodes to 0, below the 0x80 required for one
    // continuation byte. *codep is not written here, whereas the range checks below store the code
    // before rejecting it.
    if (code < kOverlongLimit[tail_len] || code >= 0x80000000u)
        return NXERROR(EILSEQ);

    *codep = (int32_t)code;
    if (code > 0x10FFFF && !(flags & NX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES))
        return NXERROR(EILSEQ);
    if (code >= 0xD800 && code <= 0xDFFF && !(flags & NX_UTF8_FLAG_ACCEPT_SURROGATES))
        return NXERROR(EILSEQ);
    if ((code == 0xFFFE || code == 0xFFFF) && !(flags & NX_UTF8_FLAG_ACCEPT_NON_CHARACTERS))
        return NXERROR(EILSEQ);
    return 0;
}

int nx_match_list(const char *name, const char *list, char separator)
{
    if (!name || !list)
        return 0;
    for (const char *p = name; *p;) {
        size_t k = element_length(p, separator);
        // The k test skips empty elements, so "a,,b" never matches through its gap. Comparison is
        // exact, including case.
        for (const char *q = list; *q && k;) {
            size_t m = element_length(q, separator);
            if (m == k && !memcmp(p, q, k))
                return 1;
            q += m;
            if (*q)
                q++;
        }
        p += k;
        if (*p)
            p++;
    }
    return 0;
}
