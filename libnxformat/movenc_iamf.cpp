// MP4 muxer: immersive audio (IAMF). Registers the output's IAMF stream
// groups as descriptor records, writes them as descriptor OBUs (sequence
// header, codec configurations, audio elements, mix presentations) for the
// track's configuration box, and wraps each member packet as an audio
// frame OBU, preceded by parameter-block OBUs from its side data.
#include <cstring>
#include <iterator>

#include "libnxcodec/packet.h"
#include "libnxformat/iamf.h"
#include "libnxformat/movenc.h"
#include "libnxformat/nxio.h"
#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// Largest extradata that can be copied with its 64 bytes of padding.
constexpr int kMaxExtradata = 2147483584;
// Highest OBU type that names its substream implicitly is 6 + 17.
constexpr unsigned kImplicitSubstreams = 18;
// Rows of recon_gain in a recon-gain subblock.
constexpr unsigned kReconGainRows = 6;

// Opens a dynamic buffer that is freed when the guard goes.
struct DynBuf {
    // The guard owns the buffer, so the writers below can return early on an error without freeing
    // it. Whatever they had put in it is dropped and never reaches the output.
    NXIOContext *pb = nullptr;
    int open() { return nxio_open_dyn_buf(&pb); }
    ~DynBuf() { krio_free_dyn_buf(&pb); }
    // Writes the buffer's size as leb128 and its bytes to out.
    void copy_sized(NXIOContext *out)
    {
        uint8_t *data = nullptr;
        // The size stands in front of the bytes and has a variable length itself, which is why a
        // body is first collected in a buffer and copied once it is complete.
        const int size = nxio_get_dyn_buf(pb, &data);
        krio_write_leb128(out, static_cast<unsigned>(size));
        nxio_write(out, data, size);
    }
};

// Fixed point with 8 fraction bits, limited to the 16-bit range. -23/1 gives -5888 and 3/2 gives
// 384, while 200/1 would be 51200 and is cut to 32767.
int16_t q7_8(NXRational r)
{
    const int64_t v = nx_rescale(r.num, 256, r.den);
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Fixed point with 15 fraction bits, so the range is -1 to just under 1. 1/2 gives 16384; 1/1
// would be 32768, which does not fit, and becomes 32767.
int16_t q15(NXRational r)
{
    const int64_t v = nx_rescale(r.num, 32768, r.den);
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Maps 0 to 1 onto one byte in steps of 1/256. 1/2 gives 128, and 1/1 would be 256 and is cut to
// 255.
uint8_t byte_fraction(NXRational r)
{
    const int64_t v = nx_rescale(r.num, 256, r.den);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Asks for the subset over all 64 bits, which yields the layout's whole channel mask. A mask tells
// which channels are present but not their order.
uint64_t mask_of(const NXChannelLayout *l) { return nx_channel_layout_subset(l, ~uint64_t{0}); }

// Index of the first row with the same channel mask, or -1.
template <size_t N>
int find_mask(const NXChannelLayout (&rows)[N], uint64_t mask, size_t first = 0)
{
    // The result counts from the start of the table, not from first.
    for (size_t i = first; i < N; i++) {
        if (mask_of(&rows[i]) == mask)
            return static_cast<int>(i);
    }
    return -1;
}

// Index of the first row equal as a layout, else of the first row with the
// same channel mask, or -1.
template <size_t N>
int find_layout(const NXChannelLayout (&rows)[N], const NXChannelLayout *l, size_t first = 0)
{
    // The exact pass covers the rest of the table before the mask is tried, so an exact match in a
    // later row wins over an earlier row that merely has the same channels.
    for (size_t i = first; i < N; i++) {
        if (!nx_channel_layout_compare(&rows[i], l))
            return static_cast<int>(i);
    }
    return find_mask(rows, mask_of(l), first);
}

// write_codec_config relies on this list when it derives byte order and sample width. An
// identifier added here but not there would be written as big-endian with 32 bits.
bool is_pcm(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_PCM_S16LE:
    case NX_CODEC_ID_PCM_S16BE:
    case NX_CODEC_ID_PCM_S24LE:
    case NX_CODEC_ID_PCM_S24BE:
    case NX_CODEC_ID_PCM_S32LE:
    case NX_CODEC_ID_PCM_S32BE:
        return true;
    default:
        return false;
    }
}

// Identifiers are shared by the whole context: two users of the same parameter_id get the same
// registered definition, the one added first.
const KRIAMFParamDefinition *find_param(const KRIAMFContext *c, unsigned parameter_id)
{
    for (int i = 0; i < c->nb_param_definitions; i++) {
        if (c->param_definitions[i]->param->parameter_id == parameter_id)
            return c->param_definitions[i];
    }
    return nullptr;
}

// The identifier doubles as an index. This works because register_codec_config numbers a record by
// its position, and a record that replaces another keeps both slot and number.
const KRIAMFCodecConfig *config_of(const KRIAMFContext *c, const KRIAMFAudioElement *e)
{
    return e->codec_config_id < static_cast<uint32_t>(c->nb_codec_configs)
               ? c->codec_configs[e->codec_config_id]
               : nullptr;
}

template <typename T>
int append(T ***array, int32_t *count, T *item)
{
    auto *grown = static_cast<T **>(
        nx_realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(**array)));
    // The array and the count are still unchanged here, so on failure the caller keeps ownership
    // of item and has to free it.
    if (!grown)
        return NXERROR(ENOMEM);
    *array = grown;
    grown[(*count)++] = item;
    return 0;
}

// The record owns its extradata, a private copy made from the stream or from a packet, so both go
// together.
void free_codec_config(KRIAMFCodecConfig **c)
{
    if (*c)
        nx_freep(&(*c)->extradata);
    nx_freep(c);
}

// The record of the group's first stream, registered or merged with an
// identical registered one; *id gets its identifier.
int register_codec_config(KRIAMFContext *c, const NXStreamGroup *stg, uint32_t *id)
{
    const NXCodecParameters *par = stg->streams[0]->codecpar;
    auto *cc = static_cast<KRIAMFCodecConfig *>(nx_mallocz(sizeof(KRIAMFCodecConfig)));
    if (!cc)
        return NXERROR(ENOMEM);
    cc->codec_id = par->codec_id;
    cc->codec_tag = par->codec_tag;
    if (par->codec_id == NX_CODEC_ID_OPUS) {
        // Opus is described at 48 kHz whatever rate the stream states, so the frame size is
        // converted as well: 320 samples at 16000 Hz become 960.
        cc->sample_rate = 48000;
        cc->nb_samples = par->sample_rate > 0
                             ? static_cast<uint32_t>(nx_rescale(par->frame_size, 48000,
                                                                par->sample_rate))
                             : 0;
        // The number of frames that cover 3840 samples (80 ms at 48 kHz), rounded up and negated:
        // 960 gives 1 + 3, so -4, and 120 gives 1 + 31, so -32. The test for zero prevents a
        // division by zero when the frame size is unknown.
        if (cc->nb_samples)
            cc->audio_roll_distance = -(1 + 3839 / static_cast<int32_t>(cc->nb_samples));
    } else {
        cc->sample_rate = par->sample_rate;
        cc->nb_samples = static_cast<uint32_t>(par->frame_size);
        cc->audio_roll_distance = par->codec_id == NX_CODEC_ID_AAC ? -1 : 0;
    }
    // A stream may be registered without extradata; an empty packet can bring it later through
    // kr_iamf_write_packet.
    if (par->extradata_size > 0) {
        // The largest size let through is 2147483583, and with the padding of 64 that makes
        // 2147483647, the top of a 32-bit int.
        if (par->extradata_size >= kMaxExtradata) {
            free_codec_config(&cc);
            return NXERROR_INVALIDDATA;
        }
        cc->extradata = static_cast<uint8_t *>(
            nx_mallocz(static_cast<size_t>(par->extradata_size) + 64));
        if (!cc->extradata) {
            free_codec_config(&cc);
            return NXERROR(ENOMEM);
        }
        memcpy(cc->extradata, par->extradata, static_cast<size_t>(par->extradata_size));
        cc->extradata_size = par->extradata_size;
        // Rewritten before the search below, so that new and registered records are compared in
        // the same form. The size may change here too, as Opus extradata shrinks to 11 bytes.
        const int ret = kr_iamf_update_extradata(cc);
        if (ret < 0) {
            free_codec_config(&cc);
            return ret;
        }
    }

    // Only a registered record with identifier 0 can equal the new one,
    // whose identifier is still 0.
    for (int i = 0; i < c->nb_codec_configs; i++) {
        KRIAMFCodecConfig *old = c->codec_configs[i];
        if (old->codec_config_id != cc->codec_config_id || old->codec_id != cc->codec_id ||
            old->codec_tag != cc->codec_tag || old->nb_samples != cc->nb_samples ||
            old->audio_roll_distance != cc->audio_roll_distance ||
            old->sample_rate != cc->sample_rate || old->extradata_size != cc->extradata_size)
            continue;
        // The sizes were found equal above, so one length serves both buffers. With a size of zero
        // there may be no buffer at all, hence the test in front.
        if (cc->extradata_size &&
            memcmp(old->extradata, cc->extradata, static_cast<size_t>(cc->extradata_size)))
            continue;
        // The new record takes over the slot and the old one is freed, so a pointer kept to the
        // old record would dangle. Elements are not affected, because they refer to a
        // configuration by identifier.
        free_codec_config(&c->codec_configs[i]);
        c->codec_configs[i] = cc;
        *id = cc->codec_config_id;
        return 0;
    }
    const int ret = append(&c->codec_configs, &c->nb_codec_configs, cc);
    if (ret < 0) {
        free_codec_config(&cc);
        return ret;
    }
    // Numbered after the append, when the count includes the record: the first gets 0, the second
    // 1. config_of depends on this number being the index.
    cc->codec_config_id = static_cast<uint32_t>(c->nb_codec_configs - 1);
    *id = cc->codec_config_id;
    return 0;
}

int check_scene_based(const NXIAMFAudioElement *ae, const NXStreamGroup *stg, void *log_ctx)
{
    // The rest of the scene-based code reads layers[0] and no other, so exactly one layer has to
    // be there.
    if (ae->nb_layers != 1) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Invalid amount of layers for SCENE_BASED audio element. Must be 1\n");
        return NXERROR(EINVAL);
    }
    const NXIAMFLayer *layer = ae->layers[0];
    if (layer->ch_layout.order != NX_CHANNEL_ORDER_CUSTOM &&
        layer->ch_layout.order != NX_CHANNEL_ORDER_AMBISONIC) {
        nx_log(log_ctx, NX_LOG_ERROR, "Invalid channel layout for SCENE_BASED audio element\n");
        return NXERROR(EINVAL);
    }
    // write_scene_layer treats whatever is not mono as projection, so higher modes have to be
    // stopped here.
    if (layer->ambisonics_mode > NX_IAMF_AMBISONICS_MODE_PROJECTION) {
        nx_log(log_ctx, NX_LOG_ERROR, "Unsupported ambisonics mode %d\n", layer->ambisonics_mode);
        return NXERROR_PATCHWELCOME;
    }
    for (unsigned i = 0; i < stg->nb_streams; i++) {
        if (stg->streams[i]->codecpar->ch_layout.nb_channels > 1) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Invalid amount of channels in a stream for MONO mode ambisonics\n");
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

// Establishes what the later steps build on: at least one layer, layouts that have a row in one of
// the two tables, and layers that grow from one to the next.
int check_channel_based(const NXIAMFAudioElement *ae, const NXStreamGroup *stg, void *log_ctx)
{
    if (ae->nb_layers < 1) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Invalid amount of layers for CHANNEL_BASED audio element. Must be >= 1\n");
        return NXERROR(EINVAL);
    }
    for (unsigned i = 0; i < ae->nb_layers; i++) {
        const NXChannelLayout *cur = &ae->layers[i]->ch_layout;
        const uint64_t mask = mask_of(cur);
        // The comparison is by mask, so a layout with the right channels in another order is
        // accepted too.
        if (find_mask(kr_iamf_scalable_ch_layouts, mask) < 0 &&
            find_mask(kr_iamf_expanded_ch_layouts, mask) < 0) {
            NXBPrint bp;
            nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
            nx_channel_layout_describe_bprint(cur, &bp);
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Unsupported channel layout in Audio Element id %ld, Layer %d: %s\n",
                   static_cast<long>(stg->id), static_cast<int>(i), bp.str);
            nx_bprint_finalize(&bp, nullptr);
            return NXERROR(EINVAL);
        }
        // The first layer has no predecessor to compare with.
        if (!i)
            continue;
        const NXChannelLayout *prev = &ae->layers[i - 1]->ch_layout;
        const uint64_t prev_mask = mask_of(prev);
        // A layer must hold all channels of the one before it and add at least one. Stereo
        // followed by 5.1 passes and the reverse fails. distribute_substreams subtracts
        // neighbouring counts and needs the difference to be positive.
        if (nx_channel_layout_subset(cur, prev_mask) != prev_mask ||
            cur->nb_channels <= prev->nb_channels) {
            NXBPrint bp;
            nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
            nx_bprintf(&bp, "Channel layout \"");
            nx_channel_layout_describe_bprint(cur, &bp);
            nx_bprintf(&bp, "\" can't follow channel layout \"");
            nx_channel_layout_describe_bprint(prev, &bp);
            nx_bprintf(&bp, "\" in Scalable Audio Element id %ld", static_cast<long>(stg->id));
            nx_log(log_ctx, NX_LOG_ERROR, "%s\n", bp.str);
            nx_bprint_finalize(&bp, nullptr);
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

// Registers a demixing or recon-gain definition of the element once; it
// must have exactly one subblock.
int register_element_param(KRIAMFContext *c, NXIAMFParamDefinition *param,
                           const KRIAMFAudioElement *element, const NXStreamGroup *stg,
                           const char *what, void *log_ctx)
{
    const bool known = find_param(c, param->parameter_id) != nullptr;
    // write_element_params reads subblock 0 of the demixing information without looking at the
    // count, so the one subblock has to be ensured here.
    if (param->nb_subblocks != 1) {
        nx_log(log_ctx, NX_LOG_ERROR, "nb_subblocks in %s for stream group %u is not 1\n", what,
               stg->index);
        return NXERROR(EINVAL);
    }
    // An identifier that is already known counts as success, and the definition then keeps the
    // element it was first registered with.
    return known ? 0 : kr_iamf_add_param_definition(c, param, element, log_ctx);
}

// The element's substreams, layer by layer, with their coupled counts.
int distribute_substreams(KRIAMFAudioElement *e, const NXIAMFAudioElement *ae,
                          const NXStreamGroup *stg, void *log_ctx)
{
    // Runs on across the layers, so the streams of the group must be in layer order: first those
    // of the base layer, then those that each further layer adds.
    unsigned next = 0;
    for (unsigned i = 0; i < ae->nb_layers; i++) {
        // A layer needs streams just for the channels it adds. With stereo below 5.1 the layers
        // need 2 and 4 channels; streams of 2, 2, 1 and 1 channels then give one substream,
        // coupled, and three substreams, one of them coupled.
        int channels = ae->layers[i]->ch_layout.nb_channels;
        if (i)
            channels -= ae->layers[i - 1]->ch_layout.nb_channels;
        KRIAMFLayer *layer = &e->layers[i];
        while (channels > 0 && next < stg->nb_streams) {
            const int n = stg->streams[next++]->codecpar->ch_layout.nb_channels;
            layer->substream_count++;
            if (n == 2)
                layer->coupled_substream_count++;
            channels -= n;
        }
        // The rest is positive when the streams ran out and negative when a stream had more
        // channels than the layer still needed. Both mean that the streams do not divide along the
        // layers.
        if (channels) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Invalid channel count across substreams in layer %u from stream group %u\n",
                   i, stg->index);
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

// Builds the body in a buffer and touches out only once the body is complete, so an error leaves
// no partial OBU behind.
int write_codec_config(const KRIAMFCodecConfig *cc, NXIOContext *out)
{
    DynBuf dyn;
    int ret = dyn.open();
    if (ret < 0)
        return ret;
    NXIOContext *pb = dyn.pb;
    krio_write_leb128(pb, cc->codec_config_id);
    nxio_wl32(pb, cc->codec_tag);
    krio_write_leb128(pb, cc->nb_samples);
    // Goes out as two's complement, so a distance of -4 becomes 0xFFFC.
    nxio_wb16(pb, static_cast<uint16_t>(cc->audio_roll_distance));
    switch (cc->codec_id) {
    case NX_CODEC_ID_OPUS:
        // These are the bytes as rearranged by kr_iamf_update_extradata, not the header the stream
        // came with.
        nxio_write(pb, cc->extradata, cc->extradata_size);
        break;
    case NX_CODEC_ID_FLAC:
        // A FLAC metadata block starts with a byte for the last-block flag and the type, here the
        // flag with type 0 (stream information), followed by a 24-bit length.
        nxio_w8(pb, 0x80);
        nxio_wb24(pb, static_cast<unsigned>(cc->extradata_size));
        nxio_write(pb, cc->extradata, cc->extradata_size);
        break;
    case NX_CODEC_ID_AAC:
        // Registration accepts AAC, but its configuration cannot be written, so
        // kr_iamf_write_descriptors fails for a track that contains it.
        return NXERROR_PATCHWELCOME;
    default:
        if (is_pcm(cc->codec_id)) {
            const NXCodecID id = cc->codec_id;
            const bool le = id == NX_CODEC_ID_PCM_S16LE || id == NX_CODEC_ID_PCM_S24LE ||
                            id == NX_CODEC_ID_PCM_S32LE;
            const int bits = id == NX_CODEC_ID_PCM_S16LE || id == NX_CODEC_ID_PCM_S16BE ? 16
                             : id == NX_CODEC_ID_PCM_S24LE || id == NX_CODEC_ID_PCM_S24BE
                                 ? 24
                                 : 32;
            // The flag is 1 for little-endian samples, and the width and the rate follow.
            // Big-endian 24-bit audio at 48000 Hz is written as 0, 24 and 48000.
            nxio_w8(pb, le ? 1 : 0);
            nxio_w8(pb, bits);
            nxio_wb32(pb, static_cast<uint32_t>(cc->sample_rate));
        }
        break;
    }
    // The OBU type fills the upper five bits of the header byte. The three low bits are flags and
    // stay clear for descriptors.
    nxio_w8(out, KR_IAMF_OBU_CODEC_CONFIG << 3);
    dyn.copy_sized(out);
    return 0;
}

// The parameters of a channel-based element (demixing, recon gain).
int write_element_params(const KRIAMFContext *c, const KRIAMFAudioElement *e,
                         const NXIAMFAudioElement *ae, NXIOContext *pb, void *log_ctx)
{
    // Both lookups leave -1 for a layout found in neither table. l0 describes the first layer and
    // last the final one; with a single layer they are the same.
    int l0 = -1, expanded = -1, last = -1, unused = -1;
    kr_iamf_get_loudspeaker_layout(ae->layers[0], &l0, &expanded);
    kr_iamf_get_loudspeaker_layout(ae->layers[ae->nb_layers - 1], &last, &unused);
    const unsigned n = ae->nb_layers;
    bool demix = false, recon = false;
    // 15 is not a row but the mark for the expanded table, which is allowed for an element of one
    // layer only.
    if (l0 == 15) {
        if (n > 1) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "expanded_loudspeaker_layout present when using more than one layer in "
                   "Stream Group #%u\n",
                   e->audio_element_id);
            return NXERROR(EINVAL);
        }
    } else if (n == 1) {
        demix = l0 != 0 && l0 != 1 && l0 != 8;
    } else {
        // Without a configuration the tag is 0, which counts as a codec that needs recon gain. The
        // two tags tested below belong to FLAC and PCM, which are lossless and leave no coding
        // error to correct.
        const KRIAMFCodecConfig *cc = config_of(c, e);
        const uint32_t tag = cc ? cc->codec_tag : 0;
        demix = true;
        recon = tag != KR_MOV_TAG('f', 'L', 'a', 'C') && tag != KR_MOV_TAG('i', 'p', 'c', 'm');
    }
    // Missing information is an error just for several layers that end in row 3, 4, 6 or 7.
    // Otherwise the parameter is dropped, and clearing demix keeps the count written below
    // correct.
    if (demix && !ae->demixing_info) {
        if (n > 1 && (last == 3 || last == 4 || last == 6 || last == 7)) {
            nx_log(log_ctx, NX_LOG_ERROR, "demixing_info needed but not set in Stream Group #%u\n",
                   e->audio_element_id);
            return NXERROR(EINVAL);
        }
        demix = false;
    }
    if (recon && !ae->recon_gain_info) {
        nx_log(log_ctx, NX_LOG_ERROR, "recon_gain_info needed but not set in Stream Group #%u\n",
               e->audio_element_id);
        return NXERROR(EINVAL);
    }
    // The count comes before the parameters, so both decisions must be final at this point. It is
    // 0, 1 or 2.
    krio_write_leb128(pb, static_cast<unsigned>(demix + recon));
    if (demix) {
        const NXIAMFParamDefinition *p = ae->demixing_info;
        // Subblock 0 exists because register_element_param accepts nothing but a count of one.
        const auto *sub =
            static_cast<const NXIAMFDemixingInfo *>(nx_iamf_param_definition_get_subblock(p, 0));
        krio_write_leb128(pb, NX_IAMF_PARAMETER_DEFINITION_DEMIXING);
        kr_iamf_write_param_definition(p, pb);
        // The demixing parameter ends in two defaults, each placed in the top bits of its byte:
        // mode 2 becomes 0x40, and a default_w of 10 becomes 0xA0.
        nxio_w8(pb, static_cast<int>((sub->dmixp_mode & 7) << 5));
        nxio_w8(pb, static_cast<int>((ae->default_w & 15) << 4));
    }
    if (recon) {
        krio_write_leb128(pb, NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN);
        kr_iamf_write_param_definition(ae->recon_gain_info, pb);
    }
    return 0;
}

int write_scene_layer(const KRIAMFAudioElement *e, const NXIAMFAudioElement *ae,
                      NXIOContext *pb)
{
    const NXIAMFLayer *layer = ae->layers[0];
    const int channels = layer->ch_layout.nb_channels;
    krio_write_leb128(pb, static_cast<unsigned>(layer->ambisonics_mode));
    nxio_w8(pb, channels);
    nxio_w8(pb, static_cast<int>(e->nb_substreams));
    // The counts must agree, or streams were left over that the layer's channels did not use up.
    // The bytes already written are in the caller's temporary buffer and are dropped with it.
    if (e->nb_layers < 1 || e->layers[0].substream_count != e->nb_substreams)
        return NXERROR(EINVAL);
    if (layer->ambisonics_mode == NX_IAMF_AMBISONICS_MODE_MONO) {
        // One byte per channel. A custom layout gives the low 8 bits of each channel's identifier;
        // in plain ambisonic order the map is the identity, 0, 1, 2, 3 for four channels.
        for (int i = 0; i < channels; i++) {
            if (layer->ch_layout.order == NX_CHANNEL_ORDER_CUSTOM)
                nxio_w8(pb, layer->ch_layout.u.map[i].id & 0xFF);
            else
                nxio_w8(pb, i);
        }
        return 0;
    }
    const KRIAMFLayer &counts = e->layers[0];
    // A coupled substream decodes to two channels, so the sum is the number of decoded channels,
    // and the matrix needs one entry for each pair of decoded and output channel. Four mono
    // substreams and four channels need 4 * 4 = 16 entries. The product is taken in 64 bits.
    if (static_cast<uint64_t>(counts.substream_count + counts.coupled_substream_count) *
            static_cast<uint64_t>(channels) !=
        layer->nb_demixing_matrix)
        return NXERROR(EINVAL);
    nxio_w8(pb, static_cast<int>(counts.coupled_substream_count));
    for (unsigned i = 0; i < layer->nb_demixing_matrix; i++)
        nxio_wb16(pb, static_cast<uint16_t>(q15(layer->demixing_matrix[i])));
    return 0;
}

int write_channel_layers(const KRIAMFAudioElement *e, const NXIAMFAudioElement *ae,
                         NXIOContext *pb)
{
    // The layer count occupies the top three bits, so two layers give 0x40.
    nxio_w8(pb, static_cast<int>((ae->nb_layers & 7) << 5));
    for (unsigned i = 0; i < ae->nb_layers; i++) {
        const NXIAMFLayer *layer = ae->layers[i];
        int loudspeaker = -1, expanded = -1;
        kr_iamf_get_loudspeaker_layout(layer, &loudspeaker, &expanded);
        // Neither table has the layout, so there is no number to write for it.
        if (loudspeaker < 0)
            return NXERROR(EINVAL);
        const bool gain = layer->output_gain_flags != 0;
        const bool recon = layer->flags & NX_IAMF_LAYER_FLAG_RECON_GAIN;
        // The layout number is in the upper four bits, bit 3 announces the gain fields and bit 2
        // recon gain. Row 1 with recon gain and no output gain gives 0x14.
        nxio_w8(pb, loudspeaker << 4 | gain << 3 | recon << 2);
        nxio_w8(pb, static_cast<int>(e->layers[i].substream_count));
        nxio_w8(pb, static_cast<int>(e->layers[i].coupled_substream_count));
        if (gain) {
            // Six flag bits, moved up by two, followed by the gain itself. Both are present just
            // when bit 3 above is set.
            nxio_w8(pb, static_cast<int>((layer->output_gain_flags & 0x3F) << 2));
            nxio_wb16(pb, static_cast<uint16_t>(q7_8(layer->output_gain)));
        }
        if (loudspeaker == 15)
            nxio_w8(pb, expanded);
    }
    return 0;
}

// The fields common to both kinds come first, then the parameters, then the layers. An error in
// any step returns before out is touched.
int write_audio_element(const KRIAMFContext *c, const KRIAMFAudioElement *e, NXIOContext *out,
                        void *log_ctx)
{
    const NXIAMFAudioElement *ae = e->celement;
    DynBuf dyn;
    int ret = dyn.open();
    if (ret < 0)
        return ret;
    NXIOContext *pb = dyn.pb;
    krio_write_leb128(pb, e->audio_element_id);
    nxio_w8(pb, static_cast<int>((ae->audio_element_type & 7) << 5));
    krio_write_leb128(pb, e->codec_config_id);
    krio_write_leb128(pb, e->nb_substreams);
    for (uint32_t i = 0; i < e->nb_substreams; i++)
        krio_write_leb128(pb, e->substreams[i].audio_substream_id);
    if (ae->audio_element_type == NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE) {
        // The parameter count: a scene-based element is written with none.
        krio_write_leb128(pb, 0);
        ret = write_scene_layer(e, ae, pb);
    } else {
        ret = write_element_params(c, e, ae, pb, log_ctx);
        if (ret >= 0)
            ret = write_channel_layers(e, ae, pb);
    }
    if (ret < 0)
        return ret;
    nxio_w8(out, KR_IAMF_OBU_AUDIO_ELEMENT << 3);
    dyn.copy_sized(out);
    return 0;
}

// Writes the registered definition with the id of param.
void write_registered_param(const KRIAMFContext *c, const NXIAMFParamDefinition *param,
                            NXIOContext *pb)
{
    // The registered definition is preferred because kr_iamf_add_param_definition has filled in
    // its missing rate and durations, which another definition with the same identifier may lack.
    // Packets are also checked against the registered one.
    const KRIAMFParamDefinition *reg = find_param(c, param->parameter_id);
    kr_iamf_write_param_definition(reg ? reg->param : param, pb);
}

int write_layout(const NXIAMFSubmixLayout *layout, NXIOContext *pb, void *log_ctx)
{
    if (layout->layout_type == NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS) {
        int row = -1;
        // The row number is itself the value written, so the order of the table matters. Only an
        // exact match counts here, with no fallback to the channel mask; row 1 gives 0x84.
        for (size_t i = 0; i < std::size(kr_iamf_sound_system_map); i++) {
            if (!nx_channel_layout_compare(&kr_iamf_sound_system_map[i], &layout->sound_system)) {
                row = static_cast<int>(i);
                break;
            }
        }
        if (row < 0) {
            nx_log(log_ctx, NX_LOG_ERROR, "Invalid Sound System value in a submix\n");
            return NXERROR(EINVAL);
        }
        nxio_w8(pb, 0x80 | row << 2);
    } else if (layout->layout_type == NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL) {
        nxio_w8(pb, 0xC0);
    } else {
        nx_log(log_ctx, NX_LOG_ERROR, "Unsupported Layout Type value in a submix\n");
        return NXERROR(EINVAL);
    }
    // A numerator or denominator of zero means that the value is not given, so a measured value of
    // exactly zero cannot be told from a missing one and is left out.
    auto present = [](NXRational r) { return r.num && r.den; };
    const bool true_peak = present(layout->true_peak);
    const bool dialog = present(layout->dialog_anchored_loudness);
    const bool album = present(layout->album_anchored_loudness);
    const bool anchored = dialog || album;
    // Bit 0 announces the true peak and bit 1 the anchored values, so the fields below must follow
    // the same tests and this order. The two loudness values in between are written in any case.
    nxio_w8(pb, true_peak | anchored << 1);
    nxio_wb16(pb, static_cast<uint16_t>(q7_8(layout->integrated_loudness)));
    nxio_wb16(pb, static_cast<uint16_t>(q7_8(layout->digital_peak)));
    if (true_peak)
        nxio_wb16(pb, static_cast<uint16_t>(q7_8(layout->true_peak)));
    if (anchored) {
        // The number of anchored values, then for each its kind, 1 for dialog or 2 for album, and
        // its loudness.
        nxio_w8(pb, dialog + album);
        if (dialog) {
            nxio_w8(pb, 1);
            nxio_wb16(pb, static_cast<uint16_t>(q7_8(layout->dialog_anchored_loudness)));
        }
        if (album) {
            nxio_w8(pb, 2);
            nxio_wb16(pb, static_cast<uint16_t>(q7_8(layout->album_anchored_loudness)));
        }
    }
    return 0;
}

// Asked when the presentation is written, not when it is registered, so the order in which the
// stream groups are added does not matter to this check.
bool has_audio_element(const KRIAMFContext *c, unsigned id)
{
    for (int i = 0; i < c->nb_audio_elements; i++) {
        if (c->audio_elements[i]->audio_element_id == id)
            return true;
    }
    return false;
}

int write_mix_presentation(const KRIAMFContext *c, const KRIAMFMixPresentation *m,
                           NXIOContext *out, void *log_ctx)
{
    const NXIAMFMixPresentation *mp = m->cmix;
    DynBuf dyn;
    int ret = dyn.open();
    if (ret < 0)
        return ret;
    NXIOContext *pb = dyn.pb;
    // This count also applies to the elements of each submix, whose labels are written without a
    // count of their own.
    const int labels = nx_dict_count(mp->annotations);
    krio_write_leb128(pb, m->mix_presentation_id);
    krio_write_leb128(pb, static_cast<unsigned>(labels));
    // All keys are written first and all values after them. Both loops walk the same dictionary in
    // the same way, so a reader can pair them by position.
    for (const NXDictionaryEntry *t = nullptr; (t = nx_dict_iterate(mp->annotations, t));)
        nxio_put_str(pb, t->key);
    for (const NXDictionaryEntry *t = nullptr; (t = nx_dict_iterate(mp->annotations, t));)
        nxio_put_str(pb, t->value);

    krio_write_leb128(pb, mp->nb_submixes);
    for (unsigned i = 0; i < mp->nb_submixes; i++) {
        const NXIAMFSubmix *sub = mp->submixes[i];
        krio_write_leb128(pb, sub->nb_elements);
        for (unsigned j = 0; j < sub->nb_elements; j++) {
            const NXIAMFSubmixElement *el = sub->elements[j];
            // A presentation can only mix elements of this track.
            if (!has_audio_element(c, el->audio_element_id)) {
                nx_log(log_ctx, NX_LOG_ERROR,
                       "Unknown Audio Element id %u in submix %u from Mix Presentation id #%u\n",
                       el->audio_element_id, i, m->mix_presentation_id);
                return NXERROR(EINVAL);
            }
            krio_write_leb128(pb, el->audio_element_id);
            // Just the values are written for an element, matched to the keys above by position,
            // so a different number would shift everything that follows.
            if (nx_dict_count(el->annotations) != labels) {
                nx_log(log_ctx, NX_LOG_ERROR,
                       "Inconsistent amount of labels in submix %d from Mix Presentation id "
                       "#%u\n",
                       static_cast<int>(i), m->mix_presentation_id);
                return NXERROR(EINVAL);
            }
            for (const NXDictionaryEntry *t = nullptr; (t = nx_dict_iterate(el->annotations, t));)
                nxio_put_str(pb, t->value);
            // The rendering mode takes the top two bits; mode 1 gives 0x40.
            nxio_w8(pb, static_cast<int>((el->headphones_rendering_mode & 3) << 6));
            krio_write_leb128(pb, 0);
            write_registered_param(c, el->element_mix_config, pb);
            nxio_wb16(pb, static_cast<uint16_t>(q7_8(el->default_mix_gain)));
        }
        write_registered_param(c, sub->output_mix_config, pb);
        nxio_wb16(pb, static_cast<uint16_t>(q7_8(sub->default_mix_gain)));
        krio_write_leb128(pb, sub->nb_layouts);
        for (unsigned k = 0; k < sub->nb_layouts; k++) {
            if ((ret = write_layout(sub->layouts[k], pb, log_ctx)) < 0)
                return ret;
        }
    }
    nxio_w8(out, KR_IAMF_OBU_MIX_PRESENTATION << 3);
    dyn.copy_sized(out);
    return 0;
}

// The flags of one recon-gain row: bit c for columns 0 to 6, bit c + 1 for
// columns 7 to 11, and bit 7 whenever any bit from 8 up is set, which is
// what tells a reader that columns 7 to 11 are coded.
unsigned recon_gain_flags(const uint8_t *row)
{
    unsigned flags = 0;
    for (int col = 0; col < 12; col++) {
        if (row[col])
            flags |= 1u << (col < 7 ? col : col + 1);
    }
    // A row with gains in columns 0 and 7 first gives 0x101 and then 0x181. With columns 0 to 6
    // alone the flags stay below 0x80 and fit in one leb128 byte.
    if (flags >> 8)
        flags |= 1u << 7;
    return flags;
}

} // namespace

// Changes the extradata in place and must run once on each fresh copy. A second run on Opus data
// would fail, since the result has 11 bytes and 19 are required.
int kr_iamf_update_extradata(KRIAMFCodecConfig *cc)
{
    switch (cc->codec_id) {
    case NX_CODEC_ID_FLAC:
        // The channel field lies in byte 12 of the stream information.
        if (!cc->extradata || cc->extradata_size < 13 || cc->extradata_size >= 268435392)
            return NXERROR_INVALIDDATA;
        // Bits 1 to 3 of this byte hold the channel count less one. They are set to 1, which means
        // two channels, while the neighbouring bits of sample rate and sample width are kept: 0x01
        // becomes 0x03.
        cc->extradata[12] = static_cast<uint8_t>((cc->extradata[12] & ~0x0E) | 1 << 1);
        return 0;
    case NX_CODEC_ID_OPUS: {
        if (!cc->extradata || cc->extradata_size < 19)
            return NXERROR_INVALIDDATA;
        // The fields are copied out before anything is stored, because the shorter result overlaps
        // its source: the bytes stored from offset 8 on would overwrite the version and the
        // pre-skip.
        uint8_t *p = cc->extradata;
        const uint8_t version = p[8];
        const uint16_t pre_skip = NX_RL16(p + 10);
        const uint32_t rate = NX_RL32(p + 12);
        const uint8_t family = p[18];
        p[0] = version;
        // The channel count is written as 2 whatever the source says, and the output gain further
        // down as 0.
        p[1] = 2;
        // The source is little-endian and the result big-endian. A pre-skip of 312 is read from 38
        // 01 and stored as 01 38.
        NX_WB16(p + 2, pre_skip);
        NX_WB32(p + 4, rate);
        NX_WB16(p + 8, 0);
        p[10] = family;
        // The eight signature bytes are gone and so is whatever followed the mapping family. What
        // remains is 1 + 1 + 2 + 4 + 2 + 1 = 11 bytes.
        cc->extradata_size = 11;
        return 0;
    }
    default:
        return 0;
    }
}

void kr_iamf_get_loudspeaker_layout(const NXIAMFLayer *layer, int *layout, int *expanded)
{
    *expanded = -1;
    *layout = find_layout(kr_iamf_scalable_ch_layouts, &layer->ch_layout);
    // The scalable table takes precedence, even when it matched by mask only. If the expanded
    // table has no match either, both results stay -1, and the callers have to expect that.
    if (*layout >= 0)
        return;
    // Expanded row 0 (LFE alone) is a layout of its own, written as such.
    const int row = find_layout(kr_iamf_expanded_ch_layouts, &layer->ch_layout);
    if (row >= 0) {
        *layout = 15;
        *expanded = row;
    }
}

// Registers param by pointer and fills its missing fields in place, so the caller's definition
// changes and has to outlive its use through the context.
int kr_iamf_add_param_definition(KRIAMFContext *c, NXIAMFParamDefinition *param,
                                 const KRIAMFAudioElement *element, void *log_ctx)
{
    auto *grown = static_cast<KRIAMFParamDefinition **>(
        nx_realloc(c->param_definitions,
                   (static_cast<size_t>(c->nb_param_definitions) + 1) * sizeof(void *)));
    if (!grown)
        return NXERROR(ENOMEM);
    // Stored at once because the old array may have moved. The count is raised at the very end, so
    // a failure in between leaves just an unused slot.
    c->param_definitions = grown;

    const KRIAMFCodecConfig *cc = element ? config_of(c, element) : nullptr;
    // The rate can be taken from the element's codec. Definitions of mix presentations are added
    // without an element and must therefore bring their own.
    if (!param->parameter_rate) {
        if (!cc) {
            nx_log(log_ctx, NX_LOG_ERROR, "parameter_rate needed but not set for parameter_id %u\n",
                   param->parameter_id);
            return NXERROR(EINVAL);
        }
        param->parameter_rate = static_cast<unsigned>(cc->sample_rate);
    }
    if (cc && cc->sample_rate > 0) {
        // One audio frame expressed in the parameter's rate: 960 samples at 48000 Hz are 320 units
        // at a rate of 16000. It fills in durations that are zero and leaves the others as they
        // are.
        const auto per_frame = static_cast<unsigned>(
            nx_rescale(cc->nb_samples, param->parameter_rate, cc->sample_rate));
        if (!param->duration)
            param->duration = per_frame;
        if (!param->constant_subblock_duration)
            param->constant_subblock_duration = per_frame;
    }

    auto *def = static_cast<KRIAMFParamDefinition *>(nx_mallocz(sizeof(KRIAMFParamDefinition)));
    if (!def)
        return NXERROR(ENOMEM);
    def->audio_element = element;
    def->param = param;
    // Read after the defaults are filled in. 1 means that the descriptor holds the durations and
    // parameter blocks leave them out; 0 means that each block brings its own.
    def->mode = param->duration != 0;
    c->param_definitions[c->nb_param_definitions++] = def;
    return 0;
}

int kr_iamf_add_audio_element(KRIAMFContext *c, const NXStreamGroup *stg, void *log_ctx)
{
    if (stg->type != NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
        return NXERROR(EINVAL);
    if (!stg->nb_streams) {
        nx_log(log_ctx, NX_LOG_ERROR, "Audio Element id %ld has no streams\n",
               static_cast<long>(stg->id));
        return NXERROR(EINVAL);
    }
    NXIAMFAudioElement *ae = stg->params.iamf_audio_element;
    // Every type other than scene is treated as channel-based, here and in write_audio_element.
    int ret = ae->audio_element_type == NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE
                  ? check_scene_based(ae, stg, log_ctx)
                  : check_channel_based(ae, stg, log_ctx);
    if (ret < 0)
        return ret;
    for (int i = 0; i < c->nb_audio_elements; i++) {
        if (static_cast<int64_t>(c->audio_elements[i]->audio_element_id) == stg->id) {
            nx_log(log_ctx, NX_LOG_ERROR, "Duplicated Audio Element id %ld\n",
                   static_cast<long>(stg->id));
            return NXERROR(EINVAL);
        }
    }

    uint32_t config_id = 0;
    // Done before the element exists, since the element stores the resulting identifier. The
    // configuration stays registered if a later step fails.
    if ((ret = register_codec_config(c, stg, &config_id)) < 0)
        return ret;

    auto *e = static_cast<KRIAMFAudioElement *>(nx_mallocz(sizeof(KRIAMFAudioElement)));
    if (!e)
        return NXERROR(ENOMEM);
    // Borrowed from the stream group, as the descriptors are written from it later; the group must
    // still exist then.
    e->celement = ae;
    e->audio_element_id = static_cast<uint32_t>(stg->id);
    e->codec_config_id = config_id;
    e->substreams = static_cast<KRIAMFSubstream *>(
        nx_calloc(stg->nb_streams, sizeof(*e->substreams)));
    e->nb_substreams = stg->nb_streams;
    e->layers = static_cast<KRIAMFLayer *>(nx_calloc(ae->nb_layers ? ae->nb_layers : 1,
                                                     sizeof(*e->layers)));
    e->nb_layers = static_cast<int32_t>(ae->nb_layers);
    if (!e->substreams || !e->layers) {
        kr_iamf_free_audio_element(&e);
        return NXERROR(ENOMEM);
    }
    for (unsigned i = 0; i < stg->nb_streams; i++)
        e->substreams[i].audio_substream_id = static_cast<uint32_t>(stg->streams[i]->id);

    ret = distribute_substreams(e, ae, stg, log_ctx);
    // Packets find their element by substream identifier, so two streams of the group may not
    // share one. The break leaves the inner loop, and the negative ret ends the outer one.
    for (unsigned i = 0; ret >= 0 && i < stg->nb_streams; i++) {
        for (unsigned j = i + 1; j < stg->nb_streams; j++) {
            if (e->substreams[i].audio_substream_id == e->substreams[j].audio_substream_id) {
                nx_log(log_ctx, NX_LOG_ERROR,
                       "Duplicate id %u in streams %u and %u from stream group %u\n",
                       e->substreams[i].audio_substream_id, i, j, stg->index);
                ret = NXERROR(EINVAL);
                break;
            }
        }
    }
    if (ret >= 0 && ae->demixing_info)
        ret = register_element_param(c, ae->demixing_info, e, stg, "demixing_info", log_ctx);
    if (ret >= 0 && ae->recon_gain_info)
        ret = register_element_param(c, ae->recon_gain_info, e, stg, "recon_gain_info", log_ctx);
    // Appended last, so an element in the list has passed all checks. Until then this function
    // owns it.
    if (ret >= 0)
        ret = append(&c->audio_elements, &c->nb_audio_elements, e);
    if (ret < 0) {
        // Definitions registered for the element must not point at it.
        for (int i = 0; i < c->nb_param_definitions; i++) {
            // The definition itself stays registered without an owner.
            // kr_iamf_write_parameter_blocks refuses recon gain for such a definition, because the
            // layers are then unknown.
            if (c->param_definitions[i]->audio_element == e)
                c->param_definitions[i]->audio_element = nullptr;
        }
        kr_iamf_free_audio_element(&e);
    }
    return ret;
}

// Registers the presentation together with the mix-gain definitions it uses. The elements it names
// are not looked up until write_mix_presentation.
int kr_iamf_add_mix_presentation(KRIAMFContext *c, const NXStreamGroup *stg, void *log_ctx)
{
    if (stg->type != NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION)
        return NXERROR(EINVAL);
    if (!stg->nb_streams) {
        nx_log(log_ctx, NX_LOG_ERROR, "Mix Presentation id %ld has no streams\n",
               static_cast<long>(stg->id));
        return NXERROR(EINVAL);
    }
    for (int i = 0; i < c->nb_mix_presentations; i++) {
        if (static_cast<int64_t>(c->mix_presentations[i]->mix_presentation_id) == stg->id) {
            nx_log(log_ctx, NX_LOG_ERROR, "Duplicate Mix Presentation id %ld\n",
                   static_cast<long>(stg->id));
            return NXERROR(EINVAL);
        }
    }
    auto *m = static_cast<KRIAMFMixPresentation *>(nx_mallocz(sizeof(KRIAMFMixPresentation)));
    if (!m)
        return NXERROR(ENOMEM);
    const NXIAMFMixPresentation *mp = stg->params.iamf_mix_presentation;
    m->cmix = mp;
    m->mix_presentation_id = static_cast<uint32_t>(stg->id);

    int ret = 0;
    for (unsigned i = 0; ret >= 0 && i < mp->nb_submixes; i++) {
        const NXIAMFSubmix *sub = mp->submixes[i];
        // write_mix_presentation follows this pointer, and that of each element, without a test,
        // so both must be set before the presentation is accepted.
        if (!sub->output_mix_config) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "output_mix_config is not present in submix %u from Mix Presentation ID "
                   "%ld\n",
                   i, static_cast<long>(stg->id));
            ret = NXERROR(EINVAL);
            break;
        }
        // No element is passed, so the definition must carry its own parameter_rate. One that is
        // already known under the same identifier is reused.
        if (!find_param(c, sub->output_mix_config->parameter_id))
            ret = kr_iamf_add_param_definition(c, sub->output_mix_config, nullptr, log_ctx);
        for (unsigned j = 0; ret >= 0 && j < sub->nb_elements; j++) {
            NXIAMFParamDefinition *cfg = sub->elements[j]->element_mix_config;
            if (!cfg) {
                nx_log(log_ctx, NX_LOG_ERROR,
                       "element_mix_config is not present for element %u in submix %u from Mix "
                       "Presentation ID %ld\n",
                       j, i, static_cast<long>(stg->id));
                ret = NXERROR(EINVAL);
            } else if (!find_param(c, cfg->parameter_id)) {
                ret = kr_iamf_add_param_definition(c, cfg, nullptr, log_ctx);
            }
        }
    }
    // The record joins the list after every submix has passed. Definitions added on the way remain
    // registered even if a later submix fails.
    if (ret >= 0)
        ret = append(&c->mix_presentations, &c->nb_mix_presentations, m);
    if (ret < 0)
        kr_iamf_free_mix_presentation(&m);
    return ret;
}

int kr_iamf_write_param_definition(const NXIAMFParamDefinition *p, NXIOContext *pb)
{
    krio_write_leb128(pb, p->parameter_id);
    krio_write_leb128(pb, p->parameter_rate);
    // The top bit says that no durations follow and that each parameter block states its own. It
    // matches a mode of 0 in the registered record.
    nxio_w8(pb, p->duration ? 0x00 : 0x80);
    if (p->duration) {
        krio_write_leb128(pb, p->duration);
        krio_write_leb128(pb, p->constant_subblock_duration);
        // A constant duration of zero means that subblocks differ in length, so their count and
        // individual durations are listed, for example 960, 0, 2, 480, 480.
        if (!p->constant_subblock_duration) {
            krio_write_leb128(pb, p->nb_subblocks);
            if (nx_iamf_param_definition_subblock_size(p->type)) {
                for (unsigned i = 0; i < p->nb_subblocks; i++) {
                    // Every subblock record starts with its duration.
                    const auto *sub = static_cast<const NXIAMFDemixingInfo *>(
                        nx_iamf_param_definition_get_subblock(p, i));
                    krio_write_leb128(pb, sub->subblock_duration);
                }
            }
        }
    }
    return 0;
}

int kr_iamf_write_descriptors(const KRIAMFContext *c, NXIOContext *pb, void *log_ctx)
{
    // 0 for a single audio element and 1 for more; the same value fills both profile bytes.
    const int profile = c->nb_audio_elements > 1;
    nxio_w8(pb, KR_IAMF_OBU_SEQUENCE_HEADER << 3);
    // The payload size: four bytes of tag and two of profile.
    krio_write_leb128(pb, 6);
    nxio_wl32(pb, KR_MOV_TAG('i', 'a', 'm', 'f'));
    nxio_w8(pb, profile);
    nxio_w8(pb, profile);
    int ret;
    // Elements refer to codec configurations and presentations to elements, so what is referred to
    // is written first. If a later descriptor fails, those before it are already in pb, and the
    // caller has to discard them.
    for (int i = 0; i < c->nb_codec_configs; i++) {
        if ((ret = write_codec_config(c->codec_configs[i], pb)) < 0)
            return ret;
    }
    for (int i = 0; i < c->nb_audio_elements; i++) {
        if ((ret = write_audio_element(c, c->audio_elements[i], pb, log_ctx)) < 0)
            return ret;
    }
    for (int i = 0; i < c->nb_mix_presentations; i++) {
        if ((ret = write_mix_presentation(c, c->mix_presentations[i], pb, log_ctx)) < 0)
            return ret;
    }
    return 0;
}

int kr_iamf_write_parameter_blocks(KRIAMFParamDefinition *const *defs, int nb_defs,
                                   NXIOContext *out, const NXIAMFParamDefinition *p,
                                   void *log_ctx)
{
    const KRIAMFParamDefinition *reg = nullptr;
    for (int i = 0; i < nb_defs && !reg; i++) {
        if (defs[i]->param->parameter_id == p->parameter_id)
            reg = defs[i];
    }
    const unsigned type = static_cast<unsigned>(p->type);
    // Tested before the lookup result, so side data of an unknown type is skipped and not treated
    // as an error. The unsigned cast also turns a negative type into a large one.
    if (type > NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN) {
        nx_log(log_ctx, NX_LOG_DEBUG, "Ignoring side data with unknown type %u\n", type);
        return 0;
    }
    if (!reg) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Non-existent Parameter Definition with ID %u referenced by a packet\n",
               p->parameter_id);
        return NXERROR(EINVAL);
    }
    // The type decides how the subblocks are laid out, so a block that disagrees with its
    // descriptor could not be read.
    if (reg->param->type != p->type) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Inconsistent values for Parameter Definition with ID %u in a packet\n",
               p->parameter_id);
        return NXERROR(EINVAL);
    }
    const NXIAMFAudioElement *owner = nullptr;
    if (type == NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN) {
        // Recon gain is coded per layer, and the layers are known only through the element that
        // owns the definition.
        owner = reg->audio_element ? reg->audio_element->celement : nullptr;
        // recon_gain has a row for six layers only.
        if (!owner || owner->nb_layers > kReconGainRows) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Invalid Parameter Definition with ID %u referenced by a packet\n",
                   p->parameter_id);
            return NXERROR(EINVAL);
        }
    }

    DynBuf dyn;
    int ret = dyn.open();
    if (ret < 0)
        return ret;
    // The first byte to reach out, placed after the checks so that a rejected block leaves nothing
    // behind.
    nxio_w8(out, KR_IAMF_OBU_PARAMETER_BLOCK << 3);
    NXIOContext *pb = dyn.pb;
    krio_write_leb128(pb, p->parameter_id);
    // Durations go into the block just when the descriptor left them out; repeating them otherwise
    // would shift the fields that a reader expects.
    const bool own_durations = !reg->mode;
    if (own_durations) {
        krio_write_leb128(pb, p->duration);
        krio_write_leb128(pb, p->constant_subblock_duration);
        if (!p->constant_subblock_duration)
            krio_write_leb128(pb, p->nb_subblocks);
    }
    for (unsigned i = 0; i < p->nb_subblocks; i++) {
        const void *sub = nx_iamf_param_definition_get_subblock(p, i);
        if (own_durations && !p->constant_subblock_duration)
            krio_write_leb128(pb, static_cast<const NXIAMFDemixingInfo *>(sub)->subblock_duration);
        switch (type) {
        case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN: {
            const auto *g = static_cast<const NXIAMFMixGain *>(sub);
            krio_write_leb128(pb, g->animation_type);
            nxio_wb16(pb, static_cast<uint16_t>(q7_8(g->start_point_value)));
            // A step has a start value alone, other animations add the end value, and a Bezier
            // curve also has a control point with its relative time.
            if (g->animation_type != NX_IAMF_ANIMATION_TYPE_STEP)
                nxio_wb16(pb, static_cast<uint16_t>(q7_8(g->end_point_value)));
            if (g->animation_type == NX_IAMF_ANIMATION_TYPE_BEZIER) {
                nxio_wb16(pb, static_cast<uint16_t>(q7_8(g->control_point_value)));
                nxio_w8(pb, byte_fraction(g->control_point_relative_time));
            }
            break;
        }
        case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
            nxio_w8(pb, static_cast<int>(
                            (static_cast<const NXIAMFDemixingInfo *>(sub)->dmixp_mode & 7) << 5));
            break;
        // Recon gain is the one type left, as higher ones were turned away above, so owner has
        // been checked and is set.
        default: {
            const auto *r = static_cast<const NXIAMFReconGain *>(sub);
            for (unsigned k = 0; k < owner->nb_layers; k++) {
                // write_channel_layers puts the same flag into the descriptor, which is how a
                // reader knows which layers have gains here. A skipped layer leaves no byte.
                if (!(owner->layers[k]->flags & NX_IAMF_LAYER_FLAG_RECON_GAIN))
                    continue;
                krio_write_leb128(pb, recon_gain_flags(r->recon_gain[k]));
                for (int col = 0; col < 12; col++) {
                    // Zero gains are left out, and their clear flag bit tells so. Gains of 9 and 5
                    // in columns 0 and 2 are written as flags 0x05 and then 9 and 5.
                    if (r->recon_gain[k][col])
                        nxio_w8(pb, r->recon_gain[k][col]);
                }
            }
            break;
        }
        }
    }
    dyn.copy_sized(out);
    return 0;
}

int kr_iamf_write_packet_params(const KRIAMFContext *c, NXIOContext *pb, const NXPacket *pkt,
                                void *log_ctx)
{
    static const NXPacketSideDataType types[] = {NX_PKT_DATA_IAMF_MIX_GAIN_PARAM,
                                                 NX_PKT_DATA_IAMF_DEMIXING_INFO_PARAM,
                                                 NX_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM};
    // Writes at most one block per type, in the order of the table, each straight into pb. If a
    // later type fails, the earlier blocks stay there.
    for (NXPacketSideDataType t : types) {
        size_t size = 0;
        const uint8_t *data = nx_packet_side_data_get(pkt, t, &size);
        if (!data)
            continue;
        // The definition and its subblocks must lie inside the side data.
        const auto *p = reinterpret_cast<const NXIAMFParamDefinition *>(data);
        const size_t need = nx_iamf_param_definition_subblock_size(p->type);
        // The order of the tests matters: the offset is compared before it is subtracted, which
        // could wrap otherwise, and subblock_size is known to be at least need before it divides.
        // Dividing also avoids a product of count and size that could overflow.
        if (size < sizeof(*p) ||
            (need && (p->subblock_size < need || p->subblocks_offset > size ||
                      p->nb_subblocks > (size - p->subblocks_offset) / p->subblock_size)))
            return NXERROR_INVALIDDATA;
        const int ret = kr_iamf_write_parameter_blocks(c->param_definitions,
                                                       c->nb_param_definitions, pb, p, log_ctx);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int kr_iamf_write_packet(const KRIAMFContext *c, NXIOContext *out, unsigned substream_id,
                         const NXPacket *pkt)
{
    const KRIAMFAudioElement *element = nullptr;
    for (int i = 0; i < c->nb_audio_elements && !element; i++) {
        const KRIAMFAudioElement *e = c->audio_elements[i];
        for (uint32_t j = 0; j < e->nb_substreams; j++) {
            if (e->substreams[j].audio_substream_id == substream_id) {
                element = e;
                break;
            }
        }
    }
    if (!element)
        return NXERROR(EINVAL);
    // Not const, because an empty packet replaces the extradata in this record.
    KRIAMFCodecConfig *cc = nullptr;
    for (int i = c->nb_codec_configs - 1; i >= 0 && !cc; i--) {
        if (c->codec_configs[i]->codec_config_id == element->codec_config_id)
            cc = c->codec_configs[i];
    }
    if (!cc)
        return NXERROR(EINVAL);

    // An empty packet carries no audio but new extradata for the configuration. Nothing is written
    // to out, and descriptors written after this point contain the new data.
    if (!pkt->size) {
        size_t size = 0;
        const uint8_t *data = nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &size);
        if (!data || size >= static_cast<size_t>(kMaxExtradata))
            return NXERROR_INVALIDDATA;
        nx_freep(&cc->extradata);
        cc->extradata = static_cast<uint8_t *>(nx_mallocz(size + 64));
        if (!cc->extradata) {
            // The old data is already gone, so the size must be cleared with it, or it would
            // describe a buffer that does not exist.
            cc->extradata_size = 0;
            return NXERROR(ENOMEM);
        }
        memcpy(cc->extradata, data, size);
        cc->extradata_size = static_cast<int32_t>(size);
        return kr_iamf_update_extradata(cc);
    }

    int64_t start = 0, end = 0;
    size_t skip_size = 0;
    const uint8_t *skip = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &skip_size);
    if (skip && skip_size >= 10) {
        // Two little-endian counts, the samples to drop at the start and then those at the end.
        start = NX_RL32(skip);
        end = NX_RL32(skip + 4);
    }
    if (cc->codec_id == NX_CODEC_ID_OPUS) {
        // Opus trims in 48 kHz samples counted from the packet's time base.
        const int den = pkt->time_base.den;
        // For Opus the start comes from a negative dts, not from the side data: -312 at a
        // denominator of 48000 trims 312 samples, and -7 at 1000 trims 336. The end count is
        // converted the same way, 20 at 1000 giving 960.
        start = pkt->dts < 0 && den > 0 ? nx_rescale(-pkt->dts, 48000, den) : 0;
        end = den > 0 ? nx_rescale(end, 48000, den) : 0;
    }
    const bool trimming = start || end;
    // Identifiers 0 to 17 are expressed by the OBU type itself, so substream 5 uses the base type
    // plus 5. From 18 on the general type is used and the identifier is written out.
    const int type = substream_id < kImplicitSubstreams
                         ? KR_IAMF_OBU_AUDIO_FRAME_ID0 + static_cast<int>(substream_id)
                         : KR_IAMF_OBU_AUDIO_FRAME;

    DynBuf dyn;
    const int ret = dyn.open();
    if (ret < 0)
        return ret;
    if (trimming) {
        // The end count goes before the start count. Both are written as soon as one of them is
        // set.
        krio_write_leb128(dyn.pb, static_cast<unsigned>(end));
        krio_write_leb128(dyn.pb, static_cast<unsigned>(start));
    }
    if (type == KR_IAMF_OBU_AUDIO_FRAME)
        krio_write_leb128(dyn.pb, substream_id);
    uint8_t *prefix = nullptr;
    // The OBU size covers these fields as well as the audio, so they are built first. Substream 18
    // with a start trim of 312 needs 1 + 2 + 1 = 4 bytes, and a packet of 200 bytes then gets a
    // size of 204.
    const int prefix_size = nxio_get_dyn_buf(dyn.pb, &prefix);
    // Bit 1 of the header tells a reader that the two trim counts follow the size.
    nxio_w8(out, type << 3 | (trimming ? 0x02 : 0));
    krio_write_leb128(out, static_cast<unsigned>(prefix_size + pkt->size));
    nxio_write(out, prefix, prefix_size);
    nxio_write(out, pkt->data, pkt->size);
    return 0;
}

int kr_mov_iamf_write_packet(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    const NXStream *st = s->streams[pkt->stream_index];
    // Trimming is counted in the packet's time base; the stream's stands in
    // for a packet that does not carry one.
    if (pkt->time_base.den <= 0)
        pkt->time_base = st->time_base;
    // Parameter blocks are taken from the packets of the track's first IAMF stream, so they appear
    // once and not again for each substream. They go into iamf_buf ahead of the audio frame they
    // belong to.
    if (pkt->stream_index == trk->first_iamf_idx) {
        const int ret = kr_iamf_write_packet_params(trk->iamf, trk->iamf_buf, pkt, s);
        if (ret < 0)
            return ret;
    }
    // The stream's id is the substream identifier that kr_iamf_add_audio_element stored, so it
    // must not change after registration.
    return kr_iamf_write_packet(trk->iamf, trk->iamf_buf, static_cast<unsigned>(st->id), pkt);
}
