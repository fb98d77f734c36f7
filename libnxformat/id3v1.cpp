// ID3v1 tags and the genre names that ID3v2 frames refer to by number.
#include <cstdio>
#include <cstring>

#include "libnxformat/id3v1.h"
#include "libnxutil/dict.h"

// Reads the fixed-layout ID3v1 tag from the last KR_ID3V1_TAG_SIZE bytes of a seekable input and
// copies its fields into the format context's metadata. The reader fetches the block, the parser
// checks the "TAG" marker and slices the block by offset, and a helper cleans each text field. The
// genre byte is a direct index into this table, so the order of entries is part of the format: 0
// gives "Blues" and 17 gives "Rock".
const char *const kr_id3v1_genre_str[KR_ID3V1_GENRE_MAX + 1] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock",
    "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack",
    "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance",
    "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap",
    "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychedelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro",
    "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing",
    "Fast Fusion", "Bebop", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde",
    "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson",
    "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove",
    "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
    "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella", "Euro-House",
    "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore Techno", "Terror", "Indie",
    "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue",
    "Salsa", "Thrash Metal", "Anime", "Jpop", "Synthpop", "Abstract", "Art Rock", "Baroque",
    "Bhangra", "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic",
    "Electro", "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient",
    "Industro-Goth", "Jam Band", "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic",
    "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock",
    "World Music", "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle",
    "Podcast", "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient",
};

namespace {

// Stores a fixed-width field up to its first zero byte, without trailing
// spaces, when anything remains.
void get_string(NXFormatContext *s, const char *key, const uint8_t *buf, int buf_size)
{
    // Room for the widest field, 30 bytes, plus the terminator; a full field has no zero byte of
    // its own.
    char str[31];
    int len = 0;
    while (len < buf_size && len < static_cast<int>(sizeof(str)) - 1 && buf[len])
        len++;
    memcpy(str, buf, static_cast<size_t>(len));
    // Trimming runs after the zero-byte cut, so "Abc" padded with three spaces shrinks from length
    // 6 to 3, and a field of spaces alone ends up empty and adds no key.
    while (len > 0 && str[len - 1] == ' ')
        len--;
    str[len] = '\0';
    if (*str)
        nx_dict_set(&s->metadata, key, str, 0);
}

// Returns -1 without touching the metadata when the marker is absent, otherwise 0. buf must hold
// the whole tag, since offsets up to 127 are read.
int parse_tag(NXFormatContext *s, const uint8_t *buf)
{
    if (!(buf[0] == 'T' && buf[1] == 'A' && buf[2] == 'G'))
        return -1;
    get_string(s, "title", buf + 3, 30);
    get_string(s, "artist", buf + 33, 30);
    get_string(s, "album", buf + 63, 30);
    get_string(s, "date", buf + 93, 4);
    get_string(s, "comment", buf + 97, 30);
    // A zero at comment index 28 (97 + 28 = 125) means the next byte is a track number. The
    // comment copy above stops at that zero, so the number never leaks into the text.
    if (buf[125] == 0 && buf[126] != 0)
        nx_dict_set_int(&s->metadata, "track", buf[126], 0);
    const unsigned genre = buf[127];
    // The bound is inclusive because the table has KR_ID3V1_GENRE_MAX + 1 slots; larger values
    // store no genre.
    if (genre <= KR_ID3V1_GENRE_MAX)
        nx_dict_set(&s->metadata, "genre", kr_id3v1_genre_str[genre], 0);
    return 0;
}

} // namespace

void kr_id3v1_read(NXFormatContext *s)
{
    uint8_t buf[KR_ID3V1_TAG_SIZE];
    if (!s->pb || !(s->pb->seekable & NXIO_SEEKABLE_NORMAL))
        return;
    const int64_t filesize = nxio_size(s->pb);
    // Also catches a negative error result, so the seek offset below is always positive.
    if (filesize <= KR_ID3V1_TAG_SIZE)
        return;
    const int64_t position = nxio_tell(s->pb);
    nxio_seek(s->pb, filesize - KR_ID3V1_TAG_SIZE, SEEK_SET);
    const int ret = nxio_read(s->pb, buf, KR_ID3V1_TAG_SIZE);
    if (ret == KR_ID3V1_TAG_SIZE)
        parse_tag(s, buf);
    // Put the stream back where the caller had it, even after a short read or when no tag was
    // found.
    nxio_seek(s->pb, position, SEEK_SET);
}
