// Logging: one entry point for every library, a replaceable process-wide
// sink, and the class record that every logging object points to first.
#pragma once

#include <cstdarg>
#include <cstddef>

struct NXOption;
struct NXOptionRanges;

enum NXClassCategory {
    NX_CLASS_CATEGORY_NA = 0,
    NX_CLASS_CATEGORY_INPUT,
    NX_CLASS_CATEGORY_OUTPUT,
    NX_CLASS_CATEGORY_MUXER,
    NX_CLASS_CATEGORY_DEMUXER,
    NX_CLASS_CATEGORY_ENCODER,
    NX_CLASS_CATEGORY_DECODER,
    NX_CLASS_CATEGORY_FILTER,
    NX_CLASS_CATEGORY_BITSTREAM_FILTER,
    NX_CLASS_CATEGORY_SCALER,
    NX_CLASS_CATEGORY_RESAMPLER,
    NX_CLASS_CATEGORY_HWDEVICE,
    // Numbers 12 to 39 are unassigned. The colour table in log.cpp has a row for each number up to
    // NX_CLASS_CATEGORY_NB, so an added category needs a row there.
    NX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT = 40,
    NX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT,
    NX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT,
    NX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT,
    NX_CLASS_CATEGORY_DEVICE_OUTPUT,
    NX_CLASS_CATEGORY_DEVICE_INPUT,
    NX_CLASS_CATEGORY_NB,
};

// Static class record; the first member of every option-bearing or logging
// object points to one.
struct NXClass {
    const char *class_name;
    // May be null; log prefixes then use class_name.
    const char *(*item_name)(void *ctx);
    const NXOption *option;
    // Major in bits 16 and up, minor in bits 8 to 15, micro in the low byte. It decides which
    // later members the logger reads.
    int version;
    // Byte offset, within the object, of an int added to its message levels; 0 means none.
    int log_level_offset_offset;
    // Byte offset of a pointer to the parent object, named first in the prefix; 0 means none.
    int parent_log_context_offset;
    NXClassCategory category;
    // When set, it is asked instead of reading category.
    NXClassCategory (*get_category)(void *ctx);
    int (*query_ranges)(NXOptionRanges **, void *obj, const char *key, int flags);
    void *(*child_next)(void *obj, void *prev);
    const NXClass *(*child_class_iterate)(void **iter);
    int state_flags_offset;
};

// Levels are 8 apart because level / 8 picks the colour row. As a threshold, -8 drops every level
// from 0 up.
#define NX_LOG_QUIET   -8
#define NX_LOG_PANIC    0
#define NX_LOG_FATAL    8
#define NX_LOG_ERROR   16
#define NX_LOG_WARNING 24
#define NX_LOG_INFO    32
#define NX_LOG_VERBOSE 40
#define NX_LOG_DEBUG   48
#define NX_LOG_TRACE   56
#define NX_LOG_MAX_OFFSET (NX_LOG_TRACE - NX_LOG_QUIET)

// Optional 256-colour tint in bits 8..15 of a non-negative level.
#define NX_LOG_C(x) ((x) << 8)

#define NX_LOG_SKIP_REPEATED 1
#define NX_LOG_PRINT_LEVEL   2
#define NX_LOG_PRINT_TIME    4
// Prints the date and the time, even without NX_LOG_PRINT_TIME.
#define NX_LOG_PRINT_DATETIME 8

#if defined(__GNUC__)
// Lets the compiler check arguments against the format string; positions count from 1.
#define NX_PRINTF_FMT(fmtpos, attrpos) __attribute__((format(printf, fmtpos, attrpos)))
#else
#define NX_PRINTF_FMT(fmtpos, attrpos)
#endif

// Receives the level with the object's offset added and any tint still in it. nx_vlog does not
// filter, so a replacement must do so itself, and it may be called from several threads at once.
typedef void (*NXLogCallback)(void *avcl, int level, const char *fmt, va_list vl);

void nx_log(void *avcl, int level, const char *fmt, ...) NX_PRINTF_FMT(3, 4);
void nx_vlog(void *avcl, int level, const char *fmt, va_list vl);
void nx_log_once(void *avcl, int initial_level, int subsequent_level, int *state,
                 const char *fmt, ...) NX_PRINTF_FMT(5, 6);
int nx_log_get_level(void);
void nx_log_set_level(int level);
int nx_log_get_flags(void);
void nx_log_set_flags(int arg);
void nx_log_set_callback(NXLogCallback callback);
void nx_log_default_callback(void *avcl, int level, const char *fmt, va_list vl);
const char *nx_default_item_name(void *ctx);
NXClassCategory nx_default_get_category(void *ptr);
void nx_log_format_line(void *ptr, int level, const char *fmt, va_list vl,
                        char *line, int line_size, int *print_prefix);
int nx_log_format_line2(void *ptr, int level, const char *fmt, va_list vl,
                        char *line, int line_size, int *print_prefix);

void nxpriv_report_missing_feature(void *avc, const char *msg, ...) NX_PRINTF_FMT(2, 3);
void nxpriv_request_sample(void *avc, const char *msg, ...) NX_PRINTF_FMT(2, 3);
