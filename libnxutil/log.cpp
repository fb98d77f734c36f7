/*
 * Hands messages to a replaceable callback and, by default, prints them to stderr with prefixes
 * and colour. The logging functions end in nx_vlog, which adds the object's own level offset and
 * calls the callback. The default callback filters by level, takes the mutex, has format_line
 * build five text parts, folds repeated lines and writes the parts through colored_fputs.
 * nx_log_wanted repeats the level arithmetic without formatting, so the two must change together.
 */
#include "libnxutil/log.h"
#include "libnxutil/log_wanted.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/time.h"
#include "libnxutil/version.h"

namespace {

// Process-wide logging state. Level, flags and callback are set at
// start-up; atomics keep reads from worker threads well defined.
std::atomic<int> g_level{NX_LOG_INFO};
std::atomic<int> g_flags{0};
std::atomic<NXLogCallback> g_callback{nx_log_default_callback};

// Held by the default callback while it uses the plain variables below.
std::mutex g_mutex;
int g_print_prefix = 1;
// Last line printed, without its time stamp, for the repeat check.
char g_prev[1024];
int g_count;
int g_is_atty;      // 0 undecided, 1 terminal, -1 not
// -1 undecided, 0 plain, 1 for the 16-colour codes, 256 for the 256-colour codes.
int g_use_color = -1;

constexpr int kNbLevels = 8;

// Bits 0..3 colour digit, 4..7 attribute, 8..15 256-colour foreground,
// 16..23 256-colour background.
constexpr uint32_t col(unsigned attr, unsigned c16, unsigned bg, unsigned fg)
{
    return c16 | (attr << 4) | (fg << 8) | (bg << 16);
}

// Entries 0 to 7 are indexed by level / 8, entries from 16 on by category + 16.
constexpr uint32_t kColorTable[16 + NX_CLASS_CATEGORY_NB] = {
    col(4, 1, 52, 196),   // panic
    col(4, 1, 0, 208),    // fatal
    col(1, 1, 0, 196),    // error
    col(0, 3, 0, 226),    // warning
    col(0, 9, 0, 253),    // info
    col(0, 2, 0, 40),     // verbose
    col(0, 2, 0, 34),     // debug
    col(0, 7, 0, 34),     // trace and time stamp
    0, 0, 0, 0, 0, 0, 0, 0,
    col(0, 9, 0, 250),    // category 0
    col(1, 5, 0, 219),
    col(0, 5, 0, 201),
    col(1, 5, 0, 213),
    col(0, 5, 0, 207),
    col(1, 6, 0, 51),
    col(0, 6, 0, 39),
    col(1, 2, 0, 155),
    col(1, 4, 0, 192),
    col(1, 4, 0, 153),
    col(1, 4, 0, 147),
    col(1, 3, 0, 214),    // category 11
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    col(1, 5, 0, 213),    // categories 40..45
    col(0, 5, 0, 207),
    col(1, 5, 0, 213),
    col(0, 5, 0, 207),
    col(1, 5, 0, 213),
    col(0, 5, 0, 207),
};
static_assert(sizeof(kColorTable) / sizeof(kColorTable[0]) == 62);

// Matches exact levels only: a level moved by an offset, say 20, gives an empty name.
const char *level_name(int level)
{
    switch (level) {
    case NX_LOG_PANIC: return "panic";
    case NX_LOG_FATAL: return "fatal";
    case NX_LOG_ERROR: return "error";
    case NX_LOG_WARNING: return "warning";
    case NX_LOG_INFO: return "info";
    case NX_LOG_VERBOSE: return "verbose";
    case NX_LOG_DEBUG: return "debug";
    case NX_LOG_TRACE: return "trace";
    default: return "";
    }
}

void check_color_terminal()
{
    const char *term = getenv("TERM");
    if (getenv("NX_LOG_FORCE_NOCOLOR"))
        g_use_color = 0;
    else
        g_use_color = getenv("NX_LOG_FORCE_COLOR") || (term && isatty(2));
    // Multiplying keeps 0 at 0, so a 256-colour terminal does not bring back colour that was
    // turned off.
    if (getenv("NX_LOG_FORCE_256COLOR") || (term && strstr(term, "256color")))
        g_use_color *= 256;
}

void colored_fputs(int color_index, int tint, const char *str)
{
    if (!*str)
        return;
    if (g_use_color < 0)
        check_color_terminal();
    int local_use_color = g_use_color;
    // Info text stays plain unless it carries a tint and the terminal has 256 colours.
    if (color_index == NX_LOG_INFO / 8)
        local_use_color = 0;
    if (local_use_color == 0 && tint && g_use_color == 256 && color_index == NX_LOG_INFO / 8)
        local_use_color = 256;
    const uint32_t c = kColorTable[color_index];
    if (local_use_color == 1) {
        // The digit follows a fixed 3: an error gives "1;31", and digit 9 gives 39, the default
        // foreground.
        fprintf(stderr, "\033[%u;3%um%s\033[0m", (c >> 4) & 15, c & 15, str);
    } else if (tint && local_use_color == 256) {
        fprintf(stderr, "\033[48;5;%um\033[38;5;%dm%s\033[0m", (c >> 16) & 0xff, tint, str);
    } else if (local_use_color == 256) {
        fprintf(stderr, "\033[48;5;%um\033[38;5;%um%s\033[0m", (c >> 16) & 0xff,
                (c >> 8) & 0xff, str);
    } else {
        fputs(str, stderr);
    }
}

// Control characters other than tab, line feed and the like would let a
// message move the cursor or change the terminal: show them as '?'.
void sanitize(uint8_t *line)
{
    // Bytes from 0x20 up pass unchanged, so UTF-8 text survives.
    for (; *line; line++) {
        if (*line < 0x08 || (*line > 0x0D && *line < 0x20))
            *line = '?';
    }
}

// Reads the object's first member, which has to be the class pointer; a null object has no class.
const NXClass *class_of(void *ptr) { return ptr ? *static_cast<NXClass **>(ptr) : nullptr; }

const char *item_name_of(void *obj)
{
    const NXClass *avc = class_of(obj);
    return avc->item_name ? avc->item_name(obj) : avc->class_name;
}

int get_category(void *ptr)
{
    // The version is tested before get_category is read. Records that fail a test count as
    // category 0, so the result is 16.
    const NXClass *avc = class_of(ptr);
    if (!avc || (avc->version & 0xFF) < 100 || avc->version < (51 << 16 | 59 << 8) ||
        avc->category >= NX_CLASS_CATEGORY_NB)
        return NX_CLASS_CATEGORY_NA + 16;
    if (avc->get_category)
        return avc->get_category(ptr) + 16;
    return avc->category + 16;
}

// Fills the parts: 0 parent, 1 object, 2 level, 3 message, 4 time. *print_prefix says on entry
// whether a new line starts, and on return whether the next message will start one. vl is used up
// by the call.
void format_line(void *avcl, int level, const char *fmt, va_list vl, NXBPrint part[5],
                 int *print_prefix, int type[2])
{
    const NXClass *avc = class_of(avcl);
    nx_bprint_init(part + 0, 0, NX_BPRINT_SIZE_AUTOMATIC);
    nx_bprint_init(part + 1, 0, NX_BPRINT_SIZE_AUTOMATIC);
    nx_bprint_init(part + 2, 0, NX_BPRINT_SIZE_AUTOMATIC);
    // Callers finalize this part once they have used the text.
    nx_bprint_init(part + 3, 0, 65536);
    nx_bprint_init(part + 4, 0, NX_BPRINT_SIZE_AUTOMATIC);

    if (type)
        type[0] = type[1] = NX_CLASS_CATEGORY_NA + 16;
    // Objects without a class get no name prefix, and a parent is named only when it has a class
    // itself.
    if (*print_prefix && avc) {
        if (avc->parent_log_context_offset) {
            void *parent = *reinterpret_cast<void **>(static_cast<uint8_t *>(avcl) +
                                                      avc->parent_log_context_offset);
            if (parent && *static_cast<NXClass **>(parent)) {
                nx_bprintf(part + 0, "[%s @ %p] ", item_name_of(parent), parent);
                if (type)
                    type[0] = get_category(parent);
            }
        }
        nx_bprintf(part + 1, "[%s @ %p] ", item_name_of(avcl), avcl);
        if (type)
            type[1] = get_category(avcl);
    }

    const int flags = g_flags.load(std::memory_order_relaxed);
    if (*print_prefix && level > NX_LOG_QUIET) {
        if (flags & (NX_LOG_PRINT_TIME | NX_LOG_PRINT_DATETIME)) {
            const int64_t now = nx_gettime();
            const time_t secs = static_cast<time_t>(now / 1000000);
            struct tm tmbuf;
            if (localtime_r(&secs, &tmbuf)) {
                if (flags & NX_LOG_PRINT_DATETIME)
                    nx_bprint_strftime(part + 4, "%Y-%m-%d ", &tmbuf);
                nx_bprint_strftime(part + 4, "%H:%M:%S", &tmbuf);
                // Microseconds cut to milliseconds: 5123456 gives second 5 and ".123".
                nx_bprintf(part + 4, ".%03d ", static_cast<int>(now % 1000000 / 1000));
            }
        }
        if (flags & NX_LOG_PRINT_LEVEL)
            nx_bprintf(part + 2, "[%s] ", level_name(level));
    }

    nx_vbprintf(part + 3, fmt, vl);

    // A message that does not end its line, or was cut short, turns the prefix off for the next
    // one, so "a" followed by "b\n" prints as one line. When all four parts are empty the flag
    // stays as it was.
    if (*part[0].str || *part[1].str || *part[2].str || *part[3].str) {
        const char lastc = part[3].len && nx_bprint_is_complete(&part[3])
                               ? part[3].str[part[3].len - 1] : 0;
        *print_prefix = lastc == '\n' || lastc == '\r';
    }
}

}  // namespace

// This and nx_default_get_category need a non-null object with a class.
const char *nx_default_item_name(void *ptr) { return class_of(ptr)->class_name; }

NXClassCategory nx_default_get_category(void *ptr) { return class_of(ptr)->category; }

void nx_log_format_line(void *ptr, int level, const char *fmt, va_list vl, char *line,
                        int line_size, int *print_prefix)
{
    nx_log_format_line2(ptr, level, fmt, vl, line, line_size, print_prefix);
}

// Returns what snprintf returns: the full length even when line was too small. The time stamp in
// part 4 is left out.
int nx_log_format_line2(void *ptr, int level, const char *fmt, va_list vl, char *line,
                        int line_size, int *print_prefix)
{
    NXBPrint part[5];
    format_line(ptr, level, fmt, vl, part, print_prefix, nullptr);
    const int ret = snprintf(line, line_size, "%s%s%s%s", part[0].str, part[1].str,
                             part[2].str, part[3].str);
    nx_bprint_finalize(part + 3, nullptr);
    return ret;
}

void nx_log_default_callback(void *ptr, int level, const char *fmt, va_list vl)
{
    int tint = 0;
    // Splits off the tint: 0xC420 gives tint 0xC400 and level 32. Negative levels skip this, as
    // masking would turn -8 into 248.
    if (level >= 0) {
        tint = level & 0xff00;
        level &= 0xff;
    }
    // Tested before locking, so dropped messages cost no lock and no formatting.
    if (level > g_level.load(std::memory_order_relaxed))
        return;

    // Held to the end. The object's item_name and get_category run under it, so they must not log
    // through this callback.
    std::lock_guard<std::mutex> lock(g_mutex);
    NXBPrint part[5];
    int type[2];
    format_line(ptr, level, fmt, vl, part, &g_print_prefix, type);
    char line[1024];
    // Leaves out the time stamp, so equal messages at different times still count as repeats.
    snprintf(line, sizeof(line), "%s%s%s%s", part[0].str, part[1].str, part[2].str,
             part[3].str);

    if (!g_is_atty)
        g_is_atty = isatty(2) ? 1 : -1;

    // format_line has just updated g_print_prefix, so only messages that end their line are
    // folded. Lines ending in a carriage return, as progress displays use, are printed each time.
    if (g_print_prefix && (g_flags.load(std::memory_order_relaxed) & NX_LOG_SKIP_REPEATED) &&
        !strcmp(line, g_prev) && *line && line[strlen(line) - 1] != '\r') {
        g_count++;
        // The carriage return lets the next count overwrite this one; elsewhere the total is
        // written once, when a different line arrives.
        if (g_is_atty == 1)
            fprintf(stderr, "    Last message repeated %d times\r", g_count);
    } else {
        if (g_count > 0) {
            fprintf(stderr, "    Last message repeated %d times\n", g_count);
            g_count = 0;
        }
        // Both buffers hold 1024 bytes, so the copy fits.
        strcpy(g_prev, line);
        for (int i = 0; i < 5; i++)
            sanitize(reinterpret_cast<uint8_t *>(part[i].str));
        colored_fputs(7, 0, part[4].str);
        colored_fputs(type[0], 0, part[0].str);
        colored_fputs(type[1], 0, part[1].str);
        // Clamped to the table's level rows: -8 gives 0, and 255 gives 7.
        const int lvl = NXMAX(0, NXMIN(kNbLevels - 1, level / 8));
        colored_fputs(lvl, tint >> 8, part[2].str);
        colored_fputs(lvl, tint >> 8, part[3].str);
    }
    nx_bprint_finalize(part + 3, nullptr);
}

namespace {

// The level a message of this object is handed on at: its own offset added.
int effective_level(void *avcl, int level)
{
    const NXClass *avc = class_of(avcl);
    // Panic and quiet are never shifted. A zero offset field means the object has no such member.
    if (avc && avc->version >= (50 << 16 | 15 << 8 | 2) && avc->log_level_offset_offset &&
        level >= NX_LOG_FATAL) {
        int offset;
        memcpy(&offset, static_cast<uint8_t *>(avcl) + avc->log_level_offset_offset,
               sizeof(offset));
        level += offset;
    }
    return level;
}

}  // namespace

void nx_vlog(void *avcl, int level, const char *fmt, va_list vl)
{
    // Loaded once, so the test and the call use the same pointer even if another thread replaces
    // it. A null callback drops the message.
    NXLogCallback cb = g_callback.load(std::memory_order_relaxed);
    if (cb)
        cb(avcl, effective_level(avcl, level), fmt, vl);
}

bool nx_log_wanted(void *avcl, int level)
{
    NXLogCallback cb = g_callback.load(std::memory_order_relaxed);
    if (!cb)
        return false;
    // Another sink may keep what the default one drops.
    if (cb != nx_log_default_callback)
        return true;
    level = effective_level(avcl, level);
    // Removes the tint as the default callback does, or a tinted level would compare as too high.
    if (level >= 0)
        level &= 0xff;
    return level <= g_level.load(std::memory_order_relaxed);
}

void nx_log(void *avcl, int level, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    nx_vlog(avcl, level, fmt, vl);
    va_end(vl);
}

// *state belongs to the caller and starts at 0; after the first call the subsequent level applies,
// whether or not the message was printed.
void nx_log_once(void *avcl, int initial_level, int subsequent_level, int *state,
                 const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    nx_vlog(avcl, *state ? subsequent_level : initial_level, fmt, vl);
    va_end(vl);
    *state = 1;
}

int nx_log_get_level(void) { return g_level.load(std::memory_order_relaxed); }
void nx_log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }
int nx_log_get_flags(void) { return g_flags.load(std::memory_order_relaxed); }
void nx_log_set_flags(int arg) { g_flags.store(arg, std::memory_order_relaxed); }
void nx_log_set_callback(NXLogCallback callback)
{
    g_callback.store(callback, std::memory_order_relaxed);
}

namespace {

void missing_feature_sample(int sample, void *avc, const char *msg, va_list argument_list)
{
    // msg should not end in a line feed: the next text starts with a space and continues its line.
    nx_vlog(avc, NX_LOG_WARNING, msg, argument_list);
    nx_log(avc, NX_LOG_WARNING,
           " is not implemented. Update your Korvid version to the newest one from Git. "
           "If the problem still occurs, it means that your file has a feature which has "
           "not been implemented.\n");
    if (sample)
        nx_log(avc, NX_LOG_WARNING,
               "If you want to help, upload a sample of this file to "
               "https://streams.korvid.dev/incoming/ and contact the korvid-devel "
               "mailing list. (korvid-devel@lists.korvid.dev)\n");
}

}  // namespace

void nxpriv_request_sample(void *avc, const char *msg, ...)
{
    va_list vl;
    va_start(vl, msg);
    missing_feature_sample(1, avc, msg, vl);
    va_end(vl);
}

void nxpriv_report_missing_feature(void *avc, const char *msg, ...)
{
    va_list vl;
    va_start(vl, msg);
    missing_feature_sample(0, avc, msg, vl);
    va_end(vl);
}
