// FLAC picture blocks, directly and as base64 Vorbis comments.
#include "libnxformat/flac_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/vorbiscomment.h"
#include "libnxutil/base64.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, the order the picture block uses: 24 becomes 00 00 00 18.
void put32be(Bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back((v >> (8 * i)) & 0xFF);
}

// The eight-byte PNG signature plus four filler bytes, 12 in all. The signature lets the codec be
// recognised from the data alone.
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4};

// Unchanged, this is a valid block, so a test that alters one field knows what caused the result.
struct Block {
    uint32_t type = 3;
    std::string mime = "image/png";
    std::string desc = "front";
    uint32_t width = 16, height = 9;
    Bytes data = kPng;
    // A negative value stores the true size. The 64-bit type keeps lies as large as 0xFFFFFFFF
    // positive and so distinct from -1.
    int64_t data_len = -1; // the stored length, when it should lie
    int64_t desc_len = -1;
    int64_t mime_len = -1;

    // Eight 32-bit fields take 32 bytes, so the default block is 32 + 9 + 5 + 12 = 58 bytes. A
    // false length changes only the stored number; the bytes that follow stay the same.
    Bytes bytes() const
    {
        Bytes b;
        put32be(b, type);
        put32be(b, mime_len < 0 ? (uint32_t)mime.size() : (uint32_t)mime_len);
        b.insert(b.end(), mime.begin(), mime.end());
        put32be(b, desc_len < 0 ? (uint32_t)desc.size() : (uint32_t)desc_len);
        b.insert(b.end(), desc.begin(), desc.end());
        put32be(b, width);
        put32be(b, height);
        put32be(b, 24);
        put32be(b, 0);
        put32be(b, data_len < 0 ? (uint32_t)data.size() : (uint32_t)data_len);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};

// Owns one context, released even when an ASSERT leaves the test early. Use a new one for each
// parse, since the tests count streams from zero.
struct Format {
    NXFormatContext *s = nxformat_alloc_context();
    ~Format() { nx_format_free_context(s); }

    // Parses a copy of the block in an allocation with the padding the
    // parser may rely on.
    int parse(const Bytes &b)
    {
        auto *buf = static_cast<uint8_t *>(nx_mallocz(b.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        memcpy(buf, b.data(), b.size());
        // Only the block's own size is passed, without the padding. The address of buf is passed
        // because the parser may keep the allocation for the picture; it must then change buf, or
        // the nx_free below would release memory the stream still uses.
        int ret = kr_flac_parse_picture(s, &buf, (int)b.size(), 0);
        nx_free(buf);
        return ret;
    }
};

TEST(FlacPicture, AddsAnAttachedPictureStream)
{
    for (bool small_picture : {false, true}) {
        // A picture that fills most of the block keeps the block's memory;
        // a small one is copied. Both must end up the same.
        Block blk;
        // resize keeps the 12 bytes already there, so the large picture still starts with the PNG
        // signature. It fills 4000 of 4046 bytes, the small one 12 of 58.
        if (!small_picture)
            blk.data.resize(4000, 0x77);
        Format f;
        ASSERT_EQ(f.parse(blk.bytes()), 0);
        ASSERT_EQ(f.s->nb_streams, 1u);
        const NXStream *st = f.s->streams[0];
        EXPECT_TRUE(st->disposition & NX_DISPOSITION_ATTACHED_PIC);
        EXPECT_EQ(st->codecpar->codec_type, NXMEDIA_TYPE_VIDEO);
        EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_PNG);
        EXPECT_EQ(st->codecpar->width, 16);
        EXPECT_EQ(st->codecpar->height, 9);
        // This must stop the test on a mismatch, as the memcmp below reads that many bytes from
        // both sides.
        ASSERT_EQ(st->attached_pic.size, (int)blk.data.size());
        EXPECT_EQ(memcmp(st->attached_pic.data, blk.data.data(), blk.data.size()), 0);
        // "comment" comes from picture type 3, "title" from the description.
        EXPECT_STREQ(nx_dict_get(st->metadata, "comment", nullptr, 0)->value, "Cover (front)");
        EXPECT_STREQ(nx_dict_get(st->metadata, "title", nullptr, 0)->value, "front");
    }
}

TEST(FlacPicture, PngSignatureOverridesTheMimeType)
{
    Block blk;
    blk.mime = "image/jpeg";
    Format f;
    ASSERT_EQ(f.parse(blk.bytes()), 0);
    ASSERT_EQ(f.s->nb_streams, 1u);
    EXPECT_EQ(f.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_PNG);
}

TEST(FlacPicture, RejectsDamagedBlocks)
{
    struct Case {
        const char *what;
        Block blk;
        const char *message;
    };
    std::vector<Case> cases;
    {
        Block b;
        // The stored length is true here, so the refusal is due to the length itself and not to
        // missing bytes.
        b.mime = std::string(64, 'a');
        cases.push_back({"mime length 64", b, "Could not read mimetype from an attached picture.\n"});
    }
    {
        Block b;
        b.mime_len = 0;
        b.mime = "";
        cases.push_back({"mime length 0", b, "Could not read mimetype from an attached picture.\n"});
    }
    {
        Block b;
        // MIME types are compared with case: the lower-case spelling is accepted in the other
        // tests.
        b.mime = "IMAGE/PNG";
        cases.push_back({"mime case", b, "Unknown attached picture mimetype: IMAGE/PNG.\n"});
    }
    {
        Block b;
        // 60 passes the limit that 64 fails, but only 50 bytes follow the type and length fields,
        // so the size check has to catch it.
        b.mime_len = 60;
        cases.push_back({"mime past end", b, "Attached picture metadata block too short\n"});
    }
    // Beyond the plain overrun of 60, these are INT_MAX and values that turn into -1 and -16 as
    // signed 32-bit numbers. A check that adds them to an offset in 32 bits could wrap and let
    // them pass.
    for (uint32_t len : {60u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
        Block b;
        b.desc_len = len;
        cases.push_back({"description past end", b, "Attached picture metadata block too short\n"});
    }
    {
        Block b;
        // One more than the 12 bytes present, the smallest possible overrun.
        b.data_len = 13;
        cases.push_back({"data past end", b, "Attached picture metadata block too short\n"});
    }
    {
        Block b;
        b.data_len = 0;
        cases.push_back({"empty data", b, "Attached picture metadata block too short\n"});
    }
    {
        Block b;
        b.data_len = 0xFFFFFFFF;
        cases.push_back({"huge data", b, "Attached picture metadata block too big 4294967295\n"});
    }
    for (const Case &c : cases) {
        // Damage is an error only under NX_EF_EXPLODE; otherwise the block is logged and dropped
        // with 0. An unknown MIME type returns 0 either way. No case may leave a stream behind.
        for (bool explode : {false, true}) {
            Format f;
            if (explode)
                f.s->error_recognition |= NX_EF_EXPLODE;
            LogCapture log;
            const bool unknown_mime = strstr(c.message, "Unknown") != nullptr;
            EXPECT_EQ(f.parse(c.blk.bytes()), explode && !unknown_mime ? NXERROR_INVALIDDATA : 0)
                << c.what;
            EXPECT_EQ(f.s->nb_streams, 0u) << c.what;
            EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << log.text();
        }
    }
    Format f;
    LogCapture log;
    // A MIME length of 0 could be read from these bytes too, yet the size message is expected: the
    // total size is judged first.
    EXPECT_EQ(f.parse(Bytes(33, 0)), 0);
    EXPECT_TRUE(log.contains("Attached picture metadata block too short\n"));
}

TEST(FlacPicture, BadTypeFallsBackToOther)
{
    Block blk;
    // FLAC defines types 0 to 20, so 21 is the first invalid one. It costs only the label, not the
    // picture.
    blk.type = 21;
    Format f;
    LogCapture log;
    ASSERT_EQ(f.parse(blk.bytes()), 0);
    EXPECT_TRUE(log.contains("Invalid picture type: 21.\n"));
    ASSERT_EQ(f.s->nb_streams, 1u);
    EXPECT_STREQ(nx_dict_get(f.s->streams[0]->metadata, "comment", nullptr, 0)->value, "Other");
}

TEST(FlacPicture, CoverArtCommentBecomesAStream)
{
    const Bytes pic = Block().bytes();
    std::string b64(NX_BASE64_SIZE(pic.size()), '\0');
    ASSERT_NE(nx_base64_encode(b64.data(), (int)b64.size(), pic.data(), (int)pic.size()), nullptr);
    // Cuts the terminator and any unused tail, which would otherwise become part of the comment.
    // The 58 bytes encode to 80 characters.
    b64.resize(strlen(b64.c_str()));
    const std::string comment = "METADATA_BLOCK_PICTURE=" + b64;

    Bytes blk;
    // Vorbis comment lengths are little-endian, unlike the big-endian fields of the picture block
    // carried inside, so put32be can't be used here.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            blk.push_back((v >> (8 * i)) & 0xFF);
    };
    // An empty vendor string, then the number of comments. Each comment follows as a length and
    // its text.
    put32(0);
    put32(2);
    put32((uint32_t)comment.size());
    blk.insert(blk.end(), comment.begin(), comment.end());
    put32(3);
    blk.insert(blk.end(), {'a', '=', 'b'});

    Format f;
    // Created first, so it is stream 0 and the cover art lands at index 1.
    NXStream *st = nx_format_new_stream(f.s, nullptr);
    ASSERT_EQ(kr_vorbis_stream_comment(f.s, st, blk.data(), (int)blk.size()), 1);
    EXPECT_TRUE(st->event_flags & NXSTREAM_EVENT_FLAG_METADATA_UPDATED);
    EXPECT_EQ(nx_dict_count(st->metadata), 1); // the picture is no metadata
    ASSERT_EQ(f.s->nb_streams, 2u);
    EXPECT_EQ(f.s->streams[1]->codecpar->codec_id, NX_CODEC_ID_PNG);
}

} // namespace
