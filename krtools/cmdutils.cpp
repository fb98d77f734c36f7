// Splitting the argument vector into option groups and applying a group's
// options to its target, with the small helpers the front end shares.
#include "krtools/cmdutils.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/bprint.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"

namespace {

// Turns an argument vector into option groups, then writes each group's options into a target
// record or into process-wide variables. The split walks argv once: global options go to one
// group, per-file options and the pending library dictionaries build up in an open group, and a
// separator or plain argument closes that group. Applying comes later, group by group, and stops
// at the first error. Option keys and values are pointers into argv or constants, so argv must
// outlive the context. Uninit releases the groups and whatever is still pending.
const CmdOptionGroupKind global_group_kind = {"global", nullptr, 0};

// Unknown names in the single-option parser go to the libraries.
const CmdOption passthrough_row = {
    .name = "NXOption passthrough",
    .type = OPT_TYPE_FUNC,
    .flags = CMDOPT_FUNC_ARG,
    .u = {.func_arg = option_passthrough},
    .help = nullptr,
    .argname = nullptr,
    .u1 = {.name_canon = nullptr},
};

// The first row whose name is the key, or the key's text before ":";
// the end row when none is.
const CmdOption *find_option(const CmdOption *po, const char *key)
{
    // A leading "/" asks for the value to be loaded from a file and is not part of the name.
    if (*key == '/')
        key++;
    // The prefix test alone would let row "c" match key "codec"; requiring the end of the key or
    // ":" after the name allows "c" and "c:v" but not "codec". The result is never null, so
    // callers test its name.
    for (; po->name; po++) {
        const char *end;
        if (nx_strstart(key, po->name, &end) && (!*end || *end == ':'))
            break;
    }
    return po;
}

// Decides whether the parser consumes a further argument, so the split, the single-option parser
// and the argv search must all agree on it. Value types need one, booleans do not, and handler
// rows say so by flag.
bool opt_takes_arg(const CmdOption *o)
{
    if (o->type == OPT_TYPE_BOOL)
        return false;
    if (o->type == OPT_TYPE_FUNC)
        return o->flags & CMDOPT_FUNC_ARG;
    return true;
}

// What the log shows for a value: secrets never reach the log.
const char *shown_value(const char *key, const char *value)
{
    if (!value)
        return "";
    return option_value_is_secret(key) ? NX_OPT_REDACTED : value;
}

// Records the option without applying it. Key and value are stored as pointers, not copies. The
// row's own flag picks the group, so a global option typed between per-file options still lands in
// the global group.
int add_parsed_option(CmdParseContext *octx, const CmdOption *po, const char *key,
                      const char *value)
{
    CmdOptionGroup *g = (po->flags & CMDOPT_PER_FILE) ? &octx->cur_group : &octx->global_opts;
    int ret = array_grow_zeroed(&g->opts, sizeof(*g->opts), &g->nb_opts, g->nb_opts + 1);
    if (ret < 0)
        return ret;
    ParsedOption *p = &g->opts[g->nb_opts - 1];
    p->opt = po;
    p->key = key;
    p->val = value;
    return 0;
}

// The context is overwritten without being released, so it must not own anything on entry. The
// kinds array is referenced, not copied, and has to live as long as the context.
int init_parse_context(CmdParseContext *octx, const CmdOptionGroupKind *kinds, int nb_kinds)
{
    memset(octx, 0, sizeof(*octx));
    if (nb_kinds > 0) {
        octx->groups = static_cast<CmdOptionGroupList *>(
            nx_calloc(static_cast<size_t>(nb_kinds), sizeof(*octx->groups)));
        if (!octx->groups)
            return NXERROR(ENOMEM);
        octx->nb_groups = nb_kinds;
        for (int i = 0; i < nb_kinds; i++)
            octx->groups[i].group_def = &kinds[i];
    }
    octx->global_opts.group_def = &global_group_kind;
    // Applying a group logs its argument as a string, so the global group gets an empty one rather
    // than null.
    octx->global_opts.arg = "";
    return 0;
}

// Index of the kind whose separator is exactly this key, or -1. Kinds with a null separator are
// skipped, and unlike table rows a separator accepts no ":" suffix.
int separator_kind(const CmdOptionGroupKind *kinds, int nb_kinds, const char *key)
{
    for (int i = 0; i < nb_kinds; i++)
        if (kinds[i].sep && !strcmp(kinds[i].sep, key))
            return i;
    return -1;
}

// Frees the array and dictionaries only; the keys and values inside the array belong to argv or
// are constants.
void free_group(CmdOptionGroup *g)
{
    nx_freep(&g->opts);
    g->nb_opts = 0;
    nx_dict_free(&g->codec_opts);
    nx_dict_free(&g->format_opts);
    nx_dict_free(&g->scaler_opts);
    nx_dict_free(&g->resampler_opts);
}

} // namespace

int split_argv_into_groups(CmdParseContext *octx, int argc, char **argv,
                           const CmdOption *options, const CmdOptionGroupKind *groups,
                           int nb_groups)
{
    int ret = init_parse_context(octx, groups, nb_groups);
    if (ret < 0)
        return ret;

    nx_log(nullptr, NX_LOG_DEBUG, "Splitting the commandline.\n");

    int optindex = 1;
    // The initial -2 can never satisfy the "dashdash + 1 == optindex" test below, since optindex
    // is at least 2 there.
    int dashdash = -2;
    while (optindex < argc) {
        const char *opt = argv[optindex++];
        nx_log(nullptr, NX_LOG_DEBUG, "Reading option '%s' ...", opt);

        if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
            // Only the single argument after "--" is forced to be a URL. With "--" at argv[3] this
            // stores 4; the next pass reads argv[4] and moves optindex to 5, which equals 4 + 1,
            // and later arguments no longer match.
            dashdash = optindex;
            continue;
        }
        // An output URL.
        if (opt[0] != '-' || !opt[1] || dashdash + 1 == optindex) {
            // A lone "-" also arrives here as a URL. Index 0 is fixed, so the first kind in the
            // table must be the one closed by a plain argument.
            ret = option_group_finish(octx, 0, opt);
            if (ret < 0)
                return ret;
            nx_log(nullptr, NX_LOG_DEBUG, " matched as %s.\n", groups[0].name);
            continue;
        }
        opt++;

        // Separators are tried before the option table, so a separator's name hides a table row of
        // the same name.
        int kind = separator_kind(groups, nb_groups, opt);
        if (kind >= 0) {
            const char *arg = optindex < argc ? argv[optindex++] : nullptr;
            if (!arg) {
                nx_log(nullptr, NX_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                return NXERROR(EINVAL);
            }
            ret = option_group_finish(octx, kind, arg);
            if (ret < 0)
                return ret;
            nx_log(nullptr, NX_LOG_DEBUG, " matched as %s with argument '%s'.\n",
                   groups[kind].name, arg);
            continue;
        }

        const CmdOption *po = find_option(options, opt);
        if (po->name) {
            const char *arg;
            if (po->flags & CMDOPT_EXIT) {
                // The topic of an informational option may be absent.
                arg = optindex < argc ? argv[optindex] : nullptr;
                // Advances even when no topic follows; optindex may then be argc + 1, which still
                // ends the loop.
                optindex++;
            } else if (opt_takes_arg(po)) {
                arg = optindex < argc ? argv[optindex++] : nullptr;
                if (!arg) {
                    nx_log(nullptr, NX_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                    return NXERROR(EINVAL);
                }
            } else {
                arg = "1";
            }
            ret = add_parsed_option(octx, po, opt, arg);
            if (ret < 0)
                return ret;
            nx_log(nullptr, NX_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n",
                   po->name, po->help ? po->help : "", shown_value(opt, arg));
            continue;
        }

        // A library option takes the next argument as its value.
        if (optindex < argc) {
            // Tried before the "no" form, so a library option whose name begins with "no" wins
            // over a negated boolean. Only the not-found code falls through to that form; another
            // error ends the split.
            ret = option_passthrough(nullptr, opt, argv[optindex]);
            if (ret >= 0) {
                nx_log(nullptr, NX_LOG_DEBUG, " matched as NXOption '%s' with argument '%s'.\n",
                       opt, shown_value(opt, argv[optindex]));
                optindex++;
                continue;
            }
            if (ret != NXERROR_OPTION_NOT_FOUND) {
                nx_log(nullptr, NX_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n",
                       opt, shown_value(opt, argv[optindex]));
                return ret;
            }
        }

        // A negated boolean.
        if (opt[0] == 'n' && opt[1] == 'o') {
            po = find_option(options, opt + 2);
            if (po->name && po->type == OPT_TYPE_BOOL) {
                // The key keeps its "no" prefix, as typed; the value "0" carries the negation.
                ret = add_parsed_option(octx, po, opt, "0");
                if (ret < 0)
                    return ret;
                nx_log(nullptr, NX_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n",
                       po->name, po->help ? po->help : "");
                continue;
            }
        }

        nx_log(nullptr, NX_LOG_ERROR, "Unrecognized option '%s'.\n", opt);
        return NXERROR_OPTION_NOT_FOUND;
    }

    // Whatever was given after the last separator has no file to belong to. This only warns; the
    // leftovers stay owned by the context and the pending dictionaries until uninit.
    if (octx->cur_group.nb_opts || nx_dict_count(pending_codec_opts) ||
        nx_dict_count(pending_format_opts))
        nx_log(nullptr, NX_LOG_WARNING,
               "Trailing option(s) found in the command: may be ignored.\n");

    nx_log(nullptr, NX_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

// Closes the open group as a new entry of the given kind. The array grows first, so a failed
// allocation leaves the open group and the pending dictionaries untouched.
int option_group_finish(CmdParseContext *octx, int group_idx, const char *arg)
{
    CmdOptionGroupList *l = &octx->groups[group_idx];
    int ret = array_grow_zeroed(&l->groups, sizeof(*l->groups), &l->nb_groups, l->nb_groups + 1);
    if (ret < 0)
        return ret;
    CmdOptionGroup *g = &l->groups[l->nb_groups - 1];
    *g = octx->cur_group;
    // These assignments must follow the struct copy, because the open group carries no argument,
    // kind or dictionaries of its own.
    g->arg = arg;
    g->group_def = l->group_def;
    g->codec_opts = pending_codec_opts;
    g->format_opts = pending_format_opts;
    g->scaler_opts = pending_scaler_opts;
    g->resampler_opts = pending_resampler_opts;

    // Ownership has moved into the closed group. Clearing the old pointers keeps the next group
    // from inheriting these options and keeps uninit from freeing them twice.
    pending_codec_opts = nullptr;
    pending_format_opts = nullptr;
    pending_scaler_opts = nullptr;
    pending_resampler_opts = nullptr;
    memset(&octx->cur_group, 0, sizeof(octx->cur_group));
    return 0;
}

// Applies options in command-line order, so a later plain value replaces an earlier one. On an
// error the options already written stay written.
int option_group_parse(void *target, CmdOptionGroup *g, const CmdOption *options)
{
    nx_log(nullptr, NX_LOG_DEBUG, "Parsing a group of options: %s %s.\n", g->group_def->name,
           g->arg);

    for (int i = 0; i < g->nb_opts; i++) {
        const ParsedOption *o = &g->opts[i];
        const char *help = o->opt->help ? o->opt->help : "";
        // One shared flag is enough. For a kind that requires 0x800, a row with 0x1800 passes and
        // a row with only 0x1000 is refused; a kind with flags 0 accepts every row.
        if (g->group_def->flags && !(g->group_def->flags & o->opt->flags)) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an "
                   "input option to an output file or vice versa. Move this option before the "
                   "file it belongs to.\n",
                   o->key, help, g->group_def->name, g->arg);
            return NXERROR(EINVAL);
        }
        nx_log(nullptr, NX_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key, help,
               shown_value(o->key, o->val));
        int ret = option_write_value(target, o->opt, o->key, o->val, options);
        if (ret < 0)
            return ret;
    }

    nx_log(nullptr, NX_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

// Writes *dst only on success. Null text and trailing characters are refused before the range is
// looked at, and fractions are refused only for the two integer types.
int parse_number_bounded(const char *context, const char *numstr, CmdOptionType type,
                         double min, double max, double *dst)
{
    char *tail = nullptr;
    double d = numstr ? nx_strtod(numstr, &tail) : 0.0;
    // Relies on the short circuit: tail is still null when there is no text.
    if (!numstr || *tail) {
        nx_log(nullptr, NX_LOG_FATAL, "Expected number for %s but found: %s\n", context,
               numstr ? numstr : "");
    } else if (!(d >= min && d <= max)) {
        nx_log(nullptr, NX_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n",
               context, numstr, min, max);
    } else if (type == OPT_TYPE_INT64 && std::floor(d) != d) {
        nx_log(nullptr, NX_LOG_FATAL, "Expected int64 for %s but found %s\n", context, numstr);
    } else if (type == OPT_TYPE_INT && (d < INT_MIN || d > INT_MAX || std::floor(d) != d)) {
        nx_log(nullptr, NX_LOG_FATAL, "Expected int for %s but found %s\n", context, numstr);
    } else {
        *dst = d;
        return 0;
    }
    return NXERROR(EINVAL);
}

int option_write_value(void *target, const CmdOption *po, const char *key, const char *value,
                       const CmdOption *options)
{
    // A handler row has no destination: its union member is the function pointer, and the handler
    // branch below does not use dst.
    void *dst = (po->flags & CMDOPT_OFFSET) ? static_cast<uint8_t *>(target) + po->u.off
                                            : po->u.dst_ptr;
    char *from_file = nullptr;
    PerStreamOptionList *sol = nullptr;
    CmdOptionType list_type = po->type;
    double num;
    int ret = 0;

    // With a leading "/", the value names a source to load from, and the loaded text takes its
    // place. Options without an argument are refused before anything is allocated, so these early
    // returns have nothing to free.
    if (*key == '/') {
        key++;
        if (po->type == OPT_TYPE_BOOL ||
            (po->type == OPT_TYPE_FUNC && !(po->flags & CMDOPT_FUNC_ARG))) {
            nx_log(nullptr, NX_LOG_FATAL,
                   "Requested to load an argument from file for an option '%s' which does not "
                   "take an argument\n",
                   po->name);
            return NXERROR(EINVAL);
        }
        from_file = option_value_from_file(key, value);
        if (!from_file)
            return NXERROR(EINVAL);
        value = from_file;
    }

    // Per-stream options append instead of overwriting. Pointing dst at the new entry's union lets
    // the switch below store into it just as into a plain field. A key "c:v:0" splits at the first
    // colon, giving specifier "v:0".
    if (po->flags & CMDOPT_SPEC) {
        sol = static_cast<PerStreamOptionList *>(dst);
        const char *colon = strchr(key, ':');
        const char *spec = colon ? colon + 1 : "";
        ret = array_grow_zeroed(&sol->opt, sizeof(*sol->opt), &sol->nb_opt, sol->nb_opt + 1);
        if (ret < 0)
            goto finish;
        SpecifierValue *sv = &sol->opt[sol->nb_opt - 1];
        sv->specifier = nx_strdup(spec);
        if (!sv->specifier) {
            ret = NXERROR(ENOMEM);
            goto finish;
        }
        if (po->flags & CMDOPT_PER_STREAM) {
            ret = stream_spec_parse(&sv->stream_spec, spec, 0, nullptr);
            if (ret < 0)
                goto finish;
        }
        dst = &sv->u;
    }

    switch (po->type) {
    case OPT_TYPE_STRING: {
        // Text loaded from a file is already an owned allocation, so it is handed over instead of
        // duplicated; clearing from_file stops the clean-up from freeing it.
        char *str = from_file;
        if (str)
            from_file = nullptr;
        else
            str = nx_strdup(value);
        if (!str) {
            ret = NXERROR(ENOMEM);
            goto finish;
        }
        // Releases the previous value, so a string field must hold null or an owned allocation
        // beforehand, not a literal. A new per-stream entry is zeroed and holds null.
        nx_free(*static_cast<char **>(dst));
        *static_cast<char **>(dst) = str;
        break;
    }
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT:
        // The int bounds are combined with the int64 whole-number check: "3000000000" fails the
        // range and "2.5" fails because its floor is 2.
        ret = parse_number_bounded(key, value, OPT_TYPE_INT64, INT_MIN, INT_MAX, &num);
        if (ret < 0)
            goto finish;
        *static_cast<int *>(dst) = static_cast<int>(num);
        // Booleans are stored as int, so a per-stream list of them is labelled int for its
        // readers.
        list_type = OPT_TYPE_INT;
        break;
    case OPT_TYPE_INT64:
        // INT64_MAX has no exact double form and rounds up to 2^63, which makes the upper bound
        // one too high.
        ret = parse_number_bounded(key, value, OPT_TYPE_INT64, static_cast<double>(INT64_MIN),
                                   static_cast<double>(INT64_MAX), &num);
        if (ret < 0)
            goto finish;
        // 2^63 passes the bound but has no int64 form: keep the largest.
        *static_cast<int64_t *>(dst) =
            num >= 9223372036854775808.0 ? INT64_MAX : static_cast<int64_t>(num);
        break;
    case OPT_TYPE_FLOAT:
        ret = parse_number_bounded(key, value, OPT_TYPE_FLOAT, -INFINITY, INFINITY, &num);
        if (ret < 0)
            goto finish;
        *static_cast<float *>(dst) = static_cast<float>(num);
        break;
    case OPT_TYPE_DOUBLE:
        ret = parse_number_bounded(key, value, OPT_TYPE_DOUBLE, -INFINITY, INFINITY, &num);
        if (ret < 0)
            goto finish;
        *static_cast<double *>(dst) = num;
        break;
    case OPT_TYPE_TIME: {
        int64_t us = 0;
        ret = value ? nx_parse_time(&us, value, 1) : NXERROR(EINVAL);
        if (ret < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Invalid duration for option %s: %s\n", key,
                   value ? value : "");
            goto finish;
        }
        *static_cast<int64_t *>(dst) = us;
        list_type = OPT_TYPE_INT64;
        break;
    }
    case OPT_TYPE_FUNC:
        ret = po->u.func_arg(target, key, value);
        if (ret < 0) {
            // Asking "init_hw_device" for "list" can come back negative without being a mistake,
            // so that code is passed up with no error message.
            if (!(!strcmp(key, "init_hw_device") && value && !strcmp(value, "list")))
                nx_log(nullptr, NX_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n",
                       shown_value(key, value), key, nx_err2str(ret));
            goto finish;
        }
        break;
    }

    // Replaces the handler's result, so a successful informational option still stops the caller.
    if (po->flags & CMDOPT_EXIT) {
        ret = NXERROR_EXIT;
        goto finish;
    }

    if (sol) {
        sol->type = list_type;
        if (po->flags & CMDOPT_HAS_CANON) {
            // Looks up the row that values are attributed to, so that options sharing a list can
            // be reported under one name; null when the table lacks it.
            const CmdOption *canon = find_option(options, po->u1.name_canon);
            sol->opt_canon = canon->name ? canon : nullptr;
        } else {
            sol->opt_canon = po;
        }
    }

// Reached on success as well as failure; from_file is null here unless loaded text is still owned.
finish:
    nx_free(from_file);
    return ret;
}

// Applies one option at once, without groups. A boolean ignores the value passed in: "1" for its
// plain name, "0" for the "no" form. The result tells the caller whether to skip the next
// argument.
int option_parse_one(void *target, const char *key, const char *value, const CmdOption *options)
{
    const CmdOption *po = find_option(options, key);
    if (!po->name && key[0] == 'n' && key[1] == 'o') {
        po = find_option(options, key + 2);
        if (po->name && po->type == OPT_TYPE_BOOL)
            value = "0";
    } else if (po->type == OPT_TYPE_BOOL) {
        value = "1";
    }
    if (!po->name)
        po = &passthrough_row;
    if (!value && opt_takes_arg(po)) {
        nx_log(nullptr, NX_LOG_ERROR, "Missing argument for option '%s'\n", key);
        return NXERROR(EINVAL);
    }
    int ret = option_write_value(target, po, key, value, options);
    if (ret < 0)
        return ret;
    return opt_takes_arg(po) ? 1 : 0;
}

// Finds the first use of an option without applying anything. Because rows are compared by table
// name, "-c:v" is found as "c" and a negated boolean under its plain name. Returning 0 for absent
// is unambiguous, as argv[0] is not searched.
int argv_find_option(int argc, char **argv, const CmdOption *options, const char *name)
{
    for (int i = 1; i < argc; i++) {
        const char *cur = argv[i];
        if (*cur++ != '-' || !*cur)
            continue;
        const CmdOption *po = find_option(options, cur);
        if (!po->name && cur[0] == 'n' && cur[1] == 'o')
            po = find_option(options, cur + 2);
        if ((!po->name && !strcmp(cur, name)) || (po->name && !strcmp(name, po->name)))
            return i;
        // Steps over the option's value so that a value starting with "-" is not taken for an
        // option. Names missing from the table are assumed to take one.
        if (!po->name || opt_takes_arg(po))
            i++;
    }
    return 0;
}

// Also suits a context whose split failed part way, since the counts cover only what was
// allocated. Pointers taken from its groups are invalid afterwards.
void parse_context_uninit(CmdParseContext *octx)
{
    for (int i = 0; i < octx->nb_groups; i++) {
        CmdOptionGroupList *l = &octx->groups[i];
        for (int j = 0; j < l->nb_groups; j++)
            free_group(&l->groups[j]);
        nx_freep(&l->groups);
        l->nb_groups = 0;
    }
    nx_freep(&octx->groups);
    octx->nb_groups = 0;
    free_group(&octx->cur_group);
    free_group(&octx->global_opts);
    options_uninit();
}

// Frees only dictionaries no group has taken; closing a group leaves these pointers null.
void options_uninit(void)
{
    nx_dict_free(&pending_codec_opts);
    nx_dict_free(&pending_format_opts);
    nx_dict_free(&pending_scaler_opts);
    nx_dict_free(&pending_resampler_opts);
}






int read_yes_no(void)
{
    int c = getchar();
    int yes = c == 'y' || c == 'Y';
    // Only the first character decides, but the rest of the line is consumed so that it does not
    // answer the next question. An empty line or end of input counts as no.
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}
