// Frame side data of the HEVC decoder: HDR metadata SEI from an x265
// stream, a Dolby Vision RPU carried as NAL unit 62, film grain SEI kept
// as side data on request, and the colour defaults of an SPS without a
// colour description.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dovi_meta.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/tools/picture_md5.h"

namespace {

// Appends an Annex B unit (two-byte header of type, then the escaped
// payload) to the packet.
void append_unit(NXPacket *pkt, int type, const std::vector<uint8_t> &rbsp)
{
    // For type 62 the header bytes are 0x7C 0x01: the type sits above the lowest bit of the first
    // byte, and the second byte means layer 0, temporal id 0.
    std::vector<uint8_t> unit = {0, 0, 0, 1, (uint8_t)(type << 1), 1};
    // Escaping keeps a 00 00 01 inside the payload from being taken for a start code. The start
    // code and header stay outside it, or the unit could not be found.
    const std::vector<uint8_t> escaped = escape_rbsp(rbsp);
    unit.insert(unit.end(), escaped.begin(), escaped.end());
    std::vector<uint8_t> all(pkt->data, pkt->data + pkt->size);
    all.insert(all.end(), unit.begin(), unit.end());
    // In a void helper a failed ASSERT leaves only the helper, so the calling test goes on, with
    // the failure recorded.
    ASSERT_TRUE(replace_payload(pkt, all));
}

// Inserts a prefix unit before the packet's first unit.
void prepend_unit(NXPacket *pkt, int type, const std::vector<uint8_t> &rbsp)
{
    // A prefix unit applies to the slices that follow it, so it has to stand ahead of the packet's
    // old bytes. Type 39 gives the header 0x4E 0x01.
    std::vector<uint8_t> all = {0, 0, 0, 1, (uint8_t)(type << 1), 1};
    const std::vector<uint8_t> escaped = escape_rbsp(rbsp);
    all.insert(all.end(), escaped.begin(), escaped.end());
    all.insert(all.end(), pkt->data, pkt->data + pkt->size);
    ASSERT_TRUE(replace_payload(pkt, all));
}

// What one frame carried, copied out as plain values so that the tests can check it after the
// decode. The defaults mean absent, so a missing entry fails the checks that expect one.
struct FrameSeen {
    bool mastering = false, light = false, rpu = false, dovi_meta = false, grain = false;
    NXRational max_luminance{0, 1};
    unsigned max_cll = 0, max_fall = 0;
};

// Builds options whose callback adds one entry per frame, in output order. The callback keeps the
// pointer, so the vector must outlive the decode.
PictureMd5Options watch(std::vector<FrameSeen> *seen)
{
    PictureMd5Options opts;
    opts.on_frame = [seen](NXFrame *f) {
        // A null frame brings no picture and adds no entry, which keeps the size of seen equal to
        // the picture count.
        if (!f)
            return 0;
        FrameSeen s;
        if (const NXFrameSideData *sd = nx_frame_get_side_data(f, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            s.mastering = true;
            s.max_luminance = reinterpret_cast<const NXMasteringDisplayMetadata *>(sd->data)->max_luminance;
        }
        if (const NXFrameSideData *sd = nx_frame_get_side_data(f, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
            s.light = true;
            const auto *cl = reinterpret_cast<const NXContentLightMetadata *>(sd->data);
            s.max_cll = cl->MaxCLL;
            s.max_fall = cl->MaxFALL;
        }
        // For these three only presence is recorded; their contents are not looked at.
        s.rpu = nx_frame_get_side_data(f, NX_FRAME_DATA_DOVI_RPU_BUFFER) != nullptr;
        s.dovi_meta = nx_frame_get_side_data(f, NX_FRAME_DATA_DOVI_METADATA) != nullptr;
        s.grain = nx_frame_get_side_data(f, NX_FRAME_DATA_FILM_GRAIN_PARAMS) != nullptr;
        seen->push_back(s);
        return 0;
    };
    return opts;
}

// x265 --master-display "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
// --max-cll "1000,400".
TEST(HevcSideData, MasteringDisplayAndContentLightOnFrames)
{
    // The raw stream and the Matroska file must give the same values, whichever way the SEI
    // reaches the decoder.
    for (const char *file : {"hevc/hdr-sei.hevc", "hevc/hdr-sei.mkv"}) {
        SCOPED_TRACE(file);
        std::vector<FrameSeen> seen;
        PictureMd5Options opts = watch(&seen);
        std::vector<PictureLine> lines;
        ASSERT_EQ(decode_picture_md5(test_data_path(file), opts, &lines), 0);
        // This has to stop the test on failure, because seen[0] is read next.
        ASSERT_EQ(seen.size(), 10u);
        EXPECT_TRUE(seen[0].mastering);
        EXPECT_TRUE(seen[0].light);
        // L is given in steps of 0.0001 cd/m2, so 10000000 is 1000 cd/m2. Comparing the quotient
        // leaves the denominator free.
        EXPECT_EQ(seen[0].max_luminance.num / seen[0].max_luminance.den, 1000);
        EXPECT_EQ(seen[0].max_cll, 1000u);
        EXPECT_EQ(seen[0].max_fall, 400u);
    }
}

// The same messages in Annex B extradata reach the codec context at open.
TEST(HevcSideData, MasteringDisplayAndContentLightFromExtradata)
{
    std::ifstream in(test_data_path("hevc/hdr-sei.hevc"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Everything before the first slice unit: VPS, SPS, PPS and the SEI.
    size_t cut = 0;
    // The type is read from the byte behind 00 00 01: 0x40 gives 32, a VPS, and the scan goes on;
    // 0x26 gives 19, a slice, and it stops.
    for (size_t i = 0; i + 4 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] >> 1) & 0x3f) < 32) {
            // A zero in front of 00 00 01 belongs to a four-byte start code, so the cut moves back
            // by one. The test of i guards the read at i - 1.
            cut = i && stream[i - 1] == 0 ? i - 1 : i;
            break;
        }
    // Zero would mean that no slice was found or that nothing precedes it, leaving no extradata to
    // test.
    ASSERT_GT(cut, 0u);
    const NXCodec *codec = nx_codec_find_decoder_by_name("hevc");
    ASSERT_NE(codec, nullptr);
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ASSERT_NE(ctx, nullptr);
    // The zeroed padding lies behind the copied bytes and is not counted in extradata_size.
    ctx->extradata = static_cast<uint8_t *>(nx_mallocz(cut + NX_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, stream.data(), cut);
    ctx->extradata_size = (int)cut;
    // Extradata must be in place before the open. No packet is ever sent, so the side data and
    // width checked below can come from nowhere else.
    ASSERT_EQ(nxcodec_open2(ctx, codec, nullptr), 0);
    EXPECT_NE(nx_frame_side_data_get(ctx->decoded_side_data, ctx->nb_decoded_side_data,
                                     NX_FRAME_DATA_MASTERING_DISPLAY_METADATA),
              nullptr);
    EXPECT_NE(nx_frame_side_data_get(ctx->decoded_side_data, ctx->nb_decoded_side_data,
                                     NX_FRAME_DATA_CONTENT_LIGHT_LEVEL),
              nullptr);
    EXPECT_EQ(ctx->width, 64);
    nx_codec_context_free(&ctx);
}

// Builds metadata, has the library write it as an RPU, hangs that on packet 0 as a NAL unit and
// expects the first frame alone to carry it.
TEST(HevcSideData, DolbyVisionRpuUnit)
{
    // A profile 8 RPU with polynomial luma mapping and default colour.
    std::unique_ptr<NXDOVIMetadata, void (*)(NXDOVIMetadata *)> m(
        nx_dovi_metadata_alloc(nullptr), [](NXDOVIMetadata *p) { nx_free(p); });
    ASSERT_TRUE(m);
    // The header, mapping and colour pointers lead into the block that m owns, so writing through
    // them fills m and none of them is freed.
    NXDOVIRpuDataHeader *h = nx_dovi_get_header(m.get());
    h->rpu_type = 2;
    h->rpu_format = 18;
    h->vdr_rpu_profile = 1;
    h->coef_data_type = NX_DOVI_COEFF_FIXED;
    h->coef_log2_denom = 23;
    h->bl_bit_depth = h->el_bit_depth = 10;
    h->vdr_bit_depth = 12;
    h->disable_residual_flag = 1;
    NXDOVIDataMapping *map = nx_dovi_get_mapping(m.get());
    map->nlq_method_idc = NX_DOVI_NLQ_NONE;
    map->num_x_partitions = map->num_y_partitions = 1;
    for (int c = 0; c < 3; c++) {
        NXDOVIReshapingCurve &cv = map->curves[c];
        // Two pivots bound a single piece, so only entry 0 of the per-piece arrays is filled. 1023
        // is the top of the 10-bit range.
        cv.num_pivots = 2;
        cv.pivots[1] = 1023;
        cv.mapping_idc[0] = NX_DOVI_MAPPING_POLYNOMIAL;
        cv.poly_order[0] = 1;
        // With a denominator of 2^23, 1 << 23 is a slope of 1.0.
        cv.poly_coef[0][1] = 1 << 23;
    }
    *nx_dovi_get_color(m.get()) = kr_dovi_color_default;
    KRDOVIContext gen{};
    gen.cfg.dv_profile = 8;
    uint8_t *rpu = nullptr;
    int size = 0;
    ASSERT_EQ(kr_dovi_rpu_generate(&gen, m.get(), 0, &rpu, &size), 0);
    // The generated bytes are copied behind the leading 25, after which the test can free rpu.
    std::vector<uint8_t> payload = {25};
    payload.insert(payload.end(), rpu, rpu + size);
    nx_free(rpu);
    kr_dovi_ctx_unref(&gen);
    std::vector<FrameSeen> seen;
    PictureMd5Options opts = watch(&seen);
    // The filter runs during the decode and refers to payload, so payload must live until then.
    // Only packet 0 is changed.
    opts.filter = [&](int index, NXPacket *pkt) {
        if (index == 0)
            append_unit(pkt, 62, payload);
        return true;
    };
    // Capture starts before the decode so that messages from parsing the RPU are caught.
    LogCapture log;
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path("hevc-main-320x240.hevc"), opts, &lines), 0);
    ASSERT_EQ(seen.size(), 20u);
    // The first picture in output order is the IDR of packet 0.
    EXPECT_TRUE(seen[0].rpu);
    // The raw buffer alone would only show that the unit was passed on; this entry shows that it
    // was also parsed.
    EXPECT_TRUE(seen[0].dovi_meta);
    EXPECT_FALSE(seen[1].rpu);
    EXPECT_FALSE(log.contains("Error parsing DOVI NAL unit")) << log.text();
}

// A film grain characteristics SEI (H.274 model 0, one luma interval).
std::vector<uint8_t> film_grain_sei()
{
    // The fields up to the persistence flag take 50 bits, and the closing one bit makes 51. Zero
    // padding brings that to 56, so the size byte below is 7.
    BitString fg;
    fg.append("0");    // cancel
    fg.append("00");   // model_id
    fg.append("0");    // separate colour description
    fg.append("00");   // blending mode
    fg.append(3, 4);   // log2_scale_factor
    fg.append("100");  // luma only
    // Both counts are coded minus one, hence the zeros. The interval then runs from 0 to 255, the
    // whole 8-bit range.
    fg.append(0, 8);   // one intensity interval
    fg.append(0, 3);   // one model value
    fg.append(0, 8);
    fg.append(255, 8);
    fg.append_se(10);
    fg.append("1");    // persistence
    fg.append("1");    // payload bit_equal_to_one
    while (fg.size() % 8)
        fg.append("0");
    // An SEI message starts with its payload type, 19 for film grain characteristics, and its
    // size. One byte is enough for a size below 255.
    std::vector<uint8_t> msg = {19, (uint8_t)(fg.size() / 8)};
    const std::vector<uint8_t> body = fg.bytes();
    msg.insert(msg.end(), body.begin(), body.end());
    msg.push_back(0x80); // rbsp trailing bits
    return msg;
}

// Decodes the same stream twice with the same SEI added. The option is the one difference, so it
// alone decides whether the grain reaches the frame.
TEST(HevcSideData, FilmGrainKeptOnlyWhenExported)
{
    const std::vector<uint8_t> sei = film_grain_sei();
    for (bool exported : {false, true}) {
        SCOPED_TRACE(exported);
        std::vector<FrameSeen> seen;
        PictureMd5Options opts = watch(&seen);
        if (exported)
            opts.decoder_options.push_back({"export_side_data", "film_grain"});
        opts.filter = [&](int index, NXPacket *pkt) {
            if (index == 0)
                prepend_unit(pkt, 39, sei);
            return true;
        };
        std::vector<PictureLine> lines;
        ASSERT_EQ(decode_picture_md5(test_data_path("hevc-main-320x240.hevc"), opts, &lines), 0);
        ASSERT_EQ(seen.size(), 20u);
        EXPECT_EQ(seen[0].grain, exported);
    }
}

TEST(HevcSideData, NoColourDescriptionGivesUnspecifiedLimited)
{
    PictureMd5Options opts;
    // Filled in by on_open and read in on_frame, so the open callback has to run first.
    NXCodecContext *dec = nullptr;
    // No expected value is -1, so the test fails if the null-frame call never comes.
    int seen[4] = {-1, -1, -1, -1};
    opts.on_open = [&](NXCodecContext *c) { dec = c; };
    opts.on_frame = [&](NXFrame *f) {
        // The null frame comes in place of a picture, and the colour fields are read from the
        // context at that point.
        if (!f) {
            seen[0] = (int)dec->color_primaries;
            seen[1] = (int)dec->color_trc;
            seen[2] = (int)dec->colorspace;
            seen[3] = (int)dec->color_range;
        }
        return 0;
    };
    ASSERT_EQ(decode_picture_md5(test_data_path("hevc-main-320x240.hevc"), opts, nullptr), 0);
    // Code 2 is unspecified for primaries, transfer and matrix alike, while range 1 is limited.
    EXPECT_EQ(seen[0], 2);
    EXPECT_EQ(seen[1], 2);
    EXPECT_EQ(seen[2], 2);
    EXPECT_EQ(seen[3], 1);
}

} // namespace
