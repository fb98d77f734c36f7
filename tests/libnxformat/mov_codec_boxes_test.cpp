// Codec configuration boxes of MOV/MP4 sample entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxformat/mov_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a layout into its descriptive name, so a mismatch in a test reads as "stereo" against
// "mono" and not as two masks. The result is copied out of the local buffer into the returned
// string.
std::string layout_text(const NXChannelLayout &l)
{
    char buf[128];
    nx_channel_layout_describe(&l, buf, sizeof(buf));
    return buf;
}

// Yields -1 when the stream carries no service type side data, which keeps "absent" apart from
// service 0, a value some cases expect.
int32_t service_type(const NXCodecParameters *par)
{
    const NXPacketSideData *sd = nx_side_data_array_get(par->coded_side_data,
                                                        par->nb_coded_side_data,
                                                        NX_PKT_DATA_AUDIO_SERVICE_TYPE);
    if (!sd)
        return -1;
    int32_t v;
    // The side data is a plain byte buffer, so the value is copied out rather than read through a
    // cast pointer, which could break alignment and aliasing rules.
    memcpy(&v, sd->data, sizeof(v));
    return v;
}

// The second box must return 0, not an error: a duplicate configuration is logged and dropped, and
// parsing of the file goes on with the first four bytes intact.
TEST(MovGlbl, KeepsFirstConfigurationOnly)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_glbl, "avcC", BoxBytes().bytes({1, 0x64, 0, 0x1F})), 0);
    LogCapture log;
    ASSERT_EQ(m.run(kr_mov_read_glbl, "avcC", BoxBytes().bytes({1, 0x4D, 0, 0x1E})), 0);
    EXPECT_TRUE(log.contains("ignoring multiple glbl\n"));
    EXPECT_EQ(m.extradata(), (Bytes{1, 0x64, 0, 0x1F}));
}

// The sample entry's tag alone does not settle the codec here; reading an hvcC box under dvh1
// does. The 23 bytes are kept whole, with nothing stripped.
TEST(MovGlbl, HvccOnDolbyVisionEntryBecomesHevc)
{
    MovFixture m;
    m.par->codec_tag = kr_mov_tag("dvh1");
    ASSERT_EQ(m.run(kr_mov_read_glbl, "hvcC", BoxBytes().zeros(23)), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_HEVC);
    EXPECT_EQ(m.par->extradata_size, 23);
}

// Unlike avcC above, vvcC opens with a 32-bit version and flags word. Six bytes go in and the last
// two come out.
TEST(MovGlbl, VvccDropsVersionAndFlags)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_glbl, "vvcC", BoxBytes().u32(0).bytes({0xAA, 0xBB})), 0);
    EXPECT_EQ(m.extradata(), (Bytes{0xAA, 0xBB}));
}

// A nonzero current item means the box belongs to an item and not to the stream, so the call
// succeeds but must leave the stream's extradata unset.
TEST(MovGlbl, AppliesToNoStreamWhileAnItemIsRead)
{
    MovFixture m;
    m.c.cur_item_id = 3;
    ASSERT_EQ(m.run(kr_mov_read_glbl, "av1C", BoxBytes().bytes({0x81, 0, 0, 0})), 0);
    EXPECT_EQ(m.par->extradata, nullptr);
}

TEST(MovGlbl, SizeBeyondTheInputIsRefusedBeforeAllocating)
{
    MovFixture m;
    MemFile f(Bytes(16, 0));
    // The box claims 2^29 bytes (512 MiB) while the input holds 16. A configuration that cannot be
    // complete is an error here, and no extradata may be left behind.
    EXPECT_EQ(kr_mov_read_glbl(&m.c, f.pb, KRMovBox{kr_mov_tag("avcC"), 1 << 29}), NXERROR_INVALIDDATA);
    EXPECT_EQ(m.par->extradata, nullptr);

    // Appended boxes keep what the input holds.
    m.par->codec_id = NX_CODEC_ID_ALAC;
    MemFile g(Bytes(16, 7));
    LogCapture log;
    EXPECT_EQ(kr_mov_read_alac(&m.c, g.pb, KRMovBox{kr_mov_tag("alac"), 1 << 29}), 0);
    // 8 bytes of rebuilt box header plus the 16 that were there; the claimed size does not decide
    // the final extradata size.
    EXPECT_EQ(m.par->extradata_size, 8 + 16);
    EXPECT_TRUE(log.contains("truncated extradata\n"));
}

// Descriptors nest, each as a tag, a length and a body, so they are built from the inside out: an
// outer length can be computed once the inner one is finished. The lengths are below 128 and fit
// in one byte.
TEST(MovEsds, AacAudioSpecificConfigBecomesExtradata)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    // ES descriptor, decoder configuration (object type 0x40, audio),
    // decoder specific information: AAC LC, 44100 Hz, 2 channels.
    BoxBytes dsi = BoxBytes().u8(0x05).u8(2).bytes({0x12, 0x10});
    // 13 is the fixed part: object type 1, stream type 1, buffer size 3 and two bit rates of 4
    // each. With the 4-byte inner descriptor the length is 17.
    BoxBytes dcd = BoxBytes().u8(0x04).u8(static_cast<unsigned>(13 + dsi.size()));
    dcd.u8(0x40).u8(0x15).u24(0).u32(128000).u32(128000).append(dsi);
    BoxBytes es = BoxBytes().u8(0x03).u8(static_cast<unsigned>(3 + dcd.size()));
    es.u16(1).u8(0).append(dcd);
    ASSERT_EQ(m.run(kr_mov_read_esds, "esds", BoxBytes().u32(0).append(es)), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_AAC);
    // 0x12 0x10 is 00010 0100 0010 000 in bits: object type 2 (AAC LC), rate index 4 (44100 Hz),
    // channel configuration 2. The rate and channel count checked below come from these bits, as
    // nothing else in the box gives them.
    EXPECT_EQ(m.extradata(), (Bytes{0x12, 0x10}));
    EXPECT_EQ(m.par->sample_rate, 44100);
    EXPECT_EQ(m.par->ch_layout.nb_channels, 2);
    EXPECT_EQ(m.par->bit_rate, 128000);
}

// One AC-3 or E-AC-3 configuration: the bit fields to pack, and the layout name and service type
// expected from them.
struct Ac3Case {
    const char *name;
    bool eac3;
    unsigned acmod, lfe, bsmod;
    const char *layout;
    int32_t service;
};

class MovAc3Config : public ::testing::TestWithParam<Ac3Case> {};

TEST_P(MovAc3Config, SetsLayoutAndServiceType)
{
    const Ac3Case &t = GetParam();
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    // The two boxes pack the same fields at different places. dac3 is 24 bits, so acmod 7 with LFE
    // gives 7 << 11 | 1 << 10 = 0x3C00. dec3 has a 16-bit word first, then bsmod from bit 12:
    // bsmod 7 with acmod 2 gives 0x7400.
    BoxBytes b;
    if (t.eac3)
        b.u16(0).u24(t.bsmod << 12 | t.acmod << 9 | t.lfe << 8);
    else
        b.u24(t.bsmod << 14 | t.acmod << 11 | t.lfe << 10);
    ASSERT_EQ(m.run(t.eac3 ? kr_mov_read_dec3 : kr_mov_read_dac3, t.eac3 ? "dec3" : "dac3", b),
              0);
    EXPECT_EQ(layout_text(m.par->ch_layout), t.layout);
    EXPECT_EQ(service_type(m.par), t.service);
}

// Service 7 depends on the channel mode: with acmod 1 (mono) it stays 7, with acmod 2 it becomes
// 8. The last row needs all five bits of the dec3 field: cut to three, 0x11 would read as 1.
const Ac3Case ac3_cases[] = {
    {"dac3_5_1_side", false, 7, 1, 0, "5.1(side)", 0},
    {"dac3_mono", false, 1, 0, 2, "mono", 2},
    {"dac3_karaoke_stereo", false, 2, 0, 7, "stereo", 8},
    {"dac3_service7_mono", false, 1, 0, 7, "mono", 7},
    {"dac3_back_centre", false, 4, 0, 0, "3.0(back)", 0},
    {"dec3_karaoke_stereo", true, 2, 0, 7, "stereo", 8},
    {"dec3_five_bit_service", true, 7, 1, 0x11, "5.1(side)", 0x11},
};

// The case names serve as test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MovAc3Config, ::testing::ValuesIn(ac3_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MovDdts, ReadsRateFrameSizeAndLayout)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    BoxBytes b;
    // The two rates after the sample rate are the maximum and the average; with 0 in the first,
    // the expected 1536000 can come from the second alone. The top two bits of 0x40 are 01, the
    // code for 1024 samples a frame. 0x0B sets bits 0, 1 and 3 of the channel mask.
    b.u32(48000).u32(0).u32(1536000).u8(24).u8(0x40).zeros(3).u16(0x0B).u8(0);
    ASSERT_EQ(b.size(), 20u);
    ASSERT_EQ(m.run(kr_mov_read_ddts, "ddts", b), 0);
    EXPECT_EQ(m.par->sample_rate, 48000);
    EXPECT_EQ(m.par->bit_rate, 1536000);
    EXPECT_EQ(m.par->bits_per_coded_sample, 24);
    EXPECT_EQ(m.par->frame_size, 1024);
    EXPECT_EQ(layout_text(m.par->ch_layout), "3.1"); // FC, FL FR, LFE

    MovFixture bad(NXMEDIA_TYPE_AUDIO);
    LogCapture log;
    // The rate becomes 0x8000BB80, whose top bit makes it negative as a signed 32-bit integer. A
    // fresh fixture is used so that nothing from the first read carries over.
    b.b[0] = 0x80; // negative rate
    EXPECT_EQ(bad.run(kr_mov_read_ddts, "ddts", b), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid sample rate"));
}

// The box is big-endian and the Ogg header little-endian, so each wide field is swapped: 312
// (0x0138) becomes 38 01, 48000 (0xBB80) becomes 80 BB 00 00, and the gain 0xFFFE becomes FE FF.
// The version byte changes from 0 to 1. The 3840 samples of preroll are 80 ms at 48 kHz.
TEST(MovDops, BuildsTheOggIdentificationHeader)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    BoxBytes b;
    b.u8(0).u8(2).u16(312).u32(48000).u16(0xFFFE).u8(0);
    ASSERT_EQ(m.run(kr_mov_read_dops, "dOps", b), 0);
    const Bytes expect = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                          0x80, 0xBB, 0, 0, 0xFE, 0xFF, 0};
    EXPECT_EQ(m.extradata(), expect);
    EXPECT_EQ(m.par->initial_padding, 312);
    EXPECT_EQ(m.par->seek_preroll, 3840);

    // A second one finds extradata present.
    EXPECT_EQ(m.run(kr_mov_read_dops, "dOps", b), NXERROR_INVALIDDATA);
}

// A box written with the Ogg header's byte order (GStreamer's mp4mux) is
// read as it was written, beside the same box big-endian above; a rate
// that reads plausibly both ways keeps the big-endian reading.
TEST(MovDops, ReadsALittleEndianBoxAsWritten)
{
    const Bytes expect = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                          0x80, 0xBB, 0, 0, 0xFE, 0xFF, 0};
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    BoxBytes b;
    // Read big-endian, the rate would be 0x80BB0000, over two billion; read little-endian it is
    // 48000. That implausible rate is what gives the byte order away, and the padding and gain
    // must then follow the same order.
    b.u8(0).u8(2).bytes({0x38, 0x01, 0x80, 0xBB, 0, 0, 0xFE, 0xFF}).u8(0);
    ASSERT_EQ(m.run(kr_mov_read_dops, "dOps", b), 0);
    EXPECT_EQ(m.extradata(), expect);
    EXPECT_EQ(m.par->initial_padding, 312);

    // 0 Hz (unknown) reads alike either way: big-endian it is.
    MovFixture z(NXMEDIA_TYPE_AUDIO);
    BoxBytes zb;
    zb.u8(0).u8(2).u16(312).u32(0).u16(0).u8(0);
    ASSERT_EQ(z.run(kr_mov_read_dops, "dOps", zb), 0);
    // Had the box been taken as little-endian, the padding would be 0x3801, or 14337.
    EXPECT_EQ(z.par->initial_padding, 312);
}

// The first payload has the full 11 bytes but version 1; the second has version 0 and is one byte
// short. Both must fail before any extradata is set.
TEST(MovDops, RefusesOtherVersionsAndShortPayloads)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    LogCapture log;
    EXPECT_EQ(m.run(kr_mov_read_dops, "dOps", BoxBytes().u8(1).zeros(10)), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("unsupported OpusSpecificBox version\n"));
    EXPECT_EQ(m.run(kr_mov_read_dops, "dOps", BoxBytes().zeros(10)), NXERROR_INVALIDDATA);
    EXPECT_EQ(m.par->extradata, nullptr);
}

TEST(MovDfla, TakesStreamInfo)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    BoxBytes info = BoxBytes().zeros(34);
    info.b[0] = 0x10;
    LogCapture log;
    // The block header byte holds a last-block flag in its top bit and the type in the other
    // seven. 0x00 is STREAMINFO with more blocks to follow, hence the warning although no further
    // block is read. The 34 bytes after the header become the extradata.
    ASSERT_EQ(m.run(kr_mov_read_dfla, "dfLa", BoxBytes().u32(0).u8(0x00).u24(34).append(info)), 0);
    EXPECT_EQ(m.extradata(), info.b);
    EXPECT_TRUE(log.contains("non-STREAMINFO FLACMetadataBlock(s) ignored\n"));

    MovFixture bad(NXMEDIA_TYPE_AUDIO);
    // 0x84 is the last-block flag with type 4, so the first block is not STREAMINFO and is refused
    // despite its fitting length.
    EXPECT_EQ(bad.run(kr_mov_read_dfla, "dfLa", BoxBytes().u32(0).u8(0x84).u24(34).zeros(34)),
              NXERROR_INVALIDDATA);
}

// One pcmC box under a given sample entry format. Bit 0 of the flags selects little-endian
// samples.
struct PcmcCase {
    const char *format;
    unsigned flags, bits;
    NXCodecID expect; // NONE for invalid data
};

class MovPcmc : public ::testing::TestWithParam<PcmcCase> {};

TEST_P(MovPcmc, ChoosesCodec)
{
    const PcmcCase &t = GetParam();
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    // The format must be set before the box is read: the same flags and size mean integer samples
    // under ipcm and float samples under fpcm.
    m.sc->format = MovFixture::mov_tag_of(t.format);
    LogCapture log;
    const int ret = m.run(kr_mov_read_pcmc, "pcmC", BoxBytes().u32(0).u8(t.flags).u8(t.bits));
    if (t.expect == NX_CODEC_ID_NONE) {
        EXPECT_EQ(ret, NXERROR_INVALIDDATA);
        return;
    }
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(m.par->codec_id, t.expect);
    EXPECT_EQ(m.par->bits_per_coded_sample, static_cast<int>(t.bits));
}

// The refused rows are a sample size the format has no codec for (8-bit ipcm, 16-bit fpcm) and an
// entry format that is neither of the two.
INSTANTIATE_TEST_SUITE_P(Cases, MovPcmc,
                         ::testing::Values(PcmcCase{"ipcm", 0, 16, NX_CODEC_ID_PCM_S16BE},
                                           PcmcCase{"ipcm", 1, 24, NX_CODEC_ID_PCM_S24LE},
                                           PcmcCase{"ipcm", 1, 32, NX_CODEC_ID_PCM_S32LE},
                                           PcmcCase{"fpcm", 0, 32, NX_CODEC_ID_PCM_F32BE},
                                           PcmcCase{"fpcm", 1, 64, NX_CODEC_ID_PCM_F64LE},
                                           PcmcCase{"ipcm", 0, 8, NX_CODEC_ID_NONE},
                                           PcmcCase{"fpcm", 0, 16, NX_CODEC_ID_NONE},
                                           PcmcCase{"lpcm", 0, 16, NX_CODEC_ID_NONE}),
                         nxtest::NameFrom<&PcmcCase::format>{});

// The steps share one stream, so order matters: 0 must leave the codec big-endian for 1 to switch
// it. 8-bit samples have no byte order and stay as they are.
TEST(MovEnda, SwitchesBigEndianPcmOnly)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.par->codec_id = NX_CODEC_ID_PCM_S24BE;
    ASSERT_EQ(m.run(kr_mov_read_enda, "enda", BoxBytes().u16(0)), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_PCM_S24BE);
    ASSERT_EQ(m.run(kr_mov_read_enda, "enda", BoxBytes().u16(1)), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_PCM_S24LE);
    m.par->codec_id = NX_CODEC_ID_PCM_U8;
    ASSERT_EQ(m.run(kr_mov_read_enda, "enda", BoxBytes().u16(1)), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_PCM_U8);
}

TEST(MovDmlp, ReadsRateAndChannelAssignment)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    // Rate bits 9: 44100 << 1; assignment FL FR, FC, LFE, SL SR.
    ASSERT_EQ(m.run(kr_mov_read_dmlp, "dmlp", BoxBytes().u32(0x9u << 28 | 0xF).zeros(6)), 0);
    // Rate bits 9 are 8 | 1: the 8 picks the 44100 family over 48000 and the low bits give the
    // shift, 44100 << 1 = 88200. The frame size scales alike, 40 << 1 = 80.
    EXPECT_EQ(m.par->sample_rate, 88200);
    EXPECT_EQ(m.par->frame_size, 80);
    EXPECT_EQ(layout_text(m.par->ch_layout), "5.1(side)");

    // No low assignment: the five bits at 15 stand in; rate bits 15 mean none.
    ASSERT_EQ(m.run(kr_mov_read_dmlp, "dmlp", BoxBytes().u32(0xFu << 28 | 0x1u << 15).zeros(6)), 0);
    EXPECT_EQ(m.par->sample_rate, 0);
    EXPECT_EQ(layout_text(m.par->ch_layout), "stereo");

    // The payload is 10 bytes, the 32-bit word and six more; 9 is too short.
    EXPECT_EQ(m.run(kr_mov_read_dmlp, "dmlp", BoxBytes().zeros(9)), NXERROR_INVALIDDATA);
}

// The 24-byte configuration comes without a box of its own, so one is put around it: 4 bytes of
// size, 4 of tag, 4 of version and flags, then the 24, which makes 36. The last four bytes of the
// payload are left out.
TEST(MovWave, BareAlacConfigurationBecomesAlacBox)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.par->codec_id = NX_CODEC_ID_ALAC;
    BoxBytes config;
    for (int i = 0; i < 24; i++)
        config.u8(0x10 + i);
    ASSERT_EQ(m.run(kr_mov_read_wave, "wave", BoxBytes().append(config).zeros(4)), 0);
    BoxBytes expect = BoxBytes().u32(36).fourcc("alac").u32(0).append(config);
    EXPECT_EQ(m.extradata(), expect.b);
}

TEST(MovWave, QdmcTakesThePayloadAsIs)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.par->codec_id = NX_CODEC_ID_QDMC;
    ASSERT_EQ(m.run(kr_mov_read_wave, "wave", BoxBytes().bytes({1, 2, 3})), 0);
    EXPECT_EQ(m.extradata(), (Bytes{1, 2, 3}));
}

TEST(MovLhvc, ExtendsTheHevcRecord)
{
    MovFixture m;
    BoxBytes hvcc = BoxBytes().zeros(23);
    // Byte 22 of the HEVC record counts its parameter set arrays.
    hvcc.b[22] = 2;
    ASSERT_EQ(m.run(kr_mov_read_glbl, "hvcC", hvcc), 0);
    // A 6-byte header, ending in its own array count of 1, then one array: type byte, a 16-bit
    // count of 1, a 16-bit length of 4 and the 4 bytes. The header is dropped, the 9-byte array is
    // appended and the counts are added, 2 + 1 = 3.
    BoxBytes lhvc = BoxBytes().zeros(5).u8(1).bytes({0xA0, 0, 1, 0, 4, 1, 2, 3, 4});
    ASSERT_EQ(m.run(kr_mov_read_lhvc, "lhvC", lhvc), 0);
    ASSERT_EQ(m.par->extradata_size, 23 + 9);
    EXPECT_EQ(m.par->extradata[22], 3);
    EXPECT_EQ(Bytes(m.par->extradata + 23, m.par->extradata + 32),
              (Bytes{0xA0, 0, 1, 0, 4, 1, 2, 3, 4}));
    EXPECT_TRUE(m.st->disposition & NX_DISPOSITION_MULTILAYER);

    // With no HEVC record to extend, the box is passed over without an error.
    MovFixture none;
    EXPECT_EQ(none.run(kr_mov_read_lhvc, "lhvC", lhvc), 0);
    EXPECT_EQ(none.par->extradata, nullptr);
}

// Repeated boxes accumulate here, where the first test's configuration kept just one. Each is
// stored with a header rebuilt from its size and tag: 8 + 2 = 10, then 8 + 1 = 9.
TEST(MovExtradata, AppendsWholeBoxesForTheMatchingCodec)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.par->codec_id = NX_CODEC_ID_ALAC;
    ASSERT_EQ(m.run(kr_mov_read_alac, "alac", BoxBytes().bytes({7, 8})), 0);
    ASSERT_EQ(m.run(kr_mov_read_alac, "alac", BoxBytes().bytes({9})), 0);
    const Bytes expect = {0, 0, 0, 10, 'a', 'l', 'a', 'c', 7, 8, 0, 0, 0, 9, 'a', 'l', 'a', 'c', 9};
    EXPECT_EQ(m.extradata(), expect);

    // Another codec skips the box.
    ASSERT_EQ(m.run(kr_mov_read_jp2h, "jp2h", BoxBytes().bytes({1})), 0);
    EXPECT_EQ(m.extradata(), expect);
}

TEST(MovExtradata, ShortPayloadKeepsWhatArrived)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.par->codec_id = NX_CODEC_ID_ALAC;
    MemFile f(Bytes{5, 6});
    LogCapture log;
    ASSERT_EQ(kr_mov_read_alac(&m.c, f.pb, KRMovBox{kr_mov_tag("alac"), 6}), 0);
    EXPECT_TRUE(log.contains("truncated extradata\n"));
    // The stored size field still says 14 (8 + 6 declared), while the extradata is cut to the 10
    // bytes that exist. Code that walks these boxes must go by the extradata size as well.
    EXPECT_EQ(m.extradata(), (Bytes{0, 0, 0, 14, 'a', 'l', 'a', 'c', 5, 6}));
}

TEST(MovCin8e, TakesPictureSizeFromTheConfiguration)
{
    MovFixture m;
    m.par->codec_id = NX_CODEC_ID_TARGA_Y216;
    // Height comes before width, both 16-bit big-endian at offset 28.
    BoxBytes b = BoxBytes().zeros(28).u16(480).u16(640);
    ASSERT_EQ(m.run(kr_mov_read_cin8e, "Cin\x8e", b), 0);
    EXPECT_EQ(m.par->width, 640);
    EXPECT_EQ(m.par->height, 480);
}

TEST(MovAclr, SetsColourRange)
{
    MovFixture m;
    m.par->codec_id = NX_CODEC_ID_DNXHD;
    LogCapture log;
    ASSERT_EQ(m.run(kr_mov_read_aclr, "ACLR", BoxBytes().zeros(15)), 0);
    EXPECT_TRUE(log.contains("aclr not decoded - unexpected size 15\n"));
    EXPECT_EQ(m.par->extradata, nullptr);

    // The range value is byte 11 of a 16-byte payload. The whole box is kept too, 8 + 16 = 24
    // bytes.
    ASSERT_EQ(m.run(kr_mov_read_aclr, "ACLR", BoxBytes().zeros(11).u8(2).zeros(4)), 0);
    EXPECT_EQ(m.par->color_range, NXCOL_RANGE_JPEG);
    EXPECT_EQ(m.par->extradata_size, 24);

    // An unknown value leaves the range set by the previous box, but the box is still appended,
    // which doubles the extradata to 48.
    ASSERT_EQ(m.run(kr_mov_read_aclr, "ACLR", BoxBytes().zeros(11).u8(3).zeros(4)), 0);
    EXPECT_EQ(m.par->color_range, NXCOL_RANGE_JPEG);
    EXPECT_TRUE(log.contains("ignored unknown aclr value (3)\n"));
    EXPECT_EQ(m.par->extradata_size, 48);
}

TEST(MovSrat, OverridesRateOfIsoAudioOnly)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.par->sample_rate = 65535;
    LogCapture log;
    ASSERT_EQ(m.run(kr_mov_read_srat, "srat", BoxBytes().u32(0).u32(96000)), 0);
    EXPECT_EQ(m.par->sample_rate, 65535);
    EXPECT_TRUE(log.contains("'srat' within non-isom, skip\n"));

    // The same box now takes effect, since the file counts as ISO media. A rate of 0 afterwards is
    // ignored and 96000 stays.
    m.c.isom = 1;
    ASSERT_EQ(m.run(kr_mov_read_srat, "srat", BoxBytes().u32(0).u32(96000)), 0);
    EXPECT_EQ(m.par->sample_rate, 96000);
    ASSERT_EQ(m.run(kr_mov_read_srat, "srat", BoxBytes().u32(0).u32(0)), 0);
    EXPECT_EQ(m.par->sample_rate, 96000);
}

TEST(MovAres, AvcIntra50FormatsAre1440Wide)
{
    MovFixture m;
    m.par->codec_tag = kr_mov_tag("AVin");
    m.par->codec_id = NX_CODEC_ID_H264;
    m.par->width = 1920;
    // The format number is the 16-bit value at offset 10. It overrides the width of 1920 set
    // above.
    ASSERT_EQ(m.run(kr_mov_read_ares, "ARES", BoxBytes().zeros(10).u16(0xD4D)), 0);
    EXPECT_EQ(m.par->width, 1440);
}

// The first byte decides: 0xC4 has the configuration taken from offset 7, while 0x44 leaves the
// extradata unset and still returns 0.
TEST(MovDvc1, TakesConfigurationAfterTheHeader)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_dvc1, "dvc1", BoxBytes().u8(0xC4).zeros(6).bytes({1, 2})), 0);
    EXPECT_EQ(m.extradata(), (Bytes{1, 2}));
    MovFixture other;
    ASSERT_EQ(other.run(kr_mov_read_dvc1, "dvc1", BoxBytes().u8(0x44).zeros(6).bytes({1, 2})), 0);
    EXPECT_EQ(other.par->extradata, nullptr);
}

} // namespace
