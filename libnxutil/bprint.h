// Growable text builder: appends never fail visibly; text is cut when
// storage cannot grow while `len` keeps counting, so callers test
// completeness once at the end with nx_bprint_is_complete().
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "libnxutil/log.h"

// With 8-byte pointers and 4-byte unsigned the other fields of NXBPrint take 20 bytes, so the
// whole struct comes to 1024.
#define NX_BPRINT_INTERNAL_SIZE 1004

struct NXBPrint {
    char *str;
    unsigned len;
    unsigned size;
    unsigned size_max;
    char reserved_internal_buffer[NX_BPRINT_INTERNAL_SIZE];
};

#define NX_BPRINT_SIZE_UNLIMITED  ((unsigned)-1)
#define NX_BPRINT_SIZE_AUTOMATIC  1
// When size is 0, nx_bprint_is_complete() cannot return true, because no unsigned len is below 0;
// len is then the value to read.
#define NX_BPRINT_SIZE_COUNT_ONLY 0

enum NXEscapeMode {
    NX_ESCAPE_MODE_AUTO,
    NX_ESCAPE_MODE_BACKSLASH,
    NX_ESCAPE_MODE_QUOTE,
    NX_ESCAPE_MODE_XML,
};

// Each flag is a bit of its own, so they combine with |: whitespace and strict together make 3.
#define NX_ESCAPE_FLAG_WHITESPACE       (1 << 0)
#define NX_ESCAPE_FLAG_STRICT           (1 << 1)
#define NX_ESCAPE_FLAG_XML_SINGLE_QUOTES (1 << 2)
#define NX_ESCAPE_FLAG_XML_DOUBLE_QUOTES (1 << 3)

void nx_bprint_init(NXBPrint *buf, unsigned size_init, unsigned size_max);
// A null buffer with size 0 reaches this from print_to_buffer() when a caller wants the needed
// length alone.
void nx_bprint_init_for_buffer(NXBPrint *buf, char *buffer, unsigned size);
void nx_bprintf(NXBPrint *buf, const char *fmt, ...) NX_PRINTF_FMT(2, 3);
void nx_vbprintf(NXBPrint *buf, const char *fmt, va_list vl_arg);
void nx_bprint_chars(NXBPrint *buf, char c, unsigned n);
void nx_bprint_append_data(NXBPrint *buf, const char *data, unsigned size);
void nx_bprint_strftime(NXBPrint *buf, const char *fmt, const struct tm *tm);
void nx_bprint_get_buffer(NXBPrint *buf, unsigned size, unsigned char **mem,
                          unsigned *actual_size);
void nx_bprint_clear(NXBPrint *buf);
int nx_bprint_finalize(NXBPrint *buf, char **ret_str);
void nx_bprint_escape(NXBPrint *dstbuf, const char *src, const char *special_chars,
                      NXEscapeMode mode, int flags);

// len equal to size already means cut text, since the terminator needs a byte: size 8 holds 7
// characters.
inline bool nx_bprint_is_complete(const NXBPrint *buf) { return buf->len < buf->size; }
