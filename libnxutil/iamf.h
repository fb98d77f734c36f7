// Immersive audio (IAMF) descriptors: audio elements made of layers, mix
// presentations made of submixes, and time-varying parameter definitions.
// Every object starts with its class pointer, so its fields are set by
// option name through libnxutil/opt.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"
#include "libnxutil/rational.h"

enum NXIAMFAnimationType : unsigned {
    NX_IAMF_ANIMATION_TYPE_STEP,
    NX_IAMF_ANIMATION_TYPE_LINEAR,
    NX_IAMF_ANIMATION_TYPE_BEZIER,
};

// Subblock of a mix-gain parameter definition; values in decibels.
struct NXIAMFMixGain {
    const NXClass *nx_class;
    unsigned int subblock_duration;
    NXIAMFAnimationType animation_type;
    NXRational start_point_value;
    NXRational end_point_value;
    NXRational control_point_value;
    NXRational control_point_relative_time; // 0..1
};

// Subblock of a demixing parameter definition.
struct NXIAMFDemixingInfo {
    const NXClass *nx_class;
    unsigned int subblock_duration;
    unsigned int dmixp_mode; // 0..6
};

// Subblock of a reconstruction-gain parameter definition.
struct NXIAMFReconGain {
    const NXClass *nx_class;
    unsigned int subblock_duration;
    uint8_t recon_gain[6][12]; // per layer, per channel
};

enum NXIAMFParamDefinitionType : int {
    NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN,
    NX_IAMF_PARAMETER_DEFINITION_DEMIXING,
    NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN,
};

// A header followed, in the same allocation, by nb_subblocks subblocks of
// the kind its type names.
struct NXIAMFParamDefinition {
    const NXClass *nx_class;
    size_t subblocks_offset;
    size_t subblock_size;
    unsigned int nb_subblocks;
    NXIAMFParamDefinitionType type;
    unsigned int parameter_id;
    unsigned int parameter_rate;
    unsigned int duration;
    unsigned int constant_subblock_duration;
};

// Subblock idx of par: an NXIAMFMixGain, NXIAMFDemixingInfo or
// NXIAMFReconGain according to par->type.
inline void *nx_iamf_param_definition_get_subblock(const NXIAMFParamDefinition *par,
                                                   unsigned int idx)
{
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(par) + par->subblocks_offset +
                                    idx * par->subblock_size);
}

enum NXIAMFAmbisonicsMode : int {
    NX_IAMF_AMBISONICS_MODE_MONO,
    NX_IAMF_AMBISONICS_MODE_PROJECTION,
};

// Bits of NXIAMFLayer.flags.
#define NX_IAMF_LAYER_FLAG_RECON_GAIN (1 << 0)

struct NXIAMFLayer {
    const NXClass *nx_class;
    NXChannelLayout ch_layout;
    unsigned int flags;
    // 32 left, 16 right, 8 left surround, 4 right surround,
    // 2 left top front, 1 right top front.
    unsigned int output_gain_flags;
    NXRational output_gain;
    NXIAMFAmbisonicsMode ambisonics_mode;
    NXRational *demixing_matrix;
    unsigned int nb_demixing_matrix;
};

enum NXIAMFAudioElementType : int {
    NX_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL,
    NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE,
};

struct NXIAMFAudioElement {
    const NXClass *nx_class;
    NXIAMFLayer **layers;
    unsigned int nb_layers;
    NXIAMFParamDefinition *demixing_info;   // may be null
    NXIAMFParamDefinition *recon_gain_info; // may be null
    NXIAMFAudioElementType audio_element_type;
    unsigned int default_w; // 0..10
};

enum NXIAMFHeadphonesMode : int {
    NX_IAMF_HEADPHONES_MODE_STEREO,
    NX_IAMF_HEADPHONES_MODE_BINAURAL,
};

struct NXIAMFSubmixElement {
    const NXClass *nx_class;
    unsigned int audio_element_id;
    NXIAMFParamDefinition *element_mix_config;
    NXRational default_mix_gain;
    NXIAMFHeadphonesMode headphones_rendering_mode;
    NXDictionary *annotations;
};

enum NXIAMFSubmixLayoutType : int {
    NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS = 2,
    NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL = 3,
};

struct NXIAMFSubmixLayout {
    const NXClass *nx_class;
    NXIAMFSubmixLayoutType layout_type;
    NXChannelLayout sound_system;
    NXRational integrated_loudness;
    NXRational digital_peak;
    NXRational true_peak;
    NXRational dialog_anchored_loudness;
    NXRational album_anchored_loudness;
};

struct NXIAMFSubmix {
    const NXClass *nx_class;
    NXIAMFSubmixElement **elements;
    unsigned int nb_elements;
    NXIAMFSubmixLayout **layouts;
    unsigned int nb_layouts;
    NXIAMFParamDefinition *output_mix_config;
    NXRational default_mix_gain;
};

struct NXIAMFMixPresentation {
    const NXClass *nx_class;
    NXIAMFSubmix **submixes;
    unsigned int nb_submixes;
    NXDictionary *annotations;
};

const NXClass *nx_iamf_param_definition_get_class(void);
const NXClass *nx_iamf_audio_element_get_class(void);
const NXClass *nx_iamf_mix_presentation_get_class(void);

// Size of one subblock record of a parameter definition type (which may
// come from outside, hence int); 0 for a type that has none.
size_t nx_iamf_param_definition_subblock_size(int type);
// A definition of the given type followed by nb_subblocks zeroed subblocks
// (their class set, their defaults not applied); *size (when given) gets
// the byte count. Null for a type above 2 or on failure.
NXIAMFParamDefinition *nx_iamf_param_definition_alloc(NXIAMFParamDefinitionType type,
                                                      unsigned int nb_subblocks, size_t *size);

NXIAMFAudioElement *nx_iamf_audio_element_alloc(void);
// Appends a new layer with its defaults; null on failure.
NXIAMFLayer *nx_iamf_audio_element_add_layer(NXIAMFAudioElement *audio_element);
// Frees the element with its layers and parameter definitions.
void nx_iamf_audio_element_free(NXIAMFAudioElement **audio_element);

NXIAMFMixPresentation *nx_iamf_mix_presentation_alloc(void);
NXIAMFSubmix *nx_iamf_mix_presentation_add_submix(NXIAMFMixPresentation *mix_presentation);
NXIAMFSubmixElement *nx_iamf_submix_add_element(NXIAMFSubmix *submix);
NXIAMFSubmixLayout *nx_iamf_submix_add_layout(NXIAMFSubmix *submix);
// Frees the mix presentation with everything below it.
void nx_iamf_mix_presentation_free(NXIAMFMixPresentation **mix_presentation);
