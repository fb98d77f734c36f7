// The sample buffer descriptor shared by every stage of the resampler.
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libpxresample/pxresample_internal.h"

// Manages a descriptor whose plane pointers address one area per channel, or a single interleaved
// one. Memory is owned when owner points at the descriptor itself; the offset and fill helpers
// write nothing but plane pointers, which makes views. ch_count must be set before the format,
// because one channel counts as planar, and both are needed before a realloc.
void pxr_buffer_set_format(PXAudioBuffer *a, NXSampleFormat fmt)
{
    a->fmt = fmt;
    a->bps = nx_get_bytes_per_sample(fmt);
    a->planar = a->ch_count == 1 || nx_sample_fmt_is_planar(fmt);
}

void pxr_buffer_free(PXAudioBuffer *a)
{
    if (a->owner == a)
        nx_free(a->data);
    // Clears the format and channel count too, so both must be set again before the next realloc.
    std::memset(a, 0, sizeof(*a));
}

int pxr_buffer_realloc(PXAudioBuffer *a, int count)
{
    nx_assert0(a->bps && a->ch_count);
    // The limit is half of INT_MAX, so the doubled size in bytes still fits an int.
    if (count < 0 || count > 1073741823 / a->bps / a->ch_count)
        return NXERROR(EINVAL);
    if (a->count >= count)
        return 0;

    // Growing to twice the request spares later small increases a copy: asking for 100 gives 200.
    const int new_count = count * 2;
    // Each plane starts on a 32-byte boundary.
    const size_t plane = (size_t(new_count) * size_t(a->bps) + 31) & ~size_t(31);
    auto *block = static_cast<uint8_t *>(nx_calloc(size_t(a->ch_count), plane));
    if (!block)
        return NXERROR(ENOMEM);
    uint8_t *const old = a->data;
    for (int i = 0; i < a->ch_count; i++) {
        uint8_t *p = a->planar ? block + size_t(i) * plane : block + size_t(i) * size_t(a->bps);
        if (a->count && old) {
            if (a->planar)
                std::memcpy(p, a->planes[i], size_t(a->count) * size_t(a->bps));
            else if (i == 0)
                std::memcpy(p, a->planes[0],
                            size_t(a->count) * size_t(a->ch_count) * size_t(a->bps));
        }
        a->planes[i] = p;
    }
    // The old block goes only after the loop, which still reads its planes; borrowed memory is
    // left alone.
    if (a->owner == a)
        nx_free(old);
    a->data = block;
    a->owner = a;
    a->count = new_count;
    return 1;
}

void pxr_buffer_copy(PXAudioBuffer *out, const PXAudioBuffer *in, int count)
{
    nx_assert0(out->planar == in->planar);
    nx_assert0(out->bps == in->bps);
    nx_assert0(out->ch_count == in->ch_count);
    if (out->planar) {
        for (int ch = 0; ch < out->ch_count; ch++)
            std::memcpy(out->planes[ch], in->planes[ch], size_t(count) * size_t(out->bps));
    } else {
        std::memcpy(out->planes[0], in->planes[0],
                    size_t(count) * size_t(out->ch_count) * size_t(out->bps));
    }
}

void pxr_buffer_offset(PXAudioBuffer *out, const PXAudioBuffer *in, int count)
{
    // Packed example: s16, 2 channels, count 10, channel 1 starts (1 + 20) * 2 = 42 bytes past
    // plane 0.
    for (int ch = 0; ch < out->ch_count; ch++) {
        if (out->planar)
            out->planes[ch] = in->planes[ch] + ptrdiff_t(count) * out->bps;
        else
            out->planes[ch] =
                in->planes[0] + (ch + ptrdiff_t(count) * out->ch_count) * ptrdiff_t(out->bps);
    }
}

void pxr_buffer_fill_planes(PXAudioBuffer *out, uint8_t *const *in_arg)
{
    if (!in_arg) {
        std::memset(out->planes, 0, sizeof(out->planes));
        return;
    }
    for (int ch = 0; ch < out->ch_count; ch++)
        out->planes[ch] = out->planar ? in_arg[ch] : in_arg[0] + ch * out->bps;
}

void pxr_buffer_export_planes(uint8_t **out_arg, const PXAudioBuffer *in)
{
    if (in->planar) {
        for (int ch = 0; ch < in->ch_count; ch++)
            out_arg[ch] = in->planes[ch];
    } else {
        // Packed data has one plane, so the other entries of out_arg stay untouched.
        out_arg[0] = in->planes[0];
    }
}
