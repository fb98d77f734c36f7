// Fuzz target: Dolby Vision RPUs in both carriages (first input byte
// chooses the configuration profile and the error-recognition flags),
// then the export of whatever was parsed.
#include <cstddef>
#include <cstdint>

#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    KRDOVIContext s{};
    const uint8_t mode = data[0];
    s.cfg.dv_profile = (mode & 1) ? 10 : (mode & 2) ? 8 : 0;
    s.cfg.dv_md_compression = (mode >> 2) & 1;
    const int flags = ((mode & 8) ? NX_EF_CRCCHECK : 0) | ((mode & 16) ? NX_EF_EXPLODE : 0) |
                      ((mode & 32) ? NX_EF_CAREFUL : 0) | ((mode & 64) ? NX_EF_AGGRESSIVE : 0);
    data++;
    size--;
    // Feed the input as a run of RPUs split at 0xFF 0xFF markers, so that
    // later RPUs meet the state earlier ones left.
    size_t start = 0;
    for (size_t i = 0; i + 1 <= size; i++) {
        const bool end = i + 1 == size || (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0xFF);
        if (!end)
            continue;
        const size_t len = (i + 1 == size ? size : i) - start;
        if (len)
            kr_dovi_rpu_parse(&s, data + start, len, flags);
        NXDOVIMetadata *meta = nullptr;
        if (kr_dovi_get_metadata(&s, &meta) > 0)
            nx_free(meta);
        start = i + 2;
        i++;
    }
    kr_dovi_ctx_unref(&s);
    return 0;
}
