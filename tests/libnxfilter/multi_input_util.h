// Graphs of several buffer sources feeding one filter with one buffer sink,
// for the filters that combine inputs (xstack, overlay).
#pragma once

#include <string>
#include <vector>

#include "tests/libnxfilter/picture_test_util.h"

struct MultiGraph {
    NXFilterGraph *g = nullptr;
    std::vector<NXFilterContext *> srcs;
    NXFilterContext *mid = nullptr, *sink = nullptr;
    int ret = 0;

    // One source per entry of src_args ("video_size=...:pix_fmt=...:time_base=...").
    MultiGraph(const char *filter, const char *args, const std::vector<std::string> &src_args,
               const char *graph_opts = nullptr, NXFilterSliceRunner runner = nullptr)
    {
        g = nx_filter_graph_alloc();
        if (graph_opts)
            nx_set_options_string(g, graph_opts, "=", ":");
        g->user_slice_runner = runner;
        mid = create(g, filter, "mid", args);
        sink = create(g, "buffersink", "out", nullptr);
        if (!mid || !sink) {
            ret = -1;
            return;
        }
        for (size_t i = 0; i < src_args.size() && ret >= 0; i++) {
            NXFilterContext *s = create(g, "buffer", ("in" + std::to_string(i)).c_str(), src_args[i].c_str());
            if (!s) {
                ret = -1;
                return;
            }
            srcs.push_back(s);
            ret = nx_filter_link(s, 0, mid, static_cast<unsigned>(i));
        }
        if (ret >= 0)
            ret = nx_filter_link(mid, 0, sink, 0);
    }
    int config() { return ret = ret < 0 ? ret : nx_filter_graph_config(g, nullptr); }
    // Adds a copy of the picture at pts to source i.
    int push(size_t i, const Picture &p, int64_t pts)
    {
        NXFrame *f = frame_from_picture(p, pts);
        const int r = nx_buffersrc_add_frame(srcs[i], f);
        nx_frame_free(&f);
        return r;
    }
    int close(size_t i, int64_t pts) { return nx_buffersrc_close(srcs[i], pts, 0); }
    // The next output frame as a picture (with its pts), or the status.
    int get(Picture *p, int64_t *pts = nullptr)
    {
        NXFrame *o = nx_frame_alloc();
        const int r = nx_buffersink_get_frame(sink, o);
        if (r >= 0) {
            *p = picture_from_frame(o);
            if (pts)
                *pts = o->pts;
        }
        nx_frame_free(&o);
        return r;
    }
    // Every output frame until end of stream; the last status in *status.
    std::vector<std::pair<int64_t, Picture>> drain(int *status = nullptr)
    {
        std::vector<std::pair<int64_t, Picture>> out;
        Picture p;
        int64_t pts = 0;
        int r;
        while ((r = get(&p, &pts)) >= 0)
            out.emplace_back(pts, p);
        if (status)
            *status = r;
        return out;
    }
    ~MultiGraph() { nx_filter_graph_free(&g); }
};

inline std::string src_args(int w, int h, const char *fmt, const char *tb, const char *rate = nullptr)
{
    std::string s = "video_size=" + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=" + fmt +
                    ":time_base=" + tb + ":sar=1/1";
    if (rate)
        s += std::string(":frame_rate=") + rate;
    return s;
}
