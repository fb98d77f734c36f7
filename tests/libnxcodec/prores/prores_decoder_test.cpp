// The ProRes decoder: writer-made frames against a double-precision
// transform, hand-checked code and transform vectors, slice geometry,
// damage, and identical output over slice and frame threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/prores/proresdec.h"
#include "libnxcodec/prores/proresdsp.h"
#include "libnxcodec/dsp/simple_idct_template.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "tests/libnxcodec/prores/prores_writer.h"
#include "tests/support/log_capture.h"

namespace {

// Runs one ProRes decoder for a test. Here ctx survives a failed open and open_result keeps the
// error; it stays -1 when the codec isn't found. The members are freed by the destructor, so
// pointers into the frame or the context last no longer than this object.
struct ProresDecoder {
    NXCodecContext *ctx = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int open_result = -1;

    explicit ProresDecoder(uint32_t tag, int threads = 1, int thread_type = NX_THREAD_SLICE)
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name("prores");
        if (!codec)
            return;
        ctx = nx_codec_context_alloc(codec);
        // Tag and threading are set before the open. The tests expect 12-bit output for ap4h and
        // 10-bit output for apch.
        ctx->codec_tag = tag;
        ctx->threads = threads;
        ctx->thread_type = thread_type;
        open_result = nxcodec_open2(ctx, codec, nullptr);
    }
    ~ProresDecoder()
    {
        nx_codec_context_free(&ctx);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
    }
    int send(const Bytes &data)
    {
        nx_packet_clear(pkt);
        if (nx_packet_new_payload(pkt, (int)data.size()) < 0)
            return NXERROR(ENOMEM);
        std::memcpy(pkt->data, data.data(), data.size());
        return nx_codec_send_packet(ctx, pkt);
    }
    // Decodes one packet and drains: 0 with the frame in frame.
    int decode(const Bytes &data)
    {
        int ret = send(data);
        if (ret < 0)
            return ret;
        // The null packet marks the end of the stream, so a decoder that holds frames back gives
        // up this one now. A damaged packet may be reported by either the send or the receive, and
        // both results reach the caller. The tests build a new ProresDecoder for each call.
        nx_codec_send_packet(ctx, nullptr);
        return nx_codec_receive_frame(ctx, frame);
    }
    uint16_t sample(int plane, int x, int y) const
    {
        // linesize counts bytes, so the row offset is added to the byte pointer before the cast; x
        // then counts 16-bit samples.
        return reinterpret_cast<const uint16_t *>(frame->data[plane] +
                                                  (ptrdiff_t)y * frame->linesize[plane])[x];
    }
};

constexpr uint32_t kApch = NXMKTAG('a', 'p', 'c', 'h');
constexpr uint32_t kAp4h = NXMKTAG('a', 'p', '4', 'h');

// Double-precision 8x8 inverse DCT of raster coefficients.
void reference_idct(const double *in, double *out)
{
    // Sums all 64 coefficients for each sample, slow but with no intermediate rounding. The scale
    // makes a lone DC coefficient of 8 come out as 1 everywhere: 1/√2 * 1/√2 / 4 * 8 = 1.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
                    sum += cu * cv / 4 * in[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
                }
            out[y * 8 + x] = sum;
        }
}

// What a block of levels decodes to at a depth, by the double transform.
std::vector<int> expected_block(const int16_t *levels, const uint8_t *matrix, int quant,
                                int depth)
{
    // Dequantises by level * matrix * quant, transforms, then shifts to mid-grey. A lone DC level
    // of 100 with matrix 4 and quant 6 gives 2400, so 300 from the transform: 300 / 4 + 512 = 587
    // at 10 bits, 300 + 2048 = 2348 at 12.
    double f[64], s[64];
    for (int i = 0; i < 64; i++)
        f[i] = (double)levels[i] * matrix[i] * quant;
    reference_idct(f, s);
    std::vector<int> out(64);
    for (int i = 0; i < 64; i++) {
        const double v = depth == 10 ? s[i] / 4 + 512 : s[i] + 2048;
        // Samples are rounded first and then held to 4..1019 or 4..4091, so the lowest four and
        // the highest four codes of each depth never appear.
        const int hi = depth == 10 ? 1019 : 4091;
        out[i] = std::min(hi, std::max(4, (int)std::lround(v)));
    }
    return out;
}

// Fills one block with a DC level in -400..400 and at most seven AC levels of magnitude 1 to 20.
// AC positions are drawn from 1..63, so the DC is never overwritten, but two draws can hit the
// same position and the later one stays.
void random_levels(std::mt19937 &rng, int16_t *b)
{
    std::memset(b, 0, 64 * sizeof(*b));
    b[0] = (int16_t)((int)(rng() % 801) - 400);
    const int n = (int)(rng() % 8);
    for (int i = 0; i < n; i++)
        b[1 + rng() % 63] = (int16_t)(((int)(rng() % 20) + 1) * (rng() & 1 ? 1 : -1));
}

// One kind of frame to code. frame_type is 0 for progressive, 1 for top field first and 2 for
// bottom field first; alpha_mode is 0 for none, 1 for 8-bit and 2 for 16-bit alpha. log2_slice
// gives the widest slice in macroblocks, so 3 means 8.
struct Shape {
    const char *name;
    int width, height;
    bool chroma444;
    int frame_type;
    int alpha_mode;
    uint32_t tag;
    int log2_slice;
};

// A coded packet together with the coefficients, matrices and quantiser it was made from, so that
// check_frame can work out the expected samples without decoding anything.
struct Coded {
    Bytes packet;
    std::vector<ProresCoefPicture> pictures;
    ProresFrameHeader header;
    int quant;
};

// Builds a frame from seeded random data: first the two matrices, then one picture, or two when
// interlaced, each drawn, coded and kept. The matrices are drawn from different ranges, 4..9 for
// luma and 4..11 for chroma, so mixing them up shows in the samples.
Coded make_frame(const Shape &sh, uint32_t seed, int qindex = 6)
{
    std::mt19937 rng(seed);
    Coded c;
    ProresFrameHeader &h = c.header;
    h.width = sh.width;
    h.height = sh.height;
    h.chroma444 = sh.chroma444;
    h.frame_type = sh.frame_type;
    h.alpha_mode = sh.alpha_mode;
    for (int i = 0; i < 64; i++) {
        h.luma[i] = (uint8_t)(4 + rng() % 6);
        h.chroma[i] = (uint8_t)(4 + rng() % 8);
    }
    // Stores the index as the quantiser, which is right only where the two are equal, as for the
    // default 6. Index 200 stands for 416, so a frame made with such an index could not be checked
    // against this value.
    c.quant = qindex;
    const int mbw = (sh.width + 15) >> 4;
    // A field holds every second line, so one of its macroblock rows covers 32 frame lines. A
    // height of 50 gives (50 + 31) >> 5 = 2 rows per field, 64 lines in all; the surplus is
    // cropped.
    const int mbh = sh.frame_type ? (sh.height + 31) >> 5 : (sh.height + 15) >> 4;
    const int fields = sh.frame_type ? 2 : 1;
    std::vector<Bytes> pics;
    for (int f = 0; f < fields; f++) {
        ProresCoefPicture pic;
        pic.resize(mbw, mbh, sh.chroma444, sh.alpha_mode != 0);
        for (int p = 0; p < 3; p++)
            for (size_t b = 0; b < pic.plane[p].size() / 64; b++)
                random_levels(rng, &pic.plane[p][b * 64]);
        const unsigned amask = sh.alpha_mode == 2 ? 0xffff : 0xff;
        // Alpha in flat runs, small steps and jumps.
        unsigned a = amask;
        for (size_t i = 0; i < pic.alpha.size(); i++) {
            // Of 16 equally likely values, 0 jumps to a new alpha, 1 to 4 move it by -4..4 and the
            // other 11 repeat it. The mask wraps a step below 0 or past the top, as the alpha
            // code's own differences do.
            const unsigned r = rng() % 16;
            if (r == 0)
                a = rng() & amask;
            else if (r < 5)
                a = (a + (rng() % 9) - 4) & amask;
            pic.alpha[i] = (uint16_t)a;
        }
        pics.push_back(prores_code_picture(pic, sh.log2_slice, qindex,
                                           sh.alpha_mode == 2 ? 16 : 8, sh.frame_type != 0));
        // The move has to follow prores_code_picture, which still needs the coefficients.
        c.pictures.push_back(std::move(pic));
    }
    c.packet = prores_frame(h, pics);
    return c;
}

// Checks every visible sample against the double transform (within 1)
// and alpha exactly.
void check_frame(const ProresDecoder &d, const Coded &c, const Shape &sh)
{
    // Must agree with the depth the decoder picks for the tag, since both the level shift and the
    // alpha scaling depend on it.
    const int depth = sh.tag == kAp4h ? 12 : 10;
    const int fields = sh.frame_type ? 2 : 1;
    int bad = 0;
    for (int f = 0; f < fields; f++) {
        const ProresCoefPicture &pic = c.pictures[f];
        // The first picture takes the even lines unless bottom field first.
        const int parity = !sh.frame_type ? 0 : (sh.frame_type == 1 ? f : 1 - f);
        for (int p = 0; p < 3; p++) {
            const int pw = pic.plane_width(p);
            // 4:2:2 chroma has half the width, rounded up, but the full height, so the line test
            // below uses sh.height for every plane.
            const int vis_w = p && !sh.chroma444 ? (sh.width + 1) / 2 : sh.width;
            const uint8_t *matrix = p ? c.header.chroma : c.header.luma;
            for (int by = 0; by < pic.mb_height * 2; by++)
                for (int bx = 0; bx < pw / 8; bx++) {
                    // block() needs a non-const picture; the coefficients are only read here.
                    auto &mp = const_cast<ProresCoefPicture &>(pic);
                    const std::vector<int> want =
                        expected_block(mp.block(p, bx, by), matrix, c.quant, depth);
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++) {
                            const int fx = bx * 8 + x;
                            const int fy = (by * 8 + y) * fields + parity;
                            // Whole macroblocks are coded, so a 100x36 picture carries 112x48
                            // samples; those outside the visible area are not compared.
                            if (fx >= vis_w || fy >= sh.height)
                                continue;
                            const int got = d.sample(p, fx, fy);
                            // bad goes up for every mismatch, but only the first five are printed.
                            // The check at the end of the function still fails on any of them.
                            if (std::abs(got - want[y * 8 + x]) > 1 && bad++ < 5)
                                ADD_FAILURE() << "plane " << p << " at " << fx << "," << fy
                                              << ": " << got << " want " << want[y * 8 + x];
                        }
                }
        }
        if (!pic.alpha.empty()) {
            const int aw = pic.mb_width * 16;
            for (int y = 0; y < pic.mb_height * 16; y++)
                for (int x = 0; x < sh.width; x++) {
                    const int fy = y * fields + parity;
                    if (fy >= sh.height)
                        continue;
                    // Alpha rows are stored at the coded width, whole macroblocks, and not at the
                    // visible width.
                    const unsigned v = pic.alpha[(size_t)y * aw + x];
                    // 16-bit alpha loses its low bits. 8-bit alpha is widened by repeating its top
                    // bits below itself, so that full stays full: at 12 bits FF gives 4080 | 15 =
                    // 4095, and 80 gives 2048 | 8 = 2056.
                    unsigned want;
                    if (sh.alpha_mode == 2)
                        want = v >> (16 - depth);
                    else
                        want = (v << (depth - 8)) | (v >> (16 - depth));
                    if (d.sample(3, x, fy) != want && bad++ < 5)
                        ADD_FAILURE() << "alpha at " << x << "," << fy << ": "
                                      << d.sample(3, x, fy) << " want " << want;
                }
        }
    }
    EXPECT_EQ(bad, 0);
}

// Several sizes are not multiples of 16, so cropping at the right and bottom edges is covered
// along with both depths, both field orders and both alpha widths.
const Shape shapes[] = {
    {"hq422_10bit", 100, 36, false, 0, 0, kApch, 3},
    {"hq422_10bit_slice2", 64, 32, false, 0, 0, kApch, 1},
    {"ap4h_alpha8_12bit", 72, 40, true, 0, 1, kAp4h, 3},
    {"ap4h_alpha16_12bit", 48, 16, true, 0, 2, kAp4h, 2},
    {"interlaced_tff", 40, 64, false, 1, 0, kApch, 3},
    {"interlaced_bff_alpha", 56, 50, true, 2, 1, kAp4h, 3},
};

class ProresShapes : public testing::TestWithParam<Shape> {};

TEST_P(ProresShapes, DecodesToTheTransformOfTheCoefficients)
{
    const Shape &sh = GetParam();
    // The fixed seed gives the same frame on each run, so a failure can be repeated.
    const Coded c = make_frame(sh, 1234);
    ProresDecoder d(sh.tag);
    ASSERT_EQ(d.open_result, 0);
    ASSERT_EQ(d.decode(c.packet), 0);
    EXPECT_EQ(d.frame->width, sh.width);
    EXPECT_EQ(d.frame->height, sh.height);
    const bool alpha = sh.alpha_mode != 0;
    // Depth comes from the tag, while chroma layout and alpha come from the frame header.
    const NXPixelFormat want_fmt =
        sh.tag == kAp4h ? (sh.chroma444 ? (alpha ? NX_PIX_FMT_YUVA444P12LE : NX_PIX_FMT_YUV444P12LE)
                                        : (alpha ? NX_PIX_FMT_YUVA422P12LE : NX_PIX_FMT_YUV422P12LE))
                        : (sh.chroma444 ? (alpha ? NX_PIX_FMT_YUVA444P10LE : NX_PIX_FMT_YUV444P10LE)
                                        : (alpha ? NX_PIX_FMT_YUVA422P10LE : NX_PIX_FMT_YUV422P10LE));
    EXPECT_EQ(d.frame->format, want_fmt);
    EXPECT_EQ(!!(d.frame->flags & NX_FRAME_FLAG_INTERLACED), sh.frame_type != 0);
    // Bottom-first frames must carry the interlaced flag without this one.
    EXPECT_EQ(!!(d.frame->flags & NX_FRAME_FLAG_TOP_FIELD_FIRST), sh.frame_type == 1);
    EXPECT_EQ(d.frame->decode_error_flags, 0);
    check_frame(d, c, sh);
}

// The shape's name becomes part of the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, ProresShapes, testing::ValuesIn(shapes),
                         [](const testing::TestParamInfo<Shape> &i) { return i.param.name; });

// Frame hashes: bytes of every visible sample of every plane.
std::vector<uint8_t> frame_bytes(const NXFrame *f)
{
    std::vector<uint8_t> out;
    // Stops at the first missing plane, so frames without alpha give three planes. Rows are copied
    // without their linesize padding, whose contents are not part of the picture.
    for (int p = 0; p < 4 && f->data[p]; p++) {
        // Only this one format has its chroma width halved; comparing frames of another subsampled
        // format would need it added here.
        const int w = (p == 1 || p == 2) && f->format == NX_PIX_FMT_YUV422P10LE ? (f->width + 1) / 2
                                                                                : f->width;
        for (int y = 0; y < f->height; y++)
            out.insert(out.end(), f->data[p] + (ptrdiff_t)y * f->linesize[p],
                       f->data[p] + (ptrdiff_t)y * f->linesize[p] + 2 * w);
    }
    return out;
}

TEST(ProresThreads, SameOutputOverSliceAndFrameThreads)
{
    // 200 pixels are 13 macroblocks, cut into slices of 4, 4, 4 and 1; with four rows that makes
    // 16 slices, enough to occupy eight threads.
    const Shape sh{"t", 200, 64, false, 0, 0, kApch, 2};
    std::vector<Bytes> packets;
    for (uint32_t seed = 1; seed <= 4; seed++)
        packets.push_back(make_frame(sh, seed).packet);
    std::vector<std::vector<uint8_t>> ref;
    struct Config {
        int threads, type;
    };
    // The single-threaded run comes first and becomes the reference for the others.
    for (const Config cfg : {Config{1, NX_THREAD_SLICE}, Config{2, NX_THREAD_SLICE},
                             Config{8, NX_THREAD_SLICE}, Config{4, NX_THREAD_FRAME}}) {
        ProresDecoder d(kApch, cfg.threads, cfg.type);
        ASSERT_EQ(d.open_result, 0);
        std::vector<std::vector<uint8_t>> got;
        for (const Bytes &p : packets) {
            ASSERT_EQ(d.send(p), 0);
            // Frame threading can return nothing for the first packets and deliver their frames
            // later. Hence the loop takes whatever is ready after each send, and the count is
            // checked only after the final drain. Output order has to match packet order.
            while (nx_codec_receive_frame(d.ctx, d.frame) == 0) {
                got.push_back(frame_bytes(d.frame));
                nx_frame_unref(d.frame);
            }
        }
        nx_codec_send_packet(d.ctx, nullptr);
        while (nx_codec_receive_frame(d.ctx, d.frame) == 0) {
            got.push_back(frame_bytes(d.frame));
            nx_frame_unref(d.frame);
        }
        ASSERT_EQ(got.size(), packets.size()) << cfg.threads;
        if (ref.empty())
            ref = got;
        else
            EXPECT_TRUE(got == ref) << cfg.threads << " threads, type " << cfg.type;
    }
}

// One 16x16 progressive frame whose single slice holds the given plane
// payloads; 12-bit decoding with flat matrices of 8.
Bytes one_slice_frame(const Bytes &y, const Bytes &u, const Bytes &v, int qindex, int width = 16,
                      uint32_t *tag = nullptr)
{
    ProresFrameHeader h;
    h.width = width;
    h.height = 16;
    h.chroma444 = true;
    // The flat 8 must stay equal to the 8 in dc_only_sample, or the expected samples no longer
    // fit.
    std::memset(h.luma, 8, 64);
    std::memset(h.chroma, 8, 64);
    if (tag)
        *tag = kAp4h;
    return prores_frame(h, {prores_picture(0, {prores_slice(qindex, y, u, v, {})})});
}

// What a block with only a DC level decodes to through the portable
// 12-bit transform with matrix 8 and a quantiser.
uint16_t dc_only_sample(int dc, int quant)
{
    // Uses the decoder library's own transform, so the code tests that call it compare exactly and
    // depend only on the parsed level. The transform's accuracy is checked against the
    // double-precision one in check_frame.
    alignas(16) int16_t block[64] = {};
    alignas(16) int32_t qmat[64];
    alignas(16) uint16_t out[64];
    block[0] = (int16_t)dc;
    for (int &q : qmat)
        q = 8 * quant;
    // The stride is in bytes: eight 16-bit samples make 16, which packs the rows into out. A lone
    // DC gives a flat block, so the first sample stands for all.
    kr_prores_idct_put12(out, 16, block, qmat);
    return out[0];
}

// First DC codewords: 1 + 5 bits gives 0..31; 01 + 6 bits 32 plus them;
// 001 + 7 bits 96 plus them. The other three blocks repeat the DC (code 0
// of codebook 0x70, then of 0x04).
TEST(ProresCodes, FirstDCCodewordLengths)
{
    struct Case {
        const char *bits;
        int code;
    };
    const Case cases[] = {
        {"1 10110", 22},
        {"01 101010", 32 + 42},
        {"001 1100110", 96 + 102},
    };
    for (const Case &c : cases) {
        BitString b(c.bits);
        b.append("1000 1 1"); // DC deltas 0 (codebooks 0x70, 0x04, 0x04)
        // Undoes the sign folding: even codes are positive, odd ones negative. Code 22 gives 11,
        // 74 gives 37 and 198 gives 99, while 23 would give 11 ^ -1 = -12.
        const int dc = (c.code >> 1) ^ -(c.code & 1);
        ProresDecoder d(kAp4h);
        ASSERT_EQ(d.decode(one_slice_frame(b.bytes(), {}, {}, 1)), 0) << c.bits;
        // Steps of 5 visit 0, 5, 10 and 15 both ways, so each of the four luma blocks is sampled.
        for (int y = 0; y < 16; y += 5)
            for (int x = 0; x < 16; x += 5)
                EXPECT_EQ(d.sample(0, x, y), dc_only_sample(dc, 1)) << c.bits;
        // Chroma planes of size 0 stay zero blocks: mid-grey.
        EXPECT_EQ(d.sample(1, 3, 3), 2048);
        EXPECT_EQ(d.sample(2, 15, 15), 2048);
    }
}

// Quantisation index 0 decodes as 1, 200 as 416, 240 as 512.
TEST(ProresCodes, QuantiserIndexMapping)
{
    // Code 22, which is a DC level of 11, the value handed to dc_only_sample below.
    BitString b("1 10110");
    b.append("1000 1 1"); // DC deltas 0 (codebooks 0x70, 0x04, 0x04)
    const struct {
        int index, quant;
    } cases[] = {{0, 1}, {1, 1}, {128, 128}, {200, 416}, {240, 512}};
    // The cases fit an index limited to 1..224 and, above 128, turned into (index - 96) * 4: 200
    // gives 104 * 4 = 416, and 240 counts as 224, giving 128 * 4 = 512.
    for (const auto &c : cases) {
        ProresDecoder d(kAp4h);
        ASSERT_EQ(d.decode(one_slice_frame(b.bytes(), {}, {}, c.index)), 0);
        EXPECT_EQ(d.sample(0, 0, 0), dc_only_sample(11, c.quant)) << c.index;
    }
}

TEST(ProresTransform, HandVectors)
{
    alignas(16) int16_t block[64] = {};
    alignas(16) int32_t qmat[64];
    alignas(16) uint16_t out[64];
    for (int &q : qmat)
        q = 1;
    kr_prores_idct_put10(out, 16, block, qmat);
    for (uint16_t v : out)
        EXPECT_EQ(v, 512);
    // Cleared again so that the second transform starts from zeros whatever the first left in the
    // block.
    std::memset(block, 0, sizeof(block));
    kr_prores_idct_put12(out, 16, block, qmat);
    for (uint16_t v : out)
        EXPECT_EQ(v, 2048);

    // A row whose only coefficient is a first 3 becomes eight 2s.
    int16_t row[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    // Halving with rounding gives (3 + 1) >> 1 = 2; plain truncation would give 1.
    row_pass<Group12>(row);
    for (int16_t v : row)
        EXPECT_EQ(v, 2);
}

// Scaled matrices reach 255 x 512 = 130,560, past 16 bits: the product
// is kept to its low 16 bits without signed overflow.
TEST(ProresTransform, LargeScaledMatrixWraps)
{
    alignas(16) int16_t block[64] = {};
    alignas(16) int32_t qmat[64];
    alignas(16) uint16_t out[64];
    for (int &q : qmat)
        q = 255 * 512;
    // The first product is -30,000 * 130,560 = -3,916,800,000, beyond a 32-bit int, so a plain int
    // multiplication would overflow. The last level, 32,811, itself wraps to a negative number in
    // the cast.
    for (int i = 0; i < 64; i++)
        block[i] = (int16_t)(i * 997 - 30000);
    kr_prores_idct_put10(out, 16, block, qmat);
    // Wrapped products make no meaningful picture, so only the output limits are checked.
    for (uint16_t v : out) {
        EXPECT_GE(v, 4);
        EXPECT_LE(v, 1019);
    }
}

TEST(ProresSlices, FortyFiveMacroblocksWideGiveSevenSlicesPerRow)
{
    const Shape sh{"w", 45 * 16, 32, false, 0, 0, kApch, 3};
    const Coded c = make_frame(sh, 5);
    ProresDecoder d(kApch);
    ASSERT_EQ(d.decode(c.packet), 0);
    // Looks into the decoder's private state for the slice layout, which the frame itself doesn't
    // show. The pointer is good only while d lives.
    const auto *s = static_cast<const KRProresContext *>(d.ctx->priv_data);
    ASSERT_EQ(s->slice_count, 14);
    // Full slices of 8 are taken while they fit, then the width is halved for the remainder: 45 -
    // 5 * 8 = 5, which splits into 4 and 1. Two macroblock rows make 14 slices.
    const uint32_t widths[7] = {8, 8, 8, 8, 8, 4, 1};
    for (int i = 0; i < 14; i++) {
        EXPECT_EQ(s->slices[i].mb_count, widths[i % 7]) << i;
        EXPECT_EQ(s->slices[i].mb_y, (uint32_t)(i / 7));
    }
    check_frame(d, c, sh);
}

// Alpha from an 8-bit source into 12 bits: FF -> 4095, 80 -> 2056; a run
// code of 0 reads an 11-bit run, cut to what is missing.
TEST(ProresAlpha, EightBitSourceAndLongRun)
{
    KRBitReader br;
    // First value: FF (start) + 1 via the short form v = 0.
    BitString a;
    a.append("0 0000");      // +1: FF -> 00
    a.append("0");           // then a run
    a.append("0000");        // run code 0:
    a.append(2000, 11);      // 11-bit run of 2000, cut to 255 values
    const Bytes bytes = a.bytes();
    std::vector<uint8_t> padded(bytes);
    // Zero bytes after the data leave room for a bit reader that loads ahead. The size given to
    // kr_br_init8 leaves them out, so they don't count as coded bits.
    padded.resize(bytes.size() + 64, 0);
    // Filled with a marker value, so an entry the run failed to write can't pass for 0. One coded
    // value plus the run of 255 makes 256.
    std::vector<uint16_t> out(256, 0xdead);
    kr_br_init8(&br, padded.data(), (int)bytes.size());
    kr_prores_unpack_alpha12(&br, out.data(), 256, 8);
    for (uint16_t v : out)
        EXPECT_EQ(v, 0);

    BitString c;
    c.append("1");
    c.append(0x81, 8); // FF + 81 = 80
    // The first 1 says another value follows instead of a run; the next 1 picks the full 8-bit
    // difference over the short form. Differences add modulo 256, which is how FF + 81 comes to
    // 80.
    c.append("1");
    c.append("1");
    c.append(0x7F, 8); // 80 + 7F = FF
    c.append("0 0001"); // a run of one more
    const Bytes cb = c.bytes();
    std::vector<uint8_t> cp(cb);
    cp.resize(cb.size() + 64, 0);
    kr_br_init8(&br, cp.data(), (int)cb.size());
    std::vector<uint16_t> out2(4, 0);
    kr_prores_unpack_alpha12(&br, out2.data(), 3, 8);
    EXPECT_EQ(out2[0], 2056);
    EXPECT_EQ(out2[1], 4095);
    EXPECT_EQ(out2[2], 4095);
}

TEST(ProresDamage, BadSliceFailsAloneAllFailingFailsThePicture)
{
    // 64x32 is 4x2 macroblocks, and slices two wide make four of them.
    const Shape sh{"d", 64, 32, false, 0, 0, kApch, 1};
    Coded c = make_frame(sh, 9);
    // Slice 0's luma starts with 32 zero bits: a Golomb code of 32 bits.
    const int hdr = 8 + 148;
    // Points into the intact packet, so the slice sizes read through it stay right while the
    // copies are damaged.
    const uint8_t *pic = c.packet.data() + hdr;
    const int nslices = NX_RB16(pic + 5);
    ASSERT_EQ(nslices, 4);
    Bytes one_bad = c.packet;
    // The picture header takes 8 bytes, followed by a table of 2-byte slice sizes and then the
    // slices. Another 8 bytes into a slice, past its own header, its luma begins.
    const size_t slice0 = hdr + 8 + 2 * nslices;
    std::memset(&one_bad[slice0 + 8], 0, 4);
    {
        ProresDecoder d(kApch);
        ASSERT_EQ(d.decode(one_bad), 0);
        // One bad slice still yields a frame, with the damage only flagged; the other three slices
        // decode.
        EXPECT_EQ(d.frame->decode_error_flags, 1);
    }
    Bytes all_bad = c.packet;
    size_t off = slice0;
    for (int i = 0; i < nslices; i++) {
        std::memset(&all_bad[off + 8], 0, 4);
        // Moves on by the slice's coded size from the table, since slices differ in length.
        off += NX_RB16(pic + 8 + 2 * i);
    }
    {
        ProresDecoder d(kApch);
        LogCapture log;
        EXPECT_EQ(d.decode(all_bad), -1);
        EXPECT_TRUE(log.contains("error decoding picture\n"));
    }
}

// An AC run past the slice's coefficients: 4 luma blocks, 256 positions.
TEST(ProresDamage, AcPastTheSlice)
{
    BitString b("1 00000");
    b.append("1000 1 1"); // DC deltas 0 (codebooks 0x70, 0x04, 0x04)
    prores_put_codeword(&b, 0x04, 300); // run codebook of previous run 4
    b.append("1 0");
    ProresDecoder d(kAp4h);
    LogCapture log;
    // Scanning starts at position 3, the last of the four DCs, and a run of 300 moves it to 3 +
    // 300 + 1 = 304, past 256. The picture's only slice has failed, so the whole decode fails.
    EXPECT_EQ(d.decode(one_slice_frame(b.bytes(), {}, {}, 1)), -1);
    EXPECT_TRUE(log.contains("ac tex damaged 304, 256\n")) << log.text();
}

// skip_frame "all": no frame, but the header still sets the stream's
// dimensions and format.
TEST(ProresHeader, SkipAllStillFillsParameters)
{
    const Shape sh{"s", 48, 32, true, 0, 1, kAp4h, 1};
    const Coded c = make_frame(sh, 4);
    ProresDecoder d(kAp4h);
    // Set after the open but before the packet, the point from which it has to take effect.
    d.ctx->skip_frame = NX_DISCARD_ALL;
    // The packet is accepted but produces no frame, so the drain in decode() goes straight to the
    // end of the stream. The test never sets the dimensions checked below; they can only come from
    // the frame header.
    EXPECT_EQ(d.decode(c.packet), NXERROR_EOF);
    EXPECT_EQ(d.ctx->width, 48);
    EXPECT_EQ(d.ctx->height, 32);
    EXPECT_EQ(d.ctx->pix_fmt, NX_PIX_FMT_YUVA444P12LE);
}

// A slice with the 6-byte header has its Cr size implied and no alpha.
TEST(ProresHeader, ShortSliceHeader)
{
    BitString y("1 10110");
    y.append("1000 1 1");
    ProresFrameHeader h;
    h.width = 16;
    h.height = 16;
    h.chroma444 = true;
    h.alpha_mode = 1;
    std::memset(h.luma, 8, 64);
    std::memset(h.chroma, 8, 64);
    // The last argument asks for the short slice header. Alpha bytes are passed as well, and the
    // slice must still decode without an error flag.
    const Bytes frame = prores_frame(
        h, {prores_picture(0, {prores_slice(1, y.bytes(), {}, {}, {0xff, 0xff}, true)})});
    ProresDecoder d(kAp4h);
    ASSERT_EQ(d.decode(frame), 0);
    EXPECT_EQ(d.frame->decode_error_flags, 0);
    EXPECT_EQ(d.sample(0, 7, 7), dc_only_sample(11, 1));
    // The format follows the frame header's alpha mode, even though the only slice carries no
    // alpha.
    EXPECT_EQ(d.frame->format, NX_PIX_FMT_YUVA444P12LE);
}

TEST(ProresHeader, Refusals)
{
    const Shape sh{"h", 32, 16, false, 0, 0, kApch, 1};
    const Coded c = make_frame(sh, 3);
    struct Case {
        const char *name;
        Bytes bytes;
        int result;
        const char *message;
    };
    // Each copy has a single fault, so the expected message can be traced to one check. A frame
    // opens with a 4-byte size and its 4-byte identifier, so byte 4 is the identifier's first
    // letter.
    Bytes no_id = c.packet;
    no_id[4] = 'x';
    Bytes version = c.packet;
    version[8 + 3] = 2;
    Bytes alpha = c.packet;
    alpha[8 + 17] = 3;
    Bytes slice_res = c.packet;
    // The last byte of the picture header holds two base-2 logarithms: 0x41 means 1 << 4 = 16 by 1
    // << 1 = 2, the 16x2 in the message.
    slice_res[8 + 148 + 7] = 0x41;
    // After the first 8 bytes only 52 remain, fewer than the 148 the header claims.
    Bytes truncated(c.packet.begin(), c.packet.begin() + 60);
    const Case cases[] = {
        {"no icpf", no_id, NXERROR_INVALIDDATA, "invalid frame header\n"},
        {"version", version, NXERROR_PATCHWELCOME, "unsupported version: 2\n"},
        {"alpha", alpha, NXERROR_INVALIDDATA, "Invalid alpha mode 3\n"},
        {"slice size", slice_res, NXERROR_INVALIDDATA, "unsupported slice resolution: 16x2\n"},
        {"header size", truncated, NXERROR_INVALIDDATA, "error, wrong header size\n"},
    };
    // A new decoder and a new log for each case keep an earlier refusal's state or message from
    // satisfying a later one.
    for (const Case &cs : cases) {
        ProresDecoder d(kApch);
        LogCapture log;
        EXPECT_EQ(d.decode(cs.bytes), cs.result) << cs.name;
        EXPECT_TRUE(log.contains(cs.message)) << cs.name << ": " << log.text();
    }
}

} // namespace
