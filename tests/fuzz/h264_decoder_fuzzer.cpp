// Fuzz target for the H.264 decoder on one thread (h264_decode_run.h has
// the input's shape). The threaded paths have a target of their own,
// h264_threads_fuzzer: starting a thread pool for every input would cost
// more than decoding it.
#include "tests/fuzz/h264_decode_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned flags = 0;
    std::vector<std::vector<uint8_t>> units;
    if (fuzz::h264_fuzz_input(data, size, &flags, &units))
        fuzz::h264_decode(units, 1, nullptr, flags);
    return 0;
}
