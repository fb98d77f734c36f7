// The per-stream half of opening an input: one InputStream per container
// stream with its per-stream options applied and its decoder chosen.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_demux_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"

namespace {

// Hands the logger the text that input_stream_add builds into log_name, so a message logged on an
// InputStream carries its type, input index, stream index and codec.
const char *input_stream_item_name(void *obj)
{
    return static_cast<InputStream *>(obj)->log_name;
}

// input_stream_add stores this in klass before anything else, because the option lookups and
// nx_log calls that follow take the stream itself as their log context.
const NXClass input_stream_class = {
    .class_name = "InputStream",
    .item_name = input_stream_item_name,
    .category = NX_CLASS_CATEGORY_DEMUXER,
};

// -apply_cropping is read like an integer option with named values.
const NXOption apply_cropping_options[] = {
    {"apply_cropping", nullptr, 0, NX_OPT_TYPE_INT, {.i64 = 1}, 0, 3, 0, "apply_cropping"},
    {"none", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, 0, "apply_cropping"},
    {"all", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, 0, "apply_cropping"},
    {"codec", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, 0, "apply_cropping"},
    {"container", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 3}, 0, 0, 0, "apply_cropping"},
    {},
};

// Exists only so that nx_opt_eval_int has an object to work on: input_stream_add passes the
// address of a pointer to this class, which stands in for a struct whose first member is its
// class.
const NXClass apply_cropping_class = {
    .class_name = "apply_cropping",
    .item_name = nx_default_item_name,
    .option = apply_cropping_options,
};

// These values must stay equal to the named constants in apply_cropping_options, since the
// evaluator writes the number straight into ist->apply_cropping. input_stream_add_filter compares
// against the bare 1 and 3, so a renumbering has to reach it too.
enum CropMode { CROP_NONE = 0, CROP_ALL = 1, CROP_CODEC = 2, CROP_CONTAINER = 3 };

// The text as a number with automatic base, or else its first four
// characters as a little-endian four-character code.
uint32_t codec_tag_parse(const char *s)
{
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-zero octal: "0x31" gives 49 and "010" gives 8.
    uint32_t tag = (uint32_t)strtol(s, &end, 0);
    // Any character left over means the text was no number as a whole, so digits read before it
    // are thrown away too: "12ab" is taken as four characters, not as 12.
    if (*end) {
        tag = 0;
        // The first character lands in the lowest byte: "avc1" gives 0x31637661. A shorter text
        // leaves the upper bytes zero, so "ab" gives 0x6261, and characters past the fourth are
        // ignored.
        for (int i = 0; i < 4 && s[i]; i++)
            tag |= (uint32_t)(uint8_t)s[i] << (8 * i);
    }
    return tag;
}

// Turns the rotation and flip options into a display matrix in the side data of st->codecpar. It
// has to run before input_stream_add copies those parameters into ist->par, or the decoder and
// filters would not see the matrix. With none of the three options given, the container's own
// matrix is left alone.
int display_matrix_add(InputStream *ist, const FileOptions *o)
{
    NXFormatContext *ic = ist->file->ctx;
    NXStream *st = ist->st;
    // NAN and -1 mark an option as not given, so that an explicit 0 still counts: a rotation of 0
    // replaces the container's matrix with one that does not rotate.
    double rotation = NAN;
    int hflip = -1, vflip = -1;
    stream_option_get_double(ist, &o->display_rotation, ic, st, &rotation);
    stream_option_get_int(ist, &o->display_hflip, ic, st, &hflip);
    stream_option_get_int(ist, &o->display_vflip, ic, st, &vflip);
    const bool rotation_set = !std::isnan(rotation);
    if (!rotation_set && hflip == -1 && vflip == -1)
        return 0;

    NXPacketSideData *sd =
        nx_side_data_array_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                               NX_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
    if (!sd) {
        nx_log(ist, NX_LOG_FATAL, "Failed to generate a display matrix!\n");
        return NXERROR(ENOMEM);
    }
    int32_t *m = reinterpret_cast<int32_t *>(sd->data);
    // This call writes the whole matrix, so it comes before the flips, which modify what is there.
    // The option's angle runs opposite to the function's: 90 is passed as -90.
    nx_display_rotation_set(m, rotation_set ? -rotation : -0.0);
    // Both -1 (not given) and 0 mean no flip here.
    nx_display_matrix_flip(m, hflip > 0, vflip > 0);
    // Read later in input_stream_add, which then tells the decoder to prefer the packet side's
    // display matrix over one found in the bitstream.
    ist->force_display_matrix = 1;
    return 0;
}

// Resolves the hwaccel options into ist->dec_opts for the decoder and, through the two out
// parameters, into the method and device type that input_stream_choose_decoder selects by. Both
// outputs are "none" unless a method is named.
int hwaccel_options_set(InputStream *ist, const FileOptions *o, int *hwaccel_id,
                        int *device_type)
{
    NXFormatContext *ic = ist->file->ctx;
    NXStream *st = ist->st;
    const char *hwaccel = nullptr, *output_format = nullptr, *device = nullptr;
    stream_option_get_string(ist, &o->hwaccel, ic, st, &hwaccel);
    stream_option_get_string(ist, &o->hwaccel_output_format, ic, st, &output_format);
    stream_option_get_string(ist, &o->hwaccel_device, ic, st, &device);

    ist->dec_opts.hwaccel_output_format = -1;
    if (output_format) {
        ist->dec_opts.hwaccel_output_format = nx_get_pix_fmt(output_format);
        if (ist->dec_opts.hwaccel_output_format < 0)
            nx_log(ist, NX_LOG_FATAL, "Unrecognised hwaccel output format: %s", output_format);
    } else if (hwaccel && (!strcmp(hwaccel, "cuvid") || !strcmp(hwaccel, "qsv"))) {
        // This branch tests the name as the user typed it, so it must stay ahead of the renaming
        // below: "cuvid" gets a default output format, while "nvdec" and "cuda" get none although
        // all three end up as the same device type.
        const char *fmt = !strcmp(hwaccel, "cuvid") ? "cuda" : "qsv";
        nx_log(ist, NX_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to %s for compatibility with old "
               "commandlines. This behaviour is DEPRECATED and will be removed in the future. "
               "Please explicitly set \"-hwaccel_output_format %s\".\n",
               fmt, fmt);
        ist->dec_opts.hwaccel_output_format = nx_get_pix_fmt(fmt);
    } else if (hwaccel && !strcmp(hwaccel, "mediacodec")) {
        ist->dec_opts.hwaccel_output_format = nx_get_pix_fmt("mediacodec");
    }

    *hwaccel_id = HWACCEL_NONE;
    *device_type = NX_HWDEVICE_TYPE_NONE;
    if (hwaccel) {
        // The lookup below goes by device type name, so these two method names are first mapped to
        // the one they share.
        if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid"))
            hwaccel = "cuda";
        // "none" and "auto" are no device types and skip the lookup. They leave device_type at
        // none, so input_stream_choose_decoder does not search for a decoder by device.
        if (!strcmp(hwaccel, "none")) {
            *hwaccel_id = HWACCEL_NONE;
        } else if (!strcmp(hwaccel, "auto")) {
            *hwaccel_id = HWACCEL_AUTO;
        } else {
            const NXHWDeviceType type = nx_hwdevice_find_type_by_name(hwaccel);
            // An unknown name fails the opening of the input, after listing the types this build
            // knows.
            if (type == NX_HWDEVICE_TYPE_NONE) {
                nx_log(ist, NX_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
                nx_log(ist, NX_LOG_FATAL, "Supported hwaccels: ");
                for (NXHWDeviceType t = nx_hwdevice_iterate_types(NX_HWDEVICE_TYPE_NONE);
                     t != NX_HWDEVICE_TYPE_NONE; t = nx_hwdevice_iterate_types(t))
                    nx_log(ist, NX_LOG_FATAL, "%s ", nx_hwdevice_get_type_name(t));
                nx_log(ist, NX_LOG_FATAL, "\n");
                return NXERROR(EINVAL);
            }
            *hwaccel_id = HWACCEL_GENERIC;
            *device_type = type;
        }
    }
    ist->dec_opts.hwaccel_id = *hwaccel_id;
    ist->dec_opts.hwaccel_device_type = *device_type;
    if (device) {
        // dec_opts owns its copy of the name; input_stream_free releases it.
        ist->dec_opts.hwaccel_device = nx_strdup(device);
        if (!ist->dec_opts.hwaccel_device)
            return NXERROR(ENOMEM);
    }
    return 0;
}

// Settles the channel layout in st->codecpar: a layout given by option wins, else one is guessed
// from the channel count if the container left the order unspecified. It runs before the
// parameters are copied to ist->par.
int audio_layout_set(InputStream *ist, const FileOptions *o)
{
    NXFormatContext *ic = ist->file->ctx;
    NXStream *st = ist->st;
    NXChannelLayout *layout = &st->codecpar->ch_layout;
    const char *ch_layout = nullptr;
    stream_option_get_string(ist, &o->channel_layout, ic, st, &ch_layout);
    if (ch_layout) {
        NXChannelLayout parsed{};
        int ret = nx_channel_layout_from_string(&parsed, ch_layout);
        if (ret < 0) {
            nx_log(ist, NX_LOG_ERROR, "Error parsing channel layout %s.\n", ch_layout);
            return ret;
        }
        // A count of 0 means the container did not tell, and any layout is accepted then.
        // Otherwise the counts must agree: "5.1" has 6 channels and is refused on a stereo input.
        if (layout->nb_channels > 0 && layout->nb_channels != parsed.nb_channels) {
            nx_log(ist, NX_LOG_ERROR,
                   "Specified channel layout '%s' has %d channels, but input has %d channels.\n",
                   ch_layout, parsed.nb_channels, layout->nb_channels);
            nx_channel_layout_uninit(&parsed);
            return NXERROR(EINVAL);
        }
        // The old layout is released before it is overwritten. The plain assignment moves what
        // parsed owns into the parameters, so parsed must not be uninitialised after it.
        nx_channel_layout_uninit(layout);
        *layout = parsed;
        return 0;
    }

    int guess_layout_max = INT_MAX;
    stream_option_get_int(ist, &o->guess_layout_max, ic, st, &guess_layout_max);
    // The limit is the largest channel count still guessed: with 2, a 6-channel stream keeps its
    // unspecified order, and without the option any count may be guessed.
    if (layout->order != NX_CHANNEL_ORDER_UNSPEC || layout->nb_channels > guess_layout_max)
        return 0;
    // Saved first because uninit clears the layout, count included.
    const int nb_channels = layout->nb_channels;
    nx_channel_layout_uninit(layout);
    nx_channel_layout_default(layout, nb_channels);
    // Not every count has a default layout; such a stream stays unspecified and no guess is
    // reported.
    if (layout->order == NX_CHANNEL_ORDER_UNSPEC)
        return 0;
    char desc[256];
    nx_channel_layout_describe(layout, desc, sizeof(desc));
    nx_log(ist, NX_LOG_WARNING, "Guessed Channel Layout: %s\n", desc);
    return 0;
}

// Applies the options that make sense for one media type only. The type is read from st->codecpar
// after the decoder was chosen, so under recast_media it is the named decoder's type that decides
// the case.
int media_type_options_set(InputStream *ist, const FileOptions *o)
{
    NXFormatContext *ic = ist->file->ctx;
    NXStream *st = ist->st;
    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO: {
        const char *framerate = nullptr;
        stream_option_get_string(ist, &o->r, ic, st, &framerate);
        // Without the option ist->framerate keeps a zero numerator, which later code tests to tell
        // a forced rate from the stream's own.
        if (framerate && nx_parse_video_rate(&ist->framerate, framerate) < 0) {
            nx_log(ist, NX_LOG_ERROR, "Error parsing framerate %s.\n", framerate);
            return NXERROR(EINVAL);
        }
        ist->top_field_first = -1;
        stream_option_get_int(ist, &o->top, ic, st, &ist->top_field_first);
        return 0;
    }
    case NXMEDIA_TYPE_AUDIO:
        return audio_layout_set(ist, o);
    case NXMEDIA_TYPE_DATA:
    case NXMEDIA_TYPE_SUBTITLE: {
        const char *canvas_size = nullptr;
        stream_option_get_int(ist, &o->fix_sub_duration, ic, st, &ist->fix_sub_duration);
        stream_option_get_string(ist, &o->canvas_size, ic, st, &canvas_size);
        if (canvas_size) {
            // The canvas size is stored as the stream's width and height. From there it is copied
            // to ist->par, where input_stream_add_filter takes it as the size of the rendered
            // subtitle pictures.
            const int ret = nx_parse_video_size(&st->codecpar->width, &st->codecpar->height,
                                                canvas_size);
            if (ret < 0) {
                nx_log(ist, NX_LOG_FATAL, "Invalid canvas size: %s.\n", canvas_size);
                return ret;
            }
        }
        return 0;
    }
    case NXMEDIA_TYPE_ATTACHMENT:
    case NXMEDIA_TYPE_UNKNOWN:
        return 0;
    default:
        nx_assert0(0);
    }
    return 0;
}

// Builds the bitstream filter chain between demuxer and consumers. ist->par must be complete on
// entry: it is the chain's input description, and is replaced by the chain's output description,
// so decoders and stream copy are set up for the filtered packets.
int bsf_chain_set(InputStream *ist, const FileOptions *o)
{
    const char *bsfs = nullptr;
    stream_option_get_string(ist, &o->bsf, ist->file->ctx, ist->st, &bsfs);
    if (!bsfs)
        return 0;
    int ret = nx_bsf_parse_chain(bsfs, &ist->bsf);
    if (ret < 0) {
        nx_log(ist, NX_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
               nx_err2str(ret));
        return ret;
    }
    ret = nx_codec_params_copy(ist->bsf->par_in, ist->par);
    if (ret < 0)
        return ret;
    // Has to be set before the init, which derives the output time base. demux_send_packet
    // rescales each packet to this base before it enters the chain.
    ist->bsf->time_base_in = ist->st->time_base;
    ret = nx_bsf_init(ist->bsf);
    if (ret < 0) {
        nx_log(ist, NX_LOG_ERROR, "Error initializing bitstream filters: %s\n", nx_err2str(ret));
        return ret;
    }
    return nx_codec_params_copy(ist->par, ist->bsf->par_out);
}

} // namespace

// Picks a decoder in three steps: the one named by option, then for video one that supports the
// requested hwaccel device, then the default for the codec id. Finding none is no error here:
// *pcodec becomes null and 0 is returned, and input_stream_enable_decoding complains only if
// decoding is really asked for.
int input_stream_choose_decoder(void *logctx, const FileOptions *o, NXFormatContext *s,
                                NXStream *st, int hwaccel_id, int hwaccel_device_type,
                                const NXCodec **pcodec)
{
    const char *codec_name = nullptr;
    const NXCodec *codec = nullptr;
    stream_option_get_string(logctx, &o->codec, s, st, &codec_name);
    if (codec_name) {
        const int ret =
            find_codec_for_option(logctx, codec_name, st->codecpar->codec_type, 0, &codec);
        if (ret < 0)
            return ret;
        // A named decoder overrides the container's codec id, so the option matching and parameter
        // copy that follow in input_stream_add agree with it.
        st->codecpar->codec_id = codec->id;
        if (recast_media && st->codecpar->codec_type != codec->type)
            st->codecpar->codec_type = codec->type;
    } else if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO && hwaccel_id == HWACCEL_GENERIC &&
               hwaccel_device_type != NX_HWDEVICE_TYPE_NONE) {
        void *it = nullptr;
        const NXCodec *c;
        // The test of codec comes first, so the walk stops at the first match. With "cuda" on an
        // H.264 stream, that is the first registered H.264 decoder with a cuda configuration.
        while (!codec && (c = nx_codec_iterate(&it))) {
            if (c->id != st->codecpar->codec_id || !nx_codec_is_decoder(c))
                continue;
            for (int j = 0; const KRCodecHWConfig *cfg = nx_codec_hw_config(c, j); j++) {
                if (cfg->device_type == hwaccel_device_type) {
                    nx_log(logctx, NX_LOG_VERBOSE,
                           "Selecting decoder '%s' because of requested hwaccel method %s\n",
                           c->name,
                           nx_hwdevice_get_type_name((NXHWDeviceType)hwaccel_device_type));
                    codec = c;
                    break;
                }
            }
        }
    }
    // Also reached when no decoder lists the requested device: the default decoder is taken rather
    // than failing.
    if (!codec)
        codec = nx_codec_find_decoder(st->codecpar->codec_id);
    if (pcodec)
        *pcodec = codec;
    return 0;
}

// Creates the InputStream for one container stream and fills it in an order that matters. The
// hwaccel options come before the decoder choice, the decoder before its options, each change to
// st->codecpar before the copy into ist->par, and the bitstream filters after that copy. The
// stream starts out unused; input_stream_enable_decoding switches it on. After an error the partly
// filled entry stays in f->streams.
int input_stream_add(InputFile *f, const FileOptions *o, NXStream *st, NXDictionary **opts_used)
{
    NXFormatContext *ic = f->ctx;
    auto *ist = static_cast<InputStream *>(
        array_append_new_element(sizeof(InputStream), &f->streams, &f->nb_streams));
    if (!ist)
        return NXERROR(ENOMEM);
    ist->klass = &input_stream_class;
    ist->file = f;
    ist->index = st->index;
    ist->st = st;
    // -1 means not yet known to the scheduler; input_stream_enable_decoding registers the stream
    // and its decoder on first use.
    ist->sch_idx_stream = -1;
    ist->sch_idx_dec = -1;
    // Nothing reads the stream yet, so the demuxer is told to drop its packets as well. Both marks
    // are lifted together when a consumer asks for it.
    ist->discard = 1;
    ist->top_field_first = -1;
    st->discard = NX_DISCARD_ALL;
    // The demuxer thread tests these for "no value yet": an unset next_dts makes it start its DTS
    // estimate from the first packet.
    ist->first_dts = NX_NOPTS_VALUE;
    ist->next_dts = NX_NOPTS_VALUE;
    ist->read_end = NX_NOPTS_VALUE;
    ist->spread_from = NX_NOPTS_VALUE;
    ist->dec_opts.time_base = st->time_base;
    ist->dec_opts.hwaccel_output_format = -1;
    const char *type_name = nx_get_media_type_string(st->codecpar->codec_type);
    const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(st->codecpar->codec_id);
    // Video stream 1 of input 0 in H.264 reads "vist#0:1/h264". The codec is the one the container
    // reports, as no decoder has been chosen yet.
    snprintf(ist->log_name, sizeof(ist->log_name), "%cist#%d:%d/%s",
             type_name ? type_name[0] : '?', f->index, ist->index,
             desc ? desc->name : "none");

    // packet_process multiplies every set PTS and DTS by this, so 1.0 leaves them as they are.
    ist->ts_scale = 1.0;
    stream_option_get_double(ist, &o->itsscale, ic, st, &ist->ts_scale);
    ist->autorotate = 1;
    stream_option_get_int(ist, &o->autorotate, ic, st, &ist->autorotate);

    const char *apply_cropping = nullptr;
    stream_option_get_string(ist, &o->apply_cropping, ic, st, &apply_cropping);
    ist->apply_cropping = CROP_ALL;
    if (apply_cropping) {
        const NXClass *cls = &apply_cropping_class;
        // Takes a name or a number: "codec" and "2" both store 2. Values outside the option's
        // range 0 to 3 are refused.
        int ret = nx_opt_eval_int(&cls, &apply_cropping_options[0], apply_cropping,
                                  &ist->apply_cropping);
        if (ret < 0) {
            nx_log(ist, NX_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", apply_cropping);
            return ret;
        }
    }

    const char *codec_tag = nullptr;
    stream_option_get_string(ist, &o->tag, ic, st, &codec_tag);
    if (codec_tag)
        st->codecpar->codec_tag = codec_tag_parse(codec_tag);

    int hwaccel_id = HWACCEL_NONE, device_type = NX_HWDEVICE_TYPE_NONE;
    int ret;
    if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO) {
        ret = display_matrix_add(ist, o);
        if (ret >= 0)
            ret = hwaccel_options_set(ist, o, &hwaccel_id, &device_type);
        if (ret < 0)
            return ret;
    }

    const NXCodec *dec = nullptr;
    ret = input_stream_choose_decoder(ist, o, ic, st, hwaccel_id, device_type, &dec);
    if (ret < 0)
        return ret;
    ist->dec = dec ? kr_codec(dec) : nullptr;
    if (dec) {
        // Done only with a decoder at hand, since the matching of options to the stream is made
        // against it.
        ret = codec_options_for_stream(o->group->codec_opts, st->codecpar->codec_id, ic, st, dec,
                                       &ist->decoder_opts, opts_used);
        if (ret < 0)
            return ret;
    }

    // -1 stands for "not given" and still counts as on, since input_stream_add_filter tests for
    // nonzero. The check below needs the difference between this default and an explicit 1.
    ist->reinit_filters = -1;
    stream_option_get_int(ist, &o->reinit_filter, ic, st, &ist->reinit_filters);
    ist->drop_changed = 0;
    stream_option_get_int(ist, &o->drop_changed, ic, st, &ist->drop_changed);
    // drop_changed alone silently turns the default reinit off (-1 becomes 0). Together with an
    // explicit reinit_filter of 1 it is an error, as a changed frame cannot be both dropped and
    // adapted to.
    if (ist->drop_changed && ist->reinit_filters) {
        if (ist->reinit_filters > 0) {
            nx_log(ist, NX_LOG_ERROR,
                   "drop_changed and reinit_filters both enabled. These are mutually "
                   "exclusive.\n");
            return NXERROR(EINVAL);
        }
        ist->reinit_filters = 0;
    }

    ist->user_set_discard = NX_DISCARD_NONE;
    const NXMediaType type = st->codecpar->codec_type;
    // A stream disabled this way is passed over by input_stream_find_unused and refused by
    // input_stream_enable_decoding.
    if ((o->vn && type == NXMEDIA_TYPE_VIDEO) || (o->an && type == NXMEDIA_TYPE_AUDIO) ||
        (o->sn && type == NXMEDIA_TYPE_SUBTITLE) || (o->dn && type == NXMEDIA_TYPE_DATA))
        ist->user_set_discard = NX_DISCARD_ALL;

    const char *discard = nullptr;
    stream_option_get_string(ist, &o->discard, ic, st, &discard);
    if (discard) {
        // The stream's own option parser is used to read the value, which is then kept in
        // user_set_discard. Coming last, an explicit discard value overrides -vn and its like for
        // the stream. input_stream_enable_decoding puts the kept level back on st when the stream
        // is used.
        ret = nx_opt_set(st, "discard", discard, 0);
        if (ret < 0) {
            nx_log(ist, NX_LOG_ERROR, "Error parsing discard %s.\n", discard);
            return ret;
        }
        ist->user_set_discard = st->discard;
    }

    if (o->bitexact)
        ist->dec_opts.flags |= DECODER_FLAG_BITEXACT;
    // The decoder crops only for "all" and "codec". Cropping from container side data is done in
    // the filter graph instead, through the flag set in input_stream_add_filter.
    ret = nx_dict_set(&ist->decoder_opts, "apply_cropping",
                      ist->apply_cropping == CROP_ALL || ist->apply_cropping == CROP_CODEC ? "1"
                                                                                           : "0",
                      0);
    if (ret >= 0 && ist->force_display_matrix) {
        const bool exists = nx_dict_get(ist->decoder_opts, "side_data_prefer_packet", nullptr, 0);
        // NX_DICT_APPEND joins the texts without a separator, hence the comma when the user
        // already gave a list: "x" becomes "x,displaymatrix".
        ret = nx_dict_set(&ist->decoder_opts, "side_data_prefer_packet",
                          exists ? ",displaymatrix" : "displaymatrix", NX_DICT_APPEND);
    }
    if (ret >= 0 && (st->disposition & NX_DISPOSITION_ATTACHED_PIC))
        ret = nx_dict_set(&ist->decoder_opts, "thread_type", "-frame", 0);
    if (ret < 0)
        return ret;

    ret = media_type_options_set(ist, o);
    if (ret < 0)
        return ret;

    ist->par = nx_codec_params_create();
    if (!ist->par)
        return NXERROR(ENOMEM);
    // From here on ist->par is the stream's own description, and later changes to st->codecpar no
    // longer reach it. Whatever must be seen by decoder, filters or stream copy has to be in place
    // before this line.
    ret = nx_codec_params_copy(ist->par, st->codecpar);
    if (ret < 0) {
        nx_log(ist, NX_LOG_ERROR, "Error exporting stream parameters.\n");
        return ret;
    }
    // An aspect ratio set on the container stream takes precedence over the one in the codec
    // parameters.
    if (st->sample_aspect_ratio.num)
        ist->par->sample_aspect_ratio = st->sample_aspect_ratio;

    ret = bsf_chain_set(ist, o);
    if (ret < 0)
        return ret;

    // Looked up from ist->par after the filters, because a chain may output another codec id than
    // it was fed.
    ist->codec_desc = nx_codec_descriptor_by_id(ist->par->codec_id);
    return 0;
}

// Accepts a null stream and sets the caller's pointer to null. The decoder goes first because its
// setup was given ist, ist->par and ist->dec_name. Of the filters only the pointer array is freed;
// the InputFilter objects are not owned here.
void input_stream_free(InputStream **pist)
{
    InputStream *ist = *pist;
    if (!ist)
        return;
    decoder_free(&ist->decoder);
    nx_dict_free(&ist->decoder_opts);
    nx_freep(&ist->filters);
    nx_freep(&ist->dec_opts.hwaccel_device);
    nx_codec_params_destroy(&ist->par);
    nx_frame_free(&ist->decoded_params);
    nx_bsf_free(&ist->bsf);
    nx_freep(pist);
}

// Returns the first stream of the type that has no consumer yet and was not disabled by the user,
// or null. It does not claim the stream: until input_stream_enable_decoding is called on it, a
// second search finds the same one.
InputStream *input_stream_find_unused(int type)
{
    for (InputStream *ist = input_streams_next(nullptr); ist; ist = input_streams_next(ist)) {
        if (ist->par->codec_type == type && ist->discard && ist->user_set_discard != NX_DISCARD_ALL)
            return ist;
    }
    return nullptr;
}

// Connects one more consumer to the stream and returns in *src the scheduler node to read from. It
// may be called many times for a stream: registration, the use count and the decoder setup happen
// once, while the kinds of use accumulate.
int input_stream_enable_decoding(InputStream *ist, InputStreamUse use, const ViewSpec *vs,
                                 SchNodeRef *src)
{
    InputFile *f = ist->file;
    const bool decode = use != INPUT_STREAM_COPY;
    if (ist->user_set_discard == NX_DISCARD_ALL) {
        nx_log(ist, NX_LOG_ERROR, "Cannot %s a disabled input stream\n",
               decode ? "decode" : "streamcopy");
        return NXERROR(EINVAL);
    }
    // A stream only listed (a filter graph's input; maps leave it out).
    if (const char *why = nx_stream_unreadable(ist->st)) {
        nx_log(ist, NX_LOG_ERROR, "Cannot %s input stream #%d:%d: %s\n",
               decode ? "decode" : "streamcopy", f->index, ist->index, why);
        failure_cause_set("input file #%d (%s): %s", f->index, f->ctx->url, why);
        return NXERROR_INVALIDDATA;
    }
    // Stream copy needs no decoder, so its absence fails only a decoding use.
    if (decode && !ist->dec) {
        nx_log(ist, NX_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
               nx_codec_name(ist->par->codec_id));
        failure_cause_set("no decoder for %s (input stream %d:%d)",
                          nx_codec_name(ist->par->codec_id), f->index, ist->index);
        return NXERROR(EINVAL);
    }

    if (ist->sch_idx_stream < 0) {
        const int ret = scheduler_add_demux_stream(f->sch, f->index);
        if (ret < 0)
            return ret;
        ist->sch_idx_stream = ret;
    }
    // Counted once per stream, however many consumers it gets: the demuxer thread stops when
    // nb_streams_finished equals this count, and a stream counted twice would keep that from
    // happening.
    if (ist->discard) {
        ist->discard = 0;
        f->nb_streams_used++;
    }
    ist->st->discard = ist->user_set_discard;
    // A use numbered 1 sets bit value 1 and one numbered 2 sets bit value 2. The tests below use
    // the enum value itself as the mask, which matches only for 1 and 2; a third use would set 4.
    ist->decoding_needed |= decode ? (1 << (use - 1)) : 0;
    ist->streamcopy_needed |= !decode;

    if (decode && ist->sch_idx_dec < 0) {
        const bool is_audio = ist->st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO;
        bool ts_unreliable = f->ctx->iformat->flags & NXFMT_NOTIMESTAMPS;
        if (ts_unreliable) {
            int64_t wallclock = 0;
            // A format without timestamps becomes reliable again when the demuxer stamps packets
            // with the wall clock.
            const int ret = nx_opt_get_int(f->ctx, "use_wallclock_as_timestamps", 0, &wallclock);
            if (ret < 0)
                return ret;
            if (wallclock)
                ts_unreliable = false;
        }
        DecoderOptions *d = &ist->dec_opts;
        if (ist->fix_sub_duration)
            d->flags |= DECODER_FLAG_FIX_SUB_DURATION;
        if (ts_unreliable)
            d->flags |= DECODER_FLAG_TS_UNRELIABLE;
        if (ist->top_field_first >= 0)
            d->flags |= DECODER_FLAG_TOP_FIELD_FIRST;
        // When the input loops, the length of a pass with decoded audio comes from the decoder:
        // packet_process leaves packet durations out of max_pts once have_audio_dec is set, and
        // the demuxer thread passes the end time it gets back to seek_to_start.
        if (f->loop && is_audio)
            d->flags |= DECODER_FLAG_SEND_END_TS;
        if (ist->framerate.num) {
            d->framerate = ist->framerate;
            d->flags |= DECODER_FLAG_FRAMERATE_FORCED;
        } else {
            d->framerate = ist->st->avg_frame_rate;
        }

        if (ist->par->codec_id == NX_CODEC_ID_DVB_SUBTITLE &&
            (ist->decoding_needed & INPUT_STREAM_DECODE_FOR_OUTPUT)) {
            // NO_OVERWRITE lets a compute_edt given by the user stand.
            const int ret =
                nx_dict_set(&ist->decoder_opts, "compute_edt", "1", NX_DICT_NO_OVERWRITE);
            if (ret < 0)
                return ret;
            if (ist->decoding_needed & INPUT_STREAM_DECODE_FOR_FILTER)
                nx_log(ist, NX_LOG_WARNING,
                       "Warning using DVB subtitles for filtering and output at the same time "
                       "is not fully supported, also see -compute_edt [0|1]\n");
        }

        // Kept in the InputStream because the decoder options hold only a pointer to it; stream 1
        // of input 0 is named "0:1".
        snprintf(ist->dec_name, sizeof(ist->dec_name), "%d:%d", f->index, ist->index);
        d->name = ist->dec_name;
        d->log_parent = ist;
        d->codec = ist->dec;
        d->par = ist->par;

        // Handed to the decoder setup and read afterwards by input_stream_add_filter, which takes
        // the fallback frame parameters from it.
        ist->decoded_params = nx_frame_alloc();
        if (!ist->decoded_params)
            return NXERROR(ENOMEM);
        int ret = decoder_setup_for_stream(&ist->decoder, f->sch, &ist->decoder_opts, d,
                                           ist->decoded_params);
        if (ret < 0)
            return ret;
        ist->sch_idx_dec = ret;
        ret = scheduler_connect(
            f->sch, SchNodeRef{SCH_NODE_DEMUXER, (uint32_t)f->index, (uint32_t)ist->sch_idx_stream},
            SchNodeRef{SCH_NODE_DECODER, (uint32_t)ist->sch_idx_dec, 0});
        if (ret < 0)
            return ret;
        if (is_audio)
            f->have_audio_dec = 1;
    }

    // Video can have several views, so the decoder resolves vs to the right output and fills *src.
    // Other types have a single decoder output, numbered 0.
    if (decode && ist->par->codec_type == NXMEDIA_TYPE_VIDEO)
        return decoder_request_view(ist->decoder, vs, src);
    if (decode)
        *src = SchNodeRef{SCH_NODE_DECODER, (uint32_t)ist->sch_idx_dec, 0};
    else
        *src = SchNodeRef{SCH_NODE_DEMUXER, (uint32_t)f->index, (uint32_t)ist->sch_idx_stream};
    return 0;
}

// Attaches a filter graph input to the stream and fills opts with what the graph must know before
// the first frame. Enabling decoding comes first, since dec_name and decoded_params, used further
// down, are set there.
int input_stream_add_filter(InputStream *ist, InputFilter *ifilter, int is_simple,
                            const ViewSpec *vs, FilterInputOptions *opts, SchNodeRef *src)
{
    InputFile *f = ist->file;
    int ret = input_stream_enable_decoding(
        ist, is_simple ? INPUT_STREAM_DECODE_FOR_OUTPUT : INPUT_STREAM_DECODE_FOR_FILTER, vs, src);
    if (ret < 0)
        return ret;
    // The list only refers to ifilter, and a failed append leaves the entries already in it
    // intact.
    ret = nx_dynarray_add_nofree(&ist->filters, &ist->nb_filters, ifilter);
    if (ret < 0)
        return ret;

    if (ist->par->codec_type == NXMEDIA_TYPE_VIDEO) {
        // A rate forced by option is also declared constant; a guessed one is only a hint and sets
        // no such flag.
        if (ist->framerate.num > 0 && ist->framerate.den > 0) {
            opts->framerate = ist->framerate;
            opts->flags |= IFILTER_FLAG_CFR;
        } else {
            opts->framerate = nx_guess_frame_rate(f->ctx, ist->st, nullptr);
        }
        const NXPacketSideData *sd = nx_side_data_array_get(
            ist->par->coded_side_data, ist->par->nb_coded_side_data, NX_PKT_DATA_FRAME_CROPPING);
        // The side data holds four little-endian 32-bit counts, 16 bytes in all; anything shorter
        // is ignored.
        if (sd && sd->size >= 16) {
            opts->crop_top = NX_RL32(sd->data + 0);
            opts->crop_bottom = NX_RL32(sd->data + 4);
            opts->crop_left = NX_RL32(sd->data + 8);
            opts->crop_right = NX_RL32(sd->data + 12);
            // -apply_cropping: 1 all, 3 container.
            if ((ist->apply_cropping == 1 || ist->apply_cropping == 3) &&
                (opts->crop_top | opts->crop_bottom | opts->crop_left | opts->crop_right))
                opts->flags |= IFILTER_FLAG_CROP;
        }
    } else if (ist->par->codec_type == NXMEDIA_TYPE_SUBTITLE) {
        opts->sub2video_width = ist->par->width;
        opts->sub2video_height = ist->par->height;
        // Without a full size of its own, the subtitle canvas takes the largest width and the
        // largest height among the input's video streams, each on its own: 1920x800 and 1280x1024
        // give 1920x1024.
        if (!opts->sub2video_width || !opts->sub2video_height) {
            for (unsigned i = 0; i < f->ctx->nb_streams; i++) {
                const NXCodecParameters *par = f->ctx->streams[i]->codecpar;
                if (par->codec_type == NXMEDIA_TYPE_VIDEO) {
                    opts->sub2video_width = std::max(opts->sub2video_width, par->width);
                    opts->sub2video_height = std::max(opts->sub2video_height, par->height);
                }
            }
        }
        // With still no full size, 720x576 serves as the minimum in each direction, so a lone
        // width of 640 becomes 720x576.
        if (!opts->sub2video_width || !opts->sub2video_height) {
            opts->sub2video_width = std::max(opts->sub2video_width, 720);
            opts->sub2video_height = std::max(opts->sub2video_height, 576);
        }
        // One packet serves the whole input. For each packet with a PTS, demux_send_packet sends
        // it to the streams marked have_sub2video, so that their graphs see time advance between
        // subtitles.
        if (!f->pkt_heartbeat) {
            f->pkt_heartbeat = nx_packet_create();
            if (!f->pkt_heartbeat)
                return NXERROR(ENOMEM);
        }
        ist->have_sub2video = 1;
    }

    if (opts->fallback && ist->decoded_params) {
        ret = nx_frame_copy_props(opts->fallback, ist->decoded_params);
        if (ret < 0)
            return ret;
        // nx_frame_copy_props copies metadata and timing but not format, size or channel layout,
        // so these are carried over one by one.
        opts->fallback->format = ist->decoded_params->format;
        opts->fallback->width = ist->decoded_params->width;
        opts->fallback->height = ist->decoded_params->height;
        ret = nx_channel_layout_copy(&opts->fallback->ch_layout, &ist->decoded_params->ch_layout);
        if (ret < 0)
            return ret;
    }

    // All trim times are in microseconds. Without accurate seeking nothing is cut at the start,
    // and frames before the requested point pass.
    if (f->start_time == NX_NOPTS_VALUE || !f->accurate_seek) {
        opts->trim_start_us = NX_NOPTS_VALUE;
    } else if (copyts) {
        // With copyts frames keep the file's own times, so the cut is absolute: a start of 10 s in
        // a file that begins at 2 s trims at 12 s, or at 10 s with start_at_zero. Without copyts
        // the start point is time 0.
        opts->trim_start_us = f->start_time;
        if (!start_at_zero && f->ctx->start_time != NX_NOPTS_VALUE)
            opts->trim_start_us += f->ctx->start_time;
    } else {
        opts->trim_start_us = 0;
    }
    opts->trim_end_us = f->recording_time;

    // opts gets a copy of its own, independent of the stream's lifetime.
    opts->name = nx_strdup(ist->dec_name);
    if (!opts->name)
        return NXERROR(ENOMEM);
    if (ist->autorotate)
        opts->flags |= IFILTER_FLAG_AUTOROTATE;
    // True for the default -1 as well as for an explicit 1; only 0 turns it off.
    if (ist->reinit_filters)
        opts->flags |= IFILTER_FLAG_REINIT;
    if (ist->drop_changed)
        opts->flags |= IFILTER_FLAG_DROPCHANGED;
    return 0;
}
