// Vorbis comment blocks: reading into metadata and chapters, and writing.
#include "libnxformat/vorbiscomment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Least significant byte first, whatever the host's byte order: 3 becomes 03 00 00 00. Lengths and
// counts in the block both take this form.
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((v >> (8 * i)) & 0xFF);
}

void put_string(Bytes &b, const std::string &s)
{
    put32(b, (uint32_t)s.size());
    b.insert(b.end(), s.begin(), s.end());
}

// A block announcing count comments (all of them by default).
Bytes block(const std::vector<std::string> &comments, int count = -1)
{
    Bytes b;
    put_string(b, "vendor");
    // A negative count stands for the true number. A larger one announces comments that do not
    // follow, which the truncation tests rely on.
    put32(b, count < 0 ? (uint32_t)comments.size() : (uint32_t)count);
    for (const std::string &c : comments)
        put_string(b, c);
    return b;
}

// Owns the context and the dictionary and frees both at the end of the scope, so an ASSERT that
// leaves a test early leaks neither. The dictionary starts null and is created through the pointer
// that read() hands over.
struct Format {
    NXFormatContext *s = nxformat_alloc_context();
    NXDictionary *m = nullptr;
    ~Format()
    {
        nx_dict_free(&m);
        nx_format_free_context(s);
    }
    int read(const Bytes &b) { return kr_vorbis_comment(s, &m, b.data(), (int)b.size(), 0); }
    std::string get(const char *key) const
    {
        const NXDictionaryEntry *e = nx_dict_get(m, key, nullptr, 0);
        // A missing key yields a printable marker, so a failed comparison shows it instead of
        // dereferencing null.
        return e ? e->value : "<none>";
    }
};

TEST(VorbisCommentRead, JoinsRepeatedKeysIgnoringCase)
{
    Format f;
    // The result counts accepted comments, not dictionary entries: three comments end up as two
    // entries here.
    EXPECT_EQ(f.read(block({"artist=A", "ARTIST=B", "TITLE=x=y"})), 3);
    EXPECT_EQ(nx_dict_count(f.m), 2);
    EXPECT_EQ(f.get("artist"), "A;B");
    EXPECT_EQ(f.get("TITLE"), "x=y"); // the key ends at the first '='
}

TEST(VorbisCommentRead, ConvertsNativeKeys)
{
    Format f;
    EXPECT_EQ(f.read(block({"TRACKNUMBER=3", "ALBUMARTIST=Z"})), 2);
    EXPECT_EQ(f.get("track"), "3");
    EXPECT_EQ(f.get("album_artist"), "Z");
}

TEST(VorbisCommentRead, SkipsCommentsWithoutKeyOrValue)
{
    Format f;
    // An empty value, an empty key and a missing '=' each drop just their own comment. The reading
    // goes on to ok=1, the one that is counted.
    EXPECT_EQ(f.read(block({"novalue=", "=nokey", "noequals", "ok=1"})), 1);
    EXPECT_EQ(nx_dict_count(f.m), 1);
    EXPECT_EQ(f.get("ok"), "1");
}

TEST(VorbisCommentRead, ChapterKeysMakeChapters)
{
    Format f;
    // Four comments go in and 2 comes back: the time and name of chapter 1 are consumed by the
    // chapter, and the two left in the metadata are counted.
    EXPECT_EQ(f.read(block({"CHAPTER001=00:01:02.500", "CHAPTER001NAME=Intro",
                            "CHAPTER002NAME=Orphan", "chapter003=1:02"})),
              2);
    ASSERT_EQ(f.s->nb_chapters, 1u);
    const NXChapter *c = f.s->chapters[0];
    EXPECT_EQ(c->id, 1);
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 1000);
    // 1 min 2.5 s is 62.5 s, or 62500 ticks of 1/1000 s.
    EXPECT_EQ(c->start, 62500);
    EXPECT_EQ(c->end, NX_NOPTS_VALUE);
    const NXDictionaryEntry *title = nx_dict_get(c->metadata, "title", nullptr, 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->value, "Intro");
    // A name without a chapter and an unreadable time stay metadata.
    EXPECT_EQ(f.get("CHAPTER002NAME"), "Orphan");
    EXPECT_EQ(f.get("chapter003"), "1:02");
}

TEST(VorbisCommentRead, ReportsMissingComments)
{
    Format f;
    LogCapture log;
    // Three are announced and two present, so 3 - 2 = 1 is reported as not found.
    EXPECT_EQ(f.read(block({"a=1", "b=2"}, 3)), 2);
    EXPECT_TRUE(log.contains("truncated comment header, 1 comments not found\n"));
}

TEST(VorbisCommentRead, LengthsAndCountsAreCheckedAgainstTheBlock)
{
    {
        // Vendor lengths that leave no room for the count.
        for (uint32_t len : {5u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
            // The block is 4 + 4 + 1 = 9 bytes. A vendor of 5 bytes would end exactly at its end
            // with no count left, and 0xFFFFFFFC + 4 wraps to 0 in 32 bits, which a check on the
            // sum would let through.
            Bytes b;
            put32(b, len);
            put32(b, 0);
            b.push_back('v');
            Format f;
            EXPECT_EQ(f.read(b), NXERROR_INVALIDDATA) << len;
        }
        Format f;
        // Two 32-bit fields need at least 8 bytes.
        EXPECT_EQ(f.read(Bytes(7, 0)), NXERROR_INVALIDDATA);
    }
    for (uint32_t len : {9u, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
        // A comment running past the end stops the reading; what came
        // before stays.
        Bytes b = block({"a=1"}, 1000000);
        // Three bytes follow this length, fewer than each length tried. The announced million
        // keeps the count from ending the loop first.
        put32(b, len);
        b.insert(b.end(), {'b', '=', '2'});
        Format f;
        LogCapture log;
        EXPECT_EQ(f.read(b), 1) << len;
        EXPECT_EQ(f.get("a"), "1");
        EXPECT_TRUE(log.contains("3 bytes of comment header remain\n"));
    }
}

TEST(VorbisCommentRead, DoesNotWriteIntoTheBlock)
{
    Bytes b = block({"a=1", "b=2"});
    const Bytes copy = b;
    Format f;
    EXPECT_EQ(f.read(b), 2);
    EXPECT_EQ(b, copy);
}

// A chapter outside of any format context. The zeroed allocation gives it a null dictionary to
// start from, and the metadata has to be freed before the struct that points to it.
struct Chapter {
    NXChapter *c;
    explicit Chapter(int64_t start, NXRational tb, const char *title)
    {
        c = static_cast<NXChapter *>(nx_mallocz(sizeof(NXChapter)));
        c->time_base = tb;
        c->start = start;
        if (title)
            nx_dict_set(&c->metadata, "title", title, 0);
    }
    ~Chapter()
    {
        nx_dict_free(&c->metadata);
        nx_free(c);
    }
};

Bytes write_block(const NXDictionary *m, NXChapter **chapters, unsigned nb)
{
    NXIOContext *pb = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&pb), 0);
    EXPECT_EQ(kr_vorbiscomment_write(pb, m, "korvid", chapters, nb), 0);
    uint8_t *data = nullptr;
    // Closing hands over the buffer, which has to be freed here once its bytes are copied.
    int size = nxio_close_dyn_buf(pb, &data);
    Bytes out(data, data + size);
    nx_free(data);
    return out;
}

TEST(VorbisCommentWrite, WritesEntriesAndChapters)
{
    NXDictionary *m = nullptr;
    nx_dict_set(&m, "artist", "A", 0);
    Chapter ch(62500, NXRational{1, 1000}, "Intro");
    NXChapter *chapters[] = {ch.c};

    Bytes out = write_block(m, chapters, 1);
    Bytes expected;
    put_string(expected, "korvid");
    // One entry plus two comments for the chapter, its time and its name.
    put32(expected, 3);
    put_string(expected, "artist=A");
    put_string(expected, "CHAPTER000=00:01:02.500");
    put_string(expected, "CHAPTER000NAME=Intro");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(kr_vorbiscomment_length(m, "korvid", chapters, 1), (int64_t)out.size());

    // Read back: the start survives.
    Format f;
    // Only the artist counts; the two chapter comments turn back into a chapter.
    EXPECT_EQ(f.read(out), 1);
    ASSERT_EQ(f.s->nb_chapters, 1u);
    EXPECT_EQ(f.s->chapters[0]->start, 62500);
    EXPECT_STREQ(nx_dict_get(f.s->chapters[0]->metadata, "title", nullptr, 0)->value, "Intro");
    nx_dict_free(&m);
}

TEST(VorbisCommentWrite, ChapterTimesRescaleFromTheirTimeBase)
{
    NXDictionary *m = nullptr;
    // 3725 s is 3600 + 2 * 60 + 5, and 45000 ticks of 1/90000 s add the half second.
    Chapter ch(90000LL * 3725 + 45000, NXRational{1, 90000}, nullptr); // 1:02:05.5
    NXChapter *chapters[] = {ch.c};
    Bytes out = write_block(m, chapters, 1);
    // Without a dictionary nothing but an empty list follows the vendor.
    Bytes expected;
    put_string(expected, "korvid");
    put32(expected, 0);
    EXPECT_EQ(out, expected);

    // A single entry is enough for the chapter to be written as well.
    nx_dict_set(&m, "k", "v", 0);
    out = write_block(m, chapters, 1);
    const std::string text(out.begin(), out.end());
    EXPECT_NE(text.find("CHAPTER000=01:02:05.500"), std::string::npos);
    nx_dict_free(&m);
}

} // namespace
