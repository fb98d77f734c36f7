/*
 * Checks the audio sample format helpers: size arithmetic, name lookup, conversion between packed
 * and planar, allocation, copying and silencing. A packed format keeps all channels interleaved in
 * a single plane, while a planar one has a plane per channel and a line size that covers one
 * channel. Most expected numbers follow from that difference. Refused calls are expected to give
 * -22, and several tests prefill their outputs to show what such a call leaves alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "libnxutil/mem.h"
#include "libnxutil/samplefmt.h"

namespace {

// One row of inputs with the expected results in bytes: size is the return value for the whole
// buffer, line the length of one plane.
struct SizeCase {
    int channels, samples;
    NXSampleFormat fmt;
    int align;
    int size, line;
};

TEST(SampleFmt, BufferSizes)
{
    // With align 1 nothing is padded: 2 channels x 1024 samples x 2 bytes is 4096, and a planar
    // line is half of that. Align 0 still pads: 1000 floats take 4000 bytes, yet the line is 4096.
    // With align 32, six packed bytes become one line of 32, while six planes of one byte become 6
    // x 32 = 192.
    const SizeCase cases[] = {
        {2, 1024, NX_SAMPLE_FMT_S16, 1, 4096, 4096},
        {2, 1024, NX_SAMPLE_FMT_S16P, 1, 4096, 2048},
        {2, 1000, NX_SAMPLE_FMT_FLTP, 0, 8192, 4096},
        {6, 1, NX_SAMPLE_FMT_U8, 32, 32, 32},
        {6, 1, NX_SAMPLE_FMT_U8P, 32, 192, 32},
        {1, 3, NX_SAMPLE_FMT_DBL, 16, 32, 32},
    };
    for (const SizeCase &c : cases) {
        // No row expects -1, so a call that does not write the line size fails the check.
        int line = -1;
        EXPECT_EQ(nx_samples_get_buffer_size(&line, c.channels, c.samples, c.fmt, c.align),
                  c.size) << c.channels << "x" << c.samples << " fmt " << c.fmt;
        EXPECT_EQ(line, c.line);
    }
}

TEST(SampleFmt, BufferSizeRejectsBadInputAndOverflow)
{
    int line = 1234;
    // The rows cover unknown formats, empty or negative counts, totals that do not fit in an int
    // and alignments that are not a positive power of two. For example, INT_MAX / 2 is 1073741823
    // samples, and 2 channels of 2 bytes make that 4294967292 bytes.
    const struct { int ch, n; NXSampleFormat f; int align; } bad[] = {
        {2, 10, NX_SAMPLE_FMT_NONE, 1},
        {2, 10, NX_SAMPLE_FMT_NB, 1},
        {2, 10, (NXSampleFormat)-7, 1},
        {0, 10, NX_SAMPLE_FMT_S16, 1},
        {2, 0, NX_SAMPLE_FMT_S16, 1},
        {-1, 10, NX_SAMPLE_FMT_S16, 1},
        {2, INT_MAX - 30, NX_SAMPLE_FMT_U8, 0},
        {2, INT_MAX / 2, NX_SAMPLE_FMT_S16, 1},
        {INT_MAX, 1, NX_SAMPLE_FMT_U8P, 2},
        {65536, 65536, NX_SAMPLE_FMT_DBLP, 1},
        {2, 10, NX_SAMPLE_FMT_S16, 3},
        {2, 10, NX_SAMPLE_FMT_S16, -16},
    };
    for (const auto &b : bad)
        EXPECT_EQ(nx_samples_get_buffer_size(&line, b.ch, b.n, b.f, b.align), -22)
            << b.ch << "x" << b.n << " fmt " << b.f << " align " << b.align;
    // A refused call must not write the line size, so the starting value has to survive the whole
    // table.
    EXPECT_EQ(line, 1234);
    // The largest packed byte buffer that still fits in an int.
    EXPECT_EQ(nx_samples_get_buffer_size(nullptr, 1, INT_MAX - 1, NX_SAMPLE_FMT_U8, 1),
              INT_MAX - 1);
}

TEST(SampleFmt, NamesAndForms)
{
    EXPECT_EQ(nx_get_sample_fmt("u8"), NX_SAMPLE_FMT_U8);
    EXPECT_EQ(nx_get_sample_fmt("s64p"), NX_SAMPLE_FMT_S64P);
    // Names are matched with regard to case, and an unknown one gives NONE.
    EXPECT_EQ(nx_get_sample_fmt("S16"), NX_SAMPLE_FMT_NONE);
    EXPECT_EQ(nx_get_sample_fmt(""), NX_SAMPLE_FMT_NONE);
    EXPECT_STREQ(nx_get_sample_fmt_name(NX_SAMPLE_FMT_FLTP), "fltp");
    EXPECT_EQ(nx_get_sample_fmt_name(NX_SAMPLE_FMT_NB), nullptr);
    EXPECT_EQ(nx_get_sample_fmt_name(NX_SAMPLE_FMT_NONE), nullptr);

    // The second argument asks for planar; a format that already has the wanted layout comes back
    // unchanged.
    EXPECT_EQ(nx_get_alt_sample_fmt(NX_SAMPLE_FMT_S16, 1), NX_SAMPLE_FMT_S16P);
    EXPECT_EQ(nx_get_alt_sample_fmt(NX_SAMPLE_FMT_S16P, 1), NX_SAMPLE_FMT_S16P);
    EXPECT_EQ(nx_get_packed_sample_fmt(NX_SAMPLE_FMT_S64P), NX_SAMPLE_FMT_S64);
    EXPECT_EQ(nx_get_planar_sample_fmt(NX_SAMPLE_FMT_DBL), NX_SAMPLE_FMT_DBLP);
    EXPECT_EQ(nx_get_planar_sample_fmt((NXSampleFormat)12), NX_SAMPLE_FMT_NONE);
    EXPECT_EQ(nx_get_packed_sample_fmt(NX_SAMPLE_FMT_NONE), NX_SAMPLE_FMT_NONE);

    // Every format round-trips through its name and its other layout.
    for (int i = 0; i < NX_SAMPLE_FMT_NB; i++) {
        const NXSampleFormat f = (NXSampleFormat)i;
        EXPECT_EQ(nx_get_sample_fmt(nx_get_sample_fmt_name(f)), f);
        // Asks for the layout that f does not have, so each format needs a partner of the same
        // sample size in the other layout.
        const NXSampleFormat alt = nx_get_alt_sample_fmt(f, !nx_sample_fmt_is_planar(f));
        EXPECT_NE(alt, f);
        EXPECT_EQ(nx_get_bytes_per_sample(alt), nx_get_bytes_per_sample(f));
        EXPECT_EQ(nx_get_alt_sample_fmt(alt, nx_sample_fmt_is_planar(f)), f);
    }

    EXPECT_EQ(nx_get_bytes_per_sample((NXSampleFormat)12), 0);
    EXPECT_EQ(nx_get_bytes_per_sample(NX_SAMPLE_FMT_NONE), 0);
    EXPECT_EQ(nx_get_bytes_per_sample(NX_SAMPLE_FMT_S64), 8);
    // An unknown format reads as packed here, so this call cannot tell whether a format is valid;
    // a sample size of zero can.
    EXPECT_EQ(nx_sample_fmt_is_planar((NXSampleFormat)99), 0);
}

TEST(SampleFmt, ListingLines)
{
    char buf[64];
    // NONE asks for the heading of the table, a valid format for its row with the depth in bits.
    EXPECT_STREQ(nx_get_sample_fmt_string(buf, sizeof(buf), NX_SAMPLE_FMT_NONE),
                 "name   depth");
    EXPECT_STREQ(nx_get_sample_fmt_string(buf, sizeof(buf), NX_SAMPLE_FMT_S16P),
                 "s16p     16 ");
    strcpy(buf, "untouched");
    EXPECT_STREQ(nx_get_sample_fmt_string(buf, sizeof(buf), (NXSampleFormat)12),
                 "untouched");
    // Room for three characters and the terminator, so the row is cut short but still ends
    // properly.
    char small[4];
    EXPECT_STREQ(nx_get_sample_fmt_string(small, sizeof(small), NX_SAMPLE_FMT_DBL), "dbl");
}

TEST(SampleFmt, AllocFillsSilenceAndLaysOutPlanes)
{
    // Unsigned 8-bit samples have their midpoint at 0x80, while signed and float samples are
    // silent when all their bytes are zero.
    const struct { NXSampleFormat fmt; uint8_t fill; } cases[] = {
        {NX_SAMPLE_FMT_U8, 0x80}, {NX_SAMPLE_FMT_U8P, 0x80},
        {NX_SAMPLE_FMT_FLT, 0x00}, {NX_SAMPLE_FMT_S16P, 0x00},
    };
    for (const auto &c : cases) {
        uint8_t *data[3] = {};
        int line = 0;
        const int size = nx_samples_alloc(data, &line, 3, 37, c.fmt, 0);
        ASSERT_GT(size, 0);
        const bool planar = nx_sample_fmt_is_planar(c.fmt);
        // The sample range of every plane is silent (the alignment padding
        // past it is not written).
        const int used = 37 * nx_get_bytes_per_sample(c.fmt) * (planar ? 1 : 3);
        for (int p = 0; p < (planar ? 3 : 1); p++)
            for (int i = 0; i < used; i++)
                ASSERT_EQ(data[p][i], c.fill) << "fmt " << c.fmt << " plane " << p << " byte " << i;
        if (planar) {
            EXPECT_EQ(data[1], data[0] + line);
            EXPECT_EQ(data[2], data[1] + line);
            EXPECT_EQ(size, 3 * line);
        } else {
            EXPECT_EQ(data[1], nullptr);
            EXPECT_EQ(size, line);
        }
        // The planes lie one line apart in a single allocation that starts at data[0], so this
        // frees them all.
        nx_free(data[0]);
    }
}

TEST(SampleFmt, FillArraysWithoutBufferAndOnError)
{
    uint8_t sentinel = 0;
    uint8_t *data[2] = {&sentinel, &sentinel};
    int line = -1;
    // Without a buffer the call still works out the sizes, 16 samples x 2 bytes = 32 per plane and
    // 64 for both, and sets the plane pointers to null.
    EXPECT_EQ(nx_samples_fill_arrays(data, &line, nullptr, 2, 16, NX_SAMPLE_FMT_S16P, 1), 64);
    EXPECT_EQ(line, 32);
    EXPECT_EQ(data[0], nullptr);
    EXPECT_EQ(data[1], nullptr);

    data[0] = data[1] = &sentinel;
    EXPECT_EQ(nx_samples_fill_arrays(data, &line, &sentinel, 2, 16, NX_SAMPLE_FMT_NONE, 1), -22);
    EXPECT_EQ(data[0], &sentinel);
}

TEST(SampleFmt, AllocArrayAndSamples)
{
    uint8_t **data = nullptr;
    int line = 0;
    ASSERT_EQ(nx_samples_alloc_array_and_samples(&data, &line, 2, 10, NX_SAMPLE_FMT_S32P, 1), 80);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(line, 40);
    EXPECT_EQ(data[1], data[0] + 40);
    // The samples and the pointer array are separate allocations. The samples go first, because
    // data[0] is read from the array.
    nx_free(data[0]);
    nx_freep(&data);

    data = (uint8_t **)&line; // must be cleared, not freed, on failure
    EXPECT_EQ(nx_samples_alloc_array_and_samples(&data, &line, 2, 10, NX_SAMPLE_FMT_NB, 1), -22);
    data = nullptr;
    EXPECT_EQ(nx_samples_alloc_array_and_samples(&data, &line, 2, 10, NX_SAMPLE_FMT_S16, 5), -22);
    EXPECT_EQ(data, nullptr);
}

TEST(SampleFmt, CopyPlanarAndPacked)
{
    uint8_t a0[32], a1[32], b0[32] = {}, b1[32] = {};
    for (int i = 0; i < 32; i++) {
        a0[i] = (uint8_t)i;
        a1[i] = (uint8_t)(100 + i);
    }
    uint8_t *src[2] = {a0, a1}, *dst[2] = {b0, b1};
    // s16p: offsets and count in samples, 2 bytes each, every plane.
    EXPECT_EQ(nx_samples_copy(dst, src, 1, 2, 3, 2, NX_SAMPLE_FMT_S16P), 0);
    // Offsets 1 and 2 become bytes 2 and 4, and 3 samples become 6 bytes, so bytes 2 to 7 are
    // written and byte 8 is the first one past the copy.
    EXPECT_EQ(memcmp(b0 + 2, a0 + 4, 6), 0);
    EXPECT_EQ(memcmp(b1 + 2, a1 + 4, 6), 0);
    EXPECT_EQ(b0[0], 0);
    EXPECT_EQ(b0[8], 0);

    // Packed s16 stereo: one plane, 4 bytes per sample position.
    memset(b0, 0, sizeof(b0));
    memset(b1, 0, sizeof(b1));
    EXPECT_EQ(nx_samples_copy(dst, src, 0, 1, 2, 2, NX_SAMPLE_FMT_S16), 0);
    EXPECT_EQ(memcmp(b0, a0 + 4, 8), 0);
    EXPECT_EQ(b0[8], 0);
    EXPECT_EQ(b1[0], 0);
}

TEST(SampleFmt, CopyOverlappingIsAMove)
{
    uint8_t buf[16];
    for (int i = 0; i < 16; i++)
        buf[i] = (uint8_t)i;
    uint8_t *p[1] = {buf};
    // Bytes 0 to 9 move to 2 to 11. A plain forward byte copy would overwrite bytes 2 and up
    // before reading them and repeat 0, 1 through the buffer.
    EXPECT_EQ(nx_samples_copy(p, p, 2, 0, 10, 1, NX_SAMPLE_FMT_U8), 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(buf[2 + i], i);
}

TEST(SampleFmt, CopyAndSilenceRejectBadInput)
{
    uint8_t buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t *p[1] = {buf};
    EXPECT_EQ(nx_samples_copy(p, p, 0, 0, 1, 1, NX_SAMPLE_FMT_NONE), -22);
    EXPECT_EQ(nx_samples_copy(p, p, 0, 0, -1, 1, NX_SAMPLE_FMT_U8), -22);
    EXPECT_EQ(nx_samples_copy(p, p, -1, 0, 1, 1, NX_SAMPLE_FMT_U8), -22);
    EXPECT_EQ(nx_samples_set_silence(p, 0, 4, 1, (NXSampleFormat)12), -22);
    EXPECT_EQ(nx_samples_set_silence(p, 0, -4, 1, NX_SAMPLE_FMT_U8), -22);
    // A planar format with zero channels has no plane to fill, so this succeeds without writing.
    EXPECT_EQ(nx_samples_set_silence(p, 0, 4, 0, NX_SAMPLE_FMT_U8P), 0);
    for (uint8_t b : buf)
        EXPECT_EQ(b, 1);
    EXPECT_EQ(nx_samples_set_silence(p, 2, 3, 1, NX_SAMPLE_FMT_U8), 0);
    const uint8_t want[8] = {1, 1, 0x80, 0x80, 0x80, 1, 1, 1};
    EXPECT_EQ(memcmp(buf, want, 8), 0);
}

} // namespace
