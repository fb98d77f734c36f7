// Pictures as tightly packed planes for the geometry filter tests: random
// frames, one frame through one filter, and the same picture through a
// GStreamer pipeline as raw files (rows padded to 4 bytes, as its raw
// video parser expects).
#pragma once

#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/command.h"

// row_bytes() and rows() are computed from w, h and fmt, so those three must be set before a plane
// is sized. The helpers below that build a Picture fill them in first for that reason.
struct Picture {
    int w = 0, h = 0, fmt = -1;
    std::vector<std::vector<uint8_t>> planes; // rows of row_bytes(p), no padding
    int row_bytes(int p) const { return nx_image_get_linesize(fmt, w, p); }
    int rows(int p) const
    {
        // Planes 1 and 2 shrink by the format's vertical chroma shift; plane 0, and a fourth plane
        // if there is one, keep the full height. Negating around the shift rounds up: h = 5 with a
        // shift of 1 gives -((-5) >> 1) = 3 rows, so an odd last luma row still has chroma.
        const int vsub = (p == 1 || p == 2) ? nx_pix_fmt_desc_get(fmt)->log2_chroma_h : 0;
        return -((-h) >> vsub);
    }
    // The planes hold no padding, so this compares picture bytes alone; planes of different
    // lengths count as unequal.
    bool operator==(const Picture &o) const
    {
        return w == o.w && h == o.h && fmt == o.fmt && planes == o.planes;
    }
};

// The same size, format and seed give the same bytes each time. Bytes are drawn one by one, so
// samples wider than 8 bits are random in both halves.
inline Picture random_picture(int w, int h, int fmt, unsigned seed)
{
    Picture p;
    p.w = w;
    p.h = h;
    p.fmt = fmt;
    std::mt19937 rng(seed);
    const int n = nx_pix_fmt_count_planes(fmt);
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> v(static_cast<size_t>(p.row_bytes(i)) * p.rows(i));
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        p.planes.push_back(std::move(v));
    }
    return p;
}

// Copies row by row because the frame's linesize may be larger than the packed row. The caller
// owns the returned frame and frees it with nx_frame_free().
inline NXFrame *frame_from_picture(const Picture &p, int64_t pts = 0)
{
    NXFrame *f = make_video_frame(p.w, p.h, p.fmt, pts, 0);
    for (size_t i = 0; i < p.planes.size(); i++)
        for (int y = 0; y < p.rows(static_cast<int>(i)); y++)
            memcpy(f->data[i] + static_cast<ptrdiff_t>(y) * f->linesize[i],
                   p.planes[i].data() + static_cast<size_t>(y) * p.row_bytes(static_cast<int>(i)),
                   p.row_bytes(static_cast<int>(i)));
    return f;
}

// The reverse of frame_from_picture(): it takes row_bytes() from each row and leaves the frame's
// padding behind, so undefined padding bytes cannot upset a comparison.
inline Picture picture_from_frame(const NXFrame *f)
{
    Picture p;
    p.w = f->width;
    p.h = f->height;
    p.fmt = f->format;
    const int n = nx_pix_fmt_count_planes(f->format);
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> v(static_cast<size_t>(p.row_bytes(i)) * p.rows(i));
        for (int y = 0; y < p.rows(i); y++)
            memcpy(v.data() + static_cast<size_t>(y) * p.row_bytes(i),
                   f->data[i] + static_cast<ptrdiff_t>(y) * f->linesize[i], p.row_bytes(i));
        p.planes.push_back(std::move(v));
    }
    return p;
}

// A picture of one value per plane.
inline Picture flat_picture(int w, int h, int fmt, std::initializer_list<int> values)
{
    Picture p;
    p.w = w;
    p.h = h;
    p.fmt = fmt;
    auto it = values.begin();
    for (int i = 0; i < nx_pix_fmt_count_planes(fmt); i++) {
        // Planes without a listed value are filled with 0, and surplus values are ignored. The
        // value fills bytes, not samples: 1 in a 16-bit format makes samples of 0x0101.
        const int v = it != values.end() ? *it++ : 0;
        p.planes.emplace_back(static_cast<size_t>(p.row_bytes(i)) * p.rows(i), static_cast<uint8_t>(v));
    }
    return p;
}

// One picture through filter(args); the status of the run.
inline int filter_picture(const char *filter, const char *args, const Picture &in, Picture *out,
                          const char *sar = "1/1")
{
    char src[200];
    snprintf(src, sizeof(src), "video_size=%dx%d:pix_fmt=%s:time_base=1/25:sar=%s", in.w, in.h,
             nx_get_pix_fmt_name(in.fmt), sar);
    Chain c(false, src, filter, args, nullptr);
    if (c.config() < 0)
        return c.ret;
    NXFrame *f = frame_from_picture(in);
    int ret = nx_buffersrc_add_frame(c.src, f);
    // Freed whether or not the source accepted the frame, before the result is looked at, so the
    // error path does not leak it.
    nx_frame_free(&f);
    NXFrame *o = nx_frame_alloc();
    if (ret >= 0)
        ret = nx_buffersink_get_frame(c.sink, o);
    // *out is written on success alone; after an error it still holds whatever the caller had in
    // it.
    if (ret >= 0)
        *out = picture_from_frame(o);
    nx_frame_free(&o);
    return ret;
}

// Rows GStreamer reserves for plane i: 4:2:0 luma takes an even count.
inline int gst_rows(const Picture &p, int i)
{
    // With h = 5 the luma plane gets (5 + 1) & ~1 = 6 rows, which matches twice the 3 chroma rows.
    // An even height is unchanged.
    const bool i420 = p.fmt == NX_PIX_FMT_YUV420P && i == 0;
    return i420 ? (p.h + 1) & ~1 : p.rows(i);
}

// GStreamer's raw layout: every row padded to a multiple of 4 bytes.
inline std::vector<uint8_t> to_gst_raw(const Picture &p)
{
    std::vector<uint8_t> raw;
    for (size_t i = 0; i < p.planes.size(); i++) {
        const int rb = p.row_bytes(static_cast<int>(i));
        // Rounds up to the next multiple of 4: 66 bytes become 68, while 64 stay 64.
        const int stride = (rb + 3) & ~3;
        for (int y = 0; y < p.rows(static_cast<int>(i)); y++) {
            const uint8_t *row = p.planes[i].data() + static_cast<size_t>(y) * rb;
            raw.insert(raw.end(), row, row + rb);
            raw.insert(raw.end(), stride - rb, 0);
        }
        // Appends the reserved rows as zeros. The count is 0 except for a 4:2:0 luma plane of odd
        // height, where it is one stride.
        raw.insert(raw.end(), static_cast<size_t>(gst_rows(p, static_cast<int>(i)) - p.rows(static_cast<int>(i))) * stride, 0);
    }
    return raw;
}

// The inverse of to_gst_raw(), dropping row padding and reserved rows. Input that is too short
// yields planes with fewer rows, which then compare unequal to a complete picture.
inline Picture from_gst_raw(const std::vector<uint8_t> &raw, int w, int h, int fmt)
{
    Picture p;
    p.w = w;
    p.h = h;
    p.fmt = fmt;
    size_t pos = 0;
    for (int i = 0; i < nx_pix_fmt_count_planes(fmt); i++) {
        const int rb = p.row_bytes(i), stride = (rb + 3) & ~3;
        std::vector<uint8_t> v;
        // The bound asks for the row's own bytes and not its padding, so reading stops before the
        // end of raw is passed.
        for (int y = 0; y < p.rows(i) && pos + rb <= raw.size(); y++, pos += stride)
            v.insert(v.end(), raw.begin() + pos, raw.begin() + pos + rb);
        pos += static_cast<size_t>(gst_rows(p, i) - p.rows(i)) * stride;
        p.planes.push_back(std::move(v));
    }
    return p;
}

// in -> rawvideoparse -> element -> raw out of out_w x out_h; empty planes on failure.
inline Picture gst_run(const Picture &in, const char *gst_format, const std::string &element,
                       int out_w, int out_h, const std::string &tag)
{
    const std::string dir = ::testing::TempDir();
    // The tag is part of both file names, so calls that may overlap need different tags.
    const std::string ipath = dir + "gst_in_" + tag + ".raw", opath = dir + "gst_out_" + tag + ".raw";
    const std::vector<uint8_t> raw = to_gst_raw(in);
    FILE *f = fopen(ipath.c_str(), "wb");
    fwrite(raw.data(), 1, raw.size(), f);
    fclose(f);
    const std::string cmd = "gst-launch-1.0 -q filesrc location=" + ipath +
                            " ! rawvideoparse width=" + std::to_string(in.w) +
                            " height=" + std::to_string(in.h) + " format=" + gst_format +
                            " framerate=25/1 ! " + element + " ! filesink location=" + opath +
                            " 2>&1";
    int status = 0;
    run_command(cmd, &status);
    std::vector<uint8_t> out;
    // If the pipeline wrote no file, out stays empty and the planes come back without rows; that
    // is how a caller notices the failure.
    if ((f = fopen(opath.c_str(), "rb"))) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    remove(ipath.c_str());
    remove(opath.c_str());
    // The output is unpacked with the input's format, so element may change the size but must keep
    // the pixel format.
    return from_gst_raw(out, out_w, out_h, in.fmt);
}
