// Channel layouts of MOV/MP4 audio: chan and chnl payloads and the muxer's
// reverse lookups.
#include "libnxformat/mov_chan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/box_builder.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

// Builds payloads byte by byte in memory, runs the chan and chnl readers on them and compares the
// resulting layout as a string of channel names. The stream's preset channel count is an input
// too, since the readers check tags, bitmaps and descriptions against it. Tables of rows drive the
// parameterised tests, while single tests look at log text, error codes and how far the input was
// consumed. The last groups go from a layout back to a tag, bitmap, labels, configuration number
// or position bytes.
std::string channels(const NXChannelLayout &l)
{
    // An unspecified order has no per-channel names to list, so only the count is shown, for
    // example "unspec 6".
    if (l.order == NX_CHANNEL_ORDER_UNSPEC)
        return "unspec " + std::to_string(l.nb_channels);
    std::string out;
    for (int i = 0; i < l.nb_channels; i++) {
        char name[32];
        nx_channel_name(name, sizeof(name), nx_channel_layout_channel_from_index(&l, i));
        if (i)
            out += ' ';
        out += name;
    }
    return out;
}

// A format context with one audio stream of the given channel count.
struct AudioStream {
    // Released by the destructor, so the helpers below take AudioStream by reference and one
    // object does the release.
    NXFormatContext *fc = nxformat_alloc_context();
    NXStream *st = nullptr;

    explicit AudioStream(int nb_channels)
    {
        st = nx_format_new_stream(fc, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
        // Starting from an unspecified order lets a test tell "layout left alone" ("unspec N")
        // from "layout set" (names).
        st->codecpar->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        st->codecpar->ch_layout.nb_channels = nb_channels;
    }
    ~AudioStream() { nx_format_free_context(fc); }
    NXChannelLayout &layout() { return st->codecpar->ch_layout; }
};

// Three 32-bit words (tag, bitmap, description count) come first, then 20 bytes per label, of
// which only the label is nonzero. Two labels thus give 12 + 40 = 52 bytes. The count always
// matches the labels written, so a test that wants a mismatch has to cut the bytes afterwards.
BoxBytes chan(uint32_t tag, uint32_t bitmap, std::vector<uint32_t> labels = {})
{
    BoxBytes b;
    b.u32(tag).u32(bitmap).u32(static_cast<uint32_t>(labels.size()));
    for (uint32_t label : labels)
        b.u32(label).u32(0).zeros(12);
    return b;
}

int read_chan(AudioStream &a, const BoxBytes &payload)
{
    MemFile f(payload.b);
    return kr_mov_read_chan_payload(a.fc, f.pb, a.st, static_cast<int64_t>(payload.size()));
}

int read_chnl(AudioStream &a, const BoxBytes &payload)
{
    MemFile f(payload.b);
    return kr_mov_read_chnl_payload(a.fc, f.pb, a.st, static_cast<int64_t>(payload.size()));
}

struct ChanCase {
    const char *name;
    int nb_channels;
    // The low 16 bits carry the channel count and the high bits the layout number: 0x650002 is
    // layout 101 with 2 channels.
    uint32_t tag;
    uint32_t bitmap;
    std::vector<uint32_t> labels;
    const char *expect; // channel names after reading
    const char *warning; // expected warning text, or null
};

class ChanPayload : public ::testing::TestWithParam<ChanCase> {};

TEST_P(ChanPayload, SetsLayout)
{
    const ChanCase &c = GetParam();
    AudioStream a(c.nb_channels);
    // Must exist before the read, or the warning would be missed.
    LogCapture log;
    ASSERT_EQ(read_chan(a, chan(c.tag, c.bitmap, c.labels)), 0);
    EXPECT_EQ(channels(a.layout()), c.expect);
    // A null warning means the log is not checked, not that it has to be empty.
    if (c.warning) {
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
}

// Every row reads successfully, even when the tag or bitmap is ignored. A stream count of 0 takes
// its count from the tag (0x7C0006 gives 6), while 0x650002 on 6 channels changes nothing. Tag
// 0x10000 selects the bitmap: 0x3F has six bits for six channels, but 0x7 has three and is refused
// for two. 0x40000 has one bit for one channel and still leaves the layout unspecified. Tag 0 uses
// the labels.
const ChanCase chan_cases[] = {
    {"tag_stereo", 2, 0x650002, 0, {}, "FL FR", nullptr},
    {"tag_on_wrong_count", 6, 0x650002, 0, {}, "unspec 6",
     "ignoring layout tag with 2 channels because number of channels is 6\n"},
    {"tag_gives_count", 0, 0x7C0006, 0, {}, "FC FL FR SL SR LFE", nullptr},
    {"tag_with_gap", 16, 0x910010, 0, {},
     "FL FR FC TFC SDL SDR SL SR TFL TFR WL WR UNK BC LFE LFE2", nullptr},
    {"ambisonic_tag", 4, 0x6B0004, 0, {}, "AMBI0 AMBI3 AMBI1 AMBI2", nullptr},
    {"bitmap", 6, 0x10000, 0x3F, {}, "FL FR FC LFE BL BR", nullptr},
    {"bitmap_too_wide", 1, 0x10000, 0x40000, {}, "unspec 1", nullptr},
    {"bitmap_wrong_count", 2, 0x10000, 0x7, {}, "unspec 2",
     "ignoring channel layout bitmap with 3 channels because number of channels is 2\n"},
    {"labels", 3, 0, 0, {2, 1, 39}, "FR FL DR", nullptr},
    {"labels_unused_and_unknown", 2, 0, 0, {0, 60}, "UNSD UNK", nullptr},
    {"labels_capped", 2, 0, 0, {1, 2, 3}, "FL FR",
     "capping channel descriptions to the number of channels\n"},
};

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ChanPayload, ::testing::ValuesIn(chan_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same kind of surplus is merely capped with a warning in the labels_capped row; raising
// strict_std_compliance turns it into an error.
TEST(ChanPayload, TooManyDescriptionsWithStrictComplianceIsInvalid)
{
    AudioStream a(6);
    a.fc->strict_std_compliance = 1;
    LogCapture log;
    EXPECT_EQ(read_chan(a, chan(0, 0, {1, 2, 3, 4, 5, 6, 7, 8})), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("got 8 channel descriptions when number of channels is 6\n"));
}

// Unlike a surplus, a shortage fails without any strictness setting, because one channel would
// have no description.
TEST(ChanPayload, TooFewDescriptionsIsInvalid)
{
    AudioStream a(3);
    LogCapture log;
    EXPECT_EQ(read_chan(a, chan(0, 0, {1, 2})), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("got 2 channel descriptions when at least 3 were needed\n"));
}

TEST(ChanPayload, DescriptionsBeyondThePayloadAreNotRead)
{
    AudioStream a(2);
    BoxBytes b = chan(0, 0, {1, 2});
    // Leaves 51 bytes: the count still says 2, but only 39 of the 40 description bytes remain. The
    // read succeeds and the layout stays as it was.
    b.b.resize(b.size() - 1);
    EXPECT_EQ(read_chan(a, b), 0);
    EXPECT_EQ(channels(a.layout()), "unspec 2");
}

TEST(ChanPayload, ConsumesTheWholePayload)
{
    AudioStream a(2);
    BoxBytes b = chan(0x650002, 0);
    b.zeros(7).u8(0xAB);
    MemFile f(b.b);
    // The file has 20 bytes and the reader is told 19: the 12-byte header and 7 bytes of padding.
    // The next byte read is the 0xAB marker only if the padding was skipped and nothing past the
    // stated size was taken.
    ASSERT_EQ(kr_mov_read_chan_payload(a.fc, f.pb, a.st, static_cast<int64_t>(b.size() - 1)), 0);
    EXPECT_EQ(nxio_r8(f.pb), 0xAB);
}

TEST(ChanPayload, ShortPayloadIsInvalid)
{
    AudioStream a(2);
    BoxBytes b;
    // Eight bytes, so the description count that completes the 12-byte header is absent.
    b.u32(0x650002).u32(0);
    EXPECT_EQ(read_chan(a, b), NXERROR_INVALIDDATA);
}

struct ChnlCase {
    const char *name;
    int nb_channels;
    // The first byte says what follows: 1 for channels, 2 for objects, 3 for both. For channels, a
    // nonzero configuration is followed by a 64-bit map of omitted channels, and configuration 0
    // by one position per channel of the stream. An object count comes last.
    BoxBytes payload;
    int result;
    const char *expect;
};

class ChnlPayload : public ::testing::TestWithParam<ChnlCase> {};

TEST_P(ChnlPayload, SetsLayout)
{
    const ChnlCase &c = GetParam();
    AudioStream a(c.nb_channels);
    LogCapture log;
    EXPECT_EQ(read_chnl(a, c.payload), c.result);
    // Rows that expect an error leave the expected names empty, and the layout is not examined.
    if (c.result >= 0) {
        EXPECT_EQ(channels(a.layout()), c.expect);
    }
}

// Bit n of the omitted map drops the channel at index n. Configuration 6 lists FC FL FR SL SR LFE,
// so 0x20 (bit 5) drops LFE and leaves five, whereas 0x40 (bit 6) points past the six and is an
// error. Position 126 takes three more bytes of angles, so the next position starts after them. An
// unknown configuration leaves the layout alone.
const ChnlCase chnl_cases[] = {
    {"config6", 6, BoxBytes().u8(1).u8(6).u64(0), 0, "FC FL FR SL SR LFE"},
    {"config6_without_lfe", 5, BoxBytes().u8(1).u8(6).u64(0x20), 0, "FC FL FR SL SR"},
    {"config2_native", 2, BoxBytes().u8(1).u8(2).u64(0), 0, "FL FR"},
    {"omitted_bit_past_layout", 5, BoxBytes().u8(1).u8(6).u64(0x40), NXERROR_INVALIDDATA, ""},
    {"unknown_config_keeps_layout", 2, BoxBytes().u8(1).u8(8).u64(0), 0, "unspec 2"},
    {"config_without_channels", 0, BoxBytes().u8(1).u8(2).u64(0), NXERROR_INVALIDDATA, ""},
    {"positions", 2, BoxBytes().u8(1).u8(0).u8(0).u8(1), 0, "FL FR"},
    {"position_with_angles", 2, BoxBytes().u8(1).u8(0).u8(126).bytes({1, 2, 3}).u8(1), 0,
     "UNK FR"},
    {"positions_and_objects", 1, BoxBytes().u8(3).u8(0).u8(2).u8(4), 0, "FC"},
    {"objects_only", 2, BoxBytes().u8(2).u8(4), 0, "unspec 2"},
    {"positions_beyond_payload", 4, BoxBytes().u8(1).u8(0).u8(0).u8(1), NXERROR_INVALIDDATA, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChnlPayload, ::testing::ValuesIn(chnl_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// An unknown position is not fatal: the channel is kept as UNK so that the count still holds.
TEST(ChnlPayload, UnknownPositionWarns)
{
    AudioStream a(2);
    LogCapture log;
    ASSERT_EQ(read_chnl(a, BoxBytes().u8(1).u8(0).u8(0).u8(40)), 0);
    EXPECT_EQ(channels(a.layout()), "FL UNK");
    EXPECT_TRUE(log.contains("speaker position 40 is not implemented\n"));
}

TEST(ChannelLayoutFromConfig, NonPositiveConfigDoesNothing)
{
    NXChannelLayout l{};
    l.nb_channels = 2;
    // The return value 1 reports that nothing was done, distinct from 0 for success and from
    // negative errors.
    EXPECT_EQ(kr_mov_get_channel_layout_from_config(0, &l, 0), 1);
    EXPECT_EQ(kr_mov_get_channel_layout_from_config(-3, &l, 0), 1);
    EXPECT_EQ(l.order, NX_CHANNEL_ORDER_UNSPEC);
}

TEST(ChannelLayoutFromMap, OmitsMarkedPositionsAndStopsAtTheChannelCount)
{
    // Tag 121 lists FL FR FC LFE SL SR; dropping FC and taking only three.
    NXChannelLayout l{};
    // Input as well as output: the count limits how many positions are taken, here fewer than the
    // 6 in the tag.
    l.nb_channels = 3;
    // 0x4 is bit 2, the third position. The walk takes FL and FR, skips FC, takes LFE and stops
    // before SL.
    ASSERT_GE(kr_mov_get_channel_layout(&l, 0x790006, 0x4, kr_mov_ch_layout_map), 0);
    EXPECT_EQ(channels(l), "FL FR LFE");
    nx_channel_layout_uninit(&l);
}

struct TagCase {
    const char *name;
    NXCodecID codec;
    // Empty stands for an unspecified layout of two channels.
    std::vector<NXChannel> layout;
    uint32_t tag;
    uint32_t bitmap;
    std::vector<uint32_t> labels;
    int result;
};

class LayoutTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(LayoutTag, ChoosesTagBitmapOrLabels)
{
    const TagCase &c = GetParam();
    NXCodecParameters *par = nx_codec_params_create();
    par->codec_id = c.codec;
    if (!c.layout.empty()) {
        ASSERT_EQ(nx_channel_layout_custom_init(&par->ch_layout, static_cast<int>(c.layout.size())), 0);
        for (size_t i = 0; i < c.layout.size(); i++)
            par->ch_layout.u.map[i].id = c.layout[i];
        ASSERT_GE(nx_channel_layout_retype(&par->ch_layout, NX_CHANNEL_ORDER_UNSPEC,
                                           NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL), 0);
    } else {
        par->ch_layout.nb_channels = 2;
    }
    // Starting values that no row expects, so a row wanting 0 or a null label pointer passes only
    // if the call wrote them.
    uint32_t tag = 1, bitmap = 1;
    uint32_t *labels = reinterpret_cast<uint32_t *>(&tag);
    EXPECT_EQ(kr_mov_get_channel_layout_tag(par, &tag, &bitmap, &labels), c.result);
    if (c.result == 0) {
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(bitmap, c.bitmap);
        if (c.labels.empty()) {
            EXPECT_EQ(labels, nullptr);
        } else {
            ASSERT_NE(labels, nullptr);
            EXPECT_EQ(std::vector<uint32_t>(labels, labels + c.labels.size()), c.labels);
        }
    }
    // On success the caller owns the label array. After a failure the pointer may still be the
    // dummy address of tag, which must not be freed.
    if (c.result == 0)
        nx_free(labels);
    nx_codec_params_destroy(&par);
}

// FL FR FC has no AAC tag here but fits bits 0 to 2, giving 0x10000 with bitmap 0x7. When neither
// form fits, tag and bitmap are 0 and each channel gets a label in stream order. A single channel
// without a label fails the whole lookup, even though FR alone has label 2.
const TagCase tag_cases[] = {
    {"aac_5_1", NX_CODEC_ID_AAC,
     {NX_CHAN_FRONT_CENTER, NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT, NX_CHAN_SIDE_LEFT,
      NX_CHAN_SIDE_RIGHT, NX_CHAN_LOW_FREQUENCY},
     0x7C0006, 0, {}, 0},
    {"aac_3_0_uses_bitmap", NX_CODEC_ID_AAC,
     {NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT, NX_CHAN_FRONT_CENTER}, 0x10000, 0x7, {}, 0},
    {"pcm_downmix", NX_CODEC_ID_PCM_S16LE, {NX_CHAN_DOWNMIX_LEFT, NX_CHAN_DOWNMIX_RIGHT},
     0x670002, 0, {}, 0},
    {"labels", NX_CODEC_ID_AAC,
     {NX_CHAN_FRONT_RIGHT, NX_CHAN_FRONT_LEFT, NX_CHAN_WIDE_LEFT, NX_CHAN_LOW_FREQUENCY_2},
     0, 0, {2, 1, 35, 37}, 0},
    {"label_missing", NX_CODEC_ID_AAC, {NX_CHAN_FRONT_RIGHT, NX_CHAN_TOP_SIDE_LEFT}, 0, 0, {},
     NXERROR(ENOSYS)},
    {"unspecified", NX_CODEC_ID_AAC, {}, 0, 0, {}, NXERROR(ENOSYS)},
};

INSTANTIATE_TEST_SUITE_P(Cases, LayoutTag, ::testing::ValuesIn(tag_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ChannelConfigFromLayout, FindsFirstMatchingConfiguration)
{
    NXChannelLayout l{};
    int config = -1;
    nx_channel_layout_from_mask(&l, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(kr_mov_get_channel_config_from_layout(&l, &config), 0);
    EXPECT_EQ(config, 2);

    nx_channel_layout_from_mask(&l, NX_CH_LAYOUT_5POINT1); // FL FR FC LFE BL BR
    EXPECT_EQ(kr_mov_get_channel_config_from_layout(&l, &config), 0);
    // No match is not an error: the call returns 0 and overwrites the earlier 2 with 0.
    EXPECT_EQ(config, 0);

    // Channel order counts, so the map is filled in the configuration's own order, centre first.
    ASSERT_EQ(nx_channel_layout_custom_init(&l, 3), 0);
    l.u.map[0].id = NX_CHAN_FRONT_CENTER;
    l.u.map[1].id = NX_CHAN_FRONT_LEFT;
    l.u.map[2].id = NX_CHAN_FRONT_RIGHT;
    EXPECT_EQ(kr_mov_get_channel_config_from_layout(&l, &config), 0);
    EXPECT_EQ(config, 3);
    nx_channel_layout_uninit(&l);
}

TEST(ChannelPositionsFromLayout, MapsEachChannelAndChecksRoom)
{
    NXChannelLayout l{};
    nx_channel_layout_from_mask(&l, NX_CH_LAYOUT_5POINT1 | NX_CH_TOP_SURROUND_LEFT);
    uint8_t pos[8] = {};
    ASSERT_EQ(kr_mov_get_channel_positions_from_layout(&l, pos, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(pos, pos + 7), (std::vector<uint8_t>{0, 1, 2, 3, 8, 9, 30}));
    // Seven channels need seven bytes, so room for 6 is refused.
    EXPECT_EQ(kr_mov_get_channel_positions_from_layout(&l, pos, 6), NXERROR(EINVAL));

    ASSERT_EQ(nx_channel_layout_custom_init(&l, 1), 0); // unknown channel
    // There is ample room this time, so the error comes from the channel having no position.
    EXPECT_EQ(kr_mov_get_channel_positions_from_layout(&l, pos, 8), NXERROR(EINVAL));
    nx_channel_layout_uninit(&l);
}

} // namespace
