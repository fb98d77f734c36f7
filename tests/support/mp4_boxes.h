// Boxes of an MP4/MOV file held in memory, found by their path, for tests
// that damage one field of a file made by an independent tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The offsets of the boxes from the top level down to the one reached
// through `path` ("moov/trak/mdia/minf/stbl/stsc"); `trak` picks which trak
// or traf (0 the first). Empty when there is none. Boxes are walked by their
// sizes; one smaller than its header ends its level.
std::vector<size_t> mp4_box_path(const std::vector<uint8_t> &b, const std::string &path,
                                 int trak = 0);

// The offset of the box reached through `path`, 0 when there is none.
size_t mp4_box_at(const std::vector<uint8_t> &b, const std::string &path, int trak = 0);
