// The encode stage over stand-in encoders: opening with the first frame's
// parameters, forced key frames, statistics (-vstats and -stats_* lines),
// and the encoder thread between a decoding task and the muxer under the
// scheduler.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "krtools/korvid_enc_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"
#include "stage_tasks.h"
#include "tests/support/log_capture.h"

namespace {

// What the stand-in encoders saw.
std::vector<int> pict_types;

// One 10-byte packet per frame, with quality statistics: quality 2 (in
// lambda units) and a squared-error sum giving a PSNR of 40 dB on 64x48.
int venc_cb(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame, int *got)
{
    // The type asked for by the stage is recorded in order of arrival. Tests that send pts 0, 1,
    // 2... into an empty list can therefore read a frame's pts from its index here.
    pict_types.push_back(frame->pict_type);
    const int ret = kr_alloc_packet(ctx, pkt, 10);
    if (ret < 0)
        return ret;
    // Squared error for PSNR = 10 * log10(255 * 255 * pixels / err): 64 * 48 * 65025 * 1e-4 =
    // 19975.68, rounded to 19976, is one ten-thousandth of the peak, hence 40 dB. A frame of
    // another size would give another figure.
    const int64_t err = (int64_t)std::llround(64.0 * 48 * 255 * 255 * 1e-4);
    // 236 / 118 is the "q= 2.0" of the expected vstats lines. A frame that was not forced arrives
    // with type 0, so it is reported as P, which those lines print as well.
    kr_packet_add_quality_stats(pkt, 2 * 118, &err, 1,
                                frame->pict_type ? frame->pict_type : NX_PICTURE_TYPE_P);
    // The callback marks a packet as key only when the stage forced its frame to I.
    if (frame->pict_type == NX_PICTURE_TYPE_I)
        pkt->flags |= NX_PKT_FLAG_KEY;
    *got = 1;
    return 0;
}
const KRCodec video_enc = {
    .p = {.name = "tvenc", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_RAWVIDEO,
          .capabilities = NX_CODEC_CAP_ENCODER_REORDERED_OPAQUE},
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .cb = {.encode = venc_cb},
};
// Differs from tvenc in its codec id, which is what changes the expected field order for
// interlaced frames (2 and 3 in place of 4 and 5). It is opened but never given a frame to encode.
const KRCodec mjpeg_enc = {
    .p = {.name = "tmjpeg", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_MJPEG},
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .cb = {.encode = venc_cb},
};
// An audio codec with the video callback: this works because the bit rate test opens it and sends
// no frame. Its id is what counts, since a rate of 128 must not be warned about for this low-rate
// speech codec.
const KRCodec codec2_enc = {
    .p = {.name = "tcodec2", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_CODEC2,
          .capabilities = NX_CODEC_CAP_VARIABLE_FRAME_SIZE},
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .cb = {.encode = venc_cb},
};

// A fixed frame size has to be set during opening, because the stage returns it from the open
// call. The test expects this 1024 back.
int aenc_init(NXCodecContext *ctx)
{
    ctx->frame_size = 1024;
    return 0;
}
// The samples are not looked at; a 4-byte packet stands for any frame. A failed allocation reports
// no packet and hands the error on.
int aenc_cb(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *, int *got)
{
    const int ret = kr_alloc_packet(ctx, pkt, 4);
    *got = ret >= 0;
    return ret;
}
const KRCodec fixed_audio_enc = {
    .p = {.name = "taenc", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_AAC},
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .init = aenc_init,
    .cb = {.encode = aenc_cb},
};
// Without an init the frame size stays 0, and that 0 is what the open call must return for an
// encoder taking frames of any length.
const KRCodec variable_audio_enc = {
    .p = {.name = "tvaenc", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_PCM_S16LE,
          .capabilities = NX_CODEC_CAP_VARIABLE_FRAME_SIZE},
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .cb = {.encode = aenc_cb},
};

int null_header(NXFormatContext *)
{
    return 0;
}
// Filled by the muxer while the scheduler runs, so a test should read it only after run_scheduler
// has returned.
std::vector<int64_t> muxed_pts;
int record_packet(NXFormatContext *, NXPacket *pkt)
{
    muxed_pts.push_back(pkt->pts);
    return 0;
}
// NXFMT_NOFILE means no output has to be opened for the url "test"; the packets end in muxed_pts.
const NXOutputFormat null_muxer = {.name = "tnull", .long_name = "test sink",
                                   .flags = NXFMT_NOFILE, .write_header = null_header,
                                   .write_packet = record_packet};

// Holds one scheduler and at most one output file at a time. A test that loops over cases must
// free `of` before calling make_stream again, which overwrites the pointer. Each such call adds a
// further encoder to the same scheduler, so encoder indices grow within a test.
class EncodeStage : public ::testing::Test {
protected:
    Scheduler *sch = scheduler_alloc();
    OutputFile *of = nullptr;
    OutputStream *ost = nullptr;
    NXFrame *frame = nx_frame_alloc();
    NXPacket *pkt = nx_packet_create();
    std::vector<std::string> tmp_files;

    // These are globals shared by the tests of the process. One test switches vstats_version to 1,
    // for example, and the next must not inherit that.
    void SetUp() override
    {
        pict_types.clear();
        muxed_pts.clear();
        debug_ts = 0;
        vstats_version = 2;
    }
    // The output file goes first, while the scheduler that it and its encoder point to still
    // exists. The stream belongs to the file and is not freed separately.
    void TearDown() override
    {
        output_file_free(&of);
        scheduler_free(&sch);
        nx_frame_free(&frame);
        nx_packet_destroy(&pkt);
        // The stage opens this global file when it first writes statistics. Closing and clearing
        // it makes a later test open its own path instead of writing on to this one.
        if (vstats_file) {
            fclose(vstats_file);
            vstats_file = nullptr;
        }
        nx_freep(&vstats_filename);
        for (const std::string &f : tmp_files)
            unlink(f.c_str());
    }

    // mkstemp fills in the name in place, hence the local array. The file is left empty and closed
    // for the code under test to open by name, and TearDown removes it.
    std::string tmp_path()
    {
        char tmpl[] = "/tmp/korvid_enc_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        tmp_files.push_back(tmpl);
        return tmpl;
    }

    // A file with one encoded stream; the encoder node has no consumers
    // unless the test connects it.
    void make_stream(const KRCodec *codec)
    {
        // Zeroed memory, so fields not set below start as 0 or null. Those where 0 would already
        // mean something get an explicit "unset" value.
        of = static_cast<OutputFile *>(nx_mallocz(sizeof(*of)));
        of->url = "test";
        // No limit on duration or size, so a stream ends early only where a test lowers
        // recording_time.
        of->recording_time = INT64_MAX;
        of->start_time = NX_NOPTS_VALUE;
        of->limit_filesize = INT64_MAX;
        of->sch = sch;
        ASSERT_GE(nx_format_alloc_output_context(&of->ctx, &null_muxer, nullptr, "test"), 0);
        of->streams = static_cast<OutputStream **>(nx_mallocz(sizeof(OutputStream *)));
        ost = static_cast<OutputStream *>(nx_mallocz(sizeof(OutputStream)));
        of->streams[0] = ost;
        of->nb_streams = 1;
        ost->file = of;
        ost->type = codec->p.type;
        ost->st = nx_format_new_stream(of->ctx, nullptr);
        ost->par_in = nx_codec_params_create();
        // -1 leaves the field order to the frame; 0 would already force bottom field first.
        ost->top_field_first = -1;
        ost->last_mux_dts = NX_NOPTS_VALUE;
        ost->sq_idx_mux = -1;
        ost->sch_idx = -1;
        ost->quality = -1;
        ost->kf.ref_pts = NX_NOPTS_VALUE;
        // The encoder node has to exist before encoder_alloc, which is given its index. The open
        // callback registered here is the function that most tests call directly.
        const int idx = scheduler_add_encoder(sch, encode_stage_thread, ost,
                                              encode_stage_open_codec);
        ASSERT_GE(idx, 0);
        ASSERT_EQ(encoder_alloc(&ost->enc, &codec->p, sch, (unsigned)idx, ost), 0);
    }

    // Refills the one frame of the fixture and returns it, so a frame from an earlier call is
    // gone. Flags and metadata set by a test are dropped by the unref and do not reach the next
    // frame.
    NXFrame *video_frame(int64_t pts, NXRational tb = {1, 25}, int w = 64, int h = 48)
    {
        nx_frame_unref(frame);
        frame->format = NX_PIX_FMT_YUV420P;
        frame->width = w;
        frame->height = h;
        EXPECT_EQ(nx_frame_get_buffer(frame, 0), 0);
        frame->pts = pts;
        frame->time_base = tb;
        FrameSideRecord *fsr = frame_side_record_writable(frame);
        // The rate is the inverse of the time base: 1/25 gives 25/1, and 2/5 gives 5/2.
        fsr->filter_frame_rate = NXRational{tb.den, tb.num};
        fsr->bits_per_raw_sample = 8;
        // Offset by 100 so that a statistics line shows whether it took the decoder's pts or the
        // frame's own: frame 1 has 101 here.
        fsr->dec_pts = 100 + pts;
        return frame;
    }

    // Reuses the same frame as video_frame. The pts counts samples at 48 kHz, so the frame after
    // pts 0 starts at 1024 by default.
    NXFrame *audio_frame(int64_t pts, int nb_samples = 1024)
    {
        nx_frame_unref(frame);
        frame->format = NX_SAMPLE_FMT_S16;
        frame->sample_rate = 48000;
        frame->nb_samples = nb_samples;
        nx_channel_layout_default(&frame->ch_layout, 2);
        EXPECT_EQ(nx_frame_get_buffer(frame, 0), 0);
        frame->pts = pts;
        frame->time_base = NXRational{1, 48000};
        frame_side_record_writable(frame)->bits_per_raw_sample = 16;
        return frame;
    }
};

TEST_F(EncodeStage, OpensWithTheFirstFrameParameters)
{
    make_stream(&video_enc);
    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0)), 0);
    // The context is kept across the second open below, whose frame has time base 1/50. Had that
    // call configured the encoder again, the denominator would no longer be 25.
    const NXCodecContext *ctx = ost->enc->enc_ctx;
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 25);
    EXPECT_EQ(ctx->framerate.num, 25);
    EXPECT_EQ(ctx->framerate.den, 1);
    EXPECT_EQ(ctx->width, 64);
    EXPECT_EQ(ctx->height, 48);
    EXPECT_EQ(ctx->pix_fmt, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(ctx->bits_per_raw_sample, 8);
    EXPECT_EQ(ctx->field_order, 1);
    EXPECT_TRUE(ctx->flags & NX_CODEC_FLAG_FRAME_DURATION);
    // The stream is ready for the muxer with the encoder's parameters.
    EXPECT_EQ(ost->st->codecpar->width, 64);
    EXPECT_EQ(ost->st->time_base.den, 25);
    EXPECT_EQ(ost->st->avg_frame_rate.num, 25);
    // A second call is a no-op.
    EXPECT_EQ(encode_stage_open_codec(ost, video_frame(1, {1, 50})), 0);
    EXPECT_EQ(ctx->time_base.den, 25);
}

TEST_F(EncodeStage, OpenReturnsTheFixedAudioFrameSize)
{
    struct Case {
        const KRCodec *codec;
        int want;
    };
    // The return value is not just a status: 1024 samples for the fixed encoder, 0 for the
    // variable one, negative on error.
    for (const Case c : {Case{&fixed_audio_enc, 1024}, Case{&variable_audio_enc, 0}}) {
        SCOPED_TRACE(c.codec->p.name);
        make_stream(c.codec);
        ASSERT_EQ(encode_stage_open_codec(ost, audio_frame(0)), c.want);
        EXPECT_EQ(ost->enc->enc_ctx->sample_rate, 48000);
        EXPECT_EQ(ost->enc->enc_ctx->ch_layout.nb_channels, 2);
        EXPECT_EQ(ost->enc->enc_ctx->bits_per_raw_sample, 16);
        output_file_free(&of);
    }
}

// The forced ratio is that of the picture, so the pixel ratio is 16/9 * 576/720 = 9216/6480 =
// 64/45.
TEST_F(EncodeStage, ForcedAspectRatioBecomesTheSampleAspectRatio)
{
    make_stream(&video_enc);
    ost->frame_aspect_ratio = NXRational{16, 9};
    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0, {1, 25}, 720, 576)), 0);
    const NXRational sar = ost->enc->enc_ctx->sample_aspect_ratio;
    EXPECT_EQ(sar.num, 64);
    EXPECT_EQ(sar.den, 45);
}

TEST_F(EncodeStage, FieldOrderFollowsTheFrameOrTheForcedValue)
{
    struct Case {
        const KRCodec *codec;
        int top_forced;
        int frame_flags;
        int want;
    };
    // With -1 the frame's flags decide; 1 or 0 overrides them, so even a frame not flagged
    // interlaced gives 4 when top is forced to 1. The last row forces bottom first against a frame
    // flagged top first.
    const Case cases[] = {
        {&video_enc, -1, 0, 1},
        {&video_enc, -1, NX_FRAME_FLAG_INTERLACED | NX_FRAME_FLAG_TOP_FIELD_FIRST, 4},
        {&video_enc, -1, NX_FRAME_FLAG_INTERLACED, 5},
        {&video_enc, 1, 0, 4},
        {&mjpeg_enc, -1, NX_FRAME_FLAG_INTERLACED | NX_FRAME_FLAG_TOP_FIELD_FIRST, 2},
        {&mjpeg_enc, 0, NX_FRAME_FLAG_INTERLACED | NX_FRAME_FLAG_TOP_FIELD_FIRST, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec->p.name) + " top " + std::to_string(c.top_forced) +
                     " flags " + std::to_string(c.frame_flags));
        make_stream(c.codec);
        ost->top_field_first = c.top_forced;
        NXFrame *f = video_frame(0);
        // Set after video_frame, which resets the frame, and before opening, which reads the
        // flags.
        f->flags = c.frame_flags;
        ASSERT_EQ(encode_stage_open_codec(ost, f), 0);
        EXPECT_EQ(ost->enc->enc_ctx->field_order, c.want);
        output_file_free(&of);
    }
}

TEST_F(EncodeStage, BitRateInKilobitsIsWarnedAbout)
{
    struct Case {
        const KRCodec *codec;
        int64_t bit_rate;
        bool warned;
    };
    const Case cases[] = {{&variable_audio_enc, 128, true},
                          {&variable_audio_enc, 128000, false},
                          {&codec2_enc, 128, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec->p.name) + " " + std::to_string(c.bit_rate));
        make_stream(c.codec);
        // The context exists since make_stream, so options such as this one are set on it before
        // the stage opens the codec.
        ost->enc->enc_ctx->bit_rate = c.bit_rate;
        LogCapture log(NX_LOG_WARNING);
        ASSERT_GE(encode_stage_open_codec(ost, audio_frame(0)), 0);
        EXPECT_EQ(log.contains("The bitrate parameter is set too low. It takes bits/s as "
                               "argument, not kbits/s\n"),
                  c.warned);
        output_file_free(&of);
    }
}

// The frames forced to I pictures out of pts 0..n-1.
std::vector<int64_t> forced_of(const std::vector<int> &types)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < types.size(); i++)
        if (types[i] == NX_PICTURE_TYPE_I)
            out.push_back((int64_t)i);
    return out;
}

TEST_F(EncodeStage, KeyFramesAreForcedAtListedTimesOnce)
{
    make_stream(&video_enc);
    // In microseconds. The array lives on the stack, so the stream's pointer to it is cleared
    // before TearDown frees the stream.
    int64_t times[] = {0, 2000000, 4000000};
    ost->kf.pts = times;
    ost->kf.nb_pts = 3;
    // Frames every 0.4 s: the first at or after 0, 2 and 4 s are 0, 5 and 10.
    const NXRational tb = {2, 5};
    // Opening reads the parameters of frame 0 but does not encode it, so the loop starts again at
    // 0 and pict_types gets exactly one entry per frame.
    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0, tb)), 0);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(encode_stage_process_frame(ost, video_frame(i, tb), pkt), 0) << i;
    ost->kf.pts = nullptr;
    EXPECT_EQ(forced_of(pict_types), (std::vector<int64_t>{0, 5, 10}));
    // The index moves on as times are used up: frames 1 to 4 are also past 0 s but are not forced
    // again. 3 means the list is finished.
    EXPECT_EQ(ost->kf.index, 3);
}

TEST_F(EncodeStage, KeyFramesAreForcedByAnExpression)
{
    make_stream(&video_enc);
    // Values are looked up by position, so this order has to match the FKF_ indices into
    // expr_const_values.
    static const char *const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t",
                                        nullptr};
    ASSERT_EQ(nx_expr_parse(&ost->kf.pexpr, "eq(mod(n,5),0)", names, nullptr, nullptr,
                            nullptr, nullptr, 0, nullptr),
              0);
    // NaN stands for "no frame forced yet"; a 0 would look like frame 0 at time 0.
    ost->kf.expr_const_values[FKF_PREV_FORCED_N] = NAN;
    ost->kf.expr_const_values[FKF_PREV_FORCED_T] = NAN;
    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0)), 0);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(encode_stage_process_frame(ost, video_frame(i), pkt), 0) << i;
    EXPECT_EQ(forced_of(pict_types), (std::vector<int64_t>{0, 5, 10}));
    // State after frames 0 to 11: n counts the 12 frames seen, and the last forced one is frame 10
    // at 10/25 = 0.4 s.
    EXPECT_EQ(ost->kf.expr_const_values[FKF_N], 12);
    EXPECT_EQ(ost->kf.expr_const_values[FKF_N_FORCED], 3);
    EXPECT_EQ(ost->kf.expr_const_values[FKF_PREV_FORCED_N], 10);
    EXPECT_DOUBLE_EQ(ost->kf.expr_const_values[FKF_PREV_FORCED_T], 10 / 25.0);
    nx_expr_free(ost->kf.pexpr);
    // Cleared so that freeing the stream in TearDown meets no stale pointer.
    ost->kf.pexpr = nullptr;
}

TEST_F(EncodeStage, KeyFramesFollowTheSourceOrSceneMetadata)
{
    struct Case {
        int kind;
        std::vector<int64_t> want;
    };
    for (const Case &c : {Case{KF_FORCE_SOURCE, {1, 4}}, Case{KF_FORCE_SCD_METADATA, {2}}}) {
        SCOPED_TRACE(c.kind);
        // SetUp runs once per test, not per case, so the record is emptied here.
        pict_types.clear();
        make_stream(&video_enc);
        ost->kf.type = c.kind;
        ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0)), 0);
        for (int i = 0; i < 6; i++) {
            // Both runs get the same frames, with key flags on 1 and 4 and a scene mark on 2. Each
            // kind must therefore follow its own mark and ignore the other.
            NXFrame *f = video_frame(i);
            if (i == 1 || i == 4)
                f->flags |= NX_FRAME_FLAG_KEY;
            if (i == 2)
                nx_dict_set(&f->metadata, "nxflt.scd.time", "0.08", 0);
            ASSERT_EQ(encode_stage_process_frame(ost, f, pkt), 0);
        }
        EXPECT_EQ(forced_of(pict_types), c.want);
        output_file_free(&of);
    }
}

TEST_F(EncodeStage, RecordingTimeEndsTheStream)
{
    make_stream(&video_enc);
    // 200000 us is 0.2 s, or five frames at 25 fps. Frame 5 starts exactly at 5/25 = 0.2 s and is
    // refused: the end is exclusive, and the encoder does not see that frame.
    of->recording_time = 200000;
    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0)), 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(encode_stage_process_frame(ost, video_frame(i), pkt), 0);
    EXPECT_EQ(encode_stage_process_frame(ost, video_frame(5), pkt), NXERROR_EOF);
    EXPECT_EQ(pict_types.size(), 5u);
}

TEST_F(EncodeStage, ChangedChannelCountIsDropped)
{
    make_stream(&variable_audio_enc);
    ASSERT_EQ(encode_stage_open_codec(ost, audio_frame(0)), 0);
    NXFrame *f = audio_frame(1024);
    // Only the layout is changed; the buffer still has two channels. That is enough, because the
    // frame has to be dropped before encoding.
    nx_channel_layout_uninit(&f->ch_layout);
    nx_channel_layout_default(&f->ch_layout, 1);
    // Capturing starts after the open, since the whole text is compared and must hold this one
    // message. The drop is not an error: the call returns 0.
    LogCapture log;
    EXPECT_EQ(encode_stage_process_frame(ost, f, pkt), 0);
    EXPECT_EQ(log.text(),
              "Audio channel count changed and encoder does not support parameter changes\n");
    EXPECT_EQ(ost->enc->frames_encoded, 0u);
}

TEST_F(EncodeStage, VideoStatisticsGoToTheVstatsFile)
{
    make_stream(&video_enc);
    const std::string path = tmp_path();
    vstats_filename = nx_strdup(path.c_str());
    // Has to be set before opening, as it asks for the PSNR column in the lines below.
    ost->enc->enc_ctx->flags |= NX_CODEC_FLAG_PSNR;
    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0)), 0);
    ASSERT_EQ(encode_stage_process_frame(ost, video_frame(0), pkt), 0);
    // The format is chosen per line: the first one, at version 2, begins with the file and stream
    // numbers, the second does not.
    vstats_version = 1;
    ASSERT_EQ(encode_stage_process_frame(ost, video_frame(1), pkt), 0);
    // The file stays open until TearDown, so the lines must be flushed before they are read back
    // by path.
    fflush(vstats_file);
    EXPECT_EQ(ost->quality.load(), 2 * 118);

    std::ifstream in(path);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    // Rate of one packet: 10 bytes * 8 * 25 fps = 2.0 kbits/s. The time of pts 0 is printed as
    // 0.010, not 0. The average leaves out the packet being reported: 0.0 here, then 10 * 8 / 0.04
    // s = 2.0 kbits/s on the second line.
    EXPECT_EQ(l1, "out=  0 st=  0 frame=     0 q= 2.0 PSNR=  40.00 f_size=     10 s_size=        "
                  "0KiB time= 0.010 br=     2.0kbits/s avg_br=     0.0kbits/s type= P");
    EXPECT_EQ(l2, "frame=     1 q= 2.0 PSNR=  40.00 f_size=     10 s_size=        0KiB time= "
                  "0.040 br=     2.0kbits/s avg_br=     2.0kbits/s type= P");
}

TEST_F(EncodeStage, StatisticsLinesFollowTheirFormat)
{
    make_stream(&video_enc);
    const std::string path = tmp_path();
    NXIOContext *io = nullptr;
    ASSERT_GE(nxio_open2(&io, path.c_str(), NXIO_FLAG_WRITE, nullptr, nullptr), 0);
    // "{n} {key} {ptsi}|{tb}" after encoding, "{sn},{t}" before.
    StatsComponent post[] = {{STATS_FRAME_NUM, nullptr, 0},
                             {STATS_LITERAL, const_cast<char *>(" "), 1},
                             {STATS_KEYFRAME, nullptr, 0},
                             {STATS_LITERAL, const_cast<char *>(" "), 1},
                             {STATS_PTS_IN, nullptr, 0},
                             {STATS_LITERAL, const_cast<char *>("|"), 1},
                             {STATS_TIMEBASE, nullptr, 0}};
    StatsComponent pre[] = {{STATS_SAMPLE_NUM, nullptr, 0},
                            {STATS_LITERAL, const_cast<char *>(","), 1},
                            {STATS_PTS_TIME, nullptr, 0}};
    // Both formats write to the same file, so its text also proves the order: the line before
    // encoding precedes the line after it, frame by frame.
    ost->enc_stats_post.components = post;
    ost->enc_stats_post.nb_components = 7;
    ost->enc_stats_post.io = io;
    ost->enc_stats_pre.components = pre;
    ost->enc_stats_pre.nb_components = 3;
    ost->enc_stats_pre.io = io;
    // The listed time is that of frame 1 (1/25 s), yet K is expected for frame 0 too, so the key
    // column does not tell which frame was forced.
    int64_t times[] = {40000};
    ost->kf.pts = times;
    ost->kf.nb_pts = 1;

    ASSERT_EQ(encode_stage_open_codec(ost, video_frame(0)), 0);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(encode_stage_process_frame(ost, video_frame(i), pkt), 0);
    ost->kf.pts = nullptr;
    // The component arrays are on the stack and `io` is closed next, so the stream must let go of
    // them before it is freed.
    ost->enc_stats_post = StatsFormat{};
    ost->enc_stats_pre = StatsFormat{};
    // Closing writes out what is still buffered; the file is read only after this.
    ASSERT_EQ(nxio_closep(&io), 0);

    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "0,0\n0 K 100|1/25\n0,0.04\n1 K 101|1/25\n");
}


// Decodes nothing: turns every packet it receives into one video frame.
struct DecArg {
    const NXClass *klass;
    Scheduler *sch;
};
// Stops when receiving or sending fails. EOF from either side, no more packets or no more takers,
// is a normal end and becomes 0; another error is returned and fails the run.
int fake_decoder_task(void *arg)
{
    auto *d = static_cast<DecArg *>(arg);
    NXPacket *p = nx_packet_create();
    NXFrame *f = nx_frame_alloc();
    int ret;
    while ((ret = scheduler_dec_receive(d->sch, 0, p)) >= 0) {
        f->format = NX_PIX_FMT_YUV420P;
        f->width = 64;
        f->height = 48;
        nx_frame_get_buffer(f, 0);
        f->pts = p->pts;
        f->time_base = NXRational{1, 25};
        // The encoder opens from the first frame it gets, so the frame must carry the frame rate
        // and bit depth, as those of video_frame do.
        FrameSideRecord *fsr = frame_side_record_writable(f);
        fsr->filter_frame_rate = NXRational{25, 1};
        fsr->bits_per_raw_sample = 8;
        nx_packet_clear(p);
        ret = scheduler_dec_send(d->sch, 0, 0, f);
        nx_frame_unref(f);
        if (ret < 0)
            break;
    }
    nx_packet_destroy(&p);
    nx_frame_free(&f);
    return ret == NXERROR_EOF ? 0 : ret;
}
struct DemuxArg {
    const NXClass *klass;
    Scheduler *sch;
    int n;
};
// Sends n packets with pts 0 to n-1. With n = 0 it ends at once, which is how a run without any
// frame is made.
int fake_demuxer_task(void *arg)
{
    auto *d = static_cast<DemuxArg *>(arg);
    NXPacket *p = nx_packet_create();
    int ret = 0;
    for (int i = 0; i < d->n && ret >= 0; i++) {
        nx_packet_new_payload(p, 4);
        p->pts = p->dts = i;
        p->time_base = NXRational{1, 25};
        ret = scheduler_demux_send(d->sch, 0, p, 0);
    }
    nx_packet_destroy(&p);
    // Every consumer is done: the normal end of a demuxer.
    return ret == NXERROR_EOF || ret == NXERROR_EXIT ? 0 : ret;
}

// demuxer -> decoder -> encoder -> muxer, all tasks of the test but the
// encoder and the muxer; runs until the scheduler says the run is over.
class EncodeChain : public EncodeStage {
protected:
    // The base class members are initialised first, so `sch` is already allocated when it is
    // copied here. The packet count is filled in by wire().
    DemuxArg demux{&test_task_class, sch, 0};
    DecArg dec{&test_task_class, sch};

    // make_stream comes first, as it adds encoder 0 and creates the file handed to the muxer.
    // Connections come last, because they name nodes by index and those must exist by then.
    void wire(int nb_packets)
    {
        make_stream(&video_enc);
        demux.n = nb_packets;
        ASSERT_EQ(scheduler_add_demuxer(sch, fake_demuxer_task, &demux), 0);
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
        ASSERT_EQ(scheduler_add_decoder(sch, fake_decoder_task, &dec, 0), 0);
        of->sch_idx = scheduler_add_muxer(sch, mux_stage_thread, mux_write_header, of, 0, 8);
        ASSERT_EQ(of->sch_idx, 0);
        ost->sch_idx = scheduler_add_mux_stream(sch, 0);
        // Zeroed, so the file's one stream maps to stream 0 of the muxer node.
        of->sch_stream_idx = static_cast<unsigned *>(nx_mallocz(sizeof(unsigned)));
        of->nb_sch_stream_idx = 1;
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_ENCODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
    }
};

TEST_F(EncodeChain, EncoderThreadRunsBetweenDecoderAndMuxer)
{
    wire(6);
    LogCapture log;
    // No direct open call here: the encoder thread opens the codec with the first frame that
    // arrives, and the muxer gets its header once the stream is ready.
    ASSERT_EQ(run_scheduler(sch), 0);
    EXPECT_TRUE(log.contains("Encoder thread received EOF\n"));
    EXPECT_EQ(ost->enc->frames_encoded, 6u);
    EXPECT_EQ(ost->enc->packets_encoded, 6u);
    // In the encoder's time base, which the stream took over.
    EXPECT_EQ(muxed_pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ost->st->time_base.den, 25);
    EXPECT_EQ(output_file_finish(of), 0);
}

// With no packets there is no frame to take parameters from, so the encoder cannot be opened, and
// the run has to fail with EINVAL instead of ending as an empty success.
TEST_F(EncodeChain, EncoderNeverOpenedFailsAtTheEnd)
{
    wire(0);
    LogCapture log;
    EXPECT_EQ(run_scheduler(sch), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Could not open encoder before EOF\n"));
}

} // namespace
