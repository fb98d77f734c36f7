// MOV/MP4 descriptive boxes: user data and iTunes-style item lists, keyed
// QuickTime metadata, custom "----" items (with the gapless-playback delay),
// cover art, the location item, the chapter boxes and the chapters read
// from QuickTime chapter tracks.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/picture_header.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/mov.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek_unreached.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

namespace {

// The kind picks the reader in kr_mov_read_udta_string: text and raw items go through read_value,
// the other kinds through call_parser. A raw item is also taken whole, with no length and language
// prefix looked for.
enum ItemKind : uint8_t { ITEM_TEXT, ITEM_RAW, ITEM_UINT8, ITEM_PADDED, ITEM_PAIR, ITEM_GENRE };

// One row maps a four-byte item type to the name its value is stored under. Several types may
// share a name, as the rows for "artist" do.
struct UdtaKey {
    // Four bytes and the literal's closing null. In the table a literal is split after \xA9 when
    // the next character is a hex digit, since the escape would otherwise take that character in.
    char tag[5];
    const char *key;
    ItemKind kind;
};

// The item types with a key; the first byte 0xA9 is the copyright sign.
constexpr UdtaKey udta_keys[] = {
    {"\xA9nam", "title", ITEM_TEXT},
    {"\xA9" "ART", "artist", ITEM_TEXT},
    {"\xA9" "aut", "artist", ITEM_TEXT},
    {"aART", "album_artist", ITEM_TEXT},
    {"\xA9" "alb", "album", ITEM_TEXT},
    {"\xA9" "com", "composer", ITEM_TEXT},
    {"\xA9wrt", "composer", ITEM_TEXT},
    {"\xA9" "cmt", "comment", ITEM_TEXT},
    {"\xA9inf", "comment", ITEM_TEXT},
    {"\xA9" "cpy", "copyright", ITEM_TEXT},
    {"cprt", "copyright", ITEM_TEXT},
    {"\xA9" "day", "date", ITEM_TEXT},
    {"desc", "description", ITEM_TEXT},
    {"ldes", "synopsis", ITEM_TEXT},
    {"\xA9" "enc", "encoder", ITEM_TEXT},
    {"\xA9too", "encoder", ITEM_TEXT},
    {"\xA9swr", "encoder", ITEM_TEXT},
    {"\xA9gen", "genre", ITEM_TEXT},
    {"gnre", "genre", ITEM_GENRE},
    {"\xA9grp", "grouping", ITEM_TEXT},
    {"\xA9lyr", "lyrics", ITEM_TEXT},
    {"\xA9trk", "track", ITEM_TEXT},
    {"trkn", "track", ITEM_PAIR},
    {"disk", "disc", ITEM_PAIR},
    {"cpil", "compilation", ITEM_UINT8},
    {"pgap", "gapless_playback", ITEM_UINT8},
    {"hdvd", "hd_video", ITEM_UINT8},
    {"stik", "media_type", ITEM_UINT8},
    {"rtng", "rating", ITEM_UINT8},
    {"akID", "account_type", ITEM_UINT8},
    {"egid", "episode_uid", ITEM_UINT8},
    {"pcst", "podcast", ITEM_UINT8},
    {"tvsn", "season_number", ITEM_PADDED},
    {"tves", "episode_sort", ITEM_PADDED},
    {"tven", "episode_id", ITEM_TEXT},
    {"tvsh", "show", ITEM_TEXT},
    {"tvnn", "network", ITEM_TEXT},
    {"catg", "category", ITEM_TEXT},
    {"keyw", "keywords", ITEM_TEXT},
    {"purd", "purchase_date", ITEM_TEXT},
    {"apID", "account_id", ITEM_TEXT},
    {"sonm", "sort_name", ITEM_TEXT},
    {"soar", "sort_artist", ITEM_TEXT},
    {"soal", "sort_album", ITEM_TEXT},
    {"soaa", "sort_album_artist", ITEM_TEXT},
    {"soco", "sort_composer", ITEM_TEXT},
    {"sosn", "sort_show", ITEM_TEXT},
    {"\xA9" "chp", "chapter", ITEM_TEXT},
    {"\xA9" "dir", "director", ITEM_TEXT},
    {"\xA9" "dis", "disclaimer", ITEM_TEXT},
    {"\xA9" "ed1", "edit_date", ITEM_TEXT},
    {"\xA9hst", "host_computer", ITEM_TEXT},
    {"\xA9xyz", "location", ITEM_TEXT},
    {"\xA9mak", "make", ITEM_TEXT},
    {"manu", "make", ITEM_TEXT},
    {"\xA9mod", "model", ITEM_TEXT},
    {"modl", "model", ITEM_TEXT},
    {"name", "name", ITEM_TEXT},
    {"\xA9ope", "original_artist", ITEM_TEXT},
    {"\xA9" "fmt", "original_format", ITEM_TEXT},
    {"\xA9src", "original_source", ITEM_TEXT},
    {"\xA9prf", "performers", ITEM_TEXT},
    {"\xA9req", "playback_requirements", ITEM_TEXT},
    {"\xA9prd", "producer", ITEM_TEXT},
    {"\xA9PRD", "producer", ITEM_TEXT},
    {"\xA9st3", "subtitle", ITEM_TEXT},
    {"\xA9url", "URL", ITEM_TEXT},
    {"\xA9wrn", "warning", ITEM_TEXT},
    {"@PRM", "premiere_version", ITEM_RAW},
    {"@PRQ", "quicktime_version", ITEM_RAW},
    {"FIRM", "firmware", ITEM_RAW},
};

// Packs the first character into the lowest byte, the order in which nxio_rl32 delivers a type:
// "\xA9nam" becomes 0x6D616EA9. The step through uint8_t keeps 0xA9 from being sign-extended over
// the other bytes where char is signed.
constexpr uint32_t tag_of(const char *t)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

// A linear search in which the first matching row wins. Null is no error: the caller may still
// find a name through the 'keys' table or, with export_all, from the type itself.
const UdtaKey *find_udta_key(uint32_t type)
{
    for (const UdtaKey &k : udta_keys)
        if (tag_of(k.tag) == type)
            return &k;
    return nullptr;
}

// Raises the flag with an OR, so other events already pending on the context stay set.
void metadata_updated(KRMovContext *c)
{
    c->fc->event_flags |= NXFMT_EVENT_FLAG_METADATA_UPDATED;
}

// One picture of a cover item: an attached-picture stream whose codec comes
// from the data type, corrected by the picture's own signature.
int read_cover_picture(KRMovContext *c, NXIOContext *pb, uint32_t type, int len)
{
    NXCodecID id;
    switch (type) {
    case 13: id = NX_CODEC_ID_MJPEG; break;
    case 14: id = NX_CODEC_ID_PNG; break;
    case 27: id = NX_CODEC_ID_BMP; break;
    default:
        nx_log(c->fc, NX_LOG_WARNING, "Unknown cover type: 0x%x.\n", type);
        // The payload is still stepped over, so that the loop in read_cover_boxes finds the next
        // data box at its start. An unknown type is no error and adds no stream.
        nxio_skip(pb, len);
        return 0;
    }
    // Allocated before the stream is made, so that running out of memory here cannot leave a new
    // stream without its track data.
    auto *sc = static_cast<KRMovTrack *>(nx_mallocz(sizeof(KRMovTrack)));
    if (!sc) {
        nx_log(c->fc, NX_LOG_ERROR, "Error parsing cover art.\n");
        return NXERROR(ENOMEM);
    }
    const int ret = kr_add_attached_pic(c->fc, nullptr, pb, nullptr, len);
    if (ret < 0) {
        // Nothing owns the track data until it is hung on the stream below, so the failure path
        // must free it here.
        nx_free(sc);
        nx_log(c->fc, NX_LOG_ERROR, "Error parsing cover art.\n");
        return ret;
    }
    // The null stream passed above asks for a new stream, which is then the last of the list. From
    // here on the stream carries the track data, with one reference counted.
    NXStream *st = c->fc->streams[c->fc->nb_streams - 1];
    st->priv_data = sc;
    sc->refcount = 1;
    sc->id = st->id;

    const NXPacket *pkt = &st->attached_pic;
    // The bytes say what a picture of 8 bytes or more is, whatever its
    // type: bytes of no kind known are taken as JPEG.
    if (pkt->size >= 8 && id != NX_CODEC_ID_BMP) {
        // An item typed 14 (PNG) whose bytes are a JPEG becomes MJPEG here. Type 27 (BMP) and
        // pictures shorter than 8 bytes keep the codec of their data type.
        const NXCodecID kind = kr_picture_kind_sniff(pkt->data, static_cast<size_t>(pkt->size));
        id = kind != NX_CODEC_ID_NONE ? kind : NX_CODEC_ID_MJPEG;
    }
    st->codecpar->codec_id = id;
    return 0;
}

// The data boxes of a cover item from the current position; `left` counts
// the payload still unread.
int read_cover_boxes(KRMovContext *c, NXIOContext *pb, int64_t left)
{
    // Each round takes one whole box: with 5016 bytes left, a box of size 3016 gives a picture of
    // 3000 bytes and leaves 2000 for the next round.
    while (left > 8) {
        const int64_t size = nxio_rb32(pb);
        const uint32_t tag = nxio_rl32(pb);
        // The 16 bytes are size, tag, data type and locale. A box of another type, or one that
        // does not fit, ends the item without an error, and the pictures already added stay.
        if (tag != kr_mov_tag("data") || size > left || size < 16)
            return 0;
        const uint32_t type = nxio_rb32(pb);
        nxio_rb32(pb); // locale
        left -= size;
        const int ret = read_cover_picture(c, pb, type, static_cast<int>(size - 16));
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Reads a count and then that many 32-bit times in milliseconds. Each becomes a chapter without a
// title or an end, numbered from 0.
int read_hmmt(KRMovContext *c, NXIOContext *pb, int64_t size)
{
    if (size < 2 || c->ignore_chapters)
        return 0;
    const uint32_t n = nxio_rb32(pb);
    // Every time takes 4 bytes, so a count above size / 4 cannot be true. Refusing it keeps a
    // damaged count from driving the loop through the data that follows.
    if (n > size / 4)
        return NXERROR_INVALIDDATA;
    for (uint32_t i = 0; i < n && !nxio_feof(pb); i++) {
        const int32_t t = static_cast<int32_t>(nxio_rb32(pb));
        kr_new_chapter(c->fc, i, NXRational{1, 1000}, t, NX_NOPTS_VALUE, nullptr);
    }
    // Meeting the end of the input makes the box invalid, though the chapters added before that
    // remain in the context.
    return nxio_feof(pb) ? NXERROR_INVALIDDATA : 0;
}

// Turns the location box into one text, latitude first, then longitude, altitude and place name,
// and stores it as "location".
int read_loci(KRMovContext *c, NXIOContext *pb, int64_t size)
{
    // The least a box can hold: 4 bytes of version and flags, 2 of language, 1 for the null of an
    // empty name, 1 for the role and 12 for the three coordinates.
    if (size < 20) {
        nx_log(c->fc, NX_LOG_ERROR, "loci too short\n");
        return NXERROR_INVALIDDATA;
    }
    nxio_skip(pb, 4);
    char language[4] = {0};
    kr_mov_lang_to_iso639(nxio_rb16(pb), language);

    // What remains after the version, flags and language. A name that uses all of it leaves no
    // room for the coordinates and is refused below.
    const int64_t name_limit = size - 6;
    char place[100];
    const int used = nxio_get_str(pb, static_cast<int>(name_limit), place, sizeof(place));
    if (used >= name_limit) {
        nx_log(c->fc, NX_LOG_ERROR, "place name too long\n");
        return NXERROR_INVALIDDATA;
    }
    nxio_skip(pb, 1); // role
    // Seven is the 6 bytes before the name and the role byte after it. A box of 20 bytes with an
    // empty name, which uses 1, leaves exactly the 12 needed.
    const int64_t left = size - 7 - used;
    if (left < 12) {
        nx_log(c->fc, NX_LOG_ERROR, "loci too short (%u bytes left, need at least %d)\n",
               static_cast<unsigned>(left), 12);
        return NXERROR_INVALIDDATA;
    }
    // The coordinates are signed 16.16 fixed point, so 0x00028000 is 2.5. The box stores longitude
    // before latitude, the reverse of the text made below, so the order of these reads matters.
    const float longitude = static_cast<int32_t>(nxio_rb32(pb)) / 65536.0f;
    const float latitude = static_cast<int32_t>(nxio_rb32(pb)) / 65536.0f;
    const float altitude = static_cast<int32_t>(nxio_rb32(pb)) / 65536.0f;

    char text[200];
    // The widths count the sign and pad with zeros: 48.8584 and 2.2945 give "+48.8584+002.2945".
    int pos = snprintf(text, sizeof(text), "%+08.4f%+09.4f", static_cast<double>(latitude),
                       static_cast<double>(longitude));
    // An altitude of zero is left out. snprintf returns the length it wanted, not what it stored,
    // so pos is checked against the buffer before each append.
    if (altitude != 0.0f && pos >= 0 && pos < static_cast<int>(sizeof(text)))
        pos += snprintf(text + pos, sizeof(text) - pos, "%+f", static_cast<double>(altitude));
    if (pos >= 0 && pos < static_cast<int>(sizeof(text)))
        snprintf(text + pos, sizeof(text) - pos, "/%s", place);

    // A known language gets a copy under its own key, such as "location-eng". The plain key is set
    // in either case.
    if (*language && strcmp(language, "und")) {
        char key[16];
        snprintf(key, sizeof(key), "%s-%s", "location", language);
        nx_dict_set(&c->fc->metadata, key, text, 0);
    }
    metadata_updated(c);
    return nx_dict_set(&c->fc->metadata, "location", text, 0);
}

// Converts a value of `len` bytes into `str` (of `alloc` bytes) by data
// type. Returns 1 when stored text is in str, 0 when the item is skipped,
// or a negative error.
int read_value(KRMovContext *c, NXIOContext *pb, const char *key, uint32_t data_type,
               uint16_t langcode, bool raw, int len, char *str, int alloc)
{
    // Language codes below 0x400 are Macintosh ones, since a packed three-letter ISO code starts
    // at 0x400. An item in a data box has no language, so its langcode stays 0 and, with data type
    // 0, it comes here too.
    if (!raw && (data_type == 3 || (data_type == 0 && (langcode < 0x400 || langcode == 0x7FFF)))) {
        kr_mov_read_mac_string(pb, len, str, alloc);
        return 1;
    }
    // Type 21 is a signed big-endian integer, so each width is sign-extended through a type of its
    // own size.
    if (data_type == 21) {
        int val = 0;
        switch (len) {
        case 1: val = static_cast<int8_t>(nxio_r8(pb)); break;
        case 2: val = static_cast<int16_t>(nxio_rb16(pb)); break;
        // Shifting the three bytes to the top and back spreads their sign bit: 0xFFFFFE becomes
        // 0xFFFFFE00, then -2.
        case 3: val = static_cast<int32_t>(nxio_rb24(pb) << 8) >> 8; break;
        case 4: val = static_cast<int32_t>(nxio_rb32(pb)); break;
        default: break;
        }
        const int n = snprintf(str, alloc, "%d", val);
        if (n < 0 || n >= alloc) {
            nx_log(c->fc, NX_LOG_ERROR, "Failed to store the number (%d) in string.\n", val);
            return NXERROR_INVALIDDATA;
        }
        return 1;
    }
    // The unsigned twin of type 21: a single byte 0xFF gives 255 here and -1 there.
    if (data_type == 22) {
        unsigned val = 0;
        switch (len) {
        case 1: val = nxio_r8(pb); break;
        case 2: val = nxio_rb16(pb); break;
        case 3: val = nxio_rb24(pb); break;
        case 4: val = nxio_rb32(pb); break;
        default: break;
        }
        const int n = snprintf(str, alloc, "%u", val);
        if (n < 0 || n >= alloc) {
            nx_log(c->fc, NX_LOG_ERROR, "Failed to store the number (%u) in string.\n", val);
            return NXERROR_INVALIDDATA;
        }
        return 1;
    }
    if (data_type == 23 && len >= 4) {
        const uint32_t bits = nxio_rb32(pb);
        float val;
        // Copies the bit pattern rather than converting the integer: 0x3F800000 is stored as
        // "1.000000".
        memcpy(&val, &bits, sizeof(val));
        const int n = snprintf(str, alloc, "%f", static_cast<double>(val));
        if (n < 0 || n >= alloc) {
            nx_log(c->fc, NX_LOG_ERROR, "Failed to store the float32 number (%f) in string.\n",
                   static_cast<double>(val));
            return NXERROR_INVALIDDATA;
        }
        return 1;
    }
    // These bytes are copied unchanged. A short read is an error, so a cut string is never stored
    // as if it were whole.
    if (data_type == 0 || data_type == 1 || data_type == 4) {
        const int got = nxio_read(pb, reinterpret_cast<uint8_t *>(str), len);
        if (got != len)
            return got < 0 ? got : NXERROR_EOF;
        // Both text sizes chosen by the caller, len + 1 and 2 * len + 1, leave room for this null.
        str[len] = 0;
        return 1;
    }
    nx_log(c->fc, NX_LOG_WARNING, "Skipping unhandled metadata %s of type %u\n", key, data_type);
    // Zero tells the caller to free the buffer and store nothing, while reading of the file goes
    // on.
    return 0;
}

// Reached with the four non-text kinds alone, since the caller handles text and raw itself. These
// parsers write to the metadata of the whole file, even for an item inside a track.
int call_parser(KRMovContext *c, NXIOContext *pb, ItemKind kind, uint32_t len, const char *key)
{
    switch (kind) {
    case ITEM_UINT8: return kr_mov_metadata_uint8(c, pb, len, key);
    case ITEM_PADDED: return kr_mov_metadata_uint8_padded(c, pb, len, key);
    case ITEM_PAIR: return kr_mov_metadata_track_or_disc(c, pb, len, key);
    case ITEM_GENRE: return kr_mov_metadata_gnre(c, pb, key);
    default: return 0;
    }
}

} // namespace

int kr_mov_metadata_uint8(KRMovContext *c, NXIOContext *pb, uint32_t, const char *key)
{
    metadata_updated(c);
    nx_dict_set_int(&c->fc->metadata, key, nxio_r8(pb), 0);
    return 0;
}

// The value is a 32-bit big-endian number of which the last byte is kept: 00 00 00 07 gives 7.
int kr_mov_metadata_uint8_padded(KRMovContext *c, NXIOContext *pb, uint32_t, const char *key)
{
    metadata_updated(c);
    nxio_skip(pb, 3);
    nx_dict_set_int(&c->fc->metadata, key, nxio_r8(pb), 0);
    return 0;
}

// The payload is two bytes of padding, the number and, from 6 bytes on, the total: 00 00 00 03 00
// 0C gives "3/12". A total that is zero or absent leaves the number alone.
int kr_mov_metadata_track_or_disc(KRMovContext *c, NXIOContext *pb, uint32_t len, const char *key)
{
    metadata_updated(c);
    nxio_skip(pb, 2);
    const int number = static_cast<int16_t>(nxio_rb16(pb));
    char text[32];
    if (len >= 6) {
        const int total = static_cast<int16_t>(nxio_rb16(pb));
        if (total)
            snprintf(text, sizeof(text), "%d/%d", number, total);
        else
            snprintf(text, sizeof(text), "%d", number);
    } else {
        snprintf(text, sizeof(text), "%d", number);
    }
    nx_dict_set(&c->fc->metadata, key, text, 0);
    return 0;
}

// Reads one descriptive item in three steps: find its key, find where its value lies and of what
// type it is, then convert and store it. The value may sit in a data box, behind a 16-bit length
// and language, or fill the box. An item left without a key is skipped with 0.
int kr_mov_read_udta_string(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXFormatContext *fc = c->fc;
    NXDictionary **metadata = &fc->metadata;
    // Inside a track the text belongs to that stream. A negative or out-of-range index falls back
    // to the metadata of the file.
    if (c->trak_index >= 0 && static_cast<unsigned>(c->trak_index) < fc->nb_streams)
        metadata = &fc->streams[c->trak_index]->metadata;

    const UdtaKey *entry = find_udta_key(atom.type);
    const char *key = entry ? entry->key : nullptr;
    ItemKind kind = entry ? entry->kind : ITEM_TEXT;
    // XMP is a bare XML packet, never a length-prefixed string, whether kept
    // or not.
    if (!key && atom.type == kr_mov_tag("XMP_")) {
        kind = ITEM_RAW;
        if (c->export_xmp)
            key = "xmp";
    }
    bool raw = kind == ITEM_RAW;

    // These three have layouts of their own and must leave before the code below takes their first
    // bytes for a string length or a data box.
    if (atom.type == kr_mov_tag("HMMT"))
        return read_hmmt(c, pb, atom.size);
    if (atom.type == kr_mov_tag("loci"))
        return read_loci(c, pb, atom.size);
    if (atom.type == kr_mov_tag("covr") && c->itunes_metadata && atom.size > 8)
        return read_cover_boxes(c, pb, atom.size);

    uint32_t data_type = 0;
    uint16_t langcode = 0;
    bool have_language = false;
    char language[4] = {0};
    int64_t str_size;

    if (c->itunes_metadata && atom.size > 8) {
        const int64_t data_size = nxio_rb32(pb);
        const uint32_t tag = nxio_rl32(pb);
        // An item that does not open with a data box that fits is passed over, not reported as
        // damage.
        if (tag != kr_mov_tag("data") || data_size > atom.size || data_size < 16)
            return 0;
        data_type = nxio_rb32(pb);
        nxio_rb32(pb); // locale
        str_size = data_size - 16;
        // Leaves the value and whatever follows it. The artwork branch relies on this to work out
        // how many bytes of further data boxes remain.
        atom.size -= 16;
        if (!key && c->found_hdlr_mdta && c->meta_keys) {
            // With keyed metadata the item type is no name but a big-endian index into the 'keys'
            // table. It was read in little-endian order, so bytes 00 00 00 02 arrive as 0x02000000
            // and the swap gives 2.
            const uint32_t index = __builtin_bswap32(atom.type);
            // Slot 0 is unused and meta_keys_count is one more than the number of keys, so valid
            // indices run from 1 to that number. An entry may still be null, which the check for a
            // missing key below catches.
            if (index < c->meta_keys_count && index > 0) {
                key = c->meta_keys[index];
            } else {
                nx_log(fc, NX_LOG_WARNING,
                       "The index of 'data' is out of range: %d < 1 or >= %d.\n",
                       static_cast<int>(index), static_cast<int>(c->meta_keys_count));
            }
        }
        if (key && !strcmp(key, "com.apple.quicktime.artwork")) {
            // The header of the first data box has already been read, so its picture is taken
            // directly. Any boxes after it go through the loop for cover items.
            const int ret = read_cover_picture(c, pb, data_type, static_cast<int>(str_size));
            if (ret < 0)
                return ret;
            return read_cover_boxes(c, pb, atom.size - str_size);
        }
    } else if (!key && !c->export_all) {
        // Nothing keeps this item, so its payload is not judged: a box of
        // some other layout (a writer's own, say) is no damaged string.
        return 0;
    } else if (c->itunes_metadata || atom.size <= 4 || raw) {
        str_size = atom.size;
    } else {
        str_size = nxio_rb16(pb);
        // A length that cannot fit means there was no prefix: the bare text "Test" reads as length
        // 0x5465, or 21605. The two bytes are given back and the box is read whole.
        if (str_size > atom.size) {
            raw = true;
            nxio_seek(pb, -2, SEEK_CUR);
            // Only a (c)-named item is an international string by rule; a
            // plain one such as a track's 'name' is bare text in QuickTime.
            if ((atom.type & 0xff) == 0xA9)
                nx_log(fc, NX_LOG_WARNING, "UDTA parsing failed retrying raw\n");
            str_size = atom.size;
        } else {
            langcode = static_cast<uint16_t>(nxio_rb16(pb));
            kr_mov_lang_to_iso639(langcode, language);
            have_language = true;
            // Takes off the 2 bytes of length and 2 of language just read.
            atom.size -= 4;
        }
    }

    char tmp_key[NX_FOURCC_MAX_STRING_SIZE] = {0};
    if (!key && c->export_all)
        key = nx_fourcc_make_string(tmp_key, atom.type);
    if (!key)
        return 0;
    // The upper limit keeps the buffer size within an int: 2 * 0x3FFFFFFE + 1 is 0x7FFFFFFD.
    if (atom.size < 0 || str_size > 0x3FFFFFFE)
        return NXERROR_INVALIDDATA;

    const int len = static_cast<int>(str_size);
    if (kind != ITEM_TEXT && kind != ITEM_RAW)
        return call_parser(c, pb, kind, static_cast<uint32_t>(len), key);

    // The text of a number does not depend on its payload length, since 4 bytes can print as
    // "-2147483648", so numbers get a fixed size. Raw text needs its bytes and a null, and other
    // text gets double room because converted characters can grow.
    int alloc;
    if (data_type == 21 || data_type == 22 || data_type == 23)
        alloc = 513;
    else if (raw)
        alloc = len + 1;
    else
        alloc = 2 * len + 1;
    auto *str = static_cast<char *>(nx_mallocz(alloc));
    if (!str)
        return NXERROR(ENOMEM);

    const int got = read_value(c, pb, key, data_type, langcode, raw, len, str, alloc);
    // Zero (skipped) and errors both end here, before the metadata is marked as changed.
    if (got <= 0) {
        nx_free(str);
        return got;
    }

    metadata_updated(c);
    nx_dict_set(metadata, key, str, 0);
    // A title in English is stored as both "title" and "title-eng". An undetermined language adds
    // no second key.
    if (have_language && *language && strcmp(language, "und")) {
        char key2[32];
        snprintf(key2, sizeof(key2), "%s-%s", key, language);
        nx_dict_set(metadata, key2, str, 0);
    }
    if (!strcmp(key, "encoder")) {
        int a, b, d;
        // Packs the three numbers into one that compares in order: 1.3.1 becomes 1003001. A string
        // without all three leaves the field as it was.
        if (sscanf(str, "HandBrake %d.%d.%d", &a, &b, &d) == 3)
            c->handbrake_version = 1000000 * a + 1000 * b + d;
    }
    nx_free(str);
    return 0;
}

// Looks for the handler tag four bytes at a time, so it need not know which of the two forms it
// has. Without a handler the box is passed over and 0 is returned.
int kr_mov_read_meta(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    // Both the QuickTime form and the full-box form put the handler first
    // among the children, so everything before it is skipped.
    while (atom.size > 8) {
        if (nxio_feof(pb))
            return NXERROR_EOF;
        const uint32_t tag = nxio_rl32(pb);
        atom.size -= 4;
        if (tag == kr_mov_tag("hdlr")) {
            // Goes back over the tag and the size before it, to the start of the handler box. In
            // the full-box form three reads take 12 bytes and 8 are given back, so the children
            // start 4 bytes in and the size is 4 less.
            nxio_seek(pb, -8, SEEK_CUR);
            atom.size += 8;
            return kr_mov_read_default(c, pb, KRMovBox{kr_mov_tag("meta"), atom.size});
        }
    }
    return 0;
}

// The flag makes kr_mov_read_udta_string expect data boxes, so it must hold for the children of
// this box alone. It is cleared before the result is returned, after an error as well.
int kr_mov_read_ilst(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    c->itunes_metadata = 1;
    const int ret = kr_mov_read_default(c, pb, atom);
    c->itunes_metadata = 0;
    return ret;
}

// Builds the table through which numbered items find their names in kr_mov_read_udta_string, so it
// must be read before the item list that uses it.
int kr_mov_read_keys(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (atom.size <= 7)
        return 0;
    nxio_skip(pb, 4);
    const uint32_t count = nxio_rb32(pb);
    // Every key takes at least its 8-byte header.
    if (count > 0x1FFFFFFE || count > (atom.size - 8) / 8) {
        nx_log(c->fc, NX_LOG_ERROR, "The 'keys' atom with the invalid key count: %u\n", count);
        return NXERROR_INVALIDDATA;
    }
    // Items count keys from 1, so slot 0 stays empty and the array has one entry more than the box
    // has keys.
    c->meta_keys_count = count + 1;
    c->meta_keys = static_cast<char **>(nx_calloc(count + 1, sizeof(*c->meta_keys)));
    if (!c->meta_keys) {
        // With the count at zero, no later index passes the range check against a table that does
        // not exist.
        c->meta_keys_count = 0;
        return NXERROR(ENOMEM);
    }
    int64_t left = atom.size - 8;
    for (uint32_t i = 1; i <= count; i++) {
        const uint32_t size = nxio_rb32(pb);
        const uint32_t ns = nxio_rl32(pb);
        // The size includes the 8 bytes of its own header, and checking it against what is left
        // keeps a key from reaching past the box.
        if (size < 8 || size > left) {
            nx_log(c->fc, NX_LOG_ERROR, "The key# %u in meta has invalid size:%u\n", i, size);
            return NXERROR_INVALIDDATA;
        }
        left -= size;
        const uint32_t len = size - 8;
        if (ns == kr_mov_tag("mdta")) {
            c->meta_keys[i] = static_cast<char *>(nx_mallocz(len + 1));
            if (!c->meta_keys[i])
                return NXERROR(ENOMEM);
            nxio_read(pb, reinterpret_cast<uint8_t *>(c->meta_keys[i]), static_cast<int>(len));
        } else {
            // A key of another namespace keeps its place in the numbering with a null entry.
            // Dropping it would shift the names of all the keys after it.
            nxio_skip(pb, len);
        }
    }
    return 0;
}

// Collects a domain, a key and a value from up to three child boxes, in whatever order they come,
// and stores the pair when all three are there. Without a stream to attach to, the item is
// ignored.
int kr_mov_read_custom(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc = nullptr;
    if (!kr_mov_last_stream(c, &sc))
        return 0;

    const int64_t pos = nxio_tell(pb);
    // A size that would overflow the position is capped at the largest offset, so the comparisons
    // with end below stay valid.
    const int64_t end = atom.size > INT64_MAX - pos ? INT64_MAX : pos + atom.size;
    char *parts[3] = {nullptr, nullptr, nullptr}; // domain, key, value
    int ret = 0;
    for (int i = 0; i < 3 && end - nxio_tell(pb) > 12; i++) {
        const uint32_t len = nxio_rb32(pb);
        const uint32_t tag = nxio_rl32(pb);
        nxio_skip(pb, 4); // version and flags
        // The length covers the 12 header bytes just read, and the rest must fit before the end of
        // the item. Otherwise the item is taken as malformed.
        if (len < 12 || len - 12 > end - nxio_tell(pb))
            break;
        uint32_t n = len - 12;
        int slot;
        if (tag == kr_mov_tag("mean")) {
            slot = 0;
        } else if (tag == kr_mov_tag("name")) {
            slot = 1;
        } else if (tag == kr_mov_tag("data") && n >= 5) {
            // A value box has 4 more bytes of locale before its text. The test for n >= 5 above
            // leaves at least one byte of value after them.
            slot = 2;
            nxio_skip(pb, 4); // locale
            n -= 4;
        } else {
            break;
        }
        // A second box of the same kind ends the reading, which also keeps the first string from
        // being overwritten and leaked.
        if (parts[slot])
            break;
        parts[slot] = static_cast<char *>(nx_mallocz(static_cast<size_t>(n) + 1));
        if (!parts[slot]) {
            ret = NXERROR(ENOMEM);
            break;
        }
        const int got = nxio_read(pb, reinterpret_cast<uint8_t *>(parts[slot]), static_cast<int>(n));
        if (got != static_cast<int>(n)) {
            ret = got < 0 ? got : NXERROR_EOF;
            break;
        }
    }

    if (ret >= 0 && parts[0] && parts[1] && parts[2]) {
        if (!strcmp(parts[1], "iTunSMPB")) {
            unsigned priming, remainder, samples;
            // The first field is skipped and the second is the padding at the start: "00000000
            // 00000840 000001CA 0001F400" gives 2112. The other two must be present but are not
            // used, and a padding outside 1 to 16383 is ignored.
            if (sscanf(parts[2], "%*X %X %X %X", &priming, &remainder, &samples) == 3 &&
                priming > 0 && priming < 16384) {
                KRMovTrack *last = nullptr;
                kr_mov_last_stream(c, &last);
                if (last)
                    last->start_pad = static_cast<int>(priming);
            }
        }
        if (strcmp(parts[1], "cdec")) {
            nx_dict_set(&c->fc->metadata, parts[1], parts[2],
                        NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE);
            // The dictionary has taken both strings over, so the pointers are cleared to keep the
            // cleanup loop below from freeing them again. A "cdec" item is not stored, and its
            // strings are freed there.
            parts[1] = parts[2] = nullptr;
        }
    } else if (ret >= 0) {
        nx_log(c->fc, NX_LOG_VERBOSE, "Unhandled or malformed custom metadata of size %" PRId64
               "\n", atom.size);
    }

    // Moves to the end of the item however much of it was read, so that the next box starts in the
    // right place after a malformed child or an error too.
    nxio_seek(pb, end, SEEK_SET);
    for (char *&p : parts)
        nx_freep(&p);
    return ret;
}

int kr_mov_read_chpl(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (c->ignore_chapters || atom.size < 5)
        return 0;
    // Five is the version, the flags and the count byte.
    int64_t left = atom.size - 5;
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    if (version)
        nxio_skip(pb, 4);
    const int count = nxio_r8(pb);
    if (!count || left < 9)
        return 0;
    for (int i = 0; i < count; i++) {
        // Start times are in units of 100 ns: 50000000 is 5 seconds.
        const int64_t start = static_cast<int64_t>(nxio_rb64(pb));
        const int n = nxio_r8(pb);
        // An entry is 8 bytes of time, 1 of length and the title. One that reaches past the box
        // ends the list without an error, and the earlier chapters stay.
        left -= n + 9;
        if (left < 0)
            return 0;
        char title[256];
        const int got = nxio_read(pb, reinterpret_cast<uint8_t *>(title), n);
        if (got < 0)
            return got;
        // The length is a single byte, so at most 255 bytes were read and the null fits in the
        // 256. A short read gives a shorter title.
        title[got] = 0;
        kr_new_chapter(c->fc, i, NXRational{1, 10000000}, start, NX_NOPTS_VALUE, title);
        if (left < 9)
            break;
    }
    return 0;
}

// Keeps the track numbers this box refers to. They are matched with streams later, in
// kr_mov_read_chapter_tracks, because the tracks they name may not have been read yet.
int kr_mov_read_chap(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    const int64_t count = atom.size / 4;
    // A further box replaces the list of an earlier one. The count is reset with it, so an early
    // return cannot leave a count for a freed array.
    nx_freep(&c->chapter_tracks);
    c->nb_chapter_tracks = 0;
    if (count <= 0)
        return 0;
    c->chapter_tracks = static_cast<int *>(nx_malloc_array(count, sizeof(*c->chapter_tracks)));
    if (!c->chapter_tracks)
        return NXERROR(ENOMEM);
    unsigned n = 0;
    while (n < count) {
        const uint32_t id = nxio_rb32(pb);
        if (nxio_feof(pb))
            break;
        c->chapter_tracks[n++] = static_cast<int>(id);
    }
    // Counts the numbers really read, so a box cut short leaves no unset entries in use.
    c->nb_chapter_tracks = n;
    return 0;
}

namespace {

// The title of one text sample: a 16-bit length, then UTF-16 with a byte
// order mark or 8-bit text. Null when out of memory.
char *read_chapter_title(NXIOContext *pb, int len)
{
    // Enough for UTF-16 turned into UTF-8, where 2 bytes become at most 3: a length of 12 with its
    // mark holds 5 units, at most 15 bytes, in a buffer of 25.
    const int title_size = 2 * len + 1;
    auto *title = static_cast<char *>(nx_mallocz(static_cast<size_t>(title_size)));
    // An empty title returns an empty string, which the caller can tell from the null of a failed
    // allocation.
    if (!title || !len)
        return title;
    const unsigned ch = nxio_rb16(pb);
    // The length counts the byte-order mark, so the text is two bytes shorter.
    if (ch == 0xFEFF) {
        nxio_get_str16be(pb, len - 2, title, title_size);
    } else if (ch == 0xFFFE) {
        nxio_get_str16le(pb, len - 2, title, title_size);
    } else {
        // No byte-order mark, so the two bytes read to look for one are the first two characters
        // and are put back.
        title[0] = static_cast<char>(ch >> 8);
        title[1] = static_cast<char>(ch & 0xFF);
        // With a length of 1 the second byte lies past the title, and this null removes it. From 3
        // on, the rest is read with room for len - 2 characters and a null.
        if (len < 3)
            title[len] = 0;
        else
            nxio_get_str(pb, INT_MAX, title + 2, len - 1);
    }
    return title;
}

// Takes the stream out of normal playback and turns each of its samples into a chapter. The mark
// set here is what kr_mov_drop_chapter_streams later removes the stream by.
void read_text_chapters(NXFormatContext *s, NXStream *st, KRMovTrack *sc)
{
    const KRStreamInternal *sti = kr_sti(st);
    st->codecpar->codec_type = NXMEDIA_TYPE_DATA;
    st->codecpar->codec_id = NX_CODEC_ID_BIN_DATA;
    st->discard = NX_DISCARD_ALL;
    sc->read_as_chapters = 1;
    for (int i = 0; i < sti->nb_index_entries; i++) {
        const KRIndexEntry *sample = &sti->index_entries[i];
        // A chapter runs to the start of the next one, and the last to the end of the stream.
        int64_t end = i + 1 < sti->nb_index_entries ? sti->index_entries[i + 1].timestamp
                                                    : st->duration;
        // With a duration of 8000, a last chapter that starts at 9000 is given no end rather than
        // one before its start.
        if (end < sample->timestamp) {
            nx_log(s, NX_LOG_WARNING, "ignoring stream duration which is shorter than chapters\n");
            end = NX_NOPTS_VALUE;
        }
        if (nxio_seek(sc->io, sample->pos, SEEK_SET) != sample->pos) {
            nx_log(s, NX_LOG_ERROR, "Chapter %d not found in file\n", i);
            return;
        }
        const int len = static_cast<int>(nxio_rb16(sc->io));
        // The sample begins with its 2-byte length, so one of 12 bytes holds a title of up to 10.
        // A longer claim skips this chapter, and the next ones are still read.
        if (len > static_cast<int>(sample->size) - 2)
            continue;
        char *title = read_chapter_title(sc->io, len);
        if (!title)
            return;
        kr_new_chapter(s, i, st->time_base, sample->timestamp, end, title);
        nx_free(title);
    }
}

// Whether the first `count` samples of the track lie in the bytes an input
// read forward only still has or can hold from `here` on.
bool samples_within(const KRStreamInternal *sti, int count, int64_t here, int64_t cap)
{
    for (int i = 0; i < std::min(count, sti->nb_index_entries); i++) {
        const KRIndexEntry *e = &sti->index_entries[i];
        // Compares by subtraction so that a large position plus a size cannot overflow. With here
        // at 1000 and cap at 5000, a sample of 600 bytes at 5500 fails, as 4500 is more than 4400.
        if (e->pos < here || e->pos - here > cap - e->size)
            return false;
    }
    return true;
}

} // namespace

// Runs once the sample indexes are built, since it finds the titles through them, and before
// kr_mov_drop_chapter_streams, which acts on the marks left here.
void kr_mov_read_chapter_tracks(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    // Through a pipe the titles lie ahead, in the media data after the
    // index: they are read with the bytes up to them held, and the reading
    // comes back to where the media starts, as from a file.
    NXIOContext *pb = s->pb;
    const bool seekable = pb && (pb->seekable & NXIO_SEEKABLE_NORMAL);
    const bool ahead = pb && !seekable && !kr_mov_followed(mov);
    // A followed input that cannot seek reads its titles nowhere.
    if (!seekable && !ahead)
        return;
    const int64_t here = ahead ? nxio_tell(pb) : 0;
    const int64_t cap = kr_format_seek_hold(s);
    // The hold must be in place before the first title is read, or the bytes passed on the way
    // could not be returned to. If it is refused, no chapters are read.
    if (ahead && krio_hold(pb, here, cap) < 0)
        return;
    // Failures inside this loop move on to the next track instead of returning, so the release of
    // the hold after it is always reached.
    for (unsigned j = 0; j < mov->nb_chapter_tracks; j++) {
        NXStream *st = nullptr;
        for (unsigned i = 0; i < s->nb_streams && !st; i++) {
            const KRMovTrack *t = kr_mov_track(s->streams[i]);
            if (t && t->id == mov->chapter_tracks[j])
                st = s->streams[i];
        }
        if (!st) {
            nx_log(s, NX_LOG_ERROR, "Referenced QT chapter track not found\n");
            continue;
        }
        KRMovTrack *sc = kr_mov_track(st);
        // A track whose samples lie in a file that was not opened has
        // nothing to read.
        if (!sc->io)
            continue;
        // Saved for each track, because its samples may be in another file with a position of its
        // own.
        const int64_t cur_pos = nxio_tell(sc->io);
        const KRStreamInternal *sti = kr_sti(st);
        // A video chapter track gives its first frame alone, as its picture,
        // and stays a stream; the samples of any other are the titles.
        const bool video = st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO;
        const int needed = video ? 1 : sti->nb_index_entries;
        // A track that reads from another context is turned down as well, since the hold covers
        // the main input alone.
        if (ahead && (sc->io != pb || !samples_within(sti, needed, here, cap))) {
            nx_log(s, NX_LOG_WARNING,
                   "The chapter track (track %d) lies farther into the media than the %.3g MiB "
                   "an input that cannot seek holds (-seek_hold): %s; read the file from disk.\n",
                   sc->id, cap / 1048576.0,
                   video ? "its first frame is not given as its picture"
                         : "its chapters are not read");
            // Still the file's chapters, not a stream, as from disk.
            if (!video)
                sc->read_as_chapters = 1;
            continue;
        }
        if (video) {
            st->disposition |= NX_DISPOSITION_ATTACHED_PIC | NX_DISPOSITION_TIMED_THUMBNAILS;
            // A picture the stream already has is kept, and a track without samples is left
            // without one.
            if (!st->attached_pic.data && sti->nb_index_entries) {
                const KRIndexEntry *sample = &sti->index_entries[0];
                if (nxio_seek(sc->io, sample->pos, SEEK_SET) != sample->pos)
                    nx_log(s, NX_LOG_ERROR, "Failed to retrieve first frame\n");
                else
                    kr_add_attached_pic(s, st, sc->io, nullptr, static_cast<int>(sample->size));
            }
        } else {
            read_text_chapters(s, st, sc);
        }
        nxio_seek(sc->io, cur_pos, SEEK_SET);
    }
    if (ahead)
        krio_release_hold(pb);
}

// Removes the streams whose samples became chapters, or would have been chapters had they been
// within reach. Video chapter tracks are not marked and stay.
void kr_mov_drop_chapter_streams(NXFormatContext *s)
{
    // Runs from the last stream to the first, so that a removal does not shift the ones still to
    // be visited. The test before the decrement also ends the loop at once when there are no
    // streams.
    for (unsigned i = s->nb_streams; i-- > 0;) {
        const KRMovTrack *sc = kr_mov_track(s->streams[i]);
        if (sc && sc->read_as_chapters)
            kr_mov_remove_stream(s, i);
    }
}
