// Decoder nodes: creating them for input streams and as loopback
// decoders, opening the codec with its options and hardware device, the
// codec hooks that pick the output format and route the views of
// multiview video to decoder outputs, and the view requests of the
// filter-graph binding.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krtools/korvid.h"
#include "krtools/korvid_dec_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/video_side_data.h"

// Each decoder starts in decoder_alloc, which registers it with the scheduler, and becomes usable
// in decoder_open, which fills it from DecoderOptions and opens the codec. A decoder for an input
// stream takes both steps in one call, while a loopback decoder is first wired to an encoder and
// opened later from a packet carrying that encoder's parameters. View requests collect in
// views_requested until the codec calls the format hook, which turns them into view_map. The
// buffer hook then marks frames with an output mask from that map, so a request takes effect at
// the next format negotiation.
int decode_stage_thread(void *arg);

namespace {

const char *decoder_log_name(void *obj)
{
    return reinterpret_cast<DecoderPriv *>(obj)->log_name;
}

// Log calls here pass the DecoderPriv itself as context, so both the name callback and the parent
// offset are written for that struct and not for the Decoder inside it.
const NXClass decoder_class = {
    .class_name = "Decoder",
    .item_name = decoder_log_name,
    .parent_log_context_offset = offsetof(DecoderPriv, log_parent),
    .category = NX_CLASS_CATEGORY_DECODER,
};

// The fallback text lets the result go straight to a %s even when the type has no name.
const char *type_name(int type)
{
    const char *name = nx_hwdevice_get_type_name(static_cast<NXHWDeviceType>(type));
    return name ? name : "none";
}

// Writes *pdp on success only. On failure whatever was allocated here is released again, so the
// caller has nothing to clean up.
int decoder_alloc(DecoderPriv **pdp, Scheduler *sch, int send_end_ts)
{
    auto *dp = static_cast<DecoderPriv *>(nx_mallocz(sizeof(DecoderPriv)));
    if (!dp)
        return NXERROR(ENOMEM);
    dp->dec.klass = &decoder_class;
    // Replaced by the position in decoders[] when the decoder is a loopback one.
    dp->index = -1;
    // Stays -1 until decoder_get_format_hook settles on a hardware format.
    dp->hwaccel_pix_fmt = -1;
    dp->hwaccel_output_format = -1;
    dp->last_frame_pts = NX_NOPTS_VALUE;
    dp->last_frame_tb = NXRational{1, 1};
    dp->last_filter_in_rescale_delta = NX_NOPTS_VALUE;
    dp->sch = sch;
    Decoder *dec = &dp->dec;

    dp->frame = nx_frame_alloc();
    dp->pkt = nx_packet_create();
    if (!dp->frame || !dp->pkt) {
        decoder_free(&dec);
        return NXERROR(ENOMEM);
    }

    // The scheduler keeps dp as the thread's argument, so dp has to outlive that thread. A result
    // of zero or more is the node index, which later goes into every SchNodeRef built for this
    // decoder.
    const int ret = scheduler_add_decoder(sch, decode_stage_thread, dp, send_end_ts);
    if (ret < 0) {
        decoder_free(&dec);
        return ret;
    }
    dp->sch_idx = static_cast<unsigned>(ret);
    *pdp = dp;
    return 0;
}

void warn_manual_views(void *logctx)
{
    nx_log(logctx, NX_LOG_WARNING,
           "Manually selecting views with -view_ids is not recommended, use view specifiers "
           "instead\n");
}

// Finds or creates the device the decoder works with and hands it to the
// codec context.
int hw_device_setup(DecoderPriv *dp, const NXCodec *codec, const char *device_name)
{
    HWDevice *dev = nullptr;
    int err = 0;
    bool auto_device = false;

    // A given name is first looked up among the existing devices. If it is not there, auto mode
    // leaves the creation to the probing further down, generic mode creates the device at once,
    // and other modes carry on without one.
    if (device_name) {
        dev = hw_registry_find_name(device_name);
        if (!dev) {
            if (dp->hwaccel_id == HWACCEL_AUTO)
                auto_device = true;
            else if (dp->hwaccel_id == HWACCEL_GENERIC)
                err = hw_registry_create_default(dp->hwaccel_device_type, device_name, &dev);
            else
                return 0;
        } else if (dp->hwaccel_id == HWACCEL_AUTO) {
            // Auto mode adopts the type of the named device, because the format hook compares
            // codec configurations with this field.
            dp->hwaccel_device_type = dev->type;
        } else if (dp->hwaccel_device_type != dev->type) {
            nx_log(dp, NX_LOG_ERROR,
                   "Invalid hwaccel device specified for decoder: device %s of type %s is not "
                   "usable with hwaccel %s.\n",
                   dev->name, type_name(dev->type), type_name(dp->hwaccel_device_type));
            return NXERROR(EINVAL);
        }
    } else if (dp->hwaccel_id == HWACCEL_AUTO) {
        auto_device = true;
    } else if (dp->hwaccel_id == HWACCEL_GENERIC) {
        dev = hw_registry_find_type(dp->hwaccel_device_type);
        // For QSV, a device registered under this fixed name is tried before a new one is created.
        if (!dev && dp->hwaccel_device_type == NX_HWDEVICE_TYPE_QSV)
            dev = hw_registry_find_name("__qsv_device");
        if (!dev)
            err = hw_registry_create_default(dp->hwaccel_device_type, nullptr, &dev);
    } else {
        // Neither auto nor generic mode was chosen. An existing device of a type the codec
        // supports is still attached, but none is created, and finding none is no error.
        for (int i = 0; const KRCodecHWConfig *config = nx_codec_hw_config(codec, i); i++) {
            if (!(config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            dev = hw_registry_find_type(config->device_type);
            if (dev)
                break;
        }
        if (!dev)
            return 0;
    }

    // Auto mode makes two passes over the codec's configurations, first for existing devices and
    // then for new ones. If the codec lists types A and B and only a B device exists, B is used
    // although A comes first.
    if (auto_device) {
        if (!nx_codec_hw_config(codec, 0))
            return 0;
        for (int i = 0; !dev; i++) {
            const KRCodecHWConfig *config = nx_codec_hw_config(codec, i);
            if (!config)
                break;
            dev = hw_registry_find_type(config->device_type);
            if (dev)
                nx_log(dp, NX_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                       type_name(config->device_type), dev->name);
        }
        for (int i = 0; !dev; i++) {
            const KRCodecHWConfig *config = nx_codec_hw_config(codec, i);
            if (!config)
                break;
            // A failed creation just moves on to the next configuration. A name that matched no
            // existing device is offered to each type in turn until one accepts it.
            err = hw_registry_create_default(config->device_type, device_name, &dev);
            if (!dev)
                continue;
            if (device_name)
                nx_log(dp, NX_LOG_INFO,
                       "Using auto hwaccel type %s with new device created from %s.\n",
                       type_name(config->device_type), device_name);
            else
                nx_log(dp, NX_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                       type_name(config->device_type));
        }
        if (!dev) {
            nx_log(dp, NX_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
            // Switching the mode off makes the format hook pass over hardware formats, so decoding
            // goes on in software.
            dp->hwaccel_id = HWACCEL_NONE;
            return 0;
        }
        dp->hwaccel_device_type = dev->type;
    }

    // Only generic mode can get here without a device, and err then holds the reason its creation
    // failed.
    if (!dev) {
        nx_log(dp, NX_LOG_ERROR,
               "No device available for decoder: device type %s needed for codec %s.\n",
               type_name(dp->hwaccel_device_type), codec->name);
        return err;
    }

    dp->dec_ctx->hw_device_ctx = nx_buffer_ref(dev->device_ref);
    return dp->dec_ctx->hw_device_ctx ? 0 : NXERROR(ENOMEM);
}

// Maps the requested views onto the views of the coming sequence and
// tells the codec which to decode. Runs inside the get-format hook.
int multiview_setup(DecoderPriv *dp, NXCodecContext *ctx)
{
    // Without requests, or with a single one for index 0, no routing is needed. The map stays null
    // and the buffer hook leaves frames unmarked.
    if (!dp->nb_views_requested ||
        (dp->nb_views_requested == 1 && dp->views_requested[0].vs.kind == VIEW_SPEC_INDEX &&
         dp->views_requested[0].vs.val == 0))
        return 0;

    // The hook may run again for a sequence with other views, so the map is rebuilt each time.
    // Clearing it first keeps old masks from being used if a later step fails.
    nx_freep(&dp->view_map);
    dp->nb_view_map = 0;

    unsigned nb_views = 0;
    int ret = nx_opt_get_array_size(ctx, "view_ids_available", NX_OPT_SEARCH_CHILDREN, &nb_views);
    if (ret < 0) {
        nx_log(dp, NX_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
               ctx->codec->p.name);
        return NXERROR(ENOSYS);
    }

    // Wanted views are a 32-bit set of positions.
    unsigned ids[32];
    unsigned pos[32];
    bool have_pos = false;
    if (nb_views > 0) {
        // At most 31 views pass, which keeps ids and pos within their arrays and each shift of
        // wanted within 32 bits.
        if (nb_views >= 32) {
            nx_log(dp, NX_LOG_ERROR, "Too many views in video: %u\n", nb_views);
            return NXERROR(ENOSYS);
        }
        ret = nx_opt_get_array(ctx, "view_ids_available", NX_OPT_SEARCH_CHILDREN, 0, nb_views,
                               NX_OPT_TYPE_UINT, ids);
        if (ret < 0)
            return ret;
        unsigned nb_pos = 0;
        // Positions are optional. If the codec has none, or their count differs from that of the
        // ids, have_pos stays false and requests by position match nothing.
        ret = nx_opt_get_array_size(ctx, "view_pos_available", NX_OPT_SEARCH_CHILDREN, &nb_pos);
        if (ret >= 0 && nb_pos == nb_views) {
            ret = nx_opt_get_array(ctx, "view_pos_available", NX_OPT_SEARCH_CHILDREN, 0, nb_views,
                                   NX_OPT_TYPE_UINT, pos);
            if (ret < 0)
                return ret;
            have_pos = true;
        }
    } else {
        // An empty list is treated as one view with id 0 and unspecified position, so requests for
        // index 0 or id 0 still succeed.
        nb_views = 1;
        ids[0] = 0;
        pos[0] = NX_STEREO3D_VIEW_UNSPEC;
        have_pos = true;
    }

    dp->view_map = static_cast<DecoderViewMap *>(nx_calloc(nb_views, sizeof(*dp->view_map)));
    if (!dp->view_map)
        return NXERROR(ENOMEM);
    dp->nb_view_map = static_cast<int>(nb_views);
    for (unsigned i = 0; i < nb_views; i++)
        dp->view_map[i].id = ids[i];

    // With xerror set, a request that matches nothing fails the setup. Otherwise it is logged as a
    // warning and dropped for this sequence.
    const int level = xerror ? NX_LOG_ERROR : NX_LOG_WARNING;
    uint32_t wanted = 0;
    for (int i = 0; i < dp->nb_views_requested; i++) {
        const ViewSpec *vs = &dp->views_requested[i].vs;
        // Bit i stands for request i, so one view can feed several outputs. With two views and the
        // requests "index 1" and "all", view 0 gets mask 2, view 1 gets mask 3, and wanted ends as
        // 3.
        const uint64_t out_mask = uint64_t(1) << i;
        // One past the last view means "not found", and the search loops also use it to stop at
        // the first match.
        unsigned found = nb_views;
        switch (vs->kind) {
        case VIEW_SPEC_INDEX:
            if (vs->val < nb_views)
                found = vs->val;
            else
                nx_log(dp, level,
                       "View with index %u requested, but only %u views available in current "
                       "video sequence (more views may or may not be available in later "
                       "sequences).\n",
                       vs->val, nb_views);
            break;
        case VIEW_SPEC_ID:
            for (unsigned j = 0; j < nb_views && found == nb_views; j++) {
                if (ids[j] == vs->val)
                    found = j;
            }
            if (found == nb_views)
                nx_log(dp, level,
                       "View with ID %u requested, but is not available in the video sequence\n",
                       vs->val);
            break;
        case VIEW_SPEC_POSITION:
            for (unsigned j = 0; have_pos && j < nb_views && found == nb_views; j++) {
                if (pos[j] == vs->val)
                    found = j;
            }
            if (found == nb_views) {
                const char *name = nx_stereo3d_view_name(vs->val);
                nx_log(dp, level,
                       "View position '%s' requested, but is not available in the video "
                       "sequence\n",
                       name ? name : "unknown");
            }
            break;
        case VIEW_SPEC_ALL:
            for (unsigned j = 0; j < nb_views; j++) {
                dp->view_map[j].out_mask |= out_mask;
                wanted |= uint32_t(1) << j;
            }
            // This continues the loop over requests, skipping the code below that handles a single
            // matched view.
            continue;
        default:
            break;
        }
        if (found == nb_views) {
            if (xerror)
                return NXERROR(EINVAL);
            continue;
        }
        dp->view_map[found].out_mask |= out_mask;
        wanted |= uint32_t(1) << found;
    }

    // Without xerror, every request may have been dropped with a warning. An empty selection is an
    // error even then.
    if (!wanted) {
        nx_log(dp, NX_LOG_ERROR, "No views were selected for decoding\n");
        return NXERROR(EINVAL);
    }

    // Positions in the list are turned back into view ids, which is what the option takes. With
    // ids 0 and 5 and wanted equal to 2, the array holds only 5.
    int wanted_ids[32];
    unsigned nb_wanted = 0;
    for (unsigned j = 0; j < nb_views; j++) {
        if (wanted & (uint32_t(1) << j))
            wanted_ids[nb_wanted++] = static_cast<int>(ids[j]);
    }
    ret = nx_opt_set(ctx, "view_ids", "", NX_OPT_SEARCH_CHILDREN);
    if (ret < 0)
        return ret;
    ret = nx_opt_set_array(ctx, "view_ids", NX_OPT_SEARCH_CHILDREN, 0, nb_wanted, NX_OPT_TYPE_INT,
                           wanted_ids);
    if (ret < 0)
        return ret;

    // Allocated at the first multiview setup, reused by later ones and released in decoder_free.
    if (!dp->frame_tmp_ref) {
        dp->frame_tmp_ref = nx_frame_alloc();
        if (!dp->frame_tmp_ref)
            return NXERROR(ENOMEM);
    }
    return 0;
}

// Sets up the views first, then returns the first listed format that is either a software one or a
// hardware one fitting the chosen device type. The list ends with NX_PIX_FMT_NONE, so when nothing
// fits the loop stops there and returns that value, the same answer as for a failed view setup.
NXPixelFormat decoder_get_format_hook(NXCodecContext *s, const NXPixelFormat *pix_fmts)
{
    DecoderPriv *dp = static_cast<DecoderPriv *>(s->opaque);
    const int ret = multiview_setup(dp, s);
    if (ret < 0) {
        nx_log(dp, NX_LOG_ERROR, "Error setting up multiview decoding: %s\n", nx_err2str(ret));
        return NX_PIX_FMT_NONE;
    }

    const NXPixelFormat *p;
    for (p = pix_fmts; *p != NX_PIX_FMT_NONE; p++) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(*p);
        // A software format, or one without a descriptor, ends the search, so hardware formats
        // listed after it are not considered.
        if (!desc || !(desc->flags & NX_PIX_FMT_FLAG_HWACCEL))
            break;
        if (dp->hwaccel_id != HWACCEL_GENERIC && dp->hwaccel_id != HWACCEL_AUTO)
            continue;
        // The pointer is null after the loop if no configuration offers this format through a
        // device context. A configuration that does must also match the device type settled in
        // hw_device_setup, or the next format is tried.
        const KRCodecHWConfig *config = nullptr;
        for (int i = 0; (config = nx_codec_hw_config(&s->codec->p, i)); i++) {
            if ((config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
                config->pix_fmt == *p)
                break;
        }
        if (config && config->device_type == dp->hwaccel_device_type) {
            dp->hwaccel_pix_fmt = *p;
            break;
        }
    }
    return *p;
}

// Stores the output mask itself in frame->opaque, as an integer and not as an address, before the
// default allocator runs. A frame without view id side data counts as view 0, and an id missing
// from the map leaves opaque as it was.
int decoder_get_buffer_hook(NXCodecContext *s, NXFrame *frame, int flags)
{
    DecoderPriv *dp = static_cast<DecoderPriv *>(s->opaque);
    if (dp->view_map) {
        const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_VIEW_ID);
        unsigned id = 0;
        // The size check keeps the copy inside the side data. A record that is too short is
        // treated as id 0.
        if (sd && sd->size >= sizeof(int))
            memcpy(&id, sd->data, sizeof(id));
        for (int i = 0; i < dp->nb_view_map; i++) {
            if (dp->view_map[i].id == id) {
                frame->opaque = reinterpret_cast<void *>(uintptr_t(dp->view_map[i].out_mask));
                break;
            }
        }
    }
    return nxcodec_default_get_buffer(s, frame, flags);
}

// What a decoded-parameters frame learns from the opened codec.
int decoded_params_fill(DecoderPriv *dp, NXFrame *param_out)
{
    const NXCodecContext *ctx = dp->dec_ctx;
    if (dp->dec.type == NXMEDIA_TYPE_AUDIO) {
        param_out->format = ctx->sample_fmt;
        param_out->sample_rate = ctx->sample_rate;
        const int ret = nx_channel_layout_copy(&param_out->ch_layout, &ctx->ch_layout);
        if (ret < 0)
            return ret;
    } else if (dp->dec.type == NXMEDIA_TYPE_VIDEO) {
        param_out->format = ctx->pix_fmt;
        param_out->width = ctx->width;
        param_out->height = ctx->height;
        param_out->sample_aspect_ratio = ctx->sample_aspect_ratio;
        param_out->colorspace = static_cast<NXColorSpace>(ctx->colorspace);
        param_out->color_range = static_cast<NXColorRange>(ctx->color_range);
        param_out->alpha_mode = static_cast<NXAlphaMode>(ctx->alpha_mode);
    }
    // The caller's frame may already carry side data. It is emptied first so that the frame ends
    // up with clones of the codec's entries and nothing else.
    nx_frame_side_data_free(&param_out->side_data, &param_out->nb_side_data);
    for (int i = 0; i < ctx->nb_decoded_side_data; i++) {
        const int ret = nx_frame_side_data_clone(&param_out->side_data, &param_out->nb_side_data,
                                                 ctx->decoded_side_data[i], 0);
        if (ret < 0)
            return ret;
    }
    param_out->time_base = ctx->pkt_timebase;
    return 0;
}

// Expects a decoder whose dec_ctx has not been created yet. On failure it frees nothing, leaving
// what was built so far in dp for decoder_free. The options dictionary is changed along the way: a
// default may be added, and applied entries are removed.
int decoder_open(DecoderPriv *dp, NXDictionary **dec_opts, const DecoderOptions *o,
                 NXFrame *param_out)
{
    const NXCodec *codec = &o->codec->p;

    dp->flags = o->flags;
    dp->log_parent = o->log_parent;
    dp->dec.type = codec->type;
    dp->framerate_in = o->framerate;
    dp->hwaccel_id = o->hwaccel_id;
    dp->hwaccel_device_type = o->hwaccel_device_type;
    dp->hwaccel_output_format = o->hwaccel_output_format;
    snprintf(dp->log_name, sizeof(dp->log_name), "dec:%s", codec->name);
    nx_freep(&dp->parent_name);
    // A missing name becomes an empty string, so the refusal message further down has something to
    // print.
    dp->parent_name = nx_strdup(o->name ? o->name : "");
    if (!dp->parent_name)
        return NXERROR(ENOMEM);

    // Only the subtitle duration fix needs these frames. If an allocation fails midway, the
    // earlier frames stay in dp.
    if (codec->type == NXMEDIA_TYPE_SUBTITLE && (dp->flags & DECODER_FLAG_FIX_SUB_DURATION)) {
        for (NXFrame *&f : dp->sub_prev) {
            f = nx_frame_alloc();
            if (!f)
                return NXERROR(ENOMEM);
        }
        dp->sub_heartbeat = nx_frame_alloc();
        if (!dp->sub_heartbeat)
            return NXERROR(ENOMEM);
    }

    dp->sar_override = o->par->sample_aspect_ratio;

    dp->dec_ctx = nx_codec_context_alloc(codec);
    if (!dp->dec_ctx)
        return NXERROR(ENOMEM);
    int ret = nx_codec_params_to_context(dp->dec_ctx, o->par);
    if (ret < 0) {
        nx_log(dp, NX_LOG_ERROR, "Error initializing the decoder context.\n");
        return ret;
    }

    // Both hooks reach dp through this pointer, so it is set before the codec is opened and can
    // call them.
    dp->dec_ctx->opaque = dp;
    dp->dec_ctx->get_format = decoder_get_format_hook;
    dp->dec_ctx->get_buffer2 = decoder_get_buffer_hook;
    dp->dec_ctx->pkt_timebase = o->time_base;

    // The default is added only if the key is absent, so a thread count given by the user wins.
    if (!nx_dict_get(*dec_opts, "threads", nullptr, 0)) {
        ret = nx_dict_set(dec_opts, "threads", "auto", 0);
        if (ret < 0)
            return ret;
    }

    // Has to precede the open, because it leaves the device reference in dec_ctx and may change
    // the acceleration mode and device type that the format hook reads.
    ret = hw_device_setup(dp, codec, o->hwaccel_device);
    if (ret < 0) {
        nx_log(dp, NX_LOG_ERROR, "Hardware device setup failed for decoder: %s\n",
               nx_err2str(ret));
        return ret;
    }

    // Entries that the context or its private options accept are taken out of the dictionary. What
    // remains goes to options_check_all_used, whose error ends the open.
    ret = nx_opt_set_dict2(dp->dec_ctx, dec_opts, NX_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        nx_log(dp, NX_LOG_ERROR, "Error applying decoder options: %s\n", nx_err2str(ret));
        return ret;
    }
    ret = options_check_all_used(*dec_opts);
    if (ret < 0)
        return ret;

    // Packet side records travel on to the frames.
    dp->dec_ctx->flags |= NX_CODEC_FLAG_COPY_OPAQUE;
    if (dp->flags & DECODER_FLAG_BITEXACT)
        dp->dec_ctx->flags |= NX_CODEC_FLAG_BITEXACT;
    // The decoder stage crops frames itself, without alignment.
    dp->apply_cropping = dp->dec_ctx->apply_cropping;
    // The configured value was saved in dp on the line above. In the other order it would be lost.
    dp->dec_ctx->apply_cropping = 0;

    // No dictionary is passed because the options were already applied to the context.
    ret = nxcodec_open2(dp->dec_ctx, codec, nullptr);
    if (ret < 0) {
        // A stream the decoder refuses by design (AAC-ELD with low-delay
        // SBR, say): the lines say what is refused, not that a patch is
        // wanted; the decoder's own line above names the tool.
        if (ret != NXERROR_PATCHWELCOME) {
            nx_log(dp, NX_LOG_ERROR, "Error while opening decoder: %s\n", nx_err2str(ret));
            return ret;
        }
        nx_log(dp, NX_LOG_ERROR,
               "Error while opening decoder: the stream uses a coding tool it refuses\n");
        failure_cause_set("the %s decoder refuses input stream #%s: it uses a coding tool that "
                          "this build does not decode (named above); -c copy keeps the stream "
                          "as it is",
                          codec->name, dp->parent_name);
        return ret;
    }

    if (dp->dec_ctx->hw_device_ctx) {
        // Two hardware frames are added to the requested count, so 3 becomes 5, while a negative
        // count gives 2.
        const int extra = dp->dec_ctx->extra_hw_frames;
        dp->dec_ctx->extra_hw_frames = extra >= 0 ? extra + 2 : 2;
    }

    // A copy of its own: the codec context goes away when the thread ends
    // while consumers may still read the header.
    nx_freep(&dp->dec.subtitle_header);
    dp->dec.subtitle_header_size = 0;
    if (dp->dec_ctx->subtitle_header && dp->dec_ctx->subtitle_header_size > 0) {
        const size_t size = static_cast<size_t>(dp->dec_ctx->subtitle_header_size);
        // The extra zeroed byte ends the copy like a C string, and the stored size does not count
        // it.
        auto *header = static_cast<uint8_t *>(nx_mallocz(size + 1));
        if (!header)
            return NXERROR(ENOMEM);
        memcpy(header, dp->dec_ctx->subtitle_header, size);
        dp->dec.subtitle_header = header;
        dp->dec.subtitle_header_size = dp->dec_ctx->subtitle_header_size;
    }

    // Read after the open, so the frame gets the values the decoder has settled on by then.
    return param_out ? decoded_params_fill(dp, param_out) : 0;
}

} // namespace

// Returns the scheduler index of the new decoder, or a negative error. If the open fails,
// decoder_free also resets *pdec to null; if the allocation fails, *pdec is not touched.
int decoder_setup_for_stream(Decoder **pdec, Scheduler *sch, NXDictionary **dec_opts,
                             const DecoderOptions *o, NXFrame *param_out)
{
    DecoderPriv *dp = nullptr;
    int ret = decoder_alloc(&dp, sch, !!(o->flags & DECODER_FLAG_SEND_END_TS));
    if (ret < 0)
        return ret;
    *pdec = &dp->dec;

    // This lookup has to come before decoder_open, which removes applied options from the
    // dictionary. The flag later makes decoder_request_view refuse view specifiers.
    if (nx_dict_get(*dec_opts, "view_ids", nullptr, 0)) {
        warn_manual_views(o->log_parent);
        dp->multiview_user_config = 1;
    }

    ret = decoder_open(dp, dec_opts, o, param_out);
    if (ret < 0) {
        decoder_free(pdec);
        return ret;
    }
    return static_cast<int>(dp->sch_idx);
}

// Creates a decoder fed by the encoder of the output stream that arg names by file and stream
// index. The codec is not opened here, since its parameters arrive with a packet; the options and
// any decoder chosen by name are kept for decoder_standalone_open.
int loopback_decoder_create(FileOptions *o, const char *arg, Scheduler *sch)
{
    DecoderPriv *dp = nullptr;
    int ret = decoder_alloc(&dp, sch, 0);
    if (ret < 0)
        return ret;
    ret = array_grow_zeroed(&decoders, sizeof(*decoders), &nb_decoders, nb_decoders + 1);
    if (ret < 0) {
        Decoder *dec = &dp->dec;
        decoder_free(&dec);
        return ret;
    }
    // From here on the decoder belongs to decoders[] and is freed with it.
    decoders[nb_decoders - 1] = &dp->dec;
    dp->index = nb_decoders - 1;

    char *p;
    // For "1:0" this reads file 1 and stops at the colon, which is skipped before stream 0 is
    // read. A bare "1" leaves nothing for the second strtol, which then gives 0, the first stream.
    const long of_idx = strtol(arg, &p, 0);
    if (of_idx < 0 || of_idx >= nb_output_files) {
        nx_log(dp, NX_LOG_ERROR, "Invalid output file index '%ld' in %s\n", of_idx, arg);
        return NXERROR(EINVAL);
    }
    const OutputFile *of = output_files[of_idx];

    // One separator character, when there is one.
    if (*p)
        p++;
    const long ost_idx = strtol(p, &p, 0);
    if (ost_idx < 0 || ost_idx >= of->nb_streams) {
        nx_log(dp, NX_LOG_ERROR, "Invalid output stream index '%ld' in %s\n", ost_idx, arg);
        return NXERROR(EINVAL);
    }
    OutputStream *ost = of->streams[ost_idx];
    // The scheduler link below starts at an encoder node, so a stream without an encoder cannot
    // feed a decoder.
    if (!ost->enc) {
        const char *name = ost->klass && ost->klass->item_name ? ost->klass->item_name(ost) : "";
        nx_log(dp, NX_LOG_ERROR, "Output stream %s has no encoder\n", name);
        return NXERROR(EINVAL);
    }

    // Taken from the output stream for now, so the type is known before a codec is. decoder_open
    // sets it again from the codec.
    dp->dec.type = ost->type;

    // A result of zero or more is used as the encoder's node index in the connection that follows.
    ret = encoder_mark_loopback(ost->enc);
    if (ret < 0)
        return ret;
    ret = scheduler_connect(sch, SchNodeRef{SCH_NODE_ENCODER, static_cast<uint32_t>(ret), 0},
                            SchNodeRef{SCH_NODE_DECODER, dp->sch_idx, 0});
    if (ret < 0)
        return ret;

    // The decoder needs its own copy, because it is opened only later and the open takes entries
    // out of the dictionary.
    ret = nx_dict_copy(&dp->standalone_opts, o->group->codec_opts, 0);
    if (ret < 0)
        return ret;
    if (nx_dict_get(dp->standalone_opts, "view_ids", nullptr, 0)) {
        warn_manual_views(dp);
        dp->multiview_user_config = 1;
    }

    // If several decoders were named, the last one counts.
    if (o->codec.nb_opt) {
        const char *name = o->codec.opt[o->codec.nb_opt - 1].u.str;
        dp->standalone_codec = nx_codec_find_decoder_by_name(name);
        if (!dp->standalone_codec) {
            nx_log(dp, NX_LOG_ERROR, "No such decoder: %s\n", name);
            return NXERROR_DECODER_NOT_FOUND;
        }
    }
    return 0;
}

// Opens a loopback decoder with the encoder parameters found in the side record of a packet. A
// packet without them gives NXERROR_BUG, as this points to an internal error and not to a bad
// stream.
int decoder_standalone_open(DecoderPriv *dp, const NXPacket *pkt)
{
    const FrameSideRecord *fd =
        pkt->opaque_ref ? reinterpret_cast<const FrameSideRecord *>(pkt->opaque_ref->data)
                        : nullptr;
    if (!fd || !fd->enc_params)
        return NXERROR_BUG;

    DecoderOptions o{};
    o.par = fd->enc_params;
    o.time_base = pkt->time_base;
    // The other unset options can stay zero, but this field uses -1 for "not set", as in
    // decoder_alloc.
    o.hwaccel_output_format = -1;
    // A decoder named by the user takes precedence over the default one for the codec id.
    const NXCodec *codec = dp->standalone_codec;
    if (!codec)
        codec = nx_codec_find_decoder(o.par->codec_id);
    if (!codec) {
        const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(o.par->codec_id);
        nx_log(dp, NX_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n",
               desc ? desc->name : "?");
        return NXERROR_DECODER_NOT_FOUND;
    }
    o.codec = kr_codec(codec);

    // A buffer on the stack is enough, because decoder_open makes its own copy of the name. Index
    // 2 gives "dec2".
    char name[16];
    snprintf(name, sizeof(name), "dec%d", dp->index);
    o.name = name;
    return decoder_open(dp, &dp->standalone_opts, &o, nullptr);
}

// Sets *src to the decoder output that delivers the wanted view, reusing the output of an equal
// earlier request and adding one otherwise. The request is only recorded here; multiview_setup
// matches it against the views of the stream.
int decoder_request_view(Decoder *dec, const ViewSpec *vs, SchNodeRef *src)
{
    DecoderPriv *dp = decoder_priv(dec);
    const bool no_spec = !vs || vs->kind == VIEW_SPEC_NONE;

    if (dp->multiview_user_config) {
        // The selection was already made through view_ids, so only a caller without a specifier
        // can be served, and it gets output 0.
        if (no_spec) {
            *src = SchNodeRef{SCH_NODE_DECODER, dp->sch_idx, 0};
            return 0;
        }
        nx_log(dp, NX_LOG_ERROR,
               "Manually selecting views with -view_ids cannot be combined with view selection "
               "via stream specifiers. It is strongly recommended you always use stream "
               "specifiers only.\n");
        return NXERROR(EINVAL);
    }

    // No specifier: the base view.
    const ViewSpec want = no_spec ? ViewSpec{VIEW_SPEC_INDEX, 0} : *vs;
    for (int i = 0; i < dp->nb_views_requested; i++) {
        const DecoderViewRequest *r = &dp->views_requested[i];
        // For "all" the value carries no meaning and is not compared. Requests are compared as
        // written, so index 0 and id 0 get separate outputs even if they turn out to be the same
        // view.
        if (r->vs.kind == want.kind && (want.kind == VIEW_SPEC_ALL || r->vs.val == want.val)) {
            *src = SchNodeRef{SCH_NODE_DECODER, dp->sch_idx, r->out_idx};
            return 0;
        }
    }

    // The position of a request becomes its bit in a 64-bit output mask, which is why the number
    // of requests needs a limit.
    if (dp->nb_views_requested >= DECODER_MAX_VIEW_REQUESTS) {
        nx_log(dp, NX_LOG_ERROR, "Too many view specifiers\n");
        return NXERROR(ENOSYS);
    }

    // The first request takes output 0 without asking the scheduler, and each later one has an
    // output added for it.
    unsigned out_idx = 0;
    if (dp->nb_views_requested > 0) {
        const int ret = scheduler_add_decoder_output(dp->sch, dp->sch_idx);
        if (ret < 0)
            return ret;
        out_idx = static_cast<unsigned>(ret);
    }
    const int ret = array_grow_zeroed(&dp->views_requested, sizeof(*dp->views_requested),
                                      &dp->nb_views_requested, dp->nb_views_requested + 1);
    if (ret < 0)
        return ret;
    dp->views_requested[dp->nb_views_requested - 1] = DecoderViewRequest{want, out_idx};
    *src = SchNodeRef{SCH_NODE_DECODER, dp->sch_idx, out_idx};
    return 0;
}

// Also works on a half-built decoder, as decoder_alloc relies on when it fails: fields not yet
// filled are still null from the zeroed allocation. It does not touch decoders[] or the scheduler,
// so references held there are the caller's concern.
void decoder_free(Decoder **pdec)
{
    if (!*pdec)
        return;
    DecoderPriv *dp = decoder_priv(*pdec);
    nx_codec_context_free(&dp->dec_ctx);
    nx_frame_free(&dp->frame);
    nx_frame_free(&dp->frame_tmp_ref);
    nx_packet_destroy(&dp->pkt);
    nx_dict_free(&dp->standalone_opts);
    for (NXFrame *&f : dp->sub_prev)
        nx_frame_free(&f);
    nx_frame_free(&dp->sub_heartbeat);
    nx_freep(&dp->parent_name);
    nx_freep(&dp->views_requested);
    nx_freep(&dp->view_map);
    nx_freep(&dp->dec.subtitle_header);
    nx_free(dp);
    *pdec = nullptr;
}

// Names the filter input after the decoder, "dec0" for index 0, then resolves the view. The
// previous name is released first, and the new one stays in opts even if the view request fails.
int decoder_output_name(Decoder *dec, InputFilter *, FilterInputOptions *opts, const ViewSpec *vs,
                        SchNodeRef *src)
{
    DecoderPriv *dp = decoder_priv(dec);

    nx_freep(&opts->name);
    opts->name = nx_asprintf("dec%d", dp->index);
    if (!opts->name)
        return NXERROR(ENOMEM);
    return decoder_request_view(dec, vs, src);
}
