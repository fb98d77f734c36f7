// Parsers for the value syntaxes users type: ratios, frame sizes and rates,
// colours, dates and durations, plus the calendar helpers the date parser
// needs and a lookup of a tag in a URL-style query string. Stateless.
#pragma once

#include <cstdint>
#include <ctime>

#include "libnxutil/rational.h"

// Ratio "a:b" (reduced with both terms at most max) or any expression
// (approximated with terms at most max). 0 or the evaluator's error.
int nx_parse_ratio(NXRational *q, const char *str, int max, int log_offset, void *log_ctx);

// By abbreviation ("hd720") or as WIDTHxHEIGHT; -22 leaves the outputs alone.
int nx_parse_video_size(int *width_ptr, int *height_ptr, const char *str);

// By abbreviation ("ntsc") or as a ratio or expression; 0 or an error.
int nx_parse_video_rate(NXRational *rate, const char *str);

// Colour name, [#|0x]RRGGBB[AA] or "random", each optionally followed by
// "@alpha" (0x00..0xff or 0.0..1.0). slen < 0 means up to the terminator.
// Logs on log_ctx (may be null) and returns -22 on failure.
int nx_parse_color(uint8_t *rgba_color, const char *color_string, int slen, void *log_ctx);

// Name of the named colour at index (0..139), its RGB in *rgb when rgb is
// given; null past the table.
const char *nx_get_known_color_name(int color_idx, const uint8_t **rgb);

// A subset of strptime: %H %J %M %S %Y %m %d %T %b %B %h %%. Returns the
// first unconsumed character or null when p does not match fmt.
char *kr_small_strptime(const char *p, const char *fmt, struct tm *dt);

// Seconds since the epoch of a broken-down UTC time.
time_t nx_timegm(struct tm *tm);

// A date ("now", [YYYY-MM-DD|YYYYMMDD][T| ]hh:mm:ss[.m...][Z|+-hh[:mm]]) or,
// with duration set, a duration ([-][HH:]MM:SS[.m...][s|ms|us] or
// [-]S+[.m...][s|ms|us]) in microseconds. 0, -22 or -34 (out of range);
// on failure *timeval is the "no timestamp" value.
int nx_parse_time(int64_t *timeval, const char *timestr, int duration);

// Looks tag1 up in a query string "?a=1&b=2" ('+' reads as a space); the
// value goes into arg (always terminated). 1 when found, else 0.
int nx_find_info_tag(char *arg, int arg_size, const char *tag1, const char *info);
