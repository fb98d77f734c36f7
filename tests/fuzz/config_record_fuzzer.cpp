// Fuzz target for the decoder configuration records (avcC, hvcC, av1C,
// vpcC, vvcC). Input: one byte choosing the record type, then the record's
// payload. The record is read as the demuxer reads it, inside the sample
// entry of a one-track file opened with stream information, and as the
// muxer reads extradata that is already such a record to write it again.
#include <cstdint>
#include <vector>

#include "libnxcodec/h264/parse.h"
#include "libnxcodec/h264/ps.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/av1.h"
#include "libnxformat/avc.h"
#include "libnxformat/hevc.h"
#include "libnxformat/vvc.h"
#include "libnxutil/mem.h"
#include "tests/fuzz/mov_read.h"
#include "tests/libnxformat/mov_frag_builder.h"

namespace {

using namespace movbuild;

struct RecordKind {
    const char *entry; // sample entry format
    const char *box;   // configuration box
};
constexpr RecordKind kKinds[] = {
    {"avc1", "avcC"}, {"hvc1", "hvcC"}, {"av01", "av1C"}, {"vp09", "vpcC"}, {"vvc1", "vvcC"},
};

// vpcC and vvcC are full boxes: the payload given starts after version and
// flags, which come from the input too.
Bytes one_track_file(const RecordKind &k, const Bytes &record)
{
    const Bytes entry = visual_entry(k.entry, 64, 48, box(k.box, record));
    return cat({ftyp("isom"),
                box("moov", cat({mvhd(1000, 0), frag_trak(1, "vide", 1000, stsd({entry}))}))});
}

// rec is followed by the input padding; n is the record's size.
void rewrite(unsigned kind, const uint8_t *rec, int n)
{
    NXIOContext *pb = nullptr;
    if (nxio_open_dyn_buf(&pb) < 0)
        return;
    switch (kind) {
    case 0: {
        kr_isom_write_avcc(pb, rec, n);
        KRH264ParamSetStore ps = {};
        int is_avc = 0, nal_length_size = 0;
        NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
        if (avctx)
            kr_h264_read_extradata(rec, n, &ps, &is_avc, &nal_length_size, 0, avctx);
        kr_h264_free_param_sets(&ps);
        nx_codec_context_free(&avctx);
        break;
    }
    case 1:
        kr_isom_write_hvcc(pb, rec, n, 0, nullptr);
        break;
    case 2:
        kr_isom_write_av1c(pb, rec, n, 1);
        break;
    case 4:
        kr_isom_write_vvcc(pb, rec, n, 0);
        break;
    default:
        break;
    }
    uint8_t *out = nullptr;
    nxio_close_dyn_buf(pb, &out);
    nx_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > (1 << 16))
        return 0;
    const unsigned kind = data[0] % 5;
    const Bytes record(data + 1, data + size);

    const Bytes file = one_track_file(kKinds[kind], record);
    {
        fuzz::MovSource in(file.data(), file.size(), true);
        if (in.ret >= 0)
            nxformat_find_stream_info(in.s, nullptr);
    }
    const std::vector<uint8_t> rec = fuzz::padded(record.data(), record.size());
    rewrite(kind, rec.data(), static_cast<int>(record.size()));
    return 0;
}
