// Fuzz target for the IAMF descriptor reader: the input is a run of
// descriptor OBUs (sequence header, codec configurations, audio elements,
// mix presentations) as an IAMF track's configuration box carries them.
#include <cstdint>
#include <vector>

#include "libnxformat/iamf.h"
#include "tests/fuzz/input_split.h"
#include "tests/libnxformat/mem_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > (1 << 20))
        return 0;
    MemFile in(std::vector<uint8_t>(data, data + size));
    KRIAMFContext c{};
    kr_iamf_parse_descriptors(&c, in.pb, static_cast<int>(size), nullptr);
    kr_iamf_uninit_context(&c);
    return 0;
}
