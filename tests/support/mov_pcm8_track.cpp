/*
 * Cuts a test file down to its first track and rewrites that track's tables to describe one-byte
 * samples in a single chunk. The tables are edited first, then the media data is shortened and
 * moov is moved up behind it. The chunk offset stays right because the start of the media data
 * does not move.
 */
#include "tests/support/mov_pcm8_track.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_box_edit.h"
#include "tests/support/mp4_boxes.h"

std::vector<uint8_t> one_pcm8_track()
{
    const std::string stbl = kStbl;
    std::vector<uint8_t> b = read_file_bytes(test_data_path("pcm-formats.mov"));
    // Counts down so that removing one trak does not renumber those still to go.
    for (int trak = 3; trak > 0; trak--)
        b = replace_box(b, "moov/trak", trak, {});
    constexpr uint32_t n = kPcm8Samples;
    const uint32_t data = static_cast<uint32_t>(mp4_box_path(b, "mdat")[0] + 8);
    b = replace_box(b, stbl + "stsz", 0, full_box("stsz", {1, n}));
    b = replace_box(b, stbl + "stsc", 0, full_box("stsc", {1, 1, n, 1}));
    b = replace_box(b, stbl + "stts", 0, full_box("stts", {2, 1, 1, n - 1, 1}));
    b = replace_box(b, stbl + "stco", 0, full_box("stco", {1, data}));
    // Counted from the start of stsd, byte 20 is the first entry's type and byte 42 its 16-bit
    // sample size.
    const size_t stsd = mp4_box_path(b, stbl + "stsd", 0).back();
    memcpy(&b[stsd + 20], "raw ", 4);
    b[stsd + 42] = 0;
    b[stsd + 43] = 8;
    const size_t moov = mp4_box_path(b, "moov")[0];
    std::vector<uint8_t> out(b.begin(), b.begin() + data + n);
    set_be32(&out, data - 8, n + 8);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(moov), b.end());
    return out;
}
