// Format negotiation: asking filters for their lists, merging the two
// sides of every link, inserting conversion filters where lists cannot be
// merged, narrowing the remaining choices and picking one value per link.
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxutil/bprint.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

namespace {

const char *name_of(const NXFilterContext *f) { return f->name ? f->name : ""; }

// Reads a list by its byte offset, which must belong to a field of type NXFilterFormats pointer.
// The channel layout lists have another type and need their own code.
NXFilterFormats **formats_slot(NXFilterFormatsConfig *cfg, size_t offset)
{
    return reinterpret_cast<NXFilterFormats **>(reinterpret_cast<char *>(cfg) + offset);
}

// Formats one list into a growing buffer. A missing list prints as empty text, and nothing is
// logged if the buffer could not hold the whole text.
void print_list_line(void *log, const char *fmt, const NXFilterFormatsMerger *m, const void *list)
{
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
    if (list)
        m->print_list(&bp, list);
    if (nx_bprint_is_complete(&bp))
        nx_log(log, NX_LOG_ERROR, fmt, bp.str);
    nx_bprint_finalize(&bp, nullptr);
}

// Shows what each side of a link offered: incfg holds the lists of the source filter and outcfg
// those of the destination.
void dump_link_formats(void *log, NXFilterLink *l, const NXFilterFormatsMerger *const *mergers,
                       size_t n)
{
    nx_log(log, NX_LOG_ERROR, "Link '%s.%s' -> '%s.%s':\n", name_of(l->src), l->srcpad->name,
           name_of(l->dst), l->dstpad->name);
    for (size_t i = 0; i < n; i++) {
        const NXFilterFormatsMerger *m = mergers[i];
        nx_log(log, NX_LOG_ERROR, "  %s:\n", m->name);
        print_list_line(log, "    src: %s\n", m, kr_formats_config_slot(&l->incfg, m));
        print_list_line(log, "    dst: %s\n", m, kr_formats_config_slot(&l->outcfg, m));
    }
}

// Logs the filter's own lists. These sit on the near side of each link, in outcfg for an input and
// in incfg for an output.
void debug_dump_filter(NXFilterContext *f)
{
    nx_log(f->graph, NX_LOG_DEBUG, "Filter '%s' formats:\n", name_of(f));
    for (int side = 0; side < 2; side++) {
        const unsigned n = side ? f->nb_outputs : f->nb_inputs;
        for (unsigned i = 0; i < n; i++) {
            NXFilterLink *l = side ? f->outputs[i] : f->inputs[i];
            if (!l)
                continue;
            nx_log(f->graph, NX_LOG_DEBUG, side ? "  out[%u] '%s':\n" : "  in[%u] '%s':\n", i,
                   side ? f->output_pads[i].name : f->input_pads[i].name);
            const NXFilterNegotiation *neg = kr_link_negotiation(l);
            if (!neg)
                continue;
            NXFilterFormatsConfig *cfg = side ? &l->incfg : &l->outcfg;
            for (size_t k = 0; k < neg->nb_mergers; k++) {
                const NXFilterFormatsMerger *m = &neg->mergers[k];
                const void *list = kr_formats_config_slot(cfg, m);
                NXBPrint bp;
                nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
                if (list)
                    m->print_list(&bp, list);
                if (nx_bprint_is_complete(&bp))
                    nx_log(f->graph, NX_LOG_DEBUG, "    %s: %s\n", m->name, bp.str);
                nx_bprint_finalize(&bp, nullptr);
            }
        }
    }
}

// Validates the lists that belong to the link's media type and returns the first error. Types
// other than video and audio trip the assertion.
int check_lists(NXFilterContext *ctx, NXFilterLink *l, NXFilterFormatsConfig *cfg)
{
    int ret;
    if (l->type == NXMEDIA_TYPE_VIDEO) {
        if ((ret = kr_formats_check_pixel_formats(ctx, cfg->formats)) < 0 ||
            (ret = kr_formats_check_color_spaces(ctx, cfg->color_spaces)) < 0 ||
            (ret = kr_formats_check_color_ranges(ctx, cfg->color_ranges)) < 0 ||
            (ret = kr_formats_check_alpha_modes(ctx, cfg->alpha_modes)) < 0)
            return ret;
    } else {
        nx_assert0(l->type == NXMEDIA_TYPE_AUDIO);
        if ((ret = kr_formats_check_sample_formats(ctx, cfg->formats)) < 0 ||
            (ret = kr_formats_check_sample_rates(ctx, cfg->samplerates)) < 0 ||
            (ret = kr_formats_check_channel_layouts(ctx, cfg->channel_layouts)) < 0)
            return ret;
    }
    return 0;
}

// Tests whether every list for the media type exists, not whether it has entries; an empty list
// still counts as declared.
bool cfg_declared(const NXFilterLink *l, const NXFilterFormatsConfig *cfg)
{
    if (!cfg->formats)
        return false;
    if (l->type == NXMEDIA_TYPE_VIDEO)
        return cfg->color_spaces && cfg->color_ranges && cfg->alpha_modes;
    if (l->type == NXMEDIA_TYPE_AUDIO)
        return cfg->samplerates && cfg->channel_layouts;
    return true;
}

// A conversion filter to insert and its options. Both strings are borrowed, from the merger table
// and the graph, and opts may be null.
struct Conversion {
    const char *filter;
    const char *opts;
};

// Merges the lists on both links of an inserted converter, for those properties it is meant to
// convert. Both neighbours must have declared all their lists already, which the first loop
// asserts before anything is changed.
int check_converter(NXFilterGraph *graph, NXFilterContext *conv, const NXFilterNegotiation *neg,
                    int *merged)
{
    NXFilterLink *inl = conv->inputs[0], *outl = conv->outputs[0];
    for (size_t k = 0; k < neg->nb_mergers; k++) {
        const NXFilterFormatsMerger *m = &neg->mergers[k];
        nx_assert0(kr_formats_config_slot(&inl->incfg, m) && kr_formats_config_slot(&inl->outcfg, m) &&
                   kr_formats_config_slot(&outl->incfg, m) && kr_formats_config_slot(&outl->outcfg, m));
    }
    for (size_t k = 0; k < neg->nb_mergers; k++) {
        const NXFilterFormatsMerger *m = &neg->mergers[k];
        // Properties handled by another conversion filter are left for the ordinary merge after
        // the restart.
        if (strcmp(m->conversion_filter, conv->filter->name))
            continue;
        int r1 = m->merge(kr_formats_config_slot(&inl->incfg, m), kr_formats_config_slot(&inl->outcfg, m));
        if (r1 < 0)
            return r1;
        int r2 = m->merge(kr_formats_config_slot(&outl->incfg, m),
                          kr_formats_config_slot(&outl->outcfg, m));
        if (r2 < 0)
            return r2;
        // A merge result of 0 means no common value. The converter was the last resort, so this
        // ends the negotiation.
        if (!r1 || !r2) {
            nx_log(graph, NX_LOG_ERROR,
                   "Impossible to convert between the formats supported by the filter '%s' and "
                   "the filter '%s'\n",
                   name_of(inl->src), name_of(inl->dst));
            if (nx_log_get_level() >= NX_LOG_ERROR) {
                const NXFilterFormatsMerger *ms[] = {m};
                dump_link_formats(graph, inl, ms, 1);
                dump_link_formats(graph, outl, ms, 1);
            }
            return NXERROR(ENOSYS);
        }
        *merged += 2;
    }
    return 0;
}

// One list value made the only one (first position, count 1).
void keep_only(NXFilterFormats *f, unsigned idx)
{
    f->formats[0] = f->formats[idx];
    f->nb_formats = 1;
}

// If an input has settled on one value, narrows each output that also supports it to that value,
// so that no needless conversion happens inside the filter. Outputs without the value keep their
// choices.
int reduce_list(NXFilterContext *filter, NXFilterLink *in, size_t offset, int *changed)
{
    NXFilterFormats *fin = *formats_slot(&in->outcfg, offset);
    if (!fin || fin->nb_formats != 1)
        return 0;
    const int v = fin->formats[0];
    for (unsigned j = 0; j < filter->nb_outputs; j++) {
        NXFilterLink *out = filter->outputs[j];
        if (!out || out->type != in->type)
            continue;
        NXFilterFormats *fout = *formats_slot(&out->incfg, offset);
        if (!fout || fout->nb_formats == 1)
            continue;
        // An empty list names no restriction here, so it takes over the input's value as its only
        // entry.
        if (!fout->nb_formats) {
            int *arr = static_cast<int *>(nx_realloc_array(fout->formats, 1, sizeof(int)));
            if (!arr)
                return NXERROR(ENOMEM);
            fout->formats = arr;
            fout->formats[0] = v;
            fout->nb_formats = 1;
            (*changed)++;
            break;
        }
        for (unsigned k = 0; k < fout->nb_formats; k++) {
            if (fout->formats[k] == v) {
                keep_only(fout, k);
                (*changed)++;
                break;
            }
        }
    }
    return 0;
}

// The counterpart of reduce_list for channel layouts, which are compared and copied by function
// and may stand for open sets instead of listed values.
int reduce_layouts(NXFilterContext *filter, NXFilterLink *in, int *changed)
{
    NXFilterChannelLayouts *fin = in->outcfg.channel_layouts;
    if (in->type != NXMEDIA_TYPE_AUDIO || !fin || fin->nb_channel_layouts != 1)
        return 0;
    const NXChannelLayout *v = &fin->channel_layouts[0];
    for (unsigned j = 0; j < filter->nb_outputs; j++) {
        NXFilterLink *out = filter->outputs[j];
        if (!out || out->type != NXMEDIA_TYPE_AUDIO)
            continue;
        NXFilterChannelLayouts *fout = out->incfg.channel_layouts;
        if (!fout || fout->nb_channel_layouts == 1)
            continue;
        // An open set becomes a concrete list with the input's layout. A generic layout, which
        // gives only a channel count, is accepted only if the set also allows plain counts.
        if (fout->all_layouts && (!kr_channel_layout_is_generic(v) || fout->all_counts)) {
            auto *arr = static_cast<NXChannelLayout *>(nx_realloc_array(
                fout->channel_layouts, fout->nb_channel_layouts + 1, sizeof(NXChannelLayout)));
            if (!arr)
                return NXERROR(ENOMEM);
            fout->channel_layouts = arr;
            NXChannelLayout *dst = &arr[fout->nb_channel_layouts];
            memset(dst, 0, sizeof(*dst));
            const int ret = nx_channel_layout_copy(dst, v);
            if (ret < 0)
                return ret;
            // The new entry is counted only after its copy has succeeded, so a failure leaves the
            // list with its old length.
            fout->nb_channel_layouts++;
            fout->all_layouts = fout->all_counts = 0;
            (*changed)++;
            break;
        }
        for (int k = 0; k < fout->nb_channel_layouts; k++) {
            if (!nx_channel_layout_compare(&fout->channel_layouts[k], v)) {
                // The copy is made before the old entries are released, so a failed copy leaves
                // the list unchanged.
                NXChannelLayout copy = {};
                int ret = nx_channel_layout_copy(&copy, v);
                if (ret < 0)
                    return ret;
                for (int x = 0; x < fout->nb_channel_layouts; x++)
                    nx_channel_layout_uninit(&fout->channel_layouts[x]);
                fout->channel_layouts[0] = copy;
                fout->nb_channel_layouts = 1;
                (*changed)++;
                break;
            }
        }
    }
    return 0;
}

// Spreads settled values through the graph. Merged links hold the same list on both sides, so
// narrowing an output also narrows the next filter's input, which may then narrow its own outputs.
int reduce_formats(NXFilterGraph *graph)
{
    static const size_t kSlots[] = {
        offsetof(NXFilterFormatsConfig, formats),      offsetof(NXFilterFormatsConfig, samplerates),
        offsetof(NXFilterFormatsConfig, color_spaces), offsetof(NXFilterFormatsConfig, color_ranges),
        offsetof(NXFilterFormatsConfig, alpha_modes),
    };
    int changed;
    // Passes repeat until one changes nothing, which lets a value travel against the order of the
    // filters. The loop ends because each change leaves a list with a single value, and such lists
    // are skipped.
    do {
        changed = 0;
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            NXFilterContext *f = graph->filters[i];
            for (unsigned j = 0; j < f->nb_inputs; j++) {
                NXFilterLink *in = f->inputs[j];
                if (!in)
                    continue;
                for (size_t off : kSlots) {
                    const int ret = reduce_list(f, in, off, &changed);
                    if (ret < 0)
                        return ret;
                }
                const int ret = reduce_layouts(f, in, &changed);
                if (ret < 0)
                    return ret;
            }
        }
    } while (changed);
    return 0;
}

// Finds the first audio input whose property is already settled, to serve as the model for the
// outputs. The property is chosen by which: 0 for sample format, 1 for sample rate, 2 for channel
// layout.
NXFilterLink *swap_reference(NXFilterContext *f, int which)
{
    for (unsigned j = 0; j < f->nb_inputs; j++) {
        NXFilterLink *in = f->inputs[j];
        if (!in || in->type != NXMEDIA_TYPE_AUDIO)
            continue;
        if (which == 2) {
            if (in->outcfg.channel_layouts && in->outcfg.channel_layouts->nb_channel_layouts == 1)
                return in;
        } else {
            NXFilterFormats *l = which ? in->outcfg.samplerates : in->outcfg.formats;
            if (l && l->nb_formats == 1)
                return in;
        }
    }
    return nullptr;
}

// Moves the output format closest to the settled input format to the front of each list. Position
// matters because kr_graph_pick_format takes the first entry when it has no reference link to
// compare with.
void swap_sample_fmts(NXFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        NXFilterLink *ref = swap_reference(f, 0);
        if (!ref)
            continue;
        const auto fmt = static_cast<NXSampleFormat>(ref->outcfg.formats->formats[0]);
        const int bps = nx_get_bytes_per_sample(fmt);
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            NXFilterLink *out = f->outputs[j];
            if (!out || out->type != NXMEDIA_TYPE_AUDIO || !out->incfg.formats)
                continue;
            NXFilterFormats *l = out->incfg.formats;
            if (l->nb_formats < 2)
                continue;
            int best_idx = -1;
            int best_score = -0x7fffffff - 1;
            for (unsigned k = 0; k < l->nb_formats; k++) {
                const auto cand = static_cast<NXSampleFormat>(l->formats[k]);
                const int out_bps = nx_get_bytes_per_sample(cand);
                // The search stops at the same sample type in either packed or planar form, or at
                // an eight-byte type for a four-byte input, whichever is listed first.
                if (nx_get_packed_sample_fmt(cand) == fmt || nx_get_planar_sample_fmt(cand) == fmt ||
                    (bps == 4 && out_bps == 8)) {
                    best_idx = static_cast<int>(k);
                    break;
                }
                // The bonus puts every size at or above the input's ahead of every smaller one,
                // and the distance decides within each group. For a two-byte input, one byte
                // scores -1, four bytes 1073741821 and eight bytes 1073741817, so four bytes wins.
                const int score = -std::abs(out_bps - bps) + (out_bps >= bps ? 1073741823 : 0);
                if (score > best_score) {
                    best_score = score;
                    best_idx = static_cast<int>(k);
                }
            }
            if (best_idx > 0)
                std::swap(l->formats[0], l->formats[best_idx]);
        }
    }
}

// Puts the rate nearest to the settled input rate first. For 44100 against 22050, 32000 and 48000
// the distances are 22050, 12100 and 3900, so 48000 moves to the front. On a tie the earlier entry
// wins.
void swap_samplerates(NXFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        NXFilterLink *ref = swap_reference(f, 1);
        if (!ref)
            continue;
        const int rate = ref->outcfg.samplerates->formats[0];
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            NXFilterLink *out = f->outputs[j];
            if (!out || out->type != NXMEDIA_TYPE_AUDIO || !out->incfg.samplerates)
                continue;
            NXFilterFormats *l = out->incfg.samplerates;
            if (l->nb_formats < 2)
                continue;
            unsigned best = 0;
            int64_t best_diff = INT64_MAX;
            for (unsigned k = 0; k < l->nb_formats; k++) {
                const int64_t d = std::llabs(static_cast<int64_t>(l->formats[k]) - rate);
                if (d < best_diff) {
                    best_diff = d;
                    best = k;
                }
            }
            std::swap(l->formats[0], l->formats[best]);
        }
    }
}

// Channel group a of the input may be represented by group b of the output when the output lacks
// a.
struct SubstitutionPair {
    uint64_t a, b;
};

constexpr uint64_t kFLFR = NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT;
constexpr uint64_t kFLCFRC = NX_CH_FRONT_LEFT_OF_CENTER | NX_CH_FRONT_RIGHT_OF_CENTER;
constexpr uint64_t kWLWR = NX_CH_WIDE_LEFT | NX_CH_WIDE_RIGHT;
constexpr uint64_t kFC = NX_CH_FRONT_CENTER;
constexpr uint64_t kSLSR = NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT;
constexpr uint64_t kSDLSDR = NX_CH_SURROUND_DIRECT_LEFT | NX_CH_SURROUND_DIRECT_RIGHT;
constexpr uint64_t kBLBR = NX_CH_BACK_LEFT | NX_CH_BACK_RIGHT;
constexpr uint64_t kBC = NX_CH_BACK_CENTER;

// The order matters: layout_score walks the table once and removes matched groups, so an earlier
// pair can use up channels that a later one would need.
constexpr SubstitutionPair kSubstitutions[] = {
    {kFLFR, kFLCFRC},   {kFLFR, kWLWR},   {kFLFR, kFC},     {kFLCFRC, kFLFR}, {kFLCFRC, kWLWR},
    {kFLCFRC, kFC},     {kWLWR, kFLFR},   {kWLWR, kFLCFRC}, {kWLWR, kFC},     {kFC, kFLFR},
    {kFC, kFLCFRC},     {kFC, kWLWR},     {kSLSR, kSDLSDR}, {kSLSR, kBLBR},   {kSLSR, kBC},
    {kBLBR, kSDLSDR},   {kBLBR, kSLSR},   {kBLBR, kBC},     {kBC, kBLBR},     {kBC, kSDLSDR},
    {kBC, kSLSR},
};

// Removing channels rebuilds the layout from the rest; a layout left
// without channels stays as it was.
uint64_t remove_channels(uint64_t m, uint64_t x)
{
    const uint64_t r = m & ~x;
    return r ? r : m;
}

// Rates how well an output layout preserves an input layout; higher is better. From front left,
// right, center, low frequency and side pair to the same with a back pair, the side pair is
// substituted for 18, low frequency adds 10 and three equal channels add 30, which gives 100058.
// Plain stereo output reaches only 100020.
int layout_score(const NXChannelLayout *in, const NXChannelLayout *out, int *count_diff)
{
    uint64_t in_m = nx_channel_layout_subset(in, UINT64_MAX);
    uint64_t out_m = nx_channel_layout_subset(out, UINT64_MAX);
    int score = 100000;
    *count_diff = out->nb_channels - in->nb_channels;
    // Without known channel positions only the counts can be compared, and losing channels costs
    // another 10000. For 2 input channels, a generic output of 6 scores 89996 and one of 1 scores
    // 79999. Clearing the masks keeps the steps below from altering the score.
    if (kr_channel_layout_is_generic(in) || kr_channel_layout_is_generic(out)) {
        score -= 10000 + std::abs(*count_diff);
        if (in->nb_channels > out->nb_channels)
            score -= 10000;
        in_m = out_m = 0;
    }
    for (const SubstitutionPair &p : kSubstitutions) {
        // A substitution applies only if each side has its own group and lacks the other's. It is
        // worth slightly less than real matches, hence the deduction of 2.
        if ((in_m & p.a) && !(out_m & p.a) && (out_m & p.b) && !(in_m & p.b)) {
            in_m = remove_channels(in_m, p.a);
            out_m = remove_channels(out_m, p.b);
            score += 10 * __builtin_popcountll(p.b) - 2;
        }
    }
    // A shared low frequency channel is scored here and then taken out of both masks, so that the
    // match count below does not normally count it again.
    if (in_m & out_m & NX_CH_LOW_FREQUENCY) {
        score += 10;
        in_m = remove_channels(in_m, NX_CH_LOW_FREQUENCY);
        out_m = remove_channels(out_m, NX_CH_LOW_FREQUENCY);
    }
    score += 10 * __builtin_popcountll(in_m & out_m);
    // Channels that only the output has would carry no input of their own, so each costs half of
    // what a match gains.
    score -= 5 * __builtin_popcountll(out_m & ~in_m);
    return score;
}

// Moves the best rated output layout to the front, where kr_graph_pick_format will take it.
void swap_channel_layouts(NXFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        NXFilterLink *ref = swap_reference(f, 2);
        if (!ref)
            continue;
        const NXChannelLayout *in = &ref->outcfg.channel_layouts->channel_layouts[0];
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            NXFilterLink *out = f->outputs[j];
            if (!out || out->type != NXMEDIA_TYPE_AUDIO || !out->incfg.channel_layouts)
                continue;
            NXFilterChannelLayouts *l = out->incfg.channel_layouts;
            if (l->nb_channel_layouts < 2)
                continue;
            int best = 0, best_score = -0x7fffffff - 1, best_diff = 0;
            for (int k = 0; k < l->nb_channel_layouts; k++) {
                int diff;
                const int score = layout_score(in, &l->channel_layouts[k], &diff);
                // On equal scores the layout with fewer channels wins, since the signed difference
                // is compared.
                if (score > best_score || (score == best_score && diff < best_diff)) {
                    best = k;
                    best_score = score;
                    best_diff = diff;
                }
            }
            std::swap(l->channel_layouts[0], l->channel_layouts[best]);
        }
    }
}

int cannot_select(NXFilterLink *link, const char *what)
{
    nx_log(link->src, NX_LOG_ERROR, "Cannot select %s for the link between filters %s and %s.\n",
           what, name_of(link->src), name_of(link->dst));
    return NXERROR(EINVAL);
}

// Fixes one value per link, starting with links that leave no choice and spreading from inputs to
// outputs, so that later choices can follow formats already picked.
int pick_formats(NXFilterGraph *graph)
{
    int ret;
    int changed;
    do {
        changed = 0;
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            NXFilterContext *f = graph->filters[i];
            for (int side = 0; side < 2; side++) {
                const unsigned n = side ? f->nb_outputs : f->nb_inputs;
                for (unsigned j = 0; j < n; j++) {
                    NXFilterLink *l = side ? f->outputs[j] : f->inputs[j];
                    // kr_graph_pick_format drops the lists of a finished link, so the link fails
                    // this test in the next pass and the loop can end.
                    if (l && l->incfg.formats && l->incfg.formats->nb_formats == 1) {
                        if ((ret = kr_graph_pick_format(l, nullptr)) < 0)
                            return ret;
                        changed = 1;
                    }
                }
            }
            // Once the first input is decided, it becomes the reference for the outputs still
            // open.
            if (f->nb_inputs && f->nb_outputs && f->inputs[0] && f->inputs[0]->format >= 0) {
                for (unsigned j = 0; j < f->nb_outputs; j++) {
                    NXFilterLink *l = f->outputs[j];
                    if (l && l->format < 0 && l->incfg.formats) {
                        if ((ret = kr_graph_pick_format(l, f->inputs[0])) < 0)
                            return ret;
                        changed = 1;
                    }
                }
            }
        }
    } while (changed);
    // Links that no reference reached now take the first entry of their list. Calls for finished
    // links return at once because their lists are gone.
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++)
            if (f->inputs[j] && (ret = kr_graph_pick_format(f->inputs[j], nullptr)) < 0)
                return ret;
        for (unsigned j = 0; j < f->nb_outputs; j++)
            if (f->outputs[j] && (ret = kr_graph_pick_format(f->outputs[j], nullptr)) < 0)
                return ret;
    }
    return 0;
}

} // namespace

// Looks only at the filter's own side of each link: outcfg on inputs, incfg on outputs. Unlinked
// pads are ignored.
int kr_filter_formats_declared(NXFilterContext *ctx)
{
    for (unsigned i = 0; i < ctx->nb_inputs; i++)
        if (ctx->inputs[i] && !cfg_declared(ctx->inputs[i], &ctx->inputs[i]->outcfg))
            return 0;
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        if (ctx->outputs[i] && !cfg_declared(ctx->outputs[i], &ctx->outputs[i]->incfg))
            return 0;
    return 1;
}

// Runs the filter's query callback, if it has one, checks the lists it left, and then always
// continues with kr_default_query_formats unless an error came first.
int kr_filter_query_formats(NXFilterContext *ctx)
{
    const NXFilterDescriptor *f = ctx->filter;
    int ret = 0;
    if (f->formats_kind == KR_FILTER_FORMATS_QUERY_FUNC ||
        f->formats_kind == KR_FILTER_FORMATS_QUERY_FUNC2) {
        if (f->formats_kind == KR_FILTER_FORMATS_QUERY_FUNC) {
            ret = f->formats.query_func(ctx);
        } else {
            // Filters with up to 64 pads per side use arrays on the stack. Larger ones allocate,
            // and the pointer comparisons after the call decide what has to be freed.
            NXFilterFormatsConfig *in_local[64], *out_local[64];
            NXFilterFormatsConfig **cfg_in = in_local, **cfg_out = out_local;
            if (ctx->nb_inputs > 64)
                cfg_in = static_cast<NXFilterFormatsConfig **>(
                    nx_malloc_array(ctx->nb_inputs, sizeof(*cfg_in)));
            if (ctx->nb_outputs > 64)
                cfg_out = static_cast<NXFilterFormatsConfig **>(
                    nx_malloc_array(ctx->nb_outputs, sizeof(*cfg_out)));
            if (!cfg_in || !cfg_out) {
                ret = NXERROR(ENOMEM);
            } else {
                for (unsigned i = 0; i < ctx->nb_inputs; i++)
                    cfg_in[i] = &ctx->inputs[i]->outcfg;
                for (unsigned i = 0; i < ctx->nb_outputs; i++)
                    cfg_out[i] = &ctx->outputs[i]->incfg;
                ret = f->formats.query_func2(ctx, cfg_in, cfg_out);
            }
            if (cfg_in != in_local)
                nx_free(cfg_in);
            if (cfg_out != out_local)
                nx_free(cfg_out);
        }
        if (ret < 0) {
            // NXERROR(EAGAIN) means the filter cannot decide yet and will be asked again, so it is
            // returned without an error message.
            if (ret != NXERROR(EAGAIN))
                nx_log(ctx, NX_LOG_ERROR, "Query format failed for '%s': %s\n", name_of(ctx),
                       nx_err2str(ret));
            return ret;
        }
        for (unsigned i = 0; i < ctx->nb_inputs; i++)
            if (ctx->inputs[i] && (ret = check_lists(ctx, ctx->inputs[i], &ctx->inputs[i]->outcfg)) < 0)
                return ret;
        for (unsigned i = 0; i < ctx->nb_outputs; i++)
            if (ctx->outputs[i] &&
                (ret = check_lists(ctx, ctx->outputs[i], &ctx->outputs[i]->incfg)) < 0)
                return ret;
    }
    return kr_default_query_formats(ctx);
}

// Puts filt between the link's source and destination. The existing link is reused for the source
// side and a new one leads to the old destination. Despite their names, filt_srcpad_idx selects an
// input of filt and filt_dstpad_idx an output.
int nx_filter_insert_filter(NXFilterLink *link, NXFilterContext *filt, unsigned filt_srcpad_idx,
                            unsigned filt_dstpad_idx)
{
    if (filt_srcpad_idx >= filt->nb_inputs || filt_dstpad_idx >= filt->nb_outputs)
        return NXERROR(EINVAL);
    nx_log(link->dst, NX_LOG_VERBOSE,
           "auto-inserting filter '%s' between the filter '%s' and the filter '%s'\n",
           name_of(filt), name_of(link->src), name_of(link->dst));
    NXFilterContext *dst = link->dst;
    const unsigned dstpad_idx = static_cast<unsigned>(link->dstpad - dst->input_pads);
    // The destination slot must be empty first, because nx_filter_link refuses a pad that is
    // already linked. If linking fails, the old link is put back.
    dst->inputs[dstpad_idx] = nullptr;
    const int ret = nx_filter_link(filt, filt_dstpad_idx, dst, dstpad_idx);
    if (ret < 0) {
        dst->inputs[dstpad_idx] = link;
        return ret;
    }
    link->dst = filt;
    link->dstpad = &filt->input_pads[filt_srcpad_idx];
    filt->inputs[filt_srcpad_idx] = link;
    // The old destination's lists move with it to the new link. This also leaves outcfg of the
    // reused link empty for the lists of filt.
    NXFilterFormatsConfig *to = &filt->outputs[filt_dstpad_idx]->outcfg;
    if (link->outcfg.formats)
        kr_formats_move_ref(&link->outcfg.formats, &to->formats);
    if (link->outcfg.color_spaces)
        kr_formats_move_ref(&link->outcfg.color_spaces, &to->color_spaces);
    if (link->outcfg.color_ranges)
        kr_formats_move_ref(&link->outcfg.color_ranges, &to->color_ranges);
    if (link->outcfg.alpha_modes)
        kr_formats_move_ref(&link->outcfg.alpha_modes, &to->alpha_modes);
    if (link->outcfg.samplerates)
        kr_formats_move_ref(&link->outcfg.samplerates, &to->samplerates);
    if (link->outcfg.channel_layouts)
        kr_channel_layouts_move_ref(&link->outcfg.channel_layouts, &to->channel_layouts);
    return 0;
}

// Does one round of negotiation. It returns 0 when every link is merged, NXERROR(EAGAIN) when some
// lists are missing but progress was made, and another error when the negotiation is stuck or
// conversion is impossible.
int kr_graph_query_formats(NXFilterGraph *graph, void *log_ctx)
{
    int queried = 0, merged = 0, done = 0, delayed = 0, converters = 0;
    int ret;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        if (kr_filter_formats_declared(f))
            continue;
        ret = kr_filter_query_formats(f);
        if (ret < 0 && ret != NXERROR(EAGAIN))
            return ret;
        // The filter is waiting for its neighbours. Its missing lists show up as delayed below and
        // lead to another round.
        if (ret == NXERROR(EAGAIN))
            continue;
        if (nx_log_get_level() >= NX_LOG_DEBUG)
            debug_dump_filter(f);
        queried++;
    }

// Every insertion adds a filter and replaces a link, so the scan begins again from the first
// filter instead of going on with outdated positions.
restart:
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            NXFilterLink *link = f->inputs[j];
            if (!link)
                continue;
            const NXFilterNegotiation *neg = kr_link_negotiation(link);
            nx_assert0(neg);
            std::vector<const NXFilterFormatsMerger *> dump;
            std::vector<Conversion> convs;
            // Records each conversion filter once, even if several properties need it, so that one
            // instance handles them all.
            auto remember = [&](const NXFilterFormatsMerger *m) {
                for (const Conversion &c : convs)
                    if (!strcmp(c.filter, m->conversion_filter))
                        return;
                // A nonzero offset locates a string pointer inside the graph that holds the user's
                // options for this kind of converter; zero means there are none.
                const char *opts = m->conversion_opts_offset
                                       ? *reinterpret_cast<char **>(reinterpret_cast<char *>(graph) +
                                                                    m->conversion_opts_offset)
                                       : nullptr;
                convs.push_back({m->conversion_filter, opts});
            };
            // All properties are tested before any is merged. Otherwise some lists of a link could
            // already be merged when another turns out to need a converter.
            for (size_t k = 0; k < neg->nb_mergers; k++) {
                const NXFilterFormatsMerger *m = &neg->mergers[k];
                void *a = kr_formats_config_slot(&link->incfg, m);
                void *b = kr_formats_config_slot(&link->outcfg, m);
                if (a && b && a != b && !m->can_merge(a, b)) {
                    dump.push_back(m);
                    remember(m);
                }
            }
            // With a converter due, this pass only counts. Otherwise it merges, and a merge can
            // still fail with 0 although can_merge allowed it, which then also calls for a
            // converter.
            for (size_t k = 0; k < neg->nb_mergers; k++) {
                const NXFilterFormatsMerger *m = &neg->mergers[k];
                void *a = kr_formats_config_slot(&link->incfg, m);
                void *b = kr_formats_config_slot(&link->outcfg, m);
                if (!a || !b) {
                    delayed++;
                } else if (a == b) {
                    done++;
                } else if (convs.empty()) {
                    merged++;
                    ret = m->merge(a, b);
                    if (ret < 0)
                        return ret;
                    if (!ret) {
                        dump.push_back(m);
                        remember(m);
                    }
                }
            }
            if (convs.empty())
                continue;
            std::vector<NXFilterContext *> inserted;
            // Each converter is placed directly after link->src, so going backwards keeps the
            // order of the list. With A and B recorded, B goes in first and then A in front of it,
            // giving source, A, B, destination.
            for (size_t k = convs.size(); k-- > 0;) {
                if (graph->no_auto_convert) {
                    nx_log(log_ctx, NX_LOG_ERROR,
                           "The filters '%s' and '%s' do not have a common format and automatic "
                           "conversion is disabled.\n",
                           name_of(link->src), name_of(link->dst));
                    dump_link_formats(log_ctx, link, dump.data(), dump.size());
                    return NXERROR(EINVAL);
                }
                const NXFilterDescriptor *filt = nx_filter_find_by_name(convs[k].filter);
                if (!filt) {
                    nx_log(log_ctx, NX_LOG_ERROR, "'%s' filter not present, cannot convert formats.\n",
                           convs[k].filter);
                    dump_link_formats(log_ctx, link, dump.data(), dump.size());
                    return NXERROR(EINVAL);
                }
                char inst_name[30];
                snprintf(inst_name, sizeof(inst_name), "auto_%s_%d", convs[k].filter, converters++);
                NXFilterContext *conv;
                if ((ret = nx_filter_graph_create_filter(&conv, filt, inst_name, convs[k].opts,
                                                         nullptr, graph)) < 0)
                    return ret;
                if ((ret = nx_filter_insert_filter(link, conv, 0, 0)) < 0)
                    return ret;
                // The lists of a converter must exist before the next one is inserted, because
                // that insertion moves them to the new link.
                if ((ret = kr_filter_query_formats(conv)) < 0)
                    return ret;
                inserted.push_back(conv);
            }
            // This has to wait until all converters are in place and queried, since
            // check_converter asserts that both sides of both links have their lists.
            for (NXFilterContext *conv : inserted)
                if ((ret = check_converter(graph, conv, neg, &merged)) < 0)
                    return ret;
            goto restart;
        }
    }

    nx_log(graph, NX_LOG_DEBUG, "query_formats: %d queried, %d merged, %d already done, %d delayed\n",
           queried, merged, done, delayed);
    if (!delayed)
        return 0;
    // New lists or merges may enable waiting filters to decide, so another round is worthwhile.
    // Without any progress the result would be the same again, and the undecided filters are
    // reported instead.
    if (queried || merged)
        return NXERROR(EAGAIN);
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
    bool first = true;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        if (kr_filter_formats_declared(graph->filters[i]))
            continue;
        nx_bprintf(&bp, "%s%s", first ? "" : ", ", name_of(graph->filters[i]));
        first = false;
    }
    nx_log(graph, NX_LOG_ERROR,
           "The following filters could not choose their formats: %s\nConsider inserting the "
           "(a)format filter near their input or output.\n",
           bp.str);
    nx_bprint_finalize(&bp, nullptr);
    return NXERROR(EIO);
}

// Settles all properties of one link and then releases its lists. With a reference link of the
// same media type the closest format is chosen, otherwise the first in the list.
int kr_graph_pick_format(NXFilterLink *link, NXFilterLink *ref)
{
    NXFilterFormats *list = link->incfg.formats;
    if (!list)
        return 0;
    if (!list->nb_formats)
        return cannot_select(link, "format");
    if (link->type == NXMEDIA_TYPE_VIDEO && ref && ref->type == NXMEDIA_TYPE_VIDEO) {
        const NXPixFmtDescriptor *rdesc = nx_pix_fmt_desc_get(ref->format);
        // An even component count is taken as having alpha: gray with alpha has 2 and RGBA has 4,
        // while plain gray has 1 and RGB has 3.
        const int has_alpha = rdesc ? rdesc->nb_components % 2 == 0 : 0;
        int best = -1;
        for (unsigned i = 0; i < list->nb_formats; i++)
            best = nx_find_best_pix_fmt_of_2(best, list->formats[i], ref->format, has_alpha, nullptr);
        const char *bn = nx_get_pix_fmt_name(best), *rn = nx_get_pix_fmt_name(ref->format);
        nx_log(link->src, NX_LOG_DEBUG, "picking %s out of %u ref:%s alpha:%d\n", bn ? bn : "none",
               list->nb_formats, rn ? rn : "none", has_alpha);
        for (unsigned i = 0; i < list->nb_formats; i++)
            if (list->formats[i] == best) {
                std::swap(list->formats[0], list->formats[i]);
                break;
            }
    } else if (link->type == NXMEDIA_TYPE_AUDIO && ref && ref->type == NXMEDIA_TYPE_AUDIO) {
        int best = -1;
        // The lower score wins, and the later entry wins a tie. The initial -1 counts as zero
        // bytes per sample, so real formats beat it.
        for (unsigned i = 0; i < list->nb_formats; i++)
            if (!(kr_sample_fmt_score(best, ref->format) < kr_sample_fmt_score(list->formats[i], ref->format)))
                best = list->formats[i];
        const char *bn = nx_get_sample_fmt_name(static_cast<NXSampleFormat>(best));
        const char *rn = nx_get_sample_fmt_name(static_cast<NXSampleFormat>(ref->format));
        nx_log(link->src, NX_LOG_DEBUG, "picking %s out of %u ref:%s\n", bn ? bn : "none",
               list->nb_formats, rn ? rn : "none");
        for (unsigned i = 0; i < list->nb_formats; i++)
            if (list->formats[i] == best) {
                std::swap(list->formats[0], list->formats[i]);
                break;
            }
    }
    // The list may be shared with other links, so cutting it to one entry fixes the same choice
    // for them as well.
    list->nb_formats = 1;
    link->format = list->formats[0];

    if (link->type == NXMEDIA_TYPE_VIDEO) {
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(link->format);
        // A hardware format does not describe its pixel content, so it is treated as
        // NX_PIX_FMT_YUV420P when deciding which color properties must be negotiated.
        const int swfmt = d && (d->flags & NX_PIX_FMT_FLAG_HWACCEL) ? NX_PIX_FMT_YUV420P : link->format;
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(swfmt);
        const NXFilterFormats *csp = link->incfg.color_spaces;
        const NXFilterFormats *rng = link->incfg.color_ranges;
        const NXFilterFormats *alpha = link->incfg.alpha_modes;
        if (kr_fmt_is_regular_yuv(swfmt)) {
            if (!csp || !csp->nb_formats)
                return cannot_select(link, "color space");
            link->colorspace = csp->formats[0];
            // These formats imply full range, so no range list is needed for them.
            if (kr_fmt_is_forced_full_range(swfmt)) {
                link->color_range = NXCOL_RANGE_JPEG;
            } else {
                if (!rng || !rng->nb_formats)
                    return cannot_select(link, "color range");
                link->color_range = rng->formats[0];
            }
        } else {
            // Formats outside regular YUV do not use the negotiated lists. Float formats get an
            // unspecified range and the others full range; RGB and XYZ get the RGB color space,
            // and the rest, such as gray, none.
            link->color_range =
                desc && (desc->flags & NX_PIX_FMT_FLAG_FLOAT) ? NXCOL_RANGE_UNSPECIFIED : NXCOL_RANGE_JPEG;
            link->colorspace = desc && (desc->flags & (NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_XYZ))
                                   ? NXCOL_SPC_RGB
                                   : NXCOL_SPC_UNSPECIFIED;
        }
        if (desc && (desc->flags & NX_PIX_FMT_FLAG_ALPHA)) {
            if (!alpha || !alpha->nb_formats)
                return cannot_select(link, "alpha mode");
            link->alpha_mode = alpha->formats[0];
        } else {
            link->alpha_mode = NX_ALPHA_MODE_UNSPECIFIED;
        }
    } else if (link->type == NXMEDIA_TYPE_AUDIO) {
        NXFilterFormats *rates = link->incfg.samplerates;
        if (!rates || !rates->nb_formats)
            return cannot_select(link, "sample rate");
        rates->nb_formats = 1;
        link->sample_rate = rates->formats[0];
        NXFilterChannelLayouts *layouts = link->incfg.channel_layouts;
        // A set that still stands for all layouts cannot name a concrete one, so it counts as an
        // error just like a missing or empty list.
        if (!layouts || layouts->all_layouts || !layouts->nb_channel_layouts) {
            cannot_select(link, "channel layout");
            if (layouts && layouts->all_layouts && !layouts->all_counts)
                nx_log(link->src, NX_LOG_ERROR,
                       "Unknown channel layouts not supported, try specifying a channel layout "
                       "using 'aformat=channel_layouts=something'.\n");
            return NXERROR(EINVAL);
        }
        // The dropped layouts are released one by one first, because the shorter count hides them
        // from any later cleanup.
        for (int i = 1; i < layouts->nb_channel_layouts; i++)
            nx_channel_layout_uninit(&layouts->channel_layouts[i]);
        layouts->nb_channel_layouts = 1;
        const int ret = nx_channel_layout_copy(&link->ch_layout, &layouts->channel_layouts[0]);
        if (ret < 0)
            return ret;
    }
    kr_formats_config_unref(&link->incfg);
    kr_formats_config_unref(&link->outcfg);
    return 0;
}

// Rates the loss of converting src_fmt to dst_fmt; lower is better and 0 means the same size and
// arrangement without a type penalty. For a two-byte packed source, planar two-byte scores 1,
// packed four-byte 20 and packed one-byte 100. A negative format counts as packed with zero bytes.
int kr_sample_fmt_score(int dst_fmt, int src_fmt)
{
    const auto d = static_cast<NXSampleFormat>(dst_fmt), s = static_cast<NXSampleFormat>(src_fmt);
    const int bd = dst_fmt < 0 ? 0 : nx_get_bytes_per_sample(d);
    const int bs = src_fmt < 0 ? 0 : nx_get_bytes_per_sample(s);
    const int pd = dst_fmt < 0 ? 0 : nx_sample_fmt_is_planar(d);
    const int ps = src_fmt < 0 ? 0 : nx_sample_fmt_is_planar(s);
    int score = pd != ps;
    // Each byte lost costs ten times as much as each byte added, so widening is preferred to
    // narrowing.
    if (bd < bs)
        score += 100 * (bs - bd);
    else
        score += 10 * (bd - bs);
    if (dst_fmt >= 0 && src_fmt >= 0) {
        const NXSampleFormat pdf = nx_get_packed_sample_fmt(d), psf = nx_get_packed_sample_fmt(s);
        // Both types have four bytes and would tie on size. Going from float to integer is
        // penalized more, 20 against 2.
        if (pdf == NX_SAMPLE_FMT_S32 && psf == NX_SAMPLE_FMT_FLT)
            score += 20;
        if (pdf == NX_SAMPLE_FMT_FLT && psf == NX_SAMPLE_FMT_S32)
            score += 2;
    }
    return score;
}

// True for formats with at least three components that are not palette, RGB, float or XYZ. Gray
// therefore does not count, and neither does an unknown format.
int kr_fmt_is_regular_yuv(int fmt)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
    return d && d->nb_components >= 3 &&
           !(d->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT |
                         NX_PIX_FMT_FLAG_XYZ));
}

int kr_fmt_is_forced_full_range(int fmt)
{
    switch (fmt) {
    case NX_PIX_FMT_YUVJ420P:
    case NX_PIX_FMT_YUVJ422P:
    case NX_PIX_FMT_YUVJ444P:
    case NX_PIX_FMT_YUVJ440P:
    case NX_PIX_FMT_YUVJ411P: return 1;
    default: return 0;
    }
}

// Runs the whole negotiation in a fixed order: complete and merge the lists, narrow them to
// settled values, order what remains by similarity, then pick.
int kr_graph_negotiate(NXFilterGraph *graph, void *log_ctx)
{
    int ret;
    // The loop ends because NXERROR(EAGAIN) is returned only after a round that queried a filter
    // or merged something.
    for (;;) {
        ret = kr_graph_query_formats(graph, log_ctx);
        if (ret != NXERROR(EAGAIN))
            break;
        nx_log(graph, NX_LOG_DEBUG, "query_formats not finished\n");
    }
    if (ret < 0)
        return ret;
    if ((ret = reduce_formats(graph)) < 0)
        return ret;
    // Sorting comes after reduction, because the three functions use settled inputs as their model
    // and reduction produces more of those.
    swap_sample_fmts(graph);
    swap_samplerates(graph);
    swap_channel_layouts(graph);
    return pick_formats(graph);
}
