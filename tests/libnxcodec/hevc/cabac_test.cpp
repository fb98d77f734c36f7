// HEVC context initialisation, the CABAC start at slice, tile and wavefront
// row starts with the saved row state, the engine's raw-byte skip, and
// every syntax element decoder on bins written by the model encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/error.h"
#include "tests/libnxcodec/hevc/cabac_harness.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the context initialisation on a fresh harness with the given slice inputs and returns the
// resulting states by value, so that callers can compare whole runs. The narrowing to int8_t keeps
// out-of-range QPs such as -1 and 52 intact, which the clamping test relies on.
std::vector<uint8_t> states_after_init(int slice_type, int cabac_init_flag, int qp)
{
    HevcBins h;
    h.s->sh.slice_type = slice_type;
    h.s->sh.cabac_init_flag = (uint8_t)cabac_init_flag;
    h.s->sh.slice_qp = (int8_t)qp;
    // The harness allocates zeroed memory, so the statistics must be made non-zero first.
    // Otherwise the check below would pass even if the initialisation left them alone.
    memset(h.lc->rice_stat, 9, sizeof(h.lc->rice_stat));
    kr_hevc_init_contexts(h.lc.get(), h.s.get());
    for (uint8_t r : h.lc->rice_stat)
        EXPECT_EQ(r, 0);
    // Copied out because the local context is destroyed with h on return.
    return std::vector<uint8_t>(h.lc->ctx_state, h.lc->ctx_state + KR_HEVC_CONTEXTS);
}

TEST(HevcCabacInit, StatesFromInitValueAndQp)
{
    // A state is stored as 2 * pStateIdx + MPS. A preCtxState above 63 gives pStateIdx = pre - 64
    // with MPS 1, and a lower one gives 63 - pre with MPS 0. So 72 is stored as 17 and 55 as 16.
    const std::vector<uint8_t> st = states_after_init(KR_HEVC_SLICE_I, 0, 26);
    // 154: slope 0, preCtxState 64 at every QP -> pStateIdx 0, MPS 1.
    EXPECT_EQ(st[KR_HEVC_CTX_CU_TRANSQUANT_BYPASS_FLAG], 1);
    // sao_type_idx of I slices, 200: m 15, n 48; (15 * 26 >> 4) + 48 = 72.
    EXPECT_EQ(st[KR_HEVC_CTX_SAO_TYPE_IDX], 2 * 8 + 1);
    // intra_chroma_pred_mode, 63: m -30, n 104; (-780 >> 4) + 104 = 55 -> 8, MPS 0.
    EXPECT_EQ(st[KR_HEVC_CTX_INTRA_CHROMA_PRED_MODE], 2 * 8);
    // Clipped to 1..126: init value 0 (m -45, n -16) at QP 51 gives 1.
    EXPECT_EQ(st[190], 2 * 62);
    // Context 190 lies below the range at both QPs: (-45 * 26 >> 4) - 16 = -90 and (-45 * 51 >> 4)
    // - 16 = -160. Both clip to 1, which is pStateIdx 62 with MPS 0. The shift must round towards
    // minus infinity for negative products.
    const std::vector<uint8_t> hi = states_after_init(KR_HEVC_SLICE_I, 0, 51);
    EXPECT_EQ(hi[190], 2 * 62);
    // 227 (greater1, I): m 25, n 8; (25 * 51 >> 4) + 8 = 87 -> 23, MPS 1.
    EXPECT_EQ(hi[KR_HEVC_CTX_GREATER1_FLAG + 21], 2 * 23 + 1);
}

// Compares whole state arrays for a QP one step outside 0..51 with those at the nearest end, for
// the three slice types.
TEST(HevcCabacInit, SliceQpOutsideRangeActsAsTheEnd)
{
    for (int type : {KR_HEVC_SLICE_I, KR_HEVC_SLICE_P, KR_HEVC_SLICE_B}) {
        EXPECT_EQ(states_after_init(type, 0, -1), states_after_init(type, 0, 0));
        EXPECT_EQ(states_after_init(type, 0, 52), states_after_init(type, 0, 51));
        // The two inequalities show that the states do change with QP near each end. Without them,
        // an initialisation that ignored the QP would satisfy the equalities above.
        EXPECT_NE(states_after_init(type, 0, -1), states_after_init(type, 0, 1));
        EXPECT_NE(states_after_init(type, 0, 52), states_after_init(type, 0, 50));
    }
}

TEST(HevcCabacInit, CabacInitFlagSwapsPAndBOnly)
{
    for (int qp : {0, 22, 37, 51}) {
        const auto p = states_after_init(KR_HEVC_SLICE_P, 0, qp);
        const auto b = states_after_init(KR_HEVC_SLICE_B, 0, qp);
        // P and B must differ before the swap means anything: with equal tables the next two
        // checks would hold even if the flag were ignored.
        EXPECT_NE(p, b);
        EXPECT_EQ(states_after_init(KR_HEVC_SLICE_P, 1, qp), b);
        EXPECT_EQ(states_after_init(KR_HEVC_SLICE_B, 1, qp), p);
        EXPECT_EQ(states_after_init(KR_HEVC_SLICE_I, 1, qp),
                  states_after_init(KR_HEVC_SLICE_I, 0, qp));
        EXPECT_NE(states_after_init(KR_HEVC_SLICE_I, 0, qp), p);
    }
}

// A picture of w x h CTBs in raster order (no tiles unless set).
struct Picture {
    // Hands the parameter sets raw pointers into this object's own vectors. The Picture must
    // therefore outlive the decoder calls made on h, must not be copied in its place, and its
    // vectors must not be resized. Tests may still change elements in place.
    Picture(HevcBins &h, int w, int hgt) : rs_to_ts(w * hgt), tile_id(w * hgt, 0)
    {
        // With the identity map a raster address equals its tile-scan address, so the tests can
        // read column and row straight from ts as ts % w and ts / w.
        std::iota(rs_to_ts.begin(), rs_to_ts.end(), 0);
        h.sps->pic_width_in_ctbs = w;
        h.pps->ctb_addr_rs_to_ts = rs_to_ts.data();
        h.pps->tile_id = tile_id.data();
    }
    std::vector<int32_t> rs_to_ts;
    std::vector<int32_t> tile_id;
};

// One substream: bins on contexts 0 and 1, then end_of_subset_one_bit.
std::vector<uint8_t> substream(int b0, int b1)
{
    // The two contexts start at states 40 and 41, which are pStateIdx 20 with MPS 0 and with MPS
    // 1. A reader must put the same values into contexts 0 and 1 before decoding, or the
    // arithmetic decoder drifts away from these bins.
    CabacModelEncoder e;
    CabacModelContext c0 = cabac_model_context(40), c1 = cabac_model_context(41);
    e.decision(c0, b0);
    e.decision(c1, b1);
    // The order matters: the flag is a terminating bin of value 0, after which coding goes on, and
    // the following 1 closes the arithmetic code so that bytes() yields a complete substream.
    e.terminate(0); // end_of_slice_segment_flag
    e.terminate(1);
    return e.bytes();
}

// n counts bytes, which equals the number of contexts because a state takes one byte.
void fill(uint8_t *p, int n, uint8_t v)
{
    memset(p, v, n);
}

// A picture one CTB wide has no second CTB in a row to save after, so each row must start from the
// initial states instead of the snapshot.
TEST(HevcCabacStart, OneCtbWideRowsInitialiseAndSaveNothing)
{
    HevcBins h;
    Picture pic(h, 1, 4);
    h.pps->entropy_coding_sync_enabled_flag = 1;
    // The marker 0x55 serves twice: it would appear in the contexts if a row start restored the
    // snapshot, and it would vanish from the snapshot if a store took place.
    fill(h.snapshot->ctx_state, KR_HEVC_CONTEXTS, 0x55);
    std::vector<uint8_t> data(64, 0);
    ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 0, data.data(), 32, 1), 0);
    const auto init = std::vector<uint8_t>(h.lc->ctx_state, h.lc->ctx_state + KR_HEVC_CONTEXTS);
    for (int ts = 1; ts < 4; ts++) {
        // Store comes before start with the same address, as in decoding: ts is the address of the
        // next CTB, so the call belongs to the end of the CTB before it.
        kr_hevc_store_wpp_state(h.lc.get(), h.pps.get(), ts);
        // Overwrites the states so that the following start has to initialise them again. If it
        // merely kept the old ones, 0x33 would remain.
        fill(h.lc->ctx_state, KR_HEVC_CONTEXTS, 0x33);
        ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), ts, data.data(), 32, 1), 0);
        EXPECT_EQ(std::vector<uint8_t>(h.lc->ctx_state, h.lc->ctx_state + KR_HEVC_CONTEXTS), init);
    }
    for (int i = 0; i < KR_HEVC_CONTEXTS; i++)
        ASSERT_EQ(h.snapshot->ctx_state[i], 0x55);
}

// Which next tile-scan addresses store the state, by picture width.
TEST(HevcCabacStart, StateSavedAfterTheSecondCtbOfARow)
{
    // The address passed is that of the next CTB, so finishing the second CTB of a row shows up as
    // row start + 2. At width 3 this gives 2 and 3 + 2 = 5. At width 2 it coincides with the first
    // address of a row, so 0 and 2 save; address 4 is beyond the loop.
    struct Case {
        int w;
        std::vector<int> saving; // next addresses (0..2w-1) that save
    };
    const Case cases[] = {{2, {0, 2}}, {3, {2, 5}}, {5, {2, 7}}};
    for (const Case &c : cases) {
        HevcBins h;
        Picture pic(h, c.w, 2);
        h.pps->entropy_coding_sync_enabled_flag = 1;
        std::vector<int> saved;
        for (int ts = 0; ts < 2 * c.w; ts++) {
            // Resetting both arrays on each pass ties a found 7 to this one call. The last context
            // is inspected so that a copy that stops short is noticed too.
            fill(h.snapshot->ctx_state, KR_HEVC_CONTEXTS, 0);
            fill(h.lc->ctx_state, KR_HEVC_CONTEXTS, 7);
            kr_hevc_store_wpp_state(h.lc.get(), h.pps.get(), ts);
            if (h.snapshot->ctx_state[KR_HEVC_CONTEXTS - 1] == 7)
                saved.push_back(ts);
        }
        EXPECT_EQ(saved, c.saving) << "width " << c.w;
        // Without wavefronts nothing is saved.
        h.pps->entropy_coding_sync_enabled_flag = 0;
        fill(h.snapshot->ctx_state, KR_HEVC_CONTEXTS, 0);
        // Address 2 is in the saving list of all three widths, so the zero left in the snapshot
        // can only come from the cleared flag.
        kr_hevc_store_wpp_state(h.lc.get(), h.pps.get(), 2);
        EXPECT_EQ(h.snapshot->ctx_state[0], 0);
    }
}

// The row state saved at address 2 of a 3-wide picture is picked up at address 3, the start of the
// second row. The Rice statistics join that round trip only when the sequence flag is set.
TEST(HevcCabacStart, RiceStatisticsTravelOnlyWithPersistentAdaptation)
{
    for (int persistent : {0, 1}) {
        HevcBins h;
        Picture pic(h, 3, 2);
        h.pps->entropy_coding_sync_enabled_flag = 1;
        h.sps->persistent_rice_adaptation_enabled_flag = (uint8_t)persistent;
        std::vector<uint8_t> data(64, 0);
        ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 0, data.data(), 32, 1), 0);
        memset(h.lc->rice_stat, 5, 4);
        kr_hevc_store_wpp_state(h.lc.get(), h.pps.get(), 2);
        // The value 1 differs from both the saved 5 and a cleared 0, so the final check can tell
        // restored, untouched and reset statistics apart. Without the flag they must be left
        // untouched.
        memset(h.lc->rice_stat, 1, 4);
        ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 3, data.data(), 32, 1), 0);
        EXPECT_EQ(h.lc->rice_stat[2], persistent ? 5 : 1);
    }
}

// The sequential walk (own_substream 0) finds the second row's substream
// after the end_of_subset_one_bit of the first, and restores its state.
TEST(HevcCabacStart, RowStartContinuesAfterTheConsumedBytes)
{
    HevcBins h;
    Picture pic(h, 2, 2);
    h.pps->entropy_coding_sync_enabled_flag = 1;
    std::vector<uint8_t> data = substream(1, 0);
    // The length of the first substream is also the offset at which the second must be found. No
    // entry point is passed, so the decoder has to derive it from its own read position.
    const size_t first = data.size();
    const std::vector<uint8_t> second = substream(0, 1);
    data.insert(data.end(), second.begin(), second.end());
    // Taken before the padding is added, so the decoder is told only the coded bytes while reads
    // slightly past them stay inside the vector.
    const int size = (int)data.size();
    data.resize(data.size() + 32);

    ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 0, data.data(), size, 0), 0);
    KRHEVCLocalContext *lc = h.lc.get();
    // The start has just initialised the contexts, so these two are replaced by the states that
    // substream() encoded with.
    lc->ctx_state[0] = 40;
    lc->ctx_state[1] = 41;
    EXPECT_EQ(kr_hevc_read_sao_merge_flag(lc), 1);
    EXPECT_EQ(kr_hevc_read_sao_type(lc) != 0, false); // context 1, bin 0
    EXPECT_EQ(kr_hevc_read_end_of_slice_flag(lc), 0);
    // At width 2 the second CTB of the row is also its last, so the next address 2 is both the
    // saving point and the coming row start.
    kr_hevc_store_wpp_state(lc, h.pps.get(), 2); // after CTB 1 (W = 2)
    memcpy(h.snapshot->ctx_state, lc->ctx_state, 2);
    // The second substream was written with fresh contexts 40 and 41, not with those adapted by
    // the first. The snapshot is set to match, so the restored states can decode it.
    h.snapshot->ctx_state[0] = 40;
    h.snapshot->ctx_state[1] = 41;
    // The closing 1 of the first substream has not been read at this point. With own_substream 0
    // the call must consume it itself before it looks for the next byte position.
    ASSERT_EQ(kr_hevc_cabac_start(lc, h.pps.get(), 2, data.data(), size, 0), 0);
    EXPECT_EQ(lc->arith_dec.bytestream_start, data.data() + first);
    EXPECT_EQ(lc->ctx_state[0], 40); // restored
    EXPECT_EQ(kr_hevc_read_sao_merge_flag(lc), 0);
    // A 1 on context 1 makes the decoder read one more bypass bin, which substream() did not
    // write. Either value of it gives a non-zero type, so only that is checked.
    EXPECT_EQ(kr_hevc_read_sao_type(lc) != 0, true);
}

TEST(HevcCabacStart, RestartPastTheEndIsInvalidData)
{
    HevcBins h;
    Picture pic(h, 2, 2);
    h.pps->entropy_coding_sync_enabled_flag = 1;
    std::vector<uint8_t> data(64, 0);
    ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 0, data.data(), 4, 0), 0);
    // The declared size is 4 but the vector holds 64 bytes, so the moved pointer, at byte 10,
    // still lies within allocated memory while being past the end of the data.
    h.lc->arith_dec.bytestream = h.lc->arith_dec.bytestream_end + 6; // a damaged run
    EXPECT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 2, data.data(), 4, 0),
              NXERROR_INVALIDDATA);
    // A first CTB whose code value is out of range.
    std::vector<uint8_t> bad(16, 0xFF);
    // The first nine bits are all ones, a code value of 511, while the arithmetic decoder starts
    // with a range of 510. The start must report this rather than decode from it.
    EXPECT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), 0, bad.data(), 16, 1),
              NXERROR_INVALIDDATA);
}

// first_ts is the address of the segment's first CTB. At most one of the two expectations is set,
// and neither means that the contexts stay as the previous segment left them.
struct DependentCase {
    const char *name;
    int w, first_ts;
    bool tiles;
    bool expect_init;     // states initialised
    bool expect_restored; // states from the snapshot
};

TEST(HevcCabacStart, DependentSliceSegments)
{
    // At width 3, address 3 is the first column of the second row and address 4 the column after
    // it. In the tile case, address 2 lies inside a row of four, so only the change of tile can
    // cause the initialisation.
    const DependentCase cases[] = {
        {"row start restores", 3, 3, false, false, true},
        {"tile start initialises", 4, 2, true, true, false},
        {"inside a row keeps", 3, 4, false, false, false},
    };
    for (const DependentCase &c : cases) {
        HevcBins h;
        Picture pic(h, c.w, 3);
        // Wavefronts and tiles are never on together here, so each result has a single cause.
        h.pps->entropy_coding_sync_enabled_flag = !c.tiles;
        if (c.tiles) {
            h.pps->tiles_enabled_flag = 1;
            // The ids change exactly at first_ts, which makes that CTB the first of its tile:
            // address 1 has id 0 and address 2 has id 1.
            for (int ts = c.first_ts; ts < (int)pic.tile_id.size(); ts++)
                pic.tile_id[ts] = 1;
        }
        h.s->sh.dependent_slice_segment_flag = 1;
        h.s->sh.slice_segment_addr = (uint32_t)c.first_ts;
        // Snapshot and current contexts get different markers, and neither equals 1, the initial
        // state of the context checked below. One look at that context therefore tells which path
        // was taken.
        fill(h.snapshot->ctx_state, KR_HEVC_CONTEXTS, 0x44);
        fill(h.lc->ctx_state, KR_HEVC_CONTEXTS, 0x22);
        std::vector<uint8_t> data(64, 0);
        ASSERT_EQ(kr_hevc_cabac_start(h.lc.get(), h.pps.get(), c.first_ts, data.data(), 32, 1), 0);
        const uint8_t st = h.lc->ctx_state[KR_HEVC_CTX_CU_TRANSQUANT_BYPASS_FLAG];
        if (c.expect_init)
            EXPECT_EQ(st, 1) << c.name;
        else if (c.expect_restored)
            EXPECT_EQ(st, 0x44) << c.name;
        else
            EXPECT_EQ(st, 0x22) << c.name;
    }
}

// The raw bytes after a terminating bin (PCM samples) and the restart
// behind them, after runs of random bins that leave the engine's
// look-ahead in every state.
TEST(CabacSkipBytes, RawBytesAndRestart)
{
    // A fixed seed makes a failing trial repeatable; the trace holds its number.
    std::mt19937 rng(1536);
    for (int trial = 0; trial < 300; trial++) {
        SCOPED_TRACE(trial);
        CabacModelEncoder e;
        CabacModelContext c = cabac_model_context(20);
        std::vector<int> kinds, bins;
        const int n = (int)(rng() % 60);
        for (int i = 0; i < n; i++) {
            // Kinds are 0 for a context-coded bin, 1 for bypass and 2 for terminate. The last kind
            // always records bin 0, because a terminating 1 would end the arithmetic code in the
            // middle of the run.
            kinds.push_back((int)(rng() % 3));
            bins.push_back((int)(rng() % 4 == 0));
            if (kinds.back() == 0)
                e.decision(c, bins.back());
            else if (kinds.back() == 1)
                e.bypass(bins.back());
            else
                e.terminate(0), bins.back() = 0;
        }
        // Closes the arithmetic code, so the raw bytes begin on the byte boundary at the current
        // end of the data.
        e.terminate(1);
        std::vector<uint8_t> data = e.bytes();
        const size_t raw_at = data.size();
        // Between 0 and 11 bytes; 0 covers a restart directly behind the terminating bin.
        const int raw_size = (int)(rng() % 12);
        for (int i = 0; i < raw_size; i++)
            data.push_back((uint8_t)rng());
        // The restarted part needs its own encoder, since arithmetic coding begins anew after the
        // raw bytes.
        CabacModelEncoder e2;
        CabacModelContext c2 = cabac_model_context(30);
        e2.decision(c2, 0);
        e2.decision(c2, 1);
        e2.terminate(1);
        data.insert(data.end(), e2.bytes().begin(), e2.bytes().end());
        const int size = (int)data.size();
        data.resize(data.size() + 16);

        // The second value is the size of the whole buffer. As the first run has already used some
        // of it, that many bytes can no longer remain. Each pass decodes from the beginning with a
        // new decoder.
        for (int skip : {raw_size, size}) {
            KRCabacDecoder d;
            ASSERT_EQ(kr_init_cabac_decoder(&d, data.data(), size), 0);
            // Must equal the state the writer's context began with. It is updated by each
            // decision, in step with the model.
            uint8_t s = 20;
            for (size_t i = 0; i < kinds.size(); i++) {
                const int got = kinds[i] == 0   ? kr_cabac_decode_decision(&d, &s)
                                : kinds[i] == 1 ? kr_cabac_decode_bypass(&d)
                                                : kr_cabac_decode_terminate(&d);
                ASSERT_EQ(got, bins[i]);
            }
            // The terminating 1 has to be consumed before skipping, because the raw bytes are
            // located from the position behind it. It is compared with 0 only, as the decoder may
            // return another non-zero value.
            ASSERT_NE(kr_cabac_decode_terminate(&d), 0);
            const uint8_t *raw = nullptr;
            if (skip == size) { // more than remain
                EXPECT_EQ(kr_cabac_skip_bytes(&d, skip, &raw), NXERROR_INVALIDDATA);
                continue;
            }
            ASSERT_EQ(kr_cabac_skip_bytes(&d, skip, &raw), 0);
            // The result points into the input buffer rather than to a copy, so it is valid only
            // as long as data is.
            ASSERT_EQ(raw, data.data() + raw_at);
            // The skip restarts the arithmetic decoder but knows nothing of contexts, so the
            // caller supplies the state that the second encoder used.
            uint8_t s2 = 30;
            EXPECT_EQ(kr_cabac_decode_decision(&d, &s2), 0);
            EXPECT_EQ(kr_cabac_decode_decision(&d, &s2), 1);
            EXPECT_NE(kr_cabac_decode_terminate(&d), 0);
        }
    }
}

// Syntax elements: bins to write, the read, and the value expected.
struct ElementCase {
    std::string name;
    std::function<void(HevcBins &)> setup_and_write;
    std::function<int(HevcBins &)> read;
    int expected;
};

// Builds the table in decoding order by element. The closures run after this function has
// returned, so they capture loop values by copy; a reference would dangle.
std::vector<ElementCase> element_cases()
{
    std::vector<ElementCase> v;
    auto add = [&](std::string n, std::function<void(HevcBins &)> w,
                   std::function<int(HevcBins &)> r, int e) {
        v.push_back({std::move(n), std::move(w), std::move(r), e});
    };
    using H = HevcBins;
    // SAO.
    add("sao_merge", [](H &h) { h.decision(0, 1); },
        [](H &h) { return kr_hevc_read_sao_merge_flag(h.lc.get()); }, 1);
    add("sao_type off", [](H &h) { h.decision(1, 0); },
        [](H &h) { return kr_hevc_read_sao_type(h.lc.get()); }, 0);
    add("sao_type band", [](H &h) { h.decision(1, 1); h.bypass(0); },
        [](H &h) { return kr_hevc_read_sao_type(h.lc.get()); }, 1);
    add("sao_type edge", [](H &h) { h.decision(1, 1); h.bypass(1); },
        [](H &h) { return kr_hevc_read_sao_type(h.lc.get()); }, 2);
    for (int depth : {8, 10, 12}) {
        // The maximum is 7 at depth 8 and 31 at depths 10 and 12, since the depth is capped at 10.
        // The maximum is written as ones without a closing 0, while the smaller value 2 needs one.
        const int c_max = (1 << ((depth < 10 ? depth : 10) - 5)) - 1;
        add("sao_offset_abs max depth " + std::to_string(depth),
            [c_max](H &h) { for (int i = 0; i < c_max; i++) h.bypass(1); },
            [depth](H &h) { return kr_hevc_read_sao_offset_abs(h.lc.get(), depth); }, c_max);
        add("sao_offset_abs 2 depth " + std::to_string(depth),
            [](H &h) { h.bypass(1); h.bypass(1); h.bypass(0); },
            [depth](H &h) { return kr_hevc_read_sao_offset_abs(h.lc.get(), depth); }, 2);
    }
    add("sao_offset_sign", [](H &h) { h.bypass(1); },
        [](H &h) { return kr_hevc_read_sao_offset_sign(h.lc.get()); }, 1);
    // Most significant bin first: 22 is written as 10110.
    add("sao_band_position", [](H &h) { h.bypass_bits(22, 5); },
        [](H &h) { return kr_hevc_read_sao_band_position(h.lc.get()); }, 22);
    add("sao_eo_class", [](H &h) { h.bypass_bits(2, 2); },
        [](H &h) { return kr_hevc_read_sao_eo_class(h.lc.get()); }, 2);
    // Only the value 0 is written here, because start() adds a terminating 1 of its own that has
    // to stay unread for the final check.
    add("end_of_slice 0", [](H &h) { h.enc.terminate(0); },
        [](H &h) { return kr_hevc_read_end_of_slice_flag(h.lc.get()); }, 0);

    // split_cu_flag: CTB 16 (x 16..31 in CTB 1), min CB 8, map stride 8.
    struct SplitCase {
        // The context is 2 plus one for each usable neighbour with a depth greater than the
        // current one. The availability flags count only on a CTB edge. At (24, 16) the left
        // neighbour is inside the CTB and counts, the one above is outside and unavailable, giving
        // 3.
        int x0, y0, avail_left, avail_above, left_depth, above_depth, depth, ctx;
    };
    const SplitCase splits[] = {
        {16, 16, 1, 1, 2, 2, 1, 4}, {16, 16, 1, 1, 1, 2, 1, 3}, {16, 16, 0, 1, 2, 2, 1, 3},
        {16, 16, 0, 0, 2, 2, 1, 2}, {24, 24, 0, 0, 2, 2, 1, 4}, {24, 16, 0, 0, 2, 2, 1, 3},
        {16, 16, 1, 1, 0, 0, 0, 2},
    };
    for (const SplitCase &c : splits) {
        // Shared because the writing closure fills the map and the reading closure passes it to
        // the decoder later; both keep it alive.
        auto map = std::make_shared<std::vector<uint8_t>>(64, 0);
        add("split_cu_flag ctx " + std::to_string(c.ctx),
            [c, map](H &h) {
                // For (16, 16) the block is at column 2, row 2, so its left neighbour is entry 17
                // and the one above is entry 10.
                const int xc = c.x0 >> 3, yc = c.y0 >> 3;
                (*map)[yc * 8 + xc - 1] = (uint8_t)c.left_depth;
                (*map)[(yc - 1) * 8 + xc] = (uint8_t)c.above_depth;
                h.lc->ctb_avail_left = (uint8_t)c.avail_left;
                h.lc->ctb_avail_above = (uint8_t)c.avail_above;
                h.decision(c.ctx, 1);
            },
            [c, map](H &h) {
                return kr_hevc_read_split_cu_flag(h.lc.get(), map->data(), c.depth, c.x0, c.y0);
            },
            1);
    }
    // cu_skip_flag: (x0, y0) inside the CTB.
    struct SkipCase {
        // The context is 6 plus the skip flags of the usable neighbours, with the same edge rule
        // as for the split flag. Here x0 and y0 are relative to the CTB: at (8, 0) the left flag
        // counts despite avail_left 0, while the one above does not, giving 7.
        int x0, y0, avail_left, avail_above, left, above, ctx;
    };
    const SkipCase skips[] = {{0, 0, 1, 1, 1, 1, 8}, {0, 0, 0, 1, 1, 1, 7}, {8, 0, 0, 0, 1, 1, 7},
                              {8, 8, 0, 0, 0, 1, 7}, {0, 0, 0, 0, 1, 1, 6}};
    for (const SkipCase &c : skips) {
        auto map = std::make_shared<std::vector<uint8_t>>(64, 0);
        add("cu_skip_flag ctx " + std::to_string(c.ctx),
            [c, map](H &h) {
                // The CTB is placed at block (2, 2) so that the entries to the left and above
                // exist even for its first block.
                const int xc = 2 + (c.x0 >> 3), yc = 2 + (c.y0 >> 3);
                (*map)[yc * 8 + xc - 1] = (uint8_t)c.left;
                (*map)[(yc - 1) * 8 + xc] = (uint8_t)c.above;
                h.lc->ctb_avail_left = (uint8_t)c.avail_left;
                h.lc->ctb_avail_above = (uint8_t)c.avail_above;
                h.decision(c.ctx, 0);
            },
            [c, map](H &h) {
                return kr_hevc_read_skip_flag(h.lc.get(), map->data(), c.x0, c.y0,
                                              2 + (c.x0 >> 3), 2 + (c.y0 >> 3), 8);
            },
            0);
    }
    add("cu_transquant_bypass_flag", [](H &h) { h.decision(5, 1); },
        [](H &h) { return kr_hevc_read_cu_transquant_bypass_flag(h.lc.get()); }, 1);

    // cu_qp_delta_abs.
    for (int p = 0; p <= 4; p++)
        add("cu_qp_delta_abs " + std::to_string(p),
            [p](H &h) {
                // The prefix is unary with a maximum of 5. Its first bin uses context 9 and the
                // others share context 10, so 3 is 1 on context 9, then 1, 1, 0 on context 10.
                for (int i = 0; i < p; i++)
                    h.decision(i ? 10 : 9, 1);
                h.decision(p ? 10 : 9, 0);
            },
            [](H &h) { return kr_hevc_read_cu_qp_delta_abs(h.lc.get()); }, p);
    // Five ones reach the prefix maximum, so no 0 closes it and an Exp-Golomb suffix of order 0
    // follows in bypass bins.
    auto prefix5 = [](H &h) {
        h.decision(9, 1);
        for (int i = 0; i < 4; i++)
            h.decision(10, 1);
    };
    add("cu_qp_delta_abs suffix 0", [prefix5](H &h) { prefix5(h); h.bypass(0); },
        [](H &h) { return kr_hevc_read_cu_qp_delta_abs(h.lc.get()); }, 5);
    // The leading 1 adds 1 and raises the order to 1, the 0 stops, and b is the single remaining
    // bit: 5 + 1 + b.
    for (int b : {0, 1})
        add("cu_qp_delta_abs suffix 10" + std::to_string(b),
            [prefix5, b](H &h) { prefix5(h); h.bypass(1); h.bypass(0); h.bypass(b); },
            [](H &h) { return kr_hevc_read_cu_qp_delta_abs(h.lc.get()); }, 6 + b);
    // Six ones add 1 + 2 + 4 + 8 + 16 + 32 = 63 and leave a six-bit remainder, here 63 as well.
    // This is the longest suffix prefix accepted; a seventh 1 is an error.
    add("cu_qp_delta_abs suffix six 1-bins",
        [prefix5](H &h) {
            prefix5(h);
            for (int i = 0; i < 6; i++)
                h.bypass(1);
            h.bypass(0);
            h.bypass_bits(63, 6);
        },
        [](H &h) { return kr_hevc_read_cu_qp_delta_abs(h.lc.get()); }, 5 + 63 + 63);
    add("cu_qp_delta_sign", [](H &h) { h.bypass(1); },
        [](H &h) { return kr_hevc_read_cu_qp_delta_sign(h.lc.get()); }, 1);
    add("cu_chroma_qp_offset_flag", [](H &h) { h.decision(177, 1); },
        [](H &h) { return kr_hevc_read_cu_chroma_qp_offset_flag(h.lc.get()); }, 1);
    add("cu_chroma_qp_offset_idx list of two", [](H &h) { h.decision(178, 1); },
        [](H &h) { return kr_hevc_read_cu_chroma_qp_offset_idx(h.lc.get(), 1); }, 1);
    // The second argument of the read is the largest index, not the list length. Index 3 is
    // therefore 1, 1, 1, 0, all on context 178.
    add("cu_chroma_qp_offset_idx list of six", [](H &h) { h.tr(178, 3, 5); },
        [](H &h) { return kr_hevc_read_cu_chroma_qp_offset_idx(h.lc.get(), 5); }, 3);
    add("pred_mode_flag", [](H &h) { h.decision(12, 1); },
        [](H &h) { return kr_hevc_read_pred_mode_flag(h.lc.get()); }, 1);

    // part_mode: (log2 size, min size, intra, amp) and the bins.
    struct PartCase {
        int log2, min_log2, intra, amp;
        std::vector<std::pair<int, int>> bins; // (ctx or -1 for bypass, bin)
        int value;
    };
    // Context 13 separates the undivided block, and context 14 gives the direction of the split.
    // Context 15 is used at the minimum size above 8x8. Context 16 tells symmetric from
    // asymmetric, whose side is a bypass bin. For example 0, 1, 0 and bypass 1 gives mode 5.
    const PartCase parts[] = {
        {4, 3, 0, 1, {{13, 1}}, 0},
        {3, 3, 1, 0, {{13, 0}}, 3},
        {3, 3, 0, 0, {{13, 0}, {14, 1}}, 1},
        {3, 3, 0, 0, {{13, 0}, {14, 0}}, 2}, // inter 8x8: no NxN
        {4, 4, 0, 0, {{13, 0}, {14, 0}, {15, 1}}, 2},
        {4, 4, 0, 0, {{13, 0}, {14, 0}, {15, 0}}, 3},
        {5, 3, 0, 0, {{13, 0}, {14, 1}}, 1},
        {5, 3, 0, 0, {{13, 0}, {14, 0}}, 2},
        {5, 3, 0, 1, {{13, 0}, {14, 1}, {16, 1}}, 1},
        {5, 3, 0, 1, {{13, 0}, {14, 1}, {16, 0}, {-1, 0}}, 4},
        {5, 3, 0, 1, {{13, 0}, {14, 1}, {16, 0}, {-1, 1}}, 5},
        {5, 3, 0, 1, {{13, 0}, {14, 0}, {16, 1}}, 2},
        {5, 3, 0, 1, {{13, 0}, {14, 0}, {16, 0}, {-1, 0}}, 6},
        {5, 3, 0, 1, {{13, 0}, {14, 0}, {16, 0}, {-1, 1}}, 7},
    };
    for (const PartCase &c : parts)
        add("part_mode " + std::to_string(c.value) + " log2 " + std::to_string(c.log2),
            [c](H &h) {
                // These settings decide which bins exist at all, so they have to match the row's
                // bins; the harness default of 3 would be wrong for the 16x16 minimum.
                h.sps->log2_min_cb_size = c.min_log2;
                h.sps->amp_enabled_flag = (uint8_t)c.amp;
                h.lc->cu.pred_mode = c.intra ? KR_HEVC_MODE_INTRA : KR_HEVC_MODE_INTER;
                for (auto [ctx, b] : c.bins) {
                    if (ctx < 0)
                        h.bypass(b);
                    else
                        h.decision(ctx, b);
                }
            },
            [c](H &h) { return kr_hevc_read_part_mode(h.lc.get(), c.log2); }, c.value);

    add("pcm_flag", [](H &h) { h.enc.terminate(0); },
        [](H &h) { return kr_hevc_read_pcm_flag(h.lc.get()); }, 0);
    add("prev_intra_luma_pred_flag", [](H &h) { h.decision(17, 1); },
        [](H &h) { return kr_hevc_read_prev_intra_luma_pred_flag(h.lc.get()); }, 1);
    // Truncated at 2: the bins are 0, 10 and 11, so the last index has no closing 0.
    for (int i = 0; i < 3; i++)
        add("mpm_idx " + std::to_string(i),
            [i](H &h) { for (int k = 0; k < i; k++) h.bypass(1); if (i < 2) h.bypass(0); },
            [](H &h) { return kr_hevc_read_mpm_idx(h.lc.get()); }, i);
    add("rem_intra_luma_pred_mode", [](H &h) { h.bypass_bits(27, 5); },
        [](H &h) { return kr_hevc_read_rem_intra_luma_pred_mode(h.lc.get()); }, 27);
    // Value 4 is the short code, a single 0. The values 0 to 3 take a 1 followed by two bypass
    // bins.
    add("intra_chroma_pred_mode 4", [](H &h) { h.decision(18, 0); },
        [](H &h) { return kr_hevc_read_intra_chroma_pred_mode(h.lc.get()); }, 4);
    for (int m = 0; m < 4; m++)
        add("intra_chroma_pred_mode " + std::to_string(m),
            [m](H &h) { h.decision(18, 1); h.bypass_bits(m, 2); },
            [](H &h) { return kr_hevc_read_intra_chroma_pred_mode(h.lc.get()); }, m);

    add("merge_flag", [](H &h) { h.decision(20, 1); },
        [](H &h) { return kr_hevc_read_merge_flag(h.lc.get()); }, 1);
    // No bin is written, so a decoder that read one anyway would disturb the terminating bin or a
    // context and fail the final check.
    add("merge_idx one candidate reads nothing",
        [](H &h) { h.s->sh.max_num_merge_cand = 1; },
        [](H &h) { return kr_hevc_read_merge_idx(h.lc.get()); }, 0);
    for (int i = 0; i < 5; i++)
        add("merge_idx " + std::to_string(i) + " of 5",
            [i](H &h) {
                h.s->sh.max_num_merge_cand = 5;
                // Only the first bin has a context. Index 3 is 1 on context 21, then bypass 1, 1,
                // 0; index 4 is the maximum and ends after its three bypass ones.
                h.decision(21, i > 0);
                if (i > 0) {
                    for (int k = 1; k < i; k++)
                        h.bypass(1);
                    if (i < 4)
                        h.bypass(0);
                }
            },
            [](H &h) { return kr_hevc_read_merge_idx(h.lc.get()); }, i);
    // An 8x4 block cannot be bi-predicted, so the first bin is absent and only the list choice on
    // context 26 remains.
    add("inter_pred_idc 8x4 list 1", [](H &h) { h.decision(26, 1); },
        [](H &h) { return kr_hevc_read_inter_pred_idc(h.lc.get(), 8, 4); }, 1);
    // The bi-prediction bin uses context 22 plus the coding depth, 24 here. A 1 ends the element,
    // while a 0 is followed by the list choice on context 26, as in the next case.
    add("inter_pred_idc 16x16 depth 2 bi",
        [](H &h) { h.lc->cu_depth = 2; h.decision(24, 1); },
        [](H &h) { return kr_hevc_read_inter_pred_idc(h.lc.get(), 16, 16); }, 2);
    add("inter_pred_idc 16x8 depth 1 list 0",
        [](H &h) { h.lc->cu_depth = 1; h.decision(23, 0); h.decision(26, 0); },
        [](H &h) { return kr_hevc_read_inter_pred_idc(h.lc.get(), 16, 8); }, 0);
    add("ref_idx one reference reads nothing", [](H &) {},
        [](H &h) { return kr_hevc_read_ref_idx(h.lc.get(), 1); }, 0);
    add("ref_idx two references", [](H &h) { h.decision(27, 1); },
        [](H &h) { return kr_hevc_read_ref_idx(h.lc.get(), 2); }, 1);
    // The first two bins use contexts 27 and 28 and the rest are bypass. With six references the
    // maximum is 5, so 3 needs a closing 0 and the next case, 5, does not.
    add("ref_idx 3 of 6",
        [](H &h) { h.decision(27, 1); h.decision(28, 1); h.bypass(1); h.bypass(0); },
        [](H &h) { return kr_hevc_read_ref_idx(h.lc.get(), 6); }, 3);
    add("ref_idx 5 of 6",
        [](H &h) { h.decision(27, 1); h.decision(28, 1); h.bypass(1); h.bypass(1); h.bypass(1); },
        [](H &h) { return kr_hevc_read_ref_idx(h.lc.get(), 6); }, 5);
    add("mvp_flag", [](H &h) { h.decision(35, 1); },
        [](H &h) { return kr_hevc_read_mvp_flag(h.lc.get()); }, 1);
    add("rqt_root_cbf", [](H &h) { h.decision(36, 0); },
        [](H &h) { return kr_hevc_read_rqt_root_cbf(h.lc.get()); }, 0);
    // The context falls as the block grows: size 32 uses 37, size 16 uses 38 and size 8 uses 39.
    for (int l = 3; l <= 5; l++)
        add("split_transform_flag log2 " + std::to_string(l),
            [l](H &h) { h.decision(42 - l, 1); },
            [l](H &h) { return kr_hevc_read_split_transform_flag(h.lc.get(), l); }, 1);
    // Depth 0 has context 41 to itself; the next case shows a deeper block using 40.
    add("cbf_luma depth 0", [](H &h) { h.decision(41, 1); },
        [](H &h) { return kr_hevc_read_cbf_luma(h.lc.get(), 0); }, 1);
    add("cbf_luma depth 2", [](H &h) { h.decision(40, 1); },
        [](H &h) { return kr_hevc_read_cbf_luma(h.lc.get(), 2); }, 1);
    for (int d = 0; d <= 4; d++)
        add("cbf_chroma depth " + std::to_string(d), [d](H &h) { h.decision(42 + d, 1); },
            [d](H &h) { return kr_hevc_read_cbf_chroma(h.lc.get(), d); }, 1);
    for (int c = 0; c < 2; c++) {
        for (int val = 0; val <= 4; val++)
            add("log2_res_scale_abs " + std::to_string(c) + " " + std::to_string(val),
                [c, val](H &h) {
                    // Each bin position has its own context, in groups of four per component. For
                    // c = 1 and value 2, contexts 171 and 172 take a 1 and 173 takes the closing
                    // 0. Value 4 uses up the group and has no 0.
                    for (int n = 0; n < val; n++)
                        h.decision(167 + 4 * c + n, 1);
                    if (val < 4)
                        h.decision(167 + 4 * c + val, 0);
                },
                [c](H &h) { return kr_hevc_read_log2_res_scale_abs(h.lc.get(), c); }, val);
        add("res_scale_sign " + std::to_string(c), [c](H &h) { h.decision(175 + c, 1); },
            [c](H &h) { return kr_hevc_read_res_scale_sign(h.lc.get(), c); }, 1);
    }
    return v;
}

// Checks each element three ways: its value, the number of bins consumed, and the contexts
// touched. The last catches a decoder that reaches the right value through a wrong context.
TEST(HevcSyntaxElements, BinarisationsAndContexts)
{
    uint32_t seed = 1;
    for (const ElementCase &c : element_cases()) {
        SCOPED_TRACE(c.name);
        HevcBins h;
        // Has to come before writing, because it sets the decoder's states and the model's
        // contexts together. The seed changes per case, so agreement does not hinge on one set of
        // states.
        h.set_states(seed++);
        c.setup_and_write(h);
        h.start();
        EXPECT_EQ(c.read(h), c.expected);
        h.expect_consumed_all();
    }
}

// The prefix is at its maximum and the suffix begins with one 1 more than the longest accepted
// form, so the read must return the error code instead of a value.
TEST(HevcSyntaxElements, QpDeltaSuffixOfSevenOnesIsInvalid)
{
    HevcBins h;
    h.decision(9, 1);
    for (int i = 0; i < 4; i++)
        h.decision(10, 1);
    for (int i = 0; i < 7; i++)
        h.bypass(1);
    h.start();
    // Created just before the read, so that the message it logs is captured.
    LogCapture log;
    EXPECT_EQ(kr_hevc_read_cu_qp_delta_abs(h.lc.get()), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("CABAC_MAX_BIN : 7\n"));
}

// mvd_coding: greater0 x, y; greater1 x, y; then x and y.
void write_mvd_component(HevcBins &h, int v)
{
    const int a = v < 0 ? -v : v;
    if (a >= 2)
        write_egk(h, (uint32_t)(a - 2), 1);
    if (a)
        h.bypass(v < 0);
}

TEST(HevcSyntaxElements, MotionVectorDifference)
{
    // Covers both components absent, magnitudes 1 and 2 on either side of the escape, a zero
    // beside a non-zero value, and the two ends of the 16-bit range.
    const int pairs[][2] = {{0, 0}, {1, -1}, {0, -2}, {3, 0}, {-37, 1000}, {-32768, 32767}};
    for (const auto &p : pairs) {
        HevcBins h;
        const int ax = p[0] < 0 ? -p[0] : p[0], ay = p[1] < 0 ? -p[1] : p[1];
        // The flags of both components are interleaved ahead of the magnitudes, and x and y share
        // contexts 31 and 34. The second flag is present only for a non-zero component.
        h.decision(31, ax > 0);
        h.decision(31, ay > 0);
        if (ax)
            h.decision(34, ax > 1);
        if (ay)
            h.decision(34, ay > 1);
        write_mvd_component(h, p[0]);
        write_mvd_component(h, p[1]);
        h.start();
        kr_hevc_read_mvd(h.lc.get());
        EXPECT_EQ(h.lc->pu.mvd.x, p[0]);
        EXPECT_EQ(h.lc->pu.mvd.y, p[1]);
        h.expect_consumed_all();
    }
}

TEST(HevcSyntaxElements, MvdPrefixOfThirtyOnesGivesZeroAndGoesOn)
{
    HevcBins h;
    // Both components are non-zero, but only x has a magnitude above 1, so only x is followed by
    // an Exp-Golomb code.
    h.decision(31, 1);
    h.decision(31, 1);
    h.decision(34, 1);
    h.decision(34, 0);
    // The order starts at 1, so thirty ones raise it to 31, the number in the logged message. The
    // decoder stops there and reads neither a closing 0, a remainder nor a sign for x, which is
    // why the next bin written already belongs to y.
    for (int i = 0; i < 30; i++)
        h.bypass(1);
    h.bypass(1); // y: magnitude 1, negative
    h.start();
    LogCapture log;
    kr_hevc_read_mvd(h.lc.get());
    EXPECT_EQ(h.lc->pu.mvd.x, 0);
    EXPECT_EQ(h.lc->pu.mvd.y, -1);
    EXPECT_TRUE(log.contains("CABAC_MAX_BIN : 31\n"));
    // Shows that giving up on x took exactly the thirty bins, leaving the decoder aligned for
    // whatever follows.
    h.expect_consumed_all();
}

} // namespace
