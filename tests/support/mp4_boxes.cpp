/*
 * Resolves a slash-separated box path by narrowing a byte range one level at a time. A match is
 * recorded and its payload becomes the range searched for the next name, so the result runs from
 * the outermost box inwards. A name that is not found discards the whole result.
 */
#include "tests/support/mp4_boxes.h"

#include <algorithm>
#include <cstring>

#include "tests/support/bytes.h"

std::vector<size_t> mp4_box_path(const std::vector<uint8_t> &b, const std::string &path, int trak)
{
    std::vector<size_t> found;
    size_t start = 0, end = b.size(), from = 0;
    while (from < path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string type = path.substr(from, slash - from);
        int skip = type == "trak" || type == "traf" ? trak : 0;
        size_t at = start;
        bool hit = false;
        while (at + 8 <= end) {
            // skip falls only on a type match: with trak 2, two boxes are passed over and the
            // third is the hit.
            if (!memcmp(&b[at + 4], type.data(), 4) && !skip--) {
                hit = true;
                break;
            }
            if (get_be32(b, at) < 8)
                break;
            at += get_be32(b, at);
        }
        if (!hit)
            return {};
        found.push_back(at);
        start = at + 8;
        end = std::min(b.size(), at + get_be32(b, at));
        from = slash + 1;
    }
    return found;
}

size_t mp4_box_at(const std::vector<uint8_t> &b, const std::string &path, int trak)
{
    const std::vector<size_t> found = mp4_box_path(b, path, trak);
    return found.empty() ? 0 : found.back();
}
