// The "mjpeg" encoder through the codec API: pictures read back by djpeg
// (pixels, markers, sampling, comments), optimal against default tables,
// slice threads with restart markers, refusals and rate control.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Feeds generated pictures to the encoder and judges the packets with an external decoder, by
// comparing bytes or by the text logged. A test fills a Settings, encode() runs a new codec
// context with it and returns an Encoded, and gray_psnr() or djpeg() then decodes a packet through
// temporary files. Picture content is computed from plane, position and picture number alone, so
// two runs with different settings can be compared packet by packet. Tests that need to reach
// context fields or timestamps which Settings lacks drive the API themselves. Those built on the
// MJpegEnc fixture are skipped without djpeg.
struct Settings {
    int width = 64, height = 48;
    NXPixelFormat fmt = NX_PIX_FMT_YUVJ420P;
    int q = 2;         // fixed quantiser; 0 for rate control
    int64_t bit_rate = 0;
    int flags = 0;
    int strict = 0;
    int threads = 1;
    bool frame_threads = false; // else slice threads when threads > 1
    int frames = 1;
    int first_frame = 0; // content and timestamp of the first frame
    NXRational sar{0, 1};
    std::string stats_in; // second pass
    int64_t maxrate = 0;
    int bufsize = 0;
    // Private options of the encoder, handed to the open call by name. A map holds one value per
    // name, so a test can change a setting and encode again by assigning to the same key.
    std::map<std::string, std::string> options;
    // Luma line size of each frame (empty: frames from the frame
    // allocator); chroma gets half. With line sizes, data[0] starts
    // misalign bytes past a 64-byte boundary.
    std::vector<int> line_sizes;
    // Read only for frames that have an entry in line_sizes; for the others it has no effect.
    int misalign = 0;
};

// What one encode() call leaves behind. A negative open_ret means nothing was sent and the rest
// keeps its defaults; ret holds the first failure while coding. The luma of a picture is stored
// before it is sent, so after a failed send sources is longer than packets. gray_psnr() pairs the
// two by index, which needs one packet per picture, in order.
struct Encoded {
    int open_ret = 0, ret = 0;
    std::vector<std::string> packets;
    std::vector<int> packet_flags;
    std::vector<std::string> sources; // luma plane of each frame, packed
    uint64_t error[3] = {};           // the encoder's squared-error sums (psnr flag)
    std::string stats;                // first-pass lines
};

// The two waves add up to at most 80 either way, so values lie between 48 and 208 and suit
// limited-range formats as well as full-range ones. The plane number shifts the phase, so the
// three planes differ and a mix-up shows; each next picture moves the large wave by 3 samples
// while the ripple stays in place.
uint8_t sample(int plane, int x, int y, int f)
{
    // Smooth ramps with a soft ripple: compressible but not flat.
    const double v = 128 + 60 * std::sin((x + 3 * f) * 0.07 + plane) * std::cos(y * 0.05) +
                     20 * std::sin((x + y) * 0.31 + plane * 2);
    return (uint8_t)std::lround(std::clamp(v, 16.0, 235.0));
}

// Opens a context of its own on each call, so no coder state passes from one call to the next and
// two results can be compared. After each picture it takes out whatever packets are ready, and it
// stops at the first error, keeping what was collected so far.
Encoded encode(const Settings &st)
{
    Encoded out;
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->width = st.width;
    ctx->height = st.height;
    ctx->pix_fmt = st.fmt;
    ctx->time_base = NXRational{1, 25};
    ctx->framerate = NXRational{25, 1};
    ctx->strict = st.strict;
    ctx->sample_aspect_ratio = st.sar;
    ctx->flags |= st.flags;
    // A fixed quantiser goes in as q times 118, so q = 2 becomes 236, and the same value is put in
    // the quality of each frame below. With q = 0 the flag stays off and the bit rate is given
    // instead.
    if (st.q) {
        ctx->flags |= NX_CODEC_FLAG_QSCALE;
        ctx->global_quality = st.q * 118;
    } else {
        ctx->bit_rate = st.bit_rate;
    }
    ctx->threads = st.threads;
    ctx->maxrate = st.maxrate;
    ctx->bufsize = st.bufsize;
    if (!st.stats_in.empty()) {
        // The log is read as a C string, but memcpy brings no terminator; the extra zeroed byte
        // supplies it.
        ctx->stats_in = static_cast<char *>(nx_mallocz(st.stats_in.size() + 1));
        std::memcpy(ctx->stats_in, st.stats_in.data(), st.stats_in.size());
    }
    // With a single thread the type keeps its default, so frame_threads then affects only the
    // flush at the end of the loop.
    if (st.threads > 1)
        ctx->thread_type = st.frame_threads ? NX_THREAD_FRAME : NX_THREAD_SLICE;
    NXDictionary *opts = nullptr;
    for (const auto &o : st.options)
        nx_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    out.open_ret = nxcodec_open2(ctx, codec, &opts);
    nx_dict_free(&opts);
    if (out.open_ret < 0) {
        nx_freep(&ctx->stats_in); // the caller's, as with the command line
        nx_codec_context_free(&ctx);
        return out;
    }
    NXFrame *frame = nx_frame_alloc();
    NXPacket *pkt = nx_packet_create();
    // The loop counter is the picture's content number and its timestamp, while n below counts
    // from 0 to index line_sizes. With first_frame = 5 and frames = 1, one picture is sent with
    // content 5 and timestamp 5, and n is 0.
    for (int f = st.first_frame; f < st.first_frame + st.frames && !out.ret; f++) {
        frame->width = st.width;
        frame->height = st.height;
        frame->format = st.fmt;
        frame->pts = f;
        frame->quality = ctx->global_quality;
        const size_t n = (size_t)(f - st.first_frame);
        if (n < st.line_sizes.size()) {
            // Buffers of the caller's own, laid out as another pool would.
            const int ls = st.line_sizes[n];
            for (int p = 0; p < 3; p++) {
                // Half the luma line size holds a chroma row only where chroma is half as wide: 64
                // gives 32 bytes for 32 samples. A 4:4:4 picture needs full-width chroma rows, so
                // line_sizes is for the 4:2:0 and 4:2:2 formats.
                const int stride = p ? ls / 2 : ls;
                // The 128 spare bytes leave room for the shifted start. With a line size of 64, 48
                // rows and misalign 8, the last luma sample is at offset 8 + 47 * 64 + 63 = 3079
                // of 3200 bytes. A larger misalign must still fit in that spare room.
                frame->buf[p] = nx_buffer_allocz((size_t)stride * st.height + 128);
                frame->data[p] = frame->buf[p]->data + (p ? 0 : st.misalign);
                frame->linesize[p] = stride;
            }
            frame->extended_data = frame->data;
        } else if (nx_frame_get_buffer(frame, 0) < 0) {
            out.ret = NXERROR(ENOMEM);
            break;
        }
        const int xs = st.fmt == NX_PIX_FMT_YUVJ444P || st.fmt == NX_PIX_FMT_YUV444P ? 0 : 1;
        const int ys = st.fmt == NX_PIX_FMT_YUVJ420P || st.fmt == NX_PIX_FMT_YUV420P ? 1 : 0;
        std::string luma;
        for (int p = 0; p < 3; p++) {
            // Adding the shift before shifting rounds odd sizes up: a width of 33 gives (33 + 1)
            // >> 1 = 17 chroma samples, so the last luma column has chroma too. With a shift of 0
            // the size is unchanged.
            const int w = p ? (st.width + xs) >> xs : st.width;
            const int h = p ? (st.height + ys) >> ys : st.height;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const uint8_t v = sample(p, x, y, f);
                    // Rows are placed by the frame's line size, but luma is gathered without the
                    // padding. That is the layout read_pgm() returns, so psnr() can compare the
                    // two byte for byte.
                    frame->data[p][y * frame->linesize[p] + x] = v;
                    if (!p)
                        luma.push_back((char)v);
                }
        }
        out.sources.push_back(luma);
        out.ret = nx_codec_send_frame(ctx, frame);
        nx_frame_unref(frame);
        // Frame threads hold packets back until the end.
        if (!out.ret && st.frame_threads && f == st.first_frame + st.frames - 1)
            out.ret = nx_codec_send_frame(ctx, nullptr);
        // A picture may yield no packet yet, so being asked for more input, or reaching the end,
        // is a normal way out. Any other negative result goes to out.ret, which also ends the loop
        // over pictures.
        while (!out.ret) {
            const int r = nx_codec_receive_packet(ctx, pkt);
            if (r == NXERROR(EAGAIN) || r == NXERROR_EOF)
                break;
            if (r < 0) {
                out.ret = r;
                break;
            }
            out.packets.emplace_back((const char *)pkt->data, (size_t)pkt->size);
            out.packet_flags.push_back(pkt->flags);
            if ((ctx->flags & NX_CODEC_FLAG_PASS1) && ctx->stats_out)
                out.stats += ctx->stats_out;
            nx_packet_clear(pkt);
        }
    }
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    // The sums belong to the context and have to be copied before it is freed.
    for (int i = 0; i < 3; i++)
        out.error[i] = ctx->error[i];
    nx_freep(&ctx->stats_in);
    nx_codec_context_free(&ctx);
    return out;
}

// The process id keeps test programs running at the same time apart, and the counter keeps the
// calls within one program apart, so the three files of one decode never share a name.
std::string temp_path(const std::string &suffix)
{
    static int counter = 0;
    return "/tmp/mjpegenc_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
           suffix;
}

// Result of one decoder run. djpeg prints its warnings to standard error, so without -verbose an
// empty err is what the tests take as a stream decoded without complaint; with -verbose the marker
// trace arrives there too.
struct Djpeg {
    int status = -1;
    std::string out, err;
};

// Goes through files because djpeg is a command of its own; args are pasted into the command line
// as they stand. If the run leaves no output file, the read finds nothing and out is empty, so
// callers look at status or err as well. The three files are removed before returning.
Djpeg djpeg(const std::string &jpeg, const std::string &args)
{
    const std::string in = temp_path(".jpg"), out = temp_path(".out"), err = temp_path(".err");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the command opens it.
    std::ofstream(in, std::ios::binary) << jpeg;
    Djpeg r;
    run_command("djpeg " + args + " -outfile " + out + " " + in + " 2>" + err, &r.status);
    std::ifstream o(out, std::ios::binary), e(err, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    unlink(in.c_str());
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// Pixels of a binary PGM as djpeg -grayscale writes it.
bool read_pgm(const std::string &pgm, int *w, int *h, std::string *pixels)
{
    int maxval = 0, consumed = 0;
    // %n stores how many bytes were read but does not count as a conversion, hence 3 and not 4. No
    // space may follow the last %d: it would also swallow leading pixels whose values happen to be
    // whitespace, such as 10 or 32.
    if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", w, h, &maxval, &consumed) != 3 || maxval != 255)
        return false;
    // Exactly one whitespace byte separates the header from the pixels. For "P5", "40 24" and
    // "255" on lines of their own, 12 bytes are consumed and the pixels start at 13.
    const size_t start = (size_t)consumed + 1;
    // substr() would quietly return fewer bytes for a truncated file, and psnr() would then read
    // past its end.
    if (pgm.size() < start + (size_t)*w * *h)
        return false;
    *pixels = pgm.substr(start, (size_t)*w * *h);
    return true;
}

// Peak signal-to-noise ratio in dB over the length of a; b must be at least as long. An error of 1
// in every sample gives 10 * log10(65025), about 48.1. Equal inputs have no finite ratio and get
// 99, which passes any floor used here. The casts matter because char may be signed.
double psnr(const std::string &a, const std::string &b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = (uint8_t)a[i] - (uint8_t)b[i];
        se += d * d;
    }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * (double)a.size() / se);
}

// Decodes one packet to luma only and compares it with the picture sent, so chroma errors do not
// show here. Any decoder message, unreadable output or wrong size gives -1, which is below the 30
// and 40 dB floors of the callers.
double gray_psnr(const Encoded &e, size_t index, int width, int height)
{
    const Djpeg d = djpeg(e.packets[index], "-grayscale");
    int w = 0, h = 0;
    std::string px;
    if (d.status != 0 || !d.err.empty() || !read_pgm(d.out, &w, &h, &px) || w != width ||
        h != height)
        return -1;
    return psnr(px, e.sources[index]);
}

class MJpegEnc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp() keeps the test body from running, so the bodies can call djpeg
        // without checking for it.
        if (!have_tool("djpeg"))
            GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
    }
};

struct FormatCase {
    NXPixelFormat fmt;
    const char *sampling; // djpeg -verbose component lines
};

TEST_F(MJpegEnc, FormatsAndSizesDecodeCleanlyWithPsnrFallingAsQRises)
{
    // Each entry is horizontal by vertical factor for the three components, and only the ratios
    // between them set the subsampling. "2x2 1x2 1x2" halves chroma in width alone, since both
    // vertical factors are 2; "1x2 1x2 1x2" has equal factors and so no subsampling.
    const FormatCase formats[] = {
        {NX_PIX_FMT_YUVJ420P, "2x2 1x1 1x1"},
        {NX_PIX_FMT_YUVJ422P, "2x2 1x2 1x2"},
        {NX_PIX_FMT_YUVJ444P, "1x2 1x2 1x2"},
    };
    const int sizes[][2] = {{33, 17}, {64, 48}, {1920, 1080}};
    for (const auto &fc : formats) {
        for (const auto &sz : sizes) {
            SCOPED_TRACE(std::string(fc.sampling) + " " + std::to_string(sz[0]) + "x" +
                         std::to_string(sz[1]));
            // Higher than any ratio psnr() can return, so the first quantiser always passes the
            // comparison; each later one must be worse than the one before.
            double last = 1e9;
            for (int q : {2, 8, 24}) {
                Settings st;
                st.width = sz[0];
                st.height = sz[1];
                st.fmt = fc.fmt;
                st.q = q;
                const Encoded e = encode(st);
                ASSERT_EQ(e.open_ret, 0);
                ASSERT_EQ(e.ret, 0);
                ASSERT_EQ(e.packets.size(), 1u);
                EXPECT_TRUE(e.packet_flags[0] & NX_PKT_FLAG_KEY);
                const double p = gray_psnr(e, 0, sz[0], sz[1]);
                if (q == 2) {
                    EXPECT_GE(p, 40.0);
                }
                EXPECT_LT(p, last);
                last = p;
                if (q == 2) {
                    const Djpeg v = djpeg(e.packets[0], "-verbose -verbose");
                    EXPECT_EQ(v.status, 0);
                    // Component lines read "Component 1: 2hx2v q=0" and so on.
                    std::string got;
                    size_t pos = 0;
                    // The match sits on the "h", so the digit before it is the horizontal factor
                    // and the digit two places on is the vertical one: "2hx1v" becomes "2x1".
                    // Stepping past the match makes the search go on to the next component.
                    while ((pos = v.err.find("hx", pos)) != std::string::npos) {
                        got += (got.empty() ? "" : " ") + v.err.substr(pos - 1, 1) + "x" +
                               v.err.substr(pos + 2, 1);
                        pos += 2;
                    }
                    EXPECT_EQ(got, fc.sampling);
                }
            }
        }
    }
}

// Frames from pools of other layouts, one after another: line sizes 64,
// 256 and 64, none the encoder's own. Each is coded and decodes to the
// picture sent within the quantiser's error, with and without the
// reconstruction psnr asks for, from an unaligned start and at a width
// that is not whole macroblocks.
TEST_F(MJpegEnc, FramesOfChangingLineSizesDecodeToThePicturesSent)
{
    struct Variant {
        const char *name;
        int width, flags, misalign;
    } variants[] = {
        {"plain", 64, 0, 0},
        {"psnr", 64, NX_CODEC_FLAG_PSNR, 0},
        {"unaligned", 64, 0, 8},
        {"width 56", 56, NX_CODEC_FLAG_PSNR, 0},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        Settings st;
        st.width = v.width;
        st.flags = v.flags;
        st.frames = 3;
        st.line_sizes = {64, 256, 64};
        st.misalign = v.misalign;
        LogCapture log;
        const Encoded e = encode(st);
        ASSERT_EQ(e.open_ret, 0);
        ASSERT_EQ(e.ret, 0) << log.text();
        ASSERT_EQ(e.packets.size(), 3u);
        for (size_t i = 0; i < 3; i++)
            EXPECT_GE(gray_psnr(e, i, st.width, st.height), 40.0) << "picture " << i;
        // The same pictures from the frame allocator code the same.
        st.line_sizes.clear();
        // With line_sizes empty, misalign is not read either, so this run uses ordinary allocator
        // frames with the same content. Equal packets show that neither line size nor alignment
        // reaches the output.
        const Encoded steady = encode(st);
        EXPECT_EQ(e.packets, steady.packets);
    }
}

TEST_F(MJpegEnc, JfifDensityCommentsAndQuantTables)
{
    Settings st;
    st.sar = NXRational{4, 3};
    Encoded e = encode(st);
    ASSERT_EQ(e.packets.size(), 1u);
    Djpeg v = djpeg(e.packets[0], "-verbose -verbose");
    EXPECT_NE(v.err.find("JFIF APP0 marker: version 1.02, density 4x3"), std::string::npos)
        << v.err;
    EXPECT_NE(v.err.find("Nxcd62.28.101"), std::string::npos);
    EXPECT_EQ(v.err.find("CS=ITU601"), std::string::npos);

    // SAR 0/1: no APP0; bit-exact: no encoder comment either.
    st.sar = NXRational{0, 1};
    // After the start marker ff d8 the next marker tells what was written first: ff fe is a
    // comment, ff db a quantiser table. An APP0 header would have come before either.
    e = encode(st);
    EXPECT_EQ(e.packets[0].substr(0, 4), std::string("\xff\xd8\xff\xfe", 4));
    st.flags = NX_CODEC_FLAG_BITEXACT;
    e = encode(st);
    EXPECT_EQ(e.packets[0].substr(0, 4), std::string("\xff\xd8\xff\xdb", 4));
    // The two bytes after the marker are the segment's length, which counts itself: 0x43 = 67 = 2
    // + 1 + 64, a single table. The explicit length of 2 is needed because the literal begins with
    // a zero byte.
    EXPECT_EQ(e.packets[0].substr(4, 2), std::string("\x00\x43", 2));
    st.options["force_duplicated_matrix"] = "1";
    e = encode(st);
    // Now 0x84 = 132 = 2 + 2 * 65, two tables in one segment. The bit-exact flag is still set from
    // above, so the table still comes right after the start marker and its length is at offset 4.
    EXPECT_EQ(e.packets[0].substr(4, 2), std::string("\x00\x84", 2));
    EXPECT_EQ(djpeg(e.packets[0], "").err, "");

    // Limited-range input when allowed: the colour-space comment.
    Settings lim;
    lim.fmt = NX_PIX_FMT_YUV420P;
    // At the default of 0 the open call refuses this format, as RefusesWithTheirMessages checks.
    lim.strict = -1;
    e = encode(lim);
    ASSERT_EQ(e.open_ret, 0);
    v = djpeg(e.packets[0], "-verbose -verbose");
    EXPECT_NE(v.err.find("CS=ITU601"), std::string::npos);
}

// Huffman tables change only how coefficients are written, not their values, so both packets must
// decode to identical output while the fitted tables save bytes.
TEST_F(MJpegEnc, OptimalTablesGiveSamePixelsInFewerBytes)
{
    Settings st;
    st.width = 320;
    st.height = 240;
    st.q = 4;
    st.options["huffman"] = "default";
    const Encoded def = encode(st);
    st.options["huffman"] = "optimal";
    const Encoded opt = encode(st);
    ASSERT_EQ(def.packets.size(), 1u);
    ASSERT_EQ(opt.packets.size(), 1u);
    EXPECT_LT(opt.packets[0].size(), def.packets[0].size());
    const Djpeg a = djpeg(def.packets[0], ""), b = djpeg(opt.packets[0], "");
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(b.err, "");
    // Without this, two decodes that both produced nothing would compare equal below.
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out);
}

// Restart markers in the entropy-coded data, in order.
std::vector<int> restart_markers(const std::string &jpeg, bool *dri)
{
    std::vector<int> rst;
    *dri = false;
    // Inside coded data a 0xff byte is followed by a stuffed zero, so 0xff with 0xd0 to 0xd7 is a
    // real restart marker there, and 0xdd announces the restart interval. The bound keeps the
    // second byte of the pair inside the string and lets an empty one through.
    for (size_t i = 0; i + 1 < jpeg.size(); i++) {
        if ((uint8_t)jpeg[i] != 0xff)
            continue;
        const uint8_t c = (uint8_t)jpeg[i + 1];
        if (c == 0xdd)
            *dri = true;
        if (c >= 0xd0 && c <= 0xd7)
            rst.push_back(c - 0xd0);
    }
    return rst;
}

TEST_F(MJpegEnc, SliceThreadsWriteNumberedRestartMarkers)
{
    // rows is the height in 16-line macroblock rows, rounded up: 1080 / 16 = 67.5 gives 68.
    // Markers stand between rows, so one fewer is expected, 67 and 3.
    const struct {
        int w, h, rows;
    } cases[] = {{1920, 1080, 68}, {16, 64, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Settings st;
        st.width = c.w;
        st.height = c.h;
        st.threads = 2;
        st.options["huffman"] = "optimal"; // silently off with slices
        const Encoded e = encode(st);
        ASSERT_EQ(e.open_ret, 0);
        ASSERT_EQ(e.packets.size(), 1u);
        bool dri = false;
        const std::vector<int> rst = restart_markers(e.packets[0], &dri);
        EXPECT_TRUE(dri);
        ASSERT_EQ((int)rst.size(), c.rows - 1);
        // Restart numbers run from 0 to 7 and wrap, so the ninth marker is 0 again and the last of
        // 67, at index 66, is 2.
        for (size_t i = 0; i < rst.size(); i++)
            EXPECT_EQ(rst[i], (int)(i & 7));
        EXPECT_EQ(djpeg(e.packets[0], "").err, "");
        EXPECT_GE(gray_psnr(e, 0, c.w, c.h), 40.0);
    }
}

TEST_F(MJpegEnc, RefusesWithTheirMessages)
{
    // Each row departs from a plain 4:2:0 setup in the one thing it is meant to have refused. The
    // last row repeats the limited-range format with the strictness lowered and must open, which
    // shows that strictness decides and not the format alone.
    const struct {
        const char *what;
        int width;
        NXPixelFormat fmt;
        int strict;
        int bframes;
        const char *option, *value;
        const char *message; // null: accepted
    } cases[] = {
        {"65501 wide", 65501, NX_PIX_FMT_YUVJ420P, 0, 0, nullptr, nullptr,
         "JPEG does not support resolutions above 65500x65500\n"},
        {"limited at strict 0", 64, NX_PIX_FMT_YUV420P, 0, 0, nullptr, nullptr,
         "Non full-range YUV is non-standard, set strict_std_compliance to at most unofficial "
         "to use it.\n"},
        {"b-frames", 64, NX_PIX_FMT_YUVJ420P, 0, 1, nullptr, nullptr,
         "B-frames not supported by codec\n"},
        {"qp_rd", 64, NX_PIX_FMT_YUVJ420P, 0, 0, "mpv_flags", "+qp_rd",
         "QP RD is no longer compatible with MJPEG or AMV\n"},
        {"error_rate above 100", 64, NX_PIX_FMT_YUVJ420P, 0, 0, "error_rate", "101",
         "error_rate must be between 0 and 100\n"},
        {"limited at strict -1", 64, NX_PIX_FMT_YUV420P, -1, 0, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that each case has a capture of its own and a message from
        // an earlier one cannot satisfy it.
        LogCapture log;
        const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
        NXCodecContext *ctx = nx_codec_context_alloc(codec);
        ctx->width = c.width;
        ctx->height = 16;
        ctx->pix_fmt = c.fmt;
        ctx->strict = c.strict;
        ctx->max_b_frames = c.bframes;
        ctx->time_base = NXRational{1, 25};
        NXDictionary *opts = nullptr;
        if (c.option)
            nx_dict_set(&opts, c.option, c.value, 0);
        const int ret = nxcodec_open2(ctx, codec, &opts);
        nx_dict_free(&opts);
        nx_codec_context_free(&ctx);
        if (c.message) {
            EXPECT_EQ(ret, NXERROR(EINVAL));
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        } else {
            EXPECT_EQ(ret, 0);
        }
    }
}

struct PtsRun {
    std::vector<int64_t> pts; // of the packets, in order
    int ret = 0;              // first failure of a send or receive call
    std::string log;
};

// Sends one 32x32 picture per timestamp given (NX_NOPTS_VALUE: none).
PtsRun send_with_pts(const std::vector<int64_t> &stamps)
{
    PtsRun run;
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->width = 32;
    ctx->height = 32;
    ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
    ctx->time_base = NXRational{1, 25};
    if (nxcodec_open2(ctx, codec, nullptr) < 0) {
        run.ret = -1;
        nx_codec_context_free(&ctx);
        return run;
    }
    NXFrame *frame = nx_frame_alloc();
    frame->width = frame->height = 32;
    frame->format = NX_PIX_FMT_YUVJ420P;
    NXPacket *pkt = nx_packet_create();
    // Started after the open call, so the text holds only what sending and receiving logged.
    LogCapture log;
    if (nx_frame_get_buffer(frame, 0) < 0) {
        run.ret = NXERROR(ENOMEM);
    } else {
        for (int p = 0; p < 3; p++)
            memset(frame->data[p], 100, (size_t)frame->linesize[p] * (p ? 16 : 32));
    }
    // One receive follows each send, so a packet must come out at once; a request for more input
    // would be recorded as a failure. The first failure ends the run, and the refused picture adds
    // no timestamp.
    for (size_t i = 0; i < stamps.size() && !run.ret; i++) {
        frame->pts = stamps[i];
        run.ret = nx_codec_send_frame(ctx, frame);
        if (!run.ret)
            run.ret = nx_codec_receive_packet(ctx, pkt);
        if (!run.ret) {
            // Pictures are coded in the order they are shown, so decoding and display times must
            // agree.
            EXPECT_EQ(pkt->dts, pkt->pts);
            run.pts.push_back(pkt->pts);
        }
        nx_packet_clear(pkt);
    }
    run.log = log.text();
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    nx_codec_context_free(&ctx);
    return run;
}

TEST_F(MJpegEnc, TimestampsAreNumberedGuessedOrRefused)
{
    constexpr int64_t none = NX_NOPTS_VALUE;
    // Without any timestamp the pictures take their display numbers.
    PtsRun run = send_with_pts({none, none, none});
    EXPECT_EQ(run.ret, 0);
    EXPECT_EQ(run.pts, (std::vector<int64_t>{0, 1, 2}));
    // After a timestamp a picture without one follows it by 1, with a warning.
    run = send_with_pts({5, none, 9});
    EXPECT_EQ(run.ret, 0);
    EXPECT_EQ(run.pts, (std::vector<int64_t>{5, 6, 9}));
    EXPECT_NE(run.log.find("Warning: NXFrame.pts=? trying to guess (6)\n"), std::string::npos)
        << run.log;
    // A timestamp not above the last fails.
    run = send_with_pts({5, 5});
    EXPECT_EQ(run.ret, NXERROR(EINVAL));
    EXPECT_EQ(run.pts, (std::vector<int64_t>{5}));
    EXPECT_NE(run.log.find("Invalid pts (5) <= last (5)\n"), std::string::npos) << run.log;
    // The guessed 6 becomes the last timestamp, so a real 6 after it is refused although the
    // caller never sent one before.
    run = send_with_pts({5, none, 6});
    EXPECT_EQ(run.ret, NXERROR(EINVAL));
    EXPECT_NE(run.log.find("Invalid pts (6) <= last (6)\n"), std::string::npos) << run.log;
}

// Uses no fixture because nothing is decoded, so it runs without djpeg too. The context is never
// opened: the query reads strict from it directly, giving one range at the default and two at -1.
TEST(MJpegColourRange, SupportedRangesFollowStrictness)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    ASSERT_NE(codec, nullptr);
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    const void *out = nullptr;
    int n = 0;
    ASSERT_EQ(nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_COLOR_RANGE, 0, &out, &n),
              0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(static_cast<const NXColorRange *>(out)[0], NXCOL_RANGE_JPEG);
    ctx->strict = -1;
    ASSERT_EQ(nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_COLOR_RANGE, 0, &out, &n),
              0);
    EXPECT_EQ(n, 2);
    nx_codec_context_free(&ctx);
}

} // namespace

namespace {

size_t total_bytes(const Encoded &e)
{
    size_t n = 0;
    for (const auto &p : e.packets)
        n += p.size();
    return n;
}

TEST_F(MJpegEnc, RateControlLandsNearTheTarget)
{
    Settings st;
    st.width = 640;
    st.height = 480;
    st.q = 0;
    st.bit_rate = 4000000;
    st.frames = 250;
    const Encoded e = encode(st);
    ASSERT_EQ(e.open_ret, 0);
    ASSERT_EQ(e.packets.size(), 250u);
    const double bytes = (double)total_bytes(e);
    // 250 pictures at 25 per second last 10 s, and 4,000,000 bits/s over that is 5,000,000 bytes.
    // The tolerance is 5% of it.
    EXPECT_NEAR(bytes, 5000000.0, 250000.0);
    EXPECT_EQ(djpeg(e.packets.back(), "").err, "");
}

TEST_F(MJpegEnc, NoiseShapingAndTrellisStayDecodable)
{
    for (const char *opt : {"quantizer_noise_shaping=1", "quantizer_noise_shaping=2",
                            "quantizer_noise_shaping=3", "trellis=1"}) {
        SCOPED_TRACE(opt);
        Settings st;
        st.width = 48;
        st.height = 40;
        st.q = 4;
        const std::string o(opt);
        // Splits at the equals sign: "trellis=1" sets the option trellis to 1.
        st.options[o.substr(0, o.find('='))] = o.substr(o.find('=') + 1);
        const Encoded e = encode(st);
        ASSERT_EQ(e.open_ret, 0);
        ASSERT_EQ(e.packets.size(), 1u);
        EXPECT_EQ(djpeg(e.packets[0], "").err, "");
        EXPECT_GE(gray_psnr(e, 0, 48, 40), 30.0);
    }
}

// Frame threads hand each picture to whichever worker is free. With
// optimal tables the trellis and noise shaping must not use lengths left
// by that worker's previous picture, or the output would follow the
// scheduling: every packet equals a fresh encoder's coding of its picture.
TEST_F(MJpegEnc, FrameThreadsWithOptimalTablesCodeEachPictureAlone)
{
    for (const char *opt : {"trellis", "quantizer_noise_shaping"}) {
        SCOPED_TRACE(opt);
        Settings st;
        st.width = 96;
        st.height = 64;
        st.q = 3;
        // More pictures than threads, so at least one worker has to code several and could carry
        // something over from one to the next.
        st.frames = 8;
        st.threads = 3;
        st.frame_threads = true;
        st.options["huffman"] = "optimal";
        st.options[opt] = "2";
        const Encoded all = encode(st);
        ASSERT_EQ(all.open_ret, 0);
        ASSERT_EQ(all.ret, 0);
        ASSERT_EQ(all.packets.size(), 8u);
        for (int f = 0; f < 8; f++) {
            // Copies every other setting, then codes picture f by itself: first_frame gives it the
            // same content and timestamp it had in the threaded run.
            Settings one = st;
            one.threads = 1;
            one.frame_threads = false;
            one.frames = 1;
            one.first_frame = f;
            const Encoded alone = encode(one);
            ASSERT_EQ(alone.packets.size(), 1u);
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary packets.
            EXPECT_TRUE(all.packets[f] == alone.packets[0]) << "picture " << f;
        }
    }
}

} // namespace

namespace {

TEST_F(MJpegEnc, PsnrFlagMeasuresTheTrueReconstruction)
{
    for (NXPixelFormat fmt : {NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVJ444P}) {
        Settings st;
        st.width = 40;
        st.height = 24;
        st.fmt = fmt;
        st.q = 3;
        st.flags = NX_CODEC_FLAG_PSNR;
        const Encoded e = encode(st);
        ASSERT_EQ(e.packets.size(), 1u);
        // error[0] sums squared differences over the 40 * 24 = 960 luma samples, so a sum of 960
        // means about 48.1 dB, on the same scale as psnr(). The lower limit of 1 avoids dividing
        // by zero for an exact picture.
        const double reported =
            10 * std::log10(255.0 * 255.0 * 40 * 24 / std::max<double>(1.0, (double)e.error[0]));
        EXPECT_NEAR(reported, gray_psnr(e, 0, 40, 24), 1.0);
        EXPECT_GT(e.error[1], 0u);
        EXPECT_LT(e.error[1], e.error[0] * 4 + 1000);
    }
}

TEST_F(MJpegEnc, OddSizesAndOptionSetsGiveCleanPicturesOrRefusals)
{
    const char *const option_sets[][2] = {
        {"huffman", "default"}, {"huffman", "optimal"}, {"force_duplicated_matrix", "1"},
        {"quantizer_noise_shaping", "2"}, {"error_rate", "100"}, {"ps", "50"}};
    int k = 0;
    for (int w = 1; w <= 17; w += 2) {
        for (int h = 1; h <= 17; h += 4) {
            for (NXPixelFormat fmt :
                 {NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVJ444P}) {
                Settings st;
                st.width = w;
                st.height = h;
                st.fmt = fmt;
                // One counter picks every setting, so choices move together: k = 7 gives q = 8,
                // two threads, optimal tables and 4:2:2. Since k % 6 also fixes k % 2 and k % 3,
                // each option set always meets the same thread count and format; adding a set
                // changes those pairings, and the 6 below must match the table's length.
                st.q = 1 + k % 31;
                st.threads = 1 + k % 2;
                const auto &o = option_sets[k % 6];
                st.options[o[0]] = o[1];
                k++;
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + o[0]);
                const Encoded e = encode(st);
                if (e.open_ret < 0)
                    continue;
                ASSERT_EQ(e.ret, 0);
                ASSERT_EQ(e.packets.size(), 1u);
                if (std::string(o[0]) == "error_rate")
                    continue; // dropped slices on purpose
                EXPECT_EQ(djpeg(e.packets[0], "").err, "");
            }
        }
    }
    // The widest picture the encoder accepts; 65501 is refused in RefusesWithTheirMessages.
    Settings wide;
    wide.width = 65500;
    wide.height = 1;
    const Encoded e = encode(wide);
    EXPECT_EQ(e.open_ret, 0);
    ASSERT_EQ(e.packets.size(), 1u);
    EXPECT_EQ(djpeg(e.packets[0], "").err, "");
}

} // namespace

namespace {

} // namespace


namespace {

TEST_F(MJpegEnc, TwoPassLandsNearTheTargetAndAShortLogFails)
{
    // 4 Mb/s at 25 pictures/s over 150 pictures: 3,000,000 bytes. The
    // target must lie between what the smallest and the largest quantiser
    // give (at 320x240 this picture needs less than 3 Mb/s even at the
    // smallest, and both passes then stop there).
    Settings st;
    st.width = 640;
    st.height = 480;
    st.q = 0;
    st.bit_rate = 4000000;
    st.frames = 150;
    st.flags = NX_CODEC_FLAG_PASS1;
    const Encoded first = encode(st);
    ASSERT_EQ(first.open_ret, 0);
    ASSERT_EQ(first.packets.size(), 150u);
    // The second pass keeps size, rate and picture count, and since the content is generated it
    // codes exactly the pictures the log describes. The log is the stats_out text that encode()
    // appended after each packet.
    st.flags = NX_CODEC_FLAG_PASS2;
    st.stats_in = first.stats;
    const Encoded second = encode(st);
    ASSERT_EQ(second.open_ret, 0);
    ASSERT_EQ(second.packets.size(), 150u);
    // Closer than the single-pass test allows: 2%, or 60,000 bytes.
    EXPECT_NEAR((double)total_bytes(second), 3000000.0, 0.02 * 3000000);
    EXPECT_EQ(djpeg(second.packets.back(), "").err, "");

    // A log of 10 pictures for 20 frames.
    size_t pos = 0;
    // Each entry of the log ends in a semicolon. Every round moves pos just past the next one, so
    // the cut keeps ten complete entries.
    for (int i = 0; i < 10; i++)
        pos = first.stats.find(';', pos) + 1;
    st.stats_in = first.stats.substr(0, pos);
    st.frames = 20;
    LogCapture log;
    // The result is dropped on purpose, as only the logged message matters here.
    encode(st);
    EXPECT_TRUE(log.contains("Input is longer than 2-pass log file\n")) << log.text();
}

TEST_F(MJpegEnc, VbvOverflowReencodes)
{
    Settings st;
    st.width = 320;
    st.height = 240;
    st.q = 0;
    // 200,000 bits/s at 25 pictures per second leaves 8,000 bits, or 1,000 bytes, for each 320x240
    // picture, and the buffer holds half a second. A first attempt that is too large must be coded
    // again, and the packets that come out must still decode without messages.
    st.bit_rate = 200000;
    st.maxrate = 200000;
    st.bufsize = 100000;
    st.frames = 5;
    LogCapture log;
    const Encoded e = encode(st);
    ASSERT_EQ(e.open_ret, 0);
    ASSERT_EQ(e.packets.size(), 5u);
    EXPECT_TRUE(log.contains("reencoding frame due to VBV\n"));
    for (const auto &p : e.packets)
        EXPECT_EQ(djpeg(p, "").err, "");
}

} // namespace
