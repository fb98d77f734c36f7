// The CABAC engine against bit-serial models: bins written by a model
// encoder come back (through the plain engine and the register-held one),
// and random streams decode as the model decodes them, including the zeros
// read at the end of the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/cabac_bins.h"
#include "libnxcodec/cabac_functions.h"
#include "tests/libnxcodec/cabac_model.h"

namespace {

enum Op { kDecision, kBypass, kTerminate, kBypassHeld };

struct Step {
    Op op;
    int ctx;
    int bin;
};

// Copies data to an exact-size heap block at the given alignment offset, so
// any read past its end is caught by the address sanitizer.
struct ExactBuffer {
    ExactBuffer(const std::vector<uint8_t> &data, int misalign)
        : storage(new uint8_t[data.size() + (size_t)misalign])
    {
        ptr = storage.get() + misalign;
        if (!data.empty())
            std::memcpy(ptr, data.data(), data.size());
    }
    std::unique_ptr<uint8_t[]> storage;
    uint8_t *ptr;
};

std::vector<Step> random_steps(std::mt19937 &rng, int count)
{
    std::vector<Step> steps;
    std::uniform_int_distribution<int> op(0, 9), ctx(0, 7), bit(0, 1), skew(0, 7);
    for (int i = 0; i < count; i++) {
        const int o = op(rng);
        Step s{};
        if (o < 6) {
            s.op = kDecision;
            s.ctx = ctx(rng);
            // Mostly zeros, so contexts reach high states and long runs.
            s.bin = skew(rng) == 0 ? 1 : (s.ctx & 1 ? 0 : bit(rng));
        } else if (o < 8) {
            s.op = kBypass;
            s.bin = bit(rng);
        } else if (o < 9) {
            s.op = kBypassHeld;
            s.bin = bit(rng);
        } else {
            s.op = kTerminate;
            s.bin = 0;
        }
        steps.push_back(s);
    }
    return steps;
}

class CabacEngineRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(CabacEngineRoundTrip, BinsWrittenByTheModelEncoderDecode)
{
    std::mt19937 rng(1234u + (unsigned)GetParam());
    for (int round = 0; round < 40; round++) {
        const int count = 1 + (int)(rng() % 3000);
        const std::vector<Step> steps = random_steps(rng, count);
        uint8_t init_states[8];
        for (auto &s : init_states)
            s = (uint8_t)(rng() % 126);

        CabacModelEncoder enc;
        CabacModelContext enc_ctx[8];
        for (int i = 0; i < 8; i++)
            enc_ctx[i] = cabac_model_context(init_states[i]);
        for (const Step &s : steps) {
            if (s.op == kDecision)
                enc.decision(enc_ctx[s.ctx], s.bin);
            else if (s.op == kTerminate)
                enc.terminate(0);
            else
                enc.bypass(s.bin);
        }
        enc.terminate(1);

        for (int misalign = 0; misalign < 2; misalign++) {
            ExactBuffer buf(enc.bytes(), misalign);
            KRCabacDecoder c;
            ASSERT_EQ(kr_init_cabac_decoder(&c, buf.ptr, (int)enc.bytes().size()), 0);
            uint8_t states[8];
            std::memcpy(states, init_states, 8);
            for (size_t i = 0; i < steps.size(); i++) {
                const Step &s = steps[i];
                int bin;
                if (s.op == kDecision)
                    bin = kr_cabac_decode_decision(&c, &states[s.ctx]);
                else if (s.op == kBypass)
                    bin = kr_cabac_decode_bypass(&c);
                else if (s.op == kBypassHeld)
                    bin = kr_cabac_decode_bypass_held(&c);
                else
                    bin = kr_cabac_decode_terminate(&c) ? 1 : 0;
                ASSERT_EQ(bin, s.bin) << "round " << round << " step " << i;
            }
            EXPECT_NE(kr_cabac_decode_terminate(&c), 0);
            // The end is found at most two bytes beyond the coded data.
            EXPECT_LE(c.bytestream - c.bytestream_end, 2);
            for (int i = 0; i < 8; i++) {
                const CabacModelContext m = enc_ctx[i];
                EXPECT_EQ(states[i], 2 * m.p + m.mps);
            }

            // The same bins through the register-held engine, which ends
            // where the plain one ends: offset, range, pointer and states.
            KRCabacDecoder h;
            ASSERT_EQ(kr_init_cabac_decoder(&h, buf.ptr, (int)enc.bytes().size()), 0);
            uint8_t held_states[8];
            std::memcpy(held_states, init_states, 8);
            KRCabacBins b(h, held_states);
            for (size_t i = 0; i < steps.size(); i++) {
                const Step &s = steps[i];
                int bin;
                if (s.op == kDecision) {
                    bin = b.bin(s.ctx);
                } else if (s.op == kBypass) {
                    bin = b.bypass();
                } else if (s.op == kBypassHeld) {
                    bin = b.bypass<true>();
                } else {
                    h = b.finish();
                    bin = kr_cabac_decode_terminate(&h) ? 1 : 0;
                    b = KRCabacBins(h, held_states);
                }
                ASSERT_EQ(bin, s.bin) << "held engine, round " << round << " step " << i;
            }
            h = b.finish();
            EXPECT_NE(kr_cabac_decode_terminate(&h), 0);
            EXPECT_EQ(h.low, c.low);
            EXPECT_EQ(h.range, c.range);
            EXPECT_EQ(h.bytestream, c.bytestream);
            EXPECT_EQ(std::memcmp(held_states, states, 8), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CabacEngineRoundTrip, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "seed" + std::to_string(info.param);
                         });

// Random bytes, including very short buffers, decode bin for bin as the
// bit-serial model decodes them with zeros past the end, through the plain
// and the register-held engine alike; neither touches a byte beyond the
// buffer, and the held runs stop moving the pointer at the end.
TEST(CabacEngine, RandomStreamsMatchTheBitSerialModelPastTheEnd)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        const size_t size = round < 20 ? (size_t)round % 6 : 1 + rng() % 64;
        std::vector<uint8_t> data(size);
        for (auto &b : data)
            b = (uint8_t)rng();
        if (size)
            data[0] &= 0x7F; // keep the first offset in range
        const int misalign = round & 1;
        ExactBuffer buf(data, misalign);
        KRCabacDecoder c;
        if (kr_init_cabac_decoder(&c, buf.ptr, (int)size) < 0)
            continue;
        CabacModelDecoder model(data.data(), size);
        uint8_t state = (uint8_t)(rng() % 126);
        CabacModelContext mctx = cabac_model_context(state);
        // The register-held engine decodes the same bins beside the plain
        // one, on its own copy of the state.
        uint8_t held_state = state;
        KRCabacBins b(c, &held_state);
        // Enough bins to run well past the data.
        const int bins = (int)size * 12 + 200;
        for (int i = 0; i < bins; i++) {
            const int op = (int)(rng() % 5);
            int got, held, want;
            if (op < 2) {
                got = kr_cabac_decode_decision(&c, &state);
                held = b.bin(0);
                want = model.decision(mctx);
            } else if (op == 2) {
                got = kr_cabac_decode_bypass(&c);
                held = b.bypass();
                want = model.bypass();
            } else if (op == 3) {
                got = kr_cabac_decode_bypass_held(&c);
                held = b.bypass<true>();
                want = model.bypass();
            } else {
                // A terminate of 1 ends the data; test only bins of 0 here.
                KRCabacDecoder saved = c;
                got = kr_cabac_decode_terminate(&c) ? 1 : 0;
                CabacModelDecoder saved_model = model;
                want = model.terminate();
                if (got || want) {
                    ASSERT_EQ(got, want) << "round " << round << " bin " << i;
                    c = saved;
                    model = saved_model;
                    continue;
                }
                KRCabacDecoder h = b.finish();
                held = kr_cabac_decode_terminate(&h) ? 1 : 0;
                b = KRCabacBins(h, &held_state);
            }
            ASSERT_EQ(got, want) << "round " << round << " bin " << i;
            ASSERT_EQ(held, want) << "held engine, round " << round << " bin " << i;
        }
        EXPECT_EQ(state, 2 * mctx.p + mctx.mps);
        EXPECT_EQ(held_state, state);
        const KRCabacDecoder h = b.finish();
        EXPECT_EQ(h.low, c.low);
        EXPECT_EQ(h.bytestream, c.bytestream);
    }
}

TEST(CabacEngine, TerminateOneLeavesTheStateAndCountsBytes)
{
    CabacModelEncoder enc;
    enc.terminate(1);
    std::vector<uint8_t> data = enc.bytes();
    data.resize(data.size() + 2);
    KRCabacDecoder c;
    ASSERT_EQ(kr_init_cabac_decoder(&c, data.data(), (int)enc.bytes().size()), 0);
    const KRCabacDecoder before = c;
    const int r = kr_cabac_decode_terminate(&c);
    EXPECT_GT(r, 0);
    EXPECT_EQ(r, (int)(c.bytestream - c.bytestream_start));
    EXPECT_EQ(c.low, before.low);
    EXPECT_EQ(c.range, before.range - 2);
}

TEST(CabacEngine, StateTransitionsAtTheExtremes)
{
    // pStateIdx 62 stays after an MPS; an LPS at 0 flips the MPS.
    EXPECT_EQ(kr_cabac_tables.state_transition[128 + 124], 124);
    EXPECT_EQ(kr_cabac_tables.state_transition[128 + 125], 125);
    EXPECT_EQ(kr_cabac_tables.state_transition[127 - 0], 1);
    EXPECT_EQ(kr_cabac_tables.state_transition[127 - 1], 0);
    // pStateIdx 63 maps to itself both ways.
    EXPECT_EQ(kr_cabac_tables.state_transition[128 + 126], 126);
    EXPECT_EQ(kr_cabac_tables.state_transition[127 - 127], 127);
    // An LPS at pStateIdx 10 goes to 8, at 40 to 29 (transIdxLPS).
    EXPECT_EQ(kr_cabac_tables.state_transition[127 - 20], 16);
    EXPECT_EQ(kr_cabac_tables.state_transition[127 - 81], 59);
    // rangeTabLPS at pStateIdx 0 and 62.
    EXPECT_EQ(kr_cabac_tables.lps_range[0][0], 128);
    EXPECT_EQ(kr_cabac_tables.lps_range[3][1], 240);
    EXPECT_EQ(kr_cabac_tables.lps_range[2][125], 8);
    EXPECT_EQ(kr_cabac_tables.norm_shift[0], 9);
    EXPECT_EQ(kr_cabac_tables.norm_shift[1], 8);
    EXPECT_EQ(kr_cabac_tables.norm_shift[255], 1);
    EXPECT_EQ(kr_cabac_tables.norm_shift[256], 0);
    EXPECT_EQ(kr_cabac_tables.last_coeff_ctx_8x8[0], 0);
    EXPECT_EQ(kr_cabac_tables.last_coeff_ctx_8x8[15], 1);
    EXPECT_EQ(kr_cabac_tables.last_coeff_ctx_8x8[16], 2);
    EXPECT_EQ(kr_cabac_tables.last_coeff_ctx_8x8[62], 8);
}

} // namespace
