// The "aac" decoder: codec entry, options, init, close, flush and the
// configuration save/restore the frame path relies on.
#include "libnxcodec/aac/aacdec.h"

#include <cmath>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "libnxcodec/aac/sbr.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/codec_desc.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

namespace {

// One buffer holds the eleven spectral decoders, one the scalefactor one.
KRVLCElem spectral_vlc_buf[3958];
// Capacities are counted in elements: build_static_vlcs derives them with sizeof, so a changed
// dimension reaches the builders by itself.
KRVLCElem sf_vlc_buf[352];
KRVLCElem sbr_vlc_buf[8286];

// Rows are indexed by 2 * coef_compress + coef_res and hold 8, 16, 4 and 8 used entries; the rest
// of each row stays zero.
float tns_tables[4][16];

// Fills the shared decoding tables in place and publishes pointers to them. It writes globals
// without any locking, so it must run only through kr_aac_build_static_vlcs_once.
void build_static_vlcs()
{
    // One state is passed to all eleven calls, so the spectral tables share a single buffer
    // instead of each having its own.
    KRVLCInitState state = {spectral_vlc_buf, sizeof(spectral_vlc_buf) / sizeof(KRVLCElem)};
    for (int i = 0; i < 11; i++)
        kr_aac_spectral_vlc[i] = kr_vlc_init_tables_sparse(
            &state, 8, kr_aac_spectrum_book_sizes[i], kr_aac_spectrum_code_lengths[i], 1, 1,
            kr_aac_spectrum_codewords[i], 2, 2, kr_aac_spectrum_symbols[i], 2, 2, 0);
    KRVLCInitState sf_state = {sf_vlc_buf, sizeof(sf_vlc_buf) / sizeof(KRVLCElem)};
    kr_aac_sf_vlc = kr_vlc_init_tables_sparse(&sf_state, 7, 121, kr_aac_sf_code_lengths, 1, 1,
                                              kr_aac_sf_codewords, 4, 4, nullptr, 0, 0, 0);
    KRVLCInitState sbr_state = {sbr_vlc_buf, sizeof(sbr_vlc_buf) / sizeof(KRVLCElem)};
    // The SBR code table interleaves bytes as symbol, then length. The two pointers therefore
    // start one byte apart and both advance in steps of 2.
    for (int i = 0; i < 10; i++)
        kr_aac_sbr_vlc[i] = kr_vlc_init_tables_from_lengths(
            &sbr_state, 9, kr_aac_sbr_vlc_sizes[i],
            reinterpret_cast<const int8_t *>(&kr_aac_sbr_vlc_codes[i][0][1]), 2,
            &kr_aac_sbr_vlc_codes[i][0][0], 2, 1, -kr_aac_sbr_vlc_offsets[i], 0);
    kr_ps_init_vlc();

    // The decoder's TNS tables hold the negated dequantised coefficients
    // (the LPC step-up takes r = -k): by 2 * coef_compress + coef_res, at
    // the index as read (two's complement of coef_res + 3 - coef_compress
    // bits).
    for (int compress = 0; compress < 2; compress++)
        for (int res = 0; res < 2; res++) {
            // The index width runs from 2 bits (res 0, compress 1) to 4 bits (res 1, compress 0),
            // while the quantiser step below depends on the resolution alone.
            const int bits = res + 3 - compress;
            // Positive and negative values have different divisors because two's complement
            // reaches one step further down. At 4 bits q runs from -8 to 7, and dividing by 8.5 or
            // 7.5 steps keeps the sine argument short of a quarter turn on both sides.
            const double iqfac = ((1 << (res + 2)) - 0.5) / (M_PI / 2.0);
            const double iqfac_m = ((1 << (res + 2)) + 0.5) / (M_PI / 2.0);
            for (int i = 0; i < (1 << bits); i++) {
                // Sign-extends the raw index. With 4 bits, index 15 becomes q = -1, giving v =
                // sin(-pi/17), about -0.184, so the table stores +0.184.
                const int q = i >= (1 << (bits - 1)) ? i - (1 << bits) : i;
                const double v = sin(q / (q >= 0 ? iqfac : iqfac_m));
                tns_tables[2 * compress + res][i] = static_cast<float>(-v);
            }
        }
}

// Kept apart from the Huffman tables, which have their own once guard in
// kr_aac_build_static_vlcs_once and can be requested without a decoder being opened.
void dec_tables_init()
{
    kr_aac_dec_tables_init();
    kr_aac_sbr_init();
}

// Indexed by channel configuration, with the channel count as the value; init_context searches it
// by value. The first match wins: 8 channels give configuration 7, never 12 or 14, while 7
// channels give 11 and 24 give 13.
const int8_t channel_count_to_config[15] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8};

// Nearest-frequency ranges: the first index whose threshold the rate
// exceeds, else 11.
int sample_rate_index(int rate)
{
    // The thresholds lie between the standard rates, so a slightly odd rate still lands on its
    // neighbour. 44100 is not above 46008 but is above 37565, so it yields index 4; 8000 exceeds
    // none and yields 11.
    static const int above[11] = {92016, 75131, 55425, 46008, 37565, 27712,
                                  23003, 18782, 13855, 11501, 9390};
    for (int i = 0; i < 11; i++)
        if (rate > above[i])
            return i;
    return 11;
}

// A plain byte copy, valid only while the record owns no separate memory. That is why its
// ch_layout must stay in native or unspecified order.
void copy_output_config(KRAACOutputConfig *dst, const KRAACOutputConfig *src)
{
    memcpy(dst, src, sizeof(*dst));
}

// Sets up the configuration from extradata or, without it, from the caller's rate and channel
// count, then creates the transforms. It needs ac->procs filled beforehand, because installing a
// layout allocates elements through that table.
int init_context(NXCodecContext *avctx)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    // An explicit rate beyond the highest AAC rate, or a negative one, is
    // refused outright.
    if (avctx->sample_rate > 96000 || avctx->sample_rate < 0)
        return NXERROR_INVALIDDATA;
    kr_aac_build_static_vlcs_once();
    // Must be set before any layout is installed, since kr_aac_install_layout reaches the codec
    // context through this pointer.
    ac->codec_ctx = avctx;
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    m4ac->sample_rate = avctx->sample_rate;

    if (avctx->extradata_size > 0) {
        // The size is widened before the multiplication, so the bit count of a very large
        // extradata block doesn't overflow int.
        int ret = kr_aac_read_audio_specific_config(ac, avctx, m4ac, avctx->extradata,
                                                    int64_t(avctx->extradata_size) * 8);
        if (ret < 0)
            return ret;
    } else {
        m4ac->sampling_index = sample_rate_index(avctx->sample_rate);
        m4ac->channels = avctx->ch_layout.nb_channels;
        // -1 marks SBR and PS as not signalled. As kr_aac_install_layout tests for ps == 1, a mono
        // element gets one output channel at this point, not two.
        m4ac->sbr = -1;
        m4ac->ps = -1;
        m4ac->chan_config = 0;
        for (int i = 0; i < 15; i++)
            if (channel_count_to_config[i] == avctx->ch_layout.nb_channels) {
                // A count of 0 matches entry 0 at once, and an unlisted count such as 9 matches
                // nothing. Both leave chan_config at 0, so no layout is installed here.
                m4ac->chan_config = i;
                break;
            }
        if (m4ac->chan_config) {
            KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
            int tags = 0;
            int ret = kr_aac_default_layout(ac, avctx, layout, &tags, m4ac->chan_config);
            if (!ret)
                kr_aac_install_layout(ac, layout, tags, KR_AAC_OUTPUT_GLOBAL_HEADER, 0);
            else if (avctx->err_detect & NX_EF_EXPLODE)
                return NXERROR_INVALIDDATA;
        }
    }

    // Checked only now because installing a layout above may have replaced avctx->ch_layout.
    if (avctx->ch_layout.nb_channels > KR_AAC_MAX_CHANNELS) {
        nx_log(avctx, NX_LOG_ERROR, "Too many channels\n");
        return NXERROR_INVALIDDATA;
    }

    // The same start value on every init keeps the noise sequence repeatable from one run to the
    // next.
    ac->noise_seed = 0x1f2e3d4c;

    // The inverse transforms scale by 1 / (32768 * length), so the output level doesn't depend on
    // the frame length. The LTP transform is the only forward one (inv 0) and has its own negative
    // scale.
    struct {
        NXTXContext **ctx;
        NXTXFunction *fn;
        int inv;
        int len;
        float scale;
    } const tx[] = {
        {&ac->mdct96, &ac->mdct96_fn, 1, 96, 1.0f / (32768.0f * 96)},
        {&ac->mdct120, &ac->mdct120_fn, 1, 120, 1.0f / (32768.0f * 120)},
        {&ac->mdct128, &ac->mdct128_fn, 1, 128, 1.0f / (32768.0f * 128)},
        {&ac->mdct480, &ac->mdct480_fn, 1, 480, 1.0f / (32768.0f * 480)},
        {&ac->mdct512, &ac->mdct512_fn, 1, 512, 1.0f / (32768.0f * 512)},
        {&ac->mdct768, &ac->mdct768_fn, 1, 768, 1.0f / (32768.0f * 768)},
        {&ac->mdct960, &ac->mdct960_fn, 1, 960, 1.0f / (32768.0f * 960)},
        {&ac->mdct1024, &ac->mdct1024_fn, 1, 1024, 1.0f / (32768.0f * 1024)},
        {&ac->mdct_ltp, &ac->mdct_ltp_fn, 0, 1024, -65536.0f},
    };
    // Stops at the first failure; the transforms already created stay in the context, where
    // kr_aac_decode_close uninitialises them.
    for (const auto &t : tx) {
        int ret = nx_tx_init(t.ctx, t.fn, NX_TX_MDCT_FLOAT, t.inv, t.len, &t.scale, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Option offsets count from the start of KRAACDecContext, the structure priv_data points to.
#define OFFSET(x) static_cast<int>(offsetof(KRAACDecContext, x))
#define AD (NX_OPT_FLAG_AUDIO_PARAM | NX_OPT_FLAG_DECODING_PARAM)

// Named constants belong to the option that shares their last string, so dual_mono_mode=main
// stores 1 in dual_mono_option. A new constant must stay inside its option's range, here -1 to 2
// and 0 to 1.
const NXOption aac_options[] = {
    {"dual_mono_mode", "Select the channel to decode for dual mono", OFFSET(dual_mono_option),
     NX_OPT_TYPE_INT, {.i64 = -1}, -1, 2, AD, "dual_mono_mode"},
    {"auto", "autoselection", 0, NX_OPT_TYPE_CONST, {.i64 = -1}, 0, 0, AD, "dual_mono_mode"},
    {"main", "Select Main/Left channel", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, AD,
     "dual_mono_mode"},
    {"sub", "Select Sub/Right channel", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, AD,
     "dual_mono_mode"},
    {"both", "Select both channels", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, AD,
     "dual_mono_mode"},
    {"channel_order", "Order in which the channels are to be exported", OFFSET(channel_order),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, 1, AD, "channel_order"},
    {"default", "normal libnxcodec channel order", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, AD,
     "channel_order"},
    {"coded", "order in which the channels are coded in the bitstream", 0, NX_OPT_TYPE_CONST,
     {.i64 = 1}, 0, 0, AD, "channel_order"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET
#undef AD

const NXClass aac_class = {
    .class_name = "AAC decoder",
    .item_name = nx_default_item_name,
    .option = aac_options,
    .version = LIBNXUTIL_VERSION_INT,
};

const NXSampleFormat aac_sample_fmts[] = {NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_NONE};

// Listed in the order of channel configurations 1 to 7 and 11 to 14, ended by an empty layout.
const NXChannelLayout aac_ch_layouts[] = {
    NX_CHANNEL_LAYOUT_MASK(1, NX_CH_LAYOUT_MONO),
    NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO),
    NX_CHANNEL_LAYOUT_MASK(3, NX_CH_LAYOUT_3POINT0),
    NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_4POINT0),
    NX_CHANNEL_LAYOUT_MASK(5, NX_CH_LAYOUT_5POINT0),
    NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1),
    NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1_WIDE),
    NX_CHANNEL_LAYOUT_MASK(7, NX_CH_LAYOUT_6POINT1_BACK),
    NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1),
    NX_CHANNEL_LAYOUT_MASK(24, NX_CH_LAYOUT_22POINT2),
    NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_5POINT1POINT2_BACK),
    NXChannelLayout{},
};

// Each id is the MPEG-4 audio object type minus one: LC is object type 2 and profile 1, USAC is 42
// and 41.
const NXProfile aac_dec_profiles[] = {
    {1, "LC"},   {4, "HE-AAC"}, {28, "HE-AACv2"}, {22, "LD"},    {38, "ELD"},
    {0, "Main"}, {2, "SSR"},    {3, "LTP"},       {41, "xHE-AAC"}, {NX_PROFILE_UNKNOWN, nullptr},
};

} // namespace

// Null until kr_aac_build_static_vlcs_once has run, so a reader of these tables must call that
// first.
const KRVLCElem *kr_aac_spectral_vlc[11];
const KRVLCElem *kr_aac_sf_vlc;
const KRVLCElem *kr_aac_sbr_vlc[10];
// The row pointers are valid from program start, but the rows hold zeros until the static build
// has filled them.
const float *const kr_aac_tns_tables[4] = {tns_tables[0], tns_tables[1], tns_tables[2],
                                           tns_tables[3]};

void kr_aac_build_static_vlcs_once()
{
    // Concurrent first callers block until the build is complete, so none of them can see
    // half-filled tables.
    static std::once_flag once;
    std::call_once(once, build_static_vlcs);
}

// Saves the current configuration before a trial of another one. An unlocked trial never replaces
// a saved record: if A was locked and saved and trial B is pushed before it locks, A remains the
// one to return to.
void kr_aac_push_output_config(KRAACDecContext *ac)
{
    if (ac->configs[1].status == KR_AAC_OUTPUT_LOCKED ||
        ac->configs[0].status == KR_AAC_OUTPUT_NONE)
        copy_output_config(&ac->configs[0], &ac->configs[1]);
    // Only the status is reset; the configuration data stays usable in place while the trial is
    // set up.
    ac->configs[1].status = KR_AAC_OUTPUT_NONE;
}

// Undoes a trial that never reached the locked state. It does nothing if the current configuration
// is locked or nothing was saved, and the saved record survives, so a later pop can use it again.
void kr_aac_pop_output_config(KRAACDecContext *ac)
{
    if (ac->configs[1].status != KR_AAC_OUTPUT_LOCKED &&
        ac->configs[0].status != KR_AAC_OUTPUT_NONE) {
        copy_output_config(&ac->configs[1], &ac->configs[0]);
        ac->codec_ctx->ch_layout = ac->configs[1].ch_layout;
        // Copying the record isn't enough: the element table, tag map and output channel list live
        // outside it and must be rebuilt. The layout passed is the record's own array, which the
        // install recognises and doesn't copy onto itself.
        kr_aac_install_layout(ac, ac->configs[1].element_layout,
                              ac->configs[1].element_layout_count, ac->configs[1].status, 0);
    }
}

int kr_aac_decode_init(NXCodecContext *avctx)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    avctx->sample_fmt = NX_SAMPLE_FMT_FLTP;
    // Must be complete before init_context, which may already allocate elements through
    // alloc_element.
    ac->procs = KRAACDecProcs{
        .scalefactor_gains = kr_aac_scalefactor_gains,
        .ms_stereo = kr_aac_ms_stereo,
        .intensity_stereo = kr_aac_intensity_stereo,
        .tns_filter = kr_aac_tns_filter,
        .ltp_predict = kr_aac_ltp_predict,
        .ltp_update = kr_aac_ltp_update,
        .main_predict = kr_aac_main_predict,
        .couple_spectrum = kr_aac_couple_spectrum,
        .couple_output = kr_aac_couple_output,
        .synth_1024 = kr_aac_synth_1024,
        .synth_768 = kr_aac_synth_768,
        .synth_960 = kr_aac_synth_960,
        .synth_ld = kr_aac_synth_ld,
        .synth_eld = kr_aac_synth_eld,
        .output_clip = kr_aac_output_clip,
        .read_spectrum = kr_aac_read_spectrum,
        .read_coupling_element = kr_aac_read_coupling_element,
        .alloc_element = kr_aac_sbr_element_init,
        .sbr_read_extension = kr_aac_sbr_read_extension,
        .sbr_synthesize = kr_aac_sbr_synthesize,
        .sbr_release = kr_aac_sbr_release,
    };
    ac->float_dsp = nx_float_dsp_alloc(!!(avctx->flags & NX_CODEC_FLAG_BITEXACT));
    if (!ac->float_dsp)
        return NXERROR(ENOMEM);
    // These tables are shared by all decoder instances, so only the first init in the process
    // builds them.
    static std::once_flag tables_once;
    std::call_once(tables_once, dec_tables_init);
    return init_context(avctx);
}

int kr_aac_decode_close(NXCodecContext *avctx)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    if (ac->usac_lpd_silent)
        nx_log(avctx, NX_LOG_VERBOSE,
               "%" PRId64 " access units came out as silence for their linear-prediction (LPD) "
               "frames\n",
               ac->usac_lpd_silent);
    for (int i = 0; i < 2; i++)
        nx_channel_layout_uninit(&ac->configs[i].ch_layout);
    // The SBR state is reached through the element, so it has to be released before the element
    // itself is freed.
    for (int type = 0; type < 4; type++)
        for (int i = 0; i < KR_AAC_MAX_ELEM_ID; i++)
            if (ac->elements[type][i]) {
                ac->procs.sbr_release(ac->elements[type][i]);
                nx_freep(&ac->elements[type][i]);
            }
    for (NXTXContext **t : {&ac->mdct96, &ac->mdct120, &ac->mdct128, &ac->mdct480, &ac->mdct512,
                            &ac->mdct768, &ac->mdct960, &ac->mdct1024, &ac->mdct_ltp})
        nx_tx_uninit(t);
    nx_freep(&ac->float_dsp);
    return 0;
}

// Drops the signal carried between frames so that the first frame after a seek isn't overlapped
// with the tail of the old position. Elements and configuration are kept.
void kr_aac_decode_flush(NXCodecContext *avctx)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    for (int type = 3; type >= 0; type--)
        for (int i = 0; i < KR_AAC_MAX_ELEM_ID; i++)
            if (ChannelElement *che = ac->elements[type][i]) {
                memset(che->channels[0].overlap, 0, sizeof(che->channels[0].overlap));
                memset(che->channels[1].overlap, 0, sizeof(che->channels[1].overlap));
            }
    // USAC keeps further state per element; clearing usac_started as well marks the next access
    // unit as the first since the flush.
    if (kr_aac_cur_config(ac)->object_type == KR_AAC_AOT_USAC) {
        kr_usac_clear_element_state(ac, &ac->configs[1]);
        ac->usac_started = 0;
    }
}

const KRCodec kr_aac_decoder = {
    .p = {.name = "aac",
          .long_name = "AAC (Advanced Audio Coding)",
          .type = NXMEDIA_TYPE_AUDIO,
          .id = NX_CODEC_ID_AAC,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_CHANNEL_CONF,
          .sample_fmts = aac_sample_fmts,
          .priv_class = &aac_class,
          .profiles = aac_dec_profiles,
          .ch_layouts = aac_ch_layouts},
    .caps_internal = KR_CODEC_CAP_INIT_CLEANUP,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(KRAACDecContext),
    .init = kr_aac_decode_init,
    .cb = {.decode = kr_aac_decode_frame},
    .close = kr_aac_decode_close,
    .flush = kr_aac_decode_flush,
};
