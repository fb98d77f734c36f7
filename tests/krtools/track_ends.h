// Where the tracks of a file end, as independent readers see them:
// GStreamer's demuxers (the buffers of one pad) and mediainfo.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/command.h"

// Where a GStreamer demuxer's buffers of one pad end (the latest pts plus
// duration, in nanoseconds); -1 when the pad gives none, as for a track it
// drops. demux: "qtdemux" or "matroskademux"; pad: "video_0", "audio_0".
inline int64_t gst_end_ns(const std::string &path, const char *pad, const char *demux = "qtdemux")
{
    int status = 0;
    const std::string out = run_command("gst-launch-1.0 filesrc location='" + path + "' ! " + demux +
                                            " name=d d." + pad + " ! fakesink silent=false -v 2>&1",
                                        &status);
    auto clock_at = [](const std::string &s, size_t at) {
        unsigned h = 0, m = 0, sec = 0;
        unsigned long ns = 0;
        if (at == std::string::npos ||
            sscanf(s.c_str() + at, "%u:%u:%u.%9lu", &h, &m, &sec, &ns) != 4)
            return int64_t{-1};
        return ((int64_t)(h * 60 + m) * 60 + sec) * 1000000000 + (int64_t)ns;
    };
    int64_t end = -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("chain   ******* ") == std::string::npos)
            continue;
        const size_t pts = line.find("pts: "), dur = line.find("duration: ");
        const int64_t t = clock_at(line, pts == std::string::npos ? pts : pts + 5);
        // matroskademux gives laced or Opus blocks no duration: they end
        // where they start, as far as it says.
        const int64_t d = clock_at(line, dur == std::string::npos ? dur : dur + 10);
        if (t >= 0)
            end = std::max(end, t + std::max(d, int64_t{0}));
    }
    return end;
}

inline int64_t qtdemux_end_ns(const std::string &path, const char *pad)
{
    return gst_end_ns(path, pad, "qtdemux");
}

// mediainfo's duration of the first track of a kind, in milliseconds.
inline int mediainfo_ms(const std::string &path, const char *kind)
{
    int status = 0;
    return atoi(run_command("mediainfo --Inform='" + std::string(kind) + ";%Duration%' '" + path +
                                "' 2>/dev/null",
                            &status)
                    .c_str());
}

inline int mediainfo_frames(const std::string &path)
{
    int status = 0;
    return atoi(
        run_command("mediainfo --Inform='Video;%FrameCount%' '" + path + "' 2>/dev/null", &status)
            .c_str());
}

// The lines of a file (an encoder's statistics, one line a packet).
inline int lines_in(const std::string &path)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n++;
    return n;
}
