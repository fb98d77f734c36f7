// Help texts: the usage lines, the option lists of the basic, long and full
// help, and help for one decoder, encoder, demuxer, muxer, protocol, filter
// or bitstream filter.
#include <cstdio>
#include <cstring>

#include "krtools/opt_common.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxfilter/filters.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"
#include "libpxresample/pxresample.h"
#include "libpxscale/pxscale.h"

namespace {

// Prints help, from the usage lines to the details of a single component. The help option splits
// its argument into a topic and a name and picks one printer by topic; topics it does not know go
// to the general help. That help filters the option table through a list of sections, while
// component printers look the name up, print its properties and end with the options of its class.
// Text goes out through both printf and the logger, so the help option first redirects the logger
// to standard output, which keeps the two in order.
const char program_name[] = "korvid";

// Passing a null pointer to %s is undefined, so optional texts go through here.
const char *or_empty(const char *s)
{
    return s ? s : "";
}

// An option belongs to a section when it has every required flag and no rejected one. in_basic
// marks the sections shown without "long" or "full".
struct HelpSection {
    const char *heading;
    int required;
    int rejected;
    bool in_basic;
};

constexpr int EXIT = CMDOPT_EXIT;
constexpr int EXPERT = CMDOPT_EXPERT;
constexpr int PER_FILE = CMDOPT_PER_FILE;
// The media flags as one mask, used by the per-file and per-stream sections to leave such options
// to the video, audio, subtitle and data sections.
constexpr int MEDIA = CMDOPT_VIDEO | CMDOPT_AUDIO | CMDOPT_SUBTITLE | CMDOPT_DATA;

// The order here is the order on screen. An option with EXPERT, PER_FILE and CMDOPT_INPUT fails
// "Per-file options (input-only):", which rejects EXPERT, and lands in its advanced twin, so plain
// -h hides it. The data section has no twin and therefore does not reject EXPERT. When adding a
// flag, check both masks of each section, or options may show up twice or not at all.
constexpr HelpSection help_sections[] = {
    {"Print help / information / capabilities:", EXIT, EXPERT, true},
    {"Advanced information / capabilities:", EXIT | EXPERT, 0, false},
    {"Global options (affect whole program instead of just one file):", 0,
     EXIT | EXPERT | PER_FILE, true},
    {"Advanced global options:", EXPERT, EXIT | PER_FILE, false},
    {"Per-file options (input and output):", PER_FILE | CMDOPT_INPUT | CMDOPT_OUTPUT,
     EXIT | EXPERT | MEDIA | CMDOPT_PER_STREAM, true},
    {"Advanced per-file options (input and output):",
     EXPERT | PER_FILE | CMDOPT_INPUT | CMDOPT_OUTPUT, EXIT | MEDIA | CMDOPT_PER_STREAM, false},
    {"Per-file options (input-only):", PER_FILE | CMDOPT_INPUT,
     EXIT | EXPERT | MEDIA | CMDOPT_PER_STREAM | CMDOPT_OUTPUT, true},
    {"Advanced per-file options (input-only):", EXPERT | PER_FILE | CMDOPT_INPUT,
     EXIT | MEDIA | CMDOPT_PER_STREAM | CMDOPT_OUTPUT, false},
    {"Per-file options (output-only):", PER_FILE | CMDOPT_OUTPUT,
     EXIT | EXPERT | MEDIA | CMDOPT_PER_STREAM | CMDOPT_INPUT, true},
    {"Advanced per-file options (output-only):", EXPERT | PER_FILE | CMDOPT_OUTPUT,
     EXIT | MEDIA | CMDOPT_PER_STREAM | CMDOPT_INPUT, false},
    {"Per-stream options:", CMDOPT_PER_STREAM, EXIT | EXPERT | MEDIA, true},
    {"Advanced per-stream options:", EXPERT | CMDOPT_PER_STREAM, EXIT | MEDIA, false},
    {"Video options:", CMDOPT_VIDEO, EXPERT | CMDOPT_AUDIO | CMDOPT_SUBTITLE | CMDOPT_DATA, true},
    {"Advanced Video options:", CMDOPT_VIDEO | EXPERT,
     CMDOPT_AUDIO | CMDOPT_SUBTITLE | CMDOPT_DATA, false},
    {"Audio options:", CMDOPT_AUDIO, EXPERT | CMDOPT_VIDEO | CMDOPT_SUBTITLE | CMDOPT_DATA, true},
    {"Advanced Audio options:", CMDOPT_AUDIO | EXPERT,
     CMDOPT_VIDEO | CMDOPT_SUBTITLE | CMDOPT_DATA, false},
    {"Subtitle options:", CMDOPT_SUBTITLE, EXPERT | CMDOPT_VIDEO | CMDOPT_AUDIO | CMDOPT_DATA,
     true},
    {"Advanced Subtitle options:", CMDOPT_SUBTITLE | EXPERT,
     CMDOPT_VIDEO | CMDOPT_AUDIO | CMDOPT_DATA, false},
    {"Data stream options:", CMDOPT_DATA, CMDOPT_VIDEO | CMDOPT_AUDIO | CMDOPT_SUBTITLE, false},
};

void help_demuxer(const char *name)
{
    // The name is null when the topic came without "=name"; it is then reported as an unknown
    // format with an empty name.
    const NXInputFormat *fmt = name ? nx_find_input_format(name) : nullptr;
    if (!fmt) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown format '%s'.\n", or_empty(name));
        return;
    }
    printf("Demuxer %s [%s]:\n", fmt->name, or_empty(fmt->long_name));
    if (fmt->extensions)
        printf("    Common extensions: %s.\n", fmt->extensions);
    print_class_help(fmt->priv_class, NX_OPT_FLAG_DECODING_PARAM);
}

void print_default_codec(const char *kind, NXCodecID id)
{
    // Muxers without a default codec of this kind get no line, and neither does an id that has no
    // descriptor.
    if (id == NX_CODEC_ID_NONE)
        return;
    const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(id);
    if (desc)
        printf("    Default %s codec: %s.\n", kind, desc->name);
}

void help_muxer(const char *name)
{
    // Only the short name is given; the file name and MIME type arguments stay null, so neither
    // can influence the choice.
    const NXOutputFormat *fmt = name ? nx_guess_format(name, nullptr, nullptr) : nullptr;
    if (!fmt) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown format '%s'.\n", or_empty(name));
        return;
    }
    printf("Muxer %s [%s]:\n", fmt->name, or_empty(fmt->long_name));
    if (fmt->extensions)
        printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->mime_type)
        printf("    Mime type: %s.\n", fmt->mime_type);
    print_default_codec("video", fmt->video_codec);
    print_default_codec("audio", fmt->audio_codec);
    print_default_codec("subtitle", fmt->subtitle_codec);
    print_class_help(fmt->priv_class, NX_OPT_FLAG_ENCODING_PARAM);
}

void help_protocol(const char *name)
{
    if (!name) {
        nx_log(nullptr, NX_LOG_ERROR, "No protocol name specified.\n");
        return;
    }
    const NXClass *klass = nxio_protocol_get_class(name);
    if (!klass) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    // A protocol may read and write, so options for both directions are shown.
    print_class_help(klass, NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_DECODING_PARAM);
}

// Prints the fixed pads first and then a closing line if one is needed. Dynamic pads are tested
// before the empty case, so a filter with no fixed pads but dynamic inputs is not described as a
// source.
void print_filter_pads(const NXFilterDescriptor *f, bool outputs)
{
    const NXFilterPad *pads = outputs ? f->outputs : f->inputs;
    unsigned count = nx_filter_pad_count(f, outputs);
    bool dynamic = f->flags & (outputs ? NXFILTER_FLAG_DYNAMIC_OUTPUTS : NXFILTER_FLAG_DYNAMIC_INPUTS);

    printf(outputs ? "    Outputs:\n" : "    Inputs:\n");
    for (unsigned i = 0; i < count; i++)
        printf("       #%u: %s (%s)\n", i, nx_filter_pad_name(pads, static_cast<int>(i)),
               or_empty(nx_get_media_type_string(
                   static_cast<NXMediaType>(nx_filter_pad_type(pads, static_cast<int>(i))))));
    if (dynamic)
        printf("        dynamic (depending on the options)\n");
    else if (!count)
        printf(outputs ? "        none (sink filter)\n" : "        none (source filter)\n");
}

void help_filter(const char *name)
{
    if (!name) {
        nx_log(nullptr, NX_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const NXFilterDescriptor *f = nx_filter_find_by_name(name);
    if (!f) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    printf("Filter %s\n", f->name);
    if (f->description)
        printf("  %s\n", f->description);
    if (f->flags & NXFILTER_FLAG_SLICE_THREADS)
        printf("    slice threading supported\n");
    print_filter_pads(f, false);
    print_filter_pads(f, true);
    // The three flags widen the selection to filtering, video and audio options.
    print_class_help(f->private_class, NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM |
                                           NX_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & NXFILTER_FLAG_SUPPORT_TIMELINE)
        printf("This filter has support for timeline through the 'enable' option.\n");
}

void help_bsf(const char *name)
{
    if (!name) {
        nx_log(nullptr, NX_LOG_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const NXBitStreamFilter *bsf = nx_bsf_find_by_name(name);
    if (!bsf) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    printf("Bit stream filter %s\n", bsf->name);
    // The list ends at NX_CODEC_ID_NONE. A filter with a null list gets no codec line.
    if (bsf->codec_ids) {
        printf("    Supported codecs:");
        for (const NXCodecID *id = bsf->codec_ids; *id != NX_CODEC_ID_NONE; id++) {
            const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(*id);
            printf(" %s", desc ? desc->name : "unknown");
        }
        printf("\n");
    }
    print_class_help(bsf->priv_class, NX_OPT_FLAG_BSF_PARAM);
}

} // namespace

// Goes through the logger at info level, so it lands on standard output only once
// help_sink_install has run.
void print_usage(void)
{
    nx_log(nullptr, NX_LOG_INFO, "Media transcoder: reads, filters and writes audio and video\n");
    nx_log(nullptr, NX_LOG_INFO,
           "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           program_name);
    nx_log(nullptr, NX_LOG_INFO, "\n");
}

// Prints the options whose flags include all of req_flags and none of rej_flags. With req_flags 0
// the first test always passes, as in the global section, and only the rejected flags decide.
void print_option_help_list(const CmdOption *options, const char *heading, int req_flags,
                            int rej_flags)
{
    bool first = true;
    for (const CmdOption *po = options; po->name; po++) {
        if ((po->flags & req_flags) != req_flags || (po->flags & rej_flags))
            continue;
        // The heading waits for the first match, so a section without options shows no heading.
        // The blank line after the loop is printed regardless.
        if (first) {
            printf("%s\n", heading);
            first = false;
        }
        // The copy and append calls take the buffer size, so a long name is cut rather than
        // overrun. An option "c" with a stream specifier and the argument "codec" becomes
        // "c[:<stream_spec>] <codec>".
        char name[128];
        nx_strlcpy(name, po->name, sizeof(name));
        if (po->flags & CMDOPT_PER_STREAM)
            nx_strlcat(name, "[:<stream_spec>]", sizeof(name));
        else if (po->flags & CMDOPT_SPEC)
            nx_strlcat(name, "[:<spec>]", sizeof(name));
        if (po->argname)
            nx_strlcatf(name, sizeof(name), " <%s>", po->argname);
        // Names are padded to 17 characters. The 25 characters of the example above exceed that,
        // so its help text simply starts further right.
        printf("-%-17s  %s\n", name, or_empty(po->help));
    }
    printf("\n");
}

// Prints a class's options that match flags, then does the same for its child classes by
// recursion. A class without options of its own is still searched for children, and a null class
// prints nothing, so callers pass priv_class unchecked.
void print_class_help(const NXClass *klass, int flags)
{
    if (!klass)
        return;
    if (klass->option) {
        // The address of klass stands in for an object, because the option library finds the class
        // through an object's first member.
        nx_opt_show2(&klass, nullptr, flags, 0);
        printf("\n");
    }
    // The iterator state must start as null and belongs to this one walk; each level of the
    // recursion has its own.
    void *iter = nullptr;
    const NXClass *child;
    while ((child = nx_opt_child_class_iterate(klass, &iter)))
        print_class_help(child, flags);
}

// An empty or null topic gives the basic help, "long" adds the advanced sections, and "full" adds
// the library class options too. An unknown topic logs an error and then still prints the basic
// help.
void print_default_help(const char *topic)
{
    bool advanced = false;
    bool class_options = false;
    if (topic && *topic) {
        if (!strcmp(topic, "long")) {
            advanced = true;
        } else if (!strcmp(topic, "full")) {
            advanced = class_options = true;
        } else {
            nx_log(nullptr, NX_LOG_ERROR, "Unknown help option '%s'.\n", topic);
        }
    }

    print_usage();
    printf("Getting help:\n"
           "    -h      -- print basic options\n"
           "    -h long -- print more options\n"
           "    -h full -- print all options (including all format and codec specific options, "
           "very long)\n"
           "    -h type=name -- print all options for the named "
           "decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
           "    See man %s for detailed description of the options.\n"
           "\n"
           "Per-stream options can be followed by :<stream_spec> to apply that option to specific "
           "streams only. <stream_spec> can be a stream index, or v/a/s for video/audio/subtitle "
           "(see manual for full syntax).\n"
           "\n",
           program_name);

    // Sections overlap only as far as their masks allow; each one scans the whole option table
    // afresh.
    for (const HelpSection &s : help_sections)
        if (s.in_basic || advanced)
            print_option_help_list(korvid_options, s.heading, s.required, s.rejected);
    printf("\n");

    if (class_options) {
        // Codec, format and scaler options are chosen by direction, so an option marked for either
        // encoding or decoding is listed.
        const int codec_flags = NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_DECODING_PARAM;
        print_class_help(nx_codec_context_class(), codec_flags);
        print_class_help(nx_format_get_class(), codec_flags);
        print_class_help(pxs_get_class(), codec_flags);
        print_class_help(pxr_get_class(), NX_OPT_FLAG_AUDIO_PARAM);
        print_class_help(nx_filter_class(), NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM |
                                                 NX_OPT_FLAG_AUDIO_PARAM);
        print_class_help(nx_bsf_get_class(), NX_OPT_FLAG_BSF_PARAM | NX_OPT_FLAG_VIDEO_PARAM |
                                                 NX_OPT_FLAG_AUDIO_PARAM);
    }
}

// Prints one codec implementation: capabilities, threading, hardware devices, the supported value
// lists and its private options. A list whose pointer is null is left out with its heading.
void print_codec_details(const NXCodec *c)
{
    static const struct {
        int cap;
        const char *word;
    } caps[] = {
        {NX_CODEC_CAP_DRAW_HORIZ_BAND, "horizband "},
        {NX_CODEC_CAP_DR1, "dr1 "},
        {NX_CODEC_CAP_DELAY, "delay "},
        {NX_CODEC_CAP_SMALL_LAST_FRAME, "small "},
        {NX_CODEC_CAP_EXPERIMENTAL, "exp "},
        {NX_CODEC_CAP_CHANNEL_CONF, "chconf "},
        {NX_CODEC_CAP_PARAM_CHANGE, "paramchange "},
        {NX_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable "},
        {NX_CODEC_CAP_FRAME_THREADS | NX_CODEC_CAP_SLICE_THREADS | NX_CODEC_CAP_OTHER_THREADS,
         "threads "},
        {NX_CODEC_CAP_AVOID_PROBING, "avoidprobe "},
        {NX_CODEC_CAP_HARDWARE, "hardware "},
        {NX_CODEC_CAP_HYBRID, "hybrid "},
    };

    printf("%s %s [%s]:\n", nx_codec_is_encoder(c) ? "Encoder" : "Decoder", c->name,
           or_empty(c->long_name));
    printf("    General capabilities: ");
    // A row matches when any bit of its mask is set, so "threads" appears for frame, slice or
    // other threading alike. Each word carries its own trailing space.
    for (const auto &cap : caps)
        if (c->capabilities & cap.cap)
            printf("%s", cap.word);
    if (!c->capabilities)
        printf("none");
    printf("\n");

    if (c->type == NXMEDIA_TYPE_VIDEO || c->type == NXMEDIA_TYPE_AUDIO) {
        printf("    Threading capabilities: ");
        // The mask removes unrelated capabilities first, since the cases compare whole values. A
        // codec with frame threads and delay is reduced to frame threads and prints "frame".
        switch (c->capabilities & (NX_CODEC_CAP_FRAME_THREADS | NX_CODEC_CAP_SLICE_THREADS |
                                   NX_CODEC_CAP_OTHER_THREADS)) {
        case NX_CODEC_CAP_FRAME_THREADS | NX_CODEC_CAP_SLICE_THREADS:
            printf("frame and slice");
            break;
        case NX_CODEC_CAP_FRAME_THREADS:
            printf("frame");
            break;
        case NX_CODEC_CAP_SLICE_THREADS:
            printf("slice");
            break;
        case NX_CODEC_CAP_OTHER_THREADS:
            printf("other");
            break;
        default:
            printf("none");
            break;
        }
        printf("\n");
    }

    // Probing index 0 first avoids a heading with nothing under it.
    if (nx_codec_hw_config(c, 0)) {
        printf("    Supported hardware devices: ");
        for (int i = 0;; i++) {
            // The configurations have no count; a null result ends the loop. Device types without
            // a name are passed over.
            const KRCodecHWConfig *config = nx_codec_hw_config(c, i);
            if (!config)
                break;
            const char *name =
                nx_hwdevice_get_type_name(static_cast<NXHWDeviceType>(config->device_type));
            if (name)
                printf("%s ", name);
        }
        printf("\n");
    }

    if (c->supported_framerates) {
        printf("    Supported framerates:");
        // The list ends at 0/0, so the loop stops only when both parts are zero.
        for (const NXRational *r = c->supported_framerates; r->num || r->den; r++)
            printf(" %d/%d", r->num, r->den);
        printf("\n");
    }
    if (c->pix_fmts) {
        printf("    Supported pixel formats:");
        // Ends at NX_PIX_FMT_NONE, as the sample format list below ends at NX_SAMPLE_FMT_NONE.
        for (const NXPixelFormat *p = c->pix_fmts; *p != NX_PIX_FMT_NONE; p++)
            printf(" %s", or_empty(nx_get_pix_fmt_name(*p)));
        printf("\n");
    }
    if (c->supported_samplerates) {
        printf("    Supported sample rates:");
        // A rate of 0 ends this list.
        for (const int *r = c->supported_samplerates; *r; r++)
            printf(" %d", *r);
        printf("\n");
    }
    if (c->sample_fmts) {
        printf("    Supported sample formats:");
        for (const NXSampleFormat *f = c->sample_fmts; *f != NX_SAMPLE_FMT_NONE; f++)
            printf(" %s", or_empty(nx_get_sample_fmt_name(*f)));
        printf("\n");
    }
    if (c->ch_layouts) {
        printf("    Supported channel layouts:");
        // An entry with no channels ends the list. A layout that cannot be described gets a fixed
        // text, since name would otherwise have no dependable content.
        for (const NXChannelLayout *l = c->ch_layouts; l->nb_channels; l++) {
            char name[128];
            if (nx_channel_layout_describe(l, name, sizeof(name)) < 0)
                nx_strlcpy(name, "unknown/invalid", sizeof(name));
            printf(" %s", name);
        }
        printf("\n");
    }
    print_class_help(c->priv_class, NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_DECODING_PARAM);
}

// Tries the name as that of a single encoder or decoder first. Failing that, it takes the name as
// a codec and prints each implementation of it in the wanted direction.
void help_codec(const char *name, int encoder)
{
    if (!name || !*name) {
        nx_log(nullptr, NX_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    const NXCodec *codec =
        encoder ? nx_codec_find_encoder_by_name(name) : nx_codec_find_decoder_by_name(name);
    if (codec) {
        print_codec_details(codec);
        return;
    }
    const NXCodecDescriptor *desc = nx_codec_descriptor_by_name(name);
    if (!desc) {
        nx_log(nullptr, NX_LOG_ERROR, "Codec '%s' is not recognized by Korvid.\n", name);
        return;
    }
    bool printed = false;
    void *iter = nullptr;
    // iter carries the position between calls and must start as null; the walk ends at the first
    // null codec.
    while ((codec = codec_next_for_id(desc->id, &iter, encoder))) {
        printed = true;
        print_codec_details(codec);
    }
    // The codec is known but has no implementation for this direction, which is a different
    // message from an unknown name.
    if (!printed)
        nx_log(nullptr, NX_LOG_ERROR,
               "Codec '%s' is known to Korvid, but no %s for it are available. Korvid might "
               "need to be recompiled with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

// "decoder=abc" is split into the topic "decoder" and the name "abc"; without an equals sign the
// name is null, which each component printer handles itself. An unknown name is only reported, and
// the result is still 0. Only a failed copy returns an error.
int option_help(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    // Done before anything else, so that error messages from the printers also appear on standard
    // output among the help text.
    help_sink_install();

    // A private copy is needed because the equals sign is overwritten below. name points into it,
    // so it is freed only after the printers have returned.
    char *topic = nx_strdup(value ? value : "");
    if (!topic)
        return NXERROR(ENOMEM);
    char *name = strchr(topic, '=');
    if (name)
        *name++ = 0;

    // This also catches "=abc", whose topic is empty: the name is ignored and the basic help is
    // printed.
    if (!*topic)
        print_default_help("");
    else if (!strcmp(topic, "decoder"))
        help_codec(name, 0);
    else if (!strcmp(topic, "encoder"))
        help_codec(name, 1);
    else if (!strcmp(topic, "demuxer"))
        help_demuxer(name);
    else if (!strcmp(topic, "muxer"))
        help_muxer(name);
    else if (!strcmp(topic, "protocol"))
        help_protocol(name);
    else if (!strcmp(topic, "filter"))
        help_filter(name);
    else if (!strcmp(topic, "bsf"))
        help_bsf(name);
    else
        print_default_help(topic);

    nx_free(topic);
    fflush(stdout);
    return 0;
}
