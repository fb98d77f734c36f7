// URL and file-name services of the container library: splitting,
// decomposing, joining and resolving URLs, percent-decoding, numbered
// file-name patterns, NTP times, hexadecimal text, key=value lists and
// query strings, the ISO 8601 creation time and directory creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/bprint.h"
#include "libnxutil/dict.h"

// Ten pointers into one URL; each component ends where the next begins.
struct KRURLComponents {
    const char *url;        // whole URL
    const char *scheme;     // the scheme and its ':'
    const char *authority;  // "//"
    const char *userinfo;   // the user part and its '@'
    const char *host;
    const char *port;       // ':' and digits
    const char *path;
    const char *query;      // from '?'
    const char *fragment;   // from '#'
    const char *end;
};

// Splits url into its parts; each buffer is emptied first (when its size is
// positive) and receives at most size - 1 bytes; *port_ptr is -1 when absent.
void nx_url_split(char *proto, int proto_size, char *authorization, int authorization_size,
                  char *hostname, int hostname_size, int *port_ptr, char *path, int path_size,
                  const char *url);
// end null: the end of the string.
int kr_url_decompose(KRURLComponents *uc, const char *url, const char *end);
int kr_url_join(char *str, int size, const char *proto, const char *authorization,
                const char *hostname, int port, const char *fmt, ...) NX_PRINTF_FMT(7, 8);
int kr_make_absolute_url2(char *buf, int size, const char *base, const char *rel,
                          int handle_dos_paths);
int kr_make_absolute_url(char *buf, int size, const char *base, const char *rel);
// A new decoded copy (freed with nx_free), or null.
char *kr_urldecode(const char *url, int decode_plus_sign);
int kr_urldecode_buf(char *dest, size_t dest_len, const char *url, size_t url_max_len,
                     int decode_plus_sign);
int kr_is_http_proto(const char *url);
int kr_parse_opts_from_query_string(void *obj, const char *str, int allow_unknown);

// Asked for the destination of the value of each key ("key=" with its
// length); may leave *dest null to skip the value.
typedef void (*KRParseKeyValueCallback)(void *context, const char *key, int key_len,
                                        char **dest, int *dest_len);
void kr_parse_key_value(const char *str, KRParseKeyValueCallback callback, void *context);

// Frame-number patterns: "%d" with an optional zero-padded width, "%%".
#define NX_FRAME_FILENAME_FLAGS_MULTIPLE 1  // several "%d" fields allowed
#define NX_FRAME_FILENAME_FLAGS_IGNORE_TRUNCATION 2
int kr_frame_filename_bprint(NXBPrint *buf, const char *path, int64_t number, int flags);
int nx_filename_number_test(const char *filename);
int kr_get_frame_filename(char *buf, int buf_size, const char *path, int64_t number, int flags);
int nx_get_frame_filename2(char *buf, int buf_size, const char *path, int number, int flags);
int nx_get_frame_filename(char *buf, int buf_size, const char *path, int number);
int kr_mkdir_p(const char *path);

// NTP times: microseconds since 1900, and the 32.32 fixed-point form.
int64_t kr_ntp_time(void);
uint64_t kr_ntp_time_format(uint64_t ntp_time_us);
uint64_t kr_parse_ntp_time(uint64_t ntp_ts);

// buff holds 2 * s + 1 bytes.
char *kr_data_to_hex(char *buff, const uint8_t *src, int s, int lowercase);
// data null: only counts.
int kr_hex_to_data(uint8_t *data, const char *p);
// Makes the finished text of buf the extradata of par (NUL-terminated, the
// NUL not counted in the size).
struct NXCodecParameters;
int kr_bprint_to_codecpar_extradata(NXCodecParameters *par, NXBPrint *buf);
int kr_dict_set_timestamp(NXDictionary **dict, const char *key, int64_t timestamp);

int nxformat_network_init(void);
int nxformat_network_deinit(void);
