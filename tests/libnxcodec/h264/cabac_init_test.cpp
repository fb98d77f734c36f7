// Initial CABAC context states of H.264 slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libnxcodec/h264/cabac.h"
#include "libnxcodec/h264/mb.h"

namespace {

// Checks that kr_h264_init_cabac_states derives the 1024 context states from the right table,
// slice type and QP, without running a decoder. Contexts ties a slice context, a decoder context
// and an SPS together. Most tests set slice type, cabac_init_idc and qp first, then make the call
// and read cabac_state, because the states are derived from those fields. Results are compared
// with expected_state, with fixed numbers, or with the states of a second Contexts.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// Zero-filled records, as the decoder allocates them.
template <typename T>
std::unique_ptr<T, FreeDeleter> zeroed()
{
    // calloc pairs with the free in FreeDeleter; the default deleter would use delete on this
    // memory. No constructor runs, so T must be a plain record for which all zeros is a valid
    // start.
    return std::unique_ptr<T, FreeDeleter>(static_cast<T *>(calloc(1, sizeof(T))));
}

struct Contexts {
    Contexts()
    {
        sps->bit_depth_luma = 8;
        // The decoder context only borrows the SPS, which the sps member owns, so both have to
        // live as long as the Contexts.
        h->ps.active_sps = sps.get();
    }
    std::unique_ptr<KRH264Context, FreeDeleter> h = zeroed<KRH264Context>();
    std::unique_ptr<KRH264SliceContext, FreeDeleter> sl = zeroed<KRH264SliceContext>();
    std::unique_ptr<KRH264SPS, FreeDeleter> sps = zeroed<KRH264SPS>();
};

// The standard's derivation: preCtxState clipped to 1..126, then pStateIdx
// and valMPS.
int expected_state(int m, int n, int qp)
{
    // The shift must round down: for (-28, 127) at QP 51, -1428 >> 4 is -90, so pre is 37.
    // Division would give -89 and a different state.
    const int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
    // The low bit is valMPS and the rest pStateIdx, so pre 37 gives 2 * 26 = 52, while 63 and 64
    // give the neighbouring states 0 and 1.
    return pre <= 63 ? 2 * (63 - pre) : 2 * (pre - 64) + 1;
}

TEST(H264CabacInit, Qp51WithMinus28And127GivesState52)
{
    Contexts c;
    c.sl->slice_type_base = KR_H264_SLICE_I;
    c.sl->qp = 51;
    kr_h264_init_cabac_states(c.h.get(), c.sl.get());
    ASSERT_EQ(kr_h264_cabac_context_init_i[6][0], -28);
    ASSERT_EQ(kr_h264_cabac_context_init_i[6][1], 127);
    EXPECT_EQ(c.sl->cabac_state[6], 52);
}

TEST(H264CabacInit, EveryContextFollowsTheClippedDerivation)
{
    Contexts c;
    const int types[4] = {KR_H264_SLICE_I, KR_H264_SLICE_P, KR_H264_SLICE_P, KR_H264_SLICE_B};
    for (int set = 0; set < 4; set++) {
        const int8_t(*tab)[2] = set == 0 ? kr_h264_cabac_context_init_i
                                         : kr_h264_cabac_context_init_pb[set - 1];
        // Steps of 3 land on both ends of the range, 0 and 51.
        for (int qp = 0; qp <= 51; qp += 3) {
            c.sl->slice_type_base = types[set];
            c.sl->cabac_init_idc = set ? set - 1 : 0;
            c.sl->qp = qp;
            kr_h264_init_cabac_states(c.h.get(), c.sl.get());
            for (int i = 0; i < 1024; i++)
                ASSERT_EQ(c.sl->cabac_state[i], expected_state(tab[i][0], tab[i][1], qp))
                    << "set " << set << " qp " << qp << " ctx " << i;
        }
    }
}

TEST(H264CabacInit, SpotValuesOfTheTables)
{
    EXPECT_EQ(kr_h264_cabac_context_init_i[0][0], 20);
    EXPECT_EQ(kr_h264_cabac_context_init_i[0][1], -15);
    EXPECT_EQ(kr_h264_cabac_context_init_i[2][1], 74);
    EXPECT_EQ(kr_h264_cabac_context_init_pb[0][11][0], 23);
    EXPECT_EQ(kr_h264_cabac_context_init_pb[0][12][1], 2);
    EXPECT_EQ(kr_h264_cabac_context_init_pb[0][13][0], 21);
    // The OR is 0 only when both m and n are 0.
    for (int set = 0; set < 3; set++)
        EXPECT_EQ(kr_h264_cabac_context_init_pb[set][276][0] | kr_h264_cabac_context_init_pb[set][276][1], 0);
    for (int i = 11; i < 60; i++)
        EXPECT_EQ(kr_h264_cabac_context_init_i[i][0] | kr_h264_cabac_context_init_i[i][1], 0) << i;
    // The separate Cb contexts of 4:4:4 repeat the luma ones.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(kr_h264_cabac_context_init_pb[1][460 + i][1], kr_h264_cabac_context_init_pb[1][85 + i][1]);
}

// The clip to 1..126 bounds the states: pre 1 gives 2 * 62 = 124 and pre 126 gives 2 * 62 + 1 =
// 125.
TEST(H264CabacInit, ExtremesClipTo124And125)
{
    Contexts c;
    c.sl->slice_type_base = KR_H264_SLICE_I;
    c.sl->qp = 0;
    kr_h264_init_cabac_states(c.h.get(), c.sl.get());
    // Context 0 (20, -15) at QP 0: pre -15, clipped.
    EXPECT_EQ(c.sl->cabac_state[0], 124);
    // Context 73 (-17, 127) at QP 0: pre 127.
    EXPECT_EQ(c.sl->cabac_state[73], 125);
}

TEST(H264CabacInit, HighBitDepthSubtractsTheOffsetAndNegativeQpClips)
{
    Contexts eight, ten;
    ten.sps->bit_depth_luma = 10;
    for (auto *c : {&eight, &ten}) {
        c->sl->slice_type_base = KR_H264_SLICE_B;
        c->sl->cabac_init_idc = 2;
    }
    // Ten-bit luma shifts QP by 6 * (10 - 8) = 12, so 22 here means the same as 10 at eight bits.
    eight.sl->qp = 10;
    ten.sl->qp = 22;
    kr_h264_init_cabac_states(eight.h.get(), eight.sl.get());
    kr_h264_init_cabac_states(ten.h.get(), ten.sl.get());
    EXPECT_EQ(0, memcmp(eight.sl->cabac_state, ten.sl->cabac_state, 1024));

    ten.sl->qp = 3; // QPY -9
    eight.sl->qp = 0;
    kr_h264_init_cabac_states(eight.h.get(), eight.sl.get());
    kr_h264_init_cabac_states(ten.h.get(), ten.sl.get());
    EXPECT_EQ(0, memcmp(eight.sl->cabac_state, ten.sl->cabac_state, 1024));
}

TEST(H264CabacInit, SiUsesTheIntraTableAndSpThePredictedSet)
{
    Contexts si, i, sp, p;
    si.sl->slice_type = KR_H264_SLICE_SI;
    si.sl->slice_type_base = KR_H264_SLICE_SI & 3;
    i.sl->slice_type_base = KR_H264_SLICE_I;
    sp.sl->slice_type = KR_H264_SLICE_SP;
    sp.sl->slice_type_base = KR_H264_SLICE_SP & 3;
    p.sl->slice_type_base = KR_H264_SLICE_P;
    for (auto *c : {&si, &i, &sp, &p}) {
        c->sl->qp = 30;
        c->sl->cabac_init_idc = 1;
        kr_h264_init_cabac_states(c->h.get(), c->sl.get());
    }
    EXPECT_EQ(0, memcmp(si.sl->cabac_state, i.sl->cabac_state, 1024));
    EXPECT_EQ(0, memcmp(sp.sl->cabac_state, p.sl->cabac_state, 1024));
    // Without this, a call that left every state at zero would pass the two comparisons above.
    EXPECT_NE(0, memcmp(i.sl->cabac_state, p.sl->cabac_state, 1024));
}

} // namespace
