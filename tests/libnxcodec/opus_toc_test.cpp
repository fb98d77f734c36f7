// Opus packet lengths from the TOC byte (RFC 6716, section 3.1).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxcodec/opus_toc.h"

namespace {

TEST(OpusToc, PacketSamplesFromConfigurationAndCode)
{
    struct Case {
        std::vector<uint8_t> packet;
        int samples;
    };
    const Case cases[] = {
        {{0 << 3 | 0}, 480},           // SILK 10 ms, one frame
        {{1 << 3 | 1, 0}, 1920},       // SILK 20 ms, two equal frames
        {{3 << 3 | 2, 0}, 5760},       // SILK 60 ms, two frames: 120 ms
        {{13 << 3 | 0}, 960},          // hybrid 20 ms
        {{12 << 3 | 0}, 480},          // hybrid 10 ms
        {{31 << 3 | 0}, 960},          // CELT 20 ms
        {{16 << 3 | 3, 48}, 5760},     // CELT 2.5 ms, 48 frames
        {{31 << 3 | 3, 0x80 | 3}, 2880}, // count byte: VBR and padding bits ignored
        {{3 << 3 | 3, 3}, 0},          // 180 ms: over what a packet may hold
        {{31 << 3 | 3}, 0},            // code 3 without its count byte
        {{31 << 3 | 3, 0}, 0},         // no frame
        {{}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kr_opus_packet_samples(c.packet.data(), static_cast<int>(c.packet.size())),
                  c.samples)
            << int(c.packet.empty() ? -1 : c.packet[0]);
    EXPECT_EQ(kr_opus_packet_samples(nullptr, 4), 0);
}

} // namespace
