// Format lists for negotiation: making, sharing through slots, merging,
// checking and printing them, and giving one list to all links of a filter.
#include "libnxfilter/formats.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "libnxfilter/filter_internal.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

namespace {

// Makes lists of acceptable values and narrows them by merging. Each list records the address of
// every slot that points at it, so a merge can redirect all slots of the losing list to the
// survivor and then free the loser. A new list starts without slots; a kr_set_common function
// hands it to the empty slots of a filter, and kr_link_negotiation supplies the table of functions
// that test and merge the two sides of a link. As links share lists, narrowing one narrows it for
// each of its holders. Slots must be changed through the ref, unref and move functions, never by
// plain assignment.
constexpr unsigned kFlatSubsampled = KR_PIX_FMT_FLAG_FLAT_SUBSAMPLED;

// Releases the list without touching the slots in refs. Call it only when no slot points here any
// more, or after absorb has redirected them, else those slots would dangle.
void free_list(NXFilterFormats *f)
{
    nx_free(f->formats);
    nx_free(f->refs);
    nx_free(f);
}

// Each layout may own memory of its own, so the entries are released before the array that holds
// them.
void free_list(NXFilterChannelLayouts *f)
{
    for (int i = 0; i < f->nb_channel_layouts; i++)
        nx_channel_layout_uninit(&f->channel_layouts[i]);
    nx_free(f->channel_layouts);
    nx_free(f->refs);
    nx_free(f);
}

// Makes room in dst's reference array for src's slots.
template <typename T> bool grow_refs(T *dst, const T *src)
{
    // Merges call this before they change any values, so running out of memory leaves both lists
    // and their slots as they were. For example, 2 slots in dst and 3 in src ask for room for 5.
    const size_t n = static_cast<size_t>(dst->refcount) + src->refcount;
    // Asking for at least one element avoids a zero-sized request, whose null result could not be
    // told from a failure.
    auto ***refs = static_cast<T ***>(nx_realloc_array(dst->refs, n ? n : 1, sizeof(*dst->refs)));
    if (!refs)
        return false;
    dst->refs = refs;
    return true;
}

// Moves every slot of src to dst (room made by grow_refs) and frees src.
template <typename T> void absorb(T *dst, T *src)
{
    // The entries of refs are addresses of slots, so writing through one changes the pointer held
    // in some link or config. If dst has slot A and src has B and C, dst ends with three
    // references and A, B and C all point at it.
    for (unsigned i = 0; i < src->refcount; i++) {
        dst->refs[dst->refcount++] = src->refs[i];
        *src->refs[i] = dst;
    }
    // From here on a pointer to src kept outside a registered slot is dangling. Callers of a merge
    // must read the list again from their slot.
    free_list(src);
}

// Merges by keeping dst's values as they are and dropping those of src. That is right only when
// src accepts everything dst holds, which the callers establish first. Returns 1, or a negative
// error with both lists intact.
template <typename T> int merge_into(T *dst, T *src)
{
    if (!grow_refs(dst, src))
        return NXERROR(ENOMEM);
    absorb(dst, src);
    return 1;
}

// Points the slot at f and registers the slot's address. A null f counts as an allocation failure,
// so the result of a make function can be passed in unchecked. The slot must be empty beforehand,
// since its old content is overwritten without being released.
template <typename T> int ref_list(T *f, T **ref)
{
    if (!f)
        return NXERROR(ENOMEM);
    auto ***refs =
        static_cast<T ***>(nx_realloc_array(f->refs, f->refcount + 1, sizeof(*f->refs)));
    if (!refs) {
        // With no slot registered, nobody else can be expected to release the list, so it is freed
        // here. A list that already has slots stays alive for them.
        if (!f->refcount)
            free_list(f);
        return NXERROR(ENOMEM);
    }
    f->refs = refs;
    // The address of the slot is stored, not its value. The slot must stay at that address until
    // it is released or moved, or a later merge would write through a stale pointer.
    f->refs[f->refcount++] = ref;
    *ref = f;
    return 0;
}

// Empties the slot and frees the list when the last registered slot goes. A null address or an
// empty slot is accepted, so releasing twice does nothing the second time.
template <typename T> void unref_list(T **ref)
{
    if (!ref || !*ref)
        return;
    T *f = *ref;
    for (unsigned i = 0; i < f->refcount; i++) {
        if (f->refs[i] == ref) {
            // Closes the gap so that refs stays dense. With 3 references and a match at index 1,
            // one entry moves down.
            memmove(f->refs + i, f->refs + i + 1, (f->refcount - i - 1) * sizeof(*f->refs));
            f->refcount--;
            if (!f->refcount)
                free_list(f);
            *ref = nullptr;
            return;
        }
    }
    // Reached when the slot was never registered, as with a list under construction by
    // kr_formats_add_value. Such a list has no references and is freed; one with other holders is
    // kept for them.
    if (!f->refcount)
        free_list(f);
    *ref = nullptr;
}

// Swaps the recorded address in place, so the reference count does not change and nothing can
// fail. The new slot should be empty, because its content is overwritten without being released.
template <typename T> void move_ref(T **oldref, T **newref)
{
    T *f = *oldref;
    // Moving out of an empty slot is a caller's error and stops the program, unlike releasing one.
    nx_assert0(f);
    for (unsigned i = 0; i < f->refcount; i++) {
        if (f->refs[i] == oldref) {
            f->refs[i] = newref;
            *newref = f;
            *oldref = nullptr;
            return;
        }
    }
}

// Linear search, which makes an intersection cost the product of the two list lengths.
bool list_has(const NXFilterFormats *f, int v)
{
    for (unsigned i = 0; i < f->nb_formats; i++)
        if (f->formats[i] == v)
            return true;
    return false;
}

// Keeps in a the values also in b (steps shared by the value-list merges).
int intersect_into(NXFilterFormats *a, NXFilterFormats *b, bool check)
{
    // Zero means the lists have nothing in common, which is not an error; 1 means they merged or
    // could merge, and a negative value is a real failure.
    if (!a->nb_formats)
        return 0;
    if (check) {
        // A pure test can stop at the first shared value. It changes neither list.
        for (unsigned i = 0; i < a->nb_formats; i++)
            if (list_has(b, a->formats[i]))
                return 1;
        return 0;
    }
    // Reserved before any value is moved, so that after this point the merge cannot fail halfway.
    if (!grow_refs(a, b))
        return NXERROR(ENOMEM);
    // Compacts a in place and keeps a's order, whatever the order in b. For example, a = {3, 5, 7}
    // and b = {7, 3} leave {3, 7}.
    unsigned k = 0;
    for (unsigned i = 0; i < a->nb_formats; i++)
        if (list_has(b, a->formats[i]))
            a->formats[k++] = a->formats[i];
    // When nothing matched, nothing was written either, so a is still whole and the caller can go
    // on to insert a converter.
    if (!k)
        return 0;
    a->nb_formats = k;
    absorb(a, b);
    return 1;
}

// A common grey format between a YUV and an RGB list would drop chroma (and
// likewise alpha): such lists do not merge, so that a converter is used.
bool pixel_merge_loses(const NXFilterFormats *a, const NXFilterFormats *b)
{
    // The flags ending in 2 say that some pair across the lists has the property on both sides;
    // those ending in 1 say that a format present in both lists has it.
    bool alpha1 = false, chroma1 = false, alpha2 = false, chroma2 = false;
    for (unsigned i = 0; i < a->nb_formats; i++) {
        const NXPixFmtDescriptor *adesc = nx_pix_fmt_desc_get(a->formats[i]);
        if (!adesc)
            continue;
        for (unsigned j = 0; j < b->nb_formats; j++) {
            const NXPixFmtDescriptor *bdesc = nx_pix_fmt_desc_get(b->formats[j]);
            if (!bdesc)
                continue;
            // Looks at pairs of different formats too: this is what both sides could carry if a
            // converter stood between them.
            alpha2 |= (adesc->flags & bdesc->flags & NX_PIX_FMT_FLAG_ALPHA) != 0;
            // More than one component is taken as a sign of colour.
            chroma2 |= adesc->nb_components > 1 && bdesc->nb_components > 1;
            // Only an identical format survives a merge, so only these pairs show what a direct
            // link would carry.
            if (a->formats[i] == b->formats[j]) {
                alpha1 |= (adesc->flags & NX_PIX_FMT_FLAG_ALPHA) != 0;
                chroma1 |= adesc->nb_components > 1;
            }
        }
    }
    // Refuses when both sides could carry alpha or chroma but no shared format does. With {YUV,
    // grey} against {RGB, grey} the common format is grey alone: chroma2 is set and chroma1 is
    // not, so the lists do not merge.
    return (alpha2 && !alpha1) || (chroma2 && !chroma1);
}

// Shared body for pixel formats, sample formats and the plain integer lists. The loss test applies
// to pixel formats alone and runs in check mode as well, so that a test and a real merge give the
// same answer.
int formats_merge(NXFilterFormats *a, NXFilterFormats *b, bool check, bool pixels)
{
    // Both sides may already share one list. This must be caught first, because absorbing a list
    // into itself would free the one being kept.
    if (a == b)
        return 1;
    if (pixels && pixel_merge_loses(a, b))
        return 0;
    return intersect_into(a, b, check);
}

int rates_merge(NXFilterFormats *a, NXFilterFormats *b, bool check)
{
    if (a == b)
        return 1;
    // Emptiness is handled before intersect_into, which would read an empty list as no match.
    if (!a->nb_formats || !b->nb_formats) {
        if (check)
            return 1;
        // An empty list means any rate: the specific one survives.
        return a->nb_formats ? merge_into(a, b) : merge_into(b, a);
    }
    // Both lists are specific here, so the ordinary intersection applies: {44100, 48000} with
    // {48000} leaves {48000}.
    return intersect_into(a, b, check);
}

// Merges or tests two layout lists. Each may be explicit, a wildcard for known layouts, or a
// wildcard that takes bare channel counts too. Returns 1, 0 or a negative error as the other
// merges do.
int layouts_merge(NXFilterChannelLayouts *a, NXFilterChannelLayouts *b, bool check)
{
    if (a == b)
        return 1;
    // Generality as a number: 0 for an explicit list, 1 for all known layouts, 2 when bare counts
    // are accepted as well.
    int ga = a->all_layouts + a->all_counts;
    int gb = b->all_layouts + b->all_counts;
    // Swapping the local pointers halves the cases below. Either list may survive a merge, so the
    // order of the arguments carries no promise.
    if (ga < gb) {
        std::swap(a, b);
        std::swap(ga, gb);
    }
    // a is now the more general list.
    if (ga) {
        // The wildcard takes known layouts only, so explicit entries that state just a channel
        // count have to be removed from b.
        if (ga == 1 && !gb) {
            int known = 0;
            for (int i = 0; i < b->nb_channel_layouts; i++)
                if (!kr_channel_layout_is_generic(&b->channel_layouts[i]))
                    known++;
            if (check)
                return known > 0;
            // With nothing but bare counts in b no layout would be left, so the lists do not match
            // and b is not touched.
            if (!known)
                return 0;
            // Must come before the entries are reordered, so that a failure leaves b complete.
            if (!grow_refs(b, a))
                return NXERROR(ENOMEM);
            // Known entries are swapped towards the front instead of copied, so each layout keeps
            // a single owner. With {stereo, 3 channels, 5.1}, 5.1 changes places with the bare
            // count, k ends at 2 and index 2 is the one to release.
            int k = 0;
            for (int i = 0; i < b->nb_channel_layouts; i++) {
                if (kr_channel_layout_is_generic(&b->channel_layouts[i]))
                    continue;
                if (k != i)
                    std::swap(b->channel_layouts[k], b->channel_layouts[i]);
                k++;
            }
            for (int i = k; i < b->nb_channel_layouts; i++)
                nx_channel_layout_uninit(&b->channel_layouts[i]);
            b->nb_channel_layouts = k;
            // The explicit list survives and takes over the slots of the wildcard.
            absorb(b, a);
            return 1;
        }
        if (check)
            return 1;
        // Here a accepts everything in b, so b survives with its contents unchanged. This also
        // covers two wildcards: the narrower one is kept.
        return merge_into(b, a);
    }

    // Both explicit: build the intersection in a new array.
    const int na = a->nb_channel_layouts, nb = b->nb_channel_layouts;
    // Size of the result array; the add helper ignores entries beyond it, so the array cannot be
    // overrun.
    const int ret_max = na + nb;
    NXChannelLayout *ret = nullptr;
    if (!check) {
        ret = static_cast<NXChannelLayout *>(nx_calloc(ret_max ? ret_max : 1, sizeof(*ret)));
        if (!ret)
            return NXERROR(ENOMEM);
    }
    // Mark the entries paired by the exact pass, so that the later passes do not add them again.
    std::vector<bool> used_a(na), used_b(nb);
    int n = 0;
    int err = 0;
    // Returns true only in check mode, where one match settles the question and the caller returns
    // 1 at once. In merge mode it copies the layout and always returns false, so the loops run on.
    auto add = [&](const NXChannelLayout *l) -> bool {
        if (check)
            return true;
        if (n >= ret_max)
            return false;
        // The first copy error is kept and stops further copies. It is dealt with once, after the
        // passes.
        if (!err)
            err = nx_channel_layout_copy(&ret[n], l);
        if (!err)
            n++;
        return false;
    };
    // Builds a layout with a channel count and no positions, the form in which a bare count
    // appears in a list.
    auto generic_of = [](int channels) {
        NXChannelLayout g = {};
        g.order = NX_CHANNEL_ORDER_UNSPEC;
        g.nb_channels = channels;
        return g;
    };
    // First pass: exact matches between known layouts. They go into the result first and so
    // precede the looser matches.
    for (int i = 0; i < na; i++) {
        const NXChannelLayout *la = &a->channel_layouts[i];
        if (kr_channel_layout_is_generic(la))
            continue;
        for (int j = 0; j < nb; j++) {
            if (!used_b[j] && !nx_channel_layout_compare(la, &b->channel_layouts[j])) {
                if (add(la))
                    return 1;
                // Both sides are marked, so one entry of b cannot be paired with two entries of a.
                used_a[i] = used_b[j] = true;
                break;
            }
        }
    }
    // Second pass, run once in each direction: x supplies the known layouts and y the bare counts.
    for (int round = 0; round < 2; round++) {
        const NXFilterChannelLayouts *x = round ? b : a, *y = round ? a : b;
        const std::vector<bool> &ux = round ? used_b : used_a, &uy = round ? used_a : used_b;
        for (int i = 0; i < x->nb_channel_layouts; i++) {
            const NXChannelLayout *lx = &x->channel_layouts[i];
            // Skips layouts already matched, bare counts, which the last pass handles, and layouts
            // that fail validation.
            if (ux[i] || kr_channel_layout_is_generic(lx) || !nx_channel_layout_check(lx))
                continue;
            const NXChannelLayout g = generic_of(lx->nb_channels);
            // The known layout goes into the result, not the bare count, as it says more. For
            // example, 5.1 in x and 6 channels in y give 5.1.
            for (int j = 0; j < y->nb_channel_layouts; j++)
                if (!uy[j] && !nx_channel_layout_compare(&g, &y->channel_layouts[j]))
                    if (add(lx))
                        return 1;
        }
    }
    // Last pass: bare counts on both sides, such as 4 channels in each list, which stay bare
    // counts in the result.
    for (int i = 0; i < na; i++) {
        const NXChannelLayout *la = &a->channel_layouts[i];
        if (used_a[i] || !kr_channel_layout_is_generic(la))
            continue;
        for (int j = 0; j < nb; j++)
            if (!used_b[j] && !nx_channel_layout_compare(la, &b->channel_layouts[j]))
                if (add(la))
                    return 1;
    }
    // In check mode each match has already returned 1, so arriving here means that there was none.
    // No result array was allocated in that mode.
    if (check)
        return 0;
    // Releases the copied layouts and the array. Each exit below that does not hand the array over
    // must call it.
    auto drop_ret = [&]() {
        for (int i = 0; i < n; i++)
            nx_channel_layout_uninit(&ret[i]);
        nx_free(ret);
    };
    if (err) {
        drop_ret();
        return err;
    }
    if (!n) {
        drop_ret();
        return 0;
    }
    // The new values are the same whichever list is kept; keeping the one with more references
    // means fewer slots to redirect.
    NXFilterChannelLayouts *keep = a->refcount > b->refcount ? a : b;
    NXFilterChannelLayouts *lose = keep == a ? b : a;
    // The last step that can fail. Both lists still have their old contents at this point.
    if (!grow_refs(keep, lose)) {
        drop_ret();
        return NXERROR(ENOMEM);
    }
    // The old entries of the survivor are released before the new array takes their place; from
    // then on the list owns that array.
    for (int i = 0; i < keep->nb_channel_layouts; i++)
        nx_channel_layout_uninit(&keep->channel_layouts[i]);
    nx_free(keep->channel_layouts);
    keep->channel_layouts = ret;
    keep->nb_channel_layouts = n;
    absorb(keep, lose);
    return 1;
}

// Copies the values into a new list that has no references yet. The caller must register it in a
// slot or pass it to a function that does. Null means out of memory.
NXFilterFormats *make_from(const int *values, size_t n)
{
    auto *f = static_cast<NXFilterFormats *>(nx_mallocz(sizeof(NXFilterFormats)));
    if (!f)
        return nullptr;
    // With no values the array pointer stays null, and the result is an empty list, not a failure.
    if (n) {
        f->formats = static_cast<int *>(nx_malloc_array(n, sizeof(int)));
        if (!f->formats) {
            nx_free(f);
            return nullptr;
        }
        memcpy(f->formats, values, n * sizeof(int));
        f->nb_formats = static_cast<unsigned>(n);
    }
    return f;
}

// Copies up to the -1 terminator. A null input gives an empty list, not a null one, so that null
// from here always means out of memory.
template <typename T> NXFilterFormats *make_terminated(const T *fmts)
{
    std::vector<int> v;
    if (fmts)
        for (size_t i = 0; static_cast<int>(fmts[i]) != -1; i++)
            v.push_back(static_cast<int>(fmts[i]));
    return make_from(v.data(), v.size());
}

// Names the lists of type NXFilterFormats within a config, so that one routine can serve them all.
// Channel layouts have a different type and get separate functions.
enum class Slot { Formats, SampleRates, ColorSpaces, ColorRanges, AlphaModes };

// Returns the address of the field and not the list in it, because references are registered by
// slot address.
NXFilterFormats **slot_of(NXFilterFormatsConfig *cfg, Slot s)
{
    switch (s) {
    case Slot::Formats: return &cfg->formats;
    case Slot::SampleRates: return &cfg->samplerates;
    case Slot::ColorSpaces: return &cfg->color_spaces;
    case Slot::ColorRanges: return &cfg->color_ranges;
    case Slot::AlphaModes: return &cfg->alpha_modes;
    }
    return nullptr;
}

// The media type that a slot belongs to. Formats gives -1, which type_matches accepts for every
// link, because audio and video share that slot.
int media_type_of(Slot s)
{
    switch (s) {
    case Slot::SampleRates: return NXMEDIA_TYPE_AUDIO;
    case Slot::ColorSpaces:
    case Slot::ColorRanges:
    case Slot::AlphaModes: return NXMEDIA_TYPE_VIDEO;
    default: return -1;
    }
}

bool type_matches(int want, int type) { return want < 0 || want == type; }

// Frees the list when no slot took it, either because no link matched or because all matching
// slots were already filled. On an error the list is not looked at, since ref_list may have freed
// it by then.
int finish_common(NXFilterFormats *f, int ret)
{
    if (ret >= 0 && !f->refcount)
        free_list(f);
    return ret;
}
int finish_common(NXFilterChannelLayouts *f, int ret)
{
    if (ret >= 0 && !f->refcount)
        free_list(f);
    return ret;
}

// Gives one list to each empty slot of this kind around the filter, and takes over the list in
// every case. Since the slots share it, a later merge on one link narrows the choice on the
// others, which keeps the filter's links in agreement.
int set_common_links(NXFilterContext *ctx, NXFilterFormats *list, Slot s)
{
    if (!list)
        return NXERROR(ENOMEM);
    const int want = media_type_of(s);
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        NXFilterLink *l = ctx->inputs[i];
        // For an input the filter is the link's destination and so writes outcfg; for an output it
        // is the source and writes incfg.
        NXFilterFormats **slot = l ? slot_of(&l->outcfg, s) : nullptr;
        // A slot that is already filled is left alone. A filter can therefore set its special
        // cases first and then call the common functions for the rest.
        if (l && type_matches(want, l->type) && !*slot) {
            // After a failure the slots filled so far keep their reference. ref_list has freed the
            // list if it had none.
            const int ret = kr_formats_ref(list, slot);
            if (ret < 0)
                return ret;
        }
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        NXFilterLink *l = ctx->outputs[i];
        NXFilterFormats **slot = l ? slot_of(&l->incfg, s) : nullptr;
        if (l && type_matches(want, l->type) && !*slot) {
            const int ret = kr_formats_ref(list, slot);
            if (ret < 0)
                return ret;
        }
    }
    return finish_common(list, 0);
}

// Prefers the type of the link and falls back to the pad's own when nothing is connected, so lists
// can be gathered for a filter that has no links yet.
int pad_type(const NXFilterContext *ctx, bool output, unsigned i)
{
    const NXFilterLink *l = output ? ctx->outputs[i] : ctx->inputs[i];
    if (l)
        return l->type;
    return output ? ctx->output_pads[i].type : ctx->input_pads[i].type;
}

// Same rules as set_common_links, but it writes to configs supplied by the caller and leaves the
// context unchanged. cfg_in and cfg_out need one valid entry per input and per output, since the
// entries are used without a null test.
int set_common_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *list, Slot s)
{
    if (!list)
        return NXERROR(ENOMEM);
    const int want = media_type_of(s);
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        NXFilterFormats **slot = slot_of(cfg_in[i], s);
        if (type_matches(want, pad_type(ctx, false, i)) && !*slot) {
            const int ret = kr_formats_ref(list, slot);
            if (ret < 0)
                return ret;
        }
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        NXFilterFormats **slot = slot_of(cfg_out[i], s);
        if (type_matches(want, pad_type(ctx, true, i)) && !*slot) {
            const int ret = kr_formats_ref(list, slot);
            if (ret < 0)
                return ret;
        }
    }
    return finish_common(list, 0);
}

// Counterpart of set_common_links for channel layouts: only audio links are served, filled slots
// are kept, and a list that nobody took is freed.
int set_layouts_links(NXFilterContext *ctx, NXFilterChannelLayouts *list)
{
    if (!list)
        return NXERROR(ENOMEM);
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        NXFilterLink *l = ctx->inputs[i];
        if (l && l->type == NXMEDIA_TYPE_AUDIO && !l->outcfg.channel_layouts) {
            const int ret = kr_channel_layouts_ref(list, &l->outcfg.channel_layouts);
            if (ret < 0)
                return ret;
        }
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        NXFilterLink *l = ctx->outputs[i];
        if (l && l->type == NXMEDIA_TYPE_AUDIO && !l->incfg.channel_layouts) {
            const int ret = kr_channel_layouts_ref(list, &l->incfg.channel_layouts);
            if (ret < 0)
                return ret;
        }
    }
    return finish_common(list, 0);
}

// The variant of set_layouts_links for caller-supplied configs, with the media type taken from
// pad_type so that unlinked pads count too.
int set_layouts_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                    NXFilterFormatsConfig **cfg_out, NXFilterChannelLayouts *list)
{
    if (!list)
        return NXERROR(ENOMEM);
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        if (pad_type(ctx, false, i) == NXMEDIA_TYPE_AUDIO && !cfg_in[i]->channel_layouts) {
            const int ret = kr_channel_layouts_ref(list, &cfg_in[i]->channel_layouts);
            if (ret < 0)
                return ret;
        }
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        if (pad_type(ctx, true, i) == NXMEDIA_TYPE_AUDIO && !cfg_out[i]->channel_layouts) {
            const int ret = kr_channel_layouts_ref(list, &cfg_out[i]->channel_layouts);
            if (ret < 0)
                return ret;
        }
    }
    return finish_common(list, 0);
}

// Checks what a filter offered. A null list means no offer and passes; an empty one is an error
// unless empty_ok is set, which is the case for sample rates.
int check_list(void *log, const char *name, const NXFilterFormats *fmts, bool empty_ok)
{
    if (!fmts)
        return 0;
    if (!fmts->nb_formats) {
        if (empty_ok)
            return 0;
        nx_log(log, NX_LOG_ERROR, "Empty %s list\n", name);
        return NXERROR(EINVAL);
    }
    // Compares each value with those after it, so a repeated value is found once, whatever the
    // order.
    for (unsigned i = 0; i < fmts->nb_formats; i++)
        for (unsigned j = i + 1; j < fmts->nb_formats; j++)
            if (fmts->formats[i] == fmts->formats[j]) {
                nx_log(log, NX_LOG_ERROR, "Duplicated %s\n", name);
                return NXERROR(EINVAL);
            }
    return 0;
}

void print_names(NXBPrint *bp, const NXFilterFormats *fmts, const char *(*name)(int))
{
    for (unsigned i = 0; i < fmts->nb_formats; i++) {
        const char *n = name(fmts->formats[i]);
        // Separates names with single spaces. A value without a name prints as nothing but still
        // gets its separator.
        nx_bprintf(bp, "%s%s", i ? " " : "", n ? n : "");
    }
}

const char *pix_name(int v) { return nx_get_pix_fmt_name(v); }
// The cast is why this wrapper exists: print_names wants a function that takes a plain int.
const char *sample_name(int v) { return nx_get_sample_fmt_name(static_cast<NXSampleFormat>(v)); }

// Merger table adapters.
int m_pix(void *a, void *b)
{
    // Table rows work on void pointers, because their lists come in two types. The casts here must
    // fit the type of the slot that the row's offset selects; the compiler cannot check this.
    return kr_pixel_formats_merge(static_cast<NXFilterFormats *>(a), static_cast<NXFilterFormats *>(b));
}
int c_pix(const void *a, const void *b)
{
    return kr_pixel_formats_can_merge(static_cast<const NXFilterFormats *>(a),
                                      static_cast<const NXFilterFormats *>(b));
}
int m_smp(void *a, void *b)
{
    return kr_sample_formats_merge(static_cast<NXFilterFormats *>(a), static_cast<NXFilterFormats *>(b));
}
int c_smp(const void *a, const void *b)
{
    return kr_sample_formats_can_merge(static_cast<const NXFilterFormats *>(a),
                                       static_cast<const NXFilterFormats *>(b));
}
int m_rate(void *a, void *b)
{
    return kr_sample_rates_merge(static_cast<NXFilterFormats *>(a), static_cast<NXFilterFormats *>(b));
}
int c_rate(const void *a, const void *b)
{
    return kr_sample_rates_can_merge(static_cast<const NXFilterFormats *>(a),
                                     static_cast<const NXFilterFormats *>(b));
}
// Serves colour spaces, colour ranges and alpha modes alike; the rows for these differ in offset
// and printing.
int m_int(void *a, void *b)
{
    return kr_int_lists_merge(static_cast<NXFilterFormats *>(a), static_cast<NXFilterFormats *>(b));
}
int c_int(const void *a, const void *b)
{
    return kr_int_lists_can_merge(static_cast<const NXFilterFormats *>(a),
                                  static_cast<const NXFilterFormats *>(b));
}
int m_lay(void *a, void *b)
{
    return kr_channel_layouts_merge(static_cast<NXFilterChannelLayouts *>(a),
                                    static_cast<NXFilterChannelLayouts *>(b));
}
int c_lay(const void *a, const void *b)
{
    return kr_channel_layouts_can_merge(static_cast<const NXFilterChannelLayouts *>(a),
                                        static_cast<const NXFilterChannelLayouts *>(b));
}
void p_pix(NXBPrint *bp, const void *l) { kr_print_pixel_formats(bp, static_cast<const NXFilterFormats *>(l)); }
void p_smp(NXBPrint *bp, const void *l) { kr_print_sample_formats(bp, static_cast<const NXFilterFormats *>(l)); }
void p_rate(NXBPrint *bp, const void *l) { kr_print_sample_rates(bp, static_cast<const NXFilterFormats *>(l)); }
void p_csp(NXBPrint *bp, const void *l) { kr_print_color_spaces(bp, static_cast<const NXFilterFormats *>(l)); }
void p_rng(NXBPrint *bp, const void *l) { kr_print_color_ranges(bp, static_cast<const NXFilterFormats *>(l)); }
void p_alpha(NXBPrint *bp, const void *l) { kr_print_alpha_modes(bp, static_cast<const NXFilterFormats *>(l)); }
void p_lay(NXBPrint *bp, const void *l)
{
    kr_print_channel_layouts(bp, static_cast<const NXFilterChannelLayouts *>(l));
}

// Each row ties a slot to the functions for its list type, the filter that can convert the
// property, and the graph member that holds the options for that filter.
const NXFilterFormatsMerger kMergersAudio[] = {
    {"Channel layouts", offsetof(NXFilterFormatsConfig, channel_layouts), m_lay, c_lay, p_lay,
     "aresample", offsetof(NXFilterGraph, aresample_pxr_opts)},
    {"Sample rates", offsetof(NXFilterFormatsConfig, samplerates), m_rate, c_rate, p_rate,
     "aresample", offsetof(NXFilterGraph, aresample_pxr_opts)},
    {"Sample formats", offsetof(NXFilterFormatsConfig, formats), m_smp, c_smp, p_smp, "aresample",
     offsetof(NXFilterGraph, aresample_pxr_opts)},
};

// The first row uses the same slot as the sample format row for audio, but with the pixel merge
// and its loss test. The alpha row has option offset 0; that is where nx_class sits in the graph,
// so it does not refer to an option string.
const NXFilterFormatsMerger kMergersVideo[] = {
    {"Pixel formats", offsetof(NXFilterFormatsConfig, formats), m_pix, c_pix, p_pix, "scale",
     offsetof(NXFilterGraph, scale_pxs_opts)},
    {"Color spaces", offsetof(NXFilterFormatsConfig, color_spaces), m_int, c_int, p_csp, "scale",
     offsetof(NXFilterGraph, scale_pxs_opts)},
    {"Color ranges", offsetof(NXFilterFormatsConfig, color_ranges), m_int, c_int, p_rng, "scale",
     offsetof(NXFilterGraph, scale_pxs_opts)},
    {"Alpha modes", offsetof(NXFilterFormatsConfig, alpha_modes), m_int, c_int, p_alpha,
     "premultiply_dynamic", 0},
};

// The counts are taken from the arrays, so a row added to a table is picked up without further
// change.
const NXFilterNegotiation kNegotiateAudio = {NX_ARRAY_ELEMS(kMergersAudio), kMergersAudio};
const NXFilterNegotiation kNegotiateVideo = {NX_ARRAY_ELEMS(kMergersVideo), kMergersVideo};

} // namespace

// Selects the merger table by media type. Types other than audio and video give null, which
// callers have to handle.
const NXFilterNegotiation *kr_link_negotiation(const NXFilterLink *link)
{
    switch (link->type) {
    case NXMEDIA_TYPE_VIDEO: return &kNegotiateVideo;
    case NXMEDIA_TYPE_AUDIO: return &kNegotiateAudio;
    default: return nullptr;
    }
}

// Reads a list pointer by byte offset. It returns the content of the slot, not its address, so the
// result cannot be used to register or release a reference.
void *kr_formats_config_slot(NXFilterFormatsConfig *cfg, const NXFilterFormatsMerger *m)
{
    return *reinterpret_cast<void **>(reinterpret_cast<char *>(cfg) + m->offset);
}

NXFilterFormats *kr_formats_make_list(const int *fmts) { return make_terminated(fmts); }
NXFilterFormats *kr_formats_make_sample_format_list(const NXSampleFormat *fmts)
{
    return make_terminated(fmts);
}
NXFilterFormats *kr_formats_make_pixel_format_list(const NXPixelFormat *fmts)
{
    return make_terminated(fmts);
}
// Takes the value as it is, with no terminator rule, so unlike the list makers it would store even
// -1.
NXFilterFormats *kr_formats_make_single(int fmt) { return make_from(&fmt, 1); }

// Copies an array that ends with an entry of zero channels. Null input gives an empty list; a null
// result means that an allocation or a copy failed.
NXFilterChannelLayouts *kr_channel_layouts_make_list(const NXChannelLayout *layouts)
{
    auto *f = static_cast<NXFilterChannelLayouts *>(nx_mallocz(sizeof(NXFilterChannelLayouts)));
    if (!f)
        return nullptr;
    int n = 0;
    if (layouts)
        while (layouts[n].nb_channels)
            n++;
    if (n) {
        f->channel_layouts = static_cast<NXChannelLayout *>(nx_calloc(n, sizeof(NXChannelLayout)));
        if (!f->channel_layouts) {
            nx_free(f);
            return nullptr;
        }
        for (int i = 0; i < n; i++) {
            if (nx_channel_layout_copy(&f->channel_layouts[i], &layouts[i]) < 0) {
                // Sets the count to the entries copied so far, so that free_list releases exactly
                // those.
                f->nb_channel_layouts = i;
                free_list(f);
                return nullptr;
            }
        }
        f->nb_channel_layouts = n;
    }
    return f;
}

// Lists the pixel formats that have every flag in want and none in rej. Passing 0 for both selects
// all of them.
NXFilterFormats *kr_formats_by_pixdesc_flags(unsigned want, unsigned rej)
{
    auto matches = [&](int fmt, const NXPixFmtDescriptor *desc) {
        (void)fmt;
        unsigned flags = static_cast<unsigned>(desc->flags);
        // Adds a computed flag to the descriptor's own: set for formats that are neither hardware
        // nor planar yet have subsampled chroma. Callers can then ask for or reject these like any
        // other flag.
        if (!(desc->flags & (NX_PIX_FMT_FLAG_HWACCEL | NX_PIX_FMT_FLAG_PLANAR)) &&
            (desc->log2_chroma_w || desc->log2_chroma_h))
            flags |= kFlatSubsampled;
        // The mask keeps just the bits of interest, and the result must equal want. With want 0x10
        // and rej 0x08, flags 0x12 reduce to 0x10 and match, while 0x18 keeps the rejected bit and
        // fails.
        return (flags & (want | rej)) == want;
    };
    // Counts first so that the array can be allocated at its exact size. The scan relies on format
    // ids being contiguous from 0, since the first id without a descriptor ends it.
    unsigned count = 0;
    for (int fmt = 0;; fmt++) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
        if (!desc)
            break;
        count += matches(fmt, desc);
    }
    auto *f = static_cast<NXFilterFormats *>(nx_mallocz(sizeof(NXFilterFormats)));
    if (!f)
        return nullptr;
    if (count) {
        f->formats = static_cast<int *>(nx_malloc_array(count, sizeof(int)));
        if (!f->formats) {
            nx_free(f);
            return nullptr;
        }
    }
    unsigned filled = 0;
    for (int fmt = 0;; fmt++) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
        if (!desc)
            break;
        if (matches(fmt, desc)) {
            // Guards the array: the second scan must not find more formats than the first one
            // counted.
            nx_assert0(filled < count);
            f->formats[filled++] = fmt;
        }
    }
    f->nb_formats = filled;
    nx_assert0(f->nb_formats == count);
    return f;
}

// Gives every known format of the media type. Other types give null, which the kr_set_common
// functions report as out of memory.
NXFilterFormats *kr_formats_all_for_type(int type)
{
    if (type == NXMEDIA_TYPE_VIDEO)
        return kr_formats_by_pixdesc_flags(0, 0);
    if (type == NXMEDIA_TYPE_AUDIO) {
        std::vector<int> v;
        for (int fmt = 0; nx_get_sample_fmt_name(static_cast<NXSampleFormat>(fmt)); fmt++)
            v.push_back(fmt);
        return make_from(v.data(), v.size());
    }
    return nullptr;
}

// Walks the ids until one has no sample size, so it too relies on ids without gaps.
NXFilterFormats *kr_formats_planar_sample_formats(void)
{
    std::vector<int> v;
    for (int fmt = 0; nx_get_bytes_per_sample(static_cast<NXSampleFormat>(fmt)) > 0; fmt++)
        if (nx_sample_fmt_is_planar(static_cast<NXSampleFormat>(fmt)))
            v.push_back(fmt);
    return make_from(v.data(), v.size());
}

// The empty list is the wildcard for rates: rates_merge lets the other side's list survive against
// it.
NXFilterFormats *kr_formats_all_sample_rates(void) { return make_from(nullptr, 0); }

// Accepts known layouts but not bare channel counts: merging with an explicit list strips entries
// that give only a count.
NXFilterChannelLayouts *kr_channel_layouts_all(void)
{
    auto *f = static_cast<NXFilterChannelLayouts *>(nx_mallocz(sizeof(NXFilterChannelLayouts)));
    if (f)
        f->all_layouts = 1;
    return f;
}

// Sets both flags, because the checks treat all_counts without all_layouts as inconsistent. Use
// this for filters that do not care about channel positions.
NXFilterChannelLayouts *kr_channel_layouts_all_counts(void)
{
    NXFilterChannelLayouts *f = kr_channel_layouts_all();
    if (f)
        f->all_counts = 1;
    return f;
}

NXFilterFormats *kr_formats_all_color_spaces(void)
{
    // Unspecified is put first and then skipped in the loop to avoid a duplicate, which the checks
    // would reject. The reserved value is left out because kr_formats_check_color_spaces refuses
    // it.
    std::vector<int> v{NXCOL_SPC_UNSPECIFIED};
    for (int csp = 0; csp < NXCOL_SPC_NB; csp++)
        if (csp != NXCOL_SPC_UNSPECIFIED && csp != NXCOL_SPC_RESERVED)
            v.push_back(csp);
    return make_from(v.data(), v.size());
}

NXFilterFormats *kr_formats_all_color_ranges(void)
{
    static constexpr int kRanges[] = {0, 1, 2};
    return make_from(kRanges, 3);
}

NXFilterFormats *kr_formats_all_alpha_modes(void)
{
    static constexpr int kModes[] = {0, 1, 2};
    return make_from(kModes, 3);
}

// Appends one value and creates the list if the pointer is null, so a filter can start from null
// and call this in a loop. Duplicates are not looked for here; the check functions report them
// later.
int kr_formats_add_value(NXFilterFormats **avff, int fmt)
{
    if (!*avff) {
        *avff = static_cast<NXFilterFormats *>(nx_mallocz(sizeof(NXFilterFormats)));
        if (!*avff)
            return NXERROR(ENOMEM);
    }
    NXFilterFormats *f = *avff;
    int *fmts = static_cast<int *>(nx_realloc_array(f->formats, f->nb_formats + 1, sizeof(int)));
    if (!fmts) {
        // Failure gives up the caller's whole list and sets the pointer to null, so a caller can
        // return the error without cleaning up.
        kr_formats_unref(avff);
        return NXERROR(ENOMEM);
    }
    f->formats = fmts;
    f->formats[f->nb_formats++] = fmt;
    return 0;
}

// Appends a copy of the layout, creating the list on first use. The caller keeps its own layout.
int kr_channel_layouts_add(NXFilterChannelLayouts **l, const NXChannelLayout *channel_layout)
{
    if (!*l) {
        *l = static_cast<NXFilterChannelLayouts *>(nx_mallocz(sizeof(NXFilterChannelLayouts)));
        if (!*l)
            return NXERROR(ENOMEM);
    }
    NXFilterChannelLayouts *f = *l;
    auto *arr = static_cast<NXChannelLayout *>(
        nx_realloc_array(f->channel_layouts, f->nb_channel_layouts + 1, sizeof(NXChannelLayout)));
    if (!arr) {
        kr_channel_layouts_unref(l);
        return NXERROR(ENOMEM);
    }
    f->channel_layouts = arr;
    NXChannelLayout *dst = &arr[f->nb_channel_layouts];
    // Memory gained by growing the array is uninitialised, so the new entry is cleared to an empty
    // layout before the copy.
    memset(dst, 0, sizeof(*dst));
    const int ret = nx_channel_layout_copy(dst, channel_layout);
    // The count has not been raised yet, so the failed entry is not part of the list. Unlike the
    // allocation failure above, this leaves the list with the caller, who must still release it.
    if (ret < 0)
        return ret;
    f->nb_channel_layouts++;
    return 0;
}

int kr_formats_ref(NXFilterFormats *f, NXFilterFormats **ref) { return ref_list(f, ref); }
int kr_channel_layouts_ref(NXFilterChannelLayouts *f, NXFilterChannelLayouts **ref)
{
    return ref_list(f, ref);
}
void kr_formats_unref(NXFilterFormats **ref) { unref_list(ref); }
void kr_channel_layouts_unref(NXFilterChannelLayouts **ref) { unref_list(ref); }
// Needed when the struct holding a slot gives way to another: a plain copy would leave the old
// address registered in the list.
void kr_formats_move_ref(NXFilterFormats **oldref, NXFilterFormats **newref)
{
    move_ref(oldref, newref);
}
void kr_channel_layouts_move_ref(NXFilterChannelLayouts **oldref, NXFilterChannelLayouts **newref)
{
    move_ref(oldref, newref);
}

// Releases all six lists. Empty slots are fine, and each slot is null afterwards, so calling it
// again has no effect. A slot added to the config must be added here too.
void kr_formats_config_unref(NXFilterFormatsConfig *cfg)
{
    kr_formats_unref(&cfg->formats);
    kr_formats_unref(&cfg->samplerates);
    kr_channel_layouts_unref(&cfg->channel_layouts);
    kr_formats_unref(&cfg->color_spaces);
    kr_formats_unref(&cfg->color_ranges);
    kr_formats_unref(&cfg->alpha_modes);
}

// Searches a plain array ending in -1, not a list object. Null counts as empty, and -1 itself can
// never be found.
int kr_int_list_contains(int value, const int *list)
{
    if (!list)
        return 0;
    for (; *list != -1; list++)
        if (*list == value)
            return 1;
    return 0;
}

// On success one of the two lists has been freed and the registered slots point at the other, so
// the arguments must not be used afterwards. A result of 0 leaves both as they were.
int kr_pixel_formats_merge(NXFilterFormats *a, NXFilterFormats *b)
{
    return formats_merge(a, b, false, true);
}
// Casting const away is sound here because check mode returns before anything is written.
int kr_pixel_formats_can_merge(const NXFilterFormats *a, const NXFilterFormats *b)
{
    return formats_merge(const_cast<NXFilterFormats *>(a), const_cast<NXFilterFormats *>(b), true,
                         true);
}
int kr_sample_formats_merge(NXFilterFormats *a, NXFilterFormats *b)
{
    return formats_merge(a, b, false, false);
}
int kr_sample_formats_can_merge(const NXFilterFormats *a, const NXFilterFormats *b)
{
    return formats_merge(const_cast<NXFilterFormats *>(a), const_cast<NXFilterFormats *>(b), true,
                         false);
}
// Unlike the other value lists, an empty list matches everything here instead of nothing.
int kr_sample_rates_merge(NXFilterFormats *a, NXFilterFormats *b) { return rates_merge(a, b, false); }
int kr_sample_rates_can_merge(const NXFilterFormats *a, const NXFilterFormats *b)
{
    return rates_merge(const_cast<NXFilterFormats *>(a), const_cast<NXFilterFormats *>(b), true);
}
int kr_int_lists_merge(NXFilterFormats *a, NXFilterFormats *b)
{
    return formats_merge(a, b, false, false);
}
int kr_int_lists_can_merge(const NXFilterFormats *a, const NXFilterFormats *b)
{
    return formats_merge(const_cast<NXFilterFormats *>(a), const_cast<NXFilterFormats *>(b), true,
                         false);
}
// Either argument may be the survivor, since the list with more references or the less general one
// is kept. Read the result from a slot.
int kr_channel_layouts_merge(NXFilterChannelLayouts *a, NXFilterChannelLayouts *b)
{
    return layouts_merge(a, b, false);
}
int kr_channel_layouts_can_merge(const NXFilterChannelLayouts *a, const NXFilterChannelLayouts *b)
{
    return layouts_merge(const_cast<NXFilterChannelLayouts *>(a),
                         const_cast<NXFilterChannelLayouts *>(b), true);
}

// Takes over the list even when it fails. Its media type is not checked: the list goes to every
// linked pad with an empty formats slot, audio and video alike.
int kr_set_common_formats(NXFilterContext *ctx, NXFilterFormats *formats)
{
    return set_common_links(ctx, formats, Slot::Formats);
}
// Make functions return null when out of memory, and the setter turns that into an error, so
// nothing needs testing in between. The other from_list functions work the same way.
int kr_set_common_formats_from_list(NXFilterContext *ctx, const int *fmts)
{
    return kr_set_common_formats(ctx, kr_formats_make_list(fmts));
}
int kr_set_common_sample_formats_from_list(NXFilterContext *ctx, const NXSampleFormat *fmts)
{
    return kr_set_common_formats(ctx, kr_formats_make_sample_format_list(fmts));
}
int kr_set_common_pixel_formats_from_list(NXFilterContext *ctx, const NXPixelFormat *fmts)
{
    return kr_set_common_formats(ctx, kr_formats_make_pixel_format_list(fmts));
}
int kr_set_common_sample_rates(NXFilterContext *ctx, NXFilterFormats *samplerates)
{
    return set_common_links(ctx, samplerates, Slot::SampleRates);
}
int kr_set_common_sample_rates_from_list(NXFilterContext *ctx, const int *samplerates)
{
    return kr_set_common_sample_rates(ctx, kr_formats_make_list(samplerates));
}
// Passes the empty list, so the rate stays open until a neighbouring filter narrows it. Inputs and
// outputs share the list and therefore end up with the same rate.
int kr_set_common_all_sample_rates(NXFilterContext *ctx)
{
    return kr_set_common_sample_rates(ctx, kr_formats_all_sample_rates());
}
int kr_set_common_channel_layouts(NXFilterContext *ctx, NXFilterChannelLayouts *layouts)
{
    return set_layouts_links(ctx, layouts);
}
int kr_set_common_channel_layouts_from_list(NXFilterContext *ctx, const NXChannelLayout *layouts)
{
    return set_layouts_links(ctx, kr_channel_layouts_make_list(layouts));
}
// Offers known layouts and bare channel counts alike, the widest offer for layouts.
int kr_set_common_all_channel_counts(NXFilterContext *ctx)
{
    return set_layouts_links(ctx, kr_channel_layouts_all_counts());
}
int kr_set_common_color_spaces(NXFilterContext *ctx, NXFilterFormats *color_spaces)
{
    return set_common_links(ctx, color_spaces, Slot::ColorSpaces);
}
int kr_set_common_color_spaces_from_list(NXFilterContext *ctx, const int *color_spaces)
{
    return kr_set_common_color_spaces(ctx, kr_formats_make_list(color_spaces));
}
// The shared list makes inputs and outputs agree on one colour space, which suits a filter that
// passes it through unchanged.
int kr_set_common_all_color_spaces(NXFilterContext *ctx)
{
    return kr_set_common_color_spaces(ctx, kr_formats_all_color_spaces());
}
int kr_set_common_color_ranges(NXFilterContext *ctx, NXFilterFormats *color_ranges)
{
    return set_common_links(ctx, color_ranges, Slot::ColorRanges);
}
int kr_set_common_color_ranges_from_list(NXFilterContext *ctx, const int *color_ranges)
{
    return kr_set_common_color_ranges(ctx, kr_formats_make_list(color_ranges));
}
int kr_set_common_all_color_ranges(NXFilterContext *ctx)
{
    return kr_set_common_color_ranges(ctx, kr_formats_all_color_ranges());
}
int kr_set_common_alpha_modes(NXFilterContext *ctx, NXFilterFormats *alpha_modes)
{
    return set_common_links(ctx, alpha_modes, Slot::AlphaModes);
}
int kr_set_common_alpha_modes_from_list(NXFilterContext *ctx, const int *alpha_modes)
{
    return kr_set_common_alpha_modes(ctx, kr_formats_make_list(alpha_modes));
}
int kr_set_common_all_alpha_modes(NXFilterContext *ctx)
{
    return kr_set_common_alpha_modes(ctx, kr_formats_all_alpha_modes());
}

// First of the _cfg family, which mirrors the functions above but fills caller-supplied configs in
// place of link slots. Ownership is the same: the list is consumed in every case.
int kr_set_common_formats_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                              NXFilterFormatsConfig **cfg_out, NXFilterFormats *formats)
{
    return set_common_cfg(ctx, cfg_in, cfg_out, formats, Slot::Formats);
}
int kr_set_common_formats_from_list_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                        NXFilterFormatsConfig **cfg_out, const int *fmts)
{
    return kr_set_common_formats_cfg(ctx, cfg_in, cfg_out, kr_formats_make_list(fmts));
}
int kr_set_common_sample_formats_from_list_cfg(const NXFilterContext *ctx,
                                               NXFilterFormatsConfig **cfg_in,
                                               NXFilterFormatsConfig **cfg_out,
                                               const NXSampleFormat *fmts)
{
    return kr_set_common_formats_cfg(ctx, cfg_in, cfg_out, kr_formats_make_sample_format_list(fmts));
}
int kr_set_common_pixel_formats_from_list_cfg(const NXFilterContext *ctx,
                                              NXFilterFormatsConfig **cfg_in,
                                              NXFilterFormatsConfig **cfg_out,
                                              const NXPixelFormat *fmts)
{
    return kr_set_common_formats_cfg(ctx, cfg_in, cfg_out, kr_formats_make_pixel_format_list(fmts));
}
int kr_set_common_sample_rates_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *samplerates)
{
    return set_common_cfg(ctx, cfg_in, cfg_out, samplerates, Slot::SampleRates);
}
int kr_set_common_sample_rates_from_list_cfg(const NXFilterContext *ctx,
                                             NXFilterFormatsConfig **cfg_in,
                                             NXFilterFormatsConfig **cfg_out,
                                             const int *samplerates)
{
    return kr_set_common_sample_rates_cfg(ctx, cfg_in, cfg_out, kr_formats_make_list(samplerates));
}
// As on links, the empty list stands for any rate, and only audio pads receive it.
int kr_set_common_all_sample_rates_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                       NXFilterFormatsConfig **cfg_out)
{
    return kr_set_common_sample_rates_cfg(ctx, cfg_in, cfg_out, kr_formats_all_sample_rates());
}
int kr_set_common_channel_layouts_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                      NXFilterFormatsConfig **cfg_out,
                                      NXFilterChannelLayouts *layouts)
{
    return set_layouts_cfg(ctx, cfg_in, cfg_out, layouts);
}
int kr_set_common_channel_layouts_from_list_cfg(const NXFilterContext *ctx,
                                                NXFilterFormatsConfig **cfg_in,
                                                NXFilterFormatsConfig **cfg_out,
                                                const NXChannelLayout *layouts)
{
    return set_layouts_cfg(ctx, cfg_in, cfg_out, kr_channel_layouts_make_list(layouts));
}
// Reaches audio pads without a layout list; the wildcard is freed again if there is none.
int kr_set_common_all_channel_counts_cfg(const NXFilterContext *ctx,
                                         NXFilterFormatsConfig **cfg_in,
                                         NXFilterFormatsConfig **cfg_out)
{
    return set_layouts_cfg(ctx, cfg_in, cfg_out, kr_channel_layouts_all_counts());
}
int kr_set_common_color_spaces_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *color_spaces)
{
    return set_common_cfg(ctx, cfg_in, cfg_out, color_spaces, Slot::ColorSpaces);
}
int kr_set_common_color_spaces_from_list_cfg(const NXFilterContext *ctx,
                                             NXFilterFormatsConfig **cfg_in,
                                             NXFilterFormatsConfig **cfg_out,
                                             const int *color_spaces)
{
    return kr_set_common_color_spaces_cfg(ctx, cfg_in, cfg_out, kr_formats_make_list(color_spaces));
}
int kr_set_common_all_color_spaces_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                       NXFilterFormatsConfig **cfg_out)
{
    return kr_set_common_color_spaces_cfg(ctx, cfg_in, cfg_out, kr_formats_all_color_spaces());
}
int kr_set_common_color_ranges_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *color_ranges)
{
    return set_common_cfg(ctx, cfg_in, cfg_out, color_ranges, Slot::ColorRanges);
}
int kr_set_common_color_ranges_from_list_cfg(const NXFilterContext *ctx,
                                             NXFilterFormatsConfig **cfg_in,
                                             NXFilterFormatsConfig **cfg_out,
                                             const int *color_ranges)
{
    return kr_set_common_color_ranges_cfg(ctx, cfg_in, cfg_out, kr_formats_make_list(color_ranges));
}
int kr_set_common_all_color_ranges_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                       NXFilterFormatsConfig **cfg_out)
{
    return kr_set_common_color_ranges_cfg(ctx, cfg_in, cfg_out, kr_formats_all_color_ranges());
}
int kr_set_common_alpha_modes_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                  NXFilterFormatsConfig **cfg_out, NXFilterFormats *alpha_modes)
{
    return set_common_cfg(ctx, cfg_in, cfg_out, alpha_modes, Slot::AlphaModes);
}
int kr_set_common_alpha_modes_from_list_cfg(const NXFilterContext *ctx,
                                            NXFilterFormatsConfig **cfg_in,
                                            NXFilterFormatsConfig **cfg_out,
                                            const int *alpha_modes)
{
    return kr_set_common_alpha_modes_cfg(ctx, cfg_in, cfg_out, kr_formats_make_list(alpha_modes));
}
int kr_set_common_all_alpha_modes_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                      NXFilterFormatsConfig **cfg_out)
{
    return kr_set_common_alpha_modes_cfg(ctx, cfg_in, cfg_out, kr_formats_all_alpha_modes());
}

// Fills in formats from the descriptor and then offers everything for the remaining properties.
// Slots that the filter has set itself are kept, so this can run after a filter's own settings. An
// error leaves the slots filled so far for the caller to release.
int kr_default_query_formats(NXFilterContext *ctx)
{
    const NXFilterDescriptor *f = ctx->filter;
    NXFilterFormats *formats;
    int type;
    // Both stay false when the descriptor does not fix the media type; then the video and the
    // audio properties are both set below.
    bool video_kind = false, audio_kind = false;
    switch (f->formats_kind) {
    case KR_FILTER_FORMATS_PIXFMT_LIST:
        type = NXMEDIA_TYPE_VIDEO;
        video_kind = true;
        formats = kr_formats_make_list(f->formats.pixels_list);
        break;
    case KR_FILTER_FORMATS_SAMPLEFMT_LIST:
        type = NXMEDIA_TYPE_AUDIO;
        audio_kind = true;
        formats = kr_formats_make_list(f->formats.samples_list);
        break;
    case KR_FILTER_FORMATS_SINGLE_PIXFMT:
        type = NXMEDIA_TYPE_VIDEO;
        video_kind = true;
        formats = kr_formats_make_single(f->formats.pix_fmt);
        break;
    case KR_FILTER_FORMATS_SINGLE_SAMPLEFMT:
        type = NXMEDIA_TYPE_AUDIO;
        audio_kind = true;
        formats = kr_formats_make_single(f->formats.sample_fmt);
        break;
    default:
        // Takes the type from the first input, or else the first output, or else assumes video.
        // The tests for null matter because a pad may not be linked yet.
        type = ctx->nb_inputs && ctx->inputs[0]     ? ctx->inputs[0]->type
               : ctx->nb_outputs && ctx->outputs[0] ? ctx->outputs[0]->type
                                                    : NXMEDIA_TYPE_VIDEO;
        formats = kr_formats_all_for_type(type);
        break;
    }
    int ret = kr_set_common_formats(ctx, formats);
    if (ret < 0)
        return ret;
    // Written as a negative so that an undecided type gets these too. Offering them to an audio
    // link does no harm, because set_common_links skips links of the wrong type.
    if (!audio_kind) {
        if ((ret = kr_set_common_all_color_spaces(ctx)) < 0 ||
            (ret = kr_set_common_all_color_ranges(ctx)) < 0 ||
            (ret = kr_set_common_all_alpha_modes(ctx)) < 0)
            return ret;
    }
    if (!video_kind) {
        // Bare channel counts are included, so that a filter without wishes of its own does not
        // force a channel order on its neighbours.
        if ((ret = kr_set_common_all_channel_counts(ctx)) < 0 ||
            (ret = kr_set_common_all_sample_rates(ctx)) < 0)
            return ret;
    }
    (void)type;
    return 0;
}

int kr_formats_check_pixel_formats(void *log, const NXFilterFormats *fmts)
{
    return check_list(log, "pixel format", fmts, false);
}
int kr_formats_check_sample_formats(void *log, const NXFilterFormats *fmts)
{
    return check_list(log, "sample format", fmts, false);
}
int kr_formats_check_sample_rates(void *log, const NXFilterFormats *fmts)
{
    // The one check that lets an empty list pass, since for rates it stands for any value.
    return check_list(log, "sample rate", fmts, true);
}
int kr_formats_check_color_spaces(void *log, const NXFilterFormats *fmts)
{
    // The reserved value is refused before the general checks, so it gets a message of its own.
    if (fmts)
        for (unsigned i = 0; i < fmts->nb_formats; i++)
            if (fmts->formats[i] == NXCOL_SPC_RESERVED) {
                nx_log(log, NX_LOG_ERROR, "Invalid color space\n");
                return NXERROR(EINVAL);
            }
    return check_list(log, "color space", fmts, false);
}
int kr_formats_check_color_ranges(void *log, const NXFilterFormats *fmts)
{
    return check_list(log, "color range", fmts, false);
}
int kr_formats_check_alpha_modes(void *log, const NXFilterFormats *fmts)
{
    return check_list(log, "alpha mode", fmts, false);
}

// Checks that a list is consistent and free of entries that overlap. A null list passes, as it
// means no offer.
int kr_formats_check_channel_layouts(void *log, const NXFilterChannelLayouts *layouts)
{
    if (!layouts)
        return 0;
    if (layouts->all_counts && !layouts->all_layouts) {
        nx_log(log, NX_LOG_ERROR, "Inconsistent generic list\n");
        return NXERROR(EINVAL);
    }
    // For layouts a wildcard is marked by its flags, so an empty list without them offers nothing
    // and is an error.
    if (!layouts->all_layouts && !layouts->nb_channel_layouts) {
        nx_log(log, NX_LOG_ERROR, "Empty channel layout list\n");
        return NXERROR(EINVAL);
    }
    for (int i = 0; i < layouts->nb_channel_layouts; i++) {
        const NXChannelLayout *a = &layouts->channel_layouts[i];
        for (int j = i + 1; j < layouts->nb_channel_layouts; j++) {
            const NXChannelLayout *b = &layouts->channel_layouts[j];
            // A bare count already covers each known layout with that many channels, so 6 channels
            // next to 5.1 is refused. Entries with different counts never clash.
            const bool redundant =
                a->nb_channels == b->nb_channels &&
                ((kr_channel_layout_is_generic(a) && b->order != NX_CHANNEL_ORDER_UNSPEC) ||
                 (kr_channel_layout_is_generic(b) && a->order != NX_CHANNEL_ORDER_UNSPEC));
            if (!nx_channel_layout_compare(a, b) || redundant) {
                nx_log(log, NX_LOG_ERROR, "Duplicated or redundant channel layout\n");
                return NXERROR(EINVAL);
            }
        }
    }
    return 0;
}

void kr_print_pixel_formats(NXBPrint *bp, const NXFilterFormats *fmts)
{
    print_names(bp, fmts, pix_name);
}
void kr_print_sample_formats(NXBPrint *bp, const NXFilterFormats *fmts)
{
    print_names(bp, fmts, sample_name);
}
// Rates are printed as numbers. The wildcard list is empty and so prints nothing.
void kr_print_sample_rates(NXBPrint *bp, const NXFilterFormats *fmts)
{
    for (unsigned i = 0; i < fmts->nb_formats; i++)
        nx_bprintf(bp, "%s%d", i ? " " : "", fmts->formats[i]);
}
void kr_print_color_spaces(NXBPrint *bp, const NXFilterFormats *fmts)
{
    print_names(bp, fmts, nx_color_space_name);
}
void kr_print_color_ranges(NXBPrint *bp, const NXFilterFormats *fmts)
{
    print_names(bp, fmts, nx_color_range_name);
}
void kr_print_alpha_modes(NXBPrint *bp, const NXFilterFormats *fmts)
{
    print_names(bp, fmts, nx_alpha_mode_name);
}
// Prints the explicit entries only; a wildcard list without entries gives no output.
void kr_print_channel_layouts(NXBPrint *bp, const NXFilterChannelLayouts *layouts)
{
    for (int i = 0; i < layouts->nb_channel_layouts; i++) {
        if (i)
            nx_bprintf(bp, " ");
        nx_channel_layout_describe_bprint(&layouts->channel_layouts[i], bp);
    }
}

int kr_parse_sample_rate(int *ret, const char *arg, void *log_ctx)
{
    char *tail;
    const double srate = nx_strtod(arg, &tail);
    // Rejects trailing characters, values outside 1 to 2147483647 and fractions, so 44100.5 fails.
    // The range test is negated as a whole so that NaN fails as well, and its upper limit makes
    // the cast to int below valid.
    if (*tail || !(srate >= 1 && srate <= 2147483647.0) || std::floor(srate) != srate) {
        nx_log(log_ctx, NX_LOG_ERROR, "Invalid sample rate '%s'\n", arg);
        return NXERROR(EINVAL);
    }
    *ret = static_cast<int>(srate);
    return 0;
}

// Parses into a local layout first, so ret keeps its old value on every failure. ret must be
// initialised on entry, because its old content is released.
int kr_parse_channel_layout(NXChannelLayout *ret, int *nret, const char *arg, void *log_ctx)
{
    NXChannelLayout chlayout = {};
    if (nx_channel_layout_from_string(&chlayout, arg) < 0) {
        nx_log(log_ctx, NX_LOG_ERROR, "Invalid channel layout '%s'\n", arg);
        return NXERROR(EINVAL);
    }
    // A text that gives just a channel count is accepted only from callers that pass nret, which
    // shows that they can work with a bare count.
    if (chlayout.order == NX_CHANNEL_ORDER_UNSPEC && !nret) {
        nx_log(log_ctx, NX_LOG_ERROR, "Unknown channel layout '%s' is not supported.\n", arg);
        nx_channel_layout_uninit(&chlayout);
        return NXERROR(EINVAL);
    }
    // The old layout is released, then the struct is assigned. Ownership of what it holds passes
    // to ret, so the local copy must not be released.
    nx_channel_layout_uninit(ret);
    *ret = chlayout;
    if (nret)
        *nret = chlayout.nb_channels;
    return 0;
}
