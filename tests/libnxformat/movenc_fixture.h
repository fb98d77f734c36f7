// Test helper for the MP4/MOV box writers: an initialised muxer context
// whose tracks are filled with samples by hand, box writing into a memory
// buffer, and a small box reader to pick boxes out of the result by path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/movenc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/mux.h"
#include "libnxutil/dict.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/table_mem.h"
#include "tests/libnxformat/mem_io.h"

using Bytes = std::vector<uint8_t>;

inline uint32_t rb32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint16_t rb16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Bytes a box writer produced, written into a dynamic buffer.
template <typename F>
Bytes write_to_bytes(F write)
{
    NXIOContext *dyn = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&dyn), 0);
    write(dyn);
    uint8_t *buf = nullptr;
    const int size = nxio_close_dyn_buf(dyn, &buf);
    Bytes out(buf, buf + size);
    nx_free(buf);
    return out;
}

// A view of one box inside a byte buffer.
struct Box {
    const uint8_t *data = nullptr; // whole box, header included
    size_t size = 0;
    std::string type;
    explicit operator bool() const { return data != nullptr; }
    const uint8_t *payload() const { return data + 8; }
    size_t payload_size() const { return size - 8; }
    Bytes bytes() const { return Bytes(data, data + size); }
};

// Bytes to skip after the header of a container before its children.
inline size_t child_offset(const std::string &type, const uint8_t *box)
{
    if (type == "meta")
        return 12;
    if (type == "stsd")
        return 16;
    if (type == "wave" || type == "moov" || type == "trak" || type == "mdia" ||
        type == "minf" || type == "stbl" || type == "dinf" || type == "edts" ||
        type == "udta" || type == "ilst" || type == "gmhd" || type == "tmcd" ||
        type == "sv3d" || type == "proj" || type == "vexu" || type == "eyes" ||
        type == "covr" || type == "tapt" || type == "mvex")
        return 8;
    // Sample entries: audio entries of version 0, 1 (MOV) or 2, video entries.
    static const char *const audio[] = {"mp4a", "ac-3", "ec-3", "fLaC", "Opus", "ipcm",
                                        "fpcm", "lpcm", "sowt", "twos", "in24", "in32",
                                        "fl32", "fl64", "alac", "mlpa", "samr", "enca"};
    for (const char *a : audio) {
        if (type == a) {
            const int version = rb16(box + 16);
            return version == 2 ? 72 : version == 1 && type != "ipcm" && type != "fpcm" ? 52 : 36;
        }
    }
    return 86; // visual sample entry
}

inline std::vector<Box> children(const uint8_t *p, size_t size)
{
    std::vector<Box> out;
    size_t off = 0;
    while (off + 8 <= size) {
        const uint32_t len = rb32(p + off);
        if (len < 8 || off + len > size)
            break;
        Box b;
        b.data = p + off;
        b.size = len;
        b.type.assign(reinterpret_cast<const char *>(p + off + 4), 4);
        out.push_back(b);
        off += len;
    }
    return out;
}

// The box at a path such as "moov/trak/mdia/minf/stbl/stts"; "trak#1"
// picks the second box of that type at its level.
inline Box find_box(const Bytes &buf, const std::string &path)
{
    const uint8_t *p = buf.data();
    size_t size = buf.size();
    Box found;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string name = path.substr(start, slash - start);
        int index = 0;
        const size_t hash = name.find('#');
        if (hash != std::string::npos) {
            index = std::stoi(name.substr(hash + 1));
            name = name.substr(0, hash);
        }
        found = Box();
        for (const Box &b : children(p, size)) {
            if (b.type == name && index-- == 0) {
                found = b;
                break;
            }
        }
        if (!found)
            return found;
        const size_t skip = child_offset(found.type, found.data);
        p = found.data + (skip < found.size ? skip : found.size);
        size = found.size > skip ? found.size - skip : 0;
        start = slash + 1;
    }
    return found;
}

struct MovBoxesContextDeleter {
    void operator()(NXFormatContext *s) const { nx_format_free_context(s); }
};

// An initialised muxer without an output: box writers write into memory.
class MovBoxes : public ::testing::Test {
protected:
    MemFile file; // the output init insists on; the boxes go to memory buffers
    std::unique_ptr<NXFormatContext, MovBoxesContextDeleter> s;

    void TearDown() override { release(); }
    void release()
    {
        if (s)
            s->pb = nullptr;
        s.reset();
    }
    void open(const NXOutputFormat *fmt, const char *movflags = nullptr)
    {
        release();
        NXFormatContext *c = nullptr;
        ASSERT_EQ(nx_format_alloc_output_context(&c, fmt, nullptr, "out"), 0);
        s.reset(c);
        file.make_writer();
        s->pb = file.pb;
        if (movflags) {
            ASSERT_GE(nx_opt_set(s->priv_data, "movflags", movflags, 0), 0);
        }
    }
    KRMovMuxContext *mov() { return static_cast<KRMovMuxContext *>(s->priv_data); }
    KRMovMuxTrack *track(int i) { return &mov()->tracks[i]; }

    NXStream *video(NXCodecID id, int w = 64, int h = 48, NXRational tb = {1, 25})
    {
        NXStream *st = nx_format_new_stream(s.get(), nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = id;
        st->codecpar->width = w;
        st->codecpar->height = h;
        st->time_base = tb;
        st->avg_frame_rate = {tb.den, tb.num};
        return st;
    }
    NXStream *audio(NXCodecID id, int rate = 48000, int channels = 2)
    {
        NXStream *st = nx_format_new_stream(s.get(), nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = id;
        st->codecpar->sample_rate = rate;
        // PCM comes without a frame size; coded audio has one.
        st->codecpar->frame_size = nx_bits_per_sample(id) ? 0 : 1024;
        nx_channel_layout_default(&st->codecpar->ch_layout, channels);
        st->time_base = {1, rate};
        return st;
    }
    static void set_extradata(NXStream *st, const Bytes &b)
    {
        auto *p = static_cast<uint8_t *>(nx_mallocz(b.size() + 64));
        memcpy(p, b.data(), b.size());
        st->codecpar->extradata = p;
        st->codecpar->extradata_size = static_cast<int>(b.size());
    }
    int init() { return nx_format_init_output(s.get(), nullptr); }

    // Sets the configuration of the track's first sample description.
    static void set_config(KRMovMuxTrack *t, const Bytes &b)
    {
        nx_freep(&t->extradata[0]);
        t->extradata[0] = static_cast<uint8_t *>(nx_mallocz(b.size() + 64));
        memcpy(t->extradata[0], b.data(), b.size());
        t->extradata_size[0] = static_cast<int32_t>(b.size());
    }

    // Appends n samples as packet intake would store them: contiguous in the
    // file from pos, with the given size and duration, every key-th a sync
    // sample (key 0: none).
    static void add_samples(KRMovMuxTrack *t, int n, uint32_t size, int64_t duration,
                            int key = 1, int64_t pos = 1000, int32_t cts = 0, int entries = 1)
    {
        const int first = t->entry_count;
        ASSERT_EQ(nx_table_resize_array(&t->samples, static_cast<size_t>(first + n)), 0);
        if (t->start_dts == NX_NOPTS_VALUE) {
            t->start_dts = 0;
            t->start_cts = cts;
        }
        int64_t next_pos = first ? t->samples[first - 1].pos + t->samples[first - 1].size : pos;
        for (int i = 0; i < n; i++) {
            KRMovSample &e = t->samples[first + i];
            e = {};
            e.pos = next_pos;
            e.dts = t->track_duration + t->start_dts;
            e.cts = cts;
            e.pts = e.dts + cts;
            e.size = size;
            e.entries = entries;
            e.samples_in_chunk = entries;
            if (key && (first + i) % key == 0) {
                e.flags = KR_MOV_SYNC_SAMPLE;
                t->has_keyframes++;
            }
            next_pos += size;
            t->track_duration += duration;
            t->media_sample_count += entries;
        }
        t->entry_count += n;
        t->samples_capacity = static_cast<uint32_t>(t->entry_count);
        t->end_pts = t->start_dts + t->track_duration + cts;
    }

    Bytes moov()
    {
        return write_to_bytes([&](NXIOContext *pb) {
            EXPECT_GE(kr_mov_write_moov(pb, mov(), s.get()), 0);
        });
    }
};
