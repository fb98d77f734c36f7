// Test helper: builds fragmented MP4 files in memory: a movie whose tracks
// have empty sample tables and track-extends defaults (PCM tracks among
// them), movie fragments with their media data, segment indexes and the
// random-access box at the end; and reads packets back with their payloads.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/mov.h"
#include "tests/libnxformat/mov_builder.h"

namespace movbuild {

inline void put64(Bytes &b, uint64_t v)
{
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}

// A full box payload: version and 24-bit flags.
inline Bytes vflags(int version, uint32_t flags)
{
    Bytes b;
    put32(b, (static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF));
    return b;
}

// A track whose sample tables are empty except for the description (by
// default one entry of an unknown format).
inline Bytes frag_trak(uint32_t id, const char *handler, uint32_t time_scale,
                       const Bytes &description = {})
{
    const Bytes desc = description.empty() ? plain_stsd(handler) : description;
    return box("trak", cat({tkhd(id, 0, 0),
                            box("mdia", cat({mdhd(time_scale, 0), hdlr(handler),
                                             box("minf", stbl(desc, Table{}))}))}));
}

struct TrackExt {
    uint32_t id, duration, size, flags;
};

inline Bytes trex(const TrackExt &t)
{
    return box("trex", full(0, {t.id, 1, t.duration, t.size, t.flags}));
}

inline Bytes mvex(std::initializer_list<TrackExt> tracks)
{
    Bytes p;
    for (const TrackExt &t : tracks)
        p = cat({p, trex(t)});
    return box("mvex", p);
}

// Sample flags of a key frame and of a frame that depends on others.
constexpr uint32_t kKey = 0x02000000;
constexpr uint32_t kNonKey = 0x01010000;

struct FragSample {
    Bytes data;
    uint32_t duration;
    uint32_t flags;
    int32_t cts;
};

inline Bytes tfdt(uint64_t time, int version = 1)
{
    Bytes p = vflags(version, 0);
    if (version)
        put64(p, time);
    else
        put32(p, static_cast<uint32_t>(time));
    return box("tfdt", p);
}

// A trun with a data offset and every per-sample field.
inline Bytes trun_all(const std::vector<FragSample> &s, int32_t data_offset)
{
    Bytes p = vflags(0, 0xF01);
    put32(p, static_cast<uint32_t>(s.size()));
    put32(p, static_cast<uint32_t>(data_offset));
    for (const FragSample &x : s) {
        put32(p, x.duration);
        put32(p, static_cast<uint32_t>(x.data.size()));
        put32(p, x.flags);
        put32(p, static_cast<uint32_t>(x.cts));
    }
    return box("trun", p);
}

// moof (one traf: tfhd with only the track id, optional tfdt, the extra
// boxes, one trun) followed by the mdat of the samples. The trun's data
// offset counts from the moof, which is the implicit base of its first
// trun.
inline Bytes fragment(uint32_t track_id, int64_t base_time, const std::vector<FragSample> &s,
                      const Bytes &traf_extra = {}, uint32_t stsd_id = 0)
{
    Bytes tfhd_p = vflags(0, stsd_id ? 0x2 : 0);
    put32(tfhd_p, track_id);
    if (stsd_id)
        put32(tfhd_p, stsd_id);
    const Bytes head = cat({box("tfhd", tfhd_p), base_time >= 0 ? tfdt(static_cast<uint64_t>(base_time)) : Bytes{},
                            traf_extra});
    auto build = [&](int32_t off) {
        Bytes mfhd = full(0, {1});
        return box("moof", cat({box("mfhd", mfhd), box("traf", cat({head, trun_all(s, off)}))}));
    };
    const Bytes probe = build(0);
    Bytes data;
    for (const FragSample &x : s)
        data.insert(data.end(), x.data.begin(), x.data.end());
    return cat({build(static_cast<int32_t>(probe.size() + 8)), box("mdat", data)});
}

// A sound description of 16-bit mono PCM, little-endian ("sowt"), at 48 kHz:
// a stream the program copies as it is.
inline Bytes pcm_stsd()
{
    Bytes p(6, 0);
    put16(p, 1);             // data reference index
    p.insert(p.end(), 8, 0); // version, revision, vendor
    put16(p, 1);             // channels
    put16(p, 16);            // bits
    put32(p, 0);             // compression id, packet size
    put32(p, 48000u << 16);
    return stsd({box("sowt", p)});
}

// A movie of `tracks` PCM tracks (ids from 1) whose samples are all in
// fragments, the defaults of each giving samples of `size` bytes lasting
// one tick.
inline Bytes pcm_movie(uint32_t tracks, uint32_t size)
{
    Bytes traks, exts;
    for (uint32_t id = 1; id <= tracks; id++) {
        traks = cat({traks, frag_trak(id, "soun", 48000, pcm_stsd())});
        exts = cat({exts, trex({id, 1, size, 0})});
    }
    return cat({ftyp("iso6"), box("moov", cat({mvhd(48000, 0), traks, box("mvex", exts)}))});
}

// A sample of 16-bit PCM `size` bytes long appended to `to`, its bytes its
// own: the track, the low byte of its number, then the next byte of it.
inline void put_pcm_sample(Bytes *to, uint32_t track, uint32_t n, uint32_t size)
{
    to->push_back(static_cast<uint8_t>(track));
    to->push_back(static_cast<uint8_t>(n));
    to->insert(to->end(), size - 2, static_cast<uint8_t>(n >> 8));
}

// A movie of `tracks` tracks of 16-bit mono PCM at 48 kHz, its index first,
// whose samples lie track after track: each track's `chunks` chunks of
// `per_chunk` samples together.
inline Bytes pcm_track_after_track(uint32_t tracks, uint32_t chunks, uint32_t per_chunk)
{
    const uint32_t samples = chunks * per_chunk;
    auto head = [&](uint32_t media_at) {
        Bytes traks;
        for (uint32_t id = 1; id <= tracks; id++) {
            Table t;
            t.stts = {{samples, 1}};
            t.const_size = 2;
            t.count = samples;
            t.stsc = {{1, per_chunk, 1}};
            for (uint32_t c = 0; c < chunks; c++)
                t.chunks.push_back(media_at + ((id - 1) * chunks + c) * per_chunk * 2);
            const Bytes trak = box(
                "trak", cat({tkhd(id, 0, 0),
                             box("mdia", cat({mdhd(48000, samples), hdlr("soun"),
                                              box("minf", stbl(pcm_stsd(), t))}))}));
            traks.insert(traks.end(), trak.begin(), trak.end());
        }
        return cat({ftyp("isom"), box("moov", cat({mvhd(48000, samples), traks}))});
    };
    Bytes media;
    for (uint32_t id = 1; id <= tracks; id++)
        for (uint32_t n = 0; n < samples; n++)
            put_pcm_sample(&media, id, n, 2);
    const size_t at = head(0).size() + 8;
    return cat({head(static_cast<uint32_t>(at)), box("mdat", media)});
}

// A trun without per-sample fields: `count` samples of the defaults, with
// its data at `data_offset` from the traf's base or (without) after the
// data of the trun before.
inline Bytes trun_plain(uint32_t count, bool with_offset = false, int32_t data_offset = 0)
{
    Bytes p = vflags(0, with_offset ? 0x001 : 0);
    put32(p, count);
    if (with_offset)
        put32(p, static_cast<uint32_t>(data_offset));
    return box("trun", p);
}

// A traf of a track whose data offsets count from the moof.
inline Bytes traf_from_moof(uint32_t track_id, const Bytes &truns)
{
    Bytes tfhd_p = vflags(0, 0x20000);
    put32(tfhd_p, track_id);
    return box("traf", cat({box("tfhd", tfhd_p), truns}));
}

// A moof of the trafs that trafs(data_at) gives, the boxes `between`, then
// the mdat of `data`, whose first byte lies data_at bytes after the moof's
// start.
template <class Trafs>
Bytes moof_then_mdat(Trafs trafs, const Bytes &data, const Bytes &between = {})
{
    auto moof = [&](int32_t data_at) {
        return box("moof", cat({box("mfhd", full(0, {1})), trafs(data_at)}));
    };
    const int32_t data_at = static_cast<int32_t>(moof(0).size() + between.size() + 8);
    return cat({moof(data_at), between, box("mdat", data)});
}

// The fragmented twin of pcm_track_after_track: `fragments` fragments, each
// holding a trun of `per_trun` samples of `size` bytes a track, each
// track's together.
inline Bytes pcm_fragments_track_after_track(uint32_t tracks, uint32_t fragments,
                                             uint32_t per_trun, uint32_t size)
{
    Bytes file = pcm_movie(tracks, size);
    for (uint32_t f = 0; f < fragments; f++) {
        Bytes data;
        for (uint32_t id = 1; id <= tracks; id++)
            for (uint32_t n = 0; n < per_trun; n++)
                put_pcm_sample(&data, id, f * per_trun + n, size);
        const Bytes fragment = moof_then_mdat(
            [&](int32_t data_at) {
                Bytes trafs;
                for (uint32_t id = 1; id <= tracks; id++) {
                    const int32_t at = data_at + static_cast<int32_t>((id - 1) * per_trun * size);
                    const Bytes t = traf_from_moof(id, trun_plain(per_trun, true, at));
                    trafs.insert(trafs.end(), t.begin(), t.end());
                }
                return trafs;
            },
            data);
        file.insert(file.end(), fragment.begin(), fragment.end());
    }
    return file;
}

// A sidx of version 0 for one track: references of (size, duration).
inline Bytes sidx(uint32_t track_id, uint32_t timescale, uint32_t earliest, uint32_t first_offset,
                  const std::vector<std::pair<uint32_t, uint32_t>> &refs, int version = 0)
{
    Bytes p = vflags(version, 0);
    put32(p, track_id);
    put32(p, timescale);
    put32(p, earliest);
    put32(p, first_offset);
    put16(p, 0);
    put16(p, static_cast<uint32_t>(refs.size()));
    for (auto [size, duration] : refs) {
        put32(p, size);
        put32(p, duration);
        put32(p, 0x90000000);
    }
    return box("sidx", p);
}

// mfra with one tfra of version 1 for a track: (time, moof offset) entries;
// then mfro with the mfra's size.
inline Bytes mfra(uint32_t track_id, const std::vector<std::pair<uint64_t, uint64_t>> &entries)
{
    Bytes p = vflags(1, 0);
    put32(p, track_id);
    put32(p, 0); // one byte each for traf, trun and sample numbers
    put32(p, static_cast<uint32_t>(entries.size()));
    for (auto [time, offset] : entries) {
        put64(p, time);
        put64(p, offset);
        p.push_back(1);
        p.push_back(1);
        p.push_back(1);
    }
    const Bytes tfra = box("tfra", p);
    const uint32_t size = static_cast<uint32_t>(tfra.size() + 8 + 16);
    return box("mfra", cat({tfra, box("mfro", full(0, {size}))}));
}

struct Packet {
    int stream;
    int64_t dts, pts, duration, pos;
    int flags;
    Bytes data;
    Bytes enc_info; // "Encryption info" side data
};

// Reads packets until the demuxer stops; its code goes to *end.
inline std::vector<Packet> read_packets(NXFormatContext *s, int *end = nullptr, size_t max = 100000)
{
    std::vector<Packet> out;
    NXPacket *pkt = nx_packet_create();
    int ret = 0;
    while (out.size() < max && (ret = kr_mov_read_packet(s, pkt)) >= 0) {
        Packet p{pkt->stream_index, pkt->dts, pkt->pts, pkt->duration, pkt->pos, pkt->flags,
                 Bytes(pkt->data, pkt->data + pkt->size), {}};
        size_t n = 0;
        if (const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_ENCRYPTION_INFO, &n))
            p.enc_info.assign(sd, sd + n);
        out.push_back(std::move(p));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    if (end)
        *end = out.size() < max ? ret : 0;
    return out;
}

} // namespace movbuild
