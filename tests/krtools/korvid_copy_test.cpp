// Stream copy of every MP4/MOV test file into MP4 and into MOV with the
// built program: the output must give back the input's packets, read by our
// own demuxer always and by GStreamer's qtdemux when it is installed (its
// buffers are compared with the tests/data/<file>.qtdemux references taken
// from the input files).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/mathematics.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Pkt {
    std::vector<uint8_t> data;
    int64_t origin, pts_us;
    bool key;
};

using Streams = std::map<int, std::vector<Pkt>>;

// Calls f(stream, packet) for every packet our demuxer reads from path.
template <typename F>
void for_each_packet(const std::string &path, F f)
{
    NXFormatContext *s = nullptr;
    if (nx_format_open_input(&s, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(s, pkt) >= 0) {
        f(s->streams[pkt->stream_index], pkt);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&s);
}

Streams read_packets(const std::string &path)
{
    Streams out;
    for_each_packet(path, [&](const NXStream *st, const NXPacket *pkt) {
        // Presentation times counted from the stream's first dts, then in
        // microseconds, so that another track time scale compares equal.
        std::vector<Pkt> &list = out[pkt->stream_index];
        const int64_t origin = list.empty() ? pkt->dts : list[0].origin;
        // A packet without timestamps (a Matroska lace, say) has no time.
        const bool timed = pkt->pts != NX_NOPTS_VALUE && origin != NX_NOPTS_VALUE;
        list.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), origin,
                        timed ? nx_rescale_q(pkt->pts - origin, st->time_base,
                                             NXRational{1, 1000000})
                              : NX_NOPTS_VALUE,
                        (pkt->flags & NX_PKT_FLAG_KEY) != 0});
    });
    return out;
}

// "0:00:01.234000000" in nanoseconds.
int64_t clock_ns(const char *t)
{
    unsigned h = 0, m = 0, sec = 0;
    char frac[16] = {0};
    if (sscanf(t, "%u:%u:%u.%15[0-9]", &h, &m, &sec, frac) != 4)
        return -1;
    std::string f(frac);
    f.resize(9, '0');
    return ((int64_t)(h * 60 + m) * 60 + sec) * 1000000000LL + std::stoll(f);
}

// The qtdemux buffers of one pad, as lines of the reference format.
std::vector<std::string> qtdemux_buffers(const std::string &path, int stream, const char *pad)
{
    const std::string cmd = "gst-launch-1.0 filesrc location='" + path + "' ! qtdemux name=d d." +
                            pad + " ! fakesink silent=false -v 2>&1";
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return lines;
    char buf[4096];
    while (fgets(buf, sizeof(buf), p)) {
        const char *c = strstr(buf, "chain   ******* ");
        if (!c)
            continue;
        int size = 0;
        char dts[32], pts[32], dur[32];
        unsigned flags = 0;
        const char *b = strchr(c, '(');
        b = b ? strchr(b + 1, '(') : nullptr;
        if (!b || sscanf(b, "(%d bytes, dts: %31[0-9:.], pts: %31[0-9:.], duration: %31[0-9:.],",
                         &size, dts, pts, dur) != 4)
            continue;
        const char *fl = strstr(b, "flags: ");
        if (fl)
            sscanf(fl, "flags: %x", &flags);
        char line[160];
        snprintf(line, sizeof(line), "%d %d %" PRId64 " %" PRId64 " %" PRId64 " %d", stream, size,
                 clock_ns(dts), clock_ns(pts), clock_ns(dur), (flags & 0x2000) ? 0 : 1);
        lines.push_back(line);
    }
    pclose(p);
    return lines;
}

std::vector<std::string> reference_lines(const std::string &path, int stream)
{
    std::vector<std::string> lines;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return lines;
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) {
        if (buf[0] == '#')
            continue;
        std::string l(buf);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (atoi(l.c_str()) == stream)
            lines.push_back(l);
    }
    fclose(f);
    return lines;
}

// Reference lines reduced to stream, size and key flag.
std::vector<std::string> without_times(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        const size_t size_end = l.find(' ', l.find(' ') + 1);
        out.push_back(l.substr(0, size_end) + l.substr(l.rfind(' ')));
    }
    return out;
}

std::vector<uint8_t> joined(const std::vector<Pkt> &list)
{
    std::vector<uint8_t> all;
    for (const Pkt &p : list)
        all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
}

struct Case {
    const char *file;
    // PCM read back in chunks of another size: compared as one byte run.
    int chunked;
    // Streams whose packets qtdemux cuts or times otherwise than the input's
    // (chunked PCM; MP3 samples of zero duration ahead of the edit): compared
    // only through our own demuxer.
    int qtdemux_skip;
    // The MP3 track starts with two samples at one time; the muxer, which
    // needs rising decode times, moves the second on by one tick (1/44100 s).
    int slack_us = 0;
};

TEST(KorvidCopy, EveryTestFileIntoMp4AndMov)
{
    const Case cases[] = {
        {"h264-main-aac.mp4", -1, -1},       {"h264-high-cabac-bframes.mp4", -1, -1},
        {"h264-pcm-s16le.mov", 1, 1},        {"h264-cbp-cavlc.mp4", -1, -1},
        {"h264-high-mbaff-tff.mp4", -1, -1}, {"h264-high10.mp4", -1, -1},
        {"h264-mp3-editlist.mp4", -1, 1, 23},    {"h264-aac-fragmented.mp4", -1, -1},
    };
    const bool gst = have_tool("gst-launch-1.0");
    for (const Case &k : cases) {
        const std::string in = test_data_path(k.file);
        const Streams want = read_packets(in);
        ASSERT_FALSE(want.empty()) << k.file;
        struct Output {
            const char *ext, *movflags;
        };
        for (const Output o : {Output{"mp4", ""}, Output{"mov", ""},
                               Output{"mp4", "frag_keyframe+empty_moov"}}) {
            SCOPED_TRACE(std::string(k.file) + " -> " + o.ext + " " + o.movflags);
            char dir[] = "/tmp/korvid_copy_XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            const std::string out = std::string(dir) + "/out." + o.ext;
            const std::string flags = *o.movflags ? std::string(" -movflags ") + o.movflags : "";
            const std::string cmd = std::string(KORVID_EXE) +
                                    " -nostdin -hide_banner -loglevel error -i '" + in +
                                    "' -map 0 -c copy" + flags + " '" + out + "' </dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);

            const Streams got = read_packets(out);
            ASSERT_EQ(got.size(), want.size());
            for (const auto &[idx, list] : want) {
                const std::vector<Pkt> &ours = got.at(idx);
                if (idx == k.chunked) {
                    EXPECT_EQ(joined(ours), joined(list)) << "stream " << idx;
                    continue;
                }
                ASSERT_EQ(ours.size(), list.size()) << "stream " << idx;
                // Fragmented output without "delay_moov" has no edit list: a
                // stream that starts after another gets its first sample
                // moved to 0 and lengthened, so its times are compared from
                // the second sample on.
                const size_t base = *o.movflags && list.size() > 1 ? 1 : 0;
                for (size_t i = 0; i < list.size(); i++) {
                    EXPECT_EQ(ours[i].data, list[i].data) << idx << ":" << i;
                    EXPECT_EQ(ours[i].key, list[i].key) << idx << ":" << i;
                    if (i >= base) {
                        // Two rounded times: 1 us apart at most.
                        EXPECT_NEAR(ours[i].pts_us - ours[base].pts_us,
                                    list[i].pts_us - list[base].pts_us,
                                    k.slack_us + (base ? 1 : 0))
                            << idx << ":" << i;
                    }
                }
            }

            if (gst) {
                for (const auto &[idx, list] : want) {
                    if (idx == k.qtdemux_skip)
                        continue;
                    const char *pad = idx == 0 ? "video_0" : "audio_0";
                    std::vector<std::string> got_lines = qtdemux_buffers(out, idx, pad);
                    std::vector<std::string> want_lines = reference_lines(in + ".qtdemux", idx);
                    if (*o.movflags) {
                        // Times differ at a lengthened first sample (above).
                        got_lines = without_times(got_lines);
                        want_lines = without_times(want_lines);
                    }
                    EXPECT_EQ(got_lines, want_lines) << "stream " << idx;
                }
            }
            unlink(out.c_str());
            rmdir(dir);
        }
    }
    if (!gst)
        GTEST_SKIP() << "gst-launch-1.0 is not installed: only our own demuxer read the output";
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Fragmented output needs no seeking: written to a pipe it is the same file.
TEST(KorvidCopy, FragmentedOutputToAPipe)
{
    char dir[] = "/tmp/korvid_copy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = test_data_path("h264-main-aac.mp4");
    const std::string file = std::string(dir) + "/file.mp4";
    const std::string piped = std::string(dir) + "/piped.mp4";
    const std::string base = std::string(KORVID_EXE) +
                             " -nostdin -hide_banner -loglevel error -i '" + in +
                             "' -map 0 -c copy -movflags frag_keyframe+empty_moov -f mp4 ";
    ASSERT_EQ(std::system((base + "'" + file + "' </dev/null").c_str()), 0);
    ASSERT_EQ(std::system((base + "pipe:1 </dev/null | cat > '" + piped + "'").c_str()), 0);
    const std::vector<uint8_t> a = file_bytes(file), b = file_bytes(piped);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << a.size() << " vs " << b.size();
    const Streams got = read_packets(piped);
    const Streams want = read_packets(in);
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[idx, list] : want) {
        ASSERT_EQ(got.at(idx).size(), list.size()) << idx;
        for (size_t i = 0; i < list.size(); i++)
            EXPECT_EQ(got.at(idx)[i].data, list[i].data) << idx << ":" << i;
    }
    unlink(file.c_str());
    unlink(piped.c_str());
    rmdir(dir);
}

// Track durations as the file states them: per track in order, the tkhd
// duration in seconds (movie time scale) and the mdhd duration in seconds.
struct TrackDurations {
    double tkhd_s, mdhd_s;
};

uint64_t be(const std::vector<uint8_t> &b, size_t o, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | b[o + i];
    return v;
}

// Children of [start, end) with the given type, as (payload start, end).
std::vector<std::pair<size_t, size_t>> children(const std::vector<uint8_t> &b, size_t start,
                                                size_t end, const char *type)
{
    std::vector<std::pair<size_t, size_t>> out;
    size_t o = start;
    while (o + 8 <= end) {
        uint64_t size = be(b, o, 4);
        size_t header = 8;
        if (size == 1 && o + 16 <= end) {
            size = be(b, o + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - o;
        }
        if (size < header || size > end - o)
            break;
        if (memcmp(&b[o + 4], type, 4) == 0)
            out.emplace_back(o + header, o + size);
        o += size;
    }
    return out;
}

// Time scale and duration of a full box laid out as mvhd/mdhd.
std::pair<uint64_t, uint64_t> scale_and_duration(const std::vector<uint8_t> &b, size_t p)
{
    return b[p] == 1 ? std::make_pair(be(b, p + 20, 4), be(b, p + 24, 8))
                     : std::make_pair(be(b, p + 12, 4), be(b, p + 16, 4));
}

std::vector<TrackDurations> track_durations(const std::string &path)
{
    std::vector<TrackDurations> out;
    const std::vector<uint8_t> b = file_bytes(path);
    for (auto [ms, me] : children(b, 0, b.size(), "moov")) {
        const auto mvhd = children(b, ms, me, "mvhd");
        if (mvhd.empty())
            continue;
        const double movie_scale = double(scale_and_duration(b, mvhd[0].first).first);
        for (auto [ts, te] : children(b, ms, me, "trak")) {
            TrackDurations d{-1, -1};
            for (auto [hs, he] : children(b, ts, te, "tkhd"))
                d.tkhd_s = double(b[hs] == 1 ? be(b, hs + 28, 8) : be(b, hs + 20, 4)) / movie_scale;
            for (auto [as, ae] : children(b, ts, te, "mdia")) {
                for (auto [ds, de] : children(b, as, ae, "mdhd")) {
                    const auto [scale, duration] = scale_and_duration(b, ds);
                    d.mdhd_s = double(duration) / double(scale);
                }
            }
            out.push_back(d);
        }
    }
    return out;
}

// One entry of an edit list: the segment in the movie time scale, the
// media time in the track's (-1 for an empty edit).
struct Edit {
    int64_t segment, media_time;
};

// The edit lists of the tracks, in track order, with the movie time scale.
std::vector<std::vector<Edit>> edit_lists(const std::string &path, uint64_t *movie_scale)
{
    std::vector<std::vector<Edit>> out;
    const std::vector<uint8_t> b = file_bytes(path);
    for (auto [ms, me] : children(b, 0, b.size(), "moov")) {
        for (auto [hs, he] : children(b, ms, me, "mvhd"))
            *movie_scale = scale_and_duration(b, hs).first;
        for (auto [ts, te] : children(b, ms, me, "trak")) {
            std::vector<Edit> &list = out.emplace_back();
            for (auto [es, ee] : children(b, ts, te, "edts"))
                for (auto [ls, le] : children(b, es, ee, "elst")) {
                    const bool v1 = b[ls] == 1;
                    const size_t size = v1 ? 20 : 12;
                    const uint64_t count = be(b, ls + 4, 4);
                    for (uint64_t i = 0; i < count && ls + 8 + (i + 1) * size <= le; i++) {
                        const size_t e = ls + 8 + i * size;
                        list.push_back(v1 ? Edit{(int64_t)be(b, e, 8), (int64_t)be(b, e + 8, 8)}
                                          : Edit{(int64_t)be(b, e, 4), (int32_t)be(b, e + 4, 4)});
                    }
                }
        }
    }
    return out;
}

// The frame rate qtdemux gives the first video track, from its sample count
// and duration ("" when GStreamer cannot say).
std::string qtdemux_frame_rate(const std::string &path)
{
    int status = 0;
    const std::string out = run_command("gst-launch-1.0 filesrc location='" + path +
                                        "' ! qtdemux name=d d.video_0 ! fakesink -v 2>&1", &status);
    const size_t at = out.find("framerate=(fraction)");
    return at == std::string::npos ? "" : out.substr(at + 20, out.find_first_of(",;\" ", at + 20) - at - 20);
}

// A copy keeps the input's track durations (B-frame tracks used to come
// out one frame long, which readers turn into a wrong frame rate).
TEST(KorvidCopy, TrackDurationsOfTheCopyAreTheInputs)
{
    // Within rounding to the movie time scale's milliseconds: the fault was
    // a whole frame.
    const double slack_s = 0.002;
    const char *files[] = {"h264-main-aac.mp4",     "h264-high-cabac-bframes.mp4",
                           "h264-pcm-s16le.mov",    "h264-cbp-cavlc.mp4",
                           "h264-high-mbaff-tff.mp4", "h264-high10.mp4",
                           "h264-mp3-editlist.mp4"};
    const bool gst = have_tool("gst-launch-1.0");
    for (const char *file : files) {
        const std::string in = test_data_path(file);
        const std::vector<TrackDurations> want = track_durations(in);
        ASSERT_FALSE(want.empty()) << file;
        for (const char *ext : {"mp4", "mov"}) {
            SCOPED_TRACE(std::string(file) + " -> " + ext);
            char dir[] = "/tmp/korvid_copy_XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            const std::string out = std::string(dir) + "/out." + ext;
            const std::string cmd = std::string(KORVID_EXE) +
                                    " -nostdin -hide_banner -loglevel error -i '" + in +
                                    "' -map 0 -c copy '" + out + "' </dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            const std::vector<TrackDurations> got = track_durations(out);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); i++) {
                EXPECT_NEAR(got[i].mdhd_s, want[i].mdhd_s, slack_s) << "track " << i;
                EXPECT_NEAR(got[i].tkhd_s, want[i].tkhd_s, slack_s) << "track " << i;
            }
            if (gst) {
                EXPECT_EQ(qtdemux_frame_rate(out), qtdemux_frame_rate(in));
            }
            unlink(out.c_str());
            rmdir(dir);
        }
    }
    if (!gst)
        GTEST_SKIP() << "gst-launch-1.0 is not installed: qtdemux's frame rate not checked";
}

// A user pressing Ctrl-C twice during a long copy: the copy stops, but the
// trailer of the local file is still written, so the file opens with every
// packet written before the stop, and the input side reports no damage.
TEST(KorvidCopy, TwoInterruptsStillLeaveAReadableFile)
{
    char dir[] = "/tmp/korvid_copy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string big = std::string(dir) + "/big.mp4";
    // About 130 MB of small samples, so that the index written at the end
    // is large and the copy takes a while.
    ASSERT_EQ(std::system((std::string(KORVID_EXE) +
                           " -nostdin -hide_banner -loglevel error -stream_loop 1500 -i '" +
                           test_data_path("h264-main-aac.mp4") + "' -c copy '" + big +
                           "' </dev/null")
                              .c_str()),
              0);
    const Streams input = read_packets(big);
    ASSERT_EQ(input.size(), 2u);

    for (const char *movflags : {"", "faststart"}) {
        SCOPED_TRACE(std::string("movflags ") + movflags);
        const std::string out = std::string(dir) + "/out.mp4";
        const std::string log = std::string(dir) + "/log.txt";
        unlink(out.c_str());
        std::vector<std::string> args = {KORVID_EXE, "-nostdin", "-hide_banner", "-loglevel",
                                         "warning", "-i", big, "-map", "0", "-c", "copy"};
        if (*movflags) {
            args.push_back("-movflags");
            args.push_back(movflags);
        }
        args.push_back(out);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FILE *f = freopen(log.c_str(), "w", stderr);
            (void)f;
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Once a few megabytes are out, two interrupts 0.2 s apart.
        struct stat st {};
        for (int i = 0; i < 2000 && (stat(out.c_str(), &st) < 0 || st.st_size < (4 << 20)); i++)
            usleep(1000);
        kill(pid, SIGINT);
        usleep(200000);
        kill(pid, SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));

        const std::vector<uint8_t> log_bytes = file_bytes(log);
        const std::string messages(log_bytes.begin(), log_bytes.end());
        EXPECT_EQ(messages.find("corrupt"), std::string::npos) << messages;
        EXPECT_EQ(messages.find("Error writing trailer"), std::string::npos) << messages;

        // Every packet of the file is the input's packet at its place.
        const Streams got = read_packets(out);
        ASSERT_EQ(got.size(), 2u);
        for (const auto &[idx, list] : got) {
            EXPECT_GT(list.size(), 100u) << idx;
            ASSERT_LE(list.size(), input.at(idx).size()) << idx;
            for (size_t i = 0; i < list.size(); i++)
                ASSERT_EQ(list[i].data, input.at(idx)[i].data) << idx << ":" << i;
        }
        if (have_tool("gst-launch-1.0")) {
            int st_gst = 0;
            const std::string text = run_command("gst-launch-1.0 filesrc location='" + out +
                                                     "' ! qtdemux name=d d.video_0 ! fakesink 2>&1",
                                                 &st_gst);
            EXPECT_EQ(st_gst, 0) << text;
        }
        if (have_tool("mediainfo")) {
            int st_mi = 0;
            const std::string text = run_command("mediainfo '" + out + "'", &st_mi);
            EXPECT_NE(text.find("Format                                   : AVC"), std::string::npos)
                << text;
        }
        unlink(out.c_str());
        unlink(log.c_str());
    }
    unlink(big.c_str());
    rmdir(dir);
}

// Output of a command with its errors, or "" when it could not run or failed.
std::string command_output(const std::string &cmd)
{
    int status = 0;
    const std::string out = run_command(cmd + " 2>&1", &status);
    return status == 0 ? out : std::string();
}

TEST(KorvidCopy, IndependentReadersOpenTheCopy)
{
    char dir[] = "/tmp/korvid_copy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.mp4";
    const std::string cmd = std::string(KORVID_EXE) +
                            " -nostdin -hide_banner -loglevel error -i '" +
                            test_data_path("h264-main-aac.mp4") + "' -map 0 -c copy '" + out +
                            "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    std::vector<std::string> missing;
    if (have_tool("faad")) {
        // The AAC track decodes with its sample entry and esds as written.
        const std::string info = command_output("faad -i '" + out + "'");
        EXPECT_NE(info.find("LC AAC\t2.067 secs, 2 ch, 44100 Hz"), std::string::npos) << info;
    } else {
        missing.push_back("faad");
    }
    if (have_tool("mediainfo")) {
        const std::string info = command_output("mediainfo '" + out + "'");
        EXPECT_NE(info.find("Format                                   : AVC"), std::string::npos)
            << info;
        EXPECT_NE(info.find("Format                                   : AAC LC"),
                  std::string::npos)
            << info;
    } else {
        missing.push_back("mediainfo");
    }
    if (have_tool("mkvmerge")) {
        const std::string info = command_output("mkvmerge -J '" + out + "'");
        EXPECT_NE(info.find("\"recognized\": true"), std::string::npos) << info;
        EXPECT_NE(info.find("\"codec\": \"AAC\""), std::string::npos) << info;
    } else {
        missing.push_back("mkvmerge");
    }
    unlink(out.c_str());
    rmdir(dir);
    if (!missing.empty()) {
        std::string names;
        for (const std::string &m : missing)
            names += " " + m;
        GTEST_SKIP() << "not installed, not checked:" << names;
    }
}

// Out of Matroska: the MP4 gives back the Matroska packets, read by our own
// demuxer and by qtdemux, and carries the three chapters that mediainfo
// lists.
TEST(KorvidCopy, MatroskaIntoMp4KeepsPacketsAndChapters)
{
    char dir[] = "/tmp/korvid_copy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = test_data_path("h264-mp3-chapters.mkv");
    const std::string out = std::string(dir) + "/out.mp4";
    const std::string cmd = std::string(KORVID_EXE) + " -nostdin -hide_banner -loglevel error -i '" + in +
                            "' -map 0 -c copy '" + out + "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    const Streams want = read_packets(in);
    const Streams got = read_packets(out);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[idx, list] : want) {
        const std::vector<Pkt> &ours = got.at(idx);
        ASSERT_EQ(ours.size(), list.size()) << "stream " << idx;
        for (size_t i = 0; i < list.size(); i++) {
            EXPECT_EQ(ours[i].data, list[i].data) << idx << ":" << i;
            EXPECT_EQ(ours[i].key, list[i].key) << idx << ":" << i;
        }
    }

    if (have_tool("gst-launch-1.0")) {
        const char *pads[] = {"video_0", "audio_0"};
        for (const auto &[idx, list] : want) {
            std::vector<std::string> want_lines;
            for (const Pkt &p : list)
                want_lines.push_back(std::to_string(idx) + " " + std::to_string(p.data.size()) + " " +
                                     (p.key ? "1" : "0"));
            EXPECT_EQ(without_times(qtdemux_buffers(out, idx, pads[idx])), want_lines) << "stream " << idx;
        }
    }
    if (have_tool("mediainfo")) {
        int status = 0;
        const std::string info = run_command("mediainfo '" + out + "'", &status);
        EXPECT_EQ(status, 0);
        const size_t menu = info.find("\nMenu");
        ASSERT_NE(menu, std::string::npos) << info;
        const std::string chapters = info.substr(menu);
        for (const char *name : {"Sweep", "Saiten \xE2\x80\x93 Zupfen", "Tones"})
            EXPECT_NE(chapters.find(name), std::string::npos) << chapters;
    }
    unlink(out.c_str());
    rmdir(dir);
}

// Video packets in reading order with their presentation times in
// microseconds (our demuxer applies the edit list) and their discard flag.
struct Shown {
    std::vector<uint8_t> data;
    int64_t pts_us;
    bool key, discard;
};

std::vector<Shown> video_packets(const std::string &path)
{
    std::vector<Shown> out;
    for_each_packet(path, [&](const NXStream *st, const NXPacket *pkt) {
        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO)
            out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                           nx_rescale_q(pkt->pts, st->time_base, NXRational{1, 1000000}),
                           (pkt->flags & NX_PKT_FLAG_KEY) != 0,
                           (pkt->flags & NX_PKT_FLAG_DISCARD) != 0});
    });
    return out;
}

// -ss 1 -t 1 with stream copy, before the input (a seek) and after it (a
// trim by the muxer), on a file with a key frame shown at 1 s and on a
// short-GOP B-frame file (h264-gop9-bframes.mp4, key frames shown at 0.9 s
// and 1.2 s; GStreamer: videotestsrc num-buffers=66 pattern=ball, 64x48 at
// 30/1, x264enc key-int-max=9 bframes=2 b-adapt=false speed-preset=
// ultrafast bitrate=40 threads=1, main profile, mp4mux). The seek keeps the
// key frame before 1 s and the pictures from it to 1 s, hidden by the edit
// list; the trim after the input starts at the first key frame shown from
// 1 s on, behind an empty edit when that is later. Either way the picture
// lasts 1 s: the copy ends by decoding time, so it keeps pictures shown
// from 2 s on that the last B-frames need, and the edit list ends before
// them (it ran 1.1 s, 33 pictures shown). The key frame's decoding time
// runs ahead of its presentation: taken by the decoding time, a key frame
// shown at 1 s was dropped and the copy began a GOP later.
TEST(KorvidCopy, SeekAndDurationCopyOneSecondFromTheKeyFrame)
{
    char dir[] = "/tmp/korvid_copy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.mp4";
    struct Case {
        const char *file, *where;
        int64_t first_key_us; // shown at, in the input
        int64_t empty_edit_ms;
        size_t shown;
    } cases[] = {
        {"h264-main-aac.mp4", "-ss 1 -t 1 -i '%s'", 1000000, 0, 30},
        {"h264-main-aac.mp4", "-i '%s' -ss 1 -t 1", 1000000, 0, 30},
        {"h264-gop9-bframes.mp4", "-ss 1 -t 1 -i '%s'", 900000, 0, 30},
        {"h264-gop9-bframes.mp4", "-i '%s' -ss 1 -t 1", 1200000, 200, 24},
    };
    const bool mediainfo = have_tool("mediainfo");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.where);
        const std::string in = test_data_path(c.file);
        const std::vector<Shown> src = video_packets(in);
        const Shown *key = nullptr;
        for (const Shown &p : src)
            if (p.key && p.pts_us == c.first_key_us)
                key = &p;
        ASSERT_NE(key, nullptr);

        char opts[1024];
        snprintf(opts, sizeof(opts), c.where, in.c_str());
        const std::string cmd = std::string(KORVID_EXE) + " -nostdin -hide_banner -loglevel error -y " +
                                opts + " -c copy '" + out + "' </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);

        uint64_t movie_scale = 0;
        const std::vector<std::vector<Edit>> edits = edit_lists(out, &movie_scale);
        ASSERT_FALSE(edits.empty());
        ASSERT_FALSE(edits[0].empty());
        int64_t total = 0;
        for (const Edit &e : edits[0])
            total += e.segment;
        EXPECT_EQ(nx_rescale(total, 1000, movie_scale), 1000);

        // The pictures shown are those the edit list reaches.
        const std::vector<Shown> got = video_packets(out);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got[0].key);
        EXPECT_EQ(got[0].data, key->data);
        const int64_t end_us = nx_rescale(total, 1000000, movie_scale);
        size_t shown = 0;
        for (const Shown &p : got)
            shown += !p.discard && p.pts_us >= 0 && p.pts_us < end_us;
        EXPECT_EQ(shown, c.shown);
        const bool empty = edits[0][0].media_time == -1;
        EXPECT_EQ(empty ? nx_rescale(edits[0][0].segment, 1000, movie_scale) : 0, c.empty_edit_ms);
        if (mediainfo) {
            EXPECT_EQ(command_output("mediainfo --Inform='Video;%Duration%' '" + out + "'"), "1000\n");
        }
    }
    unlink(out.c_str());
    rmdir(dir);
}

// Opus out of Matroska, laced or not, WebM or mkvmerge's Matroska: every
// MP4 sample lasts its whole 20 ms frame (960 at 48 kHz, the last one too,
// though its block states only the 7 ms left after its end padding),
// qtdemux reads 20 ms buffers, the edit list skips the OpusHead's pre-skip
// (312 samples) and ends where the last block's end padding starts: the
// file presents the 2.000 s its input decodes to (the input's Duration,
// 2.007 s, spans its packets with the pre-skip).
TEST(KorvidCopy, OpusFromMatroskaKeepsItsPacketDurations)
{
    char dir[] = "/tmp/korvid_copy_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string webm = test_data_path("av1-opus.webm");
    std::vector<std::string> inputs = {webm};
    if (have_tool("mkvmerge")) {
        inputs.push_back(std::string(dir) + "/mkvmerge.mkv");
        ASSERT_EQ(std::system(("mkvmerge -q -o '" + inputs.back() + "' '" + webm + "'").c_str()), 0);
    }
    const bool gst = have_tool("gst-launch-1.0"), mediainfo = have_tool("mediainfo");
    for (const std::string &in : inputs) {
        SCOPED_TRACE(in);
        const std::string out = std::string(dir) + "/out.mp4";
        int status = 0;
        const std::string log = run_command(std::string(KORVID_EXE) +
                                                " -nostdin -hide_banner -loglevel warning -y -i '" +
                                                in + "' -c copy '" + out + "' </dev/null 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << log;
        EXPECT_EQ(log.find("frame size is not set"), std::string::npos) << log;

        NXFormatContext *s = nullptr;
        ASSERT_GE(nx_format_open_input(&s, in.c_str(), nullptr, nullptr), 0);
        const int64_t in_ms = s->duration / 1000;
        nx_format_close_input(&s);
        EXPECT_EQ(in_ms, 2007); // the Matroska Duration

        std::vector<int64_t> durations;
        int audio = -1;
        for_each_packet(out, [&](const NXStream *st, const NXPacket *pkt) {
            if (st->codecpar->codec_id != NX_CODEC_ID_OPUS)
                return;
            audio = st->index;
            EXPECT_EQ(st->time_base.den, 48000);
            durations.push_back(pkt->duration);
        });
        ASSERT_GE(audio, 0);
        ASSERT_EQ(durations.size(), 101u);
        for (size_t i = 0; i < durations.size(); i++)
            ASSERT_EQ(durations[i], 960) << "sample " << i;

        uint64_t movie_scale = 0;
        const std::vector<std::vector<Edit>> edits = edit_lists(out, &movie_scale);
        ASSERT_GT(edits.size(), static_cast<size_t>(audio));
        ASSERT_EQ(edits[audio].size(), 1u);
        EXPECT_EQ(edits[audio][0].media_time, 312);
        EXPECT_EQ(movie_scale, 48000u);
        EXPECT_EQ(edits[audio][0].segment, 96000);
        const std::vector<TrackDurations> tracks = track_durations(out);
        EXPECT_NEAR(tracks[audio].tkhd_s, 2.0, 1e-9);
        EXPECT_NEAR(tracks[audio].mdhd_s, 101 * 0.02, 1e-9); // every sample whole

        if (gst) {
            // qtdemux ends the track where the edit ends counted from the
            // media's start, which the last packet starts at here (its
            // sound before the end padding is as long as the pre-skip):
            // it may leave that packet out.
            const std::vector<std::string> buffers = qtdemux_buffers(out, 1, "audio_0");
            ASSERT_GE(buffers.size(), 100u);
            ASSERT_LE(buffers.size(), 101u);
            for (const std::string &b : buffers)
                EXPECT_EQ(b.substr(b.rfind(' ', b.rfind(' ') - 1) + 1, 9), "20000000 ") << b;
        }
        if (mediainfo) {
            auto ms = [](const std::string &f) {
                return command_output("mediainfo --Inform='General;%Duration%' '" + f + "'");
            };
            EXPECT_EQ(ms(out), "2000\n");
        }
        unlink(out.c_str());
    }

    // After a seek the copy starts at an earlier packet, not at the
    // stream's first: its edit starts at time 0 like any other track's,
    // not at the pre-skip, so the sound stays with the picture.
    {
        const std::string out = std::string(dir) + "/seek.mp4";
        const std::string cmd = std::string(KORVID_EXE) +
                                " -nostdin -hide_banner -loglevel error -y -ss 0.5 -i '" + webm +
                                "' -c copy '" + out + "' </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        uint64_t movie_scale = 0;
        const std::vector<std::vector<Edit>> edits = edit_lists(out, &movie_scale);
        ASSERT_EQ(edits.size(), 2u);
        ASSERT_EQ(edits[1].size(), 1u);
        EXPECT_EQ(nx_rescale(edits[1][0].segment, 1000, movie_scale), 1500);
        int64_t first = NX_NOPTS_VALUE;
        for_each_packet(out, [&](const NXStream *, const NXPacket *pkt) {
            if (pkt->stream_index == 1 && first == NX_NOPTS_VALUE)
                first = pkt->pts;
        });
        EXPECT_LT(first, -312);
        EXPECT_EQ(edits[1][0].media_time, -first);
        unlink(out.c_str());
    }

    if (inputs.size() > 1)
        unlink(inputs[1].c_str());
    rmdir(dir);
    if (!gst || !mediainfo || inputs.size() < 2)
        GTEST_SKIP() << "mkvmerge, gst-launch-1.0 or mediainfo missing: checks left out";
}

} // namespace
