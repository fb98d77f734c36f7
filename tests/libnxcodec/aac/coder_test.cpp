// The AAC encoder's band quantisers, cost cache and section trellis: known
// codewords and prices, and what they write read back by the decoder's
// section and spectral readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/aac/encoder_harness.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The scalefactor whose reconstruction step is 1.
constexpr int kUnitSf = 104;

struct Writer {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    KRBitWriter pb;
    Writer() { kr_put_bits_init(&pb, buf.data(), int(buf.size())); }
    std::vector<uint8_t> bytes()
    {
        kr_put_bits_flush(&pb);
        return std::vector<uint8_t>(buf.begin(), buf.begin() + (put_bits_count(&pb) + 7) / 8);
    }
};

// Reads n bits at bit position pos of data.
uint32_t bits_at(const std::vector<uint8_t> &data, int pos, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 1) | ((data[size_t(pos + i) / 8] >> (7 - (pos + i) % 8)) & 1);
    return v;
}

// A mono LC decoder at 44.1 kHz whose channel-stream reader reads what the
// encoder's parts write.
struct Reader {
    NXCodecContext *ctx = nullptr;
    std::unique_ptr<KRAACChannel, decltype(&nx_free)> ch{
        static_cast<KRAACChannel *>(nx_mallocz(sizeof(KRAACChannel))), &nx_free};
    Reader()
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
        ctx = nx_codec_context_alloc(codec);
        ctx->extradata = static_cast<uint8_t *>(nx_mallocz(2 + NX_INPUT_BUFFER_PADDING_SIZE));
        ctx->extradata[0] = 0x12; // LC, index 4, mono
        ctx->extradata[1] = 0x08;
        ctx->extradata_size = 2;
        EXPECT_EQ(nxcodec_open2(ctx, codec, nullptr), 0);
    }
    ~Reader() { nx_codec_context_free(&ctx); }
    int read(std::vector<uint8_t> data)
    {
        data.resize(data.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        KRBitReader gb;
        kr_br_init8(&gb, data.data(), int(data.size()));
        auto *ac = static_cast<KRAACDecContext *>(ctx->priv_data);
        return kr_aac_read_channel_stream(ac, ch.get(), &gb, 0);
    }
};

// An encoder channel at 44.1 kHz with long windows or eight short ones in
// the given groups.
void set_windows(KRAACEncChannel *sce, bool is_short, std::vector<int> groups = {})
{
    KRAACEncICS &ics = sce->ics;
    ics.num_windows = is_short ? 8 : 1;
    ics.window_sequence[0] = is_short ? 2 : 0;
    ics.swb_width = is_short ? kr_aac_band_widths_128[4] : kr_aac_band_widths_1024[4];
    ics.swb_offset = is_short ? kr_aac_band_offsets_128[4] : kr_aac_band_offsets_1024[4];
    ics.num_swb = is_short ? kr_aac_band_count_128[4] : kr_aac_band_count_1024[4];
    memset(ics.window_group_length, 0, sizeof(ics.window_group_length));
    if (groups.empty())
        groups = {ics.num_windows};
    int w = 0;
    for (int len : groups) {
        ics.window_group_length[w] = uint8_t(len);
        w += len;
    }
}

// Writes the channel's individual_channel_stream as the raw data block
// writer does: global gain, ics_info, section data through the trellis (or,
// for a long window, one section of band 0's codebook), scalefactors (all
// equal here), no pulse, TNS or gain control, spectra.
std::vector<uint8_t> write_channel_stream(KRAACEncContext *s, KRAACEncChannel *sce,
                                          bool trellis = true)
{
    Writer out;
    s->writer = out.pb;
    KRBitWriter *pb = &s->writer;
    const KRAACEncICS &ics = sce->ics;
    kr_put_bits(pb, 8, unsigned(sce->scalefactor[0]));
    kr_put_bits(pb, 1, 0);
    kr_put_bits(pb, 2, unsigned(ics.window_sequence[0]));
    kr_put_bits(pb, 1, 0);
    if (ics.num_windows == 8) {
        kr_put_bits(pb, 4, ics.max_sfb);
        for (int w = 1; w < 8; w++)
            kr_put_bits(pb, 1, !ics.window_group_length[w]);
    } else {
        kr_put_bits(pb, 6, ics.max_sfb);
        kr_put_bits(pb, 1, 0);
    }
    if (trellis) {
        for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w])
            kr_aac_encode_window_bands_info(s, sce, w, ics.window_group_length[w], 0.0f);
    } else {
        kr_put_bits(pb, 4, unsigned(sce->band_codebook[0]));
        int run = ics.max_sfb;
        for (; run >= 31; run -= 31)
            kr_put_bits(pb, 5, 31);
        kr_put_bits(pb, 5, unsigned(run));
    }
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w])
        for (int g = 0; g < ics.max_sfb; g++)
            if (!sce->zero_band[w * 16 + g])
                kr_put_bits(pb, kr_aac_sf_code_lengths[60], kr_aac_sf_codewords[60]);
    kr_put_bits(pb, 3, 0);
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
        int start = 0;
        for (int g = 0; g < ics.max_sfb; g++) {
            const int b = w * 16 + g;
            for (int w2 = 0; w2 < ics.window_group_length[w]; w2++)
                if (!sce->zero_band[b])
                    kr_aac_quantize_and_write_band(s, pb, sce->spectrum + (w + w2) * 128 + start,
                                                   nullptr, ics.swb_width[g], sce->scalefactor[b],
                                                   sce->band_codebook[b], 0.0f, 0);
            start += ics.swb_width[g];
        }
    }
    out.pb = s->writer;
    return out.bytes();
}

std::unique_ptr<KRAACEncChannel, decltype(&nx_free)> new_channel()
{
    return {static_cast<KRAACEncChannel *>(nx_mallocz(sizeof(KRAACEncChannel))), &nx_free};
}

// Random coefficients whose quantised magnitudes at kUnitSf reach about
// peak (peak 0: silence).
void fill_band(std::mt19937 &gen, float *x, int n, int peak)
{
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const float top = powf(float(peak), 4.0f / 3.0f);
    for (int i = 0; i < n; i++)
        x[i] = d(gen) * top;
}

} // namespace

TEST(AacBandQuantizer, QuadCodewordIndices)
{
    EncoderContext s;
    struct {
        float first;
        int index;
    } const cases[] = {{0.2f, 40}, {0.7f, 67}, {-0.7f, 13}};
    for (const auto &c : cases) {
        alignas(16) const float in[4] = {c.first, -0.2f, 0.0f, 0.0f};
        float out[4];
        Writer w;
        int bits = -1;
        kr_aac_quantize_band_squad(s.get(), &w.pb, in, out, nullptr, 4, kUnitSf, 1, 1.0f, kInf,
                                   &bits, nullptr);
        const int len = kr_aac_spectrum_code_lengths[0][c.index];
        EXPECT_EQ(bits, len) << c.first;
        EXPECT_EQ(put_bits_count(&w.pb), len);
        const std::vector<uint8_t> data = w.bytes();
        EXPECT_EQ(bits_at(data, 0, len), kr_aac_spectrum_codewords[0][c.index]) << c.first;
        EXPECT_EQ(out[0], c.index == 40 ? 0.0f : (c.first > 0 ? 1.0f : -1.0f));
    }
}

// Just below 8191^(4/3) steps: c = 8191 with a prefix of eight ones and a
// zero, then 12 bits; at or above the clip level the price is the same.
TEST(AacBandQuantizer, EscapeNearTheClip)
{
    EncoderContext s;
    const int entry = 16 * 17; // (16, 0)
    for (float v : {165139.0f, 165140.0f, 1e7f}) {
        alignas(16) const float in[4] = {v, 0.0f, 0.0f, 0.0f};
        Writer w;
        int bits = -1;
        float energy = -1.0f;
        kr_aac_quantize_band_esc(s.get(), &w.pb, in, nullptr, nullptr, 4, kUnitSf, 11, 1.0f,
                                 kInf, &bits, &energy);
        const int len = kr_aac_spectrum_code_lengths[10][entry];
        const int zero_pair = kr_aac_spectrum_code_lengths[10][0];
        EXPECT_EQ(bits, len + 1 + 21 + zero_pair) << v;
        EXPECT_EQ(put_bits_count(&w.pb), len + 1 + 21 + zero_pair) << v;
        const std::vector<uint8_t> data = w.bytes();
        EXPECT_EQ(bits_at(data, 0, len), kr_aac_spectrum_codewords[10][entry]);
        EXPECT_EQ(bits_at(data, len, 1), 0u);            // sign
        EXPECT_EQ(bits_at(data, len + 1, 9), 0x1FEu);    // eight ones, a zero
        EXPECT_EQ(bits_at(data, len + 10, 12), 0xFFFu);  // 8191 - 4096
    }
}

TEST(AacBandQuantizer, EmptyBandAndUplim)
{
    EncoderContext s;
    alignas(16) const float in[8] = {3, -2, 1, 0, 5, 5, 5, 5};
    for (int cb = 0; cb < 16; cb++) {
        if (cb == 12)
            continue;
        int bits = -1;
        const bool coded = cb >= 1 && cb <= 11;
        EXPECT_EQ(kr_aac_quantize_band_cost(s.get(), in, nullptr, 0, kUnitSf, cb, 1.0f, kInf,
                                            &bits, nullptr),
                  0.0f)
            << cb;
        EXPECT_EQ(bits, 0) << cb;
        if (!coded)
            continue; // silent bands have no limit
        // A limit reached in the first tuple ends the band; the caller's
        // counter keeps its value.
        bits = 1234;
        EXPECT_EQ(kr_aac_quantize_band_cost(s.get(), in, nullptr, 8, kUnitSf, cb, 1.0f, 0.5f,
                                            &bits, nullptr),
                  0.5f)
            << cb;
        EXPECT_EQ(bits, 1234) << cb;
    }
}

// Zero, noise and intensity bands: lambda times the band's energy, no
// bits, cleared output.
TEST(AacBandQuantizer, SilentBands)
{
    EncoderContext s;
    alignas(16) const float in[4] = {1, -2, 3, 0};
    for (int cb : {0, 13, 14, 15}) {
        float out[4] = {9, 9, 9, 9};
        int bits = -1;
        float energy = -1;
        const float cost = kr_aac_band_quantizers[cb](s.get(), nullptr, in, out, nullptr, 4,
                                                      kUnitSf, cb, 2.0f, kInf, &bits, &energy);
        EXPECT_EQ(cost, 28.0f);
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(energy, 0.0f);
        for (float v : out)
            EXPECT_EQ(v, 0.0f);
    }
}

// Every codebook: what the writer puts down the decoder's spectral reader
// reads back as the reconstruction the quantiser reports. At scalefactor
// 100 the decoder's gain is 1 and the encoder's step 1/2 (its transform is
// scaled twice as much), so the decoder's (negated) value is -2 * out.
TEST(AacBandQuantizer, DecoderReadsWhatIsWritten)
{
    EncoderContext s;
    std::mt19937 gen(21);
    for (int cb = 1; cb <= 11; cb++) {
        for (int rtz : {0, 1}) {
            Reader reader;
            auto sce = new_channel();
            set_windows(sce.get(), false);
            sce->ics.max_sfb = 20;
            // Escapes up to about 5000 steps, below the clip level.
            const int peak = cb == 11 ? 4000 : kr_aac_codebook_traits[cb - 1].max_value;
            for (int i = 0; i < 1024; i++)
                sce->spectrum[i] = 0.0f;
            const int total = sce->ics.swb_offset[20];
            fill_band(gen, sce->spectrum, total, peak);
            for (int g = 0; g < 20; g++) {
                sce->band_codebook[g] = cb;
                sce->scalefactor[g] = 100;
                sce->zero_band[g] = 0;
            }
            // The spectra as the writer codes them, with their reconstruction.
            std::vector<float> recon(static_cast<size_t>(total));
            Writer w;
            s->writer = w.pb;
            int start = 0;
            for (int g = 0; g < 20; g++) {
                kr_aac_quantize_and_write_band(s.get(), &w.pb, sce->spectrum + start,
                                               recon.data() + start, sce->ics.swb_width[g], 100,
                                               cb, 1.0f, rtz);
                start += sce->ics.swb_width[g];
            }
            ASSERT_EQ(start, total);
            // The same through the whole channel stream (standard rounding),
            // read back.
            const std::vector<uint8_t> stream = write_channel_stream(s.get(), sce.get(), false);
            ASSERT_EQ(reader.read(stream), 0) << cb;
            std::vector<float> want(static_cast<size_t>(total));
            Writer w2;
            start = 0;
            for (int g = 0; g < 20; g++) {
                kr_aac_quantize_and_write_band(s.get(), &w2.pb, sce->spectrum + start,
                                               want.data() + start, sce->ics.swb_width[g], 100,
                                               cb, 1.0f, 0);
                start += sce->ics.swb_width[g];
            }
            for (int i = 0; i < total; i++) {
                const float got = -0.5f * reader.ch->spectrum[i];
                if (cb == 11)
                    EXPECT_NEAR(got, want[i], fabsf(want[i]) * 1e-6f) << "cb " << cb << " i " << i;
                else
                    EXPECT_EQ(got, want[i]) << "cb " << cb << " i " << i;
            }
            if (cb != 11) {
                // Round to zero only changes the escape book.
                EXPECT_EQ(recon, want) << cb;
            }
        }
    }
}

TEST(AacBandCostCache, KeyedByCodebookAndGeneration)
{
    EncoderContext s;
    kr_aac_band_cost_cache_next(s.get());
    alignas(16) float in[8] = {3, -2, 1, 0, 5, 5, 5, 5};
    // Band 2 of window 0 at the unit scalefactor, through the cache and not.
    auto cached = [&](int cb) {
        int bits = 0;
        return kr_aac_band_cost_cached(s.get(), 0, 2, in, nullptr, 8, kUnitSf, cb, 1.0f, kInf,
                                       &bits, nullptr, 0);
    };
    auto direct = [&](int cb) {
        return kr_aac_quantize_band_cost(s.get(), in, nullptr, 8, kUnitSf, cb, 1.0f, kInf,
                                         nullptr, nullptr);
    };
    const float c7 = cached(7);
    EXPECT_EQ(c7, direct(7));
    // Same key: the stored price, even for other input.
    in[0] = 100;
    EXPECT_EQ(cached(7), c7);
    // Another codebook is priced into the first entry, the earlier one kept
    // in the second.
    EXPECT_EQ(cached(11), direct(11));
    EXPECT_EQ(s->band_cost_cache[kUnitSf][2][0].codebook, 11);
    EXPECT_EQ(cached(7), c7);
    // A third drops the older of the two.
    EXPECT_EQ(cached(9), direct(9));
    EXPECT_EQ(s->band_cost_cache[kUnitSf][2][0].codebook, 9);
    EXPECT_EQ(s->band_cost_cache[kUnitSf][2][1].codebook, 11);
    EXPECT_NE(cached(7), c7);
    // After the next search's advance, it recomputes.
    in[0] = 3;
    kr_aac_band_cost_cache_next(s.get());
    EXPECT_EQ(cached(11), direct(11));
}

TEST(AacCoderHelpers, PeakCodebookAndBandMaps)
{
    // At scalefactor 104 the quantiser gain is 1: peak q maps through the
    // table, above 13 to 11.
    const struct {
        float peak;
        int cb;
    } peaks[] = {{0.5f, 0}, {0.6f, 1}, {1.9f, 3}, {3.0f, 5}, {5.0f, 7}, {12.5f, 9}, {13.0f, 11}, {200.0f, 11}};
    EncoderContext s;
    for (const auto &p : peaks)
        EXPECT_EQ(kr_aac_min_codebook_for_peak(p.peak, kUnitSf), p.cb) << p.peak;
    float scaled[2 * 128] = {};
    scaled[5] = 3.0f;
    scaled[128 + 2] = 4.0f;
    scaled[128 + 9] = 9.0f; // beyond size
    EXPECT_EQ(kr_aac_group_band_peak(2, 8, scaled), 4.0f);
    EXPECT_EQ(kr_aac_group_band_peak(0, 8, scaled), 0.0f);

    auto sce = new_channel();
    set_windows(sce.get(), true, {3, 5});
    for (int b = 0; b < 128; b++)
        sce->zero_band[b] = 1;
    // Coded bands 1, 4 (group 0) and 3*16+0, 3*16+2 (group 1); band 5 is a
    // noise band and does not count.
    for (int b : {1, 4, 5, 48, 50})
        sce->zero_band[b] = 0;
    sce->band_codebook[5] = 13;
    sce->scalefactor[1] = 100;
    sce->scalefactor[4] = 150;
    sce->scalefactor[48] = 100;
    sce->scalefactor[50] = 161;
    uint8_t next[128];
    kr_aac_build_next_band_map(sce.get(), next);
    EXPECT_EQ(next[0], 1);
    EXPECT_EQ(next[1], 4);
    EXPECT_EQ(next[4], 48);
    EXPECT_EQ(next[48], 50);
    EXPECT_EQ(next[50], 50);
    EXPECT_EQ(next[5], 5);
    // Dropping band 4 leaves 100 next to 100; dropping 48 leaves 150 next
    // to 161.
    EXPECT_TRUE(kr_aac_sf_gap_allows_removal(sce.get(), next, 100, 4));
    EXPECT_FALSE(kr_aac_sf_gap_allows_removal(sce.get(), next, 30, 4));
    EXPECT_FALSE(kr_aac_sf_gap_allows_removal(sce.get(), next, -1, 4));
    EXPECT_TRUE(kr_aac_sf_gap_allows_value(sce.get(), next, 100, 130, 48));
    EXPECT_FALSE(kr_aac_sf_gap_allows_value(sce.get(), next, 100, 161, 48));
    EXPECT_FALSE(kr_aac_sf_gap_allows_value(sce.get(), next, 100, 100, 48));

    sce->pns_allowed[2] = 1;
    EXPECT_EQ(kr_aac_noise_band_bits(sce.get(), 0, 0), 9);
    EXPECT_EQ(kr_aac_noise_band_bits(sce.get(), 0, 2), 9); // after coded band 1
    EXPECT_EQ(kr_aac_noise_band_bits(sce.get(), 0, 3), 5); // after noise candidate 2
    EXPECT_EQ(kr_aac_noise_band_bits(sce.get(), 0, 4), 9); // after band 3, not a candidate
}

// ------------------------------------------------------------- trellis

namespace {

struct SectionCase {
    const char *name;
    bool is_short;
    int max_sfb;
    uint32_t expect; // the section bits written
    int expect_bits;
};

} // namespace

TEST(AacSectionTrellis, ZeroRuns)
{
    const SectionCase cases[] = {
        {"31 long bands: 31 then 0", false, 31, (0u << 10) | (31u << 5) | 0u, 14},
        {"7 short bands: 7 then 0", true, 7, (0u << 6) | (7u << 3) | 0u, 10},
        {"20 long bands: one section", false, 20, (0u << 5) | 20u, 9},
        {"no bands", false, 0, 0, 0},
    };
    EncoderContext s;
    for (const auto &c : cases) {
        auto sce = new_channel();
        set_windows(sce.get(), c.is_short);
        sce->ics.max_sfb = uint8_t(c.max_sfb);
        for (int b = 0; b < 128; b++) {
            sce->zero_band[b] = 1;
            sce->band_codebook[b] = 7; // overwritten for the coded group
        }
        Writer w;
        s->writer = w.pb;
        kr_aac_encode_window_bands_info(s.get(), sce.get(), 0, sce->ics.num_windows == 8 ? 8 : 1,
                                        0.0f);
        w.pb = s->writer;
        EXPECT_EQ(put_bits_count(&w.pb), c.expect_bits) << c.name;
        if (c.expect_bits) {
            EXPECT_EQ(bits_at(w.bytes(), 0, c.expect_bits), c.expect) << c.name;
        }
        for (int g = 0; g < c.max_sfb; g++) {
            EXPECT_EQ(sce->band_codebook[g], 0) << c.name;
            EXPECT_EQ(sce->zero_band[g], 1) << c.name;
        }
        EXPECT_EQ(sce->band_codebook[c.max_sfb], 7) << c.name;
    }
}

namespace {

// Fills the first group's bands of a channel at kUnitSf: zero bands where
// peaks[g] is 0, else content whose smallest codebook is about peaks[g];
// special books (13..15) stand for noise and intensity bands.
void fill_group(KRAACEncChannel *sce, std::mt19937 &gen, const std::vector<int> &books,
                int group_len)
{
    const KRAACEncICS &ics = sce->ics;
    for (int g = 0; g < ics.max_sfb; g++) {
        const int book = books[size_t(g)];
        sce->zero_band[g] = book == 0;
        sce->band_codebook[g] = book;
        sce->scalefactor[g] = kUnitSf;
        const int peak = book == 0 || book >= 13 ? 0 : kr_aac_codebook_traits[book - 1].max_value;
        for (int w = 0; w < group_len; w++)
            fill_band(gen, sce->spectrum + w * 128 + ics.swb_offset[g], ics.swb_width[g], peak);
    }
}

// The fewest bits any legal choice of codebooks for the group costs:
// spectral bits plus 4 + run_bits * (run / escape + 1) per section.
int exhaustive_minimum(KRAACEncContext *s, const KRAACEncChannel *sce, int group_len)
{
    const KRAACEncICS &ics = sce->ics;
    const int run_bits = ics.num_windows == 8 ? 3 : 5;
    const int esc = (1 << run_bits) - 1;
    const int n = ics.max_sfb;
    std::vector<std::vector<int>> options(static_cast<size_t>(n));
    std::vector<std::vector<int>> bits(size_t(n), std::vector<int>(16, 0));
    for (int g = 0; g < n; g++) {
        const int book = sce->band_codebook[g];
        if (sce->zero_band[g]) {
            options[size_t(g)] = {0};
        } else if (book >= 13) {
            options[size_t(g)] = {book};
        } else {
            for (int cb = book; cb <= 11; cb++)
                options[size_t(g)].push_back(cb);
        }
        for (int cb : options[size_t(g)])
            for (int w = 0; w < group_len; w++) {
                int b = 0;
                kr_aac_quantize_band_cost(s, sce->spectrum + w * 128 + ics.swb_offset[g], nullptr,
                                          ics.swb_width[g], kUnitSf, cb, 0.0f, kInf, &b, nullptr);
                bits[size_t(g)][size_t(cb)] += b;
            }
    }
    int best = std::numeric_limits<int>::max();
    std::vector<int> choice(static_cast<size_t>(n), 0);
    std::function<void(int)> walk = [&](int g) {
        if (g == n) {
            int total = 0, run = 0;
            for (int k = 0; k < n; k++) {
                total += bits[size_t(k)][size_t(choice[size_t(k)])];
                run++;
                if (k == n - 1 || choice[size_t(k + 1)] != choice[size_t(k)]) {
                    total += 4 + run_bits * (run / esc + 1);
                    run = 0;
                }
            }
            best = std::min(best, total);
            return;
        }
        for (int cb : options[size_t(g)]) {
            choice[size_t(g)] = cb;
            walk(g + 1);
        }
    };
    walk(0);
    return best;
}

int spectral_bits(KRAACEncContext *s, const KRAACEncChannel *sce, int group_len)
{
    const KRAACEncICS &ics = sce->ics;
    int total = 0;
    for (int g = 0; g < ics.max_sfb; g++)
        for (int w = 0; w < group_len; w++) {
            int b = 0;
            kr_aac_quantize_band_cost(s, sce->spectrum + w * 128 + ics.swb_offset[g], nullptr,
                                      ics.swb_width[g], kUnitSf, sce->band_codebook[g], 0.0f,
                                      kInf, &b, nullptr);
            total += b;
        }
    return total;
}

} // namespace

// On 8-band groups the trellis finds the cheapest legal sectioning; no band
// ends below its smallest codebook and special bands keep theirs.
TEST(AacSectionTrellis, MatchesExhaustiveSearch)
{
    EncoderContext s;
    std::mt19937 gen(5);
    const std::vector<int> pool = {0, 1, 3, 5, 7, 9, 11, 13, 14, 15};
    for (int round = 0; round < 24; round++) {
        const bool is_short = round & 1;
        const int group_len = is_short ? 2 : 1;
        auto sce = new_channel();
        set_windows(sce.get(), is_short, is_short ? std::vector<int>{2, 6} : std::vector<int>{});
        sce->ics.max_sfb = 8;
        std::vector<int> books(8);
        for (int &b : books)
            b = pool[gen() % (round < 12 ? 7 : pool.size())];
        fill_group(sce.get(), gen, books, group_len);
        const int want = exhaustive_minimum(s.get(), sce.get(), group_len);

        Writer w;
        s->writer = w.pb;
        kr_aac_encode_window_bands_info(s.get(), sce.get(), 0, group_len, 0.0f);
        const int section_bits = put_bits_count(&s->writer);
        EXPECT_EQ(section_bits + spectral_bits(s.get(), sce.get(), group_len), want)
            << "round " << round;
        for (int g = 0; g < 8; g++) {
            if (books[size_t(g)] >= 13 || books[size_t(g)] == 0)
                EXPECT_EQ(sce->band_codebook[g], books[size_t(g)]) << "round " << round;
            else
                EXPECT_GE(sce->band_codebook[g], books[size_t(g)]) << "round " << round;
            EXPECT_EQ(sce->zero_band[g], books[size_t(g)] == 0);
        }
    }
}

// Long and grouped short windows: the decoder's section reader reads the
// codebooks the trellis chose, and its spectral reader the coefficients.
TEST(AacSectionTrellis, DecoderReadsSections)
{
    EncoderContext s;
    std::mt19937 gen(9);
    struct {
        bool is_short;
        std::vector<int> groups;
        int max_sfb;
    } const cases[] = {
        {false, {}, 49}, {false, {}, 33}, {true, {3, 1, 4}, 14}, {true, {8}, 12}, {true, {1, 1, 1, 1, 1, 1, 1, 1}, 14},
    };
    for (const auto &c : cases) {
        Reader reader;
        auto sce = new_channel();
        set_windows(sce.get(), c.is_short, c.groups);
        sce->ics.max_sfb = uint8_t(c.max_sfb);
        sce->scalefactor[0] = 100;
        for (int w = 0; w < sce->ics.num_windows; w += sce->ics.window_group_length[w]) {
            for (int g = 0; g < c.max_sfb; g++) {
                const int b = w * 16 + g;
                // Runs of similar content with zero bands between them.
                const int book = (g / 5) % 3 == 2 ? 0 : 1 + int(gen() % 11);
                sce->zero_band[b] = book == 0;
                sce->band_codebook[b] = book;
                sce->scalefactor[b] = 100;
                const int peak = book ? kr_aac_codebook_traits[book - 1].max_value : 0;
                for (int w2 = 0; w2 < sce->ics.window_group_length[w]; w2++)
                    fill_band(gen, sce->spectrum + (w + w2) * 128 + sce->ics.swb_offset[g],
                              sce->ics.swb_width[g], book == 11 ? 300 : peak / 2);
            }
        }
        const std::vector<uint8_t> stream = write_channel_stream(s.get(), sce.get());
        ASSERT_EQ(reader.read(stream), 0);
        int group = 0;
        for (int w = 0; w < sce->ics.num_windows; w += sce->ics.window_group_length[w], group++)
            for (int g = 0; g < c.max_sfb; g++)
                EXPECT_EQ(reader.ch->band_codebook[group * c.max_sfb + g],
                          sce->band_codebook[w * 16 + g])
                    << "group " << group << " band " << g;
        // Spectra: the decoder's value is -2 times the reconstruction.
        for (int w = 0; w < sce->ics.num_windows; w += sce->ics.window_group_length[w])
            for (int g = 0; g < c.max_sfb; g++) {
                const int b = w * 16 + g;
                for (int w2 = 0; w2 < sce->ics.window_group_length[w]; w2++) {
                    const int off = (w + w2) * 128 + sce->ics.swb_offset[g];
                    float recon[96] = {};
                    if (!sce->zero_band[b]) {
                        Writer scratch;
                        kr_aac_quantize_and_write_band(s.get(), &scratch.pb, sce->spectrum + off,
                                                       recon, sce->ics.swb_width[g], 100,
                                                       sce->band_codebook[b], 1.0f, 0);
                    }
                    for (int i = 0; i < sce->ics.swb_width[g]; i++)
                        EXPECT_NEAR(-0.5f * reader.ch->spectrum[off + i], recon[i],
                                    fabsf(recon[i]) * 1e-6f)
                            << "window " << w + w2 << " band " << g;
                }
            }
    }
}
