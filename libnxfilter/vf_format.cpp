// The "format" filter: constrains the pixel format, colour space, colour
// range and alpha mode that negotiation may pick at its position in the
// graph, so that the automatic converters are inserted in front of it.
// Frames pass through untouched.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Turns the option strings into format lists at init and offers those lists when negotiation asks;
// no frame is handled here. Init splits each string, looks up its elements and builds one list per
// property, and for the filter named "noformat" swaps each list for its complement. It then takes
// a reference for the context's own slots, so that the query function can hand out the same lists
// afterwards. A property whose option is unset keeps a null list and stays unconstrained. Uninit
// drops what the slots hold, also after a failed init.
int kr_format_init(NXFilterContext *ctx);
void kr_format_uninit(NXFilterContext *ctx);
int kr_format_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                            NXFilterFormatsConfig **cfg_out);
int kr_format_invert_list(NXFilterFormats **slot, NXFilterFormats *all);

namespace {

// The strings are filled in by the option code through the offsets in kFormatOptions; init_lists
// derives the lists from them, and kr_format_query_formats only reads the lists.
struct KRFormatContext {
    const NXClass *nx_class;
    // Parsing cuts these strings up in place: after a successful init each one reads as its first
    // element only.
    char *pix_fmts;
    char *color_spaces;
    char *color_ranges;
    char *alpha_modes;
    // Null means that the option was not given. An empty list is different: it is still passed to
    // negotiation, and "noformat" yields one when every value was named.
    NXFilterFormats *formats;
    NXFilterFormats *color_spaces_list;
    NXFilterFormats *color_ranges_list;
    NXFilterFormats *alpha_modes_list;
};
NX_ASSERT_CLASS_FIRST(KRFormatContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRFormatContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

// The null defaults matter: init_lists parses a string only if it is set, which is how an omitted
// option leaves its property free.
const NXOption kFormatOptions[] = {
    {"pix_fmts", "A '|'-separated list of pixel formats", OFF(pix_fmts), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"color_spaces", "A '|'-separated list of color spaces", OFF(color_spaces), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"color_ranges", "A '|'-separated list of color ranges", OFF(color_ranges), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"alpha_modes", "A '|'-separated list of alpha modes", OFF(alpha_modes), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kFormatClass = {
    .class_name = "(no)format",
    .item_name = nx_default_item_name,
    .option = kFormatOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// A pixel format by name or alias, else by number; -1 when neither names
// an existing format.
int parse_pix_fmt(const char *name)
{
    // Names go first, so a number is tried only for text that is no known name.
    int fmt = nx_get_pix_fmt(name);
    if (fmt >= 0)
        return fmt;
    char *tail;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    const long v = strtol(name, &tail, 0);
    // Base 0 takes decimal, octal and hex, so "0x10" is looked up as 16, while "12abc" stops at
    // 'a' and fails. The range is checked before the cast, as a long may not fit in an int.
    if (errno || *tail || v < 0 || v > 0x7fffffff || !nx_pix_fmt_desc_get(static_cast<int>(v)))
        return -1;
    return static_cast<int>(v);
}

// Splits text in place at each '|' and appends each element's value to
// *list. An empty element names nothing and is rejected, so that a stray
// '|' cannot slip format 0 or a prefix match of "" into the list.
int parse_list(void *log_ctx, char *text, NXFilterFormats **list, bool pixel,
               int (*from_name)(const char *))
{
    // With "a|b", the first pass ends the text after "a" and leaves sep at "b"; the second finds
    // no '|', so sep is null and the loop ends. A trailing '|' leaves sep at an empty string, not
    // null, so one more pass runs and rejects it.
    for (char *cur = text; cur;) {
        char *sep = strchr(cur, '|');
        if (sep)
            *sep++ = 0;
        int value;
        if (pixel) {
            value = *cur ? parse_pix_fmt(cur) : -1;
            if (value < 0) {
                nx_log(log_ctx, NX_LOG_ERROR, "Invalid pixel format '%s'\n", cur);
                return NXERROR(EINVAL);
            }
        } else {
            // Only the pixel branch logs the bad element; here the lookup's own error code is
            // returned as it is.
            value = *cur ? from_name(cur) : NXERROR(EINVAL);
            if (value < 0)
                return value;
        }
        const int ret = kr_formats_add_value(list, value);
        if (ret < 0)
            return ret;
        cur = sep;
    }
    return 0;
}

// Stops at the first error and leaves the lists built so far in their slots, for kr_format_init to
// release.
int init_lists(NXFilterContext *ctx, KRFormatContext *s)
{
    int ret;
    if (s->pix_fmts && (ret = parse_list(ctx, s->pix_fmts, &s->formats, true, nullptr)) < 0)
        return ret;
    if (s->color_spaces &&
        (ret = parse_list(ctx, s->color_spaces, &s->color_spaces_list, false,
                          nx_color_space_from_name)) < 0)
        return ret;
    if (s->color_ranges &&
        (ret = parse_list(ctx, s->color_ranges, &s->color_ranges_list, false,
                          nx_color_range_from_name)) < 0)
        return ret;
    if (s->alpha_modes &&
        (ret = parse_list(ctx, s->alpha_modes, &s->alpha_modes_list, false,
                          nx_alpha_mode_from_name)) < 0)
        return ret;

    // Both filter names share this code and differ only here. Inversion has to precede the
    // referencing below, because it puts a different list in the slot.
    if (!strcmp(ctx->filter->name, "noformat")) {
        // The || chain creates each full list only when its turn comes, so a failure leaves no
        // later one without an owner.
        if ((ret = kr_format_invert_list(&s->formats, kr_formats_all_for_type(NXMEDIA_TYPE_VIDEO))) < 0 ||
            (ret = kr_format_invert_list(&s->color_spaces_list, kr_formats_all_color_spaces())) < 0 ||
            (ret = kr_format_invert_list(&s->color_ranges_list, kr_formats_all_color_ranges())) < 0 ||
            (ret = kr_format_invert_list(&s->alpha_modes_list, kr_formats_all_alpha_modes())) < 0)
            return ret;
    }

    // The filter's own reference keeps each list alive once negotiation
    // has taken and dropped its references.
    NXFilterFormats **slots[] = {&s->formats, &s->color_spaces_list, &s->color_ranges_list,
                                 &s->alpha_modes_list};
    for (NXFilterFormats **slot : slots)
        if (*slot && (ret = kr_formats_ref(*slot, slot)) < 0)
            return ret;
    return 0;
}

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {.video = kr_link_passthrough_video_buffer}, nullptr,
     nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

// Replaces *slot by the values of all that it does not contain, and takes over all in every case.
// With all = {0, 1, 2, 3} and *slot = {1, 3} the result is {0, 2}.
int kr_format_invert_list(NXFilterFormats **slot, NXFilterFormats *all)
{
    if (!all)
        return NXERROR(ENOMEM);
    // Nothing was excluded, so the slot stays null, meaning no constraint, and the full list is
    // dropped.
    if (!*slot) {
        kr_formats_unref(&all);
        return 0;
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < all->nb_formats; i++) {
        bool listed = false;
        for (unsigned j = 0; j < (*slot)->nb_formats && !listed; j++)
            listed = (*slot)->formats[j] == all->formats[i];
        // Compacting in place works because kept never exceeds i: an entry is overwritten only
        // after it has been read.
        if (!listed)
            all->formats[kept++] = all->formats[i];
    }
    all->nb_formats = kept;
    kr_formats_unref(slot);
    *slot = all;
    return 0;
}

// Cleans up after itself on failure, so lists from the options that did parse are not left behind.
int kr_format_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KRFormatContext *>(ctx->priv);
    const int ret = init_lists(ctx, s);
    if (ret < 0)
        kr_format_uninit(ctx);
    return ret;
}

void kr_format_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRFormatContext *>(ctx->priv);
    // Lists not yet referenced (an init that failed half-way) are freed too.
    kr_formats_unref(&s->formats);
    kr_formats_unref(&s->color_spaces_list);
    kr_formats_unref(&s->color_ranges_list);
    kr_formats_unref(&s->alpha_modes_list);
}

// Each list that exists is set as the common choice for the links of this filter; null ones are
// skipped. The first error ends the query.
int kr_format_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                            NXFilterFormatsConfig **cfg_out)
{
    const auto *s = static_cast<const KRFormatContext *>(ctx->priv);
    int ret;
    if (s->formats && (ret = kr_set_common_formats_cfg(ctx, cfg_in, cfg_out, s->formats)) < 0)
        return ret;
    if (s->color_spaces_list &&
        (ret = kr_set_common_color_spaces_cfg(ctx, cfg_in, cfg_out, s->color_spaces_list)) < 0)
        return ret;
    if (s->color_ranges_list &&
        (ret = kr_set_common_color_ranges_cfg(ctx, cfg_in, cfg_out, s->color_ranges_list)) < 0)
        return ret;
    if (s->alpha_modes_list &&
        (ret = kr_set_common_alpha_modes_cfg(ctx, cfg_in, cfg_out, s->alpha_modes_list)) < 0)
        return ret;
    return 0;
}

const NXFilterDescriptor kr_vf_format = {
    .name = "format",
    .description = "Convert the input video to one of the specified pixel formats.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kFormatClass,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = kr_format_init,
    .uninit = kr_format_uninit,
    .formats = {.query_func2 = kr_format_query_formats},
    .private_size = sizeof(KRFormatContext),
};
