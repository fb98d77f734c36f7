// The URL layer: protocol choice, URL contexts with their lists and
// options, the retry loop, byte I/O over URLs and whole-resource
// operations.
#include "libnxformat/url.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/time.h"
#include "libnxutil/version.h"

namespace {

// Opens URLs through a table of protocols and moves bytes over them. A URL's scheme selects the
// protocol, kr_url_alloc builds a context with the protocol's private data, options are set on it,
// and kr_url_connect checks the protocol lists and opens it. Reads and writes then pass through
// one retry loop into the protocol's callbacks. krio_fdopen puts a buffered NXIOContext on top,
// with the URL context as its opaque pointer, and nxio_close takes both down. Checking, moving and
// deleting need an allocated context but, apart from the fallback in nxio_check, no connection.
constexpr int IO_BUFFER_SIZE = 32768;
// Attempts that report EAGAIN are repeated at once this many times; after that each one is
// followed by a 1000 microsecond sleep.
constexpr int FAST_RETRIES = 5;
constexpr unsigned RETRY_SLEEP_US = 1000;

const char *urlcontext_to_name(void *ptr)
{
    const URLContext *h = static_cast<URLContext *>(ptr);
    return h->protocol ? h->protocol->name : "NULL";
}

// Only private data with a class is handed out, as option code reads a class pointer from the
// start of the object it visits.
void *urlcontext_child_next(void *obj, void *prev)
{
    URLContext *h = static_cast<URLContext *>(obj);
    if (!prev && h->priv_data && h->protocol->priv_class)
        return h->priv_data;
    return nullptr;
}

// The iterator holds the index of the next protocol to look at. Protocols without a class are
// skipped, and a call after the last one returns null again.
const NXClass *urlcontext_child_class_iterate(void **iter)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    const NXClass *c = nullptr;
    for (; kr_url_protocols[i]; i++) {
        c = kr_url_protocols[i]->priv_class;
        if (c) {
            i++;
            break;
        }
    }
    *iter = reinterpret_cast<void *>(i);
    return c;
}

constexpr int D = NX_OPT_FLAG_DECODING_PARAM;
constexpr int E = NX_OPT_FLAG_ENCODING_PARAM;

// The strings are stored in the URLContext itself and are released by nx_opt_free. An rw_timeout
// of 0, the default, means retry_steps sets no limit.
const NXOption url_options[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used",
     offsetof(URLContext, protocol_whitelist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D,
     nullptr},
    {"protocol_blacklist", "List of protocols that are not allowed to be used",
     offsetof(URLContext, protocol_blacklist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D,
     nullptr},
    {"rw_timeout", "Timeout for IO operations (in microseconds)",
     offsetof(URLContext, rw_timeout), NX_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX,
     E | D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

void *nxio_child_next(void *obj, void *prev)
{
    return prev ? nullptr : static_cast<NXIOContext *>(obj)->opaque;
}

// There is one child class, so iter is only a flag: null gives the class, anything else ends the
// walk.
const NXClass *nxio_child_class_iterate(void **iter)
{
    const NXClass *c = *iter ? nullptr : &kr_url_context_class;
    *iter = reinterpret_cast<void *>(uintptr_t{1});
    return c;
}

const NXOption nxio_options[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used",
     offsetof(NXIOContext, protocol_whitelist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Frees a context made by kr_url_alloc that is not connected.
void free_url_context(URLContext *uc)
{
    // The private options go first, while the class pointer at the start of priv_data is still
    // there. The filename shares uc's allocation and needs no free of its own.
    if (uc->priv_data) {
        if (uc->protocol->priv_class)
            nx_opt_free(uc->priv_data);
        nx_freep(&uc->priv_data);
    }
    nx_opt_free(uc);
    nx_free(uc);
}

// Cuts a "name,<sep>key<sep>value<sep>...<sep><sep>" option prefix out of
// the file name and applies it; only a "subfile" protocol takes options
// this way.
int apply_option_prefix(URLContext *uc)
{
    const char *rest;
    if (!nx_strstart(uc->filename, uc->protocol->name, &rest) || *rest != ',')
        return 0;
    char *start = uc->filename + (rest - uc->filename);
    const char sep = start[1];
    int ret = strcmp(uc->protocol->name, "subfile") ? NXERROR(EINVAL) : 0;
    if (!sep)
        ret = NXERROR(EINVAL);
    char *p = sep ? start + 2 : start + 1;
    char *key = nullptr;
    char *val;
    // With sep ',' and "subfile,,start,0,end,9,,:a", the rounds set start to 0 and end to 9. p
    // then stands on the next ',' so key equals p, which ends the loop and marks a proper end of
    // the list.
    while (ret >= 0 && (key = strchr(p, sep)) && p < key && (val = strchr(key + 1, sep))) {
        *val = *key = 0;
        // Key and value are cut out by writing zeros over the separators, which are put back after
        // the log call since that prints p as a bare key.
        ret = nx_opt_set(uc->priv_data, p, key + 1, 0);
        if (ret == NXERROR_OPTION_NOT_FOUND)
            nx_log(uc, NX_LOG_ERROR, "Key '%s' not found.\n", p);
        *val = *key = sep;
        p = val + 1;
    }
    if (ret < 0 || p != key) {
        nx_log(uc, NX_LOG_ERROR, "Error parsing options string %s\n", start);
        return NXERROR(EINVAL);
    }
    // strlen(key) counts the separator under key but not the final zero, so it equals the text
    // after key plus that zero: the name in the example becomes "subfile:a".
    memmove(start, key + 1, strlen(key));
    return 0;
}

// Repeats transfer(bytes done so far) until size_min bytes are done, with
// the interrupt, retry and time-out rules of the URL layer.
template <typename Transfer>
int retry_steps(URLContext *h, int size_min, Transfer transfer)
{
    int len = 0;
    int fast_retries = FAST_RETRIES;
    int64_t wait_since = 0;
    // The interrupt callback is asked before each attempt, including those after EINTR, so it can
    // end a wait that has no time-out. A size_min of 0 returns 0 without a transfer.
    while (len < size_min) {
        if (kr_check_interrupt(&h->interrupt_callback))
            return NXERROR_EXIT;
        int ret = transfer(len);
        if (ret == NXERROR(EINTR))
            continue;
        // Non-blocking callers get the result of a single attempt as it is, EAGAIN and short
        // counts included.
        if (h->flags & NXIO_FLAG_NONBLOCK)
            return ret;
        if (ret == NXERROR(EAGAIN)) {
            ret = 0;
            if (fast_retries) {
                fast_retries--;
            } else {
                // The clock starts at the first attempt that would sleep and is reset by progress,
                // so rw_timeout limits the time without bytes, not the whole transfer: with
                // 2000000, EIO comes after more than two idle seconds. Protocols with
                // times_own_waits are left out.
                if (h->rw_timeout && !h->times_own_waits) {
                    if (!wait_since)
                        wait_since = nx_gettime_relative();
                    else if (nx_gettime_relative() > wait_since + h->rw_timeout)
                        return NXERROR(EIO);
                }
                nx_usleep(RETRY_SLEEP_US);
            }
        } else if (ret == NXERROR_EOF) {
            // Bytes moved before the end are reported as a short count; with none, the caller sees
            // EOF. Other errors are returned even when len is above 0.
            return len > 0 ? len : NXERROR_EOF;
        } else if (ret < 0) {
            return ret;
        }
        if (ret) {
            // After progress at least two quick retries are available again before sleeping.
            fast_retries = NXMAX(fast_retries, 2);
            wait_since = 0;
        }
        len += ret;
    }
    return len;
}

// Exactly one of rbuf and wbuf is given and picks the direction. A size_min of 1 returns as soon
// as something has arrived; one equal to size insists on the full amount.
int retry_transfer(URLContext *h, uint8_t *rbuf, const uint8_t *wbuf, int size, int size_min)
{
    return retry_steps(h, size_min, [&](int len) {
        return rbuf ? h->protocol->read(h, rbuf + len, size - len)
                    : h->protocol->write(h, wbuf + len, size - len);
    });
}

}  // namespace

const NXClass kr_url_context_class = {
    .class_name = "URLContext",
    .item_name = urlcontext_to_name,
    .option = url_options,
    .version = LIBNXUTIL_VERSION_INT,
    .child_next = urlcontext_child_next,
    .child_class_iterate = urlcontext_child_class_iterate,
};

// Linking to URLContext as a child class lets a search with NX_OPT_SEARCH_CHILDREN on an
// NXIOContext reach URL and protocol options; krio_copy_url_options depends on it.
const NXClass nxio_class = {
    .class_name = "NXIOContext",
    .item_name = nx_default_item_name,
    .option = nxio_options,
    .version = LIBNXUTIL_VERSION_INT,
    .child_next = nxio_child_next,
    .child_class_iterate = nxio_child_class_iterate,
};

// Protocol registry.

const KRURLProtocol **kr_url_get_protocols(const char *whitelist, const char *blacklist)
{
    size_t count = 0;
    while (kr_url_protocols[count])
        count++;
    // The extra zeroed slot ends the array. The caller frees the array but not its entries, which
    // belong to the protocol table.
    auto **ret = static_cast<const KRURLProtocol **>(nx_calloc(count + 1, sizeof(KRURLProtocol *)));
    if (!ret)
        return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        const KRURLProtocol *p = kr_url_protocols[i];
        // An empty list filters nothing, just like a null one.
        if (whitelist && *whitelist && !nx_match_name(p->name, whitelist))
            continue;
        if (blacklist && *blacklist && nx_match_name(p->name, blacklist))
            continue;
        ret[n++] = p;
    }
    return ret;
}

const KRURLProtocol *kr_url_find_protocol(const char *filename)
{
    static const char scheme_chars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    char proto_str[128];
    char proto_nested[128];
    const size_t proto_len = strspn(filename, scheme_chars);

    // Without a ':' right after the scheme characters the name is a local path: "clip.mp4" and
    // "/tmp/a:b" both become "file", while "data:x" gives "data". A "subfile," name stops at its
    // comma, so a later ':' is enough for it.
    if (filename[proto_len] != ':' &&
        (strncmp(filename, "subfile,", 8) || !strchr(filename + proto_len + 1, ':')))
        nx_strlcpy(proto_str, "file", sizeof(proto_str));
    else
        nx_strlcpy(proto_str, filename, NXMIN(proto_len + 1, sizeof(proto_str)));

    // For "one+two:" the part before '+' is kept as well, but only protocols flagged for nested
    // schemes may match by it.
    nx_strlcpy(proto_nested, proto_str, sizeof(proto_nested));
    if (char *plus = strchr(proto_nested, '+'))
        *plus = 0;

    const KRURLProtocol **protocols = kr_url_get_protocols(nullptr, nullptr);
    if (!protocols)
        return nullptr;
    const KRURLProtocol *found = nullptr;
    for (int i = 0; protocols[i]; i++) {
        const KRURLProtocol *p = protocols[i];
        if (!strcmp(proto_str, p->name) ||
            ((p->flags & KR_URL_PROTOCOL_FLAG_NESTED_SCHEME) && !strcmp(proto_nested, p->name))) {
            found = p;
            break;
        }
    }
    nx_free(protocols);
    if (found)
        return found;

    if (!strncmp(filename, "https:", 6) || !strncmp(filename, "tls:", 4) ||
        !strncmp(filename, "dtls:", 5))
        nx_log(nullptr, NX_LOG_WARNING,
               "https or dtls protocol not found, recompile Korvid with openssl, gnutls or "
               "securetransport enabled.\n");
    return nullptr;
}

const char *nxio_find_protocol_name(const char *url)
{
    const KRURLProtocol *p = kr_url_find_protocol(url);
    return p ? p->name : nullptr;
}

const char *nxio_enum_protocols(void **opaque, int output)
{
    // opaque holds where to resume, so start with null and repeat until null is returned; that
    // also resets opaque for a new walk.
    for (uintptr_t i = reinterpret_cast<uintptr_t>(*opaque); kr_url_protocols[i]; i++) {
        const KRURLProtocol *p = kr_url_protocols[i];
        if ((output && p->write) || (!output && p->read)) {
            *opaque = reinterpret_cast<void *>(i + 1);
            return p->name;
        }
    }
    *opaque = nullptr;
    return nullptr;
}

const NXClass *nxio_protocol_get_class(const char *name)
{
    for (int i = 0; kr_url_protocols[i]; i++)
        if (!strcmp(kr_url_protocols[i]->name, name))
            return kr_url_protocols[i]->priv_class;
    return nullptr;
}

// URL contexts.

int kr_check_interrupt(const NXIOInterruptCB *cb)
{
    if (cb && cb->callback)
        return cb->callback(cb->opaque);
    return 0;
}

int kr_url_alloc(URLContext **puc, const char *filename, int flags,
                 const NXIOInterruptCB *int_cb)
{
    *puc = nullptr;
    // On success the caller owns a context that is set up but not opened, so options can still be
    // set before kr_url_connect. On failure *puc stays null.
    const KRURLProtocol *p = kr_url_find_protocol(filename);
    if (!p)
        return NXERROR_PROTOCOL_NOT_FOUND;
    if ((flags & NXIO_FLAG_READ) && !p->read) {
        nx_log(nullptr, NX_LOG_ERROR, "Impossible to open the '%s' protocol for reading\n",
               p->name);
        return NXERROR(EIO);
    }
    if ((flags & NXIO_FLAG_WRITE) && !p->write) {
        nx_log(nullptr, NX_LOG_ERROR, "Impossible to open the '%s' protocol for writing\n",
               p->name);
        return NXERROR(EIO);
    }

    const size_t len = strlen(filename) + 1;
    // One zeroed block holds the struct and, right behind it, a private copy of the filename.
    auto *uc = static_cast<URLContext *>(nx_mallocz(sizeof(URLContext) + len));
    if (!uc)
        return NXERROR(ENOMEM);
    uc->klass = &kr_url_context_class;
    uc->filename = reinterpret_cast<char *>(uc + 1);
    memcpy(uc->filename, filename, len);
    uc->protocol = p;
    uc->flags = flags;
    uc->streamed = 0;
    uc->max_packet_size = 0;

    if (p->priv_data_size) {
        uc->priv_data = nx_mallocz(p->priv_data_size);
        if (!uc->priv_data) {
            free_url_context(uc);
            return NXERROR(ENOMEM);
        }
        if (p->priv_class) {
            *static_cast<const NXClass **>(uc->priv_data) = p->priv_class;
            // The class pointer must already be in place for the option calls. Defaults come
            // before the prefix so that options in the filename override them.
            nx_opt_set_defaults(uc->priv_data);
            const int ret = apply_option_prefix(uc);
            if (ret < 0) {
                free_url_context(uc);
                return ret;
            }
        }
    }
    // Copied by value, so the caller's struct may go away; what its opaque points to may not.
    if (int_cb)
        uc->interrupt_callback = *int_cb;
    *puc = uc;
    return 0;
}

int kr_url_connect(URLContext *uc, NXDictionary **options)
{
    NXDictionary *tmp_opts = nullptr;
    if (!options)
        options = &tmp_opts;

    // Lists in the options must be the ones this context already holds.
    const NXDictionaryEntry *e = nx_dict_get(*options, "protocol_whitelist", nullptr, 0);
    nx_assert0(!e || (uc->protocol_whitelist && !strcmp(uc->protocol_whitelist, e->value)));
    e = nx_dict_get(*options, "protocol_blacklist", nullptr, 0);
    nx_assert0(!e || (uc->protocol_blacklist && !strcmp(uc->protocol_blacklist, e->value)));

    // Both lists are checked before the protocol's open is called, so a refused protocol is not
    // opened.
    if (uc->protocol_whitelist &&
        nx_match_list(uc->protocol->name, uc->protocol_whitelist, ',') <= 0) {
        nx_log(uc, NX_LOG_ERROR, "Protocol '%s' not on whitelist '%s'!\n", uc->protocol->name,
               uc->protocol_whitelist);
        return NXERROR(EINVAL);
    }
    if (uc->protocol_blacklist &&
        nx_match_list(uc->protocol->name, uc->protocol_blacklist, ',') > 0) {
        nx_log(uc, NX_LOG_ERROR, "Protocol '%s' on blacklist '%s'!\n", uc->protocol->name,
               uc->protocol_blacklist);
        return NXERROR(EINVAL);
    }

    // This comes after the check, so the default list does not limit the protocol itself but what
    // it opens through the options.
    if (!uc->protocol_whitelist && uc->protocol->default_whitelist) {
        nx_log(uc, NX_LOG_DEBUG, "Setting default whitelist '%s'\n",
               uc->protocol->default_whitelist);
        uc->protocol_whitelist = nx_strdup(uc->protocol->default_whitelist);
        if (!uc->protocol_whitelist)
            return NXERROR(ENOMEM);
    } else if (!uc->protocol_whitelist) {
        nx_log(uc, NX_LOG_DEBUG, "No default whitelist set\n");
    }

    // Nested opens inherit the lists through the options.
    int err = nx_dict_set(options, "protocol_whitelist", uc->protocol_whitelist, 0);
    if (err >= 0)
        err = nx_dict_set(options, "protocol_blacklist", uc->protocol_blacklist, 0);
    if (err < 0) {
        nx_dict_free(&tmp_opts);
        return err;
    }

    err = uc->protocol->open2 ? uc->protocol->open2(uc, uc->filename, uc->flags, options)
                              : uc->protocol->open(uc, uc->filename, uc->flags);

    // The two lists were added just for the open call and are taken out again, so that the caller
    // does not get them back in its dictionary.
    nx_dict_set(options, "protocol_whitelist", nullptr, 0);
    nx_dict_set(options, "protocol_blacklist", nullptr, 0);
    nx_dict_free(&tmp_opts);

    // connected is still 0 here, so a later kr_url_closep frees the context without calling the
    // protocol's close.
    if (err < 0)
        return err;
    uc->connected = 1;
    // Writers and local files are tested with a real seek to 0, and a failure marks them streamed,
    // which makes krio_fdopen report them as not seekable. Other readers keep what their open set.
    if ((uc->flags & NXIO_FLAG_WRITE) || !strcmp(uc->protocol->name, "file"))
        if (!uc->streamed && kr_url_seek(uc, 0, SEEK_SET) < 0)
            uc->streamed = 1;
    return err;
}

int kr_url_open_whitelist(URLContext **puc, const char *filename, int flags,
                          const NXIOInterruptCB *int_cb, NXDictionary **options,
                          const char *whitelist, const char *blacklist, URLContext *parent)
{
    NXDictionary *tmp_opts = nullptr;
    int ret = kr_url_alloc(puc, filename, flags, int_cb);
    if (ret < 0)
        return ret;
    URLContext *uc = *puc;

    // Later settings win: first the parent's options, then the caller's for the URL context and
    // for the private data, then the two lists.
    if (parent && (ret = nx_opt_copy(uc, parent)) < 0)
        goto fail;
    if (options && (ret = nx_opt_set_dict(uc, options)) < 0)
        goto fail;
    if (options && uc->protocol->priv_class && (ret = nx_opt_set_dict(uc->priv_data, options)) < 0)
        goto fail;

    // The lists need a dictionary to travel in even if the caller gave none.
    if (!options)
        options = &tmp_opts;

    {
        const NXDictionaryEntry *e;
        nx_assert0(!whitelist || !(e = nx_dict_get(*options, "protocol_whitelist", nullptr, 0)) ||
                   !strcmp(whitelist, e->value));
        nx_assert0(!blacklist || !(e = nx_dict_get(*options, "protocol_blacklist", nullptr, 0)) ||
                   !strcmp(blacklist, e->value));
    }

    if ((ret = nx_dict_set(options, "protocol_whitelist", whitelist, 0)) < 0)
        goto fail;
    if ((ret = nx_dict_set(options, "protocol_blacklist", blacklist, 0)) < 0)
        goto fail;
    if ((ret = nx_opt_set_dict(uc, options)) < 0)
        goto fail;

    ret = kr_url_connect(uc, options);
    if (ret >= 0) {
        nx_dict_free(&tmp_opts);
        return 0;
    }
// Closing also sets *puc to null, so no half-open context reaches the caller.
fail:
    nx_dict_free(&tmp_opts);
    kr_url_closep(puc);
    return ret;
}

// Returns as soon as at least one byte is there, without waiting for a full buffer. The untyped
// pointer lets it serve as an NXIOContext callback.
int kr_url_read(void *urlcontext, uint8_t *buf, int size)
{
    URLContext *h = static_cast<URLContext *>(urlcontext);
    if (!(h->flags & NXIO_FLAG_READ))
        return NXERROR(EIO);
    return retry_transfer(h, buf, nullptr, size, 1);
}

// Waits until size bytes are read; less comes back at the end of input or from a non-blocking
// context.
int kr_url_read_complete(URLContext *h, uint8_t *buf, int size)
{
    if (!(h->flags & NXIO_FLAG_READ))
        return NXERROR(EIO);
    return retry_transfer(h, buf, nullptr, size, size);
}

int kr_url_write(void *urlcontext, const uint8_t *buf, int size)
{
    URLContext *h = static_cast<URLContext *>(urlcontext);
    if (!(h->flags & NXIO_FLAG_WRITE))
        return NXERROR(EIO);
    // A write larger than one packet is refused rather than split.
    if (h->max_packet_size && size > h->max_packet_size)
        return NXERROR(EIO);
    return retry_transfer(h, nullptr, buf, size, size);
}

int kr_url_write_pair(void *urlcontext, const uint8_t *a, int a_size, const uint8_t *b,
                      int b_size)
{
    URLContext *h = static_cast<URLContext *>(urlcontext);
    if (!(h->flags & NXIO_FLAG_WRITE) || !h->protocol->write_pair)
        return NXERROR(EIO);
    // Subtracting first keeps the test itself from overflowing; the sum below then fits an int.
    if (a_size < 0 || b_size < 0 || a_size > INT_MAX - b_size)
        return NXERROR(EINVAL);
    const int size = a_size + b_size;
    if (h->max_packet_size && size > h->max_packet_size)
        return NXERROR(EIO);
    // With sizes 100 and 50: 30 bytes done continues with 70 bytes of a and all of b, while 120
    // done continues with the last 30 bytes of b by a plain write.
    return retry_steps(h, size, [&](int len) {
        if (len < a_size)
            return h->protocol->write_pair(h, a + len, a_size - len, b, b_size);
        return h->protocol->write(h, b + (len - a_size), size - len);
    });
}

int64_t kr_url_seek(void *urlcontext, int64_t pos, int whence)
{
    URLContext *h = static_cast<URLContext *>(urlcontext);
    if (!h->protocol->seek)
        return NXERROR(ENOSYS);
    return h->protocol->seek(h, pos, whence & ~NXSEEK_FORCE);
}

int64_t kr_url_size(URLContext *h)
{
    int64_t size = kr_url_seek(h, 0, NXSEEK_SIZE);
    if (size < 0) {
        // Without a size query, seeking to the last byte gives size - 1, for example 999 for 1000
        // bytes, so one is added. The old position is fetched first and restored after.
        const int64_t pos = kr_url_seek(h, 0, SEEK_CUR);
        size = kr_url_seek(h, -1, SEEK_END);
        if (size < 0)
            return size;
        size++;
        kr_url_seek(h, pos, SEEK_SET);
    }
    return size;
}

int kr_url_get_file_handle(URLContext *h)
{
    if (!h || !h->protocol || !h->protocol->get_file_handle)
        return -1;
    return h->protocol->get_file_handle(h);
}

int kr_url_get_multi_file_handle(URLContext *h, int **handles, int *numhandles)
{
    if (!h || !h->protocol)
        return NXERROR(ENOSYS);
    if (h->protocol->get_multi_file_handle)
        return h->protocol->get_multi_file_handle(h, handles, numhandles);
    // A protocol with a single handle is presented as an array of one, allocated here and left to
    // the caller to free.
    if (!h->protocol->get_file_handle)
        return NXERROR(ENOSYS);
    *handles = static_cast<int *>(nx_malloc(sizeof(**handles)));
    if (!*handles)
        return NXERROR(ENOMEM);
    *numhandles = 1;
    *handles[0] = h->protocol->get_file_handle(h);
    return 0;
}

int kr_url_get_short_seek(void *urlcontext)
{
    URLContext *h = static_cast<URLContext *>(urlcontext);
    if (!h || !h->protocol || !h->protocol->get_short_seek)
        return NXERROR(ENOSYS);
    return h->protocol->get_short_seek(h);
}

int kr_url_shutdown(URLContext *h, int flags)
{
    if (!h || !h->protocol || !h->protocol->shutdown)
        return NXERROR(ENOSYS);
    return h->protocol->shutdown(h, flags);
}

int kr_url_accept(URLContext *s, URLContext **c)
{
    nx_assert0(!*c);
    if (s->protocol->accept)
        return s->protocol->accept(s, c);
    return NXERROR(EBADF);
}

int kr_url_handshake(URLContext *c)
{
    // A nonzero result, error or not, leaves connected as it was; only 0 or a protocol without a
    // handshake sets it.
    if (c->protocol->handshake) {
        const int ret = c->protocol->handshake(c);
        if (ret)
            return ret;
    }
    c->connected = 1;
    return 0;
}

int kr_url_closep(URLContext **hh)
{
    URLContext *h = *hh;
    if (!h)
        return 0;
    int ret = 0;
    // A context that was allocated but not connected gets no protocol close. The context is freed
    // whatever close returns, and that result is passed on.
    if (h->connected && h->protocol->close)
        ret = h->protocol->close(h);
    free_url_context(h);
    *hh = nullptr;
    return ret;
}

int kr_url_close(URLContext *h)
{
    // Clears only the local copy of the pointer; the caller's own is stale afterwards.
    return kr_url_closep(&h);
}

// Byte I/O over URLs.

int krio_fdopen(NXIOContext **sp, URLContext *h)
{
    *sp = nullptr;
    // One packet if the protocol limits packets, otherwise 32768 bytes; a streamed reader gets
    // twice that, 65536.
    int buffer_size = h->max_packet_size ? h->max_packet_size : IO_BUFFER_SIZE;
    // Streams read ahead more to keep short backward seeks in the buffer.
    if (!(h->flags & NXIO_FLAG_WRITE) && h->streamed) {
        if (buffer_size > INT_MAX / 2)
            return NXERROR(EINVAL);
        buffer_size *= 2;
    }
    auto *buffer = static_cast<uint8_t *>(nx_malloc(buffer_size));
    if (!buffer)
        return NXERROR(ENOMEM);
    // h becomes the opaque pointer handed to the three callbacks. If a step below fails, h still
    // belongs to the caller.
    NXIOContext *s = nxio_alloc_context(buffer, buffer_size, (h->flags & NXIO_FLAG_WRITE) != 0,
                                        h, kr_url_read, kr_url_write, kr_url_seek);
    if (!s) {
        nx_free(buffer);
        return NXERROR(ENOMEM);
    }
    if (h->protocol_whitelist && !(s->protocol_whitelist = nx_strdup(h->protocol_whitelist)))
        goto fail;
    if (h->protocol_blacklist && !(s->protocol_blacklist = nx_strdup(h->protocol_blacklist)))
        goto fail;

    s->direct = h->flags & NXIO_FLAG_DIRECT;
    // kr_url_write_pair fails for a protocol without write_pair, so it is offered only where one
    // exists.
    if ((h->flags & NXIO_FLAG_WRITE) && h->protocol->write_pair)
        s->write_pair = kr_url_write_pair;
    s->seekable = h->streamed ? 0 : NXIO_SEEKABLE_NORMAL;
    s->max_packet_size = h->max_packet_size;
    s->min_packet_size = h->min_packet_size;
    s->read_pause = h->protocol->read_pause;
    s->read_seek = h->protocol->read_seek;
    if (s->read_seek)
        s->seekable |= NXIO_SEEKABLE_TIME;
    s->short_seek_query = kr_url_get_short_seek;
    s->klass = &nxio_class;
    // Interleaved tracks stored far apart make a reader jump between two
    // or more regions on every packet.
    if (!s->write_flag && !s->direct && s->seekable && krio_keep_read_windows(s) < 0)
        goto fail;
    *sp = s;
    return 0;

fail:
    nx_free(s->buffer_start);
    krio_context_free(&s);
    return NXERROR(ENOMEM);
}

int nxio_open_whitelist(NXIOContext **s, const char *filename, int flags,
                        const NXIOInterruptCB *int_cb, NXDictionary **options,
                        const char *whitelist, const char *blacklist)
{
    URLContext *h = nullptr;
    *s = nullptr;
    int err = kr_url_open_whitelist(&h, filename, flags, int_cb, options, whitelist, blacklist,
                                    nullptr);
    if (err < 0)
        return err;
    err = krio_fdopen(s, h);
    if (err < 0) {
        kr_url_close(h);
        return err;
    }
    return 0;
}

int nxio_open2(NXIOContext **s, const char *filename, int flags,
               const NXIOInterruptCB *int_cb, NXDictionary **options)
{
    return nxio_open_whitelist(s, filename, flags, int_cb, options, nullptr, nullptr);
}

int nxio_open(NXIOContext **s, const char *filename, int flags)
{
    return nxio_open2(s, filename, flags, nullptr, nullptr);
}

int nxio_close(NXIOContext *s)
{
    if (!s)
        return 0;
    // Flushing needs the buffer and the URL context, so it comes before both are let go.
    nxio_flush(s);
    URLContext *h = static_cast<URLContext *>(s->opaque);
    // With opaque cleared, nxio_child_next has no child to hand out for s; h is closed on its own
    // below.
    s->opaque = nullptr;
    nx_freep(&s->buffer_start);
    if (s->write_flag)
        nx_log(s, NX_LOG_VERBOSE, "Statistics: %ld bytes written, %d seeks, %d writeouts\n",
               (long)s->bytes_written, s->seek_count, s->writeout_count);
    else
        nx_log(s, NX_LOG_VERBOSE, "Statistics: %ld bytes read, %d seeks\n", (long)s->bytes_read,
               s->seek_count);
    nx_opt_free(s);
    // Saved before the context is freed. A failed close takes precedence over an earlier I/O
    // error.
    const int error = s->error;
    krio_context_free(&s);
    const int ret = kr_url_close(h);
    return ret < 0 ? ret : error;
}

int nxio_closep(NXIOContext **s)
{
    const int ret = nxio_close(*s);
    *s = nullptr;
    return ret;
}

URLContext *krio_geturlcontext(NXIOContext *s)
{
    // The read callback tells whether opaque is a URLContext; a context with other callbacks may
    // hold anything there.
    if (s && s->read_packet == kr_url_read)
        return static_cast<URLContext *>(s->opaque);
    return nullptr;
}

int nxio_accept(NXIOContext *s, NXIOContext **c)
{
    // s must be backed by a URLContext, since its opaque pointer is used as one.
    URLContext *sc = static_cast<URLContext *>(s->opaque);
    URLContext *cc = nullptr;
    const int ret = kr_url_accept(sc, &cc);
    if (ret < 0)
        return ret;
    return krio_fdopen(c, cc);
}

int nxio_handshake(NXIOContext *c)
{
    return kr_url_handshake(static_cast<URLContext *>(c->opaque));
}

int krio_copy_url_options(NXIOContext *pb, NXDictionary **options)
{
    static const char *const names[] = {"headers",    "user_agent", "cookies", "http_proxy",
                                        "referer",    "rw_timeout", "icy",     nullptr};
    int ret = 0;
    for (const char *const *name = names; *name; name++) {
        char *buf = nullptr;
        // Options that neither the URL context nor its protocol has are skipped, as are empty
        // values.
        if (nx_opt_get(pb, *name, NX_OPT_SEARCH_CHILDREN, &buf) < 0)
            continue;
        if (!buf || !*buf) {
            nx_free(buf);
            continue;
        }
        // The dictionary takes over buf, which is why it is freed only on the skipped path.
        ret = nx_dict_set(options, *name, buf, NX_DICT_KEEP_VALUE);
        if (ret < 0)
            return ret;
    }
    return ret;
}

// Whole-resource operations.

int nxio_check(const char *url, int flags)
{
    URLContext *h = nullptr;
    int ret = kr_url_alloc(&h, url, flags, nullptr);
    if (ret < 0)
        return ret;
    // A protocol's own check answers without a connection. The fallback really opens the resource
    // and, if that works, reports the requested flags as granted.
    if (h->protocol->check) {
        ret = h->protocol->check(h, flags);
    } else {
        ret = kr_url_connect(h, nullptr);
        if (ret >= 0)
            ret = flags;
    }
    kr_url_close(h);
    return ret;
}

int kr_url_move(const char *url_src, const char *url_dst)
{
    URLContext *h_src = nullptr;
    URLContext *h_dst = nullptr;
    int ret = kr_url_alloc(&h_src, url_src, NXIO_FLAG_READ_WRITE, nullptr);
    if (ret < 0)
        return ret;
    ret = kr_url_alloc(&h_dst, url_dst, NXIO_FLAG_WRITE, nullptr);
    if (ret < 0) {
        kr_url_close(h_src);
        return ret;
    }
    // Both URLs must use the same protocol. The contexts serve only to find it and carry the
    // names, so neither is connected.
    if (h_src->protocol == h_dst->protocol && h_src->protocol->move)
        ret = h_src->protocol->move(h_src, h_dst);
    else
        ret = NXERROR(ENOSYS);
    kr_url_close(h_src);
    kr_url_close(h_dst);
    return ret;
}

int kr_url_delete(const char *url)
{
    URLContext *h = nullptr;
    int ret = kr_url_alloc(&h, url, NXIO_FLAG_WRITE, nullptr);
    if (ret < 0)
        return ret;
    ret = h->protocol->delete_resource ? h->protocol->delete_resource(h) : NXERROR(ENOSYS);
    kr_url_close(h);
    return ret;
}

int kr_rename(const char *url_src, const char *url_dst, void *logctx)
{
    const int ret = kr_url_move(url_src, url_dst);
    if (ret < 0)
        nx_log(logctx, NX_LOG_ERROR, "failed to rename file %s to %s: %s\n", url_src, url_dst,
               nx_err2str(ret));
    return ret;
}

KRIODirEntry *kr_alloc_dir_entry(void)
{
    auto *entry = static_cast<KRIODirEntry *>(nx_mallocz(sizeof(KRIODirEntry)));
    if (entry) {
        // -1 marks a field as unknown, since 0 is a valid size, time or user id.
        entry->type = KRIO_ENTRY_UNKNOWN;
        entry->size = -1;
        entry->modification_timestamp = -1;
        entry->access_timestamp = -1;
        entry->status_change_timestamp = -1;
        entry->user_id = -1;
        entry->group_id = -1;
        entry->filemode = -1;
    }
    return entry;
}

int nxio_open_dir(KRIODirContext **s, const char *url, NXDictionary **options)
{
    nx_assert0(s);
    URLContext *h = nullptr;
    int ret;
    auto *ctx = static_cast<KRIODirContext *>(nx_mallocz(sizeof(KRIODirContext)));
    if (!ctx) {
        ret = NXERROR(ENOMEM);
        goto fail;
    }
    if ((ret = kr_url_alloc(&h, url, NXIO_FLAG_READ, nullptr)) < 0)
        goto fail;
    // All three callbacks are needed, or a directory could be opened and then not read or closed.
    if (!h->protocol->open_dir || !h->protocol->read_dir || !h->protocol->close_dir) {
        ret = NXERROR(ENOSYS);
        goto fail;
    }
    if (options && h->protocol->priv_class &&
        (ret = nx_opt_set_dict(h->priv_data, options)) < 0)
        goto fail;
    if ((ret = h->protocol->open_dir(h)) < 0)
        goto fail;
    // Set only after open_dir worked, so the failure path frees the context without a protocol
    // close.
    h->connected = 1;
    ctx->url_context = h;
    *s = ctx;
    return 0;

fail:
    nx_free(ctx);
    *s = nullptr;
    kr_url_closep(&h);
    return ret;
}

int nxio_read_dir(KRIODirContext *s, KRIODirEntry **next)
{
    if (!s || !s->url_context)
        return NXERROR(EINVAL);
    URLContext *h = s->url_context;
    const int ret = h->protocol->read_dir(h, next);
    // A failed read releases *next, so the caller must not pass in an uninitialised pointer.
    if (ret < 0)
        nxio_free_directory_entry(next);
    return ret;
}

int nxio_close_dir(KRIODirContext **s)
{
    nx_assert0(s);
    if (!*s || !(*s)->url_context)
        return NXERROR(EINVAL);
    URLContext *h = (*s)->url_context;
    // The directory is closed while its context still exists; the result is dropped and 0 is
    // returned.
    h->protocol->close_dir(h);
    kr_url_close(h);
    nx_freep(s);
    return 0;
}

void nxio_free_directory_entry(KRIODirEntry **entry)
{
    if (!entry || !*entry)
        return;
    // The name is a separate allocation and must go before the entry that points to it.
    nx_free((*entry)->name);
    nx_freep(entry);
}
