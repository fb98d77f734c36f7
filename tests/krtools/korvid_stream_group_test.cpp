// -stream_group: immersive-audio audio elements and mix presentations built
// from their text, checked against the groups they create, and copies of
// input groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "tests/krtools/korvid_opt_fixture.h"
#include "tests/krtools/korvid_meta_fixture.h"
#include "tests/support/log_capture.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/iamf.h"

namespace {

// An output with four audio streams and the -stream_group values given.
struct GroupRun {
    // Only stores the options and adds the streams. Nothing is parsed or created until run(), so a
    // test can still add input files in between. make_args is static because it runs in the
    // initializer list, before cl exists.
    explicit GroupRun(const std::vector<std::string> &values)
        : cl(make_args(values))
    {
        // Four streams make 0 to 3 the valid "st" values, which is why the Errors test uses 4 as
        // an index just past the end.
        for (int i = 0; i < 4; i++)
            out.add(NXMEDIA_TYPE_AUDIO);
    }
    // Returns the parse error without creating groups, or else the result of creating them. The
    // return value does not tell the two steps apart, so tests that care check the log and the
    // group count as well.
    int run()
    {
        const int ret = cl.parse();
        return ret < 0 ? ret : output_groups_create(&out.of, &cl.o);
    }
    // There is no range check here, so callers assert nb_groups() before they index.
    NXStreamGroup *group(unsigned i) { return out.of.ctx->stream_groups[i]; }
    unsigned nb_groups() const { return out.of.ctx->nb_stream_groups; }

    // Gives each value its own option, so groups are created in the order of the values and value
    // i becomes group i. {"a", "b"} turns into -stream_group a -stream_group b out.mp4, with the
    // file name last because options apply to the output that follows them.
    static std::vector<std::string> make_args(const std::vector<std::string> &values)
    {
        std::vector<std::string> a;
        for (const auto &v : values) {
            a.push_back("-stream_group");
            a.push_back(v);
        }
        a.push_back("out.mp4");
        return a;
    }

    // Stays empty unless a test adds a file, which has to happen before run() for "map" to find
    // it.
    FakeInputs in;
    FakeOutput out;
    CommandLine cl;
};

// Keeps the group's own order, so comparing the result checks the order of the streams as well as
// the set.
std::vector<int> stream_indices(const NXStreamGroup *stg)
{
    std::vector<int> v;
    for (unsigned i = 0; i < stg->nb_streams; i++)
        v.push_back(stg->streams[i]->index);
    return v;
}

// The comparison yields 0 for equal layouts, hence the negation; a nonzero result, errors
// included, counts as different. A bad name is reported with EXPECT because ASSERT cannot be used
// in a function that returns a value.
bool is_layout(const NXChannelLayout &l, const char *name)
{
    NXChannelLayout want{};
    EXPECT_EQ(nx_channel_layout_from_string(&want, name), 0);
    const bool same = !nx_channel_layout_compare(&l, &want);
    nx_channel_layout_uninit(&want);
    return same;
}

// As the first value this becomes group index 0 with id 1. The two numbers differ on purpose of
// the checks: "stg" takes the index, while a built mix element stores the id.
const char *kElement0 = "type=iamf_audio_element:id=1:st=0:st=1,layer=ch_layout=stereo";

} // namespace

TEST(StreamGroups, AudioElementWithLayersAndParameters)
{
    // Commas split the value into sections and colons split a section into keys. The blank after
    // one comma and the tab after another check that white space before a section name is skipped.
    GroupRun r({"type=iamf_audio_element:id=3:st=0:st=1:audio_element_type=channel,"
                "layer=ch_layout=mono, layer=ch_layout=stereo:flags=recon_gain,"
                "demixing=parameter_id=9:dmixp_mode=2,\trecon_gain=parameter_rate=48000"});
    ASSERT_EQ(r.run(), 0);
    ASSERT_EQ(r.nb_groups(), 1u);
    NXStreamGroup *stg = r.group(0);
    EXPECT_EQ(stg->type, NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
    EXPECT_EQ(stg->id, 3);
    EXPECT_EQ(stream_indices(stg), (std::vector<int>{0, 1}));

    const NXIAMFAudioElement *ae = stg->params.iamf_audio_element;
    ASSERT_EQ(ae->nb_layers, 2u);
    EXPECT_TRUE(is_layout(ae->layers[0]->ch_layout, "mono"));
    EXPECT_TRUE(is_layout(ae->layers[1]->ch_layout, "stereo"));
    EXPECT_EQ(ae->layers[1]->flags, (unsigned)NX_IAMF_LAYER_FLAG_RECON_GAIN);
    ASSERT_NE(ae->demixing_info, nullptr);
    ASSERT_NE(ae->recon_gain_info, nullptr);
    EXPECT_EQ(ae->demixing_info->parameter_id, 9u);
    // The text gives no subblock count, yet one subblock is expected, because dmixp_mode is stored
    // in a subblock and not in the definition itself.
    ASSERT_EQ(ae->demixing_info->nb_subblocks, 1u);
    // The getter's result has to be cast by hand, and the right type follows from the kind of
    // definition, here demixing. Index 0 is valid because of the assertion above.
    auto *demix = static_cast<NXIAMFDemixingInfo *>(
        nx_iamf_param_definition_get_subblock(ae->demixing_info, 0));
    EXPECT_EQ(demix->dmixp_mode, 2u);
    EXPECT_EQ(ae->recon_gain_info->parameter_rate, 48000u);
}

TEST(StreamGroups, MixPresentationOverEarlierElements)
{
    // Inside a submix the parts are separated by "|", since the comma already ends the whole
    // submix section. The first submix has two elements, a layout and a gain; the second has one
    // element and one layout.
    GroupRun r({kElement0, "type=iamf_audio_element:id=2:st=2,layer=ch_layout=mono",
                "type=iamf_mix_presentation:stg=0,"
                "submix=element=stg=0:headphones_rendering_mode=binaural|element=stg=1|"
                "layout=sound_system=stereo|default_mix_gain=1/2,"
                "submix=element=stg=1|layout=layout_type=binaural"});
    ASSERT_EQ(r.run(), 0);
    ASSERT_EQ(r.nb_groups(), 3u);
    // Group 1 is named only inside the submixes, so its stream 2 is absent from the list below. An
    // element reference does not bring streams; the "stg" key in the first section does.
    NXStreamGroup *stg = r.group(2);
    EXPECT_EQ(stg->type, NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
    // "stg" brings every stream of that group.
    EXPECT_EQ(stream_indices(stg), (std::vector<int>{0, 1}));

    const NXIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
    ASSERT_EQ(mix->nb_submixes, 2u);
    const NXIAMFSubmix *sm = mix->submixes[0];
    ASSERT_EQ(sm->nb_elements, 2u);
    // The text names elements by group index, but the built element holds the group's id: stg=0
    // gives 1 and stg=1 gives 2.
    EXPECT_EQ(sm->elements[0]->audio_element_id, 1u);
    EXPECT_EQ(sm->elements[0]->headphones_rendering_mode, NX_IAMF_HEADPHONES_MODE_BINAURAL);
    EXPECT_EQ(sm->elements[1]->audio_element_id, 2u);
    // The mix configuration exists even though the text does not mention it, and it has no
    // subblocks.
    ASSERT_NE(sm->elements[0]->element_mix_config, nullptr);
    EXPECT_EQ(sm->elements[0]->element_mix_config->nb_subblocks, 0u);
    ASSERT_EQ(sm->nb_layouts, 1u);
    EXPECT_TRUE(is_layout(sm->layouts[0]->sound_system, "stereo"));
    // Multiplying across avoids relying on how the fraction is stored: 1/2 gives 1 * 2 == 2, and
    // an unreduced 2/4 would pass too.
    EXPECT_EQ(sm->default_mix_gain.num * 2, sm->default_mix_gain.den);
    ASSERT_NE(sm->output_mix_config, nullptr);
    EXPECT_EQ(mix->submixes[1]->layouts[0]->layout_type, NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL);
}

TEST(StreamGroups, Errors)
{
    struct Case {
        std::vector<std::string> values;
        int ret;
        const char *message;
        // Tells how far creation got. A refused type leaves no new group, while an error found
        // after the type was accepted leaves the unfinished group in the context. With kElement0
        // in front, a failing second value therefore gives 2.
        unsigned groups_left;
    };
    // In each row the last value is the one at fault. Where a number has trailing characters the
    // message shows the part that was read, so "1x" is reported as 1 and "x" as 0.
    const Case cases[] = {
        {{"type=iamf_audio_element:st=0:st=1"}, NXERROR(EINVAL),
         "No layer in audio element specification\n", 1},
        {{"st=0,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "No type specified for Stream Group in \"st=0\"\n", 0},
        {{"type=0:st=0"}, NXERROR(EINVAL), "Invalid group type \"0\"\n", 0},
        {{"type=bogus:st=0"}, NXERROR(EINVAL), "Invalid group type \"bogus\"\n", 0},
        // Known to the container but not buildable from the command line.
        {{"type=3:st=0"}, NXERROR(EINVAL), "Unknown group type 3.\n", 1},
        // Unknown to this build altogether: refused, not reported as lack
        // of memory.
        {{"type=5:st=0"}, NXERROR(EINVAL), "Invalid group type \"5\"\n", 0},
        {{"type=iamf_audio_element:st=4,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Invalid stream index 4\n", 1},
        {{"type=iamf_audio_element:st=-1,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Invalid stream index -1\n", 1},
        {{"type=iamf_audio_element:st=1x,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Invalid stream index 1\n", 1},
        // A group cannot take the streams of itself or of a later group.
        {{"type=iamf_audio_element:stg=0,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Invalid stream group index 0\n", 1},
        {{kElement0, "type=iamf_audio_element:stg=1,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Invalid stream group index 1\n", 2},
        {{"type=iamf_audio_element:st=0,layer=ch_layout=mono:bogus=1"}, NXERROR(EINVAL),
         "Unknown layer key bogus.\n", 1},
        {{"type=iamf_audio_element:st=0,layer=ch_layout=mono,what=1"}, NXERROR(EINVAL),
         "Unknown layer key what.\n", 1},
        {{"type=iamf_audio_element:st=0:foo=1,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Unknown group key foo.\n", 1},
        {{kElement0, "type=iamf_mix_presentation,element=stg=0"}, NXERROR(EINVAL),
         "No submix in mix presentation specification \"element=stg=0\"\n", 2},
        // Also when a later submix would be valid.
        {{kElement0,
          "type=iamf_mix_presentation,submix=layout=sound_system=stereo,submix=element=stg=0"},
         NXERROR(EINVAL), "No audio elements in submix specification \"layout=sound_system=stereo\"\n",
         2},
        {{kElement0, "type=iamf_mix_presentation,submix=element=headphones_rendering_mode=stereo"},
         NXERROR(EINVAL),
         "Invalid or missing stream group index in submix element specification "
         "\"headphones_rendering_mode=stereo\"\n",
         2},
        // The element must name an audio element, not a mix presentation.
        {{kElement0, "type=iamf_mix_presentation,submix=element=stg=0",
          "type=iamf_mix_presentation,submix=element=stg=1"},
         NXERROR(EINVAL),
         "Invalid or missing stream group index in submix element specification \"stg=1\"\n", 3},
        {{kElement0, "type=iamf_mix_presentation,submix=element=stg=0:nope=1"}, NXERROR(EINVAL),
         "Unknown submix key nope.\n", 2},
        {{"type=iamf_audio_element:map=0,layer=ch_layout=mono"}, NXERROR(EINVAL),
         "Unexpected extra parameters when mapping a stream group\n", 0},
        {{"type=iamf_audio_element:map=1"}, NXERROR(EINVAL), "Invalid input file index: 1.\n", 0},
        {{"map=x"}, NXERROR(EINVAL), "Invalid input file index: 0.\n", 0},
        {{"map=0=3"}, NXERROR(EINVAL), "Invalid input stream group index: 3.\n", 0},
        {{"map=0=0x"}, NXERROR(EINVAL), "Invalid input stream group index: 0.\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.values.back());
        GroupRun r(c.values);
        // One input file makes index 0 valid, so "map=1" fails on the file while "map=0=3" gets as
        // far as the group index.
        r.in.add({{NXMEDIA_TYPE_AUDIO, {1, 48000}}});
        LogCapture log(NX_LOG_WARNING);
        EXPECT_EQ(r.run(), c.ret);
        // The option layer may explain a refused value first.
        const std::string text = log.text();
        const std::string want = c.message;
        // Compares only the end of the log. With 60 characters logged and 45 wanted, the
        // comparison starts at 15. The size test keeps the unsigned subtraction from wrapping; a
        // log that is too short is compared whole and fails.
        EXPECT_EQ(text.substr(text.size() >= want.size() ? text.size() - want.size() : 0), want)
            << text;
        EXPECT_EQ(r.nb_groups(), c.groups_left);
    }
}

TEST(StreamGroups, EmptyValueCreatesNothing)
{
    // This is one option with an empty value, not a missing option. It has to succeed without
    // adding a group.
    GroupRun r({""});
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(r.nb_groups(), 0u);
}

TEST(StreamGroups, CopiesInputGroups)
{
    // Build the input's groups with the same code, with the subblock
    // durations a demuxer would have read.
    GroupRun src({"type=iamf_audio_element:id=7:st=0:default_w=3,"
                  "demixing=parameter_id=4:dmixp_mode=5:subblock_duration=2,"
                  "recon_gain=subblock_duration=1,layer=ch_layout=stereo,"
                  "layer=ch_layout=5.1:output_gain=1/4",
                  "type=iamf_mix_presentation:id=8,submix=default_mix_gain=1/2|"
                  "element=stg=0:headphones_rendering_mode=binaural|layout=sound_system=stereo"});
    // Here the parameter sections come before the layers, and the submix gain before its element,
    // the reverse of the earlier tests, so the order of sections is covered too.
    ASSERT_EQ(src.run(), 0);
    ASSERT_EQ(src.nb_groups(), 2u);

    // The first number is the input file and the second the group in it, which is 0 when left out.
    // "st=1" picks the output stream for the copy.
    GroupRun r({"map=0:st=1", "map=0=1:st=1"});
    InputFile *f = r.in.add({{NXMEDIA_TYPE_AUDIO, {1, 48000}}});
    // Lend the built groups to the fake input for the copy.
    NXFormatContext *ic = f->ctx;
    // Only the pointer and the count are lent; src still owns the groups and has to outlive the
    // copy.
    ic->stream_groups = src.out.of.ctx->stream_groups;
    ic->nb_stream_groups = src.out.of.ctx->nb_stream_groups;
    const int ret = r.run();
    // Taken back before the assertion, because a failing ASSERT leaves the test at once and r
    // would then be destroyed while its input still points at groups that belong to src.
    ic->stream_groups = nullptr;
    ic->nb_stream_groups = 0;
    ASSERT_EQ(ret, 0);

    ASSERT_EQ(r.nb_groups(), 2u);
    const NXStreamGroup *ae_g = r.group(0);
    EXPECT_EQ(ae_g->type, NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
    EXPECT_EQ(ae_g->id, 7);
    // The source group holds stream 0, so finding 1 here shows that the streams come from the
    // option and not from the input group.
    EXPECT_EQ(stream_indices(ae_g), (std::vector<int>{1}));
    const NXIAMFAudioElement *ae = ae_g->params.iamf_audio_element;
    EXPECT_EQ(ae->default_w, 3u);
    ASSERT_EQ(ae->nb_layers, 2u);
    EXPECT_TRUE(is_layout(ae->layers[0]->ch_layout, "stereo"));
    EXPECT_TRUE(is_layout(ae->layers[1]->ch_layout, "5.1"));
    EXPECT_EQ(ae->layers[1]->output_gain.num * 4, ae->layers[1]->output_gain.den);
    EXPECT_EQ(ae->demixing_info->parameter_id, 4u);
    const auto *demix = static_cast<NXIAMFDemixingInfo *>(
        nx_iamf_param_definition_get_subblock(ae->demixing_info, 0));
    EXPECT_EQ(demix->dmixp_mode, 5u);
    EXPECT_EQ(demix->subblock_duration, 2u);

    const NXStreamGroup *mp_g = r.group(1);
    EXPECT_EQ(mp_g->type, NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
    EXPECT_EQ(mp_g->id, 8);
    const NXIAMFMixPresentation *mix = mp_g->params.iamf_mix_presentation;
    ASSERT_EQ(mix->nb_submixes, 1u);
    const NXIAMFSubmix *sm = mix->submixes[0];
    EXPECT_EQ(sm->default_mix_gain.num * 2, sm->default_mix_gain.den);
    ASSERT_EQ(sm->nb_elements, 1u);
    // The copied audio element keeps its id 7, so the copied mix can refer to it by that id.
    EXPECT_EQ(sm->elements[0]->audio_element_id, 7u);
    EXPECT_EQ(sm->elements[0]->headphones_rendering_mode, NX_IAMF_HEADPHONES_MODE_BINAURAL);
    ASSERT_EQ(sm->nb_layouts, 1u);
    EXPECT_TRUE(is_layout(sm->layouts[0]->sound_system, "stereo"));
}

TEST(StreamGroups, CopiedMixPresentationNeedsItsElementsInTheOutput)
{
    GroupRun src({kElement0, "type=iamf_mix_presentation,submix=element=stg=0"});
    ASSERT_EQ(src.run(), 0);

    // Copies only the mix presentation. Its element refers to id 1, and no group in this output
    // has that id.
    GroupRun r({"map=0=1"});
    InputFile *f = r.in.add({{NXMEDIA_TYPE_AUDIO, {1, 48000}}});
    f->ctx->stream_groups = src.out.of.ctx->stream_groups;
    f->ctx->nb_stream_groups = src.out.of.ctx->nb_stream_groups;
    LogCapture log(NX_LOG_WARNING);
    const int ret = r.run();
    // Cleared before the checks, for the same ownership reason as in the previous test.
    f->ctx->stream_groups = nullptr;
    f->ctx->nb_stream_groups = 0;
    EXPECT_EQ(ret, NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Invalid or missing stream group index insubmix element\n");
    // Unlike a failure while building from text, a failed copy leaves no group behind.
    EXPECT_EQ(r.nb_groups(), 0u);
}
