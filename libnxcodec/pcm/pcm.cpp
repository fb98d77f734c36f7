// PCM decoders: s16le, s16be, s24le, s24be and f32le packets into
// interleaved frames of s16, s32 (24-bit audio in the top bits) or flt.
#include "libnxcodec/pcm/pcm.h"

#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/samplefmt.h"

namespace {

// Turns packets of raw interleaved samples into audio frames. At init the codec id is looked up in
// a format table, which gives the packet's bytes per sample, kept in the private context, and the
// frame's sample format. For each packet the decode callback cuts the size to whole blocks,
// obtains a frame buffer and lets convert pick the matching decode_pcm instance. The codec
// descriptors at the end bind both callbacks to an id, so a new format needs a table row, a
// convert case and a descriptor.
struct PCMFormat {
    int32_t codec_id;
    int8_t sample_fmt;
    uint8_t sample_size;
    uint8_t bits_per_raw_sample;
};

constexpr PCMFormat pcm_formats[] = {
    {NX_CODEC_ID_PCM_S16LE, NX_SAMPLE_FMT_S16, 2, 16},
    {NX_CODEC_ID_PCM_S16BE, NX_SAMPLE_FMT_S16, 2, 16},
    {NX_CODEC_ID_PCM_S24LE, NX_SAMPLE_FMT_S32, 3, 24},
    {NX_CODEC_ID_PCM_S24BE, NX_SAMPLE_FMT_S32, 3, 24},
    {NX_CODEC_ID_PCM_F32LE, NX_SAMPLE_FMT_FLT, 4, 32},
};

enum class Endian { Little, Big };

// One sample of InBytes bytes in the given order, placed in the top bits of
// Out (a 24-bit value keeps a zero low byte in a 32-bit sample).
template <Endian E, int InBytes, typename Out>
void decode_pcm(const uint8_t *src, uint8_t *dst, int samples)
{
    // Same width and little-endian input: the bytes go out unchanged, which gives correct samples
    // on a little-endian host.
    if constexpr (E == Endian::Little && (int)sizeof(Out) == InBytes) {
        std::memcpy(dst, src, (size_t)samples * InBytes);
    } else {
        for (int i = 0; i < samples; i++, src += InBytes) {
            uint32_t v = 0;
            for (int b = 0; b < InBytes; b++) {
                // Big-endian bytes 12 34 56 (hex) are shifted by 16, 8 and 0, giving 0x123456;
                // little-endian input 56 34 12 gives the same value.
                const int shift = E == Endian::Little ? 8 * b : 8 * (InBytes - 1 - b);
                v |= (uint32_t)src[b] << shift;
            }
            // Moves the value to the top, so 0x123456 becomes 0x12345600 and the sign bit lands in
            // bit 31. For 16-bit output the shift is 0.
            const Out out = static_cast<Out>(v << (8 * (sizeof(Out) - InBytes)));
            std::memcpy(dst + (size_t)i * sizeof(Out), &out, sizeof(Out));
        }
    }
}

// The output type's width must agree with the sample_fmt in pcm_formats, or the frame buffer would
// be filled wrongly. Float samples travel as uint32_t, so their bits are copied without any
// arithmetic.
void convert(NXCodecID id, const uint8_t *src, uint8_t *dst, int samples)
{
    switch (id) {
    case NX_CODEC_ID_PCM_S16LE:
        decode_pcm<Endian::Little, 2, uint16_t>(src, dst, samples);
        break;
    case NX_CODEC_ID_PCM_S16BE:
        decode_pcm<Endian::Big, 2, uint16_t>(src, dst, samples);
        break;
    case NX_CODEC_ID_PCM_S24LE:
        decode_pcm<Endian::Little, 3, uint32_t>(src, dst, samples);
        break;
    case NX_CODEC_ID_PCM_S24BE:
        decode_pcm<Endian::Big, 3, uint32_t>(src, dst, samples);
        break;
    case NX_CODEC_ID_PCM_F32LE:
        decode_pcm<Endian::Little, 4, uint32_t>(src, dst, samples);
        break;
    default:
        break;
    }
}

} // namespace

int kr_pcm_decode_init(NXCodecContext *ctx)
{
    auto *s = static_cast<KRPCMDecodeContext *>(ctx->priv_data);
    for (const PCMFormat &f : pcm_formats) {
        if (f.codec_id != ctx->codec_id)
            continue;
        s->sample_size = f.sample_size;
        ctx->sample_fmt = static_cast<NXSampleFormat>(f.sample_fmt);
        // Only here is the sample wider than its content, 24 significant bits in 32.
        if (ctx->sample_fmt == NX_SAMPLE_FMT_S32)
            ctx->bits_per_raw_sample = f.bits_per_raw_sample;
        break;
    }
    return 0;
}

// Returns the bytes used, without a trailing partial block. For stereo 24-bit audio a block is 2 *
// 3 = 6 bytes: a 20-byte packet is cut to 18, which makes 6 samples or 3 per channel, while a
// 5-byte packet is an error.
int kr_pcm_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt)
{
    const auto *s = static_cast<const KRPCMDecodeContext *>(ctx->priv_data);
    const int channels = ctx->ch_layout.nb_channels;
    // Checked first because the channel count is a divisor below.
    if (channels <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid number of channels\n");
        return NXERROR(EINVAL);
    }
    // convert chooses by ctx->codec_id, whereas sample_size was fixed at init; an id changed in
    // between could make the two disagree.
    if (ctx->codec_id != ctx->codec->p.id) {
        nx_log(ctx, NX_LOG_ERROR, "codec ids mismatch\n");
        return NXERROR(EINVAL);
    }
    int size = pkt->size;
    const int block = channels * s->sample_size;
    if (block && size % block) {
        if (size < block) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Invalid PCM packet, data has size %d but at least a size of %d was "
                   "expected\n",
                   size, block);
            return NXERROR_INVALIDDATA;
        }
        size -= size % block;
    }
    // Counts samples over all channels. A sample_size of 0 makes block 0, and then nothing is
    // converted.
    const int samples = block ? size / s->sample_size : 0;
    frame->nb_samples = samples / channels;
    const int ret = kr_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    if (samples)
        convert(ctx->codec_id, pkt->data, frame->data[0], samples);
    *got_frame = 1;
    return size;
}

namespace {

// Fills one decoder descriptor. priv_data_size must stay the size of the struct that init and
// decode cast priv_data to, and cb_type has to name the cb member that is set.
constexpr KRCodec pcm_decoder(const char *name, const char *long_name, NXCodecID id)
{
    KRCodec c{};
    c.p.name = name;
    c.p.long_name = long_name;
    c.p.type = NXMEDIA_TYPE_AUDIO;
    c.p.id = id;
    c.p.capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_PARAM_CHANGE;
    c.is_decoder = 1;
    c.cb_type = KR_CODEC_CB_TYPE_DECODE;
    c.priv_data_size = sizeof(KRPCMDecodeContext);
    c.init = kr_pcm_decode_init;
    c.cb.decode = kr_pcm_decode_frame;
    return c;
}

} // namespace

// The extern declarations in pcm.h give these constants external linkage; a namespace-scope const
// would otherwise be local to its source file.
const KRCodec kr_pcm_s16le_decoder =
    pcm_decoder("pcm_s16le", "PCM signed 16-bit little-endian", NX_CODEC_ID_PCM_S16LE);
const KRCodec kr_pcm_s16be_decoder =
    pcm_decoder("pcm_s16be", "PCM signed 16-bit big-endian", NX_CODEC_ID_PCM_S16BE);
const KRCodec kr_pcm_s24le_decoder =
    pcm_decoder("pcm_s24le", "PCM signed 24-bit little-endian", NX_CODEC_ID_PCM_S24LE);
const KRCodec kr_pcm_s24be_decoder =
    pcm_decoder("pcm_s24be", "PCM signed 24-bit big-endian", NX_CODEC_ID_PCM_S24BE);
const KRCodec kr_pcm_f32le_decoder =
    pcm_decoder("pcm_f32le", "PCM 32-bit floating point little-endian", NX_CODEC_ID_PCM_F32LE);
