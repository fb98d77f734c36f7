// Test models of binary arithmetic coding: an encoder that writes chosen
// bins, and a bit-serial decoder with 9-bit registers, both following the
// coding process step by step, for checking the engine's arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct CabacModelContext {
    int p = 0;   // probability state 0..63
    int mps = 0; // most probable symbol
};

// Context from a state byte 2p + mps.
inline CabacModelContext cabac_model_context(uint8_t state)
{
    return CabacModelContext{state >> 1, state & 1};
}

class CabacModelEncoder {
public:
    void decision(CabacModelContext &ctx, int bin);
    void bypass(int bin);
    // A 1 flushes: the stream ends after it.
    void terminate(int bin);
    const std::vector<uint8_t> &bytes() const { return out_; }

private:
    void renorm();
    void put_bit(int b);
    void write_bit(int b);

    uint32_t low_ = 0;
    uint32_t range_ = 510;
    bool first_ = true;
    int outstanding_ = 0;
    std::vector<uint8_t> out_;
    int bit_count_ = 0;
};

class CabacModelDecoder {
public:
    // Bits past size read as zero.
    CabacModelDecoder(const uint8_t *data, size_t size);
    int decision(CabacModelContext &ctx);
    int bypass();
    int terminate();

private:
    int read_bit();

    const uint8_t *data_;
    size_t size_;
    size_t bit_pos_ = 0;
    uint32_t range_ = 510;
    uint32_t offset_ = 0;
};
