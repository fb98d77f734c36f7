// Format lookup and probing: muxers by name, file name or MIME type, the
// default codec of a muxer, demuxers by name, and demuxers chosen by
// scoring the first bytes of an input.
#include <algorithm>
#include <cstring>

#include "libnxformat/id3v2.h"
#include "libnxformat/img2.h"
#include "libnxformat/internal.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

namespace {

// Bytes read by the first probing pass.
constexpr unsigned PROBE_BUF_MIN = 2048;
// Default limit when the caller gives none, and the tag length from which reading further is
// considered pointless.
constexpr unsigned PROBE_BUF_MAX = 1 << 20;

// How far a leading ID3v2 tag hides the real data from the probes: no hindrance, a tag filling
// more than about half the buffer, a tag reaching past the buffer, or one too long for even the
// largest default probe.
enum Id3State {
    NO_ID3,
    ID3_ALMOST_GREATER_PROBE,
    ID3_GREATER_PROBE,
    ID3_GREATER_MAX_PROBE,
};

// Each pass doubles the bytes read, ending with exactly the maximum.
int next_probe_size(int probe_size, unsigned max_probe_size)
{
    // With a maximum of 5000 the sizes run 2048, 4096, 5000 and then 5001. The last value exceeds
    // the maximum, which is what ends the caller's loop.
    const unsigned at_least = std::max(max_probe_size, static_cast<unsigned>(probe_size) + 1);
    return static_cast<int>(std::min(static_cast<unsigned>(probe_size) * 2U, at_least));
}

// Score added when the input's MIME type is one of the demuxer's.
constexpr int MIME_BONUS = 30;

} // namespace

int nx_match_ext(const char *filename, const char *extensions)
{
    if (!filename)
        return 0;
    // The last dot of the whole string counts, so "a.tar.gz" is matched as "gz", and a dot in a
    // directory name counts when the file name has none.
    const char *ext = strrchr(filename, '.');
    if (ext)
        return nx_match_name(ext + 1, extensions);
    return 0;
}

int kr_match_url_ext(const char *url, const char *extensions)
{
    if (!url)
        return 0;
    KRURLComponents uc;
    const int ret = kr_url_decompose(&uc, url, nullptr);
    if (ret < 0 || !(uc.scheme < uc.authority))
        return ret;
    const char *ext = uc.path;
    const char *dot = nullptr;
    // The path is not terminated within the URL, so the search is bounded by the start of the
    // query.
    for (const char *p = uc.path; p < uc.query; p++)
        if (*p == '.')
            dot = p;
    if (!dot)
        return 0;
    ext = dot + 1;
    const ptrdiff_t len = uc.query - ext;
    char scratch[128];
    // An extension of 128 characters or more would leave no room for the terminator.
    if (len >= static_cast<ptrdiff_t>(sizeof(scratch)))
        return NXERROR(ENOMEM);
    memcpy(scratch, ext, static_cast<size_t>(len));
    scratch[len] = 0;
    return nx_match_name(scratch, extensions);
}

const NXOutputFormat *nx_guess_format(const char *short_name, const char *filename,
                                      const char *mime_type)
{
    // A numbered image file name selects image2 before any scoring. The nested call passes a short
    // name, so it cannot enter this branch again.
    if (!short_name && filename && nx_filename_number_test(filename) &&
        kr_guess_image2_codec(filename) != NX_CODEC_ID_NONE)
        return nx_guess_format("image2", nullptr, nullptr);

    const NXOutputFormat *fmt = nullptr, *fmt_found = nullptr;
    int score_max = 0;
    void *i = nullptr;
    while ((fmt = nx_muxer_iterate(&i))) {
        // Experimental muxers take part only when the caller gave a short name.
        if ((fmt->flags & NXFMT_EXPERIMENTAL) && !short_name)
            continue;
        int score = 0;
        // A name match (100) outweighs MIME type and extension together (10 + 5).
        if (fmt->name && short_name && nx_match_name(short_name, fmt->name))
            score += 100;
        if (fmt->mime_type && mime_type && !strcmp(fmt->mime_type, mime_type))
            score += 10;
        if (filename && fmt->extensions && nx_match_ext(filename, fmt->extensions))
            score += 5;
        // The strict comparison keeps the first muxer on a tie, and a score of 0 selects nothing,
        // giving null.
        if (score > score_max) {
            score_max = score;
            fmt_found = fmt;
        }
    }
    return fmt_found;
}

NXCodecID nx_guess_codec(const NXOutputFormat *fmt, const char *short_name,
                         const char *filename, const char *mime_type, NXMediaType type)
{
    // Segment muxers wrap another format, so the codec is taken from the format the file name
    // suggests. If none is found, the segment muxer's own defaults apply.
    if (nx_match_name("segment", fmt->name) || nx_match_name("ssegment", fmt->name)) {
        const NXOutputFormat *fmt2 = nx_guess_format(nullptr, filename, nullptr);
        if (fmt2)
            fmt = fmt2;
    }
    (void)short_name;
    (void)mime_type;

    if (type == NXMEDIA_TYPE_VIDEO) {
        NXCodecID codec_id = NX_CODEC_ID_NONE;
        if (!strcmp(fmt->name, "image2") || !strcmp(fmt->name, "image2pipe"))
            codec_id = kr_guess_image2_codec(filename);
        // For image muxers the file name decides first; the muxer's default is the fallback.
        if (codec_id == NX_CODEC_ID_NONE)
            codec_id = fmt->video_codec;
        return codec_id;
    }
    if (type == NXMEDIA_TYPE_AUDIO)
        return fmt->audio_codec;
    if (type == NXMEDIA_TYPE_SUBTITLE)
        return fmt->subtitle_codec;
    return NX_CODEC_ID_NONE;
}

const NXInputFormat *nx_find_input_format(const char *short_name)
{
    const NXInputFormat *fmt;
    void *i = nullptr;
    while ((fmt = nx_demuxer_iterate(&i)))
        if (nx_match_name(short_name, fmt->name))
            return fmt;
    return nullptr;
}

// Scores the demuxers against the data behind any leading ID3v2 tags and returns the single best
// one. A tie for the highest score gives null, though *score_ret still holds that score. Works on
// a copy of *pd, so the caller's buffer pointer and size are unchanged.
const NXInputFormat *nx_probe_input_format3(const NXProbeData *pd, int is_opened,
                                            int *score_ret)
{
    static const uint8_t zerobuffer[NXPROBE_PADDING_SIZE] = {};
    NXProbeData lpd = *pd;
    const NXInputFormat *fmt1 = nullptr, *fmt = nullptr;
    int score, score_max = 0;
    Id3State nodat = NO_ID3;

    if (!lpd.buf)
        lpd.buf = const_cast<unsigned char *>(zerobuffer);

    while (lpd.buf_size > 10 && kr_id3v2_match(lpd.buf, KR_ID3V2_DEFAULT_MAGIC)) {
        const int id3len = kr_id3v2_tag_len(lpd.buf);
        // Skips a tag only if more than 16 bytes follow it; the loop then handles further tags.
        // With 2048 bytes, a tag of 1500 is skipped, leaving 548, and marked as almost greater
        // since 2048 < 3016. A tag of 3000 stops the loop as greater than the probe.
        if (lpd.buf_size > id3len + 16) {
            if (lpd.buf_size < 2 * id3len + 16)
                nodat = ID3_ALMOST_GREATER_PROBE;
            lpd.buf += id3len;
            lpd.buf_size -= id3len;
        } else if (id3len >= static_cast<int>(PROBE_BUF_MAX)) {
            nodat = ID3_GREATER_MAX_PROBE;
            break;
        } else {
            nodat = ID3_GREATER_PROBE;
            break;
        }
    }

    void *i = nullptr;
    while ((fmt1 = nx_demuxer_iterate(&i))) {
        if (fmt1->flags & NXFMT_EXPERIMENTAL)
            continue;
        // An opened input is matched against demuxers that read from a file, an unopened one
        // against those flagged NXFMT_NOFILE. image2 is exempt and is tried in both cases.
        if (!is_opened == !(fmt1->flags & NXFMT_NOFILE) && strcmp(fmt1->name, "image2"))
            continue;
        score = 0;
        if (fmt1->read_probe) {
            score = fmt1->read_probe(&lpd);
            if (score)
                nx_log(nullptr, NX_LOG_TRACE, "Probing %s score:%d size:%d\n", fmt1->name,
                       score, lpd.buf_size);
            // A matching extension sets a floor under the probe's score, higher the more the tag
            // hides: 1 without a tag, just under half the extension score when more data may help,
            // and the full extension score when the tag exceeds the maximum.
            if (fmt1->extensions && nx_match_ext(lpd.filename, fmt1->extensions)) {
                switch (nodat) {
                case NO_ID3:
                    score = score > 1 ? score : 1;
                    break;
                case ID3_GREATER_PROBE:
                case ID3_ALMOST_GREATER_PROBE:
                    score = score > NXPROBE_SCORE_EXTENSION / 2 - 1
                                ? score
                                : NXPROBE_SCORE_EXTENSION / 2 - 1;
                    break;
                case ID3_GREATER_MAX_PROBE:
                    score = score > NXPROBE_SCORE_EXTENSION ? score : NXPROBE_SCORE_EXTENSION;
                    break;
                }
            }
        } else if (fmt1->extensions) {
            // Without a probe function the extension is the only evidence apart from the MIME
            // type.
            if (nx_match_ext(lpd.filename, fmt1->extensions))
                score = NXPROBE_SCORE_EXTENSION;
        }
        if (nx_match_name(lpd.mime_type, fmt1->mime_type)) {
            const int old_score = score;
            score += MIME_BONUS;
            if (score > NXPROBE_SCORE_MAX)
                score = NXPROBE_SCORE_MAX;
            nx_log(nullptr, NX_LOG_DEBUG,
                   "Probing %s score:%d increased to %d due to MIME type\n", fmt1->name,
                   old_score, score);
        }
        if (score > score_max) {
            score_max = score;
            fmt = fmt1;
        } else if (score == score_max) {
            // The best score stays in place, so a later demuxer must beat it outright to be
            // chosen.
            fmt = nullptr;
        }
    }
    // The tag ran past the buffer, so the score is held below the retry threshold. That makes
    // nx_probe_input_buffer2 read more, while its last pass, with a threshold of 0, can still
    // accept the format.
    if (nodat == ID3_GREATER_PROBE && score_max > NXPROBE_SCORE_RETRY - 1)
        score_max = NXPROBE_SCORE_RETRY - 1;
    *score_ret = score_max;
    return fmt;
}

const NXInputFormat *nx_probe_input_format2(const NXProbeData *pd, int is_opened,
                                            int *score_max)
{
    int score_ret;
    const NXInputFormat *fmt = nx_probe_input_format3(pd, is_opened, &score_ret);
    // *score_max is both threshold and result: a format must score strictly higher, and when none
    // does the value stays unchanged.
    if (score_ret > *score_max) {
        *score_max = score_ret;
        return fmt;
    }
    return nullptr;
}

const NXInputFormat *nx_probe_input_format(const NXProbeData *pd, int is_opened)
{
    int score = 0;
    return nx_probe_input_format2(pd, is_opened, &score);
}

// Reads growing amounts from pb until a demuxer scores high enough, then hands the bytes back to
// pb. Returns the score or a negative error. If *fmt is already set, nothing is read for probing
// and the score is 0.
int nx_probe_input_buffer2(NXIOContext *pb, const NXInputFormat **fmt, const char *filename,
                           void *logctx, unsigned int offset, unsigned int max_probe_size)
{
    NXProbeData pd = {filename ? filename : "", nullptr, 0, nullptr};
    uint8_t *buf = nullptr;
    int ret = 0, probe_size, buf_offset = 0;
    int score = 0;
    int eof = 0;
    char *mime_type_opt = nullptr;

    if (!max_probe_size)
        max_probe_size = PROBE_BUF_MAX;
    else if (max_probe_size < PROBE_BUF_MIN) {
        nx_log(logctx, NX_LOG_ERROR, "Specified probe size value %u cannot be < %u\n",
               max_probe_size, PROBE_BUF_MIN);
        return NXERROR(EINVAL);
    }
    // With such an offset no pass could ever hold a byte to probe.
    if (offset >= max_probe_size)
        return NXERROR(EINVAL);

    if (pb->klass) {
        nx_opt_get(pb, "mime_type", NX_OPT_SEARCH_CHILDREN, &mime_type_opt);
        if (mime_type_opt) {
            // Cuts parameters off, so "audio/mpeg; x=y" is compared as "audio/mpeg".
            char *semi = strchr(mime_type_opt, ';');
            if (semi)
                *semi = '\0';
        }
        pd.mime_type = mime_type_opt;
    }

    if (!*fmt) {
        for (probe_size = PROBE_BUF_MIN;
             probe_size <= static_cast<int>(max_probe_size) && !*fmt && !eof;
             probe_size = next_probe_size(probe_size, max_probe_size)) {
            // Passes below the maximum accept only scores above the retry threshold; the pass at
            // the maximum accepts anything above 0. By default the sizes run from 2048 to 1048576
            // in ten passes.
            score = probe_size < static_cast<int>(max_probe_size) ? NXPROBE_SCORE_RETRY : 0;

            ret = nx_reallocp(&buf, static_cast<size_t>(probe_size) + NXPROBE_PADDING_SIZE);
            if (ret < 0)
                break;
            // Earlier bytes survive the reallocation, so only the missing part is read, right
            // after them.
            ret = nxio_read(pb, buf + buf_offset, probe_size - buf_offset);
            if (ret < 0) {
                if (ret != NXERROR_EOF)
                    break;
                // No more data will come, so what is there is judged with the lowest threshold and
                // the loop ends after this pass.
                score = 0;
                ret = 0;
                eof = 1;
            }
            buf_offset += ret;
            ret = 0;
            if (buf_offset < static_cast<int>(offset))
                continue;
            pd.buf_size = buf_offset - static_cast<int>(offset);
            pd.buf = &buf[offset];
            // Cleared on each pass, since the grown buffer's tail is uninitialised and probes may
            // read into the padding. The next read overwrites these zeros.
            memset(pd.buf + pd.buf_size, 0, NXPROBE_PADDING_SIZE);

            *fmt = nx_probe_input_format2(&pd, 1, &score);
            if (*fmt) {
                // Reached only at the maximum size or at end of file, because earlier passes
                // demand a higher score.
                if (score <= NXPROBE_SCORE_RETRY)
                    nx_log(logctx, NX_LOG_WARNING,
                           "Format %s detected only with low score of %d, misdetection "
                           "possible!\n",
                           (*fmt)->name, score);
                else
                    nx_log(logctx, NX_LOG_DEBUG, "Format %s probed with size=%d and score=%d\n",
                           (*fmt)->name, probe_size, score);
            }
        }
        if (!*fmt && ret >= 0)
            ret = NXERROR_INVALIDDATA;
    }

    // The demuxer reads the probed bytes again from the start.
    const int ret2 = krio_rewind_with_probe_data(pb, &buf, buf_offset);
    // The rewind is attempted after a failure too, but the earlier error is the one reported.
    if (ret >= 0)
        ret = ret2;
    nx_free(mime_type_opt);
    return ret < 0 ? ret : score;
}

int nx_probe_input_buffer(NXIOContext *pb, const NXInputFormat **fmt, const char *filename,
                          void *logctx, unsigned int offset, unsigned int max_probe_size)
{
    // Drops the score, so success is plain 0.
    const int ret = nx_probe_input_buffer2(pb, fmt, filename, logctx, offset, max_probe_size);
    return ret < 0 ? ret : 0;
}
