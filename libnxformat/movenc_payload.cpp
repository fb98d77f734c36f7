// MP4 / QuickTime muxer: how each codec's packets become sample payloads
// (length-prefixed NAL units, filtered OBUs, closed-caption boxes, six-block
// AC-3 samples), which packets are refused, and the sync samples that only
// the payload reveals (VC-1, MPEG-2 in MOV, TrueHD).
#include <cstring>

#include "libnxcodec/ac3_parser.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/av1.h"
#include "libnxformat/hevc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/nal.h"
#include "libnxformat/vvc.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Compared with frame_type of a parsed header. Independent and ac3_convert frames share a branch
// in collect_eac3_fields, while a dependent frame extends the frame it follows.
constexpr int eac3_frame_type_independent = 0;
constexpr int eac3_frame_type_dependent = 1;
constexpr int eac3_frame_type_ac3_convert = 2;

// The two forms need separate tests: 00 00 00 01 fails the three-byte one because its third byte
// is 0. Each size check comes before the reads it covers, so a short or empty buffer gives false.
bool starts_with_start_code(const uint8_t *p, int size)
{
    return (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// Frame sizes of AMR-NB by frame type.
constexpr uint8_t amr_frame_sizes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};

// Steps through the packet by the table, whose sizes include the leading type byte: 26 bytes of
// type 0 frames go 0, 13, 26 and count two, which is refused. A type of size 0 leaves off in
// place, so the cap of 100 ends the loop and that packet is refused as well.
int check_amr_single_frame(NXFormatContext *s, const NXPacket *pkt)
{
    int frames = 0;
    for (int off = 0; off < pkt->size && frames < 100; frames++)
        off += amr_frame_sizes[(pkt->data[off] >> 3) & 0x0F];
    if (frames > 1) {
        nx_log(s, NX_LOG_ERROR,
               "fatal error, input is not a single packet, implement a NXParser for it\n");
        return -1;
    }
    return 0;
}

// Owns the header that kr_ac3_parse_header_buf stores through &hdr, so the many early returns need
// no free of their own.
struct Ac3HeaderGuard {
    KRAC3HeaderInfo *hdr = nullptr;
    ~Ac3HeaderGuard() { nx_free(hdr); }
};

void fill_eac3_fields(KRMovEac3Info *info, const KRAC3HeaderInfo *hdr)
{
    info->fscod = hdr->sr_code;
    // A nonzero bsid doubles as the mark that the fields have been gathered; collect_eac3_fields
    // tests it on later frames.
    info->bsid = hdr->bitstream_id;
    info->bsmod = hdr->bitstream_mode;
    info->acmod = hdr->channel_mode;
    info->lfeon = hdr->lfe_on;
}

// The header fields of the "dac3"/"dec3" boxes while they are not final.
int collect_eac3_fields(NXFormatContext *s, KRMovMuxTrack *trk, const NXPacket *pkt,
                        const KRAC3HeaderInfo *hdr)
{
    KRMovEac3Info *info = trk->eac3_info;
    bool fill = false;
    // Ids up to 10 are plain AC-3 syntax, which has no numbered substreams. The first such frame
    // fills the fields; a later non-dependent one finds bsid set and closes the collection.
    if (hdr->bitstream_id < 11) {
        if (hdr->substreamid)
            return NXERROR(EINVAL);
        if (hdr->frame_type == eac3_frame_type_dependent ||
            (!info->num_ind_sub && !info->bsid))
            fill = true;
        else
            info->ec3_done = 1;
    } else if (hdr->frame_type == eac3_frame_type_independent ||
               hdr->frame_type == eac3_frame_type_ac3_convert) {
        // With num_ind_sub at 0, id 1 is reported as an unsupported second program and id 2 or
        // more is an invalid gap in the numbering.
        if (hdr->substreamid > info->num_ind_sub + 1)
            return NXERROR(EINVAL);
        if (hdr->substreamid == info->num_ind_sub + 1) {
            nxpriv_report_missing_feature(s, "Multiple independent substreams");
            return NXERROR_PATCHWELCOME;
        }
        // Seeing an independent substream again means a new frame set has begun, so what was
        // gathered from the first is complete.
        if (hdr->substreamid < info->num_ind_sub || info->bsid)
            info->ec3_done = 1;
        else
            fill = true;
    } else {
        if (hdr->substreamid) {
            nxpriv_report_missing_feature(s, "Multiple non EAC3 independent substreams");
            return NXERROR_PATCHWELCOME;
        }
        fill = true;
    }
    if (!fill)
        return 0;

    fill_eac3_fields(info, hdr);
    if (trk->par->codec_id == NX_CODEC_ID_AC3) {
        info->ec3_done = 1;
        return 0;
    }
    // Dependent substreams that follow in the same packet.
    int offset = hdr->frame_size;
    // Walks by frame_size: in a 2560-byte packet whose first frame is 1536 bytes, the second
    // header is parsed at 1536, and if that frame is 1024 bytes the walk ends with one dependent
    // substream counted.
    while (offset > 0 && offset < pkt->size) {
        Ac3HeaderGuard dep;
        const int ret = kr_ac3_parse_header_buf(&dep.hdr, pkt->data + offset,
                                                static_cast<size_t>(pkt->size - offset));
        if (ret < 0)
            return ret;
        if (dep.hdr->frame_type != eac3_frame_type_dependent)
            return NXERROR(EINVAL);
        info->num_dep_sub++;
        info->chan_loc |= dep.hdr->channel_map_present ? (dep.hdr->channel_map >> 5) & 0x1F
                                                        : dep.hdr->channel_mode;
        // A frame size of 0 would parse the same header again without end.
        if (!dep.hdr->frame_size)
            break;
        offset += dep.hdr->frame_size;
    }
    return 0;
}

// Validates an AC-3 / E-AC-3 packet and gathers frames into samples of six
// audio blocks. Returns 0 when pkt is a sample to write (possibly replaced by
// the gathered one), KR_MOV_PAYLOAD_HELD, or an error.
int handle_eac3(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    if (!trk->eac3_info) {
        trk->eac3_info = static_cast<KRMovEac3Info *>(nx_mallocz(sizeof(*trk->eac3_info)));
        if (!trk->eac3_info)
            return NXERROR(ENOMEM);
        // Starts below the valid codes so that the first parsed code, even 0, is larger and gets
        // recorded.
        trk->eac3_info->ac3_bit_rate_code = -1;
        trk->eac3_info->pkt = nx_packet_create();
        if (!trk->eac3_info->pkt)
            return NXERROR(ENOMEM);
    }
    KRMovEac3Info *info = trk->eac3_info;

    Ac3HeaderGuard guard;
    int ret = kr_ac3_parse_header_buf(&guard.hdr, pkt->data, static_cast<size_t>(pkt->size));
    if (ret == NXERROR(ENOMEM))
        return ret;
    // Streams may begin with a partial frame, so unreadable packets are dropped until the track
    // has its first entry. After that they are errors. Running out of memory was returned above,
    // as it says nothing about the data.
    if (ret < 0) {
        if (!trk->entry_count) {
            nx_log(s, NX_LOG_WARNING, "Dropping invalid packet from start of the stream\n");
            return KR_MOV_PAYLOAD_HELD;
        }
        return NXERROR_INVALIDDATA;
    }
    const KRAC3HeaderInfo *hdr = guard.hdr;
    const unsigned rate = hdr->bit_rate / 1000;
    // Keeps the peak rate in kbit/s: 448000 bit/s gives 448, and a later 384 leaves it unchanged.
    if (rate > info->data_rate)
        info->data_rate = static_cast<uint16_t>(rate);
    if (hdr->ac3_bit_rate_code > info->ac3_bit_rate_code)
        info->ac3_bit_rate_code = hdr->ac3_bit_rate_code;
    info->complexity_index = hdr->complexity_index_type_a;

    if (!info->ec3_done) {
        ret = collect_eac3_fields(s, trk, pkt, hdr);
        if (ret < 0)
            return ret;
    }

    // num_blocks is the count of blocks waiting in info->pkt, and 0 means nothing is waiting. A
    // six-block frame then passes through untouched, while a three-block frame is held and the
    // next three-block frame completes it.
    if (!info->num_blocks) {
        if (hdr->num_blocks == 6)
            return 0;
        if (hdr->num_blocks > 6)
            return NXERROR_INVALIDDATA;
        ret = nx_packet_ref(info->pkt, pkt);
        if (ret < 0)
            return ret;
        info->num_blocks = static_cast<uint8_t>(hdr->num_blocks);
        return KR_MOV_PAYLOAD_HELD;
    }
    // A sample must end exactly at six blocks; 3 waiting plus 6 new cannot be split, so it is
    // refused before the waiting packet is changed.
    if (info->num_blocks + hdr->num_blocks > 6)
        return NXERROR_INVALIDDATA;
    const int old_size = info->pkt->size;
    // info->pkt began as a reference to a caller's packet, so it needs a private buffer before
    // bytes are appended. old_size was taken before the growth because it is where the new frame
    // goes.
    ret = nx_packet_make_writable(info->pkt);
    if (ret >= 0)
        ret = nx_packet_grow(info->pkt, pkt->size);
    if (ret < 0)
        return ret;
    memcpy(info->pkt->data + old_size, pkt->data, static_cast<size_t>(pkt->size));
    info->num_blocks = static_cast<uint8_t>(info->num_blocks + hdr->num_blocks);
    info->pkt->duration += pkt->duration;
    if (info->num_blocks != 6)
        return KR_MOV_PAYLOAD_HELD;
    // The caller's packet gives up its own data first, then takes over the gathered sample.
    // Resetting num_blocks lets the next frame start a new sample.
    nx_packet_clear(pkt);
    nx_packet_move(pkt, info->pkt);
    info->num_blocks = 0;
    return 0;
}

// Keeps the last two bytes of each triplet that starts with 0xFC. Six bytes with one such triplet
// give a 10-byte box; with none, an empty 8-byte box is still written. The first pass counts
// because the size precedes the data, and both loops must select alike.
int write_cdat(NXIOContext *pb, const NXPacket *pkt)
{
    int pairs = 0;
    for (int i = 0; i + 3 <= pkt->size; i += 3)
        pairs += pkt->data[i] == 0xFC;
    nxio_wb32(pb, static_cast<uint32_t>(8 + 2 * pairs));
    nxio_wl32(pb, KR_MOV_TAG('c', 'd', 'a', 't'));
    for (int i = 0; i + 3 <= pkt->size; i += 3) {
        if (pkt->data[i] == 0xFC)
            nxio_write(pb, pkt->data + i + 1, 2);
    }
    return 8 + 2 * pairs;
}

// Encrypted length-prefixed NAL units keep their size.
int encrypted_nal_units(NXFormatContext *s, KRMovCencContext *cenc, int nal_length_size,
                        NXIOContext *pb, const NXPacket *pkt)
{
    const int ret = kr_cenc_avc_write_nal_units(s, cenc, nal_length_size, pb, pkt->data,
                                                pkt->size);
    return ret < 0 ? ret : pkt->size;
}

} // namespace

// Returns the sample's size in the output, KR_MOV_PAYLOAD_HELD when this packet yields no sample,
// or an error. Cases that rewrite the packet return their writer's result; the others break to the
// tail, which writes the bytes as they are or encrypts them whole.
int kr_mov_write_payload(NXFormatContext *s, KRMovMuxTrack *trk, NXIOContext *pb, NXPacket *pkt)
{
    const NXCodecID id = trk->par->codec_id;
    const uint8_t *cfg = trk->extradata[trk->stsd_index];
    const int cfg_size = trk->extradata_size[trk->stsd_index];
    KRMovCencContext *cenc = trk->cenc.aes_ctr ? &trk->cenc : nullptr;

    switch (id) {
    case NX_CODEC_ID_AMR_NB: {
        const int ret = check_amr_single_frame(s, pkt);
        if (ret < 0)
            return ret;
        break;
    }
    case NX_CODEC_ID_AAC:
        // Twelve set bits at the start are an ADTS syncword, as in 0xFFF1. MP4 samples hold raw
        // AAC, so the stream is refused if its first packet looks like this; later on it is only a
        // warning and the packet is written.
        if (pkt->size > 2 && (NX_RB16(pkt->data) & 0xFFF0) == 0xFFF0) {
            const bool first = trk->st ? trk->st->nb_frames == 0 : trk->entry_count == 0;
            if (first) {
                nx_log(s, NX_LOG_ERROR,
                       "Malformed AAC bitstream detected: use the audio bitstream filter "
                       "'aac_adtstoasc' to fix it ('-bsf:a aac_adtstoasc' option with korvid)\n");
                return -1;
            }
            nx_log(s, NX_LOG_WARNING, "aac bitstream error\n");
        }
        break;
    case NX_CODEC_ID_AC3:
    case NX_CODEC_ID_EAC3: {
        // The gathered six-block sample is encrypted whole below like any
        // other: the track's entry declares it protected.
        const int ret = handle_eac3(s, trk, pkt);
        if (ret)
            return ret;
        break;
    }
    case NX_CODEC_ID_EIA_608:
        return write_cdat(pb, pkt);
    case NX_CODEC_ID_H264:
        // An avcC record starts with version 1. Other extradata means Annex B packets, whose start
        // codes must become lengths, except under AVC-Intra tags, which keep their packets as they
        // come.
        if (cfg_size > 0 && cfg[0] != 1 && !kr_mov_is_avc_intra_tag(trk->tag)) {
            if (cenc)
                return kr_cenc_avc_write_annexb(cenc, pb, pkt->data, pkt->size);
            return kr_nal_write_length_prefixed(pb, pkt->data, pkt->size);
        }
        // The low two bits of this avcC byte hold the length size minus one: 0xFF gives 3 + 1 = 4.
        // The cipher needs it to find the NAL unit boundaries.
        if (cenc && cfg_size > 4)
            return encrypted_nal_units(s, cenc, (cfg[4] & 3) + 1, pb, pkt);
        break;
    case NX_CODEC_ID_HEVC:
        if (cfg_size > 6 && starts_with_start_code(cfg, cfg_size)) {
            if (cenc)
                return kr_cenc_avc_write_annexb(cenc, pb, pkt->data, pkt->size);
            return kr_hevc_annexb2mp4(pb, pkt->data, pkt->size, kr_mov_tag_is(trk->tag, "hvc1"),
                                      nullptr);
        }
        // In hvcC the length size sits in byte 21, hence the minimum of 22 bytes.
        if (cenc && cfg_size >= 22)
            return encrypted_nal_units(s, cenc, (cfg[21] & 3) + 1, pb, pkt);
        break;
    case NX_CODEC_ID_VVC:
        // Neither form of VVC sample has an encrypting writer; converting
        // Annex B samples in the clear would leave a protected track with
        // plain samples and no auxiliary information.
        if (cenc)
            return NXERROR(ENOSYS);
        if (cfg_size > 6 && starts_with_start_code(cfg, cfg_size))
            return kr_vvc_annexb2mp4(pb, pkt->data, pkt->size, 0, nullptr);
        break;
    case NX_CODEC_ID_AV1:
        return kr_av1_filter_obus_write(pb, pkt->data, pkt->size);
    case NX_CODEC_ID_APV:
        // APV tracks are refused at init.
        return NXERROR_PATCHWELCOME;
    default:
        break;
    }
    if (cenc) {
        const int ret = kr_cenc_write_sample(cenc, pb, pkt->data, pkt->size);
        return ret < 0 ? ret : pkt->size;
    }
    nxio_write(pb, pkt->data, pkt->size);
    return pkt->size;
}

// Uses samples[entry_count], so the entry must be filled in before entry_count is advanced. Until
// a sequence or entry-point header turns up after the first packet, the packet's key flag decides;
// from then on the headers do.
void kr_mov_vc1_sample_flags(KRMovMuxTrack *trk, const NXPacket *pkt)
{
    bool seq = false, entry = false;
    KRMovVc1Info *info = &trk->vc1_info;
    if (pkt->size >= 4) {
        const uint8_t *p = pkt->data;
        const uint8_t *end = pkt->data + pkt->size;
        // All ones cannot be mistaken for part of a start code. After a hit the state is 00 00 01
        // and the code byte, which the mask below checks; anything else means the data ran out.
        uint32_t state = UINT32_MAX;
        while (p < end) {
            p = kr_find_start_code(p, end, &state);
            if ((state & 0xFFFFFF00) != 0x100)
                break;
            switch (state & 0xFF) {
            case 0x0F:
                seq = true;
                break;
            case 0x0E:
                entry = true;
                break;
            case 0x0B:
                info->slices = 1;
                break;
            default:
                break;
            }
        }
    }
    const int e = trk->entry_count;
    // Index 0 coming round again means the entry list was restarted for a new fragment, so
    // samples[0] is no longer the stream's first packet and must not be given back its sync flag
    // below.
    if (!e && info->first_packet_seen)
        info->first_frag_written = 1;
    if (!e && !info->first_frag_written) {
        info->first_packet_seq = seq;
        info->first_packet_entry = entry;
        info->first_packet_seen = 1;
    } else if ((seq && !info->packet_seq) || (entry && !info->packet_entry)) {
        // From now on only packets carrying these headers are sync samples.
        for (int i = 0; i < e; i++)
            trk->samples[i].flags &= ~KR_MOV_SYNC_SAMPLE;
        trk->has_keyframes = 0;
        if (seq)
            info->packet_seq = 1;
        if (entry)
            info->packet_entry = 1;
        // The first packet gets its flag back if it had the headers now found. With headers in
        // packets 0 and 2, packet 2 clears the earlier flags, restores sample 0 and then marks
        // itself, giving two sync samples.
        if (!info->first_frag_written && e > 0 && (!seq || info->first_packet_seq) &&
            (!entry || info->first_packet_entry)) {
            trk->samples[0].flags |= KR_MOV_SYNC_SAMPLE;
            trk->has_keyframes = 1;
        }
    }
    bool key;
    if (info->packet_seq && info->packet_entry)
        key = seq && entry;
    else if (info->packet_seq)
        key = seq;
    else if (info->packet_entry)
        key = entry;
    else
        key = pkt->flags & NX_PKT_FLAG_KEY;
    if (key) {
        trk->samples[e].flags |= KR_MOV_SYNC_SAMPLE;
        trk->has_keyframes++;
    }
}

void kr_mov_truehd_sample_flags(KRMovMuxTrack *trk, const NXPacket *pkt)
{
    if (pkt->size < 8)
        return;
    // The low 12 bits count 16-bit words, so 0x030 means 48 words or 96 bytes. The unit has to
    // contain the eight bytes examined here and lie within the packet.
    const int length = (NX_RB16(pkt->data) & 0xFFF) * 2;
    if (length >= 8 && length <= pkt->size && NX_RB32(pkt->data + 4) == 0xF8726FBA) {
        trk->samples[trk->entry_count].flags |= KR_MOV_SYNC_SAMPLE;
        trk->has_keyframes++;
    }
}

// Judges the packet by its first picture header. Neither the picture type nor the packet's key
// flag is read, so the caller decides which packets come here.
void kr_mov_mpeg2_sample_flags(KRMovMuxTrack *trk, const NXPacket *pkt)
{
    if (pkt->size <= 4)
        return;
    KRMovSample *e = &trk->samples[trk->entry_count];
    uint32_t c = UINT32_MAX;
    int closed_gop = 0;
    // Stopping four bytes early keeps data[i + 4] inside the packet.
    for (int i = 0; i < pkt->size - 4; i++) {
        c = c << 8 | pkt->data[i];
        if (c == 0x1B8) {
            // The GOP header's time code takes 25 bits, so closed_gop is the second highest bit of
            // the fourth byte after the start code.
            closed_gop = (pkt->data[i + 4] >> 6) & 1;
        } else if (c == 0x100) {
            // Ten bits across two bytes: 0x00 0x80 gives 2. A nonzero value means
            // earlier-displayed pictures follow this one, and in an open GOP they may need the
            // previous GOP, so the sample is only a partial sync point.
            const int temporal_ref = pkt->data[i + 1] << 2 | pkt->data[i + 2] >> 6;
            if (temporal_ref && !closed_gop) {
                e->flags |= KR_MOV_PARTIAL_SYNC_SAMPLE;
                trk->flags |= KR_MOV_TRACK_STPS;
            } else {
                e->flags |= KR_MOV_SYNC_SAMPLE;
                trk->has_keyframes++;
            }
            break;
        }
    }
}
