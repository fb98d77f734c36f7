// Fuzz target for the H.264 decoder's threaded paths: the stream decoded on
// two frame threads, or with flag bit 2 on two slice threads
// (h264_decode_run.h has the input's shape).
#include "tests/fuzz/h264_decode_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned flags = 0;
    std::vector<std::vector<uint8_t>> units;
    if (fuzz::h264_fuzz_input(data, size, &flags, &units))
        fuzz::h264_decode(units, 2, (flags & 4) ? "slice" : "frame", flags);
    return 0;
}
