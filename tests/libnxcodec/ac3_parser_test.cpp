// AC-3 and E-AC-3 headers, and the AC-3 parser on hand-made streams.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/ac3_parser.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/libnxcodec/parser_helpers.h"
#include "tests/support/bytes.h"

namespace {

// The defaults make a valid 48 kHz stereo frame of 256 bytes at 64 kbit/s, so a test sets only the
// fields it is about. Values that do not belong to the chosen mode are ignored by the writer: the
// second programme's compression needs acmod 0, xbsi1 needs bsid 6.
struct Ac3Fields {
    int sync = 0x0B77, fscod = 0, frmsizecod = 8, bsid = 8, bsmod = 0, acmod = 2, mixlev = 0,
        surmixlev = 0, dsurmod = 1, lfe = 0, dialnorm = 27;
    bool second_programme_compr = false;
    bool xbsi1 = false;
};

// The bit stream information of an AC-3 frame (bitstream id up to 10).
BitBuilder ac3_bsi(const Ac3Fields &f)
{
    BitBuilder b;
    b.put(16, f.sync);
    b.put(16, 0); // crc1
    b.put(2, f.fscod);
    b.put(6, f.frmsizecod);
    b.put(5, f.bsid);
    b.put(3, f.bsmod);
    b.put(3, f.acmod);
    // Which fields follow depends on acmod, and one field too many would shift all later bits.
    // Stereo has the surround flag, modes with three front channels (3, 5, 7) a centre level,
    // modes with bit 4 set a surround level. Mode 7 therefore writes both levels, 4 bits in all.
    if (f.acmod == 2) {
        b.put(2, f.dsurmod);
    } else {
        if ((f.acmod & 1) && f.acmod != 1)
            b.put(2, f.mixlev);
        if (f.acmod & 4)
            b.put(2, f.surmixlev);
    }
    b.put(1, f.lfe);
    b.put(5, f.dialnorm);
    b.put(1, 0); // compre
    b.put(1, 0); // langcode
    b.put(1, 0); // audprodie
    // Dual mono repeats the level and the optional-field flags for the second programme; the 12 is
    // read back as -12.
    if (f.acmod == 0) {
        b.put(5, 12);
        b.put(1, f.second_programme_compr);
        if (f.second_programme_compr)
            b.put(8, 0x5A);
        b.put(1, 0);
        b.put(1, 0);
    }
    b.put(2, 0); // copyright, original
    // Bitstream id 6 has two extension flags where other ids have the time code flags. The first
    // extension adds 14 bits, and its four levels differ from each other so that a mix-up of
    // fields shows in the test.
    if (f.bsid == 6) {
        b.put(1, f.xbsi1);
        if (f.xbsi1) {
            b.put(2, 2); // dmixmod
            b.put(3, 4); // ltrtcmixlev
            b.put(3, 1); // ltrtsurmixlev, raised to 3
            b.put(3, 6); // lorocmixlev
            b.put(3, 7); // lorosurmixlev
        }
        b.put(1, 0);
    } else {
        b.put(1, 0);
        b.put(1, 0);
    }
    b.put(1, 0); // addbsie
    return b;
}

// The defaults give an independent 48 kHz stereo frame of six blocks. frmsiz counts 16-bit words
// less one, so 255 means 512 bytes.
struct Eac3Fields {
    int strmtyp = 0, substreamid = 0, frmsiz = 255, fscod = 0, numblkscod = 3, fscod2 = 0,
        acmod = 2, lfe = 0, bsid = 16;
    int chanmap = -1; // dependent frames: -1 no map
};

BitBuilder eac3_bsi(const Eac3Fields &f)
{
    BitBuilder b;
    b.put(16, 0x0B77);
    b.put(2, f.strmtyp);
    b.put(3, f.substreamid);
    b.put(11, f.frmsiz);
    b.put(2, f.fscod);
    // With fscod 3 these two bits hold the reduced rate code instead of the block count, and
    // numblkscod is ignored.
    b.put(2, f.fscod == 3 ? f.fscod2 : f.numblkscod);
    b.put(3, f.acmod);
    b.put(1, f.lfe);
    b.put(5, f.bsid);
    b.put(5, 20); // dialnorm
    b.put(1, 0);  // compre
    if (f.acmod == 0) {
        b.put(5, 20);
        b.put(1, 0);
    }
    if (f.strmtyp == 1) {
        b.put(1, f.chanmap >= 0);
        if (f.chanmap >= 0)
            b.put(16, f.chanmap);
    }
    b.put(1, 0); // mixmdate
    b.put(1, 0); // infomdate
    // Codes 0 to 2 mean 1 to 3 blocks and code 3 means 6; a reduced sample rate implies 6. An
    // independent frame with fewer than 6 blocks carries one more flag, without which the last
    // flag would be misplaced.
    const int blocks = f.fscod == 3 ? 6 : (f.numblkscod == 3 ? 6 : f.numblkscod + 1);
    if (f.strmtyp == 0 && blocks != 6)
        b.put(1, 0);
    b.put(1, 0); // addbsie
    return b;
}

// A whole frame of the given size with a valid CRC over everything after
// the sync word.
std::vector<uint8_t> finish_frame(BitBuilder b, int frame_size, uint8_t fill)
{
    std::vector<uint8_t> f = b.bytes;
    // Leaves room for the two CRC bytes. The size must exceed the header's length by at least 2,
    // as a smaller one would cut the header off.
    f.resize(static_cast<size_t>(frame_size - 2), fill);
    const uint32_t crc = nx_crc(nx_crc_get_table(NX_CRC_16_ANSI), 0, f.data() + 2, f.size() - 2);
    // The low byte goes first. In the other order the CRC check would fail, and the parser would
    // cut the frame without reporting its parameters.
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// The reader works on a padded copy but is told the unpadded length. The result is 0 or one of the
// specific parse errors, which the buffer wrapper does not pass on.
int parse(const std::vector<uint8_t> &bytes, KRAC3HeaderInfo *hdr)
{
    const std::vector<uint8_t> p = padded(bytes);
    KRBitReader gb;
    kr_br_init8(&gb, p.data(), static_cast<int>(bytes.size()));
    return kr_ac3_parse_header_bits(&gb, hdr);
}

TEST(Ac3Header, Ac3StereoFields)
{
    Ac3Fields f;
    f.bsmod = 2;
    KRAC3HeaderInfo h;
    ASSERT_EQ(parse(ac3_bsi(f).bytes, &h), 0);
    EXPECT_EQ(h.sync_word, 0x0B77);
    EXPECT_EQ(h.bitstream_id, 8);
    EXPECT_EQ(h.bitstream_mode, 2);
    EXPECT_EQ(h.sample_rate, 48000);
    EXPECT_EQ(h.bit_rate, 64000u);
    // frmsizecod 8 without its lowest bit gives rate code 4, that is 64 kbit/s: 1536 samples at 48
    // kHz then take 256 bytes.
    EXPECT_EQ(h.ac3_bit_rate_code, 4);
    EXPECT_EQ(h.frame_size, 256);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.channel_mode, 2);
    EXPECT_EQ(h.dolby_surround_mode, 1);
    EXPECT_EQ(h.channel_layout, NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT);
    EXPECT_EQ(h.num_blocks, 6);
    EXPECT_EQ(h.frame_type, KR_EAC3_FRAME_TYPE_AC3_CONVERT);
    // A stereo frame codes no mix levels, so these two are the parser's defaults.
    EXPECT_EQ(h.center_mix_level, 5);
    EXPECT_EQ(h.surround_mix_level, 6);
    EXPECT_EQ(h.dialog_normalization[0], -27);
    EXPECT_EQ(h.sr_shift, 0);
}

TEST(Ac3Header, FrameSizesRatesAndShift)
{
    // At 44.1 kHz the lowest bit of frmsizecod adds one 16-bit word: code 0 gives 138 bytes, code
    // 1 gives 140. Bitstream ids 9 and 10 divide sample rate and bit rate by 2 and 4 but leave the
    // frame size alone, so 48000 Hz and 64000 bit/s become 12000 and 16000 with 256 bytes.
    struct Case {
        int fscod, frmsizecod, bsid;
        int frame_size, sample_rate;
        unsigned bit_rate;
    } cases[] = {
        {1, 1, 8, 140, 44100, 32000},  {1, 0, 8, 138, 44100, 32000},
        {0, 37, 8, 2560, 48000, 640000}, {2, 36, 8, 3840, 32000, 640000},
        {1, 1, 9, 140, 22050, 16000},  {0, 8, 10, 256, 12000, 16000},
        {1, 37, 8, 2788, 44100, 640000},
    };
    for (const Case &c : cases) {
        Ac3Fields f;
        f.fscod = c.fscod;
        f.frmsizecod = c.frmsizecod;
        f.bsid = c.bsid;
        KRAC3HeaderInfo h;
        ASSERT_EQ(parse(ac3_bsi(f).bytes, &h), 0) << c.frmsizecod;
        EXPECT_EQ(h.frame_size, c.frame_size) << c.fscod << "/" << c.frmsizecod;
        EXPECT_EQ(h.sample_rate, c.sample_rate) << c.bsid;
        EXPECT_EQ(h.bit_rate, c.bit_rate) << c.bsid;
    }
}

TEST(Ac3Header, MixLevelsLfeAndDualMono)
{
    Ac3Fields f;
    f.acmod = 7;
    f.mixlev = 1;
    f.surmixlev = 2;
    f.lfe = 1;
    KRAC3HeaderInfo h;
    ASSERT_EQ(parse(ac3_bsi(f).bytes, &h), 0);
    // The results are not the 2-bit codes themselves: centre code 1 comes out as 5 and surround
    // code 2 as 7.
    EXPECT_EQ(h.center_mix_level, 5);
    EXPECT_EQ(h.surround_mix_level, 7);
    EXPECT_EQ(h.channels, 6);
    EXPECT_EQ(h.channel_layout, NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_FRONT_CENTER |
                                    NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT | NX_CH_LOW_FREQUENCY);

    Ac3Fields dual;
    dual.acmod = 0;
    dual.second_programme_compr = true;
    ASSERT_EQ(parse(ac3_bsi(dual).bytes, &h), 0);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.dialog_normalization[1], -12);
    EXPECT_EQ(h.compression_exists[1], 1);
    EXPECT_EQ(h.heavy_dynamic_range[1], 0x5A);

    Ac3Fields alt;
    alt.bsid = 6;
    alt.acmod = 7;
    alt.xbsi1 = true;
    ASSERT_EQ(parse(ac3_bsi(alt).bytes, &h), 0);
    EXPECT_EQ(h.preferred_downmix, 2);
    EXPECT_EQ(h.center_mix_level_ltrt, 4);
    EXPECT_EQ(h.surround_mix_level_ltrt, 3);
    // These come from the extension's last two levels and replace the ordinary mix fields, which
    // this frame codes as 0.
    EXPECT_EQ(h.center_mix_level, 6);
    EXPECT_EQ(h.surround_mix_level, 7);
}

TEST(Ac3Header, Eac3Fields)
{
    KRAC3HeaderInfo h;
    Eac3Fields f;
    ASSERT_EQ(parse(eac3_bsi(f).bytes, &h), 0);
    EXPECT_EQ(h.bitstream_id, 16);
    EXPECT_EQ(h.frame_type, KR_EAC3_FRAME_TYPE_INDEPENDENT);
    EXPECT_EQ(h.frame_size, 512);
    EXPECT_EQ(h.num_blocks, 6);
    EXPECT_EQ(h.sample_rate, 48000);
    EXPECT_EQ(h.bit_rate, 128000u);
    EXPECT_EQ(h.crc1, 0);

    // One block instead of six in the same 512 bytes means 256 samples rather than 1536, so the
    // bit rate is six times as high: 8 * 512 * 48000 / 256 = 768000.
    f.numblkscod = 0;
    ASSERT_EQ(parse(eac3_bsi(f).bytes, &h), 0);
    EXPECT_EQ(h.num_blocks, 1);
    EXPECT_EQ(h.bit_rate, 768000u);

    // numblkscod is still 0 here, yet six blocks are expected because the reduced rate implies
    // them. fscod2 1 selects 44100 Hz, halved to 22050 with a shift of 1.
    f.fscod = 3;
    f.fscod2 = 1;
    ASSERT_EQ(parse(eac3_bsi(f).bytes, &h), 0);
    EXPECT_EQ(h.sample_rate, 22050);
    EXPECT_EQ(h.sr_shift, 1);
    EXPECT_EQ(h.num_blocks, 6);

    Eac3Fields dep;
    dep.strmtyp = 1;
    dep.chanmap = 0xF801; // L C R Ls Rs LFE
    ASSERT_EQ(parse(eac3_bsi(dep).bytes, &h), 0);
    EXPECT_EQ(h.frame_type, KR_EAC3_FRAME_TYPE_DEPENDENT);
    EXPECT_EQ(h.channel_map_present, 1);
    EXPECT_EQ(h.channel_map, 0xF801);
}

TEST(Ac3Header, Errors)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int err;
    };
    // Each case starts from fresh defaults and spoils one property, so the expected error can only
    // come from that check. Keep the resets when adding cases, or an earlier fault may be reported
    // first.
    std::vector<Case> cases;
    Ac3Fields f;
    f.sync = 0x0B78;
    cases.push_back({ac3_bsi(f).bytes, KR_AAC_AC3_PARSE_ERROR_SYNC});
    f = Ac3Fields();
    f.bsid = 17;
    cases.push_back({ac3_bsi(f).bytes, KR_AAC_AC3_PARSE_ERROR_BSID});
    f = Ac3Fields();
    f.fscod = 3;
    cases.push_back({ac3_bsi(f).bytes, KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE});
    f = Ac3Fields();
    f.frmsizecod = 38;
    cases.push_back({ac3_bsi(f).bytes, KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE});
    Eac3Fields e;
    e.substreamid = 1;
    cases.push_back({eac3_bsi(e).bytes, KR_AAC_AC3_PARSE_ERROR_FRAME_TYPE});
    e = Eac3Fields();
    e.strmtyp = 3;
    cases.push_back({eac3_bsi(e).bytes, KR_AAC_AC3_PARSE_ERROR_FRAME_TYPE});
    e = Eac3Fields();
    // Stands for (2 + 1) * 2 = 6 bytes, too few for a header.
    e.frmsiz = 2;
    cases.push_back({eac3_bsi(e).bytes, KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE});
    e = Eac3Fields();
    e.fscod = 3;
    e.fscod2 = 3;
    cases.push_back({eac3_bsi(e).bytes, KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE});
    e = Eac3Fields();
    e.strmtyp = 1;
    e.chanmap = 0xFFFF; // 22 channels
    cases.push_back({eac3_bsi(e).bytes, KR_AAC_AC3_PARSE_ERROR_CHANNEL_MAP});

    for (size_t i = 0; i < cases.size(); i++) {
        KRAC3HeaderInfo h;
        EXPECT_EQ(parse(cases[i].bytes, &h), cases[i].err) << i;
        const std::vector<uint8_t> p = padded(cases[i].bytes);
        // The wrapper is handed an existing struct on the stack, so nothing here may be freed.
        // Whatever the specific error was, it returns the general one.
        KRAC3HeaderInfo *ph = &h;
        EXPECT_EQ(kr_ac3_parse_header_buf(&ph, p.data(), cases[i].bytes.size()),
                  NXERROR_INVALIDDATA);
    }
    // Pins the numeric values, since the checks above compare by name and would still pass if a
    // definition changed.
    EXPECT_EQ(KR_AAC_AC3_PARSE_ERROR_BSID, -33754122);
    EXPECT_EQ(KR_AAC_AC3_PARSE_ERROR_FRAME_TYPE, -84085770);
    EXPECT_EQ(KR_AAC_AC3_PARSE_ERROR_CHANNEL_MAP, -117640202);
}

TEST(Ac3Header, BufferWrappers)
{
    const std::vector<uint8_t> frame = padded(ac3_bsi(Ac3Fields()).bytes);
    // Starting from null makes the wrapper allocate the struct, which the caller then owns and
    // frees.
    KRAC3HeaderInfo *h = nullptr;
    const int bits = kr_ac3_parse_header_buf(&h, frame.data(), 32);
    ASSERT_NE(h, nullptr);
    // The default header is 67 bits long, so the return value is a position in bits, not bytes.
    EXPECT_GT(bits, 60);
    EXPECT_EQ(h->frame_size, 256);
    EXPECT_EQ(kr_ac3_parse_header_buf(&h, nullptr, 32), NXERROR_INVALIDDATA);
    // 2^28 bytes are 2^31 bits, one more than a 32-bit signed bit count can hold.
    EXPECT_EQ(kr_ac3_parse_header_buf(&h, frame.data(), 268435456), NXERROR_INVALIDDATA);
    nx_freep(&h);

    uint8_t bsid = 0;
    uint16_t size = 0;
    EXPECT_EQ(nx_ac3_parse_header(frame.data(), 8, &bsid, &size), 0);
    EXPECT_EQ(bsid, 8);
    EXPECT_EQ(size, 256);
    const uint8_t junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(nx_ac3_parse_header(junk, sizeof(junk), &bsid, &size), NXERROR_INVALIDDATA);
}

TEST(Ac3Header, FindSyncWordInEitherByteOrder)
{
    // The wanted value is the offset of the first sync byte. A pair at the very end still counts,
    // while half a sync word or an empty input is an error.
    struct Case {
        std::vector<uint8_t> bytes;
        int want;
    } cases[] = {
        {{0x0B, 0x77}, 0},
        {{0x77, 0x0B}, 0},
        {{0x00, 0x0B, 0x77}, 1},
        {{1, 2, 3, 0x0B, 0x77, 9}, 3},
        {{1, 2, 0x77, 0x0B}, 2},
        {{0x00, 0x0B}, NXERROR_INVALIDDATA},
        {{1, 2, 3, 4, 5}, NXERROR_INVALIDDATA},
        {{}, NXERROR_INVALIDDATA},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kr_ac3_find_syncword(c.bytes.data(), static_cast<int>(c.bytes.size())), c.want);
}

uint64_t state_of(const std::vector<uint8_t> &bytes)
{
    // Packs the bytes as a sliding 64-bit window with the newest byte lowest. More than 8 bytes
    // would push the first ones out at the top.
    uint64_t s = 0;
    for (uint8_t b : bytes)
        s = s << 8 | b;
    return s;
}

TEST(Ac3Header, SyncFunctionReadsEitherByteOrder)
{
    std::vector<uint8_t> hdr = ac3_bsi(Ac3Fields()).bytes;
    // Seven header bytes fill the low end of the 8-byte state; the byte in front of them belongs
    // to whatever came before.
    hdr.resize(7);
    int need = 0, start = 0;
    EXPECT_EQ(kr_ac3_sync(state_of({0xAA, hdr[0], hdr[1], hdr[2], hdr[3], hdr[4], hdr[5], hdr[6]}),
                          &need, &start),
              256);
    EXPECT_EQ(need, 1);
    EXPECT_EQ(start, 1);
    // In swapped order the last place belongs to hdr[7], which was cut off above. A 0 goes there,
    // and the size must still come out as 256.
    const std::vector<uint8_t> swapped = {0xAA, hdr[1], hdr[0], hdr[3], hdr[2], hdr[5], hdr[4], 0};
    EXPECT_EQ(kr_ac3_sync(state_of(swapped), &need, &start), 256);
    EXPECT_EQ(kr_ac3_sync(state_of({1, 2, 3, 4, 5, 6, 7, 8}), &need, &start), 0);

    Eac3Fields dep;
    dep.strmtyp = 1;
    std::vector<uint8_t> d = eac3_bsi(dep).bytes;
    d.insert(d.begin(), 0);
    d.resize(8);
    EXPECT_EQ(kr_ac3_sync(state_of(d), &need, &start), 512);
    // A dependent frame continues the one before it, so it must not be marked as the start of a
    // new output frame.
    EXPECT_EQ(start, 0);
    EXPECT_EQ(need, 1);
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Ac3Parser, SplitsAStreamIntoFramesInAnyChunking)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 4; i++) {
        Ac3Fields f;
        f.fscod = i == 3 ? 1 : 0; // the last frame at 44.1 kHz
        // The odd code makes no difference at 48 kHz (256 bytes) but adds a word at 44.1 kHz,
        // hence 280 for the last frame. The sizes given to finish_frame must match what the header
        // states, or the parser would cut elsewhere.
        f.frmsizecod = 9;
        f.bsmod = 7;
        frames.push_back(finish_frame(ac3_bsi(f), i == 3 ? 280 : 256, static_cast<uint8_t>(i)));
    }
    const std::vector<uint8_t> stream = concat(frames);
    // The chunks cover the whole stream at once, single bytes, sizes that split headers and frames
    // at odd places, and exactly one 48 kHz frame.
    for (size_t chunk : {stream.size(), size_t{1}, size_t{5}, size_t{100}, size_t{256}}) {
        ParserRun r(NX_CODEC_ID_AC3);
        r.run(stream, chunk);
        EXPECT_EQ(r.frames, frames) << "chunk " << chunk;
        EXPECT_EQ(r.durations, std::vector<int>(4, 1536)) << "chunk " << chunk;
        // The last frame only comes out at the end of the stream, and is
        // still described.
        EXPECT_EQ(r.rates, (std::vector<int>{48000, 48000, 48000, 44100}));
        EXPECT_EQ(r.avctx->codec_id, NX_CODEC_ID_AC3);
        EXPECT_EQ(r.avctx->ch_layout.nb_channels, 2);
        EXPECT_EQ(r.avctx->ch_layout.u.mask, NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT);
        EXPECT_EQ(r.avctx->audio_service_type, 8) << "karaoke with more than one channel";
        EXPECT_EQ(r.avctx->bit_rate, 64000);
        EXPECT_EQ(r.s->key_frame, -1);
    }
}

TEST(Ac3Parser, Eac3StreamSwitchesTheCodecAndJoinsDependentFrames)
{
    Eac3Fields ind;
    ind.numblkscod = 0; // 1 block: 256 samples
    ind.frmsiz = 63;    // 128 bytes
    ind.acmod = 7;
    ind.lfe = 1;
    // Copied from the independent frame so that size and block count agree; only the type and the
    // channel fields change.
    Eac3Fields dep = ind;
    dep.strmtyp = 1;
    dep.acmod = 2;
    dep.lfe = 0;
    dep.chanmap = 0x0600;
    std::vector<std::vector<uint8_t>> want;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; i++) {
        const auto a = finish_frame(eac3_bsi(ind), 128, 0x11);
        const auto b = finish_frame(eac3_bsi(dep), 128, 0x22);
        want.push_back(concat({a, b}));
        stream.insert(stream.end(), want.back().begin(), want.back().end());
    }
    for (size_t chunk : {stream.size(), size_t{7}, size_t{128}}) {
        // Opened as AC-3 on purpose: the parser must change the codec id once it reads the
        // bitstream id.
        ParserRun r(NX_CODEC_ID_AC3);
        r.run(stream, chunk);
        EXPECT_EQ(r.frames, want) << chunk;
        EXPECT_EQ(r.avctx->codec_id, NX_CODEC_ID_EAC3);
        // Each joined pair lasts one block of 256 samples, since the dependent frame adds channels
        // and not time.
        EXPECT_EQ(r.durations, std::vector<int>(3, 256));
        // The last (dependent) frame describes the output.
        EXPECT_EQ(r.avctx->ch_layout.nb_channels, 2);
        // Only the dependent frame's 128 bytes count, giving 192000, although the output holds 256
        // bytes.
        EXPECT_EQ(r.avctx->bit_rate, 8LL * 128 * 48000 / 256);
    }
}

TEST(Ac3Parser, FramesWithBadCrcAreCutButNotReported)
{
    auto frame = finish_frame(ac3_bsi(Ac3Fields()), 256, 3);
    // Byte 100 lies in the filling, well after the header. The header still parses and gives the
    // right cut, so only the CRC can stop the parser from reporting rate and duration.
    frame[100] ^= 1;
    ParserRun r(NX_CODEC_ID_AC3);
    r.run(concat({frame, frame}), 64);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], frame);
    EXPECT_EQ(r.avctx->sample_rate, 0);
    EXPECT_EQ(r.durations, std::vector<int>(2, 0));
}

TEST(Ac3Parser, ByteSwappedStreamIsCut)
{
    auto frame = finish_frame(ac3_bsi(Ac3Fields()), 256, 3);
    // The frame size is even, so every byte has a partner and the sync word and the size fields
    // are all swapped.
    for (size_t i = 0; i < frame.size(); i += 2)
        std::swap(frame[i], frame[i + 1]);
    ParserRun r(NX_CODEC_ID_AC3);
    r.run(concat({frame, frame, frame}), 1000);
    EXPECT_EQ(r.frames, (std::vector<std::vector<uint8_t>>(3, frame)));
}

TEST(Ac3Parser, CompleteFramesPassThroughAndAreRead)
{
    const auto frame = padded(finish_frame(ac3_bsi(Ac3Fields()), 256, 9));
    ParserRun r(NX_CODEC_ID_AC3);
    // Must be set before the first parse call. The parser then does not search for frame limits
    // but hands the caller's own buffer back, which the pointer comparison checks.
    r.s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
    const uint8_t *out = nullptr;
    int out_size = 0;
    EXPECT_EQ(nx_parser_parse(r.s, r.avctx, &out, &out_size, frame.data(), 256, 0, 0, 0), 256);
    EXPECT_EQ(out, frame.data());
    EXPECT_EQ(out_size, 256);
    EXPECT_EQ(r.s->duration, 1536);
    EXPECT_EQ(r.avctx->sample_rate, 48000);
    // A frame whose stated size runs past the input reports nothing.
    Ac3Fields big;
    // Code 37 states 2560 bytes at 48 kHz, ten times what is passed in.
    big.frmsizecod = 37;
    const auto truncated = padded(finish_frame(ac3_bsi(big), 256, 9));
    ParserRun r2(NX_CODEC_ID_AC3);
    r2.s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
    EXPECT_EQ(nx_parser_parse(r2.s, r2.avctx, &out, &out_size, truncated.data(), 256, 0, 0, 0),
              256);
    EXPECT_EQ(out_size, 256);
    EXPECT_EQ(r2.avctx->sample_rate, 0);
}

} // namespace

namespace {

// Random bytes with sync words sprinkled in: every length taken from a
// header must be checked before use (run under the sanitizers).
TEST(Ac3Parser, SurvivesRandomInput)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::vector<uint8_t> data = pseudo_random_bytes(600 + seed * 37, seed);
        // Start and spacing vary with the seed, so sync words fall at different places relative to
        // the chunks. Odd seeds write them in normal order, even seeds swapped.
        for (size_t i = seed % 7; i + 1 < data.size(); i += 50 + seed) {
            data[i] = seed & 1 ? 0x0B : 0x77;
            data[i + 1] = seed & 1 ? 0x77 : 0x0B;
        }
        for (NXCodecID id : {NX_CODEC_ID_AC3, NX_CODEC_ID_AAC}) {
            ParserRun r(id);
            // Chunks run from 14 bytes for seed 1 to 521 for seed 40.
            r.run(data, 1 + seed * 13);
            size_t total = 0;
            for (const auto &f : r.frames)
                total += f.size();
            EXPECT_EQ(total, data.size()) << "every byte comes out once";
        }
        const std::vector<uint8_t> p = padded(data);
        KRAC3HeaderInfo *h = nullptr;
        // At least 9 bytes remain at each offset. Results are ignored because only the memory
        // accesses matter here; the struct is reused between calls and freed once after the loop.
        for (size_t off = 0; off + 8 < data.size(); off += 11)
            kr_ac3_parse_header_buf(&h, p.data() + off, data.size() - off);
        nx_freep(&h);
    }
}

} // namespace
