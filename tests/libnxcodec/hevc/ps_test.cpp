// HEVC parameter sets of real streams, the parameter-set store and picture
// order count, and the video parameter set.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

namespace {

using namespace hevc_syntax;

// Feeds every VPS, SPS and PPS of an Annex B file to the store.
void read_parameter_sets(const std::string &name, Store &s)
{
    std::ifstream f(test_data_path(name), std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // An unreadable or empty file stops here. ASSERT leaves only this helper, not the calling
    // test, so callers check the list pointers themselves before they dereference them.
    ASSERT_FALSE(data.empty());
    PaddedBuffer buf(data);
    KRH2645Packet pkt{};
    ASSERT_EQ(kr_h2645_packet_split(&pkt, buf.data(), buf.size(), nullptr, 0, NX_CODEC_ID_HEVC, 0),
              0);
    int sets = 0;
    for (int i = 0; i < pkt.nal_count; i++) {
        KRH2645NAL &nal = pkt.nals[i];
        KRBitReader gb;
        // The reader gets the unit's own bit count from the splitter, header included, so the 16
        // header bits have to be skipped before a decoder sees the payload. Unit does the same for
        // sets built by hand.
        kr_br_init(&gb, nal.data, nal.size_bits);
        kr_br_skip(&gb, 16);
        int ret = 0;
        if (nal.type == 32)
            ret = kr_hevc_decode_vps(&gb, s.avctx, &s.ps);
        else if (nal.type == 33)
            ret = kr_hevc_decode_sps(&gb, s.avctx, &s.ps, (unsigned)nal.nuh_layer_id, 0);
        else if (nal.type == 34)
            ret = kr_hevc_decode_pps(&gb, s.avctx, &s.ps);
        else
            continue;
        // A failing unit is reported with its index and the loop goes on, so one run shows the
        // result of every set in the file.
        EXPECT_EQ(ret, 0) << "unit " << i;
        sets++;
    }
    // A usable stream has at least one VPS, one SPS and one PPS. Without this check a file with
    // none of them would pass silently, as other unit types are skipped.
    EXPECT_GE(sets, 3);
    kr_h2645_packet_uninit(&pkt);
}

struct FixtureCase {
    const char *file;
    int pixel_format;
    int bit_depth;
    int profile_idc;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
};

class HevcFixtureSets : public testing::TestWithParam<FixtureCase> {};

// Values x265 was told (the settings string in the stream) and checked by
// hand against the bits of the VPS, SPS and PPS.
TEST_P(HevcFixtureSets, MatchWhatTheEncoderWrote)
{
    const FixtureCase &c = GetParam();
    Store s;
    read_parameter_sets(c.file, s);
    const KRHEVCVPS *vps = s.ps.vps_list[0];
    const KRHEVCSPS *sps = s.ps.sps_list[0];
    const KRHEVCPPS *pps = s.ps.pps_list[0];
    ASSERT_TRUE(vps && sps && pps);

    EXPECT_EQ(vps->vps_max_layers, 1);
    EXPECT_EQ(vps->vps_max_sub_layers, 1);
    EXPECT_EQ(vps->num_layers, 1);
    EXPECT_EQ(vps->ptl.general.profile_idc, c.profile_idc);
    EXPECT_EQ(vps->ptl.general.level_idc, 60);

    // Pointer equality, not equal contents: the SPS must refer to the very object in the store.
    // The same is checked for the PPS and its SPS below.
    EXPECT_EQ(sps->vps, vps);
    EXPECT_EQ(sps->ptl.general.profile_idc, c.profile_idc);
    EXPECT_EQ(sps->ptl.general.level_idc, 60);
    EXPECT_TRUE(sps->ptl.general.progressive_source_flag);
    EXPECT_EQ(sps->chroma_format_idc, 1);
    EXPECT_EQ(sps->pic_width_in_luma_samples, 320);
    EXPECT_EQ(sps->pic_height_in_luma_samples, 240);
    EXPECT_EQ(sps->bit_depth_luma, c.bit_depth);
    EXPECT_EQ(sps->bit_depth_chroma, c.bit_depth);
    EXPECT_EQ(sps->pixel_format, c.pixel_format);
    EXPECT_EQ(sps->log2_max_poc_lsb, 8);
    // bframes 4, ref 3
    EXPECT_EQ(sps->sub_layer_dpb[0].max_dec_pic_buffering, 5);
    EXPECT_EQ(sps->sub_layer_dpb[0].max_num_reorder_pics, 2);
    // The block size is the sum of two coded values, log2 3 for the smallest coding block and a
    // difference of 3, which gives 64x64.
    EXPECT_EQ(sps->log2_ctb_size, 6);
    EXPECT_EQ(sps->log2_min_cb_size, 3);
    EXPECT_EQ(sps->log2_min_tb_size, 2);
    EXPECT_EQ(sps->log2_max_tb_size, 5);
    EXPECT_EQ(sps->max_transform_hierarchy_depth_inter, 0);
    EXPECT_EQ(sps->max_transform_hierarchy_depth_intra, 0);
    // Sizes in blocks are rounded up: 320 / 64 is 5, and 240 / 64 is 3.75 and becomes 4, so the
    // picture has 5 * 4 = 20 blocks and the last one has address 19.
    EXPECT_EQ(sps->pic_width_in_ctbs, 5);
    EXPECT_EQ(sps->pic_height_in_ctbs, 4);
    EXPECT_EQ(sps->pic_size_in_ctbs, 20);
    // Six QP steps for each bit above 8: 0 for the 8-bit stream and 12 for the 10-bit one. The
    // sample shift on the next line is 1 as soon as samples take two bytes.
    EXPECT_EQ(sps->qp_bd_offset, 6 * (c.bit_depth - 8));
    EXPECT_EQ(sps->sample_shift, c.bit_depth > 8);
    EXPECT_FALSE(sps->scaling_list_enabled_flag);
    EXPECT_FALSE(sps->amp_enabled_flag);
    EXPECT_TRUE(sps->sample_adaptive_offset_enabled_flag);
    EXPECT_FALSE(sps->pcm_enabled_flag);
    EXPECT_EQ(sps->num_short_term_ref_pic_sets, 0u);
    EXPECT_TRUE(sps->sps_temporal_mvp_enabled_flag);
    EXPECT_TRUE(sps->strong_intra_smoothing_enabled_flag);
    EXPECT_TRUE(sps->vui_parameters_present_flag);
    EXPECT_TRUE(sps->vui.vui_timing_info_present_flag);
    EXPECT_EQ(sps->vui.vui_num_units_in_tick, c.num_units_in_tick);
    EXPECT_EQ(sps->vui.vui_time_scale, c.time_scale);
    EXPECT_FALSE(sps->vui.vui_hrd_parameters_present_flag);
    EXPECT_EQ(sps->chroma_shift_x[1], 1);
    EXPECT_EQ(sps->chroma_shift_y[2], 1);

    EXPECT_EQ(pps->sps, sps);
    EXPECT_TRUE(pps->sign_data_hiding_enabled_flag);
    EXPECT_TRUE(pps->weighted_pred_flag);
    EXPECT_FALSE(pps->weighted_bipred_flag);
    EXPECT_FALSE(pps->tiles_enabled_flag);
    EXPECT_TRUE(pps->entropy_coding_sync_enabled_flag);
    EXPECT_EQ(pps->num_tile_columns, 1);
    // A single tile covers the picture, so its column is 5 blocks wide and its row 4 high. Raster
    // and tile order then agree, which the last address, 19, confirms.
    EXPECT_EQ(pps->col_width[0], 5);
    EXPECT_EQ(pps->row_height[0], 4);
    EXPECT_EQ(pps->ctb_addr_rs_to_ts[19], 19);
    EXPECT_EQ(pps->tile_id[19], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HevcFixtureSets,
    testing::Values(FixtureCase{"hevc-main-320x240.hevc", NX_PIX_FMT_YUV420P, 8, 1, 1000, 30000},
                    FixtureCase{"hevc-main10-320x240.hevc", NX_PIX_FMT_YUV420P10LE, 10, 2, 1, 30}));

// The sweep of scripts/make-hevc-streams.sh: each stream declares what
// x265 was told.
struct SweepCase {
    const char *file;
    int width, height; // coded
    // Luma samples cut off on the right and at the bottom. The 322x178 stream is coded as 328x184,
    // the next multiples of 8, so both are 6; the bitstream holds them in chroma units, 3 each for
    // 4:2:0.
    unsigned crop_right, crop_bottom;
    int pixel_format;
    int profile_idc;
    int log2_ctb_size;
    bool wpp, scaling, amp, tskip, weighted_bipred, lossless, constrained_intra;
};

class HevcSweepSets : public testing::TestWithParam<SweepCase> {};

TEST_P(HevcSweepSets, DeclareTheEncoderSettings)
{
    const SweepCase &c = GetParam();
    Store s;
    read_parameter_sets(std::string("hevc/") + c.file, s);
    const KRHEVCSPS *sps = s.ps.sps_list[0];
    const KRHEVCPPS *pps = s.ps.pps_list[0];
    ASSERT_TRUE(sps && pps);
    EXPECT_EQ(sps->pic_width_in_luma_samples, c.width);
    EXPECT_EQ(sps->pic_height_in_luma_samples, c.height);
    EXPECT_EQ(sps->cropping_window.right, c.crop_right);
    EXPECT_EQ(sps->cropping_window.bottom, c.crop_bottom);
    EXPECT_EQ(sps->pixel_format, c.pixel_format);
    EXPECT_EQ(sps->ptl.general.profile_idc, c.profile_idc);
    EXPECT_EQ(sps->log2_ctb_size, c.log2_ctb_size);
    EXPECT_EQ(pps->entropy_coding_sync_enabled_flag, c.wpp);
    EXPECT_EQ(sps->scaling_list_enabled_flag, c.scaling);
    EXPECT_EQ(sps->amp_enabled_flag, c.amp);
    EXPECT_EQ(pps->transform_skip_enabled_flag, c.tskip);
    EXPECT_EQ(pps->weighted_bipred_flag, c.weighted_bipred);
    EXPECT_EQ(pps->transquant_bypass_enabled_flag, c.lossless);
    EXPECT_EQ(pps->constrained_intra_pred_flag, c.constrained_intra);
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, HevcSweepSets,
    testing::Values(
        SweepCase{"slices-wpp-720p.hevc", 1280, 720, 0, 0, NX_PIX_FMT_YUV420P, 1, 6, true, false,
                  true, true, true, false, false},
        SweepCase{"main10-322x178-ctu32-lossless.hevc", 328, 184, 6, 6, NX_PIX_FMT_YUV420P10LE,
                  2, 5, false, false, false, false, false, true, false},
        SweepCase{"yuv422p10.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV422P10LE, 4, 6, false, false,
                  false, false, false, false, false},
        SweepCase{"yuv444p.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV444P, 4, 6, false, false, false,
                  false, false, false, false},
        SweepCase{"main12.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV420P12LE, 4, 6, false, false,
                  false, false, false, false, false},
        SweepCase{"scaling-lists.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV420P, 1, 6, false, true,
                  false, false, false, false, false},
        SweepCase{"ctu16.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV420P, 1, 4, false, false, false,
                  false, false, false, false},
        SweepCase{"constrained-intra.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV420P, 1, 6, false,
                  false, false, false, false, false, true},
        SweepCase{"no-wpp.hevc", 320, 240, 0, 0, NX_PIX_FMT_YUV420P, 1, 6, false, false, false,
                  false, false, false, false}));

// --- store and picture order count ---

TEST(HevcPsStore, ChangedVpsDropsTheSetsBuiltOnIt)
{
    // Two chains share the store: SPS 0 on VPS 0 with PPS 0 and 1, and SPS 1 on VPS 1 with PPS 2.
    // Replacing VPS 0 must clear the first chain down to its PPS and leave the second one alone.
    Store s;
    VpsFields v1;
    v1.vps_id = 1;
    ASSERT_EQ(s.vps(VpsFields{}), 0);
    ASSERT_EQ(s.vps(v1), 0);
    SpsFields s0, s1;
    s1.sps_id = 1;
    s1.vps_id = 1;
    ASSERT_EQ(s.sps(s0), 0);
    ASSERT_EQ(s.sps(s1), 0);
    PpsFields p0, p1, p2;
    p1.pps_id = 1;
    p2.pps_id = 2;
    p2.sps_id = 1;
    ASSERT_EQ(s.pps(p0), 0);
    ASSERT_EQ(s.pps(p1), 0);
    ASSERT_EQ(s.pps(p2), 0);
    // The pointers are kept for comparison, so the test sees that the second chain still consists
    // of the same objects and was not rebuilt.
    const KRHEVCSPS *sps1 = s.ps.sps_list[1];
    const KRHEVCPPS *pps2 = s.ps.pps_list[2];

    // The id stays 0 and only the timing part differs, which is enough to make the content
    // different from the stored VPS.
    VpsFields changed;
    changed.timing = true;
    ASSERT_EQ(s.vps(changed), 0);
    EXPECT_EQ(s.ps.sps_list[0], nullptr);
    EXPECT_EQ(s.ps.pps_list[0], nullptr);
    EXPECT_EQ(s.ps.pps_list[1], nullptr);
    EXPECT_EQ(s.ps.sps_list[1], sps1);
    EXPECT_EQ(s.ps.pps_list[2], pps2);
}

TEST(HevcPsStore, IdenticalRepeatsKeepEveryObject)
{
    Store s;
    ASSERT_EQ(s.vps(), 0);
    ASSERT_EQ(s.sps(SpsFields{}), 0);
    ASSERT_EQ(s.pps(PpsFields{}), 0);
    // Streams repeat their parameter sets, and anything built on a set holds pointers to it. An
    // identical repeat must therefore leave the stored object in place, unlike the changed sets in
    // the tests around this one.
    const void *before[3] = {s.ps.vps_list[0], s.ps.sps_list[0], s.ps.pps_list[0]};
    ASSERT_EQ(s.vps(), 0);
    ASSERT_EQ(s.sps(SpsFields{}), 0);
    ASSERT_EQ(s.pps(PpsFields{}), 0);
    EXPECT_EQ(s.ps.vps_list[0], before[0]);
    EXPECT_EQ(s.ps.sps_list[0], before[1]);
    EXPECT_EQ(s.ps.pps_list[0], before[2]);
}

TEST(HevcPsStore, ChangedSpsDropsItsPpsUntilResent)
{
    Store s;
    ASSERT_EQ(s.vps(), 0);
    ASSERT_EQ(s.sps(SpsFields{}), 0);
    ASSERT_EQ(s.pps(PpsFields{}), 0);
    SpsFields other;
    other.width = 640;
    ASSERT_EQ(s.sps(other), 0);
    EXPECT_EQ(s.ps.pps_list[0], nullptr);
    // The same PPS bits are accepted again, but now they are read against the new SPS: 640 / 64
    // gives 10 columns where the first SPS had 5.
    ASSERT_EQ(s.pps(PpsFields{}), 0);
    EXPECT_EQ(s.ps.pps_list[0]->sps->pic_width_in_ctbs, 10);
}

TEST(HevcPoc, WrapsAroundTheLsbRange)
{
    struct {
        int poc_tid0, lsb, type, poc;
    } const cases[] = {
        {30, 2, 1, 34}, {30, 15, 1, 31}, {2, 15, 1, -1}, {-15, 15, 1, -17},
        {30, 2, 16, 2}, {-15, 9, 17, 9}, {100, 3, 18, 3}, {30, 2, 19, 34},
    };
    // With 4 LSB bits the range is 16. POC 30 has LSB 14 and MSB 16; a new LSB of 2 is 12 lower,
    // at least half the range, so the MSB goes up to 32 and the result is 34. From POC 2, LSB 15
    // is 13 higher, so the MSB drops to -16 and gives -1. Types 16 to 18 take MSB 0, so only the
    // LSB remains; type 19 is computed like type 1.
    for (const auto &c : cases)
        EXPECT_EQ(kr_hevc_compute_poc(4, c.poc_tid0, c.lsb, c.type), c.poc)
            << c.poc_tid0 << " " << c.lsb << " " << c.type;
}

// --- video parameter set ---

TEST(HevcVps, ReservedBitsAndHrdCount)
{
    struct {
        const char *name;
        VpsFields f;
        int ret;
    } cases[] = {
        {"reserved 0xfffe", [] { VpsFields f; f.reserved = 0xfffe; return f; }(),
         NXERROR_INVALIDDATA},
        {"hrd = layer sets",
         [] { VpsFields f; f.timing = true; f.num_layer_sets = 2; f.num_hrd = 2; return f; }(), 0},
        {"hrd above layer sets",
         [] { VpsFields f; f.timing = true; f.num_layer_sets = 2; f.num_hrd = 3; return f; }(),
         NXERROR_INVALIDDATA},
        {"two sub-layers",
         [] { VpsFields f; f.max_sub_layers = 2; f.timing = true; f.num_hrd = 1; return f; }(),
         0},
    };
    // Each case gets a fresh store, so a set found in slot 0 can only come from this case: it must
    // be there after success and absent after a refusal.
    for (const auto &c : cases) {
        Store s;
        EXPECT_EQ(s.vps(c.f), c.ret) << c.name;
        EXPECT_EQ(s.ps.vps_list[0] != nullptr, c.ret == 0) << c.name;
    }
}

TEST(HevcVps, HrdCountBeyondTheBitsLeftFails)
{
    // 1,023 layer sets of one flag each, then 1,023 HRD records announced in
    // a unit that cannot hold them.
    BitString b = vps_bits([] {
        VpsFields f;
        f.num_layer_sets = 1024;
        return f;
    }());
    BitString cut;
    // The copy leaves out the last bit, which is the zero timing flag of a one-layer VPS, and a
    // set flag with the timing fields takes its place. The count 1023 does not exceed the 1024
    // layer sets, so it is the lack of bits after it that has to cause the refusal.
    for (size_t i = 0; i + 1 < b.size(); i++)
        cut.append(b.bit(i), 1);
    cut.append("1");
    cut.append(1001, 32);
    cut.append(30000, 32);
    cut.append("0");
    cut.append_ue(1023);
    Store s;
    LogCapture log;
    EXPECT_EQ(s.vps(cut), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("vps_num_hrd_parameters 1023 is invalid\n"));
}

// The extension after the alignment: PTL without profile, then the
// scalability fields of a two-layer stream.
BitString two_layer_extension(uint16_t mask, int dimension_id)
{
    BitString e;
    e.append(0, 8);        // level_idc of the profile-less PTL
    e.append("0");         // splitting_flag
    e.append(mask, 16);
    // One dimension is coded for each set mask bit. Bit 15 is scalability type 0, so 0x8000 is
    // depth, 0x4000 is type 1 (multiview) and 0x1000 is type 3 (auxiliary pictures).
    const int n = __builtin_popcount(mask);
    // The length must hold the value: an id of 2 needs two bits, 0 and 1 fit in one. The last
    // dimension carries dimension_id and the ones before it carry 1.
    const int len = dimension_id > 1 ? 2 : 1;
    for (int j = 0; j < n; j++)
        e.append((uint64_t)len - 1, 3); // dimension_id_len_minus1
    e.append("0");                      // vps_nuh_layer_id_present_flag
    for (int j = 0; j < n; j++)
        e.append((uint64_t)(j == n - 1 ? dimension_id : 1), len);
    e.append(0, 4);     // view_id_len
    e.append("1");      // direct_dependency_flag
    e.append("0");      // vps_sub_layers_max_minus1_present_flag
    e.append("0");      // max_tid_ref_present_flag
    e.append("0");      // default_ref_layers_active_flag
    e.append_ue(0);     // vps_num_profile_tier_level_minus1
    e.append_ue(0);     // num_add_olss
    e.append(0, 2);     // default_output_layer_idc
    e.append_ue(0);     // vps_num_rep_formats_minus1
    // The representation format: 320x240, then a set flag that announces chroma format 1 and two
    // depths coded minus 8, so both are 8 bits. The test reads the width and luma depth back.
    e.append(320, 16);
    e.append(240, 16);
    e.append("1");
    e.append(1, 2);
    e.append(0, 4);
    e.append(0, 4);
    e.append("0");      // conformance window
    e.append("00");     // max_one_active_ref_layer, poc_lsb_aligned
    e.append("0");      // sub_layer_flag_info_present_flag
    // Buffer sizes minus one for the two layers, then the reorder count and the latency. The coded
    // 4 comes back as ml_max_dec_pic_buffering 5.
    e.append_ue(4);
    e.append_ue(4);
    e.append_ue(2);
    e.append_ue(0);
    e.append_ue(0);     // direct_dep_type_len_minus2
    e.append("0");
    e.append(0, 2);     // direct_dependency_type
    e.append_ue(0);
    e.append("0");
    return e;
}

TEST(HevcVps, TwoLayerExtensions)
{
    struct {
        const char *name;
        uint16_t mask;
        int dimension_id;
        int layers;
        const char *message;
    } const cases[] = {
        {"multiview", 0x4000, 1, 2, nullptr},
        {"alpha", 0x1000, 1, 2, nullptr},
        {"alpha dimension 2", 0x1000, 2, 1,
         "Unsupported dimension_id 2 for HEVC_SCALABILITY_AUXILIARY\n"},
        {"depth only", 0x8000, 1, 1, "Scalability type 0 not supported\n"},
    };
    // Decoding returns 0 in all four cases. An extension that is not supported is only logged, and
    // the VPS is stored with one layer, so the base layer stays decodable.
    for (const auto &c : cases) {
        VpsFields f;
        f.max_layers = 2;
        f.max_layer_id = 1;
        f.num_layer_sets = 2;
        f.layer1_flags = 3;
        f.extension = true;
        f.ext = two_layer_extension(c.mask, c.dimension_id);
        Store s;
        LogCapture log;
        ASSERT_EQ(s.vps(f), 0) << c.name;
        const KRHEVCVPS *vps = s.ps.vps_list[0];
        EXPECT_EQ(vps->num_layers, c.layers) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << log.text();
            EXPECT_TRUE(log.contains("Ignoring unsupported VPS extension\n")) << c.name;
        } else {
            EXPECT_EQ(vps->layer_idx[1], 1) << c.name;
            EXPECT_EQ(vps->ols1_output_layer_mask, 3u) << c.name;
            EXPECT_EQ(vps->rep_pic_width, 320) << c.name;
            EXPECT_EQ(vps->rep_bit_depth_luma, 8) << c.name;
            EXPECT_EQ(vps->ml_max_dec_pic_buffering, 5) << c.name;
            // The extension writer must agree with the parser to the last bit; a log line about
            // overreading would show that they had drifted apart.
            EXPECT_FALSE(log.contains("Overread")) << c.name;
        }
    }
}

TEST(HevcVps, ThreeLayersAreRefusedButStored)
{
    VpsFields f;
    f.max_layers = 3;
    f.extension = true;
    Store s;
    LogCapture log;
    // The VPS is accepted although the extension payload is empty: with three layers the result
    // falls back to a single layer, and the log tells why.
    ASSERT_EQ(s.vps(f), 0);
    EXPECT_EQ(s.ps.vps_list[0]->num_layers, 1);
    EXPECT_TRUE(log.contains("VPS has 3 layers, only 2 layers are supported\n"));
}

// --- profile, tier and level ---

TEST(HevcPtl, ProfileZeroTakesTheFirstCompatibilityFlag)
{
    BitString b;
    // Profile 0 with only compatibility flag 2 set, which is bit 29 of the word. The parser must
    // take the profile from the first set flag and report 2.
    append_ptl(b, 0, 93, 1u << (31 - 2));
    Unit u(b, 33);
    KRHEVCProfileTierLevel ptl{};
    LogCapture log;
    ASSERT_EQ(kr_hevc_parse_profile_tier_level(&u.gb, nullptr, 1, &ptl, 1), 0);
    EXPECT_EQ(ptl.general.profile_idc, 2);
    EXPECT_EQ(ptl.general.level_idc, 93);
    EXPECT_TRUE(log.contains("Unknown profile bitstream\n"));
}

TEST(HevcPtl, TwoSubLayersNeed24BitsAfterTheGeneralEntry)
{
    for (int extra : {16, 24}) {
        BitString b;
        append_ptl(b, 1, 60);
        BitString cut;
        // Dropping the last 8 bits removes the level byte, so the appended zeros first supply the
        // level. Of 16 extra bits only 8 then remain, too few for the 16 bits of sub-layer flags
        // and alignment; of 24, exactly 16 remain and parsing succeeds.
        for (size_t i = 0; i < b.size() - 8; i++)
            cut.append(b.bit(i), 1);
        cut.append(0, extra);
        Unit u(cut, 33);
        KRHEVCProfileTierLevel ptl{};
        LogCapture log;
        const int ret = kr_hevc_parse_profile_tier_level(&u.gb, nullptr, 1, &ptl, 2);
        EXPECT_EQ(ret, extra < 24 ? -1 : 0) << extra;
        EXPECT_EQ(log.contains("PTL information too short\n"), extra < 24) << extra;
    }
}

} // namespace
