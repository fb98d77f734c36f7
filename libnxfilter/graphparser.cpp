// Graph descriptions: parsing the text into a segment of filter chains,
// creating, configuring, initialising and linking its filters, and the
// one-shot entry points that hand back the pads left open.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "libnxfilter/filter_internal.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"

namespace {

constexpr const char *kWhitespace = " \n\t\r";

// At the end of the text strspn returns 0 and *p stays on the terminator, so callers need no
// length check of their own.
void skip_ws(const char **p) { *p += strspn(*p, kWhitespace); }

// Pointer and count are reset together, so the pair still describes an empty list and a later call
// has nothing to walk.
void free_pad_params(NXFilterPadParams ***pads, unsigned *nb)
{
    for (unsigned i = 0; i < *nb; i++) {
        nx_free((*pads)[i]->label);
        nx_free((*pads)[i]);
    }
    nx_freep(pads);
    *nb = 0;
}

// Accepts a half-built record: parse_filter calls it from its failure path and relies on
// nx_mallocz having left the unset fields null. The created context in p->filter is left alone,
// which is why free_created can still release contexts after the segment has gone.
void free_params(NXFilterParams **pp)
{
    NXFilterParams *p = *pp;
    if (!p)
        return;
    nx_free(p->filter_name);
    nx_free(p->instance_name);
    nx_dict_free(&p->opts);
    free_pad_params(&p->inputs, &p->nb_inputs);
    free_pad_params(&p->outputs, &p->nb_outputs);
    nx_freep(pp);
}

// Also works on a chain that failed midway, because nb_filters counts just the entries append_ptr
// has stored.
void free_chain(NXFilterChain **pc)
{
    NXFilterChain *c = *pc;
    if (!c)
        return;
    for (size_t i = 0; i < c->nb_filters; i++)
        free_params(&c->filters[i]);
    nx_free(c->filters);
    nx_freep(pc);
}

// Where a quote opens that the token read from p up to one of term never
// closes, or null. The token reader takes such a quote to the end of the
// text, which would pass a half-quoted value on as if it were whole.
const char *unclosed_quote(const char *p, const char *term)
{
    // An unescaped character of term outside quotes ends the scan, so a quote in a later filter is
    // not looked at: for the text b,c='d the scan stops at the comma and returns null.
    while (*p && !strchr(term, *p)) {
        const char c = *p++;
        // Outside quotes a backslash hides the next character, so an escaped quote opens nothing
        // and an escaped comma does not end the scan. A backslash at the very end is simply
        // passed, and the loop then stops at the terminator.
        if (c == '\\' && *p) {
            p++;
        } else if (c == '\'') {
            const char *open = p - 1;
            // Between quotes neither a backslash nor a character of term is special; the next
            // quote closes, whatever stands before it.
            while (*p && *p != '\'')
                p++;
            if (!*p)
                return open;
            p++;
        }
    }
    return nullptr;
}

// Grows the array by one slot and stores elem there. On failure *arr and *nb keep their old values
// and elem still belongs to the caller, who has to free it.
template <typename T> int append_ptr(T ***arr, size_t *nb, T *elem)
{
    auto **p = static_cast<T **>(nx_realloc_array(*arr, *nb + 1, sizeof(T *)));
    if (!p)
        return NXERROR(ENOMEM);
    *arr = p;
    p[(*nb)++] = elem;
    return 0;
}

// Reads a run of bracketed labels, such as "[a] [b]scale", and appends one record for each. Text
// that does not start with '[' gives no labels and succeeds, so it can be called wherever labels
// are optional. On failure the labels read so far stay in *pads for the caller to free.
int parse_labels(void *logctx, const char **buf, NXFilterPadParams ***pads, unsigned *nb)
{
    while (**buf == '[') {
        const char *start = *buf;
        (*buf)++;
        char *label = nx_get_token(buf, "]");
        if (!label)
            return NXERROR(EINVAL);
        if (!*label) {
            nx_log(logctx, NX_LOG_ERROR, "Bad (empty?) label found in the following: \"%s\".\n", start);
            nx_free(label);
            return NXERROR(EINVAL);
        }
        // The token also ends at the end of the text, so a missing ']' shows up here and not as a
        // null token.
        if (**buf != ']') {
            nx_log(logctx, NX_LOG_ERROR, "Mismatched '[' found in the following: \"%s\".\n", start);
            nx_free(label);
            return NXERROR(EINVAL);
        }
        (*buf)++;
        // Skipping blanks here lets the loop test see a following '[' and leaves parse_filter at
        // the first character of the filter name.
        skip_ws(buf);
        auto *par = static_cast<NXFilterPadParams *>(nx_mallocz(sizeof(NXFilterPadParams)));
        if (!par) {
            nx_free(label);
            return NXERROR(ENOMEM);
        }
        par->label = label;
        // The records count labels in an unsigned while append_ptr takes a size_t, so the count
        // goes through a copy that is written back after a successful append.
        size_t n = *nb;
        if (append_ptr(pads, &n, par) < 0) {
            nx_free(label);
            nx_free(par);
            return NXERROR(ENOMEM);
        }
        *nb = static_cast<unsigned>(n);
    }
    return 0;
}

// Reads one filter in the order input labels, name, instance, options, output labels, and stops
// before the ',' or ';' that parse_chain interprets. *pp is set on success alone; on failure
// whatever was gathered is freed here.
int parse_filter(void *logctx, const char **buf, NXFilterParams **pp)
{
    auto *p = static_cast<NXFilterParams *>(nx_mallocz(sizeof(NXFilterParams)));
    if (!p)
        return NXERROR(ENOMEM);
    int ret = parse_labels(logctx, buf, &p->inputs, &p->nb_inputs);
    if (ret < 0)
        goto fail;
    // '[' is among the terminators so that output labels can directly follow a name without
    // options, as in "hflip[x]".
    p->filter_name = nx_get_token(buf, "=,;[");
    if (!p->filter_name) {
        ret = NXERROR(ENOMEM);
        goto fail;
    }
    // Splits the token in place: "scale@left" is cut down to "scale", and "left" is copied to
    // instance_name. Creating the filter joins the two again for the name of the context.
    if (char *at = strchr(p->filter_name, '@')) {
        *at = 0;
        p->instance_name = nx_strdup(at + 1);
        if (!p->instance_name) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }
    if (**buf == '=') {
        (*buf)++;
        // This has to run before nx_get_token moves *buf, and with the same terminators, so that
        // both look at the same stretch of text.
        if (const char *quote = unclosed_quote(*buf, "[],;")) {
            nx_log(logctx, NX_LOG_ERROR,
                   "The options of filter '%s' open a quote that is never closed: %s\n",
                   p->filter_name, quote);
            ret = NXERROR(EINVAL);
            goto fail;
        }
        char *opts = nx_get_token(buf, "[],;");
        if (!opts) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        // An unknown filter's options are left unread: without its option
        // table a positional value cannot be placed, and creating the
        // filter then fails naming it, as it does without options.
        const NXFilterDescriptor *f = nx_filter_find_by_name(p->filter_name);
        ret = f ? kr_filter_parse_options(logctx, f->private_class, opts, &p->opts) : 0;
        nx_free(opts);
        if (ret < 0)
            goto fail;
    }
    ret = parse_labels(logctx, buf, &p->outputs, &p->nb_outputs);
    if (ret < 0)
        goto fail;
    skip_ws(buf);
    *pp = p;
    return 0;
fail:
    nx_log(logctx, NX_LOG_ERROR, "Error parsing a filter description around: %s\n", *buf);
    free_params(&p);
    return ret;
}

// Reads filters up to and including a ';', or to the end of the text. From "a,b;c" it builds the
// chain of a and b and leaves *buf at "c" for the next call.
int parse_chain(NXFilterGraphSegment *seg, const char **buf, NXFilterChain **pch)
{
    const char *chain_start = *buf;
    auto *ch = static_cast<NXFilterChain *>(nx_mallocz(sizeof(NXFilterChain)));
    if (!ch)
        return NXERROR(ENOMEM);
    int ret;
    for (;;) {
        NXFilterParams *p = nullptr;
        ret = parse_filter(seg->graph, buf, &p);
        if (ret < 0)
            goto fail;
        // Until the append succeeds the chain does not know p, so p is freed separately;
        // afterwards free_chain covers it.
        if ((ret = append_ptr(&ch->filters, &ch->nb_filters, p)) < 0) {
            free_params(&p);
            goto fail;
        }
        if (**buf == ',') {
            (*buf)++;
            skip_ws(buf);
            // A comma with nothing but blanks after it ends the chain without an error, so "a,"
            // parses like "a".
            if (!**buf)
                break;
            continue;
        }
        if (**buf == ';') {
            (*buf)++;
            skip_ws(buf);
            break;
        }
        if (!**buf)
            break;
        // Reached when something other than a separator follows the output labels, as the "b" in
        // "hflip[a]b".
        nx_log(seg->graph, NX_LOG_ERROR, "Trailing garbage after a filter: %s\n", *buf);
        ret = NXERROR(EINVAL);
        goto fail;
    }
    *pch = ch;
    return 0;
fail:
    nx_log(seg->graph, NX_LOG_ERROR, "Error parsing filterchain '%s' around: %s\n", chain_start, *buf);
    free_chain(&ch);
    return ret;
}

// An entry that has a name but no context is still pending. One with neither counts as disabled
// and passes, and the later steps skip it for the same reason. The func argument just names the
// blocked step in the message.
int creation_pending(NXFilterGraphSegment *seg, const char *func)
{
    for (size_t i = 0; i < seg->nb_chains; i++)
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            const NXFilterParams *p = seg->chains[i]->filters[j];
            if (!p->filter && p->filter_name) {
                nx_log(seg->graph, NX_LOG_ERROR,
                       "A creation-pending filter '%s' present in the segment. All filters must be "
                       "created or disabled before calling %s().\n",
                       p->filter_name, func);
                return NXERROR(EINVAL);
            }
        }
    return 0;
}

// Labels apply to pads from index 0 upward, and the remaining pads are unlabelled: with one label
// on a filter with two inputs, index 1 gives null.
const char *pad_label(const NXFilterPadParams *const *pads, unsigned nb, unsigned idx)
{
    return idx < nb ? pads[idx]->label : nullptr;
}

// Searches from entry (ci, fi) onward for an unlinked pad carrying label.
bool find_labelled(NXFilterGraphSegment *seg, size_t ci, size_t fi, const char *label,
                   bool want_output, NXFilterContext **rctx, unsigned *rpad)
{
    for (size_t i = ci; i < seg->nb_chains; i++) {
        const NXFilterChain *ch = seg->chains[i];
        // The start index fi applies to chain ci alone; the chains after it are searched from
        // their first filter.
        for (size_t j = i == ci ? fi : 0; j < ch->nb_filters; j++) {
            const NXFilterParams *p = ch->filters[j];
            NXFilterContext *f = p->filter;
            if (!f)
                continue;
            const unsigned nb_pads = want_output ? f->nb_outputs : f->nb_inputs;
            const unsigned nb_labels = want_output ? p->nb_outputs : p->nb_inputs;
            // The linking step checks label counts as it reaches each filter, so one further on
            // may still carry more labels than pads. Taking the smaller count keeps the index
            // inside both arrays.
            const unsigned n = nb_pads < nb_labels ? nb_pads : nb_labels;
            for (unsigned k = 0; k < n; k++) {
                NXFilterLink *l = want_output ? f->outputs[k] : f->inputs[k];
                const char *lab = want_output ? p->outputs[k]->label : p->inputs[k]->label;
                // Pads that are already linked are passed over, so a label used more than once
                // resolves to the next free pad that carries it.
                if (!l && !strcmp(lab, label)) {
                    *rctx = f;
                    *rpad = k;
                    return true;
                }
            }
        }
    }
    return false;
}

// Adds at the tail, so a list keeps the order in which filters and pads were visited. A null label
// leaves the name null, which the entry points take to mean an unnamed pad.
int append_inout(NXFilterInOut **list, const char *label, NXFilterContext *f, unsigned pad)
{
    NXFilterInOut *io = nx_filter_inout_alloc();
    if (!io)
        return NXERROR(ENOMEM);
    if (label && !(io->name = nx_strdup(label))) {
        // The node has neither a name nor a successor yet, so releasing the node itself is enough.
        nx_free(io);
        return NXERROR(ENOMEM);
    }
    io->filter_ctx = f;
    io->pad_idx = static_cast<int>(pad);
    while (*list)
        list = &(*list)->next;
    *list = io;
    return 0;
}

// Takes over the node. Clearing next first cuts any tie to the list it came from, which would
// otherwise be spliced in with it.
void append_node(NXFilterInOut **list, NXFilterInOut *node)
{
    node->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = node;
}

// Unlinks the first node of that name and hands it to the caller, so one open pad cannot be
// matched twice. Unnamed nodes do not match. Since list steps through the addresses of the links,
// removing the head needs no special case.
NXFilterInOut *extract_by_name(NXFilterInOut **list, const char *name)
{
    for (; *list; list = &(*list)->next) {
        if ((*list)->name && !strcmp((*list)->name, name)) {
            NXFilterInOut *r = *list;
            *list = r->next;
            r->next = nullptr;
            return r;
        }
    }
    return nullptr;
}

// nx_filter_inout_free follows next to the end of a list, so next is cleared to limit it to this
// one node.
void free_node(NXFilterInOut *n)
{
    n->next = nullptr;
    nx_filter_inout_free(&n);
}

// Copies the pointers out because the segment is freed before a failed call cleans up. Entries
// whose creation failed have a null filter and are left out.
void collect_created(const NXFilterGraphSegment *seg, std::vector<NXFilterContext *> *out)
{
    for (size_t i = 0; i < seg->nb_chains; i++)
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++)
            if (NXFilterContext *f = seg->chains[i]->filters[j]->filter)
                out->push_back(f);
}

// A failed call frees the filters it made and nothing else; open-pad nodes
// that point at them are dropped.
void free_created(const std::vector<NXFilterContext *> &created, NXFilterInOut **l1,
                  NXFilterInOut **l2)
{
    for (NXFilterInOut **list : {l1, l2}) {
        if (!list)
            continue;
        for (NXFilterInOut **it = list; *it;) {
            bool ours = false;
            for (NXFilterContext *f : created)
                ours |= (*it)->filter_ctx == f;
            if (ours) {
                NXFilterInOut *n = *it;
                *it = n->next;
                free_node(n);
            } else {
                // The cursor advances past kept nodes alone; after a removal *it already refers to
                // the following node.
                it = &(*it)->next;
            }
        }
    }
    for (NXFilterContext *f : created)
        nx_filter_context_free(f);
}

// Relies on the option step having removed what it could set, so an entry still in a dictionary is
// one the filter did not know. It stops after the first such entry.
void log_nonexistent_option(NXFilterGraphSegment *seg)
{
    for (size_t i = 0; i < seg->nb_chains; i++)
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            const NXFilterParams *p = seg->chains[i]->filters[j];
            const NXDictionaryEntry *e = p->filter ? nx_dict_iterate(p->opts, nullptr) : nullptr;
            if (e) {
                nx_log(p->filter, NX_LOG_ERROR, "Could not set non-existent option '%s' to value '%s'\n",
                       e->key, e->value);
                return;
            }
        }
}

// An unknown option gets a message naming it before the general one; other failures get the
// general message alone.
int apply_opts_logged(NXFilterGraphSegment *seg)
{
    const int ret = nxfilter_graph_segment_apply_opts(seg, 0);
    if (ret < 0) {
        if (ret == NXERROR_OPTION_NOT_FOUND)
            log_nonexistent_option(seg);
        nx_log(seg->graph, NX_LOG_ERROR, "Error applying filter options\n");
    }
    return ret;
}

// The new filters are collected whether or not applying succeeded, and before the segment that
// lists them is freed, so the caller can undo a partial result. If parsing fails no filter has
// been created, and returning early leaves created untouched.
int parse2_internal(NXFilterGraph *graph, const char *filters, NXFilterInOut **inputs,
                    NXFilterInOut **outputs, std::vector<NXFilterContext *> *created)
{
    NXFilterGraphSegment *seg = nullptr;
    int ret = nx_filter_graph_segment_parse(graph, filters, 0, &seg);
    if (ret < 0)
        return ret;
    ret = nx_filter_graph_segment_apply(seg, 0, inputs, outputs);
    collect_created(seg, created);
    nx_filter_graph_segment_free(&seg);
    return ret;
}

} // namespace

NXFilterInOut *nx_filter_inout_alloc(void)
{
    return static_cast<NXFilterInOut *>(nx_mallocz(sizeof(NXFilterInOut)));
}

// Frees the whole list and leaves *inout null. The successor is read first because nx_freep
// releases the node that holds it. Nodes merely refer to their filters, which are not freed here.
void nx_filter_inout_free(NXFilterInOut **inout)
{
    while (*inout) {
        NXFilterInOut *next = (*inout)->next;
        nx_freep(&(*inout)->name);
        nx_freep(inout);
        *inout = next;
    }
}

// Builds the description alone; contexts are made later by nx_filter_graph_segment_create_filters.
// *pseg stays null on failure, and nonzero flags are refused with ENOSYS.
int nx_filter_graph_segment_parse(NXFilterGraph *graph, const char *graph_str, int flags,
                                  NXFilterGraphSegment **pseg)
{
    *pseg = nullptr;
    if (flags)
        return NXERROR(ENOSYS);
    auto *seg = static_cast<NXFilterGraphSegment *>(nx_mallocz(sizeof(NXFilterGraphSegment)));
    if (!seg)
        return NXERROR(ENOMEM);
    seg->graph = graph;
    const char *p = graph_str ? graph_str : "";
    int ret = 0;
    skip_ws(&p);
    if (nx_strstart(p, "pxs_flags=", nullptr)) {
        const char *semicolon = strchr(p, ';');
        if (!semicolon) {
            nx_log(graph, NX_LOG_ERROR, "pxs_flags not terminated with ';'.\n");
            ret = NXERROR(EINVAL);
            goto fail;
        }
        // Dropping "pxs_" leaves text that starts with "flags=", the key=value form that
        // nx_set_options_string gets later. From "pxs_flags=bicubic;hflip" the segment stores
        // "flags=bicubic" and parsing goes on at "hflip".
        p += strlen("pxs_");
        seg->scale_pxs_opts = nx_strndup(p, static_cast<size_t>(semicolon - p));
        if (!seg->scale_pxs_opts) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        p = semicolon + 1;
    }
    skip_ws(&p);
    while (*p) {
        NXFilterChain *ch = nullptr;
        if ((ret = parse_chain(seg, &p, &ch)) < 0)
            goto fail;
        if ((ret = append_ptr(&seg->chains, &seg->nb_chains, ch)) < 0) {
            free_chain(&ch);
            goto fail;
        }
        skip_ws(&p);
    }
    // nx_filter_graph_parse_ptr indexes the first and last chain without a check, so a segment
    // returned as a success must hold at least one.
    if (!seg->nb_chains) {
        nx_log(graph, NX_LOG_ERROR, "No filters specified in the graph description\n");
        ret = NXERROR(EINVAL);
        goto fail;
    }
    *pseg = seg;
    return 0;
fail:
    nx_filter_graph_segment_free(&seg);
    return ret;
}

// Creates contexts in text order for entries that have a name and no context yet, so a repeated
// call skips what is done. It stops at the first failure and leaves the earlier filters in place;
// the entry points collect and free those.
int nx_filter_graph_segment_create_filters(NXFilterGraphSegment *seg, int flags)
{
    if (flags)
        return NXERROR(ENOSYS);
    NXFilterGraph *graph = seg->graph;
    if (seg->scale_pxs_opts) {
        // The copy is made before the old string is freed, so a failed allocation leaves the
        // graph's options intact. The graph keeps the string after this call, so it also applies
        // to later descriptions that bring none of their own.
        char *copy = nx_strdup(seg->scale_pxs_opts);
        if (!copy)
            return NXERROR(ENOMEM);
        nx_free(graph->scale_pxs_opts);
        graph->scale_pxs_opts = copy;
    }
    size_t idx = 0;
    for (size_t i = 0; i < seg->nb_chains; i++) {
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            NXFilterParams *p = seg->chains[i]->filters[j];
            if (p->filter || !p->filter_name)
                continue;
            const NXFilterDescriptor *f = nx_filter_find_by_name(p->filter_name);
            if (!f) {
                nx_log(graph, NX_LOG_ERROR, "No such filter: '%s'\n", p->filter_name);
                return NXERROR_FILTER_NOT_FOUND;
            }
            char name[64];
            // idx counts the filters created by this call across chains, including those with an
            // instance name: "scale@a,hflip" gives "scale@a" and "Parsed_hflip_1".
            if (p->instance_name)
                snprintf(name, sizeof(name), "%s@%s", f->name, p->instance_name);
            else
                snprintf(name, sizeof(name), "Parsed_%s_%zu", f->name, idx);
            p->filter = nx_filter_graph_alloc_filter(graph, f, name);
            if (!p->filter)
                return NXERROR(ENOMEM);
            // The graph-wide scaler options are set right at creation, so options written on the
            // filter itself come later and replace them where both give the same one.
            if (!strcmp(f->name, "scale") && graph->scale_pxs_opts) {
                const int ret = nx_set_options_string(p->filter, graph->scale_pxs_opts, "=", ":");
                if (ret < 0) {
                    // Clearing the pointer keeps collect_created from picking up a context that is
                    // already freed, which free_created would then free a second time.
                    nx_filter_context_free(p->filter);
                    p->filter = nullptr;
                    return ret;
                }
            }
            // The names are dropped this late so that an entry whose creation failed keeps its
            // name and still counts as pending.
            nx_freep(&p->filter_name);
            nx_freep(&p->instance_name);
            idx++;
        }
    }
    return 0;
}

// Unknown options do not stop the loop: the remaining filters still get theirs, and what could not
// be set stays in p->opts for the caller to inspect. The not-found code is returned at the end.
// Any other error from setting options returns at once.
int nxfilter_graph_segment_apply_opts(NXFilterGraphSegment *seg, int flags)
{
    if (flags)
        return NXERROR(ENOSYS);
    int ret = creation_pending(seg, "nxfilter_graph_segment_apply_opts");
    if (ret < 0)
        return ret;
    bool leftover = false;
    for (size_t i = 0; i < seg->nb_chains; i++)
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            NXFilterParams *p = seg->chains[i]->filters[j];
            if (!p->filter || !p->opts)
                continue;
            if ((ret = nx_opt_set_dict2(p->filter, &p->opts, NX_OPT_SEARCH_CHILDREN)) < 0)
                return ret;
            if (nx_dict_count(p->opts))
                leftover = true;
        }
    return leftover ? NXERROR_OPTION_NOT_FOUND : 0;
}

// Belongs after the option step: the contexts already hold their options by then, so the
// dictionary passed on is null. Filters whose lowest state bit is set are passed over.
int nxfilter_graph_segment_init(NXFilterGraphSegment *seg, int flags)
{
    if (flags)
        return NXERROR(ENOSYS);
    int ret = creation_pending(seg, "nxfilter_graph_segment_init");
    if (ret < 0)
        return ret;
    for (size_t i = 0; i < seg->nb_chains; i++)
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            NXFilterParams *p = seg->chains[i]->filters[j];
            if (!p->filter || (p->filter->state & 1))
                continue;
            if ((ret = nx_filter_init_dict(p->filter, nullptr)) < 0)
                return ret;
        }
    return 0;
}

// Visits the filters in text order. A pad that is still free is either linked or listed in *inputs
// or *outputs under its label, if it has one. On failure both lists are freed, while links already
// made are not undone here.
int nxfilter_graph_segment_link(NXFilterGraphSegment *seg, int flags, NXFilterInOut **inputs,
                                NXFilterInOut **outputs)
{
    *inputs = *outputs = nullptr;
    if (flags)
        return NXERROR(ENOSYS);
    int ret = creation_pending(seg, "nxfilter_graph_segment_link");
    if (ret < 0)
        return ret;
    for (size_t ci = 0; ci < seg->nb_chains; ci++) {
        NXFilterChain *ch = seg->chains[ci];
        for (size_t fi = 0; fi < ch->nb_filters; fi++) {
            NXFilterParams *p = ch->filters[fi];
            NXFilterContext *f = p->filter;
            if (!f)
                continue;
            // Having fewer labels than pads is allowed, and the rest count as unlabelled. A
            // surplus label has no pad to name, so it is an error.
            if (p->nb_inputs > f->nb_inputs) {
                nx_log(seg->graph, NX_LOG_ERROR,
                       "More input link labels specified for filter '%s' than it has inputs: %u > %d\n",
                       f->filter->name, p->nb_inputs, static_cast<int>(f->nb_inputs));
                ret = NXERROR(EINVAL);
                goto fail;
            }
            if (p->nb_outputs > f->nb_outputs) {
                nx_log(seg->graph, NX_LOG_ERROR,
                       "More output link labels specified for filter '%s' than it has outputs: %u > %d\n",
                       f->filter->name, p->nb_outputs, static_cast<int>(f->nb_outputs));
                ret = NXERROR(EINVAL);
                goto fail;
            }
            for (unsigned i = 0; i < f->nb_inputs; i++) {
                if (f->inputs[i])
                    continue;
                const char *label = pad_label(p->inputs, p->nb_inputs, i);
                NXFilterContext *src;
                unsigned srcpad;
                // Searching from this filter onward is enough, because earlier filters looked
                // ahead for their labels when their own outputs were visited. What remains is an
                // output further on in the text, as in "[x]hflip;scale[x]".
                if (label && find_labelled(seg, ci, fi, label, true, &src, &srcpad)) {
                    if ((ret = nx_filter_link(src, srcpad, f, i)) < 0)
                        goto fail;
                    continue;
                }
                // An input still free at this point was not taken by a preceding filter of the
                // chain either, so it is open.
                if ((ret = append_inout(inputs, label, f, i)) < 0)
                    goto fail;
            }
            for (unsigned i = 0; i < f->nb_outputs; i++) {
                if (f->outputs[i])
                    continue;
                const char *label = pad_label(p->outputs, p->nb_outputs, i);
                NXFilterContext *dst;
                unsigned dstpad;
                // A label overrides the comma: a labelled output that finds no partner becomes an
                // open pad and is not joined to the next filter.
                if (label) {
                    if (find_labelled(seg, ci, fi, label, false, &dst, &dstpad)) {
                        if ((ret = nx_filter_link(f, i, dst, dstpad)) < 0)
                            goto fail;
                        continue;
                    }
                } else {
                    // Disabled entries are stepped over, so in "a,b,c" with b disabled the outputs
                    // of a go to c.
                    NXFilterParams *next = nullptr;
                    for (size_t k = fi + 1; k < ch->nb_filters && !next; k++)
                        if (ch->filters[k]->filter)
                            next = ch->filters[k];
                    if (next) {
                        NXFilterContext *nf = next->filter;
                        bool linked = false;
                        for (unsigned k = 0; k < nf->nb_inputs; k++) {
                            // A labelled input is reserved for its label. In "a,[x]b", with one
                            // input on b, the output of a therefore stays open.
                            if (nf->inputs[k] || pad_label(next->inputs, next->nb_inputs, k))
                                continue;
                            if ((ret = nx_filter_link(f, i, nf, k)) < 0)
                                goto fail;
                            linked = true;
                            // One output takes one input. The next unlabelled output of f repeats
                            // the search and finds the following free input, so two outputs before
                            // a two-input filter are joined 0 to 0 and 1 to 1.
                            break;
                        }
                        if (linked)
                            continue;
                    }
                }
                if ((ret = append_inout(outputs, label, f, i)) < 0)
                    goto fail;
            }
        }
    }
    return 0;
fail:
    nx_filter_inout_free(inputs);
    nx_filter_inout_free(outputs);
    return ret;
}

// The order is fixed: options need a context, initialising needs the options, and linking reads
// the pad counts afterwards. *inputs and *outputs are not written before the linking step, so a
// caller that reads them after a failure has to clear them first. Filters already created stay
// listed in the segment.
int nx_filter_graph_segment_apply(NXFilterGraphSegment *seg, int flags, NXFilterInOut **inputs,
                                  NXFilterInOut **outputs)
{
    if (flags)
        return NXERROR(ENOSYS);
    int ret = nx_filter_graph_segment_create_filters(seg, 0);
    if (ret < 0) {
        nx_log(seg->graph, NX_LOG_ERROR, "Error creating filters\n");
        return ret;
    }
    if ((ret = apply_opts_logged(seg)) < 0)
        return ret;
    if ((ret = nxfilter_graph_segment_init(seg, 0)) < 0) {
        nx_log(seg->graph, NX_LOG_ERROR, "Error initializing filters\n");
        return ret;
    }
    if ((ret = nxfilter_graph_segment_link(seg, 0, inputs, outputs)) < 0) {
        nx_log(seg->graph, NX_LOG_ERROR, "Error linking filters\n");
        return ret;
    }
    return 0;
}

// Takes a partly built segment as well, which the failure path of the parser depends on, and
// ignores a null one. Contexts created from the segment are not freed.
void nx_filter_graph_segment_free(NXFilterGraphSegment **pseg)
{
    NXFilterGraphSegment *seg = *pseg;
    if (!seg)
        return;
    for (size_t i = 0; i < seg->nb_chains; i++)
        free_chain(&seg->chains[i]);
    nx_free(seg->chains);
    nx_free(seg->scale_pxs_opts);
    nx_freep(pseg);
}

// Both lists are cleared up front because free_created walks them even when parsing failed before
// anything was written to them. On success the caller owns the lists; on failure the new filters
// are freed.
int nx_filter_graph_parse2(NXFilterGraph *graph, const char *filters, NXFilterInOut **inputs,
                           NXFilterInOut **outputs)
{
    std::vector<NXFilterContext *> created;
    *inputs = *outputs = nullptr;
    const int ret = parse2_internal(graph, filters, inputs, outputs, &created);
    if (ret < 0)
        free_created(created, inputs, outputs);
    return ret;
}

// Joins a description to pads the caller already has open. New inputs are matched by name with the
// caller's open outputs, and new outputs with its open inputs; matched nodes are used up, and
// unmatched ones are added to the caller's lists.
int nx_filter_graph_parse_ptr(NXFilterGraph *graph, const char *filters,
                              NXFilterInOut **open_inputs_ptr, NXFilterInOut **open_outputs_ptr)
{
    NXFilterInOut *open_inputs = open_inputs_ptr ? *open_inputs_ptr : nullptr;
    NXFilterInOut *open_outputs = open_outputs_ptr ? *open_outputs_ptr : nullptr;
    NXFilterInOut *inputs = nullptr, *outputs = nullptr;
    NXFilterGraphSegment *seg = nullptr;
    std::vector<NXFilterContext *> created;
    int ret = nx_filter_graph_segment_parse(graph, filters, 0, &seg);
    if (ret < 0)
        goto end;
    ret = nx_filter_graph_segment_create_filters(seg, 0);
    // Collected before the result is checked, because creation may fail after some filters have
    // been made.
    collect_created(seg, &created);
    if (ret < 0)
        goto end;
    if ((ret = apply_opts_logged(seg)) < 0 || (ret = nxfilter_graph_segment_init(seg, 0)) < 0)
        goto end;
    {
        // A lone input or output without labels takes the default names.
        NXFilterParams *first = seg->chains[0]->nb_filters ? seg->chains[0]->filters[0] : nullptr;
        NXFilterChain *lastch = seg->chains[seg->nb_chains - 1];
        NXFilterParams *last = lastch->nb_filters ? lastch->filters[lastch->nb_filters - 1] : nullptr;
        for (int side = 0; side < 2; side++) {
            NXFilterParams *p = side ? last : first;
            if (!p || !p->filter)
                continue;
            const unsigned nb_pads = side ? p->filter->nb_outputs : p->filter->nb_inputs;
            unsigned *nb_labels = side ? &p->nb_outputs : &p->nb_inputs;
            NXFilterPadParams ***labels = side ? &p->outputs : &p->inputs;
            // With two or more pads, or a label already given, the side is left as it is. A lone
            // "hflip" is thus treated like "[in]hflip[out]".
            if (nb_pads != 1 || *nb_labels)
                continue;
            const char *text = side ? "[out]" : "[in]";
            // Going through parse_labels gives ordinary allocated records, which the linking step
            // reads and free_chain later frees. It has to happen before linking, where labels
            // become the names of open pads.
            if ((ret = parse_labels(graph, &text, labels, nb_labels)) < 0)
                goto end;
        }
    }
    if ((ret = nxfilter_graph_segment_link(seg, 0, &inputs, &outputs)) < 0)
        goto end;
    while (inputs) {
        NXFilterInOut *cur = inputs;
        inputs = cur->next;
        cur->next = nullptr;
        NXFilterInOut *match = cur->name ? extract_by_name(&open_outputs, cur->name) : nullptr;
        if (match) {
            ret = nx_filter_link(match->filter_ctx, static_cast<unsigned>(match->pad_idx),
                                 cur->filter_ctx, static_cast<unsigned>(cur->pad_idx));
            free_node(match);
            free_node(cur);
            if (ret < 0)
                goto end;
            continue;
        }
        // Appending at the tail keeps the caller's own open pads ahead of the new ones.
        append_node(&open_inputs, cur);
    }
    while (outputs) {
        NXFilterInOut *cur = outputs;
        outputs = cur->next;
        cur->next = nullptr;
        NXFilterInOut *match = cur->name ? extract_by_name(&open_inputs, cur->name) : nullptr;
        if (match) {
            ret = nx_filter_link(cur->filter_ctx, static_cast<unsigned>(cur->pad_idx),
                                 match->filter_ctx, static_cast<unsigned>(match->pad_idx));
            free_node(match);
            free_node(cur);
            if (ret < 0)
                goto end;
            continue;
        }
        append_node(&open_outputs, cur);
    }
// Success passes through here too. The segment can go first because created holds its own copies
// of the pointers.
end:
    nx_filter_graph_segment_free(&seg);
    nx_filter_inout_free(&inputs);
    nx_filter_inout_free(&outputs);
    if (ret < 0) {
        nx_log(graph, NX_LOG_ERROR, "Error processing filtergraph: %s\n", nx_err2str(ret));
        free_created(created, &open_inputs, &open_outputs);
    }
    // The lists are written back after a failure as well: matched nodes have been freed by then,
    // so the head the caller passed in may no longer exist.
    if (open_inputs_ptr)
        *open_inputs_ptr = open_inputs;
    else
        nx_filter_inout_free(&open_inputs);
    if (open_outputs_ptr)
        *open_outputs_ptr = open_outputs;
    else
        nx_filter_inout_free(&open_outputs);
    return ret;
}

// Consumes both of the caller's lists whatever the outcome and hands no open pads back, unlike
// nx_filter_graph_parse_ptr. A named pad that finds no partner is left unlinked without an error.
int nx_filter_graph_parse(NXFilterGraph *graph, const char *filters, NXFilterInOut *open_inputs,
                          NXFilterInOut *open_outputs, void *log_ctx)
{
    NXFilterInOut *inputs = nullptr, *outputs = nullptr;
    std::vector<NXFilterContext *> created;
    int ret = parse2_internal(graph, filters, &inputs, &outputs, &created);
    if (ret < 0)
        goto fail;
    // Just the first unnamed input gets the default name; a second one stays unnamed and makes the
    // matching loop below fail with EINVAL. The outputs are handled the same way.
    for (NXFilterInOut *cur = inputs; cur; cur = cur->next)
        if (!cur->name) {
            if (!(cur->name = nx_strdup("in"))) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            break;
        }
    for (NXFilterInOut *cur = outputs; cur; cur = cur->next)
        if (!cur->name) {
            if (!(cur->name = nx_strdup("out"))) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            break;
        }
    for (NXFilterInOut *cur = inputs; cur; cur = cur->next) {
        if (!cur->name) {
            nx_log(log_ctx, NX_LOG_ERROR, "Not enough inputs specified for the \"%s\" filter.\n",
                   cur->filter_ctx->filter->name);
            ret = NXERROR(EINVAL);
            goto fail;
        }
        NXFilterInOut *match = extract_by_name(&open_outputs, cur->name);
        if (match) {
            ret = nx_filter_link(match->filter_ctx, static_cast<unsigned>(match->pad_idx),
                                 cur->filter_ctx, static_cast<unsigned>(cur->pad_idx));
            // The match has left open_outputs, so nothing else would free it; cur stays in inputs
            // and is freed with that list at the end.
            free_node(match);
            if (ret < 0)
                goto fail;
        }
    }
    for (NXFilterInOut *cur = outputs; cur; cur = cur->next) {
        if (!cur->name) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Invalid filterchain containing an unlabelled output pad: \"%s\"\n", filters);
            ret = NXERROR(EINVAL);
            goto fail;
        }
        NXFilterInOut *match = extract_by_name(&open_inputs, cur->name);
        if (match) {
            ret = nx_filter_link(cur->filter_ctx, static_cast<unsigned>(cur->pad_idx),
                                 match->filter_ctx, static_cast<unsigned>(match->pad_idx));
            free_node(match);
            if (ret < 0)
                goto fail;
        }
    }
fail:
    if (ret < 0)
        free_created(created, &open_inputs, &open_outputs);
    nx_filter_inout_free(&inputs);
    nx_filter_inout_free(&outputs);
    nx_filter_inout_free(&open_inputs);
    nx_filter_inout_free(&open_outputs);
    return ret;
}
