// Boxes of an MP4/MOV file held in memory, written and replaced, for tests
// that craft a file from one made by an independent tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The sample tables of a trak, below the movie box.
inline constexpr char kStbl[] = "moov/trak/mdia/minf/stbl/";

// A full box of version 0 with those flags and 32-bit fields.
std::vector<uint8_t> full_box(const char *type, const std::vector<uint32_t> &fields,
                              uint32_t flags = 0);

// The chunk offsets of the stco box of a trak (0 the first).
std::vector<uint32_t> stco_offsets(const std::vector<uint8_t> &b, int trak);

// A stco box of those 32-bit chunk offsets.
std::vector<uint8_t> stco_box(const std::vector<uint32_t> &offsets);

// A box of that type around the payload.
std::vector<uint8_t> plain_box(const char *type, const std::vector<uint8_t> &payload);

// A copy of the box at `path` (see mp4_box_path); empty when there is none.
std::vector<uint8_t> mp4_box_bytes(const std::vector<uint8_t> &b, const std::string &path,
                                   int trak = 0);

// The box at `path` replaced by `with` (empty: removed), its parents' sizes
// following. Only for boxes after every sample (the index at the end of
// the file), whose offsets no table holds.
std::vector<uint8_t> replace_box(std::vector<uint8_t> b, const std::string &path, int trak,
                                 const std::vector<uint8_t> &with);
