// Video encoder core set-up: the option checks with their messages, and
// what a successful set-up leaves in the records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "tests/support/log_capture.h"

namespace {

using mpv_harness::Encoder;

// One row of the option table. OptionChecks calls configure on a fresh Encoder, compares the value
// open() returns with result, looks for the messages in the log in the order listed, then calls
// check, which may be nullptr when there is no state to inspect.
struct SetupCase {
    const char *name;
    std::function<void(Encoder &)> configure;
    int result;
    std::vector<std::string> messages; // in this order
    std::function<void(Encoder &)> check;
};

TEST(MpegVideoEncSetup, OptionChecks)
{
    const SetupCase cases[] = {
        {"gop above 600", [](Encoder &e) { e.ctx->gop_size = 601; }, 0,
         {"keyframe interval too large!, reducing it from 601 to 600\n"},
         [](Encoder &e) { EXPECT_EQ(e.m->gop_size, 600); }},
        {"gop above 600 experimental",
         [](Encoder &e) {
             // At strict -2 the same 601 is kept instead of being reduced to 600.
             e.ctx->gop_size = 601;
             e.ctx->strict = -2;
         },
         0, {}, [](Encoder &e) { EXPECT_EQ(e.m->gop_size, 601); }},
        {"gop 1 is intra only", [](Encoder &e) { e.ctx->gop_size = 1; }, 0, {},
         [](Encoder &e) {
             // A gop_size of 1 is not stored as such: the record holds 12, and intra_only alone
             // carries the request.
             EXPECT_EQ(e.m->gop_size, 12);
             EXPECT_EQ(e.m->intra_only, 1);
         }},
        {"17 B-frames", [](Encoder &e) { e.ctx->max_b_frames = 17; }, NXERROR(EINVAL),
         {"Too many B-frames requested, maximum is 16.\n", "B-frames not supported by codec\n"},
         [](Encoder &e) { EXPECT_EQ(e.m->max_b_frames, 16); }},
        {"negative B-frames", [](Encoder &e) { e.ctx->max_b_frames = -1; }, NXERROR(EINVAL),
         {"max b frames must be 0 or positive for mpegvideo based encoders\n"}, nullptr},
        {"maxrate without bufsize", [](Encoder &e) { e.ctx->maxrate = 400000; }, NXERROR(EINVAL),
         {"Either both buffer size and max rate or neither must be specified\n"}, nullptr},
        {"bitrate tolerance",
         [](Encoder &e) {
             // The low tolerance is not an error: open() returns 0 and the raised value is written
             // back to the caller's context.
             e.ctx->bit_rate = 1000000;
             e.ctx->bit_rate_tolerance = 10000;
         },
         0, {"bitrate tolerance 10000 too small for bitrate 1000000, overriding\n"},
         [](Encoder &e) { EXPECT_EQ(e.ctx->bit_rate_tolerance, 200000); }},
        {"VBV too small",
         [](Encoder &e) {
             // With a time base of one second, a frame averages 8000000 bits, eight times the
             // buffer. Setting maxrate equal to bit_rate keeps the row clear of the "bitrate above
             // max" check.
             e.ctx->bit_rate = e.ctx->maxrate = 8000000;
             e.ctx->bufsize = 1000000;
             e.ctx->time_base = NXRational{1, 1};
         },
         NXERROR(EINVAL), {"VBV buffer too small for bitrate\n"}, nullptr},
        {"bitrate above max",
         [](Encoder &e) {
             // bufsize is set along with maxrate because maxrate alone would end in the "Either
             // both buffer size and max rate" error.
             e.ctx->maxrate = 100000;
             e.ctx->bufsize = 1000000;
         },
         NXERROR(EINVAL), {"bitrate above max bitrate\n"}, nullptr},
        {"common factors", [](Encoder &e) { e.ctx->time_base = NXRational{2, 50}; }, 0,
         {"removing common factors from framerate\n"},
         [](Encoder &e) {
             // 2/50 divided by the common factor 2 gives 1/25.
             EXPECT_EQ(e.ctx->time_base.num, 1);
             EXPECT_EQ(e.ctx->time_base.den, 25);
         }},
        {"qmin 0", [](Encoder &e) { e.ctx->qmin = 0; }, NXERROR(EINVAL),
         {"qmin and or qmax are invalid, they must be 0 < min <= max\n"}, nullptr},
        {"qmin equals qmax",
         [](Encoder &e) { e.ctx->qmin = e.ctx->qmax = 5; }, 0, {}, nullptr},
        {"lmax below lmin",
         [](Encoder &e) {
             // The lower bound gives way to the upper one: lmin drops from 600 to 500 and set-up
             // goes on.
             e.m->lmin = 600;
             e.m->lmax = 500;
         },
         0, {"Clipping lmin value to 500\n"}, [](Encoder &e) { EXPECT_EQ(e.m->lmin, 500); }},
        {"skip_cmp bit", [](Encoder &e) { e.m->frame_skip_cmp = 5; }, NXERROR(EINVAL),
         {"invalid cmp function selection\n"}, nullptr},
        {"skip_cmp rd", [](Encoder &e) { e.m->frame_skip_cmp = 6; }, NXERROR(EINVAL),
         {"invalid cmp function selection\n"}, nullptr},
        {"skip_cmp 11", [](Encoder &e) { e.m->frame_skip_cmp = 11; }, NXERROR(EINVAL),
         {"invalid cmp function selection\n"}, nullptr},
        {"dia_size -65", [](Encoder &e) { e.ctx->dia_size = -65; }, NXERROR(EINVAL),
         {"ME_MAP size is too small for SAB diamond\n"}, nullptr},
        {"dia_size -64", [](Encoder &e) { e.ctx->dia_size = -64; }, 0, {}, nullptr},
        {"10-bit samples", [](Encoder &e) { e.ctx->pix_fmt = NX_PIX_FMT_YUV420P10LE; },
         NXERROR(EINVAL), {"Samples of more than 8 bits are not supported\n"}, nullptr},
        {"rc_eq unparsable",
         [](Encoder &e) { e.m->rc_context.rc_eq = const_cast<char *>("tex^^"); },
         NXERROR(EINVAL), {"Error parsing rc_eq \"tex^^\"\n"},
         [](Encoder &e) { e.m->rc_context.rc_eq = nullptr; }},
        {"CBP RD without trellis", [](Encoder &e) { e.m->s.mpv_flags = KR_MPV_FLAG_CBP_RD; },
         NXERROR(EINVAL), {"CBP RD needs trellis quant\n"}, nullptr},
        {"interlaced DCT", [](Encoder &e) { e.ctx->flags |= NX_CODEC_FLAG_INTERLACED_DCT; },
         NXERROR(EINVAL), {"interlacing not supported by codec\n"}, nullptr},
    };
    for (const SetupCase &c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        // The options must be in place before open(), since that is where they are checked.
        // Capture starts after configure, so the text searched comes from open().
        c.configure(e);
        LogCapture log;
        EXPECT_EQ(e.open(), c.result);
        const std::string text = log.text();
        // Each search starts just past the previous match, which enforces the order. For 17
        // B-frames, the clamp message must precede the codec's refusal. Extra log output goes
        // unnoticed, so an empty messages list does not prove silence.
        size_t at = 0;
        for (const std::string &msg : c.messages) {
            const size_t pos = text.find(msg, at);
            EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << msg << "log:\n"
                                              << text;
            // After a miss the position stays put, so the remaining messages are still searched
            // from a valid offset.
            if (pos != std::string::npos)
                at = pos + msg.size();
        }
        // Runs after a failed open() too. The rc_eq row relies on this to take its string literal
        // out of the record before the Encoder is destroyed.
        if (c.check)
            c.check(e);
    }
}

TEST(MpegVideoEncSetup, MjpegRecords)
{
    // Neither side is a multiple of 16, so the macroblock counts must round up: 100 / 16 gives 7
    // and 1090 / 16 = 68.1 gives 69. The odd 69 also shows that the height is not rounded to an
    // even number of rows.
    Encoder e(100, 1090);
    ASSERT_EQ(e.open(), 0);
    KRMPVEncContext &s = e.m->s;
    EXPECT_EQ(s.c.out_format, KR_FMT_MJPEG);
    EXPECT_EQ(e.m->intra_only, 1);
    EXPECT_EQ(e.ctx->has_b_frames, 0);
    EXPECT_EQ(s.c.mb_height, 69);
    EXPECT_EQ(s.c.mb_width, 7);
    EXPECT_EQ(s.intra_quant_bias, 96);
    EXPECT_EQ(s.inter_quant_bias, 0);
    EXPECT_EQ(s.frame_reconstruction_bitfield, 0);
    EXPECT_EQ(s.f_code, 1);
    // Luma and chroma need separate intra tables here, while an intra-only encoder has no inter
    // table at all.
    EXPECT_NE(s.q_intra_matrix, s.q_chroma_intra_matrix);
    EXPECT_EQ(s.q_inter_matrix, nullptr);
    EXPECT_EQ(s.c.dct_unquantize_intra != nullptr, true);
    EXPECT_NE(s.dct_quantize, nullptr);
    EXPECT_NE(e.m->fcode_tab, nullptr);
    // fcode_tab points inside its table, so negative indices are valid. Both ends of the range -16
    // to 15 give 1, matching f_code.
    EXPECT_EQ(e.m->fcode_tab[-16], 1);
    EXPECT_EQ(e.m->fcode_tab[15], 1);
    ASSERT_NE(e.ctx->stats_out, nullptr);
    EXPECT_EQ(e.ctx->nb_coded_side_data, 1);
}

TEST(MpegVideoEncSetup, PsnrAsksForReconstruction)
{
    Encoder e;
    e.ctx->flags |= NX_CODEC_FLAG_PSNR;
    ASSERT_EQ(e.open(), 0);
    // 14 is 2 + 4 + 8, so bits 1 to 3 are set, where MjpegRecords expects 0 without the PSNR flag.
    EXPECT_EQ(e.m->s.frame_reconstruction_bitfield, 14);
}

TEST(MpegVideoEncSetup, TeardownAfterFailedSetup)
{
    // Teardown runs on whatever was built (the sanitizer build checks for
    // leaks and double frees).
    for (int fail_at : {0, 1, 2}) {
        // Each pass stops set-up for a different reason: an invalid quantiser range, a rate
        // expression that does not parse, or a second pass without statistics. The Encoder is
        // destroyed at the end of each pass.
        Encoder e;
        if (fail_at == 0)
            e.ctx->qmin = 0;
        else if (fail_at == 1)
            e.m->rc_context.rc_eq = const_cast<char *>("(");
        else
            e.ctx->flags |= NX_CODEC_FLAG_PASS2; // no statistics
        LogCapture log;
        EXPECT_LT(e.open(), 0);
        // Clears the pointer to the string literal before the Encoder goes out of scope.
        e.m->rc_context.rc_eq = nullptr;
    }
}

} // namespace
