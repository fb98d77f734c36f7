// libvo-aacenc, the peer AAC-LC encoder of the encoding benchmarks: raw
// data blocks (no ADTS) of interleaved 16-bit input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Encodes whole 1024-sample frames of `frames` samples per channel; each
// block goes to sink. Returns the bytes written, or -1 when the library
// refuses the parameters.
int64_t voaacenc_encode(const int16_t *interleaved, size_t frames, int rate, int channels,
                        int bit_rate, const std::function<void(const uint8_t *, size_t)> &sink);
