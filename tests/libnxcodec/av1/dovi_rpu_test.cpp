/*
 * Checks Dolby Vision RPU writing, parsing, configuration and export. Most tests build metadata
 * with sample_metadata, turn it into bytes with generate, add the NAL prefix with as_nal where no
 * container is used, and feed the result to a second context, so the parser knows nothing but the
 * bytes and the profile set beforehand. Damaged and truncated variants of the same bytes cover the
 * refusals. A table drives the choice of profile, compatibility and level, and the last tests go
 * through the AV1 encoder, from frame side data to the OBUs in each packet.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/side_data.h"
#include "tests/libnxcodec/av1/svtav1_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

// The metadata is one allocation whose header, mapping, colour and extension blocks are reached
// through accessors, so a single nx_free releases all of it.
struct MetaDeleter {
    void operator()(NXDOVIMetadata *m) const { nx_free(m); }
};
using MetaPtr = std::unique_ptr<NXDOVIMetadata, MetaDeleter>;

// Starts zeroed and is unreferenced at scope end, so a test that returns early from an ASSERT
// still drops its state.
struct Ctx {
    KRDOVIContext s{};
    ~Ctx() { kr_dovi_ctx_unref(&s); }
};

// A profile 8.1-like RPU: polynomial luma, MMR chroma, colour metadata
// other than the default, and blocks of both versions, static ones last.
MetaPtr sample_metadata(bool with_dm = true, int coef_type = NX_DOVI_COEFF_FIXED)
{
    MetaPtr m(nx_dovi_metadata_alloc(nullptr));
    NXDOVIRpuDataHeader *h = nx_dovi_get_header(m.get());
    h->rpu_type = 2;
    h->rpu_format = 18;
    h->vdr_rpu_profile = 1;
    h->vdr_rpu_level = 0;
    h->coef_data_type = static_cast<uint8_t>(coef_type);
    // The two coefficient types use different scales: 1.0 is 1 << 23 = 8388608 for fixed and 1 <<
    // 32 for float, which is why the values below are derived from one and held in 64 bits.
    h->coef_log2_denom = coef_type == NX_DOVI_COEFF_FIXED ? 23 : 32;
    h->bl_bit_depth = 10;
    h->el_bit_depth = 10;
    h->vdr_bit_depth = 12;
    h->disable_residual_flag = 1;
    h->ext_mapping_idc_0_4 = 3;
    h->ext_mapping_idc_5_7 = 1;
    NXDOVIDataMapping *map = nx_dovi_get_mapping(m.get());
    map->vdr_rpu_id = 0;
    map->nlq_method_idc = NX_DOVI_NLQ_NONE;
    map->num_x_partitions = map->num_y_partitions = 1;
    const int64_t one = int64_t(1) << h->coef_log2_denom;
    for (int c = 0; c < 3; c++) {
        NXDOVIReshapingCurve &cv = map->curves[c];
        if (c == 0) {
            // A curve has one piece fewer than pivots: here 0..500 with order 1 and 500..1023 with
            // order 2.
            cv.num_pivots = 3;
            cv.pivots[0] = 0;
            cv.pivots[1] = 500;
            cv.pivots[2] = 1023;
            for (int i = 0; i < 2; i++) {
                cv.mapping_idc[i] = NX_DOVI_MAPPING_POLYNOMIAL;
                cv.poly_order[i] = static_cast<uint8_t>(i + 1);
                // Negative values exercise the sign, and the odd 12345 and the truncated third put
                // set bits low in the fraction, where lost precision would show.
                cv.poly_coef[i][0] = -one / 8;
                cv.poly_coef[i][1] = one + 12345;
                if (i)
                    cv.poly_coef[i][2] = -(one / 3);
            }
        } else {
            cv.num_pivots = 2;
            cv.pivots[1] = 1023;
            cv.mapping_idc[0] = NX_DOVI_MAPPING_MMR;
            cv.mmr_order[0] = 2;
            cv.mmr_constant[0] = one / 2;
            // Seven distinct values from -3/16 to 3/16 of one, with j added so that the two rows
            // differ; in fixed form k = 0, j = 1 gives -3 * 524288 + 1 = -1572863.
            for (int j = 0; j < 2; j++)
                for (int k = 0; k < 7; k++)
                    cv.mmr_coef[0][j][k] = (k - 3) * (one / 16) + j;
        }
    }
    NXDOVIColorMetadata *col = nx_dovi_get_color(m.get());
    *col = kr_dovi_color_default;
    // These changes make the colour metadata differ from the default; without them and without
    // blocks the generator keeps to the default, as DefaultColourWithoutBlocksWritesNoDmMetadata
    // checks.
    if (with_dm) {
        col->source_max_pq = 3079;
        col->scene_refresh_flag = 1;
        // n runs ahead of num_ext_blocks, which is stored only once all five blocks are filled.
        // The levels go in as 1, 6, 2, 8, 254, mixing static and dynamic ones, so the regrouping
        // on export can be seen.
        int n = 0;
        NXDOVIDmData *e = nx_dovi_get_ext(m.get(), n++);
        e->level = 1;
        e->l1 = {10, 3000, 800};
        e = nx_dovi_get_ext(m.get(), n++);
        e->level = 6;
        e->l6 = {1000, 1, 800, 400};
        e = nx_dovi_get_ext(m.get(), n++);
        e->level = 2;
        e->l2 = {2081, 2048, 2048, 2048, 2048, 2048, -1};
        e = nx_dovi_get_ext(m.get(), n++);
        e->level = 8;
        // Only some level 8 fields are set; the round trip test expects one of the others,
        // target_mid_contrast, to come back as 0.
        e->l8.target_display_index = 1;
        e->l8.trim_slope = 2048;
        e->l8.clip_trim = 7;
        e = nx_dovi_get_ext(m.get(), n++);
        e->level = 254;
        e->l254 = {0, 2};
        m->num_ext_blocks = n;
    }
    return m;
}

// Copies the generated bytes into a vector and frees the buffer. The check is an EXPECT because a
// function returning a value cannot use ASSERT; if generation fails and leaves the pointer null,
// the result is empty.
std::vector<uint8_t> generate(KRDOVIContext *s, const NXDOVIMetadata *m, int flags)
{
    uint8_t *rpu = nullptr;
    int size = 0;
    EXPECT_EQ(kr_dovi_rpu_generate(s, m, flags, &rpu, &size), 0);
    std::vector<uint8_t> out(rpu, rpu + size);
    nx_free(rpu);
    return out;
}

// The NAL form: the prefix byte 25 then the RPU.
std::vector<uint8_t> as_nal(const std::vector<uint8_t> &rpu)
{
    // The whole vector is filled with 25 and all but the first byte is then overwritten. The test
    // for an empty RPU avoids a memcpy from a null pointer.
    std::vector<uint8_t> v(rpu.size() + 1, 25);
    if (!rpu.empty())
        memcpy(v.data() + 1, rpu.data(), rpu.size());
    return v;
}

TEST(DoviRpu, GenerateThenParseGivesTheSameMetadataWithoutCrcMismatch)
{
    for (int type : {NX_DOVI_COEFF_FIXED, NX_DOVI_COEFF_FLOAT}) {
        SCOPED_TRACE(type);
        // Separate contexts, so nothing the generator stored can stand in for a value the parser
        // failed to read.
        Ctx gen, par;
        gen.s.cfg.dv_profile = 8;
        const MetaPtr m = sample_metadata(true, type);
        const auto rpu = generate(&gen.s, m.get(), 0);
        ASSERT_FALSE(rpu.empty());

        LogCapture log;
        par.s.cfg.dv_profile = 8;
        const auto nal = as_nal(rpu);
        // With NX_EF_EXPLODE a CRC mismatch is an error rather than just a log line, so a result
        // of 0 also vouches for the CRC.
        ASSERT_EQ(kr_dovi_rpu_parse(&par.s, nal.data(), nal.size(), NX_EF_CRCCHECK | NX_EF_EXPLODE),
                  0);
        EXPECT_FALSE(log.contains("RPU CRC mismatch"));

        NXDOVIMetadata *out = nullptr;
        // A result above 0 means metadata was allocated and now belongs to the caller; 0 means
        // there was nothing to export.
        ASSERT_GT(kr_dovi_get_metadata(&par.s, &out), 0);
        MetaPtr got(out);
        // Compared as raw bytes, so a header field the parser does not restore fails the test
        // without being named here.
        EXPECT_EQ(0, memcmp(nx_dovi_get_header(got.get()), nx_dovi_get_header(m.get()),
                            sizeof(NXDOVIRpuDataHeader)));
        const NXDOVIDataMapping *a = nx_dovi_get_mapping(got.get());
        const NXDOVIDataMapping *b = nx_dovi_get_mapping(m.get());
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(a->curves[c].num_pivots, b->curves[c].num_pivots);
            for (int i = 0; i < b->curves[c].num_pivots; i++)
                EXPECT_EQ(a->curves[c].pivots[i], b->curves[c].pivots[i]);
            for (int i = 0; i < b->curves[c].num_pivots - 1; i++) {
                EXPECT_EQ(a->curves[c].mapping_idc[i], b->curves[c].mapping_idc[i]);
                // Exact equality is asked of fixed-point coefficients only; for the float type the
                // pivots and mapping methods are still compared.
                if (type == NX_DOVI_COEFF_FIXED) {
                    // All three slots are compared, so the first luma piece, of order 1, must also
                    // give back its unused third coefficient unchanged.
                    for (int k = 0; k < 3; k++)
                        EXPECT_EQ(a->curves[c].poly_coef[i][k], b->curves[c].poly_coef[i][k]);
                    EXPECT_EQ(a->curves[c].mmr_constant[i], b->curves[c].mmr_constant[i]);
                    for (int k = 0; k < 7; k++)
                        EXPECT_EQ(a->curves[c].mmr_coef[i][1][k], b->curves[c].mmr_coef[i][1][k]);
                }
            }
        }
        const NXDOVIColorMetadata *ca = nx_dovi_get_color(got.get());
        EXPECT_EQ(ca->source_max_pq, 3079);
        EXPECT_EQ(ca->scene_refresh_flag, 1);
        // These come from the default colour metadata. Numerator and denominator are checked apart
        // because the fractions stay unreduced: 14742/8192 is not turned into 7371/4096, nor
        // 2^26/2^28 into 1/4.
        EXPECT_EQ(ca->ycc_to_rgb_matrix[2].num, 14742);
        EXPECT_EQ(ca->ycc_to_rgb_matrix[2].den, 8192);
        EXPECT_EQ(ca->ycc_to_rgb_offset[0].num, 1 << 26);
        EXPECT_EQ(ca->ycc_to_rgb_offset[0].den, 1 << 28);

        // Static blocks first, then dynamic, each in RPU order.
        ASSERT_EQ(got->num_ext_blocks, 5);
        // The RPU order 1, 6, 2, 8, 254 splits into static 6, 254 and dynamic 1, 2, 8, so the
        // level 2 block is now at index 3 and level 8 at index 4.
        const int levels[] = {6, 254, 1, 2, 8};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(nx_dovi_get_ext(got.get(), i)->level, levels[i]);
        EXPECT_EQ(nx_dovi_get_ext(got.get(), 3)->l2.ms_weight, -1);
        EXPECT_EQ(nx_dovi_get_ext(got.get(), 4)->l8.clip_trim, 7);
        EXPECT_EQ(nx_dovi_get_ext(got.get(), 4)->l8.target_mid_contrast, 0);
        EXPECT_EQ(nx_dovi_get_ext(got.get(), 0)->l6.max_cll, 800);
    }
}

TEST(DoviRpu, DefaultColourWithoutBlocksWritesNoDmMetadata)
{
    Ctx gen, par;
    gen.s.cfg.dv_profile = 8;
    const MetaPtr m = sample_metadata(false);
    const auto rpu = generate(&gen.s, m.get(), 0);
    // Compared by address: the context points at the shared default object instead of holding a
    // copy, on the writing side and again after parsing.
    EXPECT_EQ(gen.s.color, &kr_dovi_color_default);
    par.s.cfg.dv_profile = 8;
    const auto nal = as_nal(rpu);
    ASSERT_EQ(kr_dovi_rpu_parse(&par.s, nal.data(), nal.size(), NX_EF_CRCCHECK | NX_EF_EXPLODE), 0);
    EXPECT_EQ(par.s.color, &kr_dovi_color_default);
    EXPECT_EQ(par.s.ext_blocks, nullptr);
}

TEST(DoviRpu, T35PayloadWrapsTheRpuInAnEmdfContainer)
{
    Ctx gen, par;
    gen.s.cfg.dv_profile = 10;
    const MetaPtr m = sample_metadata();
    const auto t35 = generate(&gen.s, m.get(), KR_DOVI_WRAP_T35);
    // Must hold before the comparison of 7 bytes and the size() - 7 below, which would wrap around
    // on a shorter payload.
    ASSERT_GT(t35.size(), 7u);
    const uint8_t head[] = {0xB5, 0x00, 0x3B, 0x00, 0x00, 0x08, 0x00};
    EXPECT_EQ(0, memcmp(t35.data(), head, sizeof(head)));
    // The EMDF container after the T.35 header parses as profile 10.
    par.s.cfg.dv_profile = 10;
    LogCapture log;
    ASSERT_EQ(kr_dovi_rpu_parse(&par.s, t35.data() + 7, t35.size() - 7,
                                NX_EF_CRCCHECK | NX_EF_EXPLODE),
              0);
    EXPECT_FALSE(log.contains("RPU CRC mismatch"));
    ASSERT_NE(par.s.mapping, nullptr);
    // One value from deep inside the mapping shows that the container was unwrapped at the right
    // bit position.
    EXPECT_EQ(par.s.mapping->curves[0].pivots[1], 500);
}

TEST(DoviRpu, NalPrefixOtherThan25IsRefused)
{
    Ctx gen, par;
    gen.s.cfg.dv_profile = 8;
    // The temporary metadata lives until the end of the full expression, so its raw pointer stays
    // valid for the whole generate call.
    auto nal = as_nal(generate(&gen.s, sample_metadata().get(), 0));
    // The prefix is checked as a range whose two ends are both 25, which explains the wording of
    // the expected message.
    nal[0] = 24;
    LogCapture log;
    EXPECT_EQ(kr_dovi_rpu_parse(&par.s, nal.data(), nal.size(), 0), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("RPU validation failed: 25 <= rpu[0] = 24 <= 25"));
}

TEST(DoviRpu, CrcMismatchIsReportedAndFatalOnlyWithExplode)
{
    Ctx gen;
    gen.s.cfg.dv_profile = 8;
    auto nal = as_nal(generate(&gen.s, sample_metadata().get(), 0));
    // The last byte is the terminator, so the one before it belongs to the CRC. Flipping a bit
    // there leaves the metadata intact, and the parse succeeds when the CRC is not looked at.
    nal[nal.size() - 2] ^= 0x10; // inside the stored CRC
    struct Case {
        int flags, ret;
        bool logged;
    } cases[] = {{0, 0, false},
                 {NX_EF_CRCCHECK, 0, true},
                 {NX_EF_CRCCHECK | NX_EF_EXPLODE, NXERROR_INVALIDDATA, true}};
    // The same bytes are parsed with a new context each time, so no state or log text carries over
    // between flag settings.
    for (const Case &c : cases) {
        Ctx par;
        LogCapture log;
        EXPECT_EQ(kr_dovi_rpu_parse(&par.s, nal.data(), nal.size(), c.flags), c.ret);
        EXPECT_EQ(log.contains("RPU CRC mismatch"), c.logged);
    }
}

TEST(DoviRpu, TerminatorOtherThan0x80FailsEvenWithTheRightCrc)
{
    Ctx gen, par;
    gen.s.cfg.dv_profile = 8;
    auto nal = as_nal(generate(&gen.s, sample_metadata().get(), 0));
    // The terminator lies behind the CRC, so changing it leaves the CRC matching. The parse fails
    // although NX_EF_EXPLODE is not given, and with a different error from a CRC mismatch.
    nal.back() = 0x81;
    EXPECT_EQ(kr_dovi_rpu_parse(&par.s, nal.data(), nal.size(), NX_EF_CRCCHECK),
              NXERROR_PATCHWELCOME);
}

TEST(DoviRpu, OtherRpuTypeIsIgnored)
{
    Ctx par;
    // The type sits in the top six bits after the prefix: 0x0C >> 2 = 3, where sample_metadata
    // uses 2. An unknown type is not an error; the call returns 0 and stores nothing.
    const uint8_t nal[] = {25, 0x0C, 0, 0, 0, 0, 0};
    LogCapture log;
    EXPECT_EQ(kr_dovi_rpu_parse(&par.s, nal, sizeof(nal), 0), 0);
    EXPECT_TRUE(log.contains("Unrecognized RPU type 3, ignoring"));
    EXPECT_EQ(par.s.mapping, nullptr);
}

// Every proper prefix of a valid RPU (bare and in its EMDF container) is
// refused, with or without the CRC check, and leaves nothing to export; the
// sanitizer build also checks that no read leaves the input.
TEST(DoviRpu, TruncatedRpusAreRefusedAndExportNothing)
{
    struct Form {
        int profile;
        int wrap;
        size_t skip; // bytes before what the parser takes
    };
    for (const Form f : {Form{8, 0, 0}, Form{10, KR_DOVI_WRAP_T35, 7}}) {
        Ctx gen;
        gen.s.cfg.dv_profile = f.profile;
        std::vector<uint8_t> whole = generate(&gen.s, sample_metadata().get(), f.wrap);
        if (!f.wrap)
            whole = as_nal(whole);
        // Drops the T.35 header in the wrapped form, leaving just the container; the NAL form
        // skips nothing.
        const std::vector<uint8_t> rpu(whole.begin() + static_cast<ptrdiff_t>(f.skip), whole.end());
        for (int flags : {0, NX_EF_CRCCHECK}) {
            {
                // The full length has to parse first, otherwise the refusals below could have a
                // cause other than the missing bytes.
                Ctx par;
                par.s.cfg.dv_profile = f.profile;
                ASSERT_EQ(kr_dovi_rpu_parse(&par.s, rpu.data(), rpu.size(), flags), 0);
                ASSERT_NE(par.s.mapping, nullptr);
            }
            for (size_t n = 0; n < rpu.size(); n++) {
                SCOPED_TRACE(::testing::Message() << "profile " << f.profile << ", flags "
                                                  << flags << ", " << n << " of " << rpu.size());
                // A copy of exactly n bytes, so a read past it is caught.
                std::unique_ptr<uint8_t[]> cut(n ? new uint8_t[n] : nullptr);
                if (n)
                    memcpy(cut.get(), rpu.data(), n);
                Ctx par;
                par.s.cfg.dv_profile = f.profile;
                LogCapture log;
                // Any negative code will do, since the error depends on where the cut falls.
                EXPECT_LT(kr_dovi_rpu_parse(&par.s, cut.get(), n, flags), 0);
                EXPECT_EQ(par.s.mapping, nullptr);
                EXPECT_EQ(par.s.color, nullptr);
                EXPECT_EQ(par.s.ext_blocks, nullptr);
                NXDOVIMetadata *out = nullptr;
                EXPECT_EQ(kr_dovi_get_metadata(&par.s, &out), 0);
                // Does nothing when the export was refused as expected, and releases the metadata
                // if that expectation failed.
                nx_free(out);
            }
        }
    }
}

// Coefficients at the edge of what can be coded, every piece an MMR of
// order 3: the buffer estimate must still hold the RPU.
TEST(DoviRpu, SizeEstimateHoldsTheWidestRpu)
{
    Ctx gen, par;
    gen.s.cfg.dv_profile = 8;
    MetaPtr m = sample_metadata();
    NXDOVIRpuDataHeader *h = nx_dovi_get_header(m.get());
    h->coef_log2_denom = 32;
    // Clears the flag that sample_metadata sets and selects a residual method to go with the nlq
    // values filled in below.
    h->disable_residual_flag = 0;
    NXDOVIDataMapping *map = nx_dovi_get_mapping(m.get());
    map->nlq_method_idc = NX_DOVI_NLQ_LINEAR_DZ;
    // Equals 2^62 - 1: 30 integer bits above 32 fraction bits, all set.
    const int64_t big = ((int64_t(1) << 30) - 1) << 32 | 0xFFFFFFFF;
    for (NXDOVIReshapingCurve &c : map->curves) {
        // Nine pivots make eight pieces; the pivots rise in steps of 120 up to 960, which stays
        // within the 10-bit range.
        c.num_pivots = 9;
        for (int i = 0; i < 9; i++)
            c.pivots[i] = static_cast<uint16_t>(i * 120);
        for (int i = 0; i < 8; i++) {
            c.mapping_idc[i] = NX_DOVI_MAPPING_MMR;
            c.mmr_order[i] = 3;
            c.mmr_constant[i] = -big;
            for (auto &row : c.mmr_coef[i])
                for (int64_t &v : row)
                    v = big;
        }
    }
    for (NXDOVINLQParams &n : map->nlq)
        n = {1023, static_cast<uint64_t>(big), static_cast<uint64_t>(big), static_cast<uint64_t>(big)};
    LogCapture log;
    const auto rpu = generate(&gen.s, m.get(), 0);
    EXPECT_FALSE(log.contains("put_bits buffer too small"));
    const auto nal = as_nal(rpu);
    EXPECT_EQ(kr_dovi_rpu_parse(&par.s, nal.data(), nal.size(), NX_EF_CRCCHECK | NX_EF_EXPLODE), 0);
    ASSERT_NE(par.s.mapping, nullptr);
    // The last coefficient of the last piece of the last curve: it matches only if all the wide
    // fields before it were read with the right lengths.
    EXPECT_EQ(par.s.mapping->curves[2].mmr_coef[7][2][6], big);
    EXPECT_EQ(par.s.mapping->curves[1].mmr_constant[3], -big);

    // One more bit in an integer part cannot be coded and is refused.
    map->curves[0].mmr_coef[0][0][0] = int64_t(1) << 62;
    uint8_t *out = nullptr;
    int size = 0;
    EXPECT_EQ(kr_dovi_rpu_generate(&gen.s, m.get(), 0, &out, &size), NXERROR_INVALIDDATA);
    // A failed call leaves the output pointer null, so there is nothing to free.
    EXPECT_EQ(out, nullptr);
}

TEST(DoviRpu, GuessProfile)
{
    // The same header is changed step by step, so earlier settings stay in force: the enhancement
    // layer flag is still set when the profile 5 and the unknown cases are tried.
    NXDOVIRpuDataHeader h{};
    h.vdr_rpu_profile = 1;
    EXPECT_EQ(kr_dovi_guess_profile(&h), 8);
    h.el_spatial_resampling_filter_flag = 1;
    // With the enhancement layer flag set, the bit depth decides between 7 (12 bits) and 4 (10
    // bits).
    h.vdr_bit_depth = 12;
    EXPECT_EQ(kr_dovi_guess_profile(&h), 7);
    h.vdr_bit_depth = 10;
    EXPECT_EQ(kr_dovi_guess_profile(&h), 4);
    h.vdr_rpu_profile = 0;
    h.bl_video_full_range_flag = 1;
    EXPECT_EQ(kr_dovi_guess_profile(&h), 5);
    h.vdr_rpu_profile = 3;
    EXPECT_EQ(kr_dovi_guess_profile(&h), 0);
}

TEST(DoviRpu, FlushKeepsTheConfigurationUnrefClearsIt)
{
    Ctx gen;
    gen.s.cfg.dv_profile = 10;
    // The returned bytes are not needed; the call is made because generating also stores the
    // mapping in the context.
    generate(&gen.s, sample_metadata().get(), 0);
    ASSERT_NE(gen.s.mapping, nullptr);
    kr_dovi_ctx_flush(&gen.s);
    EXPECT_EQ(gen.s.cfg.dv_profile, 10);
    EXPECT_EQ(gen.s.mapping, nullptr);
    NXDOVIMetadata *out = nullptr;
    EXPECT_EQ(kr_dovi_get_metadata(&gen.s, &out), 0);
    // Unlike the flush, this resets cfg too. The Ctx destructor calls it again, so it must accept
    // a context that is already cleared.
    kr_dovi_ctx_unref(&gen.s);
    EXPECT_EQ(gen.s.cfg.dv_profile, 0);
}

// A thread copy shares the stored state; exporting onto a frame carries
// the parsed metadata as side data.
TEST(DoviRpu, ReplaceSharesStateAndAttachExportsIt)
{
    Ctx gen, copy;
    gen.s.cfg.dv_profile = 8;
    gen.s.enable = 1;
    generate(&gen.s, sample_metadata().get(), 0);
    // Equal pointers show that the state is shared, not duplicated. Both Ctx destructors
    // unreference it, so the copy needs references of its own. The enable setting and the scratch
    // buffer stay with the source.
    kr_dovi_ctx_replace(&copy.s, &gen.s);
    EXPECT_EQ(copy.s.cfg.dv_profile, 8);
    EXPECT_EQ(copy.s.enable, 0);
    EXPECT_EQ(copy.s.mapping, gen.s.mapping);
    EXPECT_EQ(copy.s.dm, gen.s.dm);
    EXPECT_EQ(copy.s.rpu_buf, nullptr);

    NXFrame *f = nx_frame_alloc();
    // Exported from the copy, so this also shows that the shared state is complete enough to
    // rebuild the metadata.
    ASSERT_EQ(kr_dovi_attach_frame_metadata(&copy.s, f), 0);
    const NXFrameSideData *sd = nx_frame_get_side_data(f, NX_FRAME_DATA_DOVI_METADATA);
    ASSERT_NE(sd, nullptr);
    const auto *meta = reinterpret_cast<const NXDOVIMetadata *>(sd->data);
    EXPECT_EQ(nx_dovi_get_color(meta)->source_max_pq, 3079);
    EXPECT_EQ(meta->num_ext_blocks, 5);
    nx_frame_free(&f);

    // Nothing parsed yet: nothing attached.
    Ctx empty;
    // An empty context is not an error: the call returns 0 and the frame is left without side
    // data.
    f = nx_frame_alloc();
    EXPECT_EQ(kr_dovi_attach_frame_metadata(&empty.s, f), 0);
    EXPECT_EQ(f->nb_side_data, 0);
    nx_frame_free(&f);
}

// One row of the table, filled by position, so the order of the fields must match the rows below.
// The second group holds the expected results; profile 0 stands for no configuration written.
struct ConfigCase {
    const char *name;
    int enable, pix_fmt, spc, pri, trc, w, h, fps, strict;
    int ret, profile, compat, level;
};

// Lets GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const ConfigCase &c, std::ostream *os)
{
    *os << c.name;
}

class DoviConfigure : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DoviConfigure, ChoosesProfileCompatibilityAndLevel)
{
    const ConfigCase &c = GetParam();
    Ctx ctx;
    ctx.s.enable = c.enable;
    // The call builds this array and the test owns it afterwards: each entry's data is freed
    // first, then the array itself.
    NXPacketSideData *sd = nullptr;
    int nb = 0;
    const int ret = kr_dovi_configure_ext(&ctx.s, NX_CODEC_ID_AV1, nullptr, 0, c.strict, c.w, c.h,
                                          c.fps, 1, c.pix_fmt, c.spc, c.pri, c.trc, &sd, &nb);
    EXPECT_EQ(ret, c.ret);
    EXPECT_EQ(ctx.s.cfg.dv_profile, c.profile);
    // When no profile is chosen, because of an error or because the feature is off, compatibility
    // and level are not compared and no side data may have been added.
    if (c.profile) {
        EXPECT_EQ(ctx.s.cfg.dv_bl_signal_compatibility_id, c.compat);
        EXPECT_EQ(ctx.s.cfg.dv_level, c.level);
        const NXPacketSideData *e = nx_side_data_array_get(sd, nb, NX_PKT_DATA_DOVI_CONF);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<const NXDOVIDecoderConfigurationRecord *>(e->data)->dv_profile,
                  c.profile);
    } else {
        EXPECT_EQ(nb, 0);
    }
    for (int i = 0; i < nb; i++)
        nx_free(sd[i].data);
    nx_free(sd);
}

constexpr int k10 = NX_PIX_FMT_YUV420P10LE, k8 = NX_PIX_FMT_YUV420P;

// With 10-bit input the colour values select the compatibility: transfer 16 gives 1, 18 gives 4,
// and BT.709 gives 2. 1920x1080 is level 3 at 24 fps and level 5 at 60; a frame rate of 0 gives
// level 4, so it is not counted as a rate of zero. Strictness turns the oversized picture from
// level 13 into an error, while -1 lets 8-bit input through.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoviConfigure,
    ::testing::Values(
        ConfigCase{"Pq2020", 1, k10, 9, 9, 16, 1920, 1080, 24, 0, 0, 10, 1, 3},
        ConfigCase{"Hlg2020", 1, k10, 9, 9, 18, 1920, 1080, 60, 0, 0, 10, 4, 5},
        ConfigCase{"Bt709", 1, k10, 1, 1, 1, 1280, 720, 24, 0, 0, 10, 2, 1},
        ConfigCase{"AutoWithoutMetadata", -1, k10, 9, 9, 16, 1920, 1080, 24, 0, 0, 0, 0, 0},
        ConfigCase{"Off", 0, k10, 9, 9, 16, 1920, 1080, 24, 0, 0, 0, 0, 0},
        ConfigCase{"EightBitForced", 1, k8, 9, 9, 16, 1920, 1080, 24, 0, NXERROR(EINVAL), 0, 0, 0},
        ConfigCase{"EightBitUnofficial", 1, k8, 9, 9, 16, 1920, 1080, 24, -1, 0, 10, 1, 3},
        ConfigCase{"TooLargeWarns", 1, k10, 9, 9, 16, 7680, 4320, 240, 0, 0, 10, 1, 13},
        ConfigCase{"TooLargeStrict", 1, k10, 9, 9, 16, 7680, 4320, 240, 1, NXERROR(EINVAL), 0, 0, 0},
        ConfigCase{"NoFrameRate", 1, k10, 9, 9, 16, 1920, 1080, 0, 0, 0, 10, 1, 4}),
    nxtest::NameFrom<&ConfigCase::name>());

// A 10-bit BT.2020 / PQ encoder context.
svt_test::ContextPtr pq_context()
{
    auto ctx = svt_test::make_context(320, 240, 10);
    // The same colour values as the Pq2020 row, so the encoder should arrive at profile 10 with
    // compatibility 1.
    ctx->color_primaries = 9;
    ctx->color_trc = 16;
    ctx->colorspace = 9;
    return ctx;
}

// Through the encoder: Dolby Vision on, every frame carrying metadata.
TEST(DoviEncoder, EveryPacketCarriesAT35MetadataObu)
{
    using namespace svt_test;
    auto ctx = pq_context();
    std::vector<Picture> pics;
    for (int t = 0; t < 3; t++)
        pics.push_back(make_picture(320, 240, 10, t));
    const MetaPtr meta = sample_metadata();
    size_t size = 0;
    {
        // Allocated only to learn the size of the block, which the side data needs, and freed at
        // once.
        MetaPtr probe(nx_dovi_metadata_alloc(&size));
    }
    const Encoded enc = encode(ctx.get(), pics,
                               {{"preset", "12"}, {"dolbyvision", "1"}, {"svtav1-params", "lp=1"}},
                               [&](NXFrame *f) {
                                   NXFrameSideData *sd =
                                       nx_frame_new_side_data(f, NX_FRAME_DATA_DOVI_METADATA, size);
                                   // A flat copy is enough because the metadata is a single block;
                                   // the encoder then gets it with each frame.
                                   memcpy(sd->data, meta.get(), size);
                               });
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_EQ(enc.error, 0);
    const NXPacketSideData *conf =
        nx_side_data_array_get(ctx->coded_side_data, ctx->nb_coded_side_data, NX_PKT_DATA_DOVI_CONF);
    ASSERT_NE(conf, nullptr);
    const auto *rec = reinterpret_cast<const NXDOVIDecoderConfigurationRecord *>(conf->data);
    EXPECT_EQ(rec->dv_profile, 10);
    EXPECT_EQ(rec->dv_bl_signal_compatibility_id, 1);
    ASSERT_EQ(enc.packets.size(), pics.size());
    const uint8_t head[] = {0xB5, 0x00, 0x3B, 0x00, 0x00, 0x08, 0x00};
    // In AV1 an OBU of type 5 is metadata, and a first payload byte of 4 marks it as T.35. The
    // size must exceed 8 for that byte, the 7 header bytes and at least one byte of content. One
    // match anywhere in the packet is enough.
    for (const std::string &p : enc.packets) {
        bool found = false;
        for (const Obu &o : split_obus(p))
            if (o.type == 5 && p[o.offset] == 4 && o.size > 8 &&
                !memcmp(p.data() + o.offset + 1, head, sizeof(head)))
                found = true;
        EXPECT_TRUE(found);
    }
}

TEST(DoviEncoder, EightBitInputWithDolbyVisionOnFailsToOpen)
{
    using namespace svt_test;
    auto ctx = make_context(320, 240, 8);
    LogCapture log;
    // No pictures are needed, since the refusal comes while the encoder is being opened.
    const Encoded enc = encode(ctx.get(), {}, {{"preset", "12"}, {"dolbyvision", "1"}});
    EXPECT_EQ(enc.open_ret, NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("could not determine profile and compatibility mode"));
}

TEST(DoviEncoder, FrameWithoutMetadataIsInvalidData)
{
    using namespace svt_test;
    auto ctx = pq_context();
    LogCapture log;
    // No callback attaches metadata here. Opening succeeds because the configuration depends on
    // the stream parameters alone; the error comes with the first frame.
    const Encoded enc = encode(ctx.get(), {make_picture(320, 240, 10, 0)},
                               {{"preset", "12"}, {"dolbyvision", "1"}, {"svtav1-params", "lp=1"}});
    ASSERT_EQ(enc.open_ret, 0);
    EXPECT_EQ(enc.error, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Dolby Vision enabled, but received frame without"));
}

} // namespace
