// Test helper: an HEVC Annex B stream of tests/data cut into access units
// (one packet each) with the slices of chosen pictures damaged: a slice
// dropped, a slice cut short, a slice repeated after the one that follows
// it (its address goes back), or bits flipped in every slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/support/log_capture.h"

namespace hevcdamage {

using Bytes = std::vector<uint8_t>;

enum class Damage { None, Drop, Cut, Repeat, Flip };

inline const char *damage_name(Damage d)
{
    switch (d) {
    case Damage::None: return "none";
    case Damage::Drop: return "drop";
    case Damage::Cut: return "cut";
    case Damage::Repeat: return "repeat";
    case Damage::Flip: return "flip";
    }
    return "?";
}

inline int nal_type(const Bytes &n) { return n.empty() ? -1 : (n[0] >> 1) & 63; }
inline bool is_vcl(const Bytes &n) { return nal_type(n) >= 0 && nal_type(n) < 32; }
inline bool first_in_picture(const Bytes &n)
{
    return is_vcl(n) && n.size() > 2 && (n[2] & 0x80);
}

// NAL units (without start codes) of an Annex B stream.
inline std::vector<Bytes> split_nals(const Bytes &b)
{
    std::vector<Bytes> out;
    size_t i = 0, start = 0;
    bool in = false;
    while (i + 2 < b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (in) {
                size_t end = i;
                while (end > start && b[end - 1] == 0)
                    end--;
                out.emplace_back(b.begin() + (ptrdiff_t)start, b.begin() + (ptrdiff_t)end);
            }
            i += 3;
            start = i;
            in = true;
        } else {
            i++;
        }
    }
    if (in && start < b.size())
        out.emplace_back(b.begin() + (ptrdiff_t)start, b.end());
    return out;
}

inline Bytes join(const std::vector<Bytes> &nals)
{
    Bytes out;
    for (const Bytes &n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Access units: the slices of one picture with the parameter sets and SEI
// before them.
inline std::vector<std::vector<Bytes>> access_units(const std::vector<Bytes> &nals)
{
    std::vector<std::vector<Bytes>> out;
    std::vector<Bytes> cur;
    bool has_vcl = false;
    for (const Bytes &n : nals) {
        const int t = nal_type(n);
        const bool starts = first_in_picture(n) || (t >= 32 && t <= 35) || t == 39;
        if (starts && has_vcl) {
            out.push_back(std::move(cur));
            cur.clear();
            has_vcl = false;
        }
        has_vcl |= is_vcl(n);
        cur.push_back(n);
    }
    if (!cur.empty())
        out.push_back(std::move(cur));
    return out;
}

// The slices of one access unit edited; the one dropped, cut or repeated
// is the second (the first when there is one).
inline void damage_unit(std::vector<Bytes> &au, Damage d)
{
    std::vector<size_t> slices;
    for (size_t i = 0; i < au.size(); i++)
        if (is_vcl(au[i]))
            slices.push_back(i);
    if (slices.empty())
        return;
    const size_t one = slices.size() > 1 ? slices[1] : slices[0];
    switch (d) {
    case Damage::Drop:
        if (slices.size() > 1)
            au.erase(au.begin() + (ptrdiff_t)one);
        break;
    case Damage::Cut: au[one].resize(au[one].size() / 2); break;
    case Damage::Repeat: {
        const size_t after = slices.size() > 2 ? slices[2] : slices.back();
        const Bytes again = au[one];
        au.insert(au.begin() + (ptrdiff_t)after + 1, again);
        break;
    }
    case Damage::Flip:
        for (size_t i : slices) {
            Bytes &b = au[i];
            b[b.size() / 2] ^= 0x5A;
            b[b.size() * 3 / 4] ^= 0x21;
        }
        break;
    case Damage::None: break;
    }
}

// tests/data/hevc/<name>.hevc, one access unit a packet, with the access
// units of the given decode-order indices damaged.
inline std::vector<Bytes> damaged_packets(const std::string &name,
                                          const std::vector<std::pair<size_t, Damage>> &edits)
{
    const Bytes file = annexb::read_file(test_data_path("hevc/" + name + ".hevc"));
    std::vector<std::vector<Bytes>> units = access_units(split_nals(file));
    for (const auto &[k, d] : edits)
        if (k < units.size())
            damage_unit(units[k], d);
    std::vector<Bytes> packets;
    for (const auto &au : units)
        packets.push_back(join(au));
    return packets;
}

} // namespace hevcdamage
