/*
 * Creates, describes and frees the IAMF descriptor tree. Option tables list the settable fields
 * with defaults and ranges, and class objects tie each table to its struct and to the classes
 * nested below it. Children are appended to counted pointer arrays owned by their parent, while a
 * parameter definition is one block holding a header and its subblocks. The two free functions
 * release children before parents and treat each attached parameter definition as owned by the
 * tree.
 */
#include "libnxutil/iamf.h"

#include <climits>
#include <cstdint>

#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

// Option calls get a bare object pointer and find the class at its start, and
// nx_iamf_param_definition_alloc writes the class through a subblock's address. Both break if a
// field is put ahead of nx_class, so its position is checked here for each struct.
NX_ASSERT_CLASS_FIRST(NXIAMFMixGain, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFDemixingInfo, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFReconGain, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFParamDefinition, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFLayer, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFAudioElement, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFSubmixElement, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFSubmixLayout, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFSubmix, nx_class);
NX_ASSERT_CLASS_FIRST(NXIAMFMixPresentation, nx_class);

namespace {

constexpr int kFlags = NX_OPT_FLAG_ENCODING_PARAM;
constexpr double kUintMax = UINT32_MAX;

// The null name marks the end of a table, so each table below must close with this entry.
#define OPT_END {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr}

// ------------------------------------------------------------ subblocks

#define OFF(x) static_cast<int>(offsetof(NXIAMFMixGain, x))
// After the type, a row gives default, minimum, maximum, flags and unit. subblock_duration
// defaults to 1, and 0 is out of its range. animation_type spans 0 to 2, the values of
// NXIAMFAnimationType, with no named constants, so it is given as a number.
const NXOption kMixGainOptions[] = {
    {"subblock_duration", "set subblock_duration", OFF(subblock_duration), NX_OPT_TYPE_UINT,
     {.i64 = 1}, 1, kUintMax, kFlags, nullptr},
    {"animation_type", "set animation_type", OFF(animation_type), NX_OPT_TYPE_UINT,
     {.i64 = 0}, 0, 2, kFlags, nullptr},
    {"start_point_value", "set start_point_value", OFF(start_point_value),
     NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, kFlags, nullptr},
    {"end_point_value", "set end_point_value", OFF(end_point_value), NX_OPT_TYPE_RATIONAL,
     {.dbl = 0}, -128, 128, kFlags, nullptr},
    {"control_point_value", "set control_point_value", OFF(control_point_value),
     NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, kFlags, nullptr},
    {"control_point_relative_time", "set control_point_relative_time",
     OFF(control_point_relative_time), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, 1, kFlags,
     nullptr},
    OPT_END,
};
#undef OFF

#define OFF(x) static_cast<int>(offsetof(NXIAMFDemixingInfo, x))
const NXOption kDemixingInfoOptions[] = {
    {"subblock_duration", "set subblock_duration", OFF(subblock_duration), NX_OPT_TYPE_UINT,
     {.i64 = 1}, 1, kUintMax, kFlags, nullptr},
    {"dmixp_mode", "set dmixp_mode", OFF(dmixp_mode), NX_OPT_TYPE_UINT, {.i64 = 0}, 0, 6,
     kFlags, nullptr},
    OPT_END,
};
#undef OFF

// recon_gain has no row, so the 6 by 12 byte table must be written directly; the allocator leaves
// it zeroed.
const NXOption kReconGainOptions[] = {
    {"subblock_duration", "set subblock_duration",
     static_cast<int>(offsetof(NXIAMFReconGain, subblock_duration)), NX_OPT_TYPE_UINT,
     {.i64 = 1}, 1, kUintMax, kFlags, nullptr},
    OPT_END,
};

// ------------------------------------------------------------ parameter definitions

#define OFF(x) static_cast<int>(offsetof(NXIAMFParamDefinition, x))
// The type, subblock count, subblock size and offset have no rows, so setting options by name
// cannot disturb the layout fixed at allocation.
const NXOption kParamDefinitionOptions[] = {
    {"parameter_id", "set parameter_id", OFF(parameter_id), NX_OPT_TYPE_UINT, {.i64 = 0}, 0,
     kUintMax, kFlags, nullptr},
    {"parameter_rate", "set parameter_rate", OFF(parameter_rate), NX_OPT_TYPE_UINT,
     {.i64 = 0}, 0, kUintMax, kFlags, nullptr},
    {"duration", "set duration", OFF(duration), NX_OPT_TYPE_UINT, {.i64 = 0}, 0, kUintMax,
     kFlags, nullptr},
    {"constant_subblock_duration", "set constant_subblock_duration",
     OFF(constant_subblock_duration), NX_OPT_TYPE_UINT, {.i64 = 0}, 0, kUintMax, kFlags,
     nullptr},
    OPT_END,
};
#undef OFF

// ------------------------------------------------------------ audio elements

constexpr NXOptionArrayDef kDemixingMatrixDef = {nullptr, 0, 130050, '|'};

#define OFF(x) static_cast<int>(offsetof(NXIAMFLayer, x))
// CONST rows name values, not fields, hence offset 0; the last column links them to the field row
// with the same unit. For output_gain_flags, FL with FR is 32 + 16 = 48, and all six bits together
// make the maximum of 63.
const NXOption kLayerOptions[] = {
    {"ch_layout", "set ch_layout", OFF(ch_layout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0,
     0, kFlags, nullptr},
    {"flags", "set flags", OFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 1, kFlags, "flags"},
    {"recon_gain", "Recon gain is present", 0, NX_OPT_TYPE_CONST,
     {.i64 = NX_IAMF_LAYER_FLAG_RECON_GAIN}, 0, 0, kFlags, "flags"},
    {"output_gain_flags", "set output_gain_flags", OFF(output_gain_flags), NX_OPT_TYPE_FLAGS,
     {.i64 = 0}, 0, 63, kFlags, "output_gain_flags"},
    {"FL", "Left channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1 << 5}, 0, 0, kFlags,
     "output_gain_flags"},
    {"FR", "Right channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1 << 4}, 0, 0, kFlags,
     "output_gain_flags"},
    {"BL", "Left surround channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1 << 3}, 0, 0, kFlags,
     "output_gain_flags"},
    {"BR", "Right surround channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1 << 2}, 0, 0, kFlags,
     "output_gain_flags"},
    {"TFL", "Left top front channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1 << 1}, 0, 0, kFlags,
     "output_gain_flags"},
    {"TFR", "Right top front channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1 << 0}, 0, 0, kFlags,
     "output_gain_flags"},
    {"output_gain", "set output_gain", OFF(output_gain), NX_OPT_TYPE_RATIONAL, {.dbl = 0},
     -128, 128, kFlags, nullptr},
    {"ambisonics_mode", "set ambisonics_mode", OFF(ambisonics_mode), NX_OPT_TYPE_INT,
     {.i64 = NX_IAMF_AMBISONICS_MODE_MONO}, NX_IAMF_AMBISONICS_MODE_MONO,
     NX_IAMF_AMBISONICS_MODE_PROJECTION, kFlags, "ambisonics_mode"},
    {"mono", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_AMBISONICS_MODE_MONO}, 0, 0, kFlags,
     "ambisonics_mode"},
    {"projection", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_AMBISONICS_MODE_PROJECTION},
     0, 0, kFlags, "ambisonics_mode"},
    {"demixing_matrix", "set demixing_matrix", OFF(demixing_matrix),
     NX_OPT_TYPE_RATIONAL | NX_OPT_TYPE_FLAG_ARRAY, {.arr = &kDemixingMatrixDef}, -1, 1,
     kFlags, nullptr},
    OPT_END,
};
#undef OFF

#define OFF(x) static_cast<int>(offsetof(NXIAMFAudioElement, x))
const NXOption kAudioElementOptions[] = {
    {"audio_element_type", "set audio_element_type", OFF(audio_element_type), NX_OPT_TYPE_INT,
     {.i64 = NX_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL}, NX_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL,
     NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE, kFlags, "audio_element_type"},
    {"channel", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL}, 0,
     0, kFlags, "audio_element_type"},
    {"scene", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE}, 0, 0,
     kFlags, "audio_element_type"},
    {"default_w", "set default_w", OFF(default_w), NX_OPT_TYPE_UINT, {.i64 = 0}, 0, 10, kFlags,
     nullptr},
    OPT_END,
};
#undef OFF

// ------------------------------------------------------------ mix presentations

#define OFF(x) static_cast<int>(offsetof(NXIAMFSubmixElement, x))
// audio_element_id and element_mix_config have no rows and stay 0 and null until the caller fills
// them in. annotations is a dictionary held as an option value, so freeing an element has to
// include nx_opt_free.
const NXOption kSubmixElementOptions[] = {
    {"headphones_rendering_mode", "set headphones_rendering_mode",
     OFF(headphones_rendering_mode), NX_OPT_TYPE_INT, {.i64 = NX_IAMF_HEADPHONES_MODE_STEREO},
     NX_IAMF_HEADPHONES_MODE_STEREO, NX_IAMF_HEADPHONES_MODE_BINAURAL, kFlags,
     "headphones_rendering_mode"},
    {"stereo", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_HEADPHONES_MODE_STEREO}, 0, 0,
     kFlags, "headphones_rendering_mode"},
    {"binaural", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_HEADPHONES_MODE_BINAURAL}, 0, 0,
     kFlags, "headphones_rendering_mode"},
    {"default_mix_gain", "Default mix gain", OFF(default_mix_gain), NX_OPT_TYPE_RATIONAL,
     {.dbl = 0}, -128, 128, kFlags, nullptr},
    {"annotations", "Annotations", OFF(annotations), NX_OPT_TYPE_DICT, {.str = nullptr}, 0, 0,
     kFlags, nullptr},
    OPT_END,
};
#undef OFF

#define OFF(x) static_cast<int>(offsetof(NXIAMFSubmixLayout, x))
// layout_type runs from 2 to 3, so the 0 left by zeroed memory is out of range; applying the
// defaults turns it into 2, loudspeakers.
const NXOption kSubmixLayoutOptions[] = {
    {"layout_type", "set layout_type", OFF(layout_type), NX_OPT_TYPE_INT,
     {.i64 = NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS}, NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS,
     NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL, kFlags, "layout_type"},
    {"loudspeakers", nullptr, 0, NX_OPT_TYPE_CONST,
     {.i64 = NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS}, 0, 0, kFlags, "layout_type"},
    {"binaural", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL},
     0, 0, kFlags, "layout_type"},
    {"sound_system", "Sound System", OFF(sound_system), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr},
     0, 0, kFlags, nullptr},
    {"integrated_loudness", "Integrated loudness", OFF(integrated_loudness),
     NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, kFlags, nullptr},
    {"digital_peak", "Digital peak", OFF(digital_peak), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128,
     128, kFlags, nullptr},
    {"true_peak", "True peak", OFF(true_peak), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128,
     kFlags, nullptr},
    {"dialog_anchored_loudness", "Anchored loudness (Dialog)", OFF(dialog_anchored_loudness),
     NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, kFlags, nullptr},
    {"album_anchored_loudness", "Anchored loudness (Album)", OFF(album_anchored_loudness),
     NX_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, kFlags, nullptr},
    OPT_END,
};
#undef OFF

const NXOption kSubmixOptions[] = {
    {"default_mix_gain", "Default mix gain",
     static_cast<int>(offsetof(NXIAMFSubmix, default_mix_gain)), NX_OPT_TYPE_RATIONAL,
     {.dbl = 0}, -128, 128, kFlags, nullptr},
    OPT_END,
};

const NXOption kMixPresentationOptions[] = {
    {"annotations", "set annotations",
     static_cast<int>(offsetof(NXIAMFMixPresentation, annotations)), NX_OPT_TYPE_DICT,
     {.str = nullptr}, 0, 0, kFlags, nullptr},
    OPT_END,
};

#undef OPT_END

// ------------------------------------------------------------ classes

constexpr NXClass make_class(const char *name, const NXOption *options,
                             void *(*child_next)(void *, void *) = nullptr,
                             const NXClass *(*child_class_iterate)(void **) = nullptr)
{
    // Being constexpr, this lets the class objects be compile-time constants, free of start-up
    // order problems although they refer to one another. A class without children leaves both
    // hooks null.
    return NXClass{
        .class_name = name,
        .item_name = nx_default_item_name,
        .option = options,
        .version = LIBNXUTIL_VERSION_INT,
        .log_level_offset_offset = 0,
        .parent_log_context_offset = 0,
        .category = NX_CLASS_CATEGORY_NA,
        .get_category = nullptr,
        .query_ranges = nullptr,
        .child_next = child_next,
        .child_class_iterate = child_class_iterate,
        .state_flags_offset = 0,
    };
}

// Declared ahead because the references form a circle: a class object names its iterate function,
// that function uses a child list, and the list takes addresses of class objects defined further
// down.
extern const NXClass mix_gain_class, demixing_info_class, recon_gain_class,
    param_definition_class, layer_class, audio_element_class, submix_element_class,
    submix_layout_class, submix_class, mix_presentation_class;

// Reports the classes in order, one per call, then null.
template <const NXClass *const *Classes, size_t N>
const NXClass *iterate_classes(void **iter)
{
    // The cursor is the pointer value itself used as a number, so it must start as null. With N =
    // 3 the calls see 0, 1 and 2 and store 1, 2 and 3; the fourth sees 3, gives null and leaves
    // the cursor there, so later calls give null too.
    const uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    if (i >= N)
        return nullptr;
    *iter = reinterpret_cast<void *>(i + 1);
    return Classes[i];
}

// The list lengths are repeated by hand in the functions below. Adding a class means raising the
// matching count, or the new one is not reported; a count above the real length would read past
// the list.
constexpr const NXClass *kParamDefinitionChildren[] = {&mix_gain_class, &demixing_info_class,
                                                       &recon_gain_class};
constexpr const NXClass *kAudioElementChildren[] = {&layer_class};
constexpr const NXClass *kSubmixElementChildren[] = {&param_definition_class};
constexpr const NXClass *kSubmixChildren[] = {&submix_element_class, &submix_layout_class,
                                              &param_definition_class};
constexpr const NXClass *kMixPresentationChildren[] = {&submix_class};

const NXClass *kr_iamf_param_definition_child_class_iterate(void **iter)
{
    return iterate_classes<kParamDefinitionChildren, 3>(iter);
}

const NXClass *kr_iamf_audio_element_child_class_iterate(void **iter)
{
    return iterate_classes<kAudioElementChildren, 1>(iter);
}

const NXClass *kr_iamf_submix_element_child_class_iterate(void **iter)
{
    return iterate_classes<kSubmixElementChildren, 1>(iter);
}

const NXClass *kr_iamf_submix_child_class_iterate(void **iter)
{
    return iterate_classes<kSubmixChildren, 3>(iter);
}

const NXClass *kr_iamf_mix_presentation_child_class_iterate(void **iter)
{
    return iterate_classes<kMixPresentationChildren, 1>(iter);
}

void *kr_iamf_submix_element_child_next(void *obj, void *prev)
{
    // An element has one child object: a null prev gets it and a non-null prev ends the walk. If
    // element_mix_config was not set, the walk ends at the first step.
    return prev ? nullptr : static_cast<NXIAMFSubmixElement *>(obj)->element_mix_config;
}

void *kr_iamf_submix_child_next(void *obj, void *prev)
{
    // Steps only to output_mix_config. Elements and layouts appear in the class list, but the
    // objects themselves are reached through their arrays.
    return prev ? nullptr : static_cast<NXIAMFSubmix *>(obj)->output_mix_config;
}

constexpr NXClass mix_gain_class = make_class("NXIAMFMixGain", kMixGainOptions);
constexpr NXClass demixing_info_class = make_class("NXIAMFDemixingInfo", kDemixingInfoOptions);
constexpr NXClass recon_gain_class = make_class("NXIAMFReconGain", kReconGainOptions);
// The subblock classes can be listed, but there is no child_next, so a walk over objects does not
// enter the subblocks. Reach them with nx_iamf_param_definition_get_subblock.
constexpr NXClass param_definition_class =
    make_class("NXIAMFParamDefinition", kParamDefinitionOptions, nullptr,
               kr_iamf_param_definition_child_class_iterate);
constexpr NXClass layer_class = make_class("NXIAMFLayer", kLayerOptions);
constexpr NXClass audio_element_class =
    make_class("NXIAMFAudioElement", kAudioElementOptions, nullptr,
               kr_iamf_audio_element_child_class_iterate);
constexpr NXClass submix_element_class =
    make_class("NXIAMFSubmixElement", kSubmixElementOptions, kr_iamf_submix_element_child_next,
               kr_iamf_submix_element_child_class_iterate);
constexpr NXClass submix_layout_class = make_class("NXIAMFSubmixLayout", kSubmixLayoutOptions);
constexpr NXClass submix_class = make_class("NXIAMFSubmix", kSubmixOptions,
                                            kr_iamf_submix_child_next,
                                            kr_iamf_submix_child_class_iterate);
constexpr NXClass mix_presentation_class =
    make_class("NXIAMFMixPresentation", kMixPresentationOptions, nullptr,
               kr_iamf_mix_presentation_child_class_iterate);

// A zeroed object with its class set and its option defaults applied.
template <typename T> T *new_object(const NXClass *cls)
{
    // Zeroed memory gives null child arrays and zero counts, which append_child and the free
    // functions rely on.
    T *obj = static_cast<T *>(nx_mallocz(sizeof(T)));
    if (!obj)
        return nullptr;
    // Set before the defaults, since nx_opt_set_defaults receives only the object and finds the
    // option table through its class.
    obj->nx_class = cls;
    nx_opt_set_defaults(obj);
    return obj;
}

// Appends a new child to a counted pointer array. On failure the array
// may have grown but the count is unchanged.
template <typename T> T *append_child(T ***array, unsigned int *count, const NXClass *cls)
{
    // At UINT_MAX the sum below would wrap to 0 and ask for an empty array.
    if (*count == UINT_MAX)
        return nullptr;
    // Grows by one slot per call. The new address goes into *array before the child is made,
    // because the old one may no longer be valid after a successful reallocation.
    T **grown = static_cast<T **>(nx_realloc_array(*array, *count + 1u, sizeof(T *)));
    if (!grown)
        return nullptr;
    *array = grown;
    T *child = new_object<T>(cls);
    if (!child)
        return nullptr;
    // Slot and count change together: with a count of 2 the child goes into slot 2 and the count
    // becomes 3. Slots below the count thus hold real objects, and the free loops need no null
    // test.
    grown[(*count)++] = child;
    return child;
}

// Frees an object's option values and then the object.
void free_object(void *obj)
{
    if (!obj)
        return;
    // Runs first because it needs the class pointer and fields still in the object.
    nx_opt_free(obj);
    nx_free(obj);
}


// Must cover the same types as nx_iamf_param_definition_subblock_size. A type known there but not
// here would get subblocks with a null class.
const NXClass *subblock_class(NXIAMFParamDefinitionType type)
{
    switch (type) {
    case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN:
        return &mix_gain_class;
    case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
        return &demixing_info_class;
    case NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN:
        return &recon_gain_class;
    }
    return nullptr;
}

}  // namespace

// These three are the entry points to the class tree. Nested classes are found by iterating child
// classes, for example from mix presentation to submix to submix element.
const NXClass *nx_iamf_param_definition_get_class(void) { return &param_definition_class; }
const NXClass *nx_iamf_audio_element_get_class(void) { return &audio_element_class; }
const NXClass *nx_iamf_mix_presentation_get_class(void) { return &mix_presentation_class; }

size_t nx_iamf_param_definition_subblock_size(int type)
{
    switch (type) {
    case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN:
        return sizeof(NXIAMFMixGain);
    case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
        return sizeof(NXIAMFDemixingInfo);
    case NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN:
        return sizeof(NXIAMFReconGain);
    default:
        return 0;
    }
}

// Subblock i begins at header + i * block, so three subblocks take header + 3 * block bytes and
// the last begins at header + 2 * block. A count of 0 is accepted and yields the header alone. One
// nx_free releases the whole result.
NXIAMFParamDefinition *nx_iamf_param_definition_alloc(NXIAMFParamDefinitionType type,
                                                      unsigned int nb_subblocks, size_t *out_size)
{
    const size_t block = nx_iamf_param_definition_subblock_size(type);
    if (!block)
        return nullptr;
    // sizeof is a multiple of the struct's alignment, which suits pointers, so the class pointer
    // that opens the first subblock is aligned.
    const size_t header = sizeof(NXIAMFParamDefinition);
    size_t size;
    // Two overflow checks: one for the product, one for the header added afterwards. Subtracting
    // the header from SIZE_MAX keeps the second test itself from wrapping.
    if (nx_size_mult(block, nb_subblocks, &size) < 0 || size > SIZE_MAX - header)
        return nullptr;
    size += header;

    auto *par = static_cast<NXIAMFParamDefinition *>(nx_mallocz(size));
    if (!par)
        return nullptr;
    par->nx_class = &param_definition_class;
    nx_opt_set_defaults(par);
    // These four fields are not options, so they are set by hand.
    // nx_iamf_param_definition_get_subblock computes addresses from the size and offset, so both
    // must be in place before the loop.
    par->nb_subblocks = nb_subblocks;
    par->type = type;
    par->subblock_size = block;
    par->subblocks_offset = header;
    // Each subblock only gets its class; its option defaults are left
    // for the caller to apply.
    const NXClass *cls = subblock_class(type);
    // Writes through the subblock's first member, which is nx_class in all three kinds. Until the
    // caller applies defaults, subblock_duration reads 0, not its option default of 1.
    for (unsigned int i = 0; i < nb_subblocks; i++)
        *static_cast<const NXClass **>(nx_iamf_param_definition_get_subblock(par, i)) = cls;
    // Reached on success only, so the caller's size variable keeps its old value when null is
    // returned.
    if (out_size)
        *out_size = size;
    return par;
}

NXIAMFAudioElement *nx_iamf_audio_element_alloc(void)
{
    return new_object<NXIAMFAudioElement>(&audio_element_class);
}

NXIAMFLayer *nx_iamf_audio_element_add_layer(NXIAMFAudioElement *audio_element)
{
    // The object type is deduced from the layers field, but the class is passed separately, so the
    // two must be kept in step by hand.
    return append_child(&audio_element->layers, &audio_element->nb_layers, &layer_class);
}

void nx_iamf_audio_element_free(NXIAMFAudioElement **paudio_element)
{
    NXIAMFAudioElement *element = *paudio_element;
    if (!element)
        return;
    for (unsigned int i = 0; i < element->nb_layers; i++) {
        NXIAMFLayer *layer = element->layers[i];
        nx_opt_free(layer);
        nx_free(layer->demixing_matrix);
        nx_free(layer);
    }
    nx_free(element->layers);
    // Each definition shares one allocation with its subblocks and has only numeric options, so
    // one nx_free releases it whole. The element owns both pointers: do not share a definition
    // with another element or free it separately.
    nx_free(element->demixing_info);
    nx_free(element->recon_gain_info);
    // The element needs no nx_opt_free, because its own options are plain numbers stored in the
    // struct.
    nx_freep(paudio_element);
}

NXIAMFMixPresentation *nx_iamf_mix_presentation_alloc(void)
{
    return new_object<NXIAMFMixPresentation>(&mix_presentation_class);
}

NXIAMFSubmix *nx_iamf_mix_presentation_add_submix(NXIAMFMixPresentation *mix_presentation)
{
    return append_child(&mix_presentation->submixes, &mix_presentation->nb_submixes,
                        &submix_class);
}

NXIAMFSubmixElement *nx_iamf_submix_add_element(NXIAMFSubmix *submix)
{
    return append_child(&submix->elements, &submix->nb_elements, &submix_element_class);
}

NXIAMFSubmixLayout *nx_iamf_submix_add_layout(NXIAMFSubmix *submix)
{
    return append_child(&submix->layouts, &submix->nb_layouts, &submix_layout_class);
}

void nx_iamf_mix_presentation_free(NXIAMFMixPresentation **pmix_presentation)
{
    NXIAMFMixPresentation *mix = *pmix_presentation;
    if (!mix)
        return;
    for (unsigned int i = 0; i < mix->nb_submixes; i++) {
        NXIAMFSubmix *submix = mix->submixes[i];
        for (unsigned int j = 0; j < submix->nb_elements; j++) {
            NXIAMFSubmixElement *element = submix->elements[j];
            // Freed before the element because the pointer lives inside it. A definition attached
            // to two elements would be freed twice, so give each its own.
            nx_free(element->element_mix_config);
            free_object(element);
        }
        nx_free(submix->elements);
        // A layout holds no parameter definition, so free_object is enough; its nx_opt_free call
        // deals with option values such as sound_system.
        for (unsigned int j = 0; j < submix->nb_layouts; j++)
            free_object(submix->layouts[j]);
        nx_free(submix->layouts);
        nx_free(submix->output_mix_config);
        // A plain free is enough, since the submix's one option is a rational stored in place.
        nx_free(submix);
    }
    // Deals with the annotations dictionary while the presentation and its class pointer are still
    // there.
    nx_opt_free(mix);
    nx_free(mix->submixes);
    nx_freep(pmix_presentation);
}
