// Picture driver of the video encoder core: the frame-skip score and
// decision, the input and coding-order queues with the B-picture choice,
// the noise-reduction offsets with their halving, the VBV stuffing and the
// MPEG-1 vbv_delay field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/internal.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/refstruct.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "tests/support/log_capture.h"

namespace {

using mpv_harness::Encoder;

NXFrame *gray_frame(int w, int h, int value)
{
    NXFrame *f = nx_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = NX_PIX_FMT_YUVJ420P;
    EXPECT_EQ(nx_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? h / 2 : h); y++)
            std::memset(f->data[p] + y * f->linesize[p], value, (size_t)(p ? w / 2 : w));
    return f;
}

// ---------------------------------------------------------------------------
// Frame skipping

// A 32x32 picture has 4x4 luma blocks and 2x2 blocks per chroma plane.
// Each block of the candidate differs from the reference in one sample by
// a known amount, so SAD gives v and SSE v squared per block.
struct SkipPair {
    NXFrame *ref_frame, *cand_frame;
    KRMPVPictureRecord ref{}, cand{};
    std::vector<int> v;
    SkipPair()
    {
        ref_frame = gray_frame(32, 32, 100);
        cand_frame = gray_frame(32, 32, 100);
        int k = 1;
        for (int p = 0; p < 3; p++) {
            const int n = p ? 2 : 4;
            for (int by = 0; by < n; by++)
                for (int bx = 0; bx < n; bx++, k++) {
                    const int d = (k * 7) % 23 + 1;
                    cand_frame->data[p][(by * 8 + 3) * cand_frame->linesize[p] + bx * 8 + 5] =
                        (uint8_t)(100 + d);
                    v.push_back(d);
                }
        }
        ref.f = ref_frame;
        cand.f = cand_frame;
        cand.shared = 1;
    }
    ~SkipPair()
    {
        nx_frame_free(&ref_frame);
        nx_frame_free(&cand_frame);
    }
    int64_t expected(int exp, bool squared) const
    {
        int64_t max = 0, s1 = 0, s64 = 0;
        for (int d0 : v) {
            const int64_t d = squared ? (int64_t)d0 * d0 : d0;
            max = std::max(max, d);
            s1 += d;
            const int64_t powers[5] = {0, 0, d * d, d * d * d, d * d * d * d};
            if (std::abs(exp) >= 2)
                s64 += powers[std::abs(exp)];
        }
        int64_t score = std::abs(exp) == 0 ? max : std::abs(exp) == 1 ? s1 : s64;
        if (exp < 0)
            score = (int64_t)std::pow((double)score / 4, -1.0 / exp);
        return score;
    }
};

TEST(MpegVideoFrameSkip, EachAccumulationAndItsThreshold)
{
    for (int cmp : {0 /* sad */, 1 /* sse */}) {
        Encoder e(32, 32);
        e.m->frame_skip_cmp = cmp;
        e.m->frame_skip_threshold = 1;
        ASSERT_EQ(e.open(), 0);
        SkipPair pair;
        for (int exp = -4; exp <= 4; exp++) {
            SCOPED_TRACE("cmp " + std::to_string(cmp) + " exp " + std::to_string(exp));
            e.m->frame_skip_exp = exp;
            const int64_t want = pair.expected(exp, cmp == 1);
            ASSERT_EQ(kr_mpv_frame_skip_score(e.m, &pair.cand, &pair.ref), want);
            if (want >= INT32_MAX)
                continue; // beyond any threshold
            // Skipped only below the threshold.
            e.m->frame_skip_threshold = (int)want;
            EXPECT_EQ(kr_mpv_skip_check(e.m, &pair.cand, &pair.ref), 0);
            e.m->frame_skip_threshold = (int)want + 1;
            EXPECT_EQ(kr_mpv_skip_check(e.m, &pair.cand, &pair.ref), 1);
        }
    }
}

TEST(MpegVideoFrameSkip, FactorScalesTheLambda)
{
    Encoder e(32, 32);
    e.m->frame_skip_cmp = 0;
    e.m->frame_skip_factor = 1;
    ASSERT_EQ(e.open(), 0);
    SkipPair pair;
    e.m->frame_skip_exp = 1;
    e.m->frame_skip_threshold = 0;
    const int64_t score = pair.expected(1, false);
    e.m->s.lambda = 256;
    // (factor x lambda) >> 8 == factor here.
    e.m->frame_skip_factor = (int)score;
    EXPECT_EQ(kr_mpv_skip_check(e.m, &pair.cand, &pair.ref), 0);
    e.m->frame_skip_factor = (int)score + 1;
    EXPECT_EQ(kr_mpv_skip_check(e.m, &pair.cand, &pair.ref), 1);
    e.m->s.lambda = 128; // halves the bound again
    EXPECT_EQ(kr_mpv_skip_check(e.m, &pair.cand, &pair.ref), 0);
    e.m->frame_skip_factor = 2 * (int)score + 2;
    EXPECT_EQ(kr_mpv_skip_check(e.m, &pair.cand, &pair.ref), 1);
}

// A picture whose size is no multiple of 16, stored in buffers of exactly
// its size: the blocks past its edge are read with the edge repeated (the
// address sanitizer catches any read outside).
TEST(MpegVideoFrameSkip, ReadsNothingOutsideAnUnpaddedPicture)
{
    const int w = 40, h = 24; // 3x2 macroblocks
    Encoder e(w, h);
    e.m->frame_skip_cmp = 0;
    e.m->frame_skip_threshold = 1;
    ASSERT_EQ(e.open(), 0);
    std::vector<uint8_t> planes[3] = {std::vector<uint8_t>((size_t)w * h, 50),
                                      std::vector<uint8_t>((size_t)w / 2 * h / 2, 60),
                                      std::vector<uint8_t>((size_t)w / 2 * h / 2, 70)};
    NXFrame *cand_frame = nx_frame_alloc();
    cand_frame->width = w;
    cand_frame->height = h;
    cand_frame->format = NX_PIX_FMT_YUVJ420P;
    for (int p = 0; p < 3; p++) {
        cand_frame->data[p] = planes[p].data();
        cand_frame->linesize[p] = p ? w / 2 : w;
    }
    // The reference covers whole macroblocks, as a reconstruction does.
    NXFrame *ref_frame = nx_frame_alloc();
    ref_frame->width = 48;
    ref_frame->height = 32;
    ref_frame->format = NX_PIX_FMT_YUVJ420P;
    ASSERT_EQ(nx_frame_get_buffer(ref_frame, 0), 0);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 16 : 32); y++)
            std::memset(ref_frame->data[p] + y * ref_frame->linesize[p], p ? 50 + 10 * p : 50,
                        p ? 24 : 48);
    KRMPVPictureRecord cand{}, ref{};
    cand.f = cand_frame;
    cand.shared = 1;
    ref.f = ref_frame;
    e.m->frame_skip_exp = 1;
    EXPECT_EQ(kr_mpv_frame_skip_score(e.m, &cand, &ref), 0);
    // One sample on the right edge: its own block differs by 8 there, the
    // block past the edge by 8 in each of the 8 samples the edge repeats into.
    planes[0][10 * w + w - 1] = 58;
    EXPECT_EQ(kr_mpv_frame_skip_score(e.m, &cand, &ref), 8 + 8 * 8);
    for (auto &d : cand_frame->data)
        d = nullptr;
    nx_frame_free(&cand_frame);
    nx_frame_free(&ref_frame);
}

// A skipped picture gives no packet, but the VBV model still fills for
// the time it covers; the GOP still ends with a coded picture.
TEST(MpegVideoFrameSkip, SkippedPicturesFillTheVbv)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->width = ctx->height = 32;
    ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
    ctx->time_base = NXRational{1, 25};
    ctx->framerate = NXRational{25, 1};
    ctx->bit_rate = ctx->maxrate = 100000;
    ctx->bufsize = 400000;
    ctx->gop_size = 5;
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "skip_threshold", "1000000", 0);
    ASSERT_EQ(nxcodec_open2(ctx, codec, &opts), 0);
    nx_dict_free(&opts);
    auto *m = static_cast<KRMPVMainEncContext *>(ctx->priv_data);
    NXPacket *pkt = nx_packet_create();
    std::vector<int64_t> pts;
    for (int n = 0; n < 11; n++) {
        NXFrame *f = gray_frame(32, 32, 90);
        f->pts = n;
        const double before = m->rc_context.buffer_index;
        ASSERT_EQ(nx_codec_send_frame(ctx, f), 0);
        const int ret = nx_codec_receive_packet(ctx, pkt);
        if (ret == 0) {
            pts.push_back(pkt->pts);
            nx_packet_clear(pkt);
        } else {
            ASSERT_EQ(ret, NXERROR(EAGAIN));
            // 100,000 bit/s at 25 pictures/s.
            EXPECT_DOUBLE_EQ(m->rc_context.buffer_index, before + 4000) << n;
        }
        nx_frame_free(&f);
    }
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 5, 10}));
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
}

// ---------------------------------------------------------------------------
// Input queue and picture types, driven the way the coding steps would:
// the selected picture becomes the current one and, unless B, the next
// reference.

struct Reorder {
    Encoder e;
    std::vector<std::pair<int, char>> coded; // display number, type
    explicit Reorder(int max_b, int gop = 12, int strategy = 0, int flags = 0, int mpv_flags = 0)
        : e(64, 48, NX_CODEC_ID_MJPEG, NX_CODEC_CAP_SLICE_THREADS | NX_CODEC_CAP_DELAY)
    {
        e.ctx->max_b_frames = max_b;
        e.ctx->gop_size = gop;
        e.ctx->flags |= flags;
        e.m->b_frame_strategy = strategy;
        e.m->b_sensitivity = 40;
        e.m->scenechange_threshold = 1000000000;
        e.m->s.mpv_flags = mpv_flags;
        EXPECT_EQ(e.open(), 0);
        // An inter client: pictures may reference others.
        e.m->intra_only = 0;
        e.m->s.c.low_delay = 0;
    }
    // One call of the driver: load (or drain) and select, then take the
    // coding-order head as the coding steps do.
    int step(NXFrame *frame)
    {
        KRMPVMainEncContext *m = e.m;
        m->picture_in_gop_number++;
        int ret = kr_mpv_load_input_picture(m, frame);
        if (ret >= 0)
            ret = kr_mpv_select_input_picture(m);
        if (ret < 0 || !m->reordered_input_picture[0])
            return ret;
        KRMPVPictureRecord *pic = m->reordered_input_picture[0];
        m->reordered_input_picture[0] = nullptr;
        const int type = pic->f->pict_type;
        coded.push_back({pic->display_picture_number, " IPB"[type]});
        EXPECT_EQ(pic->coded_picture_number, (int)coded.size() - 1);
        if (type == NX_PICTURE_TYPE_I)
            m->picture_in_gop_number = 0;
        if (type != NX_PICTURE_TYPE_B)
            kr_mpv_workpic_set(&m->s.c.next_pic, pic);
        nx_refstruct_unref(&pic);
        return 0;
    }
    std::string run(int frames, const std::vector<int> &forced = {},
                    const std::vector<int> &values = {})
    {
        for (int i = 0; i < frames; i++) {
            NXFrame *f = gray_frame(64, 48, values.empty() ? 100 : values[(size_t)i]);
            f->pts = i;
            f->pict_type = (NXPictureType)(i < (int)forced.size() ? forced[(size_t)i] : 0);
            EXPECT_EQ(step(f), 0);
            nx_frame_free(&f);
        }
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(step(nullptr), 0);
        std::string order;
        for (const auto &c : coded)
            order += c.second + std::to_string(c.first) + " ";
        return order;
    }
};

TEST(MpegVideoReorder, StrategyZeroFillsEveryRunAndDrains)
{
    Reorder r(2);
    EXPECT_EQ(r.run(8), "I0 P3 B1 B2 P6 B4 B5 P7 ");
}

TEST(MpegVideoReorder, NoBFramesCodesInDisplayOrder)
{
    Reorder r(0);
    EXPECT_EQ(r.run(4), "I0 P1 P2 P3 ");
}

TEST(MpegVideoReorder, ForcedTypeShortensTheRun)
{
    Reorder r(3);
    // Picture 2 is forced to P: the run before it holds one B picture.
    EXPECT_EQ(r.run(9, {0, 0, NX_PICTURE_TYPE_P}), "I0 P2 B1 P6 B3 B4 B5 P8 B7 ");
}

TEST(MpegVideoReorder, TooManyBFramesInARowIsReported)
{
    Reorder r(2);
    LogCapture log;
    r.run(4, {0, NX_PICTURE_TYPE_B, NX_PICTURE_TYPE_B, NX_PICTURE_TYPE_B});
    EXPECT_TRUE(log.contains("warning, too many B-frames in a row\n"));
}

TEST(MpegVideoReorder, GopEndBecomesIntra)
{
    // Open GOP: the picture reaching the GOP size is I and keeps its B run.
    EXPECT_EQ(Reorder(2, 4).run(8), "I0 P3 B1 B2 I6 B4 B5 P7 ");
    // Closed GOP: no B picture before the I.
    EXPECT_EQ(Reorder(2, 4, 0, NX_CODEC_FLAG_CLOSED_GOP).run(8), "I0 P3 B1 B2 I4 P7 B5 B6 ");
    // Strict GOP: the run is cut so the GOP ends where it should.
    EXPECT_EQ(Reorder(2, 3).run(8), "I0 I3 B1 B2 I6 B4 B5 I7 ");
    EXPECT_EQ(Reorder(2, 3, 0, 0, KR_MPV_FLAG_STRICT_GOP).run(8), "I0 P2 B1 I5 B3 B4 I7 B6 ");
}

TEST(MpegVideoReorder, StrategyOneCutsRunsAtChanges)
{
    // A still scene gets full runs; a picture that changes everything ends
    // the run before it.
    Reorder still(3, 100, 1);
    EXPECT_EQ(still.run(9), "I0 P4 B1 B2 B3 P8 B5 B6 B7 ");
    Reorder cut(3, 100, 1);
    std::vector<int> values = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    // Flat pictures with a different level: every block's SAD far above its
    // own deviation.
    values[2] = 10;
    values[6] = 200;
    EXPECT_EQ(cut.run(9, {}, values), "I0 P1 P2 P3 P5 B4 P6 P7 P8 ");
}

// ---------------------------------------------------------------------------
// Noise reduction

TEST(MpegVideoNoiseReduction, SumsAndCountHalvedPastTheLimit)
{
    Encoder e(32, 32);
    e.m->noise_reduction = 1000;
    ASSERT_EQ(e.open(), 0);
    KRMPVEncContext *s = &e.m->s;
    ASSERT_NE(s->dct_error_sum, nullptr);
    for (int i = 0; i < 64; i++) {
        s->dct_error_sum[0][i] = 2000000000 - i;
        s->dct_error_sum[1][i] = 100 * i;
    }
    s->dct_count[0] = 65537; // past the limit
    s->dct_count[1] = 65536; // at it: kept
    kr_mpv_update_noise_reduction(s, 1000);
    EXPECT_EQ(s->dct_count[0], 32768);
    EXPECT_EQ(s->dct_count[1], 65536);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(s->dct_error_sum[0][i], (2000000000 - i) >> 1);
        EXPECT_EQ(s->dct_error_sum[1][i], 100 * i);
        const int64_t s0 = (2000000000 - i) >> 1, s1 = 100 * i;
        EXPECT_EQ(s->dct_offset[0][i], (1000LL * 32768 + s0 / 2) / (s0 + 1));
        // Offsets that exceed 16 bits are held at the largest.
        EXPECT_EQ(s->dct_offset[1][i], std::min<int64_t>((1000LL * 65536 + s1 / 2) / (s1 + 1), 65535));
    }
}

uint8_t noise(uint32_t *seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return (uint8_t)(*seed >> 24);
}

// Pictures of noise through the "mjpeg" encoder at a fixed quantiser. The
// intra sums cross 65,536 blocks several times in 2,000 pictures of 96
// blocks each; before each picture the driver halves them (when past the
// limit) and derives the offsets that the picture is then coded with.
TEST(MpegVideoNoiseReduction, LongEncodeHalvesAsItGoes)
{
    int64_t plain_bytes = 0;
    for (int nr : {0, 400}) {
        SCOPED_TRACE(nr);
        const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
        NXCodecContext *ctx = nx_codec_context_alloc(codec);
        ctx->width = ctx->height = 64;
        ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
        ctx->time_base = NXRational{1, 25};
        ctx->flags |= NX_CODEC_FLAG_QSCALE;
        ctx->global_quality = 4 * 118;
        NXDictionary *opts = nullptr;
        nx_dict_set(&opts, "noise_reduction", std::to_string(nr).c_str(), 0);
        ASSERT_EQ(nxcodec_open2(ctx, codec, &opts), 0);
        nx_dict_free(&opts);
        auto *m = static_cast<KRMPVMainEncContext *>(ctx->priv_data);
        KRMPVEncContext *s = &m->s;

        NXFrame *f = gray_frame(64, 64, 0);
        NXPacket *pkt = nx_packet_create();
        uint32_t seed = 1;
        int halvings = 0;
        int64_t bytes = 0;
        const int pictures = nr ? 2000 : 50;
        for (int n = 0; n < pictures; n++) {
            ASSERT_EQ(nx_frame_make_writable(f), 0);
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? 32 : 64); y++)
                    for (int x = 0; x < (p ? 32 : 64); x++)
                        f->data[p][y * f->linesize[p] + x] = noise(&seed);
            f->pts = n;
            f->quality = ctx->global_quality;
            int count = 0;
            int sum[64] = {};
            if (nr) {
                count = s->dct_count[1];
                std::memcpy(sum, s->dct_error_sum[1], sizeof(sum));
            }
            ASSERT_EQ(nx_codec_send_frame(ctx, f), 0);
            ASSERT_EQ(nx_codec_receive_packet(ctx, pkt), 0);
            if (n < 50)
                bytes += pkt->size;
            nx_packet_clear(pkt);
            if (!nr)
                continue;
            if (count > 65536) {
                halvings++;
                count >>= 1;
                for (int &v : sum)
                    v >>= 1;
            }
            // 16 macroblocks of 6 intra blocks each were added.
            ASSERT_EQ(s->dct_count[1], count + 96) << n;
            for (int i = 0; i < 64; i++) {
                ASSERT_EQ(s->dct_offset[1][i],
                          std::min<int64_t>(((int64_t)nr * count + sum[i] / 2) / (sum[i] + 1), 65535))
                    << n << " " << i;
            }
        }
        if (!nr) {
            plain_bytes = bytes;
        } else {
            EXPECT_GE(halvings, 2);
            EXPECT_LT(bytes, plain_bytes);
        }
        nx_frame_free(&f);
        nx_packet_destroy(&pkt);
        nx_codec_context_free(&ctx);
    }
}

// A noise picture at the finest quantiser outgrows the single slice's
// first buffer; the VBV limit then asks for a second pass, which must
// write into the grown buffer (the address sanitizer catches the old one).
TEST(MpegVideoVbv, ReencodeAfterTheBufferGrew)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->width = ctx->height = 96;
    ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
    ctx->time_base = NXRational{1, 25};
    ctx->flags |= NX_CODEC_FLAG_QSCALE;
    ctx->global_quality = 118;
    ctx->bit_rate = ctx->maxrate = 400000;
    ctx->bufsize = 40000;
    ASSERT_EQ(nxcodec_open2(ctx, codec, nullptr), 0);
    NXFrame *f = gray_frame(96, 96, 0);
    uint32_t seed = 7;
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 48 : 96); y++)
            for (int x = 0; x < (p ? 48 : 96); x++)
                f->data[p][y * f->linesize[p] + x] = noise(&seed);
    f->pts = 0;
    f->quality = ctx->global_quality;
    LogCapture log;
    ASSERT_EQ(nx_codec_send_frame(ctx, f), 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_codec_receive_packet(ctx, pkt), 0);
    // More than the 64 bytes per macroblock and 10,000 first allotted.
    EXPECT_GT(ctx->internal->byte_buffer_size, 36u * 64 + 10000);
    EXPECT_TRUE(log.contains("reencoding frame due to VBV\n"));
    ASSERT_GT(pkt->size, 4);
    // A whole JPEG picture: SOI first, EOI last.
    EXPECT_EQ(pkt->data[0], 0xFF);
    EXPECT_EQ(pkt->data[1], 0xD8);
    EXPECT_EQ(pkt->data[pkt->size - 2], 0xFF);
    EXPECT_EQ(pkt->data[pkt->size - 1], 0xD9);
    nx_packet_destroy(&pkt);
    nx_frame_free(&f);
    nx_codec_context_free(&ctx);
}

// ---------------------------------------------------------------------------
// VBV stuffing and the MPEG-1 vbv_delay field

struct Writer {
    std::vector<uint8_t> buf;
    explicit Writer(KRMPVEncContext *s, int size) : buf((size_t)size + 64, 0xAA)
    {
        kr_put_bits_init(&s->pb, buf.data(), size);
    }
};

TEST(MpegVideoStuffing, BytesByCodecAndTheLimits)
{
    Encoder e(32, 32);
    ASSERT_EQ(e.open(), 0);
    KRMPVEncContext *s = &e.m->s;
    struct Case {
        int codec_id;
        int stuffing;
        std::vector<uint8_t> bytes; // after the one byte of picture data
        int stuffing_bits;
    } cases[] = {
        {NX_CODEC_ID_MPEG1VIDEO, 3, {0, 0, 0}, 24},
        {NX_CODEC_ID_MPEG2VIDEO, 2, {0, 0}, 16},
        {NX_CODEC_ID_MPEG4, 6, {0, 0, 1, 0xC3, 0xFF, 0xFF}, 48},
        {NX_CODEC_ID_MJPEG, 5, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec_id);
        Writer w(s, 200);
        kr_put_bits(&s->pb, 8, 0x42);
        kr_put_bits_flush(&s->pb);
        e.m->frame_bits = 8;
        s->c.codec_id = c.codec_id;
        LogCapture log;
        ASSERT_EQ(kr_mpv_write_stuffing(e.m, c.stuffing), 0);
        EXPECT_EQ(e.m->stuffing_bits, c.stuffing_bits);
        EXPECT_EQ(e.m->frame_bits, 8 + 8 * (int)c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(w.buf.begin() + 1, w.buf.begin() + 1 + (long)c.bytes.size()),
                  c.bytes);
        EXPECT_EQ(log.contains("vbv buffer overflow\n"), c.bytes.empty());
    }
    // Fewer than stuffing + 50 bytes left.
    Writer w(s, 60);
    s->c.codec_id = NX_CODEC_ID_MPEG1VIDEO;
    LogCapture log;
    EXPECT_EQ(kr_mpv_write_stuffing(e.m, 11), -1);
    EXPECT_TRUE(log.contains("stuffing too large\n"));
    EXPECT_EQ(kr_mpv_write_stuffing(e.m, 10), 0);
}

TEST(MpegVideoVbvDelay, PatchedAtConstantRateOnly)
{
    Encoder e(32, 32);
    ASSERT_EQ(e.open(), 0);
    KRMPVMainEncContext *m = e.m;
    KRMPVEncContext *s = &m->s;
    NXCodecContext *ctx = e.ctx;
    s->c.out_format = KR_FMT_MPEG1;
    ctx->maxrate = ctx->minrate = 1000000;
    ctx->bufsize = 327680;
    ctx->time_base = NXRational{1, 25};

    // Picture start code, temporal reference 5, type P, then the field.
    auto header = [&](Writer &w) {
        kr_put_bits(&s->pb, 32, 0x100);
        kr_put_bits(&s->pb, 10, 5);
        kr_put_bits(&s->pb, 3, 2);
        m->vbv_delay_pos = 5;
        kr_put_bits(&s->pb, 16, 0xFFFF);
        kr_put_bits(&s->pb, 3, 5);
        kr_put_bits_flush(&s->pb);
        (void)w;
    };
    Writer w(s, 100000);
    header(w);
    // 80,000 bits from the field's byte on; 40,000 bits arrive per picture;
    // 100,000 in the buffer: (100000 + 80000 - 40000) x 90000 / 1e6.
    m->frame_bits = 8 * 4 + 80000;
    m->rc_context.buffer_index = 100000;
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(kr_mpv_patch_vbv_delay(m, pkt), 0);
    const int want = 12600;
    EXPECT_EQ(w.buf[4], 5 >> 2);
    EXPECT_EQ(w.buf[5], (5 & 3) << 6 | 2 << 3 | want >> 13);
    EXPECT_EQ(w.buf[6], (want >> 5) & 0xFF);
    EXPECT_EQ(w.buf[7], ((want & 31) << 3) | 5);
    size_t size = 0;
    auto *props = reinterpret_cast<NXCPBProperties *>(
        nx_packet_side_data_get(pkt, NX_PKT_DATA_CPB_PROPERTIES, &size));
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->vbv_delay, (uint64_t)want * 300);

    // Too little in the buffer: the delay is what the picture's own bits
    // need to arrive, and the underflow is reported.
    nx_packet_clear(pkt);
    Writer w2(s, 100000);
    header(w2);
    m->rc_context.buffer_index = 0;
    m->frame_bits = 8 * 4 + 8000;
    LogCapture log;
    ASSERT_EQ(kr_mpv_patch_vbv_delay(m, pkt), 0);
    EXPECT_TRUE(log.contains("Internal error, negative bits\n"));
    const int min_delay = 720; // 8000 bits at 1 Mbit/s
    EXPECT_EQ((w2.buf[5] & 7) << 13 | w2.buf[6] << 5 | w2.buf[7] >> 3, min_delay);

    // A variable rate leaves the field alone.
    nx_packet_clear(pkt);
    ctx->minrate = 0;
    Writer w3(s, 1000);
    header(w3);
    ASSERT_EQ(kr_mpv_patch_vbv_delay(m, pkt), 0);
    EXPECT_EQ(w3.buf[6], 0xFF);
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_CPB_PROPERTIES, &size), nullptr);
    nx_packet_destroy(&pkt);
}

TEST(MpegVideoEncSetupSkip, ExponentOutOfRangeIsRefused)
{
    for (int exp : {5, -5, INT32_MIN}) {
        Encoder e(32, 32);
        e.m->frame_skip_exp = exp;
        e.m->frame_skip_threshold = 1;
        LogCapture log;
        EXPECT_EQ(e.open(), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("skip_exp must be between -4 and 4\n"));
    }
    Encoder ok(32, 32);
    ok.m->frame_skip_exp = -4;
    EXPECT_EQ(ok.open(), 0);
}

} // namespace
