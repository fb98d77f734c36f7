// Every MP4/MOV/Matroska/WebM file of tests/data, read the ways a user
// reads an intact file: a stream copy of every track, the same from a pipe
// (cat f | korvid -i -), with -ss at 10 %, 50 % and 90 % of its duration
// and past its end, and followed as if still written (-follow 1
// -rw_timeout 2000000) although finished. A good file gives exit 0, no
// warning, and every packet: a pipe and a follow the copy's packets, a
// seek a part of them. The files are listed at run time, one test case a
// file, so a file added to tests/data is swept without a word here; what a
// file's own state explains (a track this build does not read, an index
// that a pipe comes too late for) is listed below with its reason.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/scoped.h"
#include "libnxutil/utils.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/param_name.h"

namespace {

enum class Mode { Copy, Pipe, Seek10, Seek50, Seek90, PastEnd, Follow };

constexpr Mode kModes[] = {Mode::Copy,   Mode::Pipe,    Mode::Seek10, Mode::Seek50,
                           Mode::Seek90, Mode::PastEnd, Mode::Follow};

const char *mode_name(Mode m)
{
    switch (m) {
    case Mode::Copy: return "copy";
    case Mode::Pipe: return "pipe";
    case Mode::Seek10: return "ss10";
    case Mode::Seek50: return "ss50";
    case Mode::Seek90: return "ss90";
    case Mode::PastEnd: return "ss_past_end";
    case Mode::Follow: return "follow";
    }
    return "";
}

unsigned bit(Mode m)
{
    return 1u << static_cast<int>(m);
}

constexpr unsigned kEvery = ~0u;
const unsigned kSeeks = bit(Mode::Seek10) | bit(Mode::Seek50) | bit(Mode::Seek90);
const unsigned kSeeksAndPastEnd = kSeeks | bit(Mode::PastEnd);

// What a file's own state makes of some of its runs.
struct Known {
    const char *file; // under tests/data
    unsigned modes;   // the runs it holds for
    int exit;
    const char *lines; // every line printed matches this (ECMAScript), the last one too
    // A fix under way for a misjudgement of this intact file: the run
    // should give exit 0 and no line. Until it lands the row is skipped
    // naming it; once the run passes, the mark fails the test, to be taken
    // away.
    const char *awaiting;
};

const Known kKnown[] = {
    // Made with its Vorbis track zlib-compressed (scripts/make-mkv-track-
    // damage-fixtures.sh): this build lists the track and does not read it,
    // writes the VP8 and names the Vorbis track on its last line. (The
    // release before left the track out silently: exit 0, the same output.)
    {"mkvmerge-vp8-vorbis-zlib.mkv", kEvery, 183,
     "^.*track 2 \\(audio, vorbis\\) is compressed with zlib, which this build does not read.*$",
     nullptr},
    // Its H.264 track zlib-compressed (the same script): with -map 0 the
    // FLAC is written whole and the last line names the video track.
    {"mkvmerge-h264-flac-zlib.mkv", kEvery, 183,
     "^(\\[in#0\\] Stream #0: track 1 \\(video, h264\\) is compressed with zlib, which this build does not read; "
     "it is listed, and not read\\.|\\[out#0/\\w+\\] Stream #0:0 is not written: track 1 \\(video, h264\\) is "
     "compressed with zlib, which this build does not read\\.|Error: input file #0 \\(.*\\): track 1 \\(video, "
     "h264\\) is compressed with zlib, which this build does not read)$",
     nullptr},
    // Layer II in Matroska is an "mp2" stream, which has no decoder of its
    // own: the probe says it could not find its parameters (the copy is
    // whole). The same in the release before.
    {"mpa-l2-48k-112.mkv", kEvery, 0, "^\\[in#0/matroska,webm\\] could not find codec parameters$", nullptr},
    // AAC-ELD with low-delay SBR: the decoder refuses it, so the probe
    // complains; the stream is copied whole. The same in the release before.
    {"eld512-sbr-64k-stereo.m4a", kEvery, 0,
     "^(\\[aac\\] This decoder does not support AAC-ELD with Low Delay SBR .*|.*Failed to open codec in "
     "nxformat_find_stream_info|.*Could not find codec parameters for stream 0 .*|Consider increasing the value "
     "for the 'analyzeduration' .*|.*could not find codec parameters|Last message repeated \\d+ times)$",
     nullptr},
    // A Segment of unknown size (matroskamux streamable=true): followed,
    // only the time-out says that it has ended, and the reader says so.
    {"gst-vorbis-streamable.mka", bit(Mode::Follow), 0,
     "^\\[in#0/matroska,webm\\] The input stopped growing at \\d+ bytes: it is read as a file of that size\\.$",
     nullptr},
    {"gst-streamable-flac.mka", bit(Mode::Follow), 0,
     "^\\[in#0/matroska,webm\\] The input stopped growing at \\d+ bytes: it is read as a file of that size\\.$",
     nullptr},
    {"gst-streamable-h264-vorbis.mkv", bit(Mode::Follow), 0,
     "^\\[in#0/matroska,webm\\] The input stopped growing at \\d+ bytes: it is read as a file of that size\\.$",
     nullptr},
    // A fragmented file whose third mdat has size 0 with fragments after
    // it: read up to the next one, and said once, whichever way it is read.
    {"fmp4-third-mdat-size0.mp4", kEvery, 0,
     "^\\[in#0(/mov,mp4,m4a,3gp,3g2,mj2)?\\] The 'mdat' box at 0x62c2 has size 0: it is read up to the "
     "next fragment \\('moof'\\) at 0x82cf\\.$",
     nullptr},
};

// Lines that say nothing of the input: the stream set-up guessing a
// layout no file states, and the MOV/MP4 writer's own notes.
const std::regex kIgnored("Guessed Channel Layout|codec frame size is not set|only supported in MP4|"
                          "not writing 'chan' tag|Using MS style audio codec tag");

// One case per file: its modes share the probe and the copy they are held
// against.
// Files damaged on purpose, which tests of their own hold to what they
// name: a fragment inside its own track's trak (a fuzzing find).
const char *const kDamaged[] = {"mov-stts-count-without-table.mp4"};

std::vector<std::string> sweep_files()
{
    namespace fs = std::filesystem;
    const fs::path root(KORVID_TEST_DATA_DIR);
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        static const char *const kExt[] = {".mp4", ".mov", ".m4a", ".m4v", ".mkv", ".webm", ".mka", ".3gp"};
        const std::string name = fs::relative(it->path(), root).string();
        if (std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt) &&
            std::find(std::begin(kDamaged), std::end(kDamaged), name) == std::end(kDamaged))
            files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

std::vector<std::string> lines_of(const std::string &log)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        // The context's address, new on every run.
        line = std::regex_replace(line, std::regex(" @ 0x[0-9a-f]+\\]"), "]");
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && !std::regex_search(line, kIgnored))
            out.push_back(line.substr(first));
        at = end + 1;
    }
    return out;
}

// The file's duration in seconds (its statement, or else its last packet's
// end) and its number of streams.
std::pair<double, int> duration_and_streams(const std::string &path)
{
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return {0, 0};
    NxInputContextPtr ic(raw);
    // A stream the probe cannot decode still has its packets and times.
    nxformat_find_stream_info(ic.get(), nullptr);
    const int streams = static_cast<int>(ic->nb_streams);
    if (ic->duration > 0)
        return {ic->duration / 1e6, streams};
    double end = 0;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic.get(), pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        if (pkt->pts != NX_NOPTS_VALUE)
            end = std::max(end, (pkt->pts + pkt->duration) * st->time_base.num / double(st->time_base.den));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return {end, streams};
}

// Whether an MP4/MOV file holds its index after its media data: a pipe has
// passed the media before the index says what it is.
bool index_after_media(const std::vector<uint8_t> &b)
{
    bool media = false;
    for (uint64_t at = 0; at + 8 <= b.size();) {
        uint64_t size = (uint64_t)b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
        const std::string type(reinterpret_cast<const char *>(&b[at + 4]), 4);
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (int i = 0; i < 8; i++)
                size = size << 8 | b[at + 8 + i];
        } else if (size == 0) {
            size = b.size() - at;
        }
        if (type == "mdat")
            media = true;
        if (type == "moov")
            return media;
        if (size < 8)
            return false;
        at += size;
    }
    return false;
}

// Through a pipe such a file is refused by name (exit 227), as in the
// release before.
const char *const kIndexAfterMedia =
    "^(.*The index \\(moov\\) of this file follows its media data, which an input that cannot seek has already "
    "passed: .*|\\[in#0\\] Error opening input: Illegal seek|Error opening input file -\\.|Error opening input "
    "files: Illegal seek: pipe: must be read by seeking, which this input cannot do)$";

// Outputs for the copy: one container for every track, or one file per
// track where no container takes them all (a track none takes is left out).
struct Outputs {
    std::vector<std::pair<std::string, std::string>> files; // map spec, format
};

std::string output_args(const Outputs &o, const std::string &dir, const std::string &tag)
{
    std::string args;
    for (size_t i = 0; i < o.files.size(); i++)
        args += " -map " + o.files[i].first + " -c copy -bitexact -f " + o.files[i].second + " " +
                quoted(dir + tag + std::to_string(i));
    return args;
}

struct SweepRun {
    int code;
    std::string log;
    std::vector<std::vector<FilePacket>> packets; // per output
    std::vector<std::vector<std::string>> bytes;  // per output, per stream: its payloads end to end
};

// Each stream's payloads end to end, as the library reads the file.
std::vector<std::string> stream_bytes(const std::string &path)
{
    std::vector<std::string> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index >= 0) {
            if (out.size() <= static_cast<size_t>(pkt->stream_index))
                out.resize(static_cast<size_t>(pkt->stream_index) + 1);
            out[static_cast<size_t>(pkt->stream_index)].append(reinterpret_cast<const char *>(pkt->data),
                                                               static_cast<size_t>(pkt->size));
        }
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

using KorvidIntactSweep = DamagedFixture<std::string>;

class Sweeper {
public:
    Sweeper(const std::string &in, const std::string &dir) : in_(in), dir_(dir) {}

    SweepRun run(const std::string &pre, bool pipe, const Outputs &o, const std::string &tag) const
    {
        const std::string exe = "timeout 60 " + std::string(KORVID_EXE) +
                                " -nostdin -hide_banner -nostats -v warning -y " + pre;
        const std::string cmd = pipe ? "cat " + quoted(in_) + " | " + exe + " -i -" : exe + " -i " + quoted(in_);
        int status = 0;
        SweepRun r;
        r.log = run_command("(" + cmd + output_args(o, dir_, tag) + ") 2>&1 </dev/null", &status);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        for (size_t i = 0; i < o.files.size(); i++) {
            r.packets.push_back(file_packets(dir_ + tag + std::to_string(i)));
            r.bytes.push_back(stream_bytes(dir_ + tag + std::to_string(i)));
        }
        return r;
    }

    // The outputs for this file, and the copy's run into them.
    std::pair<Outputs, SweepRun> copy(int streams) const
    {
        // WebM's tracks go to WebM: the MP4 writer takes VP9 at first and
        // fails at its end.
        const bool webm = in_.size() > 5 && in_.compare(in_.size() - 5, 5, ".webm") == 0;
        const std::vector<const char *> kFormats =
            webm ? std::vector<const char *>{"webm", "mov", "mp4"} : std::vector<const char *>{"mov", "mp4", "webm"};
        for (const char *f : kFormats) {
            const Outputs o{{{"0", f}}};
            SweepRun r = run("", false, o, "copy");
            if (!refused(r.log))
                return {o, r};
        }
        Outputs o;
        for (int i = 0; i < streams; i++)
            for (const char *f : kFormats) {
                const Outputs one{{{"0:" + std::to_string(i), f}}};
                if (!refused(run("", false, one, "try").log)) {
                    o.files.push_back(one.files[0]);
                    break;
                }
            }
        return {o, run("", false, o, "copy")};
    }

private:
    static bool refused(const std::string &log)
    {
        return log.find("Could not write header") != std::string::npos ||
               log.find("Error writing trailer") != std::string::npos ||
               log.find("codec not currently supported in container") != std::string::npos;
    }
    std::string in_, dir_;
};

// Packets of one output as (size, checksum), the times aside: a seek's
// copy starts later and its times say so.
std::multiset<std::pair<int, uint32_t>> payloads(const std::vector<FilePacket> &p, int stream)
{
    std::multiset<std::pair<int, uint32_t>> out;
    for (const FilePacket &k : p)
        if (k.stream == stream)
            out.insert({k.size, k.crc});
    return out;
}

// What one way of reading the file gave, against what it should give.
struct Verdict {
    bool clean;
    std::string said; // exit status and last line
    std::vector<std::string> unexplained;
    bool packets_ok;
};

Verdict judge(Mode mode, const SweepRun &r, const SweepRun &copy, size_t outputs, int want_exit,
              const std::string &allowed)
{
    Verdict v{false, "", {}, true};
    // Past the end there is nothing to copy, and the writer says so.
    const std::regex empty_past_end(".*Output file is empty, nothing was encoded.*");
    const std::vector<std::string> lines = lines_of(r.log);
    for (const std::string &line : lines)
        if (!(mode == Mode::PastEnd && std::regex_match(line, empty_past_end)) &&
            (allowed.empty() || !std::regex_match(line, std::regex(allowed))))
            v.unexplained.push_back(line);
    v.said = "exit " + std::to_string(r.code) + (lines.empty() ? "" : ", " + lines.back());

    if (r.code == 0) {
        for (size_t i = 0; i < outputs; i++) {
            if (mode == Mode::Copy)
                v.packets_ok = v.packets_ok && !r.packets[i].empty();
            if (mode == Mode::Pipe || mode == Mode::Follow)
                v.packets_ok = v.packets_ok && r.packets[i] == copy.packets[i];
            if (mode != Mode::Seek10 && mode != Mode::Seek50 && mode != Mode::Seek90 && mode != Mode::PastEnd)
                continue;
            // A seek copies a part of the copy's packets, each as it is; raw
            // audio, which the writer packs in chunks of its own and the
            // seek cuts at a sample, a run of the copy's bytes.
            int streams = 0;
            for (const FilePacket &k : copy.packets[i])
                streams = std::max(streams, k.stream + 1);
            for (int s = 0; s < streams; s++) {
                const auto part = payloads(r.packets[i], s), whole = payloads(copy.packets[i], s);
                const size_t si = static_cast<size_t>(s);
                const bool run_of_bytes = si < r.bytes[i].size() && si < copy.bytes[i].size() &&
                                          copy.bytes[i][si].find(r.bytes[i][si]) != std::string::npos;
                v.packets_ok = v.packets_ok &&
                               (std::includes(whole.begin(), whole.end(), part.begin(), part.end()) || run_of_bytes);
            }
            if (mode != Mode::PastEnd && outputs == 1)
                v.packets_ok = v.packets_ok && !r.packets[i].empty();
        }
    }
    v.clean = r.code == want_exit && v.unexplained.empty() && v.packets_ok;
    return v;
}

TEST_P(KorvidIntactSweep, CopyPipeSeekAndFollow)
{
    const std::string &file = GetParam();
    const std::string in = std::string(KORVID_TEST_DATA_DIR) + "/" + file;
    const auto [duration, streams] = duration_and_streams(in);
    ASSERT_GT(streams, 0) << in;
    const Sweeper sweeper(in, dir);
    const auto [outputs, copy] = sweeper.copy(streams);
    ASSERT_FALSE(outputs.files.empty()) << copy.log;
    const bool late_index = index_after_media(read_file_bytes(in));

    std::string awaiting;
    for (Mode mode : kModes) {
        SCOPED_TRACE(std::string(file) + " " + mode_name(mode));
        const Known *known = nullptr;
        for (const Known &k : kKnown)
            if (file == k.file && (k.modes & bit(mode)))
                known = &k;
        int want_exit = known && !known->awaiting ? known->exit : 0;
        std::string allowed = known && !known->awaiting ? known->lines : "";
        if (mode == Mode::Pipe && late_index) {
            want_exit = 227;
            allowed = allowed.empty() ? kIndexAfterMedia : "(?:" + allowed + ")|(?:" + kIndexAfterMedia + ")";
        }

        SweepRun r;
        char seek[64] = "";
        switch (mode) {
        case Mode::Copy: r = copy; break;
        case Mode::Pipe: r = sweeper.run("", true, outputs, "out"); break;
        case Mode::Follow: r = sweeper.run("-follow 1 -rw_timeout 2000000", false, outputs, "out"); break;
        case Mode::Seek10:
        case Mode::Seek50:
        case Mode::Seek90:
        case Mode::PastEnd: {
            ASSERT_GT(duration, 0) << in;
            const double at = mode == Mode::Seek10   ? duration * 0.1
                              : mode == Mode::Seek50 ? duration * 0.5
                              : mode == Mode::Seek90 ? duration * 0.9
                                                     : duration + 2;
            std::snprintf(seek, sizeof(seek), "-ss %.3f", at);
            r = sweeper.run(seek, false, outputs, "out");
            break;
        }
        }
        const Verdict v = judge(mode, r, copy, outputs.files.size(), want_exit, allowed);
        std::printf("[ sweep ] %-40s %-12s %-10s %s\n", file.c_str(), mode_name(mode), seek, v.said.c_str());

        if (known && known->awaiting) {
            if (v.clean)
                ADD_FAILURE() << "passes now: take away its mark (awaiting " << known->awaiting << ")";
            else
                awaiting += std::string(awaiting.empty() ? "" : "; ") + mode_name(mode) + " (" + known->awaiting +
                            "): " + v.said;
            continue;
        }
        EXPECT_EQ(r.code, want_exit) << r.log;
        for (const std::string &line : v.unexplained)
            ADD_FAILURE() << "unexplained line: " << line;
        EXPECT_TRUE(v.packets_ok) << "the packets differ from the copy's";
    }
    // Every other way of reading the file has been held to its mark.
    if (!awaiting.empty())
        GTEST_SKIP() << "awaiting fixes: " << awaiting;
}

INSTANTIATE_TEST_SUITE_P(TestsData, KorvidIntactSweep, ::testing::ValuesIn(sweep_files()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return nxtest::case_name(info.param.c_str(), info.index);
                         });

// Every file the table of known states names is in tests/data: a row
// for a file that is gone would explain nothing.
TEST(KorvidIntactSweepTable, NamesOnlyFilesThatAreThere)
{
    for (const Known &k : kKnown)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::string(KORVID_TEST_DATA_DIR) + "/" + k.file)) << k.file;
}

} // namespace
