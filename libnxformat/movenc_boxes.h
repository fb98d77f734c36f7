// MP4 / QuickTime muxer: the box writers of the movie box that call each
// other across files (track boxes, sample tables, sample entries, user
// data). Each returns the size of what it wrote or a negative error unless
// it says otherwise.
#pragma once

#include <cstdint>

#include "libnxformat/movenc.h"

// Writes a four-character code given as text ("moov") in reading order.
inline void kr_mov_put_tag(NXIOContext *pb, const char *tag)
{
    nxio_wl32(pb, KR_MOV_TAG(tag[0], tag[1], tag[2], tag[3]));
}

// Opens a box whose size is patched by kr_mov_update_size; returns its start.
inline int64_t kr_mov_open_box(NXIOContext *pb, const char *type)
{
    const int64_t pos = nxio_tell(pb);
    nxio_wb32(pb, 0);
    kr_mov_put_tag(pb, type);
    return pos;
}

// Whether a four-character code held as an integer reads as the text.
inline bool kr_mov_tag_is(uint32_t tag, const char *text)
{
    return tag == KR_MOV_TAG(text[0], text[1], text[2], text[3]);
}

// The AVC-Intra sample-entry types, whose samples and entries carry no avcC.
inline bool kr_mov_is_avc_intra_tag(uint32_t tag)
{
    static const char *const tags[] = {"ai1p", "ai1q", "ai5p", "ai5q", "ai12", "ai13", "ai52",
                                       "ai53", "ai15", "ai16", "ai55", "ai56", "aivx", "AVin"};
    for (const char *t : tags) {
        if (kr_mov_tag_is(tag, t))
            return true;
    }
    return false;
}

// Starts a sample entry: size placeholder, type, six reserved bytes and
// data-reference index 1; returns its start for kr_mov_update_size.
inline int64_t kr_mov_open_sample_entry(NXIOContext *pb, uint32_t type)
{
    const int64_t pos = nxio_tell(pb);
    nxio_wb32(pb, 0);
    nxio_wl32(pb, type);
    nxio_wb32(pb, 0);
    nxio_wb16(pb, 0);
    nxio_wb16(pb, 1);
    return pos;
}

// Closes a dynamic buffer and writes what it holds as one box of the type;
// nothing when it is empty.
void kr_mov_write_dyn_box(NXIOContext *pb, NXIOContext *dyn, const char *type);

// Track boxes.
struct KRMovPtsRange {
    int64_t start;
    int64_t end;
};
KRMovPtsRange kr_mov_get_pts_range(const KRMovMuxContext *mov, const KRMovMuxTrack *track);
int kr_mov_write_tkhd(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track,
                      NXStream *st);
int kr_mov_write_edts(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track);
// track null: the data handler of a MOV media information box.
int kr_mov_write_hdlr(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track);
int kr_mov_write_gmhd(NXIOContext *pb, KRMovMuxTrack *track);
int kr_mov_write_tapt(NXIOContext *pb, KRMovMuxTrack *track);
int kr_mov_write_pssh(NXIOContext *pb, const NXStream *st);

// Sample table.
int kr_mov_write_stbl(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                      KRMovMuxTrack *track);
int kr_mov_write_stss(NXIOContext *pb, const KRMovMuxTrack *track, uint32_t flag);
// 0 when the track has no bit rate to report.
int kr_mov_write_btrt(NXIOContext *pb, const KRMovMuxTrack *track);

// Sample entries.
int kr_mov_write_video_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                             KRMovMuxTrack *track);
int kr_mov_write_colr(NXIOContext *pb, const KRMovMuxTrack *track, int prefer_icc);
int kr_mov_write_clap(NXIOContext *pb, const NXCodecParameters *par, int height, uint32_t top,
                      uint32_t bottom, uint32_t left, uint32_t right);
// Fills the seven bytes of the VC-1 decoder-specific structure; 0 or an error.
int kr_mov_write_dvc1(const KRMovMuxTrack *track, uint8_t out[7]);

int kr_mov_write_audio_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                             KRMovMuxTrack *track);
int kr_mov_write_esds(NXIOContext *pb, const KRMovMuxTrack *track);
int kr_mov_write_dac3(NXFormatContext *s, NXIOContext *pb, const KRMovEac3Info *info);
int kr_mov_write_dec3(NXFormatContext *s, NXIOContext *pb, const KRMovEac3Info *info);

// User data and metadata.
void kr_mov_write_udta(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s);
int kr_mov_write_string_tag(NXIOContext *pb, const char *name, const char *value, int lang,
                            int long_style);
int kr_mov_write_int_metadata(NXFormatContext *s, NXIOContext *pb, const char *name,
                              const char *key, int len);
int kr_mov_write_trkn(NXIOContext *pb, const NXDictionary *metadata, int disc);
int kr_mov_write_loci(NXFormatContext *s, NXIOContext *pb);

// The codec configuration of the track's current sample description.
inline const uint8_t *kr_mov_cur_extradata(const KRMovMuxTrack *track)
{
    return track->extradata[track->stsd_index];
}
inline int kr_mov_cur_extradata_size(const KRMovMuxTrack *track)
{
    return track->extradata_size[track->stsd_index];
}
