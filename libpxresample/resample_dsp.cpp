// Chooses the engine's inner loops: portable ones for the sample type,
// then the x86 ones the CPU can run.
#include "libpxresample/resample_template.h"

// Fills the engine's kernel pointers according to its sample format, so that the resampling call
// can work without knowing the type. Portable templates go in first, and the x86 selection runs
// over them last. The format must be set beforehand, as setup does.
void pxr_engine_select_kernels(PXResampleEngine *c)
{
    switch (c->sample_fmt) {
    case NX_SAMPLE_FMT_S16P:
        c->nearest_kernel = resample_nearest<int16_t>;
        c->filter_kernel = resample_filter<int16_t>;
        c->linear_kernel = resample_linear<int16_t>;
        c->filter_pair_kernel = resample_filter_pair<int16_t>;
        // A null table kernel sends integer formats through the filter kernels; the table builder
        // skips these formats as well.
        c->filter_table_kernel = nullptr;
        break;
    case NX_SAMPLE_FMT_S32P:
        c->nearest_kernel = resample_nearest<int32_t>;
        c->filter_kernel = resample_filter<int32_t>;
        c->linear_kernel = resample_linear<int32_t>;
        c->filter_pair_kernel = resample_filter_pair<int32_t>;
        c->filter_table_kernel = nullptr;
        break;
    case NX_SAMPLE_FMT_FLTP:
        c->nearest_kernel = resample_nearest<float>;
        c->filter_kernel = resample_filter<float>;
        c->linear_kernel = resample_linear<float>;
        c->filter_pair_kernel = resample_filter_pair<float>;
        c->filter_table_kernel = resample_table<float>;
        break;
    case NX_SAMPLE_FMT_DBLP:
        c->nearest_kernel = resample_nearest<double>;
        c->filter_kernel = resample_filter<double>;
        c->linear_kernel = resample_linear<double>;
        c->filter_pair_kernel = resample_filter_pair<double>;
        c->filter_table_kernel = resample_table<double>;
        break;
    // Setup has already refused other formats, so no pointers are set for them here.
    default:
        break;
    }
    pxr_engine_select_kernels_x86(c);
}
