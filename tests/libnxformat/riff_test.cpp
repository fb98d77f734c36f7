// RIFF audio headers, chunk framing and INFO lists.
#include "libnxformat/riff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first, as RIFF fields are stored; bits above the lowest 16 are dropped.
void put16(Bytes &b, unsigned v)
{
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// The terminating zero is not copied. Callers that need one in the data add it themselves.
void put_text(Bytes &b, const char *s) { b.insert(b.end(), s, s + strlen(s)); }

// Builds the 16 common bytes: tag, channels, rate, bytes per second, block align and bits. Stereo
// 16-bit at 44100 gives 176400 bytes per second and a block of 4. A test that needs an extension
// appends it.
Bytes wave_format(unsigned tag, unsigned channels, uint32_t rate, unsigned bits)
{
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, channels * bits / 8);
    put16(b, bits);
    return b;
}

// Reads directly from the vector it owns, so the bytes must not be resized once the context is set
// up. A copied Reader would still point into the original's bytes.
struct Reader {
    Bytes bytes;
    NXIOContext ctx;
    explicit Reader(Bytes b) : bytes(std::move(b))
    {
        krio_init_read_context(&ctx, bytes.data(), (int)bytes.size());
    }
};

struct Params {
    NXCodecParameters *par = nx_codec_params_create();
    ~Params() { nx_codec_params_destroy(&par); }
};

// Tests lend pb an I/O context they own themselves and set it back to null before the destructor
// runs.
struct Format {
    NXFormatContext *s = nxformat_alloc_context();
    ~Format() { nx_format_free_context(s); }
};

// Runs write on a growing memory buffer and returns the bytes. Closing hands the buffer to the
// caller, so it is freed after the copy. The check is an EXPECT because an ASSERT cannot be used
// in a function that returns a value.
template <typename F>
Bytes written_by(F &&write)
{
    NXIOContext *pb = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&pb), 0);
    write(pb);
    uint8_t *data = nullptr;
    int size = nxio_close_dyn_buf(pb, &data);
    Bytes out(data, data + size);
    nx_free(data);
    return out;
}

TEST(RiffWavHeader, ReadsCodecFromTagAndBits)
{
    // The bytes always form a full 16-byte header, and size alone decides how much is read. In the
    // first row the 16 bits are present but lie beyond size 14, so the result is 8-bit.
    struct Case {
        unsigned tag, bits;
        int size;
        NXCodecID expected;
    } cases[] = {
        {1, 16, 14, NX_CODEC_ID_PCM_U8}, // plain WAVEFORMAT: bits default to 8
        {1, 16, 16, NX_CODEC_ID_PCM_S16LE},
        {1, 24, 16, NX_CODEC_ID_PCM_S24LE},
        {1, 8, 16, NX_CODEC_ID_PCM_U8},
        {3, 64, 16, NX_CODEC_ID_PCM_F64LE},
        {3, 32, 16, NX_CODEC_ID_PCM_F32LE},
        {0x11, 8, 16, NX_CODEC_ID_ADPCM_ZORK},
        {0x11, 4, 16, NX_CODEC_ID_ADPCM_IMA_WAV},
    };
    for (const Case &c : cases) {
        Reader r(wave_format(c.tag, 2, 44100, c.bits));
        Params p;
        ASSERT_EQ(kr_get_wav_header(nullptr, &r.ctx, p.par, c.size, 0), 0);
        EXPECT_EQ(p.par->codec_id, c.expected) << c.tag << "/" << c.bits << "/" << c.size;
        EXPECT_EQ(p.par->codec_tag, c.tag);
        EXPECT_EQ(p.par->codec_type, NXMEDIA_TYPE_AUDIO);
        EXPECT_EQ(p.par->sample_rate, 44100);
        EXPECT_EQ(p.par->ch_layout.nb_channels, 2);
        // The reader has to stop exactly at the given size, or whatever follows in the file would
        // be read from the wrong place.
        EXPECT_EQ(nxio_tell(&r.ctx), c.size);
    }
}

TEST(RiffWavHeader, ExtensibleTakesTagFromSubformat)
{
    // The full header is 40 bytes: 16 common ones, the 2-byte extension size and 22 bytes of
    // extension. The tag 0xFFFE only says that the real one is in the sub-format.
    Bytes b = wave_format(0xFFFE, 2, 48000, 32);
    put16(b, 22);         // extension size
    put16(b, 0);          // valid bits: keep 32
    put32(b, 0x3);        // front left and right
    put32(b, 3);          // IEEE float on the media-subtype base
    put32(b, 0x00100000);
    put32(b, 0xAA000080);
    put32(b, 0x719B3800);
    Reader r(b);
    Params p;
    ASSERT_EQ(kr_get_wav_header(nullptr, &r.ctx, p.par, (int)b.size(), 0), 0);
    EXPECT_EQ(p.par->codec_id, NX_CODEC_ID_PCM_F32LE);
    // The tag 3 from the start of the sub-format replaces 0xFFFE.
    EXPECT_EQ(p.par->codec_tag, 3u);
    EXPECT_EQ(p.par->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(p.par->ch_layout.u.mask, 0x3u);
}

TEST(RiffWavHeader, ExtensionSizeIsLimitedToTheHeader)
{
    // An extension claiming 100 bytes in a 22-byte header reads only 4.
    Bytes b = wave_format(0x55, 2, 44100, 0);
    put16(b, 100);
    put32(b, 0xDEADBEEF);
    b.resize(b.size() + 8, 0xAA); // bytes behind the header
    Reader r(b);
    Params p;
    // Of the 22 bytes, 16 are common fields and 2 the extension size, which leaves 4. The 0xAA
    // bytes behind them must stay unread.
    ASSERT_EQ(kr_get_wav_header(nullptr, &r.ctx, p.par, 22, 0), 0);
    EXPECT_EQ(p.par->codec_id, NX_CODEC_ID_MP3);
    ASSERT_EQ(p.par->extradata_size, 4);
    EXPECT_EQ(NX_RL32(p.par->extradata), 0xDEADBEEFu);
    EXPECT_EQ(nxio_tell(&r.ctx), 22);
}

TEST(RiffWavHeader, RejectsShortHeadersAndBadRates)
{
    {
        Reader r(wave_format(1, 2, 44100, 16));
        Params p;
        // The shortest form has 14 bytes, without the bits field, so 13 is refused even though
        // more data follows.
        EXPECT_EQ(kr_get_wav_header(nullptr, &r.ctx, p.par, 13, 0), NXERROR_INVALIDDATA);
    }
    {
        Reader r(wave_format(1, 2, 0, 16));
        Params p;
        LogCapture log;
        EXPECT_EQ(kr_get_wav_header(nullptr, &r.ctx, p.par, 16, 0), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid sample rate: 0\n"));
    }
}

struct WrittenHeader {
    int ret;
    Bytes bytes;
};

// A non-zero mask sets the speaker layout, and channels is then ignored; with mask 0 the default
// layout for that count is used. Both the writer's return value and its bytes are kept, since a
// refused header matters only through the former.
WrittenHeader put_header(NXCodecID id, unsigned tag, int rate, uint64_t mask, int channels)
{
    Params p;
    p.par->codec_type = NXMEDIA_TYPE_AUDIO;
    p.par->codec_id = id;
    p.par->codec_tag = tag;
    p.par->sample_rate = rate;
    nx_channel_layout_uninit(&p.par->ch_layout);
    if (mask)
        nx_channel_layout_from_mask(&p.par->ch_layout, mask);
    else
        nx_channel_layout_default(&p.par->ch_layout, channels);
    WrittenHeader w;
    // The callback stores ret while written_by runs, before the bytes are assigned.
    w.bytes = written_by([&](NXIOContext *pb) { w.ret = kr_put_wav_header(nullptr, pb, p.par, 0); });
    return w;
}

TEST(RiffWavHeader, WritesPlainPcmForStereoUpTo48k)
{
    WrittenHeader w = put_header(NX_CODEC_ID_PCM_S16LE, 1, 48000, 0x3, 2);
    // The return value is the header size. Plain PCM has no extension size field, so it ends after
    // the bits at offset 14.
    ASSERT_EQ(w.ret, 16);
    ASSERT_EQ(w.bytes.size(), 16u);
    EXPECT_EQ(NX_RL16(&w.bytes[0]), 1u);
    EXPECT_EQ(NX_RL32(&w.bytes[8]), 192000u);
    EXPECT_EQ(NX_RL16(&w.bytes[12]), 4u);
    EXPECT_EQ(NX_RL16(&w.bytes[14]), 16u);
}

TEST(RiffWavHeader, WritesExtensibleAbove48k)
{
    WrittenHeader w = put_header(NX_CODEC_ID_PCM_S16LE, 1, 96000, 0x3, 2);
    // The rate alone forces the long form here: stereo 16-bit at 48000 still gets 16 bytes.
    ASSERT_EQ(w.ret, 40);
    ASSERT_EQ(w.bytes.size(), 40u);
    EXPECT_EQ(NX_RL16(&w.bytes[0]), 0xFFFEu);
    EXPECT_EQ(NX_RL16(&w.bytes[16]), 22u); // extension size
    EXPECT_EQ(NX_RL16(&w.bytes[18]), 16u); // valid bits
    EXPECT_EQ(NX_RL32(&w.bytes[20]), 0x3u);
    // The first four bytes are the PCM tag 1, low byte first; the other twelve are the fixed base
    // shared by sub-formats made from a tag.
    static constexpr uint8_t subformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(memcmp(&w.bytes[24], subformat, 16), 0);

    // And reads back as the same codec.
    Reader r(w.bytes);
    Params p;
    ASSERT_EQ(kr_get_wav_header(nullptr, &r.ctx, p.par, 40, 0), 0);
    EXPECT_EQ(p.par->codec_id, NX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(p.par->sample_rate, 96000);
}

TEST(RiffWavHeader, WritesExtensibleForWideSamples)
{
    WrittenHeader w = put_header(NX_CODEC_ID_PCM_S24LE, 1, 44100, 0x3, 2);
    // The rate is below 48000, so the 24-bit width alone brings the long form. Bytes per second
    // are 44100 * 2 * 3 = 264600.
    ASSERT_EQ(w.ret, 40);
    EXPECT_EQ(NX_RL16(&w.bytes[0]), 0xFFFEu);
    EXPECT_EQ(NX_RL32(&w.bytes[8]), 264600u); // bytes per second
    EXPECT_EQ(NX_RL16(&w.bytes[12]), 6u);     // block align
    EXPECT_EQ(NX_RL16(&w.bytes[14]), 24u);
}

TEST(RiffWavHeader, WriteRejectsMissingTagAndAdtsWithoutConfig)
{
    EXPECT_EQ(put_header(NX_CODEC_ID_PCM_S16LE, 0, 44100, 0x3, 2).ret, -1);
    // The tag field has 16 bits, so 0x10000 cannot be stored and is refused like a missing tag.
    EXPECT_EQ(put_header(NX_CODEC_ID_PCM_S16LE, 0x10000, 44100, 0x3, 2).ret, -1);
    LogCapture log;
    EXPECT_EQ(put_header(NX_CODEC_ID_AAC, 0xFF, 44100, 0x3, 2).ret, NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("ADTS is only supported with codec tag 0x1610\n"));
}

TEST(RiffChunks, EndTagPadsOddPayloadsAndStoresTheUnpaddedSize)
{
    Bytes out = written_by([](NXIOContext *pb) {
        int64_t start = kr_start_tag(pb, "abcd");
        // The returned position is that of the payload, behind 4 bytes of name and 4 of size.
        // kr_end_tag needs it to find the size field and fill it in.
        EXPECT_EQ(start, 8);
        nxio_write(pb, reinterpret_cast<const uint8_t *>("xyz"), 3);
        kr_end_tag(pb, start);
        // This byte shows that the position is back at the end after the size was filled in: it
        // must land at offset 12, behind 8 header bytes, 3 of payload and 1 of padding.
        nxio_w8(pb, 0x55);
    });
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(memcmp(out.data(), "abcd", 4), 0);
    EXPECT_EQ(NX_RL32(&out[4]), 3u);
    EXPECT_EQ(out[11], 0);
    EXPECT_EQ(out[12], 0x55);
}

// The size is written as given and not taken from the text, so tests can state a wrong one. The
// extra zero may serve as the text's terminator or as the pad byte, depending on that size.
Bytes info_chunk(const char *tag, uint32_t size, const char *text, bool pad)
{
    Bytes b;
    put_text(b, tag);
    put32(b, size);
    put_text(b, text);
    if (pad)
        b.push_back(0);
    return b;
}

TEST(RiffInfo, ReadsSubchunksAndPadsOddSizes)
{
    Bytes b = info_chunk("INAM", 5, "Song", true); // "Song\0"
    b.push_back(0);                                // and the pad byte
    Bytes c = info_chunk("IART", 4, "Bob", true);
    b.insert(b.end(), c.begin(), c.end());
    Reader r(b);
    Format f;
    f.s->pb = &r.ctx;
    // The size covers the sub-chunks alone: 8 + 5 + 1 for the first and 8 + 4 for the second, 26
    // bytes.
    ASSERT_EQ(kr_read_riff_info(f.s, (int64_t)b.size()), 0);
    EXPECT_EQ(nxio_tell(&r.ctx), (int64_t)b.size()); // the odd chunk took 6 bytes
    ASSERT_NE(nx_dict_get(f.s->metadata, "INAM", nullptr, 0), nullptr);
    EXPECT_STREQ(nx_dict_get(f.s->metadata, "INAM", nullptr, 0)->value, "Song");
    EXPECT_STREQ(nx_dict_get(f.s->metadata, "IART", nullptr, 0)->value, "Bob");
    f.s->pb = nullptr;
}

TEST(RiffInfo, SubchunkSizesAreCheckedAgainstTheList)
{
    // Each sub-chunk fits in the bytes that follow but not in the list
    // handed to the reader, whose size stops before them.
    struct Case {
        uint32_t size;
    } cases[] = {{64}, {0xFFFFFFFF}, {0xFFFFFFF0}, {0x7FFFFFFF}};
    for (const Case &c : cases) {
        Bytes b = {'x', 'x', 'x', 'x'};
        Bytes chunk = info_chunk("INAM", c.size, "abc", true);
        b.insert(b.end(), chunk.begin(), chunk.end());
        b.resize(200, 'x');
        Reader r(b);
        // The list starts at offset 4, so its end must be counted from the current position and
        // not from the start of the input.
        nxio_skip(&r.ctx, 4);
        Format f;
        f.s->pb = &r.ctx;
        LogCapture log;
        // The list has 16 bytes and the sub-chunk header takes 8, so at most 8 remain for the
        // payload.
        EXPECT_EQ(kr_read_riff_info(f.s, 16), NXERROR_INVALIDDATA) << c.size;
        EXPECT_TRUE(log.contains("too big INFO subchunk\n"));
        EXPECT_EQ(nx_dict_count(f.s->metadata), 0);
        f.s->pb = nullptr;
    }
}

TEST(RiffInfo, ResynchronisesAfterAMissingPadByte)
{
    // The first chunk's odd size lacks its pad byte; the second header
    // then starts one byte earlier than expected.
    Bytes b = info_chunk("INAM", 3, "ab", true); // "ab\0"
    Bytes c = info_chunk("IART", 4, "Bob", true);
    b.insert(b.end(), c.begin(), c.end());
    Reader r(b);
    Format f;
    f.s->pb = &r.ctx;
    // The first chunk ends at offset 11, but rounding its size up leads to 12, inside the name
    // IART. The reader has to step back one byte to find the header.
    EXPECT_EQ(kr_read_riff_info(f.s, (int64_t)b.size()), 0);
    ASSERT_NE(nx_dict_get(f.s->metadata, "IART", nullptr, 0), nullptr);
    EXPECT_STREQ(nx_dict_get(f.s->metadata, "IART", nullptr, 0)->value, "Bob");
    f.s->pb = nullptr;
}

TEST(RiffInfo, WritesKnownTagsAndReadsThemBack)
{
    Format f;
    nx_dict_set(&f.s->metadata, "title", "Song", 0);
    nx_dict_set(&f.s->metadata, "artist", "Bob", 0);
    nx_dict_set(&f.s->metadata, "unrelated", "x", 0);
    Bytes out = written_by([&](NXIOContext *pb) {
        // The context is lent only for the write, since written_by closes it as soon as the
        // callback returns.
        f.s->pb = pb;
        kr_riff_write_info(f.s);
        f.s->pb = nullptr;
    });
    ASSERT_GE(out.size(), 12u);
    EXPECT_EQ(memcmp(out.data(), "LIST", 4), 0);
    // The size field leaves out the list's own name and size, so here it is 38 - 8 = 30.
    EXPECT_EQ(NX_RL32(&out[4]), out.size() - 8);
    EXPECT_EQ(memcmp(&out[8], "INFO", 4), 0);
    // IART before INAM, each text zero-terminated and padded to even size.
    Bytes expected;
    // The x characters stand in for the size, which was checked above; the comparison below skips
    // these 12 bytes.
    put_text(expected, "LISTxxxxINFO");
    Bytes art = info_chunk("IART", 4, "Bob", true);
    Bytes nam = info_chunk("INAM", 5, "Song", true);
    nam.push_back(0);
    expected.insert(expected.end(), art.begin(), art.end());
    expected.insert(expected.end(), nam.begin(), nam.end());
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(memcmp(out.data() + 12, expected.data() + 12, out.size() - 12), 0);

    // The reader expects to start at the first sub-chunk, so the 12 bytes up to and including INFO
    // are dropped from both the data and the size.
    Reader r(Bytes(out.begin() + 12, out.end()));
    Format g;
    g.s->pb = &r.ctx;
    ASSERT_EQ(kr_read_riff_info(g.s, (int64_t)out.size() - 12), 0);
    EXPECT_STREQ(nx_dict_get(g.s->metadata, "INAM", nullptr, 0)->value, "Song");
    g.s->pb = nullptr;
}

TEST(RiffInfo, WritesNothingWithoutInfoTags)
{
    Format f;
    nx_dict_set(&f.s->metadata, "unrelated", "x", 0);
    Bytes out = written_by([&](NXIOContext *pb) {
        f.s->pb = pb;
        kr_riff_write_info(f.s);
        f.s->pb = nullptr;
    });
    // Without a matching key even the LIST header is left out, not written with an empty body.
    EXPECT_TRUE(out.empty());
}

} // namespace
