// The end of a WebM file: the last cluster, Cues (at the end, in reserved
// space or moved to the front), the SeekHead, the Segment size, and the
// durations and late codec data patched into the header elements.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroskaenc.h"
#include "libnxformat/mux.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"

namespace {

// The Cues payload into dyn, cluster positions moved by offset.
int assemble_cues(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *dyn,
                  int64_t offset)
{
    const KRMkvCues *cues = &mkv->cues;
    const unsigned num_tracks = s->nb_streams;
    // The caller may assemble the payload several times with growing offsets, so each call starts
    // from an empty buffer.
    krio_reset_dyn_buf(dyn);
    // The step is left to the inner loop, which takes at least the entry that supplied pts, so the
    // outer loop always moves on. Only neighbouring entries with equal pts share a point; the same
    // pts turning up later opens a new one.
    for (int i = 0; i < cues->num_entries;) {
        const int64_t pts = cues->entries[i].pts;
        const KREbmlMaster point = kr_ebml_open_master(dyn, MATROSKA_ID_POINTENTRY, 0);
        kr_ebml_write_uint(dyn, MATROSKA_ID_CUETIME, static_cast<uint64_t>(pts));
        // has_cue is scratch state for a single point and must be cleared for each, or a track
        // cued at one pts would be missing from the later ones.
        for (unsigned t = 0; t < num_tracks; t++)
            mkv->tracks[t].has_cue = 0;
        for (; i < cues->num_entries && cues->entries[i].pts == pts; i++) {
            const KRMkvCuePoint *entry = &cues->entries[i];
            const int idx = entry->stream_idx;
            nx_assert0(idx >= 0 && idx < static_cast<int>(num_tracks));
            KRMkvTrack *track = &mkv->tracks[idx];
            const bool is_sub = s->streams[idx]->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE;
            // With two video entries at one pts the first wins and the second is dropped. Subtitle
            // entries are all kept, since several of them may start together.
            if (track->has_cue && !is_sub)
                continue;
            track->has_cue = 1;
            const KREbmlMaster pos = kr_ebml_open_master(dyn, MATROSKA_ID_CUETRACKPOSITION, 1);
            kr_ebml_write_uint(dyn, MATROSKA_ID_CUETRACK, track->track_num);
            kr_ebml_write_uint(dyn, MATROSKA_ID_CUECLUSTERPOSITION,
                               static_cast<uint64_t>(entry->cluster_pos + offset));
            kr_ebml_write_uint(dyn, MATROSKA_ID_CUERELATIVEPOSITION,
                               static_cast<uint64_t>(entry->relative_pos));
            // A zero or negative duration counts as unknown and gets no element.
            if (entry->duration > 0)
                kr_ebml_write_uint(dyn, MATROSKA_ID_CUEDURATION,
                                   static_cast<uint64_t>(entry->duration));
            kr_ebml_close_master(dyn, pos);
        }
        kr_ebml_close_master(dyn, point);
    }
    // The writes above are not checked one by one; a failure shows up in the buffer's error field.
    return dyn->error;
}

// Writes the Cues; returns 1 when they did not fit the reserved space.
int write_cues(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb, int64_t *endpos)
{
    NXIOContext *dyn = nullptr;
    int ret = nxio_open_dyn_buf(&dyn);
    if (ret < 0)
        return ret;

    int64_t offset = 0;
    bool not_fit = false;
    // Each retry raises the offset, because larger cluster positions can need more bytes and so
    // make the Cues grow. With nothing reserved, a first size of 1000 gives offset 1000; if the
    // second pass then measures 1003, the offset becomes 1003 and a third pass checks that size.
    for (;;) {
        ret = assemble_cues(s, mkv, dyn, offset);
        if (ret < 0) {
            krio_free_dyn_buf(&dyn);
            return ret;
        }
        uint8_t *buf = nullptr;
        const int payload = nxio_get_dyn_buf(dyn, &buf);
        // The full element is a 4-byte ID, the length field and the payload: a payload of 100
        // bytes needs a 1-byte length and makes 105.
        const int64_t cues_size = 4 + kr_ebml_length_size(static_cast<uint64_t>(payload)) + payload;
        const int64_t reserved = mkv->reserve_cues_space;

        if (reserved == 0 && !mkv->move_cues_to_front)
            break; // at the end of the file
        if (cues_size <= reserved + offset) {
            // The file data is moved only once the size has settled, so the move happens a single
            // time. The end of the file travels by the same offset, which the caller learns
            // through endpos.
            if (offset) {
                ret = kr_format_shift_data(s, mkv->cues_pos + reserved, static_cast<int>(offset));
                if (ret < 0) {
                    krio_free_dyn_buf(&dyn);
                    return ret;
                }
                *endpos += offset;
            }
            nxio_seek(pb, mkv->cues_pos, SEEK_SET);
            const int64_t space = reserved + offset;
            int length_size = 0;
            // A Void element takes at least two bytes, so a gap of exactly one cannot be padded.
            // The length field is made one byte longer instead: with space 200 and cues_size 199
            // the Cues fill all 200.
            if (space - cues_size == 1)
                length_size = kr_ebml_length_size(static_cast<uint64_t>(payload)) + 1;
            ret = kr_mkv_flush_level1(pb, &dyn, mkv, MATROSKA_ID_CUES, length_size, 0, 1);
            if (ret < 0)
                return ret;
            // The rest is measured from the real write position, so a widened length field is
            // already counted in it.
            const int64_t left = space - (nxio_tell(pb) - mkv->cues_pos);
            if (left > 0)
                kr_ebml_put_void(pb, static_cast<int>(left));
            return 0;
        }
        // Without permission to move data, a reservation that is too small cannot be enlarged, and
        // the Cues are given up while the rest of the trailer goes on.
        if (!mkv->move_cues_to_front) {
            nx_log(s, NX_LOG_WARNING,
                   "Insufficient space reserved for Cues: %d < %" PRIu64
                   ". No Cues will be output.\n",
                   mkv->reserve_cues_space, static_cast<uint64_t>(cues_size));
            not_fit = true;
            break;
        }
        // Move the data after the reservation forward and try again with
        // the clusters' new positions.
        offset = cues_size - reserved;
        // kr_format_shift_data is given the offset as an int, so a larger one has to stop here,
        // before any data has moved.
        if (offset > INT32_MAX) {
            krio_free_dyn_buf(&dyn);
            return NXERROR(ERANGE);
        }
    }
    if (not_fit) {
        krio_free_dyn_buf(&dyn);
        return 1;
    }
    // Reached only when nothing is reserved and nothing may move. No seek has been made, so pb
    // still stands where the caller left it, at the end of the data.
    return kr_mkv_flush_level1(pb, &dyn, mkv, MATROSKA_ID_CUES, 0, 0, 1);
}

// Overwrites a region of a level-1 buffer that was written tentatively,
// then writes the element again at its place.
int rewrite_level1(NXIOContext *pb, KRMkvLevel1Buf *elem, KRMatroskaMuxContext *mkv, uint32_t id)
{
    // An element without a kept buffer has nothing to patch, which counts as success.
    if (!elem->bc)
        return 0;
    // The element is overwritten in place, so it must not outgrow the room it has at pos.
    // Afterwards pb stands behind it, not at the end of the file.
    nxio_seek(pb, elem->pos, SEEK_SET);
    return kr_mkv_flush_level1(pb, &elem->bc, mkv, id, 0, 0, 0);
}

} // namespace

// Fills the space set aside at filepos with one entry per recorded element, pads what is left with
// a Void and leaves pb at destpos. If the first seek fails and error_on_seek_failure is 0, it
// reports success with nothing written and destpos not applied.
int kr_mkv_write_seekhead(NXIOContext *pb, KRMatroskaMuxContext *mkv, int error_on_seek_failure,
                          int64_t destpos)
{
    KRMkvSeekHead *seekhead = &mkv->seekhead;
    int64_t ret = nxio_seek(pb, seekhead->filepos, SEEK_SET);
    if (ret < 0)
        return error_on_seek_failure ? static_cast<int>(ret) : 0;

    NXIOContext *dyn = mkv->tmp_bc;
    krio_reset_dyn_buf(dyn);
    for (int i = 0; i < seekhead->num_entries; i++) {
        const KRMkvSeekHeadEntry *entry = &seekhead->entries[i];
        const KREbmlMaster seek = kr_ebml_open_master(dyn, MATROSKA_ID_SEEKENTRY, 1);
        // The ID is stored as raw bytes, highest first: 0x1C53BB6B has size 4, so the shifts 24,
        // 16, 8 and 0 give 1C 53 BB 6B. The array limits IDs to four bytes.
        const int id_size = kr_ebml_id_size(entry->elementid);
        uint8_t id[4];
        for (int j = 0; j < id_size; j++)
            id[j] = static_cast<uint8_t>(entry->elementid >> (8 * (id_size - 1 - j)));
        kr_ebml_write_bytes(dyn, MATROSKA_ID_SEEKID, id, id_size);
        kr_ebml_write_uint(dyn, MATROSKA_ID_SEEKPOSITION, entry->segmentpos);
        kr_ebml_close_master(dyn, seek);
    }
    ret = kr_mkv_flush_level1(pb, &mkv->tmp_bc, mkv, MATROSKA_ID_SEEKHEAD, 0, 1, 0);
    if (ret < 0)
        return static_cast<int>(ret);
    // With 100 bytes reserved and 60 written, a 40-byte Void covers the remainder, so a reader
    // does not run into stale bytes.
    const int64_t remaining = seekhead->filepos + seekhead->reserved_size - nxio_tell(pb);
    if (remaining > 0)
        kr_ebml_put_void(pb, static_cast<int>(remaining));
    ret = nxio_seek(pb, destpos, SEEK_SET);
    return ret < 0 ? static_cast<int>(ret) : 0;
}

// The order of steps matters: pending data goes out first, then whatever can change the file's
// length, then the Segment size, and last the header elements that are rewritten at their old
// places.
int kr_mkv_write_trailer(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    NXIOContext *pb = s->pb;
    int ret;

    // Cached audio has to go out while the last cluster can still take it, so this comes before
    // the cluster is flushed.
    ret = kr_mkv_flush_cached_audio(s);
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Could not write cached audio packet ret:%d\n", ret);
        return ret;
    }
    // A position of -1 means that no cluster is open. It is set before the flush, so the cluster
    // counts as closed even when the flush fails.
    if (mkv->cluster_pos != -1) {
        mkv->cluster_pos = -1;
        ret = kr_mkv_flush_level1(pb, &mkv->cluster_bc, mkv, MATROSKA_ID_CLUSTER, 0, 0, 0);
        if (ret < 0)
            return ret;
    }
    ret = kr_mkv_write_chapters(s);
    if (ret < 0)
        return ret;

    // Everything below seeks back into the file. Live or unseekable output therefore ends here
    // with success, without Cues and with the header values as first written.
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL) || mkv->is_live)
        return 0;

    int64_t endpos = nxio_tell(pb);
    bool cues_failed = false;
    // A negative reserve_cues_space turns the Cues off.
    if (mkv->cues.num_entries && mkv->reserve_cues_space >= 0) {
        ret = write_cues(s, mkv, pb, &endpos);
        if (ret < 0)
            return ret;
        cues_failed = ret == 1;
        // Only Cues appended at the end leave pb at the new end of the file. In the other cases it
        // stands in the front part, and write_cues has already adjusted endpos.
        if (!mkv->reserve_cues_space && !mkv->move_cues_to_front)
            endpos = nxio_tell(pb);
    }

    // This step can change endpos too, so it must come before the Segment size is computed.
    ret = kr_mkv_move_grown_tags(s, mkv, pb, &endpos);
    if (ret < 0)
        return ret;

    // The Segment size, in the 8-byte field written at its start.
    nxio_seek(pb, mkv->segment_offset - 8, SEEK_SET);
    // In an 8-byte EBML length the top byte 01 marks the width and the other 56 bits hold the
    // value: a size of 0x1234 is stored as 01 00 00 00 00 00 12 34.
    nxio_wb64(pb, static_cast<uint64_t>(endpos - mkv->segment_offset) | (UINT64_C(1) << 56));

    ret = kr_mkv_write_seekhead(pb, mkv, 1, mkv->info.pos);
    if (ret < 0)
        return ret;

    if (mkv->info.bc) {
        nx_log(s, NX_LOG_DEBUG, "end duration = %" PRIu64 "\n",
               static_cast<uint64_t>(mkv->duration));
        // The new value replaces the Duration inside the buffered Info element, and the buffer's
        // position is then put back to its end before the whole element is written again.
        const int64_t end = nxio_tell(mkv->info.bc);
        nxio_seek(mkv->info.bc, mkv->duration_offset, SEEK_SET);
        kr_ebml_write_float(mkv->info.bc, MATROSKA_ID_DURATION, static_cast<double>(mkv->duration));
        nxio_seek(mkv->info.bc, end, SEEK_SET);
        ret = rewrite_level1(pb, &mkv->info, mkv, MATROSKA_ID_INFO);
        if (ret < 0)
            return ret;
    }

    ret = rewrite_level1(pb, &mkv->track, mkv, MATROSKA_ID_TRACKS);
    if (ret < 0)
        return ret;

    if (mkv->tags.bc) {
        const int64_t end = nxio_tell(mkv->tags.bc);
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const KRMkvTrack *track = &mkv->tracks[i];
            // An offset of 0 means that no duration tag was set aside for this stream.
            if (!track->duration_offset)
                continue;
            const NXStream *st = s->streams[i];
            // The track duration counts time_base units: 90000 at 1/1000 is 90 seconds.
            const double seconds = static_cast<double>(track->duration) * kr_mkv_q2d(st->time_base);
            nx_log(s, NX_LOG_DEBUG, "stream %u end duration = %" PRIu64 "\n", i,
                   static_cast<uint64_t>(track->duration));
            // Hours are capped so that the text keeps its 19 bytes and the
            // next Tag stays intact.
            int64_t hours = static_cast<int64_t>(seconds / 3600);
            // For 3725.5 seconds, hours is 1 and rest 125.5, which splits into 2 minutes and 5.5
            // seconds and prints as 01:02:05.500000000. From 100 hours on, the text stays at
            // 99:59:59.999999999.
            double rest = seconds - static_cast<double>(hours) * 3600;
            if (hours > 99) {
                hours = 99;
                rest = 59 * 60 + 59.999999999;
            }
            const int minutes = static_cast<int>(rest / 60);
            const double secs = rest - minutes * 60;
            char text[19];
            char wide[64];
            snprintf(wide, sizeof(wide), "%02d:%02d:%012.9f", static_cast<int>(hours), minutes,
                     secs);
            // The text is 18 characters (2+1+2+1+12) and a closing zero. Clearing first and
            // copying at most 18 keeps that zero in place.
            memset(text, 0, sizeof(text));
            memcpy(text, wide, std::min<size_t>(strlen(wide), sizeof(text) - 1));

            nxio_seek(mkv->tags.bc, track->duration_offset, SEEK_SET);
            const KREbmlMaster tag = kr_ebml_open_master(mkv->tags.bc, MATROSKA_ID_SIMPLETAG, 2 + 1 + 8 + 23);
            kr_ebml_write_string(mkv->tags.bc, MATROSKA_ID_TAGNAME, "DURATION");
            kr_ebml_write_bytes(mkv->tags.bc, MATROSKA_ID_TAGSTRING, text, sizeof(text));
            kr_ebml_close_master(mkv->tags.bc, tag);
        }
        nxio_seek(mkv->tags.bc, end, SEEK_SET);
        ret = rewrite_level1(pb, &mkv->tags, mkv, MATROSKA_ID_TAGS);
        if (ret < 0)
            return ret;
    }

    // The rewrites left pb inside the header, so it is returned to the end of the file. Dropped
    // Cues are reported only now, when the rest of the file is complete.
    nxio_seek(pb, endpos, SEEK_SET);
    return cues_failed ? NXERROR(EINVAL) : 0;
}
