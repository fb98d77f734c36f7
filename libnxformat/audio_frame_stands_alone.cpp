// Whether an audio frame is a key frame by what it holds, flagged or not.
// Writers may leave the key flag off audio (matroskamux on every AAC, PCM
// or MP3 block), and a copy starts at a track's first key frame and a seek
// at the key frame before its target: a frame that decodes alone must be
// one, or the track is lost whole. The codec descriptors name the codecs
// whose every frame stands alone (PCM, ADPCM, MP1, MP2, MP3, AC-3, E-AC-3,
// DTS, FLAC, ALAC, Opus, TTA, MLP...); the other audio codecs that the
// Matroska and MOV readers carry are judged here. A transform frame
// overlaps the one before it, which a decoder starting on it primes over
// one frame: that is no dependence, the codecs the descriptors count as
// standing alone are primed so too.
#include "libnxformat/audio_frame_stands_alone.h"

#include "libnxcodec/aac/usac.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/get_bits.h"
#include "libnxutil/intreadwrite.h"

namespace {

// MPEG-4 audio object types judged by name.
enum ObjectType {
    kAacMain = 1,
    kAacLc = 2,
    kAacSsr = 3,
    kAacLtp = 4,
    kSbr = 5,
    kAacScalable = 6,
    kTwinVq = 7,
    kCelp = 8,
    kHvxc = 9,
    kErAacLc = 17,
    kErAacLtp = 19,
    kErAacScalable = 20,
    kErTwinVq = 21,
    kErBsac = 22,
    kErAacLd = 23,
    kErCelp = 24,
    kErHvxc = 25,
    kErHiln = 26,
    kErParametric = 27,
    kSsc = 28,
    kPs = 29,
    kErAacEld = 39,
    kUsac = 42,
};

// The USAC extension element type of the AudioPreRoll.
constexpr uint32_t kExtAudioPreRoll = 3;

int read_object_type(KRBitReader *gb)
{
    const int type = static_cast<int>(kr_br_read(gb, 5));
    return type == 31 ? 32 + static_cast<int>(kr_br_read(gb, 6)) : type;
}

void skip_sampling_frequency(KRBitReader *gb)
{
    if (kr_br_read(gb, 4) == 15)
        kr_br_skip(gb, 24);
}

// The object type of the core of an AudioSpecificConfig (the one under an
// explicit SBR or PS signal) and the bit where its own configuration
// starts; -1 when the bytes end first.
int core_object_type(const uint8_t *asc, int size, int *config_bit)
{
    KRBitReader gb;
    if (kr_br_init8(&gb, asc, size) < 0)
        return -1;
    int type = read_object_type(&gb);
    skip_sampling_frequency(&gb);
    kr_br_skip(&gb, 4); // channelConfiguration
    if (type == kSbr || type == kPs) {
        skip_sampling_frequency(&gb);
        type = read_object_type(&gb);
    }
    *config_bit = kr_br_count(&gb);
    return kr_br_left(&gb) >= 0 ? type : -1;
}

// Whether the first element that a UsacConfig (from bit config_bit of the
// AudioSpecificConfig) lists is the AudioPreRoll extension, the only place
// the syntax allows it.
bool usac_preroll_first(const uint8_t *asc, int size, int config_bit)
{
    KRBitReader gb;
    if (kr_br_init8(&gb, asc, size) < 0)
        return false;
    kr_br_skip_long(&gb, config_bit);
    if (kr_br_read(&gb, 5) == 31) // usacSamplingFrequencyIndex
        kr_br_skip(&gb, 24);
    kr_br_skip(&gb, 3); // coreSbrFrameLengthIndex
    if (kr_br_read(&gb, 5) == 0) // channelConfigurationIndex: a layout follows
        kr_br_skip_long(&gb, 5 * static_cast<int>(kr_usac_escaped_value(&gb, 5, 8, 16)));
    kr_usac_escaped_value(&gb, 4, 8, 16); // numElements - 1
    if (kr_br_read(&gb, 2) != KR_USAC_EXT)
        return false;
    const uint32_t type = kr_usac_escaped_value(&gb, 4, 8, 16);
    return kr_br_left(&gb) >= 0 && type == kExtAudioPreRoll;
}

// A USAC frame depends on the ones before it (its arithmetic-coder
// contexts, time-differential SBR and surround parameters) unless its
// usacIndependencyFlag, the access unit's first bit, is set. A stream
// whose configuration makes room for an AudioPreRoll starts its decoder
// only on a frame that carries one (an immediate playout frame: the
// element present, the next bit), the frames it needs to be primed riding
// in it; MP4 writers list those frames alone as sync samples.
bool usac_frame_stands_alone(const NXCodecParameters *par, int config_bit, const uint8_t *data, int size)
{
    if (!data || size < 1 || !(data[0] & 0x80))
        return false;
    return !usac_preroll_first(par->extradata, par->extradata_size, config_bit) || (data[0] & 0x40);
}

bool aac_frame_stands_alone(const NXCodecParameters *par, const uint8_t *data, int size)
{
    int type = -1, config_bit = 0;
    if (par->extradata && par->extradata_size > 0)
        type = core_object_type(par->extradata, par->extradata_size, &config_bit);
    else if (data && size >= 7 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0)
        type = (data[2] >> 6) + 1; // an ADTS header's profile
    switch (type) {
    // No tool of these draws on an earlier frame. SBR and PS over them
    // code their envelopes against the frame before, or not, and start on
    // the next SBR header within a few frames, the core whole from the
    // first: writers mark all of such a stream's frames sync samples.
    case kAacLc:
    case kAacSsr:
    case kErAacLc:
    case kErAacEld:
        return true;
    case kUsac:
        return usac_frame_stands_alone(par, config_bit, data, size);
    // Main predicts each spectral line backward-adaptively from the
    // frames decoded before it. LTP, Scalable (its layers carry LTP), ER
    // LTP, ER Scalable, LD and BSAC may predict the frame from the output
    // of earlier ones (long-term prediction).
    case kAacMain:
    case kAacLtp:
    case kAacScalable:
    case kErAacLtp:
    case kErAacScalable:
    case kErAacLd:
    case kErBsac:
    // TwinVQ predicts its Bark-scale envelope from the previous frame's;
    // CELP takes its excitation from earlier frames' (its adaptive
    // codebook); HVXC codes its line spectrum against the previous frame's;
    // HILN, the parametric coder and SSC continue the sinusoids and tracks
    // of the frame before.
    case kTwinVq:
    case kErTwinVq:
    case kCelp:
    case kErCelp:
    case kHvxc:
    case kErHvxc:
    case kErHiln:
    case kErParametric:
    case kSsc:
    // The rest (surround and object coding, lossless layers, the MPEG
    // layers, which the readers give codecs of their own) are not known to
    // stand alone; without a configuration nothing is.
    default:
        return false;
    }
}

} // namespace

bool kr_audio_frame_stands_alone(const NXCodecParameters *par, const uint8_t *data, int size)
{
    if (par->codec_type != NXMEDIA_TYPE_AUDIO)
        return false;
    // Asked per packet: the codecs judged here first, the descriptor's
    // look-up only for the rest.
    switch (par->codec_id) {
    case NX_CODEC_ID_AAC:
        return aac_frame_stands_alone(par, data, size);
    // A Vorbis packet's window flags say how it overlaps the one before,
    // and nothing else passes between packets. A WavPack block carries
    // the starting state of its decorrelation filters. An XMA packet's
    // header says where its first whole frame starts: only the frame that
    // runs into it from the packet before is lost, as an MP3 frame's
    // reservoir bytes are.
    case NX_CODEC_ID_VORBIS:
    case NX_CODEC_ID_WAVPACK:
    case NX_CODEC_ID_XMA1:
    case NX_CODEC_ID_XMA2:
        return true;
    // Only an access unit with a major sync restarts the decoder: the others
    // take their substreams' settings and filter states from the units
    // before it.
    case NX_CODEC_ID_TRUEHD:
        return data && size >= 8 && NX_RB32(data + 4) == 0xF8726FBAu;
    // Speex, SIPR and WMA Voice take their excitation from earlier frames'
    // (the adaptive codebook) and interpolate from the previous frame's
    // line spectrum. Sonic's predictor runs on from the previous frame's
    // samples. A LATM frame may use the mux configuration an earlier one
    // sent. An AC-4 frame other than an I-frame decodes on from the frames
    // before it, and the MP4 reader takes the I-frames from the file's
    // sync samples, as it takes those of MPEG-H, whose MHAS packets hold a
    // USAC-like independency flag.
    case NX_CODEC_ID_SPEEX:
    case NX_CODEC_ID_SIPR:
    case NX_CODEC_ID_WMAVOICE:
    case NX_CODEC_ID_SONIC:
    case NX_CODEC_ID_SONICLS:
    case NX_CODEC_ID_AAC_LATM:
    case NX_CODEC_ID_AC4:
    case NX_CODEC_ID_MPEGH_3D_AUDIO:
    // Bink audio, CELT, Bonk and RKA come in no container read here; the
    // null codec has no frames.
    default: {
        const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(par->codec_id);
        return desc && (desc->props & NX_CODEC_PROP_INTRA_ONLY);
    }
    }
}

bool kr_audio_frame_may_start(const NXCodecParameters *par, const uint8_t *data, int size)
{
    if (par->codec_type != NXMEDIA_TYPE_AUDIO || par->codec_id != NX_CODEC_ID_AAC || !par->extradata ||
        par->extradata_size <= 0 || kr_audio_frame_stands_alone(par, data, size))
        return false;
    int config_bit = 0;
    switch (core_object_type(par->extradata, par->extradata_size, &config_bit)) {
    case kAacMain:
    case kAacLtp:
    case kErAacLtp:
    case kErAacLd:
        return true;
    case kUsac:
        return data && size >= 1 && (data[0] & 0x80);
    default:
        return false;
    }
}
