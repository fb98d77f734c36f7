// The avcC record every H.264 fixture's container stores, read by the
// decoder's extradata reader as it stands and as its units in Annex B form,
// gives the same parameter sets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/h264/parse.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/libnxformat/h264_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a fixture's parameter sets twice, once from the stored avcC record and once from its units
// rejoined as Annex B, and compares the two results slot by slot. Each Store owns its sets and
// frees them when destroyed, so an assertion that leaves the test early still releases both. A
// file that does not open or has no video stream gives empty extradata, which the size check
// reports.
struct Store {
    KRH264ParamSetStore ps{};
    int is_avc = -1;
    int nal_length_size = -1;
    ~Store() { kr_h264_free_param_sets(&ps); }
    int read(const Bytes &b)
    {
        // The reader is given the unpadded size, but the buffer behind it has extra zero bytes, so
        // a bit reader that looks a little past the end stays inside the allocation.
        Bytes padded = b;
        padded.resize(b.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        return kr_h264_read_extradata(padded.data(), (int)b.size(), &ps, &is_avc,
                                      &nal_length_size, 0, nullptr);
    }
};

// The video stream's extradata as the demuxer gives it.
Bytes stored_extradata(const char *file)
{
    NXFormatContext *fmt = nullptr;
    Bytes out;
    if (nx_format_open_input(&fmt, test_data_path(file).c_str(), nullptr, nullptr) >= 0) {
        const int st = nx_find_best_stream(fmt, NXMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (st >= 0) {
            const NXCodecParameters *par = fmt->streams[st]->codecpar;
            // Copied out because codecpar is reached through the context, which is closed before
            // returning.
            if (par->extradata)
                out.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    nx_format_close_input(&fmt);
    return out;
}

TEST(H264Extradata, AvccAndAnnexBOfEveryFixtureGiveTheSameSets)
{
    for (const H264Fixture &f : kH264Fixtures) {
        SCOPED_TRACE(f.file);
        const Bytes rec = stored_extradata(f.file);
        // Six bytes up to the SPS count and one PPS count byte are the least an avcC record can
        // have.
        ASSERT_GE(rec.size(), 7u);
        ASSERT_EQ(rec[0], 1) << "not an avcC record";
        Store a, b;
        ASSERT_EQ(a.read(rec), static_cast<int>(rec.size()));
        ASSERT_GT(b.read(join_annexb(avcc_parameter_sets(rec))), 0);
        EXPECT_EQ(a.is_avc, 1);
        EXPECT_EQ(b.is_avc, 0);
        EXPECT_EQ(a.nal_length_size, 4);
        int compared = 0;
        for (int i = 0; i < KR_H264_MAX_SPS_COUNT; i++) {
            // The negations compare presence, not addresses, which differ between the stores. A
            // set found on one side only ends the test here.
            ASSERT_EQ(!a.ps.sps_slots[i], !b.ps.sps_slots[i]);
            if (a.ps.sps_slots[i]) {
                EXPECT_EQ(memcmp(a.ps.sps_slots[i], b.ps.sps_slots[i], sizeof(KRH264SPS)), 0);
                compared++;
            }
        }
        for (int i = 0; i < KR_H264_MAX_PPS_COUNT; i++) {
            ASSERT_EQ(!a.ps.pps_slots[i], !b.ps.pps_slots[i]);
            if (a.ps.pps_slots[i]) {
                const KRH264PPS *pa = a.ps.pps_slots[i], *pb = b.ps.pps_slots[i];
                // Only the bytes before dequant_storage are compared directly. The tables are
                // compared below through each PPS's own list pointers, by content.
                EXPECT_EQ(memcmp(pa, pb, offsetof(KRH264PPS, dequant_storage)), 0);
                for (int l = 0; l < 6; l++) {
                    EXPECT_EQ(memcmp(pa->dequant4_lists[l], pb->dequant4_lists[l],
                                     sizeof(uint32_t[KR_H264_QP_ROWS][16])),
                              0);
                    // An 8x8 list may be null, but then it must be null in both stores.
                    ASSERT_EQ(!pa->dequant8_lists[l], !pb->dequant8_lists[l]);
                    if (pa->dequant8_lists[l]) {
                        EXPECT_EQ(memcmp(pa->dequant8_lists[l], pb->dequant8_lists[l],
                                         sizeof(uint32_t[KR_H264_QP_ROWS][64])),
                                  0);
                    }
                }
                compared++;
            }
        }
        // Two stores that are both empty would agree in every slot, so a minimum number of
        // compared sets is required.
        EXPECT_GE(compared, 2);
    }
}

} // namespace
