// ATSC A/53 Part 4 cc_data in registered user data.
#include "libnxcodec/atsc_a53.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "libnxutil/buffer.h"
#include "libnxutil/error.h"

int kr_parse_a53_cc(NXBufferRef **pdata, const void *data, int size)
{
    if (!data || size < 3 || size > INT_MAX / 8)
        return NXERROR_INVALIDDATA;
    const auto *b = static_cast<const uint8_t *>(data);

    if (b[0] != 3)         // user_data_type_code: cc_data
        return 0;
    if (!(b[1] & 0x40))    // process_cc_data_flag
        return 0;
    const int cc_count = b[1] & 0x1f;
    if (!cc_count)
        return 0;
    // The triples and the closing marker byte must all be there.
    if (3 * cc_count >= size - 3)
        return NXERROR_INVALIDDATA;

    const size_t old_size = *pdata ? (*pdata)->size : 0;
    if (old_size + 3 * (size_t)cc_count > INT_MAX)
        return NXERROR_INVALIDDATA;
    const int ret = nx_buffer_realloc(pdata, old_size + 3 * (size_t)cc_count);
    if (ret < 0)
        return ret;
    memcpy((*pdata)->data + old_size, b + 3, 3 * (size_t)cc_count);
    return cc_count;
}
