// H.264 reference lists and reference marking on hand-made reference sets.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

// A decoder context, a slice context and an SPS wired together by hand, with no bitstream behind
// them. Pictures come from h->dpb, references are added oldest first, then current() sets up the
// picture being decoded; the functions called afterwards read the sets from h and the slice values
// from sl. The context holds only a raw pointer to the SPS, which this object owns.
struct Refs {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SliceContext> sl = std::make_unique<KRH264SliceContext>();
    std::unique_ptr<KRH264SPS> sps = std::make_unique<KRH264SPS>();
    // Index of the next unused dpb entry. Entries are not given back, so one object can make only
    // as many pictures as dpb holds.
    int used = 0;

    explicit Refs(int max_refs = 16)
    {
        h->codec_ctx = nx_codec_context_alloc(nullptr);
        sps->max_num_ref_frames = max_refs;
        // Four bits make frame_num wrap at 16, which is also max_pic_num for frames; tests on
        // fields have to double max_pic_num themselves.
        sps->log2_max_frame_num = 4;
        h->ps.active_sps = sps.get();
        h->picture_structure = KR_H264_PICT_FRAME;
        sl->h = h.get();
        sl->picture_structure = KR_H264_PICT_FRAME;
        sl->max_pic_num = 16;
    }
    ~Refs() { nx_codec_context_free(&h->codec_ctx); }

    // Leaves reference untouched, so a picture is not a reference until short_ref() or long_ref()
    // marks it.
    KRH264Picture *picture(int frame_num, int poc)
    {
        KRH264Picture *p = &h->dpb[used++];
        p->frame_num = frame_num;
        p->poc = poc;
        p->field_poc[0] = p->field_poc[1] = poc;
        return p;
    }
    // Appends as the most recent short-term reference.
    KRH264Picture *short_ref(int frame_num, int poc)
    {
        KRH264Picture *p = picture(frame_num, poc);
        p->reference = 3;
        // Shifts the entries up from the end so that index 0 is free for the newest. Reference
        // building and the sliding window both depend on this order.
        for (int i = h->short_ref_count; i > 0; i--)
            h->short_refs[i] = h->short_refs[i - 1];
        h->short_refs[0] = p;
        h->short_ref_count++;
        return p;
    }
    // Slots may be filled sparsely, so the count says how many there are, not where. The slot must
    // be empty beforehand because the count always grows. A frame_num of 100 and up lies outside
    // the 0-15 range and cannot be confused with a short-term one.
    KRH264Picture *long_ref(int slot, int poc)
    {
        KRH264Picture *p = picture(100 + slot, poc);
        p->reference = 3;
        p->long_ref = 1;
        h->long_refs[slot] = p;
        h->long_ref_count++;
        return p;
    }
    // Call this after adding references. The current picture is not put into either set; that is
    // left to kr_h264_apply_mmco.
    void current(int frame_num, int poc, int slice_type, int refs0, int refs1 = 0)
    {
        h->cur_pic_ptr = picture(frame_num, poc);
        sl->curr_pic_num = frame_num;
        sl->slice_type = sl->slice_type_base = slice_type;
        sl->list_count = slice_type == KR_H264_SLICE_B ? 2 : 1;
        sl->ref_count[0] = refs0;
        sl->ref_count[1] = refs1;
    }
    // Reads ref_count entries of a built list, so a test can compare order by POC alone.
    std::vector<int> pocs(int list) const
    {
        std::vector<int> out;
        for (int i = 0; i < sl->ref_count[list]; i++)
            out.push_back(sl->ref_list[list][i].poc);
        return out;
    }
};

// The current POC is 8. List 0 starts with earlier pictures, nearest first (6, 4), then later ones
// (12, 16); list 1 takes the two groups the other way round.
TEST(H264RefLists, BFrameOrdersByDistanceAroundItsPoc)
{
    Refs r;
    // Decoding order 4, 16, 6, 12 on purpose: the order must come from POCs.
    r.short_ref(1, 4);
    r.short_ref(2, 16);
    r.short_ref(3, 6);
    r.short_ref(4, 12);
    r.current(5, 8, KR_H264_SLICE_B, 4, 4);
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    EXPECT_EQ(r.pocs(0), (std::vector<int>{6, 4, 12, 16}));
    EXPECT_EQ(r.pocs(1), (std::vector<int>{12, 16, 6, 4}));
}

// Short-term pictures go by falling picture number, 5, 4, 3, which are POCs 10, 8, 6; long-term
// ones follow by slot.
TEST(H264RefLists, PFrameTakesShortMostRecentFirstThenLong)
{
    Refs r;
    r.short_ref(3, 6);
    r.short_ref(4, 8);
    r.short_ref(5, 10);
    r.long_ref(0, 2);
    r.current(6, 12, KR_H264_SLICE_P, 4);
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    EXPECT_EQ(r.pocs(0), (std::vector<int>{10, 8, 6, 2}));
    EXPECT_EQ(r.sl->ref_list[0][3].pic_num, 0); // long-term: its slot
    EXPECT_EQ(r.sl->ref_list[0][0].pic_num, 5);
}

// Both references precede POC 8, so each list would be 4, 2. Two equal lists with more than one
// entry would offer no choice, so list 1 has its first two entries swapped.
TEST(H264RefLists, IdenticalBListsSwapTheFirstTwoOfListOne)
{
    Refs r;
    r.short_ref(1, 2);
    r.short_ref(2, 4);
    r.current(3, 8, KR_H264_SLICE_B, 2, 2);
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    EXPECT_EQ(r.pocs(0), (std::vector<int>{4, 2}));
    EXPECT_EQ(r.pocs(1), (std::vector<int>{2, 4}));
}

// A command moves its picture to the front and the rest close up behind it, without a duplicate.
TEST(H264RefLists, ModificationMovesAPictureToTheFront)
{
    Refs r;
    r.short_ref(3, 6);
    r.short_ref(4, 8);
    r.short_ref(5, 10);
    r.current(6, 12, KR_H264_SLICE_P, 3);
    // 6 - (2 + 1) = 3: frame_num 3 first, the others keep their order.
    r.sl->list_modifications[0][0] = {0, 2};
    r.sl->list_modification_count[0] = 1;
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    EXPECT_EQ(r.pocs(0), (std::vector<int>{6, 10, 8}));
}

// The value is coded minus one, so 15 means a difference of 16, exactly max_pic_num, and 16 means
// 17, one too many.
TEST(H264RefLists, AbsDiffPicNumLimit)
{
    for (uint32_t value : {15u, 16u}) {
        Refs r;
        r.short_ref(3, 6);
        r.current(6, 12, KR_H264_SLICE_P, 1);
        r.sl->list_modifications[0][0] = {0, value};
        r.sl->list_modification_count[0] = 1;
        LogCapture log;
        const int ret = kr_h264_build_ref_lists(r.h.get(), r.sl.get());
        if (value == 16u) { // max_pic_num
            EXPECT_EQ(ret, NXERROR_INVALIDDATA);
            EXPECT_TRUE(log.contains("abs_diff_pic_num overflow\n"));
        } else {
            // Only the missing message is checked, not ret: 6 - 16 wraps back to 6, the current
            // picture's own number, and no short-term reference has it.
            EXPECT_FALSE(log.contains("abs_diff_pic_num overflow\n"));
        }
    }
}

// Two entries are asked for but only one reference exists. The gap is filled with the default
// picture of POC 6 so that decoding can go on, and the recorded POCs are reset because the output
// order can no longer be relied on.
TEST(H264RefLists, MissingReferenceUsesTheDefaultEntryAndResetsThePocWindow)
{
    Refs r;
    r.short_ref(3, 6);
    r.current(6, 12, KR_H264_SLICE_P, 2);
    r.h->recent_pocs[0] = 5;
    LogCapture log;
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    EXPECT_TRUE(log.contains("Missing reference picture, default is 6\n"));
    EXPECT_EQ(r.pocs(0), (std::vector<int>{6, 6}));
    EXPECT_EQ(r.h->recent_pocs[0], INT_MIN);

    // With this flag the same gap becomes an error instead of being patched.
    r.h->codec_ctx->err_detect |= NX_EF_EXPLODE;
    EXPECT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), NXERROR_INVALIDDATA);
}

// In implicit mode the weights come from POC distances alone and share a total of 64.
TEST(H264RefLists, ImplicitWeightsFollowPocDistanceAndAreFlatForLongTerm)
{
    Refs r;
    r.short_ref(1, 0);
    r.short_ref(2, 16);
    r.long_ref(0, 32);
    r.current(3, 4, KR_H264_SLICE_B, 2, 2);
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    // list 0: 0, long; list 1: 16, long
    kr_h264_compute_implicit_weights(r.h.get(), r.sl.get(), -1);
    // The current POC 4 lies 4 after POC 0 and 12 before POC 16. List 1 gets 16 of the 64 and the
    // nearer list 0 picture gets the other 48.
    const KRH264PredWeightTable &w = r.sl->weights;
    EXPECT_EQ(w.weighting_mode, 2);
    // tb 4, td 16: tx = 1024, d = 16, w = 48
    EXPECT_EQ(w.implicit_bipred_weights[0][0][0], 48);
    // A call with -1 handles the whole frame, so both entries of the last index receive the same
    // weight.
    EXPECT_EQ(w.implicit_bipred_weights[0][0][1], 48);
    EXPECT_EQ(w.implicit_bipred_weights[0][1][0], 32);
    EXPECT_EQ(w.implicit_bipred_weights[1][0][0], 32);
}

// Reference marking.

KRH2645NAL marking_nal(int type, const RbspUnit &unit)
{
    // Only the reader is copied, not the bytes it points to, so the unit has to outlive the NAL
    // returned here.
    KRH2645NAL nal{};
    nal.gb = unit.gb;
    nal.type = type;
    nal.ref_idc = 1;
    return nal;
}

// Command 4 carries a limit, the highest slot plus one, so 16 is valid. Command 6 carries a slot
// number and stops at 15. Command 7 is not defined.
TEST(H264RefMarking, LongTermArgumentLimits)
{
    struct Case {
        int opcode;
        int arg;
        bool ok;
    };
    const Case cases[] = {{4, 16, true}, {6, 16, false}, {6, 15, true}, {2, 16, false},
                          {7, 0, false}};
    for (const Case &c : cases) {
        BitString b;
        b.append(0x61, 8);
        b.append(1, 1); // adaptive
        b.append_ue(c.opcode);
        if (c.opcode != 7)
            b.append_ue(c.arg);
        // The closing 0 ends the command list and is not counted, so a good case leaves exactly
        // one command.
        b.append_ue(0);
        RbspUnit u(rbsp(b));
        KRH2645NAL nal = marking_nal(1, u);
        Refs r;
        LogCapture log;
        const int ret = kr_h264_read_ref_marking(r.sl.get(), &nal.gb, &nal, r.h->codec_ctx);
        EXPECT_EQ(ret == 0, c.ok) << c.opcode << " " << c.arg;
        // A rejected command leaves the count at zero, so nothing half-read can be applied later.
        EXPECT_EQ(r.sl->mmco_count, c.ok ? 1 : 0);
        if (c.opcode == 7) {
            EXPECT_TRUE(log.contains("illegal memory management control operation 7\n"));
        } else if (!c.ok) {
            EXPECT_TRUE(log.contains("illegal long ref in memory management control operation"));
        }
    }
}

// An IDR slice has two flags in place of a command list. The long-term flag is turned into a
// single command, so the IDR picture passes through the same kr_h264_apply_mmco path as the
// others.
TEST(H264RefMarking, IdrWithLongTermFlagBecomesSlotZero)
{
    BitString b;
    b.append(0x65, 8);
    b.append(0, 1); // no_output_of_prior_pics_flag
    b.append(1, 1); // long_term_reference_flag
    RbspUnit u(rbsp(b));
    KRH2645NAL nal = marking_nal(5, u);
    Refs r;
    ASSERT_EQ(kr_h264_read_ref_marking(r.sl.get(), &nal.gb, &nal, r.h->codec_ctx), 0);
    ASSERT_EQ(r.sl->mmco_count, 1);
    r.current(0, 0, KR_H264_SLICE_I, 0);
    // kr_h264_apply_mmco works from the context's commands, while the reader wrote them to the
    // slice, so they are carried over by hand.
    r.h->mmco[0] = r.sl->mmco[0];
    r.h->mmco_count = 1;
    // Marks the commands as sent by the stream; left at 0, the sliding window decides, as in the
    // tests below.
    r.h->mmco_explicit = 1;
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
    EXPECT_EQ(r.h->long_refs[0], r.h->cur_pic_ptr);
    EXPECT_EQ(r.h->long_ref_count, 1);
    EXPECT_EQ(r.h->short_ref_count, 0);
    EXPECT_EQ(r.h->cur_pic_ptr->reference, 3);
}

// The limit is one reference and no commands are given, so adding the current picture must first
// release the oldest short-term one.
TEST(H264RefMarking, SlidingWindowPushesTheOldestOut)
{
    Refs r(1);
    KRH264Picture *prev = r.short_ref(1, 2);
    r.current(2, 4, KR_H264_SLICE_P, 1);
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
    EXPECT_EQ(r.h->short_ref_count, 1);
    EXPECT_EQ(r.h->short_refs[0], r.h->cur_pic_ptr);
    EXPECT_EQ(prev->reference, 0);
}

TEST(H264RefMarking, PictureWaitingForOutputKeepsFlagFour)
{
    Refs r(1);
    KRH264Picture *prev = r.short_ref(1, 2);
    // The picture leaves the reference set but is still queued for output. It gets 4 instead of 0,
    // a mark outside the two field bits 1 and 2, so its entry does not look free.
    r.h->output_queue[0] = prev;
    r.current(2, 4, KR_H264_SLICE_P, 1);
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
    EXPECT_EQ(prev->reference, 4);
}

// Both fields share one picture and one place in the set. If the window ran again for the second
// field, the limit of 1 would push out the very picture being completed.
TEST(H264RefMarking, SecondFieldJoinsItsFirstWithoutSlidingWindow)
{
    Refs r(1);
    KRH264Picture *older = r.short_ref(1, 2);
    r.current(2, 4, KR_H264_SLICE_P, 1);
    r.h->picture_structure = KR_H264_PICT_TOP_FIELD;
    r.h->first_field_pending = 1;
    // First field: the window removes the older frame.
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
    EXPECT_EQ(older->reference, 0);
    // Only the top field is marked so far; the bottom field adds 2 and makes it 3.
    EXPECT_EQ(r.h->cur_pic_ptr->reference, 1);
    // Second field of the same picture.
    r.h->picture_structure = KR_H264_PICT_BOTTOM_FIELD;
    r.h->first_field_pending = 0;
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
    EXPECT_EQ(r.h->short_ref_count, 1);
    EXPECT_EQ(r.h->cur_pic_ptr->reference, 3);
}

// Command 5 clears both sets, after which the current picture enters as the only short-term
// reference. It is treated as the start of a new numbering, hence frame_num 0 and the cleared POC
// record.
TEST(H264RefMarking, ResetEmptiesTheSetsAndZeroesFrameNum)
{
    Refs r;
    r.short_ref(1, 2);
    r.long_ref(0, 0);
    r.current(2, 4, KR_H264_SLICE_P, 1);
    r.h->recent_pocs[3] = 7;
    r.h->mmco[0] = {5, 0, 0};
    r.h->mmco_count = 1;
    r.h->mmco_explicit = 1;
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
    EXPECT_EQ(r.h->long_ref_count, 0);
    EXPECT_EQ(r.h->short_ref_count, 1); // the current picture only
    EXPECT_EQ(r.h->cur_pic_ptr->frame_num, 0);
    EXPECT_EQ(r.h->cur_pic_ptr->memory_reset, 1);
    EXPECT_EQ(r.h->memory_reset_pending, 1);
    EXPECT_EQ(r.h->recent_pocs[3], INT_MIN);
}

TEST(H264RefMarking, ShortToLongTwiceIsAcceptedSilently)
{
    Refs r;
    KRH264Picture *p = r.short_ref(3, 6);
    r.current(4, 8, KR_H264_SLICE_P, 1);
    // The three values are command, short-term picture number and long-term slot: move picture 3
    // to slot 2.
    r.h->mmco[0] = {3, 3, 2};
    r.h->mmco[1] = {3, 3, 2};
    r.h->mmco_count = 2;
    r.h->mmco_explicit = 1;
    // Errors would now stop the call. The second command no longer finds picture 3 among the
    // short-term references, but slot 2 already holds it, so that must not count as an error, nor
    // raise the count again.
    r.h->codec_ctx->err_detect |= NX_EF_EXPLODE;
    LogCapture log;
    ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0) << log.text();
    EXPECT_EQ(r.h->long_refs[2], p);
    EXPECT_EQ(p->long_ref, 1);
    EXPECT_EQ(r.h->long_ref_count, 1);
}

// Slot 3 is used on purpose: with a count of 1, a loop that stopped at the count would look only
// at slot 0 and miss it.
TEST(H264RefMarking, DropAllRefsEmptiesBothSets)
{
    Refs r;
    r.short_ref(1, 2);
    r.short_ref(2, 4);
    KRH264Picture *lt = r.long_ref(3, 0);
    kr_h264_drop_all_refs(r.h.get());
    EXPECT_EQ(r.h->short_ref_count, 0);
    EXPECT_EQ(r.h->long_ref_count, 0);
    EXPECT_EQ(lt->long_ref, 0);
    EXPECT_EQ(lt->reference, 0);
    EXPECT_EQ(r.h->short_refs[0], nullptr);
}

} // namespace

namespace {

// Reference identities for the loop filter.

struct FramePool {
    std::vector<NXFrame *> frames;
    ~FramePool()
    {
        for (NXFrame *f : frames)
            nx_frame_free(&f);
    }
    NXFrame *get()
    {
        NXFrame *f = nx_frame_alloc();
        f->width = 16;
        f->height = 16;
        f->format = NX_PIX_FMT_YUV420P;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
        // functions.
        EXPECT_EQ(nx_frame_get_buffer(f, 0), 0);
        frames.push_back(f);
        return f;
    }
};

// An identity is 4 x frame number + field bits. Short-term entries are numbered first and
// long-term slots follow them, by slot and not by count, so slot 5 after one short-term picture
// becomes 1 + 5 = 6.
TEST(H264RefIds, SparseLongTermSlotsAndFieldIndicesStayDistinct)
{
    FramePool frames;
    Refs r;
    KRH264Picture *s0 = r.short_ref(1, 2);
    s0->f = frames.get();
    // One long-term picture in slot 5: the count is 1 but the slot is not 0.
    KRH264Picture *l5 = r.long_ref(5, 0);
    l5->f = frames.get();
    r.current(2, 4, KR_H264_SLICE_P, 2);
    ASSERT_EQ(kr_h264_build_ref_lists(r.h.get(), r.sl.get()), 0);
    // Slice 33 is looked up in row 1 below, so rows are reused by later slices.
    r.sl->slice_num = 33;
    kr_h264_fill_ref_ids(r.h.get(), r.sl.get());
    const int *t = r.h->ref_to_frame_id[1][0];
    // The references start at index 2; the place before them reads -1 for "none", so that a
    // negative reference index can be looked up too.
    EXPECT_EQ(t[0], -1);
    EXPECT_EQ(t[2], 4 * 0 + 3);       // short-term entry 0
    EXPECT_EQ(t[3], 4 * (1 + 5) + 3); // long-term slot 5
    EXPECT_EQ(t[4], 4 * KR_H264_NO_REF_ID);

    // A field picture with 20 references: entries past 15 keep their own
    // identities instead of all reading "no reference".
    Refs f;
    for (int i = 0; i < 10; i++)
        f.short_ref(i, 2 * i)->f = frames.get();
    // Ten frames give twenty fields. For a field the current number is 2 x 10 + 1 = 21 and the
    // range doubles to 32, which the lines below set by hand.
    f.current(10, 40, KR_H264_SLICE_P, 20);
    f.h->picture_structure = f.sl->picture_structure = KR_H264_PICT_TOP_FIELD;
    f.sl->curr_pic_num = 21;
    f.sl->max_pic_num = 32;
    ASSERT_EQ(kr_h264_build_ref_lists(f.h.get(), f.sl.get()), 0);
    kr_h264_fill_ref_ids(f.h.get(), f.sl.get());
    const int *ft = f.h->ref_to_frame_id[0][0];
    std::vector<int> ids;
    for (int i = 0; i < 20; i++)
        ids.push_back(ft[2 + i]);
    for (int i = 0; i < 20; i++) {
        // The shift drops the field bits and leaves the frame number. Two fields of one frame
        // share it and differ only in the low bits, so the whole values are compared for
        // uniqueness.
        EXPECT_NE(ids[i] >> 2, KR_H264_NO_REF_ID) << i;
        for (int j = 0; j < i; j++)
            EXPECT_NE(ids[i], ids[j]) << i << " " << j;
    }
}

// Per-stream tables and the reset of reference and output state.

TEST(H264Tables, GuardRowsAboveAndLeftReadAsNoSlice)
{
    auto h = std::make_unique<KRH264Context>();
    h->mb_width = 5;
    h->mb_height = 3;
    // One more than the width: the spare column is what a macroblock at the left edge reads as its
    // left neighbour.
    h->mb_stride = 6;
    h->slice_ctx_count = 2;
    ASSERT_EQ(kr_h264_alloc_stream_tables(h.get()), 0);
    // Starts two rows and one entry before the first macroblock, at -13, and runs through the row
    // below the picture. Neighbour lookups can then go past the edges without a bounds check, and
    // 0xFFFF matches no slice.
    for (int i = -(2 * h->mb_stride + 1); i < h->mb_stride * (h->mb_height + 1); i++)
        EXPECT_EQ(h->mb_slice[i], 0xFFFF) << i;
    // The neighbour tables are readable at the same places.
    EXPECT_EQ(h->mb_cbp[-(2 * h->mb_stride + 1)], 0);
    EXPECT_EQ(h->mb_nnz[-(2 * h->mb_stride + 1)][47], 0);
    // Column 1, row 2: four blocks per macroblock across, and four block rows of 4 x 5 = 20 each,
    // so 4 + 2 x 4 x 20 = 164.
    EXPECT_EQ(h->mb_to_block_index[1 + 2 * h->mb_stride], 4u * (1 + 2 * 4 * 5));
    // The row does not show in the ring index, only 8 x column 1: this table is for storage that
    // is reused as decoding moves down.
    EXPECT_EQ(h->mb_ring_index[1 + 2 * h->mb_stride], 8u * 1);
    kr_h264_free_tables(h.get());
    EXPECT_EQ(h->mb_slice, nullptr);
    kr_h264_free_tables(h.get()); // safe when empty
}

// The current picture is unfinished, with one field done, so it must neither be output nor
// referenced. The finished picture keeps its place in the queue and only loses its role as a
// reference.
TEST(H264Tables, FlushChangeDropsTheCurrentPictureFromOutputAndTheReferences)
{
    Refs r;
    KRH264Picture *waiting = r.short_ref(1, 2);
    r.current(2, 4, KR_H264_SLICE_P, 1);
    KRH264Picture *cur = r.h->cur_pic_ptr;
    cur->reference = 1;
    r.h->first_field_pending = 1;
    r.h->output_queue[0] = waiting;
    r.h->output_queue[1] = cur;
    kr_h264_flush_change(r.h.get());
    EXPECT_EQ(r.h->output_queue[0], waiting);
    EXPECT_EQ(r.h->output_queue[1], nullptr);
    EXPECT_EQ(cur->reference, 0);
    EXPECT_EQ(waiting->reference, 4); // still waiting for output
    EXPECT_EQ(r.h->short_ref_count, 0);
    EXPECT_EQ(r.h->first_field_pending, 0);
    // These values mean "no previous picture": each POC is above INT_MIN, and no real frame_num is
    // -1.
    EXPECT_EQ(r.h->last_output_poc, INT_MIN);
    EXPECT_EQ(r.h->poc.prev_poc_msb, 1 << 16);
    EXPECT_EQ(r.h->poc.prev_frame_num, -1);
    EXPECT_EQ(r.h->memory_reset_pending, 1);
}

} // namespace

namespace {

// The picture after a memory reset counts its POC and frame_num offset
// from zero (the marking in its header is what a rewritten header
// carries).
TEST(H264RefMarking, MemoryResetRestartsPocAndFrameNumOffset)
{
    // Both runs differ only in command 5. The run without it sends an empty command list, and its
    // numbering must carry on.
    for (bool reset : {false, true}) {
        Refs r;
        r.sps->pic_order_cnt_type = 0;
        r.sps->log2_max_pic_order_cnt_lsb = 4;
        r.short_ref(4, 20);
        r.current(5, 0, KR_H264_SLICE_P, 1);
        r.sl->curr_pic_num = 5;

        BitString b;
        b.append(0x41, 8);
        b.append(1, 1); // adaptive marking
        if (reset)
            b.append_ue(5);
        b.append_ue(0);
        RbspUnit u(rbsp(b));
        KRH2645NAL nal = marking_nal(1, u);
        ASSERT_EQ(kr_h264_read_ref_marking(r.sl.get(), &nal.gb, &nal, r.h->codec_ctx), 0);

        // This picture: lsb 14 after a wrap, POC 30.
        KRH264POCState &pc = r.h->poc;
        // POC low bits wrap at 16. Going from 12 to 14 is no wrap, so the high part stays 16 and
        // the POC is 16 + 14 = 30.
        pc.prev_poc_msb = 16;
        pc.prev_poc_lsb = 12;
        pc.prev_frame_num = 4;
        pc.frame_num = 5;
        pc.poc_lsb = 14;
        KRH264Picture *cur = r.h->cur_pic_ptr;
        ASSERT_EQ(kr_h264_compute_poc(cur->field_poc, &cur->poc, r.sps.get(), &pc,
                                      KR_H264_PICT_FRAME, 1),
                  0);
        EXPECT_EQ(cur->poc, 30);
        std::copy(r.sl->mmco, r.sl->mmco + r.sl->mmco_count, r.h->mmco);
        r.h->mmco_count = r.sl->mmco_count;
        r.h->mmco_explicit = r.sl->mmco_explicit;
        ASSERT_EQ(kr_h264_apply_mmco(r.h.get()), 0);
        // Has to follow kr_h264_apply_mmco, since it saves this picture's numbers as the base for
        // the next one and must already see the reset.
        kr_h264_update_poc_state(r.h.get());

        // Next picture: frame_num 1, lsb 2.
        pc.frame_num = 1;
        pc.poc_lsb = 2;
        int field_poc[2], poc;
        ASSERT_EQ(kr_h264_compute_poc(field_poc, &poc, r.sps.get(), &pc, KR_H264_PICT_FRAME, 1),
                  0);
        // Without a reset, low bits falling from 14 to 2 count as a wrap: 32 + 2 = 34, and
        // frame_num going from 5 to 1 adds an offset of 16. After a reset both start from zero, so
        // the POC is just 2.
        EXPECT_EQ(poc, reset ? 2 : 34);
        EXPECT_EQ(pc.frame_num_offset, reset ? 0 : 16);
    }
}

} // namespace

namespace {

// Filling a long gap with more pictures than the reference set holds is wasted work, since the
// window would drop the first ones. The clamp moves prev_frame_num forward: for 3 to 12 eight are
// missing, so it becomes 7 and only 8 to 11 remain.
TEST(H264FrameNumGap, AtMostMaxNumRefFramesPicturesAreSynthesised)
{
    struct Case {
        int prev, frame_num, expected_missing;
    };
    // max_num_ref_frames 4, MaxFrameNum 16
    const Case cases[] = {{3, 7, 3}, {3, 12, 4}, {14, 2, 3}, {3, 4, 0}, {13, 3, 4}};
    KRH264SPS sps{};
    sps.log2_max_frame_num = 4;
    sps.max_num_ref_frames = 4;
    for (const Case &c : cases) {
        KRH264POCState pc{};
        pc.prev_frame_num = c.prev;
        pc.frame_num = c.frame_num;
        kr_h264_clamp_frame_num_gap(&pc, &sps);
        int missing = 0;
        // Counts the steps from the clamped value up to the current frame_num modulo 16. For 13 to
        // 3 five numbers are missing, and the clamp leaves four.
        for (int p = pc.prev_frame_num; p != c.frame_num && (p + 1) % 16 != c.frame_num;
             p = (p + 1) % 16)
            missing++;
        EXPECT_EQ(missing, c.expected_missing) << c.prev << " -> " << c.frame_num;
    }
}

} // namespace

namespace {

// A list takes at most ref_count commands: two fit a count of 2, but the second one overflows a
// count of 1. Operation 4 is refused as soon as it is read.
TEST(H264RefModificationSyntax, CommandsLimitsAndOps)
{
    struct Case {
        std::vector<int> ops; // op, value pairs; op 3 ends the list
        int ref_count;
        const char *error;
        int count;
    };
    const Case cases[] = {
        {{0, 2, 2, 1, 3}, 2, nullptr, 2},
        {{0, 2, 1, 0, 3}, 1, "reference count overflow\n", 0},
        {{4}, 1, "illegal modification_of_pic_nums_idc 4\n", 0},
    };
    for (const Case &c : cases) {
        BitString b;
        b.append(0x41, 8);
        b.append(1, 1); // ref_pic_list_modification_flag_l0
        for (size_t i = 0; i < c.ops.size(); i++) {
            b.append_ue(c.ops[i]);
            // Operations 0 to 2 are followed by a value, which the inner increment consumes; 3 and
            // 4 stand alone.
            if (c.ops[i] < 3 && i + 1 < c.ops.size())
                b.append_ue(c.ops[++i]);
        }
        RbspUnit u(rbsp(b));
        Refs r;
        r.sl->bit_reader = u.gb;
        r.sl->list_count = 1;
        r.sl->ref_count[0] = c.ref_count;
        LogCapture log;
        const int ret = kr_h264_read_ref_modifications(r.sl.get(), r.h->codec_ctx);
        if (c.error) {
            EXPECT_EQ(ret, NXERROR_INVALIDDATA);
            EXPECT_TRUE(log.contains(c.error)) << log.text();
        } else {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(r.sl->list_modification_count[0], c.count);
            EXPECT_EQ(r.sl->list_modifications[0][1].modification_idc, 2);
            EXPECT_EQ(r.sl->list_modifications[0][1].value, 1u);
            // Nothing may be left over: the reader has to consume the closing 3 as well, or the
            // next slice header field would start at the wrong bit.
            EXPECT_EQ(kr_br_left(&r.sl->bit_reader), 0);
        }
    }
}

} // namespace
