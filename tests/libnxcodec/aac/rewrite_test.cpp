// The AAC decoder on streams the test-side block writer makes from the LC
// fixture: program config elements, configuration 13, mis-signalled 5.1,
// two back pairs, 960-sample frames and ER AAC-LD, through the whole decode
// callback; and faad on the ADTS ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "libnxcodec/aac/tables.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/aac/block_writer.h"
#include "tests/libnxcodec/aac/faad.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/wav_compare.h"

namespace {

constexpr int kIndex = 4; // 44.1 kHz, the fixture's rate
constexpr int kRate = 44100;

const std::vector<AacPairFrame> &source()
{
    static const std::vector<AacPairFrame> frames = [] {
        std::ifstream in(test_data_path("aac-lc-stereo-44k.aac"), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        return aac_parse_pair_frames(data);
    }();
    return frames;
}

// An element of a written stream: type, tag, and the source frame offset
// its content starts at (distinct offsets tell the output planes apart).
struct Elem {
    int type, tag, shift;
};

// Raw blocks: frame i holds a PCE of map when given, then each element
// with the source frame i + shift (a CPE as coded, an SCE or LFE from the
// pair's first channel).
std::vector<std::vector<uint8_t>> write_blocks(const std::vector<Elem> &elems, int frames,
                                               const std::vector<KRAACLayoutEntry> *map = nullptr)
{
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < frames; i++) {
        AacBlockWriter w;
        if (map)
            w.element(KR_AAC_TYPE_PCE, 0).pce(*map, kIndex);
        for (const Elem &e : elems) {
            const AacPairFrame &f = source().at(i + e.shift);
            w.element(e.type, e.tag);
            if (e.type == KR_AAC_TYPE_CPE)
                w.pair(f);
            else
                w.single(f, 0);
        }
        blocks.push_back(w.end().bytes());
    }
    return blocks;
}

std::vector<std::vector<uint8_t>> to_adts(const std::vector<std::vector<uint8_t>> &blocks,
                                          int chan_config)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto &b : blocks)
        out.push_back(aac_adts_frame(b, kIndex, chan_config));
    return out;
}

// Decodes every packet; the count of refused ones.
int decode_all(AacTestDecoder &d, const std::vector<std::vector<uint8_t>> &packets)
{
    int errors = 0;
    for (const auto &p : packets) {
        int got = 0;
        errors += d.decode(p, &got) < 0;
    }
    return errors;
}

// Our decode of the source's pairs (L, R) and of their first channels as
// single channel elements (M), all from frame 0.
struct Refs {
    std::vector<float> l, r, m;
};

const Refs &refs()
{
    static const Refs r = [] {
        Refs out;
        const int n = static_cast<int>(source().size());
        AacTestDecoder stereo(aac_asc(KR_AAC_AOT_LC, kIndex, 2));
        decode_all(stereo, write_blocks({{KR_AAC_TYPE_CPE, 0, 0}}, n));
        AacTestDecoder mono(aac_asc(KR_AAC_AOT_LC, kIndex, 1));
        decode_all(mono, write_blocks({{KR_AAC_TYPE_SCE, 0, 0}}, n));
        if (stereo.planes.size() == 2 && mono.planes.size() == 1) {
            out.l = stereo.planes[0];
            out.r = stereo.planes[1];
            out.m = mono.planes[0];
        }
        return out;
    }();
    return r;
}

// What an output plane should hold: a reference ('L', 'R' or 'M') from a
// source frame offset on.
struct Plane {
    char ref;
    int shift;
};

// Every plane equals its reference from the second frame on (the first
// starts from an empty overlap); bit for bit, the element's data and
// history being the reference's.
void expect_planes(const AacTestDecoder &d, const std::vector<Plane> &want, const char *name)
{
    ASSERT_EQ(d.planes.size(), want.size()) << name;
    for (size_t c = 0; c < want.size(); c++) {
        const std::vector<float> &ref =
            want[c].ref == 'L' ? refs().l : want[c].ref == 'R' ? refs().r : refs().m;
        const std::vector<float> &got = d.planes[c];
        ASSERT_GT(got.size(), 1024u) << name;
        size_t diff = 0;
        for (size_t j = 1024; j < got.size(); j++)
            diff += got[j] != ref.at(j + 1024 * want[c].shift);
        EXPECT_EQ(diff, 0u) << name << " plane " << c << " (" << want[c].ref << want[c].shift
                            << ")";
    }
}

// faad on the ADTS stream: each of our planes agrees with one of its
// channels (faad orders multichannel output its own way) within 1 LSB RMS
// and 4 LSB peak at 16 bits, after faad's first-frame drop.
void expect_faad_agrees(const AacTestDecoder &d, const std::vector<std::vector<uint8_t>> &adts,
                        const char *name)
{
    if (!have_tool("faad"))
        GTEST_SKIP() << "faad not installed";
    WavAudio ref;
    std::string err;
    ASSERT_TRUE(faad_decode_adts(adts, &ref, &err)) << err;
    ASSERT_EQ(ref.channels, (int)d.planes.size()) << name;
    std::vector<bool> used(ref.channels);
    for (size_t c = 0; c < d.planes.size(); c++) {
        const WavAudio ours = wav_from_samples(d.planes[c].data(), d.planes[c].size() * 4,
                                               WavSampleType::F32, 1, kRate);
        int match = -1;
        for (int k = 0; k < ref.channels && match < 0; k++) {
            if (used[k])
                continue;
            WavAudio one = ref;
            one.channels = 1;
            one.samples.clear();
            for (int64_t j = 0; j < ref.frames(); j++)
                one.samples.push_back(ref.samples[j * ref.channels + k]);
            const WavComparison cmp = compare_wav(ours, one, 1024);
            if (cmp.compared == ours.frames() - 1024 && cmp.within(1.0, 4.0))
                match = k;
        }
        EXPECT_GE(match, 0) << name << ": plane " << c << " agrees with no faad channel";
        if (match >= 0)
            used[match] = true;
    }
}

#define L(t, tag, p) KRAACLayoutEntry{KR_AAC_TYPE_##t, tag, KR_AAC_CHANNEL_##p}

} // namespace

TEST(AacRewrite, SourceParses)
{
    ASSERT_EQ(source().size(), 89u);
    for (const AacPairFrame &f : source()) {
        EXPECT_FALSE(f.noise); // the planes are compared bit for bit
        EXPECT_GT(f.channel[0].size, 8);
    }
    ASSERT_EQ(refs().l.size(), 89u * 1024);
    ASSERT_EQ(refs().m.size(), 89u * 1024);
}

// A PCE of front SCE, front CPE, back CPE and LFE in every frame of an
// ADTS stream of configuration 0.
TEST(AacRewrite, ProgramConfigFiveOne)
{
    const std::vector<KRAACLayoutEntry> map = {L(SCE, 0, FRONT), L(CPE, 0, FRONT),
                                               L(CPE, 1, BACK), L(LFE, 0, LFE)};
    const std::vector<Elem> elems = {{KR_AAC_TYPE_SCE, 0, 0},
                                     {KR_AAC_TYPE_CPE, 0, 1},
                                     {KR_AAC_TYPE_CPE, 1, 2},
                                     {KR_AAC_TYPE_LFE, 0, 3}};
    const auto adts = to_adts(write_blocks(elems, 80, &map), 0);
    for (int order : {0, 1}) {
        AacTestDecoder d({}, kRate, 0, order);
        ASSERT_EQ(d.open_ret, 0);
        EXPECT_EQ(decode_all(d, adts), 0);
        EXPECT_EQ(d.ctx->ch_layout.nb_channels, 6);
        if (order == 0) {
            // FL FR FC LFE BL BR
            EXPECT_EQ(d.ctx->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
            EXPECT_EQ(d.ctx->ch_layout.u.mask, NX_CH_LAYOUT_5POINT1);
            expect_planes(d, {{'L', 1}, {'R', 1}, {'M', 0}, {'M', 3}, {'L', 2}, {'R', 2}},
                          "default");
            expect_faad_agrees(d, adts, "pce 5.1");
        } else {
            // Coded: SCE, CPE, CPE, LFE.
            EXPECT_EQ(d.ctx->ch_layout.order, NX_CHANNEL_ORDER_UNSPEC);
            expect_planes(d, {{'M', 0}, {'L', 1}, {'R', 1}, {'L', 2}, {'R', 2}, {'M', 3}},
                          "coded");
        }
    }
}

// Two back pairs: the first takes the inner (side) pair, the second the
// outer (back) one.
TEST(AacRewrite, TwoBackPairsAreSideAndBack)
{
    const std::vector<KRAACLayoutEntry> map = {L(CPE, 0, FRONT), L(CPE, 1, BACK),
                                               L(CPE, 2, BACK)};
    const std::vector<Elem> elems = {
        {KR_AAC_TYPE_CPE, 0, 0}, {KR_AAC_TYPE_CPE, 1, 1}, {KR_AAC_TYPE_CPE, 2, 2}};
    const auto adts = to_adts(write_blocks(elems, 80, &map), 0);
    AacTestDecoder d({}, kRate, 0);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(decode_all(d, adts), 0);
    EXPECT_EQ(d.ctx->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(d.ctx->ch_layout.u.mask, NX_CH_LAYOUT_STEREO | NX_CH_BACK_LEFT | NX_CH_BACK_RIGHT |
                                           NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT);
    // FL FR BL BR SL SR
    expect_planes(d, {{'L', 0}, {'R', 0}, {'L', 2}, {'R', 2}, {'L', 1}, {'R', 1}}, "back pairs");
    expect_faad_agrees(d, adts, "back pairs");
}

// ADTS configuration 6 coded SCE CPE CPE SCE: the second SCE is the LFE,
// with one warning for the stream.
TEST(AacRewrite, FiveOneWithLastSceAsLfe)
{
    const std::vector<Elem> elems = {{KR_AAC_TYPE_SCE, 0, 0},
                                     {KR_AAC_TYPE_CPE, 0, 1},
                                     {KR_AAC_TYPE_CPE, 1, 2},
                                     {KR_AAC_TYPE_SCE, 1, 3}};
    const auto adts = to_adts(write_blocks(elems, 80), 6);
    LogCapture log;
    AacTestDecoder d({}, kRate, 0);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(decode_all(d, adts), 0);
    EXPECT_EQ(d.ctx->ch_layout.u.mask, NX_CH_LAYOUT_5POINT1);
    expect_planes(d, {{'L', 1}, {'R', 1}, {'M', 0}, {'M', 3}, {'L', 2}, {'R', 2}}, "5.1 sce");
    int warnings = 0;
    for (const auto &e : log.entries())
        warnings += e.level == NX_LOG_WARNING &&
                    e.text == "This stream seems to incorrectly report its last channel as "
                              "SCE[1], mapping to LFE[0]\n";
    EXPECT_EQ(warnings, 1) << log.text();
    expect_faad_agrees(d, adts, "5.1 sce");
}

// Configuration 13 (raw blocks behind an AudioSpecificConfig): 16
// elements, 24 planes in the 22.2 order.
TEST(AacRewrite, Config13Gives22Point2Order)
{
    std::vector<Elem> elems;
    const int types[16] = {0, 1, 1, 1, 1, 0, 3, 3, 0, 1, 1, 0, 1, 0, 0, 1};
    int tags[4] = {};
    for (int i = 0; i < 16; i++)
        elems.push_back({types[i], tags[types[i]]++, i});
    AacTestDecoder d(aac_asc(KR_AAC_AOT_LC, kIndex, 13));
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(decode_all(d, write_blocks(elems, 60)), 0);
    EXPECT_EQ(d.ctx->ch_layout.u.mask, NX_CH_LAYOUT_22POINT2);
    // Element e (coded order) carries offset e. Native order, plane by
    // plane: FL FR = CPE 1 (e 2), FC = SCE 0 (e 0), LFE = LFE 0 (e 6), BL BR
    // = CPE 3 (e 4), FLC FRC = CPE 0 (e 1), BC = SCE 1 (e 5), SL SR = CPE 2
    // (e 3), TC = SCE 3 (e 11), TFL TFC TFR = CPE 4 around SCE 2 (e 9, 8),
    // TBL TBC TBR = CPE 6 around SCE 4 (e 12, 13), LFE2 = LFE 1 (e 7), TSL
    // TSR = CPE 5 (e 10), BFC = SCE 5 (e 14), BFL BFR = CPE 7 (e 15).
    expect_planes(d,
                  {{'L', 2},  {'R', 2},  {'M', 0},  {'M', 6},  {'L', 4},  {'R', 4},
                   {'L', 1},  {'R', 1},  {'M', 5},  {'L', 3},  {'R', 3},  {'M', 11},
                   {'L', 9},  {'M', 8},  {'R', 9},  {'L', 12}, {'M', 13}, {'R', 12},
                   {'M', 7},  {'L', 10}, {'R', 10}, {'M', 14}, {'L', 15}, {'R', 15}},
                  "22.2");
}

namespace {

// Quantised lines of written frame f: sparse, with escapes.
std::vector<int> test_lines(int n, int f)
{
    std::vector<int> q(n);
    for (int i = 0; i < n; i++)
        if (i % 3 == 0)
            q[i] = (i * 37 + f * 11) % 23 - 11;
    q[5 + f % 7] = f & 1 ? -40 : 300;
    return q;
}

// The synthesis of ISO/IEC 14496-3 in double: inverse MDCT of 2n outputs
// scaled by 2 / (2n), the sine window, overlap-add; 16-bit units turned to
// float full scale. Scalefactor 100 is gain 1, so 140 is 2^10.
std::vector<double> reference_synthesis(const std::vector<std::vector<int>> &frames, int n)
{
    std::vector<double> out, overlap(n);
    const double pi = std::acos(-1.0);
    for (const std::vector<int> &q : frames) {
        std::vector<double> x(2 * n);
        for (int k = 0; k < n && k < (int)q.size(); k++) {
            if (!q[k])
                continue;
            const double v = (q[k] < 0 ? -1 : 1) * std::pow(std::abs(q[k]), 4.0 / 3.0);
            for (int i = 0; i < 2 * n; i++)
                x[i] += v * std::cos(pi / n * (i + 0.5 + n / 2.0) * (k + 0.5));
        }
        for (int i = 0; i < 2 * n; i++)
            x[i] *= 1024.0 * 2.0 / (2 * n) * std::sin(pi / (2 * n) * (i + 0.5)) / 32768.0;
        for (int i = 0; i < n; i++)
            out.push_back(x[i] + overlap[i]);
        for (int i = 0; i < n; i++)
            overlap[i] = x[n + i];
    }
    return out;
}

} // namespace

// Written long-window frames with sine windows, one SCE, against the
// reference synthesis: LC with 1024 and 960 lines, ER AAC-LD with 512 and
// 480 (no element ids, the element tag only).
TEST(AacRewrite, LongFramesMatchReferenceSynthesis)
{
    struct Case {
        const char *name;
        int aot, index, short_frames, n;
        const uint16_t *offsets;
        int bands;
    } const cases[] = {
        {"lc 1024", KR_AAC_AOT_LC, 3, 0, 1024, kr_aac_band_offsets_1024[3], kr_aac_band_count_1024[3]},
        {"lc 960", KR_AAC_AOT_LC, 3, 1, 960, kr_aac_band_offsets_960[3], kr_aac_band_count_960[3]},
        {"ld 512", KR_AAC_AOT_ER_LD, 3, 0, 512, kr_aac_band_offsets_512[3], kr_aac_band_count_512[3]},
        {"ld 480", KR_AAC_AOT_ER_LD, 3, 1, 480, kr_aac_band_offsets_480[3], kr_aac_band_count_480[3]},
    };
    constexpr int kFrames = 6;
    for (const Case &c : cases) {
        AacTestDecoder d(aac_asc(c.aot, c.index, 1, c.short_frames));
        ASSERT_EQ(d.open_ret, 0) << c.name;
        std::vector<std::vector<int>> lines;
        for (int f = 0; f < kFrames; f++) {
            lines.push_back(test_lines(c.offsets[c.bands], f));
            AacBlockWriter w;
            if (c.aot == KR_AAC_AOT_LC)
                w.element(KR_AAC_TYPE_SCE, 0);
            else
                w.bits(4, 0);
            w.long_stream(140, 0, c.offsets, c.bands, lines.back(), false);
            if (c.aot == KR_AAC_AOT_LC)
                w.end();
            int got = 0;
            EXPECT_GT(d.decode(w.bytes(), &got), 0) << c.name << " frame " << f;
            EXPECT_EQ(got, 1) << c.name;
        }
        EXPECT_EQ(d.frame_samples, std::vector<int>(kFrames, c.n)) << c.name;
        ASSERT_EQ(d.planes.size(), 1u) << c.name;
        const std::vector<double> ref = reference_synthesis(lines, c.n);
        double peak = 0, err = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            peak = std::max(peak, std::abs(ref[i]));
            err = std::max(err, std::abs(ref[i] - d.planes[0].at(i)));
        }
        EXPECT_GT(peak, 1e-3) << c.name;
        EXPECT_LT(err, 2e-5 * peak) << c.name << ": peak " << peak << ", error " << err;
    }
}

// The fixture's frames under a 960-line configuration: blocks whose bands
// lie below line 960 (and below line 120 of each short window) read the
// same; they decode to 960-sample frames of the same loudness.
TEST(AacRewrite, FixtureFramesAs960)
{
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::vector<uint8_t>> same_as_1024;
    for (const AacPairFrame &f : source()) {
        if (f.max_sfb > (f.window_sequence == KR_AAC_EIGHT_SHORT ? 13 : 48))
            continue;
        AacBlockWriter w;
        blocks.push_back(w.element(KR_AAC_TYPE_CPE, 0).pair(f).end().bytes());
    }
    ASSERT_GE(blocks.size(), 40u);
    double rms[2] = {};
    for (int short_frames : {0, 1}) {
        AacTestDecoder d(aac_asc(KR_AAC_AOT_LC, kIndex, 2, short_frames));
        ASSERT_EQ(d.open_ret, 0);
        EXPECT_EQ(decode_all(d, blocks), 0);
        EXPECT_EQ(d.frame_samples,
                  std::vector<int>(blocks.size(), short_frames ? 960 : 1024));
        ASSERT_EQ(d.planes.size(), 2u);
        double sum = 0;
        for (const auto &p : d.planes)
            for (float v : p)
                sum += double(v) * v;
        rms[short_frames] = std::sqrt(sum / (2.0 * d.planes[0].size()));
    }
    EXPECT_GT(rms[0], 0.01);
    EXPECT_NEAR(rms[1] / rms[0], 1.0, 0.2);
}

// AAC-ELD decodes now that its synthesis windows are built in: a stream
// of silent frames opens and gives silence of 480-sample frames.
TEST(AacRewrite, EldDecodesSilence)
{
    // ELD (escape 31 + 7), 48 kHz, stereo; frame length flag, no resilience
    // flags, no LD SBR, no extensions, epConfig 0.
    AacBits b;
    b.put(5, 31).put(6, 7).put(4, 3).put(4, 2).put(1, 1).put(3, 0).put(1, 0).put(4, 0).put(2, 0);
    AacTestDecoder d(b.bytes());
    ASSERT_EQ(d.open_ret, 0);
    // A CPE without its tag: common window, max_sfb 0, no M/S, then each
    // channel's global gain, no TNS, section data empty.
    AacBits f;
    f.put(6, 0).put(2, 0);
    for (int ch = 0; ch < 2; ch++)
        f.put(8, 100).put(1, 0);
    int got = 0;
    ASSERT_GE(d.decode(f.bytes(), &got), 0);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(d.frame_samples, std::vector<int>{480});
    for (const auto &p : d.planes)
        for (float v : p)
            EXPECT_EQ(v, 0.0f);
}
