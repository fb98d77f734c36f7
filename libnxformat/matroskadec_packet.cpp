// The Matroska demuxer's packets: clusters are parsed one block at a time,
// blocks are split into laces, laces become packets (with content
// decoding, codec rewrites and side data), and seeking goes through the
// cues with a read-ahead and a fall-back to generic seeking.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/opus_toc.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/vorbis_parser.h"
#include "libnxformat/audio_frame_stands_alone.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/matroskadec_seek_hold.h"
#include "libnxformat/nxio.h"
#include "libnxformat/rmsipr.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/hdr_dynamic_metadata.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/lzo.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

int kr_ebml_read_num_mem(const uint8_t *data, int size, int max_len, uint64_t *num)
{
    if (size < 1 || !data[0])
        return NXERROR_INVALIDDATA;
    const int len = 8 - nx_log2(data[0]);
    if (len > max_len || len > size)
        return NXERROR_INVALIDDATA;
    uint64_t v = data[0] & ((1u << (8 - len)) - 1);
    for (int i = 1; i < len; i++)
        v = (v << 8) | data[i];
    *num = v;
    return len;
}

namespace {

// Laces per block are at most 256.
constexpr int MAX_LACES = KR_MATROSKA_MAX_LACES;

// Content larger than this is refused before decoding.
constexpr int MAX_CONTENT_SIZE = 10000000;

void clear_queue(KRMatroskaDemuxContext *matroska)
{
    kr_packet_list_free(&matroska->queue);
    matroska->queued = 0;
}

// Puts a packet made from a block into the queue, counted.
int queue_packet(KRMatroskaDemuxContext *matroska, NXPacket *pkt)
{
    const int ret = kr_packet_list_put(&matroska->queue, pkt, nullptr, 0);
    if (ret >= 0) {
        matroska->queued++;
        matroska->queued_peak = NXMAX(matroska->queued_peak, matroska->queued);
    }
    return ret;
}

// Ticks of the scale an Info read after the Clusters gave, in those of the
// scale the streams' time bases were set with (clamped as a block's time).
int64_t late_ticks(const KRMatroskaDemuxContext *matroska, int64_t ticks)
{
    const int64_t late = matroska->late_time_scale > INT64_MAX ? INT64_MAX : (int64_t)matroska->late_time_scale;
    const int64_t r = nx_rescale(ticks, late, (int64_t)matroska->time_scale);
    return r == INT64_MIN ? INT64_MAX / 2 : r;
}

// The Cluster time in track ticks, clamped before the conversion.
int64_t cluster_base(uint64_t cluster_time, const KRMatroskaTrack *track)
{
    const double scaled = (double)cluster_time / track->time_scale;
    return scaled >= 9.2e18 ? INT64_MAX / 2 : (int64_t)scaled;
}

// Ticks of a track in the streams' time base.
int64_t stream_ticks(const KRMatroskaDemuxContext *matroska, int64_t ticks)
{
    return matroska->late_time_scale ? late_ticks(matroska, ticks) : ticks;
}

// The range of a block's 16-bit relative time.
constexpr int64_t REL_TIME_RANGE = 65536;

// A signed EBML number: the unsigned value minus half its range.
int ebml_read_sint_mem(const uint8_t *data, int size, int64_t *num)
{
    uint64_t unum;
    const int res = kr_ebml_read_num_mem(data, size, 8, &unum);
    if (res < 0)
        return res;
    *num = (int64_t)unum - ((1LL << (7 * res - 1)) - 1);
    return res;
}

// Splits the lace sizes; *buf and *buf_size advance past the headers.
int parse_laces(KRMatroskaDemuxContext *matroska, uint8_t **buf, int *buf_size, int type,
                uint32_t lace_size[MAX_LACES], int *laces)
{
    uint8_t *data = *buf;
    int size = *buf_size;

    if (!type) {
        *laces = 1;
        lace_size[0] = size;
        return 0;
    }
    if (size <= 0)
        goto fail;
    *laces = *data + 1;
    data += 1;
    size -= 1;

    switch (type) {
    case 0x1: { // Xiph lacing
        // Sizes are summed in 64 bits so that a long run of 255 bytes
        // cannot wrap.
        int64_t total = 0;
        for (int n = 0; n < *laces - 1; n++) {
            int64_t lace = 0;
            uint8_t temp;
            do {
                if (size <= total + lace || size <= 0)
                    goto fail;
                temp = *data;
                lace += temp;
                data += 1;
                size -= 1;
            } while (temp == 0xff);
            if (lace > INT_MAX)
                goto fail;
            total += lace;
            lace_size[n] = (uint32_t)lace;
        }
        if (size < total)
            goto fail;
        lace_size[*laces - 1] = (uint32_t)(size - total);
        break;
    }
    case 0x2: // fixed-size lacing
        if (size % (*laces))
            goto fail;
        for (int n = 0; n < *laces; n++)
            lace_size[n] = size / *laces;
        break;
    case 0x3: { // EBML lacing
        uint64_t num;
        int n = kr_ebml_read_num_mem(data, size, 8, &num);
        if (n < 0 || num > INT_MAX)
            goto fail;
        data += n;
        size -= n;
        int64_t total = (int64_t)num;
        lace_size[0] = (uint32_t)num;
        for (int i = 1; i < *laces - 1; i++) {
            int64_t snum;
            const int r = ebml_read_sint_mem(data, size, &snum);
            if (r < 0)
                goto fail;
            const int64_t next = (int64_t)lace_size[i - 1] + snum;
            if (next < 0 || next > INT_MAX)
                goto fail;
            data += r;
            size -= r;
            lace_size[i] = (uint32_t)next;
            total += next;
        }
        if (size < total)
            goto fail;
        lace_size[*laces - 1] = (uint32_t)(size - total);
        break;
    }
    default:
        break;
    }
    *buf = data;
    *buf_size = size;
    return 0;

fail:
    nx_log(matroska->ctx, NX_LOG_ERROR, "Error parsing frame sizes.\n");
    return NXERROR_INVALIDDATA;
}

// Keeps sub-packet y of a RealAudio group; the room grows with the
// sub-packets that came, so a group that the file cannot hold costs no
// more than the bytes read.
int keep_sub_packet(KRMatroskaTrackAudio *audio, int y, const uint8_t *data)
{
    const int w = audio->frame_size;
    const int64_t end = (int64_t)(y + 1) * w;
    if (end > audio->sub_packets_size) {
        int64_t want = end > 2 * (int64_t)audio->sub_packets_size ? end : 2 * (int64_t)audio->sub_packets_size;
        if (want > (int64_t)audio->sub_packet_h * w)
            want = (int64_t)audio->sub_packet_h * w;
        uint8_t *grown = static_cast<uint8_t *>(nx_realloc(audio->sub_packets, (size_t)want));
        if (!grown)
            return NXERROR(ENOMEM);
        audio->sub_packets = grown;
        audio->sub_packets_size = (int)want;
    }
    memcpy(audio->sub_packets + (size_t)y * w, data, w);
    return 0;
}

// A whole group, from its sub-packets in the order they came into the
// order they play.
int deinterleave_rm_audio(KRMatroskaTrackAudio *audio, NXCodecID codec_id)
{
    const int sps = audio->sub_packet_size;
    const int cfs = audio->coded_framesize;
    const int h = audio->sub_packet_h;
    const int w = audio->frame_size;
    if (!audio->buf) {
        audio->buf = static_cast<uint8_t *>(nx_malloc_array(w, h));
        if (!audio->buf)
            return NXERROR(ENOMEM);
    }
    for (int y = 0; y < h; y++) {
        const uint8_t *data = audio->sub_packets + (size_t)y * w;
        if (codec_id == NX_CODEC_ID_RA_288) {
            for (int x = 0; x < h / 2; x++)
                memcpy(audio->buf + x * 2 * w + y * cfs, data + x * cfs, cfs);
        } else if (codec_id == NX_CODEC_ID_SIPR) {
            memcpy(audio->buf + y * w, data, w);
        } else {
            for (int x = 0; x < w / sps; x++)
                memcpy(audio->buf + sps * (h * x + ((h + 1) / 2) * (y & 1) + (y >> 1)), data + x * sps, sps);
        }
    }
    if (codec_id == NX_CODEC_ID_SIPR)
        kr_rm_reorder_sipr_data(audio->buf, h, w);
    return 0;
}

int parse_rm_audio(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXStream *st,
                   uint8_t *data, int size, uint64_t timecode, int64_t pos)
{
    const int a = st->codecpar->block_align;
    const int cfs = track->audio.coded_framesize;
    const int h = track->audio.sub_packet_h;
    const int w = track->audio.frame_size;

    if (!track->audio.pkt_cnt) {
        if (track->audio.sub_packet_cnt == 0)
            track->audio.buf_timecode = (int64_t)timecode;
        // Each sub-packet takes frame_size bytes of its block (for 28.8,
        // coded_framesize * sub_packet_h / 2, the same).
        if (st->codecpar->codec_id == NX_CODEC_ID_RA_288) {
            if (size < cfs * h / 2) {
                nx_log(matroska->ctx, NX_LOG_ERROR, "Corrupt int4 RM-style audio packet size\n");
                return NXERROR_INVALIDDATA;
            }
        } else if (size < w) {
            nx_log(matroska->ctx, NX_LOG_ERROR, "Corrupt %s RM-style audio packet size\n",
                   st->codecpar->codec_id == NX_CODEC_ID_SIPR ? "sipr" : "generic");
            return NXERROR_INVALIDDATA;
        }
        int ret = keep_sub_packet(&track->audio, track->audio.sub_packet_cnt, data);
        if (ret < 0)
            return ret;
        if (++track->audio.sub_packet_cnt >= h) {
            track->audio.sub_packet_cnt = 0;
            ret = deinterleave_rm_audio(&track->audio, st->codecpar->codec_id);
            if (ret < 0)
                return ret;
            track->audio.pkt_cnt = h * w / a;
        }
    }

    while (track->audio.pkt_cnt) {
        NXPacket *pkt = matroska->pkt;
        const int ret = nx_packet_new_payload(pkt, a);
        if (ret < 0)
            return ret;
        memcpy(pkt->data, track->audio.buf + a * (h * w / a - track->audio.pkt_cnt--), a);
        pkt->pts = track->audio.buf_timecode;
        track->audio.buf_timecode = NX_NOPTS_VALUE;
        pkt->pos = pos;
        pkt->stream_index = st->index;
        const int put = queue_packet(matroska, pkt);
        if (put < 0) {
            nx_packet_clear(pkt);
            return NXERROR(ENOMEM);
        }
    }
    return 0;
}

// Rebuilds WavPack block headers that the muxer stripped.
int parse_wavpack(KRMatroskaTrack *track, uint8_t **data, int *size)
{
    uint8_t *dst = nullptr;
    uint8_t *src = *data;
    int srclen = *size;
    int dstlen = 0;
    int ret;

    if (srclen < 12) {
        ret = NXERROR_INVALIDDATA;
        goto fail;
    }
    {
        const int ver = track->stream->codecpar->extradata ? NX_RL16(track->stream->codecpar->extradata) : 0x410;
        const uint32_t samples = NX_RL32(src);
        src += 4;
        srclen -= 4;

        while (srclen >= 8) {
            const uint32_t flags = NX_RL32(src);
            const uint32_t crc = NX_RL32(src + 4);
            uint32_t blocksize;
            src += 8;
            srclen -= 8;
            const int multiblock = (flags & 0x1800) != 0x1800;
            if (multiblock) {
                if (srclen < 4) {
                    ret = NXERROR_INVALIDDATA;
                    goto fail;
                }
                blocksize = NX_RL32(src);
                src += 4;
                srclen -= 4;
            } else {
                blocksize = (uint32_t)srclen;
            }
            if (blocksize > (uint32_t)srclen) {
                ret = NXERROR_INVALIDDATA;
                goto fail;
            }
            if ((int64_t)dstlen + blocksize + 32 + NX_INPUT_BUFFER_PADDING_SIZE > INT_MAX) {
                ret = NXERROR_INVALIDDATA;
                goto fail;
            }
            uint8_t *tmp = static_cast<uint8_t *>(
                nx_realloc(dst, dstlen + blocksize + 32 + NX_INPUT_BUFFER_PADDING_SIZE));
            if (!tmp) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            dst = tmp;
            uint8_t *hdr = dst + dstlen;
            dstlen += (int)blocksize + 32;

            NX_WL32(hdr, NXMKTAG_LE('w', 'v', 'p', 'k'));
            NX_WL32(hdr + 4, blocksize + 24);
            NX_WL16(hdr + 8, ver);
            NX_WL16(hdr + 10, 0);
            NX_WL32(hdr + 12, 0);
            NX_WL32(hdr + 16, 0);
            NX_WL32(hdr + 20, samples);
            NX_WL32(hdr + 24, flags);
            NX_WL32(hdr + 28, crc);
            memcpy(hdr + 32, src, blocksize);
            src += blocksize;
            srclen -= blocksize;
        }
    }
    if (srclen < 0 || !dst) {
        ret = NXERROR_INVALIDDATA;
        goto fail;
    }
    memset(dst + dstlen, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    *data = dst;
    *size = dstlen;
    return 0;

fail:
    nx_free(dst);
    return ret;
}

int parse_prores(KRMatroskaTrack *, uint8_t **data, int *size)
{
    const int src_size = *size;
    if (src_size >= 8 && !memcmp(*data + 4, "icpf", 4))
        return 0;
    if (src_size > INT_MAX - 8 - NX_INPUT_BUFFER_PADDING_SIZE)
        return NXERROR_INVALIDDATA;
    const int dstlen = src_size + 8;
    uint8_t *dst = static_cast<uint8_t *>(nx_malloc(dstlen + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!dst)
        return NXERROR(ENOMEM);
    NX_WB32(dst, (uint32_t)dstlen);
    NX_WB32(dst + 4, NXMKBETAG('i', 'c', 'p', 'f'));
    memcpy(dst + 8, *data, src_size);
    memset(dst + 8 + src_size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    *data = dst;
    *size = dstlen;
    return 0;
}

// The packet of a lace: a new reference to the block buffer while the data
// still lie there, else the owned data wrapped.
int attach_payload(NXPacket *pkt, NXBufferRef *buf, uint8_t *data, int size, bool owned)
{
    if (owned) {
        pkt->buf = nx_buffer_create(data, size + NX_INPUT_BUFFER_PADDING_SIZE, nullptr, nullptr, 0);
        if (!pkt->buf) {
            nx_free(data);
            return NXERROR(ENOMEM);
        }
    } else {
        pkt->buf = nx_buffer_ref(buf);
        if (!pkt->buf)
            return NXERROR(ENOMEM);
    }
    pkt->data = data;
    pkt->size = size;
    return 0;
}

int parse_webvtt(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXStream *st,
                 NXBufferRef *buf, uint8_t *data, int data_len, bool owned, uint64_t timecode,
                 uint64_t duration, int64_t pos)
{
    NXPacket *pkt = matroska->pkt;
    const uint8_t *id = data, *settings, *text;
    int id_len, settings_len, text_len;
    const uint8_t *p = data, *q;
    const uint8_t *end = data + data_len;
    (void)track;

    if (data_len <= 0)
        goto invalid;

    q = static_cast<const uint8_t *>(memchr(p, '\n', end - p));
    if (!q)
        goto invalid;
    id_len = (int)(q - p);
    if (id_len > 0 && p[id_len - 1] == '\r')
        id_len--;
    else if (memchr(p, '\r', id_len))
        goto invalid;
    p = q + 1;
    if (p >= end)
        goto invalid;

    settings = p;
    q = static_cast<const uint8_t *>(memchr(p, '\n', end - p));
    if (!q)
        goto invalid;
    settings_len = (int)(q - p);
    if (settings_len > 0 && p[settings_len - 1] == '\r')
        settings_len--;
    else if (memchr(p, '\r', settings_len))
        goto invalid;
    p = q + 1;

    text = p;
    text_len = (int)(end - p);
    while (text_len > 0) {
        const int c = text[text_len - 1];
        if (c != '\r' && c != '\n')
            break;
        text_len--;
    }

    {
        int err = attach_payload(pkt, buf, data, data_len, owned);
        if (err < 0)
            return err;
        pkt->data = const_cast<uint8_t *>(text);
        pkt->size = text_len;

        if (id_len > 0) {
            uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_WEBVTT_IDENTIFIER, id_len);
            if (!sd) {
                nx_packet_clear(pkt);
                return NXERROR(ENOMEM);
            }
            memcpy(sd, id, id_len);
        }
        if (settings_len > 0) {
            uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_WEBVTT_SETTINGS, settings_len);
            if (!sd) {
                nx_packet_clear(pkt);
                return NXERROR(ENOMEM);
            }
            memcpy(sd, settings, settings_len);
        }
        pkt->stream_index = st->index;
        pkt->pts = (int64_t)timecode;
        pkt->duration = (int64_t)duration;
        pkt->pos = pos;
        err = queue_packet(matroska, pkt);
        if (err < 0) {
            nx_packet_clear(pkt);
            return NXERROR(ENOMEM);
        }
    }
    return 0;

invalid:
    if (owned)
        nx_free(data);
    return NXERROR_INVALIDDATA;
}

int parse_block_additional(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXPacket *pkt,
                           const uint8_t *data, int size, uint64_t id)
{
    const KRMatroskaBlockAdditionMapping *mappings =
        static_cast<const KRMatroskaBlockAdditionMapping *>(track->block_addition_mappings.elem);
    const KRMatroskaBlockAdditionMapping *mapping = nullptr;
    for (int i = 0; i < track->block_addition_mappings.nb_elem; i++) {
        if (mappings[i].value == id) {
            mapping = &mappings[i];
            break;
        }
    }
    uint64_t type;
    if (mapping && !(id == 1 && mapping->type == MATROSKA_BLOCK_ADD_ID_TYPE_DEFAULT)) {
        type = mapping->type ? mapping->type : id;
    } else if (id == 1) {
        type = MATROSKA_BLOCK_ADD_ID_TYPE_OPAQUE;
    } else if (matroska->is_webm) {
        type = id;
    } else {
        nx_log(matroska->ctx, NX_LOG_WARNING, "BlockAddID %" PRIu64 " has no mapping. Skipping\n", id);
        return 0;
    }

    if (type == MATROSKA_BLOCK_ADD_ID_TYPE_ITU_T_T35 && size >= 6 && data[0] == 0xB5 && data[1] == 0x00 &&
        data[2] == 0x3C && data[3] == 0x00 && data[4] == 0x01 && data[5] == 0x04) {
        size_t hdrplus_size = 0;
        NXDynamicHDRPlus *hdrplus = nx_dynamic_hdr_plus_alloc(&hdrplus_size);
        if (!hdrplus)
            return NXERROR(ENOMEM);
        int ret = nx_dynamic_hdr_plus_from_t35(hdrplus, data + 6, size - 6);
        if (ret < 0) {
            nx_free(hdrplus);
            return ret;
        }
        ret = nx_packet_side_data_attach(pkt, NX_PKT_DATA_DYNAMIC_HDR10_PLUS,
                                         reinterpret_cast<uint8_t *>(hdrplus), hdrplus_size);
        if (ret < 0) {
            nx_free(hdrplus);
            return ret;
        }
        return 0;
    }

    uint8_t *side_data = nx_packet_side_data_new(pkt, NX_PKT_DATA_MATROSKA_BLOCKADDITIONAL, (size_t)size + 8);
    if (!side_data)
        return NXERROR(ENOMEM);
    NX_WB64(side_data, type);
    memcpy(side_data + 8, data, size);
    return 0;
}

// The first frame of an H.264 or HEVC track without CodecPrivate: frames
// in start-code form carry their parameter sets and read as they are;
// length-prefixed ones cannot be split without the configuration, so the
// loss is named.
void check_missing_config(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXStream *st,
                          const uint8_t *data, int size)
{
    track->config_missing = 0;
    if ((size >= 3 && !data[0] && !data[1] && data[2] == 1) ||
        (size >= 4 && !data[0] && !data[1] && !data[2] && data[3] == 1))
        return;
    const bool hevc = st->codecpar->codec_id == NX_CODEC_ID_HEVC;
    char why[160];
    snprintf(why, sizeof(why), "its CodecPrivate (the %s configuration) is empty%s",
             hevc ? "HEVC" : "H.264", track->damaged ? " (its TrackEntry is damaged)" : "");
    nx_log(matroska->ctx, NX_LOG_WARNING, "Track %" PRIu64 " (video) cannot be read: %s.\n",
           track->num, why);
    kr_format_damage_lost(matroska->ctx, st->index, "track %" PRIu64 " (video, %s) cannot be read: %s",
                          track->num, hevc ? "hevc" : "h264", why);
    track->config_lost = 1;
}

int parse_frame(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXStream *st,
                NXBufferRef *buf, uint8_t *data, int pkt_size, bool owned, uint64_t timecode,
                uint64_t lace_duration, int64_t pos, int is_keyframe, KRMatroskaBlockMore *blockmore,
                int nb_blockmore, int64_t discard_padding)
{
    NXPacket *pkt = matroska->pkt;
    int res = 0;

    if (st->codecpar->codec_id == NX_CODEC_ID_WAVPACK) {
        uint8_t *wv_data = data;
        int wv_size = pkt_size;
        res = parse_wavpack(track, &wv_data, &wv_size);
        if (owned)
            nx_free(data);
        if (res < 0) {
            nx_log(matroska->ctx, NX_LOG_ERROR, "Error parsing a wavpack block.\n");
            return res;
        }
        data = wv_data;
        pkt_size = wv_size;
        owned = true;
    }
    if (st->codecpar->codec_id == NX_CODEC_ID_PRORES) {
        uint8_t *pr_data = data;
        int pr_size = pkt_size;
        res = parse_prores(track, &pr_data, &pr_size);
        if (res < 0) {
            if (owned)
                nx_free(data);
            nx_log(matroska->ctx, NX_LOG_ERROR, "Error parsing a prores block.\n");
            return res;
        }
        if (pr_data != data) {
            if (owned)
                nx_free(data);
            data = pr_data;
            pkt_size = pr_size;
            owned = true;
        }
    }

    if (!pkt_size && !nb_blockmore) {
        if (owned)
            nx_free(data);
        return 0;
    }
    if (track->config_missing && pkt_size)
        check_missing_config(matroska, track, st, data, pkt_size);
    if (track->config_lost) {
        if (owned)
            nx_free(data);
        return 0;
    }

    if (!matroska->is_webm && nb_blockmore) {
        const int strict = matroska->ctx->strict_std_compliance >= NX_COMPLIANCE_STRICT;
        if (!track->max_block_additional_id) {
            nx_log(matroska->ctx, strict ? NX_LOG_ERROR : NX_LOG_WARNING,
                   "Unexpected BlockAdditions found in a Block from Track with TrackNumber %" PRIu64
                   " where MaxBlockAdditionID is 0\n",
                   track->num);
            if (strict) {
                if (owned)
                    nx_free(data);
                return NXERROR_INVALIDDATA;
            }
        } else {
            for (int i = 0; i < nb_blockmore; i++) {
                if (blockmore[i].additional_id > track->max_block_additional_id) {
                    nx_log(matroska->ctx, strict ? NX_LOG_ERROR : NX_LOG_WARNING,
                           "BlockAddID %" PRIu64 " is higher than the reported MaxBlockAdditionID %" PRIu64
                           " for Track with TrackNumber %" PRIu64 "\n",
                           blockmore[i].additional_id, track->max_block_additional_id, track->num);
                    if (strict) {
                        if (owned)
                            nx_free(data);
                        return NXERROR_INVALIDDATA;
                    }
                }
            }
        }
    }

    res = attach_payload(pkt, buf, data, pkt_size, owned);
    if (res < 0)
        return res;
    pkt->stream_index = st->index;
    pkt->flags = is_keyframe ? NX_PKT_FLAG_KEY : 0;

    for (int i = 0; i < nb_blockmore; i++) {
        const KRMatroskaBlockMore *more = &blockmore[i];
        if (!more->additional.size)
            continue;
        res = parse_block_additional(matroska, track, pkt, more->additional.data, more->additional.size,
                                     more->additional_id);
        if (res < 0) {
            nx_packet_clear(pkt);
            return res;
        }
    }

    // Opus counts the samples to discard at 48 kHz, as its pre-skip.
    const int skip_rate =
        st->codecpar->codec_id == NX_CODEC_ID_OPUS ? 48000 : st->codecpar->sample_rate;
    if (discard_padding && skip_rate > 0) {
        const int64_t discard = nx_rescale_q(discard_padding, NXRational{1, 1000000000},
                                             NXRational{1, skip_rate});
        uint8_t *side_data = nx_packet_side_data_new(pkt, NX_PKT_DATA_SKIP_SAMPLES, 10);
        if (!side_data) {
            nx_packet_clear(pkt);
            return NXERROR(ENOMEM);
        }
        memset(side_data, 0, 10);
        const int64_t clipped = discard < -(int64_t)UINT32_MAX ? -(int64_t)UINT32_MAX
                                : discard > (int64_t)UINT32_MAX ? (int64_t)UINT32_MAX
                                                                 : discard;
        if (clipped < 1)
            NX_WL32(side_data, (uint32_t)(-clipped));
        else
            NX_WL32(side_data + 4, (uint32_t)clipped);
    }

    if (track->ms_compat)
        pkt->dts = (int64_t)timecode;
    else
        pkt->pts = (int64_t)timecode;
    pkt->pos = pos;
    pkt->duration = (int64_t)lace_duration;

    res = queue_packet(matroska, pkt);
    if (res < 0) {
        nx_packet_clear(pkt);
        return NXERROR(ENOMEM);
    }
    return 0;
}

} // namespace

int kr_matroska_decode_content(uint8_t **buf, int *buf_size, KRMatroskaTrack *track)
{
    const KRMatroskaTrackEncoding *encodings =
        static_cast<const KRMatroskaTrackEncoding *>(track->encodings.elem);
    uint8_t *data = *buf;
    const int isize = *buf_size;
    uint8_t *pkt_data = nullptr;
    int pkt_size = isize;

    if (pkt_size >= MAX_CONTENT_SIZE)
        return NXERROR_INVALIDDATA;

    switch (encodings[0].compression.algo) {
    case MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP: {
        const int header_size = encodings[0].compression.settings.size;
        const uint8_t *header = encodings[0].compression.settings.data;
        if (header_size && !header) {
            nx_log(nullptr, NX_LOG_ERROR, "Compression size but no data in headerstrip\n");
            return -1;
        }
        if (!header_size)
            return 0;
        pkt_size = isize + header_size;
        pkt_data = static_cast<uint8_t *>(nx_malloc(pkt_size + NX_INPUT_BUFFER_PADDING_SIZE));
        if (!pkt_data)
            return NXERROR(ENOMEM);
        memcpy(pkt_data, header, header_size);
        memcpy(pkt_data + header_size, data, isize);
        break;
    }
    case MATROSKA_TRACK_ENCODING_COMP_LZO: {
        int result;
        do {
            // An empty input still gets a few bytes to try, so that the
            // size grows.
            const int olen = pkt_size > 0 ? pkt_size : 1;
            pkt_size = (int)((int64_t)olen * 3 > MAX_CONTENT_SIZE ? MAX_CONTENT_SIZE + 1 : olen * 3);
            if (pkt_size > MAX_CONTENT_SIZE && olen >= MAX_CONTENT_SIZE) {
                result = NX_LZO_OUTPUT_EXHAUSTED;
                break;
            }
            uint8_t *newpktdata = static_cast<uint8_t *>(
                nx_realloc(pkt_data, (size_t)pkt_size + 12 + NX_INPUT_BUFFER_PADDING_SIZE));
            if (!newpktdata) {
                nx_free(pkt_data);
                return NXERROR(ENOMEM);
            }
            pkt_data = newpktdata;
            int insize = isize;
            int outsize = pkt_size;
            result = nx_lzo1x_decode(pkt_data, &outsize, data, &insize);
            if (!result)
                pkt_size -= outsize;
        } while (result == NX_LZO_OUTPUT_EXHAUSTED && pkt_size < MAX_CONTENT_SIZE);
        if (result) {
            nx_free(pkt_data);
            return NXERROR_INVALIDDATA;
        }
        break;
    }
    default:
        return NXERROR_INVALIDDATA;
    }

    memset(pkt_data + pkt_size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    *buf = pkt_data;
    *buf_size = pkt_size;
    return 0;
}

namespace {

// The block's time where it may have wrapped: what the run puts it at
// decides, in the streams' ticks.
[[gnu::noinline]] int64_t wrapped_rel_time(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track,
                                           uint64_t cluster_time, int16_t stated, int64_t step)
{
    int64_t place = 0, off = 0;
    const int64_t base = cluster_base(cluster_time, track);
    const int64_t range = stream_ticks(matroska, REL_TIME_RANGE);
    if (step <= 0 || range <= 0 || __builtin_add_overflow(track->run_last, step, &place) ||
        __builtin_sub_overflow(stream_ticks(matroska, base + stated), place, &off) ||
        (off >= -range / 2 && off <= range / 2) || (off < 0 && track->run_restarted))
        return stated;
    const int64_t far = off < 0 ? -off : off;
    const int64_t wraps = far / range + (far % range > range / 2);
    if (wraps > (INT64_MAX / 4) / REL_TIME_RANGE)
        return stated;
    const int64_t rel = stated + (off < 0 ? wraps : -wraps) * REL_TIME_RANGE;
    const int64_t tolerance = std::min(step / 4, range / 16);
    int64_t miss = 0;
    if (base + rel < 0 || __builtin_sub_overflow(stream_ticks(matroska, base + rel), place, &miss) ||
        miss < -tolerance || miss > tolerance)
        return stated;
    return rel;
}

// A writer that times its Clusters by one track and interleaves another
// behind it (matroskamux at a fine TimestampScale, its audio behind H.264
// with B-frames) writes a block that lies before its Cluster's Timestamp
// by more than the 16-bit range with a multiple of the range added: the
// block reads as later than it is (a writer that let a Cluster run past
// the range would make its late blocks read as earlier). The track's run
// of blocks says where the block lies: the stated time is taken unless it
// is more than half the range from that place and a multiple of the range
// takes it there, within a quarter of the step and an eighth of half the
// range (so that one multiple alone fits).
// After a seek or damage the run starts from the first block met, which
// may itself be one so wrapped: a block is then moved earlier only, and a
// block stated earlier than the run's place starts the run again, so that
// the run comes back to the blocks' own times.
// A block whose own Cluster explains its time is never moved: the one that
// opens its Cluster at the Cluster's Timestamp (the writer timed the
// Cluster by it; the later blocks of its track there lie after it, within
// the range). A gap before such a block is a gap, whatever its length.
int64_t run_rel_time(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track, uint64_t cluster_time,
                     int16_t stated)
{
    // Audio alone: each of its blocks starts where the one before it ends,
    // where video frames out of presentation order jump about.
    if (track->type != MATROSKA_TRACK_TYPE_AUDIO || !track->run_known || cluster_time == (uint64_t)-1)
        return stated;
    if (!stated && matroska->cluster_opener == track->num && matroska->cluster_opener_time == cluster_time)
        return stated;
    const int64_t step = track->run_duration > 0 ? track->run_duration : track->run_step;
    int64_t place = 0, off = 0;
    // Every block but a wrapped one: the Segment's ticks, exact in a
    // double, within half the range of where the run puts it.
    if (step > 0 && !matroska->late_time_scale && track->time_scale == 1.0 && cluster_time < (1ULL << 53) &&
        !__builtin_add_overflow(track->run_last, step, &place) &&
        !__builtin_sub_overflow((int64_t)cluster_time + stated, place, &off) && off >= -REL_TIME_RANGE / 2 &&
        off <= REL_TIME_RANGE / 2)
        return stated;
    return wrapped_rel_time(matroska, track, cluster_time, stated, step);
}

} // namespace

// The run of a track's blocks does not place a video block, nor an audio
// block whose run starts again after a seek or a lost block from a block
// that may be wrapped: the grid of the track's frames may.
int64_t kr_matroska_block_rel_time(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track,
                                   uint64_t cluster_time, int16_t stated)
{
    const int64_t rel = run_rel_time(matroska, track, cluster_time, stated);
    return track->grid.fits < KR_FRAME_GRID_TRUSTED ? rel
                                                    : kr_matroska_frame_rel_time(matroska, track, cluster_time, stated, rel);
}

void kr_matroska_note_cluster_opener(KRMatroskaDemuxContext *matroska, int64_t cluster_pos, uint64_t cluster_time,
                                     uint64_t track, int16_t stated)
{
    if (matroska->opened_cluster == cluster_pos)
        return;
    matroska->opened_cluster = cluster_pos;
    matroska->cluster_opener = stated ? 0 : track;
    matroska->cluster_opener_time = cluster_time;
}

namespace {

// Where each Vorbis frame of a block ends, in the stream's time base from
// the block's start: a frame holds a quarter of its window and a quarter of
// the one before it (a long window tells the one before; a short one takes
// it from the frame read before it, or none where that is not known, so
// that a frame is never timed past where it starts). False where a frame
// is not a Vorbis audio packet (or is empty): the block is then timed as
// before.
bool vorbis_lace_ends(KRMatroskaTrack *track, const NXStream *st, const uint8_t *data, int size,
                      const uint32_t lace_size[], int laces, uint64_t lace_end[])
{
    if (!track->vorbis_parser && !track->vorbis_parser_failed) {
        track->vorbis_parser = nx_vorbis_parser_init(st->codecpar->extradata, st->codecpar->extradata_size);
        track->vorbis_parser_failed = !track->vorbis_parser;
        if (track->vorbis_parser)
            track->vorbis_parser->previous_blocksize = 0;
    }
    const int rate = st->codecpar->sample_rate;
    if (!track->vorbis_parser || rate <= 0 || track->needs_decoding)
        return false;
    const uint8_t *p = data;
    int64_t samples = 0;
    bool ok = true;
    // The ends rescaled as nx_rescale_q does (to the nearest, halves up),
    // without a call per frame, where each factor fits in 31 bits.
    const int64_t mul = st->time_base.den, div = (int64_t)st->time_base.num * rate;
    const bool direct = st->time_base.num > 0 && mul > 0 && mul <= INT32_MAX && div <= INT32_MAX;
    for (int n = 0; n < laces; n++) {
        if ((int64_t)lace_size[n] > size - (p - data))
            return false;
        int flags = 0;
        const int s = nx_vorbis_packet_duration(track->vorbis_parser, p, (int)lace_size[n], &flags);
        if (s <= 0 || flags) {
            // The window before the next frame is not known.
            track->vorbis_parser->previous_blocksize = 0;
            ok = false;
        }
        samples += s > 0 ? s : 0;
        lace_end[n] = direct && samples <= INT32_MAX
                          ? (uint64_t)((samples * mul + div / 2) / div)
                          : (uint64_t)nx_rescale_q(samples, NXRational{1, rate}, st->time_base);
        p += lace_size[n];
    }
    return ok;
}

// Whether a Vorbis block's stated duration is longer than its frames can
// last (their lengths, and the window before the first where it was not
// known, with the rounding of both): damage, which its track's next block
// names; the track's run steps by the frames' lengths meanwhile.
bool longer_than_vorbis_frames(const KRMatroskaTrack *track, const NXStream *st, uint64_t stated, uint64_t frames)
{
    // The window before is never less than nothing: a block as long as
    // its frames, or one tick longer, needs no look at it.
    if (stated <= frames + 1)
        return false;
    const int64_t unknown = nx_rescale_q(track->vorbis_parser->blocksize[1] / 4 + 1,
                                         NXRational{1, st->codecpar->sample_rate}, st->time_base);
    return stated > frames + (uint64_t)unknown + 1;
}

} // namespace

int kr_matroska_parse_block(KRMatroskaDemuxContext *matroska, NXBufferRef *buf, uint8_t *data,
                            int size, int64_t pos, uint64_t cluster_time, uint64_t block_duration,
                            int is_keyframe, KRMatroskaBlockMore *blockmore, int nb_blockmore,
                            int64_t cluster_pos, int64_t discard_padding)
{
    uint64_t num;
    uint32_t lace_size[MAX_LACES];
    int n, flags, laces = 0;
    int res;

    res = kr_ebml_read_num_mem(data, size, 8, &num);
    if (res < 0)
        return res;
    data += res;
    size -= res;

    KRMatroskaTrack *track = kr_matroska_find_track_by_num(matroska, num);
    if (!track || size < 3)
        return NXERROR_INVALIDDATA;

    NXStream *st = track->stream;
    if (!st) {
        nx_log(matroska->ctx, NX_LOG_VERBOSE,
               "No stream associated to TrackNumber %" PRIu64 ". Ignoring Block with this TrackNumber.\n",
               num);
        return 0;
    }
    // With many tracks, the stream's index and its end (where a key block's
    // entry goes) lie far back in the caches: both are asked for while the
    // block is read, the end once the record that points to it came.
    const KRStreamInternal *index_of = kr_sti(st);
    __builtin_prefetch(&index_of->nb_index_entries);
    // A Void met since the track's last block may have taken blocks of it:
    // looked at before the block moves the track's times on.
    if (matroska->cluster_void_bytes != track->void_mark)
        kr_matroska_check_void_gap(matroska, track, st, cluster_time, data, size, block_duration, pos);
    // Of every track, read or not: a Cluster's Timestamp is judged by all
    // its blocks, and any may open it.
    kr_matroska_note_block_time(track, cluster_time, (int16_t)NX_RB16(data));
    kr_matroska_note_cluster_opener(matroska, cluster_pos, cluster_time, num, (int16_t)NX_RB16(data));
    kr_matroska_mark_cluster(matroska, cluster_pos, cluster_time);
    if (st->discard >= NX_DISCARD_ALL)
        return 0;
    if (block_duration > INT64_MAX)
        block_duration = INT64_MAX;

    const int16_t block_time = (int16_t)NX_RB16(data);
    data += 2;
    flags = *data++;
    size -= 3;
    // Writers may leave the key flag off audio whose frames stand alone
    // (matroskamux on AAC, PCM, MP3, Opus): such a frame is a key frame all
    // the same, for the index and for a seek's first frame. Its bytes are
    // asked only when they are the one frame as written.
    if (is_keyframe == -1) {
        const bool whole = !(flags & 0x06) && !track->needs_decoding;
        is_keyframe = (flags & 0x80) || (track->type == MATROSKA_TRACK_TYPE_AUDIO &&
                                         kr_audio_frame_stands_alone(st->codecpar, whole ? data : nullptr,
                                                                     whole ? size : 0))
                          ? NX_PKT_FLAG_KEY
                          : 0;
    } else if (is_keyframe && !kr_matroska_group_block_key(track, flags, data, size)) {
        is_keyframe = 0;
    }

    if (index_of->nb_index_entries)
        __builtin_prefetch(&index_of->index_entries[index_of->nb_index_entries - 1].timestamp);

    uint64_t timecode = NX_NOPTS_VALUE;
    const bool time_known = cluster_time != (uint64_t)-1 &&
                            (block_time >= 0 || cluster_time >= (uint64_t)-block_time);
    if (time_known) {
        const int64_t base = cluster_base(cluster_time, track);
        // The check of cued times may have worked it out just before.
        const bool cued = matroska->cued_rel_track == track && matroska->cued_rel_cluster_time == cluster_time &&
                          matroska->cued_rel_stated == block_time;
        const int64_t rel =
            cued ? matroska->cued_rel : kr_matroska_block_rel_time(matroska, track, cluster_time, block_time);
        uint64_t ticks = (uint64_t)base + (uint64_t)rel;
        if (matroska->late_time_scale)
            ticks = (uint64_t)late_ticks(matroska, (int64_t)ticks);
        if (rel != block_time && !track->wrap_noted) {
            // The file is intact: its writer only wrote these times so.
            track->wrap_noted = 1;
            nx_log(matroska->ctx, NX_LOG_VERBOSE,
                   "Track %" PRIu64 " (%s): blocks that lie more than 32768 ticks from their Cluster's "
                   "Timestamp have the relative time their writer wrapped; they are read at their place in "
                   "the track (the first at %.6f s, stated at %.6f s).\n",
                   track->num, track->type == MATROSKA_TRACK_TYPE_VIDEO ? "video" : "audio",
                   (double)(int64_t)ticks * st->time_base.num / st->time_base.den,
                   (double)stream_ticks(matroska, base + block_time) * st->time_base.num / st->time_base.den);
        }
        kr_matroska_note_frame(matroska, track, cluster_time, block_time, rel);
        if (track->type == MATROSKA_TRACK_TYPE_AUDIO) {
            // A late Info's scale may take one block near the end of the
            // range and the next below 0: no step between them.
            int64_t step = 0;
            track->run_step =
                track->run_known && !__builtin_sub_overflow((int64_t)ticks, track->run_last, &step) ? step : 0;
            track->run_last = (int64_t)ticks;
            track->run_duration = 0;
            track->run_known = 1;
        }
        // Unsigned arithmetic: a hostile codec delay wraps instead of
        // overflowing.
        timecode = ticks - (uint64_t)track->codec_delay_in_track_tb;
        matroska->blocks_timed = 1;
        if (track->lace_pending)
            kr_matroska_check_lace_spread(matroska, track, st, (int64_t)timecode, cluster_pos);
        if (track->type == MATROSKA_TRACK_TYPE_SUBTITLE && timecode < (uint64_t)track->end_timecode) {
            is_keyframe = 0; // overlapping subtitles are not key frames
        } else if (is_keyframe) {
            kr_reduce_index(matroska->ctx, st->index);
            nx_add_index_entry(st, cluster_pos, (int64_t)timecode, 0, 0, NX_INDEX_FLAG_KEYFRAME);
        }
    }

    // Audio is judged once its duration is known, below.
    if (track->type != MATROSKA_TRACK_TYPE_AUDIO &&
        kr_matroska_seek_skips(matroska, track, st, timecode, block_duration, is_keyframe, cluster_pos))
        return 0;

    res = parse_laces(matroska, &data, &size, (flags & 0x06) >> 1, lace_size, &laces);
    if (res < 0)
        return res;

    bool trust_default_duration = true;
    if (track->audio.samplerate == 8000 && st->codecpar->codec_id == NX_CODEC_ID_AC3 &&
        (st->codecpar->sample_rate != 8000 || !st->codecpar->frame_size))
        trust_default_duration = false;

    const bool from_default = !block_duration;
    if (block_duration && matroska->late_time_scale)
        block_duration = (uint64_t)late_ticks(matroska, (int64_t)std::min<uint64_t>(block_duration, INT64_MAX));
    if (!block_duration && trust_default_duration)
        block_duration = std::min<uint64_t>(track->default_duration * laces / matroska->time_scale, INT64_MAX);

    // Opus blocks usually carry no duration, and a laced one would leave
    // every lace after the first without a timestamp: each packet's TOC
    // tells its length. lace_end[n] is where lace n ends, in the stream's
    // time base, from the block's start.
    uint64_t lace_end[MAX_LACES];
    bool opus_laces = false;
    if (!block_duration && st->codecpar->codec_id == NX_CODEC_ID_OPUS) {
        const uint8_t *p = data;
        int64_t samples = 0;
        opus_laces = true;
        for (n = 0; n < laces && opus_laces; n++) {
            const int s = (int64_t)lace_size[n] <= size - (p - data)
                              ? kr_opus_packet_samples(p, (int)lace_size[n])
                              : 0;
            samples += s;
            lace_end[n] = (uint64_t)nx_rescale_q(samples, NXRational{1, 48000}, st->time_base);
            opus_laces = s > 0;
            p += lace_size[n];
        }
        if (opus_laces) {
            block_duration = lace_end[laces - 1];
            // The frame size is the first packet's, for writers that
            // want one (an MP4 track).
            if (!st->codecpar->frame_size) {
                st->codecpar->frame_size = kr_opus_packet_samples(data, (int)lace_size[0]);
                kr_mark_context_update(matroska->ctx, st);
            }
        }
    }

    // Vorbis blocks carry no duration either (the frames' lengths differ
    // with their windows). Every frame is read by the parser, so that the
    // next block's first frame knows the window before it.
    const bool vorbis_frames = st->codecpar->codec_id == NX_CODEC_ID_VORBIS &&
                               vorbis_lace_ends(track, st, data, size, lace_size, laces, lace_end);
    const bool vorbis_laces = vorbis_frames && laces > 1 && !block_duration;
    if (vorbis_laces)
        block_duration = lace_end[laces - 1];

    if (track->type == MATROSKA_TRACK_TYPE_AUDIO &&
        kr_matroska_seek_skips(matroska, track, st, timecode, block_duration, is_keyframe, cluster_pos))
        return 0;

    if (time_known) {
        // The end is kept within int64 so that a huge duration cannot wrap.
        const int64_t end = (int64_t)timecode > INT64_MAX - (int64_t)block_duration
                                ? INT64_MAX
                                : (int64_t)(timecode + block_duration);
        if (end > track->end_timecode)
            track->end_timecode = end;
        if (track->pcm_frame_bytes >= 0) {
            // A block of the run's usual size with no Void since the last
            // one only moves the run's end; the rest is looked at apart.
            const int64_t t = (int64_t)timecode;
            if (track->pcm_frame_bytes > 0 && size == track->pcm_run_size && t >= 0 && t <= INT64_MAX / 4 &&
                matroska->cluster_void_bytes == track->pcm_run_voids) {
                track->pcm_run_end = t + track->pcm_run_ticks;
                track->pcm_run_known = 1;
            } else {
                kr_matroska_check_pcm_run(matroska, track, st, t, size, pos);
            }
        }
        // The run goes on by what the block can last: a wrap is not taken
        // from a duration that its frames contradict, and a Vorbis frame
        // alone lasts what its window says.
        if (track->type == MATROSKA_TRACK_TYPE_AUDIO)
            track->run_duration =
                vorbis_frames && (!block_duration ||
                                  longer_than_vorbis_frames(track, st, block_duration, lace_end[laces - 1]))
                    ? (int64_t)lace_end[laces - 1]
                    : (int64_t)block_duration;
    }

    const uint64_t block_start = timecode;
    for (n = 0; n < laces; n++) {
        if (n == laces - 1 && n && time_known && !opus_laces && !vorbis_laces && timecode != (uint64_t)NX_NOPTS_VALUE &&
            block_duration) {
            track->lace_pending = 1;
            track->lace_count = laces;
            track->lace_pos = pos;
            track->lace_start = (int64_t)block_start;
            track->lace_last_time = (int64_t)timecode;
            track->lace_from_default = from_default;
            track->lace_cluster = cluster_pos;
            track->lace_cluster_time = cluster_time;
        }
        const uint64_t lace_duration =
            opus_laces || vorbis_laces ? lace_end[n] - (n ? lace_end[n - 1] : 0)
                       : block_duration * (n + 1) / laces - block_duration * n / laces;
        uint8_t *out_data = data;
        int out_size = (int)lace_size[n];
        bool owned = false;

        if ((int64_t)lace_size[n] > size)
            return NXERROR_INVALIDDATA;

        // An empty lace holds no frame, compressed or not: a stripped
        // header put back on nothing would be a frame the file does not
        // hold, 256 of them for a byte of block.
        if (track->needs_decoding && lace_size[n]) {
            res = kr_matroska_decode_content(&out_data, &out_size, track);
            if (res < 0)
                return res;
            owned = out_data != data;
        }

        if (track->audio.interleaved) {
            res = parse_rm_audio(matroska, track, st, out_data, out_size, timecode, pos);
            if (owned)
                nx_free(out_data);
            if (res < 0)
                return res;
        } else if (st->codecpar->codec_id == NX_CODEC_ID_WEBVTT) {
            res = parse_webvtt(matroska, track, st, buf, out_data, out_size, owned, timecode,
                               lace_duration, pos);
            if (res < 0)
                return res;
        } else {
            res = parse_frame(matroska, track, st, buf, out_data, out_size, owned, timecode, lace_duration,
                              pos, is_keyframe, blockmore, nb_blockmore, discard_padding);
            if (res < 0)
                return res;
        }

        if (timecode != (uint64_t)NX_NOPTS_VALUE)
            timecode = lace_duration ? timecode + lace_duration : (uint64_t)NX_NOPTS_VALUE;
        data += lace_size[n];
        size -= (int)lace_size[n];
    }
    return 0;
}

int kr_matroska_split_laces(KRMatroskaDemuxContext *matroska, uint8_t **buf, int *buf_size, int type,
                            uint32_t lace_size[KR_MATROSKA_MAX_LACES], int *laces)
{
    return parse_laces(matroska, buf, buf_size, type, lace_size, laces);
}

// Reads a block of the current Cluster at the Cluster's time; damage inside
// a block read whole costs that block only.
int kr_matroska_read_block(KRMatroskaDemuxContext *matroska, const KRMatroskaCluster *cluster, KRMatroskaBlock *block)
{
    const int is_keyframe = block->non_simple ? block->reference_count == 0 : -1;
    const int res = kr_matroska_parse_block(matroska, block->bin.buf, block->bin.data, block->bin.size,
                                            block->bin.pos, cluster->timecode, block->duration, is_keyframe,
                                            static_cast<KRMatroskaBlockMore *>(block->blockmore.elem),
                                            block->blockmore.nb_elem, cluster->pos, block->discard_padding);
    // The block was read whole, so its element's size was intact: damage
    // inside it costs that block only, and reading goes on with the next
    // one.
    if (res == NXERROR_INVALIDDATA) {
        kr_matroska_block_lost(matroska, block);
        return 0;
    }
    return res;
}

namespace {

// Where the element about to be parsed starts (its id may have been read).
int64_t element_start(KRMatroskaDemuxContext *matroska)
{
    // Asked for every element: the read position from the buffer, as the
    // seek function gives it for a context that reads.
    const NXIOContext *pb = matroska->ctx->pb;
    const int64_t at = pb->pos - (pb->data_end - pb->cursor);
    return matroska->current_id ? at - kr_ebml_id_length(matroska->current_id) : at;
}

// One step of cluster parsing: a level-1 element or a Cluster header at the
// Segment level, or one block inside a Cluster.
int parse_cluster_step(KRMatroskaDemuxContext *matroska)
{
    KRMatroskaCluster *cluster = &matroska->current_cluster;
    KRMatroskaBlock *block = &cluster->block;
    int res = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    nx_assert0(matroska->num_levels <= 2U);
#pragma GCC diagnostic pop

    // Held blocks being read at their time come before anything after them.
    if (matroska->held_releasing)
        return kr_matroska_release_next(matroska);

    if (matroska->num_levels < 2 && matroska->nb_held && !matroska->time_doubt) {
        // The Cluster has ended (or was left on damage) without its
        // Timestamp: its held blocks are timed by a cue or named now.
        res = kr_matroska_release_held(matroska);
        if (res < 0 || matroska->held_releasing)
            return res;
    }

    if (matroska->num_levels < 2) {
        // The Cluster has ended: the blocks cued in it and not met are missing.
        if (cluster->cued_next < cluster->cued_end)
            kr_matroska_check_cued_block(matroska, cluster, -1, nullptr);
        if (cluster->cued_time_first < cluster->cued_time_end)
            kr_matroska_check_cued_times_at_end(matroska, cluster);
        if (matroska->pcm_loss_pending)
            kr_matroska_name_pcm_loss(matroska);
    }

    if (matroska->num_levels == 1) {
        const int64_t elem_at = element_start(matroska);
        bool info_read = false;
        if (matroska->info_awaited && (elem_at == matroska->info_awaited || matroska->info_awaited < 0)) {
            res = kr_matroska_read_late_info(matroska, &info_read);
            if (res < 0 && !info_read)
                return res;
        }
        bool tags_read = false;
        if (!info_read) {
            res = kr_matroska_read_late_tags(matroska, elem_at, &tags_read);
            if (res < 0 && !tags_read)
                return res;
        }
        bool cues_read = false;
        if (!info_read && !tags_read && matroska->nb_late_voids) {
            res = kr_matroska_read_late_cues(matroska, &cues_read);
            if (res < 0 && !cues_read)
                return res;
        }
        if (!info_read && !tags_read && !cues_read)
            res = kr_ebml_parse_element(matroska, kr_matroska_segment, nullptr);
        if (res == KR_EBML_STOP && !matroska->cue_witnesses_made)
            // Read from the start: every cued Cluster is to be met.
            kr_matroska_make_witnesses(matroska);
        if (res >= 0)
            kr_matroska_check_cued_cluster(matroska, elem_at, res == KR_EBML_STOP);
        if (res == KR_EBML_STOP) {
            // At a Cluster: read its Timestamp and stop before its first block.
            cluster->pos = nxio_tell(matroska->ctx->pb) - 4;
            cluster->timecode_count = 0;
            cluster->time_lost_logged = 0;
            cluster->cues_tried = 0;
            cluster->timecode_damaged = 0;
            cluster->void_at = 0;
            res = kr_ebml_parse_element(matroska, kr_matroska_cluster_enter, cluster);
            if (res < 0)
                return res;
            if (matroska->time_doubt) {
                res = kr_matroska_settle_doubt(matroska, cluster->timecode_count && cluster->timecode <= INT64_MAX
                                                             ? (int64_t)cluster->timecode
                                                             : -1);
                if (res < 0)
                    return res;
            }
            const KRMatroskaLevel *level = &matroska->levels[1];
            cluster->data_start = level->start;
            cluster->end = level->length == EBML_UNKNOWN_LENGTH ||
                                   level->length > (uint64_t)(INT64_MAX - level->start)
                               ? -1
                               : level->start + (int64_t)level->length;
            kr_matroska_find_cued_blocks(matroska, cluster);
            kr_matroska_check_cluster_time(matroska, cluster, cluster->end);
            // The blocks held before this Cluster are read before its own.
            if (matroska->held_releasing)
                return res;
        }
    }

    if (matroska->num_levels == 2) {
        const bool timed = cluster->timecode_count;
        const int64_t elem_at = element_start(matroska);
        res = kr_ebml_parse_element(matroska, kr_matroska_cluster_parsing, cluster);
        if (res >= 0 && block->non_simple && !block->bin.buf)
            kr_matroska_group_without_block(matroska, cluster, elem_at);
        if (res >= 0 && cluster->cued_next < cluster->cued_end)
            kr_matroska_check_cued_block(matroska, cluster, elem_at, block->bin.size > 0 ? block : nullptr);
        if (res >= 0 && cluster->cued_time_first < cluster->cued_time_end) {
            if (block->bin.size > 0 && timed)
                kr_matroska_check_cued_time(matroska, cluster, block);
            else if (block->bin.size > 0)
                // Blocks read before the Cluster's time: not judged.
                cluster->cued_times_met = ~0ULL;
        }
        if (res >= 0 && !timed && cluster->timecode_count && matroska->nb_held) {
            // The Timestamp came after blocks: they are read with it, in
            // their order, as if it had come first.
            const int ret = kr_matroska_release_held(matroska);
            if (ret < 0)
                res = ret;
        }
        if (res >= 0 && block->bin.size > 0) {
            const int ret = cluster->timecode_count && !matroska->held_releasing
                                ? kr_matroska_read_block(matroska, cluster, block)
                                : kr_matroska_block_without_time(matroska, block);
            if (ret < 0)
                res = ret;
        }
        // A block without additions owns its payload only: no walk of
        // the BlockGroup's syntax for it.
        if (block->blockmore.elem || block->blockmore.nb_elem)
            kr_ebml_free(kr_matroska_blockgroup, block);
        else if (block->bin.buf)
            nx_buffer_unref(&block->bin.buf);
        *block = KRMatroskaBlock{};
        matroska->cued_rel_track = nullptr;
    } else if (!matroska->num_levels) {
        NXIOContext *pb = matroska->ctx->pb;
        if (kr_matroska_followed(matroska)) {
            // A followed file ends at the size its Segment states: nothing
            // after it is waited for.
            matroska->done = 1;
            return NXERROR_EOF;
        }
        if (!nxio_feof(pb)) {
            nxio_r8(pb);
            if (!nxio_feof(pb)) {
                nx_log(matroska->ctx, NX_LOG_WARNING, "File extends beyond end of segment.\n");
                matroska->after_segment = nxio_tell(pb) - 1;
                return NXERROR_INVALIDDATA;
            }
        }
        matroska->done = 1;
        return NXERROR_EOF;
    }
    return res;
}

// What the header's own hold keeps: it is there so that the first Cluster
// can be held from its very start; past this (large attachments) it
// lapses, and the first Cluster is held from its id on.
constexpr int64_t HEADER_HOLD_BYTES = 1 << 20;

// Through input read in one pass, the bytes from the Cluster of the entry
// the seek would take now are kept as the read goes on, for the seek to
// come back to (those of the Cluster being read when there is no entry
// yet, or when the entry's bytes are gone already).
void keep_for_seek(KRMatroskaDemuxContext *matroska, const KRStreamInternal *sti, int index)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t entry_pos =
        index >= 0 ? kr_matroska_lookback(matroska, sti->index_entries[index].pos, sti->index_entries[index].timestamp)
                   : -1;
    const int64_t here = matroska->num_levels == 2 ? matroska->current_cluster.pos : element_start(matroska);
    if (entry_pos >= 0 &&
        (krio_hold_start(pb) == entry_pos || krio_hold_from(pb, entry_pos, kr_matroska_seek_hold(matroska)) >= 0)) {
        kr_matroska_seek_hold_fallback(matroska, here);
        return;
    }
    const int64_t hold = kr_matroska_seek_hold(matroska);
    if (krio_hold_start(pb) != here && krio_hold_from(pb, here, hold) < 0)
        krio_hold_from(pb, nxio_tell(pb), hold);
}

// The walk of the Segment starts afresh where the input now is: in the
// Segment, no element begun, nothing ended. A seek leaves the walk so on
// every return, whatever the read-ahead before it met (an element that
// broke off inside a BlockGroup leaves its levels open).
void restart_walk(KRMatroskaDemuxContext *matroska)
{
    matroska->num_levels = 1;
    matroska->current_id = 0;
    matroska->unknown_count = 0;
    matroska->done = 0;
    matroska->end_error = 0;
    matroska->seeks++;
}

} // namespace

void kr_matroska_keep_read_ahead(KRMatroskaDemuxContext *matroska, int64_t pos, bool clusters)
{
    NXFormatContext *s = matroska->ctx;
    NXIOContext *pb = s->pb;
    if (pb->seekable & NXIO_SEEKABLE_NORMAL)
        return;
    if (pos < 0) {
        krio_release_hold(pb);
        matroska->probe_hold = 0;
        return;
    }
    // The probe reads about probesize bytes of packets.
    const int64_t max = clusters ? NXMAX(kr_matroska_seek_hold(matroska),
                                         s->probesize > INT64_MAX / 2 ? INT64_MAX : 2 * s->probesize)
                                 : HEADER_HOLD_BYTES;
    matroska->probe_hold = krio_hold_from(pb, pos, max) >= 0 || krio_hold_from(pb, nxio_tell(pb), max) >= 0;
}

int kr_matroska_read_packet(NXFormatContext *s, NXPacket *pkt)
{
    KRMatroskaDemuxContext *matroska = static_cast<KRMatroskaDemuxContext *>(s->priv_data);
    int ret = 0;

    if (matroska->probe_hold && !kr_fci(s)->finding_stream_info) {
        // The probe is over: what it read ahead is not come back to, and
        // the buffer goes back to its size.
        krio_release_hold(s->pb);
        matroska->probe_hold = 0;
    }

    if (matroska->resync_pos == -1) {
        // Generic seeking moved the I/O context.
        matroska->resync_pos = nxio_tell(s->pb);
        kr_matroska_witness_reset(matroska);
        kr_matroska_cues_after_seek(matroska);
    }

    while (!matroska->queue.head) {
        if (matroska->done && matroska->nb_held) {
            // The input ended inside a Cluster still waiting for its
            // Timestamp: its held blocks are timed by a cue or named.
            const int err = matroska->held_releasing ? kr_matroska_release_next(matroska)
                                                     : kr_matroska_release_held(matroska);
            if (err < 0 && !matroska->end_error)
                matroska->end_error = err;
            continue;
        }
        if (matroska->done && matroska->pcm_loss_pending)
            kr_matroska_name_pcm_loss(matroska);
        if (matroska->done && !matroska->void_ends_checked)
            kr_matroska_check_void_ends(matroska);
        if (matroska->done && matroska->info_awaited)
            // The read ended before the Info that the SeekHead places.
            kr_matroska_late_info_lost(matroska);
        if (matroska->done)
            return ret < 0 ? ret : matroska->end_error ? matroska->end_error : NXERROR_EOF;
        const int64_t after_segment = matroska->after_segment;
        matroska->cut_found = 0;
        const int err = parse_cluster_step(matroska);
        const bool cut = err < 0 && matroska->cut_found;
        if (cut && !matroska->done && nxio_feof(s->pb)) {
            // The input ends inside an element: nothing after it can be
            // read, so the read ends here, the loss named (after the Info
            // awaited, as a read that could go to it first names it).
            if (matroska->info_awaited)
                kr_matroska_late_info_lost(matroska);
            kr_matroska_name_cut(matroska);
            matroska->done = 1;
            continue;
        }
        if (err < 0 && !matroska->done) {
            // Damage: reading goes on after it, but the end of the file is
            // then reported with the first damage's error rather than as a
            // clean end, so that what was lost is not taken as complete.
            // Bytes after a complete Segment lose nothing.
            const bool trailing = matroska->after_segment != after_segment;
            const int end_error = matroska->end_error;
            if (!matroska->end_error && !trailing)
                matroska->end_error = err;
            ret = kr_matroska_resync(matroska, matroska->resync_pos);
            // What follows the damage is not what followed the blocks
            // before it.
            kr_matroska_witness_reset(matroska);
            if (ret == NXERROR_EOF && matroska->done && cut) {
                // An element that runs past the end of the file, with
                // nothing whole after it: the file was cut there.
                matroska->end_error = end_error;
                if (matroska->info_awaited)
                    kr_matroska_late_info_lost(matroska);
                kr_matroska_name_cut(matroska);
                ret = 0;
                continue;
            }
            if (ret == NXERROR_EOF && matroska->done) {
                if (trailing && !matroska->end_error)
                    nx_log(matroska->ctx, NX_LOG_WARNING,
                           "%" PRId64 " bytes after the end of the Segment ignored.\n",
                           nxio_tell(s->pb) - matroska->after_segment);
                ret = matroska->end_error ? matroska->end_error : NXERROR_EOF;
            }
        }
    }

    kr_packet_list_get(&matroska->queue, pkt);
    matroska->queued--;
    // Only the packet's own track is looked at: a walk of every track per
    // packet grew with their count. Only a video track holds a palette and
    // only AAC has its start made out, so other audio needs no track.
    const NXCodecParameters *par =
        (unsigned)pkt->stream_index < s->nb_streams ? s->streams[pkt->stream_index]->codecpar : nullptr;
    if (par && par->codec_type == NXMEDIA_TYPE_AUDIO && par->codec_id != NX_CODEC_ID_AAC)
        return 0;
    KRMatroskaTrack *track = kr_matroska_track_of_stream(matroska, pkt->stream_index);
    if (track && track->has_palette) {
        uint8_t *pal = nx_packet_side_data_new(pkt, NX_PKT_DATA_PALETTE, 1024);
        if (!pal)
            nx_log(s, NX_LOG_ERROR, "Cannot append palette to packet\n");
        else
            memcpy(pal, track->palette, 1024);
        track->has_palette = 0;
    }
    // The start of a track is made out for AAC alone: other tracks skip
    // the call.
    if (track && track->type == MATROSKA_TRACK_TYPE_AUDIO && track->stream &&
        track->stream->codecpar->codec_id == NX_CODEC_ID_AAC)
        kr_matroska_track_start(matroska, track, pkt);
    return 0;
}

int kr_matroska_read_seek(NXFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    KRMatroskaDemuxContext *matroska = static_cast<KRMatroskaDemuxContext *>(s->priv_data);
    KRMatroskaTrack *tracks = nullptr;
    NXStream *st = s->streams[stream_index];
    KRStreamInternal *sti = kr_sti(st);
    int i, index, ret = -1;
    int64_t target;
    // The read-ahead went past the point: the entry found is the last one
    // at or before it.
    bool past = false;
    // Input read in one pass comes back only into the bytes it kept.
    const bool one_pass = !(s->pb->seekable & NXIO_SEEKABLE_NORMAL);
    matroska->probe_hold = 0;

    // Blocks held for a Timestamp that was not reached are read again, if
    // at all, after the seek; what the blocks read before it showed does
    // not judge those read after it.
    kr_matroska_drop_held(matroska);
    kr_matroska_witness_reset(matroska);
    kr_matroska_load_cues(matroska);

    if (!sti->nb_index_entries)
        goto err;
    target = timestamp;
    timestamp = timestamp > sti->index_entries[0].timestamp ? timestamp : sti->index_entries[0].timestamp;

    if ((index = nx_index_search_timestamp(st, timestamp, flags)) < 0 ||
        index == sti->nb_index_entries - 1) {
        const int64_t last_pos = sti->index_entries[sti->nb_index_entries - 1].pos;
        bool back = !one_pass;
        if (last_pos >= 0) {
            if (one_pass)
                krio_hold_from(s->pb, last_pos, kr_matroska_seek_hold(matroska));
            back = nxio_seek(s->pb, last_pos, SEEK_SET) >= 0 || back;
        }
        // Where the bytes from there were not kept, the read goes on from
        // where it is, as it would have come back to it.
        if (back) {
            matroska->resync_pos = nxio_tell(s->pb);
            kr_matroska_cues_after_seek(matroska);
            restart_walk(matroska);
        }
        while (((index = nx_index_search_timestamp(st, timestamp, flags)) < 0 ||
                index == sti->nb_index_entries - 1) &&
               !(one_pass && (past = kr_matroska_seek_read_past(matroska, st, index, timestamp)))) {
            if (one_pass)
                keep_for_seek(matroska, sti, index);
            clear_queue(matroska);
            if (matroska->done || parse_cluster_step(matroska) < 0)
                break;
        }
    }

    clear_queue(matroska);
    kr_matroska_drop_held(matroska);
    // The read-ahead is read again from the entry found.
    kr_matroska_witness_reset(matroska);
    index = kr_matroska_checked_seek_entry(matroska, st, timestamp, flags, index);
    if (index < 0 || (matroska->cues_parsing_deferred < 0 && index == sti->nb_index_entries - 1 &&
                      !(one_pass && (matroska->done || past))))
        goto err;

    tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    for (i = 0; i < matroska->tracks.nb_elem; i++) {
        tracks[i].audio.pkt_cnt = 0;
        tracks[i].audio.sub_packet_cnt = 0;
        tracks[i].audio.buf_timecode = NX_NOPTS_VALUE;
        tracks[i].end_timecode = 0;
    }

    {
        const KRIndexEntry *entry = &sti->index_entries[index];
        uint64_t landing = (uint64_t)entry->timestamp;
        const int64_t from =
            flags & NXSEEK_FLAG_ANY ? entry->pos : kr_matroska_landing(matroska, st, entry, target, &landing, past);
        // Only the bytes from the entry on are kept, should the input
        // have to read its way forward to it (Cues before the Clusters).
        if (one_pass && from >= 0)
            krio_hold_from(s->pb, from, kr_matroska_seek_hold(matroska));
        if (from >= 0 && nxio_seek(s->pb, from, SEEK_SET) < 0 && one_pass) {
            if (index == sti->nb_index_entries - 1 && !past && !matroska->done) {
                // The read-ahead stopped at damage (which the read names)
                // before it knew where the seek lands: it reads on from
                // here, as far as the target.
                matroska->skip_to_timecode = (uint64_t)timestamp;
                matroska->skip_to_keyframe = 1;
                sti->skip_to_keyframe = !(flags & NXSEEK_FLAG_ANY);
                kr_update_cur_dts(s, st, timestamp);
                krio_release_hold(s->pb);
                restart_walk(matroska);
                return 0;
            }
            // Its bytes are gone: starting anywhere else would lose part of
            // what was asked, or start the tracks apart.
            ret = kr_matroska_seek_unreached(matroska, st, entry->timestamp, entry->pos, from, timestamp);
            goto err;
        }
        matroska->resync_pos = nxio_tell(s->pb);
        kr_matroska_cues_after_seek(matroska);
        if (flags & NXSEEK_FLAG_ANY) {
            sti->skip_to_keyframe = 0;
            matroska->skip_to_timecode = (uint64_t)timestamp;
        } else {
            sti->skip_to_keyframe = 1;
            matroska->skip_to_timecode = landing;
        }
        matroska->skip_to_keyframe = 1;
        kr_update_cur_dts(s, st, entry->timestamp);
    }
    if (one_pass)
        krio_release_hold(s->pb);
    restart_walk(matroska);
    return 0;

err:
    // Generic seeking takes over; reading resumes from wherever it lands.
    matroska->resync_pos = -1;
    clear_queue(matroska);
    kr_matroska_witness_reset(matroska);
    matroska->skip_to_keyframe = 0;
    sti->skip_to_keyframe = 0;
    if (one_pass)
        krio_release_hold(s->pb);
    restart_walk(matroska);
    return ret;
}
