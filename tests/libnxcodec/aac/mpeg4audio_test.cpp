// AudioSpecificConfig reader.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/support/log_capture.h"

namespace {

int read_config(KRMPEG4AudioConfig *c, const std::vector<uint8_t> &bytes, int sync_ext = 0)
{
    // The parser reads from a padded copy but is told the unpadded size, so the padding does not
    // count as configuration. The result is a bit offset on success and a negative error
    // otherwise.
    const std::vector<uint8_t> p = padded(bytes);
    return kr_mpeg4audio_get_config(c, p.data(), static_cast<int>(bytes.size()), sync_ext,
                                    nullptr);
}

TEST(Mpeg4Audio, AacLcStereo)
{
    KRMPEG4AudioConfig c;
    // 0x12 0x10 splits into 00010 0100 0010 000: type 2, index 4, config 2. The result 13 is 5 + 4
    // + 4, the bit where the type-specific part begins.
    EXPECT_EQ(read_config(&c, {0x12, 0x10}), 13);
    EXPECT_EQ(c.object_type, 2);
    EXPECT_EQ(c.sampling_index, 4);
    EXPECT_EQ(c.sample_rate, 44100);
    EXPECT_EQ(c.chan_config, 2);
    EXPECT_EQ(c.channels, 2);
    // -1 stands for "not signalled", as distinct from 0, which is a definite no.
    EXPECT_EQ(c.sbr, -1);
    EXPECT_EQ(c.ps, 0);
    EXPECT_EQ(c.ext_object_type, 0);
    EXPECT_EQ(c.ext_sample_rate, 0);
}

TEST(Mpeg4Audio, ChannelCountsAndImplicitPs)
{
    // Indexed by channel configuration: 7 means 8 channels, 13 means 24, and 0 and 8 to 10 give no
    // count. Configuration 15 is an error and is tested in InvalidInput.
    const int want_channels[15] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8};
    for (int cfg = 0; cfg < 15; cfg++) {
        BitBuilder b;
        b.put(5, 2);
        b.put(4, 3);
        b.put(4, cfg);
        b.put(3, 0);
        KRMPEG4AudioConfig c;
        ASSERT_EQ(read_config(&c, b.bytes), 13) << cfg;
        EXPECT_EQ(c.channels, want_channels[cfg]) << cfg;
        // PS may still be signalled implicitly only for mono (or unknown) LC.
        EXPECT_EQ(c.ps, want_channels[cfg] <= 1 ? -1 : 0) << cfg;
    }
    // Mono AAC main: no implicit PS.
    KRMPEG4AudioConfig c;
    // 00001 0100 0001 000: type 1, index 4, config 1. Only the object type differs in kind from
    // the mono LC case above, which leaves PS at -1.
    ASSERT_EQ(read_config(&c, {0x0A, 0x08}), 13);
    EXPECT_EQ(c.object_type, 1);
    EXPECT_EQ(c.channels, 1);
    EXPECT_EQ(c.ps, 0);
}

TEST(Mpeg4Audio, ExplicitSbr)
{
    // Type 5, index 7 (22050 Hz), config 1, extension index 3, core type 2.
    BitBuilder b;
    b.put(5, 5);
    b.put(4, 7);
    b.put(4, 1);
    b.put(4, 3);
    b.put(5, 2);
    b.put(3, 0);
    KRMPEG4AudioConfig c;
    // 5 + 4 + 4 + 4 + 5 = 22: the extension index and the core type are consumed too. The core
    // type ends up in object_type, while the leading 5 moves to ext_object_type.
    EXPECT_EQ(read_config(&c, b.bytes), 22);
    EXPECT_EQ(c.object_type, 2);
    EXPECT_EQ(c.sample_rate, 22050);
    EXPECT_EQ(c.sbr, 1);
    EXPECT_EQ(c.ext_object_type, 5);
    EXPECT_EQ(c.ext_sampling_index, 3);
    EXPECT_EQ(c.ext_sample_rate, 48000);
    EXPECT_EQ(c.ps, -1) << "mono LC keeps implicit PS open";
}

TEST(Mpeg4Audio, ExplicitPsAndBsacChannelConfig)
{
    BitBuilder b;
    // Type 29 has the same layout as type 5 but signals PS as well as SBR, so ps becomes 1 instead
    // of staying open at -1.
    b.put(5, 29);
    b.put(4, 6);
    b.put(4, 1);
    b.put(4, 3);
    b.put(5, 2);
    b.put(3, 0);
    KRMPEG4AudioConfig c;
    EXPECT_EQ(read_config(&c, b.bytes), 22);
    EXPECT_EQ(c.ps, 1);
    EXPECT_EQ(c.sbr, 1);
    EXPECT_EQ(c.object_type, 2);

    BitBuilder bsac;
    bsac.put(5, 5);
    bsac.put(4, 3);
    bsac.put(4, 2);
    bsac.put(4, 3);
    bsac.put(5, 22);
    // Core type 22 carries a further 4-bit channel configuration for the extension, which moves
    // the result from 22 to 26.
    bsac.put(4, 9);
    bsac.put(8, 0);
    EXPECT_EQ(read_config(&c, bsac.bytes), 26);
    EXPECT_EQ(c.object_type, 22);
    EXPECT_EQ(c.ext_chan_config, 9);
}

TEST(Mpeg4Audio, PsTypeWithLayer3PatternIsNotHierarchical)
{
    // Type 29 followed by bits whose low two of three are set and the low
    // six of nine are clear: read as is (mp3on4), no SBR/PS extension.
    BitBuilder b;
    b.put(5, 29);
    b.put(4, 3);
    b.put(4, 1);
    b.put(9, 0x040); // 001 000000
    b.put(2, 0);
    KRMPEG4AudioConfig c;
    // Had the extension been taken, its index and core type would have added 9 bits and given 22.
    EXPECT_EQ(read_config(&c, b.bytes), 13);
    EXPECT_EQ(c.object_type, 29);
    EXPECT_EQ(c.sbr, -1);
    EXPECT_EQ(c.ext_object_type, 0);
    EXPECT_EQ(c.ps, 0);
}

TEST(Mpeg4Audio, EscapedObjectTypeAndExplicitRate)
{
    // Type 31 + 6 bits (4) = 36 (ALS).
    BitBuilder b;
    b.put(5, 31);
    b.put(6, 4);
    // Index 15 is the escape for a rate written out in the next 24 bits.
    b.put(4, 15);
    b.put(24, 50000);
    b.put(4, 0);
    b.put(5, 0);                // skipped
    b.put(24, 0x123456);        // not the signature: skipped
    // 5 + 6 + 4 + 24 + 4 + 5 + 24 = 72: the returned offset has to point at the signature itself,
    // past both skipped fields.
    const int specific = b.bits;
    b.put(32, 0x414C5300);      // "ALS\0"
    b.put(32, 50000);           // sample rate
    b.put(32, 1000);            // samples
    b.put(16, 5);               // channels - 1
    b.put(32, 0);
    KRMPEG4AudioConfig c;
    EXPECT_EQ(read_config(&c, b.bytes), specific);
    EXPECT_EQ(c.object_type, 36);
    EXPECT_EQ(c.sampling_index, 15);
    EXPECT_EQ(c.sample_rate, 50000);
    // The count comes from the ALS header, 5 + 1, since the channel configuration is 0.
    EXPECT_EQ(c.channels, 6);
    EXPECT_EQ(c.chan_config, 0);
}

TEST(Mpeg4Audio, AlsErrors)
{
    auto als = [](uint32_t signature, uint32_t rate, int tail_bits) {
        BitBuilder b;
        b.put(5, 31);
        b.put(6, 4);
        b.put(4, 3);
        b.put(4, 0);
        b.put(5, 0);
        // 24 bits precede the signature here: 5 + 6 + 4 + 4 + 5.
        b.put(32, signature);
        b.put(32, rate);
        b.put(32, 0);
        b.put(16, 1);
        b.put(tail_bits, 0);
        return b.bytes;
    };
    KRMPEG4AudioConfig c;
    // The signature may follow the skipped bits directly.
    EXPECT_EQ(read_config(&c, als(0x414C5300, 48000, 8)), 24);
    EXPECT_EQ(c.sample_rate, 48000);
    EXPECT_EQ(c.channels, 2);
    // Only the last byte of the signature differs, so all 32 bits have to match.
    std::vector<uint8_t> bad_sig = als(0x414C5301, 48000, 8);
    EXPECT_EQ(read_config(&c, bad_sig), NXERROR_INVALIDDATA);
    {
        LogCapture log;
        // The 32-bit rate lands in a signed int, where 0x80000000 turns negative, as the message
        // shows.
        EXPECT_EQ(read_config(&c, als(0x414C5300, 0x80000000u, 8)), NXERROR_INVALIDDATA);
        EXPECT_EQ(log.text(), "Invalid sample rate -2147483648\n");
    }
    // Fewer than 112 bits after the signature position.
    std::vector<uint8_t> short_cfg = als(0x414C5300, 48000, 8);
    // The full configuration has 24 + 112 + 8 = 144 bits, or 18 bytes. Cut to 14 bytes, it leaves
    // 112 - 24 = 88 bits from the signature on.
    short_cfg.resize(short_cfg.size() - 4);
    EXPECT_EQ(read_config(&c, short_cfg), NXERROR_INVALIDDATA);
}

TEST(Mpeg4Audio, SyncExtensionSignalsSbrAndPs)
{
    auto config = [](int ext_sr_index, bool ps) {
        BitBuilder b;
        b.put(5, 2);
        b.put(4, 6); // 24000
        b.put(4, 1);
        b.put(3, 0);
        // 0x2b7 is the sync word of the backward-compatible SBR extension, followed by type 5, the
        // SBR flag and the extension rate index; 0x548 then introduces the PS flag.
        b.put(11, 0x2b7);
        b.put(5, 5);
        b.put(1, 1);
        b.put(4, ext_sr_index);
        if (ps) {
            b.put(11, 0x548);
            b.put(1, 1);
        }
        b.align();
        return b.bytes;
    };
    KRMPEG4AudioConfig c;
    // The extension lies behind the core configuration, so finding it leaves the returned offset
    // at 13.
    ASSERT_EQ(read_config(&c, config(3, true), 1), 13);
    EXPECT_EQ(c.ext_object_type, 5);
    EXPECT_EQ(c.sbr, 1);
    EXPECT_EQ(c.ext_sample_rate, 48000);
    EXPECT_EQ(c.ps, 1);

    // Index 6 is 24000 Hz, the same as the core rate, so the set SBR flag is not taken as proof of
    // SBR.
    ASSERT_EQ(read_config(&c, config(6, false), 1), 13);
    EXPECT_EQ(c.sbr, -1) << "extension rate equal to the core rate";
    EXPECT_EQ(c.ps, -1);

    // Without the flag the extension is not looked at.
    ASSERT_EQ(read_config(&c, config(3, true), 0), 13);
    EXPECT_EQ(c.sbr, -1);
    EXPECT_EQ(c.ext_object_type, 0);

    // SBR signalled absent forces PS absent.
    BitBuilder b;
    b.put(5, 2);
    b.put(4, 6);
    b.put(4, 1);
    b.put(3, 0);
    b.put(11, 0x2b7);
    b.put(5, 5);
    // With the flag at 0 no extension rate index follows, and the PS flag set below must not
    // count.
    b.put(1, 0);
    b.put(11, 0x548);
    b.put(1, 1);
    b.align();
    ASSERT_EQ(read_config(&c, b.bytes, 1), 13);
    EXPECT_EQ(c.sbr, 0);
    EXPECT_EQ(c.ps, 0);
}

TEST(Mpeg4Audio, InvalidInput)
{
    KRMPEG4AudioConfig c;
    {
        LogCapture log;
        // 00010 0100 1111 000: an otherwise valid LC header with channel configuration 15.
        EXPECT_EQ(read_config(&c, {0x12, 0x78}), NXERROR_INVALIDDATA);
        EXPECT_EQ(log.text(), "Invalid chan_config 15\n");
    }
    const std::vector<uint8_t> p = padded({0x12, 0x10});
    EXPECT_EQ(kr_mpeg4audio_get_config(&c, p.data(), 0, 0, nullptr), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_mpeg4audio_get_config(&c, p.data(), -1, 0, nullptr), NXERROR_INVALIDDATA);
    // 268435456 bytes are 2^31 bits, one more than a 32-bit int can hold.
    EXPECT_EQ(kr_mpeg4audio_get_config(&c, p.data(), 268435456, 0, nullptr),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_mpeg4audio_get_config(&c, nullptr, 2, 0, nullptr), NXERROR_INVALIDDATA);
}

} // namespace
