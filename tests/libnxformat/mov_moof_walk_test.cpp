// The walk of a damaged moof's boxes for where it ends: units of a damaged
// moof whose boxes run on over a small intact moof into the next unit cost
// the file's boxes once, not once per unit, beside their intact twin, also
// behind a walk in vain over more than a million boxes; and a walk that
// meets the boxes of one stopped by its length goes on as far as its own
// length allows; and with the notes of earlier walks, every walk finds what
// it finds without them, also when it starts inside a box an earlier one
// went over.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace movbuild;

Bytes head()
{
    return cat({ftyp("iso6"), box("moov", cat({mvhd(1000, 0), frag_trak(1, "vide", 1000),
                                               mvex({{1, 10, 4, kNonKey}})}))});
}

// A fragment of n samples of 4 bytes from time `from`, the bytes valued
// from `first`.
Bytes frag(int n, int64_t from, uint8_t first)
{
    std::vector<FragSample> s;
    for (int i = 0; i < n; i++)
        s.push_back({Bytes(4, static_cast<uint8_t>(first + i)), 10, i ? kNonKey : kKey, 0});
    return fragment(1, from, s);
}

Bytes header(uint32_t size, const char *type)
{
    Bytes b;
    put32(b, size);
    b.insert(b.end(), type, type + 4);
    return b;
}

// A moof of an mfhd only: 24 bytes.
Bytes small_moof()
{
    return box("moof", box("mfhd", full(0, {1})));
}

// `boxes` empty free boxes after a moof header of size 2 (damaged; its
// walk stops on a box of size 2 after them) or inside a free box (intact).
Bytes empty_boxes(size_t boxes, bool damaged)
{
    if (!boxes)
        return {};
    Bytes out = damaged ? header(2, "moof")
                        : header(static_cast<uint32_t>(8 * boxes + 16), "free");
    const Bytes one = header(8, "free");
    out.reserve(8 * boxes + 16);
    for (size_t i = 0; i < boxes; i++)
        out.insert(out.end(), one.begin(), one.end());
    return cat({out, damaged ? header(2, "free") : header(8, "free")});
}

// `units` units of 40 bytes between two fragments (after `boxes` empty
// boxes). Damaged: a moof header of size 2, then a free box of 40 bytes
// over a small moof, ending where the next unit's free box starts (the
// last one 4 bytes longer, so that the walk stops inside the fragment
// after them, on a size that cannot be right). Intact: a free box of 16
// bytes before the small moof.
Bytes units(int units, bool damaged, size_t boxes = 0)
{
    Bytes out = cat({head(), frag(2, 0, 1), empty_boxes(boxes, damaged)});
    for (int i = 0; i < units; i++) {
        const bool last = i + 1 == units;
        const Bytes unit = cat({damaged ? cat({header(2, "moof"), header(last ? 44 : 40, "free")})
                                        : box("free", Bytes(8, 0)),
                                small_moof()});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return cat({out, frag(2, 20, 3)});
}

// Each packet's first byte, read to the end.
std::vector<uint8_t> first_bytes(NXFormatContext *s)
{
    std::vector<uint8_t> out;
    for (const Packet &p : read_packets(s))
        out.push_back(p.data.empty() ? 0 : p.data[0]);
    return out;
}

// What is said when the moof at `moof` is taken to end at the mdat at
// `mdat`.
std::string covers_mdat(size_t moof, size_t mdat)
{
    char text[160];
    snprintf(text, sizeof text,
             "The 'moof' box at 0x%zx has a damaged size that covers the 'mdat' box at 0x%zx",
             moof, mdat);
    return text;
}

struct Read {
    std::vector<uint8_t> first_bytes; // each packet's first byte
    std::string damage;
    uint64_t walked = 0;
};

Read read_all(const Bytes &file, bool seekable)
{
    LogCapture quiet;
    MovInput in(file, seekable);
    Read r;
    EXPECT_EQ(in.ret, 0);
    if (in.ret < 0)
        return r;
    r.first_bytes = first_bytes(in.s);
    const char *d = nx_format_damage(in.s, nullptr);
    r.damage = d ? d : "";
    r.walked = static_cast<KRMovContext *>(in.s->priv_data)->moof_walk_bytes;
    return r;
}

// Units of damaged moofs, alone or behind a damaged moof whose walk goes in
// vain over more boxes than a million: every unit's walk went over the
// boxes of all the units after it (8 bytes a box, kUnits * kUnits / 2
// boxes: 16 MB for 80 KB, or for 9 MB once the notes were full).
struct UnitsRow {
    const char *name;
    size_t boxes_before;
};

class MovMoofWalkUnits : public ::testing::TestWithParam<UnitsRow> {};

TEST_P(MovMoofWalkUnits, DamagedMoofsOverTheSameBoxesWalkThemOnce)
{
    constexpr int kUnits = 2000;
    const size_t boxes = GetParam().boxes_before;
    const Bytes damaged = units(kUnits, true, boxes), intact = units(kUnits, false, boxes);
    ASSERT_EQ(damaged.size(), intact.size());
    const std::vector<uint8_t> want = {1, 2, 3, 4};
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "through a pipe");
        const Read good = read_all(intact, seekable);
        EXPECT_EQ(good.first_bytes, want);
        EXPECT_EQ(good.damage, "");
        EXPECT_EQ(good.walked, 0u);

        const Read bad = read_all(damaged, seekable);
        EXPECT_EQ(bad.first_bytes, want);
        EXPECT_NE(bad.damage.find("has a size below its header"), std::string::npos) << bad.damage;
        // The boxes before the units once, and the units once.
        EXPECT_GT(bad.walked, 8 * boxes);
        EXPECT_LE(bad.walked, damaged.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MovMoofWalkUnits,
                         ::testing::Values(UnitsRow{"Alone", 0},
                                           UnitsRow{"BehindAMillionBoxes",
                                                    (size_t{1} << 20) + (size_t{1} << 16)}),
                         [](const ::testing::TestParamInfo<UnitsRow> &info) {
                             return std::string(info.param.name);
                         });

// A damaged moof whose boxes are free boxes of 1 MiB: its walk stops at its
// length (16 MiB) one box short of an mdat. The next damaged moof, 1 MiB
// on, walks the same boxes; its own length reaches that mdat, where it
// ends, as it did when each walk went over every box.
TEST(MovMoofWalk, WalkOverTheBoxesOfOneStoppedByItsLengthGoesOnToItsOwn)
{
    constexpr uint32_t kMiB = 1 << 20;
    Bytes file = cat({head(), frag(2, 0, 1)});
    const size_t a = file.size();
    // a: the first damaged moof; its walk's boxes start at a + 8, one every
    // MiB. Inside the first: a small moof the byte scan finds, then a free
    // box up to the second damaged moof at a + 1 MiB, whose walk starts on
    // the first one's second box.
    file = cat({file, header(2, "moof"), header(kMiB, "free"), small_moof(),
                box("free", Bytes(kMiB - 40 - 8, 0)), header(2, "moof")});
    const size_t b = a + kMiB;
    ASSERT_EQ(file.size(), b + 8);
    for (int k = 1; k < 17; k++)
        file = cat({file, header(kMiB, "free"), Bytes(kMiB - 8, 0)});
    const size_t mdat = file.size();
    ASSERT_EQ(mdat, a + 8 + 17 * size_t{kMiB});
    file = cat({file, box("mdat", Bytes(8, 0)), frag(2, 20, 3)});

    const std::string covers = covers_mdat(b, mdat);
    char skips[64];
    // What is said when its walk finds nothing and the bytes up to the
    // next fragment are skipped.
    snprintf(skips, sizeof skips, "The box at 0x%zx (type 'moof')", b);
    LogCapture log;
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(first_bytes(in.s), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(log.contains(covers)) << covers;
    EXPECT_FALSE(log.contains(skips)) << skips;
    // The second walk went over the first one's boxes without reading them.
    EXPECT_LE(static_cast<KRMovContext *>(in.s->priv_data)->moof_walk_bytes, 8u * 20);
}

// What walks from each of `from` in turn find: each with the notes of the
// walks before it, or (`alone`) with none.
std::vector<int64_t> walks(const Bytes &file, const std::vector<int64_t> &from, bool alone)
{
    auto *c = static_cast<KRMovContext *>(nx_mallocz(sizeof(KRMovContext)));
    MemFile mem(file);
    std::vector<int64_t> found;
    for (const int64_t at : from) {
        uint32_t type = 0;
        nxio_seek(mem.pb, at, SEEK_SET);
        found.push_back(kr_mov_moof_boxes_end(c, mem.pb, static_cast<int64_t>(file.size()),
                                              &type, nullptr));
        if (alone)
            kr_mov_free_moof_walks(c);
    }
    kr_mov_free_moof_walks(c);
    nx_free(c);
    return found;
}

// Boxes at the given places, each (place, size, type), over zeros.
Bytes boxes_at(size_t size, std::initializer_list<std::tuple<size_t, uint32_t, const char *>> at)
{
    Bytes b(size, 0);
    for (const auto &[pos, box_size, type] : at) {
        const Bytes h = header(box_size, type);
        std::copy(h.begin(), h.end(), b.begin() + static_cast<long>(pos));
    }
    return b;
}

struct NotesRow {
    const char *name;
    Bytes file;
    std::vector<int64_t> from;
    std::vector<int64_t> want;
};

class MovMoofWalkNotes : public ::testing::TestWithParam<NotesRow> {};

TEST_P(MovMoofWalkNotes, FindWhatEachWalkAloneFinds)
{
    const NotesRow &row = GetParam();
    EXPECT_EQ(walks(row.file, row.from, true), row.want);
    EXPECT_EQ(walks(row.file, row.from, false), row.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MovMoofWalkNotes,
    ::testing::Values(
        // The first walk goes over a free box to a box of size 2 inside an
        // mdat; the second starts inside that free box's payload, on a free
        // box followed by that mdat.
        NotesRow{"InsideAPayloadTheFirstSkipped",
                 boxes_at(64, {{0, 36, "free"}, {16, 8, "free"}, {24, 16, "mdat"},
                               {36, 2, "free"}}),
                 {0, 16, 36, 0},
                 {-1, 24, -1, -1}},
        // Two chains of boxes whose boxes lie in each other's payloads: the
        // first ends on a box of size 2, the second at an mdat; walks from
        // boxes of either find what their chain leads to.
        NotesRow{"InterleavedChains",
                 boxes_at(96, {{0, 20, "free"}, {10, 20, "free"}, {20, 20, "free"},
                               {30, 20, "free"}, {40, 20, "free"}, {50, 20, "free"},
                               {60, 2, "free"}, {70, 16, "mdat"}}),
                 {0, 10, 30, 20, 50, 60},
                 {-1, 70, 70, -1, 70, -1}}),
    [](const ::testing::TestParamInfo<NotesRow> &info) { return std::string(info.param.name); });

// Files of boxes every 8 bytes, of random sizes (some below their header,
// some mdat, some past the end), walked from random places in random
// order: each walk finds with the notes what it finds alone.
TEST(MovMoofWalk, NotedWalksFindWhatWalksAloneFind)
{
    std::mt19937 rng(7);
    for (int file = 0; file < 50; file++) {
        const size_t slots = 64 + rng() % 512;
        Bytes bytes;
        for (size_t i = 0; i < slots; i++) {
            const unsigned pick = rng() % 64;
            const uint32_t size = pick == 0 ? 2 : pick == 1 ? 1u << 20 : 8 * (1 + rng() % 24);
            const Bytes h = header(size, pick == 2 ? "mdat" : pick == 3 ? "moof" : "free");
            bytes.insert(bytes.end(), h.begin(), h.end());
        }
        std::vector<int64_t> from;
        for (int i = 0; i < 200; i++)
            from.push_back(8 * static_cast<int64_t>(rng() % slots));
        SCOPED_TRACE(file);
        EXPECT_EQ(walks(bytes, from, false), walks(bytes, from, true));
    }
}

// Read from the file: a damaged moof's walk goes over a free box to a box
// of size 2; a small moof in that box, and after it a damaged moof whose
// own boxes, a free box in that payload, reach an mdat. The second moof
// ends at that mdat, from disk and through a pipe.
TEST(MovMoofWalk, DamagedMoofInsideABoxAnEarlierWalkSkippedEndsAtItsOwnMdat)
{
    Bytes file = cat({head(), frag(2, 0, 1)});
    const size_t a = file.size(), b = a + 40;
    // At b + 28, inside the mdat's payload: a box of size 2 where the
    // first walk stops.
    file = cat({file, header(2, "moof"), header(60, "free"), small_moof(), header(2, "moof"),
                header(8, "free"), header(16, "mdat"), Bytes(4, 0), header(2, "free")});
    ASSERT_EQ(file.size(), b + 36);
    file.resize(b + 32);
    file = cat({file, frag(2, 20, 3)});
    const std::string covers = covers_mdat(b, b + 16);
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "through a pipe");
        LogCapture log;
        MovInput in(file, seekable);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(first_bytes(in.s), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_TRUE(log.contains(covers)) << covers;
    }
}

} // namespace
