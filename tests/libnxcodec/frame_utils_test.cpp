/*
 * Checks the frame helpers that build the timecode payload, update matrix-encoding side data and
 * lay out audio planes over a caller's buffer. The timecode tests attach raw 32-bit words to a
 * frame, let kr_alloc_timecode_sei allocate a payload and compare its bits. Payloads returned that
 * way are released with nx_free by the test, while the frame belongs to a FrameHolder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data.h"
#include "libnxutil/timecode.h"

namespace {

// Frees the frame on every way out, including the early return of a failed ASSERT.
struct FrameHolder {
    NXFrame *f = nx_frame_alloc();
    ~FrameHolder() { nx_frame_free(&f); }
};

// The first word is the claimed number of timecodes and the rest are the timecodes. The two are
// not compared, so tests can make them disagree.
void add_timecodes(NXFrame *f, const std::vector<uint32_t> &words)
{
    NXFrameSideData *sd = nx_frame_new_side_data(f, NX_FRAME_DATA_S12M_TIMECODE,
                                                 words.size() * sizeof(uint32_t));
    ASSERT_NE(sd, nullptr);
    memcpy(sd->data, words.data(), sd->size);
}

TEST(TimecodeSei, NoSideDataGivesNoPayload)
{
    FrameHolder h;
    // Starts as a non-null pointer, so the null check proves that the call cleared it.
    void *data = &h;
    size_t size = 0;
    EXPECT_EQ(kr_alloc_timecode_sei(h.f, NXRational{25, 1}, 4, &data, &size), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(kr_alloc_timecode_sei(nullptr, NXRational{25, 1}, 4, &data, &size), 0);
    EXPECT_EQ(data, nullptr);
}

TEST(TimecodeSei, OneTimecodeBitLayout)
{
    FrameHolder h;
    const NXRational rate{25, 1};
    const uint32_t tc = nx_timecode_get_smpte(rate, 0, 1, 2, 3, 4);
    add_timecodes(h.f, {1, tc});
    void *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(kr_alloc_timecode_sei(h.f, rate, 3, &data, &size), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 16u);
    const uint8_t *p = static_cast<uint8_t *>(data);
    EXPECT_EQ(p[0] | p[1] | p[2], 0); // the prefix stays zero
    // 01 | 1 1 00000 1 0 0 | 000000100 | 000011 | 000010 | 00001 | 00000
    const uint8_t expect[] = {0x70, 0x40, 0x20, 0x61, 0x04, 0x00, 0x00, 0x00};
    // The fields are packed from the top bit with no alignment: 01, 1, 1 and the first four zeros
    // of the next field make 0x70. Comparison starts after the 3 prefix bytes asked for above.
    EXPECT_EQ(memcmp(p + 3, expect, sizeof(expect)), 0);
    nx_free(data);
}

TEST(TimecodeSei, CountIsCutToTheWordsPresent)
{
    const NXRational rate{30, 1};
    const uint32_t tc = nx_timecode_get_smpte(rate, 0, 10, 20, 30, 5);
    struct Case {
        std::vector<uint32_t> words;
        unsigned expect_count;
    } cases[] = {
        {{3, tc}, 1},          // claims three, holds one
        {{3}, 0},              // claims three, holds none
        {{3, tc, tc, tc}, 3},  // full
        {{2, tc, tc, tc}, 2},
    };
    for (const Case &c : cases) {
        FrameHolder h;
        add_timecodes(h.f, c.words);
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(kr_alloc_timecode_sei(h.f, rate, 0, &data, &size), 0);
        const uint8_t *p = static_cast<uint8_t *>(data);
        // The count sits in the top two bits of the first byte, so three timecodes give 11 and
        // none gives 00.
        EXPECT_EQ(p[0] >> 6, c.expect_count);
        nx_free(data);
    }

    // Side data shorter than one word is read as no timecode at all.
    FrameHolder h;
    ASSERT_NE(nx_frame_new_side_data(h.f, NX_FRAME_DATA_S12M_TIMECODE, 2), nullptr);
    void *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(kr_alloc_timecode_sei(h.f, rate, 0, &data, &size), 0);
    EXPECT_EQ(static_cast<uint8_t *>(data)[0], 0);
    nx_free(data);
}

TEST(FrameUtils, MatrixEncodingSideData)
{
    FrameHolder h;
    // The second update must overwrite the first entry: one piece of side data remains and it
    // holds 5.
    ASSERT_EQ(kr_side_data_update_matrix_encoding(h.f, 2), 0);
    ASSERT_EQ(kr_side_data_update_matrix_encoding(h.f, 5), 0);
    EXPECT_EQ(h.f->nb_side_data, 1);
    const NXFrameSideData *sd = nx_frame_get_side_data(h.f, NX_FRAME_DATA_MATRIXENCODING);
    ASSERT_NE(sd, nullptr);
    int32_t v;
    memcpy(&v, sd->data, sizeof(v));
    EXPECT_EQ(v, 5);
}

TEST(FrameUtils, FillAudioFrame)
{
    FrameHolder h;
    h.f->nb_samples = 4;
    // Ten channels of four 16-bit samples take 10 * 4 * 2 = 80 bytes.
    std::vector<uint8_t> buf(10 * 4 * 2);
    // Planar with more channels than the frame's own pointers.
    int ret = nx_codec_fill_audio_frame(h.f, 10, NX_SAMPLE_FMT_S16P, buf.data(),
                                        static_cast<int>(buf.size()), 1);
    ASSERT_EQ(ret, 80);
    ASSERT_NE(h.f->extended_data, h.f->data);
    // Each plane is 4 * 2 = 8 bytes, so channel 9 starts at 72 and channel 7 at 56.
    EXPECT_EQ(h.f->extended_data[9], buf.data() + 72);
    EXPECT_EQ(h.f->data[7], buf.data() + 56);
    EXPECT_EQ(h.f->linesize[0], 8);
    // Ten pointers needed an array of their own, which must be freed before the next call replaces
    // the pointer.
    nx_freep(&h.f->extended_data);

    ret = nx_codec_fill_audio_frame(h.f, 2, NX_SAMPLE_FMT_S16, buf.data(), 16, 1);
    EXPECT_EQ(ret, 16);
    EXPECT_EQ(h.f->extended_data, h.f->data);
    EXPECT_EQ(h.f->data[0], buf.data());
    // Two interleaved channels of four samples need 2 * 4 * 2 = 16 bytes, so 15 is one too few.
    EXPECT_EQ(nx_codec_fill_audio_frame(h.f, 2, NX_SAMPLE_FMT_S16, buf.data(), 15, 1),
              NXERROR(EINVAL));
    h.f->extended_data = nullptr;
}

} // namespace
