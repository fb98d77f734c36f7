// Concealment bookkeeping and repair on a small picture: slice reports,
// what a clean picture, a missing slice and a refused report do, and the
// redraw of damaged inter macroblocks with guessed motion.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libnxcodec/h264/error_resilience.h"
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/utils.h"
#include "tests/support/log_capture.h"

namespace {

// One call of the redraw callback, with only the first of the vectors it was given.
struct Redraw {
    int ref, dir, type, mv_x, mv_y, mb_x, mb_y;
};

// A 4x3-macroblock picture (8-bit 4:2:0 unless told otherwise) with its
// concealment context; every sample of the picture holds value, and of the
// previous picture 60.
struct ErPicture {
    // Tables by macroblock are one column wider than the picture, so the macroblock at (0, 1) has
    // index 5 and not 4.
    static constexpr int kW = 4, kH = 3, kStride = kW + 1;
    NXCodecContext *ctx = nx_codec_context_alloc(nullptr);
    KRERContext er{};
    NXFrame frame{}, last{};
    // The frames and the concealment context point into these vectors. They must not be resized
    // after the constructor, and the object must not be copied or moved.
    std::vector<uint8_t> planes[3], last_planes[3];
    std::vector<int> index2xy;
    std::vector<int16_t> dc;
    std::vector<uint32_t> mb_type;
    std::vector<int16_t> mv[2];
    std::vector<int8_t> ref[2];
    std::vector<Redraw> redraws;

    // Must stay declared before bytes, whose initialiser reads it.
    const NXPixFmtDescriptor *desc;
    int bytes; // per sample

    explicit ErPicture(NXPixelFormat format = NX_PIX_FMT_YUV420P, int value = 100)
        : desc(nx_pix_fmt_desc_get(format)), bytes(desc->comp[0].depth > 8 ? 2 : 1)
    {
        // Has to be non-zero: with ec at 0 slice reports are ignored, as EcZeroRecordsNothing
        // checks.
        ctx->ec = 3;
        // A grey format has a single plane. The data pointers of the other two stay null, which is
        // where the loops over planes in the tests stop.
        const int planes_used = desc->nb_components >= 3 ? 3 : 1;
        for (int p = 0; p < planes_used; p++) {
            const int w = p ? (16 * kW) >> desc->log2_chroma_w : 16 * kW;
            const int h = p ? (16 * kH) >> desc->log2_chroma_h : 16 * kH;
            planes[p].resize(static_cast<size_t>(w) * h * bytes);
            last_planes[p].resize(planes[p].size());
            frame.data[p] = planes[p].data();
            last.data[p] = last_planes[p].data();
            // Line sizes count bytes, not samples. They and the data pointers must be set before
            // the loop below, because set and set_in use them to find a sample.
            frame.linesize[p] = last.linesize[p] = w * bytes;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    set(p, x, y, value);
                    set_in(last, p, x, y, 60);
                }
        }
        for (NXFrame *f : {&frame, &last}) {
            f->width = 16 * kW;
            f->height = 16 * kH;
            f->format = format;
            f->pict_type = NX_PICTURE_TYPE_P;
        }
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                index2xy.push_back(x + y * kStride);
        // A closing entry after the twelve macroblocks: index 12 gives 2 * 5 + 4 = 14, the spare
        // column of the last row, so the end of a slice at the last macroblock can still be looked
        // up.
        index2xy.push_back((kH - 1) * kStride + kW);
        const int b8 = 2 * kW + 1;
        // Room for a 9x7 luma table and two 5x4 chroma tables, 63 + 40 = 103 values, each with a
        // border row and column.
        dc.assign(static_cast<size_t>(b8) * (2 * kH + 1) + 2 * kStride * (kH + 1), 1024);
        mb_type.assign(static_cast<size_t>(kStride) * kH, 0x8 | 0x3000);
        for (int l = 0; l < 2; l++) {
            // Sixteen vectors of two numbers for each of the twelve macroblocks.
            mv[l].assign(static_cast<size_t>(16) * kW * kH * 2, 0);
            ref[l].assign(static_cast<size_t>(4) * kStride * kH, 0);
        }
        er.codec_ctx = ctx;
        er.mb_width = kW;
        er.mb_height = kH;
        er.mb_stride = kStride;
        er.mb_num = kW * kH;
        er.b8_stride = b8;
        er.mb_index2xy = index2xy.data();
        // Each pointer skips the border, so that row -1 and column -1 are valid. Luma starts at 9
        // + 1 = 10, the chroma planes at 63 + 5 + 1 = 69 and 69 + 20 = 89, and the last chroma
        // value, 89 + 2 * 5 + 3, is entry 102, the end of the array.
        er.dc_values[0] = dc.data() + b8 + 1;
        er.dc_values[1] = dc.data() + b8 * (2 * kH + 1) + kStride + 1;
        er.dc_values[2] = er.dc_values[1] + kStride * (kH + 1);
        er.quarter_sample = 1;
        // The callback below captures nothing and gets back to this object through this pointer.
        er.opaque = this;
        er.decode_mb = [](void *opaque, int r, int dir, int type, int (*v)[2][4][2], int x,
                          int y, int, int) {
            auto *self = static_cast<ErPicture *>(opaque);
            self->redraws.push_back({r, dir, type, (*v)[0][0][0], (*v)[0][0][1], x, y});
        };
        // Comes after the sizes are set, since the tables are allocated from them. ASSERT cannot
        // be used in a constructor, so a failure is only recorded here.
        EXPECT_EQ(kr_er_init(&er), 0);
        EXPECT_NE(er.block_cmp, nullptr);
    }
    ~ErPicture()
    {
        // These two buffers come from kr_er_init and are freed here, while the sample planes
        // belong to the vectors.
        nx_freep(&er.error_status_table);
        nx_freep(&er.scratch);
        nx_codec_context_free(&ctx);
    }
    // Sets up what kr_er_frame_end reads. It has to run before each such call, because that call
    // clears the view of the current picture.
    void views(bool with_last)
    {
        er.cur_pic = KRERPictureView{};
        er.cur_pic.f = &frame;
        er.cur_pic.mb_type = mb_type.data();
        for (int l = 0; l < 2; l++) {
            er.cur_pic.motion_val[l] = reinterpret_cast<int16_t(*)[2]>(mv[l].data());
            er.cur_pic.ref_index[l] = ref[l].data();
        }
        // Cleared first, so that without a previous picture no reference from an earlier call
        // stays behind.
        er.last_pic = KRERPictureView{};
        if (with_last) {
            er.last_pic.f = &last;
            // The previous picture shares the motion arrays of the current one, so both show the
            // same zero motion.
            er.last_pic.motion_val[0] = er.cur_pic.motion_val[0];
            er.last_pic.ref_index[0] = er.cur_pic.ref_index[0];
        }
    }
    uint8_t status(int x, int y) const { return er.error_status_table[x + y * kStride]; }

    // Samples above 8 bits are 16-bit little-endian words.
    void set_in(NXFrame &f, int p, int x, int y, int v) const
    {
        uint8_t *row = f.data[p] + static_cast<ptrdiff_t>(y) * f.linesize[p];
        // Writes the low byte; a second byte follows only for the deeper formats.
        row[bytes * x] = static_cast<uint8_t>(v);
        if (bytes == 2)
            row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
    }
    void set(int p, int x, int y, int v) { set_in(frame, p, x, y, v); }
    int get(int p, int x, int y) const
    {
        const uint8_t *row = frame.data[p] + static_cast<ptrdiff_t>(y) * frame.linesize[p];
        return bytes == 2 ? row[2 * x] | row[2 * x + 1] << 8 : row[x];
    }
    // Width and height of plane p in samples.
    int plane_w(int p) const { return p ? (16 * kW) >> desc->log2_chroma_w : 16 * kW; }
    int plane_h(int p) const { return p ? (16 * kH) >> desc->log2_chroma_h : 16 * kH; }
};

TEST(ErrorConcealment, CleanPictureNeedsNothing)
{
    ErPicture p;
    kr_er_frame_start(&p.er);
    // Each of the 12 macroblocks starts with three open errors, one each for DC, AC and motion,
    // and reports of good slices count them down.
    EXPECT_EQ(p.er.error_count, 3 * 12);
    EXPECT_EQ(p.status(0, 0), 127);
    kr_er_add_slice(&p.er, 0, 0, 3, 0, KR_ER_MB_END);
    // This slice runs over two rows. It clears 8 * 3 = 24 errors after the 4 * 3 = 12 of the
    // first, which brings the count from 36 to 0.
    kr_er_add_slice(&p.er, 0, 1, 3, 2, KR_ER_MB_END);
    EXPECT_EQ(p.er.error_count, 0);
    EXPECT_EQ(p.status(0, 0), KR_ER_SLICE_START);
    // A macroblock inside a slice has no bits left; only the first and the last of a slice keep a
    // mark.
    EXPECT_EQ(p.status(1, 0), 0);
    EXPECT_EQ(p.status(3, 0), KR_ER_MB_END);
    EXPECT_EQ(p.status(0, 1), KR_ER_SLICE_START);
    p.views(true);
    LogCapture log;
    int flags = 0;
    kr_er_frame_end(&p.er, &flags);
    EXPECT_EQ(flags, 0);
    EXPECT_FALSE(log.contains("concealing"));
    EXPECT_TRUE(p.redraws.empty());
    EXPECT_EQ(p.planes[0], std::vector<uint8_t>(p.planes[0].size(), 100));
}

TEST(ErrorConcealment, ReportEndingBeforeItsStartIsRefused)
{
    ErPicture p;
    kr_er_frame_start(&p.er);
    LogCapture log;
    // Starts at macroblock 2 + 4 = 6 and ends at 1 + 4 = 5. The refusal must leave the count and
    // the status of both macroblocks as they were.
    kr_er_add_slice(&p.er, 2, 1, 1, 1, KR_ER_MB_END);
    EXPECT_TRUE(log.contains("internal error, slice end before start\n"));
    EXPECT_EQ(p.er.error_count, 36);
    EXPECT_EQ(p.status(1, 1), 127);
    EXPECT_EQ(p.status(2, 1), 127);
}

TEST(ErrorConcealment, EcZeroRecordsNothing)
{
    ErPicture p;
    kr_er_frame_start(&p.er);
    // Switched off only after the frame start, so the table is already filled with 127 and the
    // count is 36. That both stay put shows that the report was ignored.
    p.ctx->ec = 0;
    kr_er_add_slice(&p.er, 0, 0, 3, 0, KR_ER_MB_END);
    EXPECT_EQ(p.status(0, 0), 127);
    EXPECT_EQ(p.er.error_count, 36);
    p.views(true);
    LogCapture log;
    int flags = 0;
    kr_er_frame_end(&p.er, &flags);
    EXPECT_FALSE(log.contains("concealing"));
    EXPECT_EQ(flags, 0);
}

struct LayoutCase {
    const char *name;
    NXPixelFormat format;
    int value; // of every intact sample
};

// Values above 255 need both bytes of a sample, so code that handled only the low byte would show
// up. The value 5 of gbrp10 lies near the bottom of its range, far from mid-grey.
const LayoutCase kLayouts[] = {
    {"yuv420p", NX_PIX_FMT_YUV420P, 100},     {"yuv422p10", NX_PIX_FMT_YUV422P10LE, 601},
    {"yuv444p", NX_PIX_FMT_YUV444P, 77},      {"yuv420p12", NX_PIX_FMT_YUV420P12LE, 3001},
    {"yuv444p14", NX_PIX_FMT_YUV444P14LE, 12345}, {"gray10", NX_PIX_FMT_GRAY10LE, 1000},
    {"gbrp10", NX_PIX_FMT_GBRP10LE, 5},
};

class ErLayouts : public ::testing::TestWithParam<LayoutCase> {};

// The last macroblock row never arrives: its four macroblocks are
// concealed and counted, and (with no reference, or with a previous picture
// that the intact part tells apart) they are painted with DC values guessed
// from the intact ones, over whatever the row held, in every plane.
TEST_P(ErLayouts, MissingLastSliceIsPaintedFromItsNeighbours)
{
    for (bool with_last : {false, true}) {
        SCOPED_TRACE(with_last ? "with a previous picture" : "alone");
        // Built anew for each run, since concealment paints over the samples and changes the
        // macroblock types.
        ErPicture p(GetParam().format, GetParam().value);
        const int max = (1 << p.desc->comp[0].depth) - 1;
        for (int pl = 0; pl < 3 && p.frame.data[pl]; pl++)
            for (int y = p.plane_h(pl) * 2 / 3; y < p.plane_h(pl); y++)
                for (int x = 0; x < p.plane_w(pl); x++)
                    p.set(pl, x, y, (x ^ y) & 1 ? max : 0); // what a broken slice left
        // The constructor makes P pictures; this run needs an intra picture, as the log line below
        // names it.
        p.frame.pict_type = NX_PICTURE_TYPE_I;
        kr_er_frame_start(&p.er);
        // Reports rows 0 and 1 as good. Nothing is said about row 2, which is how a slice that
        // never arrived looks.
        kr_er_add_slice(&p.er, 0, 0, 3, 1, KR_ER_MB_END);
        EXPECT_NE(p.er.error_count, 0);
        p.views(with_last);
        LogCapture log;
        int flags = 0;
        kr_er_frame_end(&p.er, &flags);
        EXPECT_TRUE(log.contains("concealing 4 DC, 4 AC, 4 MV errors in I frame\n"))
            << log.text();
        EXPECT_EQ(flags, KR_DECODE_ERROR_CONCEALMENT_ACTIVE);
        EXPECT_TRUE(p.redraws.empty());
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(p.mb_type[x + 2 * ErPicture::kStride], 0x1u);
        // Directions without an intact block pull the guess a little
        // towards mid-grey: within one 8-bit step.
        const int step = 1 << (p.desc->comp[0].depth - 8);
        for (int pl = 0; pl < 3 && p.frame.data[pl]; pl++) {
            // Counting the bad samples gives one failure per plane instead of thousands. The
            // intact two thirds must match exactly; only the painted row is allowed the step.
            int wrong = 0;
            for (int y = 0; y < p.plane_h(pl); y++)
                for (int x = 0; x < p.plane_w(pl); x++)
                    wrong += std::abs(p.get(pl, x, y) - GetParam().value) > (y < p.plane_h(pl) * 2 / 3 ? 0 : step);
            EXPECT_EQ(wrong, 0) << "plane " << pl << ", bottom left "
                                << p.get(pl, 0, p.plane_h(pl) - 1);
        }
        // The view is cleared when the picture ends, so views must be called again before the next
        // one.
        EXPECT_EQ(p.er.cur_pic.f, nullptr);
    }
}

// A damaged P picture with a previous picture: the lost row's macroblocks
// become inter (favour_inter) and are redrawn through the callback with
// vectors guessed from their neighbours, scored on the picture's samples.
TEST_P(ErLayouts, DamagedInterMacroblocksAreRedrawn)
{
    ErPicture p(GetParam().format, GetParam().value);
    // Replaces the setting made by the constructor, adding the preference for inter that this test
    // depends on.
    p.ctx->ec = KR_EC_GUESS_MVS | KR_EC_DEBLOCK | KR_EC_FAVOR_INTER;
    kr_er_frame_start(&p.er);
    kr_er_add_slice(&p.er, 0, 0, 3, 1, KR_ER_MB_END);
    // Unlike the missing slice above, row 2 is reported here, but as damaged.
    kr_er_add_slice(&p.er, 0, 2, 3, 2, KR_ER_MB_ERROR);
    p.views(true);
    LogCapture log;
    int flags = 0;
    kr_er_frame_end(&p.er, &flags);
    EXPECT_TRUE(log.contains(" errors in P frame\n")) << log.text();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(p.redraws.empty());
    for (const Redraw &r : p.redraws) {
        // A call for row 0 or 1 would mean that an intact macroblock had been redrawn.
        EXPECT_EQ(r.mb_y, 2);
        EXPECT_EQ(r.dir, KR_ER_DIR_FORWARD);
        EXPECT_EQ(r.type, KR_ER_MV_16X16);
        EXPECT_GE(r.ref, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ErLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) {
                             return std::string(i.param.name);
                         });

// A layout concealment does not handle (chroma quartered across) is left
// as decoded, and said so once however many pictures need it.
TEST(ErrorConcealment, UnhandledLayoutIsRefusedOnce)
{
    ErPicture p(NX_PIX_FMT_YUV410P, 100);
    const std::vector<uint8_t> before = p.planes[0];
    LogCapture log;
    // The same context goes through two damaged pictures, so the refusal has to be remembered from
    // one to the next.
    for (int picture = 0; picture < 2; picture++) {
        p.frame.pict_type = NX_PICTURE_TYPE_I;
        kr_er_frame_start(&p.er);
        kr_er_add_slice(&p.er, 0, 0, 3, 1, KR_ER_MB_END);
        p.set(0, 5, 40, 7);
        p.views(false);
        int flags = 0;
        kr_er_frame_end(&p.er, &flags);
        // The flag stays clear, because nothing was concealed although the picture is damaged.
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(p.get(0, 5, 40), 7);
    }
    EXPECT_FALSE(log.contains("concealing"));
    // Counts entries equal to the whole message, so a change in its wording fails here too.
    int refusals = 0;
    for (const LogEntry &e : log.entries())
        refusals += e.text == "error concealment does not handle pixel format yuv410p; damaged "
                              "pictures are output as decoded\n";
    EXPECT_EQ(refusals, 1) << log.text();
}

TEST(BlockCompare, Sad16)
{
    KRMECmpFuncs c;
    kr_me_cmp_setup(&c, nullptr);
    ASSERT_NE(c.sad[0], nullptr);
    // Rows 16-byte aligned, as the SSE2 member needs them.
    alignas(16) uint8_t a[32 * 16], b[32 * 16];
    for (size_t i = 0; i < sizeof(a); i++) {
        // The products wrap at 256, so the differences take both signs and a sum without absolute
        // values would not match.
        a[i] = static_cast<uint8_t>(i * 7);
        b[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    int want = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            want += std::abs(a[32 * y + x] - b[32 * y + x]);
    // Only 8 of the 16 rows are compared, which checks that the height argument is obeyed.
    EXPECT_EQ(c.sad[0](nullptr, a, b, 32, 8), want);
}

} // namespace
