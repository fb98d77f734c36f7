// Helpers of the resampler tests: contexts built from layouts, formats,
// rates and an option string, freed on scope exit.
#pragma once

#include <memory>

#include "libnxutil/channel_layout.h"
#include "libnxutil/opt.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/pxresample_internal.h"

struct PXRDeleter {
    void operator()(PXResampler *s) const { pxr_free_context(&s); }
};
using PXRPtr = std::unique_ptr<PXResampler, PXRDeleter>;

// Configured but not initialised; null when an option is refused.
inline PXRPtr pxr_make(uint64_t in_mask, NXSampleFormat in_fmt, int in_rate, uint64_t out_mask,
                       NXSampleFormat out_fmt, int out_rate, const char *opts = nullptr)
{
    NXChannelLayout in{}, out{};
    nx_channel_layout_from_mask(&in, in_mask);
    nx_channel_layout_from_mask(&out, out_mask);
    PXResampler *s = nullptr;
    const int ret =
        pxr_alloc_set_options(&s, &out, out_fmt, out_rate, &in, in_fmt, in_rate, 0, nullptr);
    nx_channel_layout_uninit(&in);
    nx_channel_layout_uninit(&out);
    if (ret < 0)
        return nullptr;
    if (opts && nx_set_options_string(s, opts, "=", ":") < 0) {
        pxr_free_context(&s);
        return nullptr;
    }
    return PXRPtr(s);
}

// The same, initialised; null when initialisation fails.
inline PXRPtr pxr_open(uint64_t in_mask, NXSampleFormat in_fmt, int in_rate, uint64_t out_mask,
                       NXSampleFormat out_fmt, int out_rate, const char *opts = nullptr)
{
    PXRPtr s = pxr_make(in_mask, in_fmt, in_rate, out_mask, out_fmt, out_rate, opts);
    if (s && pxr_init_context(s.get()) < 0)
        s.reset();
    return s;
}
