/*
 * Checks two things with GoogleTest: the parsing of AFGS1 film-grain messages and the AV1 grain
 * synthesis that such parameters drive. The parsing tests assemble a message bit by bit, parse it
 * into a table of eight slots and compare the slots, or the side data attached from them to a
 * frame, with the values written. The table lives on between messages, so a test that parses twice
 * also checks what the second message does to the first one's sets. The synthesis tests fill
 * frames with repeatable pseudo-random samples, run the grain function on them and compare the
 * visible bytes, simple noise statistics or the error code. Helpers keep both halves
 * deterministic, so the expected numbers can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/side_data.h"
#include "tests/support/param_name.h"

namespace {

// Writes AFGS1 messages bit by bit.
class Afgs1Writer {
public:
    Afgs1Writer() { kr_put_bits_init(&pb_, buf_, sizeof(buf_)); }
    void put(int n, uint64_t v) { kr_put_bits(&pb_, n, v); }
    int bits() const { return put_bits_count(&pb_); }
    std::vector<uint8_t> bytes()
    {
        // Flushing a copy leaves pb_ as it was, which keeps this method const and lets a caller go
        // on putting bits afterwards. The byte count is read from the flushed copy, not from pb_.
        KRBitWriter copy = pb_;
        kr_put_bits_flush(&copy);
        return std::vector<uint8_t>(buf_, buf_ + put_bits_count(&copy) / 8);
    }

private:
    uint8_t buf_[512] = {};
    KRBitWriter pb_;
};

// Owns the parsed sets for the length of a test and clears them at scope exit, also when an ASSERT
// leaves the test early. Successive parse calls work on the same table, so what an earlier message
// stored is still there when the next one is read.
struct Sets {
    KRAOMFilmGrainSets s{};
    ~Sets() { kr_aom_film_grain_sets_clear(&s); }
    int parse(std::vector<uint8_t> msg)
    {
        return kr_aom_parse_film_grain_sets(&s, msg.data(), static_cast<uint32_t>(msg.size()));
    }
    const NXFilmGrainParams *at(int i) const
    {
        // An empty slot gives null, so tests assert on the pointer before they read through it.
        // The index must be 0 to 7.
        return s.sets[i] ? reinterpret_cast<const NXFilmGrainParams *>(s.sets[i]->data) : nullptr;
    }
};

// The three fields make exactly 8 bits, so the first set starts on a byte boundary. The count is
// stored less one in 3 bits, which limits num_sets to 1 to 8.
void message_header(Afgs1Writer &w, int enable, int num_sets)
{
    w.put(1, enable);
    w.put(4, 0);
    w.put(3, num_sets - 1);
}

// A luma-only set whose fields take exactly 95 bits from its short-size
// flag: one luma point, a signal description without colour description.
void luma_set_95(Afgs1Writer &w, int size_bytes, int index, int seed)
{
    // Lengths are taken relative to this point, because a set may start anywhere in the message.
    const int start = w.bits();
    w.put(1, 0);          // long size
    w.put(8, size_bytes);
    w.put(3, index);
    w.put(1, 1);          // model
    w.put(16, seed);
    w.put(1, 1);          // update
    w.put(4, 0);          // size unit
    w.put(12, 320);
    w.put(12, 240);
    w.put(1, 1);          // luma only
    w.put(1, 1);          // signal description
    w.put(3, 2);          // 10 bits
    w.put(1, 0);          // no colour description
    w.put(1, 0);          // no prediction
    w.put(4, 1);          // one luma point
    w.put(3, 3);          // increment bits 4
    w.put(2, 0);          // scaling bits 5
    w.put(4, 9);          // x = 9
    w.put(5, 20);         // scaling 20
    w.put(2, 1);          // scaling shift 9
    w.put(2, 0);          // lag 0
    w.put(2, 0);          // luma coefficient bits 5 (no coefficients at lag 0)
    w.put(2, 1);          // ar shift 7
    w.put(2, 0);          // grain scale shift
    w.put(1, 1);          // overlap
    w.put(1, 0);          // clip
    EXPECT_EQ(w.bits() - start, 95);
    // Padding up to the declared size, when it is larger.
    const int pad = size_bytes * 8 - 95;
    // With 12 bytes declared, 96 - 95 leaves one bit of padding. With 11 bytes the difference is
    // 88 - 95 = -7, so nothing is added and the fields run past the declared size, which is what
    // the failing case needs.
    if (pad > 0)
        w.put(pad, 0);
}

// 95 bits need 12 bytes (96 bits); 11 bytes hold only 88. The first half reads two such sets in a
// row, the second declares the size that is too small.
TEST(Afgs1, A95BitSetFitsTwelveBytesButNotEleven)
{
    {
        Afgs1Writer w;
        message_header(w, 1, 2);
        luma_set_95(w, 12, 3, 0x1234);
        luma_set_95(w, 12, 6, 0x4321);
        Sets s;
        ASSERT_EQ(s.parse(w.bytes()), 0);
        ASSERT_NE(s.at(3), nullptr);
        ASSERT_NE(s.at(6), nullptr);
        const NXFilmGrainParams *p = s.at(3);
        EXPECT_EQ(p->type, NX_FILM_GRAIN_PARAMS_AV1);
        EXPECT_EQ(p->seed, 0x1234u);
        EXPECT_EQ(p->width, 320);
        EXPECT_EQ(p->bit_depth_luma, 10);
        EXPECT_EQ(p->bit_depth_chroma, 0);
        EXPECT_EQ(p->color_primaries, NXCOL_PRI_UNSPECIFIED);
        EXPECT_EQ(p->codec.aom.num_y_points, 1);
        EXPECT_EQ(p->codec.aom.y_points[0][0], 9);
        EXPECT_EQ(p->codec.aom.y_points[0][1], 20);
        EXPECT_EQ(p->codec.aom.scaling_shift, 9);
        EXPECT_EQ(p->codec.aom.ar_coeff_shift, 7);
        EXPECT_EQ(p->codec.aom.overlap_flag, 1);
        // The second set began 96 bits after the first.
        EXPECT_EQ(s.at(6)->seed, 0x4321u);
    }
    {
        Afgs1Writer w;
        message_header(w, 1, 1);
        luma_set_95(w, 11, 3, 1);
        // These extra bits keep the payload itself longer than the set's 95 bits, so the declared
        // size is what falls short and not the message.
        w.put(16, 0);
        Sets s;
        EXPECT_EQ(s.parse(w.bytes()), NXERROR_INVALIDDATA);
        EXPECT_EQ(s.at(3), nullptr);
        // The message had enable set to 1, yet a failed parse must leave it at 0 so that nothing
        // half-read can be applied.
        EXPECT_EQ(s.s.enable, 0);
    }
}

// A set without parameters still spans its declared size.
TEST(Afgs1, SetWithoutModelSpansItsDeclaredSize)
{
    Afgs1Writer w;
    message_header(w, 1, 2);
    // The set uses 1 + 2 + 3 + 1 = 7 bits, and 9 more fill its 2 bytes. The next set therefore
    // starts at bit 8 + 16 = 24; a parser that went on right after the model flag would take the
    // padding for a set header.
    w.put(1, 1);  // short size
    w.put(2, 2);  // 2 bytes
    w.put(3, 1);  // index
    w.put(1, 0);  // no model
    w.put(9, 0);  // rest of its 16 bits
    luma_set_95(w, 12, 2, 77);
    Sets s;
    ASSERT_EQ(s.parse(w.bytes()), 0);
    EXPECT_EQ(s.at(1), nullptr);
    ASSERT_NE(s.at(2), nullptr);
    EXPECT_EQ(s.at(2)->seed, 77u);
}

// The failure is not limited to the message that caused it: slot 7, filled by an earlier valid
// message, must be emptied as well.
TEST(Afgs1, DuplicateIndexEmptiesEverySlot)
{
    Sets s;
    {
        Afgs1Writer w;
        message_header(w, 1, 1);
        luma_set_95(w, 12, 7, 5);
        ASSERT_EQ(s.parse(w.bytes()), 0);
        ASSERT_NE(s.at(7), nullptr);
    }
    Afgs1Writer w;
    message_header(w, 1, 3);
    // Index 2 is repeated only in the third set, after two sets that are valid by themselves, so
    // the parser has good sets in hand when it meets the duplicate.
    luma_set_95(w, 12, 2, 1);
    luma_set_95(w, 12, 5, 2);
    luma_set_95(w, 12, 2, 3);
    EXPECT_EQ(s.parse(w.bytes()), NXERROR_INVALIDDATA);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(s.at(i), nullptr) << i;
    EXPECT_EQ(s.s.enable, 0);
}

TEST(Afgs1, AttachPutsOneEntryPerSetInSlotOrder)
{
    Afgs1Writer w;
    message_header(w, 1, 3);
    luma_set_95(w, 12, 7, 70);
    // Message order is 7, 0, 4 while the expected seeds are 10, 40, 70, the order of slots 0, 4,
    // 7. Seeds of ten times the slot number make a wrong order visible.
    luma_set_95(w, 12, 0, 10);
    luma_set_95(w, 12, 4, 40);
    Sets s;
    ASSERT_EQ(s.parse(w.bytes()), 0);
    NXFrame *f = nx_frame_alloc();
    ASSERT_EQ(kr_aom_film_grain_attach(&s.s, f), 0);
    std::vector<uint64_t> seeds;
    for (int i = 0; i < f->nb_side_data; i++)
        if (f->side_data[i]->type == NX_FRAME_DATA_FILM_GRAIN_PARAMS)
            seeds.push_back(reinterpret_cast<const NXFilmGrainParams *>(f->side_data[i]->data)->seed);
    EXPECT_EQ(seeds, (std::vector<uint64_t>{10, 40, 70}));
    nx_frame_free(&f);

    // A message with enable 0 keeps the sets but attaches nothing.
    Afgs1Writer off;
    // This message is the 8 header bits alone. Its count field cannot say zero, so it reads as one
    // set although none follows, and the parse must still succeed with enable 0.
    message_header(off, 0, 1);
    ASSERT_EQ(s.parse(off.bytes()), 0);
    EXPECT_NE(s.at(4), nullptr);
    f = nx_frame_alloc();
    ASSERT_EQ(kr_aom_film_grain_attach(&s.s, f), 0);
    EXPECT_EQ(f->nb_side_data, 0);
    nx_frame_free(&f);
}

// A full 4:2:0 set with chroma points, to check chroma syntax and
// prediction from the first set.
void chroma_set(Afgs1Writer &w, int index, bool predict, int primaries, int matrix)
{
    // Without prediction the fields take 320 of the declared 384 bits and leave 64 for padding;
    // with prediction they take 324 and leave 60. Adding a field means checking that the total
    // still fits 48 bytes.
    const int start = w.bits();
    w.put(1, 0);
    w.put(8, 48);
    w.put(3, index);
    w.put(1, 1);
    w.put(16, 99);
    w.put(1, 1);
    w.put(4, 1);
    // Width and height are given in units chosen by the field before them: unit code 1 doubles
    // them, so 160 is read back as 320, whereas luma_set_95 writes 320 with code 0.
    w.put(12, 160);
    w.put(12, 120);
    w.put(1, 0); // chroma too
    w.put(1, 1); // sx
    w.put(1, 1); // sy
    w.put(1, 1); // signal description
    w.put(3, 0);
    w.put(1, 1); // colour description
    w.put(8, primaries);
    w.put(8, 1);
    w.put(8, matrix);
    w.put(1, 0);
    w.put(1, predict);
    if (predict) {
        w.put(1, 1);         // predict luma
        // Scale and offset are stored with 256 added in 9 bits. A scale of 16 means one, since the
        // product is shifted right by 4: (16 * 50 + 8) >> 4 = 50.
        w.put(9, 256 + 16);  // scale 16 (x1)
        w.put(9, 256 + 1);   // offset 1
        w.put(3, 2);         // residual bits
        // A 2-bit residual is stored with 2 added, so 2 means no correction. There is one residual
        // per point of the reference, so this count must follow the number of luma points in the
        // set predicted from.
        w.put(2, 2);         // residual 0 for the reference's one point
        w.put(3, 1);         // granularity
    } else {
        w.put(4, 1);
        w.put(3, 7);  // increment bits 8
        w.put(2, 3);  // scaling bits 8
        w.put(8, 64);
        w.put(8, 50);
    }
    w.put(1, 0);  // chroma from luma off
    for (int p = 0; p < 2; p++) {
        // The per-plane prediction flag exists only in a set that predicts. Here it is 0, so both
        // kinds of set go on to code their chroma points in full.
        if (predict)
            w.put(1, 0);
        w.put(4, 1);
        w.put(3, 7);
        w.put(2, 3);
        w.put(8, 100); // scaling offset
        w.put(8, 128);
        w.put(8, 200); // 200 + 100 = 44 mod 256
    }
    w.put(2, 3);       // scaling shift 11
    w.put(2, 1);       // lag 1: 4 coefficients
    w.put(2, 0);       // luma coefficient bits 5
    // A 5-bit coefficient is stored with 16 added, so these four read back as 0, 1, 2 and 3.
    for (int k = 0; k < 4; k++)
        w.put(5, 16 + k);
    // Chroma has one coefficient more than luma at the same lag, 5 against 4, because with luma
    // points present the luma grain is an input too. The stored 15 reads back as 15 - 16 = -1.
    for (int p = 0; p < 2; p++) {
        w.put(2, 0);
        for (int k = 0; k < 5; k++)
            w.put(5, 15);
    }
    w.put(2, 0);
    w.put(2, 1);
    // The multipliers are stored with 128 added and the offset with 256 added, giving 3, -3 and 7.
    for (int p = 0; p < 2; p++) {
        w.put(8, 128 + 3);
        w.put(8, 128 - 3);
        w.put(9, 256 + 7);
    }
    w.put(1, 1);
    w.put(1, 1);
    const int pad = 48 * 8 - (w.bits() - start);
    // ASSERT_GE returns from this helper only, which is why the helper must return void; the
    // calling test carries on after a failure.
    ASSERT_GE(pad, 0);
    if (pad)
        w.put(pad, 0);
}

// Set 0 has to precede set 1, which predicts its luma point from it. The two differ in colour
// codes, so both a zero matrix code and a non-zero one pass through the parser.
TEST(Afgs1, ChromaPointsOffsetsAndPrediction)
{
    Afgs1Writer w;
    message_header(w, 1, 2);
    chroma_set(w, 0, false, 9, 0);
    chroma_set(w, 1, true, 1, 9);
    Sets s;
    ASSERT_EQ(s.parse(w.bytes()), 0);
    const NXFilmGrainParams *a = s.at(0), *b = s.at(1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->width, 320);
    EXPECT_EQ(a->subsampling_x, 1);
    EXPECT_EQ(a->color_space, 0); // identity matrix accepted
    EXPECT_EQ(a->color_range, NXCOL_RANGE_MPEG);
    EXPECT_EQ(a->codec.aom.uv_points[0][0][1], 44);
    EXPECT_EQ(a->codec.aom.ar_coeffs_y[3], 3);
    EXPECT_EQ(a->codec.aom.ar_coeffs_uv[1][4], -1);
    EXPECT_EQ(a->codec.aom.uv_mult[0], 3);
    EXPECT_EQ(a->codec.aom.uv_offset[1], 7);
    // Predicted luma: ((16 * 50 + 8) >> 4) + 0 * 1 + 1 = 51 at the same x.
    EXPECT_EQ(b->codec.aom.num_y_points, 1);
    EXPECT_EQ(b->codec.aom.y_points[0][0], 64);
    EXPECT_EQ(b->codec.aom.y_points[0][1], 51);
}

TEST(Afgs1, RejectsBadColourCodesRunawayPointsAndPredictionWithoutReference)
{
    {
        Afgs1Writer w;
        message_header(w, 1, 1);
        // Apart from the primaries code, 3 in place of 9, this is the set that the test above
        // accepts.
        chroma_set(w, 0, false, 3, 0);
        Sets s;
        EXPECT_EQ(s.parse(w.bytes()), NXERROR_INVALIDDATA);
    }
    {
        Afgs1Writer w;
        message_header(w, 1, 1);
        // The only set in the message asks for prediction, and the fresh table holds nothing to
        // predict from.
        chroma_set(w, 0, true, 1, 1);
        Sets s;
        EXPECT_EQ(s.parse(w.bytes()), NXERROR_INVALIDDATA);
    }
    {
        Afgs1Writer w;
        message_header(w, 1, 1);
        w.put(1, 0);
        w.put(8, 40);
        w.put(3, 0);
        w.put(1, 1);
        w.put(16, 1);
        w.put(1, 1);
        w.put(4, 0);
        // Width and height, 12 bits each, written in one go.
        w.put(24, 0);
        w.put(1, 1); // luma only
        w.put(1, 0);
        w.put(1, 0);
        w.put(4, 3); // three points, increments 100, 100, 56
        w.put(3, 7);
        w.put(2, 0);
        // Increments accumulate into positions 100, 200 and 256, and the last one is past 255, the
        // largest position a point can have.
        for (int inc : {100, 100, 56}) {
            w.put(8, inc);
            w.put(5, 1);
        }
        for (int i = 0; i < 5; i++)
            w.put(40, 0);
        Sets s;
        EXPECT_EQ(s.parse(w.bytes()), NXERROR_INVALIDDATA);
    }
}

// Reads stay inside the payload whatever its length (checked under the
// address sanitizer): every prefix of a valid message.
TEST(Afgs1, TruncatedMessagesStayInsideThePayload)
{
    Afgs1Writer w;
    message_header(w, 1, 2);
    chroma_set(w, 0, false, 9, 1);
    chroma_set(w, 1, true, 1, 9);
    const auto msg = w.bytes();
    for (size_t n = 1; n <= msg.size(); n++) {
        // Each prefix is copied into a vector of its own size, so a read past the cut leaves the
        // allocation and the sanitizer can see it. With a pointer into the full message such a
        // read would go unnoticed. The parse result is ignored, as only the memory accesses matter
        // here.
        std::vector<uint8_t> cut(msg.begin(), msg.begin() + static_cast<ptrdiff_t>(n));
        Sets s;
        s.parse(cut);
    }
    Sets s;
    // A null pointer with a non-zero length must be refused before anything is read.
    EXPECT_EQ(kr_aom_parse_film_grain_sets(&s.s, nullptr, 4), NXERROR_INVALIDDATA);
}

// ---------------------------------------------------------------------
// Synthesis

struct FrameDeleter {
    // nx_frame_free takes the address of a frame pointer; the parameter f serves for that, and
    // unique_ptr does not call the deleter on null.
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using FramePtr = std::unique_ptr<NXFrame, FrameDeleter>;

// Fills whole lines, padding included, with noise that depends only on the seed. Tests give output
// frames another seed than the input, so a sample that the grain function fails to write shows up
// as a difference. Chroma rows are counted for 4:2:0, so tests that compare chroma should use such
// formats; a gray frame ends the loop at its first null plane.
FramePtr make_frame(NXPixelFormat fmt, int w, int h, uint32_t seed)
{
    FramePtr f(nx_frame_alloc());
    f->format = fmt;
    f->width = w;
    f->height = h;
    EXPECT_EQ(nx_frame_get_buffer(f.get(), 0), 0);
    for (int p = 0; p < 4 && f->data[p]; p++) {
        const int rows = p ? (h + 1) / 2 : h;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < f->linesize[p]; x++) {
                // A linear congruential step modulo 2^32. The byte is taken from bits 16 to 23
                // because the low bits of such a generator repeat after very short periods.
                seed = seed * 1103515245u + 12345u;
                f->data[p][static_cast<ptrdiff_t>(y) * f->linesize[p] + x] =
                    static_cast<uint8_t>(seed >> 16);
            }
    }
    // Keep 16-bit samples inside their depth.
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
    // The fill wrote random bytes, so a 16-bit word can hold any value; at 10 bits the mask is
    // 0x3FF and brings it down to 0 to 1023.
    if (d->comp[0].depth > 8)
        for (int p = 0; p < 3 && f->data[p]; p++) {
            const int rows = p ? (h + 1) / 2 : h;
            for (int y = 0; y < rows; y++) {
                auto *row = reinterpret_cast<uint16_t *>(f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p]);
                for (int x = 0; x < f->linesize[p] / 2; x++)
                    row[x] &= static_cast<uint16_t>((1 << d->comp[0].depth) - 1);
            }
        }
    return f;
}

// A moderate parameter set with points on all three planes and overlap on. Lag 2 calls for 2 * 2 *
// 3 = 12 luma coefficients and 13 for chroma, whose last one weighs the luma grain, so the loop
// bounds below must change together with the lag.
NXFilmGrainParams grain_params(uint64_t seed)
{
    NXFilmGrainParams p{};
    p.type = NX_FILM_GRAIN_PARAMS_AV1;
    p.seed = seed;
    NXFilmGrainAOMParams &a = p.codec.aom;
    a.num_y_points = 2;
    a.y_points[0][0] = 0;
    a.y_points[0][1] = 40;
    a.y_points[1][0] = 255;
    a.y_points[1][1] = 60;
    a.num_uv_points[0] = a.num_uv_points[1] = 1;
    a.uv_points[0][0][0] = 128;
    a.uv_points[0][0][1] = 30;
    a.uv_points[1][0][0] = 128;
    a.uv_points[1][0][1] = 35;
    a.scaling_shift = 9;
    a.ar_coeff_lag = 2;
    for (int k = 0; k < 12; k++)
        a.ar_coeffs_y[k] = static_cast<int8_t>((k % 5) * 6 - 10);
    for (int pl = 0; pl < 2; pl++)
        for (int k = 0; k < 13; k++)
            a.ar_coeffs_uv[pl][k] = static_cast<int8_t>(4 - k);
    a.ar_coeff_shift = 7;
    a.uv_mult[0] = a.uv_mult[1] = 128 - 128 + 64;
    a.uv_mult_luma[0] = a.uv_mult_luma[1] = 64;
    a.uv_offset[0] = a.uv_offset[1] = 0;
    a.overlap_flag = 1;
    return p;
}

// Copies only bytes_w bytes of each line. The rest of the line is padding, which make_frame fills
// differently for each seed and which would spoil any comparison.
std::vector<uint8_t> plane_bytes(const NXFrame *f, int p, int bytes_w, int rows)
{
    std::vector<uint8_t> v;
    for (int y = 0; y < rows; y++)
        v.insert(v.end(), f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p],
                 f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p] + bytes_w);
    return v;
}

// bps is bytes per sample, not bits, and must agree with fmt, since the test chooses its pointer
// type and plane widths by it.
struct SynthCase {
    const char *name;
    NXPixelFormat fmt;
    int w, h, bps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const SynthCase &c, std::ostream *os)
{
    *os << c.name;
}

class FilmGrainSynth : public ::testing::TestWithParam<SynthCase> {};

// One seed gives identical bytes; another seed gives other grain; the
// grain is noise of a plausible strength around the source.
TEST_P(FilmGrainSynth, DeterministicPerSeedAndCloseToTheSource)
{
    const SynthCase &c = GetParam();
    const FramePtr in = make_frame(c.fmt, c.w, c.h, 1);
    // The outputs start with different contents, so a and b can only match if the grain function
    // wrote every visible byte of both.
    const FramePtr a = make_frame(c.fmt, c.w, c.h, 2);
    const FramePtr b = make_frame(c.fmt, c.w, c.h, 3);
    const FramePtr d = make_frame(c.fmt, c.w, c.h, 4);
    NXFilmGrainParams p = grain_params(0xBEEF);
    ASSERT_EQ(kr_aom_apply_film_grain(a.get(), in.get(), &p), 0);
    ASSERT_EQ(kr_aom_apply_film_grain(b.get(), in.get(), &p), 0);
    p.seed = 0x1234;
    ASSERT_EQ(kr_aom_apply_film_grain(d.get(), in.get(), &p), 0);
    // Chroma sizes round up: 65x35 at 2 bytes gives (65 + 1) / 2 * 2 = 66 bytes by 18 rows.
    const int cw = (c.w + 1) / 2 * c.bps, ch = (c.h + 1) / 2;
    for (int pl = 0; pl < 3; pl++) {
        const int bw = pl ? cw : c.w * c.bps, rows = pl ? ch : c.h;
        EXPECT_EQ(plane_bytes(a.get(), pl, bw, rows), plane_bytes(b.get(), pl, bw, rows)) << pl;
        EXPECT_NE(plane_bytes(a.get(), pl, bw, rows), plane_bytes(d.get(), pl, bw, rows)) << pl;
    }
    // Luma noise: mean near zero, some spread, bounded.
    double sum = 0, sq = 0;
    int n = 0;
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            int s, o;
            if (c.bps == 2) {
                s = reinterpret_cast<const uint16_t *>(in->data[0] + y * in->linesize[0])[x];
                o = reinterpret_cast<const uint16_t *>(a->data[0] + y * a->linesize[0])[x];
            } else {
                s = in->data[0][y * in->linesize[0] + x];
                o = a->data[0][y * a->linesize[0] + x];
            }
            sum += o - s;
            sq += double(o - s) * (o - s);
            n++;
        }
    // Two-byte samples are measured in steps of 4, which makes the limits 12 for the mean and 16
    // for the mean square in sample units. The lower bound on the mean square catches a plain
    // copy, whose differences would all be zero.
    const double scale = c.bps == 2 ? 4.0 : 1.0;
    EXPECT_LT(std::abs(sum / n) / scale, 3.0);
    EXPECT_GT(sq / n / (scale * scale), 1.0);
}

// The odd sizes leave partial blocks at the right and bottom: 33 is one sample more than the 32x32
// luma blocks in which AV1 applies grain, and its chroma is 17 wide.
INSTANTIATE_TEST_SUITE_P(
    Formats, FilmGrainSynth,
    ::testing::Values(SynthCase{"Yuv420p", NX_PIX_FMT_YUV420P, 96, 80, 1},
                      SynthCase{"Yuv420p10", NX_PIX_FMT_YUV420P10LE, 96, 80, 2},
                      SynthCase{"OddSize33", NX_PIX_FMT_YUV420P, 33, 33, 1},
                      SynthCase{"Yuv420p12Odd", NX_PIX_FMT_YUV420P12LE, 65, 35, 2}),
    nxtest::NameFrom<&SynthCase::name>());

TEST(FilmGrain, ScalingTableOf10BitsInterpolatesBetweenPoints)
{
    // Point positions are on the 8-bit scale, so in a 10-bit table x = 2 falls on entry 2 * 4 = 8.
    // The scaling rises from 0 to 8 over those 8 entries, hence entry i equals i, and it stays
    // flat after the last point.
    const uint8_t pts[2][2] = {{0, 0}, {2, 8}};
    uint8_t lut[1024];
    kr_aom_make_scaling_lut(pts, 2, lut, 10);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(lut[i], i);
    for (int i = 8; i < 1024; i++)
        ASSERT_EQ(lut[i], 8) << i;

    // Two points at the same position make a step with no width to interpolate over. Entry 63
    // keeps the first point's value and entry 64 already has the second's.
    const uint8_t flat[2][2] = {{64, 0}, {64, 100}};
    uint8_t lut8[256];
    kr_aom_make_scaling_lut(flat, 2, lut8, 8);
    EXPECT_EQ(lut8[63], 0);
    EXPECT_EQ(lut8[64], 100);
    EXPECT_EQ(lut8[255], 100);
    // The table still holds 100 at entry 200 from the call before, so reading 0 shows that a call
    // without points clears it.
    kr_aom_make_scaling_lut(flat, 0, lut8, 8);
    EXPECT_EQ(lut8[200], 0);
}

// The register is 16 bits wide and is updated through the pointer, so draws continue from each
// other. An 8-bit draw takes its top bits: 0x8000 >> 8 = 0x80.
TEST(FilmGrain, RandomRegisterStepsAsSpecified)
{
    unsigned r = 1;
    // bit = 1 ^ 0 ^ 0 ^ 0 = 1 -> r = 0x8000; 8-bit draw = 0x80.
    EXPECT_EQ(kr_aom_grain_random(&r, 8), 0x80);
    EXPECT_EQ(r, 0x8000u);
}

TEST(FilmGrain, NoPointsGiveAnExactCopy)
{
    const FramePtr in = make_frame(NX_PIX_FMT_YUV420P, 70, 50, 9);
    const FramePtr out = make_frame(NX_PIX_FMT_YUV420P, 70, 50, 10);
    NXFilmGrainParams p = grain_params(1);
    p.codec.aom.num_y_points = 0;
    p.codec.aom.num_uv_points[0] = p.codec.aom.num_uv_points[1] = 0;
    // Clipping is requested, yet the random samples cover 0 to 255 and must come back unchanged: a
    // plane without scaling points is copied and not clipped.
    p.codec.aom.limit_output_range = 1;
    ASSERT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), 0);
    for (int pl = 0; pl < 3; pl++) {
        const int bw = pl ? 35 : 70, rows = pl ? 25 : 50;
        EXPECT_EQ(plane_bytes(out.get(), pl, bw, rows), plane_bytes(in.get(), pl, bw, rows));
    }
}

// Chroma that takes its scaling from luma counts as having grain even when luma has no points. The
// noise is then zero, but the range limit still applies, while luma is copied untouched.
TEST(FilmGrain, ChromaFromLumaWithoutLumaPointsOnlyClips)
{
    const FramePtr in = make_frame(NX_PIX_FMT_YUV420P, 64, 40, 11);
    const FramePtr out = make_frame(NX_PIX_FMT_YUV420P, 64, 40, 12);
    NXFilmGrainParams p = grain_params(1);
    p.codec.aom.num_y_points = 0;
    p.codec.aom.num_uv_points[0] = p.codec.aom.num_uv_points[1] = 0;
    p.codec.aom.chroma_scaling_from_luma = 1;
    p.codec.aom.limit_output_range = 1;
    ASSERT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), 0);
    EXPECT_EQ(plane_bytes(out.get(), 0, 64, 40), plane_bytes(in.get(), 0, 64, 40));
    for (int pl = 1; pl < 3; pl++)
        for (int y = 0; y < 20; y++)
            for (int x = 0; x < 32; x++) {
                const int s = in->data[pl][y * in->linesize[pl] + x];
                const int o = out->data[pl][y * out->linesize[pl] + x];
                ASSERT_EQ(o, s < 16 ? 16 : s > 240 ? 240 : s);
            }
}

// An unsupported pixel format reports invalid data, whereas arguments that break the call's
// contract report EINVAL: frames of different formats, parameters of another type, or too many
// points.
TEST(FilmGrain, RefusesUnsupportedFormatsAndBrokenPreconditions)
{
    NXFilmGrainParams p = grain_params(1);
    {
        const FramePtr in = make_frame(NX_PIX_FMT_YUV420P10BE, 32, 32, 1);
        const FramePtr out = make_frame(NX_PIX_FMT_YUV420P10BE, 32, 32, 1);
        EXPECT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), NXERROR_INVALIDDATA);
    }
    const FramePtr in = make_frame(NX_PIX_FMT_YUV420P, 32, 32, 1);
    const FramePtr other = make_frame(NX_PIX_FMT_YUV444P, 32, 32, 1);
    EXPECT_EQ(kr_aom_apply_film_grain(other.get(), in.get(), &p), NXERROR(EINVAL));
    const FramePtr out = make_frame(NX_PIX_FMT_YUV420P, 32, 32, 1);
    p.type = NX_FILM_GRAIN_PARAMS_H274;
    EXPECT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), NXERROR(EINVAL));
    // Starting again from a valid set makes the point count the only thing wrong: 15 is one more
    // than the 14 luma points AV1 allows.
    p = grain_params(1);
    p.codec.aom.num_y_points = 15;
    EXPECT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), NXERROR(EINVAL));
}

// Samples above the format's depth (garbage in the high bits of 16-bit
// words) index the scaling tables only within their size.
TEST(FilmGrain, OutOfRangeSamplesStayInsideTheTables)
{
    // make_frame masks its samples to 10 bits, so the bad ones have to be written afterwards. Each
    // becomes 65535, far beyond the 1024 entries of a 10-bit scaling table. The return value alone
    // would not show a stray read; that takes the address sanitizer.
    const FramePtr in = make_frame(NX_PIX_FMT_YUV420P10LE, 40, 36, 5);
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 40; x++)
            reinterpret_cast<uint16_t *>(in->data[0] + y * in->linesize[0])[x] = 0xFFFF;
    const FramePtr out = make_frame(NX_PIX_FMT_YUV420P10LE, 40, 36, 6);
    NXFilmGrainParams p = grain_params(3);
    EXPECT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), 0);
}

// The parameters still carry chroma points although the frame has a single plane, so the call must
// succeed without touching the missing planes.
TEST(FilmGrain, GrayFramesGetLumaGrainOnly)
{
    const FramePtr in = make_frame(NX_PIX_FMT_GRAY, 50, 40, 5);
    const FramePtr out = make_frame(NX_PIX_FMT_GRAY, 50, 40, 6);
    NXFilmGrainParams p = grain_params(3);
    EXPECT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &p), 0);
    EXPECT_NE(plane_bytes(out.get(), 0, 50, 40), plane_bytes(in.get(), 0, 50, 40));
}

} // namespace
