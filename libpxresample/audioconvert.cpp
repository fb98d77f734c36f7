// Sample-format conversion: one portable kernel per pair of sample types,
// and a bulk kernel (block copy or x86) for whole runs of 16 samples.
#include <cstring>

#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libpxresample/audioconvert_template.h"
#include "libpxresample/pxresample_internal.h"

namespace {

// Converts runs of samples between formats in two stages. The allocator picks a portable kernel
// for the type pair and, where possible, a bulk kernel; the run function gives the bulk kernel the
// largest multiple of 16 samples and the portable one the rest, channel by channel. The portable
// kernel steps by byte strides, so the same code serves planar, packed and constant (stride 0)
// input, and it copies samples with memcpy so that they need no alignment.
template <typename In, typename Out>
void convert_kernel(uint8_t *po, const uint8_t *pi, int is, int os, uint8_t *end)
{
    auto one = [&] {
        In x;
        std::memcpy(&x, pi, sizeof(In));
        const Out y = pxr_sample::convert<In, Out>(x);
        std::memcpy(po, &y, sizeof(Out));
        pi += is;
        po += os;
    };
    if (end - po > 3 * os) {
        // While po is below end2 at least four samples remain. With 7 samples of stride 2, end2 is
        // at byte 8: one round of four runs, and the loop below does the last three.
        uint8_t *const end2 = end - 3 * os;
        while (po < end2) {
            one();
            one();
            one();
            one();
        }
    }
    while (po < end)
        one();
}

template <typename In>
constexpr PXConvertKernel row_for(int out)
{
    switch (out) {
    case NX_SAMPLE_FMT_U8: return convert_kernel<In, uint8_t>;
    case NX_SAMPLE_FMT_S16: return convert_kernel<In, int16_t>;
    case NX_SAMPLE_FMT_S32: return convert_kernel<In, int32_t>;
    case NX_SAMPLE_FMT_FLT: return convert_kernel<In, float>;
    case NX_SAMPLE_FMT_DBL: return convert_kernel<In, double>;
    case NX_SAMPLE_FMT_S64: return convert_kernel<In, int64_t>;
    default: return nullptr;
    }
}

// Only the packed cells are filled; lookups go through the packed ids.
PXConvertKernel kernel_for(int in, int out)
{
    switch (in) {
    case NX_SAMPLE_FMT_U8: return row_for<uint8_t>(out);
    case NX_SAMPLE_FMT_S16: return row_for<int16_t>(out);
    case NX_SAMPLE_FMT_S32: return row_for<int32_t>(out);
    case NX_SAMPLE_FMT_FLT: return row_for<float>(out);
    case NX_SAMPLE_FMT_DBL: return row_for<double>(out);
    case NX_SAMPLE_FMT_S64: return row_for<int64_t>(out);
    default: return nullptr;
    }
}

template <int Bytes>
void block_copy(uint8_t *const *out, uint8_t *const *in, int len)
{
    // Only the first plane is copied; the caller passes a shifted plane array and, for packed
    // data, a count that includes all channels.
    std::memcpy(out[0], in[0], size_t(len) * Bytes);
}

bool valid_fmt(NXSampleFormat f)
{
    return f > NX_SAMPLE_FMT_NONE && f < NX_SAMPLE_FMT_NB;
}

}  // namespace

PXSampleConverter *pxr_converter_alloc(NXSampleFormat out_fmt, NXSampleFormat in_fmt, int channels,
                                       const int *channel_map, int /*flags*/)
{
    if (!valid_fmt(out_fmt) || !valid_fmt(in_fmt))
        return nullptr;
    const PXConvertKernel kernel =
        kernel_for(nx_get_packed_sample_fmt(in_fmt), nx_get_packed_sample_fmt(out_fmt));
    if (!kernel)
        return nullptr;
    auto *ctx = static_cast<PXSampleConverter *>(nx_mallocz(sizeof(PXSampleConverter)));
    if (!ctx)
        return nullptr;

    // A one-channel packed buffer is laid out as a planar one.
    if (channels == 1) {
        // Makes mono s16 and s16p compare equal below, so that such a pair can still use the block
        // copy.
        in_fmt = nx_get_planar_sample_fmt(in_fmt);
        out_fmt = nx_get_planar_sample_fmt(out_fmt);
    }
    ctx->channels = channels;
    ctx->convert_kernel = kernel;
    // The pointer is kept, not the array's contents, so the map must outlive the converter.
    ctx->channel_map = channel_map;
    // The midpoint of unsigned 8-bit is 128, which converts to 0; for the other formats the zeroed
    // allocation is already silence.
    if (in_fmt == NX_SAMPLE_FMT_U8 || in_fmt == NX_SAMPLE_FMT_U8P)
        std::memset(ctx->silence, 0x80, sizeof(ctx->silence));
    if (out_fmt == in_fmt && !channel_map) {
        switch (nx_get_bytes_per_sample(in_fmt)) {
        case 1: ctx->bulk_kernel = block_copy<1>; break;
        case 2: ctx->bulk_kernel = block_copy<2>; break;
        case 4: ctx->bulk_kernel = block_copy<4>; break;
        case 8: ctx->bulk_kernel = block_copy<8>; break;
        default: break;
        }
    }
    // Comes last so that it sees the formats after the mono rewrite.
    pxr_converter_init_x86(ctx, out_fmt, in_fmt, channels);
    return ctx;
}

void pxr_converter_free(PXSampleConverter **ctx)
{
    nx_freep(ctx);
}

int pxr_converter_run(PXSampleConverter *ctx, PXAudioBuffer *out, const PXAudioBuffer *in, int len)
{
    nx_assert0(ctx->channels == out->ch_count);

    // The OR of all plane addresses has a low bit set if any plane has it, so one misaligned plane
    // sends the whole run to the portable kernel.
    int misaligned = 0;
    if (ctx->in_align_mask) {
        uintptr_t acc = 0;
        for (int ch = 0; ch < (in->planar ? in->ch_count : 1); ch++)
            acc |= reinterpret_cast<uintptr_t>(in->planes[ch]);
        misaligned |= int(acc & uintptr_t(ctx->in_align_mask));
    }
    if (ctx->out_align_mask) {
        uintptr_t acc = 0;
        for (int ch = 0; ch < (out->planar ? out->ch_count : 1); ch++)
            acc |= reinterpret_cast<uintptr_t>(out->planes[ch]);
        misaligned |= int(acc & uintptr_t(ctx->out_align_mask));
    }

    int off = 0;
    if (ctx->bulk_kernel && !ctx->channel_map && !misaligned) {
        // For len 100 the bulk kernel takes 96 samples per channel and the portable one the last
        // 4.
        off = len & ~15;
        if (off > 0) {
            if (out->planar == in->planar) {
                const int planes = out->planar ? out->ch_count : 1;
                const int count = out->planar ? off : off * out->ch_count;
                for (int ch = 0; ch < planes; ch++)
                    ctx->bulk_kernel(out->planes + ch, in->planes + ch, count);
            } else {
                // When the layouts differ, the kernel gets the full plane arrays in one call and a
                // count per channel.
                ctx->bulk_kernel(out->planes, in->planes, off);
            }
        }
        if (off == len)
            return 0;
    }

    const int os = (out->planar ? 1 : out->ch_count) * out->bps;
    for (int ch = 0; ch < ctx->channels; ch++) {
        const int ich = ctx->channel_map ? ctx->channel_map[ch] : ch;
        const uint8_t *pi;
        int is;
        // A negative map entry means a silent channel: stride 0 makes the kernel read the same
        // silence sample each time.
        if (ich < 0) {
            pi = ctx->silence;
            is = 0;
        } else {
            pi = in->planes[ich];
            is = (in->planar ? 1 : in->ch_count) * in->bps;
        }
        uint8_t *po = out->planes[ch];
        // Output channels without a plane are skipped.
        if (!po)
            continue;
        ctx->convert_kernel(po + ptrdiff_t(off) * os, pi + ptrdiff_t(off) * is, is, os,
                            po + ptrdiff_t(len) * os);
    }
    return 0;
}
