// Small MOV files whose sample tables claim billions of samples (per chunk,
// through a constant sample size, in far-off chunk offsets, in a fragment's
// trun): the program copies them, or fails, in time and memory in
// proportion to the file. Per row the exit status, the last line naming
// the loss, the packets of the intact track against the run on the intact
// file, and, through the library, the size of every stream's index: no
// more entries than the chunks the file lists plus what its bytes hold.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/pty_harness.h"
#include "tests/krtools/stream_packets.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_box_edit.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/mov_pcm8_track.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The movie box moved from the end of the file to the front, after ftyp,
// its chunk offsets following the media data.
Bytes index_first(const Bytes &b)
{
    const size_t moov = mp4_box_path(b, "moov")[0], ftyp_end = get_be32(b, 0);
    Bytes m(b.begin() + static_cast<std::ptrdiff_t>(moov), b.end());
    for (int trak = 0; trak < 2; trak++) {
        const size_t stco = mp4_box_path(m, std::string(kStbl) + "stco", trak).back();
        for (uint32_t i = 0; i < get_be32(m, stco + 12); i++)
            set_be32(&m, stco + 16 + 4 * i, get_be32(m, stco + 16 + 4 * i) + static_cast<uint32_t>(m.size()));
    }
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(ftyp_end));
    out.insert(out.end(), m.begin(), m.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(ftyp_end),
               b.begin() + static_cast<std::ptrdiff_t>(moov));
    return out;
}

// The file cut `bytes` after the end of its (leading) movie box.
Bytes cut_after_index(Bytes b, size_t bytes)
{
    const size_t moov = mp4_box_path(b, "moov")[0];
    b.resize(moov + get_be32(b, moov) + bytes);
    return b;
}

// The chunk offsets of the PCM track (the second) as they are, with `more`
// chunks after the last, `step` bytes apart.
std::vector<uint32_t> pcm_chunks(const Bytes &b, uint32_t more, uint32_t step)
{
    std::vector<uint32_t> offsets = stco_offsets(b, 1);
    for (uint32_t i = 1; i <= more; i++)
        offsets.push_back(offsets.back() + step);
    return offsets;
}

// Every PCM chunk (offsets as given) of 0x7FFFFFFF samples: one stsc entry.
Bytes pcm_huge_chunks(Bytes b, const std::vector<uint32_t> &offsets)
{
    b = replace_box(b, std::string(kStbl) + "stco", 1, stco_box(offsets));
    return replace_box(b, std::string(kStbl) + "stsc", 1, full_box("stsc", {1, 1, 0x7FFFFFFF, 1}));
}

// The GStreamer-made H.264 + PCM file (4 chunks a track, 8 and 7680
// samples each; the index at the end).
Bytes source()
{
    return read_file_bytes(test_data_path("h264-pcm-s16le.mov"));
}

// The GStreamer-made file as fragments (written by the program): a moof
// for the video's eight-sample groups and the sound's runs.
Bytes fragmented()
{
    // Test processes run side by side: each writes its own file.
    const std::string out = ::testing::TempDir() + "korvid_claims_fragmented_" +
                            std::to_string(getpid()) + ".mov";
    int status = 0;
    run_command(std::string(KORVID_EXE) + " -nostdin -loglevel error -y -i '" +
                    test_data_path("h264-pcm-s16le.mov") +
                    "' -c copy -movflags frag_keyframe+empty_moov -f mov '" + out + "' 2>&1",
                    &status);
    Bytes b = read_file_bytes(out);
    std::filesystem::remove(out);
    return b;
}

// The first fragment's sound trun (the second traf's) replaced by one
// without per-sample fields (the sizes from tfhd) claiming 0x7FFFFFFF
// samples, a free box keeping the fragment's size.
Bytes trun_claiming_max_samples(Bytes b)
{
    const std::vector<size_t> trun = mp4_box_path(b, "moof/traf/trun", 1);
    EXPECT_FALSE(trun.empty());
    if (trun.empty())
        return b;
    const size_t at = trun.back(), size = get_be32(b, at);
    const uint32_t data_offset = get_be32(b, at + 16);
    Bytes with = full_box("trun", {0x7FFFFFFF, data_offset}, 0x000001);
    Bytes pad(size - with.size(), 0);
    set_be32(&pad, 0, static_cast<uint32_t>(pad.size()));
    memcpy(&pad[4], "free", 4);
    with.insert(with.end(), pad.begin(), pad.end());
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

// A copy of the GStreamer-made file by the program, with `args`
// (-map, -metadata, -movflags ...).
Bytes remuxed(const std::string &from, const std::string &args)
{
    const std::string out = ::testing::TempDir() + "korvid_claims_remuxed_" +
                            std::to_string(getpid()) + ".mov";
    int status = 0;
    run_command(std::string(KORVID_EXE) + " -nostdin -loglevel error -y -i '" + test_data_path(from) +
                    "' " + args + " -c copy -f mov '" + out + "' 2>&1",
                &status);
    Bytes b = read_file_bytes(out);
    std::filesystem::remove(out);
    return b;
}

// The last trak of the movie box (at the end of the file) moved to be its
// first: the track read first.
Bytes last_trak_first(Bytes b)
{
    const size_t moov = mp4_box_path(b, "moov")[0];
    std::vector<size_t> traks;
    for (int i = 0; !mp4_box_path(b, "moov/trak", i).empty(); i++)
        traks.push_back(mp4_box_path(b, "moov/trak", i).back());
    if (traks.size() < 2 || moov > traks[0])
        return b;
    const size_t at = traks.back(), size = get_be32(b, at);
    const Bytes trak(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + size));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + size));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(traks[0]), trak.begin(), trak.end());
    return b;
}

// The GStreamer-made H.264 + PCM file with a timecode track (written by the
// program) read first: trak 0 the timecode's, 1 the video's, 2 the PCM's.
Bytes timecode_first()
{
    return last_trak_first(remuxed("h264-pcm-s16le.mov", "-map 0 -metadata timecode=01:00:00:00"));
}

// The same with the PCM timed by two runs of the same duration: its
// 48,000 samples of four bytes are indexed one by one, as any track's of a
// constant size (raw video) are.
Bytes timecode_first_pcm_per_sample()
{
    return replace_box(timecode_first(), std::string(kStbl) + "stts", 2,
                       full_box("stts", {2, 47999, 1, 1, 1}));
}

// The same with an edit list on the PCM that starts it 100 ms in, for
// 0.9 s (the movie's time scale is 1000).
Bytes timecode_first_pcm_primed()
{
    return replace_box(timecode_first(), "moov/trak/edts/elst", 2,
                       full_box("elst", {1, 900, 4800, 0x10000}));
}

// Four PCM tracks of 48,000 samples each (16-bit mono, 24-bit stereo twice,
// 32-bit stereo), the index at the end.
Bytes pcm_formats()
{
    return read_file_bytes(test_data_path("pcm-formats.mov"));
}

struct Row {
    const char *name;
    std::function<Bytes(const Bytes &)> damage;
    int exit;           // -1: any failure
    const char *last;   // words the last line holds ("" none checked)
    NXMediaType intact; // the track whose packets match the intact run's
    int intact_packets; // how many of them, from the first (-1 all)
    // The bytes a damaged stream's index entry holds at least: its index
    // has no more entries than its chunks plus the file's size over this.
    int64_t entry_bytes[2];
    // The intact file (null: the GStreamer-made H.264 + PCM file).
    Bytes (*from)() = nullptr;
    // Every stream copied (else one of each type, the program's choice),
    // the intact track then picked by its index in the damaged run's output
    // and in the intact run's (-1: the first of its type).
    bool all_streams = false;
    int intact_stream = -1;
    int intact_as = -1;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

const Row kRows[] = {
    // The PCM track's first stsc entry claims 1,903,435,808 samples a
    // chunk, the chunks past the end of a file cut inside its first video
    // chunk: four video samples are in the file.
    {"StscFirstEntryHugePastTheEnd",
     [](const Bytes &b) {
         Bytes d = index_first(b);
         const size_t stsc = mp4_box_path(d, std::string(kStbl) + "stsc", 1).back();
         set_be32(&d, stsc + 20, 0x71742020);
         return cut_after_index(d, 7000);
     },
     -1, "stream 1: the tables place", NXMEDIA_TYPE_VIDEO, 4, {1, 4096}},
    // One stsc entry of 0x7FFFFFFF samples over 16 chunks, 12 past the end.
    {"Stsc16ChunksOfMaxSamples",
     [](const Bytes &b) {
         Bytes d = pcm_huge_chunks(b, pcm_chunks(b, 12, 30720));
         return cut_after_index(index_first(d), 7000);
     },
     -1, "stream 1: the tables place", NXMEDIA_TYPE_VIDEO, 4, {1, 4096}},
    // 40 chunks of 0x7FFFFFFF samples, the file cut 20 KB after its index:
    // the video inside the file is copied.
    {"Stsc40ChunksCut20KAfterTheIndex",
     [](const Bytes &b) {
         std::vector<uint32_t> offsets;
         for (uint32_t o : pcm_chunks(b, 0, 0))
             for (uint32_t i = 0; i < 10; i++)
                 offsets.push_back(o + 3072 * i);
         return cut_after_index(index_first(pcm_huge_chunks(b, offsets)), 20000);
     },
     -1, "stream 1: chunk 1 claims more samples than its bytes hold", NXMEDIA_TYPE_VIDEO,
     8, {1, 4096}},
    // The whole file, each PCM chunk claiming 0x7FFFFFFF samples: no more
    // than its bytes before the next chunk are read, the video is whole.
    {"StscMaxSamplesWholeFile",
     [](const Bytes &b) { return pcm_huge_chunks(b, pcm_chunks(b, 0, 0)); }, -1,
     "stream 1: chunk 1 claims more samples than its bytes hold", NXMEDIA_TYPE_VIDEO, 30,
     {1, 4096}},
    // Far-off 64-bit chunk offsets for chunks of 0x7FFFFFFF samples.
    {"Co64FarPastTheEnd",
     [](const Bytes &b) {
         Bytes d = replace_box(b, std::string(kStbl) + "stco", 1,
                               full_box("co64", {4, 0x100, 0, 0x100, 0x10000, 0x101, 0, 0x101,
                                                 0x10000}));
         return replace_box(d, std::string(kStbl) + "stsc", 1,
                            full_box("stsc", {1, 1, 0x7FFFFFFF, 1}));
     },
     -1, "stream 1: the tables place", NXMEDIA_TYPE_VIDEO, 30, {1, 4096}},
    // The video's sizes replaced by one constant size of a byte, 0xFFFFFFFF
    // samples claimed, 0x7FFFFFFF a chunk: the sound is whole.
    {"StszConstantSizeHugeCount",
     [](const Bytes &b) {
         Bytes d = replace_box(b, std::string(kStbl) + "stsz", 0,
                               full_box("stsz", {1, 0xFFFFFFFF}));
         return replace_box(d, std::string(kStbl) + "stsc", 0,
                            full_box("stsc", {1, 1, 0x7FFFFFFF, 1}));
     },
     -1, "stream 0:", NXMEDIA_TYPE_AUDIO, -1, {1, 4096}},
    // A fragment's trun claiming 0x7FFFFFFF samples of the size its tfhd
    // gives: the samples the file holds are read, the rest named.
    {"TrunMaxSamples", [](const Bytes &) { return trun_claiming_max_samples(fragmented()); },
     -1, "stream 1: a trun places", NXMEDIA_TYPE_VIDEO, -1, {1, 1}},
    // Time-to-sample counts of billions: durations only, nothing is lost.
    {"SttsHugeCounts",
     [](const Bytes &b) {
         Bytes d = replace_box(b, std::string(kStbl) + "stts", 1,
                               full_box("stts", {1, 0xFFFFFFFF, 1}));
         return replace_box(d, std::string(kStbl) + "stts", 0,
                            full_box("stts", {2, 29, 100, 0x7FFFFFFF, 100}));
     },
     0, "", NXMEDIA_TYPE_VIDEO, 30, {1, 4096}},
    // A timecode track read first whose constant-size stsz counts
    // 0xFFFFFFFF samples (its one chunk holds one): the counts of the later
    // tracks are their own, the PCM indexed a sample at a time is whole,
    // and nothing is lost.
    {"TimecodeCountBeforeATrackOfConstantSize",
     [](const Bytes &b) {
         return replace_box(b, std::string(kStbl) + "stsz", 0, full_box("stsz", {4, 0xFFFFFFFF}));
     },
     0, "", NXMEDIA_TYPE_AUDIO, -1, {1, 1}, timecode_first_pcm_per_sample, true},
    // The same before PCM with an edit list: the edit list is kept.
    {"TimecodeCountBeforeAnEditedPcmTrack",
     [](const Bytes &b) {
         return replace_box(b, std::string(kStbl) + "stsz", 0, full_box("stsz", {4, 0xFFFFFFFF}));
     },
     0, "", NXMEDIA_TYPE_AUDIO, -1, {1, 1}, timecode_first_pcm_primed, true},
    // The 16-bit track's samples as one chunk of 0x7FFFFFFF one-byte
    // samples at the start of the media data, indexed one by one: its room
    // ends at the next track's first chunk, and the PCM tracks after it are
    // whole.
    {"OneByteSamplesFromTheStartOfTheMediaData",
     [](const Bytes &b) {
         const std::string stbl = kStbl;
         const uint32_t mdat = static_cast<uint32_t>(mp4_box_path(b, "mdat")[0] + 8);
         Bytes d = replace_box(b, stbl + "stsz", 0, full_box("stsz", {1, 0x7FFFFFFF}));
         d = replace_box(d, stbl + "stsc", 0, full_box("stsc", {1, 1, 0x7FFFFFFF, 1}));
         d = replace_box(d, stbl + "stts", 0, full_box("stts", {2, 1, 1, 0x7FFFFFFE, 1}));
         return replace_box(d, stbl + "stco", 0, full_box("stco", {1, mdat}));
     },
     -1, "stream 0: chunk 1 claims more samples than its bytes hold", NXMEDIA_TYPE_AUDIO, -1,
     {1, 1}, pcm_formats, true, 1, 1},
    // A second track of the same 8-bit samples (a copy of the first under
    // another id): the samples of both, one byte each, are more than the
    // file's bytes, and each track is whole.
    {"TwoTracksShareTheirBytes",
     [](const Bytes &b) {
         const size_t at = mp4_box_path(b, "moov/trak", 0).back();
         Bytes trak(b.begin() + static_cast<std::ptrdiff_t>(at),
                    b.begin() + static_cast<std::ptrdiff_t>(at + get_be32(b, at)));
         Bytes both = trak;
         set_be32(&trak, mp4_box_path(trak, "trak/tkhd")[1] + 20, 2);
         both.insert(both.end(), trak.begin(), trak.end());
         return replace_box(b, "moov/trak", 0, both);
     },
     0, "", NXMEDIA_TYPE_AUDIO, -1, {1, 1}, one_pcm8_track, true, 1, 0},
};

std::string last_line(const std::string &log)
{
    const size_t end = log.find_last_not_of("\r\n ");
    if (end == std::string::npos)
        return "";
    const size_t start = log.find_last_of("\r\n", end);
    return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Each case in a directory of its own, and the program's copy.
template <typename Param>
class ClaimsTest : public ::testing::TestWithParam<Param> {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_claims_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string copy(const std::string &in, const std::string &out, int *code,
                     const char *args = "")
    {
        int status = 0;
        const std::string log = run_command("timeout 60 " + std::string(KORVID_EXE) +
                                                " -nostdin -hide_banner -y -i '" + in + "' " +
                                                args + " -c copy -f mov '" + out +
                                                "' </dev/null 2>&1",
                                            &status);
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return log;
    }
};

class TableClaims : public ClaimsTest<Row> {};

TEST_P(TableClaims, CopiedOrRefusedInProportionToTheFile)
{
    const Row &r = GetParam();
    const Bytes intact = r.from ? r.from() : source();
    ASSERT_FALSE(intact.empty());
    const Bytes damaged = r.damage(intact);
    const std::string in = dir + "in.mov", good = dir + "intact.mov";
    write_file_bytes(in, damaged);
    write_file_bytes(good, intact);

    int code = 0, good_code = 0;
    const char *map = r.all_streams ? "-map 0" : "";
    const std::string log = copy(in, dir + "out.mov", &code, map);
    ASSERT_EQ(copy(good, dir + "intact-out.mov", &good_code, map).find("Error"), std::string::npos);
    ASSERT_EQ(good_code, 0);
    const std::string last = last_line(log);
    std::printf("[ claims   ] %-32s exit %3d  %s\n", r.name, code, last.c_str());
    ASSERT_NE(code, 124) << "timed out\n" << log;
    if (r.exit < 0)
        EXPECT_NE(code, 0) << log;
    else
        EXPECT_EQ(code, r.exit) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;

    // The intact track's packets, each at its own time. Raw audio is cut
    // into packets where the muxer put its chunks: its bytes are compared
    // as one, from the first packet's time.
    std::vector<Packet> got = packets(dir + "out.mov", r.intact, r.intact_stream);
    std::vector<Packet> want =
        packets(dir + "intact-out.mov", r.intact, r.intact_as >= 0 ? r.intact_as : r.intact_stream);
    ASSERT_FALSE(want.empty());
    if (r.intact == NXMEDIA_TYPE_AUDIO) {
        got = {joined(got)};
        want = {joined(want)};
    }
    const size_t n = r.intact_packets < 0 ? want.size() : static_cast<size_t>(r.intact_packets);
    ASSERT_GE(want.size(), n);
    ASSERT_GE(got.size(), n) << log;
    for (size_t i = 0; i < n; i++)
        EXPECT_TRUE(got[i] == want[i]) << "packet " << i << " pts " << got[i].pts << "/"
                                       << want[i].pts;

    // The index of every stream, through the library.
    NXFormatContext *ic = nullptr;
    ASSERT_EQ(nx_format_open_input(&ic, in.c_str(), nullptr, nullptr), 0);
    for (unsigned i = 0; i < ic->nb_streams && i < 2; i++) {
        const KRMovTrack *sc = kr_mov_track(ic->streams[i]);
        ASSERT_TRUE(sc);
        const int64_t bound = sc->chunk_count + static_cast<int64_t>(damaged.size()) / r.entry_bytes[i];
        EXPECT_LE(kr_sti(ic->streams[i])->nb_index_entries, bound) << "stream " << i;
        // So does the per-sample timing the index is read with.
        EXPECT_LE(sc->tts_allocated_size / sizeof(KRMovTimeToSample), static_cast<uint64_t>(bound))
            << "stream " << i;
    }
    nx_format_close_input(&ic);
}

// Opening and copying one of these files takes some tens of milliseconds
// of processor time; a walk of the samples claimed would take minutes.
constexpr double kOpenCpuS = cpu_limit_s(1.0);

// A SIGTERM while the input is opened and read ends the run, with the
// signal's status or, the run being over, its own, after little work: the
// claims are not walked. (How soon, on this machine: bench/signal_stop.py.)
TEST_P(TableClaims, ASigtermEndsTheRunAfterLittleWork)
{
    const Row &r = GetParam();
    const std::string in = dir + "in.mov";
    write_file_bytes(in, r.damage(r.from ? r.from() : source()));
    // Quiet: the terminal is read only once the run is over, and a run
    // blocked writing to a full one could not end.
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-loglevel", "quiet",
                                            "-y", "-i", in, "-c", "copy", "-f", "mov",
                                            dir + "out.mov"});
    ASSERT_TRUE(child.started());
    // Sent as soon as the program handles it: while the input is opened.
    ASSERT_TRUE(catches_signal(child.pid(), SIGTERM, 30.0));
    EXPECT_TRUE(ends_on_sigterm(child.pid(), kStopHangS));
    const int status = child.finish();
    EXPECT_TRUE(status == 255 || status == (r.exit < 0 ? 183 : r.exit)) << status << "\n"
                                                                         << child.output();
    std::printf("[ claims   ] %-32s exit %3d  %.3f s of processor time\n", r.name, status,
                child.cpu_seconds());
    EXPECT_GE(child.cpu_seconds(), 0.0);
    EXPECT_LT(child.cpu_seconds(), kOpenCpuS);
}

// A file with its index first is read while it is written: the first
// fifth is on disk when the program starts following it, the rest comes
// half a second later. Its samples past the end first seen are waited
// for, and the copy is whole, with no damage named.
class GrowingFile : public ClaimsTest<const char *> {};

TEST_P(GrowingFile, IsFollowedToItsEnd)
{
    const Bytes whole = remuxed("h264-pcm-s16le.mov", std::string(GetParam()) + " -movflags faststart");
    ASSERT_FALSE(whole.empty());
    ASSERT_LT(mp4_box_path(whole, "moov")[0], mp4_box_path(whole, "mdat")[0]);
    const std::string full = dir + "whole.mov", in = dir + "in.mov", out = dir + "out.mov";
    write_file_bytes(full, whole);
    const size_t cut = whole.size() / 5;
    write_file_bytes(in, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));

    int status = 0;
    const std::string log = run_command(
        "(sleep 0.5; tail -c +" + std::to_string(cut + 1) + " '" + full + "' >> '" + in +
            "') & timeout 60 " + KORVID_EXE + " -nostdin -hide_banner -follow 1 -rw_timeout 5000000 -y -i '" +
            in + "' -map 0 -c copy -f mov '" + out + "' </dev/null 2>&1; code=$?; wait; exit $code",
        &status);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;

    int code = 0;
    copy(full, dir + "whole-out.mov", &code, "-map 0");
    ASSERT_EQ(code, 0);
    for (NXMediaType type : {NXMEDIA_TYPE_VIDEO, NXMEDIA_TYPE_AUDIO}) {
        const std::vector<Packet> want = packets(dir + "whole-out.mov", type);
        const std::vector<Packet> got = packets(out, type);
        ASSERT_EQ(got.size(), want.size()) << "type " << type;
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_TRUE(got[i] == want[i]) << "type " << type << " packet " << i;
    }
}

// The sound alone, and the pictures beside it.
INSTANTIATE_TEST_SUITE_P(IndexFirst, GrowingFile, ::testing::Values("-map 0:a", "-map 0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.index ? "VideoAndPcm" : "Pcm");
                         });

INSTANTIATE_TEST_SUITE_P(Rows, TableClaims, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
