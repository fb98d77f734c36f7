// Sample planes and coefficient arrays for the H.264 kernel tests: sized
// exactly to what a kernel may touch, optionally stored bottom-up so that
// the kernel sees a negative stride.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// What a model reads where no sample exists; any use shows in the result.
constexpr int64_t kPoison = int64_t(1) << 40;

enum class Fill { Uniform, Extremes, Smooth };

// Samples of a rectangle [x0, x1) x [y0, y1) around a block whose top-left
// sample is (0, 0); x grows to the right and y downwards.
class SamplePlane {
public:
    SamplePlane(int depth, int x0, int y0, int x1, int y1, bool bottom_up)
        : bps_(depth > 8 ? 2 : 1), max_(int((1u << depth) - 1)), x0_(x0), y0_(y0),
          cols_(x1 - x0), rows_(y1 - y0), bottom_up_(bottom_up),
          bytes_(size_t(cols_) * rows_ * bps_)
    {
    }

    int max() const { return max_; }
    int bps() const { return bps_; }
    ptrdiff_t stride() const { return bottom_up_ ? -row_bytes() : row_bytes(); }
    uint8_t *at(int x, int y) { return bytes_.data() + offset(x, y); }
    uint8_t *origin() { return at(0, 0); }
    bool inside(int x, int y) const
    {
        return x >= x0_ && x < x0_ + cols_ && y >= y0_ && y < y0_ + rows_;
    }

    int64_t get(int x, int y) const
    {
        if (!inside(x, y))
            return kPoison;
        const uint8_t *p = bytes_.data() + offset(x, y);
        if (bps_ == 1)
            return *p;
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }

    // Stores the low bits of v, as a sample store of the kernels does.
    void set(int x, int y, int64_t v)
    {
        uint8_t *p = at(x, y);
        if (bps_ == 1) {
            *p = uint8_t(v);
        } else {
            const uint16_t s = uint16_t(v);
            std::memcpy(p, &s, 2);
        }
    }

    void fill(std::mt19937 &rng, Fill how)
    {
        const int base = int(rng() % (max_ + 1u));
        const int spread = (max_ + 1) / 32;
        for (int y = y0_; y < y0_ + rows_; y++)
            for (int x = x0_; x < x0_ + cols_; x++) {
                int64_t v = 0;
                if (how == Fill::Uniform)
                    v = rng() % (max_ + 1u);
                else if (how == Fill::Extremes)
                    v = rng() & 1 ? max_ : 0;
                else
                    v = std::min<int64_t>(max_, std::max<int64_t>(0, base + int(rng() % (2 * spread + 1)) - spread));
                set(x, y, v);
            }
    }

    bool operator==(const SamplePlane &o) const { return bytes_ == o.bytes_; }

private:
    ptrdiff_t row_bytes() const { return ptrdiff_t(cols_) * bps_; }
    size_t offset(int x, int y) const
    {
        const int row = bottom_up_ ? rows_ - 1 - (y - y0_) : y - y0_;
        return size_t(row) * row_bytes() + size_t(x - x0_) * bps_;
    }

    int bps_, max_, x0_, y0_, cols_, rows_;
    bool bottom_up_;
    std::vector<uint8_t> bytes_;
};

// Coefficients of one depth: int16_t at depth 8, int32_t above.
class CoefArray {
public:
    CoefArray(int depth, int count)
        : wide_(depth > 8), count_(count), data_(size_t(count) * (wide_ ? 2 : 1))
    {
    }

    int16_t *data() { return data_.data(); }
    int count() const { return count_; }

    int64_t get(int i) const
    {
        if (!wide_)
            return data_[i];
        int32_t v;
        std::memcpy(&v, &data_[2 * size_t(i)], 4);
        return v;
    }

    // Stores at coefficient width (the low 16 or 32 bits).
    void set(int i, int64_t v)
    {
        if (!wide_) {
            data_[i] = int16_t(v);
        } else {
            const int32_t w = int32_t(v);
            std::memcpy(&data_[2 * size_t(i)], &w, 4);
        }
    }

    bool operator==(const CoefArray &o) const { return data_ == o.data_; }

private:
    bool wide_;
    int count_;
    std::vector<int16_t> data_;
};

inline int64_t clip_sample(int64_t v, int max)
{
    return v < 0 ? 0 : v > max ? max : v;
}

inline int64_t rand_in(std::mt19937 &rng, int64_t lo, int64_t hi)
{
    return lo + int64_t(rng() % uint64_t(hi - lo + 1));
}
