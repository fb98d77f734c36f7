/*
 * Builds a whole MP4 file in memory: one video track of many small samples, all in one chunk. The
 * sample description, and on request the first sample, are copied from a real H.264 file; the rest
 * of the media data is zeros. Small helpers append big-endian fields and wrap payloads into boxes,
 * which are nested from the sample tables outwards. The index comes before the media data, so its
 * size has to be known before the chunk offset can be written.
 */
#include "tests/support/tiny_samples_mp4.h"

#include <string>

#include "tests/support/bytes.h"
#include "tests/support/mp4_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes *b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b->push_back(static_cast<uint8_t>(v >> s));
}

void put16(Bytes *b, uint32_t v)
{
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}

void zeros(Bytes *b, size_t n)
{
    b->insert(b->end(), n, 0);
}

Bytes box(const char *type, const Bytes &payload)
{
    Bytes b;
    put32(&b, static_cast<uint32_t>(8 + payload.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes full(const char *type, uint32_t flags, const Bytes &payload)
{
    Bytes p;
    put32(&p, flags);
    p.insert(p.end(), payload.begin(), payload.end());
    return box(type, p);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

void matrix(Bytes *b)
{
    // The identity matrix: 0x10000 is 1.0 in 16.16 fixed point, and the last element is 1.0 in
    // 2.30.
    for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        put32(b, v);
}

} // namespace

std::vector<uint8_t> tiny_samples_mp4(uint32_t count, uint32_t size, uint32_t timescale,
                                      bool idr_first)
{
    const Bytes src = read_file_bytes(std::string(KORVID_TEST_DATA_DIR) + "/h264-ball-96x64.mp4");
    const size_t stsd_at = mp4_box_at(src, "moov/trak/mdia/minf/stbl/stsd");
    const size_t stsz_at = mp4_box_at(src, "moov/trak/mdia/minf/stbl/stsz");
    const size_t stco_at = mp4_box_at(src, "moov/trak/mdia/minf/stbl/stco");
    // Rejecting a count of 0 also keeps count - 1 from wrapping further down.
    if (!stsd_at || !stsz_at || !stco_at || count == 0)
        return {};
    const Bytes stsd(src.begin() + stsd_at, src.begin() + stsd_at + get_be32(src, stsd_at));
    // Byte 20 of stsz is the first entry of its size table, after the header, version and flags,
    // common size and count.
    const uint32_t first = idr_first ? get_be32(src, stsz_at + 20) : size;
    const uint32_t first_at = get_be32(src, stco_at + 16);
    // The first sample's size goes into a 16-bit table entry, so a larger one cannot be used.
    if (first_at + first > src.size() || (idr_first && first > 0xFFFF))
        return {};

    Bytes mvhd, tkhd, mdhd, hdlr, vmhd, dref;
    // Movie and media share one timescale, and a sample lasts one tick, so the duration is simply
    // count in both.
    put32(&mvhd, 0), put32(&mvhd, 0), put32(&mvhd, timescale), put32(&mvhd, count);
    put32(&mvhd, 0x10000), put16(&mvhd, 0x100), zeros(&mvhd, 10), matrix(&mvhd), zeros(&mvhd, 24);
    put32(&mvhd, 2);
    put32(&tkhd, 0), put32(&tkhd, 0), put32(&tkhd, 1), put32(&tkhd, 0), put32(&tkhd, count);
    // Width and height are 16.16 fixed point, hence the shifts.
    zeros(&tkhd, 16), matrix(&tkhd), put32(&tkhd, 96 << 16), put32(&tkhd, 64 << 16);
    put32(&mdhd, 0), put32(&mdhd, 0), put32(&mdhd, timescale), put32(&mdhd, count);
    put16(&mdhd, 0x55C4), put16(&mdhd, 0);
    zeros(&hdlr, 4), hdlr.insert(hdlr.end(), {'v', 'i', 'd', 'e'}), zeros(&hdlr, 13);
    zeros(&vmhd, 8);
    put32(&dref, 1);
    // Flag 1 on the url entry says that the media is in this same file, so it needs no location.
    dref = cat({dref, full("url ", 1, {})});

    Bytes stts, stsc, sizes, stss;
    put32(&stts, 1), put32(&stts, count), put32(&stts, 1);
    // One run starting at chunk 1, with all count samples in it and sample description 1.
    put32(&stsc, 1), put32(&stsc, 1), put32(&stsc, count), put32(&stsc, 1);
    // Only the first sample is listed as a sync sample. In the other case stss is left out, which
    // by the format makes every sample one.
    if (idr_first) {
        put32(&stss, 1), put32(&stss, 1);
        // A stz2 table with 16-bit entries takes 2 bytes a sample where stsz would take 4.
        put32(&sizes, 16), put32(&sizes, count);
        sizes.reserve(8 + 2 * size_t{count});
        put16(&sizes, first);
        for (uint32_t i = 1; i < count; i++)
            put16(&sizes, size);
    } else {
        // A non-zero common size stands for all samples, so no table follows.
        put32(&sizes, size), put32(&sizes, count);
    }
    // Takes the chunk offset as a parameter because it is built twice, first just to be measured.
    auto moov = [&](uint32_t offset) {
        Bytes stco;
        put32(&stco, 1), put32(&stco, offset);
        const Bytes stbl = box("stbl", cat({stsd, full("stts", 0, stts),
                                            idr_first ? full("stss", 0, stss) : Bytes(),
                                            full("stsc", 0, stsc),
                                            full(idr_first ? "stz2" : "stsz", 0, sizes),
                                            full("stco", 0, stco)}));
        const Bytes minf =
            box("minf", cat({full("vmhd", 1, vmhd), box("dinf", full("dref", 0, dref)), stbl}));
        const Bytes mdia = box("mdia", cat({full("mdhd", 0, mdhd), full("hdlr", 0, hdlr), minf}));
        const Bytes trak = box("trak", cat({full("tkhd", 3, tkhd), mdia}));
        return box("moov", cat({full("mvhd", 0, mvhd), trak}));
    };
    Bytes ftyp_p = {'i', 's', 'o', 'm'};
    put32(&ftyp_p, 0x200);
    for (const char *b : {"isom", "iso2", "avc1", "mp41"})
        ftyp_p.insert(ftyp_p.end(), b, b + 4);
    const Bytes ftyp = box("ftyp", ftyp_p);
    // The offset is a fixed 32-bit field, so moov(0) is as long as the final box. The 8 is the
    // mdat header, which makes head the position of the first sample.
    const size_t head = ftyp.size() + moov(0).size() + 8;
    Bytes out = cat({ftyp, moov(static_cast<uint32_t>(head))});
    // Summed in 64 bits: a first sample of 1000 and two more of 5 give 1010, and an mdat size of
    // 1018.
    const uint64_t media = uint64_t{first} + uint64_t{count - 1} * size;
    put32(&out, static_cast<uint32_t>(8 + media));
    out.insert(out.end(), {'m', 'd', 'a', 't'});
    if (idr_first)
        out.insert(out.end(), src.begin() + first_at, src.begin() + first_at + first);
    else
        zeros(&out, first);
    zeros(&out, media - first);
    return out;
}
