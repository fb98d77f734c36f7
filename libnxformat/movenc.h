// MP4 / QuickTime muxer: the private context shared by the "mp4" and "mov"
// outputs, its tracks and per-sample records, and the operations that the
// box writers of the muxer call in each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/packet.h"
#include "libnxformat/cbs.h"
#include "libnxformat/mov_tag.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"

#define KR_MOV_MODE_MP4 1
#define KR_MOV_MODE_MOV 2

// Bits of KRMovMuxContext::movflags.
#define KR_MOV_FLAG_RTP_HINT              (1 << 0)
#define KR_MOV_FLAG_FRAGMENT              (1 << 1) // internal: fragmented output
#define KR_MOV_FLAG_EMPTY_MOOV            (1 << 2)
#define KR_MOV_FLAG_FRAG_KEYFRAME         (1 << 3)
#define KR_MOV_FLAG_SEPARATE_MOOF         (1 << 4)
#define KR_MOV_FLAG_FRAG_CUSTOM           (1 << 5)
#define KR_MOV_FLAG_ISML                  (1 << 6)
#define KR_MOV_FLAG_FASTSTART             (1 << 7)
#define KR_MOV_FLAG_OMIT_TFHD_OFFSET      (1 << 8)
#define KR_MOV_FLAG_DISABLE_CHPL          (1 << 9)
#define KR_MOV_FLAG_DEFAULT_BASE_MOOF     (1 << 10)
#define KR_MOV_FLAG_DASH                  (1 << 11)
#define KR_MOV_FLAG_FRAG_DISCONT          (1 << 12)
#define KR_MOV_FLAG_DELAY_MOOV            (1 << 13)
#define KR_MOV_FLAG_GLOBAL_SIDX           (1 << 14)
#define KR_MOV_FLAG_WRITE_COLR            (1 << 15)
#define KR_MOV_FLAG_WRITE_GAMA            (1 << 16)
#define KR_MOV_FLAG_USE_MDTA              (1 << 17)
#define KR_MOV_FLAG_SKIP_TRAILER          (1 << 18)
#define KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS  (1 << 19)
#define KR_MOV_FLAG_FRAG_EVERY_FRAME      (1 << 20)
#define KR_MOV_FLAG_SKIP_SIDX             (1 << 21)
#define KR_MOV_FLAG_CMAF                  (1 << 22)
#define KR_MOV_FLAG_PREFER_ICC            (1 << 23)
#define KR_MOV_FLAG_HYBRID_FRAGMENTED     (1 << 24)

// Bits of KRMovMuxTrack::flags.
#define KR_MOV_TRACK_CTTS    0x0001
#define KR_MOV_TRACK_STPS    0x0002
#define KR_MOV_TRACK_ENABLED 0x0004

// Bits of KRMovSample::flags.
#define KR_MOV_SYNC_SAMPLE         0x0001
#define KR_MOV_PARTIAL_SYNC_SAMPLE 0x0002
#define KR_MOV_DISPOSABLE_SAMPLE   0x0004


struct KRIAMFContext;
struct KRIAMFCodecConfig;
struct KRIAMFAudioElement;
struct KRIAMFParamDefinition;
struct NXIAMFLayer;
struct NXIAMFParamDefinition;
struct NXAESCTR;

struct KRMovSample {
    int64_t pos;
    int64_t dts;
    int64_t pts;
    uint32_t size;
    int32_t stsd_index;
    int32_t samples_in_chunk;
    int32_t chunk_num;
    int32_t entries;
    int32_t cts;
    uint32_t flags;
    int64_t prft_wallclock;
    int32_t prft_flags;
};

struct KRMovFragInfo {
    int64_t offset;
    int64_t time;
    int64_t duration;
    int64_t tfrf_offset;
    int32_t size;
};

struct KRMovEac3Info {
    NXPacket *pkt;
    uint8_t ec3_done;
    uint8_t num_blocks;
    uint16_t data_rate;
    int8_t ac3_bit_rate_code;
    uint8_t num_ind_sub;
    uint8_t fscod;
    uint8_t bsid;
    uint8_t bsmod;
    uint8_t acmod;
    uint8_t lfeon;
    uint8_t num_dep_sub;
    uint16_t chan_loc;
    uint8_t complexity_index;
};

struct KRMovVc1Info {
    int32_t first_packet_seq;
    int32_t first_packet_entry;
    int32_t first_packet_seen;
    int32_t first_frag_written;
    int32_t packet_seq;
    int32_t packet_entry;
    int32_t slices;
};

// Common-encryption state of one track; zero while the track is clear.
struct KRMovCencContext {
    NXAESCTR *aes_ctr;
    uint8_t *auxiliary_info;
    size_t auxiliary_info_size;
    size_t auxiliary_info_alloc_size;
    uint32_t auxiliary_info_entries;
    int use_subsamples;
    uint16_t subsample_count;
    size_t auxiliary_info_subsample_start;
    uint8_t *auxiliary_info_sizes;
    size_t auxiliary_info_sizes_alloc_size;
    // AV1 tile state. Encrypted AV1 is refused at init (no coded-bitstream
    // context can be had), so all of it stays empty; it is only released.
    uint32_t *tile_sizes;
    size_t tile_sizes_alloc_size;
    size_t clear_bytes;
    KRCodedBitstreamContext *cbc;
    KRCodedBitstreamFragment temporal_unit;
};

struct KRMovHintSample {
    uint8_t *data;
    int32_t size;
    int32_t sample_number;
    int32_t offset;
    int32_t own_data;
};

// Source samples an RTP hint track would keep; stays empty here.
struct KRMovHintSampleQueue {
    KRMovHintSample *samples;
    int len;
    int size;
};

struct KRMovMuxTrack {
    // What every packet's writing reads or moves first, together, so that
    // a file of many tracks costs a packet few cache lines of its track.
    int32_t mode;
    int32_t entry_version;
    int32_t entry_count;
    int32_t written_count;
    uint32_t timescale;
    int32_t stsd_count;
    int32_t stsd_index;
    int32_t has_keyframes;
    int32_t has_disposable;
    uint32_t flags;
    uint32_t tag;
    int32_t frag_discont;
    int32_t squash_fragment_samples;
    int32_t last_sample_is_subtitle_end;
    // That last end sample is one this writer added (not one the input
    // gave), taken back when the track's own samples show it closed nothing.
    int32_t subtitle_end_added;
    int32_t end_reliable;
    // The entry count at which last_dts was the last sample's dts: the
    // check of each packet's step reads it here rather than from the
    // sample table (a line of its own for every packet of many tracks).
    int32_t last_dts_count;
    NXStream *st;
    NXCodecParameters *par;
    KRMovSample *samples;
    uint32_t samples_capacity;
    uint8_t **extradata;
    int32_t *extradata_size;
    int64_t track_duration;
    int64_t last_dts;
    int64_t media_sample_count;
    int64_t sample_size;
    int64_t chunk_count;
    int64_t start_dts;
    int64_t start_cts;
    int64_t end_pts;
    // What the track's last samples decode but do not present, in the
    // track's time scale: an Opus stream's end padding (the discard its
    // last packet states, else the part of its frame past its stated
    // duration), with any samples flagged discard after it.
    int64_t end_discard;
    int64_t dts_shift;
    NXPacket *cover_image;
    KRIAMFContext *iamf;
    KRMovCencContext cenc;

    int64_t creation_time;
    // The next track of timed text after this one (one of them), by index;
    // -1 after the last (see KRMovMuxContext.first_text_track).
    int32_t next_text_track;
    uint32_t timecode_flags;
    int32_t language;
    int32_t track_id;
    int32_t mono_as_fc;
    int32_t multichannel_as_mono;
    KRMovSample *written_samples;
    int32_t audio_vbr;
    int32_t height;
    uint32_t tref_tag;
    int32_t tref_id;
    int32_t hint_track;
    int32_t src_track;
    NXFormatContext *rtp_ctx;
    KRMovHintSampleQueue sample_queue;
    int64_t default_duration;
    uint32_t default_sample_flags;
    int32_t default_size;
    NXIOContext *mdat_buf;
    int64_t data_offset;
    int32_t entries_flushed;
    int32_t nb_frag_info;
    KRMovFragInfo *frag_info;
    uint32_t frag_info_capacity;
    KRMovVc1Info vc1_info;
    KRMovEac3Info *eac3_info;
    uint32_t palette[256];
    int32_t pal_done;
    int32_t is_unaligned_qt_rgb;
    KRPacketList squashed_packets;
    int32_t first_iamf_idx;
    int32_t last_iamf_idx;
    NXIOContext *iamf_buf;
    void *apv_config; // never set: APV tracks are refused at init
};

struct KRMovMuxContext {
    const NXClass *class_record;
    int32_t mode;
    int64_t creation_time;
    int32_t nb_stream_tracks;
    int32_t nb_tracks;
    int32_t nb_meta_tmcd;
    int32_t chapter_track;
    int64_t mdat_pos;
    uint64_t mdat_size;
    KRMovMuxTrack *tracks;
    int32_t movflags;
    int32_t rtpflags;
    int32_t skip_iods;
    int32_t iods_video_profile;
    int32_t iods_audio_profile;
    int32_t moov_written;
    int32_t fragment_index;
    int32_t frag_duration;
    int32_t min_frag_duration;
    int32_t frag_size;
    int32_t ism_lookahead;
    NXIOContext *mdat_buf;
    int32_t first_trun;
    int32_t video_track_timescale;
    int32_t moov_size;
    int64_t reserved_header_pos;
    char *brand;
    int32_t per_stream_grouping;
    NXFormatContext *fc;
    NXPacket *scratch_packet;
    int32_t use_editlist;
    float mov_gamma;
    int32_t frag_interleave;
    int32_t missing_duration_warned;
    char *encryption_scheme;
    int32_t encryption_scheme_id;
    uint8_t *encryption_key;
    int encryption_key_len;
    uint8_t *encryption_kid;
    int encryption_kid_len;
    int32_t use_stream_ids_as_track_ids;
    int32_t track_ids_ok;
    int32_t write_btrt;
    int32_t write_tmcd;
    int32_t write_prft;
    int32_t empty_hdlr_name;
    int32_t movie_timescale;
    // The tracks of timed text, whose open subtitles each packet may end,
    // linked from the first through next_text_track (-1: none), once
    // text_tracks_linked: a packet visits those, not every track.
    int32_t first_text_track;
    int32_t text_tracks_linked;
    // The tracks a packet's writing visited, over all packets (a statistic
    // the tests bound).
    uint64_t tracks_visited;
    // The times a packet's step was measured from the sample table rather
    // than its track's record (a statistic the tests bound).
    uint64_t step_table_looks;
};

struct KRMovBitrates {
    uint32_t buffer_size;
    uint32_t max_bit_rate;
    uint32_t avg_bit_rate;
};

extern const NXOutputFormat kr_mp4_muxer;
extern const NXOutputFormat kr_mov_muxer;

// Callbacks of both outputs.
int kr_mov_init(NXFormatContext *s);
int kr_mov_write_header(NXFormatContext *s);
int kr_mov_write_packet(NXFormatContext *s, NXPacket *pkt);
int kr_mov_write_trailer(NXFormatContext *s);
void kr_mov_deinit(NXFormatContext *s);
int kr_mov_check_bitstream(NXFormatContext *s, NXStream *st, const NXPacket *pkt);
// The movie box holds the metadata: written at the trailer, but for
// fragments that are not made whole again at the end.
int kr_mov_metadata_written(const NXFormatContext *s, const char *key, int stream);

// Shared operations over the context.
KRMovBitrates kr_mov_track_bitrates(const KRMovMuxTrack *track);
int32_t kr_mov_sample_duration(const KRMovMuxTrack *track, int i);
// Whether a sample at `dts` may last until `end`: what a sample's duration
// holds, 0 to INT32_MAX - 1 ticks.
bool kr_mov_duration_fits(int64_t dts, int64_t end);
void kr_mov_assign_track_ids(KRMovMuxContext *mov);
// The entry of key, or null; *lang gets the QuickTime code of a same-valued
// "key-xxx" entry, else 0.
NXDictionaryEntry *kr_mov_find_lang_metadata(NXFormatContext *s, const char *key, int *lang);
void kr_mov_write_int8_metadata(NXFormatContext *s, NXIOContext *pb, const char *name,
                                const char *key);

// Box writing. Writers return the size of their box or a negative error.
int64_t kr_mov_update_size(NXIOContext *pb, int64_t pos);
void kr_mov_write_major_brand(NXIOContext *pb, const KRMovMuxContext *mov, int with_minor);
int kr_mov_write_ftyp(NXIOContext *pb, NXFormatContext *s);
void kr_mov_update_mdat_size(KRMovMuxContext *mov, NXIOContext *pb);

// The movie box at the current position; its size or a negative error.
int kr_mov_write_moov(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s);

// Numbers the chunks of a track whose entries have none yet (chunk_count 0):
// contiguous entries of one sample description, at most 0xFFFFF bytes a chunk.
void kr_mov_build_chunks(KRMovMuxTrack *trk);

// Makes track `tracknum` the chapter text track and stores one sample per
// titled chapter through kr_mov_write_packet_internal; 0 or a negative error.
int kr_mov_create_chapter_track(NXFormatContext *s, int tracknum);

// Packet intake: stores pkt as a sample of trk. The track is passed itself
// because the chapter and metadata timecode tracks have no stream, and their
// track index may equal the index of an unrelated stream.
int kr_mov_write_packet_internal(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt);

// Codec-specific payloads of packet intake.
// Writes the payload of pkt for trk to pb, converted as its codec needs
// (length prefixes, OBU filtering, closed-caption boxes, six-block AC-3
// samples, encryption). Returns the bytes written, KR_MOV_PAYLOAD_HELD when
// nothing is to be recorded for this packet (kept back for gathering, or
// dropped), or a negative error. For AC-3/E-AC-3 a completed gathered sample
// replaces the contents of pkt (first frame's timestamps, summed duration).
#define KR_MOV_PAYLOAD_HELD 0x7fffffff
int kr_mov_write_payload(NXFormatContext *s, KRMovMuxTrack *trk, NXIOContext *pb, NXPacket *pkt);
// Sync flags decided by the payload; each sets the flags of the entry being
// added (index trk->entry_count) and the track counters.
void kr_mov_vc1_sample_flags(KRMovMuxTrack *trk, const NXPacket *pkt);
void kr_mov_truehd_sample_flags(KRMovMuxTrack *trk, const NXPacket *pkt);
void kr_mov_mpeg2_sample_flags(KRMovMuxTrack *trk, const NXPacket *pkt);

// Packet intake checks and steps.
int kr_mov_check_pkt_duration(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt);
int kr_mov_write_single_packet(NXFormatContext *s, NXPacket *pkt);
// Where the track's samples end, on the time line of its packets' dts.
int64_t kr_mov_track_end_time(const KRMovMuxTrack *trk);
// A track of timed text ("mov_text") bound to its stream. Inline: asked
// of every packet.
inline bool kr_mov_is_subtitle_text_track(const KRMovMuxTrack *trk)
{
    return trk->st && trk->par && trk->par->codec_id == NX_CODEC_ID_MOV_TEXT;
}
// Closes the open subtitle of a "mov_text" track with an empty sample at
// the track's current end, noted as one this writer added.
int kr_mov_write_subtitle_end(NXFormatContext *s, KRMovMuxTrack *trk);
// Takes back the end sample this writer added to a "mov_text" track when
// the track's next sample, at dts, shows it closed nothing: it starts at
// the end's time, or no subtitle came before the end. At the trailer
// (dts INT64_MAX) a last end is taken back too: the subtitle before it
// states its length. Fragmented output adds an end only before the
// track's own next subtitle, so it has none to take back.
void kr_mov_take_back_subtitle_end(NXFormatContext *s, KRMovMuxTrack *trk, int64_t dts);

// Header and trailer helpers.
int kr_mov_shift_for_faststart(NXFormatContext *s);
int kr_mov_write_squashed_packets(NXFormatContext *s);
// The live-streaming manifest box ("isml").
void kr_mov_write_isml_manifest(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s);

// Fragmented output.
int kr_mov_flush_fragment(NXFormatContext *s, int force);
// Whether the pending fragment is to be written before pkt is stored.
int kr_mov_fragment_cut_due(NXFormatContext *s, KRMovMuxTrack *trk, const NXPacket *pkt);
int kr_mov_flush_fragment_interleaving(NXFormatContext *s, KRMovMuxTrack *trk);
// Segment-index boxes of the selected tracks (tracks < 0: all): one
// reference of ref_size bytes for a pending fragment, or with ref_size 0 one
// per fragment-index entry.
void kr_mov_write_sidx_list(NXIOContext *pb, KRMovMuxContext *mov, int tracks,
                            int ref_size);
// The movie-fragment box of the selected tracks' pending entries; moof_size
// is its size as measured before (0 while measuring). Returns the position
// after the box.
int64_t kr_mov_write_moof(NXIOContext *pb, KRMovMuxContext *mov, int tracks, int64_t moof_size);
// One track run over entries [first, end) of a pending fragment.
void kr_mov_write_trun(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *trk,
                       int64_t moof_size, int first, int end);

// The fragment random-access box; returns its size or a negative error.
int kr_mov_write_mfra(NXIOContext *pb, KRMovMuxContext *mov);

// Tracks that are refused or whose writers are absent in this build.
// RTP hint tracks: set-up of hint track `index` for source track
// `src_index` fails with -38 (no RTP packetiser to chain); release accepts
// a track that was never set up.
int kr_mov_init_hinting(NXFormatContext *s, int index, int src_index);
void kr_mov_close_hinting(KRMovMuxTrack *track);
struct URLContext;
// Opens a chained RTP packetiser; always -38 here. Closes handle if given.
int kr_rtp_chain_open(NXFormatContext **out, NXFormatContext *s, NXStream *st,
                      URLContext *handle, int packet_size, int index);
// The media section of a session description; -38, nothing written.
int kr_sdp_write_media(char *buf, int size, NXStream *st, int idx, const char *dest_addr,
                       const char *dest_type, int port, int ttl, NXFormatContext *fmt);
int kr_mov_ttml_squash(KRMovMuxTrack *trk, NXPacket *pkt);
// The 'covr' data type of a cover track's picture by its bytes (JPEG 13,
// PNG 14, BMP 27; bytes of no kind known by the stream's codec), or 0
// when it has none of those, or no picture.
uint32_t kr_mov_cover_type(const KRMovMuxTrack *trk);
// Takes a cover's bytes for the track, typed by them: a picture of no
// type a cover can be is named in a warning and left out.
int kr_mov_take_cover(NXFormatContext *s, KRMovMuxTrack *trk, const NXPacket *pkt);
// Writes an IAMF member packet into trk->iamf_buf: its parameter blocks
// (first member stream only), then its audio frame.
int kr_mov_iamf_write_packet(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt);

// Common encryption of samples (AES-CTR with 8-byte IVs) and the boxes that
// describe it.
// Sets up a track's state with a 16-byte key; 0 or a negative error (-22
// for AV1, which cannot be encrypted here).
int kr_cenc_init(KRMovCencContext *ctx, const uint8_t *key, int use_subsamples,
                 NXCodecID codec_id, int bitexact);
void kr_cenc_free(KRMovCencContext *ctx);
// The sample operations. Each records one auxiliary-information entry.
// Whole sample protected; 0 or a negative error.
int kr_cenc_write_sample(KRMovCencContext *ctx, NXIOContext *pb, const uint8_t *buf, int size);
// Annex B NAL units written length-prefixed, each unit's header byte clear;
// returns the bytes written or a negative error.
int kr_cenc_avc_write_annexb(KRMovCencContext *ctx, NXIOContext *pb, const uint8_t *buf,
                             int size);
// Length-prefixed NAL units (length fields of nal_length_size bytes), each
// length field and header byte clear; 0 or a negative error.
int kr_cenc_avc_write_nal_units(void *log_ctx, KRMovCencContext *ctx, int nal_length_size,
                                NXIOContext *pb, const uint8_t *buf, int size);
// Writes "senc", "saio" and "saiz" for the recorded samples; base_offset is
// the position of the enclosing "moof" in fragments, 0 in the sample table.
// Returns the position after them.
int64_t kr_cenc_write_aux_info_boxes(KRMovCencContext *ctx, NXIOContext *pb,
                                     int64_t base_offset);
// The protection scheme box of an encrypted sample entry; returns its size.
int kr_cenc_write_sinf(const KRMovMuxTrack *track, NXIOContext *pb, const uint8_t *kid);
// Forgets the recorded samples after a fragment; buffers stay for reuse.
void kr_cenc_flush(KRMovCencContext *ctx);

// IAMF writer: the output's IAMF stream groups registered as descriptor
// records of a KRIAMFContext, written as descriptor OBUs, and member
// packets written as audio frame OBUs with their parameter blocks. Each
// returns 0 or a negative error.
int kr_iamf_add_audio_element(KRIAMFContext *c, const NXStreamGroup *stg, void *log_ctx);
int kr_iamf_add_mix_presentation(KRIAMFContext *c, const NXStreamGroup *stg, void *log_ctx);
// May fill the definition's parameter_rate, duration and
// constant_subblock_duration from the owning element's codec configuration.
int kr_iamf_add_param_definition(KRIAMFContext *c, NXIAMFParamDefinition *param,
                                 const KRIAMFAudioElement *element, void *log_ctx);
// The sequence header, codec configurations, audio elements and mix
// presentations.
int kr_iamf_write_descriptors(const KRIAMFContext *c, NXIOContext *pb, void *log_ctx);
// loudspeaker_layout of the layer's channel layout (-1 when none fits);
// *expanded is the expanded layout with loudspeaker_layout 15, else -1.
void kr_iamf_get_loudspeaker_layout(const NXIAMFLayer *layer, int *layout, int *expanded);
int kr_iamf_write_param_definition(const NXIAMFParamDefinition *p, NXIOContext *pb);
// Adapts stored extradata to the form IAMF carries (FLAC, Opus).
int kr_iamf_update_extradata(KRIAMFCodecConfig *cc);
// Parameter blocks from the packet's IAMF parameter side data.
int kr_iamf_write_packet_params(const KRIAMFContext *c, NXIOContext *pb, const NXPacket *pkt,
                                void *log_ctx);
// One parameter block for the definition p, checked against the registered
// ones.
int kr_iamf_write_parameter_blocks(KRIAMFParamDefinition *const *defs, int nb_defs,
                                   NXIOContext *out, const NXIAMFParamDefinition *p,
                                   void *log_ctx);
// The audio frame OBU of one substream's packet; an empty packet with new
// extradata replaces the substream's codec configuration instead.
int kr_iamf_write_packet(const KRIAMFContext *c, NXIOContext *out, unsigned substream_id,
                         const NXPacket *pkt);
