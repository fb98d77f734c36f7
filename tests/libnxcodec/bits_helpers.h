// Test helpers for bit-level code: padded input buffers and a plain
// reference bit string, independent of the readers and writers under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/defs.h"

// A string of '0'/'1' characters (other characters are ignored).
class BitString {
public:
    BitString() = default;
    BitString(const char *s) { append(s); }

    void append(const std::string &s)
    {
        for (char c : s)
            if (c == '0' || c == '1')
                bits_.push_back(c == '1');
    }
    void append(uint64_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bits_.push_back((value >> i) & 1);
    }
    // Unsigned Exp-Golomb code of v.
    void append_ue(uint64_t v)
    {
        uint64_t code = v + 1;
        int len = 64 - __builtin_clzll(code);
        append(0, len - 1);
        append(code, len);
    }
    void append_se(int64_t v)
    {
        append_ue(v > 0 ? 2 * (uint64_t)v - 1 : -2 * v);
    }
    size_t size() const { return bits_.size(); }
    bool bit(size_t i) const { return i < bits_.size() && bits_[i]; }
    uint64_t value(size_t pos, int n) const
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 1 | bit(pos + i);
        return v;
    }
    // The bits packed MSB first, last byte zero-filled.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out((bits_.size() + 7) / 8);
        for (size_t i = 0; i < bits_.size(); i++)
            if (bits_[i])
                out[i / 8] |= 0x80 >> (i % 8);
        return out;
    }

private:
    std::vector<bool> bits_;
};

// A heap copy of data followed by exactly the zero padding that inputs
// carry, so that a read past the padding trips the address sanitizer.
class PaddedBuffer {
public:
    explicit PaddedBuffer(const std::vector<uint8_t> &data)
        : size_(data.size()),
          buf_(new uint8_t[data.size() + NX_INPUT_BUFFER_PADDING_SIZE]())
    {
        for (size_t i = 0; i < data.size(); i++)
            buf_[i] = data[i];
    }
    ~PaddedBuffer() { delete[] buf_; }
    PaddedBuffer(const PaddedBuffer &) = delete;
    PaddedBuffer &operator=(const PaddedBuffer &) = delete;

    const uint8_t *data() const { return buf_; }
    int size() const { return (int)size_; }

private:
    size_t size_;
    uint8_t *buf_;
};
