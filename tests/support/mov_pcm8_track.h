// A small MOV file of one track of raw audio whose samples are indexed one
// by one, for tests of what sample tables may claim of a file.
#pragma once

#include <cstdint>
#include <vector>

// The 16-bit track of tests/data/pcm-formats.mov as 20,000 samples of 8-bit
// PCM in one chunk at the start of the media data, indexed one by one (two
// runs of time), the other tracks and the media data after it gone: a file
// of about 23 KB.
std::vector<uint8_t> one_pcm8_track();

// Samples of that track.
inline constexpr uint32_t kPcm8Samples = 20000;
