// MP4 muxer, IAMF: stream groups registered as descriptor records, the
// descriptor OBUs they become (checked byte by byte and read back through
// the descriptor parser), audio frame and parameter-block OBUs of packets,
// and whole IAMF tracks written by the muxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/iamf.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxformat/nxio.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/iamf.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/iamf_obu.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/log_capture.h"

// The MOV demuxer; its header defines the tag macro again.
extern const NXInputFormat kr_mov_demuxer;

namespace {


// An OpusHead of 19 bytes: version 1, stereo, pre-skip 312, 48 kHz.
Bytes opus_head()
{
    // Multi-byte fields are little-endian here: 38 01 is 0x0138 = 312 and 80 BB 00 00 is 48000.
    // The last three bytes are a zero output gain and channel mapping family 0. The IAMF
    // descriptors store the same fields big-endian, which the tests below rely on to tell the two
    // forms apart.
    return {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
}

NXChannelLayout layout_of(uint64_t mask)
{
    NXChannelLayout l{};
    nx_channel_layout_from_mask(&l, mask);
    return l;
}

struct OutputDeleter {
    void operator()(NXFormatContext *s) const { nx_format_free_context(s); }
};

// An output with audio streams and IAMF stream groups built by hand.
class Iamf : public ::testing::Test
{
  protected:
    // Owns the output context along with the streams and groups made in it. It is released after
    // TearDown, when the fixture's members are destroyed.
    std::unique_ptr<NXFormatContext, OutputDeleter> s;
    // A descriptor context filled directly by the tests, separate from the one the muxer uses.
    // This lets registration and OBU writing be tested without a header or a file.
    KRIAMFContext c{};

    // Some tests call this again inside a loop to start each case with an empty output; reset()
    // then frees the previous context. It leaves c alone, so a loop that registers into c has to
    // clear it as well.
    void SetUp() override
    {
        NXFormatContext *ctx = nullptr;
        ASSERT_EQ(nx_format_alloc_output_context(&ctx, &kr_mp4_muxer, nullptr, "out"), 0);
        s.reset(ctx);
    }
    void TearDown() override { kr_iamf_uninit_context(&c); }

    // Adds a 48 kHz audio stream, by default with frames of 960 samples, which is 20 ms. The
    // id_value becomes the stream id, which serves as the substream id in the OBUs. The default
    // configuration is an OpusHead, so a stream of another codec needs its own bytes or an empty
    // list.
    NXStream *stream(NXCodecID id, int channels, int id_value, int frame_size = 960,
                     const Bytes &extradata = opus_head())
    {
        NXStream *st = nx_format_new_stream(s.get(), nullptr);
        NXCodecParameters *par = st->codecpar;
        par->codec_type = NXMEDIA_TYPE_AUDIO;
        par->codec_id = id;
        par->codec_tag = id == NX_CODEC_ID_OPUS   ? KR_MOV_TAG('O', 'p', 'u', 's')
                         : id == NX_CODEC_ID_FLAC ? KR_MOV_TAG('f', 'L', 'a', 'C')
                                                  : KR_MOV_TAG('i', 'p', 'c', 'm');
        par->sample_rate = 48000;
        par->frame_size = frame_size;
        nx_channel_layout_default(&par->ch_layout, channels);
        if (!extradata.empty()) {
            par->extradata = static_cast<uint8_t *>(nx_mallocz(extradata.size() + 64));
            memcpy(par->extradata, extradata.data(), extradata.size());
            par->extradata_size = static_cast<int>(extradata.size());
        }
        st->id = id_value;
        st->time_base = {1, 48000};
        return st;
    }

    // A channel-based element over the streams with one layer per mask.
    NXStreamGroup *element(int64_t id, std::vector<NXStream *> streams,
                           std::vector<uint64_t> layer_masks)
    {
        NXStreamGroup *g =
            nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
        g->id = id;
        // The order counts: the layers take their substreams from the group in this order, the
        // base layer first.
        for (NXStream *st : streams)
            nx_stream_group_add_stream(g, st);
        for (uint64_t m : layer_masks) {
            NXIAMFLayer *layer = nx_iamf_audio_element_add_layer(g->params.iamf_audio_element);
            // A new layer may come with a layout of its own, so that is released before it is
            // replaced.
            nx_channel_layout_uninit(&layer->ch_layout);
            layer->ch_layout = layout_of(m);
        }
        return g;
    }

    // Makes a mix gain definition that the caller must free or hand to a submix. A duration of 0
    // leaves the timing out of the definition, so each parameter block has to bring its own.
    static NXIAMFParamDefinition *mix_gain(unsigned id, unsigned rate = 48000,
                                           unsigned duration = 0, unsigned subblocks = 1)
    {
        NXIAMFParamDefinition *p = nx_iamf_param_definition_alloc(
            NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, subblocks, nullptr);
        p->parameter_id = id;
        p->parameter_rate = rate;
        p->duration = duration;
        p->constant_subblock_duration = duration;
        return p;
    }

    // A presentation with one submix of the given elements and one layout.
    NXStreamGroup *presentation(int64_t id, std::vector<NXStreamGroup *> elements,
                                std::vector<unsigned> element_ids)
    {
        // The elements supply the streams of the group, whereas element_ids are the ids written
        // into the submix. They are separate arguments so that a test can name an element that
        // does not exist.
        NXStreamGroup *g =
            nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
        g->id = id;
        for (NXStreamGroup *e : elements) {
            // The presentation group has to list the streams of the elements it mixes.
            for (unsigned i = 0; i < e->nb_streams; i++)
                nx_stream_group_add_stream(g, e->streams[i]);
        }
        NXIAMFSubmix *sub = nx_iamf_mix_presentation_add_submix(g->params.iamf_mix_presentation);
        sub->output_mix_config = mix_gain(100);
        for (unsigned eid : element_ids) {
            NXIAMFSubmixElement *el = nx_iamf_submix_add_element(sub);
            el->audio_element_id = eid;
            // Parameter ids must differ within the context: the output gain uses 100 and each
            // element gain 200 plus its element id, so 201 for element 1.
            el->element_mix_config = mix_gain(200 + eid);
        }
        NXIAMFSubmixLayout *l = nx_iamf_submix_add_layout(sub);
        l->layout_type = NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS;
        nx_channel_layout_uninit(&l->sound_system);
        l->sound_system = layout_of(NX_CH_LAYOUT_STEREO);
        return g;
    }

    // Registers the groups in the order they were created and stops at the first error. Elements
    // should therefore be created before the presentations that mix them. Any group that is not an
    // audio element is treated as a presentation.
    int add_all()
    {
        for (unsigned i = 0; i < s->nb_stream_groups; i++) {
            NXStreamGroup *g = s->stream_groups[i];
            const int ret = g->type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT
                                ? kr_iamf_add_audio_element(&c, g, nullptr)
                                : kr_iamf_add_mix_presentation(&c, g, nullptr);
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    // Writing does not use up the registered records, so a test can call this more than once and
    // get the descriptors again.
    Bytes descriptors()
    {
        return write_to_bytes(
            [&](NXIOContext *pb) { EXPECT_EQ(kr_iamf_write_descriptors(&c, pb, nullptr), 0); });
    }
};

// The OBUs of a buffer: header byte and payload.
struct Obu {
    // The upper five bits are the OBU type and the lower three are flags. For example, 0xF8 is
    // type 31, the sequence header, 0x08 is type 1, an audio element, and 0x10 is type 2, a mix
    // presentation.
    uint8_t header;
    Bytes payload;
};

// Cuts a buffer into OBUs: one header byte, the payload size as leb128, then the payload. A size
// that runs past the end is reported as a test failure and ends the loop, so the OBUs found up to
// there are still returned.
std::vector<Obu> split_obus(const Bytes &b)
{
    std::vector<Obu> out;
    size_t pos = 0;
    while (pos < b.size()) {
        Obu o{b[pos++], {}};
        uint64_t size = 0;
        // Leb128 puts seven bits in each byte, lowest first, with the top bit set while more
        // follow. The bytes 80 08 give 0 + (8 << 7) = 1024.
        for (int shift = 0; pos < b.size(); shift += 7) {
            const uint8_t byte = b[pos++];
            size |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                break;
        }
        if (pos + size > b.size()) {
            ADD_FAILURE() << "OBU runs past the buffer";
            break;
        }
        o.payload.assign(b.begin() + static_cast<long>(pos),
                         b.begin() + static_cast<long>(pos + size));
        pos += size;
        out.push_back(o);
    }
    return out;
}

TEST_F(Iamf, OpusStereoElementDescriptors)
{
    NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStreamGroup *e = element(1, {st}, {NX_CH_LAYOUT_STEREO});
    presentation(2, {e}, {1});
    ASSERT_EQ(add_all(), 0);

    const std::vector<Obu> obus = split_obus(descriptors());
    ASSERT_EQ(obus.size(), 4u);
    EXPECT_EQ(obus[0].header, 0xF8);
    // After the iamf code come the primary and the additional profile, both 0 for a single
    // element.
    EXPECT_EQ(obus[0].payload, (Bytes{'i', 'a', 'm', 'f', 0, 0}));
    // 960 samples give roll distance -4; the OpusHead becomes 11 bytes.
    EXPECT_EQ(obus[1].header, 0x00);
    // Configuration id 0 and the codec name are followed by C0 07, which is leb128 for 64 + 7 *
    // 128 = 960, and FF FC, which is -4 in 16 bits. Opus needs 80 ms of roll, 3840 samples or four
    // such frames. The pre-skip 01 38 and the rate 00 00 BB 80 are now big-endian.
    EXPECT_EQ(obus[1].payload, (Bytes{0, 'O',  'p',  'u', 's', 0xC0, 0x07, 0xFF, 0xFC, 1,
                                      2, 0x01, 0x38, 0,   0,   0xBB, 0x80, 0,    0,    0}));
    // Element 1: channel-based, config 0, one substream (id 0), no
    // parameters, one stereo layer of one coupled substream.
    EXPECT_EQ(obus[2].header, 0x08);
    // The byte 0x20 holds the layer count in its top three bits, so one layer. In the layer itself
    // 0x10 is layout 1, stereo, in the top four bits, with the output gain and recon gain flags
    // clear. The two ones at the end are the substream and the coupled substream count.
    EXPECT_EQ(obus[2].payload, (Bytes{1, 0, 0, 1, 0, 0, 0x20, 0x10, 1, 1}));
    EXPECT_EQ(obus[3].header, 0x10);

    // Read back through the descriptor parser.
    MemFile f(descriptors());
    // The parsed records live in a context of their own, which has to be released separately from
    // c.
    KRIAMFContext parsed{};
    EXPECT_EQ(kr_iamf_parse_descriptors(&parsed, f.pb, static_cast<int>(f.data.size()), nullptr),
              0);
    ASSERT_EQ(parsed.nb_codec_configs, 1);
    EXPECT_EQ(parsed.codec_configs[0]->nb_samples, 960u);
    EXPECT_EQ(parsed.codec_configs[0]->audio_roll_distance, -4);
    ASSERT_EQ(parsed.nb_audio_elements, 1);
    EXPECT_EQ(parsed.audio_elements[0]->audio_element_id, 1u);
    ASSERT_EQ(parsed.nb_mix_presentations, 1);
    EXPECT_EQ(parsed.mix_presentations[0]->mix_presentation_id, 2u);
    kr_iamf_uninit_context(&parsed);
}

// Both streams have the same codec, frame size and OpusHead, so the second element reuses the
// first configuration record instead of adding another. With two elements, both profile bytes in
// the sequence header become 1.
TEST_F(Iamf, TwoElementsUseProfileOneAndShareTheirCodecConfiguration)
{
    NXStream *a = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStream *b = stream(NX_CODEC_ID_OPUS, 2, 1);
    NXStreamGroup *e1 = element(1, {a}, {NX_CH_LAYOUT_STEREO});
    NXStreamGroup *e2 = element(2, {b}, {NX_CH_LAYOUT_STEREO});
    presentation(3, {e1, e2}, {1, 2});
    ASSERT_EQ(add_all(), 0);
    EXPECT_EQ(c.nb_codec_configs, 1);
    const std::vector<Obu> obus = split_obus(descriptors());
    ASSERT_GE(obus.size(), 1u);
    EXPECT_EQ(obus[0].payload, (Bytes{'i', 'a', 'm', 'f', 1, 1}));
}

// Each layer must extend the one before it, so neither a smaller layout nor the same one again may
// follow. A refused element must leave no record behind and give exactly one message.
TEST_F(Iamf, RegistrationRefusals)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> layers;
        const char *message;
    };
    const Case cases[] = {
        {"5.1 before stereo",
         {NX_CH_LAYOUT_5POINT1_SIDE, NX_CH_LAYOUT_STEREO},
         "Channel layout \"stereo\" can't follow channel layout \"5.1(side)\" in Scalable Audio "
         "Element id 1\n"},
        {"a layout repeated",
         {NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO},
         "Channel layout \"stereo\" can't follow channel layout \"stereo\" in Scalable Audio "
         "Element id 1\n"},
        {"an unsupported layout",
         {NX_CH_LAYOUT_2POINT1},
         "Unsupported channel layout in Audio Element id 1, Layer 0: 2.1\n"},
        {"no layers",
         {},
         "Invalid amount of layers for CHANNEL_BASED audio element. Must be >= 1\n"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        // The group and stream of the previous case must be gone, so every case gets a new output
        // and an empty c.
        SetUp();
        kr_iamf_uninit_context(&c);
        NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
        NXStreamGroup *g = element(1, {st}, cs.layers);
        // Capturing starts after the groups are built, so that the single expected entry can only
        // come from the registration.
        LogCapture log;
        EXPECT_EQ(kr_iamf_add_audio_element(&c, g, nullptr), NXERROR(EINVAL));
        ASSERT_EQ(log.entries().size(), 1u) << log.text();
        EXPECT_EQ(log.entries()[0].text, cs.message);
        EXPECT_EQ(c.nb_audio_elements, 0);
    }
}

// Registration accepts the element and splits the four streams over the two layers, one and three.
// The missing demixing_info is noticed only when the descriptors are written, so an error must be
// expected from that step too.
TEST_F(Iamf, StereoThen512LayersNeedDemixingInfo)
{
    NXStream *a = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStream *b = stream(NX_CODEC_ID_OPUS, 2, 1);
    NXStream *c1 = stream(NX_CODEC_ID_OPUS, 2, 2);
    NXStream *d = stream(NX_CODEC_ID_OPUS, 2, 3);
    NXStreamGroup *e = element(1, {a, b, c1, d}, {NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_5POINT1POINT2});
    ASSERT_EQ(kr_iamf_add_audio_element(&c, e, nullptr), 0);
    // 5.1.2 adds six channels over stereo: three substreams, all coupled.
    EXPECT_EQ(c.audio_elements[0]->layers[0].substream_count, 1u);
    EXPECT_EQ(c.audio_elements[0]->layers[1].substream_count, 3u);
    EXPECT_EQ(c.audio_elements[0]->layers[1].coupled_substream_count, 3u);
    LogCapture log;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_iamf_write_descriptors(&c, pb, nullptr), NXERROR(EINVAL));
    });
    EXPECT_EQ(log.text(), "demixing_info needed but not set in Stream Group #1\n");
}

TEST_F(Iamf, LayerWithNegativeOutputGain)
{
    NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStreamGroup *e = element(1, {st}, {NX_CH_LAYOUT_STEREO});
    NXIAMFLayer *layer = e->params.iamf_audio_element->layers[0];
    // The six flag bits are stored in the upper part of their byte, so 0x30 << 2 gives 0xC0. The
    // gain is Q7.8: -1.5 * 256 = -384, or FE 80. The layer byte turns from 0x10 into 0x18, because
    // bit 3 says that a gain follows.
    layer->output_gain_flags = 0x30;
    layer->output_gain = {-3, 2}; // -1.5 dB: -384
    ASSERT_EQ(kr_iamf_add_audio_element(&c, e, nullptr), 0);
    const std::vector<Obu> obus = split_obus(descriptors());
    // There is no presentation in this test, so the sequence header, the codec configuration and
    // the element are the whole output.
    ASSERT_EQ(obus.size(), 3u);
    EXPECT_EQ(obus[2].payload, (Bytes{1, 0, 0, 1, 0, 0, 0x20, 0x18, 1, 1, 0xC0, 0xFE, 0x80}));
}

TEST_F(Iamf, SubmixLayoutsAndAnnotations)
{
    NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStreamGroup *e = element(1, {st}, {NX_CH_LAYOUT_STEREO});
    NXStreamGroup *m = presentation(2, {e}, {1});
    NXIAMFMixPresentation *mp = m->params.iamf_mix_presentation;
    // Labels are counted once for the presentation, and each submix element must bring the same
    // number. One label is set on both here.
    nx_dict_set(&mp->annotations, "en-us", "Main", 0);
    nx_dict_set(&mp->submixes[0]->elements[0]->annotations, "en-us", "Music", 0);
    NXIAMFSubmixLayout *l = mp->submixes[0]->layouts[0];
    nx_channel_layout_uninit(&l->sound_system);
    l->sound_system = layout_of(NX_CH_LAYOUT_7POINT1POINT4);
    l->integrated_loudness = {-23, 1};
    NXIAMFSubmixLayout *bin = nx_iamf_submix_add_layout(mp->submixes[0]);
    bin->layout_type = NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL;
    ASSERT_EQ(add_all(), 0);

    const std::vector<Obu> obus = split_obus(descriptors());
    ASSERT_EQ(obus.size(), 4u);
    using namespace iamf_obu;
    // The expected payload in writing order: presentation id, label count, language, label, then
    // the submix with its element, its two gains and its two layouts.
    Bytes want;
    leb(want, 2);
    leb(want, 1);
    str(want, "en-us");
    str(want, "Main");
    leb(want, 1); // submixes
    leb(want, 1); // elements
    leb(want, 1);
    str(want, "Music");
    u8(want, 0);
    leb(want, 0);
    // The mix gains: id, rate, and no duration (mode 1).
    leb(want, 201);
    leb(want, 48000);
    u8(want, 0x80);
    u16(want, 0);
    leb(want, 100);
    leb(want, 48000);
    u8(want, 0x80);
    u16(want, 0);
    leb(want, 2);
    // The layout type sits in the top two bits and the sound system in the four bits after them: 2
    // << 6 | 9 << 2 = 0xA4 for 7.1.4. The following 0 says that no extra loudness information is
    // present.
    raw(want, {0xA4, 0});
    // Loudness is Q7.8 as well: -23 * 256 = -5888, written as E9 00. The digital peak after it was
    // left at 0.
    u16(want, static_cast<uint16_t>(-23 * 256));
    u16(want, 0);
    // Binaural is layout type 3, hence 0xC0 with no sound system. The info byte, loudness and peak
    // are 0.
    raw(want, {0xC0, 0, 0, 0, 0, 0});
    EXPECT_EQ(obus[3].payload, want);

    // An element annotation count that differs from the presentation's.
    nx_dict_set(&mp->submixes[0]->elements[0]->annotations, "fr", "Musique", 0);
    // The element now has two labels and the presentation still one. The write reads the
    // dictionaries of the groups at that moment, so a change made after registration is noticed.
    LogCapture log;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_iamf_write_descriptors(&c, pb, nullptr), NXERROR(EINVAL));
    });
    EXPECT_EQ(log.text(),
              "Inconsistent amount of labels in submix 0 from Mix Presentation id #2\n");
}

// A presentation can only mix the elements of its track.
TEST_F(Iamf, PresentationOfAnUnknownElementIsRefused)
{
    NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStreamGroup *e = element(1, {st}, {NX_CH_LAYOUT_STEREO});
    // The streams come from element 1 but the submix names element 9. Registration does not check
    // this; the write does.
    presentation(2, {e}, {9});
    ASSERT_EQ(add_all(), 0);
    LogCapture log;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_iamf_write_descriptors(&c, pb, nullptr), NXERROR(EINVAL));
    });
    EXPECT_EQ(log.text(), "Unknown Audio Element id 9 in submix 0 from Mix Presentation id #2\n");
}

TEST_F(Iamf, AudioFrames)
{
    NXStream *a = stream(NX_CODEC_ID_OPUS, 2, 0);
    // Types 6 to 23 stand for substream ids 0 to 17. Id 20 lies beyond them, so its frames need
    // the general type and an explicit id.
    NXStream *b = stream(NX_CODEC_ID_OPUS, 2, 20);
    // The second stream is left over after the layer: a substream still.
    NXStreamGroup *e = element(1, {a, b}, {NX_CH_LAYOUT_STEREO});
    ASSERT_EQ(kr_iamf_add_audio_element(&c, e, nullptr), 0);

    struct Case {
        const char *name;
        unsigned substream;
        int size;
        int64_t dts;
        // 0x30 is type 6, which means substream 0 without naming it. 0x28 is type 5, and the id
        // then counts in the size: 1 + 10 = 11. In 0x32 bit 1 announces the trim fields, 0 for the
        // end and B8 02 = 56 + 2 * 128 = 312 for the start, so the size is 1 + 2 + 10 = 13.
        Bytes head; // header, size and prefix
    };
    const Case cases[] = {
        {"substream 0", 0, 1024, 0, {0x30, 0x80, 0x08}},
        {"substream 20 names itself", 20, 10, 0, {0x28, 11, 20}},
        // Opus pre-roll: 312 samples trimmed at the start (end 0, start 312).
        {"negative dts trims the start", 0, 10, -312, {0x32, 13, 0, 0xB8, 0x02}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        NXPacket *pkt = nx_packet_create();
        ASSERT_EQ(nx_packet_new_payload(pkt, cs.size), 0);
        memset(pkt->data, 0x5A, static_cast<size_t>(cs.size));
        pkt->dts = cs.dts;
        // The trim is counted in samples, so the time base matches the sample rate and a dts of
        // -312 means 312 samples.
        pkt->time_base = {1, 48000};
        const Bytes out = write_to_bytes([&](NXIOContext *pb) {
            EXPECT_EQ(kr_iamf_write_packet(&c, pb, cs.substream, pkt), 0);
        });
        Bytes want = cs.head;
        want.insert(want.end(), static_cast<size_t>(cs.size), 0x5A);
        EXPECT_EQ(out, want);
        nx_packet_destroy(&pkt);
    }

    // A substream of no element.
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(pkt, 4), 0);
    // The id is looked up before any output, which is why a null writer will do here.
    EXPECT_EQ(kr_iamf_write_packet(&c, nullptr, 7, pkt), NXERROR(EINVAL));
    nx_packet_destroy(&pkt);
}

// Checks that a block is tied to a registered definition by its id, and that the number of points
// written depends on the animation type: one for a step, two for a line, and two plus the control
// point and its time for a Bezier curve.
TEST_F(Iamf, ParameterBlocks)
{
    NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStreamGroup *e = element(1, {st}, {NX_CH_LAYOUT_STEREO});
    NXStreamGroup *m = presentation(2, {e}, {1});
    ASSERT_EQ(add_all(), 0);
    (void)m;

    // Definition 100 was registered without a duration: every block
    // carries its own durations.
    auto block = [&](unsigned id, NXIAMFAnimationType anim, int *ret) {
        NXIAMFParamDefinition *p = mix_gain(id, 48000, 0, 1);
        // mix_gain() was called with a duration of 0, so the constant subblock duration stays 0.
        // That is what makes the block list the duration of each subblock.
        p->duration = 960;
        auto *g = static_cast<NXIAMFMixGain *>(nx_iamf_param_definition_get_subblock(p, 0));
        g->subblock_duration = 960;
        g->animation_type = anim;
        // The points are set for all three animation types alike, so the expected bytes also show
        // that unused points are left out. In Q7.8, -1 is FF 00, 1/2 is 00 80 and 1/4 is 00 40.
        // The relative time is a single byte, 1/2 * 256 = 0x80.
        g->start_point_value = {-1, 1};
        g->end_point_value = {1, 2};
        g->control_point_value = {1, 4};
        g->control_point_relative_time = {1, 2};
        const Bytes out = write_to_bytes([&](NXIOContext *pb) {
            *ret = kr_iamf_write_parameter_blocks(c.param_definitions, c.nb_param_definitions, pb,
                                                  p, nullptr);
        });
        nx_free(p);
        return out;
    };
    int ret = 0;
    // id, duration 960 (C0 07), constant duration 0, one subblock of 960,
    // animation type, then the points in Q7.8.
    EXPECT_EQ(block(100, NX_IAMF_ANIMATION_TYPE_STEP, &ret),
              (Bytes{0x18, 10, 100, 0xC0, 0x07, 0, 1, 0xC0, 0x07, 0, 0xFF, 0x00}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(block(100, NX_IAMF_ANIMATION_TYPE_LINEAR, &ret),
              (Bytes{0x18, 12, 100, 0xC0, 0x07, 0, 1, 0xC0, 0x07, 1, 0xFF, 0x00, 0x00, 0x80}));
    EXPECT_EQ(block(100, NX_IAMF_ANIMATION_TYPE_BEZIER, &ret),
              (Bytes{0x18, 15, 100, 0xC0, 0x07, 0, 1, 0xC0, 0x07, 2, 0xFF, 0x00, 0x00, 0x80, 0x00,
                     0x40, 0x80}));

    LogCapture log;
    // No group registered id 55, so the block has no definition to follow and is refused.
    block(55, NX_IAMF_ANIMATION_TYPE_STEP, &ret);
    EXPECT_EQ(ret, NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Non-existent Parameter Definition with ID 55 referenced by a packet\n");
}

TEST_F(Iamf, ReconGainFlags)
{
    NXStream *a = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStream *b = stream(NX_CODEC_ID_OPUS, 2, 1);
    NXStream *c1 = stream(NX_CODEC_ID_OPUS, 2, 2);
    NXStreamGroup *e = element(1, {a, b, c1}, {NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_5POINT1_SIDE});
    NXIAMFAudioElement *ae = e->params.iamf_audio_element;
    ae->layers[1]->flags = NX_IAMF_LAYER_FLAG_RECON_GAIN;
    // The element declares the recon gain parameter once, with id 9. The values that change over
    // time come later in blocks carrying the same id.
    ae->recon_gain_info =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
    ae->recon_gain_info->parameter_id = 9;
    ASSERT_EQ(kr_iamf_add_audio_element(&c, e, nullptr), 0);
    // Registration filled rate and durations from the Opus configuration.
    EXPECT_EQ(ae->recon_gain_info->parameter_rate, 48000u);
    EXPECT_EQ(ae->recon_gain_info->duration, 960u);

    // A second definition object plays the part of packet side data. It is tied to the registered
    // one by its id alone.
    NXIAMFParamDefinition *p =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
    p->parameter_id = 9;
    auto *r = static_cast<NXIAMFReconGain *>(nx_iamf_param_definition_get_subblock(p, 0));
    r->recon_gain[0][0] = 7; // layer 0 carries no recon gain: its row is skipped
    r->recon_gain[1][0] = 0x11;
    // The marker bit 7 pushes columns from 7 upwards one bit higher, so column 9 is announced by
    // bit 10.
    r->recon_gain[1][9] = 0x22;
    int ret = -1;
    const Bytes out = write_to_bytes([&](NXIOContext *pb) {
        ret = kr_iamf_write_parameter_blocks(c.param_definitions, c.nb_param_definitions, pb, p,
                                             nullptr);
    });
    nx_free(p);
    EXPECT_EQ(ret, 0);
    // Columns 0 and 9: flags 0x481 (bits 0, 10 and the marker bit 7) as
    // leb128 81 09, then the two gains.
    EXPECT_EQ(out, (Bytes{0x18, 5, 9, 0x81, 0x09, 0x11, 0x22}));
}

// A packet with new extradata and no payload updates the stored configuration and writes no OBU.
TEST_F(Iamf, NewExtradataReplacesTheConfiguration)
{
    NXStream *st = stream(NX_CODEC_ID_OPUS, 2, 0);
    ASSERT_EQ(kr_iamf_add_audio_element(&c, element(1, {st}, {NX_CH_LAYOUT_STEREO}), nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    Bytes head = opus_head();
    // Bytes 10 and 11 are the little-endian pre-skip, so 00 01 means 0x0100. The stored form is
    // big-endian and has dropped the eight-byte OpusHead name, so the same value is expected as 01
    // 00 at bytes 2 and 3.
    head[10] = 0x00; // pre-skip 0x100
    head[11] = 0x01;
    uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_NEW_EXTRADATA, head.size());
    memcpy(sd, head.data(), head.size());
    const Bytes out =
        write_to_bytes([&](NXIOContext *pb) { EXPECT_EQ(kr_iamf_write_packet(&c, pb, 0, pkt), 0); });
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(c.codec_configs[0]->extradata_size, 11);
    EXPECT_EQ(c.codec_configs[0]->extradata[2], 0x01);
    EXPECT_EQ(c.codec_configs[0]->extradata[3], 0x00);
    nx_packet_destroy(&pkt);

    // An empty packet without new extradata is invalid.
    pkt = nx_packet_create();
    EXPECT_EQ(kr_iamf_write_packet(&c, nullptr, 0, pkt), NXERROR_INVALIDDATA);
    nx_packet_destroy(&pkt);
}

// Whole IAMF tracks through the muxer.
class IamfMux : public Iamf
{
  protected:
    // Holds the output in memory. It belongs to the derived class, so it is destroyed before the
    // format context in the base class.
    MemFile file;

    // Attaches the memory file as the output. This has to come before the header is written.
    void open_output()
    {
        file.make_writer();
        s->pb = file.pb;
    }
    void TearDown() override
    {
        // The writer belongs to the memory file, which goes away before the format context does.
        // Detaching it keeps the context from being freed with a dangling pb.
        s->pb = nullptr;
        Iamf::TearDown();
    }
    // Writes one 960-sample packet filled with a single byte value, so that a frame can be
    // recognised in the file and after demuxing. The packet is destroyed whether or not the write
    // succeeds, and the muxer's result is returned.
    int write(int stream, int64_t dts, int size, uint8_t fill)
    {
        NXPacket *pkt = nx_packet_create();
        EXPECT_EQ(nx_packet_new_payload(pkt, size), 0);
        memset(pkt->data, fill, static_cast<size_t>(size));
        pkt->stream_index = stream;
        pkt->pts = pkt->dts = dts;
        pkt->duration = 960;
        pkt->flags = NX_PKT_FLAG_KEY;
        const int ret = nx_write_frame(s.get(), pkt);
        nx_packet_destroy(&pkt);
        return ret;
    }
};

TEST_F(IamfMux, MemberStreamsShareOneTrackOfTemporalUnits)
{
    NXStream *a = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStream *b = stream(NX_CODEC_ID_OPUS, 2, 1);
    NXStreamGroup *e1 = element(1, {a}, {NX_CH_LAYOUT_STEREO});
    NXStreamGroup *e2 = element(2, {b}, {NX_CH_LAYOUT_STEREO});
    presentation(3, {e1, e2}, {1, 2});
    open_output();
    ASSERT_GE(nx_format_write_header(s.get(), nullptr), 0);
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);
    EXPECT_EQ(mov->nb_stream_tracks, 1);
    // Both streams must refer to the same muxer track, not to two equal ones.
    EXPECT_EQ(a->priv_data, b->priv_data);
    // The two streams take turns at the same timestamp, and each such pair makes up one temporal
    // unit.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(write(0, i * 960, 20, 0xA0), 0);
        ASSERT_EQ(write(1, i * 960, 30, 0xB0), 0);
    }
    ASSERT_EQ(nx_write_trailer(s.get()), 0);
    const Bytes &out = file.data;

    // Each sample is a temporal unit: the frame of substream 0, then 1.
    Bytes unit = {0x30, 20};
    unit.insert(unit.end(), 20, 0xA0);
    unit.insert(unit.end(), {0x38, 30});
    unit.insert(unit.end(), 30, 0xB0);
    size_t units = 0;
    // Finding the complete unit three times shows that the two frames sit side by side in this
    // order, and not in separate runs per stream.
    for (auto it = out.begin();
         (it = std::search(it, out.end(), unit.begin(), unit.end())) != out.end(); ++it)
        units++;
    EXPECT_EQ(units, 3u);

    // The configuration box holds the descriptors of both elements.
    const uint8_t tag[] = {'i', 'a', 'c', 'b'};
    auto iacb = std::search(out.begin(), out.end(), std::begin(tag), std::end(tag));
    ASSERT_NE(iacb, out.end());
    // The search stops at the box type, so four bytes are skipped to reach the contents.
    const size_t pos = static_cast<size_t>(iacb - out.begin()) + 4;
    EXPECT_EQ(out[pos], 1);           // version
    const size_t size = out[pos + 1]; // one leb128 byte for a small box
    ASSERT_LT(size, 128u);
    MemFile f(Bytes(out.begin() + static_cast<long>(pos + 2),
                    out.begin() + static_cast<long>(pos + 2 + size)));
    KRIAMFContext parsed{};
    EXPECT_EQ(kr_iamf_parse_descriptors(&parsed, f.pb, static_cast<int>(size), nullptr), 0);
    EXPECT_EQ(parsed.nb_audio_elements, 2);
    EXPECT_EQ(parsed.nb_mix_presentations, 1);
    kr_iamf_uninit_context(&parsed);

    // The MOV demuxer gives back one stream per substream, with its frames.
    MemFile in(out);
    NXFormatContext *ic = nxformat_alloc_context();
    // With pb already set, the demuxer reads from memory and "mem" is merely a name.
    ic->pb = in.pb;
    ASSERT_EQ(nx_format_open_input(&ic, "mem", &kr_mov_demuxer, nullptr), 0);
    EXPECT_EQ(ic->nb_streams, 2u);
    // Two audio elements and one mix presentation.
    EXPECT_EQ(ic->nb_stream_groups, 3u);
    std::vector<Bytes> got[2];
    NXPacket *pkt = nx_packet_create();
    // The loop ends on any error as well as at the end of the file. A read that stops early still
    // shows up, since the frame lists compared below would then be too short.
    while (nx_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index < 2)
            got[pkt->stream_index].emplace_back(pkt->data, pkt->data + pkt->size);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    EXPECT_EQ(got[0], std::vector<Bytes>(3, Bytes(20, 0xA0)));
    EXPECT_EQ(got[1], std::vector<Bytes>(3, Bytes(30, 0xB0)));
}

// Unlike the refusals above, these come from the muxer's initialisation, which looks at the set of
// groups as a whole before any header is written.
TEST_F(IamfMux, InitRefusesBadGroupSets)
{
    struct Case {
        const char *name;
        int elements, presentations;
        bool shared_stream;
        const char *message;
    };
    const Case cases[] = {
        {"no presentation", 1, 0, false,
         "There must be >= 1 and <= 2 IAMF_AUDIO_ELEMENT and at least one IAMF_MIX_PRESENTATION "
         "stream groups to write a IMAF track\n"},
        {"three elements", 3, 1, false,
         "There must be >= 1 and <= 2 IAMF_AUDIO_ELEMENT and at least one IAMF_MIX_PRESENTATION "
         "stream groups to write a IMAF track\n"},
        {"a stream in two elements", 2, 1, true,
         "Stream 0 is present in more than one Stream Group of type IAMF Audio Element\n"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        SetUp();
        std::vector<NXStreamGroup *> els;
        NXStream *first = nullptr;
        for (int i = 0; i < cs.elements; i++) {
            // In the shared case the second element gets the stream of the first one again;
            // otherwise each element has its own stream with its own id.
            NXStream *st = cs.shared_stream && first ? first : stream(NX_CODEC_ID_OPUS, 2, i);
            first = first ? first : st;
            els.push_back(element(i + 1, {st}, {NX_CH_LAYOUT_STEREO}));
        }
        for (int i = 0; i < cs.presentations; i++)
            presentation(10 + i, {els[0]}, {1});
        open_output();
        LogCapture log;
        EXPECT_EQ(nx_format_init_output(s.get(), nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(cs.message)) << log.text();
    }
}

} // namespace

namespace {

// An IAMF track with recon gain written and read back: the same element
// layers, the same recon-gain definition and the same per-packet gains.
TEST_F(IamfMux, ReconGainRoundTrips)
{
    NXStream *a = stream(NX_CODEC_ID_OPUS, 2, 0);
    NXStream *b = stream(NX_CODEC_ID_OPUS, 2, 1);
    // Stereo plus 5.1 makes six channels. The first pair is the base layer, and the 5.1 layer adds
    // the other four as one coupled pair and two mono substreams.
    NXStream *c1 = stream(NX_CODEC_ID_OPUS, 1, 2);
    NXStream *d = stream(NX_CODEC_ID_OPUS, 1, 3);
    NXStreamGroup *e =
        element(1, {a, b, c1, d}, {NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_5POINT1_SIDE});
    NXIAMFAudioElement *ae = e->params.iamf_audio_element;
    ae->layers[1]->flags = NX_IAMF_LAYER_FLAG_RECON_GAIN;
    ae->recon_gain_info =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
    ae->recon_gain_info->parameter_id = 9;
    // The muxer refuses an IAMF output without a presentation, so one is needed although this test
    // looks only at the element.
    presentation(3, {e}, {1});
    open_output();
    ASSERT_GE(nx_format_write_header(s.get(), nullptr), 0);

    // Rows with low columns only, high columns only, and both.
    const std::vector<std::vector<int>> rows = {{0, 3}, {8, 11}, {0, 6, 7, 9, 11}};
    for (size_t i = 0; i < rows.size(); i++) {
        size_t size = 0;
        // The allocation also reports its size in bytes, which covers the definition and its
        // subblock. The side data below is a copy of that whole block, so p can be freed after the
        // packets are written.
        NXIAMFParamDefinition *p = nx_iamf_param_definition_alloc(
            NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, &size);
        ASSERT_TRUE(p);
        p->parameter_id = 9;
        p->duration = p->constant_subblock_duration = 960;
        auto *r = static_cast<NXIAMFReconGain *>(nx_iamf_param_definition_get_subblock(p, 0));
        // The column number is part of the value, so a gain that ends up in the wrong column is
        // noticed. No value is 0, because the reading loop takes 0 as an absent gain.
        for (int col : rows[i])
            r->recon_gain[1][col] = static_cast<uint8_t>(0x10 + col);
        for (int st = 0; st < 4; st++) {
            NXPacket *pkt = nx_packet_create();
            ASSERT_EQ(nx_packet_new_payload(pkt, 10), 0);
            memset(pkt->data, 0x40 + st, 10);
            // The gains apply to the whole temporal unit, so just the packet of its first stream
            // carries them.
            if (st == 0)
                memcpy(nx_packet_side_data_new(pkt, NX_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM, size),
                       p, size);
            pkt->stream_index = st;
            pkt->pts = pkt->dts = static_cast<int64_t>(i) * 960;
            pkt->duration = 960;
            pkt->flags = NX_PKT_FLAG_KEY;
            ASSERT_EQ(nx_write_frame(s.get(), pkt), 0);
            nx_packet_destroy(&pkt);
        }
        nx_free(p);
    }
    ASSERT_EQ(nx_write_trailer(s.get()), 0);

    MemFile in(file.data);
    NXFormatContext *ic = nxformat_alloc_context();
    ic->pb = in.pb;
    ASSERT_EQ(nx_format_open_input(&ic, "mem", &kr_mov_demuxer, nullptr), 0);
    ASSERT_EQ(ic->nb_streams, 4u);
    const NXIAMFAudioElement *got = nullptr;
    for (unsigned g = 0; g < ic->nb_stream_groups; g++)
        if (ic->stream_groups[g]->type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
            got = ic->stream_groups[g]->params.iamf_audio_element;
    ASSERT_TRUE(got);
    ASSERT_EQ(got->nb_layers, 2u);
    EXPECT_FALSE(got->layers[0]->flags & NX_IAMF_LAYER_FLAG_RECON_GAIN);
    EXPECT_TRUE(got->layers[1]->flags & NX_IAMF_LAYER_FLAG_RECON_GAIN);
    ASSERT_TRUE(got->recon_gain_info);
    EXPECT_EQ(got->recon_gain_info->parameter_id, 9u);

    std::vector<std::vector<int>> read_rows;
    std::vector<Bytes> payloads[4];
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        ASSERT_LT(pkt->stream_index, 4);
        payloads[pkt->stream_index].emplace_back(pkt->data, pkt->data + pkt->size);
        size_t size = 0;
        const uint8_t *sd =
            nx_packet_side_data_get(pkt, NX_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM, &size);
        if (pkt->stream_index == 0 && sd) {
            const auto *p = reinterpret_cast<const NXIAMFParamDefinition *>(sd);
            EXPECT_EQ(p->parameter_id, 9u);
            const auto *r = static_cast<const NXIAMFReconGain *>(
                nx_iamf_param_definition_get_subblock(p, 0));
            std::vector<int> cols;
            for (int col = 0; col < 12; col++) {
                // The base layer has no recon gain flag, so its row must come back as zeros.
                EXPECT_EQ(r->recon_gain[0][col], 0);
                if (r->recon_gain[1][col]) {
                    EXPECT_EQ(r->recon_gain[1][col], 0x10 + col);
                    cols.push_back(col);
                }
            }
            // One row is added for each packet of stream 0 that has side data. The final
            // comparison therefore also fails if a block is lost, repeated or attached to the
            // wrong unit.
            read_rows.push_back(cols);
        }
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    EXPECT_EQ(read_rows, rows);
    for (int st = 0; st < 4; st++)
        EXPECT_EQ(payloads[st], std::vector<Bytes>(3, Bytes(10, static_cast<uint8_t>(0x40 + st))))
            << st;
}

} // namespace
