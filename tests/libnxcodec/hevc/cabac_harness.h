// Test harness for the HEVC entropy decoders: a zeroed decoder context,
// parameter sets and local context, and a model encoder whose contexts
// mirror the local context's states, so that bins written by context index
// decode with the same states and the final states can be compared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "tests/libnxcodec/cabac_model.h"

// v as k-th order Exp-Golomb in bypass bins, on any writer with bypass()
// and bypass_bits().
template <class Writer>
void write_egk(Writer &w, uint32_t v, int k)
{
    while (v >= (1u << k)) {
        w.bypass(1);
        v -= 1u << k;
        k++;
    }
    w.bypass(0);
    w.bypass_bits(v, k);
}

struct HevcBins {
    HevcBins()
        : s(std::make_unique<KRHEVCContext>()), lc(std::make_unique<KRHEVCLocalContext>()),
          sps(std::make_unique<KRHEVCSPS>()), pps(std::make_unique<KRHEVCPPS>()),
          snapshot(std::make_unique<KRHEVCEntropySnapshot>())
    {
        lc->decoder = s.get();
        lc->wpp_snapshot = snapshot.get();
        s->pps = pps.get();
        pps->sps = sps.get();
        s->sh.slice_type = KR_HEVC_SLICE_I;
        s->sh.slice_qp = 26;
        sps->bit_depth_luma = sps->bit_depth_chroma = 8;
        sps->chroma_format_idc = 1;
        sps->chroma_shift_x[1] = sps->chroma_shift_x[2] = 1;
        sps->chroma_shift_y[1] = sps->chroma_shift_y[2] = 1;
        sps->log2_ctb_size = 4;
        sps->log2_min_cb_size = 3;
        sps->pic_width_in_ctbs = 4;
        sps->pic_width_in_min_cbs = 8;
        set_states(1);
    }

    // Distinct pseudo-random states, so a wrong context index shows.
    void set_states(uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (int i = 0; i < KR_HEVC_CONTEXTS; i++) {
            lc->ctx_state[i] = (uint8_t)(rng() % 126);
            ctx[i] = cabac_model_context(lc->ctx_state[i]);
        }
    }

    void decision(int index, int bin) { enc.decision(ctx[index], bin); }
    void bypass(int bin) { enc.bypass(bin); }
    // value in n bypass bins, most significant first.
    void bypass_bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            enc.bypass((value >> i) & 1);
    }
    // Truncated unary on one context.
    void tr(int index, int value, int c_max)
    {
        for (int i = 0; i < value; i++)
            decision(index, 1);
        if (value < c_max)
            decision(index, 0);
    }

    // Ends the bins with a terminating 1 and starts the local decoder.
    void start()
    {
        enc.terminate(1);
        data = enc.bytes();
        size = (int)data.size();
        data.resize(data.size() + 64); // zero padding, as after a NAL unit
        ASSERT_EQ(kr_init_cabac_decoder(&lc->arith_dec, data.data(), size), 0);
    }

    // The decoder consumed exactly the written bins and used the contexts
    // the writer used.
    void expect_consumed_all()
    {
        EXPECT_NE(kr_cabac_decode_terminate(&lc->arith_dec), 0) << "bins left over";
        for (int i = 0; i < KR_HEVC_CONTEXTS; i++)
            EXPECT_EQ(lc->ctx_state[i], 2 * ctx[i].p + ctx[i].mps) << "context " << i;
    }

    std::unique_ptr<KRHEVCContext> s;
    std::unique_ptr<KRHEVCLocalContext> lc;
    std::unique_ptr<KRHEVCSPS> sps;
    std::unique_ptr<KRHEVCPPS> pps;
    std::unique_ptr<KRHEVCEntropySnapshot> snapshot;
    CabacModelEncoder enc;
    CabacModelContext ctx[KR_HEVC_CONTEXTS];
    std::vector<uint8_t> data;
    int size = 0;
};
