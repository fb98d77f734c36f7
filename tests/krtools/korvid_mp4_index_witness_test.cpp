// Files made by GStreamer with one box damaged, built at test time: a
// fragment's moof, traf or trun renamed, where the fragment index
// (mfra/tfra) or the next fragment's decode time (tfdt) witnesses the
// loss (the index lists for the track a fragment that holds none of its
// samples, or none is there); a fragment's header (mfhd) renamed, its
// samples read whole; moofs of 64-bit sizes; a movie header (mvhd) renamed, whose edit lists still place the
// samples by their media times. Per case the exit status, the last line,
// and the packets of every track the damage leaves whole against those of
// the intact file's copy. Intact files and a legitimate gap in a track's
// decode times are copied with no word of damage. Through a pipe, a FIFO
// or followed, the damaged files are judged as from disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
    size_t head; // the header's size: 16 with a 64-bit size
};

// The child boxes of a type in [from, end) (the top level with 0 and the
// file's size); a null type: every one.
std::vector<Box> boxes(const Bytes &b, size_t from, size_t end, const char *type)
{
    std::vector<Box> out;
    for (size_t at = from; at + 8 <= end;) {
        uint64_t size = get_be32(b, at);
        size_t head = 8;
        if (size == 1 && at + 16 <= end) {
            size = (static_cast<uint64_t>(get_be32(b, at + 8)) << 32) | get_be32(b, at + 12);
            head = 16;
        }
        if (size < head || size > end - at)
            break;
        if (!type || !memcmp(&b[at + 4], type, 4))
            out.push_back({at, at + size, head});
        at += size;
    }
    return out;
}

// The moof boxes whose traf names the track, in file order.
std::vector<Box> moofs_of(const Bytes &b, uint32_t track)
{
    std::vector<Box> out;
    for (const Box &moof : boxes(b, 0, b.size(), "moof"))
        for (const Box &traf : boxes(b, moof.at + moof.head, moof.end, "traf"))
            if (get_be32(b, traf.at + 8 + 12) == track)
                out.push_back(moof);
    return out;
}

Box first_in(const Bytes &b, const Box &parent, const char *type)
{
    const std::vector<Box> found = boxes(b, parent.at + parent.head, parent.end, type);
    return found.empty() ? Box{0, 0, 8} : found[0];
}

// Where the moof offsets of the file's tfra entries for a track (0: any)
// are held (version 0 entries of the writer used here).
std::vector<size_t> listed_fields(const Bytes &b, uint32_t track)
{
    std::vector<size_t> out;
    for (const Box &mfra : boxes(b, 0, b.size(), "mfra")) {
        for (const Box &tfra : boxes(b, mfra.at + 8, mfra.end, "tfra")) {
            if (b[tfra.at + 8] != 0 || (track && get_be32(b, tfra.at + 12) != track))
                continue;
            const uint32_t lengths = get_be32(b, tfra.at + 16);
            const size_t each = 8 + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
            const uint32_t n = get_be32(b, tfra.at + 20);
            for (size_t i = 0, at = tfra.at + 24; i < n && at + each <= tfra.end; i++, at += each)
                out.push_back(at + 4);
        }
    }
    return out;
}

// The moof offsets the file's tfra boxes list for a track.
std::vector<size_t> listed(const Bytes &b, uint32_t track)
{
    std::vector<size_t> out;
    for (size_t at : listed_fields(b, track))
        out.push_back(get_be32(b, at));
    return out;
}

bool is_listed(const Bytes &b, uint32_t track, size_t offset)
{
    for (size_t o : listed(b, track))
        if (o == offset)
            return true;
    return false;
}

std::string hex(size_t v)
{
    char s[32];
    snprintf(s, sizeof(s), "0x%zx", v);
    return s;
}

void rename(Bytes *b, size_t at, const char *type)
{
    memcpy(&(*b)[at + 4], type, 4);
}

// Every moof rewritten with a 64-bit size (a size of 1, then the size in
// 8 bytes): the boxes after each one move by 8 bytes, the moof offsets the
// index lists with them, and the truns' data offsets, which count from
// their moof, grow by 8. Returns what keeps the fixture from it, if any.
std::string widen_moofs(Bytes *b)
{
    Bytes out;
    std::vector<std::pair<size_t, size_t>> moved; // a moof's offset, before and after
    for (const Box &box : boxes(*b, 0, b->size(), nullptr)) {
        if (box.head != 8)
            return "fixture has a 64-bit size already";
        if (memcmp(&(*b)[box.at + 4], "moof", 4)) {
            out.insert(out.end(), b->begin() + box.at, b->begin() + box.end);
            continue;
        }
        moved.push_back({box.at, out.size()});
        const size_t at = out.size();
        out.resize(at + 16);
        set_be32(&out, at, 1);
        memcpy(&out[at + 4], "moof", 4);
        set_be32(&out, at + 8, 0);
        set_be32(&out, at + 12, static_cast<uint32_t>(box.end - box.at + 8));
        out.insert(out.end(), b->begin() + box.at + 8, b->begin() + box.end);
        const Box moof{at, out.size(), 16};
        for (const Box &traf : boxes(out, moof.at + 16, moof.end, "traf")) {
            const Box tfhd = first_in(out, traf, "tfhd");
            if (!tfhd.end || (get_be32(out, tfhd.at + 8) & 1))
                return "fixture places samples by absolute offsets";
            for (const Box &trun : boxes(out, traf.at + 8, traf.end, "trun"))
                if (get_be32(out, trun.at + 8) & 1)
                    set_be32(&out, trun.at + 16, get_be32(out, trun.at + 16) + 8);
        }
    }
    // The index's moof offsets.
    for (const Box &mfra : boxes(out, 0, out.size(), "mfra"))
        for (const Box &tfra : boxes(out, mfra.at + 8, mfra.end, "tfra"))
            if (out[tfra.at + 8] != 0)
                return "fixture's index is of version 1";
    for (size_t at : listed_fields(out, 0))
        for (auto [before, after] : moved)
            if (get_be32(out, at) == before) {
                set_be32(&out, at, static_cast<uint32_t>(after));
                break;
            }
    *b = std::move(out);
    return "";
}

// In the first (or last) moof the index lists for the track, its traf, or
// the trun in it, renamed: the line that names the loss.
std::string rename_in_listed_fragment(Bytes *b, uint32_t track, bool last, const char *what,
                                      const char *type)
{
    const std::vector<Box> moofs = moofs_of(*b, track);
    if (moofs.size() < 2)
        return "fixture has too few fragments of the track";
    const Box moof = last ? moofs.back() : moofs.front();
    if (!is_listed(*b, track, moof.at))
        return "fixture does not list the fragment";
    Box box = first_in(*b, moof, "traf");
    if (!strcmp(what, "trun"))
        box = first_in(*b, box, "trun");
    rename(b, box.at, type);
    return "stream " + std::to_string(track - 1) + ": the fragment at " + hex(moof.at) +
           " that the fragment index ('tfra') lists holds none of its samples: the '" + what +
           "' box at " + hex(box.at) + " that holds them is damaged (typed '" + type + "')";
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
    // A warning the log must hold once.
    const char *warns = nullptr;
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

// The last moof the index lists for the video renamed: the line that
// names the loss.
std::string rename_last_listed_video_moof(Bytes *b)
{
    const Box last = moofs_of(*b, kVideo).back();
    if (!is_listed(*b, kVideo, last.at))
        return std::string("fixture does not list the fragment");
    rename(b, last.at, "skip");
    return "stream 0: the fragment at " + hex(last.at) +
           " that the fragment index ('tfra') lists is lost: no 'moof' box is there";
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
    {"LastListedVideoMoofRenamed", kFragments, rename_last_listed_video_moof, 183, {1}},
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
    // A fragment's header box damaged: nothing its samples need is lost.
    {"LastListedMoofMfhdRenamed", kFragments,
     [](Bytes *b) {
         const Box last = moofs_of(*b, kVideo).back();
         const Box mfhd = first_in(*b, last, "mfhd");
         if (!is_listed(*b, kVideo, last.at) || !mfhd.end)
             return std::string("fixture does not list the fragment");
         rename(b, mfhd.at, "mxhd");
         return std::string();
     },
     0, {-1}, "holds no movie fragment header ('mfhd'): its first box is typed 'mxhd'"},
    // A listed fragment that holds no run of the track's samples; its
    // successors' decode times do not tell it (the first, the last).
    {"FirstVideoTrafRenamed", kFragments,
     [](Bytes *b) { return rename_in_listed_fragment(b, kVideo, false, "traf", "free"); }, 183,
     {1}},
    {"LastListedAudioTrafRenamed", kFragments,
     [](Bytes *b) { return rename_in_listed_fragment(b, kAudio, true, "traf", "xtrf"); }, 183,
     {0}},
    {"LastListedAudioTrunRenamed", kFragments,
     [](Bytes *b) { return rename_in_listed_fragment(b, kAudio, true, "trun", "free"); }, 183,
     {0}},
    // Moofs of 64-bit sizes: where they start, their samples lie as in the
    // file of 32-bit sizes, and the index lists them.
    {"LargeSizeMoofs", kFragments, [](Bytes *b) { return widen_moofs(b); }, 0, {-1}},
    {"LargeSizeFirstVideoTrafRenamed", kFragments,
     [](Bytes *b) {
         const std::string wide = widen_moofs(b);
         return wide.empty() ? rename_in_listed_fragment(b, kVideo, false, "traf", "free") : wide;
     },
     183, {1}},
    {"LargeSizeLastListedVideoMoofRenamed", kFragments,
     [](Bytes *b) {
         const std::string wide = widen_moofs(b);
         return wide.empty() ? rename_last_listed_video_moof(b) : wide;
     },
     183, {1}},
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
    if (c.warns) {
        const size_t at = log.find(c.warns);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.warns, at + 1), std::string::npos) << "said twice\n" << log;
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

// ------------------------------------------- read without seeking

// The same damaged files through a pipe, a FIFO, or followed although they
// are finished: the index comes last in the stream, and is read there. Each
// is judged as the disk read of the same bytes: its exit status, its last
// line and every packet.
// FollowGrows: a quarter of the file is there when it is opened, the rest
// comes a second later, its index last.
enum class Way { Pipe, Fifo, Follow, FollowGrows };

struct WayRow {
    const char *name;
    const char *damage; // the name of a case above
    Way way;
};

const WayRow kWayRows[] = {
    {"ListedAudioMoofRenamedFreePipe", "ListedAudioMoofRenamedFree", Way::Pipe},
    {"ListedAudioMoofRenamedFreeFollow", "ListedAudioMoofRenamedFree", Way::Follow},
    {"LastListedVideoMoofRenamedPipe", "LastListedVideoMoofRenamed", Way::Pipe},
    {"LastListedVideoMoofRenamedFifo", "LastListedVideoMoofRenamed", Way::Fifo},
    {"LastListedVideoMoofRenamedFollow", "LastListedVideoMoofRenamed", Way::Follow},
    {"FirstVideoTrafRenamedPipe", "FirstVideoTrafRenamed", Way::Pipe},
    {"FirstVideoTrafRenamedFollow", "FirstVideoTrafRenamed", Way::Follow},
    {"LastListedAudioTrafRenamedPipe", "LastListedAudioTrafRenamed", Way::Pipe},
    {"LastListedAudioTrafRenamedFifo", "LastListedAudioTrafRenamed", Way::Fifo},
    {"LastListedAudioTrafRenamedFollow", "LastListedAudioTrafRenamed", Way::Follow},
    {"LastListedAudioTrunRenamedPipe", "LastListedAudioTrunRenamed", Way::Pipe},
    {"LastListedAudioTrunRenamedFollow", "LastListedAudioTrunRenamed", Way::Follow},
    {"LastListedAudioTrunRenamedFollowGrows", "LastListedAudioTrunRenamed", Way::FollowGrows},
    {"FirstVideoTrafRenamedFollowGrows", "FirstVideoTrafRenamed", Way::FollowGrows},
    {"LastListedVideoMoofRenamedFollowGrows", "LastListedVideoMoofRenamed", Way::FollowGrows},
    // Told by the next fragment's decode time: the damaged box was noted
    // as the stream passed it.
    {"UnlistedVideoMoofRenamedUnknownPipe", "UnlistedVideoMoofRenamedUnknown", Way::Pipe},
    {"VideoTrafRenamedFreePipe", "VideoTrafRenamedFree", Way::Pipe},
    {"VideoTrunRenamedUnknownFifo", "VideoTrunRenamedUnknown", Way::Fifo},
    {"LargeSizeFirstVideoTrafRenamedPipe", "LargeSizeFirstVideoTrafRenamed", Way::Pipe},
    {"LargeSizeLastListedVideoMoofRenamedPipe", "LargeSizeLastListedVideoMoofRenamed",
     Way::Pipe},
};

void PrintTo(const WayRow &r, std::ostream *os)
{
    *os << r.name;
}

class IndexWitnessWithoutSeeking : public DamagedFixture<WayRow> {
protected:
    // A copy of `in` read as `way` says (disk: from the file): its exit
    // status, and its log with the input's name as "IN".
    int copy(Way *way, const std::string &in, const std::string &out, std::string *log)
    {
        const std::string tail =
            " -map 0 -c copy -f mp4 '" + out + "' 2>&1; echo \"exit $?\"; wait)";
        const std::string exe = "timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y ";
        std::string cmd, name = in;
        if (!way) {
            cmd = "(" + exe + "-i '" + in + "'" + tail;
        } else if (*way == Way::Pipe) {
            cmd = "(cat '" + in + "' | " + exe + "-i pipe:0" + tail;
            name = "pipe:0";
        } else if (*way == Way::Fifo) {
            name = dir + "fifo.mp4";
            if (mkfifo(name.c_str(), 0600))
                return -1;
            cmd = "(timeout 60 sh -c \"cat '" + in + "' > '" + name + "'\" & " + exe + "-i '" +
                  name + "'" + tail;
        } else if (*way == Way::Follow) {
            cmd = "(" + exe + "-follow 1 -rw_timeout 500000 -i '" + in + "'" + tail;
        } else {
            const Bytes whole = read_file_bytes(in);
            const size_t first = whole.size() / 4;
            name = dir + "growing.mp4";
            write_file_bytes(name, Bytes(whole.begin(),
                                         whole.begin() + static_cast<std::ptrdiff_t>(first)));
            cmd = "((sleep 1; tail -c +" + std::to_string(first + 1) + " '" + in + "' >> '" +
                  name + "') & " + exe + "-follow 1 -rw_timeout 3000000 -i '" + name + "'" + tail;
        }
        int status = 0;
        *log = run_command(cmd + " </dev/null", &status);
        const size_t at = log->rfind("exit ");
        if (at == std::string::npos)
            return -1;
        const int code = std::stoi(log->substr(at + 5));
        log->erase(at);
        for (size_t n; (n = log->find("(" + name + ")")) != std::string::npos;)
            log->replace(n, name.size() + 2, "(IN)");
        return code;
    }
};

TEST_P(IndexWitnessWithoutSeeking, IsJudgedAsFromDisk)
{
    const WayRow &r = GetParam();
    const Case *c = nullptr;
    for (const Case &each : kCases)
        if (!strcmp(each.name, r.damage))
            c = &each;
    ASSERT_NE(c, nullptr);
    Bytes b = read_file_bytes(test_data_path(c->fixture));
    ASSERT_FALSE(b.empty());
    const std::string want = c->damage(&b);
    ASSERT_EQ(want.find("fixture"), std::string::npos) << want;
    write_file_bytes(dir + "in.mp4", b);

    std::string disk_log, log;
    ASSERT_EQ(copy(nullptr, dir + "in.mp4", dir + "disk.mp4", &disk_log), c->exit_code)
        << disk_log;
    ASSERT_NE(last_line(disk_log).find(want), std::string::npos) << disk_log;
    Way way = r.way;
    const int code = copy(&way, dir + "in.mp4", dir + "out.mp4", &log);
    std::printf("[ witness ] exit %3d  %s\n", code, last_line(log).c_str());
    EXPECT_EQ(code, c->exit_code) << log;
    if (c->exit_code) {
        EXPECT_EQ(last_line(log), last_line(disk_log)) << log;
    } else {
        for (const char *word : {"fragment index", "is lost", "are lost", "is damaged ("})
            EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
    }
    const std::vector<FilePacket> packets = file_packets(dir + "disk.mp4");
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(file_packets(dir + "out.mp4") == packets) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, IndexWitnessWithoutSeeking, ::testing::ValuesIn(kWayRows),
                         [](const ::testing::TestParamInfo<WayRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
