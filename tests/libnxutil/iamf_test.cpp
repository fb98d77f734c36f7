/*
 * Exercises the IAMF metadata objects: parameter definitions with their subblocks, audio elements
 * with layers, and mix presentations with submixes, elements and layouts. Objects are grown
 * through the add functions and mostly written by name through the option system, which works
 * because each starts with a pointer to its NXClass. Ownership forms a tree: a definition that
 * stands alone is released with nx_free, while one attached to a node goes with the root.
 */
#include "libnxutil/iamf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

namespace {

// Owns one audio element for the length of a test, so its layers are released even when a failed
// ASSERT returns early.
struct ElementHolder {
    NXIAMFAudioElement *p = nx_iamf_audio_element_alloc();
    ~ElementHolder() { nx_iamf_audio_element_free(&p); }
};

// Gives a mix presentation the same ownership. Whatever a test attaches below it must not be freed
// separately.
struct MixHolder {
    NXIAMFMixPresentation *p = nx_iamf_mix_presentation_alloc();
    ~MixHolder() { nx_iamf_mix_presentation_free(&p); }
};

// Reads the class pointer from the first bytes of the object, so it is valid only for structs
// whose first member is that pointer.
const NXClass *class_of(const void *obj) { return *static_cast<const NXClass *const *>(obj); }

// Collects class names in iteration order. iter is opaque state: it must start as null and be
// handed back unchanged until a null class ends the loop.
std::vector<std::string> child_classes(const NXClass *parent)
{
    std::vector<std::string> names;
    void *iter = nullptr;
    while (const NXClass *c = nx_opt_child_class_iterate(parent, &iter)) {
        names.push_back(c->class_name);
        // An iteration that never ended would stop here at 11 names, so the caller's comparison
        // fails instead of the test hanging.
        if (names.size() > 10)
            break;
    }
    return names;
}

// A definition and its subblocks share one block of memory: the header, then count entries of
// subblock_size bytes starting at subblocks_offset. Three mix gains therefore take
// sizeof(NXIAMFParamDefinition) + 3 * sizeof(NXIAMFMixGain), and a single nx_free releases them
// all.
TEST(IamfTest, ParamDefinitionHoldsItsSubblocks)
{
    struct Case {
        NXIAMFParamDefinitionType type;
        unsigned count;
        const char *subblock_class;
        size_t subblock_size;
    };
    // The last row asks for no subblocks: allocation still succeeds, the size is the header alone,
    // and subblock_size is filled in regardless.
    const Case cases[] = {
        {NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 3, "NXIAMFMixGain", sizeof(NXIAMFMixGain)},
        {NX_IAMF_PARAMETER_DEFINITION_DEMIXING, 2, "NXIAMFDemixingInfo",
         sizeof(NXIAMFDemixingInfo)},
        {NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, "NXIAMFReconGain", sizeof(NXIAMFReconGain)},
        {NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, "NXIAMFMixGain", sizeof(NXIAMFMixGain)},
    };
    for (const Case &c : cases) {
        size_t size = 0;
        NXIAMFParamDefinition *par = nx_iamf_param_definition_alloc(c.type, c.count, &size);
        ASSERT_NE(par, nullptr) << c.subblock_class;
        EXPECT_EQ(size, sizeof(NXIAMFParamDefinition) + c.count * c.subblock_size);
        EXPECT_STREQ(class_of(par)->class_name, "NXIAMFParamDefinition");
        EXPECT_EQ(par->type, c.type);
        EXPECT_EQ(par->nb_subblocks, c.count);
        EXPECT_EQ(par->subblock_size, c.subblock_size);
        EXPECT_EQ(par->subblocks_offset, sizeof(NXIAMFParamDefinition));
        for (unsigned i = 0; i < c.count; i++) {
            void *sub = nx_iamf_param_definition_get_subblock(par, i);
            EXPECT_STREQ(class_of(sub)->class_name, c.subblock_class);
            // Defaults are not applied to subblocks: the duration stays 0.
            unsigned duration;
            // sub is untyped, so the field is copied from just behind the class pointer. This
            // relies on the duration being the first member after the class in all three subblock
            // types.
            memcpy(&duration, static_cast<uint8_t *>(sub) + sizeof(const NXClass *),
                   sizeof(duration));
            EXPECT_EQ(duration, 0u);
        }
        nx_free(par);
    }
    // Type 3 lies past the three types above and must give null; the size output may be null as
    // well.
    EXPECT_EQ(nx_iamf_param_definition_alloc(static_cast<NXIAMFParamDefinitionType>(3), 1,
                                             nullptr),
              nullptr);
}

// Sets options on a definition and on single subblocks. nx_opt_set returns 0 on success and a
// negative value when the number is out of range.
TEST(IamfTest, SubblocksAndDefinitionsTakeOptions)
{
    NXIAMFParamDefinition *par =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 2, nullptr);
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(nx_opt_set(par, "parameter_rate", "48000", 0), 0);
    EXPECT_EQ(par->parameter_rate, 48000u);
    // This is the largest 32-bit unsigned value, so it must reach the field without passing
    // through a signed int.
    EXPECT_EQ(nx_opt_set(par, "duration", "4294967295", 0), 0);
    EXPECT_EQ(par->duration, 4294967295u);

    auto *gain = static_cast<NXIAMFMixGain *>(nx_iamf_param_definition_get_subblock(par, 1));
    // Allocation leaves subblocks without defaults, so they are applied by hand here, which moves
    // the duration from 0 to 1.
    nx_opt_set_defaults(gain);
    EXPECT_EQ(gain->subblock_duration, 1u);
    EXPECT_EQ(nx_opt_set(gain, "animation_type", "2", 0), 0);
    EXPECT_EQ(gain->animation_type, NX_IAMF_ANIMATION_TYPE_BEZIER);
    EXPECT_LT(nx_opt_set(gain, "animation_type", "3", 0), 0);
    EXPECT_EQ(nx_opt_set(gain, "start_point_value", "-6.5", 0), 0);
    // The value is kept as a rational, so the quotient is compared and not one particular
    // numerator and denominator.
    EXPECT_DOUBLE_EQ(static_cast<double>(gain->start_point_value.num) /
                         gain->start_point_value.den,
                     -6.5);
    EXPECT_LT(nx_opt_set(gain, "control_point_relative_time", "1.5", 0), 0);
    EXPECT_LT(nx_opt_set(gain, "subblock_duration", "0", 0), 0);
    nx_free(par);

    NXIAMFParamDefinition *demix =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
    auto *info = static_cast<NXIAMFDemixingInfo *>(nx_iamf_param_definition_get_subblock(demix, 0));
    EXPECT_EQ(nx_opt_set(info, "dmixp_mode", "6", 0), 0);
    EXPECT_EQ(info->dmixp_mode, 6u);
    EXPECT_LT(nx_opt_set(info, "dmixp_mode", "7", 0), 0);
    nx_free(demix);
}

// A new layer owns nothing yet: no matrix, a matrix count of 0 and a layout without channels. It
// must be possible to free it in this state.
TEST(IamfTest, NewLayerDefaults)
{
    ElementHolder element;
    ASSERT_NE(element.p, nullptr);
    EXPECT_STREQ(class_of(element.p)->class_name, "NXIAMFAudioElement");
    EXPECT_EQ(element.p->audio_element_type, NX_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL);
    NXIAMFLayer *layer = nx_iamf_audio_element_add_layer(element.p);
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(class_of(layer)->class_name, "NXIAMFLayer");
    EXPECT_EQ(layer->ch_layout.order, NX_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(layer->ch_layout.nb_channels, 0);
    EXPECT_EQ(layer->flags, 0u);
    EXPECT_EQ(layer->output_gain_flags, 0u);
    EXPECT_EQ(layer->demixing_matrix, nullptr);
    EXPECT_EQ(layer->nb_demixing_matrix, 0u);
}

TEST(IamfTest, LayerOptions)
{
    ElementHolder element;
    NXIAMFLayer *layer = nx_iamf_audio_element_add_layer(element.p);
    ASSERT_NE(layer, nullptr);

    // Names joined by a plus sign are combined as bits: FL and FR give 32 + 16 = 48. The later set
    // of four other names gives 15 and not 63, because a set replaces the earlier value.
    ASSERT_EQ(nx_opt_set(layer, "output_gain_flags", "FL+FR", 0), 0);
    EXPECT_EQ(layer->output_gain_flags, 48u);
    int64_t v = 0;
    ASSERT_EQ(nx_opt_get_int(layer, "output_gain_flags", 0, &v), 0);
    EXPECT_EQ(v, 48);
    ASSERT_EQ(nx_opt_set(layer, "output_gain_flags", "BL+BR+TFL+TFR", 0), 0);
    EXPECT_EQ(layer->output_gain_flags, 15u);

    ASSERT_EQ(nx_opt_set(layer, "flags", "recon_gain", 0), 0);
    EXPECT_EQ(layer->flags, static_cast<unsigned>(NX_IAMF_LAYER_FLAG_RECON_GAIN));
    ASSERT_EQ(nx_opt_set(layer, "ambisonics_mode", "projection", 0), 0);
    EXPECT_EQ(layer->ambisonics_mode, NX_IAMF_AMBISONICS_MODE_PROJECTION);
    ASSERT_EQ(nx_opt_set(layer, "ch_layout", "5.1", 0), 0);
    EXPECT_EQ(layer->ch_layout.nb_channels, 6);

    ASSERT_EQ(nx_opt_set(layer, "demixing_matrix", "0.5|-0.5|1", 0), 0);
    ASSERT_EQ(layer->nb_demixing_matrix, 3u);
    // For -0.5 twice the numerator equals the negated denominator, whether or not the fraction is
    // stored in lowest terms.
    EXPECT_EQ(layer->demixing_matrix[1].num * 2, -layer->demixing_matrix[1].den);
    // One element out of range, here the 2, is enough to refuse the whole array.
    EXPECT_LT(nx_opt_set(layer, "demixing_matrix", "0.5|2", 0), 0);
    EXPECT_LT(nx_opt_set(layer, "output_gain", "129", 0), 0);

    // The highest accepted value is 10, so 11 is the first one refused.
    ASSERT_EQ(nx_opt_set(element.p, "default_w", "10", 0), 0);
    EXPECT_LT(nx_opt_set(element.p, "default_w", "11", 0), 0);
    ASSERT_EQ(nx_opt_set(element.p, "audio_element_type", "scene", 0), 0);
    EXPECT_EQ(element.p->audio_element_type, NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE);
}

// The element keeps an array of pointers to layers. Growing that array must not move the layers
// themselves, so pointers returned by earlier calls are compared after the last append.
TEST(IamfTest, LayersAppendInOrderAndFreeClearsThePointer)
{
    NXIAMFAudioElement *element = nx_iamf_audio_element_alloc();
    ASSERT_NE(element, nullptr);
    NXIAMFLayer *layers[3];
    for (auto &l : layers) {
        l = nx_iamf_audio_element_add_layer(element);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(nx_opt_set(l, "demixing_matrix", "1|0", 0), 0); // owned values too
        ASSERT_EQ(nx_opt_set(l, "ch_layout", "stereo", 0), 0);
    }
    ASSERT_EQ(element->nb_layers, 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(element->layers[i], layers[i]);
    // Both definitions are handed to the element. No nx_free follows for them, so the element's
    // free has to release them along with the layers.
    element->demixing_info =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
    element->recon_gain_info =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
    nx_iamf_audio_element_free(&element);
    EXPECT_EQ(element, nullptr);
    nx_iamf_audio_element_free(&element); // null is ignored
}

// A count of UINT_MAX cannot grow without wrapping to 0, so the add has to return null and leave
// the array alone.
TEST(IamfTest, AppendStopsAtTheLargestCount)
{
    ElementHolder element;
    element.p->nb_layers = UINT_MAX;
    EXPECT_EQ(nx_iamf_audio_element_add_layer(element.p), nullptr);
    // No array stands behind the forged count. It must be reset before the holder's destructor
    // runs, or the free would walk entries that do not exist.
    element.p->nb_layers = 0;
    EXPECT_EQ(element.p->layers, nullptr);
}

// Builds the tree from the top down, because each add call needs the parent that an earlier one
// returned.
TEST(IamfTest, MixPresentationTree)
{
    MixHolder mix;
    ASSERT_NE(mix.p, nullptr);
    ASSERT_EQ(nx_opt_set(mix.p, "annotations", "en=Main:fr=Principal", 0), 0);
    NXIAMFSubmix *submix = nx_iamf_mix_presentation_add_submix(mix.p);
    ASSERT_NE(submix, nullptr);
    EXPECT_EQ(mix.p->nb_submixes, 1u);

    NXIAMFSubmixElement *element = nx_iamf_submix_add_element(submix);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->headphones_rendering_mode, NX_IAMF_HEADPHONES_MODE_STEREO);
    ASSERT_EQ(nx_opt_set(element, "headphones_rendering_mode", "binaural", 0), 0);
    EXPECT_EQ(element->headphones_rendering_mode, NX_IAMF_HEADPHONES_MODE_BINAURAL);
    ASSERT_EQ(nx_opt_set(element, "annotations", "en=Dialog", 0), 0);
    element->element_mix_config =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, nullptr);

    NXIAMFSubmixLayout *layout = nx_iamf_submix_add_layout(submix);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->layout_type, NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS);
    EXPECT_LT(nx_opt_set(layout, "layout_type", "1", 0), 0);
    ASSERT_EQ(nx_opt_set(layout, "layout_type", "binaural", 0), 0);
    ASSERT_EQ(nx_opt_set(layout, "sound_system", "stereo", 0), 0);
    ASSERT_EQ(nx_opt_set(layout, "true_peak", "-1.5", 0), 0);
    EXPECT_NE(nx_iamf_submix_add_layout(submix), nullptr);
    EXPECT_EQ(submix->nb_layouts, 2u);

    // The submix's child object is its output mix configuration.
    submix->output_mix_config =
        nx_iamf_param_definition_alloc(NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 2, nullptr);
    // The children flag lets the set descend from the submix into output_mix_config, which
    // therefore has to be attached first.
    ASSERT_EQ(nx_opt_set(submix, "parameter_id", "7", NX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(submix->output_mix_config->parameter_id, 7u);
    // Iteration starts with null and then takes the previous child. The submix yields just its mix
    // configuration, although it also holds an element and two layouts.
    EXPECT_EQ(nx_opt_child_next(submix, nullptr), submix->output_mix_config);
    EXPECT_EQ(nx_opt_child_next(submix, submix->output_mix_config), nullptr);
    EXPECT_EQ(nx_opt_child_next(element, nullptr), element->element_mix_config);

    // A second submix; the holder frees the whole tree.
    EXPECT_NE(nx_iamf_mix_presentation_add_submix(mix.p), nullptr);
    EXPECT_EQ(mix.p->nb_submixes, 2u);
    EXPECT_EQ(mix.p->submixes[0], submix);
}

// Class iteration describes types, so it needs no instances and lists what a node may contain. A
// submix class reports three child classes, whereas iterating a submix object gives only its mix
// configuration.
TEST(IamfTest, ChildClassesInOrder)
{
    using Names = std::vector<std::string>;
    EXPECT_EQ(child_classes(nx_iamf_audio_element_get_class()), Names({"NXIAMFLayer"}));
    EXPECT_EQ(child_classes(nx_iamf_param_definition_get_class()),
              Names({"NXIAMFMixGain", "NXIAMFDemixingInfo", "NXIAMFReconGain"}));
    EXPECT_EQ(child_classes(nx_iamf_mix_presentation_get_class()), Names({"NXIAMFSubmix"}));

    void *iter = nullptr;
    const NXClass *submix = nx_opt_child_class_iterate(nx_iamf_mix_presentation_get_class(), &iter);
    ASSERT_NE(submix, nullptr);
    EXPECT_EQ(child_classes(submix),
              Names({"NXIAMFSubmixElement", "NXIAMFSubmixLayout", "NXIAMFParamDefinition"}));
    // The iterator state belongs to one parent class, so it goes back to null before the next one.
    iter = nullptr;
    const NXClass *element = nx_opt_child_class_iterate(submix, &iter);
    EXPECT_EQ(child_classes(element), Names({"NXIAMFParamDefinition"}));
}

// With the fake object flag the lookup takes the address of a class pointer, which looks like the
// start of a real object. Options can thus be found without allocating anything.
TEST(IamfTest, OptionsAreFoundThroughChildClasses)
{
    const NXClass *cls = nx_iamf_audio_element_get_class();
    EXPECT_NE(nx_opt_find(&cls, "output_gain_flags", nullptr, 0,
                          NX_OPT_SEARCH_CHILDREN | NX_OPT_SEARCH_FAKE_OBJ),
              nullptr);
    // Without the children flag the search stays in the audio element's own class, so the layer
    // option is not found.
    EXPECT_EQ(nx_opt_find(&cls, "output_gain_flags", nullptr, 0, NX_OPT_SEARCH_FAKE_OBJ),
              nullptr);
    const NXClass *mix = nx_iamf_mix_presentation_get_class();
    // This option sits several levels down, from presentation through submix and parameter
    // definition to demixing info, so the search has to recurse.
    EXPECT_NE(nx_opt_find(&mix, "dmixp_mode", nullptr, 0,
                          NX_OPT_SEARCH_CHILDREN | NX_OPT_SEARCH_FAKE_OBJ),
              nullptr);
    // Every option carries the encoding flag.
    for (const NXClass *c : {cls, mix, nx_iamf_param_definition_get_class()})
        for (const NXOption *o = c->option; o && o->name; o++)
            EXPECT_TRUE(o->flags & NX_OPT_FLAG_ENCODING_PARAM) << c->class_name << " " << o->name;
}

}  // namespace
