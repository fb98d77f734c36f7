// Helpers on NUL-terminated strings used by every library: prefix tests,
// ASCII-only case folding, bounded copies that always terminate and report
// the length they wanted, the option-string tokenizer, path splitting and
// joining, escaping, name-list matching and a strict UTF-8 decoder.
//
// Case handling never consults the locale: only 'A'..'Z' fold. Strings
// returned as new blocks come from nx_malloc and are freed with nx_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/bprint.h"
#include "libnxutil/log.h"

// Flags of nx_utf8_decode.
#define NX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES          1
#define NX_UTF8_FLAG_ACCEPT_NON_CHARACTERS             2
#define NX_UTF8_FLAG_ACCEPT_SURROGATES                 4
#define NX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES 8

// 1 when str begins with pfx; on a match *ptr (if given) points past it.
int nx_strstart(const char *str, const char *pfx, const char **ptr);
int nx_stristart(const char *str, const char *pfx, const char **ptr);

char *nx_stristr(const char *haystack, const char *needle);
// Searches only the first hay_length bytes and does not stop at a zero byte.
char *nx_strnstr(const char *haystack, const char *needle, size_t hay_length);

// Bounded copy and append: always terminate when size >= 1 and return the
// length wanted, so a result >= size means the text was cut.
size_t nx_strlcpy(char *dst, const char *src, size_t size);
size_t nx_strlcat(char *dst, const char *src, size_t size);
size_t nx_strlcatf(char *dst, size_t size, const char *fmt, ...) NX_PRINTF_FMT(3, 4);

char *nx_asprintf(const char *fmt, ...) NX_PRINTF_FMT(1, 2);

// One token of an option string, up to (not consuming) one of term;
// honours backslash escapes and single quotes and trims outer whitespace.
char *nx_get_token(const char **buf, const char *term);

char *nx_strtok(char *s, const char *delim, char **saveptr);

int nx_strcasecmp(const char *a, const char *b);
int nx_strncasecmp(const char *a, const char *b, size_t n);

// from must not be empty.
char *nx_strireplace(const char *str, const char *from, const char *to);

const char *nx_basename(const char *path);
// Modifies path in place.
const char *nx_dirname(char *path);
char *nx_append_path_component(const char *path, const char *component);

// Escapes src into a newly allocated *dst; returns its length or a
// negative error code.
int nx_escape(char **dst, const char *src, const char *special_chars,
              NXEscapeMode mode, int flags);

// 1 when name is in the comma-separated list ("ALL" matches every name, a
// leading '-' makes a matching item reject).
int nx_match_name(const char *name, const char *names);

// Decodes one code point at *bufp (never reading at or past buf_end) and
// advances the cursor; 0 or NXERROR(EILSEQ).
int nx_utf8_decode(int32_t *codep, const uint8_t **bufp, const uint8_t *buf_end,
                   unsigned int flags);

// 1 when some element of name is equal to some element of list.
int nx_match_list(const char *name, const char *list, char separator);
