// Sample planes and tables for the HEVC kernel tests: written planes keep
// guard bytes around their rows (check_dsp::Plane), read-only inputs are
// sized exactly to what a kernel may read (SamplePlane).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/hevc/hevcdsp.h"
#include "tests/libnxcodec/h264/h264dsp_planes.h"
#include "tests/support/check_dsp.h"

// The portable table of a depth: the tests of the portable members hold it
// to their contract (empty blocks, one member per width class), which the
// x86 members, checked beside them through the harness, do not share.
inline KRHEVCDSPFuncs hevc_table(int depth)
{
    KRHEVCDSPFuncs t{};
    check_dsp::ScopedCpuFlags portable(0);
    kr_hevc_dsp_setup(&t, depth);
    return t;
}

// The same portable table, named for the tests of the portable kernels'
// own quirks (odd strides, skip bytes on the main deblocking slots).
inline KRHEVCDSPFuncs hevc_portable_table(int depth) { return hevc_table(depth); }

inline int hevc_bps(int depth)
{
    return depth > 8 ? 2 : 1;
}

// A sample of 1 or 2 bytes; a store keeps the low bits, as the kernels'
// sample stores do.
inline int64_t hevc_load(const uint8_t *p, int bps)
{
    if (bps == 1)
        return *p;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void hevc_store(uint8_t *p, int bps, int64_t v)
{
    if (bps == 1) {
        *p = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(p, &s, 2);
    }
}

// Samples of the rectangle [x0, x1) x [y0, y1) around a block whose top-left
// sample is (0, 0), in a guarded plane; stride 0 takes the plane's default
// (a gap of guard bytes after each row), else a stride in bytes.
class GuardedSamples {
public:
    GuardedSamples(int depth, int x0, int y0, int x1, int y1, ptrdiff_t stride = 0)
        : bps_(hevc_bps(depth)), max_(int((1u << depth) - 1)), x0_(x0), y0_(y0),
          plane_((x1 - x0) * bps_, y1 - y0, stride)
    {
    }

    int max() const { return max_; }
    ptrdiff_t stride() const { return plane_.stride(); }
    uint8_t *at(int x, int y) { return plane_.row(y - y0_) + (x - x0_) * bps_; }
    uint8_t *origin() { return at(0, 0); }

    int64_t get(int x, int y) { return hevc_load(at(x, y), bps_); }
    void set(int x, int y, int64_t v) { hevc_store(at(x, y), bps_, v); }
    ::testing::AssertionResult guards_intact() const { return plane_.guards_intact(); }

private:
    int bps_, max_, x0_, y0_;
    check_dsp::Plane<uint8_t> plane_;
};

// Sample values of one fill: uniform, only 0 and the maximum, or a smooth
// area (a base with small noise) in which filters take their decisions
// both ways.
inline int64_t hevc_sample(check_dsp::Rng &rng, Fill how, int max, int base)
{
    if (how == Fill::Uniform)
        return rng.range(0, max);
    if (how == Fill::Extremes)
        return rng.range(0, 1) ? max : 0;
    const int spread = (max + 1) / 64;
    return clip_sample(base + rng.range(-spread, spread), max);
}

template <typename Plane>
void hevc_fill(Plane &p, check_dsp::Rng &rng, Fill how, int x0, int y0, int x1, int y1)
{
    const int base = rng.range(0, p.max());
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            p.set(x, y, hevc_sample(rng, how, p.max(), base));
}

inline int16_t hevc_wrap16(int64_t v)
{
    return int16_t(uint16_t(uint64_t(v)));
}

inline int64_t hevc_clip16_model(int64_t v)
{
    return v < -32768 ? -32768 : v > 32767 ? 32767 : v;
}
