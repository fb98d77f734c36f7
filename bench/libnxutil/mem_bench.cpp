// Back-reference copies as the LZ-style decoders issue them, against the
// byte-at-a-time loop they replace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "libnxutil/mem.h"

namespace {

// The ascending order is part of the result: when back < cnt, later reads see bytes written
// earlier in the same call, so back = 1 repeats one byte.
void bytewise(uint8_t *dst, int back, int cnt)
{
    for (int i = 0; i < cnt; i++)
        dst[i] = dst[i - back];
}

template <void (*Copy)(uint8_t *, int, int)>
void BM_backptr(benchmark::State &state)
{
    const int back = static_cast<int>(state.range(0));
    const int cnt = static_cast<int>(state.range(1));
    // Holds back bytes of history, the cnt bytes written, and 64 spare bytes.
    std::vector<uint8_t> buf(back + cnt + 64, 0x5a);
    for (auto _ : state) {
        Copy(buf.data() + back, back, cnt);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * cnt);
}

}  // namespace

// Each distance is below 4096, so source and destination overlap in every row.
BENCHMARK(BM_backptr<nx_memcpy_backptr>)->Args({1, 4096})->Args({3, 4096})->Args({17, 4096})->Args({300, 4096});
BENCHMARK(BM_backptr<bytewise>)->Args({1, 4096})->Args({3, 4096})->Args({17, 4096})->Args({300, 4096});
