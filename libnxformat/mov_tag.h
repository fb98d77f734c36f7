// Box types of the MOV/MP4 family, shared by the reader and the writer.
#pragma once

#include <cstdint>

#include "libnxutil/macros.h"

#define KR_MOV_TAG(a, b, c, d) NXMKTAG_LE(a, b, c, d)

// A box type from its four characters.
constexpr uint32_t kr_mov_tag(const char (&s)[5])
{
    return KR_MOV_TAG(s[0], s[1], s[2], s[3]);
}
