// Options that act before the command line is parsed for real: the log
// level, the report log and the banner switch; and the limit options.
#include "krtools/opt_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libnxutil/bprint.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

// Applies the few options that must take effect before normal parsing, and holds the handlers for
// the log level, the report and the resource limits. The early scan sets the log level first and
// then opens the report, because the report may take its own level from the log level. Opening the
// report installs a log callback that hands a message to the default handler and then to the file.
// The file pointer, the level and the prefix state are shared between the opening code and that
// callback. Handlers return 0 when they accept the value and an error code otherwise.
int hide_banner;

namespace {

const char program_name[] = "korvid";

// The report: once open it stays open for the rest of the run.
FILE *report_file;
// Highest message level that reaches the report. report_log_init replaces it with the level from
// its text, or raises it to the current log level when that is higher.
int report_file_level = NX_LOG_DEBUG;
// Line-prefix state of the report's formatter: 1 at the start of a line.
int report_print_prefix = 1;
std::mutex report_lock;

struct LevelName {
    const char *name;
    int level;
};

// Names must match in full and in case. The error text in option_loglevel prints its choices from
// this same table, so a new level needs only a row here.
constexpr LevelName log_levels[] = {
    {"quiet", NX_LOG_QUIET},     {"panic", NX_LOG_PANIC}, {"fatal", NX_LOG_FATAL},
    {"error", NX_LOG_ERROR},     {"warning", NX_LOG_WARNING}, {"info", NX_LOG_INFO},
    {"verbose", NX_LOG_VERBOSE}, {"debug", NX_LOG_DEBUG}, {"trace", NX_LOG_TRACE},
};

// Reads a whole decimal int; false for empty text, trailing characters or
// a value outside the int range.
bool parse_decimal_int(const char *text, long min, long max, long *out)
{
    char *tail;
    // strtol signals overflow through errno and leaves it alone on success, so a stale ERANGE
    // would reject a good number.
    errno = 0;
    long v = strtol(text, &tail, 10);
    // The first test catches "" and "abc", the second "12x". The range test is still needed
    // because a long can be wider than an int.
    if (tail == text || *tail || errno == ERANGE || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Walks the table up to the row with a null name and aborts on flags that contradict each other. A
// per-file row must say where it applies, only function rows may carry CMDOPT_FUNC_ARG, and
// function rows may have neither an offset nor a specifier.
void check_table_invariants(const CmdOption *options)
{
    for (const CmdOption *po = options; po->name; po++) {
        if (po->flags & CMDOPT_PER_FILE)
            nx_assert0(po->flags & (CMDOPT_INPUT | CMDOPT_OUTPUT | CMDOPT_DECODER));
        if (po->type != OPT_TYPE_FUNC)
            nx_assert0(!(po->flags & CMDOPT_FUNC_ARG));
        if (po->type == OPT_TYPE_FUNC)
            nx_assert0(!(po->flags & (CMDOPT_OFFSET | CMDOPT_SPEC)));
    }
}

// Writes one argument so that a shell would read it back the same.
void write_report_argument(FILE *f, const char *a)
{
    const char *p;
    // Stops at the first character that calls for quotes. The range '+' to ':' covers + , - . /
    // the digits and the colon; '@' to 'Z' covers @ and the capitals. If the scan reaches the end,
    // the text is written bare.
    for (p = a; *p; p++)
        if (!((*p >= '+' && *p <= ':') || (*p >= '@' && *p <= 'Z') || *p == '_' ||
              (*p >= 'a' && *p <= 'z')))
            break;
    if (!*p) {
        fputs(a, f);
        return;
    }
    fputc('"', f);
    for (p = a; *p; p++) {
        // These four stay special inside double quotes, so a$b becomes "a\$b". For bytes outside
        // printable ASCII, the cast to unsigned char prevents sign extension: 0xE9 is written as
        // \xe9, not \xffffffe9.
        if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
            fprintf(f, "\\%c", *p);
        else if (*p < ' ' || *p > '~')
            fprintf(f, "\\x%02x", static_cast<unsigned char>(*p));
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

// Copies the template into out, replacing %p with the program name, %t with the time and %% with
// one percent sign. Other letters after a percent sign are dropped together with it. "%p-%t.log"
// on 2 March 2024 at 04:05:06 gives korvid-20240302-040506.log.
void expand_report_name(NXBPrint *out, const char *tmpl, const struct tm *tm)
{
    char c;
    while ((c = *tmpl++)) {
        if (c != '%') {
            nx_bprint_chars(out, c, 1);
            continue;
        }
        // A lone percent sign at the end has already moved tmpl past the terminator, so the loop
        // must be left here rather than read another character.
        c = *tmpl++;
        if (!c)
            break;
        switch (c) {
        case 'p':
            nx_bprintf(out, "%s", program_name);
            break;
        case 't':
            // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
            nx_bprintf(out, "%04d%02d%02d-%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1,
                       tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
            break;
        case '%':
            nx_bprint_chars(out, c, 1);
            break;
        default:
            break;
        }
    }
}

// Creates the report without following a link placed at its name.
FILE *open_report(const char *name)
{
    // An existing report of the same name is emptied. O_CLOEXEC keeps the descriptor from passing
    // to a program started with exec.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        // close may overwrite errno, and report_log_init builds its message and return value from
        // it.
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// The level is not looked at, so help text appears even under a quiet log level.
void help_sink(void *ctx, int level, const char *fmt, va_list vl)
{
    (void)ctx;
    (void)level;
    vfprintf(stdout, fmt, vl);
}

} // namespace

void help_sink_install(void)
{
    nx_log_set_callback(help_sink);
}

void early_options_scan(int argc, char **argv, const CmdOption *options)
{
    check_table_invariants(options);

    // argv_find_option gives an index into argv. Index 0 is the program name, so 0 can stand for
    // "not found". "v" is looked up only when "loglevel" is absent.
    int idx = argv_find_option(argc, argv, options, "loglevel");
    if (!idx)
        idx = argv_find_option(argc, argv, options, "v");
    if (idx && idx + 1 < argc && argv[idx + 1])
        option_loglevel(nullptr, "loglevel", argv[idx + 1]);

    idx = argv_find_option(argc, argv, options, "report");
    const char *env = getenv("KRREPORT");
    // Either the option or the environment variable is enough. The variable's text is passed on in
    // both cases, so it also sets the file name and level for a plain -report.
    if (idx || env) {
        FILE *f = nullptr;
        report_log_init(env, &f);
        // f stays null when opening failed or when a report was already open, and then no command
        // line is written.
        if (f) {
            fprintf(f, "Command line:\n");
            for (int i = 0; i < argc; i++) {
                // Keys and passwords given on the command line stay out of the file.
                bool secret = i > 0 && argv[i - 1][0] == '-' && argv[i - 1][1] &&
                              option_value_is_secret(argv[i - 1] + 1);
                if (secret)
                    fputs(NX_OPT_REDACTED, f);
                else
                    write_report_argument(f, argv[i]);
                fputc(i < argc - 1 ? ' ' : '\n', f);
            }
            fflush(f);
        }
    }

    if (argv_find_option(argc, argv, options, "hide_banner"))
        hide_banner = 1;
}

// Reads flag words, each with an optional sign, followed by an optional level name or number.
// "repeat+level+verbose" sets both flags from a cleared state and then the level, while "+level"
// adds one flag to the current ones. Nothing is applied until the whole value has been accepted.
int option_loglevel(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    nx_assert0(value);
    const char *token = value;
    int flags = nx_log_get_flags();
    int level = nx_log_get_level();
    int nb_flag_tokens = 0;

    while (*token) {
        // Keeps the position before the sign, so that a word that is no flag is handed on whole:
        // "-8" reaches the number parser with its minus.
        const char *start = token;
        char sign = 0;
        if (*token == '+' || *token == '-')
            sign = *token++;
        // A list that begins without a sign is absolute.
        if (!nb_flag_tokens && !sign)
            flags = 0;
        if (nx_strstart(token, "repeat", &token)) {
            if (sign == '-')
                flags |= NX_LOG_SKIP_REPEATED;
            else
                flags &= ~NX_LOG_SKIP_REPEATED;
        } else if (nx_strstart(token, "level", &token)) {
            if (sign == '-')
                flags &= ~NX_LOG_PRINT_LEVEL;
            else
                flags |= NX_LOG_PRINT_LEVEL;
        } else if (nx_strstart(token, "time", &token)) {
            if (sign == '-')
                flags &= ~NX_LOG_PRINT_TIME;
            else
                flags |= NX_LOG_PRINT_TIME;
        } else if (nx_strstart(token, "datetime", &token)) {
            if (sign == '-')
                flags &= ~NX_LOG_PRINT_DATETIME;
            else
                flags |= NX_LOG_PRINT_DATETIME;
        } else {
            token = start;
            break;
        }
        nb_flag_tokens++;
    }

    // What remains must be the level. A leading plus is only a joiner and is skipped. With no flag
    // word before it, the first pass has cleared flags, so they are read again: plain "verbose"
    // changes the level and leaves the flags alone.
    if (*token) {
        if (*token == '+')
            token++;
        else if (!nb_flag_tokens)
            flags = nx_log_get_flags();

        bool found = false;
        for (const LevelName &l : log_levels)
            if (!strcmp(l.name, token)) {
                level = l.level;
                found = true;
                break;
            }
        long num;
        if (!found && parse_decimal_int(token, INT_MIN, INT_MAX, &num)) {
            level = static_cast<int>(num);
            found = true;
        }
        if (!found) {
            nx_log(nullptr, NX_LOG_FATAL,
                   "Invalid loglevel \"%s\". Possible levels are numbers or:\n", token);
            for (const LevelName &l : log_levels)
                nx_log(nullptr, NX_LOG_FATAL, "\"%s\"\n", l.name);
            nx_log(nullptr, NX_LOG_FATAL, "Possible flags are:\n");
            nx_log(nullptr, NX_LOG_FATAL, "\"repeat\"\n");
            nx_log(nullptr, NX_LOG_FATAL, "\"level\"\n");
            nx_log(nullptr, NX_LOG_FATAL, "\"time\"\n");
            nx_log(nullptr, NX_LOG_FATAL, "\"datetime\"\n");
            return NXERROR(EINVAL);
        }
    }

    nx_log_set_flags(flags);
    nx_log_set_level(level);
    return 0;
}

// The value plays no part; without a text the report gets the default name. If the early scan has
// already opened the report, this call does nothing.
int option_report(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    (void)value;
    return report_log_init(nullptr, nullptr);
}

// Reads "key=value" pairs separated by colons, builds the file name, opens the file and redirects
// logging to it. A second call returns 0 at once and leaves *file untouched, so a caller must set
// it to null beforehand.
int report_log_init(const char *spec, FILE **file)
{
    if (report_file)
        return 0;

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);

    char *name_template = nullptr;
    bool level_given = false;
    int nb_pairs = 0;
    while (spec && *spec) {
        char *key = nullptr;
        char *val = nullptr;
        int ret = nx_opt_get_key_value(&spec, "=", ":", 0, &key, &val);
        // If the very first pair cannot be read, the defaults are used without a message; a later
        // bad pair is reported. Either way the pairs read so far still count.
        if (ret < 0) {
            if (nb_pairs)
                nx_log(nullptr, NX_LOG_ERROR, "Failed to parse KRREPORT environment variable: %s\n",
                       nx_err2str(ret));
            break;
        }
        if (*spec)
            spec++;
        nb_pairs++;
        if (!strcmp(key, "file")) {
            // With several file keys the last one wins. The template takes over val, which is
            // cleared so that the nx_free below does not release it.
            nx_free(name_template);
            name_template = val;
            val = nullptr;
        } else if (!strcmp(key, "level")) {
            long lvl;
            if (!parse_decimal_int(val, INT_MIN, INT_MAX, &lvl)) {
                nx_log(nullptr, NX_LOG_FATAL, "Invalid report file level\n");
                nx_free(key);
                nx_free(val);
                nx_free(name_template);
                return NXERROR(EINVAL);
            }
            report_file_level = static_cast<int>(lvl);
            level_given = true;
        } else {
            nx_log(nullptr, NX_LOG_ERROR, "Unknown key '%s' in KRREPORT\n", key);
        }
        nx_free(key);
        nx_free(val);
    }

    NXBPrint filename;
    nx_bprint_init(&filename, 0, NX_BPRINT_SIZE_AUTOMATIC);
    expand_report_name(&filename, name_template ? name_template : "%p-%t.log", &tm);
    nx_free(name_template);
    if (!nx_bprint_is_complete(&filename)) {
        nx_log(nullptr, NX_LOG_ERROR, "Out of memory building report file name\n");
        return NXERROR(ENOMEM);
    }

    // Without an explicit level the report is at least as detailed as the log: a log level above
    // debug lifts it, a lower one leaves it at debug.
    if (!level_given && nx_log_get_level() > report_file_level)
        report_file_level = nx_log_get_level();

    FILE *f = open_report(filename.str);
    if (!f) {
        // Saved before logging, which may itself change errno.
        int err = errno;
        nx_log(nullptr, NX_LOG_ERROR, "Failed to open report \"%s\": %s\n", filename.str,
               strerror(err));
        nx_bprint_finalize(&filename, nullptr);
        return NXERROR(err);
    }
    report_file = f;
    // Installed after report_file is set, so the start message just below already goes into the
    // report as well.
    nx_log_set_callback(report_log_callback);
    nx_log(nullptr, NX_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n"
           "Log level: %d\n",
           program_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec, filename.str, report_file_level);
    nx_bprint_finalize(&filename, nullptr);
    if (file)
        *file = report_file;
    return 0;
}

void report_log_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    va_list vl2;
    char line[1024];

    // The default handler consumes vl, so the second formatting needs its own copy.
    va_copy(vl2, vl);
    nx_log_default_callback(ctx, level, fmt, vl);
    // Threads log at once: the prefix state and the file are shared.
    std::lock_guard<std::mutex> lock(report_lock);
    nx_log_format_line(ctx, level, fmt, vl2, line, sizeof(line), &report_print_prefix);
    va_end(vl2);
    if (report_file && report_file_level >= level) {
        fputs(line, report_file);
        // Flushed after each message, so that a crash does not lose the last lines.
        fflush(report_file);
    }
}

int option_max_alloc(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    char *tail;
    // strtoull reports overflow through errno only, as with strtol above.
    errno = 0;
    unsigned long long max = strtoull(value, &tail, 10);
    // A sign would wrap round to an enormous limit.
    if (tail == value || *tail || errno == ERANGE || strchr(value, '-')) {
        nx_log(nullptr, NX_LOG_FATAL, "Invalid max_alloc \"%s\".\n", value);
        return NXERROR(EINVAL);
    }
    nx_max_alloc(static_cast<size_t>(max));
    return 0;
}

int option_cpuflags(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    // Starts from the current flags, so the parser can modify them as well as replace them.
    // Forcing happens only after a successful parse.
    unsigned flags = static_cast<unsigned>(nx_get_cpu_flags());
    int ret = nx_parse_cpu_flags(&flags, value);
    if (ret < 0)
        return ret;
    nx_force_cpu_flags(static_cast<int>(flags));
    return 0;
}

int option_cpucount(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    // A one-row option table, ended by an empty row, that lets the option library evaluate the
    // number. It declares a range from -1 to INT_MAX.
    static const NXOption count_option[] = {
        {.name = "count",
         .help = nullptr,
         .offset = 0,
         .type = NX_OPT_TYPE_INT,
         .default_val = {.i64 = -1},
         .min = -1,
         .max = INT_MAX,
         .flags = 0,
         .unit = nullptr},
        {},
    };
    static const NXClass count_class = {
        .class_name = "cpucount",
        .item_name = nx_default_item_name,
        .option = count_option,
        .version = LIBNXUTIL_VERSION_INT,
    };
    // The option library expects an object whose first member points to its class. The address of
    // this pointer serves as such an object.
    const NXClass *pclass = &count_class;
    int count;
    int ret = nx_opt_eval_int(&pclass, count_option, value, &count);
    if (ret < 0)
        return ret;
    nx_force_cpu_count(count);
    return 0;
}
