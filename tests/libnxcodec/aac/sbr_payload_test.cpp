// SBR Huffman codes, header, payload syntax and the fill-element entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/sbr_writer.h"
#include "tests/support/log_capture.h"

namespace {

// Gives each case its own context so nothing carries over between cases. kr_sbr_disable leaves the
// stored spectrum parameters unlike any header, so the first header read counts as a change.
std::unique_ptr<KRSBRContext> fresh()
{
    auto sbr = std::make_unique<KRSBRContext>();
    kr_sbr_disable(sbr.get());
    return sbr;
}

// A reader over the writer's bits.
struct Reader {
    // Owns the bytes that gb reads. It must keep its size once gb is initialised, and a copied
    // Reader would still point at the original's buffer.
    std::vector<uint8_t> data;
    KRBitReader gb;
    explicit Reader(SbrPayloadWriter &w) : data(w.bytes())
    {
        // The padding is added before kr_br_init because resizing can move the buffer. The bit
        // length passed below includes this padding, so reading past the payload is not stopped
        // here; the tests compare bit_pos with the written count instead.
        data.resize(data.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        kr_br_init(&gb, data.data(), static_cast<int>(8 * data.size()));
    }
};

// A decoder on an explicit HE-AAC configuration: mono LC core at 24 kHz,
// SBR at 48 kHz.
std::vector<uint8_t> he_aac_asc()
{
    AacBits b;
    // In order: the SBR object type, core rate index 6 (24 kHz), one channel, extension rate index
    // 3 (48 kHz), core object type 2 (LC), then three zero flag bits.
    b.put(5, KR_AOT_SBR).put(4, 6).put(4, 1).put(4, 3).put(5, 2).put(3, 0);
    return b.bytes();
}

std::vector<uint8_t> block_with_sbr(SbrPayloadWriter &w)
{
    // The exact bit count travels with the bytes, since a payload need not end on a byte boundary.
    const int bits = w.count();
    const std::vector<uint8_t> payload = w.bytes();
    AacBits b;
    aac_put_silent_sce(b);
    aac_put_sbr_fill(b, payload, bits);
    b.put(3, KR_AAC_TYPE_END);
    return b.bytes();
}

} // namespace

// Each table is a complete prefix code (Kraft sum exactly 1) over every
// index once, and each code decodes to its index minus the offset.
TEST(AacSbrPayload, HuffmanTablesAreCompletePrefixCodes)
{
    kr_aac_build_static_vlcs_once();
    for (int t = 0; t < 10; t++) {
        const int size = kr_aac_sbr_vlc_sizes[t];
        uint64_t kraft = 0;
        std::vector<int> seen(size, 0);
        for (int i = 0; i < size; i++) {
            // A code of length len covers 2^(32 - len) of the 2^32 possible 32-bit words, so a
            // one-bit code adds 2^31. A sum of exactly 2^32 means no word is left uncovered and
            // the lengths do not overfill the code space.
            kraft += uint64_t{1} << (32 - kr_aac_sbr_vlc_codes[t][i][1]);
            seen[kr_aac_sbr_vlc_codes[t][i][0]]++;
        }
        EXPECT_EQ(kraft, uint64_t{1} << 32) << t;
        // Counting the entries equal to 1 catches both a missing and a repeated index.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), size) << t;

        SbrPayloadWriter w;
        const int off = kr_aac_sbr_vlc_offsets[t];
        // The value range is symmetric, and the writer throws if any value in it has no code, so
        // this loop also checks that the table covers it.
        for (int v = -off; v <= off; v++)
            w.code(t, v);
        const int bits = w.count();
        Reader r(w);
        for (int v = -off; v <= off; v++)
            ASSERT_EQ(kr_br_read_vlc(&r.gb, kr_aac_sbr_vlc[t], 9, 3), v) << t;
        // Equal positions show that the decoder took exactly the code lengths that were written;
        // values alone could match by luck with a wrong length.
        EXPECT_EQ(static_cast<int>(r.gb.bit_pos), bits) << t;
    }
}

TEST(AacSbrPayload, HeaderResetsOnlyOnSpectrumChange)
{
    auto sbr = fresh();
    sbr->sample_rate = 44100;
    SbrHeaderFields h;
    SbrPayloadWriter w;
    // Four headers go back to back into one stream: the defaults, new limiter bands, a new stop
    // frequency, and that last one repeated. The single reader then walks through them in order.
    w.header(h);
    h.extra_2 = true;
    h.limiter_bands = 3;
    w.header(h);
    h.extra_2 = false;
    h.stop_freq = 8;
    w.header(h).header(h);
    Reader r(w);

    // The return value is the header's own size: 1 + 4 + 4 + 3 + 2 + 1 + 1 = 16 bits with neither
    // optional group present.
    EXPECT_EQ(kr_sbr_read_header(sbr.get(), &r.gb, 0), 16);
    EXPECT_EQ(sbr->reset, 1); // first header after creation
    EXPECT_EQ(sbr->start, 1);
    EXPECT_EQ(sbr->bs_amp_res_header, 1);
    // The stream carried neither optional group, so this value and the smoothing mode below are
    // the defaults the parser fills in.
    EXPECT_EQ(sbr->spectrum_params.bs_freq_scale, 2);
    EXPECT_EQ(sbr->bs_smoothing_mode, 1);
    // Builds the tables once, so that n_lim holds a real count to compare with after the limiter
    // change.
    kr_sbr_reset(nullptr, sbr.get());
    const int n_lim = sbr->n_lim;

    // Only the limiter bands change: the limiter table alone is rebuilt.
    sbr->reset = 0;
    // The second optional group adds 2 + 2 + 1 + 1 = 6 bits to the 16. The count starts at this
    // header, not at the start of the stream.
    EXPECT_EQ(kr_sbr_read_header(sbr.get(), &r.gb, 0), 22);
    EXPECT_EQ(sbr->reset, 0);
    EXPECT_EQ(sbr->bs_limiter_bands, 3);
    EXPECT_NE(sbr->n_lim, n_lim);

    // The flag is cleared by hand before each header, so a 1 afterwards can only come from the
    // header just read.
    sbr->reset = 0;
    kr_sbr_read_header(sbr.get(), &r.gb, 0);
    EXPECT_EQ(sbr->reset, 1);
    EXPECT_EQ(sbr->spectrum_params.bs_stop_freq, 8);
    sbr->reset = 0;
    // Identical to the header before it, so a repeated header must not ask for new tables.
    kr_sbr_read_header(sbr.get(), &r.gb, 0);
    EXPECT_EQ(sbr->reset, 0);
}

TEST(AacSbrPayload, GridBorders)
{
    struct Case {
        SbrGridFields g;
        std::vector<int> t_env;
        std::vector<int> t_q;
        int e_a;
    };
    // Fields run: class, log2 of the envelope count, absolute lead and trail, relative lead and
    // trail, pointer, resolutions. A relative code r spans 2r + 2 slots. In the last row the lead
    // 2 gives 2, 6, 8 and the trail 16 + 3 = 19 gives 19 - 4 = 15. Pointer 1 there counts back
    // from the end, so the transient index is 4, the trailing border itself.
    const Case cases[] = {
        {{0, 2, 0, 0, {}, {}, 0, {1}}, {0, 4, 8, 12, 16}, {0, 8, 16}, -1},
        {{0, 1, 0, 0, {}, {}, 0, {1}}, {0, 8, 16}, {0, 8, 16}, -1},
        {{0, 0, 0, 0, {}, {}, 0, {1}}, {0, 16}, {0, 16}, -1},
        // FIXVAR, pointer 0: no transient, the middle noise border at t_env[1].
        {{1, 0, 0, 1, {}, {2}, 0, {1, 0}}, {0, 11, 17}, {0, 11, 17}, -1},
        {{1, 0, 0, 2, {}, {1, 0}, 2, {1, 1, 1}}, {0, 12, 14, 18}, {0, 14, 18}, 2},
        {{2, 0, 1, 0, {}, {}, 0, {0}}, {1, 16}, {1, 16}, -1},
        {{2, 0, 1, 0, {3}, {}, 2, {0, 1}}, {1, 9, 16}, {1, 9, 16}, 1},
        {{3, 0, 2, 3, {1, 0}, {1}, 1, {1, 1, 1, 1}}, {2, 6, 8, 15, 19}, {2, 15, 19}, 4},
    };
    for (const Case &c : cases) {
        auto sbr = fresh();
        SbrPayloadWriter w;
        const int n = w.grid(c.g);
        const int bits = w.count();
        Reader r(w);
        KRSBRData *ch = &sbr->data[0];
        ASSERT_EQ(kr_sbr_read_grid(nullptr, sbr.get(), &r.gb, ch), 0) << c.g.frame_class;
        ASSERT_EQ(ch->bs_num_env, n);
        // n envelopes have n + 1 borders, and likewise for the noise floors below.
        EXPECT_EQ(std::vector<int>(ch->t_env, ch->t_env + n + 1), c.t_env);
        EXPECT_EQ(std::vector<int>(ch->t_q, ch->t_q + ch->bs_num_noise + 1), c.t_q);
        // Index of the border where the transient starts, or -1 for none. FIXVAR and VARVAR count
        // the pointer from the end (n + 1 - pointer), VARFIX from the start (pointer - 1).
        EXPECT_EQ(ch->e_a[1], c.e_a);
        // Slot 0 is kept for the last envelope of the previous frame, so this frame's values start
        // at 1. FIXFIX sends a single resolution bit that must be spread over all its envelopes.
        for (int i = 0; i < n; i++)
            EXPECT_EQ(ch->bs_freq_res[i + 1], c.g.frame_class ? c.g.freq_res[i] : c.g.freq_res[0]);
        EXPECT_EQ(static_cast<int>(r.gb.bit_pos), bits);
    }
}

TEST(AacSbrPayload, GridRefusals)
{
    struct Case {
        SbrGridFields g;
        int usac;
        // Null marks a grid that must be accepted.
        const char *message;
    };
    // Row by row: 2^3 = 8 envelopes; 3 + 3 + 1 = 7 envelopes; leading steps of 8 slots giving 0,
    // 8, 16 and then the fixed end 16 again; a one-envelope FIXVAR grid with the transient on its
    // trailing border, which is valid; and pointer 6, which would select border 5 when four
    // envelopes end at border 4.
    const Case cases[] = {
        {{0, 3, 0, 0, {}, {}, 0, {1}}, 0,
         "Invalid bitstream, too many SBR envelopes in FIXFIX type SBR frame: 8\n"},
        {{3, 0, 0, 0, {0, 0, 0}, {0, 0, 0}, 0, {1, 1, 1, 1, 1, 1, 1}}, 0,
         "Invalid bitstream, too many SBR envelopes in VARVAR type SBR frame: 7\n"},
        {{2, 0, 0, 0, {3, 3}, {}, 0, {1, 1, 1}}, 0, "Not strictly monotone time borders\n"},
        {{1, 0, 0, 0, {}, {}, 1, {1}}, 0, nullptr},
        {{2, 0, 0, 0, {0, 0, 0}, {}, 6, {1, 1, 1, 1}}, 0,
         "Invalid bitstream, bs_pointer points to a middle noise border outside the time "
         "borders table: 6\n"},
    };
    for (const Case &c : cases) {
        // A new capture for each case keeps the exact text comparison below free of earlier
        // messages.
        LogCapture log;
        auto sbr = fresh();
        sbr->usac = c.usac;
        SbrPayloadWriter w;
        w.grid(c.g);
        Reader r(w);
        const int ret = kr_sbr_read_grid(nullptr, sbr.get(), &r.gb, &sbr->data[0]);
        if (c.message) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(log.text(), c.message);
        } else {
            EXPECT_EQ(ret, 0);
        }
    }
    // USAC allows eight FIXFIX envelopes: borders 0 2 4 ... 16.
    auto sbr = fresh();
    sbr->usac = 1;
    SbrPayloadWriter w;
    w.grid({0, 3, 0, 0, {}, {}, 0, {0}});
    Reader r(w);
    ASSERT_EQ(kr_sbr_read_grid(nullptr, sbr.get(), &r.gb, &sbr->data[0]), 0);
    EXPECT_EQ(std::vector<int>(sbr->data[0].t_env, sbr->data[0].t_env + 9),
              (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16}));
}

// Envelope 1 is frequency coded at high resolution, envelope 2 time coded at
// low resolution: its values map through j' = 2j - (n[1] & 1).
TEST(AacSbrPayload, EnvelopeDirectionsAndResolutionMapping)
{
    kr_aac_build_static_vlcs_once();
    auto sbr = fresh();
    // The band counts are set by hand instead of through a reset, to get an odd high-resolution
    // count with few bands.
    sbr->n[0] = 4;
    sbr->n[1] = 7;
    KRSBRData *ch = &sbr->data[0];
    ch->bs_num_env = 2;
    // Resolution of the previous frame's last envelope, which would matter only if the first
    // envelope were time coded.
    ch->bs_freq_res[0] = 1;
    ch->bs_freq_res[1] = 1;
    ch->bs_freq_res[2] = 0;
    ch->bs_df_env[0] = 0;
    ch->bs_df_env[1] = 1;
    // Selects the coarse amplitude step, and with it the 6-bit start value and Huffman tables 4
    // (time) and 5 (frequency) used below.
    ch->bs_amp_res = 1;
    SbrPayloadWriter w;
    const int high[7] = {20, 22, 21, 25, 30, 30, 10};
    // Frequency coding sends the first band as an absolute value and each later band as the
    // difference from its lower neighbour.
    w.bits(6, high[0]);
    for (int j = 1; j < 7; j++)
        w.code(5, high[j] - high[j - 1]);
    // Added to high-resolution bands 0, 1, 3 and 5 of envelope 1: 20 + 1 = 21, 22 - 2 = 20, 25 + 3
    // = 28 and 30 + 0 = 30.
    const int deltas[4] = {1, -2, 3, 0};
    for (int d : deltas)
        w.code(4, d);
    Reader r(w);
    ASSERT_EQ(kr_sbr_read_envelope(nullptr, sbr.get(), &r.gb, ch, 0), 0);
    EXPECT_EQ(std::vector<int>(ch->env_facs_q[1], ch->env_facs_q[1] + 7),
              std::vector<int>(high, high + 7));
    // n[1] odd: j' = 0, 1, 3, 5.
    EXPECT_EQ(std::vector<int>(ch->env_facs_q[2], ch->env_facs_q[2] + 4),
              (std::vector<int>{21, 20, 28, 30}));
    // Row 0 receives a copy of the last envelope, which is the base for time deltas in the next
    // frame.
    EXPECT_EQ(std::vector<int>(ch->env_facs_q[0], ch->env_facs_q[0] + 4),
              (std::vector<int>{21, 20, 28, 30}));
}

TEST(AacSbrPayload, NegativeEnvelopeAndLargeNoiseRefused)
{
    kr_aac_build_static_vlcs_once();
    LogCapture log;
    auto sbr = fresh();
    sbr->n[1] = 2;
    sbr->n_q = 2;
    KRSBRData *ch = &sbr->data[0];
    ch->bs_num_env = 1;
    ch->bs_freq_res[1] = 1;
    ch->bs_num_noise = 1;
    SbrPayloadWriter w;
    // bs_amp_res stays 0 here, so the start value has 7 bits and the delta comes from table 1.
    w.bits(7, 3).code(1, -5); // 3 - 5 wraps to 254
    // A first band of 30 passes, and adding 1 in the second band gives the smallest refused value.
    w.bits(5, 30).code(5, 1); // 31
    Reader r(w);
    EXPECT_EQ(kr_sbr_read_envelope(nullptr, sbr.get(), &r.gb, ch, 0), NXERROR_INVALIDDATA);
    // The bad envelope value was the last code of its data, so the reader already stands at the
    // noise data even though the first call failed.
    EXPECT_EQ(kr_sbr_read_noise(nullptr, sbr.get(), &r.gb, ch, 0), NXERROR_INVALIDDATA);
    EXPECT_EQ(log.text(), "env_facs_q 254 is invalid\nnoise_facs_q 31 is invalid\n");
}

// Through the decoder: a header and FIXFIX data in a fill element after a
// silent SCE; then the same payload announced one byte short.
TEST(AacSbrPayload, FillElementEntry)
{
    AacTestDecoder dec(he_aac_asc());
    ASSERT_EQ(dec.open_ret, 0);
    // Stands in for the decoder's tables: the payload needs n and n_q to know how many values to
    // write before any decoding has happened.
    auto probe = fresh();
    probe->sample_rate = 48000;
    memset(&probe->spectrum_params, 0, sizeof(probe->spectrum_params));
    // Must describe the same spectrum as header({}) below. If the two differed, the payload would
    // hold a different number of bands than the decoder reads.
    probe->spectrum_params = {5, 9, 0, 2, 1, 2};
    kr_sbr_reset(nullptr, probe.get());
    // The deltas and the check of sinusoid band 1 need at least two high-resolution bands.
    ASSERT_GT(probe->n[1], 1);

    // A header, then two frequency-coded FIXFIX envelopes and noise floors
    // and every other sinusoid flag.
    const auto write = [](SbrPayloadWriter &w, const KRSBRContext &p) {
        w.bits(1, 1).header({});
        w.bits(1, 0);                         // bs_data_extra
        w.grid({0, 1, 0, 0, {}, {}, 0, {1}}); // two envelopes
        w.bits(2, 0).bits(2, 0);              // frequency-coded envelopes and noise
        for (int i = 0; i < p.n_q; i++)
            w.bits(2, 1);
        for (int e = 0; e < 2; e++) {
            // Two envelopes keep the header's coarse amplitude step, hence 6 bits. The envelopes
            // start at 40 and 41 and fall by one per band.
            w.bits(6, 40 + e);
            for (int j = 1; j < p.n[1]; j++)
                w.code(5, -1);
        }
        // More than one envelope means two noise floors, each starting at 10 and rising by 2 per
        // band.
        for (int f = 0; f < 2; f++) {
            w.bits(5, 10);
            for (int j = 1; j < p.n_q; j++)
                w.code(5, 2);
        }
        w.bits(1, 1); // sinusoids
        for (int j = 0; j < p.n[1]; j++)
            w.bits(1, j & 1);
        w.bits(1, 0); // no extended data
    };
    SbrPayloadWriter w;
    write(w, *probe);

    int got = 0;
    ASSERT_GT(dec.decode(block_with_sbr(w), &got), 0);
    ASSERT_TRUE(got);
    KRSBRContext *sbr = kr_aac_sbr_context(dec.ac()->elements[KR_AAC_TYPE_SCE][0]);
    EXPECT_EQ(sbr->start, 1);
    // Output rate, twice the 24 kHz of the core.
    EXPECT_EQ(sbr->sample_rate, 48000);
    EXPECT_EQ(sbr->kx[1], probe->kx[1]);
    const KRSBRData &ch = sbr->data[0];
    EXPECT_EQ(ch.bs_num_env, 2);
    // Rows are counted from 1, as row 0 belongs to the previous frame, so row 2 is the envelope
    // that starts at 41.
    EXPECT_EQ(ch.env_facs_q[2][0], 41);
    EXPECT_EQ(ch.env_facs_q[2][probe->n[1] - 1], 41 - (probe->n[1] - 1));
    EXPECT_EQ(ch.noise_facs_q[2][probe->n_q - 1], 10 + 2 * (probe->n_q - 1));
    EXPECT_EQ(ch.bs_invf_mode[0][0], 1);
    EXPECT_EQ(ch.bs_add_harmonic_flag, 1);
    EXPECT_EQ(ch.bs_add_harmonic[1], 1);

    // The same payload announced one byte short: read in full, refused by
    // the byte check, the host still moved by the announced size.
    LogCapture log;
    SbrPayloadWriter copy;
    write(copy, *probe);
    const int bits = copy.count();
    // The 4-bit extension type counts towards the announced size, and the sum is rounded up to
    // whole bytes.
    const int cnt = (bits + 4 + 7) / 8;
    std::vector<uint8_t> payload = copy.bytes();
    payload.resize(payload.size() + NX_INPUT_BUFFER_PADDING_SIZE);
    KRBitReader gb;
    kr_br_init(&gb, payload.data(), static_cast<int>(8 * payload.size()));
    EXPECT_EQ(kr_aac_sbr_read_extension(dec.ac(), dec.ac()->elements[KR_AAC_TYPE_SCE][0], &gb,
                                        0, cnt - 1, KR_AAC_TYPE_SCE),
              cnt - 1);
    // The reader starts just after the extension type, so the announced bytes leave 4 bits less to
    // move over.
    EXPECT_EQ(static_cast<int>(gb.bit_pos), 8 * (cnt - 1) - 4);
    EXPECT_EQ(log.text(), "Expected to read " + std::to_string(cnt - 1) +
                              " SBR bytes actually read " + std::to_string(cnt) + ".\n");
    // The block decoded earlier had set this to 1, so 0 shows that the failure switched the
    // running SBR off.
    EXPECT_EQ(sbr->start, 0);
    EXPECT_EQ(sbr->kx[1], 32);
}

// An LFE payload is refused and SBR falls back to upsampling; a CRC
// payload counts its 10 bits.
TEST(AacSbrPayload, LfePayloadAndCrc)
{
    AacTestDecoder dec(he_aac_asc());
    ASSERT_EQ(dec.open_ret, 0);
    int got = 0;
    SbrPayloadWriter empty;
    // A lone 0 bit says that no header follows. The element gets its SBR state from this block
    // while SBR itself stays unstarted.
    empty.bits(1, 0);
    ASSERT_GT(dec.decode(block_with_sbr(empty), &got), 0);
    ChannelElement *che = dec.ac()->elements[KR_AAC_TYPE_SCE][0];
    KRSBRContext *sbr = kr_aac_sbr_context(che);
    EXPECT_EQ(sbr->start, 0);

    for (const bool crc : {false, true}) {
        SbrPayloadWriter w;
        // The checksum comes before the header-present flag, so the parser must step over it
        // before it reads anything else.
        if (crc)
            w.bits(10, 0x155);
        w.bits(1, 1).header({});
        const int bits = w.count();
        std::vector<uint8_t> payload = w.bytes();
        payload.resize(payload.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        LogCapture log;
        KRBitReader gb;
        kr_br_init(&gb, payload.data(), static_cast<int>(8 * payload.size()));
        // The flag and header take 17 bits, giving (17 + 11) / 8 = 3 bytes; with the checksum 27
        // bits give 4.
        const int cnt = (bits + 4 + 7) / 8;
        EXPECT_EQ(kr_aac_sbr_read_extension(dec.ac(), che, &gb, crc, cnt, KR_AAC_TYPE_LFE), cnt);
        // The host ends up at the end of the announced size whether or not the payload could be
        // used.
        EXPECT_EQ(static_cast<int>(gb.bit_pos), 8 * cnt - 4);
        EXPECT_EQ(log.text(), "Invalid bitstream - cannot apply SBR to element type 3\n");
        EXPECT_EQ(sbr->start, 0);
        EXPECT_EQ(sbr->kx[1], 32);
    }
}

// The SBR state (hundreds of kilobytes per element) is made only once a
// stream signals or carries SBR: a plain LC block leaves the element
// without one.
TEST(AacSbrPayload, StateOnlyWhenSbrIsMet)
{
    AacBits asc;
    asc.put(5, 2).put(4, 3).put(4, 1).put(3, 0); // LC, 48 kHz, mono
    AacTestDecoder lc(asc.bytes());
    ASSERT_EQ(lc.open_ret, 0);
    AacBits block;
    aac_put_silent_sce(block);
    block.put(3, KR_AAC_TYPE_END);
    int got = 0;
    ASSERT_GT(lc.decode(block.bytes(), &got), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(kr_aac_sbr_context(lc.ac()->elements[KR_AAC_TYPE_SCE][0]), nullptr);

    // The same block, still without a fill element, now runs under a configuration that signals
    // SBR. That alone is enough to create the state.
    AacTestDecoder he(he_aac_asc());
    ASSERT_EQ(he.open_ret, 0);
    ASSERT_GT(he.decode(block.bytes(), &got), 0);
    ASSERT_TRUE(got);
    EXPECT_NE(kr_aac_sbr_context(he.ac()->elements[KR_AAC_TYPE_SCE][0]), nullptr);
}
