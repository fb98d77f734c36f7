/*
 * Loads recorded AAC streams and runs their access units through the decoder, either intact or
 * deliberately damaged. The reader takes the lengths from the text file and uses them to cut the
 * binary file into a configuration and units. Those feed the other two helpers: one decodes a
 * single unit directly and measures what is left unread, the other sends a whole damaged sequence
 * through one decoder.
 */
#include "tests/libnxcodec/aac/peer_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/libnxcodec/aac/decoder_harness.h"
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
    // Zero means no configuration length was found. The upper bound also keeps pos within the
    // data, so the subtraction in the loop below cannot wrap around.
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
    // Leftover bytes count as a mismatch too. By now out has been filled, so its contents mean
    // something only when the result is true.
    return pos == bytes.size();
}

int usac_unit_bits_left(AacTestDecoder &dec, NXFrame *frame, const std::vector<uint8_t> &au)
{
    KRAACDecContext *ac = dec.ac();
    // Bypassing the decode callback means the output frame has to be attached and its buffers
    // fetched here first.
    ac->frame = frame;
    if (kr_aac_fetch_output_frame(dec.ctx) < 0)
        return -1000;
    std::vector<uint8_t> padded(au);
    padded.resize(au.size() + NX_INPUT_BUFFER_PADDING_SIZE);
    KRBitReader gb;
    // The size passed excludes the padding, so the bits left count only the unit's own data.
    kr_br_init8(&gb, padded.data(), static_cast<int>(au.size()));
    int got = 0;
    const int ret = kr_usac_decode_access_unit(dec.ctx, ac, &gb, &got);
    nx_frame_unref(frame);
    return ret < 0 ? -1000 : kr_br_left(&gb);
}

void feed_damaged_units(const std::vector<uint8_t> &config,
                        const std::vector<std::vector<uint8_t>> &units, UnitDamage damage)
{
    // One decoder serves the whole sequence, so whatever state a damaged unit leaves behind is
    // carried into the next.
    AacTestDecoder dec(config);
    ASSERT_EQ(dec.open_ret, 0);
    for (size_t i = 0; i < units.size(); i++) {
        std::vector<uint8_t> au = units[i];
        // With 4 units, a 200-byte unit 3 is cut to 200 * 3 / 4 = 150 bytes, while unit 0 becomes
        // empty and is skipped below. For kFlipBit the multiplier scatters the position: unit 1 of
        // 500 bytes has bit 1 of byte 7919 % 500 = 419 flipped.
        if (damage == UnitDamage::kTruncate)
            au.resize(au.size() * i / units.size());
        else if (damage == UnitDamage::kFlipBit)
            au[(i * 7919) % au.size()] ^= static_cast<uint8_t>(1 << (i % 8));
        else
            au[i % std::min<size_t>(au.size(), 3)] ^= static_cast<uint8_t>(0x80 >> (i % 8));
        if (au.empty())
            continue;
        int got = 0;
        const int ret = dec.decode(au, &got);
        EXPECT_TRUE(ret < 0 || ret == static_cast<int>(au.size())) << i;
        if (ret < 0) {
            EXPECT_EQ(got, 0) << i;
        }
    }
}
