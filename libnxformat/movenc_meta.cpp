// MP4 / QuickTime muxer: the movie user data (item lists, QuickTime text
// items, location, chapter list) and the chapter text track.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/defs.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/mux.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// Packed ISO 639-2 code for "und", five bits a letter counted from a = 1: 21 << 10 | 14 << 5 | 4 =
// 0x55C4.
constexpr int lang_und = 0x55C4;

// Item names; "\xA9" is the copyright sign byte of the iTunes item names.
struct TextItem {
    // Exactly four bytes are written from name. In the tables some names are split after "\xA9"
    // because a hex escape swallows following hex digits: "\xA9" "ART" needs the break, while in
    // "\xA9nam" the n already ends the escape.
    const char *name;
    // Key looked up in the metadata dictionary, not a string that reaches the file.
    const char *key;
};

// Split from the second table because the encoding tool item, which has a fallback value, is
// written between the two. Table order is file order.
constexpr TextItem itunes_text_items[] = {
    {"\xA9nam", "title"},       {"\xA9" "ART", "artist"},   {"aART", "album_artist"},
    {"\xA9wrt", "composer"},    {"\xA9" "alb", "album"},    {"\xA9" "day", "date"},
};

constexpr TextItem itunes_text_items_after_tool[] = {
    {"\xA9" "cmt", "comment"},  {"\xA9gen", "genre"},       {"cprt", "copyright"},
    {"\xA9grp", "grouping"},    {"\xA9lyr", "lyrics"},      {"desc", "description"},
    {"ldes", "synopsis"},       {"tvsh", "show"},           {"tven", "episode_id"},
    {"tvnn", "network"},        {"keyw", "keywords"},
};

// The comment key feeds two items here, so one comment is written under both names.
constexpr TextItem quicktime_text_items[] = {
    {"\xA9" "ART", "artist"},  {"\xA9nam", "title"},      {"\xA9" "aut", "author"},
    {"\xA9" "alb", "album"},   {"\xA9" "day", "date"},    {"\xA9swr", "encoder"},
    {"\xA9" "des", "comment"}, {"\xA9" "cmt", "comment"}, {"\xA9gen", "genre"},
    {"\xA9" "cpy", "copyright"}, {"\xA9mak", "make"},     {"\xA9mod", "model"},
    {"\xA9xyz", "location"},   {"\xA9key", "keywords"},
};

// Copies four bytes as they are, without the terminator; name must hold at least four.
void put_raw_tag(NXIOContext *pb, const char *name)
{
    nxio_write(pb, reinterpret_cast<const uint8_t *>(name), 4);
}

// One text item of the metadata key when present and not empty; its size.
int write_text_metadata(NXFormatContext *s, NXIOContext *pb, const char *name, const char *key,
                        int long_style)
{
    int lang = 0;
    const NXDictionaryEntry *t = kr_mov_find_lang_metadata(s, key, &lang);
    // An empty value counts as absent, so the 0 returned here also tells write_mdir that it may
    // supply its own encoding tool.
    if (!t || !t->value[0])
        return 0;
    return kr_mov_write_string_tag(pb, name, t->value, lang, long_style);
}

void write_meta_hdlr(NXIOContext *pb, const char *type)
{
    // Fixed size: eight 32-bit fields, this one included, plus the closing zero byte, 8 * 4 + 1 =
    // 33. A field added or removed below must change it.
    nxio_wb32(pb, 33);
    kr_mov_put_tag(pb, "hdlr");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    kr_mov_put_tag(pb, type);
    if (!strcmp(type, "mdir"))
        kr_mov_put_tag(pb, "appl");
    else
        nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    nxio_w8(pb, 0);
}

// Writes the whole dictionary as two parallel boxes: keys lists the names, ilst the values, and a
// value refers to its name by position. Both loops must therefore visit the same entries in the
// same order; skipping an entry in just one would shift later values onto wrong names.
void write_mdta(NXIOContext *pb, NXFormatContext *s)
{
    write_meta_hdlr(pb, "mdta");
    const int64_t keys = kr_mov_open_box(pb, "keys");
    nxio_wb32(pb, 0);
    // Placeholder for the entry count, which is known only after the loop.
    nxio_wb32(pb, 0);
    uint32_t count = 0;
    const NXDictionaryEntry *t = nullptr;
    while ((t = nx_dict_iterate(s->metadata, t))) {
        const size_t len = strlen(t->key);
        nxio_wb32(pb, static_cast<uint32_t>(len + 8));
        kr_mov_put_tag(pb, "mdta");
        nxio_write(pb, reinterpret_cast<const uint8_t *>(t->key), static_cast<int>(len));
        count++;
    }
    const int64_t end = nxio_tell(pb);
    // The count sits 12 bytes into the box, after the 8-byte header and the 32-bit zero. The
    // position then returns to the end so that the size update and the ilst box continue from
    // there.
    nxio_seek(pb, keys + 12, SEEK_SET);
    nxio_wb32(pb, count);
    nxio_seek(pb, end, SEEK_SET);
    kr_mov_update_size(pb, keys);

    const int64_t ilst = kr_mov_open_box(pb, "ilst");
    // Key indices start at 1, so the first entry of keys is item 1.
    uint32_t index = 1;
    t = nullptr;
    while ((t = nx_dict_iterate(s->metadata, t))) {
        const size_t len = strlen(t->value);
        // The item holds its size and index (8 bytes) and a data atom with a 16-byte head. The
        // value "abc" gives 27 for the item and 19 for the atom.
        nxio_wb32(pb, static_cast<uint32_t>(len + 24));
        nxio_wb32(pb, index++);
        nxio_wb32(pb, static_cast<uint32_t>(len + 16));
        kr_mov_put_tag(pb, "data");
        nxio_wb32(pb, 1);
        nxio_wb32(pb, 0);
        nxio_write(pb, reinterpret_cast<const uint8_t *>(t->value), static_cast<int>(len));
    }
    kr_mov_update_size(pb, ilst);
}

// Shared by has_cover and write_covers, so both agree on which tracks count. The disposition is
// compared for equality: a stream that carries a further disposition flag is not taken as a cover.
// A cover type of zero also rules the track out.
bool is_written_cover(const KRMovMuxTrack *t)
{
    return t->st && t->st->disposition == NX_DISPOSITION_ATTACHED_PIC && t->cover_image &&
           t->cover_image->size > 0 && kr_mov_cover_type(t);
}

bool has_cover(const KRMovMuxContext *mov)
{
    for (int i = 0; i < mov->nb_stream_tracks; i++)
        if (is_written_cover(&mov->tracks[i]))
            return true;
    return false;
}

void write_covers(NXIOContext *pb, const KRMovMuxContext *mov)
{
    // Stays -1 until the first usable picture, so no empty covr box is written. Several pictures
    // become successive data atoms inside one covr box.
    int64_t pos = -1;
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        const KRMovMuxTrack *t = &mov->tracks[i];
        if (!is_written_cover(t))
            continue;
        if (pos < 0)
            pos = kr_mov_open_box(pb, "covr");
        nxio_wb32(pb, static_cast<uint32_t>(t->cover_image->size + 16));
        kr_mov_put_tag(pb, "data");
        nxio_wb32(pb, kr_mov_cover_type(t));
        nxio_wb32(pb, 0);
        nxio_write(pb, t->cover_image->data, t->cover_image->size);
    }
    if (pos >= 0)
        kr_mov_update_size(pb, pos);
}

void write_tmpo(NXIOContext *pb, const NXFormatContext *s)
{
    const NXDictionaryEntry *t = nx_dict_get(s->metadata, "tmpo", nullptr, 0);
    // strtol stops at the first character that is not part of the number, so "120.5" gives 120. A
    // missing, zero or non-numeric tempo writes no item.
    const long tempo = t ? strtol(t->value, nullptr, 10) : 0;
    if (!tempo)
        return;
    // The item is an 8-byte header plus an 18-byte data atom: 8 of header, 8 of type and locale
    // fields, 2 of tempo.
    nxio_wb32(pb, 26);
    kr_mov_put_tag(pb, "tmpo");
    nxio_wb32(pb, 18);
    kr_mov_put_tag(pb, "data");
    nxio_wb32(pb, 21);
    nxio_wb32(pb, 0);
    nxio_wb16(pb, static_cast<unsigned>(tempo) & 0xFFFF);
}

void write_mdir(NXIOContext *pb, const KRMovMuxContext *mov, NXFormatContext *s)
{
    write_meta_hdlr(pb, "mdir");
    const int64_t ilst = kr_mov_open_box(pb, "ilst");
    for (const TextItem &item : itunes_text_items)
        write_text_metadata(s, pb, item.name, item.key, 1);
    // A non-empty encoding_tool entry wins. Otherwise the library's own identification is written,
    // except in bitexact mode, where output must not depend on the library build.
    if (!write_text_metadata(s, pb, "\xA9too", "encoding_tool", 1) &&
        !(s->flags & NXFMT_FLAG_BITEXACT))
        kr_mov_write_string_tag(pb, "\xA9too", KR_LIBNXFORMAT_IDENT, 0, 1);
    for (const TextItem &item : itunes_text_items_after_tool)
        write_text_metadata(s, pb, item.name, item.key, 1);
    kr_mov_write_int_metadata(s, pb, "tves", "episode_sort", 4);
    kr_mov_write_int_metadata(s, pb, "tvsn", "season_number", 4);
    kr_mov_write_int8_metadata(s, pb, "stik", "media_type");
    kr_mov_write_int8_metadata(s, pb, "hdvd", "hd_video");
    kr_mov_write_int8_metadata(s, pb, "pgap", "gapless_playback");
    kr_mov_write_int8_metadata(s, pb, "cpil", "compilation");
    write_covers(pb, mov);
    kr_mov_write_trkn(pb, s->metadata, 0);
    kr_mov_write_trkn(pb, s->metadata, 1);
    write_tmpo(pb, s);
    kr_mov_update_size(pb, ilst);
}

// QuickTime's own user-data items have no picture: a cover goes in an
// item list of its own, as in MP4, which readers of either look for.
void write_cover_item_list(NXIOContext *pb, const KRMovMuxContext *mov)
{
    // Checked before anything is opened, since the meta box, its handler and an empty ilst would
    // otherwise be written even with no picture.
    if (!has_cover(mov))
        return;
    const int64_t meta = kr_mov_open_box(pb, "meta");
    nxio_wb32(pb, 0);
    write_meta_hdlr(pb, "mdir");
    const int64_t ilst = kr_mov_open_box(pb, "ilst");
    write_covers(pb, mov);
    kr_mov_update_size(pb, ilst);
    kr_mov_update_size(pb, meta);
}

void write_quicktime_items(NXIOContext *pb, NXFormatContext *s)
{
    for (const TextItem &item : quicktime_text_items)
        write_text_metadata(s, pb, item.name, item.key, 0);
    // The XMP packet gets a plain box, an 8-byte header and the bytes, without the length and
    // language fields of the text items.
    const NXDictionaryEntry *xmp = nx_dict_get(s->metadata, "xmp", nullptr, 0);
    if (xmp && xmp->value[0]) {
        const size_t len = strlen(xmp->value);
        nxio_wb32(pb, static_cast<uint32_t>(len + 8));
        kr_mov_put_tag(pb, "XMP_");
        nxio_write(pb, reinterpret_cast<const uint8_t *>(xmp->value), static_cast<int>(len));
    }
}

void write_chpl(NXIOContext *pb, const NXFormatContext *s)
{
    const int64_t pos = kr_mov_open_box(pb, "chpl");
    nxio_wb32(pb, 0x01000000);
    nxio_wb32(pb, 0);
    // The count is stored in one byte, so chapters after the 255th are left out of this list.
    const unsigned count = s->nb_chapters < 255 ? s->nb_chapters : 255;
    nxio_w8(pb, static_cast<int>(count));
    for (unsigned i = 0; i < count; i++) {
        const NXChapter *c = s->chapters[i];
        // Start times are in units of 100 ns: a chapter starting at 1.5 s is stored as 15000000.
        nxio_wb64(pb, static_cast<uint64_t>(nx_rescale_q(c->start, c->time_base,
                                                         NXRational{1, 10000000})));
        const NXDictionaryEntry *t = nx_dict_get(c->metadata, "title", nullptr, 0);
        if (t) {
            size_t len = strlen(t->value);
            // The title length is also a single byte; longer titles are cut to 255 bytes. A
            // chapter without a title keeps its entry with length 0, so the entries still match
            // the count.
            if (len > 255)
                len = 255;
            nxio_w8(pb, static_cast<int>(len));
            nxio_write(pb, reinterpret_cast<const uint8_t *>(t->value), static_cast<int>(len));
        } else {
            nxio_w8(pb, 0);
        }
    }
    kr_mov_update_size(pb, pos);
}

// Timed-text sample description of the chapter track.
constexpr uint8_t chapter_text_description[43] = {
    0, 0, 0, 1,                 // display flags
    0, 0,                       // justification
    0, 0, 0, 0,                 // background colour
    0, 0, 0, 0, 0, 0, 0, 0,     // text box
    0, 0, 0, 0,                 // style start, end
    0, 1,                       // font id
    0, 0,                       // face, size
    0, 0, 0, 0,                 // colour
    0, 0, 0, 13, 'f', 't', 'a', 'b', 0, 1, 0, 1, 0, // font table: one font, no name
};
// The fields add up as 4 + 2 + 4 + 8 + 4 + 2 + 2 + 4 + 13 = 43, where the last 13 is the font
// table, whose own size field says 13.
static_assert(sizeof(chapter_text_description) == 43);

} // namespace

// Returns the number of bytes written, header included. The long style nests the value in a data
// atom and ignores lang; the short style puts a 16-bit length and a language code before the text.
// For "Hello" that is 29 bytes long style and 17 short style.
int kr_mov_write_string_tag(NXIOContext *pb, const char *name, const char *value, int lang,
                            int long_style)
{
    const size_t len = strlen(value);
    if (long_style) {
        const uint32_t size = static_cast<uint32_t>(len + 24);
        nxio_wb32(pb, size);
        put_raw_tag(pb, name);
        nxio_wb32(pb, static_cast<uint32_t>(len + 16));
        kr_mov_put_tag(pb, "data");
        nxio_wb32(pb, 1);
        nxio_wb32(pb, 0);
        nxio_write(pb, reinterpret_cast<const uint8_t *>(value), static_cast<int>(len));
        return static_cast<int>(size);
    }
    const uint32_t size = static_cast<uint32_t>(len + 12);
    nxio_wb32(pb, size);
    put_raw_tag(pb, name);
    nxio_wb16(pb, static_cast<unsigned>(len) & 0xFFFF);
    // A language of 0 means none was found, and is stored as undetermined.
    nxio_wb16(pb, static_cast<unsigned>(lang ? lang : lang_und));
    nxio_write(pb, reinterpret_cast<const uint8_t *>(value), static_cast<int>(len));
    return static_cast<int>(size);
}

// Returns the item size, 25 or 28 bytes, or 0 when the key is absent or len is neither 1 nor 4.
// Unlike the tempo and track items, a present key whose value is 0 is still written.
int kr_mov_write_int_metadata(NXFormatContext *s, NXIOContext *pb, const char *name,
                              const char *key, int len)
{
    const NXDictionaryEntry *t = nx_dict_get(s->metadata, key, nullptr, 0);
    if (!t || (len != 1 && len != 4))
        return 0;
    const int value = static_cast<int>(strtol(t->value, nullptr, 10) & 0xFF);
    nxio_wb32(pb, static_cast<uint32_t>(24 + len));
    put_raw_tag(pb, name);
    nxio_wb32(pb, static_cast<uint32_t>(16 + len));
    kr_mov_put_tag(pb, "data");
    nxio_wb32(pb, 21);
    nxio_wb32(pb, 0);
    if (len == 1)
        nxio_w8(pb, value);
    else
        nxio_wb32(pb, static_cast<uint32_t>(value));
    return 24 + len;
}

// Takes "number" or "number/total": "3/12" stores 3 and 12, while "3" stores 3 with a total of 0.
// A missing or zero number writes nothing and returns 0, even if a total is given.
int kr_mov_write_trkn(NXIOContext *pb, const NXDictionary *metadata, int disc)
{
    const NXDictionaryEntry *t = nx_dict_get(metadata, disc ? "disc" : "track", nullptr, 0);
    const long number = t ? strtol(t->value, nullptr, 10) : 0;
    if (!number)
        return 0;
    const char *slash = strchr(t->value, '/');
    const long total = slash ? strtol(slash + 1, nullptr, 10) : 0;
    // An 8-byte item header and a 24-byte data atom, which has 16 bytes of head and four 16-bit
    // values with number and total in the middle.
    nxio_wb32(pb, 32);
    kr_mov_put_tag(pb, disc ? "disk" : "trkn");
    nxio_wb32(pb, 24);
    kr_mov_put_tag(pb, "data");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    nxio_wb16(pb, 0);
    nxio_wb16(pb, static_cast<unsigned>(number) & 0xFFFF);
    nxio_wb16(pb, static_cast<unsigned>(total) & 0xFFFF);
    nxio_wb16(pb, 0);
    return 32;
}

// Parses a location string such as "+48.5+002.25+35/Paris": each strtod stops at the sign that
// starts the next number, and the rest after a slash is the place name. Latitude and longitude are
// required. All parsing comes before the box is opened, so a malformed string leaves no partial
// output.
int kr_mov_write_loci(NXFormatContext *s, NXIOContext *pb)
{
    int lang = 0;
    const NXDictionaryEntry *t = kr_mov_find_lang_metadata(s, "location", &lang);
    if (!t)
        return 0;
    const char *p = t->value;
    char *end = nullptr;
    const double latitude = strtod(p, &end);
    if (end == p) {
        nx_log(s, NX_LOG_WARNING, "malformed location metadata\n");
        return 0;
    }
    p = end;
    const double longitude = strtod(p, &end);
    if (end == p) {
        nx_log(s, NX_LOG_WARNING, "malformed location metadata\n");
        return 0;
    }
    p = end;
    // Altitude is optional: with no number here strtod returns 0 and leaves end at p, so the test
    // for the slash still looks at the right character.
    const double altitude = strtod(p, &end);
    p = end;
    const char *place = *p == '/' ? p + 1 : "";

    const int64_t pos = kr_mov_open_box(pb, "loci");
    nxio_wb32(pb, 0);
    nxio_wb16(pb, static_cast<unsigned>(lang));
    nxio_put_str(pb, place);
    nxio_w8(pb, 0); // role
    // Coordinates are 16.16 fixed point, so 48.5 becomes 48.5 * 65536 = 3178496. The box stores
    // longitude before latitude, the reverse of the order in the string.
    nxio_wb32(pb, static_cast<uint32_t>(static_cast<int32_t>(longitude * (1 << 16))));
    nxio_wb32(pb, static_cast<uint32_t>(static_cast<int32_t>(latitude * (1 << 16))));
    nxio_wb32(pb, static_cast<uint32_t>(static_cast<int32_t>(altitude * (1 << 16))));
    nxio_put_str(pb, "earth");
    nxio_w8(pb, 0); // notes
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Builds the contents in a memory buffer first, so that the udta box can be dropped altogether
// when nothing was produced.
void kr_mov_write_udta(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s)
{
    NXIOContext *dyn = nullptr;
    if (nxio_open_dyn_buf(&dyn) < 0)
        return;
    const bool mdta = mov->movflags & KR_MOV_FLAG_USE_MDTA;
    // The mdta flag selects the key/value form in any mode. Location goes into a loci box beside
    // meta on this branch; on the other it is one of the QuickTime text items.
    if (mov->mode == KR_MOV_MODE_MP4 || mdta) {
        const int64_t pos = kr_mov_open_box(dyn, "meta");
        nxio_wb32(dyn, 0);
        if (mdta)
            write_mdta(dyn, s);
        else
            write_mdir(dyn, mov, s);
        kr_mov_update_size(dyn, pos);
        kr_mov_write_loci(s, dyn);
    } else {
        write_quicktime_items(dyn, s);
        write_cover_item_list(dyn, mov);
    }
    // The chapter list does not depend on the branch above; it is written in either form unless
    // the flag turns it off.
    if (s->nb_chapters && !(mov->movflags & KR_MOV_FLAG_DISABLE_CHPL))
        write_chpl(dyn, s);

    kr_mov_write_dyn_box(pb, dyn, "udta");
}

// Consumes dyn: the buffer is closed and its memory freed here, so the caller must not use dyn
// again. With an empty or failed buffer no box is written, not even a header.
void kr_mov_write_dyn_box(NXIOContext *pb, NXIOContext *dyn, const char *type)
{
    uint8_t *buf = nullptr;
    const int size = nxio_close_dyn_buf(dyn, &buf);
    if (size > 0) {
        nxio_wb32(pb, static_cast<uint32_t>(size + 8));
        kr_mov_put_tag(pb, type);
        nxio_write(pb, buf, size);
    }
    nx_free(buf);
}

// Sets up tracks[tracknum] as a text track and feeds it one sample per titled chapter. The track
// slot and the scratch packet must already exist. On an allocation failure it returns at once, and
// what was allocated so far stays attached to the track.
int kr_mov_create_chapter_track(NXFormatContext *s, int tracknum)
{
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);
    KRMovMuxTrack *track = &mov->tracks[tracknum];
    NXPacket *pkt = mov->scratch_packet;
    const NXRational tb = {1, mov->movie_timescale};

    track->mode = mov->mode;
    track->tag = KR_MOV_TAG('t', 'e', 'x', 't');
    // The same scale as tb, so the rescaled chapter times below are already in track units.
    track->timescale = static_cast<uint32_t>(mov->movie_timescale);
    track->par = nx_codec_params_create();
    if (!track->par)
        return NXERROR(ENOMEM);
    track->par->codec_type = NXMEDIA_TYPE_SUBTITLE;
    const size_t desc_size = sizeof(chapter_text_description);
    // The description is stored twice, in the codec parameters and in the track's own table. These
    // are separate allocations, so each can be freed without touching the other. The zeroed
    // padding is not counted in the recorded size.
    track->par->extradata =
        static_cast<uint8_t *>(nx_mallocz(desc_size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!track->par->extradata)
        return NXERROR(ENOMEM);
    memcpy(track->par->extradata, chapter_text_description, desc_size);
    track->par->extradata_size = static_cast<int>(desc_size);

    // The one-entry tables are allocated only when the track has no sample description yet. The
    // count is set after both allocations succeed, as it vouches for entry 0.
    if (!track->stsd_count) {
        track->extradata = static_cast<uint8_t **>(nx_calloc(1, sizeof(*track->extradata)));
        track->extradata_size =
            static_cast<int32_t *>(nx_calloc(1, sizeof(*track->extradata_size)));
        if (!track->extradata || !track->extradata_size)
            return NXERROR(ENOMEM);
        track->stsd_count = 1;
    }
    // Entry 0 may hold an earlier description when the tables already existed; it is released
    // before being replaced.
    nx_freep(&track->extradata[0]);
    track->extradata[0] =
        static_cast<uint8_t *>(nx_mallocz(desc_size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!track->extradata[0])
        return NXERROR(ENOMEM);
    memcpy(track->extradata[0], chapter_text_description, desc_size);
    track->extradata_size[0] = static_cast<int32_t>(desc_size);

    int ret = 0;
    for (unsigned i = 0; i < s->nb_chapters && ret >= 0; i++) {
        const NXChapter *c = s->chapters[i];
        const NXDictionaryEntry *t = nx_dict_get(c->metadata, "title", nullptr, 0);
        // A chapter without a title produces no sample, whereas the chpl list keeps an entry for
        // it.
        if (!t)
            continue;
        // Start and end are rescaled separately and then subtracted, so chapters that adjoin still
        // adjoin after rounding. With a timescale of 1000, a chapter from 1.5 s to 4 s gets pts
        // 1500 and duration 2500.
        const int64_t start = nx_rescale_q(c->start, c->time_base, tb);
        const int64_t end = nx_rescale_q(c->end, c->time_base, tb);
        // The sample's 16-bit length field counts at most 0xFFFF bytes.
        const size_t len = strnlen(t->value, 0xFFFF);
        nx_packet_clear(pkt);
        // Two length bytes, the title and the 12-byte encd atom: "Intro" needs 5 + 2 + 12 = 19
        // bytes.
        if (nx_packet_new_payload(pkt, static_cast<int>(len + 2 + 12)) < 0) {
            ret = NXERROR(ENOMEM);
            break;
        }
        uint8_t *p = pkt->data;
        // Big-endian length of the title alone; the encd atom that follows the text is not counted
        // in it.
        p[0] = static_cast<uint8_t>(len >> 8);
        p[1] = static_cast<uint8_t>(len);
        memcpy(p + 2, t->value, len);
        p += 2 + len;
        const uint8_t encd[12] = {0, 0, 0, 12, 'e', 'n', 'c', 'd', 0, 0, 1, 0};
        memcpy(p, encd, sizeof(encd));
        pkt->pts = pkt->dts = start;
        pkt->duration = end - start;
        // Each title stands on its own, so each sample is a key frame.
        pkt->flags = NX_PKT_FLAG_KEY;
        pkt->stream_index = tracknum;
        kr_mov_write_packet_internal(s, track, pkt);
    }
    // Reached after a failed payload allocation too, so the shared scratch packet is left empty
    // for its next user.
    nx_packet_clear(pkt);
    return ret;
}
