// Test helper: builds IAMF OBUs by hand (leb128 values, OBU framing, codec
// configurations, audio elements, parameter definitions and mix
// presentations) for the descriptor parser and the MP4 demuxer's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace iamf_obu {

using Bytes = std::vector<uint8_t>;

inline Bytes &leb(Bytes &b, uint64_t v)
{
    do {
        uint8_t byte = v & 0x7F;
        v >>= 7;
        if (v)
            byte |= 0x80;
        b.push_back(byte);
    } while (v);
    return b;
}

inline Bytes &u8(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v));
    return b;
}

inline Bytes &u16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return b;
}

inline Bytes &u32(Bytes &b, uint32_t v)
{
    u16(b, v >> 16);
    return u16(b, v & 0xFFFF);
}

inline Bytes &raw(Bytes &b, const Bytes &more)
{
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

inline Bytes &str(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        raw(out, p);
    return out;
}

// One OBU: header byte (type, trimming and extension flags), leb128 size,
// the optional trimming fields, then the payload.
inline Bytes obu(int type, const Bytes &payload, bool trimming = false, unsigned trim_end = 0,
                 unsigned trim_start = 0)
{
    Bytes fields;
    if (trimming) {
        leb(fields, trim_end);
        leb(fields, trim_start);
    }
    Bytes out;
    u8(out, (type << 3) | (trimming ? 2 : 0));
    leb(out, fields.size() + payload.size());
    raw(out, fields);
    return raw(out, payload);
}

// Sequence header: "iamf" and two profile bytes.
inline Bytes sequence_header()
{
    Bytes p{'i', 'a', 'm', 'f', 0, 0};
    return obu(31, p);
}

// PCM codec configuration: 16-bit little-endian at 48 kHz, 960 samples.
inline Bytes ipcm_config(unsigned id, unsigned sample_size = 16, unsigned flags = 1,
                         unsigned nb_samples = 960, uint32_t sample_rate = 48000)
{
    Bytes p;
    leb(p, id);
    raw(p, Bytes{'i', 'p', 'c', 'm'});
    leb(p, nb_samples);
    u16(p, 0);
    u8(p, flags);
    u8(p, sample_size);
    u32(p, sample_rate);
    return obu(0, p);
}

struct Layer {
    unsigned loudspeaker_layout;
    unsigned substreams;
    unsigned coupled;
    bool recon_gain = false;
};

// A channel-based audio element with the given substream ids, parameter
// bytes (already counted in nb_params) and layers.
inline Bytes channel_element(unsigned id, unsigned codec_config_id,
                             std::initializer_list<unsigned> substream_ids,
                             std::initializer_list<Layer> layers, unsigned nb_params = 0,
                             const Bytes &params = {})
{
    Bytes p;
    leb(p, id);
    u8(p, 0 << 5);
    leb(p, codec_config_id);
    leb(p, substream_ids.size());
    for (unsigned s : substream_ids)
        leb(p, s);
    leb(p, nb_params);
    raw(p, params);
    u8(p, static_cast<unsigned>(layers.size()) << 5);
    for (const Layer &l : layers) {
        u8(p, (l.loudspeaker_layout << 4) | (l.recon_gain ? 4 : 0));
        u8(p, l.substreams);
        u8(p, l.coupled);
    }
    return obu(1, p);
}

// A parameter definition that carries its duration with one subblock
// (mode 0), or none (mode 1).
inline Bytes param_definition(unsigned parameter_id, unsigned rate, bool carries_layout,
                              unsigned duration = 960)
{
    Bytes p;
    leb(p, parameter_id);
    leb(p, rate);
    if (!carries_layout)
        return u8(p, 0x80);
    u8(p, 0);
    leb(p, duration);
    leb(p, duration); // one constant subblock
    return p;
}

// A mix presentation with one label, one submix of the given elements and
// one stereo loudspeaker layout.
inline Bytes mix_presentation(unsigned id, std::initializer_list<unsigned> element_ids,
                              unsigned element_gain_id = 100, unsigned output_gain_id = 200,
                              bool gains_carry_layout = false)
{
    Bytes p;
    leb(p, id);
    leb(p, 1);
    str(p, "en-us");
    str(p, "Main");
    leb(p, 1); // submixes
    leb(p, element_ids.size());
    unsigned n = 0;
    for (unsigned e : element_ids) {
        leb(p, e);
        str(p, "Element");
        u8(p, 1 << 6); // binaural headphones rendering
        leb(p, 0);     // no rendering-config extension
        raw(p, param_definition(element_gain_id + n++, 48000, gains_carry_layout));
        u16(p, 0xFF00); // -1 dB
    }
    raw(p, param_definition(output_gain_id, 48000, gains_carry_layout));
    u16(p, 0x0100); // +1 dB
    leb(p, 1);      // layouts
    u8(p, 0x80 | (0 << 2)); // loudspeakers, stereo
    u8(p, 0);               // info type
    u16(p, 0xE800);         // integrated loudness -24 dB
    u16(p, 0xFF00);         // digital peak -1 dB
    return obu(2, p);
}

} // namespace iamf_obu
