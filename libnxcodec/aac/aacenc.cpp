// The "aac" encoder's registration, options, set-up (layout, bit rate,
// profile, transforms, AudioSpecificConfig, psychoacoustic model) and
// close.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/version.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

// Turns the caller's settings into a running AAC encoder and describes that encoder to the
// library. Init picks the layout first, because the element map it yields drives the default bit
// rate, the element allocation and the grouping given to the psychoacoustic model. The sample rate
// index found next selects the band tables and goes into the extradata. All state lives in
// KRAACEncContext, which the frame callback updates block by block. Options land in the same
// context, and init overrides some that the profile or channel count rules out.
const char kr_aac_enc_ident[] = LIBNXCODEC_IDENT;

namespace {

// The position of a rate is its index in the bitstream and in the band tables, so entries must not
// be reordered. The final 0 ends the search in init.
constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350,  0};

// AudioSpecificConfig, with a PCE when the layout needs one, and the
// explicit statement that no SBR is present.
int put_audio_specific_config(NXCodecContext *avctx, KRAACEncContext *s)
{
    avctx->extradata = static_cast<uint8_t *>(nx_mallocz(32 + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!avctx->extradata)
        return NXERROR(ENOMEM);
    KRBitWriter pb;
    kr_put_bits_init(&pb, avctx->extradata, 32);
    // The standard's channel configuration 7 means eight channels (7.1), so a count of 8 is
    // written as 7.
    const int channels = s->channels == 8 ? 7 : s->channels;
    // The audio object type is the profile plus one: init lets only profile 1 through, which gives
    // 2, AAC LC.
    kr_put_bits(&pb, 5, uint64_t(s->profile + 1));
    kr_put_bits(&pb, 4, uint64_t(s->sr_index));
    // Channel configuration 0 tells the decoder to take the layout from the PCE that follows.
    kr_put_bits(&pb, 4, uint64_t(s->pce_required ? 0 : channels));
    kr_put_bits(&pb, 1, 0); // frameLengthFlag
    kr_put_bits(&pb, 1, 0); // dependsOnCoreCoder
    kr_put_bits(&pb, 1, 0); // extensionFlag
    if (s->pce_required) {
        const KRAACPCEInfo &pce = s->pce_info;
        // Bit-exact output carries a fixed text, so it does not change with the library's
        // identification string.
        const char *text = (avctx->flags & NX_CODEC_FLAG_BITEXACT) ? "Nxcd" : kr_aac_enc_ident;
        kr_put_bits(&pb, 4, 0);
        // Unlike the object type above, this two-bit field takes the profile without the added
        // one.
        kr_put_bits(&pb, 2, uint64_t(avctx->profile));
        kr_put_bits(&pb, 4, uint64_t(s->sr_index));
        kr_put_bits(&pb, 4, uint64_t(pce.element_count[0]));
        kr_put_bits(&pb, 4, uint64_t(pce.element_count[1]));
        kr_put_bits(&pb, 4, uint64_t(pce.element_count[2]));
        kr_put_bits(&pb, 2, uint64_t(pce.element_count[3]));
        kr_put_bits(&pb, 3, 0); // assoc data elements
        kr_put_bits(&pb, 4, 0); // valid cc elements
        kr_put_bits(&pb, 1, 0); // mono mixdown
        kr_put_bits(&pb, 1, 0); // stereo mixdown
        kr_put_bits(&pb, 1, 0); // matrix mixdown
        // Front, side and back elements each take a pair flag and a tag; LFE elements, written
        // after them, have a tag only.
        for (int k = 0; k < 3; k++) {
            for (int i = 0; i < pce.element_count[k]; i++) {
                kr_put_bits(&pb, 1, uint64_t(pce.is_cpe[k][i]));
                kr_put_bits(&pb, 4, uint64_t(pce.tag_select[k][i]));
            }
        }
        for (int i = 0; i < pce.element_count[3]; i++)
            kr_put_bits(&pb, 4, uint64_t(pce.tag_select[3][i]));
        // The comment's length byte must start on a byte boundary.
        kr_put_bits_align(&pb);
        const int len = int(strlen(text));
        kr_put_bits(&pb, 8, uint64_t(len));
        for (int i = 0; i < len; i++)
            kr_put_bits(&pb, 8, uint8_t(text[i]));
    }
    kr_put_bits(&pb, 11, 0x2b7);
    kr_put_bits(&pb, 5, 5);
    kr_put_bits(&pb, 1, 0);
    // Flush before reading the size: without a PCE the config is 16 + 17 = 33 bits, which does not
    // end on a whole byte.
    kr_put_bits_flush(&pb);
    avctx->extradata_size = put_bits_count(&pb) >> 3;
    return 0;
}

int choose_layout(NXCodecContext *avctx, KRAACEncContext *s)
{
    s->channels = avctx->ch_layout.nb_channels;
    // A PCE is assumed until a normal layout matches; after a match only the aac_pce option can
    // still ask for one.
    s->pce_required = 1;
    for (const NXChannelLayout &l : kr_aac_enc_normal_layouts) {
        if (!nx_channel_layout_compare(&avctx->ch_layout, &l)) {
            s->pce_required = s->options.aac_pce;
            break;
        }
    }
    if (s->pce_required) {
        char buf[64];
        nx_channel_layout_describe(&avctx->ch_layout, buf, sizeof(buf));
        const KRAACPCEInfo *row = nullptr;
        for (const KRAACPCEInfo &p : kr_aac_pce_configs) {
            if (!nx_channel_layout_compare(&avctx->ch_layout, &p.layout)) {
                row = &p;
                break;
            }
        }
        if (!row) {
            nx_log(avctx, NX_LOG_ERROR, "Unsupported channel layout \"%s\"\n", buf);
            return NXERROR(EINVAL);
        }
        nx_log(avctx, NX_LOG_INFO, "Using a PCE to encode channel layout \"%s\"\n", buf);
        // The row is copied first, so that both pointers set below refer to the context's own copy
        // and hold as long as the context stays in place.
        s->pce_info = *row;
        s->channel_order = s->pce_info.channel_order;
        s->element_map = s->pce_info.element_map;
        return 0;
    }
    // The normal layouts only reach counts 1..6 and 8.
    if (s->channels < 1 || s->channels > 8 || !kr_aac_enc_element_maps[s->channels][0])
        return NXERROR(EINVAL);
    s->channel_order = kr_aac_enc_channel_orders[s->channels];
    s->element_map = kr_aac_enc_element_maps[s->channels];
    return 0;
}

} // namespace

// Order matters here: the layout precedes all uses of element_map and channels, and the rate
// lookup precedes the divisions by sample_rate. Error paths return at once without freeing,
// leaving what was allocated to kr_aac_encode_close.
int kr_aac_encode_init(NXCodecContext *avctx)
{
    auto *s = static_cast<KRAACEncContext *>(avctx->priv_data);

    avctx->frame_size = 1024;
    avctx->initial_padding = 1024;
    s->prev_frame_bits = 0;
    s->reservoir_bits = 0;
    // Ahead of the first block lies silence (the priming samples).
    s->prev_frame_quiet = 1;
    // The frame encoder falls back to this same starting value after a block coded without
    // spectrum.
    s->lambda = avctx->global_quality > 0 ? float(avctx->global_quality) : 120.0f;

    int ret = choose_layout(avctx, s);
    if (ret < 0)
        return ret;

    // With no rate requested, each element adds its own share: one single element, two pairs and
    // an LFE give 69000 + 2 * 128000 + 16000 = 341000.
    if (!avctx->bit_rate) {
        for (int i = 1; i <= s->element_map[0]; i++) {
            const int t = s->element_map[i];
            avctx->bit_rate += t == KR_AAC_ENC_CPE ? 128000 : t == KR_AAC_ENC_LFE ? 16000 : 69000;
        }
    }

    for (s->sr_index = 0; kSampleRates[s->sr_index]; s->sr_index++)
        if (kSampleRates[s->sr_index] == avctx->sample_rate)
            break;
    // Reaching the terminator means the rate is not in the table; a sample_rate of 0 ends here
    // too, before it could be a divisor.
    if (!kSampleRates[s->sr_index])
        return NXERROR(EINVAL);

    // A block may hold 6144 bits per channel. Stereo at 48000 Hz allows 12288 bits, or 576000
    // bit/s; a request for 640000 would need about 13653 bits a block and is lowered to 576000.
    const double frame_bits = double(avctx->bit_rate) * 1024.0 / avctx->sample_rate;
    if (frame_bits > s->channels * 6144) {
        nx_log(avctx, NX_LOG_WARNING,
               "Too many bits %f > %d per frame requested, clamping to max\n", frame_bits,
               s->channels * 6144);
    }
    const int64_t max_rate =
        int64_t(s->channels * 6144 * (1.0 / 1024.0) * double(avctx->sample_rate));
    if (avctx->bit_rate > max_rate)
        avctx->bit_rate = max_rate;

    if (avctx->profile == NX_PROFILE_UNKNOWN)
        avctx->profile = 1;
    // MPEG-2 AAC low complexity is coded as profile 1 without noise substitution, a tool that only
    // MPEG-4 has.
    if (avctx->profile == 128) {
        avctx->profile = 1;
        if (s->options.aac_pns)
            nx_log(avctx, NX_LOG_WARNING,
                   "PNS unavailable in the \"mpeg2_aac_low\" profile, turning off\n");
        s->options.aac_pns = 0;
    } else if (avctx->profile != 1) {
        nx_log(avctx, NX_LOG_ERROR, "Profile not supported!\n");
        return NXERROR(EINVAL);
    }
    s->profile = avctx->profile;

    s->coder = &kr_aac_coders[s->options.aac_coder];
    // This overrides even a forced aac_ms of 1.
    if (s->channels > 3)
        s->options.aac_ms = 0;

    kr_aac_shared_tables_init_once();

    s->float_dsp = nx_float_dsp_alloc(!!(avctx->flags & NX_CODEC_FLAG_BITEXACT));
    if (!s->float_dsp)
        return NXERROR(ENOMEM);

    // Samples arrive as floats around -1 to 1; the scale brings the spectrum to the range of
    // 16-bit samples. Eight short transforms of 128 fill the same 1024 coefficients as one long
    // transform.
    const float scale = 32768.0f;
    ret = nx_tx_init(&s->mdct_long, &s->mdct_long_fn, NX_TX_MDCT_FLOAT, 0, 1024, &scale, 0);
    if (ret < 0)
        return ret;
    ret = nx_tx_init(&s->mdct_short, &s->mdct_short_fn, NX_TX_MDCT_FLOAT, 0, 128, &scale, 0);
    if (ret < 0)
        return ret;

    // Three blocks of 1024 per channel: the frame encoder moves the newest from offset 2048 to
    // 1024, then stores the incoming samples at 2048.
    s->sample_store = static_cast<float *>(nx_calloc(size_t(s->channels) * 3072, sizeof(float)));
    s->elements = static_cast<KRAACEncElement *>(
        nx_calloc(s->element_map[0], sizeof(KRAACEncElement)));
    if (!s->sample_store || !s->elements)
        return NXERROR(ENOMEM);
    // These pointers are views into sample_store, in coded channel order, and are not freed
    // separately.
    for (int c = 0; c < s->channels; c++)
        s->sample_bufs[c] = s->sample_store + 3072 * c;

    ret = put_audio_specific_config(avctx, s);
    if (ret < 0)
        return ret;

    // Long windows must come first and short ones second, as the frame encoder picks the entry
    // with its is_short flag.
    const uint8_t *bands[2] = {kr_aac_band_widths_1024[s->sr_index],
                               kr_aac_band_widths_128[s->sr_index]};
    const int num_bands[2] = {kr_aac_band_count_1024[s->sr_index],
                              kr_aac_band_count_128[s->sr_index]};
    // One flag per element: a pair followed by a single element gives 1, 0. The map holds a count
    // and at most 15 types, so 16 entries suffice.
    uint8_t groups[16];
    for (int i = 0; i < s->element_map[0]; i++)
        groups[i] = s->element_map[1 + i] == KR_AAC_ENC_CPE;
    ret = kr_psy_init(&s->psy_ctx, avctx, 2, bands, num_bands, s->element_map[0], groups);
    if (ret < 0)
        return ret;

    // The window spans both overlapping blocks, 2048 samples, and the order limit matches the
    // coefficient arrays in KRAACEncTNS.
    ret = kr_lpc_init(&s->lpc_ctx, 2 * avctx->frame_size, KR_AAC_ENC_TNS_MAX_ORDER,
                      KR_LPC_TYPE_LEVINSON);
    if (ret < 0)
        return ret;
    s->noise_seed = 0x1f2e3d4c;
    kr_aac_enc_dsp_setup(&s->enc_dsp);
    kr_af_queue_init(avctx, &s->frame_queue);
    return 0;
}

int kr_aac_encode_close(NXCodecContext *avctx)
{
    auto *s = static_cast<KRAACEncContext *>(avctx->priv_data);
    // lambda_total gains one lambda per packet, so the quotient is their mean; with no packets NAN
    // is logged instead of dividing by zero.
    nx_log(avctx, NX_LOG_INFO, "Qavg: %.3f\n",
           s->packets_counted ? double(s->lambda_total / float(s->packets_counted)) : NAN);
    nx_tx_uninit(&s->mdct_long);
    nx_tx_uninit(&s->mdct_short);
    kr_psy_end(&s->psy_ctx);
    kr_lpc_end(&s->lpc_ctx);
    nx_freep(&s->sample_store);
    nx_freep(&s->elements);
    nx_freep(&s->float_dsp);
    kr_af_queue_close(&s->frame_queue);
    return 0;
}

namespace {

// Options are stored straight into the private context, so each INT or BOOL entry needs an int32_t
// field in KRAACEncOptions.
#define OFFSET(x) static_cast<int>(offsetof(KRAACEncContext, options.x))
#define AE (NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_AUDIO_PARAM)
// These entries only name values for the profile setting and have no field of their own, hence the
// offset of 0.
#define PROFILE(name, value)                                                                   \
    {name, nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = value}, 0, 0, AE, "nxctx.profile"}

// For aac_ms, -1 lets the coder choose per band, 1 marks every band when the pair shares a window,
// and 0 turns it off. The other switches are only tested for non-zero, so -1 acts like 1. Of the
// profile names, init accepts just the values 1 and 128.
const NXOption aac_enc_options[] = {
    {"aac_coder", "Coding algorithm", OFFSET(aac_coder), NX_OPT_TYPE_INT, {.i64 = 0}, 0,
     KR_AAC_CODER_NB - 1, AE, "coder"},
    {"twoloop", "Two loop searching method", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, AE,
     "coder"},
    {"fast", "Fast search", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, AE, "coder"},
    {"aac_ms", "Force M/S stereo coding", OFFSET(aac_ms), NX_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1,
     AE, nullptr},
    {"aac_is", "Intensity stereo coding", OFFSET(aac_is), NX_OPT_TYPE_BOOL, {.i64 = 1}, -1, 1,
     AE, nullptr},
    {"aac_pns", "Perceptual noise substitution", OFFSET(aac_pns), NX_OPT_TYPE_BOOL, {.i64 = 1},
     -1, 1, AE, nullptr},
    {"aac_tns", "Temporal noise shaping", OFFSET(aac_tns), NX_OPT_TYPE_BOOL, {.i64 = 1}, -1, 1,
     AE, nullptr},
    {"aac_pce", "Forces the use of PCEs", OFFSET(aac_pce), NX_OPT_TYPE_BOOL, {.i64 = 0}, -1, 1,
     AE, nullptr},
    PROFILE("aac_main", 0),
    PROFILE("aac_low", 1),
    PROFILE("aac_ssr", 2),
    PROFILE("aac_ltp", 3),
    PROFILE("aac_he", 4),
    PROFILE("aac_he_v2", 28),
    PROFILE("aac_ld", 22),
    PROFILE("aac_eld", 38),
    PROFILE("aac_xhe", 41),
    PROFILE("mpeg2_aac_low", 128),
    PROFILE("mpeg2_aac_he", 131),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const NXClass aac_enc_class = {
    .class_name = "AAC encoder",
    .item_name = nx_default_item_name,
    .option = aac_enc_options,
    .version = LIBNXUTIL_VERSION_INT,
};

// A default of 0 marks the bit rate as unset, which makes init derive it from the elements.
const KRCodecDefault aac_enc_defaults[] = {
    {"b", "0"},
    {nullptr, nullptr},
};

// The frame encoder copies each channel's plane directly as floats, so no other format can be
// listed without a conversion there.
const NXSampleFormat aac_enc_sample_fmts[] = {NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_NONE};

} // namespace

// The delay capability is needed because the first frame only fills the history and returns no
// packet; later calls without a frame drain the rest. A short last frame is padded with zeros to
// 1024 samples.
const KRCodec kr_aac_encoder = {
    .p =
        {
            .name = "aac",
            .long_name = "AAC (Advanced Audio Coding)",
            .type = NXMEDIA_TYPE_AUDIO,
            .id = NX_CODEC_ID_AAC,
            .capabilities =
                NX_CODEC_CAP_DR1 | NX_CODEC_CAP_DELAY | NX_CODEC_CAP_SMALL_LAST_FRAME,
            .supported_samplerates = kSampleRates,
            .sample_fmts = aac_enc_sample_fmts,
            .priv_class = &aac_enc_class,
        },
    .caps_internal = KR_CODEC_CAP_INIT_CLEANUP,
    .is_decoder = 0,
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .priv_data_size = sizeof(KRAACEncContext),
    .defaults = aac_enc_defaults,
    .init = kr_aac_encode_init,
    .cb = {.encode = kr_aac_encode_frame},
    .close = kr_aac_encode_close,
};
