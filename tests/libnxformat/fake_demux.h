// A scripted demuxer for the reading, discovery and timing tests. The input
// is "FAKE" followed by fixed-size records: stream (u8), flags (u8), pts,
// dts (le64), duration (le32), then `payload` bytes whose first byte is the
// record's tag. Fixed records let the demuxer find its place again after
// any seek, as the end-of-file timing estimate needs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"

namespace fakedmx {

// The default time base of 1/1000 makes timestamps milliseconds.
struct Stream {
    NXMediaType type;
    NXCodecID codec;
    int tb_num = 1, tb_den = 1000;
    // Further set-up of the new stream (codec parameters, durations ...).
    std::function<void(NXStream *)> setup;
};

// stream is an index into Config::streams. It and flags are stored in one byte each, so values
// above 255 lose their upper bits.
struct Rec {
    int stream;
    int flags;
    int64_t pts, dts;
    int duration = 0;
    uint8_t tag = 0;
};

// payload has to be the same when build() lays out the records and when read_packet() takes them
// apart, or the record boundaries no longer match.
struct Config {
    std::vector<Stream> streams;
    int payload = 8;
    int packets_read = 0;
    std::function<void(NXFormatContext *)> after_header;
};
// Shared by all users in the program and not reset here, packets_read included, so a test has to
// set it up before building or opening an input.
inline Config cfg;

constexpr int kHeader = 4;
inline int record_size()
{
    // The 22 bytes are 1 + 1 + 8 + 8 + 4 for the fixed fields; with the default payload a record
    // takes 30.
    return 22 + cfg.payload;
}

inline int read_header(NXFormatContext *s)
{
    uint8_t magic[4];
    if (nxio_read(s->pb, magic, 4) != 4)
        return NXERROR_INVALIDDATA;
    for (const Stream &f : cfg.streams) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        if (!st)
            return NXERROR(ENOMEM);
        st->codecpar->codec_type = f.type;
        st->codecpar->codec_id = f.codec;
        // The time base is set before setup runs, so setup can rely on it or replace it.
        kr_set_pts_info(st, 64, static_cast<unsigned>(f.tb_num), static_cast<unsigned>(f.tb_den));
        if (f.setup)
            f.setup(st);
    }
    if (cfg.after_header)
        cfg.after_header(s);
    return 0;
}

inline int read_packet(NXFormatContext *s, NXPacket *pkt)
{
    const int64_t pos = nxio_tell(s->pb);
    // Zero means a record starts here. With 30-byte records, position 50 gives 46 % 30 = 16, so
    // reading goes on at 50 - 16 + 30 = 64, the next start. Inside the magic, -1 forces a move to
    // the first record.
    const int64_t rel = pos < kHeader ? -1 : (pos - kHeader) % record_size();
    if (rel) {
        const int64_t next =
            pos < kHeader ? kHeader : pos - rel + record_size();
        if (nxio_seek(s->pb, next, SEEK_SET) < 0)
            return NXERROR_EOF;
    }
    const int64_t at = nxio_tell(s->pb);
    const int stream = nxio_r8(s->pb);
    // The end shows only after a read has failed, so it is tested after the first byte; otherwise
    // that byte would pass for stream 0.
    if (nxio_feof(s->pb))
        return NXERROR_EOF;
    const int flags = nxio_r8(s->pb);
    const int64_t pts = static_cast<int64_t>(nxio_rl64(s->pb));
    const int64_t dts = static_cast<int64_t>(nxio_rl64(s->pb));
    const int duration = static_cast<int>(nxio_rl32(s->pb));
    const int ret = nx_get_packet(s->pb, pkt, cfg.payload);
    if (ret < 0)
        return ret;
    if (ret < cfg.payload)
        return NXERROR_EOF;
    pkt->stream_index = stream;
    pkt->flags |= flags;
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
    // The record's first byte, not its payload's, so a seek to pos needs no realignment.
    pkt->pos = at;
    cfg.packets_read++;
    return 0;
}

inline NXInputFormat make_format(const char *name, int flags = 0)
{
    // The name pointer is stored, not copied, so the string must outlive the format.
    NXInputFormat f{};
    f.name = name;
    f.long_name = "scripted test input";
    f.flags = flags;
    f.read_header = read_header;
    f.read_packet = read_packet;
    return f;
}

inline std::vector<uint8_t> build(const std::vector<Rec> &recs)
{
    std::vector<uint8_t> out = {'F', 'A', 'K', 'E'};
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const Rec &r : recs) {
        out.push_back(static_cast<uint8_t>(r.stream));
        out.push_back(static_cast<uint8_t>(r.flags));
        le(static_cast<uint64_t>(r.pts), 8);
        le(static_cast<uint64_t>(r.dts), 8);
        le(static_cast<uint32_t>(r.duration), 4);
        out.push_back(r.tag);
        // The tag is the first payload byte, so payload must be at least 1; zero would turn into a
        // huge count here.
        out.insert(out.end(), static_cast<size_t>(cfg.payload - 1), 0);
    }
    return out;
}

// Opens the records through a caller-supplied I/O context.
struct Input {
    std::unique_ptr<MemFile> mem;
    NXFormatContext *s = nullptr;

    // The destructor body runs before the members are destroyed, so mem still backs the I/O
    // context while the input closes.
    ~Input() { nx_format_close_input(&s); }

    int open(const std::vector<Rec> &recs, const NXInputFormat *fmt,
             const std::function<void(NXFormatContext *)> &prepare = nullptr)
    {
        mem = std::make_unique<MemFile>(build(recs));
        s = nxformat_alloc_context();
        s->pb = mem->pb;
        // Runs before the open, so it can set options that already affect header reading.
        if (prepare)
            prepare(s);
        return nx_format_open_input(&s, "mem", fmt, nullptr);
    }
};

} // namespace fakedmx
