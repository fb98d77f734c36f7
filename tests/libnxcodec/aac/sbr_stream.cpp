/*
 * Turns an LC core into a repeatable HE-AAC stream. sbr_make_stream derives the band tables for
 * the doubled rate and passes a callback to sbr_with_payloads, which copies each core pair block,
 * appends the callback's bits as a fill element, closes the block and wraps it in ADTS.
 * SbrFrameData::write produces those bits from the frame number and the tables' band counts. It
 * must emit fields in the order and number the decoder expects, because nothing in the payload
 * marks where a field starts.
 */
#include "tests/libnxcodec/aac/sbr_stream.h"

#include "tests/libnxcodec/aac/block_writer.h"

std::unique_ptr<KRSBRContext> sbr_tables_for(const SbrHeaderFields &h, int rate)
{
    auto sbr = std::make_unique<KRSBRContext>();
    kr_sbr_disable(sbr.get());
    // kr_sbr_reset derives the band tables from the rate, spectrum and limiter fields, so they
    // must all be in place before it runs.
    sbr->sample_rate = rate;
    sbr->spectrum_params = {uint8_t(h.start_freq), uint8_t(h.stop_freq),  uint8_t(h.xover_band),
                            uint8_t(h.freq_scale), uint8_t(h.alter_scale), uint8_t(h.noise_bands)};
    sbr->bs_limiter_bands = h.limiter_bands;
    kr_sbr_reset(nullptr, sbr.get());
    return sbr;
}

void SbrFrameData::write(SbrPayloadWriter &w, int frame, int channels)
{
    const int kind = frame % 6;
    // Picks frames 1, 4, 7 and so on, so coupling only ever meets the two-envelope FIXFIX and the
    // VARVAR grids.
    const bool coupled = channels == 2 && frame % 3 == 1;
    // Each frame starts where the previous one ended (a border past 16
    // carries into the next frame's leading border).
    const SbrGridFields grids[6] = {
        {0, 0, 0, 0, {}, {}, 0, {1}},         // FIXFIX, one envelope: 0 16
        {0, 1, 0, 0, {}, {}, 0, {0}},         // FIXFIX, two, low resolution: 0 8 16
        {1, 0, 0, 1, {}, {1}, 1, {1, 0}},     // FIXVAR, transient: 0 13 17
        {2, 0, 1, 0, {1}, {}, 1, {1, 0}},     // VARFIX: 1 5 16
        {3, 0, 0, 2, {1}, {0}, 0, {1, 1, 0}}, // VARVAR: 0 4 16 18
        {2, 0, 2, 0, {2}, {}, 2, {0, 1}},     // VARFIX, transient: 2 8 16
    };
    const SbrGridFields &g = grids[kind];
    w.bits(1, 0); // bs_data_extra
    // Only a pair carries the coupling flag; a single channel goes straight to its grid.
    if (channels == 2)
        w.bits(1, coupled);
    // When coupled, this one grid serves both channels.
    const int n = w.grid(g);
    // Uncoupled channels share the grid sequence but not their data.
    if (channels == 2 && !coupled)
        w.grid(g);
    // Must match the decoder's choice, because the start value widths and the Huffman tables below
    // depend on it.
    const int amp = kind == 0 ? 0 : amp_res_header_; // one FIXFIX envelope: 1.5 dB

    // Time direction after the first envelope, frequency at the start
    // of each frame for the first envelope; noise alternates.
    std::vector<int> df[2], dfn[2];
    // For each channel, all envelope direction flags come first and then its noise flags. With the
    // three envelopes of frame 4 the flags are 0, 1, 0, since (4 + 1) % 2 is 1 and (4 + 2) % 2 is
    // 0.
    for (int c = 0; c < channels; c++) {
        const int floors = n > 1 ? 2 : 1;
        for (int i = 0; i < n; i++)
            df[c].push_back(i > 0 && (frame + i) % 2);
        for (int i = 0; i < floors; i++)
            dfn[c].push_back(frame > 0 && i == 1);
        for (int v : df[c])
            w.bits(1, v);
        for (int v : dfn[c])
            w.bits(1, v);
    }
    // Coupled channels share one set of these 2-bit modes, so only the first channel's is sent.
    for (int c = 0; c < (coupled ? 1 : channels); c++)
        for (int i = 0; i < t_.n_q; i++)
            w.bits(2, (frame + i + c) & 3);

    const auto envelope = [&](int c, const SbrGridFields &gr, int count) {
        const bool bal = coupled && c == 1;
        for (int e = 0; e < count; e++) {
            const int res = gr.frame_class ? gr.freq_res[e] : gr.freq_res[0];
            // Resolution 0 or 1 picks the low or high band count, which sets how many codes
            // follow.
            const int bands = t_.n[res];
            if (df[c][e]) {
                const int t_table = bal ? (amp ? 6 : 2) : (amp ? 4 : 0);
                // Zero deltas repeat the previous envelope, so values stay in range even when its
                // resolution was different.
                for (int j = 0; j < bands; j++)
                    w.code(t_table, 0);
                continue;
            }
            const int f_table = bal ? (amp ? 7 : 3) : (amp ? 5 : 1);
            // Levels fall with frequency; balance around the centre.
            const int start = bal ? (amp ? 6 : 12) : (amp ? 16 : 32) + (frame % 3);
            w.bits(bal ? (amp ? 5 : 6) : (amp ? 6 : 7), start);
            // Levels drop by 1 in every third band: in frame 3 at the coarse step they run 16, 16,
            // 16, 15. Balance alternates between its start value and one above it.
            for (int j = 1; j < bands; j++)
                w.code(f_table, bal ? ((j & 1) ? 1 : -1) : -((j + frame) % 3 == 0));
        }
    };
    const auto noise = [&](int c, int floors) {
        const bool bal = coupled && c == 1;
        for (int i = 0; i < floors; i++) {
            if (dfn[c][i]) {
                for (int j = 0; j < t_.n_q; j++)
                    w.code(bal ? 9 : 8, 0);
                continue;
            }
            // Starts at 8 to 11 and rises by one per band, so frame 3 gives 11, 12, 13. Balance
            // stays flat at 6.
            w.bits(5, bal ? 6 : 8 + (frame % 4));
            for (int j = 1; j < t_.n_q; j++)
                w.code(bal ? 7 : 5, bal ? 0 : 1);
        }
    };
    // Coupled data is grouped by channel, envelopes then noise. Independent channels send both
    // sets of envelopes before any noise.
    if (coupled) {
        envelope(0, g, n);
        noise(0, n > 1 ? 2 : 1);
        envelope(1, g, n);
        noise(1, n > 1 ? 2 : 1);
    } else {
        envelope(0, g, n);
        if (channels == 2)
            envelope(1, g, n);
        noise(0, n > 1 ? 2 : 1);
        if (channels == 2)
            noise(1, n > 1 ? 2 : 1);
    }
    for (int c = 0; c < channels; c++) {
        const bool harmonics = (frame + c) % 4 == 2;
        w.bits(1, harmonics);
        // One flag for each high-resolution band, whatever resolution the envelopes used.
        if (harmonics)
            for (int j = 0; j < t_.n[1]; j++)
                w.bits(1, j % 5 == 1);
    }
    w.bits(1, 0); // no extended data
}

std::vector<std::vector<uint8_t>>
sbr_with_payloads(const std::vector<uint8_t> &core_adts, int sampling_index,
                  const std::function<bool(int, SbrPayloadWriter &)> &payload, size_t count)
{
    std::vector<std::vector<uint8_t>> frames;
    const auto pairs = aac_parse_pair_frames(core_adts);
    if (!count)
        count = pairs.size();
    // An empty core gives no frames, and the check also keeps the modulo below from dividing by
    // zero.
    for (size_t i = 0; i < count && !pairs.empty(); i++) {
        AacBlockWriter b;
        b.element(KR_AAC_TYPE_CPE, 0).pair(pairs[i % pairs.size()]);
        // The pair element usually ends inside a byte, so it is copied bit by bit and the fill
        // element follows directly after its last bit.
        const int block_bits = b.count();
        const std::vector<uint8_t> block = b.bytes();
        AacBits out;
        for (int j = 0; j < block_bits; j++)
            out.put(1, (block[j >> 3] >> (7 - (j & 7))) & 1);
        SbrPayloadWriter w;
        // When the callback returns false, whatever it wrote to w is dropped and the block stays
        // plain LC.
        if (payload(static_cast<int>(i), w)) {
            const int bits = w.count();
            aac_put_sbr_fill(out, w.bytes(), bits);
        }
        out.put(3, KR_AAC_TYPE_END);
        frames.push_back(aac_adts_frame(out.bytes(), sampling_index, 2));
    }
    return frames;
}

SbrStream sbr_make_stream(const std::vector<uint8_t> &core_adts, int sampling_index, int rate,
                          const SbrHeaderFields &h, size_t count)
{
    const auto tables = sbr_tables_for(h, 2 * rate);
    // data keeps a reference to the tables, so tables must stay alive until all frames are
    // written.
    SbrFrameData data(*tables, h.amp_res);
    SbrStream s;
    s.rate = 2 * rate;
    s.frames = sbr_with_payloads(
        core_adts, sampling_index,
        [&](int i, SbrPayloadWriter &w) {
            // The header-present flag is set for frames 0, 8, 16 and so on; the frames between
            // rely on the last header read.
            w.bits(1, i % 8 == 0);
            if (i % 8 == 0)
                w.header(h);
            data.write(w, i, 2);
            return true;
        },
        count);
    return s;
}
