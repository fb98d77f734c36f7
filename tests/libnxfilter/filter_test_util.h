// Shared helpers of the filter-library tests: frames with known content and
// small graphs built from sources, pass-through filters and sinks.
#pragma once

#include <cstdint>
#include <cstring>

#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filter_internal.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/samplefmt.h"

// A writable yuv420p (or other) frame whose bytes are a function of seed.
inline NXFrame *make_video_frame(int w, int h, int fmt, int64_t pts, uint8_t seed)
{
    NXFrame *f = nx_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    f->pts = pts;
    if (nx_frame_get_buffer(f, 0) < 0) {
        nx_frame_free(&f);
        return nullptr;
    }
    for (int p = 0; p < 4 && f->data[p]; p++)
        for (int i = 0; i < f->linesize[p]; i++)
            f->data[p][i] = static_cast<uint8_t>(seed + i + p);
    return f;
}

// Interleaved s16 stereo samples (or per the layout), sample i of channel
// c holding base + i * channels + c.
inline NXFrame *make_audio_frame(int nb_samples, int rate, int64_t pts, int base,
                                 uint64_t mask = NX_CH_LAYOUT_STEREO)
{
    NXFrame *f = nx_frame_alloc();
    f->nb_samples = nb_samples;
    f->format = NX_SAMPLE_FMT_S16;
    f->sample_rate = rate;
    f->pts = pts;
    nx_channel_layout_from_mask(&f->ch_layout, mask);
    if (nx_frame_get_buffer(f, 0) < 0) {
        nx_frame_free(&f);
        return nullptr;
    }
    auto *s = reinterpret_cast<int16_t *>(f->data[0]);
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < nb_samples * ch; i++)
        s[i] = static_cast<int16_t>(base + i);
    return f;
}

inline NXFilterContext *create(NXFilterGraph *g, const char *filter, const char *name,
                               const char *args)
{
    NXFilterContext *ctx = nullptr;
    if (nx_filter_graph_create_filter(&ctx, nx_filter_find_by_name(filter), name, args, nullptr,
                                      g) < 0)
        return nullptr;
    return ctx;
}

// source -> [middle ->] sink, configured; null members on failure. The
// middle filter is "null"/"anull" unless one is named.
struct Chain {
    NXFilterGraph *g = nullptr;
    NXFilterContext *src = nullptr, *mid = nullptr, *sink = nullptr;
    int ret = 0;

    Chain(bool audio, const char *src_args, const char *sink_args, bool with_middle = true,
          const char *graph_opts = nullptr)
    {
        build(audio, src_args, with_middle ? (audio ? "anull" : "null") : nullptr, nullptr,
              sink_args, graph_opts);
    }
    Chain(bool audio, const char *src_args, const char *mid_filter, const char *mid_args,
          const char *sink_args)
    {
        build(audio, src_args, mid_filter, mid_args, sink_args, nullptr);
    }

    void build(bool audio, const char *src_args, const char *mid_filter, const char *mid_args,
               const char *sink_args, const char *graph_opts)
    {
        g = nx_filter_graph_alloc();
        if (graph_opts)
            nx_set_options_string(g, graph_opts, "=", ":");
        src = create(g, audio ? "abuffer" : "buffer", "in", src_args);
        sink = create(g, audio ? "abuffersink" : "buffersink", "out", sink_args);
        if (mid_filter)
            mid = create(g, mid_filter, "mid", mid_args);
        if (!src || !sink || (mid_filter && !mid)) {
            ret = -1;
            return;
        }
        if (mid) {
            ret = nx_filter_link(src, 0, mid, 0);
            if (ret >= 0)
                ret = nx_filter_link(mid, 0, sink, 0);
        } else {
            ret = nx_filter_link(src, 0, sink, 0);
        }
    }
    int config() { return ret = ret < 0 ? ret : nx_filter_graph_config(g, nullptr); }
    ~Chain() { nx_filter_graph_free(&g); }
};

// source -> filter(args) [-> format(out_fmt)] -> sink, configured with the
// graph options given; on failure ret is negative and, when the filter
// could not be created, `filter` is null.
struct FilterChain {
    NXFilterGraph *g = nullptr;
    NXFilterContext *src = nullptr, *filter = nullptr, *sink = nullptr;
    int ret = 0;

    FilterChain(const char *src_args, const char *name, const char *args,
                const char *out_fmt = nullptr, const char *graph_opts = nullptr)
    {
        g = nx_filter_graph_alloc();
        if (graph_opts)
            nx_set_options_string(g, graph_opts, "=", ":");
        src = create(g, "buffer", "in", src_args);
        filter = create(g, name, "mid", args);
        sink = create(g, "buffersink", "out", nullptr);
        if (!src || !filter || !sink) {
            ret = -1;
            return;
        }
        ret = nx_filter_link(src, 0, filter, 0);
        NXFilterContext *last = filter;
        if (ret >= 0 && out_fmt) {
            NXFilterContext *f = create(g, "format", "f", out_fmt);
            ret = f ? nx_filter_link(filter, 0, f, 0) : -1;
            last = f;
        }
        if (ret >= 0)
            ret = nx_filter_link(last, 0, sink, 0);
        if (ret >= 0)
            ret = nx_filter_graph_config(g, nullptr);
    }
    ~FilterChain() { nx_filter_graph_free(&g); }
    FilterChain(const FilterChain &) = delete;
    FilterChain &operator=(const FilterChain &) = delete;
};
