// The H.264 parser on a real stream: the length-prefixed packets of an MP4
// file as the MOV demuxer gives them, and the same stream turned into an
// Annex B byte stream fed in odd-sized pieces.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxutil/intreadwrite.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the H.264 parser over a demuxed MP4 in two ways: packet by packet, with the packets flagged
// as complete frames, and as one Annex B stream fed in chunks. read_video collects the extradata,
// packets and key flags of stream 0, and Parser::feed drives the parser in both tests. The second
// test takes its expected unit sizes from the .qtdemux listing and the expected bytes from the
// stream it has built.
struct Stream {
    Bytes extradata;
    std::vector<Bytes> packets;
    std::vector<int> keys; // key flags as the demuxer set them
};

Stream read_video(const std::string &name)
{
    Stream out;
    MovInput in(read_test_file(name));
    EXPECT_EQ(in.ret, 0);
    // EXPECT_EQ does not return, so a failed open leaves here with an empty Stream, which the
    // callers' packet count assertions reject.
    if (in.ret < 0)
        return out;
    const NXCodecParameters *par = in.s->streams[0]->codecpar;
    out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(in.s, pkt) >= 0) {
        if (pkt->stream_index == 0) {
            out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            // The double negation turns the masked bit into 0 or 1, which the test compares with a
            // bool.
            out.keys.push_back(!!(pkt->flags & NX_PKT_FLAG_KEY));
        }
        // Done for packets of every stream, including those not kept, so that pkt can take the
        // next read.
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return out;
}

std::vector<int> reference_sizes(const std::string &name)
{
    std::vector<int> sizes;
    std::ifstream f(test_data_path(name + ".qtdemux"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        // Only the first two columns of a line are used.
        int stream = 0, size = 0;
        in >> stream >> size;
        if (stream == 0)
            sizes.push_back(size);
    }
    return sizes;
}

struct Parser {
    NXCodecParserContext *s = nx_parser_init(NX_CODEC_ID_H264);
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    Parser() { avctx->codec_type = NXMEDIA_TYPE_VIDEO; avctx->codec_id = NX_CODEC_ID_H264; }
    ~Parser()
    {
        nx_parser_close(s);
        nx_codec_context_free(&avctx);
    }
    // A copy would hold the same two raw pointers and free them a second time.
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // Feeds data (with padding behind it) until it is consumed; returns the
    // units that came out and, per unit, the key-frame flag reported with it.
    std::vector<Bytes> feed(const uint8_t *data, int size, std::vector<int> *keys = nullptr)
    {
        std::vector<Bytes> units;
        for (;;) {
            const uint8_t *out = nullptr;
            int out_size = 0;
            const int used = nx_parser_parse(s, avctx, &out, &out_size, data, size,
                                             NX_NOPTS_VALUE, NX_NOPTS_VALUE, -1);
            if (out_size) {
                // Copied at once, since out may point into data, and the Annex B test keeps the
                // units longer than its chunk buffers.
                units.emplace_back(out, out + out_size);
                if (keys)
                    keys->push_back(s->key_frame);
            }
            data += used;
            size -= used;
            // In a call that starts with size 0, a round that gives a unit without consuming
            // anything is repeated until a round gives none, which drains the parser. When a round
            // consumes the last byte of real data, used is non-zero and the loop stops; going on
            // would make the zero-size call that is reserved for the end of the stream.
            if (size <= 0 && (size < 0 || !out_size || used))
                break;
        }
        return units;
    }
};

Bytes padded(const uint8_t *d, size_t n)
{
    Bytes b(d, d + n);
    b.resize(n + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    return b;
}

TEST(H264ParserMov, KeyFramesAndPictureTypesOfLengthPrefixedPackets)
{
    const Stream st = read_video("h264-cbp-cavlc.mp4");
    ASSERT_EQ(st.packets.size(), 30u);
    for (size_t i = 0; i < st.keys.size(); i++)
        EXPECT_EQ(st.keys[i], i % 10 == 0) << i;

    Parser p;
    // Each demuxed packet already holds a whole picture, so the parser need not look for
    // boundaries and each feed gives exactly one unit.
    p.s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
    Bytes extradata = padded(st.extradata.data(), st.extradata.size());
    p.avctx->extradata = extradata.data();
    p.avctx->extradata_size = static_cast<int>(st.extradata.size());
    for (size_t i = 0; i < st.packets.size(); i++) {
        const Bytes in = padded(st.packets[i].data(), st.packets[i].size());
        const std::vector<Bytes> units = p.feed(in.data(), static_cast<int>(st.packets[i].size()));
        ASSERT_EQ(units.size(), 1u) << i;
        EXPECT_EQ(p.s->key_frame, i % 10 == 0) << i;
        EXPECT_EQ(p.s->pict_type, i % 10 == 0 ? 1 : 2) << i; // I, then P (Baseline)
        EXPECT_EQ(p.s->coded_width, 320);
        EXPECT_EQ(p.s->height, 240);
        EXPECT_EQ(p.s->picture_structure, 3);
        EXPECT_EQ(p.s->field_order, 1);
    }
    EXPECT_EQ(p.avctx->profile, 578); // Constrained Baseline
    EXPECT_EQ(p.avctx->framerate.num, 30);
    EXPECT_EQ(p.avctx->framerate.den, 1);
    // The memory belongs to the local vector, which is destroyed before p because it is declared
    // later. The context must not still point to it when Parser's destructor frees the context.
    p.avctx->extradata = nullptr;
    p.avctx->extradata_size = 0;
}

TEST(H264ParserMov, AnnexBStreamInOddPiecesIsCutIntoTheSameUnits)
{
    const Stream st = read_video("h264-cbp-cavlc.mp4");
    ASSERT_EQ(st.packets.size(), 30u);
    Bytes stream = join_annexb(avcc_parameter_sets(st.extradata));
    const size_t ps_size = stream.size();
    for (const Bytes &pkt : st.packets) {
        const Bytes b = join_annexb(split_length_prefixed(pkt));
        stream.insert(stream.end(), b.begin(), b.end());
    }
    std::vector<int> want = reference_sizes("h264-cbp-cavlc.mp4");
    ASSERT_EQ(want.size(), 30u);
    // The parameter sets precede the first picture in the stream and come out in the same unit, so
    // that unit is larger than the listed packet by ps_size. The other sizes carry over only
    // because the start codes are as long as the length fields they replace.
    want[0] += static_cast<int>(ps_size);

    // With a chunk of 1 every start code is split across calls; the larger sizes put the chunk
    // borders at varying places within the units.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{997}, size_t{4099}}) {
        SCOPED_TRACE(chunk);
        Parser p;
        std::vector<Bytes> units;
        std::vector<int> keys;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            const Bytes in = padded(stream.data() + at, n);
            for (Bytes &u : p.feed(in.data(), static_cast<int>(n), &keys))
                units.push_back(std::move(u));
        }
        // A unit is known to be complete only once the next one begins, so the last is still held
        // in the parser. Feeding size 0 releases it, and the padding gives the call a real buffer
        // to point to.
        const Bytes end = padded(nullptr, 0);
        for (Bytes &u : p.feed(end.data(), 0, &keys))
            units.push_back(std::move(u));
        ASSERT_EQ(units.size(), want.size());
        // Runs through the stream by the units' sizes, so the units must be consecutive stretches
        // of it, with no byte dropped, repeated or moved.
        size_t at = 0;
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(static_cast<int>(units[i].size()), want[i]) << i;
            EXPECT_EQ(keys[i], i % 10 == 0) << i;
            EXPECT_TRUE(std::equal(units[i].begin(), units[i].end(), stream.begin() + at)) << i;
            at += units[i].size();
        }
    }
}

} // namespace
