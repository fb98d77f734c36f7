// The HEVC decoded picture buffer: allocation limits, reference picture
// sets with stand-ins for missing pictures, slice lists and bumping.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "libnxcodec/hevc/hevcdec.h"
#include "libnxutil/container_fifo.h"
#include "tests/libnxcodec/fake_codecs.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

namespace {

using hevc_syntax::Unit;

// Consumes nothing and reports no frame. The codec only has to open, since the tests call the DPB
// functions themselves.
int null_decode(NXCodecContext *, NXFrame *, int *got, NXPacket *)
{
    *got = 0;
    return 0;
}

const KRCodec kProgressCodec = {
    .p = {.name = "fakehevcdpb", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_HEVC,
          .capabilities = NX_CODEC_CAP_DR1},
    .caps_internal = KR_CODEC_CAP_USES_PROGRESS_FRAMES,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = null_decode},
};

// A base layer on the default test SPS and PPS (320x240, 8-bit POC LSBs).
struct Dpb {
    // The destructor body runs before any member is destroyed, so this context is still open while
    // the DPB is emptied.
    fake::Ctx avctx = fake::open_video(kProgressCodec, 320, 240);
    KRHEVCContext s{};
    // Points into this object's own s, so a copied Dpb would work on the layer of the one it was
    // copied from.
    KRHEVCLayerContext *l = &s.layers[0];
    // s.sh.short_term_rps points here after picture(), so the set must stay in place until the
    // next picture() rewrites it.
    KRHEVCStRefPicSet rps{};
    explicit Dpb(int bit_depth = 8)
    {
        EXPECT_TRUE(avctx);
        s.avctx = avctx.get();
        hevc_syntax::SpsFields sf;
        sf.bit_depth = bit_depth;
        // The three sets are parsed in the order in which they refer to each other: the SPS names
        // a VPS and the PPS names an SPS.
        Unit v(hevc_syntax::vps_bits({}), 32);
        Unit sp(hevc_syntax::sps_bits(sf), 33);
        Unit p(hevc_syntax::pps_bits({}), 34);
        EXPECT_EQ(kr_hevc_decode_vps(&v.gb, s.avctx, &s.ps), 0);
        EXPECT_EQ(kr_hevc_decode_sps(&sp.gb, s.avctx, &s.ps, 0, 0), 0);
        EXPECT_EQ(kr_hevc_decode_pps(&p.gb, s.avctx, &s.ps), 0);
        s.pps = s.ps.pps_list[0];
        EXPECT_EQ(kr_hevc_activate_sps(&s, l, s.ps.sps_list[0]), 0);
        // The format follows the SPS bit depth. The 10-bit case depends on it, because it reads
        // the planes back as 16-bit samples.
        s.avctx->pix_fmt = (NXPixelFormat)l->sps->pixel_format;
        s.output_queue = nx_container_fifo_alloc_frame(0);
        // No recovery point is pending with this value, so pictures are output normally.
        // RecoveryPointHidesEarlierPictures replaces it with a real POC.
        s.recovery_poc = INT_MAX;
        s.decode_layer_mask = s.output_layer_mask = 1;
        s.sh.pic_output_flag = 1;
    }
    // Pictures go first, then the active SPS, then the queue. The parameter set lists go last
    // because l->sps was taken from them.
    ~Dpb()
    {
        kr_hevc_dpb_release_all(&s);
        kr_hevc_activate_sps(&s, l, nullptr);
        nx_container_fifo_free(&s.output_queue);
        kr_hevc_ps_uninit(&s.ps);
    }
    // Starts picture poc of the given NAL type with the short-term set
    // deltas (all used by the current picture) and marks its references.
    int picture(int poc, int nal_type = KR_HEVC_NAL_TRAIL_R, std::vector<int> deltas = {})
    {
        s.nal_unit_type = nal_type;
        s.poc = poc;
        rps = {};
        int neg = 0;
        // Negative deltas must come first, because only their number is stored and not which
        // entries they are. For {-1, 1, 3} this gives used = 7, three deltas and one negative.
        for (size_t i = 0; i < deltas.size(); i++) {
            rps.delta_poc[i] = deltas[i];
            rps.used |= 1u << i;
            neg += deltas[i] < 0;
        }
        rps.num_delta_pocs = (uint8_t)deltas.size();
        rps.num_negative_pics = (uint8_t)neg;
        // An empty list means no set at all, which is what the IDR pictures in these tests use.
        s.sh.short_term_rps = deltas.empty() ? nullptr : &rps;
        int ret = kr_hevc_dpb_new_picture(&s, l, poc);
        if (ret < 0)
            return ret;
        // Marking comes second because it works for the picture just started. A missing reference
        // is reported through this return value, after the picture already has its slot.
        return kr_hevc_mark_rps(&s, l);
    }
    // Bumps the base layer with the given limits, then empties the queue and returns the POCs in
    // output order. Limits of 0 drain everything that waits for output.
    std::vector<int> output_pocs(int max_output, int max_dpb = 16)
    {
        EXPECT_EQ(kr_hevc_dpb_bump(&s, 1, 1, max_output, max_dpb, 0), 0);
        std::vector<int> pocs;
        NXFrame *f = nx_frame_alloc();
        while (nx_container_fifo_read(s.output_queue, f, 0) >= 0) {
            // The queued frame shares its buffers with its DPB entry, so an equal luma pointer
            // identifies the picture. A frame whose entry has already been freed would be left out
            // of the result without an error.
            for (const KRHEVCFrame &e : l->dpb)
                if (e.tf.f && e.tf.f->data[0] == f->data[0])
                    pocs.push_back(e.poc);
            nx_frame_unref(f);
        }
        nx_frame_free(&f);
        return pocs;
    }
    int held() const
    {
        int n = 0;
        for (const KRHEVCFrame &e : l->dpb)
            n += e.tf.f != nullptr;
        return n;
    }
};

// Nothing is bumped between the pictures, so all 32 keep their slots and the next allocation finds
// none free.
TEST(HevcDpb, ThirtyThirdPictureOverflows)
{
    Dpb d;
    for (int poc = 0; poc < 32; poc++)
        ASSERT_EQ(d.picture(poc, KR_HEVC_NAL_TRAIL_R), 0);
    LogCapture log;
    EXPECT_EQ(kr_hevc_dpb_new_picture(&d.s, d.l, 32), NXERROR(ENOMEM));
    EXPECT_TRUE(log.contains("Error allocating frame, DPB full.\n"));
}

TEST(HevcDpb, DuplicatePocRefused)
{
    Dpb d;
    ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
    ASSERT_EQ(d.picture(4, KR_HEVC_NAL_TRAIL_R, {-4}), 0);
    LogCapture log;
    EXPECT_EQ(kr_hevc_dpb_new_picture(&d.s, d.l, 4), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Duplicate POC in a sequence: 4.\n"));
}

// With a limit of 2, a picture leaves only when three are waiting. After 0 and 4 nothing goes;
// adding 2 pushes out 0; adding 1 leaves 1, 2 and 4 waiting, and 1 goes.
TEST(HevcDpb, ReorderLimitOutputsSmallestPoc)
{
    Dpb d;
    ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
    EXPECT_EQ(d.output_pocs(2), std::vector<int>{});
    ASSERT_EQ(d.picture(4, KR_HEVC_NAL_TRAIL_R, {-4}), 0);
    EXPECT_EQ(d.output_pocs(2), std::vector<int>{});
    ASSERT_EQ(d.picture(2, KR_HEVC_NAL_TRAIL_R, {-2, 2}), 0);
    EXPECT_EQ(d.output_pocs(2), std::vector<int>{0});
    ASSERT_EQ(d.picture(1, KR_HEVC_NAL_TRAIL_N, {-1, 1, 3}), 0);
    EXPECT_EQ(d.output_pocs(2), std::vector<int>{1});
    // Draining gives the rest in POC order.
    EXPECT_EQ(d.output_pocs(0, 0), (std::vector<int>{2, 4}));
    // Output alone does not free referenced pictures.
    EXPECT_EQ(d.held(), 4);
}

TEST(HevcDpb, RpsMarksAndReleases)
{
    Dpb d;
    ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
    ASSERT_EQ(d.picture(8, KR_HEVC_NAL_TRAIL_R, {-8}), 0);
    ASSERT_EQ(d.picture(4, KR_HEVC_NAL_TRAIL_R, {-4, 4}), 0);
    // From POC 4 the deltas -4 and 4 name POC 0, which precedes it, and POC 8, which follows it in
    // output order although it was decoded earlier.
    EXPECT_EQ(d.s.rps[KR_HEVC_ST_CURR_BEF].nb_refs, 1);
    EXPECT_EQ(d.s.rps[KR_HEVC_ST_CURR_BEF].list[0], 0);
    EXPECT_EQ(d.s.rps[KR_HEVC_ST_CURR_AFT].list[0], 8);
    EXPECT_EQ(d.output_pocs(0, 0), (std::vector<int>{0, 4, 8}));
    // POC 12 keeps only 8: 0 and 4, output and unreferenced, are freed.
    ASSERT_EQ(d.picture(12, KR_HEVC_NAL_TRAIL_R, {-4}), 0);
    EXPECT_EQ(d.held(), 2);
}

TEST(HevcDpb, MissingReferenceOfTrailingPicture)
{
    {
        Dpb d;
        ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
        LogCapture log;
        EXPECT_EQ(d.picture(8, KR_HEVC_NAL_TRAIL_R, {-4}), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Could not find ref with POC 4\n"));
    }
    for (int depth : {8, 10}) {
        SCOPED_TRACE(depth);
        Dpb d(depth);
        d.s.avctx->flags |= NX_CODEC_FLAG_OUTPUT_CORRUPT;
        ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
        ASSERT_EQ(d.picture(8, KR_HEVC_NAL_TRAIL_R, {-4}), 0);
        EXPECT_TRUE(d.s.current_pic->flags & KR_HEVC_PIC_CORRUPT);
        const KRHEVCFrame *gen = d.s.rps[KR_HEVC_ST_CURR_BEF].ref[0];
        ASSERT_NE(gen, nullptr);
        EXPECT_EQ(gen->poc, 4);
        EXPECT_TRUE(gen->flags & KR_HEVC_PIC_GENERATED);
        const NXFrame *f = gen->tf.f;
        for (int c = 0; c < 3; c++) {
            // The last sample of each plane is read, 319,239 for luma and 159,119 for the halved
            // chroma planes, so a fill that stops short of the corner is noticed.
            const int x = c ? 159 : 319, y = c ? 119 : 239;
            const uint8_t *p = f->data[c] + y * f->linesize[c];
            const int v = depth == 8 ? p[x] : reinterpret_cast<const uint16_t *>(p)[x];
            // Mid-grey for the depth: 128 at 8 bits, 512 at 10 bits.
            EXPECT_EQ(v, 1 << (depth - 1)) << c;
        }
        // Generated stand-ins go at the next picture.
        ASSERT_EQ(d.picture(9, KR_HEVC_NAL_TRAIL_R, {-1}), 0);
        for (const KRHEVCFrame &e : d.l->dpb)
            EXPECT_FALSE(e.tf.f && (e.flags & KR_HEVC_PIC_GENERATED));
    }
}

TEST(HevcDpb, CraStartGeneratesSilently)
{
    Dpb d;
    LogCapture log;
    // The set of a CRA names pictures its RASL pictures would use.
    d.s.nal_unit_type = KR_HEVC_NAL_CRA_NUT;
    ASSERT_EQ(d.picture(16, KR_HEVC_NAL_CRA_NUT, {-3, -8}), 0);
    EXPECT_FALSE(log.contains("Could not find ref"));
    EXPECT_EQ(d.s.rps[KR_HEVC_ST_CURR_BEF].nb_refs, 2);
    EXPECT_FALSE(d.s.current_pic->flags & KR_HEVC_PIC_CORRUPT);
}

TEST(HevcDpb, RecoveryPointHidesEarlierPictures)
{
    Dpb d;
    d.s.recovery_poc = 8; // recovery_poc_cnt 8 on a picture with POC 0
    // The reference, POC -1, does not exist, yet the picture is expected to start without an error
    // even though output-corrupt is not set.
    ASSERT_EQ(d.picture(0, KR_HEVC_NAL_TRAIL_R, {-1}), 0);
    EXPECT_FALSE(d.s.current_pic->flags & KR_HEVC_PIC_OUTPUT);
    ASSERT_EQ(d.picture(4, KR_HEVC_NAL_TRAIL_R, {-4}), 0);
    EXPECT_FALSE(d.s.current_pic->flags & KR_HEVC_PIC_OUTPUT);
    // The limit is inclusive: POC 8 equals recovery_poc and is the first picture to be shown.
    ASSERT_EQ(d.picture(8, KR_HEVC_NAL_TRAIL_R, {-4}), 0);
    EXPECT_TRUE(d.s.current_pic->flags & KR_HEVC_PIC_OUTPUT);
    EXPECT_EQ(d.output_pocs(0, 0), std::vector<int>{8});
}

TEST(HevcDpb, SliceListsOrderAndModification)
{
    Dpb d;
    ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
    ASSERT_EQ(d.picture(8, KR_HEVC_NAL_TRAIL_R, {-8}), 0);
    ASSERT_EQ(d.picture(4, KR_HEVC_NAL_TRAIL_R, {-4, 4}), 0);
    KRHEVCSliceHeader &sh = d.s.sh;
    sh.slice_type = KR_HEVC_SLICE_B;
    sh.nb_refs[0] = 3;
    sh.nb_refs[1] = 2;
    sh.slice_temporal_mvp_enabled_flag = 1;
    sh.collocated_list = 1;
    sh.collocated_ref_idx = 1;
    ASSERT_EQ(kr_hevc_build_slice_lists(&d.s), 0);
    // Taken once and read again after the second build, which writes its result into the same
    // lists of the current picture.
    const KRHEVCSliceRefLists *lists = d.s.current_pic->ref_lists;
    // L0 repeats the before-after pass until it is long enough.
    EXPECT_EQ(std::vector<int>(lists->refs[0].list, lists->refs[0].list + 3),
              (std::vector<int>{0, 8, 0}));
    // L1 starts from the pictures after the current one, so the order is 8, 0. Collocated index 1
    // in list 1 is therefore POC 0.
    EXPECT_EQ(std::vector<int>(lists->refs[1].list, lists->refs[1].list + 2),
              (std::vector<int>{8, 0}));
    EXPECT_EQ(d.s.collocated_ref, lists->refs[1].ref[1]);

    sh.rpl_modification_flag[0] = 1;
    // The count has to drop to 2 as well. With 3 the temporary list would be filled by a repeated
    // pass, as for L0 above, and index 2 in the failing case below would exist.
    sh.nb_refs[0] = 2;
    sh.list_entry_lx[0][0] = 1;
    sh.list_entry_lx[0][1] = 1;
    ASSERT_EQ(kr_hevc_build_slice_lists(&d.s), 0);
    EXPECT_EQ(lists->refs[0].list[0], 8);
    EXPECT_EQ(lists->refs[0].list[1], 8);
    // The temporary list holds two pictures: index 2 is out of it.
    sh.list_entry_lx[0][1] = 2;
    LogCapture log;
    EXPECT_EQ(kr_hevc_build_slice_lists(&d.s), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid reference index.\n"));
}

TEST(HevcDpb, BaseLayerFirstAtEqualPocs)
{
    Dpb d;
    KRHEVCLayerContext *l1 = &d.s.layers[1];
    ASSERT_EQ(kr_hevc_activate_sps(&d.s, l1, d.l->sps), 0);
    d.s.nal_unit_type = KR_HEVC_NAL_IDR_N_LP;
    // Equal POCs in both layers: the base layer's picture goes first.
    ASSERT_EQ(kr_hevc_dpb_new_picture(&d.s, d.l, 0), 0);
    // Saved now because current_pic moves on to the second layer's picture with the next call.
    const NXFrame *base = d.s.current_pic->tf.f;
    ASSERT_EQ(kr_hevc_dpb_new_picture(&d.s, l1, 0), 0);
    const NXFrame *second = d.s.current_pic->tf.f;
    EXPECT_EQ(d.s.current_pic->base_entry, 0);
    // Mask 3 covers both layers, and the zero limits send out everything that is waiting.
    ASSERT_EQ(kr_hevc_dpb_bump(&d.s, 3, 3, 0, 0, 0), 0);
    std::vector<const uint8_t *> order;
    NXFrame *f = nx_frame_alloc();
    while (nx_container_fifo_read(d.s.output_queue, f, 0) >= 0) {
        order.push_back(f->data[0]);
        nx_frame_unref(f);
    }
    nx_frame_free(&f);
    // Buffer addresses are compared because the POCs are equal and could not tell the two pictures
    // apart.
    EXPECT_EQ(order, (std::vector<const uint8_t *>{base->data[0], second->data[0]}));
    // The fixture's destructor deactivates only the base layer, so layer 1 is shut down here,
    // again with the pictures released before the SPS.
    kr_hevc_dpb_release_all(&d.s);
    kr_hevc_activate_sps(&d.s, l1, nullptr);
}

// A list is filled by repeating the reference set until it has nb_refs entries. After an IDR
// picture the set is empty and could never fill it, so an error is expected.
TEST(HevcDpb, IntraPictureWithoutReferencesHasNoLists)
{
    Dpb d;
    ASSERT_EQ(d.picture(0, KR_HEVC_NAL_IDR_N_LP), 0);
    d.s.sh.slice_type = KR_HEVC_SLICE_P;
    d.s.sh.nb_refs[0] = 1;
    LogCapture log;
    EXPECT_EQ(kr_hevc_build_slice_lists(&d.s), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Zero refs in the frame RPS.\n"));
}

} // namespace
