// Text of a timestamp in seconds, for diagnostics.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"

#define NX_TS_MAX_STRING_SIZE 32

// Seconds with up to six significant decimals (more for small values),
// trailing zeros removed, "NOPTS" for the "no timestamp" value; buf holds
// NX_TS_MAX_STRING_SIZE bytes.
char *nx_ts_make_time_string(char *buf, int64_t ts, NXRational tb);
