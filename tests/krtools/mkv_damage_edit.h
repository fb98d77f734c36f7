// Test helper for the runs of the built program on damaged Matroska files:
// an element picked by its path in the tree and damaged as a damaged
// download or disk leaves it (made a Void over the same bytes, or its
// value's bytes made 0xFF), and every packet of a copy read back, to
// compare with the copy of the intact file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/mathematics.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace mkv_damage {

using Bytes = std::vector<uint8_t>;

// One step of a path through the element tree: the n-th child of an id.
struct Step {
    uint32_t id;
    int n = 0;
};

inline const EbmlNode *element(const EbmlTree &tree, const std::vector<Step> &path)
{
    const EbmlNode *node = &tree.root();
    for (const Step &s : path) {
        const std::vector<const EbmlNode *> all = node->all(s.id);
        if (s.n >= (int)all.size())
            return nullptr;
        node = all[s.n];
    }
    return node;
}

// The element's id and size replaced by a Void element that spans the same
// bytes: its size field takes the bytes the id gave up (8 at most; what a
// longer header leaves over joins the Void's data).
inline Bytes make_void(const Bytes &b, const EbmlNode &n)
{
    const size_t header = n.data_offset - n.offset;
    const size_t len = std::min<size_t>(header - 1, 8);
    const uint64_t size = n.size + (header - 1 - len);
    Bytes out = b;
    out[n.offset] = EBML_ID_VOID;
    for (size_t i = 0; i < len; i++)
        out[n.offset + 1 + i] = (uint8_t)(size >> (8 * (len - 1 - i)));
    out[n.offset + 1] |= (uint8_t)(0x80 >> (len - 1));
    return out;
}

inline Bytes make_ff(const Bytes &b, const EbmlNode &n)
{
    Bytes out = b;
    std::fill(out.begin() + (std::ptrdiff_t)n.data_offset,
              out.begin() + (std::ptrdiff_t)(n.data_offset + n.size), 0xff);
    return out;
}

// A damage of the element at a path: "void" or "ff"; empty when the file
// has no such element.
inline std::function<Bytes(const Bytes &)> damage(const char *kind, std::initializer_list<Step> path)
{
    const std::vector<Step> steps(path);
    const bool is_void = std::string(kind) == "void";
    return [steps, is_void](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *node = element(tree, steps);
        if (!node)
            return Bytes();
        return is_void ? make_void(b, *node) : make_ff(b, *node);
    };
}

struct Packet {
    std::string bytes;
    int64_t pts, dts; // microseconds
    bool operator==(const Packet &) const = default;
};

struct Stream {
    int codec_id;
    std::vector<Packet> packets;
};

// Every packet of every stream of a file, in order; empty when it does
// not open.
inline std::vector<Stream> streams_of(const std::string &path)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return {};
    std::vector<Stream> out(ic->nb_streams);
    for (unsigned i = 0; i < ic->nb_streams; i++)
        out[i].codec_id = ic->streams[i]->codecpar->codec_id;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        out[pkt->stream_index].packets.push_back(
            {std::string(reinterpret_cast<const char *>(pkt->data), pkt->size),
             nx_rescale_q(pkt->pts, st->time_base, {1, 1000000}),
             nx_rescale_q(pkt->dts, st->time_base, {1, 1000000})});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// Whether every packet of `part` is one of `whole`, in order, at its
// presentation time less `shift` (decoding times are derived again around
// a lost picture).
inline bool in_order_within(const std::vector<Packet> &part, const std::vector<Packet> &whole, int64_t shift = 0)
{
    size_t at = 0;
    for (const Packet &p : part) {
        while (at < whole.size() && !(whole[at].bytes == p.bytes && whole[at].pts - shift == p.pts))
            at++;
        if (at == whole.size())
            return false;
        at++;
    }
    return true;
}

inline std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// A damaged copy: a test file, its damage, and what the copy must show.
struct Row {
    const char *name;
    const char *file;
    std::function<Bytes(const Bytes &)> damage;
    int exit;         // the exit status
    const char *last; // the last line holds this ("" not checked)
    const char *log;  // the log holds this ("" not checked)
    // Per stream of the intact file's copy: "same" (the same packets at
    // the same times), "whole" (the same packets at the same presentation
    // times: a copy's decoding times may follow another track's first
    // time), "-" (left out), "less" (some packets missing, every other one
    // the same at the same time; "later": at its time less a second),
    // "prefix" (raw samples: the first ones kept), "named" (the damaged
    // track, which the last line names: not compared), "samples" (raw
    // samples, which the copy chunks its own way: every byte, from the
    // same time); empty when no copy is made. A copy's chapters are its
    // chapters, not a stream: an MP4 copy of h264-mp3-chapters.mkv holds
    // two streams.
    std::vector<const char *> streams;
    // The streams copied, of the damaged file and of the intact one.
    const char *maps = "-map 0";
};

inline void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

// Copies the row's file, damaged, into `dir` with the program (to
// out_ext), and checks the run and every stream against the copy of the
// intact file.
inline void check_damaged_copy(const Row &r, const std::string &dir, const std::string &out_ext)
{
    const std::string ext = std::filesystem::path(r.file).extension().string();
    const Bytes intact = read_file_bytes(test_data_path(r.file));
    ASSERT_FALSE(intact.empty());
    const Bytes damaged = r.damage(intact);
    ASSERT_EQ(damaged.size(), intact.size());
    ASSERT_NE(damaged, intact);
    const std::string in = dir + "in" + ext, out = dir + "out" + out_ext;
    const std::string good_out = dir + "intact" + out_ext;
    write_file_bytes(in, damaged);

    int code = 0;
    const std::string maps = std::string(" ") + r.maps + " ";
    const std::string log = korvid("-i " + quoted(in) + maps + "-c copy " + quoted(out), &code);
    const std::string last = last_line(log);
    std::printf("[ mkv      ] %-34s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    EXPECT_EQ(log.find("patches welcome"), std::string::npos) << log;
    if (r.streams.empty())
        return;

    int good_code = 0;
    korvid("-i " + quoted(test_data_path(r.file)) + maps + "-c copy " + quoted(good_out), &good_code);
    ASSERT_EQ(good_code, 0);
    const std::vector<Stream> whole = streams_of(good_out);
    const std::vector<Stream> got = streams_of(out);
    ASSERT_EQ(whole.size(), r.streams.size());
    for (size_t i = 0; i < whole.size(); i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const std::string want = r.streams[i];
        const Stream *same_codec = nullptr;
        for (const Stream &s : got)
            if (s.codec_id == whole[i].codec_id)
                same_codec = &s;
        if (want == "-") {
            EXPECT_EQ(same_codec, nullptr);
            continue;
        }
        ASSERT_NE(same_codec, nullptr) << log;
        const std::vector<Packet> &kept = same_codec->packets, &all = whole[i].packets;
        if (want == "named")
            continue;
        if (want == "same" || want == "whole") {
            EXPECT_EQ(kept.size(), all.size()) << log;
            EXPECT_TRUE(want == "same" ? kept == all : in_order_within(kept, all)) << log;
        } else if (want == "prefix" || want == "samples") {
            // Raw samples, which the copy chunks its own way: the bytes
            // kept are the intact copy's first ones, from the same time.
            std::string kept_bytes, all_bytes;
            for (const Packet &p : kept)
                kept_bytes += p.bytes;
            for (const Packet &p : all)
                all_bytes += p.bytes;
            if (want == "samples")
                EXPECT_EQ(kept_bytes.size(), all_bytes.size());
            else
                EXPECT_LT(kept_bytes.size(), all_bytes.size());
            EXPECT_FALSE(kept_bytes.empty());
            EXPECT_TRUE(all_bytes.compare(0, kept_bytes.size(), kept_bytes) == 0);
            ASSERT_FALSE(kept.empty());
            EXPECT_EQ(kept[0].pts, all[0].pts);
        } else {
            EXPECT_LT(kept.size(), all.size()) << log;
            EXPECT_FALSE(kept.empty());
            // "later": the copy's times start at its first packet, which
            // lay a second into the intact copy.
            EXPECT_TRUE(in_order_within(kept, all, want == "later" ? 1000000 : 0)) << log;
        }
    }
}

} // namespace mkv_damage
