// Parser framework: registry, creation, timestamp bookkeeping and frame
// joining.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/libnxcodec/parser_helpers.h"
#include "tests/support/log_capture.h"

namespace {

TEST(ParserRegistry, ListAndCreation)
{
    void *it = nullptr;
    const NXCodecParser *aac = nx_parser_iterate(&it);
    const NXCodecParser *ac3 = nx_parser_iterate(&it);
    const NXCodecParser *h264 = nx_parser_iterate(&it);
    const NXCodecParser *hevc = nx_parser_iterate(&it);
    // The cursor passes through the four parsers in a fixed order, and the fifth call ends the
    // walk with null.
    EXPECT_EQ(nx_parser_iterate(&it), nullptr);
    ASSERT_NE(aac, nullptr);
    ASSERT_NE(ac3, nullptr);
    ASSERT_NE(h264, nullptr);
    ASSERT_NE(hevc, nullptr);
    EXPECT_EQ(h264->codec_ids[0], NX_CODEC_ID_H264);
    EXPECT_EQ(h264->codec_ids[1], 0);
    EXPECT_EQ(h264->split, nullptr);
    EXPECT_EQ(hevc->codec_ids[0], NX_CODEC_ID_HEVC);
    EXPECT_EQ(hevc->codec_ids[1], 0);
    EXPECT_EQ(hevc->parser_init, nullptr);
    EXPECT_EQ(hevc->split, nullptr);
    EXPECT_EQ(aac->codec_ids[0], NX_CODEC_ID_AAC);
    EXPECT_EQ(aac->codec_ids[1], 0);
    EXPECT_EQ(ac3->codec_ids[0], NX_CODEC_ID_AC3);
    EXPECT_EQ(ac3->codec_ids[1], NX_CODEC_ID_EAC3);

    EXPECT_EQ(nx_parser_init(NX_CODEC_ID_NONE), nullptr);
    EXPECT_EQ(nx_parser_init(NX_CODEC_ID_MP3), nullptr);

    // E-AC-3 is the second id in the AC-3 parser's list, so creation has to search beyond the
    // first id of each parser.
    NXCodecParserContext *s = nx_parser_init(NX_CODEC_ID_EAC3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->parser, ac3);
    EXPECT_NE(s->priv_data, nullptr);
    EXPECT_EQ(s->fetch_timestamp, 1);
    EXPECT_EQ(s->pict_type, 1);
    EXPECT_EQ(s->key_frame, -1);
    EXPECT_EQ(s->dts_sync_point, INT_MIN);
    EXPECT_EQ(s->dts_ref_dts_delta, INT_MIN);
    EXPECT_EQ(s->pts_dts_delta, INT_MIN);
    EXPECT_EQ(s->format, -1);
    nx_parser_close(s);
    nx_parser_close(nullptr);
}

// Keeps one parse context across calls, as a parser does, and frees its joining buffer at the end.
// The next argument of run is the frame's end counted from the start of the current input: it may
// be negative, when the frame ended in earlier input, or KR_END_NOT_FOUND. The out string changes
// only when a frame is complete, that is, when 0 is returned.
struct Joiner {
    KRParseContext pc{};
    ~Joiner() { nx_freep(&pc.buffer); }
    // Runs one call over a padded copy of the input.
    int run(const std::string &in, int next, std::string *out)
    {
        input = padded(std::vector<uint8_t>(in.begin(), in.end()));
        const uint8_t *buf = input.data();
        int size = static_cast<int>(in.size());
        const int ret = kr_combine_frame(&pc, next, &buf, &size);
        if (ret == 0)
            out->assign(reinterpret_cast<const char *>(buf), static_cast<size_t>(size));
        last_out = buf;
        return ret;
    }
    // Held as a member because a returned frame may point straight into the input; a local copy
    // would be gone before the test compares last_out with it.
    std::vector<uint8_t> input;
    const uint8_t *last_out = nullptr;
};

TEST(CombineFrame, FrameWithoutEndStopsAtTheCap)
{
    // Chunks with no frame end are kept up to the cap; the chunk past it is
    // refused as invalid data and the joiner starts afresh, so the next
    // frame still comes out whole.
    constexpr int chunk = KR_PARSER_MAX_FRAME_SIZE / 4;
    // One block serves for all the chunks. Four quarters add up to exactly the cap, which is still
    // accepted; the single byte after them is the first to exceed it.
    std::vector<uint8_t> big(static_cast<size_t>(chunk) + NX_INPUT_BUFFER_PADDING_SIZE, 'x');
    KRParseContext pc{};
    for (int i = 0; i < 4; i++) {
        const uint8_t *buf = big.data();
        int size = chunk;
        ASSERT_EQ(kr_combine_frame(&pc, KR_END_NOT_FOUND, &buf, &size), -1) << i;
    }
    EXPECT_EQ(pc.index, KR_PARSER_MAX_FRAME_SIZE);
    {
        LogCapture log;
        const uint8_t *buf = big.data();
        int size = 1;
        EXPECT_EQ(kr_combine_frame(&pc, KR_END_NOT_FOUND, &buf, &size), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Parsed frame larger than 268435456 bytes, dropped\n"));
    }
    EXPECT_EQ(pc.index, 0);
    const std::string tail = "abcd";
    std::vector<uint8_t> in = padded(std::vector<uint8_t>(tail.begin(), tail.end()));
    const uint8_t *buf = in.data();
    int size = 4;
    ASSERT_EQ(kr_combine_frame(&pc, KR_END_NOT_FOUND, &buf, &size), -1);
    // The call takes both by pointer and can rewrite them, so they are set again before the same
    // input is offered a second time.
    buf = in.data();
    size = 4;
    ASSERT_EQ(kr_combine_frame(&pc, 2, &buf, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), static_cast<size_t>(size)), "abcdab");
    nx_freep(&pc.buffer);
}

TEST(CombineFrame, FrameInsideOneInputIsNotCopied)
{
    Joiner j;
    std::string out;
    // The frame lies wholly in this input and nothing is buffered, so the result is the input
    // pointer with the size cut to 4, and no buffer is allocated.
    ASSERT_EQ(j.run("abcdef", 4, &out), 0);
    EXPECT_EQ(out, "abcd");
    EXPECT_EQ(j.last_out, j.input.data());
    EXPECT_EQ(j.pc.buffer, nullptr);
}

TEST(CombineFrame, JoinsAcrossInputsAndFlushesAtEnd)
{
    Joiner j;
    std::string out;
    EXPECT_EQ(j.run("abc", KR_END_NOT_FOUND, &out), -1);
    EXPECT_EQ(j.run("de", KR_END_NOT_FOUND, &out), -1);
    EXPECT_EQ(j.pc.index, 5);
    // The end at 1 adds only "f" to the 5 buffered bytes. The frame now comes from the joining
    // buffer, and the index returns to 0 for the next one. The "gh" left over is for the caller to
    // offer again; this test drops it.
    ASSERT_EQ(j.run("fgh", 1, &out), 0);
    EXPECT_EQ(out, "abcdef");
    EXPECT_EQ(j.last_out, j.pc.buffer);
    EXPECT_EQ(j.pc.index, 0);

    EXPECT_EQ(j.run("xy", KR_END_NOT_FOUND, &out), -1);
    // End of stream: what is buffered comes out as one frame.
    ASSERT_EQ(j.run("", KR_END_NOT_FOUND, &out), 0);
    EXPECT_EQ(out, "xy");
    // Nothing left: an empty frame.
    ASSERT_EQ(j.run("", KR_END_NOT_FOUND, &out), 0);
    EXPECT_EQ(out, "");
}

TEST(CombineFrame, NegativeEndCarriesBytesToTheNextFrame)
{
    Joiner j;
    std::string out;
    EXPECT_EQ(j.run("ABCDEFGH", KR_END_NOT_FOUND, &out), -1);
    // The frame ended 3 bytes before this input.
    ASSERT_EQ(j.run("XYZ", -3, &out), 0);
    EXPECT_EQ(out, "ABCDE");
    EXPECT_EQ(j.pc.overread, 3);
    EXPECT_EQ(j.pc.state & 0xFFFFFF, 0x464748u) << "FGH re-scanned into the state";
    EXPECT_EQ(j.pc.state64 & 0xFFFFFF, 0x464748u);

    EXPECT_EQ(j.run("IJ", KR_END_NOT_FOUND, &out), -1);
    ASSERT_EQ(j.run("", KR_END_NOT_FOUND, &out), 0);
    EXPECT_EQ(out, "FGHIJ");
}

TEST(CombineFrame, LongOverreadIsCarriedButOnlyEightBytesRescanned)
{
    Joiner j;
    std::string out;
    EXPECT_EQ(j.run("0123456789abcdef", KR_END_NOT_FOUND, &out), -1);
    // 16 - 12 = 4 bytes form the frame and 12 are carried over. The 64-bit state has room for the
    // last eight only, "89abcdef", yet the next frame must still begin with all twelve.
    ASSERT_EQ(j.run("z", -12, &out), 0);
    EXPECT_EQ(out, "0123");
    EXPECT_EQ(j.pc.overread, 12);
    EXPECT_EQ(j.pc.state64, 0x3839616263646566u);
    ASSERT_EQ(j.run("!", 1, &out), 0);
    EXPECT_EQ(out, "456789abcdef!");
}

TEST(CombineFrame, EndBeyondTheInputIsAnError)
{
    Joiner j;
    std::string out;
    EXPECT_EQ(j.run("ab", KR_END_NOT_FOUND, &out), -1);
    // An end at 3 lies outside a 2-byte input. The refusal must leave the 2 buffered bytes in
    // place, so that the same input with a valid end still completes the frame.
    EXPECT_EQ(j.run("cd", 3, &out), NXERROR(EINVAL));
    EXPECT_EQ(j.pc.index, 2);
    ASSERT_EQ(j.run("cd", 2, &out), 0);
    EXPECT_EQ(out, "abcd");
}

// The frames of the ADTS fixture, split by their header lengths.
std::vector<std::vector<uint8_t>> fixture_frames(std::vector<uint8_t> *file)
{
    *file = read_file(test_data_path("aac-lc-stereo-44k.aac"));
    // Serves as an independent reference for the parser: it walks the file by the length stored in
    // each header and also hands the whole file back through the pointer.
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    while (pos + 7 <= file->size()) {
        const uint8_t *p = file->data() + pos;
        // The 13-bit length is spread over three bytes: 2 low bits of byte 3, all of byte 4 and
        // the top 3 bits of byte 5. With 0, 0x2E and 0x60 there, it is 46 * 8 + 3 = 371, header
        // included.
        const size_t len = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
        // A length below the 7 header bytes ends the walk; with a length of 0 the position would
        // never advance. A frame cut off by the end of the file is left out.
        if (len < 7 || pos + len > file->size())
            break;
        frames.emplace_back(p, p + len);
        pos += len;
    }
    return frames;
}

TEST(ParserParse, FramesTakeTheTimestampsOfTheirInput)
{
    std::vector<uint8_t> file;
    const auto want = fixture_frames(&file);
    ASSERT_GE(want.size(), 6u);
    ParserRun r(NX_CODEC_ID_AAC);
    // Frame by frame, each input with its own timestamps.
    int64_t offset = 0;
    for (int i = 0; i < 6; i++) {
        const std::vector<uint8_t> in = padded(want[i]);
        r.feed(in.data(), static_cast<int>(want[i].size()), 1000 + i, offset);
        offset += static_cast<int64_t>(want[i].size());
    }
    // Draining at the end brings out any frame the parser still holds, so that all six can be
    // compared.
    r.finish();
    ASSERT_EQ(r.frames.size(), 6u);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(r.frames[i], want[i]);
        EXPECT_EQ(r.pts[i], 1000 + i) << i;
    }
}

TEST(ParserParse, ContinuedInputAddsNoRecord)
{
    std::vector<uint8_t> file;
    const auto want = fixture_frames(&file);
    std::vector<uint8_t> three;
    for (int i = 0; i < 3; i++)
        three.insert(three.end(), want[i].begin(), want[i].end());
    const std::vector<uint8_t> in = padded(three);

    ParserRun r(NX_CODEC_ID_AAC);
    // The feed helper passes 500 with its first call only, and the later calls carry on inside the
    // same buffer. The first frame therefore gets the timestamp and position, and the other two
    // report them as unknown.
    r.feed(in.data(), static_cast<int>(three.size()), 500, 0);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.pts[0], 500);
    EXPECT_EQ(r.pts[1], NX_NOPTS_VALUE);
    EXPECT_EQ(r.pts[2], NX_NOPTS_VALUE);
    EXPECT_EQ(r.pos[0], 0);
    EXPECT_EQ(r.pos[1], -1);
    // Only one record was made for the three calls.
    EXPECT_EQ(r.s->cur_frame_start_index, 1);
    // The record stores where its input ends in the stream. That offset is the same for all three
    // calls, as bytes used plus bytes left do not change, and slot 2 stays untouched.
    EXPECT_EQ(r.s->cur_frame_end[1], static_cast<int64_t>(three.size()));
    EXPECT_EQ(r.s->cur_frame_end[2], 0);
}

TEST(ParserParse, RecordsFormARingOfFour)
{
    std::vector<uint8_t> file;
    const auto want = fixture_frames(&file);
    ParserRun r(NX_CODEC_ID_AAC);
    int64_t offset = 0;
    for (int i = 0; i < 5; i++) {
        const std::vector<uint8_t> in = padded(want[i]);
        r.feed(in.data(), static_cast<int>(want[i].size()), 10 * i, offset);
        offset += static_cast<int64_t>(want[i].size());
    }
    // The fifth input went into slot 1 (the ring starts at slot 1), over
    // the first.
    EXPECT_EQ(r.s->cur_frame_start_index, 1);
    EXPECT_EQ(r.s->cur_frame_pts[1], 40);
    EXPECT_EQ(r.s->cur_frame_pts[2], 10);
    EXPECT_EQ(r.s->cur_frame_pts[0], 30);
}

TEST(ParserParse, EndOfStreamNeverHandsOutTheZeroBlock)
{
    ParserRun r(NX_CODEC_ID_AAC);
    // Both outputs start with values that cannot be right, so the test fails if the call leaves
    // either of them unwritten. The pointer is only compared, never read through.
    const uint8_t *out = reinterpret_cast<const uint8_t *>(1);
    int out_size = -1;
    EXPECT_EQ(nx_parser_parse(r.s, r.avctx, &out, &out_size, nullptr, 0, NX_NOPTS_VALUE,
                              NX_NOPTS_VALUE, -1),
              0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0);
}

TEST(ParserParse, VideoGeometryFillsUnknownContextFields)
{
    // The geometry is set by hand and no data is passed, so the test sees just the copying from
    // parser to codec context. The width of 320 fills an unset field, the known height of 240 is
    // kept over 480, and a coded height of -1 is not taken over.
    ParserRun r(NX_CODEC_ID_AAC);
    r.avctx->codec_type = NXMEDIA_TYPE_VIDEO;
    r.avctx->codec_id = NX_CODEC_ID_LCEVC;
    r.avctx->height = 240;
    r.avctx->pix_fmt = NX_PIX_FMT_NONE;
    r.s->width = 320;
    r.s->height = 480;
    r.s->coded_width = 336;
    r.s->coded_height = -1;
    r.s->field_order = 2;
    r.s->format = 5;
    const uint8_t *out = nullptr;
    int out_size = 0;
    nx_parser_parse(r.s, r.avctx, &out, &out_size, nullptr, 0, NX_NOPTS_VALUE, NX_NOPTS_VALUE,
                    -1);
    EXPECT_EQ(r.avctx->width, 320);
    EXPECT_EQ(r.avctx->height, 240) << "known values stay";
    EXPECT_EQ(r.avctx->coded_width, 336);
    EXPECT_EQ(r.avctx->coded_height, 0);
    EXPECT_EQ(r.avctx->field_order, 2);
    EXPECT_EQ(static_cast<int>(r.avctx->pix_fmt), 5);
}

} // namespace
