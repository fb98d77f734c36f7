// Decoded pictures through a filter graph of the filter library:
// buffer -> GRAPH -> buffersink, built on the first picture. Every open
// input of the graph text gets its own buffer source fed with the same
// picture (so "xstack=inputs=4" stacks four copies); the graph must have
// exactly one open output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libnxutil/rational.h"

struct NXFilterContext;
struct NXFilterGraph;
struct NXFrame;

class PictureFilter {
public:
    // time_base: that of the pictures' timestamps; frame_rate may be 0/1.
    PictureFilter(std::string graph, NXRational time_base, NXRational frame_rate);
    ~PictureFilter();
    PictureFilter(const PictureFilter &) = delete;
    PictureFilter &operator=(const PictureFilter &) = delete;

    // Sends one picture to every input (null ends the stream) and calls out
    // with each picture the graph gives back. 0, or a negative error code
    // (also the first negative return of out).
    int push(const NXFrame *frame, const std::function<int(NXFrame *)> &out);

private:
    int configure(const NXFrame *first);
    int drain(const std::function<int(NXFrame *)> &out);

    std::string text_;
    NXRational time_base_, frame_rate_;
    NXFilterGraph *graph_ = nullptr;
    std::vector<NXFilterContext *> sources_;
    NXFilterContext *sink_ = nullptr;
    NXFrame *out_frame_ = nullptr;
};
