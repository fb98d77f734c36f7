// The HEVC decoder context: stream parameters exported at open from the
// extradata, the available-view exports of a VPS, and the per-picture
// arrays of an activated SPS.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/mem.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"

namespace {

using hevc_syntax::Bytes;

// An Annex B unit of the given type around the payload bits.
void append_unit(Bytes &out, const BitString &payload, int type)
{
    const Bytes unit = hevc_syntax::Unit::bytes_of(payload, type);
    // The four-byte start code marks where a unit begins, so repeated calls build one extradata
    // buffer of several parameter sets.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
}

// Opens the "hevc" decoder on the given extradata and owns the context until the end of the test.
// The result of the open is kept in ret because gtest's fatal assertions cannot be used in a
// constructor; each test asserts it before reading the context.
struct Opened {
    NXCodecContext *ctx = nullptr;
    int ret = -1;
    explicit Opened(const Bytes &extradata)
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name("hevc");
        ctx = nx_codec_context_alloc(codec);
        // 11x7 matches no SPS used with this struct, so a test can tell a size left alone from an
        // exported one.
        ctx->width = 11;
        ctx->height = 7;
        // The zeroed padding lies past the data and is not counted in extradata_size.
        ctx->extradata = static_cast<uint8_t *>(nx_mallocz(extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        std::copy(extradata.begin(), extradata.end(), ctx->extradata);
        ctx->extradata_size = (int)extradata.size();
        ret = nxcodec_open2(ctx, codec, nullptr);
    }
    ~Opened() { nx_codec_context_free(&ctx); }
};

TEST(HevcContext, ExtradataWithoutSpsLeavesTheSizeAlone)
{
    Bytes ex;
    // 32 is the VPS unit type and 33, used below, the SPS type.
    append_unit(ex, hevc_syntax::vps_bits({}), 32);
    Opened o(ex);
    ASSERT_EQ(o.ret, 0);
    EXPECT_EQ(o.ctx->width, 11);
    EXPECT_EQ(o.ctx->height, 7);
}

TEST(HevcContext, LowestSpsIdIsExported)
{
    Bytes ex;
    append_unit(ex, hevc_syntax::vps_bits({}), 32);
    hevc_syntax::SpsFields one;
    // The SPS with id 1 comes first in the extradata, so exporting the first one found would give
    // 640x480 and fail.
    one.sps_id = 1;
    one.width = 640;
    one.height = 480;
    append_unit(ex, hevc_syntax::sps_bits(one), 33);
    hevc_syntax::SpsFields zero;
    zero.width = 320;
    zero.height = 240;
    zero.bit_depth = 10;
    append_unit(ex, hevc_syntax::sps_bits(zero), 33);
    Opened o(ex);
    ASSERT_EQ(o.ret, 0);
    EXPECT_EQ(o.ctx->width, 320);
    EXPECT_EQ(o.ctx->height, 240);
    EXPECT_EQ(o.ctx->pix_fmt, NX_PIX_FMT_YUV420P10LE);
    // No reordering field is set above, so this 2 rests on the defaults of the syntax helpers.
    EXPECT_EQ(o.ctx->has_b_frames, 2);
}

// ids[i] is the view id of layer i. An empty want_ids or want_pos means that a count of 0 is
// expected.
struct ViewCase {
    int layers;
    uint16_t ids[2];
    bool ref_displays;
    std::vector<unsigned> want_ids, want_pos;
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter
// instead of dumping its bytes.
void PrintTo(const ViewCase &c, std::ostream *os) { *os << c.layers << " layers"; }

class HevcViewExport : public ::testing::TestWithParam<ViewCase> {};

TEST_P(HevcViewExport, AvailableViews)
{
    const ViewCase &c = GetParam();
    KRHEVCContext s{};
    KRHEVCVPS vps{};
    vps.num_layers = c.layers;
    vps.view_id_val[0] = c.ids[0];
    vps.view_id_val[1] = c.ids[1];
    // One reference display with view 1 on the left and view 0 on the right; positions are
    // expected only in cases that set this.
    if (c.ref_displays) {
        s.sei.ref_displays.present = 1;
        s.sei.ref_displays.num_ref_displays = 1;
        s.sei.ref_displays.left_view_id[0] = 1;
        s.sei.ref_displays.right_view_id[0] = 0;
    }
    ASSERT_EQ(kr_hevc_export_view_info(&s, &vps), 0);
    EXPECT_EQ(std::vector<unsigned>(s.view_ids_available,
                                    s.view_ids_available + s.view_ids_available_count),
              c.want_ids);
    EXPECT_EQ(std::vector<unsigned>(s.view_pos_available,
                                    s.view_pos_available + s.view_pos_available_count),
              c.want_pos);
    // The context is a bare local that no decoder close will clean up, so the exported arrays are
    // freed here.
    nx_freep_t(&s.view_ids_available);
    nx_freep_t(&s.view_pos_available);
}

// A single layer with view id 0 exports nothing, while a single layer with id 3 is listed. In the
// last case id 5 is in neither eye of the display and gives UNSPEC, and id 1 matches the left
// view.
INSTANTIATE_TEST_SUITE_P(
    Vps, HevcViewExport,
    ::testing::Values(ViewCase{1, {0, 0}, false, {}, {}}, ViewCase{1, {3, 0}, false, {3}, {}},
                      // View ids beyond 0 are held whole (they are not positions).
                      ViewCase{2, {0, 65535}, false, {0, 65535}, {}},
                      ViewCase{2, {1, 0}, true, {1, 0},
                               {NX_STEREO3D_VIEW_LEFT, NX_STEREO3D_VIEW_RIGHT}},
                      ViewCase{2, {5, 1}, true, {5, 1},
                               {NX_STEREO3D_VIEW_UNSPEC, NX_STEREO3D_VIEW_LEFT}}));

// The arrays of an activated SPS have the sizes the CTU stages index.
TEST(HevcContext, ActivatedSpsArrays)
{
    hevc_syntax::Store store;
    hevc_syntax::SpsFields f;
    f.width = 208;
    f.height = 120;
    // The VPS goes in before the SPS that refers to it; the activation below is expected to take
    // s.vps from that SPS.
    ASSERT_EQ(store.vps(), 0);
    ASSERT_EQ(store.sps(f), 0);
    const KRHEVCSPS *sps = store.ps.sps_list[0];
    ASSERT_NE(sps, nullptr);
    KRHEVCContext s{};
    s.avctx = store.avctx;
    KRHEVCLayerContext *l = &s.layers[0];
    ASSERT_EQ(kr_hevc_activate_sps(&s, l, sps), 0);
    EXPECT_EQ(l->sps, sps);
    EXPECT_EQ(s.vps, sps->vps);
    // One entry per 4 samples plus one extra in each direction: 208x120 gives 53x31, so the last
    // index written below is 53 * 31 - 1 = 1642.
    EXPECT_EQ(l->bs_map_width, (208 >> 2) + 1);
    EXPECT_EQ(l->bs_map_height, (120 >> 2) + 1);
    for (const void *p : {(const void *)l->sao_params, (const void *)l->deblock_params,
                          (const void *)l->cu_skip_map, (const void *)l->cu_depth_map,
                          (const void *)l->cbf_luma_map, (const void *)l->intra_mode_map,
                          (const void *)l->pcm_map, (const void *)l->slice_lf_across,
                          (const void *)l->ctb_slice_addr, (const void *)l->qp_y_map,
                          (const void *)l->bs_horizontal, (const void *)l->bs_vertical,
                          (const void *)l->motion_field_pool,
                          (const void *)l->ctb_slice_lists_pool})
        EXPECT_NE(p, nullptr);
    // Last elements are addressable (the sanitizer build checks the sizes).
    l->ctb_slice_addr[((208 >> sps->log2_min_cb_size) + 1) * ((120 >> sps->log2_min_cb_size) + 1) - 1] = -1;
    l->pcm_map[(sps->pic_width_in_min_pbs + 1) * (sps->pic_height_in_min_pbs + 1) - 1] = 0;
    l->bs_vertical[l->bs_map_width * l->bs_map_height - 1] = 0;
    // The context started zeroed, so a set function pointer shows that activation also filled in
    // the DSP table.
    EXPECT_EQ(s.hevcdsp.idct[0] != nullptr, true);
    // Activating a null SPS succeeds and drops the layer's state, which also serves as this test's
    // cleanup.
    ASSERT_EQ(kr_hevc_activate_sps(&s, l, nullptr), 0);
    EXPECT_EQ(l->sps, nullptr);
    EXPECT_EQ(l->ctb_slice_addr, nullptr);
    EXPECT_EQ(s.vps, nullptr);
}

} // namespace
