// The built program on small damaged inputs made from the test files
// (truncations, zeroed bytes, impossible sizes and lace counts, empty NAL
// units, an index at the end read through a pipe): per row the exit status,
// whether an output file is left, and the last line, which is the one
// scripts log and must name the cause. Containers damaged in one field and
// inputs the build does not read are compared with the run on the intact
// input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/frame.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/utils.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxcodec/prores/prores_writer.h"
#include "tests/libnxformat/mov_stream_mux.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes data(const char *name)
{
    return read_file_bytes(test_data_path(name));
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

using DamagedInput = DamagedFixture<Row>;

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
    write_file_bytes(input, r.input());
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
    // A block whose laces do not fit costs that block only.
    {"WebmLaceCount255", [] {
         Bytes b = data("av1-opus.webm");
         b[5519] = 255;
         return b;
     }, "webm", "-c copy", false, true, true, "is damaged: track 2: the SimpleBlock at 0x158b is damaged"},
    {"MkvHugeCodecPrivateSize", [] { return huge_size(data("h264-mp3-chapters.mkv"), 4306, 1); },
     "mkv", "-c copy", false, true, false, "cannot be read: it has no CodecID"},
    // Damage the Matroska reader steps over: what follows is copied, and the
    // run ends with the damage's error.
    {"MkvFirstBlockZeroed", [] {
         Bytes b = data("h264-mp3-chapters.mkv");
         std::fill(b.begin() + 5870, b.begin() + 5870 + 4096, 0);
         return b;
     }, "mkv", "-c copy", false, true, true, "the SimpleBlock at 0x16ee has a damaged track number"},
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
    write_file_bytes(input, r.input());
    run_row(r, dir, input);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedInputPolicy, ::testing::ValuesIn(kPolicyRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// Containers damaged in one field (a box or element size, a table count, a
// sample size, a colour tag) and inputs this build does not read: per row
// the exit status, the output's packets against the same run on the intact
// input, and the last line.
std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// Packets of every stream of a file, -1 when it does not open.
int count_packets(const std::string &path)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int n = 0;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        n++;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return n;
}

// Packets of each stream of a file ("60 89"), "-" when it does not open.
std::string packets_per_stream(const std::string &path)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return "-";
    std::vector<int> n(ic->nb_streams);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        n[pkt->stream_index]++;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    std::string s;
    for (int v : n)
        s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

size_t occurrences(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

// An AAC-only MP4 (one chunk) remuxed from a test file by the program.
Bytes audio_only_mp4(const std::string &dir)
{
    int code = 0;
    const std::string out = dir + "audio.m4a";
    korvid("-i " + quoted(test_data_path("h264-main-aac.mp4")) + " -vn -c copy -f mp4 " +
               quoted(out),
           &code);
    return code ? Bytes() : read_file_bytes(out);
}

// h264-main-aac.mp4 remuxed by the program with the index first
// (faststart): ftyp, moov, then the media data.
Bytes faststart_mp4(const std::string &dir)
{
    int code = 0;
    const std::string out = dir + "faststart.mp4";
    korvid("-i " + quoted(test_data_path("h264-main-aac.mp4")) +
               " -c copy -movflags +faststart -f mp4 " + quoted(out),
           &code);
    return code ? Bytes() : read_file_bytes(out);
}

// Three 4:2:2 ProRes frames of 72x40 in a MOV, tagged BT.709.
Bytes prores_mov(const std::string &dir)
{
    std::vector<Bytes> packets;
    for (int f = 0; f < 3; f++) {
        ProresFrameHeader h;
        h.width = 72;
        h.height = 40;
        for (int i = 0; i < 64; i++)
            h.luma[i] = h.chroma[i] = (uint8_t)(4 + (i + f) % 5);
        ProresCoefPicture pic;
        pic.resize(5, 3, false, false);
        for (int p = 0; p < 3; p++)
            for (size_t b = 0; b < pic.plane[p].size() / 64; b++)
                pic.plane[p][b * 64] = (int16_t)((int)(b * 37 + p * 11 + f * 5) % 300 - 150);
        packets.push_back(prores_frame(h, {prores_code_picture(pic, 2, 5, 8, false)}));
    }
    StreamSpec spec{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_PRORES, NXMKTAG_LE('a', 'p', 'c', 'n'), 72, 40};
    spec.time_base = {1, 25};
    const std::string path = dir + "prores.mov";
    return mux_mov(path, spec, packets, 1) < 0 ? Bytes() : read_file_bytes(path);
}

// The frame header's transfer byte of every ProRes frame in a MOV set to
// a value no transfer has.
Bytes unknown_prores_transfer(Bytes b)
{
    const size_t mdat = mp4_box_at(b, "mdat");
    for (size_t at = mdat + 8; at + 24 <= mdat + get_be32(b, mdat);) {
        const uint32_t frame = get_be32(b, at);
        if (memcmp(&b[at + 4], "icpf", 4) || frame < 24)
            break;
        b[at + 8 + 15] = 0x7f;
        at += frame;
    }
    return b;
}

Bytes zero_box_size(Bytes b, const std::string &path, int trak = 0)
{
    set_be32(&b, mp4_box_at(b, path, trak), 0);
    return b;
}

// The entry count of a full box's table (after version, flags and, for
// stsz, the constant sample size) set to 0.
Bytes zero_table_count(Bytes b, const std::string &path, int trak = 0)
{
    const size_t at = mp4_box_at(b, path, trak);
    set_be32(&b, at + (path.ends_with("stsz") ? 16 : 12), 0);
    return b;
}

// One byte of the audio track's eleventh stsz entry changed so that the
// sample claims about ten megabytes.
Bytes oversized_sample(Bytes b, int trak)
{
    const size_t at = mp4_box_at(b, "moov/trak/mdia/minf/stbl/stsz", trak);
    b[at + 20 + 4 * 10 + 1] ^= 0x9b;
    return b;
}

// The first `n` chunk offsets of a track's stco set to `offset` (all of
// them when n is 0).
Bytes chunk_offsets(Bytes b, int trak, uint32_t n, uint32_t offset)
{
    const size_t at = mp4_box_at(b, "moov/trak/mdia/minf/stbl/stco", trak);
    const uint32_t count = get_be32(b, at + 12);
    for (uint32_t i = 0; i < (n ? std::min(n, count) : count); i++)
        set_be32(&b, at + 16 + 4 * i, offset);
    return b;
}

// h264-mp3-chapters.mkv and pcm-f32le.mka: their first Cluster's three-byte
// size field (after its four-byte id) set to 0.
Bytes zero_cluster_size(Bytes b, size_t cluster)
{
    b[cluster + 4] = 0x20;
    b[cluster + 5] = b[cluster + 6] = 0;
    return b;
}

// h264-mp3-chapters.mkv: the audio track's CodecID ("A_MPEG/L3", size byte
// at 4415) given size 0, its text left in place.
Bytes empty_codec_id(Bytes b)
{
    b[4415] = 0x80;
    return b;
}

// h264-mp3-chapters.mkv: the audio track made "A_AAC" with a CodecPrivate
// of size 0, in the place of its CodecID.
Bytes aac_without_codec_private(Bytes b)
{
    const uint8_t repl[] = {0x86, 'A', '_', 'A', 'A', 'C', 0, 0x63, 0xA2, 0x80};
    memcpy(&b[4415], repl, sizeof(repl));
    return b;
}

// Every 700th byte of the media data of h264-main-aac.mp4 inverted.
Bytes flipped_media(Bytes b)
{
    for (size_t at = 2000; at < 80000; at += 700)
        b[at] ^= 0xff;
    return b;
}

// hevc-main-320x240.mkv: the one-byte size of PixelWidth (its ID at
// 0x10ce, inside the Video element at 0x10cc) set to 0, the value's two
// bytes left in place.
Bytes pixel_width_size0(Bytes b)
{
    b[0x10cf] = 0x80;
    return b;
}

// hevc-main-320x240.mkv: the two-byte size of the CodecPrivate (ID at
// 0x10e3, the last field of the TrackEntry) set to 0, its 2363 bytes left
// in place.
Bytes hevc_codec_private_size0(Bytes b)
{
    b[0x10e5] = 0x40;
    b[0x10e6] = 0;
    return b;
}

// hevc-main-320x240.mkv: an empty CodecPrivate in a well-formed file, a
// Void element taking the place of its bytes.
Bytes hevc_codec_private_empty(Bytes b)
{
    const int gap = 0x493b - 2; // the Void's payload: the old data less 2 bytes of header
    const uint8_t repl[] = {0x80, 0xEC, (uint8_t)(0x40 | gap >> 8), (uint8_t)gap};
    memcpy(&b[0x10e5], repl, sizeof(repl));
    return b;
}

// h264-mp3-chapters.mkv: the first of its two Clusters (at 5857, three-byte
// size) given the unknown size.
Bytes unknown_cluster_size(Bytes b)
{
    b[5861] = 0x3f;
    b[5862] = b[5863] = 0xff;
    return b;
}

// Offset of the n-th top-level box of a type (0 the first), 0 when none.
size_t nth_top_box(const Bytes &b, const char *type, int n)
{
    for (size_t at = 0; at + 8 <= b.size();) {
        const uint32_t size = get_be32(b, at);
        if (!memcmp(&b[at + 4], type, 4) && !n--)
            return at;
        if (size < 8)
            break;
        at += size;
    }
    return 0;
}

// One entry of the audio track's stsz (h264-main-aac.mp4: sample 44, the
// first of its fifth chunk of eleven) set to a size no sample has.
Bytes stsz_entry(Bytes b, uint32_t size)
{
    set_be32(&b, mp4_box_at(b, "moov/trak/mdia/minf/stbl/stsz", 1) + 20 + 4 * 44, size);
    return b;
}

// One entry of the video track's stsz (h264-main-aac.mp4, eight samples a
// chunk: sample 19 in the middle of its third chunk, sample 23 its last)
// set to a size no sample has.
Bytes video_stsz_entry(Bytes b, int sample, uint32_t size)
{
    set_be32(&b, mp4_box_at(b, "moov/trak/mdia/minf/stbl/stsz", 0) + 20 + 4 * (size_t)sample, size);
    return b;
}

Bytes top_box_size(Bytes b, const char *type, int n, uint32_t size)
{
    set_be32(&b, nth_top_box(b, type, n), size);
    return b;
}

Bytes box_size(Bytes b, const std::string &path, int trak, uint32_t size)
{
    set_be32(&b, mp4_box_at(b, path, trak), size);
    return b;
}

// h264-aac-fragmented.mp4: 4 KB zeroed from `back` bytes before its third
// moof (which holds audio).
Bytes zeroed_over_moof(Bytes b, size_t back)
{
    const size_t at = nth_top_box(b, "moof", 2) - back;
    std::fill(b.begin() + (std::ptrdiff_t)at, b.begin() + (std::ptrdiff_t)at + 4096, 0);
    return b;
}

// One byte of the movie header's type changed (the file has edit lists).
Bytes mvhd_type(Bytes b, const char *type)
{
    const size_t at = mp4_box_at(b, "moov/mvhd");
    memcpy(&b[at + 4], type, 4);
    return b;
}

struct Case {
    const char *name;
    std::function<Bytes(const std::string &dir)> intact;
    std::function<Bytes(const Bytes &)> damage;
    const char *ext;
    std::string args; // after "-i <input>"; the output path is appended
    const char *out_ext;
    int exit;              // -1: any non-zero status
    double min_share;      // output packets over the intact run's; -1 none
    double max_share;
    const char *last;      // words the last line must hold
    const char *warn_once; // a warning the log holds exactly once ("" none)
    const char *in_args = ""; // before "-i"
    // Packets of each output stream, in order ("60 89"); "-" for no
    // output file; "" not checked.
    const char *tracks = "";
};

std::function<Bytes(const std::string &)> data_file(const char *name)
{
    return [name](const std::string &) { return read_file_bytes(test_data_path(name)); };
}

Bytes unchanged(const Bytes &b)
{
    return b;
}

const Case kCases[] = {
    // A box of one track damaged: that track is named, the other copied,
    // and the run fails.
    {"Mp4VideoTkhdSize0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return zero_box_size(b, "moov/trak/tkhd"); }, "mp4",
     "-c:v libsvtav1 -preset 12 -c:a aac", "mp4", -1, 0.3, 0.8,
     "track 1 (of unknown type) cannot be read: its 'tkhd' box has size 0", ""},
    {"M4aStszCount0", audio_only_mp4,
     [](const Bytes &b) { return zero_table_count(b, "moov/trak/mdia/minf/stbl/stsz"); }, "m4a",
     "-c:a aac", "mp4", -1, -1, -1, "track 1 (audio) cannot be read: 'stsz' (sample sizes)", ""},
    {"M4aSttsSize0", audio_only_mp4,
     [](const Bytes &b) { return zero_box_size(b, "moov/trak/mdia/minf/stbl/stts"); }, "m4a",
     "-c copy", "mp4", -1, -1, -1, "track 1 (audio) cannot be read: its 'stts' box has size 0",
     ""},
    // The lost track is one that -map leaves out: nothing this run wanted
    // is lost.
    {"Mp4LostVideoLeftOutByMap", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return zero_box_size(b, "moov/trak/mdia/minf/stbl/stsd"); }, "mp4",
     "-map 0:a -c copy", "mp4", 0, 1.0, 1.0, "", "Track 1 (video) cannot be read"},
    // The hidden tables contradict the ones read: the track is lost, not
    // the file.
    {"Mp4AudioStscSize0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return zero_box_size(b, "moov/trak/mdia/minf/stbl/stsc", 1); }, "mp4",
     "-c copy", "mp4", -1, 0.3, 0.5, "track 2 (audio) cannot be read: its 'stsc' box has size 0",
     "Track 2 (audio) cannot be read"},
    // Matroska resynchronises at the Cluster's contents: nothing is lost.
    {"MkvClusterSize0", data_file("h264-mp3-chapters.mkv"),
     [](const Bytes &b) { return zero_cluster_size(b, 5857); }, "mkv", "-c copy", "mp4", 0, 0.9,
     1.0, "", "has size 0 but its contents follow: read up to the next Cluster, nothing skipped"},
    {"MkaPcmClusterSize0", data_file("pcm-f32le.mka"),
     [](const Bytes &b) { return zero_cluster_size(b, 5384); }, "mka", "-c:a aac", "mp4", 0, 0.9,
     1.0, "", "has size 0 but its contents follow"},
    {"MkvAudioCodecIdSize0", data_file("h264-mp3-chapters.mkv"), empty_codec_id, "mkv",
     "-c copy", "mp4", -1, 0.3, 0.8, "track 2 (audio) cannot be read: its CodecID is empty",
     "Track 2 (audio) cannot be read"},
    // One oversized sample: skipped when the next sample lies inside the
    // file, else the loss is named.
    {"Mp4OversizedSample", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return oversized_sample(b, 1); }, "mp4", "-c copy", "mp4", 0, 0.99, 1.0,
     "", "claims 10158444 bytes, past the end of the file (86003 bytes): 1 sample skipped"},
    {"M4aOversizedSampleInItsChunk", audio_only_mp4,
     [](const Bytes &b) { return oversized_sample(b, 0); }, "m4a", "-c copy", "mp4", -1, 0.05,
     0.5, "stream 0, sample 10 claims 10158444 bytes, past the end of the file", ""},
    // One size field damaged: reading resynchronises at the next chunk,
    // track or fragment; what cannot be found again is named.
    {"Mp4StszEntryFfffffff", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return stsz_entry(b, 0xffffffff); }, "mp4", "-c copy", "mp4", -1, -1, -1,
     "stream 1, sample 44 claims 4294967295 bytes, past the end of the file: it and the 10 "
     "samples after it in its chunk are lost",
     "", "", "60 78"},
    {"Mp4StszEntry10000000", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return stsz_entry(b, 0x10000000); }, "mp4", "-c copy", "mp4", -1, -1, -1,
     "stream 1, sample 44 claims 268435456 bytes, past the end of the file: it and the 10 "
     "samples after it in its chunk are lost",
     "", "", "60 78"},
    {"Mp4VideoStszEntryMidChunk100000", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return video_stsz_entry(b, 19, 0x00100000); }, "mp4", "-c copy", "mp4",
     -1, -1, -1,
     "stream 0, sample 19 claims 1048576 bytes, past the end of the file: it and the 4 samples "
     "after it in its chunk are lost",
     "", "", "55 89"},
    {"Mp4VideoStszEntryMidChunkFfffffff", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return video_stsz_entry(b, 19, 0xffffffff); }, "mp4", "-c copy", "mp4",
     -1, -1, -1,
     "stream 0, sample 19 claims 4294967295 bytes, past the end of the file: it and the 4 "
     "samples after it in its chunk are lost",
     "", "", "55 89"},
    {"Mp4VideoStszEntryLastOfChunk100000", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return video_stsz_entry(b, 23, 0x00100000); }, "mp4", "-c copy", "mp4",
     0, -1, -1, "", "claims 1048576 bytes, past the end of the file (86003 bytes): 1 sample skipped",
     "", "59 89"},
    // Chunk offsets into the boxes read as the file's header: those
    // chunks' samples are lost and named, every other sample is read.
    // Video chunk 1 holds 8 samples of 60, audio chunk 1 11 of 89; the
    // copy starts the video at the next key frame (sample 30). A track
    // left without samples is not written.
    {"Mp4VideoChunkOffsetsAll0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return chunk_offsets(b, 0, 0, 0); }, "mp4", "-c copy", "mp4", -1, -1,
     -1,
     "stream 0: the offsets of 8 chunks lie inside the file's header boxes, the first (chunk 1, "
     "0x0) inside the 'ftyp' box: their 60 samples are not media data and are lost",
     "", "", "89"},
    {"Mp4VideoFirstChunkOffset0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return chunk_offsets(b, 0, 1, 0); }, "mp4", "-c copy", "mp4", -1, -1,
     -1,
     "stream 0: the offset of chunk 1 (0x0) lies inside the 'ftyp' box: its 8 samples are not "
     "media data and are lost",
     "", "", "30 89"},
    {"Mp4AudioChunkOffsetsAll0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return chunk_offsets(b, 1, 0, 0); }, "mp4", "-c copy", "mp4", -1, -1,
     -1, "stream 1: the offsets of 9 chunks lie inside the file's header boxes", "", "", "60"},
    {"Mp4AudioFirstChunkOffset0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return chunk_offsets(b, 1, 1, 0); }, "mp4", "-c copy", "mp4", -1, -1,
     -1, "stream 1: the offset of chunk 1 (0x0) lies inside the 'ftyp' box: its 11 samples", "",
     "", "60 78"},
    // The index first: the video's first chunk (3 samples) points into
    // the moov box, past the video track (into the audio track's boxes).
    {"Mp4FaststartVideoChunkInMoov", faststart_mp4,
     [](const Bytes &b) {
         return chunk_offsets(b, 0, 1, static_cast<uint32_t>(mp4_box_at(b, "moov/trak", 1) + 16));
     },
     "mp4", "-c copy", "mp4", -1, -1, -1, "inside the 'moov' box: its 3 samples are not media data",
     "", "", "30 89"},
    {"Mp4FirstTrakSize0", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return box_size(b, "moov/trak", 0, 0); }, "mp4", "-c copy", "mp4", 0, -1,
     -1, "", "has a damaged size that covers the 'trak' box", "", "60 89"},
    {"Mp4FirstTrakSizeFfffffff", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return box_size(b, "moov/trak", 0, 0xffffffff); }, "mp4", "-c copy",
     "mp4", 0, -1, -1, "", "has a damaged size that covers the 'trak' box", "", "60 89"},
    {"Fmp4ThirdMdatSize0", data_file("h264-aac-fragmented.mp4"),
     [](const Bytes &b) { return top_box_size(b, "mdat", 2, 0); }, "mp4", "-c copy", "mp4", 0, -1,
     -1, "", "has size 0: it is read up to the next fragment ('moof')", "", "60 89"},
    {"Fmp4ThirdMdatSizeFfffffff", data_file("h264-aac-fragmented.mp4"),
     [](const Bytes &b) { return top_box_size(b, "mdat", 2, 0xffffffff); }, "mp4", "-c copy",
     "mp4", 0, -1, -1, "", "has a size past the end of the file: it is read up to the next", "",
     "60 89"},
    {"Fmp4ZeroedOverThirdMoof", data_file("h264-aac-fragmented.mp4"),
     [](const Bytes &b) { return zeroed_over_moof(b, 2000); }, "mp4", "-c copy", "mp4", -1, -1, -1,
     "(type '[0][0][0][0]') has size 0, and the fragment it held is lost up to the next one",
     "", "", "60 68"},
    {"Mp4MvhdTypeDamaged", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return mvhd_type(b, "\x08vhd"); }, "mp4", "-c copy", "mp4", 0, -1, -1,
     "", "it is read as one, its type damaged", "", "60 89"},
    {"Mp4MvhdMissing", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return mvhd_type(b, "xxxx"); }, "mp4", "-c copy", "mp4", 0, -1, -1, "",
     "stream 1: the movie header ('mvhd') is missing; the track's edit is applied from its media "
     "time",
     "", "60 89"},
    {"Fmp4CutOneByteIntoFirstMdat", data_file("h264-aac-fragmented.mp4"),
     [](const Bytes &b) { return cut(b, nth_top_box(b, "mdat", 0) + 1); }, "mp4", "-c copy", "mp4",
     -1, -1, -1,
     "in.mp4) is damaged: the file is truncated: stream 1, sample 0 starts at 0x6cc, past its end",
     "", "", "-"},
    {"Fmp4CutThreeBytesIntoFirstMoof", data_file("h264-aac-fragmented.mp4"),
     [](const Bytes &b) { return cut(b, nth_top_box(b, "moof", 0) + 3); }, "mp4", "-c copy", "mp4",
     -1, -1, -1, "in.mp4) is damaged: the file is truncated: it ends inside the box at 0x574", "",
     "", "-"},
    // Found by fuzzing: a fragment read while its own track's 'trak' (no
    // media header, an empty 'stts') is still being read. Its samples are
    // named lost; the track has no other.
    {"Mp4FragmentInsideItsTrak", data_file("mov-stts-count-without-table.mp4"), unchanged, "mp4",
     "-c copy", "mov", -1, -1, -1,
     "stream 0: the fragment ('moof') at 0x1e4 lies inside the 'trak' of its track 1: its "
     "samples are lost",
     ""},
    // A track whose hdlr hides the rest of its header: the other track is
    // copied and the damaged box named.
    {"Fmp4VideoHdlrSize0", data_file("h264-aac-fragmented.mp4"),
     [](const Bytes &b) { return box_size(b, "moov/trak/mdia/hdlr", 0, 0); }, "mp4", "-c copy",
     "mp4", -1, -1, -1, "track 1 (video) cannot be read: its 'hdlr' box has size 0", "", "",
     "89"},
    // One unknown colour tag is no reason to stop the scaler.
    {"ProresUnknownTransfer", prores_mov, unknown_prores_transfer, "mov", "-c:v mjpeg", "mov", 0,
     1.0, 1.0, "", "", "-threads 1"},
    // Last lines that name the cause.
    {"NullFormat", data_file("h264-main-aac.mp4"), unchanged, "mp4", "-f null", "", -1, -1, -1,
     "this build does not write the format 'null' (-f)", ""},
    {"Mp3Input", data_file("mp3-cbr128-jstereo-44k.mp3"), unchanged, "mp3", "-c copy", "mp4", -1,
     -1, -1, "reads only MP4/MOV and Matroska/WebM); it looks like an MPEG audio (MP2/MP3) file",
     ""},
    {"AdtsInput", data_file("aac-lc-stereo-44k.aac"), unchanged, "aac", "-c copy", "mp4", -1, -1,
     -1, "it looks like an AAC file (ADTS)", ""},
    {"WavInput", data_file("aac-lc-stereo-44k.ref.wav"), unchanged, "wav", "-c copy", "mp4", -1,
     -1, -1, "it looks like a WAV file", ""},
    {"HevcInput", data_file("hevc-main-320x240.hevc"), unchanged, "hevc", "-c copy", "mp4", -1,
     -1, -1, "it looks like a raw HEVC stream", ""},
    {"Mp4CutInMdat", data_file("h264-main-aac.mp4"),
     [](const Bytes &b) { return Bytes(b.begin(), b.begin() + 60000); }, "mp4", "-c copy", "mp4",
     -1, -1, -1, "in.mp4 is truncated", ""},
    {"DecodeErrorRate", data_file("h264-main-aac.mp4"), flipped_media, "mp4",
     "-max_error_rate 0.01 -c:v libsvtav1 -preset 12 -an", "mp4", 69, 0.5, 1.0,
     "input stream #0:0 could not decode", ""},
    {"MkvAacCodecPrivateSize0", data_file("h264-mp3-chapters.mkv"), aac_without_codec_private,
     "mkv", "-c copy", "mp4", -1, -1, -1,
     "in.mkv) is damaged: track 2 (audio, aac) cannot be read: its CodecPrivate (the AAC "
     "configuration) is empty",
     ""},
    {"M4aMvhdSize0", audio_only_mp4, [](const Bytes &b) { return zero_box_size(b, "moov/mvhd"); },
     "m4a", "-c copy", "mp4", -1, -1, -1,
     "in.m4a) is damaged: no track can be read: its 'mvhd' box has size 0", ""},
    {"MkvZerosAfterSegment", data_file("h264-mp3-chapters.mkv"),
     [](const Bytes &b) {
         Bytes out = b;
         out.resize(b.size() + 4096);
         return out;
     },
     "mkv", "-c copy", "mp4", 0, 1.0, 1.0, "", "4096 bytes after the end of the Segment ignored"},
    // Matroska, second round. A damaged Video element costs only its own
    // later fields: the CodecPrivate after it is read, the stream gives the
    // picture size, every block is copied and the run names the element.
    {"MkvPixelWidthSize0", data_file("hevc-main-320x240.mkv"), pixel_width_size0, "mkv",
     "-c copy", "mov", -1, 1.0, 1.0,
     "in.mkv) is damaged: track 1 (video, hevc): its Video element is damaged at 0x10ce, the "
     "settings after it are lost (the picture size is read from the stream)",
     "Video element of a TrackEntry at 0x10cc is damaged"},
    // Length-prefixed HEVC without its configuration cannot be split: the
    // CodecPrivate is named, not the output.
    {"MkvHevcCodecPrivateSize0", data_file("hevc-main-320x240.mkv"), hevc_codec_private_size0,
     "mkv", "-c copy", "mov", -1, -1, -1,
     "in.mkv) is damaged: track 1 (video, hevc) cannot be read: its CodecPrivate (the HEVC "
     "configuration) is empty (its TrackEntry is damaged)",
     "Track 1 (video) cannot be read"},
    {"MkvHevcCodecPrivateEmpty", data_file("hevc-main-320x240.mkv"), hevc_codec_private_empty,
     "mkv", "-c copy", "mov", -1, -1, -1,
     "in.mkv) is damaged: track 1 (video, hevc) cannot be read: its CodecPrivate (the HEVC "
     "configuration) is empty",
     "Track 1 (video) cannot be read"},
    // A Cluster of unknown size ends at the next top-level element: both
    // Clusters' blocks are copied (as a live stream's are, the size being
    // one its muxer may write: korvid_mkv_late_info_test shows such files
    // read without a line).
    {"MkvFirstClusterUnknownSize", data_file("h264-mp3-chapters.mkv"), unknown_cluster_size, "mkv",
     "-c copy", "mov", 0, 1.0, 1.0, "", ""},
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

using DamagedContainer = DamagedFixture<Case>;

TEST_P(DamagedContainer, ExitPacketsAndLastLine)
{
    const Case &c = GetParam();
    const Bytes intact = c.intact(dir);
    ASSERT_FALSE(intact.empty());
    const std::string in = dir + "in." + c.ext, good = dir + "intact." + c.ext;
    write_file_bytes(in, c.damage(intact));
    write_file_bytes(good, intact);
    const std::string out = c.out_ext[0] ? dir + "out." + c.out_ext : "-";
    const std::string good_out = c.out_ext[0] ? dir + "intact-out." + c.out_ext : "-";

    int code = 0;
    const std::string log =
        korvid(std::string(c.in_args) + " -i " + quoted(in) + " " + c.args + " " + quoted(out),
               &code);
    const std::string last = last_line(log);
    std::printf("[ damaged  ] %-30s exit %3d  %s\n", c.name, code, last.c_str());
    EXPECT_NE(code, 124) << "timed out\n" << log;
    if (c.exit < 0) {
        EXPECT_NE(code, 0) << log;
    } else {
        EXPECT_EQ(code, c.exit) << log;
    }
    EXPECT_NE(last.find(c.last), std::string::npos) << log;
    // Damaged input is never put down to the user's options.
    EXPECT_EQ(log.find("check -ss / -t / -frames"), std::string::npos) << log;
    EXPECT_EQ(log.find("Consider increasing the value for the 'analyzeduration'"),
              std::string::npos)
        << log;
    if (c.warn_once[0]) {
        EXPECT_EQ(occurrences(log, c.warn_once), 1u) << log;
    }

    if (c.tracks[0]) {
        const std::string tracks = packets_per_stream(out);
        std::printf("[ damaged  ] %-30s packets per track: %s\n", c.name, tracks.c_str());
        EXPECT_EQ(tracks, c.tracks) << log;
    }
    if (c.min_share >= 0) {
        int good_code = 0;
        const std::string good_log =
            korvid(std::string(c.in_args) + " -i " + quoted(good) + " " + c.args + " " +
                       quoted(good_out),
                   &good_code);
        ASSERT_EQ(good_code, 0) << good_log;
        const int packets = count_packets(out), whole = count_packets(good_out);
        ASSERT_GT(whole, 0);
        const double share = packets < 0 ? 0 : (double)packets / whole;
        std::printf("[ damaged  ] %-30s %d of %d packets\n", c.name, packets, whole);
        EXPECT_GE(share, c.min_share) << packets << " of " << whole << "\n" << log;
        EXPECT_LE(share, c.max_share) << packets << " of " << whole << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedContainer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// The decoder reads the unknown transfer tag as unspecified and keeps the
// known primaries and matrix; every frame decodes.
TEST_F(DamagedContainer, ProresUnknownTransferReadsAsUnspecified)
{
    const std::string path = dir + "bad.mov";
    const Bytes intact = prores_mov(dir);
    ASSERT_FALSE(intact.empty());
    write_file_bytes(path, unknown_prores_transfer(intact));
    NXFormatContext *ic = nullptr;
    ASSERT_EQ(nx_format_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
    const NXCodec *codec = nx_codec_find_decoder(NX_CODEC_ID_PRORES);
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ASSERT_GE(nx_codec_params_to_context(ctx, ic->streams[0]->codecpar), 0);
    ASSERT_EQ(nxcodec_open2(ctx, codec, nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int frames = 0;
    while (nx_read_frame(ic, pkt) >= 0) {
        ASSERT_EQ(nx_codec_send_packet(ctx, pkt), 0);
        nx_packet_clear(pkt);
        while (nx_codec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->color_trc, NXCOL_TRC_UNSPECIFIED);
            EXPECT_EQ(frame->color_primaries, NXCOL_PRI_BT709);
            EXPECT_EQ(frame->colorspace, NXCOL_SPC_BT709);
            frames++;
            nx_frame_unref(frame);
        }
    }
    EXPECT_EQ(frames, 3);
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    nx_format_close_input(&ic);
}

// Packets per stream of a file, empty when it does not open.
std::vector<int> packet_counts(const std::string &path)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return {};
    std::vector<int> n(ic->nb_streams, 0);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        n[pkt->stream_index]++;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return n;
}

// The Matroska rows that keep every block, track by track: the copy of the
// damaged file holds as many packets per stream as that of the intact one.
TEST_F(DamagedContainer, MatroskaRowsKeepEveryPacketOfEveryTrack)
{
    for (const char *name : {"MkvPixelWidthSize0", "MkvFirstClusterUnknownSize"}) {
        SCOPED_TRACE(name);
        const Case *c = std::find_if(std::begin(kCases), std::end(kCases),
                                     [&](const Case &k) { return !strcmp(k.name, name); });
        ASSERT_NE(c, std::end(kCases));
        const Bytes intact = c->intact(dir);
        const std::string in = dir + "in." + c->ext, good = dir + "intact." + c->ext;
        write_file_bytes(in, c->damage(intact));
        write_file_bytes(good, intact);
        int code = 0;
        korvid("-i " + quoted(in) + " " + c->args + " " + quoted(dir + "out." + c->out_ext), &code);
        korvid("-i " + quoted(good) + " " + c->args + " " + quoted(dir + "good." + c->out_ext),
               &code);
        ASSERT_EQ(code, 0);
        const std::vector<int> damaged = packet_counts(dir + "out." + c->out_ext);
        const std::vector<int> whole = packet_counts(dir + "good." + c->out_ext);
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(damaged, whole);
    }
}

struct TimedPacket {
    std::string bytes;
    int64_t pts, dts; // microseconds
};

// The video packets of a file with their times, empty when it does not open.
std::vector<TimedPacket> video_packets(const std::string &path)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return {};
    std::vector<TimedPacket> out;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO)
            out.push_back({std::string(reinterpret_cast<const char *>(pkt->data), pkt->size),
                           nx_rescale_q(pkt->pts, st->time_base, {1, 1000000}),
                           nx_rescale_q(pkt->dts, st->time_base, {1, 1000000})});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// The first video stream's bit rate as the demuxer gives it.
int64_t video_bit_rate(const std::string &path)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int64_t rate = -1;
    for (unsigned i = 0; i < ic->nb_streams && rate < 0; i++)
        if (ic->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_VIDEO)
            rate = ic->streams[i]->codecpar->bit_rate;
    nx_format_close_input(&ic);
    return rate;
}

// The kb/s the log lists for the input's first stream.
int64_t listed_kbps(const std::string &log)
{
    const size_t line = log.find("Stream #0:0[");
    const size_t kbps = log.find(" kb/s", line);
    if (line == std::string::npos || kbps == std::string::npos || log.find('\n', line) < kbps)
        return -1;
    const size_t start = log.rfind(' ', kbps - 1) + 1;
    return std::strtoll(log.c_str() + start, nullptr, 10);
}

// The video stsz rows: every video sample written has the times of the
// source sample with the same bytes, and the bit rate listed for the input
// and the maximum and average that the copy's btrt box holds stay within
// twice the track's mean.
TEST_F(DamagedContainer, VideoStszRowsKeepTimesAndTheBitRate)
{
    const std::string good = test_data_path("h264-main-aac.mp4");
    const std::vector<TimedPacket> source = video_packets(good);
    ASSERT_EQ(source.size(), 60u);
    const int64_t mean = video_bit_rate(good);
    ASSERT_GT(mean, 0);
    for (const char *name : {"Mp4VideoStszEntryMidChunk100000", "Mp4VideoStszEntryMidChunkFfffffff",
                             "Mp4VideoStszEntryLastOfChunk100000"}) {
        SCOPED_TRACE(name);
        const Case *c = std::find_if(std::begin(kCases), std::end(kCases),
                                     [&](const Case &k) { return !strcmp(k.name, name); });
        ASSERT_NE(c, std::end(kCases));
        const std::string in = dir + "in.mp4", out = dir + "out.mp4";
        write_file_bytes(in, c->damage(read_file_bytes(good)));
        int code = 0;
        const std::string log = korvid("-i " + quoted(in) + " -c copy " + quoted(out), &code);

        const std::vector<TimedPacket> written = video_packets(out);
        ASSERT_GE(written.size(), 55u) << log;
        for (size_t i = 0; i < written.size(); i++) {
            const auto from = std::find_if(source.begin(), source.end(), [&](const TimedPacket &p) {
                return p.bytes == written[i].bytes;
            });
            ASSERT_NE(from, source.end()) << i;
            EXPECT_EQ(written[i].pts, from->pts) << i;
            EXPECT_EQ(written[i].dts, from->dts) << i;
        }

        const int64_t kbps = listed_kbps(log);
        EXPECT_GT(kbps, 0) << log;
        EXPECT_LE(kbps * 1000, 2 * mean) << log;
        const Bytes b = read_file_bytes(out);
        const size_t stsd = mp4_box_at(b, "moov/trak/mdia/minf/stbl/stsd", 0);
        ASSERT_GT(stsd, 0u);
        const auto end = b.begin() + (std::ptrdiff_t)(stsd + get_be32(b, stsd));
        const char tag[] = "btrt";
        const auto btrt = std::search(b.begin() + (std::ptrdiff_t)stsd, end, tag, tag + 4);
        ASSERT_NE(btrt, end);
        const size_t at = (size_t)(btrt - b.begin()) - 4;
        const uint32_t max_rate = get_be32(b, at + 12), avg_rate = get_be32(b, at + 16);
        std::printf("[ damaged  ] %-36s listed %lld kb/s, btrt max %u avg %u, mean %lld\n", name,
                    (long long)kbps, max_rate, avg_rate, (long long)mean);
        EXPECT_LE(max_rate, 2 * mean);
        EXPECT_LE(avg_rate, 2 * mean);
        EXPECT_GE(2 * (int64_t)avg_rate, mean);
    }
}

} // namespace
