// Raw peer streams of tests/data as the encoder wrote them: NAME.es is the
// AudioSpecificConfig followed by the access units back to back, NAME.txt
// gives the configuration's length (-dec_info_init:N) and each access
// unit's size (-ia_mp4_stsz_size:N, in order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AacTestDecoder;
struct NXFrame;

struct AacPeerStream {
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> units;
};

// False when either file is missing or the sizes do not add up to the
// stream's length.
bool read_aac_peer_stream(const std::string &name, AacPeerStream *out);

// Decodes one USAC access unit outside the decode callback (into frame,
// released after) and returns the bits left behind it, -1000 on an error.
int usac_unit_bits_left(AacTestDecoder &dec, NXFrame *frame, const std::vector<uint8_t> &au);

// How feed_damaged_units damages unit i of n.
enum class UnitDamage {
    kTruncate,   // cut to i / n of its size
    kFlipBit,    // one bit flipped somewhere in it
    kFlipHeader, // one bit of its first three bytes flipped (core modes, headers)
};

// Decodes every unit, damaged, with a fresh decoder on the configuration:
// each one gives an error and no frame, or is consumed whole.
void feed_damaged_units(const std::vector<uint8_t> &config,
                        const std::vector<std::vector<uint8_t>> &units, UnitDamage damage);
