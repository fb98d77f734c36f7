// Export of the shared H.264/HEVC SEI state onto frames and the codec
// context, and the AFGS1 branch of the registered user-data reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_sei.h"
#include "libnxcodec/h2645_vui.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/buffer.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/video_side_data.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks what the SEI state turns into on a frame and on the codec context, and how a registered
// user-data message gets into that state. Export owns the state, a context, a 64x48 frame and a
// VUI. A test fills the state by hand or through decode(), calls to_frame() and reads the side
// data with get() or count(). next_frame() replaces the frame alone, so a second to_frame() shows
// which data is used up by the first export and which is repeated.
struct Export {
    KRH2645SEI sei{};
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    NXFrame *frame = nx_frame_alloc();
    KRH2645VUI vui{};
    Export()
    {
        sei.x264_build = -1;
        frame->width = 64;
        frame->height = 48;
    }
    ~Export()
    {
        // Releases the buffers and grain references a test has put into the state and the export
        // has not taken.
        kr_h2645_sei_reset(&sei);
        nx_frame_free(&frame);
        nx_codec_context_free(&avctx);
    }
    int to_frame(int codec_id = NX_CODEC_ID_H264, uint64_t seed = 7)
    {
        // The two 10s are bit depths; the grain test finds the luma one again in its parameters.
        return kr_h2645_sei_to_frame(frame, &sei, codec_id, avctx, &vui, 10, 10, seed);
    }
    // Starts over with an empty frame of the same size.
    void next_frame()
    {
        // The state, the VUI and the context stay as they are. Pointers obtained from get() belong
        // to the old frame and end with it.
        nx_frame_free(&frame);
        frame = nx_frame_alloc();
        frame->width = 64;
        frame->height = 48;
    }
    // Gives a pointer into the frame's own side data, or null if the frame has no entry of this
    // type. T must match the type asked for, as nothing checks it.
    template <typename T> const T *get(NXFrameSideDataType type) const
    {
        const NXFrameSideData *sd = nx_frame_get_side_data(frame, type);
        return sd ? reinterpret_cast<const T *>(sd->data) : nullptr;
    }
    // Needed where one type may occur several times, as with unregistered messages; get() gives a
    // single entry.
    int count(NXFrameSideDataType type) const
    {
        int n = 0;
        for (int i = 0; i < frame->nb_side_data; i++)
            n += frame->side_data[i]->type == type;
        return n;
    }
    // Feeds one message through the shared reader.
    int decode(int type, int codec_id, const Bytes &payload)
    {
        // The readers may look past the payload, hence 64 zero bytes behind it. Both are still
        // given the unpadded size, so a cut message is seen as cut.
        Bytes padded = payload;
        padded.resize(payload.size() + 64, 0);
        KRBitReader gb;
        kr_br_init8(&gb, padded.data(), (int)payload.size());
        KRByteReader gbyte;
        // The byte reader covers the same bytes as the bit reader, and both start at the first
        // one.
        kr_byte_reader_init(&gbyte, padded.data(), (int)payload.size());
        return kr_h2645_sei_message_decode(&sei, type, codec_id, &gb, &gbyte, nullptr);
    }
};

// The caller owns the reference. Tests store it in the SEI state, which then passes it to a frame
// or drops it on reset.
NXBufferRef *buffer_of(const Bytes &b)
{
    NXBufferRef *buf = nx_buffer_alloc(b.size());
    memcpy(buf->data, b.data(), b.size());
    return buf;
}

// One arrangement as the message codes it and the layout expected from it. With exported false the
// last three fields are not compared.
struct StereoCase {
    const char *name;
    int codec_id;
    int arrangement_type;
    int quincunx;
    int interpretation;
    int frame0;
    bool exported;
    unsigned type;
    unsigned view;
    int flags;
};

// For H.264, types 0 to 6 are exported and 7 is not; HEVC leaves out 0 and 6 as well.
// Interpretation must be 1 or 2, and 2 sets flags to 1. Quincunx sampling turns side by side into
// its own layout. Only type 5 has a view, taken from frame0: 1 is left, 0 is right.
const StereoCase kStereoCases[] = {
    {"h264_checkerboard", NX_CODEC_ID_H264, 0, 0, 1, 0, true, NX_STEREO3D_CHECKERBOARD, 0, 0},
    {"h264_columns", NX_CODEC_ID_H264, 1, 0, 1, 0, true, NX_STEREO3D_COLUMNS, 0, 0},
    {"h264_lines_inverted", NX_CODEC_ID_H264, 2, 0, 2, 0, true, NX_STEREO3D_LINES, 0, 1},
    {"h264_sbs", NX_CODEC_ID_H264, 3, 0, 1, 0, true, NX_STEREO3D_SIDEBYSIDE, 0, 0},
    {"h264_sbs_quincunx", NX_CODEC_ID_H264, 3, 1, 1, 0, true, NX_STEREO3D_SIDEBYSIDE_QUINCUNX,
     0, 0},
    {"h264_topbottom", NX_CODEC_ID_H264, 4, 0, 1, 0, true, NX_STEREO3D_TOPBOTTOM, 0, 0},
    {"h264_temporal_left", NX_CODEC_ID_H264, 5, 0, 1, 1, true, NX_STEREO3D_FRAMESEQUENCE,
     NX_STEREO3D_VIEW_LEFT, 0},
    {"h264_temporal_right", NX_CODEC_ID_H264, 5, 0, 1, 0, true, NX_STEREO3D_FRAMESEQUENCE,
     NX_STEREO3D_VIEW_RIGHT, 0},
    {"h264_2d", NX_CODEC_ID_H264, 6, 0, 1, 0, true, NX_STEREO3D_2D, 0, 0},
    {"h264_type7", NX_CODEC_ID_H264, 7, 0, 1, 0, false, 0, 0, 0},
    {"h264_interpretation0", NX_CODEC_ID_H264, 3, 0, 0, 0, false, 0, 0, 0},
    {"h264_interpretation3", NX_CODEC_ID_H264, 3, 0, 3, 0, false, 0, 0, 0},
    {"hevc_checkerboard", NX_CODEC_ID_HEVC, 0, 0, 1, 0, false, 0, 0, 0},
    {"hevc_2d", NX_CODEC_ID_HEVC, 6, 0, 1, 0, false, 0, 0, 0},
    {"hevc_topbottom", NX_CODEC_ID_HEVC, 4, 0, 2, 0, true, NX_STEREO3D_TOPBOTTOM, 0, 1},
};

class SeiStereo : public ::testing::TestWithParam<StereoCase> {};

TEST_P(SeiStereo, ArrangementBecomesStereoLayout)
{
    const StereoCase &c = GetParam();
    Export e;
    e.sei.frame_packing.present = 1;
    e.sei.frame_packing.arrangement_type = c.arrangement_type;
    e.sei.frame_packing.quincunx_sampling_flag = c.quincunx;
    e.sei.frame_packing.content_interpretation_type = c.interpretation;
    e.sei.frame_packing.current_frame_is_frame0_flag = c.frame0;
    ASSERT_EQ(e.to_frame(c.codec_id), 0);
    const NXStereo3D *s = e.get<NXStereo3D>(NX_FRAME_DATA_STEREO3D);
    // An arrangement that cannot be exported is no error: to_frame() has returned 0 and just adds
    // no side data.
    if (!c.exported) {
        EXPECT_EQ(s, nullptr);
        return;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, c.type);
    EXPECT_EQ(s->view, c.view);
    EXPECT_EQ(s->flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeiStereo, ::testing::ValuesIn(kStereoCases),
                         [](const ::testing::TestParamInfo<StereoCase> &i) {
                             // gtest allows only letters, digits and underscores here, so the
                             // names in the table must keep to them and be unique.
                             return std::string(i.param.name);
                         });

TEST(SeiExport, DisplayOrientationGivesMatrixOnlyWhenItTurnsOrFlips)
{
    {
        Export e;
        // Present, but with no rotation and no flip: the identity is not worth a matrix.
        e.sei.display_orientation.present = 1;
        ASSERT_EQ(e.to_frame(), 0);
        EXPECT_EQ(e.count(NX_FRAME_DATA_DISPLAYMATRIX), 0);
    }
    {
        // A quarter turn anticlockwise.
        Export e;
        e.sei.display_orientation.present = 1;
        // A full turn is 65536 units, so 16384 * 360 / 65536 = 90 degrees.
        e.sei.display_orientation.anticlockwise_rotation = 16384;
        ASSERT_EQ(e.to_frame(), 0);
        const int32_t *m = e.get<int32_t>(NX_FRAME_DATA_DISPLAYMATRIX);
        ASSERT_NE(m, nullptr);
        EXPECT_NEAR(nx_display_rotation_get(m), 90.0, 1e-6);
    }
    {
        // A flip alone still gives a matrix, mirrored horizontally.
        Export e;
        e.sei.display_orientation.present = 1;
        e.sei.display_orientation.hflip = 1;
        ASSERT_EQ(e.to_frame(), 0);
        const int32_t *m = e.get<int32_t>(NX_FRAME_DATA_DISPLAYMATRIX);
        ASSERT_NE(m, nullptr);
        // Entries are 16.16 fixed point: -1.0 for x and 1.0 for y.
        EXPECT_EQ(m[0], -(1 << 16));
        EXPECT_EQ(m[4], 1 << 16);
    }
}

TEST(SeiExport, PerFrameDataGoesToOneFrameOnly)
{
    Export e;
    // The array comes from nx_malloc because the SEI state owns it along with the references in
    // it.
    e.sei.unregistered = static_cast<NXBufferRef **>(nx_malloc(2 * sizeof(NXBufferRef *)));
    e.sei.unregistered[0] = buffer_of(Bytes(16, 0xAA));
    e.sei.unregistered[1] = buffer_of(Bytes(20, 0xBB));
    e.sei.unregistered_count = 2;
    e.sei.a53_captions = buffer_of({0xFC, 0x94, 0x20});
    e.sei.afd_present = 1;
    e.sei.afd = 9;
    e.sei.lcevc_data = buffer_of({1, 2, 3});

    ASSERT_EQ(e.to_frame(), 0);
    EXPECT_EQ(e.count(NX_FRAME_DATA_SEI_UNREGISTERED), 2);
    // The references have moved to the frame. If the count stayed at 2, the next frame would get
    // the same messages again.
    EXPECT_EQ(e.sei.unregistered_count, 0);
    const NXFrameSideData *cc = nx_frame_get_side_data(e.frame, NX_FRAME_DATA_A53_CC);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->size, 3u);
    EXPECT_EQ(e.sei.a53_captions, nullptr);
    // Captions are also announced on the context, not just on the frame that carries them.
    EXPECT_TRUE(e.avctx->properties & NX_CODEC_PROPERTY_CLOSED_CAPTIONS);
    const uint8_t *afd = e.get<uint8_t>(NX_FRAME_DATA_AFD);
    ASSERT_NE(afd, nullptr);
    EXPECT_EQ(*afd, 9);
    EXPECT_EQ(e.sei.afd_present, 0);
    const NXFrameSideData *lcevc = nx_frame_get_side_data(e.frame, NX_FRAME_DATA_LCEVC);
    ASSERT_NE(lcevc, nullptr);
    EXPECT_EQ(lcevc->size, 3u);
    EXPECT_EQ(e.sei.lcevc_data, nullptr);

    e.next_frame();
    ASSERT_EQ(e.to_frame(), 0);
    // Captions, AFD, LCEVC and both unregistered messages were used up by the first export, so
    // nothing at all is left for this frame.
    EXPECT_EQ(e.frame->nb_side_data, 0);
}

TEST(SeiExport, HdrMetadataGoesToEveryFrameAndToTheContext)
{
    Export e;
    // A reference into the state, so the values set through it are what to_frame() reads.
    KRH2645SEIMasteringDisplay &md = e.sei.mastering_display;
    md.present = 2;
    // green, blue, red as in the message
    const uint16_t prim[3][2] = {{8500, 39850}, {6550, 2300}, {35400, 14600}};
    memcpy(md.display_primaries, prim, sizeof(prim));
    md.white_point[0] = 15635;
    md.white_point[1] = 16450;
    md.max_luminance = 10000000;
    md.min_luminance = 50;
    e.sei.content_light = {2, 1000, 400};
    e.sei.ambient_viewing_environment = {1, 3140000, 15635, 16450};

    // Two exports from unchanged state: unlike captions, this metadata must still be there for the
    // second frame.
    for (int frame = 0; frame < 2; frame++) {
        LogCapture log;
        ASSERT_EQ(e.to_frame(), 0);
        const auto *m = e.get<NXMasteringDisplayMetadata>(NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->display_primaries[0][0].num, 35400); // red from the third
        EXPECT_EQ(m->display_primaries[1][1].num, 39850); // green from the first
        EXPECT_EQ(m->display_primaries[2][0].num, 6550);  // blue from the second
        // Chromaticities count in steps of 1/50000: red x is 35400 / 50000 = 0.7080, as in the log
        // line below.
        EXPECT_EQ(m->display_primaries[0][0].den, 50000);
        EXPECT_EQ(m->white_point[1].num, 16450);
        EXPECT_EQ(m->max_luminance.num, 10000000);
        // Luminance counts in steps of 1/10000: 10000000 / 10000 = 1000 for the maximum, 50 /
        // 10000 = 0.005 for the minimum.
        EXPECT_EQ(m->max_luminance.den, 10000);
        EXPECT_TRUE(m->has_primaries);
        EXPECT_TRUE(m->has_luminance);
        EXPECT_TRUE(log.contains("Mastering Display Metadata:\n"));
        EXPECT_TRUE(log.contains("r(0.7080,0.2920) g(0.1700,0.7970) b(0.1310 0.0460) "
                                 "wp(0.3127, 0.3290)\n"));
        EXPECT_TRUE(log.contains("min_luminance=0.005000, max_luminance=1000.000000\n"));
        EXPECT_TRUE(log.contains("MaxCLL=1000, MaxFALL=400\n"));
        const auto *c = e.get<NXContentLightMetadata>(NX_FRAME_DATA_CONTENT_LIGHT_LEVEL);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->MaxCLL, 1000u);
        EXPECT_EQ(c->MaxFALL, 400u);
        const auto *a =
            e.get<NXAmbientViewingEnvironment>(NX_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ambient_illuminance.num, 3140000);
        // Illuminance has the luminance scale, 3140000 / 10000 = 314, while the light's x and y
        // have the chromaticity one.
        EXPECT_EQ(a->ambient_illuminance.den, 10000);
        EXPECT_EQ(a->ambient_light_x.den, 50000);
        e.next_frame();
    }

    // Runs after two frame exports and still finds all three kinds, so those exports did not use
    // them up.
    ASSERT_EQ(kr_h2645_sei_to_context(e.avctx, &e.sei), 0);
    int types = 0;
    for (int i = 0; i < e.avctx->nb_decoded_side_data; i++) {
        const NXFrameSideDataType t = e.avctx->decoded_side_data[i]->type;
        // One bit for each kind, so the order in the list does not matter: 1 + 2 + 4 = 7 once all
        // three have been seen.
        types |= (t == NX_FRAME_DATA_MASTERING_DISPLAY_METADATA) << 0 |
                 (t == NX_FRAME_DATA_CONTENT_LIGHT_LEVEL) << 1 |
                 (t == NX_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT) << 2;
    }
    EXPECT_EQ(types, 7);
}

TEST(SeiExport, OutOfRangeMasteringValuesAreMarkedInvalidAndNotLogged)
{
    Export e;
    KRH2645SEIMasteringDisplay &md = e.sei.mastering_display;
    md.present = 2;
    // Every primary starts out valid, which leaves the single value changed below as the only bad
    // one.
    for (auto &p : md.display_primaries) {
        p[0] = 10000;
        p[1] = 10000;
    }
    // One step over the largest y allowed, 42000. A single bad coordinate is enough to clear
    // has_primaries for the whole set.
    md.display_primaries[1][1] = 42001;
    md.white_point[0] = md.white_point[1] = 15000;
    md.max_luminance = 100; // below the least maximum
    md.min_luminance = 50;
    LogCapture log;
    ASSERT_EQ(e.to_frame(), 0);
    const auto *m = e.get<NXMasteringDisplayMetadata>(NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    // The side data is attached all the same. Readers have to look at has_primaries and
    // has_luminance before they use the values.
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->has_primaries);
    EXPECT_FALSE(m->has_luminance);
    EXPECT_FALSE(log.contains("Mastering Display Metadata"));

    // A zero minimum is refused only under strict compliance.
    md.display_primaries[1][1] = 10000;
    md.max_luminance = 10000000;
    md.min_luminance = 0;
    for (int strict : {0, 1}) {
        // With strict 0 the zero minimum passes and has_luminance is set; with 1 it is cleared.
        // The primaries, valid again, are not affected.
        e.avctx->strict = strict;
        e.next_frame();
        ASSERT_EQ(e.to_frame(), 0);
        m = e.get<NXMasteringDisplayMetadata>(NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->has_primaries);
        EXPECT_EQ(m->has_luminance, strict == 0) << strict;
    }
}

// Builds a reference-counted grain description, the form in which the SEI state holds it;
// resetting the state releases it. The values sit at the far end of what the counts cover: with
// two intervals and three model values, [0][1][2] is the last one used. It is negative, so a lost
// sign would show.
KRH2645SEIFilmGrainCharacteristics *new_grain()
{
    auto *fg = static_cast<KRH2645SEIFilmGrainCharacteristics *>(
        nx_refstruct_alloc_ext(sizeof(KRH2645SEIFilmGrainCharacteristics), 0, nullptr, nullptr));
    fg->present = 1;
    fg->model_id = 1;
    fg->blending_mode_id = 1;
    fg->log2_scale_factor = 5;
    fg->comp_model_present_flag[0] = 1;
    fg->num_intensity_intervals[0] = 2;
    fg->num_model_values[0] = 3;
    fg->intensity_interval_lower_bound[0][1] = 128;
    fg->intensity_interval_upper_bound[0][1] = 255;
    fg->comp_model_value[0][1][2] = -7;
    return fg;
}

TEST(SeiExport, H274FilmGrainFollowsRepetitionAndPersistence)
{
    struct Case {
        int codec_id;
        int repetition_period;
        int persistence_flag;
        bool again;
    };
    // H.264 repeats the grain according to repetition_period, HEVC according to persistence_flag.
    // Each row gives the other field the opposite meaning, so going by the wrong one changes the
    // result.
    const Case cases[] = {
        {NX_CODEC_ID_H264, 0, 1, false},
        {NX_CODEC_ID_H264, 1, 0, true},
        {NX_CODEC_ID_HEVC, 1, 0, false},
        {NX_CODEC_ID_HEVC, 0, 1, true},
    };
    for (const Case &c : cases) {
        Export e;
        e.vui.video_signal_type_present_flag = 1;
        e.vui.video_full_range_flag = 1;
        e.vui.colour_description_present_flag = 1;
        e.vui.colour_primaries = 9;
        e.vui.transfer_characteristics = 16;
        e.vui.matrix_coeffs = 9;
        // The state takes over this reference, and Export's destructor drops whatever is left of
        // it.
        e.sei.film_grain = new_grain();
        e.sei.film_grain->repetition_period = c.repetition_period;
        e.sei.film_grain->persistence_flag = c.persistence_flag;
        ASSERT_EQ(e.to_frame(c.codec_id, 0x1234), 0);
        const auto *p = e.get<NXFilmGrainParams>(NX_FRAME_DATA_FILM_GRAIN_PARAMS);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, NX_FILM_GRAIN_PARAMS_H274);
        EXPECT_EQ(p->seed, 0x1234u);
        EXPECT_EQ(p->width, 64);
        EXPECT_EQ(p->height, 48);
        EXPECT_EQ(p->bit_depth_luma, 10);
        // The grain has no colour description of its own, so range and colours come from the VUI:
        // full range gives JPEG, and 9, 16, 9 are passed on.
        EXPECT_EQ(p->color_range, NXCOL_RANGE_JPEG);
        EXPECT_EQ((int)p->color_primaries, 9);
        EXPECT_EQ((int)p->color_trc, 16);
        EXPECT_EQ((int)p->color_space, 9);
        EXPECT_EQ(p->codec.h274.model_id, 1);
        EXPECT_EQ(p->codec.h274.log2_scale_factor, 5);
        EXPECT_EQ(p->codec.h274.num_intensity_intervals[0], 2);
        EXPECT_EQ(p->codec.h274.intensity_interval_lower_bound[0][1], 128);
        EXPECT_EQ(p->codec.h274.comp_model_value[0][1][2], -7);
        EXPECT_TRUE(e.avctx->properties & NX_CODEC_PROPERTY_FILM_GRAIN);

        e.next_frame();
        // The state has not been touched since the first export, so only the repetition rule
        // decides whether this frame gets grain too.
        ASSERT_EQ(e.to_frame(c.codec_id), 0);
        EXPECT_EQ(e.count(NX_FRAME_DATA_FILM_GRAIN_PARAMS), c.again ? 1 : 0) << c.codec_id;
    }
}

TEST(SeiExport, H274GrainWithOwnColourDescriptionIgnoresTheVui)
{
    Export e;
    e.vui.video_signal_type_present_flag = 1;
    // Full range in the VUI against 0 in the grain message: MPEG range below proves that the
    // message won.
    e.vui.video_full_range_flag = 1;
    e.sei.film_grain = new_grain();
    e.sei.film_grain->separate_colour_description_present_flag = 1;
    e.sei.film_grain->bit_depth_luma = 8;
    // Differs from luma and from the 10 that to_frame() passes, so a swapped or wrongly sourced
    // depth is caught.
    e.sei.film_grain->bit_depth_chroma = 9;
    e.sei.film_grain->full_range = 0;
    e.sei.film_grain->color_primaries = 1;
    e.sei.film_grain->transfer_characteristics = 1;
    e.sei.film_grain->matrix_coeffs = 1;
    ASSERT_EQ(e.to_frame(), 0);
    const auto *p = e.get<NXFilmGrainParams>(NX_FRAME_DATA_FILM_GRAIN_PARAMS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bit_depth_luma, 8);
    EXPECT_EQ(p->bit_depth_chroma, 9);
    EXPECT_EQ(p->color_range, NXCOL_RANGE_MPEG);
    EXPECT_EQ((int)p->color_space, 1);
}

// One AFGS1 message with a single 10-bit luma-only set at index 3 with
// seed 0x1234, behind the T.35 header of the AOM provider.
const Bytes kAomT35 = {0xB5, 0x58, 0x90, 0x01, 0x80, 0x06, 0x38, 0x91, 0xa4,
                       0x05, 0x00, 0x3c, 0x34, 0x0b, 0x26, 0x88, 0x24};

TEST(SeiExport, AomFilmGrainFromT35ReachesTheFrame)
{
    Export e;
    ASSERT_EQ(e.decode(KR_SEI_TYPE_USER_DATA_REGISTERED_ITU_T_T35, NX_CODEC_ID_HEVC, kAomT35), 0);
    EXPECT_EQ(e.sei.aom_film_grain.enable, 1);
    ASSERT_NE(e.sei.aom_film_grain.sets[3], nullptr);

    KRH2645SEI copy{};
    // The copy shares the stored set by reference: both states point at the same data.
    ASSERT_EQ(kr_h2645_sei_ctx_replace(&copy, &e.sei), 0);
    EXPECT_EQ(copy.aom_film_grain.enable, 1);
    ASSERT_NE(copy.aom_film_grain.sets[3], nullptr);
    EXPECT_EQ(copy.aom_film_grain.sets[3]->data, e.sei.aom_film_grain.sets[3]->data);
    // Must drop only the copy's reference, as the export below still reads the set through e.sei.
    kr_h2645_sei_reset(&copy);

    ASSERT_EQ(e.to_frame(NX_CODEC_ID_HEVC), 0);
    const auto *p = e.get<NXFilmGrainParams>(NX_FRAME_DATA_FILM_GRAIN_PARAMS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, NX_FILM_GRAIN_PARAMS_AV1);
    EXPECT_EQ(p->seed, 0x1234u);

    // A message cut after the provider-oriented byte is reported; reset
    // drops the stored sets.
    Bytes bad = kAomT35;
    // Keeps B5 58 90 01: country, provider and the provider-oriented code, with no grain data
    // behind them.
    bad.resize(4);
    EXPECT_EQ(e.decode(KR_SEI_TYPE_USER_DATA_REGISTERED_ITU_T_T35, NX_CODEC_ID_HEVC, bad),
              NXERROR_INVALIDDATA);
    kr_h2645_sei_reset(&e.sei);
    EXPECT_EQ(e.sei.aom_film_grain.enable, 0);
    EXPECT_EQ(e.sei.aom_film_grain.sets[3], nullptr);
}

TEST(SeiExport, AomT35IsUnsupportedInH264)
{
    Export e;
    LogCapture log;
    // The same bytes that HEVC accepts. H.264 returns 0 as well, but only logs the message and
    // stores nothing.
    ASSERT_EQ(e.decode(KR_SEI_TYPE_USER_DATA_REGISTERED_ITU_T_T35, NX_CODEC_ID_H264, kAomT35), 0);
    // 0xB5 is 181 and the provider bytes 0x58 0x90 read as 0x5890, which is 22672.
    EXPECT_TRUE(log.contains("Unsupported User Data Registered ITU-T T35 SEI message "
                             "(country_code = 181, provider_code = 22672)\n"));
    EXPECT_EQ(e.sei.aom_film_grain.sets[3], nullptr);
}

} // namespace
