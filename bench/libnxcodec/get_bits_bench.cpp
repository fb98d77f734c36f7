// Bit reader throughput: fixed-width fields and Exp-Golomb codes, the two
// read patterns of every parameter-set and slice-header parser.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/put_bits.h"

namespace {

constexpr int kBytes = 1 << 16;

std::vector<uint8_t> random_bytes()
{
    std::mt19937 rng(1);
    // The padding stays zero and lets the reader load beyond the last data byte.
    std::vector<uint8_t> data(kBytes + NX_INPUT_BUFFER_PADDING_SIZE);
    for (int i = 0; i < kBytes; i++)
        data[i] = (uint8_t)rng();
    return data;
}

void BM_read_fixed(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<uint8_t> data = random_bytes();
    // Rounds down so that no read passes the end: 5-bit fields give 104857 reads and leave 3 bits
    // unused.
    const int reads = kBytes * 8 / n;
    for (auto _ : state) {
        KRBitReader br;
        kr_br_init8(&br, data.data(), kBytes);
        unsigned sum = 0;
        for (int i = 0; i < reads; i++)
            sum += kr_br_read(&br, n);
        // Marks the sum as used, so the compiler can't discard the reads.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * reads);
}
BENCHMARK(BM_read_fixed)->Arg(1)->Arg(5)->Arg(16)->Arg(25);

void BM_read_bit(benchmark::State &state)
{
    std::vector<uint8_t> data = random_bytes();
    const int reads = kBytes * 8;
    for (auto _ : state) {
        KRBitReader br;
        kr_br_init8(&br, data.data(), kBytes);
        unsigned sum = 0;
        for (int i = 0; i < reads; i++)
            sum += kr_br_read1(&br);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * reads);
}
BENCHMARK(BM_read_bit);

// A stream of Exp-Golomb codes with values spread over 0..max.
std::vector<uint8_t> golomb_stream(int max, int *count)
{
    std::mt19937 rng(2);
    std::vector<uint8_t> data(kBytes + NX_INPUT_BUFFER_PADDING_SIZE);
    KRBitWriter pb;
    kr_put_bits_init(&pb, data.data(), kBytes);
    *count = 0;
    // The margin guarantees room for the next code: with a maximum of 8000 the longest takes 25
    // bits.
    while (put_bits_left(&pb) > 64) {
        kr_put_ue_golomb(&pb, rng() % (max + 1));
        ++*count;
    }
    // Writes out bits still held in the writer; without it the last codes could be missing from
    // the data.
    kr_put_bits_flush(&pb);
    return data;
}

// The reader is a template argument rather than a run-time pointer, so the compiler can inline it
// into the loop. Exactly count codes are read, because what follows them in the buffer is not part
// of the stream.
template <typename T, T (*Read)(KRBitReader *)>
void BM_read_golomb(benchmark::State &state)
{
    int count;
    std::vector<uint8_t> data = golomb_stream((int)state.range(0), &count);
    for (auto _ : state) {
        KRBitReader br;
        kr_br_init8(&br, data.data(), kBytes);
        T sum = 0;
        for (int i = 0; i < count; i++)
            sum += Read(&br);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
// The argument sets the code lengths: up to 9 bits for 30, up to 25 for 8000.
BENCHMARK(BM_read_golomb<int, kr_br_read_ue>)->Arg(30)->Arg(8000);
BENCHMARK(BM_read_golomb<uint32_t, kr_br_read_ue_long>)->Arg(30)->Arg(8000);
// The signed reader can take the same stream, as signed codes only map the unsigned code number to
// a signed value.
BENCHMARK(BM_read_golomb<int, kr_br_read_se>)->Arg(30)->Arg(8000);
BENCHMARK(BM_read_golomb<unsigned, kr_br_read_ue31>)->Arg(30);

} // namespace
