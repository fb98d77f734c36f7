// The generic command-line layer: option tables, splitting an argument
// vector into a global group and per-file groups, applying a group to its
// target, stream specifiers with per-stream option values, and the route
// that hands unknown names to the libraries' option dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "krtools/tool_utils.h"
#include "libnxcodec/codec_id.h"

struct NXCodec;
struct NXDictionary;
struct NXFormatContext;
struct NXStream;
struct NXStreamGroup;

// How an option's value is stored and how its text is parsed.
enum CmdOptionType {
    OPT_TYPE_FUNC = 0,
    OPT_TYPE_BOOL = 1,
    OPT_TYPE_STRING = 2,
    OPT_TYPE_INT = 3,
    OPT_TYPE_INT64 = 4,
    OPT_TYPE_FLOAT = 5,
    OPT_TYPE_DOUBLE = 6,
    OPT_TYPE_TIME = 7,
};

// Row flags.
// A handler row that takes an argument (only handler rows carry it).
inline constexpr int CMDOPT_FUNC_ARG = 0x1;
// Informational: the next argument is the value even when absent, and
// applying the row ends the run with the immediate-exit code.
inline constexpr int CMDOPT_EXIT = 0x2;
// Listed only in the advanced help sections.
inline constexpr int CMDOPT_EXPERT = 0x4;
// Help sections only.
inline constexpr int CMDOPT_VIDEO = 0x8;
inline constexpr int CMDOPT_AUDIO = 0x10;
inline constexpr int CMDOPT_SUBTITLE = 0x20;
inline constexpr int CMDOPT_DATA = 0x40;
// Belongs to the file group that the next separator closes; without it
// the option is global wherever it stands.
inline constexpr int CMDOPT_PER_FILE = 0x80;
// The row's value is an offset into the target FileOptions record.
inline constexpr int CMDOPT_OFFSET = 0x100;
// The field is a PerStreamOptionList; the key may carry ":" and a specifier.
inline constexpr int CMDOPT_SPEC = 0x200;
// The specifier is parsed as a StreamSpec when the value is stored.
inline constexpr int CMDOPT_PER_STREAM = 0x400;
inline constexpr int CMDOPT_INPUT = 0x800;
inline constexpr int CMDOPT_OUTPUT = 0x1000;
// names_alt lists alternative names (for the repeated-value warning).
inline constexpr int CMDOPT_HAS_ALT = 0x2000;
// name_canon names the row that stored values are attributed to.
inline constexpr int CMDOPT_HAS_CANON = 0x4000;
// Allowed in a loopback-decoder group.
inline constexpr int CMDOPT_DECODER = 0x8000;

// Handler of an OPT_TYPE_FUNC row: (target, key as typed with any ":"
// specifier, value text) -> 0 or a negative error code.
typedef int (*CmdOptionFunc)(void *target, const char *key, const char *value);

// One row of an option table; a table ends with a row whose name is null.
struct CmdOption {
    const char *name;
    CmdOptionType type;
    int flags;
    union {
        // Process-wide variable written by a row without CMDOPT_OFFSET.
        void *dst_ptr;
        // Handler of an OPT_TYPE_FUNC row.
        CmdOptionFunc func_arg;
        // Offset of the FileOptions field written by a CMDOPT_OFFSET row.
        size_t off;
    } u;
    const char *help;
    // Shown as " <%s>" in help; may be null.
    const char *argname;
    union {
        // With CMDOPT_HAS_CANON.
        const char *name_canon;
        // With CMDOPT_HAS_ALT: null-terminated.
        const char *const *names_alt;
    } u1;
};

// A kind of option group: its name, the option that closes it (null for
// the output kind, closed by a plain argument) and the flags that each of
// its options must carry one of (0 = any).
struct CmdOptionGroupKind {
    const char *name;
    const char *sep;
    int flags;
};

// One option recorded by the split: the matched row, the key (argument
// without its "-"; keeps a leading "/" and any ":" suffix) and the value
// text, which points into argv or at a constant "1"/"0" and may be null
// for CMDOPT_EXIT rows.
struct ParsedOption {
    const CmdOption *opt;
    const char *key;
    const char *val;
};

// One group of the command line with the library option dictionaries
// collected while it was open. Owns opts and the four dictionaries.
struct CmdOptionGroup {
    const CmdOptionGroupKind *group_def;
    // URL or decoder argument that closed the group; "" for the global group.
    const char *arg;
    ParsedOption *opts;
    int nb_opts;
    NXDictionary *codec_opts;
    NXDictionary *format_opts;
    NXDictionary *scaler_opts;
    NXDictionary *resampler_opts;
};

struct CmdOptionGroupList {
    const CmdOptionGroupKind *group_def;
    CmdOptionGroup *groups;
    int nb_groups;
};

struct CmdParseContext {
    CmdOptionGroup global_opts;
    // One list per kind, in kind order.
    CmdOptionGroupList *groups;
    int nb_groups;
    // Options seen since the last separator.
    CmdOptionGroup cur_group;
};

// Which list of streams a specifier searches.
enum StreamListKind {
    SPEC_LIST_ALL = 0,
    SPEC_LIST_STREAM_ID = 1,
    SPEC_LIST_PROGRAM = 2,
    SPEC_LIST_GROUP_ID = 3,
    SPEC_LIST_GROUP_INDEX = 4,
};

// A parsed stream specifier.
struct StreamSpec {
    // Pick the idx-th stream among those passing every other condition;
    // -1 for none.
    int idx;
    StreamListKind list_kind;
    // Stream ID, program ID, group ID or group index, by list_kind.
    int64_t list_id;
    // NXMediaType a stream must have; -1 for any.
    int media_type;
    uint8_t no_attached_pics;
    uint8_t usable_only;
    // Disposition flags that must all be set; 0 for no condition.
    int disposition;
    char *meta_key;
    // Null: any value.
    char *meta_val;
    // Text after the specifier, when the caller allows one.
    char *remainder;
};

// One stored per-stream value.
struct SpecifierValue {
    // Owned; "" when the option had no ":".
    char *specifier;
    // Filled only for rows with CMDOPT_PER_STREAM.
    StreamSpec stream_spec;
    union {
        char *str;
        int i;
        int64_t i64;
        uint64_t ui64;
        float f;
        double dbl;
    } u;
};

// The values of one per-stream option, in command-line order.
struct PerStreamOptionList {
    SpecifierValue *opt;
    int nb_opt;
    // Canonical row the values were stored through (for warnings).
    const CmdOption *opt_canon;
    // OPT_TYPE_STRING, _INT, _INT64, _FLOAT or _DOUBLE.
    CmdOptionType type;
};

enum ViewSpecKind {
    VIEW_SPEC_NONE = 0,
    VIEW_SPEC_INDEX = 1,
    VIEW_SPEC_ID = 2,
    VIEW_SPEC_POSITION = 3,
    VIEW_SPEC_ALL = 4,
};

// A view specifier after a stream specifier in a mapping; val is the view
// index, the view ID, or the position (1 left, 2 right).
struct ViewSpec {
    ViewSpecKind kind;
    unsigned val;
};

// ---- Splitting and applying -------------------------------------------

int split_argv_into_groups(CmdParseContext *octx, int argc, char **argv,
                           const CmdOption *options, const CmdOptionGroupKind *groups,
                           int nb_groups);
int option_group_finish(CmdParseContext *octx, int group_idx, const char *arg);
int option_group_parse(void *target, CmdOptionGroup *g, const CmdOption *options);
// 0, NXERROR_EXIT after a CMDOPT_EXIT row, or a negative error.
int option_write_value(void *target, const CmdOption *po, const char *key,
                       const char *value, const CmdOption *options);
// Number of further arguments consumed (0 or 1) or a negative error.
int option_parse_one(void *target, const char *key, const char *value,
                     const CmdOption *options);
int parse_number_bounded(const char *context, const char *numstr, CmdOptionType type,
                         double min, double max, double *dst);
// Index of the argument holding option "name", or 0.
int argv_find_option(int argc, char **argv, const CmdOption *options, const char *name);
void parse_context_uninit(CmdParseContext *octx);
void options_uninit(void);

// Reads an answer line from standard input; true for "y"/"Y".
int read_yes_no(void);

// ---- Stream specifiers and per-stream values --------------------------

int stream_spec_parse(StreamSpec *ss, const char *spec, int allow_remainder, void *logctx);
void stream_spec_clear(StreamSpec *ss);
// 1 when the stream matches, else 0.
unsigned stream_spec_match(const StreamSpec *ss, const NXFormatContext *s,
                           const NXStream *st, void *logctx);
unsigned stream_group_spec_match(const StreamSpec *ss, const NXFormatContext *s,
                                 const NXStreamGroup *stg, void *logctx);
// A parse error (negative), or the match result (1 or 0).
int stream_spec_check(const NXFormatContext *s, const NXStream *st, const char *spec);

// 1 + index of the last matching entry, or 0.
int stream_option_lookup(void *logctx, CmdOptionType type, const PerStreamOptionList *sol,
                         const NXFormatContext *s, const NXStream *st);
int stream_group_option_lookup(void *logctx, CmdOptionType type,
                               const PerStreamOptionList *sol, const NXFormatContext *s,
                               const NXStreamGroup *stg);

// The getters leave *dst unchanged when no entry matches.
void stream_option_get_string(void *logctx, const PerStreamOptionList *sol,
                              const NXFormatContext *s, const NXStream *st,
                              const char **dst);
void stream_option_get_int(void *logctx, const PerStreamOptionList *sol,
                           const NXFormatContext *s, const NXStream *st, int *dst);
void stream_option_get_int64(void *logctx, const PerStreamOptionList *sol,
                             const NXFormatContext *s, const NXStream *st, int64_t *dst);
void stream_option_get_double(void *logctx, const PerStreamOptionList *sol,
                              const NXFormatContext *s, const NXStream *st, double *dst);
void stream_group_option_get_string(void *logctx, const PerStreamOptionList *sol,
                                    const NXFormatContext *s, const NXStreamGroup *stg,
                                    const char **dst);
void stream_group_option_get_int(void *logctx, const PerStreamOptionList *sol,
                                 const NXFormatContext *s, const NXStreamGroup *stg,
                                 int *dst);
void stream_group_option_get_int64(void *logctx, const PerStreamOptionList *sol,
                                   const NXFormatContext *s, const NXStreamGroup *stg,
                                   int64_t *dst);
void stream_group_option_get_double(void *logctx, const PerStreamOptionList *sol,
                                    const NXFormatContext *s, const NXStreamGroup *stg,
                                    double *dst);

// String value of the first entry whose specifier is exactly the one
// letter, or null. The list must be empty or of string type.
const char *option_list_value_for_type_letter(const PerStreamOptionList *sol, char letter);

// Advances *pspec past a recognised view specifier; 0 or invalid argument.
int view_specifier_parse(const char **pspec, ViewSpec *vs);

bool is_ascii_alnum(int c);

// ---- Library option passthrough and presets ---------------------------

// Pending library dictionaries of the open group; closing a group moves
// them into it.
extern NXDictionary *pending_codec_opts;
extern NXDictionary *pending_format_opts;
extern NXDictionary *pending_scaler_opts;
extern NXDictionary *pending_resampler_opts;

// True when the option of that name (any ":" specifier ignored) carries a
// secret: a name ending in "key" or "keys", or a codec or container option
// marked secret. Its value never reaches a log or the report.
bool option_value_is_secret(const char *name);
// 0, NXERROR_OPTION_NOT_FOUND or invalid argument; target unused.
int option_passthrough(void *target, const char *name, const char *value);
// The entries of opts that apply to the stream and that its codec knows;
// *dst is a new dictionary owned by the caller.
int codec_options_for_stream(const NXDictionary *opts, NXCodecID codec_id,
                             NXFormatContext *s, NXStream *st, const NXCodec *codec,
                             NXDictionary **dst, NXDictionary **opts_used);
// One dictionary per stream of s in *dst (null when there is no stream).
int find_stream_info_options(NXFormatContext *s, const NXDictionary *codec_opts,
                             NXDictionary ***dst);
// Deletes from *a every key of b (case-sensitive).
void options_remove(NXDictionary **a, const NXDictionary *b);
// 0 when m is empty, else logs the first key and NXERROR_OPTION_NOT_FOUND.
int options_check_all_used(const NXDictionary *m);

// Handler of "pre", "apre", "vpre", "spre" and "fpre"; target is the
// group's FileOptions.
int option_preset(void *target, const char *key, const char *value);
// Opens a preset file; path (1000 characters) receives the last path tried.
FILE *preset_file_open(char *path, const char *name, int is_path, const char *codec_name);
