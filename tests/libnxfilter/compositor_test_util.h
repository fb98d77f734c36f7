// GStreamer's compositor on raw frames written to files, for comparing the
// filters that combine pictures (xstack, overlay) byte for byte.
#pragma once

#include <string>

#include "tests/libnxfilter/picture_test_util.h"

// base at (0, 0) and top at (x, y) through compositor (background black);
// the result w x h in base's format, or empty planes on failure.
inline Picture gst_composite(const Picture &base, const Picture &top, const char *gst_format,
                             int x, int y, int w, int h, const std::string &tag)
{
    const std::string dir = ::testing::TempDir();
    const std::string a = dir + "gstc_a_" + tag + ".raw", b = dir + "gstc_b_" + tag + ".raw",
                      o = dir + "gstc_o_" + tag + ".raw";
    auto write = [](const std::string &path, const Picture &p) {
        const std::vector<uint8_t> raw = to_gst_raw(p);
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(raw.data(), 1, raw.size(), f);
        fclose(f);
    };
    write(a, base);
    write(b, top);
    auto src = [&](const std::string &path, const Picture &p, const char *pad) {
        return " filesrc location=" + path + " ! rawvideoparse width=" + std::to_string(p.w) +
               " height=" + std::to_string(p.h) + " format=" + gst_format +
               " framerate=25/1 ! c." + pad;
    };
    const std::string cmd =
        std::string("gst-launch-1.0 -q compositor name=c background=black sink_1::xpos=") +
        std::to_string(x) + " sink_1::ypos=" + std::to_string(y) + " ! video/x-raw,format=" +
        (std::string(gst_format) == "i420" ? "I420" : std::string(gst_format) == "rgba" ? "RGBA" : "BGRA") +
        ",width=" + std::to_string(w) + ",height=" + std::to_string(h) + " ! filesink location=" + o +
        src(a, base, "sink_0") + src(b, top, "sink_1") + " 2>&1";
    int status = 0;
    run_command(cmd, &status);
    std::vector<uint8_t> out;
    if (FILE *f = fopen(o.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    remove(a.c_str());
    remove(b.c_str());
    remove(o.c_str());
    return from_gst_raw(out, w, h, base.fmt);
}
