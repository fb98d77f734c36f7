/*
 * These tests pin down the lifetime of the side record attached to a frame or packet. Asking for a
 * record creates it on demand with its fields at their unset values. Referencing a packet shares
 * its record, and asking for a writable one while it is shared gives the asker a deep copy. A
 * record obtained after an earlier packet was destroyed must show nothing that was stored for that
 * packet.
 */
#include <gtest/gtest.h>

#include "krtools/korvid.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/side_data.h"

namespace {

TEST(FrameSideRecord, ReadOnlyCreatesAnInitialisedRecord)
{
    NXFrame *f = nx_frame_alloc();
    const FrameSideRecord *r = frame_side_record_readonly(f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->dec_frame_num, UINT64_MAX);
    EXPECT_EQ(r->dec_pts, NX_NOPTS_VALUE);
    EXPECT_EQ(r->dts_estimate, 0);
    for (int64_t t : r->stage_times)
        EXPECT_EQ(t, NX_NOPTS_VALUE);
    EXPECT_EQ(frame_side_record_readonly(f), r);  // no copy the second time
    nx_frame_free(&f);
}

TEST(FrameSideRecord, SharedPacketRecordIsCopiedDeeplyOnWrite)
{
    NXPacket *a = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(a, 4), 0);
    FrameSideRecord *ra = packet_side_record_writable(a);
    ASSERT_NE(ra, nullptr);
    ra->dts_estimate = 7;
    // An owned pointer and an owned array are both filled, so a copy of the struct's bytes alone
    // would fail the pointer comparisons further down.
    ra->enc_params = nx_codec_params_create();
    ra->enc_params->width = 320;
    ASSERT_NE(nx_frame_side_data_new(&ra->carried_side_data, &ra->nb_carried_side_data,
                                     NX_FRAME_DATA_DISPLAYMATRIX, 36, 0),
              nullptr);

    // A fan-out shares the record.
    NXPacket *b = nx_packet_create();
    ASSERT_EQ(nx_packet_ref(b, a), 0);
    EXPECT_EQ(packet_side_record_readonly(b), ra);

    // Packet a still holds the record, so b must get its own copy here. ra stays usable because a
    // keeps it alive.
    FrameSideRecord *rb = packet_side_record_writable(b);
    ASSERT_NE(rb, nullptr);
    EXPECT_NE(rb, ra);
    EXPECT_EQ(rb->dts_estimate, 7);
    ASSERT_NE(rb->enc_params, nullptr);
    EXPECT_NE(rb->enc_params, ra->enc_params);
    EXPECT_EQ(rb->enc_params->width, 320);
    ASSERT_EQ(rb->nb_carried_side_data, 1);
    EXPECT_NE(rb->carried_side_data[0], ra->carried_side_data[0]);
    EXPECT_EQ(rb->carried_side_data[0]->type, NX_FRAME_DATA_DISPLAYMATRIX);

    // Writes through b must not reach a, which still reads 7 and 320.
    rb->dts_estimate = 9;
    rb->enc_params->width = 640;
    EXPECT_EQ(packet_side_record_readonly(a)->dts_estimate, 7);
    EXPECT_EQ(packet_side_record_readonly(a)->enc_params->width, 320);
    // Now private to a: no further copy.
    EXPECT_EQ(packet_side_record_writable(a), ra);

    nx_packet_destroy(&a);
    nx_packet_destroy(&b);
}

// Records are recycled once their packet is gone: a later packet's record
// starts fresh, with nothing of the one before.
TEST(FrameSideRecord, RecycledRecordStartsFresh)
{
    // Round 0 sees a record before this test has stored anything; rounds 1 and 2 follow one that
    // was filled and dropped.
    for (int round = 0; round < 3; round++) {
        NXPacket *a = nx_packet_create();
        ASSERT_NE(a, nullptr);
        FrameSideRecord *r = packet_side_record_writable(a);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->dts_estimate, 0) << round;
        EXPECT_EQ(r->dec_frame_num, UINT64_MAX);
        EXPECT_EQ(r->dec_pts, NX_NOPTS_VALUE);
        EXPECT_EQ(r->enc_params, nullptr);
        EXPECT_EQ(r->nb_carried_side_data, 0);
        EXPECT_EQ(r->carried_side_data, nullptr);
        EXPECT_EQ(r->bits_per_raw_sample, 0);
        for (int64_t t : r->stage_times)
            EXPECT_EQ(t, NX_NOPTS_VALUE);
        // Leaves values that the next round would notice: a leftover 5 in dts_estimate, for
        // example, fails its check against 0.
        r->dts_estimate = 5;
        r->dec_frame_num = 3;
        r->bits_per_raw_sample = 10;
        r->stage_times[2] = 1;
        r->enc_params = nx_codec_params_create();
        ASSERT_NE(nx_frame_side_data_new(&r->carried_side_data, &r->nb_carried_side_data,
                                         NX_FRAME_DATA_DISPLAYMATRIX, 36, 0),
                  nullptr);
        nx_packet_destroy(&a);
    }
}

}  // namespace
