// Stream specifiers: parsing, matching against the streams and stream
// groups of a container, the per-stream value lookups, and view specifiers.
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "krtools/cmdutils.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

namespace {

// Turns stream specifiers such as "a:1" or "p:2:v" into a StreamSpec and answers whether a given
// stream or stream group is selected. stream_spec_parse fills the struct, the two match functions
// test one item against it, and stream_spec_clear frees the strings it owns. The option lookups
// walk a list whose specifiers are already parsed, and the last matching entry wins; the typed
// getters then copy its value out. view_specifier_parse is independent of these and reads view
// selectors, moving the caller's pointer past them.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the number of a designator; false when there is none.
bool read_list_id(const char **spec, int64_t *id)
{
    // Base 0 takes decimal, hexadecimal and octal, so "0x1e1" gives 481 and "010" gives 8. On
    // failure *spec stays where it was, which lets the caller print the text that did not parse.
    char *end;
    long long v = strtoll(*spec, &end, 0);
    if (end == *spec)
        return false;
    *id = v;
    *spec = end;
    return true;
}

// Decides what the "u" designator lets through. Video and audio need their basic parameters filled
// in, an unknown type fails, and other types pass without a test.
bool stream_is_usable(const NXStream *st)
{
    const NXCodecParameters *par = st->codecpar;
    switch (par->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        return par->width && par->height && par->format != NX_PIX_FMT_NONE;
    case NXMEDIA_TYPE_AUDIO:
        return par->sample_rate && par->ch_layout.nb_channels &&
               par->format != NX_SAMPLE_FMT_NONE;
    case NXMEDIA_TYPE_UNKNOWN:
        return false;
    default:
        return true;
    }
}

// Only a tile grid with its tile count and all four sizes set passes; groups of other types are
// not usable.
bool group_is_usable(const NXStreamGroup *stg)
{
    if (stg->type != NX_STREAM_GROUP_PARAMS_TILE_GRID || !stg->params.tile_grid)
        return false;
    const NXStreamGroupTileGrid *tg = stg->params.tile_grid;
    return tg->nb_tiles && tg->coded_width && tg->coded_height && tg->width && tg->height;
}

// The conditions that streams and groups share: metadata and disposition.
bool passes_meta_and_disposition(const StreamSpec *ss, const NXDictionary *metadata,
                                 int disposition)
{
    // A key alone asks only that the tag exists. With a value, the tag's text must be equal to it,
    // case included.
    if (ss->meta_key) {
        const NXDictionaryEntry *tag = nx_dict_get(metadata, ss->meta_key, nullptr, 0);
        if (!tag)
            return false;
        if (ss->meta_val && strcmp(tag->value, ss->meta_val))
            return false;
    }
    // Each requested bit must be set and extra bits do no harm: a request of 0x5 accepts 0x7 but
    // not 0x4. Zero sets no condition.
    if (ss->disposition && (disposition & ss->disposition) != ss->disposition)
        return false;
    return true;
}

const char *list_kind_word(StreamListKind kind)
{
    return kind == SPEC_LIST_GROUP_ID ? "ID" : "index";
}

// Warns that several entries matched one stream or group; "what" is
// "stream" or "stream group".
void warn_multiple(void *logctx, const PerStreamOptionList *sol, int match_idx,
                   const char *what, int index)
{
    const CmdOption *canon = sol->opt_canon;
    const SpecifierValue *sv = &sol->opt[match_idx];
    const char *spec = sv->specifier ? sv->specifier : "";
    char names[128];
    char buf[64];
    // Numbers are printed into buf, while a string value is pointed to directly and so is not cut
    // to the size of buf.
    const char *valstr = buf;

    snprintf(names, sizeof(names), "-%s", canon->name);
    if (canon->flags & CMDOPT_HAS_ALT)
        for (const char *const *alt = canon->u1.names_alt; alt && *alt; alt++)
            nx_strlcatf(names, sizeof(names), "/-%s", *alt);

    switch (sol->type) {
    case OPT_TYPE_STRING:
        valstr = sv->u.str ? sv->u.str : "";
        break;
    case OPT_TYPE_INT:
        snprintf(buf, sizeof(buf), "%d", sv->u.i);
        break;
    case OPT_TYPE_INT64:
        snprintf(buf, sizeof(buf), "%" PRId64, sv->u.i64);
        break;
    case OPT_TYPE_FLOAT:
        snprintf(buf, sizeof(buf), "%f", static_cast<double>(sv->u.f));
        break;
    case OPT_TYPE_DOUBLE:
        snprintf(buf, sizeof(buf), "%f", sv->u.dbl);
        break;
    default:
        buf[0] = 0;
        break;
    }

    nx_log(logctx, NX_LOG_WARNING,
           "Multiple %s options specified for %s %d, only the last option '-%s%s%s %s' will be "
           "used.\n",
           names, what, index, canon->name, spec[0] ? ":" : "", spec, valstr);
}

// Each specialisation reads one member of the union, so T has to agree with the type of the list.
// lookup_last_match asserts that type before a value is read.
template <typename T>
T value_of(const SpecifierValue &sv);
template <>
const char *value_of<const char *>(const SpecifierValue &sv)
{
    return sv.u.str;
}
template <>
int value_of<int>(const SpecifierValue &sv)
{
    return sv.u.i;
}
template <>
int64_t value_of<int64_t>(const SpecifierValue &sv)
{
    return sv.u.i64;
}
template <>
double value_of<double>(const SpecifierValue &sv)
{
    return sv.u.dbl;
}

// Returns the position of the last match plus one, so that 0 can mean no match; get_value
// subtracts the one again. The whole list is walked because the number of matches decides on the
// warning.
template <typename Item>
int lookup_last_match(void *logctx, CmdOptionType type, const PerStreamOptionList *sol,
                      const NXFormatContext *s, const Item *item)
{
    int matches = 0;
    int match_idx = -1;

    if (!sol->nb_opt)
        return 0;
    nx_assert0((type == sol->type) || !sol->nb_opt);

    for (int i = 0; i < sol->nb_opt; i++) {
        unsigned match;
        if constexpr (std::is_same_v<Item, NXStream>)
            match = stream_spec_match(&sol->opt[i].stream_spec, s, item, logctx);
        else
            match = stream_group_spec_match(&sol->opt[i].stream_spec, s, item, logctx);
        if (match) {
            match_idx = i;
            matches++;
        }
    }
    // Without opt_canon there is no option name to print, so the warning is left out. The result
    // is the same.
    if (matches > 1 && sol->opt_canon) {
        if constexpr (std::is_same_v<Item, NXStream>)
            warn_multiple(logctx, sol, match_idx, "stream", item->index);
        else
            warn_multiple(logctx, sol, match_idx, "stream group", static_cast<int>(item->index));
    }
    return match_idx + 1;
}

// Nothing is written when no entry matches, so the caller puts its default into *dst first. A
// string result points to the list's own text and must not be used after that text is freed.
template <typename T, typename Item>
void get_value(void *logctx, CmdOptionType type, const PerStreamOptionList *sol,
               const NXFormatContext *s, const Item *item, T *dst)
{
    int idx;
    if constexpr (std::is_same_v<Item, NXStream>)
        idx = stream_option_lookup(logctx, type, sol, s, item);
    else
        idx = stream_group_option_lookup(logctx, type, sol, s, item);
    if (idx)
        *dst = value_of<T>(sol->opt[idx - 1]);
}

} // namespace

// Unlike the C library's isalnum, this does not depend on the locale and is defined for negative
// char values.
bool is_ascii_alnum(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Frees the owned strings and zeroes the rest. A cleared struct is not an empty specifier: its idx
// is 0, which asks for the first stream, while stream_spec_parse starts from -1. Parse into it
// again before matching.
void stream_spec_clear(StreamSpec *ss)
{
    nx_freep(&ss->meta_key);
    nx_freep(&ss->meta_val);
    nx_freep(&ss->remainder);
    memset(ss, 0, sizeof(*ss));
}

// Reads designators from left to right until an index, a stream ID, metadata or "u" ends the
// specifier. "p:2:a:1" sets list_id to 2, the type to audio and idx to 1. Text left over goes to
// remainder if that is allowed and is an error otherwise. The struct must not own strings on
// entry, since it is overwritten without freeing them.
int stream_spec_parse(StreamSpec *ss, const char *spec, int allow_remainder, void *logctx)
{
    int ret = NXERROR(EINVAL);

    memset(ss, 0, sizeof(*ss));
    // Any negative idx means that no index was given, which the match functions test for.
    ss->idx = -1;
    ss->media_type = NXMEDIA_TYPE_UNKNOWN;
    ss->list_kind = SPEC_LIST_ALL;

    nx_log(logctx, NX_LOG_TRACE, "Parsing stream specifier: %s\n", spec);

    while (*spec) {
        if (is_digit(*spec)) {
            char *end;
            long v = strtol(spec, &end, 0);
            // The clamp keeps a huge number from turning negative in the narrowing to int, where
            // it would read as no index at all.
            ss->idx = v > INT_MAX ? INT_MAX : static_cast<int>(v);
            spec = end;
            nx_log(logctx, NX_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, spec);
            break;
        } else if (strchr("vasdtV", *spec) && !is_ascii_alnum(spec[1])) {
            // The test of the next character has kept longer words out. "vidx:1" is not taken for
            // video but is left over as remainder, in the form that view_specifier_parse reads.
            if (ss->media_type != NXMEDIA_TYPE_UNKNOWN) {
                nx_log(logctx, NX_LOG_ERROR, "Stream type specified multiple times\n");
                goto fail;
            }
            switch (*spec) {
            case 'v':
                ss->media_type = NXMEDIA_TYPE_VIDEO;
                break;
            case 'a':
                ss->media_type = NXMEDIA_TYPE_AUDIO;
                break;
            case 's':
                ss->media_type = NXMEDIA_TYPE_SUBTITLE;
                break;
            case 'd':
                ss->media_type = NXMEDIA_TYPE_DATA;
                break;
            case 't':
                ss->media_type = NXMEDIA_TYPE_ATTACHMENT;
                break;
            case 'V':
                ss->media_type = NXMEDIA_TYPE_VIDEO;
                // "V" is still video; this flag is what sets it apart from "v", by leaving out
                // attached pictures.
                ss->no_attached_pics = 1;
                break;
            }
            spec++;
            nx_log(logctx, NX_LOG_TRACE, "Parsed media type: %s; remainder: %s\n",
                   nx_get_media_type_string(static_cast<NXMediaType>(ss->media_type)), spec);
        } else if (spec[0] == 'g' && spec[1] == ':') {
            // list_kind holds a single choice, so a second group, program or stream ID designator
            // is refused.
            if (ss->list_kind != SPEC_LIST_ALL)
                goto multiple_lists;
            spec += 2;
            // "g:#5" and "g:i:5" both select the group with ID 5, while "g:5" selects by index.
            if (*spec == '#' || (spec[0] == 'i' && spec[1] == ':')) {
                ss->list_kind = SPEC_LIST_GROUP_ID;
                spec += *spec == '#' ? 1 : 2;
            } else {
                ss->list_kind = SPEC_LIST_GROUP_INDEX;
            }
            if (!read_list_id(&spec, &ss->list_id)) {
                nx_log(logctx, NX_LOG_ERROR, "Expected stream group idx/ID, got: %s\n", spec);
                goto fail;
            }
            nx_log(logctx, NX_LOG_TRACE, "Parsed stream group %s: %" PRId64 "; remainder: %s\n",
                   list_kind_word(ss->list_kind), ss->list_id, spec);
        } else if (spec[0] == 'p' && spec[1] == ':') {
            if (ss->list_kind != SPEC_LIST_ALL)
                goto multiple_lists;
            spec += 2;
            ss->list_kind = SPEC_LIST_PROGRAM;
            if (!read_list_id(&spec, &ss->list_id)) {
                nx_log(logctx, NX_LOG_ERROR, "Expected program ID, got: %s\n", spec);
                goto fail;
            }
            nx_log(logctx, NX_LOG_TRACE, "Parsed program ID: %" PRId64 "; remainder: %s\n",
                   ss->list_id, spec);
        } else if (!strncmp(spec, "disp:", 5)) {
            // The library's own disposition option supplies the flag names, so no table of them is
            // needed here.
            const NXClass *st_class = nx_stream_get_class();
            const NXOption *o =
                nx_opt_find(&st_class, "disposition", nullptr, 0, NX_OPT_SEARCH_FAKE_OBJ);
            nx_assert0(o);
            if (ss->disposition) {
                nx_log(logctx, NX_LOG_ERROR, "Multiple disposition specifiers\n");
                goto fail;
            }
            spec += 5;
            size_t len = 0;
            while (is_ascii_alnum(spec[len]) || spec[len] == '_' || spec[len] == '+')
                len++;
            char *disp = nx_strndup(spec, len);
            if (!disp) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            ret = nx_opt_eval_flags(&st_class, o, disp, &ss->disposition);
            nx_free(disp);
            if (ret < 0) {
                nx_log(logctx, NX_LOG_ERROR, "Invalid disposition specifier\n");
                goto fail;
            }
            // Puts the default error back. The successful call above left a value in ret that is
            // not negative, and a later goto fail would return it as success.
            ret = NXERROR(EINVAL);
            spec += len;
            nx_log(logctx, NX_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n",
                   static_cast<unsigned>(ss->disposition), spec);
        } else if (*spec == '#' || (spec[0] == 'i' && spec[1] == ':')) {
            if (ss->list_kind != SPEC_LIST_ALL)
                goto multiple_lists;
            spec += *spec == '#' ? 1 : 2;
            ss->list_kind = SPEC_LIST_STREAM_ID;
            if (!read_list_id(&spec, &ss->list_id)) {
                nx_log(logctx, NX_LOG_ERROR, "Expected stream ID, got: %s\n", spec);
                goto fail;
            }
            nx_log(logctx, NX_LOG_TRACE, "Parsed stream ID: %" PRId64 "; remainder: %s\n",
                   ss->list_id, spec);
            // Leaving the loop here means that a stream ID never comes with an index, which
            // stream_spec_match asserts.
            break;
        } else if (spec[0] == 'm' && spec[1] == ':') {
            spec += 2;
            // Key and value are each read up to the next ":". "m:language:eng" sets both, while
            // "m:language" leaves meta_val null, which accepts any value.
            ss->meta_key = nx_get_token(&spec, ":");
            if (!ss->meta_key) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            if (*spec == ':') {
                spec++;
                ss->meta_val = nx_get_token(&spec, ":");
                if (!ss->meta_val) {
                    ret = NXERROR(ENOMEM);
                    goto fail;
                }
            }
            nx_log(logctx, NX_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s", ss->meta_key,
                   ss->meta_val ? ss->meta_val : "<any value>", spec);
            break;
        } else if (spec[0] == 'u' && (!spec[1] || spec[1] == ':')) {
            ss->usable_only = 1;
            spec++;
            nx_log(logctx, NX_LOG_TRACE, "Parsed 'usable only'\n");
            break;
        } else {
            break;
        }

        // One separator is taken after a designator that does not end the specifier, so "v:"
        // parses like "v".
        if (*spec == ':')
            spec++;
    }

    if (*spec) {
        if (!allow_remainder) {
            nx_log(logctx, NX_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n",
                   spec);
            goto fail;
        }
        if (*spec == ':')
            spec++;
        // The separator is already dropped: "0:vidx:1" gives idx 0 and the remainder "vidx:1". The
        // struct owns this copy.
        ss->remainder = nx_strdup(spec);
        if (!ss->remainder) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }
    return 0;

multiple_lists:
    nx_log(logctx, NX_LOG_ERROR,
           "Cannot combine multiple program/group designators in a single stream specifier");
fail:
    // Frees a key or value read before the failure, so after a failed parse the caller has nothing
    // to release.
    stream_spec_clear(ss);
    return ret;
}

// The list kind fixes which streams are walked. The walk counts those that pass the other
// conditions until it comes to st, and the index must equal that count. With the streams video,
// audio, audio and "a:1", the second stream raises the count to 1 and the third one matches.
unsigned stream_spec_match(const StreamSpec *ss, const NXFormatContext *s, const NXStream *st,
                           void *logctx)
{
    const NXProgram *program = nullptr;
    const NXStreamGroup *group = nullptr;
    unsigned start = 0;
    unsigned end = 0;

    switch (ss->list_kind) {
    case SPEC_LIST_STREAM_ID:
        nx_assert0(ss->idx < 0);
        if (st->id != ss->list_id)
            return 0;
        start = static_cast<unsigned>(st->index);
        end = start + 1;
        break;
    case SPEC_LIST_ALL:
        // The idx-th stream of all, with nothing else asked: the stream at
        // that index, found without counting those before it (a file of
        // many tracks asks this of each).
        if (ss->idx >= 0 && ss->media_type == NXMEDIA_TYPE_UNKNOWN && !ss->meta_key &&
            !ss->disposition && !ss->usable_only)
            return ss->idx == st->index && static_cast<unsigned>(st->index) < s->nb_streams &&
                   s->streams[st->index] == st;
        // With an index, the streams before st have to be counted, so the walk starts at 0.
        // Without one it covers st alone. Nothing after st can change the answer, hence the end.
        start = ss->idx >= 0 ? 0 : static_cast<unsigned>(st->index);
        end = static_cast<unsigned>(st->index) + 1;
        break;
    case SPEC_LIST_PROGRAM:
        for (unsigned i = 0; i < s->nb_programs; i++)
            if (s->programs[i]->id == ss->list_id) {
                program = s->programs[i];
                break;
            }
        if (!program) {
            nx_log(logctx, NX_LOG_WARNING,
                   "No program with ID %" PRId64 " exists, stream specifier can never match\n",
                   ss->list_id);
            return 0;
        }
        end = program->nb_stream_indexes;
        break;
    case SPEC_LIST_GROUP_ID:
        for (unsigned i = 0; i < s->nb_stream_groups; i++)
            if (s->stream_groups[i]->id == ss->list_id) {
                group = s->stream_groups[i];
                break;
            }
        [[fallthrough]];
    case SPEC_LIST_GROUP_INDEX:
        // The kind is tested again because the ID case falls through to here, with group already
        // set if the ID was found. list_id comes straight from the text, so both bounds are
        // checked before it is used as an index.
        if (ss->list_kind == SPEC_LIST_GROUP_INDEX && ss->list_id >= 0 &&
            ss->list_id < s->nb_stream_groups)
            group = s->stream_groups[ss->list_id];
        if (!group) {
            nx_log(logctx, NX_LOG_WARNING,
                   "No stream group with group %s %" PRId64
                   " exists, stream specifier can never match\n",
                   list_kind_word(ss->list_kind), ss->list_id);
            return 0;
        }
        end = group->nb_streams;
        break;
    }

    int nb_matched = 0;
    for (unsigned i = start; i < end; i++) {
        const NXStream *candidate;
        if (program) {
            // A program entry that points past the container's streams is skipped and not counted.
            if (program->stream_index[i] >= s->nb_streams)
                continue;
            candidate = s->streams[program->stream_index[i]];
        } else if (group) {
            candidate = group->streams[i];
        } else {
            if (i >= s->nb_streams)
                break;
            candidate = s->streams[i];
        }

        if (ss->media_type != NXMEDIA_TYPE_UNKNOWN &&
            (ss->media_type != candidate->codecpar->codec_type ||
             (ss->no_attached_pics && (candidate->disposition & NX_DISPOSITION_ATTACHED_PIC))))
            continue;
        if (!passes_meta_and_disposition(ss, candidate->metadata, candidate->disposition))
            continue;
        if (ss->usable_only && !stream_is_usable(candidate))
            continue;

        // Only a stream that passed each condition gets here, so nb_matched is the number of
        // accepted streams before st.
        if (candidate == st)
            return ss->idx < 0 || ss->idx == nb_matched;
        nb_matched++;
    }
    return 0;
}

// Selects a group itself, not the streams in it, so only the "g:" designators can match; a stream
// index or another list kind gives 0. An index counts just those groups that pass the metadata,
// disposition and usability tests.
unsigned stream_group_spec_match(const StreamSpec *ss, const NXFormatContext *s,
                                 const NXStreamGroup *stg, void *logctx)
{
    (void)logctx;
    unsigned start;
    unsigned end = stg->index + 1;

    if (ss->idx >= 0)
        return 0;
    switch (ss->list_kind) {
    case SPEC_LIST_GROUP_ID:
        if (stg->id != ss->list_id)
            return 0;
        start = stg->index;
        break;
    case SPEC_LIST_GROUP_INDEX:
        start = ss->list_id >= 0 ? 0 : stg->index;
        break;
    default:
        return 0;
    }

    int64_t nb_matched = 0;
    for (unsigned i = start; i < end && i < s->nb_stream_groups; i++) {
        const NXStreamGroup *candidate = s->stream_groups[i];
        if (!passes_meta_and_disposition(ss, candidate->metadata, candidate->disposition))
            continue;
        if (ss->usable_only && !group_is_usable(candidate))
            continue;
        // An ID was compared before the loop, so no count is needed for it. For an index the count
        // decides: "g:1" matches the second accepted group.
        if (candidate == stg)
            return ss->list_kind == SPEC_LIST_GROUP_ID || ss->list_id < 0 ||
                   ss->list_id == nb_matched;
        nb_matched++;
    }
    return 0;
}

// Parses, matches and clears in one call. The result is negative for a bad specifier, otherwise 1
// or 0, so callers must test for an error before they read it as yes or no. Text after the
// specifier is an error here.
int stream_spec_check(const NXFormatContext *s, const NXStream *st, const char *spec)
{
    StreamSpec ss;
    int ret = stream_spec_parse(&ss, spec, 0, nullptr);
    if (ret < 0)
        return ret;
    ret = static_cast<int>(stream_spec_match(&ss, s, st, nullptr));
    stream_spec_clear(&ss);
    return ret;
}

int stream_option_lookup(void *logctx, CmdOptionType type, const PerStreamOptionList *sol,
                         const NXFormatContext *s, const NXStream *st)
{
    return lookup_last_match(logctx, type, sol, s, st);
}

int stream_group_option_lookup(void *logctx, CmdOptionType type,
                               const PerStreamOptionList *sol, const NXFormatContext *s,
                               const NXStreamGroup *stg)
{
    return lookup_last_match(logctx, type, sol, s, stg);
}

// The type named here has to be the list's own, or the assertion in lookup_last_match fails; an
// empty list is let through before that check. The same holds for the other getters.
void stream_option_get_string(void *logctx, const PerStreamOptionList *sol,
                              const NXFormatContext *s, const NXStream *st, const char **dst)
{
    get_value(logctx, OPT_TYPE_STRING, sol, s, st, dst);
}

void stream_option_get_int(void *logctx, const PerStreamOptionList *sol,
                           const NXFormatContext *s, const NXStream *st, int *dst)
{
    get_value(logctx, OPT_TYPE_INT, sol, s, st, dst);
}

void stream_option_get_int64(void *logctx, const PerStreamOptionList *sol,
                             const NXFormatContext *s, const NXStream *st, int64_t *dst)
{
    get_value(logctx, OPT_TYPE_INT64, sol, s, st, dst);
}

void stream_option_get_double(void *logctx, const PerStreamOptionList *sol,
                              const NXFormatContext *s, const NXStream *st, double *dst)
{
    get_value(logctx, OPT_TYPE_DOUBLE, sol, s, st, dst);
}

// For groups, get_value chooses the group lookup at compile time from the type of the item; the
// rest works as for streams.
void stream_group_option_get_string(void *logctx, const PerStreamOptionList *sol,
                                    const NXFormatContext *s, const NXStreamGroup *stg,
                                    const char **dst)
{
    get_value(logctx, OPT_TYPE_STRING, sol, s, stg, dst);
}

void stream_group_option_get_int(void *logctx, const PerStreamOptionList *sol,
                                 const NXFormatContext *s, const NXStreamGroup *stg, int *dst)
{
    get_value(logctx, OPT_TYPE_INT, sol, s, stg, dst);
}

void stream_group_option_get_int64(void *logctx, const PerStreamOptionList *sol,
                                   const NXFormatContext *s, const NXStreamGroup *stg,
                                   int64_t *dst)
{
    get_value(logctx, OPT_TYPE_INT64, sol, s, stg, dst);
}

void stream_group_option_get_double(void *logctx, const PerStreamOptionList *sol,
                                    const NXFormatContext *s, const NXStreamGroup *stg,
                                    double *dst)
{
    get_value(logctx, OPT_TYPE_DOUBLE, sol, s, stg, dst);
}

// Compares the specifier's raw text, as there is no stream to match against. An entry counts only
// if it is exactly that one letter, so "v" does and "v:0" does not. The first such entry wins, and
// null means there is none. The string still belongs to the list.
const char *option_list_value_for_type_letter(const PerStreamOptionList *sol, char letter)
{
    nx_assert0(!sol->nb_opt || sol->type == OPT_TYPE_STRING);
    for (int i = 0; i < sol->nb_opt; i++) {
        const char *spec = sol->opt[i].specifier;
        if (spec && spec[0] == letter && !spec[1])
            return sol->opt[i].u.str;
    }
    return nullptr;
}

// *pspec moves past the selector only on success. Text that starts with none of the three prefixes
// is not an error: the result is 0, the kind is VIEW_SPEC_NONE and the pointer stays. val is set
// only for an ID, an index or a position, so check kind before reading it.
int view_specifier_parse(const char **pspec, ViewSpec *vs)
{
    const char *spec = *pspec;
    char *end;

    vs->kind = VIEW_SPEC_NONE;
    if (nx_strstart(spec, "view:", &spec)) {
        if (nx_strstart(spec, "all", &spec)) {
            vs->kind = VIEW_SPEC_ALL;
        } else {
            vs->kind = VIEW_SPEC_ID;
            vs->val = static_cast<unsigned>(strtoul(spec, &end, 0));
            // An unmoved end is the sign that no number was found. The value cannot tell, since 0
            // is also what "view:0" gives.
            if (end == spec) {
                nx_log(nullptr, NX_LOG_ERROR, "Invalid view ID: %s\n", spec);
                return NXERROR(EINVAL);
            }
            spec = end;
        }
    } else if (nx_strstart(spec, "vidx:", &spec)) {
        vs->kind = VIEW_SPEC_INDEX;
        vs->val = static_cast<unsigned>(strtoul(spec, &end, 0));
        if (end == spec) {
            nx_log(nullptr, NX_LOG_ERROR, "Invalid view index: %s\n", spec);
            return NXERROR(EINVAL);
        }
        spec = end;
    } else if (nx_strstart(spec, "vpos:", &spec)) {
        // nx_strstart moves spec as soon as the word matches, even if the next character then
        // rules it out: "leftover" passes as "left" and fails on the "o". The kept start serves
        // the second comparison and the message.
        const char *pos = spec;
        vs->kind = VIEW_SPEC_POSITION;
        if (nx_strstart(pos, "left", &spec) && !is_ascii_alnum(*spec)) {
            vs->val = 1;
        } else if (nx_strstart(pos, "right", &spec) && !is_ascii_alnum(*spec)) {
            vs->val = 2;
        } else {
            nx_log(nullptr, NX_LOG_ERROR, "Invalid view position: %s\n", pos);
            return NXERROR(EINVAL);
        }
    } else {
        return 0;
    }
    *pspec = spec;
    return 0;
}
