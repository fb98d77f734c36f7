// What an output container carries besides its streams: metadata copied
// from the inputs (-map_metadata) or set on the command line (-metadata),
// chapters (-map_chapters), programs (-program) and stream dispositions.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

namespace {

// Fills an output's dictionaries, chapters, programs and disposition flags from parsed options and
// opened inputs, working directly on the output's format context. Copies made by output_meta_copy
// keep keys that are already there, while the values of output_meta_set replace or delete them, so
// deletions have to follow the copies or a copy would bring the key back. Copies, and sets on the
// file or its streams, are first recorded through meta_plan_copy and meta_plan_set in the order
// they are applied, because the late metadata replay repeats that order. Programs must exist
// before output_meta_set can address them by index.
constexpr NXRational kMicroseconds = {1, 1000000};

// Saturating arithmetic: chapter times come from input files and may sit
// anywhere in the 64-bit range.
int64_t sat_sub(int64_t a, int64_t b)
{
    // Subtraction overflows upwards only when b is negative and downwards only when it is
    // positive, so the sign of b picks the limit: INT64_MAX - (-1) stays INT64_MAX.
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t sat_add(int64_t a, int64_t b)
{
    // Here a positive b is what overflows upwards, the reverse of sat_sub. A plain signed overflow
    // would be undefined behaviour.
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Reads an index after "c:" or "p:"; values outside int become -1, which
// every range check refuses.
int parse_index(const char *s)
{
    // Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8. Text without digits
    // reads as 0, and 3000000000 does not fit int and becomes -1.
    const long long v = strtoll(s, nullptr, 0);
    return v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v);
}

// The dictionary of chapter or program idx of s, or null when out of range
// (after logging the message of the caller's context).
NXDictionary **indexed_metadata(NXFormatContext *s, char type, int idx)
{
    // Types other than 'c' are taken as programs, so callers pass 'c' or 'p' only. Nothing is
    // logged here: the callers turn null into their own message and EINVAL. The result is the
    // address of the dictionary pointer, which lets a set or copy replace the pointer itself.
    if (type == 'c')
        return idx >= 0 && static_cast<unsigned>(idx) < s->nb_chapters
                   ? &s->chapters[idx]->metadata
                   : nullptr;
    return idx >= 0 && static_cast<unsigned>(idx) < s->nb_programs
               ? &s->programs[idx]->metadata
               : nullptr;
}

// One -map_metadata entry with a source input.
int copy_metadata_map(OutputFile *of, int file, char type_in, int idx_in, const char *spec_in,
                      char type_out, int idx_out, const char *spec_out)
{
    // The file index is used unchecked; metadata_maps_apply has already refused indices past the
    // last input and skipped negative ones.
    NXFormatContext *ic = input_files[file]->ctx;
    NXFormatContext *oc = of->ctx;
    NXDictionary *src = nullptr;

    // src is borrowed from the input and must not be freed here. It is settled before the output
    // side is looked at, so a bad source index or specifier leaves the output as it was.
    switch (type_in) {
    case 'g':
        src = ic->metadata;
        break;
    case 'c':
    case 'p': {
        NXDictionary **m = indexed_metadata(ic, type_in, idx_in);
        if (!m) {
            nx_log(of, NX_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
                   type_in == 'c' ? "chapter" : "program", idx_in);
            return NXERROR(EINVAL);
        }
        src = *m;
        break;
    }
    case 's': {
        StreamSpec ss;
        int ret = stream_spec_parse(&ss, spec_in, 0, of);
        if (ret < 0)
            return ret;
        bool found = false;
        // The first matching stream is the source, even when several match: with one video and two
        // audio streams in that order, an audio specifier gives stream 1. idx_in is rewritten to
        // that position so that the recorded step names a concrete stream instead of a specifier.
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (stream_spec_match(&ss, ic, ic->streams[i], of)) {
                src = ic->streams[i]->metadata;
                idx_in = (int)i;
                found = true;
                break;
            }
        stream_spec_clear(&ss);
        if (!found) {
            nx_log(of, NX_LOG_FATAL, "Stream specifier %s does not match  any streams.\n",
                   spec_in);
            return NXERROR(EINVAL);
        }
        break;
    }
    default:
        break;
    }

    // Kept for what the input meets late: a copy as it is made here.
    const auto plan = [&](int idx) {
        // Each destination gets its own recorded step, with the flags of the real copy. It is
        // called before the copy, so when recording fails the dictionary is left untouched and the
        // two cannot drift apart.
        return meta_plan_copy(of, file, type_in, type_in == 'g' ? 0 : idx_in, src, type_out, idx,
                              NX_DICT_NO_OVERWRITE);
    };
    switch (type_out) {
    case 'g': {
        const int ret = plan(0);
        return ret < 0 ? ret : nx_dict_copy(&oc->metadata, src, NX_DICT_NO_OVERWRITE);
    }
    case 'c':
    case 'p': {
        NXDictionary **m = indexed_metadata(oc, type_out, idx_out);
        if (!m) {
            nx_log(of, NX_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
                   type_out == 'c' ? "chapter" : "program", idx_out);
            return NXERROR(EINVAL);
        }
        // Steps into chapters and programs are recorded as well, but the replay passes over them,
        // as it handles the file's and the streams' dictionaries only.
        const int ret = plan(idx_out);
        return ret < 0 ? ret : nx_dict_copy(m, src, NX_DICT_NO_OVERWRITE);
    }
    case 's': {
        StreamSpec ss;
        int ret = stream_spec_parse(&ss, spec_out, 0, of);
        if (ret < 0)
            return ret;
        // Unlike the source side, the copy goes to each matching output stream, and a specifier
        // that matches none is no error. The loop ends at the first failure, and the specifier is
        // cleared before that error is returned.
        for (unsigned i = 0; i < oc->nb_streams && ret >= 0; i++)
            if (stream_spec_match(&ss, oc, oc->streams[i], of) && (ret = plan((int)i)) >= 0)
                ret = nx_dict_copy(&oc->streams[i]->metadata, src, NX_DICT_NO_OVERWRITE);
        stream_spec_clear(&ss);
        return ret;
    }
    default:
        return 0;
    }
}

// Tells which kinds of metadata the user's maps have touched. A mark that is set turns off the
// matching default copy in output_meta_copy, even if the map itself copied nothing.
struct ManualMarks {
    bool global;
    bool streams;
    bool chapters;
};

// Applies the maps in command-line order. Since the copies do not overwrite, the earlier of two
// maps wins when both bring the same key to the same place.
int metadata_maps_apply(OutputFile *of, const FileOptions *o, ManualMarks *marks)
{
    for (int i = 0; i < o->map_metadata.nb_opt; i++) {
        const SpecifierValue *sv = &o->map_metadata.opt[i];
        const char *outspec = sv->specifier;
        const char *value = sv->u.str;

        char *p;
        // The value is a file index, a separator and a source specifier: "1:s:0" gives file 1 and
        // "s:0", while a plain "0" leaves an empty specifier, which means the file's own metadata.
        const long long file_idx = strtoll(value, &p, 0);
        if (file_idx >= nb_input_files) {
            nx_log(of, NX_LOG_FATAL,
                   "Invalid input file index %d while processing metadata maps\n",
                   file_idx > INT_MAX ? INT_MAX : static_cast<int>(file_idx));
            return NXERROR(EINVAL);
        }
        const char *inspec = *p ? p + 1 : p;

        char type_in, type_out;
        int idx_in = 0, idx_out = 0;
        const char *spec_in = "", *spec_out = "";
        int ret = metadata_spec_parse(of, inspec, &type_in, &idx_in, &spec_in);
        if (ret < 0)
            return ret;
        ret = metadata_spec_parse(of, outspec, &type_out, &idx_out, &spec_out);
        if (ret < 0)
            return ret;

        // Either side of a map marks its kind: a map from a file's global metadata to an output
        // chapter marks both global and chapters. A negative index without an output specifier, as
        // in a plain "-1", marks all three and so switches off the default copies altogether.
        const bool no_input = file_idx < 0;
        if (type_in == 'g' || type_out == 'g' || (!*outspec && no_input))
            marks->global = true;
        if (type_in == 's' || type_out == 's' || (!*outspec && no_input))
            marks->streams = true;
        if (type_in == 'c' || type_out == 'c' || (!*outspec && no_input))
            marks->chapters = true;

        // Both specifiers have been parsed by now, so a malformed one is refused even with a
        // negative index. Such an entry copies nothing; its marks are its whole effect.
        if (no_input)
            continue;

        ret = copy_metadata_map(of, static_cast<int>(file_idx), type_in, idx_in, spec_in, type_out,
                                idx_out, spec_out);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int chapters_copy(OutputFile *of, const FileOptions *o, bool copy_metadata)
{
    // INT_MAX stands for automatic choice: the first input that has chapters. A negative index,
    // given as such or left when no input has chapters, means that none are copied, which is a
    // success.
    int idx = o->map_chapters;
    if (idx == INT_MAX) {
        idx = -1;
        for (int i = 0; i < nb_input_files; i++)
            if (input_files[i]->ctx->nb_chapters) {
                idx = i;
                break;
            }
    } else if (idx >= nb_input_files) {
        nx_log(of, NX_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", idx);
        return NXERROR(EINVAL);
    }
    if (idx < 0)
        return 0;

    const InputFile *ifile = input_files[idx];
    const NXFormatContext *is = ifile->ctx;
    NXFormatContext *os = of->ctx;
    if (!is->nb_chapters)
        return 0;

    // Room is made for all input chapters at once, though some may be skipped below; nb_chapters
    // counts the slots in use. The old array stays in os until the result is checked, so a failed
    // allocation does not lose it.
    auto *tmp = static_cast<NXChapter **>(nx_realloc_array(
        os->chapters, static_cast<size_t>(is->nb_chapters) + os->nb_chapters, sizeof(NXChapter *)));
    if (!tmp)
        return NXERROR(ENOMEM);
    os->chapters = tmp;

    const int64_t start = of->start_time == NX_NOPTS_VALUE ? 0 : of->start_time;
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        const NXChapter *in_ch = is->chapters[i];
        // ts_off is the input position, in the chapter's own time base, that becomes zero in the
        // output. With a start of 10 s, a ts_offset of 0 and a 1/1000 time base it is 10000; a
        // ts_offset of -2 s makes it 12000.
        const int64_t ts_off =
            nx_rescale_q(sat_sub(start, ifile->ts_offset), kMicroseconds, in_ch->time_base);
        // INT64_MAX means no limit and is passed through unscaled, so that the tests below still
        // recognise it.
        const int64_t rt = of->recording_time == INT64_MAX
                               ? INT64_MAX
                               : nx_rescale_q(of->recording_time, kMicroseconds,
                                              in_ch->time_base);

        // Chapters that end before the output begins are dropped; one that ends exactly there is
        // kept.
        if (in_ch->end < ts_off)
            continue;
        // Leaving the loop, instead of skipping one chapter, relies on the input listing its
        // chapters by ascending start. The sum saturates, so a huge limit cannot wrap round and
        // cut chapters off.
        if (rt != INT64_MAX && in_ch->start > sat_add(rt, ts_off))
            break;

        auto *out_ch = static_cast<NXChapter *>(nx_mallocz(sizeof(NXChapter)));
        if (!out_ch)
            return NXERROR(ENOMEM);
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        // The chapter is shifted and clipped to the output. With ts_off 10000 and rt 4000, a
        // chapter from 8000 to 15000 becomes -2000 to 5000, and then 0 to 4000.
        const int64_t s = sat_sub(in_ch->start, ts_off);
        const int64_t e = sat_sub(in_ch->end, ts_off);
        out_ch->start = s > 0 ? s : 0;
        out_ch->end = e < rt ? e : rt;
        // The chapter is attached before its metadata is copied, so if that copy fails the context
        // already holds it and it is not lost.
        os->chapters[os->nb_chapters++] = out_ch;

        if (copy_metadata && nx_dict_copy(&out_ch->metadata, in_ch->metadata, 0) < 0)
            return NXERROR(ENOMEM);
    }
    return 0;
}

} // namespace

// Splits a specifier into a type and what follows it: "s:a:0" gives 's' and "a:0", "c:2" gives 'c'
// and index 2, and an empty one gives 'g'. index and stream_spec are written only when the text
// supplies them, so callers preset both. stream_spec points into spec, which must therefore
// outlive it.
int metadata_spec_parse(void *logctx, const char *spec, char *type, int *index,
                        const char **stream_spec)
{
    *type = 'g';
    if (!*spec)
        return 0;

    *type = *spec;
    switch (*spec) {
    case 'g':
        break;
    case 's':
        // After 's' only the end or a colon may follow, so "sub" is refused and not read as a
        // stream specifier.
        if (spec[1] && spec[1] != ':') {
            nx_log(logctx, NX_LOG_FATAL, "Invalid metadata specifier %s.\n", spec + 1);
            return NXERROR(EINVAL);
        }
        *stream_spec = spec[1] ? spec + 2 : "";
        break;
    case 'c':
    case 'p':
        if (spec[1] == ':')
            *index = parse_index(spec + 2);
        break;
    default:
        nx_log(logctx, NX_LOG_FATAL, "Invalid metadata type %c.\n", *spec);
        return NXERROR(EINVAL);
    }
    return 0;
}

// The order matters: the maps run first, because the marks they leave decide whether chapter
// metadata and the global and stream defaults are copied at all.
int output_meta_copy(OutputFile *of, const FileOptions *o)
{
    ManualMarks marks = {};
    int ret = metadata_maps_apply(of, o, &marks);
    if (ret < 0)
        return ret;

    ret = chapters_copy(of, o, !marks.chapters);
    if (ret < 0)
        return ret;

    // Only the first input supplies the default global metadata, whatever the number of inputs.
    if (!marks.global && nb_input_files) {
        ret = meta_plan_copy(of, 0, 'g', 0, input_files[0]->ctx->metadata, 'g', 0, NX_DICT_NO_OVERWRITE);
        if (ret >= 0)
            ret = nx_dict_copy(&of->ctx->metadata, input_files[0]->ctx->metadata,
                               NX_DICT_NO_OVERWRITE);
        if (ret < 0)
            return ret;
        // Facts about the source file that would be false of the output.
        if (of->recording_time != INT64_MAX && (ret = meta_plan_set(of, 'g', 0, "duration", nullptr)) >= 0)
            nx_dict_set(&of->ctx->metadata, "duration", nullptr, 0);
        // The removals are recorded after the copy, as null values, so that a replay also deletes
        // these keys after copying them. Once ret is negative the remaining keys are passed over
        // and the error is returned below.
        for (const char *key : {"creation_time", "company_name", "product_name",
                                "product_version"})
            if (ret >= 0 && (ret = meta_plan_set(of, 'g', 0, key, nullptr)) >= 0)
                nx_dict_set(&of->ctx->metadata, key, nullptr, 0);
        if (ret < 0)
            return ret;
    }

    if (!marks.streams) {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (!ost->ist)
                continue;
            // The step names the input by its file index and the stream by its index there, which
            // is how the replay finds what that stream met late. Output streams with no input
            // stream were skipped above, having nothing to copy from.
            ret = meta_plan_copy(of, ost->ist->file->index, 's', ost->ist->st->index, ost->ist->st->metadata, 's',
                                 ost->st->index, NX_DICT_NO_OVERWRITE);
            if (ret >= 0)
                ret = nx_dict_copy(&ost->st->metadata, ost->ist->st->metadata,
                                   NX_DICT_NO_OVERWRITE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int output_programs_create(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *oc = of->ctx;
    for (int i = 0; i < o->program.nb_opt; i++) {
        const char *spec = o->program.opt[i].u.str;
        NXDictionary *dict = nullptr;
        // NX_DICT_MULTIKEY keeps repeated keys: "title=News:st=0:st=1" must yield two st entries,
        // where a plain set would leave just the last.
        int ret = nx_dict_parse_string(&dict, spec, "=", ":", NX_DICT_MULTIKEY);
        if (ret < 0) {
            nx_log(of, NX_LOG_ERROR, "Error parsing program specification %s\n", spec);
            nx_dict_free(&dict);
            return ret;
        }

        // Entries are only read here, never deleted, so that the streams
        // keep the order they were given in.
        int progid = i + 1;
        // Without program_num, programs are numbered by their place on the command line, from 1. A
        // number outside int becomes -1 through parse_index.
        const NXDictionaryEntry *e = nx_dict_get(dict, "program_num", nullptr, 0);
        if (e)
            progid = parse_index(e->value);

        NXProgram *program = nx_new_program(oc, progid);
        if (!program) {
            nx_dict_free(&dict);
            return NXERROR(ENOMEM);
        }

        e = nx_dict_get(dict, "title", nullptr, 0);
        if (e) {
            ret = nx_dict_set(&program->metadata, "title", e->value, 0);
            if (ret < 0) {
                nx_dict_free(&dict);
                return ret;
            }
        }

        e = nullptr;
        // Passing the previous entry back continues the search after it, so the loop visits each
        // st entry in turn.
        while ((e = nx_dict_get(dict, "st", e, 0))) {
            const long long idx = strtoll(e->value, nullptr, 0);
            // The container refuses indices of no stream itself.
            nx_program_add_stream(oc, progid,
                                  idx < 0 || idx > UINT_MAX ? UINT_MAX
                                                            : static_cast<unsigned>(idx));
        }

        // Unknown keys are looked for last, when the program has already been added to the
        // container; the error does not take it out again.
        for (e = nullptr; (e = nx_dict_iterate(dict, e));) {
            if (strcmp(e->key, "st") && strcmp(e->key, "program_num") &&
                strcmp(e->key, "title")) {
                nx_log(of, NX_LOG_FATAL, "Unknown program key %s.\n", e->key);
                nx_dict_free(&dict);
                return NXERROR(EINVAL);
            }
        }
        nx_dict_free(&dict);
    }
    return 0;
}

int output_meta_set(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *oc = of->ctx;
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecifierValue *sv = &o->metadata.opt[i];
        // The first '=' splits the string, so "comment=a=b" sets comment to "a=b", and a value may
        // itself contain the sign.
        const char *eq = strchr(sv->u.str, '=');
        if (!eq) {
            nx_log(of, NX_LOG_FATAL, "No '=' character in metadata string %s.\n", sv->u.str);
            return NXERROR(EINVAL);
        }
        char *key = nx_strndup(sv->u.str, static_cast<size_t>(eq - sv->u.str));
        if (!key)
            return NXERROR(ENOMEM);
        // An empty value deletes the key.
        const char *val = eq[1] ? eq + 1 : nullptr;

        char type;
        int index = 0;
        const char *stream_spec = "";
        int ret = metadata_spec_parse(of, sv->specifier, &type, &index, &stream_spec);
        if (ret < 0) {
            nx_free(key);
            return ret;
        }

        // A failed parse leaves ret negative, which skips the loop. As in the other branches,
        // errors wait in ret until the key has been freed.
        if (type == 's') {
            StreamSpec ss;
            ret = stream_spec_parse(&ss, stream_spec, 0, of);
            for (unsigned j = 0; ret >= 0 && j < oc->nb_streams; j++)
                if (stream_spec_match(&ss, oc, oc->streams[j], of) &&
                    (ret = meta_plan_set(of, 's', (int)j, key, val)) >= 0)
                    ret = nx_dict_set(&oc->streams[j]->metadata, key, val, 0);
            stream_spec_clear(&ss);
        } else if (type == 'g') {
            ret = meta_plan_set(of, 'g', 0, key, val);
            if (ret >= 0)
                ret = nx_dict_set(&oc->metadata, key, val, 0);
        } else {
            // Chapter and program values are applied without a recorded step, as the replay covers
            // neither.
            NXDictionary **m = indexed_metadata(oc, type, index);
            if (!m) {
                nx_log(of, NX_LOG_FATAL, "Invalid %s index %d in metadata specifier.\n",
                       type == 'c' ? "chapter" : "program", index);
                ret = NXERROR(EINVAL);
            } else {
                ret = nx_dict_set(m, key, val, 0);
            }
        }
        nx_free(key);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int output_dispositions_set(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *ctx = of->ctx;
    // The extra element of each table is the shared slot for types that lie outside the range.
    int nb_streams[NXMEDIA_TYPE_NB + 1] = {};
    bool have_default[NXMEDIA_TYPE_NB + 1] = {};
    bool have_manual = false;

    if (!of->nb_streams)
        return 0;
    auto **dispositions = static_cast<const char **>(
        nx_calloc(static_cast<size_t>(of->nb_streams), sizeof(const char *)));
    if (!dispositions)
        return NXERROR(ENOMEM);

    // Media types outside the table count together in the last slot.
    auto slot = [](int type) {
        return type >= 0 && type < NXMEDIA_TYPE_NB ? type : NXMEDIA_TYPE_NB;
    };

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        nb_streams[slot(ost->type)]++;
        // The array starts zeroed, so an entry still null afterwards means that no option applied
        // to that stream. One manual entry is enough to turn off the automatic choice for all
        // streams of the file.
        stream_option_get_string(ost, &o->disposition, ctx, ost->st, &dispositions[i]);
        have_manual |= !!dispositions[i];
        if (ost->ist) {
            // The input's flags are taken over first, so a manual option is applied on top of them
            // and the automatic choice can see an inherited default.
            ost->st->disposition = ost->ist->st->disposition;
            if (ost->st->disposition & NX_DISPOSITION_DEFAULT)
                have_default[slot(ost->type)] = true;
        }
    }

    int ret = 0;
    if (have_manual) {
        for (int i = 0; i < of->nb_streams && ret >= 0; i++)
            if (dispositions[i])
                ret = nx_opt_set(of->streams[i]->st, "disposition", dispositions[i], 0);
    } else {
        // A player needs to know which of several streams of one kind to
        // start with.
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            const int t = slot(ost->type);
            // With one video and two audio streams and no inherited default, the first audio
            // stream is marked and the lone video is not. An attached picture counts towards the
            // total but is never picked, so a video beside its cover picture gets the mark in
            // either order.
            if (nb_streams[t] < 2 || have_default[t] ||
                (ost->st->disposition & NX_DISPOSITION_ATTACHED_PIC))
                continue;
            ost->st->disposition |= NX_DISPOSITION_DEFAULT;
            have_default[t] = true;
        }
    }
    // Only the array of pointers is released here, not the strings it points to.
    nx_free(dispositions);
    return ret;
}
