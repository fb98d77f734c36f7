// Codec-tag lookups, ISO language codes, MPEG-4 descriptors, extradata
// allocation, PCM codec ids and QuickTime channel layouts.
#include "libnxformat/codec_tags.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxformat/isom.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"

namespace {

// A list is an array of tables closed by a null pointer, so the null must stay last when a table
// is added. The tables themselves end at a row whose id is NX_CODEC_ID_NONE.
const NXCodecTag *const mp4_list[] = {kr_codec_mp4_tags, nullptr};
const NXCodecTag *const mov_list[] = {kr_codec_movvideo_tags, kr_codec_movaudio_tags,
                                      kr_codec_movsubtitle_tags, nullptr};

} // namespace

TEST(CodecTags, LookupsOverTablesAndLists)
{
    EXPECT_EQ(nx_codec_get_tag(mp4_list, NX_CODEC_ID_H264), NXMKTAG('a', 'v', 'c', '1'));
    EXPECT_EQ(nx_codec_get_tag(mp4_list, NX_CODEC_ID_HEVC), NXMKTAG('h', 'e', 'v', '1'));
    // The MP4 table has no ProRes row, and a missing tag comes back as 0. A null list gives the
    // same 0 on the next line, so callers cannot tell the two apart.
    EXPECT_EQ(nx_codec_get_tag(mp4_list, NX_CODEC_ID_PRORES), 0u);
    EXPECT_EQ(nx_codec_get_tag(nullptr, NX_CODEC_ID_H264), 0u);
    EXPECT_EQ(nx_codec_get_tag(mov_list, NX_CODEC_ID_MOV_TEXT), NXMKTAG('t', 'e', 'x', 't'));

    EXPECT_EQ(kr_codec_get_id(kr_mov_video_tags(), NXMKTAG('a', 'v', 'c', '1')), NX_CODEC_ID_H264);
    EXPECT_EQ(kr_codec_get_id(kr_mov_video_tags(), NXMKTAG('A', 'V', 'C', '1')), NX_CODEC_ID_H264)
        << "the case-insensitive pass";
    // The first row of a tag wins.
    EXPECT_EQ(kr_codec_get_id(kr_mov_audio_tags(), NXMKTAG('r', 'a', 'w', ' ')), NX_CODEC_ID_PCM_U8);
    EXPECT_EQ(kr_codec_get_id(kr_codec_mp4_tags, NXMKTAG('x', 'x', 'x', 'x')), NX_CODEC_ID_NONE);

    unsigned tag = 0;
    EXPECT_EQ(nx_codec_get_tag_from_lists(mov_list, NX_CODEC_ID_AAC, &tag), 1);
    EXPECT_EQ(tag, static_cast<unsigned>(NXMKTAG('m', 'p', '4', 'a')));
    // The list functions use different signals for failure. The lookup by id returns a found flag
    // and writes the tag through a pointer, while the lookup by tag returns the id itself, with
    // NX_CODEC_ID_NONE for a null list.
    EXPECT_EQ(nx_codec_get_id_from_lists(mov_list, NXMKTAG('s', 'o', 'w', 't')),
              NX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(nx_codec_get_id_from_lists(nullptr, NXMKTAG('s', 'o', 'w', 't')), NX_CODEC_ID_NONE);
    // The object type table shares the row layout of the tag tables, so one lookup serves both:
    // here the "tag" is a small number such as 0x6B rather than four characters.
    EXPECT_EQ(kr_codec_get_id(kr_mp4_obj_type, 1), KR_CODEC_ID_MPEG4SYSTEMS);
    EXPECT_EQ(kr_codec_get_id(kr_mp4_obj_type, 0x6B), NX_CODEC_ID_MP3);
}

TEST(CodecTags, TableSizes)
{
    // Counts rows up to the closing NX_CODEC_ID_NONE row, which is itself left out. A table
    // without that row would be read past its end.
    auto rows = [](const NXCodecTag *t) {
        int n = 0;
        while (t[n].id != NX_CODEC_ID_NONE)
            n++;
        return n;
    };
    // Exact counts, so adding or removing a row in a table means changing its number here too.
    EXPECT_EQ(rows(kr_codec_movvideo_tags), 237);
    EXPECT_EQ(rows(kr_codec_movaudio_tags), 59);
    EXPECT_EQ(rows(kr_codec_movsubtitle_tags), 3);
    EXPECT_EQ(rows(kr_codec_movdata_tags), 1);
    EXPECT_EQ(rows(kr_codec_mp4_tags), 52);
    EXPECT_EQ(rows(kr_mp4_obj_type), 37);
    EXPECT_EQ(rows(kr_mp4_audio_types), 5);
}

TEST(IsoLanguage, QuickTimeAndPackedCodes)
{
    EXPECT_EQ(kr_mov_iso639_to_lang("eng", 0), 0);
    // The packed form holds three letters of five bits, each less 0x60: e, n, g are 5, 14, 7, and
    // 5 * 1024 + 14 * 32 + 7 = 5575.
    EXPECT_EQ(kr_mov_iso639_to_lang("eng", 1), 5575);
    // 21956 is "und" packed the same way: 21 * 1024 + 14 * 32 + 4. The Macintosh mode on the next
    // line has no such default and returns -1.
    EXPECT_EQ(kr_mov_iso639_to_lang("", 1), 21956);
    EXPECT_EQ(kr_mov_iso639_to_lang("", 0), -1);
    EXPECT_EQ(kr_mov_iso639_to_lang("hr ", 0), 18);
    EXPECT_EQ(kr_mov_iso639_to_lang("xyz", 0), -1);
    // Five bits per letter leave room for a to z counted from 0x60, so a code with capitals and a
    // digit cannot be packed.
    EXPECT_EQ(kr_mov_iso639_to_lang("EN1", 1), -1);
    // Either ISO 639-2 form of a language finds its Macintosh code, whichever
    // of the two the Macintosh list spells.
    struct Form {
        const char *code;
        int mac;
    };
    for (const Form f : {Form{"fra", 1}, Form{"fre", 1}, Form{"ger", 2}, Form{"deu", 2},
                         Form{"chi", 19}, Form{"zho", 19}, Form{"dut", 4}, Form{"nld", 4},
                         Form{"ces", 38}, Form{"cze", 38}, Form{"wel", 128}, Form{"cym", 128}})
        EXPECT_EQ(kr_mov_iso639_to_lang(f.code, 0), f.mac) << f.code;

    // Three letters and the terminating zero.
    char lang[4];
    EXPECT_EQ(kr_mov_lang_to_iso639(5575, lang), 1);
    EXPECT_STREQ(lang, "eng");
    // Unpacking 0x7FFF would give 31 in all three fields, and 31 + 0x60 is no letter. The code is
    // refused with 0.
    EXPECT_EQ(kr_mov_lang_to_iso639(0x7FFF, lang), 0);
    EXPECT_EQ(kr_mov_lang_to_iso639(139, lang), 0);
    // A gap inside the Macintosh range: 34 has no language although 19 and 38 on either side do.
    // 139 above is one past 138, which still resolves.
    EXPECT_EQ(kr_mov_lang_to_iso639(34, lang), 0);
    EXPECT_EQ(kr_mov_lang_to_iso639(138, lang), 1);
    EXPECT_STREQ(lang, "jav");
}

TEST(Mpeg4Descriptors, LengthsAndDecoderConfig)
{
    // The low seven bits of a byte carry the length and the top bit announces another byte. 0x84
    // still has its top bit set, so it is the limit of four bytes that ends the read and leaves
    // 0x05 for the caller.
    MemFile len4({0x81, 0x82, 0x83, 0x84, 0x05});
    EXPECT_EQ(kr_mp4_read_descr_len(len4.pb), (1 << 21) | (2 << 14) | (3 << 7) | 4);
    EXPECT_EQ(nxio_r8(len4.pb), 5) << "stops after the fourth byte";

    // Id 7, then flags 0xE0 with the three optional parts present: a two-byte dependency, a URL
    // with its length byte (2, "ab") and a two-byte clock reference. The reader must skip all of
    // them to arrive at 0x99.
    MemFile es({0x00, 0x07, 0xE0, 0x00, 0x01, 0x02, 'a', 'b', 0x00, 0x03, 0x99});
    int es_id = 0;
    kr_mp4_read_es_descr(es.pb, &es_id);
    EXPECT_EQ(es_id, 7);
    EXPECT_EQ(nxio_r8(es.pb), 0x99);

    // Decoder config: MP3 object type, bit rate 128000, then a
    // decoder-specific descriptor that MP3 ignores.
    MemFile dec({0x6B, 0x15, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x11, 0x22});
    NXFormatContext *s = nxformat_alloc_context();
    NXStream *st = nx_format_new_stream(s, nullptr);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(kr_mp4_read_dec_config_descr(nullptr, st, dec.pb), 0);
    EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_MP3);
    EXPECT_EQ(st->codecpar->bit_rate, 128000);
    EXPECT_EQ(st->codecpar->extradata_size, 0);

    // AAC with an AudioSpecificConfig of LC, 44100 Hz, stereo.
    MemFile aac({0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x02, 0x12, 0x10});
    EXPECT_EQ(kr_mp4_read_dec_config_descr(nullptr, st, aac.pb), 0);
    EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_AAC);
    EXPECT_EQ(st->codecpar->sample_rate, 44100);
    EXPECT_EQ(st->codecpar->ch_layout.nb_channels, 2);
    ASSERT_EQ(st->codecpar->extradata_size, 2);
    EXPECT_EQ(st->codecpar->extradata[0], 0x12);

    // AAC cannot do without its config, so a decoder-specific descriptor of length 0 is an error,
    // unlike the ignored one for MP3.
    MemFile empty({0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00});
    EXPECT_EQ(kr_mp4_read_dec_config_descr(nullptr, st, empty.pb), NXERROR_INVALIDDATA);
    nx_format_free_context(s);
}

TEST(Extradata, AllocationSizes)
{
    NXCodecParameters *par = nx_codec_params_create();
    // Size 0 still yields a buffer, because the zeroed padding is allocated on top of the
    // requested size.
    ASSERT_EQ(kr_alloc_extradata(par, 0), 0);
    EXPECT_EQ(par->extradata_size, 0);
    ASSERT_NE(par->extradata, nullptr);
    for (int i = 0; i < NX_INPUT_BUFFER_PADDING_SIZE; i++)
        EXPECT_EQ(par->extradata[i], 0);
    // A refused size leaves the pointer null, so the buffer from the call before cannot be reached
    // through par afterwards.
    EXPECT_EQ(kr_alloc_extradata(par, -1), NXERROR(EINVAL));
    EXPECT_EQ(par->extradata, nullptr);
    // This is 64 below the largest int, too close to it for the padding to be added.
    EXPECT_EQ(kr_alloc_extradata(par, 2147483583), NXERROR(EINVAL));
    ASSERT_EQ(kr_alloc_extradata(par, 5), 0);
    EXPECT_EQ(par->extradata_size, 5);
    nx_codec_params_destroy(&par);
}

TEST(PcmCodecIds, FromSampleProperties)
{
    struct Case {
        int bps, flt, be, sflags;
        NXCodecID id;
    };
    // Bit (bytes - 1) of sflags marks that sample width as signed: 24 bits is 3 bytes, hence bit
    // 2, value 4. Widths round up to whole bytes, so 12 bits with flag 2 gives S16LE. Float cases
    // pass no flags and exist for 32 and 64 bits but not for 16.
    const Case cases[] = {
        {0, 0, 0, 0, NX_CODEC_ID_NONE},        {65, 0, 0, 0, NX_CODEC_ID_NONE},
        {32, 1, 1, 0, NX_CODEC_ID_PCM_F32BE},  {64, 1, 0, 0, NX_CODEC_ID_PCM_F64LE},
        {16, 1, 0, 0, NX_CODEC_ID_NONE},       {8, 0, 0, 1, NX_CODEC_ID_PCM_S8},
        {8, 0, 0, 0, NX_CODEC_ID_PCM_U8},      {16, 0, 1, 2, NX_CODEC_ID_PCM_S16BE},
        {12, 0, 0, 2, NX_CODEC_ID_PCM_S16LE},  {24, 0, 0, 4, NX_CODEC_ID_PCM_S24LE},
        {24, 0, 1, 0, NX_CODEC_ID_PCM_U24BE},  {32, 0, 0, 8, NX_CODEC_ID_PCM_S32LE},
        {64, 0, 1, 128, NX_CODEC_ID_PCM_S64BE}, {64, 0, 0, 0, NX_CODEC_ID_NONE},
        {40, 0, 0, 16, NX_CODEC_ID_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kr_get_pcm_codec_id(c.bps, c.flt, c.be, c.sflags), c.id) << c.bps;
}

TEST(QuickTimeChannelLayout, TagsAndBitmaps)
{
    MemFile out;
    out.make_writer();
    kr_mov_write_chan(out.pb, 0x3);
    kr_mov_write_chan(out.pb, 0x30000);
    nxio_flush(out.pb);
    // Two records of three big-endian 32-bit fields: layout tag, bitmap, description count. Mask
    // 0x3 has a tag of its own, 101 << 16 | 2, and leaves the bitmap 0. Mask 0x30000 has none, so
    // the tag becomes 1 << 16 and the mask goes into the bitmap field.
    const std::vector<uint8_t> expected = {0, 101, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 1,   0, 0, 0, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out.data, expected);
}
