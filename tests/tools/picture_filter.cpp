// A filter graph run over decoded pictures.
#include "tests/tools/picture_filter.h"

#include <cstdio>
#include <utility>

#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filters.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

// The open ends a parse leaves, freed on every path.
struct InOuts {
    NXFilterInOut *in = nullptr, *out = nullptr;
    ~InOuts()
    {
        nx_filter_inout_free(&in);
        nx_filter_inout_free(&out);
    }
};

} // namespace

// The graph text is only stored here. Parsing waits for the first push, because the sources need
// the size and format of a real picture, so an error in the text comes back from push.
PictureFilter::PictureFilter(std::string graph, NXRational time_base, NXRational frame_rate)
    : text_(std::move(graph)), time_base_(time_base), frame_rate_(frame_rate)
{
}

PictureFilter::~PictureFilter()
{
    nx_filter_graph_free(&graph_);
    nx_frame_free(&out_frame_);
}

int PictureFilter::configure(const NXFrame *first)
{
    graph_ = nx_filter_graph_alloc();
    out_frame_ = nx_frame_alloc();
    if (!graph_ || !out_frame_)
        return NXERROR(ENOMEM);
    InOuts ends;
    int ret = nx_filter_graph_parse2(graph_, text_.c_str(), &ends.in, &ends.out);
    if (ret < 0)
        return ret;
    // One sink is created, so a second open output would stay unconnected and is refused. A graph
    // without open inputs is refused too, as there would be nothing to feed.
    if (!ends.in || !ends.out || ends.out->next) {
        nx_log(nullptr, NX_LOG_ERROR, "The graph needs open inputs and one open output\n");
        return NXERROR(EINVAL);
    }

    // A zero numerator means the aspect ratio is unknown, so 0/1 becomes 1/1 for the sources.
    const NXRational sar =
        first->sample_aspect_ratio.num ? first->sample_aspect_ratio : NXRational{1, 1};
    char args[256];
    std::snprintf(args, sizeof(args),
                  "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:"
                  "frame_rate=%d/%d:colorspace=%d:range=%d",
                  first->width, first->height, first->format, time_base_.num, time_base_.den,
                  sar.num, sar.den, frame_rate_.num, frame_rate_.den, first->colorspace,
                  first->color_range);
    int index = 0;
    // The index keeps the source names distinct: four open inputs give in0 to in3.
    for (NXFilterInOut *in = ends.in; in; in = in->next, index++) {
        NXFilterContext *src = nullptr;
        char name[32];
        std::snprintf(name, sizeof(name), "in%d", index);
        ret = nx_filter_graph_create_filter(&src, &kr_vsrc_buffer, name, args, nullptr, graph_);
        if (ret < 0)
            return ret;
        ret = nx_filter_link(src, 0, in->filter_ctx, static_cast<unsigned>(in->pad_idx));
        if (ret < 0)
            return ret;
        sources_.push_back(src);
    }
    ret = nx_filter_graph_create_filter(&sink_, &kr_vsink_buffer, "out", nullptr, nullptr,
                                        graph_);
    if (ret < 0)
        return ret;
    ret = nx_filter_link(ends.out->filter_ctx, static_cast<unsigned>(ends.out->pad_idx), sink_, 0);
    if (ret < 0)
        return ret;
    // Configuring comes last, once the sources and the sink are all linked.
    return nx_filter_graph_config(graph_, nullptr);
}

int PictureFilter::drain(const std::function<int(NXFrame *)> &out)
{
    for (;;) {
        int ret = nx_buffersink_get_frame(sink_, out_frame_);
        if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        ret = out(out_frame_);
        // The picture is released before the result is checked, so out_frame_ is empty again even
        // when out fails. A callback that wants to keep the picture must take its own reference.
        nx_frame_unref(out_frame_);
        if (ret < 0)
            return ret;
    }
}

int PictureFilter::push(const NXFrame *frame, const std::function<int(NXFrame *)> &out)
{
    // Ending the stream before any picture arrived is no error: no graph was built, so there is
    // nothing to flush and out isn't called.
    if (!graph_) {
        if (!frame)
            return 0;
        const int ret = configure(frame);
        if (ret < 0)
            return ret;
    }
    // Every source is fed before the sink is read, because a filter that combines its inputs, such
    // as xstack, can give a picture only when each of them has one.
    for (NXFilterContext *src : sources_) {
        const int ret = frame ? nx_buffersrc_write_frame(src, frame)
                              : nx_buffersrc_add_frame(src, nullptr);
        if (ret < 0)
            return ret;
    }
    return drain(out);
}
