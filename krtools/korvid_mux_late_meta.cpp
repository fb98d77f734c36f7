// An output's metadata from what its inputs meet late. The set-up fills
// the output's metadata by steps (-map_metadata copies, the default copies,
// the facts removed, -metadata values); they are kept, each copy with what
// its source held then. Before the trailer the steps are run again, once
// on what the sources held then and once on what they hold now, on empty
// dictionaries: what differs is what the late metadata would have changed
// had it been there at the set-up. A key that a later step of the output's
// own (its muxer, an encoder) has set since is left as that step set it.
// The output takes the rest where it writes its metadata at the trailer;
// where it has written it already, one line names what is left out.
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "krtools/korvid.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxstring.h"

namespace {

struct MetaStep {
    // A copy: the input, the source's type ('g', 's', 'c', 'p') and index,
    // what it held; a key set: file is -1.
    int file;
    char type_in;
    int idx_in;
    NXDictionary *then;
    int flags;
    std::string key;
    bool deletes;
    std::string value;
    char type_out;
    int idx_out;
};

} // namespace

struct MetaPlan {
    std::vector<MetaStep> steps;

    ~MetaPlan()
    {
        for (MetaStep &s : steps)
            nx_dict_free(&s.then);
    }
};

namespace {

MetaPlan *plan_of(OutputFile *of)
{
    if (!of->meta_plan)
        of->meta_plan = new (std::nothrow) MetaPlan;
    return of->meta_plan;
}

using Place = std::pair<char, int>;
using Dicts = std::map<Place, NXDictionary *>;

void dicts_free(Dicts *d)
{
    for (auto &e : *d)
        nx_dict_free(&e.second);
}

// The output's own dictionaries that the steps fill (those of chapters and
// programs are written with the header or not at all here).
NXDictionary **output_dict(NXFormatContext *oc, Place p)
{
    if (p.first == 'g')
        return &oc->metadata;
    if (p.first == 's' && p.second >= 0 && (unsigned)p.second < oc->nb_streams)
        return &oc->streams[p.second]->metadata;
    return nullptr;
}

// The steps run on empty dictionaries: with the sources as they were, or
// (late) as the inputs last kept them. *met tells whether any source was
// met late.
int replay(const MetaPlan *plan, bool late, Dicts *out, bool *met)
{
    for (const MetaStep &s : plan->steps) {
        if (s.type_out != 'g' && s.type_out != 's')
            continue;
        NXDictionary **dst = &(*out)[Place(s.type_out, s.idx_out)];
        if (s.file < 0) {
            const int ret = nx_dict_set(dst, s.key.c_str(), s.deletes ? nullptr : s.value.c_str(), 0);
            if (ret < 0)
                return ret;
            continue;
        }
        // What the input kept is copied straight into the step's place:
        // one copy a step, as with what the source held then.
        int found = 0;
        if (late && (s.type_in == 'g' || s.type_in == 's') && s.file < nb_input_files)
            found = input_late_meta_copy(input_files[s.file], s.type_in == 'g' ? -1 : s.idx_in, dst, s.flags);
        if (found < 0)
            return found;
        *met |= found > 0;
        const int ret = found ? 0 : nx_dict_copy(dst, s.then, s.flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

const char *value_of(const NXDictionary *m, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(m, key, nullptr, 0);
    return e ? e->value : nullptr;
}

bool same(const char *a, const char *b)
{
    return a == b || (a && b && !strcmp(a, b));
}

// The file's keys that the muxer sets or removes itself as it starts,
// whatever the set-up copied: its own name.
bool muxer_key(Place p, const char *key)
{
    return p.first == 'g' && !nx_strncasecmp(key, "encoder", 7) && (!key[7] || key[7] == '-');
}

struct Change {
    Place place;
    std::string key;
    const char *value; // in the late replay; null: deleted
};

// Figures a writer computes over a track's packets (its bit rate, length,
// counts, and the stamp of what computed them): writers that know them only
// at the end put them there, and the output's media holds what they say.
bool track_statistic(const char *key)
{
    static const char *const names[] = {"BPS", "BITSPS", "DURATION", "NUMBER_OF_FRAMES", "NUMBER_OF_BYTES",
                                        "_STATISTICS_WRITING_APP", "_STATISTICS_WRITING_DATE_UTC",
                                        "_STATISTICS_TAGS"};
    const char *dash = strchr(key, '-');
    const size_t len = dash ? (size_t)(dash - key) : strlen(key);
    for (const char *n : names)
        if (strlen(n) == len && !nx_strncasecmp(key, n, len))
            return true;
    return false;
}

} // namespace

int meta_plan_copy(OutputFile *of, int file, char type_in, int idx_in, const NXDictionary *src,
                   char type_out, int idx_out, int flags)
{
    MetaPlan *plan = plan_of(of);
    if (!plan || file < 0 || file >= nb_input_files)
        return plan ? 0 : NXERROR(ENOMEM);
    MetaStep s{file, type_in, idx_in, nullptr, flags, {}, false, {}, type_out, idx_out};
    int ret = nx_dict_copy(&s.then, src, 0);
    if (ret >= 0)
        ret = input_late_meta_want(input_files[file]);
    if (ret < 0) {
        nx_dict_free(&s.then);
        return ret;
    }
    plan->steps.push_back(std::move(s));
    return 0;
}

int meta_plan_set(OutputFile *of, char type_out, int idx_out, const char *key, const char *value)
{
    MetaPlan *plan = plan_of(of);
    if (!plan)
        return NXERROR(ENOMEM);
    plan->steps.push_back(MetaStep{-1, 0, 0, nullptr, 0, key, !value, value ? value : "", type_out, idx_out});
    return 0;
}

void meta_plan_free(OutputFile *of)
{
    delete of->meta_plan;
    of->meta_plan = nullptr;
}

int output_late_meta_apply(OutputFile *of)
{
    NXFormatContext *oc = of->ctx;
    const MetaPlan *plan = of->meta_plan;
    if (!plan || !oc->oformat->metadata_written)
        return 0;
    Dicts then, now;
    bool met = false;
    int ret = replay(plan, true, &now, &met);
    if (ret >= 0 && met)
        ret = replay(plan, false, &then, &met);
    std::vector<Change> changes;
    for (const auto &d : now) {
        if (ret < 0 || !met)
            break;
        const NXDictionary *was = then[d.first];
        NXDictionary **out = output_dict(oc, d.first);
        if (!out)
            continue;
        // A key the output holds otherwise than the set-up's steps left it
        // was set since by a step of its own, which would have won then too.
        for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(d.second, e));)
            if (!same(e->value, value_of(was, e->key)) && same(value_of(*out, e->key), value_of(was, e->key)) &&
                !muxer_key(d.first, e->key))
                changes.push_back({d.first, e->key, e->value});
        for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(was, e));)
            if (!value_of(d.second, e->key) && same(value_of(*out, e->key), e->value) && !muxer_key(d.first, e->key))
                changes.push_back({d.first, e->key, nullptr});
    }
    std::string left;
    for (const Change &c : changes) {
        const int stream = c.place.first == 's' ? c.place.second : -1;
        if (oc->oformat->metadata_written(oc, c.key.c_str(), stream) == NXFMT_METADATA_AT_TRAILER) {
            if (ret >= 0)
                ret = nx_dict_set(output_dict(oc, c.place), c.key.c_str(), c.value, 0);
            continue;
        }
        if (stream >= 0 && track_statistic(c.key.c_str()))
            continue;
        left += left.empty() ? "" : ", ";
        if (stream >= 0)
            left += "stream " + std::to_string(stream) + " ";
        left += c.key;
    }
    if (!left.empty())
        nx_log(of, NX_LOG_WARNING,
               "The input gave metadata after this output had written where it goes (%s), left out: %s.\n",
               oc->oformat->name, left.c_str());
    dicts_free(&then);
    dicts_free(&now);
    return ret;
}
