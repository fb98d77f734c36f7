// Tagged frames for comparing the frame entry with zimg: a yuv420p
// picture whose content is made in RGB (so every sample is in gamut for
// both matrices) and copies between such images and 8-bit frames.
#pragma once

#include <cmath>

#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/zimg_picture.h"

namespace zimg_pic {

// Smooth RGB content with detail in every direction, taken to BT.709
// limited-range 4:2:0 (chroma averaged over each 2x2 block).
inline Image yuv420p_from_rgb(int w, int h)
{
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    std::vector<double> y(size_t(w) * size_t(h)), pb(y.size()), pr(y.size());
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const double u = double(i) / w, v = double(j) / h;
            const double r = 0.5 + 0.4 * std::sin(6.0 * u + 2.0 * v) * std::cos(3.0 * v);
            const double g = 0.5 + 0.35 * std::sin(9.0 * v - 4.0 * u + 1.0);
            const double b = 0.5 + 0.4 * std::cos(5.0 * u * v + 7.0 * u);
            const size_t k = size_t(j) * size_t(w) + size_t(i);
            y[k] = kr * r + kg * g + kb * b;
            pb[k] = (b - y[k]) / (2 * (1 - kb));
            pr[k] = (r - y[k]) / (2 * (1 - kr));
        }
    Image img;
    img.depth = 8;
    Plane luma;
    luma.w = w;
    luma.h = h;
    luma.v.resize(y.size());
    for (size_t k = 0; k < y.size(); k++)
        luma.v[k] = int(std::lround(16 + 219 * y[k]));
    img.planes.push_back(std::move(luma));
    for (const std::vector<double> *c : {&pb, &pr}) {
        Plane p;
        p.w = (w + 1) / 2;
        p.h = (h + 1) / 2;
        p.v.resize(size_t(p.w) * size_t(p.h));
        for (int j = 0; j < p.h; j++)
            for (int i = 0; i < p.w; i++) {
                double sum = 0;
                int n = 0;
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++)
                        if (2 * i + dx < w && 2 * j + dy < h) {
                            sum += (*c)[size_t(2 * j + dy) * size_t(w) + size_t(2 * i + dx)];
                            n++;
                        }
                p.v[size_t(j) * size_t(p.w) + size_t(i)] = int(std::lround(128 + 224 * sum / n));
            }
        img.planes.push_back(std::move(p));
    }
    return img;
}

inline void frame_from_image(NXFrame *f, const Image &img)
{
    for (size_t p = 0; p < img.planes.size(); p++)
        for (int y = 0; y < img.planes[p].h; y++)
            for (int x = 0; x < img.planes[p].w; x++)
                f->data[p][ptrdiff_t(y) * f->linesize[p] + x] = uint8_t(img.planes[p].at(x, y));
}

inline int frame_sample(const NXFrame *f, int p, int x, int y)
{
    return f->data[p][ptrdiff_t(y) * f->linesize[p] + x];
}

}  // namespace zimg_pic
