#include "tests/libnxcodec/aac/peer_stream.h"

#include <fstream>
#include <iterator>

#include "tests/support/log_capture.h"

bool read_aac_peer_stream(const std::string &name, AacPeerStream *out)
{
    std::ifstream es(test_data_path(name + ".es"), std::ios::binary);
    std::ifstream txt(test_data_path(name + ".txt"));
    if (!es || !txt)
        return false;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(es)), {});
    size_t config = 0;
    std::vector<size_t> sizes;
    for (std::string line; std::getline(txt, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const size_t value = std::stoul(line.substr(colon + 1));
        if (key == "-dec_info_init")
            config = value;
        else if (key == "-ia_mp4_stsz_size")
            sizes.push_back(value);
    }
    size_t pos = config;
    if (!config || config > bytes.size())
        return false;
    out->config.assign(bytes.begin(), bytes.begin() + long(config));
    out->units.clear();
    for (size_t s : sizes) {
        if (s > bytes.size() - pos)
            return false;
        out->units.emplace_back(bytes.begin() + long(pos), bytes.begin() + long(pos + s));
        pos += s;
    }
    return pos == bytes.size();
}
