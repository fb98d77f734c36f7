// Still-image items: item streams and their packets, tile grids and
// overlays as stream groups, item properties, Exif items, and damaged item
// boxes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libnxcodec/exif.h"
#include "libnxcodec/packet.h"
#include "libnxformat/mov.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/heif_builder.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_fixture.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plain copy of one tile_grid offsets entry, so that a whole grid can be compared with a literal
// list. idx is a position among the group's streams, not an item id: the tile with item id 2 shows
// up as idx 0 in the grids below.
struct Offset {
    unsigned idx;
    int x, y;
    bool operator==(const Offset &o) const { return idx == o.idx && x == o.x && y == o.y; }
};

std::vector<Offset> offsets_of(const NXStreamGroupTileGrid *tg)
{
    std::vector<Offset> out;
    // nb_tiles counts grid cells, which can be more than the group's nb_streams when one item
    // fills several cells.
    for (unsigned i = 0; i < tg->nb_tiles; i++)
        out.push_back({tg->offsets[i].idx, tg->offsets[i].horizontal, tg->offsets[i].vertical});
    return out;
}

// A grid item 1 over the given tiles (items 2 and up), grid primary.
HeifSpec grid_spec(int rows, int cols, std::vector<std::pair<int, int>> tile_sizes, int out_w,
                   int out_h)
{
    HeifSpec spec;
    spec.primary = 1;
    HeifItem grid = heif_grid(1, rows, cols, out_w, out_h);
    grid.name = "Main";
    spec.items.push_back(grid);
    HeifRef dimg{"dimg", 1, {}};
    // Tile i becomes item i + 2 and its fill byte is 0x10 + i, so a packet's bytes tell which tile
    // it came from. The order of dimg.to is the order in which the cells are filled. Nothing here
    // makes the number of tiles match rows x cols; tests rely on that to build grids that do not
    // add up.
    for (size_t i = 0; i < tile_sizes.size(); i++) {
        const int id = static_cast<int>(i) + 2;
        spec.items.push_back(heif_tile(id, tile_sizes[i].first, tile_sizes[i].second,
                                       static_cast<uint8_t>(0x10 + i)));
        dimg.to.push_back(static_cast<uint32_t>(id));
    }
    // Tests patch the result by position, so the grid has to stay items[0], with its tiles from
    // items[1] on, and this reference has to stay refs[0].
    spec.refs.push_back(dimg);
    return spec;
}

const NXPacketSideData *side_data(const NXPacketSideData *sd, int nb, NXPacketSideDataType t)
{
    return nx_side_data_array_get(sd, nb, t);
}

} // namespace

// ------------------------------------------------------------ tile grids

TEST(MovHeif, TwoByTwoGridBecomesAStreamGroupOfItsTiles)
{
    MovInput in(heif_file(grid_spec(2, 2, {{512, 512}, {512, 512}, {512, 512}, {512, 512}},
                                    1000, 1000)));
    ASSERT_EQ(in.ret, 0);
    NXFormatContext *s = in.s;
    ASSERT_EQ(s->nb_streams, 4u);
    for (unsigned i = 0; i < 4; i++) {
        const NXStream *st = s->streams[i];
        // A stream takes the id of its item, and item 1 is the grid, which gets a group and no
        // stream; hence stream 0 has id 2.
        EXPECT_EQ(st->id, static_cast<int>(i) + 2);
        EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_HEVC);
        EXPECT_EQ(st->codecpar->width, 512);
        EXPECT_EQ(st->codecpar->height, 512);
        EXPECT_EQ(st->nb_frames, 1);
        // Tiles are not shown on their own: the grid is the primary item.
        EXPECT_TRUE(st->disposition & NX_DISPOSITION_DEPENDENT);
        EXPECT_FALSE(st->disposition & NX_DISPOSITION_DEFAULT);
    }

    ASSERT_EQ(s->nb_stream_groups, 1u);
    const NXStreamGroup *stg = s->stream_groups[0];
    EXPECT_EQ(stg->type, NX_STREAM_GROUP_PARAMS_TILE_GRID);
    EXPECT_EQ(stg->id, 1);
    EXPECT_TRUE(stg->disposition & NX_DISPOSITION_DEFAULT);
    ASSERT_EQ(stg->nb_streams, 4u);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(stg->streams[i], s->streams[i]);
    const NXDictionaryEntry *title = nx_dict_get(stg->metadata, "title", nullptr, 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->value, "Main");

    const NXStreamGroupTileGrid *tg = stg->params.tile_grid;
    // The coded size is the sum of the tiles, 512 + 512 = 1024 each way, while width and height
    // are the 1000 x 1000 that the grid item itself states.
    EXPECT_EQ(tg->coded_width, 1024);
    EXPECT_EQ(tg->coded_height, 1024);
    EXPECT_EQ(tg->width, 1000);
    EXPECT_EQ(tg->height, 1000);
    // Cells run row by row: tile 2 is the first of the second row, so x goes back to 0 and y steps
    // down by one tile height, 512.
    EXPECT_EQ(offsets_of(tg),
              (std::vector<Offset>{{0, 0, 0}, {1, 512, 0}, {2, 0, 512}, {3, 512, 512}}));
}

TEST(MovHeif, EachTileReadsAsOneKeyPacketOfItsBytes)
{
    MovInput in(heif_file(grid_spec(1, 2, {{64, 64}, {64, 64}}, 128, 64)));
    ASSERT_EQ(in.ret, 0);
    NXPacket *pkt = nx_packet_create();
    std::map<int, Bytes> got;
    while (kr_mov_read_packet(in.s, pkt) >= 0) {
        EXPECT_TRUE(pkt->flags & NX_PKT_FLAG_KEY);
        // Each tile holds a single sample, so a second packet for the same stream is an error.
        EXPECT_FALSE(got.count(pkt->stream_index));
        // The bytes are copied out because the same packet is cleared and filled again on the next
        // turn. The key is the stream index, so item 2 with fill 0x10 is found under 0.
        got[pkt->stream_index] = Bytes(pkt->data, pkt->data + pkt->size);
        nx_packet_clear(pkt);
        ASSERT_LT(got.size(), 3u);
    }
    nx_packet_destroy(&pkt);
    EXPECT_EQ(got[0], (Bytes{0x10, 0x10, 0x10, 0x10}));
    EXPECT_EQ(got[1], (Bytes{0x11, 0x11, 0x11, 0x11}));
}

TEST(MovHeif, GridRowsMustFillTheCanvasWidth)
{
    struct Case {
        const char *what;
        int rows, cols;
        std::vector<std::pair<int, int>> tiles;
        int ret;
        // Says whether the "Non uniform" message is expected. It is checked for every row, so a
        // grid refused for another reason must not log it. coded_width counts only in rows where
        // ret is 0.
        bool non_uniform;
        int coded_width;
    };
    // The first row of tiles sets the canvas width. 512 + 256 gives 768 and is accepted. In the 2
    // x 2 cases it is 1024: a second row of 512 + 768 = 1280 overshoots and is reported as non
    // uniform, while 512 + 256 = 768 falls short with no fifth tile to go on with. Three tiles for
    // four cells are refused too, as is a tile of 0 x 0.
    const Case cases[] = {
        {"narrower last column", 1, 2, {{512, 512}, {256, 512}}, 0, false, 768},
        {"second row too wide", 2, 2, {{512, 512}, {512, 512}, {512, 512}, {768, 512}},
         NXERROR_INVALIDDATA, true, 0},
        {"second row runs out of tiles", 2, 2, {{512, 512}, {512, 512}, {512, 512}, {256, 512}},
         NXERROR_INVALIDDATA, false, 0},
        {"taller tile in a row", 2, 1, {{512, 512}, {512, 256}}, 0, false, 512},
        {"tile count not rows x columns", 2, 2, {{512, 512}, {512, 512}, {512, 512}},
         NXERROR_INVALIDDATA, false, 0},
        {"tile without a size", 1, 2, {{512, 512}, {0, 0}}, NXERROR_INVALIDDATA, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Has to exist before the MovInput, whose constructor already reads the header and logs. A
        // new capture for each row keeps a message of an earlier case from satisfying a later one.
        LogCapture log;
        MovInput in(heif_file(grid_spec(k.rows, k.cols, k.tiles, 100, 100)));
        EXPECT_EQ(in.ret, k.ret);
        EXPECT_EQ(log.contains("Non uniform HEIF tiles\n"), k.non_uniform);
        if (!k.ret) {
            ASSERT_EQ(in.s->nb_stream_groups, 1u);
            EXPECT_EQ(in.s->stream_groups[0]->params.tile_grid->coded_width, k.coded_width);
        }
    }
}

TEST(MovHeif, TileNamedTwiceAddsItsStreamOnce)
{
    HeifSpec spec = grid_spec(1, 2, {{64, 64}}, 128, 64);
    // grid_spec made a list of one tile for two cells; naming item 2 twice brings the count back
    // to 1 x 2. Both cells then share stream 0, at x = 0 and x = 64, which is why one stream goes
    // with two offsets.
    spec.refs[0].to = {2, 2};
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_stream_groups, 1u);
    const NXStreamGroup *stg = in.s->stream_groups[0];
    EXPECT_EQ(stg->nb_streams, 1u);
    EXPECT_EQ(offsets_of(stg->params.tile_grid), (std::vector<Offset>{{0, 0, 0}, {0, 64, 0}}));
}

TEST(MovHeif, GridWithAMissingOrStreamlessTileIsDroppedWithAWarning)
{
    struct Case {
        uint32_t tile;
        const char *message;
    };
    // Id 9 belongs to no item at all. Id 3 is the Exif item added below, which exists but never
    // becomes a stream.
    const Case cases[] = {
        {9, "HEIF item id 9 referenced by grid id 1 doesn't exist\n"},
        {3, "HEIF item id 3 from grid id 1 doesn't reference a stream\n"},
    };
    for (const Case &k : cases) {
        HeifSpec spec = grid_spec(1, 2, {{64, 64}}, 128, 64);
        HeifItem exif;
        exif.id = 3;
        exif.type = "Exif";
        exif.data = {0, 0, 0, 0};
        spec.items.push_back(exif);
        spec.refs[0].to = {2, k.tile};
        LogCapture log;
        MovInput in(heif_file(spec));
        // A bad tile reference costs only the group: the header still succeeds and tile 2 stays as
        // an ordinary stream.
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains(k.message)) << log.text();
        EXPECT_EQ(in.s->nb_stream_groups, 0u);
        EXPECT_EQ(in.s->nb_streams, 1u);
    }
}

TEST(MovHeif, TileIdsOfVersionOneReferencesAreCutTo16Bits)
{
    HeifSpec spec;
    spec.primary = 1;
    spec.items.push_back(heif_grid(1, 1, 1, 64, 64));
    spec.items.push_back(heif_tile(4464, 64, 64, 1));
    // 70000 is 0x11170; its low 16 bits are 0x1170 = 4464, the id of the tile above. The reference
    // therefore resolves to that tile, and the group is made.
    spec.refs.push_back({"dimg", 1, {70000}});
    // Version 1 writes the ids in 32 bits, which 70000 needs to get into the file uncut.
    spec.iref_version = 1;
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_stream_groups, 1u);
    EXPECT_EQ(in.s->stream_groups[0]->streams[0]->id, 4464);
}

TEST(MovHeif, OverlayPlacesTilesAtTheirOffsetsOnItsCanvas)
{
    HeifSpec spec;
    spec.primary = 1;
    HeifItem iovl;
    iovl.id = 1;
    iovl.type = "iovl";
    iovl.in_idat = true;
    BoxBytes d;
    // A version and a flags byte, four 16-bit background components, then the canvas width and
    // height. Flags of 0 select 16-bit sizes and offsets. The components have differing high bytes
    // (0x1234, 0xFF9A) to show that only the low byte, 0x34 and 0x9A, reaches the background.
    d.u8(0).u8(0).u16(0x1234).u16(0x56).u16(0x78).u16(0xFF9A).u16(300).u16(200);
    // One x, y pair per input, in the order of the dimg list: item 2 at (65535, 10), item 3 at (7,
    // 0).
    d.u16(0xFFFF).u16(10).u16(7).u16(0);
    iovl.data = d.b;
    spec.items.push_back(iovl);
    spec.items.push_back(heif_tile(2, 64, 64, 1));
    spec.items.push_back(heif_tile(3, 64, 64, 2));
    spec.refs.push_back({"dimg", 1, {2, 3}});
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_stream_groups, 1u);
    const NXStreamGroupTileGrid *tg = in.s->stream_groups[0]->params.tile_grid;
    EXPECT_EQ(tg->width, 300);
    EXPECT_EQ(tg->height, 200);
    // An overlay's coded size is its stated canvas. It does not grow with the tiles, even though
    // the first one lies far outside the 300 columns.
    EXPECT_EQ(tg->coded_width, 300);
    EXPECT_EQ(tg->coded_height, 200);
    EXPECT_EQ(tg->background[0], 0x34);
    EXPECT_EQ(tg->background[1], 0x56);
    EXPECT_EQ(tg->background[2], 0x78);
    EXPECT_EQ(tg->background[3], 0x9A);
    // 16-bit offsets are unsigned: 0xFFFF is far right, not -1.
    EXPECT_EQ(offsets_of(tg), (std::vector<Offset>{{0, 65535, 10}, {1, 7, 0}}));
}

TEST(MovHeif, GridDataInIdatNeedsTheIdatBox)
{
    HeifSpec spec = grid_spec(1, 1, {{64, 64}}, 64, 64);
    // The grid item still says its data is in idat, but the box is left out. Unlike a missing
    // tile, which only drops the group, this fails the whole header.
    spec.with_idat = false;
    LogCapture log;
    MovInput in(heif_file(spec));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("missing idat box required by the image grid\n")) << log.text();
}

// ------------------------------------------------------------ items

TEST(MovHeif, PrimaryCodedItemIsTheDefaultStreamWithItsName)
{
    HeifSpec spec;
    spec.primary = 7;
    HeifItem img = heif_tile(7, 320, 240, 9);
    // heif_tile makes an HEVC item; changing only the type is enough to have the stream's codec
    // come out as AV1.
    img.type = "av01";
    img.name = "Photo";
    spec.items.push_back(img);
    spec.items.push_back(heif_tile(8, 160, 120, 3));
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    // Streams follow the order of the items, so item 7 is stream 0. The default flag is tied to
    // the primary id, and item 8 must not get it.
    const NXStream *st = in.s->streams[0];
    EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_AV1);
    EXPECT_EQ(st->codecpar->width, 320);
    EXPECT_TRUE(st->disposition & NX_DISPOSITION_DEFAULT);
    EXPECT_FALSE(in.s->streams[1]->disposition & NX_DISPOSITION_DEFAULT);
    const NXDictionaryEntry *title = nx_dict_get(st->metadata, "title", nullptr, 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->value, "Photo");
}

TEST(MovHeif, RotationAndMirrorGiveADisplayMatrix)
{
    struct Case {
        // -1 leaves the property out. rotation counts quarter turns, so 3 is 270 degrees and reads
        // back as -90. For mirror, 0 gives the vertical flip and 1 the horizontal one.
        int rotation, mirror;
        double angle;
        bool hflip, vflip;
    };
    const Case cases[] = {
        // irot turns anticlockwise; the matrix reads back the same way.
        {1, -1, 90, false, false},
        {3, -1, -90, false, false},
        {-1, 0, 0, false, true},
        {-1, 1, 0, true, false},
    };
    for (const Case &k : cases) {
        // Folds both fields into one number that differs for each row: 9, 29, -10 and -9.
        SCOPED_TRACE(k.rotation * 10 + k.mirror);
        HeifSpec spec;
        spec.primary = 1;
        HeifItem img = heif_tile(1, 64, 32, 1);
        img.rotation = k.rotation;
        img.mirror = k.mirror;
        spec.items.push_back(img);
        MovInput in(heif_file(spec));
        ASSERT_EQ(in.ret, 0);
        const NXCodecParameters *par = in.s->streams[0]->codecpar;
        const NXPacketSideData *sd =
            side_data(par->coded_side_data, par->nb_coded_side_data, NX_PKT_DATA_DISPLAYMATRIX);
        ASSERT_NE(sd, nullptr);
        ASSERT_EQ(sd->size, 36u);
        // The side data is a 3 x 3 matrix of 32-bit values, hence the 36 bytes. m[0] and m[4] are
        // the horizontal and vertical scale on its diagonal, in 16.16 fixed point where 65536 is
        // 1.0.
        const auto *m = reinterpret_cast<const int32_t *>(sd->data);
        if (!k.hflip && !k.vflip) {
            EXPECT_DOUBLE_EQ(nx_display_rotation_get(m), k.angle);
        } else {
            // A flip negates the first (horizontal) or second (vertical)
            // column of the identity.
            EXPECT_EQ(m[0], k.hflip ? -65536 : 65536);
            EXPECT_EQ(m[4], k.vflip ? -65536 : 65536);
        }
    }
}

TEST(MovHeif, PropertiesOfAnItemApplyToItsOwnStream)
{
    HeifSpec spec;
    spec.primary = 1;
    HeifItem a = heif_tile(1, 64, 64, 1);
    HeifItem b = heif_tile(2, 64, 64, 2);
    // Only the second item has the property. The null extradata of stream 0 shows that it does not
    // spread to the neighbour, and the size of 3 that the box header is not part of the extradata.
    b.properties.push_back(box("hvcC", BoxBytes().bytes({1, 2, 3})));
    spec.items.push_back(a);
    spec.items.push_back(b);
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->streams[0]->codecpar->extradata, nullptr);
    const NXCodecParameters *par = in.s->streams[1]->codecpar;
    ASSERT_EQ(par->extradata_size, 3);
    EXPECT_EQ(Bytes(par->extradata, par->extradata + 3), (Bytes{1, 2, 3}));
}

TEST(MovHeif, IccProfileOfAGridItemGoesToItsGroup)
{
    HeifSpec spec = grid_spec(1, 1, {{64, 64}}, 64, 64);
    // items[0] is the grid, so the profile belongs on the group's tile_grid and not on the tile's
    // codecpar. The "prof" type in front of the profile is not exported: just 7, 8, 9 arrive.
    spec.items[0].properties.push_back(box("colr", BoxBytes().fourcc("prof").bytes({7, 8, 9})));
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_stream_groups, 1u);
    const NXStreamGroupTileGrid *tg = in.s->stream_groups[0]->params.tile_grid;
    const NXPacketSideData *sd =
        side_data(tg->coded_side_data, tg->nb_coded_side_data, NX_PKT_DATA_ICC_PROFILE);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(Bytes(sd->data, sd->data + sd->size), (Bytes{7, 8, 9}));
}

TEST(MovHeif, CodedItemWithoutALocationFailsTheHeader)
{
    HeifSpec spec;
    spec.items.push_back(heif_tile(1, 64, 64, 1));
    spec.items.push_back(heif_tile(2, 64, 64, 1));
    // Item 1 keeps its location, so this shows that a single coded item without one is enough to
    // refuse the file.
    spec.items[1].located = false;
    MovInput in(heif_file(spec));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
}

TEST(MovHeif, ItemInIdatWithoutIdatFailsTheHeader)
{
    HeifSpec spec;
    spec.items.push_back(heif_tile(5, 64, 64, 1));
    spec.items[0].in_idat = true;
    spec.with_idat = false;
    LogCapture log;
    MovInput in(heif_file(spec));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Missing idat box for item 5\n"));
}

TEST(MovHeif, PitmIdIs16BitInVersion0And32BitInVersion1)
{
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        MovFixture m(NXMEDIA_TYPE_VIDEO, false);
        // Both versions get the same bytes. Version 0 takes the first two as 0x1234 and leaves the
        // rest unread without failing; version 1 takes all four as 0x12345678.
        ASSERT_EQ(m.run(kr_mov_read_pitm, "pitm",
                        BoxBytes().u8(static_cast<uint8_t>(version)).u24(0).u16(0x1234).u16(0x5678)),
                  0);
        EXPECT_EQ(m.c.primary_item_id, version ? 0x12345678 : 0x1234);
    }
}

TEST(MovHeif, IinfOfOnlyOldEntriesLeavesItemsUnread)
{
    MovFixture m(NXMEDIA_TYPE_VIDEO, false);
    BoxBytes old_entry;
    // A version 1 entry has id, protection index and name but no item type, so nothing says how to
    // decode the item.
    old_entry.u8(1).u24(0).u16(1).u16(0).str("name").u8(0);
    BoxBytes iinf;
    iinf.u8(0).u24(0).u16(1).append(box("infe", old_entry));
    ASSERT_EQ(m.run(kr_mov_read_iinf, "iinf", iinf), 0);
    // The old entry is skipped, not refused: the reader returns 0, and found_iinf stays 0 to tell
    // later steps that there are no usable items.
    EXPECT_EQ(m.c.found_iinf, 0);
    kr_mov_free_heif(&m.c);

    // In a whole file the item steps then do not run at all.
    HeifSpec spec;
    spec.items.push_back(heif_tile(1, 64, 64, 1));
    Bytes file = heif_file(spec);
    // Turn the only infe into version 1.
    for (size_t i = 4; i + 4 < file.size(); i++) {
        // The version is the byte right after the four type letters. The loop bound keeps both the
        // comparison and the write at i + 4 inside the file, and starting at 4 steps over the
        // first box's size field.
        if (!memcmp(&file[i], "infe", 4)) {
            file[i + 4] = 1;
            break;
        }
    }
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->nb_streams, 0u);
}

// ------------------------------------------------------------ Exif

namespace {

// Prefixed Exif: a zero offset, then a big-endian TIFF with the given IFD
// entries (tag, type, count, 4-byte value).
Bytes exif_payload(std::vector<std::array<uint32_t, 4>> entries)
{
    BoxBytes b;
    // After the zero prefix comes the TIFF header: byte order, 42 and the position of the IFD.
    // That 8 counts from the 'M', not from the start of the payload, so the IFD begins at payload
    // byte 12.
    b.u32(0).bytes({'M', 'M', 0, 42}).u32(8).u16(static_cast<unsigned>(entries.size()));
    // e[3] is written as the entry's inline value field, so an entry must fit in four bytes. A
    // 16-bit value has to sit in the upper half: 6 is passed as 0x00060000.
    for (auto &e : entries)
        b.u16(e[0]).u16(e[1]).u32(e[2]).u32(e[3]);
    b.u32(0);
    return b.b;
}

HeifSpec exif_spec(Bytes payload)
{
    HeifSpec spec;
    spec.primary = 1;
    spec.items.push_back(heif_tile(1, 64, 64, 1));
    HeifItem exif;
    exif.id = 2;
    exif.type = "Exif";
    exif.data = payload;
    spec.items.push_back(exif);
    // The reference runs from the Exif item to the image it describes; that link is what puts the
    // metadata on stream 0. The Exif item stays items[1], which a later test patches.
    spec.refs.push_back({"cdsc", 2, {1}});
    return spec;
}

// The Exif side data of the image an Exif item with this payload
// describes.
Bytes exported_exif(const Bytes &payload)
{
    MovInput in(heif_file(exif_spec(payload)));
    EXPECT_EQ(in.ret, 0);
    // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used in one that returns a
    // value, so a failed open has to leave here before streams[0] is touched. An empty result thus
    // means either a failed open or no Exif side data.
    if (in.ret < 0)
        return {};
    const NXCodecParameters *par = in.s->streams[0]->codecpar;
    const NXPacketSideData *sd =
        side_data(par->coded_side_data, par->nb_coded_side_data, NX_PKT_DATA_EXIF);
    return sd ? Bytes(sd->data, sd->data + sd->size) : Bytes{};
}

} // namespace

TEST(MovHeif, ExifWithoutOrientationIsExportedByteForByte)
{
    // One ASCII entry whose four bytes, "abc" and a zero, fit inline. The expected export begins 4
    // bytes in, as the offset prefix is not part of the side data.
    const Bytes payload = exif_payload({{0x010F, 2, 4, 0x61626300}});
    EXPECT_EQ(exported_exif(payload), Bytes(payload.begin() + 4, payload.end()));
}

TEST(MovHeif, ExifOrientationIsRemoved)
{
    // Tag 0x0112 is the orientation, here a single 16-bit value of 6. The other entry is there to
    // show that only this one is taken out.
    const Bytes exif =
        exported_exif(exif_payload({{0x010F, 2, 4, 0x61626300}, {0x0112, 3, 1, 0x00060000}}));
    ASSERT_FALSE(exif.empty());
    NXExifMetadata ifd{};
    ASSERT_GE(kr_exif_decode(nullptr, exif.data(), exif.size(), &ifd, NX_EXIF_HEADER_TIFF), 0);
    NXExifEntry *e = nullptr;
    // The lookup returns 0 for a tag that is absent and a positive value for one it found, so the
    // two checks differ only in the comparison.
    EXPECT_EQ(kr_exif_get_entry(nullptr, &ifd, 0x0112, 0, &e), 0);
    EXPECT_GT(kr_exif_get_entry(nullptr, &ifd, 0x010F, 0, &e), 0);
    kr_exif_free_ifd(&ifd);
}

TEST(MovHeif, BrokenExifFailsOnlyWithExplode)
{
    // The prefix is well formed, but "XX" is not a TIFF byte order mark, so parsing fails at the
    // first bytes.
    HeifSpec spec = exif_spec({0, 0, 0, 0, 'X', 'X'});
    {
        LogCapture log;
        MovInput in(heif_file(spec));
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains("Unable to parse Exif metadata\n"));
    }
    // Same file, opened as seekable input like the first time, so the option alone turns the
    // logged problem into a failed header.
    MovInput in(heif_file(spec), true, {{"err_detect", "explode"}});
    EXPECT_LT(in.ret, 0);
}

// ------------------------------------------------------------ damaged boxes

TEST(MovHeif, DamagedItemBoxesAreRefused)
{
    struct Case {
        const char *what;
        KRMovReadFn reader;
        const char *type;
        BoxBytes payload;
        // The two codes are told apart on purpose: NXERROR_INVALIDDATA for boxes that contradict
        // themselves, NXERROR_PATCHWELCOME for valid iloc layouts that the reader does not
        // support, such as an index size, several extents or construction method 2.
        int ret;
    };
    // A sound ipco holding exactly one property, so that 1 would be the only index an ipma may
    // use; the last two rows try 0 and 2. Their ipma size of 20 is exact: 8 for the header, 4 + 4
    // for version and count, 2 + 1 + 1 for the entry.
    BoxBytes ipco_prop = box("ispe", BoxBytes().u32(0).u32(1).u32(1));
    const Case cases[] = {
        {"iinf count beyond its box", kr_mov_read_iinf, "iinf",
         BoxBytes().u8(1).u24(0).u32(0x40000000).zeros(12), NXERROR_INVALIDDATA},
        {"iloc count beyond its box", kr_mov_read_iloc, "iloc",
         BoxBytes().u8(2).u24(0).u8(0x44).u8(0).u32(0x10000000).zeros(20), NXERROR_INVALIDDATA},
        {"iloc odd field size", kr_mov_read_iloc, "iloc",
         BoxBytes().u8(0).u24(0).u8(0x34).u8(0).u16(1).u16(1).u16(0).u16(1).zeros(7),
         NXERROR_INVALIDDATA},
        {"iloc index size", kr_mov_read_iloc, "iloc",
         BoxBytes().u8(1).u24(0).u8(0x44).u8(0x04).u16(0), NXERROR_PATCHWELCOME},
        {"iloc two extents", kr_mov_read_iloc, "iloc",
         BoxBytes().u8(0).u24(0).u8(0x44).u8(0).u16(1).u16(1).u16(0).u16(2).zeros(16),
         NXERROR_PATCHWELCOME},
        {"iloc construction method 2", kr_mov_read_iloc, "iloc",
         BoxBytes().u8(1).u24(0).u8(0x44).u8(0).u16(1).u16(1).u16(2).u16(0).u16(1).zeros(8),
         NXERROR_PATCHWELCOME},
        {"iref entry shorter than its header", kr_mov_read_iref, "iref",
         BoxBytes().u8(0).u24(0).u32(10).fourcc("dimg").u16(1), NXERROR_INVALIDDATA},
        {"iref entry beyond its box", kr_mov_read_iref, "iref",
         BoxBytes().u8(0).u24(0).u32(1000).fourcc("cdsc").u16(1).u16(0), NXERROR_INVALIDDATA},
        {"ipco larger than iprp", kr_mov_read_iprp, "iprp",
         BoxBytes().u32(0x7FFFFFF0).fourcc("ipco").zeros(16), NXERROR_INVALIDDATA},
        {"property larger than ipco", kr_mov_read_iprp, "iprp",
         BoxBytes().u32(24).fourcc("ipco").u32(0x10000).fourcc("ispe").zeros(8),
         NXERROR_INVALIDDATA},
        {"no ipma", kr_mov_read_iprp, "iprp",
         BoxBytes().append(box("ipco", ipco_prop)).u32(8).fourcc("free"), NXERROR_INVALIDDATA},
        {"ipma count beyond its box", kr_mov_read_iprp, "iprp",
         BoxBytes().append(box("ipco", ipco_prop)).u32(16).fourcc("ipma").u32(0).u32(0x7FFFFFFF),
         NXERROR_INVALIDDATA},
        {"property index 0", kr_mov_read_iprp, "iprp",
         BoxBytes().append(box("ipco", ipco_prop)).u32(20).fourcc("ipma").u32(0).u32(1).u16(1).u8(1).u8(0),
         NXERROR_INVALIDDATA},
        {"property index beyond ipco", kr_mov_read_iprp, "iprp",
         BoxBytes().append(box("ipco", ipco_prop)).u32(20).fourcc("ipma").u32(0).u32(1).u16(1).u8(1).u8(2),
         NXERROR_INVALIDDATA},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        MovFixture m(NXMEDIA_TYPE_VIDEO, false);
        EXPECT_EQ(m.run(k.reader, k.type, k.payload), k.ret);
        // An early return must not leave an item current, or properties read later would be
        // credited to it.
        EXPECT_EQ(m.c.cur_item_id, -1);
        // The fixture runs a single reader without a demuxer around it, so whatever items were
        // allocated before the refusal are released here.
        kr_mov_free_heif(&m.c);
    }
}

TEST(MovHeif, DimgRefusesMissingItemsAndEmptyOrRepeatedLists)
{
    struct Case {
        const char *what;
        // Appended as it stands after the iref version and flags, so a row can hold more than one
        // reference box. Each has a from id, a count and that many to ids.
        BoxBytes refs;
        const char *message;
    };
    const Case cases[] = {
        {"unknown derived item", box("dimg", BoxBytes().u16(9).u16(1).u16(2)),
         "Missing grid information\n"},
        {"no inputs", box("dimg", BoxBytes().u16(1).u16(0).u16(0)),
         "Derived image item references no input images\n"},
        {"twice for one grid",
         BoxBytes().append(box("dimg", BoxBytes().u16(1).u16(1).u16(2)))
             .append(box("dimg", BoxBytes().u16(1).u16(1).u16(2))),
         "More than one 'dimg' box referencing the same Derived Image item\n"},
        {"thumbnail of an unknown item", box("thmb", BoxBytes().u16(9).u16(1).u16(1)),
         "Missing stream referenced by thmb item\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        MovFixture m(NXMEDIA_TYPE_VIDEO, false);
        BoxBytes infe1, infe2;
        // The only known items are 1, a grid, and 2, a "mime" item. Id 9 in the table is therefore
        // unknown, while every row that uses id 1 gets past the lookup and fails on its list.
        infe1.u8(2).u24(0).u16(1).u16(0).fourcc("grid").u8(0);
        infe2.u8(2).u24(0).u16(2).u16(0).fourcc("mime").u8(0);
        BoxBytes iinf;
        iinf.u8(0).u24(0).u16(2).append(box("infe", infe1)).append(box("infe", infe2));
        // The items must be read first, because iref looks up its ids among them. The log capture
        // starts afterwards and so holds messages of the iref reader only.
        ASSERT_EQ(m.run(kr_mov_read_iinf, "iinf", iinf), 0);
        LogCapture log;
        EXPECT_EQ(m.run(kr_mov_read_iref, "iref", BoxBytes().u8(0).u24(0).append(k.refs)),
                  NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains(k.message)) << log.text();
        kr_mov_free_heif(&m.c);
    }
}

TEST(MovHeif, InfeNameStaysWithinItsEntry)
{
    // A name without its terminating zero must not swallow the next entry.
    MovFixture m(NXMEDIA_TYPE_VIDEO, false);
    BoxBytes first, second;
    // The name ends with the box. The next byte in memory is the leading zero of the second
    // entry's size, so a read without a limit would stop there, one byte into that entry. The
    // checks on b would then fail.
    first.u8(3).u24(0).u32(1).u16(0).fourcc("mime").str("abc");
    second.u8(3).u24(0).u32(2).u16(0).fourcc("Exif").str("x").u8(0);
    BoxBytes iinf;
    iinf.u8(0).u24(0).u16(2).append(box("infe", first)).append(box("infe", second));
    ASSERT_EQ(m.run(kr_mov_read_iinf, "iinf", iinf), 0);
    const KRHEIFItem *a = kr_mov_get_heif_item(&m.c, 1);
    const KRHEIFItem *b = kr_mov_get_heif_item(&m.c, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->name, "abc");
    EXPECT_EQ(b->type, kr_mov_tag("Exif"));
    EXPECT_STREQ(b->name, "x");
    // Comes after the last use of a and b, which were looked up in m.c.
    kr_mov_free_heif(&m.c);
}

TEST(MovHeif, ItemPropertiesAfterTheMovieLeaveTrackPacketsWhole)
{
    // Properties are walked from memory; that walk must not be taken for
    // the end of the file's top-level boxes once movie and media are known.
    using namespace movbuild;
    const Bytes head = ftyp("isom");
    // File position of the first sample: past the ftyp and the 8-byte header of the mdat that
    // follows it.
    const auto base = static_cast<uint32_t>(head.size() + 8);
    Table t;
    // Two samples of duration 1, both in the single chunk and 4 bytes each, so the 8 bytes of mdat
    // split into 1..4 and 5..8.
    t.stts = {{2, 1}};
    t.stsc = {{1, 2, 1}};
    t.sizes = {4, 4};
    t.chunks = {base};
    const Bytes moov = box("moov", cat({mvhd(1, 2), trak(1, "vide", 1, 2, t)}));
    HeifSpec spec;
    spec.items.push_back(heif_tile(1, 64, 64, 7));
    // With its data in idat the item needs nothing from mdat, whose bytes all belong to the track.
    spec.items[0].in_idat = true;
    const Bytes file = cat({head, box("mdat", {1, 2, 3, 4, 5, 6, 7, 8}), moov, heif_meta(spec, 0).b});

    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    NXPacket *pkt = nx_packet_create();
    std::vector<Bytes> track;
    // The limit of 10 reads ends the loop even if the reader never reports the end.
    for (int n = 0; n < 10 && kr_mov_read_packet(in.s, pkt) >= 0; n++) {
        // The moov comes before the item boxes, so the track is stream 0; packets of the still
        // image are passed over.
        if (pkt->stream_index == 0)
            track.emplace_back(pkt->data, pkt->data + pkt->size);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    EXPECT_EQ(track, (std::vector<Bytes>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

TEST(MovHeif, NonSeekableInputCannotReadGridOrExifData)
{
    {
        LogCapture log;
        // The false makes the input non seekable. A grid cannot be built without its data, so the
        // header fails; the Exif case below only loses its metadata and still opens.
        MovInput in(heif_file(grid_spec(1, 1, {{64, 64}}, 64, 64)), false);
        EXPECT_EQ(in.ret, NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("grid box with non seekable input\n"));
    }
    LogCapture log;
    MovInput in(heif_file(exif_spec(exif_payload({{0x010F, 2, 4, 0x61626300}}))), false);
    ASSERT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("Exif metadata with non seekable input\n"));
    EXPECT_EQ(in.s->streams[0]->codecpar->nb_coded_side_data, 0);
}

TEST(MovHeif, ExifInIdatNeedsTheIdatBox)
{
    HeifSpec spec = exif_spec(exif_payload({{0x010F, 2, 4, 0x61626300}}));
    // items[1] is the Exif item. The missing idat box that fails the header for a grid or a coded
    // image is only logged here, as the image can be read without its metadata.
    spec.items[1].in_idat = true;
    spec.with_idat = false;
    LogCapture log;
    MovInput in(heif_file(spec));
    ASSERT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("missing idat box required by the Exif metadata\n"));
}
