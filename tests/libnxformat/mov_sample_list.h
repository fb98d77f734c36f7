// Test helper: the per-sample reference lists kept beside the MP4 test
// files (tests/data/<name>.samples, made by scripts/mp4_sample_list.py):
// "track dts pts duration size key crc32" a line.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct RefSample {
    int64_t dts, pts, duration;
    int size, key;
    uint32_t crc;
};

inline std::map<int, std::vector<RefSample>> read_reference(const std::string &path)
{
    std::map<int, std::vector<RefSample>> ref;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        int track;
        RefSample r;
        std::string crc;
        in >> track >> r.dts >> r.pts >> r.duration >> r.size >> r.key >> crc;
        r.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
        ref[track].push_back(r);
    }
    return ref;
}
