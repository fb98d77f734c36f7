// Still-image items of the ISO base media family: the item boxes of a
// top-level "meta" (pitm, iinf/infe, iloc, idat, iref, iprp with ipco and
// ipma, and the item properties ispe, irot, imir), the one-sample tracks
// made from coded image items, Exif items, and the tile-grid stream groups
// of derived images ("grid" and "iovl").
#include <cinttypes>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libnxcodec/exif.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxformat/mov.h"
#include "libnxutil/bprint.h"
#include "libnxutil/buffer.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

namespace {

// Meant to live inside one log call: the pointer from str() stays valid until the end of the full
// expression that made the temporary, so it must not be stored.
struct FourccText {
    char buf[NX_FOURCC_MAX_STRING_SIZE];
    explicit FourccText(uint32_t t) { nx_fourcc_make_string(buf, t); }
    const char *str() const { return buf; }
};

// Items of these types get a stream of their own while their infe entry is read. Other types leave
// item->stream null, which the later passes use to skip them.
bool is_coded_image(uint32_t type)
{
    return type == kr_mov_tag("av01") || type == kr_mov_tag("hvc1") ||
           type == kr_mov_tag("jpeg");
}

// Only these types may own an entry in c->heif_grid. read_iref_dimg turns other types away, so
// read_derivation can treat whatever is not "grid" as "iovl".
bool is_derived_image(uint32_t type)
{
    return type == kr_mov_tag("grid") || type == kr_mov_tag("iovl");
}

// Grows the item slots to at least n, new slots empty.
int grow_items(KRMovContext *c, int64_t n)
{
    // The table does not shrink. iinf and iloc both call this with their own counts, and the
    // larger of the two decides the number of slots.
    if (n <= c->nb_heif_item)
        return 0;
    if (n > INT_MAX) {
        nx_log(c->fc, NX_LOG_ERROR, "HEIF item count %" PRId64 " is invalid\n", n);
        return NXERROR_INVALIDDATA;
    }
    auto *items = static_cast<KRHEIFItem **>(
        nx_realloc_array(c->heif_item, static_cast<size_t>(n), sizeof(*c->heif_item)));
    if (!items)
        return NXERROR(ENOMEM);
    // Lookups tell free slots from used ones by the null pointer, so the new tail has to be
    // cleared before the count is raised. Growing from 2 to 5 clears slots 2, 3 and 4.
    memset(items + c->nb_heif_item, 0,
           static_cast<size_t>(n - c->nb_heif_item) * sizeof(*items));
    // The slots hold pointers to separately allocated items, so moving the table leaves every
    // KRHEIFItem pointer kept elsewhere valid.
    c->heif_item = items;
    c->nb_heif_item = static_cast<int>(n);
    return 0;
}

// The item with this ID, created in the first empty slot when there is
// none before it.
int get_or_create_item(KRMovContext *c, int item_id, KRHEIFItem **out)
{
    if (!c->nb_heif_item)
        return NXERROR(ENOMEM);
    // Slots fill from the front without gaps, so the first empty one proves that the ID is not in
    // the table.
    for (int i = 0; i < c->nb_heif_item; i++) {
        if (!c->heif_item[i]) {
            // The new item is zeroed and still has ID 0. The caller must store item_id at once, or
            // the next search will not find it.
            c->heif_item[i] = static_cast<KRHEIFItem *>(nx_mallocz(sizeof(KRHEIFItem)));
            if (!c->heif_item[i])
                return NXERROR(ENOMEM);
            *out = c->heif_item[i];
            return 0;
        }
        if (c->heif_item[i]->item_id == item_id) {
            *out = c->heif_item[i];
            return 0;
        }
    }
    // All slots are taken by other IDs. With two slots holding items 1 and 2, asking for item 3
    // ends here, because the table grows by the counts the boxes declare and not on demand.
    return NXERROR_INVALIDDATA;
}

// Reads a big-endian value of size 0, 1, 2, 4 or 8 bytes.
int read_sized(NXIOContext *pb, int size, int64_t *value)
{
    switch (size) {
    // Size 0 means that the field is absent from the box; nothing is read and the value counts as
    // zero.
    case 0: *value = 0; return 0;
    case 1: *value = nxio_r8(pb); return 0;
    case 2: *value = nxio_rb16(pb); return 0;
    case 4: *value = nxio_rb32(pb); return 0;
    case 8: {
        const uint64_t v = nxio_rb64(pb);
        // Values above INT64_MAX are refused so that callers get non-negative numbers and can test
        // a sum with INT64_MAX minus one operand.
        if (v > static_cast<uint64_t>(INT64_MAX))
            return NXERROR_INVALIDDATA;
        *value = static_cast<int64_t>(v);
        return 0;
    }
    default:
        return NXERROR_INVALIDDATA;
    }
}

// The one-sample track of a coded image item.
int create_item_stream(KRMovContext *c, KRHEIFItem *item)
{
    NXFormatContext *s = c->fc;
    NXStream *st = nx_format_new_stream(s, nullptr);
    if (!st)
        return NXERROR(ENOMEM);
    auto *sc = static_cast<KRMovTrack *>(nx_mallocz(sizeof(KRMovTrack)));
    // The three tables are allocated before any result is tested, so that one check and one
    // cleanup path cover every failure.
    if (sc) {
        sc->stsc_data = static_cast<KRMovStsc *>(nx_mallocz(sizeof(KRMovStsc)));
        sc->chunk_offsets = static_cast<int64_t *>(nx_mallocz(sizeof(int64_t)));
        sc->stts_data = static_cast<KRMovStts *>(nx_mallocz(sizeof(KRMovStts)));
    }
    if (!sc || !sc->stsc_data || !sc->chunk_offsets || !sc->stts_data) {
        if (sc) {
            nx_free(sc->stsc_data);
            nx_free(sc->chunk_offsets);
            nx_free(sc->stts_data);
            nx_free(sc);
        }
        // The track is not yet attached to the stream at this point, which is why its parts are
        // freed by hand above before the stream is removed.
        kr_remove_stream(s, st);
        return NXERROR(ENOMEM);
    }
    st->priv_data = sc;
    st->id = item->item_id;
    st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = kr_mov_codec_id(st, item->type);
    // With a time base of 1/1, a time scale of 1 and a frame rate of 1/1, the still image acts as
    // a video of exactly one frame.
    kr_set_pts_info(st, 64, 1, 1);
    st->avg_frame_rate = NXRational{1, 1};
    st->nb_frames = 1;
    if (item->name)
        nx_dict_set(&st->metadata, "title", item->name, 0);

    // The track reads through the same I/O context as the whole file, and io_shared records that
    // the context is not the track's own.
    sc->io = s->pb;
    sc->refcount = 1;
    sc->io_shared = 1;
    sc->id = item->item_id;
    sc->stream_index = st->index;
    sc->tref_id = -1;
    sc->time_scale = 1;
    sc->stsc_count = 1;
    // One run of chunks: starting at chunk 1, one sample per chunk, sample description 1. The
    // single chunk offset stays zero until kr_mov_read_heif_items fills it in, since the item's
    // location may not be known yet.
    sc->stsc_data[0] = KRMovStsc{1, 1, 1};
    sc->chunk_count = 1;
    sc->stts_count = 1;
    sc->stts_data[0] = KRMovStts{1, 0};
    // Set last, so a non-null stream means that the track behind it is complete. The item passes
    // and the grid pass rely on this.
    item->stream = st;
    return 0;
}

// Property boxes of an ipco, each readable again from its start.
struct HEIFProperty {
    uint32_t type = 0;
    uint32_t size = 0;
    uint8_t *data = nullptr;
    // Reads from data and not from the file. After each use the owner rewinds it to 0, so one
    // property can be applied to several items.
    NXIOContext pb{};
    HEIFProperty() = default;
    // A copy would own the same data pointer, and the buffer would then be freed twice.
    HEIFProperty(const HEIFProperty &) = delete;
    HEIFProperty &operator=(const HEIFProperty &) = delete;
    ~HEIFProperty() { nx_free(data); }
};

// Adds a matrix only when irot or imir changed something; an item with neither gets no side data
// and the call still succeeds.
int set_display_matrix(NXPacketSideData **sd, int *nb_sd, const KRHEIFItem *item)
{
    if (!item->rotation && !item->hflip && !item->vflip)
        return 0;
    NXPacketSideData *e = nx_side_data_array_new(sd, nb_sd, NX_PKT_DATA_DISPLAYMATRIX,
                                                 9 * sizeof(int32_t));
    if (!e)
        return NXERROR(ENOMEM);
    auto *m = reinterpret_cast<int32_t *>(e->data);
    // The rotation is negated because irot counts its quarter turns anti-clockwise. The flip then
    // alters the matrix written here, so the two calls cannot change places.
    nx_display_rotation_set(m, -static_cast<double>(item->rotation));
    nx_display_matrix_flip(m, item->hflip, item->vflip);
    return 0;
}

// Adds the Exif data of the items that describe `item`.
int add_exif_refs(KRMovContext *c, NXPacketSideData **sd, int *nb_sd, const KRHEIFItem *item)
{
    for (int i = 0; i < item->nb_refs; i++) {
        // item->refs holds the IDs of the items that point at this one, as stored by
        // read_iref_thmb_cdsc. Thumbnails are in the same list, hence the type test.
        const KRHEIFItem *ref = kr_mov_get_heif_item(c, item->refs[i].item_id);
        if (!ref || ref->type != kr_mov_tag("Exif"))
            continue;
        const int ret = kr_mov_parse_exif_item(c->fc, sd, nb_sd, ref);
        // Broken Exif data does not cost the image: the error is dropped and the next reference
        // tried, unless the user asked for strict error handling.
        if (ret < 0 && (c->fc->error_recognition & NX_EF_EXPLODE))
            return ret;
    }
    return 0;
}

// The file position of an item's bytes; idat_msg is logged when the item
// lies in an idat box that was not found.
int item_data_offset(KRMovContext *c, const KRHEIFItem *item, const char *idat_msg,
                     int64_t *offset)
{
    int64_t base = 0;
    if (item->is_idat_relative) {
        // Offset 0 stands for "no idat seen". The test is made here and not in iloc, because idat
        // may follow iloc in the file.
        if (!c->idat_offset) {
            nx_log(c->fc, NX_LOG_ERROR, "%s", idat_msg);
            return NXERROR_INVALIDDATA;
        }
        base = c->idat_offset;
    }
    // Both operands are non-negative, so the subtraction cannot overflow and the sum below fits
    // whenever this test passes.
    if (base > INT64_MAX - item->extent_offset)
        return NXERROR_INVALIDDATA;
    *offset = base + item->extent_offset;
    return 0;
}

// The output size of a derived image: 32-bit fields with flags bit 0, else
// 16-bit ones.
void read_output_size(NXIOContext *pb, int flags, NXStreamGroupTileGrid *tg)
{
    // The caller must stand exactly at the size fields: after the row and column counts in a grid,
    // after the fill colour in an overlay.
    if (flags & 1) {
        tg->width = static_cast<int>(nxio_rb32(pb));
        tg->height = static_cast<int>(nxio_rb32(pb));
    } else {
        tg->width = static_cast<int>(nxio_rb16(pb));
        tg->height = static_cast<int>(nxio_rb16(pb));
    }
}

// Places the tiles of a "grid" row by row; every row must fill the canvas
// width exactly.
int read_image_grid(KRMovContext *c, NXIOContext *pb, const KRHEIFGrid *g,
                    NXStreamGroupTileGrid *tg)
{
    nxio_r8(pb); // version
    const int flags = nxio_r8(pb);
    // The file stores rows and columns minus one, so a byte of 0 means one row and 255 means 256.
    const int rows = nxio_r8(pb) + 1;
    const int cols = nxio_r8(pb) + 1;
    read_output_size(pb, flags, tg);
    nx_log(c->fc, NX_LOG_TRACE, "grid: grid_rows %d grid_cols %d output_width %d output_height %d\n",
           rows, cols, tg->width, tg->height);

    tg->nb_tiles = static_cast<unsigned>(g->nb_tiles);
    // The number of tiles comes from the dimg reference and the layout from the item data. They
    // must agree, since the loops below index the tile list by rows and columns.
    if (g->nb_tiles != rows * cols)
        return NXERROR_INVALIDDATA;

    // A tile without a positive size would stall the placement below.
    for (int i = 0; i < g->nb_tiles; i++)
        if (g->tile_item_list[i]->width <= 0 || g->tile_item_list[i]->height <= 0)
            return NXERROR_INVALIDDATA;
    // The canvas of whole tiles is measured along the first row and down the first column. A 2x2
    // grid of 512x512 tiles gives 1024x1024, even if the output size read above is 1000x900. The
    // sums are 64-bit so that many large tiles cannot overflow before the range check.
    int64_t coded_width = 0, coded_height = 0;
    for (int i = 0; i < cols; i++)
        coded_width += g->tile_item_list[i]->width;
    for (int i = 0; i < g->nb_tiles; i += cols)
        coded_height += g->tile_item_list[i]->height;
    if (coded_width > INT_MAX || coded_height > INT_MAX)
        return NXERROR_INVALIDDATA;
    tg->coded_width = static_cast<int>(coded_width);
    tg->coded_height = static_cast<int>(coded_height);

    tg->offsets = static_cast<NXStreamGroupTileGridOffset *>(
        nx_calloc(static_cast<size_t>(g->nb_tiles), sizeof(*tg->offsets)));
    if (!tg->offsets)
        return NXERROR(ENOMEM);

    int64_t y = 0;
    int k = 0;
    // Each pass lays one row. For 2x2 tiles of 512x512 the first pass places tiles 0 and 1 at x 0
    // and 512 with y 0, the second places tiles 2 and 3 at the same x with y 512, and y then
    // reaches 1024 and ends the loop.
    for (;;) {
        // Tiles ran out before the rows added up to the full height.
        if (k >= g->nb_tiles)
            return NXERROR_INVALIDDATA;
        const int row_first = k;
        int64_t x = 0;
        while (x < coded_width) {
            if (k == g->nb_tiles)
                return NXERROR_INVALIDDATA;
            // idx is a position in the stream group, not an item ID. kr_mov_read_heif_grids fills
            // the list before this runs.
            tg->offsets[k].idx = static_cast<unsigned>(g->tile_idx_list[k]);
            tg->offsets[k].horizontal = static_cast<int>(x);
            tg->offsets[k].vertical = static_cast<int>(y);
            x += g->tile_item_list[k]->width;
            k++;
        }
        // The row overshot the canvas width. With a width of 1024, tiles of 512 and 600 end at
        // 1112 and are refused.
        if (x > coded_width) {
            nx_log(c->fc, NX_LOG_ERROR, "Non uniform HEIF tiles\n");
            return NXERROR_INVALIDDATA;
        }
        // The first tile of a row gives the height of the entire row; the heights of its other
        // tiles are not compared.
        y += g->tile_item_list[row_first]->height;
        if (y >= coded_height)
            break;
    }
    // Both totals must come out even: a height past the canvas, or tiles left over once the height
    // is reached, means that the rows do not line up with the declared columns.
    if (y > coded_height || k != g->nb_tiles) {
        nx_log(c->fc, NX_LOG_ERROR, "Non uniform HEIF tiles\n");
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

// An "iovl": canvas colour and size, then one offset per input.
int read_image_overlay(KRMovContext *c, NXIOContext *pb, const KRHEIFGrid *g,
                       NXStreamGroupTileGrid *tg)
{
    nxio_r8(pb); // version
    const int flags = nxio_r8(pb);
    unsigned fill[4];
    // Four 16-bit channel values, which must be consumed before the output size that follows them
    // in the item data.
    for (unsigned &v : fill)
        v = nxio_rb16(pb);
    nx_log(c->fc, NX_LOG_TRACE, "iovl: canvas_fill_value { %u, %u, %u, %u }\n", fill[0],
           fill[1], fill[2], fill[3]);
    for (int i = 0; i < 4; i++)
        tg->background[i] = static_cast<uint8_t>(fill[i]);
    read_output_size(pb, flags, tg);
    // An overlay has no tile raster to add up, so the coded canvas is the same size as the output.
    tg->coded_width = tg->width;
    tg->coded_height = tg->height;
    nx_log(c->fc, NX_LOG_TRACE, "iovl: output_width %d, output_height %d\n", tg->width,
           tg->height);

    tg->nb_tiles = static_cast<unsigned>(g->nb_tiles);
    tg->offsets = static_cast<NXStreamGroupTileGridOffset *>(
        nx_calloc(static_cast<size_t>(g->nb_tiles), sizeof(*tg->offsets)));
    if (!tg->offsets)
        return NXERROR(ENOMEM);
    for (int i = 0; i < g->nb_tiles; i++) {
        NXStreamGroupTileGridOffset *o = &tg->offsets[i];
        o->idx = static_cast<unsigned>(g->tile_idx_list[i]);
        // The flag bit that widens the output size also widens the offsets, so both have to be
        // read with the same flags value.
        if (flags & 1) {
            o->horizontal = static_cast<int32_t>(nxio_rb32(pb));
            o->vertical = static_cast<int32_t>(nxio_rb32(pb));
        } else {
            o->horizontal = static_cast<int>(nxio_rb16(pb));
            o->vertical = static_cast<int>(nxio_rb16(pb));
        }
        nx_log(c->fc, NX_LOG_TRACE,
               "iovl: stream_idx[%d] %u, horizontal_offset[%d] %d, vertical_offset[%d] %d\n", i,
               o->idx, i, o->horizontal, i, o->vertical);
    }
    return 0;
}

// Reads the derivation data of a grid or overlay into its group.
int read_derivation(KRMovContext *c, const KRHEIFGrid *g, NXStreamGroupTileGrid *tg)
{
    NXIOContext *pb = c->fc->pb;
    const bool grid = g->item->type == kr_mov_tag("grid");
    // The derivation data lies away from the current position, so the place is remembered here and
    // restored below whether or not the reading succeeds. The caller can carry on from where it
    // was.
    const int64_t pos = nxio_tell(pb);
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL)) {
        nx_log(c->fc, NX_LOG_INFO, grid ? "grid box with non seekable input\n"
                                        : "iovl box with non seekable input\n");
        return NXERROR_PATCHWELCOME;
    }
    int64_t offset;
    int ret = item_data_offset(c, g->item,
                               grid ? "missing idat box required by the image grid\n"
                                    : "missing idat box required by the image overlay\n",
                               &offset);
    if (ret < 0)
        return ret;
    nxio_seek(pb, offset, SEEK_SET);
    ret = grid ? read_image_grid(c, pb, g, tg) : read_image_overlay(c, pb, g, tg);
    nxio_seek(pb, pos, SEEK_SET);
    return ret;
}

} // namespace

// Linear search by ID that steps over empty slots. Null means the item is not known; the callers
// treat that as an error, a warning or a reason to ignore the data.
KRHEIFItem *kr_mov_get_heif_item(KRMovContext *c, int item_id)
{
    for (int i = 0; i < c->nb_heif_item; i++)
        if (c->heif_item[i] && c->heif_item[i]->item_id == item_id)
            return c->heif_item[i];
    return nullptr;
}

int kr_mov_read_pitm(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    const int version = nxio_r8(pb);
    nxio_rb24(pb); // flags
    // Version 1 boxes carry 32-bit item IDs.
    const uint32_t id = version ? nxio_rb32(pb) : nxio_rb16(pb);
    // An ID too large for int is stored as -1 instead of wrapping to some other number.
    c->primary_item_id = id > INT_MAX ? -1 : static_cast<int>(id);
    nx_log(c->fc, NX_LOG_TRACE, "pitm: primary_item_id %d\n", c->primary_item_id);
    return 0;
}

// Reads one item entry. atom.size excludes the 8-byte box header. Returns 0 for a stored item, 1
// for an entry that was skipped, and a negative error otherwise; kr_mov_read_iinf tells the three
// apart.
int kr_mov_read_infe(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    const int64_t start = nxio_tell(pb);
    const int64_t size = atom.size;
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    if (size < 4)
        return NXERROR_INVALIDDATA;
    if (version < 2) {
        nxpriv_report_missing_feature(c->fc, "infe version < 2");
        // Four bytes of version and flags are already read, so this lands on the next entry and
        // the loop in kr_mov_read_iinf can go on.
        nxio_skip(pb, size - 4);
        return 1;
    }
    const int item_id = static_cast<int>(version > 2 ? nxio_rb32(pb) : nxio_rb16(pb));
    nxio_rb16(pb); // protection index
    const uint32_t item_type = nxio_rl32(pb);
    // The name must end within the entry, whatever the width of the ID.
    const int64_t header = version > 2 ? 14 : 12;
    if (size < header + 1)
        return NXERROR_INVALIDDATA;

    NXBPrint name;
    nx_bprint_init(&name, 0, NX_BPRINT_SIZE_UNLIMITED);
    const int64_t len = krio_read_cstring_to_bprint(pb, &name, size - header);
    if (len < 0) {
        nx_bprint_finalize(&name, nullptr);
        return static_cast<int>(len);
    }
    nx_log(c->fc, NX_LOG_TRACE, "infe: item_id %d, item_type %s, item_name %s\n", item_id,
           FourccText(item_type).str(), name.str);
    // Fields may follow the name. They are skipped by the entry's own size, so that the next entry
    // is read from its true start.
    const int64_t left = size - (nxio_tell(pb) - start);
    if (left > 0)
        nxio_skip(pb, left);

    KRHEIFItem *item = nullptr;
    int ret = get_or_create_item(c, item_id, &item);
    if (ret < 0) {
        nx_bprint_finalize(&name, nullptr);
        return ret;
    }
    // The item may exist already, made by an iloc box that came first or by an earlier entry with
    // the same ID, so an older name is released before it is replaced.
    nx_freep(&item->name);
    if (len > 0) {
        ret = nx_bprint_finalize(&name, &item->name);
        if (ret < 0)
            return ret;
    } else {
        nx_bprint_finalize(&name, nullptr);
    }
    // ID and type must be in place before the stream is made, because create_item_stream takes the
    // stream ID and the codec from them.
    item->item_id = item_id;
    item->type = item_type;

    if (is_coded_image(item_type))
        return create_item_stream(c, item);
    return 0;
}

// Reads the item list and has kr_mov_read_infe store each entry. Since iloc also creates missing
// items, the two boxes may come in either order.
int kr_mov_read_iinf(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (c->found_iinf) {
        nx_log(c->fc, NX_LOG_WARNING, "Duplicate iinf box found\n");
        return 0;
    }
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    const uint32_t entries = version ? nxio_rb32(pb) : nxio_rb16(pb);
    // Every entry takes at least a box header and its version and flags.
    const int64_t room = atom.size - 4 - (version ? 4 : 2);
    // The count is checked against the box before memory is allocated for it. Each entry takes 8
    // bytes of header and 4 of version and flags, so 100 bytes of room allow at most 8 entries.
    if (entries > 0 && (room < 0 || entries > static_cast<uint64_t>(room) / 12))
        return NXERROR_INVALIDDATA;
    int ret = grow_items(c, entries);
    if (ret < 0)
        return ret;

    bool read_one = false;
    for (uint32_t i = 0; i < entries; i++) {
        const int64_t size = nxio_rb32(pb);
        nxio_rl32(pb); // type
        ret = nxio_feof(pb) ? NXERROR_INVALIDDATA
                            : kr_mov_read_infe(c, pb, KRMovBox{kr_mov_tag("infe"), size - 8});
        if (ret < 0) {
            // The names read so far are released on failure, while the items stay in the table
            // until kr_mov_free_heif.
            for (uint32_t k = 0; k <= i && k < static_cast<uint32_t>(c->nb_heif_item); k++)
                if (c->heif_item[k])
                    nx_freep(&c->heif_item[k]->name);
            return ret;
        }
        if (!ret)
            read_one = true;
    }
    // A box in which every entry was skipped does not count as found, so a later iinf box can
    // still supply the items.
    if (read_one)
        c->found_iinf = 1;
    return 0;
}

// Records where the bytes of each item lie. The offsets are stored as the box gives them, with the
// base added; the idat position is added later by item_data_offset.
int kr_mov_read_iloc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (c->found_iloc) {
        nx_log(c->fc, NX_LOG_INFO, "Duplicate iloc box found\n");
        return 0;
    }
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    int v = nxio_r8(pb);
    // Each byte packs two field widths, the high half first: 0x44 means 4-byte offsets and 4-byte
    // lengths. read_sized refuses widths such as 3 when the field is read.
    const int offset_size = v >> 4;
    const int length_size = v & 15;
    v = nxio_r8(pb);
    const int base_offset_size = v >> 4;
    const int index_size = v & 15;
    // In version 0 the low half of this byte is reserved, so its value matters from version 1 on.
    if (version && index_size) {
        nxpriv_report_missing_feature(c->fc, "iloc: index_size != 0");
        return NXERROR_PATCHWELCOME;
    }
    const int id_size = version < 2 ? 2 : 4;
    const uint32_t item_count = version < 2 ? nxio_rb16(pb) : nxio_rb32(pb);

    // The smallest entry the sizes allow; the count must fit the box.
    const int64_t entry_min =
        id_size + (version ? 2 : 0) + 2 + base_offset_size + 2 + offset_size + length_size;
    // Takes off 4 bytes of version and flags, 2 of field widths, and the item count, which is as
    // wide as an item ID.
    const int64_t room = atom.size - 6 - id_size;
    if (item_count > 0 && (room < 0 || item_count > room / entry_min))
        return NXERROR_INVALIDDATA;
    int ret = grow_items(c, item_count);
    if (ret < 0)
        return ret;
    nx_log(c->fc, NX_LOG_TRACE, "iloc: item_count %u\n", item_count);

    for (uint32_t i = 0; i < item_count; i++) {
        const int item_id = static_cast<int>(version < 2 ? nxio_rb16(pb) : nxio_rb32(pb));
        if (version == 0 && nxio_feof(pb))
            return NXERROR_INVALIDDATA;
        int offset_type = 0;
        if (version > 0) {
            const unsigned method = nxio_rb16(pb);
            if (nxio_feof(pb))
                return NXERROR_INVALIDDATA;
            // The low four bits choose how the item is located. Methods 0 (file offset) and 1
            // (inside idat) pass; the mask catches every value from 2 to 15.
            if (method & 0xE) {
                nxpriv_report_missing_feature(c->fc, "iloc offset type %d",
                                              static_cast<int>(method & 15));
                return NXERROR_PATCHWELCOME;
            }
            offset_type = static_cast<int>(method & 15);
        }
        nxio_rb16(pb); // data reference index
        int64_t base_offset, extent_offset, extent_length;
        if (read_sized(pb, base_offset_size, &base_offset) < 0)
            return NXERROR_INVALIDDATA;
        const unsigned extent_count = nxio_rb16(pb);
        // An item keeps a single offset and length, so data split over several extents cannot be
        // represented.
        if (extent_count > 1) {
            nxpriv_report_missing_feature(c->fc, "iloc: extent_count > 1");
            return NXERROR_PATCHWELCOME;
        }
        if (read_sized(pb, offset_size, &extent_offset) < 0 ||
            read_sized(pb, length_size, &extent_length) < 0)
            return NXERROR_INVALIDDATA;
        // Tested before the addition further down. A base of 1000 with an extent offset of 24 is
        // stored as 1024.
        if (base_offset > INT64_MAX - extent_offset)
            return NXERROR_INVALIDDATA;

        KRHEIFItem *item = nullptr;
        ret = get_or_create_item(c, item_id, &item);
        if (ret < 0)
            return ret;
        // Needed for an item just created, whose ID is still 0; for an item that was found it
        // changes nothing.
        item->item_id = item_id;
        item->extent_length = extent_length;
        item->extent_offset = base_offset + extent_offset;
        if (offset_type == 1)
            item->is_idat_relative = 1;
        nx_log(c->fc, NX_LOG_TRACE,
               "iloc: item_idx %u, item->item_id %d, offset_type %d, extent_offset %" PRId64
               ", extent_length %" PRId64 "\n",
               i, item->item_id, offset_type, item->extent_offset, item->extent_length);
    }
    // Set after the last entry, so a box that failed halfway is not taken for a complete one.
    c->found_iloc = 1;
    return 0;
}

// Keeps the position of the payload without reading it. Items located relative to idat are
// resolved against it once all boxes are known.
int kr_mov_read_idat(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    c->idat_offset = nxio_tell(pb);
    return 0;
}

namespace {

// A reference runs from a thumbnail or a description to the images it belongs to. It is stored the
// other way round, on each target image with the ID of the source, so that an image can list what
// describes it.
int read_iref_thmb_cdsc(KRMovContext *c, NXIOContext *pb, uint32_t type, int version)
{
    const int from_id = static_cast<int>(version ? nxio_rb32(pb) : nxio_rb16(pb));
    if (!kr_mov_get_heif_item(c, from_id)) {
        nx_log(c->fc, NX_LOG_ERROR, "Missing stream referenced by thmb item\n");
        return NXERROR_INVALIDDATA;
    }
    const unsigned count = nxio_rb16(pb);
    for (unsigned i = 0; i < count; i++) {
        const int to_id = static_cast<int>(version ? nxio_rb32(pb) : nxio_rb16(pb));
        if (nxio_feof(pb))
            return NXERROR_INVALIDDATA;
        // A missing target is passed over with a warning. Its ID has already been read, so the
        // following IDs stay aligned.
        KRHEIFItem *item = kr_mov_get_heif_item(c, to_id);
        if (!item) {
            nx_log(c->fc, NX_LOG_WARNING, "Missing stream referenced by %s item\n",
                   FourccText(type).str());
            continue;
        }
        auto *refs = static_cast<KRHEIFItemRef *>(nx_realloc_array(
            item->refs, static_cast<size_t>(item->nb_refs) + 1, sizeof(*item->refs)));
        if (!refs)
            return NXERROR(ENOMEM);
        // The moved array is stored before the count goes up; if the allocation above fails, the
        // item keeps its old list and count.
        item->refs = refs;
        refs[item->nb_refs++] = KRHEIFItemRef{type, from_id};
    }
    nx_log(c->fc, NX_LOG_TRACE, "%s: from_item_id %d, entries %u\n", FourccText(type).str(),
           from_id, count);
    return 0;
}

// room: the bytes of the reference box after its from_item_id.
int read_iref_dimg(KRMovContext *c, NXIOContext *pb, int version, int64_t room)
{
    const int from_id = static_cast<int>(version ? nxio_rb32(pb) : nxio_rb16(pb));
    // One derived image has one list of inputs, so a second dimg box with the same source ID is an
    // error.
    for (int i = 0; i < c->nb_heif_grid; i++) {
        if (c->heif_grid[i].item && c->heif_grid[i].item->item_id == from_id) {
            nx_log(c->fc, NX_LOG_ERROR,
                   "More than one 'dimg' box referencing the same Derived Image item\n");
            return NXERROR_INVALIDDATA;
        }
    }
    KRHEIFItem *item = kr_mov_get_heif_item(c, from_id);
    if (!item) {
        nx_log(c->fc, NX_LOG_ERROR, "Missing grid information\n");
        return NXERROR_INVALIDDATA;
    }
    if (!is_derived_image(item->type)) {
        nxpriv_report_missing_feature(c->fc, "Derived Image item of type %s",
                                      FourccText(item->type).str());
        return 0;
    }
    const unsigned count = nxio_rb16(pb);
    if (!count) {
        nx_log(c->fc, NX_LOG_ERROR, "Derived image item references no input images\n");
        return NXERROR_INVALIDDATA;
    }
    // The 2 bytes taken from room are the count itself. In version 0 a room of 10 leaves 8 bytes,
    // enough for four IDs; a larger count is refused before anything is allocated.
    if (static_cast<int64_t>(count) * (version ? 4 : 2) > room - 2)
        return NXERROR_INVALIDDATA;

    auto *grids = static_cast<KRHEIFGrid *>(nx_realloc_array(
        c->heif_grid, static_cast<size_t>(c->nb_heif_grid) + 1, sizeof(*c->heif_grid)));
    if (!grids)
        return NXERROR(ENOMEM);
    c->heif_grid = grids;
    // The entry is counted at once, so kr_mov_free_heif releases its lists even if a later step
    // fails. The grid array may move when it grows, so a pointer into it must not be kept across
    // calls.
    KRHEIFGrid *g = &grids[c->nb_heif_grid++];
    *g = KRHEIFGrid{};
    g->tile_id_list = static_cast<int16_t *>(nx_calloc(count, sizeof(*g->tile_id_list)));
    g->tile_item_list = static_cast<KRHEIFItem **>(nx_calloc(count, sizeof(*g->tile_item_list)));
    g->tile_idx_list = static_cast<int *>(nx_calloc(count, sizeof(*g->tile_idx_list)));
    if (!g->tile_id_list || !g->tile_item_list || !g->tile_idx_list)
        return NXERROR(ENOMEM);
    for (unsigned i = 0; i < count; i++) {
        const uint32_t id = version ? nxio_rb32(pb) : nxio_rb16(pb);
        if (nxio_feof(pb))
            return NXERROR_INVALIDDATA;
        g->tile_id_list[i] = static_cast<int16_t>(id & 0xFFFF);
    }
    // Set only when all IDs are read. An entry left without an item is passed over by
    // kr_mov_read_heif_grids.
    g->item = item;
    g->nb_tiles = static_cast<int>(count);
    nx_log(c->fc, NX_LOG_TRACE, "dimg: from_item_id %d, entries %u\n", from_id, count);
    return 0;
}

} // namespace

// Walks the reference boxes one after another and passes each known type to its reader. Items have
// to be known already, because the readers look up the IDs they find.
int kr_mov_read_iref(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    if (version > 1) {
        nx_log(c->fc, NX_LOG_WARNING, "Unknown iref box version %d\n", version);
        return 0;
    }
    if (atom.size == 4)
        return 0;
    int64_t left = atom.size - 4;
    while (left > 0) {
        const int64_t size = nxio_rb32(pb);
        const int64_t pos = nxio_tell(pb);
        // The smallest useful reference has 8 bytes of header, a 2-byte source ID, a 2-byte count
        // and one 2-byte target ID, 14 in total.
        if (size < 14 || pos < 0 || pos > INT64_MAX - size || size > left)
            return NXERROR_INVALIDDATA;
        // The position was taken after the 4-byte size field, so those bytes come off again. A box
        // of size 14 that starts at 100 has pos 104 and next 114.
        const int64_t next = pos + size - 4;
        const uint32_t type = nxio_rl32(pb);
        int ret = 0;
        if (type == kr_mov_tag("thmb") || type == kr_mov_tag("cdsc")) {
            ret = read_iref_thmb_cdsc(c, pb, type, version);
        } else if (type == kr_mov_tag("dimg")) {
            ret = read_iref_dimg(c, pb, version, size - 8 - (version ? 4 : 2));
        } else {
            nx_log(c->fc, NX_LOG_DEBUG, "Unknown iref type %s size %u\n",
                   FourccText(type).str(), static_cast<unsigned>(size));
        }
        if (ret < 0)
            return ret;
        // Jumping to the computed end makes the walk independent of how much a reader consumed,
        // which also covers unknown types and dimg boxes that were passed over.
        nxio_seek(pb, next, SEEK_SET);
        left -= size;
    }
    return 0;
}

namespace {

// Works in two stages: load every property box of ipco into memory, then follow ipma and replay
// the listed properties for each item. The caller owns props, so all early returns release the
// buffers.
int read_iprp(KRMovContext *c, NXIOContext *pb, KRMovBox atom,
              std::vector<std::unique_ptr<HEIFProperty>> &props)
{
    const int64_t ipco_size = nxio_rb32(pb);
    const uint32_t ipco_type = nxio_rl32(pb);
    if (ipco_size < 8 || ipco_type != kr_mov_tag("ipco") || ipco_size > atom.size)
        return NXERROR_INVALIDDATA;

    int64_t left = ipco_size - 8;
    // A box header takes 8 bytes. One to seven stray bytes end the loop and are refused by the
    // test after it.
    while (left > 7) {
        const int64_t size = nxio_rb32(pb);
        const uint32_t type = nxio_rl32(pb);
        if (size < 8 || size > left)
            return NXERROR_INVALIDDATA;
        // Each property is allocated on its own so that its reader, which points at its buffer,
        // stays in place while the vector grows.
        std::unique_ptr<HEIFProperty> prop(new (std::nothrow) HEIFProperty);
        if (!prop)
            return NXERROR(ENOMEM);
        props.push_back(std::move(prop));
        HEIFProperty &p = *props.back();
        p.type = type;
        p.size = static_cast<uint32_t>(size);
        p.data = static_cast<uint8_t *>(nx_malloc(p.size));
        if (!p.data)
            return NXERROR_INVALIDDATA;
        nx_log(c->fc, NX_LOG_TRACE, "ipco: index %d, box type %s\n",
               static_cast<int>(props.size()), FourccText(type).str());
        // Steps back over size and type, so the buffer holds the entire box with its header and
        // the generic box walk can parse it later.
        nxio_seek(pb, -8, SEEK_CUR);
        if (nxio_read(pb, p.data, static_cast<int>(p.size)) != static_cast<int>(p.size))
            return NXERROR_INVALIDDATA;
        krio_init_read_context(&p.pb, p.data, static_cast<int>(p.size));
        left -= size;
    }
    if (left != 0)
        return NXERROR_INVALIDDATA;

    const int64_t ipma_size = nxio_rb32(pb);
    const uint32_t ipma_type = nxio_rl32(pb);
    if (ipma_type != kr_mov_tag("ipma") || ipma_size < 8 || ipma_size > atom.size - ipco_size)
        return NXERROR_INVALIDDATA;
    const int version = nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    const uint32_t count = nxio_rb32(pb);
    // Each entry holds at least its item ID and its association count.
    const int64_t entry_min = (version ? 4 : 2) + 1;
    // The 16 bytes are the box header, version and flags, and the entry count. An ipma of 46 bytes
    // in version 0 has room for 30 / 3 = 10 entries.
    if (count > 0 && (ipma_size < 16 || count > (ipma_size - 16) / entry_min))
        return NXERROR_INVALIDDATA;

    for (uint32_t i = 0; i < count; i++) {
        const int item_id = static_cast<int>(version ? nxio_rb32(pb) : nxio_rb16(pb));
        const int assoc_count = nxio_r8(pb);
        if (nxio_feof(pb))
            return NXERROR_INVALIDDATA;
        for (int j = 0; j < assoc_count; j++) {
            int index;
            if (flags & 1)
                index = static_cast<int>(nxio_rb16(pb) & 0x7FFF);
            else
                index = nxio_r8(pb) & 0x7F;
            // Indices start at 1 and 0 names no property, so index 1 is props[0] and the largest
            // valid index equals the number of properties.
            if (index == 0 || index > static_cast<int>(props.size()))
                return NXERROR_INVALIDDATA;
            HEIFProperty &p = *props[static_cast<size_t>(index - 1)];
            nx_log(c->fc, NX_LOG_TRACE, "ipma: property_index %d, item_id %d, item_type %s\n",
                   index, item_id, FourccText(p.type).str());
            // The walk over the property's bytes may take their end for the
            // end of the file's boxes once movie and media data are known;
            // positions in memory say nothing about the file.
            const int64_t next_root_atom = c->next_root_atom;
            // The property handlers get no item argument; they find their target through
            // cur_item_id, so it has to be set before the replay.
            c->cur_item_id = item_id;
            const int ret = kr_mov_read_default(c, &p.pb, KRMovBox{kr_mov_tag("ipco"), p.size});
            c->next_root_atom = next_root_atom;
            if (ret < 0)
                return ret;
            // Rewound because another item may refer to the same property, as the tiles of a grid
            // commonly do with their size.
            nxio_seek(&p.pb, 0, SEEK_SET);
        }
    }
    return 0;
}

} // namespace

int kr_mov_read_iprp(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    std::vector<std::unique_ptr<HEIFProperty>> props;
    const int ret = read_iprp(c, pb, atom, props);
    // Reset on success and failure alike, so a property box met outside this walk is not applied
    // to the last item handled.
    c->cur_item_id = -1;
    return ret;
}

// Stores the size on the item named by cur_item_id. Streams and grid layouts read it from there
// afterwards. For an unknown item the values are read and dropped.
int kr_mov_read_ispe(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    nxio_rb32(pb); // version and flags
    const unsigned width = nxio_rb32(pb);
    const unsigned height = nxio_rb32(pb);
    nx_log(c->fc, NX_LOG_TRACE, "ispe: item_id %d, width %u, height %u\n", c->cur_item_id,
           width, height);
    KRHEIFItem *item = kr_mov_get_heif_item(c, c->cur_item_id);
    if (item) {
        item->width = static_cast<int>(width);
        item->height = static_cast<int>(height);
    }
    return 0;
}

int kr_mov_read_irot(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    // Only the two low bits carry the angle, in quarter turns, so a value of 3 is stored as 270
    // degrees.
    const unsigned angle = static_cast<unsigned>(nxio_r8(pb)) & 3;
    nx_log(c->fc, NX_LOG_TRACE, "irot: item_id %d, angle %u\n", c->cur_item_id, angle);
    KRHEIFItem *item = kr_mov_get_heif_item(c, c->cur_item_id);
    if (item)
        item->rotation = static_cast<int>(angle) * 90;
    return 0;
}

int kr_mov_read_imir(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    const unsigned axis = static_cast<unsigned>(nxio_r8(pb)) & 1;
    nx_log(c->fc, NX_LOG_TRACE, "imir: item_id %d, axis %u\n", c->cur_item_id, axis);
    KRHEIFItem *item = kr_mov_get_heif_item(c, c->cur_item_id);
    if (item) {
        // Exactly one flip is set: axis 1 gives hflip 1 and vflip 0, axis 0 gives hflip 0 and
        // vflip 1.
        item->hflip = static_cast<int>(axis);
        item->vflip = 1 - static_cast<int>(axis);
    }
    return 0;
}

// Loads one Exif item, takes out its orientation tag and adds the rest to the given side data. The
// file position is put back after reading. An item that starts past the end of the file, or yields
// no bytes, adds nothing and is no error.
int kr_mov_parse_exif_item(NXFormatContext *s, NXPacketSideData **sd, int *nb_sd,
                           const KRHEIFItem *item)
{
    auto *c = static_cast<KRMovContext *>(s->priv_data);
    NXIOContext *pb = s->pb;
    const int64_t pos = nxio_tell(pb);
    const int32_t orientation = kr_exif_tag_id_by_name("Orientation");

    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL)) {
        nx_log(s, NX_LOG_WARNING, "Exif metadata with non seekable input\n");
        return NXERROR_PATCHWELCOME;
    }
    int64_t offset;
    int ret = item_data_offset(c, item, "missing idat box required by the Exif metadata\n",
                               &offset);
    if (ret < 0)
        return ret;
    // The length comes from the file: it must lie within the input before
    // it is allocated.
    const int64_t file_size = nxio_size(pb);
    // A negative size means that the length of the input is unknown, and the checks against it are
    // then left out. Passing this test also keeps file_size - offset positive below.
    if (file_size >= 0 && offset >= file_size)
        return 0;
    if (item->extent_length > INT_MAX ||
        (file_size >= 0 && item->extent_length > file_size - offset))
        return NXERROR_INVALIDDATA;
    const int len = static_cast<int>(item->extent_length);

    // An empty item still asks for one byte, so a null result can only mean that memory ran out.
    uint8_t *buf = static_cast<uint8_t *>(nx_malloc(len ? static_cast<size_t>(len) : 1));
    if (!buf)
        return NXERROR(ENOMEM);
    // These variables are set before the first goto, because C++ does not let a jump skip an
    // initialisation and the cleanup at the end uses ifd and out on every path.
    NXExifMetadata ifd{};
    NXBufferRef *out = nullptr;
    const uint8_t *data = buf;
    size_t size = static_cast<size_t>(len);

    nxio_seek(pb, offset, SEEK_SET);
    ret = nxio_read(pb, buf, len);
    if (ret == NXERROR_EOF || ret == 0) {
        ret = 0;
        goto end;
    }
    if (ret < 0)
        goto end;
    // A partial read is an error: the decoder is given the full length, and the end of the buffer
    // would not have been filled.
    if (ret < len) {
        ret = NXERROR_INVALIDDATA;
        goto end;
    }
    ret = kr_exif_decode(s, buf, static_cast<uint64_t>(len), &ifd, NX_EXIF_HEADER_OFFSET);
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Unable to parse Exif metadata\n");
        goto end;
    }
    // Orientation is expressed through the display matrix built from irot and imir, so a tag left
    // in the Exif data could make a player turn the image twice.
    ret = kr_exif_remove_entry(s, &ifd, static_cast<uint16_t>(orientation), 0);
    if (ret < 0)
        goto end;
    // The data is written anew only if an entry was really removed; otherwise the bytes from the
    // file are passed on unchanged.
    if (ret > 0) {
        ret = kr_exif_write(s, &ifd, &out, NX_EXIF_HEADER_OFFSET);
        if (ret < 0)
            goto end;
        // data now points into the buffer held by out, so it must be copied before out is released
        // at the end.
        data = out->data;
        size = out->size;
    }
    {
        // The item begins with a 4-byte big-endian offset to the TIFF header, counted from after
        // that field. An offset of 6 gives h = 10, and the side data starts at byte 10. Fewer than
        // 4 bytes yield the largest value, which the next test refuses.
        const uint64_t h = size >= 4 ? static_cast<uint64_t>(NX_RB32(data)) + 4 : UINT64_MAX;
        if (h >= size) {
            ret = NXERROR_INVALIDDATA;
            goto end;
        }
        NXPacketSideData *e = nx_side_data_array_new(sd, nb_sd, NX_PKT_DATA_EXIF,
                                                     size - static_cast<size_t>(h));
        if (!e) {
            ret = NXERROR(ENOMEM);
            goto end;
        }
        memcpy(e->data, data + h, size - static_cast<size_t>(h));
        ret = 0;
    }
end:
    nx_free(buf);
    kr_exif_free_ifd(&ifd);
    nx_buffer_unref(&out);
    nxio_seek(pb, pos, SEEK_SET);
    return ret;
}

// Completes the one-sample tracks made while the item entries were read. It has to run after the
// location, property and reference boxes, whose values it copies from the items to the streams.
int kr_mov_read_heif_items(KRMovContext *c)
{
    NXFormatContext *s = c->fc;
    for (int i = 0; i < c->nb_heif_item; i++) {
        KRHEIFItem *item = c->heif_item[i];
        if (!item || !item->stream)
            continue;
        NXStream *st = item->stream;
        KRMovTrack *sc = kr_mov_track(st);
        NXCodecParameters *par = st->codecpar;

        // Checked first so that the message can name the item; the later call to item_data_offset
        // therefore passes an empty text.
        if (item->is_idat_relative && !c->idat_offset) {
            nx_log(s, NX_LOG_ERROR, "Missing idat box for item %d\n", item->item_id);
            return NXERROR_INVALIDDATA;
        }
        par->width = item->width;
        par->height = item->height;
        // The sample size is 32 bits wide; a longer extent is no image here.
        if (item->extent_length > INT_MAX)
            return NXERROR_INVALIDDATA;
        // The whole extent is the single sample of the track: its length becomes the sample size
        // and its position the offset of the only chunk.
        sc->sample_count = 1;
        sc->sample_size = sc->stsz_sample_size = static_cast<unsigned>(item->extent_length);
        if (kr_mov_sanity_checks(s, sc, st->index))
            return NXERROR_INVALIDDATA;
        int64_t offset;
        int ret = item_data_offset(c, item, "", &offset);
        if (ret < 0)
            return ret;
        sc->chunk_offsets[0] = offset;

        if (item->item_id == c->primary_item_id)
            st->disposition |= NX_DISPOSITION_DEFAULT;
        ret = add_exif_refs(c, &par->coded_side_data, &par->nb_coded_side_data, item);
        if (ret < 0)
            return ret;
        ret = set_display_matrix(&par->coded_side_data, &par->nb_coded_side_data, item);
        if (ret < 0)
            return ret;
        // Comes last for each stream, since the index is built from the sample size and chunk
        // offset set above.
        ret = kr_mov_build_index(c, st);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Builds one tile-grid stream group for each derived image. Tiles are resolved from IDs to items
// and streams first, because the grid layout needs their sizes and the offsets need their position
// in the group.
int kr_mov_read_heif_grids(KRMovContext *c)
{
    NXFormatContext *s = c->fc;
    for (int i = 0; i < c->nb_heif_grid; i++) {
        KRHEIFGrid *g = &c->heif_grid[i];
        if (!g->item)
            continue;
        NXStreamGroup *stg = nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
        if (!stg)
            return NXERROR(ENOMEM);
        stg->id = g->item->item_id;
        NXStreamGroupTileGrid *tg = stg->params.tile_grid;

        bool dropped = false;
        for (int j = 0; j < g->nb_tiles && !dropped; j++) {
            const int id = g->tile_id_list[j];
            KRHEIFItem *item = kr_mov_get_heif_item(c, id);
            // A tile without a stream makes the canvas impossible to assemble, so the group is
            // removed and the next derived image is tried; the file as a whole stays readable.
            if (!item || !item->stream) {
                nx_log(s, NX_LOG_WARNING,
                       item ? "HEIF item id %d from grid id %d doesn't reference a stream\n"
                            : "HEIF item id %d referenced by grid id %d doesn't exist\n",
                       id, g->item->item_id);
                kr_remove_stream_group(s, stg);
                dropped = true;
                break;
            }
            g->tile_item_list[j] = item;
            // The next stream added takes this position, so the index is noted before the call
            // that raises nb_streams.
            g->tile_idx_list[j] = static_cast<int>(stg->nb_streams);
            const int ret = nx_stream_group_add_stream(stg, item->stream);
            // The same image may be used for several tiles, but a stream joins a group once. For
            // tiles 5, 6, 5 the third call reports EEXIST and the search finds position 0, giving
            // the indices 0, 1, 0.
            if (ret == NXERROR(EEXIST)) {
                for (unsigned k = 0; k < stg->nb_streams; k++)
                    if (stg->streams[k] == item->stream)
                        g->tile_idx_list[j] = static_cast<int>(k);
            } else if (ret < 0) {
                return ret;
            }
            // Tiles are marked as parts of a larger picture, except when a tile is itself the
            // primary image of the file.
            if (item->item_id != c->primary_item_id)
                item->stream->disposition |= NX_DISPOSITION_DEPENDENT;
        }
        if (dropped)
            continue;

        // Errors in the derivation data end the whole pass, unlike a missing tile stream, which
        // costs just its own group.
        int ret = read_derivation(c, g, tg);
        if (ret < 0)
            return ret;
        ret = add_exif_refs(c, &tg->coded_side_data, &tg->nb_coded_side_data, g->item);
        if (ret < 0)
            return ret;
        ret = set_display_matrix(&tg->coded_side_data, &tg->nb_coded_side_data, g->item);
        if (ret < 0)
            return ret;
        if (g->item->icc_profile) {
            NXPacketSideData *e = nx_side_data_array_new(
                &tg->coded_side_data, &tg->nb_coded_side_data, NX_PKT_DATA_ICC_PROFILE,
                static_cast<size_t>(g->item->icc_profile_size));
            if (!e)
                return NXERROR(ENOMEM);
            // The profile is copied, so the item keeps its own buffer, which kr_mov_free_heif
            // releases separately.
            memcpy(e->data, g->item->icc_profile, static_cast<size_t>(g->item->icc_profile_size));
        }
        if (g->item->name)
            nx_dict_set(&stg->metadata, "title", g->item->name, 0);
        if (g->item->item_id == c->primary_item_id)
            stg->disposition |= NX_DISPOSITION_DEFAULT;
    }
    return 0;
}

// Releases the items with their names, references and profiles, then the grid lists. The tile
// lists merely point at items, so the arrays are freed without following their entries. Streams
// made for items are not touched here.
void kr_mov_free_heif(KRMovContext *c)
{
    for (int i = 0; i < c->nb_heif_item; i++) {
        KRHEIFItem *item = c->heif_item[i];
        if (!item)
            continue;
        nx_freep(&item->name);
        nx_freep(&item->refs);
        nx_freep(&item->icc_profile);
        nx_freep(&c->heif_item[i]);
    }
    nx_freep(&c->heif_item);
    // The counts drop to zero along with the arrays, so that a later lookup does not walk freed
    // memory.
    c->nb_heif_item = 0;
    for (int i = 0; i < c->nb_heif_grid; i++) {
        nx_freep(&c->heif_grid[i].tile_id_list);
        nx_freep(&c->heif_grid[i].tile_item_list);
        nx_freep(&c->heif_grid[i].tile_idx_list);
    }
    nx_freep(&c->heif_grid);
    c->nb_heif_grid = 0;
}
