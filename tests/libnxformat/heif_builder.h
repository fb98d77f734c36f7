// Test helper: builds still-image files (ftyp, a "meta" box with items,
// their locations, references and properties, then an mdat) in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/libnxformat/box_builder.h"

// Turns a HeifSpec into the bytes of a whole HEIF file in memory. heif_file calls heif_meta twice,
// first to measure the box and then with the real position of the mdat payload. Both functions
// walk the items in the same order and pass over the same ones, which is what keeps each stored
// offset on its item's data. heif_tile and heif_grid return items filled in ready for a spec.
struct HeifItem {
    int id = 0;
    std::string type;
    std::string name;
    std::vector<uint8_t> data;
    bool in_idat = false;
    bool located = true; // has an iloc entry
    int width = 0;       // ispe when non-zero
    int height = 0;
    int rotation = -1;   // irot angle code when not negative
    int mirror = -1;     // imir axis when not negative
    std::vector<BoxBytes> properties; // more property boxes, whole
};

struct HeifRef {
    std::string type; // "dimg", "thmb", "cdsc"
    uint32_t from = 0;
    std::vector<uint32_t> to;
};

struct HeifSpec {
    std::vector<HeifItem> items;
    int primary = -1; // no pitm when negative
    std::vector<HeifRef> refs;
    // 0 writes item ids in iref with 16 bits, any other value with 32.
    int iref_version = 0;
    bool with_idat = true;
};

inline BoxBytes heif_full_box(const char *type, int version, const BoxBytes &payload)
{
    // A full box begins with a version byte and 24 flag bits, which are zero for every box made
    // here.
    BoxBytes p;
    p.u8(static_cast<unsigned>(version)).u24(0).append(payload);
    return box(type, p);
}

// mdat_base is the file position of the first mdat payload byte. It only changes the values of
// 32-bit offsets, never the size of the box, and heif_file depends on that.
inline BoxBytes heif_meta(const HeifSpec &spec, uint32_t mdat_base)
{
    BoxBytes hdlr;
    hdlr.u32(0).u32(0).fourcc("pict").u32(0).u32(0).u32(0).u8(0);

    BoxBytes entries;
    for (const HeifItem &it : spec.items) {
        BoxBytes e;
        e.u16(static_cast<unsigned>(it.id)).u16(0).fourcc(it.type.c_str()).str(it.name).u8(0);
        entries.append(heif_full_box("infe", 2, e));
    }
    BoxBytes iinf;
    iinf.u16(static_cast<unsigned>(spec.items.size())).append(entries);

    BoxBytes idat;
    uint32_t mdat_pos = mdat_base;
    BoxBytes locs;
    unsigned nb_locs = 0;
    for (const HeifItem &it : spec.items) {
        // heif_file leaves the data of such an item out of mdat too, so the positions counted here
        // stay right.
        if (!it.located)
            continue;
        nb_locs++;
        uint32_t offset;
        if (it.in_idat) {
            // Offsets into idat count from the start of its payload, while the others are file
            // positions. With mdat_base 500, two four-byte items in mdat get 500 and 504, and the
            // first item in idat gets 0.
            offset = static_cast<uint32_t>(idat.size());
            idat.raw(it.data.data(), it.data.size());
        } else {
            offset = mdat_pos;
            mdat_pos += static_cast<uint32_t>(it.data.size());
        }
        // Id, construction method (1 for idat, 0 for the file), data reference 0 for this same
        // file, and one extent.
        locs.u16(static_cast<unsigned>(it.id)).u16(it.in_idat ? 1 : 0).u16(0).u16(1);
        locs.u32(offset).u32(static_cast<uint32_t>(it.data.size()));
    }
    BoxBytes iloc;
    // 0x44 declares four-byte offsets and lengths, matching the u32 pair written for each extent;
    // 0x00 declares no base offset and no extent index.
    iloc.u8(0x44).u8(0x00).u16(nb_locs).append(locs);

    BoxBytes refs;
    for (const HeifRef &r : spec.refs) {
        BoxBytes p;
        if (spec.iref_version)
            p.u32(r.from);
        else
            p.u16(r.from);
        p.u16(static_cast<unsigned>(r.to.size()));
        for (uint32_t t : r.to) {
            if (spec.iref_version)
                p.u32(t);
            else
                p.u16(t);
        }
        refs.append(box(r.type.c_str(), p));
    }

    BoxBytes ipco;
    BoxBytes ipma;
    unsigned nb_props = 0, nb_assoc_items = 0;
    for (const HeifItem &it : spec.items) {
        // The item's own boxes come first, then ispe, irot and imir. Readers apply transforms in
        // the order of association, so rotation comes before mirroring.
        std::vector<BoxBytes> props = it.properties;
        if (it.width || it.height) {
            BoxBytes p;
            p.u32(static_cast<uint32_t>(it.width)).u32(static_cast<uint32_t>(it.height));
            props.push_back(heif_full_box("ispe", 0, p));
        }
        if (it.rotation >= 0)
            props.push_back(box("irot", BoxBytes().u8(static_cast<unsigned>(it.rotation))));
        if (it.mirror >= 0)
            props.push_back(box("imir", BoxBytes().u8(static_cast<unsigned>(it.mirror))));
        if (props.empty())
            continue;
        nb_assoc_items++;
        ipma.u16(static_cast<unsigned>(it.id)).u8(static_cast<unsigned>(props.size()));
        for (const BoxBytes &p : props) {
            ipco.append(p);
            // Associations are 1-based positions in ipco, counted across all items. Two items with
            // two properties each use 1, 2 and 3, 4. The top bit of the byte is the essential
            // flag, so the index must not exceed 127.
            ipma.u8(++nb_props);
        }
    }
    BoxBytes ipma_payload;
    ipma_payload.u32(nb_assoc_items).append(ipma);
    BoxBytes iprp = box("iprp", BoxBytes().append(box("ipco", ipco)).append(
                                     heif_full_box("ipma", 0, ipma_payload)));

    BoxBytes meta;
    meta.u32(0).append(box("hdlr", hdlr));
    if (spec.primary >= 0)
        meta.append(heif_full_box("pitm", 0, BoxBytes().u16(static_cast<unsigned>(spec.primary))));
    meta.append(heif_full_box("iinf", 0, iinf)).append(heif_full_box("iloc", 1, iloc));
    if (!spec.refs.empty())
        meta.append(heif_full_box("iref", spec.iref_version, refs));
    meta.append(iprp);
    // Without the box, items marked in_idat keep their iloc entries, which then refer to data that
    // is not in the file.
    if (spec.with_idat)
        meta.append(box("idat", idat));
    return box("meta", meta);
}

// The whole file: ftyp, meta, and an mdat with the items not in idat.
inline std::vector<uint8_t> heif_file(const HeifSpec &spec)
{
    BoxBytes ftyp;
    ftyp.fourcc("heic").u32(0).fourcc("mif1").fourcc("heic");
    const BoxBytes head = box("ftyp", ftyp);
    const size_t meta_size = heif_meta(spec, 0).size();
    // The 8 is the mdat box header. ftyp takes 24 bytes, so a meta box of 300 puts the first
    // payload byte at 332.
    const auto base = static_cast<uint32_t>(head.size() + meta_size + 8);
    BoxBytes mdat;
    for (const HeifItem &it : spec.items)
        if (it.located && !it.in_idat)
            mdat.raw(it.data.data(), it.data.size());
    BoxBytes out = head;
    out.append(heif_meta(spec, base)).append(box("mdat", mdat));
    return out.b;
}

// A coded tile item of the given size whose data is four bytes of `fill`.
inline HeifItem heif_tile(int id, int width, int height, uint8_t fill)
{
    HeifItem it;
    it.id = id;
    it.type = "hvc1";
    it.width = width;
    it.height = height;
    it.data = {fill, fill, fill, fill};
    return it;
}

// A "grid" item with its derivation data in idat (16-bit output size).
inline HeifItem heif_grid(int id, int rows, int cols, int out_w, int out_h)
{
    HeifItem it;
    it.id = id;
    it.type = "grid";
    it.in_idat = true;
    BoxBytes d;
    // Version 0, then flags 0 for 16-bit output sizes. Rows and columns are stored less one, so a
    // grid of 2 by 3 writes 1 and 2.
    d.u8(0).u8(0).u8(static_cast<unsigned>(rows - 1)).u8(static_cast<unsigned>(cols - 1));
    d.u16(static_cast<unsigned>(out_w)).u16(static_cast<unsigned>(out_h));
    it.data = d.b;
    return it;
}
