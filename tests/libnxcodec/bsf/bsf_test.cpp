// Bitstream-filter framework: registry, send/receive protocol, chains and
// the chain-string parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/bsf.h"
#include "libnxcodec/codec_desc.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/support/log_capture.h"

namespace {

TEST(BsfRegistry, IteratesInListOrderAndFindsByExactName)
{
    // The cursor has to start as null; nx_bsf_iterate advances it until it returns null.
    void *it = nullptr;
    std::vector<std::string> names;
    while (const NXBitStreamFilter *f = nx_bsf_iterate(&it))
        names.push_back(f->name);
    EXPECT_EQ(names, (std::vector<std::string>{"aac_adtstoasc", "vp9_superframe"}));

    const NXBitStreamFilter *f = nx_bsf_find_by_name("vp9_superframe");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "vp9_superframe");
    // The list filter exists inside the library but isn't in the registry, so it can't be asked
    // for by name.
    EXPECT_EQ(nx_bsf_find_by_name("bsf_list"), nullptr);
    EXPECT_EQ(nx_bsf_find_by_name("VP9_superframe"), nullptr);
    EXPECT_EQ(nx_bsf_find_by_name(nullptr), nullptr);
}

TEST(BsfRegistry, ClassDescribesInstances)
{
    const NXClass *c = nx_bsf_get_class();
    EXPECT_STREQ(c->class_name, "NXBSFContext");
    EXPECT_EQ(c->category, NX_CLASS_CATEGORY_BITSTREAM_FILTER);

    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_alloc(nx_bsf_find_by_name("aac_adtstoasc"), &bsf), 0);
    EXPECT_EQ(bsf->class_record, c);
    EXPECT_STREQ(c->item_name(bsf), "aac_adtstoasc");
    ASSERT_NE(bsf->par_in, nullptr);
    ASSERT_NE(bsf->par_out, nullptr);
    ASSERT_NE(bsf->buffer_pkt, nullptr);
    nx_bsf_free(&bsf);
    EXPECT_EQ(bsf, nullptr);
    // Freeing resets the caller's pointer, so a second call finds null and does nothing. A null
    // address is accepted as well.
    nx_bsf_free(&bsf);
    nx_bsf_free(nullptr);
}

TEST(BsfInit, RejectsUnsupportedCodecListingTheSupportedOnes)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_alloc(nx_bsf_find_by_name("aac_adtstoasc"), &bsf), 0);
    bsf->par_in->codec_id = NX_CODEC_ID_MP3;
    LogCapture log;
    EXPECT_EQ(nx_bsf_init(bsf), NXERROR(EINVAL));
    // The whole text is compared, including the space before the line break, so a change to the
    // message shows up here.
    EXPECT_EQ(log.text(), "Codec 'mp3' (" + std::to_string(NX_CODEC_ID_MP3) +
                              ") is not supported by the bitstream filter 'aac_adtstoasc'. "
                              "Supported codecs are: aac (86018) \n");
    // The expected message spells out 86018, so this ties the number to the enum.
    EXPECT_EQ(static_cast<int>(NX_CODEC_ID_AAC), 86018);
    nx_bsf_free(&bsf);
}

TEST(BsfInit, CopiesInputParametersAndTimeBase)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_get_null_filter(&bsf), 0);
    bsf->par_in->codec_id = NX_CODEC_ID_H264;
    bsf->par_in->width = 320;
    // Input parameters and time base are set between allocation and nx_bsf_init, because init is
    // what copies them to the output side.
    bsf->time_base_in = NXRational{1, 90000};
    ASSERT_EQ(nx_bsf_init(bsf), 0);
    EXPECT_EQ(bsf->par_out->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(bsf->par_out->width, 320);
    EXPECT_EQ(bsf->time_base_out.num, 1);
    EXPECT_EQ(bsf->time_base_out.den, 90000);
    nx_bsf_free(&bsf);
}

TEST(BsfSendReceive, NullFilterPassesPacketsThenReportsEndOfFile)
{
    NXBSFContext *bsf = nullptr;
    // A null chain string gives the null filter. It is a list with no stages: its filter name is
    // "bsf_list", while its item name says "null".
    ASSERT_EQ(nx_bsf_parse_chain(nullptr, &bsf), 0);
    EXPECT_STREQ(bsf->filter->name, "bsf_list");
    EXPECT_STREQ(bsf->filter->priv_class->item_name(bsf->priv_data), "null");
    ASSERT_EQ(nx_bsf_init(bsf), 0);

    NXPacket *out = nx_packet_create();
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR(EAGAIN));

    NXPacket *in = make_packet({1, 2, 3});
    in->pts = 42;
    ASSERT_EQ(nx_bsf_send_packet(bsf, in), 0);
    // Sending moves the data out of the caller's packet; the emptied packet object still has to be
    // destroyed by the test.
    EXPECT_EQ(in->data, nullptr) << "the caller's packet is left empty";

    // A second send without receiving must wait.
    NXPacket *in2 = make_packet({4});
    // The filter holds one pending packet. A refused send leaves in2 with its data, which is why
    // the same packet can be sent again after the flush.
    EXPECT_EQ(nx_bsf_send_packet(bsf, in2), NXERROR(EAGAIN));

    ASSERT_EQ(nx_bsf_receive_packet(bsf, out), 0);
    EXPECT_EQ(packet_bytes(out), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(out->pts, 42);
    // The output is emptied before it is handed to the next receive.
    nx_packet_clear(out);
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR(EAGAIN));

    ASSERT_EQ(nx_bsf_send_packet(bsf, nullptr), 0);
    ASSERT_EQ(nx_bsf_send_packet(bsf, nullptr), 0) << "end of stream may be sent twice";
    // With nothing pending, end of stream is reported at once where an open stream gives EAGAIN.
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR_EOF);
    {
        LogCapture log;
        EXPECT_EQ(nx_bsf_send_packet(bsf, in2), NXERROR(EINVAL));
        EXPECT_EQ(log.text(), "A non-NULL packet sent after an EOF.\n");
    }

    // Flush returns to the state after initialisation.
    nx_bsf_flush(bsf);
    // Succeeds only because the flush dropped the end-of-stream state that had refused this same
    // packet just before.
    ASSERT_EQ(nx_bsf_send_packet(bsf, in2), 0);
    ASSERT_EQ(nx_bsf_receive_packet(bsf, out), 0);
    EXPECT_EQ(packet_bytes(out), std::vector<uint8_t>{4});

    nx_packet_destroy(&in);
    nx_packet_destroy(&in2);
    nx_packet_destroy(&out);
    nx_bsf_free(&bsf);
}

TEST(BsfSendReceive, EmptyPacketMarksEndOfStream)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_get_null_filter(&bsf), 0);
    ASSERT_EQ(nx_bsf_init(bsf), 0);
    NXPacket *empty = nx_packet_create();
    NXPacket *out = nx_packet_create();
    // A packet without data or side data has the same meaning as a null pointer.
    ASSERT_EQ(nx_bsf_send_packet(bsf, empty), 0);
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR_EOF);
    nx_packet_destroy(&empty);
    nx_packet_destroy(&out);
    nx_bsf_free(&bsf);
}

TEST(BsfSendReceive, PendingPacketIsNotLostWhenEndOfStreamFollows)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_get_null_filter(&bsf), 0);
    ASSERT_EQ(nx_bsf_init(bsf), 0);
    NXPacket *in = make_packet({9, 8});
    NXPacket *out = nx_packet_create();
    ASSERT_EQ(nx_bsf_send_packet(bsf, in), 0);
    // End of stream is accepted while a packet is pending, where a second data packet would get
    // EAGAIN. The pending packet comes out first and EOF after it.
    ASSERT_EQ(nx_bsf_send_packet(bsf, nullptr), 0);
    ASSERT_EQ(nx_bsf_receive_packet(bsf, out), 0);
    EXPECT_EQ(packet_bytes(out), (std::vector<uint8_t>{9, 8}));
    nx_packet_clear(out);
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR_EOF);
    nx_packet_destroy(&in);
    nx_packet_destroy(&out);
    nx_bsf_free(&bsf);
}

TEST(BsfSendReceive, GetPacketHandsOverThePendingObject)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_get_null_filter(&bsf), 0);
    NXPacket *taken = nullptr;
    // Works without nx_bsf_init, as the call deals only with the context's pending packet. With
    // nothing pending, taken stays null.
    EXPECT_EQ(kr_bsf_get_packet(bsf, &taken), NXERROR(EAGAIN));
    NXPacket *in = make_packet({5});
    ASSERT_EQ(nx_bsf_send_packet(bsf, in), 0);
    // Remembered so that the test can tell a handover of the packet object from a copy of its
    // content.
    NXPacket *pending = bsf->buffer_pkt;
    ASSERT_EQ(kr_bsf_get_packet(bsf, &taken), 0);
    EXPECT_EQ(taken, pending);
    // The context gets a new empty packet in place of the one given away. The test now owns taken
    // and destroys it.
    EXPECT_NE(bsf->buffer_pkt, pending);
    EXPECT_EQ(bsf->buffer_pkt->data, nullptr);
    nx_packet_destroy(&taken);
    nx_packet_destroy(&in);
    nx_bsf_free(&bsf);
}

TEST(BsfChain, SingleFilterIsReturnedItself)
{
    NXBSFContext *bsf = nullptr;
    // One stage needs no list around it, so the result is the filter's own context.
    ASSERT_EQ(nx_bsf_parse_chain("aac_adtstoasc", &bsf), 0);
    EXPECT_STREQ(bsf->filter->name, "aac_adtstoasc");
    nx_bsf_free(&bsf);

    // Options for a filter without options are ignored; white space and a
    // trailing separator too.
    ASSERT_EQ(nx_bsf_parse_chain(" vp9_superframe=foo=1:bar=2 ,", &bsf), 0);
    EXPECT_STREQ(bsf->filter->name, "vp9_superframe");
    nx_bsf_free(&bsf);
}

TEST(BsfChain, TwoFiltersMakeAListNamedAfterItsStages)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_parse_chain("aac_adtstoasc,vp9_superframe", &bsf), 0);
    EXPECT_STREQ(bsf->filter->name, "bsf_list");
    const NXClass *list_class = bsf->filter->priv_class;
    ASSERT_NE(list_class, nullptr);
    EXPECT_STREQ(list_class->class_name, "bsf_list");
    // The item name is made from the stage names in chain order.
    EXPECT_STREQ(list_class->item_name(bsf->priv_data), "bsf_list(aac_adtstoasc,vp9_superframe)");
    // Every stage checks its codec at initialisation.
    bsf->par_in->codec_id = NX_CODEC_ID_AAC;
    {
        // The first stage accepts AAC and vp9_superframe refuses it, so the error shows that init
        // goes on past the first stage and returns a later stage's failure.
        LogCapture log;
        EXPECT_EQ(nx_bsf_init(bsf), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("bitstream filter 'vp9_superframe'"));
    }
    nx_bsf_free(&bsf);
}

TEST(BsfChain, ItemNameIsCutAt128Bytes)
{
    std::string chain;
    // Ten names of 13 characters, nine commas, "bsf_list(" and ")" come to 149 characters, more
    // than the name buffer holds.
    for (int i = 0; i < 10; i++)
        chain += i ? ",aac_adtstoasc" : "aac_adtstoasc";
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_parse_chain(chain.c_str(), &bsf), 0);
    const std::string name = bsf->filter->priv_class->item_name(bsf->priv_data);
    // 127 characters plus the terminating zero fill 128 bytes.
    EXPECT_EQ(name.size(), 127u);
    EXPECT_EQ(name.rfind("bsf_list(aac_adtstoasc,aac_adtstoasc,", 0), 0u);
    nx_bsf_free(&bsf);
}

TEST(BsfChain, MalformedChainsFail)
{
    // Empty stages are syntax errors with EINVAL, while a well-formed name that isn't registered
    // gives NXERROR_BSF_NOT_FOUND.
    struct Case {
        const char *chain;
        int err;
    } cases[] = {
        {",,", NXERROR(EINVAL)},
        {",aac_adtstoasc", NXERROR(EINVAL)},
        {"aac_adtstoasc,,vp9_superframe", NXERROR(EINVAL)},
        {"=", NXERROR(EINVAL)},
        {"", NXERROR(EINVAL)},
        {"nosuchfilter", NXERROR_BSF_NOT_FOUND},
        {"aac_adtstoasc,nosuchfilter=x", NXERROR_BSF_NOT_FOUND},
    };
    // Fixes the numeric value of the error, so that a redefinition of the macro doesn't go
    // unnoticed.
    EXPECT_EQ(NXERROR_BSF_NOT_FOUND, -1179861752);
    for (const Case &c : cases) {
        NXBSFContext *bsf = nullptr;
        EXPECT_EQ(nx_bsf_parse_chain(c.chain, &bsf), c.err) << c.chain;
        // The output stays null even when the first stage was valid and the second failed, so
        // callers have nothing to free.
        EXPECT_EQ(bsf, nullptr) << c.chain;
    }
}

TEST(BsfChain, ListBuiltByHandAndAppend2)
{
    NXBSFList *lst = nx_bsf_list_alloc();
    ASSERT_NE(lst, nullptr);
    // A failed append leaves the list usable: the count of 2 further down includes just the two
    // that succeed.
    EXPECT_EQ(nx_bsf_list_append2(lst, "nosuchfilter", nullptr), NXERROR_BSF_NOT_FOUND);
    // Options nobody knows are handed back in the dictionary.
    NXDictionary *opts = nullptr;
    ASSERT_EQ(nx_dict_set(&opts, "nosuchoption", "1", 0), 0);
    ASSERT_EQ(nx_bsf_list_append2(lst, "vp9_superframe", &opts), 0);
    // The filter has no such option, so the entry is still in the dictionary, and the test remains
    // responsible for freeing it.
    EXPECT_EQ(nx_dict_count(opts), 1);
    nx_dict_free(&opts);
    NXBSFContext *extra = nullptr;
    ASSERT_EQ(nx_bsf_get_null_filter(&extra), 0);
    // On success the list takes over extra, so the test doesn't free it; it goes away with the
    // finished context.
    ASSERT_EQ(nx_bsf_list_append(lst, extra), 0);
    EXPECT_EQ(lst->nb_bsfs, 2);

    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_list_finalize(&lst, &bsf), 0);
    // Finalizing consumes the list and clears the pointer. From here on bsf is the one thing to
    // free.
    EXPECT_EQ(lst, nullptr);
    // A nested stage is listed by its filter name, so the null filter appears as "bsf_list" and
    // not as "null".
    EXPECT_STREQ(bsf->filter->priv_class->item_name(bsf->priv_data),
                 "bsf_list(vp9_superframe,bsf_list)");
    nx_bsf_free(&bsf);

    // A list that is never finalized has its own free function, which releases the stages added so
    // far and accepts a null list on a second call.
    lst = nx_bsf_list_alloc();
    ASSERT_EQ(nx_bsf_list_append2(lst, "aac_adtstoasc", nullptr), 0);
    nx_bsf_list_free(&lst);
    EXPECT_EQ(lst, nullptr);
    nx_bsf_list_free(&lst);
}

// Two vp9_superframe stages in a row: packets flow through both, and an
// invisible frame is held until its visible partner arrives.
TEST(BsfChain, PacketsFlowThroughEveryStage)
{
    NXBSFContext *bsf = nullptr;
    ASSERT_EQ(nx_bsf_parse_chain("vp9_superframe,vp9_superframe", &bsf), 0);
    bsf->par_in->codec_id = NX_CODEC_ID_VP9;
    bsf->time_base_in = NXRational{1, 1000};
    ASSERT_EQ(nx_bsf_init(bsf), 0);
    // The time base has to be handed from stage to stage to arrive at the output of the list.
    EXPECT_EQ(bsf->time_base_out.den, 1000);
    EXPECT_EQ(bsf->par_out->codec_id, NX_CODEC_ID_VP9);

    // First byte 0x80: frame marker 2, profile 0, not shown existing,
    // key frame, show_frame = 0 (invisible). 0x82: show_frame = 1.
    NXPacket *invisible = make_packet({0x80, 0xAA});
    NXPacket *visible = make_packet({0x82, 0xBB, 0xCC});
    NXPacket *out = nx_packet_create();
    ASSERT_EQ(nx_bsf_send_packet(bsf, invisible), 0);
    // The send succeeds but no output is ready: EAGAIN asks for more input, as the first stage
    // keeps the invisible frame.
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR(EAGAIN));
    ASSERT_EQ(nx_bsf_send_packet(bsf, visible), 0);
    ASSERT_EQ(nx_bsf_receive_packet(bsf, out), 0);
    // Both frames are followed by a superframe index: marker, sizes 2 and 3, marker again. 0xC1 is
    // 110 00 001: marker bits 110, one byte per size, two frames (stored as 1). The second stage
    // leaves the finished superframe as it is instead of adding another index.
    EXPECT_EQ(packet_bytes(out),
              (std::vector<uint8_t>{0x80, 0xAA, 0x82, 0xBB, 0xCC, 0xC1, 2, 3, 0xC1}));
    nx_packet_clear(out);
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR(EAGAIN));
    ASSERT_EQ(nx_bsf_send_packet(bsf, nullptr), 0);
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR_EOF);
    // EOF is repeated on later calls until a flush.
    EXPECT_EQ(nx_bsf_receive_packet(bsf, out), NXERROR_EOF);

    // The flush has to reach the stages as well as the list, or the chain would stay at end of
    // stream.
    nx_bsf_flush(bsf);
    NXPacket *again = make_packet({0x82, 1});
    ASSERT_EQ(nx_bsf_send_packet(bsf, again), 0);
    ASSERT_EQ(nx_bsf_receive_packet(bsf, out), 0);
    // A visible frame with no invisible one waiting passes without an index.
    EXPECT_EQ(packet_bytes(out), (std::vector<uint8_t>{0x82, 1}));

    nx_packet_destroy(&invisible);
    nx_packet_destroy(&visible);
    nx_packet_destroy(&again);
    nx_packet_destroy(&out);
    nx_bsf_free(&bsf);
}

} // namespace
