// IAMF tracks of the MP4 demuxer: the "iacb" box turns the descriptors into
// stream groups with one stream per substream, and packet reading splits
// each temporal unit into one packet per audio frame, carrying the
// parameters that apply to it as side data.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/iamf.h"
#include "libnxformat/internal.h"
#include "libnxformat/mov.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxformat/nxio.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Makes one stream group for an audio element and gives it one stream per substream. The streams
// share the track record sc, and start time, duration and frame count are passed in because the
// substreams all come from the same samples. The group metadata is copied from the caller's
// dictionary, which stays the caller's to free.
int add_audio_element_group(KRMovContext *c, NXStream *st, KRMovTrack *sc,
                            KRIAMFAudioElement *ae, bool first, int *disposition,
                            const NXDictionary *metadata, int64_t start_time, int64_t duration,
                            int64_t nb_frames)
{
    NXFormatContext *fc = c->fc;
    NXStreamGroup *stg = nx_stream_group_create(fc, NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT,
                                                nullptr);
    if (!stg)
        return NXERROR(ENOMEM);
    // The group takes the element over; the record keeps reading it.
    nx_iamf_audio_element_free(&stg->params.iamf_audio_element);
    stg->params.iamf_audio_element = ae->element;
    // Clearing the owning pointer leaves the group as the one owner. Later reads of the element go
    // through celement, as in the scene test below and in read_subblock.
    ae->element = nullptr;
    stg->id = ae->audio_element_id;

    // True when the first layer is carried by a single substream. Only then may the track's own
    // stream keep its default flag, because it holds that layer alone.
    const bool single_base = ae->nb_layers > 0 && ae->layers[0].substream_count == 1;
    const bool scene = ae->celement->audio_element_type == NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE;
    int ret;
    for (unsigned j = 0; j < ae->nb_substreams; j++) {
        const KRIAMFSubStream *ss = &ae->substreams[j];
        NXStream *sst;
        // The track already has one stream, so the first substream of the first element reuses it.
        // An element with three substreams therefore adds two new streams when it comes first and
        // three when it comes later.
        if (first && j == 0) {
            sst = st;
            // This clears the flag in the caller's variable, not just in a local copy, so the
            // streams of the elements handled afterwards start without it as well.
            if (!single_base)
                *disposition &= ~NX_DISPOSITION_DEFAULT;
            sst->disposition = *disposition;
        } else {
            sst = nx_format_new_stream(fc, nullptr);
            if (!sst)
                return NXERROR(ENOMEM);
            sst->priv_data = sc;
            // Each added stream points at the same track record, so the count has to rise with it,
            // or the record could be released while other streams still use it.
            sc->refcount++;
            sst->disposition = *disposition | NX_DISPOSITION_DEPENDENT;
            if (single_base)
                sst->disposition &= ~NX_DISPOSITION_DEFAULT;
        }
        // In a scene element even the first stream is marked dependent, whatever the layer test
        // above decided.
        if (scene)
            sst->disposition |= NX_DISPOSITION_DEPENDENT;
        sst->start_time = start_time;
        sst->duration = duration;
        sst->nb_frames = nb_frames;
        if ((ret = nx_codec_params_copy(sst->codecpar, ss->codecpar)) < 0)
            return ret;
        // The substream id becomes the stream id, which audio_frame searches for.
        // kr_mov_iamf_shift_stream_ids may move it later and records the offset it used.
        sst->id = static_cast<int>(ss->audio_substream_id);
        kr_set_pts_info(sst, 64, 1, static_cast<unsigned>(sc->time_scale));
        if ((ret = nx_stream_group_add_stream(stg, sst)) < 0)
            return ret;
    }
    return nx_dict_copy(&stg->metadata, metadata, 0);
}

const NXStreamGroup *find_audio_element_group(const NXFormatContext *fc, unsigned id)
{
    for (unsigned i = 0; i < fc->nb_stream_groups; i++) {
        const NXStreamGroup *stg = fc->stream_groups[i];
        if (stg->type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT && stg->id == id)
            return stg;
    }
    return nullptr;
}

// Makes the group for one mix presentation and fills it with the streams of the audio elements its
// submixes name. It looks those elements up among the existing groups, so the audio element groups
// must have been created first.
int add_mix_presentation_group(KRMovContext *c, KRIAMFMixPresentation *mp,
                               const NXDictionary *metadata)
{
    NXFormatContext *fc = c->fc;
    NXStreamGroup *stg =
        nx_stream_group_create(fc, NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    if (!stg)
        return NXERROR(ENOMEM);
    // Same handover as for audio elements: release what the group came with, move the mix in,
    // clear the owning pointer, and read on through cmix.
    nx_iamf_mix_presentation_free(&stg->params.iamf_mix_presentation);
    stg->params.iamf_mix_presentation = mp->mix;
    mp->mix = nullptr;
    stg->id = mp->mix_presentation_id;

    const NXIAMFMixPresentation *mix = mp->cmix;
    for (unsigned i = 0; i < mix->nb_submixes; i++) {
        const NXIAMFSubmix *submix = mix->submixes[i];
        for (unsigned j = 0; j < submix->nb_elements; j++) {
            const NXStreamGroup *element =
                find_audio_element_group(fc, submix->elements[j]->audio_element_id);
            // An element id without a group is passed over, so a mix can end up with fewer streams
            // than it names and still succeed.
            if (!element)
                continue;
            for (unsigned k = 0; k < element->nb_streams; k++) {
                const int ret = nx_stream_group_add_stream(stg, element->streams[k]);
                // Two submixes may name the same element, whose streams are then already in the
                // group. That is no error, while other failures end the call.
                if (ret < 0 && ret != NXERROR(EEXIST))
                    return ret;
            }
        }
    }
    return nx_dict_copy(&stg->metadata, metadata, 0);
}

// Drops the parameters held for the current temporal unit. Pointers and sizes are reset together,
// since add_pending decides by the pointer and then copies as many bytes as the size says.
void free_pending(KRIAMFDemuxContext *c)
{
    nx_freep(&c->pending_mix_gain);
    c->pending_mix_gain_size = 0;
    nx_freep(&c->pending_demixing);
    c->pending_demixing_size = 0;
    nx_freep(&c->pending_recon_gain);
    c->pending_recon_gain_size = 0;
}

NXRational q78(NXIOContext *pb)
{
    // Signed fixed point with eight fraction bits. The cast to int16_t restores the sign: 0xFF80
    // becomes -128/256, or -0.5, where the unsigned value would give 255.5.
    return NXRational{static_cast<int16_t>(nxio_rb16(pb)), 1 << 8};
}

// Reads the values of one subblock; 1 when the block is to be dropped.
int read_subblock(NXIOContext *pb, const KRIAMFParamDefinition *entry, void *sub,
                  NXIAMFParamDefinitionType type)
{
    switch (type) {
    case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN: {
        auto *mg = static_cast<NXIAMFMixGain *>(sub);
        const unsigned animation = krio_read_leb128(pb);
        // The fields that follow depend on the animation type, so with an unknown type there is no
        // telling where this subblock ends.
        if (animation > NX_IAMF_ANIMATION_TYPE_BEZIER)
            return 1;
        mg->animation_type = static_cast<NXIAMFAnimationType>(animation);
        mg->start_point_value = q78(pb);
        // The comparisons rely on the order of the enum: types below linear carry a start point
        // only, linear adds an end point, and Bezier adds a control point and its time. After the
        // type, a Bezier subblock thus takes 2 + 2 + 2 + 1 = 7 bytes.
        if (animation >= NX_IAMF_ANIMATION_TYPE_LINEAR)
            mg->end_point_value = q78(pb);
        if (animation == NX_IAMF_ANIMATION_TYPE_BEZIER) {
            mg->control_point_value = q78(pb);
            mg->control_point_relative_time = NXRational{nxio_r8(pb), 1 << 8};
        }
        return 0;
    }
    case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
        // The mode sits in the top three bits of the byte: 0x40 >> 5 gives mode 2. The low five
        // bits are dropped.
        static_cast<NXIAMFDemixingInfo *>(sub)->dmixp_mode = static_cast<unsigned>(nxio_r8(pb)) >> 5;
        return 0;
    case NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN: {
        auto *rg = static_cast<NXIAMFReconGain *>(sub);
        const NXIAMFAudioElement *element =
            entry->audio_element ? entry->audio_element->celement : nullptr;
        // Without a known audio element no layer is read. The cap of 6 matches the one in
        // subblock_min_bytes, and the two must stay in step.
        const unsigned nb_layers = element ? std::min(element->nb_layers, 6u) : 0;
        for (unsigned k = 0; k < nb_layers; k++) {
            // Layers without the flag have no bytes in the payload, so reading a flags field for
            // them would shift everything after it.
            if (!(element->layers[k]->flags & NX_IAMF_LAYER_FLAG_RECON_GAIN))
                continue;
            const unsigned flags = krio_read_leb128(pb);
            for (int e = 0; e < 12; e++) {
                // Gains 0 to 6 use the flag bits of the same number. Gains 7 to 11 use bits 8 to
                // 12 and count only when bit 7 is set. With flags 0x181, gains 0 and 7 are read,
                // one byte each; gains not selected keep the value they had.
                const bool selected = e < 7 ? (flags >> e) & 1
                                            : (flags & 0x80) && ((flags >> (e + 1)) & 1);
                if (selected)
                    rg->recon_gain[k][e] = static_cast<uint8_t>(nxio_r8(pb));
            }
        }
        return 0;
    }
    }
    return 0;
}

// Least bytes each subblock of a block takes in its payload.
unsigned subblock_min_bytes(const KRIAMFParamDefinition *entry, bool explicit_durations)
{
    // An explicit duration is a LEB128 number and so takes at least one byte.
    unsigned n = explicit_durations ? 1 : 0;
    switch (entry->param->type) {
    case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN:
        return n + 3; // animation type and start point
    case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
        return n + 1;
    case NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN: {
        const NXIAMFAudioElement *element =
            entry->audio_element ? entry->audio_element->celement : nullptr;
        // Each layer that has recon gain brings at least its flags field, which can be a single
        // byte with no gains after it.
        for (unsigned k = 0; element && k < element->nb_layers && k < 6; k++)
            n += (element->layers[k]->flags & NX_IAMF_LAYER_FLAG_RECON_GAIN) ? 1 : 0;
        return n;
    }
    }
    return n;
}

// Parses one parameter block and keeps the result in the pending slot of its type, from where
// add_pending copies it to the audio frames that follow. The payload is first read whole into a
// buffer, so src already stands at the next OBU however the parsing ends. That is why an ignored
// block can simply return 0.
int parameter_block(NXFormatContext *s, KRIAMFDemuxContext *c, NXIOContext *src, int size)
{
    uint8_t *buf = static_cast<uint8_t *>(nx_mallocz(static_cast<size_t>(size) + 64));
    if (!buf)
        return NXERROR(ENOMEM);
    // Frees the buffer on each of the many return paths below.
    struct Free {
        uint8_t *p;
        ~Free() { nx_free(p); }
    } free_buf{buf};
    const int got = nxio_read(src, buf, size);
    if (got < 0)
        return got;
    if (got != size)
        return NXERROR_INVALIDDATA;
    NXIOContext pb;
    krio_init_read_context(&pb, buf, size);

    const unsigned parameter_id = krio_read_leb128(&pb);
    const KRIAMFParamDefinition *entry = kr_iamf_get_param_definition(&c->iamf, parameter_id);
    if (!entry) {
        nx_log(s, NX_LOG_VERBOSE,
               "Non existent parameter_id %d referenced in a parameter block. Ignoring\n",
               parameter_id);
        return 0;
    }
    const NXIAMFParamDefinition *def = entry->param;
    unsigned duration, constant, nb_subblocks;
    // With a nonzero mode the durations come from the definition and the block does not repeat
    // them. Otherwise the block starts with its own layout, which has to be read before the
    // subblocks.
    if (entry->mode) {
        duration = def->duration;
        constant = def->constant_subblock_duration;
        nb_subblocks = def->nb_subblocks;
    } else {
        const int ret = kr_iamf_read_block_layout(s, &c->iamf, &pb, entry->audio_element,
                                                  parameter_id, def->parameter_rate, &duration,
                                                  &constant, &nb_subblocks);
        if (ret < 0)
            return ret;
    }
    // Each subblock has to cover at least one unit of the duration, so 4 subblocks over a duration
    // of 3 are refused.
    if (nb_subblocks > duration) {
        nx_log(s, NX_LOG_ERROR, "Invalid duration or subblock count in parameter_id %u\n",
               parameter_id);
        return NXERROR_INVALIDDATA;
    }
    // Durations are written per subblock only when the block has its own layout and that layout
    // gives no constant duration.
    const bool explicit_durations = !entry->mode && !constant;
    // The count can come from the payload itself, so it is checked against the bytes that remain
    // before it sizes an allocation. Ten mix gain subblocks with explicit durations need at least
    // 10 * 4 = 40 bytes. The product is formed in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(nb_subblocks) * subblock_min_bytes(entry, explicit_durations) >
        kr_iamf_memory_left(&pb))
        return NXERROR_INVALIDDATA;

    size_t par_size;
    NXIAMFParamDefinition *par = nx_iamf_param_definition_alloc(def->type, nb_subblocks, &par_size);
    if (!par)
        return NXERROR(ENOMEM);
    // Owns the new block until it is stored in a slot; clearing p at the end hands it over.
    struct FreePar {
        NXIAMFParamDefinition *p;
        ~FreePar() { nx_free(p); }
    } free_par{par};
    par->parameter_id = def->parameter_id;
    par->parameter_rate = def->parameter_rate;
    par->duration = duration;
    par->constant_subblock_duration = constant;

    // Running sum of the explicit durations, compared with the full duration once all subblocks
    // are read.
    unsigned covered = 0;
    for (unsigned i = 0; i < nb_subblocks; i++) {
        unsigned d;
        if (explicit_durations) {
            const int ret =
                kr_iamf_read_subblock_duration(s, &pb, parameter_id, duration, &covered, &d);
            if (ret < 0)
                return ret;
        } else if (entry->mode && !constant && i < def->nb_subblocks) {
            // The definition lists the durations itself.
            d = static_cast<const NXIAMFMixGain *>(nx_iamf_param_definition_get_subblock(def, i))
                    ->subblock_duration;
        } else {
            // The last subblock takes what is left, as the duration need not be a multiple of the
            // constant. With duration 960, constant 256 and 4 subblocks, the first three get 256
            // and the last gets 960 - 768 = 192.
            d = i + 1 < nb_subblocks ? constant : duration - (nb_subblocks - 1) * constant;
        }
        kr_iamf_set_subblock_duration(par, i, d);
        // On this return free_par releases the half-filled block, and the slot keeps whatever it
        // held before.
        if (read_subblock(&pb, entry, nx_iamf_param_definition_get_subblock(par, i), def->type))
            return 0; // an animation type this reader does not know: the block is dropped
    }

    // Bytes left over are only logged. The explode setting raises the log level but does not make
    // the block fail.
    const int64_t left = size - nxio_tell(&pb);
    if (left > 0)
        nx_log(s, (s->error_recognition & NX_EF_EXPLODE) ? NX_LOG_ERROR : NX_LOG_WARNING,
               "Underread in parameter_block_obu. %d bytes left at the end\n",
               static_cast<int>(left));
    if (explicit_durations && covered != duration) {
        nx_log(s, NX_LOG_ERROR, "Invalid duration in parameter block\n");
        return NXERROR_INVALIDDATA;
    }

    NXIAMFParamDefinition **slot;
    size_t *slot_size;
    switch (def->type) {
    case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN:
        slot = &c->pending_mix_gain;
        slot_size = &c->pending_mix_gain_size;
        break;
    case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
        slot = &c->pending_demixing;
        slot_size = &c->pending_demixing_size;
        break;
    default:
        slot = &c->pending_recon_gain;
        slot_size = &c->pending_recon_gain_size;
        break;
    }
    // There is one slot per type, so a newer block replaces an older one of the same type.
    nx_free(*slot);
    *slot = par;
    *slot_size = par_size;
    free_par.p = nullptr;
    return 0;
}

// Copies a pending block into the packet as side data. It is a copy because the same block also
// applies to the other audio frames of the temporal unit, which each get their own. A type with
// nothing pending adds nothing.
int add_pending(NXPacket *pkt, NXPacketSideDataType type, const NXIAMFParamDefinition *par,
                size_t size)
{
    if (!par)
        return 0;
    uint8_t *sd = nx_packet_side_data_new(pkt, type, size);
    if (!sd)
        return NXERROR(ENOMEM);
    memcpy(sd, par, size);
    return 0;
}

// Turns one audio frame OBU into a packet: finds the substream id, maps it to a stream, reads the
// payload and attaches trimming and pending parameters. On failure the packet may be partly
// filled, and kr_mov_read_iamf_sample clears it.
int audio_frame(NXFormatContext *s, KRIAMFDemuxContext *c, NXIOContext *pb, int type,
                unsigned payload, int stream_id_offset, unsigned skip_samples,
                unsigned discard_padding, NXPacket *pkt)
{
    unsigned id;
    if (type == KR_IAMF_OBU_AUDIO_FRAME) {
        const int64_t start = nxio_tell(pb);
        id = krio_read_leb128(pb);
        const int64_t len = nxio_tell(pb) - start;
        if (len < 0 || len > payload)
            return NXERROR_INVALIDDATA;
        // The explicit id is part of the OBU payload but not of the audio data. With a payload of
        // 100 bytes and a one-byte id, 99 bytes go into the packet.
        payload -= static_cast<unsigned>(len);
    } else {
        // The low substream ids are coded in the OBU type itself and take no payload bytes: the
        // type three above ID0 means substream 3.
        id = static_cast<unsigned>(type - KR_IAMF_OBU_AUDIO_FRAME_ID0);
    }

    // The offset is the one set by kr_mov_iamf_shift_stream_ids. The sum is formed in 64 bits, so
    // a large id from the file cannot wrap round to the id of an existing stream.
    const int64_t wanted = static_cast<int64_t>(stream_id_offset) + id;
    NXStream *st = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        if (s->streams[i]->id == wanted) {
            st = s->streams[i];
            break;
        }
    }
    if (!st) {
        nx_log(s, NX_LOG_ERROR, "Invalid stream id %d\n", static_cast<int>(wanted));
        return NXERROR_INVALIDDATA;
    }

    int ret = nx_get_packet(pb, pkt, static_cast<int>(payload));
    if (ret < 0)
        return ret;
    // A short read means a truncated frame, which is refused and not passed on.
    if (ret != static_cast<int>(payload))
        return NXERROR_INVALIDDATA;

    if (skip_samples || discard_padding) {
        // Ten bytes: samples to skip at the start, samples to discard at the end, both 32-bit
        // little-endian, then two bytes set to zero.
        uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_SKIP_SAMPLES, 10);
        if (!sd)
            return NXERROR(ENOMEM);
        NX_WL32(sd, skip_samples);
        NX_WL32(sd + 4, discard_padding);
        sd[8] = sd[9] = 0;
    }
    if ((ret = add_pending(pkt, NX_PKT_DATA_IAMF_MIX_GAIN_PARAM, c->pending_mix_gain,
                           c->pending_mix_gain_size)) < 0 ||
        (ret = add_pending(pkt, NX_PKT_DATA_IAMF_DEMIXING_INFO_PARAM, c->pending_demixing,
                           c->pending_demixing_size)) < 0 ||
        (ret = add_pending(pkt, NX_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM, c->pending_recon_gain,
                           c->pending_recon_gain_size)) < 0)
        return ret;

    // The payload had to be read anyway to reach the next OBU. The flag lets the caller drop the
    // packet without queueing it.
    if (st->discard == NX_DISCARD_ALL)
        pkt->flags |= NX_PKT_FLAG_DISCARD;
    // This also tells the caller that a frame was found, as it sets the index to -1 before each
    // read.
    pkt->stream_index = st->index;
    return 0;
}

} // namespace

// Reads the version and size of the box, stores the descriptors as the stream's extradata, parses
// them from there and builds the stream groups.
int kr_mov_read_iacb(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (atom.size <= 4)
        return NXERROR_INVALIDDATA;
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;

    const int64_t start = nxio_tell(pb);
    const int version = nxio_r8(pb);
    if (version != 1) {
        nx_log(c->fc, NX_LOG_ERROR, "%s configurationVersion %d",
               version < 1 ? "invalid" : "unsupported", version);
        return NXERROR_INVALIDDATA;
    }
    const int32_t size = static_cast<int32_t>(krio_read_leb128(pb));
    // The cast above turns sizes beyond INT32_MAX negative, so the first test catches them. The
    // second subtracts the bytes already read: in a box of 20 bytes, after one version byte and a
    // one-byte size, at most 18 may follow.
    if (size <= 0 || size > atom.size - (nxio_tell(pb) - start))
        return NXERROR_INVALIDDATA;

    // A track has one set of descriptors; a second box would leave the
    // streams and groups of the first without their state.
    if (st->codecpar->extradata || sc->iamf) {
        nx_log(c->fc, NX_LOG_WARNING, "ignoring iacb\n");
        return 0;
    }

    sc->iamf = static_cast<KRIAMFDemuxContext *>(nx_mallocz(sizeof(KRIAMFDemuxContext)));
    if (!sc->iamf)
        return NXERROR(ENOMEM);
    int ret = kr_mov_read_payload_extradata(c, pb, st->codecpar, size);
    if (ret < 0)
        return ret;

    NXIOContext mem;
    krio_init_read_context(&mem, st->codecpar->extradata, st->codecpar->extradata_size);
    ret = kr_iamf_parse_descriptors(&sc->iamf->iamf, &mem, st->codecpar->extradata_size, c->fc);
    if (ret < 0)
        return ret;

    // The metadata moves from the stream to the groups. Each group gets a copy, and the original
    // is freed after the loops, also when one of them failed.
    NXDictionary *metadata = st->metadata;
    st->metadata = nullptr;
    const int64_t start_time = st->start_time;
    const int64_t duration = st->duration;
    const int64_t nb_frames = st->nb_frames;
    int disposition = st->disposition;

    KRIAMFContext *iamf = &sc->iamf->iamf;
    // Audio elements go first because the mix presentations look up their groups. The test on ret
    // stops both loops at the first error.
    for (int i = 0; i < iamf->nb_audio_elements && ret >= 0; i++)
        ret = add_audio_element_group(c, st, sc, iamf->audio_elements[i], i == 0, &disposition,
                                      metadata, start_time, duration, nb_frames);
    for (int i = 0; i < iamf->nb_mix_presentations && ret >= 0; i++)
        ret = add_mix_presentation_group(c, iamf->mix_presentations[i], metadata);
    nx_dict_free(&metadata);
    return ret < 0 ? ret : 0;
}

// Reads OBUs until one audio frame is in pkt or size is used up, and returns the number of bytes
// consumed, so the caller repeats the call for the rest of the sample. When it ends without a
// frame, pkt->stream_index is left as the caller set it.
int kr_iamf_read_packet(NXFormatContext *s, KRIAMFDemuxContext *c, NXIOContext *pb, int size,
                        int stream_id_offset, NXPacket *pkt)
{
    int consumed = 0;
    for (;;) {
        uint8_t header[KR_IAMF_OBU_PEEK_SIZE];
        // Near the end of a sample fewer bytes remain than the largest header needs, so the
        // expected count shrinks with size.
        const int len = std::min(size, KR_IAMF_MAX_OBU_HEADER_SIZE);
        const int got = kr_iamf_peek_obu_header(pb, size, header);
        if (got < 0)
            return got;
        if (got != len)
            return NXERROR_INVALIDDATA;
        int ret;

        unsigned payload, skip_samples, discard_padding;
        int start_pos;
        KRIAMFOBUType type;
        const int total = kr_iamf_parse_obu_header(header, len, &payload, &start_pos, &type,
                                                   &skip_samples, &discard_padding);
        if (total < 0) {
            nx_log(s, NX_LOG_ERROR, "Failed to read obu\n");
            return total;
        }
        // The whole OBU must lie within the sample, or its payload would
        // take bytes of whatever follows.
        if (total > size || consumed > INT_MAX - total) {
            nx_log(s, NX_LOG_ERROR, "Failed to read obu\n");
            return NXERROR_INVALIDDATA;
        }
        // The stream is len bytes past the start of the OBU here, so the step is usually
        // backwards: with 20 bytes peeked and a payload starting at byte 3, it seeks by -17.
        nxio_seek(pb, start_pos - len, SEEK_CUR);
        consumed += total;

        if (type >= KR_IAMF_OBU_AUDIO_FRAME && type <= KR_IAMF_OBU_AUDIO_FRAME_ID17) {
            ret = audio_frame(s, c, pb, type, payload, stream_id_offset, skip_samples,
                              discard_padding, pkt);
            return ret < 0 ? ret : consumed;
        }
        if (type == KR_IAMF_OBU_PARAMETER_BLOCK) {
            if ((ret = parameter_block(s, c, pb, static_cast<int>(payload))) < 0)
                return ret;
        } else if (type == KR_IAMF_OBU_TEMPORAL_DELIMITER) {
            // A delimiter opens a new temporal unit, and parameters of the previous one must not
            // be attached to its frames.
            free_pending(c);
            nxio_skip(pb, payload);
        } else {
            nxio_skip(pb, payload);
        }

        size -= total;
        if (size < 0)
            return NXERROR_INVALIDDATA;
        if (size == 0)
            return consumed;
    }
}

// Releases what the context holds, but not the context itself.
void kr_iamf_demux_close(KRIAMFDemuxContext *c)
{
    kr_iamf_uninit_context(&c->iamf);
    free_pending(c);
}

// Gives the other streams of the track's audio elements the timing and sample index of st, the
// stream the track was read into. The index of st has to be complete by then, as later changes to
// it do not reach the copies. The track must have IAMF state, since sc->iamf is used without a
// test.
int kr_mov_iamf_share_index(NXFormatContext *fc, NXStream *st)
{
    KRMovTrack *sc = kr_mov_track(st);
    const KRStreamInternal *sti = kr_sti(st);
    const KRIAMFContext *iamf = &sc->iamf->iamf;
    for (int i = 0; i < iamf->nb_audio_elements; i++) {
        const unsigned id = iamf->audio_elements[i]->audio_element_id;
        // The group made for this element by the iacb box: the last one
        // with its id.
        const NXStreamGroup *stg = nullptr;
        for (unsigned j = fc->nb_stream_groups; j-- > 0;) {
            const NXStreamGroup *g = fc->stream_groups[j];
            if (g->type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT && g->id == id) {
                stg = g;
                break;
            }
        }
        if (!stg)
            return NXERROR_INVALIDDATA;
        for (unsigned j = 0; j < stg->nb_streams; j++) {
            NXStream *out = stg->streams[j];
            // Cleared for st as well, which is why this comes before the test that skips it.
            out->codecpar->bit_rate = 0;
            if (out == st)
                continue;
            KRStreamInternal *out_sti = kr_sti(out);
            // Another track's element of the same id would already have
            // its own index.
            if (out_sti->index_entries)
                return NXERROR_INVALIDDATA;
            out->time_base = st->time_base;
            out->pts_wrap_bits = st->pts_wrap_bits;
            out->start_time = st->start_time;
            out->duration = st->duration;
            out->nb_frames = st->nb_frames;
            out->discard = st->discard;
            if (sti->index_entries) {
                // Each stream gets its own array. It is as large as the source allocation, so the
                // copied allocated size stays true, but only the entries in use are copied.
                out_sti->index_entries = static_cast<KRIndexEntry *>(
                    nx_malloc(sti->index_entries_allocated_size));
                if (!out_sti->index_entries)
                    return NXERROR(ENOMEM);
                memcpy(out_sti->index_entries, sti->index_entries,
                       sizeof(*sti->index_entries) * static_cast<size_t>(sti->nb_index_entries));
                out_sti->index_entries_allocated_size = sti->index_entries_allocated_size;
                out_sti->nb_index_entries = sti->nb_index_entries;
            }
            out_sti->skip_samples = sti->skip_samples;
        }
    }
    return 0;
}

// Moves the substream ids above the ids of all other tracks when the two ranges may meet, and
// stores the offset in the track for audio_frame to add.
void kr_mov_iamf_shift_stream_ids(NXFormatContext *fc)
{
    int64_t highest = 0;
    // Without any audio element group this stays at INT_MAX, and the comparison below normally
    // returns early.
    int64_t lowest = INT_MAX;
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        const KRMovTrack *sc = kr_mov_track(fc->streams[i]);
        if (!sc || !sc->iamf)
            highest = std::max<int64_t>(highest, fc->streams[i]->id);
    }
    for (unsigned i = 0; i < fc->nb_stream_groups; i++) {
        const NXStreamGroup *stg = fc->stream_groups[i];
        if (stg->type != NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
            continue;
        for (unsigned j = 0; j < stg->nb_streams; j++)
            lowest = std::min<int64_t>(lowest, stg->streams[j]->id);
    }
    // Every substream id is already above the ids of the other tracks.
    if (highest < lowest)
        return;
    // The lowest substream must land above highest. With highest 2 and lowest 0 the offset is 3
    // and the ids start at 3; with lowest 1 an offset of 2 is enough, as 1 becomes 3.
    const int64_t offset = highest + (lowest == 0 ? 1 : 0);
    // Any shift at all keeps substream ids apart from the ids of other
    // tracks, which packets are routed by.
    if (offset <= 0 || offset > INT_MAX)
        return;
    for (unsigned i = 0; i < fc->nb_stream_groups; i++) {
        const NXStreamGroup *stg = fc->stream_groups[i];
        if (stg->type != NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
            continue;
        for (unsigned j = 0; j < stg->nb_streams; j++) {
            NXStream *st = stg->streams[j];
            st->id = static_cast<int>(st->id + offset);
            if (KRMovTrack *sc = kr_mov_track(st))
                sc->iamf_stream_offset = static_cast<int>(offset);
        }
    }
}

// Splits one sample into packets and queues them with kr_buffer_packet. Nothing is returned in
// pkt: it is cleared at the end, and KR_ERROR_REDO is the result of a sample that was read to its
// end.
int kr_mov_read_iamf_sample(NXFormatContext *s, NXStream *st, const KRIndexEntry *sample,
                            NXPacket *pkt)
{
    KRMovTrack *sc = kr_mov_track(st);
    int ret = kr_mov_finalize_packet(st, sample, pkt);
    if (ret < 0)
        return ret;
    // The loop clears pkt before each frame, so the values set by kr_mov_finalize_packet are saved
    // here and put back on every frame. All frames of a sample thus share one timestamp and
    // duration.
    const int64_t pts = pkt->pts;
    const int64_t dts = pkt->dts;
    const int64_t pos = pkt->pos;
    const int64_t duration = pkt->duration;
    const int flags = pkt->flags;

    int left = sample->size;
    bool queued = false;
    while (left > 0) {
        nx_packet_clear(pkt);
        // Marks the packet as holding no frame; audio_frame overwrites it on success.
        pkt->stream_index = -1;
        ret = kr_iamf_read_packet(s, sc->iamf, sc->io, left, sc->iamf_stream_offset, pkt);
        if (ret < 0) {
            // Once frames of the sample are queued, reading it again would
            // queue them again and meet the same error, without end.
            if (ret != NXERROR_EOF && !nxio_feof(sc->io) && !queued)
                kr_mov_current_sample_dec(sc);
            nx_packet_clear(pkt);
            return ret;
        }
        left -= ret;
        // No audio frame: the rest of the unit only set parameters.
        if (pkt->stream_index < 0 || (pkt->flags & NX_PKT_FLAG_DISCARD))
            continue;
        pkt->pts = pts;
        pkt->dts = dts;
        pkt->pos = pos;
        pkt->duration = duration;
        // Added with an or, so that flags set while the frame was read are kept.
        pkt->flags |= flags;
        if ((ret = kr_buffer_packet(s, pkt)) < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
        queued = true;
    }
    nx_packet_clear(pkt);
    return KR_ERROR_REDO;
}
