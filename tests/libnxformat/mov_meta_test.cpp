// MOV/MP4 descriptive boxes: user-data text items, iTunes-style item lists,
// keyed metadata, custom items with the gapless delay, cover art, the
// location item, and chapter lists. Each case is a small movie built in
// memory with the boxes under test in its moov.
#include "libnxformat/mov.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace movbuild;

// ftyp, moov (mvhd, one audio track of one 4-byte sample, then `extra`)
// and the mdat.
Bytes movie(const Bytes &extra)
{
    const Bytes head = ftyp("isom");
    Table t;
    t.stts = {{1, 10}};
    t.stsc = {{1, 1, 1}};
    t.const_size = 4;
    t.count = 1;
    // The sample's file offset depends on the size of moov, which itself stores that offset. So
    // moov is built once with 0 to measure it and again with the real offset, which works as long
    // as the chunk value does not change the box size.
    auto make_moov = [&](uint32_t chunk) {
        t.chunks = {chunk};
        return box("moov", cat({mvhd(1000, 10), trak(1, "soun", 100, 10, t), extra}));
    };
    const size_t moov_size = make_moov(0).size();
    // The + 8 steps over the size and type of mdat, so the chunk offset lands on its four zero
    // bytes, the one sample.
    return cat({head, make_moov(static_cast<uint32_t>(head.size() + moov_size + 8)),
                box("mdat", Bytes(4, 0))});
}

Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// A QuickTime user-data text item: length, language code, text.
Bytes qt_text(const char *type, uint16_t lang, const std::string &text, int len = -1)
{
    Bytes p;
    // A negative `len` writes the true text size; another value is written as given, so a test can
    // make it disagree with the text.
    put16(p, len < 0 ? static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(len));
    put16(p, lang);
    return box(type, cat({p, bytes(text)}));
}

Bytes data_box(uint32_t type, const Bytes &value)
{
    Bytes p;
    put32(p, type);
    put32(p, 0);
    return box("data", cat({p, value}));
}

Bytes ilst(const Bytes &items)
{
    return box("udta", box("meta", cat({full(0, {}), hdlr("mdir"), box("ilst", items)})));
}

std::string meta(NXDictionary *m, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(m, key, nullptr, NX_DICT_MATCH_CASE);
    return e ? e->value : "<none>";
}

TEST(MovMetaRead, UserDataTextDecodesByLanguageCode)
{
    struct Case {
        uint16_t lang;
        std::string text, title, title_eng;
    };
    // The code packs three 5-bit letters with 'a' as 1: "eng" is 5, 14, 7, and 5 << 10 | 14 << 5 |
    // 7 is 0x15C7. Text goes under the plain key and, where the language is known, under a
    // suffixed key too.
    const Case cases[] = {
        {0x15C7, "Hello", "Hello", "Hello"},                  // packed "eng": UTF-8 as is
        {0, "Caf\x8E", "Caf\xC3\xA9", "Caf\xC3\xA9"},         // Macintosh English: Mac Roman
        {0x7FFF, "Caf\x8E", "Caf\xC3\xA9", "<none>"},         // unspecified: Mac Roman, no language
    };
    for (const Case &k : cases) {
        MovInput in(movie(box("udta", qt_text("\xA9nam", k.lang, k.text))));
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(meta(in.s->metadata, "title"), k.title) << k.lang;
        EXPECT_EQ(meta(in.s->metadata, "title-eng"), k.title_eng) << k.lang;
    }
}

TEST(MovMetaRead, OverlongTextLengthIsReadRaw)
{
    LogCapture log;
    // The literal is split after \xA9 because 'c' is a hex digit and would be read as part of the
    // escape.
    MovInput in(movie(box("udta", qt_text("\xA9" "cmt", 0x15C7, "abc", 200))));
    ASSERT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("UDTA parsing failed retrying raw\n"));
    // The length 200 (0x00C8) exceeds the three bytes of text, so the whole payload becomes the
    // value, length and language included. Its first byte is zero and ends the C string, so the
    // entry must exist but read as empty.
    EXPECT_EQ(meta(in.s->metadata, "comment"), std::string("\x00\xC8\x15\xC7" "abc", 7).c_str());
    EXPECT_EQ(meta(in.s->metadata, "comment-eng"), "<none>");
}

// The user data as a QuickTime-flavoured writer lays it out: a full-box meta
// with its handler and an item list, an XMP packet beside it, a 32-bit zero
// closing the list, or a box of a writer's own whose payload is no string.
// A plain item such as 'name' is bare text. None is damage; one whose
// own sizes run past its box still is.
TEST(MovMetaRead, UserDataAlarmOnlyForDamagedItems)
{
    const std::string xmp = "<?xpacket begin=\"\"?><x:xmpmeta/><?xpacket end=\"r\"?>";
    auto mdir_meta = [](const Bytes &items) {
        return box("meta", cat({full(0, {}), hdlr("mdir"), box("ilst", items)}));
    };
    const Bytes empty_meta = mdir_meta({});
    const Bytes encoder_meta = mdir_meta(box("\xA9too", data_box(1, bytes("x264"))));
    Bytes past_udta; // a title box and its text both longer than the udta holds
    // Written by hand so that the sizes can exceed the data: 30 is 8 bytes of header, 4 of length
    // and language and 18 of text, but only 15 bytes are there.
    put32(past_udta, 30);
    put_tag(past_udta, "\xA9nam");
    put16(past_udta, 18);
    put16(past_udta, 0x15C7);
    past_udta = cat({past_udta, bytes("Hel")});
    struct Case {
        const char *name;
        Bytes udta;
        std::map<std::string, std::string> options;
        bool alarm;
        const char *key, *value;
    };
    // `value` may point into `xmp`, which has to outlive the table. The rows expect the packet to
    // be left out by default, stored under "xmp" with export_xmp and under its box type with
    // export_all.
    const Case cases[] = {
        {"item list", encoder_meta, {}, false, "encoder", "x264"},
        {"xmp beside", cat({empty_meta, box("XMP_", bytes(xmp))}), {}, false, "xmp", "<none>"},
        {"xmp kept", cat({empty_meta, box("XMP_", bytes(xmp))}), {{"export_xmp", "1"}}, false,
         "xmp", xmp.c_str()},
        {"xmp exported", box("XMP_", bytes(xmp)), {{"export_all", "1"}}, false, "XMP_",
         xmp.c_str()},
        {"zero closes", cat({qt_text("\xA9nam", 0x15C7, "Hello"), Bytes(4, 0)}), {}, false,
         "title", "Hello"},
        {"writer's own", cat({box("zzzz", Bytes(6, 0xFF)), encoder_meta}), {}, false, "encoder",
         "x264"},
        {"bare name", box("name", bytes("Video")), {}, false, "name", "Video"},
        {"text past its box", qt_text("\xA9nam", 0x15C7, "abc", 200), {}, true, "title-eng",
         "<none>"},
        {"box past the udta", past_udta, {}, true, "title-eng", "<none>"},
    };
    for (const Case &k : cases) {
        // The capture must exist before the open, which happens in the MovInput constructor. A new
        // one per row keeps an alarm from counting for the next row. Damaged rows must still open
        // with ret 0.
        LogCapture log;
        MovInput in(movie(box("udta", k.udta)), true, k.options);
        ASSERT_EQ(in.ret, 0) << k.name;
        EXPECT_EQ(log.contains("UDTA parsing failed retrying raw\n"), k.alarm) << k.name;
        EXPECT_EQ(meta(in.s->metadata, k.key), k.value) << k.name;
    }
}

TEST(MovMetaRead, NumberItemsInItemList)
{
    struct Case {
        const char *type;
        uint32_t data_type;
        Bytes value;
        const char *key, *expect;
    };
    // Track and disc numbers are the second 16-bit word and the total the third; a zero or absent
    // total is left out. Genres count from 1, and 0 and 192 name none. Type 21 is signed at the
    // width given, so FF FE is -2 and 80 00 00 is -8388608, but five bytes are too wide and give
    // "0". Type 22 is unsigned, 23 a float, 1 UTF-8 and 3 Mac Roman.
    const Case cases[] = {
        {"trkn", 0, {0, 0, 0, 3, 0, 12, 0, 0}, "track", "3/12"},
        {"trkn", 0, {0, 0, 0, 3, 0, 0, 0, 0}, "track", "3"},
        {"trkn", 0, {0, 0, 0, 3}, "track", "3"},
        {"disk", 0, {0, 0, 0, 1, 0, 2}, "disc", "1/2"},
        {"gnre", 0, {0, 1}, "genre", "Blues"},
        {"gnre", 0, {0, 0}, "genre", "<none>"},
        {"gnre", 0, {0, 192}, "genre", "<none>"},
        {"cpil", 21, {1}, "compilation", "1"},
        {"tvsn", 21, {0, 0, 0, 7}, "season_number", "7"},
        {"\xA9" "day", 21, {0xFF, 0xFE}, "date", "-2"},
        {"\xA9" "day", 21, {0x80, 0, 0}, "date", "-8388608"},
        {"\xA9" "day", 22, {0xFF, 0xFF, 0xFF, 0xFF}, "date", "4294967295"},
        {"\xA9" "day", 21, {1, 2, 3, 4, 5}, "date", "0"},
        {"\xA9" "day", 23, {0x3F, 0xC0, 0, 0}, "date", "1.500000"},
        {"\xA9" "day", 1, bytes("2024"), "date", "2024"},
        {"\xA9" "day", 3, {'x', 0x8E}, "date", "x\xC3\xA9"},
        {"\xA9" "day", 2, bytes("ab"), "date", "<none>"},
    };
    for (const Case &k : cases) {
        MovInput in(movie(ilst(box(k.type, data_box(k.data_type, k.value)))));
        ASSERT_EQ(in.ret, 0) << k.type;
        EXPECT_EQ(meta(in.s->metadata, k.key), k.expect) << k.type << " " << k.data_type;
    }
}

TEST(MovMetaRead, ItemListKeepsFirstValueAndWarnsOfUnhandledTypes)
{
    LogCapture log;
    // The title item holds two values to show that the later one does not replace the first. The
    // unknown 'zzzz' is dropped here and kept under its box type once export_all is set below.
    MovInput in(movie(ilst(cat({
        box("\xA9nam", cat({data_box(1, bytes("first")), data_box(1, bytes("second"))})),
        box("\xA9" "alb", data_box(2, bytes("xx"))),
        box("zzzz", data_box(1, bytes("nokey"))),
    }))));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(meta(in.s->metadata, "title"), "first");
    EXPECT_TRUE(log.contains("Skipping unhandled metadata album of type 2\n"));
    EXPECT_EQ(meta(in.s->metadata, "zzzz"), "<none>");

    MovInput all(movie(ilst(box("zzzz", data_box(1, bytes("nokey"))))), true,
                 {{"export_all", "1"}});
    ASSERT_EQ(all.ret, 0);
    EXPECT_EQ(meta(all.s->metadata, "zzzz"), "nokey");
}

TEST(MovMetaRead, KeyedMetadataTakesKeysByIndex)
{
    Bytes keys = full(0, {2});
    const std::string k1 = "com.apple.quicktime.make", k2 = "com.apple.quicktime.model";
    for (const std::string &k : {k1, k2}) {
        put32(keys, static_cast<uint32_t>(k.size() + 8));
        put_tag(keys, "mdta");
        keys.insert(keys.end(), k.begin(), k.end());
    }
    auto item = [](uint32_t index, const char *value) {
        Bytes b;
        // The index stands where a box type would, so the item is put together by hand: 8 bytes
        // are its own header and 16 that of the data box inside.
        put32(b, 8 + 16 + static_cast<uint32_t>(strlen(value)));
        put32(b, index);
        return cat({b, data_box(1, bytes(value))});
    };
    LogCapture log;
    // This meta lies directly in moov and starts with hdlr, without the version and flags word
    // that ilst() writes; the reader has to accept both layouts.
    MovInput in(movie(box("meta", cat({hdlr("mdta"), box("keys", keys),
                                        box("ilst", cat({item(2, "Model X"), item(0, "zero"),
                                                         item(3, "three")}))}))));
    ASSERT_EQ(in.ret, 0);
    // Indexes count from 1, so 2 picks the second key. 0 and 3 fall outside a table of two and are
    // logged without failing the open.
    EXPECT_EQ(meta(in.s->metadata, k2.c_str()), "Model X");
    EXPECT_EQ(meta(in.s->metadata, k1.c_str()), "<none>");
    EXPECT_TRUE(log.contains("The index of 'data' is out of range: 0 < 1 or >= 3.\n"));
    EXPECT_TRUE(log.contains("The index of 'data' is out of range: 3 < 1 or >= 3.\n"));
}

// A broken key table fails the whole open, unlike an item with a bad index, which is only logged.
TEST(MovMetaRead, KeysWithBadSizeStopTheHeader)
{
    Bytes keys = full(0, {1});
    put32(keys, 200); // larger than the box
    put_tag(keys, "mdta");
    LogCapture log;
    MovInput in(movie(box("meta", cat({hdlr("mdta"), box("keys", keys)}))));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("The key# 1 in meta has invalid size:200\n"));
}

TEST(MovMetaRead, KeyCountBeyondTheBoxIsInvalidData)
{
    // A count of 256 Mi keys in a box that holds one: refused before the key
    // table is allocated, even with the allocator limited to 64 KiB.
    Bytes keys = full(0, {0x10000000u});
    put32(keys, 12);
    put_tag(keys, "mdta");
    keys.insert(keys.end(), {'a', 'b', 'c', 'd'});
    nx_max_alloc(64 << 10);
    {
        LogCapture log;
        MovInput in(movie(box("meta", cat({hdlr("mdta"), box("keys", keys)}))));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("The 'keys' atom with the invalid key count: 268435456\n"));
    }
    // The limit would outlast the test, so it is lifted for those that run later. The checks above
    // must stay EXPECT: a failed ASSERT returns from the function and would skip this line.
    nx_max_alloc(INT_MAX);
}

Bytes custom(const char *name, const std::string &value)
{
    // Each part starts with a version and flags word. In 'data', that word and the four zero bytes
    // match the two words data_box() writes, with type 0.
    auto sub = [](const char *type, const Bytes &payload) { return box(type, cat({full(0, {}), payload})); };
    return box("----", cat({sub("mean", bytes("com.apple.iTunes")), sub("name", bytes(name)),
                            sub("data", cat({Bytes(4, 0), bytes(value)}))}));
}

TEST(MovMetaRead, GaplessDelayFromCustomItem)
{
    struct Case {
        const char *name;
        std::string value;
        int start_pad;
        bool stored;
    };
    // The second hex field is the delay: 0x840 is 2112. A delay of 0x4000 (16384) is not taken and
    // the pad stays 0, yet the text is still stored.
    const Case cases[] = {
        {"iTunSMPB", " 00000000 00000840 000001C0 0000000000046E00", 2112, true},
        {"iTunSMPB", " 00000000 00000000 000001C0 0000000000046E00", 0, true},
        {"iTunSMPB", " 00000000 00004000 000001C0 0000000000046E00", 0, true},
        {"cdec", "x", 0, false},
    };
    for (const Case &k : cases) {
        MovInput in(movie(ilst(custom(k.name, k.value))));
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(in.track(0)->start_pad, k.start_pad) << k.value;
        EXPECT_EQ(meta(in.s->metadata, k.name), k.stored ? k.value : "<none>");
    }
}

TEST(MovMetaRead, CoverArtBecomesAttachedPictures)
{
    const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2};
    const Bytes jpg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 3};
    LogCapture log;
    // Three of the four values make a stream, placed after the audio track in file order; type 99
    // (0x63) is logged and skipped. The second has PNG bytes under type 27 and is still expected
    // as BMP, so the bytes do not overrule that type.
    MovInput in(movie(ilst(box("covr", cat({data_box(13, png), data_box(27, png),
                                             data_box(14, jpg), data_box(99, jpg)})))));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 4u);
    const NXCodecID expect[] = {NX_CODEC_ID_PNG, NX_CODEC_ID_BMP, NX_CODEC_ID_MJPEG};
    for (int i = 0; i < 3; i++) {
        const NXStream *st = in.s->streams[i + 1];
        EXPECT_EQ(st->codecpar->codec_id, expect[i]) << i;
        EXPECT_TRUE(st->disposition & NX_DISPOSITION_ATTACHED_PIC);
        EXPECT_EQ(in.track(i + 1)->id, st->id);
    }
    // The picture is the value alone, 10 bytes, without the header of its data box.
    EXPECT_EQ(in.s->streams[1]->attached_pic.size, 10);
    EXPECT_TRUE(log.contains("Unknown cover type: 0x63.\n"));
}

// Of 8 bytes or more, a cover is the kind of picture its bytes show
// whatever its type says, and JPEG when they show none; a shorter one
// keeps its type.
TEST(MovMetaRead, CoverIsTheKindItsBytesShow)
{
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
    const Bytes short_png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A};
    const Bytes unknown = {1, 2, 3, 4, 5, 6, 7, 8};
    MovInput in(movie(ilst(box("covr", cat({data_box(14, gif), data_box(14, short_png),
                                             data_box(13, short_png), data_box(14, unknown)})))));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 5u);
    EXPECT_EQ(in.s->streams[1]->codecpar->codec_id, NX_CODEC_ID_GIF);
    EXPECT_EQ(in.s->streams[2]->codecpar->codec_id, NX_CODEC_ID_PNG);
    EXPECT_EQ(in.s->streams[3]->codecpar->codec_id, NX_CODEC_ID_MJPEG);
    EXPECT_EQ(in.s->streams[4]->codecpar->codec_id, NX_CODEC_ID_MJPEG);
}

Bytes loci(const std::string &place, int32_t lon, int32_t lat, int32_t alt, uint16_t lang)
{
    Bytes p = full(0, {});
    put16(p, lang);
    p = cat({p, bytes(place), Bytes{0, 0}});
    // Longitude is written before latitude, though the resulting string puts latitude first. The
    // numbers are signed 16.16 fixed point: 154153 / 65536 is 2.3522 and 3201866 / 65536 is
    // 48.8566.
    put32(p, static_cast<uint32_t>(lon));
    put32(p, static_cast<uint32_t>(lat));
    put32(p, static_cast<uint32_t>(alt));
    p = cat({p, bytes("earth"), Bytes{0}, bytes("")});
    return box("loci", p);
}

TEST(MovMetaRead, LocationItem)
{
    const uint16_t fra = ((('f' - 0x60) << 10) | (('r' - 0x60) << 5) | ('a' - 0x60));
    MovInput in(movie(box("udta", loci("Paris", 154153, 3201866, 0, fra))));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(meta(in.s->metadata, "location"), "+48.8566+002.3522/Paris");
    EXPECT_EQ(meta(in.s->metadata, "location-fra"), "+48.8566+002.3522/Paris");

    // A nonzero altitude is added to the string; the zero one above leaves that part out.
    MovInput high(movie(box("udta", loci("P", 0, 0, 10 << 16, 0x55C4))));
    ASSERT_EQ(high.ret, 0);
    EXPECT_EQ(meta(high.s->metadata, "location"), "+00.0000+000.0000+10.000000/P");

    LogCapture log;
    // A location box that is too short fails the open, while the damaged text items above only
    // raise a log message.
    Bytes shortbox = full(0, {0, 0, 0});
    MovInput bad(movie(box("udta", box("loci", shortbox))));
    EXPECT_EQ(bad.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("loci too short\n"));
}

TEST(MovMetaRead, ChapterLists)
{
    // After version, flags and a 32-bit word comes a one-byte count. An entry is a 64-bit start
    // and a title with a one-byte length, so a title must stay under 256 bytes.
    Bytes chpl = full(1, {0});
    chpl.push_back(2);
    for (auto [start, title] : {std::pair<uint64_t, const char *>{0, "Intro"}, {600000000, "Main"}}) {
        put32(chpl, static_cast<uint32_t>(start >> 32));
        put32(chpl, static_cast<uint32_t>(start));
        chpl.push_back(static_cast<uint8_t>(strlen(title)));
        chpl = cat({chpl, bytes(title)});
    }
    MovInput in(movie(box("udta", box("chpl", chpl))));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_chapters, 2u);
    for (int i = 0; i < 2; i++) {
        const NXChapter *ch = in.s->chapters[i];
        EXPECT_EQ(ch->time_base.num, 1);
        EXPECT_EQ(ch->time_base.den, 10000000);
        // Starts count units of 100 ns, so 600000000 is 60 s. The box gives no end, which stays
        // unset.
        EXPECT_EQ(ch->start, i * 600000000LL);
        EXPECT_EQ(ch->end, NX_NOPTS_VALUE);
        EXPECT_EQ(meta(ch->metadata, "title"), i ? "Main" : "Intro");
    }
    MovInput off(movie(box("udta", box("chpl", chpl))), true, {{"ignore_chapters", "1"}});
    ASSERT_EQ(off.ret, 0);
    EXPECT_EQ(off.s->nb_chapters, 0u);

    // This box holds a count and 32-bit starts in milliseconds, without titles: 4000 is 4 s.
    Bytes hmmt;
    put32(hmmt, 2);
    put32(hmmt, 1500);
    put32(hmmt, 4000);
    MovInput ms(movie(box("udta", box("HMMT", hmmt))));
    ASSERT_EQ(ms.ret, 0);
    ASSERT_EQ(ms.s->nb_chapters, 2u);
    EXPECT_EQ(ms.s->chapters[1]->start, 4000);
    EXPECT_EQ(ms.s->chapters[1]->time_base.den, 1000);

    Bytes many;
    put32(many, 100); // more than the box holds
    MovInput bad(movie(box("udta", box("HMMT", many))));
    EXPECT_EQ(bad.ret, NXERROR_INVALIDDATA);
}

TEST(MovMetaRead, ChapterTrackReferences)
{
    Bytes chap;
    put32(chap, 2);
    put32(chap, 5);
    // The tref lies directly in moov beside a single track, so ids 2 and 5 cannot both exist. The
    // open succeeds all the same and keeps the ids as read, in order.
    MovInput with(movie(box("tref", box("chap", chap))));
    ASSERT_EQ(with.ret, 0);
    auto *mov = static_cast<KRMovContext *>(with.s->priv_data);
    ASSERT_EQ(mov->nb_chapter_tracks, 2u);
    EXPECT_EQ(mov->chapter_tracks[0], 2);
    EXPECT_EQ(mov->chapter_tracks[1], 5);
}

} // namespace
