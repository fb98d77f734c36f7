// Pictures and files people add to their media afterwards, made at test
// time: a cover AtomicParsley puts on an M4A of GStreamer's mp4mux (AAC
// and MP3), a JPEG or PNG mkvmerge attaches, one mkvpropedit adds to a
// GStreamer Matroska file, and attachments that are no picture (a text, a
// font). Each picture row is copied by default and with -map 0 to MP4
// and to MOV, read from disk, a pipe and a FIFO:
//   - exit 0 and no line at all (this build decodes neither JPEG nor PNG:
//     the probe takes the size from the picture's header);
//   - every packet of the input in the output, and the cover's bytes
//     unchanged, as korvid, mediainfo and (MP4) AtomicParsley read them;
//   - the output lists the attached picture with the picture's size;
//   - through a pipe or a FIFO, the packets of the disk read.
// A picture is known by its bytes, whatever MIME type it is attached under.
// An attachment that is no picture raises no line in a copy that leaves it
// out; mapped into MP4 or MOV, which cannot hold it, the run ends naming
// the stream and -map -0:t, and with that it succeeds. A cover whose
// header is damaged is copied as its bytes; one copied to WebM, which
// cannot hold it, is refused by name with the option that leaves it out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/scoped.h"
#include "libnxutil/crc.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/korvid_read_via.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- What a file holds, read back with the library -------------------------

struct Picture {
    Bytes bytes;
    int width = 0, height = 0;
};

struct Contents {
    bool opened = false;
    std::vector<Picture> pictures;
    // Per stream that is no picture, in stream order: the size and
    // checksum of each packet.
    std::vector<std::vector<std::pair<int, uint32_t>>> media;
};

Contents contents_of(const std::string &path)
{
    Contents c;
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return c;
    NxInputContextPtr ic(raw);
    if (nxformat_find_stream_info(ic.get(), nullptr) < 0)
        return c;
    c.opened = true;
    std::vector<int> slot(ic->nb_streams, -1);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const NXStream *st = ic->streams[i];
        if (st->disposition & NX_DISPOSITION_ATTACHED_PIC) {
            const NXPacket &p = st->attached_pic;
            c.pictures.push_back({Bytes(p.data, p.data + p.size), st->codecpar->width, st->codecpar->height});
        } else if (st->codecpar->codec_type != NXMEDIA_TYPE_ATTACHMENT) {
            slot[i] = static_cast<int>(c.media.size());
            c.media.emplace_back();
        }
    }
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic.get(), pkt) >= 0) {
        if (slot[pkt->stream_index] >= 0)
            c.media[slot[pkt->stream_index]].push_back(
                {pkt->size, nx_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size))});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return c;
}

// --- Rows ------------------------------------------------------------------

// A command that writes the input to $OUT from the sources made in $D
// (cover.jpg, cover.png, notes.txt, font.ttf, aac.aac).
struct Row {
    const char *name;
    const char *tools;
    const char *command;
    const char *ext;
    const char *picture; // the file in $D whose bytes the cover must be; nullptr: none
    Via via;
    // A file with a video of its own: the default selection takes that
    // video, not the picture.
    bool has_video = false;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

#define GST_M4A_AAC "gst-launch-1.0 -q filesrc location=$D/aac.aac ! aacparse ! mp4mux ! filesink location=$OUT"
#define GST_M4A_MP3                                                                                                   \
    "gst-launch-1.0 -q audiotestsrc num-buffers=40 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 ! "      \
    "lamemp3enc ! mpegaudioparse ! mp4mux ! filesink location=$OUT"
#define GST_MKV_H264_AAC                                                                                              \
    "gst-launch-1.0 -q filesrc location=$DATA/h264-main-aac.mp4 ! qtdemux name=d matroskamux name=m d. ! "            \
    "video/x-h264 ! queue ! m.video_0 d. ! audio/mpeg ! queue ! m.audio_0 m. ! filesink location=$OUT"
#define AP_JPEG GST_M4A_AAC " && AtomicParsley $OUT --artwork $D/cover.jpg --overWrite >/dev/null"
#define AP_PNG GST_M4A_MP3 " && AtomicParsley $OUT --artwork $D/cover.png --overWrite >/dev/null"
#define MKVMERGE_JPEG "mkvmerge -q -o $OUT --attach-file $D/cover.jpg $D/aac.aac; [ $? -le 1 ]"
#define MKVMERGE_PNG "mkvmerge -q -o $OUT --attach-file $D/cover.png $D/aac.aac; [ $? -le 1 ]"
#define PROPEDIT_JPEG GST_MKV_H264_AAC " && mkvpropedit -q $OUT --add-attachment $D/cover.jpg"
// Pictures under a MIME type that names no picture the way the table does:
// "image/jpg" (a common misspelling), "application/octet-stream".
#define MKVMERGE_JPG_MIME                                                                                             \
    "mkvmerge -q -o $OUT --attachment-mime-type image/jpg --attach-file $D/cover.jpg $D/aac.aac; [ $? -le 1 ]"
#define MKVMERGE_PNG_OCTET_STREAM                                                                                     \
    "mkvmerge -q -o $OUT --attachment-mime-type application/octet-stream --attach-file $D/cover.png $D/aac.aac; "     \
    "[ $? -le 1 ]"
#define PROPEDIT_JPG_MIME GST_MKV_H264_AAC " && mkvpropedit -q $OUT --attachment-mime-type image/jpg --add-attachment $D/cover.jpg"

const Row kPictureRows[] = {
    {"AtomicParsleyAacJpegDisk", "gst-launch-1.0 AtomicParsley", AP_JPEG, "m4a", "cover.jpg", Via::Disk},
    {"AtomicParsleyAacJpegPipe", "gst-launch-1.0 AtomicParsley", AP_JPEG, "m4a", "cover.jpg", Via::Pipe},
    {"AtomicParsleyMp3PngDisk", "gst-launch-1.0 AtomicParsley", AP_PNG, "m4a", "cover.png", Via::Disk},
    {"AtomicParsleyMp3PngFifo", "gst-launch-1.0 AtomicParsley", AP_PNG, "m4a", "cover.png", Via::Fifo},
    {"MkvmergeJpegDisk", "mkvmerge", MKVMERGE_JPEG, "mka", "cover.jpg", Via::Disk},
    {"MkvmergeJpegPipe", "mkvmerge", MKVMERGE_JPEG, "mka", "cover.jpg", Via::Pipe},
    {"MkvmergePngDisk", "mkvmerge", MKVMERGE_PNG, "mka", "cover.png", Via::Disk},
    {"MkvmergePngFifo", "mkvmerge", MKVMERGE_PNG, "mka", "cover.png", Via::Fifo},
    // mkvpropedit writes the attachment after the Clusters: from disk here
    // (what a pipe makes of late elements is the Matroska reader's own test).
    {"MkvpropeditJpegDisk", "gst-launch-1.0 mkvpropedit", PROPEDIT_JPEG, "mkv", "cover.jpg", Via::Disk, true},
    // A cover is known by its bytes, whatever its MIME type says.
    {"MkvmergeJpgMimeDisk", "mkvmerge", MKVMERGE_JPG_MIME, "mka", "cover.jpg", Via::Disk},
    {"MkvmergeJpgMimePipe", "mkvmerge", MKVMERGE_JPG_MIME, "mka", "cover.jpg", Via::Pipe},
    {"MkvmergePngOctetStreamFifo", "mkvmerge", MKVMERGE_PNG_OCTET_STREAM, "mka", "cover.png", Via::Fifo},
    {"MkvpropeditJpgMimeDisk", "gst-launch-1.0 mkvpropedit", PROPEDIT_JPG_MIME, "mkv", "cover.jpg", Via::Disk, true},
};

bool tools_missing(const char *tools, std::string *which)
{
    *which = missing_tool(std::string("gst-launch-1.0 ") + tools);
    return !which->empty();
}

// The sources, the recipe runs and the reads every suite below shares, over
// rows of its own.
template <typename R>
class CoverFixture : public DamagedFixture<R> {
protected:
    // The pictures, the text, the font and the sound the rows are made of.
    bool make_sources(std::string *why)
    {
        const std::string d = single_quoted(this->dir);
        const std::string cmd =
            "cd " + d +
            " && gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=120,height=90,format=I420 ! "
            "jpegenc ! filesink location=cover.jpg"
            " && gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=1 ! video/x-raw,width=77,height=33 ! "
            "pngenc ! filesink location=cover.png"
            " && printf 'notes kept with the file\\n' > notes.txt"
            " && head -c 300 /dev/zero | tr '\\0' 'F' > font.ttf"
            " && cp " + single_quoted(test_data_path("aac-lc-stereo-44k.aac")) + " aac.aac";
        int status = 0;
        *why = run_command("(" + cmd + ") 2>&1", &status);
        return status == 0;
    }

    std::string make(const char *recipe, const std::string &out)
    {
        return run_recipe(this->dir, "OUT=" + single_quoted(out) + "; " + recipe);
    }

    // The input of a row made at `in` from the sources: "" when it is made,
    // else why not (*skip: a tool is missing).
    std::string make_input(const char *tools, const char *recipe, const std::string &in, bool *skip)
    {
        std::string why;
        *skip = tools_missing(tools, &why);
        if (*skip)
            return why + " is not installed: the file of this row cannot be made";
        if (!make_sources(&why))
            return why;
        return make(recipe, in);
    }

    // Makes the row's file at `out`; the test is skipped where a tool it
    // needs is missing.
    void make_row(const R &r, const std::string &out)
    {
        bool skip = false;
        const std::string why = make_input(r.tools, r.command, out, &skip);
        if (skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "") << "the file was not made";
    }

    using Run = ViaRun;

    Run read(Via via, const std::string &in, const std::string &args)
    {
        return korvid_via(via, this->dir, in, args);
    }
};

using KorvidCoverArt = CoverFixture<Row>;


// Lines that say nothing of the input: a channel layout guessed where no
// file states one, the MOV writer's note on a sound description.
const char *const kIgnored[] = {"Guessed Channel Layout", "not writing 'chan' tag"};

bool ignored(const std::string &line)
{
    for (const char *text : kIgnored)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> lines_of(const std::string &log)
{
    std::vector<std::string> out;
    for (std::string &line : log_lines(log))
        if (!ignored(line))
            out.push_back(std::move(line));
    return out;
}

Bytes base64_decoded(const std::string &text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        const size_t v = alphabet.find(ch);
        if (v == std::string::npos)
            continue;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// The cover the independent readers find in an MP4 or MOV output: its
// bytes as mediainfo reads them and (MP4) as AtomicParsley extracts them.
void expect_readers_see_cover(const std::string &path, const char *format, bool png, const Bytes &picture)
{
    if (have_tool("mediainfo")) {
        int status = 0;
        const std::string b64 =
            run_command("mediainfo --Cover_Data=base64 '--Inform=General;%Cover_Data%' " + single_quoted(path), &status);
        EXPECT_TRUE(base64_decoded(b64) == picture) << "mediainfo reads another cover: " << b64.size()
                                                    << " characters of base64";
    }
    if (!strcmp(format, "mp4") && have_tool("AtomicParsley")) {
        const std::string dir = path.substr(0, path.rfind('/'));
        int status = 0;
        const std::string log =
            run_command("cd " + single_quoted(dir) + " && AtomicParsley " + single_quoted(path) + " -E 2>&1", &status);
        const std::string art = path.substr(0, path.rfind('.')) + "_artwork_1." + (png ? "png" : "jpg");
        EXPECT_TRUE(read_file_bytes(art) == picture) << "AtomicParsley extracts another cover:\n" << log;
        unlink(art.c_str());
    }
}

TEST_P(KorvidCoverArt, CopiedAsTheFilesCover)
{
    const Row &r = GetParam();
    const std::string in = dir + "in." + r.ext;
    make_row(r, in);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Bytes picture = read_file_bytes(dir + r.picture);
    ASSERT_FALSE(picture.empty());

    // The input as the library reads it from disk: the cover this row is
    // about, with its size.
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.pictures.size(), 1u) << "the input lists no attached picture";
    const bool png = std::string(r.picture).ends_with(".png");
    const int want_w = png ? 77 : 120, want_h = png ? 33 : 90;
    EXPECT_TRUE(input.pictures[0].bytes == picture);
    EXPECT_EQ(input.pictures[0].width, want_w);
    EXPECT_EQ(input.pictures[0].height, want_h);

    for (const char *format : {"mp4", "mov"}) {
        for (const char *map : {"", "-map 0 "}) {
            if (r.has_video && !*map)
                continue;
            SCOPED_TRACE(std::string(r.name) + ": -c copy " + map + "-f " + format + " through " +
                         via_name(r.via));
            const std::string stem = dir + "out" + (*map ? "-map" : "") + "." + format;
            const std::string args = std::string(map) + "-c copy -bitexact -f " + format + " ";
            const Run got = read(r.via, in, args + single_quoted(stem));
            std::printf("[ cover art ] %-26s %-4s %-8s exit %d\n", r.name, format, *map ? "-map 0" : "default",
                        got.code);
            EXPECT_EQ(got.code, 0) << got.log;
            for (const std::string &line : lines_of(got.log))
                ADD_FAILURE() << "a line on an intact file: " << line;

            const Contents out = contents_of(stem);
            ASSERT_TRUE(out.opened) << "the output does not open";
            ASSERT_EQ(out.pictures.size(), 1u) << "the output lists no attached picture";
            EXPECT_TRUE(out.pictures[0].bytes == picture) << "the cover's bytes changed: "
                                                          << out.pictures[0].bytes.size() << " against "
                                                          << picture.size();
            EXPECT_EQ(out.pictures[0].width, want_w);
            EXPECT_EQ(out.pictures[0].height, want_h);
            EXPECT_TRUE(out.media == input.media) << "the packets are not the input's";

            if (r.via != Via::Disk) {
                const std::string disk_out = dir + "disk." + format;
                const Run disk = read(Via::Disk, in, args + single_quoted(disk_out));
                EXPECT_EQ(disk.code, 0) << disk.log;
                EXPECT_TRUE(file_packets(stem) == file_packets(disk_out)) << "not the disk read's packets";
            }
            expect_readers_see_cover(stem, format, png, picture);
        }
    }
    if (HasFailure())
        std::printf("[ cover art ] %s: the file was made by: %s\n", r.name, r.command);
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidCoverArt, ::testing::ValuesIn(kPictureRows), nxtest::NameFrom<&Row::name>());

// --- A cover whose header is damaged --------------------------------------------
// AtomicParsley puts on GStreamer's M4A a picture whose header states no
// size: a JPEG segment length that runs past the picture, a JPEG whose frame
// header is gone (its marker turned into a comment's), a PNG whose first
// chunk is no IHDR. MP4 and MOV keep a cover as its bytes, which need no
// size: a copy by default and with -map 0, from disk, a pipe and a FIFO,
// exits 0 with the song whole and the cover's bytes unchanged (korvid,
// mediainfo, AtomicParsley), and its only line names the damaged picture.

struct DamagedCoverRow {
    const char *name;
    const char *picture; // cover.jpg or cover.png, before the damage
    bool (*damage)(Bytes &);
    Via via;
};

void PrintTo(const DamagedCoverRow &r, std::ostream *os)
{
    *os << r.name;
}

bool jpeg_segment_past_end(Bytes &b)
{
    if (b.size() < 6 || b[2] != 0xFF || b[3] != 0xE0) // APP0, as jpegenc writes it
        return false;
    b[4] = 0xFF;
    b[5] = 0x7F;
    return true;
}

bool jpeg_frame_header_gone(Bytes &b)
{
    for (size_t i = 2; i + 1 < b.size(); i++)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 1] = 0xFE;
            return true;
        }
    return false;
}

bool png_first_chunk_not_ihdr(Bytes &b)
{
    if (b.size() < 16 || memcmp(&b[12], "IHDR", 4))
        return false;
    b[15] = 'X';
    return true;
}

const DamagedCoverRow kDamagedCoverRows[] = {
    {"JpegSegmentPastEndDisk", "cover.jpg", jpeg_segment_past_end, Via::Disk},
    {"JpegSegmentPastEndPipe", "cover.jpg", jpeg_segment_past_end, Via::Pipe},
    {"JpegFrameHeaderGoneFifo", "cover.jpg", jpeg_frame_header_gone, Via::Fifo},
    {"PngNoHeaderDisk", "cover.png", png_first_chunk_not_ihdr, Via::Disk},
    {"PngNoHeaderPipe", "cover.png", png_first_chunk_not_ihdr, Via::Pipe},
};

using KorvidDamagedCover = CoverFixture<DamagedCoverRow>;

TEST_P(KorvidDamagedCover, SongCopiedWholeWithTheCoversBytes)
{
    const DamagedCoverRow &r = GetParam();
    std::string missing;
    if (tools_missing("AtomicParsley", &missing))
        GTEST_SKIP() << missing << " is not installed: the file of this row cannot be made";
    std::string why;
    ASSERT_TRUE(make_sources(&why)) << why;
    const bool png = std::string(r.picture).ends_with(".png");
    Bytes picture = read_file_bytes(dir + r.picture);
    ASSERT_TRUE(r.damage(picture)) << "the picture has not the shape this row damages";
    const std::string damaged = std::string("damaged.") + (png ? "png" : "jpg");
    write_file_bytes(dir + damaged, picture);
    const std::string recipe = std::string(png ? GST_M4A_MP3 : GST_M4A_AAC) + " && AtomicParsley $OUT --artwork $D/" +
                               damaged + " --overWrite >/dev/null";
    const std::string in = dir + "in.m4a";
    ASSERT_EQ(make(recipe.c_str(), in), "") << "the file was not made";

    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.pictures.size(), 1u) << "the input lists no attached picture";
    ASSERT_TRUE(input.pictures[0].bytes == picture);
    EXPECT_EQ(input.pictures[0].width, 0) << "a size read from a damaged header";

    for (const char *format : {"mp4", "mov"}) {
        for (const char *map : {"", "-map 0 "}) {
            SCOPED_TRACE(std::string(r.name) + ": -c copy " + map + "-f " + format + " through " +
                         via_name(r.via));
            const std::string stem = dir + "out" + (*map ? "-map" : "") + "." + format;
            const std::string args = std::string(map) + "-c copy -bitexact -f " + format + " ";
            const auto got = read(r.via, in, args + single_quoted(stem));
            EXPECT_EQ(got.code, 0) << got.log;
            const std::vector<std::string> lines = lines_of(got.log);
            EXPECT_FALSE(lines.empty()) << "no line names the damaged picture";
            for (const std::string &line : lines)
                EXPECT_NE(line.find("stream 1 (Video: " + std::string(png ? "png" : "mjpeg")), std::string::npos)
                    << line;
            for (const std::string &line : lines)
                EXPECT_NE(line.find("the attached picture's header is damaged"), std::string::npos) << line;

            const Contents out = contents_of(stem);
            ASSERT_TRUE(out.opened) << "the output does not open";
            ASSERT_EQ(out.pictures.size(), 1u) << "the output lost the cover";
            EXPECT_TRUE(out.pictures[0].bytes == picture) << "the cover's bytes changed";
            EXPECT_TRUE(out.media == input.media) << "the song is not the input's";
            if (r.via != Via::Disk) {
                const std::string disk_out = dir + "disk." + format;
                const auto disk = read(Via::Disk, in, args + single_quoted(disk_out));
                EXPECT_EQ(disk.code, 0) << disk.log;
                EXPECT_TRUE(file_packets(stem) == file_packets(disk_out)) << "not the disk read's packets";
            }
            expect_readers_see_cover(stem, format, png, picture);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidDamagedCover, ::testing::ValuesIn(kDamagedCoverRows),
                         nxtest::NameFrom<&DamagedCoverRow::name>());

// --- A cover copied to WebM ---------------------------------------------------
// WebM holds no JPEG or PNG: a song of Opus or Vorbis with a cover (mkvmerge,
// one with a MIME type "image/jpg"), or a VP9 or AV1 WebM a cover was added
// to (mkvpropedit), copied to WebM. Where the picture is taken (the default
// selection takes it as the video of a song, -map 0 always), the run ends on
// a line that names the picture and the option that leaves it out, before
// any output is written; with that option the copy exits 0 with no line,
// and mkvmerge and korvid read every track but the picture, its packets the
// input's. Read from disk and written to disk, or read through a pipe or a
// FIFO and written to a pipe.

struct WebmRow {
    const char *name;
    const char *tools;
    const char *command;
    const char *ext;
    const char *picture; // its file name, as the line names it
    const char *codec;
    const char *audio; // the sound's codec as mkvmerge names it
    Via via;
    bool has_video = false;
};

void PrintTo(const WebmRow &r, std::ostream *os)
{
    *os << r.name;
}

#define OGG_OPUS                                                                                                      \
    "gst-launch-1.0 -q audiotestsrc num-buffers=20 samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=2 ! "      \
    "opusenc ! oggmux ! filesink location=$D/opus.ogg"
#define OGG_VORBIS                                                                                                    \
    "gst-launch-1.0 -q audiotestsrc num-buffers=20 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=1 ! "      \
    "vorbisenc ! oggmux ! filesink location=$D/vorbis.ogg"
// A song mkvmerge makes of an Ogg file, with args before it.
#define MKVMERGE_SONG(ogg_recipe, ogg, args) ogg_recipe " && mkvmerge -q -o $OUT " args " " ogg "; [ $? -le 1 ]"
// The tags mkvmerge writes after the Clusters reach a pipe's reader after
// the WebM header is out, and a WebM output to a pipe says it leaves them
// out: the rows whose output is a pipe are made without them.
#define NO_TAGS "--no-track-tags --no-global-tags --disable-track-statistics-tags "
#define PROPEDIT_WEBM_VP9_OPUS_PNG                                                                                    \
    "gst-launch-1.0 -q webmmux name=m videotestsrc pattern=ball num-buffers=25 ! "                                   \
    "video/x-raw,width=96,height=64,framerate=25/1 ! vp9enc deadline=1 ! queue ! m. audiotestsrc num-buffers=10 "     \
    "samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! queue ! m. m. ! filesink location=$OUT "   \
    "&& mkvpropedit -q $OUT --add-attachment $D/cover.png"
#define PROPEDIT_WEBM_AV1_OPUS_JPEG                                                                                   \
    "mkvmerge -q --webm -o $OUT $DATA/av1-opus.webm; [ $? -le 1 ] && mkvpropedit -q $OUT --add-attachment $D/cover.jpg"

const WebmRow kWebmRows[] = {
    {"MkvmergeOpusJpegDisk", "mkvmerge", MKVMERGE_SONG(OGG_OPUS, "$D/opus.ogg", "--attach-file $D/cover.jpg"), "mka",
     "cover.jpg", "mjpeg", "Opus", Via::Disk},
    {"MkvmergeOpusJpegPipe", "mkvmerge", MKVMERGE_SONG(OGG_OPUS, "$D/opus.ogg", NO_TAGS "--attach-file $D/cover.jpg"),
     "mka", "cover.jpg", "mjpeg", "Opus", Via::Pipe},
    {"MkvmergeOpusJpgMimeFifo", "mkvmerge",
     MKVMERGE_SONG(OGG_OPUS, "$D/opus.ogg", NO_TAGS "--attachment-mime-type image/jpg --attach-file $D/cover.jpg"),
     "mka", "cover.jpg", "mjpeg", "Opus", Via::Fifo},
    {"MkvmergeVorbisPngPipe", "mkvmerge", MKVMERGE_SONG(OGG_VORBIS, "$D/vorbis.ogg", NO_TAGS "--attach-file $D/cover.png"),
     "mka", "cover.png", "png", "Vorbis", Via::Pipe},
    // mkvpropedit writes the attachment after the Clusters: from disk.
    {"MkvpropeditVp9OpusPngDisk", "mkvpropedit", PROPEDIT_WEBM_VP9_OPUS_PNG, "webm", "cover.png", "png", "Opus", Via::Disk,
     true},
    {"MkvpropeditAv1OpusJpegDisk", "mkvmerge mkvpropedit", PROPEDIT_WEBM_AV1_OPUS_JPEG, "webm", "cover.jpg", "mjpeg",
     "Opus", Via::Disk, true},
};

using KorvidCoverToWebm = CoverFixture<WebmRow>;

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_P(KorvidCoverToWebm, RefusedByNameWithTheWayOut)
{
    const WebmRow &r = GetParam();
    const std::string in = dir + "in." + r.ext;
    make_row(r, in);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.pictures.size(), 1u) << "the input lists no attached picture";
    // Matroska lists its attachments after its tracks.
    const std::string picture = "Stream #0:" + std::to_string(input.media.size()) + " is an attached picture ('" +
                                r.picture + "', " + r.codec + "), which webm cannot hold; leave it out with ";
    const std::string out = dir + "out.webm";
    const std::string target = r.via == Via::Disk ? single_quoted(out) : "- > " + single_quoted(out);

    struct Case {
        const char *what;
        std::string map;      // the selection
        std::string way_out;  // the line's option; "" where the copy succeeds
        std::string left_out; // that option, added to the selection
    };
    const std::string own_map = "-map -0:" + std::to_string(input.media.size());
    const std::vector<Case> cases = {
        r.has_video ? Case{"default", "", "", ""} : Case{"default", "", "-vn", "-vn "},
        r.has_video ? Case{"-map 0", "-map 0 ", own_map, own_map + " "}
                    : Case{"-map 0", "-map 0 ", "-map -0:v or -vn", "-map -0:v "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(r.name) + ", " + c.what + ", through " + via_name(r.via));
        unlink(out.c_str());
        if (!c.way_out.empty()) {
            const auto refused = read(r.via, in, c.map + "-c copy -f webm " + target);
            EXPECT_NE(refused.code, 0) << refused.log;
            EXPECT_NE(refused.log.find(picture + c.way_out + "."), std::string::npos) << refused.log;
            const std::string last = last_line(refused.log);
            EXPECT_NE(last.find("attached picture, which webm cannot hold (" + c.way_out + " leaves it out)"),
                      std::string::npos)
                << refused.log;
            EXPECT_EQ(refused.log.find("Only VP8"), std::string::npos) << refused.log;
            EXPECT_EQ(refused.log.find("Could not write header"), std::string::npos) << refused.log;
        }
        const auto copied = read(r.via, in, c.map + c.left_out + "-c copy -bitexact -f webm " + target);
        EXPECT_EQ(copied.code, 0) << copied.log;
        for (const std::string &line : lines_of(copied.log))
            ADD_FAILURE() << "a line on an intact file: " << line;
        const Contents got = contents_of(out);
        ASSERT_TRUE(got.opened) << "the output does not open";
        EXPECT_TRUE(got.pictures.empty());
        EXPECT_TRUE(got.media == input.media) << "the tracks are not the input's";
        if (have_tool("mkvmerge")) {
            int status = 0;
            const std::string json = run_command("mkvmerge -J " + single_quoted(out), &status);
            EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
            EXPECT_EQ(occurrences(json, "\"codec\": "), input.media.size()) << json;
            EXPECT_NE(json.find("\"attachments\": []"), std::string::npos) << json;
            EXPECT_NE(json.find("\"codec\": \"" + std::string(r.audio) + "\""), std::string::npos) << json;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidCoverToWebm, ::testing::ValuesIn(kWebmRows), nxtest::NameFrom<&WebmRow::name>());

// --- Attachments that are no picture -----------------------------------------

const Row kFileRows[] = {
    {"MkvmergeTextDisk", "mkvmerge",
     "mkvmerge -q -o $OUT --attachment-mime-type application/octet-stream --attach-file $D/notes.txt "
     "$D/aac.aac; [ $? -le 1 ]",
     "mka", nullptr, Via::Disk},
    {"MkvmergeFontPipe", "mkvmerge", "mkvmerge -q -o $OUT --attach-file $D/font.ttf $D/aac.aac; [ $? -le 1 ]", "mka",
     nullptr, Via::Pipe},
    {"MkvpropeditTextDisk", "gst-launch-1.0 mkvpropedit",
     GST_MKV_H264_AAC " && mkvpropedit -q $OUT --attachment-mime-type application/octet-stream --add-attachment "
                      "$D/notes.txt",
     "mkv", nullptr, Via::Disk},
};

using KorvidAttachedFile = KorvidCoverArt;

TEST_P(KorvidAttachedFile, NamedWhereTheOutputCannotHoldIt)
{
    const Row &r = GetParam();
    const std::string in = dir + "in." + r.ext;
    make_row(r, in);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    const std::string attached = "Stream #0:" + std::to_string(input.media.size());

    // A copy leaves it out by default: exit 0, no line, every packet.
    const Run plain = read(r.via, in, "-c copy -f mp4 " + single_quoted(dir + "plain.mp4"));
    EXPECT_EQ(plain.code, 0) << plain.log;
    for (const std::string &line : lines_of(plain.log))
        ADD_FAILURE() << "a line on an intact file: " << line;
    EXPECT_TRUE(contents_of(dir + "plain.mp4").media == input.media);

    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(std::string(r.name) + " to " + format);
        const Run mapped = read(r.via, in, std::string("-map 0 -c copy -f ") + format + " " + single_quoted(dir + "all"));
        EXPECT_NE(mapped.code, 0);
        EXPECT_NE(mapped.log.find(attached + " is an attached file"), std::string::npos) << mapped.log;
        EXPECT_NE(last_line(mapped.log).find("-map -0:t"), std::string::npos) << mapped.log;
        const Run left_out =
            read(r.via, in, std::string("-map 0 -map -0:t -c copy -f ") + format + " " + single_quoted(dir + "rest"));
        EXPECT_EQ(left_out.code, 0) << left_out.log;
        for (const std::string &line : lines_of(left_out.log))
            ADD_FAILURE() << "a line with the attachments left out: " << line;
        EXPECT_TRUE(contents_of(dir + "rest").media == input.media);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidAttachedFile, ::testing::ValuesIn(kFileRows), nxtest::NameFrom<&Row::name>());

// --- A sound track lost beside a cover ---------------------------------------

// The M4A's one sound 'trak' lost (its type renamed 'free'), with the
// cover and without, beside the intact file: the run names the lost track
// whatever else is left (the cover alone once made a file of the picture
// and exit 0), and copies the cover; the intact file copies whole, without
// a line. Without a cover the movie comes after the media data unless
// AtomicParsley rewrote it (a title), which a pipe needs.
const Row kLostTrackRows[] = {
    {"AacJpegCoverDisk", "gst-launch-1.0 AtomicParsley", AP_JPEG, "m4a", "cover.jpg", Via::Disk},
    {"AacJpegCoverPipe", "gst-launch-1.0 AtomicParsley", AP_JPEG, "m4a", "cover.jpg", Via::Pipe},
    {"Mp3PngCoverFifo", "gst-launch-1.0 AtomicParsley", AP_PNG, "m4a", "cover.png", Via::Fifo},
    {"AacNoCoverDisk", "gst-launch-1.0", GST_M4A_AAC, "m4a", nullptr, Via::Disk},
    {"AacTitleNoCoverPipe", "gst-launch-1.0 AtomicParsley",
     GST_M4A_AAC " && AtomicParsley $OUT --title lost --overWrite >/dev/null", "m4a", nullptr, Via::Pipe},
};

using KorvidLostSoundTrack = KorvidCoverArt;

TEST_P(KorvidLostSoundTrack, NamedWhateverElseIsLeft)
{
    const Row &r = GetParam();
    const std::string intact = dir + "intact.m4a", in = dir + "in.m4a";
    make_row(r, intact);
    if (IsSkipped() || HasFatalFailure())
        return;
    Bytes bytes = read_file_bytes(intact);
    const size_t trak = mp4_box_at(bytes, "moov/trak");
    ASSERT_LT(trak + 8, bytes.size()) << "no trak";
    memcpy(&bytes[trak + 4], "free", 4);
    write_file_bytes(in, bytes);
    char where[32];
    snprintf(where, sizeof(where), "0x%zx", trak);

    const Contents whole = contents_of(intact);
    ASSERT_EQ(whole.media.size(), 1u);
    for (const char *map : {"", "-map 0 "}) {
        SCOPED_TRACE(std::string(r.name) + (*map ? " -map 0" : " default") + " through " + via_name(r.via));
        const std::string args = std::string(map) + "-c copy -f mp4 ";
        const Run good = read(r.via, intact, args + single_quoted(dir + "good.mp4"));
        EXPECT_EQ(good.code, 0) << good.log;
        for (const std::string &line : lines_of(good.log))
            ADD_FAILURE() << "a line on the intact file: " << line;
        EXPECT_TRUE(contents_of(dir + "good.mp4").media == whole.media);

        const Run got = read(r.via, in, args + single_quoted(dir + "out.mp4"));
        std::printf("[ lost trak ] %-22s %-8s exit %d  %s\n", r.name, *map ? "-map 0" : "default", got.code,
                    last_line(got.log).c_str());
        EXPECT_EQ(got.code, 183) << got.log;
        const std::string last = last_line(got.log);
        EXPECT_NE(last.find("is damaged: track 1 (audio) cannot be read: the box at " + std::string(where) +
                            " that holds its header ('tkhd') is typed 'free', not 'trak'"),
                  std::string::npos)
            << got.log;
        if (r.picture) {
            // What is left is copied: the cover, unchanged.
            const Contents out = contents_of(dir + "out.mp4");
            ASSERT_EQ(out.pictures.size(), 1u) << got.log;
            EXPECT_TRUE(out.pictures[0].bytes == read_file_bytes(dir + r.picture));
            EXPECT_TRUE(out.media.empty());
        }
        unlink((dir + "out.mp4").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidLostSoundTrack, ::testing::ValuesIn(kLostTrackRows),
                         nxtest::NameFrom<&Row::name>());

} // namespace

namespace {

// A file given to -attach is refused by name where the output cannot hold
// it, as an input's attachment is, not by the writer's header.
TEST(KorvidAttachOption, NamedWhereTheOutputCannotHoldIt)
{
    std::string tmpl = ::testing::TempDir() + "korvid_attach_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string notes = tmpl + "/notes.txt";
    FILE *f = fopen(notes.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("notes kept with the file\n", f);
    fclose(f);
    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(format);
        const std::string out = tmpl + "/out." + format;
        int status = 0;
        const std::string log = run_command(
            std::string(KORVID_EXE) + " -nostdin -hide_banner -nostats -v warning -y -i " +
                single_quoted(test_data_path("h264-main-aac.mp4")) + " -attach " + single_quoted(notes) +
                " -c copy -f " + format + " " + single_quoted(out) + " 2>&1 </dev/null",
            &status);
        EXPECT_NE(status, 0) << log;
        const std::string last = last_line(log);
        EXPECT_NE(last.find("-attach '" + notes + "'"), std::string::npos) << log;
        EXPECT_NE(last.find(std::string(format) + " cannot hold an attached file"), std::string::npos) << log;
        EXPECT_EQ(log.find("Could not write header"), std::string::npos) << log;
        unlink(out.c_str());
    }
    unlink(notes.c_str());
    rmdir(tmpl.c_str());
}

} // namespace

// --- Covers beside chapters, several covers, fragmented outputs ---------------
// korvid's own chaptered MP4 and MOV (from a Matroska song mkvmerge made
// with chapters and one or two attached pictures), and an M4A whose
// chapter track korvid wrote and whose cover AtomicParsley added, copied
// again to MP4 and MOV with -map 0, -map 0 -map_chapters -1 and a -map of
// each kind, from disk, a pipe and a FIFO; beside them the same song
// without chapters. Each run exits 0 with no line; every cover is in the
// output's item list in order, each its bytes unchanged and typed by them
// (korvid, AtomicParsley), the song's packets the input's, the chapters
// there unless left out.
namespace {

struct CoverSet {
    std::vector<Bytes> pictures;
    std::vector<std::string> names; // cover.jpg / cover.png, in order
};

// The item list's pictures of an MP4 or MOV as the file holds them: each
// 'data' child of 'covr' with its type.
std::vector<std::pair<uint32_t, Bytes>> covr_items(const std::string &path)
{
    std::vector<std::pair<uint32_t, Bytes>> out;
    const Bytes b = read_file_bytes(path);
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    };
    for (size_t at = 4; at + 4 <= b.size(); at++) {
        if (memcmp(&b[at], "covr", 4) || be32(at - 4) < 8)
            continue;
        const size_t end = std::min(b.size(), at - 4 + be32(at - 4));
        for (size_t d = at + 4; d + 16 <= end;) {
            const uint32_t size = be32(d);
            if (size < 16 || d + size > end || memcmp(&b[d + 4], "data", 4))
                break;
            out.emplace_back(be32(d + 8), Bytes(b.begin() + static_cast<long>(d) + 16,
                                                b.begin() + static_cast<long>(d + size)));
            d += size;
        }
        break;
    }
    return out;
}

uint32_t cover_type_of(const std::string &name)
{
    return name.ends_with(".png") ? 14 : name.ends_with(".bmp") ? 27 : 13;
}

// The pictures AtomicParsley extracts from an MP4, in order.
std::vector<Bytes> atomicparsley_covers(const std::string &path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string stem = path.substr(0, path.rfind('.'));
    int status = 0;
    const std::string log =
        run_command("cd " + single_quoted(dir) + " && rm -f " + single_quoted(stem) + "_artwork_* && AtomicParsley " +
                        single_quoted(path) + " -E 2>&1",
                    &status);
    std::vector<Bytes> out;
    for (int i = 1;; i++) {
        Bytes got;
        for (const char *ext : {".jpg", ".png", ".bmp", ""}) {
            got = read_file_bytes(stem + "_artwork_" + std::to_string(i) + ext);
            if (!got.empty())
                break;
        }
        if (got.empty())
            break;
        out.push_back(got);
    }
    run_command("rm -f " + single_quoted(stem) + "_artwork_*", &status);
    return out;
}

size_t chapter_count(const std::string &path)
{
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return 0;
    NxInputContextPtr ic(raw);
    return ic->nb_chapters;
}

// The output holds the covers of `want` (files of $D) in order, each its
// bytes and typed by them, as korvid and AtomicParsley (MP4) read them.
void expect_covers(const std::string &out, const char *format, const std::string &dir,
                   const std::vector<std::string> &want)
{
    std::vector<Bytes> pictures;
    std::vector<std::pair<uint32_t, Bytes>> items;
    for (const std::string &name : want) {
        pictures.push_back(read_file_bytes(dir + name));
        items.emplace_back(cover_type_of(name), pictures.back());
    }
    const Contents got = contents_of(out);
    std::vector<Bytes> read;
    for (const Picture &p : got.pictures)
        read.push_back(p.bytes);
    EXPECT_TRUE(read == pictures) << "korvid reads " << read.size() << " covers for " << want.size();
    EXPECT_TRUE(covr_items(out) == items) << "the item list holds " << covr_items(out).size() << " pictures for "
                                          << want.size();
    if (!strcmp(format, "mp4") && have_tool("AtomicParsley")) {
        EXPECT_TRUE(atomicparsley_covers(out) == pictures) << "AtomicParsley extracts other covers";
    }
}

#define CHAPTERS_TXT                                                                                                  \
    "printf 'CHAPTER01=00:00:00.000\\nCHAPTER01NAME=Intro\\nCHAPTER02=00:00:01.000\\nCHAPTER02NAME=Middle\\n"          \
    "CHAPTER03=00:00:02.000\\nCHAPTER03NAME=End\\n' > $D/ch.txt"
// A song of chapters and pictures, as mkvmerge makes it and korvid copies
// it to `format`.
#define KORVID_CHAPTERED(attach, output)                                                                              \
    CHAPTERS_TXT " && mkvmerge -q -o $D/src.mka --chapters $D/ch.txt " attach " $D/aac.aac; [ $? -le 1 ] && "          \
                 "$K -nostdin -v error -y -i $D/src.mka -map 0 -c copy " output " $OUT"
#define ONE_COVER "--attach-file $D/cover.jpg"
#define TWO_COVERS "--attach-file $D/cover.jpg --attach-file $D/cover.png"
// An M4A of GStreamer's, its chapter track written by korvid, its cover
// added by AtomicParsley.
#define M4A_CHAPTER_TRACK_COVER                                                                                       \
    CHAPTERS_TXT " && mkvmerge -q -o $D/ch.mka --chapters $D/ch.txt $D/aac.aac; [ $? -le 1 ] && "                     \
                 "gst-launch-1.0 -q filesrc location=$D/aac.aac ! aacparse ! mp4mux ! filesink location=$D/plain.m4a && " \
                 "$K -nostdin -v error -y -i $D/plain.m4a -i $D/ch.mka -map 0 -map_chapters 1 -c copy -f mp4 $OUT && " \
                 "AtomicParsley $OUT --artwork $D/cover.jpg --overWrite >/dev/null"

struct ChapterCoverRow {
    const char *name;
    const char *tools;
    const char *command;
    const char *ext;
    std::vector<std::string> covers;
    bool chapters;
    Via via;
};

void PrintTo(const ChapterCoverRow &r, std::ostream *os)
{
    *os << r.name;
}

const ChapterCoverRow kChapterCoverRows[] = {
    {"Mp4CoverDisk", "mkvmerge", KORVID_CHAPTERED(ONE_COVER, "-f mp4"), "mp4", {"cover.jpg"}, true, Via::Disk},
    {"Mp4CoverPipe", "mkvmerge", KORVID_CHAPTERED(ONE_COVER, "-movflags +faststart -f mp4"), "mp4", {"cover.jpg"}, true,
     Via::Pipe},
    {"Mp4TwoCoversDisk", "mkvmerge", KORVID_CHAPTERED(TWO_COVERS, "-f mp4"), "mp4", {"cover.jpg", "cover.png"}, true,
     Via::Disk},
    {"MovTwoCoversFifo", "mkvmerge", KORVID_CHAPTERED(TWO_COVERS, "-movflags +faststart -f mov"), "mov",
     {"cover.jpg", "cover.png"}, true, Via::Fifo},
    {"MovCoverDisk", "mkvmerge", KORVID_CHAPTERED(ONE_COVER, "-f mov"), "mov", {"cover.jpg"}, true, Via::Disk},
    {"M4aChapterTrackCoverDisk", "mkvmerge AtomicParsley", M4A_CHAPTER_TRACK_COVER, "m4a", {"cover.jpg"}, true,
     Via::Disk},
    {"M4aChapterTrackCoverPipe", "mkvmerge AtomicParsley", M4A_CHAPTER_TRACK_COVER, "m4a", {"cover.jpg"}, true,
     Via::Pipe},
    // The twins that already held: no chapters, and two covers read from
    // the item list AtomicParsley writes.
    {"Mp4CoverNoChaptersDisk", "mkvmerge",
     "mkvmerge -q -o $D/src.mka --attach-file $D/cover.jpg $D/aac.aac; [ $? -le 1 ] && "
     "$K -nostdin -v error -y -i $D/src.mka -map 0 -c copy -f mp4 $OUT",
     "mp4", {"cover.jpg"}, false, Via::Disk},
    {"M4aTwoCoversNoChaptersPipe", "AtomicParsley",
     GST_M4A_AAC " && AtomicParsley $OUT --artwork $D/cover.jpg --artwork $D/cover.png --overWrite >/dev/null", "m4a",
     {"cover.jpg", "cover.png"}, false, Via::Pipe},
};

using KorvidCoverBesideChapters = CoverFixture<ChapterCoverRow>;

TEST_P(KorvidCoverBesideChapters, EveryCoverCopiedAgain)
{
    const ChapterCoverRow &r = GetParam();
    const std::string in = dir + "in." + r.ext;
    make_row(r, in);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.media.size(), 1u) << "a chapter track offered as a stream";
    ASSERT_EQ(input.pictures.size(), r.covers.size()) << "the input korvid wrote";
    const size_t chapters = chapter_count(in);
    ASSERT_EQ(chapters, r.chapters ? 3u : 0u);
    // The pictures after the song: one selection of each kind.
    std::string each = "-map 0:a";
    for (size_t i = 0; i < r.covers.size(); i++)
        each += " -map 0:v:" + std::to_string(i);

    struct Case {
        std::string map;
        bool chapters;
    };
    const Case cases[] = {{"-map 0", r.chapters}, {"-map 0 -map_chapters -1", false}, {each, r.chapters}};
    for (const char *format : {"mp4", "mov"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.map + " -c copy -f " + format + " through " +
                         via_name(r.via));
            const std::string out = dir + "out." + format;
            const std::string args = c.map + " -c copy -bitexact -f " + format + " ";
            const Run got = read(r.via, in, args + single_quoted(out));
            std::printf("[ chaptered covers ] %-28s %-4s %-26s exit %d\n", r.name, format, c.map.c_str(), got.code);
            EXPECT_EQ(got.code, 0) << got.log;
            for (const std::string &line : lines_of(got.log))
                ADD_FAILURE() << "a line on an intact file: " << line;
            expect_covers(out, format, dir, r.covers);
            EXPECT_TRUE(contents_of(out).media == input.media) << "the song is not the input's";
            EXPECT_EQ(chapter_count(out), c.chapters ? chapters : 0u);
            if (r.via != Via::Disk) {
                const std::string disk_out = dir + "disk." + format;
                const Run disk = read(Via::Disk, in, args + single_quoted(disk_out));
                EXPECT_EQ(disk.code, 0) << disk.log;
                EXPECT_TRUE(file_packets(out) == file_packets(disk_out)) << "not the disk read's packets";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidCoverBesideChapters, ::testing::ValuesIn(kChapterCoverRows),
                         nxtest::NameFrom<&ChapterCoverRow::name>());

// --- A fragmented output -------------------------------------------------------
// A song with a cover (AtomicParsley, mkvmerge, two of mkvmerge's), and
// H.264 with AAC and a cover, copied with -movflags frag_keyframe+empty_moov
// to MP4 and MOV, to a file and to a pipe, beside the plain copy: exit 0,
// no line, every cover in the item list as in the plain copy, and no track
// for a picture (mediainfo counts the input's video tracks alone).

struct FragmentedCoverRow {
    const char *name;
    const char *tools;
    const char *command;
    const char *ext;
    std::vector<std::string> covers;
    const char *video_count; // mediainfo's %VideoCount%: "" for none
    Via via;
    bool to_pipe;
};

void PrintTo(const FragmentedCoverRow &r, std::ostream *os)
{
    *os << r.name;
}

#define H264_AAC_COVER                                                                                                \
    "cp $DATA/h264-main-aac.mp4 $OUT && chmod u+w $OUT && AtomicParsley $OUT --artwork $D/cover.jpg --overWrite "   \
    ">/dev/null"

const FragmentedCoverRow kFragmentedCoverRows[] = {
    {"AtomicParsleyAacJpegDisk", "gst-launch-1.0 AtomicParsley", AP_JPEG, "m4a", {"cover.jpg"}, "", Via::Disk, false},
    {"AtomicParsleyAacJpegToPipe", "gst-launch-1.0 AtomicParsley", AP_JPEG, "m4a", {"cover.jpg"}, "", Via::Disk, true},
    {"MkvmergePngPipe", "mkvmerge", MKVMERGE_PNG, "mka", {"cover.png"}, "", Via::Pipe, false},
    {"MkvmergeTwoCoversDisk", "mkvmerge",
     "mkvmerge -q -o $OUT " TWO_COVERS " $D/aac.aac; [ $? -le 1 ]", "mka", {"cover.jpg", "cover.png"}, "", Via::Disk,
     false},
    {"H264AacJpegDisk", "AtomicParsley", H264_AAC_COVER, "mp4", {"cover.jpg"}, "1", Via::Disk, false},
    {"H264AacJpegFifoToPipe", "AtomicParsley", H264_AAC_COVER, "mp4", {"cover.jpg"}, "1", Via::Fifo, true},
};

using KorvidFragmentedCover = CoverFixture<FragmentedCoverRow>;

TEST_P(KorvidFragmentedCover, WrittenAsInThePlainCopy)
{
    const FragmentedCoverRow &r = GetParam();
    const std::string in = dir + "in." + r.ext;
    make_row(r, in);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.pictures.size(), r.covers.size());

    for (const char *format : {"mp4", "mov"}) {
        for (const char *flags : {"", "-movflags frag_keyframe+empty_moov "}) {
            if (!*flags && r.to_pipe)
                continue;
            SCOPED_TRACE(std::string(r.name) + ": -map 0 -c copy " + flags + "-f " + format + " through " +
                         via_name(r.via) + (r.to_pipe ? " to a pipe" : ""));
            const std::string out = dir + "out." + format;
            const std::string target = r.to_pipe ? "- > " + single_quoted(out) : single_quoted(out);
            const Run got = read(r.via, in, std::string("-map 0 -c copy -bitexact ") + flags + "-f " + format + " " +
                                                target);
            std::printf("[ fragmented cover ] %-26s %-4s %-8s exit %d\n", r.name, format, *flags ? "frag" : "plain",
                        got.code);
            EXPECT_EQ(got.code, 0) << got.log;
            for (const std::string &line : lines_of(got.log))
                ADD_FAILURE() << "a line on an intact file: " << line;
            expect_covers(out, format, dir, r.covers);
            EXPECT_TRUE(contents_of(out).media == input.media) << "the tracks are not the input's";
            if (have_tool("mediainfo")) {
                int status = 0;
                const std::string counts = run_command(
                    "mediainfo '--Inform=General;%VideoCount%/%AudioCount%/%OtherCount%' " + single_quoted(out),
                    &status);
                EXPECT_EQ(counts, std::string(r.video_count) + "/1/\n") << "a track made of a picture";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidFragmentedCover, ::testing::ValuesIn(kFragmentedCoverRows),
                         nxtest::NameFrom<&FragmentedCoverRow::name>());

// --- Pictures of other kinds ---------------------------------------------------
// mkvmerge attaches a GIF, a BMP or a WebP picture to a song, under its
// own MIME type or labelled image/jpeg, beside the JPEG labelled so: the
// bytes decide. (A WebP under its own type stays an attached file, as the
// attached files' suite has it.) Copied with -map 0 to MP4 and MOV, from disk and a pipe,
// the run exits 0 with the song whole; a BMP is a cover of its type (27)
// with its bytes and no line, a GIF or WebP is left out on one line that
// names it.

struct OtherPictureRow {
    const char *name;
    const char *file; // p.gif, p.bmp, p.webp, cover.jpg in $D
    const char *mime;
    bool kept;
    Via via;
};

void PrintTo(const OtherPictureRow &r, std::ostream *os)
{
    *os << r.name;
}

const OtherPictureRow kOtherPictureRows[] = {
    {"GifDisk", "p.gif", "image/gif", false, Via::Disk},
    {"GifLabelledJpegPipe", "p.gif", "image/jpeg", false, Via::Pipe},
    {"BmpDisk", "p.bmp", "image/bmp", true, Via::Disk},
    {"BmpLabelledJpegDisk", "p.bmp", "image/jpeg", true, Via::Disk},
    {"BmpLabelledJpegPipe", "p.bmp", "image/jpeg", true, Via::Pipe},
    {"WebpLabelledJpegDisk", "p.webp", "image/jpeg", false, Via::Disk},
    {"JpegLabelledJpegPipe", "cover.jpg", "image/jpeg", true, Via::Pipe},
};

// Small pictures of the other kinds: a GIF of one pixel, a BMP of 2 x 2
// pixels, a lossless WebP of one pixel.
void write_other_pictures(const std::string &dir)
{
    write_file_bytes(dir + "p.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                                     0xFF, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, ';'});
    Bytes bmp = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
    bmp.resize(54, 0);
    bmp[34] = 16; // the pixels' size
    for (int row = 0; row < 2; row++)
        bmp.insert(bmp.end(), {0, 0, 0xFF, 0xFF, 0, 0, 0, 0});
    write_file_bytes(dir + "p.bmp", bmp);
    write_file_bytes(dir + "p.webp", {'R', 'I', 'F', 'F', 0x1A, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
                                      0x0D, 0, 0, 0, 0x2F, 0, 0, 0, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88,
                                      0xFE, 0x07, 0});
}

using KorvidOtherPicture = CoverFixture<OtherPictureRow>;

TEST_P(KorvidOtherPicture, TheBytesDecide)
{
    const OtherPictureRow &r = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mkvmerge");
    std::string why;
    ASSERT_TRUE(make_sources(&why)) << why;
    write_other_pictures(dir);
    const std::string in = dir + "in.mka";
    ASSERT_EQ(make((std::string("mkvmerge -q -o $OUT --attachment-mime-type ") + r.mime + " --attach-file $D/" +
                    r.file + " $D/aac.aac; [ $? -le 1 ]")
                       .c_str(),
                   in),
              "");
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.media.size(), 1u);

    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(std::string(r.name) + ": -map 0 -c copy -f " + format + " through " + via_name(r.via));
        const std::string out = dir + "out." + format;
        const Run got = read(r.via, in, std::string("-map 0 -c copy -bitexact -f ") + format + " " + single_quoted(out));
        std::printf("[ other picture ] %-22s %-4s exit %d\n", r.name, format, got.code);
        EXPECT_EQ(got.code, 0) << got.log;
        const std::vector<std::string> lines = lines_of(got.log);
        if (r.kept) {
            for (const std::string &line : lines)
                ADD_FAILURE() << "a line on an intact file: " << line;
            expect_covers(out, format, dir, {r.file});
        } else {
            ASSERT_EQ(lines.size(), 1u) << got.log;
            EXPECT_NE(lines[0].find("Stream #1 (attached picture, "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(std::string("\"") + r.file + "\""), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("the picture is left out"), std::string::npos) << lines[0];
            EXPECT_TRUE(covr_items(out).empty()) << "a cover written of bytes it cannot type";
        }
        EXPECT_TRUE(contents_of(out).media == input.media) << "the song is not the input's";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidOtherPicture, ::testing::ValuesIn(kOtherPictureRows),
                         nxtest::NameFrom<&OtherPictureRow::name>());

// --- A cover that states a huge size -----------------------------------------
// AtomicParsley puts on GStreamer's M4A a PNG whose IHDR states
// 2147483647 x 2147483647 (its checksum made right), beside a JPEG that
// states 65535 x 65535: a cover needs no size. Copied by default and with
// -map 0 to MP4 and MOV, from disk and a pipe: exit 0, no line, the cover
// its bytes, the song whole.

struct HugeCoverRow {
    const char *name;
    bool png;
    Via via;
};

void PrintTo(const HugeCoverRow &r, std::ostream *os)
{
    *os << r.name;
}

const HugeCoverRow kHugeCoverRows[] = {
    {"PngDisk", true, Via::Disk},
    {"PngPipe", true, Via::Pipe},
    {"Jpeg65535Disk", false, Via::Disk},
};

using KorvidHugeCover = CoverFixture<HugeCoverRow>;

TEST_P(KorvidHugeCover, CopiedAsItsBytes)
{
    const HugeCoverRow &r = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 AtomicParsley");
    std::string why;
    ASSERT_TRUE(make_sources(&why)) << why;
    Bytes picture = read_file_bytes(dir + (r.png ? "cover.png" : "cover.jpg"));
    if (r.png) {
        ASSERT_GE(picture.size(), 33u);
        ASSERT_EQ(memcmp(&picture[12], "IHDR", 4), 0);
        for (int i = 16; i < 24; i++)
            picture[i] = (i == 16 || i == 20) ? 0x7F : 0xFF;
        const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
        const uint32_t crc = nx_crc(table, UINT32_MAX, &picture[12], 17) ^ UINT32_MAX;
        for (int i = 0; i < 4; i++)
            picture[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    } else {
        size_t sof = 2;
        while (sof + 9 < picture.size() && !(picture[sof] == 0xFF && picture[sof + 1] == 0xC0))
            sof++;
        ASSERT_LT(sof + 9, picture.size()) << "no frame header";
        for (int i = 5; i < 9; i++)
            picture[sof + i] = 0xFF;
    }
    const std::string name = r.png ? "huge.png" : "huge.jpg";
    write_file_bytes(dir + name, picture);
    const std::string in = dir + "in.m4a";
    ASSERT_EQ(make((GST_M4A_AAC " && AtomicParsley $OUT --artwork $D/" + name + " --overWrite >/dev/null").c_str(), in),
              "");
    const Contents input = contents_of(in);
    ASSERT_TRUE(input.opened);
    ASSERT_EQ(input.pictures.size(), 1u);
    EXPECT_EQ(input.pictures[0].width, r.png ? INT32_MAX : 65535);

    for (const char *format : {"mp4", "mov"}) {
        for (const char *map : {"", "-map 0 "}) {
            SCOPED_TRACE(std::string(r.name) + ": " + map + "-c copy -f " + format + " through " + via_name(r.via));
            const std::string out = dir + "out." + format;
            const Run got = read(r.via, in, std::string(map) + "-c copy -bitexact -f " + format + " " + single_quoted(out));
            std::printf("[ huge cover ] %-14s %-4s %-8s exit %d\n", r.name, format, *map ? "-map 0" : "default",
                        got.code);
            EXPECT_EQ(got.code, 0) << got.log;
            for (const std::string &line : lines_of(got.log))
                ADD_FAILURE() << "a line on an intact file: " << line;
            expect_covers(out, format, dir, {name});
            EXPECT_TRUE(contents_of(out).media == input.media) << "the song is not the input's";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidHugeCover, ::testing::ValuesIn(kHugeCoverRows),
                         nxtest::NameFrom<&HugeCoverRow::name>());

} // namespace

