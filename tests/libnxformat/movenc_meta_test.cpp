// MP4 / QuickTime muxer: the movie user data (item lists, QuickTime text
// items, location, chapter list) and the chapter track's set-up.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Takes an explicit length, so box payloads that hold zero bytes or lack a terminator come back
// whole.
std::string text(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// Calls go in a fixed order: start() opens the muxer, then set() and any flags prepare it, then
// udta() runs init() and writes the box. A test that needs its own step between init() and the
// writing calls those two itself. A test may call start() again to go on with another muxer.
class MovMeta : public MovBoxes {
protected:
    // Opens a muxer with one video track holding a sample.
    void start(const NXOutputFormat *fmt, const char *movflags = nullptr)
    {
        open(fmt, movflags);
        video(NX_CODEC_ID_MPEG4);
    }
    void set(const char *key, const char *value) { nx_dict_set(&s->metadata, key, value, 0); }
    // Renders only the user data box into memory, so no header or packet has to be written first.
    // Since it runs init() itself, metadata, chapters and flags must be in place before the call,
    // and a test that has already called init() writes the box directly instead. The check is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    Bytes udta()
    {
        EXPECT_GE(init(), 0);
        return write_to_bytes([&](NXIOContext *pb) { kr_mov_write_udta(pb, mov(), s.get()); });
    }
    // The children of ilst as (type, box bytes).
    static std::vector<Box> items(const Bytes &out)
    {
        // A missing ilst is recorded as a failure and still returns an empty list. A test that
        // expects no items therefore also proves that the ilst box itself was written.
        const Box ilst = find_box(out, "udta/meta/ilst");
        EXPECT_TRUE(ilst);
        return ilst ? children(ilst.payload(), ilst.payload_size()) : std::vector<Box>{};
    }
};

TEST_F(MovMeta, Mp4WithoutMetadataNamesTheTool)
{
    start(&kr_mp4_muxer);
    const Bytes out = udta();
    const Box hdlr = find_box(out, "udta/meta/hdlr");
    // 16 bytes come before the handler type, "mdirappl" takes the next 8, and 9 more follow: 33.
    ASSERT_EQ(hdlr.size, 33u);
    EXPECT_EQ(text(hdlr.data + 16, 8), "mdirappl");
    const std::vector<Box> list = items(out);
    ASSERT_EQ(list.size(), 1u);
    const std::string tool = KR_LIBNXFORMAT_IDENT;
    // Pins the ident string itself, so a change of KR_LIBNXFORMAT_IDENT has to be made here too.
    EXPECT_EQ(tool, "Nxfm62.12.101");
    // Two nested sizes: the data box is 16 bytes plus the text, and the item adds its own 8-byte
    // header. For the 13 characters of the ident that gives 29 and 37. Each size is written as one
    // byte, which holds for an ident of up to 231 characters.
    Bytes golden = {0, 0, 0, static_cast<uint8_t>(24 + tool.size()), 0xA9, 't', 'o', 'o',
                    0, 0, 0, static_cast<uint8_t>(16 + tool.size()), 'd', 'a', 't', 'a',
                    0, 0, 0, 1, 0, 0, 0, 0};
    golden.insert(golden.end(), tool.begin(), tool.end());
    EXPECT_EQ(list[0].bytes(), golden);

    // With the bit-exact flag the tool name goes away, but the handler and an empty ilst are still
    // written.
    start(&kr_mp4_muxer);
    s->flags |= NXFMT_FLAG_BITEXACT;
    const Bytes exact = udta();
    EXPECT_TRUE(find_box(exact, "udta/meta/hdlr"));
    EXPECT_TRUE(items(exact).empty());
}

TEST_F(MovMeta, MovWithoutMetadataHasNoUserData)
{
    start(&kr_mov_muxer);
    s->flags |= NXFMT_FLAG_BITEXACT; // no "encoder" entry from the mux core
    // No box at all is expected here, where the MP4 muxer in the same state still writes an empty
    // item list.
    EXPECT_TRUE(udta().empty());
}

TEST_F(MovMeta, MovTextItemsCarryALanguage)
{
    start(&kr_mov_muxer);
    set("comment", "hello");
    set("title", "Name");
    set("title-fra", "Name");
    const Bytes out = udta();
    // The literal is split because a hex escape takes in every hex digit after it: 'd' and 'e'
    // would become part of \xA9. "nam" needs no split, as 'n' is not a hex digit.
    const Box des = find_box(out, "udta/\xA9" "des");
    const Box cmt = find_box(out, "udta/\xA9" "cmt");
    const Box nam = find_box(out, "udta/\xA9nam");
    ASSERT_TRUE(des && cmt && nam);
    // Size 17 is the 8-byte header, a 2-byte text length, a 2-byte language and the 5 letters.
    // 0x55C4 is "und" packed in 5-bit letters: 21, 14 and 4. It is what a key without a language
    // suffix gets.
    EXPECT_EQ(des.bytes(), (Bytes{0, 0, 0, 17, 0xA9, 'd', 'e', 's', 0, 5, 0x55, 0xC4, 'h', 'e',
                                  'l', 'l', 'o'}));
    // One "comment" entry yields both boxes; they differ only in type, so the comparison starts
    // after the header.
    EXPECT_EQ(Bytes(cmt.data + 8, cmt.data + cmt.size), Bytes(des.data + 8, des.data + des.size));
    // "fra" packed as three 5-bit letters.
    EXPECT_EQ(rb16(nam.data + 10), (6 << 10) | (18 << 5) | 1);
}

TEST_F(MovMeta, TrackAndDiscNumbers)
{
    struct Case {
        const char *key, *value;
        // Null means that no item may be written, as for "0/12": a total without a track number is
        // not enough.
        const char *box;
        // The total is 0 when the value has no slash, as in "2".
        uint16_t number, total;
    } cases[] = {
        {"track", "3/12", "trkn", 3, 12},
        {"track", "0/12", nullptr, 0, 0},
        {"disc", "2", "disk", 2, 0},
    };
    for (const Case &c : cases) {
        start(&kr_mp4_muxer);
        s->flags |= NXFMT_FLAG_BITEXACT;
        set(c.key, c.value);
        const Bytes out = udta();
        const std::vector<Box> list = items(out);
        if (!c.box) {
            EXPECT_TRUE(list.empty()) << c.value;
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].type, c.box);
        // 8 bytes of item header, 16 of data header and 8 of payload. The number sits 2 bytes into
        // the payload and the total 4 bytes in, hence offsets 26 and 28.
        EXPECT_EQ(list[0].size, 32u);
        EXPECT_EQ(rb16(list[0].data + 26), c.number);
        EXPECT_EQ(rb16(list[0].data + 28), c.total);
    }
}

TEST_F(MovMeta, IntegerItemsKeepTheLowByte)
{
    start(&kr_mp4_muxer);
    s->flags |= NXFMT_FLAG_BITEXACT;
    set("season_number", "300");
    set("compilation", "1");
    set("tmpo", "120");
    const Bytes out = udta();
    const std::vector<Box> list = items(out);
    ASSERT_EQ(list.size(), 3u);
    // The season has a 4-byte payload of which only the last byte is filled: 300 is 256 + 44, so
    // 44 is stored. The 21 in the data header marks an integer.
    EXPECT_EQ(list[0].bytes(), (Bytes{0, 0, 0, 28, 't', 'v', 's', 'n', 0, 0, 0, 20, 'd', 'a', 't',
                                      'a', 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 44}));
    // A flag item has a single payload byte, so the sizes are 17 and 25.
    EXPECT_EQ(list[1].bytes(), (Bytes{0, 0, 0, 25, 'c', 'p', 'i', 'l', 0, 0, 0, 17, 'd', 'a', 't',
                                      'a', 0, 0, 0, 21, 0, 0, 0, 0, 1}));
    EXPECT_EQ(list[2].type, "tmpo");
    // The tempo takes two payload bytes after the 24 bytes of headers.
    EXPECT_EQ(list[2].size, 26u);
    EXPECT_EQ(rb16(list[2].data + 24), 120);
}

TEST_F(MovMeta, ItemOrderFollowsTheTable)
{
    start(&kr_mp4_muxer);
    set("genre", "Jazz");
    set("title", "T");
    set("encoding_tool", "mytool");
    set("artist", "A");
    std::vector<std::string> types;
    const Bytes out = udta();
    for (const Box &b : items(out))
        types.push_back(b.type);
    // The entries were set as genre, title, tool, artist, so the expected order cannot come from
    // the dictionary. The tool item appears once, with the bit-exact flag left unset.
    EXPECT_EQ(types, (std::vector<std::string>{"\xA9nam", "\xA9" "ART", "\xA9too", "\xA9gen"}));
}

TEST_F(MovMeta, MetadataTagsListEveryEntry)
{
    // This flag replaces the fixed item types with a keys box that names each entry and an ilst
    // that refers to those names by number.
    start(&kr_mp4_muxer, "use_metadata_tags");
    set("creation_time", "2020");
    const Bytes out = udta(); // the mux core adds "encoder"
    const Box hdlr = find_box(out, "udta/meta/hdlr");
    EXPECT_EQ(text(hdlr.data + 16, 4), "mdta");
    const Box keys = find_box(out, "udta/meta/keys");
    ASSERT_TRUE(keys);
    EXPECT_EQ(rb32(keys.data + 12), 2u);
    // The key entries start at offset 16, after the count, and are laid out like boxes of type
    // "mdta" with the key name as payload, so children() can split them.
    const std::vector<Box> key_boxes = children(keys.data + 16, keys.size - 16);
    const std::vector<Box> list = items(out);
    ASSERT_EQ(key_boxes.size(), 2u);
    ASSERT_EQ(list.size(), 2u); // no tool name fallback
    const NXDictionaryEntry *e = nullptr;
    for (uint32_t i = 0; i < 2; i++) {
        // Keys and items must both follow the dictionary's own order; a null entry starts the
        // iteration.
        e = nx_dict_iterate(s->metadata, e);
        ASSERT_TRUE(e);
        EXPECT_EQ(key_boxes[i].type, "mdta");
        EXPECT_EQ(text(key_boxes[i].payload(), key_boxes[i].payload_size()), e->key);
        // Where other items have a four-character type, these hold the number of their key,
        // counted from 1.
        EXPECT_EQ(rb32(list[i].data + 4), i + 1);
        EXPECT_EQ(text(list[i].data + 24, list[i].size - 24), e->value);
    }
}

TEST_F(MovMeta, Location)
{
    start(&kr_mp4_muxer);
    set("location", "+48.8577+002.2950/");
    const Bytes loci_file = udta();
    const Box loci = find_box(loci_file, "udta/loci");
    ASSERT_TRUE(loci);
    // The place name starts at offset 14 and ends with a zero byte. The fixed offsets below hold
    // only because the name is empty; each letter would push them on by one.
    EXPECT_EQ(loci.data[14], 0); // empty place name
    EXPECT_EQ(loci.data[15], 0); // role
    // Longitude comes before latitude in the box, the reverse of the string. Both are 16.16 fixed
    // point with the fraction cut off: 2.295 * 65536 is 150405.12, stored as 150405.
    EXPECT_EQ(static_cast<int32_t>(rb32(loci.data + 16)), static_cast<int32_t>(2.295 * 65536));
    EXPECT_EQ(static_cast<int32_t>(rb32(loci.data + 20)), static_cast<int32_t>(48.8577 * 65536));
    // The string states no altitude, so it is written as 0.
    EXPECT_EQ(rb32(loci.data + 24), 0u);
    // Six bytes, so that the terminating zero is compared as well.
    EXPECT_EQ(text(loci.data + 28, 6), std::string("earth", 6));

    start(&kr_mp4_muxer);
    set("location", "+10.5-20.25+30/Somewhere");
    const Bytes named_file = udta();
    const Box named = find_box(named_file, "udta/loci");
    // Read as a C string, so this also relies on the name's terminator being written.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(named.data) + 14), "Somewhere");

    start(&kr_mp4_muxer);
    set("location", "Paris");
    // The capture has to exist before udta() runs, or the message would be missed. Malformed text
    // costs only the loci box; set-up still succeeds.
    LogCapture log;
    EXPECT_FALSE(find_box(udta(), "udta/loci"));
    EXPECT_TRUE(log.contains("malformed location metadata\n"));
}

TEST_F(MovMeta, ChapterListKeepsTheFirst255)
{
    start(&kr_mov_muxer);
    // Longer than a one-byte length can state, to show the title being cut to 255 bytes.
    const std::string long_title(300, 'x');
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(kr_new_chapter(s.get(), i, {1, 10}, i, i + 1,
                                   i == 1 ? long_title.c_str() : "c"));
    const Bytes chpl_file = udta();
    const Box chpl = find_box(chpl_file, "udta/chpl");
    ASSERT_TRUE(chpl);
    EXPECT_EQ(rb32(chpl.data + 8), 0x01000000u);
    // The count is a single byte, so 300 chapters are cut to 255.
    EXPECT_EQ(chpl.data[16], 255);
    // First chapter: start 0, title "c"; second: 1/10 s in 100 ns units, 255 bytes.
    EXPECT_EQ(rb32(chpl.data + 21), 0u);
    // The entries start at offset 17, each with an 8-byte start, a length byte and the title. The
    // first has its length at 25 and its one letter at 26, so the second begins at 27 and has its
    // length at 35. The start checks read the low four bytes only.
    EXPECT_EQ(chpl.data[25], 1);
    EXPECT_EQ(rb32(chpl.data + 27 + 4), 1000000u);
    EXPECT_EQ(chpl.data[35], 255);
    // 17 bytes up to the first entry, 9 fixed bytes for each of 255 entries, 254 one-letter titles
    // and the cut one of 255 bytes: 2821.
    EXPECT_EQ(chpl.size, 17u + 255 * 9 + 254 + 255);

    // With the list disabled and the bit-exact flag set, a chapter alone gives no reason to write
    // user data.
    start(&kr_mov_muxer, "disable_chpl");
    s->flags |= NXFMT_FLAG_BITEXACT;
    ASSERT_TRUE(kr_new_chapter(s.get(), 0, {1, 10}, 0, 1, "c"));
    EXPECT_TRUE(udta().empty());
}

TEST_F(MovMeta, ChapterTrackSetUp)
{
    start(&kr_mp4_muxer);
    ASSERT_TRUE(kr_new_chapter(s.get(), 0, {1, 10}, 0, 10, "Intro"));
    ASSERT_GE(init(), 0);
    const int index = mov()->chapter_track;
    // Index 0 is the video track, so the chapter track must come after it. The index is read after
    // init(), and the chapter is added before.
    ASSERT_GT(index, 0);
    ASSERT_GE(kr_mov_create_chapter_track(s.get(), index), 0);
    const KRMovMuxTrack *t = track(index);
    EXPECT_EQ(t->tag, KR_MOV_TAG('t', 'e', 'x', 't'));
    EXPECT_EQ(t->timescale, 1000u);
    EXPECT_EQ(t->par->codec_type, NXMEDIA_TYPE_SUBTITLE);
    const Bytes description = {
        0, 0, 0, 1,             // display flags
        0, 0,                   // justification
        0, 0, 0, 0,             // background
        0, 0, 0, 0, 0, 0, 0, 0, // text box
        0, 0, 0, 0, 0, 1,       // style: start, end, font 1
        0, 0, 0, 0, 0, 0,       // face, size, colour
        0, 0, 0, 13, 'f', 't', 'a', 'b', 0, 1, 0, 1, 0};
    // 4 + 2 + 4 + 8 + 6 + 6 bytes of fixed fields and a 13-byte font table make 43.
    ASSERT_EQ(t->extradata_size[0], 43);
    EXPECT_EQ(Bytes(t->extradata[0], t->extradata[0] + 43), description);
}

TEST_F(MovMeta, CoverPictures)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_PNG);
    // Has to be set before init(), which is where the stream becomes a cover with a cover_image
    // packet to fill.
    st->disposition = NX_DISPOSITION_ATTACHED_PIC;
    s->flags |= NXFMT_FLAG_BITEXACT;
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    ASSERT_TRUE(t->cover_image);
    ASSERT_EQ(nx_packet_new_payload(t->cover_image, 4), 0);
    memcpy(t->cover_image->data, "\x89PNG", 4);
    // Written directly, as udta() would run init() a second time.
    const Bytes out = write_to_bytes([&](NXIOContext *pb) { kr_mov_write_udta(pb, mov(), s.get()); });
    const Box covr = find_box(out, "udta/meta/ilst/covr");
    ASSERT_TRUE(covr);
    const Box data = find_box(out, "udta/meta/ilst/covr/data");
    EXPECT_EQ(data.size, 20u);
    EXPECT_EQ(rb32(data.data + 8), 14u); // PNG picture type
    EXPECT_EQ(text(data.data + 16, 4), "\x89PNG");
}

// A cover is kept as its bytes: one whose header states no size (damaged)
// is taken, where a video track without a size is not.
TEST_F(MovMeta, CoverWithoutASizeIsTakenAVideoTrackIsNot)
{
    struct Case {
        const char *what;
        int disposition;
        bool taken;
    };
    const Case cases[] = {
        {"cover", NX_DISPOSITION_ATTACHED_PIC, true},
        {"video track", 0, false},
        {"timed thumbnails", NX_DISPOSITION_ATTACHED_PIC | NX_DISPOSITION_TIMED_THUMBNAILS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open(&kr_mp4_muxer);
        NXStream *st = video(NX_CODEC_ID_MJPEG, 0, 0);
        st->disposition = c.disposition;
        // Created before init(), because the complaint about dimensions is logged during set-up.
        LogCapture log;
        if (!c.taken) {
            EXPECT_LT(init(), 0);
            EXPECT_TRUE(log.contains("dimensions not set\n"));
            continue;
        }
        ASSERT_GE(init(), 0);
        EXPECT_FALSE(log.contains("dimensions not set"));
        KRMovMuxTrack *t = track(0);
        ASSERT_TRUE(t->cover_image);
        ASSERT_EQ(nx_packet_new_payload(t->cover_image, 4), 0);
        memcpy(t->cover_image->data, "\xFF\xD8\xFF\xE0", 4);
        const Bytes out = write_to_bytes([&](NXIOContext *pb) { kr_mov_write_udta(pb, mov(), s.get()); });
        const Box data = find_box(out, "udta/meta/ilst/covr/data");
        ASSERT_TRUE(data);
        EXPECT_EQ(rb32(data.data + 8), 13u); // JPEG picture type
        EXPECT_EQ(text(data.data + 16, 4), "\xFF\xD8\xFF\xE0");
    }
}


// A cover is typed by its bytes, whatever codec its stream names; bytes
// of no kind known keep the codec's type. A picture no cover type fits is
// left out on one line naming it, and the set-up takes it as any cover:
// no size, no codec tag needed.
struct CoverBytesCase {
    // Also the suffix of the gtest case name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    NXCodecID codec;
    Bytes bytes;
    uint32_t type; // 0: left out
    // Used for the height too.
    int width = 64;
};

// gtest finds this by argument-dependent lookup and prints the name in failures in place of the
// struct's raw bytes.
void PrintTo(const CoverBytesCase &c, std::ostream *os)
{
    *os << c.name;
}

// These samples are only the opening bytes of a picture, enough to tell its kind; none is a
// complete image.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10};
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
const Bytes kBmp = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0};
const Bytes kGif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
const Bytes kWebp = {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0x2F};

// MovMeta already brings the gtest fixture base, so only the parameter interface is added.
class MovCoverBytes : public MovMeta, public ::testing::WithParamInterface<CoverBytesCase> {};

TEST_P(MovCoverBytes, TypedByTheBytes)
{
    const CoverBytesCase &c = GetParam();
    for (const NXOutputFormat *fmt : {&kr_mp4_muxer, &kr_mov_muxer}) {
        SCOPED_TRACE(fmt->name);
        open(fmt);
        NXStream *st = video(c.codec, c.width, c.width);
        st->disposition = NX_DISPOSITION_ATTACHED_PIC;
        // The file name is part of the line logged for a picture that is left out.
        nx_dict_set(&st->metadata, "filename", "front", 0);
        s->flags |= NXFMT_FLAG_BITEXACT;
        // Covers set-up as well as writing, so the empty-log check below also proves that init()
        // raised no complaint about the size or the codec.
        LogCapture log;
        ASSERT_GE(init(), 0) << log.text();
        KRMovMuxTrack *t = track(0);
        ASSERT_TRUE(t->cover_image);
        NXPacket *pkt = nx_packet_create();
        ASSERT_EQ(nx_packet_new_payload(pkt, static_cast<int>(c.bytes.size())), 0);
        memcpy(pkt->data, c.bytes.data(), c.bytes.size());
        ASSERT_EQ(kr_mov_take_cover(s.get(), t, pkt), 0);
        // The packet is gone before the box is written, so the track must hold the picture on its
        // own by then.
        nx_packet_destroy(&pkt);
        const Bytes out = write_to_bytes([&](NXIOContext *pb) { kr_mov_write_udta(pb, mov(), s.get()); });
        const Box data = find_box(out, "udta/meta/ilst/covr/data");
        if (!c.type) {
            EXPECT_FALSE(data) << "a cover of bytes no type fits";
            // The line names the codec the stream states, not the one found in the bytes: the GIF
            // labelled as JPEG is reported under the JPEG stream's codec name.
            EXPECT_NE(log.text().find("Stream #0 (attached picture, " + std::string(nx_codec_name(c.codec)) +
                                      ", \"front\"): its bytes are "),
                      std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("; the picture is left out.\n"), std::string::npos) << log.text();
            continue;
        }
        // A wrong label is corrected silently: PNG bytes in a stream marked MJPEG are typed 14
        // with nothing logged.
        EXPECT_EQ(log.text(), "");
        ASSERT_TRUE(data);
        EXPECT_EQ(rb32(data.data + 8), c.type);
        EXPECT_EQ(Bytes(data.data + 16, data.data + data.size), c.bytes);
    }
}

// The unknown bytes appear under two labels because the fallback depends on the codec: PNG has a
// cover type to fall back on, 14, while GIF has none and the picture is dropped. The last case
// gives an extreme width and height, which must not matter for a cover.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovCoverBytes,
    ::testing::Values(CoverBytesCase{"JpegAsJpeg", NX_CODEC_ID_MJPEG, kJpeg, 13},
                      CoverBytesCase{"PngLabelledJpeg", NX_CODEC_ID_MJPEG, kPng, 14},
                      CoverBytesCase{"BmpLabelledJpeg", NX_CODEC_ID_MJPEG, kBmp, 27},
                      CoverBytesCase{"BmpAsBmp", NX_CODEC_ID_BMP, kBmp, 27},
                      CoverBytesCase{"GifLabelledJpeg", NX_CODEC_ID_MJPEG, kGif, 0},
                      CoverBytesCase{"GifAsGif", NX_CODEC_ID_GIF, kGif, 0},
                      CoverBytesCase{"WebpAsWebp", NX_CODEC_ID_WEBP, kWebp, 0},
                      CoverBytesCase{"UnknownBytesLabelledPng", NX_CODEC_ID_PNG, {1, 2, 3, 4}, 14},
                      CoverBytesCase{"UnknownBytesLabelledGif", NX_CODEC_ID_GIF, {1, 2, 3, 4}, 0},
                      CoverBytesCase{"PngStatingAHugeSize", NX_CODEC_ID_PNG, kPng, 14, INT32_MAX}),
    [](const ::testing::TestParamInfo<CoverBytesCase> &info) { return std::string(info.param.name); });

// A fragmented file's movie box is written before any packet: it holds the
// pictures the streams state, in order, and no track for them (a track of
// no sample would be an empty video track).
TEST_F(MovMeta, FragmentedMovieHoldsTheStatedCoversAndNoTrackForThem)
{
    for (const char *flags : {"frag_keyframe+empty_moov", "frag_keyframe"}) {
        SCOPED_TRACE(flags);
        open(&kr_mp4_muxer, flags);
        // The audio stream is the one real track, so the counts at the end expect exactly one.
        audio(NX_CODEC_ID_AAC);
        int index = 0;
        for (const Bytes &pic : {kJpeg, kPng}) {
            // The first pass gives the MJPEG stream and the second the PNG one, matching the order
            // of the pictures.
            NXStream *st = video(index++ ? NX_CODEC_ID_PNG : NX_CODEC_ID_MJPEG);
            st->disposition = NX_DISPOSITION_ATTACHED_PIC;
            // The picture is placed on the stream before init() and no packet is ever sent, so the
            // movie box can only have taken it from here.
            ASSERT_EQ(nx_packet_new_payload(&st->attached_pic, static_cast<int>(pic.size())), 0);
            memcpy(st->attached_pic.data, pic.data(), pic.size());
        }
        s->flags |= NXFMT_FLAG_BITEXACT;
        ASSERT_GE(init(), 0);
        const Bytes out = write_to_bytes([&](NXIOContext *pb) { kr_mov_write_moov(pb, mov(), s.get()); });
        const Box covr = find_box(out, "moov/udta/meta/ilst/covr");
        ASSERT_TRUE(covr);
        // Both pictures share one covr box, with a data box for each in stream order.
        const std::vector<Box> data = children(covr.payload(), covr.payload_size());
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(rb32(data[0].data + 8), 13u);
        EXPECT_EQ(Bytes(data[0].data + 16, data[0].data + data[0].size), kJpeg);
        EXPECT_EQ(rb32(data[1].data + 8), 14u);
        EXPECT_EQ(Bytes(data[1].data + 16, data[1].data + data[1].size), kPng);
        const Box moov = find_box(out, "moov");
        ASSERT_TRUE(moov);
        int traks = 0, trexs = 0;
        for (const Box &b : children(moov.payload(), moov.payload_size()))
            traks += b.type == "trak";
        // The fragment defaults in mvex are counted as well, since a picture could leave an entry
        // there even without a trak.
        const Box mvex = find_box(out, "moov/mvex");
        ASSERT_TRUE(mvex);
        for (const Box &b : children(mvex.payload(), mvex.payload_size()))
            trexs += b.type == "trex";
        EXPECT_EQ(traks, 1) << "a track for a picture";
        EXPECT_EQ(trexs, 1);
    }
}

} // namespace
