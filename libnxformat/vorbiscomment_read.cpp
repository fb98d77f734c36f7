// Reading Vorbis comment blocks into metadata, chapters and cover art.
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxformat/flac_picture.h"
#include "libnxformat/internal.h"
#include "libnxformat/vorbiscomment.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/base64.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

namespace {

// CHAPTERnnn=hh:mm:ss.mmm starts chapter nnn; CHAPTERnnnNAME=text titles
// it. Returns whether the comment was taken as a chapter.
bool ogm_chapter(NXFormatContext *s, const char *key, const char *val)
{
    const size_t keylen = strlen(key);
    int cnum, h, m, sec, ms;

    // At least two characters must follow "CHAPTER", and up to three digits are read from them.
    // Without s there is nowhere to put chapters, so such keys stay ordinary metadata.
    if (!s || keylen < 9 || nx_strncasecmp(key, "CHAPTER", 7) ||
        sscanf(key + 7, "%03d", &cnum) != 1)
        return false;

    // Nine or ten characters leave room only for the number, so the value is a start time; longer
    // keys must end in NAME.
    if (keylen <= 10) {
        if (sscanf(val, "%02d:%02d:%02d.%03d", &h, &m, &sec, &ms) < 4)
            return false;
        // 00:01:02.500 gives 500 + 1000 * (2 + 60 * 1) = 62500 in the 1/1000 time base. The
        // comment carries no end, hence NX_NOPTS_VALUE.
        const int64_t start = ms + 1000 * (sec + 60 * (m + 60 * (int64_t)h));
        kr_new_chapter(s, cnum, NXRational{1, 1000}, start, NX_NOPTS_VALUE, nullptr);
        return true;
    }
    if (nx_strcasecmp(key + keylen - 4, "NAME"))
        return false;
    // A name only titles a chapter that already exists, so the start comment has to come first;
    // otherwise the caller stores the name as plain metadata.
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        if (s->chapters[i]->id == cnum) {
            nx_dict_set(&s->chapters[i]->metadata, "title", val, 0);
            return true;
        }
    }
    return false;
}

void parse_cover_art(NXFormatContext *s, const char *value, size_t value_len)
{
    // Base64 packs 3 bytes into 4 characters, so this is an upper bound: 8 characters give at most
    // 6 bytes. The padding is allocated on top and is not offered to the decoder.
    const size_t len = value_len * 3 / 4;
    uint8_t *pict = len <= INT_MAX - NX_INPUT_BUFFER_PADDING_SIZE
                        ? (uint8_t *)nx_malloc(len + NX_INPUT_BUFFER_PADDING_SIZE)
                        : nullptr;
    if (!pict) {
        nx_log(s, NX_LOG_WARNING, "out-of-memory error. Skipping cover art block.\n");
        return;
    }
    int ret = nx_base64_decode(pict, value, (int)len);
    // The picture parser receives the address of pict and may change the pointer; whatever it
    // leaves there is freed next.
    if (ret > 0)
        ret = kr_flac_parse_picture(s, &pict, ret, 0);
    nx_free(pict);
    if (ret < 0)
        nx_log(s, NX_LOG_WARNING, "Failed to parse cover art block.\n");
}

} // namespace

int kr_vorbis_comment(NXFormatContext *s, NXDictionary **m, const uint8_t *buf, int size,
                      int parse_picture)
{
    const uint8_t *p = buf;
    const uint8_t *end = buf + NXMAX(size, 0);
    int updates = 0;

    // Eight bytes hold the two 32-bit fields, vendor length and comment count. This also keeps the
    // subtraction of 4 below from wrapping: with size 20, 16 bytes remain and the vendor string
    // may take 12.
    if (size < 8)
        return NXERROR_INVALIDDATA;

    // The vendor string must leave room for the comment count.
    uint32_t len = NX_RL32(p);
    p += 4;
    if (len > (uint64_t)(end - p) - 4)
        return NXERROR_INVALIDDATA;
    p += len;

    uint32_t n = NX_RL32(p);
    p += 4;

    while (end - p >= 4 && n > 0) {
        len = NX_RL32(p);
        p += 4;
        // Leaving before n is decremented makes the cut-off comment count among those reported as
        // not found.
        if (len > (uint64_t)(end - p))
            break;
        const char *t = reinterpret_cast<const char *>(p);
        p += len;
        // Counted before the checks below, so a comment without '=', key or value is skipped but
        // not reported missing.
        n--;

        const char *v = static_cast<const char *>(memchr(t, '=', len));
        if (!v)
            continue;
        const size_t key_len = v - t;
        // For "TITLE=Song", len is 10, key_len 5 and value_len 4.
        const size_t value_len = len - key_len - 1;
        v++;
        if (!key_len || !value_len)
            continue;

        // The block's strings carry no terminating NUL, which the comparisons and dictionary calls
        // need, so both halves are copied.
        char *key = nx_strndup(t, key_len);
        char *value = nx_strndup(v, value_len);
        if (!key || !value) {
            nx_free(key);
            nx_free(value);
            return NXERROR(ENOMEM);
        }

        if (parse_picture && !nx_strcasecmp(key, "METADATA_BLOCK_PICTURE")) {
            parse_cover_art(s, value, value_len);
        } else if (!ogm_chapter(s, key, value)) {
            // Only plain metadata counts as an update; pictures and chapters do not.
            updates++;
            // Repeated keys collect their values.
            if (nx_dict_get(*m, key, nullptr, 0))
                nx_dict_set(m, key, ";", NX_DICT_APPEND);
            // ARTIST=A followed by ARTIST=B ends as "A;B", the separator having been appended just
            // before.
            nx_dict_set(m, key, value, NX_DICT_APPEND);
        }
        nx_free(key);
        nx_free(value);
    }

    if (p != end)
        nx_log(s, NX_LOG_INFO, "%td bytes of comment header remain\n", end - p);
    if (n > 0)
        nx_log(s, NX_LOG_INFO, "truncated comment header, %i comments not found\n", (int)n);

    // Runs after the loop, so repeats are merged under their native keys first. The out-of-memory
    // return above skips it.
    kr_metadata_conv(m, nullptr, kr_vorbiscomment_metadata_conv);
    return updates;
}

int kr_vorbis_stream_comment(NXFormatContext *s, NXStream *st, const uint8_t *buf, int size)
{
    int updates = kr_vorbis_comment(s, &st->metadata, buf, size, 1);
    // Errors and zero leave the flag alone, so a block with nothing but pictures or chapters does
    // not set it.
    if (updates > 0)
        st->event_flags |= NXSTREAM_EVENT_FLAG_METADATA_UPDATED;
    return updates;
}
