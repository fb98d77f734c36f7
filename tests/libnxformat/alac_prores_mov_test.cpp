// ALAC and ProRes streams from the test writers muxed into MOV files by
// the MOV muxer and decoded back through the demuxer: ALAC bit-exact with
// 1 and 4 frame threads (and its WAV read by sox), ProRes as decoded from
// memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxformat/url.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/prores/prores_writer.h"
#include "tests/libnxformat/mov_stream_mux.h"
#include "tests/support/command.h"
#include "tests/tools/audio_dump.h"
#include "tests/tools/picture_md5.h"

namespace {

// A file that cannot be opened gives an empty vector, just like an empty file; the atom search in
// the ALAC test then finds nothing and fails.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

// Builds the path from the running test's name, so it can only be called inside a test.
// Parameterized names contain a slash, which would read as a directory: "DecodesAsFromMemory/apch"
// becomes "DecodesAsFromMemory_apch".
std::string temp_path(const char *ext)
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    return testing::TempDir() + "alac_prores_" + name + ext;
}

TEST(AlacMov, MuxedStreamDecodesBitExactWithFrameThreads)
{
    // The two channels differ in amplitude, frequency and phase, so swapped channels would show.
    // Peaks of 20000 and 12000 fit 16 bits, and the narrowing casts below lose nothing.
    const int total = 5000;
    std::vector<std::vector<int32_t>> planes(2);
    for (int i = 0; i < total; i++) {
        planes[0].push_back((int32_t)std::lround(20000 * std::sin(i * 0.031)));
        planes[1].push_back((int32_t)std::lround(12000 * std::sin(i * 0.007 + 1)));
    }
    const std::string path = temp_path(".mov");
    std::vector<uint8_t> atom;
    ASSERT_EQ(mux_alac_stereo_mov(path, planes, &atom), 0);

    // The sample entry carries the configuration atom verbatim.
    const std::vector<uint8_t> file = file_bytes(path);
    EXPECT_NE(std::search(file.begin(), file.end(), atom.begin(), atom.end()), file.end());

    // The dump is compared as interleaved little-endian 16-bit samples, although the decoder's own
    // format is planar. The first pair is 0 and 10098 (0x2772), so the bytes start 00 00 72 27.
    std::vector<uint8_t> want;
    for (int i = 0; i < total; i++)
        for (int c = 0; c < 2; c++) {
            const int16_t v = (int16_t)planes[c][i];
            want.push_back((uint8_t)v);
            want.push_back((uint8_t)(v >> 8));
        }
    for (const char *threads : {"1", "4"}) {
        AudioDumpOptions opts;
        opts.decoder_options = {{"threads", threads}, {"thread_type", "frame"}};
        AudioDump dump;
        ASSERT_EQ(decode_audio_dump(path, opts, &dump), 0) << threads;
        EXPECT_EQ(dump.errors, 0);
        EXPECT_EQ(dump.sample_fmt, "s16p");
        EXPECT_EQ(dump.sample_rate, 44100);
        EXPECT_EQ(dump.channels, 2);
        // The comparison covers the length too: 5000 samples in two channels make 20000 bytes,
        // with no padding at the end.
        EXPECT_TRUE(dump.data == want) << threads << " threads";
    }

    // GTEST_SKIP returns from the test, so the MOV file is removed first. The bit-exact checks
    // have already run by then.
    if (!have_tool("sox")) {
        std::remove(path.c_str());
        GTEST_SKIP() << "sox not installed";
    }
    const std::string wav = temp_path(".wav");
    int status = -1;
    run_command(std::string(AUDIO_DUMP_EXE) + " -wav " + wav + " " + path + " >/dev/null",
                &status);
    EXPECT_EQ(status, 0);
    // Each sox call prints one value on its own line: rate, channels, then samples per channel.
    const std::string info =
        run_command("sox --i -r " + wav + "; sox --i -c " + wav + "; sox --i -s " + wav, &status);
    EXPECT_EQ(info, "44100\n2\n" + std::to_string(total) + "\n");
    std::remove(wav.c_str());
    std::remove(path.c_str());
}

struct ProresCase {
    const char *name;
    uint32_t tag;
    bool chroma444;
    // Zero means no alpha plane; 2 makes the writer code alpha with 16 bits, other values with 8.
    int alpha_mode;
};

class ProresMov : public testing::TestWithParam<ProresCase> {};

// Frames in a MOV decode through the demuxer as from memory.
TEST_P(ProresMov, DecodesAsFromMemory)
{
    const ProresCase &pc = GetParam();
    // Neither dimension is a multiple of 16, so the coded picture is rounded up to 5 x 3
    // macroblocks, or 80x48.
    const int width = 72, height = 40;
    std::vector<std::vector<uint8_t>> packets;
    for (int f = 0; f < 3; f++) {
        ProresFrameHeader h;
        h.width = width;
        h.height = height;
        h.chroma444 = pc.chroma444;
        h.alpha_mode = pc.alpha_mode;
        // The matrices hold values from 4 to 8 and shift by one with each frame, so decoding a
        // frame with its neighbour's matrix would change the result.
        for (int i = 0; i < 64; i++)
            h.luma[i] = h.chroma[i] = (uint8_t)(4 + (i + f) % 5);
        ProresCoefPicture pic;
        pic.resize((width + 15) / 16, (height + 15) / 16, pc.chroma444, pc.alpha_mode != 0);
        for (int p = 0; p < 3; p++)
            for (size_t b = 0; b < pic.plane[p].size() / 64; b++) {
                // Each block gets a DC value from -150 to 149 and one AC value from -3 to 3. The
                // AC index is 1 plus a remainder of 63, so it stays within 1 to 63 and never
                // overwrites the DC.
                pic.plane[p][b * 64] = (int16_t)((int)(b * 37 + p * 11 + f * 5) % 300 - 150);
                pic.plane[p][b * 64 + 1 + (b * 7 + f) % 63] = (int16_t)((int)(b % 7) - 3);
            }
        // Alpha comes in runs of five equal values, and the mask keeps them in the 8-bit range.
        for (size_t i = 0; i < pic.alpha.size(); i++)
            pic.alpha[i] = (uint16_t)((i / 5 + f) & 0xff);
        packets.push_back(
            prores_frame(h, {prores_code_picture(pic, 2, 5, pc.alpha_mode == 2 ? 16 : 8, false)}));
    }
    StreamSpec spec{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_PRORES, pc.tag, width, height};
    spec.time_base = {1, 25};
    const std::string path = temp_path(".mov");
    ASSERT_EQ(mux_mov(path, spec, packets, 1), 0);

    std::vector<PictureLine> from_file;
    ASSERT_EQ(decode_picture_md5(path, PictureMd5Options{}, &from_file), 0);
    std::remove(path.c_str());

    std::vector<PictureLine> from_memory;
    const NXCodec *codec = nx_codec_find_decoder_by_name("prores");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    // No demuxer supplies the tag on this path, so it is set by hand before opening, to the value
    // that was muxed into the file.
    ctx->codec_tag = pc.tag;
    ASSERT_EQ(nxcodec_open2(ctx, codec, nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    for (const auto &p : packets) {
        nx_packet_new_payload(pkt, (int)p.size());
        std::memcpy(pkt->data, p.data(), p.size());
        ASSERT_EQ(nx_codec_send_packet(ctx, pkt), 0);
        nx_packet_clear(pkt);
        // The decoder is emptied after each packet and not drained at the end, so the count of
        // three below also requires that no frame is held back.
        while (nx_codec_receive_frame(ctx, frame) == 0) {
            from_memory.push_back(describe_picture(frame, (int)from_memory.size()));
            nx_frame_unref(frame);
        }
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);

    // The sizes are asserted before the loop indexes both lists.
    ASSERT_EQ(from_file.size(), 3u);
    ASSERT_EQ(from_memory.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(from_file[i].md5, from_memory[i].md5) << i;
        EXPECT_EQ(from_file[i].pixfmt, from_memory[i].pixfmt) << i;
        // The visible width of 72 must come back, not the 80 of the macroblock grid.
        EXPECT_EQ(from_file[i].width, width);
    }
}

// One case is 4:2:2 without alpha, the other 4:4:4 with 8-bit alpha. The name becomes part of the
// test name, so it has to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Tags, ProresMov,
                         testing::Values(ProresCase{"apch", NXMKTAG('a', 'p', 'c', 'h'), false, 0},
                                         ProresCase{"ap4h", NXMKTAG('a', 'p', '4', 'h'), true, 1}),
                         [](const testing::TestParamInfo<ProresCase> &i) { return i.param.name; });

} // namespace
