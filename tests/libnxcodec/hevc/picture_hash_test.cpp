// Decoded picture hashes: the x265 hash messages of all three kinds against
// x265's reconstruction, the general checker's contract, and the MD5 check
// of decoded pictures with its log line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/av1/h274.h"
#include "libnxcodec/hevc/picture_hash.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks picture hashes from three sides: hashes carried in encoded streams against known
// pictures, the rules of the hash context, and the MD5 check that writes a log line. For the
// streams, access_units() cuts the file, hash_of() takes the hash message out of a unit, and
// recon_picture() finds the matching picture by its order count, so that the checker can compare
// the two. The MD5 tests need no stream: Picture makes a frame, digest() computes what the message
// should hold, and Md5Check keeps the other arguments of the call.
struct AccessUnit {
    Bytes bytes;
    int poc;
};

// Offers the parser all that is left of the stream on every call and moves on by the bytes it
// used. Bytes and order count are copied at once, because the next call replaces the parser's
// output.
std::vector<AccessUnit> access_units(const Bytes &stream)
{
    NXCodecParserContext *s = nx_parser_init(NX_CODEC_ID_HEVC);
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    std::vector<AccessUnit> aus;
    const Bytes buf = padded(stream);
    for (size_t at = 0;;) {
        const int n = static_cast<int>(stream.size() - at);
        const uint8_t *out = nullptr;
        int out_size = 0;
        // Once at reaches the end, n is 0 and the null pointer asks the parser for the unit it
        // still holds.
        const int used = nx_parser_parse(s, avctx, &out, &out_size, n ? buf.data() + at : nullptr,
                                         n, NX_NOPTS_VALUE, NX_NOPTS_VALUE, -1);
        // A call without input can still yield a unit, so the loop ends only when there is neither
        // input nor output.
        if (out_size)
            aus.push_back({Bytes(out, out + out_size), s->output_picture_number});
        else if (!n)
            break;
        at += static_cast<size_t>(used);
    }
    nx_parser_close(s);
    nx_codec_context_free(&avctx);
    return aus;
}

// The hash message of an access unit: as the SEI reader stores it (MD5),
// and as the test reads it from the payload (CRC, checksum).
KRH274PictureHash hash_of(const Bytes &au)
{
    // Starts zeroed, so a unit without a hash message comes back with present at 0, which the
    // caller asserts against.
    KRH274PictureHash h{};
    const Bytes buf = padded(au);
    KRH2645Packet pkt{};
    EXPECT_EQ(kr_h2645_packet_split(&pkt, buf.data(), static_cast<int>(au.size()), nullptr, 0,
                                    NX_CODEC_ID_HEVC, 0),
              0);
    for (int i = 0; i < pkt.nal_count; i++) {
        KRH2645NAL *nal = &pkt.nals[i];
        if (nal->type != KR_HEVC_NAL_SEI_SUFFIX)
            continue;
        // Skips the two-byte NAL header. Then p[0] is the payload type, 132 for a decoded picture
        // hash, and p[1] the size, so the payload starts at p + 2. One byte is enough for the
        // size, as the longest payload, MD5, has 1 + 3 * 16 = 49 bytes.
        const uint8_t *p = nal->data + 2;
        EXPECT_EQ(p[0], 132);
        const uint8_t *payload = p + 2;
        h.present = 1;
        h.hash_type = payload[0];
        if (h.hash_type == KR_H274_HASH_MD5) {
            // MD5 digests are taken from the decoder's own SEI reader, so the stream test covers
            // that reader as well.
            KRHEVCSEI sei{};
            KRHEVCParamSetStore ps{};
            EXPECT_EQ(kr_hevc_decode_sei(&nal->gb, nullptr, &sei, &ps, nal->type), 1);
            EXPECT_EQ(sei.picture_hash.is_md5, 1);
            memcpy(h.md5, sei.picture_hash.md5, sizeof(h.md5));
        }
        for (int c = 0; c < 3; c++) {
            // After the type byte come the planes, two bytes each for a CRC and four for a
            // checksum, high byte first. Plane 2 is thus at payload[5] for a CRC and at payload[9]
            // for a checksum. For MD5 this loop stores nothing.
            const uint8_t *v = payload + 1 + c * (h.hash_type == KR_H274_HASH_CRC ? 2 : 4);
            if (h.hash_type == KR_H274_HASH_CRC)
                h.crc[c] = static_cast<uint16_t>(v[0] << 8 | v[1]);
            else if (h.hash_type == KR_H274_HASH_CHECKSUM)
                h.checksum[c] = static_cast<uint32_t>(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
        }
    }
    kr_h2645_packet_uninit(&pkt);
    return h;
}

// A picture of the 64x64 reconstruction, sharing its bytes.
NXFrame recon_picture(Bytes &recon, int poc)
{
    // The frame does not own its samples: recon has to outlive it, and a write through f.data
    // changes recon.
    NXFrame f{};
    f.format = NX_PIX_FMT_YUV420P;
    f.width = f.height = 64;
    // Pictures lie in the order of their count, 64 * 64 * 3 / 2 = 6144 bytes each, so picture 2
    // starts at byte 12288. Its U plane follows 4096 bytes later and its V plane 5120 bytes later.
    uint8_t *base = recon.data() + static_cast<size_t>(poc) * 64 * 64 * 3 / 2;
    f.data[0] = base;
    f.data[1] = base + 64 * 64;
    f.data[2] = base + 64 * 64 + 32 * 32;
    f.linesize[0] = 64;
    f.linesize[1] = f.linesize[2] = 32;
    return f;
}

// The parameter is the hash type, 0 for MD5, 1 for CRC and 2 for checksum, and also picks the file
// through names.
class HevcHashStream : public testing::TestWithParam<int> {};

TEST_P(HevcHashStream, EveryPictureMatchesTheReconstruction)
{
    static const char *const names[] = {"md5", "crc", "checksum"};
    const int type = GetParam();
    Bytes recon = read_file(test_data_path("hevc/hash-recon.yuv"));
    // recon_picture() does not check its offset, so the file must hold all four pictures.
    ASSERT_EQ(recon.size(), 4u * 64 * 64 * 3 / 2);
    const std::vector<AccessUnit> aus =
        access_units(read_file(test_data_path(std::string("hevc/hash-") + names[type] + ".hevc")));
    ASSERT_EQ(aus.size(), 4u);

    // One context serves the whole stream, so nothing of one picture's hash may carry over into
    // the next.
    KRH274HashContext *ctx = nullptr;
    ASSERT_EQ(kr_h274_picture_hash_start(&ctx, type), 0);
    std::vector<int> pocs;
    for (const AccessUnit &au : aus) {
        SCOPED_TRACE(au.poc);
        pocs.push_back(au.poc);
        const KRH274PictureHash hash = hash_of(au.bytes);
        ASSERT_EQ(hash.present, 1);
        ASSERT_EQ(hash.hash_type, type);
        NXFrame f = recon_picture(recon, au.poc);
        EXPECT_EQ(kr_h274_picture_hash_check(ctx, &hash, &f, 64, 64), 0);
        for (int plane = 0; plane < 3; plane++) {
            // One flipped bit in any plane must be noticed. Sample 33 is in the first luma row but
            // in the second chroma row, as those rows are 32 wide. The second XOR restores the
            // bit, or the next plane's check would fail because of this one.
            f.data[plane][33] ^= 4;
            EXPECT_EQ(kr_h274_picture_hash_check(ctx, &hash, &f, 64, 64), NXERROR_INVALIDDATA);
            f.data[plane][33] ^= 4;
        }
    }
    // The units come in decode order, which differs from the order of the pictures in recon; hence
    // the lookup by count.
    EXPECT_EQ(pocs, (std::vector<int>{0, 3, 2, 1}));
    kr_h274_picture_hash_free(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

INSTANTIATE_TEST_SUITE_P(X265, HevcHashStream, testing::Values(0, 1, 2));

TEST(H274PictureHash, ContextFollowsTheType)
{
    KRH274HashContext *ctx = nullptr;
    ASSERT_EQ(kr_h274_picture_hash_start(&ctx, 0), 0);
    EXPECT_NE(ctx->md5, nullptr);
    // Starting again with the same pointer switches the existing context over, and the MD5 state
    // is there just while the type is MD5.
    ASSERT_EQ(kr_h274_picture_hash_start(&ctx, 1), 0);
    EXPECT_EQ(ctx->md5, nullptr);
    ASSERT_EQ(kr_h274_picture_hash_start(&ctx, 0), 0);
    EXPECT_NE(ctx->md5, nullptr);
    // An unknown type is refused and leaves the context with the type it had.
    EXPECT_EQ(kr_h274_picture_hash_start(&ctx, 3), NXERROR(EINVAL));
    EXPECT_EQ(ctx->type, 0);
    EXPECT_EQ(kr_h274_picture_hash_start(nullptr, 0), NXERROR(EINVAL));

    ASSERT_EQ(kr_h274_picture_hash_start(&ctx, 1), 0);
    // A zeroed message has hash type 0, MD5, while the context was just started for CRC. The
    // expected EINVAL differs from the NXERROR_INVALIDDATA of a hash that does not match.
    KRH274PictureHash md5{};
    uint8_t sample[16] = {};
    NXFrame f{};
    f.format = NX_PIX_FMT_GRAY;
    f.data[0] = sample;
    f.linesize[0] = 4;
    EXPECT_EQ(kr_h274_picture_hash_check(ctx, &md5, &f, 4, 4), NXERROR(EINVAL));
    kr_h274_picture_hash_free(&ctx);
}

struct Picture {
    NXFrame *f = nx_frame_alloc();
    Picture(int format, int w, int h)
    {
        f->format = format;
        f->width = w;
        f->height = h;
        EXPECT_EQ(nx_frame_get_buffer(f, 0), 0);
        // Stops at the first missing plane, so a gray frame fills one. Eight rows get the pattern,
        // padding included, as many as the smallest plane here has, the 8x8 chroma of a 16x16
        // picture. Expected digests come from the same frame, so later rows need no set content.
        for (int p = 0; p < 3 && f->data[p]; p++)
            for (int i = 0; i < f->linesize[p] * 8; i++)
                f->data[p][i] = static_cast<uint8_t>(i * 7 + p);
    }
    ~Picture() { nx_frame_free(&f); }
};

// The MD5 of w bytes of each of h rows.
void digest(const NXFrame *f, int plane, int bytes, int rows, uint8_t out[16])
{
    NXMD5 *md5 = nx_md5_alloc();
    nx_md5_init(md5);
    // Goes row by row because linesize can exceed the picture width, and padding must not enter
    // the digest.
    for (int y = 0; y < rows; y++)
        nx_md5_update(md5, f->data[plane] + y * f->linesize[plane], static_cast<size_t>(bytes));
    nx_md5_final(md5, out);
    nx_free(md5);
}

std::string hex(const uint8_t d[16])
{
    std::string s;
    // High nibble first, so 0xA7 gives a7. The comma keeps both appends inside the loop.
    for (int i = 0; i < 16; i++)
        s += "0123456789abcdef"[d[i] >> 4], s += "0123456789abcdef"[d[i] & 15];
    return s;
}

struct Md5Check {
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    NXMD5 *md5 = nx_md5_alloc();
    KRHEVCSEIPictureHash hash{};
    ~Md5Check()
    {
        nx_free(md5);
        nx_codec_context_free(&avctx);
    }
};

TEST(HevcVerifyMd5, ReportsEveryPlaneInOneLine)
{
    Picture pic(NX_PIX_FMT_YUV420P, 48, 32);
    Md5Check m;
    m.avctx->coded_width = 48;
    m.avctx->coded_height = 32;
    m.hash.md5_planes = 3;
    // 4:2:0 chroma has half the width and height, so 24 bytes in 16 rows against 48 in 32.
    for (int p = 0; p < 3; p++)
        digest(pic.f, p, p ? 24 : 48, p ? 16 : 32, m.hash.md5[p]);
    {
        LogCapture log;
        EXPECT_EQ(kr_hevc_verify_md5(m.avctx, &m.hash, m.md5, 5, pic.f), 0);
        const std::vector<LogEntry> e = log.entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].level, NX_LOG_DEBUG);
        EXPECT_EQ(e[0].text, "Verifying checksum for frame with POC 5: plane 0 - correct " +
                                 hex(m.hash.md5[0]) + "; plane 1 - correct " +
                                 hex(m.hash.md5[1]) + "; plane 2 - correct " +
                                 hex(m.hash.md5[2]) + "; \n");
    }
    // Keeps the true digest before the message's copy is changed in its last bit. The log has to
    // show the computed value first and the message's second, go on to plane 2 after the mismatch,
    // and rise from debug to error level.
    uint8_t expected[16];
    memcpy(expected, m.hash.md5[1], 16);
    m.hash.md5[1][15] ^= 1;
    {
        LogCapture log;
        EXPECT_EQ(kr_hevc_verify_md5(m.avctx, &m.hash, m.md5, 6, pic.f), NXERROR_INVALIDDATA);
        const std::vector<LogEntry> e = log.entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].level, NX_LOG_ERROR);
        EXPECT_EQ(e[0].text, "Verifying checksum for frame with POC 6: plane 0 - correct " +
                                 hex(m.hash.md5[0]) + "; mismatching checksum of plane 1 - " +
                                 hex(expected) + " != " + hex(m.hash.md5[1]) +
                                 "; plane 2 - correct " + hex(m.hash.md5[2]) + "; \n");
    }
}

TEST(HevcVerifyMd5, MonochromeAndDeepPictures)
{
    {
        Picture pic(NX_PIX_FMT_GRAY, 16, 16);
        Md5Check m;
        m.avctx->coded_width = m.avctx->coded_height = 16;
        // The message claims three digests, but a gray frame has one plane, so the check must end
        // after plane 0.
        m.hash.md5_planes = 3;
        digest(pic.f, 0, 16, 16, m.hash.md5[0]);
        LogCapture log;
        EXPECT_EQ(kr_hevc_verify_md5(m.avctx, &m.hash, m.md5, 0, pic.f), 0);
        EXPECT_EQ(log.text(), "Verifying checksum for frame with POC 0: plane 0 - correct " +
                                  hex(m.hash.md5[0]) + "; \n");
    }
    {
        // Coded 1088 rows are hashed, though 1080 are shown.
        Picture pic(NX_PIX_FMT_YUV420P10LE, 1920, 1088);
        // The height is cut after the buffer was made for 1088 rows, so the rows past 1080 exist
        // and can be hashed.
        pic.f->height = 1080;
        Md5Check m;
        m.avctx->coded_width = 1920;
        m.avctx->coded_height = 1088;
        m.hash.md5_planes = 3;
        // Ten-bit samples take two bytes each: 1920 * 2 = 3840 for a luma row and 960 * 2 = 1920
        // for a chroma row.
        digest(pic.f, 0, 3840, 1088, m.hash.md5[0]);
        digest(pic.f, 1, 1920, 544, m.hash.md5[1]);
        digest(pic.f, 2, 1920, 544, m.hash.md5[2]);
        EXPECT_EQ(kr_hevc_verify_md5(m.avctx, &m.hash, m.md5, 0, pic.f), 0);
    }
    {
        // A message that carried only plane 0 compares only plane 0.
        Picture pic(NX_PIX_FMT_YUV420P, 16, 16);
        Md5Check m;
        m.avctx->coded_width = m.avctx->coded_height = 16;
        // Planes 1 and 2 keep their zeroed digests, which would be reported as mismatches if they
        // were compared.
        m.hash.md5_planes = 1;
        digest(pic.f, 0, 16, 16, m.hash.md5[0]);
        EXPECT_EQ(kr_hevc_verify_md5(m.avctx, &m.hash, m.md5, 0, pic.f), 0);
    }
}

} // namespace
