/*
 * A slow CABAC encoder and decoder that handle one bit at a time, as a reference for the real
 * engine. Both sides split the range with the same table lookup and adapt contexts through the
 * same update, so they stay in step when given the same operations in the same order. The encoder
 * finishes with terminate(1), which flushes its pending bits.
 */
#include "tests/libnxcodec/cabac_model.h"

#include "libnxcodec/cabac.h"

namespace {

// The table values are the engine's (the fixtures check them); the model
// follows the coding steps one bit at a time.
int range_lps(int p, uint32_t range)
{
    // With range in 256..510, bits 6 and 7 pick one of four columns: 300 gives 0 and 510 gives 3.
    return kr_cabac_tables.lps_range[(range >> 6) & 3][2 * p];
}

void update(CabacModelContext &ctx, bool lps)
{
    if (lps) {
        if (ctx.p == 0)
            ctx.mps = 1 - ctx.mps;
        // LPS entries run downwards from 127. For p 10 the entry at 107 is 16, and halving drops
        // the MPS bit to give 8.
        ctx.p = kr_cabac_tables.state_transition[127 - 2 * ctx.p] >> 1;
    } else if (ctx.p < 62) {
        ctx.p++;
    }
}

} // namespace

void CabacModelEncoder::write_bit(int b)
{
    if (bit_count_ % 8 == 0)
        out_.push_back(0);
    if (b)
        out_.back() |= (uint8_t)(0x80 >> (bit_count_ % 8));
    bit_count_++;
}

void CabacModelEncoder::put_bit(int b)
{
    if (first_)
        first_ = false;
    else
        write_bit(b);
    // Bits left open by renorm() or bypass() are the opposite of the one that settles them: two
    // outstanding and b = 1 write 1, 0, 0.
    for (; outstanding_ > 0; outstanding_--)
        write_bit(1 - b);
}

void CabacModelEncoder::renorm()
{
    while (range_ < 256) {
        if (low_ < 256) {
            put_bit(0);
        } else if (low_ >= 512) {
            low_ -= 512;
            put_bit(1);
        } else {
            low_ -= 256;
            outstanding_++;
        }
        range_ <<= 1;
        low_ <<= 1;
    }
}

void CabacModelEncoder::decision(CabacModelContext &ctx, int bin)
{
    const uint32_t lps = (uint32_t)range_lps(ctx.p, range_);
    range_ -= lps;
    const bool is_lps = bin != ctx.mps;
    if (is_lps) {
        low_ += range_;
        range_ = lps;
    }
    update(ctx, is_lps);
    renorm();
}

void CabacModelEncoder::bypass(int bin)
{
    // Doubling low stands in for halving the range, so the limits are 512 and 1024 here, twice
    // those in renorm().
    low_ <<= 1;
    if (bin)
        low_ += range_;
    if (low_ >= 1024) {
        put_bit(1);
        low_ -= 1024;
    } else if (low_ < 512) {
        put_bit(0);
    } else {
        low_ -= 512;
        outstanding_++;
    }
}

void CabacModelEncoder::terminate(int bin)
{
    range_ -= 2;
    if (!bin) {
        renorm();
        return;
    }
    low_ += range_;
    // A range of 2 makes renorm() shift seven times, pushing out the settled bits of low before
    // its last two are written.
    range_ = 2;
    renorm();
    put_bit((low_ >> 9) & 1);
    write_bit((low_ >> 8) & 1);
    write_bit(1); // the stop bit
    while (bit_count_ % 8)
        write_bit(0);
}

CabacModelDecoder::CabacModelDecoder(const uint8_t *data, size_t size) : data_(data), size_(size)
{
    for (int i = 0; i < 9; i++)
        offset_ = (offset_ << 1) | (uint32_t)read_bit();
}

int CabacModelDecoder::read_bit()
{
    const size_t byte = bit_pos_ >> 3;
    // Past the end the stream reads as zeros, while the position keeps counting.
    const int bit = byte < size_ ? (data_[byte] >> (7 - (bit_pos_ & 7))) & 1 : 0;
    bit_pos_++;
    return bit;
}

int CabacModelDecoder::decision(CabacModelContext &ctx)
{
    const uint32_t lps = (uint32_t)range_lps(ctx.p, range_);
    range_ -= lps;
    int bin;
    const bool is_lps = offset_ >= range_;
    if (is_lps) {
        bin = 1 - ctx.mps;
        offset_ -= range_;
        range_ = lps;
    } else {
        bin = ctx.mps;
    }
    update(ctx, is_lps);
    while (range_ < 256) {
        range_ <<= 1;
        offset_ = (offset_ << 1) | (uint32_t)read_bit();
    }
    return bin;
}

int CabacModelDecoder::bypass()
{
    offset_ = (offset_ << 1) | (uint32_t)read_bit();
    if (offset_ >= range_) {
        offset_ -= range_;
        return 1;
    }
    return 0;
}

int CabacModelDecoder::terminate()
{
    range_ -= 2;
    // A 1 returns before any renormalisation: range_ stays reduced by 2 and no bit is read.
    if (offset_ >= range_)
        return 1;
    while (range_ < 256) {
        range_ <<= 1;
        offset_ = (offset_ << 1) | (uint32_t)read_bit();
    }
    return 0;
}
