// The registered parsers, in lookup order.
#include <cstdint>

#include "libnxcodec/parser.h"

// Lists the available parsers in a null-terminated table and walks it with a caller-held cursor,
// an index kept in a pointer that starts null and stays at the terminator once the end is reached.
extern const NXCodecParser kr_aac_parser;
extern const NXCodecParser kr_ac3_parser;
extern const NXCodecParser kr_h264_parser;
extern const NXCodecParser kr_hevc_parser;

namespace {

const NXCodecParser *const parser_list[] = {
    &kr_aac_parser,
    &kr_ac3_parser,
    &kr_h264_parser,
    &kr_hevc_parser,
    nullptr,
};

} // namespace

const NXCodecParser *nx_parser_iterate(void **opaque)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const NXCodecParser *p = parser_list[i];
    if (p)
        *opaque = reinterpret_cast<void *>(i + 1);
    return p;
}
