// The H.264 decoder on damaged copies of a CABAC fixture made here (bytes
// flipped, slices cut short): what does not depend on the damage decodes
// exactly as the undamaged file, the rest without a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "tests/support/log_capture.h"
#include "tests/tools/picture_md5.h"

namespace {

// Damage of one packet of h264-high-cabac-bframes.mp4 (4-byte NAL lengths).
enum class Damage { Flip, Cut };

struct NalSpan {
    size_t offset; // of the NAL header byte
    size_t size;
};

std::vector<NalSpan> split_nals(const uint8_t *data, size_t size)
{
    std::vector<NalSpan> out;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const size_t len = (size_t)data[pos] << 24 | (size_t)data[pos + 1] << 16 |
                           (size_t)data[pos + 2] << 8 | data[pos + 3];
        if (len > size - pos - 4)
            break;
        out.push_back({pos + 4, len});
        pos += 4 + len;
    }
    return out;
}

const NalSpan *first_slice(const std::vector<NalSpan> &nals, const uint8_t *data)
{
    for (const NalSpan &n : nals) {
        const int type = data[n.offset] & 0x1F;
        if (n.size > 8 && (type == 1 || type == 5))
            return &n;
    }
    return nullptr;
}

// Damages the first slice of the packet at `where` (a fraction of the
// slice's size): flips one byte's bits, or cuts the slice (and the packet)
// there.
void damage_packet(NXPacket *pkt, Damage kind, double where)
{
    ASSERT_GE(nx_packet_make_writable(pkt), 0);
    const std::vector<NalSpan> nals = split_nals(pkt->data, (size_t)pkt->size);
    const NalSpan *s = first_slice(nals, pkt->data);
    ASSERT_NE(s, nullptr);
    // Past the slice header, which is a few bytes long in this file.
    const size_t at = s->offset + 6 + (size_t)((double)(s->size - 7) * where);
    if (kind == Damage::Flip) {
        pkt->data[at] ^= 0x5A;
        return;
    }
    const size_t len = at - s->offset;
    uint8_t *prefix = pkt->data + s->offset - 4;
    prefix[0] = (uint8_t)(len >> 24);
    prefix[1] = (uint8_t)(len >> 16);
    prefix[2] = (uint8_t)(len >> 8);
    prefix[3] = (uint8_t)len;
    nx_packet_shrink(pkt, (int)at);
}

struct PacketInfo {
    int64_t pts;
    int ref_idc;
    int nal_type;
};

// The packets of the file in decode order.
std::vector<PacketInfo> packet_infos(const std::string &path)
{
    std::vector<PacketInfo> out;
    PictureMd5Options opts;
    opts.filter = [&](int, NXPacket *pkt) {
        const std::vector<NalSpan> nals = split_nals(pkt->data, (size_t)pkt->size);
        const NalSpan *s = first_slice(nals, pkt->data);
        const uint8_t head = s ? pkt->data[s->offset] : 0;
        out.push_back({pkt->pts, head >> 5, head & 0x1F});
        return false;
    };
    std::vector<PictureLine> lines;
    decode_picture_md5(path, opts, &lines);
    return out;
}

struct DamageRun {
    std::vector<PictureLine> lines;
    int result = 0;
};

DamageRun decode_damaged(const std::string &path, int packet, Damage kind, double where,
                         int threads = 1, const char *thread_type = nullptr)
{
    DamageRun run;
    PictureMd5Options opts;
    opts.threads = threads;
    if (thread_type)
        opts.thread_type = thread_type;
    opts.filter = [&](int index, NXPacket *pkt) {
        if (index == packet)
            damage_packet(pkt, kind, where);
        return true;
    };
    run.result = decode_picture_md5(path, opts, &run.lines);
    return run;
}

const char kDamagedFile[] = "h264-high-cabac-bframes.mp4";

// The undamaged file's pictures (checked against its reference with the
// other fixtures) and its packets.
struct Baseline {
    std::string path = test_data_path(kDamagedFile);
    std::vector<std::string> md5s;
    std::vector<PacketInfo> packets;
    Baseline()
    {
        std::vector<PictureLine> lines;
        EXPECT_EQ(decode_picture_md5(path, PictureMd5Options{}, &lines), 0);
        for (const PictureLine &l : lines)
            md5s.push_back(l.md5);
        packets = packet_infos(path);
    }
    // The first packet from the fourth on whose slice passes the test.
    template <typename Pred>
    int find_packet(Pred pred) const
    {
        for (int i = 3; i < (int)packets.size(); i++)
            if (pred(packets[i]))
                return i;
        return -1;
    }
};

TEST(H264CabacDamage, FlippedNonReferencePictureLeavesTheOthersExact)
{
    const Baseline base;
    const std::vector<std::string> &ref = base.md5s;
    const std::vector<PacketInfo> &packets = base.packets;
    const std::string &path = base.path;
    ASSERT_EQ(packets.size(), ref.size());
    const int target = base.find_packet([](const PacketInfo &p) { return p.ref_idc == 0; });
    ASSERT_GE(target, 0) << "no non-reference picture";

    for (const char *type : {(const char *)nullptr, "frame"}) {
        LogCapture quiet;
        const DamageRun run = decode_damaged(path, target, Damage::Flip, 0.5, type ? 4 : 1, type);
        EXPECT_EQ(run.result, 0);
        ASSERT_EQ(run.lines.size(), ref.size());
        int differing = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            if (run.lines[i].pts == packets[target].pts)
                differing += run.lines[i].md5 != ref[i];
            else
                EXPECT_EQ(run.lines[i].md5, ref[i]) << "picture " << i;
        }
        EXPECT_EQ(differing, 1);
    }
}

TEST(H264CabacDamage, CutReferencePictureLeavesEarlierPicturesExact)
{
    const Baseline base;
    const std::vector<std::string> &ref = base.md5s;
    const std::vector<PacketInfo> &packets = base.packets;
    const std::string &path = base.path;
    ASSERT_EQ(packets.size(), ref.size());
    const int target =
        base.find_packet([](const PacketInfo &p) { return p.ref_idc != 0 && p.nal_type == 1; });
    ASSERT_GE(target, 0) << "no non-IDR reference picture";
    std::set<int64_t> before;
    for (int i = 0; i < target; i++)
        before.insert(packets[i].pts);

    LogCapture quiet;
    const DamageRun run = decode_damaged(path, target, Damage::Cut, 0.4);
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.lines.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++) {
        if (before.count(run.lines[i].pts)) {
            EXPECT_EQ(run.lines[i].md5, ref[i]) << "picture " << i;
        }
    }
}

// Every kind of damage at several places of many packets: every picture
// still comes out, and nothing crashes, hangs or reads out of bounds
// (sanitizer builds).
TEST(H264CabacDamage, DamageAnywhereStillGivesEveryPicture)
{
    const Baseline base;
    const std::string &path = base.path;
    const size_t count = base.md5s.size();
    ASSERT_GT(count, 0u);
    LogCapture quiet;
    for (int packet = 0; packet < (int)count; packet += 3) {
        for (const auto &[kind, where] : {std::pair{Damage::Flip, 0.1}, std::pair{Damage::Cut, 0.7},
                                          std::pair{Damage::Flip, 0.8}}) {
            const DamageRun run = decode_damaged(path, packet, kind, where);
            EXPECT_EQ(run.result, 0) << "packet " << packet;
            EXPECT_EQ(run.lines.size(), count) << "packet " << packet;
        }
    }
}

} // namespace
