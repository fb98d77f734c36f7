// The audio test tool's frame appending: the interleaved little-endian
// layout of each sample format, and a buffer that grows geometrically (a
// long stream must not copy everything it holds at every frame).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "libnxutil/channel_layout.h"
#include "libnxutil/frame.h"
#include "libnxutil/samplefmt.h"
#include "tests/tools/audio_dump.h"

namespace {

struct FrameFree {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using FramePtr = std::unique_ptr<NXFrame, FrameFree>;

// Two channels of n samples; sample i of channel c holds the 32-bit word
// value(i, c) cut to the format's width.
uint32_t value(int i, int c)
{
    return 0x01020304u * (uint32_t)(i + 1) + 0x10u * (uint32_t)c;
}

FramePtr stereo_frame(NXSampleFormat fmt, int n)
{
    FramePtr f(nx_frame_alloc());
    f->format = fmt;
    f->nb_samples = n;
    f->sample_rate = 48000;
    nx_channel_layout_default(&f->ch_layout, 2);
    EXPECT_EQ(nx_frame_get_buffer(f.get(), 0), 0);
    const int bytes = nx_get_bytes_per_sample(fmt);
    const bool planar = nx_sample_fmt_is_planar(fmt);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 2; c++) {
            const uint32_t v = value(i, c);
            uint8_t *dst = planar ? f->extended_data[c] + (size_t)i * bytes
                                  : f->extended_data[0] + ((size_t)i * 2 + c) * bytes;
            std::memcpy(dst, &v, bytes);
        }
    return f;
}

struct LayoutCase {
    NXSampleFormat fmt;
    int bits_per_raw_sample;
    int out_bytes;
    int shift; // 24-bit audio sits in the top of 32-bit samples
};

TEST(AudioDumpAppend, InterleavesEachFormat)
{
    const LayoutCase cases[] = {
        {NX_SAMPLE_FMT_S16P, 0, 2, 0}, {NX_SAMPLE_FMT_S16, 0, 2, 0},
        {NX_SAMPLE_FMT_S32P, 24, 3, 8}, {NX_SAMPLE_FMT_S32, 32, 4, 0},
        {NX_SAMPLE_FMT_FLTP, 0, 4, 0},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(nx_get_sample_fmt_name(c.fmt));
        AudioDump dump;
        for (int k = 0; k < 2; k++)
            ASSERT_EQ(audio_dump_append(stereo_frame(c.fmt, 5).get(), c.bits_per_raw_sample,
                                        &dump),
                      0);
        ASSERT_EQ(dump.data.size(), 2u * 5 * 2 * c.out_bytes);
        const int in_bytes = nx_get_bytes_per_sample(c.fmt);
        for (int i = 0; i < 10; i++)
            for (int ch = 0; ch < 2; ch++) {
                uint32_t v = value(i % 5, ch);
                if (in_bytes == 2)
                    v &= 0xffff;
                v = (uint32_t)((int32_t)v >> c.shift);
                for (int b = 0; b < c.out_bytes; b++)
                    EXPECT_EQ(dump.data[((size_t)i * 2 + ch) * c.out_bytes + b],
                              (uint8_t)(v >> (8 * b)))
                        << "sample " << i << " channel " << ch << " byte " << b;
            }
    }
}

TEST(AudioDumpAppend, BufferGrowsGeometrically)
{
    const FramePtr f = stereo_frame(NX_SAMPLE_FMT_S16P, 1152);
    AudioDump dump;
    std::set<const uint8_t *> buffers;
    const int frames = 3000; // about 78 s at 44.1 kHz
    for (int k = 0; k < frames; k++) {
        ASSERT_EQ(audio_dump_append(f.get(), 0, &dump), 0);
        buffers.insert(dump.data.data());
    }
    EXPECT_EQ(dump.frames(), 1152 * frames);
    // Doubling from one frame's size reaches 3000 frames in 12 steps.
    EXPECT_LE(buffers.size(), 16u);
}

} // namespace
