// Bounds-checked byte cursors for reading and writing byte-order fields.
//
// A read past the end yields 0 and parks the reader at the end; a write
// that does not fit is dropped and remembered in the writer's eof flag.
#pragma once

#include <cstdint>
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/nxassert.h"

struct KRByteReader {
    const uint8_t *cur;
    const uint8_t *end;
    const uint8_t *start;
};

struct KRByteWriter {
    uint8_t *cur;
    uint8_t *end;
    uint8_t *start;
    int eof; // a write did not fit, or a seek went past the end
};

inline void kr_byte_reader_init(KRByteReader *r, const uint8_t *buf, int buf_size)
{
    nx_assert0(buf_size >= 0);
    r->start = r->cur = buf;
    r->end = buf + buf_size;
}

inline int kr_bytes_left(const KRByteReader *r) { return (int)(r->end - r->cur); }

inline int kr_bytes_tell(const KRByteReader *r) { return (int)(r->cur - r->start); }

inline void kr_bytes_seek(KRByteReader *r, int offset)
{
    int size = (int)(r->end - r->start);
    r->cur = r->start + (offset < 0 ? 0 : offset > size ? size : offset);
}

// Fixed-size reads: 0 and the cursor at the end when too few bytes remain.
#define KR_BYTES_DEF_READ(name, type, size, load)                             \
    inline type kr_bytes_read_##name(KRByteReader *r)                         \
    {                                                                         \
        if (r->end - r->cur < (size)) {                                       \
            r->cur = r->end;                                                  \
            return 0;                                                         \
        }                                                                     \
        type v = load(r->cur);                                                \
        r->cur += (size);                                                     \
        return v;                                                             \
    }

KR_BYTES_DEF_READ(u8, unsigned, 1, NX_RB8)
KR_BYTES_DEF_READ(le16, unsigned, 2, NX_RL16)
KR_BYTES_DEF_READ(be16, unsigned, 2, NX_RB16)
KR_BYTES_DEF_READ(le32, uint32_t, 4, NX_RL32)
KR_BYTES_DEF_READ(be32, uint32_t, 4, NX_RB32)
KR_BYTES_DEF_READ(le64, uint64_t, 8, NX_RL64)
KR_BYTES_DEF_READ(be64, uint64_t, 8, NX_RB64)
#undef KR_BYTES_DEF_READ

// Copies min(n, bytes left) bytes and returns that count.
inline int kr_bytes_read_buffer(KRByteReader *r, uint8_t *dst, int n)
{
    int left = kr_bytes_left(r);
    int count = n < 0 ? 0 : n < left ? n : left;
    if (count)
        memcpy(dst, r->cur, count);
    r->cur += count;
    return count;
}

inline void kr_byte_writer_init(KRByteWriter *w, uint8_t *buf, int buf_size)
{
    nx_assert0(buf_size >= 0);
    w->start = w->cur = buf;
    w->end = buf + buf_size;
    w->eof = 0;
}

inline int kr_bytes_tell_p(const KRByteWriter *w) { return (int)(w->cur - w->start); }

// Fixed-size writes: nothing is stored once eof is set or when too few
// bytes remain, and then eof is set.
#define KR_BYTES_DEF_PUT(name, type, size, store)                             \
    inline void kr_bytes_put_##name(KRByteWriter *w, type v)                  \
    {                                                                         \
        if (w->eof || w->end - w->cur < (size)) {                             \
            w->eof = 1;                                                       \
            return;                                                           \
        }                                                                     \
        store(w->cur, v);                                                     \
        w->cur += (size);                                                     \
    }

KR_BYTES_DEF_PUT(le16, unsigned, 2, NX_WL16)
KR_BYTES_DEF_PUT(be16, unsigned, 2, NX_WB16)
KR_BYTES_DEF_PUT(le32, uint32_t, 4, NX_WL32)
KR_BYTES_DEF_PUT(be32, uint32_t, 4, NX_WB32)
KR_BYTES_DEF_PUT(le64, uint64_t, 8, NX_WL64)
KR_BYTES_DEF_PUT(be64, uint64_t, 8, NX_WB64)
#undef KR_BYTES_DEF_PUT

// Writes min(n, bytes left) bytes, sets eof when that is short of n, and
// returns the count written (0 once eof is set).
inline int kr_bytes_put_buffer(KRByteWriter *w, const uint8_t *src, int n)
{
    if (w->eof || n <= 0)
        return 0;
    int left = (int)(w->end - w->cur);
    int count = n < left ? n : left;
    if (count < n)
        w->eof = 1;
    if (count)
        memcpy(w->cur, src, count);
    w->cur += count;
    return count;
}

// Absolute position: a target beyond the end sets eof (parking the cursor
// at the end), one inside the buffer clears it.
inline void kr_bytes_seek_p(KRByteWriter *w, int offset)
{
    int size = (int)(w->end - w->start);
    w->eof = offset > size;
    w->cur = w->start + (offset < 0 ? 0 : offset > size ? size : offset);
}

// Moves back n bytes from the cursor, stopping at the start; clears eof.
inline void kr_bytes_seek_back_p(KRByteWriter *w, int n)
{
    int pos = (int)(w->cur - w->start);
    w->cur -= n < 0 ? 0 : n < pos ? n : pos;
    w->eof = 0;
}
