/*
 * Checks what a newly allocated codec context holds and how the option system then sets, copies
 * and frees its fields. Fake codec records supply default lists, and the video encoder adds a
 * private option struct. A test hands the public part of a record to nx_codec_context_alloc, then
 * reads back the generic defaults overlaid with that codec's own. No codec is opened here, so the
 * records carry no callbacks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/opt.h"

namespace {

// Stand-ins shaped like the AAC and AV1 encoders of the build.
const KRCodecDefault aac_defaults[] = {{"b", "0"}, {nullptr, nullptr}};
// Pairs of option name and string value, ended by a null name. They go through the same names a
// user would set, so "g" ends up in gop_size and "+cgop" in a bit of flags.
const KRCodecDefault av1_defaults[] = {
    {"b", "0"}, {"flags", "+cgop"}, {"g", "-1"}, {"qmin", "1"}, {"qmax", "63"}, {nullptr, nullptr}};

// The class pointer leads the struct, and the allocation is expected to fill it with priv_class.
// The option code reaches level by its byte offset in priv_options, so the two must stay in step.
struct PrivOpts {
    const NXClass *cls;
    int level;
};
// enc_level defaults to 7 and accepts 0 to 10. The empty last entry has a null name, which ends
// the table.
const NXOption priv_options[] = {
    {"enc_level", nullptr, offsetof(PrivOpts, level), NX_OPT_TYPE_INT, {.i64 = 7}, 0, 10,
     NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_VIDEO_PARAM, nullptr},
    {},
};
const NXClass priv_class = {.class_name = "fake encoder", .item_name = nx_default_item_name,
                            .option = priv_options};

const KRCodec aac_enc = {
    .p = {.name = "aac", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_AAC},
    .is_decoder = 0,
    .defaults = aac_defaults,
};
// priv_data_size gives the size of the private block to allocate, and priv_class gives the options
// that fill it. Both are needed for level to start at 7.
const KRCodec av1_enc = {
    .p = {.name = "av1enc", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_AV1,
          .priv_class = &priv_class},
    .is_decoder = 0,
    .priv_data_size = sizeof(PrivOpts),
    .defaults = av1_defaults,
};
const KRCodec h264_dec = {
    .p = {.name = "h264", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264},
    .is_decoder = 1,
};

// Named constants sit in the same table as the real options and are told apart by type alone.
// Adding an entry to the context's table means updating one of the two totals.
TEST(CodecContext, OptionTableCounts)
{
    const NXClass *cls = nx_codec_context_class();
    EXPECT_STREQ(cls->class_name, "NXCodecContext");
    int options = 0, consts = 0;
    for (const NXOption *o = cls->option; o->name; o++)
        (o->type == NX_OPT_TYPE_CONST ? consts : options)++;
    EXPECT_EQ(options, 109);
    EXPECT_EQ(consts, 245);
}

TEST(CodecContext, AllocWithoutCodecSetsEveryDefault)
{
    NXCodecContext *c = nx_codec_context_alloc(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->class_record, nx_codec_context_class());
    EXPECT_EQ(c->codec_type, NXMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(c->bit_rate, 128000); // "ab" follows "b" on the same field
    EXPECT_EQ(c->gop_size, 12);
    EXPECT_EQ(c->profile, NX_PROFILE_UNKNOWN);
    EXPECT_EQ(c->level, NX_LEVEL_UNKNOWN);
    EXPECT_EQ(c->threads, 1);
    EXPECT_EQ(c->thread_type, 3);
    EXPECT_EQ(c->color_primaries, 2);
    EXPECT_EQ(c->max_pixels, INT_MAX);
    EXPECT_FLOAT_EQ(c->i_qfactor, -0.8f);
    EXPECT_EQ(c->pix_fmt, NX_PIX_FMT_NONE);
    EXPECT_EQ(c->sample_fmt, NX_SAMPLE_FMT_NONE);
    EXPECT_EQ(c->time_base.den, 1);
    EXPECT_EQ(c->ch_layout.nb_channels, 0);
    EXPECT_NE(c->execute, nullptr);
    // With no codec set, the name is the text "NULL", not a null pointer.
    EXPECT_STREQ(c->class_record->item_name(c), "NULL");
    EXPECT_EQ(c->class_record->get_category(c), NX_CLASS_CATEGORY_ENCODER);
    nx_codec_context_free(&c);
    EXPECT_EQ(c, nullptr);
    // The first free cleared c, so this one passes the address of a null pointer, and the next
    // passes no address at all. Both must do nothing.
    nx_codec_context_free(&c);
    nx_codec_context_free(nullptr);
}

TEST(CodecContext, AudioCodecGetsAudioDefaultsAndCodecDefaults)
{
    NXCodecContext *c = nx_codec_context_alloc(&aac_enc.p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->codec, &aac_enc);
    EXPECT_EQ(c->codec_id, NX_CODEC_ID_AAC);
    EXPECT_EQ(c->codec_type, NXMEDIA_TYPE_AUDIO);
    // The codec's own "b" of 0 replaces the generic 128000.
    EXPECT_EQ(c->bit_rate, 0);
    EXPECT_EQ(c->sample_fmt, NX_SAMPLE_FMT_NONE);
    EXPECT_EQ(c->gop_size, 0); // a video-only option keeps 0
    EXPECT_EQ(c->profile, NX_PROFILE_UNKNOWN);
    nx_codec_context_free(&c);
}

TEST(CodecContext, VideoEncoderDefaultsAndPrivateOptions)
{
    NXCodecContext *c = nx_codec_context_alloc(&av1_enc.p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->gop_size, -1);
    EXPECT_EQ(c->qmin, 1);
    EXPECT_EQ(c->qmax, 63);
    EXPECT_TRUE(static_cast<unsigned>(c->flags) & NX_CODEC_FLAG_CLOSED_GOP);
    EXPECT_EQ(c->bit_rate, 0);
    ASSERT_NE(c->priv_data, nullptr);
    auto *priv = static_cast<PrivOpts *>(c->priv_data);
    EXPECT_EQ(priv->cls, &priv_class);
    EXPECT_EQ(priv->level, 7);
    // enc_level belongs to the private struct, so the search has to go on into the context's
    // children. The new value shows up through priv, which points at the same block.
    EXPECT_EQ(nx_opt_set(c, "enc_level", "3", NX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(priv->level, 3);
    // Passing null asks for the first child, and passing that child back asks for the next. The
    // private data is the sole child, so the second call ends the walk.
    EXPECT_EQ(nx_opt_child_next(c, nullptr), c->priv_data);
    EXPECT_EQ(nx_opt_child_next(c, c->priv_data), nullptr);
    EXPECT_STREQ(c->class_record->item_name(c), "av1enc");
    nx_codec_context_free(&c);

    c = nx_codec_context_alloc(&h264_dec.p);
    EXPECT_EQ(c->class_record->get_category(c), NX_CLASS_CATEGORY_DECODER);
    EXPECT_EQ(nx_opt_child_next(c, nullptr), nullptr);
    nx_codec_context_free(&c);
}

TEST(CodecContext, NamedConstants)
{
    NXCodecContext *c = nx_codec_context_alloc(nullptr);
    ASSERT_EQ(nx_opt_set(c, "profile", "main10", 0), 0);
    EXPECT_EQ(c->profile, 2);
    ASSERT_EQ(nx_opt_set(c, "profile", "unknown", 0), 0);
    EXPECT_EQ(c->profile, -99);
    ASSERT_EQ(nx_opt_set(c, "strict", "experimental", 0), 0);
    EXPECT_EQ(c->strict, NX_COMPLIANCE_EXPERIMENTAL);
    ASSERT_EQ(nx_opt_set(c, "flags", "+global_header+cgop", 0), 0);
    // An exact comparison, so it also shows that no other flag was on.
    EXPECT_EQ(static_cast<unsigned>(c->flags), NX_CODEC_FLAG_GLOBAL_HEADER | NX_CODEC_FLAG_CLOSED_GOP);
    ASSERT_EQ(nx_opt_set(c, "skip_frame", "nokey", 0), 0);
    EXPECT_EQ(c->skip_frame, NX_DISCARD_NONKEY);
    ASSERT_EQ(nx_opt_set(c, "video_size", "640x480", 0), 0);
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(c->height, 480);
    ASSERT_EQ(nx_opt_set(c, "ch_layout", "stereo", 0), 0);
    EXPECT_EQ(c->ch_layout.nb_channels, 2);
    // The comma-separated names become an array plus a count, in the order given.
    ASSERT_EQ(nx_opt_set(c, "side_data_prefer_packet", "displaymatrix,exif", 0), 0);
    ASSERT_EQ(c->nb_side_data_prefer_packet, 2u);
    EXPECT_EQ(c->side_data_prefer_packet[0], NX_PKT_DATA_DISPLAYMATRIX);
    EXPECT_EQ(c->side_data_prefer_packet[1], NX_PKT_DATA_EXIF);
    // A refused value shows as a negative return, so the sign is all that is checked.
    EXPECT_LT(nx_opt_set(c, "qmin", "70", 0), 0);
    nx_codec_context_free(&c);
}

TEST(CodecContext, OptionsCopyAndFree)
{
    NXCodecContext *a = nx_codec_context_alloc(nullptr);
    NXCodecContext *b = nx_codec_context_alloc(nullptr);
    ASSERT_EQ(nx_opt_set(a, "codec_whitelist", "h264,hevc", 0), 0);
    ASSERT_EQ(nx_opt_set(a, "g", "250", 0), 0);
    ASSERT_EQ(nx_opt_set(a, "ch_layout", "5.1", 0), 0);
    ASSERT_EQ(nx_opt_copy(b, a), 0);
    EXPECT_EQ(b->gop_size, 250);
    ASSERT_NE(b->codec_whitelist, nullptr);
    // The copy must own a separate string. If both contexts held the same pointer, freeing a would
    // leave b with a dead one.
    EXPECT_NE(b->codec_whitelist, a->codec_whitelist);
    EXPECT_STREQ(b->codec_whitelist, "h264,hevc");
    EXPECT_EQ(b->ch_layout.nb_channels, 6);
    nx_opt_free(a);
    // The pointer is cleared as well as freed, so the context free that follows does not release
    // the string twice.
    EXPECT_EQ(a->codec_whitelist, nullptr);
    nx_codec_context_free(&a);
    nx_codec_context_free(&b);
}

TEST(CodecContext, ExecuteDefaultsRunEveryJob)
{
    NXCodecContext *c = nx_codec_context_alloc(nullptr);
    int args[3] = {1, 2, 3};
    int ret[3] = {};
    // Job i gets the address args + i * sizeof(int) and its return value goes to ret[i], so job 2
    // reads 3 and stores 30.
    c->execute(
        c, [](NXCodecContext *, void *arg) { return *static_cast<int *>(arg) * 10; }, args,
        ret, 3, sizeof(int));
    EXPECT_EQ(ret[2], 30);
    int ret2[4] = {};
    // Here the callback gets the job and thread numbers instead of an element address. Job 3 on
    // thread 0 gives 3 * 100 + 0 = 300.
    c->execute2(
        c, [](NXCodecContext *, void *, int job, int thread) { return job * 100 + thread; },
        nullptr, ret2, 4);
    EXPECT_EQ(ret2[3], 300);
    nx_codec_context_free(&c);
}

} // namespace
