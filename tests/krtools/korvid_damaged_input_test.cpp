// The built program on small damaged inputs made from the test files
// (truncations, zeroed bytes, impossible sizes and lace counts, empty NAL
// units, an index at the end read through a pipe): per row the exit status,
// whether an output file is left, and the last line, which is the one
// scripts log and must name the cause.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes data(const char *name)
{
    return read_file(test_data_path(name));
}

Bytes cut(Bytes b, size_t at)
{
    b.resize(at);
    return b;
}

// The one-byte element size at `at` replaced by an eight-byte size of
// about 2^56.
Bytes huge_size(const Bytes &b, size_t at, size_t old_len)
{
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0});
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at + old_len), b.end());
    return out;
}

// Every video sample of an MP4 led by an empty length-prefixed NAL unit,
// as some muxers write them (remuxed by the library).
bool empty_nal_in_every_sample(const std::string &in, const std::string &out)
{
    NXFormatContext *ic = nullptr, *oc = nullptr;
    if (nx_format_open_input(&ic, in.c_str(), nullptr, nullptr) < 0)
        return false;
    bool ok = nxformat_find_stream_info(ic, nullptr) >= 0 &&
              nx_format_alloc_output_context(&oc, nullptr, "mp4", out.c_str()) >= 0;
    for (unsigned i = 0; ok && i < ic->nb_streams; i++) {
        NXStream *st = nx_format_new_stream(oc, nullptr);
        ok = st && nx_codec_params_copy(st->codecpar, ic->streams[i]->codecpar) >= 0;
        if (ok) {
            st->codecpar->codec_tag = 0;
            st->time_base = ic->streams[i]->time_base;
        }
    }
    ok = ok && nxio_open(&oc->pb, out.c_str(), NXIO_FLAG_WRITE) >= 0 &&
         nx_format_write_header(oc, nullptr) >= 0;
    NXPacket *pkt = nx_packet_create();
    while (ok && nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO) {
            Bytes b(4, 0);
            b.insert(b.end(), pkt->data, pkt->data + pkt->size);
            ok = nx_packet_grow(pkt, 4) >= 0;
            if (ok)
                memcpy(pkt->data, b.data(), b.size());
        }
        nx_packet_rescale_ts(pkt, st->time_base, oc->streams[pkt->stream_index]->time_base);
        ok = ok && nx_interleaved_write_frame(oc, pkt) >= 0;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    ok = ok && nx_write_trailer(oc) >= 0;
    if (oc) {
        nxio_closep(&oc->pb);
        nx_format_free_context(oc);
    }
    nx_format_close_input(&ic);
    return ok;
}

struct Row {
    const char *name;
    std::function<Bytes()> input; // the damaged file
    const char *ext;
    std::string args;  // korvid's options after the input; "-i" is added
    bool pipe;         // fed through standard input
    bool fails;        // non-zero exit expected
    bool output_left;  // an output file is expected after the run
    const char *last;  // text the last line must hold ("" none checked)
};

// Byte offsets of the test files (see tests/data): h264-mp3-chapters.mkv
// has SeekHead at 52, Info at 4151, the first CodecPrivate at 4304 (size
// byte at 4306), the first Cluster at 5857 (its Timestamp's size byte at
// 5865, first SimpleBlock at 5867 with a two-byte size, 4177 bytes);
// h264-main-aac.mp4 has mdat at 40 and moov at 83556 (the audio trak's
// stbl about 1500 bytes in); av1-opus.webm's first SimpleBlock (Opus,
// Xiph-laced) has its lace count at 5519.
const Row kRows[] = {
    {"MkvCutInEbmlHeader", [] { return cut(data("h264-mp3-chapters.mkv"), 20); }, "mkv",
     "-c copy", false, true, false, "Invalid data found when processing input"},
    {"MkvCutInSeekHead", [] { return cut(data("h264-mp3-chapters.mkv"), 100); }, "mkv",
     "-c copy", false, true, false, "is truncated"},
    {"MkvCutInInfo", [] { return cut(data("h264-mp3-chapters.mkv"), 4200); }, "mkv", "-c copy",
     false, true, false, "is truncated"},
    {"MkvCutInCodecPrivate", [] { return cut(data("h264-mp3-chapters.mkv"), 4320); }, "mkv",
     "-c copy", false, true, false, "is truncated"},
    {"MkvCutInClusterHeader", [] { return cut(data("h264-mp3-chapters.mkv"), 5860); }, "mkv",
     "-c copy", false, true, false, "is truncated"},
    {"WebmCutInTracks", [] { return cut(data("av1-opus.webm"), 4300); }, "webm", "-c copy",
     false, true, false, "is truncated"},
    {"Mp4CutInFtyp", [] { return cut(data("h264-main-aac.mp4"), 20); }, "mp4", "-c copy", false,
     true, false, "in.mp4 is truncated"},
    {"Mp4CutInMdatBeforeMoov", [] { return cut(data("h264-main-aac.mp4"), 3000); }, "mp4",
     "-c copy", false, true, false, "in.mp4 is truncated"},
    {"Mp4CutInMvhd", [] { return cut(data("h264-main-aac.mp4"), 83656); }, "mp4", "-c copy",
     false, true, false, "no stream matches"},
    {"Mp4CutInMvhdMapped", [] { return cut(data("h264-main-aac.mp4"), 83656); }, "mp4",
     "-map 0 -c copy", false, true, false, "no stream matches map '0'"},
    {"Mp4LastByteCut", [] {
         Bytes b = data("h264-main-aac.mp4");
         return cut(b, b.size() - 1);
     }, "mp4", "-c copy", false, false, true, ""},
    {"Mp4MoovAtTheEndThroughAPipe", [] { return data("h264-main-aac.mp4"); }, "mp4",
     "-c copy -f mp4", true, true, false, "must be read by seeking"},
    {"Av1WebmIntoATranscode", [] { return data("av1-opus.webm"); }, "webm",
     "-c:v libsvtav1 -an", false, true, false, "no decoder for av1"},
};

class DamagedInput : public ::testing::TestWithParam<Row> {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_damaged_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

std::string last_line(const std::string &log)
{
    size_t end = log.find_last_not_of("\r\n ");
    if (end == std::string::npos)
        return "";
    const size_t start = log.find_last_of("\r\n", end);
    return log.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

// Runs a row: exit status, whether the output exists, the last line.
void run_row(const Row &r, const std::string &dir, const std::string &input_path)
{
    const std::string out = dir + "out.mp4";
    const std::string in = r.pipe ? "pipe:0" : "'" + input_path + "'";
    int status = 0;
    const std::string log = run_command(
        "timeout 20 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y -i " + in + " " +
            r.args + " '" + out + "' " + (r.pipe ? "< '" + input_path + "'" : "</dev/null") +
            " 2>&1",
        &status);
    struct stat sb;
    const bool left = stat(out.c_str(), &sb) == 0;
    const std::string last = last_line(log);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("[ damaged  ] %-28s exit %3d  output %-3s  %s\n", r.name, code,
                left ? "yes" : "no", last.c_str());
    EXPECT_NE(code, 124) << "timed out\n" << log;
    EXPECT_EQ(code != 0, r.fails) << log;
    EXPECT_EQ(left, r.output_left) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;
}

TEST_P(DamagedInput, ExitOutputAndLastLine)
{
    const Row &r = GetParam();
    const std::string input = dir + "in." + r.ext;
    write_file(input, r.input());
    run_row(r, dir, input);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedInput, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// Every H.264 sample led by an empty NAL unit: the transcode decodes every
// picture, with one warning for the stream.
TEST_F(DamagedInput, EmptyNalUnitInEverySample)
{
    const std::string in = dir + "empty-nal.mp4";
    ASSERT_TRUE(empty_nal_in_every_sample(test_data_path("h264-cbp-cavlc.mp4"), in));
    int status = 0;
    const std::string log = run_command(std::string(KORVID_EXE) +
                                            " -nostdin -hide_banner -y -i '" + in +
                                            "' -c:v libsvtav1 -preset 12 -an '" + dir +
                                            "out.mp4' </dev/null 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << log;
    EXPECT_NE(log.find("frame=   30"), std::string::npos) << log;
    size_t warnings = 0;
    for (size_t at = log.find("Invalid NAL unit size (0 > "); at != std::string::npos;
         at = log.find("Invalid NAL unit size (0 > ", at + 1))
        warnings++;
    EXPECT_GE(warnings, 1u) << log;
    // Once per reader of the stream: the parser, the probing decoder and
    // the decoder (whatever its thread count).
    EXPECT_LE(warnings, 3u) << log;
    EXPECT_EQ(log.find("Error splitting the input into NAL units"), std::string::npos) << log;
}

// Rows whose exit status and left-over output follow the exit policy for
// input errors: an input error that leaves an output without packets exits
// non-zero and removes the output; one after packets were written exits
// non-zero and keeps the output. The last line names the input and the
// cause.
const Row kPolicyRows[] = {
    {"MkvCutInFirstBlock", [] { return cut(data("h264-mp3-chapters.mkv"), 7000); }, "mkv",
     "-c copy", false, true, false, "the file is truncated"},
    {"WebmLaceCount255", [] {
         Bytes b = data("av1-opus.webm");
         b[5519] = 255;
         return b;
     }, "webm", "-c copy", false, true, false, "Error reading input file #0"},
    {"MkvHugeCodecPrivateSize", [] { return huge_size(data("h264-mp3-chapters.mkv"), 4306, 1); },
     "mkv", "-c copy", false, true, false, "Conversion failed!"},
    // Damage the Matroska reader steps over: what follows is copied, and the
    // run ends with the damage's error.
    {"MkvFirstBlockZeroed", [] {
         Bytes b = data("h264-mp3-chapters.mkv");
         std::fill(b.begin() + 5870, b.begin() + 5870 + 4096, 0);
         return b;
     }, "mkv", "-c copy", false, true, true, "Error reading input file #0"},
    {"MkvHugeTimestampSize", [] { return huge_size(data("h264-mp3-chapters.mkv"), 5865, 1); },
     "mkv", "-c copy", false, true, true, "Error reading input file #0"},
    {"MkvHugeSimpleBlockSize", [] { return huge_size(data("h264-mp3-chapters.mkv"), 5868, 2); },
     "mkv", "-c copy", false, true, true, "Error reading input file #0"},
    {"MkvCutInsideAClusterAfterPackets", [] { return cut(data("h264-mp3-chapters.mkv"), 50000); },
     "mkv", "-c copy", false, true, true, "the file is truncated"},
};

class DamagedInputPolicy : public DamagedInput {};

TEST_P(DamagedInputPolicy, ExitOutputAndLastLine)
{
    const Row &r = GetParam();
    const std::string input = dir + "in." + r.ext;
    write_file(input, r.input());
    run_row(r, dir, input);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedInputPolicy, ::testing::ValuesIn(kPolicyRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
