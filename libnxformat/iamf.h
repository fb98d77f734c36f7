// Immersive audio (IAMF) descriptor state shared by the MP4 demuxer, which
// fills it from the OBUs of an "iacb" box, and the MP4 muxer, which fills it
// from the stream groups of its output and writes it out again. Also the
// per-track state of the demuxer, which splits temporal units into packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/codec_id.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/iamf.h"

struct NXCodecParameters;
struct NXFormatContext;
struct NXIOContext;
struct NXPacket;

// OBU types.
enum KRIAMFOBUType : int {
    KR_IAMF_OBU_CODEC_CONFIG = 0,
    KR_IAMF_OBU_AUDIO_ELEMENT = 1,
    KR_IAMF_OBU_MIX_PRESENTATION = 2,
    KR_IAMF_OBU_PARAMETER_BLOCK = 3,
    KR_IAMF_OBU_TEMPORAL_DELIMITER = 4,
    KR_IAMF_OBU_AUDIO_FRAME = 5,      // substream id given in the payload
    KR_IAMF_OBU_AUDIO_FRAME_ID0 = 6,  // implicit substream ids 0 ...
    KR_IAMF_OBU_AUDIO_FRAME_ID17 = 23, // ... to 17
    KR_IAMF_OBU_RESERVED_24 = 24,
    KR_IAMF_OBU_RESERVED_30 = 30,
    KR_IAMF_OBU_SEQUENCE_HEADER = 31,
};

// No OBU header is longer than this.
#define KR_IAMF_MAX_OBU_HEADER_SIZE 25
// Bytes of a buffer that kr_iamf_peek_obu_header() fills: a header and
// zero padding.
#define KR_IAMF_OBU_PEEK_SIZE (KR_IAMF_MAX_OBU_HEADER_SIZE + 64)

// Loudspeaker layouts of channel-based layers, by loudspeaker_layout 0 to 9.
extern const NXChannelLayout kr_iamf_scalable_ch_layouts[10];
// Layouts selected by expanded_loudspeaker_layout 0 to 12 (loudspeaker_layout
// 15).
extern const NXChannelLayout kr_iamf_expanded_ch_layouts[13];
// Sound systems of loudspeaker submix layouts, by sound_system 0 to 13.
extern const NXChannelLayout kr_iamf_sound_system_map[14];

struct KRIAMFCodecConfig {
    uint32_t codec_config_id;
    NXCodecID codec_id;
    uint32_t codec_tag; // four characters, the first in the low byte
    uint32_t nb_samples; // samples per frame
    int32_t audio_roll_distance;
    int32_t sample_rate;
    int32_t extradata_size;
    uint8_t *extradata; // owned, followed by 64 zero bytes
};

// One substream of an audio element; the muxer leaves codecpar empty.
struct KRIAMFSubStream {
    uint32_t audio_substream_id;
    NXCodecParameters *codecpar; // owned
};
using KRIAMFSubstream = KRIAMFSubStream;

// Substreams carrying the channels a layer adds over the one before it,
// and how many of them carry two channels.
struct KRIAMFLayerCounts {
    uint32_t substream_count;
    uint32_t coupled_substream_count;
};
using KRIAMFLayer = KRIAMFLayerCounts;

struct KRIAMFAudioElement {
    // The element's parameters, for reading; the muxer's element_params.
    // Never owned through this field.
    const NXIAMFAudioElement *celement;
    // The same object while this record owns it (the demuxer, until it
    // hands it to a stream group); the muxer leaves it empty.
    NXIAMFAudioElement *element;
    uint32_t audio_element_id;
    KRIAMFSubStream *substreams; // owned, nb_substreams entries
    uint32_t nb_substreams;
    uint32_t codec_config_id;
    KRIAMFLayerCounts *layers; // owned, nb_layers entries
    int32_t nb_layers;
};

struct KRIAMFMixPresentation {
    // The presentation's parameters, for reading; the muxer's
    // presentation_params. Never owned through this field.
    const NXIAMFMixPresentation *cmix;
    // The same object while this record owns it; the muxer leaves it empty.
    NXIAMFMixPresentation *mix;
    uint32_t mix_presentation_id;
    uint32_t count_label;
    char **language_label; // owned, count_label strings
};

// A registered parameter definition. The definition itself belongs to the
// object it was stored in (audio element, submix element or submix).
struct KRIAMFParamDefinition {
    const KRIAMFAudioElement *audio_element; // owner, or null for mix gains of a submix
    NXIAMFParamDefinition *param;
    int32_t mode; // 1: the definition carries duration and subblocks; 0: every block does
    size_t param_size; // bytes of param, header and subblocks
};
using KRIAMFParamEntry = KRIAMFParamDefinition;

// Zero-initialised: empty and valid. Records are appended in file (or
// registration) order and keep their index.
struct KRIAMFContext {
    KRIAMFCodecConfig **codec_configs;
    int32_t nb_codec_configs;
    KRIAMFAudioElement **audio_elements;
    int32_t nb_audio_elements;
    KRIAMFMixPresentation **mix_presentations;
    int32_t nb_mix_presentations;
    KRIAMFParamDefinition **param_definitions;
    int32_t nb_param_definitions;
};

// Per-track state of the demuxer: the descriptors and the parameters that
// apply to the audio frames read next.
struct KRIAMFDemuxContext {
    KRIAMFContext iamf;

    NXIAMFParamDefinition *pending_mix_gain; // owned
    size_t pending_mix_gain_size;
    NXIAMFParamDefinition *pending_demixing; // owned
    size_t pending_demixing_size;
    NXIAMFParamDefinition *pending_recon_gain; // owned
    size_t pending_recon_gain_size;
};

// Parses the OBU header at the start of buf (at most 25 bytes are looked
// at). Returns the whole OBU's length, or NXERROR_INVALIDDATA. The payload
// size excludes the trimming and extension fields; start_pos is the
// header's length. The trim outputs are optional (0 without trimming).
int kr_iamf_parse_obu_header(const uint8_t *buf, int buf_size, unsigned *obu_size,
                             int *start_pos, KRIAMFOBUType *type,
                             unsigned *skip_samples, unsigned *discard_padding);

// Reads up to min(size, 25) bytes of the next OBU into header (zero-padded)
// after making sure the reader can seek back over them. Returns the bytes
// read or a read error.
int kr_iamf_peek_obu_header(NXIOContext *pb, int size, uint8_t header[KR_IAMF_OBU_PEEK_SIZE]);

// Parses descriptor OBUs from pb until size bytes are used or an OBU that is
// no descriptor comes (left unread). 0 or a negative error; what was parsed
// before an error stays in c.
int kr_iamf_parse_descriptors(KRIAMFContext *c, NXIOContext *pb, int size, void *log_ctx);

// Reads a parameter definition of the given type from pb and registers it
// unless one with its id is registered already (then both must be equal).
// The new definition goes to *out; the caller owns it.
int kr_iamf_parse_param_definition(void *log_ctx, KRIAMFContext *c, NXIOContext *pb,
                                   NXIAMFParamDefinitionType type,
                                   const KRIAMFAudioElement *audio_element,
                                   NXIAMFParamDefinition **out);

// Writes the first channel pair present in *mask at positions index and
// index + 1 of the custom layout and clears the pair from the mask. Returns
// index + 2, or index when no pair is left (or the layout has no room).
int kr_iamf_assign_channel_pair(NXChannelLayout *layout, uint64_t *mask, int index);

// Reads the duration, constant_subblock_duration and subblock count of a
// parameter definition or block that carries them, with their checks; the
// duration is checked against the frame length of the audio element's
// codec configuration when one is given.
int kr_iamf_read_block_layout(void *log_ctx, const KRIAMFContext *c, NXIOContext *pb,
                              const KRIAMFAudioElement *audio_element, unsigned parameter_id,
                              unsigned parameter_rate, unsigned *duration, unsigned *constant,
                              unsigned *nb_subblocks);
// Reads one explicit subblock duration, which must fit in what the earlier
// ones (*covered) left of duration.
int kr_iamf_read_subblock_duration(void *log_ctx, NXIOContext *pb, unsigned parameter_id,
                                   unsigned duration, unsigned *covered, unsigned *subblock_duration);
void kr_iamf_set_subblock_duration(NXIAMFParamDefinition *par, unsigned i, unsigned duration);
// Bytes left in a reader over a memory block.
uint64_t kr_iamf_memory_left(const NXIOContext *pb);

// The first registered definition with this parameter_id, or null.
KRIAMFParamDefinition *kr_iamf_get_param_definition(const KRIAMFContext *c,
                                                    unsigned int parameter_id);

void kr_iamf_free_audio_element(KRIAMFAudioElement **audio_element);
void kr_iamf_free_mix_presentation(KRIAMFMixPresentation **mix_presentation);
// Frees every record of the context and the arrays; the context stays and
// is empty afterwards. Parameter definitions are left to their owners.
void kr_iamf_uninit_context(KRIAMFContext *c);

// Reads the OBUs of one temporal unit from pb, at most size bytes, up to and
// including the next audio frame, which becomes pkt (routed to the stream
// whose id is stream_id_offset + its substream id, with the pending
// parameters as side data). Returns the bytes consumed (pkt left empty when
// no audio frame came) or a negative error.
int kr_iamf_read_packet(NXFormatContext *s, KRIAMFDemuxContext *c, NXIOContext *pb, int size,
                        int stream_id_offset, NXPacket *pkt);

// Frees everything the demux context holds (not the record itself).
void kr_iamf_demux_close(KRIAMFDemuxContext *c);
