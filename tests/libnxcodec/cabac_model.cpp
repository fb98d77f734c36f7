#include "tests/libnxcodec/cabac_model.h"

namespace {

constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

constexpr uint8_t kNextLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

void update(CabacModelContext &ctx, bool lps)
{
    if (lps) {
        if (ctx.p == 0)
            ctx.mps = 1 - ctx.mps;
        ctx.p = kNextLps[ctx.p];
    } else if (ctx.p < 62) {
        ctx.p++;
    }
}

} // namespace

int cabac_model_lps_range(int p, int quarter) { return kRangeLps[p][quarter]; }
int cabac_model_next_state_lps(int p) { return kNextLps[p]; }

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
    const uint32_t lps = kRangeLps[ctx.p][(range_ >> 6) & 3];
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
    const int bit = byte < size_ ? (data_[byte] >> (7 - (bit_pos_ & 7))) & 1 : 0;
    bit_pos_++;
    return bit;
}

int CabacModelDecoder::decision(CabacModelContext &ctx)
{
    const uint32_t lps = kRangeLps[ctx.p][(range_ >> 6) & 3];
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
    if (offset_ >= range_)
        return 1;
    while (range_ < 256) {
        range_ <<= 1;
        offset_ = (offset_ << 1) | (uint32_t)read_bit();
    }
    return 0;
}
