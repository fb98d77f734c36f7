// The WAV reader and comparison that audio decoder tests rely on.
#include "tests/support/wav_compare.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/log_capture.h"

TEST(WavCompare, ReadsReferenceAndMatchesItself)
{
    WavAudio ref;
    std::string error;
    ASSERT_TRUE(read_wav(test_data_path("mp3-cbr128-jstereo-44k.ref.wav"), &ref, &error)) << error;
    EXPECT_EQ(ref.sample_rate, 44100);
    EXPECT_EQ(ref.channels, 2);
    EXPECT_EQ(ref.frames(), 89856);
    const WavComparison c = compare_wav(ref, ref, 0);
    EXPECT_TRUE(c.same_format());
    EXPECT_EQ(c.compared, 89856);
    EXPECT_TRUE(c.within(0, 0)) << c.text();
}

// ours[j + offset] is compared with ref[j]; a sample off by 3 shows as a
// peak of 3 and an RMS of 3/sqrt(n) on its own channel only.
TEST(WavCompare, OffsetAndPerChannelDifference)
{
    const int16_t ref_s[] = {10, -10, 20, -20, 30, -30, 40, -40};
    const int16_t ours_s[] = {0, 0, 10, -10, 20, -20, 33, -30, 40, -40};
    const WavAudio ref = wav_from_samples(ref_s, sizeof(ref_s), WavSampleType::S16, 2, 8000);
    const WavAudio ours = wav_from_samples(ours_s, sizeof(ours_s), WavSampleType::S16, 2, 8000);
    WavComparison c = compare_wav(ours, ref, 1);
    EXPECT_EQ(c.compared, 4);
    EXPECT_DOUBLE_EQ(c.channels[0].peak, 3);
    EXPECT_DOUBLE_EQ(c.channels[0].rms, 1.5);
    EXPECT_DOUBLE_EQ(c.channels[1].peak, 0);
    EXPECT_FALSE(c.within(1, 4));
    EXPECT_TRUE(c.within(1.5, 3));
    // Without the offset every frame differs.
    EXPECT_GT(compare_wav(ours, ref, 0).channels[1].peak, 9);
    // A negative offset shifts the reference instead.
    c = compare_wav(ref, ours, -1);
    EXPECT_EQ(c.compared, 4);
    EXPECT_DOUBLE_EQ(c.channels[0].peak, 3);
}

// 24-bit and float samples are measured in 16-bit LSB; the WAV writer and
// reader carry every layout through unchanged.
TEST(WavCompare, WidthsScaleToSixteenBitsAndRoundTrip)
{
    const uint8_t s24[] = {0x00, 0x01, 0x00, 0x00, 0x80, 0xff}; // 256, -32768
    const float f32[] = {0.5f, -1.0f};
    const int32_t s32[] = {1 << 16, -(1 << 30)};
    struct Case {
        WavSampleType type;
        const void *data;
        size_t bytes;
        double first, second;
    } cases[] = {
        {WavSampleType::S24, s24, sizeof(s24), 1.0, -128.0},
        {WavSampleType::F32, f32, sizeof(f32), 16384.0, -32768.0},
        {WavSampleType::S32, s32, sizeof(s32), 1.0, -16384.0},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> file = make_wav(c.data, c.bytes, c.type, 1, 48000);
        WavAudio w;
        std::string error;
        ASSERT_TRUE(parse_wav(file.data(), file.size(), &w, &error)) << error;
        EXPECT_EQ(w.type, c.type);
        EXPECT_EQ(w.sample_rate, 48000);
        ASSERT_EQ(w.frames(), 2);
        EXPECT_DOUBLE_EQ(w.samples[0], c.first);
        EXPECT_DOUBLE_EQ(w.samples[1], c.second);
    }
}

TEST(WavCompare, RefusesWhatItCannotRead)
{
    const uint8_t not_wav[] = "RIFX....WAVE";
    WavAudio w;
    std::string error;
    EXPECT_FALSE(parse_wav(not_wav, 12, &w, &error));
    const uint8_t s8[] = {1, 2};
    std::vector<uint8_t> file = make_wav(s8, 2, WavSampleType::S16, 1, 8000);
    file[34] = 8; // bits per sample of the plain 16-byte fmt chunk
    EXPECT_FALSE(parse_wav(file.data(), file.size(), &w, &error));
    EXPECT_EQ(error, "unsupported sample format");
}
