// The AAC (ADTS) parser on the fixture stream.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/aac/adts_header.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/mathematics.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/libnxcodec/parser_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// Builds the expected frames by walking the file from ADTS header to header, each header's length
// giving the next position, then requires the parser to produce the same list whatever the chunk
// size. Chunks of 1 and 6 bytes are shorter than the 7-byte minimum ADTS header, so headers must
// be pieced together across calls.
TEST(AacParser, SplitsTheFixtureIntoItsFramesInAnyChunking)
{
    const std::vector<uint8_t> file = read_file(test_data_path("aac-lc-stereo-44k.aac"));
    std::vector<std::vector<uint8_t>> want;
    int64_t want_rate = 0;
    int n = 0;
    for (size_t pos = 0; pos < file.size();) {
        KRADTSHeader hdr;
        const int len = kr_adts_header_parse_buf(file.data() + pos, &hdr);
        ASSERT_GT(len, 0);
        ASSERT_EQ(hdr.samples, 1024u);
        want.emplace_back(file.begin() + pos, file.begin() + pos + len);
        n++;
        // Running mean in integer arithmetic, truncated at each step, so it can differ from sum /
        // n and the order of frames matters. Rates of 100 and 103 give 100, then 100 + 3 / 2 =
        // 101. Incrementing n first keeps the divisor above zero.
        want_rate += (static_cast<int64_t>(hdr.bit_rate) - want_rate) / n;
        pos += static_cast<size_t>(len);
    }
    ASSERT_EQ(want.size(), 89u);

    for (size_t chunk : {file.size(), size_t{1}, size_t{6}, size_t{7}, size_t{333}}) {
        ParserRun r(NX_CODEC_ID_AAC);
        r.run(file, chunk);
        EXPECT_EQ(r.frames, want) << "chunk " << chunk;
        EXPECT_EQ(r.key_frames, std::vector<int>(89, 1)) << "chunk " << chunk;
        EXPECT_EQ(r.avctx->profile, 1) << "AAC LC";
        EXPECT_EQ(r.avctx->bit_rate, want_rate);
        EXPECT_GT(r.avctx->bit_rate, 100000);
    }
}

TEST(AacParser, KeepsAProfileThatIsSet)
{
    const std::vector<uint8_t> file = read_file(test_data_path("aac-lc-stereo-44k.aac"));
    ParserRun r(NX_CODEC_ID_AAC);
    // The fixture by itself yields profile 1, as the chunking test shows, so a parser that
    // overwrote the field would be caught here.
    r.avctx->profile = 4;
    r.run(std::vector<uint8_t>(file.begin(), file.begin() + 2000), 2000);
    EXPECT_FALSE(r.frames.empty());
    EXPECT_EQ(r.avctx->profile, 4);
}

TEST(AacParser, GarbageBeforeTheFirstHeaderComesOutAlone)
{
    const std::vector<uint8_t> file = read_file(test_data_path("aac-lc-stereo-44k.aac"));
    std::vector<uint8_t> stream = {1, 2, 3};
    stream.insert(stream.end(), file.begin(), file.end());
    ParserRun r(NX_CODEC_ID_AAC);
    // The first 100-byte chunk holds both the junk and the start of the first real frame, so the
    // split has to fall inside a chunk.
    r.run(stream, 100);
    // The fixture's 89 frames plus one for the three leading bytes.
    ASSERT_EQ(r.frames.size(), 90u);
    EXPECT_EQ(r.frames[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.key_frames[0], -1) << "no header to read";
}

TEST(AacParser, CompleteFramesPassThrough)
{
    ParserRun r(NX_CODEC_ID_AAC);
    r.s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
    // These bytes hold no ADTS sync word, so only the complete-frames flag can make them come out
    // as a frame.
    const std::vector<uint8_t> junk = padded({9, 9, 9});
    int used = 0;
    ASSERT_TRUE(r.call(junk.data(), 3, 0, 0, &used));
    EXPECT_EQ(used, 3);
    EXPECT_EQ(r.frames[0], (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(r.key_frames[0], -1);
}

} // namespace
