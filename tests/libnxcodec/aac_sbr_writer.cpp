/*
 * Builds SBR payloads bit by bit and wraps them for a raw data block. Header, grid and code calls
 * append to one shared bit buffer, so their order is the order in the stream. The envelope count
 * that the grid returns tells a caller how many delta directions to write next. The finished bytes
 * and their bit count then go into a fill element, padded to whole bytes.
 */
#include "tests/libnxcodec/aac_sbr_writer.h"

#include <stdexcept>

#include "libnxcodec/aacsbr.h"

SbrPayloadWriter &SbrPayloadWriter::header(const SbrHeaderFields &h)
{
    bits(1, h.amp_res).bits(4, h.start_freq).bits(4, h.stop_freq).bits(3, h.xover_band);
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
    static const int pointer_bits[6] = {0, 1, 2, 2, 3, 3};
    bits(2, g.frame_class);
    const int lead = static_cast<int>(g.rel_lead.size());
    const int trail = static_cast<int>(g.rel_trail.size());
    int n = 0;
    switch (g.frame_class) {
    case 0:
        bits(2, g.num_env_log2).bits(1, g.freq_res[0]);
        return 1 << g.num_env_log2;
    case 1:
        n = trail + 1;
        bits(2, g.abs_bord_trail).bits(2, trail);
        for (int i = 0; i < trail; i++)
            bits(2, g.rel_trail[i]);
        bits(pointer_bits[n], g.pointer);
        // Only this class sends its resolutions last envelope first, so it returns here instead of
        // sharing the loop below.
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
    // The pointer needs enough bits for the values 0 to n: 1 envelope takes 1 bit, 3 take 2. Lead
    // and trail of 3 each give n = 7, past the table's end but still 3 bits.
    bits(n <= 5 ? pointer_bits[n] : 3, g.pointer);
    for (int i = 0; i < n; i++)
        bits(1, g.freq_res[i]);
    return n;
}

// Canonical codes in table order, as the decoder builds them.
SbrPayloadWriter &SbrPayloadWriter::code(int table, int value)
{
    uint32_t code = 0;
    for (int i = 0; i < kr_aac_sbr_vlc_sizes[table]; i++) {
        const int len = kr_aac_sbr_vlc_codes[table][i][1];
        if (kr_aac_sbr_vlc_codes[table][i][0] - kr_aac_sbr_vlc_offsets[table] == value) {
            // code holds the left-aligned value: emit its top len bits.
            const uint32_t v = code >> (32 - len);
            if (len > 16)
                bits(len - 16, v >> 16).bits(16, v & 0xFFFF);
            else
                bits(len, v);
            return *this;
        }
        // Each entry advances by its share of the 32-bit code space, so lengths 1, 2, 2 give the
        // codes 0, 10, 11.
        code += 1u << (32 - len);
    }
    throw std::out_of_range("no such SBR code");
}

void aac_put_sbr_fill(AacBits &out, const std::vector<uint8_t> &payload, int payload_bits,
                      bool crc)
{
    // Rounds up to bytes with the 4 type bits included: 97 payload bits give 13 bytes and 3
    // padding bits.
    const int cnt = (payload_bits + 4 + 7) / 8;
    out.put(3, KR_AAC_TYPE_FIL);
    if (cnt < 15) {
        out.put(4, cnt);
    } else {
        // The escape byte carries the count less 14, so 15 is sent as 1 and 269 is the largest
        // count that fits.
        out.put(4, 15).put(8, cnt - 14);
    }
    out.put(4, crc ? 14 : 13);
    for (int i = 0; i < payload_bits; i++)
        out.put(1, (payload[i >> 3] >> (7 - (i & 7))) & 1);
    for (int i = payload_bits + 4; i < 8 * cnt; i++)
        out.put(1, 0);
}

void aac_put_silent_sce(AacBits &out)
{
    out.put(3, KR_AAC_TYPE_SCE).put(4, 0);
    out.put(8, 100);                 // global_gain
    out.put(1, 0).put(2, 0).put(1, 0); // ics_reserved_bit, ONLY_LONG, sine
    out.put(6, 0).put(1, 0);         // max_sfb 0, no prediction
    out.put(1, 0).put(1, 0).put(1, 0); // no pulse, TNS or gain control
}
