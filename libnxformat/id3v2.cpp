// ID3v2 tag reader. Sizes read from the tag are checked against what the
// tag and the input still hold before anything is allocated for them, and
// a damaged tag never leaves the reader in its middle.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "libnxcodec/defs.h"
#include "libnxformat/id3v1.h"
#include "libnxformat/id3v2.h"
#include "libnxformat/internal.h"
#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

// Ids shared by versions 3 and 4. id3v2_read_internal runs all three tables over the same
// dictionary whatever version the tag had, and read_chapter uses this one and the version 4 table.
// The closing null pair marks the end of the table.
const NXMetadataConv kr_id3v2_34_metadata_conv[] = {
    {"TALB", "album"},     {"TCOM", "composer"},     {"TCON", "genre"},
    {"TCOP", "copyright"}, {"TENC", "encoded_by"},   {"TIT2", "title"},
    {"TLAN", "language"},  {"TPE1", "artist"},       {"TPE2", "album_artist"},
    {"TPE3", "performer"}, {"TPOS", "disc"},         {"TPUB", "publisher"},
    {"TRCK", "track"},     {"TSSE", "encoder"},      {"USLT", "lyrics"},
    {nullptr, nullptr},
};

// Ids added on top of the shared table. TDRC and TDRL both become "date", the key that merge_date
// also writes from the older year, day and time frames.
const NXMetadataConv kr_id3v2_4_metadata_conv[] = {
    {"TCMP", "compilation"}, {"TDRC", "date"},      {"TDRL", "date"},
    {"TDEN", "creation_time"}, {"TSOA", "album-sort"}, {"TSOP", "artist-sort"},
    {"TSOT", "title-sort"},  {"TIT1", "grouping"},
    {nullptr, nullptr},
};

// Three-letter ids of version 2. TYE, TDA and TIM are left out here, as TYER, TDAT and TIME are
// above, because merge_date looks them up under their raw names after the conversion.
const NXMetadataConv kr_id3v2_2_metadata_conv[] = {
    {"TAL", "album"},      {"TCO", "genre"},        {"TCP", "compilation"},
    {"TT2", "title"},      {"TEN", "encoded_by"},   {"TP1", "artist"},
    {"TP2", "album_artist"}, {"TP3", "performer"},  {"TRK", "track"},
    {nullptr, nullptr},
};

// read_apic scans this table until it meets NX_CODEC_ID_NONE, so the last entry has to stay last
// and its string is never compared. The bare "JPG" and "PNG" entries serve version 2 pictures,
// which carry a three-letter format instead of a MIME type.
const KRID3v2MimeTag kr_id3v2_mime_tags[] = {
    {"image/gif", NX_CODEC_ID_GIF},   {"image/jpeg", NX_CODEC_ID_MJPEG},
    {"image/jpg", NX_CODEC_ID_MJPEG}, {"image/png", NX_CODEC_ID_PNG},
    {"image/tiff", NX_CODEC_ID_TIFF}, {"image/bmp", NX_CODEC_ID_BMP},
    {"image/webp", NX_CODEC_ID_WEBP}, {"JPG", NX_CODEC_ID_MJPEG},
    {"PNG", NX_CODEC_ID_PNG},         {"", NX_CODEC_ID_NONE},
};

// The index is the picture type byte of the frame, so the order is fixed. read_apic stores a
// pointer to one of these strings, which is why free_apic does not free the type. Entry 0 also
// stands in for types past the end.
const char *const kr_id3v2_picture_types[21] = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};

namespace {

// Frame flags (versions 3 and 4, low byte).
constexpr int ID3V2_FLAG_DATALEN = 0x0001;
constexpr int ID3V2_FLAG_UNSYNCH = 0x0002;
constexpr int ID3V2_FLAG_ENCRYPTION = 0x0004;
constexpr int ID3V2_FLAG_COMPRESSION = 0x0008;

// Largest frame the reader accepts.
constexpr unsigned MAX_FRAME_SIZE = 1u << 28;
// Data read for one allocation step; a size claimed by the tag only costs
// memory as far as the input really holds the bytes.
constexpr int READ_CHUNK = 1 << 16;

// Ties a frame id to the reader that builds its list node and to the function that releases what
// the node holds. A reader appends a node only once it is complete and otherwise frees it itself.
// The free function releases the members only; the node is freed by kr_id3v2_free_extra_meta.
struct ExtraMetaFunc {
    // Id in version 2 tags, compared over three characters.
    char tag3[4];
    // Id in version 3 and 4 tags, and the name a finished node carries whatever the version.
    char tag4[5];
    void (*read)(void *logctx, NXIOContext *pb, int taglen, const char *tag,
                 KRID3v2ExtraMeta **extra_meta, int isv34);
    void (*free)(void *obj);
};

// Reads a big-endian number that holds seven bits in each byte. The bytes 00 00 02 01 give 2 * 128
// + 1 = 257; four bytes give at most 28 bits, so the result fits an int.
unsigned get_size(NXIOContext *s, int len)
{
    unsigned v = 0;
    while (len--)
        v = (v << 7) + (static_cast<unsigned>(nxio_r8(s)) & 0x7F);
    return v;
}

// Takes a size that was read as a plain 32-bit number and returns the value it has with seven bits
// per byte, by closing the gap left by each top bit. 0x201, plainly 513, becomes 0x100 + 1 = 257.
// The result is never larger than the argument.
unsigned size_to_syncsafe(unsigned size)
{
    return (((size) & (0x7fu << 0)) >> 0) + (((size) & (0x7fu << 8)) >> 1) +
           (((size) & (0x7fu << 16)) >> 2) + (((size) & (0x7fu << 24)) >> 3);
}

// Accepts only capital letters and digits, and rejects an empty id.
int is_tag(const char *buf, unsigned len)
{
    if (!len)
        return 0;
    while (len--)
        if ((buf[len] < 'A' || buf[len] > 'Z') && (buf[len] < '0' || buf[len] > '9'))
            return 0;
    return 1;
}

// 1 when the len bytes at offset form a frame id or are all zero.
int check_tag(NXIOContext *s, int64_t offset, unsigned len)
{
    // Returns 0 for other bytes and -1 when the seek or read fails or len exceeds this buffer. The
    // stream position is moved, so the caller has to restore it.
    char tag[4];
    if (len > 4 || nxio_seek(s, offset, SEEK_SET) < 0 ||
        nxio_read(s, reinterpret_cast<uint8_t *>(tag), static_cast<int>(len)) <
            static_cast<int>(len))
        return -1;
    bool all_zero = true;
    for (unsigned i = 0; i < len; i++)
        all_zero = all_zero && !tag[i];
    if (!all_zero && !is_tag(tag, len))
        return 0;
    return 1;
}

// Reads exactly size bytes into a new block followed by padding zero
// bytes. The block grows as data arrives, so a size that the input does not
// back costs no more than one step of memory. Returns null on a short read
// or when memory runs out.
uint8_t *read_exact(NXIOContext *pb, int size, int padding)
{
    if (size < 0)
        return nullptr;
    // When the input knows its size, an impossible length is refused here before anything is
    // allocated. Otherwise the stepwise growth below limits the cost.
    const int64_t input_size = nxio_size(pb);
    const int64_t pos = nxio_tell(pb);
    if (input_size >= 0 && pos >= 0 && size > input_size - pos)
        return nullptr;
    uint8_t *buf = nullptr;
    int have = 0;
    while (have < size) {
        const int step = size - have < READ_CHUNK ? size - have : READ_CHUNK;
        if (nx_reallocp(&buf, static_cast<size_t>(have) + step + padding) < 0)
            return nullptr;
        const int ret = nxio_read(pb, buf + have, step);
        if (ret != step) {
            nx_free(buf);
            return nullptr;
        }
        have += step;
    }
    // Only a size of 0 gets here without a block. It still yields a non-null result, so callers
    // can take null as failure; an empty PRIV body relies on this.
    if (!buf && !(buf = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(padding) + 1))))
        return nullptr;
    memset(buf + size, 0, static_cast<size_t>(padding));
    return buf;
}

// Writes one code point as one to four UTF-8 bytes. The lead byte has as many top bits set as
// there are bytes, and each later byte carries six bits. For U+00E9, bytes is 2, the lead is 0xC0
// | 3 = 0xC3 and the next byte is 0x80 | 0x29 = 0xA9.
void put_utf8(NXIOContext *pb, uint32_t ch)
{
    if (ch < 0x80) {
        nxio_w8(pb, static_cast<int>(ch));
        return;
    }
    int bytes = ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    nxio_w8(pb, static_cast<int>((256 - (256 >> bytes)) | (ch >> (6 * (bytes - 1)))));
    for (int shift = 6 * (bytes - 2); shift >= 0; shift -= 6)
        nxio_w8(pb, static_cast<int>(0x80 | ((ch >> shift) & 0x3F)));
}

// Stores one text frame in metadata under its raw id; the conversion tables rename it later. The
// first byte gives the encoding of the strings after it. Also called by read_chapter, with the
// dictionary of the chapter as the target.
void read_ttag(void *logctx, NXIOContext *pb, int taglen, NXDictionary **metadata,
               const char *key)
{
    // Owned here until nx_dict_set takes it through NX_DICT_KEEP_VALUE.
    uint8_t *dst = nullptr;
    int dict_flags = NX_DICT_NO_OVERWRITE | NX_DICT_KEEP_VALUE;
    unsigned genre;

    if (taglen < 1)
        return;
    const int encoding = nxio_r8(pb);
    taglen--;

    if (kr_id3v2_decode_str(logctx, pb, encoding, &dst, &taglen) < 0) {
        nx_log(logctx, NX_LOG_ERROR, "Error reading frame %s, skipped\n", key);
        return;
    }

    const char *text = reinterpret_cast<const char *>(dst);
    // A leading genre number, with or without parentheses, is replaced by its name: "(17)" and
    // "17" both select entry 17. A number above KR_ID3V1_GENRE_MAX fails the test and the text is
    // kept as it was read.
    if (!(strcmp(key, "TCON") && strcmp(key, "TCO")) &&
        (sscanf(text, "(%u)", &genre) == 1 || sscanf(text, "%u", &genre) == 1) &&
        genre <= KR_ID3V1_GENRE_MAX) {
        nx_freep(&dst);
        dst = reinterpret_cast<uint8_t *>(nx_strdup(kr_id3v1_genre_str[genre]));
    } else if (!(strcmp(key, "TXXX") && strcmp(key, "TXX"))) {
        // The first string is the key, the second the value.
        key = reinterpret_cast<const char *>(dst);
        // The key still points at the first string, so dst can be overwritten with the second.
        // From here both blocks are owned separately, and NX_DICT_KEEP_KEY hands the key over
        // along with the value.
        if (kr_id3v2_decode_str(logctx, pb, encoding, &dst, &taglen) < 0) {
            nx_log(logctx, NX_LOG_ERROR, "Error reading frame %s, skipped\n", key);
            nx_free(const_cast<char *>(key));
            return;
        }
        dict_flags |= NX_DICT_KEEP_KEY;
    } else if (!*dst) {
        nx_freep(&dst);
    }

    // Null after an empty text or a failed nx_strdup, in which case the frame adds nothing. An
    // empty TXXX value does not pass through the emptiness test above and is stored.
    if (dst)
        nx_dict_set(metadata, key, reinterpret_cast<const char *>(dst), dict_flags);
}

// Layout is an encoding byte, a three-letter language, a description and the lyrics. The key is
// built from the last parts: language "eng" gives "lyrics-eng", and with the description "live" it
// becomes "lyrics-live-eng".
void read_uslt(void *logctx, NXIOContext *pb, int taglen, NXDictionary **metadata)
{
    uint8_t lang[4];
    uint8_t *descriptor = nullptr;
    uint8_t *text = nullptr;
    char *key = nullptr;
    bool ok = false;

    // One encoding byte and three language bytes are the least a frame can have.
    if (taglen >= 4) {
        const int encoding = nxio_r8(pb);
        taglen--;
        if (nxio_read(pb, lang, 3) >= 3) {
            lang[3] = '\0';
            taglen -= 3;
            if (kr_id3v2_decode_str(logctx, pb, encoding, &descriptor, &taglen) >= 0 &&
                taglen >= 0 &&
                kr_id3v2_decode_str(logctx, pb, encoding, &text, &taglen) >= 0 &&
                taglen >= 0) {
                const bool has_desc = descriptor[0] != 0;
                key = nx_asprintf("lyrics-%s%s%s", has_desc ? reinterpret_cast<char *>(descriptor) : "",
                                  has_desc ? "-" : "", lang);
                if (key) {
                    nx_dict_set(metadata, key, reinterpret_cast<const char *>(text),
                                NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE);
                    // The dictionary now owns both blocks. Clearing the pointers keeps the shared
                    // cleanup below from freeing them again.
                    key = nullptr;
                    text = nullptr;
                    ok = true;
                }
            }
        }
    }
    if (!ok)
        nx_log(logctx, NX_LOG_ERROR, "Error reading lyrics, skipped\n");
    nx_free(descriptor);
    nx_free(text);
    nx_free(key);
}

// Same layout as the lyrics frame, but the language is dropped. The description becomes the key,
// or "comment" when it is empty.
void read_comment(void *logctx, NXIOContext *pb, int taglen, NXDictionary **metadata)
{
    uint8_t *dst = nullptr;
    uint8_t *desc = nullptr;
    bool ok = false;

    if (taglen >= 4) {
        const int encoding = nxio_r8(pb);
        taglen--;
        nxio_skip(pb, 3); // language
        taglen -= 3;
        if (kr_id3v2_decode_str(logctx, pb, encoding, &desc, &taglen) >= 0 && taglen >= 0 &&
            kr_id3v2_decode_str(logctx, pb, encoding, &dst, &taglen) >= 0 && taglen >= 0) {
            const char *key = desc[0] ? reinterpret_cast<const char *>(desc) : "comment";
            nx_dict_set(metadata, key, reinterpret_cast<const char *>(dst),
                        NX_DICT_NO_OVERWRITE | NX_DICT_KEEP_VALUE);
            // Only the value was handed over. The key was passed without NX_DICT_KEEP_KEY, so desc
            // is still freed below.
            dst = nullptr;
            ok = true;
        }
    }
    if (!ok)
        nx_log(logctx, NX_LOG_ERROR, "Error reading comment frame, skipped\n");
    nx_free(desc);
    nx_free(dst);
}

// Walks to the end of the list so that nodes keep the order of the frames in the input. Working on
// the address of the next pointer makes an empty list need no special case. The node's own next
// must be null, which nx_mallocz provides.
void append_extra(KRID3v2ExtraMeta **extra_meta, KRID3v2ExtraMeta *node)
{
    while (*extra_meta)
        extra_meta = &(*extra_meta)->next;
    *extra_meta = node;
}

void free_geobtag(void *obj)
{
    auto *geob = static_cast<KRID3v2ExtraMetaGEOB *>(obj);
    nx_freep(&geob->mime_type);
    nx_freep(&geob->file_name);
    nx_freep(&geob->description);
    nx_freep(&geob->data);
}

// Builds a GEOB node from a MIME type, a file name, a description and the remaining bytes as data.
// The MIME type is always read as ISO 8859-1; the encoding byte applies to the other two strings.
void read_geobtag(void *logctx, NXIOContext *pb, int taglen, const char *tag,
                  KRID3v2ExtraMeta **extra_meta, int)
{
    if (taglen < 1)
        return;
    auto *new_extra = static_cast<KRID3v2ExtraMeta *>(nx_mallocz(sizeof(KRID3v2ExtraMeta)));
    if (!new_extra) {
        nx_log(logctx, NX_LOG_ERROR, "Failed to alloc %zu bytes\n", sizeof(KRID3v2ExtraMeta));
        return;
    }
    KRID3v2ExtraMetaGEOB *geob = &new_extra->data.geob;
    const int encoding = nxio_r8(pb);
    taglen--;

    // Each call lowers taglen by what it consumed. The first two strings must leave something
    // behind, while the description may end the frame, which leaves data null and datasize 0.
    bool ok = kr_id3v2_decode_str(logctx, pb, KR_ID3V2_ENCODING_ISO8859, &geob->mime_type,
                                  &taglen) >= 0 &&
              taglen > 0 &&
              kr_id3v2_decode_str(logctx, pb, encoding, &geob->file_name, &taglen) >= 0 &&
              taglen > 0 &&
              kr_id3v2_decode_str(logctx, pb, encoding, &geob->description, &taglen) >= 0 &&
              taglen >= 0;
    if (ok && taglen) {
        // A short read keeps what arrived.
        const int64_t input_size = nxio_size(pb);
        const int64_t pos = nxio_tell(pb);
        // Limited to what the input still holds, so the allocation below follows the real amount.
        // With 1000 bytes claimed and 300 left, 300 are read, datasize is 300 and the warning is
        // logged.
        int want = taglen;
        if (input_size >= 0 && pos >= 0 && want > input_size - pos)
            want = static_cast<int>(input_size - pos > 0 ? input_size - pos : 0);
        geob->data = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(want) + 1));
        if (!geob->data) {
            nx_log(logctx, NX_LOG_ERROR, "Failed to alloc %d bytes\n", taglen);
            ok = false;
        } else {
            const int got = want ? nxio_read(pb, geob->data, want) : 0;
            geob->datasize = got > 0 ? static_cast<uint32_t>(got) : 0;
            if (got != taglen)
                nx_log(logctx, NX_LOG_WARNING, "Error reading GEOB frame, data truncated.\n");
        }
    }
    if (!ok) {
        nx_log(logctx, NX_LOG_ERROR, "Error reading frame %s, skipped\n", tag);
        // The node came zeroed from nx_mallocz, so members that were not reached are null.
        free_geobtag(geob);
        nx_free(new_extra);
        return;
    }
    new_extra->tag = "GEOB";
    append_extra(extra_meta, new_extra);
}

void free_apic(void *obj)
{
    auto *apic = static_cast<KRID3v2ExtraMetaAPIC *>(obj);
    nx_buffer_unref(&apic->buf);
    nx_freep(&apic->description);
}

void rstrip_spaces(char *buf)
{
    size_t len = strlen(buf);
    while (len > 0 && buf[len - 1] == ' ')
        buf[--len] = 0;
}

// Builds an APIC node from the picture format, the picture type, a description and the image
// bytes. A frame with an unlisted format or no image bytes is dropped whole; an unlisted picture
// type only falls back to entry 0.
void read_apic(void *logctx, NXIOContext *pb, int taglen, const char *,
               KRID3v2ExtraMeta **extra_meta, int isv34)
{
    char mimetype[64];
    const KRID3v2MimeTag *mime = kr_id3v2_mime_tags;
    NXCodecID id = NX_CODEC_ID_NONE;

    // Room for the smallest header: the encoding byte, the format, the type byte and the
    // description. Version 2 needs two bytes more because its format always takes three.
    if (taglen <= 4 || (!isv34 && taglen <= 6))
        return;
    auto *new_extra = static_cast<KRID3v2ExtraMeta *>(nx_mallocz(sizeof(KRID3v2ExtraMeta)));
    if (!new_extra)
        return;
    KRID3v2ExtraMetaAPIC *apic = &new_extra->data.apic;

    // For every exit after the allocation. It works at any stage because free_apic is given
    // members that are either set or still null.
    auto fail = [&]() {
        free_apic(apic);
        nx_free(new_extra);
    };

    const int enc = nxio_r8(pb);
    taglen--;

    if (isv34) {
        const int ret = nxio_get_str(pb, taglen, mimetype, sizeof(mimetype));
        // A MIME type that uses up the whole frame leaves no room for the type byte.
        if (ret < 0 || ret >= taglen)
            return fail();
        taglen -= ret;
    } else {
        if (nxio_read(pb, reinterpret_cast<uint8_t *>(mimetype), 3) < 0)
            return fail();
        mimetype[3] = 0;
        taglen -= 3;
    }

    while (mime->id != NX_CODEC_ID_NONE) {
        // Compares without regard to case, so "image/JPEG" matches as well.
        if (!nx_strncasecmp(mime->str, mimetype, sizeof(mimetype))) {
            id = mime->id;
            break;
        }
        mime++;
    }
    if (id == NX_CODEC_ID_NONE) {
        nx_log(logctx, NX_LOG_WARNING, "Unknown attached picture mimetype: %s, skipping.\n",
               mimetype);
        return fail();
    }
    apic->id = id;

    int pic_type = nxio_r8(pb);
    taglen--;
    if (pic_type < 0 || pic_type >= static_cast<int>(std::size(kr_id3v2_picture_types))) {
        nx_log(logctx, NX_LOG_WARNING, "Unknown attached picture type %d.\n", pic_type);
        pic_type = 0;
    }
    apic->type = kr_id3v2_picture_types[pic_type];

    if (kr_id3v2_decode_str(logctx, pb, enc, &apic->description, &taglen) < 0) {
        nx_log(logctx, NX_LOG_ERROR, "Error decoding attached picture description.\n");
        return fail();
    }
    if (taglen <= 0)
        return fail();

    // The padding is zeroed by read_exact and counted in the buffer size below. The node's picture
    // buffer is therefore NX_INPUT_BUFFER_PADDING_SIZE larger than the image.
    uint8_t *data = read_exact(pb, taglen, NX_INPUT_BUFFER_PADDING_SIZE);
    if (!data)
        return fail();
    apic->buf = nx_buffer_create(data, static_cast<size_t>(taglen) + NX_INPUT_BUFFER_PADDING_SIZE,
                                 nullptr, nullptr, 0);
    // Until the buffer object exists the block belongs to this function, and free_apic would not
    // find it.
    if (!apic->buf) {
        nx_free(data);
        return fail();
    }
    rstrip_spaces(reinterpret_cast<char *>(apic->description));

    new_extra->tag = "APIC";
    append_extra(extra_meta, new_extra);
}

void free_chapter(void *obj)
{
    auto *chap = static_cast<KRID3v2ExtraMetaCHAP *>(obj);
    nx_freep(&chap->element_id);
    nx_dict_free(&chap->meta);
}

// Builds a CHAP node: an element id, start and end times, two further 32-bit fields that are
// skipped, and then embedded frames. Of those frames only text ones are kept, in the dictionary of
// the chapter itself. A malformed embedded frame discards the whole chapter.
void read_chapter(void *logctx, NXIOContext *pb, int len, const char *,
                  KRID3v2ExtraMeta **extra_meta, int)
{
    auto *new_extra = static_cast<KRID3v2ExtraMeta *>(nx_mallocz(sizeof(KRID3v2ExtraMeta)));
    if (!new_extra)
        return;
    KRID3v2ExtraMetaCHAP *chap = &new_extra->data.chap;
    auto fail = [&]() {
        free_chapter(chap);
        nx_free(new_extra);
    };

    if (kr_id3v2_decode_str(logctx, pb, KR_ID3V2_ENCODING_ISO8859, &chap->element_id, &len) < 0)
        return fail();
    // The four 32-bit fields that follow take 16 bytes.
    if (len < 16)
        return fail();

    chap->start = nxio_rb32(pb);
    chap->end = nxio_rb32(pb);
    nxio_skip(pb, 8);
    len -= 16;
    // Each embedded frame has a ten-byte header: four for the id, four for the size and two for
    // flags. A remainder of ten bytes or less cannot hold a frame with content and is left for the
    // caller to seek past.
    while (len > 10) {
        char tag[5];
        if (nxio_read(pb, reinterpret_cast<uint8_t *>(tag), 4) < 4)
            return fail();
        tag[4] = 0;
        len -= 10;
        const int taglen = static_cast<int>(nxio_rb32(pb));
        nxio_skip(pb, 2);
        // Compared after the header has been taken off, so a frame cannot claim more than the
        // chapter has left. A size with its top bit set turns negative and is refused too.
        if (taglen < 0 || taglen > len)
            return fail();
        if (tag[0] == 'T')
            read_ttag(logctx, pb, taglen, &chap->meta, tag);
        else
            nxio_skip(pb, taglen);
        len -= taglen;
    }

    // The main conversion works on the tag's dictionary only, so the chapter's entries have to be
    // renamed here.
    kr_metadata_conv(&chap->meta, nullptr, kr_id3v2_34_metadata_conv);
    kr_metadata_conv(&chap->meta, nullptr, kr_id3v2_4_metadata_conv);

    new_extra->tag = "CHAP";
    append_extra(extra_meta, new_extra);
}

void free_priv(void *obj)
{
    auto *priv = static_cast<KRID3v2ExtraMetaPRIV *>(obj);
    nx_freep(&priv->owner);
    nx_freep(&priv->data);
}

// Builds a PRIV node from an owner string and opaque bytes that run to the end of the frame. The
// data gets one zero byte after it that datasize does not count; with no bytes left, data is still
// non-null and datasize is 0.
void read_priv(void *logctx, NXIOContext *pb, int taglen, const char *,
               KRID3v2ExtraMeta **extra_meta, int)
{
    auto *meta = static_cast<KRID3v2ExtraMeta *>(nx_mallocz(sizeof(KRID3v2ExtraMeta)));
    if (!meta)
        return;
    KRID3v2ExtraMetaPRIV *priv = &meta->data.priv;

    if (kr_id3v2_decode_str(logctx, pb, KR_ID3V2_ENCODING_ISO8859, &priv->owner, &taglen) < 0 ||
        taglen < 0 || !(priv->data = read_exact(pb, taglen, 1))) {
        free_priv(priv);
        nx_free(meta);
        return;
    }
    priv->datasize = static_cast<uint32_t>(taglen);
    meta->tag = "PRIV";
    append_extra(extra_meta, meta);
}

const ExtraMetaFunc id3v2_extra_meta_funcs[] = {
    {"GEO", "GEOB", read_geobtag, free_geobtag},
    {"PIC", "APIC", read_apic, free_apic},
    {"CHA", "CHAP", read_chapter, free_chapter},
    {"PRI", "PRIV", read_priv, free_priv},
};

// Finds the entry for a frame id, or returns null for ids without a reader. isv34 selects the
// four-letter or three-letter ids. A null result makes id3v2_parse pass over the frame.
const ExtraMetaFunc *get_extra_meta_func(const char *tag, int isv34)
{
    for (const ExtraMetaFunc &f : id3v2_extra_meta_funcs)
        if (!memcmp(tag, isv34 ? f.tag4 : f.tag3, isv34 ? 4 : 3))
            return &f;
    return nullptr;
}

// Reads a frame of an unsynchronised tag, dropping every 0x00 that follows
// 0xFF. Returns the new length, or -1 after logging.
int read_unsynchronised(void *logctx, NXIOContext *pb, int tlen, uint8_t **buffer)
{
    // Frees the block of the previous frame, so one pointer serves the whole tag and id3v2_parse
    // frees only the last one.
    nx_freep(buffer);
    uint8_t *buf = read_exact(pb, tlen, 0);
    if (!buf) {
        const int64_t input_size = nxio_size(pb);
        const int64_t pos = nxio_tell(pb);
        if (input_size >= 0 && pos >= 0 && tlen > input_size - pos)
            nx_log(logctx, NX_LOG_ERROR, "Failed to read tag data\n");
        else
            nx_log(logctx, NX_LOG_ERROR, "Failed to alloc %d bytes\n", tlen);
        return -1;
    }
    // Compacts in place: the write position never passes the read position. FF 00 E0 becomes FF
    // E0, and tlen 3 becomes a return value of 2. The bound on i keeps the look-ahead inside the
    // block when FF is the last byte.
    uint8_t *b = buf;
    for (int i = 0; i < tlen; i++) {
        *b++ = buf[i];
        if (buf[i] == 0xff && i + 1 < tlen && !buf[i + 1])
            i++;
    }
    *buffer = buf;
    return static_cast<int>(b - buf);
}

// Parses the body of one tag, with pb standing just after the ten-byte header and len taken from
// it. Frames go by id to the text, lyrics and comment readers or, if the caller wants extra
// metadata, to the table of special readers. Past the first range check, every path ends at the
// error label, which seeks to the end of the tag so that the next one can be read.
void id3v2_parse(NXIOContext *pb, NXDictionary **metadata, void *logctx, int len,
                 uint8_t version, uint8_t flags, KRID3v2ExtraMeta **extra_meta)
{
    int isv34, unsync;
    unsigned tlen;
    char tag[5];
    int64_t next, end = nxio_tell(pb);
    int taghdrlen;
    const char *reason = nullptr;
    uint8_t *buffer = nullptr;

    // Keeps the end position from overflowing, with 10 bytes spare for the footer added later.
    if (end > INT64_MAX - len - 10)
        return;
    end += len;

    nx_log(logctx, NX_LOG_DEBUG, "id3v2 ver:%d flags:%02X len:%d\n", version, flags, len);

    switch (version) {
    case 2:
        if (flags & 0x40) {
            reason = "compression";
            goto error;
        }
        isv34 = 0;
        taghdrlen = 6;
        break;
    case 3:
    case 4:
        isv34 = 1;
        taghdrlen = 10;
        break;
    default:
        reason = "version";
        goto error;
    }

    unsync = flags & 0x80;

    // After this, len counts only the bytes left for frames. A version 4 size of 10 and a version
    // 3 size of 6 both skip 6 bytes after the size field and lower len by 10.
    if (isv34 && flags & 0x40) { // extended header
        int extlen = static_cast<int>(get_size(pb, 4));
        if (version == 4)
            extlen -= 4; // the size includes its own 4 bytes
        if (extlen < 0) {
            reason = "invalid extended header length";
            goto error;
        }
        nxio_skip(pb, extlen);
        len -= extlen + 4;
        if (len < 0) {
            reason = "extended header too long.";
            goto error;
        }
    }

    // len is what the tag has left, header included. It is lowered by the declared frame size and
    // not by what a reader consumed.
    while (len >= taghdrlen) {
        unsigned tflags = 0;
        int tunsync = 0;
        int tcomp = 0;
        int tencr = 0;

        if (isv34) {
            if (nxio_read(pb, reinterpret_cast<uint8_t *>(tag), 4) < 4)
                break;
            tag[4] = 0;
            if (version == 3) {
                tlen = nxio_rb32(pb);
            } else {
                // Some writers store plain sizes in version 4; choose the
                // reading after which a frame id follows.
                tlen = nxio_rb32(pb);
                // Up to 0x7f both readings give the same number, so there is nothing to decide.
                if (tlen > 0x7f) {
                    if (tlen < static_cast<unsigned>(len)) {
                        const int64_t cur = nxio_tell(pb);
                        // Covers the flags, the body and the next id under the plain reading. That
                        // is the larger of the two, so both probes stay within the range that can
                        // be sought back over.
                        if (krio_ensure_seekback(pb, 2 /* flags */ + static_cast<int64_t>(tlen) + 4) < 0)
                            break;
                        // The seven-bit reading is tried first and wins if both fit. A stored
                        // 0x201 is probed at 257 bytes, then at 513. If neither is followed by an
                        // id or zeros, frame parsing stops.
                        if (check_tag(pb, cur + 2 + size_to_syncsafe(tlen), 4) == 1)
                            tlen = size_to_syncsafe(tlen);
                        else if (check_tag(pb, cur + 2 + tlen, 4) != 1)
                            break;
                        // The probes moved the position; go back to the flags.
                        nxio_seek(pb, cur, SEEK_SET);
                    } else {
                        // The plain value cannot fit in the tag, which leaves only the seven-bit
                        // reading.
                        tlen = size_to_syncsafe(tlen);
                    }
                }
            }
            tflags = nxio_rb16(pb);
            tunsync = tflags & ID3V2_FLAG_UNSYNCH;
        } else {
            if (nxio_read(pb, reinterpret_cast<uint8_t *>(tag), 3) < 3)
                break;
            tag[3] = 0;
            tlen = nxio_rb24(pb);
        }
        // Has to come before the cast to int and the subtraction below, which it keeps in range.
        if (tlen > MAX_FRAME_SIZE)
            break;
        len -= taghdrlen + static_cast<int>(tlen);
        if (len < 0)
            break;

        // Taken before tlen is shortened for the data length field, so it is the true end of the
        // frame. Readers may stop early or run on a memory copy; the seek to this position puts
        // the stream right again.
        next = nxio_tell(pb) + tlen;

        // Zero padding also lands here: an all-zero header has no id and no size, so it is passed
        // over quietly, one header at a time, until len runs out.
        if (!tlen) {
            if (tag[0])
                nx_log(logctx, NX_LOG_DEBUG, "Invalid empty frame %s, skipping.\n", tag);
            continue;
        }

        // The frame starts with a four-byte length that is of no use here. It is taken off so that
        // the readers see only the content.
        if (tflags & ID3V2_FLAG_DATALEN) {
            if (tlen < 4)
                break;
            nxio_rb32(pb);
            tlen -= 4;
        }

        tcomp = tflags & ID3V2_FLAG_COMPRESSION;
        tencr = tflags & ID3V2_FLAG_ENCRYPTION;

        const ExtraMetaFunc *extra_func = nullptr;
        const bool text = tag[0] == 'T';
        const bool uslt = isv34 && !memcmp(tag, "USLT", 4);
        const bool comm = isv34 ? !memcmp(tag, "COMM", 4) : !strcmp(tag, "COM");
        // Such content cannot be decoded here, so the frame is skipped before any reader sees it.
        if (tencr || tcomp) {
            const char *type;
            if (!tcomp)
                type = "encrypted";
            else if (!tencr)
                type = "compressed";
            else
                type = "encrypted and compressed";
            nx_log(logctx, NX_LOG_WARNING, "Skipping %s ID3v2 frame %s.\n", type, tag);
            nxio_skip(pb, tlen);
        } else if (text || uslt || comm ||
                   (extra_meta && (extra_func = get_extra_meta_func(tag, isv34)))) {
            NXIOContext *pbx = pb;
            NXIOContext mem_pb;
            int frame_len = static_cast<int>(tlen);

            // Either the whole tag or this frame alone may be unsynchronised. The cleaned copy is
            // shorter than the frame, so the reader gets its own context and length. The copy has
            // to live until the reader returns.
            if (unsync || tunsync) {
                frame_len = read_unsynchronised(logctx, pb, frame_len, &buffer);
                if (frame_len < 0) {
                    nxio_seek(pb, next, SEEK_SET);
                    continue;
                }
                krio_init_read_context(&mem_pb, buffer, frame_len);
                pbx = &mem_pb;
            }
            if (text)
                read_ttag(logctx, pbx, frame_len, metadata, tag);
            else if (uslt)
                read_uslt(logctx, pbx, frame_len, metadata);
            else if (comm)
                read_comment(logctx, pbx, frame_len, metadata);
            else
                extra_func->read(logctx, pbx, frame_len, tag, extra_meta, isv34);
        } else if (!tag[0]) {
            if (tag[1])
                nx_log(logctx, NX_LOG_WARNING, "invalid frame id, assuming padding\n");
            nxio_skip(pb, tlen);
            break;
        }
        // Skip to the end of the frame.
        nxio_seek(pb, next, SEEK_SET);
    }

    // Footer present, always 10 bytes, skip over it.
    if (version == 4 && flags & 0x10)
        end += 10;

// Reached after normal parsing too. Seeking to the end corrects the position after any early
// break, such as one in the middle of a size probe.
error:
    if (reason)
        nx_log(logctx, NX_LOG_INFO, "ID3v2.%d tag skipped, cannot handle %s\n", version, reason);
    nxio_seek(pb, end, SEEK_SET);
    nx_free(buffer);
}

// Looks for a value of exactly four digits under the long id, then the short one. A value of
// another form is passed over, so merge_date can cut it by position.
const NXDictionaryEntry *get_date_tag(NXDictionary *m, const char *tag4, const char *tag3)
{
    for (const char *key : {tag4, tag3}) {
        const NXDictionaryEntry *t = nx_dict_get(m, key, nullptr, NX_DICT_MATCH_CASE);
        if (!t || strlen(t->value) != 4)
            continue;
        bool digits = true;
        for (int i = 0; i < 4; i++)
            digits = digits && t->value[i] >= '0' && t->value[i] <= '9';
        if (digits)
            return t;
    }
    return nullptr;
}

// Joins the separate year, day and time frames into one "date". The day needs a year and the time
// needs a day. TYER 2004, TDAT 2512 and TIME 1830 give "2004-12-25 18:30", whose 16 characters and
// terminator fill the array exactly.
void merge_date(NXDictionary **m)
{
    char date[17] = {};
    const NXDictionaryEntry *t = get_date_tag(*m, "TYER", "TYE");
    if (!t)
        return;
    // Copied out before the source keys are set to null, since t points into the dictionary.
    nx_strlcpy(date, t->value, 5);
    nx_dict_set(m, "TYER", nullptr, 0);
    nx_dict_set(m, "TYE", nullptr, 0);

    if ((t = get_date_tag(*m, "TDAT", "TDA"))) {
        // The frame holds the day first and then the month, so the halves are swapped.
        snprintf(date + 4, sizeof(date) - 4, "-%.2s-%.2s", t->value + 2, t->value);
        nx_dict_set(m, "TDAT", nullptr, 0);
        nx_dict_set(m, "TDA", nullptr, 0);

        if ((t = get_date_tag(*m, "TIME", "TIM"))) {
            snprintf(date + 10, sizeof(date) - 10, " %.2s:%.2s", t->value, t->value + 2);
            nx_dict_set(m, "TIME", nullptr, 0);
            nx_dict_set(m, "TIM", nullptr, 0);
        }
    }
    nx_dict_set(m, "date", date, 0);
}

// Reads tags that follow one another directly from the current position, then converts the
// collected ids once for all of them. When no header matches, the position goes back to where that
// header was looked for. A max_search_size of 0 means no limit.
void id3v2_read_internal(NXIOContext *pb, NXDictionary **metadata, void *logctx,
                         const char *magic, KRID3v2ExtraMeta **extra_meta,
                         int64_t max_search_size)
{
    uint8_t buf[KR_ID3V2_HEADER_SIZE];
    int found_header;

    // Set before any early return, so the caller always gets a valid list, even an empty one.
    if (extra_meta)
        *extra_meta = nullptr;
    if (max_search_size && max_search_size < KR_ID3V2_HEADER_SIZE)
        return;

    const int64_t start = nxio_tell(pb);
    do {
        const int64_t off = nxio_tell(pb);
        // A header must start early enough to lie wholly before the limit's last byte. With 4096,
        // one at offset 4085 is still tried and one at 4086 is not.
        if (max_search_size && off - start >= max_search_size - KR_ID3V2_HEADER_SIZE) {
            nxio_seek(pb, off, SEEK_SET);
            break;
        }
        // The header may turn out to be something else, so the input has to be able to go back
        // over it.
        int ret = krio_ensure_seekback(pb, KR_ID3V2_HEADER_SIZE);
        if (ret >= 0)
            ret = nxio_read(pb, buf, KR_ID3V2_HEADER_SIZE);
        if (ret != KR_ID3V2_HEADER_SIZE) {
            nxio_seek(pb, off, SEEK_SET);
            break;
        }
        found_header = kr_id3v2_match(buf, magic);
        if (found_header) {
            const int len = ((buf[6] & 0x7f) << 21) | ((buf[7] & 0x7f) << 14) |
                            ((buf[8] & 0x7f) << 7) | (buf[9] & 0x7f);
            id3v2_parse(pb, metadata, logctx, len, buf[3], buf[5], extra_meta);
        } else {
            nxio_seek(pb, off, SEEK_SET);
        }
    } while (found_header);
    kr_metadata_conv(metadata, nullptr, kr_id3v2_34_metadata_conv);
    kr_metadata_conv(metadata, nullptr, kr_id3v2_2_metadata_conv);
    kr_metadata_conv(metadata, nullptr, kr_id3v2_4_metadata_conv);
    // Runs after the conversions, which leave the year, day and time ids untouched.
    merge_date(metadata);
}

} // namespace

// Tests a ten-byte header against a three-byte magic. Neither version byte may be 0xff, and the
// four size bytes must have their top bits clear, which filters out chance matches. buf must hold
// at least KR_ID3V2_HEADER_SIZE bytes.
int kr_id3v2_match(const uint8_t *buf, const char *magic)
{
    return buf[0] == magic[0] && buf[1] == magic[1] && buf[2] == magic[2] && buf[3] != 0xff &&
           buf[4] != 0xff && (buf[6] & 0x80) == 0 && (buf[7] & 0x80) == 0 &&
           (buf[8] & 0x80) == 0 && (buf[9] & 0x80) == 0;
}

// Full length of the tag, with the header and, if its flag is set, the footer. Size bytes 00 00 02
// 01 give 257 + 10 = 267, or 277 with a footer. Expects a header that kr_id3v2_match has accepted.
int kr_id3v2_tag_len(const uint8_t *buf)
{
    int len = ((buf[6] & 0x7f) << 21) + ((buf[7] & 0x7f) << 14) + ((buf[8] & 0x7f) << 7) +
              (buf[9] & 0x7f) + KR_ID3V2_HEADER_SIZE;
    if (buf[5] & 0x10)
        len += KR_ID3V2_HEADER_SIZE;
    return len;
}

// Reads one string of at most *maxread bytes and converts it to UTF-8. On success it returns 0,
// *dst is a new terminated block that the caller frees, and *maxread is what remains. From "ab", a
// zero byte and "cd" with *maxread 5, it returns "ab" and leaves 2, so strings in a frame can be
// read by repeated calls. An unknown encoding consumes nothing and gives an empty string.
int kr_id3v2_decode_str(void *logctx, NXIOContext *pb, int encoding, uint8_t **dst,
                        int *maxread)
{
    int ret;
    uint8_t tmp;
    // Non-zero so that the loops start, and so that a terminator is added if none is read.
    uint32_t ch = 1;
    int left = *maxread;
    unsigned (*get)(NXIOContext *) = nxio_rb16;
    NXIOContext *dynbuf;

    if ((ret = nxio_open_dyn_buf(&dynbuf)) < 0) {
        nx_log(logctx, NX_LOG_ERROR, "Error opening memory stream\n");
        return ret;
    }

    if (left == 0)
        goto end;

    switch (encoding) {
    case KR_ID3V2_ENCODING_ISO8859:
        while (left && ch) {
            ch = static_cast<uint32_t>(nxio_r8(pb));
            put_utf8(dynbuf, ch);
            left--;
        }
        break;

    case KR_ID3V2_ENCODING_UTF16BOM:
        if ((left -= 2) < 0) {
            nx_log(logctx, NX_LOG_ERROR, "Cannot read BOM value, input too short %d\n", left);
            krio_free_dyn_buf(&dynbuf);
            *dst = nullptr;
            return NXERROR_INVALIDDATA;
        }
        {
            const unsigned bom = nxio_rb16(pb);
            // The mark reads as 0xfffe when the units are little-endian, so the rest is read that
            // way. Without a mark, big-endian stays the default.
            if (bom == 0xfffe) {
                get = nxio_rl16;
            } else if (bom == 0) {
                // A zero mark: an empty string.
                break;
            } else if (bom != 0xfeff) {
                nx_log(logctx, NX_LOG_ERROR, "Incorrect BOM value: 0x%x\n", bom);
                krio_free_dyn_buf(&dynbuf);
                *dst = nullptr;
                *maxread = left;
                return NXERROR_INVALIDDATA;
            }
        }
        [[fallthrough]];

    case KR_ID3V2_ENCODING_UTF16BE:
        // An odd last byte cannot form a unit and stays counted in left.
        while (left > 1 && ch) {
            ch = get(pb);
            left -= 2;
            // A high surrogate needs a low one after it; anything else ends the string at this
            // point. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (ch >= 0xD800 && ch <= 0xDFFF) {
                if (ch > 0xDBFF || left < 2)
                    break;
                const uint32_t low = get(pb);
                left -= 2;
                if (low < 0xDC00 || low > 0xDFFF)
                    break;
                ch = 0x10000 + ((ch - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(dynbuf, ch);
        }
        break;

    case KR_ID3V2_ENCODING_UTF8:
        while (left && ch) {
            ch = static_cast<uint32_t>(nxio_r8(pb));
            tmp = static_cast<uint8_t>(ch);
            nxio_w8(dynbuf, tmp);
            left--;
        }
        break;

    default:
        nx_log(logctx, NX_LOG_WARNING, "Unknown encoding %d\n", encoding);
    }

    // ch is 0 only if the terminator was read, and then the loop has already written it.
    if (ch)
        nxio_w8(dynbuf, 0);

end:
    // With no input the jump went past the line above, so the terminator of the empty string is
    // written here.
    if (*maxread == 0)
        nxio_w8(dynbuf, 0);
    ret = nxio_close_dyn_buf(dynbuf, dst);
    if (ret <= 0 || !*dst) {
        nx_freep(dst);
        return NXERROR(ENOMEM);
    }
    *maxread = left;
    return 0;
}

// For callers without a format context: nothing to log to, and no limit on the search.
void kr_id3v2_read_dict(NXIOContext *pb, NXDictionary **metadata, const char *magic,
                        KRID3v2ExtraMeta **extra_meta)
{
    id3v2_read_internal(pb, metadata, nullptr, magic, extra_meta, 0);
}

void kr_id3v2_read(NXFormatContext *s, const char *magic, KRID3v2ExtraMeta **extra_meta,
                   unsigned int max_search_size)
{
    id3v2_read_internal(s->pb, &s->metadata, s, magic, extra_meta, max_search_size);
}

// Frees the whole list and clears the caller's pointer, so a second call does nothing.
void kr_id3v2_free_extra_meta(KRID3v2ExtraMeta **extra_meta)
{
    KRID3v2ExtraMeta *current = *extra_meta;
    while (current) {
        // The lookup can always use four-letter ids, because the readers store those even for
        // version 2 frames.
        const ExtraMetaFunc *extra_func = get_extra_meta_func(current->tag, 1);
        if (extra_func)
            extra_func->free(&current->data);
        KRID3v2ExtraMeta *next = current->next;
        nx_freep(&current);
        current = next;
    }
    *extra_meta = nullptr;
}

// Adds one stream for each APIC node and stops at the first error, leaving streams already added
// in place.
int kr_id3v2_parse_apic(NXFormatContext *s, KRID3v2ExtraMeta *extra_meta)
{
    static const uint8_t png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (KRID3v2ExtraMeta *cur = extra_meta; cur; cur = cur->next) {
        if (strcmp(cur->tag, "APIC"))
            continue;
        KRID3v2ExtraMetaAPIC *apic = &cur->data.apic;
        const int ret = kr_add_attached_pic(s, nullptr, nullptr, &apic->buf, 0);
        if (ret < 0)
            return ret;
        // The stream just added is the last one.
        NXStream *st = s->streams[s->nb_streams - 1];
        st->codecpar->codec_id = apic->id;
        // The image data outranks the declared format, so a PNG labelled as JPEG still gets the
        // right codec.
        if (st->attached_pic.size >= 8 && !memcmp(st->attached_pic.data, png_sig, 8))
            st->codecpar->codec_id = NX_CODEC_ID_PNG;
        if (apic->description[0])
            nx_dict_set(&st->metadata, "title", reinterpret_cast<const char *>(apic->description),
                        0);
        nx_dict_set(&st->metadata, "comment", apic->type, 0);
    }
    return 0;
}

int kr_id3v2_parse_chapters(NXFormatContext *s, KRID3v2ExtraMeta *cur)
{
    int64_t i = 0;
    for (; cur; cur = cur->next) {
        if (strcmp(cur->tag, "CHAP"))
            continue;
        const KRID3v2ExtraMetaCHAP *chap = &cur->data.chap;
        NXChapter *chapter = kr_new_chapter(s, i++, NXRational{1, 1000}, chap->start, chap->end,
                                            reinterpret_cast<const char *>(chap->element_id));
        if (!chapter)
            continue;
        const int ret = nx_dict_copy(&chapter->metadata, chap->meta, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Stores each PRIV node as text under the prefix followed by its owner. The node list is only read
// and stays with the caller.
int kr_id3v2_parse_priv_dict(NXDictionary **metadata, KRID3v2ExtraMeta *extra_meta)
{
    for (KRID3v2ExtraMeta *cur = extra_meta; cur; cur = cur->next) {
        if (strcmp(cur->tag, "PRIV"))
            continue;
        const KRID3v2ExtraMetaPRIV *priv = &cur->data.priv;
        NXBPrint bprint;
        char *escaped = nullptr;
        char *key = nx_asprintf(KR_ID3V2_PRIV_METADATA_PREFIX "%s",
                                reinterpret_cast<const char *>(priv->owner));
        if (!key)
            return NXERROR(ENOMEM);

        nx_bprint_init(&bprint, priv->datasize + 1, NX_BPRINT_SIZE_UNLIMITED);
        for (uint32_t i = 0; i < priv->datasize; i++) {
            const uint8_t c = priv->data[i];
            // Bytes outside printable ASCII become four characters, a zero byte giving \x00. The
            // backslash is escaped as \x5c, so that an escape in the result cannot be confused
            // with literal text.
            if (c < 32 || c > 126 || c == '\\')
                nx_bprintf(&bprint, "\\x%02x", c);
            else
                nx_bprint_chars(&bprint, static_cast<char>(c), 1);
        }
        int ret = nx_bprint_finalize(&bprint, &escaped);
        if (ret < 0) {
            // Until nx_dict_set takes it, the key still belongs to this function.
            nx_free(key);
            return ret;
        }
        ret = nx_dict_set(metadata, key, escaped,
                          NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE | NX_DICT_NO_OVERWRITE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int kr_id3v2_parse_priv(NXFormatContext *s, KRID3v2ExtraMeta *extra_meta)
{
    return kr_id3v2_parse_priv_dict(&s->metadata, extra_meta);
}
