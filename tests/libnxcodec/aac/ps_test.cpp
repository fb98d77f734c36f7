// Parametric stereo: the payload reader (rows, borders, the appended
// envelope, extensions and every refusal), the tables, the hybrid filter
// bank and the frame step's state handling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "libnxcodec/aac/ps.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/libnxcodec/aac/sbr_writer.h"
#include "tests/support/log_capture.h"

namespace {

// The decoder's once-only set-up builds the PS tables and decoders.
void ensure_tables()
{
    static AacTestDecoder dec({}, 48000, 1);
}

std::unique_ptr<KRPSContext> new_context()
{
    ensure_tables();
    auto ps = std::make_unique<KRPSContext>();
    memset(ps.get(), 0, sizeof(KRPSContext));
    kr_psdsp_setup(&ps->dsp);
    return ps;
}

// A payload, padded for the bit reader; bits is what the writer wrote.
struct Payload {
    std::vector<uint8_t> data;
    int bits = 0;
};

Payload write(const PsFields &f, int extra_zero_bits = 0)
{
    SbrPayloadWriter w;
    ps_write(w, f);
    for (int i = 0; i < extra_zero_bits; i++)
        w.bits(1, 0);
    Payload p;
    p.bits = w.count() - extra_zero_bits;
    p.data = w.bytes();
    p.data.resize(p.data.size() + NX_INPUT_BUFFER_PADDING_SIZE);
    return p;
}

// Reads a payload announced as bits_left bits; returns the result and
// checks that the reader moved by it.
int read(KRPSContext *ps, const Payload &p, int bits_left)
{
    KRBitReader gb;
    kr_br_init(&gb, p.data.data(),
               static_cast<int>(8 * (p.data.size() - NX_INPUT_BUFFER_PADDING_SIZE)));
    const int ret = kr_ps_read_data(nullptr, &gb, ps, bits_left);
    EXPECT_EQ(kr_br_count(&gb), ret);
    return ret;
}

std::vector<int> row(int n, int first, int step, int mod, int offset = 0)
{
    std::vector<int> r(n);
    for (int b = 0; b < n; b++)
        r[b] = (first + step * b) % mod - offset;
    return r;
}

PsFields two_envelopes(int iid_mode)
{
    PsFields f;
    f.iid_mode = iid_mode;
    f.icc_mode = 1;
    f.num_env_idx = 2;
    const int n = ps_bands(iid_mode);
    const int lim = iid_mode > 2 ? 15 : 7;
    f.iid = {row(n, 3, 5, 2 * lim + 1, lim), row(n, 1, 7, 2 * lim + 1, lim)};
    f.icc = {row(20, 0, 3, 8), row(20, 5, 1, 8)};
    f.iid_dt = {0, 1};
    f.icc_dt = {0, 1};
    return f;
}

} // namespace

TEST(AacPsReader, RowsAsWritten)
{
    for (int mode : {0, 1, 2, 3, 4, 5}) {
        auto ps = new_context();
        const PsFields f = two_envelopes(mode);
        const Payload p = write(f);
        EXPECT_EQ(read(ps.get(), p, p.bits + 7), p.bits) << mode;
        EXPECT_EQ(ps->header_seen, 1);
        EXPECT_EQ(ps->env_count, 2);
        EXPECT_EQ(ps->iid_fine, mode > 2);
        EXPECT_EQ(ps->is34, ps_bands(mode) == 34);
        EXPECT_EQ(ps->border_position[0], -1);
        EXPECT_EQ(ps->border_position[1], 15);
        EXPECT_EQ(ps->border_position[2], 31);
        for (int e = 0; e < 2; e++) {
            for (int b = 0; b < ps_bands(mode); b++)
                ASSERT_EQ(ps->iid_par[e][b], f.iid[e][b]) << mode << " " << e << " " << b;
            for (int b = 0; b < 20; b++)
                ASSERT_EQ(ps->icc_par[e][b], f.icc[e][b]) << e << " " << b;
        }
    }
}

// Fixed borders of 1, 2 and 4 envelopes; none of its own gets one
// appended from the previous payload's last envelope.
TEST(AacPsReader, FixedBordersAndAppendedEnvelope)
{
    auto ps = new_context();
    PsFields f;
    f.num_env_idx = 3; // four envelopes
    for (int e = 0; e < 4; e++) {
        f.iid.push_back(row(20, e, 1, 5));
        f.icc.push_back(row(20, e, 1, 8));
    }
    Payload p = write(f);
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);
    EXPECT_EQ(ps->env_count, 4);
    const int want[5] = {-1, 7, 15, 23, 31};
    for (int e = 0; e < 5; e++)
        EXPECT_EQ(ps->border_position[e], want[e]);

    PsFields none;
    none.header = false;
    none.num_env_idx = 0;
    p = write(none);
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);
    EXPECT_EQ(ps->env_count, 1);
    EXPECT_EQ(ps->env_count_prev, 4);
    EXPECT_EQ(ps->border_position[1], 31);
    for (int b = 0; b < 20; b++) {
        EXPECT_EQ(ps->iid_par[0][b], f.iid[3][b]);
        EXPECT_EQ(ps->icc_par[0][b], f.icc[3][b]);
    }
}

// Variable borders: equal ones pass, a last border below 31 gets an
// envelope appended, a falling one is refused.
TEST(AacPsReader, VariableBorders)
{
    struct Case {
        std::vector<int> borders;
        int env_count;
        bool ok;
    } const cases[] = {
        {{5, 5, 31}, 3, true},
        {{3, 9, 20, 30}, 5, true},
        {{31}, 1, true},
        {{5, 4}, 0, false},
    };
    for (const Case &c : cases) {
        auto ps = new_context();
        PsFields f;
        f.frame_class = 1;
        f.num_env_idx = static_cast<int>(c.borders.size()) - 1;
        f.borders = c.borders;
        for (size_t e = 0; e < c.borders.size(); e++) {
            f.iid.push_back(row(20, int(e), 1, 3));
            f.icc.push_back(row(20, 0, 0, 8));
        }
        const Payload p = write(f, 32);
        LogCapture log(NX_LOG_ERROR);
        const int ret = read(ps.get(), p, p.bits + 20);
        if (!c.ok) {
            EXPECT_EQ(ret, p.bits + 20);
            EXPECT_EQ(log.text(), "border_position non monotone.\n");
            EXPECT_EQ(ps->header_seen, 0);
            continue;
        }
        EXPECT_EQ(ret, p.bits);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(ps->env_count, c.env_count);
        EXPECT_EQ(ps->border_position[ps->env_count], 31);
        for (size_t e = 0; e < c.borders.size(); e++)
            EXPECT_EQ(ps->border_position[e + 1], c.borders[e]);
        // An appended envelope repeats the last one read.
        if (c.env_count > int(c.borders.size())) {
            EXPECT_EQ(0, memcmp(ps->iid_par[c.env_count - 1], ps->iid_par[c.env_count - 2],
                                sizeof(ps->iid_par[0])));
        }
    }
}

// A time-differential first envelope refers to the previous payload's last
// envelope (row 2 after three); a payload without a header reuses the last
// header's modes.
TEST(AacPsReader, TimeDifferentialAcrossPayloads)
{
    auto ps = new_context();
    PsFields f;
    f.iid_mode = 5;
    f.icc_mode = 2;
    f.frame_class = 1;
    f.num_env_idx = 2;
    f.borders = {10, 20, 31};
    for (int e = 0; e < 3; e++) {
        f.iid.push_back(row(34, e, 3, 31, 15));
        f.icc.push_back(row(34, e, 1, 8));
    }
    Payload p = write(f);
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);

    PsFields g;
    g.header = false;
    g.iid_mode = 5;
    g.icc_mode = 2;
    g.num_env_idx = 1;
    g.iid = {row(34, 7, 2, 31, 15)};
    g.icc = {row(34, 3, 3, 8)};
    g.iid_dt = {1};
    g.icc_dt = {1};
    g.ref_iid = f.iid[2];
    g.ref_icc = f.icc[2];
    p = write(g);
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);
    for (int b = 0; b < 34; b++) {
        EXPECT_EQ(ps->iid_par[0][b], g.iid[0][b]) << b;
        EXPECT_EQ(ps->icc_par[0][b], g.icc[0][b]) << b;
    }
}

TEST(AacPsReader, PhaseParameters)
{
    auto ps = new_context();
    PsFields f = two_envelopes(2);
    f.icc_mode = 2;
    f.icc = {row(34, 0, 3, 8), row(34, 5, 1, 8)};
    f.enable_ext = true;
    f.enable_ipdopd = true;
    f.ipd = {row(17, 1, 3, 8), row(17, 6, 5, 8)};
    f.opd = {row(17, 2, 7, 8), row(17, 0, 1, 8)};
    f.ipd_dt = {0, 1};
    f.opd_dt = {0, 1};
    const Payload p = write(f);
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);
    EXPECT_EQ(ps->enable_ipdopd, 1);
    for (int e = 0; e < 2; e++)
        for (int b = 0; b < 17; b++) {
            EXPECT_EQ(ps->ipd_par[e][b], f.ipd[e][b]);
            EXPECT_EQ(ps->opd_par[e][b], f.opd[e][b]);
        }
}

// cnt 15 with esc_count 255 announces 270 bytes; the reader skips what the
// extension leaves.
TEST(AacPsReader, LongExtension)
{
    auto ps = new_context();
    PsFields f = two_envelopes(1);
    f.enable_ext = true;
    f.ext_bytes = 15 + 255;
    const Payload p = write(f);
    PsFields plain = two_envelopes(1);
    plain.enable_ext = true;
    const int short_bits = write(plain).bits;
    // The 8-bit escape and 2160 extension bits against one byte.
    EXPECT_EQ(p.bits, short_bits - 8 + 8 + 8 * 270);
    EXPECT_EQ(read(ps.get(), p, p.bits), p.bits);
    EXPECT_EQ(ps->header_seen, 1);
}

// Consuming exactly the payload passes; one bit more fails and moves the
// reader to the payload's end.
TEST(AacPsReader, BitBudget)
{
    auto ps = new_context();
    const Payload p = write(two_envelopes(1));
    EXPECT_EQ(read(ps.get(), p, p.bits), p.bits);
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(read(ps.get(), p, p.bits - 1), p.bits - 1);
    EXPECT_EQ(log.text(), "Expected to read " + std::to_string(p.bits - 1) +
                              " PS bits actually read " + std::to_string(p.bits) + ".\n");
    EXPECT_EQ(ps->header_seen, 0);
    for (int b = 0; b < 20; b++)
        EXPECT_EQ(ps->iid_par[0][b], 0);
}

// Reserved modes and out-of-range values: logged, header_seen cleared, the
// payload skipped; the next payload without a header keeps the modes but
// not header_seen.
TEST(AacPsReader, Refusals)
{
    struct Case {
        const char *message;
        std::vector<std::pair<int, uint32_t>> bits;
    } const cases[] = {
        {"iid_mode 6 is reserved.\n", {{1, 1}, {1, 1}, {3, 6}}},
        {"icc_mode 7 is reserved.\n", {{1, 1}, {1, 0}, {1, 1}, {3, 7}}},
        // IID coarse df: 0 then +7 then +1 (8 > 7).
        {"illegal iid\n", {{1, 1}, {1, 1}, {3, 0}, {1, 0}, {1, 0}, {1, 0}, {2, 1}, {1, 0}}},
    };
    for (const Case &c : cases) {
        auto ps = new_context();
        SbrPayloadWriter w;
        for (auto [n, v] : c.bits)
            w.bits(n, v);
        if (std::string(c.message) == "illegal iid\n")
            w.ps_code(2, 0).ps_code(2, 7).ps_code(2, 1);
        for (int i = 0; i < 64; i++)
            w.bits(1, 0);
        Payload p;
        p.data = w.bytes();
        p.data.resize(p.data.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        LogCapture log(NX_LOG_ERROR);
        EXPECT_EQ(read(ps.get(), p, 40), 40);
        EXPECT_EQ(log.text(), c.message);
        EXPECT_EQ(ps->header_seen, 0);
    }

    auto ps = new_context();
    Payload p = write(two_envelopes(4));
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(read(ps.get(), p, p.bits - 1), p.bits - 1);
    PsFields g = two_envelopes(4);
    g.header = false;
    p = write(g);
    EXPECT_EQ(read(ps.get(), p, p.bits), p.bits);
    EXPECT_EQ(ps->header_seen, 0);
    EXPECT_EQ(ps->iid_fine, 1);
    EXPECT_EQ(ps->iid_par[1][5], g.iid[1][5]);
}

TEST(AacPsTables, MixingAndFilters)
{
    ensure_tables();
    // IID 0 (entry 7) with ICC 0: (1, 1, 0, 0).
    const float *a = kr_ps_tables.hA[7][0];
    EXPECT_NEAR(a[0], 1.0f, 1e-6);
    EXPECT_NEAR(a[1], 1.0f, 1e-6);
    EXPECT_NEAR(a[2], 0.0f, 1e-6);
    EXPECT_NEAR(a[3], 0.0f, 1e-6);
    // Procedure B is a rotation of (cos gamma, sin gamma) scaled by sqrt 2:
    // the rows of h have the same length.
    for (int iid = 0; iid < 46; iid++)
        for (int icc = 0; icc < 8; icc++) {
            const float *b = kr_ps_tables.hB[iid][icc];
            EXPECT_NEAR(b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3], 2.0, 1e-5);
            // h11 h21 + h12 h22 = 0: the columns are orthogonal.
            EXPECT_NEAR(b[0] * b[2] + b[1] * b[3], 0.0, 1e-5);
        }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(kr_ps_tables.f34_2_4[i][6][0], 0.25f);
        EXPECT_EQ(kr_ps_tables.f34_2_4[i][6][1], 0.0f);
        EXPECT_EQ(kr_ps_tables.f34_2_4[i][7][0], 0.0f);
    }
    // Phase smoothing of three equal phases is that phase.
    for (int k = 0; k < 8; k++) {
        const int idx = k * 64 + k * 8 + k;
        EXPECT_NEAR(kr_ps_tables.pd_re[idx], cos(M_PI * k / 4), 1e-6);
        EXPECT_NEAR(kr_ps_tables.pd_im[idx], sin(M_PI * k / 4), 1e-6);
    }
}

// Analysis then synthesis gives back the subbands that are not split.
TEST(AacPsHybrid, AnalysisSynthesisRoundTrip)
{
    for (int is34 : {0, 1}) {
        auto ps = new_context();
        alignas(16) static float L[2][38][64], out[2][38][64];
        std::mt19937 gen(is34);
        std::uniform_real_distribution<float> d(-1, 1);
        for (auto &plane : L)
            for (auto &slot : plane)
                for (float &v : slot)
                    v = d(gen);
        kr_ps_hybrid_analysis(ps.get(), L, is34);
        memset(out, 0, sizeof(out));
        kr_ps_hybrid_synthesis(&ps->dsp, out, ps->hybrid_left, is34);
        const int first = is34 ? 5 : 3;
        for (int p = 0; p < 2; p++)
            for (int t = 0; t < 32; t++)
                for (int b = first; b < 64; b++)
                    ASSERT_EQ(out[p][t][b], L[p][t][b]) << is34 << " " << t << " " << b;
        // The history keeps slots 26..31 of all five split bands, with 20
        // bands as well.
        for (int b = 0; b < 5; b++)
            for (int s = 0; s < 6; s++)
                EXPECT_EQ(ps->qmf_history[b][s][0], L[0][26 + s][b]);
    }
}

namespace {

// A context after one payload of the given configuration.
std::unique_ptr<KRPSContext> after_payload(const PsFields &f)
{
    auto ps = new_context();
    const Payload p = write(f);
    EXPECT_EQ(read(ps.get(), p, p.bits), p.bits);
    return ps;
}

PsFields flat(int mode, bool ipdopd = false)
{
    PsFields f;
    f.iid_mode = mode;
    f.icc_mode = mode;
    f.num_env_idx = 1;
    const int n = ps_bands(mode);
    f.iid = {std::vector<int>(n)};
    f.icc = {std::vector<int>(n)};
    f.enable_ext = ipdopd;
    f.enable_ipdopd = ipdopd;
    f.ipd = {std::vector<int>(ps_phase_bands(mode), 3)};
    f.opd = {std::vector<int>(ps_phase_bands(mode), 5)};
    return f;
}

} // namespace

// IID 0 and ICC 0: the coefficients are (1, 1, 0, 0) and both outputs equal
// the input's slots 0..31.
TEST(AacPsApply, ZeroParametersCopy)
{
    for (int mode : {1, 2}) {
        auto ps = after_payload(flat(mode));
        alignas(16) static float L[2][38][64], R[2][38][64];
        std::mt19937 gen(mode);
        std::uniform_real_distribution<float> d(-1000, 1000);
        for (int f = 0; f < 3; f++) {
            for (auto &plane : L)
                for (auto &slot : plane)
                    for (float &v : slot)
                        v = d(gen);
            ASSERT_EQ(kr_ps_apply(ps.get(), L, R, 64), 0);
            for (int p = 0; p < 2; p++)
                for (int t = 0; t < 32; t++)
                    for (int b = 0; b < 64; b++)
                        ASSERT_EQ(L[p][t][b], R[p][t][b]) << mode << " " << t << " " << b;
        }
        EXPECT_EQ(ps->h11[0][1][0], 1.0f);
        EXPECT_EQ(ps->h12[0][1][0], 1.0f);
        EXPECT_EQ(ps->h21[0][1][0], 0.0f);
        EXPECT_EQ(ps->h22[0][1][0], 0.0f);
    }
}

// The top band clears the delay lines above the signal.
TEST(AacPsApply, TopClearsDelayLines)
{
    struct Case {
        int mode, top, first_cleared;
    } const cases[] = {{2, 64, 91}, {2, 32, 59}, {1, 32, 39}};
    for (const Case &c : cases) {
        auto ps = after_payload(flat(c.mode));
        for (auto &line : ps->delay_line)
            for (auto &v : line)
                v[0] = v[1] = 1.0f;
        for (auto &band : ps->allpass_delay)
            for (auto &link : band)
                for (auto &v : link)
                    v[0] = v[1] = 1.0f;
        alignas(16) static float L[2][38][64], R[2][38][64];
        memset(L, 0, sizeof(L));
        ps->is34_prev = ps->is34; // no configuration switch
        kr_ps_apply(ps.get(), L, R, c.top);
        const int hybrid = c.mode == 2 ? 91 : 71;
        for (int k = 0; k < hybrid; k++) {
            // After the shift the kept entries 0..13 came from 32..45.
            const float kept = ps->delay_line[k][0][0];
            EXPECT_EQ(kept, k < c.first_cleared ? 1.0f : 0.0f) << c.mode << " " << k;
        }
        // No all-pass row lies at or above the first cleared band here.
        EXPECT_EQ(ps->allpass_delay[c.mode == 2 ? 49 : 29][0][0][0], 1.0f);
    }
}

// 34 to 20 bands between frames: row 0 of the coefficients is mapped, the
// delay lines, transient state and phase histories are zeroed.
TEST(AacPsApply, BandSwitchRemapsAndResets)
{
    auto ps = after_payload(flat(2, true));
    alignas(16) static float L[2][38][64], R[2][38][64];
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-1000, 1000);
    for (auto &plane : L)
        for (auto &slot : plane)
            for (float &v : slot)
                v = d(gen);
    kr_ps_apply(ps.get(), L, R, 64);
    for (int b = 0; b < 34; b++)
        ps->h11[0][1][b] = float(b);
    EXPECT_NE(ps->ipd_history[0], 0);

    const Payload p = write(flat(1));
    ASSERT_EQ(read(ps.get(), p, p.bits), p.bits);
    EXPECT_EQ(ps->is34, 0);
    EXPECT_EQ(ps->is34_prev, 1);
    float want[34];
    for (int b = 0; b < 34; b++)
        want[b] = float(b);
    kr_ps_map_val_34_to_20(want);
    EXPECT_NEAR(want[0], (0.0f + 0.0f + 1.0f) * 0.33333334f, 1e-6);
    EXPECT_EQ(want[18], (28.0f + 29.0f + 30.0f + 31.0f) * 0.25f);

    // Decorrelation of silence after the reset leaves everything zero, and
    // the carried row 0 is the mapped one.
    memset(ps->hybrid_left, 0, sizeof(ps->hybrid_left));
    kr_ps_decorrelate(ps.get(), ps->hybrid_right, ps->hybrid_left, 0);
    for (auto &line : ps->delay_line)
        for (auto &v : line)
            ASSERT_EQ(v[0], 0.0f);
    for (float v : ps->peak_energy)
        EXPECT_EQ(v, 0.0f);
    kr_ps_stereo_mix(ps.get(), ps->hybrid_left, ps->hybrid_right, 0);
    for (int b = 0; b < 20; b++)
        EXPECT_EQ(ps->h11[0][0][b], want[b]) << b;
    for (int b = 0; b < 17; b++)
        EXPECT_EQ(ps->ipd_history[b], 0);
}

// Index maps to 20 bands: means truncated toward zero, the partial form
// ending with a zero band after ten coarse bands.
TEST(AacPsMaps, IndexTo20)
{
    int8_t src[5][34], work[5][34];
    for (int b = 0; b < 34; b++) {
        src[0][b] = int8_t(b);
        src[1][b] = int8_t(-b);
    }
    int8_t(*rows)[34] = work;
    kr_ps_map_idx_to_20(rows, src, 34, 2);
    ASSERT_EQ(rows, work);
    const int want[20] = {0, 1, 3, 4, 6, 8, 10, 11, 12, 14, 16, 17, 18, 19, 20, 22, 24, 26, 29, 32};
    for (int b = 0; b < 20; b++) {
        EXPECT_EQ(rows[0][b], want[b]) << b;
        EXPECT_EQ(rows[1][b], -want[b]) << b;
    }
    rows = work;
    kr_ps_map_idx_to_20_partial(rows, src, 5, 1);
    const int partial[11] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 0};
    for (int b = 0; b < 11; b++)
        EXPECT_EQ(rows[0][b], partial[b]) << b;
    // 20 bands need no map.
    rows = work;
    kr_ps_map_idx_to_20(rows, src, 20, 2);
    EXPECT_EQ(rows, src);
}
