/*
 * Checks the resampler context and its sample buffer. The option test compares the class's table
 * with a list of expected rows, and another looks at fields that allocation fills with such
 * defaults. The context tests configure a PXResampler in a single call, provoke a refusal, and
 * follow who owns the context and the channel map afterwards. The buffer tests set the channel
 * count, then the format, then the capacity, an order the plane layout depends on. No state passes
 * from one test to the next.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/pxresample_internal.h"
#include "tests/support/log_capture.h"

namespace {

TEST(PXResamplerContext, VersionAndClass)
{
    EXPECT_EQ(394085u, pxr_version());
    const NXClass *c = pxr_get_class();
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("PXResampler", c->class_name);
    EXPECT_EQ(NX_CLASS_CATEGORY_RESAMPLER, c->category);
    // The name comes back for a null object, so the callback must not read a context here.
    EXPECT_STREQ("PXR", c->item_name(nullptr));
}

// An expected table entry. Options and the named constants they accept share this form: a constant
// holds its value in def, has zero limits, and is tied to its option by the same unit, as dolby =
// 1 is to matrix_encoding.
struct Row {
    const char *name;
    double def;  // the default as a number (layouts: 0)
    double min, max;
    const char *unit;  // null when none
};

// The option rows in table order, constants in place.
const Row kRows[] = {
    {"isr", 0, 0, 2147483647, nullptr},
    {"in_sample_rate", 0, 0, 2147483647, nullptr},
    {"osr", 0, 0, 2147483647, nullptr},
    {"out_sample_rate", 0, 0, 2147483647, nullptr},
    {"isf", -1, -1, 2147483647, nullptr},
    {"in_sample_fmt", -1, -1, 2147483647, nullptr},
    {"osf", -1, -1, 2147483647, nullptr},
    {"out_sample_fmt", -1, -1, 2147483647, nullptr},
    {"tsf", -1, -1, 2147483647, nullptr},
    {"internal_sample_fmt", -1, -1, 2147483647, nullptr},
    {"ichl", 0, 0, 0, "chlayout"},
    {"in_chlayout", 0, 0, 0, "chlayout"},
    {"ochl", 0, 0, 0, "chlayout"},
    {"out_chlayout", 0, 0, 0, "chlayout"},
    {"uchl", 0, 0, 0, "chlayout"},
    {"used_chlayout", 0, 0, 0, "chlayout"},
    {"clev", double(float(0.7071067811865476)), -32, 32, nullptr},
    {"center_mix_level", double(float(0.7071067811865476)), -32, 32, nullptr},
    {"slev", double(float(0.7071067811865476)), -32, 32, nullptr},
    {"surround_mix_level", double(float(0.7071067811865476)), -32, 32, nullptr},
    {"lfe_mix_level", 0, -32, 32, nullptr},
    {"rmvol", 1, -1000, 1000, nullptr},
    {"rematrix_volume", 1, -1000, 1000, nullptr},
    {"rematrix_maxval", 0, 0, 1000, nullptr},
    {"flags", 0, 0, 4294967295.0, "flags"},
    {"pxr_flags", 0, 0, 4294967295.0, "flags"},
    {"res", 1, 0, 0, "flags"},
    {"dither_scale", 1, 0, 2147483647, nullptr},
    {"dither_method", 0, 0, 71, "dither_method"},
    {"rectangular", 1, 0, 0, "dither_method"},
    {"triangular", 2, 0, 0, "dither_method"},
    {"triangular_hp", 3, 0, 0, "dither_method"},
    {"lipshitz", 65, 0, 0, "dither_method"},
    {"shibata", 69, 0, 0, "dither_method"},
    {"low_shibata", 70, 0, 0, "dither_method"},
    {"high_shibata", 71, 0, 0, "dither_method"},
    {"f_weighted", 66, 0, 0, "dither_method"},
    {"modified_e_weighted", 67, 0, 0, "dither_method"},
    {"improved_e_weighted", 68, 0, 0, "dither_method"},
    {"filter_size", 32, 0, 2147483647, nullptr},
    {"phase_shift", 10, 0, 24, nullptr},
    {"linear_interp", 1, 0, 1, nullptr},
    {"exact_rational", 1, 0, 1, nullptr},
    {"cutoff", 0, 0, 1, nullptr},
    {"resample_cutoff", 0, 0, 1, nullptr},
    {"resampler", 0, 0, 1, "resampler"},
    {"pxr", 0, 0, 0, "resampler"},
    {"soxr", 1, 0, 0, "resampler"},
    {"precision", 20, 15, 33, nullptr},
    {"cheby", 0, 0, 1, nullptr},
    {"min_comp", FLT_MAX, 0, FLT_MAX, nullptr},
    {"min_hard_comp", double(0.1f), 0, 2147483647, nullptr},
    {"comp_duration", 1, 0, 2147483647, nullptr},
    {"max_soft_comp", 0, -2147483648.0, 2147483647, nullptr},
    {"async", 0, -2147483648.0, 2147483647, nullptr},
    {"first_pts", double(INT64_MIN), double(INT64_MIN), double(INT64_MAX), nullptr},
    {"matrix_encoding", 0, 0, 6, "matrix_encoding"},
    {"none", 0, 0, 0, "matrix_encoding"},
    {"dolby", 1, 0, 0, "matrix_encoding"},
    {"dplii", 2, 0, 0, "matrix_encoding"},
    {"filter_type", 2, 0, 2, "filter_type"},
    {"cubic", 0, 0, 0, "filter_type"},
    {"blackman_nuttall", 1, 0, 0, "filter_type"},
    {"kaiser", 2, 0, 0, "filter_type"},
    {"kaiser_beta", 9, 2, 16, nullptr},
    {"output_sample_bits", 0, 0, 64, nullptr},
};

TEST(PXResamplerContext, OptionTableInOrder)
{
    const NXOption *o = pxr_get_class()->option;
    size_t n = 0;
    // The table ends at an entry whose name is null.
    while (o[n].name)
        n++;
    ASSERT_EQ(66u, n);
    // Both lengths are asserted before the loop, since it reads the two arrays with one index and
    // would run past the end of a shorter one.
    ASSERT_EQ(66u, std::size(kRows));
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(kRows[i].name);
        EXPECT_STREQ(kRows[i].name, o[i].name);
        EXPECT_EQ(NX_OPT_FLAG_AUDIO_PARAM, o[i].flags);
        EXPECT_NE(nullptr, o[i].help);
        const unsigned t = o[i].type;
        // The option's type tells which member of default_val holds the number. A layout has no
        // number, so 0 is compared for it.
        const double def = t == NX_OPT_TYPE_DOUBLE || t == NX_OPT_TYPE_FLOAT
                               ? o[i].default_val.dbl
                           : t == NX_OPT_TYPE_CHLAYOUT ? 0.0
                                                       : double(o[i].default_val.i64);
        // The comparison is exact, so kRows must repeat the table's rounding: the clev default is
        // 0.7071067811865476 narrowed to float and widened again, which differs from the plain
        // double.
        EXPECT_EQ(kRows[i].def, def);
        EXPECT_EQ(kRows[i].min, o[i].min);
        EXPECT_EQ(kRows[i].max, o[i].max);
        if (kRows[i].unit)
            EXPECT_STREQ(kRows[i].unit, o[i].unit);
        else
            EXPECT_EQ(nullptr, o[i].unit);
    }
}

TEST(PXResamplerContext, AllocSetsDefaults)
{
    PXResampler *s = pxr_alloc_context();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(32, s->filter_size);
    EXPECT_EQ(10, s->phase_shift);
    EXPECT_EQ(1.0f, s->dither.dither_scale);
    EXPECT_EQ(9.0, s->kaiser_beta);
    EXPECT_EQ(INT64_MIN, s->first_pts);
    // first_out_pts has no row in the option table, yet it starts at the same value as first_pts.
    EXPECT_EQ(INT64_MIN, s->first_out_pts);
    EXPECT_EQ(-1, s->in_sample_fmt);
    // The function takes the address of the pointer and clears it, so a second call sees null
    // instead of a dangling address.
    pxr_free_context(&s);
    EXPECT_EQ(nullptr, s);
    pxr_free_context(&s);  // a null context is accepted
}

TEST(PXResamplerContext, AllocSetOptionsStoresFormats)
{
    NXChannelLayout stereo{}, mono{};
    nx_channel_layout_default(&stereo, 2);
    nx_channel_layout_default(&mono, 1);
    PXResampler *s = nullptr;
    // Output layout, format and rate come before the input ones; the differing values on the two
    // sides would expose a swap. A null s makes the call allocate the context.
    ASSERT_EQ(0, pxr_alloc_set_options(&s, &stereo, NX_SAMPLE_FMT_S16, 48000, &mono,
                                       NX_SAMPLE_FMT_FLTP, 44100, 3, nullptr));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2, s->out_chlayout.nb_channels);
    EXPECT_EQ(1, s->in_chlayout.nb_channels);
    EXPECT_EQ(NX_SAMPLE_FMT_S16, s->out_sample_fmt);
    EXPECT_EQ(NX_SAMPLE_FMT_FLTP, s->in_sample_fmt);
    EXPECT_EQ(48000, s->out_sample_rate);
    EXPECT_EQ(44100, s->in_sample_rate);
    EXPECT_EQ(3, s->log_level_offset);
    pxr_free_context(&s);
}

TEST(PXResamplerContext, SixtyFiveChannelOutputLayoutIsRefused)
{
    NXChannelLayout big{}, mono{};
    ASSERT_EQ(0, nx_channel_layout_custom_init(&big, 65));
    // Ids repeat after 40 channels: entry 40 gets id 0 again and entry 64 gets id 24.
    for (int i = 0; i < 65; i++)
        big.u.map[i].id = NXChannel(i % 40);
    nx_channel_layout_default(&mono, 1);
    LogCapture log;
    PXResampler *s = pxr_alloc_context();
    ASSERT_NE(nullptr, s);
    // s is already allocated here, and the refusal still leaves the pointer null, so the test has
    // no context to free.
    EXPECT_EQ(-22, pxr_alloc_set_options(&s, &big, NX_SAMPLE_FMT_S16, 48000, &mono,
                                         NX_SAMPLE_FMT_S16, 48000, 0, nullptr));
    EXPECT_EQ(nullptr, s);
    const std::vector<LogEntry> e = log.entries();
    // With fewer than two entries, size() - 2 would wrap around as an unsigned value and index far
    // outside the vector.
    ASSERT_GE(e.size(), 2u);
    char desc[1024];
    ASSERT_GT(nx_channel_layout_describe(&big, desc, sizeof(desc)), 0);
    // Order matters: the warning that names the rejected layout comes first, and the general
    // failure is the last entry.
    EXPECT_EQ(NX_LOG_WARNING, e[e.size() - 2].level);
    EXPECT_NE(std::string::npos, e[e.size() - 2].text.find(
                                     std::string("ochl channel layout \"") + desc +
                                     "\" is invalid or unsupported.\n"));
    EXPECT_EQ(NX_LOG_ERROR, e.back().level);
    EXPECT_NE(std::string::npos, e.back().text.find("Failed to set option\n"));
    nx_channel_layout_uninit(&big);
}

TEST(PXResamplerContext, ChannelMappingIsCopied)
{
    NXChannelLayout stereo{};
    nx_channel_layout_default(&stereo, 2);
    PXResampler *s = nullptr;
    ASSERT_EQ(0, pxr_alloc_set_options(&s, &stereo, NX_SAMPLE_FMT_S16, 48000, &stereo,
                                       NX_SAMPLE_FMT_S16, 48000, 0, nullptr));
    // A heap block can be released before the context is read, which shows that the mapping does
    // not point into the caller's memory.
    auto *map = static_cast<int *>(nx_malloc(2 * sizeof(int)));
    map[0] = 1;
    map[1] = -1;
    EXPECT_EQ(0, pxr_set_channel_mapping(s, map));
    nx_free(map);  // the context keeps its own copy
    ASSERT_NE(nullptr, s->channel_map);
    EXPECT_EQ(1, s->channel_map[0]);
    EXPECT_EQ(-1, s->channel_map[1]);
    EXPECT_EQ(-22, pxr_set_channel_mapping(nullptr, map));
    pxr_free_context(&s);
}

TEST(PXAudioBuffer, ReallocDoublesAndRoundsPlanes)
{
    PXAudioBuffer a{};
    a.ch_count = 3;
    pxr_buffer_set_format(&a, NX_SAMPLE_FMT_S16P);
    EXPECT_EQ(1, a.planar);
    // The result is 1 when the buffer grew, 0 when the capacity already suffices, and -22 for a
    // refusal. A request of 5 reserves twice that, 10 samples per channel.
    ASSERT_EQ(1, pxr_buffer_realloc(&a, 5));
    EXPECT_EQ(10, a.count);
    // 10 samples of 2 bytes take 20 bytes, rounded up to 32.
    EXPECT_EQ(32, a.planes[1] - a.planes[0]);
    EXPECT_EQ(32, a.planes[2] - a.planes[1]);
    for (int i = 0; i < 10; i++)
        reinterpret_cast<int16_t *>(a.planes[2])[i] = int16_t(i + 100);
    EXPECT_EQ(0, pxr_buffer_realloc(&a, 10));
    ASSERT_EQ(1, pxr_buffer_realloc(&a, 11));
    // 11 doubled is 22 samples, or 44 bytes per plane, which rounds up to 64.
    EXPECT_EQ(22, a.count);
    EXPECT_EQ(64, a.planes[1] - a.planes[0]);
    // Plane 2 moves from byte 64 to byte 128 of the block, so the samples have to be copied plane
    // by plane; one flat copy would leave them at the old offset.
    for (int i = 0; i < 10; i++)  // the old samples moved along
        EXPECT_EQ(i + 100, reinterpret_cast<int16_t *>(a.planes[2])[i]);

    // The largest request: 1073741823 / bps / channels.
    const int limit = 1073741823 / 2 / 3;
    // limit is 178956970. Doubled, with 3 channels of 2 bytes, it takes 2147483640 bytes, just
    // within a 32-bit int; one sample more would take 2147483652 and overflow.
    EXPECT_EQ(-22, pxr_buffer_realloc(&a, limit + 1));
    EXPECT_EQ(-22, pxr_buffer_realloc(&a, -1));
    pxr_buffer_free(&a);
    EXPECT_EQ(nullptr, a.data);
    EXPECT_EQ(0, a.count);
}

TEST(PXAudioBuffer, PackedLayoutAndCopiesDoNotOwn)
{
    PXAudioBuffer a{};
    a.ch_count = 2;
    pxr_buffer_set_format(&a, NX_SAMPLE_FMT_FLT);
    EXPECT_EQ(0, a.planar);
    ASSERT_EQ(1, pxr_buffer_realloc(&a, 4));
    // Packed float channels interleave, so neighbouring planes start one 4-byte sample apart.
    EXPECT_EQ(4, a.planes[1] - a.planes[0]);
    PXAudioBuffer copy = a;
    pxr_buffer_free(&copy);  // a copy never frees the block
    EXPECT_NE(nullptr, a.data);
    a.planes[0][0] = 7;
    PXAudioBuffer view = a;
    pxr_buffer_offset(&view, &a, 3);
    // Three samples of 2 channels at 4 bytes advance the view by 24 bytes; channel 1 starts 4
    // bytes later, at 28.
    EXPECT_EQ(a.planes[0] + 3 * 2 * 4, view.planes[0]);
    EXPECT_EQ(a.planes[0] + (1 + 3 * 2) * 4, view.planes[1]);
    pxr_buffer_free(&a);

    PXAudioBuffer one{};
    one.ch_count = 1;
    // S16 is a packed format, but the channel count of 1 set beforehand decides the flag.
    pxr_buffer_set_format(&one, NX_SAMPLE_FMT_S16);
    EXPECT_EQ(1, one.planar);  // one channel always counts as planar
}

}  // namespace
