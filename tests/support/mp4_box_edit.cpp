/*
 * Builds MP4 boxes as byte vectors and splices them into a file held in memory. The builders
 * append big-endian 32-bit fields to a payload, and plain_box then puts the size and type in
 * front. Reading and replacing go through mp4_box_path, whose last offset is the box itself and
 * whose earlier ones are its parents.
 */
#include "tests/support/mp4_box_edit.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/support/bytes.h"
#include "tests/support/mp4_boxes.h"

namespace {

void put32(std::vector<uint8_t> *b, uint32_t v)
{
    b->resize(b->size() + 4);
    set_be32(b, b->size() - 4, v);
}

} // namespace

std::vector<uint8_t> full_box(const char *type, const std::vector<uint32_t> &fields, uint32_t flags)
{
    std::vector<uint8_t> payload;
    // Version and flags share this word, so flags must stay below 1 << 24 to keep the version 0.
    put32(&payload, flags);
    for (uint32_t v : fields)
        put32(&payload, v);
    return plain_box(type, payload);
}

std::vector<uint32_t> stco_offsets(const std::vector<uint8_t> &b, int trak)
{
    const std::vector<size_t> boxes = mp4_box_path(b, std::string(kStbl) + "stco", trak);
    EXPECT_FALSE(boxes.empty());
    std::vector<uint32_t> offsets;
    // The count is at 12, after 8 bytes of header and 4 of version and flags; entries follow from
    // 16, so entry 2 is at 24.
    for (uint32_t i = 0; !boxes.empty() && i < get_be32(b, boxes.back() + 12); i++)
        offsets.push_back(get_be32(b, boxes.back() + 16 + 4 * i));
    return offsets;
}

std::vector<uint8_t> stco_box(const std::vector<uint32_t> &offsets)
{
    std::vector<uint32_t> fields{static_cast<uint32_t>(offsets.size())};
    fields.insert(fields.end(), offsets.begin(), offsets.end());
    return full_box("stco", fields);
}

std::vector<uint8_t> plain_box(const char *type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> b;
    // The size includes the 8-byte header: a payload of 12 bytes gives 20.
    put32(&b, static_cast<uint32_t>(payload.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<uint8_t> mp4_box_bytes(const std::vector<uint8_t> &b, const std::string &path, int trak)
{
    const std::vector<size_t> boxes = mp4_box_path(b, path, trak);
    if (boxes.empty())
        return {};
    const size_t at = boxes.back();
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(at),
                                b.begin() + static_cast<std::ptrdiff_t>(at + get_be32(b, at)));
}

std::vector<uint8_t> replace_box(std::vector<uint8_t> b, const std::string &path, int trak,
                                 const std::vector<uint8_t> &with)
{
    const std::vector<size_t> boxes = mp4_box_path(b, path, trak);
    EXPECT_FALSE(boxes.empty()) << path;
    if (boxes.empty())
        return b;
    const size_t at = boxes.back(), old = get_be32(b, at);
    // Putting 60 bytes in place of 100 gives -40, so a parent of 1000 bytes becomes 960.
    const int64_t delta = static_cast<int64_t>(with.size()) - static_cast<int64_t>(old);
    // Stops before the last offset, the box being replaced. Parents start ahead of it, so their
    // offsets hold through the splice.
    for (size_t i = 0; i + 1 < boxes.size(); i++)
        set_be32(&b, boxes[i], static_cast<uint32_t>(get_be32(b, boxes[i]) + delta));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + old));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
    return b;
}
