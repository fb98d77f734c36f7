// WAV reading and comparison of decoded audio against references.
#include "tests/support/wav_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Built from single bytes, so p needs no alignment and the result does not depend on the host's
// byte order. The top byte is made unsigned before the shift because a value such as 0x80 shifted
// by 24 does not fit an int.
uint32_t rl32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

unsigned rl16(const uint8_t *p)
{
    return p[0] | (p[1] << 8);
}

// Scales every type to 16-bit units so that files of different widths can be subtracted directly.
// For S24 it reads from p - 1, so the caller must provide one readable byte before the sample.
double sample_at(const uint8_t *p, WavSampleType type)
{
    switch (type) {
    case WavSampleType::S16:
        return (int16_t)rl16(p);
    case WavSampleType::S24:
        // The mask clears the byte before the sample, leaving v * 256 with its sign in bit 31.
        // Bytes 00 01 00 (v = 256) give 0x00010000, and 65536 / 65536 is 1.0.
        return (int32_t)(rl32(p - 1) & 0xffffff00u) / 65536.0; // (v << 8) >> 8 / 256
    case WavSampleType::S32:
        return (int32_t)rl32(p) / 65536.0;
    case WavSampleType::F32: {
        const uint32_t bits = rl32(p);
        float f;
        std::memcpy(&f, &bits, 4);
        return f * 32768.0;
    }
    }
    return 0;
}

void put16(std::vector<uint8_t> &v, unsigned x)
{
    v.push_back(x & 0xff);
    v.push_back((x >> 8) & 0xff);
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    put16(v, x & 0xffff);
    put16(v, x >> 16);
}

} // namespace

int wav_sample_bytes(WavSampleType type)
{
    switch (type) {
    case WavSampleType::S16:
        return 2;
    case WavSampleType::S24:
        return 3;
    default:
        return 4;
    }
}

WavAudio wav_from_samples(const void *data, size_t bytes, WavSampleType type, int channels,
                          int sample_rate)
{
    WavAudio w;
    w.sample_rate = sample_rate;
    w.channels = channels;
    w.type = type;
    const int size = wav_sample_bytes(type);
    // With no channels the divisor falls back to one sample, which avoids a division by zero, and
    // n below becomes 0.
    const size_t frame = (size_t)size * (channels > 0 ? channels : 1);
    // Whole frames only: 10 bytes of S16 stereo have a frame of 4 bytes, so n is 2 * 2 = 4 samples
    // and the last 2 bytes are dropped.
    const size_t n = bytes / frame * (channels > 0 ? channels : 0);
    // A 24-bit sample is read as the top three bytes of a 32-bit word, so
    // it is copied behind one spare byte.
    std::vector<uint8_t> buf(1 + bytes);
    // memcpy must not be given a null pointer even for zero bytes, and empty input may come with
    // one.
    if (bytes)
        std::memcpy(buf.data() + 1, data, bytes);
    w.samples.resize(n);
    for (size_t i = 0; i < n; i++)
        w.samples[i] = sample_at(buf.data() + 1 + i * size, type);
    return w;
}

// Walks the chunk list from byte 12 and stops at the first data chunk, which must follow a fmt
// chunk. *out is written only on success, and error may be null.
bool parse_wav(const uint8_t *data, size_t size, WavAudio *out, std::string *error)
{
    auto fail = [error](const char *why) {
        if (error)
            *error = why;
        return false;
    };
    if (size < 12 || std::memcmp(data, "RIFF", 4) || std::memcmp(data + 8, "WAVE", 4))
        return fail("not a RIFF/WAVE file");
    size_t pos = 12;
    bool have_fmt = false;
    int format = 0, channels = 0, rate = 0, bits = 0;
    // A chunk header takes 8 bytes, so a shorter tail ends the walk.
    while (pos + 8 <= size) {
        const uint8_t *chunk = data + pos;
        const uint32_t len = rl32(chunk + 4);
        const size_t body = pos + 8;
        if (!std::memcmp(chunk, "fmt ", 4)) {
            if (len < 16 || body + 16 > size)
                return fail("short fmt chunk");
            // Only the format tag, channel count, rate and bit depth are read; the byte rate and
            // block size at offsets 8 to 13 are skipped.
            format = rl16(data + body);
            channels = rl16(data + body + 2);
            rate = (int)rl32(data + body + 4);
            bits = rl16(data + body + 14);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes.
            if (format == 0xfffe && len >= 26 && body + 26 <= size)
                format = rl16(data + body + 24);
            have_fmt = true;
        } else if (!std::memcmp(chunk, "data", 4)) {
            if (!have_fmt)
                return fail("data chunk before fmt chunk");
            WavSampleType type;
            if (format == 1 && bits == 16)
                type = WavSampleType::S16;
            else if (format == 1 && bits == 24)
                type = WavSampleType::S24;
            else if (format == 1 && bits == 32)
                type = WavSampleType::S32;
            else if (format == 3 && bits == 32)
                type = WavSampleType::F32;
            else
                return fail("unsupported sample format");
            if (channels <= 0)
                return fail("no channels");
            // Writers that stream leave the length at 0 or too large.
            size_t avail = size - body;
            // With a length of 0 or one past the end, avail stays at everything left in the
            // buffer.
            if (len && len < avail)
                avail = len;
            *out = wav_from_samples(data + body, avail, type, channels, rate);
            return true;
        }
        // Chunks are padded to an even length that len does not count: for len 5 the next header
        // is 6 bytes after body.
        pos = body + len + (len & 1);
    }
    return fail("no data chunk");
}

// An empty file opens without error and is then rejected by parse_wav's size check.
bool read_wav(const std::string &path, WavAudio *out, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    return parse_wav(bytes.data(), bytes.size(), out, error);
}

std::vector<uint8_t> make_wav(const void *data, size_t bytes, WavSampleType type, int channels,
                              int sample_rate)
{
    const int size = wav_sample_bytes(type);
    // Float: format 3 with an empty extension and a fact chunk; integers
    // beyond 16-bit stereo: the extensible form readers expect there.
    const bool is_float = type == WavSampleType::F32;
    // True for S24 and S32 with any channel count, and for S16 only above two channels.
    const bool extensible = !is_float && (type != WavSampleType::S16 || channels > 2);
    const uint32_t fmt_len = extensible ? 40 : is_float ? 18 : 16;
    std::vector<uint8_t> v;
    // The longest header is the extensible one with 68 bytes, so 80 also leaves room for the pad
    // byte.
    v.reserve(80 + bytes);
    v.insert(v.end(), {'R', 'I', 'F', 'F'});
    // Counts all that follows this field: "WAVE", the fmt chunk, the fact chunk if present, and
    // the data chunk with its padding. Four bytes of S16 stereo give 4 + 8 + 16 + 8 + 4 = 40, in a
    // file of 48 bytes.
    put32(v, (uint32_t)(4 + 8 + fmt_len + (is_float ? 12 : 0) + 8 + bytes + (bytes & 1)));
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, fmt_len);
    put16(v, extensible ? 0xfffe : is_float ? 3 : 1);
    put16(v, channels);
    put32(v, sample_rate);
    put32(v, (uint32_t)(sample_rate * channels * size));
    put16(v, channels * size);
    put16(v, size * 8);
    if (is_float)
        put16(v, 0);
    if (extensible) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format
        // make 22, which brings fmt_len to 16 + 2 + 22 = 40.
        put16(v, 22);
        put16(v, size * 8);
        // Mono is front centre; otherwise the lowest bits are set, one per channel, so 6 channels
        // give 0x3f. From 32 channels on the mask is 0, since shifting a 32-bit value by 32 is
        // undefined.
        put32(v, channels == 1 ? 0x4 : channels < 32 ? (1u << channels) - 1 : 0);
        // The sub-format starts at offset 24 of the chunk body, where parse_wav looks for it.
        put16(v, 1);
        v.insert(v.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00,
                           0x38, 0x9b, 0x71});
    }
    if (is_float) {
        v.insert(v.end(), {'f', 'a', 'c', 't'});
        put32(v, 4);
        // The fact chunk holds the length in frames: 800 bytes of stereo float are 800 / 8 = 100.
        put32(v, (uint32_t)(bytes / (size_t)(size * (channels > 0 ? channels : 1))));
    }
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, (uint32_t)bytes);
    const auto *p = static_cast<const uint8_t *>(data);
    v.insert(v.end(), p, p + bytes);
    // The pad byte is part of the RIFF size but not of the data chunk's own length.
    if (bytes & 1)
        v.push_back(0);
    return v;
}

bool WavComparison::within(double max_rms, double max_peak) const
{
    if (!compared || channels.empty())
        return false;
    // Written as a negated <= so that a NaN difference fails; a plain > would let it pass.
    for (const WavChannelDiff &c : channels)
        if (!(c.rms <= max_rms) || !(c.peak <= max_peak))
            return false;
    return true;
}

std::string WavComparison::text() const
{
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "ours %d Hz %d ch %lld frames, ref %d Hz %d ch %lld frames, compared %lld",
                  ours_rate, ours_channels, (long long)ours_frames, ref_rate, ref_channels,
                  (long long)ref_frames, (long long)compared);
    std::string s = buf;
    for (size_t c = 0; c < channels.size(); c++) {
        std::snprintf(buf, sizeof(buf), "; ch%zu rms %.4f peak %.1f", c, channels[c].rms,
                      channels[c].peak);
        s += buf;
    }
    return s;
}

// Rates are recorded but not acted on: frames are paired by index even when the rates differ, so
// callers check same_format() for that.
WavComparison compare_wav(const WavAudio &ours, const WavAudio &ref, int64_t offset,
                          int64_t count)
{
    WavComparison r;
    r.ours_rate = ours.sample_rate;
    r.ref_rate = ref.sample_rate;
    r.ours_channels = ours.channels;
    r.ref_channels = ref.channels;
    r.ours_frames = ours.frames();
    r.ref_frames = ref.frames();
    // One of the two starts is always 0. An offset of 5 skips 5 frames of ours, and -5 skips 5 of
    // ref, so two files of 100 frames have 95 in common.
    const int64_t ours_start = std::max<int64_t>(offset, 0);
    const int64_t ref_start = std::max<int64_t>(-offset, 0);
    int64_t n = std::min(r.ours_frames - ours_start, r.ref_frames - ref_start);
    if (count >= 0)
        n = std::min(n, count);
    // An offset beyond the end of either file makes n negative, which counts as nothing to
    // compare.
    n = std::max<int64_t>(n, 0);
    const int ch = std::min(ours.channels, ref.channels);
    r.compared = ch > 0 ? n : 0;
    r.channels.resize(std::max(ch, 0));
    for (int c = 0; c < ch; c++) {
        double sum = 0, peak = 0;
        for (int64_t j = 0; j < n; j++) {
            // Each side is indexed with its own channel count, so a stereo file can be compared
            // with a mono one on channel 0.
            const double d = ours.samples[(size_t)((ours_start + j) * ours.channels + c)] -
                             ref.samples[(size_t)((ref_start + j) * ref.channels + c)];
            sum += d * d;
            // std::max keeps the old peak when d is NaN, so a NaN sample shows up in rms only.
            peak = std::max(peak, std::fabs(d));
        }
        r.channels[c].rms = n ? std::sqrt(sum / (double)n) : 0;
        r.channels[c].peak = peak;
    }
    return r;
}
