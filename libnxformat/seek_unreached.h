// A seek through input read in one pass whose start lies farther back
// than the bytes the input keeps: the demuxer names what it could not
// reach, the seek fails, and the caller ends the run with that line rather
// than copy from somewhere else.
#pragma once

#include <cstdint>

struct NXFormatContext;

// The most bytes such a seek keeps to come back to (option seek_hold).
int64_t kr_format_seek_hold(const NXFormatContext *s);
// Logs what could not be reached (at error level), keeps it for the
// caller, and returns the error the seek fails with.
int kr_format_seek_unreached(NXFormatContext *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Forgets it: each seek starts without one.
void kr_format_seek_unreached_clear(NXFormatContext *s);
// What the last seek could not reach, or null when it did.
const char *nx_format_seek_unreached(const NXFormatContext *s);
