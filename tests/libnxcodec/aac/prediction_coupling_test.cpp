// AAC long-term and backward-adaptive prediction, and coupling channel
// elements built from channel streams of the LC fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/aac/sinewin.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Bits appended MSB first, one per entry, so that streams can be spliced.
struct Bits {
    std::vector<uint8_t> bits;
    Bits &put(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; i--)
            bits.push_back((v >> i) & 1);
        return *this;
    }
    // Bits [start, start + n) of data.
    Bits &copy(const std::vector<uint8_t> &data, int start, int n)
    {
        for (int i = start; i < start + n; i++)
            bits.push_back((data[i >> 3] >> (7 - (i & 7))) & 1);
        return *this;
    }
    Bits &append(const Bits &other)
    {
        bits.insert(bits.end(), other.bits.begin(), other.bits.end());
        return *this;
    }
    Bits &sf(int index) { return put(kr_aac_sf_code_lengths[index], kr_aac_sf_codewords[index]); }
    Bits &align() { return put(static_cast<int>((8 - bits.size() % 8) % 8), 0); }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out((bits.size() + 7) / 8);
        for (size_t i = 0; i < bits.size(); i++)
            out[i >> 3] |= static_cast<uint8_t>(bits[i] << (7 - (i & 7)));
        return out;
    }
};

struct Decoder {
    NXCodecContext *ctx = nullptr;
    int open_ret = 0;

    explicit Decoder(std::vector<uint8_t> extradata)
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
        ctx = nx_codec_context_alloc(codec);
        ctx->extradata = static_cast<uint8_t *>(
            nx_mallocz(extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = static_cast<int>(extradata.size());
        open_ret = nxcodec_open2(ctx, codec, nullptr);
    }
    ~Decoder() { nx_codec_context_free(&ctx); }
    KRAACDecContext *ac() const { return static_cast<KRAACDecContext *>(ctx->priv_data); }

    // Decodes one packet and appends the first channel's samples to out.
    int decode(const std::vector<uint8_t> &data, std::vector<float> *out)
    {
        NXPacket *pkt = nx_packet_create();
        NXFrame *frame = nx_frame_alloc();
        nx_packet_new_payload(pkt, static_cast<int>(data.size()));
        memcpy(pkt->data, data.data(), data.size());
        int got = 0;
        const int ret = kr_aac_decoder.cb.decode(ctx, frame, &got, pkt);
        if (ret >= 0 && got) {
            const auto *s = reinterpret_cast<const float *>(frame->extended_data[0]);
            out->insert(out->end(), s, s + frame->nb_samples);
        }
        nx_frame_free(&frame);
        nx_packet_destroy(&pkt);
        return ret;
    }
};

std::vector<uint8_t> asc(int aot, int sr_index, int chan_config)
{
    return Bits().put(5, aot).put(4, sr_index).put(4, chan_config).put(3, 0).bytes();
}

// LC at 44.1 kHz with a program config element of one front SCE 0 and one
// coupling element 0.
std::vector<uint8_t> asc_mono_with_cce()
{
    Bits b;
    b.put(5, 2).put(4, 4).put(4, 0).put(3, 0);
    b.put(4, 0).put(2, 1).put(4, 4);
    b.put(4, 1).put(4, 0).put(4, 0).put(2, 0).put(3, 0).put(4, 1);
    b.put(1, 0).put(1, 0).put(1, 0);
    b.put(1, 0).put(4, 0); // front SCE 0
    b.put(1, 0).put(4, 0); // coupling element 0
    b.align();
    b.put(8, 0);
    return b.bytes();
}

struct Ics {
    Bits bits;       // a stand-alone individual_channel_stream
    bool tns;        // the stream has TNS data
    bool long_window;
    int tns_flag_pos; // bit of tns_data_present in bits
    int band_types[128];
    int groups, max_sfb;
};

// Where tns_data_present sits: after global gain, ics_info, section data,
// scalefactors and the pulse flag, walked with the decoded band types.
int tns_flag_position(const Bits &bits, const KRAACChannel &ch)
{
    const std::vector<uint8_t> data = [&] {
        std::vector<uint8_t> v = bits.bytes();
        v.resize(v.size() + 64);
        return v;
    }();
    KRBitReader gb;
    kr_br_init(&gb, data.data(), static_cast<int>(data.size() * 8));
    Decoder d(asc(2, 4, 1));
    kr_br_read(&gb, 8);
    auto probe = std::make_unique<KRAACChannel>();
    EXPECT_EQ(kr_aac_read_ics_info(d.ac(), &probe->ics, &gb), 0);
    const bool eight = ch.ics.window_sequence[0] == KR_AAC_EIGHT_SHORT;
    const int bits_len = eight ? 3 : 5, esc = (1 << bits_len) - 1;
    for (int g = 0; g < ch.ics.num_window_groups; g++)
        for (int k = 0; k < ch.ics.max_sfb;) {
            kr_br_read(&gb, 4);
            int run, len = 0;
            while ((run = static_cast<int>(kr_br_read(&gb, bits_len))) == esc)
                len += esc;
            k += len + run;
        }
    bool noise_first = true;
    for (int i = 0; i < ch.ics.num_window_groups * ch.ics.max_sfb; i++) {
        const int bt = ch.band_codebook[i];
        if (bt == KR_AAC_ZERO_BT)
            continue;
        if (bt == KR_AAC_NOISE_BT && noise_first) {
            kr_br_read(&gb, 9);
            noise_first = false;
        } else {
            kr_br_read_vlc(&gb, kr_aac_sf_vlc, 7, 3);
        }
    }
    EXPECT_EQ(kr_br_read1(&gb), 0u); // no pulse data in the fixture
    return kr_br_count(&gb);
}

// The stream with one TNS filter of order 4 over all its bands.
Bits with_tns(const Ics &ics)
{
    Bits b;
    b.bits.assign(ics.bits.bits.begin(), ics.bits.bits.begin() + ics.tns_flag_pos);
    b.put(1, 1).put(2, 1).put(1, 1).put(6, 49).put(5, 4).put(1, 0).put(1, 0);
    b.put(4, 3).put(4, 2).put(4, 1).put(4, 1);
    b.bits.insert(b.bits.end(), ics.bits.bits.begin() + ics.tns_flag_pos + 1,
                  ics.bits.bits.end());
    return b;
}

// The first channel of every CPE of the stereo LC fixture as a stand-alone
// channel stream (with ics_info when the pair shares it).
std::vector<Ics> fixture_channel_streams()
{
    std::ifstream f(test_data_path("aac-lc-stereo-44k.aac"), std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), {}};
    Decoder d(asc(2, 4, 2));
    EXPECT_EQ(d.open_ret, 0);
    auto ch = std::make_unique<KRAACChannel>();
    std::vector<Ics> out;
    size_t pos = 0;
    while (pos + 7 <= file.size()) {
        const int len = ((file[pos + 3] & 3) << 11) | (file[pos + 4] << 3) | (file[pos + 5] >> 5);
        const int hdr = (file[pos + 1] & 1) ? 7 : 9;
        std::vector<uint8_t> payload(file.begin() + pos + hdr, file.begin() + pos + len);
        payload.resize(payload.size() + 64);
        pos += len;
        KRBitReader gb;
        kr_br_init(&gb, payload.data(), static_cast<int>(payload.size() * 8));
        EXPECT_EQ(kr_br_read(&gb, 3), unsigned(KR_AAC_TYPE_CPE));
        kr_br_read(&gb, 4);
        const int common = static_cast<int>(kr_br_read1(&gb));
        Ics ics;
        if (common) {
            const int info = kr_br_count(&gb);
            EXPECT_EQ(kr_aac_read_ics_info(d.ac(), &ch->ics, &gb), 0);
            const int info_end = kr_br_count(&gb);
            const int ms = static_cast<int>(kr_br_read(&gb, 2));
            if (ms == 1)
                kr_br_read(&gb, ch->ics.num_window_groups * ch->ics.max_sfb);
            const int start = kr_br_count(&gb);
            EXPECT_EQ(kr_aac_read_channel_stream(d.ac(), ch.get(), &gb, 1), 0);
            const int end = kr_br_count(&gb);
            ics.bits.copy(payload, start, 8).copy(payload, info, info_end - info);
            ics.bits.copy(payload, start + 8, end - start - 8);
        } else {
            const int start = kr_br_count(&gb);
            EXPECT_EQ(kr_aac_read_channel_stream(d.ac(), ch.get(), &gb, 0), 0);
            ics.bits.copy(payload, start, kr_br_count(&gb) - start);
        }
        ics.tns = ch->tns.present;
        ics.long_window = ch->ics.window_sequence[0] != KR_AAC_EIGHT_SHORT;
        ics.tns_flag_pos = tns_flag_position(ics.bits, *ch);
        ics.groups = ch->ics.num_window_groups;
        ics.max_sfb = ch->ics.max_sfb;
        memcpy(ics.band_types, ch->band_codebook, sizeof(ics.band_types));
        out.push_back(ics);
    }
    return out;
}

enum class Cce { None, Independent, Point0, Point1 };

// SCE 0 carrying the stream, optionally a CCE carrying the same stream into
// SCE 0 at gain 1.0, END.
std::vector<uint8_t> mono_block(const Ics &ics, Cce cce, int cc_domain = 0)
{
    Bits b;
    b.put(3, KR_AAC_TYPE_SCE).put(4, 0).append(ics.bits);
    if (cce != Cce::None) {
        b.put(3, KR_AAC_TYPE_CCE).put(4, 0);
        b.put(1, cce == Cce::Independent).put(3, 0).put(1, 0).put(4, 0);
        b.put(1, cce == Cce::Independent ? cc_domain : cce == Cce::Point1);
        b.put(1, 0).put(2, 0).append(ics.bits);
    }
    b.put(3, KR_AAC_TYPE_END);
    return b.bytes();
}

std::vector<float> decode_mono(const std::vector<Ics> &streams, Cce cce, int cc_domain = 0,
                               size_t cce_frames = SIZE_MAX)
{
    Decoder d(asc_mono_with_cce());
    EXPECT_EQ(d.open_ret, 0);
    std::vector<float> out;
    for (size_t i = 0; i < streams.size(); i++)
        EXPECT_GT(d.decode(mono_block(streams[i], i < cce_frames ? cce : Cce::None, cc_domain),
                           &out),
                  0)
            << i;
    return out;
}

bool doubled(const std::vector<float> &twice, const std::vector<float> &once, size_t from,
             size_t to)
{
    for (size_t i = from; i < to; i++)
        if (twice[i] != 2.0f * once[i])
            return false;
    return true;
}

class AacCoupling : public ::testing::Test {
protected:
    static void SetUpTestSuite() { streams_ = new std::vector<Ics>(fixture_channel_streams()); }
    static void TearDownTestSuite() { delete streams_; }
    static std::vector<Ics> *streams_;
};
std::vector<Ics> *AacCoupling::streams_;

} // namespace

// Independent coupling (ind_sw 1) is applied after synthesis whatever the
// cc_domain bit says: the target's own stream at gain 1.0 doubles it.
TEST_F(AacCoupling, IndependentCceDoublesTheTarget)
{
    ASSERT_GE(streams_->size(), 40u);
    const std::vector<float> plain = decode_mono(*streams_, Cce::None);
    ASSERT_EQ(plain.size(), streams_->size() * 1024);
    for (int domain : {0, 1}) {
        const std::vector<float> twice = decode_mono(*streams_, Cce::Independent, domain);
        ASSERT_EQ(twice.size(), plain.size());
        EXPECT_TRUE(doubled(twice, plain, 0, plain.size())) << domain;
    }
}

// A CCE absent from a frame does not couple again with its old spectrum.
TEST_F(AacCoupling, OnlyElementsOfTheFrameCouple)
{
    const std::vector<float> plain = decode_mono(*streams_, Cce::None);
    const std::vector<float> once = decode_mono(*streams_, Cce::Independent, 0, 1);
    ASSERT_EQ(once.size(), plain.size());
    EXPECT_TRUE(doubled(once, plain, 0, 1024));
    EXPECT_TRUE(std::equal(once.begin() + 1024, once.end(), plain.begin() + 1024));
}

// Dependent coupling at either point adds the coded bands of the target's
// own stream: without TNS the output doubles. With a TNS filter the sum
// before TNS is filtered again (and the filter reaches uncoded bands), so
// the two points part from the frame with the filter on.
TEST_F(AacCoupling, DependentPointsBeforeAndAfterTns)
{
    const std::vector<float> plain = decode_mono(*streams_, Cce::None);
    for (Cce point : {Cce::Point0, Cce::Point1}) {
        const std::vector<float> twice = decode_mono(*streams_, point);
        ASSERT_EQ(twice.size(), plain.size());
        EXPECT_TRUE(doubled(twice, plain, 0, plain.size()));
    }
    // The fixture has no TNS: one long frame gets a filter.
    std::vector<Ics> streams = *streams_;
    size_t tns = 5;
    while (tns < streams.size() && !streams[tns].long_window)
        tns++;
    ASSERT_LT(tns, streams.size());
    streams[tns].bits = with_tns(streams[tns]);
    const std::vector<float> before = decode_mono(streams, Cce::Point0);
    const std::vector<float> after = decode_mono(streams, Cce::Point1);
    ASSERT_EQ(before.size(), plain.size());
    ASSERT_EQ(after.size(), plain.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + tns * 1024, after.begin()));
    EXPECT_FALSE(std::equal(before.begin() + tns * 1024, before.begin() + (tns + 1) * 1024,
                            after.begin() + tns * 1024));
}

// Gain lists: the first is 1.0 on every coded band; with the sign bit an
// accumulated gain of 3 gives -1/scale; coupling point 3 has one gain per
// list, read without a cge bit.
TEST_F(AacCoupling, GainLists)
{
    const Ics &ics = (*streams_)[10];
    Decoder d(asc_mono_with_cce());
    ASSERT_EQ(d.open_ret, 0);
    auto *cce = static_cast<ChannelElement *>(nx_mallocz(sizeof(ChannelElement)));
    for (int ind_sw : {0, 1}) {
        Bits b;
        b.put(1, ind_sw).put(3, 1);               // two targets
        b.put(1, 0).put(4, 0).put(1, 0).put(4, 5); // SCE 0 and SCE 5
        b.put(1, 1).put(1, 1).put(2, 2);           // cc_domain, sign, scale sqrt(2)
        b.append(ics.bits);
        if (ind_sw) {
            b.sf(60 + 3); // common gain of list 1, no cge bit
        } else {
            b.put(1, 0); // cge 0: per-band gains
            bool first = true;
            for (int i = 0; i < ics.groups * ics.max_sfb; i++)
                if (ics.band_types[i]) {
                    b.sf(first ? 63 : 60);
                    first = false;
                }
        }
        b.put(32, 0);
        std::vector<uint8_t> data = b.bytes();
        const int bits = static_cast<int>(data.size() * 8);
        data.resize(data.size() + 64); // the reader's padding
        KRBitReader gb;
        kr_br_init(&gb, data.data(), bits);
        ASSERT_EQ(kr_aac_read_coupling_element(d.ac(), &gb, cce), 0);
        const KRAACCoupling &c = cce->coupling;
        EXPECT_EQ(c.num_coupled, 1);
        if (ind_sw) {
            EXPECT_EQ(c.coupling_point, 3);
            EXPECT_EQ(c.gain[0][0], 1.0f);
            EXPECT_FLOAT_EQ(c.gain[1][0], powf(kr_aac_coupling_gain_steps[2], -3.0f));
            continue;
        }
        EXPECT_EQ(c.coupling_point, 1);
        int coded = 0;
        for (int i = 0; i < ics.groups * ics.max_sfb; i++) {
            if (!ics.band_types[i])
                continue;
            coded++;
            EXPECT_EQ(c.gain[0][i], 1.0f) << i;
            EXPECT_FLOAT_EQ(c.gain[1][i], -1.0f / kr_aac_coupling_gain_steps[2]) << i;
        }
        EXPECT_GT(coded, 1);
    }
    nx_free(cce);
}

namespace {

struct LtpChannel {
    Decoder d{asc(4, 4, 1)}; // AAC-LTP, 44.1 kHz, mono
    std::unique_ptr<KRAACChannel> ch = std::make_unique<KRAACChannel>();

    explicit LtpChannel(int lag)
    {
        KRAACICS &ics = ch->ics;
        ics.window_sequence[0] = KR_AAC_ONLY_LONG;
        ics.max_sfb = 40;
        ics.num_window_groups = 1;
        ics.window_group_length[0] = 1;
        ics.num_windows = 1;
        ics.swb_offset = kr_aac_band_offsets_1024[4];
        ics.num_swb = kr_aac_band_count_1024[4];
        ics.ltp.present = 1;
        ics.ltp.lag = static_cast<int16_t>(lag);
        ics.ltp.coef = 1.0f;
        memset(ics.ltp.used, 1, sizeof(ics.ltp.used));
        ch->output = ch->spare_output;
    }
    // True when a unit sample at history[pos] reaches the spectrum.
    bool reaches(int pos)
    {
        memset(ch->ltp_history, 0, sizeof(ch->ltp_history));
        memset(ch->spectrum, 0, sizeof(ch->spectrum));
        ch->ltp_history[pos] = 1000.0f;
        kr_aac_ltp_predict(d.ac(), ch.get());
        for (float v : ch->spectrum)
            if (v != 0.0f)
                return true;
        return false;
    }
};

} // namespace

// Lag 0 predicts from the overlap estimate [2048, 3072) only; lag 2047
// predicts from [1, 2049).
TEST(AacPrediction, LtpLagsReadTheirHistory)
{
    struct Case {
        int lag, pos;
        bool reaches;
    };
    const Case cases[] = {{0, 2047, false}, {0, 2048, true},  {0, 3071, true},
                          {2047, 0, false}, {2047, 1, true},  {2047, 2048, true},
                          {2047, 2049, false}, {1000, 1047, false}, {1000, 1048, true}};
    for (const Case &c : cases) {
        LtpChannel l(c.lag);
        EXPECT_EQ(l.reaches(c.pos), c.reaches) << "lag " << c.lag << " pos " << c.pos;
    }
}

// The update shifts the history by one frame and appends the frame's output
// and the windowed overlap estimate.
TEST(AacPrediction, LtpUpdateShiftsHistory)
{
    LtpChannel l(0);
    for (int i = 0; i < 3072; i++)
        l.ch->ltp_history[i] = static_cast<float>(i);
    for (int i = 0; i < 1024; i++)
        l.ch->output[i] = -static_cast<float>(i);
    for (int i = 0; i < 1024; i++)
        l.d.ac()->buf[i] = 1.0f;
    kr_aac_ltp_update(l.d.ac(), l.ch.get());
    EXPECT_EQ(l.ch->ltp_history[0], 1024.0f);
    EXPECT_EQ(l.ch->ltp_history[1023], 2047.0f);
    EXPECT_EQ(l.ch->ltp_history[1024], 0.0f);
    EXPECT_EQ(l.ch->ltp_history[2047], -1023.0f);
    // ONLY_LONG with the sine window: buf[512 + k] * lw[1023 - k].
    EXPECT_FLOAT_EQ(l.ch->ltp_history[2048], kr_sine_window_1024[1023]);
    EXPECT_FLOAT_EQ(l.ch->ltp_history[3071], kr_sine_window_1024[0]);
}

// The predictors of lines up to the band limit update even with every
// prediction_used flag clear, the spectrum stays, and reset group 30 resets
// predictors 29, 59, ..., 659.
TEST(AacPrediction, MainPredictorUpdateAndResetGroup)
{
    Decoder d(asc(1, 4, 1)); // Main, 44.1 kHz
    ASSERT_EQ(d.open_ret, 0);
    auto ch = std::make_unique<KRAACChannel>();
    KRAACICS &ics = ch->ics;
    ics.window_sequence[0] = KR_AAC_ONLY_LONG;
    ics.swb_offset = kr_aac_band_offsets_1024[4];
    ics.max_sfb = 10;
    ics.predictor_present = 1;
    ics.predictor_initialized = 1;
    ics.predictor_reset_group = 30;
    for (KRAACPredictorState &s : ch->predictor_state)
        s = {{5.0f, 6.0f}, {7.0f, 8.0f}, {3.0f, 4.0f}};
    for (int i = 0; i < 1024; i++)
        ch->spectrum[i] = static_cast<float>(i % 17) - 8.0f;
    std::vector<float> before(ch->spectrum, ch->spectrum + 1024);
    kr_aac_main_predict(d.ac(), ch.get());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), ch->spectrum));
    const int limit_line = ics.swb_offset[kr_aac_predictor_band_limit[4]];
    for (int i = 0; i < KR_AAC_MAX_PREDICTORS; i++) {
        const KRAACPredictorState &s = ch->predictor_state[i];
        if (i % 30 == 29) {
            EXPECT_TRUE(s.cor[0] == 0 && s.cor[1] == 0 && s.var[0] == 1 && s.var[1] == 1 &&
                        s.r[0] == 0 && s.r[1] == 0)
                << i;
        } else if (i < limit_line) {
            EXPECT_NE(s.var[0], 7.0f) << i;
        } else {
            EXPECT_TRUE(s.cor[0] == 5 && s.var[0] == 7 && s.r[0] == 3) << i;
        }
    }
    // With output enabled on band 0 the predicted value is added.
    ics.prediction_used[0] = 1;
    ics.predictor_reset_group = 0;
    kr_aac_main_predict(d.ac(), ch.get());
    bool changed = false;
    for (int k = 0; k < ics.swb_offset[1]; k++)
        changed |= ch->spectrum[k] != before[k];
    EXPECT_TRUE(changed);
    EXPECT_TRUE(std::equal(before.begin() + ics.swb_offset[1], before.end(),
                           ch->spectrum + ics.swb_offset[1]));
}
