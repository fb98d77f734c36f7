// Shared format lists for negotiation: lists of values and of channel
// layouts referenced from link slots, their merging, checks and printing,
// the operations that give one list to every link of a filter, and the
// per-media-type tables of mergers with their conversion filters.
#pragma once

#include <cstddef>

#include "libnxfilter/filters.h"
#include "libnxutil/bprint.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/samplefmt.h"

// A list of int values that several link slots can hold at once. The list counts its holders and
// remembers where each one keeps its pointer, so code that has only the list can still reach every
// slot that uses it. Shared lists must not be freed directly: a slot gives up its hold through
// kr_formats_unref.
struct NXFilterFormats {
    // The length is kept here, unlike the raw arrays given to the make functions, which come
    // without a length and must mark their own end.
    unsigned nb_formats;
    // Pixel formats, sample formats, sample rates, color spaces, color ranges and alpha modes are
    // all stored as plain int. Nothing in the list records which kind it holds, so the caller must
    // pick the matching merge, check and print function: the same number means one thing in a rate
    // list and another in a pixel format list.
    int *formats;
    // A new list starts at 0 and belongs to whoever made it until the first kr_formats_ref. Being
    // unsigned, the count would wrap to a huge value if it were lowered below 0.
    unsigned refcount;
    // Array of slot addresses, not of list pointers: each entry points to the NXFilterFormats *
    // variable of one holder. Through it a merge can redirect the holders of one list to another.
    // A slot that is moved or copied in memory leaves a stale address here, which is why
    // kr_formats_move_ref exists.
    NXFilterFormats ***refs;
};

// The counterpart of NXFilterFormats for channel layouts, needed because its elements are
// structures and because it can also stand for open-ended sets through two flags. It is a distinct
// type, so the int list functions cannot take it.
struct NXFilterChannelLayouts {
    NXChannelLayout *channel_layouts;
    // Signed, while nb_formats is unsigned; watch for this when loop code is copied from one list
    // type to the other.
    int nb_channel_layouts;
    // Code that reads a list must test these flags as well as the array, since a set flag accepts
    // layouts that the array does not name.
    char all_layouts; // every known layout
    char all_counts;  // and every bare channel count
    unsigned refcount;
    NXFilterChannelLayouts ***refs;
};

// The generic layout of a channel count: any layout with that many channels.
inline bool kr_channel_layout_is_generic(const NXChannelLayout *l)
{
    // Both tests are needed. An unspecified order with 6 channels gives true and stands for any
    // 6-channel layout; an unspecified order with 0 channels gives false, because it names no
    // count to match; 6 channels in a specified order give false, because that is one concrete
    // layout. The pointer is read at once, so it must not be null.
    return l->order == NX_CHANNEL_ORDER_UNSPEC && l->nb_channels != 0;
}

// One row of a negotiation table, describing how a single property of a link is agreed. Code that
// walks the rows needs no knowledge of the property: it finds the two lists by offset and passes
// them to the row's functions.
struct NXFilterFormatsMerger {
    const char *name;
    // A byte offset, so it has to be taken with offsetof on the exact member;
    // kr_formats_config_slot uses it to find the list in either side's configuration.
    size_t offset; // of the slot in NXFilterFormatsConfig
    // Takes void * so that one table can serve both list types. The typed merge functions below
    // have a different function type, and calling them through a cast pointer is undefined
    // behaviour, so a row needs a small wrapper that converts the arguments. The result has three
    // outcomes: test for a negative value first, since -12 is also nonzero and would pass a plain
    // truth test as a success.
    int (*merge)(void *a, void *b);
    // The const parameters make this the question to ask before committing: it tells whether a
    // merge would succeed while leaving both lists as they are.
    int (*can_merge)(const void *a, const void *b);
    void (*print_list)(NXBPrint *bp, const void *list);
    const char *conversion_filter;
    // Using 0 for none works only while the option text is not the first member of NXFilterGraph,
    // because a first member has offset 0 and would be read as having no options.
    size_t conversion_opts_offset; // of the option text in NXFilterGraph, 0 for none
};

// A table of mergers together with its length, as the array has no end marker. The count must
// follow any row added or removed.
struct NXFilterNegotiation {
    size_t nb_mergers;
    const NXFilterFormatsMerger *mergers;
};

// Gives the table that fits the link. Each of its rows is then applied to the two sides of that
// link, by asking kr_formats_config_slot for the list on each side.
const NXFilterNegotiation *kr_link_negotiation(const NXFilterLink *link);
// The list held by a merger's slot of one side of a link.
void *kr_formats_config_slot(NXFilterFormatsConfig *cfg, const NXFilterFormatsMerger *m);

// Making lists (reference count 0; none when memory runs out).
NXFilterFormats *kr_formats_make_list(const int *fmts);
// Same result type as kr_formats_make_list. A separate function is needed because a pointer to an
// enumeration array does not convert to const int * in C++.
NXFilterFormats *kr_formats_make_sample_format_list(const NXSampleFormat *fmts);
NXFilterFormats *kr_formats_make_pixel_format_list(const NXPixelFormat *fmts);
// Takes the value itself, so no terminated array has to be built for a list of one.
NXFilterFormats *kr_formats_make_single(int fmt);
NXFilterChannelLayouts *kr_channel_layouts_make_list(const NXChannelLayout *layouts);
// Pseudo descriptor flag of packed formats with subsampled chroma, for the
// flag masks of kr_formats_by_pixdesc_flags.
#define KR_PIX_FMT_FLAG_FLAT_SUBSAMPLED (1u << 24)
// Both masks share their bits with KR_PIX_FMT_FLAG_FLAT_SUBSAMPLED, which is bit 24 (0x1000000). A
// real descriptor flag on that bit could not be told apart from it.
NXFilterFormats *kr_formats_by_pixdesc_flags(unsigned want, unsigned rej);
NXFilterFormats *kr_formats_all_for_type(int type);
NXFilterFormats *kr_formats_planar_sample_formats(void);
NXFilterFormats *kr_formats_all_sample_rates(void);
NXFilterChannelLayouts *kr_channel_layouts_all(void);
// Wider than kr_channel_layouts_all: bare channel counts are accepted too, so a filter using it
// must cope with audio whose layout is unknown.
NXFilterChannelLayouts *kr_channel_layouts_all_counts(void);
NXFilterFormats *kr_formats_all_color_spaces(void);
NXFilterFormats *kr_formats_all_color_ranges(void);
NXFilterFormats *kr_formats_all_alpha_modes(void);

// Growing and sharing.
int kr_formats_add_value(NXFilterFormats **avff, int fmt);
// Takes the address of the caller's pointer so that the pointer itself can be changed; do not go
// on using an earlier copy of it after the call.
int kr_channel_layouts_add(NXFilterChannelLayouts **l, const NXChannelLayout *channel_layout);
// The address of the slot is what gets recorded, so the slot must stay valid and in place until it
// is passed to kr_formats_unref or kr_formats_move_ref.
int kr_formats_ref(NXFilterFormats *f, NXFilterFormats **ref);
int kr_channel_layouts_ref(NXFilterChannelLayouts *f, NXFilterChannelLayouts **ref);
// Pass the same slot that was registered. The address of a local copy of the pointer would not
// match any entry in refs.
void kr_formats_unref(NXFilterFormats **ref);
void kr_channel_layouts_unref(NXFilterChannelLayouts **ref);
// Releases all six slots of one side of a link.
void kr_formats_config_unref(NXFilterFormatsConfig *cfg);
// Hands a hold from one slot to another. A plain pointer assignment would leave refs naming the
// old slot, and a later merge would update the wrong variable.
void kr_formats_move_ref(NXFilterFormats **oldref, NXFilterFormats **newref);
void kr_channel_layouts_move_ref(NXFilterChannelLayouts **oldref, NXFilterChannelLayouts **newref);
// Works on a raw array without a length, so the array must carry its end marker; the formats
// member of a list is not a substitute, as its length is kept separately.
int kr_int_list_contains(int value, const int *list);

// Merging: 1 merged, 0 nothing in common (lists unchanged), -12.
int kr_pixel_formats_merge(NXFilterFormats *a, NXFilterFormats *b);
int kr_pixel_formats_can_merge(const NXFilterFormats *a, const NXFilterFormats *b);
int kr_sample_formats_merge(NXFilterFormats *a, NXFilterFormats *b);
int kr_sample_formats_can_merge(const NXFilterFormats *a, const NXFilterFormats *b);
int kr_sample_rates_merge(NXFilterFormats *a, NXFilterFormats *b);
int kr_sample_rates_can_merge(const NXFilterFormats *a, const NXFilterFormats *b);
// Merges int lists with no rule tied to one media property, unlike the pixel format, sample format
// and sample rate versions above.
int kr_int_lists_merge(NXFilterFormats *a, NXFilterFormats *b);
int kr_int_lists_can_merge(const NXFilterFormats *a, const NXFilterFormats *b);
int kr_channel_layouts_merge(NXFilterChannelLayouts *a, NXFilterChannelLayouts *b);
int kr_channel_layouts_can_merge(const NXFilterChannelLayouts *a, const NXFilterChannelLayouts *b);

// One list on every still-empty slot of a filter's links.
int kr_set_common_formats(NXFilterContext *ctx, NXFilterFormats *formats);
// The links share one list instead of getting copies. With two inputs and one output, all empty,
// three slots refer to the same list, so a merge on one link narrows the choice for the others as
// well. If one slot was filled beforehand, it keeps its own list and only two share this one.
int kr_set_common_formats_from_list(NXFilterContext *ctx, const int *fmts);
int kr_set_common_sample_formats_from_list(NXFilterContext *ctx, const NXSampleFormat *fmts);
int kr_set_common_pixel_formats_from_list(NXFilterContext *ctx, const NXPixelFormat *fmts);
int kr_set_common_sample_rates(NXFilterContext *ctx, NXFilterFormats *samplerates);
int kr_set_common_sample_rates_from_list(NXFilterContext *ctx, const int *samplerates);
int kr_set_common_all_sample_rates(NXFilterContext *ctx);
int kr_set_common_channel_layouts(NXFilterContext *ctx, NXFilterChannelLayouts *layouts);
int kr_set_common_channel_layouts_from_list(NXFilterContext *ctx, const NXChannelLayout *layouts);
int kr_set_common_all_channel_counts(NXFilterContext *ctx);
int kr_set_common_color_spaces(NXFilterContext *ctx, NXFilterFormats *color_spaces);
int kr_set_common_color_spaces_from_list(NXFilterContext *ctx, const int *color_spaces);
int kr_set_common_all_color_spaces(NXFilterContext *ctx);
int kr_set_common_color_ranges(NXFilterContext *ctx, NXFilterFormats *color_ranges);
int kr_set_common_color_ranges_from_list(NXFilterContext *ctx, const int *color_ranges);
int kr_set_common_all_color_ranges(NXFilterContext *ctx);
int kr_set_common_alpha_modes(NXFilterContext *ctx, NXFilterFormats *alpha_modes);
int kr_set_common_alpha_modes_from_list(NXFilterContext *ctx, const int *alpha_modes);
int kr_set_common_all_alpha_modes(NXFilterContext *ctx);

// The same on the configuration arrays of a query_func2 callback.
int kr_set_common_formats_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                              NXFilterFormatsConfig **cfg_out, NXFilterFormats *formats);
// No array lengths are passed, so the numbers of inputs and outputs have to come from ctx. The
// filter is const here: results go into the two configuration arrays, not into the filter's links.
int kr_set_common_formats_from_list_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                        NXFilterFormatsConfig **cfg_out, const int *fmts);
int kr_set_common_sample_formats_from_list_cfg(const NXFilterContext *ctx,
                                               NXFilterFormatsConfig **cfg_in,
                                               NXFilterFormatsConfig **cfg_out,
                                               const NXSampleFormat *fmts);
int kr_set_common_pixel_formats_from_list_cfg(const NXFilterContext *ctx,
                                              NXFilterFormatsConfig **cfg_in,
                                              NXFilterFormatsConfig **cfg_out,
                                              const NXPixelFormat *fmts);
int kr_set_common_sample_rates_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *samplerates);
int kr_set_common_sample_rates_from_list_cfg(const NXFilterContext *ctx,
                                             NXFilterFormatsConfig **cfg_in,
                                             NXFilterFormatsConfig **cfg_out,
                                             const int *samplerates);
int kr_set_common_all_sample_rates_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                       NXFilterFormatsConfig **cfg_out);
int kr_set_common_channel_layouts_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                      NXFilterFormatsConfig **cfg_out,
                                      NXFilterChannelLayouts *layouts);
int kr_set_common_channel_layouts_from_list_cfg(const NXFilterContext *ctx,
                                                NXFilterFormatsConfig **cfg_in,
                                                NXFilterFormatsConfig **cfg_out,
                                                const NXChannelLayout *layouts);
int kr_set_common_all_channel_counts_cfg(const NXFilterContext *ctx,
                                         NXFilterFormatsConfig **cfg_in,
                                         NXFilterFormatsConfig **cfg_out);
int kr_set_common_color_spaces_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *color_spaces);
int kr_set_common_color_spaces_from_list_cfg(const NXFilterContext *ctx,
                                             NXFilterFormatsConfig **cfg_in,
                                             NXFilterFormatsConfig **cfg_out,
                                             const int *color_spaces);
int kr_set_common_all_color_spaces_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                       NXFilterFormatsConfig **cfg_out);
int kr_set_common_color_ranges_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                   NXFilterFormatsConfig **cfg_out, NXFilterFormats *color_ranges);
int kr_set_common_color_ranges_from_list_cfg(const NXFilterContext *ctx,
                                             NXFilterFormatsConfig **cfg_in,
                                             NXFilterFormatsConfig **cfg_out,
                                             const int *color_ranges);
int kr_set_common_all_color_ranges_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                       NXFilterFormatsConfig **cfg_out);
int kr_set_common_alpha_modes_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                  NXFilterFormatsConfig **cfg_out, NXFilterFormats *alpha_modes);
int kr_set_common_alpha_modes_from_list_cfg(const NXFilterContext *ctx,
                                            NXFilterFormatsConfig **cfg_in,
                                            NXFilterFormatsConfig **cfg_out,
                                            const int *alpha_modes);
int kr_set_common_all_alpha_modes_cfg(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                                      NXFilterFormatsConfig **cfg_out);

// Names under which the filters refer to some of the above.
inline NXFilterChannelLayouts *kr_make_channel_layout_list(const NXChannelLayout *layouts)
{
    return kr_channel_layouts_make_list(layouts);
}
// Despite the suffix, no length is taken: the array must be terminated as for the function it
// forwards to, whose status is returned unchanged.
inline int kr_set_common_pixel_formats_cfg_array(const NXFilterContext *ctx,
                                                 NXFilterFormatsConfig **cfg_in,
                                                 NXFilterFormatsConfig **cfg_out,
                                                 const NXPixelFormat *fmts)
{
    return kr_set_common_pixel_formats_from_list_cfg(ctx, cfg_in, cfg_out, fmts);
}
inline int kr_set_common_sample_formats_cfg_array(const NXFilterContext *ctx,
                                                  NXFilterFormatsConfig **cfg_in,
                                                  NXFilterFormatsConfig **cfg_out,
                                                  const NXSampleFormat *fmts)
{
    return kr_set_common_sample_formats_from_list_cfg(ctx, cfg_in, cfg_out, fmts);
}
inline int kr_set_common_sample_rates_cfg_array(const NXFilterContext *ctx,
                                                NXFilterFormatsConfig **cfg_in,
                                                NXFilterFormatsConfig **cfg_out,
                                                const int *samplerates)
{
    return kr_set_common_sample_rates_from_list_cfg(ctx, cfg_in, cfg_out, samplerates);
}
inline int kr_set_common_channel_layouts_cfg_array(const NXFilterContext *ctx,
                                                   NXFilterFormatsConfig **cfg_in,
                                                   NXFilterFormatsConfig **cfg_out,
                                                   const NXChannelLayout *layouts)
{
    return kr_set_common_channel_layouts_from_list_cfg(ctx, cfg_in, cfg_out, layouts);
}

// Takes a non-const filter and no configuration arrays, so it belongs with the link-based setters
// and cannot stand in for a query_func2 callback.
int kr_default_query_formats(NXFilterContext *ctx);

// Checks: 0, or -22 after an error message on log.
int kr_formats_check_pixel_formats(void *log, const NXFilterFormats *fmts);
// The list is const and stays with the caller, who still has to release it after a failed check.
int kr_formats_check_sample_formats(void *log, const NXFilterFormats *fmts);
int kr_formats_check_sample_rates(void *log, const NXFilterFormats *fmts);
int kr_formats_check_color_spaces(void *log, const NXFilterFormats *fmts);
int kr_formats_check_color_ranges(void *log, const NXFilterFormats *fmts);
int kr_formats_check_alpha_modes(void *log, const NXFilterFormats *fmts);
int kr_formats_check_channel_layouts(void *log, const NXFilterChannelLayouts *layouts);

// Printers for negotiation dumps.
void kr_print_pixel_formats(NXBPrint *bp, const NXFilterFormats *fmts);
// The typed list parameter differs from the void * of print_list, so a merger row reaches this
// through a wrapper, as with the merge functions.
void kr_print_sample_formats(NXBPrint *bp, const NXFilterFormats *fmts);
void kr_print_sample_rates(NXBPrint *bp, const NXFilterFormats *fmts);
void kr_print_color_spaces(NXBPrint *bp, const NXFilterFormats *fmts);
void kr_print_color_ranges(NXBPrint *bp, const NXFilterFormats *fmts);
void kr_print_alpha_modes(NXBPrint *bp, const NXFilterFormats *fmts);
void kr_print_channel_layouts(NXBPrint *bp, const NXFilterChannelLayouts *layouts);

// Option-value parsers.
int kr_parse_sample_rate(int *ret, const char *arg, void *log_ctx);
// The results come back through ret and nret, which leaves the return value free for the status;
// check it before using either of them.
int kr_parse_channel_layout(NXChannelLayout *ret, int *nret, const char *arg, void *log_ctx);
