// The built program reading, through a pipe and a FIFO, Matroska files that
// an editor changed in place so that it moved elements behind the Clusters:
// the Tracks (a language or a name set on a file with no room after them),
// Chapters, Tags or an attachment added, a second SeekHead listing the Info
// with them, or the Info alone (a title set), of the default TimestampScale
// or one of its own. Each gives the packets, chapters, title and streams of
// the disk read, exit 0 and no line of damage, and the output's metadata (as
// korvid's probe and mediainfo read it) that of the disk read's output, but
// where one line names what an output could not take any more. Its Tracks
// lying farther behind than the input can hold, a file is refused by name
// with the status of an input that must be read by seeking, as its twin
// within the bound is read; so is its Info of a scale of its own, met after
// the blocks it times were read (of the default scale, the blocks were
// timed right). The
// files are made at run time with GStreamer and the Matroska tools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/param_name.h"

namespace {

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

const char *const kOpus = "audiotestsrc num-buffers=40 samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=2 ! "
                          "opusenc ! queue ! m. ";
const char *const kVp8Vorbis =
    "videotestsrc pattern=ball num-buffers=75 ! video/x-raw,width=96,height=64,framerate=25/1 ! "
    "vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. audiotestsrc num-buffers=30 samplesperbuffer=4410 ! "
    "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! queue ! m. ";
// PCM of 7.7 MB, and its twin of 0.77 MB: more and less than the 4 MiB
// that a one-pass input holds here (-seek_hold).
const char *const kLongPcm = "audiotestsrc num-buffers=40 samplesperbuffer=48000 ! "
                             "audio/x-raw,format=S16LE,rate=48000,channels=2 ! queue ! m. ";
const char *const kShortPcm = "audiotestsrc num-buffers=4 samplesperbuffer=48000 ! "
                              "audio/x-raw,format=S16LE,rate=48000,channels=2 ! queue ! m. ";

struct Source {
    const char *mux;     // GStreamer's muxer
    const char *streams; // what goes into it
    bool remux;          // by mkvmerge after
};

const Source kWebm = {"webmmux", kOpus, false};
const Source kLiveWebm = {"webmmux streamable=true", kOpus, false};
const Source kMkv = {"matroskamux", kVp8Vorbis, false};
const Source kMkvmerge = {"matroskamux", kVp8Vorbis, true};
const Source kLong = {"matroskamux", kLongPcm, false};
const Source kShort = {"matroskamux", kShortPcm, false};
// A TimestampScale of 20.833 us.
const Source kFineMkv = {"matroskamux timecodescale=20833", kVp8Vorbis, false};
const Source kFineLong = {"matroskamux timecodescale=20833", kLongPcm, false};
const Source kFineShort = {"matroskamux timecodescale=20833", kShortPcm, false};
// Opus through matroskamux: an ordinary file of it ends with Tags (the
// track's bit rate) that the SeekHead lists.
const Source kMkaOpus = {"matroskamux", kOpus, false};
// A song as mkvmerge writes it.
const Source kMp3Song = {"matroskamux",
                         "audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! queue ! m. ",
                         true};

// The edits, mkvpropedit's arguments (the files they add made beside).
const char *const kLang = "--edit track:1 --set language=ger";
const char *const kChapters = "--chapters ch.txt";
const char *const kTitleChapters = "--edit info --set title=T --chapters ch.txt";
const char *const kTitleTags = "--edit info --set title=T --tags global:tags.xml";
const char *const kAttachment = "--add-attachment notes.bin";
const char *const kTitle = "--edit info --set title=T";
// Too large for the room mkvmerge leaves: written after the Clusters, in a
// second SeekHead that the first lists alone, the Info staying in front.
const char *const kCoverTitle = "--add-attachment cover.jpg --edit info --set title=T";
const char *const kLargeAttachmentTitle = "--add-attachment large.bin --edit info --set title=T";
const char *const kCoverTagsTitle = "--add-attachment cover.jpg --tags global:tags.xml --edit info --set title=T";
// None: the file as the muxer wrote it.
const char *const kUnedited = "";

// The source made in dir as in.mkv and edited; true when every tool ran.
bool make_file(const std::string &dir, const Source &src, const char *edit)
{
    const std::string gst = "gst-launch-1.0 -q " + std::string(src.mux) + " name=m " + src.streams +
                            "m. ! filesink location=" + (src.remux ? "gst.mkv" : "in.mkv");
    // mkvmerge exits 1 on warnings only.
    const std::string remux = src.remux ? " && { mkvmerge -q -o in.mkv gst.mkv; [ \\$? -le 1 ]; }" : "";
    const std::string cmd =
        "cd '" + dir + "' && printf 'CHAPTER01=00:00:00.000\\nCHAPTER01NAME=One\\nCHAPTER02=00:00:01.500\\n"
        "CHAPTER02NAME=Two\\n' > ch.txt && printf '<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue>"
        "</Targets><Simple><Name>ARTIST</Name><String>Someone</String></Simple></Tag></Tags>\\n' > tags.xml && "
        "head -c 3000 /dev/zero > notes.bin && head -c 20000 /dev/zero > large.bin && "
        "gst-launch-1.0 -q videotestsrc pattern=snow num-buffers=1 ! video/x-raw,width=160,height=120 ! "
        "jpegenc ! filesink location=cover.jpg && " + gst + remux + (*edit ? " && mkvpropedit -q in.mkv " : "") + edit;
    int status = 0;
    run_command("timeout 120 sh -c \"" + cmd + "\" >/dev/null 2>&1", &status);
    return status == 0;
}

enum class Via { Pipe, Fifo };

struct Row {
    const char *name;
    const Source *source;
    const char *edit;
    Via via;
    const char *format; // of the output
    int exit;
    unsigned chapters, attachments; // from disk
    const char *left_out;           // the line that says what a pipe leaves out (null: none)
    bool piped_out = false;         // the output written to a pipe
    const char *options = nullptr;  // of the output (null: none)
    const char *refused = nullptr;  // past the bound, the Info's line (null: the Tracks')
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

// The line of a WebM output that has written its Tags before its input
// gave more.
const char *const kLateLeftOut = "The input gave metadata after this output had written where it goes (webm), left out:";

// The status of an input that must be read by seeking.
const int kMustSeek = NXERROR(ESPIPE) & 0xff;

const char *const kInfoPastHold = "The segment information (Info) of this file follows its media data (the "
                                  "Clusters) by more than the 4 MiB";

const Row kRows[] = {
    // Tracks behind the Clusters: held for, and read.
    {"WebmLangThroughPipe", &kWebm, kLang, Via::Pipe, "webm", 0, 0, 0},
    {"WebmLangThroughFifo", &kWebm, kLang, Via::Fifo, "webm", 0, 0, 0},
    {"LiveWebmChaptersThroughPipe", &kLiveWebm, kChapters, Via::Pipe, "mp4", 0, 2, 0},
    {"LiveWebmAttachmentThroughFifo", &kLiveWebm, kAttachment, Via::Fifo, "webm", 0, 0, 1},
    {"MkvLangThroughPipe", &kMkv, kLang, Via::Pipe, "webm", 0, 0, 0},
    {"ShortLangThroughPipe", &kShort, kLang, Via::Pipe, "mov", 0, 0, 0},
    // Their twin past the bound.
    {"LongLangThroughPipe", &kLong, kLang, Via::Pipe, "mov", kMustSeek, 0, 0},
    {"LongLangThroughFifo", &kLong, kLang, Via::Fifo, "mov", kMustSeek, 0, 0},
    // Chapters past the bound: the media is read, the chapters named as
    // left out.
    {"LongChaptersThroughPipe", &kLong, kChapters, Via::Pipe, "mov", 0, 2, 0,
     "The chapters (Chapters) of this file follow its media data (the Clusters) by more than the 4 MiB"},
    {"ShortChaptersThroughPipe", &kShort, kChapters, Via::Pipe, "mov", 0, 2, 0},
    // The Info in a second SeekHead after the Clusters.
    {"WebmTitleChaptersThroughPipe", &kWebm, kTitleChapters, Via::Pipe, "mp4", 0, 2, 0},
    {"LiveWebmTitleChaptersThroughFifo", &kLiveWebm, kTitleChapters, Via::Fifo, "mp4", 0, 2, 0},
    {"MkvTitleTagsThroughPipe", &kMkv, kTitleTags, Via::Pipe, "webm", 0, 0, 0},
    // Chapters and an attachment behind the Clusters.
    {"MkvChaptersThroughPipe", &kMkv, kChapters, Via::Pipe, "webm", 0, 2, 0},
    {"MkvChaptersThroughFifo", &kMkv, kChapters, Via::Fifo, "webm", 0, 2, 0},
    {"WebmAttachmentThroughPipe", &kWebm, kAttachment, Via::Pipe, "webm", 0, 0, 1},
    // Its Tags (a track's DESCRIPTION) at the end, as mkvmerge writes them.
    {"MkvmergeLangThroughPipe", &kMkvmerge, kLang, Via::Pipe, "webm", 0, 0, 0},
    {"MkvmergeTitleChaptersThroughFifo", &kMkvmerge, kTitleChapters, Via::Fifo, "webm", 0, 2, 0},
    // An attachment added with a title set: listed only in the second
    // SeekHead; a JPEG is read as the cover.
    {"Mp3SongCoverTitleThroughPipe", &kMp3Song, kCoverTitle, Via::Pipe, "mp4", 0, 0, 0},
    {"Mp3SongCoverTitleThroughFifo", &kMp3Song, kCoverTitle, Via::Fifo, "mov", 0, 0, 0},
    {"MkvmergeLargeAttachmentTitleThroughPipe", &kMkvmerge, kLargeAttachmentTitle, Via::Pipe, "webm", 0, 0, 1},
    // With Tags listed there too: they reach the output as from disk.
    {"Mp3SongCoverTagsTitleThroughPipe", &kMp3Song, kCoverTagsTitle, Via::Pipe, "mp4", 0, 0, 0},
    // The Info alone behind the Clusters, of a scale of its own or the
    // default one: held for, and read.
    {"FineMkvTitleThroughPipe", &kFineMkv, kTitle, Via::Pipe, "webm", 0, 0, 0},
    {"FineMkvTitleThroughFifo", &kFineMkv, kTitle, Via::Fifo, "webm", 0, 0, 0},
    {"ShortFineTitleThroughPipe", &kFineShort, kTitle, Via::Pipe, "mp4", 0, 0, 0},
    {"MkvTitleThroughPipe", &kMkv, kTitle, Via::Pipe, "webm", 0, 0, 0},
    {"WebmTitleThroughFifo", &kWebm, kTitle, Via::Fifo, "mp4", 0, 0, 0},
    // Their twins past the bound: of a scale of its own, refused; of the
    // default one, read, its title reaching the MP4 output at its end.
    {"LongFineTitleThroughPipe", &kFineLong, kTitle, Via::Pipe, "mp4", kMustSeek, 0, 0, nullptr, false, nullptr, kInfoPastHold},
    {"LongFineTitleThroughFifo", &kFineLong, kTitle, Via::Fifo, "mov", kMustSeek, 0, 0, nullptr, false, nullptr, kInfoPastHold},
    {"LongTitleThroughPipe", &kLong, kTitle, Via::Pipe, "mp4", 0, 0, 0},
    // The title and Tags behind the Clusters: an MP4/MOV output takes them
    // at its trailer, a WebM file its Tags (the title goes in its Info,
    // written with the header); one written to a pipe has written its Tags
    // and says what it left out. The Tags an ordinary file ends with go
    // the same way, with nothing to say.
    {"WebmTitleTagsThroughPipeToMp4", &kWebm, kTitleTags, Via::Pipe, "mp4", 0, 0, 0},
    {"LiveWebmTitleTagsThroughFifoToMp4", &kLiveWebm, kTitleTags, Via::Fifo, "mp4", 0, 0, 0},
    {"ShortTitleTagsThroughPipeToMov", &kShort, kTitleTags, Via::Pipe, "mov", 0, 0, 0},
    {"MkvmergeTitleTagsThroughFifoToPipe", &kMkvmerge, kTitleTags, Via::Fifo, "webm", 0, 0, 0, kLateLeftOut, true},
    {"WebmTitleTagsThroughPipeToPipe", &kWebm, kTitleTags, Via::Pipe, "webm", 0, 0, 0, kLateLeftOut, true},
    {"WebmTagsThroughFifoToWebm", &kWebm, "--tags global:tags.xml", Via::Fifo, "webm", 0, 0, 0},
    {"MkaOpusTagsAtEndThroughPipeToWebm", &kMkaOpus, kUnedited, Via::Pipe, "webm", 0, 0, 0},
    {"MkaOpusTagsAtEndThroughPipeToMp4", &kMkaOpus, kUnedited, Via::Pipe, "mp4", 0, 0, 0},
    // What the command line says of the metadata holds for what comes late
    // as for what was there: its values win, its maps are followed.
    {"WebmTitleTagsSetThroughPipeToMp4", &kWebm, kTitleTags, Via::Pipe, "mp4", 0, 0, 0, nullptr, false,
     "-metadata artist=Mine -metadata:s:a:0 title=Own"},
    {"ShortTitleTagsMappedThroughFifoToMov", &kShort, kTitleTags, Via::Fifo, "mov", 0, 0, 0, nullptr, false,
     "-map_metadata:s:a 0:g -map_metadata:g 0:s:a"},
};

// A copy of the media (no output here takes an attachment).
std::string copy_cmd(const std::string &in, const Row &r, const std::string &out)
{
    return "timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y -v warning -seek_hold 4194304 -i " + in +
           " -map 0:a -map 0:v? -c copy " + (r.options ? r.options : "") + " -f " + r.format + " " +
           (r.piped_out ? "pipe:3 3> " : "") + quoted(out);
}

// The input's streams as a probe lists them.
std::vector<std::string> listed(const std::string &log)
{
    std::vector<std::string> out;
    for (size_t at = log.find("Stream #0:"); at != std::string::npos; at = log.find("Stream #0:", at + 1))
        out.push_back(log.substr(at, log.find('\n', at) - at));
    return out;
}

// A log without the addresses of the objects that print it.
std::string without_addresses(std::string log)
{
    for (size_t at = log.find(" @ 0x"); at != std::string::npos; at = log.find(" @ 0x", at)) {
        size_t end = at + 5;
        while (end < log.size() && std::isxdigit(static_cast<unsigned char>(log[end])))
            end++;
        log.erase(at, end - at);
    }
    return log;
}

struct Written {
    unsigned chapters = 0;
    std::string title;
};

Written written(const std::string &path)
{
    Written w;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return w;
    w.chapters = ic->nb_chapters;
    const NXDictionaryEntry *e = nx_dict_get(ic->metadata, "title", nullptr, 0);
    w.title = e ? e->value : "";
    nx_format_close_input(&ic);
    return w;
}

// The metadata of a file as the probe lists it (the file's and its
// streams'), and the title and performer that mediainfo reads (and, of
// Matroska, the file's tags by name).
std::string metadata_listed(const std::string &path)
{
    int code = 0;
    const std::string log = run_command(std::string(KORVID_EXE) + " -hide_banner -i " + quoted(path) + " 2>&1", &code);
    std::string out;
    bool in = false;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.find("Metadata:") != std::string::npos)
            in = true;
        else if (in && line.rfind("      ", 0) == 0 && line.find(" : ") != std::string::npos)
            out += line + "\n";
        else
            in = false;
    }
    if (have_tool("mediainfo"))
        out += run_command("mediainfo --Inform='General;%Title%|%Track%|%Performer%|%ARTIST%' " + quoted(path) + " 2>&1",
                           &code);
    return out;
}

using MkvMovedElements = DamagedFixture<Row>;

TEST_P(MkvMovedElements, ReadAsFromDisk)
{
    const Row &r = GetParam();
    if (!have_tool("gst-launch-1.0") || !have_tool("mkvpropedit") || !have_tool("mkvmerge"))
        GTEST_SKIP() << "gst-launch-1.0, mkvpropedit or mkvmerge missing";
    ASSERT_TRUE(make_file(dir, *r.source, r.edit)) << "the file was not made";
    const std::string src = dir + "in.mkv";
    const std::string disk = dir + "disk." + r.format, out = dir + "out." + r.format, fifo = dir + "fifo";
    int code = 0;
    const std::string disk_log = run_command(copy_cmd(quoted(src), r, disk) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << disk_log;
    const std::vector<FilePacket> want = file_packets(disk);
    ASSERT_FALSE(want.empty());
    const Written from_disk = written(disk);
    EXPECT_EQ(from_disk.chapters, r.chapters);
    if (r.edit == kTitle) {
        EXPECT_EQ(from_disk.title, "T");
    }
    const std::string disk_probe = run_command(std::string(KORVID_EXE) + " -hide_banner -i " + quoted(src) + " 2>&1",
                                               &code);
    unsigned attachments = 0;
    for (const std::string &line : listed(disk_probe))
        attachments += line.find(": Attachment") != std::string::npos;
    EXPECT_EQ(attachments, r.attachments) << disk_probe;

    // Through a pipe or a FIFO: the copy, then a probe.
    const auto through = [&](const std::string &cmd) {
        if (r.via == Via::Pipe)
            return cmd + " < " + quoted(src);
        std::filesystem::remove(fifo);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The writer gives up with the program, should it never open the FIFO.
        return "(timeout 60 cat " + quoted(src) + " > " + quoted(fifo) + " 2>/dev/null &) ; " + cmd;
    };
    const std::string in = r.via == Via::Pipe ? "pipe:0" : quoted(fifo);
    int status = 0;
    const std::string log = run_command("(" + through(copy_cmd(in, r, out)) + ") 2>&1", &status);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("[ moved ] %-34s exit %3d  %s\n", r.name, code, last_line(log).c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_EQ(log.find(" is damaged"), std::string::npos) << log;
    if (r.exit && !r.refused) {
        // The cause named, on the last line what the input needs.
        EXPECT_NE(log.find("The track list (Tracks) of this file follows its media data"), std::string::npos)
            << log;
        EXPECT_NE(last_line(log).find("must be read by seeking, which this input cannot do"), std::string::npos)
            << log;
        return;
    }
    if (r.exit) {
        // The Info met after the blocks it times: the cause named once, the
        // read refused at its end, every block there.
        EXPECT_EQ(count_of(log, r.refused), 1u) << log;
        EXPECT_NE(last_line(log).find("Error reading input file #0"), std::string::npos) << log;
        EXPECT_NE(last_line(log).find("must be read by seeking, which this input cannot do"), std::string::npos)
            << log;
        EXPECT_EQ(file_packets(out).size(), want.size()) << log;
        return;
    }
    // The lines of the disk read and no other (but what was left out), its
    // packets and chapters.
    std::string lines = without_addresses(log);
    if (r.left_out) {
        EXPECT_EQ(count_of(lines, r.left_out), 1u) << log;
        const size_t at = lines.find(r.left_out);
        if (at != std::string::npos) {
            const size_t start = lines.rfind('\n', at);
            const size_t from = start == std::string::npos ? 0 : start + 1;
            lines.erase(from, lines.find('\n', at) + 1 - from);
        }
    }
    EXPECT_EQ(lines, without_addresses(disk_log));
    EXPECT_TRUE(file_packets(out) == want) << log;
    if ((r.edit == kCoverTitle || r.edit == kCoverTagsTitle) && have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo("General;%Cover%", disk), "Yes\n");
        EXPECT_EQ(mediainfo("General;%Cover%", out), "Yes\n") << log;
    }
    const Written piped = written(out);
    EXPECT_EQ(piped.chapters, r.left_out ? 0 : r.chapters);
    EXPECT_EQ(piped.title, from_disk.title);
    if (!r.left_out) {
        EXPECT_EQ(metadata_listed(out), metadata_listed(disk)) << log;
    }
    const std::string probe =
        run_command("(" + through(std::string(KORVID_EXE) + " -hide_banner -i " + in) + ") 2>&1", &status);
    EXPECT_EQ(listed(probe), listed(disk_probe)) << probe;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvMovedElements, ::testing::ValuesIn(kRows), nxtest::NameFrom<&Row::name>());

// The cover an edit added, listed only in a second SeekHead that lies past
// the bound (its twin within it is a row above): what that SeekHead lists
// is not known, and the cover is named left out where the read meets it,
// once; the song is copied whole, as from disk.
struct PastHoldRow {
    const char *name;
    Via via;
    const char *format;
};

void PrintTo(const PastHoldRow &r, std::ostream *os)
{
    *os << r.name;
}

const PastHoldRow kPastHoldRows[] = {
    {"ThroughPipeToMp4", Via::Pipe, "mp4"},
    {"ThroughFifoToMov", Via::Fifo, "mov"},
};

using MkvSecondSeekHeadPastHold = DamagedFixture<PastHoldRow>;

TEST_P(MkvSecondSeekHeadPastHold, NamesTheCoverLeftOut)
{
    const PastHoldRow &r = GetParam();
    if (!have_tool("gst-launch-1.0") || !have_tool("mkvpropedit") || !have_tool("mkvmerge") ||
        !have_tool("mediainfo"))
        GTEST_SKIP() << "gst-launch-1.0, mkvpropedit, mkvmerge or mediainfo missing";
    const Source long_mkvmerge = {"matroskamux", kLongPcm, true};
    ASSERT_TRUE(make_file(dir, long_mkvmerge, kCoverTitle)) << "the file was not made";
    const std::string src = dir + "in.mkv", disk = dir + "disk." + r.format, out = dir + "out." + r.format;
    const std::string copy = "timeout 60 " + std::string(KORVID_EXE) +
                             " -nostdin -hide_banner -y -v warning -seek_hold 4194304 -i ";
    const std::string tail = " -map 0 -c copy -f " + std::string(r.format) + " ";
    int code = 0;
    const std::string disk_log = run_command(copy + quoted(src) + tail + quoted(disk) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << disk_log;
    ASSERT_EQ(mediainfo("General;%Cover%", disk), "Yes\n") << disk_log;
    std::string cmd = copy + "pipe:0" + tail + quoted(out) + " < " + quoted(src);
    if (r.via == Via::Fifo) {
        const std::string fifo = dir + "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        cmd = "(timeout 60 cat " + quoted(src) + " > " + quoted(fifo) + " 2>/dev/null &) ; " + copy + quoted(fifo) +
              tail + quoted(out);
    }
    int status = 0;
    const std::string log = run_command("(" + cmd + ") 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_EQ(count_of(log, "The attachments (Attachments) of this file follow its media data (the Clusters) by "
                            "more than the 4 MiB that an input that cannot seek holds (-seek_hold): they are left "
                            "out (read it from a file to keep them).\n"),
              1u)
        << log;
    EXPECT_EQ(mediainfo("General;%Cover%", out), "\n") << log;
    std::vector<FilePacket> audio = file_packets(disk);
    audio.erase(std::remove_if(audio.begin(), audio.end(), [](const FilePacket &p) { return p.stream != 0; }),
                audio.end());
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(file_packets(out) == audio) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvSecondSeekHeadPastHold, ::testing::ValuesIn(kPastHoldRows),
                         nxtest::NameFrom<&PastHoldRow::name>());

// Damage in a file whose Tracks, Info and Chapters an edit moved behind the
// Clusters, the Cues lying between: through a pipe the Cues are among what
// is held to reach the moved elements, and witness the Clusters as from
// disk. Per row the exit status and last line through a pipe, beside the
// disk read's.
using mkv_damage::Bytes;

struct DamageRow {
    const char *name;
    std::function<Bytes(const Bytes &)> damage; // null: the intact file
    int exit;
    const char *last; // the last line holds this ("" not checked)
};

void PrintTo(const DamageRow &r, std::ostream *os)
{
    *os << r.name;
}

const DamageRow kDamageRows[] = {
    {"Intact", nullptr, 0, ""},
    {"CuedClusterVoid", mkv_damage::damage("void", {{MATROSKA_ID_SEGMENT}, {MATROSKA_ID_CLUSTER, 1}}), 183,
     "that the cues address is missing (a Void element is in its place): its blocks are lost"},
    {"FirstCuedClusterVoid", mkv_damage::damage("void", {{MATROSKA_ID_SEGMENT}, {MATROSKA_ID_CLUSTER, 0}}), 183,
     "that the cues address is missing (a Void element is in its place): its blocks are lost"},
    {"CuedKeyFrameVoid",
     mkv_damage::damage("void",
                        {{MATROSKA_ID_SEGMENT}, {MATROSKA_ID_CLUSTER, 2}, {MATROSKA_ID_SIMPLEBLOCK, 0}}),
     183, "that a cue addresses is missing (a Void element is in its place): a key frame is lost"},
};

using MkvMovedElementsDamage = DamagedFixture<DamageRow>;

TEST_P(MkvMovedElementsDamage, PipeNamesWhatTheDiskNames)
{
    const DamageRow &r = GetParam();
    if (!have_tool("gst-launch-1.0") || !have_tool("mkvpropedit") || !have_tool("mkvmerge"))
        GTEST_SKIP() << "gst-launch-1.0, mkvpropedit or mkvmerge missing";
    // Names and chapters too long for the room the muxer left before the
    // Clusters.
    std::string chapters;
    for (int i = 0; i < 200; i++) {
        char line[96];
        std::snprintf(line, sizeof(line), "CHAPTER%03d=00:00:%02d.%03d\nCHAPTER%03dNAME=Chapter %d of many\n", i + 1,
                      i / 100, i * 10 % 1000, i + 1, i);
        chapters += line;
    }
    std::FILE *f = std::fopen((dir + "many.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(chapters.c_str(), f);
    std::fclose(f);
    const std::string edit = "--edit track:1 --set language=ger --set name=" + std::string(6000, 'N') +
                             " --edit info --set title=" + std::string(6000, 'T') + " --chapters many.txt";
    ASSERT_TRUE(make_file(dir, kMkvmerge, edit.c_str())) << "the file was not made";
    const Bytes intact = read_file_bytes(dir + "in.mkv");
    {
        // The edit moved them: the Clusters come first.
        const EbmlTree tree(intact);
        const EbmlNode *cluster = mkv_damage::element(tree, {{MATROSKA_ID_SEGMENT}, {MATROSKA_ID_CLUSTER, 0}});
        for (const uint32_t id : {MATROSKA_ID_TRACKS, MATROSKA_ID_INFO, MATROSKA_ID_CHAPTERS, MATROSKA_ID_CUES}) {
            const EbmlNode *moved = mkv_damage::element(tree, {{MATROSKA_ID_SEGMENT}, {id}});
            ASSERT_TRUE(cluster && moved && moved->offset > cluster->offset) << std::hex << id;
        }
    }
    const Bytes damaged = r.damage ? r.damage(intact) : intact;
    ASSERT_EQ(damaged.size(), intact.size());
    const std::string in = dir + "damaged.mkv";
    write_file_bytes(in, damaged);
    const std::string args = " -map 0 -c copy -f webm ";
    int disk_code = 0, pipe_code = 0;
    const std::string disk = korvid("-i " + quoted(in) + args + quoted(dir + "disk.webm"), &disk_code);
    int status = 0;
    const std::string piped = run_command("timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y -i pipe:0" +
                                        args + quoted(dir + "pipe.webm") + " < " + quoted(in) + " 2>&1",
                                    &status);
    pipe_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("[ moved ] %-34s disk exit %3d, pipe exit %3d  %s\n", r.name, disk_code, pipe_code,
                last_line(piped).c_str());
    EXPECT_EQ(disk_code, r.exit) << disk;
    EXPECT_EQ(pipe_code, r.exit) << piped;
    EXPECT_NE(last_line(disk).find(r.last), std::string::npos) << disk;
    std::string disk_last = last_line(disk);
    const size_t name = disk_last.find(in);
    if (name != std::string::npos)
        disk_last.replace(name, in.size(), "pipe:0");
    if (r.exit)
        EXPECT_EQ(last_line(piped), disk_last) << piped;
    else
        EXPECT_EQ(piped.find(" is damaged"), std::string::npos) << piped;
    EXPECT_TRUE(file_packets(dir + "pipe.webm") == file_packets(dir + "disk.webm"));
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvMovedElementsDamage, ::testing::ValuesIn(kDamageRows),
                         nxtest::NameFrom<&DamageRow::name>());

} // namespace
