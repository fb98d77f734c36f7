// Files made by GStreamer with one box damaged, built at test time: a
// fragment's moof, traf or trun renamed, where the fragment index
// (mfra/tfra) or the next fragment's decode time (tfdt) witnesses the
// loss; a movie header (mvhd) renamed, whose edit lists still place the
// samples by their media times. Per case the exit status, the last line,
// and the packets of every track the damage leaves whole against those of
// the intact file's copy. Intact files and a legitimate gap in a track's
// decode times are copied with no word of damage.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Box {
    size_t at, end;
};

// The child boxes of a type in [from, end) (the top level with 0 and the
// file's size).
std::vector<Box> boxes(const Bytes &b, size_t from, size_t end, const char *type)
{
    std::vector<Box> out;
    for (size_t at = from; at + 8 <= end && get_be32(b, at) >= 8; at += get_be32(b, at))
        if (!memcmp(&b[at + 4], type, 4))
            out.push_back({at, at + get_be32(b, at)});
    return out;
}

// The moof boxes whose traf names the track, in file order.
std::vector<Box> moofs_of(const Bytes &b, uint32_t track)
{
    std::vector<Box> out;
    for (const Box &moof : boxes(b, 0, b.size(), "moof"))
        for (const Box &traf : boxes(b, moof.at + 8, moof.end, "traf"))
            if (get_be32(b, traf.at + 8 + 12) == track)
                out.push_back(moof);
    return out;
}

Box first_in(const Bytes &b, const Box &parent, const char *type)
{
    const std::vector<Box> found = boxes(b, parent.at + 8, parent.end, type);
    return found.empty() ? Box{0, 0} : found[0];
}

// The moof offsets the file's tfra boxes list for a track (version 0
// entries of the writer used here).
std::vector<size_t> listed(const Bytes &b, uint32_t track)
{
    std::vector<size_t> out;
    for (const Box &mfra : boxes(b, 0, b.size(), "mfra")) {
        for (const Box &tfra : boxes(b, mfra.at + 8, mfra.end, "tfra")) {
            if (b[tfra.at + 8] != 0 || get_be32(b, tfra.at + 12) != track)
                continue;
            const uint32_t lengths = get_be32(b, tfra.at + 16);
            const size_t each = 8 + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
            const uint32_t n = get_be32(b, tfra.at + 20);
            for (size_t i = 0, at = tfra.at + 24; i < n && at + each <= tfra.end; i++, at += each)
                out.push_back(get_be32(b, at + 4));
        }
    }
    return out;
}

bool is_listed(const Bytes &b, uint32_t track, size_t offset)
{
    for (size_t o : listed(b, track))
        if (o == offset)
            return true;
    return false;
}

void rename(Bytes *b, size_t at, const char *type)
{
    memcpy(&(*b)[at + 4], type, 4);
}

std::string hex(size_t v)
{
    char s[32];
    snprintf(s, sizeof(s), "0x%zx", v);
    return s;
}

constexpr uint32_t kVideo = 1, kAudio = 2;
constexpr char kFragments[] = "h264-aac-fragments-250ms.mp4";
constexpr char kEditList[] = "h264-aac-qtmux-editlist.mov";

// A damaged variant of a fixture: it changes the bytes and returns the text
// the last line must hold (empty for a run that must succeed).
struct Case {
    const char *name;
    const char *fixture;
    std::function<std::string(Bytes *)> damage;
    int exit_code;
    // The streams that must come out as the intact file's (-1: all).
    std::vector<int> whole;
};

// In the second video fragment, which the index does not list, the moof
// or its traf or trun renamed to `type`: the line that names the loss.
std::string rename_in_video_fragment(Bytes *b, const char *type, const char *what)
{
    const std::vector<Box> moofs = moofs_of(*b, kVideo);
    if (moofs.size() < 3)
        return "fixture has too few video fragments";
    // Only its successor's decode time tells that it is missing.
    const Box moof = moofs[1];
    if (is_listed(*b, kVideo, moof.at))
        return "fixture lists the fragment";
    Box box = moof;
    if (strcmp(what, "moof")) {
        box = first_in(*b, moof, "traf");
        if (!strcmp(what, "trun"))
            box = first_in(*b, box, "trun");
    }
    rename(b, box.at, type);
    return "stream 0: 0.233 s of its samples are lost: the '" + std::string(what) + "' box at " +
           hex(box.at) + " that holds them is damaged (typed '" + type + "')";
}

const Case kCases[] = {
    {"ListedAudioMoofRenamedFree", kFragments,
     [](Bytes *b) {
         const std::vector<Box> moofs = moofs_of(*b, kAudio);
         if (moofs.size() < 3 || !is_listed(*b, kAudio, moofs[1].at))
             return std::string("fixture does not list the fragment");
         rename(b, moofs[1].at, "free");
         return "stream 1: the fragment at " + hex(moofs[1].at) +
                " that the fragment index ('tfra') lists is lost: no 'moof' box is there";
     },
     183, {0}},
    {"LastListedVideoMoofRenamed", kFragments,
     [](Bytes *b) {
         const Box last = moofs_of(*b, kVideo).back();
         if (!is_listed(*b, kVideo, last.at))
             return std::string("fixture does not list the fragment");
         rename(b, last.at, "skip");
         return "stream 0: the fragment at " + hex(last.at) +
                " that the fragment index ('tfra') lists is lost: no 'moof' box is there";
     },
     183, {1}},
    {"UnlistedVideoMoofRenamedUnknown", kFragments,
     [](Bytes *b) { return rename_in_video_fragment(b, "mxyz", "moof"); }, 183, {1}},
    {"VideoTrafRenamedFree", kFragments,
     [](Bytes *b) { return rename_in_video_fragment(b, "free", "traf"); }, 183, {1}},
    {"VideoTrunRenamedUnknown", kFragments,
     [](Bytes *b) { return rename_in_video_fragment(b, "xtrn", "trun"); }, 183, {1}},
    {"MvhdLostSingleEdits", kEditList,
     [](Bytes *b) {
         const Box mvhd = first_in(*b, boxes(*b, 0, b->size(), "moov")[0], "mvhd");
         rename(b, mvhd.at, "free");
         return std::string();
     },
     0, {-1}},
    {"MvhdLostEmptyEdit", "h264-mp3-editlist.mp4",
     [](Bytes *b) {
         const Box mvhd = first_in(*b, boxes(*b, 0, b->size(), "moov")[0], "mvhd");
         rename(b, mvhd.at, "free");
         return std::string("stream 0: the movie header ('mvhd') is missing, so the delay of "
                            "1500 units of the movie's time scale that its edit list gives it "
                            "cannot be known");
     },
     183, {1}},
    // The audio's decode times jump from its third fragment on with
    // nothing lost between: a file may have gaps.
    {"LegitimateAudioGap", kFragments,
     [](Bytes *b) {
         const std::vector<Box> moofs = moofs_of(*b, kAudio);
         for (size_t i = 2; i < moofs.size(); i++) {
             const Box tfdt = first_in(*b, first_in(*b, moofs[i], "traf"), "tfdt");
             set_be32(b, tfdt.at + 12, get_be32(*b, tfdt.at + 12) + 5000);
         }
         return std::string();
     },
     0, {0}},
    {"IntactFragments", kFragments, [](Bytes *) { return std::string(); }, 0, {-1}},
    {"IntactOtherFragments", "h264-aac-fragmented.mp4", [](Bytes *) { return std::string(); }, 0,
     {-1}},
    {"IntactEditList", kEditList, [](Bytes *) { return std::string(); }, 0, {-1}},
    {"IntactEmptyEdit", "h264-mp3-editlist.mp4", [](Bytes *) { return std::string(); }, 0, {-1}},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class IndexWitness : public DamagedFixture<Case> {
protected:
    int copy(const std::string &in, const std::string &out, std::string *log)
    {
        int code = 0;
        *log = korvid("-i '" + in + "' -map 0 -c copy -f mp4 '" + out + "'", &code);
        return code;
    }
};

std::vector<FilePacket> of_stream(const std::vector<FilePacket> &all, int stream)
{
    std::vector<FilePacket> out;
    for (const FilePacket &p : all)
        if (p.stream == stream)
            out.push_back(p);
    return out;
}

TEST_P(IndexWitness, LossIsNamedAndTheRestIsWhole)
{
    const Case &c = GetParam();
    const Bytes intact = read_file_bytes(test_data_path(c.fixture));
    ASSERT_FALSE(intact.empty());
    // The fragmented fixtures hold their random-access index.
    if (!strcmp(c.fixture, kFragments)) {
        ASSERT_FALSE(listed(intact, kVideo).empty());
        ASSERT_FALSE(listed(intact, kAudio).empty());
    }
    Bytes damaged = intact;
    const std::string want = c.damage(&damaged);
    ASSERT_EQ(want.find("fixture"), std::string::npos) << want;
    write_file_bytes(dir + "intact.mp4", intact);
    write_file_bytes(dir + "in.mp4", damaged);

    std::string log;
    ASSERT_EQ(copy(dir + "intact.mp4", dir + "intact-out.mp4", &log), 0) << log;
    const int code = copy(dir + "in.mp4", dir + "out.mp4", &log);
    std::printf("[ witness ] exit %3d  %s\n", code, last_line(log).c_str());
    EXPECT_EQ(code, c.exit_code) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    if (!want.empty()) {
        EXPECT_NE(last_line(log).find(want), std::string::npos) << log;
    }
    if (!c.exit_code) {
        // Nothing read as damage, and for an intact file no word of it.
        for (const char *word : {"fragment index", "is lost", "are lost", "is damaged ("})
            EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
    }
    const bool mvhd_lost = !strncmp(c.name, "Mvhd", 4);
    EXPECT_EQ(log.find("the movie header ('mvhd') is missing") != std::string::npos, mvhd_lost)
        << log;

    const std::vector<FilePacket> a = file_packets(dir + "intact-out.mp4");
    const std::vector<FilePacket> b = file_packets(dir + "out.mp4");
    ASSERT_FALSE(a.empty());
    for (int stream : c.whole) {
        if (stream < 0) {
            EXPECT_TRUE(a == b) << "every stream";
            continue;
        }
        const std::vector<FilePacket> want_packets = of_stream(a, stream);
        ASSERT_FALSE(want_packets.empty());
        EXPECT_TRUE(of_stream(b, stream) == want_packets) << "stream " << stream;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexWitness, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
