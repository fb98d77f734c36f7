// Writing Vorbis comment blocks, chapters included.
#include "libnxformat/vorbiscomment.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"

// Serialises a dictionary and a chapter list as a comment block: vendor string, entry count, then
// each entry as a little-endian length followed by key=value. The count goes out ahead of the
// entries, so the writer totals the chapter comments first and must then emit exactly that many.
// The length function runs the same writer against a null buffer, which keeps the two in step. The
// table pairs native keys with generic ones for metadata conversion.
const NXMetadataConv kr_vorbiscomment_metadata_conv[] = {
    {"ALBUMARTIST", "album_artist"},
    {"TRACKNUMBER", "track"},
    {"DISCNUMBER", "disc"},
    {"DESCRIPTION", "comment"},
    {nullptr, nullptr},
};

namespace {

// Chapter numbers have three digits.
constexpr unsigned kMaxChapters = 1000;

int write_comment(NXIOContext *pb, const char *prefix, size_t prefix_len, const char *key,
                  const char *value)
{
    const size_t key_len = strlen(key);
    const size_t value_len = strlen(value);
    // The length covers prefix, key, '=' and value, not its own four bytes: "CHAPTER001", "NAME"
    // and "Intro" give 10 + 4 + 1 + 5 = 20. Summed in 64 bits and checked before anything of this
    // comment is written.
    const uint64_t len = (uint64_t)prefix_len + key_len + 1 + value_len;
    if (len > UINT32_MAX || key_len > INT_MAX || value_len > INT_MAX)
        return NXERROR(EINVAL);
    nxio_wl32(pb, (uint32_t)len);
    nxio_write(pb, reinterpret_cast<const uint8_t *>(prefix), (int)prefix_len);
    nxio_write(pb, reinterpret_cast<const uint8_t *>(key), (int)key_len);
    nxio_w8(pb, '=');
    nxio_write(pb, reinterpret_cast<const uint8_t *>(value), (int)value_len);
    return 0;
}

} // namespace

int kr_vorbiscomment_write(NXIOContext *pb, const NXDictionary *m, const char *vendor_string,
                           NXChapter **chapters, unsigned int nb_chapters)
{
    const size_t vendor_len = strlen(vendor_string);
    if (vendor_len > INT_MAX)
        return NXERROR(EINVAL);
    int64_t chapter_comments = 0;
    if (chapters && nb_chapters) {
        // Clamping the variable itself makes the counting loop here and the writing loop below
        // cover the same chapters.
        nb_chapters = NXMIN(nb_chapters, kMaxChapters);
        for (unsigned i = 0; i < nb_chapters; i++)
            chapter_comments += nx_dict_count(chapters[i]->metadata) + 1;
    } else {
        nb_chapters = 0;
    }

    nxio_wl32(pb, (uint32_t)vendor_len);
    nxio_write(pb, reinterpret_cast<const uint8_t *>(vendor_string), (int)vendor_len);
    if (!m) {
        nxio_wl32(pb, 0);
        return 0;
    }

    nxio_wl32(pb, (uint32_t)(nx_dict_count(m) + chapter_comments));
    const NXDictionaryEntry *tag = nullptr;
    while ((tag = nx_dict_iterate(m, tag))) {
        int ret = write_comment(pb, "", 0, tag->key, tag->value);
        if (ret < 0)
            return ret;
    }

    for (unsigned i = 0; i < nb_chapters; i++) {
        const NXChapter *chp = chapters[i];
        // Whole seconds come from the same millisecond count, so 62.5 s is
        // 00:01:02.500 rather than a second rounded up.
        const int64_t total_ms = nx_rescale_q(chp->start, chp->time_base, NXRational{1, 1000});
        const int64_t s = total_ms / 1000;
        const int64_t ms = total_ms % 1000;
        char text[80];
        // 3723004 ms in chapter 0 gives "CHAPTER000=01:02:03.004"; the first 10 bytes of text are
        // reused below as the key prefix.
        int len = snprintf(text, sizeof(text), "CHAPTER%03u=%02d:%02d:%02d.%03d", i,
                           (int)(s / 3600), (int)((s / 60) % 60), (int)(s % 60), (int)ms);
        nxio_wl32(pb, len);
        nxio_write(pb, reinterpret_cast<const uint8_t *>(text), len);

        // "CHAPTERnnn" prefixes the chapter's own entries.
        tag = nullptr;
        while ((tag = nx_dict_iterate(chp->metadata, tag))) {
            // A chapter's title travels as CHAPTERnnnNAME, the form the reader turns back into
            // "title".
            const char *key = !strcmp(tag->key, "title") ? "NAME" : tag->key;
            int ret = write_comment(pb, text, 10, key, tag->value);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int64_t kr_vorbiscomment_length(const NXDictionary *m, const char *vendor_string,
                                NXChapter **chapters, unsigned int nb_chapters)
{
    NXIOContext *pb;
    int ret = krio_open_null_buf(&pb);
    if (ret < 0)
        return ret;
    ret = kr_vorbiscomment_write(pb, m, vendor_string, chapters, nb_chapters);
    // Closed before ret is examined, so the null buffer is released after a failed write too.
    int64_t size = krio_close_null_buf(pb);
    return ret < 0 ? ret : size;
}
