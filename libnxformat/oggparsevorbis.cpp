// The Vorbis module of the Ogg demuxer: identification header, comments,
// codec extradata from the three headers, and packet durations.
#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxcodec/vorbis_parser.h"
#include "libnxformat/internal.h"
#include "libnxformat/oggdec.h"
#include "libnxformat/replaygain.h"
#include "libnxformat/vorbiscomment.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// Lives in os->priv, allocated zeroed by the first header call. The first three headers gather in
// packet until the setup header moves them into the extradata and creates vp; from then on a
// non-null vp means that the stream can be decoded. Headers that come later gather in new_header
// instead.
struct KRVorbisPrivate {
    int len[3];
    uint8_t *packet[3]; // identification, comment, setup
    NXVorbisParseContext *vp;
    // With final_duration, follows the last page: the pts of its first packet and the durations of
    // the packets already passed there.
    int64_t final_pts;
    int final_duration;
    uint8_t *new_header[3]; // headers seen again after the start
    int new_len[3];
};

// The packet type 1 followed by the codec name, so it matches an identification header and not the
// other two.
constexpr uint8_t vorbis_magic[7] = {1, 'v', 'o', 'r', 'b', 'i', 's'};

// Xiph-laced extradata: 2, the laced sizes of the first two headers, then
// all three headers. Returns its size.
int fixup_vorbis_headers(KRVorbisPrivate *priv, uint8_t **buf)
{
    // Existing extradata is not overwritten, as its buffer would be lost.
    if (*buf)
        return NXERROR_INVALIDDATA;
    // One byte for the leading 2, then n / 255 + 1 bytes for each laced size: a length of 600
    // takes three bytes, 255 255 90. The third size is not stored, since it is whatever remains.
    // The sum is 64-bit so that it cannot wrap before the limit test.
    int64_t total = 1 + priv->len[0] / 255 + 1 + priv->len[1] / 255 + 1;
    for (int i = 0; i < 3; i++)
        total += priv->len[i];
    if (total > INT32_MAX - NX_INPUT_BUFFER_PADDING_SIZE)
        return NXERROR_INVALIDDATA;
    uint8_t *ptr = static_cast<uint8_t *>(nx_mallocz(total + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!ptr)
        return NXERROR(ENOMEM);
    *buf = ptr;
    size_t offset = 0;
    ptr[offset++] = 2;
    for (int i = 0; i < 2; i++) {
        int n = priv->len[i];
        for (; n >= 255; n -= 255)
            ptr[offset++] = 255;
        // Written even when it is 0, because a value below 255 is what ends a size: 255 is stored
        // as 255 0.
        ptr[offset++] = n;
    }
    for (int i = 0; i < 3; i++) {
        memcpy(ptr + offset, priv->packet[i], priv->len[i]);
        offset += priv->len[i];
        // Emptying the slots also lets kr_vorbis_header accept a fresh identification header
        // later.
        nx_freep(&priv->packet[i]);
        priv->len[i] = 0;
    }
    return static_cast<int>(offset);
}

// Keeps a copy of a header seen again mid-stream.
int copy_new_header(KRVorbisPrivate *priv, int i, const uint8_t *p, int size)
{
    // The old copy and its length go first, so that a failed allocation leaves an empty slot and
    // not a stale length.
    nx_freep(&priv->new_header[i]);
    priv->new_len[i] = 0;
    priv->new_header[i] = static_cast<uint8_t *>(nx_memdup(p, size));
    if (!priv->new_header[i])
        return NXERROR(ENOMEM);
    priv->new_len[i] = size;
    return 0;
}

// Three (16-bit big-endian length, header) pairs.
int build_new_extradata(KRVorbisPrivate *priv, KROggStream *os)
{
    int64_t total = 0;
    // All lengths are checked before anything is allocated or freed, as each must fit its 16-bit
    // field.
    for (int i = 0; i < 3; i++) {
        if (priv->new_len[i] > 0xFFFF)
            return NXERROR_INVALIDDATA;
        total += 2 + priv->new_len[i];
    }
    uint8_t *data = static_cast<uint8_t *>(nx_mallocz(total + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!data)
        return NXERROR(ENOMEM);
    uint8_t *p = data;
    for (int i = 0; i < 3; i++) {
        NX_WB16(p, priv->new_len[i]);
        memcpy(p + 2, priv->new_header[i], priv->new_len[i]);
        p += 2 + priv->new_len[i];
        // Emptying each slot makes the next rebuild wait for a complete new set of three.
        nx_freep(&priv->new_header[i]);
        priv->new_len[i] = 0;
    }
    // Extradata from an earlier set that nobody has taken yet is replaced.
    nx_freep(&os->new_extradata);
    os->new_extradata = data;
    os->new_extradata_size = static_cast<int>(total);
    return 0;
}

// Duration of one packet, or a negative error; comment packets update the
// metadata on the way.
int first_page_packet_duration(NXFormatContext *s, NXStream *st, KROggStream *os,
                               KRVorbisPrivate *priv, unsigned int start, unsigned int size)
{
    if (!size)
        return 0;
    int flags = 0;
    int d = nx_vorbis_packet_duration(priv->vp, os->buf + start, static_cast<int>(size), &flags);
    if (d >= 0 && (flags & NX_VORBIS_FLAG_COMMENT)) {
        // kr_vorbis_update_metadata finds its packet through pstart and psize. They are pointed at
        // the packet being looked at and then put back, because the caller is still working on the
        // current one.
        unsigned int pstart = os->pstart, psize = os->psize;
        os->pstart = start;
        os->psize = size;
        kr_vorbis_update_metadata(s, st, os);
        os->pstart = pstart;
        os->psize = psize;
    }
    return d;
}

} // namespace

const KROggCodec kr_vorbis_codec = {
    vorbis_magic, 7, 3, kr_vorbis_header, kr_vorbis_packet, kr_vorbis_cleanup,
};

// Checks the whole 30-byte header before changing st, so a rejected header leaves the parameters
// as they were. The fields used are the version at byte 7, channels at 11, sample rate at 12,
// nominal bit rate at 20, block sizes at 28 and the framing flag at 29.
int kr_vorbis_parse_header(NXFormatContext *s, NXStream *st, const uint8_t *p, int size)
{
    if (size != 30 || p[0] != 1)
        return NXERROR_INVALIDDATA;
    NXCodecParameters *par = st->codecpar;
    if (NX_RL32(p + 7) != 0) // version
        return NXERROR_INVALIDDATA;
    int channels = p[11];
    // A count of 0 means not known yet, so only a real change is refused.
    if (par->ch_layout.nb_channels && channels != par->ch_layout.nb_channels) {
        nx_log(s, NX_LOG_ERROR, "Channel change is not supported\n");
        return NXERROR_PATCHWELCOME;
    }
    int srate = static_cast<int>(NX_RL32(p + 12));
    uint32_t nominal_bit_rate = NX_RL32(p + 20);
    // Each half of the byte is a power of two: 0xB8 gives 8 and 11, blocks of 256 and 2048
    // samples. Vorbis allows 64 to 8192 samples, hence 6 to 13, with the short block no longer
    // than the long one.
    int bs0 = p[28] & 15, bs1 = p[28] >> 4;
    if (bs0 > bs1 || bs0 < 6 || bs1 > 13)
        return NXERROR_INVALIDDATA;
    if (p[29] != 1) // framing flag
        return NXERROR_INVALIDDATA;
    if (srate > 0 && par->sample_rate && srate != par->sample_rate) {
        nx_log(s, NX_LOG_ERROR, "Sample rate change is not supported\n");
        return NXERROR_PATCHWELCOME;
    }
    // With an unchanged channel count the layout is kept, as it may say more than the plain count
    // set here.
    if (par->ch_layout.nb_channels != channels) {
        nx_channel_layout_uninit(&par->ch_layout);
        par->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        par->ch_layout.nb_channels = channels;
    }
    par->bit_rate = nominal_bit_rate;
    par->codec_type = NXMEDIA_TYPE_AUDIO;
    par->codec_id = NX_CODEC_ID_VORBIS;
    if (srate > 0) {
        par->sample_rate = srate;
        // A time base of one sample lets granule positions, which count samples in Vorbis, serve
        // directly as timestamps.
        kr_set_pts_info(st, 64, 1, srate);
    }
    return 0;
}

int kr_vorbis_update_metadata(NXFormatContext *s, NXStream *st, KROggStream *os)
{
    // Seven bytes of packet type and codec name come before the comments and one framing byte
    // follows, so eight bytes or fewer hold none.
    if (os->psize <= 8)
        return 0;
    // A new comment packet replaces everything said before.
    nx_dict_free(&st->metadata);
    int ret = kr_vorbis_stream_comment(s, st, os->buf + os->pstart + 7,
                                       static_cast<int>(os->psize - 8));
    if (ret < 0)
        return ret;
    // A dictionary still waiting for the next packet is out of date now and is freed before the
    // new one takes its place.
    nx_freep(&os->new_metadata);
    os->new_metadata_size = 0;
    if (st->metadata) {
        os->new_metadata = nx_packet_pack_dictionary(st->metadata, &os->new_metadata_size);
    } else {
        // An empty dictionary tells that the metadata was cleared.
        os->new_metadata = static_cast<uint8_t *>(nx_mallocz(1));
    }
    if (!os->new_metadata)
        return NXERROR(ENOMEM);
    return ret;
}

// Takes the three headers in the order identification, comment, setup. Returns 1 for a header, 0
// once vp exists and the packet belongs to kr_vorbis_packet, or a negative error.
int kr_vorbis_header(NXFormatContext *s, NXStream *st, KROggStream *os)
{
    if (!os->priv) {
        os->priv = nx_mallocz(sizeof(KRVorbisPrivate));
        if (!os->priv)
            return NXERROR(ENOMEM);
    }
    auto *priv = static_cast<KRVorbisPrivate *>(os->priv);
    if (os->psize < 1)
        return NXERROR_INVALIDDATA;
    const uint8_t *p = os->buf + os->pstart;
    int pkt_type = p[0];

    // Header types are odd; an even first byte is audio, which is an error before the setup header
    // has been handled.
    if (!(pkt_type & 1))
        return priv->vp ? 0 : NXERROR_INVALIDDATA;
    if (pkt_type > 5) {
        nx_log(s, NX_LOG_VERBOSE, "Ignoring packet with unknown type %d\n", pkt_type);
        return 1;
    }
    // Types 1, 3 and 5 become slots 0, 1 and 2.
    int i = pkt_type >> 1;
    if (priv->packet[i])
        return NXERROR_INVALIDDATA;
    // A comment or setup header without the ones before it is an error at the start. Once vp
    // exists it is passed on as data, and kr_vorbis_packet collects it.
    if ((pkt_type > 1 && !priv->packet[0]) || (pkt_type > 3 && !priv->packet[1]))
        return priv->vp ? 0 : NXERROR_INVALIDDATA;

    // Copied because it must last until the setup header arrives, well after the current packet.
    priv->packet[i] = static_cast<uint8_t *>(nx_memdup(p, os->psize));
    if (!priv->packet[i])
        return NXERROR(ENOMEM);
    priv->len[i] = static_cast<int>(os->psize);

    if (pkt_type == 1) {
        int ret = kr_vorbis_parse_header(s, st, p, static_cast<int>(os->psize));
        if (ret < 0)
            return ret;
    } else if (pkt_type == 3) {
        // The vendor length sits in bytes 7 to 10, so at least 11 bytes are needed to read it.
        if (kr_vorbis_update_metadata(s, st, os) >= 0 && priv->len[1] > 10) {
            const int rg = kr_replaygain_export(st, st->metadata);
            if (rg < 0)
                return rg;
            // Decoders need only the vendor string: drop the comments from
            // the copy that goes into the extradata.
            int64_t new_len = 7 + 4 + static_cast<int64_t>(NX_RL32(priv->packet[1] + 7)) + 4 + 1;
            // With a vendor string of 20 bytes new_len is 36: the comment count at 31 to 34
            // becomes 0 and the framing byte at 35 becomes 1. A vendor length larger than the
            // packet fails this test, and the copy stays whole.
            if (new_len < os->psize) {
                NX_WL32(priv->packet[1] + new_len - 5, 0);
                priv->packet[1][new_len - 1] = 1;
                priv->len[1] = static_cast<int>(new_len);
            }
        }
    } else {
        if (priv->vp)
            return NXERROR_INVALIDDATA;
        NXCodecParameters *par = st->codecpar;
        int ret = fixup_vorbis_headers(priv, &par->extradata);
        if (ret < 0) {
            par->extradata_size = 0;
            return ret;
        }
        par->extradata_size = ret;
        // The parser learns the block sizes and modes from the finished extradata; without it no
        // packet duration can be told, so the extradata is dropped again on failure.
        priv->vp = nx_vorbis_parser_init(par->extradata, par->extradata_size);
        if (!priv->vp) {
            nx_freep(&par->extradata);
            par->extradata_size = 0;
            return NXERROR_UNKNOWN;
        }
    }
    return 1;
}

int kr_vorbis_packet(NXFormatContext *s, NXStream *st, KROggStream *os)
{
    auto *priv = static_cast<KRVorbisPrivate *>(os->priv);
    if (!priv || !priv->vp)
        return NXERROR_INVALIDDATA;
    int skip_packet = 0;
    int duration;

    // On the first page, the packet durations summed and compared with the
    // page granule give the encoder delay and the first timestamp.
    if ((!os->lastpts || os->lastpts == NX_NOPTS_VALUE) && !(os->flags & KR_OGG_FLAG_EOS) &&
        os->granule >= 0) {
        // Written as a subtraction because pstart + psize could wrap in unsigned arithmetic.
        if (os->pstart > os->bufpos || os->psize > os->bufpos - os->pstart)
            return NXERROR_INVALIDDATA;
        // A Vorbis packet's duration depends on the block size of the one before, so the page is
        // measured from a clean state. The reset after the sum lets the current packet be measured
        // again below in the same way.
        nx_vorbis_parser_reset(priv->vp);
        int d = first_page_packet_duration(s, st, os, priv, os->pstart, os->psize);
        if (d < 0) {
            os->pflags |= NX_PKT_FLAG_CORRUPT;
            return 0;
        }
        int64_t sum = d;
        unsigned int start = os->pstart + os->psize; // next packet
        unsigned int size = 0;
        // A lacing value below 255 ends a packet: 255 45 is one packet of 300 bytes. A packet
        // still open at the end of the page is not counted, since the granule covers finished
        // packets only.
        for (int seg = os->segp; seg < os->nsegs; seg++) {
            size += os->segments[seg];
            if (os->segments[seg] < 255) {
                if (size > os->bufpos - start) { // the page ends early
                    // Makes the first timestamp 0 when the durations cannot be summed.
                    sum = os->granule;
                    break;
                }
                d = first_page_packet_duration(s, st, os, priv, start, size);
                if (d < 0) {
                    sum = os->granule;
                    break;
                }
                sum += d;
                start += size;
                size = 0;
            }
        }
        // The granule is the position at the end of the page, so taking off the durations gives
        // its start: granule 1024 with a sum of 1152 gives -128.
        os->lastpts = os->lastdts = os->granule - sum;
        if (!os->granule && sum) // damaged files start with granule 0
            os->lastpts = os->lastdts = NX_NOPTS_VALUE;
        if (st->start_time == NX_NOPTS_VALUE) {
            // A negative first timestamp is priming output, so the start time is held at 0. This
            // runs only while the start time is unset, which keeps the duration from being
            // shortened twice.
            st->start_time = NXMAX(os->lastpts, int64_t(0));
            if (st->duration != NX_NOPTS_VALUE)
                st->duration -= st->start_time;
        }
        priv->final_pts = NX_NOPTS_VALUE;
        nx_vorbis_parser_reset(priv->vp);
    }

    if (os->psize > 0) {
        // Checked again, since the first-page branch that also checks it is often not taken.
        if (os->pstart > os->bufpos || os->psize > os->bufpos - os->pstart)
            return NXERROR_INVALIDDATA;
        const uint8_t *p = os->buf + os->pstart;
        int size = static_cast<int>(os->psize);
        int flags = 0;
        duration = nx_vorbis_packet_duration(priv->vp, p, size, &flags);
        if (duration < 0) {
            // Returning 0 still hands the packet on, marked as corrupt, instead of failing the
            // stream.
            os->pflags |= NX_PKT_FLAG_CORRUPT;
            return 0;
        }
        int ret = 0;
        // A header in the middle of the stream is stored for the new extradata and skipped, as it
        // holds no audio.
        if (flags & NX_VORBIS_FLAG_HEADER) {
            ret = copy_new_header(priv, 0, p, size);
            skip_packet = 1;
        }
        if (ret >= 0 && (flags & NX_VORBIS_FLAG_COMMENT)) {
            ret = kr_vorbis_update_metadata(s, st, os);
            if (ret >= 0)
                ret = copy_new_header(priv, 1, p, size);
            skip_packet = 1;
        }
        if (ret >= 0 && (flags & NX_VORBIS_FLAG_SETUP)) {
            ret = copy_new_header(priv, 2, p, size);
            skip_packet = 1;
        }
        if (ret < 0)
            return ret;
        os->pduration = duration;
    }

    // On the last page, the granule fixes the duration of the final packet:
    // the first packet's pts plus the durations before the last.
    if (os->flags & KR_OGG_FLAG_EOS) {
        // A known lastpts restarts the count at this packet; otherwise the sum from the packets
        // before it goes on.
        if (os->lastpts != NX_NOPTS_VALUE) {
            priv->final_pts = os->lastpts;
            priv->final_duration = 0;
        }
        // Only the last packet of the page is cut. With final_pts 10000, 2048 samples passed, a
        // duration of 1024 and granule 12500, skip is 572 and the duration becomes 452.
        if (os->segp == os->nsegs && priv->final_pts != NX_NOPTS_VALUE) {
            int64_t skip = priv->final_pts + priv->final_duration + os->pduration - os->granule;
            if (skip > 0)
                os->end_trimming = static_cast<int>(NXMIN(skip, int64_t(INT32_MAX)));
            int64_t d = os->granule - priv->final_pts - priv->final_duration;
            os->pduration = static_cast<int>(NXMAX(int64_t(0), NXMIN(d, int64_t(INT32_MAX))));
        }
        // Added after the test above, so that the sum there covers only the packets before the
        // current one.
        priv->final_duration += os->pduration;
    }

    // A partial set waits in its slots across calls until the missing headers turn up.
    if (priv->new_header[0] && priv->new_header[1] && priv->new_header[2]) {
        int ret = build_new_extradata(priv, os);
        if (ret < 0)
            return ret;
    }
    return skip_packet;
}

void kr_vorbis_cleanup(KROggStream *os)
{
    auto *priv = static_cast<KRVorbisPrivate *>(os->priv);
    // A stream that never reached kr_vorbis_header has no state to free.
    if (!priv)
        return;
    nx_vorbis_parser_free(&priv->vp);
    for (int i = 0; i < 3; i++) {
        nx_freep(&priv->packet[i]);
        nx_freep(&priv->new_header[i]);
    }
    nx_freep(&os->priv);
}
