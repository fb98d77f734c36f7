// The "mp3" decoder's driver: frame header, CRC, the layer III bit
// reservoir and the synthesis of the decoded subband samples.
#include "libnxcodec/mpegaudio/mpegaudiodec.h"

#include <cstring>
#include <mutex>

#include "libnxcodec/decode.h"
#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/samplefmt.h"

namespace {

// Decodes one MPEG audio frame per call into 16-bit samples. The header selects a layer decoder,
// which fills subband_samples; only then is the output buffer requested, and the synthesis turns
// each time slot of 32 subband values into 32 output samples. The context carries the bit
// reservoir, the IMDCT overlap, the synthesis ring and the rounding remainder from frame to frame,
// so frames must come in stream order and a flush is needed after a jump. Opening a decoder sets
// up its DSP functions and, once per process, the shared tables.
std::once_flag init_tables_once;

// After a layer III frame: keep up to 512 unread bytes of the reservoir and
// up to 512 bytes of the frame's tail for the frames that follow.
void keep_reservoir(KRMPAudioDecContext *s, const uint8_t *frame, int frame_len, int failed)
{
    // The layer III decoder leaves this count in bits; from here on it is in bytes again.
    s->reservoir_fill = 0;
    // A set frame_reader means that the main data ended inside the reservoir, so its unread bytes
    // are saved first, ahead of the frame's tail.
    if (s->frame_reader.data) {
        kr_br_align(&s->reader);
        // The appended bytes are copies of the frame's start and are left out here, because the
        // frame itself supplies them below.
        const int n = kr_br_left(&s->reader) / 8 - s->appended;
        if (n >= 0 && n <= 512) {
            // Source and destination lie in the same buffer and may overlap.
            std::memmove(s->reservoir, s->reader.data + kr_br_count(&s->reader) / 8, n);
            s->reservoir_fill = n;
        } else {
            nx_log(s->nxctx, NX_LOG_ERROR, "invalid old backstep %d\n", n);
        }
        s->reader = s->frame_reader;
        s->frame_reader.data = nullptr;
        s->appended = 0;
    }
    kr_br_align(&s->reader);
    int n = kr_br_left(&s->reader) / 8 - s->appended;
    if (n < 0 || n > 512 || failed) {
        if (n < 0)
            nx_log(s->nxctx, NX_LOG_ERROR, "invalid new backstep %d\n", n);
        // After a failure the read position says nothing about the main data, so as much of the
        // tail as fits is kept, without the 4 header bytes.
        n = NXMIN(512, frame_len - 4);
    }
    // The reader stays inside the frame, so its tail is at most frame_len - 4.
    n = NXMAX(0, NXMIN(n, frame_len - 4));
    // At most 512 old and 512 new bytes meet here, which leaves 24 bytes of the reservoir for the
    // next frame's appended data.
    std::memcpy(s->reservoir + s->reservoir_fill, frame + frame_len - n, n);
    s->reservoir_fill += n;
}

} // namespace

int kr_mp3_decode_init(NXCodecContext *ctx)
{
    auto *s = static_cast<KRMPAudioDecContext *>(ctx->priv_data);
    s->nxctx = ctx;
    kr_mpa_dsp_setup(&s->dsp);
    if (ctx->request_sample_fmt == NX_SAMPLE_FMT_S16 && ctx->codec_id != NX_CODEC_ID_MP3ON4)
        ctx->sample_fmt = NX_SAMPLE_FMT_S16;
    else
        ctx->sample_fmt = NX_SAMPLE_FMT_S16P;
    s->err_detect = ctx->err_detect;
    if (ctx->codec_id == NX_CODEC_ID_MP3ADU)
        s->adu_framing = 1;
    // Decoders may be opened from several threads; the first one computes the tables and the
    // others wait until they are complete.
    std::call_once(init_tables_once, kr_mp3_init_tables);
    return 0;
}

void kr_mp3_flush(NXCodecContext *ctx)
{
    auto *s = static_cast<KRMPAudioDecContext *>(ctx->priv_data);
    std::memset(s->synth_ring, 0, sizeof(s->synth_ring));
    std::memset(s->mdct_overlap, 0, sizeof(s->mdct_overlap));
    // With an empty reservoir, a following frame that points back finds its data missing and has
    // those granules silenced.
    s->reservoir_fill = 0;
    s->round_carry = 0;
}

int kr_mpa_check_crc(KRMPAudioDecContext *s, int side_info_bits)
{
    if (!s->h.crc_present || !(s->err_detect & NX_EF_CRCCHECK))
        return 0;
    // The reader starts right behind the header; the CRC word follows it.
    const uint8_t *buf = s->reader.data - 4;
    // A frame too short for its own CRC word cannot be checked.
    if (side_info_bits < 0)
        return (s->err_detect & NX_EF_EXPLODE) ? NXERROR_INVALIDDATA : 0;
    // The checksum runs over the last two header bytes, the side information behind the CRC word,
    // and then the CRC word itself, which brings an intact frame to zero.
    const int whole = side_info_bits >> 3, rem = side_info_bits & 7;
    const NXCRC *table = nx_crc_get_table(NX_CRC_16_ANSI);
    uint32_t crc = nx_crc(table, 0xffff, buf + 2, 2);
    crc = nx_crc(table, crc, buf + 6, whole);
    uint8_t tail[4];
    // The leftover bits and the CRC are joined without a gap. With rem = 3 the mask keeps the top
    // 3 bits of the byte and the CRC follows from bit 4 on; the zeros that fill up the 3 bytes
    // leave a zero remainder zero.
    NX_WB32(tail, ((uint32_t)(buf[6 + whole] & (0xff00 >> rem)) << 24) +
                      ((s->crc << 16) >> rem));
    crc = nx_crc(table, crc, tail, 3);
    if (crc) {
        nx_log(s->nxctx, NX_LOG_ERROR, "CRC mismatch %X!\n", crc);
        if (s->err_detect & NX_EF_EXPLODE)
            return NXERROR_INVALIDDATA;
    }
    // Without NX_EF_EXPLODE a mismatch is only logged and the frame is decoded all the same.
    return 0;
}

int kr_mp3_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt)
{
    auto *s = static_cast<KRMPAudioDecContext *>(ctx->priv_data);
    const uint8_t *buf = pkt->data;
    int size = pkt->size;
    int skipped = 0;
    // Zero bytes ahead of the header are stepped over and counted, so that the returned size
    // covers them too.
    while (size > 0 && !*buf) {
        buf++;
        size--;
        skipped++;
    }
    if (size < 4)
        return NXERROR_INVALIDDATA;
    if (!std::memcmp(buf, "TAG", 3)) {
        nx_log(ctx, NX_LOG_DEBUG, "discarding ID3 tag\n");
        return pkt->size;
    }
    const int hret = kr_mpa_parse_header(&s->h, NX_RB32(buf));
    if (hret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Header missing\n");
        return NXERROR_INVALIDDATA;
    }
    if (hret == 1) {
        s->h.frame_size = -1;
        return NXERROR_INVALIDDATA;
    }

    nx_channel_layout_uninit(&ctx->ch_layout);
    nx_channel_layout_from_mask(&ctx->ch_layout, s->h.channels == 1 ? NX_CH_LAYOUT_MONO
                                                                    : NX_CH_LAYOUT_STEREO);
    if (!ctx->bit_rate)
        ctx->bit_rate = s->h.bit_rate;

    if (s->h.frame_size <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "incomplete frame\n");
        return NXERROR_INVALIDDATA;
    }
    // The frame is what its header says or what is left, whichever is less.
    if (s->h.frame_size < size) {
        nx_log(ctx, NX_LOG_DEBUG, "incorrect frame size - multiple frames in buffer?\n");
        size = s->h.frame_size;
    }

    s->frame = frame;
    kr_br_init(&s->reader, buf + 4, (size - 4) * 8);
    if (s->h.crc_present)
        s->crc = kr_br_read(&s->reader, 16);

    // A slot yields 32 samples: 12 slots make 384, 36 make 1152, and the single granule of the low
    // rates makes 18 slots or 576.
    int slots;
    switch (s->h.layer) {
    case 1:
        ctx->frame_size = 384;
        slots = kr_mpa_decode_layer1(s);
        break;
    case 2:
        ctx->frame_size = 1152;
        slots = kr_mpa_decode_layer2(s);
        break;
    default:
        ctx->frame_size = s->h.low_rates ? 576 : 1152;
        slots = kr_mpa_decode_layer3(s);
        // This runs after a failed frame as well, since later frames may still point back into its
        // bytes.
        keep_reservoir(s, buf, size, slots < 0);
        break;
    }

    int ret = slots;
    if (slots >= 0) {
        nx_assert0(s->frame);
        // The sample count must be set before the buffer is requested, as it determines the size.
        frame->nb_samples = ctx->frame_size;
        ret = kr_get_buffer(ctx, frame, 0);
    }
    if (ret >= 0) {
        const bool planar = ctx->sample_fmt == NX_SAMPLE_FMT_S16P;
        const int channels = s->h.channels;
        for (int ch = 0; ch < channels; ch++) {
            // Interleaved stereo starts channel 1 one sample in and advances 64 values per slot;
            // planar output advances 32 in its own plane.
            int16_t *out = planar ? reinterpret_cast<int16_t *>(frame->extended_data[ch])
                                  : reinterpret_cast<int16_t *>(frame->data[0]) + ch;
            const ptrdiff_t stride = planar ? 1 : channels;
            for (int i = 0; i < slots; i++) {
                kr_mpa_synth_fixed(&s->dsp, s->synth_ring[ch], &s->synth_pos[ch],
                                   kr_mpa_synthesis_window_fixed, &s->round_carry, out, stride,
                                   s->subband_samples[ch][i]);
                out += 32 * stride;
            }
        }
        frame->nb_samples = ctx->frame_size;
        *got_frame = 1;
        if (ctx->codec_id != NX_CODEC_ID_AHX)
            ctx->sample_rate = s->h.sample_rate;
        s->h.frame_size = 0;
        return size + skipped;
    }

    nx_log(ctx, NX_LOG_ERROR, "Error while decoding MPEG audio frame.\n");
    *got_frame = 0;
    // A bad frame that is shorter than the packet is reported as consumed without output, so the
    // caller can go on with the bytes behind it. Errors other than invalid data are passed on.
    if (size == pkt->size || ret != NXERROR_INVALIDDATA)
        return ret;
    s->h.frame_size = 0;
    return size + skipped;
}

namespace {

constexpr NXSampleFormat mp3_sample_fmts[] = {NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S16,
                                              NX_SAMPLE_FMT_NONE};

} // namespace

const KRCodec kr_mp3_decoder = {
    .p = {.name = "mp3",
          .long_name = "MP3 (MPEG audio layer 3)",
          .type = NXMEDIA_TYPE_AUDIO,
          .id = NX_CODEC_ID_MP3,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_CHANNEL_CONF,
          .sample_fmts = mp3_sample_fmts},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(KRMPAudioDecContext),
    .init = kr_mp3_decode_init,
    .cb = {.decode = kr_mp3_decode_frame},
    .flush = kr_mp3_flush,
};
