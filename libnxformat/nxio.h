// Buffered byte I/O: a reader or writer over read, write and seek
// callbacks (or over a fixed memory block), the typed value readers and
// writers built on it, and the dynamic and counting memory buffers.
//
// A context is used by one thread at a time. A buffer handed to a context
// must come from nx_malloc: the context may replace and free it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libnxutil/bprint.h"
#include "libnxutil/log.h"

// Open flags of I/O and URL contexts.
#define NXIO_FLAG_READ       1
#define NXIO_FLAG_WRITE      2
#define NXIO_FLAG_READ_WRITE (NXIO_FLAG_READ | NXIO_FLAG_WRITE)
#define NXIO_FLAG_NONBLOCK   8
#define NXIO_FLAG_DIRECT     0x8000

// Extra seek whence values: a size query, and a force bit or-ed in.
#define NXSEEK_SIZE  0x10000
#define NXSEEK_FORCE 0x20000

// Bits of NXIOContext::seekable.
#define NXIO_SEEKABLE_NORMAL (1 << 0)
#define NXIO_SEEKABLE_TIME   (1 << 1)

// What the bytes written next are, for typed output sinks.
enum NXIODataMarker {
    NXIO_DATA_MARKER_HEADER,
    NXIO_DATA_MARKER_SYNC_POINT,
    NXIO_DATA_MARKER_BOUNDARY_POINT,
    NXIO_DATA_MARKER_UNKNOWN,
    NXIO_DATA_MARKER_TRAILER,
    NXIO_DATA_MARKER_FLUSH_POINT,
};

typedef int (*NXIOReadPacket)(void *opaque, uint8_t *buf, int size);
typedef int (*NXIOWritePacket)(void *opaque, const uint8_t *buf, int size);
typedef int64_t (*NXIOSeek)(void *opaque, int64_t offset, int whence);

struct NXIOContext {
    const NXClass *klass;
    uint8_t *buffer_start;
    int buffer_size;
    uint8_t *cursor;
    // Read mode: end of valid data. Write mode: buffer_start + buffer_size.
    uint8_t *data_end;
    void *opaque;
    NXIOReadPacket read_packet;
    NXIOWritePacket write_packet;
    NXIOSeek seek;
    // Read mode: resource position of data_end. Write mode: of buffer_start.
    int64_t pos;
    int eof_reached;
    int error;
    int write_flag;
    int max_packet_size;
    int min_packet_size;
    unsigned long checksum;
    uint8_t *checksum_start;
    unsigned long (*update_checksum)(unsigned long checksum, const uint8_t *buf,
                                     unsigned int size);
    int (*read_pause)(void *opaque, int pause);
    int64_t (*read_seek)(void *opaque, int stream_index, int64_t timestamp, int flags);
    int seekable;
    int direct;
    char *protocol_whitelist;
    char *protocol_blacklist;
    int (*write_typed_packet)(void *opaque, const uint8_t *buf, int size,
                              int type, int64_t time);
    int ignore_boundary_marks;
    // Write mode: furthest point written in the buffer.
    uint8_t *cursor_max;
    int64_t bytes_read;
    int64_t bytes_written;

    // Internal state.
    int (*short_seek_query)(void *opaque);
    int short_seek_threshold;
    int current_type;
    int64_t last_time;
    int64_t maxsize;
    int64_t internal_bytes_read;
    int64_t internal_bytes_written;
    int seek_count;
    int writeout_count;
    int initial_buffer_size;
    int64_t written_size;
    // Buffers of regions read before (see krio_keep_read_windows).
    struct KRIOReadWindows *windows;
    // Optional: writes a and then b completely, as write_packet writes one
    // piece (set for URL sinks whose protocol can).
    int (*write_pair)(void *opaque, const uint8_t *a, int a_size, const uint8_t *b, int b_size);
    // Read mode: the bytes from hold_pos on stay in the buffer, up to
    // hold_max of them (see krio_hold_from); no hold while hold_max is 0.
    int64_t hold_pos;
    int64_t hold_max;
    // Where the hold moves to rather than lapse (see krio_hold_fallback);
    // none unless after hold_pos.
    int64_t hold_fallback;
    // The buffer was grown for a hold: once released, it gives back what is
    // read of it, and goes back to its first size when it is next filled
    // from its start.
    int hold_grown;
    // Read mode: the last seek-back promised (krio_ensure_seekback): from
    // where, and up to where reading may go before coming back; what is
    // given back keeps it.
    int64_t seekback_pos, seekback_end;
    // Read mode: bytes copied to keep them in the buffer (for a hold or a
    // seek-back guarantee), and the buffers allocated for it; statistics
    // that tests bound.
    int64_t bytes_kept_moved;
    int buffers_grown;
};

// Creation and release.
void krio_init_context(NXIOContext *s, uint8_t *buffer, int buffer_size, int write_flag,
                       void *opaque, NXIOReadPacket read_packet,
                       NXIOWritePacket write_packet, NXIOSeek seek);
void krio_init_read_context(NXIOContext *s, const uint8_t *buffer, int buffer_size);
void krio_init_write_context(NXIOContext *s, uint8_t *buffer, int buffer_size);
NXIOContext *nxio_alloc_context(uint8_t *buffer, int buffer_size, int write_flag,
                                void *opaque, NXIOReadPacket read_packet,
                                NXIOWritePacket write_packet, NXIOSeek seek);
// Frees the record and its list strings, not the buffer.
void krio_context_free(NXIOContext **s);

// Reading.
int nxio_r8(NXIOContext *s);
int nxio_read(NXIOContext *s, uint8_t *buf, int size);
int krio_read_size(NXIOContext *s, uint8_t *buf, int size);
int nxio_read_partial(NXIOContext *s, uint8_t *buf, int size);
int krio_read_indirect(NXIOContext *s, uint8_t *buf, int size, const uint8_t **data);
int nxio_feof(NXIOContext *s);
int nxio_read_to_bprint(NXIOContext *s, NXBPrint *pb, size_t max_size);

// Writing; failures land in s->error.
void nxio_w8(NXIOContext *s, int b);
void nxio_write(NXIOContext *s, const uint8_t *buf, int size);
void krio_fill(NXIOContext *s, int b, int64_t count);
void nxio_flush(NXIOContext *s);
void nxio_write_marker(NXIOContext *s, int64_t time, int type);

// Positioning.
int64_t nxio_seek(NXIOContext *s, int64_t offset, int whence);
int64_t nxio_skip(NXIOContext *s, int64_t offset);
inline int64_t nxio_tell(NXIOContext *s) { return nxio_seek(s, 0, 1); }
int64_t nxio_size(NXIOContext *s);
int64_t nxio_seek_time(NXIOContext *s, int stream_index, int64_t timestamp, int flags);
int nxio_pause(NXIOContext *s, int pause);

// Checksums and buffer management.
void krio_init_checksum(NXIOContext *s,
                        unsigned long (*update_checksum)(unsigned long, const uint8_t *,
                                                         unsigned int),
                        unsigned long checksum);
unsigned long krio_get_checksum(NXIOContext *s);
unsigned long krio_crc32_update(unsigned long checksum, const uint8_t *buf, unsigned int len);
unsigned long krio_crc32le_update(unsigned long checksum, const uint8_t *buf, unsigned int len);
unsigned long krio_crc16le_update(unsigned long checksum, const uint8_t *buf, unsigned int len);
int krio_ensure_seekback(NXIOContext *s, int64_t buf_size);
int krio_limit(NXIOContext *s, int size);
int krio_grow_buffer(NXIOContext *s, int buf_size);
// Takes over *bufp in every case and clears it.
int krio_rewind_with_probe_data(NXIOContext *s, uint8_t **bufp, int buf_size);
// Lets a seekable reader keep the buffers of a few regions it left, so that
// reads alternating between distant regions (tracks stored far apart) find
// their bytes again instead of seeking and reading them anew. The buffer
// in use may then change on any seek: whoever frees it frees buffer_start,
// and krio_context_free frees the rest.
int krio_keep_read_windows(NXIOContext *s);
// Keeps the bytes from pos on in the buffer as reading goes on, so that a
// reader that cannot seek can still come back to pos: a refill drops only
// the bytes before pos, and grows the buffer when the rest fills it, up to
// max_bytes kept. Past that the hold lapses and reading goes on as without
// one. A new hold replaces the one before; a seek that leaves the buffer
// ends it. Fails, leaving no hold, where the byte at pos is gone already.
// Released, the bytes held stay readable until reading passes the
// buffer's end; a buffer grown for the hold then goes back to its size.
int krio_hold_from(NXIOContext *s, int64_t pos, int64_t max_bytes);
void krio_release_hold(NXIOContext *s);
// Where the hold in force moves to, rather than lapse, when its bytes would
// pass its cap: the bytes from pos on are then held as far as the cap
// allows (a later place a reader may still have to come back to). Ignored
// unless pos lies after the hold's start; a new hold clears it.
void krio_hold_fallback(NXIOContext *s, int64_t pos);
// Where the hold in force starts; -1 without one (released or lapsed).
int64_t krio_hold_start(const NXIOContext *s);
// The same, for a reader that needs its bytes from `from` on, or from the
// earliest the buffer still has where those are gone: returns the position
// held from, or a negative error where no hold can be (an input that
// seeks, a writer).
int64_t krio_hold(NXIOContext *s, int64_t from, int64_t cap);
// The position of the earliest byte a seek back still finds in the buffer.
int64_t krio_buffered_from(const NXIOContext *s);

// Fixed-width integers; reads past the end give zero bytes.
unsigned int nxio_rl16(NXIOContext *s);
unsigned int nxio_rb16(NXIOContext *s);
unsigned int nxio_rl24(NXIOContext *s);
unsigned int nxio_rb24(NXIOContext *s);
unsigned int nxio_rl32(NXIOContext *s);
unsigned int nxio_rb32(NXIOContext *s);
uint64_t nxio_rl64(NXIOContext *s);
uint64_t nxio_rb64(NXIOContext *s);
void nxio_wl16(NXIOContext *s, unsigned int val);
void nxio_wb16(NXIOContext *s, unsigned int val);
void nxio_wl24(NXIOContext *s, unsigned int val);
void nxio_wb24(NXIOContext *s, unsigned int val);
void nxio_wl32(NXIOContext *s, unsigned int val);
void nxio_wb32(NXIOContext *s, unsigned int val);
void nxio_wl64(NXIOContext *s, uint64_t val);
void nxio_wb64(NXIOContext *s, uint64_t val);

// Strings and text.
int nxio_put_str(NXIOContext *s, const char *str);
int nxio_put_str16le(NXIOContext *s, const char *str);
int nxio_put_str16be(NXIOContext *s, const char *str);
int nxio_get_str(NXIOContext *s, int maxlen, char *buf, int buflen);
int nxio_get_str16le(NXIOContext *s, int maxlen, char *buf, int buflen);
int nxio_get_str16be(NXIOContext *s, int maxlen, char *buf, int buflen);
int kr_get_line(NXIOContext *s, char *buf, int maxlen);
int kr_get_chomp_line(NXIOContext *s, char *buf, int maxlen);
// A negative maxlen reads without limit.
int64_t krio_read_cstring_to_bprint(NXIOContext *s, NXBPrint *bp, int64_t maxlen);
int64_t krio_read_line_to_bprint(NXIOContext *s, NXBPrint *bp);
int nxio_printf(NXIOContext *s, const char *fmt, ...) NX_PRINTF_FMT(2, 3);
int nxio_vprintf(NXIOContext *s, const char *fmt, va_list ap);
void nxio_print_string_array(NXIOContext *s, const char *const strings[]);
// size < 0: up to the NUL; ending null: "\n".
void krio_write_lines(NXIOContext *s, const uint8_t *buf, int size, const uint8_t *ending);

// Variable-length integers.
void krio_write_leb128(NXIOContext *s, unsigned int value);
unsigned int krio_read_leb128(NXIOContext *s);
uint64_t krio_read_varlen(NXIOContext *s);

// Dynamic buffers: write contexts over a growing memory block, optionally
// split into records of a 4-byte big-endian length and the bytes.
int nxio_open_dyn_buf(NXIOContext **s);
int krio_open_dyn_packet_buf(NXIOContext **s, int max_packet_size);
int nxio_get_dyn_buf(NXIOContext *s, uint8_t **pbuffer);
void krio_reset_dyn_buf(NXIOContext *s);
// Hands the block (followed by 64 zero bytes for a plain buffer) to the
// caller, who frees it with nx_free; returns the payload size.
int nxio_close_dyn_buf(NXIOContext *s, uint8_t **pbuffer);
void krio_free_dyn_buf(NXIOContext **s);
// Counting buffers: measure what would be written.
int krio_open_null_buf(NXIOContext **s);
int krio_close_null_buf(NXIOContext *s);

// Whole packets (the packet type belongs to the codec library).
struct NXPacket;
// Resets the packet, records the position and reads size bytes into it.
int nx_get_packet(NXIOContext *s, NXPacket *pkt, int size);
// Appends size bytes to the payload, or acts as nx_get_packet on an empty one.
int nx_append_packet(NXIOContext *s, NXPacket *pkt, int size);
