// A seek through a pipe into a fragmented MP4 whose fragments add many
// samples and no key (a trun of a huge count, its key flags lost): the
// seek reads on fragment after fragment and looks where it lands after
// each; what the looks cost the index searches follows the entries added,
// not the entries times the fragments. Beside it the intact twin, a key
// at each fragment's start; both land as on the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxformat/seek.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"

namespace {

using namespace movbuild;

constexpr uint32_t kFragments = 64;
constexpr uint32_t kPerFragment = 2048;

// A trun of `count` samples of the defaults (one byte, one tick, not a
// key) but for its first sample's flags.
Bytes trun_first_flags(uint32_t count, int32_t data_offset, uint32_t first_flags)
{
    Bytes p = vflags(0, 0x005);
    put32(p, count);
    put32(p, static_cast<uint32_t>(data_offset));
    put32(p, first_flags);
    return box("trun", p);
}

Bytes file_of(bool intact)
{
    Bytes file = cat({ftyp("iso6"),
                      box("moov", cat({mvhd(1000, 0), frag_trak(1, "vide", 1000),
                                       mvex({{1, 1, 1, kNonKey}})}))});
    for (uint32_t f = 0; f < kFragments; f++) {
        Bytes data(kPerFragment);
        for (uint32_t n = 0; n < kPerFragment; n++)
            data[n] = static_cast<uint8_t>(f * 7 + n);
        const uint32_t first = intact || f == 0 ? kKey : kNonKey;
        file = cat({file, moof_then_mdat(
                              [&](int32_t at) {
                                  return traf_from_moof(
                                      1, cat({tfdt(uint64_t{f} * kPerFragment),
                                              trun_first_flags(kPerFragment, at, first)}));
                              },
                              data)});
    }
    return file;
}

struct Landed {
    int ret;
    uint64_t looked;
    std::vector<Packet> packets;
};

Landed seek_and_read(const Bytes &file, bool seekable, int64_t ts, int flags)
{
    MovInput in(file, seekable);
    if (in.ret < 0)
        return {in.ret, 0, {}};
    auto *mov = static_cast<KRMovContext *>(in.s->priv_data);
    mov->seek_entries_looked = 0;
    const int ret = kr_mov_read_seek(in.s, 0, ts, flags);
    const uint64_t looked = mov->seek_entries_looked;
    return {ret, looked, read_packets(in.s, nullptr, 300)};
}

TEST(MovPipeSeek, LooksAfterEachFragmentCostTheEntriesAdded)
{
    constexpr int64_t kEntries = int64_t{kFragments} * kPerFragment;
    struct Case {
        const char *name;
        bool intact;
        int64_t ts;
        int flags;
        int64_t lands_at;
    };
    const Case cases[] = {
        {"intact, back into the last fragment", true, kEntries - 10, NXSEEK_FLAG_BACKWARD,
         kEntries - kPerFragment},
        {"keyless, back into the last fragment", false, kEntries - 10, NXSEEK_FLAG_BACKWARD, 0},
        {"intact, forward into the middle", true, kEntries / 2 + 1, 0, kEntries / 2 + kPerFragment},
        {"keyless, forward into the middle", false, kEntries / 2 + 1, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = file_of(c.intact);
        const Landed disk = seek_and_read(file, true, c.ts, c.flags);
        const Landed pipe = seek_and_read(file, false, c.ts, c.flags);
        ASSERT_EQ(pipe.ret < 0, disk.ret < 0);
        if (c.lands_at >= 0) {
            ASSERT_GE(pipe.ret, 0);
            ASSERT_FALSE(pipe.packets.empty());
            EXPECT_EQ(pipe.packets[0].dts, c.lands_at);
        }
        ASSERT_EQ(pipe.packets.size(), disk.packets.size());
        for (size_t i = 0; i < pipe.packets.size(); i++) {
            EXPECT_EQ(pipe.packets[i].dts, disk.packets[i].dts) << i;
            EXPECT_EQ(pipe.packets[i].data, disk.packets[i].data) << i;
        }
        // A look after every fragment that walked the index would cost
        // some thirty times the entries; the seek itself walks them once.
        EXPECT_LE(pipe.looked, 2 * kEntries + 256 * kFragments) << pipe.looked;
    }
}

} // namespace
