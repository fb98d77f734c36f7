// IAMF descriptor parsing: OBU headers, codec configurations, channel maps
// of scalable layers, scene-based elements, parameter definitions, mix
// presentations, and what bad descriptors are refused with.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "iamf_obu.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/iamf.h"
#include "libnxformat/nxio.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "mem_io.h"

using namespace iamf_obu;

namespace {

// Runs the descriptor parser once, in the constructor, and keeps what the tests look at: the
// filled context, the return value and the read position. The destructor releases the context, so
// pointers taken out of `c` last just as long as this object.
struct Parsed {
    KRIAMFContext c{};
    int ret = 0;
    int64_t pos = 0;

    // A negative size means the whole buffer. A test can pass a smaller or larger size to make the
    // stated length disagree with the bytes that are really there.
    explicit Parsed(const Bytes &bytes, int size = -1)
    {
        MemFile f(bytes);
        ret = kr_iamf_parse_descriptors(&c, f.pb, size < 0 ? static_cast<int>(bytes.size()) : size,
                                        nullptr);
        // Read here because the file object is local to the constructor. On success the position
        // shows where the walk stopped, on failure whether it went back.
        pos = nxio_tell(f.pb);
    }
    ~Parsed()
    {
        // Owned objects left in the records are freed with them.
        kr_iamf_uninit_context(&c);
    }
    // The context holds plain pointers that the destructor frees, so a copy would lead to the same
    // records being freed twice.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};

// Lists the channels in index order. That lets a test compare the order of a custom map, which a
// mask could not express.
std::vector<NXChannel> channels(const NXChannelLayout &layout)
{
    std::vector<NXChannel> out;
    for (int i = 0; i < layout.nb_channels; i++)
        out.push_back(nx_channel_layout_channel_from_index(&layout, static_cast<unsigned>(i)));
    return out;
}

// Builds the payload alone; callers wrap it with obu(0, ...). The id is fixed at 7, so an audio
// element that refers to configuration 0 cannot use this helper. The tag goes in as four bytes
// without a terminator, and a negative roll becomes its 16-bit two's complement: -4 is written as
// 0xFFFC.
Bytes codec_config_payload(const char tag[4], unsigned nb_samples, int roll, const Bytes &config)
{
    Bytes p;
    leb(p, 7);
    raw(p, Bytes(tag, tag + 4));
    leb(p, nb_samples);
    u16(p, static_cast<uint16_t>(roll));
    return raw(p, config);
}

} // namespace

// ---------------------------------------------------------------------------
// OBU headers

TEST(IamfObuHeader, FieldsAndErrors)
{
    // Rows that expect an error give no values after `ret`. The rest become zero and are not
    // compared.
    struct Case {
        const char *name;
        Bytes bytes;
        int ret; // total length, or the error
        unsigned payload;
        int header;
        int type;
        unsigned trim_start, trim_end;
    };
    // The type is in the upper five bits of the first byte: 0x30 >> 3 is 6 and 0x18 >> 3 is 3. Bit
    // 1 announces trim fields and bit 0 an extension, and both count towards the size. In the
    // trimming row, size 7 less three trim bytes leaves 4 of payload, the header is 2 + 3 = 5
    // bytes, and the total is 9. The two-byte size row returns 131 although three bytes are given,
    // so a payload that is not in the buffer is no error at this level.
    const Case cases[] = {
        {"plain", {0x30, 0x04, 1, 2, 3, 4}, 6, 4, 2, 6, 0, 0},
        // Trimming: end 0, start 312 (0xB8 0x02) take three bytes of the size.
        {"trimming", {0x32, 0x07, 0x00, 0xB8, 0x02, 9, 9, 9, 9}, 9, 4, 5, 6, 312, 0},
        // Extension of two bytes passed over.
        {"extension", {0x31, 0x05, 0x02, 0xAA, 0xBB, 7, 7}, 7, 2, 5, 6, 0, 0},
        {"two-byte size", {0x18, 0x80, 0x01}, 131, 128, 3, 3, 0, 0},
        {"size of 2^31", {0x30, 0x80, 0x80, 0x80, 0x80, 0x08}, NXERROR_INVALIDDATA},
        {"size field cut off", {0x30, 0x80}, NXERROR_INVALIDDATA},
        {"trim fields longer than the OBU", {0x32, 0x01, 0x00, 0x00}, NXERROR_INVALIDDATA},
        {"extension size too large", {0x31, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         NXERROR_INVALIDDATA},
        {"empty", {}, NXERROR_INVALIDDATA},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        // The outputs start at values that no row expects, so an expected zero has to be written
        // by the parser and cannot be left over from here.
        unsigned payload = 99, start = 99, end = 99;
        int header = -1;
        KRIAMFOBUType type{};
        const int ret = kr_iamf_parse_obu_header(t.bytes.data(), static_cast<int>(t.bytes.size()),
                                                 &payload, &header, &type, &start, &end);
        EXPECT_EQ(ret, t.ret);
        // After an error the outputs carry no promise, so just the return value is compared.
        if (ret < 0)
            continue;
        EXPECT_EQ(payload, t.payload);
        EXPECT_EQ(header, t.header);
        EXPECT_EQ(type, t.type);
        EXPECT_EQ(start, t.trim_start);
        EXPECT_EQ(end, t.trim_end);
    }
}

// ---------------------------------------------------------------------------
// Codec configurations

TEST(IamfCodecConfig, PcmSampleSizesAndFlags)
{
    struct Case {
        unsigned sample_size, flags;
        NXCodecID codec; // NONE: invalid data
    };
    // The expected codecs fit a sample size rounded down to whole bytes: 20 bits give 2 bytes and
    // S16, 39 bits give 4 bytes and S32. 8 and 40 bits, which give 1 and 5 bytes, are refused.
    // Flag value 1 selects little-endian and 0 big-endian; 2 is refused.
    const Case cases[] = {
        {24, 1, NX_CODEC_ID_PCM_S24LE}, {20, 1, NX_CODEC_ID_PCM_S16LE},
        {16, 0, NX_CODEC_ID_PCM_S16BE}, {32, 0, NX_CODEC_ID_PCM_S32BE},
        {39, 1, NX_CODEC_ID_PCM_S32LE}, {8, 1, NX_CODEC_ID_NONE},
        {40, 1, NX_CODEC_ID_NONE},      {16, 2, NX_CODEC_ID_NONE},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.sample_size << "/" << t.flags);
        Parsed p(ipcm_config(3, t.sample_size, t.flags, 480, 44100));
        if (t.codec == NX_CODEC_ID_NONE) {
            EXPECT_EQ(p.ret, NXERROR_INVALIDDATA);
            // A refused configuration must not stay in the list, where a later element could find
            // it by id.
            EXPECT_EQ(p.c.nb_codec_configs, 0);
            continue;
        }
        ASSERT_EQ(p.ret, 0);
        ASSERT_EQ(p.c.nb_codec_configs, 1);
        const KRIAMFCodecConfig *cc = p.c.codec_configs[0];
        EXPECT_EQ(cc->codec_config_id, 3u);
        EXPECT_EQ(cc->codec_id, t.codec);
        EXPECT_EQ(cc->nb_samples, 480u);
        EXPECT_EQ(cc->sample_rate, 44100);
        EXPECT_EQ(cc->codec_tag, NXMKTAG_LE('i', 'p', 'c', 'm'));
    }
}

TEST(IamfCodecConfig, PcmWithRollDistanceOrTrailingBytesIsInvalid)
{
    // Flags, sample size and a 32-bit rate make a complete PCM configuration. The first check can
    // therefore fail just for the roll of -1, and the second, with roll 0, just for the one extra
    // byte.
    Bytes roll;
    u8(roll, 1);
    u8(roll, 16);
    u32(roll, 48000);
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("ipcm", 960, -1, roll))).ret,
              NXERROR_INVALIDDATA);
    Bytes trailing = roll;
    u8(trailing, 0);
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("ipcm", 960, 0, trailing))).ret,
              NXERROR_INVALIDDATA);
}

TEST(IamfCodecConfig, OpusGetsIdentificationHeaderMagic)
{
    // version, channels, pre-skip, input rate, gain, mapping family
    const Bytes head{1, 2, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0, 0, 0};
    Parsed p(obu(0, codec_config_payload("Opus", 960, -4, head)));
    ASSERT_EQ(p.ret, 0);
    const KRIAMFCodecConfig *cc = p.c.codec_configs[0];
    EXPECT_EQ(cc->codec_id, NX_CODEC_ID_OPUS);
    EXPECT_EQ(cc->sample_rate, 48000);
    EXPECT_EQ(cc->audio_roll_distance, -4);
    // 8 bytes of magic in front of the 11 bytes of the payload.
    ASSERT_EQ(cc->extradata_size, 19);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cc->extradata), 8), "OpusHead");
    // At this stage the header is stored as it came, with its fields still big-endian. The byte
    // order is changed in the copies made for the substreams, which a later test checks.
    EXPECT_EQ(0, memcmp(cc->extradata + 8, head.data(), head.size()));

    // A roll distance of 0 and a header shorter than 11 bytes are refused.
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("Opus", 960, 0, head))).ret, NXERROR_INVALIDDATA);
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("Opus", 960, -4, Bytes(10, 0)))).ret,
              NXERROR_INVALIDDATA);
}

TEST(IamfCodecConfig, FlacSampleRateFromStreamInfo)
{
    Bytes config{0x80, 0x00, 0x00, 0x22}; // last block, STREAMINFO, 34 bytes
    Bytes si(34, 0);
    // 44100 Hz = 0x0AC44 in the 20 bits starting at byte 10.
    si[10] = 0x0A;
    si[11] = 0xC4;
    si[12] = 0x42; // rate low nibble 4, then 1 (channels - 1 = 1: stereo)
    raw(config, si);
    Parsed p(obu(0, codec_config_payload("fLaC", 4096, 0, config)));
    ASSERT_EQ(p.ret, 0);
    const KRIAMFCodecConfig *cc = p.c.codec_configs[0];
    EXPECT_EQ(cc->codec_id, NX_CODEC_ID_FLAC);
    EXPECT_EQ(cc->sample_rate, 44100);
    // The four bytes of the metadata block header are dropped; the extradata is the bare
    // STREAMINFO.
    EXPECT_EQ(cc->extradata_size, 34);

    EXPECT_EQ(Parsed(obu(0, codec_config_payload("fLaC", 4096, -1, config))).ret,
              NXERROR_INVALIDDATA);
    // One byte less leaves 33 bytes behind a block header that still says 34. The roll is back at
    // 0, so the length is the single fault.
    config.pop_back();
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("fLaC", 4096, 0, config))).ret,
              NXERROR_INVALIDDATA);
}

namespace {

// Nests a descriptor with tag 0x05 inside one with tag 0x04, each with a one-byte length. For a
// two-byte `asc` the inner one takes 4 bytes and the outer body 1 + 1 + 11 + 4 = 17. Lengths of
// 128 and more would need the multi-byte form, which this helper does not write.
Bytes aac_config(unsigned object_type, unsigned stream_type_byte, const Bytes &asc)
{
    Bytes specific{0x05, static_cast<uint8_t>(asc.size())};
    raw(specific, asc);
    Bytes dcd;
    u8(dcd, object_type);
    u8(dcd, stream_type_byte);
    raw(dcd, Bytes(11, 0)); // buffer size, maximum and average bit rate
    raw(dcd, specific);
    Bytes out{0x04, static_cast<uint8_t>(dcd.size())};
    return raw(out, dcd);
}

} // namespace

TEST(IamfCodecConfig, AacDecoderConfigDescriptor)
{
    const Bytes asc{0x11, 0x90}; // AAC LC, 48 kHz, stereo
    Parsed p(obu(0, codec_config_payload("mp4a", 1024, -1, aac_config(0x40, 0x15, asc))));
    ASSERT_EQ(p.ret, 0);
    const KRIAMFCodecConfig *cc = p.c.codec_configs[0];
    EXPECT_EQ(cc->codec_id, NX_CODEC_ID_AAC);
    EXPECT_EQ(cc->sample_rate, 48000);
    ASSERT_EQ(cc->extradata_size, 2);
    EXPECT_EQ(cc->extradata[0], 0x11);
    EXPECT_EQ(cc->extradata[1], 0x90);

    // Wrong object type, wrong stream type, upstream flag, no negative roll.
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("mp4a", 1024, -1, aac_config(0x67, 0x15, asc)))).ret,
              NXERROR_INVALIDDATA);
    // The stream type is in the upper six bits: 0x15 >> 2 is 5, the accepted audio stream, while
    // 0x11 >> 2 is 4.
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("mp4a", 1024, -1, aac_config(0x40, 0x11, asc)))).ret,
              NXERROR_INVALIDDATA);
    // 0x17 keeps stream type 5 but sets bit 1, the upstream flag.
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("mp4a", 1024, -1, aac_config(0x40, 0x17, asc)))).ret,
              NXERROR_INVALIDDATA);
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("mp4a", 1024, 0, aac_config(0x40, 0x15, asc)))).ret,
              NXERROR_INVALIDDATA);
}

TEST(IamfCodecConfig, FrameSizeRollAndDuplicates)
{
    // A frame size of zero samples is refused.
    EXPECT_EQ(Parsed(ipcm_config(1, 16, 1, 0)).ret, NXERROR_INVALIDDATA);
    // -roll x nb_samples must fit in 31 bits.
    const Bytes head(11, 0);
    // 2 x 0x40000000 is 2^31, one more than 31 bits can hold. The next check uses 2 x 0x3FFFFFFF =
    // 2^31 - 2, which fits. The same header of zeros is accepted there, so the product alone
    // decides.
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("Opus", 0x40000000, -2, head))).ret,
              NXERROR_INVALIDDATA);
    EXPECT_EQ(Parsed(obu(0, codec_config_payload("Opus", 0x3FFFFFFF, -2, head))).ret, 0);

    // The capture has to exist before the parser runs, or the message would be missed.
    LogCapture log;
    Parsed dup(cat({ipcm_config(1), ipcm_config(1)}));
    EXPECT_EQ(dup.ret, NXERROR_INVALIDDATA);
    // The first configuration stays in the context after the second, with the same id, has failed
    // the whole walk.
    EXPECT_EQ(dup.c.nb_codec_configs, 1);
    EXPECT_TRUE(log.contains("Failed to read obu type 0\n"));
}

TEST(IamfCodecConfig, UnknownTagHasNoCodecAndWarnsOfUnreadBytes)
{
    LogCapture log;
    // An unknown tag is no error: the configuration is kept under its id without a codec. The
    // three bytes that nobody reads lead to a warning, whereas a byte left over in a PCM
    // configuration is an error. Elements that refer to such a configuration are skipped later.
    Parsed p(obu(0, codec_config_payload("abcd", 960, 0, Bytes{1, 2, 3})));
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.c.codec_configs[0]->codec_id, NX_CODEC_ID_NONE);
    EXPECT_TRUE(log.contains("Underread in codec_config_obu. 3 bytes left at the end\n"));
}

// ---------------------------------------------------------------------------
// Channel-based audio elements

namespace {

// Payload of element 1 with one substream (id 0, coupled) and one layer
// whose first byte is given, followed by the layer's optional fields.
Bytes one_layer_element(unsigned layer_byte, const Bytes &optional_fields)
{
    // The fields in order: element id 1, type 0 in the upper three bits, codec configuration 0,
    // one substream with id 0, no parameters. The layer count is again in the upper three bits of
    // its byte. The layer byte has the layout in its upper four bits, 8 for an output gain and 4
    // for a recon gain; it is followed by the counts of substreams and coupled substreams.
    Bytes p;
    leb(p, 1);
    u8(p, 0);
    leb(p, 0);
    leb(p, 1);
    leb(p, 0);
    leb(p, 0);
    u8(p, 1 << 5);
    u8(p, layer_byte);
    u8(p, 1);
    u8(p, 1);
    return raw(p, optional_fields);
}

} // namespace

TEST(IamfAudioElement, StereoThen312MapsPairsBeforeCentreAndLfe)
{
    // Each layer is given as layout, substreams and coupled substreams, and counts just what it
    // adds. Stereo brings one coupled substream. Layout 8, 3.1.2, has 6 channels, so the second
    // layer adds the 4 missing ones as one coupled and two mono substreams, which makes 1 + 3 = 4
    // substreams in all.
    Parsed p(cat({sequence_header(), ipcm_config(0),
                  channel_element(10, 0, {0, 1, 2, 3}, {{1, 1, 1}, {8, 3, 1}})}));
    ASSERT_EQ(p.ret, 0);
    ASSERT_EQ(p.c.nb_audio_elements, 1);
    const KRIAMFAudioElement *ae = p.c.audio_elements[0];
    EXPECT_EQ(ae->audio_element_id, 10u);
    ASSERT_EQ(ae->nb_layers, 2);
    EXPECT_EQ(ae->layers[1].substream_count, 3u);
    EXPECT_EQ(ae->layers[1].coupled_substream_count, 1u);
    ASSERT_EQ(ae->celement->nb_layers, 2u);

    const NXChannelLayout &base = ae->celement->layers[0]->ch_layout;
    EXPECT_EQ(base.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(base.u.mask, NX_CH_LAYOUT_STEREO);
    // The channels of the lower layer come first, then the new pair, then the new single channels.
    // This is the order in which the substreams deliver them, not the order of a native mask.
    EXPECT_EQ(channels(ae->celement->layers[1]->ch_layout),
              (std::vector<NXChannel>{NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT,
                                      NX_CHAN_TOP_FRONT_LEFT, NX_CHAN_TOP_FRONT_RIGHT,
                                      NX_CHAN_FRONT_CENTER, NX_CHAN_LOW_FREQUENCY}));

    ASSERT_EQ(ae->nb_substreams, 4u);
    // Within a layer the coupled substreams come before the mono ones: substream 0 is the stereo
    // base, 1 the top pair, 2 the centre and 3 the LFE.
    const int expect_channels[] = {2, 2, 1, 1};
    for (unsigned i = 0; i < 4; i++) {
        const NXCodecParameters *par = ae->substreams[i].codecpar;
        EXPECT_EQ(ae->substreams[i].audio_substream_id, i);
        EXPECT_EQ(par->ch_layout.nb_channels, expect_channels[i]) << i;
        // The substreams take codec, sample rate and frame size from the configuration that the
        // element refers to.
        EXPECT_EQ(par->codec_id, NX_CODEC_ID_PCM_S16LE);
        EXPECT_EQ(par->sample_rate, 48000);
        EXPECT_EQ(par->frame_size, 960);
    }
}

TEST(IamfAudioElement, LayerMapsAndRefusals)
{
    // The initializer lists do not own their values. The braces of the table below keep the arrays
    // alive as long as the table itself; assigning a list to such a member later would leave it
    // pointing at an array that is gone.
    struct Case {
        const char *name;
        std::initializer_list<unsigned> substreams;
        std::initializer_list<Layer> layers;
        std::vector<NXChannel> last_map; // empty: invalid data
    };
    // Many refusals are plain sums. A coupled substream after mono brings two channels where
    // stereo lacks one. {1, 2, 1} means two substreams, one of them coupled, so 3 channels for a
    // layout of 2. {1, 1, 1} and {8, 3, 1} need 4 substreams where the element has 1. The 5.1
    // layer fails after 3.1.2 because it has no place for the top channels already sent.
    const Case cases[] = {
        // A mono base layer is not carried over into stereo.
        {"mono then stereo", {0, 1}, {{0, 1, 0}, {1, 1, 0}},
         {NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT}},
        {"mono then stereo with a coupled substream", {0, 1}, {{0, 1, 0}, {1, 1, 1}}, {}},
        // Two mono substreams still take the pair FL FR.
        {"stereo of two mono substreams", {0, 1}, {{1, 2, 0}},
         {NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT}},
        {"5.1 in one layer", {0, 1, 2, 3}, {{2, 4, 2}},
         {NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT, NX_CHAN_SIDE_LEFT, NX_CHAN_SIDE_RIGHT,
          NX_CHAN_FRONT_CENTER, NX_CHAN_LOW_FREQUENCY}},
        {"5.1 after 3.1.2", {0, 1, 2, 3, 4}, {{8, 4, 2}, {2, 1, 1}}, {}},
        {"the same layout twice", {0, 1}, {{1, 1, 1}, {1, 1, 1}}, {}},
        {"substreams not matching the channels", {0, 1}, {{1, 2, 1}}, {}},
        {"coupled above substreams", {0, 1}, {{1, 1, 2}}, {}},
        {"layers using too many substreams", {0}, {{1, 1, 1}, {8, 3, 1}}, {}},
        {"substreams left over", {0, 1}, {{1, 1, 1}}, {}},
        {"no layer", {0}, {}, {}},
        {"7 layers", {0}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         {}},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        Parsed p(cat({ipcm_config(0), channel_element(1, 0, t.substreams, t.layers)}));
        if (t.last_map.empty()) {
            EXPECT_EQ(p.ret, NXERROR_INVALIDDATA);
            continue;
        }
        ASSERT_EQ(p.ret, 0);
        const NXIAMFAudioElement *e = p.c.audio_elements[0]->celement;
        // The last layer is the one that shows how channels of lower layers were carried over.
        EXPECT_EQ(channels(e->layers[e->nb_layers - 1]->ch_layout), t.last_map);
    }
}

TEST(IamfAudioElement, ExpandedAndReservedLayouts)
{
    // Expanded layout 4 (TFL TFR) as the only layer.
    Bytes p = one_layer_element(15 << 4, Bytes{4});
    {
        // Layout 15 in the layer byte says that the real layout follows in a byte of its own, here
        // 4.
        Parsed parsed(cat({ipcm_config(0), obu(1, p)}));
        ASSERT_EQ(parsed.ret, 0);
        const NXChannelLayout &l = parsed.c.audio_elements[0]->celement->layers[0]->ch_layout;
        EXPECT_EQ(l.u.mask, NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT);
    }
    // The expanded layout is the last byte of the payload, so it can be replaced in place. A
    // reserved value is reported as unsupported, not as invalid data.
    p.back() = 13;
    EXPECT_EQ(Parsed(cat({ipcm_config(0), obu(1, p)})).ret, NXERROR_PATCHWELCOME);

    LogCapture log;
    // Layout 10 is reserved in the plain four-bit field and gets the same error, with the number
    // in the log.
    EXPECT_EQ(Parsed(cat({ipcm_config(0), channel_element(1, 0, {0}, {{10, 1, 1}})})).ret,
              NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("loudspeaker_layout 10"));
}

TEST(IamfAudioElement, OutputGainAndReconGainFlag)
{
    // Output gain for left and right of -1.5 dB.
    const Bytes p = one_layer_element((1 << 4) | 8 | 4, Bytes{0x30 << 2, 0xFE, 0x80});
    // The layer byte is 0x1C: layout 1, output gain present, recon gain present. The gain flags
    // fill the upper six bits of the next byte, hence 0x30 << 2. The gain is a signed 16-bit value
    // in steps of 1/256 dB: 0xFE80 is -384, and -384 / 256 is -1.5.
    Parsed parsed(cat({ipcm_config(0), obu(1, p)}));
    ASSERT_EQ(parsed.ret, 0);
    const NXIAMFLayer *layer = parsed.c.audio_elements[0]->celement->layers[0];
    EXPECT_EQ(layer->output_gain_flags, 0x30u);
    EXPECT_EQ(layer->output_gain.num, -384);
    EXPECT_EQ(layer->output_gain.den, 256);
    EXPECT_EQ(layer->flags, unsigned(NX_IAMF_LAYER_FLAG_RECON_GAIN));
}

TEST(IamfAudioElement, OpusAndAacDecoderConfigurationsFollowTheSubstreamChannels)
{
    const Bytes head{0, 2, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x05, 0};
    Bytes opus_cfg;
    // Written out by hand because the element below looks for configuration 0, while
    // codec_config_payload uses id 7. The roll 0xFFFC is -4.
    leb(opus_cfg, 0);
    raw(opus_cfg, Bytes{'O', 'p', 'u', 's'});
    leb(opus_cfg, 960);
    u16(opus_cfg, 0xFFFC);
    raw(opus_cfg, head);
    {
        Parsed p(cat({obu(0, opus_cfg), channel_element(1, 0, {0, 1}, {{0, 1, 0}, {1, 1, 0}})}));
        ASSERT_EQ(p.ret, 0);
        const NXCodecParameters *mono = p.c.audio_elements[0]->substreams[0].codecpar;
        ASSERT_EQ(mono->extradata_size, 19);
        // Index 9 is byte 1 of the header behind the 8 bytes of magic. The configuration says 2
        // channels, but this substream carries one, so its own copy is changed to 1.
        EXPECT_EQ(mono->extradata[9], 1);
        // Pre-skip, input rate and gain turned little-endian.
        EXPECT_EQ(mono->extradata[10], 0x38);
        EXPECT_EQ(mono->extradata[11], 0x01);
        // The input rate 0x0000BB80 is big-endian in the bitstream; reversed, its first byte is
        // 0x80. The gain 0x0005 likewise has its low byte first, at index 16.
        EXPECT_EQ(mono->extradata[12], 0x80);
        EXPECT_EQ(mono->extradata[13], 0xBB);
        EXPECT_EQ(mono->extradata[16], 0x05);
        // The roll distance turned into samples: 4 frames of 960.
        EXPECT_EQ(mono->seek_preroll, 3840);
    }

    // AAC: only the channel configuration changes; the bits after it stay.
    Bytes aac;
    leb(aac, 0);
    raw(aac, Bytes{'m', 'p', '4', 'a'});
    leb(aac, 1024);
    u16(aac, 0xFFFF);
    raw(aac, aac_config(0x40, 0x15, Bytes{0x11, 0x94}));
    Parsed p(cat({obu(0, aac), channel_element(1, 0, {0, 1}, {{1, 2, 0}})}));
    ASSERT_EQ(p.ret, 0);
    const NXCodecParameters *par = p.c.audio_elements[0]->substreams[0].codecpar;
    ASSERT_EQ(par->extradata_size, 2);
    EXPECT_EQ(par->extradata[0], 0x11);
    // The four bits of the channel configuration start at the second bit of this byte. 0x94 is 1
    // 0010 100; with 1 channel in place of 2 it becomes 1 0001 100, which is 0x8C. The leading bit
    // belongs to the sample rate index and must stay as well.
    EXPECT_EQ(par->extradata[1], 0x8C);
}

TEST(IamfAudioElement, SceneBasedMonoAndProjection)
{
    // Builds a configuration 0 and a scene-based element, type 1, with id 5 and no parameters.
    // `rest` depends on the mode: one mapping byte for each channel in mode 0, the coupled count
    // and the matrix in mode 1. `stated_substreams` lets the count inside the ambisonics data
    // differ from that of the element.
    auto scene = [](unsigned mode, unsigned nb_channels, unsigned nb_substreams,
                    const Bytes &rest, int stated_substreams = -1) {
        Bytes p;
        leb(p, 5);
        u8(p, 1 << 5);
        leb(p, 0);
        leb(p, nb_substreams);
        for (unsigned i = 0; i < nb_substreams; i++)
            leb(p, i);
        leb(p, 0);
        leb(p, mode);
        u8(p, nb_channels);
        u8(p, stated_substreams < 0 ? nb_substreams : unsigned(stated_substreams));
        raw(p, rest);
        return cat({ipcm_config(0), obu(1, p)});
    };
    {
        // The mapping 0, 1, 2, 3 is the identity, so the layout can be given as plain ambisonic
        // order. Every substream is then mono.
        Parsed p(scene(0, 4, 4, Bytes{0, 1, 2, 3}));
        ASSERT_EQ(p.ret, 0);
        const KRIAMFAudioElement *ae = p.c.audio_elements[0];
        const NXIAMFLayer *layer = ae->celement->layers[0];
        EXPECT_EQ(ae->celement->audio_element_type, NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE);
        EXPECT_EQ(layer->ch_layout.order, NX_CHANNEL_ORDER_AMBISONIC);
        EXPECT_EQ(layer->ch_layout.nb_channels, 4);
        for (unsigned i = 0; i < 4; i++)
            EXPECT_EQ(ae->substreams[i].codecpar->ch_layout.u.mask, NX_CH_LAYOUT_MONO);
    }
    {
        // A mapping out of order stays custom.
        Parsed p(scene(0, 4, 4, Bytes{1, 0, 2, 3}));
        ASSERT_EQ(p.ret, 0);
        const NXChannelLayout &l = p.c.audio_elements[0]->celement->layers[0]->ch_layout;
        EXPECT_EQ(l.order, NX_CHANNEL_ORDER_CUSTOM);
        EXPECT_EQ(l.u.map[0].id, NX_CHAN_AMBISONIC_BASE + 1);
    }
    // Ambisonics needs a square number of channels: 4 is one, 5 is not. The two checks after it
    // cover a stated count of 3 against 4 real substreams, and an unknown mode.
    EXPECT_EQ(Parsed(scene(0, 5, 5, Bytes{0, 1, 2, 3, 4})).ret, NXERROR_INVALIDDATA);
    EXPECT_EQ(Parsed(scene(0, 4, 4, Bytes{0, 1, 2, 3}, 3)).ret, NXERROR_INVALIDDATA);
    EXPECT_EQ(Parsed(scene(2, 4, 4, Bytes{0, 1, 2, 3})).ret, NXERROR_INVALIDDATA);

    // Projection: one coupled substream of two; 4 x 3 matrix values.
    Bytes matrix{1};
    // One coupled substream of two gives 2 + 1 = 3 decoded channels, and with 4 output channels
    // the matrix has 12 values. They are signed 16-bit fractions of 32768: 0x4000 is 0.5 and
    // 0x8000 is -1.
    for (int i = 0; i < 12; i++)
        u16(matrix, i == 0 ? 0x4000 : 0x8000);
    Parsed p(scene(1, 4, 2, matrix));
    ASSERT_EQ(p.ret, 0);
    const KRIAMFAudioElement *ae = p.c.audio_elements[0];
    const NXIAMFLayer *layer = ae->celement->layers[0];
    EXPECT_EQ(ae->layers[0].coupled_substream_count, 1u);
    ASSERT_EQ(layer->nb_demixing_matrix, 12u);
    EXPECT_EQ(layer->demixing_matrix[0].num, 0x4000);
    EXPECT_EQ(layer->demixing_matrix[0].den, 32768);
    EXPECT_EQ(layer->demixing_matrix[1].num, -32768);
    EXPECT_EQ(ae->substreams[0].codecpar->ch_layout.nb_channels, 2);
    EXPECT_EQ(ae->substreams[1].codecpar->ch_layout.nb_channels, 1);
    // Takes half of the last 16-bit value away, so the matrix no longer fits in the payload.
    matrix.pop_back();
    EXPECT_EQ(Parsed(scene(1, 4, 2, matrix)).ret, NXERROR_INVALIDDATA);
}

TEST(IamfAudioElement, SkippedAndRefusedElements)
{
    LogCapture log;
    {
        // Unknown element type and unknown codec are skipped without error.
        Bytes p;
        // The payload ends right after the type, here 2 in the upper three bits. The element is
        // still skipped with success and leaves no record.
        leb(p, 1);
        u8(p, 2 << 5);
        Parsed parsed(cat({ipcm_config(0), obu(1, p)}));
        EXPECT_EQ(parsed.ret, 0);
        EXPECT_EQ(parsed.c.nb_audio_elements, 0);
        EXPECT_TRUE(log.contains(
            "Unknown audio_element_type referenced in an audio element. Ignoring\n"));
    }
    {
        Bytes cfg;
        leb(cfg, 0);
        raw(cfg, Bytes{'x', 'x', 'x', 'x'});
        leb(cfg, 960);
        u16(cfg, 0);
        Parsed parsed(cat({obu(0, cfg), channel_element(1, 0, {0}, {{1, 1, 1}})}));
        EXPECT_EQ(parsed.ret, 0);
        EXPECT_EQ(parsed.c.nb_audio_elements, 0);
        EXPECT_TRUE(log.contains("Unknown codec id referenced in an audio element. Ignoring\n"));
    }
    // There is no configuration at all in this stream. Unlike an unknown codec, a reference to a
    // missing id is an error.
    EXPECT_EQ(Parsed(channel_element(1, 4, {0}, {{1, 1, 1}})).ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Non existent codec config id 4 referenced in an audio element\n"));

    // The second element uses another substream, so the repeated element id is what differs from a
    // valid stream.
    EXPECT_EQ(Parsed(cat({ipcm_config(0), channel_element(1, 0, {0}, {{1, 1, 1}}),
                          channel_element(1, 0, {1}, {{1, 1, 1}})}))
                  .ret,
              NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Duplicate audio_element_id 1\n"));

    // A substream count far beyond the payload fails before any allocation.
    Bytes huge;
    leb(huge, 1);
    u8(huge, 0);
    leb(huge, 0);
    // The largest value of 28 bits, about 268 million substreams.
    leb(huge, 0xFFFFFFF);
    EXPECT_EQ(Parsed(cat({ipcm_config(0), obu(1, huge)})).ret, NXERROR_INVALIDDATA);

    Bytes three_params;
    for (int i = 0; i < 3; i++) {
        leb(three_params, 9);
        leb(three_params, 0);
    }
    // Drops the earlier messages, so that the match below comes from this parse.
    log.clear();
    EXPECT_EQ(Parsed(cat({ipcm_config(0), channel_element(1, 0, {0}, {{1, 1, 1}}, 3, three_params)}))
                  .ret,
              NXERROR_INVALIDDATA);
    EXPECT_TRUE(
        log.contains("Audio Element parameter count 3 is invalid for Channel representations\n"));
}

TEST(IamfAudioElement, DemixingAndReconGainParameters)
{
    // Each entry is a type followed by its definition. The demixing entry has two more bytes, with
    // the mode in the upper three bits and the default weight in the upper four; the recon gain
    // entry has none. The second layer sets its recon gain flag to go with it.
    Bytes params;
    leb(params, 1); // demixing
    raw(params, param_definition(50, 48000, true));
    u8(params, 3 << 5); // dmixp_mode 3
    u8(params, 7 << 4); // default_w 7
    leb(params, 2);     // recon gain
    raw(params, param_definition(51, 48000, true));
    Parsed p(cat({ipcm_config(0),
                  channel_element(1, 0, {0, 1, 2, 3}, {{1, 1, 1}, {8, 3, 1, true}}, 2, params)}));
    ASSERT_EQ(p.ret, 0);
    const KRIAMFAudioElement *ae = p.c.audio_elements[0];
    const NXIAMFParamDefinition *demix = ae->celement->demixing_info;
    ASSERT_TRUE(demix);
    EXPECT_EQ(demix->parameter_id, 50u);
    EXPECT_EQ(demix->duration, 960u);
    ASSERT_EQ(demix->nb_subblocks, 1u);
    const auto *sub =
        static_cast<const NXIAMFDemixingInfo *>(nx_iamf_param_definition_get_subblock(demix, 0));
    EXPECT_EQ(sub->dmixp_mode, 3u);
    EXPECT_EQ(sub->subblock_duration, 960u);
    EXPECT_EQ(ae->celement->default_w, 7u);
    ASSERT_TRUE(ae->celement->recon_gain_info);
    ASSERT_EQ(p.c.nb_param_definitions, 2);
    // The context keeps a record of each definition with the element it belongs to, in the order
    // of parsing.
    EXPECT_EQ(p.c.param_definitions[0]->audio_element, ae);
    EXPECT_EQ(p.c.param_definitions[0]->mode, 1);
    // The record points at the very object that the element holds; it is not a copy.
    EXPECT_EQ(p.c.param_definitions[1]->param, ae->celement->recon_gain_info);

    // A second demixing parameter is refused.
    Bytes twice;
    for (int i = 0; i < 2; i++) {
        leb(twice, 1);
        raw(twice, param_definition(50, 48000, true));
        u8(twice, 0);
        u8(twice, 0);
    }
    EXPECT_EQ(Parsed(cat({ipcm_config(0), channel_element(1, 0, {0}, {{1, 1, 1}}, 2, twice)})).ret,
              NXERROR_INVALIDDATA);
}

// ---------------------------------------------------------------------------
// Parameter definitions

namespace {

// Parses a single parameter definition without an OBU around it. Without `ctx` the record goes
// into the context of this object. With `ctx` it goes there, and the caller has to clean that
// context up.
struct Definition {
    KRIAMFContext c{};
    NXIAMFParamDefinition *par = nullptr;
    int ret;

    Definition(const Bytes &bytes, NXIAMFParamDefinitionType type = NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN,
               const KRIAMFAudioElement *ae = nullptr, KRIAMFContext *ctx = nullptr)
    {
        NXIOContext pb;
        krio_init_read_context(&pb, bytes.data(), static_cast<int>(bytes.size()));
        ret = kr_iamf_parse_param_definition(nullptr, ctx ? ctx : &c, &pb, type, ae, &par);
    }
    ~Definition()
    {
        // The parsed definition belongs to this object, while the record in a context merely
        // points at it. A shared context must therefore not use the record's `param` after this
        // object is gone.
        nx_free(par);
        kr_iamf_uninit_context(&c);
    }
    // The cast holds for mix gain definitions, the default type, and `i` must be below
    // nb_subblocks.
    unsigned duration_of(unsigned i) const
    {
        return static_cast<const NXIAMFMixGain *>(nx_iamf_param_definition_get_subblock(par, i))
            ->subblock_duration;
    }
};

// The zero byte after the rate says that the durations follow. With a constant duration no count
// is written, because the parser works it out; with 0 the count and one duration for each subblock
// follow.
Bytes definition(unsigned duration, unsigned constant, std::initializer_list<unsigned> durations,
                 unsigned id = 9, unsigned rate = 48000)
{
    Bytes p;
    leb(p, id);
    leb(p, rate);
    u8(p, 0);
    leb(p, duration);
    leb(p, constant);
    if (!constant) {
        leb(p, durations.size());
        for (unsigned d : durations)
            leb(p, d);
    }
    return p;
}

} // namespace

TEST(IamfParamDefinition, SubblockDurations)
{
    {
        // 10 / 3 rounded down gives 3 subblocks. The last one takes what is left, 10 - 2 x 3 = 4,
        // so the durations still add up to the whole.
        Definition d(definition(10, 3, {}));
        ASSERT_EQ(d.ret, 0);
        ASSERT_EQ(d.par->nb_subblocks, 3u);
        EXPECT_EQ(d.duration_of(0), 3u);
        EXPECT_EQ(d.duration_of(1), 3u);
        EXPECT_EQ(d.duration_of(2), 4u);
        EXPECT_EQ(d.par->duration, 10u);
        EXPECT_EQ(d.par->constant_subblock_duration, 3u);
        EXPECT_EQ(d.par->parameter_id, 9u);
        EXPECT_EQ(d.par->parameter_rate, 48000u);
    }
    {
        Definition d(definition(10, 0, {5, 5}));
        ASSERT_EQ(d.ret, 0);
        EXPECT_EQ(d.duration_of(1), 5u);
    }
    struct Bad {
        Bytes bytes;
        const char *message;
    };
    // The explicit durations must add up exactly: 6 + 5 is 11 and 5 + 4 is 9, both refused for 10.
    // A constant duration may not exceed the whole, and a duration of 2 cannot hold 3 subblocks.
    // For a duration of 0 no message is checked.
    const Bad bad[] = {
        {definition(10, 0, {6, 5}), "Invalid subblock durations in parameter_id 9\n"},
        {definition(10, 0, {5, 4}), "Invalid subblock durations in parameter_id 9\n"},
        {definition(10, 11, {}), "Invalid block duration in parameter_id 9\n"},
        {definition(2, 0, {1, 1, 0}), "Invalid duration or subblock count in parameter_id 9\n"},
        {definition(0, 1, {}), nullptr},
    };
    for (const Bad &b : bad) {
        LogCapture log;
        Definition d(b.bytes);
        EXPECT_EQ(d.ret, NXERROR_INVALIDDATA);
        // A refused definition leaves no record behind.
        EXPECT_EQ(d.c.nb_param_definitions, 0);
        if (b.message) {
            EXPECT_TRUE(log.contains(b.message)) << b.message;
        }
    }
}

TEST(IamfParamDefinition, SubblockCountBeyondThePayloadIsRefused)
{
    // Explicit durations need a byte each: two billion of them cannot be
    // in a 16-byte payload.
    Bytes p;
    leb(p, 9);
    leb(p, 48000);
    u8(p, 0);
    // The largest duration, so that two billion subblocks are still fewer than the ticks and the
    // count is not refused on that ground.
    leb(p, 0xFFFFFFFF);
    leb(p, 0);
    leb(p, 2000000000);
    Definition d(p);
    EXPECT_EQ(d.ret, NXERROR_INVALIDDATA);
}

TEST(IamfParamDefinition, ConstantSubblockCountIsBounded)
{
    // Constant subblocks carry no bytes: a duration of 2^32 - 1 in subblocks
    // of one tick is refused before anything is allocated.
    nx_max_alloc(64 << 10);
    {
        LogCapture log;
        Definition d(definition(0xFFFFFFFFu, 1, {}));
        EXPECT_EQ(d.ret, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid duration or subblock count in parameter_id 9\n"));
    }
    // Lifts the 64 KiB limit again, which would otherwise stay in force for the tests that follow.
    // The checks above use EXPECT, which does not leave the test, so this line is reached even
    // when they fail.
    nx_max_alloc(INT_MAX);
    Definition d(definition(65535, 1, {}));
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.par->nb_subblocks, 65535u);
}

TEST(IamfParamDefinition, BlockDurationAtMostOneFrameAtTheParameterRate)
{
    // Frames of 960 samples at 48 kHz last 1920 ticks at a 96 kHz rate.
    KRIAMFCodecConfig cc{};
    // The context is put together from objects on the stack and must not go to
    // kr_iamf_uninit_context, which would try to free them. The element's codec_config_id is zero
    // from its initialisation and so matches this configuration.
    cc.codec_config_id = 0;
    cc.nb_samples = 960;
    cc.sample_rate = 48000;
    KRIAMFCodecConfig *ccs[] = {&cc};
    KRIAMFAudioElement ae{};
    KRIAMFContext c{};
    c.codec_configs = ccs;
    c.nb_codec_configs = 1;

    struct Case {
        unsigned duration, rate;
        int ret;
    };
    // The limit is nb_samples x rate / sample_rate: 960 x 96000 / 48000 = 1920, and 960 x 1000 /
    // 48000 = 20. One tick more is refused.
    const Case cases[] = {
        {1920, 96000, 0}, {1921, 96000, NXERROR_INVALIDDATA},
        {960, 48000, 0},  {20, 1000, 0},
        {21, 1000, NXERROR_INVALIDDATA},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.duration << " at " << t.rate);
        // A constant duration equal to the whole gives a single subblock, so the block duration is
        // all that is tested.
        Definition d(definition(t.duration, t.duration, {}, 9, t.rate),
                     NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, &ae, &c);
        EXPECT_EQ(d.ret, t.ret);
        // Frees the records by hand. The definitions themselves belong to `d`. Without the reset,
        // the next case would meet its id 9 already recorded with other values and fail for that
        // reason.
        for (int i = 0; i < c.nb_param_definitions; i++)
            nx_freep(&c.param_definitions[i]);
        nx_freep(&c.param_definitions);
        c.nb_param_definitions = 0;
    }
}

TEST(IamfParamDefinition, RepeatedIdMustBeIdentical)
{
    KRIAMFContext c{};
    Definition first(definition(10, 5, {}), NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, nullptr, &c);
    ASSERT_EQ(first.ret, 0);
    // An identical repeat succeeds and gives the caller a definition of its own, but adds no
    // second record. The record goes on pointing at the first one, so `first` has to outlive the
    // uses of `c`.
    Definition same(definition(10, 5, {}), NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, nullptr, &c);
    EXPECT_EQ(same.ret, 0);
    EXPECT_NE(same.par, first.par);
    EXPECT_EQ(c.nb_param_definitions, 1);
    EXPECT_EQ(c.param_definitions[0]->param, first.par);
    EXPECT_EQ(kr_iamf_get_param_definition(&c, 9), c.param_definitions[0]);
    EXPECT_EQ(kr_iamf_get_param_definition(&c, 8), nullptr);

    LogCapture log;
    // The same id with a constant duration of 2 in place of 5.
    Definition other(definition(10, 2, {}), NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, nullptr, &c);
    EXPECT_EQ(other.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Inconsistent parameters for parameter_id 9\n"));
    // The Definition objects clean up just their own, unused contexts, so the shared one is
    // released here.
    kr_iamf_uninit_context(&c);
}

TEST(IamfParamDefinition, ModeOneCarriesNoLayout)
{
    Definition d(param_definition(4, 48000, false));
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.par->nb_subblocks, 0u);
    EXPECT_EQ(d.par->duration, 0u);
    ASSERT_EQ(d.c.nb_param_definitions, 1);
    // The record's mode is 1 when the definition brings its own durations, as in the demixing
    // test, and 0 when, as here, it does not. Duration and subblock count then stay 0.
    EXPECT_EQ(d.c.param_definitions[0]->mode, 0);
}

// ---------------------------------------------------------------------------
// Mix presentations and the descriptor walk

TEST(IamfMixPresentation, LabelsSubmixesAndLayouts)
{
    Parsed p(cat({ipcm_config(0), channel_element(1, 0, {0}, {{1, 1, 1}}),
                  mix_presentation(42, {1})}));
    ASSERT_EQ(p.ret, 0);
    ASSERT_EQ(p.c.nb_mix_presentations, 1);
    const KRIAMFMixPresentation *mp = p.c.mix_presentations[0];
    EXPECT_EQ(mp->mix_presentation_id, 42u);
    ASSERT_EQ(mp->count_label, 1u);
    EXPECT_STREQ(mp->language_label[0], "en-us");
    const NXIAMFMixPresentation *mix = mp->cmix;
    EXPECT_STREQ(nx_dict_get(mix->annotations, "en-us", nullptr, 0)->value, "Main");
    ASSERT_EQ(mix->nb_submixes, 1u);
    const NXIAMFSubmix *sm = mix->submixes[0];
    ASSERT_EQ(sm->nb_elements, 1u);
    EXPECT_EQ(sm->elements[0]->audio_element_id, 1u);
    EXPECT_STREQ(nx_dict_get(sm->elements[0]->annotations, "en-us", nullptr, 0)->value, "Element");
    EXPECT_EQ(sm->elements[0]->headphones_rendering_mode, NX_IAMF_HEADPHONES_MODE_BINAURAL);
    // Gains are in steps of 1/256 dB, so this is -1 dB and the output gain below is +1 dB.
    EXPECT_EQ(sm->elements[0]->default_mix_gain.num, -256);
    ASSERT_TRUE(sm->elements[0]->element_mix_config);
    EXPECT_EQ(sm->elements[0]->element_mix_config->parameter_id, 100u);
    EXPECT_EQ(sm->output_mix_config->parameter_id, 200u);
    EXPECT_EQ(sm->default_mix_gain.num, 256);
    ASSERT_EQ(sm->nb_layouts, 1u);
    EXPECT_EQ(sm->layouts[0]->layout_type, NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS);
    EXPECT_EQ(sm->layouts[0]->sound_system.u.mask, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(sm->layouts[0]->integrated_loudness.num, -24 * 256);

    // The element gain belongs to the element, the output gain to no one.
    ASSERT_EQ(p.c.nb_param_definitions, 2);
    EXPECT_EQ(p.c.param_definitions[0]->audio_element, p.c.audio_elements[0]);
    EXPECT_EQ(p.c.param_definitions[1]->audio_element, nullptr);
}

TEST(IamfMixPresentation, SoundSystemsAnchorsAndRefusals)
{
    // Builds the smallest presentation, id 3, with one submix that has no elements, so that the
    // layout bytes are what varies between the cases.
    auto with_layout = [](const Bytes &layout) {
        Bytes p;
        leb(p, 3);
        leb(p, 0); // no labels
        leb(p, 1);
        leb(p, 0); // no elements
        raw(p, param_definition(200, 48000, false));
        u16(p, 0);
        leb(p, 1);
        raw(p, layout);
        return obu(2, p);
    };
    {
        // 7.1.4 sound system, true peak and both anchors, an extension.
        Bytes layout{0x80 | (9 << 2), 0x07};
        // The first byte has the layout type in its upper two bits, 2 for loudspeakers, and the
        // sound system 9 in the next four. The info byte 0x07 announces a true peak, anchors and
        // an extension. Integrated loudness and digital peak come first without a flag, so the
        // true peak is the third value, 0xFE00 or -512.
        u16(layout, 0xE800);
        u16(layout, 0xFF00);
        u16(layout, 0xFE00);
        // Two anchors, each an identifier and a value: 1 is dialogue with 0xE900, which is -23 x
        // 256, and 2 is the album with 0xEA00, which is -22 x 256.
        u8(layout, 2);
        u8(layout, 1);
        u16(layout, 0xE900);
        u8(layout, 2);
        u16(layout, 0xEA00);
        // The extension gives its length and is passed over; its two bytes must be consumed for
        // the payload to end cleanly.
        leb(layout, 2);
        u16(layout, 0);
        Parsed p(with_layout(layout));
        ASSERT_EQ(p.ret, 0);
        const NXIAMFSubmixLayout *l = p.c.mix_presentations[0]->cmix->submixes[0]->layouts[0];
        EXPECT_EQ(l->sound_system.u.mask, NX_CH_LAYOUT_7POINT1POINT4);
        EXPECT_EQ(l->sound_system.nb_channels, 12);
        EXPECT_EQ(l->true_peak.num, -512);
        EXPECT_EQ(l->dialog_anchored_loudness.num, -23 * 256);
        EXPECT_EQ(l->album_anchored_loudness.num, -22 * 256);
    }
    {
        // Type 3 in the upper two bits is binaural. The info byte is 0, so nothing follows the two
        // loudness values.
        Bytes binaural{0xC0, 0};
        u16(binaural, 0);
        u16(binaural, 0);
        Parsed p(with_layout(binaural));
        ASSERT_EQ(p.ret, 0);
        EXPECT_EQ(p.c.mix_presentations[0]->cmix->submixes[0]->layouts[0]->sound_system.u.mask,
                  NX_CH_LAYOUT_BINAURAL);
    }
    LogCapture log;
    Bytes bad_type{0x40, 0, 0, 0, 0, 0};
    EXPECT_EQ(Parsed(with_layout(bad_type)).ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid Layout type 1 in a submix from Mix Presentation 3\n"));
    // The layout type is valid here, but 14 is not a known sound system.
    Bytes bad_system{0x80 | (14 << 2), 0, 0, 0, 0, 0};
    EXPECT_EQ(Parsed(with_layout(bad_system)).ret, NXERROR_INVALIDDATA);

    EXPECT_EQ(Parsed(cat({ipcm_config(0), mix_presentation(42, {7})})).ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid Audio Element with id 7 referenced by Mix Parameters 42\n"));

    log.clear();
    // The second presentation uses other parameter ids, so the presentation id is the one repeated
    // between the two.
    EXPECT_EQ(Parsed(cat({ipcm_config(0), channel_element(1, 0, {0}, {{1, 1, 1}}),
                          mix_presentation(42, {1}, 100, 200),
                          mix_presentation(42, {1}, 300, 400)}))
                  .ret,
              NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Duplicate mix_presentation_id 42\n"));
}

TEST(IamfDescriptors, StopAtTheFirstNonDescriptorObu)
{
    const Bytes descriptors = cat({sequence_header(), ipcm_config(0),
                                   channel_element(1, 0, {0}, {{1, 1, 1}})});
    // Two OBUs that are not descriptors. The walk has to read the header of the first to know that
    // it must stop, and then goes back to where that OBU starts, so that a later reader finds it
    // whole.
    const Bytes rest = cat({obu(4, {}), obu(6, Bytes{1, 2})});
    Parsed p(cat({descriptors, rest}));
    EXPECT_EQ(p.ret, 0);
    EXPECT_EQ(p.c.nb_audio_elements, 1);
    EXPECT_EQ(p.pos, static_cast<int64_t>(descriptors.size()));
}

TEST(IamfDescriptors, ObuLargerThanTheSizeGiven)
{
    LogCapture log;
    const Bytes bytes = ipcm_config(0);
    // The bytes are complete, but the stated size is 4 short. The OBU is refused from its header,
    // before its payload is parsed, and the position is back at 0.
    Parsed p(bytes, static_cast<int>(bytes.size()) - 4);
    EXPECT_EQ(p.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Failed to read obu header\n"));
    EXPECT_EQ(p.pos, 0);
}

TEST(IamfDescriptors, TruncatedPayloadFailsTheObu)
{
    LogCapture log;
    Bytes bytes = channel_element(1, 0, {0}, {{1, 1, 1}});
    bytes.resize(bytes.size() - 3);
    // The opposite case: a stated size of 1000 lets the header pass, and the failure comes when
    // the payload turns out 3 bytes short. The message therefore names the OBU type and not the
    // header.
    Parsed p(cat({ipcm_config(0), bytes}), 1000);
    EXPECT_EQ(p.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Failed to read obu type 1\n"));
}
