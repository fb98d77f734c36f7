// Shared helpers of the bitstream-filter and parser tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"

// A packet holding a copy of the bytes.
inline NXPacket *make_packet(const std::vector<uint8_t> &bytes)
{
    NXPacket *pkt = nx_packet_create();
    if (!pkt || nx_packet_new_payload(pkt, static_cast<int>(bytes.size())) < 0) {
        nx_packet_destroy(&pkt);
        return nullptr;
    }
    if (!bytes.empty())
        memcpy(pkt->data, bytes.data(), bytes.size());
    return pkt;
}

inline std::vector<uint8_t> packet_bytes(const NXPacket *pkt)
{
    return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size);
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A buffer with the input padding after its bytes.
inline std::vector<uint8_t> padded(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> v(bytes);
    v.resize(bytes.size() + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    return v;
}

// Writes bits most significant first; for building headers by hand.
struct BitBuilder {
    std::vector<uint8_t> bytes;
    int bits = 0;
    void put(int n, uint64_t v)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
            bits++;
        }
    }
    void align()
    {
        while (bits % 8)
            put(1, 0);
    }
};
