// The URL layer: protocol instances (URLContext) chosen from a URL's
// scheme through the protocol registry, white and black lists, a read and
// write retry loop that polls an interrupt callback and honours a time-out,
// byte I/O contexts over URLs, and whole-resource operations.
#pragma once

#include <cstdint>

#include "libnxformat/nxio.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"

// A nonzero result of callback(opaque) makes blocking reads and writes stop
// with NXERROR_EXIT.
struct NXIOInterruptCB {
    int (*callback)(void *opaque);
    void *opaque;
};

struct KRURLProtocol;

struct URLContext {
    const NXClass *klass;
    const KRURLProtocol *protocol;
    void *priv_data;
    char *filename;
    int flags;
    // 0: a stream; otherwise larger writes are refused and I/O contexts
    // use it as their buffer size.
    int max_packet_size;
    int streamed;
    int connected;
    NXIOInterruptCB interrupt_callback;
    int64_t rw_timeout;  // microseconds without progress; 0 = forever
    // The protocol ends its waits itself (a followed file: when its size
    // has not grown for rw_timeout), so a wait that sees no byte yet is
    // not ended here.
    int times_own_waits;
    char *protocol_whitelist;
    char *protocol_blacklist;
    int min_packet_size;
};

enum KRIODirEntryType {
    KRIO_ENTRY_UNKNOWN,
    KRIO_ENTRY_BLOCK_DEVICE,
    KRIO_ENTRY_CHARACTER_DEVICE,
    KRIO_ENTRY_DIRECTORY,
    KRIO_ENTRY_NAMED_PIPE,
    KRIO_ENTRY_SYMBOLIC_LINK,
    KRIO_ENTRY_SOCKET,
    KRIO_ENTRY_FILE,
};

struct KRIODirEntry {
    char *name;
    int type;
    int utf8;
    int64_t size;
    int64_t modification_timestamp;  // microseconds since 1970
    int64_t access_timestamp;
    int64_t status_change_timestamp;
    int64_t user_id;
    int64_t group_id;
    int64_t filemode;
};

struct KRIODirContext {
    URLContext *url_context;
};

// Bit of KRURLProtocol::flags: the scheme may be "name+inner".
#define KR_URL_PROTOCOL_FLAG_NESTED_SCHEME 1

struct KRURLProtocol {
    const char *name;
    int (*open)(URLContext *h, const char *url, int flags);
    int (*open2)(URLContext *h, const char *url, int flags, NXDictionary **options);
    int (*accept)(URLContext *s, URLContext **c);
    int (*handshake)(URLContext *c);
    int (*read)(URLContext *h, uint8_t *buf, int size);
    int (*write)(URLContext *h, const uint8_t *buf, int size);
    int64_t (*seek)(URLContext *h, int64_t pos, int whence);
    int (*close)(URLContext *h);
    int (*read_pause)(void *urlcontext, int pause);
    int64_t (*read_seek)(void *urlcontext, int stream_index, int64_t timestamp, int flags);
    int (*get_file_handle)(URLContext *h);
    int (*get_multi_file_handle)(URLContext *h, int **handles, int *numhandles);
    int (*get_short_seek)(URLContext *h);
    int (*shutdown)(URLContext *h, int flags);
    const NXClass *priv_class;
    int priv_data_size;
    int flags;
    int (*check)(URLContext *h, int mask);
    int (*open_dir)(URLContext *h);
    int (*read_dir)(URLContext *h, KRIODirEntry **next);
    int (*close_dir)(URLContext *h);
    int (*delete_resource)(URLContext *h);
    int (*move)(URLContext *h_src, URLContext *h_dst);
    const char *default_whitelist;
    // Optional: writes a and then b with one call (a may be empty), the
    // bytes written are counted across both; like write, it may write less.
    int (*write_pair)(URLContext *h, const uint8_t *a, int a_size, const uint8_t *b, int b_size);
};

extern const NXClass kr_url_context_class;
extern const NXClass nxio_class;

// URL contexts.
int kr_url_alloc(URLContext **puc, const char *filename, int flags,
                 const NXIOInterruptCB *int_cb);
int kr_url_connect(URLContext *uc, NXDictionary **options);
int kr_url_open_whitelist(URLContext **puc, const char *filename, int flags,
                          const NXIOInterruptCB *int_cb, NXDictionary **options,
                          const char *whitelist, const char *blacklist, URLContext *parent);
int kr_url_read(void *urlcontext, uint8_t *buf, int size);
int kr_url_read_complete(URLContext *h, uint8_t *buf, int size);
int kr_url_write(void *urlcontext, const uint8_t *buf, int size);
// Writes a and then b completely, as kr_url_write writes one piece; for
// protocols with write_pair.
int kr_url_write_pair(void *urlcontext, const uint8_t *a, int a_size, const uint8_t *b,
                      int b_size);
int64_t kr_url_seek(void *urlcontext, int64_t pos, int whence);
int64_t kr_url_size(URLContext *h);
int kr_url_get_file_handle(URLContext *h);
int kr_url_get_multi_file_handle(URLContext *h, int **handles, int *numhandles);
int kr_url_get_short_seek(void *urlcontext);
int kr_url_shutdown(URLContext *h, int flags);
int kr_url_accept(URLContext *s, URLContext **c);
int kr_url_handshake(URLContext *c);
int kr_url_closep(URLContext **h);
int kr_url_close(URLContext *h);
int kr_check_interrupt(const NXIOInterruptCB *cb);

// Protocol registry.
const KRURLProtocol *kr_url_find_protocol(const char *filename);
// A new null-terminated array, freed by the caller with nx_free.
const KRURLProtocol **kr_url_get_protocols(const char *whitelist, const char *blacklist);
const char *nxio_find_protocol_name(const char *url);
// Next protocol that can write (output nonzero) or read; *opaque starts null.
const char *nxio_enum_protocols(void **opaque, int output);
const NXClass *nxio_protocol_get_class(const char *name);
// The null-terminated registry (libnxformat/protocols.cpp) and its
// protocols (libnxformat/file.cpp).
extern const KRURLProtocol *const kr_url_protocols[];
extern const KRURLProtocol kr_file_protocol;
extern const KRURLProtocol kr_pipe_protocol;

// Byte I/O over URLs.
int krio_fdopen(NXIOContext **s, URLContext *h);
int nxio_open(NXIOContext **s, const char *url, int flags);
int nxio_open2(NXIOContext **s, const char *url, int flags, const NXIOInterruptCB *int_cb,
               NXDictionary **options);
int nxio_open_whitelist(NXIOContext **s, const char *url, int flags,
                        const NXIOInterruptCB *int_cb, NXDictionary **options,
                        const char *whitelist, const char *blacklist);
int nxio_close(NXIOContext *s);
int nxio_closep(NXIOContext **s);
URLContext *krio_geturlcontext(NXIOContext *s);
int nxio_accept(NXIOContext *s, NXIOContext **c);
int nxio_handshake(NXIOContext *c);
int krio_copy_url_options(NXIOContext *pb, NXDictionary **options);

// Whole-resource operations.
int nxio_check(const char *url, int flags);
int kr_url_delete(const char *url);
int kr_url_move(const char *url_src, const char *url_dst);
int kr_rename(const char *url_src, const char *url_dst, void *logctx);
KRIODirEntry *kr_alloc_dir_entry(void);
int nxio_open_dir(KRIODirContext **s, const char *url, NXDictionary **options);
int nxio_read_dir(KRIODirContext *s, KRIODirEntry **next);
int nxio_close_dir(KRIODirContext **s);
void nxio_free_directory_entry(KRIODirEntry **entry);
