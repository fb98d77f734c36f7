// The "aformat" filter: constrains the sample formats, sample rates and
// channel layouts that negotiation may pick at its position in the graph.
// Frames pass through untouched.
#include <climits>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

// Turns the user's lists into constraints for format negotiation and does no work on frames. The
// option system fills the arrays in KRAFormatContext, kr_aformat_init adds an end marker to each
// non-empty one, and kr_aformat_query_formats then hands them to the negotiation helpers, which
// take no count. Init must therefore run before the query. A list the user left out adds no
// constraint.
int kr_aformat_init(NXFilterContext *ctx);
int kr_aformat_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                             NXFilterFormatsConfig **cfg_out);

namespace {

// Each array pointer is followed by its count. The option table gives only the offset of the
// pointer, so the two must stay next to each other in this order.
struct KRAFormatContext {
    const NXClass *nx_class;
    int *formats;
    unsigned nb_formats;
    int *sample_rates;
    unsigned nb_sample_rates;
    NXChannelLayout *channel_layouts;
    unsigned nb_channel_layouts;
};
// Option code reads the class through the first pointer of the private data, so nx_class must
// remain the first member.
NX_ASSERT_CLASS_FIRST(KRAFormatContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRAFormatContext, x))
constexpr int kFA = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_AUDIO_PARAM;
constexpr unsigned kArr = NX_OPT_TYPE_FLAG_ARRAY;
constexpr NXOptionArrayDef kListDef = {nullptr, 0, 0, '|'};

// The long and short names share one offset and so fill the same array. Sample rates start at 1,
// which keeps the end marker -1 from appearing as a real entry.
const NXOption kAformatOptions[] = {
    {"sample_fmts", "A '|'-separated list of sample formats.", OFF(formats), kArr | NX_OPT_TYPE_SAMPLE_FMT, {.arr = &kListDef}, 0, 0, kFA, nullptr},
    {"f", "A '|'-separated list of sample formats.", OFF(formats), kArr | NX_OPT_TYPE_SAMPLE_FMT, {.arr = &kListDef}, 0, 0, kFA, nullptr},
    {"sample_rates", "A '|'-separated list of sample rates.", OFF(sample_rates), kArr | NX_OPT_TYPE_INT, {.arr = &kListDef}, 1, INT_MAX, kFA, nullptr},
    {"r", "A '|'-separated list of sample rates.", OFF(sample_rates), kArr | NX_OPT_TYPE_INT, {.arr = &kListDef}, 1, INT_MAX, kFA, nullptr},
    {"channel_layouts", "A '|'-separated list of channel layouts.", OFF(channel_layouts), kArr | NX_OPT_TYPE_CHLAYOUT, {.arr = &kListDef}, 0, 0, kFA, nullptr},
    {"cl", "A '|'-separated list of channel layouts.", OFF(channel_layouts), kArr | NX_OPT_TYPE_CHLAYOUT, {.arr = &kListDef}, 0, 0, kFA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kAformatClass = {
    .class_name = "aformat",
    .item_name = nx_default_item_name,
    .option = kAformatOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// Appends one terminator element after the count elements of a non-empty
// array (the count stays, so the option system frees only real elements).
template <typename T> int terminate(T **arr, unsigned count, const T &end)
{
    // An empty list stays as it is; the query tests the count and never reads that array.
    if (!count)
        return 0;
    // With two formats {1, 3}, the array grows to three elements, p[2] becomes -1 and the count
    // remains 2. If the allocation fails, *arr is not changed.
    auto *p = static_cast<T *>(nx_realloc_array(*arr, count + 1, sizeof(T)));
    if (!p)
        return NXERROR(ENOMEM);
    memcpy(&p[count], &end, sizeof(T));
    *arr = p;
    return 0;
}

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

} // namespace

int kr_aformat_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KRAFormatContext *>(ctx->priv);
    int ret = terminate(&s->formats, s->nb_formats, -1);
    if (ret >= 0)
        ret = terminate(&s->sample_rates, s->nb_sample_rates, -1);
    // A zeroed layout, which has no channels, ends the layout list, as -1 ends the other two.
    if (ret >= 0)
        ret = terminate(&s->channel_layouts, s->nb_channel_layouts, NXChannelLayout{});
    return ret;
}

int kr_aformat_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                             NXFilterFormatsConfig **cfg_out)
{
    const auto *s = static_cast<const KRAFormatContext *>(ctx->priv);
    int ret;
    // The same list goes to the input and the output side, since this filter cannot convert
    // between them. The cast needs NXSampleFormat to have the size of int, the type in which the
    // options are stored.
    if (s->nb_formats &&
        (ret = kr_set_common_sample_formats_cfg_array(
             ctx, cfg_in, cfg_out, reinterpret_cast<const NXSampleFormat *>(s->formats))) < 0)
        return ret;
    if (s->nb_sample_rates &&
        (ret = kr_set_common_sample_rates_cfg_array(ctx, cfg_in, cfg_out, s->sample_rates)) < 0)
        return ret;
    if (s->nb_channel_layouts &&
        (ret = kr_set_common_channel_layouts_cfg_array(ctx, cfg_in, cfg_out,
                                                       s->channel_layouts)) < 0)
        return ret;
    return 0;
}

const NXFilterDescriptor kr_af_aformat = {
    .name = "aformat",
    .description = "Convert the input audio to one of the specified formats.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kAformatClass,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = kr_aformat_init,
    .formats = {.query_func2 = kr_aformat_query_formats},
    .private_size = sizeof(KRAFormatContext),
};
