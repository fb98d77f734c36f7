// The MOV/MP4 demuxer's records: the demuxer context, the per-track record
// that every box reader fills, the box header and the box-reader table, and
// the routines the readers of different boxes share.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxformat/mov_tag.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/packet_pool.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"

struct NXAESCTR;
struct NXAES;
struct NXEncryptionInfo;
struct KRIAMFDemuxContext;
struct KRMovChunkMap;
struct KRMovSampleOrder;
struct KRIndexRuns;

// Box header handed to every reader: size counts the payload only.
struct KRMovBox {
    uint32_t type;
    int64_t size;
};

struct KRMovContext;

typedef int (*KRMovReadFn)(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

struct KRMovBoxReader {
    uint32_t type;
    KRMovReadFn parse;
};

// Sample-table rows.
struct KRMovStts {
    unsigned int count;
    unsigned int duration;
};

struct KRMovCtts {
    unsigned int count;
    int offset;
};

// Merged per-sample timing: duration from stts, composition offset from
// ctts.
struct KRMovTimeToSample {
    unsigned int count;
    unsigned int duration;
    int offset;
};

struct KRMovStsc {
    int first;
    int count;
    int id;
};

struct KRMovElst {
    int64_t duration;
    int64_t time;
    float rate;
};

struct KRMovSbgp {
    unsigned int count;
    unsigned int index;
};

// Half-open range of positions in the unedited sample numbering.
struct KRMovIndexRange {
    int64_t start;
    int64_t end;
};

// A top-level box read as the file's header: its bytes from start to end.
// An open box has a damaged size: it ends at most where the walk got to.
struct KRMovHeaderBox {
    int64_t start;
    int64_t end;
    uint32_t type;
    int open;
};

// An "alis" data reference.
struct KRMovDref {
    uint32_t type;
    char *path;
    char *dir;
    char volume[28];
    char filename[64];
    int16_t nlvl_to, nlvl_from;
};

struct KRMovEncryptionIndex {
    unsigned int nb_encrypted_samples;
    NXEncryptionInfo **encrypted_samples; // entries may be null
    uint8_t *auxiliary_info_sizes;
    size_t auxiliary_info_sample_count;
    uint8_t auxiliary_info_default_size;
    uint64_t *auxiliary_offsets;
    size_t auxiliary_offsets_count;
};

// State of the movie fragment being read.
struct KRMovFragment {
    int found_tfhd;
    unsigned int track_id;
    uint64_t base_data_offset;
    uint64_t moof_offset;
    // Where the moof's boxes end: its samples' data lies outside them.
    uint64_t moof_end;
    uint64_t implicit_offset;
    // The moof's header held its movie fragment header (mfhd).
    int found_mfhd;
    unsigned int stsd_id;
    unsigned int duration;
    unsigned int size;
    unsigned int flags;
};

// Per-track defaults of the mvex box.
struct KRMovTrackExt {
    unsigned int track_id;
    unsigned int stsd_id;
    unsigned int duration;
    unsigned int size;
    unsigned int flags;
};

struct KRMovFragmentStreamInfo {
    int id;
    // Index of the first stream of this track id: a fragment's entries are
    // kept in stream order.
    int stream_index;
    // The fragment's next entry in the index's pool, or -1.
    int next;
    // The ints together: a segment index may list a million of these.
    int index_base;
    int index_entry;
    int stsd_id;
    int64_t sidx_pts;
    int64_t first_tfra_pts;
    int64_t tfdt_dts;
    int64_t next_trun_dts;
    KRMovEncryptionIndex *encryption_index;
};

// One fragment of the index: an entry for each track it holds (or that a
// segment or random-access index places in it), never one per track of
// the file, so that a file of many tracks in fragments of one each costs
// what its boxes do. The entries lie in the index's pool, linked in stream
// order from `first_info`.
struct KRMovFragmentIndexItem {
    int64_t moof_offset;
    int headers_read;
    // A moof was read here (not only placed by an index): 1, or 2 when its
    // boxes were read whole.
    int moof_read;
    int current;    // pool index of the traf being read's entry, or -1
    int first_info; // pool index, or -1
};

struct KRMovFragmentIndex {
    unsigned int allocated_size; // in bytes, the room before and after the items with them
    int complete;
    int current;
    int nb_items;
    // In file order; item_front items of room before the first.
    KRMovFragmentIndexItem *item;
    int item_front;
    // Items moved by insertions (a statistic for the tests).
    uint64_t items_moved;
    // One past the offset of the last item whose samples some track's
    // index holds (0: none): no item after it has any, so that a trun
    // looks no further for the next fragment already indexed.
    int64_t indexed_end;
    // Items a trun looked at for that fragment (a statistic for the tests).
    uint64_t items_searched;
    KRMovFragmentStreamInfo *info; // the pool of every item's entries
    int nb_info;
    int info_allocated;
};

struct KRMovTrack {
    NXIOContext *io;
    int refcount;
    int io_shared; // io is the demuxer's own I/O, never closed with the track
    int id;
    int stream_index;
    unsigned int chunk_count;
    int64_t *chunk_offsets;
    unsigned int tts_count;
    unsigned int tts_allocated_size;
    KRMovTimeToSample *timing_entries;
    unsigned int stts_count;
    unsigned int stts_allocated_size;
    KRMovStts *stts_data;
    unsigned int sdtp_count;
    uint8_t *sdtp_data;
    unsigned int ctts_count;
    unsigned int ctts_allocated_size;
    KRMovCtts *ctts_data;
    unsigned int stsc_count;
    KRMovStsc *stsc_data;
    int stsc_index;
    int stsc_sample;
    unsigned int stps_count;
    unsigned int *stps_data;
    KRMovElst *elst_data;
    unsigned int elst_count;
    int tts_index;
    int tts_sample;
    unsigned int sample_size;
    unsigned int stsz_sample_size;
    unsigned int sample_count;
    int *sample_sizes;
    int keyframe_absent;
    unsigned int keyframe_count;
    int *keyframes;
    int time_scale;
    int64_t time_offset;
    int64_t min_corrected_pts;
    // Where an Opus track's edit ends inside its last sample, in the
    // track's time scale as its packets are timed; 0 where it does not.
    int64_t opus_edit_end;
    int current_sample;
    int64_t current_index;
    KRMovIndexRange *index_ranges;
    KRMovIndexRange *current_index_range;
    unsigned int bytes_per_frame;
    unsigned int samples_per_frame;
    int sample_entry_filter; // sample description id to keep, -1 for all
    int audio_cid;
    unsigned int drefs_count;
    KRMovDref *drefs;
    int dref_id;
    int tref_flags;
    int tref_id;
    int timecode_track;
    int width;
    int height;
    int h_spacing;
    int v_spacing;
    int dts_shift;
    uint32_t palette[256];
    int has_palette;
    int64_t data_size;
    uint32_t tmcd_flags;
    uint8_t tmcd_nb_frames;
    int64_t track_end;
    int start_pad;
    unsigned int rap_group_count;
    KRMovSbgp *rap_group;
    unsigned int sync_group_count;
    KRMovSbgp *sync_group;
    uint8_t *sgpd_sync;
    uint32_t sgpd_sync_count;
    int32_t *sample_offsets;
    unsigned int sample_offsets_count;
    int *open_key_samples;
    unsigned int open_key_samples_count;
    int min_sample_duration;
    // The index entries below this are as they were when a seek through a
    // pipe last noted them: each trun lowers it to where it writes.
    int index_unchanged_below;
    // A text track that a 'chap' reference names and whose samples were
    // read as the file's chapters: it is no stream of the file's.
    int read_as_chapters;
    int nb_frames_for_fps;
    int64_t duration_for_fps;

    // One configuration blob per sample description.
    uint8_t **extradata;
    int *extradata_size;
    // Per sample description: 1 when its entry is a protected one (enc*).
    uint8_t *stsd_encrypted;
    int last_stsd_index;
    int stsd_count;
    int stsd_version;

    int32_t *display_matrix; // 9 values, owned
    uint8_t *stereo3d;
    size_t stereo3d_size;
    uint8_t *spherical;
    size_t spherical_size;
    uint8_t *mastering;
    size_t mastering_size;
    uint8_t *coll;
    size_t coll_size;
    uint8_t *ambient;
    size_t ambient_size;

    uint32_t format;
    int has_sidx;

    struct {
        NXAESCTR *aes_ctr;
        NXAES *aes_ctx;
        unsigned int per_sample_iv_size;
        NXEncryptionInfo *default_encrypted_sample;
        KRMovEncryptionIndex *encryption_index;
    } cenc;

    KRIAMFDemuxContext *iamf;
    int iamf_stream_offset;

    // Named as unreadable at header time: fragments add no samples to it.
    int lost;
    // The media header was lost and the time scale taken from the sample
    // rate: the duration every fragment sample must have (0 otherwise).
    unsigned recovered_frame;
    // A sample whose size field did not fit the index (above 30 bits):
    // its position and the size it claims, for the line that names it.
    int64_t oversized_pos;
    uint32_t oversized_size;
    // Packet reading found no sample of this track inside the file after
    // a damaged one: later damaged samples need not look again.
    int resync_exhausted;
    // The moof holding this track's last traf read in file order (0: none
    // since the start or since the reading jumped): the next fragment's
    // decode time is then expected where that one's samples ended.
    int64_t witness_moof;
    // The moof in which a trun of this track was last met (0: none).
    int64_t witness_trun_moof;
};

// The track record of a stream, or null when it is not a MOV track.
inline KRMovTrack *kr_mov_track(NXStream *st)
{
    return static_cast<KRMovTrack *>(st->priv_data);
}

// A reference naming an item as its target: the referring item (a
// thumbnail or a metadata item) and the reference type.
struct KRHEIFItemRef {
    uint32_t type;
    int item_id;
};

// One item of a still-image file.
struct KRHEIFItem {
    NXStream *stream; // coded image items only
    KRHEIFItemRef *refs;
    int nb_refs;
    char *name;
    int item_id;
    int64_t extent_length;
    int64_t extent_offset;
    int width;
    int height;
    int rotation;
    int hflip;
    int vflip;
    uint32_t type;
    int is_idat_relative;
    uint8_t *icc_profile;
    int64_t icc_profile_size;
};

// A derived image ("grid" or "iovl") and its input tiles.
struct KRHEIFGrid {
    KRHEIFItem *item;
    KRHEIFItem **tile_item_list;
    int16_t *tile_id_list;
    int *tile_idx_list;
    int nb_tiles;
};

struct KRMovContext {
    const NXClass *class_record;
    NXFormatContext *fc;
    // The log keeps debug lines: asked once a fragment, so that the lines
    // of each of its boxes and samples cost nothing when it does not.
    bool fragment_detail;
    // Payload buffers of the packets read, reused once released.
    KRPacketPools packet_pools;
    int time_scale;
    int64_t duration;
    int found_moov;
    int found_iloc;
    int found_iinf;
    int found_mdat;
    int found_hdlr_mdta;
    int trak_index;
    char **meta_keys;
    unsigned int meta_keys_count;
    int isom;
    KRMovFragment fragment;
    KRMovTrackExt *trex_data;
    unsigned int trex_count;
    int itunes_metadata;
    int handbrake_version;
    int *chapter_tracks;
    unsigned int nb_chapter_tracks;
    int use_absolute_path;
    int ignore_editlist;
    int advanced_editlist;
    int advanced_editlist_forced;
    int ignore_chapters;
    int seek_individually;
    int64_t next_root_atom;
    int export_all;
    int export_xmp;
    int *bitrates;
    int bitrates_count;
    int moov_retry;
    int use_mfra_for;
    int has_looked_for_mfra;
    int use_tfdt;
    KRMovFragmentIndex frag_index;
    int atom_depth;
    uint8_t *decryption_key;
    int decryption_key_len;
    int enable_drefs;
    int32_t movie_display_matrix[3][3];
    int have_read_mfra_size;
    uint32_t mfra_size;
    uint32_t max_stts_delta;
    int primary_item_id;
    int cur_item_id;
    KRHEIFItem **heif_item;
    int nb_heif_item;
    KRHEIFGrid *heif_grid;
    int nb_heif_grid;
    int64_t idat_offset;
    int interleaved_read;
    NXDictionary *decryption_keys;
    // The first box of the current track (or of the movie outside tracks)
    // whose size does not fit its parent: the reason given when that
    // track, or every track, comes out unreadable.
    char box_damage[96];
    char movie_box_damage[96];
    // The first box of the movie not typed 'trak' that holds a track header
    // or media box (0: none): a 'trak' whose type was lost, its type there,
    // the track's id (0: no header) and handler type (mov_lost_trak.cpp).
    int64_t lost_trak_at;
    uint32_t lost_trak_type;
    uint32_t lost_trak_id;
    uint32_t lost_trak_handler;
    // On an input read forward only, the first top-level box typed 'free'
    // or 'skip' that holds a movie header (0: none): an index whose type
    // was lost, which no second walk can go back to; its type there, and
    // whether media data came before it.
    int64_t lost_moov_at;
    uint32_t lost_moov_type;
    int lost_moov_after_media;
    // A top-level box runs past the end of the file.
    int root_overrun;
    // A trak or mdat met inside another box (0: none): where, its type and
    // size, for the walk of the top level to judge.
    int64_t nested_box_at;
    uint32_t nested_box_type;
    int64_t nested_box_size;
    // One past the position of a top-level box cut by the end of the file
    // (its header, or its payload); 0 when none.
    int64_t cut_box_at;
    // The file's size as last asked (0: not yet): asked again only when a
    // sample reaches past it, so that a file still growing is followed.
    int64_t known_file_size;
    // The top-level boxes the walk read as the file's header (ftyp, moov):
    // a chunk that starts inside one holds no media data.
    KRMovHeaderBox header_boxes[4];
    int nb_header_boxes;
    // The first mdat box met inside a moov box (0: none).
    int64_t mdat_in_moov_at;
    // Where the media data lies (every track's chunk starts and the mdat
    // boxes), read once when a track's chunks are first planned; whether
    // it was read.
    KRMovChunkMap *chunk_map;
    int chunk_map_read;
    // The file is followed as it is written (the file protocol's
    // "follow"): its size is not final. 0 not asked yet, 1 no, 2 yes, 3
    // it was and has stopped growing.
    int followed;
    // What the tracks' tables may claim beyond each one's own bytes, shared
    // by all of them so that a file's cost follows its bytes, whatever its
    // track count: index entries over bytes other tracks claim too (or of
    // no size), and bytes of entries past the end of the file kept for a
    // file still being written. Set to the file's size when first asked.
    bool claim_pools_set;
    uint64_t shared_entries_left;
    uint64_t past_end_bytes_left;
    // The order packets are read in across the tracks, and a count that
    // moves whenever the tracks' indexes or read positions change other
    // than by reading the next packet (a seek, new fragments).
    KRMovSampleOrder *sample_order;
    uint64_t samples_moved;
    // The index entries of an input of unknown size as last counted for
    // its bound (kr_mov_check_unsized_index): their sum over the streams
    // below unsized_streams, the stream counted last, and each stream's
    // count as it was taken (by index, in unsized_counted).
    int64_t unsized_indexed;
    unsigned unsized_streams;
    int unsized_last;
    std::vector<int> *unsized_counted;
    // The index entries the seeks' searches walked past (and the runs of
    // them they looked at): what choosing the samples a seek lands on cost.
    uint64_t seek_entries_looked;
    // Of the work edit lists may take beyond each track's own budget, the
    // part spent so far: a pool held to memory for the whole file.
    uint64_t edit_pool_spent;
    // What trun boxes without per-sample fields have claimed of the file's
    // bytes, over all tracks (mov_byte_claims.h); null until the first.
    struct KRMovByteClaims *byte_claims;
    // The top-level box the walk met last: where its header starts and
    // where the box ends (-1: it runs to the end of the input, whatever
    // that is), so that an input found to end inside it is named cut.
    int64_t root_box_at;
    int64_t root_box_end;
    // Where an input read without seeking was found to end (0: not yet).
    int64_t stream_end;
    // A top-level 'mdat' of size 0 in a fragmented stream read without
    // seeking: where it starts (0: none). It runs to the end of the input,
    // or up to a fragment after its samples, which is looked for once they
    // are read.
    int64_t open_mdat_at;
    // The boxes read in vain by the walks for where damaged moofs end, each
    // leading where its walks stopped (mov_moof_walk.cpp; null until the
    // first), and the bytes of box headers those walks read (a statistic
    // for the tests).
    struct KRMovMoofWalks *moof_walks;
    uint64_t moof_walk_bytes;
    // The fragments the random-access index (mfra/tfra) lists, read as
    // witnesses whatever use_mfra_for says (mov_fragment_witness.cpp).
    struct KRMovListedFragment *listed_fragments;
    unsigned nb_listed_fragments;
    unsigned listed_fragments_allocated;
    // On an input that cannot look back once its index comes at its end:
    // the boxes of moofs read whose type is damaged while their contents
    // are a traf's or a trun's, noted as they are passed.
    struct KRMovDamagedBox *damaged_boxes;
    unsigned nb_damaged_boxes;
    unsigned damaged_boxes_allocated;
    // Notes looked at as boxes are noted (a statistic for the tests).
    uint64_t notes_compared;
    // The streams by track id, for the fragments the index lists, and the
    // streams they were sorted from (their count, first and last).
    struct KRMovStreamOfId *stream_ids;
    unsigned nb_stream_ids;
    unsigned stream_ids_count;
    const NXStream *stream_ids_first;
    const NXStream *stream_ids_last;
    // Streams looked at to find those (a statistic for the tests).
    uint64_t streams_looked_at;
    // The first loss a fragment's decode time told there while the index
    // that may name a loss before it is still to come: named once the
    // index is read, or the input ends.
    struct {
        int64_t moof; // 0: none
        int stream;
        double seconds;
        const char *box;
        int64_t at;
        uint32_t type;
    } pending_loss;
    // The last moof read in file order: 0 none yet, -1 when the reading
    // jumped (a seek), so that the fragments passed over are not judged.
    int64_t witness_last_moof;
    // Top-level boxes the search for a damaged fragment box may still
    // look at: legitimate gaps in time cost no more than this per file.
    int witness_reads_left;
    int witness_reads_set;
    // The type of the first box in the moof being read (0: none).
    uint32_t witness_moof_first;
};
NX_ASSERT_CLASS_FIRST(KRMovContext, class_record);

// The demuxer descriptor.
extern const NXInputFormat kr_mov_demuxer;

// The box walk and the structure readers.
int kr_mov_read_default(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_moov(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_trak(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_mvhd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_tkhd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_mdhd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_hdlr(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_ftyp(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_mdat(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_cmov(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_free(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_tmcd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sbas(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

// Sample tables (mov_stbl.cpp).
int kr_mov_read_stts(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_ctts(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_stsc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_stsz(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_stco(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_stss(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_stps(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sdtp(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sbgp(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sgpd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_elst(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

// Shared routines.
// The top-level box read as the file's header (ftyp, moov) that `offset`
// lies inside, or null.
const KRMovHeaderBox *kr_mov_header_box_at(KRMovContext *c, int64_t offset);
// Whether the track's samples are in another file (a data reference).
bool kr_mov_samples_elsewhere(const KRMovTrack *sc);
// The size of the file read through pb, as last asked: asked again only
// when `reach` (a byte position some sample ends at) lies past it, so that
// a file still growing is followed without a system call per sample.
int64_t kr_mov_file_size(KRMovContext *c, NXIOContext *pb, uint64_t reach);
// The most recently created stream and its track record, or null when
// there is no stream yet (or it is not a MOV track).
NXStream *kr_mov_last_stream(KRMovContext *c, KRMovTrack **sc);
NXCodecID kr_mov_codec_id(NXStream *st, uint32_t format);
int kr_mov_read_mac_string(NXIOContext *pb, int len, char *dst, int dstlen);
int kr_mov_metadata_gnre(KRMovContext *c, NXIOContext *pb, const char *key);
// Index of the fragment item at this moof offset, added (with no track
// entries yet) when there is none; -1 on failure to allocate.
int kr_mov_frag_index_add(KRMovContext *c, int64_t offset);
// The same for `count` offsets in increasing order (repeats allowed), in
// one pass over the items: the index of each in indices; -1 on failure to
// allocate.
int kr_mov_frag_index_add_sorted(KRMovContext *c, const int64_t *offsets, int count, int *indices);
// Frees the fragment index and empties it.
void kr_mov_frag_index_free(KRMovFragmentIndex *fi);
int kr_mov_sanity_checks(void *logctx, KRMovTrack *sc, int index);
// On input of unknown size (a pipe, or a file followed as it is written,
// whose size is not final), the indexes of all the file's tracks together
// may hold no more entries than what the bytes read so far can back plus a
// fixed budget for the data still to come (`st` is the track asking): 0 when `entries` more fit (or the size is known,
// where the file bounds the counts), else invalid data with an error
// naming the box that asked for them.
int kr_mov_check_unsized_index(KRMovContext *c, NXStream *st, uint64_t entries, const char *box);
// Makes room for at least `rows` rows of row_size bytes in *table, whose
// allocated bytes *allocated counts: tables grow with the rows actually
// read (at most twice as many), never to the count a box claims. False,
// with the table kept, when memory runs out.
bool kr_mov_table_room(void *table, unsigned *allocated, size_t rows, size_t row_size);
void kr_mov_free_stream_context(NXFormatContext *s, NXStream *st);
// Takes the stream at `index` out of the file: out of the stream groups
// that list it, its context freed, and every index after it (the streams',
// their pictures', their tracks', the fragments' entries', the chunk
// owners' and the kept losses') one lower.
void kr_mov_remove_stream(NXFormatContext *s, unsigned index);
int kr_mov_read_close(NXFormatContext *s);
// Reads the creation (and modification) time of an mvhd/mdhd/tkhd-style
// box by version and records "creation_time" in the dictionary.
void kr_mov_metadata_creation_time(KRMovContext *c, NXIOContext *pb, NXDictionary **metadata,
                                   int version);

// Descriptive boxes: user data, item lists, keys, custom items, chapters
// (mov_meta.cpp).
int kr_mov_read_meta(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_ilst(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_keys(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_custom(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_chpl(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_chap(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_udta_string(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
// Chapters (or, for video, the attached picture) from the tracks that chap
// references name.
void kr_mov_read_chapter_tracks(NXFormatContext *s);
// Takes the text tracks read as chapters out of the streams.
void kr_mov_drop_chapter_streams(NXFormatContext *s);
// Parsers of items whose value is a number in bytes; they write the
// container metadata under `key` and return 0.
typedef int (*KRMovMetadataParser)(KRMovContext *c, NXIOContext *pb, uint32_t len,
                                   const char *key);
int kr_mov_metadata_uint8(KRMovContext *c, NXIOContext *pb, uint32_t len, const char *key);
int kr_mov_metadata_uint8_padded(KRMovContext *c, NXIOContext *pb, uint32_t len,
                                 const char *key);
int kr_mov_metadata_track_or_disc(KRMovContext *c, NXIOContext *pb, uint32_t len,
                                  const char *key);

// An audio track without a media header (mov_time_scale.cpp): its time
// scale taken from its description's sample rate, with a warning, when the
// durations of its stts are one codec frame at that rate (those of a
// fragmented file's samples are checked as they are read); false, with
// `why` naming the box, when they cannot be.
bool kr_mov_recover_time_scale(KRMovContext *c, NXStream *st, KRMovTrack *sc, char *why,
                               size_t len);
// Whether a fragment sample's duration fits the time scale so taken (true
// for every track with its media header; the last one of a run may be
// shorter); when not, the track is named lost and takes no more samples.
bool kr_mov_fragment_duration_agrees(KRMovContext *c, NXStream *st, KRMovTrack *sc,
                                     uint32_t duration, bool last);

// The random-access index as a witness of the fragments
// (mov_fragment_witness.cpp): a fragment it lists must be there, and a
// track's decode times must run on from fragment to fragment unless the
// gap is legitimate; what contradicts the file is named lost.
// Notes a tfra entry (its track and moof offset); false when memory runs
// out.
bool kr_mov_note_listed_fragment(KRMovContext *c, unsigned track_id, int64_t offset);
// Once the mfra is read: the last fragment it lists must be a moof (one
// read); the read position is kept.
void kr_mov_check_last_listed_fragment(KRMovContext *c, NXIOContext *pb);
// A moof is read at `offset`, pb at its payload of `size` bytes: the
// fragments the index lists between the previous one read and this one
// were passed over, and are lost. The type of the moof's first box is
// noted for kr_mov_witness_moof_read; the read position is kept.
void kr_mov_witness_moof(KRMovContext *c, NXIOContext *pb, int64_t offset, int64_t size);
// The boxes of the moof whose header starts at `offset` (`header` bytes
// long) were read: a missing mfhd is told, and a track the index lists
// there with no trun in it is named lost. The read position is kept.
void kr_mov_witness_moof_read(KRMovContext *c, NXIOContext *pb, int64_t offset, int header);
// The movie fragment header: noted as present, nothing in it is used.
int kr_mov_read_mfhd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
// A tfdt of decode time `dts` for the track of st: a time beyond where the
// track's previous fragment ended is looked into (a few reads): a damaged
// moof, traf or trun box between them, or a listed fragment, is named.
// The read position is kept.
void kr_mov_witness_tfdt(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc,
                         int64_t dts);
// A box of the top level, of a moof or of a traf (`parent`: root, moof,
// traf, or 0 to tell it by the box's place) of no known type, whose header is at `at` and whose payload of
// `size` bytes pb is at: on an input that cannot look back, noted when it
// holds a moof's, a traf's or a trun's contents. The read position is kept.
void kr_mov_witness_unknown_box(KRMovContext *c, NXIOContext *pb, uint32_t parent, int64_t at,
                                uint32_t type, int64_t size);
// The index (mfra) met by the forward walk at `upto`, read from a stream
// or a followed file: the fragments read before it are judged as they
// would have been had it been read first. The read position is kept.
void kr_mov_witness_late_index(KRMovContext *c, NXIOContext *pb, int64_t upto);
// The input ended with no index read: a loss held for it is named.
void kr_mov_witness_input_end(KRMovContext *c);
// The reading jumped (a seek): what was passed over is not judged.
void kr_mov_witness_reset(KRMovContext *c);
void kr_mov_free_fragment_witness(KRMovContext *c);

// Movie fragments (mov_frag.cpp).
int kr_mov_read_moof(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_traf(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_tfhd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_tfdt(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_trun(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_trex(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sidx(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_mfra(KRMovContext *c, NXIOContext *pb);
// The random-access box met by the walk of the top level on an input that
// did not read it first (a stream, a followed file): its entries, `size`
// bytes from the read position, are read as witnesses of the fragments
// read before it (at `at`).
int kr_mov_read_mfra_in_stream(KRMovContext *c, NXIOContext *pb, int64_t at, int64_t size);
// Reads top-level boxes from target (or from fragment item index, or from
// the current position with -1, -1): 1 when boxes were read, 0 when the
// item's headers were read before, or a negative error.
int kr_mov_switch_root(NXFormatContext *s, int64_t target, int index);
// When the fragment index is complete, reads the headers of the fragment
// holding timestamp (st's time base, decoding time line) if not yet read.
int kr_mov_seek_fragment(NXFormatContext *s, NXStream *st, int64_t timestamp);
// Position of the first movie fragment box ("moof" of a size that fits
// the file, its first child "mfhd") at or after `from`, from the fragment
// index or by scanning the bytes; -1 when there is none. The read position
// is kept.
int64_t kr_mov_find_next_moof(KRMovContext *c, NXIOContext *pb, int64_t from, int64_t file_size);
// Where the boxes of a moof whose size cannot be right stop, walked from
// the read position (its payload): the position of the first mdat or moof
// among them (its type in *type), or -1 when a box's size hides the rest,
// the file (of file_size, -1 when not known) ends first, or they run too
// long. An input read forward only keeps the bytes walked; one that ends
// among them sets *input_end (when not null) to its end. The read position
// is kept. A walk that ends in none is noted, and a later one that lands on
// a box it read goes on from where it stopped (mov_moof_walk.cpp).
int64_t kr_mov_moof_boxes_end(KRMovContext *c, NXIOContext *pb, int64_t file_size,
                              uint32_t *type, int64_t *input_end);
// Frees the notes of those walks (at close).
void kr_mov_free_moof_walks(KRMovContext *c);
// A box of the movie of `type` ('free', 'skip' or one no reader takes, its
// payload of `size` bytes at the read position, which is kept): notes it
// when it holds a track header or media box, a 'trak' whose type was lost.
void kr_mov_note_lost_trak(KRMovContext *c, NXIOContext *pb, int64_t header_pos, uint32_t type,
                           int64_t size);
// Names the track of the first such box as lost (once the movie is read;
// a track the fragments declare is named by them).
void kr_mov_name_lost_trak(KRMovContext *c);
// On an input read forward only: reads on from the read position up to
// the next movie fragment box, or the random-access box (mfra) that
// follows the last (*at_index set), and leaves the read position there. Its
// position, or -1 when the input ends first.
int64_t kr_mov_read_up_to_next_moof(NXIOContext *pb, bool *at_index);
// Says that the top-level box at header_pos, whose size (0, below its
// header, or past the end of the file) cannot be right, is taken to end
// at the movie fragment found at `next`.
void kr_mov_box_ends_at_fragment(KRMovContext *c, int64_t header_pos, uint32_t type,
                                 int64_t size, int64_t next);
// Index of the first fragment item whose moof offset is not below offset
// (the item count when there is none).
int kr_mov_frag_search_offset(const KRMovFragmentIndex *fi, int64_t offset);
// The stream info of item `index` for a track id, or null.
KRMovFragmentStreamInfo *kr_mov_frag_stream_info(const KRMovFragmentIndex *fi, int index, int id);
// The stream info of item `index` for the track of stream st (the first
// stream of its track id), added when the item has none; null on failure
// to allocate. Adding may move every entry: pointers to entries are not
// kept across it.
KRMovFragmentStreamInfo *kr_mov_frag_stream_info_add(KRMovFragmentIndex *fi, int index, NXStream *st);
// The stream info of the traf being read, or null.
KRMovFragmentStreamInfo *kr_mov_frag_current_stream_info(KRMovContext *c);
// Raises dts_shift so that a negative composition offset gives pts >= dts.
void kr_mov_update_dts_shift(KRMovContext *c, KRMovTrack *sc, int duration);
// True, with "msg" logged as a warning, once a table box ran past the end
// of the input.
bool kr_mov_table_truncated(KRMovContext *c, NXIOContext *pb, const char *msg);

// Common encryption (mov_cenc.cpp).
int kr_mov_read_frma(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_schm(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_tenc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_pssh(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_senc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_saiz(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_saio(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
// 1 with the encryption index to fill and its track, 0 when there is none
// to fill, or a negative error.
int kr_mov_get_current_encryption_index(KRMovContext *c, KRMovEncryptionIndex **index,
                                        KRMovTrack **track);
// One sample's IV and subsamples, read no further than end; *sample stays
// null when the sample uses the track defaults.
int kr_mov_read_sample_encryption_info(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc,
                                       NXEncryptionInfo **sample, int use_subsamples, int64_t end);
int kr_mov_parse_auxiliary_info(KRMovContext *c, KRMovTrack *sc, NXIOContext *pb,
                                KRMovEncryptionIndex *index);
// The 16-byte key for a sample: 0, or -1 when none can be chosen.
int kr_mov_get_decryption_key(uint8_t *out, KRMovContext *c, const NXEncryptionInfo *s);
// Decrypts the packet of a sample in place, or attaches its encryption
// information when no key was given. sample_index counts the track's
// unedited samples.
int kr_mov_cenc_decrypt(KRMovContext *c, NXStream *st, KRMovTrack *sc, NXPacket *pkt,
                        int64_t sample_index);
void kr_mov_free_encryption_index(KRMovEncryptionIndex **index);

// Still-image items, properties and tile grids (mov_heif.cpp).
int kr_mov_read_pitm(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_iinf(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_infe(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_iloc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_idat(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_iref(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_iprp(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_ispe(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_irot(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_imir(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
// The first item with this ID, or null.
KRHEIFItem *kr_mov_get_heif_item(KRMovContext *c, int item_id);
// Adds an Exif item's data, without its orientation, to a side-data array.
int kr_mov_parse_exif_item(NXFormatContext *s, NXPacketSideData **sd, int *nb_sd,
                           const KRHEIFItem *item);
// Header reading: one-sample tracks for the coded items, then the tile-grid
// stream groups of the derived images.
int kr_mov_read_heif_items(KRMovContext *c);
int kr_mov_read_heif_grids(KRMovContext *c);
void kr_mov_free_heif(KRMovContext *c);

// Data references and external tracks (mov_dref.cpp).
int kr_mov_read_dref(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
// 0 when the referenced file was opened into the track's io, else
// NXERROR(ENOENT).
int kr_mov_open_dref(KRMovContext *c, KRMovTrack *sc, const char *src, const KRMovDref *ref);

// Where the media data lies (mov_chunk_map.cpp).
// The room a chunk starting at `offset` has in the file, for the track of
// stream `owner`: its own bytes end at the start of the next chunk of any
// track; past them, up to the end of the mdat box holding it, are bytes
// other tracks claim too; `taken` when another track claimed the same
// start first. INT64_MAX for what is not known (an input that cannot seek,
// a file without mdat). The map is read at the first call.
struct KRMovChunkRoom {
    int64_t own_end;
    int64_t end;
    bool taken;
};
KRMovChunkRoom kr_mov_chunk_room(KRMovContext *c, int64_t offset, int owner);
// The stream at `index` is taken out: its chunks stay claimed (by a track
// no stream reads), those of the streams after it move down an index.
void kr_mov_chunk_owner_removed(KRMovContext *c, int index);
// Records that the track of stream `owner` claimed the chunk start at
// `offset`, unless another did first.
void kr_mov_chunk_claim(KRMovContext *c, int64_t offset, int owner);
void kr_mov_free_chunk_map(KRMovContext *c);
// Whether the input is a file followed as it is written: its size is then
// not final.
bool kr_mov_followed(KRMovContext *c);

// The end of an input of no size yet (mov_input_end.cpp).
// The input read through pb (a stream read without seeking, or a file
// followed as it is written) was found to end: true, and the top-level box
// it ends inside is recorded as cut (cut_box_at). A followed file ends when
// its wait for more bytes expired: it is read from then on as a file of
// its size, and a line says so. False while the input may still bring
// bytes, or when its size was known all along.
bool kr_mov_input_ended(KRMovContext *c, NXIOContext *pb);
// A followed file whose structure says it is finished (its last box read):
// it is read from here on as a file of its size, with no wait at its end.
void kr_mov_stop_following(KRMovContext *c, NXIOContext *pb);
// Where an input read without seeking ended, or 0 while not known.
int64_t kr_mov_stream_end(const KRMovContext *c);
// A followed file met a top-level box that runs to its end: that end is
// known once the file is finished, by its closing index (mfra) or by no
// longer growing, which is waited for. From then on it is read as a file
// of its size. 0, or a negative error (the wait was interrupted). The
// read position is kept.
int kr_mov_await_end(KRMovContext *c, NXIOContext *pb);
// Whether a file of `size` bytes ends with the random-access box (mfra),
// which closes a fragmented file: the last field (in mfro) gives its size.
// The read position is kept.
bool kr_mov_closed_by_mfra(NXIOContext *pb, int64_t size);

// Index building (mov_index.cpp).
// Builds the track's index from its sample tables; invalid data when, on
// input of unknown size, the tables ask for more entries than
// kr_mov_check_unsized_index allows.
int kr_mov_build_index(KRMovContext *mov, NXStream *st);
// Applies the track's edit list to its index (mov_edit_list.cpp):
// NXERROR_EXIT when interrupted, else 0.
int kr_mov_apply_edit_list(KRMovContext *mov, NXStream *st);
// The movie header (and its time scale) is missing: a track's edit list of
// one edit (after empty ones) is kept, to be applied from its media time
// for the track's own duration (true); a delay the empty edits give, or
// more edits, cannot be known and are named lost (false: ignored).
bool kr_mov_edit_list_without_movie_scale(KRMovContext *mov, NXStream *st);
// Merges the composition offsets (and with flags & 2 the durations) into
// one timing entry a sample, for at most `limit` samples.
int kr_mov_merge_timing_entries(KRMovTrack *sc, int flags, unsigned limit);

// Header, packets, seeking and probing.
int kr_mov_read_header(NXFormatContext *s);
int kr_mov_read_packet(NXFormatContext *s, NXPacket *pkt);
int kr_mov_read_seek(NXFormatContext *s, int stream_index, int64_t sample_time, int flags);
int kr_mov_seek_stream(NXFormatContext *s, NXStream *st, int64_t timestamp, int flags);
// A time of the track's time base as its index counts it.
int64_t kr_mov_index_time(const KRMovTrack *sc, int64_t timestamp);
// The sample a seek of the track to `timestamp` (of its index, see
// kr_mov_index_time) lands on, from its index as it is; -1 when none.
// Nothing moves. `runs` (or null) describe the track's index.
int kr_mov_choose_sample(NXFormatContext *s, NXStream *st, int64_t timestamp, int flags,
                         const KRIndexRuns *runs = nullptr);

// A seek through an input read forward only (mov_pipe_seek.cpp).
// At the end of the header: the bytes the probe reads next are held, as a
// seek after it may land on samples behind it.
void kr_mov_hold_for_seek(NXFormatContext *s);
// Before a seek: reads the fragments on up to where every track's index
// reaches the time the seek takes it to, holding the bytes from the
// earliest sample a track may start at (a followed file, whose fragments
// are read as they come, the same with nothing held). 0 or a negative
// error.
int kr_mov_read_to_seek_point(NXFormatContext *s, int stream_index, int64_t sample_time,
                              int flags);
// After a seek: the bytes held stay in the buffer for the reading that
// starts there, and no more are held.
void kr_mov_seek_point_reached(NXFormatContext *s);
int kr_mov_probe(const NXProbeData *p);

// The order packets are read in across the tracks (mov_next_sample.cpp).
// The track whose next sample is read next, and that sample; null at the
// end of every track's index.
const KRIndexEntry *kr_mov_find_next_sample(NXFormatContext *s, NXStream **st);
// Non-zero when the track has no sample left to read and no box to come
// can add one: the file is not fragmented and holds no further moov.
int kr_mov_read_stream_done(NXFormatContext *s, int stream_index);
// To be called when the tracks' indexes or read positions change other
// than by reading the chosen track's next sample.
void kr_mov_samples_moved(KRMovContext *c);
void kr_mov_free_sample_order(KRMovContext *c);

int kr_mov_finalize_packet(NXStream *st, const KRIndexEntry *sample, NXPacket *pkt);

// Read positions of a track (mov_packet.cpp).
void kr_mov_current_sample_set(KRMovTrack *sc, int current_sample);
void kr_mov_current_sample_inc(KRMovTrack *sc);
void kr_mov_current_sample_dec(KRMovTrack *sc);
