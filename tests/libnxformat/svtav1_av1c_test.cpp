// The av1C record the MP4 writer builds from the AV1 encoder's global
// header: its fields are those of the encoder's sequence header, and its
// configOBUs are that header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxformat/av1.h"
#include "libnxformat/nxio.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/av1/svtav1_helpers.h"

namespace {

TEST(SvtAv1Av1C, RecordMatchesTheEncoderSequenceHeader)
{
    for (int depth : {8, 10}) {
        SCOPED_TRACE(depth);
        auto ctx = svt_test::make_context(320, 240, depth);
        ctx->flags |= NX_CODEC_FLAG_GLOBAL_HEADER;
        const svt_test::Encoded enc = svt_test::encode(
            ctx.get(), {svt_test::make_picture(320, 240, depth, 0)},
            {{"preset", "12"}, {"svtav1-params", "lp=1"}});
        ASSERT_EQ(enc.open_ret, 0);
        ASSERT_FALSE(enc.extradata.empty());
        const auto *hdr = reinterpret_cast<const uint8_t *>(enc.extradata.data());
        const int hdr_size = static_cast<int>(enc.extradata.size());

        NXIOContext *pb = nullptr;
        ASSERT_EQ(nxio_open_dyn_buf(&pb), 0);
        ASSERT_GE(kr_isom_write_av1c(pb, hdr, hdr_size, 1), 0);
        uint8_t *buf = nullptr;
        const int len = nxio_close_dyn_buf(pb, &buf);
        std::vector<uint8_t> av1c(buf, buf + len);
        nx_free(buf);

        KRAV1SequenceParameters seq{};
        ASSERT_GE(kr_av1_parse_seq_header(&seq, hdr, hdr_size), 0);
        ASSERT_GE(av1c.size(), 4u + enc.extradata.size());
        EXPECT_EQ(av1c[0], 0x81); // marker, version 1
        EXPECT_EQ(av1c[1] >> 5, seq.profile);
        EXPECT_EQ(av1c[1] & 31, seq.level);
        EXPECT_EQ((av1c[2] >> 6) & 1, depth > 8 ? 1 : 0); // high_bitdepth
        EXPECT_EQ((av1c[2] >> 3) & 1, 1);                 // 4:2:0: subsampling x
        EXPECT_EQ((av1c[2] >> 2) & 1, 1);                 // and y
        EXPECT_EQ(std::string(av1c.begin() + 4, av1c.end()), enc.extradata);
        EXPECT_EQ(seq.bitdepth, depth);
    }
}

} // namespace
