// IAMF tracks in MP4 files: the iacb box as stream groups with one stream
// per substream, stream ids kept apart from other tracks, and temporal
// units split into one packet per audio frame with the parameters that
// apply to it as side data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iamf_obu.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/iamf.h"
#include "libnxformat/mov.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

using iamf_obu::Bytes;

namespace {

namespace ob = iamf_obu;
namespace mb = movbuild;

// An "iamf" audio sample entry holding the given child boxes.
Bytes iamf_entry(const Bytes &children)
{
    Bytes p(6, 0);
    mb::put16(p, 1); // data reference index
    p.insert(p.end(), 8, 0);
    mb::put16(p, 0); // channels
    mb::put16(p, 16);
    mb::put32(p, 0);
    mb::put32(p, 48000u << 16);
    p.insert(p.end(), children.begin(), children.end());
    return mb::box("iamf", p);
}

// A 16-bit mono PCM ("sowt") sample entry at 48 kHz.
Bytes pcm_entry()
{
    Bytes p(6, 0);
    mb::put16(p, 1);
    p.insert(p.end(), 8, 0);
    mb::put16(p, 1);
    mb::put16(p, 16);
    mb::put32(p, 0);
    mb::put32(p, 48000u << 16);
    return mb::box("sowt", p);
}

Bytes iacb(const Bytes &descriptors, int version = 1)
{
    Bytes p;
    ob::u8(p, version);
    ob::leb(p, descriptors.size());
    ob::raw(p, descriptors);
    return mb::box("iacb", p);
}

struct Track {
    uint32_t id;
    Bytes entry;               // the sample entry
    std::vector<Bytes> samples; // each a temporal unit
    const char *handler = "soun";
    Bytes edts;                // boxes between the tkhd and the mdia
    bool stsd = true;          // the entry in an stsd box, else straight in the stbl
};

// A file with the tracks' samples one after the other in one mdat, one
// chunk per track.
Bytes build_file(const std::vector<Track> &tracks)
{
    auto moov = [&](uint32_t data_start) {
        Bytes traks;
        uint32_t offset = data_start;
        for (const Track &t : tracks) {
            mb::Table table;
            table.stts = {{static_cast<uint32_t>(t.samples.size()), 960}};
            table.stsc = {{1, static_cast<uint32_t>(t.samples.size()), 1}};
            table.chunks = {offset};
            for (const Bytes &s : t.samples) {
                table.sizes.push_back(static_cast<uint32_t>(s.size()));
                offset += static_cast<uint32_t>(s.size());
            }
            const Bytes tables = mb::stbl(table);
            const Bytes inner(tables.begin() + 8, tables.end());
            Bytes stsd = mb::full(0, {1});
            ob::raw(stsd, t.entry);
            const Bytes stbl =
                mb::box("stbl", mb::cat({t.stsd ? mb::box("stsd", stsd) : t.entry, inner}));
            traks = mb::cat(
                {traks, mb::box("trak", mb::cat({mb::tkhd(t.id, 0, 0), t.edts,
                                                 mb::box("mdia", mb::cat({mb::mdhd(48000, 0),
                                                                          mb::hdlr(t.handler),
                                                                          mb::box("minf", stbl)}))}))});
        }
        return mb::box("moov", mb::cat({mb::mvhd(1000, 0), traks}));
    };
    const Bytes ftyp = mb::ftyp("iso6");
    const uint32_t start = static_cast<uint32_t>(ftyp.size() + moov(0).size() + 8);
    Bytes mdat;
    for (const Track &t : tracks)
        for (const Bytes &s : t.samples)
            ob::raw(mdat, s);
    return mb::cat({ftyp, moov(start), mb::box("mdat", mdat)});
}

// Codec configuration, the stereo + 3.1.2 element 1 with substreams 0..3,
// and mix presentation 2 whose gains every parameter block describes.
Bytes descriptors()
{
    return ob::cat({ob::sequence_header(), ob::ipcm_config(0),
                    ob::channel_element(1, 0, {0, 1, 2, 3}, {{1, 1, 1}, {8, 3, 1}}),
                    ob::mix_presentation(2, {1})});
}

Bytes frame(unsigned substream, uint8_t fill, size_t n = 4)
{
    return ob::obu(6 + static_cast<int>(substream), Bytes(n, fill));
}

// A mix-gain block for the output mix gain (id 200): one step subblock.
Bytes mix_gain_block(int16_t start_q78, unsigned animation = 0)
{
    Bytes p;
    ob::leb(p, 200);
    ob::leb(p, 960); // duration
    ob::leb(p, 960); // constant subblock duration
    ob::leb(p, animation);
    ob::u16(p, static_cast<uint16_t>(start_q78));
    return ob::obu(3, p);
}

Bytes delimiter() { return ob::obu(4, {}); }

struct Packet {
    int stream_index;
    Bytes data;
    int64_t pts;
    bool mix_gain;
    int mix_gain_start; // numerator of the first subblock's start point
    Bytes skip;
};

std::vector<Packet> read_all(NXFormatContext *s, int *end, size_t max = 1000)
{
    std::vector<Packet> out;
    NXPacket *pkt = nx_packet_create();
    int ret = 0;
    while (out.size() < max && (ret = kr_read_packet(s, pkt)) >= 0) {
        Packet p{pkt->stream_index, Bytes(pkt->data, pkt->data + pkt->size), pkt->pts, false, 0, {}};
        size_t size = 0;
        if (const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_IAMF_MIX_GAIN_PARAM, &size)) {
            p.mix_gain = true;
            const auto *par = reinterpret_cast<const NXIAMFParamDefinition *>(sd);
            if (par->nb_subblocks)
                p.mix_gain_start = static_cast<const NXIAMFMixGain *>(
                                       nx_iamf_param_definition_get_subblock(par, 0))
                                       ->start_point_value.num;
        }
        if (const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &size))
            p.skip.assign(sd, sd + size);
        out.push_back(std::move(p));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    if (end)
        *end = ret;
    return out;
}

} // namespace

TEST(MovIamf, TrackBecomesStreamGroupsWithOneStreamPerSubstream)
{
    MovInput in(build_file({{1, iamf_entry(iacb(descriptors())), {ob::cat({delimiter(), frame(0, 1),
                                                                           frame(1, 2), frame(2, 3),
                                                                           frame(3, 4)})}}}));
    ASSERT_EQ(in.ret, 0);
    NXFormatContext *s = in.s;
    ASSERT_EQ(s->nb_streams, 4u);
    ASSERT_EQ(s->nb_stream_groups, 2u);
    const NXStreamGroup *element = s->stream_groups[0];
    EXPECT_EQ(element->type, NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
    EXPECT_EQ(element->id, 1);
    ASSERT_EQ(element->nb_streams, 4u);
    EXPECT_EQ(element->streams[0], s->streams[0]);
    ASSERT_TRUE(element->params.iamf_audio_element);
    EXPECT_EQ(element->params.iamf_audio_element->nb_layers, 2u);
    const NXStreamGroup *mix = s->stream_groups[1];
    EXPECT_EQ(mix->type, NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
    EXPECT_EQ(mix->id, 2);
    EXPECT_EQ(mix->nb_streams, 4u);

    // Substream ids 0..3 shifted by one to stay clear of track ids.
    const int channels[] = {2, 2, 1, 1};
    for (unsigned i = 0; i < 4; i++) {
        const NXStream *st = s->streams[i];
        EXPECT_EQ(st->id, static_cast<int>(i) + 1);
        EXPECT_EQ(st->codecpar->codec_type, NXMEDIA_TYPE_AUDIO);
        EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_PCM_S16LE);
        EXPECT_EQ(st->codecpar->ch_layout.nb_channels, channels[i]);
        EXPECT_EQ(st->time_base.den, 48000);
        EXPECT_EQ(in.track(static_cast<int>(i)), in.track(0));
        EXPECT_EQ(kr_sti(const_cast<NXStream *>(st))->nb_index_entries, 1);
        if (i) {
            EXPECT_TRUE(st->disposition & NX_DISPOSITION_DEPENDENT) << i;
        }
    }
    EXPECT_EQ(in.track(0)->iamf_stream_offset, 1);
    // The one-substream base layer keeps the track's default flag.
    EXPECT_TRUE(s->streams[0]->disposition & NX_DISPOSITION_DEFAULT);
    EXPECT_FALSE(s->streams[0]->disposition & NX_DISPOSITION_DEPENDENT);
    EXPECT_FALSE(s->streams[1]->disposition & NX_DISPOSITION_DEFAULT);

    int end = 0;
    const std::vector<Packet> pkts = read_all(s, &end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(pkts.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pkts[i].stream_index, i);
        EXPECT_EQ(pkts[i].data, Bytes(4, static_cast<uint8_t>(i + 1)));
        EXPECT_EQ(pkts[i].pts, 0);
        EXPECT_FALSE(pkts[i].mix_gain);
    }
}

TEST(MovIamf, MixGainBlockReachesEveryFrameUntilADelimiter)
{
    const std::vector<Bytes> samples = {
        // A block, then two frames: both carry it.
        ob::cat({delimiter(), mix_gain_block(-512), frame(0, 1), frame(1, 2)}),
        // No delimiter: the block still applies; the first frame trims 312
        // samples at the start.
        ob::cat({ob::obu(6, Bytes(4, 3), true, 0, 312), frame(1, 4),
                 // A block as the last OBU applies to the next unit.
                 mix_gain_block(256)}),
        ob::cat({frame(0, 5)}),
        ob::cat({delimiter(), frame(0, 6)}),
    };
    Bytes desc = ob::cat({ob::sequence_header(), ob::ipcm_config(0),
                          ob::channel_element(1, 0, {0, 1}, {{1, 2, 0}}), ob::mix_presentation(2, {1})});
    MovInput in(build_file({{1, iamf_entry(iacb(desc)), samples}}));
    ASSERT_EQ(in.ret, 0);
    const std::vector<Packet> pkts = read_all(in.s, nullptr);
    ASSERT_EQ(pkts.size(), 6u);
    struct Want {
        int stream;
        uint8_t fill;
        bool gain;
        int start;
        int64_t pts;
    };
    const Want want[] = {{0, 1, true, -512, 0},  {1, 2, true, -512, 0}, {0, 3, true, -512, 960},
                         {1, 4, true, -512, 960}, {0, 5, true, 256, 1920}, {0, 6, false, 0, 2880}};
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pkts[i].stream_index, want[i].stream);
        EXPECT_EQ(pkts[i].data, Bytes(4, want[i].fill));
        EXPECT_EQ(pkts[i].mix_gain, want[i].gain);
        EXPECT_EQ(pkts[i].mix_gain_start, want[i].start);
        EXPECT_EQ(pkts[i].pts, want[i].pts);
    }
    ASSERT_EQ(pkts[2].skip.size(), 10u);
    EXPECT_EQ(NX_RL32(pkts[2].skip.data()), 312u);
    EXPECT_EQ(NX_RL32(pkts[2].skip.data() + 4), 0u);
    EXPECT_TRUE(pkts[3].skip.empty());
}

TEST(MovIamf, ParameterBlocksThatAreDroppedOrRefused)
{
    auto run = [](const Bytes &unit, int *end) {
        Bytes desc = ob::cat({ob::ipcm_config(0), ob::channel_element(1, 0, {0}, {{1, 1, 1}}),
                              ob::mix_presentation(2, {1})});
        MovInput in(build_file({{1, iamf_entry(iacb(desc)), {ob::cat({unit, frame(0, 9)})}}}));
        EXPECT_EQ(in.ret, 0);
        return read_all(in.s, end);
    };
    LogCapture log;
    int end = 0;
    {
        // Unknown parameter id: dropped.
        Bytes p;
        ob::leb(p, 77);
        std::vector<Packet> pkts = run(ob::obu(3, p), &end);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_FALSE(pkts[0].mix_gain);
        EXPECT_TRUE(log.contains(
            "Non existent parameter_id 77 referenced in a parameter block. Ignoring\n"));
    }
    {
        // An animation type above 2 drops the whole block.
        std::vector<Packet> pkts = run(mix_gain_block(0, 3), &end);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_FALSE(pkts[0].mix_gain);
    }
    {
        // Explicit subblock durations that fall short of the duration.
        Bytes p;
        ob::leb(p, 200);
        ob::leb(p, 960);
        ob::leb(p, 0);
        ob::leb(p, 2);
        for (int i = 0; i < 2; i++) {
            ob::leb(p, 400);
            ob::leb(p, 0);
            ob::u16(p, 0);
        }
        log.clear();
        std::vector<Packet> pkts = run(ob::obu(3, p), &end);
        EXPECT_TRUE(pkts.empty());
        EXPECT_EQ(end, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid duration in parameter block\n"));
    }
    {
        // A Bezier block reads all four values; one byte too many is left.
        Bytes p;
        ob::leb(p, 200);
        ob::leb(p, 960);
        ob::leb(p, 960);
        ob::leb(p, 2);
        ob::u16(p, 0x0100);
        ob::u16(p, 0x0200);
        ob::u16(p, 0x0300);
        ob::u8(p, 128);
        ob::u8(p, 0xEE);
        log.clear();
        std::vector<Packet> pkts = run(ob::obu(3, p), &end);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_TRUE(pkts[0].mix_gain);
        EXPECT_TRUE(log.contains("Underread in parameter_block_obu. 1 bytes left at the end\n"));
    }
    {
        // A frame of a substream the file does not have.
        log.clear();
        std::vector<Packet> pkts = run(frame(5, 1), &end);
        EXPECT_TRUE(pkts.empty());
        EXPECT_EQ(end, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid stream id 6\n"));
    }
    {
        // An OBU running past the end of its sample.
        Bytes unit = frame(0, 1);
        unit[1] = 40;
        log.clear();
        std::vector<Packet> pkts = run(unit, &end);
        EXPECT_TRUE(pkts.empty());
        EXPECT_EQ(end, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Failed to read obu\n"));
    }
}

TEST(MovIamf, DamagedSampleAfterAQueuedFrameIsNotReadAgain)
{
    Bytes desc = ob::cat({ob::ipcm_config(0), ob::channel_element(1, 0, {0}, {{1, 1, 1}})});
    LogCapture log;
    MovInput in(build_file({{1, iamf_entry(iacb(desc)),
                             {ob::cat({frame(0, 1), frame(5, 9)}), frame(0, 2)}}}));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<Packet> pkts = read_all(in.s, &end, 10);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].data, Bytes(4, 1));
    EXPECT_EQ(pkts[1].data, Bytes(4, 2));
    EXPECT_EQ(end, NXERROR_EOF);
    EXPECT_TRUE(log.contains("Invalid stream id 6\n"));
}

TEST(MovIamf, DemixingAndReconGainBlocks)
{
    Bytes params;
    ob::leb(params, 1);
    ob::raw(params, ob::param_definition(50, 48000, true));
    ob::u8(params, 0);
    ob::u8(params, 0);
    ob::leb(params, 2);
    ob::raw(params, ob::param_definition(51, 48000, true));
    Bytes desc = ob::cat({ob::ipcm_config(0),
                          ob::channel_element(1, 0, {0, 1, 2, 3}, {{1, 1, 1}, {8, 3, 1, true}}, 2,
                                              params),
                          ob::mix_presentation(2, {1})});
    Bytes demix;
    ob::leb(demix, 50);
    ob::u8(demix, 5 << 5);
    Bytes recon;
    ob::leb(recon, 51);
    ob::leb(recon, 0x281); // entries 0 and 8 (bit 9 with bit 7 set)
    ob::u8(recon, 200);
    ob::u8(recon, 100);
    MovInput in(build_file({{1, iamf_entry(iacb(desc)),
                             {ob::cat({ob::obu(3, demix), ob::obu(3, recon), frame(0, 1)})}}}));
    ASSERT_EQ(in.ret, 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(kr_read_packet(in.s, pkt), 0);
    size_t size = 0;
    const auto *dm = reinterpret_cast<const NXIAMFParamDefinition *>(
        nx_packet_side_data_get(pkt, NX_PKT_DATA_IAMF_DEMIXING_INFO_PARAM, &size));
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->parameter_id, 50u);
    EXPECT_EQ(static_cast<const NXIAMFDemixingInfo *>(nx_iamf_param_definition_get_subblock(dm, 0))
                  ->dmixp_mode,
              5u);
    const auto *rg = reinterpret_cast<const NXIAMFParamDefinition *>(
        nx_packet_side_data_get(pkt, NX_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM, &size));
    ASSERT_TRUE(rg);
    const auto *gain =
        static_cast<const NXIAMFReconGain *>(nx_iamf_param_definition_get_subblock(rg, 0));
    // Only the second layer asks for recon gain.
    EXPECT_EQ(gain->recon_gain[1][0], 200);
    EXPECT_EQ(gain->recon_gain[1][8], 100);
    EXPECT_EQ(gain->recon_gain[1][7], 0);
    EXPECT_EQ(gain->recon_gain[0][0], 0);
    nx_packet_destroy(&pkt);
}

TEST(MovIamf, DispositionsOfTwoElements)
{
    // Element 1 starts with a two-substream layer, element 3 with one.
    Bytes desc = ob::cat({ob::ipcm_config(0), ob::channel_element(1, 0, {0, 1}, {{1, 2, 0}}),
                          ob::channel_element(3, 0, {2}, {{1, 1, 1}})});
    MovInput in(build_file({{1, iamf_entry(iacb(desc)), {frame(0, 1)}}}));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 3u);
    ASSERT_EQ(in.s->nb_stream_groups, 2u);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_FALSE(in.s->streams[i]->disposition & NX_DISPOSITION_DEFAULT) << i;
    EXPECT_FALSE(in.s->streams[0]->disposition & NX_DISPOSITION_DEPENDENT);
    EXPECT_TRUE(in.s->streams[1]->disposition & NX_DISPOSITION_DEPENDENT);
    EXPECT_TRUE(in.s->streams[2]->disposition & NX_DISPOSITION_DEPENDENT);
}

TEST(MovIamf, OtherTracksKeepTheirIdsAndPackets)
{
    // A plain PCM track with id 2 beside the IAMF track with substream 0.
    Bytes desc = ob::cat({ob::ipcm_config(0), ob::channel_element(1, 0, {0}, {{1, 1, 1}})});
    MovInput in(build_file({{2, pcm_entry(), {Bytes(8, 7)}},
                            {1, iamf_entry(iacb(desc)), {frame(0, 1)}}}));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    EXPECT_EQ(in.s->streams[0]->id, 2);
    // Substream 0 moves past the highest other id.
    EXPECT_EQ(in.s->streams[1]->id, 3);
    EXPECT_EQ(in.track(1)->iamf_stream_offset, 3);
    std::vector<Packet> pkts = read_all(in.s, nullptr);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].stream_index, 0);
    EXPECT_EQ(pkts[1].stream_index, 1);
    EXPECT_EQ(pkts[1].data, Bytes(4, 1));
}

TEST(MovIamf, IacbBoxChecks)
{
    LogCapture log;
    {
        MovInput in(build_file({{1, iamf_entry(iacb(descriptors(), 0)), {frame(0, 1)}}}));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("invalid configurationVersion 0"));
    }
    {
        MovInput in(build_file({{1, iamf_entry(iacb(descriptors(), 2)), {frame(0, 1)}}}));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("unsupported configurationVersion 2"));
    }
    {
        // A second box is ignored, even when the first left no extradata.
        log.clear();
        MovInput in(build_file(
            {{1, iamf_entry(ob::cat({iacb(descriptors()), iacb(descriptors())})), {frame(0, 1)}}}));
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains("ignoring iacb\n"));
        EXPECT_EQ(in.s->nb_stream_groups, 2u);
        EXPECT_EQ(in.s->nb_streams, 4u);
    }
    {
        // Descriptors longer than the box.
        Bytes p;
        ob::u8(p, 1);
        ob::leb(p, 5000);
        ob::raw(p, descriptors());
        MovInput in(build_file({{1, iamf_entry(mb::box("iacb", p)), {frame(0, 1)}}}));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    }
    {
        // Bad descriptors fail the header.
        MovInput in(build_file(
            {{1, iamf_entry(iacb(ob::cat({ob::ipcm_config(0), ob::ipcm_config(0)}))), {frame(0, 1)}}}));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    }
}

// An IAMF track found unreadable after its iacb made its groups: its edts
// box runs past the trak (the mdia is read inside it) and its description
// is lost, the entry that holds the iacb typed 'free' or the iacb met
// without any stsd. Its streams go, and the groups that listed them with
// them; the loss is named, and the PCM track beside it reads whole.
TEST(MovIamf, TrackLostAfterItsGroupsTakesThemAlong)
{
    Bytes edts = mb::box("edts", mb::box("elst", mb::full(0, {1, 0, 0, 0x10000})));
    edts[0] = 0x7F;
    edts[1] = edts[2] = edts[3] = 0xFF;
    const Bytes one = ob::cat({ob::ipcm_config(0), ob::channel_element(1, 0, {0}, {{1, 1, 1}}),
                               ob::mix_presentation(2, {1})});
    const Bytes two = ob::cat({ob::ipcm_config(0), ob::channel_element(1, 0, {0, 1}, {{1, 2, 0}}),
                               ob::mix_presentation(2, {1})});
    struct Row {
        const char *name;
        Bytes entry;
        bool stsd;
    };
    auto typed_free = [](Bytes entry) {
        memcpy(&entry[4], "free", 4);
        return entry;
    };
    const Row rows[] = {
        {"entry typed free, one substream", typed_free(iamf_entry(iacb(one))), true},
        {"entry typed free, two substreams", typed_free(iamf_entry(iacb(two))), true},
        {"no stsd, one substream", iacb(one), false},
        {"no stsd, two substreams", iacb(two), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Track iamf{1, r.entry, {ob::cat({frame(0, 1), frame(1, 2)})}};
        iamf.edts = edts;
        iamf.stsd = r.stsd;
        LogCapture log;
        MovInput in(build_file({iamf, {2, pcm_entry(), {Bytes(8, 7)}}}));
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, 1u);
        EXPECT_EQ(in.s->streams[0]->id, 2);
        EXPECT_EQ(in.s->nb_stream_groups, 0u);
        const char *damage = nx_format_damage(in.s, nullptr);
        ASSERT_NE(damage, nullptr);
        EXPECT_STREQ(damage, "track 1 (audio) cannot be read: its 'edts' box has size 2147483647, "
                             "larger than what is left of its parent 'trak'");
        int end = 0;
        const std::vector<Packet> pkts = read_all(in.s, &end);
        EXPECT_EQ(end, NXERROR_EOF);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].stream_index, 0);
        EXPECT_EQ(pkts[0].data, Bytes(8, 7));
    }
}
