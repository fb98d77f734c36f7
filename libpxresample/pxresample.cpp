// The resampling context: class and options, allocation, option setting,
// freeing and the library getters.
#include "libpxresample/pxresample.h"

#include <cfloat>
#include <cstddef>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"
#include "libnxutil/version_info.h"
#include "libpxresample/pxresample_internal.h"
#include "libpxresample/version.h"

// The context is handed to the nx_log and nx_opt_* calls as a plain pointer, so nx_class has to
// remain the first member of PXResampler. A field added in front of it would break that.
NX_ASSERT_CLASS_FIRST(PXResampler, nx_class);

namespace {

// Also accepts nested members such as dither.dither_scale. The offset is narrowed to int to suit
// the table, and the macro is undefined right after it.
#define OFF(x) static_cast<int>(offsetof(PXResampler, x))
constexpr int kA = NX_OPT_FLAG_AUDIO_PARAM;
// Range limits are doubles because one pair of columns serves integer and floating-point options
// alike.
constexpr double kIntMax = 2147483647;
constexpr double kIntMin = -2147483648.0;

// Short and long names are separate rows with the same offset, so both write one field; their
// defaults and ranges must be kept equal. NX_OPT_TYPE_CONST rows have no field: they name values
// for the option that carries the same string in the last column. Some fields set here are not the
// ones the pipeline reads: dither_method and internal_sample_fmt are stored apart from
// dither.method and internal_fmt. The row with a null name ends the table and must stay last.
const NXOption kOptions[] = {
    {"isr", "set input sample rate", OFF(in_sample_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, kIntMax, kA, nullptr},
    {"in_sample_rate", "set input sample rate", OFF(in_sample_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, kIntMax, kA, nullptr},
    {"osr", "set output sample rate", OFF(out_sample_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, kIntMax, kA, nullptr},
    {"out_sample_rate", "set output sample rate", OFF(out_sample_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, kIntMax, kA, nullptr},
    {"isf", "set input sample format", OFF(in_sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = NX_SAMPLE_FMT_NONE}, -1, kIntMax, kA, nullptr},
    {"in_sample_fmt", "set input sample format", OFF(in_sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = NX_SAMPLE_FMT_NONE}, -1, kIntMax, kA, nullptr},
    {"osf", "set output sample format", OFF(out_sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = NX_SAMPLE_FMT_NONE}, -1, kIntMax, kA, nullptr},
    {"out_sample_fmt", "set output sample format", OFF(out_sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = NX_SAMPLE_FMT_NONE}, -1, kIntMax, kA, nullptr},
    {"tsf", "set internal sample format", OFF(internal_sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = NX_SAMPLE_FMT_NONE}, -1, kIntMax, kA, nullptr},
    {"internal_sample_fmt", "set internal sample format", OFF(internal_sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = NX_SAMPLE_FMT_NONE}, -1, kIntMax, kA, nullptr},
    {"ichl", "set input channel layout", OFF(in_chlayout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, "chlayout"},
    {"in_chlayout", "set input channel layout", OFF(in_chlayout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, "chlayout"},
    {"ochl", "set output channel layout", OFF(out_chlayout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, "chlayout"},
    {"out_chlayout", "set output channel layout", OFF(out_chlayout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, "chlayout"},
    {"uchl", "set used channel layout", OFF(used_chlayout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, "chlayout"},
    {"used_chlayout", "set used channel layout", OFF(used_chlayout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, "chlayout"},
    {"clev", "set center mix level", OFF(clev), NX_OPT_TYPE_FLOAT, {.dbl = double(float(0.7071067811865476))}, -32, 32, kA, nullptr},
    {"center_mix_level", "set center mix level", OFF(clev), NX_OPT_TYPE_FLOAT, {.dbl = double(float(0.7071067811865476))}, -32, 32, kA, nullptr},
    {"slev", "set surround mix level", OFF(slev), NX_OPT_TYPE_FLOAT, {.dbl = double(float(0.7071067811865476))}, -32, 32, kA, nullptr},
    {"surround_mix_level", "set surround mix Level", OFF(slev), NX_OPT_TYPE_FLOAT, {.dbl = double(float(0.7071067811865476))}, -32, 32, kA, nullptr},
    {"lfe_mix_level", "set LFE mix level", OFF(lfe_mix_level), NX_OPT_TYPE_FLOAT, {.dbl = 0}, -32, 32, kA, nullptr},
    {"rmvol", "set rematrix volume", OFF(rematrix_volume), NX_OPT_TYPE_FLOAT, {.dbl = 1.0}, -1000, 1000, kA, nullptr},
    {"rematrix_volume", "set rematrix volume", OFF(rematrix_volume), NX_OPT_TYPE_FLOAT, {.dbl = 1.0}, -1000, 1000, kA, nullptr},
    {"rematrix_maxval", "set rematrix maxval", OFF(rematrix_maxval), NX_OPT_TYPE_FLOAT, {.dbl = 0.0}, 0, 1000, kA, nullptr},
    {"flags", "set flags", OFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 4294967295.0, kA, "flags"},
    {"pxr_flags", "set flags", OFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 4294967295.0, kA, "flags"},
    {"res", "force resampling", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kA, "flags"},
    {"dither_scale", "set dither scale", OFF(dither.dither_scale), NX_OPT_TYPE_FLOAT, {.dbl = 1}, 0, kIntMax, kA, nullptr},
    {"dither_method", "set dither method", OFF(dither_method), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 71, kA, "dither_method"},
    {"rectangular", "select rectangular dither", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kA, "dither_method"},
    {"triangular", "select triangular dither", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, kA, "dither_method"},
    {"triangular_hp", "select triangular dither with high pass", 0, NX_OPT_TYPE_CONST, {.i64 = 3}, 0, 0, kA, "dither_method"},
    {"lipshitz", "select Lipshitz noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 65}, 0, 0, kA, "dither_method"},
    {"shibata", "select Shibata noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 69}, 0, 0, kA, "dither_method"},
    {"low_shibata", "select low Shibata noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 70}, 0, 0, kA, "dither_method"},
    {"high_shibata", "select high Shibata noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 71}, 0, 0, kA, "dither_method"},
    {"f_weighted", "select f-weighted noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 66}, 0, 0, kA, "dither_method"},
    {"modified_e_weighted", "select modified-e-weighted noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 67}, 0, 0, kA, "dither_method"},
    {"improved_e_weighted", "select improved-e-weighted noise shaping dither", 0, NX_OPT_TYPE_CONST, {.i64 = 68}, 0, 0, kA, "dither_method"},
    {"filter_size", "set pxr resampling filter size", OFF(filter_size), NX_OPT_TYPE_INT, {.i64 = 32}, 0, kIntMax, kA, nullptr},
    {"phase_shift", "set pxr resampling phase shift", OFF(phase_shift), NX_OPT_TYPE_INT, {.i64 = 10}, 0, 24, kA, nullptr},
    {"linear_interp", "enable linear interpolation", OFF(linear_interp), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kA, nullptr},
    {"exact_rational", "enable exact rational", OFF(exact_rational), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kA, nullptr},
    {"cutoff", "set cutoff frequency ratio", OFF(cutoff), NX_OPT_TYPE_DOUBLE, {.dbl = 0.}, 0, 1, kA, nullptr},
    {"resample_cutoff", "set cutoff frequency ratio", OFF(cutoff), NX_OPT_TYPE_DOUBLE, {.dbl = 0.}, 0, 1, kA, nullptr},
    {"resampler", "set resampling Engine", OFF(engine), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 1, kA, "resampler"},
    {"pxr", "select PX Resampler", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, kA, "resampler"},
    {"soxr", "select SoX Resampler", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kA, "resampler"},
    {"precision", "set soxr resampling precision (in bits)", OFF(precision), NX_OPT_TYPE_DOUBLE, {.dbl = 20.0}, 15.0, 33.0, kA, nullptr},
    {"cheby", "enable soxr Chebyshev passband & higher-precision irrational ratio approximation", OFF(cheby), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kA, nullptr},
    {"min_comp", "set minimum difference between timestamps and audio data (in seconds) below which no timestamp compensation of either kind is applied", OFF(min_comp), NX_OPT_TYPE_FLOAT, {.dbl = FLT_MAX}, 0, FLT_MAX, kA, nullptr},
    {"min_hard_comp", "set minimum difference between timestamps and audio data (in seconds) to trigger padding/trimming the data.", OFF(min_hard_comp), NX_OPT_TYPE_FLOAT, {.dbl = double(0.1f)}, 0, kIntMax, kA, nullptr},
    {"comp_duration", "set duration (in seconds) over which data is stretched/squeezed to make it match the timestamps.", OFF(comp_duration), NX_OPT_TYPE_FLOAT, {.dbl = 1}, 0, kIntMax, kA, nullptr},
    {"max_soft_comp", "set maximum factor by which data is stretched/squeezed to make it match the timestamps.", OFF(max_soft_comp), NX_OPT_TYPE_FLOAT, {.dbl = 0}, kIntMin, kIntMax, kA, nullptr},
    {"async", "simplified 1 parameter audio timestamp matching, 0(disabled), 1(filling and trimming), >1(maximum stretch/squeeze in samples per second)", OFF(async), NX_OPT_TYPE_FLOAT, {.dbl = 0}, kIntMin, kIntMax, kA, nullptr},
    {"first_pts", "Assume the first pts should be this value (in samples).", OFF(first_pts), NX_OPT_TYPE_INT64, {.i64 = INT64_MIN}, double(INT64_MIN), double(INT64_MAX), kA, nullptr},
    {"matrix_encoding", "set matrixed stereo encoding", OFF(matrix_encoding), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 6, kA, "matrix_encoding"},
    {"none", "select none", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, kA, "matrix_encoding"},
    {"dolby", "select Dolby", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kA, "matrix_encoding"},
    {"dplii", "select Dolby Pro Logic II", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, kA, "matrix_encoding"},
    {"filter_type", "select pxr filter type", OFF(filter_type), NX_OPT_TYPE_INT, {.i64 = 2}, 0, 2, kA, "filter_type"},
    {"cubic", "select cubic", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, kA, "filter_type"},
    {"blackman_nuttall", "select Blackman Nuttall windowed sinc", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kA, "filter_type"},
    {"kaiser", "select Kaiser windowed sinc", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, kA, "filter_type"},
    {"kaiser_beta", "set pxr Kaiser window beta", OFF(kaiser_beta), NX_OPT_TYPE_DOUBLE, {.dbl = 9}, 2, 16, kA, nullptr},
    {"output_sample_bits", "set pxr number of output sample bits", OFF(dither.output_sample_bits), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 64, kA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

// The instance is ignored, so contexts cannot be told apart by this name.
const char *pxr_item_name(void *)
{
    return "PXR";
}

// Ties the option table to the context. The two offsets tell where an instance keeps its log level
// offset and parent log context, the fields that pxr_alloc_set_options fills. `version` is that of
// libnxutil, whose structure this is, and not the version returned by pxr_version.
const NXClass kResamplerClass = {
    .class_name = "PXResampler",
    .item_name = pxr_item_name,
    .option = kOptions,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = static_cast<int>(offsetof(PXResampler, log_level_offset)),
    .parent_log_context_offset = static_cast<int>(offsetof(PXResampler, log_ctx)),
    .category = NX_CLASS_CATEGORY_RESAMPLER,
};

}  // namespace

// Gives access to the option table without an instance. The object is static, so the caller must
// not free it.
const NXClass *pxr_get_class(void)
{
    return &kResamplerClass;
}

// The value is fixed when this library is built, so a program can compare it with the version in
// the headers it was compiled against.
unsigned pxr_version(void)
{
    return LIBPXRESAMPLE_VERSION_INT;
}

const char *pxr_configuration(void)
{
    return KORVID_CONFIGURATION;
}

const char *pxr_license(void)
{
    return KORVID_LICENSE;
}

// Returns 0 for a layout that is well formed and has at most PXR_MAX_CHANNELS channels, else logs
// a warning and returns EINVAL. The channel limit matters because plane lists and the channel map
// are fixed arrays of that size. `name` serves the message alone.
int pxr_check_layout(void *logctx, const NXChannelLayout *layout, const char *name)
{
    if (nx_channel_layout_check(layout) && layout->nb_channels <= PXR_MAX_CHANNELS)
        return 0;
    char desc[1024] = "";
    // A valid layout with too many channels is described in the warning. A malformed one is not
    // passed to the describe call, and the message shows empty quotes.
    if (nx_channel_layout_check(layout))
        nx_channel_layout_describe(layout, desc, sizeof(desc));
    nx_log(logctx, NX_LOG_WARNING, "%s channel layout \"%s\" is invalid or unsupported.\n", name,
           desc);
    return NXERROR(EINVAL);
}

// Returns a context with default options, or null when memory runs out. It still has to be
// configured and initialised before pxr_convert accepts it, and is released with pxr_free_context.
PXResampler *pxr_alloc_context(void)
{
    auto *s = static_cast<PXResampler *>(nx_mallocz(sizeof(PXResampler)));
    if (!s)
        return nullptr;
    // The class must be in place before the defaults are applied, since the option table is found
    // through it. first_out_pts has no row in that table, so it is set by hand; left at zero it
    // would look like a timestamp already seen by pxr_next_pts.
    s->nx_class = &kResamplerClass;
    nx_opt_set_defaults(s);
    s->first_out_pts = INT64_MIN;
    return s;
}

// Creates a context when *ps is null, otherwise sets the options on the existing one; `ps` itself
// must not be null. It does not initialise the context. On failure the context is freed even if
// the caller supplied it, so the old pointer must not be used again.
int pxr_alloc_set_options(PXResampler **ps, const NXChannelLayout *out_ch_layout,
                          NXSampleFormat out_sample_fmt, int out_sample_rate,
                          const NXChannelLayout *in_ch_layout, NXSampleFormat in_sample_fmt,
                          int in_sample_rate, int log_offset, void *log_ctx)
{
    PXResampler *s = *ps;
    if (!s) {
        s = pxr_alloc_context();
        if (!s)
            return NXERROR(ENOMEM);
        *ps = s;
    }
    // Set before the options, so that messages from the calls below already go to the caller's log
    // context.
    s->log_level_offset = log_offset;
    s->log_ctx = log_ctx;

    // The first failure makes the remaining steps fall through to the common error exit, with its
    // code kept in `ret`. Layouts are checked after they are set because the check reads the
    // context's own field. A rejected input layout, for example, means the input format and rate
    // are not applied.
    int ret = nx_opt_set_chlayout(s, "ochl", out_ch_layout, 0);
    if (ret >= 0)
        ret = pxr_check_layout(s, &s->out_chlayout, "ochl");
    if (ret >= 0)
        ret = nx_opt_set_int(s, "osf", out_sample_fmt, 0);
    if (ret >= 0)
        ret = nx_opt_set_int(s, "osr", out_sample_rate, 0);
    if (ret >= 0)
        ret = nx_opt_set_chlayout(s, "ichl", in_ch_layout, 0);
    if (ret >= 0)
        ret = pxr_check_layout(s, &s->in_chlayout, "ichl");
    if (ret >= 0)
        ret = nx_opt_set_int(s, "isf", in_sample_fmt, 0);
    if (ret >= 0)
        ret = nx_opt_set_int(s, "isr", in_sample_rate, 0);
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Failed to set option\n");
        pxr_free_context(ps);
        return ret;
    }
    return 0;
}

// Accepts a null `ps` and a null *ps. It takes the address of the caller's pointer, and the error
// path of pxr_alloc_set_options ends here too.
void pxr_free_context(PXResampler **ps)
{
    if (!ps || !*ps)
        return;
    PXResampler *s = *ps;
    // The working state is cleared first, while the engine and layouts are still present. The
    // layouts are released one by one because they are option values, not part of that state.
    pxr_clear_context(s);
    nx_channel_layout_uninit(&s->in_chlayout);
    nx_channel_layout_uninit(&s->out_chlayout);
    nx_channel_layout_uninit(&s->used_chlayout);
    // engine_ops is null in a context that never got an engine. The engine's own release function
    // frees its state, since its type depends on the engine chosen.
    if (s->engine_ops)
        s->engine_ops->release(&s->resample);
    nx_freep(ps);
}

// Selects which input channel feeds each used channel. It has to be called before the input
// converter is created, and after the layouts are set, because they determine how many entries are
// read. A set map also makes convert_internal run the input converter even if the format already
// matches.
int pxr_set_channel_mapping(PXResampler *s, const int *channel_map)
{
    if (!s || s->in_converter)
        return NXERROR(EINVAL);
    // Null removes an earlier map and returns to the channels in their given order.
    if (!channel_map) {
        s->channel_map = nullptr;
        return 0;
    }
    // One entry per used input channel; the used layout falls back to the
    // input layout when it is not set.
    const int n =
        s->used_chlayout.nb_channels > 0 ? s->used_chlayout.nb_channels : s->in_chlayout.nb_channels;
    // Fails when neither layout has been set, and keeps the copy below within channel_map_storage.
    if (n <= 0 || n > PXR_MAX_CHANNELS)
        return NXERROR(EINVAL);
    // The entries are copied, so the caller's array may be released after the call. With 2 used
    // channels, 2 entries are read and the rest become -1, which also wipes what a longer earlier
    // map left behind.
    std::memcpy(s->channel_map_storage, channel_map, sizeof(int) * size_t(n));
    for (int i = n; i < PXR_MAX_CHANNELS; i++)
        s->channel_map_storage[i] = -1;
    s->channel_map = s->channel_map_storage;
    return 0;
}
