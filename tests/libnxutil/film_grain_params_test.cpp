/*
 * Checks how film grain parameter sets are allocated, attached to a frame and chosen for it. Most
 * tests build a frame that has a format and a size but no pixel buffers, attach one or more sets
 * as side data, and compare the pointer returned by the selection with the one returned when the
 * set was attached. Pointer comparison tells apart even sets with equal contents. The rules
 * covered are subsampling, size, bit depth, colour properties, and entries too short to hold a
 * set.
 */
#include "libnxutil/film_grain_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace {

// nx_frame_free wants the address of a frame pointer; here that is the by-value parameter, so the
// unique_ptr's own copy is not touched.
struct FrameFree {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using FramePtr = std::unique_ptr<NXFrame, FrameFree>;

// Colour fields keep the values nx_frame_alloc gave them, and a test that needs specific ones sets
// them itself.
FramePtr make_frame(int format, int width, int height)
{
    FramePtr f(nx_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    return f;
}

// The defaults describe a set with no stated size and 4:2:0 subsampling. The frame owns the
// returned set, so the pointer must not be freed and is good only while the frame lives. The check
// is EXPECT because ASSERT cannot be used in a function that returns a value.
NXFilmGrainParams *add_set(NXFrame *f, NXFilmGrainParamsType type, int w = 0, int h = 0,
                           int ssx = 1, int ssy = 1)
{
    NXFilmGrainParams *p = nx_film_grain_params_create_side_data(f);
    EXPECT_NE(p, nullptr);
    p->type = type;
    p->width = w;
    p->height = h;
    p->subsampling_x = ssx;
    p->subsampling_y = ssy;
    return p;
}

TEST(FilmGrainParamsTest, AllocIsZeroedAndReportsItsSize)
{
    size_t size = 0;
    NXFilmGrainParams *p = nx_film_grain_params_alloc(&size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, sizeof(NXFilmGrainParams));
    EXPECT_EQ(p->color_primaries, 0); // not the unspecified value
    EXPECT_EQ(p->color_space, 0);
    EXPECT_EQ(p->codec.h274.comp_model_value[2][255][5], 0);
    nx_free(p);
    // The size argument is optional.
    nx_free(nx_film_grain_params_alloc(nullptr));
}

// Unlike the bare allocation above, which leaves the colour fields at zero, attaching a set to a
// frame marks them as unspecified, so that they do not restrict the selection.
TEST(FilmGrainParamsTest, AttachedSetHasUnspecifiedColours)
{
    FramePtr f = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    NXFilmGrainParams *p = nx_film_grain_params_create_side_data(f.get());
    ASSERT_NE(p, nullptr);
    const NXFrameSideData *sd = nx_frame_get_side_data(f.get(), NX_FRAME_DATA_FILM_GRAIN_PARAMS);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->size, sizeof(NXFilmGrainParams));
    EXPECT_EQ(p->color_range, NXCOL_RANGE_UNSPECIFIED);
    EXPECT_EQ(p->color_primaries, NXCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(p->color_trc, NXCOL_TRC_UNSPECIFIED);
    EXPECT_EQ(p->color_space, NXCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(p->type, NX_FILM_GRAIN_PARAMS_NONE);
    // Several sets may travel on one frame.
    EXPECT_NE(nx_film_grain_params_create_side_data(f.get()), nullptr);
    // Each call adds an entry of its own and does not reuse the first.
    EXPECT_EQ(f->nb_side_data, 2);
}

TEST(FilmGrainParamsTest, SubsamplingRulesPerModel)
{
    FramePtr f444 = make_frame(NX_PIX_FMT_YUV444P, 64, 64);
    // The set says 1,1 while a 4:4:4 frame has 0,0, and an AV1 set needs an exact match.
    add_set(f444.get(), NX_FILM_GRAIN_PARAMS_AV1);
    EXPECT_EQ(nx_film_grain_params_select(f444.get()), nullptr);

    // An H.274 set may assume at most the frame's subsampling.
    FramePtr h274 = make_frame(NX_PIX_FMT_YUV444P, 64, 64);
    // The set's 1,1 exceeds the frame's 0,0, so the looser H.274 rule refuses it as well.
    add_set(h274.get(), NX_FILM_GRAIN_PARAMS_H274);
    EXPECT_EQ(nx_film_grain_params_select(h274.get()), nullptr);
    FramePtr h274_420 = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    const NXFilmGrainParams *p = add_set(h274_420.get(), NX_FILM_GRAIN_PARAMS_H274);
    EXPECT_EQ(nx_film_grain_params_select(h274_420.get()), p);

    FramePtr f420 = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    const NXFilmGrainParams *av1 = add_set(f420.get(), NX_FILM_GRAIN_PARAMS_AV1);
    EXPECT_EQ(nx_film_grain_params_select(f420.get()), av1);

    // A set made for 4:4:4 fits a 4:2:0 frame only as H.274.
    FramePtr mixed = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    // With 0,0 against the frame's 1,1 the AV1 set fails on equality, while the H.274 set passes
    // because 0 is not above 1. The unfit set comes first, so the selection must carry on past it.
    add_set(mixed.get(), NX_FILM_GRAIN_PARAMS_AV1, 0, 0, 0, 0);
    const NXFilmGrainParams *h = add_set(mixed.get(), NX_FILM_GRAIN_PARAMS_H274, 0, 0, 0, 0);
    EXPECT_EQ(nx_film_grain_params_select(mixed.get()), h);

    FramePtr none = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    // The subsampling would match; the type alone rules this set out.
    add_set(none.get(), NX_FILM_GRAIN_PARAMS_NONE);
    EXPECT_EQ(nx_film_grain_params_select(none.get()), nullptr);
}

TEST(FilmGrainParamsTest, LargestFittingSetWins)
{
    // 1280x720 and 1920x1080 both fit and the larger wins; 3840x2160 exceeds the frame. The set
    // without a size ranks below a sized one that fits. The winner is neither first nor last, so
    // picking by position would fail.
    FramePtr f = make_frame(NX_PIX_FMT_YUV420P, 1920, 1080);
    add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1, 1280, 720);
    const NXFilmGrainParams *hd = add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1, 1920, 1080);
    add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1, 3840, 2160);
    add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1, 0, 0);
    EXPECT_EQ(nx_film_grain_params_select(f.get()), hd);

    // Ties keep the earlier set.
    FramePtr tie = make_frame(NX_PIX_FMT_YUV420P, 1920, 1080);
    const NXFilmGrainParams *first = add_set(tie.get(), NX_FILM_GRAIN_PARAMS_AV1, 640, 480);
    add_set(tie.get(), NX_FILM_GRAIN_PARAMS_AV1, 640, 480);
    EXPECT_EQ(nx_film_grain_params_select(tie.get()), first);
}

TEST(FilmGrainParamsTest, SpecifiedPropertiesMustMatch)
{
    // Each edit changes one property of a set that otherwise fits, so a refusal can be traced to
    // that property. Lambdas without captures convert to the plain function pointer.
    struct Case {
        const char *what;
        void (*edit)(NXFilmGrainParams *);
        bool fits;
    };
    // The format has 8 bits per sample, so a depth of 8 fits and 10 or 12 does not, while 0 states
    // no depth and fits.
    const Case cases[] = {
        {"luma depth 10", [](NXFilmGrainParams *p) { p->bit_depth_luma = 10; }, false},
        {"luma depth 8", [](NXFilmGrainParams *p) { p->bit_depth_luma = 8; }, true},
        {"chroma depth 12", [](NXFilmGrainParams *p) { p->bit_depth_chroma = 12; }, false},
        {"any depth", [](NXFilmGrainParams *p) { p->bit_depth_luma = 0; }, true},
        {"full range", [](NXFilmGrainParams *p) { p->color_range = NXCOL_RANGE_JPEG; }, false},
        {"limited range", [](NXFilmGrainParams *p) { p->color_range = NXCOL_RANGE_MPEG; }, true},
        {"bt2020 primaries",
         [](NXFilmGrainParams *p) { p->color_primaries = NXCOL_PRI_BT2020; }, false},
        {"pq", [](NXFilmGrainParams *p) { p->color_trc = NXCOL_TRC_SMPTE2084; }, false},
        {"bt709 matrix", [](NXFilmGrainParams *p) { p->color_space = NXCOL_SPC_BT709; }, true},
        {"bt601 matrix", [](NXFilmGrainParams *p) { p->color_space = NXCOL_SPC_BT470BG; }, false},
    };
    for (const Case &c : cases) {
        // A new frame for each case keeps one edit from affecting the next.
        FramePtr f = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
        f->color_range = NXCOL_RANGE_MPEG;
        f->color_primaries = NXCOL_PRI_BT709;
        f->color_trc = NXCOL_TRC_BT709;
        f->colorspace = NXCOL_SPC_BT709;
        NXFilmGrainParams *p = add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1);
        c.edit(p);
        // Comparing with p first turns the result into a bool, so one check serves fitting and
        // refused cases alike.
        EXPECT_EQ(nx_film_grain_params_select(f.get()) == p, c.fits) << c.what;
    }
    // An unspecified frame property accepts any set value.
    FramePtr f = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    NXFilmGrainParams *p = add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1);
    p->color_primaries = NXCOL_PRI_BT2020;
    p->color_range = NXCOL_RANGE_JPEG;
    EXPECT_EQ(nx_film_grain_params_select(f.get()), p);
}

TEST(FilmGrainParamsTest, FrameWithoutFormatOrGrainSelectsNothing)
{
    // A format of -1 means none is set, so there is no subsampling or depth to compare the set
    // with.
    FramePtr f = make_frame(-1, 64, 64);
    add_set(f.get(), NX_FILM_GRAIN_PARAMS_AV1);
    EXPECT_EQ(nx_film_grain_params_select(f.get()), nullptr);
    FramePtr bare = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    EXPECT_EQ(nx_film_grain_params_select(bare.get()), nullptr);
}

TEST(FilmGrainParamsTest, ShortEntryIsNotRead)
{
    FramePtr f = make_frame(NX_PIX_FMT_YUV420P, 64, 64);
    // Eight bytes cannot hold a whole set, so the entry must be passed over on its size. It is
    // made with the general side data call because the film grain one creates full-size entries.
    NXFrameSideData *sd = nx_frame_new_side_data(f.get(), NX_FRAME_DATA_FILM_GRAIN_PARAMS, 8);
    ASSERT_NE(sd, nullptr);
    memset(sd->data, 0, 8);
    sd->data[0] = NX_FILM_GRAIN_PARAMS_AV1;
    EXPECT_EQ(nx_film_grain_params_select(f.get()), nullptr);
}

}  // namespace
