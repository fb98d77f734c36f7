// An MP4 or MOV with chapters, copied again. The chapters come from a
// Matroska file mkvmerge makes with named chapters; korvid writes them
// into MP4 and MOV as a QuickTime chapter text track (with and without the
// chapter list box, index first or last). Copying that file again with
// -map 0 to MP4 and to MOV, from disk, a pipe and a FIFO:
//   - exit 0 and no line;
//   - the copy holds the video and the sound, every packet unchanged, and
//     no other track (mediainfo counts no text and no other track, mkvmerge
//     lists video and audio);
//   - its chapters are the source's: titles and start times, as korvid and
//     mediainfo read them;
//   - through a pipe or a FIFO, the disk read's packets and chapters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libnxformat/nxformat.h"
#include "libnxformat/scoped.h"
#include "libnxutil/dict.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_read_via.h"

namespace {

struct Chapter {
    std::string title;
    int64_t start_ms;
    bool operator==(const Chapter &) const = default;
};

struct Held {
    bool opened = false;
    std::vector<NXMediaType> streams;
    std::vector<Chapter> chapters;
};

Held held_by(const std::string &path)
{
    Held h;
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return h;
    NxInputContextPtr ic(raw);
    h.opened = true;
    for (unsigned i = 0; i < ic->nb_streams; i++)
        h.streams.push_back(ic->streams[i]->codecpar->codec_type);
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const NXChapter *c = ic->chapters[i];
        const NXDictionaryEntry *t = nx_dict_get(c->metadata, "title", nullptr, 0);
        const double s = (double)c->start * c->time_base.num / c->time_base.den;
        h.chapters.push_back({t ? t->value : "", std::llround(s * 1000)});
    }
    return h;
}

// Packets by stream, without their times (the copy may choose another time
// scale): size and checksum.
std::vector<std::vector<std::pair<int, uint32_t>>> payloads(const std::string &path)
{
    std::vector<std::vector<std::pair<int, uint32_t>>> out;
    for (const FilePacket &p : file_packets(path)) {
        if (p.stream >= (int)out.size())
            out.resize(p.stream + 1);
        out[p.stream].push_back({p.size, p.crc});
    }
    return out;
}

// The chapter titles mediainfo lists for the file, in time order (one menu
// per chapter source it finds; the first is taken).
std::vector<Chapter> mediainfo_chapters(const std::string &path)
{
    std::vector<Chapter> out;
    int status = 0;
    const std::string all = run_command("mediainfo " + single_quoted(path) + " 2>/dev/null", &status);
    const size_t menu = all.find("\nMenu");
    if (menu == std::string::npos)
        return out;
    // The lines "00:00:00.500   : Chapter 02" of the first menu.
    std::istringstream in(all.substr(menu + 1));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() && !out.empty())
            break;
        int h, m, s, ms;
        char title[256];
        if (sscanf(line.c_str(), "%d:%d:%d.%d : %255[^\n]", &h, &m, &s, &ms, title) == 5)
            out.push_back({title, ((h * 60 + m) * 60 + s) * 1000 + ms});
    }
    return out;
}

struct Row {
    const char *name;
    const char *movflags; // how korvid wrote the chapters
    const char *format;   // of the file korvid wrote
    Via via;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

const Row kRows[] = {
    {"Mp4Disk", "", "mp4", Via::Disk},
    {"Mp4NoChapterListDisk", "+disable_chpl", "mp4", Via::Disk},
    {"Mp4FaststartDisk", "+faststart", "mp4", Via::Disk},
    {"Mp4FaststartPipe", "+faststart", "mp4", Via::Pipe},
    {"MovDisk", "", "mov", Via::Disk},
    {"MovFaststartNoChapterListPipe", "+faststart+disable_chpl", "mov", Via::Pipe},
    {"MovFaststartNoChapterListFifo", "+faststart+disable_chpl", "mov", Via::Fifo},
};

class KorvidMovChapterCopy : public DamagedFixture<Row> {};

TEST_P(KorvidMovChapterCopy, CopiedAgainAsChaptersAlone)
{
    const Row &r = GetParam();
    SKIP_WITHOUT_TOOLS("mkvmerge mediainfo");
    const std::string src = dir + "src.mkv", in = dir + "in." + r.format;
    ASSERT_EQ(run_recipe(dir, "printf 'CHAPTER01=00:00:00.000\\nCHAPTER01NAME=Intro\\n"
                              "CHAPTER02=00:00:00.700\\nCHAPTER02NAME=Middle part\\n"
                              "CHAPTER03=00:00:01.500\\nCHAPTER03NAME=End\\n' > $D/chapters.txt && "
                              "mkvmerge -q -o $D/src.mkv --chapters $D/chapters.txt $DATA/h264-main-aac.mp4; "
                              "[ $? -le 1 ] && $K -nostdin -v error -y -i $D/src.mkv -map 0 -c copy " +
                                  std::string(*r.movflags ? "-movflags " : "") + r.movflags + " -f " + r.format + " " + single_quoted(in)),
              "");
    const std::vector<Chapter> want = {{"Intro", 0}, {"Middle part", 700}, {"End", 1500}};
    ASSERT_EQ(held_by(src).chapters, want);
    const Held input = held_by(in);
    ASSERT_TRUE(input.opened);
    EXPECT_EQ(input.chapters, want) << "the file korvid wrote";
    EXPECT_EQ(input.streams, (std::vector<NXMediaType>{NXMEDIA_TYPE_VIDEO, NXMEDIA_TYPE_AUDIO}))
        << "the chapter track is offered as a stream";
    const auto media = payloads(in);
    ASSERT_EQ(media.size(), 2u);

    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(std::string(r.name) + " -> " + format + " through " + via_name(r.via));
        const std::string out = dir + "out." + format;
        const std::string args = std::string("-map 0 -c copy -f ") + format + " " + single_quoted(out);
        const ViaRun got = korvid_via(r.via, dir, in, args);
        expect_quiet(got);

        const Held copy = held_by(out);
        ASSERT_TRUE(copy.opened);
        EXPECT_EQ(copy.streams, (std::vector<NXMediaType>{NXMEDIA_TYPE_VIDEO, NXMEDIA_TYPE_AUDIO}));
        EXPECT_EQ(copy.chapters, want);
        EXPECT_TRUE(payloads(out) == media) << "the packets are not the input's";

        // Independent readers: no track beside the video and the sound,
        // the chapters where they were.
        EXPECT_EQ(mediainfo("General;%VideoCount%/%AudioCount%/%TextCount%/%OtherCount%", out), "1/1//\n");
        EXPECT_EQ(mediainfo_chapters(out), want);
        if (have_tool("mkvmerge")) {
            int status = 0;
            const std::string json = run_command("mkvmerge -J " + single_quoted(out), &status);
            EXPECT_EQ(count_of(json, "\"type\": \"video\""), 1u) << json;
            EXPECT_EQ(count_of(json, "\"type\": \"audio\""), 1u) << json;
            EXPECT_EQ(count_of(json, "\"type\": \"subtitles\""), 0u) << json;
        }

        if (r.via != Via::Disk) {
            const std::string disk_out = dir + "disk." + format;
            const ViaRun disk = korvid_via(Via::Disk, dir, in,
                                           std::string("-map 0 -c copy -f ") + format + " " + single_quoted(disk_out));
            EXPECT_EQ(disk.code, 0) << disk.log;
            EXPECT_TRUE(file_packets(out) == file_packets(disk_out)) << "not the disk read's packets";
            EXPECT_EQ(held_by(disk_out).chapters, copy.chapters);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidMovChapterCopy, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
