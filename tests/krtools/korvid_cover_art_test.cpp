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
// An attachment that is no picture raises no line in a copy that leaves it
// out; mapped into MP4 or MOV, which cannot hold it, the run ends naming
// the stream and -map -0:t, and with that it succeeds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string shell_quoted(const std::string &s)
{
    return "'" + s + "'";
}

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

enum class Via { Disk, Pipe, Fifo };

const char *via_name(Via v)
{
    return v == Via::Pipe ? "a pipe" : v == Via::Fifo ? "a FIFO" : "disk";
}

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
};

bool tools_missing(const char *tools, std::string *which)
{
    std::istringstream in(std::string("gst-launch-1.0 ") + tools);
    for (std::string tool; in >> tool;)
        if (!have_tool(tool.c_str())) {
            *which = tool;
            return true;
        }
    return false;
}

class KorvidCoverArt : public DamagedFixture<Row> {
protected:
    // The pictures, the text, the font and the sound the rows are made of.
    bool make_sources(std::string *why)
    {
        const std::string d = shell_quoted(dir);
        const std::string cmd =
            "cd " + d +
            " && gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=120,height=90,format=I420 ! "
            "jpegenc ! filesink location=cover.jpg"
            " && gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=1 ! video/x-raw,width=77,height=33 ! "
            "pngenc ! filesink location=cover.png"
            " && printf 'notes kept with the file\\n' > notes.txt"
            " && head -c 300 /dev/zero | tr '\\0' 'F' > font.ttf"
            " && cp " + shell_quoted(test_data_path("aac-lc-stereo-44k.aac")) + " aac.aac";
        int status = 0;
        *why = run_command("(" + cmd + ") 2>&1", &status);
        return status == 0;
    }

    std::string make(const char *recipe, const std::string &out)
    {
        const std::string data = test_data_path("h264-main-aac.mp4");
        const std::string cmd = "D=" + shell_quoted(dir.substr(0, dir.size() - 1)) + " DATA=" +
                                shell_quoted(data.substr(0, data.rfind('/'))) + " OUT=" + shell_quoted(out) + "; " + recipe;
        int status = 0;
        const std::string log = run_command("(" + cmd + ") 2>&1 </dev/null", &status);
        return status == 0 ? "" : cmd + "\n" + log + "(exit status " + std::to_string(status) + ")";
    }

    // Makes the row's file at `out`; the test is skipped where a tool it
    // needs is missing.
    void make_row(const Row &r, const std::string &out)
    {
        std::string missing;
        if (tools_missing(r.tools, &missing))
            GTEST_SKIP() << missing << " is not installed: the file of this row cannot be made";
        std::string why;
        ASSERT_TRUE(make_sources(&why)) << why;
        ASSERT_EQ(make(r.command, out), "") << "the file was not made";
    }

    struct Run {
        int code = -1;
        std::string log;
    };

    Run read(Via via, const std::string &in, const std::string &args)
    {
        const std::string exe = std::string(KORVID_EXE) + " -nostdin -hide_banner -nostats -v warning -y ";
        const std::string fifo = dir + "in.fifo";
        std::string cmd;
        switch (via) {
        case Via::Disk: cmd = "timeout 60 " + exe + "-i " + shell_quoted(in) + " " + args + "; echo \"exit $?\""; break;
        case Via::Pipe: cmd = "cat " + shell_quoted(in) + " | timeout 60 " + exe + "-i - " + args + "; echo \"exit $?\""; break;
        case Via::Fifo:
            unlink(fifo.c_str());
            if (mkfifo(fifo.c_str(), 0600) != 0)
                return {};
            cmd = "cat " + shell_quoted(in) + " > " + shell_quoted(fifo) + " & c=$!; timeout 60 " + exe + "-i " + shell_quoted(fifo) +
                  " " + args + "; r=$?; kill $c 2>/dev/null; wait $c 2>/dev/null; echo \"exit $r\"";
            break;
        }
        int status = 0;
        Run r;
        r.log = run_command("{ " + cmd + "; } 2>&1 </dev/null", &status);
        const size_t at = r.log.rfind("exit ");
        if (at != std::string::npos) {
            r.code = std::stoi(r.log.substr(at + 5));
            r.log.erase(at);
        }
        return r;
    }
};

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
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \r") != std::string::npos && !ignored(line))
            out.push_back(line);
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
            const Run got = read(r.via, in, args + shell_quoted(stem));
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
                const Run disk = read(Via::Disk, in, args + shell_quoted(disk_out));
                EXPECT_EQ(disk.code, 0) << disk.log;
                EXPECT_TRUE(file_packets(stem) == file_packets(disk_out)) << "not the disk read's packets";
            }
            // Independent readers.
            if (have_tool("mediainfo")) {
                int status = 0;
                const std::string b64 = run_command(
                    "mediainfo --Cover_Data=base64 '--Inform=General;%Cover_Data%' " + shell_quoted(stem), &status);
                EXPECT_TRUE(base64_decoded(b64) == picture) << "mediainfo reads another cover: " << b64.size()
                                                            << " characters of base64";
            }
            if (!strcmp(format, "mp4") && have_tool("AtomicParsley")) {
                int status = 0;
                const std::string log = run_command("cd " + shell_quoted(dir) + " && AtomicParsley " + shell_quoted(stem) +
                                                        " -E 2>&1",
                                                    &status);
                const std::string art = stem.substr(0, stem.rfind('.')) + "_artwork_1." + (png ? "png" : "jpg");
                EXPECT_TRUE(read_file_bytes(art) == picture) << "AtomicParsley extracts another cover:\n" << log;
                unlink(art.c_str());
            }
        }
    }
    if (HasFailure())
        std::printf("[ cover art ] %s: the file was made by: %s\n", r.name, r.command);
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidCoverArt, ::testing::ValuesIn(kPictureRows), nxtest::NameFrom<&Row::name>());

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
    const Run plain = read(r.via, in, "-c copy -f mp4 " + shell_quoted(dir + "plain.mp4"));
    EXPECT_EQ(plain.code, 0) << plain.log;
    for (const std::string &line : lines_of(plain.log))
        ADD_FAILURE() << "a line on an intact file: " << line;
    EXPECT_TRUE(contents_of(dir + "plain.mp4").media == input.media);

    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(std::string(r.name) + " to " + format);
        const Run mapped = read(r.via, in, std::string("-map 0 -c copy -f ") + format + " " + shell_quoted(dir + "all"));
        EXPECT_NE(mapped.code, 0);
        EXPECT_NE(mapped.log.find(attached + " is an attached file"), std::string::npos) << mapped.log;
        EXPECT_NE(last_line(mapped.log).find("-map -0:t"), std::string::npos) << mapped.log;
        const Run left_out =
            read(r.via, in, std::string("-map 0 -map -0:t -c copy -f ") + format + " " + shell_quoted(dir + "rest"));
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
        const Run good = read(r.via, intact, args + shell_quoted(dir + "good.mp4"));
        EXPECT_EQ(good.code, 0) << good.log;
        for (const std::string &line : lines_of(good.log))
            ADD_FAILURE() << "a line on the intact file: " << line;
        EXPECT_TRUE(contents_of(dir + "good.mp4").media == whole.media);

        const Run got = read(r.via, in, args + shell_quoted(dir + "out.mp4"));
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
                shell_quoted(test_data_path("h264-main-aac.mp4")) + " -attach " + shell_quoted(notes) +
                " -c copy -f " + format + " " + shell_quoted(out) + " 2>&1 </dev/null",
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
