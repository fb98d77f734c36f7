// The built program copying Matroska/WebM test files with one element
// damaged, as a damaged download or disk leaves them: an element's id made
// Void (the same bytes spanned) or a value's bytes made 0xFF. Per row the
// exit status, the last line, and every stream of the copy against the
// copy of the intact file: the same packets at the same times, left out,
// or only the damaged block's packets missing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/mathematics.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/korvid_read_via.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using namespace mkv_damage;

constexpr uint32_t SEGMENT = MATROSKA_ID_SEGMENT, TRACKS = MATROSKA_ID_TRACKS,
                   ENTRY = MATROSKA_ID_TRACKENTRY, CLUSTER = MATROSKA_ID_CLUSTER;

// The n-th SimpleBlock of the first Cluster that belongs to a track.
std::function<Bytes(const Bytes &)> block_ff(uint8_t track, int n)
{
    return [track, n](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *cluster = element(tree, {{SEGMENT}, {CLUSTER}});
        int seen = 0;
        for (const EbmlNode *blk : cluster->all(MATROSKA_ID_SIMPLEBLOCK))
            if (b[blk->data_offset] == (0x80 | track) && seen++ == n)
                return make_ff(b, *blk);
        return Bytes();
    };
}

// An unsigned value set, in the bytes it has.
std::function<Bytes(const Bytes &)> set_uint(std::initializer_list<Step> path, uint64_t value)
{
    const std::vector<Step> steps(path);
    return [steps, value](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *node = element(tree, steps);
        if (!node)
            return Bytes();
        Bytes out = b;
        for (uint64_t i = 0; i < node->size; i++)
            out[node->data_offset + i] = (uint8_t)(value >> (8 * (node->size - 1 - i)));
        return out;
    };
}

// The n-th Cluster's Timestamp moved after its first `blocks` blocks (all
// of them when it has fewer): the same bytes, in another order.
std::function<Bytes(const Bytes &)> timestamp_after_blocks(int n, int blocks)
{
    return [n, blocks](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *cluster = element(tree, {{SEGMENT}, {CLUSTER, n}});
        if (!cluster)
            return Bytes();
        const EbmlNode *ts = cluster->child(MATROSKA_ID_CLUSTERTIMECODE);
        if (!ts)
            return Bytes();
        const auto bytes_of = [&b](const EbmlNode &c) {
            return Bytes(b.begin() + (std::ptrdiff_t)c.offset, b.begin() + (std::ptrdiff_t)(c.data_offset + c.size));
        };
        Bytes children;
        int seen = 0;
        bool placed = false;
        for (const EbmlNode &c : cluster->children) {
            if (&c == ts)
                continue;
            const Bytes one = bytes_of(c);
            children.insert(children.end(), one.begin(), one.end());
            if ((c.id == MATROSKA_ID_SIMPLEBLOCK || c.id == MATROSKA_ID_BLOCKGROUP) && ++seen == blocks) {
                const Bytes t = bytes_of(*ts);
                children.insert(children.end(), t.begin(), t.end());
                placed = true;
            }
        }
        if (!placed) {
            const Bytes t = bytes_of(*ts);
            children.insert(children.end(), t.begin(), t.end());
        }
        if (children.size() != cluster->size)
            return Bytes();
        Bytes out = b;
        std::copy(children.begin(), children.end(), out.begin() + (std::ptrdiff_t)cluster->data_offset);
        return out;
    };
}

// The value of an EBML header element made 0xFF.
std::function<Bytes(const Bytes &)> header_ff(uint32_t id)
{
    return damage("ff", {{EBML_ID_HEADER}, {id}});
}

const Row kRows[] = {
    // TrackType missing or impossible: the CodecID says what the track is.
    {"TrackTypeVoidReadFromCodecId", "av1-opus.webm",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 1}, {MATROSKA_ID_TRACKTYPE}}), 0, "",
     "Track 2: its TrackType is missing (0); its CodecID 'A_OPUS' says what it is", {"same", "same"}},
    {"TrackTypeFfReadFromCodecId", "h264-mp3-chapters.mkv",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKTYPE}}), 0, "",
     "its TrackType is invalid (255)", {"same", "same"}},
    // A type Matroska defines that this reader does not read (buttons):
    // the track is left out as before the type was checked, no damage.
    {"TrackTypeButtons", "av1-opus.webm",
     set_uint({{SEGMENT}, {TRACKS}, {ENTRY, 1}, {MATROSKA_ID_TRACKTYPE}}, 18), 0, "", "", {"same", "-"}},
    // A Cluster's Timestamp after some of its blocks (or all of them)
    // times them as if it came first.
    {"ClusterTimestampAfterBlocks", "h264-mp3-chapters.mkv", timestamp_after_blocks(1, 3), 0, "", "",
     {"same", "same"}},
    {"FirstClusterTimestampLast", "av1-opus.webm", timestamp_after_blocks(0, 1 << 30), 0, "", "",
     {"same", "same"}},
    // A Cluster without its Timestamp: a cue of one of its blocks gives it,
    // else its blocks are named as lost and every other block is kept.
    {"ClusterTimestampVoidFromCue", "h264-mp3-chapters.mkv",
     damage("void", {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "has no Timestamp: the cue of its block at 0xbd57 gives it (1000)", {"same", "same"}},
    {"FirstClusterTimestampVoidFromCue", "av1-opus.webm",
     damage("void", {{SEGMENT}, {CLUSTER, 0}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "the cue of its block at 0x1e11 gives it (0)", {"same", "same"}},
    {"ClusterTimestampVoidWithoutCue", "pcm-f32le.mka",
     damage("void", {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}}), 183,
     "in.mka) is damaged: the Cluster at 0x44d2d has no Timestamp: its blocks cannot be timed "
     "and are lost",
     "", {"prefix"}},
    // A configuration that fails its own check is named; the other track
    // is copied whole.
    {"AvcCodecPrivateFf", "h264-mp3-chapters.mkv",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_CODECPRIVATE}}), 183,
     "track 1 (video) cannot be read: its CodecPrivate (the H.264 configuration) has version 255, "
     "not 1",
     "", {"-", "same"}},
    {"Av1CodecPrivateFf", "av1-opus.webm",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_CODECPRIVATE}}), 183,
     "track 1 (video) cannot be read: its CodecPrivate (the AV1 configuration) is not an av1C record",
     "", {"-", "same"}},
    // Length-prefixed H.264 without its configuration cannot be split: its
    // frames are not passed on, and the other tracks are written.
    {"AvcCodecPrivateVoid", "h264-mp3-chapters.mkv",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_CODECPRIVATE}}), 183,
     "track 1 (video, h264) cannot be read: its CodecPrivate (the H.264 configuration) is empty",
     "", {"-", "same"}},
    {"OpusSamplingFrequencyFf", "av1-opus.webm",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 1}, {MATROSKA_ID_TRACKAUDIO}, {MATROSKA_ID_AUDIOSAMPLINGFREQ}}),
     183, "track 2 (audio) cannot be read: its SamplingFrequency is not a number", "",
     {"same", "-"}},
    {"Mp3SamplingFrequencyFf", "h264-mp3-chapters.mkv",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 1}, {MATROSKA_ID_TRACKAUDIO}, {MATROSKA_ID_AUDIOSAMPLINGFREQ}}),
     183, "track 2 (audio) cannot be read: its SamplingFrequency is not a number", "",
     {"same", "-"}},
    // A block whose header is garbage but whose size is intact costs only
    // that block.
    {"VideoSimpleBlockFf", "h264-mp3-chapters.mkv", block_ff(1, 10), 183,
     "names track 127, which the file does not declare (its header or that track's TrackEntry is "
     "damaged): the block is lost",
     "", {"less", "same"}},
    {"AudioSimpleBlockFf", "av1-opus.webm", block_ff(2, 3), 183,
     "names track 127, which the file does not declare", "", {"same", "less"}},
    // A track whose TrackEntry or TrackNumber is lost: its blocks are
    // skipped by their sizes and named, the other track is whole.
    {"TrackEntryVoid", "h264-mp3-chapters.mkv", damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 1}}), 183,
     "names track 2, which the file does not declare", "", {"same", "-"}},
    {"TrackNumberVoid", "av1-opus.webm",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKNUMBER}}), 183,
     "track 0 (video) cannot be read: its TrackNumber is missing or 0", "", {"-", "same"}},
    // A missing picture size is read from the stream.
    {"HevcPixelWidthVoid", "hevc-main-320x240.mkv",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKVIDEO}, {MATROSKA_ID_VIDEOPIXELWIDTH}}),
     0, "", "its PixelWidth is lost; the picture size is read from the stream", {"same"}},
    {"AvcPixelHeightVoid", "h264-mp3-chapters.mkv",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKVIDEO}, {MATROSKA_ID_VIDEOPIXELHEIGHT}}),
     0, "", "its PixelHeight is lost", {"same", "same"}},
    // Settings whose loss failed the output's header.
    {"OpusAudioVoid", "av1-opus.webm",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 1}, {MATROSKA_ID_TRACKAUDIO}}), 0, "",
     "its configuration gives 48000 Hz and 2 channels", {"same", "same"}},
    // Clusters without the Tracks that declare their blocks.
    {"TracksVoid", "av1-opus.webm", damage("void", {{SEGMENT}, {TRACKS}}), 183,
     "no stream matches map '0': input file #0", "", {}},
    // Nothing is left to map: the map says so, and names the damage.
    {"PcmAudioVoid", "pcm-f32le.mka", damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKAUDIO}}),
     183, "no stream matches map '0': input file #0",
     "Track 1 (audio) cannot be read: it has no Audio element, and raw samples do not say their rate", {}},
    {"Av1VideoVoid", "av1-opus.webm", damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKVIDEO}}),
     183, "track 1 (video) cannot be read: its picture size is lost", "", {"-", "same"}},
    // The WebM output takes the AV1 configuration from the first key frame.
    {"Av1CodecPrivateVoid", "av1-opus.webm",
     damage("void", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_CODECPRIVATE}}), 0, "", "",
     {"same", "same"}},
    {"DisplayWidthFf", "h264-mp3-chapters.mkv",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKVIDEO}, {MATROSKA_ID_VIDEODISPLAYWIDTH}}),
     183, "track 1 (video, h264): its DisplayWidth or DisplayHeight (4294967295x240) is impossible",
     "", {"same", "same"}},
    // An EBML header value no file may hold names the header; the rest of
    // the file is read as it stands.
    {"EbmlMaxIdLengthFf", "h264-mp3-chapters.mkv", header_ff(EBML_ID_EBMLMAXIDLENGTH), 183,
     "the EBML header is damaged: its EBMLMaxIDLength is 255", "", {"same", "same"}},
    {"EbmlMaxSizeLengthFf", "h264-mp3-chapters.mkv", header_ff(EBML_ID_EBMLMAXSIZELENGTH), 183,
     "the EBML header is damaged: its EBMLMaxSizeLength is 255", "", {"same", "same"}},
    {"EbmlReadVersionFf", "av1-opus.webm", header_ff(EBML_ID_EBMLREADVERSION), 183,
     "the EBML header is damaged: its EBMLReadVersion (255) is above its EBMLVersion (1)", "",
     {"same", "same"}},
    {"DocTypeReadVersionFf", "pcm-f32le.mka", header_ff(EBML_ID_DOCTYPEREADVERSION), 183,
     "the EBML header is damaged: its DocTypeReadVersion (255) is above its DocTypeVersion (4)", "",
     {"same"}},
};

using MkvElementDamage = DamagedFixture<Row>;

TEST_P(MkvElementDamage, ExitLastLineAndStreams)
{
    const Row &r = GetParam();
    check_damaged_copy(r, dir, std::filesystem::path(r.file).extension() == ".webm" ? ".webm" : ".mp4");
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvElementDamage, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

float float_of(uint64_t bits)
{
    const uint32_t b32 = (uint32_t)bits;
    float f;
    memcpy(&f, &b32, 4);
    return f;
}

// Opus counts its codec delay at 48 kHz whatever SamplingFrequency the
// track states: the WebM copy of an intact file that states 44100 Hz keeps
// the delay it had.
TEST_F(MkvElementDamage, OpusCodecDelayKeepsItsOwnClock)
{
    Bytes b = read_file_bytes(test_data_path("av1-opus.webm"));
    const EbmlTree tree(b);
    const EbmlNode *entry = element(tree, {{SEGMENT}, {TRACKS}, {ENTRY, 1}});
    ASSERT_NE(entry, nullptr);
    const EbmlNode *rate = entry->find({MATROSKA_ID_TRACKAUDIO, MATROSKA_ID_AUDIOSAMPLINGFREQ});
    ASSERT_NE(rate, nullptr);
    ASSERT_EQ(rate->size, 4u);
    const uint64_t delay = tree.uint(entry->child(MATROSKA_ID_CODECDELAY));
    ASSERT_EQ(delay, 6500000u);
    set_be32(&b, rate->data_offset, 0x472c4400); // 44100.0f
    const std::string in = dir + "in.webm", out = dir + "out.webm";
    write_file_bytes(in, b);
    int code = 0;
    const std::string log = korvid("-i " + quoted(in) + " -c copy " + quoted(out), &code);
    ASSERT_EQ(code, 0) << log;

    const EbmlTree copy(read_file_bytes(out));
    const EbmlNode *tracks = element(copy, {{SEGMENT}, {TRACKS}});
    ASSERT_NE(tracks, nullptr);
    bool found = false;
    for (const EbmlNode *e : tracks->all(ENTRY)) {
        if (copy.str(e->child(MATROSKA_ID_CODECID)) != "A_OPUS")
            continue;
        found = true;
        EXPECT_EQ(copy.uint(e->child(MATROSKA_ID_CODECDELAY)), delay);
        const EbmlNode *copy_rate = e->find({MATROSKA_ID_TRACKAUDIO, MATROSKA_ID_AUDIOSAMPLINGFREQ});
        ASSERT_NE(copy_rate, nullptr);
        EXPECT_EQ(copy_rate->size == 4 ? (double)float_of(copy.uint(copy_rate)) : copy.flt(copy_rate),
                  44100.0);
    }
    EXPECT_TRUE(found);
    // An independent reader sees the same delay where the system has one.
    if (have_tool("mkvinfo")) {
        int status = 0;
        const std::string info = run_command("mkvinfo " + quoted(out), &status);
        EXPECT_NE(info.find("Codec-inherent delay: 00:00:00.006500000"), std::string::npos) << info;
    }
}

// A chapter's start made 0xFF (past the file's end, after the next
// chapter's start): that chapter is named and left out, every other one
// kept, from disk as through a pipe; the intact file keeps them all and
// says nothing. mkvmerge writes the file, its chapters 20 ms apart.
struct ChapterRow {
    int chapters;
    Via via;
    bool damaged;
};

void PrintTo(const ChapterRow &r, std::ostream *os)
{
    *os << r.chapters << (r.damaged ? " damaged" : " intact") << " via " << via_name(r.via);
}

// The chapters' starts of a file, in milliseconds.
std::vector<long long> chapter_starts(const std::string &path)
{
    std::vector<long long> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const NXChapter *c = ic->chapters[i];
        out.push_back(std::llround((double)c->start * c->time_base.num / c->time_base.den * 1000));
    }
    nx_format_close_input(&ic);
    return out;
}

using MkvChapterStartDamage = DamagedFixture<ChapterRow>;

TEST_P(MkvChapterStartDamage, OthersKept)
{
    SKIP_WITHOUT_TOOLS("mkvmerge");
    const ChapterRow &r = GetParam();
    const std::string err = run_recipe(
        dir, "for i in $(seq 0 " + std::to_string(r.chapters - 1) +
                 "); do n=$(printf %03d $i); printf 'CHAPTER%s=00:00:0%d.%03d\\nCHAPTER%sNAME=c%s\\n' "
                 "$n $((i / 50)) $((i % 50 * 20)) $n $n; done > $D/ch.txt && "
                 "mkvmerge -q -o $D/in.mkv --chapters $D/ch.txt $DATA/h264-main-aac.mp4");
    ASSERT_EQ(err, "");
    std::vector<long long> want;
    for (int i = 0; i < r.chapters; i++)
        want.push_back(i * 20LL);
    ASSERT_EQ(chapter_starts(dir + "in.mkv"), want);
    if (r.damaged) {
        const Bytes b = read_file_bytes(dir + "in.mkv");
        const Bytes d = damage("ff", {{SEGMENT},
                                      {MATROSKA_ID_CHAPTERS},
                                      {MATROSKA_ID_EDITIONENTRY},
                                      {MATROSKA_ID_CHAPTERATOM, 1},
                                      {MATROSKA_ID_CHAPTERTIMESTART}})(b);
        ASSERT_FALSE(d.empty());
        write_file_bytes(dir + "in.mkv", d);
        want.erase(want.begin() + 1);
    }
    const ViaRun got = korvid_via(r.via, dir, dir + "in.mkv", "-c copy -f mp4 " + quoted(dir + "out.mp4"));
    if (r.damaged) {
        EXPECT_EQ(got.code, 183) << got.log;
        EXPECT_NE(last_line(got.log).find("is damaged: chapter 2 (UID "), std::string::npos) << got.log;
        EXPECT_NE(last_line(got.log).find(") is lost: its ChapterTimeStart (4.295 s) lies past the end of the file"),
                  std::string::npos)
            << got.log;
    } else {
        expect_quiet(got);
    }
    EXPECT_EQ(chapter_starts(dir + "out.mp4"), want) << got.log;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvChapterStartDamage,
                         ::testing::Values(ChapterRow{3, Via::Disk, false}, ChapterRow{3, Via::Disk, true},
                                           ChapterRow{3, Via::Pipe, false}, ChapterRow{3, Via::Pipe, true},
                                           ChapterRow{100, Via::Disk, true}, ChapterRow{100, Via::Pipe, true}),
                         [](const ::testing::TestParamInfo<ChapterRow> &info) {
                             return std::to_string(info.param.chapters) + (info.param.damaged ? "Damaged" : "Intact") +
                                    (info.param.via == Via::Pipe ? "Pipe" : "Disk");
                         });

} // namespace
