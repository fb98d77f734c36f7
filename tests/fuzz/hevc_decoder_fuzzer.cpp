// Fuzz target for the HEVC decoder on one thread (hevc_decode_run.h has the
// input's shape). The threaded paths have a target of their own,
// hevc_threads_fuzzer: starting threads for every input cost more than
// decoding it.
#include "tests/fuzz/hevc_decode_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned flags = 0;
    std::vector<std::vector<uint8_t>> units;
    if (fuzz::hevc_fuzz_input(data, size, &flags, &units))
        fuzz::hevc_decode(units, 1, 0, flags);
    return 0;
}
