// The built program decoding H.264 (and HEVC), filtering and encoding AV1, checked
// from outside: mediainfo reads the output's size and frame count, dav1d
// decodes it (from an IVF made by demuxing korvid's output with the
// library), and its luma PSNR is taken against the same filter graph run
// by the filter library on the same decoded pictures (picture_md5 -vf
// -raw). The library's geometry run is also checked byte for byte against
// GStreamer's crop, flip and box elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/error.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/yuv_files.h"

namespace {

const std::string kCavlc = "h264-cbp-cavlc.mp4";
const std::string kHigh10 = "h264-high10.mp4";
const std::string kMainAac = "h264-main-aac.mp4";
const std::string kMbaff = "h264-high-mbaff-tff.mp4";
const char kGeometry[] = "crop=160:120:10:20,hflip,pad=200:160:20:20";

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// The packets of the first video stream of a file through the library's
// demuxer, the stream's extradata (the AV1 sequence header) put before the
// first packet, which in MP4 samples may lack it.
bool demux_to_ivf(const std::string &path, const std::string &ivf, int *packets)
{
    NXFormatContext *fmt = nullptr;
    if (nx_format_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    std::unique_ptr<NXFormatContext, void (*)(NXFormatContext *)> guard(
        fmt, [](NXFormatContext *f) { nx_format_close_input(&f); });
    int stream = -1;
    for (unsigned i = 0; i < fmt->nb_streams && stream < 0; i++)
        if (fmt->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_VIDEO)
            stream = static_cast<int>(i);
    if (stream < 0)
        return false;
    const NXCodecParameters *par = fmt->streams[stream]->codecpar;
    std::vector<std::string> out;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream)
            out.emplace_back(reinterpret_cast<const char *>(pkt->data), pkt->size);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    if (out.empty())
        return false;
    // An av1C record carries its OBUs after a 4-byte header.
    if (par->extradata_size > 4 && (par->extradata[0] & 0x80))
        out[0].insert(0, reinterpret_cast<const char *>(par->extradata) + 4,
                      static_cast<size_t>(par->extradata_size - 4));
    *packets = static_cast<int>(out.size());
    return write_ivf(ivf, par->width, par->height, out);
}

// An 8-bit 4:2:0 picture of packed planes as a frame, and back.
NXFrame *frame_of(const YuvFrames &v, size_t i, int64_t pts)
{
    NXFrame *f = nx_frame_alloc();
    f->width = v.width;
    f->height = v.height;
    f->format = NX_PIX_FMT_YUV420P;
    f->pts = pts;
    if (nx_frame_get_buffer(f, 0) < 0) {
        nx_frame_free(&f);
        return nullptr;
    }
    const char *p = v.frames[i].data();
    for (int c = 0; c < 3; c++) {
        const int w = c ? v.width / 2 : v.width, h = c ? v.height / 2 : v.height;
        for (int y = 0; y < h; y++, p += w)
            std::memcpy(f->data[c] + static_cast<ptrdiff_t>(y) * f->linesize[c], p, w);
    }
    return f;
}

std::string packed_of(const NXFrame *f)
{
    std::string out;
    for (int c = 0; c < 3; c++) {
        const int w = c ? f->width / 2 : f->width, h = c ? f->height / 2 : f->height;
        for (int y = 0; y < h; y++)
            out.append(reinterpret_cast<const char *>(f->data[c]) + static_cast<ptrdiff_t>(y) * f->linesize[c], w);
    }
    return out;
}

// The second input scaled to 160x120 and drawn at 10,10 over the first,
// both at 30 pictures a second, by the filter library.
bool overlay_in_library(const YuvFrames &main, const YuvFrames &second, YuvFrames *out)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    std::unique_ptr<NXFilterGraph, void (*)(NXFilterGraph *)> guard(
        g, [](NXFilterGraph *p) { nx_filter_graph_free(&p); });
    auto make = [&](const char *filter, const char *name, const std::string &args) {
        NXFilterContext *f = nullptr;
        nx_filter_graph_create_filter(&f, nx_filter_find_by_name(filter), name, args.c_str(), nullptr, g);
        return f;
    };
    const std::string src = "video_size=" + std::to_string(main.width) + "x" +
                            std::to_string(main.height) + ":pix_fmt=yuv420p:time_base=1/30";
    NXFilterContext *m = make("buffer", "main", src), *o = make("buffer", "second", src);
    NXFilterContext *scale = make("scale", "scale", "160:120"), *ov = make("overlay", "ov", "10:10");
    NXFilterContext *sink = make("buffersink", "out", "");
    if (!m || !o || !scale || !ov || !sink || nx_filter_link(o, 0, scale, 0) < 0 ||
        nx_filter_link(m, 0, ov, 0) < 0 || nx_filter_link(scale, 0, ov, 1) < 0 ||
        nx_filter_link(ov, 0, sink, 0) < 0 || nx_filter_graph_config(g, nullptr) < 0)
        return false;
    out->width = main.width;
    out->height = main.height;
    out->depth = 8;
    NXFrame *got = nx_frame_alloc();
    const size_t n = std::max(main.frames.size(), second.frames.size());
    bool ok = true;
    for (size_t i = 0; i <= n && ok; i++) {
        for (auto [src_ctx, pics] : {std::pair{m, &main}, std::pair{o, &second}}) {
            if (i < pics->frames.size()) {
                NXFrame *f = frame_of(*pics, i, static_cast<int64_t>(i));
                ok = ok && f && nx_buffersrc_add_frame(src_ctx, f) >= 0;
                nx_frame_free(&f);
            } else if (i == pics->frames.size()) {
                ok = ok && nx_buffersrc_close(src_ctx, static_cast<int64_t>(i), 0) >= 0;
            }
        }
        int ret;
        while ((ret = nx_buffersink_get_frame(sink, got)) >= 0) {
            out->frames.push_back(packed_of(got));
            nx_frame_unref(got);
        }
        ok = ok && (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF);
    }
    nx_frame_free(&got);
    return ok;
}

class KorvidAv1 : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        if (!have_tool("dav1d") || !have_tool("mediainfo"))
            GTEST_SKIP() << "dav1d or mediainfo missing";
        std::string tmpl = ::testing::TempDir() + "korvid_av1_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // Runs korvid; its exit status, its messages in *log.
    int korvid(const std::string &args, std::string *log)
    {
        int status = 0;
        *log = run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -loglevel error -y " +
                               args + " </dev/null 2>&1",
                           &status);
        return status;
    }

    // "frames WxH bits" of a file's video track as mediainfo reads it.
    std::string info(const std::string &file)
    {
        int status = 0;
        std::string out = run_command(
            "mediainfo --Inform='Video;%FrameCount% %Width%x%Height% %BitDepth%' " + quoted(file),
            &status);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // The pictures of an input through a graph (none: as decoded), by the
    // library alone.
    bool library_run(const std::string &input, const std::string &graph, const std::string &raw)
    {
        int status = 0;
        const std::string log = run_command(
            std::string(PICTURE_MD5_EXE) + (graph.empty() ? "" : " -vf " + quoted(graph)) +
                " -raw " + quoted(raw) + " " + quoted(test_data_path(input)) + " 2>&1 >/dev/null",
            &status);
        EXPECT_EQ(status, 0) << log;
        return status == 0;
    }

    // dav1d's decode of an AV1 file korvid wrote.
    bool decode_av1(const std::string &file, YuvFrames *out)
    {
        const std::string ivf = file + ".ivf", y4m = file + ".y4m";
        int packets = 0;
        EXPECT_TRUE(demux_to_ivf(file, ivf, &packets));
        int status = 0;
        const std::string log =
            run_command("dav1d -q -i " + quoted(ivf) + " -o " + quoted(y4m) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << log;
        EXPECT_TRUE(read_y4m(y4m, out));
        EXPECT_EQ(static_cast<int>(out->frames.size()), packets);
        return status == 0 && !out->frames.empty();
    }
};

struct TranscodeCase {
    const char *name;
    std::string before;              // korvid's options before each input
    std::vector<std::string> inputs; // files of tests/data
    std::string options;             // filters and encoder
    std::string graph;               // the library run's graph on the first input
    std::string expected;            // mediainfo: frames WxH bits
    int depth;
    double min_psnr;
};

// Y-PSNRs measured here (SVT-AV1 1.4.1): crop/flip/pad 44.3, xstack 45.9,
// zscale 48.0, default settings 43.6 (8-bit) and 45.2 (10-bit); the bounds
// are 38 dB, or keep about 3 dB of margin below what was measured.
const TranscodeCase kCases[] = {
    {"CropFlipPad", "", {kCavlc},
     std::string("-vf '") + kGeometry + "' -c:v libsvtav1 -preset 8 -crf 30 -an", kGeometry,
     "30 200x160 8", 8, 38.0},
    {"Xstack2x2", "", {kCavlc, kCavlc, kCavlc, kCavlc},
     "-filter_complex xstack=inputs=4:grid=2x2 -c:v libsvtav1 -preset 8 -crf 30",
     "xstack=inputs=4:grid=2x2", "30 640x480 8", 8, 38.0},
    {"ZscaleLanczos", "", {kCavlc},
     "-vf zscale=640:360:filter=lanczos -c:v libsvtav1 -preset 8 -crf 30",
     "zscale=640:360:filter=lanczos", "30 640x360 8", 8, 38.0},
    {"ScalePad", "", {kCavlc},
     "-vf scale=640:360,pad=800:450:80:45 -c:v libsvtav1 -preset 8 -crf 30 -an",
     "scale=640:360,pad=800:450:80:45", "30 800x450 8", 8, 38.0},
    // -s and -pix_fmt reach the encoder through a scaler.
    {"SizeOption", "", {kCavlc}, "-s 640x360 -c:v libsvtav1 -preset 8 -crf 30 -an",
     "scale=640:360", "30 640x360 8", 8, 38.0},
    {"PixFmt10", "", {kCavlc}, "-pix_fmt yuv420p10le -c:v libsvtav1 -preset 8 -crf 30 -an",
     "format=yuv420p10le", "30 320x240 10", 10, 38.0},
    // Upscaling a 4:2:0 picture, and ten bits reduced to eight by the
    // dithered plane copy.
    {"Scale720", "", {kMainAac}, "-vf scale=1280:720 -c:v libsvtav1 -preset 8 -crf 30 -an",
     "scale=1280:720", "60 1280x720 8", 8, 38.0},
    {"High10ToEightBits", "", {kHigh10}, "-pix_fmt yuv420p -c:v libsvtav1 -preset 8 -crf 30",
     "format=yuv420p", "30 320x240 8", 8, 38.0},
    // Interlaced pictures scaled field by field.
    {"InterlacedFields", "", {kMbaff},
     "-vf scale=iw/2:ih:interl=1 -c:v libsvtav1 -preset 8 -crf 30 -an", "scale=iw/2:ih:interl=1",
     "30 160x240 8", 8, 38.0},
    // A vertical flip hands the encoder pictures stored bottom-up.
    {"Vflip", "", {kCavlc}, "-vf vflip -c:v libsvtav1 -preset 8 -crf 30 -an", "vflip",
     "30 320x240 8", 8, 38.0},
    {"Cavlc", "", {kCavlc}, "-map 0:v -c:v libsvtav1", "", "30 320x240 8", 8, 40.0},
    // The decoder on frame threads through the command line.
    {"CavlcFrameThreads", "-threads 4 -thread_type frame", {kCavlc}, "-map 0:v -c:v libsvtav1",
     "", "30 320x240 8", 8, 40.0},
    {"High10", "", {kHigh10}, "-map 0:v -c:v libsvtav1", "", "30 320x240 10", 10, 42.0},
    // -display_rotation before the input turns the pictures (a transpose).
    {"DisplayRotation90", "-display_rotation 90", {kCavlc}, "-c:v libsvtav1 -preset 8 -crf 30",
     "transpose=cclock", "30 240x320 8", 8, 38.0},
    // -ss and -t after the input keep half a second (a trim).
    {"SeekAndDuration", "", {kCavlc}, "-ss 0.5 -t 0.5 -c:v libsvtav1 -preset 8 -crf 30",
     "trim=start=0.5:duration=0.5", "15 320x240 8", 8, 38.0},
};

class KorvidAv1Transcode : public KorvidAv1,
                           public ::testing::WithParamInterface<TranscodeCase> {};

TEST_P(KorvidAv1Transcode, MatchesTheLibraryRun)
{
    const TranscodeCase &c = GetParam();
    std::string args;
    for (const std::string &in : c.inputs)
        args += c.before + " -i " + quoted(test_data_path(in)) + " ";
    const std::string out = dir + "out.mp4";
    std::string log;
    ASSERT_EQ(korvid(args + c.options + " " + quoted(out), &log), 0) << log;
    EXPECT_EQ(info(out), c.expected);

    YuvFrames decoded, library;
    ASSERT_TRUE(decode_av1(out, &decoded));
    ASSERT_TRUE(library_run(c.inputs[0], c.graph, dir + "lib.yuv"));
    ASSERT_TRUE(read_raw_420(dir + "lib.yuv", decoded.width, decoded.height, c.depth, &library));
    EXPECT_EQ(decoded.depth, c.depth);
    const double psnr = luma_psnr(decoded, library);
    std::printf("[ y-psnr   ] %s %.2f dB over %zu pictures\n", c.name, psnr,
                decoded.frames.size());
    EXPECT_GE(psnr, c.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Runs, KorvidAv1Transcode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TranscodeCase> &info) {
                             return std::string(info.param.name);
                         });

// A second input scaled into an overlay, which takes it as yuva420p from
// the scaler; the main input is the shorter, so its last picture stays
// under the second's remaining ones.
TEST_F(KorvidAv1, OverlayOfAScaledSecondInput)
{
    const std::string out = dir + "out.mp4";
    std::string log;
    ASSERT_EQ(korvid("-i " + quoted(test_data_path(kCavlc)) + " -i " + quoted(test_data_path(kMainAac)) +
                         " -filter_complex '[1:v]scale=160:120[o];[0:v][o]overlay=10:10'"
                         " -c:v libsvtav1 -preset 8 -crf 30 -an " + quoted(out),
                     &log),
              0)
        << log;
    EXPECT_EQ(info(out), "60 320x240 8");

    YuvFrames decoded, main, second, library;
    ASSERT_TRUE(decode_av1(out, &decoded));
    ASSERT_TRUE(library_run(kCavlc, "", dir + "main.yuv"));
    ASSERT_TRUE(library_run(kMainAac, "", dir + "second.yuv"));
    ASSERT_TRUE(read_raw_420(dir + "main.yuv", 320, 240, 8, &main));
    ASSERT_TRUE(read_raw_420(dir + "second.yuv", 320, 240, 8, &second));
    ASSERT_TRUE(overlay_in_library(main, second, &library));
    const double psnr = luma_psnr(decoded, library);
    std::printf("[ y-psnr   ] ScaledOverlay %.2f dB over %zu pictures\n", psnr, decoded.frames.size());
    EXPECT_GE(psnr, 38.0);
}

// The bottom-up pictures of a vertical flip encode exactly as the same
// pictures rewritten top-down by a scaler after the flip.
TEST_F(KorvidAv1, VflipEncodesAsTheScaledFlip)
{
    std::string log;
    const std::string in = quoted(test_data_path(kCavlc));
    ASSERT_EQ(korvid("-i " + in + " -vf vflip -c:v libsvtav1 -preset 8 -crf 30 -an " +
                         quoted(dir + "flip.mp4"),
                     &log),
              0)
        << log;
    ASSERT_EQ(korvid("-i " + in + " -vf vflip,scale=320:240 -c:v libsvtav1 -preset 8 -crf 30 -an " +
                         quoted(dir + "scaled.mp4"),
                     &log),
              0)
        << log;
    YuvFrames flip, scaled;
    ASSERT_TRUE(decode_av1(dir + "flip.mp4", &flip));
    ASSERT_TRUE(decode_av1(dir + "scaled.mp4", &scaled));
    ASSERT_EQ(flip.frames.size(), 30u);
    EXPECT_TRUE(flip.frames == scaled.frames);
}

// The library's geometry run equals GStreamer's videocrop, videoflip and
// videobox on the same decoded pictures.
TEST_F(KorvidAv1, GeometryLibraryRunEqualsGstreamer)
{
    int have = 0;
    run_command("gst-inspect-1.0 videobox >/dev/null 2>&1 && gst-inspect-1.0 videocrop "
                ">/dev/null 2>&1 && gst-inspect-1.0 rawvideoparse >/dev/null 2>&1",
                &have);
    if (have != 0)
        GTEST_SKIP() << "GStreamer with videobox, videocrop and rawvideoparse missing";
    ASSERT_TRUE(library_run(kCavlc, "", dir + "dec.yuv"));
    ASSERT_TRUE(library_run(kCavlc, kGeometry, dir + "lib.yuv"));
    int status = 0;
    const std::string log = run_command(
        "gst-launch-1.0 -q filesrc location=" + quoted(dir + "dec.yuv") +
            " ! rawvideoparse width=320 height=240 format=i420 framerate=30/1"
            " ! videocrop left=10 top=20 right=150 bottom=100 ! videoflip video-direction=horiz"
            " ! videobox left=-20 right=-20 top=-20 bottom=-20 ! video/x-raw,format=I420"
            " ! filesink location=" +
            quoted(dir + "gst.yuv") + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    YuvFrames gst, lib;
    ASSERT_TRUE(read_raw_420(dir + "gst.yuv", 200, 160, 8, &gst));
    ASSERT_TRUE(read_raw_420(dir + "lib.yuv", 200, 160, 8, &lib));
    ASSERT_EQ(lib.frames.size(), 30u);
    ASSERT_EQ(gst.frames.size(), lib.frames.size());
    for (size_t i = 0; i < lib.frames.size(); i++)
        EXPECT_TRUE(gst.frames[i] == lib.frames[i]) << "picture " << i;
}


// HEVC in Matroska to AV1 in WebM at the encoder's defaults: korvid exits
// 0, mkvmerge and mediainfo read the result, and dav1d's pictures are
// close to the HEVC decoder's (8 and 10 bits).
struct HevcCase {
    const char *file;
    const char *expected; // mediainfo: frames WxH bits
    int depth;
};

class KorvidHevcToAv1 : public KorvidAv1, public ::testing::WithParamInterface<HevcCase> {};

TEST_P(KorvidHevcToAv1, WebmReadsBackAndDecodes)
{
    const HevcCase &c = GetParam();
    if (!have_tool("mkvmerge"))
        GTEST_SKIP() << "mkvmerge missing";
    const std::string out = dir + "out.webm";
    std::string log;
    ASSERT_EQ(korvid("-i " + quoted(test_data_path(c.file)) + " -c:v libsvtav1 " + quoted(out),
                     &log),
              0)
        << log;
    int status = 0;
    const std::string json = run_command("mkvmerge -J " + quoted(out), &status);
    EXPECT_EQ(status, 0) << json;
    EXPECT_NE(json.find("\"codec\": \"AV1\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"pixel_dimensions\": \"320x240\""), std::string::npos) << json;
    EXPECT_EQ(info(out), c.expected);
    YuvFrames decoded, library;
    ASSERT_TRUE(decode_av1(out, &decoded));
    EXPECT_EQ(decoded.frames.size(), 20u);
    EXPECT_EQ(decoded.depth, c.depth);
    ASSERT_TRUE(library_run(c.file, "", dir + "lib.yuv"));
    ASSERT_TRUE(read_raw_420(dir + "lib.yuv", 320, 240, c.depth, &library));
    const double psnr = luma_psnr(decoded, library);
    std::printf("[ y-psnr   ] %s %.2f dB over %zu pictures\n", c.file, psnr,
                decoded.frames.size());
    EXPECT_GE(psnr, 41.0); // measured 44.8 (8-bit) and 45.3 (10-bit)
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KorvidHevcToAv1,
                         ::testing::Values(HevcCase{"hevc-main-320x240.mkv", "20 320x240 8", 8},
                                           HevcCase{"hevc-main10-320x240.mkv", "20 320x240 10",
                                                    10}),
                         [](const ::testing::TestParamInfo<HevcCase> &info) {
                             return info.param.depth == 8 ? std::string("Main")
                                                          : std::string("Main10");
                         });

} // namespace
