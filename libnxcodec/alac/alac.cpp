// ALAC decoder: the configuration atom, the element loop of a packet, the
// adaptive Rice residual code, the adaptive LPC predictor and the output
// of each element into the frame's planes.
#include "libnxcodec/alac/alac.h"

#include <cstddef>
#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/thread.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/version.h"

namespace {

// The last field read is the 32-bit sample rate at offset 32, so 36 bytes are the minimum.
constexpr int kConfigSize = 36;
// 2^24 samples, which limits each 32-bit sample buffer to 64 MiB plus padding.
constexpr uint32_t kMaxSamplesPerFrame = 16777216;

// The 3-bit tags that are handled; kr_alac_decode_frame refuses 2, 4, 5 and 6 as unsupported.
enum ElementType { ELEMENT_SCE = 0, ELEMENT_CPE = 1, ELEMENT_LFE = 3, ELEMENT_END = 7 };

// Indexed by channel count minus one, in step with the rows of channel_offsets.
constexpr uint64_t channel_layouts[8] = {
    NX_CH_LAYOUT_MONO,         NX_CH_LAYOUT_STEREO,      NX_CH_LAYOUT_3POINT0,
    NX_CH_LAYOUT_4POINT0,      NX_CH_LAYOUT_5POINT0, NX_CH_LAYOUT_5POINT1,
    NX_CH_LAYOUT_6POINT1_BACK, NX_CH_LAYOUT_7POINT1_WIDE,
};

// The plane an element starting at a running channel position writes its
// first channel to, per stream channel count.
constexpr uint8_t channel_offsets[8][8] = {
    {0},
    {0, 1},
    {2, 0, 1},
    {2, 0, 1, 3},
    {2, 0, 1, 3, 4},
    {2, 0, 1, 4, 5, 3},
    {2, 0, 1, 4, 5, 6, 3},
    {2, 6, 7, 0, 1, 4, 5, 3},
};

inline int log2u(uint32_t v)
{
    // Rounds down, so 23 gives 4. Zero is handled apart because __builtin_clz is undefined for it.
    return v ? 31 - __builtin_clz(v) : 0;
}

// v sign-extended from its low bits bits (1..32).
inline int32_t sext(uint32_t v, int bits)
{
    // The left shift is done unsigned to avoid signed overflow, then the right shift copies the
    // sign down: 0xFFFF with 16 bits is -1. Zero bits would mean a shift by 32, which is why
    // decode_element insists on bps >= 1.
    return (int32_t)(v << (32 - bits)) >> (32 - bits);
}

inline int sign_of(int32_t v)
{
    return (v > 0) - (v < 0);
}

// Unary count of up to 9 one-bits, then an escape of w bits, a bare count
// for k = 1, or a k-bit remainder whose values 0 and 1 take k - 1 bits.
uint32_t decode_scalar(KRBitReader *br, int k, int w)
{
    uint32_t x = (uint32_t)kr_br_read_unary(br, 0, 9);
    // Nine ones are the escape: the value follows as w plain bits, which bounds the length of
    // codes for large values.
    if (x > 8)
        return kr_br_read_long(br, w);
    if (k == 1)
        return x;
    const uint32_t v = kr_br_peek_long(br, k);
    // Each counted one is worth 2^k - 1, not 2^k, since remainders 0 and 1 share a meaning. With k
    // = 3, a count of 2 and next bits 101 the result is 2 * 7 + 5 - 1 = 18.
    x *= (1u << k) - 1;
    if (v > 1) {
        x += v - 1;
        kr_br_skip(br, k);
    } else {
        // The last peeked bit belongs to the next code and must stay unread. With k = 3 and bits
        // 00x, two bits are consumed and nothing is added.
        kr_br_skip(br, k - 1);
    }
    return x;
}

// Fills out[0..n) with signed residuals. The code parameter follows a running average of recent
// values, so every value depends on those before it, and decoding cannot start midway. The average
// restarts from the configured history on each call, that is, for each channel.
int rice_decompress(KRALACContext *s, int32_t *out, int n, int bps, unsigned rice_history_mult)
{
    uint32_t history = s->rice_initial_history;
    uint32_t sign_modifier = 0;
    for (int i = 0; i < n; i++) {
        // Stops on truncated packets before another code is read.
        if (kr_br_left(&s->br) <= 0)
            return NXERROR_INVALIDDATA;
        // The + 3 keeps k at 1 or more. A history of 10240 gives (20 + 3), so k = 4.
        int k = log2u((history >> 9) + 3);
        if (k > s->rice_limit)
            k = s->rice_limit;
        // After a zero run the next value cannot be zero, or it would have been part of the run,
        // so it is sent one lower and corrected here.
        uint32_t x = decode_scalar(&s->br, k, bps) + sign_modifier;
        sign_modifier = 0;
        // Unfolds the sign from the low bit: 0, 1, 2, 3, 4 become 0, -1, 1, -2, 2.
        out[i] = (int32_t)((x >> 1) ^ (0u - (x & 1)));

        // History moves towards 512 times the typical x. With history 5120, x = 20 and a
        // multiplier of 40 it becomes 5120 + 800 - 400 = 5520. A very large x sets it to a fixed
        // value instead.
        if (x > 0xffff)
            history = 0xffff;
        else
            history += x * rice_history_mult - ((history * rice_history_mult) >> 9);

        // A low average means silence is likely, so a zero-run length follows. It is sent only if
        // at least one sample remains after this one.
        if (history < 128 && i + 1 < n) {
            // Lower history expects longer runs and gets a larger k: 7 for history 0, 2 for
            // history 100.
            k = 7 - log2u(history) + (int)((history + 16) >> 6);
            if (k > s->rice_limit)
                k = s->rice_limit;
            uint32_t block = decode_scalar(&s->br, k, 16);
            if (block > 0) {
                // Only n - i - 1 samples remain after the current one. A longer run is logged and
                // cut to that, so the memset stays inside out, and decoding goes on.
                if (block >= (uint32_t)(n - i)) {
                    nx_log(s->ctx, NX_LOG_ERROR, "invalid zero block size of %d %d %d\n",
                           (int)block, n, i);
                    block = (uint32_t)(n - i - 1);
                }
                std::memset(out + i + 1, 0, block * sizeof(*out));
                // Steps over the zeros just written; the loop's own increment then moves to the
                // next coded value.
                i += (int)block;
            }
            // Applies to a run of length 0 too: it says that the next value is not zero.
            if (block <= 0xffff)
                sign_modifier = 1;
            history = 0;
        }
    }
    return 0;
}

// Rebuilds samples from residuals, each from the order + 1 samples before it. The coefs array is
// changed as it goes, following the same adaptation as the encoder, so the arithmetic must stay
// bit-exact, wraparound included.
void lpc_prediction(const int32_t *error, int32_t *out, int n, int bps, int16_t *coefs,
                    int order, int qshift)
{
    out[0] = error[0];
    if (n <= 1)
        return;
    // Without a predictor the residuals are the samples.
    if (order == 0) {
        if (n > 1)
            std::memcpy(out + 1, error + 1, (size_t)(n - 1) * sizeof(*out));
        return;
    }
    // Order 31 is a special code for plain delta coding; no coefficients are applied.
    if (order == 31) {
        for (int i = 1; i < n; i++)
            out[i] = sext((uint32_t)out[i - 1] + (uint32_t)error[i], bps);
        return;
    }
    // The window and its base sample need order + 1 earlier samples, so the first ones are coded
    // as simple differences.
    int i = 1;
    for (; i <= order && i < n; i++)
        out[i] = sext((uint32_t)out[i - 1] + (uint32_t)error[i], bps);

    for (; i < n; i++) {
        // The sample just before the window is the base. Prediction works on differences from it,
        // and it is added back to the result.
        const int32_t d = out[i - order - 1];
        const int32_t *win = out + i - order;
        // Unsigned so that overflow wraps in a defined way; the sum is read as signed again below.
        uint32_t sum = 0;
        for (int j = 0; j < order; j++)
            sum += ((uint32_t)win[j] - (uint32_t)d) * (uint32_t)(int32_t)coefs[j];
        // Adding half the divisor rounds to nearest: a sum of 300 with qshift 9 gives (300 + 256)
        // >> 9 = 1. qshift must be at least 1, which decode_element checks.
        const int64_t p = ((int64_t)(int32_t)sum + ((int64_t)1 << (qshift - 1))) >> qshift;
        out[i] = sext((uint32_t)p + (uint32_t)d + (uint32_t)error[i], bps);

        // Sign-sign adaptation: nudge the coefficients against the error
        // until its sign flips.
        const int es = sign_of(error[i]);
        // An exact prediction leaves the coefficients alone.
        if (!es)
            continue;
        int32_t err = error[i];
        // Goes from the oldest sample on and ends once the error is used up. With error 3, qshift
        // 9 and v = 1024 at both steps, err goes 3, then 3 - 2 * 1 = 1, then 1 - 2 * 2 = -3, so
        // two coefficients change.
        for (int j = 0; j < order && (es > 0 ? err > 0 : err < 0); j++) {
            const int32_t v = (int32_t)((uint32_t)d - (uint32_t)win[j]);
            const int g = sign_of(v) * es;
            // A positive error means the prediction was too low. If the sample lies below the base
            // (v > 0), a smaller coefficient raises the prediction, hence the minus.
            coefs[j] = (int16_t)(coefs[j] - g);
            const int32_t vg = (int32_t)((uint32_t)v * (uint32_t)g);
            err = (int32_t)((uint32_t)err - (uint32_t)(vg >> qshift) * (uint32_t)(j + 1));
        }
    }
}

// Output of an element's channels: 16-bit streams keep the low 16 bits in
// s16 planes, deeper ones are left-aligned in place in s32 planes.
template <int Shift>
void output_samples(KRALACContext *s, NXFrame *frame, int ch_index, int channels)
{
    const int n = s->nb_samples;
    for (int ch = 0; ch < channels; ch++) {
        if constexpr (Shift < 0) {
            // 16-bit streams are decoded into separate 32-bit buffers, because a 16-bit plane has
            // no room for the intermediate values.
            auto *dst = reinterpret_cast<int16_t *>(frame->extended_data[ch_index + ch]);
            const int32_t *src = s->output_samples_buffer[ch];
            for (int i = 0; i < n; i++)
                dst[i] = (int16_t)src[i];
        } else if constexpr (Shift > 0) {
            // The plane already holds the samples, since output_samples_buffer points into it for
            // these depths. The shift goes through unsigned because samples can be negative.
            auto *dst = reinterpret_cast<int32_t *>(frame->extended_data[ch_index + ch]);
            for (int i = 0; i < n; i++)
                dst[i] = (int32_t)((uint32_t)dst[i] << Shift);
        }
    }
}

// Decodes one mono or paired element into the planes starting at ch_index. The first element of a
// packet also sizes and obtains the frame. Fields must be read in this order: header, predictor
// parameters, raw low bits, then residuals.
int decode_element(KRALACContext *s, NXFrame *frame, int ch_index, int channels)
{
    KRBitReader *br = &s->br;
    kr_br_skip(br, 4);  // element instance tag
    kr_br_skip(br, 12); // unused header bits

    const int has_size = (int)kr_br_read1(br);
    // A count of whole bytes, 0 to 3, giving 0, 8, 16 or 24 low bits per sample that are sent
    // uncompressed.
    s->extra_bits = (int)kr_br_read(br, 2) << 3;
    // A pair needs one more bit, as a difference of two channels has a wider range. 24-bit stereo
    // with 8 extra bits gives 24 - 8 + 1 = 17.
    const int bps = s->sample_size - s->extra_bits + channels - 1;
    if (bps > 32) {
        nxpriv_report_missing_feature(s->ctx, "bps %d", bps);
        return NXERROR_PATCHWELCOME;
    }
    // More extra bits than the sample has, such as 24 for a 16-bit stream, leave nothing to
    // predict.
    if (bps < 1)
        return NXERROR_INVALIDDATA;

    // The bit is set for verbatim samples, hence the negation.
    const int is_compressed = !kr_br_read1(br);
    uint32_t output_samples_count = s->max_samples_per_frame;
    // An explicit count lets a packet be shorter than the configured length. Zero or more than the
    // allocated buffers hold is refused.
    if (has_size) {
        output_samples_count = kr_br_read_long(br, 32);
        if (!output_samples_count || output_samples_count > s->max_samples_per_frame) {
            nx_log(s->ctx, NX_LOG_ERROR, "invalid samples per frame: %u\n",
                   output_samples_count);
            return NXERROR_INVALIDDATA;
        }
    }
    // nb_samples is still 0 only for the first element of a packet. Later elements write to the
    // same frame, so their sample count must be equal.
    if (!s->nb_samples) {
        frame->nb_samples = (int)output_samples_count;
        const int ret = thread_get_buffer(s->ctx, frame, 0);
        if (ret < 0)
            return ret;
    } else if ((int)output_samples_count != s->nb_samples) {
        nx_log(s->ctx, NX_LOG_ERROR, "sample count mismatch: %u != %d\n", output_samples_count,
               s->nb_samples);
        return NXERROR_INVALIDDATA;
    }
    s->nb_samples = (int)output_samples_count;
    const int n = s->nb_samples;
    // Has to follow thread_get_buffer, and is redone for each element because the target planes
    // differ.
    if (s->direct_output)
        for (int ch = 0; ch < channels; ch++)
            s->output_samples_buffer[ch] =
                reinterpret_cast<int32_t *>(frame->extended_data[ch_index + ch]);

    if (is_compressed) {
        // A limit of 0 would force k to 0, which decode_scalar does not handle.
        if (!s->rice_limit) {
            nxpriv_request_sample(s->ctx, "Compression with rice limit 0");
            return NXERROR(ENOSYS);
        }
        int16_t lpc_coefs[2][32];
        int lpc_order[2], lpc_quant[2], rice_mult[2];
        int prediction_type[2];

        const int decorr_shift = (int)kr_br_read(br, 8);
        const int decorr_left_weight = (int)kr_br_read(br, 8);
        // These parameters are present for mono too and must be read, but they matter only when
        // unmix_stereo will run.
        if (channels == 2 && decorr_left_weight && decorr_shift > 31)
            return NXERROR_INVALIDDATA;

        for (int ch = 0; ch < channels; ch++) {
            prediction_type[ch] = (int)kr_br_read(br, 4);
            lpc_quant[ch] = (int)kr_br_read(br, 4);
            rice_mult[ch] = (int)kr_br_read(br, 3);
            lpc_order[ch] = (int)kr_br_read(br, 5);
            // The order must stay below the configured frame length, and a quantiser of 0 would
            // make the rounding in lpc_prediction shift by -1.
            if ((uint32_t)lpc_order[ch] >= s->max_samples_per_frame || !lpc_quant[ch])
                return NXERROR_INVALIDDATA;
            // The first coefficient read is the one applied to the oldest
            // sample of the window.
            for (int i = lpc_order[ch] - 1; i >= 0; i--)
                lpc_coefs[ch][i] = (int16_t)kr_br_read_signed(br, 16);
        }

        if (s->extra_bits) {
            // Checked once for the whole block, so the loop below can read without testing each
            // time.
            if ((int64_t)n * channels * s->extra_bits > kr_br_left(br))
                return NXERROR_INVALIDDATA;
            for (int i = 0; i < n; i++)
                for (int ch = 0; ch < channels; ch++)
                    s->extra_bits_buffer[ch][i] = (int32_t)kr_br_read(br, s->extra_bits);
        }
        for (int ch = 0; ch < channels; ch++) {
            // The per-channel factor is in quarters: 4 keeps the configured multiplier, 2 halves
            // it.
            int ret = rice_decompress(s, s->predict_error_buffer[ch], n, bps,
                                      (unsigned)(rice_mult[ch] * s->rice_history_mult / 4));
            if (ret < 0)
                return ret;
            if (prediction_type[ch] == 15) {
                // Second-order prediction: integrate the residuals first.
                int32_t *e = s->predict_error_buffer[ch];
                for (int i = 1; i < n; i++)
                    e[i] = sext((uint32_t)e[i - 1] + (uint32_t)e[i], bps);
            } else if (prediction_type[ch] > 0) {
                // Only a warning; such a channel is then decoded like type 0.
                nx_log(s->ctx, NX_LOG_WARNING, "unknown prediction type: %i\n",
                       prediction_type[ch]);
            }
            lpc_prediction(s->predict_error_buffer[ch], s->output_samples_buffer[ch], n, bps,
                           lpc_coefs[ch], lpc_order[ch], lpc_quant[ch]);
        }

        if (channels == 2) {
            // The extra_bits_bug option puts the low bits in before the channels are unmixed.
            // Normally unmixing works on the shortened samples and the low bits are added
            // afterwards.
            if (s->extra_bits && s->extra_bit_bug)
                s->dsp.merge_extra_bits_stereo(s->output_samples_buffer, s->extra_bits_buffer,
                                               s->extra_bits, channels, n);
            if (decorr_left_weight)
                s->dsp.unmix_stereo(s->output_samples_buffer, n, decorr_shift,
                                    decorr_left_weight);
            if (s->extra_bits && !s->extra_bit_bug)
                s->dsp.merge_extra_bits_stereo(s->output_samples_buffer, s->extra_bits_buffer,
                                               s->extra_bits, channels, n);
        } else if (s->extra_bits) {
            s->dsp.merge_extra_bits_mono(s->output_samples_buffer, s->extra_bits_buffer,
                                         s->extra_bits, channels, n);
        }
    } else {
        if ((int64_t)n * channels * s->sample_size > kr_br_left(br))
            return NXERROR_INVALIDDATA;
        // Verbatim samples are interleaved by channel and carry the full sample size.
        for (int i = 0; i < n; i++)
            for (int ch = 0; ch < channels; ch++)
                s->output_samples_buffer[ch][i] =
                    sext(kr_br_read_long(br, s->sample_size), s->sample_size);
        // The low bits are already part of the samples here.
        s->extra_bits = 0;
    }

    switch (s->sample_size) {
    case 16:
        output_samples<-1>(s, frame, ch_index, channels);
        break;
    case 20:
        output_samples<12>(s, frame, ch_index, channels);
        break;
    case 24:
        output_samples<8>(s, frame, ch_index, channels);
        break;
    // 32-bit samples already fill the plane and need no shift.
    default:
        break;
    }
    return 0;
}

// Allocates working buffers for two channels at most, since no element has more. On failure, what
// was obtained so far stays in the context and is not released here.
int allocate_buffers(KRALACContext *s)
{
    const size_t buf_size = (size_t)s->max_samples_per_frame * sizeof(int32_t);
    const size_t padded = buf_size + 64;
    for (int ch = 0; ch < (s->channels < 2 ? s->channels : 2); ch++) {
        s->predict_error_buffer[ch] = static_cast<int32_t *>(nx_malloc(buf_size));
        if (!s->predict_error_buffer[ch])
            return NXERROR(ENOMEM);
        // Deeper streams decode straight into the frame's 32-bit planes, so only 16-bit ones need
        // an output buffer.
        s->direct_output = s->sample_size > 16;
        if (!s->direct_output) {
            s->output_samples_buffer[ch] = static_cast<int32_t *>(nx_malloc(padded));
            if (!s->output_samples_buffer[ch])
                return NXERROR(ENOMEM);
        }
        s->extra_bits_buffer[ch] = static_cast<int32_t *>(nx_malloc(padded));
        if (!s->extra_bits_buffer[ch])
            return NXERROR(ENOMEM);
    }
    return 0;
}

} // namespace

// Reads the big-endian configuration atom and checks it before allocating, as the sample limit
// sets the buffer sizes and the channel count selects table rows.
int kr_alac_decode_init(NXCodecContext *ctx)
{
    auto *s = static_cast<KRALACContext *>(ctx->priv_data);
    s->ctx = ctx;

    if (ctx->extradata_size < kConfigSize) {
        nx_log(ctx, NX_LOG_ERROR, "extradata is too small\n");
        return NXERROR_INVALIDDATA;
    }
    const uint8_t *cfg = ctx->extradata;
    s->max_samples_per_frame = NX_RB32(cfg + 12);
    if (!s->max_samples_per_frame || s->max_samples_per_frame > kMaxSamplesPerFrame) {
        nx_log(ctx, NX_LOG_ERROR, "max samples per frame invalid: %u\n",
               s->max_samples_per_frame);
        nx_log(ctx, NX_LOG_ERROR, "set_info failed\n");
        return NXERROR_INVALIDDATA;
    }
    s->sample_size = cfg[17];
    s->rice_history_mult = cfg[18];
    s->rice_initial_history = cfg[19];
    s->rice_limit = cfg[20];
    s->channels = cfg[21];
    s->sample_rate = (int32_t)NX_RB32(cfg + 32);

    switch (s->sample_size) {
    case 16:
        ctx->sample_fmt = NX_SAMPLE_FMT_S16P;
        break;
    case 20:
    case 24:
    case 32:
        ctx->sample_fmt = NX_SAMPLE_FMT_S32P;
        break;
    default:
        nxpriv_request_sample(ctx, "Sample depth %d", s->sample_size);
        return NXERROR_PATCHWELCOME;
    }
    ctx->bits_per_raw_sample = s->sample_size;
    ctx->sample_rate = s->sample_rate;

    // Falls back on the count the caller put into ch_layout, which must therefore be read before
    // the layout is replaced below.
    if (s->channels < 1) {
        nx_log(ctx, NX_LOG_WARNING, "Invalid channel count\n");
        if (ctx->ch_layout.nb_channels < 1)
            return NXERROR(EINVAL);
        s->channels = ctx->ch_layout.nb_channels;
    }
    // Both channel tables have eight rows.
    if (s->channels > 8) {
        nxpriv_report_missing_feature(ctx, "Channel count %d", s->channels);
        return NXERROR_PATCHWELCOME;
    }
    nx_channel_layout_uninit(&ctx->ch_layout);
    nx_channel_layout_from_mask(&ctx->ch_layout, channel_layouts[s->channels - 1]);

    if (allocate_buffers(s) < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error allocating buffers\n");
        return NXERROR(ENOMEM);
    }
    kr_alacdsp_setup(&s->dsp);
    return 0;
}

// Reads tagged elements until the end tag, with ch counting the stream channels placed so far. On
// success the whole packet is reported as consumed, whether or not a frame results.
int kr_alac_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt)
{
    auto *s = static_cast<KRALACContext *>(ctx->priv_data);
    KRBitReader *br = &s->br;
    if (kr_br_init8(br, pkt->data, pkt->size) < 0 || !pkt->size)
        return NXERROR_INVALIDDATA;

    // Zero tells decode_element to obtain the frame buffer for the first element.
    s->nb_samples = 0;
    int ch = 0;
    for (;;) {
        if (kr_br_left(br) < 3) {
            nx_log(ctx, NX_LOG_ERROR, "no end tag found. incomplete packet.\n");
            return NXERROR_INVALIDDATA;
        }
        const int element = (int)kr_br_read(br, 3);
        if (element == ELEMENT_END)
            break;
        if (element > ELEMENT_CPE && element != ELEMENT_LFE) {
            nxpriv_report_missing_feature(ctx, "Syntax element %d", element);
            return NXERROR_PATCHWELCOME;
        }
        const int channels = element == ELEMENT_CPE ? 2 : 1;
        // The first test also keeps ch within the table, as it fails before the lookup once all
        // channels are placed. The second covers the plane: a pair at position 0 of a 3-channel
        // stream would start at plane 2 and need plane 3.
        if (ch + channels > s->channels ||
            channel_offsets[s->channels - 1][ch] + channels > s->channels) {
            nx_log(ctx, NX_LOG_ERROR, "invalid element channel count\n");
            return NXERROR_INVALIDDATA;
        }
        const int ret =
            decode_element(s, frame, channel_offsets[s->channels - 1][ch], channels);
        if (ret < 0) {
            // An error with no bits left is reported as a truncated packet instead.
            if (kr_br_left(br) == 0) {
                nx_log(ctx, NX_LOG_ERROR, "no end tag found. incomplete packet.\n");
                return NXERROR_INVALIDDATA;
            }
            return ret;
        }
        ch += channels;
    }
    const int left = kr_br_left(br);
    // Up to 8 bits may be left without notice; more is logged but does not fail the packet.
    if (left > 8)
        nx_log(ctx, NX_LOG_ERROR, "Error : %d bits left\n", left);

    // A frame is handed out only if all channels were written, otherwise some planes would hold no
    // decoded data.
    if (ch == s->channels && s->nb_samples)
        *got_frame = 1;
    else
        nx_log(ctx, NX_LOG_WARNING, "Failed to decode all channels\n");
    return pkt->size;
}

int kr_alac_decode_close(NXCodecContext *ctx)
{
    auto *s = static_cast<KRALACContext *>(ctx->priv_data);
    for (int ch = 0; ch < (s->channels < 2 ? s->channels : 2); ch++) {
        nx_freep(&s->predict_error_buffer[ch]);
        // In direct mode these pointers refer to planes of a frame and are not the decoder's to
        // free.
        if (!s->direct_output)
            nx_freep(&s->output_samples_buffer[ch]);
        nx_freep(&s->extra_bits_buffer[ch]);
    }
    return 0;
}

namespace {

// Exposes extra_bit_bug, off by default, which decode_element consults when merging the low bits
// of a pair.
const NXOption alac_options[] = {
    {"extra_bits_bug", "Force non-standard decoding process",
     static_cast<int>(offsetof(KRALACContext, extra_bit_bug)), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0,
     1, NX_OPT_FLAG_AUDIO_PARAM | NX_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const NXClass alac_class = {
    .class_name = "alac",
    .item_name = nx_default_item_name,
    .option = alac_options,
    .version = LIBNXUTIL_VERSION_INT,
};

} // namespace

const KRCodec kr_alac_decoder = {
    .p = {.name = "alac",
          .long_name = "ALAC (Apple Lossless Audio Codec)",
          .type = NXMEDIA_TYPE_AUDIO,
          .id = NX_CODEC_ID_ALAC,
          .capabilities =
              NX_CODEC_CAP_DR1 | NX_CODEC_CAP_CHANNEL_CONF | NX_CODEC_CAP_FRAME_THREADS,
          .priv_class = &alac_class},
    .caps_internal = KR_CODEC_CAP_INIT_CLEANUP,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(KRALACContext),
    .init = kr_alac_decode_init,
    .cb = {.decode = kr_alac_decode_frame},
    .close = kr_alac_decode_close,
};
