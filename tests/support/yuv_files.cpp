/*
 * Loads 4:2:0 video into memory, measures the luma error between two sequences and writes packets
 * into an IVF file. Both readers take the whole file as one string and cut it into pieces of
 * frame_bytes(), so width, height and depth have to be set before that size is asked for. The
 * comparison relies on the Y plane coming first in each stored frame. Calls share no state.
 */
#include "tests/support/yuv_files.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace {

// *ok tells only whether the file opened; an empty file gives true and an empty string.
std::string read_all(const std::string &path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the low byte first whatever the host's byte order, and drops bits beyond the given number
// of bytes.
void put_le(std::string &s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Index i counts samples, not bytes. The data is read as unsigned bytes, since a plain char may be
// negative above 0x7F.
int sample(const std::string &frame, size_t i, int bytes)
{
    const auto *p = reinterpret_cast<const uint8_t *>(frame.data()) + i * bytes;
    return bytes == 2 ? p[0] | p[1] << 8 : p[0];
}

} // namespace

size_t YuvFrames::frame_bytes() const
{
    const size_t bytes = depth > 8 ? 2 : 1;
    // Chroma sizes round up for odd dimensions: 5x3 has chroma planes of 3x2, so a frame is 15 + 2
    // * 6 = 27 bytes at 8 bits and 54 at 10.
    const size_t cw = (static_cast<size_t>(width) + 1) / 2, ch = (static_cast<size_t>(height) + 1) / 2;
    return (static_cast<size_t>(width) * height + 2 * cw * ch) * bytes;
}

// Frames read before a broken one stay in *out, so its contents count only when the result is
// true.
bool read_y4m(const std::string &path, YuvFrames *out)
{
    bool ok = false;
    const std::string data = read_all(path, &ok);
    const size_t eol = data.find('\n');
    if (!ok || data.compare(0, 10, "YUV4MPEG2 ") || eol == std::string::npos)
        return false;
    *out = YuvFrames{};
    // The signature matched and holds no newline, so eol is at least 10 and the length cannot
    // wrap.
    std::istringstream header(data.substr(10, eol - 10));
    std::string tag;
    while (header >> tag) {
        // Tags are told apart by their first letter and may come in any order; the accepted 8-bit
        // C tags leave depth at 8, and other letters are ignored.
        if (tag[0] == 'W')
            out->width = std::atoi(tag.c_str() + 1);
        else if (tag[0] == 'H')
            out->height = std::atoi(tag.c_str() + 1);
        else if (tag == "C420p10")
            out->depth = 10;
        else if (tag[0] == 'C' && tag != "C420jpeg" && tag != "C420p" && tag != "C420mpeg2" &&
                 tag != "C420paldv")
            return false;
    }
    // Catches missing tags as well as unreadable numbers, which atoi turns into 0.
    if (out->width <= 0 || out->height <= 0)
        return false;
    const size_t size = out->frame_bytes();
    size_t pos = eol + 1;
    while (pos < data.size()) {
        // The FRAME line is skipped up to its newline because it may carry parameters of its own.
        const size_t end = data.find('\n', pos);
        if (end == std::string::npos || data.compare(pos, 5, "FRAME") ||
            data.size() - (end + 1) < size)
            return false;
        out->frames.push_back(data.substr(end + 1, size));
        pos = end + 1 + size;
    }
    return true;
}

bool read_raw_420(const std::string &path, int width, int height, int depth, YuvFrames *out)
{
    bool ok = false;
    const std::string data = read_all(path, &ok);
    *out = YuvFrames{width, height, depth, {}};
    const size_t size = out->frame_bytes();
    // The size is tested for zero before it is used as a divisor.
    if (!ok || !size || data.size() % size)
        return false;
    // An empty file passes the check above and gives true with no frames.
    for (size_t pos = 0; pos < data.size(); pos += size)
        out->frames.push_back(data.substr(pos, size));
    return true;
}

double luma_psnr(const YuvFrames &a, const YuvFrames &b)
{
    if (a.width != b.width || a.height != b.height || a.depth != b.depth ||
        a.frames.size() != b.frames.size() || a.frames.empty())
        return -1;
    const int bytes = a.depth > 8 ? 2 : 1;
    const size_t luma = static_cast<size_t>(a.width) * a.height;
    double sse = 0;
    for (size_t f = 0; f < a.frames.size(); f++)
        for (size_t i = 0; i < luma; i++) {
            // Only the first width * height samples of each frame are read, which leaves out
            // chroma.
            const double d = sample(a.frames[f], i, bytes) - sample(b.frames[f], i, bytes);
            sse += d * d;
        }
    // Identical planes would otherwise divide by zero below.
    if (sse == 0)
        return std::numeric_limits<double>::infinity();
    // 255 at 8 bits and 1023 at 10. A mean squared error of 1 at 8 bits gives 10 * log10(65025),
    // about 48.1 dB.
    const double peak = (1 << a.depth) - 1;
    return 10 * std::log10(peak * peak * static_cast<double>(luma * a.frames.size()) / sse);
}

bool write_ivf(const std::string &path, int width, int height,
               const std::vector<std::string> &packets, int timebase_den)
{
    std::string out = "DKIF";
    put_le(out, 0, 2);
    // The header's own length: the fields from the signature to the last 4 zero bytes add up to
    // 32.
    put_le(out, 32, 2);
    out += "AV01";
    put_le(out, static_cast<uint64_t>(width), 2);
    put_le(out, static_cast<uint64_t>(height), 2);
    put_le(out, static_cast<uint64_t>(timebase_den), 4);
    put_le(out, 1, 4);
    put_le(out, packets.size(), 4);
    put_le(out, 0, 4);
    uint64_t pts = 0;
    for (const std::string &p : packets) {
        // Each packet is preceded by 12 bytes, its size and a 64-bit timestamp that goes up by one
        // per packet.
        put_le(out, p.size(), 4);
        put_le(out, pts++, 8);
        out += p;
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}
