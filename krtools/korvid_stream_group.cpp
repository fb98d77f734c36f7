// -stream_group: builds immersive-audio stream groups (audio elements with
// their layers and parameter definitions, mix presentations with their
// submixes) in an output container, or copies one from an input.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxutil/scoped.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/bprint.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/iamf.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

namespace {

// Evaluates a "type" value: named types or a plain number.
struct GroupTypeHolder {
    // The option functions expect the class pointer to be the first member of the object they are
    // given, so cls has to stay in front.
    const NXClass *cls;
    // The "type" option writes here through its offsetof entry. output_group_add starts it at 0
    // and reads the result from its own local variable, which nx_opt_eval_int fills.
    int type;
};

// The "type" entry must stay at index 0, because output_group_add passes &group_type_options[0] as
// the option to evaluate. The constants share the unit string "type" with it, and that is how a
// name such as iamf_audio_element resolves to its number.
constexpr NXOption group_type_options[] = {
    {"type", "set stream group type", static_cast<int>(offsetof(GroupTypeHolder, type)),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, NX_OPT_FLAG_ENCODING_PARAM, "type"},
    {"iamf_audio_element", nullptr, 0, NX_OPT_TYPE_CONST,
     {.i64 = NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT}, 0, 0, NX_OPT_FLAG_ENCODING_PARAM,
     "type"},
    {"iamf_mix_presentation", nullptr, 0, NX_OPT_TYPE_CONST,
     {.i64 = NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION}, 0, 0, NX_OPT_FLAG_ENCODING_PARAM,
     "type"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Exists so that GroupTypeHolder can be handed to the option evaluator. No stream group is ever
// described by this class.
constexpr NXClass group_type_class = {
    .class_name = "StreamGroupType",
    .item_name = nx_default_item_name,
    .option = group_type_options,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = NX_CLASS_CATEGORY_NA,
    .get_category = nullptr,
    .query_ranges = nullptr,
    .child_next = nullptr,
    .child_class_iterate = nullptr,
    .state_flags_offset = 0,
};


// Reads a whole non-negative base-0 number below limit; -1 when the text
// is anything else.
int64_t parse_index_below(const char *s, int64_t limit, int64_t *parsed)
{
    char *end;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover value from an
    // earlier call would reject a good number.
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10" is 16 and "010" is 8.
    const long long v = strtoll(s, &end, 0);
    *parsed = v;
    // With limit 3, "2" gives 2, while "3", "-1", "2a" and the empty string give -1. *parsed is
    // stored before this test, so callers can name the rejected number in their message: 3 for
    // "3", 2 for "2a".
    if (end == s || *end || errno || v < 0 || v >= limit)
        return -1;
    return v;
}

const char *skip_space(const char *s)
{
    return s + strspn(s, " \n\t\r");
}

// The first key of d, or null when it is empty.
const char *first_key(const NXDictionary *d)
{
    const NXDictionaryEntry *e = nx_dict_iterate(d, nullptr);
    return e ? e->key : nullptr;
}

// Splits subspecs in place at the commas, so the text must be writable and is spent afterwards.
// Each piece has the form "layer=...", "demixing=..." or "recon_gain=...", followed by key=value
// pairs joined by ":". Every "layer=" piece adds a layer, while the other two kinds fill parameter
// definitions that exist once per element.
int audio_element_subspecs(NXStreamGroup *stg, char *subspecs)
{
    NXIAMFAudioElement *audio_element = stg->params.iamf_audio_element;
    // Both definitions are created up front, each with one subblock, whether or not the text
    // mentions them. The loop below relies on this when it fetches subblock 0 without asking
    // whether it exists.
    audio_element->demixing_info =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
    audio_element->recon_gain_info =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
    if (!audio_element->demixing_info || !audio_element->recon_gain_info)
        return NXERROR(ENOMEM);

    char *save = nullptr;
    for (char *token = nx_strtok(subspecs, ",", &save); token;
         token = nx_strtok(nullptr, ",", &save)) {
        enum { ITEM_NONE, ITEM_LAYER, ITEM_DEMIXING, ITEM_RECON_GAIN } kind = ITEM_NONE;
        const char *spec = skip_space(token);
        // A match moves spec past the prefix, so the dictionary sees only the pairs. A piece with
        // an unknown prefix keeps ITEM_NONE and its whole text: "foo=a" is parsed as key foo, no
        // branch consumes it, and the leftover check at the end of the loop refuses it.
        if (nx_strstart(spec, "layer=", &spec))
            kind = ITEM_LAYER;
        else if (nx_strstart(spec, "demixing=", &spec))
            kind = ITEM_DEMIXING;
        else if (nx_strstart(spec, "recon_gain=", &spec))
            kind = ITEM_RECON_GAIN;

        NXDictionary *raw = nullptr;
        int ret = nx_dict_parse_string(&raw, spec, "=", ":", 0);
        NxDictPtr dict(raw);
        if (ret < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Error parsing audio element specification %s\n",
                   spec);
            return ret;
        }

        ret = 0;
        if (kind == ITEM_LAYER) {
            NXIAMFLayer *layer = nx_iamf_audio_element_add_layer(audio_element);
            if (!layer) {
                nx_log(nullptr, NX_LOG_ERROR, "Error adding layer to stream group %d\n",
                       stg->index);
                return NXERROR(ENOMEM);
            }
            // nx_opt_set_dict takes the address of the dictionary pointer and may change it. The
            // guard gives up ownership for the call and takes back whatever pointer remains, so
            // nothing is freed twice or lost. The same release and reset pair appears at the other
            // option calls.
            raw = dict.release();
            ret = nx_opt_set_dict(layer, &raw);
            dict.reset(raw);
        } else if (kind == ITEM_DEMIXING || kind == ITEM_RECON_GAIN) {
            NXIAMFParamDefinition *param = kind == ITEM_DEMIXING
                                               ? audio_element->demixing_info
                                               : audio_element->recon_gain_info;
            raw = dict.release();
            ret = nx_opt_set_dict(param, &raw);
            // One piece carries the keys of the definition and of its subblock together. The
            // definition takes the keys it knows first, and what it leaves in raw is offered to
            // subblock 0.
            if (ret >= 0)
                ret = nx_opt_set_dict(nx_iamf_param_definition_get_subblock(param, 0), &raw);
            dict.reset(raw);
        }
        if (ret < 0)
            return ret;

        // Applied options have left the dictionary by now, so a key that is still here was known
        // to none of the targets.
        if (const char *key = first_key(dict.get())) {
            nx_log(nullptr, NX_LOG_FATAL, "Unknown layer key %s.\n", key);
            return NXERROR(EINVAL);
        }
    }

    // Checked after the loop because the layers may stand anywhere among the pieces. An empty
    // sub-specification also ends here with EINVAL.
    if (!audio_element->nb_layers) {
        nx_log(nullptr, NX_LOG_ERROR, "No layer in audio element specification\n");
        return NXERROR(EINVAL);
    }
    return 0;
}

// One "|"-separated item of a submix.
int submix_item(NXFormatContext *oc, NXIAMFSubmix *submix, const char *item)
{
    enum { ITEM_OTHER, ITEM_ELEMENT, ITEM_LAYOUT } kind = ITEM_OTHER;
    const char *spec = item;
    // The item is not stripped of leading space, so a prefix must follow the "|" directly. An item
    // without either prefix holds options of the submix itself.
    if (nx_strstart(spec, "element=", &spec))
        kind = ITEM_ELEMENT;
    else if (nx_strstart(spec, "layout=", &spec))
        kind = ITEM_LAYOUT;

    NXDictionary *raw = nullptr;
    int ret = nx_dict_parse_string(&raw, spec, "=", ":", 0);
    NxDictPtr dict(raw);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Error parsing submix specification \"%s\"\n", spec);
        return ret;
    }

    if (kind == ITEM_ELEMENT) {
        // "stg" is the position of an audio element group in the output container. It is looked up
        // here by hand because it has to be turned into that group's id.
        const NXDictionaryEntry *e = nx_dict_get(dict.get(), "stg", nullptr, 0);
        int64_t parsed = -1;
        // Only groups created before the one being built.
        const int64_t idx =
            e ? parse_index_below(e->value, static_cast<int64_t>(oc->nb_stream_groups) - 1,
                                  &parsed)
              : -1;
        // The idx < 0 test has to come first, since it keeps the array access in range. A group
        // that exists but is not an audio element is refused with the same message.
        if (idx < 0 ||
            oc->stream_groups[idx]->type != NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "Invalid or missing stream group index in submix element specification "
                   "\"%s\"\n",
                   spec);
            return NXERROR(EINVAL);
        }
        NXIAMFSubmixElement *element = nx_iamf_submix_add_element(submix);
        if (!element) {
            nx_log(nullptr, NX_LOG_ERROR, "Error adding element to submix\n");
            return NXERROR(ENOMEM);
        }
        // The element refers to its group by id, not by position: with "stg=0" and an id of 7 on
        // group 0, 7 is stored.
        element->audio_element_id = static_cast<unsigned>(oc->stream_groups[idx]->id);
        // Has to exist before the options are applied below, because the NX_OPT_SEARCH_CHILDREN
        // lookup can reach only child objects that are already there.
        element->element_mix_config =
            nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
        if (!element->element_mix_config)
            return NXERROR(ENOMEM);
        raw = dict.release();
        // "stg" has been used up and is not meant for the element's options. Left in place, it
        // would be reported as an unknown key below.
        nx_dict_set(&raw, "stg", nullptr, 0);
        ret = nx_opt_set_dict2(element, &raw, NX_OPT_SEARCH_CHILDREN);
        dict.reset(raw);
    } else if (kind == ITEM_LAYOUT) {
        NXIAMFSubmixLayout *layout = nx_iamf_submix_add_layout(submix);
        if (!layout) {
            nx_log(nullptr, NX_LOG_ERROR, "Error adding layout to submix\n");
            return NXERROR(ENOMEM);
        }
        raw = dict.release();
        ret = nx_opt_set_dict(layout, &raw);
        dict.reset(raw);
    } else {
        raw = dict.release();
        ret = nx_opt_set_dict2(submix, &raw, NX_OPT_SEARCH_CHILDREN);
        dict.reset(raw);
    }
    if (ret < 0)
        return ret;

    if (const char *key = first_key(dict.get())) {
        nx_log(nullptr, NX_LOG_FATAL, "Unknown submix key %s.\n", key);
        return NXERROR(EINVAL);
    }
    return 0;
}

// Three separators nest here: "," between submixes, "|" between the items of one submix, ":"
// between the pairs of one item. "submix=a=1|element=stg=0|layout=b=2" therefore yields one submix
// and three calls of submix_item: its own option a, an element and a layout.
int mix_presentation_subspecs(NXFormatContext *oc, NXStreamGroup *stg, char *subspecs)
{
    NXIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
    char *save = nullptr;
    for (char *token = nx_strtok(subspecs, ",", &save); token;
         token = nx_strtok(nullptr, ",", &save)) {
        const char *text = skip_space(token);
        const char *subtext;
        if (!nx_strstart(text, "submix=", &subtext)) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "No submix in mix presentation specification \"%s\"\n", text);
            return NXERROR(EINVAL);
        }
        // The inner tokenizer cuts its text apart. Working on a copy keeps subtext whole for the
        // error message after the loop.
        NxString submix_str(nx_strdup(subtext));
        if (!submix_str)
            return NXERROR(ENOMEM);

        NXIAMFSubmix *submix = nx_iamf_mix_presentation_add_submix(mix);
        if (!submix) {
            nx_log(nullptr, NX_LOG_ERROR, "Error adding submix to stream group %d\n",
                   stg->index);
            return NXERROR(ENOMEM);
        }
        // Created before the items are read, so that a prefixless item can reach it through the
        // child search in submix_item.
        submix->output_mix_config =
            nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
        if (!submix->output_mix_config)
            return NXERROR(ENOMEM);

        // The inner loop needs its own save pointer. Sharing the outer one would lose the position
        // in the list of submixes.
        char *save2 = nullptr;
        for (char *item = nx_strtok(submix_str.get(), "|", &save2); item;
             item = nx_strtok(nullptr, "|", &save2)) {
            const int ret = submix_item(oc, submix, item);
            if (ret < 0)
                return ret;
        }

        // Elements can come in any order among the items, so their presence can be judged only
        // once the whole submix is read.
        if (!submix->nb_elements) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "No audio elements in submix specification \"%s\"\n", subtext);
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

// Appends obj's non-default values as "key=value" pairs joined by ":";
// *written tells whether anything was appended.
int serialize_into(NXBPrint *bp, void *obj, int flags, bool *written)
{
    char *buf = nullptr;
    // Values equal to the defaults are left out, and the new object starts with those same
    // defaults, so nothing is lost when the text is parsed again.
    const int ret = nx_opt_serialize(obj, 0, NX_OPT_SERIALIZE_SKIP_DEFAULTS | flags, &buf,
                                     '=', ':');
    if (ret < 0)
        return ret;
    *written = buf && *buf;
    if (*written)
        nx_bprintf(bp, "%s", buf);
    nx_free(buf);
    return 0;
}

// After a record's text (*written: it was not empty), ":" and the texts
// of param's subblocks, one after another; *written then tells whether the
// last text was not empty.
int append_subblocks(NXBPrint *bp, NXIAMFParamDefinition *param, bool *written)
{
    if (!param)
        return 0;
    // Without this colon the definition's last value and the subblock's first key would run
    // together. It is left out when nothing precedes it or nothing follows.
    if (*written && param->nb_subblocks)
        nx_bprintf(bp, ":");
    for (unsigned j = 0; j < param->nb_subblocks; j++) {
        const int ret =
            serialize_into(bp, nx_iamf_param_definition_get_subblock(param, j), 0, written);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// A parameter definition's text, then ":" and its subblocks' texts.
int serialize_param_definition(NXBPrint *bp, NXIAMFParamDefinition *param)
{
    bool written;
    const int ret = serialize_into(bp, param, 0, &written);
    return ret < 0 ? ret : append_subblocks(bp, param, &written);
}

// Rebuilds the sub-specification text of an input group.
int mapped_subspecs(NXFormatContext *oc, const NXStreamGroup *stg, NXBPrint *bp)
{
    int ret = 0;
    if (stg->type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
        NXIAMFAudioElement *audio_element = stg->params.iamf_audio_element;
        if (audio_element->demixing_info) {
            // Each piece starts with its comma, so the finished text begins with one. nx_strtok
            // passes over leading separators, and the parser therefore sees "demixing=..." as its
            // first token.
            nx_bprintf(bp, ",demixing=");
            ret = serialize_param_definition(bp, audio_element->demixing_info);
            if (ret < 0)
                return ret;
        }
        if (audio_element->recon_gain_info) {
            nx_bprintf(bp, ",recon_gain=");
            ret = serialize_param_definition(bp, audio_element->recon_gain_info);
            if (ret < 0)
                return ret;
        }
        for (unsigned i = 0; i < audio_element->nb_layers; i++) {
            bool written;
            // Written even when the layer has only default values: a bare "layer=" still makes
            // audio_element_subspecs add a layer, which keeps the number of layers equal to the
            // input's.
            nx_bprintf(bp, ",layer=");
            ret = serialize_into(bp, audio_element->layers[i], 0, &written);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
    if (stg->type == NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION) {
        NXIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
        for (unsigned i = 0; i < mix->nb_submixes; i++) {
            NXIAMFSubmix *submix = mix->submixes[i];
            bool written;
            nx_bprintf(bp, ",submix=");
            ret = serialize_into(bp, submix, NX_OPT_SERIALIZE_SEARCH_CHILDREN, &written);
            if (ret < 0)
                return ret;
            ret = append_subblocks(bp, submix->output_mix_config, &written);
            if (ret < 0)
                return ret;
            for (unsigned j = 0; j < submix->nb_elements; j++) {
                NXIAMFSubmixElement *element = submix->elements[j];
                nx_bprintf(bp, "|element=");
                ret = serialize_into(bp, element, NX_OPT_SERIALIZE_SEARCH_CHILDREN, &written);
                if (ret < 0)
                    return ret;
                ret = append_subblocks(bp, element->element_mix_config, &written);
                if (ret < 0)
                    return ret;
                // written describes the last text appended. If the element gave "a=1" and there
                // are no subblocks, the result is "a=1:stg=0". If an empty subblock followed,
                // append_subblocks has already put the colon, so none is added here. With no text
                // at all the item is just "stg=0".
                if (written)
                    nx_bprintf(bp, ":");

                long out_idx = -1;
                for (unsigned k = 0; k < oc->nb_stream_groups; k++)
                    if (oc->stream_groups[k]->id == element->audio_element_id) {
                        // The input names the audio element by id, while the text needs its
                        // position in the output. If output group 0 has id 7 and the input element
                        // refers to 7, "stg=0" is written. The audio element groups must therefore
                        // be created in the output, with matching ids, before a mix presentation
                        // is mapped.
                        out_idx = static_cast<long>(k);
                        break;
                    }
                if (out_idx < 0) {
                    nx_log(nullptr, NX_LOG_ERROR,
                           "Invalid or missing stream group index insubmix element\n");
                    return NXERROR(EINVAL);
                }
                nx_bprintf(bp, "stg=%ld", out_idx);
            }
            for (unsigned j = 0; j < submix->nb_layouts; j++) {
                nx_bprintf(bp, "|layout=");
                ret = serialize_into(bp, submix->layouts[j], 0, &written);
                if (ret < 0)
                    return ret;
            }
        }
        return 0;
    }
    nx_log(nullptr, NX_LOG_ERROR, "Unsupported mapped group type %d.\n", stg->type);
    return NXERROR(EINVAL);
}

// "map=FILE[=GROUP]": adds the input group's options to *tmp and its
// sub-specifications to *subspecs (owned by the caller).
int map_input_group(NXFormatContext *oc, NXDictionary **tmp, const char *map, char **subspecs)
{
    char *end;
    const long file_idx = strtol(map, &end, 0);
    if (end == map || file_idx < 0 || file_idx >= nb_input_files) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid input file index: %d.\n",
               static_cast<int>(file_idx));
        return NXERROR(EINVAL);
    }
    const NXFormatContext *ic = input_files[file_idx]->ctx;
    // The group part is optional. "1=2" means group 2 of file 1; for "1" gspec is the empty rest,
    // strtol returns 0 and group 0 is taken.
    const char *gspec = *end == '=' ? end + 1 : end;
    const long group_idx = strtol(gspec, &end, 0);
    // *end rejects trailing text after the group number, including text that directly follows the
    // file number without "=".
    if (*end || group_idx < 0 || group_idx >= static_cast<long>(ic->nb_stream_groups)) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid input stream group index: %d.\n",
               static_cast<int>(group_idx));
        return NXERROR(EINVAL);
    }
    NXStreamGroup *stg = ic->stream_groups[group_idx];

    char *text = nullptr;
    int ret = nx_opt_serialize(stg, 0,
                               NX_OPT_SERIALIZE_SKIP_DEFAULTS | NX_OPT_SERIALIZE_SEARCH_CHILDREN,
                               &text, '=', ':');
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Failed to serialize group\n");
        return ret;
    }
    NxString group_text(text);
    if (text && *text) {
        ret = nx_dict_parse_string(tmp, text, "=", ":", 0);
        if (ret < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Error parsing mapped group specification %s\n",
                   text);
            return ret;
        }
    }
    // Stored as a number under the key that output_group_add evaluates next, so a mapped
    // specification needs no type of its own.
    ret = nx_dict_set_int(tmp, "type", stg->type, 0);
    if (ret < 0)
        return ret;

    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    ret = mapped_subspecs(oc, stg, &bp);
    char *built = nullptr;
    // Finalized before ret is looked at, so the print buffer is released on failure too. Any
    // string it produced then has to be freed here, because the caller receives *subspecs only on
    // success.
    const int fret = nx_bprint_finalize(&bp, &built);
    if (ret < 0) {
        nx_free(built);
        return ret;
    }
    if (fret < 0)
        return fret;
    *subspecs = built;
    return 0;
}

// Adds streams from the "st" and "stg" keys, both of which may repeat. dict must be the user's own
// dictionary: a mapped group does not bring its input streams along, so the user has to list the
// output streams for it.
int add_group_streams(NXFormatContext *oc, NXStreamGroup *stg, const NXDictionary *dict)
{
    const NXDictionaryEntry *e = nullptr;
    while ((e = nx_dict_get(dict, "st", e, 0))) {
        int64_t parsed;
        const int64_t idx =
            parse_index_below(e->value, static_cast<int64_t>(oc->nb_streams), &parsed);
        if (idx < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Invalid stream index %ld\n",
                   static_cast<long>(parsed));
            return NXERROR(EINVAL);
        }
        const int ret = nx_stream_group_add_stream(stg, oc->streams[idx]);
        if (ret < 0)
            return ret;
    }
    e = nullptr;
    while ((e = nx_dict_get(dict, "stg", e, 0))) {
        int64_t parsed;
        // The group being filled is already the last one in the container, hence the limit of one
        // less. With three groups present only 0 and 1 are accepted, and a group cannot pull in
        // itself.
        const int64_t idx = parse_index_below(
            e->value, static_cast<int64_t>(oc->nb_stream_groups) - 1, &parsed);
        if (idx < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "Invalid stream group index %ld\n",
                   static_cast<long>(parsed));
            return NXERROR(EINVAL);
        }
        const NXStreamGroup *src = oc->stream_groups[idx];
        for (unsigned j = 0; j < src->nb_streams; j++) {
            const int ret = nx_stream_group_add_stream(stg, src->streams[j]);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Handles one option value in a fixed order: split off the group part, merge in a mapped group if
// asked, settle the type, create the group, apply its options, add streams, build the
// sub-specifications, and finally refuse unknown keys. The type must be known before creation, and
// the group must exist before the index limits of the later steps hold.
int output_group_add(OutputFile *of, const char *value)
{
    NXFormatContext *oc = of->ctx;
    NxString str(nx_strdup(value));
    if (!str)
        return NXERROR(ENOMEM);

    // The group specification runs up to the first ",".
    char *spec = str.get();
    // "type=iamf_audio_element:st=0:st=1,layer=a=b" becomes spec
    // "type=iamf_audio_element:st=0:st=1" and rest "layer=a=b". Without a comma rest stays null.
    char *rest = strchr(spec, ',');
    if (rest)
        *rest++ = 0;
    if (!*spec && !rest)
        return 0;

    NXDictionary *raw = nullptr;
    // NX_DICT_MULTIKEY keeps repeated keys apart. Without it "st=0:st=1" would keep only one of
    // the two streams.
    int ret = nx_dict_parse_string(&raw, spec, "=", ":", NX_DICT_MULTIKEY);
    NxDictPtr dict(raw);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Error parsing group specification %s\n", spec);
        return ret;
    }
    raw = nullptr;
    // Two dictionaries are needed: tmp receives the mapped options and is consumed as options are
    // applied, while dict keeps the user's keys intact for add_group_streams.
    ret = nx_dict_copy(&raw, dict.get(), NX_DICT_MULTIKEY);
    NxDictPtr tmp(raw);
    if (ret < 0)
        return ret;

    NxString mapped;
    char *subspecs = rest;
    const NXDictionaryEntry *e = nx_dict_get(dict.get(), "map", nullptr, 0);
    if (e) {
        // A mapped group takes its sub-specifications from the input, so only blanks may follow
        // the comma.
        if (rest && *skip_space(rest)) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "Unexpected extra parameters when mapping a stream group\n");
            return NXERROR(EINVAL);
        }
        char *built = nullptr;
        raw = tmp.release();
        ret = map_input_group(oc, &raw, e->value, &built);
        tmp.reset(raw);
        // The guard takes the built text, and subspecs below merely points into it. mapped must
        // therefore live until the sub-specifications have been parsed.
        mapped.reset(built);
        if (ret < 0)
            return ret;
        subspecs = built;
    }

    // Read from tmp rather than dict, since for a mapped group the type was put only there.
    e = nx_dict_get(tmp.get(), "type", nullptr, 0);
    if (!e) {
        nx_log(nullptr, NX_LOG_ERROR, "No type specified for Stream Group in \"%s\"\n", spec);
        return NXERROR(EINVAL);
    }
    GroupTypeHolder holder = {&group_type_class, 0};
    int type = 0;
    // Accepts either a name from the options table or a plain number, which is the form
    // map_input_group stores.
    ret = nx_opt_eval_int(&holder, &group_type_options[0], e->value, &type);
    // Types this build cannot create are refused here rather than reported
    // as an allocation failure by the container.
    if (ret < 0 || !type || type > NX_STREAM_GROUP_PARAMS_LCEVC) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid group type \"%s\"\n", e->value);
        return ret < 0 ? ret : NXERROR(EINVAL);
    }

    NXStreamGroup *stg =
        nx_stream_group_create(oc, static_cast<NXStreamGroupParamsType>(type), nullptr);
    if (!stg)
        return NXERROR(ENOMEM);
    raw = tmp.release();
    // Keys the group does not know, such as "st" and "map", stay in tmp; they are sorted out at
    // the end of the function.
    ret = nx_opt_set_dict2(stg, &raw, NX_OPT_SEARCH_CHILDREN);
    tmp.reset(raw);
    if (ret < 0)
        return ret;

    ret = add_group_streams(oc, stg, dict.get());
    if (ret < 0)
        return ret;

    NxString own_subspecs;
    if (subspecs && !mapped) {
        own_subspecs.reset(nx_strdup(subspecs));
        if (!own_subspecs)
            return NXERROR(ENOMEM);
        subspecs = own_subspecs.get();
    }
    char empty[1] = "";
    if (!subspecs)
        subspecs = empty;

    switch (type) {
    case NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        ret = audio_element_subspecs(stg, subspecs);
        break;
    case NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        ret = mix_presentation_subspecs(oc, stg, subspecs);
        break;
    // Reached by types that passed the range check above but have no sub-specification parser
    // here.
    default:
        nx_log(nullptr, NX_LOG_FATAL, "Unknown group type %d.\n", type);
        ret = NXERROR(EINVAL);
        break;
    }
    if (ret < 0)
        return ret;

    // "map" and "type" were used by this function and not by the group's options. The inner loop
    // deletes repeated entries as well, because keys may occur more than once.
    raw = tmp.release();
    for (const char *key : {"map", "type"})
        while (nx_dict_get(raw, key, nullptr, 0))
            nx_dict_set(&raw, key, nullptr, 0);
    tmp.reset(raw);
    for (e = nullptr; (e = nx_dict_iterate(tmp.get(), e));) {
        // "st" and "stg" were served from dict by add_group_streams, so their copies here are
        // expected. Other remaining keys matched no option.
        if (strcmp(e->key, "st") && strcmp(e->key, "stg")) {
            nx_log(nullptr, NX_LOG_FATAL, "Unknown group key %s.\n", e->key);
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

} // namespace

// Groups are built in the order of the options, so a later one can refer to an earlier one through
// "stg". The output streams must already exist, because "st" is checked against their number. The
// first failure ends the loop, and an empty value creates no group.
int output_groups_create(OutputFile *of, const FileOptions *o)
{
    for (int i = 0; i < o->stream_group.nb_opt; i++) {
        const int ret = output_group_add(of, o->stream_group.opt[i].u.str);
        if (ret < 0)
            return ret;
    }
    return 0;
}
