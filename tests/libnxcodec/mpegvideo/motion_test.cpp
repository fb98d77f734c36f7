// Reconstruction motion compensation: predictions of a macroblock from a
// textured reference, against samples computed from the texture with the
// picture's borders repeated, for both families, vectors up to and beyond
// the picture's edges, four vectors, quarter samples and overlapped blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "libnxcodec/mpegvideo/mpegvideo_motion.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "tests/support/log_capture.h"

namespace {

using me_fixture::Options;
using me_fixture::Plane;

// Sample of a plane at half-sample position (hx, hy), the picture's border
// samples repeated outside it, rounded as the put operations round.
int half_sample(Plane &p, int hx, int hy)
{
    const auto s = [&](int x, int y) {
        return (int)p.at(std::clamp(x, 0, p.w - 1), std::clamp(y, 0, p.h - 1));
    };
    const int x = hx >> 1, y = hy >> 1, fx = hx & 1, fy = hy & 1;
    if (fx && fy)
        return (s(x, y) + s(x + 1, y) + s(x, y + 1) + s(x + 1, y + 1) + 2) >> 2;
    return (s(x, y) + s(x + fx, y + fy) + 1) >> 1;
}

// Bilinear quarter-sample interpolation of the fixture's quarter-pel table.
int quarter_sample(Plane &p, int qx, int qy)
{
    const auto s = [&](int x, int y) {
        return (int)p.at(std::clamp(x, 0, p.w - 1), std::clamp(y, 0, p.h - 1));
    };
    const int x = qx >> 2, y = qy >> 2, fx = qx & 3, fy = qy & 3;
    return ((4 - fx) * (4 - fy) * s(x, y) + fx * (4 - fy) * s(x + 1, y) +
            (4 - fx) * fy * s(x, y + 1) + fx * fy * s(x + 1, y + 1) + 8) >>
           4;
}

// The same samples in one field of a plane (parity 0 top, 1 bottom), rows
// counted in the field.
int field_sample(Plane &p, int parity, int x, int y, bool quarter, int fx, int fy)
{
    const auto s = [&](int sx, int sy) {
        return (int)p.at(std::clamp(sx, 0, p.w - 1), std::clamp(2 * sy + parity, 0, p.h - 1));
    };
    if (quarter)
        return ((4 - fx) * (4 - fy) * s(x, y) + fx * (4 - fy) * s(x + 1, y) +
                (4 - fx) * fy * s(x, y + 1) + fx * fy * s(x + 1, y + 1) + 8) >>
               4;
    if (fx && fy)
        return (s(x, y) + s(x + 1, y) + s(x, y + 1) + s(x + 1, y + 1) + 2) >> 2;
    return (s(x, y) + s(x + fx, y + fy) + 1) >> 1;
}

int field_half(Plane &p, int parity, int hx, int hy)
{
    return field_sample(p, parity, hx >> 1, hy >> 1, false, hx & 1, hy & 1);
}

int field_quarter(Plane &p, int parity, int qx, int qy)
{
    return field_sample(p, parity, qx >> 2, qy >> 2, true, qx & 3, qy & 3);
}

// A slice context of the fixture with the reconstruction scratch buffers,
// the last picture textured, and the current picture as the destination,
// filled with a marker.
struct McSlice : me_fixture::Slice {
    static constexpr uint8_t kMarker = 0xA5;
    uint8_t *edge = nullptr, *obmc = nullptr;
    uint8_t *dst[3] = {};

    McSlice(NXCodecID codec, int mb_x, int mb_y, int height = 64) : Slice(options(codec, height))
    {
        KRMPVContext &m = s->c;
        edge = static_cast<uint8_t *>(nx_mallocz((size_t)m.linesize * 280));
        obmc = static_cast<uint8_t *>(nx_mallocz((size_t)m.linesize * 128));
        m.sc.edge_emu_buffer = edge;
        m.sc.obmc_scratchpad = obmc + 16;
        kr_hpeldsp_setup(&m.hdsp, 0);
        fill_shifted(0, 0);
        for (Plane &p : cur)
            std::memset(p.base, kMarker, (size_t)p.linesize * (p.h + 2 * p.pad));
        m.mb_x = mb_x;
        m.mb_y = mb_y;
        dst[0] = &cur[0].at(16 * mb_x, 16 * mb_y);
        dst[1] = &cur[1].at(8 * mb_x, 8 * mb_y);
        dst[2] = &cur[2].at(8 * mb_x, 8 * mb_y);
    }
    ~McSlice()
    {
        nx_free(edge);
        nx_free(obmc);
    }
    static Options options(NXCodecID codec, int height)
    {
        Options o;
        o.codec = codec;
        o.height = height;
        return o;
    }
    void run(const KRHpelFunc (*pix)[4] = nullptr)
    {
        kr_mpv_motion_compensate(&s->c, dst[0], dst[1], dst[2], 0, s->c.last_pic.data,
                                 pix ? pix : s->c.hdsp.put, me_fixture::qpel_put_table());
    }
    bool untouched() const
    {
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 8 : 16); y++)
                for (int x = 0; x < (p ? 8 : 16); x++)
                    if (dst[p][x + y * cur[p].linesize] != kMarker)
                        return false;
        return true;
    }
    int luma(int x, int y) const { return dst[0][x + y * cur[0].linesize]; }
    int chroma(int p, int x, int y) const { return dst[p][x + y * cur[p].linesize]; }
};

// One vector for the macroblock, half samples, both families.
TEST(MpegVideoMotion, BlockPrediction)
{
    struct Case {
        NXCodecID codec;
        int vx, vy;
        bool predicted;
    };
    // Macroblock (1, 1) of 96x64: the MPEG-1/2 family predicts only from
    // inside the picture (horizontal half-sample vectors -32 .. 128 or
    // 127 when odd; vertical -32 .. 64 or 63); the H.263 family repeats
    // the borders.
    const Case cases[] = {
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, true},
        {NX_CODEC_ID_MPEG2VIDEO, 3, -5, true},
        {NX_CODEC_ID_MPEG1VIDEO, 128, 64, true},
        {NX_CODEC_ID_MPEG1VIDEO, 127, 63, true},
        {NX_CODEC_ID_MPEG1VIDEO, -32, -32, true},
        {NX_CODEC_ID_MPEG1VIDEO, 129, 0, false},
        {NX_CODEC_ID_MPEG1VIDEO, 128, 65, false},
        {NX_CODEC_ID_MPEG1VIDEO, -33, 0, false},
        {NX_CODEC_ID_MPEG2VIDEO, 0, -33, false},
        {NX_CODEC_ID_MPEG2VIDEO, -4000, 4000, false},
        {NX_CODEC_ID_H263, 0, 0, true},
        {NX_CODEC_ID_H263, 7, -3, true},
        {NX_CODEC_ID_H263, 129, 65, true},
        {NX_CODEC_ID_H263, -33, -33, true},
        {NX_CODEC_ID_MPEG4, -400, -400, true},
        {NX_CODEC_ID_MPEG4, 401, 301, true},
        {NX_CODEC_ID_FLV1, -4096, 4095, true},
    };
    for (const Case &c : cases) {
        McSlice sl(c.codec, 1, 1);
        KRMPVContext &m = sl.s->c;
        m.mv_type = KR_MV_TYPE_16X16;
        m.mv[0][0][0] = c.vx;
        m.mv[0][0][1] = c.vy;
        LogCapture log;
        sl.run();
        SCOPED_TRACE(testing::Message() << c.codec << " " << c.vx << "," << c.vy);
        if (!c.predicted) {
            EXPECT_TRUE(sl.untouched());
            const int src_x = 16 + (c.vx >> 1), src_y = 16 + (c.vy >> 1);
            EXPECT_TRUE(log.contains("MPEG motion vector out of boundary (" +
                                     std::to_string(src_x) + " " + std::to_string(src_y) +
                                     ")\n"))
                << log.text();
            continue;
        }
        EXPECT_EQ(log.text(), "");
        int bad = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                bad += sl.luma(x, y) != half_sample(sl.last[0], 32 + 2 * x + c.vx,
                                                    32 + 2 * y + c.vy);
        EXPECT_EQ(bad, 0) << "luma";
        // The chroma vector: half the luma one, toward zero (MPEG-1/2), or
        // with quarter positions taken to the half position (H.263).
        const bool mpeg = m.out_format == KR_FMT_MPEG1;
        const int cx = mpeg ? c.vx / 2 : (c.vx >> 1) | (c.vx & 1);
        const int cy = mpeg ? c.vy / 2 : (c.vy >> 1) | (c.vy & 1);
        for (int p = 1; p < 3; p++) {
            bad = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    bad += sl.chroma(p, x, y) !=
                           half_sample(sl.last[p], 16 + 2 * x + cx, 16 + 2 * y + cy);
            EXPECT_EQ(bad, 0) << "chroma " << p;
        }
    }
}

TEST(MpegVideoMotion, FourVectorsAndTheirChroma)
{
    // Block 0 carries (sum, 0), the others zero: the chroma vector of the
    // sum rounds as in ITU-T H.263.
    const int chroma_of_sum[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    for (int sum = 0; sum < 16; sum++) {
        McSlice sl(NX_CODEC_ID_H263, 2, 1);
        KRMPVContext &m = sl.s->c;
        m.mv_type = KR_MV_TYPE_8X8;
        std::memset(m.mv, 0, sizeof(m.mv));
        m.mv[0][0][0] = sum;
        sl.run();
        int bad = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                bad += sl.luma(x, y) != half_sample(sl.last[0], 64 + 2 * x + (x < 8 && y < 8 ? sum : 0),
                                                    32 + 2 * y);
        EXPECT_EQ(bad, 0) << "luma, sum " << sum;
        bad = 0;
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    bad += sl.chroma(p, x, y) !=
                           half_sample(sl.last[p], 32 + 2 * x + chroma_of_sum[sum], 16 + 2 * y);
        EXPECT_EQ(bad, 0) << "chroma, sum " << sum;
    }
    // The MPEG-1/2 family has no four-vector prediction.
    McSlice sl(NX_CODEC_ID_MPEG2VIDEO, 2, 1);
    sl.s->c.mv_type = KR_MV_TYPE_8X8;
    sl.run();
    EXPECT_TRUE(sl.untouched());
}

TEST(MpegVideoMotion, FourVectorsAtThePictureEdges)
{
    // Each 8x8 block reaches past a different edge; the borders repeat.
    const int16_t vectors[][4][2] = {
        {{-4096, -4096}, {4095, -4095}, {-4095, 4095}, {4096, 4096}},
        {{-97, 0}, {0, -65}, {191, 0}, {0, 127}},
    };
    for (const auto &v : vectors) {
        McSlice sl(NX_CODEC_ID_MPEG4, 0, 3);
        KRMPVContext &m = sl.s->c;
        m.mv_type = KR_MV_TYPE_8X8;
        for (int i = 0; i < 4; i++) {
            m.mv[0][i][0] = v[i][0];
            m.mv[0][i][1] = v[i][1];
        }
        sl.run();
        int bad = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int16_t *mv = v[(x >> 3) + 2 * (y >> 3)];
                bad += sl.luma(x, y) != half_sample(sl.last[0], 2 * x + mv[0], 96 + 2 * y + mv[1]);
            }
        EXPECT_EQ(bad, 0) << v[0][0];
    }
}

TEST(MpegVideoMotion, QuarterSampleVectors)
{
    const int vectors[][2] = {{0, 0}, {5, 3}, {-7, 6}, {2, -2}, {-300, 500}, {257, -129}};
    for (const auto &v : vectors) {
        McSlice sl(NX_CODEC_ID_MPEG4, 1, 1);
        KRMPVContext &m = sl.s->c;
        m.quarter_sample = 1;
        m.mv_type = KR_MV_TYPE_16X16;
        m.mv[0][0][0] = v[0];
        m.mv[0][0][1] = v[1];
        sl.run();
        int bad = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                bad += sl.luma(x, y) != quarter_sample(sl.last[0], 64 + 4 * x + v[0], 64 + 4 * y + v[1]);
        EXPECT_EQ(bad, 0) << v[0] << "," << v[1];
    }
}

TEST(MpegVideoMotion, OverlappedBlocks)
{
    // Macroblock (1, 1): its neighbours' vectors are `own`, the ones above
    // `top`. The top halves of blocks 0 and 1 blend the above prediction
    // with the weights of ITU-T H.263 Annex F; an intra macroblock above
    // lends no vector.
    const int own[2] = {4, 2}, top[2] = {-6, 4};
    const int vertical_weight[4][8] = {{2, 2, 2, 2, 2, 2, 2, 2},
                                       {1, 1, 2, 2, 2, 2, 1, 1},
                                       {1, 1, 1, 1, 1, 1, 1, 1},
                                       {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int above_intra : {0, 1}) {
        McSlice sl(NX_CODEC_ID_H263, 1, 1);
        KRMPVContext &m = sl.s->c;
        m.obmc = 1;
        m.pict_type = KR_PICTURE_TYPE_P;
        uint32_t types[32] = {};
        m.cur_pic.mb_type = types + m.mb_stride + 1;
        m.cur_pic.mb_type[1] = (uint32_t)above_intra;  // macroblock (1, 0)
        for (int y = 0; y < 2 * m.mb_height; y++)
            for (int x = 0; x < 2 * m.mb_width; x++) {
                const bool above = y < 2 && (x == 2 || x == 3);
                int16_t *mv = m.cur_pic.motion_val[0][x + y * m.b8_stride];
                mv[0] = (int16_t)(above ? top[0] : own[0]);
                mv[1] = (int16_t)(above ? top[1] : own[1]);
            }
        sl.run();
        int bad = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int a = half_sample(sl.last[0], 32 + 2 * x + own[0], 32 + 2 * y + own[1]);
                int expect = a;
                if (y < 4 && !above_intra) {
                    const int t = half_sample(sl.last[0], 32 + 2 * x + top[0], 32 + 2 * y + top[1]);
                    const int w = vertical_weight[y][x & 7];
                    expect = ((8 - w) * a + w * t + 4) >> 3;
                }
                bad += sl.luma(x, y) != expect;
            }
        EXPECT_EQ(bad, 0) << above_intra;
        // Chroma from the sum of the four own vectors.
        bad = 0;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                bad += sl.chroma(1, x, y) != half_sample(sl.last[1], 16 + 2 * x + 2, 16 + 2 * y + 1);
        EXPECT_EQ(bad, 0) << "chroma";
    }
}

// Field prediction in frame pictures: each field of the macroblock from
// the chosen field of the reference; dual prime averages the same-parity
// and the opposite-parity predictions.
TEST(MpegVideoMotion, FieldPrediction)
{
    enum Kind { kField, kDualPrime };
    struct Case {
        NXCodecID codec;
        Kind kind;
        int quarter, bugs;
        int field_select[2];
        int mv[4][2];
    };
    const Case cases[] = {
        {NX_CODEC_ID_MPEG2VIDEO, kField, 0, 0, {0, 1}, {{3, -2}, {-5, 3}}},
        {NX_CODEC_ID_MPEG2VIDEO, kField, 0, 0, {1, 0}, {{-16, 15}, {31, -16}}},
        {NX_CODEC_ID_MPEG2VIDEO, kDualPrime, 0, 0, {}, {{2, 1}, {-3, 0}, {1, -1}, {0, 3}}},
        {NX_CODEC_ID_MPEG4, kField, 0, 0, {1, 1}, {{7, -3}, {-2, 5}}},
        {NX_CODEC_ID_MPEG4, kField, 0, KR_BUG_HPEL_CHROMA, {0, 1}, {{7, -3}, {-5, 6}}},
        {NX_CODEC_ID_MPEG4, kField, 0, 0, {0, 0}, {{-100, 90}, {200, -60}}},
        {NX_CODEC_ID_MPEG4, kField, 1, 0, {1, 0}, {{5, -3}, {-6, 7}}},
    };
    for (const Case &c : cases) {
        McSlice sl(c.codec, 1, 1);
        KRMPVContext &m = sl.s->c;
        m.mv_type = c.kind == kField ? KR_MV_TYPE_FIELD : KR_MV_TYPE_DMV;
        m.quarter_sample = c.quarter;
        m.workaround_bugs = c.bugs;
        for (int i = 0; i < 2; i++)
            m.field_select[0][i] = c.field_select[i];
        for (int i = 0; i < 4; i++) {
            m.mv[0][i][0] = c.mv[i][0];
            m.mv[0][i][1] = c.mv[i][1];
        }
        sl.run();
        const bool mpeg = m.out_format == KR_FMT_MPEG1;
        // Field b's prediction: (reference field, vector) pairs, averaged.
        auto luma = [&](int b, int x, int r) {
            auto one = [&](int fs, const int *v) {
                if (c.quarter)
                    return field_quarter(sl.last[0], fs, 64 + 4 * x + v[0], 4 * (8 + r) + v[1]);
                return field_half(sl.last[0], fs, 32 + 2 * x + v[0], 2 * (8 + r) + v[1]);
            };
            if (c.kind == kField)
                return one(c.field_select[b], c.mv[b]);
            return (one(b, c.mv[b]) + one(b ^ 1, c.mv[2 + b]) + 1) >> 1;
        };
        auto chroma = [&](int p, int b, int x, int r) {
            auto one = [&](int fs, const int *v) {
                int cx, cy;
                if (mpeg) {
                    cx = v[0] / 2;
                    cy = v[1] / 2;
                } else if (c.bugs & KR_BUG_HPEL_CHROMA) {
                    cx = (v[0] >> 1) | (v[0] & 1);
                    cy = v[1] >> 1;
                } else {
                    cx = (v[0] >> 1) | (v[0] & 1);
                    cy = (v[1] >> 1) | (v[1] & 1);
                }
                return field_half(sl.last[p], fs, 16 + 2 * x + cx, 2 * (4 + r) + cy);
            };
            if (c.kind == kField)
                return one(c.field_select[b], c.mv[b]);
            return (one(b, c.mv[b]) + one(b ^ 1, c.mv[2 + b]) + 1) >> 1;
        };
        SCOPED_TRACE(testing::Message() << c.codec << " kind " << c.kind << " quarter "
                                        << c.quarter << " bugs " << c.bugs);
        int bad = 0;
        for (int b = 0; b < 2; b++)
            for (int r = 0; r < 8; r++)
                for (int x = 0; x < 16; x++)
                    bad += sl.luma(x, 2 * r + b) != luma(b, x, r);
        EXPECT_EQ(bad, 0) << "luma";
        if (c.quarter)
            continue;  // quarter-sample chroma is rounded by its own rules
        bad = 0;
        for (int p = 1; p < 3; p++)
            for (int b = 0; b < 2; b++)
                for (int r = 0; r < 4; r++)
                    for (int x = 0; x < 8; x++)
                        bad += sl.chroma(p, x, 2 * r + b) != chroma(p, b, x, r);
        EXPECT_EQ(bad, 0) << "chroma";
    }
}

// Field pictures of the MPEG-1/2 family: the macroblock row counts frame
// macroblocks, the current picture's line size spans two lines, and a
// second field may predict from the opposite field of its own frame.
TEST(MpegVideoMotion, FieldPictures)
{
    enum Kind { k16x8, kField, kDualPrime };
    struct Case {
        Kind kind;
        int structure, first_field;
        int field_select[2];
        int mv[4][2];
    };
    const Case cases[] = {
        {k16x8, KR_PICT_TOP_FIELD, 1, {0, 1}, {{3, -2}, {-5, 3}}},
        {k16x8, KR_PICT_TOP_FIELD, 0, {0, 1}, {{3, -2}, {-5, 3}}},
        {k16x8, KR_PICT_TOP_FIELD, 0, {1, 0}, {{-8, 7}, {6, -9}}},
        {kField, KR_PICT_TOP_FIELD, 0, {1, 0}, {{7, 5}}},
        {kField, KR_PICT_TOP_FIELD, 0, {0, 0}, {{7, 5}}},
        {kField, KR_PICT_TOP_FIELD, 1, {1, 0}, {{-7, 4}}},
        {kDualPrime, KR_PICT_TOP_FIELD, 1, {}, {{2, 1}, {}, {-3, 2}}},
        {kDualPrime, KR_PICT_TOP_FIELD, 0, {}, {{2, 1}, {}, {-3, 2}}},
    };
    for (const Case &c : cases) {
        McSlice sl(NX_CODEC_ID_MPEG2VIDEO, 1, 2, 128);
        KRMPVContext &m = sl.s->c;
        // The current frame's bottom field holds a pattern of its own.
        for (int p = 0; p < 3; p++)
            for (int y = 1; y < sl.cur[p].h; y += 2)
                for (int x = 0; x < sl.cur[p].w; x++)
                    sl.cur[p].at(x, y) = (uint8_t)(3 * x + 7 * y + 50 * p);
        m.picture_structure = c.structure;
        m.first_field = c.first_field;
        m.pict_type = KR_PICTURE_TYPE_P;
        m.v_edge_pos = m.height / 2;
        for (int p = 0; p < 3; p++)
            m.cur_pic.linesize[p] = 2 * sl.cur[p].linesize;
        m.mv_type = c.kind == k16x8 ? KR_MV_TYPE_16X8
                                    : c.kind == kField ? KR_MV_TYPE_FIELD : KR_MV_TYPE_DMV;
        for (int i = 0; i < 2; i++)
            m.field_select[0][i] = c.field_select[i];
        for (int i = 0; i < 4; i++) {
            m.mv[0][i][0] = c.mv[i][0];
            m.mv[0][i][1] = c.mv[i][1];
        }
        // Field macroblock row 1 (frame row 2): destination rows 32 .. 62,
        // even lines.
        uint8_t *dst[3] = {&sl.cur[0].at(16, 32), &sl.cur[1].at(8, 16), &sl.cur[2].at(8, 16)};
        kr_mpv_motion_compensate(&m, dst[0], dst[1], dst[2], 0, m.last_pic.data, m.hdsp.put,
                                 me_fixture::qpel_put_table());

        // Prediction of field row r (of 16, or 8 for chroma) from field
        // `parity` of the last picture or, for the opposite field of a
        // second field, of the current one.
        auto from = [&](int p, int parity, const int *v, int x, int r) {
            const bool own_frame = parity == 1 && !c.first_field;
            Plane &src = own_frame ? sl.cur[p] : sl.last[p];
            const int ox = p ? 16 : 32, oy = p ? 16 : 32;
            const int vx = p ? v[0] / 2 : v[0], vy = p ? v[1] / 2 : v[1];
            return field_half(src, parity, ox + 2 * x + vx, oy + 2 * r + vy);
        };
        int bad = 0;
        for (int p = 0; p < 3; p++) {
            const int n = p ? 8 : 16;
            for (int r = 0; r < n; r++)
                for (int x = 0; x < n; x++) {
                    int expect;
                    if (c.kind == k16x8) {
                        const int i = r >= n / 2;
                        expect = from(p, c.field_select[i], c.mv[i], x, r);
                    } else if (c.kind == kField) {
                        expect = from(p, c.field_select[0], c.mv[0], x, r);
                    } else {
                        expect = (from(p, 0, c.mv[0], x, r) + from(p, 1, c.mv[2], x, r) + 1) >> 1;
                    }
                    bad += sl.cur[p].at((p ? 8 : 16) + x, (p ? 16 : 32) + 2 * r) != expect;
                }
        }
        EXPECT_EQ(bad, 0) << "kind " << c.kind << " first field " << c.first_field << " select "
                          << c.field_select[0] << c.field_select[1];
    }
}

TEST(MpegVideoMotion, IedgeMovesTheCrEdgeCopyUpOneLine)
{
    // A field prediction from far above and left: both chroma blocks are
    // copied, 10 lines each, into the edge buffer under the luma. Without
    // the workaround the Cb copy owns chroma line 9 there; with it the Cr
    // copy starts on that line.
    for (int iedge : {0, 1}) {
        McSlice sl(NX_CODEC_ID_H263, 1, 1);
        KRMPVContext &m = sl.s->c;
        m.mv_type = KR_MV_TYPE_FIELD;
        m.workaround_bugs = iedge ? KR_BUG_IEDGE : 0;
        for (int i = 0; i < 2; i++) {
            m.mv[0][i][0] = m.mv[0][i][1] = -400;
            m.field_select[0][i] = 0;
        }
        sl.run();
        const uint8_t *line9 = sl.edge + 18 * m.linesize + 9 * m.uvlinesize;
        const int corner = (iedge ? sl.last[2] : sl.last[1]).at(0, 0);
        for (int x = 0; x < 9; x++)
            EXPECT_EQ(line9[x], corner) << iedge;
        EXPECT_NE(sl.last[1].at(0, 0), sl.last[2].at(0, 0));
    }
}

TEST(MpegVideoMotion, NoMotionCompensationDebugWritesGrey)
{
    mpv_harness::Encoder e(96, 64);
    e.ctx->debug = NX_DEBUG_NOMC;
    ASSERT_EQ(e.open(), 0);
    for (NXCodecID codec : {NX_CODEC_ID_MPEG1VIDEO, NX_CODEC_ID_H263}) {
        McSlice sl(codec, 1, 1);
        sl.s->c.hdsp = e.m->s.c.hdsp;
        sl.s->c.mv[0][0][0] = 5;
        sl.s->c.mv[0][0][1] = -3;
        sl.run();
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 8 : 16); y++)
                for (int x = 0; x < (p ? 8 : 16); x++)
                    ASSERT_EQ(p ? sl.chroma(p, x, y) : sl.luma(x, y), 128) << codec;
    }
}

} // namespace
