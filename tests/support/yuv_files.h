// Planar 4:2:0 pictures from y4m files (as dav1d writes them) and from raw
// files (as picture_md5 -raw writes them), with the luma PSNR between two
// such sequences; and IVF files of AV1 packets for dav1d to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct YuvFrames {
    int width = 0, height = 0;
    int depth = 8; // samples above 8 bits take two bytes, little-endian
    std::vector<std::string> frames; // Y, U, V packed, each frame whole
    size_t frame_bytes() const;
};

// Reads a 4:2:0 y4m file ("C420jpeg", "C420p", "C420mpeg2", "C420paldv",
// "C420p10" or no C tag); false on any other layout or a broken file.
bool read_y4m(const std::string &path, YuvFrames *out);

// Reads a raw file of whole 4:2:0 frames of the given size and depth;
// false when its size is not a multiple of a frame's.
bool read_raw_420(const std::string &path, int width, int height, int depth, YuvFrames *out);

// Luma PSNR in dB over all frames (the squared errors summed first), with
// the peak of a's depth; +infinity for identical planes; -1 when the two
// differ in size, depth or frame count.
double luma_psnr(const YuvFrames &a, const YuvFrames &b);

// An IVF file (32-byte header, fourcc "AV01") holding the packets in order
// at 1/timebase_den per packet; false when it cannot be written.
bool write_ivf(const std::string &path, int width, int height,
               const std::vector<std::string> &packets, int timebase_den = 30);
