// Tags that grow after the header. A front end may hand a WebM output
// metadata that its input gave only after the output's header was written
// (an input read in one pass meets a file's Tags at its end). The Tags of a
// seekable file are rewritten at the trailer in any case, to fill in the
// durations: built afresh, they go where they were when they are the same,
// else after the Clusters, the SeekHead pointing there and their old place
// made a Void, as an editor does that grows them in place. The Info and the
// Tracks keep their size: what goes there (a title, a language) stays as
// the header wrote it.
#include <cstdio>
#include <cstring>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskaenc.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"

namespace {

int64_t element_size(int payload)
{
    return 4 + kr_ebml_length_size(static_cast<uint64_t>(payload)) + payload;
}

} // namespace

int kr_mkv_metadata_written(const NXFormatContext *s, const char *key, int stream)
{
    const auto *mkv = static_cast<const KRMatroskaMuxContext *>(s->priv_data);
    const bool tag = stream < 0 || ((unsigned)stream < s->nb_streams &&
                                    s->streams[stream]->codecpar->codec_type != NXMEDIA_TYPE_ATTACHMENT);
    return s->pb && kr_mkv_seekable_not_live(mkv, s->pb) && tag && !kr_mkv_skip_tag(key, stream >= 0)
               ? NXFMT_METADATA_AT_TRAILER
               : NXFMT_METADATA_AT_HEADER;
}

int kr_mkv_move_grown_tags(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb, int64_t *endpos)
{
    if (!kr_mkv_seekable_not_live(mkv, pb))
        return 0;
    KRMkvLevel1Buf old = mkv->tags;
    std::vector<int64_t> offsets(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; i++)
        offsets[i] = mkv->tracks[i].duration_offset;
    mkv->tags.bc = nullptr;
    int ret = kr_mkv_build_tags(s, mkv, true);
    uint8_t *was = nullptr, *now = nullptr;
    const int was_size = old.bc ? nxio_get_dyn_buf(old.bc, &was) : 0;
    const int now_size = mkv->tags.bc ? nxio_get_dyn_buf(mkv->tags.bc, &now) : 0;
    const bool same = was_size == now_size && (!was_size || !memcmp(was, now, (size_t)was_size));
    // A SeekHead entry is needed where the header wrote no Tags.
    int entry = -1;
    for (int i = 0; i < mkv->seekhead.num_entries; i++)
        if (mkv->seekhead.entries[i].elementid == MATROSKA_ID_TAGS)
            entry = i;
    if (ret < 0 || same || (entry < 0 && mkv->seekhead.num_entries >= KR_MKV_SEEKHEAD_MAX_ENTRIES)) {
        krio_free_dyn_buf(&mkv->tags.bc);
        mkv->tags = old;
        for (unsigned i = 0; i < s->nb_streams; i++)
            mkv->tracks[i].duration_offset = offsets[i];
        return ret;
    }
    if (old.bc) {
        nxio_seek(pb, old.pos, SEEK_SET);
        kr_ebml_put_void(pb, static_cast<int>(element_size(was_size)));
        krio_free_dyn_buf(&old.bc);
    }
    mkv->tags.pos = *endpos;
    *endpos += element_size(now_size);
    if (entry < 0)
        kr_mkv_add_seekhead_entry(mkv, MATROSKA_ID_TAGS, static_cast<uint64_t>(mkv->tags.pos));
    else
        mkv->seekhead.entries[entry].segmentpos = static_cast<uint64_t>(mkv->tags.pos - mkv->segment_offset);
    return pb->error < 0 ? pb->error : 0;
}
