// Per-media-type settings of encoded output streams over hand-built
// streams with fake encoders: pixel format choice, matrices, rate-control
// overrides, two-pass logs, the frame-rate mode, audio and subtitle values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korvid_opt_fixture.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "tests/support/log_capture.h"

namespace {

// Format lists end with NX_PIX_FMT_NONE. With a single entry, a request for another format has
// just one possible replacement.
const NXPixelFormat yuv420_only[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};
// Also holds yuv420p, and in first place, so a test that ends up with rgb48be shows that the
// choice was made by likeness and not by position.
const NXPixelFormat rgb48be_only[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48BE, NX_PIX_FMT_NONE};

// The fake encoders carry only descriptive fields; the rest are zero, so they serve to be
// configured and not to encode. The name matters because it appears in the expected log text.
const KRCodec video_encoder = {
    .p = {.name = "fakevenc", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_RAWVIDEO,
          .pix_fmts = yuv420_only},
};
const KRCodec rgb_encoder = {
    .p = {.name = "fakergbenc", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_RAWVIDEO,
          .pix_fmts = rgb48be_only},
};
const KRCodec audio_encoder = {
    .p = {.name = "fakeaenc", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_PCM_S16LE},
};
// The codec id makes this a bitmap subtitle encoder, which is what decides whether a given input
// may feed it.
const KRCodec bitmap_sub_encoder = {
    .p = {.name = "fakesubenc", .type = NXMEDIA_TYPE_SUBTITLE,
          .id = NX_CODEC_ID_DVD_SUBTITLE},
};

// Clears the remaining fields and keeps the name pointer without copying it, so the string has to
// live as long as the format. The callers pass literals.
NXOutputFormat make_format(const char *name, int flags)
{
    NXOutputFormat f{};
    f.name = name;
    f.flags = flags;
    return f;
}
const NXOutputFormat vfr_format = make_format("tvfr", NXFMT_NOFILE | NXFMT_VARIABLE_FPS);
const NXOutputFormat cfr_format = make_format("tcfr", NXFMT_NOFILE);
// Sets the variable-rate flag too, so the passthrough result expected for it shows that missing
// timestamps are considered first.
const NXOutputFormat nots_format =
    make_format("tnots", NXFMT_NOFILE | NXFMT_VARIABLE_FPS | NXFMT_NOTIMESTAMPS);
// Has the same flags as cfr_format, so a different frame-rate mode can only come from the name.
const NXOutputFormat avi_format = make_format("avi", NXFMT_NOFILE);

// An output file with hand-made streams; each stream has an encoder
// context of the given codec and may have a source input stream.
class Outputs {
public:
    // Releases what the settings and the helpers allocated. The OutputFile and InputFile objects
    // themselves belong to the unique_ptr members and go after this body has run.
    ~Outputs()
    {
        for (auto &of : files_) {
            for (int i = 0; i < of->nb_streams; i++) {
                OutputStream *ost = of->streams[i];
                if (ost->enc) {
                    // These two buffers are reached through the codec context, so they have to be
                    // freed before the context is.
                    nx_freep(&ost->enc->enc_ctx->stats_in);
                    nx_freep(&ost->enc->enc_ctx->rc_override);
                    nx_codec_context_free(&ost->enc->enc_ctx);
                    nx_free(ost->enc);
                }
                nx_freep(&ost->logfile_prefix);
                // A test that closes the log itself must set the pointer to null, or the file
                // would be closed twice here.
                if (ost->logfile)
                    fclose(ost->logfile);
                nx_free(ost);
            }
            nx_free(of->streams);
            nx_format_free_context(of->ctx);
        }
        for (auto &f : in_files_)
            nx_format_free_context(f->ctx);
        // The global points into ptrs_, which is about to be destroyed, so both globals are reset
        // to keep later tests from reading freed memory.
        output_files = nullptr;
        nb_output_files = 0;
    }

    OutputFile *add_file(const NXOutputFormat *fmt)
    {
        auto of = std::make_unique<OutputFile>();
        // Taken before the push, so the first file gets index 0.
        of->index = (int)files_.size();
        of->start_time = NX_NOPTS_VALUE;
        // The largest value stands for no limit on the recording time, just as NX_NOPTS_VALUE
        // stands for no start time.
        of->recording_time = INT64_MAX;
        nx_format_alloc_output_context(&of->ctx, fmt, nullptr, "out");
        files_.push_back(std::move(of));
        ptrs_.push_back(files_.back().get());
        // ptrs_ may move its storage when it grows, so the global is set again after each push.
        // The OutputFile addresses stay the same because each file has its own allocation.
        output_files = ptrs_.data();
        nb_output_files = (int)ptrs_.size();
        return files_.back().get();
    }

    OutputStream *add_stream(OutputFile *of, const KRCodec *codec, InputStream *ist = nullptr)
    {
        NXStream *st = nx_format_new_stream(of->ctx, nullptr);
        // Appending also raises nb_streams, so the new stream's index is the count minus one: the
        // first stream sees 1 and gets index 0.
        auto *ost = static_cast<OutputStream *>(
            array_append_new_element(sizeof(OutputStream), &of->streams, &of->nb_streams));
        ost->file = of;
        ost->type = codec->p.type;
        ost->index = of->nb_streams - 1;
        ost->st = st;
        ost->ist = ist;
        st->codecpar->codec_type = codec->p.type;
        ost->enc = static_cast<Encoder *>(nx_mallocz(sizeof(Encoder)));
        // Allocated for the fake codec but not opened. The settings under test write into this
        // context, and the tests read the results from it.
        ost->enc->enc_ctx = nx_codec_context_alloc(&codec->p);
        return ost;
    }

    // An input stream of its own file, which holds nb_streams streams.
    InputStream *add_input(NXCodecID codec_id, int nb_streams, int64_t ts_offset = 0)
    {
        auto f = std::make_unique<InputFile>();
        *f = InputFile{};
        f->ctx = nxformat_alloc_context();
        // Only the count is set and no other streams are created. That is enough for choosing the
        // frame-rate mode, which depends on whether the input holds a single stream.
        f->nb_streams = nb_streams;
        f->input_ts_offset = ts_offset;
        auto ist = std::make_unique<InputStream>();
        *ist = InputStream{};
        // The raw pointer is taken before f is moved into the vector. Moving a unique_ptr does not
        // move the object, so the pointer stays valid.
        ist->file = f.get();
        par_.push_back(std::make_unique<NXCodecParameters>());
        *par_.back() = NXCodecParameters{};
        par_.back()->codec_id = codec_id;
        ist->par = par_.back().get();
        in_files_.push_back(std::move(f));
        in_streams_.push_back(std::move(ist));
        return in_streams_.back().get();
    }

private:
    // Owns the files, while ptrs_ below lists the same files in the same order as the plain
    // pointer array that the global needs.
    std::vector<std::unique_ptr<OutputFile>> files_;
    std::vector<OutputFile *> ptrs_;
    std::vector<std::unique_ptr<InputFile>> in_files_;
    std::vector<std::unique_ptr<InputStream>> in_streams_;
    std::vector<std::unique_ptr<NXCodecParameters>> par_;
};

class StreamSettings : public ::testing::Test {
protected:
    // Applies the output options and runs the settings for ost.
    int settings(OutputStream *ost, std::vector<std::string> args)
    {
        // args is taken by value, so adding the file name that closes the option list does not
        // change the caller's vector.
        args.push_back("out");
        // Each call starts with a fresh command line, but the stream and its codec context keep
        // what earlier calls stored. Tests that reuse a stream have to allow for that.
        cl = std::make_unique<CommandLine>(args);
        int ret = cl->parse(GROUP_OUTFILE);
        if (ret < 0)
            return ret;
        // Reset so that a value seen after the call comes from this call and not from the one
        // before.
        keep_pix_fmt = 0;
        vsync = VSYNC_AUTO;
        return output_stream_type_settings(ost, &cl->o, &keep_pix_fmt, &vsync);
    }

    // Declared first, so it is built before the outputs and the command line and destroyed after
    // both.
    SettingsGuard guard;
    Outputs outs;
    std::unique_ptr<CommandLine> cl;
    int keep_pix_fmt = 0;
    int vsync = VSYNC_AUTO;
};

TEST_F(StreamSettings, PixelFormatKeepAndChoice)
{
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);
    NXCodecContext *ctx = ost->enc->enc_ctx;

    // A lone "+" asks to keep the format without naming one, so the flag is set and the context
    // still has no format.
    ASSERT_EQ(settings(ost, {"-pix_fmt", "+"}), 0);
    EXPECT_EQ(keep_pix_fmt, 1);
    EXPECT_EQ(ctx->pix_fmt, NX_PIX_FMT_NONE);

    ASSERT_EQ(settings(ost, {"-pix_fmt", "+yuv420p"}), 0);
    EXPECT_EQ(keep_pix_fmt, 1);
    EXPECT_EQ(ctx->pix_fmt, NX_PIX_FMT_YUV420P);

    {
        LogCapture log;
        // The step before left yuv420p here, which is also the result expected next. Clearing it
        // makes sure that the value is really chosen again.
        ctx->pix_fmt = NX_PIX_FMT_NONE;
        // The encoder does not offer yuv444p, so the request is replaced with a warning and the
        // call still succeeds. An unknown name, tried below, is an error instead.
        ASSERT_EQ(settings(ost, {"-pix_fmt", "yuv444p"}), 0);
        EXPECT_EQ(keep_pix_fmt, 0);
        EXPECT_EQ(ctx->pix_fmt, NX_PIX_FMT_YUV420P);
        EXPECT_TRUE(log.contains("Incompatible pixel format 'yuv444p' for codec 'fakevenc', "
                                 "auto-selecting format 'yuv420p'\n"));
    }

    LogCapture log;
    EXPECT_EQ(settings(ost, {"-pix_fmt", "nosuchfmt"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unknown pixel format requested: nosuchfmt.\n"));
}

TEST_F(StreamSettings, PixelFormatOtherByteOrder)
{
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &rgb_encoder);
    LogCapture log;
    // The log shows the plain name rgb48 being read as rgb48le. The encoder only has the other
    // byte order, so the format is mapped to that one, without the warning about incompatible
    // formats.
    ASSERT_EQ(settings(ost, {"-pix_fmt", "rgb48"}), 0);
    EXPECT_EQ(ost->enc->enc_ctx->pix_fmt, NX_PIX_FMT_RGB48BE);
    EXPECT_TRUE(log.contains("Mapping pixel format rgb48le->rgb48be\n"));
    EXPECT_FALSE(log.contains("Incompatible pixel format"));
}

TEST_F(StreamSettings, Matrices)
{
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);
    NXCodecContext *ctx = ost->enc->enc_ctx;
    std::ostringstream full, short_one;
    // The values 1 to 64 all differ, so checking the first and the last coefficient also shows
    // that the positions are right.
    for (int i = 0; i < 64; i++)
        full << (i ? "," : "") << i + 1;
    // Text after the 64th coefficient has to be ignored, even when it is not a number.
    full << ",99,trailing";
    // One coefficient short, to reach the syntax error.
    for (int i = 0; i < 63; i++)
        short_one << (i ? "," : "") << 7;

    ASSERT_EQ(settings(ost, {"-intra_matrix", full.str(), "-inter_matrix", full.str()}), 0);
    ASSERT_NE(ctx->intra_matrix, nullptr);
    EXPECT_EQ(ctx->intra_matrix[0], 1);
    EXPECT_EQ(ctx->intra_matrix[63], 64);
    ASSERT_NE(ctx->inter_matrix, nullptr);
    // No option was given for this matrix, so it must stay unset.
    EXPECT_EQ(ctx->chroma_intra_matrix, nullptr);

    LogCapture log;
    EXPECT_EQ(settings(ost, {"-chroma_intra_matrix", short_one.str()}), NXERROR(EINVAL));
    // The last coefficient present has index 62. No comma follows it, so reading stops there and
    // that index is the one reported.
    EXPECT_TRUE(log.contains("Syntax error in matrix \"" + short_one.str() + "\" at coeff 62\n"));
}

TEST_F(StreamSettings, RateControlOverrides)
{
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);
    NXCodecContext *ctx = ost->enc->enc_ctx;
    // Entries are separated by a slash and hold start, end and a quality value. A positive value
    // becomes q with factor 1, so 5 gives q 5. A negative one is a percentage: -50 gives q 0 and
    // factor 50 / 100 = 0.5.
    ASSERT_EQ(settings(ost, {"-rc_override", "0,100,5/101,200,-50"}), 0);
    ASSERT_EQ(ctx->rc_override_count, 2);
    // Mirrors the memory layout of the entries in the context. The cast below is not checked, so
    // the order and types here have to match what the settings code writes.
    struct Entry {
        int start, end, q;
        float factor;
    };
    const auto *e = static_cast<const Entry *>(ctx->rc_override);
    EXPECT_EQ(e[0].start, 0);
    EXPECT_EQ(e[0].end, 100);
    EXPECT_EQ(e[0].q, 5);
    EXPECT_FLOAT_EQ(e[0].factor, 1.0f);
    EXPECT_EQ(e[1].start, 101);
    EXPECT_EQ(e[1].q, 0);
    EXPECT_FLOAT_EQ(e[1].factor, 0.5f);

    // The bad values are an entry with two fields, one without numbers, a good entry followed by a
    // bad one, and an end frame too large for a 32-bit int.
    for (const char *bad : {"0,100", "a,b,c", "0,100,5/x", "0,99999999999,5"}) {
        SCOPED_TRACE(bad);
        LogCapture log;
        EXPECT_EQ(settings(ost, {"-rc_override", bad}), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("error parsing rc_override\n"));
    }
}

TEST_F(StreamSettings, TwoPassLogNumberedOverAllFiles)
{
    // mkdtemp replaces the trailing X characters in place, so this has to be a writable array and
    // not a literal.
    char dir[] = "/tmp/korvid_passXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/log";

    OutputFile *first = outs.add_file(&vfr_format);
    // Two streams in the first file move the stream of the second file to number 2 overall,
    // although its index within its own file is 0. The log name has to use the overall number.
    outs.add_stream(first, &video_encoder);
    outs.add_stream(first, &video_encoder);
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);

    ASSERT_EQ(settings(ost, {"-pass", "1", "-passlogfile", prefix}), 0);
    EXPECT_TRUE(ost->enc->enc_ctx->flags & NX_CODEC_FLAG_PASS1);
    ASSERT_NE(ost->logfile, nullptr);
    const std::string log_name = prefix + "-2.log";
    EXPECT_EQ(access(log_name.c_str(), F_OK), 0);
    // Stands in for the statistics an encoder would write during pass 1.
    fputs("pass one stats\n", ost->logfile);
    // Closing flushes the text to disk, where the next pass can read it. The pointer is cleared so
    // that the destructor does not close the file again.
    fclose(ost->logfile);
    ost->logfile = nullptr;

    // Pass 3 reads the old log and then starts it anew.
    ASSERT_EQ(settings(ost, {"-pass", "3", "-passlogfile", prefix}), 0);
    ASSERT_NE(ost->enc->enc_ctx->stats_in, nullptr);
    EXPECT_STREQ(ost->enc->enc_ctx->stats_in, "pass one stats\n");
    ASSERT_NE(ost->logfile, nullptr);
    fclose(ost->logfile);
    ost->logfile = nullptr;
    std::ifstream in(log_name);
    // The old text is now only in stats_in; opening the log for the new pass has already emptied
    // the file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");

    // With the log removed, pass 2 has nothing to read and must fail with EIO.
    unlink(log_name.c_str());
    LogCapture log;
    EXPECT_EQ(settings(ost, {"-pass", "2", "-passlogfile", prefix}), NXERROR(EIO));
    EXPECT_TRUE(log.contains("Error reading log file '" + log_name + "' for pass-2 encoding\n"));

    // Without -passlogfile the log goes to the working folder.
    char cwd[4096];
    // The working folder belongs to the whole process, so it is saved here and restored before the
    // results of the next step are checked.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // A third file: two streams before it, one after.
    OutputStream *third = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);
    // The result is kept and not asserted at once, because leaving the test here would skip both
    // the return to the old folder and the cleanup.
    const int ret = settings(third, {"-pass", "1"});
    // Three streams come before this one, two in the first file and one in the second, so its
    // number is 3.
    const bool created = access("korvid2pass-3.log", F_OK) == 0;
    // The stream still has this log open. On POSIX systems the name can be removed anyway, and the
    // destructor closes the file later.
    unlink("korvid2pass-3.log");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(created);
    // Works only on an empty folder, so both logs have to be removed before this point.
    rmdir(dir);
}

TEST_F(StreamSettings, FrameRateModes)
{
    struct Case {
        const char *name;
        const NXOutputFormat *fmt;
        std::vector<std::string> args;
        int input_streams; // 0: no input stream
        int expected;
    };
    // Rows without options show the mode picked from the container and the input; the others show
    // that an option overrides it. The "explicit mode" row uses the container and stream count
    // that would otherwise give VSYNC_VSCFR.
    const Case cases[] = {
        {"variable-rate container", &vfr_format, {}, 2, VSYNC_VFR},
        {"container without timestamps", &nots_format, {}, 2, VSYNC_PASSTHROUGH},
        {"avi", &avi_format, {}, 2, VSYNC_VFR},
        {"constant-rate container", &cfr_format, {}, 2, VSYNC_CFR},
        {"single-stream input", &cfr_format, {}, 1, VSYNC_VSCFR},
        {"fed by a graph", &cfr_format, {}, 0, VSYNC_CFR},
        {"-r asks for cfr", &vfr_format, {"-r", "25"}, 2, VSYNC_CFR},
        {"-fpsmax asks for cfr", &vfr_format, {"-fpsmax", "30"}, 2, VSYNC_CFR},
        {"explicit mode", &cfr_format, {"-fps_mode", "passthrough"}, 1, VSYNC_PASSTHROUGH},
        {"drop", &vfr_format, {"-fps_mode", "drop"}, 2, VSYNC_DROP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputStream *ist = c.input_streams ? outs.add_input(NX_CODEC_ID_RAWVIDEO, c.input_streams)
                                           : nullptr;
        // A new file and stream for each case keeps a frame rate set by one case from reaching the
        // next.
        OutputStream *ost = outs.add_stream(outs.add_file(c.fmt), &video_encoder, ist);
        ASSERT_EQ(settings(ost, c.args), 0);
        EXPECT_EQ(vsync, c.expected);
        // Dropping timestamps is a separate flag on the stream, expected for the drop mode alone.
        EXPECT_EQ(ost->ts_drop, c.expected == VSYNC_DROP);
    }

    // Same container and no input stream, as in the "fed by a graph" case that gave VSYNC_CFR.
    // Only copyts differs, so it is what turns the mode into VSYNC_VSCFR. It is set after the loop
    // because it would change the constant-rate cases.
    copyts = 1;
    OutputStream *ost = outs.add_stream(outs.add_file(&cfr_format), &video_encoder);
    ASSERT_EQ(settings(ost, {}), 0);
    EXPECT_EQ(vsync, VSYNC_VSCFR);
}

TEST_F(StreamSettings, VideoValueErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The first two rows are valid options that contradict each other; the others are single
    // values that cannot be parsed or make no sense, such as an aspect ratio of zero.
    const Case cases[] = {
        {{"-r", "25", "-fps_mode", "vfr"},
         "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is "
         "contradictory.\n"},
        {{"-r", "25", "-fpsmax", "30"}, "Only one of -fpsmax and -r can be set for a stream.\n"},
        {{"-r", "fast"}, "Invalid framerate value: fast\n"},
        {{"-fpsmax", "0x"}, "Invalid maximum framerate value: 0x\n"},
        {{"-aspect", "0:1"}, "Invalid aspect ratio: 0:1\n"},
        {{"-s", "huge"}, "Invalid frame size: huge.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);
        LogCapture log;
        // Only the sign is checked, since the message below is what tells the cases apart.
        EXPECT_LT(settings(ost, c.args), 0);
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST_F(StreamSettings, VideoValues)
{
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &video_encoder);
    LogCapture log;
    // -force_fps takes no value, so the -r after it is read as the next option.
    ASSERT_EQ(settings(ost, {"-s", "320x240", "-aspect", "16:9", "-top", "1", "-force_fps",
                             "-r", "30000/1001"}),
              0);
    EXPECT_EQ(ost->enc->enc_ctx->width, 320);
    EXPECT_EQ(ost->enc->enc_ctx->height, 240);
    EXPECT_EQ(ost->frame_aspect_ratio.num, 16);
    EXPECT_EQ(ost->frame_aspect_ratio.den, 9);
    EXPECT_EQ(ost->top_field_first, 1);
    EXPECT_EQ(ost->force_fps, 1);
    // The rate is kept as an exact fraction; a decimal such as 29.97 would not be equal to
    // 30000/1001.
    EXPECT_EQ(ost->frame_rate.num, 30000);
    EXPECT_EQ(ost->frame_rate.den, 1001);
    // The deprecated option still takes effect, as top_field_first shows above, and the warning
    // comes on top of that.
    EXPECT_TRUE(log.contains("-top is deprecated, use the setfield filter instead\n"));
}

TEST_F(StreamSettings, AudioValues)
{
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &audio_encoder);
    NXCodecContext *ctx = ost->enc->enc_ctx;
    ASSERT_EQ(settings(ost, {"-ac", "3", "-ar", "44100", "-sample_fmt", "s16", "-apad",
                             "pad_len=5"}),
              0);
    // -ac gives just a number of channels, so the layout has a count of 3 but no speaker
    // positions.
    EXPECT_EQ(ctx->ch_layout.order, NX_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(ctx->ch_layout.nb_channels, 3);
    EXPECT_EQ(ctx->sample_rate, 44100);
    EXPECT_EQ(ctx->sample_fmt, NX_SAMPLE_FMT_S16);
    ASSERT_NE(ost->apad, nullptr);
    EXPECT_STREQ(ost->apad, "pad_len=5");

    // Runs on the same context, so this also shows that a named layout replaces the earlier one:
    // the count goes from 3 to 2 and the order becomes native.
    ASSERT_EQ(settings(ost, {"-ch_layout", "stereo"}), 0);
    EXPECT_EQ(ctx->ch_layout.nb_channels, 2);
    EXPECT_EQ(ctx->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);

    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-ch_layout", "sideways"}, "Unknown channel layout: sideways\n"},
        {{"-sample_fmt", "s17"}, "Invalid sample format 's17'\n"},
    };
    // The stream is reused here, because these cases check only the error and the message and not
    // the values left in the context.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        EXPECT_EQ(settings(ost, c.args), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST_F(StreamSettings, SubtitleTextToBitmapFails)
{
    // SubRip is text while the encoder writes bitmaps. The settings compare the two kinds and
    // refuse the mix before anything is encoded.
    InputStream *text = outs.add_input(NX_CODEC_ID_SUBRIP, 1);
    OutputStream *ost = outs.add_stream(outs.add_file(&vfr_format), &bitmap_sub_encoder, text);
    {
        LogCapture log;
        EXPECT_EQ(settings(ost, {}), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Subtitle encoding currently only possible from text to text "
                                 "or bitmap to bitmap\n"));
    }
    // Same encoder with a bitmap input, which shows that the refusal above came from the input
    // kind. It also checks that -s sets the size for subtitles as it does for video.
    InputStream *bitmap = outs.add_input(NX_CODEC_ID_DVD_SUBTITLE, 1);
    ost = outs.add_stream(outs.add_file(&vfr_format), &bitmap_sub_encoder, bitmap);
    ASSERT_EQ(settings(ost, {"-s", "720x576"}), 0);
    EXPECT_EQ(ost->enc->enc_ctx->width, 720);
}

} // namespace
