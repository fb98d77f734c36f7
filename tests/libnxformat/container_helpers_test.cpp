// Metadata key conversion, QuickTime and packet palettes, raw RGB
// re-laying, ReplayGain export, SIPR reordering and DVD colour tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libnxformat/dvdclut.h"
#include "libnxformat/id3v2.h"
#include "libnxformat/rawutils.h"
#include "libnxformat/replaygain.h"
#include "libnxformat/rmsipr.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

TEST(MetadataConv, RenamesAndMergesDuplicates)
{
    NXDictionary *d = nullptr;
    // NX_DICT_MULTIKEY keeps both spellings as separate entries. Without it the second set could
    // replace the first and there would be no duplicate to merge.
    nx_dict_set(&d, "TPE1", "A", NX_DICT_MULTIKEY);
    nx_dict_set(&d, "tpe1", "A", NX_DICT_MULTIKEY);
    nx_dict_set(&d, "TIT2", "T", 0);
    kr_metadata_conv(&d, kr_id3v2_34_metadata_conv, kr_id3v2_34_metadata_conv);
    EXPECT_EQ(nx_dict_count(d), 3) << "the same table on both sides changes nothing";
    // Source table only: native keys become generic ones. Both artist entries turn into "artist"
    // with the same value "A" and collapse into one, which with the title makes 2.
    kr_metadata_conv(&d, nullptr, kr_id3v2_34_metadata_conv);
    EXPECT_EQ(nx_dict_count(d), 2);
    EXPECT_STREQ(nx_dict_get(d, "artist", nullptr, 0)->value, "A");
    nx_dict_set(&d, "artist", "B", NX_DICT_MULTIKEY);
    // The reverse direction, from generic names back to native ones. "A" and "B" now share a key
    // but differ in value, so both must survive.
    kr_metadata_conv(&d, kr_id3v2_34_metadata_conv, nullptr);
    int artists = 0;
    // Passing the previous entry back makes the lookup resume after it, so the loop ends once no
    // further match is found.
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_get(d, "TPE1", e, 0));)
        artists++;
    EXPECT_EQ(artists, 2) << "different values stay apart";
    nx_dict_free(&d);
}

namespace {

std::vector<uint8_t> sample_description(uint16_t depth_word, uint16_t table_id,
                                        const std::vector<uint8_t> &tail = {})
{
    // The depth word and the table id follow 82 other bytes, which stay zero. A table id of 0
    // means that the palette itself is stored next, and that is what tail supplies.
    std::vector<uint8_t> b(82, 0);
    b.push_back(static_cast<uint8_t>(depth_word >> 8));
    b.push_back(static_cast<uint8_t>(depth_word));
    b.push_back(static_cast<uint8_t>(table_id >> 8));
    b.push_back(static_cast<uint8_t>(table_id));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

} // namespace

TEST(QtPalette, DefaultsRampsAndStoredTables)
{
    uint32_t pal[256] = {};
    // In the depth word 0x20 asks for grey and the low bits give the depth. 0x22 is thus a grey
    // ramp of 4 entries, from white to black in steps of 255 / 3 = 85: FF, AA, 55, 00.
    MemFile grey(sample_description(0x22, 1));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_QTRLE, grey.pb, pal), 1);
    EXPECT_EQ(pal[0], 0xFFFFFFFFu);
    EXPECT_EQ(pal[1], 0xFFAAAAAAu);
    EXPECT_EQ(pal[2], 0xFF555555u);
    EXPECT_EQ(pal[3], 0xFF000000u);

    MemFile grey4(sample_description(0x24, 1));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_QTRLE, grey4.pb, pal), 1);
    EXPECT_EQ(pal[1], 0xFFEEEEEEu) << "steps of 17";

    // Without the grey bit, 8 bits select a colour cube with steps of 0x33 counting down from
    // white, blue fastest: entry 5 has run out of blue and entry 6 lowers green. Entry 215 would
    // be the cube's black, but the ramps start there, and black moves to entry 255.
    MemFile cube(sample_description(8, 1));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_QTRLE, cube.pb, pal), 1);
    EXPECT_EQ(pal[1], 0xFFFFFFCCu);
    EXPECT_EQ(pal[5], 0xFFFFFF00u);
    EXPECT_EQ(pal[6], 0xFFFFCCFFu);
    EXPECT_EQ(pal[214], 0xFF000033u);
    EXPECT_EQ(pal[215], 0xFFEE0000u);
    EXPECT_EQ(pal[255], 0xFF000000u);

    // A return of 0 means no palette was set. Grey Cinepak gets none, and neither does a depth of
    // 16, which is not indexed.
    MemFile cinepak(sample_description(0x28, 1));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_CINEPAK, cinepak.pb, pal), 0);
    MemFile deep(sample_description(16, 1));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_QTRLE, deep.pb, pal), 0);

    // The 0x11 fill shows which entries the reader left alone.
    memset(pal, 0x11, sizeof(pal));
    // Start index 1, a two-byte field, end index 1, then one entry of four 16-bit values: an index
    // and red, green, blue. The high byte of a colour is kept, so 0x1200 becomes 0x12.
    MemFile stored(sample_description(2, 0, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x12, 0, 0x34, 0, 0x56, 0}));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_QTRLE, stored.pb, pal), 1);
    EXPECT_EQ(pal[0], 0x11111111u);
    EXPECT_EQ(pal[1], 0xFF123456u);

    memset(pal, 0x11, sizeof(pal));
    MemFile too_big(sample_description(2, 0, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}));
    EXPECT_EQ(kr_get_qtpalette(NX_CODEC_ID_QTRLE, too_big.pb, pal), 1);
    EXPECT_EQ(pal[0], 0x11111111u) << "an end index of 300 reads nothing";
}

TEST(RawRgb, ReshuffleAndPalettes)
{
    NXCodecParameters *par = nx_codec_params_create();
    par->width = 3;
    par->height = 2;
    par->bits_per_coded_sample = 8;

    // Rows of 3 bytes followed by a palette, re-laid to a stride of 4.
    NXPacket *pkt = nx_packet_create();
    // Three bytes times two rows, plus 256 palette entries of 4 bytes. This exact size at 8 bits
    // per sample is what marks the packet as carrying a palette.
    ASSERT_EQ(nx_packet_new_payload(pkt, 3 * 2 + 1024), 0);
    const uint8_t rows[] = {1, 2, 3, 4, 5, 6};
    memcpy(pkt->data, rows, 6);
    for (int i = 0; i < 256; i++) {
        const uint32_t v = 0xFF000000u | static_cast<uint32_t>(i);
        memcpy(pkt->data + 6 + 4 * i, &v, 4);
    }
    pkt->pts = 9;
    NXPacket *out = pkt;
    // 2 says that the rows were re-laid and the input ended in a palette; 1 would be the same
    // without one and 0 means nothing was done. The result is a new packet, and the old one still
    // belongs to the caller.
    ASSERT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, 4), 2);
    ASSERT_NE(out, pkt);
    // Just the two padded rows. The palette is not copied over, which is why the next block reads
    // it from pkt and not from out.
    ASSERT_EQ(out->size, 8);
    const uint8_t expected[] = {1, 2, 3, 0, 4, 5, 6, 0};
    EXPECT_EQ(memcmp(out->data, expected, 8), 0);
    EXPECT_EQ(out->pts, 9);

    uint32_t pal[256] = {};
    EXPECT_EQ(kr_get_packet_palette(nullptr, pkt, 2, pal), 1);
    EXPECT_EQ(pal[7], 0xFF000007u);
    // The 1 says that no palette trails the packet, and out has no side data yet, so nothing is
    // found. A 16-byte palette entry added next has the wrong size, since 256 entries need 1024
    // bytes.
    EXPECT_EQ(kr_get_packet_palette(nullptr, out, 1, pal), 0);
    nx_packet_side_data_new(out, NX_PKT_DATA_PALETTE, 16);
    LogCapture log;
    EXPECT_EQ(kr_get_packet_palette(nullptr, out, 1, pal), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid palette side data\n"));
    nx_packet_destroy(&out);

    // Already at the expected stride, or not a whole number of rows.
    par->bits_per_coded_sample = 24;
    NXPacket *same = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(same, 8), 0);
    out = same;
    // The real stride comes from the packet, not from the width: 8 bytes over 2 rows is 4,
    // although 3 pixels of 24 bits would need 9. At stride 6 the result is 12 bytes.
    EXPECT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, 4), 0);
    EXPECT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, 6), 1);
    EXPECT_EQ(out->size, 12);
    nx_packet_destroy(&out);
    // Seven bytes do not divide into two rows, so the packet is passed through as it is.
    nx_packet_shrink(same, 7);
    out = same;
    EXPECT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, 4), 0);

    // Sizes whose products overflow 32 bits are refused, not wrapped.
    par->width = 65536;
    par->height = 65536;
    EXPECT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, 65536), 0) << "not a whole number of rows";
    par->height = 1;
    // With one row the 7 bytes count as whole, and the enormous stride itself is refused. With 7
    // rows of 1 byte the output would need 7 * 2^30 bytes, beyond 32 bits.
    EXPECT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, INT_MAX), NXERROR(EINVAL));
    par->height = 7;
    EXPECT_EQ(kr_reshuffle_raw_rgb(nullptr, &out, par, 1 << 30), NXERROR(EINVAL));
    EXPECT_EQ(out, same);
    // After the failures out still points at same, so destroying both would free one packet twice.
    nx_packet_destroy(&same);
    nx_packet_destroy(&pkt);
    nx_codec_params_destroy(&par);
}

TEST(ReplayGain, ParsingAndExport)
{
    NXFormatContext *s = nxformat_alloc_context();
    NXStream *st = nx_format_new_stream(s, nullptr);
    NXDictionary *m = nullptr;
    EXPECT_EQ(kr_replaygain_export(st, m), 0);
    EXPECT_EQ(st->codecpar->nb_coded_side_data, 0);

    // The lower-case key and the leading space are deliberate: keys match without regard to case
    // and blanks before the number are skipped.
    nx_dict_set(&m, "replaygain_track_gain", " -6.5 dB", 0);
    nx_dict_set(&m, "REPLAYGAIN_TRACK_PEAK", "0.98765", 0);
    nx_dict_set(&m, "REPLAYGAIN_ALBUM_GAIN", "+3.12345678", 0);
    nx_dict_set(&m, "REPLAYGAIN_ALBUM_PEAK", "99999", 0);
    ASSERT_EQ(kr_replaygain_export(st, m), 0);
    ASSERT_EQ(st->codecpar->nb_coded_side_data, 1);
    // Four 32-bit values in the order track gain, track peak, album gain, album peak, in units of
    // 1/100000. -6.5 becomes -650000, and 3.12345678 becomes 312345, with the further digits cut
    // off rather than rounded.
    int32_t v[4];
    memcpy(v, st->codecpar->coded_side_data[0].data, 16);
    EXPECT_EQ(v[0], -650000);
    EXPECT_EQ(v[1], 98765);
    EXPECT_EQ(v[2], 312345);
    EXPECT_EQ(v[3], 0) << "too large for the formula: absent";
    nx_dict_free(&m);
    nx_format_free_context(s);
}

TEST(Sipr, SwapsNibbleBlocks)
{
    // 96 blocks of one nibble each: block i holds the low 4 bits of i.
    uint8_t buf[48];
    // Even blocks go in the low half of a byte and odd ones in the high half. The even write sets
    // the whole byte, so it must come first: buf starts uninitialised.
    for (int i = 0; i < 96; i++) {
        uint8_t &b = buf[i / 2];
        if (i % 2 == 0)
            b = static_cast<uint8_t>(i & 0xF);
        else
            b = static_cast<uint8_t>(b | (i & 0xF) << 4);
    }
    uint8_t orig[48];
    memcpy(orig, buf, sizeof(buf));
    // The block size is height * frame size * 2 / 96 nibbles, here 1 * 48 * 2 / 96 = 1. Pairs of
    // blocks trade places, such as 0 with 63 and 77 with 80. With 47 below, the division gives 0.
    kr_rm_reorder_sipr_data(buf, 1, 48);
    auto nibble = [](const uint8_t *p, int i) { return (p[i / 2] >> (4 * (i % 2))) & 0xF; };
    EXPECT_EQ(nibble(buf, 0), 63 & 0xF);
    EXPECT_EQ(nibble(buf, 63), 0);
    EXPECT_EQ(nibble(buf, 77), 80 & 0xF);
    EXPECT_EQ(nibble(buf, 4), 4) << "blocks outside the table stay";
    memcpy(buf, orig, sizeof(buf));
    kr_rm_reorder_sipr_data(buf, 1, 47);
    EXPECT_EQ(memcmp(buf, orig, sizeof(buf)), 0) << "a product below 48 does nothing";
}

TEST(DvdClut, ConversionAndText)
{
    uint32_t clut[16] = {};
    // Entries are packed as luma, Cr, Cb from the high byte down. The third one has Cr 240 and
    // turns red; with the two chroma values exchanged it would come out blue.
    clut[0] = 16u << 16 | 128u << 8 | 128u;
    clut[1] = 235u << 16 | 128u << 8 | 128u;
    clut[2] = 82u << 16 | 240u << 8 | 90u;
    // The size must be that of 16 entries, 64 bytes. The refused call must leave the table alone,
    // because the next call converts it in place.
    EXPECT_EQ(kr_dvdclut_yuv_to_rgb(clut, 60), NXERROR(EINVAL));
    ASSERT_EQ(kr_dvdclut_yuv_to_rgb(clut, sizeof(clut)), 0);
    EXPECT_EQ(clut[0], 0x000000u);
    EXPECT_EQ(clut[1], 0xFEFEFEu);
    EXPECT_EQ(clut[2], 0xFF0000u);

    NXCodecParameters *par = nx_codec_params_create();
    ASSERT_EQ(kr_dvdclut_palette_to_text(clut, sizeof(clut), par), 0);
    // "palette: " takes 9 characters, 16 colours of 6 digits take 96 and 15 separators take 30,
    // which makes 135, plus one closing byte.
    ASSERT_EQ(par->extradata_size, 136);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(par->extradata), 27), "palette: 000000, fefefe, ff");
    // Seven hex digits, one more than the room for a colour, so the text no longer fits and the
    // call fails.
    clut[3] = 0x1000000;
    EXPECT_EQ(kr_dvdclut_palette_to_text(clut, sizeof(clut), par), NXERROR(ENOMEM));
    nx_codec_params_destroy(&par);
}
