// ID3v2 and ID3v1 tag readers over tags built in memory.
#include "libnxformat/id3v2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libnxformat/id3v1.h"
#include "libnxformat/internal.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Splits a value into four 7-bit groups, highest first, leaving the top bit of each byte clear:
// 255 becomes 00 00 01 7F. Bits above the 28th are lost, so larger values cannot be written this
// way.
Bytes syncsafe(uint32_t v)
{
    return {static_cast<uint8_t>((v >> 21) & 0x7f), static_cast<uint8_t>((v >> 14) & 0x7f),
            static_cast<uint8_t>((v >> 7) & 0x7f), static_cast<uint8_t>(v & 0x7f)};
}

Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A version 3 or 4 frame with the given payload; version 4 sizes are
// syncsafe unless plain_size is set.
Bytes frame(const std::string &id, const Bytes &payload, int version = 3, int flags = 0,
            bool plain_size = false)
{
    // The frame header is ten bytes: the id copied as given (callers pass four characters), four
    // of size and two of flags. The size counts the payload alone.
    Bytes f(id.begin(), id.end());
    const Bytes size = version == 4 && !plain_size ? syncsafe(static_cast<uint32_t>(payload.size()))
                                                   : be32(static_cast<uint32_t>(payload.size()));
    f.insert(f.end(), size.begin(), size.end());
    // Flags go out high byte first, so a value such as 0x0002 lands in the second flag byte.
    f.push_back(static_cast<uint8_t>(flags >> 8));
    f.push_back(static_cast<uint8_t>(flags));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The encoding byte leads the characters and counts towards the frame size. An embedded NUL
// survives only if the caller builds the string with an explicit length, since a plain literal
// ends at its first NUL.
Bytes text(const std::string &s, uint8_t encoding = 0)
{
    Bytes b{encoding};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Joins the frames, zero padding and a ten-byte header. The tag size is syncsafe in both versions
// and covers frames and padding, not the header. Setting a flag changes only the flag byte: for
// 0x80 the caller must supply frame bytes that already hold the inserted zeros.
Bytes tag(const std::vector<Bytes> &frames, int version = 3, int flags = 0, int padding = 0)
{
    Bytes body;
    for (const Bytes &f : frames)
        body.insert(body.end(), f.begin(), f.end());
    body.resize(body.size() + static_cast<size_t>(padding), 0);
    Bytes t = {'I', 'D', '3', static_cast<uint8_t>(version), 0, static_cast<uint8_t>(flags)};
    const Bytes size = syncsafe(static_cast<uint32_t>(body.size()));
    t.insert(t.end(), size.begin(), size.end());
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

// Parses in its constructor and owns the results, so a log capture has to exist before the Reader
// does, and pointers taken from meta or extra are good only while the Reader lives.
struct Reader {
    MemFile file;
    NXDictionary *meta = nullptr;
    KRID3v2ExtraMeta *extra = nullptr;

    explicit Reader(Bytes bytes, bool want_extra = false) : file(std::move(bytes))
    {
        // Frames outside the dictionary are collected only when a list is passed; with want_extra
        // false the reader gets null instead of an empty list.
        kr_id3v2_read_dict(file.pb, &meta, KR_ID3V2_DEFAULT_MAGIC, want_extra ? &extra : nullptr);
    }
    ~Reader()
    {
        nx_dict_free(&meta);
        kr_id3v2_free_extra_meta(&extra);
    }
    std::string get(const char *key) const
    {
        // The marker string keeps a missing key apart from a key with an empty value.
        const NXDictionaryEntry *e = nx_dict_get(meta, key, nullptr, NX_DICT_MATCH_CASE);
        return e ? e->value : "<none>";
    }
};

} // namespace

TEST(Id3v2, HeaderMatchAndLength)
{
    // Size bytes 00 00 01 7F give 128 + 127 = 255. Flag 0x10 announces a footer, so the length
    // adds ten bytes for it as well as ten for the header.
    const uint8_t ok[10] = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0x01, 0x7f};
    EXPECT_EQ(kr_id3v2_match(ok, "ID3"), 1);
    EXPECT_EQ(kr_id3v2_tag_len(ok), 255 + 10 + 10);
    // A size byte with its top bit set cannot be syncsafe, so these ten bytes are no header even
    // though the magic fits.
    const uint8_t high_bit[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(kr_id3v2_match(high_bit, "ID3"), 0);
    const uint8_t bad_version[10] = {'I', 'D', '3', 0xff, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kr_id3v2_match(bad_version, "ID3"), 0);
    EXPECT_EQ(kr_id3v2_match(ok, "3DI"), 0);
}

TEST(Id3v2, TextFramesGenresAndDates)
{
    // The explicit length 29 carries the NUL between the TXXX key (21 characters) and its value (7
    // characters).
    Reader r(tag({frame("TIT2", text("Title")), frame("TCON", text("(17)")),
                  frame("TPE1", text("")), frame("TYER", text("2001")),
                  frame("TDAT", text("2512")), frame("TIME", text("1530")),
                  frame("TXXX", text(std::string("REPLAYGAIN_TRACK_GAIN\0-6.5 dB", 29)))},
                 3, 0, 20));
    EXPECT_EQ(r.get("title"), "Title");
    EXPECT_EQ(r.get("genre"), "Rock");
    // TYER gives the year, TDAT the day and month (2512 is 25 December) and TIME the hour and
    // minute. They merge into one date, and the three source keys must be gone afterwards.
    EXPECT_EQ(r.get("date"), "2001-12-25 15:30");
    EXPECT_EQ(r.get("TYER"), "<none>");
    EXPECT_EQ(r.get("TDAT"), "<none>");
    EXPECT_EQ(r.get("TIME"), "<none>");
    EXPECT_EQ(r.get("artist"), "<none>") << "empty values are dropped";
    EXPECT_EQ(r.get("REPLAYGAIN_TRACK_GAIN"), "-6.5 dB");
    // The 20 bytes of padding belong to the tag, so the read position must end behind them, not
    // behind the last frame.
    EXPECT_EQ(nxio_tell(r.file.pb), static_cast<int64_t>(r.file.data.size()));
}

TEST(Id3v2, GenreNumbersAndEncodings)
{
    // Encoding 1 takes its byte order from the mark, here FF FE for little-endian. The last four
    // bytes are the surrogate pair D83D DE00, which makes U+1F600 and four bytes of UTF-8.
    const Bytes utf16le = {1, 0xFF, 0xFE, 'H', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE};
    // Encoding 2 is big-endian UTF-16 and carries no mark.
    const Bytes utf16be = {2, 0, 'O', 0, 'K'};
    const Bytes zero_bom = {1, 0, 0, 'x', 0};
    // Encoding 0 is Latin-1, so E9 has to become the two UTF-8 bytes C3 A9.
    const Bytes latin1 = {0, 'c', 0xE9};
    Reader r(tag({frame("TCON", text("(255)")), frame("TALB", utf16le), frame("TCOM", utf16be),
                  frame("TCOP", zero_bom), frame("TENC", latin1), frame("TPE2", text("x", 9))}));
    EXPECT_EQ(r.get("genre"), "(255)") << "beyond the genre table";
    EXPECT_EQ(r.get("album"), "Hi\xF0\x9F\x98\x80");
    EXPECT_EQ(r.get("composer"), "OK");
    EXPECT_EQ(r.get("copyright"), "<none>") << "a zero mark reads an empty string";
    EXPECT_EQ(r.get("encoded_by"), "c\xC3\xA9");
    EXPECT_EQ(r.get("album_artist"), "<none>") << "unknown encoding";
}

TEST(Id3v2, ConsecutiveTagsKeepTheFirstTitle)
{
    Bytes both = tag({frame("TIT2", text("First"))});
    const Bytes second = tag({frame("TIT2", text("Second")), frame("TALB", text("Album"))});
    both.insert(both.end(), second.begin(), second.end());
    // A lone byte behind the tags cannot be another header. Looking for a third tag must not use
    // it up, since whatever follows the tags starts there.
    both.push_back(0x42);
    Reader r(both);
    // Both tags hold a TIT2 and the earlier one stays, while a key found only in the second tag is
    // still added.
    EXPECT_EQ(r.get("title"), "First");
    EXPECT_EQ(r.get("album"), "Album");
    EXPECT_EQ(nxio_r8(r.file.pb), 0x42) << "the reader ends after the last tag";
}

TEST(Id3v2, Unsynchronisation)
{
    // The whole tag is unsynchronised: FF 00 E0 reaches the handler as FF E0.
    const Bytes priv = {'o', 'w', 'n', 0, 0xFF, 0x00, 0xE0, 0x41};
    // The extra list is requested because the PRIV frame is looked up there, not in the
    // dictionary.
    Reader r(tag({frame("PRIV", priv), frame("TIT2", text("a\xff\x00z", 0))}, 3, 0x80), true);
    ASSERT_NE(r.extra, nullptr);
    EXPECT_STREQ(r.extra->tag, "PRIV");
    const KRID3v2ExtraMetaPRIV &p = r.extra->data.priv;
    // The owner string and its NUL take four of the eight stored bytes. Of the other four, the
    // zero after FF was inserted and goes, which leaves three.
    ASSERT_EQ(p.datasize, 3u);
    EXPECT_EQ(p.data[0], 0xFF);
    EXPECT_EQ(p.data[1], 0xE0);
    EXPECT_EQ(p.data[2], 0x41);

    NXDictionary *d = nullptr;
    ASSERT_EQ(kr_id3v2_parse_priv_dict(&d, r.extra), 0);
    // The key is a fixed prefix plus the owner string. Unprintable bytes are written as \xNN
    // escapes, while 0x41 is printable and stays the letter A.
    EXPECT_STREQ(nx_dict_get(d, "id3v2_priv.own", nullptr, 0)->value, "\\xff\\xe0A");
    nx_dict_free(&d);

    // Only this frame is unsynchronised (version 4 frame flag 0x02).
    Reader f(tag({frame("TIT2", {0, 'x', 0xFF, 0x00, 'y'}, 4, 0x0002)}, 4));
    // The inserted zero is removed before the text is decoded; the FF that remains is Latin-1 and
    // turns into C3 BF.
    EXPECT_EQ(f.get("title"), "x\xC3\xBFy");
}

TEST(Id3v2, Version4SizeReadings)
{
    // Size bytes 00 00 01 00: 128 as 7-bit groups, 256 as a plain number.
    Bytes payload(128, 'a');
    // Byte 0 of the payload is the text encoding, so the title itself is 127 characters long.
    payload[0] = 0;
    Bytes f7 = frame("TIT2", payload, 4);
    // With 300 bytes of padding, a frame of 256 bytes would also fit in the tag. The size limit
    // therefore cannot decide, and the reader has to look at what follows: after 128 bytes it
    // finds the id TALB.
    Reader syncsafe_wins(tag({f7, frame("TALB", text("B"), 4)}, 4, 0, 300));
    EXPECT_EQ(syncsafe_wins.get("album"), "B");

    // Written plainly, 256 gives the same four size bytes as the frame above, but now the next
    // frame starts only after 256 bytes.
    Bytes plain(256, 'b');
    plain[0] = 0;
    plain[128] = 0x80; // no frame id after 128 bytes
    Reader plain_wins(tag({frame("TIT2", plain, 4, 0, true), frame("TALB", text("C"), 4)}, 4, 0, 20));
    EXPECT_EQ(plain_wins.get("album"), "C");
    EXPECT_EQ(plain_wins.get("title").size(), 256u) << "255 bytes, one of them two in UTF-8";
}

TEST(Id3v2, CommentsLyricsSkippedAndDamagedFrames)
{
    LogCapture log;
    // Both COMM and USLT hold a three-letter language, a description ended by NUL, and then the
    // text. COMM has an empty description here and lands under the plain key; the USLT key is
    // built from description and language.
    Reader r(tag({frame("COMM", text(std::string("eng\0hello", 9))),
                  frame("USLT", text(std::string("engdesc\0la la", 13))),
                  frame("TIT3", text("x"), 3, 0x0008), frame("TIT1", {}),
                  frame("XXXX", {1, 2, 3})},
                 3, 0, 10));
    EXPECT_EQ(r.get("comment"), "hello");
    EXPECT_EQ(r.get("lyrics-desc-eng"), "la la");
    EXPECT_EQ(r.get("TIT3"), "<none>");
    EXPECT_TRUE(log.contains("Skipping compressed ID3v2 frame TIT3.\n"));

    LogCapture skipped;
    // The header declares four bytes of content. A tag of an unknown version is still skipped by
    // that size, so the next byte read is 0x77.
    Reader v5(Bytes{'I', 'D', '3', 5, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4, 0x77});
    EXPECT_TRUE(skipped.contains("ID3v2.5 tag skipped, cannot handle version\n"));
    EXPECT_EQ(nxio_r8(v5.file.pb), 0x77);
}

TEST(Id3v2, FrameSizesAreCheckedBeforeAllocation)
{
    // A frame claiming 200 MB inside a tag claiming as much, in a tiny
    // input: nothing of that size is allocated and the reader ends at the
    // tag's declared end.
    Bytes huge = {'I', 'D', '3', 3, 0, 0x80};
    const Bytes tsize = syncsafe(250 << 20);
    huge.insert(huge.end(), tsize.begin(), tsize.end());
    // The four size bytes 0C 80 00 00 are plain in version 3 and come to 200 << 20.
    const Bytes fhead = {'A', 'P', 'I', 'C', 0x0C, 0x80, 0x00, 0x00, 0, 0};
    huge.insert(huge.end(), fhead.begin(), fhead.end());
    huge.resize(200, 0x20);
    // The cap of 64 MB lies well below the claimed frame size, so one allocation of that size
    // could not succeed.
    nx_max_alloc(64 << 20);
    LogCapture log;
    Reader r(huge, true);
    // Raised again before the second half, so that the cap covers only the oversized input.
    nx_max_alloc(INT32_MAX);
    EXPECT_EQ(r.extra, nullptr);
    EXPECT_TRUE(log.contains("Failed to read tag data\n"));

    // A frame larger than what remains of its tag ends the frame loop.
    Reader over(tag({frame("TIT2", text("abc")), Bytes{'T', 'A', 'L', 'B', 0, 0, 1, 0, 0, 0, 0, 'x'}}));
    // TALB claims 256 bytes with one left. The frame is dropped, but the title read before it
    // stays.
    EXPECT_EQ(over.get("title"), "abc");
    EXPECT_EQ(over.get("album"), "<none>");
}

TEST(Id3v2, PicturesAndChapters)
{
    // An APIC payload is built in order: encoding, MIME type with NUL, one byte of picture type,
    // description with NUL, then the image data up to the end of the frame.
    Bytes apic = {0};
    const std::string mime = "image/jpeg";
    apic.insert(apic.end(), mime.begin(), mime.end());
    apic.push_back(0);
    apic.push_back(3);
    // The two trailing spaces must not reach the stream title, which is expected as "front".
    const std::string desc = "front  ";
    apic.insert(apic.end(), desc.begin(), desc.end());
    apic.push_back(0);
    const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2};
    apic.insert(apic.end(), png.begin(), png.end());

    Bytes chap = {'c', 'h', '1', 0};
    // After the element id come start and end time in milliseconds, then two byte offsets; all
    // ones marks an offset as not used.
    for (const Bytes &b : {be32(1000), be32(2000), be32(0xFFFFFFFF), be32(0xFFFFFFFF)})
        chap.insert(chap.end(), b.begin(), b.end());
    // A chapter nests complete frames, header included, and its title comes from such a TIT2.
    const Bytes sub = frame("TIT2", text("Intro"));
    chap.insert(chap.end(), sub.begin(), sub.end());

    Reader r(tag({frame("APIC", apic), frame("CHAP", chap)}), true);
    ASSERT_NE(r.extra, nullptr);

    NXFormatContext *s = nxformat_alloc_context();
    // Both parse calls walk the same list and take only their own kind of frame: one stream from
    // APIC, one chapter from CHAP. The Reader still frees the list at the end.
    ASSERT_EQ(kr_id3v2_parse_apic(s, r.extra), 0);
    ASSERT_EQ(s->nb_streams, 1u);
    NXStream *st = s->streams[0];
    EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_PNG) << "the signature wins over the MIME type";
    EXPECT_EQ(st->attached_pic.size, 10);
    EXPECT_TRUE(st->disposition & NX_DISPOSITION_ATTACHED_PIC);
    EXPECT_STREQ(nx_dict_get(st->metadata, "title", nullptr, 0)->value, "front");
    EXPECT_STREQ(nx_dict_get(st->metadata, "comment", nullptr, 0)->value, "Cover (front)");

    ASSERT_EQ(kr_id3v2_parse_chapters(s, r.extra), 0);
    ASSERT_EQ(s->nb_chapters, 1u);
    EXPECT_EQ(s->chapters[0]->start, 1000);
    EXPECT_EQ(s->chapters[0]->end, 2000);
    EXPECT_EQ(s->chapters[0]->time_base.den, 1000);
    EXPECT_STREQ(nx_dict_get(s->chapters[0]->metadata, "title", nullptr, 0)->value, "Intro");
    nx_format_free_context(s);
}

TEST(Id3v1, TrailingTag)
{
    // The tag is the last 128 bytes of the file. The 300 bytes in front make the reader seek to
    // offset 300 to find it.
    Bytes data(300, 0);
    Bytes tag1(128, 0);
    memcpy(tag1.data(), "TAG", 3);
    memcpy(tag1.data() + 3, "Song          ", 14);
    memcpy(tag1.data() + 33, "Band", 4);
    memcpy(tag1.data() + 93, "1999", 4);
    memcpy(tag1.data() + 97, "nice", 4);
    // Byte 125, the one before this, is zero. That marks the shorter comment of ID3v1.1, in which
    // byte 126 is the track number.
    tag1[126] = 7;
    tag1[127] = 17;
    data.insert(data.end(), tag1.begin(), tag1.end());

    NXFormatContext *s = nxformat_alloc_context();
    MemFile f(data);
    s->pb = f.pb;
    kr_id3v1_read(s);
    // Dereferences the entry unchecked, so it may be used only for keys that must exist; the
    // absent album is looked up directly below.
    auto get = [&](const char *k) { return std::string(nx_dict_get(s->metadata, k, nullptr, 0)->value); };
    EXPECT_EQ(get("title"), "Song");
    EXPECT_EQ(get("artist"), "Band");
    EXPECT_EQ(get("date"), "1999");
    EXPECT_EQ(get("comment"), "nice");
    EXPECT_EQ(get("track"), "7");
    EXPECT_EQ(get("genre"), "Rock");
    EXPECT_EQ(nx_dict_get(s->metadata, "album", nullptr, 0), nullptr);
    // The reader returns to where it started, so that demuxing can go on from the beginning.
    EXPECT_EQ(nxio_tell(f.pb), 0);
    // The I/O context came from the MemFile, so it is detached before the format context is freed.
    s->pb = nullptr;
    nx_format_free_context(s);
}
