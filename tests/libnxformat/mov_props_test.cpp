// Presentation property boxes of MOV/MP4 tracks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/dict.h"
#include "libnxutil/dovi_meta.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxformat/mov_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Looks in the codec parameters, where the colr, clap and dvcC/dvvC readers leave their results.
// The entry still belongs to `par`; null means that no entry of that type was added, and several
// tests check for just that.
const NXPacketSideData *side_data(const NXCodecParameters *par, NXPacketSideDataType type)
{
    return nx_side_data_array_get(par->coded_side_data, par->nb_coded_side_data, type);
}

// Views a track's record in place, without a copy or a check of its type: T must be the struct
// that the field really holds. As nothing is copied, a pointer taken before a second box shows
// whether that box changed the record.
template <typename T> const T *track_payload(const uint8_t *p) { return reinterpret_cast<const T *>(p); }

// Compares the terms unreduced, so 1000/10000 does not match 1/10. The tests thereby pin the
// denominator a reader picks as well as the value.
bool rational_is(NXRational q, int num, int den) { return q.num == num && q.den == den; }

TEST(MovColr, NclxWithUnnamedValuesAndFullRange)
{
    MovFixture m;
    // Primaries 3 has no name and must come out as 2, unspecified, while 16 and 9 pass through.
    // The top bit of the last byte, 0x80, is the full range flag.
    ASSERT_EQ(m.run(kr_mov_read_colr, "colr", BoxBytes().fourcc("nclx").u16(3).u16(16).u16(9).u8(0x80)), 0);
    EXPECT_EQ(m.par->color_primaries, 2);
    EXPECT_EQ(m.par->color_trc, 16);
    EXPECT_EQ(m.par->color_space, 9);
    EXPECT_EQ(m.par->color_range, NXCOL_RANGE_JPEG);
}

TEST(MovColr, NclcLeavesRangeAlone)
{
    MovFixture m;
    // An nclc payload ends after its three values. With no range byte to read, the range must stay
    // unspecified and not become limited.
    ASSERT_EQ(m.run(kr_mov_read_colr, "colr", BoxBytes().fourcc("nclc").u16(1).u16(1).u16(1)), 0);
    EXPECT_EQ(m.par->color_primaries, 1);
    EXPECT_EQ(m.par->color_range, NXCOL_RANGE_UNSPECIFIED);
}

TEST(MovColr, ProfileBecomesIccSideData)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_colr, "colr", BoxBytes().fourcc("prof").bytes({1, 2, 3, 4, 5})), 0);
    const NXPacketSideData *sd = side_data(m.par, NX_PKT_DATA_ICC_PROFILE);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(Bytes(sd->data, sd->data + sd->size), (Bytes{1, 2, 3, 4, 5}));
}

TEST(MovColr, ProfileLargerThanTheInputIsRefused)
{
    MovFixture m;
    // The reader is called directly so that the box can claim 1 << 29 bytes, 536870912, while the
    // input holds 12. The claim has to fail with no profile attached.
    MemFile f(BoxBytes().fourcc("prof").zeros(8).b);
    EXPECT_EQ(kr_mov_read_colr(&m.c, f.pb, KRMovBox{kr_mov_tag("colr"), 1 << 29}), NXERROR_INVALIDDATA);
    EXPECT_EQ(side_data(m.par, NX_PKT_DATA_ICC_PROFILE), nullptr);
}

TEST(MovColr, OtherTypesAreIgnored)
{
    MovFixture m;
    LogCapture log;
    // A colour type outside nclx, nclc and prof is no error: the reader returns 0 and names the
    // type in the log.
    ASSERT_EQ(m.run(kr_mov_read_colr, "colr", BoxBytes().fourcc("rICC").zeros(4)), 0);
    EXPECT_TRUE(log.contains("unsupported color_parameter_type rICC\n"));
}

TEST(MovPasp, KeepsSpacingUnlessVerticalIsZero)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_pasp, "pasp", BoxBytes().u32(4).u32(3)), 0);
    EXPECT_EQ(m.sc->h_spacing, 4);
    EXPECT_EQ(m.sc->v_spacing, 3);
    // A zero vertical spacing would make the ratio meaningless, so this second box must not
    // replace the 4 already stored with its 5.
    ASSERT_EQ(m.run(kr_mov_read_pasp, "pasp", BoxBytes().u32(5).u32(0)), 0);
    EXPECT_EQ(m.sc->h_spacing, 4);
}

// Payload of a clap box: width, height, horizontal and vertical offset, each a numerator followed
// by the denominator 1. Negative offsets travel as their 32-bit two's complement pattern.
BoxBytes clap(int aw, int ah, int ho, int vo)
{
    return BoxBytes().u32(aw).u32(1).u32(ah).u32(1).u32(ho).u32(1).u32(vo).u32(1);
}

TEST(MovClap, CropsTheBottomRows)
{
    MovFixture m;
    m.par->width = 1920;
    m.par->height = 1088;
    // The offset moves the aperture's centre from the picture's centre. Top is (1088 - 1080) / 2 -
    // 4 = 0, which leaves 1088 - 1080 - 0 = 8 rows to cut at the bottom.
    ASSERT_EQ(m.run(kr_mov_read_clap, "clap", clap(1920, 1080, 0, static_cast<uint32_t>(-4))), 0);
    const NXPacketSideData *sd = side_data(m.par, NX_PKT_DATA_FRAME_CROPPING);
    ASSERT_NE(sd, nullptr);
    // Four little-endian 32-bit counts make the 16 bytes; the size is asserted before they are
    // read.
    ASSERT_EQ(sd->size, 16u);
    EXPECT_EQ(NX_RL32(sd->data), 0u);      // top
    EXPECT_EQ(NX_RL32(sd->data + 4), 8u);  // bottom
    EXPECT_EQ(NX_RL32(sd->data + 8), 0u);  // left
    EXPECT_EQ(NX_RL32(sd->data + 12), 0u); // right
}

TEST(MovClap, FullApertureAddsNothing)
{
    MovFixture m;
    m.par->width = 640;
    m.par->height = 480;
    ASSERT_EQ(m.run(kr_mov_read_clap, "clap", clap(640, 480, 0, 0)), 0);
    // When all four crops are zero no entry is added, so its absence means that the whole picture
    // is shown.
    EXPECT_EQ(side_data(m.par, NX_PKT_DATA_FRAME_CROPPING), nullptr);
}

TEST(MovClap, InvalidBoxFailsOnlyWhenExploding)
{
    // In the second case the width fits, but an offset of 1 puts the left edge at 1 and the right
    // edge at 641, past the 640 columns.
    const BoxBytes cases[] = {
        clap(700, 480, 0, 0),                                      // wider than the picture
        clap(640, 480, 1, 0),                                      // runs off the right edge
        BoxBytes().u32(640).u32(0).u32(480).u32(1).zeros(16),      // zero denominator
    };
    for (const BoxBytes &b : cases) {
        MovFixture m;
        m.par->width = 640;
        m.par->height = 480;
        LogCapture log;
        EXPECT_EQ(m.run(kr_mov_read_clap, "clap", b), 0);
        EXPECT_TRUE(log.contains("Invalid clap box\n"));
        // The same fixture reads the same box again, so the setting alone turns the logged,
        // tolerated box into an error. Neither pass may leave cropping behind.
        m.fc->error_recognition = NX_EF_EXPLODE;
        EXPECT_EQ(m.run(kr_mov_read_clap, "clap", b), NXERROR_INVALIDDATA);
        EXPECT_EQ(side_data(m.par, NX_PKT_DATA_FRAME_CROPPING), nullptr);
    }
}

TEST(MovFiel, FieldOrders)
{
    // The high byte is the field count, the low byte the order. One field means progressive (1);
    // with two fields 1, 6, 9 and 14 select orders 2 to 5, and an unlisted detail such as 5 gives
    // 0, unknown.
    const struct {
        unsigned v;
        int order;
    } cases[] = {{0x0100, 1}, {0x0201, 2}, {0x0206, 3}, {0x0209, 4}, {0x020E, 5}, {0x0205, 0}, {0, 0}};
    for (const auto &t : cases) {
        MovFixture m;
        // Starts from a value no case expects, so the cases that end at 0 prove that the reader
        // wrote it.
        m.par->field_order = 7;
        ASSERT_EQ(m.run(kr_mov_read_fiel, "fiel", BoxBytes().u16(t.v)), 0);
        EXPECT_EQ(m.par->field_order, t.order) << std::hex << t.v;
    }
    MovFixture m;
    // One byte cannot hold both the count and the order.
    EXPECT_EQ(m.run(kr_mov_read_fiel, "fiel", BoxBytes().u8(1)), NXERROR_INVALIDDATA);
}

TEST(MovMdcv, ReordersPrimariesAndIgnoresDuplicates)
{
    MovFixture m;
    // The box stores green, blue, red and then the white point, while the record is indexed red,
    // green, blue. So 1,2 go to index 1, 3,4 to index 2 and 5,6 to index 0; the numbers run from 1
    // to 8 to make a swap visible.
    BoxBytes b = BoxBytes().u16(1).u16(2).u16(3).u16(4).u16(5).u16(6).u16(7).u16(8).u32(1000).u32(5);
    ASSERT_EQ(m.run(kr_mov_read_mdcv, "mdcv", b), 0);
    const auto *md = track_payload<NXMasteringDisplayMetadata>(m.sc->mastering);
    ASSERT_NE(md, nullptr);
    EXPECT_TRUE(rational_is(md->display_primaries[1][0], 1, 50000)); // green first
    EXPECT_TRUE(rational_is(md->display_primaries[2][1], 4, 50000));
    EXPECT_TRUE(rational_is(md->display_primaries[0][0], 5, 50000));
    EXPECT_TRUE(rational_is(md->white_point[1], 8, 50000));
    EXPECT_TRUE(rational_is(md->max_luminance, 1000, 10000));
    EXPECT_TRUE(rational_is(md->min_luminance, 5, 10000));
    EXPECT_TRUE(md->has_primaries && md->has_luminance);

    // The first record wins. A second mdcv, or an SmDm that fills the same field, returns success
    // but only logs, and the 1000 read through the earlier pointer must survive the zeros.
    LogCapture log;
    ASSERT_EQ(m.run(kr_mov_read_mdcv, "mdcv", BoxBytes().zeros(24)), 0);
    EXPECT_TRUE(log.contains("Ignoring duplicate Mastering Display Color Volume\n"));
    EXPECT_TRUE(rational_is(md->max_luminance, 1000, 10000));
    ASSERT_EQ(m.run(kr_mov_read_smdm, "SmDm", BoxBytes().zeros(28)), 0);
    EXPECT_TRUE(log.contains("Ignoring duplicate Mastering Display Metadata\n"));
}

TEST(MovSmdm, ReadsFixedPointValues)
{
    MovFixture m;
    // Unlike mdcv, this box opens with four bytes of version and flags and stores red first, so no
    // reordering takes place.
    BoxBytes b = BoxBytes().u32(0).u16(10).u16(11).u16(12).u16(13).u16(14).u16(15).u16(16).u16(17);
    b.u32(256000).u32(16);
    ASSERT_EQ(m.run(kr_mov_read_smdm, "SmDm", b), 0);
    const auto *md = track_payload<NXMasteringDisplayMetadata>(m.sc->mastering);
    ASSERT_NE(md, nullptr);
    EXPECT_TRUE(rational_is(md->display_primaries[0][0], 10, 65536));
    EXPECT_TRUE(rational_is(md->white_point[0], 16, 65536));
    // Each value keeps its own fixed-point scale: chromaticities have 16 fraction bits, the
    // maximum 8 and the minimum 14. So 256000/256 is 1000 and 16/16384 is just under 0.001.
    EXPECT_TRUE(rational_is(md->max_luminance, 256000, 256));
    EXPECT_TRUE(rational_is(md->min_luminance, 16, 16384));

    MovFixture v1;
    LogCapture log;
    // The payload is 28 bytes, as long as the valid one above, so the version byte alone decides.
    // The box is skipped with success and no record is allocated.
    ASSERT_EQ(v1.run(kr_mov_read_smdm, "SmDm", BoxBytes().u8(1).zeros(27)), 0);
    EXPECT_EQ(v1.sc->mastering, nullptr);
    EXPECT_TRUE(log.contains("Unsupported Mastering Display Metadata box version 1\n"));
}

TEST(MovLightLevel, ClliAndCollShareOneRecord)
{
    MovFixture m;
    // clli starts straight with its two values, while CoLL below puts four bytes of version and
    // flags in front of them.
    ASSERT_EQ(m.run(kr_mov_read_clli, "clli", BoxBytes().u16(1000).u16(400)), 0);
    const auto *cll = track_payload<NXContentLightMetadata>(m.sc->coll);
    ASSERT_NE(cll, nullptr);
    EXPECT_EQ(cll->MaxCLL, 1000u);
    EXPECT_EQ(cll->MaxFALL, 400u);
    LogCapture log;
    // Both boxes fill one field, so the later CoLL is dropped with a log line and 1000 stays.
    ASSERT_EQ(m.run(kr_mov_read_coll, "CoLL", BoxBytes().u32(0).u16(1).u16(2)), 0);
    EXPECT_TRUE(log.contains("Ignoring duplicate COLL\n"));
    EXPECT_EQ(cll->MaxCLL, 1000u);

    // Each payload is too short for two values: the CoLL ends after its version and flags, the
    // clli after its first value.
    MovFixture small;
    EXPECT_EQ(small.run(kr_mov_read_coll, "CoLL", BoxBytes().u32(0)), NXERROR_INVALIDDATA);
    EXPECT_EQ(small.run(kr_mov_read_clli, "clli", BoxBytes().u16(1)), NXERROR_INVALIDDATA);
}

TEST(MovAmve, ReadsViewingEnvironment)
{
    MovFixture m;
    // Illuminance is in units of 1/10000, giving 314, and the chromaticities in units of 1/50000,
    // giving 0.3127 and 0.329.
    ASSERT_EQ(m.run(kr_mov_read_amve, "amve", BoxBytes().u32(3140000).u16(15635).u16(16450)), 0);
    const auto *a = track_payload<NXAmbientViewingEnvironment>(m.sc->ambient);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(rational_is(a->ambient_illuminance, 3140000, 10000));
    EXPECT_TRUE(rational_is(a->ambient_light_x, 15635, 50000));
    EXPECT_TRUE(rational_is(a->ambient_light_y, 16450, 50000));
}

TEST(MovDvcc, ConfigurationBecomesSideData)
{
    MovFixture m;
    // Version 1.0, profile 8, level 6, RPU and BL present, compatibility 1.
    BoxBytes b = BoxBytes().u8(1).u8(0).u16(8 << 9 | 6 << 3 | 0x5).u8(0x10).zeros(19);
    // The 16-bit word packs 7 bits of profile, 6 of level and 3 presence flags: 8 << 9 | 6 << 3 |
    // 5 is 0x1035. The compatibility id is the upper half of the next byte, so 0x10 reads as 1.
    ASSERT_EQ(m.run(kr_mov_read_dvcc_dvvc, "dvvC", b), 0);
    const NXPacketSideData *sd = side_data(m.par, NX_PKT_DATA_DOVI_CONF);
    ASSERT_NE(sd, nullptr);
    const auto *dovi = reinterpret_cast<const NXDOVIDecoderConfigurationRecord *>(sd->data);
    EXPECT_EQ(dovi->dv_profile, 8);
    EXPECT_EQ(dovi->dv_level, 6);
    EXPECT_EQ(dovi->dv_bl_signal_compatibility_id, 1);

    // Two bytes end before the profile and level word, so the box is refused.
    MovFixture short_box;
    EXPECT_EQ(short_box.run(kr_mov_read_dvcc_dvvc, "dvcC", BoxBytes().u16(0)), NXERROR_INVALIDDATA);
}

TEST(MovVpcc, ColourFields)
{
    MovFixture m;
    // After version, flags, profile and level, 0x81 holds bit depth 8 in its top four bits, chroma
    // subsampling 0 in the next three and the full range flag in the lowest.
    BoxBytes b = BoxBytes().u8(1).u24(0).u8(0).u8(10).u8(0x81).u8(9).u8(16).u8(200).u16(0);
    ASSERT_EQ(m.run(kr_mov_read_vpcc, "vpcC", b), 0);
    EXPECT_EQ(m.par->color_range, NXCOL_RANGE_JPEG);
    EXPECT_EQ(m.par->color_primaries, 9);
    EXPECT_EQ(m.par->color_trc, 16);
    EXPECT_EQ(m.par->color_space, 2); // 200 has no name

    MovFixture init;
    // The last 16-bit value is the size of codec initialization data. VP9 in MP4 has none, so a
    // size of 2 is refused.
    BoxBytes with_init = BoxBytes().u8(1).u24(0).zeros(6).u16(2);
    EXPECT_EQ(init.run(kr_mov_read_vpcc, "vpcC", with_init), NXERROR_INVALIDDATA);
}

TEST(MovSt3d, ModesAndDuplicates)
{
    const struct {
        unsigned mode;
        NXStereo3DType type;
    } cases[] = {{0, NX_STEREO3D_2D}, {1, NX_STEREO3D_TOPBOTTOM}, {2, NX_STEREO3D_SIDEBYSIDE}};
    for (const auto &t : cases) {
        MovFixture m;
        ASSERT_EQ(m.run(kr_mov_read_st3d, "st3d", BoxBytes().u32(0).u8(t.mode)), 0);
        ASSERT_NE(m.sc->stereo3d, nullptr);
        EXPECT_EQ(track_payload<NXStereo3D>(m.sc->stereo3d)->type, t.type);
        // A second st3d on the same track is an error, unlike the repeated mastering or light
        // level boxes above, which are skipped.
        EXPECT_EQ(m.run(kr_mov_read_st3d, "st3d", BoxBytes().u32(0).u8(t.mode)), NXERROR_INVALIDDATA);
    }
    MovFixture m;
    // An unknown mode is no error, but it must not leave a stereo record with a made-up type.
    ASSERT_EQ(m.run(kr_mov_read_st3d, "st3d", BoxBytes().u32(0).u8(5)), 0);
    EXPECT_EQ(m.sc->stereo3d, nullptr);
}

TEST(MovHfov, FieldOfViewInThousandths)
{
    MovFixture m;
    // The box creates the stereo record itself when the track has none; 90000/1000 is 90 degrees.
    ASSERT_EQ(m.run(kr_mov_read_hfov, "hfov", BoxBytes().u32(90000)), 0);
    const auto *s = track_payload<NXStereo3D>(m.sc->stereo3d);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(rational_is(s->horizontal_field_of_view, 90000, 1000));
    EXPECT_EQ(m.run(kr_mov_read_hfov, "hfov", BoxBytes().u16(1)), NXERROR_INVALIDDATA);
}

// Wraps a projection box in the nesting the reader expects: svhd with an empty string, then proj
// holding prhd and the projection. The prhd angles are 16.16 fixed point: yaw 90, pitch 0, roll
// -5. The roll is shifted as unsigned, giving 0xFFFB0000, to avoid shifting a negative number.
BoxBytes sv3d(const BoxBytes &projection_box)
{
    BoxBytes svhd = box("svhd", BoxBytes().u32(0).u8(0));
    BoxBytes prhd = box("prhd", BoxBytes().u32(0).u32(90u << 16).u32(0).u32(static_cast<uint32_t>(-5) << 16));
    BoxBytes proj = box("proj", BoxBytes().append(prhd).append(projection_box));
    return BoxBytes().append(svhd).append(proj);
}

TEST(MovSv3d, Projections)
{
    // An equi payload is version and flags, then the top, bottom, left and right bounds. Zero
    // bounds mean the full sphere and a nonzero one makes it a tile. A cbmp payload has a layout,
    // here 0, and then the padding.
    const struct {
        const char *name;
        BoxBytes projection;
        NXSphericalProjection expect;
        uint32_t padding, right;
    } cases[] = {
        {"equi", box("equi", BoxBytes().u32(0).zeros(16)), NX_SPHERICAL_EQUIRECTANGULAR, 0, 0},
        {"tiled", box("equi", BoxBytes().u32(0).u32(0).u32(0).u32(10).u32(10)),
         NX_SPHERICAL_EQUIRECTANGULAR_TILE, 0, 10},
        {"cubemap", box("cbmp", BoxBytes().u32(0).u32(0).u32(4)), NX_SPHERICAL_CUBEMAP, 4, 0},
    };
    for (const auto &t : cases) {
        MovFixture m;
        ASSERT_EQ(m.run(kr_mov_read_sv3d, "sv3d", sv3d(t.projection)), 0) << t.name;
        const auto *s = track_payload<NXSphericalMapping>(m.sc->spherical);
        ASSERT_NE(s, nullptr) << t.name;
        EXPECT_EQ(s->projection, t.expect) << t.name;
        EXPECT_EQ(s->yaw, 90 << 16);
        EXPECT_EQ(s->roll, -5 * 65536);
        EXPECT_EQ(s->padding, t.padding);
        EXPECT_EQ(s->bound_right, t.right);
    }
}

TEST(MovSv3d, BadBoundsAndUnknownProjections)
{
    MovFixture m;
    LogCapture log;
    // Top 0xFFFFFFF0 plus bottom 0x10 is exactly 2^32, which wraps to 0 in 32 bits. A check on the
    // plain sum would take these bounds for empty ones.
    EXPECT_EQ(m.run(kr_mov_read_sv3d, "sv3d",
                    sv3d(box("equi", BoxBytes().u32(0).u32(0xFFFFFFF0).u32(0x10).zeros(8)))),
              NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid bounding rectangle coordinates 0,4294967280,0,16\n"));
    // An unknown projection is skipped with success. The fixture is shared, so the null check
    // below covers the refused box as well.
    EXPECT_EQ(m.run(kr_mov_read_sv3d, "sv3d", sv3d(box("mesh", BoxBytes().u32(0)))), 0);
    EXPECT_TRUE(log.contains("Unknown projection type: mesh\n"));
    EXPECT_EQ(m.sc->spherical, nullptr);
}

TEST(MovVexu, EyesPackAndProjection)
{
    MovFixture m;
    // In stri, 0x0B sets left eye (1), right eye (2) and reversed order (8), which become the
    // packed view and the invert flag. The zzzz child has no meaning and must be stepped over
    // without failing the box.
    BoxBytes eyes = box("eyes", BoxBytes()
                                    .append(box("stri", BoxBytes().u32(0).u8(0x0B)))
                                    .append(box("hero", BoxBytes().u32(0).u8(2)))
                                    .append(box("cams", box("blin", BoxBytes().u32(0).u32(63500))))
                                    .append(box("cmfy", box("dadj", BoxBytes().u32(0).u32(static_cast<uint32_t>(-200)))))
                                    .append(box("zzzz", BoxBytes().u8(1))));
    BoxBytes proj = box("proj", box("prji", BoxBytes().u32(0).fourcc("fish")));
    ASSERT_EQ(m.run(kr_mov_read_vexu, "vexu", BoxBytes().append(eyes).append(proj)), 0);
    const auto *s = track_payload<NXStereo3D>(m.sc->stereo3d);
    ASSERT_NE(s, nullptr);
    // No pack box says how the two views are arranged, so the type stays unspecified although both
    // eyes are present.
    EXPECT_EQ(s->type, NX_STEREO3D_UNSPEC);
    EXPECT_EQ(s->view, NX_STEREO3D_VIEW_PACKED);
    EXPECT_EQ(s->flags, NX_STEREO3D_FLAG_INVERT);
    EXPECT_EQ(s->primary_eye, NX_PRIMARY_EYE_RIGHT);
    EXPECT_EQ(s->baseline, 63500u);
    EXPECT_TRUE(rational_is(s->horizontal_disparity_adjustment, -200, 10000));
    ASSERT_NE(m.sc->spherical, nullptr);
    EXPECT_EQ(track_payload<NXSphericalMapping>(m.sc->spherical)->projection, NX_SPHERICAL_FISHEYE);
}

TEST(MovVexu, UnknownPackingTagLeavesTheNextChildReadable)
{
    MovFixture m;
    LogCapture log;
    // The reader must consume the whole first pkin even though it does not know "diag". Otherwise
    // the second header would be read from the wrong offset and "over", top and bottom, would be
    // lost.
    BoxBytes pack = box("pack", BoxBytes()
                                    .append(box("pkin", BoxBytes().u32(0).fourcc("diag")))
                                    .append(box("pkin", BoxBytes().u32(0).fourcc("over"))));
    ASSERT_EQ(m.run(kr_mov_read_vexu, "vexu", pack), 0);
    EXPECT_TRUE(log.contains("Unknown tag in pkin: diag\n"));
    ASSERT_NE(m.sc->stereo3d, nullptr);
    EXPECT_EQ(track_payload<NXStereo3D>(m.sc->stereo3d)->type, NX_STEREO3D_TOPBOTTOM);
}

TEST(MovVexu, ChildSizesAreChecked)
{
    // In order: a child claiming 100 bytes where 8 exist, a stri one byte too long, a size of 4
    // that is less than the 8-byte header, a pkin without its tag, and a prji that is a bare
    // header.
    const BoxBytes cases[] = {
        BoxBytes().u32(100).fourcc("eyes"),
        box("eyes", box("stri", BoxBytes().u32(0).u8(1).u8(0))),
        box("eyes", BoxBytes().u32(4).fourcc("stri")),
        box("pack", box("pkin", BoxBytes().u32(0))),
        box("proj", BoxBytes().u32(8).fourcc("prji")),
    };
    for (const BoxBytes &b : cases) {
        MovFixture m;
        LogCapture log;
        EXPECT_EQ(m.run(kr_mov_read_vexu, "vexu", b), NXERROR_INVALIDDATA) << log.text();
    }
}

// A uuid payload begins with 16 bytes that select how the rest is read. The tests below send these
// arrays whole in front of their content.
constexpr uint8_t xmp_uuid[16] = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                  0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};
constexpr uint8_t manifest_uuid[16] = {0xa5, 0xd4, 0x0b, 0x30, 0xe8, 0x14, 0x11, 0xdd,
                                       0xba, 0x2f, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
constexpr uint8_t spherical_uuid[16] = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                                        0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};

TEST(MovUuid, XmpOnlyWithTheOption)
{
    const BoxBytes b = BoxBytes().raw(xmp_uuid, 16).str("<x:xmpmeta/>");
    MovFixture off;
    // Without the option the box is still accepted, but its text is not put into the metadata.
    ASSERT_EQ(off.run(kr_mov_read_uuid, "uuid", b), 0);
    EXPECT_EQ(nx_dict_get(off.fc->metadata, "xmp", nullptr, 0), nullptr);

    MovFixture on;
    on.c.export_xmp = 1;
    ASSERT_EQ(on.run(kr_mov_read_uuid, "uuid", b), 0);
    const NXDictionaryEntry *e = nx_dict_get(on.fc->metadata, "xmp", nullptr, 0);
    ASSERT_NE(e, nullptr);
    // The payload carries no terminating zero, so the reader has to add one for the value to work
    // as a C string.
    EXPECT_STREQ(e->value, "<x:xmpmeta/>");
}

TEST(MovUuid, ManifestBitrates)
{
    MovFixture m;
    // Both spellings, with a capital and a small s, must be found. A negative number or one with
    // trailing letters gives 0 but keeps its slot, so later entries do not shift.
    const std::string text = "<video SystemBitrate=\"1500000\"/><audio systemBitrate=\"128000\"/>"
                             "<x systemBitrate=\"-1\"/><y systemBitrate=\"12ab\"/>";
    ASSERT_EQ(m.run(kr_mov_read_uuid, "uuid", BoxBytes().raw(manifest_uuid, 16).u32(0).str(text)), 0);
    // Stops the test unless four entries exist, since the next check reads that many from the raw
    // array.
    ASSERT_EQ(m.c.bitrates_count, 4);
    EXPECT_EQ(std::vector<int>(m.c.bitrates, m.c.bitrates + 4),
              (std::vector<int>{1500000, 128000, 0, 0}));
    nx_freep(&m.c.bitrates);
}

TEST(MovUuid, SphericalXmp)
{
    const std::string good =
        "<GSpherical:Spherical>true</GSpherical:Spherical>"
        "<GSpherical:Stitched>true</GSpherical:Stitched>"
        "<GSpherical:StitchingSoftware>x</GSpherical:StitchingSoftware>"
        "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"
        "<GSpherical:StereoMode>left-right</GSpherical:StereoMode>"
        "<GSpherical:InitialViewHeadingDegrees>90</GSpherical:InitialViewHeadingDegrees>";
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_uuid, "uuid", BoxBytes().raw(spherical_uuid, 16).str(good)), 0);
    ASSERT_NE(m.sc->spherical, nullptr);
    const auto *s = track_payload<NXSphericalMapping>(m.sc->spherical);
    EXPECT_EQ(s->projection, NX_SPHERICAL_EQUIRECTANGULAR);
    // The heading is text in whole degrees and is stored as 16.16 fixed point, so 90 becomes
    // 5898240.
    EXPECT_EQ(s->yaw, 90 * 65536);
    ASSERT_NE(m.sc->stereo3d, nullptr);
    EXPECT_EQ(track_payload<NXStereo3D>(m.sc->stereo3d)->type, NX_STEREO3D_SIDEBYSIDE);

    MovFixture bad;
    LogCapture log;
    // Spherical and StitchingSoftware alone do not suffice: Stitched and ProjectionType are
    // absent. The box is ignored with a log line, not treated as an error.
    const std::string unstitched = "<GSpherical:StitchingSoftware>x</GSpherical:StitchingSoftware>"
                                   "<GSpherical:Spherical>true</GSpherical:Spherical>";
    ASSERT_EQ(bad.run(kr_mov_read_uuid, "uuid", BoxBytes().raw(spherical_uuid, 16).str(unstitched)), 0);
    EXPECT_EQ(bad.sc->spherical, nullptr);
    EXPECT_TRUE(log.contains("Invalid spherical metadata found\n"));
}

TEST(MovSa3d, AmbisonicWithHeadLockedStereo)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    // Order 1 needs (1 + 1)^2 = 4 ambisonic channels. The 0x80 bit announces a head-locked stereo
    // pair on top, so the channel count must be 6.
    BoxBytes b = BoxBytes().u8(0).u8(0x80).u32(1).u8(0).u8(0).u32(6);
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u})
        b.u32(i);
    ASSERT_EQ(m.run(kr_mov_read_sa3d, "SA3D", b), 0);
    char desc[128];
    nx_channel_layout_describe(&m.par->ch_layout, desc, sizeof(desc));
    EXPECT_EQ(m.par->ch_layout.nb_channels, 6);
    EXPECT_EQ(nx_channel_layout_channel_from_index(&m.par->ch_layout, 0), NX_CHAN_AMBISONIC_BASE);
    EXPECT_EQ(nx_channel_layout_channel_from_index(&m.par->ch_layout, 3),
              static_cast<NXChannel>(NX_CHAN_AMBISONIC_BASE + 3));
    // The stereo pair follows the ambisonic channels: 0 to 3 are components, 4 and 5 the left and
    // right fronts.
    EXPECT_EQ(nx_channel_layout_channel_from_index(&m.par->ch_layout, 4), NX_CHAN_FRONT_LEFT);
    EXPECT_EQ(nx_channel_layout_channel_from_index(&m.par->ch_layout, 5), NX_CHAN_FRONT_RIGHT);
}

TEST(MovSa3d, WrongChannelCountOrIndexLeavesLayout)
{
    // Order 1 without the stereo bit allows four channels, so the first box fails on its count of
    // 5. The second has the right count, but its last index is 4 where 3 is due.
    const BoxBytes cases[] = {
        BoxBytes().u8(0).u8(0).u32(1).u8(0).u8(0).u32(5).u32(0).u32(1).u32(2).u32(3).u32(4),
        BoxBytes().u8(0).u8(0).u32(1).u8(0).u8(0).u32(4).u32(0).u32(1).u32(2).u32(4),
    };
    for (const BoxBytes &b : cases) {
        MovFixture m(NXMEDIA_TYPE_AUDIO);
        m.par->ch_layout.nb_channels = 4;
        LogCapture log;
        // Both mistakes are tolerated: the call succeeds and the layout keeps its unspecified
        // order.
        ASSERT_EQ(m.run(kr_mov_read_sa3d, "SA3D", b), 0);
        EXPECT_EQ(m.par->ch_layout.order, NX_CHANNEL_ORDER_UNSPEC);
        EXPECT_TRUE(log.contains("Invalid")) << log.text();
    }
}

TEST(MovSand, MarksNonDiegeticAudio)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    ASSERT_EQ(m.run(kr_mov_read_sand, "SAND", BoxBytes().u8(0).zeros(4)), 0);
    // Tests the one bit, so other disposition flags would not affect the result.
    EXPECT_TRUE(m.st->disposition & NX_DISPOSITION_NON_DIEGETIC);
}

TEST(MovKind, DashRoles)
{
    // One role can set several flags, as "caption" does. "main" maps to none, and "dub" under a
    // foreign scheme must not be read as a DASH role.
    const struct {
        const char *scheme, *value;
        int disposition;
    } cases[] = {
        {"urn:mpeg:dash:role:2011", "caption", NX_DISPOSITION_HEARING_IMPAIRED | NX_DISPOSITION_CAPTIONS},
        {"urn:mpeg:dash:role:2011", "forced-subtitle", NX_DISPOSITION_FORCED},
        {"urn:mpeg:dash:role:2011", "main", 0},
        {"urn:other", "dub", 0},
    };
    for (const auto &t : cases) {
        MovFixture m(NXMEDIA_TYPE_SUBTITLE);
        BoxBytes b = BoxBytes().u32(0).str(t.scheme).u8(0).str(t.value).u8(0);
        ASSERT_EQ(m.run(kr_mov_read_kind, "kind", b), 0);
        EXPECT_EQ(m.st->disposition, t.disposition) << t.value;
    }
}

TEST(MovKind, MissingTerminatorsAreInvalid)
{
    // The first box ends before its value and the second lacks the zero after "dub". The third has
    // both terminators but is refused for its nonzero version and flags word.
    const BoxBytes cases[] = {
        BoxBytes().u32(0).str("urn:mpeg:dash:role:2011").u8(0),
        BoxBytes().u32(0).str("urn:x").u8(0).str("dub"),
        BoxBytes().u32(1).str("a").u8(0).str("b").u8(0),
    };
    for (const BoxBytes &b : cases) {
        MovFixture m(NXMEDIA_TYPE_SUBTITLE);
        LogCapture log;
        EXPECT_EQ(m.run(kr_mov_read_kind, "kind", b), NXERROR_INVALIDDATA);
        EXPECT_EQ(m.st->disposition, 0);
    }
}

} // namespace
