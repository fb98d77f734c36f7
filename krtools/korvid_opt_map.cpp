// -map: input streams, or filter-graph outputs by label, chosen for an
// output file; a leading "-" disables earlier choices.
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

namespace {

// Appends one zeroed entry and returns a pointer into the array. The next call may move the array,
// so fill the entry in before another is added.
StreamMapEntry *map_entry_add(FileOptions *o)
{
    if (array_grow_zeroed(&o->stream_maps, sizeof(*o->stream_maps), &o->nb_stream_maps,
                          o->nb_stream_maps + 1) < 0)
        return nullptr;
    return &o->stream_maps[o->nb_stream_maps - 1];
}

int spec_group_index(const StreamSpec &ss)
{
    // -1 stands for no group, because 0 is a valid group index.
    return ss.list_kind == SPEC_LIST_GROUP_INDEX ? static_cast<int>(ss.list_id) : -1;
}

// A label such as "[0:v]" that also names an input stream records it, so
// that the graph output can be traced back to its source.
void map_label_source(StreamMapEntry *m, const char *text)
{
    char *end;
    const long file_idx = strtol(text, &end, 0);
    // A name such as "[out]" has no leading digits, so end stays at text and no source is
    // recorded. For "[0:v]" the text is "0:v]": the index is 0 and end points at ":v]".
    if (end == text || file_idx < 0 || file_idx >= nb_input_files)
        return;
    if (*end == ':')
        end++;

    StreamSpec ss;
    // The closing bracket is still part of the text, so it comes back in ss.remainder and is
    // checked below.
    if (stream_spec_parse(&ss, end, 1, nullptr) < 0)
        return;
    ViewSpec vs{};
    const char *rem = ss.remainder ? ss.remainder : "";
    // The four fields are written together, once nothing but the bracket is left. Other trailing
    // text leaves the entry with its label alone, which is not an error.
    if (view_specifier_parse(&rem, &vs) >= 0 && (!*rem || !strcmp(rem, "]"))) {
        m->file_index = static_cast<int>(file_idx);
        m->stream_index = ss.idx;
        m->group_index = spec_group_index(ss);
        m->vs = vs;
    }
    stream_spec_clear(&ss);
}

int map_label(FileOptions *o, const char *map, const char *label)
{
    StreamMapEntry *m = map_entry_add(o);
    if (!m)
        return NXERROR(ENOMEM);
    // The entry arrives zeroed, and 0 would name the first group.
    m->group_index = -1;
    const char *c = label;
    m->linklabel = nx_get_token(&c, "]");
    if (!m->linklabel) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid output link label: %s.\n", map);
        return NXERROR(EINVAL);
    }
    map_label_source(m, label);
    return 0;
}

} // namespace

// Handles three forms: a bracketed label adds one entry, a plain map adds one entry per matching
// stream, and a negative map marks earlier entries. The order of -map options therefore matters,
// as a negative map acts on entries already present.
int option_map(void *target, const char *, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    const char *map = value;
    const bool disable = *map == '-';
    if (disable)
        map++;

    if (*map == '[')
        return map_label(o, value, map + 1);

    char *end;
    const long file_idx = strtol(map, &end, 0);
    // The check must come before input_files is indexed below. It also means an input has to be
    // opened before a map can name it.
    if (file_idx < 0 || file_idx >= nb_input_files) {
        nx_log(nullptr, NX_LOG_FATAL, "Invalid input file index: %ld.\n", file_idx);
        return NXERROR(EINVAL);
    }
    const char *p = end;
    if (*p == ':')
        p++;

    StreamSpec ss;
    int ret = stream_spec_parse(&ss, p, 1, nullptr);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid stream specifier: %s\n", p);
        return ret;
    }

    // These are declared ahead of the first goto, since C++ does not allow a jump to done past an
    // initialised variable.
    ViewSpec vs{};
    const char *rem = ss.remainder ? ss.remainder : "";
    bool allow_unused = false;
    bool matched = false;
    bool disabled_seen = false;
    const InputFile *f = input_files[file_idx];
    const NXFormatContext *ic = f->ctx;

    ret = view_specifier_parse(&rem, &vs);
    if (ret < 0)
        goto done;
    // After the stream and view specifiers, just a single "?" may remain, as in "0:a?". It turns a
    // map without matches into a logged notice instead of an error.
    if (*rem && strcmp(rem, "?")) {
        nx_log(nullptr, NX_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rem);
        ret = NXERROR(EINVAL);
        goto done;
    }
    allow_unused = *rem == '?';

    if (disable) {
        for (int i = 0; i < o->nb_stream_maps; i++) {
            StreamMapEntry *m = &o->stream_maps[i];
            // An entry made from a label takes its stream index from parsed text, so the range is
            // tested here before it indexes ic->streams.
            if (m->file_index != file_idx || m->stream_index < 0 ||
                m->stream_index >= (int)ic->nb_streams)
                continue;
            matched = true;
            // The entry is marked, not removed, so the others keep their places.
            if (stream_spec_match(&ss, ic, ic->streams[m->stream_index], nullptr))
                m->disabled = 1;
        }
    } else {
        // With audio in streams 1 and 2 of file 0, "0:a" adds two entries, in that order.
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            if (!stream_spec_match(&ss, ic, ic->streams[i], nullptr))
                continue;
            // The loop counts the container's streams while f->streams has its own count, hence
            // the bound. Streams the user discarded are skipped and remembered for the error text.
            if ((int)i < f->nb_streams && f->streams[i]->user_set_discard == NX_DISCARD_ALL) {
                disabled_seen = true;
                continue;
            }
            StreamMapEntry *m = map_entry_add(o);
            if (!m) {
                ret = NXERROR(ENOMEM);
                goto done;
            }
            m->file_index = static_cast<int>(file_idx);
            m->stream_index = static_cast<int>(i);
            m->group_index = spec_group_index(ss);
            m->vs = vs;
            matched = true;
        }
    }

    if (!matched) {
        if (allow_unused) {
            nx_log(nullptr, NX_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n",
                   value);
        } else {
            nx_log(nullptr, NX_LOG_FATAL,
                   disabled_seen ? "Stream map '%s' matches disabled streams.\n"
                                   "To ignore this, add a trailing '?' to the map.\n"
                                 : "Stream map '%s' matches no streams.\n"
                                   "To ignore this, add a trailing '?' to the map.\n",
                   value);
            // A stream the input lost to damage matches nothing: the
            // damage is the cause, and the input's error.
            char damage[512];
            if (!disabled_seen && input_damage_describe(damage, sizeof(damage))) {
                failure_cause_set("no stream matches map '%s': %s", value, damage);
                ret = NXERROR_INVALIDDATA;
            } else {
                failure_cause_set(disabled_seen ? "map '%s' matches only disabled streams"
                                                : "no stream matches map '%s'",
                                  value);
                ret = NXERROR(EINVAL);
            }
        }
    }

done:
    // Reached on success too: once the specifier has been parsed, the exits go through here so
    // that ss is released.
    stream_spec_clear(&ss);
    return ret;
}
