/*
 * Checks packets and the containers that hold them: payload buffers, side data, dictionary
 * packing, the linked packet list and the packet FIFO. Tests that need one packet take a new one
 * from the fixture; the others build packets, lists and arrays locally and release them before
 * they end. Two concerns run through the cases: who owns a buffer after a call, seen by comparing
 * pointers before and after, and whether zeroed padding still follows the payload when its size
 * changes. Failure cases also check that the object keeps its earlier state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

#include "tests/libnxcodec/padding.h"

namespace {

// Google Test builds a new fixture object for each test, so no packet state leaks from one test to
// the next. The destructor releases whatever payload and side data the test left in the packet,
// which is why many tests end without clearing it.
struct PacketTest : ::testing::Test {
    NXPacket *pkt = nx_packet_create();
    ~PacketTest() override { nx_packet_destroy(&pkt); }
};

TEST_F(PacketTest, DefaultsAndClear)
{
    // A new packet has no timestamps, and 0 would be a valid one, so both must be NX_NOPTS_VALUE.
    // The time base of 0/1 likewise stands for "not set" without a zero denominator.
    EXPECT_EQ(pkt->pts, NX_NOPTS_VALUE);
    EXPECT_EQ(pkt->dts, NX_NOPTS_VALUE);
    EXPECT_EQ(pkt->pos, -1);
    EXPECT_EQ(pkt->time_base.num, 0);
    EXPECT_EQ(pkt->time_base.den, 1);
    EXPECT_EQ(pkt->data, nullptr);
    ASSERT_EQ(nx_packet_new_payload(pkt, 10), 0);
    pkt->pts = 5;
    ASSERT_NE(nx_packet_side_data_new(pkt, NX_PKT_DATA_PALETTE, 4), nullptr);
    // Clearing must drop the payload and the side data and also put the properties back to their
    // defaults: the pts of 5 set above has to be gone, while the packet itself stays usable.
    EXPECT_EQ(nx_packet_clear(pkt), 0);
    EXPECT_EQ(pkt->buf, nullptr);
    EXPECT_EQ(pkt->data, nullptr);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->side_data_elems, 0);
    EXPECT_EQ(pkt->pts, NX_NOPTS_VALUE);
}

TEST_F(PacketTest, NewPayloadIsPaddedAndBounded)
{
    // An empty payload is still an allocation: data is non-null and points at the padding, so a
    // reader that runs past the end finds zeros even at size 0.
    ASSERT_EQ(nx_packet_new_payload(pkt, 0), 0);
    ASSERT_NE(pkt->data, nullptr);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_GE(pkt->buf->size, static_cast<size_t>(NX_INPUT_BUFFER_PADDING_SIZE));
    EXPECT_TRUE(padding_is_zero(pkt->data));
    nx_packet_clear(pkt);

    ASSERT_EQ(nx_packet_new_payload(pkt, 100), 0);
    EXPECT_EQ(pkt->size, 100);
    EXPECT_TRUE(padding_is_zero(pkt->data + 100));
    nx_packet_clear(pkt);

    // This size is 64 below INT_MAX, so it is refused for its magnitude, not its sign. After both
    // refusals the cleared packet must still have no buffer.
    EXPECT_EQ(nx_packet_new_payload(pkt, 2147483583), NXERROR(EINVAL));
    EXPECT_EQ(nx_packet_new_payload(pkt, -1), NXERROR(EINVAL));
    EXPECT_EQ(pkt->buf, nullptr);
}

TEST_F(PacketTest, ShrinkZeroesNewPadding)
{
    ASSERT_EQ(nx_packet_new_payload(pkt, 100), 0);
    // The old payload bytes are made non-zero so that the padding check at offset 10 passes only
    // if the shrink itself writes zeros there.
    memset(pkt->data, 0xAA, 100);
    nx_packet_shrink(pkt, 10);
    EXPECT_EQ(pkt->size, 10);
    EXPECT_TRUE(padding_is_zero(pkt->data + 10));
    // A shrink to more than the current size is ignored: 50 is above 10, so the size stays 10
    // although the buffer once held 100 bytes.
    nx_packet_shrink(pkt, 50);
    EXPECT_EQ(pkt->size, 10);
}

TEST_F(PacketTest, GrowKeepsPayloadAndPadding)
{
    ASSERT_EQ(nx_packet_new_payload(pkt, 4), 0);
    memcpy(pkt->data, "abcd", 4);
    pkt->data[4] = 0x55; // scribble in the padding; growing by 0 mends it
    ASSERT_EQ(nx_packet_grow(pkt, 0), 0);
    EXPECT_TRUE(padding_is_zero(pkt->data + 4));
    ASSERT_EQ(nx_packet_grow(pkt, 1000), 0);
    EXPECT_EQ(pkt->size, 1004);
    EXPECT_EQ(memcmp(pkt->data, "abcd", 4), 0);
    EXPECT_TRUE(padding_is_zero(pkt->data + 1004));
    // 1004 + INT_MAX does not fit in an int, so the sum must be refused before it is formed. A
    // negative growth gives the same error, and neither attempt may change the size.
    EXPECT_EQ(nx_packet_grow(pkt, INT_MAX), NXERROR(ENOMEM));
    EXPECT_EQ(nx_packet_grow(pkt, -1), NXERROR(ENOMEM));
    EXPECT_EQ(pkt->size, 1004);
}

TEST_F(PacketTest, GrowCopiesCallerOwnedData)
{
    uint8_t mine[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // With data set but buf null, the packet only borrows the array. Growing cannot extend memory
    // it does not own, so it has to allocate a buffer, copy the 8 bytes and put the padding after
    // 8 + 8 = 16.
    pkt->data = mine;
    pkt->size = 8;
    ASSERT_EQ(nx_packet_grow(pkt, 8), 0);
    ASSERT_NE(pkt->buf, nullptr);
    EXPECT_NE(pkt->data, mine);
    EXPECT_EQ(memcmp(pkt->data, mine, 8), 0);
    EXPECT_TRUE(padding_is_zero(pkt->data + 16));
}

TEST_F(PacketTest, GrowOfSharedBufferDoesNotTouchTheOtherReference)
{
    ASSERT_EQ(nx_packet_new_payload(pkt, 4), 0);
    memcpy(pkt->data, "abcd", 4);
    NXPacket *other = nx_packet_clone(pkt);
    ASSERT_NE(other, nullptr);
    // The clone shares the payload buffer, so growing must first give pkt a buffer of its own. If
    // it grew in place, the 'z' written next would show up in the clone as well.
    ASSERT_EQ(nx_packet_grow(pkt, 4), 0);
    pkt->data[0] = 'z';
    EXPECT_EQ(other->data[0], 'a');
    nx_packet_destroy(&other);
}

TEST_F(PacketTest, FromDataTakesOwnership)
{
    // The caller allocates the padding itself, since the size passed on counts the payload alone.
    // After success the packet owns the memory, and the fixture's destructor releases it.
    auto *mem = static_cast<uint8_t *>(nx_mallocz(16 + NX_INPUT_BUFFER_PADDING_SIZE));
    ASSERT_EQ(nx_packet_from_data(pkt, mem, 16), 0);
    EXPECT_EQ(pkt->data, mem);
    EXPECT_EQ(pkt->size, 16);
    NXPacket tmp;
    nx_packet_init_defaults(&tmp);
    // The memory already belongs to pkt here. A refused call must not take hold of it, or it would
    // be released twice.
    EXPECT_EQ(nx_packet_from_data(&tmp, mem, 2147483583), NXERROR(EINVAL));
    EXPECT_EQ(nx_packet_from_data(&tmp, mem, -1), NXERROR(EINVAL));
}

TEST_F(PacketTest, RefSharesOrCopiesPayloadWithProperties)
{
    ASSERT_EQ(nx_packet_new_payload(pkt, 3), 0);
    memcpy(pkt->data, "xyz", 3);
    pkt->pts = 10;
    pkt->dts = 9;
    pkt->duration = 2;
    pkt->flags = NX_PKT_FLAG_KEY;
    pkt->stream_index = 3;
    pkt->time_base = NXRational{1, 90000};
    uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_SKIP_SAMPLES, 10);
    ASSERT_NE(sd, nullptr);
    sd[0] = 7;
    pkt->opaque_ref = nx_buffer_alloc(4);

    NXPacket *ref = nx_packet_clone(pkt);
    ASSERT_NE(ref, nullptr);
    // Each packet has its own reference object, so the test compares the underlying buffer rather
    // than the buf pointers. Equal data pointers show that the payload was not copied.
    EXPECT_EQ(ref->buf->buffer, pkt->buf->buffer);
    EXPECT_EQ(ref->data, pkt->data);
    EXPECT_EQ(ref->pts, 10);
    EXPECT_EQ(ref->dts, 9);
    EXPECT_EQ(ref->duration, 2);
    EXPECT_EQ(ref->flags, NX_PKT_FLAG_KEY);
    EXPECT_EQ(ref->stream_index, 3);
    EXPECT_EQ(ref->time_base.den, 90000);
    EXPECT_EQ(ref->opaque_ref->buffer, pkt->opaque_ref->buffer);
    size_t size = 0;
    uint8_t *rsd = nx_packet_side_data_get(ref, NX_PKT_DATA_SKIP_SAMPLES, &size);
    ASSERT_NE(rsd, nullptr);
    // Unlike the payload, side data is copied for the new packet: the pointer differs, but the
    // size and the first byte match.
    EXPECT_NE(rsd, sd);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(rsd[0], 7);
    // The payload is still shared with pkt, so making it writable must move ref to a private copy,
    // complete with its own zeroed padding.
    EXPECT_EQ(nx_packet_make_writable(ref), 0);
    EXPECT_NE(ref->data, pkt->data);
    EXPECT_EQ(memcmp(ref->data, "xyz", 3), 0);
    EXPECT_TRUE(padding_is_zero(ref->data + 3));
    nx_packet_destroy(&ref);

    // A source without a buffer gets its payload copied.
    uint8_t raw[2] = {1, 2};
    NXPacket src;
    nx_packet_init_defaults(&src);
    src.data = raw;
    src.size = 2;
    NXPacket dst;
    nx_packet_init_defaults(&dst);
    ASSERT_EQ(nx_packet_ref(&dst, &src), 0);
    ASSERT_NE(dst.buf, nullptr);
    EXPECT_NE(dst.data, raw);
    EXPECT_EQ(dst.data[1], 2);
    EXPECT_TRUE(padding_is_zero(dst.data + 2));
    nx_packet_clear(&dst);

    // src still borrows raw, because taking a reference to it left it alone. This call changes the
    // packet in place: it copies the bytes into an owned buffer, which then has to be cleared by
    // hand.
    ASSERT_EQ(nx_packet_make_refcounted(&src), 0);
    EXPECT_NE(src.data, raw);
    EXPECT_EQ(src.data[0], 1);
    nx_packet_clear(&src);
}

TEST_F(PacketTest, MoveResetsSource)
{
    ASSERT_EQ(nx_packet_new_payload(pkt, 5), 0);
    pkt->pts = 1;
    NXPacket dst;
    // dst is not given defaults first, so the move has to overwrite it without releasing anything
    // it seems to hold. The source goes back to defaults and no longer refers to the buffer, which
    // leaves dst as the sole owner.
    nx_packet_move(&dst, pkt);
    EXPECT_EQ(dst.size, 5);
    EXPECT_EQ(dst.pts, 1);
    EXPECT_EQ(pkt->buf, nullptr);
    EXPECT_EQ(pkt->data, nullptr);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->pts, NX_NOPTS_VALUE);
    nx_packet_clear(&dst);
}

TEST_F(PacketTest, RescaleTimestamps)
{
    pkt->pts = 90000;
    pkt->dts = NX_NOPTS_VALUE;
    pkt->duration = 3000;
    // One second in both units: 90000 ticks of 1/90000 become 1000 of 1/1000. The duration is 3000
    // * 1000 / 90000 = 33.3, rounded to 33, and the missing dts must not be scaled as if it were a
    // number.
    nx_packet_rescale_ts(pkt, NXRational{1, 90000}, NXRational{1, 1000});
    EXPECT_EQ(pkt->pts, 1000);
    EXPECT_EQ(pkt->dts, NX_NOPTS_VALUE);
    EXPECT_EQ(pkt->duration, 33);
    // Durations that are zero or negative pass through unchanged. The -5 shows it: scaled, it
    // would come to about -0.06 and round to 0.
    for (int64_t d : {0, -5}) {
        pkt->duration = d;
        nx_packet_rescale_ts(pkt, NXRational{1, 90000}, NXRational{1, 1000});
        EXPECT_EQ(pkt->duration, d);
    }
}

TEST_F(PacketTest, SideDataAttachLimitsAndReplaces)
{
    // One entry of each type fills the packet to its limit, so the next attach of a new type fails
    // on the count.
    for (int t = 0; t < NX_PKT_DATA_NB; t++)
        ASSERT_NE(nx_packet_side_data_new(pkt, static_cast<NXPacketSideDataType>(t), 1), nullptr);
    EXPECT_EQ(pkt->side_data_elems, 41);
    auto *extra = static_cast<uint8_t *>(nx_mallocz(1 + NX_INPUT_BUFFER_PADDING_SIZE));
    // A failed attach leaves the data with the caller, which is why the same pointer can be handed
    // over again below.
    EXPECT_EQ(nx_packet_side_data_attach(pkt, static_cast<NXPacketSideDataType>(41), extra, 1),
              NXERROR(ERANGE));
    // Replacing an existing type keeps the count.
    EXPECT_EQ(nx_packet_side_data_attach(pkt, NX_PKT_DATA_PALETTE, extra, 1), 0);
    EXPECT_EQ(pkt->side_data_elems, 41);
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_PALETTE, nullptr), extra);
}

TEST_F(PacketTest, SideDataGetAndShrink)
{
    size_t size = 99;
    // A lookup that finds nothing also writes 0 to the size, so the 99 stored beforehand must not
    // survive.
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_EXIF, &size), nullptr);
    EXPECT_EQ(size, 0u);
    uint8_t *d = nx_packet_side_data_new(pkt, NX_PKT_DATA_EXIF, 8);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(padding_is_zero(d + 8));
    memset(d, 0xFF, 8);
    // Shrinking cannot enlarge: 9 exceeds the 8 bytes present. The next line tells that apart from
    // a type the packet lacks, which has its own error code.
    EXPECT_EQ(nx_packet_side_data_shrink(pkt, NX_PKT_DATA_EXIF, 9), NXERROR(ENOMEM));
    EXPECT_EQ(nx_packet_side_data_shrink(pkt, NX_PKT_DATA_PALETTE, 1), NXERROR(ENOENT));
    EXPECT_EQ(nx_packet_side_data_shrink(pkt, NX_PKT_DATA_EXIF, 3), 0);
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_EXIF, &size), d);
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(padding_is_zero(d + 3));
    // Adding the padding to a size this close to SIZE_MAX would wrap round to a small allocation,
    // so the request must fail.
    EXPECT_EQ(nx_packet_side_data_new(pkt, NX_PKT_DATA_EXIF, SIZE_MAX - 10), nullptr);
}

TEST(PacketSideData, Names)
{
    EXPECT_STREQ(nx_packet_side_data_name(NX_PKT_DATA_PALETTE), "Palette");
    EXPECT_STREQ(nx_packet_side_data_name(NX_PKT_DATA_S12M_TIMECODE),
                 "SMPTE ST 12-1:2014 timecode");
    EXPECT_STREQ(nx_packet_side_data_name(NX_PKT_DATA_EXIF), "EXIF metadata");
    EXPECT_EQ(nx_packet_side_data_name(static_cast<NXPacketSideDataType>(41)), nullptr);
    EXPECT_EQ(nx_packet_side_data_name(static_cast<NXPacketSideDataType>(-1)), nullptr);
}

TEST(PacketSideData, DictionaryRoundTrip)
{
    NXDictionary *dict = nullptr;
    nx_dict_set(&dict, "a", "1", 0);
    nx_dict_set(&dict, "bc", "23", 0);
    size_t size = 0;
    uint8_t *data = nx_packet_pack_dictionary(dict, &size);
    ASSERT_NE(data, nullptr);
    // Keys and values follow each other in insertion order, each ended by a zero byte: 2 + 2 bytes
    // for the first pair and 3 + 3 for the second, 10 in all.
    const uint8_t expect[] = {'a', 0, '1', 0, 'b', 'c', 0, '2', '3', 0};
    ASSERT_EQ(size, sizeof(expect));
    EXPECT_EQ(memcmp(data, expect, size), 0);

    NXDictionary *back = nullptr;
    ASSERT_EQ(nx_packet_unpack_dictionary(data, size, &back), 0);
    EXPECT_EQ(nx_dict_count(back), 2);
    EXPECT_STREQ(nx_dict_get(back, "bc", nullptr, 0)->value, "23");
    nx_dict_free(&back);
    nx_free(data);
    nx_dict_free(&dict);

    EXPECT_EQ(nx_packet_pack_dictionary(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(PacketSideData, UnpackRejectsMalformedData)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int ret;
    } cases[] = {
        {{'a', 0, '1'}, NXERROR_INVALIDDATA},          // last byte not zero
        {{'a', 0}, NXERROR_INVALIDDATA},               // key without value
        {{0, 'x', 0}, NXERROR_INVALIDDATA},            // empty key
        {{'k', 0, 0}, 0},                              // empty value is fine
        {{'k', 0, '1', 0, 'k', 0, '2', 0}, 0},         // later duplicate wins
    };
    for (const Case &c : cases) {
        NXDictionary *d = nullptr;
        EXPECT_EQ(nx_packet_unpack_dictionary(c.bytes.data(), c.bytes.size(), &d), c.ret);
        nx_dict_free(&d);
    }
    NXDictionary *d = nullptr;
    const uint8_t dup[] = {'k', 0, '1', 0, 'k', 0, '2', 0};
    ASSERT_EQ(nx_packet_unpack_dictionary(dup, sizeof(dup), &d), 0);
    EXPECT_STREQ(nx_dict_get(d, "k", nullptr, 0)->value, "2");
    nx_dict_free(&d);
    // Without input, or without a dictionary to fill, unpacking does nothing and reports success,
    // even when the size given is not 0.
    EXPECT_EQ(nx_packet_unpack_dictionary(nullptr, 3, &d), 0);
    EXPECT_EQ(nx_packet_unpack_dictionary(dup, sizeof(dup), nullptr), 0);
}

TEST_F(PacketTest, ProducerReferenceTime)
{
    ASSERT_EQ(kr_side_data_set_prft(pkt, 123456789), 0);
    size_t size = 0;
    uint8_t *d = nx_packet_side_data_get(pkt, NX_PKT_DATA_PRFT, &size);
    ASSERT_EQ(size, 16u);
    NXProducerReferenceTime prft;
    memcpy(&prft, d, sizeof(prft));
    EXPECT_EQ(prft.wallclock, 123456789);
    EXPECT_EQ(prft.flags, 0);
    // Once cut to 8 bytes, the entry cannot hold the 16-byte structure. Setting the time again
    // uses the existing entry, so it fails instead of allocating a larger one.
    ASSERT_EQ(nx_packet_side_data_shrink(pkt, NX_PKT_DATA_PRFT, 8), 0);
    EXPECT_EQ(kr_side_data_set_prft(pkt, 1), NXERROR(ENOMEM));
}

TEST(SideDataArray, AddReplaceRemoveFree)
{
    NXPacketSideData *sd = nullptr;
    int nb = 0;
    NXPacketSideData *e = nx_side_data_array_new(&sd, &nb, NX_PKT_DATA_ICC_PROFILE, 4);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(padding_is_zero(e->data + 4));
    auto *d2 = static_cast<uint8_t *>(nx_malloc(2));
    // Adding a type already in the array replaces its data and takes ownership of the new block,
    // so the count stays at 1.
    e = nx_side_data_array_add(&sd, &nb, NX_PKT_DATA_ICC_PROFILE, d2, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(nb, 1);
    EXPECT_EQ(e->data, d2);
    EXPECT_EQ(nx_side_data_array_get(sd, nb, NX_PKT_DATA_ICC_PROFILE), e);
    EXPECT_EQ(nx_side_data_array_get(sd, nb, NX_PKT_DATA_EXIF), nullptr);

    // Two entries of one type only arise when appended raw; remove takes
    // the later one.
    ASSERT_NE(nx_side_data_array_new(&sd, &nb, NX_PKT_DATA_EXIF, 1), nullptr);
    sd = static_cast<NXPacketSideData *>(nx_realloc_array(sd, 3, sizeof(*sd)));
    sd[2] = NXPacketSideData{static_cast<uint8_t *>(nx_malloc(1)), 1, NX_PKT_DATA_ICC_PROFILE};
    nb = 3;
    uint8_t *later = sd[2].data;
    // The array holds ICC, EXIF, ICC. Removal takes index 2 only, so the first profile with d2
    // stays at index 0 and the count drops from 3 to 2.
    nx_side_data_array_remove(sd, &nb, NX_PKT_DATA_ICC_PROFILE);
    EXPECT_EQ(nb, 2);
    EXPECT_EQ(sd[0].data, d2);
    EXPECT_NE(sd[1].data, later);
    nx_side_data_array_remove(sd, &nb, NX_PKT_DATA_PALETTE);
    EXPECT_EQ(nb, 2);
    nx_side_data_array_free(&sd, &nb);
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(nb, 0);
}

TEST(PacketList, PutGetOrderPrependAndFree)
{
    KRPacketList list = {};
    NXPacket p;
    nx_packet_init_defaults(&p);
    p.data = nullptr;
    p.size = 0;
    NXPacket out;
    nx_packet_init_defaults(&out);
    out.pts = 777;
    // Reading from an empty list must leave the output packet alone, which the marker pts of 777
    // shows.
    EXPECT_EQ(kr_packet_list_get(&list, &out), NXERROR(EAGAIN));
    EXPECT_EQ(out.pts, 777);

    for (int i = 1; i <= 3; i++) {
        // The byte lives only for one pass of the loop, so the list must have copied it by the
        // time put returns.
        uint8_t raw[1] = {static_cast<uint8_t>(i)};
        p.data = raw;
        p.size = 1;
        p.pts = i;
        // Without a copy function the packet is made refcounted and moved.
        ASSERT_EQ(kr_packet_list_put(&list, &p, nullptr, i == 3 ? KR_PACKET_LIST_FLAG_PREPEND : 0), 0);
        EXPECT_EQ(p.data, nullptr);
        EXPECT_EQ(p.pts, NX_NOPTS_VALUE);
    }
    // With a copy function the caller keeps its packet.
    ASSERT_EQ(nx_packet_new_payload(&p, 2), 0);
    p.pts = 4;
    ASSERT_EQ(kr_packet_list_put(&list, &p, nx_packet_ref, 0), 0);
    EXPECT_NE(p.buf, nullptr);
    nx_packet_clear(&p);

    // Packets 1 and 2 are appended, 3 is put in front of them and 4 goes to the end, which gives
    // 3, 1, 2, 4.
    const int64_t expect[] = {3, 1, 2, 4};
    for (int64_t e : expect) {
        ASSERT_EQ(kr_packet_list_get(&list, &out), 0);
        EXPECT_EQ(out.pts, e);
        nx_packet_clear(&out);
    }
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);

    ASSERT_EQ(nx_packet_new_payload(&p, 2), 0);
    ASSERT_EQ(kr_packet_list_put(&list, &p, nullptr, 0), 0);
    kr_packet_list_free(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

// A list that packets stream through keeps the node last taken out for the
// next put; the list's free releases it.
TEST(PacketList, NodeTakenOutIsReused)
{
    KRPacketList list = {};
    NXPacket p;
    nx_packet_init_defaults(&p);
    NXPacket out;
    nx_packet_init_defaults(&out);
    KRPacketListEntry *first_node = nullptr;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(nx_packet_new_payload(&p, 4), 0);
        p.pts = i;
        ASSERT_EQ(kr_packet_list_put(&list, &p, nullptr, 0), 0);
        if (!first_node)
            first_node = list.head;
        // The same address in each round shows that put took the spare node. Its next link must be
        // null again, or the list would run on into stale data.
        EXPECT_EQ(list.head, first_node) << i;
        EXPECT_EQ(list.head->next, nullptr);
        ASSERT_EQ(kr_packet_list_get(&list, &out), 0);
        EXPECT_EQ(out.pts, i);
        EXPECT_EQ(out.size, 4);
        nx_packet_clear(&out);
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(list.tail, nullptr);
    }
    // Two nodes out at once: one is kept, the other freed.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(nx_packet_new_payload(&p, 1), 0);
        ASSERT_EQ(kr_packet_list_put(&list, &p, nullptr, 0), 0);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(kr_packet_list_get(&list, &out), 0);
        nx_packet_clear(&out);
    }
    // Taking an entry directly uses up the spare, and the caller then owns the node and has to
    // free it.
    KRPacketListEntry *e = kr_packet_list_new_entry(&list);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(list.spare, nullptr);
    nx_free(e);
    ASSERT_EQ(nx_packet_new_payload(&p, 1), 0);
    ASSERT_EQ(kr_packet_list_put(&list, &p, nullptr, 0), 0);
    ASSERT_EQ(kr_packet_list_get(&list, &out), 0);
    nx_packet_clear(&out);
    EXPECT_NE(list.spare, nullptr);
    kr_packet_list_free(&list);
    EXPECT_EQ(list.spare, nullptr);
}

TEST(PacketFifo, MovesAndReferences)
{
    NXContainerFifo *fifo = nx_packet_fifo_alloc(0);
    ASSERT_NE(fifo, nullptr);
    NXPacket *p = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(p, 4), 0);
    p->pts = 42;
    // With the reference flag the writer keeps its packet; without it, the second write moves the
    // packet in and leaves p empty. Both entries must read back with the same pts and size.
    ASSERT_EQ(nx_container_fifo_write(fifo, p, NX_CONTAINER_FIFO_FLAG_REF), 0);
    EXPECT_NE(p->buf, nullptr);
    ASSERT_EQ(nx_container_fifo_write(fifo, p, 0), 0);
    EXPECT_EQ(p->buf, nullptr);
    EXPECT_EQ(nx_container_fifo_can_read(fifo), 2u);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(nx_container_fifo_read(fifo, p, 0), 0);
        EXPECT_EQ(p->pts, 42);
        EXPECT_EQ(p->size, 4);
        nx_packet_clear(p);
    }
    nx_packet_destroy(&p);
    nx_container_fifo_free(&fifo);
}

} // namespace
