/*
 * Checks how codecs are listed and looked up, first on the real list of the build and then on
 * small lists of fake records. The public functions search the built-in list, while
 * kr_codec_list_find and kr_codec_list_find_by_name take a list, so the matching rules can be
 * tried on chosen orders of entries. The remaining tests read single properties of a codec record,
 * such as its profiles, hardware configurations and capability bits. The order of the fake lists
 * matters, because the result depends on which match comes first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "tests/support/log_capture.h"

namespace {

// The caller's void pointer is the iterator's whole state: it starts at null and holds the number
// of codecs returned so far, as an integer. A codec added to the build has to be added to names at
// its place in the list.
TEST(CodecList, IterationYieldsTheBuildCodecsThenStops)
{
    void *opaque = nullptr;
    int n = 0;
    while (nx_codec_iterate(&opaque))
        n++;
    // The codecs built so far, in list order.
    const char *const names[] = {"mjpeg",     "aac",       "libsvtav1", "h264",      "hevc",
                                 "prores",    "aac",       "alac",      "mp3",       "pcm_f32le",
                                 "pcm_s16be", "pcm_s16le", "pcm_s24be", "pcm_s24le"};
    // Must stop the test on a mismatch. With too few codecs, the loop below would read a name
    // through the null that ends the iteration.
    ASSERT_EQ(n, static_cast<int>(sizeof(names) / sizeof(names[0])));
    void *it = nullptr;
    for (const char *name : names)
        EXPECT_STREQ(nx_codec_iterate(&it)->name, name);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(opaque), static_cast<uintptr_t>(n));
    EXPECT_EQ(nx_codec_iterate(&opaque), nullptr);
    // Asking again after the end must leave the position at 14, not count on.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(opaque), static_cast<uintptr_t>(n));
}

TEST(CodecList, PublicLookupsFindTheBuildCodecsOnly)
{
    const NXCodec *h264 = nx_codec_find_decoder(NX_CODEC_ID_H264);
    ASSERT_NE(h264, nullptr);
    EXPECT_STREQ(h264->name, "h264");
    EXPECT_EQ(nx_codec_find_decoder_by_name("h264"), h264);
    EXPECT_NE(nx_codec_is_decoder(h264), 0);
    // The h264 entry of the build is a decoder, so the same id finds nothing in the other
    // direction.
    EXPECT_EQ(nx_codec_find_encoder(NX_CODEC_ID_H264), nullptr);
    const NXCodec *aac = nx_codec_find_decoder(NX_CODEC_ID_AAC);
    ASSERT_NE(aac, nullptr);
    EXPECT_STREQ(aac->name, "aac");
    EXPECT_EQ(nx_codec_find_decoder_by_name("aac"), aac);
    // The encoder shares the name and comes first in the list.
    const NXCodec *aac_enc = nx_codec_find_encoder(NX_CODEC_ID_AAC);
    ASSERT_NE(aac_enc, nullptr);
    EXPECT_STREQ(aac_enc->name, "aac");
    EXPECT_NE(aac_enc, aac);
    EXPECT_EQ(nx_codec_find_encoder_by_name("aac"), aac_enc);
    EXPECT_NE(nx_codec_is_encoder(aac_enc), 0);
    EXPECT_EQ(nx_codec_find_encoder_by_name(nullptr), nullptr);
    EXPECT_EQ(nx_codec_is_encoder(nullptr), 0);
    EXPECT_EQ(nx_codec_is_decoder(nullptr), 0);
}

// A small list of fake codecs to exercise the lookup rules.
const KRCodec aac_enc = {
    .p = {.name = "aac", .long_name = "enc", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_AAC},
    .is_decoder = 0,
};
// Experimental fakes differ from h264_dec in the capability bit that the search by id looks at.
const KRCodec exp_h264_dec = {
    .p = {.name = "h264_exp", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_EXPERIMENTAL},
    .is_decoder = 1,
};
const KRCodec exp_h264_dec2 = {
    .p = {.name = "h264_exp2", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_EXPERIMENTAL},
    .is_decoder = 1,
};
const KRCodec h264_dec = {
    .p = {.name = "h264", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .profiles = kr_h264_profiles},
    .is_decoder = 1,
};
// Shares its name and id with aac_enc, so is_decoder is what the lookups must tell them apart by.
const KRCodec aac_dec = {
    .p = {.name = "aac", .long_name = "dec", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_AAC},
    .is_decoder = 1,
};
const KRCodec exp_hevc_dec = {
    .p = {.name = "hevc_exp", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_HEVC,
          .capabilities = NX_CODEC_CAP_EXPERIMENTAL},
    .is_decoder = 1,
};

// The last argument is 1 for an encoder and 0 for a decoder. For H.264 the search meets
// exp_h264_dec, holds it as a fallback, goes on and returns h264_dec.
TEST(CodecList, LookupByIdKeepsDirectionAndPrefersNonExperimental)
{
    const KRCodec *const list[] = {&aac_enc, &exp_h264_dec, &h264_dec, &aac_dec,
                                   &exp_hevc_dec, nullptr};
    EXPECT_EQ(kr_codec_list_find(list, NX_CODEC_ID_AAC, 1), &aac_enc);
    EXPECT_EQ(kr_codec_list_find(list, NX_CODEC_ID_AAC, 0), &aac_dec);
    // An experimental codec listed first loses to a later regular one...
    EXPECT_EQ(kr_codec_list_find(list, NX_CODEC_ID_H264, 0), &h264_dec);
    // ...but is returned when nothing else matches.
    EXPECT_EQ(kr_codec_list_find(list, NX_CODEC_ID_HEVC, 0), &exp_hevc_dec);
    EXPECT_EQ(kr_codec_list_find(list, NX_CODEC_ID_H264, 1), nullptr);
    EXPECT_EQ(kr_codec_list_find(list, NX_CODEC_ID_NONE, 0), nullptr);

    // A second match of any kind ends the search, even an experimental one.
    const KRCodec *const two_exp[] = {&exp_h264_dec, &exp_h264_dec2, &h264_dec, nullptr};
    // The first entry is held back, the second match is returned as it is, and h264_dec is not
    // reached.
    EXPECT_EQ(kr_codec_list_find(two_exp, NX_CODEC_ID_H264, 0), &exp_h264_dec2);
}

TEST(CodecList, LookupByNameIsExactAndPerDirection)
{
    const KRCodec *const list[] = {&aac_enc, &h264_dec, &aac_dec, nullptr};
    EXPECT_EQ(kr_codec_list_find_by_name(list, "aac", 1), &aac_enc);
    EXPECT_EQ(kr_codec_list_find_by_name(list, "aac", 0), &aac_dec);
    EXPECT_EQ(kr_codec_list_find_by_name(list, "h264", 1), nullptr);
    // Names match by case and in full, so neither "H264" nor the prefix "h26" finds h264.
    EXPECT_EQ(kr_codec_list_find_by_name(list, "H264", 0), nullptr);
    EXPECT_EQ(kr_codec_list_find_by_name(list, "h26", 0), nullptr);
    EXPECT_EQ(kr_codec_list_find_by_name(list, nullptr, 0), nullptr);
    EXPECT_EQ(nx_codec_is_encoder(&aac_enc.p), 1);
    EXPECT_EQ(nx_codec_is_decoder(&aac_enc.p), 0);
    EXPECT_EQ(nx_codec_is_decoder(&aac_dec.p), 1);
}

TEST(CodecList, CodecProfileNames)
{
    EXPECT_STREQ(nx_codec_get_profile_name(&h264_dec.p, 578), "Constrained Baseline");
    EXPECT_EQ(nx_codec_get_profile_name(&h264_dec.p, NX_PROFILE_UNKNOWN), nullptr);
    // A number missing from the codec's table gives null, and so does a codec without a table, as
    // aac_dec below.
    EXPECT_EQ(nx_codec_get_profile_name(&h264_dec.p, 12345), nullptr);
    EXPECT_EQ(nx_codec_get_profile_name(&aac_dec.p, 1), nullptr);
    EXPECT_EQ(nx_codec_get_profile_name(nullptr, 1), nullptr);
}

TEST(CodecList, HardwareConfigs)
{
    const KRCodecHWConfig *const empty[] = {nullptr};
    const KRCodecHWConfig cfg = {NX_PIX_FMT_YUV420P, KR_CODEC_HW_CONFIG_METHOD_INTERNAL, 0,
                                 nullptr};
    const KRCodecHWConfig *const one[] = {&cfg, nullptr};
    // A copy, so that hw_configs can be changed while the shared constant record stays as it is.
    KRCodec c = h264_dec;
    EXPECT_EQ(nx_codec_hw_config(&c.p, 0), nullptr);
    c.hw_configs = empty;
    EXPECT_EQ(nx_codec_hw_config(&c.p, 0), nullptr);
    c.hw_configs = one;
    EXPECT_EQ(nx_codec_hw_config(&c.p, 0), &cfg);
    EXPECT_EQ(nx_codec_hw_config(&c.p, 1), nullptr);
    // The list holds one entry and its null end, so index 2 lies outside the array. The function
    // has to stop at the null and not index straight to the asked position.
    EXPECT_EQ(nx_codec_hw_config(&c.p, 2), nullptr);
    EXPECT_EQ(nx_codec_hw_config(&c.p, -1), nullptr);
}

TEST(CodecList, SkipFrameFillParamBit)
{
    KRCodec c = h264_dec;
    EXPECT_EQ(kr_codec_cap_skip_frame_fill_param(&c), 0);
    c.caps_internal = KR_CODEC_CAP_SKIP_FRAME_FILL_PARAM | KR_CODEC_CAP_INIT_CLEANUP;
    // The answer is 1 and not the raw bit, and the second capability set beside it must not affect
    // it.
    EXPECT_EQ(kr_codec_cap_skip_frame_fill_param(&c), 1);
}

TEST(CodecList, NameOfIdentifiers)
{
    EXPECT_STREQ(nx_codec_name(NX_CODEC_ID_NONE), "none");
    EXPECT_STREQ(nx_codec_name(NX_CODEC_ID_H264), "h264");
    // Capturing starts after the two known names, so the single entry expected below comes from
    // the unknown id. That id still yields a printable name, not null.
    LogCapture log;
    EXPECT_STREQ(nx_codec_name(static_cast<NXCodecID>(0x12345)), "unknown_codec");
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_WARNING);
    EXPECT_EQ(log.entries()[0].text, "Codec 0x12345 is not in the full list.\n");
}

} // namespace
