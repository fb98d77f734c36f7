// Shared checks of the codec library tests.
#pragma once

#include <cstdint>

#include "libnxcodec/packet.h"

// True when the NX_INPUT_BUFFER_PADDING_SIZE bytes at p are all zero.
inline bool padding_is_zero(const uint8_t *p)
{
    for (int i = 0; i < NX_INPUT_BUFFER_PADDING_SIZE; i++)
        if (p[i])
            return false;
    return true;
}
