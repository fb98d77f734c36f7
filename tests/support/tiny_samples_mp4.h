// An MP4 of one H.264 track of many tiny samples in one chunk, for tests of
// what a read holds per packet rather than per byte of the file.
#pragma once

#include <cstdint>
#include <vector>

// The 96x64 H.264 track of tests/data/h264-ball-96x64.mp4 (its sample
// description) with `count` samples of `size` bytes each, one tick apart at
// `timescale` ticks a second, all in one chunk. Where `idr_first` is set
// the first sample is that file's first picture, the only key frame, and
// the sizes are listed (two bytes a sample); otherwise every sample is a
// key frame of `size` zero bytes and one size stands for them all.
// Empty when the source file cannot be read.
std::vector<uint8_t> tiny_samples_mp4(uint32_t count, uint32_t size, uint32_t timescale,
                                      bool idr_first);
