// Output pixel-format negotiation between a decoder and its caller, and
// the hardware-acceleration hooks around it.
#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/hwaccel_internal.h"
#include "libnxcodec/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"

namespace {

// Lets a decoder's caller pick one of the offered pixel formats and sets up the hardware
// acceleration behind that pick. kr_get_format offers a shrinking copy of the list to the
// get_format callback until a choice passes format_usable or the attempt fails. The rounds share
// ctx->hwaccel, its private data and ctx->hw_frames_ctx, which kr_hwaccel_uninit clears before
// each new one. Once an accelerator is in place, kr_hwaccel_check_device sees to a frames context,
// deriving one from the device context through kr_hwaccel_frames_params where needed.
const char *fmt_name(int fmt)
{
    const char *n = nx_get_pix_fmt_name(fmt);
    return n ? n : "none";
}

const char *dev_name(NXHWDeviceType type)
{
    const char *n = nx_hwdevice_get_type_name(type);
    return n ? n : "unknown";
}

bool is_hw_format(NXPixelFormat fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
    return desc && (desc->flags & NX_PIX_FMT_FLAG_HWACCEL);
}

// Returns the codec's first config for fmt, or null when there is no codec or no match.
// format_usable reads null as a format that needs no hardware setup, while
// kr_hwaccel_frames_params fails on it.
const KRCodecHWConfig *find_hw_config(const NXCodecContext *ctx, NXPixelFormat fmt)
{
    if (!ctx->codec)
        return nullptr;
    for (int i = 0;; i++) {
        const KRCodecHWConfig *config = nx_codec_hw_config(&ctx->codec->p, i);
        if (!config)
            return nullptr;
        if (config->pix_fmt == fmt)
            return config;
    }
}

int list_length(const NXPixelFormat *fmt)
{
    int n = 0;
    while (fmt[n] != NX_PIX_FMT_NONE)
        n++;
    return n;
}

int hwaccel_init(NXCodecContext *ctx, const KRHWAccel *hwaccel)
{
    if ((hwaccel->capabilities & KR_HWACCEL_CAP_EXPERIMENTAL) &&
        ctx->strict > NX_COMPLIANCE_EXPERIMENTAL) {
        nx_log(ctx, NX_LOG_WARNING, "Ignoring experimental hwaccel: %s\n", hwaccel->name);
        return NXERROR(ENOTSUP);
    }
    KRCodecInternal *in = ctx->internal;
    // A block that is already there is kept: kr_hwaccel_frames_params may have made it earlier,
    // during the get_format callback.
    if (hwaccel->priv_data_size && !in->hwaccel_priv_data) {
        in->hwaccel_priv_data = nx_mallocz(hwaccel->priv_data_size);
        if (!in->hwaccel_priv_data)
            return NXERROR(ENOMEM);
    }
    // init receives just the context, so the accelerator has to be in place before the call.
    ctx->hwaccel = hwaccel;
    if (hwaccel->init) {
        const int err = hwaccel->init(ctx);
        if (err < 0) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Failed setup for format %s: hwaccel initialisation returned error.\n",
                   fmt_name(hwaccel->pix_fmt));
            // With hwaccel back at null, kr_hwaccel_uninit will not run the uninit hook, so a
            // failing init has to release whatever it acquired beyond the private block.
            nx_freep(&in->hwaccel_priv_data);
            ctx->hwaccel = nullptr;
            return err;
        }
    }
    return 0;
}

// Whether the caller's choice can be used as it stands, after setting up
// its acceleration when it needs one.
bool format_usable(NXCodecContext *ctx, NXPixelFormat choice)
{
    const KRCodecHWConfig *config = find_hw_config(ctx, choice);
    if (!config)
        return true;

    // kr_get_format drops hw_frames_ctx before it asks the callback, so one found here was set
    // during the callback. It takes precedence over a device context when the config accepts both.
    if ((config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) && ctx->hw_frames_ctx) {
        const auto *fc = reinterpret_cast<const NXHWFramesContext *>(ctx->hw_frames_ctx->data);
        if (fc->format != choice) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Invalid setup for format %s: does not match the format of the provided "
                   "frames context.\n",
                   fmt_name(choice));
            return false;
        }
    } else if ((config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
               ctx->hw_device_ctx) {
        const auto *dc = reinterpret_cast<const NXHWDeviceContext *>(ctx->hw_device_ctx->data);
        if (dc->type != config->device_type) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Invalid setup for format %s: does not match the type of the provided "
                   "device context.\n",
                   fmt_name(choice));
            return false;
        }
    } else if (!(config->methods &
                 (KR_CODEC_HW_CONFIG_METHOD_INTERNAL | KR_CODEC_HW_CONFIG_METHOD_AD_HOC))) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid setup for format %s: missing configuration.\n",
               fmt_name(choice));
        return false;
    }
    if (!config->hwaccel)
        return true;
    nx_log(ctx, NX_LOG_DEBUG, "Format %s requires hwaccel %s initialisation.\n",
           fmt_name(choice), config->hwaccel->name);
    return hwaccel_init(ctx, config->hwaccel) >= 0;
}

} // namespace

// Chooses in three steps: a format matching the caller's device, then the last entry if it is
// software, then the first entry that needs no outside setup. NX_PIX_FMT_NONE means that no step
// found one.
NXPixelFormat nx_codec_default_get_format(NXCodecContext *ctx, const NXPixelFormat *fmt)
{
    if (ctx->hw_device_ctx && ctx->codec) {
        const auto *dev = reinterpret_cast<const NXHWDeviceContext *>(ctx->hw_device_ctx->data);
        // The codec's config order outranks the list order: the outer loop walks the configs, and
        // the inner one asks whether that config's format is on offer.
        for (int i = 0;; i++) {
            const KRCodecHWConfig *config = nx_codec_hw_config(&ctx->codec->p, i);
            if (!config)
                break;
            if (!(config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) ||
                config->device_type != dev->type)
                continue;
            for (int n = 0; fmt[n] != NX_PIX_FMT_NONE; n++)
                if (fmt[n] == config->pix_fmt)
                    return fmt[n];
        }
    }

    const int n = list_length(fmt);
    if (!n)
        return NX_PIX_FMT_NONE;
    // With a list of one hardware and one software format and no device, the software entry at n -
    // 1 wins without a look at the configs.
    if (!is_hw_format(fmt[n - 1]))
        return fmt[n - 1];

    for (int i = 0; i < n; i++) {
        const KRCodecHWConfig *config = find_hw_config(ctx, fmt[i]);
        if (!config || (config->methods & KR_CODEC_HW_CONFIG_METHOD_INTERNAL))
            return fmt[i];
    }
    return NX_PIX_FMT_NONE;
}

// Returns the agreed format with its acceleration initialised, or NX_PIX_FMT_NONE. The list must
// hold at least one entry before its terminator.
NXPixelFormat kr_get_format(NXCodecContext *ctx, const NXPixelFormat *fmt)
{
    int n = list_length(fmt);
    nx_assert0(n >= 1);
    // A list that ends in a hardware format leaves the previous sw_pix_fmt as it was.
    if (!is_hw_format(fmt[n - 1]))
        ctx->sw_pix_fmt = fmt[n - 1];

    auto *choices = static_cast<NXPixelFormat *>(nx_memdup(fmt, (n + 1) * sizeof(*fmt)));
    if (!choices)
        return NX_PIX_FMT_NONE;

    NXPixelFormat ret = NX_PIX_FMT_NONE;
    for (;;) {
        // Clears what an earlier choice or a failed round left behind, so the callback starts with
        // no accelerator and no frames context.
        kr_hwaccel_uninit(ctx);
        const NXPixelFormat choice = ctx->get_format(ctx, choices);
        if (choice == NX_PIX_FMT_NONE)
            break;
        if (!nx_pix_fmt_desc_get(choice)) {
            nx_log(ctx, NX_LOG_ERROR, "Invalid format returned by get_format() callback.\n");
            break;
        }
        nx_log(ctx, NX_LOG_DEBUG, "Format %s chosen by get_format().\n", fmt_name(choice));

        int idx = 0;
        while (choices[idx] != NX_PIX_FMT_NONE && choices[idx] != choice)
            idx++;
        // Ending on the terminator means the callback named a format that was not offered, or one
        // removed after a failed try. Stopping here also keeps a callback that repeats its answer
        // from looping forever.
        if (choices[idx] == NX_PIX_FMT_NONE) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Invalid return from get_format(): %s not in possible list.\n",
                   fmt_name(choice));
            break;
        }

        if (format_usable(ctx, choice)) {
            ret = choice;
            break;
        }
        nx_log(ctx, NX_LOG_DEBUG, "Format %s not usable, retrying get_format() without it.\n",
               fmt_name(choice));
        // Moves the tail down together with its terminator. With n = 3 and idx = 1 that is n - idx
        // = 2 entries: the last format and NX_PIX_FMT_NONE.
        memmove(&choices[idx], &choices[idx + 1], (n - idx) * sizeof(*choices));
        n--;
    }
    if (ret == NX_PIX_FMT_NONE)
        kr_hwaccel_uninit(ctx);
    nx_free(choices);
    return ret;
}

// The uninit hook runs first because it may still use the private data that is freed after it.
void kr_hwaccel_uninit(NXCodecContext *ctx)
{
    if (ctx->hwaccel && ctx->hwaccel->uninit)
        ctx->hwaccel->uninit(ctx);
    if (ctx->internal)
        nx_freep(&ctx->internal->hwaccel_priv_data);
    ctx->hwaccel = nullptr;
    nx_buffer_unref(&ctx->hw_frames_ctx);
}

int kr_hwaccel_picture_private_alloc(NXCodecContext *ctx, void **hwaccel_picture_private)
{
    const KRHWAccel *hwaccel = ctx->hwaccel;
    if (!hwaccel || !hwaccel->frame_priv_data_size)
        return 0;
    // The new block overwrites the pointer, so a block still stored there would be lost.
    nx_assert0(!*hwaccel_picture_private);

    void *opaque = nullptr;
    if (hwaccel->free_frame_priv) {
        if (!ctx->hw_frames_ctx)
            return NXERROR(EINVAL);
        opaque = reinterpret_cast<NXHWFramesContext *>(ctx->hw_frames_ctx->data)->device_ctx;
    }
    *hwaccel_picture_private =
        nx_refstruct_alloc_ext(hwaccel->frame_priv_data_size, 0, opaque, hwaccel->free_frame_priv);
    return *hwaccel_picture_private ? 0 : NXERROR(ENOMEM);
}

// Fills in a frames context for hw_pix_fmt but does not initialise it, so the caller can still
// adjust it before nx_hwframe_ctx_init. *out_frames_ref is written on success alone and then
// carries the reference.
int kr_hwaccel_frames_params(NXCodecContext *ctx, NXBufferRef *device_ref,
                             NXPixelFormat hw_pix_fmt, NXBufferRef **out_frames_ref)
{
    const KRCodecHWConfig *config = find_hw_config(ctx, hw_pix_fmt);
    if (!config || !config->hwaccel || !config->hwaccel->frame_params)
        return NXERROR(ENOENT);
    const KRHWAccel *hwa = config->hwaccel;

    NXBufferRef *frames_ref = nx_hwframe_ctx_alloc(device_ref);
    if (!frames_ref)
        return NXERROR(ENOMEM);

    KRCodecInternal *in = ctx->internal;
    // Records whether the private block was made here, since a failure may free just that one. On
    // success it stays in ctx->internal, where hwaccel_init reuses it.
    bool own_priv = false;
    if (!in->hwaccel_priv_data && hwa->priv_data_size) {
        in->hwaccel_priv_data = nx_mallocz(hwa->priv_data_size);
        if (!in->hwaccel_priv_data) {
            nx_buffer_unref(&frames_ref);
            return NXERROR(ENOMEM);
        }
        own_priv = true;
    }

    const int ret = hwa->frame_params(ctx, frames_ref);
    if (ret < 0) {
        nx_buffer_unref(&frames_ref);
        if (own_priv)
            nx_freep(&in->hwaccel_priv_data);
        return ret;
    }
    auto *fc = reinterpret_cast<NXHWFramesContext *>(frames_ref->data);
    // A size of 0 stays 0; the additions apply to a pool that has a size. For example, 5 frames, 2
    // extra and 4 frame threads give 11.
    if (fc->initial_pool_size) {
        if (ctx->extra_hw_frames > 0)
            fc->initial_pool_size += ctx->extra_hw_frames;
        if (ctx->active_thread_type & NX_THREAD_FRAME)
            fc->initial_pool_size += ctx->threads;
    }
    *out_frames_ref = frames_ref;
    return 0;
}

int kr_hwaccel_check_device(NXCodecContext *ctx, NXHWDeviceType dev_type)
{
    if (!ctx->hwaccel)
        return NXERROR(ENOSYS);
    // An existing frames context is accepted at once; dev_type is compared on the device-context
    // path below.
    if (ctx->hw_frames_ctx)
        return 0;
    if (!ctx->hw_device_ctx) {
        nx_log(ctx, NX_LOG_ERROR,
               "A hardware frames or device context is required for hardware accelerated "
               "decoding.\n");
        return NXERROR(EINVAL);
    }
    const auto *dev = reinterpret_cast<const NXHWDeviceContext *>(ctx->hw_device_ctx->data);
    if (dev->type != dev_type) {
        nx_log(ctx, NX_LOG_ERROR, "Device type %s expected for hardware decoding, but got %s.\n",
               dev_name(dev_type), dev_name(dev->type));
        return NXERROR(EINVAL);
    }
    int ret = kr_hwaccel_frames_params(ctx, ctx->hw_device_ctx, ctx->hwaccel->pix_fmt,
                                       &ctx->hw_frames_ctx);
    if (ret < 0)
        return ret;
    auto *fc = reinterpret_cast<NXHWFramesContext *>(ctx->hw_frames_ctx->data);
    // Has to come before nx_hwframe_ctx_init, which works from this size: 11 from
    // kr_hwaccel_frames_params becomes 14.
    if (fc->initial_pool_size)
        fc->initial_pool_size += 3;
    ret = nx_hwframe_ctx_init(ctx->hw_frames_ctx);
    if (ret < 0) {
        // If the failed context stayed, the next call would return 0 at the hw_frames_ctx test
        // with an uninitialised one.
        nx_buffer_unref(&ctx->hw_frames_ctx);
        return ret;
    }
    return 0;
}
