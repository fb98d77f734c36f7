// Stream specifiers, stream selection, timing guesses and disposition names.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/samplefmt.h"

namespace {

// Decides which streams a specifier text means, picks default and best streams, and settles frame
// rates, aspect ratios, time bases and disposition names. nx_format_match_stream_specifier runs
// the private matcher once on the stream asked about; when the text ends in an index, it runs the
// matcher again over the candidates to count up to that index. The selection functions rank
// streams by codec parameters, dispositions and the frame counts kept in the internal stream.
// nx_transfer_stream_timing_info stores a time base in the output stream's internals, which
// nx_stream_get_codec_timebase returns while that stream has no codec context.
double q2d(NXRational q)
{
    return static_cast<double>(q.num) / q.den;
}

// Parses a number of a specifier part; the part must end there or at ':'
// (which is consumed). Returns false for malformed text.
bool parse_part_number(const char **spec, long *value)
{
    // Base 0 lets strtol take decimal, hex and octal, so 0x1100 reads as 4352. For "12:v" the
    // value is 12 and spec ends up at "v"; for "12" it ends at the terminating zero, which stops
    // the caller's loop.
    char *endptr;
    *value = strtol(*spec, &endptr, 0);
    if (*spec == endptr || (*endptr && *endptr != ':'))
        return false;
    if (*endptr)
        endptr++;
    *spec = endptr;
    return true;
}

// Backs the 'u' specifier: audio needs a sample rate, channels and a sample format, video needs
// both dimensions and a pixel format, an unknown type fails, and other types need just a codec id.
int match_usable(const NXStream *st)
{
    const NXCodecParameters *par = st->codecpar;
    int val;
    switch (par->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        val = par->sample_rate && par->ch_layout.nb_channels;
        if (par->format == NX_SAMPLE_FMT_NONE)
            return 0;
        break;
    case NXMEDIA_TYPE_VIDEO:
        val = par->width && par->height;
        if (par->format == NX_PIX_FMT_NONE)
            return 0;
        break;
    case NXMEDIA_TYPE_UNKNOWN:
        val = 0;
        break;
    default:
        val = 1;
        break;
    }
    return par->codec_id != NX_CODEC_ID_NONE && val != 0;
}

// 1 when the stream matches, 0 when not, a negative error for malformed
// text. A trailing index is left for the caller through indexptr; the
// group or program that matched is handed out for counting.
int match_stream_specifier(const NXFormatContext *s, const NXStream *st, const char *spec,
                           const char **indexptr, const NXStreamGroup **g, const NXProgram **p)
{
    // Parts are joined by AND: each one can only turn match to 0, and parsing mostly goes on
    // afterwards so that malformed text further along is still reported. An empty specifier
    // matches every stream.
    int match = 1;

    while (*spec) {
        if (*spec >= '0' && *spec <= '9') {
            // A digit ends the parse: the text from here on is the index. match is returned as it
            // stands, so for "a:1" a video stream gives 0 and an audio stream gives 1, both with
            // indexptr at "1".
            if (indexptr)
                *indexptr = spec;
            return match;
        } else if (*spec == 'v' || *spec == 'a' || *spec == 's' || *spec == 'd' ||
                   *spec == 't' || *spec == 'V') {
            NXMediaType type;
            int nopic = 0;
            switch (*spec++) {
            case 'v':
                type = NXMEDIA_TYPE_VIDEO;
                break;
            case 'a':
                type = NXMEDIA_TYPE_AUDIO;
                break;
            case 's':
                type = NXMEDIA_TYPE_SUBTITLE;
                break;
            case 'd':
                type = NXMEDIA_TYPE_DATA;
                break;
            case 't':
                type = NXMEDIA_TYPE_ATTACHMENT;
                break;
            default:
                // 'V' is video without attached pictures such as cover art.
                type = NXMEDIA_TYPE_VIDEO;
                nopic = 1;
                break;
            }
            // Another part must follow unless the specifier ends here.
            if (*spec && *spec++ != ':')
                return NXERROR(EINVAL);
            if (type != st->codecpar->codec_type)
                match = 0;
            if (nopic && (st->disposition & NX_DISPOSITION_ATTACHED_PIC))
                match = 0;
        } else if (*spec == 'g' && spec[1] == ':') {
            long group_idx = -1, group_id = -1;
            int found = 0;
            spec += 2;
            if (*spec == '#' || (*spec == 'i' && spec[1] == ':')) {
                // '#' is one character and "i:" is two, so both forms leave spec at the number.
                spec += 1 + (*spec == 'i');
                if (!parse_part_number(&spec, &group_id))
                    return NXERROR(EINVAL);
            } else if (!parse_part_number(&spec, &group_idx)) {
                return NXERROR(EINVAL);
            }
            // Groups are looked up only while the earlier parts still match, so an unknown group
            // is an error for those streams and a plain mismatch for the rest.
            if (match) {
                if (group_id > 0) {
                    for (unsigned i = 0; i < s->nb_stream_groups; i++) {
                        if (group_id == s->stream_groups[i]->id) {
                            group_idx = i;
                            break;
                        }
                    }
                }
                // An id that no group carries leaves group_idx at -1, so it ends here like an
                // index past the last group. An unknown program id, by contrast, is no error and
                // just fails to match.
                if (group_idx < 0 || group_idx >= static_cast<long>(s->nb_stream_groups))
                    return NXERROR(EINVAL);
                const NXStreamGroup *stg = s->stream_groups[group_idx];
                for (unsigned j = 0; j < stg->nb_streams; j++) {
                    if (st->index == stg->streams[j]->index) {
                        found = 1;
                        // The caller counts a trailing index inside this group, so "g:0:1" is the
                        // second stream of group 0.
                        if (g)
                            *g = stg;
                        break;
                    }
                }
            }
            if (!found)
                match = 0;
        } else if (*spec == 'p' && spec[1] == ':') {
            long prog_id;
            int found = 0;
            spec += 2;
            if (!parse_part_number(&spec, &prog_id))
                return NXERROR(EINVAL);
            if (match) {
                // Several programs may share an id; the search goes on until one that also holds
                // this stream turns up.
                for (unsigned i = 0; i < s->nb_programs && !found; i++) {
                    if (s->programs[i]->id != prog_id)
                        continue;
                    for (unsigned j = 0; j < s->programs[i]->nb_stream_indexes; j++) {
                        if (static_cast<unsigned>(st->index) == s->programs[i]->stream_index[j]) {
                            found = 1;
                            if (p)
                                *p = s->programs[i];
                            break;
                        }
                    }
                }
            }
            if (!found)
                match = 0;
        } else if (*spec == '#' || (*spec == 'i' && spec[1] == ':')) {
            char *endptr;
            spec += 1 + (*spec == 'i');
            const long stream_id = strtol(spec, &endptr, 0);
            if (spec == endptr || *endptr)
                return NXERROR(EINVAL);
            return match && (stream_id == st->id);
        } else if (*spec == 'm' && spec[1] == ':') {
            if (!match)
                return 0;
            spec += 2;
            // Only the first ':' splits key from value, so "m:title:a:b" looks for title equal to
            // "a:b". Without a value, the key just has to exist. This part takes up the rest of
            // the text and so comes last.
            const char *val = strchr(spec, ':');
            char *key = val ? nx_strndup(spec, static_cast<size_t>(val - spec)) : nx_strdup(spec);
            if (!key)
                return NXERROR(ENOMEM);
            const NXDictionaryEntry *tag = nx_dict_get(st->metadata, key, nullptr, 0);
            nx_free(key);
            return tag && (!val || !strcmp(tag->value, val + 1));
        } else if (*spec == 'u' && spec[1] == '\0') {
            return match && match_usable(st);
        } else {
            return NXERROR(EINVAL);
        }
    }
    return match;
}

} // namespace

int nx_format_match_stream_specifier(NXFormatContext *s, NXStream *st, const char *spec)
{
    const char *indexptr = nullptr;
    const NXStreamGroup *g = nullptr;
    const NXProgram *p = nullptr;
    char *endptr;

    int ret = match_stream_specifier(s, st, spec, &indexptr, &g, &p);
    if (ret < 0)
        goto error;
    if (!indexptr)
        return ret;
    {
        long index = strtol(indexptr, &endptr, 0);
        if (*endptr) {
            // Nothing may follow the index.
            ret = NXERROR(EINVAL);
            goto error;
        }
        // The text is nothing but an index, so it is compared with the stream's own index and no
        // counting is needed.
        if (spec == indexptr)
            return index == st->index;

        // Counting follows the group's or program's own stream order when one matched, otherwise
        // the order in the context.
        const unsigned nb_streams = g ? g->nb_streams : (p ? p->nb_stream_indexes : s->nb_streams);
        for (unsigned i = 0; i < nb_streams && index >= 0; i++) {
            const unsigned idx = g ? static_cast<unsigned>(g->streams[i]->index)
                                   : (p ? p->stream_index[i] : i);
            const NXStream *candidate = s->streams[idx];
            ret = match_stream_specifier(s, candidate, spec, nullptr, nullptr, nullptr);
            if (ret < 0)
                goto error;
            // Each match uses up one count. With streams video, audio, audio and "a:1", stream 1
            // lowers index from 1 to 0 and stream 2 meets 0, so just stream 2 returns 1; index is
            // then -1 and the loop ends.
            if (ret > 0 && index-- == 0 && st == candidate)
                return 1;
        }
        return 0;
    }

error:
    if (ret == NXERROR(EINVAL))
        nx_log(s, NX_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
    return ret;
}

int nx_find_default_stream_index(NXFormatContext *s)
{
    int best_stream = -1;
    // Starting at the lowest int lets a negative score still win when nothing better exists; -1 is
    // returned only if no stream is readable.
    int best_score = INT32_MIN;

    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXStream *st = s->streams[i];
        // A stream only listed has no packet to seek by.
        if (nx_stream_unreadable(st))
            continue;
        // A video with known size, counted frames and no discard scores 50 + 25 + 12 + 200 = 287,
        // an audio stream 50 + 12 + 200 = 262. An attached picture reaches -113 at best. Of equal
        // scores the first stream is kept.
        int score = 0;
        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO) {
            if (st->disposition & NX_DISPOSITION_ATTACHED_PIC)
                score -= 400;
            if (st->codecpar->width && st->codecpar->height)
                score += 50;
            score += 25;
        }
        if (st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO && st->codecpar->sample_rate)
            score += 50;
        if (kr_sti(st)->codec_info_nb_frames)
            score += 12;
        if (st->discard != NX_DISCARD_ALL)
            score += 200;
        if (score > best_score) {
            best_score = score;
            best_stream = static_cast<int>(i);
        }
    }
    return best_stream;
}

const NXCodec *kr_find_decoder(NXFormatContext *s, const NXStream *st, NXCodecID codec_id)
{
    // A decoder set on the context for the type replaces the lookup, whatever codec_id says.
    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        if (s->video_codec)
            return s->video_codec;
        break;
    case NXMEDIA_TYPE_AUDIO:
        if (s->audio_codec)
            return s->audio_codec;
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        if (s->subtitle_codec)
            return s->subtitle_codec;
        break;
    default:
        break;
    }
    return nx_codec_find_decoder(codec_id);
}

int nx_find_best_stream(NXFormatContext *ic, NXMediaType type, int wanted_stream_nb,
                        int related_stream, const NXCodec **decoder_ret, int)
{
    const unsigned *program = nullptr;
    unsigned nb_streams = ic->nb_streams;
    if (related_stream >= 0 && wanted_stream_nb < 0) {
        const NXProgram *p = kr_find_program_from_stream(ic, nullptr, related_stream);
        if (p) {
            program = p->stream_index;
            nb_streams = p->nb_stream_indexes;
        }
    }

    int ret = NXERROR_STREAM_NOT_FOUND;
    const NXCodec *best_decoder = nullptr;
    // The first pass looks at the related program's streams if there is one, the second at all
    // streams. The best values start afresh, but ret keeps a decoder error from the first pass.
    for (int pass = 0; pass < 2; pass++) {
        int best_count = -1, best_multiframe = -1, best_disposition = -1;
        int64_t best_bitrate = -1;
        for (unsigned i = 0; i < nb_streams; i++) {
            const int real_stream_index = program ? static_cast<int>(program[i]) : static_cast<int>(i);
            const NXStream *st = ic->streams[real_stream_index];
            const NXCodecParameters *par = st->codecpar;
            const NXCodec *decoder = nullptr;
            if (par->codec_type != type)
                continue;
            if (wanted_stream_nb >= 0 && real_stream_index != wanted_stream_nb)
                continue;
            if (type == NXMEDIA_TYPE_AUDIO && !(par->ch_layout.nb_channels && par->sample_rate))
                continue;
            if (decoder_ret) {
                decoder = kr_find_decoder(ic, st, par->codec_id);
                // A matching stream without a decoder is the more telling error, yet it must not
                // overwrite a stream index already found.
                if (!decoder) {
                    if (ret < 0)
                        ret = NXERROR_DECODER_NOT_FOUND;
                    continue;
                }
            }
            // Ranges from 0 to 2: one point for carrying neither impaired flag, one for being
            // marked default.
            const int disposition =
                !(st->disposition & (NX_DISPOSITION_HEARING_IMPAIRED | NX_DISPOSITION_VISUAL_IMPAIRED)) +
                !!(st->disposition & NX_DISPOSITION_DEFAULT);
            const int count = kr_sti(st)->codec_info_nb_frames;
            const int64_t bitrate = par->bit_rate;
            // Frames are capped at 5 so that a higher count does not outweigh bitrate: counts 8
            // and 40 both rank as 5 and bitrate decides, while 3 loses to either. The raw count is
            // only the last tie-break.
            const int multiframe = count < 5 ? count : 5;
            // The order is disposition, capped frames, bitrate, count. The >= on count keeps the
            // earlier stream on a full tie.
            if (best_disposition > disposition ||
                (best_disposition == disposition && best_multiframe > multiframe) ||
                (best_disposition == disposition && best_multiframe == multiframe &&
                 best_bitrate > bitrate) ||
                (best_disposition == disposition && best_multiframe == multiframe &&
                 best_bitrate == bitrate && best_count >= count))
                continue;
            best_disposition = disposition;
            best_count = count;
            best_bitrate = bitrate;
            best_multiframe = multiframe;
            ret = real_stream_index;
            best_decoder = decoder;
        }
        // Nothing in the related stream's program: look at every stream.
        if (ret >= 0 || !program)
            break;
        program = nullptr;
        nb_streams = ic->nb_streams;
    }
    if (decoder_ret)
        *decoder_ret = best_decoder;
    return ret;
}

// Only video and audio codecs need the intra-only property; other types with a descriptor count as
// intra-only, and an id with no descriptor does not.
int kr_is_intra_only(NXCodecID id)
{
    const NXCodecDescriptor *d = nx_codec_descriptor_by_id(id);
    if (!d)
        return 0;
    if ((d->type == NXMEDIA_TYPE_VIDEO || d->type == NXMEDIA_TYPE_AUDIO) &&
        !(d->props & NX_CODEC_PROP_INTRA_ONLY))
        return 0;
    return 1;
}

NXRational nx_guess_sample_aspect_ratio(NXFormatContext *, NXStream *stream, const NXFrame *frame)
{
    // A zero numerator stands for an unknown ratio, which is also what comes back when neither
    // source has a valid one.
    NXRational undef = {0, 1};
    NXRational stream_sar = stream ? stream->sample_aspect_ratio : undef;
    NXRational codec_sar = stream->codecpar->sample_aspect_ratio;
    NXRational frame_sar = frame ? frame->sample_aspect_ratio : codec_sar;

    nx_reduce(&stream_sar.num, &stream_sar.den, stream_sar.num, stream_sar.den, INT32_MAX);
    if (stream_sar.num <= 0 || stream_sar.den <= 0)
        stream_sar = undef;
    nx_reduce(&frame_sar.num, &frame_sar.den, frame_sar.num, frame_sar.den, INT32_MAX);
    if (frame_sar.num <= 0 || frame_sar.den <= 0)
        frame_sar = undef;
    return stream_sar.num ? stream_sar : frame_sar;
}

NXRational nx_guess_frame_rate(NXFormatContext *, NXStream *st, const NXFrame *)
{
    NXRational fr = st->r_frame_rate;
    const KRStreamInternal *sti = kr_sti(st);
    const NXCodecDescriptor *desc = sti->codec_desc;
    const NXRational avg_fr = st->avg_frame_rate;

    // A rate above 210 beside an average below 70 gives way to the average: 1000 against 25 yields
    // 25.
    if (avg_fr.num > 0 && avg_fr.den > 0 && fr.num > 0 && fr.den > 0 && q2d(avg_fr) < 70 &&
        q2d(fr) > 210)
        fr = avg_fr;

    // For codecs with fields, the decoder's rate is used if fr is unknown, or if it is below 70%
    // of fr and the average differs from fr by over 10%. With fr 60, decoder 30 and average 30: 30
    // < 42 and |1 - 0.5| > 0.1, so 30 is used.
    if (desc && (desc->props & NX_CODEC_PROP_FIELDS) && sti->avctx) {
        const NXRational codec_fr = sti->avctx->framerate;
        if (codec_fr.num > 0 && codec_fr.den > 0 &&
            (fr.num == 0 || (q2d(codec_fr) < q2d(fr) * 0.7 &&
                             std::fabs(1.0 - q2d(nx_div_q(avg_fr, fr))) > 0.1)))
            fr = codec_fr;
    }
    return fr;
}

NXRational nx_stream_get_codec_timebase(const NXStream *st)
{
    const KRStreamInternal *sti = kr_sti(st);
    return sti->avctx ? sti->avctx->time_base : sti->transferred_mux_tb;
}

int nx_transfer_stream_timing_info(const NXOutputFormat *ofmt, NXStream *ost, const NXStream *ist,
                                   int copy_tb)
{
    const NXCodecContext *dec_ctx = kr_sti(ist)->avctx;
    const NXCodecDescriptor *desc = kr_sti(ist)->codec_desc;
    const NXRational dec_ctx_framerate = dec_ctx ? dec_ctx->framerate : NXRational{0, 0};
    // A codec with fields ticks twice per frame, so 25 frames a second gives a time base of 1/50
    // instead of 1/25.
    const int mul = desc && (desc->props & NX_CODEC_PROP_FIELDS) ? 2 : 1;
    const NXRational tb =
        dec_ctx_framerate.num
            ? nx_div_q(NXRational{1, 1}, nx_mul_q(dec_ctx_framerate, NXRational{mul, 1}))
            : (ist->codecpar->codec_type == NXMEDIA_TYPE_AUDIO ? NXRational{0, 1}
                                                               : ist->time_base);
    NXRational enc_tb = ist->time_base;
    const bool audio = ist->codecpar->codec_type == NXMEDIA_TYPE_AUDIO;
    const double in_tb = q2d(ist->time_base);
    const double dec_tb = tb.den ? q2d(tb) : 0;

    if (!strcmp(ofmt->name, "avi")) {
        const NXRational r = ist->r_frame_rate;
        // For avi, a base derived from a rate is halved: r_frame_rate 25 gives 1/50, and a decoder
        // base of 1/25 also becomes 1/50. In automatic mode this first case needs input and
        // decoder bases both finer than 1/500 and finer than half a frame.
        if ((copy_tb == NXFMT_TBCF_AUTO && r.num && r.den && q2d(r) >= q2d(ist->avg_frame_rate) &&
             0.5 / q2d(r) > in_tb && 0.5 / q2d(r) > dec_tb && in_tb < 1.0 / 500 &&
             dec_tb < 1.0 / 500) ||
            copy_tb == NXFMT_TBCF_R_FRAMERATE) {
            enc_tb.num = r.den;
            enc_tb.den = 2 * r.num;
        } else if ((copy_tb == NXFMT_TBCF_AUTO && dec_ctx_framerate.num &&
                    dec_tb > 2 * in_tb && in_tb < 1.0 / 500) ||
                   (copy_tb == NXFMT_TBCF_DECODER && (dec_ctx_framerate.num || audio))) {
            enc_tb = tb;
            enc_tb.den *= 2;
        }
    } else if (!(ofmt->flags & NXFMT_VARIABLE_FPS) &&
               !nx_match_name(ofmt->name, "mov,mp4,3gp,3g2,psp,ipod,ismv,f4v")) {
        // Automatic mode keeps the input's base unless that is finer than 1/500 and the decoder's
        // is coarser: 1/90000 against 1/25 yields 1/25.
        if ((copy_tb == NXFMT_TBCF_AUTO && dec_ctx_framerate.num && dec_tb > in_tb &&
             in_tb < 1.0 / 500) ||
            (copy_tb == NXFMT_TBCF_DECODER && (dec_ctx_framerate.num || audio))) {
            enc_tb = tb;
        }
    }

    // Timecode tracks take the decoder-side base if it is shorter than a second but longer than
    // 1/121: 1/30 passes as 121 > 30, 1/1000 does not.
    if (ost->codecpar->codec_tag == static_cast<unsigned>(NXMKTAG('t', 'm', 'c', 'd')) &&
        tb.num < tb.den && tb.num > 0 && 121LL * tb.num > tb.den) {
        enc_tb = tb;
    }

    nx_reduce(&kr_sti(ost)->transferred_mux_tb.num, &kr_sti(ost)->transferred_mux_tb.den,
              enc_tb.num, enc_tb.den, INT32_MAX);
    return 0;
}

int nx_disposition_from_string(const char *disp)
{
    for (const NXOption *opt = nx_stream_get_class()->option; opt->name; opt++)
        if (opt->type == NX_OPT_TYPE_CONST && opt->unit && !strcmp(opt->unit, "disposition") &&
            !strcmp(disp, opt->name))
            return static_cast<int>(opt->default_val.i64);
    return NXERROR(EINVAL);
}

const char *nx_disposition_to_string(int disposition)
{
    // Zero must not reach __builtin_ctz, whose result is undefined for it.
    if (disposition <= 0)
        return nullptr;
    // Only the lowest set bit is named: 6 gives 1 << 1 = 2.
    const int val = 1 << __builtin_ctz(static_cast<unsigned>(disposition));
    for (const NXOption *opt = nx_stream_get_class()->option; opt->name; opt++)
        if (opt->type == NX_OPT_TYPE_CONST && opt->unit && !strcmp(opt->unit, "disposition") &&
            opt->default_val.i64 == val)
            return opt->name;
    return nullptr;
}
