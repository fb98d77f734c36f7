// Raw peer streams of tests/data as the encoder wrote them: NAME.es is the
// AudioSpecificConfig followed by the access units back to back, NAME.txt
// gives the configuration's length (-dec_info_init:N) and each access
// unit's size (-ia_mp4_stsz_size:N, in order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AacPeerStream {
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> units;
};

// False when either file is missing or the sizes do not add up to the
// stream's length.
bool read_aac_peer_stream(const std::string &name, AacPeerStream *out);
