/*
 * Builds a deterministic AAC stream whose SBR and parametric stereo data suit a mono core. For
 * each output frame, one channel of a parsed core block is written as a single channel element,
 * followed by a fill element with the SBR payload and the end marker, then wrapped as ADTS. The PS
 * fields come from the frame number and are nested in the SBR payload as an extension. The band
 * counts are worked out once and reused for all frames, so the SBR header fields must stay
 * constant within a stream.
 */
#include "tests/libnxcodec/aac/ps_stream.h"

#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/block_writer.h"

namespace {

// Band counts of the default SBR header at 48 kHz: high-resolution
// envelope bands and noise floor bands.
struct SbrBands {
    int n_high = 0;
    int n_q = 0;
};

// Runs the library's own SBR reset on a temporary context, so the writer codes as many bands as
// that reset derives from the same header fields.
SbrBands bands_for(const SbrHeaderFields &h, int rate)
{
    KRSBRContext *sbr = new KRSBRContext();
    kr_sbr_disable(sbr);
    sbr->sample_rate = rate;
    sbr->spectrum_params = {uint8_t(h.start_freq), uint8_t(h.stop_freq),  uint8_t(h.xover_band),
                            uint8_t(h.freq_scale), uint8_t(h.alter_scale), uint8_t(h.noise_bands)};
    sbr->bs_limiter_bands = h.limiter_bands;
    kr_sbr_reset(nullptr, sbr);
    const SbrBands b{sbr->n[1], sbr->n_q};
    delete sbr;
    return b;
}

// sbr_single_channel_element() with one FIXFIX envelope coded along
// frequency, then the PS extension.
void write_sbr_mono(SbrPayloadWriter &w, const SbrBands &t, int frame, const PsFields *ps)
{
    w.bits(1, 0); // bs_data_extra
    SbrGridFields g;
    w.grid(g);
    w.bits(1, 0).bits(1, 0); // frequency direction for envelope and noise
    for (int i = 0; i < t.n_q; i++)
        w.bits(2, (frame + i) & 3);
    // One FIXFIX envelope: 1.5 dB steps.
    w.bits(7, 32 + frame % 3);
    // The comparison yields 0 or 1, so each step is 0 or -1: in frame 0 the envelope drops at
    // bands 3, 6, 9 and so on.
    for (int j = 1; j < t.n_high; j++)
        w.code(1, -((j + frame) % 3 == 0));
    w.bits(5, 8 + frame % 4);
    for (int j = 1; j < t.n_q; j++)
        w.code(5, 1);
    w.bits(1, 0); // no sinusoids
    if (!ps) {
        w.bits(1, 0);
        return;
    }
    // The extension goes to its own writer first because its byte count must precede it.
    SbrPayloadWriter body;
    body.bits(2, 2); // EXTENSION_ID_PS
    ps_write(body, *ps);
    const int bits = body.count();
    const int bytes = (bits + 7) / 8;
    w.bits(1, 1);
    // A count of 15 is itself the escape, so 15 bytes are sent as 15 then 0, and 17 as 15 then 2.
    // The 8-bit field limits the extension to 270 bytes.
    if (bytes >= 15)
        w.bits(4, 15).bits(8, bytes - 15);
    else
        w.bits(4, bytes);
    const std::vector<uint8_t> data = body.bytes();
    // Bits past the written ones become zeros, filling the last announced byte.
    for (int i = 0; i < 8 * bytes; i++)
        w.bits(1, i < bits ? (data[i >> 3] >> (7 - (i & 7))) & 1 : 0);
}

} // namespace

PsFields ps_frame_fields(const PsStreamParams &p, int frame)
{
    PsFields f;
    // With header_from 4, headers come in frames 4, 8, 16 and so on; frames between them rely on
    // the modes already sent.
    f.header = frame == p.header_from || (frame > p.header_from && frame % 8 == 0);
    f.iid_mode = p.iid_mode;
    f.icc_mode = p.icc_mode;
    f.enable_ext = p.ipdopd;
    f.enable_ipdopd = p.ipdopd;
    // Two envelopes ending at 31; three ending early (an envelope is
    // appended); four; one ending early.
    static const std::vector<int> variable[4] = {{9, 31}, {5, 17, 26}, {7, 12, 20, 31}, {14}};
    if (p.variable_borders && frame % 3) {
        f.frame_class = 1;
        // Full borders alternate between rows 0 and 2, the two with several envelopes that end at
        // 31.
        f.borders = variable[p.full_borders ? 2 * (frame % 2) : frame % 4];
        f.num_env_idx = static_cast<int>(f.borders.size()) - 1;
    } else {
        f.frame_class = 0;
        f.num_env_idx = 1 + frame % 3;
    }
    const int n = ps_envelopes(f);
    const int lim = p.iid_mode > 2 ? 15 : 7;
    const int bands = ps_bands(p.iid_mode), icc_bands = ps_bands(p.icc_mode);
    const int phase_bands = ps_phase_bands(p.iid_mode);
    for (int e = 0; e < n; e++) {
        // Zero-filled rows matter for ICC: bands below icc_from are never assigned.
        std::vector<int> iid(bands), icc(icc_bands), ipd(phase_bands), opd(phase_bands);
        // Slowly varying levels across bands and frames, both signs.
        for (int b = 0; b < bands; b++)
            iid[b] = ((frame + 2 * e + b / 3) % (lim + 1)) - lim / 2;
        for (int b = p.icc_from; b < icc_bands; b++)
            icc[b] = (frame / 2 + e + b / 4) % 8;
        for (int b = 0; b < phase_bands; b++) {
            ipd[b] = p.steady_phases ? b % 8 : (frame + b) % 8;
            opd[b] = p.steady_phases ? (b + 3) % 8 : (2 * frame + e + b / 2) % 8;
        }
        f.iid.push_back(iid);
        f.icc.push_back(icc);
        f.ipd.push_back(ipd);
        f.opd.push_back(opd);
        // The first envelope is never coded along time, so no payload needs the previous frame's
        // rows as reference.
        f.iid_dt.push_back(e > 0 && (frame + e) % 2);
        f.icc_dt.push_back(e > 0 && (frame + e) % 3 == 1);
        f.ipd_dt.push_back(e > 0 && frame % 2);
        f.opd_dt.push_back(e > 0 && frame % 3 == 0);
    }
    return f;
}

std::vector<std::vector<uint8_t>> ps_stream_frames(const std::vector<uint8_t> &core_adts,
                                                   const PsStreamParams &p)
{
    const SbrHeaderFields h;
    const SbrBands t = bands_for(h, 48000);
    const auto pairs = aac_parse_pair_frames(core_adts);
    std::vector<std::vector<uint8_t>> out;
    const int count = p.frames ? p.frames : static_cast<int>(pairs.size());
    // The check for an empty core also keeps the modulo below from dividing by zero.
    for (int i = 0; i < count && !pairs.empty(); i++) {
        AacBlockWriter b;
        b.element(KR_AAC_TYPE_SCE, 0).single(pairs[i % pairs.size()], 0);
        const int block_bits = b.count();
        const std::vector<uint8_t> block = b.bytes();
        AacBits bits;
        // Copied bit by bit because the element need not end on a byte boundary and the fill
        // element must follow its last bit directly.
        for (int j = 0; j < block_bits; j++)
            bits.put(1, (block[j >> 3] >> (7 - (j & 7))) & 1);
        SbrPayloadWriter w;
        w.bits(1, i % 8 == 0);
        if (i % 8 == 0)
            w.header(h);
        const PsFields ps = ps_frame_fields(p, i);
        write_sbr_mono(w, t, i, i >= p.header_from ? &ps : nullptr);
        const int sbr_bits = w.count();
        aac_put_sbr_fill(bits, w.bytes(), sbr_bits);
        bits.put(3, KR_AAC_TYPE_END);
        out.push_back(aac_adts_frame(bits.bytes(), 6, 1));
    }
    return out;
}
