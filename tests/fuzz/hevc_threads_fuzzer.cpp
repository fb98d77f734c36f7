// Fuzz target for the HEVC decoder's threaded paths: the stream decoded on
// two frame threads, or with flag bit 2 on four slice threads, which keep
// several wavefront rows in flight at once (hevc_decode_run.h has the
// input's shape).
#include "tests/fuzz/hevc_decode_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned flags = 0;
    std::vector<std::vector<uint8_t>> units;
    if (fuzz::hevc_fuzz_input(data, size, &flags, &units)) {
        if (flags & 4)
            fuzz::hevc_decode(units, 4, NX_THREAD_SLICE, flags);
        else
            fuzz::hevc_decode(units, 2, NX_THREAD_FRAME, flags);
    }
    return 0;
}
