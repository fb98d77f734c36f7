/*
 * Writes the bits that the SBR and parametric stereo parsers read, field by field, and places
 * finished payloads in raw AAC blocks. Huffman codes are rebuilt from the decoder's own length
 * tables, so writer and decoder cannot drift apart. A caller writes the header and grid first,
 * uses the returned envelope count to write the right number of rows, and then passes the bytes
 * with their exact bit count to aac_put_sbr_fill.
 */
#include "tests/libnxcodec/aac/sbr_writer.h"

#include <stdexcept>

#include "libnxcodec/aac/ps.h"
#include "libnxcodec/aac/sbr.h"

SbrPayloadWriter &SbrPayloadWriter::header(const SbrHeaderFields &h)
{
    bits(1, h.amp_res).bits(4, h.start_freq).bits(4, h.stop_freq).bits(3, h.xover_band);
    // Two reserved bits, then the flags for the optional groups. Without a flag its fields are
    // left out, though h still holds values for them: 16 bits in all, 5 more for the first group
    // and 6 for the second.
    bits(2, 0).bits(1, h.extra_1).bits(1, h.extra_2);
    if (h.extra_1)
        bits(2, h.freq_scale).bits(1, h.alter_scale).bits(2, h.noise_bands);
    if (h.extra_2)
        bits(2, h.limiter_bands).bits(2, h.limiter_gains).bits(1, h.interpol_freq)
            .bits(1, h.smoothing_mode);
    return *this;
}

int SbrPayloadWriter::grid(const SbrGridFields &g)
{
    // Bits needed for pointer values 0 to n, indexed by the envelope count n: 3 envelopes need 2
    // bits, 4 need 3.
    static const int pointer_bits[6] = {0, 1, 2, 2, 3, 3};
    bits(2, g.frame_class);
    const int lead = static_cast<int>(g.rel_lead.size());
    const int trail = static_cast<int>(g.rel_trail.size());
    int n = 0;
    switch (g.frame_class) {
    case 0:
        // FIXFIX sends a single resolution bit for all envelopes and no pointer, hence the early
        // return.
        bits(2, g.num_env_log2).bits(1, g.freq_res[0]);
        return 1 << g.num_env_log2;
    case 1:
        n = trail + 1;
        // The number of relative borders goes out in 2 bits, so each list may hold at most three
        // entries.
        bits(2, g.abs_bord_trail).bits(2, trail);
        for (int i = 0; i < trail; i++)
            bits(2, g.rel_trail[i]);
        bits(pointer_bits[n], g.pointer);
        // FIXVAR sends the resolutions from the last envelope to the first, while the caller still
        // lists them in time order.
        for (int i = n - 1; i >= 0; i--)
            bits(1, g.freq_res[i]);
        return n;
    case 2:
        n = lead + 1;
        bits(2, g.abs_bord_lead).bits(2, lead);
        for (int i = 0; i < lead; i++)
            bits(2, g.rel_lead[i]);
        break;
    default:
        n = lead + trail + 1;
        bits(2, g.abs_bord_lead).bits(2, g.abs_bord_trail).bits(2, lead).bits(2, trail);
        for (int i = 0; i < lead; i++)
            bits(2, g.rel_lead[i]);
        for (int i = 0; i < trail; i++)
            bits(2, g.rel_trail[i]);
        break;
    }
    // Three leading and three trailing borders make 7 envelopes, past the end of the table. Such
    // grids are written with a 3-bit pointer so that the decoder's refusal can be tested.
    bits(n <= 5 ? pointer_bits[n] : 3, g.pointer);
    for (int i = 0; i < n; i++)
        bits(1, g.freq_res[i]);
    return n;
}

namespace {

// Canonical codes in table order, as the decoder builds them; value is the
// listed index plus offset.
void put_code(SbrPayloadWriter &w, const uint8_t (*codes)[2], int size, int offset, int value)
{
    uint32_t code = 0;
    for (int i = 0; i < size; i++) {
        const int len = codes[i][1];
        if (codes[i][0] + offset == value) {
            // code holds the left-aligned value: emit its top len bits.
            const uint32_t v = code >> (32 - len);
            // Splits long codes, high part first, so that no call to bits() here asks for more
            // than 16.
            if (len > 16)
                w.bits(len - 16, v >> 16).bits(16, v & 0xFFFF);
            else
                w.bits(len, v);
            return;
        }
        // Steps to the next code in 32-bit left-aligned form. Lengths 1, 2, 2 start at 0,
        // 0x80000000 and 0xC0000000, which are the codes 0, 10 and 11.
        code += 1u << (32 - len);
    }
    // A value outside the table stops the test at once instead of leaving a gap in the stream.
    throw std::out_of_range("no such code");
}

// Indexed by mode. The mode field has 3 bits but only 0 to 5 have entries here, so callers must
// stay in that range.
const int ps_band_counts[6] = {10, 20, 34, 10, 20, 34};
const int ps_phase_counts[6] = {5, 11, 17, 5, 11, 17};

// Envelope e of one parameter kind: the dt flag (unless phase, whose flag
// the caller writes), then the coded differences (modulo 8 for phases).
void ps_row(SbrPayloadWriter &w, int table_df, int bands, int e,
            const std::vector<std::vector<int>> &rows, const std::vector<int> &dt,
            const std::vector<int> &ref, bool phase)
{
    const bool time = !dt.empty() && dt[e];
    if (!phase)
        w.bits(1, time);
    int prev = 0;
    for (int b = 0; b < bands; b++) {
        // Time coding takes the same band of the envelope before, or for envelope 0 the caller's
        // ref row, which stands for the end of the previous frame. Frequency coding takes the band
        // below, starting from 0.
        const int base = time ? (e ? rows[e - 1][b] : ref[b]) : prev;
        int d = rows[e][b] - base;
        // Phases wrap around: from 6 to 1 the difference is -5, sent as 3, and 6 + 3 = 9 is 1
        // modulo 8.
        if (phase)
            d &= 7;
        // Each time table directly follows its frequency table, so the flag is added to the index.
        w.ps_code(table_df + time, d);
        prev = rows[e][b];
    }
}

} // namespace

SbrPayloadWriter &SbrPayloadWriter::code(int table, int value)
{
    // The offset is negated because SBR values are the index minus the offset, while put_code adds
    // what it is given; the PS offsets are passed as they are.
    put_code(*this, kr_aac_sbr_vlc_codes[table], kr_aac_sbr_vlc_sizes[table],
             -kr_aac_sbr_vlc_offsets[table], value);
    return *this;
}

SbrPayloadWriter &SbrPayloadWriter::ps_code(int table, int value)
{
    put_code(*this, kr_ps_vlc_codes[table], kr_ps_vlc_sizes[table], kr_ps_vlc_offsets[table],
             value);
    return *this;
}

int ps_bands(int mode)
{
    return ps_band_counts[mode];
}

int ps_phase_bands(int mode)
{
    return ps_phase_counts[mode];
}

int ps_envelopes(const PsFields &f)
{
    // Rows are the frame class. Class 0 with index 0 means no envelopes, so no parameter rows
    // follow.
    static const int counts[2][4] = {{0, 1, 2, 4}, {1, 2, 3, 4}};
    return counts[f.frame_class][f.num_env_idx];
}

int ps_write(SbrPayloadWriter &w, const PsFields &f)
{
    const int start = w.count();
    w.bits(1, f.header);
    // Without a header the code below still follows the enable and mode fields of f, so they must
    // match what the decoder kept from an earlier header.
    if (f.header) {
        w.bits(1, f.enable_iid);
        if (f.enable_iid)
            w.bits(3, f.iid_mode);
        w.bits(1, f.enable_icc);
        if (f.enable_icc)
            w.bits(3, f.icc_mode);
        w.bits(1, f.enable_ext);
    }
    w.bits(1, f.frame_class).bits(2, f.num_env_idx);
    const int n = ps_envelopes(f);
    if (f.frame_class)
        for (int e = 0; e < n; e++)
            w.bits(5, f.borders[e]);
    // Modes 3 to 5 have the same band counts as 0 to 2 but use the other pair of Huffman tables.
    const bool fine = f.iid_mode > 2;
    for (int e = 0; f.enable_iid && e < n; e++)
        ps_row(w, fine ? 0 : 2, ps_bands(f.iid_mode), e, f.iid, f.iid_dt, f.ref_iid, false);
    for (int e = 0; f.enable_icc && e < n; e++)
        ps_row(w, 4, ps_bands(f.icc_mode), e, f.icc, f.icc_dt, f.ref_icc, false);
    if (f.enable_ext) {
        // Built in a writer of its own, because its length in bytes must be sent before its
        // content.
        SbrPayloadWriter ext;
        ext.bits(2, 0).bits(1, f.enable_ipdopd);
        if (f.enable_ipdopd)
            for (int e = 0; e < n; e++) {
                const int bands = ps_phase_bands(f.iid_mode);
                ext.bits(1, !f.ipd_dt.empty() && f.ipd_dt[e]);
                ps_row(ext, 6, bands, e, f.ipd, f.ipd_dt, f.ref_ipd, true);
                ext.bits(1, !f.opd_dt.empty() && f.opd_dt[e]);
                ps_row(ext, 8, bands, e, f.opd, f.opd_dt, f.ref_opd, true);
            }
        ext.bits(1, 0); // reserved_ps
        const int bits = ext.count();
        // A nonzero ext_bytes replaces the computed length. All extension bits are still written,
        // and zeros follow only up to the announced size.
        const int bytes = f.ext_bytes ? f.ext_bytes : (bits + 7) / 8;
        // Lengths from 15 up use an escape byte holding the rest, so 20 is sent as 15 and 5.
        if (bytes >= 15)
            w.bits(4, 15).bits(8, bytes - 15);
        else
            w.bits(4, bytes);
        const std::vector<uint8_t> data = ext.bytes();
        for (int i = 0; i < bits; i++)
            w.bits(1, (data[i >> 3] >> (7 - (i & 7))) & 1);
        for (int i = bits; i < 8 * bytes; i++)
            w.bits(1, 0);
    }
    return w.count() - start;
}

void aac_put_sbr_fill(AacBits &out, const std::vector<uint8_t> &payload, int payload_bits,
                      bool crc)
{
    const int cnt = (payload_bits + 4 + 7) / 8;
    out.put(3, KR_AAC_TYPE_FIL);
    if (cnt < 15) {
        out.put(4, cnt);
    } else {
        // Here the escape byte counts from 14, unlike the PS length above: 20 is sent as 15 and 6,
        // and the decoder takes 15 + 6 - 1. The largest size that fits is 14 + 255 = 269 bytes.
        out.put(4, 15).put(8, cnt - 14);
    }
    // Extension type 14 announces a checksum, which the caller must already have put at the front
    // of the payload.
    out.put(4, crc ? 14 : 13);
    for (int i = 0; i < payload_bits; i++)
        out.put(1, (payload[i >> 3] >> (7 - (i & 7))) & 1);
    // Zeros fill the last byte, since the announced size counts whole bytes including the 4 type
    // bits.
    for (int i = payload_bits + 4; i < 8 * cnt; i++)
        out.put(1, 0);
}

void aac_put_silent_sce(AacBits &out)
{
    out.put(3, KR_AAC_TYPE_SCE).put(4, 0);
    out.put(8, 100);                 // global_gain
    out.put(1, 0).put(2, 0).put(1, 0); // ics_reserved_bit, ONLY_LONG, sine
    // With no scale factor bands there is no section, scale factor or spectral data to write, so
    // the element ends after the three flags below.
    out.put(6, 0).put(1, 0);         // max_sfb 0, no prediction
    out.put(1, 0).put(1, 0).put(1, 0); // no pulse, TNS or gain control
}
