// Rate control: first-pass statistics lines read back by the second pass,
// damaged statistics, the VBV model without a buffer, the equation
// functions and one-pass estimates under awkward options.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/ratecontrol.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "tests/support/log_capture.h"

namespace {

using mpv_harness::Encoder;

// One statistics line in plain form. kPictures fills it by position, so the order of the fields
// must not change without changing that table.
struct Picture {
    int in, out, type, quality, itex, ptex, mv, misc, fcode, bcode, icount, hbits;
    int64_t mc_var, var;
};

// Plays the part of the encoder after one coded picture: it loads the context with the numbers of
// p, has the statistics writer format them, and returns the text as its own string, so a later
// call can reuse stats_out.
std::string pass1_line(Encoder &e, const Picture &p)
{
    KRMPVMainEncContext *m = e.m;
    KRMPVPictureRecord rec{};
    rec.f = nx_frame_alloc();
    rec.f->quality = p.quality;
    rec.display_picture_number = p.in;
    rec.coded_picture_number = p.out;
    // The context points at a record on this stack frame, so the pointer has to be cleared again
    // before the function returns.
    m->s.c.cur_pic.ptr = &rec;
    m->s.c.pict_type = p.type;
    m->s.i_tex_bits = p.itex;
    m->s.p_tex_bits = p.ptex;
    m->s.mv_bits = p.mv;
    m->s.misc_bits = p.misc;
    m->s.f_code = p.fcode;
    m->s.b_code = p.bcode;
    m->s.i_count = p.icount;
    m->header_bits = p.hbits;
    m->mc_mb_var_sum = p.mc_var;
    m->mb_var_sum = p.var;
    kr_write_pass1_stats(m);
    m->s.c.cur_pic.ptr = nullptr;
    nx_frame_free(&rec.f);
    return e.ctx->stats_out;
}

// The pictures stand in coded order, with display numbers 0, 2, 1. A reader that filed the lines
// by position instead of by "in" would swap the last two.
const Picture kPictures[] = {
    {0, 0, 1, 590, 90000, 0, 0, 400, 1, 1, 12, 620, 0, 3000},
    {2, 1, 1, 826, 70000, 0, 0, 380, 1, 1, 12, 620, 10, 2900},
    {1, 2, 1, 708, 80000, 0, 0, 390, 1, 1, 12, 620, 0, 3100},
};

std::string first_pass()
{
    Encoder e;
    // The pass flag goes in before open(), so that opening the encoder already sees a first pass.
    e.ctx->flags |= NX_CODEC_FLAG_PASS1;
    EXPECT_EQ(e.open(), 0);
    std::string stats;
    for (const Picture &p : kPictures)
        stats += pass1_line(e, p);
    return stats;
}

TEST(RateControl, Pass1LinesReadBackInPass2)
{
    const std::string stats = first_pass();
    EXPECT_EQ(stats.substr(0, stats.find('\n') + 1),
              "in:0 out:0 type:1 q:590 itex:90000 ptex:0 mv:0 misc:400 fcode:1 bcode:1 mc-var:0 "
              "var:3000 icount:12 hbits:620;\n");
    Encoder e;
    e.ctx->flags |= NX_CODEC_FLAG_PASS2;
    // At 25 pictures a second this leaves 60000 bits for each picture, less than any of the three
    // recorded ones took.
    e.ctx->bit_rate = 25 * 60000;
    // stats_in takes a writable pointer, so the encoder gets a copy and the const original stays
    // as it was.
    std::string copy = stats;
    e.ctx->stats_in = copy.data();
    LogCapture log;
    EXPECT_EQ(e.open(), 0) << log.text();
    const KRRateControlContext &rc = e.m->rc_context;
    // This has to stop the test on failure, because the loop below indexes the entries by display
    // number up to 2.
    ASSERT_EQ(rc.num_entries, 3) << log.text();
    for (const Picture &p : kPictures) {
        const KRRateControlEntry &r = rc.entry[p.in];
        EXPECT_EQ(r.pict_type, p.type);
        EXPECT_EQ(r.new_pict_type, p.type);
        // The entry keeps the quality on the scale it was written in: 590 comes back as 590, with
        // no conversion to a quantiser step.
        EXPECT_FLOAT_EQ(r.qscale, (float)p.quality);
        EXPECT_EQ(r.i_tex_bits, p.itex);
        EXPECT_EQ(r.misc_bits, p.misc);
        EXPECT_EQ(r.mb_var_sum, p.var);
        EXPECT_EQ(r.mc_mb_var_sum, p.mc_var);
        EXPECT_EQ(r.i_count, p.icount);
        EXPECT_EQ(r.header_bits, p.hbits);
    }
    // The string is declared after the encoder and so is destroyed first; clearing the pointer
    // keeps the encoder's teardown from seeing freed text.
    e.ctx->stats_in = nullptr;
}

TEST(RateControl, DamagedStatistics)
{
    const std::string good = first_pass();
    struct Case {
        std::string from, to, message;
    };
    // Lines count from 0. The reported number is how many fields were read after "in": without
    // hbits 12 of 13 match, and without mv reading stops after out, type, q, itex and ptex, which
    // makes 5. A bad "in" number is refused at once, with 1.
    const Case cases[] = {
        // A missing field on the first line (the second starts "in:2").
        {"icount:12 hbits:620;\nin:2", "icount:12;\nin:2",
         "statistics are damaged at line 0, parser out=12\n"},
        {"mv:0 misc:390", "misc:390", "statistics are damaged at line 2, parser out=5\n"},
        // An "in" number outside the entries.
        {"in:1 ", "in:7 ", "statistics are damaged at line 2, parser out=1\n"},
        {"in:0 ", "in:-1 ", "statistics are damaged at line 0, parser out=1\n"},
    };
    for (const Case &c : cases) {
        // Each case damages a fresh copy, so the faults do not add up.
        std::string stats = good;
        const size_t at = stats.find(c.from);
        // If the line format changes and the pattern is no longer found, the case must stop here;
        // replace() would otherwise throw on npos.
        ASSERT_NE(at, std::string::npos) << c.from;
        stats.replace(at, c.from.size(), c.to);
        Encoder e;
        e.ctx->flags |= NX_CODEC_FLAG_PASS2;
        e.ctx->stats_in = stats.data();
        LogCapture log;
        EXPECT_EQ(e.open(), -1);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        e.ctx->stats_in = nullptr;
    }
}

TEST(RateControl, StatisticsWithoutEntries)
{
    // No ';' at all: no entry.
    std::string stats = "in:0 out:0 type:1";
    Encoder e;
    e.ctx->flags |= NX_CODEC_FLAG_PASS2;
    e.ctx->stats_in = stats.data();
    LogCapture log;
    EXPECT_EQ(e.open(), -1);
    // Opening must fail before an entry array exists, so the pointer is still null.
    EXPECT_EQ(e.m->rc_context.entry, nullptr);
    e.ctx->stats_in = nullptr;
}

TEST(RateControl, NoBufferLeavesFullnessAlone)
{
    Encoder e;
    ASSERT_EQ(e.open(), 0);
    // 1234.5 has an exact binary form, so the equality check below shows that the value was not
    // touched at all.
    e.m->rc_context.buffer_index = 1234.5;
    EXPECT_EQ(kr_vbv_update(e.m, 100000), 0);
    EXPECT_EQ(e.m->rc_context.buffer_index, 1234.5);
}

TEST(RateControl, Stuffing)
{
    Encoder e;
    // Equal minimum and maximum rates make the rate constant, so bits that the buffer cannot hold
    // have to be sent as stuffing.
    e.ctx->maxrate = e.ctx->bit_rate = 400000;
    e.ctx->minrate = 400000;
    e.ctx->bufsize = 1000000;
    ASSERT_EQ(e.open(), 0);
    // A tiny picture overflows the buffer by what the constant rate adds.
    e.m->rc_context.buffer_index = 1000000;
    const int stuffing = kr_vbv_update(e.m, 8);
    // One picture interval adds 400000 / 25 = 16000 bits. The full buffer loses 8 and gains 16000,
    // which is 15992 too many, or 1999 bytes of stuffing.
    EXPECT_EQ(stuffing, (int)std::ceil((1000000 - 8 + 16000 - 1000000) / 8.0));
    EXPECT_LE(e.m->rc_context.buffer_index, 1000000);
}

TEST(RateControl, EquationFunctionsAgree)
{
    KRRateControlEntry rce{};
    rce.qscale = 590;
    // The two texture counts plus one make 1024, which gives the numerator 590 * 1024 = 604160
    // used below; x = 2.5 then yields 241664.
    rce.i_tex_bits = 1000;
    rce.p_tex_bits = 23;
    for (double x : {1.0, 2.5, 1000.0, 0.5, -3.0}) {
        LogCapture log;
        EXPECT_EQ(kr_rc_bits2qp(&rce, x), kr_rc_qp2bits(&rce, x)) << x;
        EXPECT_DOUBLE_EQ(kr_rc_bits2qp(&rce, x), 590.0 * 1024 / x);
        // Small arguments are logged but not clamped: 0.5 gives only the first message, while -3
        // gives both and a negative result.
        EXPECT_EQ(log.contains("bits<0.9\n"), x < 0.9);
        EXPECT_EQ(log.contains("qp<=0.0\n"), x <= 0);
    }
}

TEST(RateControl, OnePassEstimatesStayPositive)
{
    struct Case {
        const char *name;
        float aggressivity;
        int qdiff;
        bool vbv;
    };
    const Case cases[] = {
        {"aggressivity 0", 0.0f, 3, true},
        {"negative qdiff", 1.0f, -3, false},
        {"plain", 1.0f, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        if (c.vbv) {
            e.ctx->maxrate = e.ctx->minrate = e.ctx->bit_rate;
            e.ctx->bufsize = 400000;
        }
        e.ctx->qdiff = c.qdiff;
        e.m->rc_context.buffer_aggressivity = c.aggressivity;
        ASSERT_EQ(e.open(), 0);
        KRMPVMainEncContext *m = e.m;
        // Each turn does the bookkeeping that an encoder does between pictures, since the next
        // estimate depends on the bits spent so far, the last picture type and the buffer
        // fullness.
        for (int pic = 0; pic < 6; pic++) {
            m->s.picture_number = pic;
            m->s.c.pict_type = KR_PICTURE_TYPE_I;
            m->mb_var_sum = 4000;
            const float q = kr_rate_estimate_qscale(m, 0);
            // Finiteness comes first and stops the test, so that a NaN or an infinity is not
            // carried on into the later pictures.
            ASSERT_TRUE(std::isfinite(q));
            // Intra bounds are lmin and lmax scaled by |i_qfactor| 0.8.
            EXPECT_GE(q, 189);
            EXPECT_LE(q, 2927);
            m->frame_bits = 30000;
            m->total_bits += 30000;
            m->last_pict_type = KR_PICTURE_TYPE_I;
            kr_vbv_update(m, 30000);
        }
    }
}

} // namespace
