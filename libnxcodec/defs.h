// Definitions shared by the whole codec library.
#pragma once

// Zeroed bytes that follow every input buffer (packet data, extradata), so
// that the bit readers can load whole words past the last valid byte.
#define NX_INPUT_BUFFER_PADDING_SIZE 64
