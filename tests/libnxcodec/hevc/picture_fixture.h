// A decoder context with an activated SPS (per-picture arrays, DSP tables),
// a current picture and one local context, for tests of the CTU-level
// stages that work on crafted motion fields, maps and sample planes.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/fake_codecs.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"

namespace hevc_fixture {

inline int null_decode(NXCodecContext *, NXFrame *, int *got, NXPacket *)
{
    *got = 0;
    return 0;
}

inline const KRCodec kProgressCodec = {
    .p = {.name = "fakehevcctu", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_HEVC,
          .capabilities = NX_CODEC_CAP_DR1},
    .caps_internal = KR_CODEC_CAP_USES_PROGRESS_FRAMES,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = null_decode},
};

// Layer 0 on an SPS and PPS built from the given fields; picture(poc) makes
// a new current picture whose lists are `lists`.
struct Picture {
    fake::Ctx avctx;
    KRHEVCContext s{};
    KRHEVCLayerContext *l = &s.layers[0];
    KRHEVCLocalContext *lc = nullptr;
    KRHEVCSliceRefLists lists{};
    const KRHEVCSPS *sps = nullptr;
    const KRHEVCPPS *pps = nullptr;

    explicit Picture(const hevc_syntax::SpsFields &sf = {}, const hevc_syntax::PpsFields &pf = {})
        : avctx(fake::open_video(kProgressCodec, sf.width, sf.height))
    {
        EXPECT_TRUE(avctx);
        s.avctx = avctx.get();
        hevc_syntax::Unit v(hevc_syntax::vps_bits({}), 32);
        hevc_syntax::Unit sp(hevc_syntax::sps_bits(sf), 33);
        hevc_syntax::Unit p(hevc_syntax::pps_bits(pf), 34);
        EXPECT_EQ(kr_hevc_decode_vps(&v.gb, s.avctx, &s.ps), 0);
        EXPECT_EQ(kr_hevc_decode_sps(&sp.gb, s.avctx, &s.ps, 0, 0), 0);
        EXPECT_EQ(kr_hevc_decode_pps(&p.gb, s.avctx, &s.ps), 0);
        s.pps = s.ps.pps_list[0];
        pps = s.pps;
        sps = s.ps.sps_list[0];
        EXPECT_EQ(kr_hevc_activate_sps(&s, l, sps), 0);
        s.avctx->pix_fmt = (NXPixelFormat)sps->pixel_format;
        s.output_queue = nx_container_fifo_alloc_frame(0);
        s.recovery_poc = INT_MAX;
        s.decode_layer_mask = s.output_layer_mask = 1;
        lc = static_cast<KRHEVCLocalContext *>(nx_mallocz(sizeof(KRHEVCLocalContext)));
        lc->decoder = &s;
        lc->log_context = s.avctx;
        s.sh.slice_type = KR_HEVC_SLICE_P;
        s.sh.max_num_merge_cand = 5;
        s.sh.nb_refs[0] = 1;
        // The test PPS enables weighted P prediction: identity weights.
        for (int i = 0; i < KR_HEVC_MAX_REFS; i++) {
            s.sh.luma_weight_l0[i] = s.sh.luma_weight_l1[i] = 1;
            for (int c = 0; c < 2; c++)
                s.sh.chroma_weight_l0[i][c] = s.sh.chroma_weight_l1[i][c] = 1;
        }
    }
    ~Picture()
    {
        kr_hevc_dpb_release_all(&s);
        kr_hevc_activate_sps(&s, l, nullptr);
        nx_container_fifo_free(&s.output_queue);
        kr_hevc_ps_uninit(&s.ps);
        nx_free(lc);
    }
    // A new current picture of the given POC; its slice lists are `lists`.
    KRHEVCFrame *picture(int poc)
    {
        s.poc = poc;
        s.nal_unit_type = KR_HEVC_NAL_TRAIL_R;
        EXPECT_EQ(kr_hevc_dpb_new_picture(&s, l, poc), 0);
        s.current_pic->ref_lists = &lists;
        for (int i = 0; i < s.current_pic->ctb_count; i++)
            s.current_pic->ctb_slice_lists[i] = &lists;
        const size_t n = size_t(sps->pic_width_in_min_pbs) * sps->pic_height_in_min_pbs;
        std::memset(s.current_pic->motion_field, 0, n * sizeof(KRHEVCBlockMotion));
        // The maps a picture start clears, and those the decoding of every
        // block would write (the arrays come from a reused heap).
        const size_t bs = size_t(l->bs_map_width) * l->bs_map_height;
        std::memset(l->bs_horizontal, 0, bs);
        std::memset(l->bs_vertical, 0, bs);
        std::memset(l->cbf_luma_map, 0,
                    size_t(sps->pic_width_in_min_tbs) * sps->pic_height_in_min_tbs);
        std::memset(l->pcm_map, 0,
                    size_t(sps->pic_width_in_min_pbs + 1) * (sps->pic_height_in_min_pbs + 1));
        const size_t cbs = size_t(sps->pic_width_in_min_cbs) * sps->pic_height_in_min_cbs;
        std::memset(l->cu_skip_map, 0, cbs);
        std::memset(l->qp_y_map, 0, cbs);
        for (int i = 0; i < sps->pic_size_in_ctbs; i++) {
            l->ctb_slice_addr[i] = 0;
            l->slice_lf_across[i] = 1;
            l->deblock_params[i] = {};
            l->sao_params[i] = {};
        }
        return s.current_pic;
    }
    // Reference index idx of list X names picture ref (its POC).
    void set_ref(int X, int idx, KRHEVCFrame *ref, int long_term = 0)
    {
        KRHEVCRefPicList &r = lists.refs[X];
        r.ref[idx] = ref;
        r.list[idx] = ref ? ref->poc : 0;
        r.is_long_term[idx] = long_term;
        r.nb_refs = std::max(r.nb_refs, idx + 1);
    }
    KRHEVCBlockMotion &motion(int x, int y) const
    {
        const int sh = sps->log2_min_pb_size;
        return s.current_pic->motion_field[(y >> sh) * sps->pic_width_in_min_pbs + (x >> sh)];
    }
    // Fills the motion field over a block.
    void put(int x, int y, int w, int h, const KRHEVCBlockMotion &m) const
    {
        const int step = 1 << sps->log2_min_pb_size;
        for (int j = y; j < y + h; j += step)
            for (int i = x; i < x + w; i += step)
                motion(i, j) = m;
    }
    // The CTB set-up of a single-slice picture for the CTB containing (x, y).
    void enter_ctb(int x, int y)
    {
        const int log2 = sps->log2_ctb_size;
        const int xc = x >> log2 << log2, yc = y >> log2 << log2;
        const int rs = (y >> log2) * sps->pic_width_in_ctbs + (x >> log2);
        kr_hevc_set_ctb_neighbours(lc, l->ctb_slice_addr, pps, sps, xc, yc,
                                   pps->ctb_addr_rs_to_ts[rs]);
    }
};

inline KRHEVCBlockMotion uni(int X, int mvx, int mvy, int ref = 0)
{
    KRHEVCBlockMotion m{};
    m.mv[X] = {int16_t(mvx), int16_t(mvy)};
    m.ref_idx[X] = int8_t(ref);
    m.pred_flag = uint8_t(1 << X);
    return m;
}

inline KRHEVCBlockMotion bi(int x0, int y0, int r0, int x1, int y1, int r1)
{
    KRHEVCBlockMotion m{};
    m.mv[0] = {int16_t(x0), int16_t(y0)};
    m.mv[1] = {int16_t(x1), int16_t(y1)};
    m.ref_idx[0] = int8_t(r0);
    m.ref_idx[1] = int8_t(r1);
    m.pred_flag = KR_HEVC_PF_BI;
    return m;
}

} // namespace hevc_fixture
