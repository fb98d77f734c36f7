// URL and file-name services of the container library.
#include "libnxformat/url_utils.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/defs.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/time.h"

namespace {

// Microseconds between 1900-01-01 and 1970-01-01.
constexpr int64_t NTP_OFFSET_US = INT64_C(2208988800000000);

// Range tests on plain ASCII values do not depend on the locale, and a negative char simply fails
// them, which isdigit does not promise.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Copies at most min(n, size - 1) bytes of src and terminates, when size > 0.
void copy_part(char *dst, int size, const char *src, size_t n)
{
    // With no room even for the terminator, dst is left untouched. With size 4 and n 10, three
    // bytes are copied and the fourth is the terminator.
    if (size <= 0)
        return;
    const size_t len = NXMIN(n, (size_t)size - 1);
    memcpy(dst, src, len);
    dst[len] = 0;
}

int parse_port(const char *p)
{
    // strtol stops at the first character that is not a digit, so the text after the port needs no
    // cutting: "80/x" gives 80, and no digits at all gives 0. The clamp below keeps the narrowing
    // to int from wrapping.
    const long v = strtol(p, nullptr, 10);
    return (int)NXMAX((long)INT_MIN, NXMIN(v, (long)INT_MAX));
}

// Returns end when no delimiter is found. A zero byte before end also stops the scan, because
// strchr matches the terminator of delim.
const char *find_delim(const char *delim, const char *cur, const char *end)
{
    while (cur < end && !strchr(delim, *cur))
        cur++;
    return cur;
}

bool is_fq_dos_path(const char *path)
{
    // Accepts a drive path such as "C:/x", or two leading separators of either kind. The tests run
    // left to right, so a short string is never read past its terminator.
    const bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
    if (letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\'))
        return true;
    return (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\');
}

// Appends path text after the output's root "/", resolving "." and "..".
int append_path(char *root, char *out_end, char **rout, const char *in, const char *in_end)
{
    // root must directly follow a '/' that is already written, because the backward walk for ".."
    // reads the byte before it. *rout is moved only on success.
    char *out = *rout;
    if (in < in_end && *in == '/')
        in++;
    while (in < in_end) {
        const char *d = find_delim("/", in, in_end);
        // A segment carries its trailing slash, if it has one, so dropping "." or copying a name
        // keeps the separators right.
        const char *next = d + (d < in_end && *d == '/');
        if (d - in == 1 && in[0] == '.') {
            // dropped
        } else if (d - in == 2 && in[0] == '.' && in[1] == '.') {
            // Steps back over the last segment: "a/b/" becomes "a/". At the root there is nothing
            // to remove, so a surplus ".." vanishes.
            if (out - root > 1)
                while (out > root && (--out)[-1] != '/') {
                }
        } else {
            if (out_end - out < next - in)
                return NXERROR(ENOMEM);
            memmove(out, in, next - in);
            out += next - in;
        }
        in = next;
    }
    *rout = out;
    return 0;
}

// Does not terminate dest. Each step writes no more bytes than it reads, so url_len bytes of room
// are enough.
size_t urldecode(char *dest, const char *url, size_t url_len, int decode_plus_sign)
{
    size_t s = 0;
    size_t d = 0;
    // Call only with a hex digit. OR with 0x20 folds 'A' to 'a', so "%2F" gives 16 * 2 + 15 = 47,
    // which is '/'.
    auto hexval = [](char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
    while (s < url_len) {
        const char c = url[s++];
        // Both following characters must lie within url_len. A '%' too near the end is copied as
        // an ordinary character.
        if (c == '%' && s + 2 <= url_len) {
            const char c2 = url[s++];
            const char c3 = url[s++];
            if (is_xdigit(c2) && is_xdigit(c3)) {
                dest[d++] = (char)(16 * hexval(c2) + hexval(c3));
            } else {
                // A malformed escape passes through unchanged, and scanning resumes after all
                // three characters.
                dest[d++] = c;
                dest[d++] = c2;
                dest[d++] = c3;
            }
        } else if (c == '+' && decode_plus_sign) {
            dest[d++] = ' ';
        } else {
            dest[d++] = c;
        }
    }
    return d;
}

}  // namespace

// URLs.

void nx_url_split(char *proto, int proto_size, char *authorization, int authorization_size,
                  char *hostname, int hostname_size, int *port_ptr, char *path, int path_size,
                  const char *url)
{
    // Every output gets its "absent" value first, so the early returns below leave an empty string
    // or port -1 for each part not found.
    if (port_ptr)
        *port_ptr = -1;
    if (proto_size > 0)
        proto[0] = 0;
    if (authorization_size > 0)
        authorization[0] = 0;
    if (hostname_size > 0)
        hostname[0] = 0;
    if (path_size > 0)
        path[0] = 0;

    const char *p = strchr(url, ':');
    if (!p) {
        // A plain file name.
        copy_part(path, path_size, url, strlen(url));
        return;
    }
    copy_part(proto, proto_size, url, p - url);
    p++;
    if (*p == '/')
        p++;
    if (*p == '/')
        p++;

    const char *ls = p + strcspn(p, "/?#");
    copy_part(path, path_size, ls, strlen(ls));
    if (ls == p)
        return;

    const char *auth_start = p;
    const char *at;
    // auth_start stays put while p advances, so the last '@' before the path separates the host:
    // "a@b@host" gives authorization "a@b" and host "host".
    while ((at = strchr(p, '@')) && at < ls) {
        copy_part(authorization, authorization_size, auth_start, at - auth_start);
        p = at + 1;
    }

    const char *brk;
    const char *col;
    // Brackets protect the colons of an IPv6 address: "[::1]:80" gives host "::1" and port 80.
    // This case has to come before the plain search for ':'.
    if (*p == '[' && (brk = strchr(p, ']')) && brk < ls) {
        copy_part(hostname, hostname_size, p + 1, brk - p - 1);
        if (brk[1] == ':' && port_ptr)
            *port_ptr = parse_port(brk + 2);
    } else if ((col = strchr(p, ':')) && col < ls) {
        copy_part(hostname, hostname_size, p, col - p);
        if (port_ptr)
            *port_ptr = parse_port(col + 1);
    } else {
        copy_part(hostname, hostname_size, p, ls - p);
    }
}

int kr_url_decompose(KRURLComponents *uc, const char *url, const char *end)
{
    nx_assert0(url);
    if (!end)
        end = url + strlen(url);
    const char *cur = uc->url = url;

    uc->scheme = cur;
    // A ':' counts as the end of a scheme only when it comes before any '/', '?' or '#', so
    // "a/b:c" has no scheme.
    const char *p = find_delim(":/?#", cur, end);
    if (p < end && *p == ':')
        cur = p + 1;

    uc->authority = cur;
    if (end - cur >= 2 && cur[0] == '/' && cur[1] == '/') {
        cur += 2;
        const char *aend = find_delim("/?#", cur, end);
        uc->userinfo = cur;
        p = find_delim("@", cur, aend);
        if (p < aend && *p == '@')
            cur = p + 1;
        uc->host = cur;
        if (cur < aend && *cur == '[') {
            p = find_delim("]", cur, aend);
            // An unclosed bracket, or anything but ':' after a closed one, is an error. The fields
            // from port onwards are not set in that case.
            if (p >= aend)
                return NXERROR(EINVAL);
            if (p + 1 < aend && p[1] != ':')
                return NXERROR(EINVAL);
            cur = p + 1;
        } else {
            cur = find_delim(":", cur, aend);
        }
        uc->port = cur;
        cur = aend;
    } else {
        uc->userinfo = uc->host = uc->port = cur;
    }

    uc->path = cur;
    cur = find_delim("?#", cur, end);
    uc->query = cur;
    if (cur < end && *cur == '?')
        cur = find_delim("#", cur, end);
    uc->fragment = cur;
    uc->end = end;
    return 0;
}

int kr_url_join(char *str, int size, const char *proto, const char *authorization,
                const char *hostname, int port, const char *fmt, ...)
{
    if (size <= 0)
        return 0;
    str[0] = 0;
    if (proto)
        nx_strlcatf(str, size, "%s://", proto);
    if (authorization && authorization[0])
        nx_strlcatf(str, size, "%s@", authorization);
    nx_strlcat(str, hostname, size);
    if (port >= 0)
        nx_strlcatf(str, size, ":%d", port);
    if (fmt) {
        va_list vl;
        va_start(vl, fmt);
        const size_t len = strlen(str);
        // The room left includes the terminator. The returned length is that of the possibly
        // shortened string, not of the text that was wanted.
        vsnprintf(str + len, (size_t)size > len ? size - len : 0, fmt, vl);
        va_end(vl);
    }
    return (int)strlen(str);
}

// Resolves rel against base in three steps: copy the part of the base that rel does not replace,
// add rel's own scheme and authority, then merge or copy the paths and append rel's query and
// fragment.
int kr_make_absolute_url2(char *buf, int size, const char *base, const char *rel,
                          int handle_dos_paths)
{
    if (size <= 0)
        return NXERROR(ENOMEM);
    char *out = buf;
    // One byte is held back for the terminator, which copy and append_path do not write.
    char *const out_end = buf + size - 1;
    const char *base_separators = "/";
    KRURLComponents ub;
    KRURLComponents uc;
    int ret = 0;

    // Components end where the next begins.
    const auto scheme_end = [](const KRURLComponents &u) { return u.authority; };
    const auto authority_end = [](const KRURLComponents &u) { return u.userinfo; };
    const auto authority_full_end = [](const KRURLComponents &u) { return u.path; };
    const auto path_end = [](const KRURLComponents &u) { return u.query; };
    const auto query_end = [](const KRURLComponents &u) { return u.fragment; };
    const auto fragment_end = [](const KRURLComponents &u) { return u.end; };

    const auto copy = [&](const char *start, const char *end) {
        const ptrdiff_t len = end - start;
        if (len > out_end - out)
            return NXERROR(ENOMEM);
        memmove(out, start, len);
        out += len;
        return 0;
    };

    const char *keep;
    const char *base_path_end = nullptr;
    bool use_base_path;
    bool simplify_path = false;

    if (!base)
        base = "";
    if (handle_dos_paths) {
        if ((ret = kr_url_decompose(&ub, base, nullptr)) < 0)
            goto error;
        // These bases may be file names, so a backslash also ends a directory. A fully qualified
        // rel replaces the base entirely; one that starts with two backslashes has no scheme or
        // authority of its own and would otherwise be joined as a relative name.
        if (is_fq_dos_path(base) || nx_strstart(base, "file:", nullptr) || ub.path == ub.url) {
            base_separators = "/\\";
            if (is_fq_dos_path(rel))
                base = "";
        }
    }
    // The base is split again because it may just have been emptied.
    if ((ret = kr_url_decompose(&ub, base, nullptr)) < 0 ||
        (ret = kr_url_decompose(&uc, rel, nullptr)) < 0)
        goto error;

    // Keep the base up to the first component that the relative URL has.
    keep = ub.url;
    // An end equal to uc.url means that rel has nothing up to and including that component. So
    // "?x" keeps the base through its path, "#f" through its query, and an empty rel keeps all of
    // it.
    if (scheme_end(uc) == uc.url && scheme_end(ub) > keep)
        keep = scheme_end(ub);
    if (authority_full_end(uc) == uc.url && authority_full_end(ub) > keep) {
        keep = authority_full_end(ub);
        simplify_path = true;
    }
    if (path_end(uc) == uc.url && path_end(ub) > keep)
        keep = path_end(ub);
    if (query_end(uc) == uc.url && query_end(ub) > keep)
        keep = query_end(ub);
    if (fragment_end(uc) == uc.url && fragment_end(ub) > keep)
        keep = fragment_end(ub);

    if ((ret = copy(ub.url, keep)) < 0 || (ret = copy(uc.url, uc.path)) < 0)
        goto error;

    // The base path is merged only if it was not already kept whole and rel is a relative path
    // without scheme or authority.
    use_base_path = path_end(ub) > ub.path && keep <= ub.path;
    if (uc.path > uc.url)
        use_base_path = false;
    if (path_end(uc) > uc.path && uc.path[0] == '/')
        use_base_path = false;
    if (use_base_path) {
        base_path_end = path_end(ub);
        // Cuts the base after its last separator: "/a/b/c" with rel "d" contributes "/a/b/".
        if (path_end(uc) > uc.path)
            while (base_path_end > ub.path && !strchr(base_separators, base_path_end[-1]))
                base_path_end--;
    }
    // The order of these tests matters, as later ones override earlier ones: a scheme in rel turns
    // simplification off, an authority turns it on again, and a missing path turns it off for
    // good. Plain file names are never simplified, so "a/b" with "../c" gives "a/../c".
    if (keep > ub.path)
        simplify_path = false;
    if (scheme_end(uc) > uc.scheme)
        simplify_path = false;
    if (authority_end(uc) > uc.authority)
        simplify_path = true;
    if (!use_base_path && !(path_end(uc) > uc.path))
        simplify_path = false;

    if (simplify_path) {
        static const char root[] = "/";
        if ((ret = copy(root, root + 1)) < 0)
            goto error;
        char *const path = out;
        if (use_base_path && (ret = append_path(path, out_end, &out, ub.path, base_path_end)) < 0)
            goto error;
        if (path_end(uc) > uc.path &&
            (ret = append_path(path, out_end, &out, uc.path, path_end(uc))) < 0)
            goto error;
    } else {
        if (use_base_path && (ret = copy(ub.path, base_path_end)) < 0)
            goto error;
        if ((ret = copy(uc.path, path_end(uc))) < 0)
            goto error;
    }
    if ((ret = copy(path_end(uc), uc.end)) < 0)
        goto error;
    *out = 0;
    return 0;

error:
    // On failure buf still holds a terminated string, "invalid:truncated" or
    // "invalid:syntax_error", itself cut to size if needed.
    snprintf(buf, size, "invalid:%s",
             ret == NXERROR(ENOMEM)   ? "truncated"
             : ret == NXERROR(EINVAL) ? "syntax_error"
                                      : "");
    return ret;
}

int kr_make_absolute_url(char *buf, int size, const char *base, const char *rel)
{
    // Without DOS handling, drive letters and backslashes get no special treatment.
    return kr_make_absolute_url2(buf, size, base, rel, 0);
}

char *kr_urldecode(const char *url, int decode_plus_sign)
{
    if (!url)
        return nullptr;
    // The length counts the terminator, so the decoder copies it along with the text. The caller
    // owns the returned buffer.
    const size_t url_len = strlen(url) + 1;
    char *dest = static_cast<char *>(nx_malloc(url_len));
    if (!dest)
        return nullptr;
    urldecode(dest, url, url_len, decode_plus_sign);
    return dest;
}

int kr_urldecode_buf(char *dest, size_t dest_len, const char *url, size_t url_max_len,
                     int decode_plus_sign)
{
    const size_t url_len = strnlen(url, url_max_len);
    // The check uses the encoded length, so "%41%42" needs a dest_len of at least 7 although it
    // decodes to two bytes. On error dest is not written.
    if (url_len >= dest_len)
        return NXERROR(EINVAL);
    const size_t written = urldecode(dest, url, url_len, decode_plus_sign);
    dest[written] = 0;
    return (int)written;
}

int kr_is_http_proto(const char *url)
{
    // A URL for which no protocol is found counts as not HTTP.
    const KRURLProtocol *p = kr_url_find_protocol(url);
    return p && (!nx_strcasecmp(p->name, "http") || !nx_strcasecmp(p->name, "https"));
}

// Applies "name=value" pairs to the options of obj, one after another. A failure returns at once,
// and options set before it stay set.
int kr_parse_opts_from_query_string(void *obj, const char *str, int allow_unknown)
{
    char opt[128];
    char optval[512];
    if (*str == '?')
        str++;
    while (*str) {
        size_t len = strcspn(str, "=&");
        opt[0] = optval[0] = 0;
        int ret = kr_urldecode_buf(opt, sizeof(opt), str, len, 1);
        // A name too long for opt fails to decode and is then handled like an unknown option.
        const NXOption *o = ret < 0 ? nullptr : nx_opt_find2(obj, opt, nullptr, 0, 0, nullptr);
        if (!o) {
            if (allow_unknown) {
                nx_log(obj, NX_LOG_VERBOSE, "Ignoring unknown query string option '%.*s'\n",
                       (int)len, str);
                // Skips the value too, so that it is not taken for the next name.
                str += len;
                str += strcspn(str, "&");
                if (*str == '&')
                    str++;
                continue;
            }
            nx_log(obj, NX_LOG_ERROR, "Query string option '%.*s' does not exist\n", (int)len,
                   str);
            return NXERROR_OPTION_NOT_FOUND;
        }
        str += len;
        if (*str == '=') {
            str++;
            len = strcspn(str, "&");
            if (kr_urldecode_buf(optval, sizeof(optval), str, len, 1) < 0) {
                nx_log(obj, NX_LOG_ERROR, "Query string option '%s' value is too long\n", opt);
                return NXERROR(EINVAL);
            }
            ret = nx_opt_set(obj, opt, optval, 0);
            if (ret < 0)
                return ret;
            str += len;
        } else {
            // A bare name means 1, which is accepted for boolean options and for "listen":
            // "a=1&listen" sets listen to 1.
            if (o->type != NX_OPT_TYPE_BOOL && strcmp(opt, "listen")) {
                nx_log(obj, NX_LOG_ERROR, "Non-bool query string option '%s' has no value\n",
                       opt);
                return NXERROR(EINVAL);
            }
            ret = nx_opt_set_int(obj, opt, 1, 0);
            if (ret < 0)
                return ret;
        }
        if (*str == '&')
            str++;
    }
    return 0;
}

// Reads pairs such as: realm="x, y", qop=auth. For each one the callback picks the buffer that
// receives the value; the text after the last pair ends the loop when it holds no '='.
void kr_parse_key_value(const char *str, KRParseKeyValueCallback callback, void *context)
{
    const char *ptr = str;
    for (;;) {
        while (*ptr && (is_space(*ptr) || *ptr == ','))
            ptr++;
        if (!*ptr)
            break;
        const char *key = ptr;
        if (!(ptr = strchr(key, '=')))
            break;
        ptr++;
        char *dest = nullptr;
        int dest_len = 0;
        // The key is not terminated, and its length includes the '=', so "qop=" is passed with
        // length 4.
        callback(context, key, (int)(ptr - key), &dest, &dest_len);
        // Without a buffer the value is still scanned, only not stored, so parsing goes on with
        // the next pair.
        if (dest_len <= 0)
            dest = nullptr;
        // The last byte is reserved for the terminator; a longer value is cut without notice.
        char *const dest_end = dest ? dest + dest_len - 1 : nullptr;

        if (*ptr == '"') {
            ptr++;
            while (*ptr && *ptr != '"') {
                if (*ptr == '\\') {
                    // A backslash that ends the string must not be skipped as a pair, as that
                    // would step over the terminator.
                    if (!ptr[1])
                        break;
                    if (dest && dest < dest_end)
                        *dest++ = ptr[1];
                    ptr += 2;
                } else {
                    if (dest && dest < dest_end)
                        *dest++ = *ptr;
                    ptr++;
                }
            }
            if (*ptr == '"')
                ptr++;
        } else {
            for (; *ptr && !(is_space(*ptr) || *ptr == ','); ptr++)
                if (dest && dest < dest_end)
                    *dest++ = *ptr;
        }
        if (dest)
            *dest = 0;
    }
}

// File names and directories.

int kr_frame_filename_bprint(NXBPrint *buf, const char *path, int64_t number, int flags)
{
    // Expands "%d" or "%05d" to the number and "%%" to a percent sign. Any other conversion fails,
    // as does a pattern without a number, and buf may hold partial text by then.
    bool percentd_found = false;
    const char *p = path;
    for (;;) {
        char c = *p++;
        if (c == 0)
            break;
        if (c != '%') {
            nx_bprint_chars(buf, c, 1);
            continue;
        }
        int nd;
        do {
            nd = 0;
            while (is_digit(*p)) {
                // Checked before multiplying, so the width cannot overflow an int.
                if (nd >= INT_MAX / 10 - 255)
                    return NXERROR(EINVAL);
                nd = nd * 10 + *p++ - '0';
            }
            c = *p++;
        } while (is_digit(c));

        switch (c) {
        case '%':
            nx_bprint_chars(buf, c, 1);
            break;
        case 'd':
            if (!(flags & NX_FRAME_FILENAME_FLAGS_MULTIPLE) && percentd_found)
                return NXERROR(EINVAL);
            percentd_found = true;
            // The sign takes up one column, so the width grows by one to keep the digits: "%03d"
            // with -5 gives "-005".
            if (number < 0)
                nd += 1;
            nx_bprintf(buf, "%0*ld", nd, (long)number);
            break;
        default:
            // Also a '%' that ends the pattern: never read past it.
            return NXERROR(EINVAL);
        }
    }
    if (!percentd_found)
        return NXERROR(EINVAL);
    if (!nx_bprint_is_complete(buf) && !(flags & NX_FRAME_FILENAME_FLAGS_IGNORE_TRUNCATION))
        return NXERROR(ENOMEM);
    return 0;
}

int nx_filename_number_test(const char *filename)
{
    if (!filename)
        return 0;
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_COUNT_ONLY);
    // The text is only counted, not stored, so truncation has to be ignored here. The result is 1
    // for a usable pattern and 0 otherwise.
    const int ret = kr_frame_filename_bprint(&bp, filename, 1,
                                             NX_FRAME_FILENAME_FLAGS_IGNORE_TRUNCATION);
    nx_bprint_finalize(&bp, nullptr);
    return ret >= 0;
}

int kr_get_frame_filename(char *buf, int buf_size, const char *path, int64_t number, int flags)
{
    NXBPrint bp;
    nx_bprint_init_for_buffer(&bp, buf, buf_size > 0 ? (unsigned)buf_size : 0);
    const int ret = kr_frame_filename_bprint(&bp, path, number, flags);
    // All errors become -1, including a name that does not fit in buf.
    return ret < 0 ? -1 : 0;
}

int nx_get_frame_filename2(char *buf, int buf_size, const char *path, int number, int flags)
{
    return kr_get_frame_filename(buf, buf_size, path, number, flags);
}

int nx_get_frame_filename(char *buf, int buf_size, const char *path, int number)
{
    // With no flags, a second "%d" in the pattern is refused.
    return nx_get_frame_filename2(buf, buf_size, path, number, 0);
}

int kr_mkdir_p(const char *path)
{
    if (!path)
        return -1;
    char *temp = nx_strdup(path);
    if (!temp)
        return -1;
    char *pos = temp;
    // Skips a leading separator or "./", so the loop does not try to create an empty name or the
    // current directory.
    if (*pos == '/' || *pos == '\\')
        pos++;
    else if (!strncmp(pos, "./", 2) || !strncmp(pos, ".\\", 2))
        pos += 2;
    int ret = 0;
    for (; *pos; ++pos) {
        if (*pos == '/' || *pos == '\\') {
            const char sep = *pos;
            *pos = 0;
            // The separator is briefly replaced by a terminator, so "a/b/c" creates "a" and then
            // "a/b". Each result overwrites the last, which lets parents that already exist pass.
            ret = mkdir(temp, 0755);
            *pos = sep;
        }
    }
    // The last component has no separator after it and is created here; after a trailing separator
    // the loop has already done it. If that last directory exists, the function returns -1.
    if (pos == temp || (pos[-1] != '/' && pos[-1] != '\\'))
        ret = mkdir(temp, 0755);
    nx_free(temp);
    return ret;
}

// Times and text.

int64_t kr_ntp_time(void)
{
    // Dividing and multiplying by 1000 drops the microseconds below a whole millisecond.
    return (nx_gettime() / 1000) * 1000 + NTP_OFFSET_US;
}

uint64_t kr_ntp_time_format(uint64_t ntp_time_us)
{
    const uint64_t sec = ntp_time_us / 1000000;
    const uint64_t usec = ntp_time_us % 1000000;
    // Scaling by 0xFFFFFFFF rather than 2^32 keeps the fraction within 32 bits: 500000 gives
    // 0x7FFFFFFF. The product stays far below the 64-bit limit.
    const uint64_t frac_part = usec * UINT64_C(0xFFFFFFFF) / 1000000;
    if (sec > UINT64_C(0xFFFFFFFF))
        nx_log(nullptr, NX_LOG_WARNING, "NTP time format roll over detected\n");
    // Seconds beyond 32 bits lose their high bits in this shift; the warning above does not stop
    // the conversion.
    return (sec << 32) | frac_part;
}

uint64_t kr_parse_ntp_time(uint64_t ntp_ts)
{
    const uint64_t sec = ntp_ts >> 32;
    const uint64_t frac_part = ntp_ts & UINT64_C(0xFFFFFFFF);
    // Division rounds down, so a round trip can lose a microsecond: 0x7FFFFFFF comes back as
    // 499999.
    return sec * 1000000 + frac_part * 1000000 / UINT64_C(0xFFFFFFFF);
}

// buff needs 2 * s + 1 bytes. The high half of each byte comes first, and s <= 0 gives an empty
// string.
char *kr_data_to_hex(char *buff, const uint8_t *src, int s, int lowercase)
{
    const char *table = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
    for (int i = 0; i < s; i++) {
        buff[i * 2] = table[src[i] >> 4];
        buff[i * 2 + 1] = table[src[i] & 0xF];
    }
    buff[2 * (s > 0 ? s : 0)] = 0;
    return buff;
}

int kr_hex_to_data(uint8_t *data, const char *p)
{
    int len = 0;
    // The leading 1 marks how many digits have arrived: "4F" takes v from 1 to 0x14 to 0x14F, and
    // bit 8 then signals a full byte, 0x4F. A single digit left at the end is dropped.
    int v = 1;
    for (;;) {
        p += strspn(p, " \t\r\n");
        if (!*p)
            break;
        int c = (unsigned char)*p++;
        if (c >= '0' && c <= '9')
            c -= '0';
        else if (c >= 'A' && c <= 'F')
            c -= 'A' - 10;
        else if (c >= 'a' && c <= 'f')
            c -= 'a' - 10;
        else
            break;
        v = (v << 4) | c;
        if (v & 0x100) {
            // With null data the bytes are only counted, so a first call can find the size needed.
            // Whitespace may stand even between the two digits of a byte; any other character that
            // is not a hex digit ends the parse.
            if (data)
                data[len] = (uint8_t)v;
            len++;
            v = 1;
        }
    }
    return len;
}

int kr_dict_set_timestamp(NXDictionary **dict, const char *key, int64_t timestamp)
{
    // Floor division, so that times before 1970 keep a positive fraction.
    int64_t seconds = timestamp / 1000000;
    int64_t micro = timestamp % 1000000;
    // For timestamp -1 the division gives 0 and -1, corrected here to second -1 and 999999, which
    // prints as 1969-12-31T23:59:59.999999Z.
    if (micro < 0) {
        micro += 1000000;
        seconds -= 1;
    }
    const time_t t = (time_t)seconds;
    struct tm tmbuf;
    if (!gmtime_r(&t, &tmbuf))
        return NXERROR_EXTERNAL;
    char buf[48];
    if (!strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tmbuf))
        return NXERROR_EXTERNAL;
    nx_strlcatf(buf, sizeof(buf), ".%06dZ", (int)micro);
    return nx_dict_set(dict, key, buf, 0);
}

int kr_bprint_to_codecpar_extradata(NXCodecParameters *par, NXBPrint *buf)
{
    // Completeness and length are read before finalizing, which hands the text over to str. From
    // there on str has to be freed on every path.
    const bool complete = nx_bprint_is_complete(buf);
    const unsigned len = buf->len;
    char *str = nullptr;
    const int ret = nx_bprint_finalize(buf, &str);
    if (ret < 0)
        return ret;
    if (!complete) {
        nx_free(str);
        return NXERROR(ENOMEM);
    }
    // Extradata is followed by zeroed padding that readers may touch.
    auto *extradata = static_cast<uint8_t *>(nx_mallocz((size_t)len + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata) {
        nx_free(str);
        return NXERROR(ENOMEM);
    }
    memcpy(extradata, str, len);
    nx_free(str);
    // The old extradata is released only after the new block is ready, so a failed allocation
    // leaves par unchanged.
    nx_freep(&par->extradata);
    par->extradata = extradata;
    par->extradata_size = (int)len;
    return 0;
}

int nxformat_network_init(void)
{
    // There is nothing to set up, so this succeeds however often it is called.
    return 0;
}

int nxformat_network_deinit(void)
{
    return 0;
}
