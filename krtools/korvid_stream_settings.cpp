// The per-stream options that only apply to one media type: channel
// layout, sample format and rate of audio encoders; canvas size of subtitle
// encoders; frame rates, aspect ratio, size, pixel format, matrices,
// rate-control overrides, two-pass logs and the frame-rate mode of video.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"

namespace {

// One entry of the encoder context's rate-control override array.
struct RcOverride {
    // Copied as typed from the first two numbers of a triple; rc_override_settings checks neither
    // their order nor overlap with other entries.
    int start_frame;
    int end_frame;
    // Either this is positive and quality_factor is 1, or this is 0 and quality_factor carries the
    // value. rc_override_settings writes no other combination.
    int qscale;
    float quality_factor;
};
// The array is allocated here in units of sizeof(RcOverride) but belongs to the codec context, so
// a changed field would shift every entry after the first. Three ints and a float make the 16
// bytes.
static_assert(sizeof(RcOverride) == 16, "the codec context's override entries are 16 bytes");

constexpr int kMatrixSize = 64;
constexpr size_t kLogNameSize = 1024;

// Dereferences ost->enc and its codec unchecked, so it may be called only for streams that have an
// encoder. The callers here are reached only after output_stream_type_settings has found an
// encoder context.
const NXCodec *encoder_of(const OutputStream *ost)
{
    return &ost->enc->enc_ctx->codec->p;
}

// The general template has no body: only the string and int versions below exist, so an option
// read into another type fails at link time instead of being converted. Callers preset *dst to the
// value that means "not given" and test for it afterwards.
template <typename T> void get_opt(OutputStream *ost, const PerStreamOptionList &l, T *dst);

template <> void get_opt(OutputStream *ost, const PerStreamOptionList &l, const char **dst)
{
    stream_option_get_string(ost, &l, ost->file->ctx, ost->st, dst);
}

template <> void get_opt(OutputStream *ost, const PerStreamOptionList &l, int *dst)
{
    stream_option_get_int(ost, &l, ost->file->ctx, ost->st, dst);
}

// Shared by video and subtitle encoders. Without a size option it returns 0 and leaves width and
// height alone; a negative result is the parser's own error code, passed on after the message.
int frame_size_parse(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx)
{
    const char *size = nullptr;
    get_opt(ost, o->s, &size);
    if (!size)
        return 0;
    const int ret = nx_parse_video_size(&enc_ctx->width, &enc_ctx->height, size);
    if (ret < 0)
        nx_log(ost, NX_LOG_FATAL, "Invalid frame size: %s.\n", size);
    return ret;
}

// Applies the channel count first and the named layout second, so a layout replaces whatever the
// count set. A bad layout or sample format ends the function before the sample rate and apad are
// read.
int audio_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx)
{
    int channels = 0;
    get_opt(ost, o->ac, &channels);
    if (channels > 0) {
        // The old layout is released before its fields are overwritten. Only the number of
        // channels is known at this point, so the order is left unspecified: a count of 6 says
        // nothing about which speakers they are. Zero or a negative count changes nothing.
        nx_channel_layout_uninit(&enc_ctx->ch_layout);
        enc_ctx->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        enc_ctx->ch_layout.nb_channels = channels;
    }

    const char *layout = nullptr;
    get_opt(ost, o->channel_layout, &layout);
    if (layout) {
        nx_channel_layout_uninit(&enc_ctx->ch_layout);
        if (nx_channel_layout_from_string(&enc_ctx->ch_layout, layout) < 0) {
            nx_log(ost, NX_LOG_FATAL, "Unknown channel layout: %s\n", layout);
            return NXERROR(EINVAL);
        }
    }

    const char *sample_fmt = nullptr;
    get_opt(ost, o->sample_fmt, &sample_fmt);
    if (sample_fmt) {
        const NXSampleFormat fmt = nx_get_sample_fmt(sample_fmt);
        if (fmt == NX_SAMPLE_FMT_NONE) {
            nx_log(ost, NX_LOG_FATAL, "Invalid sample format '%s'\n", sample_fmt);
            return NXERROR(EINVAL);
        }
        enc_ctx->sample_fmt = fmt;
    }

    // Read straight into the destination fields, with no local copy and no range check here.
    get_opt(ost, o->ar, &enc_ctx->sample_rate);
    get_opt(ost, o->apad, &ost->apad);
    return 0;
}

// Sets the canvas size, then refuses a conversion between text and bitmap subtitles. Without a
// source stream there is nothing to compare, so the size is all that is set.
int subtitle_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx)
{
    int ret = frame_size_parse(ost, o, enc_ctx);
    if (ret < 0)
        return ret;
    if (!ost->ist)
        return 0;

    const int sub_props = NX_CODEC_PROP_TEXT_SUB | NX_CODEC_PROP_BITMAP_SUB;
    const NXCodecDescriptor *in = nx_codec_descriptor_by_id(ost->ist->par->codec_id);
    const NXCodecDescriptor *out = nx_codec_descriptor_by_id(enc_ctx->codec_id);
    // Masked down to the two subtitle kinds, because the descriptor's other property bits may
    // differ without harm. A codec with no descriptor counts as 0, meaning unknown.
    const int in_props = in ? in->props & sub_props : 0;
    const int out_props = out ? out->props & sub_props : 0;
    // Refuses only when both kinds are known and differ. If either side is 0, the stream passes
    // and the decision is left to later steps.
    if (in_props && out_props && in_props != out_props) {
        nx_log(ost, NX_LOG_ERROR,
               "Subtitle encoding currently only possible from text to text or bitmap to "
               "bitmap\n");
        return NXERROR(EINVAL);
    }
    return 0;
}

// The list ends with NX_PIX_FMT_NONE and must not be null; the caller tests for null first.
bool pix_fmt_in(const NXPixelFormat *list, int fmt)
{
    for (; *list != NX_PIX_FMT_NONE; list++)
        if (*list == fmt)
            return true;
    return false;
}

// A format the encoder takes in place of the one asked for: the other byte
// order of the same name, else the closest one of its list.
int pix_fmt_choose(OutputStream *ost, const char *typed, int fmt, const NXPixelFormat *list,
                   int *chosen)
{
    // The canonical name can differ from the typed one when the typed name leaves out the byte
    // order. Only then may the order be swapped: someone who typed the full name gets the closest
    // match below instead.
    const char *canonical = nx_get_pix_fmt_name(fmt);
    const size_t clen = canonical ? strlen(canonical) : 0;
    if (canonical && strcmp(typed, canonical) && clen >= 2 &&
        (!strcmp(canonical + clen - 2, "le") || !strcmp(canonical + clen - 2, "be"))) {
        char name[64];
        // For example, typed "yuv420p10" with canonical name "yuv420p10le" has 'l' at clen - 2, so
        // "yuv420p10be" is tried. It is used only if that format exists and the encoder lists it.
        snprintf(name, sizeof(name), "%s%ce", typed, canonical[clen - 2] == 'l' ? 'b' : 'l');
        const int alt = nx_get_pix_fmt(name);
        if (alt != NX_PIX_FMT_NONE && pix_fmt_in(list, alt)) {
            nx_log(ost, NX_LOG_VERBOSE, "Mapping pixel format %s->%s\n", canonical,
                   nx_get_pix_fmt_name(alt));
            *chosen = alt;
            return 0;
        }
    }

    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
    // An even number of components is taken to mean an alpha channel: 2 for grey with alpha, 4 for
    // colour with alpha, against 1 and 3 without.
    const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    int best = NX_PIX_FMT_NONE;
    // A running contest: best starts as NONE and each listed format is weighed against the winner
    // so far, always relative to the requested fmt. It stays NONE only when no candidate was
    // accepted, as with an empty list, and that is reported as EINVAL.
    for (const NXPixelFormat *p = list; *p != NX_PIX_FMT_NONE; p++) {
        best = nx_find_best_pix_fmt_of_2(best, *p, fmt, has_alpha, nullptr);
        if (*p == fmt)
            break;
    }
    if (best == NX_PIX_FMT_NONE)
        return NXERROR(EINVAL);
    nx_log(nullptr, NX_LOG_WARNING,
           "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
           canonical ? canonical : typed, encoder_of(ost)->name, nx_get_pix_fmt_name(best));
    *chosen = best;
    return 0;
}

// Leaves enc_ctx->pix_fmt untouched when no format is named. An unknown name is an error, while a
// known one the encoder doesn't list is replaced through pix_fmt_choose.
int pix_fmt_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx,
                     int *keep_pix_fmt)
{
    const char *text = nullptr;
    get_opt(ost, o->pix_fmt, &text);
    if (!text)
        return 0;
    // The plus sign is a flag for the caller and not part of the name. A lone "+" sets the flag
    // and returns below without choosing a format.
    if (*text == '+') {
        *keep_pix_fmt = 1;
        text++;
    }
    if (!*text)
        return 0;

    int fmt = nx_get_pix_fmt(text);
    if (fmt == NX_PIX_FMT_NONE) {
        nx_log(ost, NX_LOG_FATAL, "Unknown pixel format requested: %s.\n", text);
        return NXERROR(EINVAL);
    }
    const void *out = nullptr;
    if (nx_codec_get_supported_config(enc_ctx, nullptr, NX_CODEC_CONFIG_PIX_FORMAT, 0, &out,
                                      nullptr) < 0)
        return NXERROR(EINVAL);
    const auto *list = static_cast<const NXPixelFormat *>(out);
    // A null list means the encoder states no restriction, so the requested format is kept as it
    // is.
    if (list && !pix_fmt_in(list, fmt)) {
        const int ret = pix_fmt_choose(ost, text, fmt, list, &fmt);
        if (ret < 0)
            return ret;
    }
    enc_ctx->pix_fmt = static_cast<NXPixelFormat>(fmt);
    return 0;
}

// A base-10 integer at *p that fits an int; moves *p past it.
bool int_parse(const char **p, int *value)
{
    char *end;
    // strtol sets errno on overflow but doesn't clear it on success, so an old ERANGE would
    // otherwise reject a good number. The INT_MIN and INT_MAX tests are still needed where long is
    // wider than int.
    errno = 0;
    const long v = strtol(*p, &end, 10);
    if (end == *p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = (int)v;
    *p = end;
    return true;
}

// Reads 64 comma-separated coefficients into a new array and hands it to *dst, which then owns it.
// The old array is freed only after the whole text has been read, so a syntax error leaves *dst as
// it was.
int matrix_parse(OutputStream *ost, const char *text, uint16_t **dst)
{
    auto *m = static_cast<uint16_t *>(nx_malloc(kMatrixSize * sizeof(uint16_t)));
    if (!m)
        return NXERROR(ENOMEM);
    const char *p = text;
    for (int i = 0; i < kMatrixSize; i++) {
        char *end;
        m[i] = (uint16_t)strtol(p, &end, 10);
        p = end;
        // 64 numbers have 63 commas between them, so no comma is looked for after the last one.
        if (i == kMatrixSize - 1)
            break;
        p = strchr(p, ',');
        if (!p) {
            // Here i is the index of the last coefficient read: a text with 10 numbers stops with
            // i at 9.
            nx_log(ost, NX_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i);
            nx_free(m);
            return NXERROR(EINVAL);
        }
        p++;
    }
    nx_free(*dst);
    *dst = m;
    return 0;
}

// Each matrix is optional and independent. The table pairs an option list with the address of the
// context's pointer, so matrix_parse can replace the array in place.
int matrices_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx)
{
    struct Which {
        const PerStreamOptionList *list;
        uint16_t **dst;
    };
    const Which which[] = {
        {&o->intra_matrix, &enc_ctx->intra_matrix},
        {&o->chroma_intra_matrix, &enc_ctx->chroma_intra_matrix},
        {&o->inter_matrix, &enc_ctx->inter_matrix},
    };
    for (const Which &w : which) {
        const char *text = nullptr;
        get_opt(ost, *w.list, &text);
        if (!text)
            continue;
        const int ret = matrix_parse(ost, text, w.dst);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// "start,end,q" with the leading blanks a scanf "%d" would skip.
bool rc_triple_parse(const char *p, int v[3])
{
    for (int i = 0; i < 3; i++) {
        // The comma is required before the second and third numbers only; i is 0 for the first.
        if (i && *p++ != ',')
            return false;
        if (!int_parse(&p, &v[i]))
            return false;
    }
    return true;
}

// Parses triples separated by '/' and appends one entry for each. For example
// "0,100,5/101,200,-50" gives frames 0 to 100 a qscale of 5, and frames 101 to 200 a quality
// factor of 0.5.
int rc_override_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx)
{
    const char *text = nullptr;
    get_opt(ost, o->rc_override, &text);
    if (!text)
        return 0;

    int count = 0;
    // p is null once no further '/' is found, which ends the loop. An empty text or a trailing '/'
    // leaves p at an empty string, which fails to parse and is an error.
    for (const char *p = text; p; count++) {
        int v[3];
        if (!rc_triple_parse(p, v)) {
            nx_log(ost, NX_LOG_FATAL, "error parsing rc_override\n");
            return NXERROR(EINVAL);
        }
        auto *grown = static_cast<RcOverride *>(
            nx_realloc_array(enc_ctx->rc_override, count + 1, sizeof(RcOverride)));
        if (!grown) {
            nx_log(ost, NX_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return NXERROR(ENOMEM);
        }
        // Stored at once because the reallocation may have moved the array, which makes the old
        // pointer invalid even if a later triple fails.
        enc_ctx->rc_override = grown;
        RcOverride &e = grown[count];
        e.start_frame = v[0];
        e.end_frame = v[1];
        if (v[2] > 0) {
            e.qscale = v[2];
            e.quality_factor = 1.0f;
        } else {
            e.qscale = 0;
            // Zero or a negative number is a percentage: -50 gives 0.5 and 0 gives 0. The value is
            // widened to double before negation, as negating INT_MIN would overflow an int.
            e.quality_factor = (float)(-(double)v[2] / 100.0);
        }
        // Raised only after the entry is filled, so the count covers complete entries even when
        // the next triple is rejected.
        enc_ctx->rc_override_count = count + 1;
        p = strchr(p, '/');
        if (p)
            p++;
    }
    return 0;
}

// Sets the pass flags and log name prefix, then passes the log to the encoder in one of two ways:
// by file name for encoders that handle their own statistics, or by contents and an open file for
// the rest.
int two_pass_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx)
{
    int do_pass = 0;
    get_opt(ost, o->pass, &do_pass);
    // A bit mask: 1 is the first pass, 2 the second, and 3 does both. The test below looks at the
    // flags and not at do_pass, so flags already set on the context count too.
    if (do_pass & 1)
        enc_ctx->flags |= NX_CODEC_FLAG_PASS1;
    if (do_pass & 2)
        enc_ctx->flags |= NX_CODEC_FLAG_PASS2;

    const char *prefix = nullptr;
    get_opt(ost, o->passlogfile, &prefix);
    if (prefix) {
        nx_free(ost->logfile_prefix);
        ost->logfile_prefix = nx_strdup(prefix);
        if (!ost->logfile_prefix)
            return NXERROR(ENOMEM);
    }
    if (!(enc_ctx->flags & (NX_CODEC_FLAG_PASS1 | NX_CODEC_FLAG_PASS2)))
        return 0;

    // Counted over all output files so that every stream gets its own log.
    int nb_streams = 0;
    // Sums the streams of the files up to and including this one. With 2 streams in file 0 and 1
    // so far in file 1 the sum is 3, and the default name becomes "korvid2pass-2.log". Both passes
    // must arrive at the same number to find the same log.
    for (int i = 0; i <= ost->file->index; i++)
        nb_streams += output_files[i]->nb_streams;
    char logname[kLogNameSize];
    snprintf(logname, sizeof(logname), "%s-%d.log",
             ost->logfile_prefix ? ost->logfile_prefix : "korvid2pass", nb_streams - 1);

    const char *enc_name = encoder_of(ost)->name;
    const char *stats_opt = nullptr;
    if (!strcmp(enc_name, "libx264") || !strcmp(enc_name, "libvvenc"))
        stats_opt = "stats";
    else if (!strcmp(enc_name, "libx265"))
        stats_opt = "x265-stats";
    if (stats_opt) {
        // The name is filled in only while the option still has its default, so a statistics file
        // the user chose is kept.
        if (nx_opt_is_set_to_default_by_name(enc_ctx, stats_opt, NX_OPT_SEARCH_CHILDREN) > 0)
            return nx_opt_set(enc_ctx, stats_opt, logname, NX_OPT_SEARCH_CHILDREN);
        return 0;
    }

    // Reading comes before writing because both passes use the same name: with both flags set,
    // opening for writing first would empty the log before it was read.
    if (enc_ctx->flags & NX_CODEC_FLAG_PASS2) {
        char *logbuffer = file_read_all(logname);
        if (!logbuffer) {
            nx_log(ost, NX_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n",
                   logname);
            return NXERROR(EIO);
        }
        nx_free(enc_ctx->stats_in);
        // The context takes over the buffer, which is why the previous one is freed just above.
        enc_ctx->stats_in = logbuffer;
    }
    if (enc_ctx->flags & NX_CODEC_FLAG_PASS1) {
        FILE *f = fopen(logname, "wbe");
        if (!f) {
            // Saved first, since the logging call may change errno before it is used for the
            // message and the result.
            const int err = errno;
            nx_log(ost, NX_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n",
                   logname, strerror(err));
            return NXERROR(err);
        }
        ost->logfile = f;
    }
    return 0;
}

// Starts from the global method, lets the stream's own option override it, then turns VSYNC_AUTO
// into a concrete method. It reads the frame rates, so video_rates_settings must have run before.
int fps_mode_resolve(OutputStream *ost, const FileOptions *o, int *vsync_method)
{
    const NXOutputFormat *ofmt = ost->file->ctx->oformat;
    *vsync_method = video_sync_method;
    const char *fps_mode = nullptr;
    get_opt(ost, o->fps_mode, &fps_mode);
    if (fps_mode) {
        const int ret = fps_mode_parse(fps_mode, vsync_method, ost->file->index, ost->index, 0);
        if (ret < 0)
            return ret;
    }

    const bool rate_set = ost->frame_rate.num || ost->max_frame_rate.num;
    // A requested rate needs a method that can hold it. AUTO is allowed because it becomes CFR
    // just below.
    if (rate_set && !(*vsync_method == VSYNC_AUTO || *vsync_method == VSYNC_CFR ||
                      *vsync_method == VSYNC_VSCFR)) {
        nx_log(ost, NX_LOG_FATAL,
               "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is "
               "contradictory.\n");
        return NXERROR(EINVAL);
    }

    if (*vsync_method == VSYNC_AUTO) {
        if (rate_set)
            *vsync_method = VSYNC_CFR;
        else if (!strcmp(ofmt->name, "avi"))
            *vsync_method = VSYNC_VFR;
        else if (ofmt->flags & NXFMT_VARIABLE_FPS)
            *vsync_method = ofmt->flags & NXFMT_NOTIMESTAMPS ? VSYNC_PASSTHROUGH : VSYNC_VFR;
        // A picture per file keeps no time, so it keeps no rate either: each
        // frame of its own time is written once, however close it comes to
        // the one before.
        else if (ofmt->flags & NXFMT_NOTIMESTAMPS)
            *vsync_method = VSYNC_VFR;
        else
            *vsync_method = VSYNC_CFR;

        // Only a CFR that was picked automatically is turned into VSCFR; one the user asked for
        // never gets here. The conditions are a source file with a single stream and no timestamp
        // offset, or copyts.
        if (*vsync_method == VSYNC_CFR) {
            const InputFile *ifile = ost->ist ? ost->ist->file : nullptr;
            if ((ifile && ifile->nb_streams == 1 && ifile->input_ts_offset == 0) || copyts)
                *vsync_method = VSYNC_VSCFR;
        }
    }
    ost->ts_drop = *vsync_method == VSYNC_DROP;
    return 0;
}

// Needs no encoder context and writes only to the output stream, so it also runs for video that
// isn't encoded.
int video_rates_settings(OutputStream *ost, const FileOptions *o)
{
    const char *frame_rate = nullptr, *max_frame_rate = nullptr, *aspect = nullptr;
    get_opt(ost, o->r, &frame_rate);
    if (frame_rate && nx_parse_video_rate(&ost->frame_rate, frame_rate) < 0) {
        nx_log(ost, NX_LOG_FATAL, "Invalid framerate value: %s\n", frame_rate);
        return NXERROR(EINVAL);
    }
    get_opt(ost, o->fpsmax, &max_frame_rate);
    if (max_frame_rate && nx_parse_video_rate(&ost->max_frame_rate, max_frame_rate) < 0) {
        nx_log(ost, NX_LOG_FATAL, "Invalid maximum framerate value: %s\n", max_frame_rate);
        return NXERROR(EINVAL);
    }
    // Tests the option texts, so giving both is refused whatever their values.
    if (frame_rate && max_frame_rate) {
        nx_log(ost, NX_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        return NXERROR(EINVAL);
    }

    get_opt(ost, o->aspect, &aspect);
    if (aspect) {
        NXRational q;
        // Parsing alone isn't enough: a ratio such as 0:1 or one with a zero denominator is turned
        // down as well, so frame_aspect_ratio is set here only to a positive value.
        if (nx_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            nx_log(ost, NX_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
            return NXERROR(EINVAL);
        }
        ost->frame_aspect_ratio = q;
    }
    return 0;
}

// Runs the steps in order and stops at the first error; settings made by earlier steps stay in the
// context, so a failed context must not be used.
int video_encode_settings(OutputStream *ost, const FileOptions *o, NXCodecContext *enc_ctx,
                          int *keep_pix_fmt, int *vsync_method)
{
    int ret = frame_size_parse(ost, o, enc_ctx);
    if (ret >= 0)
        ret = pix_fmt_settings(ost, o, enc_ctx, keep_pix_fmt);
    if (ret >= 0)
        ret = matrices_settings(ost, o, enc_ctx);
    if (ret >= 0)
        ret = rc_override_settings(ost, o, enc_ctx);
    if (ret >= 0)
        ret = two_pass_settings(ost, o, enc_ctx);
    if (ret < 0)
        return ret;

    get_opt(ost, o->force_fps, &ost->force_fps);

    int top = -1;
    get_opt(ost, o->top, &top);
    if (top >= 0)
        nx_log(ost, NX_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
    // Stays -1 when the option wasn't given, which keeps "not set" distinct from 0.
    ost->top_field_first = top;

    return fps_mode_resolve(ost, o, vsync_method);
}

} // namespace

// Without an encoder, video still gets its rates and aspect ratio while audio and subtitles get
// nothing. In that case keep_pix_fmt and vsync_method are not written, so the caller must
// initialise them.
int output_stream_type_settings(OutputStream *ost, const FileOptions *o, int *keep_pix_fmt,
                                int *vsync_method)
{
    NXCodecContext *enc_ctx = ost->enc ? ost->enc->enc_ctx : nullptr;
    int ret;
    switch (ost->type) {
    case NXMEDIA_TYPE_VIDEO:
        ret = video_rates_settings(ost, o);
        if (ret < 0 || !enc_ctx)
            return ret;
        return video_encode_settings(ost, o, enc_ctx, keep_pix_fmt, vsync_method);
    case NXMEDIA_TYPE_AUDIO:
        return enc_ctx ? audio_settings(ost, o, enc_ctx) : 0;
    case NXMEDIA_TYPE_SUBTITLE:
        return enc_ctx ? subtitle_settings(ost, o, enc_ctx) : 0;
    default:
        return 0;
    }
}
